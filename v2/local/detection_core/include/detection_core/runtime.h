#pragma once
// GPU library preparation, CPU thread settings and the runtime probe.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::onnx {
class SessionOptions;
}

namespace zorvela::detection_core {

inline constexpr int MAX_CPU_INFERENCE_THREADS = 32;
inline constexpr int MOBILE_TEMPORAL_CPU_INFERENCE_THREADS = 8;

// Makes the NVIDIA libraries findable before a GPU session is made. This
// platform offers no DLL-directory registration, so no folder is found or
// registered; the first call marks the runtime prepared. Returns the folders found.
std::vector<std::string> prepare_cuda_runtime(bool strict = false);
bool cuda_runtime_prepared();
// Registration and library handles kept for the process (none on this platform).
const std::vector<const void*>& cuda_runtime_handles();

// ZORVELA_CPU_INFERENCE_THREADS when it parses as an integer (clamped to
// 1..32), else the processor count, lowered to automatic_cap when given.
int recommended_cpu_inference_threads(std::optional<std::int64_t> automatic_cap = std::nullopt);
int configure_cpu_throughput(onnx::SessionOptions& options, std::optional<std::int64_t> automatic_cap = std::nullopt);
void disable_thread_spinning(onnx::SessionOptions& options);

// Which ONNX Runtime package is installed: the first of "onnxruntime-gpu",
// "onnxruntime-directml", "onnxruntime" among the installed distributions'
// names (lower-cased). The session in use is the build's own either way.
std::optional<std::string> onnxruntime_distribution(const std::set<std::string>& installed_names);

// The nine-key report of whether the detector will run on the GPU, and why
// not; package is what onnxruntime_distribution found.
json::Value probe_detector_runtime(const std::optional<std::string>& fish_dir = std::nullopt,
                                   const std::optional<std::string>& package = std::nullopt);

}  // namespace zorvela::detection_core
