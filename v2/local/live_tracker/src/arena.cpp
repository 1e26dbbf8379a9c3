/*
 * Turns the arena settings held in the live state into pixel geometry and answers the tracker's
 * questions about it. A circle is kept in percent and converted for each frame size, while a
 * rectangle is taken straight from the zone's pixel fields. Mask, outline and point test all ask
 * for the circle first and fall back to the rectangle, so they agree on which arena is in force.
 * The mask and its bounds are cached under a lock and drawn again when the frame size or the arena
 * changes. Box enlargement for the classifiers works on the zone rectangle alone, even with a
 * circle arena.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include <opencv2/imgproc.hpp>

#include "base/pyvalue.h"
#include "base/text.h"
#include "live_tracker/live_tracker.h"

namespace zorvela::live_tracker {

namespace {

std::int64_t trunc_int(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

}  // namespace

// Text goes through the decimal parser, other values through the number conversion. NaN and
// infinities count as failures, so they never reach the pixel arithmetic.
std::optional<double> _safe_float(const json::Value& value, std::optional<double> fallback) {
  auto v = value.is_string() ? py::parse_decimal(value.get<std::string>()) : py::to_float(value);
  if (!v || !std::isfinite(*v)) return fallback;
  return v;
}

// Anything but the text "circle", compared without outer blanks and case, gives "rect": " Circle "
// is a circle, while null or a number is a rectangle.
std::string normalize_tracking_arena_shape(const json::Value& value) {
  if (!py::truthy(value) || !value.is_string()) return "rect";
  return text::lower(text::py_strip(value.get<std::string>())) == "circle" ? "circle" : "rect";
}

// Accepts an object or JSON text of one. A missing or non-numeric member, or a radius of zero or
// less, rejects the whole circle; the centre is not limited to 0 to 100.
std::optional<CirclePercent> parse_tracking_arena_circle(const json::Value& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return std::nullopt;
  json::Value doc = value;
  if (value.is_string()) {
    try {
      doc = json::loads(value.get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!doc.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> std::optional<double> {
    auto it = doc.find(key);
    return it == doc.end() ? std::nullopt : _safe_float(*it);
  };
  auto x = member("x"), y = member("y"), r = member("radius");
  if (!x || !y || !r || *r <= 0) return std::nullopt;
  return CirclePercent{*x, *y, *r};
}

// In a frame 640 wide and 480 high, a circle of 50, 50, 40 percent becomes centre (320, 240) and
// radius 192, which is 40 percent of the smaller side. The radius is at least 1, so a tiny circle
// still has pixels.
std::optional<CirclePx> tracking_arena_circle_px(std::int64_t frame_height, std::int64_t frame_width) {
  const LiveState& s = state();
  if (s.tracking_arena_shape != "circle" || !s.tracking_arena_circle_percent) return std::nullopt;
  const auto& c = *s.tracking_arena_circle_percent;
  const double min_frame = static_cast<double>(std::max<std::int64_t>(1, std::min(frame_width, frame_height)));
  return CirclePx{trunc_int(c.x / 100.0 * static_cast<double>(frame_width)),
                  trunc_int(c.y / 100.0 * static_cast<double>(frame_height)),
                  std::max<std::int64_t>(1, trunc_int(c.radius / 100.0 * min_frame))};
}

void draw_tracking_arena_mask(cv::Mat& mask) {
  const LiveState& s = state();
  if (auto c = tracking_arena_circle_px(mask.rows, mask.cols)) {
    cv::circle(mask, {static_cast<int>((*c)[0]), static_cast<int>((*c)[1])}, static_cast<int>((*c)[2]),
               cv::Scalar::all(255), -1);
    return;
  }
  // Both corners belong to the filled rectangle: a zone from 0 with width 100 covers columns 0 to
  // 100, the same closed range that the point test accepts.
  cv::rectangle(mask, cv::Point(static_cast<int>(s.top_x), static_cast<int>(s.top_y)),
                cv::Point(static_cast<int>(s.top_x + s.zone_width), static_cast<int>(s.top_y + s.zone_height)),
                cv::Scalar::all(255), -1);
}

namespace {

// The arena's mask for the last frame size and arena asked for: per frame the
// same picture, so drawn again only when one of them changes.
struct ArenaMaskCache {
  std::mutex mutex;
  // No real frame has -1 rows, so the first request draws the mask.
  int rows = -1, cols = -1;
  std::int64_t top_x = 0, top_y = 0, zone_width = 0, zone_height = 0;
  std::optional<CirclePx> circle;
  cv::Mat mask;
  ArenaBounds bounds{};
};

ArenaMaskCache& arena_mask_cache() {
  static ArenaMaskCache cache;
  return cache;
}

// Runs use on the cache while the lock is still held, so the result must be a copy that outlives
// it. The zone fields are compared only without a circle, because they do not shape a circle's
// mask.
template <class Use>
auto with_arena_mask(int rows, int cols, Use use) {
  const LiveState& s = state();
  ArenaMaskCache& c = arena_mask_cache();
  const auto circle = tracking_arena_circle_px(rows, cols);
  std::lock_guard lock(c.mutex);
  if (c.rows != rows || c.cols != cols || c.circle != circle ||
      (!circle &&
       (c.top_x != s.top_x || c.top_y != s.top_y || c.zone_width != s.zone_width || c.zone_height != s.zone_height))) {
    cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
    draw_tracking_arena_mask(mask);
    // Taken from the drawn mask, the bounds are already cut to the frame; an arena wholly outside
    // it gives width and height 0.
    const cv::Rect r = cv::boundingRect(mask);
    c.mask = mask;  // a new picture: a caller may still hold the old one
    c.bounds = {r.x, r.y, r.width, r.height};
    c.rows = rows;
    c.cols = cols;
    c.circle = circle;
    c.top_x = s.top_x;
    c.top_y = s.top_y;
    c.zone_width = s.zone_width;
    c.zone_height = s.zone_height;
  }
  return use(c);
}

}  // namespace

// The returned picture shares its pixels with the cache, so callers must not write into it.
cv::Mat tracking_arena_mask(int rows, int cols) {
  return with_arena_mask(rows, cols, [](const ArenaMaskCache& c) { return c.mask; });
}

ArenaBounds tracking_arena_bounds(int rows, int cols) {
  return with_arena_mask(rows, cols, [](const ArenaMaskCache& c) { return c.bounds; });
}

void draw_tracking_arena_overlay(cv::Mat& frame, const Colour& color, int thickness) {
  const LiveState& s = state();
  const cv::Scalar bgr(color[0], color[1], color[2]);
  if (auto c = tracking_arena_circle_px(frame.rows, frame.cols)) {
    cv::circle(frame, {static_cast<int>((*c)[0]), static_cast<int>((*c)[1])}, static_cast<int>((*c)[2]), bgr,
               thickness);
    return;
  }
  cv::rectangle(frame, cv::Point(static_cast<int>(s.top_x), static_cast<int>(s.top_y)),
                cv::Point(static_cast<int>(s.top_x + s.zone_width), static_cast<int>(s.top_y + s.zone_height)), bgr,
                thickness);
}

bool point_in_tracking_arena(double x, double y, std::int64_t frame_height, std::int64_t frame_width, double margin) {
  const LiveState& s = state();
  if (auto c = tracking_arena_circle_px(frame_height, frame_width)) {
    // A negative margin counts as none here, and a margin beyond the radius leaves just the centre
    // point. In the rectangle below, a margin over half a side leaves no point at all.
    const double contained = std::max(0.0, static_cast<double>((*c)[2]) - std::max(0.0, margin));
    const double dx = x - static_cast<double>((*c)[0]), dy = y - static_cast<double>((*c)[1]);
    return dx * dx + dy * dy <= contained * contained;
  }
  const double left = static_cast<double>(s.top_x), top = static_cast<double>(s.top_y);
  return left + margin <= x && x <= left + static_cast<double>(s.zone_width) - margin && top + margin <= y &&
         y <= top + static_cast<double>(s.zone_height) - margin;
}

// Grows a box by half of each addition on either side, then cuts it to the zone's right and bottom
// edges. With a zone filling a 640 by 480 frame, a 50 by 50 box at (100, 100) and additions of 40
// becomes 90 by 80 at (80, 85).
BoxXYWH coord_resize(double x_in, double y_in, double w_in, double h_in, double img_h, double img_w, double x_add,
                     double y_add) {
  const LiveState& s = state();
  const double top_x = static_cast<double>(s.top_x), top_y = static_cast<double>(s.top_y);
  const double zone_w = static_cast<double>(s.zone_width), zone_h = static_cast<double>(s.zone_height);
  // Narrow boxes get this height addition whatever the caller passed, even 0.
  if (w_in < 60) y_add = 30;
  double h_new = h_in, w_new = w_in;
  const double zone_bottom = top_y + zone_h;
  const double x_half = x_add / 2, y_half = y_add / 2;
  // The corner moves only if it stays inside the zone, and the size tests below use the moved
  // corner, so the order matters.
  if (x_in > top_x + x_half) x_in -= x_half;
  if (y_in > top_y + y_half) y_in -= y_half;
  if (y_in + h_in + y_half < img_h) h_new += y_add;
  if (x_in + w_in + x_half + top_x < img_w) w_new += x_add;
  if (h_new < 0) h_new = h_in;
  if (w_new < 0) w_new = w_in;
  if (x_in + w_new > top_x + zone_w) w_new = top_x + zone_w - x_in;
  if (y_in + h_new > zone_bottom) h_new = zone_bottom - y_in;
  if (h_new < 0) h_new = 0;
  return {trunc_int(x_in), trunc_int(y_in), trunc_int(w_new), trunc_int(h_new)};
}

}  // namespace zorvela::live_tracker
