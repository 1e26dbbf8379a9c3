// The older plate lane end to end through the interpreter, with the shipped
// network, on a rendered 24-well plate spanning two blocks: both decoder
// modes, the files they leave and how near the tracked heads lie; and the
// reviewed decoder's heads on 24 wells at 5 fps.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela {
namespace {

// Both modes run in one interpreter on one clip, each under its own output root, so neither can
// pass on files the other wrote. Every visible larva counts in the crop tallies. The moving tally
// takes only frames the truth marks as moving and leaves out well 4, whose resting tally is
// reported but has no bar of its own. The head bars are shares of the crops found, so a missed
// larva counts against the 95 % found bar and not against them a second time.
TEST(PlateTrackerPlate, BothModesTrackTheRenderedPlate) {
  const testing::TempDir dir;
  const std::string clip = std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py";
  // Progress is due at frame 1 and every fifth frame, and 24 wells with two files each make 48
  // names. Each row ends in a comma and a newline: 40 rows split into 41 pieces, the last empty,
  // and line[:-1] drops the comma before parsing. The moving bar uses frame pixels, the crop bar
  // input pixels: in a well with side 96 the scale is 192 / 96 = 2, so 2 frame pixels are 4 input
  // pixels. The cancelled run reuses the last task with the mode overridden; its folder must exist
  // and be empty, as listdir raises on an absent one.
  const auto run = testing::run_python(R"PY(
import ast, json, math, os, subprocess, sys
import larva_plate_tracker as t
folder, clip = sys.argv[1], sys.argv[2]
video = os.path.join(folder, "plate.avi")
# 1 frame per second: blocks of 30 frames, so 40 frames make two; well 4
# rests for longer than a block, well 9 is empty.
subprocess.run([sys.executable, clip, video, "--rows", "4", "--cols", "6", "--frames", "40", "--fps", "1",
                "--seed", "11", "--empty", "9", "--rest", "4:35"], check=True)
truth = json.load(open(os.path.join(folder, "plate.truth.json")))
keys = ["runtime_version", "status", "source_video_id", "frame_count", "well_count", "inference_batches",
        "frames_per_second", "well_inferences_per_second", "elapsed_seconds", "source_fps", "provider", "model_id",
        "model_sha256", "decoder", "decoder_execution", "decoder_workers", "decoder_process_restarts",
        "decoder_fallback_reason", "track_ids", "valid_coverage_pct_by_well"]
report = {}
for mode, workers in (("fast", 1), ("reviewed_full", 2)):
    task = {"video_path": video, "tracking_arenas_json": truth["arenas"], "project_ident": "p",
            "detector_device": "cpu", "fry_pose_decoder_mode": mode, "fry_pose_decoder_workers": workers}
    root = os.path.join(folder, "v2-" + mode)
    progress, previews = [], []
    def preview(make):
        if not previews:
            previews.append(make().shape)
        return True
    result = t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root=os.getcwd(),
                                      progress=lambda *a: progress.append(a), preview_frame=preview)
    assert [p[0] for p in progress] == [1, 5, 10, 15, 20, 25, 30, 35, 40], progress
    assert progress[0][1:4] == (40, 1.0, "batched_well_pose_inference") and list(progress[0][4]) == [
        "fry_pose_decoder_execution", "fry_pose_decoder_workers", "fry_pose_decoder_process_restarts",
        "fry_pose_decoder_fallback_reason"], progress[0]
    assert previews == [(640, 960, 3)], previews
    assert list(result) == keys, list(result)
    assert result["model_sha256"] == t.MODEL_SHA256 and result["frame_count"] == 40
    assert result["decoder_execution"] == ("sequential" if mode == "fast" else "process_pool"), result
    tracks = os.path.join(root, "tracks", "p")
    names = sorted(os.listdir(tracks))
    assert len(names) == 48 and not any(n.endswith(".partial") for n in names), names
    moving = [0, 0]
    resting = [0, 0]
    # Per crop with a visible larva: found, head within 4 input pixels, head nearer the true head than the tail.
    crops = {"visible": 0, "found": 0, "within_4": 0, "head_side": 0}
    wells = t._parse_wells({"tracking_arenas_json": truth["arenas"]}, truth["width"], truth["height"])
    for w, tid in enumerate(result["track_ids"]):
        assert os.path.exists(os.path.join(tracks, tid + ".analysis.json"))
        lines = open(os.path.join(tracks, tid + ".track"), encoding="utf-8").read().split("\n")
        assert lines[-1] == "" and len(lines) == 41
        for f, line in enumerate(lines[:-1]):
            row = ast.literal_eval(line[:-1])
            assert len(row) == 68 and row["num"] == f
            true = truth["truth"][f][w]
            if not true["visible"]:
                assert w == 9 and not row["kinematics_valid"]
                continue
            near = bool(row["kinematics_valid"]) and math.hypot(row["head_x"] - true["head"][0],
                                                                row["head_y"] - true["head"][1]) <= 5.0
            crops["visible"] += 1
            if row["kinematics_valid"]:
                scale = 192.0 / wells[w].side
                to_head = math.hypot(row["head_x"] - true["head"][0], row["head_y"] - true["head"][1])
                to_tail = math.hypot(row["head_x"] - true["tail"][0], row["head_y"] - true["tail"][1])
                crops["found"] += 1
                crops["within_4"] += to_head * scale <= 4.0
                crops["head_side"] += to_head < to_tail
            tally = resting if w == 4 else moving
            if w == 4 or true["moving"]:
                tally[0] += near
                tally[1] += 1
    report[mode] = {"moving": moving, "resting": resting, "crops": crops}
    assert moving[0] >= 0.95 * moving[1], (mode, moving)
    assert crops["found"] >= 0.95 * crops["visible"], (mode, crops)
    assert crops["within_4"] >= 0.90 * crops["found"] and crops["head_side"] >= 0.97 * crops["found"], (mode, crops)
try:
    t.run_fry_plate_tracking(task_data=dict(task, fry_pose_decoder_mode="fast"), v2_root=os.path.join(folder, "v2-stop"),
                             fish_root=os.getcwd(), cancelled=lambda: True)
    raise SystemExit("ran")
except InterruptedError as e:
    assert str(e) == "Fry plate tracking cancelled"
assert os.listdir(os.path.join(folder, "v2-stop", "tracks", "p")) == []
print(json.dumps(report))
)PY",
                                       {dir.str(), clip}, {}, testing::runtime_local_dir());
  // A failed assert or a SystemExit with a text ends the interpreter with code 1 and writes its
  // reason to stderr, so both streams go into the message.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The tallies are printed on a pass as well, so a drift towards the bars shows in the log before
  // a bar is crossed.
  std::cout << run.out;
}

