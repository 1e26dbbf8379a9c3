// Whole driver runs of the ZebraZoom lane, against the outside tool's test
// stand-in package (the one the bridge's own tests use) put on the path.
#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>

#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "scratch_runtime.h"

namespace zorvela::video_track_driver {
namespace {

using testing_support::ScratchRuntime;
namespace stdfs = std::filesystem;
namespace zt = zorvela::testing;

json::Value J(const std::string& text) { return json::loads(text); }

class DriverZebrazoomLane : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver loads the bridge's extension module when the lane is chosen,
    // and the bridge the two modules it binds its records from (the scratch
    // runtime may already hold them).
    const stdfs::path built = ZORVELA_TEST_LOCAL_DIR;
    for (const auto& e : stdfs::directory_iterator(built))
      for (const char* module :
           {"freeswim_bridge.cpython", "body_state_bench_ledger.cpython", "body_state_telemetry.cpython"}) {
        // The link keeps the full file name, since the part after the matched prefix varies with
        // the Python build. symlink_status looks at the link itself, so even a dangling one counts
        // as present and create_symlink is not called on a taken name.
        const stdfs::path link = rt.root() / "v2" / "local" / e.path().filename();
        if (e.path().filename().string().rfind(module, 0) == 0 && !stdfs::exists(stdfs::symlink_status(link)))
          stdfs::create_symlink(e.path(), link);
      }
    // The copy stays off the module path until options() adds it, which lets a test run without
    // the tool.
    stdfs::copy(stdfs::path(ZORVELA_TEST_CURRENT_SOURCE_DIR) / ".." / "freeswim_bridge" / "tests" / "standin",
                rt.root() / "site", stdfs::copy_options::recursive);
    stdfs::create_directories(rt.root() / "videos");
    // The size is width by height, while the Mat below takes rows then columns; both must describe
    // 320x240 frames. Fifty frames at 25 per second make two seconds of video.
    cv::VideoWriter out(video().string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25.0, cv::Size(320, 240));
    cv::Mat frame(240, 320, CV_8UC3, cv::Scalar(20, 40, 60));
    for (int i = 0; i < 50; ++i) out.write(frame);
    // Closes the container now, so the file is complete before a driver process opens it.
    out.release();
    zt::write_text(rt.root() / "config.json", R"({"someKey": 1})");
    zt::write_text(rt.root() / "data.json",
                   R"({"fps": 25, "pixel_size": 1, "first": 1, "last": 3, "HeadPos": [[10, 20], [11.5, 21]],
                       "Heading": [90, 91], "TailPosX": [[1, 2], [3, 4]], "TailPosY": [[5, 6], [7, 8]],
                       "bouts": [{"Start": 2, "End": 2}]})");
    // The default plan; a test that needs other behaviour overwrites it before starting the
    // driver.
    plan("");
  }

  stdfs::path video() const { return rt.root() / "videos" / "vid1.mp4"; }

  // What the stand-in tool does when run.
  void plan(const std::string& extra) {
    // extra is pasted in as raw JSON just before the closing brace, so it must be empty or begin
    // with a comma, as in , "ticks": 600. The pid file tells tests which process the tool was, or
    // that it never started.
    zt::write_text(rt.root() / "plan.json", "{\"pid_file\": \"" + (rt.root() / "pid").string() +
                                                "\", \"args_file\": \"" + (rt.root() / "args.json").string() + "\"" +
                                                extra + "}");
  }

  // Writes a task that selects the lane and passes its checks, then applies extra last, so a test
  // can override any default. For example {"external_tool_config_json": "{}", "project_ident":
  // null} replaces the first key and removes the second. The manifest path is built from name and
  // must land in the folder rt.job() returns, because manifest_of() looks there.
  stdfs::path job(const std::string& name, const char* extra = "{}") {
    json::Value task = J(R"({"video_ident": "vid1", "project_ident": "proj", "tracking_backend_id": "zebrazoom",
                             "external_compatibility_execution_authorized": "yes",
                             "body_state_enrichment_benchmark_execution_request_json": "{\"dispatchToolIds\": [\"zebrazoom\"]}"})");
    task["video_path"] = video().string();
    // The setting is JSON text inside a string, like the request above, so it is serialised before
    // being stored.
    task["external_tool_config_json"] = json::dumps(json::Value{
        {"toolSettings", json::Value::array({json::Value{{"toolId", "zebrazoom"},
                                                         {"configPath", (rt.root() / "config.json").string()}}})}});
    task["analysis_manifest_path"] = (rt.root() / "jobs" / name / "manifest.json").string();
    // A null in `extra` takes the key away.
    const json::Value changes = J(extra);
    for (const auto& [key, value] : changes.items())
      if (value.is_null()) task.erase(key);
      else task[key] = value;
    return rt.job(name, task);
  }

  proc::SpawnOptions options(const stdfs::path& job, bool with_tool = true) const {
    auto o = rt.options({std::string(zorvela::job_folder::kTaskFile), "server"}, job);
    // Appended after what rt.options() put there, so the scratch runtime's own entries are
    // searched first.
    if (with_tool) o.env["PYTHONPATH"] += ":" + (rt.root() / "site").string();
    o.env["ZEBRA_STANDIN"] = (rt.root() / "plan.json").string();
    o.env["ZEBRA_STANDIN_DATA"] = (rt.root() / "data.json").string();
    return o;
  }

  static json::Value status_of(const stdfs::path& job) {
    // Throws when the file is absent or not valid JSON; a caller that polls a running job has to
    // catch that.
    return json::loads_strict(fs::read_file((job / zorvela::job_folder::kStatusFile).string()));
  }
  static json::Value manifest_of(const stdfs::path& job) {
    return json::loads(fs::read_file((job / "manifest.json").string()));
  }

  // GoogleTest builds a new fixture for each test, so tracks, locks and jobs do not carry over
  // between tests, though they do between runs inside one test.
  ScratchRuntime rt;
};

