#include <algorithm>
#include <stdexcept>
#include <vector>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "ethology_engine/group_patterns.h"
#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_model.h"
#include "ethology_engine/values.h"
#include "record_access.h"

namespace zorvela::ethology {

using detail::member;

namespace {

void require_record(const Value& v, const char* what) {
  if (!v.is_object()) throw std::invalid_argument(std::string(what) + " is not a record");
}

struct RateEntry {
  std::string id;
  std::string label;
  std::int64_t count = 0;
  Value scores = Value::array();
  double rate = 0.0;
};

}  // namespace

Value group_metadata_for_track(const std::string& track_id, const Value& metadata_by_id) {
  require_record(metadata_by_id, "metadata by track id");
  const Value& md = member(metadata_by_id, track_id.c_str());
  Value result = Value::object();
  if (!md.is_object()) {
    result["groupId"] = "ungrouped";
    result["groupName"] = "Ungrouped";
    result["groupRole"] = "unspecified";
    const Value unit = scientific_unit_from_metadata(track_id, Value::object());
    for (auto it = unit.begin(); it != unit.end(); ++it) result[it.key()] = it.value();
    return result;
  }
  result = md;
  const std::string id = safe_text(member(md, "groupId")).value_or("ungrouped");
  const std::string name = safe_text(member(md, "groupName")).value_or(id);
  const std::string role = safe_text(member(md, "groupRole")).value_or("experimental");
  const Value unit = scientific_unit_from_metadata(track_id, md);
  result["groupId"] = id;
  result["groupName"] = name;
  result["groupRole"] = role;
  for (auto it = unit.begin(); it != unit.end(); ++it) result[it.key()] = it.value();
  return result;
}

Value prototype_lookup(const Value& model) {
  require_record(model, "model");
  Value index = Value::object();
  const Value& prototypes = member(model, "prototypes");
  if (!prototypes.is_array()) return index;
  for (const Value& p : prototypes) {
    if (!p.is_object()) continue;
    const auto id = safe_text(member(p, "prototypeId"));
    if (id) index[*id] = p;  // a repeated id keeps the first one's place
  }
  return index;
}

Value per_track_pattern_rates(const Value& detection, const Value& model, const Value& metadata) {
  require_record(detection, "detection");
  require_record(metadata, "metadata");
  const Value prototypes = prototype_lookup(model);
  const Value& analysis_raw = member(detection, "analysis");
  if (!analysis_raw.is_object() && py::truthy(analysis_raw)) throw std::invalid_argument("analysis is not a record");
  const double seconds = safe_float(member(analysis_raw, "durationSec"), 0.0).value_or(0.0);
  // The floor keeps the division defined; the group statistics leave such tracks out.
  const double minutes = std::max(seconds / 60.0, 1e-9);

  std::vector<RateEntry> entries;
  for (auto it = prototypes.begin(); it != prototypes.end(); ++it)
    entries.push_back({it.key(), safe_text(member(it.value(), "label")).value_or(it.key())});
  const Value& detections = member(detection, "detections");
  if (!detections.is_array() && py::truthy(detections)) throw std::invalid_argument("detections is not a list");
  if (detections.is_array())
    for (const Value& d : detections) {
      if (!d.is_object()) continue;
      const auto id = safe_text(member(d, "prototypeId"));
      if (!id) continue;
      auto found = std::find_if(entries.begin(), entries.end(), [&](const RateEntry& e) { return e.id == *id; });
      if (found == entries.end()) {
        entries.push_back({*id, safe_text(member(d, "prototypeLabel")).value_or(*id)});
        found = entries.end() - 1;
      }
      ++found->count;
      if (const auto score = safe_float(member(d, "score"))) found->scores.push_back(*score);
    }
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
  for (const char* key : {"groupId", "groupName", "groupRole", "independentUnitId", "independentUnitKind", "subjectId",
                          "tankId", "videoFilename"})
    record[key] = member(metadata, key);
  record["durationSec"] = round_half_even(seconds, 3);
  record["durationMin"] = round_half_even(minutes, 6);
  record["detectionCount"] = member(detection, "detectionCount");
  record["patternRates"] = std::move(rates);
  return record;
}

}  // namespace zorvela::ethology
