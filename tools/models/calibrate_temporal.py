"""Sets a temporal network's heat map against its view's fixed threshold by
one shift of the heat map's bias, chosen on validation clips of the training
configurations (seeds neither training nor the held-out figures use):

    python3 calibrate_temporal.py STATE.pt OUT.onnx --view side|top --match SHIPPED.onnx [--alarms F]

The shift is the smallest at which the new network finds the fish in as many
validation clips as the network it replaces (--match) finds at the
threshold. With --alarms it is instead the largest at which at most that
share of the fish-free validation clips peak at the threshold (for a network
whose predecessor fired on nearly every clip, so matching its finds would
mean matching its alarms). It writes OUT.onnx and OUT.onnx.pt with the shift
in the bias.
A clip is found as in temporal_heldout.py: the strongest cell reaches the
threshold within half a fish length of the fish. Prints the validation
figures of both networks at the chosen shift.
"""
import argparse
import math
import multiprocessing as mp

import cv2
import numpy as np
import torch

import nets
import train_temporal as tt

VALIDATION_SEEDS = 650_000_000  # far from training seeds, below the held-out ones
SHAPES = {"side": (352, 704), "top": (320, 320)}


def clip(job):
    seed, view, config = job
    h, w = SHAPES[view]
    planes, prior, boxes = tt.make_clip((seed, view, h, w, config, 0.5))
    if view == "top":
        prior = np.zeros_like(prior)  # the top profile runs without the prior spot
    return planes, prior, boxes


def logits(path, clips):
    """Per clip: the strongest logit near the fish when it is the strongest of
    the map (else -inf), and the strongest logit of the map."""
    net = cv2.dnn.readNetFromONNX(path)
    near, peak = [], []
    for planes, prior, boxes in clips:
        net.setInput(np.concatenate([planes.astype(np.float32) / 255.0, prior[None]], 0)[None])
        heat = next(o for o in net.forward(net.getUnconnectedOutLayersNames()) if o.shape[1] == 1)[0, 0]
        peak.append(float(heat.max()))
        if boxes:
            b = boxes[0]
            iy, ix = np.unravel_index(int(heat.argmax()), heat.shape)
            d = math.hypot(ix * 4 + 2 - (b[0] + b[2]) / 2, iy * 4 + 2 - (b[1] + b[3]) / 2)
            near.append(float(heat.max()) if d <= 0.5 * max(b[2] - b[0], b[3] - b[1], 8.0) else -math.inf)
        else:
            near.append(None)
    return near, peak


def figures(near, peak, limit):
    found = sum(1 for n in near if n is not None and n >= limit)
    alarms = sum(1 for n, p in zip(near, peak) if n is None and p >= limit)
    return found, sum(n is not None for n in near), alarms, sum(n is None for n in near)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("state")
    ap.add_argument("out")
    ap.add_argument("--view", choices=["side", "top"], required=True)
    ap.add_argument("--match", required=True, help="the network this one replaces")
    ap.add_argument("--alarms", type=float, help="share of fish-free validation clips allowed at the threshold")
    ap.add_argument("--configs", default="train,train_clutter,train_real")
    ap.add_argument("--clips", type=int, default=600)
    ap.add_argument("--threads", type=int, default=3)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    cv2.setNumThreads(args.threads)
    configs = args.configs.split(",")
    jobs = [(VALIDATION_SEEDS + i, args.view, configs[i % len(configs)]) for i in range(args.clips)]
    with mp.Pool(args.threads) as pool:
        clips = pool.map(clip, jobs, chunksize=8)
    thr = tt.THRESHOLDS[args.view]
    limit = math.log(thr / (1 - thr))
    old = logits(args.match, clips)
    target = figures(*old, limit)[0]

    saved = torch.load(args.state)
    model = tt.network(nets.arch_of(saved))
    model.load_state_dict(saved)
    model.eval()
    tmp = args.out + ".unshifted.onnx"
    h, w = SHAPES[args.view]
    nets.export_onnx(model, (1, 6, h, w), tmp, ["heatmap", "offset", "size"])
    near, peak = logits(tmp, clips)
    if args.alarms is not None:
        empty = sorted((p for n, p in zip(near, peak) if n is None), reverse=True)
        allowed = int(math.floor(args.alarms * len(empty)))
        # The largest shift that keeps the (allowed+1)-th strongest fish-free clip below the threshold.
        shift = limit - empty[allowed] - 1e-4
    else:
        found = sorted((n for n in near if n is not None and n > -math.inf), reverse=True)
        if target == 0 or len(found) < target:
            raise SystemExit(f"the new network cannot find the fish in {target} validation clips; try --alarms")
        # The smallest shift that lifts the target-th strongest found clip onto the threshold.
        shift = limit - found[target - 1] + 1e-4
    with torch.no_grad():
        model.heat.bias += shift
    torch.save(model.state_dict(), args.out + ".pt")
    nets.export_onnx(model, (1, 6, h, w), args.out, ["heatmap", "offset", "size"])
    new = logits(args.out, clips)
    for name, fig in (("replaced", figures(*old, limit)), ("new", figures(*new, limit))):
        print(f"{name}: fish found in {fig[0]} of {fig[1]} validation clips; {fig[2]} of {fig[3]} fish-free clips "
              f"peak at or above {thr}", flush=True)
    print(f"heat-map shift {shift:+.4f}; wrote {args.out}", flush=True)


if __name__ == "__main__":
    main()
