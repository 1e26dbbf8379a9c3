/*
 * Wraps decode_well with checks that replace or refuse a body whose span or contrast with the
 * background does not suit its well. ring_guarded_decode goes through three stages: a darker rival
 * component, the plain result if its body is short, then a decode with the rim cut away.
 * flash_guarded_decode looks only at pixels darker than the background and has no fallback. Both
 * edit private crops, settle the head in crop coordinates and then use translate to return to
 * those of the map. central_well_mask is independent of them and hands out cached masks.
 */
#include "larva_plate_runtime/guards.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/stats.h"
#include "larva_plate_runtime/head.h"
#include "larva_plate_runtime/skeleton.h"

namespace zorvela::larva_plate {

namespace {

// Strict on purpose of type: a missing key, a null or a number reads as false, and only a JSON
// true counts.
bool flag(const json::Value& r, const char* key) {
  return r.contains(key) && r.at(key).is_boolean() && r.at(key).get<bool>();
}

// Shifts points only, since areas, distances and spans do not depend on the origin. A row decoded
// from a crop needs this exactly once, after the last step that reads the crop's planes.
void translate(json::Value& r, int x0, int y0) {
  for (const char* key : {"head", "center", "tail", "head_raw"})
    if (r.contains(key)) {
      const auto& p = r.at(key);
      r[key] = json::Value::array({p.at(0).get<std::int64_t>() + x0, p.at(1).get<std::int64_t>() + y0});
    }
  if (r.contains("contour")) {
    json::Value moved = json::Value::array();
    for (const auto& p : r.at("contour"))
      moved.push_back({p.at(0).get<std::int64_t>() + x0, p.at(1).get<std::int64_t>() + y0});
    r["contour"] = std::move(moved);
  }
}

// A copy of the well crop of every channel.
ProbabilityPlanes crop_copy(const ProbabilityPlanes& probability, const cv::Rect& roi) {
  ProbabilityPlanes out;
  // p(roi) alone would be a view, and zeroing pixels in it would alter the caller's map; clone
  // gives the stages their own memory.
  for (const auto& p : probability) out.push_back(p(roi).clone());
  return out;
}

}  // namespace

double rim_radius(int row, int column, int height, int width) {
  const double dx = (column - (width - 1) / 2.0) / (width / 2.0);
  const double dy = (row - (height - 1) / 2.0) / (height / 2.0);
  return std::sqrt(dx * dx + dy * dy);
}

json::Value ring_guarded_decode(const ProbabilityPlanes& probability, const std::array<double, 4>& box,
                                const cv::Mat& current, const cv::Mat& background, const BoxPeaks* peaks) {
  const int x0 = static_cast<int>(std::trunc(box[0])), y0 = static_cast<int>(std::trunc(box[1]));
  const int x1 = static_cast<int>(std::trunc(box[2])), y1 = static_cast<int>(std::trunc(box[3]));
  // The baseline's body is labelled once: stage 1 and the head stages read
  // the same plane over the same box at the same threshold.
  WellBody well;
  json::Value baseline = decode_well(probability, box, BODY_THRESHOLD, &well, peaks);
  if (!flag(baseline, "found")) return baseline;
  // A found body implies a non-empty crop inside the map.
  const cv::Rect roi(std::max(x0, 0), std::max(y0, 0), std::min(x1, probability[0].cols) - std::max(x0, 0),
                     std::min(y1, probability[0].rows) - std::max(y0, 0));
  const int width = roi.width, height = roi.height;
  // The box moved to the origin, for decoding a copied crop. Peaks are relative to the crop, so
  // the same ones stay valid there.
  const std::array<double, 4> bounds{0, 0, static_cast<double>(x1 - x0), static_cast<double>(y1 - y0)};
  const double diameter = std::min(x1 - x0, y1 - y0);
  const float threshold = static_cast<float>(BODY_THRESHOLD);

  // Stage 1: a smaller component much darker than the largest one.
  const cv::Mat& labels = well.labels;
  const cv::Mat& stats = well.stats;
  const int count = well.count;
  // Label 0 is the background, so this asks for at least two components.
  if (count > 2) {
    int largest = 1;
    for (int l = 2; l < count; ++l)
      if (stats.at<int>(l, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA)) largest = l;
    cv::Mat b16, c16;
    // Signed 16 bits keep pixels brighter than the background as negative values, so they pull a
    // component's median down instead of counting as 0.
    background(roi).convertTo(b16, CV_16S);
    current(roi).convertTo(c16, CV_16S);
    const cv::Mat difference = b16 - c16;
    std::vector<std::vector<double>> values(count);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int l = labels.at<int>(y, x);
        if (l > 0) values[l].push_back(difference.at<std::int16_t>(y, x));
      }
    std::map<int, double> contrast;
    // Specks are not compared: with a largest area of 200 a component needs 50 pixels, with one of
    // 20 it needs 8.
    const double admit = std::max(8.0, 0.25 * stats.at<int>(largest, cv::CC_STAT_AREA));
    for (int l = 1; l < count; ++l)
      if (stats.at<int>(l, cv::CC_STAT_AREA) >= admit) contrast[l] = stats::median(values[l]);
    if (!contrast.empty()) {
      // The map runs in label order and only a greater contrast replaces the choice, so a tie
      // keeps the lowest label.
      int chosen = contrast.begin()->first;
      for (const auto& [l, c] : contrast)
        if (c > contrast[chosen]) chosen = l;
      // Medians of 40 against 12 pass, being 28 apart; 30 against 12 fail, as 18 is under the
      // required 20.
      if (chosen != largest && contrast[chosen] >= 15 && contrast.count(largest) &&
          contrast[chosen] - contrast[largest] >= 20) {
        // Only the body plane of the copy changes: the box's peaks stay.
        ProbabilityPlanes local = crop_copy(probability, roi);
        // With the other components zeroed, the second decode can settle only on the chosen one.
        local[0].setTo(0.0f, labels != chosen);
        json::Value selected = decode_well(local, bounds, BODY_THRESHOLD, nullptr, peaks);
        if (flag(selected, "found") && body_span(selected) <= 0.65 * diameter) {
          // Has to precede translate: plane, bounds and row are all in crop coordinates here.
          thickness_head(local[0], bounds, selected);
          translate(selected, x0, y0);
          selected["ring_guard"] = "contrast_component";
          selected["contrast_score_delta"] = contrast[chosen] - contrast[largest];
          return selected;
        }
      }
    }
  }

