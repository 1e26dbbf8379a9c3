/*
 * Takes a small generated video through the real job script and tracker, from stored segments to
 * published artifacts. The runtime is laid out from the build's own folder, and the job is put
 * into the store by hand, already running, so neither upload nor queue takes part. run_task_sync
 * then drives run_tracking_job to its end on the test's thread. The checks cover which artifacts
 * appear and that the output folder is gone, not how accurate the track is.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/digest.h"
#include "base/job_folder.h"
#include "testing/support.h"
#include "worker/error.h"
#include "worker/runner.h"
#include "worker/store.h"
#include "worker/task_sync.h"

namespace w = zorvela::worker;
namespace fs = std::filesystem;
namespace json = zorvela::json;
using zorvela::testing::read_text;
using zorvela::testing::TempDir;

namespace {

// The built job script and tracker laid out as a runtime root: local/ with the
// job script, fish/ beside it with the tracker and the product's networks.
fs::path install_built_runtime(const fs::path& root) {
  const fs::path built = ZORVELA_TEST_LOCAL_DIR;
  const fs::path local = root / "v2" / "local", fish = root / "fish";
  fs::create_directories(local);
  fs::create_directories(fish);
  for (const auto& e : fs::directory_iterator(built)) {
    const std::string name = e.path().filename().string();
    // The launcher is copied: the interpreter would follow a link to the build's own folder.
    if (name == "video_track_driver.py") fs::copy_file(e.path(), local / name);
    // Every compiled module as an installed runtime holds them: the job script
    // binds its neighbours at load; the tracker goes to fish/.
    if (name.find(".cpython") == std::string::npos || !name.ends_with(".so")) continue;
    // rfind with position 0 matches the prefix only. The job script never gets this far, because
    // its name holds no .cpython and the check above skips it.
    if (name.rfind("sidepair_tracker.", 0) == 0) fs::create_symlink(e.path(), fish / name);
    else fs::create_symlink(e.path(), local / name);
  }
  fs::create_directory_symlink(built / "lib", local / "lib");
  fs::create_directory_symlink(built / "lib", fish / "lib");
  // A model folder that the build does not have gets no link, and the layout is still returned.
  for (const char* models : {"detectors", "fishmodels"})
    if (fs::is_directory(built / models)) fs::create_directory_symlink(built / models, fish / models);
  // The runtime root is v2 and not root: local/ lies inside it, while fish/ stands next to it.
  return root / "v2";
}

}  // namespace

// A generated clip stored as segments runs through the real job script and
// tracker to published results.
TEST(TrackingRunnerReal, GeneratedClipThroughTheJobScript) {
  w::Runtime::ensure();
  TempDir dir;
  std::string classifier;
  // With several .keras files the last one listed is taken. Only the file name goes into the task;
  // the file itself is reached through the fishmodels link.
  for (const auto& e : fs::directory_iterator(fs::path(ZORVELA_TEST_LOCAL_DIR) / "fishmodels"))
    if (e.path().extension() == ".keras") classifier = e.path().filename().string();
  ASSERT_FALSE(classifier.empty()) << "the build lays the product's pose classifier into the runtime";

  const fs::path clip = dir / "clip.avi";
  {
    // The inner scope matters: the writer's destructor finishes the AVI file, and read_text below
    // must see the finished file.
    cv::VideoWriter writer(clip.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
    for (int i = 0; i < 20; ++i) {
      // cv::Mat takes rows before columns, so 48 by 64 here matches cv::Size(64, 48) of the
      // writer.
      cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(200, 200, 200));
      // The dark ellipse moves two pixels a frame, its centre going from x = 10 to x = 48. With a
      // half-width of 6 it covers at most x = 4 to 54 and stays inside the 64 pixel frame.
      cv::ellipse(frame, cv::Point(10 + i * 2, 24), cv::Size(6, 2), 0, 0, 360, cv::Scalar(30, 30, 30), -1);
      writer.write(frame);
    }
  }
  const std::string source = read_text(clip);

  auto store = std::make_shared<w::JobStore>();
  store->data_root = (dir / "data").string();
  fs::create_directories(dir / "data" / "jobs");
  auto context = std::make_shared<w::WorkerContext>();
  context->runtime_root = install_built_runtime(dir / "install").string();
  context->python = "/usr/bin/python3";
  context->instance_id = "real-run";
  context->compute_mode = w::ComputeMode::Cpu;

  w::LocalJob job;
  job.id = "00000000-0000-4000-8000-00000000real";
  job.client_id = "desk";
  // The status is set directly because no queue starts this job. The store takes progress figures
  // only for a running job.
  job.status = "running";
  job.manifest.video.source_filename = "clip.avi";
  job.manifest.video.source_video_id = "video-1";
  job.manifest.video.source_bytes = source.size();
  job.manifest.video.source_sha256 = zorvela::sha256_hex(source);
  job.manifest.task = json::Value{{"experiment_scenario_id", "adult_tank_side"},
                                  {"detector_profile_id", "zorvela-zezivo-duridaze-rozi-v2-adult-side"},
                                  {"ramka", "4:4:40:56"},
                                  {"keras1", classifier}};
  // Rounding up gives at most three segments: 10 bytes would make pieces of 4, 4 and 2.
  const std::size_t piece = (source.size() + 2) / 3;
  for (std::uint32_t i = 0; i * piece < source.size(); ++i) {
    const std::string bytes = source.substr(i * piece, piece);
    w::SegmentDescriptor s;
    s.index = i;
    s.byte_length = bytes.size();
    s.sha256 = zorvela::sha256_hex(bytes);
    job.manifest.segments.push_back(s);
    // Creates the missing source folders itself, so only data/jobs had to be made beforehand.
    w::store_verified_file_now(w::find_manifest_segment(store->data_root, job, i), bytes, s.sha256);
  }
  store->state.jobs[job.id] = job;

  w::TrackingOutcome outcome;
  try {
    outcome = w::run_task_sync(w::run_tracking_job(job, context, store, {}));
  } catch (const w::WorkerError& e) {
    // The tracker's own output is added to the failure, because the temporary folder that holds
    // the logs is removed with the test.
    const auto paths = w::tracking_run_paths(store->data_root, job, *context);
    FAIL() << w::full_text(e) << "\n"
           << read_text(fs::path(paths.logs_folder) / zorvela::job_folder::kTrackerStdoutLog)
           << read_text(fs::path(paths.logs_folder) / zorvela::job_folder::kTrackerStderrLog);
  }
  std::vector<std::string> names;
  for (const auto& a : outcome.artifacts) names.push_back(a.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "trajectory.track"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "runtime-status.json"), names.end());
  // After a successful run the tracker's working output is gone and only the published copies
  // remain.
  EXPECT_FALSE(fs::exists(w::tracking_run_paths(store->data_root, job, *context).track_output_folder));
  const std::string track = read_text(w::artifact_path(store->data_root, job.id, "trajectory.track"));
  EXPECT_NE(track.find("'num'"), std::string::npos) << track.substr(0, 300);
}
