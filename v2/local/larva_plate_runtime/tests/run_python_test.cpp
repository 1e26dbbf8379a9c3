// The plate run through the real interpreter with the shipped network, on
// rendered plates whose truth is known: a 24-well plate with bouts, an empty
// well, a larva at the rim and two flashes; a 6-well plate with a larva that
// rests longer than the background window; six wells swimming in bouts at 5
// fps; an oversize clip re-encoded by
// the real FFmpeg and read back from the cache.
#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/support.h"

namespace zorvela {
namespace {

const std::string kClip = std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py";

// The clip script takes the video path first and the options after it, and has to leave
// plate.truth.json in the same folder, where kRun opens it. The ASSERT returns from this helper
// alone: after a failed render the test goes on to its Python part, which then fails too, so the
// message printed here, with the script's stderr, is the one to read first.
void make_clip(const testing::TempDir& dir, const std::vector<std::string>& args) {
  proc::SpawnOptions o;
  o.argv = {testing::python_executable(), kClip, (dir / "plate.avi").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  const auto run = proc::run(o, std::chrono::seconds(300));
  ASSERT_EQ(run.exit_code, 0) << run.err;
}

// Runs the plate and scores it against the truth; `checks` are more asserts.
const char* const kRun = R"PY(
import ast, json, math, os, sys
import larva_plate_runtime as m
folder = sys.argv[1]
truth = json.load(open(os.path.join(folder, "plate.truth.json")))
task = {"video_path": os.path.join(folder, "plate.avi"), "tracking_arenas_json": json.dumps(truth["arenas"]),
        "project_ident": "lab", "detector_device": "cpu", "fry_pose_v57_cpu_threads": 4}
stages = []
result = m.run_fry_plate_v57_tracking(task_data=task, v2_root=os.path.join(folder, "v2"), fish_root=os.getcwd(),
                                      progress=lambda *a: stages.append(a[3]))
tracks = os.path.join(folder, "v2", "tracks", "lab")
names = sorted(os.listdir(tracks))
assert not [n for n in names if n.endswith(".partial")], names
rows = [ast.literal_eval("[" + open(os.path.join(tracks, t + ".track")).read() + "]") for t in result["track_ids"]]
assert all(len(r) == result["frame_count"] for r in rows)
assert all(len(x) == 76 for r in rows for x in r)
near = lambda row, p, limit: row["head_x"] is not None and math.hypot(row["head_x"] - p[0], row["head_y"] - p[1]) <= limit
def score(which, limit):
    hit = n = tail_ok = tail_n = 0
    for i, track in enumerate(rows):
        for f, row in enumerate(track):
            t = truth["truth"][f][i]
            if not t["visible"] or not which(i, t):
                continue
            n += 1
            hit += near(row, t["head"], limit)
            if row["tail_x"] is not None:
                tail_n += 1
                tail_ok += math.dist((row["tail_x"], row["tail_y"]), t["tail"]) < math.dist((row["tail_x"], row["tail_y"]), t["head"])
    return hit / max(n, 1), tail_ok / max(tail_n, 1), n
)PY";

TEST(PlateRunPython, TwentyFourWellsWithBoutsFlashesAnEmptyWellAndARimLarva) {
  testing::TempDir dir;
  // The numbers after --empty and --rim are the well indexes the Python part uses: rows[5] may not
  // hold a head in any frame, and i == 7 picks the larva at the rim. Four rows of six wells make
  // 24 tracks and 24 manifests, the 48 names checked below.
  make_clip(dir, {"--rows", "4", "--cols", "6", "--frames", "200", "--fps", "25", "--seed", "31", "--empty", "5",
                  "--rim", "7", "--flashes", "60,140"});
  // kRun comes first in the script, so result, rows, names, tracks, truth and score exist when
  // these asserts run. list(result) compares the keys with their order, not just as a set. In
  // score a visible frame without a head counts as a miss, and a tail is right when it lies nearer
  // to the true tail than to the true head. A selection that matches no frame gives 0 / max(0, 1)
  // = 0 and fails its limit instead of dividing by zero.
  const auto run = testing::run_python(std::string(kRun) + R"PY(
assert list(result) == ["runtime_version", "status", "source_video_id", "frame_count", "well_count", "inference_batches",
    "frames_per_second", "well_inferences_per_second", "elapsed_seconds", "source_fps", "provider", "model_id",
    "model_sha256", "decoder", "frame_preprocessing", "source_shape", "resized_shape", "canvas_shape",
    "preprocessing_scale", "preprocessing_offset", "detector_processing_fps", "prepared_video_sha256",
    "preprocessing_cache_hit", "track_ids", "valid_coverage_pct_by_well", "technical_counts",
    "background_anchor_count", "full_video_background_samples"], list(result)
assert result["well_count"] == 24 and result["frame_count"] == 200 and result["prepared_video_sha256"] is None
assert len(names) == 48 and sum(n.endswith(".analysis.json") for n in names) == 24
assert all(r["head_x"] is None for r in rows[5]), "the empty well has a head"
moving, tails, n = score(lambda i, t: t["moving"], 5.0)
rim, _, rim_n = score(lambda i, t: i == 7, 5.0)
print("moving larvae: head within 5 px on", round(moving, 3), "of", n, "frames; tails at the tail end", round(tails, 3),
      "; rim larva", round(rim, 3), "; counts", result["technical_counts"])
assert moving >= 0.95 and tails >= 0.95 and rim >= 0.9, (moving, tails, rim)
assert stages[0] == "preparing_noncausal_background" and stages[-1] == "v57_full_frame_body_and_motion_guard"
)PY",
                                       {dir.str()}, {}, testing::runtime_local_dir());
  // A failed Python assert ends the interpreter with a non-zero code and its traceback on stderr.
  // This is an EXPECT, so the measured rates on the next line are printed for a failing run as
  // well as for a passing one.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::printf("%s", run.out.c_str());
}

TEST(PlateRunPython, SixWellsWithALarvaRestingLongerThanTheBackgroundWindow) {
  testing::TempDir dir;
  // The window and the rest are in seconds and every frame costs a full-plate
  // inference, so 60 s at 2 fps keeps a 35 s rest against the 30 s window
  // (and the full-video samples mostly free of it) in few frames.
  make_clip(dir, {"--rows", "2", "--cols", "3", "--frames", "120", "--fps", "2", "--seed", "32", "--rest", "2:35"});
  // The score covers all visible frames of well 2, the rest and the swimming alike. If the larva
  // is visible throughout, 0.9 of 120 frames means at least 108 hits. The 35 s rest is 70 frames
  // at 2 fps, so a larva that melted into the background while it rested could reach no more than
  // 50 / 120, about 0.42.
  const auto run = testing::run_python(std::string(kRun) + R"PY(
resting, _, n = score(lambda i, t: i == 2, 5.0)
print("resting larva: head within 5 px on", round(resting, 3), "of", n, "frames; counts", result["technical_counts"])
assert resting >= 0.9, resting
)PY",
                                       {dir.str()}, {}, testing::runtime_local_dir());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::printf("%s", run.out.c_str());
}

