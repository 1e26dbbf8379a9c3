// The larva plate and adult shoal lanes: their status records from reported
// values, and whole jobs through the interpreter on generated videos.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "../../dedor_identity_runtime/tests/fixture.h"
#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "dedor_identity_runtime/runtime.h"
#include "gpu_lease/gpu_lease.h"
#include "scratch_runtime.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/inprocess_lanes.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/school_link.h"
#include "video_track_driver/status_file.h"

#include "testing/thread_starts.h"

namespace zorvela::video_track_driver {
namespace {

// Read as a difference between two calls, one before a run and one after it, so starts from
// earlier tests in the process do not matter.
int threads_started() { return static_cast<int>(zorvela::testing::thread_starts::mark()); }

using testing_support::ScratchRuntime;
namespace stdfs = std::filesystem;

json::Value J(const char* text) { return json::loads(text); }

// The keys come out in iteration order and the tests compare them as a vector, so a key that moves
// in a record fails a test just as a missing one does.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

json::Value status_of(const stdfs::path& job) {
  // A throw from the read or the strict parse goes to the caller. The loops that poll a running
  // job swallow it and look again; the other callers read once the job has ended.
  return json::loads_strict(fs::read_file((job / zorvela::job_folder::kStatusFile).string()));
}

// The lease is free when a probe gets it at its first attempt.
bool lease_free(const ScratchRuntime& rt) {
  gpu_lease::GpuLease probe("probe", rt.locks());
  // The callback answers false at the first ask and true from the second on, since asked goes 0,
  // 1, 2. A lease held elsewhere therefore ends the probe's wait instead of blocking the test.
  int asked = 0;
  const bool got = probe.acquire([&] { return asked++ > 0; });
  probe.release();
  return got;
}

// The models the trackers load, where the job's fish root holds them.
void link_models(const ScratchRuntime& rt) {
  // A link and not a copy, so the scratch root holds no model data of its own. The call throws if
  // the link already exists, so run it once per ScratchRuntime.
  stdfs::create_directory_symlink(stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "detectors", rt.fish() / "detectors");
}

// GET through libcurl; the response code (0 when the request failed).
long http_get(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // follow calls its callback between two looks at the status file, and the plate test calls this
  // from there. The limit keeps one stuck response from holding up the polling for more than five
  // seconds.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  // The body is dropped, but the full byte count must be returned: libcurl takes any other count
  // as a write error and fails the request. Without a callback the image bytes would go to
  // standard output. The plus sign turns the lambda into the plain function pointer that a
  // variadic call needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long code = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  return code;
}

// Runs a job to its end while noting each new status; the seen statuses in order.
std::vector<std::string> follow(const ScratchRuntime& rt, const stdfs::path& job, int& exit_code,
                                const std::function<void(const json::Value&)>& on_status = {}) {
  // The child is polled, not waited on, so that its passing statuses can be seen. A status that
  // lasts less than one look can be missed, so callers should check the first and last entries or
  // membership, not an exact list.
  auto child = rt.start(job);
  std::vector<std::string> seen;
  while (true) {
    // Asked before the status is read, not after. When the child has ended, the read below still
    // runs once more and sees the final record; the other order could leave the loop with the last
    // status unseen.
    const bool ended = child.try_wait().has_value();
    try {
      auto s = status_of(job);
      auto status = s.value("status", "");
      // Only a change is noted: looks that give running, running, completed leave running,
      // completed.
      if (seen.empty() || seen.back() != status) seen.push_back(status);
      // Runs at each readable look, not only when the status changes, so callbacks keep their own
      // flags for things to be done once. It sits inside the try: a standard exception thrown by a
      // callback is dropped and the next look goes on.
      if (on_status) on_status(s);
    } catch (const std::exception&) {
    }
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exit_code = child.wait();
  return seen;
}

TEST(PlateRecords, CompletedRecordFromTheTrackerResult) {
  struct Case {
    const char* result;
    const char* fps;
    const char* realtime;
    const char* device;
  };
  // The real-time factor is the frame rate over the source rate, to three decimals: 12.3456 / 25
  // gives 0.494. A source rate of zero or below counts as 1e-9, so 25.0 becomes 25000000000.0 and
  // there is no division by zero. The device is gpu only for the exact CUDAExecutionProvider among
  // these names; the lower-case spelling and the ROCM provider give cpu.
  const Case cases[] = {
      {R"({"frame_count": 40, "frames_per_second": 12.3456, "source_fps": 25, "provider": "CPUExecutionProvider"})",
       "12.35", "0.494", "cpu"},
      {R"({"frame_count": 40, "frames_per_second": 25.0, "source_fps": 0, "provider": "CUDAExecutionProvider"})",
       "25.0", "25000000000.0", "gpu"},
      {R"({"frame_count": 40, "frames_per_second": 25.0, "source_fps": -3, "provider": "ROCMExecutionProvider"})",
       "25.0", "25000000000.0", "cpu"},
      {R"({"frame_count": 40, "frames_per_second": 50.0, "source_fps": 25.0, "provider": "cudaexecutionprovider"})",
       "50.0", "2.0", "cpu"},
  };
  for (const auto& c : cases) {
    const json::Value result = J(c.result);
    const json::Value r = fry_plate_completed_record("v1", result);
    EXPECT_EQ(keys_of(r),
              (std::vector<std::string>{"status", "video_id", "frames", "total_frames", "progress_percent", "phase",
                                        "fps", "source_fps", "realtime_factor", "fry_plate_runtime",
                                        "detector_processing_device", "track_published", "message"}));
    EXPECT_EQ(r["fps"], J(c.fps)) << c.result;
    EXPECT_EQ(r["realtime_factor"], J(c.realtime)) << c.result;
    EXPECT_EQ(r["detector_processing_device"], c.device) << c.result;
    // The source rate is passed on as reported, even 0 or -3; the floor used for the factor does
    // not show up in the record.
    EXPECT_EQ(r["source_fps"], result["source_fps"]);
    EXPECT_EQ(r["frames"], 40);
    EXPECT_EQ(r["total_frames"], 40);
    EXPECT_EQ(r["fry_plate_runtime"], result);
    EXPECT_EQ(r["message"], "Zoza-larva plate tracking completed; one trajectory was published per well.");
  }
  // Each of the four keys is required; the error names the first one missing.
  for (const char* key : {"frame_count", "frames_per_second", "source_fps", "provider"}) {
    // Parsed anew for each key, so exactly one key is missing at a time. The expected text is the
    // key in single quotes, such as 'provider'.
    json::Value result = J(cases[0].result);
    result.erase(key);
    EXPECT_EQ(testing::failure_of<MissingResultKey>([&] { fry_plate_completed_record("v1", result); }),
              std::string("'") + key + "'");
  }
}

// The check looks for one file per id in track_ids, under tracks and the project's folder. The
// files written here are empty and still count, so it is their presence that matters and not their
// content.
TEST(PlateRecords, CompletionNeedsEveryNamedWellTrack) {
  testing::TempDir dir;
  RunContext ctx;
  ctx.v2_root = dir.path();
  stdfs::create_directories(dir / "tracks" / "unknown");
  stdfs::create_directories(dir / "tracks" / "proj");
  testing::write_text(dir / "tracks" / "proj" / "v_A1.track", "");
  testing::write_text(dir / "tracks" / "proj" / "v_A2.track", "");
  testing::write_text(dir / "tracks" / "unknown" / "v_A1.track", "");
  struct Case {
    const char* project;  // JSON of the task's project_ident, or nullptr for none
    const char* result;
    const char* error;  // "" when the run counts
  };
  // A task without a project and one with an empty project both look in the folder named unknown.
  // In the fourth case v_A1 is there and v_B1 is not, so one absent well fails the whole run. An
  // empty id list and a missing one are the same error, so a run that names nothing cannot pass as
  // complete.
  const Case cases[] = {
      {"\"proj\"", R"({"track_ids": ["v_A1", "v_A2"]})", ""},
      {nullptr, R"({"track_ids": ["v_A1"]})", ""},
      {"\"\"", R"({"track_ids": ["v_A1"]})", ""},
      {"\"proj\"", R"({"track_ids": ["v_A1", "v_B1"]})", "/tracks/proj/v_B1.track does not exist"},
      {"\"proj\"", R"({"track_ids": []})", "the run named no well track"},
      {"\"proj\"", R"({"frame_count": 3})", "the run named no well track"},
  };
  for (const auto& c : cases) {
    // Started afresh for each case; otherwise the project from the case before would stay in the
    // task when the next one has none.
    ctx.task_data = json::Value::object();
    if (c.project) ctx.task_data["project_ident"] = J(c.project);
    const std::string error =
        testing::failure_of<std::runtime_error>([&] { require_published_plate_tracks(ctx, J(c.result)); });
    if (!*c.error) {
      EXPECT_EQ(error, "") << c.result;
      continue;
    }
    // A search that may match only at position 0 is a prefix test; the rest of the message holds a
    // path that differs from run to run.
    EXPECT_EQ(error.rfind("Zoza-larva plate tracking did not publish a track: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(PlateRecords, ProgressRecordLetsLaterSourcesWin) {
  // The three sources overlap on purpose: phase is in the meter, the telemetry and the argument,
  // and the argument wins. The rate is in the first two, and the telemetry's 7.5 replaces the
  // meter's 1.0.
  const json::Value meter =
      J(R"({"frames": 5, "total_frames": 10, "progress_percent": 50.0, "phase": "x", "fps": 1.0})");
  const json::Value telemetry = J(R"({"fps": 7.5, "phase": "from_telemetry", "fry_pose_decoder_workers": 1})");
  const json::Value r = fry_plate_progress_record("v1", meter, telemetry, "batched_well_pose_inference");
  // An overwritten key keeps its first place: fps stays where the meter put it, ahead of the
  // decoder key that only the telemetry brings.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"status", "video_id", "frames", "total_frames", "progress_percent",
                                                  "phase", "fps", "fry_pose_decoder_workers", "message"}));
  EXPECT_EQ(r["phase"], "batched_well_pose_inference");
  EXPECT_EQ(r["fps"], 7.5);
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["message"], "Tracking every configured well in one detector batch...");
}

TEST(ShoalRecords, ProgressAndCompletedRecords) {
  struct Case {
    double frames, total, source_fps, elapsed;
    const char* expected;
  };
  // The first case by hand: 300 of 600 frames is 50.0 percent, 300 frames in 10 seconds is 30.0
  // per second, and 30 / 25 gives 1.2. In the last, 1 frame over 0.001 seconds is 1000.0 per
  // second, and 1000 / 29.97 rounds to 33.367.
  const Case cases[] = {
      {300, 600, 25, 10,
       R"({"status": "running", "video_id": "v1", "frames": 300, "total_frames": 600, "progress_percent": 50.0,
           "phase": "multi_body_detection_and_rodiza", "fps": 30.0, "source_fps": 25.0, "realtime_factor": 1.2,
           "message": "Detecting all fish bodies and building local identity evidence..."})"},
      // No total: no percentage; no source rate: no real-time factor.
      {10, 0, 0, 2,
       R"({"status": "running", "video_id": "v1", "frames": 10, "total_frames": 0,
           "phase": "multi_body_detection_and_rodiza", "fps": 5.0, "source_fps": 0.0, "realtime_factor": null,
           "message": "Detecting all fish bodies and building local identity evidence..."})"},
      // Right after the start the elapsed time counts as a millisecond.
      {1, 10, 29.97, 0,
       R"({"status": "running", "video_id": "v1", "frames": 1, "total_frames": 10, "progress_percent": 10.0,
           "phase": "multi_body_detection_and_rodiza", "fps": 1000.0, "source_fps": 29.97, "realtime_factor": 33.367,
           "message": "Detecting all fish bodies and building local identity evidence..."})"},
  };
  for (const auto& c : cases) {
    const json::Value r = shoal_progress_record("v1", c.frames, c.total, c.source_fps, c.elapsed);
    // The whole record is compared as text, so key order counts too. It also tells a key that is
    // left out, as progress_percent is without a total, from one that is present and null, as
    // realtime_factor is without a source rate.
    EXPECT_EQ(json::dumps(r), json::dumps(J(c.expected)));
  }
  // The total comes from source_frames and not from frames, hence 26 beside 25: the run may have
  // read fewer frames than the source holds.
  const json::Value full = shoal_completed_record("v1", J(R"({"frames": 25, "source_frames": 26})"));
  EXPECT_EQ(keys_of(full),
            (std::vector<std::string>{"status", "video_id", "frames", "total_frames", "progress_percent", "phase",
                                      "native_school_identity_runtime", "track_published", "message"}));
  EXPECT_EQ(full["frames"], 25);
  EXPECT_EQ(full["total_frames"], 26);
  // Missing counts become 0 here, where the plate's completed record throws on a missing key.
  const json::Value bare = shoal_completed_record("v1", J("{}"));
  EXPECT_EQ(bare["frames"], 0);
  EXPECT_EQ(bare["total_frames"], 0);
  EXPECT_EQ(bare["message"], "Multi-animal tracking completed; local identities and RodiZA evidence attached.");
}

