/*
 * Cuts a track's per-frame features into episodes, which are unbroken runs of frames sharing a
 * state label or a zone label, and summarises a whole track as one JSON document. cut_runs finds
 * the runs and asks a keep rule about each, and episode_values measures those that pass. The
 * public functions hand the resulting Episode records back as a vector, pass them one at a time to
 * a callback, or turn them into JSON through episode_document. Features may arrive as a span of
 * values or a span of pointers; FeatureRefs gives both the same shape, so one set of templates
 * serves them. Frames must be in time order, because durations are taken from a run's first and
 * last frame.
 */
#include "ethology_engine/analysis.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <stdexcept>

#include "ethology_engine/values.h"

namespace zorvela::ethology {

using json::Value;

namespace {

// A run of features read through their addresses, as a span of them reads.
class FeatureRefs {
 public:
  // Just enough of an iterator for a range-based for loop. It walks the pointer array and
  // dereferences twice, so loop bodies see a feature and not a pointer; the language derives !=
  // from the == below.
  struct iterator {
    const FrameFeature* const* at;
    const FrameFeature& operator*() const { return **at; }
    iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator==(const iterator& other) const { return at == other.at; }
  };
  explicit FeatureRefs(std::span<const FrameFeature* const> refs) : refs_(refs) {}
  std::size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  // Neither the index nor the pointer is checked: i must be below size() and no entry may be null.
  const FrameFeature& operator[](std::size_t i) const { return *refs_[i]; }
  const FrameFeature& front() const { return *refs_.front(); }
  const FrameFeature& back() const { return *refs_.back(); }
  // The sub-run views the same pointer array, so cutting a run copies no features.
  FeatureRefs subspan(std::size_t offset, std::size_t count) const { return FeatureRefs(refs_.subspan(offset, count)); }
  iterator begin() const { return {refs_.data()}; }
  iterator end() const { return {refs_.data() + refs_.size()}; }

