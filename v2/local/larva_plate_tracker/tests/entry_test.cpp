// The plate tracking entry: which run a task's profile selects, the scenario
// package's model folder, and the V57 run reached through the interpreter.
#include <gtest/gtest.h>

#include <filesystem>

#include "larva_plate_tracker/entry.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;
using namespace larva_plate_tracker;

// Calls dispatch directly to pin down how a task's profile and scenario package root become a
// branch and a model folder, then goes through Python, where child interpreters import the module
// and assert inside inline scripts. A script reports back through its exit code, and two of the
// tests also demand that it print ok. The last test runs V57 tracking on a generated clip.
TEST(PlateTrackerEntry, ProfileAndPackageRootChooseTheRun) {
  const testing::TempDir dir;
  // One package has a fish folder and the other lacks it, so both outcomes of the folder lookup
  // can be reached below.
  stdfs::create_directories(dir / "with" / "fish");
  stdfs::create_directories(dir / "without");
  const struct {
    // Held as a JSON value because the profile need not be text: null, false and 0 have to select
    // V17 just as its full name does.
    json::Value profile;
    Branch branch;
  } accepted[] = {{nullptr, Branch::V17},
                  {"", Branch::V17},
                  {false, Branch::V17},
                  {0, Branch::V17},
                  {"zorvela-fry-plate-pose-v17", Branch::V17},
                  {"zorvela-fry-plate-pose-v57", Branch::V57}};
  for (const auto& c : accepted) {
    json::Value task = json::Value::object();
    task["detector_profile_id"] = c.profile;
    EXPECT_EQ(dispatch(task, "/models").branch, c.branch) << json::dumps(c.profile);
  }
  // The name must match exactly, letter case and trailing space included. An unknown name throws
  // instead of falling back to V17.
  for (const char* bad : {"Zorvela-fry-plate-pose-v57", "zorvela-fry-plate-pose-v57 ", "v57"}) {
    json::Value task{{"detector_profile_id", bad}};
    EXPECT_EQ(testing::failure_of([&] { dispatch(task, "/models"); }),
              std::string("Unsupported fry plate detector profile: ") + bad);
  }
  // Unlike the profile, the package root is trimmed before fish is appended, so the padded path
  // still gives with/fish.
  json::Value task{{"scenario_package_root", "  " + (dir / "with").string() + " "}};
  EXPECT_EQ(dispatch(task, "/models").fish_root, (dir / "with" / "fish").string());
  // This package folder exists but has no fish inside, so the caller's own model root is kept.
  task["scenario_package_root"] = (dir / "without").string();
  EXPECT_EQ(dispatch(task, "/models").fish_root, "/models");
  task["scenario_package_root"] = nullptr;
  EXPECT_EQ(dispatch(task, "/models").fish_root, "/models");
}

// np and cv2 are the tracker's names for the very libraries, bound when first
// read, so the module still loads on an interpreter without NumPy.
TEST(PlateTrackerEntry, LibrariesUnderTheTrackersNames) {
  // vars(t) reads the module's dictionary without triggering a lookup, so the script can see that
  // np is absent before its first read and stored after it. hasattr gives False only on
  // AttributeError, so an unknown name such as pd must raise that and no other error.
  const auto bound = testing::run_python(R"PY(
import cv2, numpy
import larva_plate_tracker as t
assert "np" not in vars(t) and t.np is numpy and t.cv2 is cv2 and vars(t)["np"] is numpy
assert not hasattr(t, "pd")
print("ok")
)PY");
  EXPECT_EQ(bound.exit_code, 0) << bound.out << bound.err;
  EXPECT_EQ(bound.out, "ok\n") << bound.err;
  // A None entry in sys.modules makes importing numpy fail as if it were not installed. This needs
  // a fresh interpreter, since the script above has already loaded numpy. The failure must leave
  // t.np as an AttributeError, or hasattr would let it through and end the script.
  const auto without = testing::run_python(R"PY(
import sys
sys.modules["numpy"] = None
import larva_plate_tracker as t
assert t.MODEL_ID and not hasattr(t, "np")
print("ok")
)PY");
  EXPECT_EQ(without.exit_code, 0) << without.out << without.err;
  EXPECT_EQ(without.out, "ok\n") << without.err;
}

