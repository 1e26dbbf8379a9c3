"""Links the real recordings' reference positions as detections (each with the
box of its reference body) with the shoal lane's link settings, and scores the
track against the reference: identity switches, recall and IDF1. It measures
the link's rules on real motion, the detector left aside (validation only).

Positions: ../shared/data/real/larvae-14/positions.tsv and
../shared/data/real/guppies-8/positions.csv. The built group_tracker module
must be on PYTHONPATH.

Usage: real_positions_link.py [--data DIR]
"""
import argparse
import csv
import json
import math
import os
import tempfile
from collections import Counter, defaultdict


def larvae(folder):
    rows = defaultdict(list)
    with open(os.path.join(folder, "larvae-14", "positions.tsv")) as f:
        for r in csv.DictReader(f, delimiter="\t"):
            length, width, angle = (float(r[k]) for k in ("bodyMajorAxisLength", "bodyMinorAxisLength", "tBody"))
            w = abs(length * math.cos(angle)) + abs(width * math.sin(angle))
            h = abs(length * math.sin(angle)) + abs(width * math.cos(angle))
            rows[int(r["imageNumber"]) + 1].append((r["id"], float(r["xBody"]), float(r["yBody"]), w, h))
    return rows, 14


def guppies(folder):
    rows = defaultdict(list)
    with open(os.path.join(folder, "guppies-8", "positions.csv")) as f:
        for r in csv.DictReader(f):
            length = float(r["length_px"])
            width = max(1.0, float(r["area_px"]) / max(length, 1.0))
            rows[int(r["frame"]) + 1].append((r["fish"], float(r["x"]), float(r["y"]), length, width))
    return rows, 8


def score(ref, fish, folder):
    import group_tracker
    detections = os.path.join(folder, "clip.detections.csv")
    with open(detections, "w") as f:
        f.write("frame,x,y,w,h,score\n")
        for frame in sorted(ref):
            for _, x, y, w, h in ref[frame]:
                f.write(f"{frame},{x},{y},{w},{h},1.0\n")
    out = os.path.join(folder, "clip.track")
    # The shoal lane's settings (tools/testing/shoal_switches.py).
    group_tracker.run_native_school_tracking_from_detections(
        detections_path=detections, output_track_path=out, project_id="bench", video_id="clip",
        expected_animal_count=fish, max_assignment_distance_px=80.0, track_buffer_frames=18,
        gates_from_body_length=True, appearance_weight=0.34)
    with open(out, encoding="utf-8") as f:
        doc = json.load(f)
    rows = defaultdict(list)
    for entry in doc["identities"]:
        for r in entry["track_data"]:
            if r.get("qc_status") == "valid":
                rows[int(r["frame"])].append((entry["identityId"], float(r["x"]), float(r["y"])))
    last, switches, pairs, matched, total = {}, 0, Counter(), 0, 0
    for frame in sorted(ref):
        for name, x, y, w, h in ref[frame]:
            total += 1
            best = min(rows.get(frame, []), key=lambda t: math.hypot(t[1] - x, t[2] - y), default=None)
            if best is None or math.hypot(best[1] - x, best[2] - y) > 0.5 * max(w, h):
                continue
            matched += 1
            pairs[(name, best[0])] += 1
            if name in last and last[name] != best[0]:
                switches += 1
            last[name] = best[0]
    # Each fish paired with the identity it carries most, one identity to a fish.
    fish_taken, ids_taken, true_positive = set(), set(), 0
    for (name, ident), n in sorted(pairs.items(), key=lambda kv: -kv[1]):
        if name not in fish_taken and ident not in ids_taken:
            fish_taken.add(name)
            ids_taken.add(ident)
            true_positive += n
    written = sum(len(v) for v in rows.values())
    return dict(switches=switches, recall=round(matched / total, 4),
                idf1=round(2 * true_positive / (total + written), 4))


def main(argv=None):
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", default=os.path.join(here, "..", "..", "..", "shared", "data", "real"))
    args = ap.parse_args(argv)
    for name, make in (("larvae-14", larvae), ("guppies-8", guppies)):
        ref, fish = make(args.data)
        with tempfile.TemporaryDirectory() as folder:
            print(name, json.dumps(score(ref, fish, folder)))


if __name__ == "__main__":
    main()