// A rerun on a disk that fills up (the file-size limit stands in for it):
// the run fails with the disk's error and the earlier tracks stay whole. An
// abort whose close fails ends the clean-up there, its error raised: the
// writers after it keep their partial files, which the next run truncates.
TEST(PlateTrackerPlate, AFullDiskFailsTheRerunAndKeepsTheEarlierTracks) {
  // Both modes share this folder. The script works in a subfolder named after the mode, and its
  // makedirs call would fail on one that already exists.
  const testing::TempDir dir;
  const std::string clip = std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py";
  // Each mode gets an interpreter of its own, because the file-size limit and the ignored signal
  // apply to a whole process: set there, they reach neither the other mode nor this test program.
  for (const char* mode : {"fast", "reviewed_full"}) {
    SCOPED_TRACE(mode);
    // SIGXFSZ would by default kill the process at the limit; ignored, it lets the write fail with
    // "File too large". Only the soft limit drops to 8192 bytes, so the script can raise it again
    // afterwards. The first run's 48 files are kept as bytes for comparison. Matching the full
    // partial path in the error keeps an id that ends another id from matching too. The failing
    // writer's own partial file is gone: if the writer at index 3 of 24 fails, those of indexes 4
    // to 23 remain, 20 files beside the 48.
    const auto run = testing::run_python(R"PY(
import json, os, resource, signal, subprocess, sys
import larva_plate_tracker as t
folder, clip, mode = sys.argv[1], sys.argv[2], sys.argv[3]
video = os.path.join(folder, mode, "plate.avi")
os.makedirs(os.path.dirname(video))
subprocess.run([sys.executable, clip, video, "--rows", "4", "--cols", "6", "--frames", "20", "--fps", "1",
                "--seed", "11"], check=True)
truth = json.load(open(os.path.join(folder, mode, "plate.truth.json")))
task = {"video_path": video, "tracking_arenas_json": truth["arenas"], "project_ident": "p",
        "detector_device": "cpu", "fry_pose_decoder_mode": mode, "fry_pose_decoder_workers": 1 if mode == "fast" else 2}
root = os.path.join(folder, mode, "v2")
ids = t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root=os.getcwd())["track_ids"]
tracks = os.path.join(root, "tracks", "p")
before = {n: open(os.path.join(tracks, n), "rb").read() for n in sorted(os.listdir(tracks))}
assert len(before) == 48, sorted(before)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (8192, resource.RLIM_INFINITY))
try:
    t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root=os.getcwd())
    raise SystemExit("the rerun went through")
