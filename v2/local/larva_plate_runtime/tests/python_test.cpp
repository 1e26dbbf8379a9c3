// The plate runtime's canvas and geometry through the real interpreter.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela {
namespace {

// The script is one long run whose later checks reuse earlier objects: the transform from the
// first lines serves the round trip, the arena mask left by the last pass of the geometry loop
// feeds _make_input, and the record decoded from the small probability map goes into _body_span.
// Moving or renaming a step therefore affects checks far below it. The order also runs from
// placing a frame on the canvas, through well boxes and network input, to decoding and background
// building, so the first failure tends to point at the earliest stage that went wrong.
TEST(LarvaPlateRuntimePython, CanvasAndGeometry) {
  // A 1920 by 1080 frame is limited by its width: 960 / 1920 is 0.5, which gives 960 by 540 and
  // leaves 100 rows, 50 of them above, so source point (1920, 1080) lands on (960, 590). A 640 by
  // 480 frame already fits, is not enlarged and sits in the top left corner. For 2592 by 1944 the
  // height limits, the width rounds to 853, and scale_x is 853 / 2592, the ratio really applied.
  // Arena rects are percentages: x 10 and width 25 of 960 give columns 96 to 336, y 20 and height
  // 25 of 640 give rows 128 to 288.
  const auto run = testing::run_python(R"PY(
import json
import os
import pathlib
import numpy as np
import larva_plate_runtime as m
assert (m.CANVAS_WIDTH, m.CANVAS_HEIGHT) == (960, 640)
t = m._frame_transform(1920, 1080)
assert t.scale == 0.5 and (t.resized_width, t.resized_height) == (960, 540) and (t.offset_x, t.offset_y) == (0, 50)
assert m._frame_transform(2592, 1944).scale_x == 853 / 2592
fields = dict(source_width=1920, source_height=1080, canvas_width=960, canvas_height=640, scale=0.5,
              resized_width=960, resized_height=540, offset_x=0, offset_y=50)
assert m.FrameTransform(**fields) == t == m.FrameTransform(*fields.values()) and t != m._frame_transform(1920, 1081)
assert hash(m.FrameTransform(**fields)) == hash(t)
video = dict(path="/cache/k.mp4", source_sha256="a" * 64, prepared_sha256="b" * 64, ffmpeg_version="ffmpeg version x",
             filter_graph="scale=960:540:flags=lanczos,pad=960:640:0:50:black",
             encoder=m.FRAME_PREPROCESSING_ENCODER, cache_hit=True)
prepared = m.PreparedVideo(*video.values())
assert prepared == m.PreparedVideo(**video) and hash(prepared) == hash(m.PreparedVideo(**video))
assert (prepared.path, prepared.cache_hit) == (pathlib.Path("/cache/k.mp4"), True)
assert repr(prepared).startswith("PreparedVideo(path=PosixPath('/cache/k.mp4'), source_sha256='aaa")
assert m.PreparedVideo(**dict(video, path=pathlib.Path("/cache/k.mp4"))) == prepared
for missing in video:
    try:
        m.PreparedVideo(**{k: v for k, v in video.items() if k != missing})
        raise SystemExit("no default for " + missing)
    except TypeError:
        pass
try:
    prepared.cache_hit = False
    raise SystemExit("writable cache_hit")
except AttributeError:
    pass
# A program that cannot be started fails the version query as subprocess fails to start it.
import os, subprocess, tempfile
plain = tempfile.NamedTemporaryFile(delete=False)
plain.close()
for program in ("/nonexistent/ffmpeg", plain.name):
    try:
        subprocess.run([program, "-version"], capture_output=True)
        raise SystemExit("started " + program)
    except OSError as e:
        want = (type(e), str(e))
    try:
        m._ffmpeg_version(program)
        raise SystemExit("no error for " + program)
    except OSError as e:
        assert (type(e), str(e)) == want, (e, want)
    assert m._supports_libx264(program) is False
os.unlink(plain.name)
for name in ("scale", "offset_x", "scale_x"):
    try:
        setattr(t, name, 1)
        raise SystemExit("writable " + name)
    except AttributeError:
        pass
x, y = t.source_to_canvas(1920.0, 1080.0)
assert (x, y) == (960.0, 590.0) and t.canvas_to_source(x, y) == (1920.0, 1080.0)
try:
    m._frame_transform(0, 10)
    raise SystemExit("accepted")
except ValueError as e:
    assert str(e) == "fry_plate_source_geometry_invalid"

gray = np.arange(480 * 640, dtype=np.uint32).reshape(480, 640).astype(np.uint8)
canvas = m._to_canvas_gray(gray, m._frame_transform(640, 480))
assert canvas.shape == (640, 960) and canvas.dtype == np.uint8
assert np.array_equal(canvas[:480, :640], gray) and not canvas[480:].any() and not canvas[:, 640:].any()
canvas[:] = 0
assert gray.any()
for bad in (np.zeros((1080, 1920), np.uint8), np.zeros((480, 640, 3), np.uint8)):
    try:
        m._to_canvas_gray(bad, m._frame_transform(640, 480))
        raise SystemExit("accepted")
    except RuntimeError as e:
        assert str(e) == "Zoza-larva plate source geometry changed during decoding"

arenas = [{"rect": {"x": 10, "y": 20, "width": 25, "height": 25}},
          {"rect": {"x": "50", "y": 50, "width": 10, "height": 10}, "shape": "rect", "id": 7,
           "grid": {"row": 2.7, "column": "3"}}]
for value in (arenas, json.dumps(arenas)):
    wells, boxes, arena = m._parse_geometry({"tracking_arenas_json": value}, m._frame_transform(960, 640))
    assert boxes.dtype == np.int32 and boxes.tolist() == [[96, 128, 336, 288], [480, 320, 576, 384]]
    assert wells[0] == m.Well("well-1", "Well 1", None, None, "circle", (96, 128, 336, 288))
    assert wells[1] == m.Well(id="7", name="Well 2", row=2, column=3, source_shape="rect", box=(480, 320, 576, 384))
    assert repr(wells[1]) == ("Well(id='7', name='Well 2', row=2, column=3, source_shape='rect', "
                              "box=(480, 320, 576, 384))"), repr(wells[1])
    assert arena.shape == (640, 960) and arena[208, 216] == 255 and arena[208, 96] == 255 and arena[128, 96] == 0
    assert arena[384, 576] == 255 and arena[385, 576] == 0
# Grid values as int() reads them, whatever their size.
big = [{"rect": {"x": 10, "y": 20, "width": 25, "height": 25},
        "grid": {"row": 1e20, "column": " -100000000000000000001 "}}]
for value in (big, json.dumps(big)):
    (well,), _, _ = m._parse_geometry({"tracking_arenas_json": value}, m._frame_transform(960, 640))
    assert (well.row, well.column) == (int(1e20), -100000000000000000001), (well.row, well.column)
    assert well == m.Well("well-1", "Well 1", 10**20, -100000000000000000001, "circle", (96, 128, 336, 288))
big[0]["grid"] = {"row": 10**20 + 1, "column": -2**64}
(well,), _, _ = m._parse_geometry({"tracking_arenas_json": big}, m._frame_transform(960, 640))
assert (well.row, well.column) == (10**20 + 1, -2**64), (well.row, well.column)
# The task's JSON text keeps them as json.loads does, and a well's id too.
big[0]["id"] = 10**20 + 1
(well,), _, _ = m._parse_geometry({"tracking_arenas_json": json.dumps(big)}, m._frame_transform(960, 640))
assert (well.id, well.row, well.column) == ("100000000000000000001", 10**20 + 1, -2**64), (well.id, well.row, well.column)
for task, code in (({}, "fry_plate_top_requires_tracking_arenas"),
                   ({"tracking_arenas_json": ["x"] * 97}, "fry_plate_top_supports_at_most_96_wells"),
                   ({"tracking_arenas_json": [{"rect": []}]}, "fry_plate_top_tracking_arena_invalid"),
                   ({"tracking_arenas_json": [{"rect": {}}]}, "fry_plate_top_tracking_arena_too_small")):
    try:
        m._parse_geometry(task, m._frame_transform(960, 640))
        raise SystemExit("accepted")
    except ValueError as e:
        assert str(e) == code, e
# A rect value or grid entry that cannot be read fails as float(), int() and round() do.
for entry, kind in (({"rect": {"x": None}}, TypeError), ({"rect": {"x": "ten"}}, ValueError),
                    ({"rect": {"x": float("inf"), "width": 10}}, OverflowError),
                    ({"rect": {"width": 10, "height": 10}, "grid": {"row": None}}, TypeError),
                    ({"rect": {"width": 10, "height": 10}, "grid": {"column": "3.5"}}, ValueError)):
    try:
        m._parse_geometry({"tracking_arenas_json": [entry]}, m._frame_transform(960, 640))
        raise SystemExit("accepted")
    except kind as e:
        expected = None
        try:
            float(entry["rect"]["x"]) if "x" in entry["rect"] else int(list(entry["grid"].values())[0])
            round(float("inf"))
        except kind as own:
            expected = str(own)
        assert str(e) == expected, (e, expected)
# Text that is no JSON fails as json.loads does.
for text, why in (("[1,", "Expecting value: line 1 column 4 (char 3)"),
                  ("\ufeff[]", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)")):
    try:
        m._parse_geometry({"tracking_arenas_json": text}, m._frame_transform(960, 640))
        raise SystemExit("accepted")
    except json.JSONDecodeError as e:
        assert str(e) == why, e
cur = np.full((640, 960), 255, np.uint8)
bg = cur.copy()
cur[5, 5] = 0
# The input is built on the caller's thread: no pool of OpenCV's appears.
threads = len(os.listdir("/proc/self/task"))
inp = m._make_input(cur, bg, arena)
assert len(os.listdir("/proc/self/task")) == threads, (threads, len(os.listdir("/proc/self/task")))
assert inp.shape == (1, 4, 640, 960) and inp.dtype == np.float32
assert inp[0, 1, 5, 5] == -1.0 and inp[0, 2, 5, 5] == 1.0 and inp[0, 0, 0, 0] == 1.0 and inp[0, 3, 208, 216] == 1.0
assert np.float32(1 / 255) * np.float32(245) == m._make_input(np.full((2, 2), 245, np.uint8), bg[:2, :2], bg[:2, :2])[0, 0, 0, 0]
bad = bg.astype(np.float64)
bad[3, 3] = np.nan
try:
    m._make_input(cur, bad, arena)
    raise SystemExit("accepted")
except FloatingPointError as e:
    assert str(e) == "Nonfinite fry plate input"
cur[100, 100] = 247
assert m._dark_component_area(cur, bg, (90, 90, 110, 110)) == 1
assert m._dark_component_area(cur, bg, np.int32([0, 0, 50, 50])) == 1
assert m._dark_component_area(cur, bg, [200, 200, 300, 300]) == 0
prob = np.full((4, 40, 40), 0.01, np.float32)
prob[0, 10:13, 20:30] = 0.9
prob[1, 11, 15] = 0.9
before = prob.copy()
d = m._decode_well(prob, [0, 0, 40, 40])
assert list(d)[:4] == ["found", "head", "center", "tail"] and len(d) == 15 and d["head"] == [15, 11]
assert type(d["body_area_px"]) is int and type(d["body_confidence"]) is float and d["head_source"] == "raw_neural"
assert np.array_equal(prob, before)
assert m._decode_well(prob, (0, 0, 40, 40), threshold=0.95) == {"found": False, "reason": "no_body"}
try:
    m._decode_well(prob, (0, 0, 40, 40), 0.95)
    raise SystemExit("threshold by position accepted")
except TypeError:
    pass
assert m._body_span(d) == 9.0
try:
    m._body_span({"found": True, "head": [1, 1]})
    raise SystemExit("a record without a contour measured")
except KeyError as e:
    assert e.args == ("contour",)
block = np.zeros((9, 12), bool)
block[2:7, 2:10] = True
assert np.array_equal(np.argwhere(m._thin_binary_mask(block)), [[4, 4], [4, 5], [4, 6]])
line = np.zeros((5, 20), np.uint8)
line[2, 2:14] = 255
path, skeleton = m._skeleton_endpoints(line)
assert path[0] == (13, 2) and path[-1] == (2, 2) and len(path) == 12 and skeleton.max() == 1
p = np.full((60, 100), 0.01, np.float32)
yy, xx = np.mgrid[:60, :100]
for x in range(15, 81):
    r = round(6 - 4.5 * (x - 15) / 65)
    p[(xx - x) ** 2 + (yy - 30) ** 2 <= r * r] = 0.9
contour = [[10, 25], [80, 25], [80, 35], [10, 35]]
row = {"found": True, "head": [80, 30], "contour": contour}
assert m._thickness_head(p, (0, 0, 100, 60), row) is row and row["contour"] is contour
assert row["thickness_decision"] == "thick_end" and row["head"][0] < 30
mask = m._central_well_mask(20, 21)
assert mask.dtype == np.bool_ and mask.shape == (21, 20) and mask.sum() == 98 and not mask.flags.writeable
assert m._central_well_mask(20, 21) is mask and m._central_well_mask(8, 8).sum() == 16
for w in range(16):
    m._central_well_mask(100 + w, 50)
assert m._central_well_mask(20, 21) is not mask
cur = np.full((640, 960), 230, np.uint8)
bg = np.full((640, 960), 180, np.uint8)
prob = np.full((4, 640, 960), 0.01, np.float32)
prob[0, 100:140, 100:140] = 0.9
cur[118:122, 110:126] = 164
before = prob.copy()
r = m._flash_guarded_decode(prob, (100, 100, 140, 140), cur, bg)
assert r["flash_guard"] == "dark_model_component" and list(r)[-1] == "flash_guard" and r["body_area_px"] == 64
assert np.array_equal(prob, before)
ring = m._ring_guarded_decode(prob, (100, 100, 140, 140), bg, bg)
assert ring["found"] and ring["ring_guard"] in ("not_triggered", "rim_cut", "cut_rejected")
assert m._background_sample_indices(20, 750, 25.0).tolist() == [0, 26, 52, 79, 105, 131, 158, 184, 210, 237, 263, 289, 316, 342, 368]
assert m._background_sample_indices(20, 750, 25.0).dtype == np.int32
try:
    m._background_sample_indices(1, 3, 25.0)
    raise SystemExit("accepted")
except ValueError as e:
    assert str(e) == "fry_plate_background_frames_unavailable"
for rate, kind in ((float("nan"), ValueError), (float("inf"), OverflowError)):
    try:
        m._background_sample_indices(500, 1000, rate)
        raise SystemExit("accepted")
    except kind:
        pass
assert [m._nearest_anchor(f, np.int32([20, 50, 81])) for f in (0, 35, 36, 50, 1000)] == [0, 0, 1, 1, 2]
local = np.full((3, 64, 96), 120, np.uint8)
assert np.array_equal(m._suppress_background_ghosts(local), local)
ref = np.full((40, 40), 100, np.uint8)
assert (m._normalized_quantile(ref, [ref, ref - 10], (10, 10, 30, 30)) == 100).all()
master = np.full((40, 40), 230, np.uint8)
shifted = m._shifted_master_background(master.astype(np.float64) + 30, np.full((40, 40), 50, np.uint8), master, np.int32([[10, 10, 30, 30]]))
assert shifted[15, 15] == 255 and shifted[2, 2] == 50
# The master's well content and the shifted master against NumPy on random plates.
rng = np.random.RandomState(4)
for trial in range(4):
    current = rng.randint(0, 256, (64, 96)).astype(np.uint8)
    samples = [np.clip(current.astype(int) + rng.randint(-40, 40) + rng.randint(-5, 6, current.shape), 0, 255).astype(np.uint8)
               for _ in range(10)]
    x0, y0, x1, y1 = box = (5 + trial, 7, 60, 50 + trial)
    ref = current[y0:y1, x0:x1].astype(np.float32)
    aligned = []
    for sample in samples:
        crop = sample[y0:y1, x0:x1].astype(np.float32)
        aligned.append(np.clip(crop + np.median(ref - crop), 0, 255))
    expected = np.quantile(np.stack(aligned), 0.85, axis=0).astype(np.uint8)
    assert np.array_equal(m._normalized_quantile(current, samples, box), expected), trial
    baseline = rng.randint(0, 256, (64, 96)).astype(np.uint8)
    master = rng.randint(0, 256, (64, 96)).astype(np.uint8)
    boxes = np.int32([[5, 5, 40, 30], [30, 20, 90, 60]])
    shifted = baseline.copy()
    for a0, b0, a1, b1 in boxes:
        crop = master[b0:b1, a0:a1].astype(np.float32)
        shift = np.median(current[b0:b1, a0:a1].astype(np.float32) - crop)
        shifted[b0:b1, a0:a1] = np.clip(crop + shift, 0, 255).astype(np.uint8)
    assert np.array_equal(m._shifted_master_background(current, baseline, master, boxes), shifted), trial
print("ok")
)PY");
  // A failed assert ends the interpreter with a non-zero code and a traceback, so both streams are
  // attached to the message. The script marks a call that should have raised with SystemExit,
  // which is no subclass of Exception: the ValueError, TypeError or OSError handler right below it
  // cannot swallow it, and the process still exits non-zero with the given text.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // Reaching the final print means the tie and limit cases held too. Frame 35 is 15 away from both
  // anchors 20 and 50 and takes the earlier one, while 36 takes the later. In the shifted master,
  // 230 plus a median shift of 30 would be 260 and is clipped to 255 inside the box, while pixels
  // outside keep the baseline's 50. The dark component for the flash guard is 4 rows by 16
  // columns, hence an area of 64. The random plates then compare the same two background steps
  // with plain NumPy, pixel for pixel.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// OpenCV's own Python capture goes straight in; so does any object with its
// set/read/get methods, which is how a short or failing reader is injected.
TEST(LarvaPlateRuntimePython, ReadsThroughAPythonCapture) {
  // The spot's centre is at column 40 + 2k, so with radius 5 it covers column 100 only in frames
  // 28 to 32 of 60; a background estimate over many frames must bring that pixel back to about
  // 200. The tolerance of 3 leaves room for the loss of MJPG coding. The grey canvas, in contrast,
  // is compared exactly, because the expected frame is decoded from the same file through the same
  // capture. Position 31 after asking for frame 30 shows that the call seeks and then reads a
  // single frame.
  const auto run = testing::run_python(R"PY(
import os, tempfile
import cv2
import numpy as np
import larva_plate_runtime as m
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "plate.avi")
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), 10.0, (320, 240))
    for k in range(60):
        frame = np.full((240, 320, 3), 200, np.uint8)
        cv2.circle(frame, (40 + 2 * k, 120), 5, (40, 40, 40), -1)
        writer.write(frame)
    writer.release()
    capture = cv2.VideoCapture(path)
    t = m._frame_transform(320, 240)
    canvas = m._read_padded_gray(capture, 30, t)
    assert canvas.shape == (640, 960) and canvas.dtype == np.uint8 and not canvas[240:].any()
    assert capture.get(cv2.CAP_PROP_POS_FRAMES) == 31
    capture.set(cv2.CAP_PROP_POS_FRAMES, 30)
    ok, bgr = capture.read()
    assert np.array_equal(canvas[:240, :320], cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY))
    boxes = np.int32([[0, 0, 320, 240]])
    anchors, backgrounds, master, samples = m._prepare_backgrounds(capture, 60, 10.0, t, boxes, 1)
    assert anchors.dtype == np.int32 and backgrounds.shape == (len(anchors), 640, 960) and backgrounds.dtype == np.uint8
    assert master.shape == (640, 960) and samples[0] == 0 and samples[-1] == 59 and all(type(i) is int for i in samples)
    # The moving spot is gone from every background.
    assert abs(int(backgrounds[0, 120, 100]) - 200) <= 3 and abs(int(master[120, 100]) - 200) <= 3
    try:
        m._read_padded_gray(capture, 500, t)
        raise SystemExit("accepted")
    except RuntimeError as e:
        assert str(e) == "Could not read fish-larva plate frame 500"

class Reader:
    """A plate reader whose metadata may claim frames it does not hold."""
    def __init__(self, holds, fail_at=None):
        self.holds, self.fail_at, self.position = holds, fail_at, 0
    def set(self, prop, value):
        assert prop == cv2.CAP_PROP_POS_FRAMES
        self.position = int(value)
        return True
    def read(self):
        k = self.position
        self.position += 1
        if k >= self.holds or k == self.fail_at:
            return False, None
        return True, np.full((64, 96, 3), 100 + k % 50, np.uint8)
    def get(self, prop):
        return 0.0

t = m._frame_transform(96, 64)
boxes = np.int32([[0, 0, 96, 64]])
anchors, backgrounds, master, samples = m._prepare_backgrounds(Reader(89), 90, 1.0, t, boxes, 1)
assert samples[-1] == 89 and len(anchors) == len(backgrounds)
for reader, total in ((Reader(89), 91), (Reader(90, fail_at=0), 90)):
    try:
        m._prepare_backgrounds(reader, total, 1.0, t, boxes, 1)
        raise SystemExit("accepted")
    except RuntimeError as e:
        assert str(e).startswith("Could not read fish-larva plate frame "), e
print("ok")
)PY");
  // The Reader half of the script separates a slightly wrong frame count from a real gap. It holds
  // frames 0 to 88: with a claimed total of 90 only the last index, 89, cannot be read, and
  // preparation succeeds with 89 still listed as the last sample. With a claimed 91, two frames
  // are absent at the end and the call must raise. A failure at frame 0 must raise as well,
  // although every other frame is there, so the tolerance covers the end of the video only.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // Reader.read moves its position on even when it fails, so code that wants the same or an
  // earlier frame after a failure has to seek again through set. Its get answers 0.0 to
  // everything, which means preparation cannot depend on metadata asked from the capture and has
  // to work from the total and rate passed in.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// These are the steps between decoding a row and writing it: exposure correction, head projection,
