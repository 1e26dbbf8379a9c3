"""Calibrates a trained temporal network's heat map to its view's threshold and
exports it: the heat bias is shifted (in steps of 0.05) so that, on
calibration clips of the training configurations (seeds of their own, between
the training and the held-out seeds and apart from the validation clips), the
network finds at least as many fish as the network given with --match does at
the threshold, with as few fish-free clips peaking at or above it as that
allows (the most fish among equal counts).

    python3 calibrate_temporal.py STATE.pt OUT.onnx --view top|side --match REF.onnx [--clips N]
        [--configs train,train_clutter,...] [--workers N]

Writes OUT.onnx and OUT.onnx.pt (the shifted state). Found and false alarm as
in temporal_heldout.py.
"""
import argparse
import math
import multiprocessing as mp
import os
import tempfile

import cv2
import numpy as np
import torch

import nets
import train_temporal as tt
import temporal_validation as tv

# Above the validation clips' seeds (which use up to VALIDATION_SEEDS + 700,000), below the held-out ones.
SEED_BASE = tt.VALIDATION_SEEDS + 1_000_000


def peaks(path, clips):
    """(strongest logit, whether it lies on the fish) per fish clip, and the strongest logit per fish-free clip."""
    net = cv2.dnn.readNetFromONNX(path)
    fish, empty = [], []
    for planes, prior, boxes in clips:
        net.setInput(np.concatenate([planes.astype(np.float32) / 255.0, prior[None]], 0)[None])
        heat = next(o for o in net.forward(net.getUnconnectedOutLayersNames()) if o.shape[1] == 1)[0, 0]
        top = float(heat.max())
        if not boxes:
            empty.append(top)
            continue
        b = boxes[0]
        iy, ix = np.unravel_index(int(heat.argmax()), heat.shape)
        d = math.hypot(ix * 4 + 2 - (b[0] + b[2]) / 2, iy * 4 + 2 - (b[1] + b[3]) / 2)
        fish.append((top, d <= 0.5 * max(b[2] - b[0], b[3] - b[1], 8.0)))
    return fish, np.array(empty)


def counts(fish, empty, logit, shift):
    found = sum(1 for top, on in fish if on and top + shift >= logit)
    return found, int((empty + shift >= logit).sum())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("state")
    ap.add_argument("out")
    ap.add_argument("--view", choices=["side", "top"], required=True)
    ap.add_argument("--match", required=True, help="network whose found fish the calibrated one must reach")
    ap.add_argument("--clips", type=int, default=1000)
    ap.add_argument("--configs", default="train,train_clutter,train_small,train_real,train_grain")
    ap.add_argument("--workers", type=int, default=3)
    args = ap.parse_args()
    if args.clips > 100_000:
        raise SystemExit("calibration seeds would reach the held-out clips' seeds")
    torch.set_num_threads(args.workers)
    cv2.setNumThreads(args.workers)
    configs = args.configs.split(",")
    jobs = [(SEED_BASE + i, args.view, configs[i % len(configs)], 0.5, 0.0) for i in range(args.clips)]
    with mp.Pool(args.workers) as pool:
        clips = pool.map(tv.clip, jobs, chunksize=8)
    thr = tt.THRESHOLDS[args.view]
    logit = math.log(thr / (1 - thr))
    model = tt.network("full")
    model.load_state_dict(torch.load(args.state, map_location="cpu"))
    model.eval()
    w, h = (704, 352) if args.view == "side" else (320, 320)
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.onnx")
        nets.export_onnx(model, (1, 6, h, w), raw, ["heatmap", "offset", "size"])
        fish, empty = peaks(raw, clips)
    ref_fish, ref_empty = peaks(args.match, clips)
    need, ref_alarms = counts(ref_fish, ref_empty, logit, 0.0)
    best = None
    for k in range(-20, 21):
        shift = 0.05 * k
        found, alarms = counts(fish, empty, logit, shift)
        if found >= need and (best is None or (alarms, -found) < (best[2], -best[1])):
            best = (shift, found, alarms)
    if best is None:
        raise SystemExit(f"no shift within 1.0 finds the {need} fish the reference finds")
    shift, found, alarms = best
    print(f"reference: {need} of {len(fish)} fish found, {ref_alarms} of {len(empty)} fish-free clips at or above {thr}; "
          f"unshifted: {counts(fish, empty, logit, 0.0)}; shift {shift:+.2f}: {found} found, {alarms} fish-free peaks",
          flush=True)
    with torch.no_grad():
        model.heat.bias += shift
    torch.save(model.state_dict(), args.out + ".pt")
    nets.export_onnx(model, (1, 6, h, w), args.out, ["heatmap", "offset", "size"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
