#pragma once
// Per-stage timing of the tracker's frame loop: cheap to feed per frame, a
// summary every report period, and performance.json at the end of a run.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::tracker_timing {

// Seconds of the process's monotonic clock (the clock Python's time.perf_counter reads).
double monotonic_seconds();

inline constexpr const char* kTag = "[TRACKER PERF] ";

// kTag followed by the summary as compact, ASCII-escaped JSON (no line break).
std::string tagged_line(const json::Value& summary);

using StageMs = std::map<std::string, double, std::less<>>;
using StageCalls = std::map<std::string, std::int64_t, std::less<>>;

// The summary record of a profiler's fields as of the clock reading now.
// Every stage of stage_calls must be in stage_ms (std::out_of_range names the one that is not).
json::Value summarize(double started_at, std::int64_t frames, const StageMs& stage_ms, const StageCalls& stage_calls,
                      const std::vector<double>& frame_ms, double now);
// Writes payload to destination (performance.json and the like) through "<name>.tmp" beside it.
void write_report(const json::Value& payload, const std::string& destination);

class TrackerTimingProfiler {
 public:
  static constexpr const char* schema = "zorvela-tracker-timing-v1";
  using Clock = std::function<double()>;

  // A period below 1 becomes 1. The clock defaults to monotonic_seconds.
  explicit TrackerTimingProfiler(std::int64_t report_every_frames = 150, Clock clock = {});

  void add(std::string_view stage, double elapsed_seconds, std::int64_t calls = 1);
  void add_milliseconds(std::string_view stage, double milliseconds, std::int64_t calls = 1);
  // Millisecond entries ("..._ms") of a detector profile; other entries and
  // values that do not convert are skipped. Anything but an object is ignored.
  void add_detector_profile(const json::Value& profile);
  // The summary on every report_every_frames-th frame.
  std::optional<json::Value> finish_frame(double frame_started_at);

  static double _percentile(std::vector<double> values, double percentile);

  json::Value summary() const;
  // Writes the tagged line and a line break to out, flushes, returns the summary.
  json::Value emit(std::ostream& out) const;
  json::Value emit() const;
  // performance.json and the like, through "<name>.tmp" beside it.
  json::Value write(const std::string& destination) const;

  double started_at() const { return started_at_; }
  std::int64_t report_every_frames() const { return report_every_frames_; }
  std::int64_t frames() const { return frames_; }
  const StageMs& stage_ms() const { return stage_ms_; }
  const StageCalls& stage_calls() const { return stage_calls_; }
  const std::vector<double>& frame_ms() const { return frame_ms_; }

 private:
  double now() const { return clock_ ? clock_() : monotonic_seconds(); }

  Clock clock_;
  double started_at_;
  std::int64_t report_every_frames_;
  std::int64_t frames_ = 0;
  // std::map keeps byte order, which for UTF-8 names is code-point order.
  StageMs stage_ms_;
  StageCalls stage_calls_;
  std::vector<double> frame_ms_;
};

}  // namespace zorvela::tracker_timing
