/*
 * Settles whether tracking runs on the GPU or the processor, and which tracking tasks may start. A
 * valid mode stored in the application-data folder wins; otherwise the mode follows whether CUDA
 * works on this machine, and the detector's device string follows from the mode. The task checks
 * are separate: two answer with an error text, or an empty optional when they have no objection,
 * and one demands the package identity fields before it hands the task to the scenario registry.
 */
#include "capture_feeds/tracking_settings.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <opencv2/dnn.hpp>

#include "base/atomic_file.h"
#include "base/cuda_device.h"
#include "base/record_codec.h"
#include "base/text.h"
#include "base/utf8.h"
#include "scenario_registry/registry.h"

namespace zorvela::feeds {

namespace fsys = std::filesystem;

// ---- Compute settings and the scenario gate ----

std::optional<std::string> parse_tracking_compute_mode(std::string_view text) {
  // Trimming and lowering come first, so " CPU-Only " is read as "cpu".
  const std::string mode = text::lower(text::trim_unicode(text));
  if (mode == "gpu") return mode;
  if (mode == "cpu" || mode == "cpu_only" || mode == "cpu-only") return std::string("cpu");
  return std::nullopt;
}

fsys::path tracking_compute_settings_path(const fsys::path& app_data) { return app_data / "tracking-compute.json"; }

// The answer is computed on the first call and kept for the life of the process, so a later change
// to the devices shows only after a restart.
bool cuda_device_usable() {
  // The jobs' inference runs on OpenCV's DNN module: a device alone is not
  // enough, the library has to offer a CUDA target too.
  static const bool usable = [] {
    try {
      const auto targets = cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA);
      if (std::find(targets.begin(), targets.end(), cv::dnn::DNN_TARGET_CUDA) == targets.end()) return false;
    } catch (const std::exception&) {
      return false;
    }
    return gpu::cuda_device_listed();
  }();
  return usable;
}

std::string default_tracking_compute_mode(bool cuda_usable) { return cuda_usable ? "gpu" : "cpu"; }

// A missing file, bad UTF-8, broken JSON or a wrong field all give an empty optional, so the
// caller falls back to the default instead of failing.
std::optional<std::string> stored_tracking_compute_mode(const fsys::path& app_data) {
  const auto read = fs::try_read_file(tracking_compute_settings_path(app_data).string());
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!utf8::valid(text)) return std::nullopt;
  json::Value doc;
  try {
    doc = records::from_text<json::Value>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  const auto version = doc.find("schemaVersion");
  const auto mode = doc.find("mode");
  // The version must be an integer from 0 to 4294967295; 1.0, -1 and 4294967296 are refused.
  // Unsigned values are compared as unsigned, because reading a very large one as signed could
  // turn it negative.
  const bool u32 = version != doc.end() && version->is_number_integer() &&
                   (version->is_number_unsigned()
                        ? version->get<std::uint64_t>() <= 0xFFFFFFFFull
                        : version->get<std::int64_t>() >= 0 && version->get<std::int64_t>() <= 0xFFFFFFFFll);
  if (!u32 || mode == doc.end() || !mode->is_string()) return std::nullopt;
  return parse_tracking_compute_mode(mode->get<std::string>());
}

std::string load_tracking_compute_mode(const fsys::path& app_data) {
  if (auto stored = stored_tracking_compute_mode(app_data)) return *stored;
  return default_tracking_compute_mode(cuda_device_usable());
}

Outcome check_tracking_compute(const json::Value& task, const std::string& mode, bool cuda_usable) {
  // Only the shoal lane's identity encoder holds a GPU request to the letter;
  // the detectors fall back to the processor by themselves.
  if (mode != "gpu" || cuda_usable) return std::nullopt;
  if (json::text_member(task, "experiment_scenario_id").value_or("") != "adult_dedor_side") return std::nullopt;
  return std::string(kShoalNeedsCpuMode);
}

// Text that does not parse as a mode gives "auto", the same as "gpu".
std::string detector_device_for_mode(const std::string& mode) {
  return parse_tracking_compute_mode(mode) == std::optional<std::string>("cpu") ? "cpu" : "auto";
}

// A known scenario with a detector outside its list is a mismatch: "adult_tank_top" with
// "zorvela-fry-plate-pose-v57". A scenario that is missing or not in the table gets
// "tracking_scenario_required".
Outcome check_tracking_scenario(const json::Value& task) {
  if (!task.is_object()) return "tracking_task_invalid";
  const std::string scenario = json::text_member(task, "experiment_scenario_id").value_or("");
  const std::string detector = json::text_member(task, "detector_profile_id").value_or("");
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"fry_plate_top", {"zorvela-fry-plate-pose-v17", "zorvela-fry-plate-pose-v57"}},
      {"adult_dedor_side", {"zorvela-adult-shoal-side-v1"}},
      {"adult_tank_side", {"zorvela-zezivo-duridaze-rozi-v2-adult-side"}},
      {"adult_tank_top", {"zorvela-zezivo-duridaze-rozi-atlas-v1-adult-top"}},
  };
  for (const auto& [id, profiles] : table) {
    if (id != scenario) continue;
    if (std::find(profiles.begin(), profiles.end(), detector) == profiles.end())
      return "tracking_scenario_detector_mismatch";
    return std::nullopt;
  }
  return "tracking_scenario_required";
}

// Plain false means that an identity field is missing, empty or not text, or that the gate itself
// said so; a registry exception becomes its code.
Result<bool> parse_tracking_task(json::Value& task) {
  if (!task.is_object()) return false;
  auto digest = task.find("scenario_package_artifact_sha256");
  if (digest == task.end() || !digest->is_string()) return false;
  auto id = json::text_member(task, "scenario_package_id");
  auto version = json::text_member(task, "scenario_package_version");
  if (!id || id->empty() || !version || version->empty()) return false;
  try {
    return scenario::gate_tracking_task(task);
  } catch (const scenario::RegistryError& e) {
    return e.code();
  }
}

}  // namespace zorvela::feeds
