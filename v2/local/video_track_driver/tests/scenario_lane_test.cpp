// Signed scenario packages run through the whole driver: an installed
// fixture package under a scratch data home, the real interpreter and the
// launch line.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/job_folder.h"
#include "http_get.h"
#include "scenario_package.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {
namespace {

using testing_support::http_get;
using testing_support::ScenarioJobs;
using zorvela::testing::read_text;
using zorvela::testing::write_text;
namespace stdfs = std::filesystem;

json::Value J(const std::string& text) { return json::loads(text); }
json::Value status_of(const stdfs::path& job) {
  // Throws while the file is absent or not yet whole JSON, which run_with_viewer counts on: it
  // catches the exception and tries again on its next pass.
  return json::loads_strict(read_text(job / zorvela::job_folder::kStatusFile));
}

// The status the fixture saw at each of its labelled points.
std::map<std::string, json::Value> seen(const stdfs::path& job) {
  // Keyed by label, so a later record with the same label replaces the earlier one. Callers index
  // with [], and a label the fixture never wrote then yields a null value that fails their
  // comparisons. A job whose fixture recorded nothing gives an empty map.
  std::map<std::string, json::Value> out;
  if (!stdfs::exists(job / "seen.jsonl")) return out;
  std::string text = read_text(job / "seen.jsonl");
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    auto record = J(text.substr(at, nl - at));
    out[record["label"].get<std::string>()] = record;
    // Steps just past the newline, so a text ending in one leaves `at` equal to its size and the
    // loop stops.
    at = nl + 1;
  }
  return out;
}

TEST(ScenarioLane, PackageRunsWithProgressRecordsAndTheSourceFramePreview) {
  ScenarioJobs s;
  // The registry may have written the digest in upper case.
  auto root = s.install("1.0.0", [](json::Value& record, const stdfs::path&) {
    // This edit runs after the digest was computed and before the manifest is written, so only the
    // manifest's spelling changes and entry.py keeps its bytes. The exit code of 0 below then
    // shows that the comparison ignores case.
    auto digest = record["sha256"].get<std::string>();
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    record["sha256"] = digest;
  });
  auto job = s.job("plain", root, "track_plain");
  auto r = s.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto points = seen(job);
  // References into the map stay valid although later [] lookups may insert, because std::map does
  // not move its elements.
  const auto& start = points["start"];
  EXPECT_EQ(start["status"]["status"], "initializing");
  EXPECT_EQ(start["status"]["preview_kind"], "source_frame");
  // Only the path and the start of the query are matched, as the test has no way to know the port
  // or the token beforehand.
  EXPECT_NE(start["status"]["mjpeg_url"].get<std::string>().find("/stream?token="), std::string::npos);
  EXPECT_NE(start["status"]["frame_url"].get<std::string>().find("/frame?token="), std::string::npos);
  EXPECT_EQ(start["extra"], J("[]")) << "a catch-all gets no preview_frame";
  EXPECT_EQ(start["package_root"], root.string());
  EXPECT_EQ(start["v2_root"], s.rt().v2_root().string());
  EXPECT_EQ(start["cancelled"], false);

  const auto& progress = points["progress"]["status"];
  EXPECT_EQ(progress["status"], "running");
  EXPECT_EQ(progress["video_id"], "vid1");
  // The fixture's mid-run report, 3 of 10 frames, must appear next to fields that come from the
  // task, such as the video id and the package id.
  EXPECT_EQ(progress["frames"], 3);
  EXPECT_EQ(progress["total_frames"], 10);
  EXPECT_EQ(progress["phase"], "tracking");
  EXPECT_EQ(progress["detector"], "fixture");
  EXPECT_EQ(progress["scenario_package_id"], "pkg.fixture");
  EXPECT_EQ(progress["scenario_package_version"], "1.0.0");
  EXPECT_EQ(progress["preview_kind"], "source_frame") << "an empty frame_url is no overlay";
  EXPECT_EQ(progress["message"], "Running the signed scenario tracking method...");

  auto end = status_of(job);
  EXPECT_EQ(end["status"], "completed");
  EXPECT_EQ(end["frames"], 10);
  EXPECT_EQ(end["total_frames"], 10);
  EXPECT_EQ(end["progress_percent"], 100.0);
  EXPECT_EQ(end["phase"], "completed");
  // The three rates belong together: 50.0 processed frames a second over a source rate of 25.0
  // gives a realtime factor of 2.0.
  EXPECT_EQ(end["fps"], 50.0);
  EXPECT_EQ(end["source_fps"], 25.0);
  EXPECT_EQ(end["realtime_factor"], 2.0);
  EXPECT_EQ(end["scenario_runtime"]["note"], "plain");
  EXPECT_EQ(end["detector_processing_device"], "cpu");
  EXPECT_EQ(end["track_published"], true);
  EXPECT_EQ(end["message"], "Scenario tracking completed and its result artifacts were published.");
  EXPECT_TRUE(end["error"].is_null());

  // Loaded under the digest's name, once, and kept out of sys.modules' names.
  const std::string digest = sha256_hex(read_text(root / "entry.py"));
  EXPECT_EQ(read_text(job / "imports.log"), "zorvela_signed_scenario_" + digest.substr(0, 16) + "\n");
  EXPECT_TRUE(s.lease_free());
}