// pose and box, optical flow, and the choice of the anchor point that links one frame to the next.
// Much of the script compares with "is" instead of equality, because the functions have an
// identity contract: rows are changed in place and returned, an unchanged image or anchor tuple
// comes back as the same object, and a caller may hold on to the lists it passed in.
TEST(LarvaPlateRuntimePython, ExposureProjectionAndPose) {
  // Exposure starts to count at a shift of 18. A frame of 117 over a background of 100 differs by
  // 17, so the very same image returns with shift 0.0. Raising the second box to 119 gives
  // differences of 17 and 19 over equal areas, hence 18, and the corrected copy holds 117 - 18 =
  // 99 while the input keeps 117. The head (25, 15.5) is stored as the whole pixel (20, 15), and
  // the recorded distance is measured to that stored point, hypot(5, 0.5), not to the edge itself.
  const auto run = testing::run_python(R"PY(
import math
import numpy as np
import larva_plate_runtime as m
background = np.full((640, 960), 100, np.uint8)
boxes = np.int32([[10, 10, 60, 60], [100, 10, 150, 60]])
frame = background + np.uint8(17)
image, shift = m._normalize_exposure(frame, background, boxes)
assert image is frame and shift == 0.0 and type(shift) is float
frame[10:60, 100:150] = 119
image, shift = m._normalize_exposure(frame, background, boxes)
assert shift == 18.0 and image is not frame and image[300, 300] == 99 and frame[300, 300] == 117

row = {"found": True, "head": [25, 15.5], "contour": [[10, 10], [20, 10], [20, 20], [10, 20]]}
contour = row["contour"]
assert m._project_head_to_contour(row) is row and row["contour"] is contour
assert row["head"] == [20, 15] and row["head_before_contour_projection"] == [25, 15.5]
assert row["head_contour_projection_px"] == math.hypot(5, 0.5)
assert m._project_head_to_contour({"found": False}) == {"found": False}
head = (25, 15.5)
row = {"found": True, "head": head, "contour": contour}
m._project_head_to_contour(row)
assert row["head_before_contour_projection"] is head and row["head"] == [20, 15]
# Any true "found" counts, as the decoder's own flag does; a false one is left alone.
for flag, moved in ((1, True), (np.bool_(True), True), (0, False), (None, False)):
    row = {"found": flag, "head": [40, 40], "contour": contour}
    m._project_head_to_contour(row)
    assert (row["head"] == [20, 20]) is moved, (flag, row)

def pose(h, c, t):
    h, c, t = (np.array(p, np.float32) for p in (h, c, t))
    a, b = h - c, t - c
    la, lb = float(np.linalg.norm(a)), float(np.linalg.norm(b))
    d = max(la * lb, 1e-06)
    cosine = float(np.float32(np.dot(a, b)) / np.float32(d))
    bend = 180.0 - math.degrees(math.acos(min(max(cosine, -1.0), 1.0)))
    return math.degrees(math.atan2(float(a[1]), float(a[0]))), bend, la + lb
rng = np.random.RandomState(7)
for _ in range(200):
    h, c, t = (rng.uniform(0, 960, 2).round(1).tolist() for _ in range(3))
    got = m._pose_fields({"found": True, "head": h, "center": c, "tail": t})
    assert list(got) == ["heading_degrees", "bend_degrees", "body_axis_length_pixels", "pose_class"]
    assert (got["heading_degrees"], got["bend_degrees"], got["body_axis_length_pixels"]) == pose(h, c, t), (h, c, t)
assert m._pose_fields({"found": False}) == {"heading_degrees": None, "bend_degrees": None,
                                            "body_axis_length_pixels": None, "pose_class": ""}
assert m._bbox_from_contour({"found": True, "contour": [[10, 5], [20, 5], [20, 9], [10, 9]]}) == (15.0, 7.0, 10.0, 4.0)
assert m._bbox_from_contour({"found": True, "contour": []}) == (0.0, 0.0, 0.0, 0.0)
# Any true "found" counts for the pose and the box too, as the track row's own test of it does.
straight = {"head": [110, 50], "center": [100, 50], "tail": [90, 50], "contour": [[10, 5], [20, 9]]}
for flag, is_found in ((1, True), (np.bool_(True), True), (0, False), (None, False), ("", False)):
    fields, box = m._pose_fields(dict(straight, found=flag)), m._bbox_from_contour(dict(straight, found=flag))
    assert (fields["pose_class"] == ("straight" if is_found else "")) and (box[2] == (10.0 if is_found else 0.0)), flag
# A found record without its points fails with the record's own lookup error.
for missing in ("head", "center", "tail"):
    row = dict(straight, found=True)
    del row[missing]
    try:
        m._pose_fields(row)
        raise AssertionError(missing)
    except KeyError as e:
        assert e.args == (missing,), e.args

yy, xx = np.mgrid[:640, :960]
previous = (127 + 60 * np.sin(xx / 7.0) * np.cos(yy / 5.0)).astype(np.uint8)
current = np.roll(previous, (2, 3), axis=(0, 1))
flowed, errors = m._propagate(previous, current, [None, [100.0, 100.0], None], np.int32([[0, 0, 50, 50], [50, 50, 200, 200], [0, 0, 9, 9]]))
assert flowed[0] is None and flowed[2] is None and errors[0] is None and errors[2] is None
assert abs(flowed[1][0] - 103) < 0.3 and abs(flowed[1][1] - 102) < 0.3 and 0 <= errors[1] <= m.FLOW_FORWARD_BACKWARD_LIMIT_PX
assert m._propagate(previous, current, [], np.zeros((0, 4), np.int32)) == ([], [])
# With no head present nothing is tracked: the boxes are not even read.
assert m._propagate(previous, current, [None, None], None) == ([None, None], [None, None])
square = {"found": True, "contour": [[10, 10], [20, 10], [20, 20], [10, 20]]}
assert m._point_on_body([23, 15], square) and not m._point_on_body([23.01, 15], square)
assert not m._point_on_body(None, square) and not m._point_on_body([15, 15], {"found": False})

# The reversal example: a found row spanning 120, head (80, 100), prior (100, 100), prior motion (20, 0).
row = {"found": True, "head": [80, 100], "contour": [[60, 96], [180, 96], [180, 104], [60, 104]]}
before = repr(row)
assert m.choose_motion_guarded_anchor(row, None, [100.0, 100.0], [20.0, 0.0]) == ([80.0, 100.0], "neural_reacquired", True, 24.0)
assert m.choose_motion_guarded_anchor(row, None, [100.0, 100.0], [18.0, 0.0]) == ([80.0, 100.0], "neural_connected", False, 24.0)
assert m.choose_motion_guarded_anchor({"found": False}, [1.0, 2.0], [3.0, 4.0], None) == (None, "unknown", True, None)
assert repr(row) == before
# A found row without its head or outline fails the lookup, as reading the record does.
for lacking, key in (({"found": True, "contour": row["contour"]}, "head"), ({"found": True, "head": [80, 100]}, "contour")):
    for call in (lambda r: m.choose_motion_guarded_anchor(r, None, [100.0, 100.0], None),
                 lambda r: m.choose_motion_guarded_anchor(r, None, None, None), lambda r: m._v55_anchor(r, None, None)):
        try:
            call(lacking)
            raise SystemExit("a row without %s was anchored" % key)
        except KeyError as e:
            assert e.args == (key,), e
flowed = [112.0, 100.0]
cut = {"found": True, "head": [120, 100], "contour": [[90, 96], [150, 96], [150, 104], [90, 104]], "ring_guard": "cut_rejected"}
answer = m._v55_anchor(cut, flowed, [100.0, 100.0])
assert answer == ([112.0, 100.0], "flow_anchor_conflict", False, 12.0) and answer[0] is flowed
kept = (flowed, "neural_connected", True, 12.0)
assert m._reject_instant_reversal(kept, [100.0, 100.0], [20.0, 0.0]) is kept
turned = m._reject_instant_reversal((flowed, "flow_anchor_conflict", False, 24.0), [140.0, 100.0], [20.0, 0.0])
assert turned == (flowed, "neural_reacquired", True, 24.0) and turned[0] is flowed
import cv2
mask = np.zeros((11, 21), np.uint8)
cv2.fillPoly(mask, [np.int32([[0, 0], [20, 0], [20, 10], [0, 10]])], 255)
widths = cv2.distanceTransform(cv2.copyMakeBorder(mask, 1, 1, 1, 1, cv2.BORDER_CONSTANT, value=0), cv2.DIST_L2, 3)
radii = m._local_body_radii({"contour": [[10, 10], [30, 10], [30, 20], [10, 20]]}, [[20, 15], [31.5, 15], [200, 200]])
assert radii == [float(widths[2:11, 7:16].max()), float(widths[2:11, 18:].max()), 0.0], radii
print("ok")
)PY");
  // The anchor cases turn on a gate of a fifth of the body span: 120 gives 24 and 60 gives 12. A
  // head that goes from (100, 100) to (80, 100) moves 20, inside the gate of 24, and would count
  // as connected. After a prior motion of (20, 0) that same step is an instant reversal, so it is
  // reported as reacquired with the boundary flag set, which begins a new segment. With a prior
  // motion of (18, 0) it remains connected.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The pose check compares exact floats over 200 random poses, so the order of single and double
  // precision steps in the local pose function is part of the contract: vectors, dot product and
  // quotient in float32, angles in double. A change that is equal in mathematics but rounds
  // elsewhere fails. Flow is checked loosely instead: rolling the picture by 2 rows and 3 columns
  // should carry (100, 100) to about (103, 102), within 0.3. The body test accepts points up to 3
  // pixels outside the outline, so 23 passes beside an edge at 20 and 23.01 does not.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// Small networks of chosen behaviour stand in for the plate network: one marks
// everything that differs from the background, one answers NaN everywhere.
TEST(LarvaPlateRuntimePython, InferenceThroughASession) {
  // The convolution has a 1 by 1 kernel, so each output pixel depends on the four input planes at
  // that pixel alone. With weight 40 on plane 2 and bias -20, the logit is zero, a probability of
  // 0.5, where plane 2 is 0.5, and -20 where it is 0. The grid has six columns and four rows of
  // wells, and well 5, the last of the top row, gets no dark bar. That one empty well shows that
  // rows come back in box order and that a blank well is not reported as found.
  const auto run = testing::run_python(R"PY(
import os, subprocess, sys, tempfile
import numpy as np
from onnx import TensorProto, helper, numpy_helper, save
import larva_plate_runtime as m

def conv_model(path, weight, bias, channels=5):
    w = numpy_helper.from_array(np.asarray(weight, np.float32).reshape(channels, 4, 1, 1), "w")
    b = numpy_helper.from_array(np.asarray(bias, np.float32).reshape(channels), "b")
    graph = helper.make_graph(
        [helper.make_node("Conv", ["planes", "w", "b"], ["logits"], kernel_shape=[1, 1])], "plate",
        [helper.make_tensor_value_info("planes", TensorProto.FLOAT, [1, 4, 640, 960])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, channels, 640, 960])], [w, b])
    save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), path)

