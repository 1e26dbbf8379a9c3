// The capture feed as the desktop starts it: the launch line on a rig camera.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <curl/curl.h>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "base/process.h"
#include "common/camera_device.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace proc = zorvela::proc;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// Runs the Python capture_feed module in a process of its own and checks it from outside, by its
// exit code, status file, log and output files. The rig owns a temporary directory holding a clip,
// a rig.json that makes the clip camera 0, and a folder t for the feed's files. Most tests start
// the child, poll the status until a condition holds, queue commands as files, and read the log
// after the child has ended. The tests at the end run short Python scripts instead, to look at the
// module's own variables and signal handlers. A rig must outlive its child, which works inside the
// rig's directory.
struct FeedRig {
  zt::TempDir dir;
  explicit FeedRig(const Value& camera0 = Value::object(), int width = 320, int height = 240, double fps = 30.0) {
    {
      // The inner block ends the writer's life, so the AVI is closed and complete before any
      // process opens it.
      cv::VideoWriter w((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, {width, height});
      // Frame i is an even grey of 20 * i, so the ten frames go from 0 to 180. At 30 fps that is a
      // third of a second of video, and the loop setting below is what lets a test run longer.
      for (int i = 0; i < 10; ++i) w.write(cv::Mat(height, width, CV_8UC3, cv::Scalar::all(20 * i)));
    }
    Value cam = camera0;
    // Set after the copy of camera0, so a caller can add keys such as no_frames but cannot replace
    // the clip or the looping.
    cam["clip"] = (dir / "clip.avi").string();
    cam["loop"] = true;
    zt::write_text(dir / "rig.json",
                   zorvela::json::dumps(Value{{"cameras", {{"0", cam}}}, {"sysfs_root", (dir / "none").string()}}));
    // Only t itself is made here. The out folder must not be, because the refusal test checks that
    // a refused command line leaves none behind.
    stdfs::create_directories(dir / "t");
  }
  std::vector<std::string> args(const std::string& index = "0", const std::string& stream = "s1") const {
    const auto t = dir / "t";
    // The --group-id pair has to stay last: the refusal test cuts off the final two elements to
    // get a command line without it.
    return {"--camera-index",   index,
            "--stream-id",      stream,
            "--control-file",   (t / "ctl.json").string(),
            "--status-file",    (t / "st.json").string(),
            "--output-dir",     (t / "out").string(),
            "--recordings-dir", (t / "rec").string(),
            "--project-id",     "p",
            "--group-id",       "g"};
  }
  std::map<std::string, std::string> env() const {
    return {{zorvela::camera::kRigVariable, (dir / "rig.json").string()}};
  }
  proc::Child start(const std::vector<std::string>& a) const {
    proc::SpawnOptions o;
    // Raising SystemExit with main's result turns that result into the exit code which the tests
    // read from child.wait().
    o.argv = {zt::python_executable(), "-c",
              "import capture_feed as zorvela_entry; raise SystemExit(zorvela_entry.main())"};
    o.argv.insert(o.argv.end(), a.begin(), a.end());
    // This assignment replaces the whole map, so the Python variables must be added after it.
    o.env = env();
    o.env["PYTHONPATH"] = zt::runtime_local_dir();
    o.env["PYTHONDONTWRITEBYTECODE"] = "1";
    // The feed writes its tracks under a relative path, so tests find them at tracks/p/s1.track
    // inside the rig directory.
    o.cwd = dir.path().string();
    o.stdout_mode = proc::Stream::File;
    o.stdout_path = (dir / "out.log").string();
    // Both streams go to one file, so log() shows errors and normal output together.
    o.merge_stderr = true;
    return proc::spawn(o);
  }
  // A status file that cannot be read or parsed counts as an empty object. Pollers can therefore
  // call this before the feed has written anything and simply try again.
  Value status() const {
    try {
      return zorvela::json::loads(zt::read_text(dir / "t" / "st.json"));
    } catch (const std::exception&) {
      return Value::object();
    }
  }
  std::string log() const {
    try {
      return zt::read_text(dir / "out.log");
    } catch (const std::exception&) {
      return "";
    }
  }
  // Writes a queued command by rename, as the desktop does.
  void command(const std::string& name, const Value& body) const {
    // Made on every call, since some tests wipe t between runs.
    stdfs::create_directories(dir / "t" / "commands");
    zt::write_text(dir / "t" / "commands" / (name + ".tmp"), zorvela::json::dumps(body));
    // The body is complete before the .json name exists, and a rename within one directory is
    // atomic, so a reader looking for .json files never meets half a command.
    stdfs::rename(dir / "t" / "commands" / (name + ".tmp"), dir / "t" / "commands" / (name + ".json"));
  }
  // The predicate runs on a freshly read status at each poll and may be given an empty object, so
  // it should read keys through value() with a default or test contains() first.
  bool wait_status(const std::function<bool(const Value&)>& ok, int seconds = 20) const {
    return zt::wait_until([&] { return ok(status()); }, std::chrono::seconds(seconds));
  }
};

// The transfer's result code is not looked at: after a failure the body is empty or partial, and
// the caller's comparison has to catch it.
std::string http_get(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The unary plus turns the lambda into a plain function pointer, which a variadic C function
  // needs. Returning sz * n tells curl that the whole block was taken; another count would abort
  // the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t sz, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, sz * n);
        return sz * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return body;
}

std::string fmt_name(int n) {
  char buf[32];
  // Zero padding makes the names sort in number order up to 999: 2 gives "002", which comes before
  // "010".
  std::snprintf(buf, sizeof buf, "%03d", n);
  return buf;
}

std::string port_url(const std::string& url, const std::string& path) {
  // "http://127.0.0.1:<port>/stream?token=..." -> "http://127.0.0.1:<port><path>"
  const auto slash = url.find('/', 7);
  return url.substr(0, slash) + path;
}

}  // namespace

