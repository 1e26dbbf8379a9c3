#pragma once
// The tracker's run-state variables by name, for a caller outside the run (the
// module's Python names): while a run goes on in this process, the run's own
// values, read and assigned between two frames; else the last run's, or the
// start values before any run. A name a run sets only in some cases has no
// value (nullopt) until then.
#include <optional>
#include <string>
#include <vector>

#include "common/pyrepr.h"

namespace zorvela::sidepair_tracker {

struct RunVariableName {
  std::string name;
  bool assignable = true;
};

const std::vector<RunVariableName>& run_variable_names();
// Throws std::out_of_range for a name not in the list.
std::optional<pyrepr::Value> run_variable(const std::string& name);
// Throws std::invalid_argument for a value of the wrong kind, with the text
// the caller reports.
void set_run_variable(const std::string& name, const pyrepr::Value& value);

}  // namespace zorvela::sidepair_tracker
