// The module as the plate tracker imports it, through the real interpreter.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela {
namespace {

// Runs one Python script and holds it to a two-part contract: it must exit with code 0 and print
// exactly one line, "ok". Scripts passed here therefore do their checks with plain asserts and end
// in print("ok"). Calls that must fail are followed by raise SystemExit or AssertionError, which
// the narrower except clauses let through, so a call that is wrongly accepted still ends the
// script with a nonzero code.
void expect_python(const std::string& code) {
  // The whole result is kept because both checks below also quote the captured streams when they
  // fail.
  const auto run = testing::run_python(code);
  // A failed Python assert ends the interpreter with a nonzero code and leaves its traceback on
  // stderr, so both streams go into the message. EXPECT rather than ASSERT lets the output check
  // run as well and report alongside this one.
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The comparison is exact. It catches a script that stops early with code 0 before its last
  // line, and also a stray print from the script or the module, so debugging output has to go to
  // stderr.
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

// Prelude placed in front of a test's script. The literal starts and ends with a newline and its
// code stands at column 0, so the appended text continues as top-level Python. larva draws a
// tapering body from discs whose radius falls linearly from 6 at the head to 1 at the tail: with
// head_x 60 and tail_x 15 there are 45 steps, and step 9 has radius 6 - 5 * 9 / 45 = 5. head_x and
// tail_x must differ, or the taper divides by zero. peak sets a disc of radius 3 to a value in an
// otherwise zero float32 map.
const char* kLarva = R"PY(
import numpy as np
import larva_pose_runtime as m

def larva(rows, cols, head_x, tail_x, y):
    mask = np.zeros((rows, cols), np.uint8)
    yy, xx = np.mgrid[:rows, :cols]
    steps = abs(tail_x - head_x)
    for i in range(steps + 1):
        x = head_x + (i if tail_x > head_x else -i)
        r = round(6.0 - 5.0 * i / steps)
        mask[(xx - x) ** 2 + (yy - y) ** 2 <= r * r] = 255
    return mask

def peak(shape, x, y, value):
    yy, xx = np.mgrid[:shape[0], :shape[1]]
    out = np.zeros(shape, np.float32)
    out[(xx - x) ** 2 + (yy - y) ** 2 <= 9] = value
    return out
)PY";

// The history half pins when earlier keypoints may turn a pose round. With confidence lowered to
// 0.1, a tail width below 0.55 of the head width still blocks the turn and the same record object
// comes back. Raising the tail width to 0.8 of the head width lifts that block, and a new record
// is returned: the two keypoint arrays change places, lists under terminal keys are reversed, the
// heading changes and two keys are appended at the end. The input record must stay as it was,
// since callers may still hold it.
TEST(LarvaPoseRuntimePython, AnatomicalPoseAndHistory) {
  // Key order is part of the contract, hence list(r) == KEYS and not a set comparison. Keypoints
  // are rows of head, center and tail in (x, y) order, so k[0, 0] is the head's x, expected within
  // 4 of 60, and k[2, 0] the tail's, within 2 of 15. Applying the same history to an already
  // turned record must return it unchanged, so repeated calls do not flip back and forth. An empty
  // mask with profile "x" yields a three-key record, while a filled mask with that profile raises:
  // emptiness is settled before the profile is checked. Even a 2 x 2 blob needs distinct head and
  // tail points.
  expect_python(std::string(kLarva) + R"PY(
KEYS = ["found", "mask", "centerline_mask", "centerline_source", "keypoints_xy", "opposite_keypoints_xy",
        "head_tail_confidence", "head_tail_ambiguous", "orientation_source", "orientation_profile",
        "terminal_widths", "terminal_head_evidence", "terminal_neural_reliability",
        "terminal_foreground_evidence", "terminal_head_appearance_evidence", "terminal_current_darkness", "pose"]
assert m.ORIENTATION_PROFILES == ("anatomical_appearance_v1", "neural_head_priority_v1", "structural_neural_consensus_v2")
mask = larva(40, 80, 60, 15, 20)
hp = peak(mask.shape, 60, 20, 0.9)
before = mask.copy()
r = m.anatomical_pose_from_mask(mask, head_probability=hp)
assert list(r) == KEYS, list(r)
assert np.array_equal(mask, before)
k = r["keypoints_xy"]
assert k.dtype == np.float32 and k.shape == (3, 2)
assert abs(k[0, 0] - 60) <= 4 and abs(k[2, 0] - 15) <= 2, k
assert r["mask"].dtype == np.uint8 and set(np.unique(r["mask"])) == {0, 255}
assert r["terminal_widths"][0] > r["terminal_widths"][1]
assert type(r["head_tail_confidence"]) is float and type(r["head_tail_ambiguous"]) is bool
assert list(r["pose"]) == ["heading_degrees", "bend_degrees", "body_axis_length_pixels", "pose_class"]
# Boolean, 0/1 and float masks decode alike.
for other in (mask > 0, (mask > 0).astype(np.float64), (mask > 0).astype(np.int64)):
    o = m.anatomical_pose_from_mask(other, head_probability=hp)
    assert np.array_equal(o["keypoints_xy"], k)

assert m.stabilize_pose_orientation(r, None) is r
# The thick head end (widths 6 against 1) is not turned into the tail by history.
thick = dict(r, head_tail_confidence=0.1)
assert r["terminal_widths"][1] < 0.55 * r["terminal_widths"][0], r["terminal_widths"]
assert m.stabilize_pose_orientation(thick, r["opposite_keypoints_xy"].copy()) is thick
# Also against a tail end of width 0, as in the tracker; a head width that is no number then fails nothing.
thin_tail = dict(thick, terminal_widths=[r["terminal_widths"][0], 0.0])
assert m.stabilize_pose_orientation(thin_tail, r["opposite_keypoints_xy"].copy()) is thin_tail
odd_head = dict(thick, terminal_widths=["wide", 0.0])
assert m.stabilize_pose_orientation(odd_head, r["opposite_keypoints_xy"].copy())["orientation_flipped_by_history"]
low = dict(r, head_tail_confidence=0.1, terminal_widths=[r["terminal_widths"][0], 0.8 * r["terminal_widths"][0]])
snapshot = dict(low)
flipped = m.stabilize_pose_orientation(low, r["opposite_keypoints_xy"].copy())
assert flipped is not low
assert list(low) == list(snapshot) and all(low[x] is snapshot[x] for x in snapshot)
assert list(flipped)[:len(KEYS)] == KEYS
assert list(flipped)[len(KEYS):] == ["orientation_flipped_by_history", "orientation_extreme_thickness_veto"]
assert flipped["keypoints_xy"] is low["opposite_keypoints_xy"]
assert flipped["opposite_keypoints_xy"] is low["keypoints_xy"]
assert flipped["mask"] is low["mask"] and flipped["centerline_mask"] is low["centerline_mask"]
assert flipped["terminal_widths"] == low["terminal_widths"][::-1]
assert flipped["orientation_source"] == "contiguous_temporal_history"
assert flipped["pose"]["heading_degrees"] != low["pose"]["heading_degrees"]
# A tuple under a terminal key stays; absent keys are not added.
odd = dict(low, terminal_head_evidence=(1.0, 2.0))
del odd["terminal_current_darkness"]
f2 = m.stabilize_pose_orientation(odd, r["opposite_keypoints_xy"])
assert f2["terminal_head_evidence"] == (1.0, 2.0) and "terminal_current_darkness" not in f2
assert m.stabilize_pose_orientation(flipped, r["opposite_keypoints_xy"].copy()) is flipped
lost = {"found": False}
assert m.stabilize_pose_orientation(lost, k) is lost

for call, message in (
        (lambda: m.anatomical_pose_from_mask(mask, orientation_profile="x"), "Unknown orientation profile: x"),
        (lambda: m.pose_from_keypoints([[0, 0], [1, float("nan")], [2, 2]]),
         "Pose requires finite head, center and tail points"),
        (lambda: m.pose_from_keypoints(np.zeros((2, 2))), "Pose requires finite head, center and tail points")):
    try:
        call()
        raise SystemExit("accepted")
    except ValueError as e:
        assert str(e) == message, e
empty = m.anatomical_pose_from_mask(np.zeros((9, 9), np.uint8), orientation_profile="x")
assert list(empty) == ["found", "mask", "keypoints_xy"] and empty["keypoints_xy"] is None

blob = np.zeros((12, 12), np.uint8)
blob[5:7, 5:7] = 255
b = m.anatomical_pose_from_mask(blob)
assert b["found"] and not np.array_equal(b["keypoints_xy"][0], b["keypoints_xy"][2]), b["keypoints_xy"]
print("ok")
)PY");
}

// Docstrings are compared by their ending because their first line holds the generated signature,
// which a later test reads. The three rejected calls fix which options are keyword-only:
// head_probability, switch_margin_pixels and rim_fraction must be named. Making one of them
// positional would let callers swap arrays or numbers unnoticed, and this test would then stop
// with its SystemExit message.
TEST(LarvaPoseRuntimePython, SurfaceOptionsAndHelp) {
  // Element types are checked with type(...) is int because NumPy integers would pass looser tests
  // yet differ for callers. The pruning and extension functions return a pair of mask and record,
  // and a record of None means nothing was changed for a reason worth recording; a mask of 0 and 1
  // still comes back as 0 and 255. The bend example can be worked by hand: from tail (0, 15) to
  // center (10, 10) the step is (10, -5), from center to head (20, 10) it is (10, 0), and the
  // angle between them is atan(5 / 10) = 26.565 degrees, a positive value classed as left_bend.
  expect_python(std::string(kLarva) + R"PY(
HELP = {
    "_thin_binary_mask": "Return a one-pixel Zhang-Suen skeleton without optional OpenCV modules.",
    "_skeleton_diameter_path": "Find the longest geodesic endpoint path in a small 8-connected skeleton.",
    "prune_mask_to_neural_axis": "Remove side branches while preserving the body corridor between learned terminals.",
    "prune_mask_to_endpoint_corridor": "Keep the shortest body corridor between consensus endpoints.",
    "anatomical_pose_from_mask": "Decode pose with head/tail constrained to opposite body-axis terminals.",
    "stabilize_pose_orientation": "Use contiguous history to resolve orientation without moving the body.",
    "extend_short_edge_body_with_dark_line": "Recover a faint tail attached to a detected head near a well edge.",
    "pose_from_keypoints": "Return transparent coarse posture descriptors from head/center/tail.",
}
for name, text in HELP.items():
    assert getattr(m, name).__doc__.strip().endswith(text), name
mask = larva(40, 80, 15, 60, 20)
hp = peak(mask.shape, 15, 20, 0.9)
for call in (lambda: m.anatomical_pose_from_mask(mask, hp),
             lambda: m.stabilize_pose_orientation({}, None, 1.5),
             lambda: m.prune_mask_to_neural_axis(mask, hp, hp, 0.2)):
    try:
        call()
        raise SystemExit("positional option accepted")
    except TypeError:
        pass
skeleton = m._thin_binary_mask(mask)
assert skeleton.dtype == np.uint8 and skeleton.max() == 1
path = m._skeleton_diameter_path(skeleton)
assert all(type(p) is tuple and len(p) == 2 and type(p[0]) is int for p in path)
assert m._skeleton_diameter_path(np.zeros((3, 3))) == []
# An array of another rank with nothing set is an empty skeleton; with a set
# element its pixels cannot be (row, column) pairs.
assert m._skeleton_diameter_path(np.zeros((2, 2, 2))) == [] and m._skeleton_diameter_path(np.zeros(4)) == []
for bad in (np.ones((2, 2, 2)), np.ones(3)):
    try:
        m._skeleton_diameter_path(bad)
        raise SystemExit("pixels of another rank accepted")
    except ValueError:
        pass
out, record = m.prune_mask_to_endpoint_corridor(mask, np.float32([15, 20]), np.float32([60, 20]))
assert record is not None and list(record)[0] == "source" and out.dtype == np.uint8
out, record = m.prune_mask_to_endpoint_corridor(np.zeros((5, 5)), [0, 0], [1, 1])
assert record is None and out.max() == 0
out, record = m.extend_short_edge_body_with_dark_line(mask // 255, None)
assert record is None and set(np.unique(out)) == {0, 255}
tail = peak(mask.shape, 60, 20, 0.9)
out, record = m.prune_mask_to_neural_axis(mask, hp, tail, rim_fraction=0.2, current_intensity=None)
assert record is not None and record["source"] == "neural_head_tail_axis_corridor"
pose = m.pose_from_keypoints([[20, 10], [10, 10], [0, 15]])
assert pose["pose_class"] == "left_bend" and abs(pose["bend_degrees"] - 26.565) < 1e-3
print("ok")
)PY");
}

// crop builds five logit maps (body, centerline, then three Gaussian spots along the axis) and
// three image channels. For length 30 the spots sit at -12, 0 and 12 from the center. With loop, a
// pale ring of radius 18 centered 20 pixels to the right also repaints the body pixels it crosses.
// frame_sequence decodes in the given order but stores by index, then runs fallback and history in
// crop order. history is changed in place, and a lost pose leaves its entry alone. same demands
// equal key order, types and dtypes; NaN matches NaN in floats, not inside arrays.
const char* kCrops = R"PY(
import numpy as np
import larva_pose_runtime as m

def crop(size, angle, length, loop=False):
    c = (size - 1) / 2
    yy, xx = np.mgrid[:size, :size].astype(np.float32)
    ux, uy = np.cos(angle), np.sin(angle)
    along = (xx - c) * ux + (yy - c) * uy
    across = -(xx - c) * uy + (yy - c) * ux
    body = (along / (length / 2)) ** 2 + (across / 4.0) ** 2 <= 1
    logits = np.full((5, size, size), -6, np.float32)
    logits[0][body] = 6
    logits[1] = np.where(body & (np.abs(across) < 1.2), 4, -6)
    for ch, t in ((2, -length / 2 + 3), (3, 0), (4, length / 2 - 3)):
        g = 0.9 * np.exp(-((xx - c - ux * t) ** 2 + (yy - c - uy * t) ** 2) / 8.0)
        logits[ch] = np.log(g + 1e-6) - np.log(1 - g + 1e-6)
    intensity = np.full((size, size), 0.9, np.float32)
    intensity[body] = 0.3
    if loop:
        ring = np.abs(np.hypot(xx - c - 20, yy - c) - 18) < 2
        intensity[ring] = 0.8
    channels = np.stack([intensity, np.where(body, -0.6, 0.0).astype(np.float32), body.astype(np.float32) * 0.8])
    return logits, channels

def frame_sequence(crops, history, order):
    # The tracker's per-frame calls, with decode and refine run in `order`.
    local = {}
    for i in order:
        logits, channels = crops[i]
        r = m.decode_pose(logits, body_threshold=0.5, foreground_evidence=channels[2],
                          head_appearance_evidence=np.clip(-channels[1], 0.0, 1.0), current_intensity=channels[0],
                          orientation_profile=m.ORIENTATION_PROFILE, enable_appearance_recovery=True,
                          enable_independent_appearance_candidates=True, enable_neural_axis_pruning=False)
        local[i] = m.refine_pose_with_dark_foreground(r, channels, orientation_profile=m.ORIENTATION_PROFILE)
    poses = []
    for i in range(len(crops)):
        pose = local[i]
        if m.pose_requires_global_fallback(pose):
            logits, channels = crops[i]
            g = m.decode_pose(logits * 0.9, foreground_evidence=channels[2], current_intensity=channels[0],
                              head_appearance_evidence=np.clip(-channels[1], 0.0, 1.0),
                              orientation_profile=m.ORIENTATION_PROFILE)
            g = m.refine_pose_with_dark_foreground(g, channels, orientation_profile=m.ORIENTATION_PROFILE)
            g = m.reconcile_closed_loop_with_local_endpoint(pose, g, channels, orientation_profile=m.ORIENTATION_PROFILE)
            pose = m.choose_local_or_global_pose(pose, g)
        else:
            pose = dict(pose, background_source="local_temporal_background")
        pose = m.stabilize_pose_orientation(pose, history[i])
        if pose["found"]:
            history[i] = np.asarray(pose["keypoints_xy"], np.float32)
        poses.append(pose)
    return poses

def same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and np.array_equal(a, b)
    if isinstance(a, float) and np.isnan(a):
        return isinstance(b, float) and np.isnan(b)
    return type(a) is type(b) and a == b

CROPS = [crop(96, 0.3, 30), crop(128, 2.0, 36), crop(96, -1.0, 24, loop=True), crop(128, 0.8, 12),
         crop(96, 2.9, 40), crop(128, -2.2, 30, loop=True)]
)PY";

// Many checks use "is" on purpose: a derived record must carry over the very objects of its
// source, such as probabilities and component_candidates, instead of copies. Records that need no
// work come back as themselves. That also holds with the unknown profile "x", which shows that
// these early returns happen before the profile is looked at. Reconciliation returns the global
// record untouched until its axis fraction is set to 0.9, and then produces the cut.
TEST(LarvaPoseRuntimePython, TrackerNamesAndIdentity) {
  // The axis fraction divides by the longer side of the mask: 30 pixels in a 120 x 100 mask give
  // 30 / 120 = 0.25. A pose that is not found scores negative infinity, so it loses to any finite
  // score. The two thresholds near the end bracket the probability that a NaN logit is given: at
  // 1e-13 no component is selected, while at 9e-14 the whole crop forms one region of 32 * 32 =
  // 1024 pixels. The input must still be NaN afterwards, so the replacement may not be written
  // into the caller's array.
  expect_python(std::string(kCrops) + R"PY(
for name in ("ORIENTATION_PROFILE", "RUNTIME_DECODER_ID", "choose_local_or_global_pose", "decode_pose",
             "pose_requires_global_fallback", "reconcile_closed_loop_with_local_endpoint",
             "refine_pose_with_dark_foreground", "stabilize_pose_orientation"):
    assert hasattr(m, name), name
assert m.RUNTIME_DECODER_ID == "hybrid_temporal_appearance_anatomical_v4"
assert m.ORIENTATION_PROFILE == "neural_head_priority_v1" == m.ORIENTATION_PROFILES[1]
for name, text in (("pose_completeness_score", "Rank decoded poses by whole-organism evidence, not raw confidence alone."),
                   ("choose_local_or_global_pose", "Prefer drift-safe local background, using long-term background for stationary fry."),
                   ("refine_pose_with_dark_foreground", "Remove pale plate structure while preserving the dark connected animal."),
                   ("reconcile_closed_loop_with_local_endpoint", "Use local endpoint evidence to cut a long-term-background plate loop.")):
    assert getattr(m, name).__doc__.strip().endswith(text), name
# The refinement declares its types: a record and an array in, a record out.
assert m.refine_pose_with_dark_foreground.__doc__.splitlines()[0].endswith(
    "(result: dict, channels: object, *, orientation_profile: str) -> dict")
# So do the reconciliation and the orientation history.
assert m.reconcile_closed_loop_with_local_endpoint.__doc__.splitlines()[0].endswith(
    "(local_result: dict, global_result: dict, global_channels: object, *, orientation_profile: str) -> dict")
assert m.stabilize_pose_orientation.__doc__.splitlines()[0].endswith(
    "(result: dict, previous_keypoints_xy: object, *, switch_margin_pixels: float = 1.5) -> dict")
logits, channels = CROPS[0]
for call in (lambda: m.decode_pose(logits, 0.5), lambda: m.refine_pose_with_dark_foreground({"found": False}, channels),
             lambda: m.reconcile_closed_loop_with_local_endpoint({}, {}, channels)):
    try:
        call()
        raise SystemExit("argument error not raised")
    except TypeError:
        pass
before = logits.copy()
r = m.decode_pose(logits, foreground_evidence=channels[2], current_intensity=channels[0],
                  head_appearance_evidence=np.clip(-channels[1], 0, 1), orientation_profile=m.ORIENTATION_PROFILE)
assert np.array_equal(before, logits)
assert r["found"] and r["selected_component"] is r["component_candidates"][0]
assert r["probabilities"].shape == (5, 96, 96) and r["probabilities"].dtype == np.float32
assert r["body_extension"] is None and r["axis_pruning"] is None
lost = {"found": False, "mask": None}
assert m.refine_pose_with_dark_foreground(lost, channels, orientation_profile="x") is lost
refined = m.refine_pose_with_dark_foreground(r, channels, orientation_profile=m.ORIENTATION_PROFILE)
assert refined is not r and refined["orientation_source"] == "dark_foreground_global_fallback"
assert refined["probabilities"] is r["probabilities"] and refined["component_candidates"] is r["component_candidates"]
assert refined["selected_component"] is r["selected_component"]
assert list(refined)[-1] == "dark_foreground_refinement"
assert m.reconcile_closed_loop_with_local_endpoint(lost, r, channels, orientation_profile="x") is r
assert m.reconcile_closed_loop_with_local_endpoint(r, r, channels, orientation_profile="x") is r
long = dict(r, body_axis_length_fraction_of_crop=0.9)
cut = m.reconcile_closed_loop_with_local_endpoint(r, long, channels, orientation_profile=m.ORIENTATION_PROFILE)
assert cut["orientation_source"] == "cross_background_endpoint_consensus"
assert cut["axis_pruning"]["source"] == "cross_background_endpoint_corridor" and cut["probabilities"] is r["probabilities"]
chosen = m.choose_local_or_global_pose(r, {"found": False})
assert chosen["mask"] is r["mask"] and list(chosen)[-2:] == ["background_source", "background_alternatives"]
assert chosen["background_alternatives"]["global_completeness_score"] == float("-inf")
assert m.pose_completeness_score({"found": 0}) == float("-inf")
assert m.pose_axis_fraction({"pose": {"body_axis_length_pixels": 30.0}, "mask": np.zeros((120, 100))}) == 0.25
assert m.pose_axis_fraction({"pose": None, "mask": np.zeros((10, 10))}) == 0.0
assert m.pose_requires_global_fallback({"found": True})
empty = m.decode_pose(np.full((5, 32, 32), -6.0))
assert list(empty) == ["found", "mask", "keypoints_xy", "confidence", "appearance_candidate_rejections"]
nan_logits = np.full((5, 32, 32), np.nan, np.float32)
assert "selected_component" not in m.decode_pose(nan_logits, body_threshold=1e-13)
nan = m.decode_pose(nan_logits, body_threshold=9e-14, keypoint_decoder="heatmap")
assert nan["component_candidates"][0]["area"] == 1024 and np.isnan(nan_logits).all()
print("ok")
)PY");
}

// Each score reads a record only as far as it needs: an explicit fraction or a
// missing mask ends the axis fraction, a pose not found scores -inf at once,
// and what is read fails as Python's own unpacking and float() do.
TEST(LarvaPoseRuntimePython, PoseScoresReadOnlyWhatTheyNeed) {
  // outcome turns an exception into text, so values and errors share one table. Each record with
  // several bad entries gives them different letters, and the letter in the message shows which
  // was read first: the axis fraction comes before foreground support, support before confidence,
  // and confidence before angular coverage. Reordering those reads changes the reported error even
  // if no valid score changes. A mask of 7 has no dimensions, hence "got 0", and a length of 2 on
  // a 4 x 4 mask gives 0.5. Equality is tried before the tolerance because subtracting two
  // infinities gives NaN.
  expect_python(R"PY(
import numpy as np, larva_pose_runtime as m
def outcome(f, record):
    try:
        return f(record)
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
bad_pose = {"body_axis_length_pixels": "x"}
cases = [
    (m.pose_axis_fraction, {"body_axis_length_fraction_of_crop": 0.3, "mask": np.zeros(5)}, 0.3),
    (m.pose_axis_fraction, {"body_axis_length_fraction_of_crop": 0.3, "pose": bad_pose}, 0.3),
    (m.pose_axis_fraction, {"mask": None, "pose": bad_pose}, 0.0),
    (m.pose_axis_fraction, {"confidence": "x", "mask": np.zeros((4, 4)), "pose": {"body_axis_length_pixels": 2}}, 0.5),
    (m.pose_axis_fraction, {"mask": np.zeros(5)}, "ValueError: not enough values to unpack (expected 2, got 1)"),
    (m.pose_axis_fraction, {"mask": 7}, "ValueError: not enough values to unpack (expected 2, got 0)"),
    (m.pose_axis_fraction, {"mask": np.zeros((2, 2)), "pose": bad_pose}, "ValueError: could not convert string to float: 'x'"),
    (m.pose_completeness_score, {"found": False, "mask": np.zeros(5), "confidence": "x"}, float("-inf")),
    (m.pose_completeness_score, {"found": True, "body_axis_length_fraction_of_crop": "a", "foreground_support": "b"},
     "ValueError: could not convert string to float: 'a'"),
    (m.pose_completeness_score, {"found": True, "selected_component": {"oversized_penalty": "c"}, "confidence": "b",
                                 "foreground_support": "a"}, "ValueError: could not convert string to float: 'a'"),
    (m.pose_completeness_score, {"found": True, "selected_component": {"angular_coverage": "c"}, "confidence": "b"},
     "ValueError: could not convert string to float: 'b'"),
    (m.pose_completeness_score, {"found": True, "selected_component": {"angular_coverage": 0.65}}, -0.12),
]
for f, record, expected in cases:
    got = outcome(f, record)
    assert got == expected or (isinstance(got, float) and isinstance(expected, float) and abs(got - expected) < 1e-12), (record, got)
print("ok")
)PY");
}

// Guards against state kept between calls: decoding the crops backwards, or running whole
// sequences on four workers, must give exactly the records of the plain forward run. A cache or
// scratch buffer shared inside the module without care would show up here as a difference in some
// field.
TEST(LarvaPoseRuntimePython, FrameSequenceIndependentOfOrderAndThreads) {
  // run copies order into a list because reversed() yields an iterator that the first pass would
  // use up, leaving the second with no decoded poses. Two passes are needed because history starts
  // as None for each crop; only the second pass has earlier keypoints to compare with. Each run
  // owns its history, while the threads share the arrays in CROPS, so the module must not write to
  // its inputs. Consuming pool.map with list re-raises an exception from a worker. At least five
  // of the six crops must be found, or the comparison could pass on mostly empty records.
  expect_python(std::string(kCrops) + R"PY(
from concurrent.futures import ThreadPoolExecutor
def run(order):
    history = [None] * len(CROPS)
    order = list(order)
    frames = [frame_sequence(CROPS, history, order) for _ in range(2)]
    return frames
forward = run(range(len(CROPS)))
backward = run(reversed(range(len(CROPS))))
assert all(same(a, b) for fa, fb in zip(forward, backward) for a, b in zip(fa, fb))
with ThreadPoolExecutor(max_workers=4) as pool:
    threaded = list(pool.map(lambda _: run(range(len(CROPS))), range(4)))
for t in threaded:
    assert all(same(a, b) for fa, fb in zip(forward, t) for a, b in zip(fa, fb))
found = [p["found"] for p in forward[1]]
assert sum(found) >= 5, found
assert all(p["background_source"] in ("local_temporal_background", "long_term_background_fallback") for p in forward[1])
print("ok")
)PY");
}

TEST(LarvaPoseRuntimePython, CandidateMeasuresAgreeWithNumPy) {
  // Integers must match exactly; floats may differ by 1e-12, scaled up for values above 1. Means
  // and peaks of the float32 maps are themselves float32, whose neighbours near 1 lie about 6e-8
  // apart, so these must in effect agree to the last bit, and summing in another order or
  // precision can fail. Angles fall into 36 bins of 10 degrees: angle 0 goes to bin 18, and an
  // angle of exactly pi would give 36, which the modulo wraps to bin 0. The 1e-6 floor keeps the
  // elongation finite for a region with no spread across its axis.
  expect_python(std::string(kCrops) + R"PY(
for size, angle, length in ((96, 0.3, 30), (128, 2.0, 40), (100, 1.1, 22)):
    logits, channels = crop(size, angle, length)
    r = m.decode_pose(logits, foreground_evidence=channels[2], keypoint_decoder="heatmap")
    c = r["component_candidates"][0]
    p = r["probabilities"]
    region = p[0] >= np.float32(0.5)
    h, w = region.shape
    ys, xs = np.nonzero(region)
    ref = {"area": int(region.sum()), "body_mean": float(p[0][region].mean()),
           "body_peak": float(np.max(p[0][region], initial=0.0)),
           "centerline_peak": float(np.max(p[1][region], initial=0.0)),
           "keypoint_peak": float(np.mean([np.max(p[k][region], initial=0.0) for k in (2, 3, 4)])),
           "foreground_mean": float(channels[2][region].mean())}
    ref["semantic_owner_score"] = 0.16 * ref["body_mean"] + 0.22 * ref["centerline_peak"] + 0.62 * ref["keypoint_peak"]
    cx, cy = (w - 1) * 0.5, (h - 1) * 0.5
    radial = np.sqrt((xs - cx) ** 2 + (ys - cy) ** 2)
    bins = np.floor((np.arctan2(ys - cy, xs - cx) + np.pi) / (2 * np.pi) * 36).astype(int) % 36
    scale = max(1.0, min(h, w))
    ref["angular_coverage"] = len(np.unique(bins)) / 36.0
    ref["mean_radius_fraction"] = float(np.mean(radial) / scale)
    ref["radial_std_fraction"] = float(np.std(radial) / scale)
    coords = np.stack([xs, ys], axis=1).astype(np.float32)
    eigen = np.maximum(np.linalg.eigvalsh(np.cov((coords - coords.mean(axis=0)).T)), 1e-6)
    ref["elongation"] = float(np.sqrt(eigen[-1] / eigen[0]))
    ref["rim_fraction"] = float((radial >= 0.385 * min(h, w)).sum() / ref["area"])
    ref["area_fraction"] = ref["area"] / float(h * w)
    for key, value in ref.items():
        if isinstance(value, int):
            assert c[key] == value, (key, c[key], value)
        else:  # the 2 x 2 eigenvalues may differ from LAPACK's in the last bits
            assert abs(c[key] - value) <= 1e-12 * max(1.0, abs(value)), (size, key, c[key], value)
print("ok")
)PY");
}

// decode_pose calls its four services under their module names at the time
// of the call: a name rebound reaches the caller's function, with the
// arguments the module's own gets; put back, the module's own runs again.
TEST(LarvaPoseRuntimePython, DecodePoseLooksItsServicesUpByName) {
  // own is filled before any name is rebound, so each wrapper forwards to the module's function
  // and not to itself. The recorded order is fixed too: extension, pruning, anatomical decoding,
  // then the pose descriptors. The replaced descriptor returns a tuple for points, yet the result
  // holds the list [3, 2], so a service's answer is converted on its way into the record. The
  // default argument answer=answer ties each lambda to its own loop value. After the names are
  // restored, calls is cleared and must stay empty, which shows that no wrapper was remembered
  // from an earlier decode.
  expect_python(R"PY(
import numpy as np, larva_pose_runtime as m
logits = np.full((5, 40, 40), -10, np.float32)
logits[0, 10:30, 15:22] = 10
logits[1, 12:28, 18] = 10
logits[2, 11, 18] = 10
logits[3, 20, 18] = 10
logits[4, 28, 18] = 10
names = ("extend_short_edge_body_with_dark_line", "prune_mask_to_neural_axis", "anatomical_pose_from_mask",
         "pose_from_keypoints")
own = {name: getattr(m, name) for name in names}
calls = []
def through(name):
    def service(*args, **kwargs):
        calls.append((name, sorted(kwargs)))
        return own[name](*args, **kwargs)
    return service
plain = m.decode_pose(logits, enable_neural_axis_pruning=True, orientation_profile="neural_head_priority_v1")
for name in names:
    setattr(m, name, through(name))
rebound = m.decode_pose(logits, enable_neural_axis_pruning=True, orientation_profile="neural_head_priority_v1")
assert [c[0] for c in calls] == ["extend_short_edge_body_with_dark_line", "prune_mask_to_neural_axis",
                                 "anatomical_pose_from_mask", "pose_from_keypoints"], calls
assert calls[1][1] == ["current_intensity", "foreground_evidence", "rim_fraction"], calls
assert calls[2][1] == ["centerline_probability", "current_intensity", "foreground_evidence",
                       "head_appearance_evidence", "head_probability", "orientation_profile"], calls
assert list(rebound) == list(plain) and rebound["pose"] == plain["pose"]
assert np.array_equal(rebound["keypoints_xy"], plain["keypoints_xy"]) and np.array_equal(rebound["mask"], plain["mask"])
m.pose_from_keypoints = lambda keypoints: {"pose_class": "mine", "points": keypoints.shape}
assert m.decode_pose(logits, keypoint_decoder="heatmap")["pose"] == {"pose_class": "mine", "points": [3, 2]}
# A service's answer that lacks a key the decoder indexes fails as a dict lookup does.
for answer, key in (({}, "found"), ({"found": True}, "keypoints_xy")):
    m.anatomical_pose_from_mask = lambda *args, answer=answer, **kwargs: dict(answer)
    try:
        m.decode_pose(logits, orientation_profile="neural_head_priority_v1")
        raise AssertionError(key)
    except KeyError as e:
        assert e.args == (key,), e.args
for name in names:
    setattr(m, name, own[name])
calls.clear()
again = m.decode_pose(logits, enable_neural_axis_pruning=True, orientation_profile="neural_head_priority_v1")
assert again["pose"] == plain["pose"] and calls == []
print("ok")
)PY");
}

}  // namespace
}  // namespace zorvela
