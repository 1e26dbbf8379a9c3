/*
 * Turns a track's frames into behaviour vectors, one per sliding time window, and puts a short
 * label on a cluster centre made of such features. extract_track_windows takes frames from the
 * given source or the linked engine, sweeps them once and hands each window to
 * extract_window_vector. A feature's position is the contract between the name table, the
 * extractor and describe_cluster, so the three must change together.
 */
#include <algorithm>
#include <cmath>

#include "base/rounding.h"
#include "ethology_engine/features.h"
#include "ethology_engine/track.h"
#include "group_ethology/group_ethology.h"

namespace zorvela::group_ethology {

const std::array<const char*, N_FEATURES> FEATURE_NAMES = {
    "mean_speed", "cv_speed",           "max_speed",   "mean_angular",    "max_angular", "pause_frac",
    "burst_frac", "reorientation_frac", "cruise_frac", "transition_rate", "straightness"};

Vector extract_window_vector(std::span<const ethology::FrameFeature> window, double speed_scale) {
  if (window.empty()) return Vector(N_FEATURES, 0.0);
  const std::size_t n = window.size();
  const double count = static_cast<double>(n);
  double speed_sum = 0.0, speed_max = -INFINITY, angular_sum = 0.0, angular_max = -INFINITY;
  std::size_t pause = 0, burst = 0, reorientation = 0, cruise = 0, transitions = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = window[i];
    const double s = f.speed_px_per_sec * speed_scale;
    speed_sum += s;
    speed_max = std::max(speed_max, s);
    angular_sum += f.angular_speed_deg_per_sec;
    angular_max = std::max(angular_max, f.angular_speed_deg_per_sec);
    // Every frame counts in n, but a label outside these four adds to no fraction, so the
    // fractions can sum to less than 1.
    if (f.state_label == "pause") ++pause;
    else if (f.state_label == "burst_swim") ++burst;
    else if (f.state_label == "reorientation") ++reorientation;
    else if (f.state_label == "cruise") ++cruise;
    if (i > 0 && f.state_label != window[i - 1].state_label) ++transitions;
  }
  const double mean_speed = speed_sum / count;
  double std_speed = 0.0;
  if (n > 1) {
    double squares = 0.0;
    for (const auto& f : window) {
      const double d = f.speed_px_per_sec * speed_scale - mean_speed;
      squares += d * d;
    }
    std_speed = std::sqrt(squares / count);
  }
  // A nearly still window would blow the ratio up, so it gets 0. Speeds 1 and 3 give mean 2,
  // deviation 1 and cv 0.5.
  const double cv = mean_speed > 1e-09 ? std_speed / mean_speed : 0.0;
  double dt = 1.0;
  if (n > 1) {
    const double span = window.back().time_sec - window.front().time_sec;
    // The floor bounds the transition rate for closely packed frames: two changes in 0.02 s count
    // over 0.05 s and give 40 per second, not 100.
    dt = span > 0.05 ? span : 0.05;
  }
  double path = 0.0;
  for (std::size_t i = 1; i < n; ++i) path += std::hypot(window[i].x - window[i - 1].x, window[i].y - window[i - 1].y);
  const double net = std::hypot(window.back().x - window.front().x, window.back().y - window.front().y);
  // A path of 5 + 5 that ends 6 away gives 0.6. No movement counts as straight, and the return
  // below cuts off rounding above 1.
  const double straightness = path > 0 ? net / path : 1.0;
  return {mean_speed,
          cv,
          speed_max,
          angular_sum / count,
          angular_max,
          static_cast<double>(pause) / count,
          static_cast<double>(burst) / count,
          static_cast<double>(reorientation) / count,
          static_cast<double>(cruise) / count,
          static_cast<double>(transitions) / dt,
          straightness < 1.0 ? straightness : 1.0};
}

// Takes z-scores in FEATURE_NAMES order and reads up to index 10. The first rule that matches
// wins, so a centre high in both pause and burst is a freeze. Limits are strict: a burst of
// exactly 1.0 falls through.
std::string describe_cluster(std::span<const double> c) {
  const double mean_spd_z = c[0], cv_spd_z = c[1], max_ang_z = c[4], pause_z = c[5], burst_z = c[6], reor_z = c[7],
               trans_z = c[9], straight_z = c[10];
  if (pause_z > 1.0) return "freeze / stationary";
  if (burst_z > 1.0) return straight_z > 0.5 ? "burst linear swim" : "burst erratic swim";
  if (reor_z > 1.0) return "reorientation / turning";
  if (mean_spd_z > 0.8 && straight_z > 0.5) return "sustained cruise";
  if (max_ang_z > 1.0 && straight_z < -0.3) return "high-turn exploration";
  if (trans_z > 1.0) return "fragmented switching";
  if (mean_spd_z < -0.7 && cv_spd_z > 0.5) return "slow variable drift";
  if (straight_z < -1.0) return "tortuous low-speed swim";
  return "moderate mixed activity";
}

std::vector<ethology::FrameFeature> linked_engine_frames(const std::string& track_file) {
  return ethology::build_frame_features(ethology::load_track_points(track_file)).first;
}

json::Value extract_track_windows(const std::string& track_file, std::optional<double> pixels_per_cm, double window_sec,
                                  double step_sec, const FrameSource& frames) {
  const auto features = frames ? frames(track_file) : linked_engine_frames(track_file);
  json::Value result = json::Value::object();
  result["track_file"] = track_file;
  // This early reply carries no duration_sec or n_windows; past it, front() and back() are sure to
  // have a frame.
  if (features.size() < 10) {
    result["windows"] = json::Value::array();
    result["n_frames"] = static_cast<std::int64_t>(features.size());
    result["ok"] = false;
    return result;
  }
  const double speed_scale = pixels_per_cm && *pixels_per_cm > 0 ? 1.0 / *pixels_per_cm : 1.0;
  // A step that does not advance would never end the sweep.
  if (!(step_sec > 0)) step_sec = 0.5;
  const double t_start = features.front().time_sec, t_end = features.back().time_sec;
  json::Value windows = json::Value::array();
  // Frames are in time order, so each window is one contiguous run found by a
  // single forward sweep of its two ends.
  std::size_t lo = 0, hi = 0;
  // The 1e-06 slack keeps a last window that summed steps push just past the end, as 0.1 added
  // three times exceeds 0.3.
  for (double cursor = t_start; cursor + window_sec <= t_end + 1e-06; cursor += step_sec) {
    while (lo < features.size() && features[lo].time_sec < cursor) ++lo;
    // hi must not trail lo after a gap in the frames, or the unsigned hi - lo would wrap to a huge
    // count.
    if (hi < lo) hi = lo;
    while (hi < features.size() && features[hi].time_sec < cursor + window_sec) ++hi;
    // Windows are half open, so a frame at cursor + window_sec is left out. One with under 5
    // frames is dropped, so start_sec, not the index, tells where a window lies.
    if (hi - lo >= 5) {
      json::Value entry = json::Value::object();
      entry["vector"] = extract_window_vector(std::span(features).subspan(lo, hi - lo), speed_scale);
      entry["start_sec"] = round_half_even(cursor, 3);
      windows.push_back(std::move(entry));
    }
  }
  result["n_frames"] = static_cast<std::int64_t>(features.size());
  result["duration_sec"] = round_half_even(t_end - t_start, 3);
  // Counted before the move below takes the array away.
  result["n_windows"] = static_cast<std::int64_t>(windows.size());
  result["windows"] = std::move(windows);
  result["ok"] = true;
  return result;
}

}  // namespace zorvela::group_ethology
