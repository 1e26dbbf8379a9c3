/*
 * Sets up a RuntimeSupervisor over JobFixture's application data folder and supplies the plans and
 * readers its tests share. target() makes the entries that plan() wraps into the JSON text for
 * start_tracking_batch, while state_file() reads back what reached the disk and event_types()
 * reduces it to an ordered list of names. Members are built in declaration order, so the folder's
 * owner exists before the feeds and the supervisor that take its path, and all three still exist
 * while the destructor body runs.
 */
#pragma once
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <sstream>

#include "../../capture_feeds/tests/job_fixture.h"
#include "runtime_supervisor/supervisor.h"

namespace zorvela::testing {

struct SupervisorFixture {
  JobFixture fx;
  feeds::CaptureFeedManager feeds{fx.app_data()};
  supervisor::RuntimeSupervisor sup{fx.app_data(), feeds, {std::chrono::milliseconds(30)}};

  // Ends every job that a test left registered, once the workers are gone
  // (a worker would count the ended job failed and start the next).
  ~SupervisorFixture() {
    sup.begin_shutdown();
    sup.wait_for_workers(std::chrono::seconds(10));
    std::ostringstream quiet;
    sup.stop_all_jobs(quiet);
  }

  // A short real clip.
  std::filesystem::path make_video(const std::string& name, int frames) {
    const auto path = fx.root() / "videos" / name;
    std::filesystem::create_directories(path.parent_path());
    cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
    for (int i = 0; i < frames; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(i * 10, 40, 200)));
    writer.release();
    return path;
  }

  static json::Value target(const std::string& video, const json::Value& task) {
    return {{"groupId", "g1"},          {"groupName", "Group"},       {"sourceVideoId", "src-" + video},
            {"trackingVideoId", video}, {"filename", video + ".avi"}, {"arenaName", "A1"},
            {"taskData", task}};
  }
  static std::string plan(const std::string& project, const json::Value& targets, const std::string& fp = "fp") {
    // Both counts come from the target list and so agree with it; a test of inconsistent counts
    // has to change the document afterwards.
    json::Value p = {{"projectId", project},         {"scope", "project"},         {"groupCount", 1},
                     {"videoCount", targets.size()}, {"jobCount", targets.size()}, {"skippedTrackedCount", 0},
                     {"targets", targets},           {"fingerprint", fp}};
    return json::dumps(p);
  }

  json::Value state_file() const { return json::loads(read_text(supervisor::supervisor_state_path(fx.app_data()))); }
  static std::vector<std::string> event_types(const json::Value& state, bool collapse_progress = true) {
    std::vector<std::string> out;
    for (const auto& e : state["events"]) {
      std::string t = e["eventType"].get<std::string>();
      // How many progress events a job leaves depends on polling, so a run of them counts once:
      // progress, progress, completed becomes progress, completed.
      if (collapse_progress && t == "tracking.job.progress" && !out.empty() && out.back() == t) continue;
      out.push_back(t);
    }
    return out;
  }
};

}  // namespace zorvela::testing