// A rendered plate of 2 x 3 wells; the task that tracks it.
json::Value plate_task(const ScratchRuntime& rt, int frames, const char* extra = "{}") {
  const stdfs::path video = rt.root() / "plate.avi";
  const std::string clip = std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py";
  // The clip is rendered by a separate Python process. With check=True a failing generator raises
  // in the small script, which then exits non-zero, and the expectation below prints its error
  // text.
  auto made = testing::run_python(R"PY(
import json, subprocess, sys
subprocess.run([sys.executable, sys.argv[1], sys.argv[2], "--rows", "2", "--cols", "3", "--frames", sys.argv[3],
                "--fps", "10", "--seed", "5"], check=True)
)PY",
                                  {clip, video.string(), std::to_string(frames)});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  // The generator leaves a truth file beside the clip; its arenas become the task's confirmed
  // wells, so the lane gets the same layout that was drawn.
  const json::Value truth = json::loads(fs::read_file((rt.root() / "plate.truth.json").string()));
  json::Value task = J(R"({"video_ident": "plate1", "project_ident": "proj", "experiment_scenario_id": "fry_plate_top",
                          "detector_device": "cpu", "fry_pose_decoder_mode": "fast"})");
  task["video_path"] = video.string();
  task["tracking_arenas_json"] = truth["arenas"];
  // Merged last, so a test can add keys or replace the defaults above, as the one for the newer
  // detector does with detector_profile_id.
  task.update(J(extra));
  return task;
}