boxes = np.int32([[20 + 150 * i, 20 + 150 * j, 120 + 150 * i, 120 + 150 * j] for j in range(4) for i in range(6)])
background = np.full((640, 960), 200, np.uint8)
current = background.copy()
arena = np.zeros((640, 960), np.uint8)
for k, (x0, y0, x1, y1) in enumerate(boxes):
    arena[y0:y1, x0:x1] = 255
    if k != 5:
        current[y0 + 40:y0 + 46, x0 + 30 + k % 3:x0 + 58 + k % 3] = 90
weight = np.zeros((5, 4))
weight[:, 2] = 40.0
with tempfile.TemporaryDirectory() as d:
    conv_model(os.path.join(d, "contrast.onnx"), weight, np.full(5, -20.0))
    conv_model(os.path.join(d, "nan.onnx"), np.full((5, 4), np.nan), np.zeros(5))
    session = m.InferenceSession(os.path.join(d, "contrast.onnx"))
    name = session.get_inputs()[0].name
    assert name == "planes"
    # With a session of one thread the whole call stays on the caller's
    # thread: no pool of OpenCV's appears for the wells.
    single = m.InferenceSession(os.path.join(d, "contrast.onnx"), intra_op_num_threads=1)
    threads = len(os.listdir("/proc/self/task"))
    m._infer(single, name, current, background, arena, boxes, 0.0)
    assert len(os.listdir("/proc/self/task")) == threads, (threads, len(os.listdir("/proc/self/task")))
    for shift, guard in ((0.0, "ring_guard"), (17.99, "ring_guard"), (18.0, "flash_guard"), (-18.0, "flash_guard")):
        rows = m._infer(session, name, current, background, arena, boxes, shift)
        assert len(rows) == 24
        for k, (row, (x0, y0, x1, y1)) in enumerate(zip(rows, boxes)):
            if k == 5:
                assert not row["found"], row
                continue
            assert row["found"] and guard in row, (k, shift, sorted(row))
            cx, cy = row["center"]
            assert x0 <= cx < x1 and y0 <= cy < y1, (k, row["center"])
    assert m._infer(session, name, current, background, arena, np.zeros((0, 4), np.int32), 0.0) == []
    blind = m.InferenceSession(os.path.join(d, "nan.onnx"))
    assert not any(r["found"] for r in m._infer(blind, "planes", current, background, arena, boxes, 0.0))

