/*
 * Checks how the capture feed reads commands and writes status, first by calling the C++ functions
 * directly and then by importing the built module into Python. The C++ cases put files in a
 * temporary folder, call the reader, and compare both the returned value and the files left
 * behind. The Python cases hand a script to run_python, mostly with a temporary folder as its
 * first argument, and compare what it prints. Within a script the module keeps one process-wide
 * feed, so the order of calls is part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/digest.h"
#include "base/job_folder.h"
#include "capture_feed/commands.h"
#include "testing/support.h"

namespace cf = zorvela::capture_feed;
namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;
using zorvela::json::Value;

namespace {

// A control file and the "commands" folder beside it, in a temporary directory of their own. The
// reader is given the control path alone, so it has to find the queue from that path.
struct Queue {
  zt::TempDir dir;
  stdfs::path control() const { return dir / zorvela::job_folder::kControlFile; }
  stdfs::path folder() const { return dir / "commands"; }
  // The folder is made on first use, so a test that puts nothing has no queue folder at all. The
  // name matters as much as the text, since names decide the reading order.
  void put(const std::string& name, const std::string& text) {
    stdfs::create_directories(folder());
    zt::write_text(folder() / name, text);
  }
  Value next() const { return cf::read_control_file(control().string()); }
  // The iterator gives entries in no fixed order, so the names are sorted before they are
  // compared. It throws if the folder does not exist, so call put first.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

// A call returns one command and deletes it. Files that are passed over on the way are deleted in
// the same call, while a name without the .json ending is neither read nor removed.
TEST(ControlFile, QueuedCommandsOnePerCallInNameOrder) {
  Queue q;
  q.put("c.json", R"({"action": "start_recording"})");
  q.put("a.json", R"({"command_id": 1})");
  q.put("b.json", R"({"action": "stop_recording"})");
  q.put("note.txt", R"({"action": "stop"})");
  // a.json comes first by name but has no action, so this one call drops it and goes on to b.json.
  // Two files are gone afterwards, although one command was returned.
  EXPECT_EQ(q.next()["action"], "stop_recording");
  EXPECT_EQ(q.left(), (std::vector<std::string>{"c.json", "note.txt"}));
  EXPECT_EQ(q.next()["action"], "start_recording");
  EXPECT_EQ(q.left(), std::vector<std::string>{"note.txt"});
  // With just note.txt left and no control file, the answer is an empty object and not an error,
  // so a polling caller can treat it as "nothing to do".
  EXPECT_EQ(q.next(), Value::object());

  // Upper case sorts before lower case by byte value, so a plain comparison would take B.JSON
  // first. Expecting "first" from a.json pins an order that ignores case, and the .JSON ending has
  // to be accepted as well.
  q.put("B.JSON", R"({"action": "second"})");
  q.put("a.json", R"({"action": "first"})");
  EXPECT_EQ(q.next()["action"], "first");
  EXPECT_EQ(q.next()["action"], "second");

  // A byte-order mark, a half-written file, an empty or false action: dropped.
  q.put("1.json", "\xEF\xBB\xBF{\"action\": \"stop\"}");
  q.put("2.json", R"({"action": "st)");
  q.put("3.json", R"({"action": ""})");
  q.put("4.json", R"({"action": false})");
  q.put("5.json", R"({"action": "pause_recording"})");
  // A single call works through 1.json to 4.json and returns the fifth. If the file with the
  // byte-order mark were accepted, the answer here would be "stop".
  EXPECT_EQ(q.next()["action"], "pause_recording");
  EXPECT_EQ(q.left(), std::vector<std::string>{"note.txt"});
}

// A queued file that holds no JSON object, or is not UTF-8, fails the read:
// the caller's stream ends on it. Only a file that was parsed is deleted.
TEST(ControlFile, AQueuedFileThatIsNoObjectOrNotUtf8FailsTheRead) {
  // Pairs a bad text with whether its file is gone once the read has thrown.
  struct Case {
    const char* text;
    bool deleted;
  };
  // The empty list, 0 and null fail just as a filled list does, unlike an empty action, which is
  // merely dropped. In the last two rows \xFF can never occur in UTF-8, and \xC3 opens a two-byte
  // sequence that "(" does not continue. Those texts cannot be decoded, so their files stay.
  const std::vector<Case> cases = {{"[1, 2]", true},
                                   {"null", true},
                                   {"\"stop\"", true},
                                   {"0", true},
                                   {"[]", true},
                                   {"{\"action\": \"st\xFF\"}", false},
                                   {"\xC3(not text", false}};
  // A new queue per case, because a file that stays behind would be met first by the next case.
  for (const auto& c : cases) {
    Queue q;
    q.put("a.json", c.text);
    // A good command behind the bad one shows that the throw ends the call: b.json must still be
    // there in either case, neither returned nor deleted.
    q.put("b.json", R"({"action": "stop"})");
    EXPECT_THROW(q.next(), std::invalid_argument) << c.text;
    const std::vector<std::string> left =
        c.deleted ? std::vector<std::string>{"b.json"} : std::vector<std::string>{"a.json", "b.json"};
    EXPECT_EQ(q.left(), left) << c.text;
  }
}

// The control file is the fallback for an empty queue. It is not consumed, so the same command
// comes back on later calls until somebody rewrites or removes the file.
TEST(ControlFile, QueueWinsOverTheControlFileWhichIsReadAsIs) {
  Queue q;
  zt::write_text(q.control(), R"({"action": "stop", "reason": "window closed"})");
  q.put("x.json", R"({"action": "start_tracking"})");
  EXPECT_EQ(q.next()["action"], "start_tracking");
  // The queue is empty by now, so the control file answers, and with its whole object, not just
  // the action.
  EXPECT_EQ(q.next(), zorvela::json::loads(R"({"action": "stop", "reason": "window closed"})"));
  // Read, never changed by the reader.
  EXPECT_EQ(q.next()["action"], "stop");
  // A queued file without an action is dropped, but the control file is handed over even so.
  // Deciding what to do with a missing action is left to the caller.
  zt::write_text(q.control(), R"({"reason": "no action"})");
  EXPECT_EQ(q.next().dump(), R"({"reason":"no action"})");
  // Half-written or unreadable: nothing this pass.
  zt::write_text(q.control(), R"({"action": "st)");
  EXPECT_EQ(q.next(), Value::object());
  // A missing control file gives the same empty object as a half-written one.
  stdfs::remove(q.control());
  EXPECT_EQ(q.next(), Value::object());
}

// The queue is sorted as text, so names that start with a time stamp come out in time order only
// if the stamps have equal width. Zero padding gives them that, and the random id behind the dash
// has no say while the stamps differ.
TEST(ControlFile, DesktopQueueNamesComeInEnqueueOrder) {
  Queue q;
  // Microseconds zero-padded to 20 digits, "-", a random id, ".json".
  const long long stamps[] = {1766131200000001LL, 1766131200000010LL, 1766131200999999LL, 1766131201000000LL};
  int n = 0;
  for (long long s : stamps) {
    // Room to spare: 20 digits, a dash, a 36-character id, ".json" and the terminating zero take
    // 63 bytes.
    char name[80];
    std::snprintf(name, sizeof name, "%020lld-%s.json", s, zorvela::uuid4().c_str());
    // The action carries the position at which the file was queued, a0 to a3, so the loop below
    // can check the order without knowing the random names.
    q.put(name, R"({"action": "a)" + std::to_string(n++) + "\"}");
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.next()["action"], "a" + std::to_string(i));
}

// Covers the reply that is merged into the status once a command has been handled: the id as text,
// the flags, and the one word that sums up tracking.
TEST(Commands, AcknowledgementAndCommandIds) {
  struct Case {
    const char* command;
    std::optional<std::string> id;
  };
  // Ids follow Python's rules for truth and text: true becomes "True" and 2.5 becomes "2.5", while
  // 0, an empty string, null and an absent key all count as no id.
  const std::vector<Case> cases = {{R"({"command_id": "abc"})", "abc"},       {R"({"command_id": 42})", "42"},
                                   {R"({"command_id": 2.5})", "2.5"},         {R"({"command_id": true})", "True"},
                                   {R"({"command_id": 0})", std::nullopt},    {R"({"command_id": ""})", std::nullopt},
                                   {R"({"command_id": null})", std::nullopt}, {"{}", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(cf::command_id_text(zorvela::json::loads(c.command)), c.id) << c.command;

  // Recording and paused are both set on purpose. The reply below must then say recording false
  // and recording_paused true, so a reader of the status never sees both true at once.
  cf::CommandFlags f;
  f.recording = true;
  f.recording_paused = true;
  f.recorded_frames = 12;
  f.tracking = true;
  EXPECT_EQ(
      cf::acknowledgement(std::string("7"), "pause_recording", f).dump(),
      R"({"last_command_id":"7","last_command_action":"pause_recording","recording":false,)"
      R"("recording_paused":true,"recorded_frames":12,"tracking":true,"tracking_paused":false,"tracking_status":"active"})");
  // A command without an id is still acknowledged, with null in the id's place.
  EXPECT_TRUE(cf::acknowledgement(std::nullopt, "x", f)["last_command_id"].is_null());
  // From here the flags pile up on the same object to show which one wins: initializing goes
  // before paused, and paused before active. With no flags set the answer is "idle".
  f.tracking_paused = true;
  EXPECT_EQ(cf::acknowledged_tracking_status(f), "paused");
  f.tracker_initializing = true;
  EXPECT_EQ(cf::acknowledged_tracking_status(f), "initializing");
  EXPECT_EQ(cf::acknowledged_tracking_status({}), "idle");
}

TEST(Commands, StartTrackingValues) {
  // Zone values are percentages of the frame. Here x is 10% of 1280 = 128, y is 20.5% of 720 =
  // 147.6, cut to 147, and width is 50% of 1280 = 640. The missing height counts as 100%, hence
  // 720.
  auto zone =
      cf::tracking_zone_pixels(zorvela::json::loads(R"({"zone": {"x": 10, "y": 20.5, "width": 50}})"), 1280, 720);
  EXPECT_EQ(zone.ramka, "128:147:640:720");
  EXPECT_EQ(zone.log_line, "[STREAM] Zone from UI: 128:147:640:720 pixels");
  // An empty zone object is treated as no zone, and the log line says so, although the key is
  // present.
  zone = cf::tracking_zone_pixels(zorvela::json::loads(R"({"zone": {}})"), 640, 480);
  EXPECT_EQ(zone.ramka, "0:0:640:480");
  EXPECT_EQ(zone.log_line, "[STREAM] No zone specified, using full frame: 640x480");
  // Pixels are int() of the product whatever its size; one past the float range fails.
  zone = cf::tracking_zone_pixels(zorvela::json::loads(R"({"zone": {"x": 1e300, "y": -0.01}})"), 1280, 720);
  // The product is about 1.28e301 and is written with all its digits, so it cannot have passed
  // through a 64-bit integer. The y value is -0.01% of 720 = -0.072, which cuts toward zero to 0
  // and not down to -1.
  EXPECT_EQ(zone.ramka,
            "128000000000000006720609312666165791834171978381844371829229326785510714622580249060655536010"
            "2973265975941688106091364066486429741261351136825333996526984938045935617186017028784422699257"
            "3287552759922601407626239297038323698785803264955555107585823930614512496896727588327880569244"
            "113751877880326914048:0:1280:720");
  // 1e308 percent of 1280 would be 1.28e309, above the largest double of about 1.8e308, so the
  // call fails where the case before still fitted.
  EXPECT_THROW(cf::tracking_zone_pixels(zorvela::json::loads(R"({"zone": {"width": 1e308}})"), 1280, 720),
               std::overflow_error);

  // The choice is kept in this variable between calls, so the order of the next lines matters: it
  // begins as "auto" and has to end as "cpu".
  std::string option = "auto";
  EXPECT_EQ(cf::choose_detector_device(zorvela::json::loads(R"({"detector_device": "CUDA "})"), option), "auto");
  // Blanks around the value and its letter case do not count.
  EXPECT_EQ(cf::choose_detector_device(zorvela::json::loads(R"({"detector_device": " CPU "})"), option), "cpu");
  // An empty request still answers "cpu", in line with the request just before it, and does not go
  // back to the initial "auto".
  EXPECT_EQ(cf::choose_detector_device(zorvela::json::loads(R"({"detector_device": ""})"), option), "cpu");
  EXPECT_EQ(option, "cpu");

  // A key with null and the key x are both left out. The result also has its own order: the
  // scenario id comes first though the command named it second.
  EXPECT_EQ(cf::scenario_fields(
                zorvela::json::loads(R"({"keras2": "b.h5", "camera_mode": null, "experiment_scenario_id": 3, "x": 1})"))
                .dump(),
            R"({"experiment_scenario_id":3,"keras2":"b.h5"})");
}

// The loop's file operations as the module offers them to Python.
TEST(CaptureFeedModule, FileOperationsAndLagKeysFromPython) {
  zt::TempDir dir;
  // The three reads are arguments of one print, which Python evaluates from left to right, so the
  // folder is listed after them. The third read drops c.json, which has no action, and falls
  // through to the control file. That is why the listing is empty.
  auto r = zt::run_python(R"PY(
import json, os, sys
import capture_feed as cf
d = sys.argv[1]
control = os.path.join(d, "control.json")
os.makedirs(os.path.join(d, "commands"))
for name, body in [("B.json", {"action": "stop"}), ("a.JSON", {"action": "start_recording"}), ("c.json", {})]:
    with open(os.path.join(d, "commands", name), "w") as f:
        json.dump(body, f)
with open(control, "w") as f:
    json.dump({"action": "pause_tracking"}, f)
print(cf.read_control_file(control), cf.read_control_file(control), cf.read_control_file(control),
      sorted(os.listdir(os.path.join(d, "commands"))))
status = os.path.join(d, "st.json")
cf.write_status_file(status, {"status": "streaming", "frames": 3})
cf.merge_status_file(status, {"frames": 4, "tracking": False})
with open(status) as f:
    print(f.read())
# Numbers and keys as json.dump writes them: an int past 64 bits keeps its digits.
cf.merge_status_file(status, {"recorded_frames": 2**70 + 1, None: 1})
with open(status) as f:
    wide = json.load(f)
print(wide["recorded_frames"] == 2**70 + 1, list(wide)[-1])
# A later merge reads the stored digits back as they are.
cf.merge_status_file(status, {"frames": 5})
with open(status) as f:
    print(json.load(f)["recorded_frames"] == 2**70 + 1)
cf.write_status_file(status, {"status": "streaming", "frames": 4, "tracking": False})
lag = cf.build_live_tracking_lag_metrics(source_capture_id=5, source_capture_monotonic=10.0,
      source_capture_unix_seconds=0.0129, latest_capture_id=4, completed_monotonic=10.25, completed_unix_seconds=1.5,
      processed_frames=2, skipped_frames=1)
print(list(lag.items()))
try:
    cf.build_live_tracking_lag_metrics(5, 10.0, 0.0129, 4, 10.25, 1.5, 2, 1)
except TypeError:
    print("by name only")
with open(status, "w") as f:
    f.write("[1, 2]")
try:
    cf.merge_status_file(status, {"k": 1})
except TypeError:
    with open(status) as f:
        print("not an object:", f.read())
print(cf.build_live_tracking_lag_metrics(source_capture_id=1, source_capture_monotonic=2.0,
      source_capture_unix_seconds=0.0, latest_capture_id=1, completed_monotonic=1.0, completed_unix_seconds=0.0,
      processed_frames=-1, skipped_frames=-4)["tracking_live_coverage_percent"])
# Ids and counts are taken as integers, cut toward zero; a value that is no number fails.
cut = cf.build_live_tracking_lag_metrics(source_capture_id=3.9, source_capture_monotonic=1,
      source_capture_unix_seconds=0, latest_capture_id=7.2, completed_monotonic=1, completed_unix_seconds=0,
      processed_frames=2.7, skipped_frames=-0.5)
print(cut["tracking_live_lag_frames"], cut["tracking_processed_frames"], cut["tracking_live_coverage_percent"],
      cut["tracking_last_processed_capture_frame"])
for bad in [None, [1]]:
    try:
        cf.build_live_tracking_lag_metrics(source_capture_id=bad, source_capture_monotonic=1.0,
              source_capture_unix_seconds=0.0, latest_capture_id=1, completed_monotonic=1.0,
              completed_unix_seconds=0.0, processed_frames=1, skipped_frames=0)
    except TypeError:
        print("no number:", type(bad).__name__)
)PY",
                          {dir.str()});
  // An assertion rather than an expectation: if the script failed, its error text is worth more
  // than a comparison of half its output.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The lag numbers follow from the arguments: 10.25 - 10.0 s is 250 ms; latest 4 minus source 5
  // is -1, held at 0; 2 processed of 2 + 1 is 66.7%; 0.0129 s is 12.9 ms, cut to 12. With negative
  // counts there is no coverage to compute, so None is printed. In the cut case 3.9 and 7.2 become
  // 3 and 7, a lag of 4.
  EXPECT_EQ(r.out,
            "{'action': 'start_recording'} {'action': 'stop'} {'action': 'pause_tracking'} []\n"
            "{\n  \"status\": \"streaming\",\n  \"frames\": 4,\n  \"tracking\": false\n}\n"
            "True null\nTrue\n"
            "[('tracking_live_lag_ms', 250.0), ('tracking_live_lag_frames', 0), ('tracking_processed_frames', 2), "
            "('tracking_live_coverage_percent', 66.7), ('tracking_last_processed_capture_frame', 5), "
            "('tracking_source_captured_at_unix_ms', 12), ('tracking_result_published_at_unix_ms', 1500)]\n"
            "by name only\n"
            "not an object: [1, 2]\n"
            "None\n"
            "4 2 100.0 3\n"
            "no number: NoneType\n"
            "no number: list\n");
}

// The stream's fixed settings, as the module names them.
TEST(CaptureFeedModule, ConstantsFromPython) {
  // getattr has a default, so a name the module lacks would show as None in its place in the list
  // instead of ending the script at the first gap.
  auto r = zt::run_python(R"PY(
import capture_feed as cf
names = ["STREAM_WIDTH", "STREAM_HEIGHT", "STREAM_FPS", "JPEG_QUALITY", "MJPEG_BOUNDARY",
         "PREVIEW_VIEWER_TIMEOUT_SEC", "DEFAULT_SEGMENT_SECONDS", "DEFAULT_MIN_FREE_BYTES", "OPENCV_AVAILABLE"]
print([getattr(cf, n, None) for n in names])
)PY",
                          {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The disk reserve of 536870912 bytes is 512 MiB.
  EXPECT_EQ(r.out, "[640, 480, 15, 60, 'frame', 2.0, 10.0, 536870912, True]\n");
}

// The recording operations on the process's own state, from Python: a second
// start, a repeated pause or resume and a stop with nothing open change
// nothing and print nothing.
TEST(CaptureFeedModule, RecordingStartPauseResumeAndStopFromPython) {
  zt::TempDir dir;
  // No frame is ever written between start and stop. The first stop therefore has nothing to
  // finalise and reports that in the status file, which is the outcome expected below.
  auto r = zt::run_python(R"PY(
import json, os, sys
import capture_feed as cf
d = sys.argv[1]
# The provenance may come by position or by name.
cf.start_recording(os.path.join(d, "v.mp4"), 15.0, 64, 48, {"batch": 1}, None, None, "s")
cf.start_recording(os.path.join(d, "w.mp4"), 15.0, 64, 48, capture_batch_id={"batch": 2}, stream_id="t")
cf.pause_recording(); cf.pause_recording()
cf.resume_recording(); cf.resume_recording()
cf.stop_recording(os.path.join(d, "st.json"))
cf.stop_recording(None)  # nothing open now, and no status file to report to
with open(os.path.join(d, "st.json")) as f:
    status = json.load(f)
print(sorted(os.listdir(d)), status["recording"], status["error"])
cf.stop_recording(None)  # no recorder now, and no status file to name
try:
    cf.stop_recording()
except TypeError:
    print("the status file is asked for")
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each message appears once although start, pause and resume were called twice. No w.mp4 file is
  // in the listing, so the second start opened nothing, and the files of the unfinished v.mp4
  // recording stay in place.
  EXPECT_EQ(r.out, "Recording started: " + (dir / "v.mp4").string() +
                       "\nRecording paused\nRecording resumed\n"
                       "['st.json', 'v.mp4.capture', 'v.mp4.frames.jsonl'] False "
                       "Recording finalization failed: No finalized recording segments were produced\n"
                       "the status file is asked for\n");
}

// A tracker bound by a set-up thread shows on the module once the set-up
// has bound it, though the start that began it returned long before.
TEST(CaptureFeedModule, ATrackerBoundBySetUpShowsOnTheModule) {
  zt::TempDir dir;
  // start_tracker_async returns while the binding is still under way, so the script polls the
  // status file until it leaves "initializing". The first poll opens that file at once, which
  // means the start must have written it before returning.
  auto r = zt::run_python(R"PY(
import argparse, json, os, sys, time
import capture_feed as cf
d = sys.argv[1]
ns = argparse.Namespace(camera_index=3, stream_id="s1", project_id="p", group_id="g", detector_device="cpu")
status = os.path.join(d, "tracking.json")
print("before", cf.TRACKER_AVAILABLE, cf.live_tracker)
print("setup", cf.start_tracker_async(ns, d, status, "M", "F", "0:0:64:48", {}))
while json.load(open(status))["tracking_status"] == "initializing":
    time.sleep(0.05)
print("after", cf.TRACKER_AVAILABLE, cf.live_tracker is sys.modules["live_tracker"])
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The lines are looked for one by one, so other output may stand between them. Their order is
  // not checked here.
  for (const char* line : {"before False None\n", "setup True\n", "after True True\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// A neighbour reachable under neither name: loading fails with the import's
// own error, as a Python module importing it would, not "initialization failed".
TEST(CaptureFeedModule, ANeighbourMissingUnderBothNamesFailsTheLoadWithItsOwnError) {
  // None in sys.modules makes Python refuse that import with ModuleNotFoundError, which blocks the
  // plain name and the packaged one without touching any file.
  auto r = zt::run_python(R"PY(
import sys
sys.modules["capture_devices"] = None
sys.modules["v2"] = None
try:
    import capture_feed
except ImportError as e:
    print(type(e).__name__, e)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The text is that of the attempt under v2.local, so the failure of the plain name is not what
  // reaches the importer.
  EXPECT_EQ(r.out, "ModuleNotFoundError No module named 'v2.local'; 'v2' is not a package\n");
}

// The feed's own operations from Python, on the process's own feed: the
// preview gates, the server and its clean-up, the tracker's binding, a run
// refused for an id that is no plain name or ended by a missing camera, a
// tracker set-up (one at a time; without a scenario it fails), and the
// signal handler's exit.
TEST(CaptureFeedModule, FeedOperationsFromPython) {
  zt::TempDir dir;
  // One process runs through the whole life of a feed, so the steps depend on each other. The
  // server has to answer before cleanup for "server gone" to mean anything, and the tracker is
  // loaded after that cleanup. The two start_tracker_async calls share one print, so the second
  // comes while the first set-up is still running and gets False.
  auto r = zt::run_python(R"PY(
import argparse, json, os, sys, time, urllib.request
import capture_feed as cf
d = sys.argv[1]
print("gates", cf.preview_viewer_active(), cf.preview_frame_due(), cf.detector_processing_device_status())
port = cf.start_mjpeg_server()
with urllib.request.urlopen("http://127.0.0.1:%d/health" % port) as reply:
    print("health", reply.status)
# a port in use: the socket module's OSError, as the threaded server's bind raises it
import socket
taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen()
try:
    cf.start_mjpeg_server(taken.getsockname()[1])
except OSError as e:
    print("in use", type(e).__name__, e.errno, e.strerror)
taken.close()
cf.finalize_tracking()
# Not streaming: the capture body and its thread end at once.
cf.capture_frames()
cf.start_capture_worker()
cf.cleanup()
try:
    urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=5)
except OSError:
    print("server gone")
print("tracker", cf.TRACKER_AVAILABLE, cf.lazy_load_tracker(), cf.TRACKER_AVAILABLE, cf.live_tracker is not None)
ns = argparse.Namespace(camera_index=97, stream_id="../x", control_file=os.path.join(d, "c.json"),
                        status_file=os.path.join(d, "s.json"), output_dir=os.path.join(d, "o"),
                        recordings_dir=os.path.join(d, "r"), project_id="p", group_id="g", camera_label="Camera",
                        device_id="", capture_width=1280, capture_height=720, capture_fps=30.0,
                        recording_segment_seconds=10.0, min_free_disk_bytes=536870912, ffmpeg_path="",
                        detector_device="auto")
try:
    cf.run_stream(ns)
except ValueError as e:
    print(e, sorted(os.listdir(d)))
ns.stream_id = "s1"
print("run", cf.run_stream(ns))
status = os.path.join(d, "tracking.json")
print("setup", cf.start_tracker_async(ns, d, status, "M", "F", "0:0:64:48", {}),
      cf.start_tracker_async(ns, d, status, "M", "F", "0:0:64:48", {}))
while json.load(open(status))["tracking_status"] == "initializing":
    time.sleep(0.05)
print("setup ended", json.load(open(status))["tracking_error_code"])
try:
    cf.signal_handler(15, None)
except SystemExit as e:
    print("exit", e.code)
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Entries that hold two lines also require them to be adjacent, such as the camera error
  // directly followed by "run 1". The empty list after the refused "../x" shows that the id is
  // checked before any folder or file is made. Error 98 is Linux's number for an address in use.
  for (const char* line :
       {"gates False True {'detector_processing_device': None, 'detector_processing_device_label': None}\n",
        "health 200\n",
        "Failed to start MJPEG server: [Errno 98] Address already in use\nin use OSError 98 Address already in use\n",
        "server gone\n", "tracker False True True True\n", "stream-id is not a plain name: ../x []\n",
        "ERROR: Camera 97 not available after 3 attempts\nrun 1\n", "setup True False\n",
        "setup ended runtime_initialization_failed\n", "[SIGNAL] Shutdown complete, exiting...\nexit 0\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// The names the feed takes from its sibling modules are their own objects;
// the preview handler answers as the feed's server does, on a server of the
// standard library; open_camera gives the camera as a capture is asked, an
// index nothing answers coming back unopened.
TEST(CaptureFeedModule, SiblingNamesHandlerAndCameraFromPython) {
  zt::TempDir dir;
  // Both servers get the same request bytes, including a Host header with the feed's port, so a
  // difference in the answers can come only from the serving side. The camera rig file and its
  // environment variable have to be in place before open_camera is called.
  auto r = zt::run_python(R"PY(
import http.server, json, os, socket, socketserver, sys, threading
import cv2
import capture_feed as cf, capture_devices, recording_health
d = sys.argv[1]
print([getattr(cf, n) is getattr(recording_health, n) for n in
       ("DiskSpaceLowError", "SegmentedVideoRecorder", "recover_incomplete_recordings")],
      cf.discover_cameras is capture_devices.discover_cameras)
h = cf.MJPEGHandler
print(h.__name__, h.timeout, issubclass(h, http.server.BaseHTTPRequestHandler),
      [k for k in vars(h) if not k.startswith("__")])
port = cf.start_mjpeg_server()
srv = socketserver.ThreadingTCPServer(("127.0.0.1", 0), h)
threading.Thread(target=srv.serve_forever, daemon=True).start()
def answer(p, path):
    with socket.create_connection(("127.0.0.1", p), timeout=5) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port))
        out = b""
        while chunk := s.recv(4096):
            out += chunk
    head, _, body = out.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body
for path in (b"/health", b"/frame", b"/nowhere"):
    mine, theirs = answer(srv.server_address[1], path), answer(port, path)
    print(mine == theirs, mine)
srv.shutdown()
cf.cleanup()
w = cv2.VideoWriter(os.path.join(d, "clip.avi"), cv2.VideoWriter_fourcc(*"MJPG"), 30.0, (64, 48))
for i in range(3):
    w.write((i * 40) * __import__("numpy").ones((48, 64, 3), "uint8"))
w.release()
with open(os.path.join(d, "rig.json"), "w") as f:
    json.dump({"cameras": {"0": {"clip": os.path.join(d, "clip.avi")}}, "sysfs_root": os.path.join(d, "none")}, f)
os.environ["ZORVELA_TEST_CAMERA_RIG"] = os.path.join(d, "rig.json")
cap = cf.open_camera(0)
ok, frame = cap.read()
print(cap.isOpened(), ok, frame.shape, cap.get(cv2.CAP_PROP_FRAME_WIDTH))
cap.release()
gone = cf.open_camera(5)
print(gone.isOpened(), gone.read())
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The frame shape is height first, so a 64 by 48 clip reads as (48, 64, 3). Camera 5 is not in
  // the rig file: it comes back as an object that is not opened and whose read gives False and
  // None, with no exception.
  for (const char* line :
       {"[True, True, True] True\n", "MJPEGHandler 5 True ['timeout', 'do_OPTIONS', 'do_GET', 'log_message']\n",
        "True ('HTTP/1.0 200 OK', b'{\"status\": \"ok\", \"frames\": 0, \"streaming\": false}')\n",
        "True ('HTTP/1.0 403 Forbidden', b'')\n", "True ('HTTP/1.0 404 Not Found', b'')\n",
        "True True (48, 64, 3) 64.0\n", "False (False, None)\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// A lone surrogate escape is valid JSON: the command comes back as Python's
// json module reads it, for a queued file and for the control file alike.
TEST(CaptureFeedModule, LoneSurrogateEscapesReadAsPythonReadsThem) {
  zt::TempDir dir;
  // The expected values are loaded before the feed reads anything, because reading deletes the
  // queued file. ascii() is needed for printing, as a lone surrogate cannot be encoded as UTF-8.
  auto r = zt::run_python(R"PY(
import json, os, sys
import capture_feed as cf
d = sys.argv[1]
control = os.path.join(d, "control.json")
os.makedirs(os.path.join(d, "commands"))
queued = os.path.join(d, "commands", "a.json")
for path, text in [(queued, '{"action": "\\ud800", "\\udc01k": ["x\\udfff"]}'), (control, '{"action": "\\udbff"}')]:
    with open(path, "w") as f:
        f.write(text)
expected = [json.load(open(queued)), json.load(open(control))]
got = [cf.read_control_file(control), cf.read_control_file(control)]
print(got == expected, ascii(got), os.listdir(os.path.join(d, "commands")))
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "True [{'action': '\\ud800', '\\udc01k': ['x\\udfff']}, {'action': '\\udbff'}] []\n");
}