TEST(PlateLane, TracksTheGeneratedPlateAndPublishesEveryWell) {
  ScratchRuntime rt;
  link_models(rt);
  // Thirty frames at 10 per second, in 2 x 3 wells: the 30, 10.0 and 6 expected further down come
  // from this call.
  auto job = rt.job("plate", plate_task(rt, 30));
  int code = -1;
  bool progress_seen = false;
  std::vector<std::string> preview_kinds;
  long frame_responses_ok = 0;
  auto seen = follow(rt, job, code, [&](const json::Value& s) {
    // Progress counts only when one look shows the running status, the tracking phase and a key
    // from the pose decoder together, which proves that the runtime's telemetry reached the status
    // file during the run.
    if (s.value("status", "") == "running" && s.value("phase", "") == "batched_well_pose_inference" &&
        s.contains("fry_pose_decoder_execution"))
      progress_seen = true;
    // Repeats in a row are folded into one entry, so the list holds the order of the preview's
    // stages however many looks fall into each.
    const auto kind = s.value("preview_kind", "");
    if (!kind.empty() && (preview_kinds.empty() || preview_kinds.back() != kind)) preview_kinds.push_back(kind);
    // A viewer of the job's preview: the tracker's overlay frames go out only while one asks.
    if (s.contains("frame_url") && s.value("status", "") == "running")
      frame_responses_ok += http_get(s["frame_url"].get<std::string>()) == 200;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(progress_seen);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "initializing");
  EXPECT_EQ(seen.back(), "completed");
  for (const auto& s : seen) EXPECT_TRUE(s == "initializing" || s == "running" || s == "completed") << s;
  // Read again after the child has ended, so the checks below see the final record and not one
  // from the middle of the run.
  auto s = status_of(job);
  EXPECT_EQ(s["track_published"], true);
  EXPECT_EQ(s["frames"], 30);
  EXPECT_EQ(s["total_frames"], 30);
  EXPECT_EQ(s["progress_percent"], 100.0);
  EXPECT_EQ(s["detector_processing_device"], "cpu");
  EXPECT_EQ(s["source_fps"], 10.0);
  // The transport's addresses, then the wait for the tracker's first overlay frame, then that frame.
  // (the first may pass between two looks at the file).
  if (!preview_kinds.empty() && preview_kinds.front() == "source_frame") preview_kinds.erase(preview_kinds.begin());
  // Exact on purpose: the wait must show before the overlay, and the preview must not fall back to
  // an earlier kind once overlays have begun.
  EXPECT_EQ(preview_kinds, (std::vector<std::string>{"waiting_for_detector_overlay", "detector_overlay"}));
  // The port is chosen at run time, so only the loopback host is checked.
  EXPECT_TRUE(s["mjpeg_url"].get<std::string>().rfind("http://127.0.0.1:", 0) == 0) << s["mjpeg_url"];
  EXPECT_GE(s["preview_frame_sequence"].get<int>(), 1);
  EXPECT_GE(frame_responses_ok, 1);
  ASSERT_TRUE(s["fry_plate_runtime"].is_object());
  EXPECT_EQ(s["fry_plate_runtime"]["well_count"], 6);
  // The run must name six ids, one per well, and the loop then looks for the file behind each; a
  // count alone would not prove that the tracks were written.
  ASSERT_EQ(s["fry_plate_runtime"]["track_ids"].size(), 6u);
  for (const auto& id : s["fry_plate_runtime"]["track_ids"])
    EXPECT_TRUE(stdfs::exists(rt.v2_root() / "tracks" / "proj" / (id.get<std::string>() + ".track")));
  EXPECT_TRUE(lease_free(rt));
}

// The plate runtime's own detector, loaded beside the module when the task asks for it.
TEST(PlateLane, TheNewerPlateDetectorRunsThroughTheSameLane) {
  ScratchRuntime rt;
  link_models(rt);
  auto job = rt.job("v57", plate_task(rt, 12, R"({"detector_profile_id": "zorvela-fry-plate-pose-v57"})"));
  int code = -1;
  std::vector<std::string> phases;
  follow(rt, job, code, [&](const json::Value& s) {
    const auto phase = s.value("phase", "");
    if (!phase.empty() && (phases.empty() || phases.back() != phase)) phases.push_back(phase);
  });
  EXPECT_EQ(code, 0);
  // The phase is searched for among those seen, since short ones can slip between two looks. It is
  // what shows that the requested detector did the work: the completed record below would look the
  // same for the default one.
  EXPECT_NE(std::find(phases.begin(), phases.end(), "v57_full_frame_body_and_motion_guard"), phases.end());
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["frames"], 12);
  EXPECT_EQ(s["fry_plate_runtime"]["well_count"], 6);
  EXPECT_EQ(s["track_published"], true);
  EXPECT_TRUE(lease_free(rt));
}

