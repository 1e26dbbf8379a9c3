"""Trains the single-frame fish detector and exports it as ONNX.

    python3 train_detector.py OUT.onnx [--seed N] [--steps N] [--samples N]
                              [--negatives SHARE] [--init STATE.pt | --init-exported FILE.onnx]
                              [--arch full|light] [--real SHARE]

Patches of 256 x 256 at the scale the detector sees letterboxed frames,
sometimes with a grey letterbox band, flipped at random.
"""
import argparse
import multiprocessing as mp
import time

import numpy as np
import torch

import nets
import render

PATCH = 256
GREY = 114
CLUTTER = 0.0  # share of cluttered tanks; --clutter sets it
SMALL = 0.0  # share of cluttered tanks with small fish; --small sets it
NEGATIVES = 0.12  # share of patches with distractors only; --negatives sets it
REAL = 0.0  # share of real-tank patches (schools, larvae, reflections, artefacts); --real sets it
REAL_CONFIG = "train_real"  # their renderer configuration; --real-config sets it


def make_patch(seed):
    rng = np.random.default_rng(seed + 7_000_000)
    band = 0
    if rng.random() < 0.3:
        band = int(rng.integers(8, 72))
    vertical = rng.random() < 0.5
    h, w = (PATCH - 2 * band, PATCH) if vertical else (PATCH, PATCH - 2 * band)
    distractor_only = rng.random() < NEGATIVES
    r = rng.random()
    config = (REAL_CONFIG if r < REAL else "train_small" if r < REAL + SMALL
              else "train_clutter" if r < REAL + SMALL + CLUTTER else "train")
    img, boxes = render.render_frame(seed, h, w, config, distractor_only=distractor_only)
    canvas = np.full((PATCH, PATCH, 3), GREY, np.uint8)
    oy, ox = (band, 0) if vertical else (0, band)
    canvas[oy:oy + h, ox:ox + w] = img
    boxes = [[b[0] + ox, b[1] + oy, b[2] + ox, b[3] + oy] for b in boxes]
    return canvas, boxes


def batches(images, boxes, batch, rng):
    n = len(images)
    while True:
        idx = rng.permutation(n)
        for s in range(0, n - batch + 1, batch):
            sel = idx[s:s + batch]
            x = images[sel].astype(np.float32) / 255.0
            bb = []
            for k, i in enumerate(sel):
                b = [list(v) for v in boxes[i]]
                if rng.random() < 0.5:
                    x[k] = x[k, :, ::-1]
                    b = [[PATCH - v[2], v[1], PATCH - v[0], v[3]] for v in b]
                if rng.random() < 0.5:
                    x[k] = x[k, ::-1]
                    b = [[v[0], PATCH - v[3], v[2], PATCH - v[1]] for v in b]
                bb.append(b)
            x = torch.from_numpy(np.ascontiguousarray(x.transpose(0, 3, 1, 2)))
            yield x, nets.centre_targets(bb, PATCH // 4, PATCH // 4)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--steps", type=int, default=2520)
    ap.add_argument("--samples", type=int, default=8000)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--init", default=None, help="state dict to start from")
    ap.add_argument("--init-exported", default=None, help="exported network to start from (normalisation frozen)")
    ap.add_argument("--clutter", type=float, default=0.0, help="share of cluttered tanks")
    ap.add_argument("--small", type=float, default=0.0, help="share of cluttered tanks with small fish")
    ap.add_argument("--negatives", type=float, default=0.12, help="share of patches with distractors only")
    ap.add_argument("--real", type=float, default=0.0, help="share of real-tank patches")
    ap.add_argument("--real-config", default="train_real", choices=sorted(render.CONFIGS),
                    help="renderer configuration of the real-tank patches")
    ap.add_argument("--arch", default="full", choices=sorted(nets.ARCHS))
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=6)
    args = ap.parse_args()
    global CLUTTER, SMALL, NEGATIVES, REAL, REAL_CONFIG
    CLUTTER, SMALL, NEGATIVES, REAL = args.clutter, args.small, args.negatives, args.real
    REAL_CONFIG = args.real_config
    torch.set_num_threads(min(6, args.threads))
    nets.seed_everything(args.seed)
    t0 = time.time()
    with mp.Pool(min(6, args.threads)) as pool:
        data = pool.map(make_patch, [args.seed * 1_000_000 + i for i in range(args.samples)], chunksize=64)
    images = np.stack([d[0] for d in data])
    boxes = [d[1] for d in data]
    print(f"rendered {len(images)} patches in {time.time() - t0:.0f}s", flush=True)

    model = nets.ARCHS[args.arch]()
    if args.init:
        model.load_state_dict(torch.load(args.init))
    if args.init_exported:
        nets.load_exported(model, args.init_exported)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    rng = np.random.default_rng(args.seed)
    model.train()
    if args.init_exported:
        nets.freeze_norm(model)
    nets.train_cosine(opt, args.lr, args.steps, batches(images, boxes, args.batch, rng),
                      lambda batch: nets.centre_loss(model(batch[0]), batch[1]))
    torch.save(model.state_dict(), args.out + ".pt")
    nets.export_onnx(model, (1, 3, 512, 512), args.out, ["heatmap", "offset", "size"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
