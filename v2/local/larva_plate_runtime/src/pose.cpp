/*
 * Turns the network's rows and the plate images into usable measurements: a brightness shift
 * between a frame and its background, a head moved back onto its contour, and the heading, bend,
 * body length and bounding box of a row. normalize_exposure takes its wells from
 * exposure_sample_wells and its grey levels from median_u8, then hands back the image to use with
 * the shift it found. The row functions test the found flag first and give neutral values, or the
 * row as it came, when it is not set. Past that test project_head_to_contour and pose_fields read
 * points with at(), so a found row must carry them.
 */
#include "larva_plate_runtime/pose.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/angles.h"
#include "base/pyvalue.h"
#include "common/stats.h"
#include "larva_plate_runtime/guards.h"

namespace zorvela::larva_plate {

namespace {

// The flag is read for its truth, whatever its type, as the decoded record's other readers test it.
bool found(const json::Value& row) {
  if (!row.is_object()) return false;
  const auto it = row.find("found");
  return it != row.end() && py::truthy(*it);
}

// Median of 8-bit values by counting; an even count gives the mean of the two middle ones.
double median_u8(const std::array<int, 256>& histogram, int count) {
  // kth gives the smallest grey level whose running count exceeds the zero-based rank k. For the
  // values 3, 3, 7, 9 the ranks 1 and 2 are 3 and 7, so the median is 5.0.
  const auto kth = [&](int k) {
    int seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[v];
      if (seen > k) return v;
    }
    return 255;
  };
  if (count % 2) return kth(count / 2);
  return (kth(count / 2 - 1) + kth(count / 2)) / 2.0;
}

}  // namespace

// Spreads the sampled wells evenly from the first to the last. If the limit were 3, eight wells
// would give a step of 3.5 and the indices 0, 3 and 7. As n never exceeds the well count, the step
// is at least 1 and no index comes twice.
std::vector<int> exposure_sample_wells(int well_count) {
  const int n = std::min(EXPOSURE_SAMPLE_WELLS, well_count);
  std::vector<int> out;
  if (n <= 0) return out;
  if (n == 1) return {0};
  // numpy.linspace(0, count - 1, n) floored: start + k * step, the last point exact.
  const double step = static_cast<double>(well_count - 1) / static_cast<double>(n - 1);
  for (int k = 0; k < n - 1; ++k) out.push_back(static_cast<int>(std::floor(k * step)));
  out.push_back(well_count - 1);
  return out;
}

// The plate's shift is the median over the sampled wells of frame median minus background median,
// so one odd well does not set it. Below the threshold the returned image is `current` itself,
// sharing its pixels, so a caller must not write into it.
std::pair<cv::Mat, double> normalize_exposure(const cv::Mat& current, const cv::Mat& background,
                                              const std::vector<Box>& boxes) {
  CV_Assert(current.type() == CV_8UC1 && background.type() == CV_8UC1 && current.size() == background.size());
  std::vector<double> offsets;
  for (const int index : exposure_sample_wells(static_cast<int>(boxes.size()))) {
    const auto& [x0, y0, x1, y1] = boxes[static_cast<std::size_t>(index)];
    const auto mask = central_well_mask(x1 - x0, y1 - y0);
    // Neighbouring pixels mostly share a grey level: two counts of each
    // image, for even and odd places, so that consecutive increments do not
    // wait on one another; summed below.
    std::array<int, 256> frame{}, back{}, frame_odd{}, back_odd{};
    int count = 0;
    // The mask's runs of 1 within the frame's columns, each counted without a test a pixel.
    const int first = std::max(0, -x0), end = std::min(x1 - x0, current.cols - x0);
    // A box may hang over the frame's edge: with x0 at -3 the columns start at 3, and rows outside
    // the frame are skipped, which keeps every pixel read below inside both images.
    for (int y = 0; y < y1 - y0; ++y) {
      const int row = y0 + y;
      if (row < 0 || row >= current.rows) continue;
      const auto* m = mask->ptr<std::uint8_t>(y);
      const auto* c = current.ptr<std::uint8_t>(row);
      const auto* b = background.ptr<std::uint8_t>(row);
      for (int x = first; x < end;) {
        if (!m[x]) {
          ++x;
          continue;
        }
        const int run = x;
        while (x < end && m[x]) ++x;
        int k = run;
        // A run of five from column 10 is counted as the pairs 10-11 and 12-13, and column 14 is
        // left to the single step after the loop.
        for (; k + 2 <= x; k += 2) {
          ++frame[c[x0 + k]];
          ++back[b[x0 + k]];
          ++frame_odd[c[x0 + k + 1]];
          ++back_odd[b[x0 + k + 1]];
        }
        if (k < x) {
          ++frame[c[x0 + k]];
          ++back[b[x0 + k]];
        }
        count += x - run;
      }
    }
    for (int v = 0; v < 256; ++v) {
      frame[v] += frame_odd[v];
      back[v] += back_odd[v];
    }
    // median_u8 needs at least one pixel: with a count of 0 its two middle ranks would give 0 and
    // 255, a made-up median of 127.5.
    if (count == 0) {
      offsets.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    offsets.push_back(median_u8(frame, count) - median_u8(back, count));
  }
  const double shift = stats::median(offsets);
  // A NaN shift (no measurable well) fails the test below and is left uncorrected.
  if (!(std::abs(shift) >= EXPOSURE_SHIFT_THRESHOLD)) return {current, 0.0};
  const int s = static_cast<int>(std::nearbyint(shift));  // default rounding mode: half to even
  cv::Mat out(current.size(), CV_8UC1);
  for (int y = 0; y < current.rows; ++y) {
    const auto* c = current.ptr<std::uint8_t>(y);
    auto* o = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < current.cols; ++x) o[x] = static_cast<std::uint8_t>(std::clamp(c[x] - s, 0, 255));
  }
  // The shift goes out unrounded although the pixels moved by its rounded value: for 6.5 they
  // moved by 6.
  return {out, shift};
}

