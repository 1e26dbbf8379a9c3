/*
 * Scores the episodes of a track analysis against the patterns of a catalog and returns a
 * detection document. detect_catalog_patterns summarises the track file and hands the analysis to
 * detect_in_analysis, which walks the patterns: state and zone patterns are tried on single
 * episodes through episode_matches_definition, transition patterns on neighbouring motion
 * episodes. Hits are gathered in one vector, ordered by start time and wrapped with a count and a
 * short analysis summary. Patterns without a map as definition are skipped, whereas an episode
 * number that cannot be converted throws and ends the run.
 */
#include <algorithm>
#include <cstdio>

#include "base/pyvalue.h"
#include "ethology_engine/analysis.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;

using json::Value;

namespace {

// A number of an episode; missing or null reads as 0.0.
double number_or_zero(const Value& v) {
  if (v.is_null()) return 0.0;
  auto x = py::to_float(v);
  if (!x) throw std::invalid_argument("episode value is not a number");
  return *x;
}

bool label_is(const Value& episode, const std::string& wanted) {
  const Value& label = member(episode, "label");
  return label.is_string() && label.get_ref<const std::string&>() == wanted;
}

// Has the same keys as a match, so callers can read matched, score and evidence without testing
// for them.
Value rejection() {
  Value r = Value::object();
  r["matched"] = false;
  r["score"] = 0.0;
  r["evidence"] = Value::array();
  return r;
}

}  // namespace

// Starts at 1.0 and multiplies in a penalty for each soft miss, while a short duration or a wrong
// label rejects outright. A motion episode that is both too long and out of the speed range gets
// 0.75 * 0.65 = 0.4875 before rounding.
Value episode_matches_definition(const Value& episode, const Value& definition, const std::string& pattern_type) {
  Value evidence = Value::array();
  double score = 1.0;
  const double min_duration = safe_float(member(definition, "minDurationSec"), 0.0).value();
  const auto max_duration = safe_float(member(definition, "maxDurationSec"));
  const double duration = number_or_zero(member(episode, "durationSec"));
  if (duration < min_duration) return rejection();
  evidence.push_back("duration " + detail::fixed3(duration) + "s >= " + detail::fixed3(min_duration) + "s");
  // The upper bound is soft: with a learned maximum of 4 s the penalty starts above 6 s, and a
  // missing or zero maximum sets no limit.
  if (max_duration && *max_duration > 0 && duration > 1.5 * *max_duration) {
    score *= 0.75;
    evidence.push_back("duration exceeds learned max (" + detail::fixed3(duration) + "s > " +
                       detail::fixed3(*max_duration) + "s)");
  }
  if (pattern_type == "motion_state") {
    // A definition without a stateLabel accepts an episode of any label.
    if (auto wanted = safe_text(member(definition, "stateLabel")); wanted && !label_is(episode, *wanted))
      return rejection();
    const Value& range = member(definition, "meanSpeedRangePxPerSec");
    if (range.is_array() && range.size() == 2) {
      const double low = safe_float(range[0], 0.0).value();
      const double high = safe_float(range[1], 0.0).value();
      const double speed = number_or_zero(member(episode, "meanSpeedPxPerSec"));
      // For a learned range of 100 to 200, speeds from 50 to 300 go unpunished. A high of 0 turns
      // the penalty off, though the evidence line is still written.
      if (high > 0 && (speed < 0.5 * low || speed > 1.5 * high)) score *= 0.65;
      evidence.push_back("mean speed " + detail::fixed3(speed) + "px/s against learned range " + detail::fixed3(low) +
                         "-" + detail::fixed3(high));
    }
  } else if (pattern_type == "zone_dwell") {
    if (auto wanted = safe_text(member(definition, "zoneLabel")); wanted && !label_is(episode, *wanted))
      return rejection();
    const Value& label = member(episode, "label");
    // The JSON form is for labels that are not strings, which get here when the definition names
    // no zone.
    evidence.push_back("zone " + (label.is_string() ? label.get<std::string>() : json::dumps(label)));
  }
  Value r = Value::object();
  r["matched"] = true;
  r["score"] = round_to(std::max(0.0, std::min(1.0, score)), 3);
  r["evidence"] = std::move(evidence);
  return r;
}