TEST(FeedProcess, StreamsRecordsAndStopsThroughTheLaunchLine) {
  FeedRig rig;
  auto child = rig.start(rig.args());
  ASSERT_TRUE(rig.wait_status([](const Value& s) {
    return s.value("status", "") == "streaming" && s.contains("mjpeg_url");
  })) << rig.log();
  // Kept as a copy because the URLs are needed after the stop, when the status has shrunk to two
  // keys.
  const Value streaming = rig.status();
  // rfind with position 0 is a starts-with test. The reply is compared only up to the frame count,
  // which differs from run to run.
  EXPECT_EQ(http_get(port_url(streaming["mjpeg_url"].get<std::string>(), "/health"))
                .rfind(R"({"status": "ok", "frames": )", 0),
            0u);
  EXPECT_EQ(streaming["width"], 320);
  rig.command("001", {{"action", "start_recording"}, {"command_id", "c1"}});
  ASSERT_TRUE(rig.wait_status([](const Value& s) {
    // The null default keeps the comparison valid while no command has been acknowledged yet.
    return s.value("last_command_id", Value()) == "c1" && s.value("recording", false);
  })) << rig.log();
  ASSERT_TRUE(rig.wait_status([](const Value& s) { return s.value("recorded_frames", 0) >= 10; })) << rig.log();
  rig.command("002", {{"action", "stop_recording"}, {"command_id", "c2"}});
  // The path appearing in the status is the sign that the recording is finished, so the files are
  // checked only after this.
  ASSERT_TRUE(rig.wait_status([](const Value& s) { return s.contains("recording_file_path"); })) << rig.log();
  const std::string video = rig.status()["recording_file_path"].get<std::string>();
  EXPECT_TRUE(stdfs::exists(video));
  EXPECT_TRUE(stdfs::exists(video + ".frames.jsonl"));
  EXPECT_TRUE(stdfs::exists(video + ".capture.json"));
  EXPECT_EQ(stdfs::path(video).filename().string().rfind("recording_s1_", 0), 0u);
  rig.command("003", {{"action", "stop"}});
  // The log and the final status are read after the child has ended, so neither can still change.
  const int code = child.wait();
  const std::string log = rig.log();
  EXPECT_EQ(code, 0) << log;
  const Value stopped = rig.status();
  EXPECT_EQ(stopped["status"], "stopped");
  EXPECT_EQ(stopped.size(), 2u);
  EXPECT_NE(log.find("[STREAM] Exiting normally\n"), std::string::npos) << log;
  // The start-up lines: the port twice (the server's and the feed's), the first
  // picture, then the stream's own four.
  const std::string url = streaming["mjpeg_url"].get<std::string>();
  const std::string port = url.substr(17, url.find('/', 17) - 17);
  const std::string started = "MJPEG server started on port " + port + "\n";
  const auto first = log.find(started);
  ASSERT_NE(first, std::string::npos) << log;
  // The second copy of the line must follow the first directly, with nothing printed between them.
  EXPECT_EQ(log.substr(first + started.size(), started.size()), started) << log;
  const auto encoded = log.find("[CAMERA] First frame encoded: ");
  ASSERT_NE(encoded, std::string::npos) << log;
  const std::string stream_lines = " bytes\n\n[STREAM] Started: Camera 0, 320x240 @ 30.0 FPS\n[STREAM] MJPEG: " + url +
                                   "\n[STREAM] Frame: " + streaming["frame_url"].get<std::string>() +
                                   "\n[STREAM] Entering main loop...\n\n";
  // The search begins at the first-frame line, because the expected text opens with that line's
  // ending, " bytes".
  EXPECT_NE(log.find(stream_lines, encoded), std::string::npos) << log;
  EXPECT_EQ(log.rfind("[STARTUP] Capture feed process starting...\n[STARTUP] OpenCV loaded\n"
                      "[STARTUP] Imports complete, starting main module...\n",
                      0),
            0u)
      << log;
}