// Runs the job while a viewer polls its frame address; once a JPEG came, the
// viewer leaves a marker for the fixture. The exit status, or nullopt.
std::optional<int> run_with_viewer(const ScenarioJobs& s, const stdfs::path& job, std::string& jpeg) {
  auto o = s.options(job);
  // Nothing in the loop below reads the child's output. A pipe could fill up and block the driver,
  // so both streams go to a log file, which the tests print when the exit code is wrong.
  o.stdout_mode = proc::Stream::File;
  o.stdout_path = (job / "driver.log").string();
  o.merge_stderr = true;
  auto child = proc::spawn(o);
  bool got = false;
  std::optional<int> code;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  // Each pass stores the result of try_wait, and the loop tests whether a status is present, not
  // its value, so an exit code of 0 ends it too. Past the 45 second deadline `code` stays empty.
  while (!(code = child.try_wait()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // After the first JPEG the loop goes on only to wait for the driver's exit.
    if (got) continue;
    json::Value st;
    try {
      st = status_of(job);
    } catch (const std::exception&) {
      continue;
    }
    // Early statuses may lack the address, and tasks without a preview never get one; both just
    // lead to another pass.
    if (!st.contains("frame_url")) continue;
    // FF D8 are the two bytes that open a JPEG, and rfind with position 0 matches only at the
    // start. A 200 reply with some other body is therefore not taken for a frame.
    if (http_get(st["frame_url"].get<std::string>(), &jpeg) == 200 && jpeg.rfind("\xFF\xD8", 0) == 0) {
      got = true;
      write_text(job / "viewer_got_frame", "");
    }
  }
  // A driver that outlived the deadline is killed with its whole process group, so that no child
  // such as the interpreter lingers. The caller gets nullopt, which fails its comparison with 0.
  if (!code) child.signal_group(SIGKILL);
  // The string may still hold the body of a reply that was no JPEG, so it is emptied: for callers,
  // a non-empty `jpeg` means a real frame arrived.
  if (!got) jpeg.clear();
  return code;
}

// Follows preview_kind through a run whose callable can draw overlays: it waits at the start,
// still waits after a plain progress report, and turns to "detector_overlay" once the first frame
// is published. The later "after" point checks that it does not fall back.
TEST(ScenarioLane, OverlayPreviewReachesAViewer) {
  ScenarioJobs s;
  auto root = s.install("1.0.0");
  auto job = s.job("overlay", root, "track_with_overlay");
  std::string jpeg;
  auto code = run_with_viewer(s, job, jpeg);
  ASSERT_EQ(code, 0) << read_text(job / "driver.log");
  EXPECT_FALSE(jpeg.empty());

  auto points = seen(job);
  EXPECT_EQ(points["start"]["status"]["preview_kind"], "waiting_for_detector_overlay");
  EXPECT_EQ(points["progress"]["status"]["preview_kind"], "waiting_for_detector_overlay");
  EXPECT_EQ(points["published"]["status"]["preview_kind"], "detector_overlay");
  EXPECT_EQ(points["published"]["status"]["preview_frame_sequence"], 1);
  EXPECT_EQ(points["after"]["status"]["preview_kind"], "detector_overlay");
  auto end = status_of(job);
  EXPECT_EQ(end["status"], "completed");
  EXPECT_EQ(end["detector_processing_device"], "gpu");
  EXPECT_TRUE(s.lease_free());
}

// A callable without a frame callback: each progress report offers the
// viewer the source video's frame, and the preview stays "source_frame".
TEST(ScenarioLane, SourceFramesForRuntimesThatRenderNone) {
  ScenarioJobs s;
  auto root = s.install("1.0.0");
  zorvela::testing::TempDir videos;
  const auto video = videos / "source.avi";
  {
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(64, 48));
    ASSERT_TRUE(writer.isOpened());
    // OpenCV orders channels blue, green, red, so (0, 0, 220) is a plain red frame, 48 rows by 64
    // columns.
    for (int i = 0; i < 5; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 220)));
  }
  json::Value extra = json::Value::object();
  extra["video_path"] = video.string();
  auto job = s.job("source", root, "track_source_frames", json::dumps(extra));
  std::string jpeg;
  auto code = run_with_viewer(s, job, jpeg);
  ASSERT_EQ(code, 0) << read_text(job / "driver.log");
  ASSERT_FALSE(jpeg.empty());
  cv::Mat shown = cv::imdecode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  ASSERT_EQ(shown.size(), cv::Size(64, 48));
  const auto mean = cv::mean(shown);
  // Both the MJPG video and the served JPEG are lossy, so the colour is checked with margins: red
  // was written as 220 and must stay above 180, green was 0 and must stay below 40.
  EXPECT_GT(mean[2], 180);  // the video's red
  EXPECT_LT(mean[1], 40);
  EXPECT_EQ(seen(job)["after"]["status"]["preview_kind"], "source_frame");
  EXPECT_EQ(status_of(job)["status"], "completed");
  EXPECT_TRUE(s.lease_free());
}

