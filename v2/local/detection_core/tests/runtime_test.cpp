/*
 * Checks how the CPU thread count follows ZORVELA_CPU_INFERENCE_THREADS, what CUDA preparation
 * reports, and the runtime probe's report when the model folder does not exist. The thread cases
 * go through the process environment, so a scoped guard sets the variable before the calls and
 * clears it afterwards. The CUDA and probe cases depend on process-wide state and on the machine's
 * hardware, which is why some of their expectations are conditional.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/onnx_session.h"
#include "detection_core/runtime.h"

namespace dc = zorvela::detection_core;

namespace {
// Guards must not nest: the destructor clears the variable instead of restoring an earlier value,
// so the end of an inner guard would also wipe the outer one's setting.
class ThreadEnv {
 public:
  explicit ThreadEnv(const char* value) {
    if (value) {
      setenv("ZORVELA_CPU_INFERENCE_THREADS", value, 1);
    } else {
      unsetenv("ZORVELA_CPU_INFERENCE_THREADS");
    }
  }
  ~ThreadEnv() { unsetenv("ZORVELA_CPU_INFERENCE_THREADS"); }
};
}  // namespace

TEST(CpuThreads, OverrideProcessorCountAndCap) {
  // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1; a
  // machine with 64 threads gives 32.
  const int cpus = std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()), 1, 32);
  {
    ThreadEnv env(nullptr);
    EXPECT_EQ(dc::recommended_cpu_inference_threads(), cpus);
    // The argument is an upper limit on the detected count, and the result never drops below one
    // thread: a limit of 0 still gives 1.
    EXPECT_EQ(dc::recommended_cpu_inference_threads(2), std::min(cpus, 2));
    EXPECT_EQ(dc::recommended_cpu_inference_threads(0), 1);
  }
  // Surrounding blanks, a sign and an underscore between digits are accepted, and numbers out of
  // range are pulled into 1 to 32 rather than rejected.
  const std::pair<const char*, int> overrides[] = {{" 6 ", 6},  {"0", 1},  {"-3", 1},
                                                   {"100", 32}, {"+4", 4}, {"1_0", 10}};
  for (const auto& [text, expected] : overrides) {
    ThreadEnv env(text);
    EXPECT_EQ(dc::recommended_cpu_inference_threads(), expected) << text;
    EXPECT_EQ(dc::recommended_cpu_inference_threads(4), expected) << "the cap never lowers an override";
  }
  // Text that is no whole number counts as if the variable were unset: the result is the processor
  // count, not 1.
  for (const char* text : {"four", "4.5", "", "  "}) {
    ThreadEnv env(text);
    EXPECT_EQ(dc::recommended_cpu_inference_threads(), cpus) << text;
  }
  ThreadEnv env("3");
  zorvela::onnx::SessionOptions options;
  EXPECT_EQ(dc::configure_cpu_throughput(options, 8), 3);
  EXPECT_EQ(options.intra_op_num_threads, 3);
  EXPECT_EQ(options.get_session_config_entry("session.intra_op.allow_spinning"), "0");
  EXPECT_EQ(options.get_session_config_entry("session.inter_op.allow_spinning"), "0");
}

TEST(CudaRuntime, PreparationHasNothingToRegisterHere) {
  // Loading a network earlier in the same process prepares it once; ctest runs this test alone.
  if (!::testing::GTEST_FLAG(filter).empty() && ::testing::GTEST_FLAG(filter) != "*") {
    EXPECT_FALSE(dc::cuda_runtime_prepared());
  }
  EXPECT_TRUE(dc::prepare_cuda_runtime(false).empty());
  // An empty result from the call above is no failure, since preparation still counts as done.
  EXPECT_TRUE(dc::cuda_runtime_prepared());
  EXPECT_TRUE(dc::prepare_cuda_runtime(true).empty());
  EXPECT_TRUE(dc::cuda_runtime_handles().empty());
}

TEST(RuntimeProbe, ReportsTheCpuOutcome) {
  auto report = dc::probe_detector_runtime(std::string("/nonexistent"));
  std::vector<std::string> keys;
  // The comparison covers the order of the keys as well as their names, so moving a field in the
  // report fails here too.
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"onnxruntime_available", "onnxruntime_version", "onnxruntime_package",
                                            "cuda_provider_offered", "gpu_available", "inference_probe_completed",
                                            "active_provider", "device_name", "detail"}));
  EXPECT_EQ(report["onnxruntime_available"], true);
  EXPECT_TRUE(report["onnxruntime_version"].is_null());
  EXPECT_TRUE(report["onnxruntime_package"].is_null());
  EXPECT_EQ(report["gpu_available"], false);
  EXPECT_EQ(report["inference_probe_completed"], false);
  EXPECT_EQ(report["device_name"], "CPU");
  if (zorvela::onnx::cuda_device_present()) {
    // The backend has no CUDA target, so with the model missing the probe stops there.
    EXPECT_EQ(report["cuda_provider_offered"], true);
    EXPECT_EQ(report["detail"],
              "The CUDA provider is present, but the detector model is missing: /nonexistent/detectors/"
              "zorvela-zezivo-duridaze-rozi-v2-adult-side.onnx");
  } else {
    // The same missing folder goes unmentioned on this branch, because the absent provider already
    // settles the detail.
    EXPECT_EQ(report["cuda_provider_offered"], false);
    EXPECT_EQ(report["active_provider"], "CPUExecutionProvider");
    EXPECT_EQ(report["detail"],
              "ONNX Runtime exposes no CUDA provider, so the detector runs entirely on the CPU. Install the optional "
              "GPU runtime (local/requirements-gpu-cu128.txt) to use the graphics card.");
  }
}
