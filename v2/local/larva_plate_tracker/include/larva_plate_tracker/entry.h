#pragma once
// The one entry of plate-larva tracking: which plate detector runs a task.
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace zorvela::larva_plate {
struct RunRequest;
}

namespace zorvela::larva_plate_tracker {

inline constexpr const char* MODEL_ID = "zorvela-fry-plate-pose-v17";
inline constexpr const char* MODEL_FILENAME = "zorvela-fry-plate-pose-v17.onnx";
inline constexpr const char* V57_MODEL_ID = "zorvela-fry-plate-pose-v57";
inline constexpr const char* RUNTIME_VERSION = "zorvela-fry-plate-one-pass-v3";
inline constexpr const char* FAST_DECODER_ID = "v17_supervised_keypoints_connected_body_v1";
inline constexpr const char* SCIENTIFIC_PROFILE_ID = "fry-plate-individual-v1";
inline constexpr int INPUT_SIZE = 192;
inline constexpr double BODY_THRESHOLD = 0.55;
inline constexpr double BACKGROUND_QUANTILE = 0.85;
inline constexpr int BACKGROUND_SAMPLES = 41;
inline constexpr double BACKGROUND_WINDOW_SECONDS = 30.0;
inline constexpr double BLOCK_SECONDS = 30.0;

// A module that is not there (ModuleNotFoundError in Python).
struct ModuleUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Python's str() of a task value: text unchanged, None, True/False, numbers,
// lists and maps as repr() writes them.
std::string task_text(const json::Value& v);

enum class Branch { V17, V57 };

struct Dispatch {
  Branch branch;
  std::string fish_root;  // <scenario_package_root>/fish when that folder exists
};

// Throws std::invalid_argument("Unsupported fry plate detector profile: <text>").
Dispatch dispatch(const json::Value& task, const std::string& fish_root);

// Loads the plate runtime's library (first call only) and runs the V57 plate
// run; throws ModuleUnavailable("No module named 'larva_plate_runtime'") when
// the library is not installed beside ours.
json::Value run_v57(const larva_plate::RunRequest& request);

// The whole entry for callers in C++: dispatches on the request's task and
// fish root, then runs the older plate run or the plate runtime's. Errors as
// dispatch, run_v17 and run_v57 raise them.
json::Value run_fry_plate_tracking(larva_plate::RunRequest request);

}  // namespace zorvela::larva_plate_tracker
