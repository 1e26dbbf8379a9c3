// The extension module through the real interpreter: NumPy frames in and out.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zt = zorvela::testing;

// The asserts run inside Python because they need what only the interpreter shows: object
// identity, shared memory, keyword-only arguments and exception types. The circle (320, 240, 100)
// runs through them. Its box starts at 320 - 100 = 220 and 240 - 100 = 140 and is 200 on each
// side, so crop pixel [100, 100] is frame[240, 320] in NumPy's row-first order. map_xywh adds that
// origin to (50, 60) for (270, 200) and leaves width and height alone.
TEST(DetectRegionBinding, FramesAndTransformsFromPython) {
  // The raw string ends only at its PY delimiter, so quotes and parentheses in the script need no
  // escapes, and \t reaches Python as two characters that Python itself turns into a tab. The
  // lines start at column one because Python reads their indentation. For conversion failures the
  // wanted type and text come from int(bad) in the same run, so the check follows whatever wording
  // this interpreter uses.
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
# Views work without the caller copying them first: a crop of a bigger frame and a strided one.
for view in (frame[40:400, 30:600], frame[::2, ::2], frame[:, :, ::-1]):
    image, t = d.extract_detect_region(view, rectangle=(10, 10, 5, 5))
    assert np.array_equal(image, view[10:15, 10:15])
    image, t = d.extract_detect_region(view, shape="circle", circle=(20, 20, 8))
    assert np.array_equal(image[8, 8], view[20, 20]) and tuple(image[0, 0]) == (114, 114, 114)
    assert d.extract_detect_region(view)[0] is view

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
# The frame alone by position; the four options by name only.
image, t = d.extract_detect_region(frame=frame, shape=" circle", rectangle=None, circle=(20, 20, 8), neutral_value=7)
assert t.shape == "circle" and tuple(image[0, 0]) == (7, 7, 7)
fails(TypeError, None, frame, "rect")
fails(TypeError, None, frame, "rect", (1, 2, 3, 4))
fails(TypeError, None, frame, " circle", None, (20, 20, 8), 7)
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
  // Fatal on purpose: after a failed Python assert the output check below would add nothing, and
  // r.err carries the script's error text into the failure message.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script prints ok as its last statement, so an exact match shows that it ran to the end and
  // printed nothing else.
  EXPECT_EQ(r.out, "ok\n");
}

// The same three paths (no options, rectangle, circle) run for each element type, including ones
// OpenCV has no matrix type for, such as uint64 and complex64. The circle (40, 30, 12) gives the
// box 28, 18, 24, 24, whose middle [12, 12] is frame[30, 40] and whose corner [0, 0] lies outside
// the disc. The wanted corner is 7 passed through astype, so for bool it is True rather than 7.
TEST(DetectRegionBinding, EveryElementTypeByPath) {
  // The last frame holds multiples of 10**12. The four values in its crop (6, 7, 11 and 12 times
  // 10**12) fit neither a 32-bit integer nor a float32 exactly, so a detour through a narrower
  // type would show up as a difference.
  auto r = zt::run_python(R"PY(
import numpy as np
import detect_region as d
rng = np.random.default_rng(5)
for dtype in (np.bool_, np.int64, np.uint32, np.float16, np.uint8, np.float32, np.int16, np.uint64, np.complex64):
    frame = rng.integers(0, 200, (60, 80, 3)).astype(dtype)
    # No options: the caller's own array, whatever its element type.
    image, t = d.extract_detect_region(frame)
    assert image is frame and t.shape == "full_frame", dtype
    # Rectangle: a copy of the crop in the frame's element type.
    image, t = d.extract_detect_region(frame, rectangle=(10, 5, 30, 20))
    assert t.shape == "rect" and image.dtype == frame.dtype and image.shape == (20, 30, 3), (dtype, image.dtype)
    assert np.array_equal(image, frame[5:25, 10:40]) and not np.shares_memory(image, frame), dtype
    # Circle: the disc's pixels, the neutral value (in the frame's type) outside it.
    image, t = d.extract_detect_region(frame, shape="circle", circle=(40, 30, 12), neutral_value=7)
    assert t == d.DetectRegionTransform(28, 18, 24, 24, "circle"), t
    assert image.dtype == frame.dtype and image.shape == (24, 24, 3), dtype
    assert np.array_equal(image[12, 12], frame[30, 40]), dtype
    assert np.array_equal(image[0, 0], np.array([7, 7, 7]).astype(dtype)), (dtype, image[0, 0])
# A frame with a single channel of a wide type.
frame = np.arange(4 * 5, dtype=np.int64).reshape(4, 5, 1) * 10**12
image, t = d.extract_detect_region(frame, rectangle=(1, 1, 2, 2))
assert image.dtype == np.int64 and np.array_equal(image, frame[1:3, 1:3])
print("ok")
)PY");
  // Most asserts in the loop carry the dtype as their message, so r.err tells which element type
  // failed.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}