TEST(FeedProcess, StartFailuresAndCommandLineRefusals) {
  // Camera 0 can be opened here but delivers no frames, which is the second case below. Camera 99
  // is not in rig.json at all.
  FeedRig rig(Value{{"no_frames", true}});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> in_log;
    std::string status_error;
  };
  auto a = rig.args();
  auto bad_device = a;
  bad_device.insert(bad_device.end(), {"--detector-device", "gpu"});
  // Dropping the last two elements removes --group-id together with its value.
  auto missing = std::vector<std::string>(a.begin(), a.end() - 2);
  // Code 1 stands for a camera that fails after the arguments were accepted, code 2 for a command
  // line that is refused. Only the first kind has a status error to compare.
  for (const Case& c : std::vector<Case>{
           {rig.args("99"),
            1,
            {"[CAMERA] Attempt 1/3 failed, retrying...\n", "[CAMERA] Attempt 2/3 failed, retrying...\n",
             "[CAMERA] Attempt 3/3 failed, retrying...\nERROR: Camera 99 not available after 3 attempts\n"},
            "Camera 99 not available after 3 attempts"},
           {rig.args("0"),
            1,
            {"ERROR: Camera 0 opened but cannot read frames\n"},
            "Camera 0 opened but cannot read frames"},
           {bad_device, 2, {"argument --detector-device: invalid choice: 'gpu' (choose from 'auto', 'cpu')"}, ""},
           {missing, 2, {"the following arguments are required: --group-id"}, ""},
           {rig.args("0", "../x"), 2, {"argument --stream-id: not a plain name: '../x'"}, ""},
       }) {
    // Every case starts with an empty t and no log, so text or files from the case before cannot
    // satisfy its checks.
    stdfs::remove_all(rig.dir / "t");
    stdfs::create_directories(rig.dir / "t");
    stdfs::remove(rig.dir / "out.log");
    auto child = rig.start(c.args);
    EXPECT_EQ(child.wait(), c.code) << rig.log();
    const std::string log = rig.log();
    for (const auto& line : c.in_log) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    if (c.code == 2) {
      EXPECT_NE(log.find("usage: "), std::string::npos);
      // A refused command line must stop the feed before it writes a status or creates its output
      // folder.
      EXPECT_FALSE(stdfs::exists(rig.dir / "t" / "st.json"));
      EXPECT_FALSE(stdfs::exists(rig.dir / "t" / "out"));
    } else {
      // Comparing the dumps covers the whole object, so an extra key in the error status fails as
      // well.
      EXPECT_EQ(rig.status().dump(), Value({{"status", "error"}, {"error", c.status_error}}).dump());
    }
  }
}