except RuntimeError as e:
    error = str(e)
assert error.startswith("Cannot close ") and "File too large" in error, error
failed = [i for i, v in enumerate(ids) if os.path.join(tracks, v + ".track.partial") in error]
assert len(failed) == 1, error
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
after = sorted(os.listdir(tracks))
assert after == sorted(list(before) + [v + ".track.partial" for v in ids[failed[0] + 1:]]), after
assert all(open(os.path.join(tracks, n), "rb").read() == before[n] for n in before)
print("ok")
)PY",
                                         {dir.str(), clip, mode}, {}, testing::runtime_local_dir());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The exact text shows that the script reached its last line. The clip generator inherits the
    // same stdout, so it has to stay silent for this to hold.
    EXPECT_EQ(run.out, "ok\n") << run.err;
  }
}

// At 5 fps a larva turns round or swims more than its length between frames:
// the reviewed decoder's history stage must not turn its thick head into the
// tail for the frames after.
// A console interrupt or an exit raised by a callback passes unchanged and
// leaves the partial files; an ordinary error from it cleans them up.
TEST(PlateTrackerPlate, AnInterruptFromACallbackPassesAndKeepsThePartialFiles) {
  const testing::TempDir dir;
  const std::string clip = std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py";
  // One callback serves all three hooks: it takes whatever arguments come, returns False twice and
  // raises on its third call, when the writers are already open. BaseException is caught because
  // KeyboardInterrupt and SystemExit do not derive from Exception; a run that completes raises
  // AssertionError, which the type check then refuses. The type must match exactly, so a wrapped
  // error fails. Each case has its own root, named by mode, callback and error, so partial files
  // left by one cannot be counted in another. Two wells leave two partial tracks and no analysis
  // file.
  const auto run = testing::run_python(R"PY(
import json, os, subprocess, sys
import larva_plate_tracker as t
folder, clip = sys.argv[1], sys.argv[2]
video = os.path.join(folder, "plate.avi")
subprocess.run([sys.executable, clip, video, "--rows", "1", "--cols", "2", "--frames", "30", "--fps", "5",
                "--seed", "12"], check=True)
truth = json.load(open(os.path.join(folder, "plate.truth.json")))
for mode, callback, error, left in [("fast", "progress", KeyboardInterrupt, True),
                                    ("reviewed_full", "progress", SystemExit, True),
                                    ("fast", "cancelled", KeyboardInterrupt, True),
                                    ("reviewed_full", "preview_frame", KeyboardInterrupt, True),
                                    ("fast", "progress", ValueError, False),
                                    ("reviewed_full", "cancelled", ValueError, False)]:
    task = {"video_path": video, "tracking_arenas_json": truth["arenas"], "project_ident": "p",
            "detector_device": "cpu", "fry_pose_decoder_mode": mode, "fry_pose_decoder_workers": 2}
    root = os.path.join(folder, "-".join([mode, callback, error.__name__]))
    calls = []
    def raise_on_third(*args):
        calls.append(args)
        if len(calls) == 3:
            raise error("stop " + callback)
        return False
    try:
        t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root=os.getcwd(), **{callback: raise_on_third})
        raise AssertionError("completed")
    except BaseException as e:
        assert type(e) is error and str(e) == "stop " + callback, (mode, callback, repr(e))
    names = sorted(os.listdir(os.path.join(root, "tracks", "p")))
    if left:
        assert len(names) == 2 and all(n.endswith(".track.partial") for n in names), (mode, callback, names)
    else:
        assert names == [], (mode, callback, names)
)PY",
                                       {dir.str(), clip}, {}, testing::runtime_local_dir());
  // The script prints nothing when it succeeds, so the exit code alone decides.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// Here both bars are shares of the visible larvae, not of those found: a missed larva lowers the