p = m._sigmoid_logits(np.array([[np.nan, -np.inf, np.inf], [0.0, -30.0, 16.7]]))
assert p.dtype == np.float32 and p.shape == (2, 3)
assert p[0, 0] == p[0, 1] == p[1, 1] == np.float32(1) / (np.float32(1) + np.exp(np.float32(30)))
assert p[0, 2] == p[1, 2] == 1.0 and p[1, 0] == 0.5
assert m._sigmoid_logits(np.zeros((2, 0, 3))).shape == (2, 0, 3)
# A whole map's logistic runs on the caller's thread: no pool of OpenCV's appears.
probe = ("import os, numpy as np, larva_plate_runtime as m\n"
         "threads = len(os.listdir('/proc/self/task'))\n"
         "m._sigmoid_logits(np.zeros((4, 640, 960), np.float32))\n"
         "print(threads, len(os.listdir('/proc/self/task')))\n")
counts = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True).stdout.split()
assert counts[0] == counts[1], counts
for scalar in (np.array(0.0), np.float64(0.0), 0.0):
    p = m._sigmoid_logits(scalar)
    assert p.shape == () and p.dtype == np.float32 and p == 0.5, (scalar, p.shape)
assert len(m.MODEL_SHA256) == 64 and isinstance(m.MODEL_BYTES, int)

