"""The body detector's errors on a generated scene, frame by frame, and the
ones at and before each long identity swap of the lane's track.

Reads the lane's detections file (the shoal bench keeps it with
ZORVELA_BENCH_KEEP_OUTPUTS), a generated scene's truth file (school_scene.py:
every fish's centre, heading and length) and, for the swaps, the lane's
published track. Per frame the fish and the detections (after the linker's
near-duplicate collapse) are paired within a third of the fish's length; then

  a detection left over is
    fragment  near a fish another detection took (one fish in two bodies)
    off_pair  near the middle of two fish that touch (a merged pair's centre)
    off_part  on a fish's body but far from its centre (a part of a fish)
    off       anywhere else more than a third of a length from every fish
  a fish left over is
    merged    its nearest detection, within a length, took another fish
              (two fish in one body)
    missed    nothing took it
  a paired fish is
    ok        (its error in lengths is kept for the mean)

Usage: body_errors.py DETECTIONS TRUTH [TRACK] [--offset 1] [--before 3] [--long 20] [--json]
"""
import argparse
import json
import math
import os
import sys
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shoal_losses  # noqa: E402


def read_truth(path, offset):
    """{frame: [(fish, x, y, heading, length)]} of the visible fish, frames moved by offset."""
    doc = json.load(open(path))
    out = {}
    for fr in doc["truth"]:
        out[fr["frame"] + offset] = [(f["identity"], f["x"], f["y"], f.get("heading", 0.0), f["length"])
                                     for f in fr["fish"] if f["visible"]]
    return out


def segment_distance(px, py, fish):
    """Distance of a point from the fish's midline, tail tip to head."""
    _, x, y, heading, length = fish
    ca, sa = math.cos(heading), math.sin(heading)
    u = min(max((px - x) * ca + (py - y) * sa, -0.5 * length), 0.5 * length)
    return math.hypot(px - (x + u * ca), py - (y + u * sa))


def classify_frame(fish, dets):
    """({fish: class}, {detection index: class}, {fish: error in lengths})."""
    gate = [0.34 * f[4] for f in fish]
    big = 1e6
    cost = [[math.hypot(d["x"] - f[1], d["y"] - f[2]) if math.hypot(d["x"] - f[1], d["y"] - f[2]) <= gate[i] else big
             for d in dets] for i, f in enumerate(fish)]
    taken_by = {}
    fish_of = {}
    if fish and dets:
        if len(fish) <= len(dets):
            pairs = [(i, j) for i, j in enumerate(shoal_losses.hungarian(cost)) if j >= 0]
        else:
            tr = [[cost[i][j] for i in range(len(fish))] for j in range(len(dets))]
            pairs = [(i, j) for j, i in enumerate(shoal_losses.hungarian(tr)) if i >= 0]
        for i, j in pairs:
            if cost[i][j] < big:
                taken_by[j] = i
                fish_of[i] = j
    fish_class, det_class, error = {}, {}, {}
    for i, f in enumerate(fish):
        if i in fish_of:
            d = dets[fish_of[i]]
            fish_class[f[0]] = "ok"
            error[f[0]] = math.hypot(d["x"] - f[1], d["y"] - f[2]) / f[4]
    for j, d in enumerate(dets):
        if j in taken_by:
            continue
        near = sorted(range(len(fish)), key=lambda i: math.hypot(d["x"] - fish[i][1], d["y"] - fish[i][2]))
        if not near:
            det_class[j] = "off"
            continue
        i0 = near[0]
        d0 = math.hypot(d["x"] - fish[i0][1], d["y"] - fish[i0][2])
        kind = "off"
        if len(near) > 1:
            i1 = near[1]
            a, b = fish[i0], fish[i1]
            mid = (0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2]))
            if math.hypot(a[1] - b[1], a[2] - b[2]) <= 1.2 * max(a[4], b[4]) and \
                    math.hypot(d["x"] - mid[0], d["y"] - mid[1]) <= 0.34 * max(a[4], b[4]):
                kind = "off_pair"
        if kind == "off" and segment_distance(d["x"], d["y"], fish[i0]) <= 0.15 * fish[i0][4]:
            kind = "fragment" if i0 in fish_of else "off_part"
        elif kind == "off" and d0 <= 0.6 * fish[i0][4] and i0 in fish_of:
            kind = "fragment"
        det_class[j] = kind
    for i, f in enumerate(fish):
        if i in fish_of:
            continue
        dists = [math.hypot(d["x"] - f[1], d["y"] - f[2]) for d in dets]
        j = min(range(len(dets)), key=lambda k: dists[k]) if dets else None
        if j is not None and dists[j] <= f[4] and (j in taken_by or det_class.get(j) == "off_pair"):
            fish_class[f[0]] = "merged"
        elif j is not None and dists[j] <= f[4]:
            fish_class[f[0]] = "off_near"  # only a detection that sits off it
        else:
            fish_class[f[0]] = "missed"
    return fish_class, det_class, error


