#pragma once
// Progress records of a tracker run: clamped counts, the measured frame rate
// over a rolling window, and the number parser for the tracker's lines.
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace zorvela::video_track_driver {

// Seconds on the monotonic clock (counted from system start).
double monotonic_seconds();

json::Value tracking_progress_payload(double frame_count, double total_frames);

class TrackingProgressMeter {
 public:
  explicit TrackingProgressMeter(std::optional<double> started_at = std::nullopt, double window_seconds = 12.0);

  void set_source_fps(std::optional<double> source_fps);
  json::Value observe(double frame_count, double total_frames, std::optional<double> now = std::nullopt);

  double started_at() const { return started_at_; }
  double window_seconds() const { return window_seconds_; }
  std::optional<double> first_frame_at() const { return first_frame_at_; }
  std::optional<double> last_frame_at() const { return last_frame_at_; }
  std::int64_t last_frame() const { return last_frame_; }
  std::optional<double> source_fps() const { return source_fps_; }
  const std::deque<std::pair<double, std::int64_t>>& samples() const { return samples_; }

 private:
  double started_at_;
  double window_seconds_;
  std::optional<double> first_frame_at_, last_frame_at_;
  std::int64_t last_frame_ = 0;
  std::optional<double> source_fps_;
  std::deque<std::pair<double, std::int64_t>> samples_;
};

// The last match of [-+]?\d+(?:\.\d+)? (any Unicode decimal digit) as a number.
std::optional<double> parse_last_number(std::string_view text);

}  // namespace zorvela::video_track_driver