namespace {

// Waits for the acknowledgement (or a later heartbeat) of one command.
Value acknowledged(const FeedRig& rig, const std::string& id) {
  Value seen;
  rig.wait_status([&](const Value& s) {
    if (s.value("last_command_id", Value()) != id) return false;
    // The status that matched is the one returned, not a later read, so the caller checks the
    // flags that came with this id. If the wait runs out, the result is still a
    // default-constructed Value.
    seen = s;
    return true;
  });
  return seen;
}

}  // namespace

TEST(FeedProcess, TheNineActionsAndTheirConditions) {
  FeedRig rig(Value::object(), 1280, 720, 15.0);
  auto child = rig.start(rig.args());
  ASSERT_TRUE(rig.wait_status([](const Value& s) { return s.value("status", "") == "streaming"; })) << rig.log();
  // One command and the state expected after it. The steps share one process, so each starts from
  // the state the previous one left, and moving a step changes what the later ones should see.
  struct Step {
    Value command;
    bool recording, recording_paused, tracking, tracking_paused;
    const char* tracking_status;  // "idle": absent or "idle"
    // Set where tracking becomes active only some time after the command is acknowledged, so the
    // acknowledging status is too early to check.
    bool wait_for_tracking = false;
  };
  const Value zone = {{"x", 10}, {"y", 20}, {"width", 50}, {"height", 50}};
  // The first three steps act on a recording that does not exist and must change nothing, and the
  // second start_recording must leave the first running. While paused, recording reads false and
  // recording_paused true, whereas tracking stays true under tracking_paused. "Stop" with a
  // capital is not the stop command: the stream and the recording go on.
  const std::vector<Step> steps = {
      {{{"action", "pause_recording"}}, false, false, false, false, "idle"},
      {{{"action", "resume_recording"}}, false, false, false, false, "idle"},
      {{{"action", "stop_recording"}}, false, false, false, false, "idle"},
      {{{"action", "start_recording"}}, true, false, false, false, "idle"},
      {{{"action", "start_recording"}}, true, false, false, false, "idle"},
      {{{"action", "pause_recording"}}, false, true, false, false, "idle"},
      {{{"action", "resume_recording"}}, true, false, false, false, "idle"},
      {{{"action", "pause_tracking"}}, true, false, false, false, "idle"},
      {{{"action", "resume_tracking"}}, true, false, false, false, "idle"},
      {{{"action", "stop_tracking"}}, true, false, false, false, "idle"},
      {{{"action", "start_tracking"},
        {"zone", zone},
        {"detector_device", " CPU "},
        {"experiment_scenario_id", "legacy_custom"}},
       true,
       false,
       true,
       false,
       "active",
       true},
      {{{"action", "start_tracking"}}, true, false, true, false, "active"},
      {{{"action", "pause_tracking"}}, true, false, true, true, "paused"},
      {{{"action", "resume_tracking"}}, true, false, true, false, "active"},
      {{{"action", "stop_tracking"}}, true, false, false, false, "idle"},
      {{{"action", "Stop"}}, true, false, false, false, "idle"},
      {{{"action", "stop_recording"}}, false, false, false, false, "idle"},
  };
  int n = 0;
  for (const Step& step : steps) {
    // The same counter gives the command id and the file name, so step 4 is "c4" in 004.json.
    const std::string id = "c" + std::to_string(++n);
    Value command = step.command;
    command["command_id"] = id;
    rig.command(fmt_name(n), command);
    Value s = acknowledged(rig, id);
    if (step.wait_for_tracking) {
      ASSERT_TRUE(rig.wait_status(
          [&](const Value& st) {
            // Requiring a heartbeat takes a regular status rather than the acknowledgement. It
            // replaces s, so all the checks below read this later state.
            if (!st.value("tracking", false) || !st.contains("heartbeat")) return false;
            s = st;
            return true;
          },
          60))
          << rig.log();
    }
    const std::string what = command.dump() + "\n" + s.dump();
    EXPECT_EQ(s.value("last_command_action", Value()), command["action"]) << what;
    // The default is the opposite of the expected value, so a missing key fails instead of passing
    // by chance. The next three checks do the same.
    EXPECT_EQ(s.value("recording", !step.recording), step.recording) << what;
    EXPECT_EQ(s.value("recording_paused", !step.recording_paused), step.recording_paused) << what;
    EXPECT_EQ(s.value("tracking", !step.tracking), step.tracking) << what;
    EXPECT_EQ(s.value("tracking_paused", !step.tracking_paused), step.tracking_paused) << what;
    const std::string status = s.value("tracking_status", "idle");
    EXPECT_EQ(status, step.tracking_status) << what;
  }
  rig.command(fmt_name(++n), {{"action", "stop"}});
  EXPECT_EQ(child.wait(), 0);
  const std::string log = rig.log();
  // The zone is in percent of the 1280x720 picture: x is 10% of 1280 = 128, y 20% of 720 = 144,
  // width 50% of 1280 = 640 and height 50% of 720 = 360.
  EXPECT_NE(log.find("[STREAM] Zone from UI: 128:144:640:360 pixels\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[STREAM] Tracking paused\n"), std::string::npos);
  EXPECT_NE(log.find("[STREAM] Tracking disabled\n"), std::string::npos);
  EXPECT_NE(log.find("[STREAM] Received action: Stop, tracking=False, recording=True\n"), std::string::npos) << log;
  // The command carried " CPU ", so the task file shows the value trimmed and in lower case.
  EXPECT_EQ(zorvela::json::loads(zt::read_text(rig.dir / "t" / "out" / "tracker_task_s1.json"))["detector_device"],
            "cpu");
  EXPECT_TRUE(stdfs::exists(rig.dir / "tracks" / "p" / "s1.track")) << log;
  // One recording came of the two starts.
  int videos = 0;
  for (const auto& e : stdfs::directory_iterator(rig.dir / "t" / "rec"))
    if (e.path().extension() == ".mp4") ++videos;
  EXPECT_EQ(videos, 1);
}

