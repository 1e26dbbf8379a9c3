// The module as the plate tracker imports it, through the real interpreter.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela {
namespace {

void expect_python(const std::string& code) {
  const auto run = testing::run_python(code);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "ok\n") << run.err;
}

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

TEST(LarvaPoseRuntimePython, AnatomicalPoseAndHistory) {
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
low = dict(r, head_tail_confidence=0.1)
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

TEST(LarvaPoseRuntimePython, SurfaceOptionsAndHelp) {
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

}  // namespace
}  // namespace zorvela
