// The plate runtime's canvas and geometry through the real interpreter.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela {
namespace {

TEST(LarvaPlateRuntimePython, CanvasAndGeometry) {
  const auto run = testing::run_python(R"PY(
import json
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
    assert arena.shape == (640, 960) and arena[208, 216] == 255 and arena[208, 96] == 255 and arena[128, 96] == 0
    assert arena[384, 576] == 255 and arena[385, 576] == 0
for task, code in (({}, "fry_plate_top_requires_tracking_arenas"),
                   ({"tracking_arenas_json": ["x"] * 97}, "fry_plate_top_supports_at_most_96_wells"),
                   ({"tracking_arenas_json": [{"rect": []}]}, "fry_plate_top_tracking_arena_invalid"),
                   ({"tracking_arenas_json": [{"rect": {}}]}, "fry_plate_top_tracking_arena_too_small")):
    try:
        m._parse_geometry(task, m._frame_transform(960, 640))
        raise SystemExit("accepted")
    except ValueError as e:
        assert str(e) == code, e
cur = np.full((640, 960), 255, np.uint8)
bg = cur.copy()
cur[5, 5] = 0
inp = m._make_input(cur, bg, arena)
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
print("ok")
)PY");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

}  // namespace
}  // namespace zorvela