  // Stage 2: a short enough body is kept.
  baseline["ring_guard"] = "not_triggered";
  // The limit goes by the shorter side, so a box of 120 x 100 allows a span of 65.
  if (body_span(baseline) <= 0.65 * diameter) {
    thickness_head(probability[0], box, baseline, &well);
    rescue_dark_thick_head(probability[0], box, baseline, current, background, &well);
    // A rescued head does not end the work: the rim is still cut, and the flag later lets that
    // head stay without the darkness test.
    if (!flag(baseline, "dark_blob_rescue")) return baseline;
  }

  // Stage 3: cut the well's rim out of the body channel and decode again.
  ProbabilityPlanes local = crop_copy(probability, roi);
  cv::Mat difference;
  cv::subtract(background(roi), current(roi), difference);  // saturating
  std::vector<double> support;
  cv::Mat radius(height, width, CV_64F);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double r = rim_radius(y, x, height, width);
      radius.at<double>(y, x) = r;
      // Samples how dark the body is before anything is cut, leaving out the outermost ring so
      // that the rim does not set the cutoff.
      if (local[0].at<float>(y, x) >= threshold && r < 0.9) support.push_back(difference.at<std::uint8_t>(y, x));
    }
  // A comparison with NaN is false, so without support the darkness test on the head cannot pass.
  double cutoff = std::numeric_limits<double>::quiet_NaN();
  if (!support.empty()) {
    // Half of the 95th percentile, but at least 35: a percentile of 120 gives 60, one of 50 gives
    // 35.
    cutoff = std::max(35.0, 0.5 * stats::percentile_linear(support, 95.0));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double r = radius.at<double>(y, x);
        // Inside 0.6 nothing is cut, between 0.6 and 0.9 only what is fainter than the cutoff, and
        // beyond 0.9 everything, however dark.
        if ((r > 0.6 && difference.at<std::uint8_t>(y, x) < cutoff) || r > 0.9) local[0].at<float>(y, x) = 0.0f;
      }
  } else {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (radius.at<double>(y, x) > 0.78) local[0].at<float>(y, x) = 0.0f;
  }
  const std::array<double, 4> local_bounds{0, 0, static_cast<double>(width), static_cast<double>(height)};
  json::Value candidate = decode_well(local, local_bounds, BODY_THRESHOLD, nullptr, peaks);
  const std::int64_t baseline_area = baseline.at("body_area_px").get<std::int64_t>();
  // Guards against a cut that removed the body itself. A baseline of 400 pixels must leave at
  // least 20, one of 100 at least 8.
  if (!flag(candidate, "found") || static_cast<double>(candidate.at("body_area_px").get<std::int64_t>()) <
                                       std::max(8.0, static_cast<double>(baseline_area) * 0.05)) {
    // Replaces the not_triggered label set before stage 2; the uncut baseline is returned, already
    // in map coordinates.
    baseline["ring_guard"] = "cut_rejected";
    thickness_head(probability[0], box, baseline, &well);
    return baseline;
  }
  // The baseline is in map coordinates and the candidate still in those of the crop, so the head
  // is brought over before the two are compared.
  const int hx = static_cast<int>(std::trunc(baseline.at("head").at(0).get<double>() - x0));
  const int hy = static_cast<int>(std::trunc(baseline.at("head").at(1).get<double>() - y0));
  bool preserve = 0 <= hx && hx < width && 0 <= hy && hy < height;
  if (preserve) {
    std::vector<cv::Point2f> polygon;
    for (const auto& p : candidate.at("contour")) polygon.emplace_back(p.at(0).get<float>(), p.at(1).get<float>());
    // A head on the outline gives 0 and counts as inside.
    preserve = cv::pointPolygonTest(polygon, cv::Point2f(static_cast<float>(hx), static_cast<float>(hy)), false) >= 0;
  }
  // Evaluated only after the range check above, which keeps the read at (hy, hx) within the crop.
  if (preserve) preserve = flag(baseline, "dark_blob_rescue") || difference.at<std::uint8_t>(hy, hx) >= cutoff;
  if (preserve) {
    // Stored relative to the crop because the translate below moves it along with the other
    // points.
    candidate["head"] = json::Value::array({hx, hy});
    candidate["ring_head_preserved"] = true;
  } else {
    thickness_head(local[0], local_bounds, candidate);
  }
  translate(candidate, x0, y0);
  candidate["ring_guard"] = "rim_cut";
  candidate["ring_original_area_px"] = baseline_area;
  candidate["ring_original_span_px"] = body_span(baseline);
  return candidate;
}

