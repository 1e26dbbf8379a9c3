#pragma once
// Which detector method produced a measurement: the 37 values of the school
// sidecar's provenance columns and the 15 method fields of every track row.
#include <string>
#include <vector>

#include "base/json.h"
#include "common/pyrepr.h"
#include "sidepair_tracker/run_state.h"

namespace zorvela::sidepair_tracker {

// One provenance value: its name, the configuration key it is read from
// (nullptr where it is worked out) and what a missing key gives.
struct ProvenanceEntry {
  const char* name;
  const char* key;
  json::Value fallback;
};
const std::vector<ProvenanceEntry>& school_detector_provenance_entries();
const std::vector<ProvenanceEntry>& detector_method_provenance_entries();

// The 37 column names, in the order of the values below.
const std::vector<std::string>& school_detector_provenance_columns();

std::vector<json::Value> school_detector_provenance_values(const DetectionSetUp& state);
// An ordered mapping of 15 entries, new at every call.
pyrepr::Value detector_method_provenance(const DetectionSetUp& state);

}  // namespace zorvela::sidepair_tracker