 private:
  // Not owned: both the pointer array and the features it points to must outlive this object.
  std::span<const FrameFeature* const> refs_;
};

// Mean of get over the items keep accepts, divided by the number accepted and not by the run's
// length. When none is accepted the result is 0.0, so a reader can't tell "no data" from a true
// zero by this value alone.
template <typename Run, typename Get, typename Keep>
double mean_by(const Run& run, Get get, Keep keep) {
  std::size_t n = 0;
  const double sum = exact_sum_of(run, get, keep, n);
  return n ? sum / static_cast<double>(n) : 0.0;
}

// Labels of built features view one static text per label, so equal labels
// mostly share their address; texts are compared only when they do not.
[[gnu::always_inline]] inline bool same_label(std::string_view a, std::string_view b) {
  // The size has to match along with the address, since two views may start at the same text and
  // end at different places.
  return (a.data() == b.data() && a.size() == b.size()) || a == b;
}

constexpr auto kAll = [](const FrameFeature&) { return true; };
// Bend and confidence means leave out frames without a pose, which would otherwise pull them
// toward their placeholder values.
constexpr auto kPosed = [](const FrameFeature& f) { return f.has_pose; };

using ZoneCounts = std::vector<std::pair<std::string_view, std::int64_t>>;

// `zones` is scratch space, reused from run to run.
template <typename Run>
Episode episode_values(const Run& run, std::string_view label, std::string_view kind, ZoneCounts& zones) {
  // Must come before front() and back(), which are undefined on an empty run. It also guarantees
  // that zones has an entry when the dominant one is picked.
  if (run.empty()) throw std::invalid_argument("an episode needs at least one frame");
  const FrameFeature& first = run.front();
  const FrameFeature& last = run.back();
  double peak_speed = 0.0, peak_tail = 0.0;
  bool any_pose = false;
  std::int64_t pose_count = 0;
  // The five means' sums in the same pass; each is summed again exactly on
  // its own only when its running sum cannot be sure of its rounding.
  RunningSum speed, angular, bend, length, confidence;
  // Zone counts in first-seen order; a run holds few distinct zones.
  zones.clear();
  for (std::size_t i = 0; i < run.size(); ++i) {
    const FrameFeature& f = run[i];
    // Seeded from the first frame instead of from 0.0, so the result is a value that really
    // occurred in the run.
    peak_speed = i == 0 ? f.speed_px_per_sec : std::max(peak_speed, f.speed_px_per_sec);
    speed.add(f.speed_px_per_sec);
    angular.add(f.angular_speed_deg_per_sec);
    // This test must stay the same as the keep test given to mean for this sum further down; the
    // count comes from here, while an exact second sum picks its items by keep.
    if (f.head_tail_length_px > 0) length.add(f.head_tail_length_px);
    if (f.has_pose) {
      // any_pose tells the first posed frame apart, which may come well after the run's first
      // frame; frames without a pose never reach the peak.
      peak_tail = any_pose ? std::max(peak_tail, f.tail_amplitude_px) : f.tail_amplitude_px;
      any_pose = true;
      ++pose_count;
      bend.add(f.body_bend_index);
      confidence.add(f.pose_confidence);
    }
    auto it =
        std::find_if(zones.begin(), zones.end(), [&](const auto& z) { return same_label(z.first, f.zone_label); });
    if (it == zones.end()) zones.emplace_back(f.zone_label, 1);
    else ++it->second;
  }
  // The strict comparison below lets the zone seen first win a tie: with counts A 4, B 4 the
  // dominant zone is A.
  std::string_view dominant = zones.front().first;
  std::int64_t best = 0;
  for (const auto& [zone, count] : zones)
    if (count > best) best = count, dominant = zone;
  // The divisor is the running count from the pass above, whichever way the sum is obtained. get
  // and keep must therefore select exactly what was added to that running sum, or the fallback
  // would divide one set's sum by another set's count.
  auto mean = [&run](const RunningSum& running, auto get, auto keep) {
    const std::size_t n = running.count();
    if (n == 0) return 0.0;
    if (auto sum = running.certain()) return *sum / static_cast<double>(n);
    ExactSum exact;
    for (const FrameFeature& f : run)
      if (keep(f)) exact.add(get(f));
    return exact.value() / static_cast<double>(n);
  };

  Episode e;
  e.kind = kind, e.label = label, e.dominant_zone = dominant;
  e.start_frame = first.frame, e.end_frame = last.frame;
  e.frame_count = static_cast<std::int64_t>(run.size());
  e.start_sec = round_to(first.time_sec, 3);
  e.end_sec = round_to(last.time_sec, 3);
  // Rounded from the raw times, so it can differ from endSec minus startSec. Times 0.0004 and
  // 1.0006 give a start of 0.0, an end of 1.001 and a duration of 1.0. Times that run backwards
  // give 0.0.
  e.duration_sec = round_to(std::max(0.0, last.time_sec - first.time_sec), 3);
  e.mean_speed = round_to(mean(
                              speed, [](const FrameFeature& f) { return f.speed_px_per_sec; }, kAll),
                          3);
  e.peak_speed = round_to(peak_speed, 3);
  e.mean_angular_speed = round_to(mean(
                                      angular, [](const FrameFeature& f) { return f.angular_speed_deg_per_sec; }, kAll),
                                  3);
  e.mean_body_bend = round_to(mean(
                                  bend, [](const FrameFeature& f) { return f.body_bend_index; }, kPosed),
                              6);
  e.peak_tail_amplitude = round_to(any_pose ? peak_tail : 0.0, 3);
  e.mean_head_tail_length = round_to(mean(
                                         length, [](const FrameFeature& f) { return f.head_tail_length_px; },
                                         [](const FrameFeature& f) { return f.head_tail_length_px > 0; }),
                                     3);
  e.mean_pose_confidence = round_to(mean(
                                        confidence, [](const FrameFeature& f) { return f.pose_confidence; }, kPosed),
                                    3);
  // Share of the run's frames that have a pose: 3 of 8 gives 37.5. The division can't be by zero,
  // as an empty run was refused at the top.
  e.pose_coverage_pct = round_to(static_cast<double>(pose_count) * 100.0 / static_cast<double>(e.frame_count), 3);
  return e;
}

// Display labels of the few distinct labels of one track, made once each.
class DisplayLabels {
 public:
  const std::string& of(std::string_view label) {
    // A linear search is enough for a handful of labels. The key is stored as its own string, so
    // the cache doesn't depend on the text behind the caller's view.
    for (const auto& [l, d] : cache_)
      if (l == label) return d;
    cache_.emplace_back(std::string(label), label_for_state(label));
    return cache_.back().second;
  }