TEST(PlateLane, StopFailureAndNearMissScenarios) {
  ScratchRuntime rt;
  link_models(rt);
  // Rendered once and shared. The jobs below run one after another on the same lock folder, so one
  // that kept the lease would hold up the next; the lease checks between them catch that at its
  // source.
  const json::Value base = plate_task(rt, 60);

  // A stop request while the wells are tracked: idle, nothing published, exit 0.
  {
    auto job = rt.job("stop", base);
    int code = -1;
    bool stop_sent = false;
    follow(rt, job, code, [&](const json::Value& s) {
      // The request goes out at the first look that shows running, and once only. The clip must
      // last beyond that moment, or the job would end as completed and not as idle.
      if (!stop_sent && s.value("status", "") == "running") {
        testing::write_text(job / zorvela::job_folder::kControlFile, R"({"action": "stop"})");
        stop_sent = true;
      }
    });
    EXPECT_EQ(code, 0);
    auto s = status_of(job);
    EXPECT_EQ(s["status"], "idle");
    EXPECT_EQ(s["track_published"], false);
    EXPECT_EQ(s["message"], "Tracking stopped");
    EXPECT_TRUE(lease_free(rt));
  }
  // A tracker error: the error record, the trace, exit 1, the lease given up.
  {
    // A copy, so that the unknown profile does not leak into the scenarios after it.
    json::Value task = base;
    task["detector_profile_id"] = "zorvela-fry-plate-pose-v99";
    auto job = rt.job("bad", task);
    auto r = rt.run(job);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Traceback"), std::string::npos) << r.err;
    auto s = status_of(job);
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "Unsupported fry plate detector profile: zorvela-fry-plate-pose-v99");
    EXPECT_EQ(s["track_published"], false);
    EXPECT_TRUE(lease_free(rt));
    // The failure goes to the status file and the trace; the lane prints no line of its own.
    EXPECT_EQ(r.out.find("[WRAPPER] Zoza-larva"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[WRAPPER] ERROR"), std::string::npos) << r.out;
  }
  // Only the exact scenario word selects the lane; the others reach the default lane's stand-in.
  for (const char* near : {"fry_plate_top ", "FRY_PLATE_TOP"}) {
    json::Value task = base;
    task["experiment_scenario_id"] = near;
    task["standin"] = J(R"({"frames": 2})");
    // The job name tells the two cases apart by the first letter: the capitals give nearcaps, the
    // trailing blank gives nearblank. Two jobs under one name would share a folder.
    auto job = rt.job(std::string("near") + (near[0] == 'F' ? "caps" : "blank"), task);
    auto r = rt.run(job);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("plate tracking lane selected"), std::string::npos) << near;
    // An absent key reads as null through the default, so this says that no plate result reached
    // the status file.
    EXPECT_EQ(status_of(job).value("fry_plate_runtime", json::Value()), json::Value()) << near;
  }
}

