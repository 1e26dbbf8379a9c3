/*
 * Runs the live_tracker Python module in a separate interpreter for each scenario and checks what
 * the script prints. A test builds a Python script, hands it to run_python, asserts a zero exit
 * code first so that a crash shows its stderr, and then compares stdout exactly, by its tail or by
 * fragments. Tests that start a tracker write a task file to a temporary folder, run with the
 * runtime's local folder as working folder, and delete the tracks folder the run leaves there. The
 * expected text is one string, so the order of the prints in a script and the order of the lines
 * in its expectation must change together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/job_folder.h"
#include "testing/support.h"

namespace zt = zorvela::testing;

// Takes one tracker through initialisation and four frames in a single interpreter, so the
// counters printed later depend on the calls before them. Adding or removing a process_frame call
// shifts every cnt value after it.
TEST(LiveTrackerModule, InitialisesFromTheLaunchLineInTheRuntimesLocalFolder) {
  zt::TempDir dir;
  const auto local = std::filesystem::path(zt::runtime_local_dir());
  // The zone covers 640 by 480 = 307200 pixels. The area limits expected below are a
  // ten-thousandth and a tenth of that, 30.72 and 30720.
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"ramka": "0:0:640:480", "experiment_scenario_id": "legacy_custom"})");
  // The runtime's local folder is the working folder, as the capture feed runs it.
  const std::string task = (dir / zorvela::job_folder::kTaskFile).string();
  // The process id keeps test processes running at the same time out of each other's tracks
  // folder, which lies in the shared local folder and not in the temporary one. The other tests
  // that start a tracker use a prefix of their own for the same reason.
  const std::string run = "ps" + std::to_string(::getpid());
  // The statements are joined by semicolons up to the try block, which needs real newlines because
  // Python takes no compound statement after a semicolon. The coord_resize call grows a box by 40
  // in each direction around its centre: (100, 100, 80, 50) becomes (80, 80, 120, 90). The strided
  // frame is every second column of a 1280 wide array. The columns between must still read 200
  // afterwards, which shows that drawing steps over them.
  auto r = zt::run_python(
      "import live_tracker as t; print(t.initialize_tracker(" + std::string("'") + task + "', '" + run +
          "', 'g', 's')); print(len(t.trackStorages), t.TRACKER_AVAILABLE, t.FISH_DIR.name, "
          "t.FISH_DIR == __import__('pathlib').Path(t.__file__).parent.parent.parent / 'fish', t.min_area, "
          "t.model1.runtime_backend, t.yolo_detector_config['runtime_backend'], t.coord_resize(100, 100, 80, 50, 480, "
          "640, 40, 40)); "
          "import numpy as np; f = np.full((480, 640, 3), 200, np.uint8); "
          "print(t.process_frame(frame_original=f, frame_num=1, enable_overlay=True) is f, t.cnt, int(f.min())); "
          "g = np.full((480, 640, 3), 200, np.uint8); out = t.process_frame(frame_original=g, frame_num=2, "
          "enable_overlay=True); "
          "print(out is g, t.cnt, int(g.max()) == 255, t._tracking_detection_type, t.prev_frame.shape); "
          "wide = np.full((480, 1280, 3), 200, np.uint8); v = wide[:, ::2]; "
          "out = t.process_frame(frame_original=v, frame_num=3, enable_overlay=True); "
          "print(out is v, t.cnt, int(wide[:, ::2].max()) == 255, int(wide[:, 1::2].max())); "
          "t.measurement_integrity = None\n"
          "try: t.process_frame(frame_original=g, frame_num=4)\n"
          "except AttributeError as e: print('AttributeError', e, t.cnt, t.fish_scoring_fail)",
      {}, {}, local.string());
  const auto tracks = local / "tracks" / run;
  // Looked up before the folder is deleted and only checked afterwards.
  const bool partial = std::filesystem::exists(tracks / "s.track.partial");
  // Deleted ahead of the assertions, since a failing ASSERT leaves the test at once and would
  // leave the folder behind.
  std::filesystem::remove_all(tracks);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(partial);
  // The first frame comes back untouched; the second carries the arena outline.
  const std::string tail =
      "Tracker initialized: zone=0,0,640,480, area=30.72-30720.0\nTrue\n1 True fish True 30.72 "
      "tensorflow_keras_cpu cpu (80, 80, 120, 90)\nTrue 1 200\nTrue 2 True none (480, 640, 3)\n"
      // a strided frame (a slice) is taken too, its drawing in the caller's array
      "True 3 True 200\n"
      // without a measurement filter the frame fails as None.process would, its counters moved
      "AttributeError 'NoneType' object has no attribute 'process' 4 3\n";
  // Without this check an output shorter than the tail would make the subtraction below wrap
  // round, and substr would throw instead of the test failing with a message.
  ASSERT_GE(r.out.size(), tail.size());
  // Only the end is compared, because loading and initialising print lines of their own first.
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  // rfind with position 0 can match only at the very start, so this is a "starts with" test: the
  // classifier's loading line must come before any other output.
  EXPECT_EQ(r.out.rfind("[TRACKER] Loading pose classifier: zorvela_fish_LR_74000.keras\n", 0), 0u) << r.out;
}

// An image or handle variable is one object too: the same on every read while
// the tracker keeps the value, an assigned array is kept as it is, and a
// change made in it is in the frame the tracker holds.
TEST(LiveTrackerModule, FrameAndHandleVariablesAreOneObjectEach) {
  zt::TempDir dir;
  const auto local = std::filesystem::path(zt::runtime_local_dir());
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"ramka": "0:0:640:480", "experiment_scenario_id": "legacy_custom"})");
  const std::string task = (dir / zorvela::job_folder::kTaskFile).string();
  const std::string run = "po" + std::to_string(::getpid());
  // The array assigned to prev_frame is written to after the assignment, so reading 5 back proves
  // that the tracker holds that array and not a copy made at the time. Each processed frame then
  // puts a new array in prev_frame. That is why p still reads 7 and a still has a maximum of 5
  // while prev_frame shows the new frame's 200. The list comprehension names each handle that
  // gives different objects on two reads, so an empty list is the good result.
  auto r = zt::run_python(R"(
import sys, numpy as np, live_tracker as t
t.initialize_tracker(sys.argv[1], sys.argv[2], 'g', 's')
f = np.full((480, 640, 3), 200, np.uint8)
t.process_frame(frame_original=f, frame_num=1)
p = t.prev_frame
p[0, 0] = 7
print(p is t.prev_frame, int(t.prev_frame[0, 0, 0]), [n for n in ("model1", "bg_subtractor", "measurement_integrity") if getattr(t, n) is not getattr(t, n)])
t.process_frame(frame_original=f, frame_num=2)
print(t.prev_frame is p, int(p[0, 0, 0]), int(t.prev_frame[0, 0, 0]))
a = np.zeros((480, 640, 3), np.uint8)
t.prev_frame = a
a[1, 1] = 5
m = t.model1
t.model2 = m
print(t.prev_frame is a, int(t.prev_frame[1, 1, 0]), t.model2 is m)
t.process_frame(frame_original=f, frame_num=3)
print(t.prev_frame is a, int(a.max()), int(t.prev_frame[1, 1, 0]))
t.prev_frame = np.zeros((480, 1280, 3), np.uint8)[:, ::2]
print(t.prev_frame.shape, t.prev_frame is t.prev_frame)
)",
                          {task, run}, {}, local.string());
  // The temporary folder holds only the task file. The tracks are written under the local folder
  // and have to be removed by hand, before an assertion can end the test.
  std::filesystem::remove_all(local / "tracks" / run);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string tail =
      "True 7 []\n"
      // the next frame keeps a copy of its own; the caller's array stays as it was
      "False 7 200\n"
      "True 5 True\n"
      "False 5 200\n"
      // a strided slice is taken as a frame of the tracker's own
      "(480, 640, 3) True\n";
  // Guards the unsigned subtraction in the next check.
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

// The list and dict variables are Python's own objects: the same one on every
// read, and a change made to it in place is what the next call works with.
TEST(LiveTrackerModule, ContainerVariablesAreTheSameObjectsAndTheirChangesReachTheTracker) {
  zt::TempDir dir;
  const auto local = std::filesystem::path(zt::runtime_local_dir());
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"ramka": "0:0:640:480", "experiment_scenario_id": "legacy_custom"})");
  const std::string task = (dir / zorvela::job_folder::kTaskFile).string();
  const std::string run = "pc" + std::to_string(::getpid());
  // Swapping the storage under the current session's key between two frames sends the second
  // frame's point to the new storage, so each of the two ends with one entry. The radius is
  // changed inside the dict after it was assigned, and the pixel circle follows: 10 percent of the
  // smaller side, 480, is 48, around the centre (320, 240). Setting the backend to "cuda" in place
  // likewise changes the device reported to "gpu". json.dumps, copy.copy and list addition are
  // there because a look-alike container could fail them where a real list or dict does not.
  auto r = zt::run_python(
      "import copy, json\nimport numpy as np\nimport live_tracker as t, sidepair_functions as sf\n"
      "t.initialize_tracker('" +
          task + "', '" + run + "', 'g', 's')\nrun = '" + run + "'\n" +
          R"PY(
storages = t.trackStorages
first = storages[t.ident_session]
frame = np.full((480, 640, 3), 200, np.uint8)
t.process_frame(frame_original=frame, frame_num=1)
other = sf.TrackStorage("other", run, "s")
storages[t.ident_session] = other
t.process_frame(frame_original=frame, frame_num=2)
print(t.trackStorages is storages, len(first.track_coords_frame), len(other.track_coords_frame))
for name in ("trackStorages", "yolo_detector_config", "v_tail_points_x", "v_tail_points_y"):
    v = getattr(t, name)
    print(name, type(v).__name__, v is getattr(t, name))
tail = t.v_tail_points_x
print(json.dumps(tail), copy.copy(tail) == tail, ["9"] + tail)
config = t.yolo_detector_config
config["runtime_backend"] = "cuda"
print(t.detector_processing_device(), json.dumps(config)[:1], t.yolo_detector_config is config)
t.tracking_arena_shape = "circle"
t.tracking_arena_circle_percent = {"x": 50, "y": 50, "radius": 25}
circle = t.tracking_arena_circle_percent
circle["radius"] = 10
print(circle, t.tracking_arena_circle_px((480, 640)))
mine = ["1", "2"]
t.v_tail_points_x = mine
print(t.v_tail_points_x is mine, t.v_tail_points_x)
t.reset_runtime_state()
print(t.trackStorages is storages, t.trackStorages, list(storages) == [run + "-g-s"])
)PY",
      {}, {}, local.string());
  std::filesystem::remove_all(local / "tracks" / run);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The last line pairs the module's new, empty map with the old one, which still holds the key
  // built from the run name, "g" and "s".
  const std::string tail =
      "True 1 1\n"
      "trackStorages dict True\n"
      "yolo_detector_config dict True\n"
      "v_tail_points_x list True\n"
      "v_tail_points_y list True\n"
      "[] True ['9']\n"
      "gpu { True\n"
      "{'x': 50, 'y': 50, 'radius': 10} (320, 240, 48)\n"
      "True ['1', '2']\n"
      // the reset makes a new map; the caller's old one keeps what it held
      "False {} True\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

// Reads the module straight after import, with no initialize_tracker call, so the values are the
// defaults a caller meets first.
TEST(LiveTrackerModule, ModuleAttributesReadTheLiveState) {
  // Names are tested with both hasattr and dir, as a module can answer the two differently.
  // Elapsed time without a start value comes from the frame number: frame 31 at 30 frames per
  // second gives (31 - 1) / 30 = 1.0. Before a zone is set, the point (50, 50) counts as inside,
  // and its x is accepted as text.
  auto r = zt::run_python(R"PY(
import live_tracker as t
print(t._tracking_fish_found, t._tracking_last_name == "", t._tracking_last_accuracy, t._tracking_detection_type)
print(t.trackStorages, t.yolo_detector_config, t.max_area, t.prev_v_x_frame, t.color_red, t.DEFAULT_CAMERA_FPS)
print(t.DATASET_CAPTURE, t.min_accuracy, t._frame_number, t.ident_session == "")
# the two-sided tracker's own variables are none of this module's
print([n for n in ("collectMaxCounturs", "cnt_start_frame", "contrast") if hasattr(t, n) or n in dir(t)])
print(t.normalize_capture_fps("25"), t.normalize_capture_fps(object()), t._safe_float([1]), t.point_in_tracking_arena("50", 50, (480, 640)))
print(t.parse_tracking_arena_circle({"x": "50", "y": 50, "radius": "25"}), t.tracking_elapsed_seconds(None, 0.0, 31, 30.0))
try:
    t.no_such_name
except AttributeError as e:
    print(e)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The last line is the wording Python itself uses for a missing module attribute, so code that
  // matches on that message keeps working.
  EXPECT_EQ(r.out,
            "False True 0.0 none\n"
            "{} {} 0 -1 (0, 0, 255) 30.0\n"
            "False 30 0 True\n"
            "[]\n"
            "25.0 30.0 None True\n"
            "{'x': 50.0, 'y': 50.0, 'radius': 25.0} 1.0\n"
            "module 'live_tracker' has no attribute 'no_such_name'\n");
}

// The camera's rate goes through float(): a refused type or text gives the
// fallback, any other failure of the conversion reaches the caller.
TEST(LiveTrackerModule, CaptureFpsConversionFailuresOtherThanTypeOrTextReachTheCaller) {
  // The list is refused by type and gets the default 30.0, and "x" is refused as text and gets the
  // fallback passed in, 15.0. 2 ** 2000 is a valid int but beyond the range of a double, so
  // float() raises OverflowError, which is neither of the two refused kinds and must come through.
  auto r = zt::run_python(R"PY(
import live_tracker as t
class Rate:
    def __float__(self): return 12.5
class Broken:
    def __float__(self): raise RuntimeError("driver gone")
print(t.normalize_capture_fps(Rate()), t.normalize_capture_fps([25]), t.normalize_capture_fps("x", 15.0))
for value in (2 ** 2000, Broken()):
    try:
        print(t.normalize_capture_fps(value))
    except Exception as e:
        print(type(e).__name__)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "12.5 30.0 15.0\nOverflowError\nRuntimeError\n");
}

// What a caller assigns to the module's variables is what the search and the
// arena tests read at their next call; a reset restores only the run's values.
TEST(LiveTrackerModule, AssignedVariablesReachTheNextCall) {
  // The white box is 30 by 20 pixels, but a contour's area runs along the centres of its border
  // pixels, so it is about 29 * 19 = 551. With the initial limits it is no candidate. With 100 to
  // 10000 it is one and reaches the classifier, which was never loaded, so the error is the proof
  // that the new limits were read. With a maximum of 500 it drops out again. The circle's centre
  // lies at (16, 12) with radius 6, far from the point (80, 50).
  auto r = zt::run_python(R"PY(
import numpy as np
import live_tracker as t
frame = np.zeros((120, 160), np.uint8)
frame[40:60, 50:80] = 255
colour = np.zeros((120, 160, 3), np.uint8)
t.top_x, t.top_y, t.zone_width, t.zone_height = 0, 0, 160, 120
print(t.check_counturs(frame, 0, 0, 0, 150, colour))
t.min_area, t.max_area = 100.0, 10000.0
print(t.min_area, t.max_area, type(t.zone_width).__name__)
try:
    t.check_counturs(frame, 0, 0, 0, 150, colour)
except RuntimeError as e:
    print(e)
t.max_area = 500.0
print(t.check_counturs(frame, 0, 0, 0, 150, colour))
print(t.point_in_tracking_arena(80, 50, (120, 160)))
t.tracking_arena_shape = "circle"
t.tracking_arena_circle_percent = {"x": 10, "y": 10, "radius": 5}
print(t.point_in_tracking_arena(80, 50, (120, 160)), t.tracking_arena_circle_percent)
try:
    t.kerasmodel2 = 5
except TypeError as e:
    print(e)
t.reset_runtime_state()
print(t.min_area, t.tracking_arena_shape, {"min_area", "cnt", "check_counturs"} <= set(dir(t)))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The final line shows what a reset leaves alone: min_area and the arena's shape keep the values
  // the script assigned.
  EXPECT_EQ(r.out,
            "(0, 0, 0, 0, 0, False, {})\n"
            "100.0 10000.0 int\n"
            "the primary pose classifier is not loaded\n"
            "(0, 0, 0, 0, 0, False, {})\n"
            "True\n"
            "False {'x': 10, 'y': 10, 'radius': 5}\n"
            "kerasmodel2 must be a str\n"
            "100.0 circle True\n");
}

// The arena's module variables are the ones the arena functions read: a value
// a caller assigns is the arena from then on.
TEST(LiveTrackerModule, AssignedArenaVariablesAreTheArenaTheFunctionsUse) {
  // plain() is a Python model of the arena test, and outcome() turns an exception into its type
  // and text so that errors can be compared like results. A line is printed only where the two
  // disagree, so the expectation holds none. The order of evaluation matters: on the circle max(0,
  // "q") fails before x is converted, while on the rectangle float("x") fails first. A margin of
  // -3 widens the rectangle but leaves the circle as it is.
  auto r = zt::run_python(R"PY(
import live_tracker as t
t.top_x, t.top_y, t.zone_width, t.zone_height = 100, 0, 540, 480
print(t.top_x, t.zone_width, t.coord_resize(520, 200, 60, 60, 480, 640, 40, 40))
print(t.point_in_tracking_arena(99, 50, (480, 640)), t.point_in_tracking_arena(640, 480, (480, 640)))
# A point beside the zone is outside before its row is read; inside the columns the row must be a number.
print(t.point_in_tracking_arena(99, "row", (480, 640)), t.point_in_tracking_arena(641, None, (480, 640)))
try:
    t.point_in_tracking_arena(320, "row", (480, 640))
except ValueError as e:
    print(e)
# Bad arguments fail in the order and with the errors of the plain reading:
# on the rectangle x, then the margin's sum, then y; on the circle the margin first.
def plain(x, y, margin, circle):
    if circle:
        contained = max(0, 120 - max(0, margin))
        return (float(x) - 320) ** 2 + (float(y) - 240) ** 2 <= contained ** 2
    x = float(x)
    if not (t.top_x + margin <= x and x <= t.top_x + t.zone_width - margin):
        return False
    y = float(y)
    return t.top_y + margin <= y and y <= t.top_y + t.zone_height - margin
def outcome(call):
    try:
        return call()
    except Exception as e:
        return type(e).__name__, str(e)
cases = [("x", 50, "q"), (200, 50, "5"), (200, 50, None), (50, "row", "5"), (200, "row", 5), ("x", "row", None),
         (200, 50, -3), (200, 50, 2.5), (None, 50, 0)]
for circle in (False, True):
    t.tracking_arena_shape = "circle" if circle else "rect"
    t.tracking_arena_circle_percent = {"x": 50, "y": 50, "radius": 25} if circle else None
    for x, y, margin in cases:
        got = outcome(lambda: t.point_in_tracking_arena(x, y, (480, 640), margin))
        want = outcome(lambda: plain(x, y, margin, circle))
        if got != want:
            print("differs", circle, (x, y, margin), got, want)
t.tracking_arena_shape, t.tracking_arena_circle_percent = "rect", None
t.tracking_arena_shape = "circle"
print(t.tracking_arena_circle_px((480, 640)))
t.tracking_arena_circle_percent = {"x": 50, "y": 50, "radius": 25}
print(t.tracking_arena_circle_percent, t.tracking_arena_circle_px((480, 640)))
print(t.point_in_tracking_arena(440, 240, (480, 640)), t.point_in_tracking_arena(441, 240, (480, 640)))
t.tracking_arena_circle_percent = None
print(t.tracking_arena_circle_px((480, 640)), t.point_in_tracking_arena(640, 480, (480, 640)))
t.other = 3
print(t.other)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Arena edges belong to the arena: the zone ends at 100 + 540 = 640, and x = 640 is inside. The
  // circle's radius is 25 percent of 480 = 120 around x = 320, so 440 is inside and 441 is not. A
  // circle shape without circle values has no pixel circle, and the point test goes by the
  // rectangle. The last line shows that a name the module does not know can still be set and read.
  EXPECT_EQ(r.out,
            "100 540 (500, 180, 60, 100)\n"
            "False True\n"
            "False False\n"
            "could not convert string to float: 'row'\n"
            "None\n"
            "{'x': 50, 'y': 50, 'radius': 25} (320, 240, 120)\n"
            "True False\n"
            "None True\n"
            "3\n");
}

// A status that has no JSON form is reported as a failed write, which the run
// loop carries on after; the status file keeps what it held. The signal
// handler asks the interpreter to exit with status 0.
TEST(LiveTrackerModule, StatusWritesReportTheirFailureAndTheSignalHandlerExits) {
  zt::TempDir dir;
  // The first write succeeds and prints nothing, so the error about object() is the first output.
  // Reading the file afterwards shows that the failed write did not empty or cut it. The write
  // into the missing folder runs under redirect_stdout, which catches the message only if it goes
  // through Python's sys.stdout. "returned" would appear if the handler came back instead of
  // raising SystemExit.
  auto r = zt::run_python(R"PY(
import pathlib, sys
import live_tracker as t
status = pathlib.Path(sys.argv[1]) / "status.json"
t.write_status_file(status, {"status": "tracking"})
t.write_status_file(status, {"status": object()})
print(status.read_text(), flush=True)
import contextlib, io
caught = io.StringIO()
with contextlib.redirect_stdout(caught):
    t.write_status_file(status.parent / "gone" / "status.json", {"status": "tracking"})
print("caught", caught.getvalue(), end="", flush=True)
try:
    t.signal_handler(15, None)
    print("returned")
except SystemExit as e:
    print("exit", e.code, t._stop_event)
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Error writing status: Object of type object is not JSON serializable\n", 0), 0u) << r.out;
  // The newline before the brace ties the match to the file's own text, indented by two spaces, on
  // lines of its own.
  EXPECT_NE(r.out.find("\n{\n  \"status\": \"tracking\"\n}\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("caught Error writing status: [Errno 2] No such file or directory: "), std::string::npos)
      << r.out;
  // _stop_event is already True when SystemExit arrives, so the flag is set before the exit is
  // raised.
  EXPECT_NE(r.out.find("Received signal, stopping tracking...\nexit 0 True\n"), std::string::npos) << r.out;
}

// A runtime whose two-sided functions module is missing still loads the live
// tracker: it says why, tracks nothing and hands frames back untouched; a
// full load puts the tracker stack's folder first on the search path.
TEST(LiveTrackerModule, LoadsWithoutItsCompanionModule) {
  // A None entry in sys.modules makes Python refuse the import as if the module were absent. It
  // has to be set before live_tracker is imported, because the companions are looked for during
  // that import.
  auto r = zt::run_python(R"PY(
import sys
sys.modules["sidepair_functions"] = None
import live_tracker as t
import numpy as np
f = np.zeros((4, 4, 3), np.uint8)
print(t.TRACKER_AVAILABLE, t.FISH_DIR, hasattr(t, "coord_resize"), t.process_frame(f, 1) is f)
print(hasattr(t, "DATASET_CAPTURE"), "DATASET_CAPTURE" in dir(t))
print(t.initialize_tracker("task.json", "p", "g", "s"))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The warning goes to stdout and comes first, at import. initialize_tracker reports the failure
  // by printing and returning False, so a caller has to look at the result.
  EXPECT_EQ(r.out,
            "Warning: Tracker modules not available: import of sidepair_functions halted; None in sys.modules\n"
            "False None False True\n"
            "False False\n"
            "ERROR: Tracker modules not available\nFalse\n");

  // Needs a new interpreter, since the first one has already loaded the module without its
  // companion.
  auto full =
      zt::run_python("import sys, live_tracker as t; print(sys.path[0] == str(t.FISH_DIR), t.TRACKER_AVAILABLE)");
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.out, "True True\n");
}

// The tracker stack's names are the companion modules' own objects on this
// module; a companion that is missing ends the stack there, and the names
// bound before it stay.
TEST(LiveTrackerModule, TrackerStackNamesAreTheCompanionModulesOwn) {
  // The order matters: it follows the order in which the names get bound, and the second half of
  // the test relies on it to show where the stack stopped.
  const char* names =
      "DATASET_CAPTURE TrackStorage prepare_storage set_class_names raw_processing_local get_tail_points "
      "img_counturs_draw load_detection_core resolve_detector_config extract_detect_region load_pose_classifier "
      "MeasurementIntegrityFilter normalize_confidence BrightnessContrast_controller";
  // Compares with "is", so a wrapper or a copy that behaves the same would still fail. The
  // from-import checks that the names can also be taken by that form, which raises ImportError and
  // ends the script if one is missing.
  auto full = zt::run_python(std::string(R"PY(
import sys, live_tracker as t
owners = {"TrackStorage": "sidepair_functions", "load_detection_core": "detection_core",
          "extract_detect_region": "detect_region", "load_pose_classifier": "pose_class_runtime",
          "MeasurementIntegrityFilter": "track_measure", "BrightnessContrast_controller": "nn_image_helpers"}
print([n for n in sys.argv[1].split() if not hasattr(t, n)])
print(all(getattr(t, n) is getattr(sys.modules[m], n) for n, m in owners.items()))
from live_tracker import TrackStorage, normalize_confidence
print(t.TRACKER_AVAILABLE)
)PY"),
                             {names});
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.out, "[]\nTrue\nTrue\n");

  // Blocks a companion from the middle of the stack, so some names are bound before the import
  // fails and others are never reached.
  auto partial = zt::run_python(R"PY(
import sys
sys.modules["track_measure"] = None
import live_tracker as t
print([n for n in sys.argv[1].split() if hasattr(t, n)])
print(t.TRACKER_AVAILABLE, t.FISH_DIR, hasattr(t, "coord_resize"))
)PY",
                                {names});
  ASSERT_EQ(partial.exit_code, 0) << partial.err;
  // The last three names of the list are gone and the earlier ones remain. Having those names does
  // not mean that the tracker works: TRACKER_AVAILABLE is False, FISH_DIR is None and coord_resize
  // is absent, so callers must test the flag and not the names.
  EXPECT_EQ(partial.out,
            "Warning: Tracker modules not available: import of track_measure halted; None in sys.modules\n"
            "['DATASET_CAPTURE', 'TrackStorage', 'prepare_storage', 'set_class_names', 'raw_processing_local', "
            "'get_tail_points', "
            "'img_counturs_draw', 'load_detection_core', 'resolve_detector_config', 'extract_detect_region', "
            "'load_pose_classifier']\n"
            "False None False\n");
}