// The V57 run is the plate runtime module's, found by its name when a V57
// task comes: the task, the callbacks and the result pass as they are.
TEST(PlateTrackerEntry, V57RunIsThePlateRuntimeModulesByItsName) {
  const testing::TempDir dir;
  // The stub enters sys.modules before the call, so the tracker's import finds it. Keyword
  // arguments keep their order, so list(call) checks names and order, while the identity tests
  // show that objects are handed over uncopied. Package pkg turns fish_root into pkg/fish; None,
  // blanks, or flat, where fish is a plain file, leave the caller's own Path object. Later calls
  // swap the sys.modules entry and expect a new outcome, so the tracker must not keep the function
  // it found first.
  const auto run = testing::run_python(R"PY(
import os, pathlib, sys, types
import larva_plate_tracker as t
folder = pathlib.Path(sys.argv[1])
(folder / "pkg" / "fish").mkdir(parents=True)
(folder / "flat").mkdir()
(folder / "flat" / "fish").write_text("")
assert "larva_plate_runtime" not in sys.modules
seen = []
stub = types.ModuleType("larva_plate_runtime")
result = {"status": "completed", "frame_count": 1}
def v57(**kwargs):
    seen.append(kwargs)
    return result
stub.run_fry_plate_v57_tracking = v57
sys.modules["larva_plate_runtime"] = stub
progress, cancelled, preview = (lambda *a: None), (lambda: False), (lambda make: False)
task = {"detector_profile_id": "zorvela-fry-plate-pose-v57", "scenario_package_root": "  %s " % (folder / "pkg")}
root = pathlib.Path("runtime-root")
got = t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root="models", progress=progress,
                               cancelled=cancelled, preview_frame=preview)
assert got is result, got
(call,) = seen
assert list(call) == ["task_data", "v2_root", "fish_root", "progress", "cancelled", "preview_frame"], list(call)
assert call["task_data"] is task and call["v2_root"] is root and call["progress"] is progress
assert call["cancelled"] is cancelled and call["preview_frame"] is preview
assert call["fish_root"] == folder / "pkg" / "fish" and isinstance(call["fish_root"], pathlib.PurePath), call
fish = pathlib.Path("models")
for package in (None, "   ", str(folder / "flat")):
    t.run_fry_plate_tracking(task_data=dict(task, scenario_package_root=package), v2_root=root, fish_root=fish)
    assert seen[-1]["fish_root"] is fish and seen[-1]["progress"] is None, package
# A plate runtime without the run fails as the import of a missing name does.
sys.modules["larva_plate_runtime"] = types.ModuleType("larva_plate_runtime")
try:
    t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root=fish)
    raise SystemExit("ran")
except ImportError as e:
    assert type(e) is ImportError and e.name == "larva_plate_runtime", repr(e)
    assert str(e) == "cannot import name 'run_fry_plate_v57_tracking' from 'larva_plate_runtime' (unknown location)", e
# Without the plate runtime only the V57 tasks fail; V17 runs on.
sys.modules["larva_plate_runtime"] = None
try:
    t.run_fry_plate_tracking(task_data=task, v2_root=str(folder), fish_root=os.getcwd())
    raise SystemExit("ran")
except ModuleNotFoundError:
    pass
try:
    t.run_fry_plate_tracking(task_data={}, v2_root=str(folder), fish_root=os.getcwd())
    raise SystemExit("ran")
except FileNotFoundError as e:
    assert str(e) == "Fry plate source video does not exist: .", e