 private:
  // A deque, because appending to it leaves references to existing elements valid; in a vector,
  // growth would invalidate the references that of() has returned.
  std::deque<std::pair<std::string, std::string>> cache_;
};

// Keep tests see the rounded duration before any record is built, so runs
// that are dropped cost no record.
template <typename Run, typename LabelOf, typename Joins, typename Keep, typename Take>
void cut_runs(const Run& features, std::string_view kind, LabelOf label_of, Joins joins, Keep keep, Take&& take) {
  // Without this, the closing call at the end would take front() of an empty run.
  if (features.empty()) return;
  ZoneCounts zones;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    const auto run = features.subspan(start, end - start);
    const std::string_view label = label_of(run.front());
    // The same expression as an episode's duration_sec, so the keep test and the record agree. A
    // raw 0.2496 becomes 0.25 and passes a minimum of 0.25. The span runs from first to last
    // frame, so a run of one frame lasts 0.0 and the gap to the next run belongs to neither.
    const double duration = round_to(std::max(0.0, run.back().time_sec - run.front().time_sec), 3);
    if (keep(duration, static_cast<std::int64_t>(run.size()), label)) take(episode_values(run, label, kind, zones));
  };
  for (std::size_t i = 1; i < features.size(); ++i) {
    // Each frame is compared with the label of the run's first frame. For labels A A B, i = 2
    // closes [0, 2) and starts a run at 2, which the call after the loop closes as [2, 3).
    if (!joins(features[i], label_of(features[start]))) {
      close(i);
      start = i;
    }
  }
  // The last run has no following frame to end it, so it is closed here; without this the end of
  // the track would be lost.
  close(features.size());
}

// Motion runs also end where the tracker broke the trajectory, so the same state on both sides of
// a break gives two episodes.
template <typename Run, typename Take>
void cut_motion(const Run& features, double min_duration_sec, Take&& take) {
  cut_runs(
      features, "motion_state", [](const FrameFeature& f) { return f.state_label; },
      [](const FrameFeature& f, std::string_view label) {
        return !f.segment_start && same_label(f.state_label, label);
      },
      [min_duration_sec](double duration, std::int64_t frames, std::string_view) {
        // Either condition is enough. With a minimum of 0.5 s, three frames spanning 0.08 s are
        // kept and two frames spanning 0.08 s are dropped.
        return duration >= min_duration_sec || frames >= 3;
      },
      take);
}

// Unlike motion runs, zone runs ignore segment_start, so a stay continues across a trajectory
// break as long as the zone label is the same. There is no frame-count alternative to the minimum
// duration either.
template <typename Run, typename Take>
void cut_zones(const Run& features, double min_duration_sec, Take&& take) {
  cut_runs(
      features, "zone_dwell", [](const FrameFeature& f) { return f.zone_label; },
      [](const FrameFeature& f, std::string_view label) { return same_label(f.zone_label, label); },
      [min_duration_sec](double duration, std::int64_t, std::string_view label) {
        // Unmapped frames yield no episode but still separate runs: zone A, unmapped, zone A gives
        // two stays in A, not one.
        return duration >= min_duration_sec && label != "unmapped_zone";
      },
      take);
}

std::vector<Value> documents_of(const std::vector<Episode>& episodes) {
  std::vector<Value> out;
  out.reserve(episodes.size());
  DisplayLabels display;
  for (const Episode& e : episodes) out.push_back(episode_document(e, display.of(e.label)));
  return out;
}

}  // namespace