TEST_F(DriverZebrazoomLane, CompletedRunImportsTheTrackAndRunsTheBehaviourPostStep) {
  // Named after the video and placed beside it. Four swim against one rest is what makes swim the
  // dominant label below.
  zt::write_text(rt.root() / "videos" / "vid1.classification.csv", "label,count\nswim,4\nrest,1\n");
  plan(R"(, "output": ["tool says hello\n"])");
  // The backend still comes from job()'s defaults; this plan only adds the behaviour slot. It is
  // JSON inside a JSON string, hence the escaped quotes.
  auto job_folder = job("zz", R"({"external_tool_plan_json":
      "{\"slots\": [{\"taskSlot\": \"behavior_classification\", \"mode\": \"selected\", \"selectedToolId\": \"mars\"}]}"})");
  auto r = proc::run(options(job_folder), std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[WRAPPER] Zoza pose enrichment lane selected\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[ZEBRAZOOM] tool says hello\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[WRAPPER] Zoza pose enrichment completed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Accelerator"), std::string::npos) << "the lane takes no lease";
  EXPECT_FALSE(stdfs::exists(rt.locks())) << "the lane takes no lease";

  auto s = status_of(job_folder);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["message"], "Zoza pose enrichment completed successfully");
  EXPECT_EQ(s["progress_percent"], 100);
  EXPECT_EQ(s["post_behavior_import_status"], "completed");
  EXPECT_EQ(s["external_behavior_classification_import"]["dominant_label"], "swim");
  EXPECT_TRUE(stdfs::exists(rt.v2_root() / "tracks" / "proj" / "vid1.track"));
  auto m = manifest_of(job_folder);
  EXPECT_EQ(m["engine"], "zebrazoom");
  EXPECT_EQ(m["body_state_telemetry"]["status"], "completed");
  EXPECT_EQ(m["body_state_telemetry"]["executionMode"], "zebrazoom_tracking");
  EXPECT_EQ(m["body_state_bench_ledger"]["returnedToolIds"], J(R"(["zebrazoom"])"));
  EXPECT_EQ(m["external_behavior_classification_import"]["dominant_label"], "swim");
  // The tool ran under the job's own interpreter.
  EXPECT_EQ(m["zebrazoom"]["command"][0], ZORVELA_TEST_PYTHON);
}