// What a runtime's telemetry may and may not replace in the progress record,
// and how a sparse result reads back.
TEST(ScenarioLane, TelemetryAndSparseResults) {
  ScenarioJobs s;
  auto root = s.install("1.0.0");
  auto job = s.job("telemetry", root, "track_with_telemetry");
  auto r = s.run(job);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto points = seen(job);
  const auto& progress = points["progress"]["status"];
  // The runtime's own "paused" replaces the usual "running", while the message on the next line
  // keeps the driver's text.
  EXPECT_EQ(progress["status"], "paused");
  EXPECT_EQ(progress["message"], "Running the signed scenario tracking method...");
  // A non-empty frame_url from the runtime is kept and turns preview_kind into "detector_overlay".
  // In the plain run an empty one left it at "source_frame".
  EXPECT_EQ(progress["frame_url"], "http://127.0.0.1:1/own");
  EXPECT_EQ(progress["preview_kind"], "detector_overlay");
  EXPECT_EQ(progress["phase"], "tracking");
  EXPECT_EQ(points["no_frames"]["status"]["frames"], 0);

  auto end = status_of(job);
  EXPECT_EQ(end["status"], "completed");
  EXPECT_EQ(end["frames"], 0);
  EXPECT_EQ(end["total_frames"], 0);
  // A completed run reports 100 percent even with 0 of 0 frames, so the figure cannot be a bare
  // quotient of the two counts.
  EXPECT_EQ(end["progress_percent"], 100.0);
  EXPECT_EQ(end["fps"], 12.35);
  EXPECT_EQ(end["source_fps"], 0.0);
  // The source rate is 0.0 here, yet the factor must come out as a finite number and not as a
  // division error or infinity.
  EXPECT_EQ(end["realtime_factor"], 12345600000.0);
  EXPECT_EQ(end["detector_processing_device"], "cpu");
  EXPECT_TRUE(s.lease_free());
}