json::Value& project_head_to_contour(json::Value& row) {
  // The flag is read for its truth, whatever its type, as the decoded record's callers test it.
  if (!found(row)) return row;
  std::vector<cv::Point> contour;
  for (const auto& p : row.at("contour")) contour.emplace_back(p.at(0).get<int>(), p.at(1).get<int>());
  const json::Value& head = row.at("head");
  const double hx = head.at(0).get<double>(), hy = head.at(1).get<double>();
  // pointPolygonTest gives a signed distance, negative outside the contour, so a head that is
  // inside or at most the tolerance outside stays where it is.
  if (cv::pointPolygonTest(contour, cv::Point2f(static_cast<float>(hx), static_cast<float>(hy)), true) >=
      -HEAD_CONTOUR_TOLERANCE)
    return row;
  const cv::Rect bounds = cv::boundingRect(contour);
  // The mask covers only the contour's bounding box; the negative offset moves the polygon to the
  // mask's origin, and adding bounds.x and bounds.y below turns a mask pixel back into image
  // coordinates.
  cv::Mat mask = cv::Mat::zeros(bounds.height, bounds.width, CV_8UC1);
  std::vector<std::vector<cv::Point>> polygons{contour};
  cv::fillPoly(mask, polygons, cv::Scalar(1), cv::LINE_8, 0, cv::Point(-bounds.x, -bounds.y));
  double best = std::numeric_limits<double>::infinity();
  int bx = 0, by = 0;
  for (int y = 0; y < mask.rows; ++y) {
    const auto* m = mask.ptr<std::uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x) {
      if (!m[x]) continue;
      const double dx = x + bounds.x - hx, dy = y + bounds.y - hy;
      const double d = dx * dx + dy * dy;
      // The strict comparison keeps the first of several equally near pixels, the topmost and then
      // the leftmost.
      if (d < best) best = d, bx = x + bounds.x, by = y + bounds.y;
    }
  }
  if (!std::isfinite(best)) return row;
  // `head` refers into the row, so the old point has to be copied before row["head"] is
  // overwritten. hx and hy were read earlier and still give the distance from the old place.
  json::Value old = head;
  row["head"] = json::Value::array({bx, by});
  row["head_before_contour_projection"] = std::move(old);
  row["head_contour_projection_px"] = std::hypot(bx - hx, by - hy);
  return row;
}

json::Value pose_fields(const json::Value& row) {
  json::Value out = json::Value::object();
  if (!found(row)) {
    out["heading_degrees"] = nullptr;
    out["bend_degrees"] = nullptr;
    out["body_axis_length_pixels"] = nullptr;
    out["pose_class"] = "";
    return out;
  }
  const auto vec = [&](const char* key) {
    const json::Value& p = row.at(key);
    return cv::Vec2f(static_cast<float>(p.at(0).get<double>()), static_cast<float>(p.at(1).get<double>()));
  };
  const cv::Vec2f h = vec("head"), c = vec("center"), t = vec("tail");
  // The vectors and their products stay in single precision and are widened only after the square
  // root; changing a type here changes the last digits of the results.
  const cv::Vec2f a = h - c, b = t - c;
  const double la = static_cast<double>(std::sqrt(a[0] * a[0] + a[1] * a[1]));
  const double lb = static_cast<double>(std::sqrt(b[0] * b[0] + b[1] * b[1]));
  // The floor keeps the division defined when head or tail lies on the centre; the dot product is
  // then 0, which gives a bend of 90.
  const double d = std::max(la * lb, 1e-06);
  const float dot = a[0] * b[0] + a[1] * b[1];
  const double cosine = static_cast<double>(dot / static_cast<float>(d));
  // Rounding can carry the cosine just past 1 or -1, where acos gives NaN. A straight body has
  // head and tail 180 degrees apart as seen from the centre, so its bend is 0; a right angle there
  // gives 90, which is "coiled".
  const double bend = 180.0 - degrees(std::acos(std::min(std::max(cosine, -1.0), 1.0)));
  const double heading = degrees(std::atan2(static_cast<double>(a[1]), static_cast<double>(a[0])));
  out["heading_degrees"] = heading;
  out["bend_degrees"] = bend;
  out["body_axis_length_pixels"] = la + lb;
  out["pose_class"] = bend < 25 ? "straight" : bend < 70 ? "curved" : "coiled";
  return out;
}

// Gives centre x, centre y, width and height: the points (2, 4) and (10, 8) give 6, 6, 8, 4. An
// absent, null or empty contour gives zeros, since the loop would otherwise leave infinities
// behind.
std::array<double, 4> bbox_from_contour(const json::Value& row) {
  if (!found(row)) return {0.0, 0.0, 0.0, 0.0};
  const auto it = row.find("contour");
  if (it == row.end() || it->is_null() || (it->is_array() && it->empty())) return {0.0, 0.0, 0.0, 0.0};
  float x0 = std::numeric_limits<float>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const auto& p : *it) {
    const float x = static_cast<float>(p.at(0).get<double>()), y = static_cast<float>(p.at(1).get<double>());
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return {static_cast<double>((x0 + x1) / 2.0f), static_cast<double>((y0 + y1) / 2.0f), static_cast<double>(x1 - x0),
          static_cast<double>(y1 - y0)};
}

}  // namespace zorvela::larva_plate
