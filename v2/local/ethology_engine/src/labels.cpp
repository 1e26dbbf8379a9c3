/*
 * Turns operator label records into labelled samples, label prototypes and a hold-out result. Raw
 * items are first brought to records with uniform keys; attachment then matches these with the
 * windows of the same track and returns tagged copies. Prototype building averages the tagged
 * samples per label in normalized space, and the hold-out evaluation assigns samples to the
 * nearest of those centres. Feature keys and statistics must be the same, in the same order, for
 * fitting and judging, because vectors carry positions and no names. No state survives between
 * calls: everything travels in arguments and in fields such as supervisedLabel and
 * centerNormalized.
 */
#include "ethology_engine/labels.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "base/pyvalue.h"
#include "common/csv.h"
#include "common/json_path.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/values.h"
#include "label_vectors.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
using detail::number_value;
using detail::required;
using json::Value;

// The comparison is exact and case-sensitive, so "Accepted" does not pass.
bool is_accepted_label_status(const std::string& status) {
  return status == "confirmed" || status == "positive" || status == "accepted" || status == "approved";
}

namespace {

// The order of the keys is their priority: the first one that yields text wins, even if later
// aliases hold something else.
std::optional<std::string> first_text(const Value& item, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto t = safe_text(member(item, key))) return t;
  return std::nullopt;
}

// The test is on the presence of a number, not on its value, so a startSec of 0 is found and not
// passed over for the next alias.
std::optional<double> first_number(const Value& item, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto x = safe_float(member(item, key))) return x;
  return std::nullopt;
}

// Absent for a missing or null value; -1 for a value that is there but unusable.
std::optional<std::int64_t> frame_of(const Value& item, const char* key) {
  const Value& v = member(item, key);
  if (v.is_null()) return std::nullopt;
  return safe_int(v, -1);
}

// Read as json.load(open(path, encoding="utf-8-sig")) reads it: the file
// system's, the decoder's and the parser's own errors reach the caller.
Value label_file_items(const std::string& path) {
  const Value parsed = pyerr::loads_json_text(csv::read_utf8_file(path));
  // A file may hold the bare list itself. Other values that are not records are returned as well,
  // and label_records_from_items turns anything but an array into no records.
  if (!parsed.is_object()) return parsed;
  // Truthiness is tested, so an empty labelRecords list does not hide a filled records list. If
  // items is missing too, the result is null and gives no records.
  for (const char* key : {"labelRecords", "records", "labels"})
    if (py::truthy(member(parsed, key))) return member(parsed, key);
  return member(parsed, "items");
}

}  // namespace

// Unusable items are skipped silently, never reported. When generated_id is given, one flag is
// appended per record kept, so it lines up with the result only if it was empty at the start.
std::vector<Value> label_records_from_items(const Value& items, bool accepted_only, std::vector<bool>* generated_id) {
  std::vector<Value> out;
  if (!items.is_array()) return out;
  std::size_t position = 0;
  for (const Value& item : items) {
    // Counted before any filter, so a generated id names the place in the input: if the first two
    // items are skipped, the third still becomes "label:3".
    ++position;
    if (!item.is_object()) continue;
    // An item without a status counts as accepted, so plain lists of labels work as they are.
    const std::string status = first_text(item, {"status", "reviewStatus"}).value_or("accepted");
    if (accepted_only && !is_accepted_label_status(status)) continue;
    const auto label = first_text(item, {"label", "behaviorLabel", "classLabel", "prototypeLabel"});
    const auto track = first_text(item, {"trackId", "track_id", "videoId"});
    if (!label || !track) continue;
    const auto start = first_number(item, {"startSec", "start_time_sec", "startTime"});
    const auto end = first_number(item, {"endSec", "end_time_sec", "endTime"});
    const auto start_frame = frame_of(item, "startFrame");
    const auto end_frame = frame_of(item, "endFrame");
    // One bound of any kind is enough to keep the record. A frame value that is present but
    // unusable arrives as -1, so it counts here and is stored as null below.
    if (!start && !end && !start_frame && !end_frame) continue;
    const auto id = first_text(item, {"labelRecordId", "id"});
    // Negative frames, including the -1 marker, become null so that later overlap arithmetic
    // cannot take them for real positions.
    auto frame_value = [](const std::optional<std::int64_t>& f) { return f && *f >= 0 ? Value(*f) : Value(nullptr); };
    Value r = Value::object();
    r["labelRecordId"] = id ? *id : "label:" + std::to_string(position);
    r["trackId"] = *track;
    r["label"] = *label;
    r["startSec"] = start ? Value(*start) : Value(nullptr);
    r["endSec"] = end ? Value(*end) : Value(nullptr);
    r["startFrame"] = frame_value(start_frame);
    r["endFrame"] = frame_value(end_frame);
    r["status"] = status;
    r["source"] = first_text(item, {"source"}).value_or("operator_label");
    out.push_back(std::move(r));
    // Pushed together with the record to keep both lists the same length.
    if (generated_id) generated_id->push_back(!id);
  }
  return out;
}

