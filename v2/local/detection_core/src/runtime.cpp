/*
 * Works out how many CPU threads inference should use and whether the detector can really run on
 * the GPU, which it reports as JSON. The probe moves through stages in a fixed order: CUDA
 * provider offered, model file present, session created, one blank inference completed. It stops
 * at the first stage that fails and puts the reason in the report's detail field. The thread
 * helpers only write into the caller's SessionOptions, so they must run before a session is
 * created from those options.
 */
#include "detection_core/runtime.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <opencv2/core.hpp>

#include "base/pyvalue.h"
#include "base/text.h"
#include "common/onnx_session.h"
#include "detection_core/profiles.h"
#include "detection_core/task_values.h"

namespace zorvela::detection_core {

namespace {
// Set by the first prepare_cuda_runtime() call and not cleared here, so later calls return early.
bool g_prepared = false;
std::vector<const void*> g_handles;

bool offered(const std::vector<std::string>& providers, const char* name) {
  return std::find(providers.begin(), providers.end(), name) != providers.end();
}
}  // namespace

std::vector<std::string> prepare_cuda_runtime(bool strict) {
  // No DLL-directory registration here: no folders, no PATH change. The
  // stand-in offers no preloading either, so nothing else runs once prepared.
  std::vector<std::string> folders;
  if (g_prepared) return folders;
  g_prepared = true;
  return folders;
}

bool cuda_runtime_prepared() { return g_prepared; }
const std::vector<const void*>& cuda_runtime_handles() { return g_handles; }

// An environment value that parses as an integer wins and skips automatic_cap; it is only clamped,
// so "0" gives 1. Blank or non-numeric text falls through to hardware detection.
int recommended_cpu_inference_threads(std::optional<std::int64_t> automatic_cap) {
  const char* raw = std::getenv("ZORVELA_CPU_INFERENCE_THREADS");
  // getenv returns null for an unset variable, and a string must not be built from null.
  std::string text(text::py_strip(raw ? raw : ""));
  if (!text.empty()) {
    if (auto value = py::parse_int(text)) {
      return static_cast<int>(std::clamp<std::int64_t>(*value, 1, MAX_CPU_INFERENCE_THREADS));
    }
  }
  // hardware_concurrency() may return 0 when the count is unknown, which would leave no thread to
  // run on.
  std::int64_t detected = std::thread::hardware_concurrency();
  if (detected <= 0) detected = 1;
  detected = std::clamp<std::int64_t>(detected, 1, MAX_CPU_INFERENCE_THREADS);
  // A cap of 0 or less is raised to 1 first, so the result stays at least 1.
  if (automatic_cap) detected = std::min(detected, std::max<std::int64_t>(1, *automatic_cap));
  return static_cast<int>(detected);
}

int configure_cpu_throughput(onnx::SessionOptions& options, std::optional<std::int64_t> automatic_cap) {
  int count = recommended_cpu_inference_threads(automatic_cap);
  options.intra_op_num_threads = count;
  disable_thread_spinning(options);
  return count;
}

// With "0" idle workers block instead of busy-waiting, which leaves the CPU to other threads.
void disable_thread_spinning(onnx::SessionOptions& options) {
  try {
    options.add_session_config_entry("session.intra_op.allow_spinning", "0");
    options.add_session_config_entry("session.inter_op.allow_spinning", "0");
  } catch (const std::exception&) {
    // Options that take no entries keep the default spin policy.
  }
}

// The order of the names is the priority: a set holding both "onnxruntime" and "onnxruntime-gpu"
// gives the GPU name.
std::optional<std::string> onnxruntime_distribution(const std::set<std::string>& installed_names) {
  for (const char* name : {"onnxruntime-gpu", "onnxruntime-directml", "onnxruntime"})
    if (installed_names.count(name)) return std::string(name);
  return std::nullopt;
}

json::Value probe_detector_runtime(const std::optional<std::string>& fish_dir,
                                   const std::optional<std::string>& package) {
  json::Value report = json::Value::object();
  // Each key is filled in before the first check, so early returns carry the same set of keys as a
  // full run.
  report["onnxruntime_available"] = false;
  report["onnxruntime_version"] = nullptr;
  report["onnxruntime_package"] = package ? json::Value(*package) : json::Value();
  report["cuda_provider_offered"] = false;
  report["gpu_available"] = false;
  report["inference_probe_completed"] = false;
  report["active_provider"] = nullptr;
  report["device_name"] = "CPU";
  report["detail"] = nullptr;

  // The stand-in is linked in, so it is always "importable"; it is no
  // release of ONNX Runtime and declares no version of one.
  report["onnxruntime_available"] = true;
  report["active_provider"] = onnx::kCpuProvider;
  if (!offered(onnx::available_providers(), onnx::kCudaProvider)) {
    report["detail"] =
        "ONNX Runtime exposes no CUDA provider, so the detector runs entirely on the CPU. Install the optional GPU "
        "runtime (local/requirements-gpu-cu128.txt) to use the graphics card.";
    return report;
  }
  report["cuda_provider_offered"] = true;
  auto profile = profile_config(DEFAULT_DETECTOR_PROFILE_ID, fish_dir, 1);
  std::string path = profile["model_path"].get<std::string>();
  if (!std::filesystem::is_regular_file(path)) {
    report["detail"] = "The CUDA provider is present, but the detector model is missing: " + path;
    return report;
  }
  try {
    prepare_cuda_runtime(false);
    onnx::SessionOptions options;
    options.log_severity_level = 3;
    disable_thread_spinning(options);
    // The list is in order of preference. With the CPU as second choice a session may be created
    // without CUDA, hence the check of the first active provider below.
    auto session = onnx::InferenceSession::from_file(path, options, {onnx::kCudaProvider, onnx::kCpuProvider});
    std::string provider = session->get_providers().front();
    report["active_provider"] = provider;
    if (provider == onnx::kCudaProvider) {
      if (session->get_inputs().empty()) throw std::runtime_error("the model has no input");
      const auto& input = session->get_inputs().front();
      std::vector<int> shape;
      // A dimension without a fixed value becomes 1, so (unknown, 3, 320, 320) is probed as
      // 1x3x320x320.
      for (const auto& d : input.shape) shape.push_back(d.value ? static_cast<int>(*d.value) : 1);
      cv::Mat zeros(static_cast<int>(shape.size()), shape.data(), CV_32F, cv::Scalar(0));
      session->run(input.name, zeros);
      report["inference_probe_completed"] = true;
    }
    // Creating a session is not enough: the GPU counts as available only after the blank run has
    // returned.
    bool gpu = provider == onnx::kCudaProvider && report["inference_probe_completed"].get<bool>();
    report["gpu_available"] = gpu;
    report["device_name"] = gpu ? "GPU (CUDA)" : "CPU";
    if (!gpu) {
      report["detail"] =
          "The CUDA provider is installed but did not initialize for a real session, so the detector falls back to "
          "the CPU. Check the NVIDIA driver and the CUDA/cuDNN wheels.";
    }
  } catch (const std::exception& e) {
    // If the run throws, active_provider may already name CUDA, but gpu_available is still false
    // and device_name still "CPU".
    report["detail"] = std::string("CUDA session initialization failed: ") + e.what();
  }
  return report;
}

}  // namespace zorvela::detection_core