// near count but is not counted as a head at the tail. With 24 wells and 90 frames there are at
// most 2160 rows; were all visible, at least 2052 heads would have to lie within 5 pixels and at
// most 43 nearer the tail.
TEST(PlateTrackerPlate, ReviewedHeadsOfLarvaeSwimmingAtFiveFramesPerSecond) {
  const testing::TempDir dir;
  const std::string clip = std::string(ZORVELA_TEST_SOURCE_DIR) + "/tools/testing/plate_clip.py";
  // The truth is indexed by frame and then by well, while the tracks are one file per well, so the
  // loops rely on track_ids following the truth's well order and on line f being frame f.
  // Distances are taken only for rows with valid kinematics, since the head of other rows may be
  // None and subtracting from it would raise. A head equally far from both ends is not counted as
  // being at the tail.
  const auto run = testing::run_python(R"PY(
import ast, json, math, os, subprocess, sys
import larva_plate_tracker as t
folder, clip = sys.argv[1], sys.argv[2]
video = os.path.join(folder, "plate.avi")
subprocess.run([sys.executable, clip, video, "--rows", "4", "--cols", "6", "--frames", "90", "--fps", "5",
                "--seed", "7"], check=True)
truth = json.load(open(os.path.join(folder, "plate.truth.json")))
task = {"video_path": video, "tracking_arenas_json": truth["arenas"], "project_ident": "p", "detector_device": "cpu",
        "fry_pose_decoder_mode": "reviewed_full", "fry_pose_decoder_workers": 2}
result = t.run_fry_plate_tracking(task_data=task, v2_root=os.path.join(folder, "v2"), fish_root=os.getcwd())
visible = near = tail_side = 0
for w, tid in enumerate(result["track_ids"]):
    for f, line in enumerate(open(os.path.join(folder, "v2", "tracks", "p", tid + ".track"), encoding="utf-8").read().splitlines()):
        row, true = ast.literal_eval(line[:-1]), truth["truth"][f][w]
        if not true["visible"]:
            continue
        visible += 1
        if row["kinematics_valid"]:
            to_head = math.hypot(row["head_x"] - true["head"][0], row["head_y"] - true["head"][1])
            near += to_head <= 5.0
            tail_side += math.hypot(row["head_x"] - true["tail"][0], row["head_y"] - true["tail"][1]) < to_head
print(json.dumps({"visible": visible, "head_within_5": near, "head_at_the_tail": tail_side}))
assert near >= 0.95 * visible and tail_side <= 0.02 * visible, (visible, near, tail_side)
)PY",
                                       {dir.str(), clip}, {}, testing::runtime_local_dir());
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  std::cout << run.out;
}

}  // namespace
}  // namespace zorvela