TEST(PlateRunPython, SixWellsSwimmingInBoutsAtFiveFramesPerSecond) {
  testing::TempDir dir;
  // At 5 fps a bout carries a larva farther than the base step gate in one
  // frame; every row's anchor comes from the motion guard's own rules.
  make_clip(dir, {"--rows", "2", "--cols", "3", "--frames", "80", "--fps", "5", "--seed", "33"});
  // The sources are tested as a subset: a name outside the list fails, but a listed name need not
  // turn up. The valid share asks for both kinematics_valid and a head within 5 px; it is printed
  // and shown in the failure message, while the limit that decides the test is the 0.95 on moving
  // larvae.
  const auto run = testing::run_python(std::string(kRun) + R"PY(
sources = {row["anchor_source"] for track in rows for row in track}
assert sources <= {"unknown", "neural_connected", "neural_flow_fast", "flow_anchor_conflict", "anatomical_fast",
                   "neural_reacquired"}, sources
visible = valid = 0
for i, track in enumerate(rows):
    for f, row in enumerate(track):
        t = truth["truth"][f][i]
        if t["visible"]:
            visible += 1
            valid += bool(row["kinematics_valid"]) and near(row, t["head"], 5.0)
moving, _, n = score(lambda i, t: t["moving"], 5.0)
print("5 fps: valid with the head within 5 px on", round(valid / visible, 3), "of", visible, "well-frames; moving",
      round(moving, 3), "of", n, "; counts", result["technical_counts"])
assert moving >= 0.95, (valid, visible, moving)
)PY",
                                       {dir.str()}, {}, testing::runtime_local_dir());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::printf("%s", run.out.c_str());
}

TEST(PlateRunPython, OversizeClipThroughTheRealFfmpegAndTheCache) {
  testing::TempDir dir;
  make_clip(dir,
            {"--rows", "3", "--cols", "6", "--frames", "40", "--fps", "25", "--seed", "33", "--source", "1920x1080"});
  // The picture is fitted by the smaller of 960 / 1920 = 0.5 and 640 / 1080 = 0.59, which gives
  // 960 x 540 and leaves (640 - 540) / 2 = 50 rows above it: the offset [0, 50]. Heads are
  // reported in source pixels, so the limit of 10 px here equals 5 px on the canvas. The second
  // run uses the same v2_root and has to find the prepared video there; equal modification times
  // in nanoseconds show that a hit rewrites neither the video nor its manifest.
  const auto run = testing::run_python(std::string(kRun) + R"PY(
first = result
assert first["preprocessing_cache_hit"] is False and first["source_shape"] == [1080, 1920]
assert first["preprocessing_offset"] == [0, 50] and first["resized_shape"] == [540, 960]
manifest = json.load(open(os.path.join(tracks, first["track_ids"][0] + ".analysis.json")))
pre = manifest["detector"]["frame_preprocessing"]
assert pre["interpolation"] == "ffmpeg_lanczos" and pre["prepared_video"]["filter_graph"] == "scale=960:540:flags=lanczos,pad=960:640:0:50:black"
assert pre["prepared_video"]["ffmpeg_version"].startswith(m.VALIDATED_FFMPEG_VERSION_PREFIX)
mapped, _, n = score(lambda i, t: True, 10.0)
print("oversize clip: head within 10 source px on", round(mapped, 3), "of", n)
assert mapped >= 0.9, mapped
cache = os.path.join(folder, "v2", "cache", "fry_plate_v57_preprocessing")
before = {f: os.stat(os.path.join(cache, f)).st_mtime_ns for f in os.listdir(cache)}
second = m.run_fry_plate_v57_tracking(task_data=task, v2_root=os.path.join(folder, "v2"), fish_root=os.getcwd())
assert second["preprocessing_cache_hit"] is True and second["prepared_video_sha256"] == first["prepared_video_sha256"]
assert {f: os.stat(os.path.join(cache, f)).st_mtime_ns for f in os.listdir(cache)} == before
)PY",
                                       {dir.str()}, {}, testing::runtime_local_dir());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::printf("%s", run.out.c_str());
}