// A stop request in the control file, or a SIGTERM to the job, ends the tool
// at its next output line and the run, recorded as a cancelled run.
TEST_F(DriverZebrazoomLane, StopWhileTheToolRuns) {
  // Keeps the tool going long enough for the request to arrive while it runs.
  plan(R"(, "ticks": 600, "tick": 0.1)");
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "signal" : "control file");
    auto job_folder = job(by_signal ? "signal" : "stop");
    auto o = options(job_folder);
    // The output goes to a file because nothing here drains a pipe while the test waits, and the
    // log can be shown if the wait fails.
    o.stdout_mode = proc::Stream::File;
    o.stdout_path = (job_folder / "driver.log").string();
    o.merge_stderr = true;
    proc::Child child = proc::spawn(o);
    // Waits for the pid as well as the running status, so the request is not sent too early. The
    // status file may not exist yet, so a failed read counts as not ready and is tried again.
    ASSERT_TRUE(zt::wait_until([&] {
      try {
        auto s = status_of(job_folder);
        return s["status"] == "running" && s.contains("pid");
      } catch (const std::exception&) {
        return false;
      }
    })) << fs::read_file((job_folder / "driver.log").string());
    // ASSERT_EQ expands to a complete if/else, so the else below belongs to by_signal. The signal
    // goes to the driver, not to the tool.
    if (by_signal) ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    else zt::write_text(job_folder / zorvela::job_folder::kControlFile, R"({"action": "stop", "reason": "user"})");
    // Both passes exit with 1: the driver catches SIGTERM and still writes its failure record
    // instead of dying from the signal.
    EXPECT_EQ(child.wait(), 1);
    const std::string log = fs::read_file((job_folder / "driver.log").string());
    EXPECT_NE(log.find("[WRAPPER] ZEBRAZOOM ERROR: Zoza pose enrichment run cancelled\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Zoza pose enrichment completed"), std::string::npos) << log;

    // The failure record replaces everything the bridge wrote.
    auto s = status_of(job_folder);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    // Fixes the order of the first five keys only; what follows them is left open.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
              (std::vector<std::string>{"status", "video_id", "frames", "error", "engine"}));
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["video_id"], "vid1");
    EXPECT_EQ(s["frames"], 0);
    EXPECT_EQ(s["error"], "Zoza pose enrichment run cancelled");
    EXPECT_EQ(s["engine"], "zebrazoom");
    EXPECT_FALSE(s.contains("progress_percent"));
    EXPECT_FALSE(s.contains("pid"));

    auto m = manifest_of(job_folder);
    EXPECT_EQ(m["body_state_telemetry"]["status"], "failed");
    EXPECT_EQ(m["body_state_telemetry"]["errorMessage"], "Zoza pose enrichment run cancelled");
    EXPECT_EQ(m["body_state_telemetry"]["executorToolId"], "zebrazoom");
    EXPECT_EQ(m["body_state_bench_ledger"]["failedToolIds"], J(R"(["zebrazoom"])"));
    EXPECT_FALSE(stdfs::exists(rt.v2_root() / "tracks" / "proj" / "vid1.track"));
    const int pid = std::stoi(fs::read_file((rt.root() / "pid").string()));
    // Terminated, not waited for: gone, or an exited process not yet reaped.
    EXPECT_TRUE(zt::wait_until([&] {
      // The line reads like "42 (python3) Z 1". The name may itself hold spaces or brackets, so
      // the search is for the last ')', here at index 11, and the state letter sits two further
      // on, at 13. The size check makes sure that index exists. Z is a zombie and X a dead
      // process; a file that cannot be opened or has no ')' also counts as gone.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      return !stat.is_open() || close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z' ||
             text[close + 2] == 'X';
    })) << "the tool was left running";
  }
}