lost = {"found": False, "reason": "no_body"}
good = {"found": True, "body_area_px": 16, "body_confidence": 0.8, "head_off_body": False}
found = {"found": True, "body_area_px": 30, "body_confidence": 0.9}
selected, accepted = m._select_guarded_fallback([found, lost, lost], [good, good, dict(good, body_area_px=15.9)])
assert selected[0] is found and selected[1] is good and selected[2] is lost and accepted == 1
assert m._select_guarded_fallback([], []) == ([], 0)
print("ok")
)PY");
  // The single-thread measurement has to come before the first call through the default session:
  // it compares thread counts before and after, and a pool that already existed would not show up
  // as a difference. For the same reason the logistic is measured in a fresh interpreter, as this
  // process has by then run the default session. The shifts 17.99 and 18.0 pin the switch between
  // the two guards at the limit used for exposure correction, and -18.0 shows that its size counts
  // and not its sign.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The logistic has a floor: NaN and minus infinity give the same value as -30, that is 1 / (1 +
  // exp(30)), so a network that answers NaN yields a tiny probability and no larva where an
  // unhandled NaN would spread through the decoding. At 16.7 the exact result is closer to 1 than
  // float32 can express, so it equals 1.0. In the fallback selection the first list wins wherever
  // it has a found row; a lost row is replaced only by a good enough candidate, and an area of
  // 15.9 falls short of 16.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// The fallback rows are Python's own objects: numbers are read as int() and