// A console interrupt or an exit raised by a callback ends the process, not
// the run: it passes unchanged and the partial files stay; an ordinary error
// from the same callback cleans up and leaves nothing of the run.
TEST(PlateRunPython, AnInterruptFromACallbackPassesAndKeepsThePartialFiles) {
  testing::TempDir dir;
  // One row of two wells is why exactly two .track.partial names are expected after an interrupt.
  make_clip(dir, {"--rows", "1", "--cols", "2", "--frames", "30", "--fps", "5", "--seed", "34"});
  // kRun is not used here because it would complete a whole run first. The callback raises on its
  // third call and returns False before that, so as a cancelled callback it lets the run go on.
  // Each pair of callback and error has its own root, so files kept by one case cannot be counted
  // in another. The AssertionError for a run that completes is raised inside the try on purpose:
  // the BaseException branch catches it and reports it as the wrong type.
  const auto run = testing::run_python(R"PY(
import json, os, sys
import larva_plate_runtime as m
folder = sys.argv[1]
truth = json.load(open(os.path.join(folder, "plate.truth.json")))
task = {"video_path": os.path.join(folder, "plate.avi"), "tracking_arenas_json": json.dumps(truth["arenas"]),
        "project_ident": "lab", "detector_device": "cpu", "fry_pose_v57_cpu_threads": 2}
for callback, error, left in [("progress", KeyboardInterrupt, ".partial"), ("progress", SystemExit, ".partial"),
                              ("cancelled", KeyboardInterrupt, ".partial"), ("preview_frame", SystemExit, ".partial"),
                              ("progress", ValueError, None), ("cancelled", ValueError, None)]:
    root = os.path.join(folder, callback + "-" + error.__name__)
    calls = []
    def raise_on_fourth(*args):
        calls.append(args)
        if len(calls) == 3:
            raise error("stop " + callback)
        return False
    try:
        m.run_fry_plate_v57_tracking(task_data=task, v2_root=root, fish_root=os.getcwd(), **{callback: raise_on_fourth})
        raise AssertionError("completed")
    except BaseException as e:
        assert type(e) is error and str(e) == "stop " + callback, (callback, repr(e))
    names = sorted(os.listdir(os.path.join(root, "tracks", "lab")))
    if left:
        assert len(names) == 2 and all(n.endswith(".track" + left) for n in names), (callback, error, names)
    else:
        assert names == [], (callback, error, names)
)PY",
                                       {dir.str()}, {}, testing::runtime_local_dir());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

TEST(PlateRunPython, ErrorsKeepTheirKinds) {
  testing::TempDir dir;
  // SystemExit is not caught by either except clause, so an accepted call ends the script with its
  // text on stderr and a non-zero code. The second call passes the same three arguments by
  // position and has to be a TypeError: they are keyword-only. A 1920 x 1280 source has the
  // canvas's own 3:2 shape, so it is halved to 960 x 640 and both padding offsets are 0.
  const auto run = testing::run_python(R"PY(
import os, sys
import larva_plate_runtime as m
try:
    m.run_fry_plate_v57_tracking(task_data={"video_path": "/nowhere/plate.mp4"}, v2_root=sys.argv[1], fish_root=os.getcwd())
    raise SystemExit("accepted")
except FileNotFoundError as e:
    assert str(e) == "Zoza-larva plate source video does not exist: /nowhere/plate.mp4", str(e)
try:
    m.run_fry_plate_v57_tracking({}, sys.argv[1], os.getcwd())
    raise SystemExit("took positional arguments")
except TypeError:
    pass
assert "run_fry_plate_v57_tracking" in m.__all__
assert m.VALIDATED_FFMPEG_VERSION_PREFIX.startswith("ffmpeg version ")
t = m._frame_transform(1920, 1280)
assert m._exact_filter_graph(t) == "scale=960:640:flags=lanczos,pad=960:640:0:0:black"
)PY",
                                       {dir.str()}, {}, testing::runtime_local_dir());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

}  // namespace
}  // namespace zorvela
