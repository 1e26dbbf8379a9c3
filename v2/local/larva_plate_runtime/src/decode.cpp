#include "larva_plate_runtime/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "common/labelling.h"
#include "common/numpy_sum.h"

namespace zorvela::larva_plate {

namespace {

json::Value not_found(const char* reason) { return json::Value{{"found", false}, {"reason", reason}}; }

// First largest value in row-major order, scanned one value at a time.
cv::Point peak_scanned(const cv::Mat& image32) {
  cv::Point best(0, 0);
  float value = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (int y = 0; y < image32.rows; ++y) {
    const float* row = image32.ptr<float>(y);
    for (int x = 0; x < image32.cols; ++x)
      if (!any || row[x] > value) {
        value = row[x];
        best = {x, y};
        any = true;
      }
  }
  return best;
}

// The same place found as the largest value first (many values at a time),
// then its first occurrence; any NaN, which the scan treats by its own
// order, sends the map back to the scan.
cv::Point peak(const cv::Mat& image32) {
  float largest = -std::numeric_limits<float>::infinity();
  bool unordered = false;
  for (int y = 0; y < image32.rows; ++y) {
    const float* row = image32.ptr<float>(y);
    int x = 0;
#if CV_SIMD128
    cv::v_float32x4 top = cv::v_setall_f32(largest);
    cv::v_float32x4 nan = cv::v_setzero_f32();
    for (; x + 4 <= image32.cols; x += 4) {
      const cv::v_float32x4 v = cv::v_load(row + x);
      top = cv::v_max(top, v);
      nan = nan | (v != v);
    }
    unordered = unordered || cv::v_check_any(cv::v_reinterpret_as_s32(nan));
    largest = std::max(largest, cv::v_reduce_max(top));
#endif
    for (; x < image32.cols; ++x) {
      unordered = unordered || std::isnan(row[x]);
      largest = std::max(largest, row[x]);
    }
  }
  if (unordered) return peak_scanned(image32);
  for (int y = 0; y < image32.rows; ++y) {
    const float* row = image32.ptr<float>(y);
    int x = 0;
#if CV_SIMD128
    // Four at a time up to the first group holding it.
    const cv::v_float32x4 target = cv::v_setall_f32(largest);
    for (; x + 4 <= image32.cols; x += 4)
      if (cv::v_check_any(cv::v_reinterpret_as_s32(cv::v_load(row + x) == target))) break;
#endif
    for (; x < image32.cols; ++x)
      if (row[x] == largest) return {x, y};
  }
  return {0, 0};
}

json::Value point(int x, int y) { return json::Value::array({x, y}); }

}  // namespace

json::Value decode_well(const ProbabilityPlanes& probability, const std::array<double, 4>& box, double threshold,
                        WellBody* kept, const BoxPeaks* peaks) {
  if (probability.size() < 4) throw std::invalid_argument("probability map needs four channels");
  const int rows = probability[0].rows, cols = probability[0].cols;
  const int x0 = static_cast<int>(std::trunc(box[0])), y0 = static_cast<int>(std::trunc(box[1]));
  const int x1 = static_cast<int>(std::trunc(box[2])), y1 = static_cast<int>(std::trunc(box[3]));
  // Slices clip to the map as NumPy's do; an empty crop has no body.
  const int cx0 = std::clamp(x0, 0, cols), cx1 = std::clamp(x1, 0, cols);
  const int cy0 = std::clamp(y0, 0, rows), cy1 = std::clamp(y1, 0, rows);
  if (cx1 <= cx0 || cy1 <= cy0) return not_found("no_body");
  const cv::Rect roi(cx0, cy0, cx1 - cx0, cy1 - cy0);
  cv::Mat crop[4];
  for (int c = 0; c < 4; ++c) {
    CV_Assert(probability[c].type() == CV_32F);
    crop[c] = probability[c](roi);  // a view, never copied
  }
  const float t32 = static_cast<float>(threshold);
  cv::Mat mask(roi.size(), CV_8U);
  for (int y = 0; y < roi.height; ++y) {
    const float* p = crop[0].ptr<float>(y);
    auto* m = mask.ptr<std::uint8_t>(y);
    int x = 0;
#if CV_SIMD128
    // The same comparisons, sixteen at a time (NaN compares false in both).
    const cv::v_float32x4 t = cv::v_setall_f32(t32);
    const cv::v_uint8x16 one = cv::v_setall_u8(1);
    for (; x + 16 <= roi.width; x += 16) {
      const auto at_least = [&](int k) { return cv::v_reinterpret_as_u32(cv::v_load(p + x + 4 * k) >= t); };
      cv::v_store(m + x, cv::v_pack_b(at_least(0), at_least(1), at_least(2), at_least(3)) & one);
    }
#endif
    for (; x < roi.width; ++x) m[x] = p[x] >= t32 ? 1 : 0;
  }
  if (cv::countNonZero(mask) < 4) return not_found("no_body");
  cv::Mat labels, stats;
  const int count = labelling::components_with_stats(mask, labels, stats);
  int chosen = 1;
  for (int l = 2; l < count; ++l)
    if (stats.at<int>(l, cv::CC_STAT_AREA) > stats.at<int>(chosen, cv::CC_STAT_AREA)) chosen = l;
  // The body's bounding box: no pixel beyond it carries its label.
  const cv::Rect tight(stats.at<int>(chosen, cv::CC_STAT_LEFT), stats.at<int>(chosen, cv::CC_STAT_TOP),
                       stats.at<int>(chosen, cv::CC_STAT_WIDTH), stats.at<int>(chosen, cv::CC_STAT_HEIGHT));
  cv::Mat body = cv::Mat::zeros(roi.size(), CV_8U);
  cv::Mat inside = body(tight);
  cv::compare(labels(tight), cv::Scalar(chosen), inside, cv::CMP_EQ);
  inside &= cv::Scalar(1);
  if (kept) *kept = WellBody{labels, stats, count, body, {}, tight};  // shared: nothing below writes them
  const int area = stats.at<int>(chosen, cv::CC_STAT_AREA);           // the body's pixels
  if (area < 4) return not_found("small_component");
  // That box grown by a pixel within the crop: the body is 0 all round it,
  // so its contour and pixels are found there alone.
  const cv::Rect around =
      cv::Rect(tight.x - 1, tight.y - 1, tight.width + 2, tight.height + 2) & cv::Rect(0, 0, roi.width, roi.height);

  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(body(around), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE, around.tl());
  std::size_t largest = 0;
  double largest_area = -1.0;
  for (std::size_t i = 0; i < contours.size(); ++i) {
    const double a = std::abs(cv::contourArea(contours[i]));
    if (a > largest_area) {
      largest = i;
      largest_area = a;
    }
  }
  std::vector<cv::Point> polygon;
  cv::approxPolyDP(contours[largest], polygon, 0.7, true);

  std::optional<std::vector<cv::Point>> body_pixels;
  auto body_distance = [&](cv::Point p) -> double {
    if (body.at<std::uint8_t>(p)) return 0.0;
    if (!body_pixels) {
      body_pixels.emplace();
      cv::findNonZero(body(tight), *body_pixels);
      for (cv::Point& q : *body_pixels) q += tight.tl();
    }
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (const auto& q : *body_pixels) {
      const std::int64_t dx = q.x - p.x, dy = q.y - p.y;
      best = std::min(best, dx * dx + dy * dy);
    }
    return std::sqrt(static_cast<double>(best));
  };
  cv::Point head = peaks ? peaks->at[0] : peak(crop[1]);
  const cv::Point center = peaks ? peaks->at[1] : peak(crop[2]);
  const cv::Point tail = peaks ? peaks->at[2] : peak(crop[3]);
  const cv::Point head_raw = head;
  const double head_raw_distance = body_distance(head);
  double head_distance = head_raw_distance;
  const double tail_distance = body_distance(tail);
  double shift = 0.0;
  if (head_raw_distance > 5.0) {
    cv::Mat gated(roi.size(), CV_32F, cv::Scalar(-std::numeric_limits<float>::infinity()));
    crop[1].copyTo(gated, body);
    head = peak(gated);
    shift = std::hypot(static_cast<double>(head.x - head_raw.x), static_cast<double>(head.y - head_raw.y));
    head_distance = 0.0;
  }
  // Off the body: no body pixel in the 5 x 5 square around the head (as the
  // body dilated by that square, nothing beyond the crop's edge).
  bool head_off_body = true;
  for (int y = std::max(0, head.y - 2); y <= std::min(roi.height - 1, head.y + 2) && head_off_body; ++y)
    for (int x = std::max(0, head.x - 2); x <= std::min(roi.width - 1, head.x + 2); ++x)
      if (body.at<std::uint8_t>(y, x)) {
        head_off_body = false;
        break;
      }
  std::vector<float> values;
  values.reserve(area);
  for (int y = tight.y; y < tight.y + tight.height; ++y) {
    const std::uint8_t* b = body.ptr<std::uint8_t>(y);
    const float* p = crop[0].ptr<float>(y);
    for (int x = tight.x; x < tight.x + tight.width; ++x)
      if (b[x]) values.push_back(p[x]);
  }
  // A float32 mean in NumPy's order, row-major.
  const double confidence = static_cast<double>(stats::numpy_mean(values.data(), values.size()));
  json::Value contour = json::Value::array();
  for (const auto& p : polygon) contour.push_back(point(p.x + x0, p.y + y0));

  json::Value r = json::Value::object();
  r["found"] = true;
  r["head"] = point(x0 + head.x, y0 + head.y);
  r["center"] = point(x0 + center.x, y0 + center.y);
  r["tail"] = point(x0 + tail.x, y0 + tail.y);
  r["contour"] = std::move(contour);
  r["body_area_px"] = area;
  r["body_confidence"] = confidence;
  r["raw_component_count"] = count - 1;
  r["head_off_body"] = head_off_body;
  r["head_body_distance_px"] = head_distance;
  r["tail_body_distance_px"] = tail_distance;
  r["head_raw"] = point(x0 + head_raw.x, y0 + head_raw.y);
  r["head_raw_body_distance_px"] = head_raw_distance;
  r["head_gate_shift_px"] = shift;
  r["head_source"] = shift != 0.0 ? "body_gated_heatmap_unvalidated" : "raw_neural";
  return r;
}

}  // namespace zorvela::larva_plate