// Each case breaks one requirement: the tool is off the module path, the config path is absent, or
// the video does not exist. All three must exit with 1 and still leave a status and a manifest,
// with the same error text in the log and the status.
TEST_F(DriverZebrazoomLane, FailuresBeforeTheToolRuns) {
  struct Case {
    const char* name;
    const char* extra;
    bool with_tool;
    std::string error, project;
  } cases[] = {
      {"missing", "{}", false,
       "Install the fish pose runtime into the same Python environment that runs Zorvela local tools.", "proj"},
      {"noconfig", R"({"external_tool_config_json": "{}", "project_ident": null})", true,
       "Zoza pose config path is missing in pipeline settings", "unknown"},
      {"video", R"({"video_path": "/no/such/vid1.mp4"})", true, "Video file not found: /no/such/vid1.mp4", "proj"},
  };
  for (const auto& c : cases) {
    auto job_folder = job(c.name, c.extra);
    auto r = proc::run(options(job_folder, c.with_tool), std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1) << c.name << r.out << r.err;
    EXPECT_NE(r.out.find("[WRAPPER] ZEBRAZOOM ERROR: " + c.error + "\n"), std::string::npos) << r.out;
    auto s = status_of(job_folder);
    EXPECT_EQ(s["status"], "error") << c.name;
    EXPECT_EQ(s["error"], c.error) << c.name;
    EXPECT_EQ(s["frames"], 0) << c.name;
    auto m = manifest_of(job_folder);
    EXPECT_EQ(m["engine"], "zebrazoom") << c.name;
    EXPECT_EQ(m["body_state_telemetry"]["status"], "failed") << c.name;
    // The track path is recorded though the run failed. The noconfig case removes project_ident,
    // so its path falls back to the "unknown" folder.
    EXPECT_EQ(m["body_state_telemetry"]["trackArtifactPath"],
              (rt.v2_root() / "tracks" / c.project / "vid1.track").string())
        << c.name;
    EXPECT_EQ(m["body_state_bench_ledger"]["entries"][0]["resultStatus"], "failed") << c.name;
  }
}

// The lane is the first one tried, and only for an authorised task.
TEST_F(DriverZebrazoomLane, SelectionNeedsTheAuthorisation) {
  // With the backend id empty, the lane can only be chosen through the plan's pose_2d slot. The
  // spaces around the tool id check that it is trimmed before comparing.
  auto job_folder = job("plan", R"({"tracking_backend_id": "",
      "external_tool_plan_json": "{\"slots\": [{\"taskSlot\": \"pose_2d\", \"mode\": \"selected\", \"selectedToolId\": \" zebrazoom \"}]}"})");
  auto r = proc::run(options(job_folder), std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[WRAPPER] Zoza pose enrichment lane selected\n"), std::string::npos) << r.out;

  // Not authorised: the two-sided tracker runs, the tool is never started.
  stdfs::remove(rt.root() / "pid");
  job_folder = job("plain", R"({"external_compatibility_execution_authorized": "no", "standin": {"frames": 3}})");
  r = proc::run(options(job_folder), std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Zoza pose enrichment"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[WRAPPER] Tracking completed. Processed 3 frames\n"), std::string::npos) << r.out;
  EXPECT_EQ(status_of(job_folder)["status"], "completed");
  // The first run left this file and it was removed before the second, so its absence shows that
  // the second never started the tool.
  EXPECT_FALSE(stdfs::exists(rt.root() / "pid"));
}

}  // namespace
}  // namespace zorvela::video_track_driver
