#pragma once
// The runtime manifest: which detector builds, tracking sources and packages
// this runtime really holds, checked against the digests the product declares,
// the compute provider a real session found, and a fingerprint of it all.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace zorvela::env_inventory {

inline constexpr const char* CONTRACT = "zorvela-fish-tracking-worker-v1";
inline constexpr const char* RODIZA_PROFILE_ID = "zorvela-adult-shoal-side-v1";
inline constexpr const char* RODIZA_MODEL_FILE = "zorvela-rodiza-v19-adult-shoal-side.onnx";

// The shipped encoder (models/detectors); a test holds these to its bytes.
inline constexpr const char* RODIZA_MODEL_SHA256 = "3eb81c352beca47841cef436de4f2d7b6c1bb082b5360714bc68a87375d9d99e";
inline constexpr std::int64_t RODIZA_MODEL_BYTES = 787794;

struct Paths {
  std::filesystem::path v2_root;          // the runtime root (parent of "local")
  std::filesystem::path repository_root;  // its parent
  std::filesystem::path fish_dir;         // repository_root / "fish"
};
// From the module's own file: links resolved, then its folder's parent.
Paths paths_from_module_file(const std::filesystem::path& module_file);

// The artefact record of one file against a declared digest and size.
json::Value artifact(const std::filesystem::path& path, const std::optional<std::string>& expected_sha256,
                     const std::optional<std::int64_t>& expected_bytes);
std::optional<std::string> release_version(const std::filesystem::path& v2_root);
json::Value pose_model(const std::filesystem::path& fish_dir);
// Loads the RodiZA graph and runs it once on zeros; the record says whether it answered (1, 256).
json::Value probe_rodiza_encoder(const std::filesystem::path& path);
std::string runtime_fingerprint(const json::Value& report);

// The file whose digest stands for a tracking module's code: its C++ library
// when the build has one, else the script at its usual place.
std::filesystem::path runtime_file(const Paths& paths, const std::string& module, const std::filesystem::path& script);

// What the inventory reads of the imported detection core.
struct DeclaredModel {
  std::string id;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> bytes;
};
struct DetectionCore {
  std::array<DeclaredModel, 6> models;  // ZFD1, ZFD2R1, temporal top, temporal side, plate V17, plate V57
  DeclaredModel verifier;               // the ZFD2R1 fishness verifier (its id unused)
  std::string default_detector_id;
  // probe_detector_runtime(fish_dir); an ordinary failure throws ProbeFailure.
  std::function<json::Value(const std::filesystem::path&)> probe_runtime;
};

// An ordinary error of the interpreter (import, probe), carried as its message.
struct OrdinaryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Environment {
  Paths paths;
  std::string python_version;
  // __version__ of a package, or nullopt.
  std::function<std::optional<std::string>(const std::string&)> module_version;
  // Imports the detection core; an ordinary import failure throws OrdinaryError.
  std::function<DetectionCore()> import_detection_core;
  std::string rodiza_sha256 = RODIZA_MODEL_SHA256;
  std::int64_t rodiza_bytes = RODIZA_MODEL_BYTES;
  std::function<json::Value(const std::filesystem::path&)> probe_rodiza = probe_rodiza_encoder;
};

json::Value build_manifest(const Environment& env);
// One line of ASCII: ", " and ": " separators, every character outside 0x20-0x7E escaped.
std::string manifest_line(const json::Value& manifest);

}  // namespace zorvela::env_inventory
