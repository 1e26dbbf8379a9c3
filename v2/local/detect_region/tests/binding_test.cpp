// The extension module through the real interpreter: NumPy frames in and out.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zt = zorvela::testing;

TEST(Binding, FramesAndTransformsFromPython) {
  auto r = zt::run_python(R"PY(
import numpy as np
import detect_region as d
frame = np.random.default_rng(3).integers(0, 255, (480, 640, 3), dtype=np.uint8)

image, t = d.extract_detect_region(frame)
assert image is frame, "the caller's own frame"
assert t == d.DetectRegionTransform(0, 0, 640, 480, "full_frame") and t.shape == "full_frame"

image, t = d.extract_detect_region(frame, rectangle=(100, 50, 200, 150))
assert (t.x, t.y, t.width, t.height, t.shape) == (100, 50, 200, 150, "rect")
assert image.shape == (150, 200, 3) and image.dtype == np.uint8
assert np.array_equal(image, frame[50:200, 100:300]) and not np.shares_memory(image, frame)
image[:] = 0  # the result is the caller's to draw on
assert frame[50:200, 100:300].any()

image, t = d.extract_detect_region(frame, shape=" Circle ", circle=np.array([320, 240, 100]),
                                   rectangle=[1, 2, 3, 4])
assert t == d.DetectRegionTransform(x=220, y=140, width=200, height=200, shape="circle")
assert image.shape == (200, 200, 3) and tuple(image[0, 0]) == (114, 114, 114)
assert np.array_equal(image[100, 100], frame[240, 320])
assert t.map_xywh((50, 60, 20, 10)) == (270.0, 200.0, 20.0, 10.0)
assert t.map_xywh([50.0, 60.0, 20.0, 10.0]) == (270.0, 200.0, 20.0, 10.0)
assert t.map_xywh(np.array([50.0, 60.0, 0.0, 0.0])) == (270.0, 200.0, 0.0, 0.0)
assert t.map_xywh(v for v in (1, 2, 3, 4)) == (221.0, 142.0, 3.0, 4.0)
assert hash(t) == hash(d.DetectRegionTransform(220, 140, 200, 200, "circle"))
assert t != d.DetectRegionTransform(220, 140, 200, 200, "rect")
assert len({t, d.DetectRegionTransform(220, 140, 200, 200, "circle")}) == 1
try:
    t.x = 5
except AttributeError:
    pass
else:
    raise AssertionError("mutable transform")

one = np.zeros((480, 640, 1), np.uint8)
image, t = d.extract_detect_region(one, rectangle=(0, 0, 10, 20))
assert image.shape == (20, 10, 1)
image, t = d.extract_detect_region(one, shape="circle", circle=(5, 5, 5))
assert image.shape == (10, 10, 1)
image, t = d.extract_detect_region(np.zeros((480, 640, 3), np.float32), rectangle=(0, 0, 4, 4))
assert image.dtype == np.float32
# Strided views work without the caller copying them first.
image, t = d.extract_detect_region(frame[::2, ::2], rectangle=(10, 10, 5, 5))
assert np.array_equal(image, frame[::2, ::2][10:15, 10:15])

def fails(kind, text, *args, **kwargs):
    try:
        d.extract_detect_region(*args, **kwargs)
    except kind as e:
        assert text is None or str(e) == text, str(e)
    else:
        raise AssertionError((kind, kwargs))
msg = "Detect region requires a non-empty color frame"
fails(ValueError, msg, np.zeros((480, 640), np.uint8))
fails(ValueError, msg, np.zeros((0, 640, 3), np.uint8))
fails(ValueError, msg, np.zeros((480, 0, 3), np.uint8))
fails(ValueError, msg, None)
fails(TypeError, None, frame, "rect")
fails(ValueError, "not enough values to unpack (expected 3, got 2)", frame, shape="circle", circle=(1, 2))
fails(ValueError, "invalid literal for int() with base 10: 'x'", frame, rectangle=("x", 0, 1, 1))
fails(TypeError, None, frame, rectangle=(None, 0, 1, 1))
fails(ValueError, None, frame, shape="circle", circle=(1, 2, 3), neutral_value="grey")
# Conversion failures read as the interpreter's own int().
for bad in ["x", "1.5", " ", "it's", "a\tb", None, [1], float("nan"), float("inf")]:
    try:
        int(bad)
    except Exception as e:
        want = (type(e), str(e))
    try:
        d.extract_detect_region(frame, rectangle=(0, bad, 1, 1))
    except Exception as e:
        got = (type(e), str(e))
    assert got == want, (got, want)
for bad in [(1, 2, 3), (1, 2, 3, 4, 5)]:
    try:
        t.map_xywh(bad)
    except ValueError:
        pass
    else:
        raise AssertionError(bad)
print("ok")
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}