TEST(ScenarioLane, StopErrorsAndExitsEndTheRunAsTheyShould) {
  struct Case {
    const char* callable;
    // JSON merged over the default task. Any text other than "{}" also turns on the check below
    // that the status has no mjpeg_url, so a new case with extra keys has to expect that.
    const char* extra;
    int exit_code;
    const char* status;
    const char* error;  // in status "error" (empty: no error text)
    const char* stderr_has;
  };
  const Case cases[] = {
      {"track_until_stopped", "{}", 0, "idle", "", ""},
      {"track_failing", "{}", 1, "error", "fixture tracking failed", "ValueError: fixture tracking failed"},
      {"track_bad_progress", "{}", 1, "error", "", "TypeError"},
      {"track_without_track", "{}", 1, "error", "without publishing a track", ""},
      // A result that cannot be looked up by key is an error of the run.
      {"track_returning_nothing", "{}", 1, "error", "'NoneType' object has no attribute 'get'", "AttributeError"},
      // SystemExit passes every guard: its code ends the process, no record of its own.
      {"track_exiting", "{}", 7, "initializing", "", ""},
      // Tank scenarios never get this transport.
      {"track_plain", R"({"experiment_scenario_id": "adult_tank_side"})", 0, "completed", "", ""},
  };
  // One package serves every case. The job folders differ because each is named after its
  // callable, so a callable listed twice would share a folder.
  ScenarioJobs s;
  auto root = s.install("1.0.0");
  for (const auto& c : cases) {
    auto job = s.job(c.callable, root, c.callable, c.extra);
    // All jobs use the same project and video and so the same track path. Removing the file keeps
    // one case's published track from counting for the next; remove does not throw when nothing is
    // there.
    stdfs::remove(s.track());
    // The test itself sends no stop request. The task gives the fixture the path of the control
    // file, and run() simply waits for the process to end.
    auto r = s.run(job);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.callable << r.out << r.err;
    auto st = status_of(job);
    EXPECT_EQ(st["status"], c.status) << c.callable;
    if (*c.error) {
      EXPECT_NE(python_str(st["error"]).find(c.error), std::string::npos) << c.callable << st["error"];
    }
    if (*c.stderr_has) {
      EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << c.callable << r.err;
    }
    // Wrapped in std::string because == on two char pointers would compare addresses, not text.
    if (std::string(c.status) == "idle") {
      EXPECT_EQ(st["message"], "Tracking stopped");
      EXPECT_EQ(st["track_published"], false);
    }
    if (std::string(c.status) == "error") {
      EXPECT_EQ(st["track_published"], false) << c.callable;
    }
    if (std::string(c.extra) != "{}") {
      EXPECT_FALSE(st.contains("mjpeg_url")) << c.callable;
    }
    // Holds for every ending, including SystemExit with code 7, so the GPU lease must not depend
    // on the callable returning normally.
    EXPECT_TRUE(s.lease_free()) << c.callable;
  }
}

