/*
 * Draws tracking results over a copy of a video frame. Wells and records are matched by index;
 * each pair yields a well outline and, when the record is marked valid, a body box and a
 * head-to-tail line. Record fields are looked up by name and converted to pixels by the helpers
 * above the renderer.
 */
#include "larva_plate_tracker/preview.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "base/rounding.h"

namespace zorvela::larva_plate_tracker {

namespace {

int nearest(double v) { return static_cast<int>(round_half_even_int(v)); }

double number(const pyrepr::Value& v) {
  const auto d = pyrepr::to_float(v);
  if (!d) throw std::invalid_argument("a preview value is not a number: " + pyrepr::repr(v));
  return *d;
}

// record.get(key) or 0, as a real.
double real_or_zero(const pyrepr::Value& record, const char* key) {
  const auto* v = record.find(key);
  // Missing and falsy values become 0.0, but a truthy value that cannot be converted still throws
  // through number().
  return v && pyrepr::truthy(*v) ? number(*v) : 0.0;
}

// Needs both coordinates; unlike real_or_zero(), it keeps a genuine 0 as a position.
std::optional<cv::Point> point(const pyrepr::Value& record, const std::string& stem) {
  const auto* x = record.find(stem + "_x");
  const auto* y = record.find(stem + "_y");
  if (!x || !y || x->is_none() || y->is_none()) return std::nullopt;
  return cv::Point(nearest(number(*x)), nearest(number(*y)));
}

}  // namespace

cv::Mat render_track_preview(const cv::Mat& frame, const std::vector<Well>& wells,
                             const std::vector<pyrepr::Value>& records, std::int64_t frame_index) {
  cv::Mat image = frame.clone();
  const cv::Scalar outline(180, 145, 85), body(240, 205, 40), head(40, 65, 245);
  const std::size_t n = std::min(wells.size(), records.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Well& well = wells[i];
    const pyrepr::Value& record = records[i];
    // Drawn before the validity check, so a well without a valid pose still shows its outline.
    cv::circle(image, {nearest(well.center_x), nearest(well.center_y)}, nearest(well.radius), outline, 1, cv::LINE_AA);
    const auto* valid = record.find("kinematics_valid");
    if (!valid || !pyrepr::truthy(*valid)) continue;
    const double w = real_or_zero(record, "body_bbox_width"), h = real_or_zero(record, "body_bbox_height");
    const double cx = real_or_zero(record, "body_bbox_center_x"), cy = real_or_zero(record, "body_bbox_center_y");
    // Absent sizes read as 0 and skip the box. With cx 100 and w 31, the edges 84.5 and 115.5
    // round half to even, to 84 and 116.
    if (w > 0 && h > 0) {
      const double hw = w / 2.0, hh = h / 2.0;
      cv::rectangle(image, cv::Point(nearest(cx - hw), nearest(cy - hh)), cv::Point(nearest(cx + hw), nearest(cy + hh)),
                    body, 1, cv::LINE_AA);
    }
    std::vector<cv::Point> axis;
    for (const char* stem : {"head", "body_center", "tail"})
      if (const auto p = point(record, stem)) axis.push_back(*p);
    // Requiring all three points guarantees that axis[0] is the head, since a missing point would
    // shift the later ones forward.
    if (axis.size() == 3) {
      cv::polylines(image, axis, false, body, 1, cv::LINE_AA);
      cv::circle(image, axis[0], 4, head, cv::FILLED, cv::LINE_AA);
    }
  }
  // The label counts from one: frame_index 0 is shown as "1".
  cv::putText(image, std::to_string(frame_index + 1), {12, 24}, cv::FONT_HERSHEY_SIMPLEX, 0.65,
              cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
  return image;
}

}  // namespace zorvela::larva_plate_tracker
