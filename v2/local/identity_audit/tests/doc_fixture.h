#pragma once
// A small generator of multi-identity track documents in the group tracker's
// row form: identities at chosen frames and positions, gap rows, risk keys,
// appearance vectors, and the flat-row variant.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::identity_audit::fixture {

using json::Value;

inline Value row(const std::string& id, std::int64_t frame, double x, double y, const Value& extra = Value::object()) {
  Value r = Value::object();
  r["frame"] = frame;
  r["num"] = frame;
  r["x"] = x;
  r["y"] = y;
  r["coord_x"] = x;
  r["coord_y"] = y;
  r["identity_id"] = id;
  r["track_id"] = id;
  r["animal_id"] = id;
  r["qc_status"] = "valid";
  r["coordinate_source"] = "raw_measurement";
  r["detection"] = "zorvela_native_school";
  r["kinematics_valid"] = true;
  r["assignment_cost"] = 0.0;
  r["identity_ambiguity"] = false;
  r["occlusion_lock_active"] = false;
  r["kinematic_uncertainty"] = 0.0;
  r["occlusion_risk"] = false;
  r["swap_risk"] = false;
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

inline Value gap_row(const std::string& id, std::int64_t frame) {
  Value r = row(id, frame, 0.0, 0.0);
  r["qc_status"] = "missing";
  r["coordinate_source"] = "missing";
  r["detection"] = "none";
  r["kinematics_valid"] = false;
  return r;
}

struct Fish {
  std::string id;
  std::vector<Value> rows;
  // Rows at frames first..last moving by (dx, dy) per frame from (x, y).
  Fish& run(std::int64_t first, std::int64_t last, double x, double y, double dx = 0.0, double dy = 0.0,
            const Value& extra = Value::object()) {
    for (std::int64_t f = first; f <= last; ++f)
      rows.push_back(
          row(id, f, x + dx * static_cast<double>(f - first), y + dy * static_cast<double>(f - first), extra));
    return *this;
  }
  Fish& at(std::int64_t frame, double x, double y, const Value& extra = Value::object()) {
    rows.push_back(row(id, frame, x, y, extra));
    return *this;
  }
  Fish& gaps(std::int64_t first, std::int64_t last) {
    for (std::int64_t f = first; f <= last; ++f) rows.push_back(gap_row(id, f));
    return *this;
  }
  // Sets key=value on the rows of the given frames.
  Fish& mark(const std::vector<std::int64_t>& frames, const char* key, const Value& value) {
    for (auto& r : rows)
      for (auto f : frames)
        if (r["frame"] == f) r[key] = value;
    return *this;
  }
};

inline Fish fish(const std::string& id) { return Fish{id, {}}; }

// The document: identity entries with qc, the primary's rows at the top.
inline Value document(const std::vector<Fish>& fishes, const Value& tracking_config = Value::object()) {
  Value doc = Value::object();
  doc["schema"] = "zorvela-track-v1-multi";
  doc["recordingId"] = "V7";
  doc["experimentId"] = "P1";
  doc["trackingConfig"] = tracking_config;
  doc["primaryIdentityId"] = fishes.empty() ? Value() : Value(fishes.front().id);
  doc["track_data"] = fishes.empty() ? Value::array() : Value(fishes.front().rows);
  Value ids = Value::array();
  for (const auto& f : fishes) {
    Value e = Value::object();
    e["identityId"] = f.id;
    e["track_data"] = f.rows;
    e["qc"] = Value::object({{"rowCount", static_cast<std::int64_t>(f.rows.size())}});
    ids.push_back(std::move(e));
  }
  doc["identities"] = std::move(ids);
  doc["schoolTrackingSummary"] = Value::object({{"identityCount", static_cast<std::int64_t>(fishes.size())}});
  return doc;
}

// The flat variant: every row in one top-level list.
inline Value flat_document(const std::vector<Fish>& fishes) {
  Value doc = Value::object();
  doc["recordingId"] = "V7";
  Value rows = Value::array();
  for (const auto& f : fishes)
    for (const auto& r : f.rows) rows.push_back(r);
  doc["track_data"] = std::move(rows);
  return doc;
}

}  // namespace zorvela::identity_audit::fixture
