#pragma once
// Bringing the private runtime into a usable state, and the two front-end commands.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "dependency_manager/setup_progress.h"
#include "runtime_python/readiness.h"

namespace zorvela::runtime {

// A step of the repair failed; what() is the sentence for the front end.
class RepairFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs to completion with stdin discarded; output text, or throws RepairFailure
// "<label> could not start: ..." / "<label> failed.\n<last 8000 characters>".
std::string run_setup_command(proc::SpawnOptions command, const std::string& label);

struct RuntimeRepairJob {
  SetupProgressReporter reporter;
  bool install_python = false;
  bool include_gpu = false;
  std::optional<std::filesystem::path> installer;
};

struct RuntimeRepairOutcome {
  bool ready = false;
  std::string summary;
  std::string log_tail;
  RuntimeReadiness readiness;
};

RuntimeRepairOutcome run_runtime_repair_job(const RuntimeRepairJob& job);

// local_repair_runtime: {"installPython": bool, "includeGpu": bool}; the outcome
// object, or throws with the failure sentence (std::invalid_argument for bad arguments).
json::Value local_repair_runtime(const json::Value& args, EventEmitter emit);
json::Value local_get_runtime_readiness();

}  // namespace zorvela::runtime