std::vector<Value> request_label_records(const Value& request) {
  Value items = member(request, "labelRecords");
  // The file is read only when labelRecords is missing or null. An empty list in the request is an
  // answer of its own and leaves the file untouched.
  const auto file = safe_text(member(request, "labelFile"));
  // The caller names its own label file; reading it is the job.
  if (items.is_null() && file) items = label_file_items(*file);
  return label_records_from_items(items, !py::truthy(member(request, "includeRejectedLabels")));
}

// Gives the share of the sample that the label covers, not a symmetric measure. Sample 10 to 14 s
// with label 12 to 20 s overlaps for 2 of 4 seconds and gives 0.5; with the roles exchanged it
// would be 0.25.
double interval_overlap_fraction(const Value& sample, const Value& label_record) {
  const auto ss = safe_float(member(sample, "startSec")), se = safe_float(member(sample, "endSec"));
  const auto ls = safe_float(member(label_record, "startSec")), le = safe_float(member(label_record, "endSec"));
  // Seconds are used only when all four bounds exist; otherwise all four frame bounds are needed,
  // and failing that the result is 0. The two units are never mixed.
  if (ss && se && ls && le) {
    // The lower limit keeps a sample of zero or negative length from dividing by zero.
    const double duration = std::max(0.000001, *se - *ss);
    const double overlap = std::max(0.0, std::min(*se, *le) - std::max(*ss, *ls));
    return std::max(0.0, std::min(1.0, overlap / duration));
  }
  const auto fs_ = safe_float(member(sample, "startFrame")), fe = safe_float(member(sample, "endFrame"));
  const auto gs = safe_float(member(label_record, "startFrame")), ge = safe_float(member(label_record, "endFrame"));
  if (!(fs_ && fe && gs && ge)) return 0.0;
  // Frame ranges include both ends, hence the + 1. Sample 100 to 199 has 100 frames; label 150 to
  // 249 shares 50 of them, which gives 0.5. Ranges 100 to 199 and 200 to 299 share 199 - 200 + 1 =
  // 0.
  const double duration = std::max(0.000001, *fe - *fs_ + 1.0);
  const double overlap = std::max(0.0, std::min(*fe, *ge) - std::max(*fs_, *gs) + 1.0);
  return std::max(0.0, std::min(1.0, overlap / duration));
}

// Intervals that merely touch do not overlap. A record without both seconds gives false even when
// it has frames.
bool label_record_overlaps_interval(const Value& record, double start_sec, double end_sec) {
  const auto s = safe_float(member(record, "startSec")), e = safe_float(member(record, "endSec"));
  if (!s || !e) return false;
  return std::max(0.0, std::min(end_sec, *e) - std::max(start_sec, *s)) > 0.0;
}

// ---------------------------------------------------------------- attachment