TEST(FeedProcess, TermSignalFinalisesRecordingAndTracksThenExitsZero) {
  FeedRig rig;
  auto child = rig.start(rig.args());
  ASSERT_TRUE(rig.wait_status([](const Value& s) { return s.value("status", "") == "streaming"; })) << rig.log();
  rig.command("001", {{"action", "start_recording"}, {"command_id", "r"}});
  // Queued without waiting for the first command to be acknowledged; the wait below covers the
  // effect of both.
  rig.command("002", {{"action", "start_tracking"}, {"command_id", "t"}, {"experiment_scenario_id", "legacy_custom"}});
  // The signal must find both a recording with frames in it and active tracking, or the shutdown
  // would have nothing to finalise and the log lines below would be missing.
  ASSERT_TRUE(rig.wait_status(
      [](const Value& s) { return s.value("tracking", false) && s.value("recorded_frames", 0) > 5; }, 60))
      << rig.log();
  ::kill(child.pid(), SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  const std::string log = rig.log();
  const auto at = [&](const std::string& line) { return log.find(line); };
  // The recording and the track are finished before the server stops, and the camera is released
  // after that.
  const std::vector<std::string> order = {"\n\n[SIGNAL] Received SIGTERM, initiating graceful shutdown...\n",
                                          "[CLEANUP] Starting graceful cleanup...\n",
                                          "Recording saved to: ",
                                          "[TRACKER] Track published: tracks/p/s1.track\n",
                                          "[CLEANUP] Stopping HTTP server...\n",
                                          "[CLEANUP] HTTP server stopped\n",
                                          "[CLEANUP] Releasing camera...\n",
                                          "[CLEANUP] Camera released successfully\n",
                                          "[CLEANUP] Cleanup completed\n",
                                          "[SIGNAL] Shutdown complete, exiting...\n"};
  std::size_t last = 0;
  for (const auto& line : order) {
    // Each line is looked up from the start of the log, so its first occurrence counts and must
    // not lie before that of the line above it in the list.
    const auto pos = at(line);
    ASSERT_NE(pos, std::string::npos) << line << "\n" << log;
    EXPECT_GE(pos, last) << line;
    last = pos;
  }
  // This line belongs to the end by a stop command; a signal takes another way out, though the
  // exit code is 0 in both cases.
  EXPECT_EQ(log.find("[STREAM] Exiting normally"), std::string::npos);
  const Value st = rig.status();
  ASSERT_TRUE(st.contains("recording_file_path")) << st.dump();
  const std::string video = st["recording_file_path"].get<std::string>();
  const Value manifest = zorvela::json::loads(zt::read_text(video + ".capture.json"));
  EXPECT_EQ(manifest["authoritative_tracking_requested"], true);
  // start_tracking was sent without a zone, and the manifest then shows the whole picture in
  // percent.
  EXPECT_EQ(manifest["tracking_zone"], "0.0:0.0:100.0:100.0");
  EXPECT_TRUE(stdfs::exists(rig.dir / "tracks" / "p" / "s1.track"));
}

namespace {

// Ten bits count to 1023, enough to number the 1000 frames of the clip. Ten blocks of 32 pixels
// also fill the 320 pixel width exactly.
constexpr int kStampBits = 10;

// A clip whose frame i shows i in black and white blocks, readable after compression.
void write_stamped_clip(const stdfs::path& path, int frames) {
  cv::VideoWriter w(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30.0, {320, 64});
  for (int i = 0; i < frames; ++i) {
    cv::Mat f(64, 320, CV_8UC3, cv::Scalar::all(128));
    // Block b is white when bit b of i is set: frame 5 has blocks 0 and 2 white and the others
    // black.
    for (int b = 0; b < kStampBits; ++b) f(cv::Rect(b * 32, 0, 32, 64)).setTo(cv::Scalar::all((i >> b) & 1 ? 255 : 0));
    w.write(f);
  }
}

int read_stamp(const cv::Mat& f) {
  int v = 0;
  // Only the middle 16x32 pixels of each 32x64 block are averaged, so edges blurred by compression
  // do not count. A mean above 128 sets the bit, so white blocks 0 and 2 read back as 1 + 4 = 5.
  for (int b = 0; b < kStampBits; ++b)
    if (cv::mean(f(cv::Rect(b * 32 + 8, 16, 16, 32)))[0] > 128) v |= 1 << b;
  return v;
}

}  // namespace

TEST(FeedProcess, AKilledRecordingIsRebuiltFromItsSegmentsOnTheNextStart) {
  const unsigned seed = std::random_device{}();
  // The seed decides when the kills happen, so it is printed for use when a failure is studied.
  std::cout << "crash test seed " << seed << std::endl;
  std::mt19937 random(seed);
  FeedRig rig;
  constexpr int kClipFrames = 1000;
  // Replaces the rig's grey clip under the same name, so rig.json still points to it. This has to
  // happen before the feed starts.
  write_stamped_clip(rig.dir / "clip.avi", kClipFrames);
  auto args = rig.args();
  args.insert(args.end(), {"--recording-segment-seconds", "1"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    stdfs::remove_all(rig.dir / "t");
    stdfs::create_directories(rig.dir / "t");
    auto child = rig.start(args);
    ASSERT_TRUE(rig.wait_status([](const Value& s) { return s.value("status", "") == "streaming"; })) << rig.log();
    rig.command("001", {{"action", "start_recording"}});
    ASSERT_TRUE(rig.wait_status([](const Value& s) { return s.value("recorded_frames", 0) > 0; })) << rig.log();
    // The kill comes 1500 to 3499 ms after a recorded frame was first seen. With segments of one
    // second, that leaves time for one to close and lets the kill fall anywhere within a later
    // one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + random() % 2000));
    ::kill(child.pid(), SIGKILL);
    // Once the killed process has been waited for, it can no longer change the files read below.
    child.wait();

    std::string video;
    const std::string suffix = ".frames.jsonl";
    // The video file does not exist yet, so its name is taken from the frame log beside it, less
    // the suffix.
    for (const auto& e : stdfs::directory_iterator(rig.dir / "t" / "rec")) {
      const std::string name = e.path().string();
      if (name.size() > suffix.size() && name.ends_with(suffix)) video = name.substr(0, name.size() - suffix.size());
    }
    ASSERT_FALSE(video.empty());
    EXPECT_FALSE(stdfs::exists(video));  // only segments until the recording ends
    // The log as the killed process left it: whole lines only.
    std::vector<long long> capture_frames;
    {
      const std::string text = zt::read_text(video + ".frames.jsonl");
      // A last line without its newline is never parsed, because find then returns npos and the
      // loop ends.
      for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        capture_frames.push_back(
            zorvela::json::loads(text.substr(start, end - start))["capture_frame"].get<long long>());
    }
    ASSERT_FALSE(capture_frames.empty());

    // The killed process left its last status behind, and without this the wait below could accept
    // that old heartbeat.
    stdfs::remove(rig.dir / "t" / "st.json");
    auto again = rig.start(rig.args());
    ASSERT_TRUE(rig.wait_status([](const Value& s) { return s.contains("heartbeat"); }, 60)) << rig.log();
    const Value recovered = rig.status()["recovered_recordings"];
    rig.command("001", {{"action", "stop"}});
    EXPECT_EQ(again.wait(), 0);
    // Exactly one entry: the recording that was cut off is reported once and nothing else is.
    ASSERT_EQ(recovered.size(), 1u) << recovered.dump() << rig.log();
    EXPECT_EQ(recovered[0]["path"], video);
    EXPECT_EQ(recovered[0]["status"], "recovered");
    EXPECT_NE(rig.log().find("[RECOVERY] {'path': '" + video + "', 'segments': "), std::string::npos) << rig.log();
    cv::VideoCapture back(video);
    ASSERT_TRUE(back.isOpened());
    std::vector<long long> stamps;
    for (cv::Mat f; back.read(f);) stamps.push_back(read_stamp(f));
    ASSERT_FALSE(stamps.empty());
    // A kill just after a segment closed may leave its last frame's line
    // unwritten; no more than that one.
    ASSERT_LE(stamps.size(), capture_frames.size() + 1) << "video frames beyond the log";
    // Frame i of the rebuilt video must show the clip frame that line i of the log names, which
    // catches lost, doubled or reordered frames. The clip loops, so the number is taken modulo
    // 1000: capture frame 1003 shows stamp 3.
    for (std::size_t i = 0; i < std::min(stamps.size(), capture_frames.size()); ++i)
      ASSERT_EQ(stamps[i], capture_frames[i] % kClipFrames) << "frame " << i + 1;
  }
}

// The run's preview port and tracker binding, as the module shows them before
// the run, while it streams, once tracking is bound, and after it ended.
TEST(FeedProcess, ModuleShowsThePortAndTheBoundTrackerOfTheRun) {
  FeedRig rig;
  std::vector<std::string> args = rig.args();
  const auto t = (rig.dir / "t").string();
  auto env = rig.env();
  // main() runs on the script's main thread, where Python allows signal handlers to be set, while
  // a second thread watches the status file and sends commands. That thread ends the run with a
  // stop command, and the script joins it before printing, so the list is complete.
  auto r = zt::run_python(R"PY(
import json, os, sys, threading, time
import capture_feed as cf
t = sys.argv[1]
seen = [("start", cf.mjpeg_port, cf.TRACKER_AVAILABLE, cf.live_tracker)]
ports = []
def status():
    try:
        with open(os.path.join(t, "st.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}
def wait(ok):
    for _ in range(3000):
        s = status()
        if ok(s):
            return s
        time.sleep(0.02)
    raise SystemExit("no such status: %r" % status())
def command(name, body):
    os.makedirs(os.path.join(t, "commands"), exist_ok=True)
    with open(os.path.join(t, "commands", name + ".tmp"), "w") as f:
        json.dump(body, f)
    os.rename(os.path.join(t, "commands", name + ".tmp"), os.path.join(t, "commands", name + ".json"))
def watch():
    s = wait(lambda s: s.get("status") == "streaming" and "mjpeg_url" in s)
    port = int(s["mjpeg_url"].split("/")[2].split(":")[1])
    ports.append(port)
    seen.append(("streaming", cf.mjpeg_port == port > 0, cf.TRACKER_AVAILABLE, cf.live_tracker))
    command("001", {"action": "start_tracking", "experiment_scenario_id": "legacy_custom"})
    wait(lambda s: s.get("tracking") is True)
    lt = cf.live_tracker
    seen.append(("tracking", lt is sys.modules.get("live_tracker"), cf.TRACKER_AVAILABLE == lt.TRACKER_AVAILABLE,
                 type(lt.trackStorages).__name__))
    # the recording operations act on the running stream's own state
    cf.start_recording(os.path.join(t, "py.mp4"), 15.0, 320, 240, stream_id="s1")
    seen.append(("recording", wait(lambda s: s.get("recording") is True and s.get("recorded_frames", 0) > 0)["recording"]))
    command("002", {"action": "stop"})
sys.argv = ["capture_feed"] + sys.argv[2:]
w = threading.Thread(target=watch)
w.start()
try:
    cf.main()
    code = "returned"
except SystemExit as e:
    code = e.code
w.join()
seen.append(("ended", code, ports == [cf.mjpeg_port], cf.live_tracker is sys.modules.get("live_tracker")))
print("SEEN", seen, os.path.exists(os.path.join(t, "py.mp4")))
)PY",
                          [&] {
                            // The folder goes first because the script reads it as sys.argv[1] and
                            // hands only the rest to the feed.
                            std::vector<std::string> a{t};
                            a.insert(a.end(), args.begin(), args.end());
                            return a;
                          }(),
                          env, rig.dir.path().string());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto at = r.out.find("SEEN ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // The port is 0 and no tracker is bound before the run, and streaming alone sets only the port.
  // start_tracking binds the tracker, and both values remain after the end. The comparison runs to
  // the end of the output, so nothing may be printed after this line.
  EXPECT_EQ(r.out.substr(at),
            "SEEN [('start', 0, False, None), ('streaming', True, False, None), ('tracking', True, True, 'dict'), "
            "('recording', True), ('ended', 0, True, True)] True\n");
}

// The live tracker loaded into a capture process on its main thread (as a read
// of capture_feed.live_tracker there does) leaves the capture process's own
// SIGINT and SIGTERM handlers in place: a signal is still the capture feed's.
TEST(FeedProcess, LiveTrackerLoadedOnTheMainThreadKeepsTheFeedsSignalHandlers) {
  // The unknown option makes main() exit with 2, and the tracker is imported after that. Each
  // "after" line shows that the process survived the signal and that the tracker's _stop_event was
  // not set by it.
  auto r = zt::run_python(R"PY(
import os, signal, sys
import capture_feed as cf
sys.argv = ["capture_feed", "--no-such-option"]
try:
    print("main returned", cf.main())
except SystemExit as e:
    print("main exits", e.code)
import live_tracker as lt
print("interpreter handlers", [signal.getsignal(s) is lt.signal_handler for s in (signal.SIGINT, signal.SIGTERM)])
for s in (signal.SIGINT, signal.SIGTERM):
    os.kill(os.getpid(), s)
    print("after", signal.Signals(s).name, lt._stop_event, flush=True)
)PY",
                          {}, {}, "");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The whole output is compared, so a shutdown message from either signal would fail the test
  // too.
  EXPECT_EQ(
      r.out,
      "[STARTUP] Capture feed process starting...\n[STARTUP] OpenCV loaded\n[STARTUP] Imports complete, starting "
      "main module...\nmain exits 2\ninterpreter handlers [False, False]\nafter SIGINT False\nafter SIGTERM False\n")
      << r.err;
}

// Loaded on the main thread, the module's signal_handler takes both stop
// signals before any run: a signal cleans up and ends the process with 0.
TEST(FeedProcess, StopSignalsAreTheFeedsFromTheModulesLoad) {
  // Importing live_tracker as well shows that it does not take the handlers over. The list is
  // flushed before the signal is sent, so it comes out ahead of the handler's own lines.
  auto r = zt::run_python(R"PY(
import os, signal
import capture_feed as cf
import live_tracker
print([signal.getsignal(s) is cf.signal_handler for s in (signal.SIGINT, signal.SIGTERM)], flush=True)
os.kill(os.getpid(), signal.SIGTERM)
print("not reached")
)PY");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // No server or camera lines appear between the cleanup messages, since no run had started
  // either. The missing "not reached" shows that the handler itself ended the process.
  EXPECT_EQ(r.out,
            "[True, True]\n\n[SIGNAL] Received SIGTERM, initiating graceful shutdown...\n[CLEANUP] Starting graceful "
            "cleanup...\n[CLEANUP] Cleanup completed\n[SIGNAL] Shutdown complete, exiting...\n")
      << r.err;
}
