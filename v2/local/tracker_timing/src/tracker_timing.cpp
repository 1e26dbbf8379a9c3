/*
 * Adds up time per stage and per frame and turns the totals into one JSON summary. The class
 * collects the data; summarize and write_report are free functions that take the fields or the
 * payload as arguments, so a profiler that keeps its state elsewhere can share the arithmetic and
 * the file format. Negative and NaN times are clamped to zero on entry. Rounding happens only when
 * a figure is put into the summary, so the running totals keep full precision.
 */
#include "tracker_timing/tracker_timing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/rounding.h"

namespace zorvela::tracker_timing {

double monotonic_seconds() {
  // The clock's zero point is arbitrary, so only differences between two readings mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string tagged_line(const json::Value& summary) {
  return std::string(kTag) + json::dumps(summary, json::compact(true));
}

namespace {
// Only values that compare above zero count: negatives, -inf and NaN add 0.0.
double clamp_time(double v) { return v > 0.0 ? v : 0.0; }
double r3(double v) { return round_half_even(v, 3); }
}  // namespace

TrackerTimingProfiler::TrackerTimingProfiler(std::int64_t report_every_frames, Clock clock)
    : clock_(std::move(clock)), report_every_frames_(std::max<std::int64_t>(1, report_every_frames)) {
  // Read once clock_ is in place, so the start and later readings come from the same clock. The
  // floor of 1 on the period keeps the remainder in finish_frame away from a zero divisor.
  started_at_ = now();
}

void TrackerTimingProfiler::add(std::string_view stage, double elapsed_seconds, std::int64_t calls) {
  add_milliseconds(stage, elapsed_seconds * 1000.0, calls);
}

void TrackerTimingProfiler::add_milliseconds(std::string_view stage, double milliseconds, std::int64_t calls) {
  const double value = clamp_time(milliseconds);
  // The maps compare with std::less<>, so a known stage is found by string_view and a string is
  // built only on first use. The stage is entered in both maps even when time and calls are zero,
  // as summarize needs a time for each counted stage.
  auto ms = stage_ms_.find(stage);
  if (ms == stage_ms_.end()) ms = stage_ms_.emplace(std::string(stage), 0.0).first;
  ms->second += value;
  auto count = stage_calls_.find(stage);
  if (count == stage_calls_.end()) count = stage_calls_.emplace(std::string(stage), 0).first;
  count->second += std::max<std::int64_t>(0, calls);
}

void TrackerTimingProfiler::add_detector_profile(const json::Value& profile) {
  if (!profile.is_object()) return;
  for (auto it = profile.begin(); it != profile.end(); ++it) {
    const std::string& key = it.key();
    // The length is tested first, since size() - 3 would wrap around on a shorter key.
    if (key.size() < 3 || key.compare(key.size() - 3, 3, "_ms") != 0) continue;
    if (auto ms = py::to_float(it.value())) add_milliseconds(key, *ms);
  }
}

std::optional<json::Value> TrackerTimingProfiler::finish_frame(double frame_started_at) {
  // The frame is stored and counted before the test below, so the summary it returns covers this
  // frame too.
  frame_ms_.push_back(clamp_time((now() - frame_started_at) * 1000.0));
  ++frames_;
  if (frames_ % report_every_frames_ == 0) return summary();
  return std::nullopt;
}

namespace {
// Interpolates between the two nearest values. It expects ascending values and a percentile from 0
// to 1, as only upper is held to the last index. For 10, 20, 30, 40 at 0.95 the position is 3 *
// 0.95 = 2.85, and 30 * 0.15 + 40 * 0.85 gives 38.5.
double percentile_of_sorted(const std::vector<double>& values, double percentile) {
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  const double position = static_cast<double>(n - 1) * percentile;
  const auto lower = static_cast<std::size_t>(position);
  const std::size_t upper = std::min(n - 1, lower + 1);
  const double fraction = position - static_cast<double>(lower);
  return values[lower] * (1.0 - fraction) + values[upper] * fraction;
}
}  // namespace

double TrackerTimingProfiler::_percentile(std::vector<double> values, double percentile) {
  std::sort(values.begin(), values.end());
  return percentile_of_sorted(values, percentile);
}

json::Value summarize(double started_at, std::int64_t frames, const StageMs& stage_ms, const StageCalls& stage_calls,
                      const std::vector<double>& frame_ms, double now) {
  const double since = now - started_at;
  // The floor keeps the frame rate below from dividing by zero when no time has passed.
  const double elapsed = 1e-09 > since ? 1e-09 : since;
  double measured_stage_ms = 0.0;
  for (const auto& [stage, ms] : stage_ms) measured_stage_ms += ms;
  double total_frame_ms = 0.0;
  for (double ms : frame_ms) total_frame_ms += ms;
  // A summary taken before the first frame divides by 1 instead of 0.
  const double per_frame = static_cast<double>(std::max<std::int64_t>(1, frames));

  json::Value out = json::Value::object();
  out["schema"] = TrackerTimingProfiler::schema;
  out["frames"] = frames;
  out["elapsed_seconds"] = r3(elapsed);
  out["effective_fps"] = r3(static_cast<double>(frames) / elapsed);
  // Divides by the number of stored times, not by frames, because the two arrive as separate
  // arguments and may differ.
  out["frame_ms_mean"] = frame_ms.empty() ? 0.0 : r3(total_frame_ms / static_cast<double>(frame_ms.size()));
  // One sorted copy serves both percentiles.
  std::vector<double> sorted(frame_ms);
  std::sort(sorted.begin(), sorted.end());
  out["frame_ms_p50"] = r3(percentile_of_sorted(sorted, 0.5));
  out["frame_ms_p95"] = r3(percentile_of_sorted(sorted, 0.95));
  // Frame time that no stage accounts for. Frames of 10 and 30 ms with 10 ms in stages leave 30
  // ms, or 15.0 over two frames. Stage totals above the frame total give 0.
  const double unattributed = total_frame_ms - measured_stage_ms;
  out["unattributed_ms_mean"] = r3((unattributed > 0.0 ? unattributed : 0.0) / per_frame);
  json::Value stage_mean = json::Value::object();
  for (const auto& [stage, ms] : stage_ms) stage_mean[stage] = r3(ms / per_frame);
  json::Value call_mean = json::Value::object();
  json::Value calls = json::Value::object();
  for (const auto& [stage, count] : stage_calls) {
    // A stage with no calls has no mean per call, so it is left out of that table and needs no
    // time entry, but its zero still appears among the counts.
    if (count > 0) {
      auto ms = stage_ms.find(stage);
      if (ms == stage_ms.end()) throw std::out_of_range(stage);
      call_mean[stage] = r3(ms->second / static_cast<double>(count));
    }
    calls[stage] = count;
  }
  out["stage_ms_mean"] = std::move(stage_mean);
  out["stage_call_ms_mean"] = std::move(call_mean);
  out["stage_calls"] = std::move(calls);
  return out;
}

void write_report(const json::Value& payload, const std::string& destination) {
  const std::filesystem::path target(destination);
  // A bare file name has no parent, and then there is no directory to create.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  // "performance.json" -> "performance.json.tmp"; a name without a suffix gets ".tmp" too.
  // Renamed onto the destination itself: a link there is replaced, its file left alone.
  fs::atomic_write(destination, json::dumps(payload, json::indented(2, false)),
                   {.temp_name = target.filename().string() + ".tmp", .fsync = false, .replace_link = true});
}

json::Value TrackerTimingProfiler::summary() const {
  return summarize(started_at_, frames_, stage_ms_, stage_calls_, frame_ms_, now());
}

json::Value TrackerTimingProfiler::emit(std::ostream& out) const {
  // Taken once, so the printed line and the returned value carry the same clock reading.
  json::Value payload = summary();
  out << tagged_line(payload) << '\n';
  out.flush();
  // Checked after the flush, since buffered output may fail only at that point.
  if (!out) throw std::runtime_error("cannot write the timing line to standard output");
  return payload;
}

json::Value TrackerTimingProfiler::emit() const { return emit(std::cout); }

json::Value TrackerTimingProfiler::write(const std::string& destination) const {
  json::Value payload = summary();
  write_report(payload, destination);
  return payload;
}

}  // namespace zorvela::tracker_timing
