"""Scores a temporal detector network on held-out clips, through OpenCV's
importer as the product runs it.

    python3 temporal_heldout.py MODEL.onnx --view side|top [--clips N] [--threshold T]
    python3 temporal_heldout.py --write DIR --view side|top [--clips N]

Clips come from the renderer's "heldout" configuration (seeds training never
uses), half of them without a fish. A clip with a fish is found when the
strongest peak of the heat map reaches the threshold within half a fish
length of the fish's centre; a clip without a fish is a false alarm when its
strongest peak reaches the threshold. The top view runs without the prior
plane (its profile switches the prior off). Prints the network's
multiply-adds beside the figures.

With --write it scores nothing and writes the clips for the models' tests
instead: DIR/manifest.json lists each clip's input file (five uint8 planes,
H x W each: RGB, long and short residual), its prior spot (the window of the
prior plane that is not zero, float32, or none) and its fish box.
"""
import argparse
import json
import math
import os
import multiprocessing as mp

import cv2
import numpy as np

import temporal_clips as tc

SEED_BASE = tc.HELDOUT_SEEDS  # far from every training seed
THRESHOLDS = tc.THRESHOLDS  # the profiles' confidence thresholds
SHAPES = {"side": (352, 704), "top": (320, 320)}


def clip(job):
    i, view = job
    h, w = SHAPES[view]
    planes, prior, boxes = tc.make_clip((SEED_BASE + i, view, h, w, "heldout", 0.5))
    if view == "top":
        prior = np.zeros_like(prior)
    return planes, prior, boxes


def multiply_adds(path, shape):
    import onnx
    from onnx import shape_inference

    model = shape_inference.infer_shapes(onnx.load(path))
    dims = {v.name: [d.dim_value for d in v.type.tensor_type.shape.dim]
            for v in list(model.graph.value_info) + list(model.graph.output) + list(model.graph.input)}
    weights = {t.name: t.dims for t in model.graph.initializer}
    total = 0
    for n in model.graph.node:
        if n.op_type == "Conv" and n.output[0] in dims:
            k = weights[n.input[1]]
            total += int(np.prod(dims[n.output[0]])) * int(np.prod(k[1:]))
    return total


def write(folder, clips, view):
    os.makedirs(folder, exist_ok=True)
    h, w = SHAPES[view]
    entries = []
    for i, (planes, prior, boxes) in enumerate(clips):
        entry = {"file": f"clip{i}.planes", "boxes": [[float(v) for v in b] for b in boxes], "prior": None}
        with open(os.path.join(folder, entry["file"]), "wb") as f:
            f.write(np.ascontiguousarray(planes, np.uint8).tobytes())
        ys, xs = np.nonzero(prior)
        if len(xs):
            x0, y0, x1, y1 = int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1
            entry["prior"] = {"file": f"clip{i}.prior", "x": x0, "y": y0, "width": x1 - x0, "height": y1 - y0}
            with open(os.path.join(folder, entry["prior"]["file"]), "wb") as f:
                f.write(np.ascontiguousarray(prior[y0:y1, x0:x1], np.float32).tobytes())
        entries.append(entry)
    doc = {"view": view, "width": w, "height": h, "threshold": THRESHOLDS[view], "clips": entries}
    tmp = os.path.join(folder, "manifest.json.tmp")
    with open(tmp, "w") as f:
        json.dump(doc, f)
    os.replace(tmp, os.path.join(folder, "manifest.json"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model", nargs="?")
    ap.add_argument("--write", metavar="DIR", help="write the clips for the models' tests instead of scoring")
    ap.add_argument("--view", choices=["side", "top"], required=True)
    ap.add_argument("--clips", type=int, default=200)
    ap.add_argument("--threshold", type=float)
    args = ap.parse_args()
    thr = args.threshold if args.threshold is not None else THRESHOLDS[args.view]
    with mp.Pool(4) as pool:
        clips = pool.map(clip, [(i, args.view) for i in range(args.clips)], chunksize=4)
    if args.write:
        write(args.write, clips, args.view)
        return
    if not args.model:
        ap.error("a model to score (or --write DIR)")
    net = cv2.dnn.readNetFromONNX(args.model)
    found = fish = alarms = empty = 0
    empty_peaks = []
    for planes, prior, boxes in clips:
        x = np.concatenate([planes.astype(np.float32) / 255.0, prior[None]], 0)[None]
        net.setInput(x)
        outs = net.forward(net.getUnconnectedOutLayersNames())
        heat = next(o for o in outs if o.shape[1] == 1)
        p = 1.0 / (1.0 + np.exp(-np.clip(heat[0, 0], -30, 30)))
        peak = float(p.max())
        if boxes:
            fish += 1
            b = boxes[0]
            iy, ix = np.unravel_index(int(p.argmax()), p.shape)
            cx, cy = (b[0] + b[2]) / 2, (b[1] + b[3]) / 2
            d = math.hypot(ix * 4 + 2 - cx, iy * 4 + 2 - cy)
            found += peak >= thr and d <= 0.5 * max(b[2] - b[0], b[3] - b[1], 8.0)
        else:
            empty += 1
            alarms += peak >= thr
            empty_peaks.append(peak)
    h, w = SHAPES[args.view]
    print(f"{args.view}: multiply-adds {multiply_adds(args.model, (1, 6, h, w)) / 1e6:.1f} M at {w} x {h}; "
          f"fish found in {found} of {fish} clips ({found / max(fish, 1):.3f}); "
          f"{alarms} of {empty} fish-free clips peak at or above {thr} "
          f"(median peak {np.median(empty_peaks) if empty_peaks else 0:.3f})")


if __name__ == "__main__":
    main()