// An unclear result is refused with a reason and never replaced by a decode of the unfiltered body
// plane.
json::Value flash_guarded_decode(const ProbabilityPlanes& probability, const std::array<double, 4>& box,
                                 const cv::Mat& current, const cv::Mat& background, const BoxPeaks* peaks) {
  const int x0 = static_cast<int>(std::trunc(box[0])), y0 = static_cast<int>(std::trunc(box[1]));
  const int x1 = static_cast<int>(std::trunc(box[2])), y1 = static_cast<int>(std::trunc(box[3]));
  auto rejected = [] {
    return json::Value{{"found", false}, {"reason", "flash_body_unresolved"}, {"flash_guard", "rejected"}};
  };
  const int cx0 = std::clamp(x0, 0, probability[0].cols), cx1 = std::clamp(x1, 0, probability[0].cols);
  const int cy0 = std::clamp(y0, 0, probability[0].rows), cy1 = std::clamp(y1, 0, probability[0].rows);
  if (cx1 <= cx0 || cy1 <= cy0) return rejected();
  const cv::Rect roi(cx0, cy0, cx1 - cx0, cy1 - cy0);
  ProbabilityPlanes local = crop_copy(probability, roi);
  cv::Mat b16, c16;
  background(roi).convertTo(b16, CV_16S);
  current(roi).convertTo(c16, CV_16S);
  // The pixel must be more than 15 levels darker than the background: a difference of 16 stays,
  // while 15 or a brighter pixel is cleared.
  const cv::Mat not_dark = (b16 - c16) <= 15;
  local[0].setTo(0.0f, not_dark);
  const std::array<double, 4> bounds{0, 0, static_cast<double>(x1 - x0), static_cast<double>(y1 - y0)};
  json::Value row = decode_well(local, bounds, BODY_THRESHOLD, nullptr, peaks);
  // The found test comes first because a row without a body has no area to read.
  if (!flag(row, "found") || row.at("body_area_px").get<std::int64_t>() < 8 ||
      body_span(row) > 0.65 * std::min(x1 - x0, y1 - y0))
    return rejected();
  thickness_head(local[0], bounds, row);
  translate(row, x0, y0);
  row["flash_guard"] = "dark_model_component";
  return row;
}

// Masks are shared and const, so callers must not write to them. One dropped from the cache lives
// on while a caller still holds its pointer. The lock also covers building, so two threads cannot
// build the same size at once.
std::shared_ptr<const cv::Mat> central_well_mask(int width, int height) {
  static std::mutex lock;
  static std::list<std::pair<std::pair<int, int>, std::shared_ptr<const cv::Mat>>> cache;  // most recent first
  const std::pair<int, int> key{width, height};
  std::lock_guard<std::mutex> guard(lock);
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (it->first == key) {
      // Relinks the node at the front without copying, which keeps the list in order of last use.
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  auto mask = std::make_shared<cv::Mat>(height, width, CV_8U);
  // Squared once, so no root is needed per pixel. In a 100 x 100 mask, row 49 has column 76 inside
  // (0.53 across) and column 77 outside (0.55). Values are 1 and 0, not 255.
  const double limit = 0.55 * 0.55;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double dx = (x - (width - 1) / 2.0) / (width / 2.0);
      const double dy = (y - (height - 1) / 2.0) / (height / 2.0);
      mask->at<std::uint8_t>(y, x) = dx * dx + dy * dy < limit ? 1 : 0;
    }
  cache.emplace_front(key, mask);
  // The new mask is at the front, so the one dropped is the least recently used.
  if (cache.size() > 16) cache.pop_back();
  return mask;
}

}  // namespace zorvela::larva_plate
