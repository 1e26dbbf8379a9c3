"""Lists every miss and false find of ZFD2R1 on the eight-guppy recording.

    python3 real_misses.py OUT_DIR [--step 20] [--data ../shared/data/real] [--local build/runtime/local]
                           [--detector FILE.onnx] [--verifier FILE.onnx]

Runs the built detection core (the extension module in the runtime root) at
the profile's settings, but asks the verifier about every fused candidate so
each one's fishness is known, then applies the profile's own policy. For each
frame it matches detections to the outside tracker's positions the way
models_tests does (nearest pairs first, one to one, within half the fish's
length) and writes one line per miss and per false find (which view found it,
its score and fishness, the nearest position and that fish's length), with a
crop of each into OUT_DIR, and a summary of what kind of fault each is.
With --peaks it also runs the detector's network on each tile holding a
missed fish and records the strongest peak of its heat map that lies nearer
to that fish than to any other position (its own peak): above the threshold
(lost after the network), below it, or none (merged into a neighbour's).
"""
import argparse
import csv
import json
import math
import os
import shutil
import sys
import tempfile

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def read_positions(path):
    out = {}
    with open(path) as f:
        for row in csv.DictReader(f):
            out.setdefault(int(row["frame"]), []).append(
                (float(row["x"]), float(row["y"]), float(row["length_px"])))
    return out


def match(truth, centres):
    pairs = []
    for t, (tx, ty, tl) in enumerate(truth):
        for d, (cx, cy) in enumerate(centres):
            dist = math.hypot(cx - tx, cy - ty)
            if dist <= tl / 2:
                pairs.append((dist, t, d))
    pairs.sort()
    tu, du = {}, {}
    for dist, t, d in pairs:
        if t in tu or d in du:
            continue
        tu[t], du[d] = d, t
    return tu, du


def nearest(points, x, y, skip=None):
    best = (math.inf, None)
    for k, p in enumerate(points):
        if k == skip:
            continue
        dist = math.hypot(p[0] - x, p[1] - y)
        if dist < best[0]:
            best = (dist, k)
    return best


def crop(frame, x, y, side=96):
    h, w = frame.shape[:2]
    l, t = int(max(0, x - side / 2)), int(max(0, y - side / 2))
    return frame[t:min(h, t + side), l:min(w, l + side)].copy()


def tile_of(x, y, windows):
    """Index of a tile holding the point, and its distance to that tile's nearest inner edge."""
    out = []
    for i, (l, t, r, b) in enumerate(windows):
        if l <= x < r and t <= y < b:
            out.append((i, min(x - l, r - x, y - t, b - y)))
    return out


def tile_windows(width, height, size, overlap):
    stride = max(1, int(round(size * (1 - overlap))))

    def starts(n):
        if n <= size:
            return [0]
        s = list(range(0, n - size + 1, stride))
        if s[-1] + size < n:
            s.append(n - size)
        return s
    return [(x, y, min(width, x + size), min(height, y + size)) for y in starts(height) for x in starts(width)]


