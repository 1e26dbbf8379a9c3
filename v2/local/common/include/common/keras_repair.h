#pragma once
// Repair of historical Keras archives that the reader refuses because of the
// old input-shape key: a private copy is unpacked into a new working folder
// in the system's temporary folder, its config.json is rewritten to the
// current input-shape form, the folder is packed again as "fixed_model.keras"
// and that copy is loaded. The source file is only ever read, and the working
// folder is removed on every way out.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/keras_model.h"

namespace zorvela::keras {

// Name prefix of every working folder.
inline constexpr std::string_view kRepairFolderPrefix = "zorvela-keras-compat-";
// Name of the rebuilt archive inside the working folder.
inline constexpr std::string_view kFixedArchiveName = "fixed_model.keras";

enum class UnsafeMembers {
  Refuse,  // an absolute, ".." or link member fails the repair
  Reduce,  // absolute and ".." parts are dropped so the file lands inside; links still fail
};

struct RepairOptions {
  UnsafeMembers unsafe_members = UnsafeMembers::Refuse;
  // Leave out every file named "fixed_model.keras" at any depth, not only the
  // archive being written.
  bool skip_every_fixed_model = false;
  // When set, a missing config.json fails with this message (std::runtime_error);
  // otherwise the file reader's own error propagates.
  std::optional<std::string> missing_config_message;
  // Receives the progress lines; empty: silent.
  std::function<void(std::string_view)> announce;
  std::optional<std::string> announce_before;  // line before a repair
  std::optional<std::string> announce_after;   // line after a successful repaired load
};

// The pose-class runtime's form: unsafe members refused, silent.
RepairOptions pose_runtime_repair();
// The two-sided tracker's form: unsafe member paths reduced into the folder,
// every "fixed_model.keras" left out, "config.json not found in model archive",
// and the two "[INIT] ..." lines printed on standard output.
RepairOptions tracker_repair();

struct RepairResult {
  std::string config_json;           // the text written over config.json
  std::vector<std::string> members;  // members of fixed_model.keras, in the order added
};

// The configuration repair alone: moves the first input layer's shape from the
// following layer's build_config into its `shape`, then removes every
// build_config and every batch_input_shape inside a `config` object. Returns the
// rewritten text (one line, ", " and ": ", non-ASCII escaped). Errors:
// json::ParseError for bad JSON, std::invalid_argument when an entry it reads
// has the wrong type.
std::string repair_config(std::string_view config_text);

// Unpacks, repairs and rebuilds source in a new working folder, calls
// use(path of fixed_model.keras) while the folder still exists, then removes
// the folder (also when anything fails; errors of the removal are ignored).
RepairResult repair_archive(const std::string& source, const RepairOptions& options,
                            const std::function<void(const std::string& fixed_archive)>& use = {});

// load_model(path); only when that fails with std::invalid_argument naming
// "batch_input_shape", repairs a copy and loads it. The rebuilt config and
// member list go to *repaired when given.
Model load_model_with_fix(const std::string& path, const RepairOptions& options = pose_runtime_repair(),
                          RepairResult* repaired = nullptr);

}  // namespace zorvela::keras