namespace {

// One record's bounds read once.
struct RecordBounds {
  std::optional<double> start_sec, end_sec, start_frame, end_frame;
  // Needed because the timed records are sorted by start and so lose their input order.
  std::size_t order = 0;  // place in label_records: the earliest wins a tie
  // Points into the caller's label_records and stays null for the bounds of a sample.
  const Value* record = nullptr;
};

// Same arithmetic as the frame branch of interval_overlap_fraction, on bounds already read; a
// change to one must be made in the other.
double frame_fraction(const RecordBounds& s, const RecordBounds& r) {
  if (!(s.start_frame && s.end_frame && r.start_frame && r.end_frame)) return 0.0;
  const double duration = std::max(0.000001, *s.end_frame - *s.start_frame + 1.0);
  const double overlap =
      std::max(0.0, std::min(*s.end_frame, *r.end_frame) - std::max(*s.start_frame, *r.start_frame) + 1.0);
  return std::max(0.0, std::min(1.0, overlap / duration));
}

// Dereferences without a check: the caller must make sure that both sides have start and end in
// seconds.
double seconds_fraction(const RecordBounds& s, const RecordBounds& r) {
  const double duration = std::max(0.000001, *s.end_sec - *s.start_sec);
  const double overlap = std::max(0.0, std::min(*s.end_sec, *r.end_sec) - std::max(*s.start_sec, *r.start_sec));
  return std::max(0.0, std::min(1.0, overlap / duration));
}

// Leaves order and record at their defaults; the index loop fills them in for records.
RecordBounds bounds_of(const Value& v) {
  return {safe_float(member(v, "startSec")), safe_float(member(v, "endSec")), safe_float(member(v, "startFrame")),
          safe_float(member(v, "endFrame"))};
}

// The records of one track: those with both seconds sorted by start (only
// they can overlap a window in seconds), the others kept for the frame rule.
struct TrackRecords {
  // all repeats every record, reversed ones included, because a sample without seconds is compared
  // by frames with each of them.
  std::vector<RecordBounds> timed, untimed, all;
  // Length in seconds of the longest timed record; it limits how far back the search for
  // overlapping records has to begin.
  double longest = 0.0;
};

}  // namespace

// Gives each sample at most one label, that of the record covering the largest share of it.
// Samples keep their order, and those without a sufficient match are left out. Grouping by track
// and sorting by start spares comparing every sample with every record.
std::vector<Value> attach_supervised_labels(const std::vector<Value>& samples, const std::vector<Value>& label_records,
                                            double min_overlap) {
  std::map<std::string, TrackRecords> by_track;
  for (std::size_t i = 0; i < label_records.size(); ++i) {
    const Value& r = label_records[i];
    TrackRecords& t = by_track[detail::text_form(required(r, "trackId"))];
    RecordBounds b = bounds_of(r);
    b.order = i;
    b.record = &r;
    t.all.push_back(b);
    if (b.start_sec && b.end_sec) {
      // A reversed interval never overlaps a window in seconds.
      if (*b.end_sec > *b.start_sec) {
        t.timed.push_back(b);
        t.longest = std::max(t.longest, *b.end_sec - *b.start_sec);
      }
    } else {
      t.untimed.push_back(b);
    }
  }
  // Sorting has to wait until all records are in, and the binary search below depends on it.
  for (auto& [_, t] : by_track)
    std::stable_sort(t.timed.begin(), t.timed.end(),
                     [](const RecordBounds& a, const RecordBounds& b) { return *a.start_sec < *b.start_sec; });

  std::vector<Value> out;
  for (const Value& sample : samples) {
    // The lookup uses the same text form of the id as the grouping, so a sample finds only the
    // records of its own track.
    const auto key = safe_text(member(sample, "trackId")).value_or("");
    auto it = by_track.find(key);
    if (it == by_track.end()) continue;
    const TrackRecords& t = it->second;
    const RecordBounds s = bounds_of(sample);
    const RecordBounds* best = nullptr;
    double best_fraction = 0.0;
    // Strictly larger wins; among equal fractions the earliest record.
    auto consider = [&](const RecordBounds& r, double f) {
      // Records are visited by start time, so a tie must be settled by input order. For sample 0
      // to 10 s, records 6 to 9 (first in the input) and 1 to 4 (second) both cover 0.3; the
      // second is visited first and then gives way to the first.
      if (f > best_fraction || (best && f == best_fraction && f > 0.0 && r.order < best->order))
        best = &r, best_fraction = f;
    };
    if (s.start_sec && s.end_sec) {
      // Only records starting within the longest record's length before the window can reach it.
      const double from = *s.start_sec - t.longest * (1.0 + 1e-9) - 1e-9;
      auto lo = std::lower_bound(t.timed.begin(), t.timed.end(), from,
                                 [](const RecordBounds& r, double x) { return *r.start_sec < x; });
      // Records are in start order, so the first one starting at or after the window's end
      // finishes the scan.
      for (auto r = lo; r != t.timed.end() && *r->start_sec < *s.end_sec; ++r) consider(*r, seconds_fraction(s, *r));
      // A record lacking a bound in seconds is outside the sorted list and can still match by
      // frames.
      for (const RecordBounds& r : t.untimed) consider(r, frame_fraction(s, r));
    } else {
      for (const RecordBounds& r : t.all) consider(r, frame_fraction(s, r));
    }
    // best stays null when every fraction is 0, so even a min_overlap of 0 attaches no label
    // without real overlap. The comparison uses the unrounded fraction.
    if (!best || best_fraction < min_overlap) continue;
    // Working on a copy leaves the caller's samples as they were.
    Value copy = sample;
    copy["supervisedLabel"] = required(*best->record, "label");
    copy["labelRecordId"] = required(*best->record, "labelRecordId");
    copy["labelOverlapFraction"] = round_to(best_fraction, 6);
    out.push_back(std::move(copy));
  }
  return out;
}