def own_peak(net, frame, truth, t, windows):
    """Strongest local maximum (fish-centre probability, tile) in any tile holding fish t that lies
    within half its length and nearer to it than to any other position; None if there is none."""
    tx, ty, tl = truth[t]
    best = None
    for k, (l, top, r, b) in enumerate(windows):
        if not (l <= tx < r and top <= ty < b):
            continue
        net.setInput(cv2.dnn.blobFromImage(frame[top:b, l:r], 1 / 255.0, swapRB=True))
        heat, off = net.forward(["heatmap", "offset"])
        prob = 1 / (1 + np.exp(-heat[0, 0]))
        ys, xs = np.nonzero((prob >= cv2.dilate(prob, np.ones((3, 3), np.uint8))) & (prob > 0.02))
        for y, x in zip(ys, xs):
            cx, cy = l + (x + off[0, 0, y, x]) * 4, top + (y + off[0, 1, y, x]) * 4
            d = math.hypot(cx - tx, cy - ty)
            if d <= tl / 2 and all(d < math.hypot(cx - q[0], cy - q[1]) for j, q in enumerate(truth) if j != t):
                if best is None or prob[y, x] > best[0]:
                    best = (float(prob[y, x]), k)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--step", type=int, default=20)
    ap.add_argument("--data", default=os.path.join(ROOT, "..", "shared", "data", "real"))
    ap.add_argument("--local", default=os.path.join(ROOT, "build", "runtime", "local"))
    ap.add_argument("--detector", default=None, help="a candidate detector file instead of the shipped one")
    ap.add_argument("--verifier", default=None, help="a candidate verifier file instead of the shipped one")
    ap.add_argument("--no-crops", action="store_true")
    ap.add_argument("--peaks", action="store_true", help="look up each miss's own peak in its tiles' heat maps")
    args = ap.parse_args()
    sys.path.insert(0, args.local)
    import detection_core as dc

    folder = os.path.join(args.data, "guppies-8")
    positions = read_positions(os.path.join(folder, "positions.csv"))
    config = dc._profile_config("zorvela-fish-detector-zfd2r1", None, 8)
    policy, threshold = config["verifier_policy"], config["fishness_threshold"]
    conf = config["confidence_threshold"]
    tmp = None
    if args.detector or args.verifier:
        tmp = tempfile.mkdtemp()
        for key, path in (("model_path", args.detector), ("verifier_model_path", args.verifier)):
            if path:
                dst = os.path.join(tmp, os.path.basename(config[key]))
                shutil.copy(path, dst)
                config[key] = dst
                config.pop("expected_model_sha256" if key == "model_path" else "expected_verifier_sha256", None)
                config.pop("expected_model_bytes" if key == "model_path" else "expected_verifier_bytes", None)
    config["device"] = "cpu"
    config["verifier_policy"] = "all"
    config["fishness_threshold"] = 0.0
    config["full_pass_interval"] = 1  # every step-th frame: no frame follows the one before
    det = dc.load_detection_core(config)
    net = cv2.dnn.readNetFromONNX(config["model_path"]) if args.peaks else None
    peak_kinds = {}

    os.makedirs(args.out, exist_ok=True)
    cap = cv2.VideoCapture(os.path.join(folder, "guppies-8.mp4"))
    rows, totals = [], {"truths": 0, "found": 0, "detections": 0, "true": 0}
    kinds = {}
    i = -1
    while True:
        ok, frame = cap.read()
        if not ok:
            break
        i += 1
        if i % args.step:
            continue
        truth = positions.get(i, [])
        res = det.predict(frame, conf)[0]
        b = res.boxes
        xywh, scores, fish, src = list(b.xywh), list(b.conf), list(b.fishness), list(b.sources)
        keep = [k for k in range(len(xywh))
                if policy == "disabled" or "global" in src[k].split("+") and policy == "tile_only"
                or fish[k] >= threshold]
        kept = [(xywh[k][0], xywh[k][1]) for k in keep]
        tu, du = match(truth, kept)
        complete = len(truth) >= 8
        totals["truths"] += len(truth)
        totals["found"] += len(tu)
        if complete:
            totals["detections"] += len(kept)
            totals["true"] += len(du)
        windows = tile_windows(frame.shape[1], frame.shape[0], 512, 0.3)
        everything = [(xywh[k][0], xywh[k][1]) for k in range(len(xywh))]
        for t, (tx, ty, tl) in enumerate(truth):
            if t in tu:
                continue
            dist, k = nearest(everything, tx, ty)
            near_other, _ = nearest([(p[0], p[1]) for p in truth], tx, ty, skip=t)
            if k is not None and dist <= tl / 2:
                kind = "refused by the verifier"
                if keep.count(k) and k in [keep[d] for d in du]:
                    kind = "its detection went to another fish"
            elif k is not None and dist <= tl:
                kind = "detection off by half to one length"
            else:
                kind = "no detection"
            if near_other <= tl / 2:
                kind += ", fish within half a length"
            kinds[("miss", kind)] = kinds.get(("miss", kind), 0) + 1
            row = {"frame": i, "what": "miss", "kind": kind, "x": tx, "y": ty, "length": tl,
                   "nearest_detection_px": None if k is None else round(dist, 1),
                   "its_source": None if k is None else src[k],
                   "its_score": None if k is None else round(scores[k], 3),
                   "its_fishness": None if k is None else round(fish[k], 3),
                   "nearest_other_fish_px": round(near_other, 1), "tiles": tile_of(tx, ty, windows)}
            if net is not None:
                peak = own_peak(net, frame, truth, t, windows)
                row["own_peak"] = None if peak is None else [round(peak[0], 3), peak[1]]
                pk = ("no own peak" if peak is None else "own peak at or above the threshold" if peak[0] >= conf
                      else "own peak 0.08 to the threshold" if peak[0] >= 0.08 else "own peak below 0.08")
                peak_kinds[pk] = peak_kinds.get(pk, 0) + 1
            rows.append(row)
            if not args.no_crops:
                cv2.imwrite(os.path.join(args.out, f"miss-{i:03d}-{t}.png"), crop(frame, tx, ty))
        if not complete:
            continue
        for d, k in enumerate(keep):
            if d in du:
                continue
            cx, cy, w, h = xywh[k]
            dist, t = nearest([(p[0], p[1]) for p in truth], cx, cy)
            tl = truth[t][2] if t is not None else 0
            if dist <= tl / 2:
                kind = "second detection of a found fish"
                other = tu.get(t)
                if other is not None:
                    kind += f" (found by {src[keep[other]]})"
            elif dist <= tl:
                kind = "within one length of a fish"
            elif dist <= 2.5 * tl:
                kind = "near a fish (reflection or shadow?)"
            else:
                kind = "away from every fish"
            kinds[("false", kind)] = kinds.get(("false", kind), 0) + 1
            rows.append({"frame": i, "what": "false", "kind": kind, "x": round(cx, 1), "y": round(cy, 1),
                         "box": [round(w, 1), round(h, 1)], "source": src[k], "score": round(scores[k], 3),
                         "fishness": round(fish[k], 3), "nearest_fish_px": round(dist, 1), "its_length": tl,
                         "tiles": tile_of(cx, cy, windows)})
            if not args.no_crops:
                cv2.imwrite(os.path.join(args.out, f"false-{i:03d}-{d}.png"), crop(frame, cx, cy))
    with open(os.path.join(args.out, "findings.jsonl"), "w") as f:
        for r in rows:
            f.write(json.dumps(r, default=float) + "\n")
    recall = totals["found"] / max(1, totals["truths"])
    precision = totals["true"] / max(1, totals["detections"])
    print(f"recall {recall:.3f} ({totals['found']}/{totals['truths']}), "
          f"precision {precision:.3f} ({totals['true']}/{totals['detections']})")
    for (what, kind), n in sorted(kinds.items()):
        print(f"  {what:5s} {n:3d}  {kind}")
    for kind, n in sorted(peak_kinds.items()):
        print(f"  miss  {n:3d}  {kind}")
    if tmp:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
