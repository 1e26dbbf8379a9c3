#pragma once
// The tracking settings that camera tracking and recorded-video jobs share:
// the compute mode stored in the application data, the CUDA check, and the
// gate of built-in scenarios and scenario packages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "capture_feeds/outcome.h"

namespace zorvela::feeds {

// ---- Compute settings and the scenario gate ----
// "gpu", or "cpu" for cpu, cpu_only and cpu-only (trimmed, any case); none otherwise.
std::optional<std::string> parse_tracking_compute_mode(std::string_view text);
std::filesystem::path tracking_compute_settings_path(const std::filesystem::path& app_data);
// Whether a job's CUDA session could be made here: a listed NVIDIA device and
// an OpenCV with a CUDA target; asked once per process.
bool cuda_device_usable();
// The mode when none is stored: "gpu" only where a CUDA session can be made.
std::string default_tracking_compute_mode(bool cuda_usable);
// The mode of <app data>/tracking-compute.json (a u32 "schemaVersion" and a
// valid "mode"); none for anything missing or unreadable.
std::optional<std::string> stored_tracking_compute_mode(const std::filesystem::path& app_data);
// The stored mode, else the default for this computer.
std::string load_tracking_compute_mode(const std::filesystem::path& app_data);
// A "gpu" mode that cannot be honoured for the task's scenario, refused before the start.
inline constexpr const char* kShoalNeedsCpuMode =
    "The compute mode is GPU, but this computer has no usable CUDA device: choose CPU in Settings to track the "
    "adult shoal scenario.";
Outcome check_tracking_compute(const json::Value& task, const std::string& mode, bool cuda_usable);
// The detector device of a mode: "cpu" for a cpu mode, else "auto".
std::string detector_device_for_mode(const std::string& mode);
// The built-in gate: nothing, or "tracking_task_invalid", "tracking_scenario_required",
// "tracking_scenario_detector_mismatch".
Outcome check_tracking_scenario(const json::Value& task);
// Whether the task names a scenario package; a named package that cannot be
// verified here gives "tracking_scenario_package_missing".
Result<bool> parse_tracking_task(json::Value& task);

}  // namespace zorvela::feeds