// ---------------------------------------------------------------- prototypes

namespace detail {

// Reads the statistics once, in the order of the feature keys. A feature without an entry, or an
// entry lacking mean or std, falls back to mean 0 and deviation 1; an entry that is not a record
// is an error.
FeatureNormalizer::FeatureNormalizer(const Value& stats, const std::vector<std::string>& feature_keys) {
  mean_.reserve(feature_keys.size());
  std_.reserve(feature_keys.size());
  for (const auto& key : feature_keys) {
    const Value* entry = nullptr;
    if (stats.is_object())
      if (auto it = stats.find(key); it != stats.end()) entry = &*it;
    if (entry && !entry->is_object()) throw std::invalid_argument("feature statistics entry is not a record: " + key);
    double mean = 0.0, sd = 1.0;
    if (entry) {
      if (auto it = entry->find("mean"); it != entry->end()) mean = number_value(*it);
      if (auto it = entry->find("std"); it != entry->end()) sd = number_value(*it);
    }
    mean_.push_back(mean);
    // A feature that never varied has deviation 0; dividing by 1 instead keeps the result finite.
    // With mean 5, a value of 7 then becomes 2.
    std_.push_back(sd == 0.0 ? 1.0 : sd);
  }
}

void FeatureNormalizer::apply(std::vector<double>& v) const {
  // Changes the vector in place, so applying it twice would normalize twice. Elements beyond the
  // shorter length stay as they are.
  for (std::size_t i = 0; i < v.size() && i < mean_.size(); ++i) v[i] = (v[i] - mean_[i]) / std_[i];
}

PrototypeCenters::PrototypeCenters(const std::vector<Value>& prototypes, std::size_t width) {
  centers_.reserve(prototypes.size());
  for (const Value& p : prototypes) {
    const Value& c = member(p, "centerNormalized");
    // The width check keeps a centre made for another number of features out of the distance
    // calculation.
    if (c.is_array() && c.size() == width) {
      std::vector<double> v;
      v.reserve(width);
      for (const Value& x : c) v.push_back(number_value(x));
      centers_.emplace_back(std::move(v));
    } else {
      // The empty slot keeps later centres at the index of their prototype, which callers use to
      // look up the label.
      centers_.emplace_back();
    }
  }
}

std::optional<std::pair<std::size_t, double>> PrototypeCenters::nearest(const std::vector<double>& vector) const {
  std::optional<std::pair<std::size_t, double>> best;
  for (std::size_t i = 0; i < centers_.size(); ++i) {
    if (!centers_[i]) continue;
    const double d = euclidean(vector, *centers_[i]);
    // Strictly smaller, so the first of several equally near centres is kept.
    if (!best || d < best->second) best = std::pair{i, d};
  }
  return best;
}

}  // namespace detail