Value detect_in_analysis(const Value& analysis, const std::string& track_file, const Value& catalog,
                         const Value& track_id) {
  const Value& motion = member(analysis, "motionEpisodes");
  const Value& zone = member(analysis, "zoneEpisodes");
  std::vector<Value> detections;
  const Value& patterns = member(catalog, "patterns");
  if (patterns.is_array()) {
    for (const Value& pattern : patterns) {
      if (!pattern.is_object()) continue;
      // The id has to end up as a string, since the final sort takes patternId by reference as
      // one.
      const std::string id = safe_text(member(pattern, "id")).value_or("pattern");
      const std::string type = safe_text(member(pattern, "type")).value_or("motion_state");
      const std::string label = safe_text(member(pattern, "label")).value_or(id);
      const Value& definition = member(pattern, "definition");
      if (!definition.is_object()) continue;
      auto entry = [&](double score) {
        Value d = Value::object();
        d["patternId"] = id;
        d["patternLabel"] = label;
        d["type"] = type;
        d["trackId"] = track_id;
        d["score"] = score;
        return d;
      };
      if (type == "motion_state" || type == "zone_dwell") {
        const Value& episodes = type == "zone_dwell" ? zone : motion;
        if (!episodes.is_array()) continue;
        for (const Value& episode : episodes) {
          Value m = episode_matches_definition(episode, definition, type);
          if (!m["matched"].get<bool>()) continue;
          Value d = entry(m["score"].get<double>());
          for (const char* key : {"startFrame", "endFrame", "startSec", "endSec", "durationSec"})
            d[key] = member(episode, key);
          d["evidence"] = std::move(m["evidence"]);
          detections.push_back(std::move(d));
        }
      } else if (type == "transition_sequence") {
        const Value& sequence = member(definition, "sequence");
        // Two labels are needed; entries after the second are not looked at.
        if (!sequence.is_array() || sequence.size() < 2) continue;
        const auto first = safe_text(sequence[0]);
        const auto second = safe_text(sequence[1]);
        if (!first || !second) continue;
        double max_gap = safe_float(member(definition, "maxGapSec"), 1.0).value();
        // Zero counts as unset and gives the same one-second limit as a missing value.
        if (max_gap == 0) max_gap = 1.0;
        if (!motion.is_array()) continue;
        // Starting at 1 pairs each episode with the one before it, so a list of zero or one
        // episode gives no pairs.
        for (std::size_t i = 1; i < motion.size(); ++i) {
          const Value& left = motion[i - 1];
          const Value& right = motion[i];
          const double gap = number_or_zero(member(right, "startSec")) - number_or_zero(member(left, "endSec"));
          // The negated form also refuses a NaN gap, which gap > max_gap would let through. A gap
          // of 0.8 s passes a limit of 1.0, and so does the negative gap of overlapping episodes.
          if (!label_is(left, *first) || !label_is(right, *second) || !(gap <= max_gap)) continue;
          Value d = entry(1.0);
          d["startFrame"] = member(left, "startFrame");
          d["endFrame"] = member(right, "endFrame");
          d["startSec"] = member(left, "startSec");
          d["endSec"] = member(right, "endSec");
          d["durationSec"] =
              round_to(number_or_zero(member(right, "endSec")) - number_or_zero(member(left, "startSec")), 3);
          Value evidence = Value::array();
          evidence.push_back("sequence " + *first + " -> " + *second);
          evidence.push_back("gap " + detail::fixed3(gap) + "s <= " + detail::fixed3(max_gap) + "s");
          d["evidence"] = std::move(evidence);
          detections.push_back(std::move(d));
        }
      }
    }
  }
  // Start times are converted once and sorted with their indices, as detections must stay in place
  // while the comparison looks up patternId; they are moved out afterwards. Equal times go by
  // patternId, then by the order found.
  std::vector<std::pair<double, std::size_t>> keys;
  for (std::size_t i = 0; i < detections.size(); ++i) keys.emplace_back(number_or_zero(detections[i]["startSec"]), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::pair<double, std::size_t>& a, const std::pair<double, std::size_t>& b) {
                     if (a.first != b.first) return a.first < b.first;
                     return detections[a.second]["patternId"].get_ref<const std::string&>() <
                            detections[b.second]["patternId"].get_ref<const std::string&>();
                   });
  Value list = Value::array();
  for (const auto& k : keys) list.push_back(std::move(detections[k.second]));

  Value doc = Value::object();
  doc["detectionVersion"] = DETECTION_VERSION;
  doc["trackFile"] = track_file;
  doc["catalogVersion"] = member(catalog, "manifestVersion");
  doc["createdAt"] = utc_now_iso();
  // The size has to be read before the next line moves the list away.
  doc["detectionCount"] = static_cast<std::int64_t>(list.size());
  doc["detections"] = std::move(list);
  Value summary = Value::object();
  for (const char* key : {"frameCount", "durationSec", "dominantState", "dominantZone"})
    summary[key] = member(analysis, key);
  doc["analysis"] = std::move(summary);
  return doc;
}

Value detect_catalog_patterns(const std::string& track_file, const Value& catalog, const Value& track_id) {
  return detect_in_analysis(summarize_track(track_file), track_file, catalog, track_id);
}

}  // namespace zorvela::ethology
