// Track rows, their file and the preview through the interpreter, and a V57
// task in a runtime folder without the plate runtime's library.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/time.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;

// The rows come from a larva found, one not found, and the first again with found set to 0, which
// keeps its box but has no detector confidence. The mask of 6 by 12 pixels gives area 72 and box
// width 12, as a well side of 192 maps crop pixels one to one. The body centre keeps its float32
// rounding: 90.1 is stored as about 90.0999985, so the frame value is not exactly 194.1. Quotes, a
// tab, accents, NaN, 1e-05 and 1e16 are there because the file must match Python's repr character
// by character.
TEST(PlateTrackerRows, WrittenAsPythonWritesThem) {
  const testing::TempDir dir;
  // Keypoint results are compared as text, because the None read as NaN never equals itself;
  // errors are compared by type and message. The writer fills a partial file that only publish
  // turns into the final one, so an abort, even a repeated one after publishing, leaves the
  // published text alone. Rows and direct writes to the handle share one stream and must keep
  // their order; write counts characters, so "é\n" gives 2 although it takes three bytes. Closing
  // the handle directly keeps the partial file: publish then fails, and abort still removes it.
  const auto run = testing::run_python(R"PY(
import os, sys
import numpy as np
import larva_plate_tracker as t
folder = sys.argv[1]
well = t.Well("w'1\t\"é", "Brunnen ä 'x'", 1, None, 200.0, 150.0, 80.0, 192.0, "circle")
mask = np.zeros((192, 192), bool); mask[80:86, 90:102] = True
found = {"found": True, "mask": mask, "keypoints_xy": np.array([[96, 96], [90.1, 100], [80, 110]], np.float32),
         "confidence": np.float64(0.123456), "pose": {"pose_class": "curved", "heading_degrees": 1e-05,
         "bend_degrees": float("nan"), "body_axis_length_pixels": 1e16}, "head_tail_confidence": 0.8,
         "head_tail_ambiguous": False, "background_source": "local"}
names = dict(model_sha256="ab" * 32, provider="CPUExecutionProvider", decoder_id=t.FAST_DECODER_ID)
rows = [t._track_record(frame_index=i, fps=29.97, frame_width=640, frame_height=480, well=well, result=r, **names)
        for i, r in enumerate([found, {"found": False, "mask": np.zeros((192, 192), np.uint8)}, dict(found, found=0)])]
assert [len(r) for r in rows] == [68, 68, 68] and list(rows[0])[0] == "num" and list(rows[0])[-1] == "fps"
assert rows[0]["accuracy"] == 12.346 and rows[0]["area"] == 72 and rows[0]["x"] == 200.0
assert rows[0]["body_center_x"] == t._point_to_frame([float(np.float32(90.1)), 100.0], well)[0] != 194.1
assert rows[1]["head_x"] is None and rows[2]["body_bbox_width"] == 12.0 and rows[2]["detector_confidence"] is None
try:
    t._track_record(0, 30.0, 640, 480, well, found, "", "", "")
    raise SystemExit("positional arguments taken")
except TypeError:
    pass
# A found result without an entry the row needs fails as the result's own lookup does.
for missing in ("keypoints_xy", "mask"):
    result = dict(found)
    del result[missing]
    try:
        t._track_record(frame_index=0, fps=30.0, frame_width=640, frame_height=480, well=well, result=result, **names)
        raise SystemExit("no failure without " + missing)
    except KeyError as e:
        assert e.args == (missing,), e.args
# Keypoints are read as NumPy reads them: a float32 array whose rows each give
# elements 0 and 1 (further ones ignored), with NumPy's and float()'s errors.
keys = ("head_x", "head_y", "body_center_x", "body_center_y", "tail_x", "tail_y")
def plain(kp):
    mapped = [t._point_to_frame(row, well) for row in np.asarray(kp, dtype=np.float32)]
    return [float(v) for p in (mapped[0], mapped[1], mapped[2]) for v in p]
def outcome(call):
    try:
        return call()
    except Exception as e:
        return type(e).__name__, str(e)
for kp in (np.arange(9, dtype=np.float32).reshape(3, 3), np.arange(12.0).reshape(3, 4), [[0, 1, 2], [3, 4, 5], [6, 7, 8]],
           [np.array([1.0, 2.0]), np.array([3.0, 4.0]), np.array([5.0, 6.0])], [["1.5", 2], [3, 4], [5, None]],
           np.arange(6.0).reshape(3, 2, 1), [1.0, 2.0, 3.0], np.arange(3.0), [[1, 2], [3, 4]], "abc", None, 5, {"a": 1},
           [[1, 2], [3]], [["a", 1], [1, 2], [3, 4]], np.arange(6.0).reshape(1, 3, 2)):
    row = outcome(lambda: t._track_record(frame_index=0, fps=30.0, frame_width=640, frame_height=480, well=well,
                                          result=dict(found, keypoints_xy=kp), **names))
    got = [row[k] for k in keys] if isinstance(row, dict) else row
    want = outcome(lambda: plain(kp))
    assert str(got) == str(want), (kp, got, want)
final = os.path.join(folder, "tracks", "plate.track")
w = t._TrackWriter(final)
assert str(w.partial_path) == final + ".partial"
for r in rows:
    w.write(r)
assert os.path.exists(final + ".partial") and not os.path.exists(final)
w.publish()
text = open(final, encoding="utf-8").read()
assert text == "".join(repr(r) + ",\n" for r in rows), text
assert not os.path.exists(final + ".partial")
w.abort(); w.abort()
assert open(final, encoding="utf-8").read() == text
again = t._TrackWriter(final)
again.write({"num": 0})
again.abort()
assert open(final, encoding="utf-8").read() == text and not os.path.exists(final + ".partial")
# a closed writer fails as a closed stream does, before the disk is touched
for closed_call in (lambda: again.write({"num": 1}), again.publish, lambda: w.write({"num": 1}), w.publish):
    try:
        closed_call()
        raise SystemExit("a closed writer took a call")
    except ValueError as e:
        assert str(e) == "I/O operation on closed file.", e
assert open(final, encoding="utf-8").read() == text and not os.path.exists(final + ".partial")
# The writer's stream: one object, its text in order with the rows, closed with the writer.
h = t._TrackWriter(final)
s = h.handle
assert s is h.handle and not s.closed and s.name == final + ".partial", s.name
assert (s.mode, s.encoding, s.errors, s.writable(), s.readable()) == ("w", "utf-8", "strict", True, False)
h.write({"num": 0})
assert s.write("é\n") == 2
h.write({"num": 1})
try:
    s.write(b"x")
    raise SystemExit("bytes taken")
except TypeError as e:
    assert str(e) == "write() argument must be str, not bytes", e
s.flush()
assert open(final + ".partial", encoding="utf-8").read() == "{'num': 0},\né\n{'num': 1},\n"
h.publish()
assert s.closed and open(final, encoding="utf-8").read() == "{'num': 0},\né\n{'num': 1},\n"
h = t._TrackWriter(final)
with h.handle as s:
    s.write("x")
assert s.closed and open(final + ".partial").read() == "x"
for closed_call in (lambda: s.write("y"), s.flush, h.publish, lambda: h.write({"num": 2})):
    try:
        closed_call()
        raise SystemExit("a closed stream took a call")
    except ValueError as e:
        assert str(e) == "I/O operation on closed file.", e
h.abort()
assert not os.path.exists(final + ".partial")
frame = np.zeros((240, 320, 3), np.uint8)
image = t._render_v17_track_preview(frame, [well], rows[:1], 0)
assert image.shape == frame.shape and image.dtype == np.uint8 and image.any() and not frame.any()
named = t._render_v17_track_preview(frame=frame, wells=[well], records=rows[:1], frame_index=0)
assert np.array_equal(named, image)
print("ok")
)PY",
                                       {dir.str()});
  // A SystemExit raised inside a try block passes the handlers for ordinary errors, so a call that
  // wrongly succeeds still ends in a non-zero code.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