TEST(ScenarioLane, LoaderRefusalsEndBeforeAnyPackageCodeRuns) {
  ScenarioJobs s;
  zorvela::testing::TempDir elsewhere;
  // If this script ever ran, the process would end with 9. The expected exit code of 1 thus also
  // shows that the linked file was not executed.
  write_text(elsewhere / "evil.py", "raise SystemExit(9)\n");
  struct Case {
    const char* name;
    // A function rather than a path, so each package is built only when its case comes up. The
    // lambdas hold `s` and `elsewhere` by reference, and both outlive the table.
    std::function<stdfs::path()> install;  // the package root the task names
    const char* entrypoint;
    const char* callable;
    const char* code;
    bool module_ran;
  };
  // Each case installs under its own version letter, so no edit leaks into another package.
  // "sub/../entry.py" is refused for its form although it points back at the entry, and
  // "track-plain" because a hyphen cannot stand in a Python name.
  const Case cases[] = {
      {"dotdot", [&] { return s.install("a"); }, "sub/../entry.py", "track_plain",
       "scenario_tracking_entrypoint_invalid", false},
      {"bad_name", [&] { return s.install("b"); }, "entry.py", "track-plain", "scenario_tracking_entrypoint_invalid",
       false},
      {"symlink_out",
       [&] {
         return s.install("c", [&](json::Value& record, const stdfs::path& root) {
           // The link lies inside the package and is declared in the manifest, but its target is
           // outside. The record keeps the digest of entry.py, so getting the outside_package code
           // shows that the location is judged before the content.
           stdfs::create_symlink(elsewhere / "evil.py", root / "linked.py");
           record["path"] = "linked.py";
         });
       },
       "linked.py", "track_plain", "scenario_tracking_entrypoint_outside_package", false},
      {"root_outside_installed", [&] { return s.install("d", {}, elsewhere / "pkg"); }, "entry.py", "track_plain",
       "scenario_tracking_entrypoint_outside_package", false},
      {"not_declared",
       [&] { return s.install("e", [](json::Value& record, const stdfs::path&) { record["path"] = "other.py"; }); },
       "entry.py", "track_plain", "scenario_tracking_entrypoint_not_declared", false},
      {"trailing_space",
       [&] {
         // Case may differ in a digest, as the first test shows, but surrounding space is not
         // trimmed.
         return s.install("f", [](json::Value& record, const stdfs::path&) {
           record["sha256"] = record["sha256"].get<std::string>() + " ";
         });
       },
       "entry.py", "track_plain", "scenario_tracking_entrypoint_checksum_invalid", false},
      {"no_bytes",
       [&] { return s.install("g", [](json::Value& record, const stdfs::path&) { record.erase("bytes"); }); },
       "entry.py", "track_plain", "scenario_tracking_entrypoint_checksum_invalid", false},
      {"wrong_size",
       [&] { return s.install("h", [](json::Value& record, const stdfs::path&) { record["bytes"] = 3; }); }, "entry.py",
       "track_plain", "scenario_tracking_entrypoint_checksum_invalid", false},
      {"unloadable",
       [&] {
         return s.install("k", [](json::Value& record, const stdfs::path& root) {
           // The copy has the same bytes, so the recorded size and digest still match and only the
           // .txt suffix is left to stop the load.
           stdfs::copy_file(root / "entry.py", root / "entry.txt");
           record["path"] = "entry.txt";
         });
       },
       "entry.txt", "track_plain", "scenario_tracking_entrypoint_unloadable", false},
      {"missing_callable", [&] { return s.install("i"); }, "entry.py", "absent_callable",
       "scenario_tracking_callable_missing", true},
      {"not_callable", [&] { return s.install("j"); }, "./entry.py", "not_callable",
       "scenario_tracking_callable_missing", true},
  };
  for (const auto& c : cases) {
    auto root = c.install();
    // The entrypoint is pasted into JSON unescaped, so the table must not hold quotes or
    // backslashes. It replaces the default "entry.py" of the task.
    auto job =
        s.job(c.name, root, c.callable, std::string(R"({"scenario_tracking_entrypoint": ")") + c.entrypoint + "\"}");
    auto r = s.run(job);
    EXPECT_EQ(r.exit_code, 1) << c.name << r.out << r.err;
    // The closing newline pins the end of the message: the code must stand alone with no detail
    // after it.
    EXPECT_NE(r.err.find(std::string("RuntimeError: ") + c.code + "\n"), std::string::npos) << c.name << r.err;
    // The import log stands for the module having run. It exists only in the last two cases, where
    // the callable can be looked up only after loading.
    EXPECT_EQ(stdfs::exists(job / "imports.log"), c.module_ran) << c.name;
    // The refusal still leaves by the uncaught-error path, but the status
    // says the job ended rather than "initializing" for good.
    auto st = status_of(job);
    EXPECT_EQ(st["status"], "error") << c.name;
    EXPECT_EQ(st["error"], c.code) << c.name;
    EXPECT_FALSE(st.contains("mjpeg_url")) << c.name;
    EXPECT_TRUE(s.lease_free()) << c.name;
  }
  // One check after the loop is enough, since all the jobs share a single track path.
  EXPECT_FALSE(stdfs::exists(s.track()));
}

}  // namespace
}  // namespace zorvela::video_track_driver