// An adult shoal job run inside the test: the run context the intake
// computes, a generated clip of three bodies and a confirmed arena.
struct ShoalJob {
  // Declared first and so destroyed last: the lease, whose lock folder lies inside, goes away
  // before the directory does.
  testing::TempDir dir;
  RunContext ctx;
  std::unique_ptr<gpu_lease::GpuLease> lease;
  std::vector<std::string> console;

  explicit ShoalJob(int animals = 3, int frames = 25) {
    stdfs::create_directories(dir / "fish");
    stdfs::create_directories(dir / "job");
    stdfs::create_directory_symlink(stdfs::path(ZORVELA_TEST_LOCAL_DIR) / "detectors", dir / "fish" / "detectors");
    const std::string video = (dir / "shoal.avi").string();
    dedor_test::write_clip(video, frames);
    ctx.task_data = dedor_test::confirmed_task(video);
    ctx.task_data.update(J(R"({"video_ident": "shoal1", "project_ident": "proj",
                               "experiment_scenario_id": "adult_dedor_side"})"));
    // The count is kept as a number, as text and again in the task, because both the context and
    // the task are handed to the code under test. They must agree, so a new test should pass
    // another count to the constructor and not change one field.
    ctx.normalized_animal_count = animals;
    ctx.expected_animal_count = std::to_string(animals);
    ctx.tracking_subject_mode = animals > 1 ? "school" : "single_animal";
    ctx.task_data["expected_animal_count"] = ctx.expected_animal_count;
    ctx.task_data["tracking_subject_mode"] = ctx.tracking_subject_mode;
    ctx.video_ident = "shoal1";
    ctx.status_file = dir / "job" / zorvela::job_folder::kStatusFile;
    ctx.control_file = dir / "job" / zorvela::job_folder::kControlFile;
    ctx.v2_root = dir / "v2";
    ctx.fish_root = dir / "fish";
    // Taken before the lane starts, so the lane is entered with the lease held, and the checks
    // after it show that the lane gave it up.
    lease = std::make_unique<gpu_lease::GpuLease>("shoal1", dir / "locks");
    EXPECT_TRUE(lease->acquire());
    // The console sink holds a pointer to this object, so a ShoalJob must stay where it was built,
    // and two should not be alive at once. The destructor puts an empty sink back; without that,
    // later lines would be written to a vector that is gone.
    set_console([this](const std::string& line) { console.push_back(line); });
  }
  ~ShoalJob() { set_console({}); }

  // What the job's console got beyond the link's own lines: the lane prints
  // none, its ends go to the status file (and a failure's trace).
  std::vector<std::string> lane_lines() const {
    std::vector<std::string> out;
    for (const auto& line : console)
      if (line.find("Native school tracking") == std::string::npos) out.push_back(line);
    return out;
  }

  stdfs::path tracks() const { return ctx.v2_root / "tracks" / "proj"; }
  json::Value status() const { return json::loads_strict(fs::read_file(ctx.status_file.string())); }
  // The fixture's own lease object is still alive when this is asked, so a free lease means that
  // the lane released it and not that a destructor did.
  bool lease_free() const {
    gpu_lease::GpuLease probe("probe", dir / "locks");
    int asked = 0;
    const bool got = probe.acquire([&] { return asked++ > 0; });
    probe.release();
    return got;
  }
  InProcessLaneHooks hooks() {
    InProcessLaneHooks h;
    // Borrowed: the fixture keeps ownership, and the hooks must not be used after it is gone. The
    // other hooks are left for the test to set.
    h.lease = lease.get();
    return h;
  }
};