print("ok")
)PY",
                                       {dir.str()}, {}, testing::runtime_local_dir());
  // SystemExit with a text exits with status 1 and prints the text to stderr, so a call that
  // should have raised but returned shows up here as "ran".
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// Order matters in this script: the refused tasks run while the folder is still empty, and the
// listing after them proves they wrote nothing there. Only then is the clip generated, with 2 rows
// and 3 columns, which is why the batch and the result both count 6 wells.
TEST(PlateTrackerEntry, ThroughTheInterpreter) {
  const testing::TempDir dir;
  const std::string clip = std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py";
  // Arena rectangles are percentages of the frame: x 10 and width 10 of 1920 put the centre at
  // 15%, 288, and y 20 and height 20 of 1080 at 30%, 324. The radius is the smaller half side, 96
  // rather than 108. A mask pixel spans 1/0.86 frame pixels, so 12 columns measure 13.9535, and a
  // box centred on row 88, 8 above the crop's middle, lies at 324 - 9.3023 = 314.6977. Passing the
  // background as the current frame leaves the batch's other two planes zero.
  const auto run = testing::run_python(R"PY(
import json, os, subprocess, sys
import larva_plate_tracker as t
folder, clip = sys.argv[1], sys.argv[2]
assert t.__all__ == ["run_fry_plate_tracking"]
import larva_pose_runtime as pose
for name in ("ORIENTATION_PROFILE", "RUNTIME_DECODER_ID", "decode_pose", "choose_local_or_global_pose",
             "pose_requires_global_fallback", "reconcile_closed_loop_with_local_endpoint",
             "refine_pose_with_dark_foreground", "stabilize_pose_orientation"):
    assert getattr(t, name) is getattr(pose, name), name
assert t.MODEL_ID == "zorvela-fry-plate-pose-v17" and t.BODY_THRESHOLD == 0.55 and t.BACKGROUND_SAMPLES == 41
assert t._safe_identifier("é9 a/b") == "_9_a_b"
class W: id = "A 1"
assert t._variant_id("v", W(), 2) == "v__zone__A_1" and t._variant_id("v", W(), 1) == "v"
import numpy as np
arenas = [{"rect": {"x": 10, "y": 20, "width": 10, "height": 20}}]
(w,) = t._parse_wells({"tracking_arenas_json": json.dumps(arenas)}, 1920, 1080)
assert (w.center_x, w.center_y, w.radius, w.id, w.row) == (288.0, 324.0, 96.0, "well-r1-c1", None)
assert w == t._parse_wells({"tracking_arenas_json": arenas}, 1920, 1080)[0] and hash(w) == hash(t.Well(*[getattr(w, k) for k in
       ("id", "name", "row", "column", "center_x", "center_y", "radius", "side", "source_shape")]))
assert t._crop(np.zeros((1080, 1920), np.uint8), w).shape == (192, 192)
assert t._point_to_frame([96.0, 96.0, 5.0], w) == (288.0, 324.0)
mask = np.zeros((192, 192)); mask[80:96, 90:102] = 1
x, y, bw, bh = t._mask_bbox(mask, w)
assert x == 288.0 and abs(y - 314.6977) < 1e-4 and abs(bw - 13.9535) < 1e-4
for profile in (None, "", "zorvela-fry-plate-pose-v17"):
    try:
        t.run_fry_plate_tracking(task_data={"detector_profile_id": profile}, v2_root=folder, fish_root=os.getcwd())
        raise SystemExit("ran")
    except FileNotFoundError as e:
        assert str(e) == "Fry plate source video does not exist: .", str(e)
for profile in ("Zorvela-fry-plate-pose-v57", "zorvela-fry-plate-pose-v57 "):
    try:
        t.run_fry_plate_tracking(task_data={"detector_profile_id": profile}, v2_root=folder, fish_root=os.getcwd())
        raise SystemExit("ran")
    except ValueError as e:
        assert str(e) == "Unsupported fry plate detector profile: " + profile
assert os.listdir(folder) == []
subprocess.run([sys.executable, clip, os.path.join(folder, "plate.avi"), "--rows", "2", "--cols", "3",
                "--frames", "12", "--fps", "10", "--seed", "5"], check=True)
truth = json.load(open(os.path.join(folder, "plate.truth.json")))
import cv2
assert t._global_indices(1000)[:3] == [20, 43, 67] and len(t._indices_around(5, 12, 10.0)) == 41
assert t._indices_around(center=5, total=12, fps=10.0) == t._indices_around(5, 12, 10.0)
bg = t._sample_background(capture=cv2.VideoCapture(os.path.join(folder, "plate.avi")), indices=t._global_indices(total=12))
assert bg.shape == (640, 960) and bg.dtype == np.uint8
wells = t._parse_wells(task={"tracking_arenas_json": truth["arenas"]}, width=960, height=640)
assert t._crop(image=bg, well=wells[0]).shape == (192, 192)
batch = t._make_inputs(current_gray=bg, background_gray=bg, wells=wells)
assert batch.shape == (6, 3, 192, 192) and batch.dtype == np.float32 and not batch[:, 1:].any()
for path in (os.path.join(folder, "missing.onnx"), folder):
    try:
        t._sha256(path)
        raise SystemExit("digested " + path)
    except OSError as e:
        assert e.filename == path and e.errno in (2, 21), e
try:
    t._make_inputs(bg, bg, [])
    raise SystemExit("an empty well list stacked")
except ValueError as e:
    assert str(e) == "need at least one array to stack", e
t._write_manifest(os.path.join(folder, "m.analysis.json"), task={"project_ident": "p"}, well=wells[0],
                  track_path="/x/v.track", fps=30.0, frame_count=9, provider="CPUExecutionProvider", model_sha256="0" * 64,
                  valid_frames=7, decoder_id=t.FAST_DECODER_ID, decoder_workers=1, decoder_execution_mode="sequential",
                  decoder_process_restarts=0, decoder_fallback_reason=None)
doc = json.load(open(os.path.join(folder, "m.analysis.json")))
assert doc["tracking"]["valid_coverage_pct"] == 77.77777777777779 and doc["tracking_video_id"] == "v"
os.remove(os.path.join(folder, "m.analysis.json"))
task = {"detector_profile_id": "zorvela-fry-plate-pose-v57", "video_path": os.path.join(folder, "plate.avi"),
        "tracking_arenas_json": truth["arenas"], "project_ident": "p", "detector_device": "cpu"}
result = t.run_fry_plate_tracking(task_data=task, v2_root=os.path.join(folder, "v2"), fish_root=os.getcwd())
assert len(result) == 28 and result["status"] == "completed" and result["well_count"] == 6, result
try:
    t.run_fry_plate_tracking(task_data=dict(task, video_path="/nowhere.avi"), v2_root=folder, fish_root=os.getcwd())
    raise SystemExit("ran")
except FileNotFoundError:
    pass
try:
    t.run_fry_plate_tracking(task_data=task, v2_root=os.path.join(folder, "v3"), fish_root=os.getcwd(),
                             cancelled=lambda: True)
    raise SystemExit("ran")
except InterruptedError as e:
    assert str(e) == "Zoza-larva plate tracking cancelled"
print("ok")
)PY",
                                       {dir.str(), clip}, {}, testing::runtime_local_dir());
  // Output is not compared here, so lines printed by the tracking run do no harm. A failed assert,
  // or a clip generator that exits with an error, still makes the code non-zero.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

}  // namespace
}  // namespace zorvela