// Builds kind:label:start-end, for example "motion_state:" plus the label plus ":120-180". The
// kind keeps a motion and a zone episode over the same frames apart. The caller's string is
// cleared and refilled, so one buffer can serve many calls without a new allocation each time.
void write_episode_id(const Episode& e, std::string& id) {
  // A 64-bit integer needs at most 20 characters with its sign, so to_chars can't run out of room.
  // It writes no terminator, which is why the returned end pointers are used for appending.
  char start[24], end[24];
  const auto s = std::to_chars(start, start + sizeof start, e.start_frame).ptr;
  const auto t = std::to_chars(end, end + sizeof end, e.end_frame).ptr;
  id.clear();
  id.append(e.kind).append(":").append(e.label).append(":");
  id.append(start, s).append("-").append(end, t);
}

std::string episode_id(const Episode& e) {
  std::string id;
  write_episode_id(e, id);
  return id;
}

Value episode_document(const Episode& e, const std::string& display) {
  // Keys are fixed and distinct: append them straight to the object's storage.
  Value doc = Value::object();
  auto& obj = doc.get_ref<Value::object_t&>();
  // Matches the 19 put calls below; raise it when adding a key. put does no lookup, so a repeated
  // key would not replace the earlier one.
  obj.reserve(19);
  auto put = [&obj](const char* key, Value v) { obj.emplace_back(key, std::move(v)); };
  put("episodeId", episode_id(e));
  put("kind", std::string(e.kind));
  put("label", std::string(e.label));
  put("displayLabel", display);
  put("startFrame", e.start_frame);
  put("endFrame", e.end_frame);
  put("startSec", e.start_sec);
  put("endSec", e.end_sec);
  put("durationSec", e.duration_sec);
  put("frameCount", e.frame_count);
  put("meanSpeedPxPerSec", e.mean_speed);
  put("peakSpeedPxPerSec", e.peak_speed);
  put("meanAngularSpeedDegPerSec", e.mean_angular_speed);
  put("meanBodyBendIndex", e.mean_body_bend);
  put("peakTailAmplitudePx", e.peak_tail_amplitude);
  put("meanHeadTailLengthPx", e.mean_head_tail_length);
  put("meanPoseConfidence", e.mean_pose_confidence);
  put("poseCoveragePct", e.pose_coverage_pct);
  put("dominantZone", std::string(e.dominant_zone));
  return doc;
}

// Measures the given frames as one run without checking that they share the label; no minimum
// duration applies. An empty run throws std::invalid_argument.
Episode episode_of(std::span<const FrameFeature> run, std::string_view label, std::string_view kind) {
  ZoneCounts zones;
  return episode_values(run, label, kind, zones);
}

Value summarize_episode(std::span<const FrameFeature> run, std::string_view label, std::string_view kind) {
  return episode_document(episode_of(run, label, kind), label_for_state(label));
}

std::vector<Value> build_episodes(std::span<const FrameFeature> features, double min_duration_sec) {
  return documents_of(motion_episodes(features, min_duration_sec));
}

std::vector<Value> build_zone_episodes(std::span<const FrameFeature> features, double min_duration_sec) {
  return documents_of(zone_episodes(features, min_duration_sec));
}

std::vector<Episode> motion_episodes(std::span<const FrameFeature> features, double min_duration_sec) {
  std::vector<Episode> out;
  cut_motion(features, min_duration_sec, [&out](const Episode& e) { out.push_back(e); });
  return out;
}

std::vector<Episode> zone_episodes(std::span<const FrameFeature> features, double min_duration_sec) {
  std::vector<Episode> out;
  cut_zones(features, min_duration_sec, [&out](const Episode& e) { out.push_back(e); });
  return out;
}

// Episodes are passed on as they are found, with no vector in between. The reference is to a
// temporary that ends with the call, so a callback that wants to keep the episode must copy it.
void for_each_motion_episode(std::span<const FrameFeature> features, double min_duration_sec,
                             const std::function<void(const Episode&)>& take) {
  cut_motion(features, min_duration_sec, take);
}

void for_each_zone_episode(std::span<const FrameFeature> features, double min_duration_sec,
                           const std::function<void(const Episode&)>& take) {
  cut_zones(features, min_duration_sec, take);
}

Episode episode_of(std::span<const FrameFeature* const> run, std::string_view label, std::string_view kind) {
  ZoneCounts zones;
  return episode_values(FeatureRefs(run), label, kind, zones);
}