TEST(ShoalLane, DetectsLinksAndCompletes) {
  ShoalJob job;
  json::Value status_at_link, manifest_school;
  auto hooks = job.hooks();
  // Wraps the real link, so the test can look at the state between the detection pass and the
  // linking and still get a real track.
  hooks.school_link = [&](const RunContext& ctx, std::optional<std::int64_t> video_frames) {
    // Compares addresses, so the lane must hand on its own context and not a copy.
    EXPECT_EQ(&ctx, &job.ctx);
    // The frames the run read bound the rows the link takes.
    EXPECT_EQ(video_frames, 25);
    // Must be read before the link runs, because the lane's later records replace this one.
    status_at_link = job.status();
    return run_native_school_tracking_link(ctx.task_data, ctx.status_file, ctx.v2_root, video_frames);
  };
  hooks.school_manifest = [&](const RunContext&, const json::Value& school) { manifest_school = school; };
  EXPECT_EQ(run_adult_shoal_lane(job.ctx, hooks), 0);

  // The detection pass wrote the sidecar; the linking record came last before the link ran.
  EXPECT_TRUE(stdfs::exists(job.tracks() / "shoal1.detections.csv"));
  EXPECT_EQ(status_at_link["status"], "running");
  EXPECT_EQ(status_at_link["phase"], "global_identity_post_processing");
  EXPECT_EQ(status_at_link["message"], "Linking track fragments and resolving local identities...");
  EXPECT_EQ(status_at_link["native_school_identity_runtime"]["frames"], 25);
  // The last detection progress record (the runtime reports every tenth frame) lies beneath it.
  EXPECT_EQ(status_at_link["frames"], 20);
  EXPECT_EQ(status_at_link["total_frames"], 25);
  // The last progress record is from frame 20, and 20 of 25 is 80.0 percent; the frames count
  // within the runtime's block is already 25.
  EXPECT_EQ(status_at_link["progress_percent"], 80.0);
  EXPECT_EQ(status_at_link["source_fps"], 25.0);
  // The value depends on the speed of the machine, so only its kind is checked.
  EXPECT_EQ(status_at_link["realtime_factor"].is_number(), true);
  EXPECT_EQ(manifest_school["format"], "zorvela-track-v1-multi");

  auto s = job.status();
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["frames"], 25);
  EXPECT_EQ(s["total_frames"], 25);
  EXPECT_EQ(s["track_published"], true);
  EXPECT_EQ(s["native_school_identity_runtime"]["expected_animals"], 3);
  EXPECT_TRUE(stdfs::exists(job.tracks() / "shoal1.track"));
  EXPECT_TRUE(job.lease_free());
  EXPECT_EQ(job.lane_lines(), std::vector<std::string>{});
}

// The lane's detection pass starts no thread beyond those the identity run
// starts on its own: the rows are read back from the sidecar by the link,
// after the pass and on the lane's thread.
TEST(ShoalLane, DetectionPassStartsNoThreadBeyondTheIdentityRuns) {
  {
    // What a process's first run keeps for good (OpenCV's pool, the network's).
    ShoalJob warm;
    auto hooks = warm.hooks();
    hooks.school_link = [](const RunContext& ctx, std::optional<std::int64_t> frames) {
      return run_native_school_tracking_link(ctx.task_data, ctx.status_file, ctx.v2_root, frames);
    };
    ASSERT_EQ(run_adult_shoal_lane(warm.ctx, hooks), 0);
  }
  // The reference count: the identity run alone, on the same kind of task and without the lane
  // around it.
  int run_threads = 0;
  {
    ShoalJob alone;
    dedor_identity::RunRequest request;
    request.task_data = alone.ctx.task_data;
    request.fish_root = alone.ctx.fish_root.string();
    request.detections_path = (alone.tracks() / "shoal1.detections.csv").string();
    // Taken after the fixture is built, so threads started while the clip is written are not
    // counted as the run's. The lane's count further down is taken at the same point.
    const int before = threads_started();
    dedor_identity::run_native_school_identity_video(request);
    run_threads = threads_started() - before;
  }
  ShoalJob job;
  auto hooks = job.hooks();
  const std::thread::id lane_thread = std::this_thread::get_id();
  int pass_threads = -1;
  const int before = threads_started();
  hooks.school_link = [&](const RunContext& ctx, std::optional<std::int64_t> frames) {
    // Counted on entry to the link, so the number covers the detection pass and leaves out what
    // the link itself may start.
    pass_threads = threads_started() - before;
    EXPECT_EQ(std::this_thread::get_id(), lane_thread);
    return run_native_school_tracking_link(ctx.task_data, ctx.status_file, ctx.v2_root, frames);
  };
  ASSERT_EQ(run_adult_shoal_lane(job.ctx, hooks), 0);
  // An upper bound and not an equality: the pass may start fewer threads than the bare run, but
  // not more.
  EXPECT_LE(pass_threads, run_threads);
  EXPECT_TRUE(stdfs::exists(job.tracks() / "shoal1.track"));
}

