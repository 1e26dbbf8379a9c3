/*
 * Turns the motion and zone episodes of one analysis into a draft catalog of recurring patterns.
 * discover_from_analysis groups episodes by label and neighbouring motion episodes by label pair,
 * sends the groups to the matching builder, then ranks the resulting records by confidence. The
 * builders share the statistics helpers and write definitions under the keys that
 * episode_matches_definition and detect_in_analysis read back. Durations, speeds and times used in
 * sums are read strictly: a missing or non-numeric one throws instead of counting as zero.
 */
#include <algorithm>
#include <stdexcept>

#include "common/unicode_case.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"

namespace zorvela::ethology {

using json::Value;

namespace {

// Text such as "1.5" is refused too; no conversion is tried.
double real_of(const Value& record, const char* key) {
  const Value& v = record.at(key);
  if (!v.is_number() || v.is_boolean()) throw std::invalid_argument(std::string(key) + " must be a number");
  return v.get<double>();
}

// Confidence is worked out from the unrounded percentage, so rounding the stored figure has no
// effect on it.
Value stats_block(std::int64_t support, double duration_sum, double pct, Value examples) {
  Value s = Value::object();
  s["supportEpisodes"] = support;
  s["supportDurationSec"] = round_to(duration_sum, 3);
  s["supportPct"] = round_to(pct, 3);
  s["confidence"] = pattern_confidence(support, pct);
  s["examples"] = std::move(examples);
  return s;
}

Value pattern_record(std::string id, std::string label, const char* type, std::string description, Value definition,
                     Value stats) {
  Value p = Value::object();
  p["id"] = std::move(id);
  p["label"] = std::move(label);
  p["type"] = type;
  p["source"] = "trajectory_discovery";
  p["description"] = std::move(description);
  p["definition"] = std::move(definition);
  p["stats"] = std::move(stats);
  return p;
}

struct DurationSupport {
  std::vector<double> durations;
  double sum = 0.0;
  double pct = 0.0;
};

DurationSupport duration_support(const std::vector<Value>& episodes, double total_duration) {
  DurationSupport d;
  for (const Value& e : episodes) d.durations.push_back(real_of(e, "durationSec"));
  for (double x : d.durations) d.sum += x;  // plain additions, in list order
  // Episodes totalling 12 s in a 60 s track give 20; a track without length gives 0 instead of a
  // division by zero.
  d.pct = total_duration > 0 ? (d.sum / total_duration) * 100.0 : 0.0;
  return d;
}

// Fills in the definition passed by reference; the builders ignore the returned copy. The lower
// bound is the 25th percentile raised to the floor, so with a floor of 0.3 a percentile of 0.2 is
// stored as 0.3, and the upper bound is the longest episode. durations must not be empty, because
// max_element would then return the end iterator, which must not be dereferenced.
Value duration_bounds(Value& definition, const std::vector<double>& durations, double floor) {
  definition["minDurationSec"] = round_to(std::max(floor, percentile(durations, 25, floor)), 3);
  definition["maxDurationSec"] = round_to(*std::max_element(durations.begin(), durations.end()), 3);
  return definition;
}

// Needs at least one value, like duration_bounds. The two-element [low, high] array is the shape
// episode_matches_definition checks for before it scores speed.
Value min_max_range(const std::vector<double>& values) {
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return Value::array({round_to(*lo, 3), round_to(*hi, 3)});
}

std::string spaced(std::string text) {
  std::replace(text.begin(), text.end(), '_', ' ');
  return text;
}

}  // namespace

// The empty check guards the minimum and maximum searches further down. The id is built from the
// label alone, so finding the same state again yields the same id, and merge_catalog replaces the
// older record.
Value build_motion_pattern(const Value& track_id, const std::string& label, const std::vector<Value>& episodes,
                           double total_duration) {
  if (episodes.empty()) throw std::invalid_argument("a motion pattern needs at least one episode");
  const DurationSupport d = duration_support(episodes, total_duration);
  std::vector<double> speeds, turns;
  for (const Value& e : episodes) {
    speeds.push_back(real_of(e, "meanSpeedPxPerSec"));
    turns.push_back(real_of(e, "meanAngularSpeedDegPerSec"));
  }
  Value def = Value::object();
  def["stateLabel"] = label;
  duration_bounds(def, d.durations, 0.1);
  def["meanSpeedRangePxPerSec"] = min_max_range(speeds);
  def["meanAngularSpeedRangeDegPerSec"] = min_max_range(turns);
  const std::string display = label_for_state(label);
  return pattern_record("motion_" + slug(label), display, "motion_state",
                        "Detected recurring " + unicode::lower(display) + " episodes from trajectory kinematics.",
                        std::move(def),
                        stats_block(static_cast<std::int64_t>(episodes.size()), d.sum, d.pct,
                                    examples_from_episodes(track_id, episodes)));
}

Value build_zone_pattern(const Value& track_id, const std::string& label, const std::vector<Value>& episodes,
                         double total_duration) {
  if (episodes.empty()) throw std::invalid_argument("a zone pattern needs at least one episode");
  const DurationSupport d = duration_support(episodes, total_duration);
  Value def = Value::object();
  def["zoneLabel"] = label;
  duration_bounds(def, d.durations, 0.3);
  return pattern_record("zone_" + slug(label), label_for_state(label), "zone_dwell",
                        "Detected recurring dwell in " + spaced(label) + ".", std::move(def),
                        stats_block(static_cast<std::int64_t>(episodes.size()), d.sum, d.pct,
                                    examples_from_episodes(track_id, episodes)));
}

// The percentage here is a share of transitions, not of time: 3 windows out of 12 transitions give
// 25. The windows hold pointers to episodes, so the list they point into must outlive the call.
Value build_sequence_pattern(const Value& track_id, const std::string& first, const std::string& second,
                             const std::vector<EpisodeWindow>& windows, std::int64_t total_transition_count) {
  if (windows.empty()) throw std::invalid_argument("a sequence pattern needs at least one window");
  Value examples = Value::array();
  for (std::size_t i = 0; i < windows.size() && i < 5; ++i) {
    const Value& left = *windows[i].first;
    const Value& right = *windows[i].second;
    Value ex = Value::object();
    ex["trackId"] = track_id;
    ex["startFrame"] = left.at("startFrame");
    ex["endFrame"] = right.at("endFrame");
    ex["startSec"] = left.at("startSec");
    ex["endSec"] = right.at("endSec");
    examples.push_back(std::move(ex));
  }
  const auto n = static_cast<std::int64_t>(windows.size());
  const double pct =
      total_transition_count > 0 ? (static_cast<double>(n) / static_cast<double>(total_transition_count)) * 100.0 : 0.0;
  double span_sum = 0.0;
  // A span runs from the start of the first episode to the end of the second, gap included; one
  // that runs backwards adds 0.
  for (const auto& [left, right] : windows)
    span_sum += std::max(0.0, real_of(*right, "endSec") - real_of(*left, "startSec"));
  Value def = Value::object();
  def["sequence"] = Value::array({first, second});
  // Detection reads this as the longest allowed pause between the two episodes. The grouping in
  // discover_from_analysis does not look at gaps, so the support counts include pairs with longer
  // pauses.
  def["maxGapSec"] = 1.0;
  const std::string a = label_for_state(first), b = label_for_state(second);
  return pattern_record("sequence_" + slug(first) + "_to_" + slug(second), a + " -> " + b, "transition_sequence",
                        "Detected repeated transition from " + unicode::lower(a) + " to " + unicode::lower(b) + ".",
                        std::move(def), stats_block(n, span_sum, pct, std::move(examples)));
}

namespace {

// Keeps keys in first-seen order in a vector and finds them by linear search, so Key needs == and,
// for sort, also <.
template <typename Key, typename Item>
struct Groups {
  std::vector<std::pair<Key, std::vector<Item>>> entries;
  void add(const Key& key, Item item) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (it == entries.end()) {
      entries.emplace_back(key, std::vector<Item>{});
      // emplace_back invalidates the end iterator held in it, so the new entry is looked up again
      // from the end.
      it = std::prev(entries.end());
    }
    it->second.push_back(std::move(item));
  }
  // Most members first, then by key.
  void sort() {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a.second.size() != b.second.size()) return a.second.size() > b.second.size();
      return a.first < b.first;
    });
  }
};