// The pointer form lets a caller pass selected frames without copying them. Neighbours in the
// array count as adjacent even when their frame numbers are not.
void for_each_motion_episode(std::span<const FrameFeature* const> features, double min_duration_sec,
                             const std::function<void(const Episode&)>& take) {
  cut_motion(FeatureRefs(features), min_duration_sec, take);
}

void for_each_zone_episode(std::span<const FrameFeature* const> features, double min_duration_sec,
                           const std::function<void(const Episode&)>& take) {
  cut_zones(FeatureRefs(features), min_duration_sec, take);
}

// How many leading items to keep, with a negative limit dropping items from the end: for n = 5, a
// limit of 2 gives 2, -2 gives 3, and -7 gives 0.
std::size_t slice_head_count(std::size_t n, std::int64_t limit) {
  if (limit >= 0) return std::min<std::size_t>(n, static_cast<std::size_t>(limit));
  // Adding 1 before negating keeps the smallest 64-bit value from overflowing; the 1 is put back
  // once the number is unsigned. For -2 this is 1 + 1 = 2.
  const auto drop = static_cast<std::size_t>(-(limit + 1)) + 1;
  return drop >= n ? 0 : n - drop;
}

// Reduces episode documents to track id and frame and time bounds. Each episode must carry the
// four keys read here, as those from episode_document do.
Value examples_from_episodes(const Value& track_id, const std::vector<Value>& episodes, std::int64_t limit) {
  Value out = Value::array();
  const std::size_t n = slice_head_count(episodes.size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    const Value& e = episodes[i];
    Value example = Value::object();
    example["trackId"] = track_id;
    for (const char* key : {"startFrame", "endFrame", "startSec", "endSec"}) example[key] = e.at(key);
    out.push_back(std::move(example));
  }
  return out;
}