// Builds one prototype per label, those with the most samples first. The samples are not const
// because each labelled one receives its raw and normalized vector as extra fields.
std::vector<Value> supervised_label_prototypes(std::vector<Value>& labeled_samples, const Value& stats,
                                               const std::vector<std::string>& feature_keys) {
  // Holds pointers into labeled_samples, so that vector must not grow or be reordered while the
  // groups are in use.
  std::map<std::string, std::vector<Value*>> groups;
  for (Value& s : labeled_samples)
    if (auto label = safe_text(member(s, "supervisedLabel"))) groups[*label].push_back(&s);
  std::vector<const std::pair<const std::string, std::vector<Value*>>*> order;
  for (const auto& g : groups) order.push_back(&g);
  // The map already holds the labels in code-point order; the stable sort keeps it among equal counts.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->second.size() > b->second.size(); });

  // The statistics are read for the members only: no label, nothing read.
  if (order.empty()) return {};
  const detail::FeatureNormalizer normalizer(stats, feature_keys);
  const auto width = static_cast<std::int64_t>(feature_keys.size());
  std::vector<Value> prototypes;
  for (const auto* group : order) {
    const std::string& label = group->first;
    const auto& members = group->second;
    std::vector<std::vector<double>> raw, normalized;
    raw.reserve(members.size());
    normalized.reserve(members.size());
    for (Value* m : members) {
      raw.push_back(sample_vector_for_feature_keys(*m, feature_keys));
      // The raw vector is kept beside the normalized copy because each gets its own mean below.
      normalized.push_back(raw.back());
      normalizer.apply(normalized.back());
      (*m)["supervisedVector"] = Value(raw.back());
      (*m)["supervisedNormalizedVector"] = Value(normalized.back());
    }
    // Distances are measured to the normalized centre, where features of different scale weigh
    // alike; the raw mean goes out under the feature names for reading.
    const auto center_normalized = mean_vector(normalized, width);
    const auto center_raw = mean_vector(raw, width);
    std::vector<double> distances;
    distances.reserve(members.size());
    for (const auto& v : normalized) distances.push_back(euclidean(v, center_normalized));
    std::vector<double> sorted = distances;
    std::sort(sorted.begin(), sorted.end());
    const auto n = static_cast<std::int64_t>(sorted.size());
    // Nearest-rank 95th percentile as a zero-based index: 30 members give ceil(28.5) - 1 = 28, the
    // 29th smallest distance, and 10 members give 9, the largest. A group has at least one member,
    // so n - 1 is a valid index.
    const auto rank = static_cast<std::int64_t>(std::ceil(0.95 * static_cast<double>(n))) - 1;
    const double p95 = sorted[static_cast<std::size_t>(std::min(n - 1, std::max<std::int64_t>(0, rank)))];

    // The set removes duplicates and sorts the ids, which makes the output independent of sample
    // order.
    std::set<std::string> tracks;
    for (Value* m : members) {
      const Value& t = member(*m, "trackId");
      if (py::truthy(t)) tracks.insert(detail::text_form(t));
    }
    Value track_ids = Value::array();
    for (const auto& t : tracks) {
      // Only the list is capped at 50; supportTrackCount still reports the full number.
      if (track_ids.size() >= 50) break;
      track_ids.push_back(t);
    }
    Value center = Value::object();
    Value center_list = Value::array();
    for (std::size_t i = 0; i < feature_keys.size(); ++i) {
      center[feature_keys[i]] = round_to(center_raw[i], 6);
      // Rounded before it is stored, and PrototypeCenters reads this stored form, so hold-out
      // evaluation and later detection measure against the same centre.
      center_list.push_back(round_to(center_normalized[i], 6));
    }
    Value threshold = Value::object();
    // Expressed on the same scale as detection scores: a 95th percentile distance of 3 gives 0.25.
    threshold["score"] = round_to(1.0 / (1.0 + p95), 6);
    threshold["distance"] = round_to(p95, 6);
    threshold["basis"] = "accepted_label_train_members_p95_distance";

    // Sorts indices instead of samples, so distances and members stay aligned; equal distances
    // keep the input order.
    std::vector<std::size_t> by_distance(members.size());
    for (std::size_t i = 0; i < by_distance.size(); ++i) by_distance[i] = i;
    std::stable_sort(by_distance.begin(), by_distance.end(),
                     [&](std::size_t a, std::size_t b) { return distances[a] < distances[b]; });
    Value examples = Value::array();
    // Takes the ten members closest to the centre, or all of them when there are fewer.
    for (std::size_t k = 0; k < by_distance.size() && k < 10; ++k) {
      const Value& m = *members[by_distance[k]];
      Value e = Value::object();
      e["sampleId"] = required(m, "sampleId");
      e["trackId"] = required(m, "trackId");
      e["trackFile"] = member(m, "trackFile");
      e["labelRecordId"] = member(m, "labelRecordId");
      e["labelOverlapFraction"] = member(m, "labelOverlapFraction");
      for (const char* key : {"startFrame", "endFrame", "startSec", "endSec", "stateSequenceLabel"})
        e[key] = required(m, key);
      examples.push_back(std::move(e));
    }

    Value p = Value::object();
    p["labelPrototypeId"] = "label_" + slug(label);
    p["label"] = label;
    p["type"] = "supervised_episode_window_label";
    p["method"] = "mean_normalized_vector_from_accepted_operator_labels";
    p["supportSamples"] = static_cast<std::int64_t>(members.size());
    p["supportTrackCount"] = static_cast<std::int64_t>(tracks.size());
    p["supportTrackIds"] = std::move(track_ids);
    p["center"] = std::move(center);
    p["centerNormalized"] = std::move(center_list);
    // Mean normalized distance of the members to their centre; a label with a single sample has 0.
    p["dispersion"] = round_to(exact_mean(distances), 6);
    p["detectionThreshold"] = std::move(threshold);
    p["examples"] = std::move(examples);
    prototypes.push_back(std::move(p));
  }
  return prototypes;
}