// Labels that are not strings are grouped by their JSON text, so the number 3 and the string "3"
// share a group; a missing label throws.
std::string label_text(const Value& episode) {
  const Value& v = episode.at("label");
  return v.is_string() ? v.get<std::string>() : json::dumps(v);
}

// Returns copies, and an empty list when the member is missing or not an array.
std::vector<Value> list_member(const Value& doc, const char* key) {
  std::vector<Value> out;
  auto it = doc.find(key);
  if (it != doc.end() && it->is_array())
    for (const Value& v : *it) out.push_back(v);
  return out;
}

// Lower ranks sort first; any word other than high or moderate ranks last.
int confidence_rank(const Value& pattern) {
  const std::string c = pattern.at("stats").at("confidence").get<std::string>();
  return c == "high" ? 0 : (c == "moderate" ? 1 : 2);
}

}  // namespace

Value discover_from_analysis(const Value& analysis, const std::string& track_file, const Value& project_id,
                             const Value& track_id) {
  // The windows below store addresses of elements of motion, so this vector must not change or go
  // away before the sequence patterns are built.
  const std::vector<Value> motion = list_member(analysis, "motionEpisodes");
  const std::vector<Value> zone = list_member(analysis, "zoneEpisodes");
  const double duration = real_of(analysis, "durationSec");

  Groups<std::string, Value> by_state, by_zone;
  for (const Value& e : motion) by_state.add(label_text(e), e);
  for (const Value& e : zone) by_zone.add(label_text(e), e);
  Groups<std::pair<std::string, std::string>, EpisodeWindow> windows;
  // Labels A, B, A, B give three pairs: (A,B) twice and (B,A) once. (A,B) then holds 2 of 3
  // transitions, and (B,A) is dropped below for having fewer than two windows.
  for (std::size_t i = 1; i < motion.size(); ++i)
    windows.add({label_text(motion[i - 1]), label_text(motion[i])}, EpisodeWindow{&motion[i - 1], &motion[i]});

  std::vector<Value> patterns;
  by_state.sort();
  for (const auto& [label, episodes] : by_state.entries)
    patterns.push_back(build_motion_pattern(track_id, label, episodes, duration));
  by_zone.sort();
  for (const auto& [label, episodes] : by_zone.entries)
    patterns.push_back(build_zone_pattern(track_id, label, episodes, duration));
  // size() is unsigned, so an empty list needs its own case: 0 - 1 would wrap round to a huge
  // number.
  const auto total_transitions = static_cast<std::int64_t>(motion.empty() ? 0 : motion.size() - 1);
  windows.sort();
  for (const auto& [key, list] : windows.entries)
    if (list.size() >= 2)
      patterns.push_back(build_sequence_pattern(track_id, key.first, key.second, list, total_transitions));

  // Confidence outranks support, and support outranks label. Full ties stay in the order built:
  // motion, zone, sequence.
  std::stable_sort(patterns.begin(), patterns.end(), [](const Value& a, const Value& b) {
    const int ra = confidence_rank(a), rb = confidence_rank(b);
    if (ra != rb) return ra < rb;
    const auto sa = a.at("stats").at("supportEpisodes").get<std::int64_t>();
    const auto sb = b.at("stats").at("supportEpisodes").get<std::int64_t>();
    if (sa != sb) return sa > sb;
    return a.at("label").get_ref<const std::string&>() < b.at("label").get_ref<const std::string&>();
  });

  Value draft = Value::object();
  draft["manifestVersion"] = CATALOG_VERSION;
  draft["projectId"] = project_id;
  draft["createdAt"] = utc_now_iso();
  draft["updatedAt"] = utc_now_iso();
  draft["sourceTrackId"] = track_id;
  draft["sourceTrackFile"] = track_file;
  Value list = Value::array();
  for (Value& p : patterns) list.push_back(std::move(p));
  draft["patterns"] = std::move(list);

  Value result = Value::object();
  result["analysis"] = analysis;
  // The count and the first pattern are taken while draft still owns the list, because it is moved
  // into the result right after. An empty list gives a null primaryPattern.
  const auto count = static_cast<std::int64_t>(draft["patterns"].size());
  Value primary = count ? draft["patterns"][0] : Value(nullptr);
  result["catalogDraft"] = std::move(draft);
  result["patternCount"] = count;
  result["primaryPattern"] = std::move(primary);
  return result;
}

Value discover_patterns(const std::string& track_file, const Value& project_id, const Value& track_id) {
  return discover_from_analysis(summarize_track(track_file), track_file, project_id, track_id);
}

}  // namespace zorvela::ethology