TEST(PlateTrackerRows, StampAtAWholeSecondHasNoFraction) {
  // This count has no part below a second, the case in which Python's isoformat leaves the
  // fraction out.
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1790000000));
  EXPECT_EQ(time::utc_iso_python(whole), "2026-09-21T14:13:20+00:00");
  // A fraction is written with six digits, trailing zeros included: 250000 microseconds give
  // .250000, not .25.
  EXPECT_EQ(time::utc_iso_python(whole + std::chrono::microseconds(250000)), "2026-09-21T14:13:20.250000+00:00");
}

// One interpreter tries both lanes in turn, so the failed import of the first must not spoil the
// second.
TEST(PlateTrackerRows, V57TaskWithoutThePlateRuntimeLibrary) {
  // A runtime folder holding everything but the plate runtime's library.
  const testing::TempDir dir;
  const stdfs::path local = dir / "local";
  // lib is made as a real folder, since a link to the original would bring the left-out library
  // back.
  stdfs::create_directories(local / "lib");
  for (const auto& e : stdfs::directory_iterator(testing::runtime_local_dir())) {
    // Linking lib here would also throw, because that name already exists in the copy.
    if (e.path().filename() == "lib") continue;
    stdfs::create_symlink(e.path(), local / e.path().filename());
  }
  for (const auto& e : stdfs::directory_iterator(stdfs::path(testing::runtime_local_dir()) / "lib")) {
    // The name must match the library's file name exactly; otherwise it is linked like the rest
    // and the import below succeeds.
    if (e.path().filename() == "libzorvela_larva_plate_runtime.so") continue;
    stdfs::create_symlink(e.path(), local / "lib" / e.path().filename());
  }
  // PYTHONPATH points at the linked copy, so the tracker is imported from there. The first task's
  // video does not exist either, yet ImportError is expected: the plate runtime has to be loaded
  // before the video is looked at and before the output root is created, which the check for an
  // absent v2 folder confirms. The second task names no profile, takes the older lane and gets as
  // far as the check of its video.
  const auto run = testing::run_python(R"PY(
import os, sys
import larva_plate_tracker as t
folder = sys.argv[1]
task = {"detector_profile_id": "zorvela-fry-plate-pose-v57", "video_path": "/nowhere.avi"}
try:
    t.run_fry_plate_tracking(task_data=task, v2_root=os.path.join(folder, "v2"), fish_root=folder)
    raise SystemExit("ran")
except ImportError as e:
    # The plate runtime module is there but cannot load: the import's own error.
    assert "libzorvela_larva_plate_runtime.so" in str(e), str(e)
assert not os.path.exists(os.path.join(folder, "v2"))
# The older lane needs none of it.
try:
    t.run_fry_plate_tracking(task_data={}, v2_root=os.path.join(folder, "v2"), fish_root=folder)
    raise SystemExit("ran")
except FileNotFoundError as e:
    assert str(e) == "Fry plate source video does not exist: .", str(e)
print("ok")
)PY",
                                       {dir.str()}, {{"PYTHONPATH", local.string()}});
  // The closing "ok" is not compared; a lane that runs through raises SystemExit and so shows in
  // the exit code.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

}  // namespace
}  // namespace zorvela