// The vector must already be normalized. The centres are rebuilt on each call, so loops over many
// samples should hold a PrototypeCenters instead.
std::optional<std::pair<std::size_t, double>> nearest_label_prototype(const std::vector<double>& vector,
                                                                      const std::vector<Value>& prototypes,
                                                                      const std::vector<std::string>& feature_keys) {
  return detail::PrototypeCenters(prototypes, feature_keys.size()).nearest(vector);
}

// ---------------------------------------------------------------- hold-out

Value evaluate_supervised_label_holdout(const std::vector<Value>& labeled_samples, const Value& stats,
                                        const std::vector<Value>& prototypes,
                                        const std::vector<std::string>& feature_keys, double min_score) {
  // Uses the same steps as detection: vector by the given keys, normalization, nearest centre,
  // inclusive score threshold. A change to one side would make the accuracy describe a different
  // detector.
  const detail::FeatureNormalizer normalizer(stats, feature_keys);
  const detail::PrototypeCenters centers(prototypes, feature_keys.size());
  std::map<std::string, std::map<std::string, std::int64_t>> confusion;
  std::int64_t correct = 0, matched = 0;
  for (const Value& s : labeled_samples) {
    const std::string actual = safe_text(member(s, "supervisedLabel")).value_or("unknown");
    auto vector = sample_vector_for_feature_keys(s, feature_keys);
    normalizer.apply(vector);
    const auto nearest = centers.nearest(vector);
    // Remains in place when there is no usable centre or the score is too low, so rejected samples
    // show up in the confusion table under this name.
    std::string predicted = "unmatched";
    if (nearest) {
      const double score = 1.0 / (1.0 + nearest->second);
      if (score >= min_score) {
        ++matched;
        predicted = safe_text(member(prototypes[nearest->first], "label")).value_or("unmatched");
      }
    }
    if (predicted == actual) ++correct;
    ++confusion[actual][predicted];
  }
  // Outer keys are actual labels, inner keys predicted ones. Only combinations that occurred are
  // listed, so an absent cell means zero.
  Value table = Value::object();
  for (const auto& [actual, row] : confusion) {
    Value r = Value::object();
    for (const auto& [predicted, count] : row) r[predicted] = count;
    table[actual] = std::move(r);
  }
  Value out = Value::object();
  out["sampleCount"] = static_cast<std::int64_t>(labeled_samples.size());
  out["matchedSampleCount"] = matched;
  // Divides by all samples, rejected ones included: 6 correct, 2 wrong and 2 unmatched give 0.6,
  // not 0.75. Without samples the value is null, which keeps "not measured" apart from an accuracy
  // of 0.
  out["accuracyOnMatchedAndUnmatched"] =
      labeled_samples.empty()
          ? Value(nullptr)
          : Value(round_to(static_cast<double>(correct) / static_cast<double>(labeled_samples.size()), 6));
  out["confusion"] = std::move(table);
  return out;
}

}  // namespace zorvela::ethology