TEST(ShoalLane, EndsWithoutTrackStopAndRuntimeErrors) {
  // The link found no sidecar: its own keys, then the lane's error.
  {
    ShoalJob job;
    auto hooks = job.hooks();
    bool manifest_written = false;
    hooks.school_link = [&](const RunContext& ctx, std::optional<std::int64_t>) {
      // Removed inside the hook, after the pass has written it and before the link looks for it;
      // there is no earlier moment at which the file would be there to remove.
      stdfs::remove(job.tracks() / "shoal1.detections.csv");
      return run_native_school_tracking_link(ctx.task_data, ctx.status_file, ctx.v2_root);
    };
    hooks.school_manifest = [&](const RunContext&, const json::Value&) { manifest_written = true; };
    // The lane both throws and records: the same text reaches the caller and the status file. The
    // link's own outcome stays beside it, as skipped here and as failed in the next scenario.
    EXPECT_EQ(testing::failure_of<std::runtime_error>([&] { run_adult_shoal_lane(job.ctx, hooks); }),
              "Native school identity post-processing did not publish a track");
    auto s = job.status();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "Native school identity post-processing did not publish a track");
    EXPECT_EQ(s["native_school_tracking_status"], "skipped");
    EXPECT_EQ(s["track_published"], false);
    EXPECT_FALSE(manifest_written);
    EXPECT_FALSE(stdfs::exists(job.tracks() / "shoal1.track"));
    EXPECT_TRUE(job.lease_free());
    EXPECT_EQ(job.lane_lines(), std::vector<std::string>{});
  }
  // The detection pass left no row the link can read: the link's failure,
  // then the lane's error, and no track.
  {
    ShoalJob job;
    auto hooks = job.hooks();
    hooks.school_link = [&](const RunContext& ctx, std::optional<std::int64_t>) {
      // The file is there, with a header and one row, but abc is not a number, so the row has no
      // centre. That is why the warning counts 1 row and none usable, and why this is a failure
      // where a missing file was a skip.
      testing::write_text(job.tracks() / "shoal1.detections.csv", "frame,x,y\r\n1,abc,5\r\n");
      return run_native_school_tracking_link(ctx.task_data, ctx.status_file, ctx.v2_root);
    };
    EXPECT_EQ(testing::failure_of<std::runtime_error>([&] { run_adult_shoal_lane(job.ctx, hooks); }),
              "Native school identity post-processing did not publish a track");
    auto s = job.status();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["native_school_tracking_status"], "failed");
    EXPECT_EQ(s["native_school_tracking_warning"], "Native school tracking failed: detections file " +
                                                       (job.tracks() / "shoal1.detections.csv").string() +
                                                       " holds 1 row and not one with a usable centre");
    EXPECT_EQ(s["track_published"], false);
    EXPECT_FALSE(stdfs::exists(job.tracks() / "shoal1.track"));
    EXPECT_TRUE(job.lease_free());
  }
  // A stop request before the first frame: idle, exit 0, nothing published.
  {
    ShoalJob job;
    // Written before the lane starts, so the stop is already waiting when the lane first looks. A
    // stop is not an error: the lane returns 0, does not throw and never reaches the link.
    testing::write_text(job.ctx.control_file, R"({"action": "stop", "reason": "test"})");
    auto hooks = job.hooks();
    bool linked = false;
    hooks.school_link = [&](const RunContext&, std::optional<std::int64_t>) {
      linked = true;
      return json::Value();
    };
    EXPECT_EQ(run_adult_shoal_lane(job.ctx, hooks), 0);
    auto s = job.status();
    EXPECT_EQ(s["status"], "idle");
    EXPECT_EQ(s["message"], "Tracking stopped");
    EXPECT_EQ(s["track_published"], false);
    EXPECT_FALSE(linked);
    EXPECT_TRUE(job.lease_free());
    EXPECT_EQ(job.lane_lines(), std::vector<std::string>{});
  }
  // The identity runtime refuses: its text is the job's error.
  {
    ShoalJob job;
    // Removes the link itself and not the directory it points to, so the shared models stay in
    // place.
    stdfs::remove(job.ctx.fish_root / "detectors");
    const std::string error = testing::failure_of([&] { run_adult_shoal_lane(job.ctx, job.hooks()); });
    // Only the start is fixed, as a path follows. The status check below then asks for the full
    // thrown text, so the two cannot drift apart.
    EXPECT_EQ(error.rfind("RodiZA encoder is missing: ", 0), 0u) << error;
    auto s = job.status();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], error);
    EXPECT_EQ(s["track_published"], false);
    EXPECT_TRUE(job.lease_free());
  }
}

TEST(ShoalLane, OneAnimalIsRefusedAfterThePreviewWait) {
  ShoalJob job(1);
  auto hooks = job.hooks();
  int published = 0;
  // Counts calls. The record must say that the preview is waiting, yet nothing may be published
  // for a job that is refused.
  hooks.publish_lazy = [&](const auto&) { return ++published > 0; };
  // The refusal is a return value of 1 and not an exception, unlike the failures in the test
  // above.
  EXPECT_EQ(run_adult_shoal_lane(job.ctx, hooks), 1);
  auto s = job.status();
  // This key comes from the record written before the refusal. That it is still there shows that
  // the error is merged into the status and does not replace it.
  EXPECT_EQ(s["preview_kind"], "waiting_for_detector_overlay");
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "adult_dedor_side_requires_multiple_animals");
  EXPECT_FALSE(s.contains("message"));
  EXPECT_FALSE(s.contains("track_published"));
  EXPECT_EQ(published, 0);
  EXPECT_FALSE(stdfs::exists(job.tracks()));
  EXPECT_EQ(job.lane_lines(), std::vector<std::string>{});
}

TEST(ShoalLane, WholeJobRefusesOneAnimal) {
  ScratchRuntime rt;
  // The video path does not exist, and the job must still end with the refusal: the animal count
  // is judged before a missing video can become the error.
  json::Value task = J(R"({"video_ident": "s1", "project_ident": "proj", "experiment_scenario_id": "adult_dedor_side",
                          "expected_animal_count": 1, "video_path": "/nowhere/shoal.avi"})");
  auto job = rt.job("one", task);
  auto r = rt.run(job);
  EXPECT_EQ(r.exit_code, 1);
  // A refusal is an expected end, so it leaves no trace; a tracker error in the plate lane does.
  EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << r.err;
  auto s = status_of(job);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "adult_dedor_side_requires_multiple_animals");
  EXPECT_TRUE(lease_free(rt));
}

