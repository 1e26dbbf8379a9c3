/*
 * Computes the numbers behind the group report: rates per track, summaries per group, contrasts
 * against controls and similarities between groups. The model's prototypes, indexed by id, set
 * which motifs the three group-level steps cover, so their results line up motif by motif.
 * per_track_pattern_rates produces the records that summarize_group_patterns and
 * compare_group_patterns read through rate_entry, and the similarity step works on the finished
 * summaries. A motif that a track or group lacks counts as rate 0 instead of being left out.
 * Ranked lists break ties by id or name, which keeps the output order repeatable.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/py_error.h"
#include "ethology_engine/group_patterns.h"
#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/values.h"
#include "record_access.h"

namespace zorvela::ethology {

using detail::member;

namespace {

// Inputs of the wrong kind fail as a TypeError, as reading them as mappings does.
void require_record(const Value& v, const char* what) {
  if (!v.is_object()) throw pyerr::type_error(std::string(what) + " is not a record");
}

// Working row for one motif in one track. The rate is filled in only after the detections are
// counted, and scores holds just the usable ones, so it can be shorter than count.
struct RateEntry {
  std::string id;
  std::string label;
  std::int64_t count = 0;
  Value scores = Value::array();
  double rate = 0.0;
};

// The first rate entry of the prototype in a track's list; a missing list or id is an error.
const Value* rate_entry(const Value& track, const Value& id) {
  if (!track.is_object()) throw pyerr::type_error("track rate record is not a record");
  if (!track.contains("patternRates")) throw pyerr::key_error("patternRates");
  const Value& rates = track["patternRates"];
  if (!rates.is_array()) throw pyerr::type_error("patternRates is not a list");
  for (const Value& e : rates) {
    // Entries are checked as they are reached, so a malformed one after the match goes unnoticed
    // while one before it throws.
    if (!e.is_object()) throw pyerr::type_error("rate entry is not a record");
    if (!e.contains("prototypeId")) throw pyerr::key_error("prototypeId");
    if (e["prototypeId"] == id) return &e;
  }
  // Null means that the list is well formed but has no such motif; callers read that as zero.
  return nullptr;
}

// An absent motif gives 0 and still takes part in the mean: one track at 3.0 and one without the
// motif average 1.5.
double track_rate(const Value& track, const Value& id) {
  const Value* e = rate_entry(track, id);
  return e ? detail::float_or_zero(member(*e, "ratePerMin")) : 0.0;
}

}  // namespace

Value group_metadata_for_track(const std::string& track_id, const Value& metadata_by_id) {
  require_record(metadata_by_id, "metadata by track id");
  const Value& md = member(metadata_by_id, track_id.c_str());
  Value result = Value::object();
  // No usable record for this id. The role set here differs from the experimental default further
  // down, so a track without metadata can be told from one whose metadata lacks a role.
  if (!md.is_object()) {
    result["groupId"] = "ungrouped";
    result["groupName"] = "Ungrouped";
    result["groupRole"] = "unspecified";
    const Value unit = scientific_unit_from_metadata(track_id, Value::object());
    for (auto it = unit.begin(); it != unit.end(); ++it) result[it.key()] = it.value();
    return result;
  }
  // Starting from the full record keeps its extra fields; the normalized group fields and then the
  // unit fields are written over it, so the unit fields win on a shared key.
  result = md;
  const std::string id = safe_text(member(md, "groupId")).value_or("ungrouped");
  // The name falls back to the id that was just resolved: metadata holding only groupId "g2" gives
  // the name "g2" and the role "experimental".
  const std::string name = safe_text(member(md, "groupName")).value_or(id);
  const std::string role = safe_text(member(md, "groupRole")).value_or("experimental");
  const Value unit = scientific_unit_from_metadata(track_id, md);
  result["groupId"] = id;
  result["groupName"] = name;
  result["groupRole"] = role;
  for (auto it = unit.begin(); it != unit.end(); ++it) result[it.key()] = it.value();
  return result;
}

std::vector<std::pair<std::string, std::size_t>> prototype_positions(const Value& model) {
  require_record(model, "model");
  std::vector<std::pair<std::string, std::size_t>> index;
  const Value& prototypes = member(model, "prototypes");
  // A model without a prototype list gives an empty index and no error, while a model that is no
  // record has already thrown.
  if (!prototypes.is_array()) return index;
  for (std::size_t i = 0; i < prototypes.size(); ++i) {
    const Value& p = prototypes[i];
    if (!p.is_object()) continue;
    const auto id = safe_text(member(p, "prototypeId"));
    if (!id) continue;
    // A repeated id keeps the first one's place and takes the later record.
    auto same = std::find_if(index.begin(), index.end(), [&](const auto& e) { return e.first == *id; });
    // Ids a, b, a at positions 0, 1, 2 give (a, 2), (b, 1).
    if (same != index.end()) same->second = i;
    else index.emplace_back(*id, i);
  }
  return index;
}

Value prototype_lookup(const Value& model) {
  Value index = Value::object();
  const auto positions = prototype_positions(model);
  // The positions refer to the list in this same model, and at() is reached only when that list
  // exists, since without it positions is empty. The records are copied, so the result does not
  // depend on the model's lifetime.
  for (const auto& [id, i] : positions) index[id] = model.at("prototypes")[i];
  return index;
}

Value per_track_pattern_rates(const Value& detection, const Value& model, const Value& metadata) {
  require_record(detection, "detection");
  require_record(metadata, "metadata");
  const Value prototypes = prototype_lookup(model);
  const Value& analysis_raw = member(detection, "analysis");
  // Only a non-empty value of the wrong kind is refused; a missing analysis leads to a duration of
  // 0.
  if (!analysis_raw.is_object() && py::truthy(analysis_raw)) throw pyerr::type_error("analysis is not a record");
  const double seconds = safe_float(member(analysis_raw, "durationSec"), 0.0).value_or(0.0);
  // The floor keeps the division defined.
  const double minutes = std::max(seconds / 60.0, 1e-9);

  // Seeded with the model's motifs, so one that was not detected still gets an entry with count 0
  // and rate 0.
  std::vector<RateEntry> entries;
  for (auto it = prototypes.begin(); it != prototypes.end(); ++it)
    entries.push_back({it.key(), safe_text(member(it.value(), "label")).value_or(it.key())});
  const Value& detections = member(detection, "detections");
  // A text or a mapping walks as its characters or keys, none of them a
  // record; only a number or true cannot be walked.
  if (py::truthy(detections) && !detections.is_array() && !detections.is_string() && !detections.is_object())
    throw pyerr::type_error("detections is not a list");
  if (detections.is_array())
    for (const Value& d : detections) {
      if (!d.is_object()) continue;
      const auto id = safe_text(member(d, "prototypeId"));
      if (!id) continue;
      auto found = std::find_if(entries.begin(), entries.end(), [&](const RateEntry& e) { return e.id == *id; });
      // A detection may name a motif the model does not list. It gets its own entry in the track
      // record, but the group steps walk the model's prototypes and do not pick it up.
      if (found == entries.end()) {
        entries.push_back({*id, safe_text(member(d, "prototypeLabel")).value_or(*id)});
        // The insertion may have moved the storage, so the iterator is taken afresh before it is
        // used.
        found = entries.end() - 1;
      }
      ++found->count;
      // The detection is counted even when its score is unusable, so meanScore can rest on fewer
      // values than detectionCount.
      if (const auto score = safe_float(member(d, "score"))) found->scores.push_back(*score);
    }
  // Three detections in 90 s are 3 / 1.5 = 2.0 per minute. Rounding comes before the sort, so
  // rates that agree to 6 decimals are ties and fall back to id order.
  for (RateEntry& e : entries) e.rate = round_half_even(static_cast<double>(e.count) / minutes, 6);
  std::stable_sort(entries.begin(), entries.end(), [](const RateEntry& a, const RateEntry& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    return a.id < b.id;  // UTF-8 byte order is code point order
  });
  Value rates = Value::array();
  for (RateEntry& e : entries) {
    Value r = Value::object();
    r["prototypeId"] = e.id;
    r["prototypeLabel"] = e.label;
    r["detectionCount"] = e.count;
    r["ratePerMin"] = e.rate;
    r["meanScore"] = mean_value(e.scores);
    rates.push_back(std::move(r));
  }
  Value record = Value::object();
  record["trackId"] = member(detection, "trackId");
  record["trackFile"] = member(detection, "trackFile");
  // The group fields drive the bucketing and control test in
  // aggregate_behavior_model_group_patterns, and independentUnitId drives the unit count in
  // summarize_group_patterns.
  for (const char* key : {"groupId", "groupName", "groupRole", "independentUnitId", "independentUnitKind", "subjectId",
                          "tankId", "videoFilename"})
    record[key] = member(metadata, key);
  record["durationSec"] = round_half_even(seconds, 3);
  record["durationMin"] = round_half_even(minutes, 6);
  // Passed on from the detection as it stands, not summed from the entries above.
  record["detectionCount"] = member(detection, "detectionCount");
  record["patternRates"] = std::move(rates);
  return record;
}

// The group's id, name and role come from its first track, so the caller must pass tracks that
// belong together. An empty list throws, which also keeps the support percentage from dividing by
// zero.
Value summarize_group_patterns(const std::vector<Value>& group_tracks, const Value& model) {
  if (group_tracks.empty()) throw std::out_of_range("a group needs at least one track");
  const Value& first = group_tracks.front();
  const Value prototypes = prototype_lookup(model);
  const double track_count = static_cast<double>(group_tracks.size());
  // Keeps the sort keys beside the finished record, so the comparison need not read them back out
  // of it.
  struct Pattern {
    Value record;
    double mean;
    double pct;
    std::string id;
  };
  std::vector<Pattern> patterns;
  for (auto it = prototypes.begin(); it != prototypes.end(); ++it) {
    const Value id = it.key();
    Value rates = Value::array();
    Value scores = Value::array();
    std::int64_t total = 0;
    std::int64_t support = 0;
    for (const Value& track : group_tracks) {
      const Value* entry = rate_entry(track, id);
      const double rate = entry ? detail::float_or_zero(member(*entry, "ratePerMin")) : 0.0;
      const std::int64_t count = entry ? detail::int_value(member(*entry, "detectionCount")) : 0;
      // One rate per track, zeros included, so mean, median and spread cover the whole group and
      // not only the tracks that show the motif.
      rates.push_back(rate);
      total += count;
      // The count is above 0 only when entry is not null, which makes the dereference below valid.
      // Tracks without detections add no score, so they do not lower meanScore.
      if (count > 0) {
        ++support;
        if (const auto score = safe_float(member(*entry, "meanScore"))) scores.push_back(*score);
      }
    }
    const double pct = static_cast<double>(support) / track_count * 100.0;
    Value mean = mean_value(rates);
    Value r = Value::object();
    r["prototypeId"] = id;
    r["prototypeLabel"] = safe_text(member(it.value(), "label")).value_or(it.key());
    r["trackCount"] = static_cast<std::int64_t>(group_tracks.size());
    r["trackSupportCount"] = support;
    r["trackSupportPct"] = round_half_even(pct, 3);
    r["totalDetectionCount"] = total;
    r["meanRatePerMin"] = mean;
    r["medianRatePerMin"] = median_value(rates);
    r["stdRatePerMin"] = std_value(rates);
    r["meanScore"] = mean_value(scores);
    const double mean_rate = mean.get<double>();
    // The limit is inclusive and uses the unrounded share: 3 of 5 tracks is 60 percent and passes,
    // 1 of 2 is 50 and does not. The rate must be above zero as well.
    r["patternStatus"] = pct >= 60.0 && mean_rate > 0 ? "group_common" : "sparse_or_absent";
    patterns.push_back({std::move(r), mean_rate, round_half_even(pct, 3), it.key()});
  }
  std::stable_sort(patterns.begin(), patterns.end(), [](const Pattern& a, const Pattern& b) {
    if (a.mean != b.mean) return a.mean > b.mean;
    if (a.pct != b.pct) return a.pct > b.pct;
    return a.id < b.id;
  });
  // A set, so tracks of one unit count once: four tracks from units u1, u1, u2, u2 give 2. A track
  // without a unit id counts by its track id, and tracks with neither share one placeholder.
  std::set<std::string> units;
  double minutes = 0.0;
  std::int64_t detections = 0;
  for (const Value& track : group_tracks) {
    const Value& unit = member(track, "independentUnitId");
    const Value& chosen = py::truthy(unit) ? unit : member(track, "trackId");
    units.insert(py::truthy(chosen) ? detail::text_form(chosen) : std::string("\x01none"));
    minutes += detail::float_or_zero(member(track, "durationMin"));
    detections += detail::int_value(member(track, "detectionCount"));
  }
  Value all = Value::array();
  Value top = Value::array();
  for (Pattern& p : patterns) {
    // The copy into top has to come before the move on the next line, which empties the record. As
    // patterns is already sorted, top holds the 12 highest ranked.
    if (top.size() < 12) top.push_back(p.record);
    all.push_back(std::move(p.record));
  }
  Value summary = Value::object();
  summary["groupId"] = member(first, "groupId");
  summary["groupName"] = member(first, "groupName");
  summary["groupRole"] = member(first, "groupRole");
  summary["trackCount"] = static_cast<std::int64_t>(group_tracks.size());
  summary["independentUnitCount"] = static_cast<std::int64_t>(units.size());
  summary["durationMinTotal"] = round_half_even(minutes, 6);
  summary["totalDetectionCount"] = detections;
  summary["topPatterns"] = std::move(top);
  summary["patterns"] = std::move(all);
  return summary;
}

// Works from per-track rates on both sides, because cohen_d takes the two lists and not their
// means. The group's tracks come from the _tracks field that
// aggregate_behavior_model_group_patterns adds to the summary.
Value compare_group_patterns(const Value& group_summary, const std::string& control_name,
                             const std::vector<Value>& control_tracks, const Value& model) {
  const Value prototypes = prototype_lookup(model);
  const Value& listed = member(group_summary, "_tracks");
  const Value no_tracks = Value::array();
  // Both branches are named values, so the reference binds without copying the tracks, and
  // no_tracks lives as long as it is needed.
  const Value& tracks = listed.is_array() ? listed : no_tracks;
  struct Row {
    Value record;
    double key;
    std::string id;
  };
  std::vector<Row> rows;
  for (auto it = prototypes.begin(); it != prototypes.end(); ++it) {
    const Value id = it.key();
    Value group_rates = Value::array();
    Value control_rates = Value::array();
    for (const Value& t : tracks) group_rates.push_back(track_rate(t, id));
    for (const Value& t : control_tracks) control_rates.push_back(track_rate(t, id));
    const double group_mean = mean_value(group_rates).get<double>();
    const double control_mean = mean_value(control_rates).get<double>();
    // Means of 4.5 and 3.0 give a delta of 1.5 and a fold change of 1.5. The direction is read
    // from this rounded delta, so a difference that rounds to 0 at 6 decimals is reported as
    // no_difference.
    const double delta = round_half_even(group_mean - control_mean, 6);
    const Value d = cohen_d(group_rates, control_rates);
    Value r = Value::object();
    r["prototypeId"] = id;
    r["prototypeLabel"] = safe_text(member(it.value(), "label")).value_or(it.key());
    r["groupMeanRatePerMin"] = group_mean;
    r["controlMeanRatePerMin"] = control_mean;
    r["deltaRatePerMin"] = delta;
    // Null when the control mean is practically zero, where a ratio would be undefined or huge.
    r["foldChangeVsControl"] = control_mean <= 1e-9 ? Value() : Value(round_half_even(group_mean / control_mean, 6));
    r["cohensD"] = d;
    r["nGroupTracks"] = static_cast<std::int64_t>(group_rates.size());
    r["nControlTracks"] = static_cast<std::int64_t>(control_rates.size());
    r["direction"] = delta > 0 ? "higher_in_group" : (delta < 0 ? "lower_in_group" : "no_difference");
    r["interpretationStatus"] = "screening_grouped_by_track";
    // Ranks by size of effect regardless of sign: d = -1.2 comes before d = 0.8. When d is null
    // the absolute delta takes its place as the key.
    rows.push_back({std::move(r), std::fabs(d.is_null() ? delta : d.get<double>()), it.key()});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.id < b.id;
  });
  Value all = Value::array();
  Value top = Value::array();
  for (Row& r : rows) {
    if (top.size() < 12) top.push_back(r.record);
    all.push_back(std::move(r.record));
  }
  Value result = Value::object();
  result["groupName"] = member(group_summary, "groupName");
  result["groupRole"] = member(group_summary, "groupRole");
  result["controlName"] = control_name;
  result["controlMode"] = "pooled_control_tracks";
  result["topContrasts"] = std::move(top);
  result["contrasts"] = std::move(all);
  return result;
}

// The result has one slot per requested id, in the order given. Vectors can be compared only when
// they were built from the same id list, as compute_group_pattern_similarities does.
std::vector<double> group_pattern_rate_vector(const Value& group_summary,
                                              const std::vector<std::string>& prototype_ids) {
  std::map<std::string, double> by_id;
  const Value& patterns = member(group_summary, "patterns");
  if (patterns.is_array())
    for (const Value& p : patterns) {
      if (!p.is_object()) continue;
      // An id that is no usable text can never match a prototype id.
      const auto id = safe_text(member(p, "prototypeId"));
      const double rate = detail::float_or_zero(member(p, "meanRatePerMin"));
      // If an id occurs twice, the later rate replaces the earlier one.
      if (id) by_id[*id] = rate;
    }
  std::vector<double> vector;
  vector.reserve(prototype_ids.size());
  for (const std::string& id : prototype_ids) {
    const auto it = by_id.find(id);
    vector.push_back(it == by_id.end() ? 0.0 : it->second);
  }
  return vector;
}

// Compares the shape of two profiles, not their level: (1, 2) and (2, 4) give 10 / (√5 · √20) = 1,
// while (1, 0) and (0, 1) give 0. Empty vectors or unequal lengths also give 0.
double cosine_similarity(const std::vector<double>& left, const std::vector<double>& right) {
  if (left.size() != right.size() || left.empty()) return 0.0;
  double dot = 0.0, l2 = 0.0, r2 = 0.0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    dot += left[i] * right[i];
    l2 += left[i] * left[i];
    r2 += right[i] * right[i];
  }
  const double ln = std::sqrt(l2), rn = std::sqrt(r2);
  // A profile with no activity has no direction, so it scores 0 against the others and the
  // division is avoided.
  if (ln <= 1e-12 || rn <= 1e-12) return 0.0;
  // Floating-point error can push the quotient slightly above 1; the clamp keeps the score in
  // range, so the distance 1 - score cannot be negative.
  return std::clamp(dot / (ln * rn), 0.0, 1.0);
}

// Tested from the highest limit down, each limit inclusive, so the order of the lines matters. The
// caller passes a score already rounded to 6 decimals: 0.9499996 arrives as 0.95 and lands in the
// top band.
const char* similarity_band(double score) {
  if (score >= 0.95) return "near_duplicate_profile";
  if (score >= 0.85) return "highly_similar";
  if (score >= 0.7) return "moderately_similar";
  if (score >= 0.5) return "weakly_similar";
  return "distinct_profile";
}

Value compute_group_pattern_similarities(const std::vector<Value>& group_summaries, const Value& model) {
  const Value index = prototype_lookup(model);
  std::vector<std::string> ids;
  // This one list fixes the slot order for all profiles.
  for (auto it = index.begin(); it != index.end(); ++it) ids.push_back(it.key());
  // The name falls back to the id and then to a fixed text, so it is always a string and can be
  // read as one for the pair sort. Id and role may be null.
  struct Profile {
    Value id, name, role;
    std::vector<double> vector;
  };
  auto opt = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
  std::vector<Profile> profiles;
  for (const Value& g : group_summaries) {
    const auto id = safe_text(member(g, "groupId"));
    const auto name = safe_text(member(g, "groupName"));
    profiles.push_back({opt(id),
                        Value(name ? *name
                              : id ? *id
                                   : std::string("group")),
                        opt(safe_text(member(g, "groupRole"))), group_pattern_rate_vector(g, ids)});
  }
  struct Pair {
    Value record;
    double similarity;
    std::string left, right;
  };
  std::vector<Pair> pairs;
  Value matrix = Value::array();
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    Value scores = Value::array();
    for (std::size_t j = 0; j < profiles.size(); ++j) {
      // The diagonal is set to 1 directly, because cosine_similarity would give 0 for a group
      // compared with itself when its profile is all zero.
      const double sim = round_half_even(i == j ? 1.0 : cosine_similarity(profiles[i].vector, profiles[j].vector), 6);
      const double distance = round_half_even(1.0 - sim, 6);
      Value cell = Value::object();
      cell["groupId"] = profiles[j].id;
      cell["groupName"] = profiles[j].name;
      cell["similarity"] = sim;
      cell["distance"] = distance;
      scores.push_back(std::move(cell));
      // The matrix gets both directions, the pair list just one: 4 groups give 16 cells and 6
      // pairs. Left is the group that comes first in the input.
      if (i < j) {
        Value pair = Value::object();
        pair["leftGroupId"] = profiles[i].id;
        pair["leftGroupName"] = profiles[i].name;
        pair["leftGroupRole"] = profiles[i].role;
        pair["rightGroupId"] = profiles[j].id;
        pair["rightGroupName"] = profiles[j].name;
        pair["rightGroupRole"] = profiles[j].role;
        pair["similarity"] = sim;
        pair["distance"] = distance;
        pair["relationship"] = similarity_band(sim);
        pair["motifCount"] = static_cast<std::int64_t>(ids.size());
        pairs.push_back(
            {std::move(pair), sim, profiles[i].name.get<std::string>(), profiles[j].name.get<std::string>()});
      }
    }
    Value row = Value::object();
    row["groupId"] = profiles[i].id;
    row["groupName"] = profiles[i].name;
    row["groupRole"] = profiles[i].role;
    row["scores"] = std::move(scores);
    matrix.push_back(std::move(row));
  }
  // Most similar first, then by names. group_pattern_markdown shows only the first 20 pairs and
  // relies on this order.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    if (a.left != b.left) return a.left < b.left;
    return a.right < b.right;
  });
  Value listed = Value::array();
  for (Pair& p : pairs) listed.push_back(std::move(p.record));
  Value result = Value::object();
  result["method"] = "cosine_similarity_on_group_mean_motif_rate_vector";
  result["unit"] = "mean detections per minute per motif";
  result["motifCount"] = static_cast<std::int64_t>(ids.size());
  Value id_list = Value::array();
  for (const auto& id : ids) id_list.push_back(id);
  result["prototypeIds"] = std::move(id_list);
  result["interpretation"] =
      "1.0 means the groups have the same relative motif-rate profile; this is shape similarity, not evidence of equal "
      "absolute activity.";
  result["pairs"] = std::move(listed);
  result["matrix"] = std::move(matrix);
  return result;
}

}  // namespace zorvela::ethology
