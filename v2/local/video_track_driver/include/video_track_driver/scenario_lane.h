#pragma once
// The in-process lanes' shared start (the scenario package's callable and the
// job's live preview) and the signed scenario package run. The package's code
// runs in the job's interpreter: ScenarioRuntime is that interpreter's side,
// supplied by the extension module.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "video_track_driver/scenario_loader.h"

namespace zorvela::gpu_lease {
class GpuLease;
}
namespace zorvela::track_preview {
class TrackPreview;
class SourceFrameSampler;
}  // namespace zorvela::track_preview

namespace zorvela::video_track_driver {

struct RunContext;
class TrackPreviewStatusPublisher;

// An ordinary error raised by interpreter code: what() is its text; the
// extension module raises `original` (the very object) again at the top.
class ForeignError : public std::runtime_error {
 public:
  ForeignError(const std::string& text, std::shared_ptr<void> original)
      : std::runtime_error(text), original_(std::move(original)) {}
  const std::shared_ptr<void>& original() const { return original_; }

 private:
  std::shared_ptr<void> original_;
};

// The runtime's interruption error: a stop on request.
class ScenarioInterrupted : public ForeignError {
 public:
  using ForeignError::ForeignError;
};

// A request to end the process (SystemExit and its kin). Deliberately no
// std::exception, so that no lane guard takes it for an ordinary error.
struct ProcessExitRequest {
  std::shared_ptr<void> original;
};

struct ScenarioProgress {
  double frames = 0;
  double total_frames = 0;
  std::optional<double> source_fps;
  std::string phase;
  json::Value runtime_telemetry;  // an object
};

struct ScenarioCallArgs {
  json::Value task_data;
  std::filesystem::path v2_root;
  std::filesystem::path package_root;
  std::function<void(const ScenarioProgress&)> progress;
  std::function<bool()> cancelled;
  // Only when the callable declares preview_frame and the job has a publisher.
  TrackPreviewStatusPublisher* preview_frame = nullptr;
};

// What the lane reads back from the callable's result mapping.
struct ScenarioResult {
  std::int64_t frames = 0;
  double processing_fps = 0.0;
  double source_fps = 0.0;
  std::string provider;
  json::Value mapping;
};

class ScenarioCallable {
 public:
  virtual ~ScenarioCallable() = default;
  // A parameter named exactly preview_frame (a catch-all does not count).
  virtual bool declares_preview_frame() = 0;
  // Throws ScenarioInterrupted, ForeignError or ProcessExitRequest.
  virtual ScenarioResult call(const ScenarioCallArgs& args) = 0;
};

class ScenarioRuntime {
 public:
  virtual ~ScenarioRuntime() = default;
  // Executes the verified entry file as a fresh module and returns its
  // callable; ScenarioCheckError for the unloadable and missing codes.
  virtual std::unique_ptr<ScenarioCallable> load(const VerifiedScenarioEntry& entry) = 0;
};

// The package's callable, or null when the task asks for no package.
std::unique_ptr<ScenarioCallable> load_signed_scenario_tracking_callable(const json::Value& task_data,
                                                                         ScenarioRuntime* runtime);

// Lives from the lease to the end of the process: the loader's result and the
// job's preview transport, which the later in-process lanes use as well.
class SignedScenarioLane {
 public:
  SignedScenarioLane(const RunContext& ctx, gpu_lease::GpuLease& lease, ScenarioRuntime* runtime);
  ~SignedScenarioLane();
  SignedScenarioLane(const SignedScenarioLane&) = delete;
  SignedScenarioLane& operator=(const SignedScenarioLane&) = delete;

  bool has_package() const { return package_ != nullptr; }
  // Hands the job to the package; the run's exit status. Ordinary errors are
  // recorded and thrown again.
  int run();

  // Null without a transport.
  track_preview::TrackPreview* preview() { return preview_.get(); }
  TrackPreviewStatusPublisher* preview_publisher() { return publisher_.get(); }
  // A source frame for viewers of runtimes that render none.
  void publish_compatibility_frame(std::int64_t frames);

 private:
  void start_preview();
  void report_progress(const ScenarioProgress& p);

  const RunContext& ctx_;
  gpu_lease::GpuLease& lease_;
  std::unique_ptr<ScenarioCallable> package_;
  std::string scenario_id_;
  std::unique_ptr<track_preview::TrackPreview> preview_;
  std::unique_ptr<TrackPreviewStatusPublisher> publisher_;
  std::mutex sampler_lock_;
  std::unique_ptr<track_preview::SourceFrameSampler> sampler_;
  std::mutex meter_lock_;
  struct Meter;
  std::unique_ptr<Meter> meter_;
  bool supports_frame_callback_ = false;
};

}  // namespace zorvela::video_track_driver
