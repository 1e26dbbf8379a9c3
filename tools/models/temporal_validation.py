"""Scores temporal detector networks on validation clips of the training
configurations, through OpenCV's importer as the product runs it; the recipe
picks its rounds by these figures, never by the held-out ones.

    python3 temporal_validation.py MODEL.onnx [MODEL.onnx ...] --view side|top [--clips N]
        [--configs train,train_clutter,...] [--workers N]

Seeds lie between every training seed and the held-out clips' seeds
(train_temporal.VALIDATION_SEEDS). Half of the clips hold a fish; a further
set of clips holds a plain body on a light floor (an even ellipse without
tail or fins, as simple test clips draw a fish), every one of them with a
fish, and as many with a still, round plain blob instead and no fish. Found
and false alarm as in temporal_heldout.py.
"""
import argparse
import math
import multiprocessing as mp

import cv2
import numpy as np

import temporal_clips as tc

SHAPES = {"side": (352, 704), "top": (320, 320)}


def clip(job):
    seed, view, config, fish_rate, plain_rate = job
    h, w = SHAPES[view]
    planes, prior, boxes = tc.make_clip((seed, view, h, w, config, fish_rate, plain_rate))
    if view == "top":
        prior = np.zeros_like(prior)  # the top profile runs without the prior spot
    return planes, prior, boxes


def score(path, clips, threshold):
    """(found, fish clips, alarms, fish-free clips) of the network at `path`."""
    net = cv2.dnn.readNetFromONNX(path)
    found = fish = alarms = empty = 0
    for planes, prior, boxes in clips:
        net.setInput(np.concatenate([planes.astype(np.float32) / 255.0, prior[None]], 0)[None])
        heat = next(o for o in net.forward(net.getUnconnectedOutLayersNames()) if o.shape[1] == 1)[0, 0]
        p = 1.0 / (1.0 + np.exp(-np.clip(heat, -30, 30)))
        peak = float(p.max())
        if not boxes:
            empty += 1
            alarms += peak >= threshold
            continue
        fish += 1
        b = boxes[0]
        iy, ix = np.unravel_index(int(p.argmax()), p.shape)
        d = math.hypot(ix * 4 + 2 - (b[0] + b[2]) / 2, iy * 4 + 2 - (b[1] + b[3]) / 2)
        found += peak >= threshold and d <= 0.5 * max(b[2] - b[0], b[3] - b[1], 8.0)
    return found, fish, alarms, empty


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("models", nargs="+")
    ap.add_argument("--view", choices=["side", "top"], required=True)
    ap.add_argument("--clips", type=int, default=600)
    ap.add_argument("--plain-clips", type=int, default=100)
    ap.add_argument("--configs", default="train,train_clutter,train_small,train_real")
    ap.add_argument("--workers", type=int, default=3)
    args = ap.parse_args()
    cv2.setNumThreads(args.workers)
    configs = args.configs.split(",")
    base = tc.VALIDATION_SEEDS
    jobs = [(base + i, args.view, configs[i % len(configs)], 0.5, 0.0) for i in range(args.clips)]
    plain = [(base + 500_000 + i, args.view, "train", 1.0, 1.0) for i in range(args.plain_clips)]
    blobs = [(base + 600_000 + i, args.view, "train", 0.0, 1.0) for i in range(args.plain_clips)]
    with mp.Pool(args.workers) as pool:
        clips = pool.map(clip, jobs, chunksize=8)
        plain_clips = pool.map(clip, plain, chunksize=8)
        blob_clips = pool.map(clip, blobs, chunksize=8)
    thr = tc.THRESHOLDS[args.view]
    for path in args.models:
        found, fish, alarms, empty = score(path, clips, thr)
        plain_found = score(path, plain_clips, thr)[0]
        blob_alarms = score(path, blob_clips, thr)[2]
        print(f"{path}: fish found in {found} of {fish} validation clips; {alarms} of {empty} fish-free clips "
              f"peak at or above {thr}; plain bodies found in {plain_found} of {len(plain_clips)}, "
              f"{blob_alarms} of {len(blob_clips)} round blobs peak at or above it", flush=True)


if __name__ == "__main__":
    main()