// Expects points in time order, as load_track_points returns them. max_episodes limits the
// episodes listed, not the counts or the means.
Value summarize_points(const std::string& track_file, std::span<const TrackPoint> points, std::int64_t max_episodes) {
  auto [features, thresholds] = build_frame_features(points);
  // Both lists are cut with the default minimum durations, and every document is built before the
  // list is shortened.
  auto motion = build_episodes(features);
  auto zone = build_zone_episodes(features);

  const std::span<const FrameFeature> all(features);
  double peak_speed = 0.0, peak_tail = 0.0;
  std::int64_t pose_frames = 0;
  std::vector<std::pair<std::string_view, std::int64_t>> states, zones;
  // Counts stay in the order in which labels first appear, which is what decides ties in dominant
  // below.
  auto count_label = [](std::vector<std::pair<std::string_view, std::int64_t>>& counts, std::string_view label) {
    for (auto& [l, c] : counts)
      if (l == label) {
        ++c;
        return;
      }
    counts.emplace_back(label, 1);
  };
  for (std::size_t i = 0; i < features.size(); ++i) {
    const FrameFeature& f = features[i];
    peak_speed = i == 0 ? f.speed_px_per_sec : std::max(peak_speed, f.speed_px_per_sec);
    if (f.has_pose) {
      // pose_frames is still 0 at the first posed frame, so the peak starts from that frame's
      // value.
      peak_tail = pose_frames == 0 ? f.tail_amplitude_px : std::max(peak_tail, f.tail_amplitude_px);
      ++pose_frames;
    }
    count_label(states, f.state_label);
    count_label(zones, f.zone_label);
  }
  auto dominant = [](const std::vector<std::pair<std::string_view, std::int64_t>>& counts) -> Value {
    // A track without frames gets null here, while its numeric fields are 0.0.
    if (counts.empty()) return nullptr;
    std::string_view best = counts.front().first;
    std::int64_t n = 0;
    for (const auto& [l, c] : counts)
      if (c > n) n = c, best = l;
    return std::string(best);
  };
  // Fewer than two points span no time; the size test also keeps front() and back() off an empty
  // span.
  const double duration = points.size() >= 2 ? std::max(0.0, points.back().time_sec - points.front().time_sec) : 0.0;
  const auto frame_count = static_cast<std::int64_t>(features.size());

  Value doc = Value::object();
  doc["analysisVersion"] = ANALYSIS_VERSION;
  doc["trackFile"] = track_file;
  doc["createdAt"] = utc_now_iso();
  doc["frameCount"] = frame_count;
  doc["durationSec"] = round_to(duration, 3);
  doc["coordinateCoveragePct"] = frame_count > 0 ? 100.0 : 0.0;
  // Every frame counts, a segment's first frame with its 0.0, as the
  // angular mean does.
  doc["meanSpeedPxPerSec"] = round_to(mean_by(
                                          all, [](const FrameFeature& f) { return f.speed_px_per_sec; }, kAll),
                                      3);
  doc["peakSpeedPxPerSec"] = round_to(peak_speed, 3);
  doc["meanAngularSpeedDegPerSec"] =
      round_to(mean_by(
                   all, [](const FrameFeature& f) { return f.angular_speed_deg_per_sec; }, kAll),
               3);
  doc["meanBodyBendIndex"] = round_to(mean_by(
                                          all, [](const FrameFeature& f) { return f.body_bend_index; }, kPosed),
                                      6);
  doc["peakTailAmplitudePx"] = round_to(peak_tail, 3);
  doc["meanHeadTailLengthPx"] = round_to(mean_by(
                                             all, [](const FrameFeature& f) { return f.head_tail_length_px; },
                                             [](const FrameFeature& f) { return f.head_tail_length_px > 0; }),
                                         3);
  doc["meanPoseConfidence"] = round_to(mean_by(
                                           all, [](const FrameFeature& f) { return f.pose_confidence; }, kPosed),
                                       3);
  doc["poseCoveragePct"] =
      frame_count > 0 ? round_to(static_cast<double>(pose_frames) * 100.0 / static_cast<double>(frame_count), 3) : 0.0;
  doc["dominantState"] = dominant(states);
  doc["dominantZone"] = dominant(zones);
  Value t = Value::object();
  // Values and THRESHOLD_KEYS are paired by position, so their order must change together.
  const auto values = threshold_values(thresholds);
  for (std::size_t i = 0; i < 6; ++i) t[THRESHOLD_KEYS[i]] = round_to(values[i], 3);
  doc["thresholds"] = std::move(t);
  Value state_counts = Value::object(), zone_counts = Value::object();
  for (const auto& [l, c] : states) state_counts[std::string(l)] = c;
  for (const auto& [l, c] : zones) zone_counts[std::string(l)] = c;
  doc["stateFrameCounts"] = std::move(state_counts);
  doc["zoneFrameCounts"] = std::move(zone_counts);
  // Moves the documents out of the list to avoid copying them, so motion and zone hold moved-from
  // entries afterwards and must not be read again.
  auto head = [max_episodes](std::vector<Value>& list) {
    Value out = Value::array();
    const std::size_t n = slice_head_count(list.size(), max_episodes);
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(list[i]));
    return out;
  };
  // Totals of all episodes found, not of those listed: with 12 motion episodes and a limit of 5,
  // motionEpisodes has 5 entries and episodeCount is 12.
  const auto motion_total = static_cast<std::int64_t>(motion.size());
  const auto zone_total = static_cast<std::int64_t>(zone.size());
  doc["motionEpisodes"] = head(motion);
  doc["zoneEpisodes"] = head(zone);
  doc["episodeCount"] = motion_total;
  doc["zoneEpisodeCount"] = zone_total;
  Value cautions = Value::array();
  if (frame_count < 10) cautions.push_back("Track has fewer than 10 usable frames.");
  // The frame_count test keeps an empty track from being called trajectory-only; it gets just the
  // caution about too few frames.
  if (frame_count > 0 && pose_frames == 0)
    cautions.push_back("Pose/body-state channels are absent; behavior model is trajectory-only.");
  doc["cautions"] = std::move(cautions);
  return doc;
}

// A file that can't be read makes load_track_points throw, so no summary is produced for it; a
// readable file with no samples still gets one.
Value summarize_track(const std::string& track_file, std::int64_t max_episodes) {
  const auto points = load_track_points(track_file);
  return summarize_points(track_file, points, max_episodes);
}

}  // namespace zorvela::ethology