TEST(ShoalLane, WholeJobTracksThreeAnimalsIntoTheMultiIdentityTrack) {
  ScratchRuntime rt;
  link_models(rt);
  const std::string video = (rt.root() / "shoal.avi").string();
  dedor_test::write_clip(video, 25);
  json::Value task = dedor_test::confirmed_task(video);
  task.update(J(R"({"video_ident": "s3", "project_ident": "proj", "experiment_scenario_id": "adult_dedor_side",
                    "group_ident": "g1", "video_filename": "shoal.avi"})"));
  const stdfs::path manifest = rt.root() / "jobs" / "three" / "analysis.json";
  // Has to be in the task before the job is made from it; the file read back at the end is the one
  // named here.
  task["analysis_manifest_path"] = manifest.string();
  auto job = rt.job("three", task);
  int code = -1;
  std::vector<std::string> phases;
  auto seen = follow(rt, job, code, [&](const json::Value& s) {
    const auto phase = s.value("phase", "");
    if (!phase.empty() && (phases.empty() || phases.back() != phase)) phases.push_back(phase);
  });
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "completed");
  for (const auto& s : seen) EXPECT_TRUE(s == "initializing" || s == "running" || s == "completed") << s;
  EXPECT_NE(std::find(phases.begin(), phases.end(), "multi_body_detection_and_rodiza"), phases.end());
  auto s = status_of(job);
  EXPECT_EQ(s["track_published"], true);
  EXPECT_EQ(s["frames"], 25);
  EXPECT_EQ(s["native_school_tracking_status"], "completed");
  EXPECT_EQ(s["native_school_identity_runtime"]["expected_animals"], 3);
  const stdfs::path tracks = rt.v2_root() / "tracks" / "proj";
  EXPECT_TRUE(stdfs::exists(tracks / "s3.detections.csv"));
  const json::Value track = json::loads(fs::read_file((tracks / "s3.track").string()));
  EXPECT_EQ(track["format"], "zorvela-track-v1-multi");
  const json::Value block = json::loads(fs::read_file(manifest.string()));
  // The order of the keys is checked along with their names, so a new key in the block has to be
  // added here at its place.
  EXPECT_EQ(keys_of(block), (std::vector<std::string>{
                                "analysis_kind", "project_id", "group_id", "video_id", "video_filename",
                                "experiment_scenario_id", "scientific_profile_id", "tracker_profile_id",
                                "detector_profile_id", "track_artifact_format", "scientific_observation_unit", "input",
                                "native_school_tracking", "native_identity_continuity_qc", "created_at"}));
  EXPECT_EQ(block["scientific_profile_id"], "adult-side-shoal-v1");
  EXPECT_EQ(block["video_filename"], "shoal.avi");
  // Text here, while the runtime's expected_animals above is the number 3.
  EXPECT_EQ(block["input"]["expected_animal_count"], "3");
  // The manifest and the status file must carry the same linking result, so a reader of either
  // sees one account of the run.
  EXPECT_EQ(block["native_school_tracking"], s["native_school_tracking"]);
  EXPECT_TRUE(lease_free(rt));
}

// A signal to a shoal job while it detects stops it as the control file's
// stop does: idle, exit 0, the lease free, and in the tracks folder no
// working file of the detections sidecar.
TEST(ShoalLane, WholeJobStopsAtASignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ScratchRuntime rt;
    link_models(rt);
    const std::string video = (rt.root() / "shoal.avi").string();
    // Long enough for the signal to land in the middle of detection; the check for fewer than 400
    // frames at the end relies on it.
    dedor_test::write_clip(video, 400);
    json::Value task = dedor_test::confirmed_task(video);
    task.update(J(R"({"video_ident": "s3", "project_ident": "proj", "experiment_scenario_id": "adult_dedor_side"})"));
    auto job = rt.job("three", task);
    auto driver = rt.start(job);
    bool sent = false;
    while (!driver.try_wait()) {
      try {
        auto s = status_of(job);
        // Waits for a first counted frame in the detection phase. A signal sent sooner would test
        // the start-up and not a stop in the middle of the pass.
        if (!sent && s.value("phase", "") == "multi_body_detection_and_rodiza" && s.value("frames", 0) > 0) {
          // Ctrl-C reaches the job's whole group; a SIGTERM the driver alone.
          ASSERT_EQ(::kill(sig == SIGINT ? -driver.pid() : driver.pid(), sig), 0);
          sent = true;
        }
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Tells a job that ended by itself before the signal from one that was stopped; without it the
    // checks below would fail with less to go on.
    ASSERT_TRUE(sent);
    EXPECT_EQ(driver.wait(), 0);
    auto s = status_of(job);
    EXPECT_EQ(s["status"], "idle");
    EXPECT_EQ(s["message"], "Tracking stopped");
    EXPECT_EQ(s["track_published"], false);
    EXPECT_LT(s["frames"].get<int>(), 400);
    std::vector<std::string> left;
    std::error_code ec;
    // With the error code a missing folder gives an empty range and no throw, so a job that never
    // made the folder passes as well as one that left it empty.
    for (const auto& e : stdfs::directory_iterator(rt.v2_root() / "tracks" / "proj", ec))
      left.push_back(e.path().filename().string());
    // The streamed text is evaluated only when the check fails, that is when the list has an
    // entry, so front is not called on an empty vector.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(lease_free(rt));
  }
}

}  // namespace
}  // namespace zorvela::video_track_driver