def analyse(det_path, truth_path, track_path=None, offset=1, before=3, long_frames=20):
    truth = read_truth(truth_path, offset)
    dets = shoal_losses.read_detections(det_path)
    lengths = sorted(max(d["w"], d["h"]) for fr in dets.values() for d in fr)
    body = lengths[len(lengths) // 2] if lengths else 25.0
    collapse_px = max(1.0, min(20.0, max(2.0, 0.35 * body))) if body < 32.0 else 20.0
    fish_total, det_total = Counter(), Counter()
    per_frame = {}
    errors = []
    for frame, fish in sorted(truth.items()):
        all_dets = dets.get(frame, [])
        keep = shoal_losses.collapse(all_dets, collapse_px)
        kept = [all_dets[i] for i in sorted(keep)]
        fc, dc, err = classify_frame(fish, kept)
        per_frame[frame] = (fc, dc, kept)
        fish_total.update(fc.values())
        det_total.update(dc.values())
        errors.extend(err.values())
    out = dict(fish=dict(fish_total), detections=dict(det_total),
               mean_error_lengths=sum(errors) / max(1, len(errors)), frames=len(per_frame))
    if track_path:
        swaps = shoal_losses.analyse(det_path, track_path, truth_path, None, offset, long_frames)["long_swaps"]
        at = Counter()
        listed = []
        for s in swaps:
            seen = Counter()
            for g in range(s["first"] - before, s["first"] + 1):
                if g not in per_frame:
                    continue
                fc, dc, kept = per_frame[g]
                me = next((f for f in truth[g] if f[0] == s["fish"]), None)
                seen["fish:" + fc.get(s["fish"], "hidden")] += 1
                if me is None:
                    continue
                # The detections within a length of the fish that sit on no fish.
                for j, kind in dc.items():
                    if math.hypot(kept[j]["x"] - me[1], kept[j]["y"] - me[2]) <= me[4]:
                        seen["near:" + kind] += 1
            worst = "apart"
            for kind in ("near:off_pair", "fish:merged", "near:fragment", "near:off_part", "near:off",
                         "fish:off_near", "fish:missed", "fish:hidden"):
                if seen[kind]:
                    worst = kind
                    break
            at[worst] += s["frames"]
            listed.append(dict(fish=s["fish"], first=s["first"], frames=s["frames"], cause=s["cause"],
                               positions=s["positions"], body=worst, seen=dict(seen)))
        out["long_swaps"] = listed
        out["long_swap_frames_by_body"] = dict(at)
    return out


def self_test():
    """One frame with every kind of error, each where the detector makes it."""
    L = 24.0
    fish = [("a", 100.0, 100.0, 0.0, L), ("b", 124.0, 100.0, 0.0, L),  # end to end
            ("c", 200.0, 200.0, 0.0, L), ("d", 300.0, 100.0, 0.0, L), ("e", 400.0, 400.0, 0.0, L)]
    dets = [dict(x=112.0, y=100.0),   # the pair's middle
            dict(x=201.0, y=200.0),   # on c
            dict(x=189.0, y=200.0),   # c's tail as a second body
            dict(x=290.0, y=100.0),   # d's tail only
            dict(x=450.0, y=50.0)]    # on no fish
    fc, dc, err = classify_frame(fish, dets)
    want_fish = dict(a="merged", b="merged", c="ok", d="off_near", e="missed")
    want_dets = {0: "off_pair", 2: "fragment", 3: "off_part", 4: "off"}
    assert fc == want_fish, fc
    assert dc == want_dets, dc
    assert abs(err["c"] - 1.0 / L) < 1e-9, err
    print("self-test passed")
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("detections", nargs="?")
    ap.add_argument("truth", nargs="?")
    ap.add_argument("track", nargs="?")
    ap.add_argument("--offset", type=int, default=1)
    ap.add_argument("--before", type=int, default=3)
    ap.add_argument("--long", type=int, default=20)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--self-test", action="store_true")
    a = ap.parse_args(argv)
    if a.self_test:
        return self_test()
    out = analyse(a.detections, a.truth, a.track, a.offset, a.before, a.long)
    if a.json:
        print(json.dumps(out))
        return 0
    print("frames %d, mean centre error %.3f lengths" % (out["frames"], out["mean_error_lengths"]))
    print("fish:", json.dumps(out["fish"], sort_keys=True))
    print("detections left over:", json.dumps(out["detections"], sort_keys=True))
    if "long_swaps" in out:
        print("long swaps' wrong-identity frames by the bodies before them:",
              json.dumps(out["long_swap_frames_by_body"], sort_keys=True))
        for s in out["long_swaps"]:
            print("  %s from %d for %d (%s, %s): %s %s" % (s["fish"], s["first"], s["frames"], s["cause"],
                                                           s["positions"], s["body"], json.dumps(s["seen"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