// float() read them, and what neither reads fails with the interpreter's error.
TEST(LarvaPlateRuntimePython, GuardedFallbackReadsValuesAsPythonDoes) {
  // The area limit is applied after int() has cut off the fraction: 16.99 becomes 16 and is taken,
  // 15.9 becomes 15 and is not, and True counts as 1. The value 10**30 must pass as well, which
  // rules out a conversion to a fixed-width integer that overflows. A confidence of None declines
  // the candidate without an error, whereas unreadable text raises. The flag head_off_body counts
  // by its truth, so the non-empty string "no" means true and the candidate is refused.
  const auto run = testing::run_python(R"PY(
import larva_plate_runtime as m
lost = {"found": False}
good = {"found": True, "body_area_px": 16, "body_confidence": 0.8, "head_off_body": False}
for change, taken in [
    ({"body_area_px": "16"}, 1),
    ({"body_confidence": "0.9"}, 1),
    ({"body_area_px": 10**30}, 1),
    ({"body_area_px": 16.99, "body_confidence": 1e300}, 1),
    ({"body_area_px": 15.9}, 0),
    ({"body_area_px": True}, 0),
    ({"body_confidence": None}, 0),
    ({"head_off_body": "no"}, 0),
]:
    row = dict(good, **change)
    selected, accepted = m._select_guarded_fallback([lost], [row])
    assert accepted == taken and selected[0] is (row if taken else lost), (change, accepted)
for change, kind, text in [
    ({"body_area_px": "abc"}, ValueError, "invalid literal for int() with base 10: 'abc'"),
    ({"body_area_px": float("nan")}, ValueError, "cannot convert float NaN to integer"),
    ({"body_area_px": float("inf")}, OverflowError, "cannot convert float infinity to integer"),
    ({"body_confidence": "x"}, ValueError, "could not convert string to float: 'x'"),
]:
    try:
        m._select_guarded_fallback([lost], [dict(good, **change)])
    except kind as e:
        assert str(e) == text, (change, str(e))
    else:
        raise AssertionError(change)
print("ok")
)PY");
  // In the second loop the else branch runs only if no exception came, and its AssertionError
  // carries the change that was wrongly accepted. An exception of another type passes the except
  // clause by and ends the script with its own traceback, so the attached output tells these two
  // failures apart.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The error texts are compared in full because callers see them as if int() or float() had been
  // called on the value. Rewording one of them, or checking the value beforehand with a different
  // message, breaks this contract even when the exception type is right.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// The head guards read the record first, as a dict is read: a record that was not
// found, or is too short, comes back before the images or the box are looked at,
// `found` counts by its truth, and a found record without a contour is a KeyError.
TEST(LarvaPlateRuntimePython, HeadGuardsReadTheRecordBeforeTheImages) {
  // Passing None for the probabilities, box and images is the probe: any access to them would
  // raise before the row is returned. The short contour spans 20 and is turned away by both
  // guards. The long one spans 50 and still leaves the dark rescue at once, both without a
  // thickness_decision and with "thick_end", so that guard depends on _thickness_head having
  // written its verdict into the row earlier. A new early exit belongs before the first use of the
  // images.
  const auto run = testing::run_python(R"PY(
import numpy as np
import larva_plate_runtime as m
p = np.full((60, 100), 0.01, np.float32)
g = np.zeros((60, 100), np.uint8)
short = [[0, 0], [20, 0]]
for row in [{}, {"found": False}, {"found": 0, "contour": short}, {"found": True, "contour": short}]:
    assert m._thickness_head(None, None, row) is row and "thickness_decision" not in row, row
    assert m._rescue_dark_thick_head(None, None, row, None, None) is row, row
long = [[0, 0], [50, 0]]
for row in [{"found": True, "contour": long}, {"found": True, "contour": long, "thickness_decision": "thick_end"}]:
    assert m._rescue_dark_thick_head(None, None, row, None, None) is row and "dark_blob_rescue" not in row, row
# A true flag of another kind goes on to the measurement.
yy, xx = np.mgrid[:60, :100]
for x in range(15, 81):
    r = round(6 - 4.5 * (x - 15) / 65)
    p[(xx - x) ** 2 + (yy - 30) ** 2 <= r * r] = 0.9
row = {"found": 1, "head": [80, 30], "contour": [[10, 25], [80, 25], [80, 35], [10, 35]]}
assert m._thickness_head(p, (0, 0, 100, 60), row) is row and row["thickness_decision"] == "thick_end", row
for call in (lambda r: m._thickness_head(p, (0, 0, 100, 60), r),
             lambda r: m._rescue_dark_thick_head(p, (0, 0, 100, 60), r, g, g)):
    try:
        call({"found": True, "head": [1, 1]})
    except KeyError as e:
        assert e.args == ("contour",), e.args
    else:
        raise AssertionError("no KeyError")
print("ok")
)PY");
  // The measured body narrows from radius 6 at column 15 to round(1.5) = 2 at column 80, and the
  // head starts at (80, 30), the thin end. The flag here is the integer 1, so a verdict of
  // "thick_end" shows both that a true value other than True goes on to the measurement and that
  // the taper is judged correctly.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The KeyError pair uses real arrays where the early exits use None. With None, a guard that
  // touched the images first would fail with some other error, and the check could not tell a
  // wrong order from a wrong lookup. The key itself is compared, so the error has to come from the
  // absent contour and not from another member.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// The preview drawn against OpenCV's own drawing with the expected rounding.
TEST(LarvaPlateRuntimePython, PreviewAndModuleNames) {
  // The audit hook is installed after NumPy and OpenCV are loaded, so their own file access is not
  // recorded, and before the module under test, whose import must add no event. CPython offers no
  // way to remove such a hook, so it stays active for the rest of the process; the list is
  // therefore checked right after the import, before anything else can add to it.
  const auto run = testing::run_python(R"PY(
import sys
import cv2
import numpy as np
# Loading reads no file and starts no process (NumPy, loaded above, is its one dependency).
events = []
sys.addaudithook(lambda event, args: events.append((event, args)) if event in ("open", "subprocess.Popen", "os.posix_spawn", "os.exec", "os.system") else None)
import larva_plate_runtime as m
assert events == [], events
assert m.__all__ == ["DECODER_ID", "MODEL_BYTES", "MODEL_FILENAME", "MODEL_ID", "MODEL_SHA256", "RUNTIME_VERSION",
                     "choose_motion_guarded_anchor", "run_fry_plate_v57_tracking"]
assert (m.MODEL_ID, m.MODEL_FILENAME) == ("zorvela-fry-plate-pose-v57", "zorvela-fry-plate-pose-v57.onnx")
assert m.RUNTIME_VERSION == "zorvela-fry-plate-v57-motion-guard-v3"
assert m.DECODER_ID == "v57_body_confirmed_reflection_split_motion_guard"
assert type(m.MIN_ANCHOR_STEP_PX) is float and m.FLOW_FORWARD_BACKWARD_LIMIT_PX == 4.0

gray = (np.arange(640 * 960).reshape(640, 960) % 251).astype(np.uint8)
kept = gray.copy()
wells = [m.Well("a", "A", None, None, "circle", (100, 40, 201, 141)), m.Well("b", "B", None, None, "rect", (300, 300, 301, 340))]
triangle = [[120, 60], [180.7, 60], [150, 120]]
rows = [{"found": False, "contour": triangle, "center": [150, 90]},
        {"found": True, "contour": triangle, "center": [150.5, 80.5], "tail": [140, 70]}]
image = m._render_track_preview(gray, wells, rows, [[150, 90], [160.5, 100.5]], 1499)
assert np.array_equal(gray, kept) and image.shape == (640, 960, 3) and image.dtype == np.uint8
expected = cv2.cvtColor(gray, cv2.COLOR_GRAY2BGR)
cv2.ellipse(expected, (150, 90), (50, 50), 0, 0, 360, (180, 145, 85), 1, cv2.LINE_AA)
cv2.ellipse(expected, (300, 320), (1, 20), 0, 0, 360, (180, 145, 85), 1, cv2.LINE_AA)
cv2.polylines(expected, [np.int32([[120, 60], [180, 60], [150, 120]])], False, (240, 205, 40), 1, cv2.LINE_AA)
cv2.circle(expected, (160, 100), 4, (40, 65, 245), -1, cv2.LINE_AA)
cv2.circle(expected, (150, 80), 2, (55, 210, 230), -1, cv2.LINE_AA)
cv2.circle(expected, (140, 70), 2, (225, 150, 80), -1, cv2.LINE_AA)
cv2.putText(expected, "1500", (12, 24), cv2.FONT_HERSHEY_SIMPLEX, 0.65, (255, 255, 255), 1, cv2.LINE_AA)
assert np.array_equal(image, expected)
# Any true "found" draws the larva; a contour whose points differ in length is bad input.
one = [wells[0]]
plain = m._render_track_preview(gray, one, [{"found": True, "center": [150, 80]}], [None], 0)
for found in (1, np.True_):
    assert np.array_equal(m._render_track_preview(gray, one, [{"found": found, "center": [150, 80]}], [None], 0), plain)
# Members the drawing does not read are never looked at, nor anything of a row without a larva.
outline = m._render_track_preview(gray, one, [{"found": False}], [None], 0)
assert np.array_equal(m._render_track_preview(gray, one, [{"found": 0, "contour": object(), "tail": "x"}], [[5, 5]], 0),
                      outline)
assert np.array_equal(m._render_track_preview(gray, one, [{"found": True, "center": [150, 80], "note": object()}],
                                              [None], 0), plain)
for contour in ([[120, 60], [180]], [[120, 60], 5]):
    try:
        m._render_track_preview(gray, one, [{"found": True, "contour": contour}], [None], 0)
        raise AssertionError(contour)
    except ValueError:
        pass
nested = m._render_track_preview(gray, one, [{"found": True, "contour": [[[1, 2], [3, 4]], [[5, 6], [7, 8]]]}], [None], 0)
assert np.array_equal(nested, m._render_track_preview(gray, one, [{"found": True}], [None], 0))
print("ok")
)PY");
  // The expected picture is drawn in the order the preview has to follow: both well outlines, then
  // the contour, head, centre and tail of the found row. Smoothed shapes that overlap blend with
  // what lies below them, so another order gives different pixels. Coordinates are cut and not
  // rounded: 180.7 becomes 180 and 160.5 becomes 160. A box one pixel wide has half width 0, which
  // is raised to 1 so that the outline can still be drawn. Frame index 1499 is labelled 1500,
  // counting from one.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // A row without a larva keeps its well outline but gets no head, even if an anchor is passed for
  // it, and its other members are not read: object() as a contour must do no harm there. For a
  // found row, bad contours fall into two kinds. Points of unequal length raise ValueError, while
  // a regular array nested one level too deep draws no outline and leaves the picture equal to
  // that of a row with no contour.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// The writer and the record are tested together because the text on disk is their common contract:
// each row is stored as the repr of its dict followed by a comma. A reader puts brackets around
// the whole text and parses it as a Python literal, so the values have to survive that trip,
// including None, very small and very large floats, integers beyond 64 bits and names with quotes,
// backslashes and line breaks.
TEST(LarvaPlateRuntimePython, TrackWriterAndNames) {
  // Rows go to a file with the suffix .partial, and the final path appears only with publish, so a
  // reader never meets a half-written track there. The constructor also creates the parent
  // folders. Calling abort after publish must leave the finished file alone and may be repeated,
  // which lets cleanup code call it in every case; before publish it removes the partial file. The
  // name contains U+2028, which splitlines treats as a line end, so the line comparison holds only
  // because repr writes it as an escape.
  const auto run = testing::run_python(R"PY(
import ast, datetime, os, pathlib, tempfile
import larva_plate_runtime as m
with tempfile.TemporaryDirectory() as d:
    final = pathlib.Path(d) / "tracks" / "p1" / "vid42__zone__A1.track"
    w = m._TrackWriter(str(final))
    assert w.final_path == final and w.partial_path == pathlib.Path(str(final) + ".partial") and w.partial_path.exists()
    name = "it's \"A\"\\1\n\u00e9\u4e2d\u2028"
    rows = [{"frame_index": k, "head_x": None if k == 1 else 10.5 * k, "name": name, "ok": k != 2,
             "detector_input_shape": [640, 960], "tiny": 1e-05, "big": 1e16} for k in range(3)]
    for row in rows:
        w.write(row)
    assert not final.exists()
    w.publish()
    text = final.read_text(encoding="utf-8")
    assert text.count("\n") == 3 and all(line.endswith(",") for line in text.splitlines())
    assert [repr(r) + "," for r in rows] == text.splitlines()
    assert list(ast.literal_eval("[" + text + "]")) == rows
    w.abort(); w.abort()
    assert final.exists() and not w.partial_path.exists()
    dropped = m._TrackWriter(pathlib.Path(d) / "clip")
    assert dropped.partial_path.name == "clip.partial"
    dropped.write({"a": 1})
    dropped.abort()
    assert os.listdir(d) == ["tracks"]
well = m.Well("A 1", "A1", None, None, "circle", (0, 0, 10, 10))
assert m._variant_id("vid42", well, 24) == "vid42__zone__A_1" and m._variant_id("vid42", well, 1) == "vid42"
assert [m._safe_identifier(v) for v in ("B-12_x", "r1/c2", "\u00e99", "a..b", "")] == ["B-12_x", "r1_c2", "_9", "a__b", ""]
t = m._frame_transform(1920, 1280)
args = dict(frame_index=0, fps=25.0, transform=t, well=m.Well("A1", "it's \"A\"", 1, None, "circle", (100, 100, 200, 200)),
            row={"found": True, "head": [150, 120], "center": [150, 130], "tail": [150, 140], "body_confidence": 0.87654,
                 "body_area_px": 250, "contour": [[145, 118], [155, 142]]},
            head=[150.0, 120.0], source="neural_reacquired", boundary=True, segment_id=1, gate=12.0, flow_error=None,
            provider="CPUExecutionProvider", model_sha256="a" * 64, scientific_profile_id="fry-plate-individual-v1")
row = m._track_record(**args)
assert len(row) == 76 and list(row)[:3] == ["num", "time", "x"] and list(row)[-1] == "fps"
assert (row["head_x"], row["area"], row["accuracy"], row["qc_status"]) == (300.0, 1000, 87.654, "segment_start")
assert row["anchor_gate_px"] == 24.0 and row["forward_backward_error_px"] is None and row["well_column"] is None
assert row["detector_input_shape"] == [640, 960] and type(row["area"]) is int and type(row["x"]) is float
try:
    m._track_record(*args.values())
    raise AssertionError("a row by position")
except TypeError:
    pass
with tempfile.TemporaryDirectory() as d:
    w = m._TrackWriter(os.path.join(d, "w.track"))
    w.write(row)
    w.publish()
    text = open(os.path.join(d, "w.track"), encoding="utf-8").read()
    assert text == repr(row) + ",\n" and text[0] == "{" and "'tracking_arena_name': 'it\\'s \"A\"'" in text
    w = m._TrackWriter(os.path.join(d, "w.track"))
    big = m._track_record(**dict(args, well=m.Well("A1", "A1", 10**20, -2**70, "circle", (100, 100, 200, 200))))
    assert (big["well_row"], big["well_column"]) == (10**20, -2**70)
    w.write(big)
    w.publish()
    assert open(os.path.join(d, "w.track"), encoding="utf-8").read() == repr(big) + ",\n"
stamp = m._utc_now()
assert stamp.endswith("+00:00") and datetime.datetime.fromisoformat(stamp).tzinfo is not None
print("ok")
)PY");
  // The record turns canvas values back into source pixels. For a 1920 by 1280 source the scale is
  // 0.5, so a head at 150 becomes 300, a gate of 12 becomes 24, and an area of 250 is divided by
  // 0.5 squared to give 1000. A confidence of 0.87654 is reported as 87.654 percent. The boundary
  // flag of this row is what makes its qc_status "segment_start".
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The well's suffix depends on the number of wells: with 24 the name becomes vid42__zone__A_1,
  // while a single well keeps the plain video name. Each character outside the permitted set turns
  // into its own underscore, so "a..b" yields two, and different ids can end up with the same
  // text. The record takes its inputs by keyword only, which keeps its many numeric arguments from
  // being swapped unnoticed. Publishing a second time to the same path replaces the earlier track.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// A file that cannot be digested fails with Python's own OSError, as
// reading it in Python would.
TEST(LarvaPlateRuntimePython, DigestFailuresArePythonsOwnErrors) {
  // This one directory supplies both failing inputs: a child that was never created, and the
  // directory itself, which exists but cannot be read as a file. It is declared before the run
  // because its path is handed to the script, and it has to stay in place until the interpreter
  // has ended.
  testing::TempDir dir;
  // The plain raw string delimiter is enough here as long as the script has no closing parenthesis
  // directly followed by a double quote, which would end the literal early. The other scripts
  // contain that pair and use the PY delimiter. The path arrives as sys.argv[1] and is not pasted
  // into the source, so characters in it need no quoting.
  auto run = testing::run_python(R"(
import sys, larva_plate_runtime as m
for path in (sys.argv[1] + "/missing", sys.argv[1]):
    try:
        m._sha256(path)
    except OSError as e:
        print(type(e).__name__, e.errno, e.filename == path)
)",
                                 {dir.path().string()});
  // ASSERT stops the test here, since the comparison below has nothing useful to say about a
  // script that broke off. Only OSError is caught in the script, so an error of any other type
  // from _sha256 ends it with a non-zero code and shows up here with its traceback.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The lines follow the order of the loop. Number 2 is ENOENT and 21 is EISDIR on Linux, and
  // Python picks the subclasses FileNotFoundError and IsADirectoryError from these numbers, so the
  // error has to carry the real errno and not just a message. The True at the end requires
  // filename to equal the path exactly as the caller gave it. If _sha256 raised nothing for one of
  // the paths, its line would be absent and the comparison would fail.
  EXPECT_EQ(run.out, "FileNotFoundError 2 True\nIsADirectoryError 21 True\n");
}

// The manifest writer takes its path by position or by name and the other
// fourteen inputs by name only, and writes one JSON document ending in a line feed.
TEST(LarvaPlateRuntimePython, ManifestByPositionOrByName) {
  // The directory takes the manifests, and the script also uses it to prove an absence: after the
  // refused call by position no file may exist under that name, so the arguments are checked
  // before anything is opened for writing. The track path lies in the same directory but is never
  // created, which shows that the manifest uses its name without needing the track itself.
  testing::TempDir dir;
  // The lists names and args are paired by position through zip, so an input added to one needs
  // its partner at the same place in the other; zip would drop the surplus silently. Both calls
  // must produce the same document once created_at is removed, because that value depends on the
  // moment of writing. The task also carries unusable values on purpose: a profile id of 0 falls
  // back to the default profile, and contract hashes that parse to a list instead of an object
  // become an empty mapping.
  auto run = testing::run_python(R"PY(
import json, os, sys
import larva_plate_runtime as m
d = sys.argv[1]
well = m.Well("A1", "\u00c4 well", 1, None, "circle", (0, 0, 10, 10))
args = [{"video_ident": "v", "scenario_contract_hashes_json": "[1]", "scientific_profile_id": 0}, well,
        os.path.join(d, "v__zone__A1.track"), 25.0, 3, "CPUExecutionProvider", "a" * 64, 1, [0, 2], [],
        {"unknown": 2}, m._frame_transform(960, 640), None, 25.0]
names = ["task", "well", "track_path", "fps", "frame_count", "provider", "model_sha256", "valid_frames",
         "background_anchors", "full_video_samples", "counts", "transform", "prepared", "detector_fps"]
try:
    m._write_manifest(os.path.join(d, "by_position.analysis.json"), *args)
    raise AssertionError("a manifest by position")
except TypeError:
    assert not os.path.exists(os.path.join(d, "by_position.analysis.json"))
docs = []
for i, call in enumerate((lambda p: m._write_manifest(p, **dict(zip(names, args))),
                          lambda p: m._write_manifest(path=p, **dict(zip(names, args))))):
    path = os.path.join(d, "m%d.analysis.json" % i)
    call(path)
    text = open(path, encoding="utf-8").read()
    assert text.endswith("}\n") and "\u00c4 well" in text
    doc = json.loads(text)
    doc.pop("created_at")
    docs.append(doc)
assert docs[0] == docs[1]
doc = docs[0]
assert doc["scientific_profile_id"] == "fry-plate-individual-v1" and doc["tracking_video_id"] == "v__zone__A1"
assert doc["scenario_package"]["contract_sha256"] == {}
assert doc["tracking"]["valid_coverage_pct"] == 1 / 3 * 100.0 and doc["tracking"]["unknown_frames"] == 2
print("ok")
)PY",
                                 {dir.path().string()});
  // The process has to end normally before its output is worth comparing. The path is passed as an
  // argument here too, and a script that did not receive it would stop at sys.argv[1] with an
  // IndexError, visible in the attached error text.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The final checks tie the manifest's figures to its inputs: one valid frame of three gives 1 /
  // 3 * 100.0 percent coverage, compared exactly, so the division has to come before the
  // multiplication. The unknown count of 2 is taken over from counts. The video id v__zone__A1 is
  // the name of the track file without its suffix, not the video_ident "v" from the task, so
  // renaming the track also changes the id recorded here.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

}  // namespace
}  // namespace zorvela
