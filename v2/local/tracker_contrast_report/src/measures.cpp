/*
 * Turns the rows of one track into figures: path length, speed and acceleration from coordinates,
 * QC shares from status words, and a flat behaviour record from the ethology engine's results.
 * Rows reach the movement figures through two gates, row_is_detected for status and coordinate_for
 * for the x/y pair, and numeric fields are read through finite so that NaN and infinity cannot
 * enter a median. A measure without data is reported as null. No state is kept between calls, but
 * expected_frame_count has to see both tracks first if their coverage is to share one denominator.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/track_reader.h"
#include "common/stats.h"
#include "common/unicode_case.h"
#include "detail.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/ethogram.h"
#include "ethology_engine/patterns.h"
#include "tracker_contrast_report/contrast.h"

namespace zorvela::tracker_contrast {

namespace {

// Gives a time to rows that carry none: frame 40 is then placed at 2.0 s.
constexpr double kFallbackFps = 20.0;
// Longest time between two consecutive frames that still counts as a movement step.
constexpr double kMaxStepSec = 0.2;
// In pixels per second and inclusive: a speed of exactly 5.0 counts as still.
constexpr double kStationarySpeed = 5.0;

// int(finite(num) or 0): a null or zero frame number counts as 0.
std::int64_t frame_number(const Value& row) {
  const auto f = finite(json::member(row, "num"));
  return f && *f != 0.0 ? static_cast<std::int64_t>(std::trunc(*f)) : 0;
}

// str(value or "").strip().lower()
std::string status_word(const Value& value) {
  // Falsy values give an empty word here, so a null status never reaches the checks as text.
  if (!py::truthy(value)) return {};
  return unicode::lower(text::py_strip(text_form(value)));
}

// One usable row: the frame decides order and adjacency, the time is the divisor for speed.
struct Point {
  std::int64_t frame;
  double time_sec, x, y;
};

Value rounded_or_null(const std::optional<double>& v) { return v ? Value(round6(*v)) : Value(nullptr); }

}  // namespace

double round6(double v) { return round_half_even(v, 6); }

// Accepts numbers, booleans as 1 or 0, and strings that parse as a number; null, arrays and
// objects give nullopt. A set result is a finite number, which the sorts and medians fed from it
// depend on.
std::optional<double> finite(const Value& value) {
  std::optional<double> out;
  if (value.is_string()) {
    out = py::parse_float(value.get_ref<const std::string&>());
  } else if (value.is_boolean()) {
    out = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    out = value.get<double>();
  }
  // Stands after the branches so that a string parsed to NaN or infinity is dropped just like a
  // numeric one.
  if (out && !std::isfinite(*out)) return std::nullopt;
  return out;
}

// Empty input is answered here, before the stats call, and rounded_or_null then writes it as null.
// Callers pass values in track order, unsorted.
std::optional<double> percentile(std::span<const double> values, double q) {
  if (values.empty()) return std::nullopt;
  return stats::percentile_linear(values, q);
}

// Both status fields are trimmed and lower-cased before the track reader judges them by its
// lost-frame rule, so " Lost " and "lost" are treated alike.
bool row_is_detected(const Value& row) {
  const std::string qc = status_word(json::member(row, "qc_status"));
  const std::string detection = status_word(json::member(row, "detection"));
  return track_reader::measured(track_reader::unmeasured_marks({qc, "", detection}), track_reader::rule::kLostFrame);
}

// The mode names the fields to read, and both axes must be finite or there is no coordinate. An
// unknown mode throws, so a misspelt one is not mistaken for a row without a position.
std::optional<std::pair<double, double>> coordinate_for(const Value& row, std::string_view mode) {
  std::optional<double> x, y;
  if (mode == "legacy") {
    x = finite(json::member(row, "x"));
    y = finite(json::member(row, "y"));
  } else if (mode == "raw") {
    x = finite(json::member(row, "raw_x"));
    y = finite(json::member(row, "raw_y"));
  } else if (mode == "analysis") {
    x = finite(json::member(row, "analysis_x"));
    y = finite(json::member(row, "analysis_y"));
    // The axes fall back together: with analysis_x set and analysis_y null, the pair comes from x
    // and y and never mixes the two sources.
    if (!x || !y) {
      x = finite(json::member(row, "x"));
      y = finite(json::member(row, "y"));
    }
  } else {
    throw std::invalid_argument("Unsupported coordinate mode: " + std::string(mode));
  }
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

std::string utc_now(std::chrono::system_clock::time_point t) { return time::utc_iso_python(t); }

// Reduces rows to points, sorts them and measures movement only between points one frame apart. A
// lost frame thus breaks the path instead of adding a long jump: frames 1, 2 and 4 give a single
// step, from 1 to 2.
Value trajectory_metrics(std::span<const Value> rows, std::string_view mode,
                         std::optional<std::int64_t> expected_frames) {
  std::vector<Point> points;
  points.reserve(rows.size());
  for (std::size_t position = 0; position < rows.size(); ++position) {
    const Value& row = rows[position];
    if (!row_is_detected(row)) continue;
    const auto xy = coordinate_for(row, mode);
    if (!xy) continue;
    const auto num = finite(json::member(row, "num"));
    // A missing or zero frame number is replaced by the row's index, so a file without numbers
    // still yields consecutive frames.
    const double frame_value = num && *num != 0.0 ? *num : static_cast<double>(position);
    const auto frame = static_cast<std::int64_t>(std::trunc(frame_value));
    const auto time = finite(json::member(row, "time"));
    points.push_back({frame, time ? *time : static_cast<double>(frame) / kFallbackFps, xy->first, xy->second});
  }
  // The step loop compares neighbours, so the points must be in frame order first; equal frames go
  // by time, and full ties keep file order.
  std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.time_sec < b.time_sec;
  });
  if (!expected_frames) {
    // Starting at -1 makes an empty track expect 0 frames. Undetected rows count here too, so lost
    // frames lower the coverage.
    std::int64_t greatest = -1;
    for (const auto& row : rows) greatest = std::max(greatest, frame_number(row));
    expected_frames = greatest + 1;
  }
  double duration_sec = 0.0;
  if (!points.empty()) {
    // Points are ordered by frame, which does not promise rising times, so both ends are searched
    // for.
    double lo = points[0].time_sec, hi = points[0].time_sec;
    for (const auto& p : points) lo = std::min(lo, p.time_sec), hi = std::max(hi, p.time_sec);
    duration_sec = hi - lo;
  }
  std::vector<double> steps, speeds, accelerations;
  std::optional<double> previous_speed;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const Point& left = points[i];
    const Point& right = points[i + 1];
    const std::int64_t frame_gap = right.frame - left.frame;
    const double dt = right.time_sec - left.time_sec;
    // Refuses duplicate frames (gap 0), holes (gap 2 or more), long pauses and times that stand
    // still or run back; the last test also keeps the division by dt valid.
    if (frame_gap != 1 || dt <= 0 || dt > kMaxStepSec) {
      // Without this reset the next acceleration would compare speeds from both sides of a break.
      previous_speed.reset();
      continue;
    }
    const double step = std::hypot(right.x - left.x, right.y - left.y);
    const double speed = step / dt;
    steps.push_back(step);
    speeds.push_back(speed);
    // Uses the later step's dt: speeds of 10 and then 14 over 0.05 s give 80.
    if (previous_speed) accelerations.push_back(std::fabs(speed - *previous_speed) / dt);
    previous_speed = speed;
  }
  const double duration_min = duration_sec > 0 ? duration_sec / 60.0 : 0.0;
  double distance = 0.0;
  for (double s : steps) distance += s;

  Value out = Value::object();
  out["coordinateMode"] = std::string(mode);
  out["expectedFrameCount"] = *expected_frames;
  out["usableFrameCount"] = static_cast<std::int64_t>(points.size());
  // The floor of 1 avoids a division by zero for an empty track. 45 points out of 60 expected
  // frames give 75.0.
  out["coordinateCoveragePct"] = round6(100.0 * static_cast<double>(points.size()) /
                                        static_cast<double>(std::max<std::int64_t>(1, *expected_frames)));
  out["durationSec"] = round6(duration_sec);
  out["adjacentStepCount"] = static_cast<std::int64_t>(steps.size());
  // Without steps the distance is 0, not null, while the rate depends on the duration: points at
  // frames 1 and 9 with different times give 0 for both.
  out["distancePx"] = steps.empty() ? Value(0) : Value(round6(distance));
  out["distancePxPerMin"] = duration_min > 0 ? Value(round6(distance / duration_min)) : Value(nullptr);
  if (speeds.empty()) {
    out["medianSpeedPxPerSec"] = nullptr;
    out["p95SpeedPxPerSec"] = nullptr;
    out["p99SpeedPxPerSec"] = nullptr;
    out["stationaryFramePct"] = nullptr;
  } else {
    out["medianSpeedPxPerSec"] = round6(stats::median(speeds));
    out["p95SpeedPxPerSec"] = rounded_or_null(percentile(speeds, 95));
    out["p99SpeedPxPerSec"] = rounded_or_null(percentile(speeds, 99));
    const auto still = std::count_if(speeds.begin(), speeds.end(), [](double s) { return s <= kStationarySpeed; });
    out["stationaryFramePct"] = round6(100.0 * static_cast<double>(still) / static_cast<double>(speeds.size()));
  }
  out["medianAbsAccelerationPxPerSec2"] =
      accelerations.empty() ? Value(nullptr) : Value(round6(stats::median(accelerations)));
  out["p95StepPx"] = rounded_or_null(percentile(steps, 95));
  return out;
}

// Gives both trackers one denominator: greatest frames of 99 and 119 yield 120. Two empty tracks
// still expect one frame.
std::int64_t expected_frame_count(std::span<const Value> old_rows, std::span<const Value> new_rows) {
  std::int64_t greatest_old = 0, greatest_new = 0;
  for (const auto& row : old_rows) greatest_old = std::max(greatest_old, frame_number(row));
  for (const auto& row : new_rows) greatest_new = std::max(greatest_new, frame_number(row));
  return std::max(greatest_old, greatest_new) + 1;
}

// Looks at all rows, detected or not. Status words are counted exactly as written, and the three
// shares read the lower-case words only.
Value new_track_integrity_metrics(std::span<const Value> rows) {
  Value counts = Value::object();
  std::vector<double> lags;
  std::set<std::string> contracts, filters, backends;
  // A null field is listed as None, so rows without a version or contract remain visible in the
  // lists.
  auto listed = [](const Value& v) { return v.is_null() ? std::string("None") : text_form(v); };
  for (const auto& row : rows) {
    if (!row.is_object()) throw std::invalid_argument("track row is not a mapping: " + text_form(row));
    const Value& status = json::member(row, "qc_status");
    const std::string word = py::truthy(status) ? text_form(status) : std::string("unknown");
    auto it = counts.find(word);
    if (it == counts.end()) {
      counts[word] = 1;
    } else {
      *it = it->get<std::int64_t>() + 1;
    }
    const auto raw = coordinate_for(row, "raw");
    // The lag needs both ends, so the analysis pair is read only if a raw pair exists;
    // coordinate_for may fill it from x and y.
    const auto analysis = raw ? coordinate_for(row, "analysis") : std::nullopt;
    if (raw && analysis) lags.push_back(std::hypot(raw->first - analysis->first, raw->second - analysis->second));
    contracts.insert(listed(json::member(row, "measurement_contract")));
    filters.insert(listed(json::member(row, "filter_version")));
    backends.insert(listed(json::member(row, "detector_runtime_backend")));
  }
  const double total = static_cast<double>(std::max<std::size_t>(1, rows.size()));
  auto share = [&](const char* word) {
    const Value& c = json::member(counts, word);
    return round6(static_cast<double>(c.is_number() ? c.get<std::int64_t>() : 0) * 100.0 / total);
  };
  Value out = Value::object();
  out["rowCount"] = static_cast<std::int64_t>(rows.size());
  out["qcStatusCounts"] = counts;
  out["validPct"] = share("valid");
  out["suspectPct"] = share("suspect");
  out["missingPct"] = share("missing");
  out["medianRawAnalysisLagPx"] = lags.empty() ? Value(nullptr) : Value(round6(stats::median(lags)));
  out["p95RawAnalysisLagPx"] = rounded_or_null(percentile(lags, 95));
  // The sets make these lists unique and sorted whatever the row order. As arrays they stay out of
  // the per-video row, because add_block copies primitives only.
  out["measurementContracts"] = Value(std::vector<std::string>(contracts.begin(), contracts.end()));
  out["filterVersions"] = Value(std::vector<std::string>(filters.begin(), filters.end()));
  out["runtimeBackends"] = Value(std::vector<std::string>(backends.begin(), backends.end()));
  return out;
}

namespace {

// int(value or 0)
std::int64_t count_of(const Value& value) {
  if (!py::truthy(value)) return 0;
  return py::to_int(value).value_or(0);
}

}  // namespace

// Flattens three engine results into one object, the shape add_block needs to carry the fields
// into the per-video row.
Value behavior_record(const Value& analysis, const Value& sequence, const Value& qc) {
  const Value& state_counts = json::member(analysis, "stateFrameCounts");
  const double frame_divisor =
      static_cast<double>(std::max<std::int64_t>(1, count_of(json::member(analysis, "frameCount"))));
  const auto duration = finite(json::member(analysis, "durationSec"));
  const std::int64_t episodes = count_of(json::member(analysis, "episodeCount"));
  const std::int64_t transitions = count_of(json::member(sequence, "transitionCount"));
  // float(durationSec or 0), floored at 1e-09 so a zero duration still divides;
  // the rate of a zero-length track is left uncapped.
  const Value& duration_value = json::member(analysis, "durationSec");
  const double duration_divisor =
      std::max(py::truthy(duration_value) ? py::to_float(duration_value).value_or(0.0) : 0.0, 1e-09);
  auto per_min = [&](std::int64_t count) {
    // 12 episodes in 90 s give 8 per minute.
    return Value(round6(static_cast<double>(count) * 60.0 / duration_divisor));
  };
  auto optional_number = [](const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); };
  Value out = Value::object();
  out["frameCount"] = count_of(json::member(analysis, "frameCount"));
  out["durationSec"] = optional_number(duration);
  out["meanSpeedPxPerSec"] = optional_number(finite(json::member(analysis, "meanSpeedPxPerSec")));
  out["meanAngularSpeedDegPerSec"] = optional_number(finite(json::member(analysis, "meanAngularSpeedDegPerSec")));
  out["episodeCount"] = episodes;
  out["episodesPerMin"] = per_min(episodes);
  out["dominantState"] = json::member(analysis, "dominantState");
  out["dominantZone"] = json::member(analysis, "dominantZone");
  out["transitionCount"] = transitions;
  out["transitionsPerMin"] = per_min(transitions);
  out["uniqueTransitionCount"] = count_of(json::member(sequence, "uniqueTransitionCount"));
  out["qcStatus"] = json::member(qc, "status");
  out["poseCoveragePct"] = optional_number(finite(json::member(analysis, "poseCoveragePct")));
  for (const char* state : STATES) {
    const Value& c = json::member(state_counts, state);
    const double count = c.is_number() ? c.get<double>() : 0.0;
    // Written for each state, with 0 when no count is given, so the columns are the same for all
    // tracks. 150 of 600 frames give 25.0. metric_sources builds the same key and must change with
    // it.
    out[std::string("state_") + state + "_pct"] = round6(count * 100.0 / frame_divisor);
  }
  return out;
}

// The engine reads the track file itself, apart from the rows the caller has loaded; the file name
// without its extension serves as track id.
BehaviorMetrics native_behavior_metrics(const std::string& track_path) {
  const Value analysis = ethology::summarize_track(track_path, 100000);
  const std::string track_id = std::filesystem::path(track_path).stem().string();
  const Value request = Value::object({{"trackFile", track_path}, {"trackId", track_id}});
  Value sequence = ethology::build_sequence_report(request);
  Value qc = ethology::build_behavior_qc_dashboard(request);
  // Braced initialisers run left to right, so the record is built from sequence and qc before the
  // two are moved from.
  return {behavior_record(analysis, sequence, qc), std::move(sequence), std::move(qc)};
}

}  // namespace zorvela::tracker_contrast
