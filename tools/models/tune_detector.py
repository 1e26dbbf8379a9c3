"""Trains a shipped detector on close groups of fish without letting it forget
what it already does, and exports it as ONNX (calibrate it afterwards).

    python3 tune_detector.py START.onnx OUT.onnx --cache DIR [--shoal N] [--steps N] [--lr LR]
                             [--shoal-share S] [--distil W] [--threads N] [--checkpoint-every N]

Earlier fine-tunes on the renderer's schools alone lost the network's
behaviour on plain tanks and fish-free patches (more peaks on small dark
specks, a recalibrated threshold that then cut real fish). Here every batch
mixes patches of the original mixture from a pre-rendered cache
(distil_detector.py --cache, the same 12000 patches rendered here when DIR
has none yet; their boxes, and on the plain and cluttered ones
the starting network's own heat map as a second target, so what it did well
stays) with freshly rendered shoals ("train_shoal"): touching, side-by-side
fish whose targets keep two peaks apart. The start's normalisation stays
folded and frozen.

What it reached (4 threads, 0.45 s a step on a busy machine): from the
shipped ZFD2R1 at --lr 5e-5 --distil 2 --shoal-share 0.25, the weights after
400 steps, blended 0.42 with the start's (a weighted mean of the two state
dicts) and calibrated as build_all.sh calibrates ZFD2R1, find 0.953 of the
real guppies at precision 0.974 (all 200 frames; 0.917 and 0.987 before) but
250 of 254 held-out fish (251 before); unblended, 0.973 at 0.952 on every 4th
real frame with 245 held-out fish and 4 detections in 100 fish-free frames,
and by 1600 steps precision 0.665 on faint specks with a trail.
The blended network was not shipped: with the verifier off its precision on
every 20th real frame fell to 0.938 (0.983 before), and in the two-sided
tracker's shipped-network test it found the plain dark ellipse in 13 of 60
frames (at least 30 before): it forgets plain, lone fish.

What the blend above lacked: its shoal patches were trained with no anchor
at all, so the background's logits rose and recalibration cut faint and
lone fish. With --outside-configs the start's map is also a target on the
shoal, lone-fish (--lone, lone_patch) and listed cache patches, on the cells
no fish box covers, and its weight (--distil) is much larger. The shipped
ZFD2R1 (build_all.sh: --distil 15 --outside-configs 3 --lone 2000
--lone-share 0.125, 600 steps at --lr 5e-5 on 2 threads of a machine at
load 15-40, 0.35-0.4 s a step; then blend_detector.py at 0.5 and
calibrate.py) finds 251 of 254 held-out fish at precision 0.996 with one
detection in 100 fish-free frames (as before; bias shift -0.20), on every
20th real frame recall 1.000 at precision 0.985 (0.955 with the verifier
off), on every 4th 0.973 at 0.962 (0.981 at 0.937 off). Unblended it finds
248 held-out fish (bias shift -0.57; the misses are light fish on darker
floors) at real 1.000/0.985. Tried and worse: --distil 2 or 6 (shift -1.5
and -1.0, 242 and 248 held-out fish), no anchor off the fish (-1.1, 242-244,
and the plain ellipse of the two-sided tracker's test lost), and
--negative-shoals 0.3 (light fish on dark floors; shift -0.9 to -1.05, 245-248).
"""
import argparse
import math
import multiprocessing as mp
import os
import time

import numpy as np
import torch
import torch.nn.functional as F

import nets
from detector_patches import PATCH, lone_patch, render_set, shoal_patch

DISTIL_CONFIGS = (0, 1, 2)  # train, train_clutter, train_small in the cache's numbering


def turn_boxes(b, k):
    for _ in range(k % 4):
        b = [[v[1], PATCH - v[2], v[3], PATCH - v[0]] for v in b]
    return b


def augment(x, t, b, rng, turn):
    """Flips as train_detector.py flips; quarter turns only where the view has
    no up (turning side views taught the original mixture's validation frames
    less well: horizontal bodies there are fish more often than not)."""
    if rng.random() < 0.5:
        x, t = x[:, ::-1], t[:, ::-1]
        b = [[PATCH - v[2], v[1], PATCH - v[0], v[3]] for v in b]
    if rng.random() < 0.5:
        x, t = x[::-1], t[::-1]
        b = [[v[0], PATCH - v[3], v[2], PATCH - v[1]] for v in b]
    turns = int(rng.integers(0, 4)) if turn else 0
    if turns:
        x, t = np.rot90(x, turns), np.rot90(t, turns)
        b = turn_boxes(b, turns)
    return x, t, b


def teacher_logits(model, images, batch=32):
    out = np.zeros((len(images), PATCH // 4, PATCH // 4), np.float16)
    model.eval()
    with torch.no_grad():
        for s in range(0, len(images), batch):
            x = torch.from_numpy(np.ascontiguousarray(images[s:s + batch]).astype(np.float32) / 255.0)
            out[s:s + batch] = model(x.permute(0, 3, 1, 2))[0][:, 0].numpy().astype(np.float16)
    return out


def away_from_fish(boxes, grid=PATCH // 4, stride=4.0):
    """1 on the cells no fish box (widened by a cell) covers, 0 on the rest."""
    m = np.ones((grid, grid), np.float32)
    for x1, y1, x2, y2 in boxes:
        l, t = max(0, int(x1 / stride) - 1), max(0, int(y1 / stride) - 1)
        m[t:min(grid, int(math.ceil(y2 / stride)) + 1), l:min(grid, int(math.ceil(x2 / stride)) + 1)] = 0.0
    return m


def batches(cache, shoal, batch, share, rng, separate=True, lone=None, lone_share=0.0,
            distil_configs=DISTIL_CONFIGS, turn_replay=False, outside_configs=()):
    """Batches of (images, box targets, the start's heat map, where that map
    is a target): the whole map on patches of distil_configs, the cells away
    from every fish on patches of outside_configs and on the shoal and lone
    patches (when the start's maps of those are given), nowhere else."""
    images, boxes, configs, logits = cache
    s_images, s_boxes = shoal[0], shoal[1]
    s_logits = shoal[2] if len(shoal) > 2 else None
    n_shoal = int(round(batch * share))
    n_lone = int(round(batch * lone_share)) if lone is not None else 0
    grid = PATCH // 4
    ones, zeros = np.ones((grid, grid), np.float32), np.zeros((grid, grid), np.float32)

    def weight_map(kind, b):
        return ones if kind == "all" else away_from_fish(b) if kind == "outside" else zeros

    while True:
        xs, ts, bs, ws = [], [], [], []
        for i in rng.integers(0, len(images), batch - n_shoal - n_lone):
            kind = "all" if configs[i] in distil_configs else "outside" if configs[i] in outside_configs else "none"
            x, t, b = augment(images[i].astype(np.float32) / 255.0, logits[i].astype(np.float32),
                              [list(v) for v in boxes[i]], rng, turn_replay)
            xs.append(x), ts.append(t), bs.append(b), ws.append(weight_map(kind, b))
        for i in (rng.integers(0, len(lone[0]), n_lone) if n_lone else ()):
            x, t, b = augment(lone[0][i].astype(np.float32) / 255.0, lone[2][i].astype(np.float32),
                              [list(v) for v in lone[1][i]], rng, True)
            xs.append(x), ts.append(t), bs.append(b), ws.append(weight_map("outside" if outside_configs else "all", b))
        for i in rng.integers(0, len(s_images), n_shoal):
            t0 = s_logits[i].astype(np.float32) if s_logits is not None else zeros
            x, t, b = augment(s_images[i].astype(np.float32) / 255.0, t0, [list(v) for v in s_boxes[i]], rng, True)
            xs.append(x), ts.append(t), bs.append(b), ws.append(weight_map("outside" if s_logits is not None else "none", b))
        x = torch.from_numpy(np.ascontiguousarray(np.stack(xs).transpose(0, 3, 1, 2)))
        t = torch.from_numpy(np.ascontiguousarray(np.stack(ts)))[:, None]
        w = torch.from_numpy(np.stack(ws))[:, None]
        yield x, nets.centre_targets(bs, grid, grid, separate=separate), t, w


def centre_loss(outputs, targets, n_replay):
    """nets.centre_loss with the focal loss divided by the fish count the batch
    would hold if every patch were one of the original mixture (its first
    n_replay patches are): a shoal's many centres would otherwise weigh the
    whole batch's background down, and the background's logits rise (the
    first runs needed a bias shift of -1.4 to -1.5 to recalibrate)."""
    heat, off, size = outputs
    t_heat, t_off, t_size, mask = targets
    p = torch.sigmoid(heat).clamp(1e-4, 1 - 1e-4)
    pos = t_heat.ge(0.999).float()
    pos_loss = (torch.log(p) * (1 - p) ** 2 * pos).sum()
    neg_loss = (torch.log(1 - p) * p ** 2 * (1 - t_heat) ** 4 * (1 - pos)).sum()
    n = (pos[:n_replay].sum() * len(heat) / max(1, n_replay)).clamp(min=1.0)
    m = mask.sum().clamp(min=1.0)
    l_off = (F.l1_loss(off, t_off, reduction="none") * mask).sum() / m
    l_size = (F.l1_loss(size, t_size, reduction="none") * mask).sum() / m
    return -(pos_loss + neg_loss) / n + l_off + 0.1 * l_size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("start")
    ap.add_argument("out")
    ap.add_argument("--cache", required=True)
    ap.add_argument("--shoal", type=int, default=4000, help="shoal patches to render")
    ap.add_argument("--shoal-share", type=float, default=0.375)
    ap.add_argument("--seed", type=int, default=301)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=1e-4)
    ap.add_argument("--distil", type=float, default=1.0, help="weight of the starting network's heat map")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--checkpoint-every", type=int, default=500)
    ap.add_argument("--joint-peaks", action="store_true", help="targets as train_detector.py draws them")
    ap.add_argument("--lone", type=int, default=0, help="lone-fish patches to render (lone_patch)")
    ap.add_argument("--lone-share", type=float, default=0.0)
    ap.add_argument("--distil-configs", default="0,1,2", help="cache configurations the start's heat map anchors")
    ap.add_argument("--turn-replay", action="store_true", help="quarter turns on the cached patches too")
    ap.add_argument("--bright", type=float, default=0.0, help="share of light lone bodies on darker floors")
    ap.add_argument("--negative-shoals", type=float, default=0.0,
                    help="share of shoal patches turned negative (light fish on a dark floor)")
    ap.add_argument("--outside-configs", default="",
                    help="cache configurations (and then the shoal and lone patches) whose map anchors only away from fish")
    args = ap.parse_args()
    torch.set_num_threads(min(4, args.threads))
    nets.seed_everything(args.seed)
    t0 = time.time()
    with mp.Pool(min(4, args.threads)) as pool:
        data = pool.map(shoal_patch, [args.seed * 1_000_000 + i for i in range(args.shoal)], chunksize=32)
    shoal = (np.stack([d[0] for d in data]), [d[1] for d in data])
    if args.negative_shoals > 0:
        pick = np.random.default_rng(args.seed + 5).random(len(shoal[0])) < args.negative_shoals
        shoal[0][pick] = 255 - shoal[0][pick]
    print(f"rendered {args.shoal} shoal patches in {time.time() - t0:.0f}s", flush=True)
    lone = None
    if args.lone:
        with mp.Pool(min(4, args.threads)) as pool:
            data = pool.starmap(lone_patch, [(args.seed * 1_000_000 + 500_000 + i, args.bright) for i in range(args.lone)],
                                chunksize=32)
        lone = [np.stack([d[0] for d in data]), [d[1] for d in data]]
    if not os.path.exists(os.path.join(args.cache, "images.npy")):
        images, boxes, configs = render_set(202, 12000, (0.4, 0.3, 0.1, 0.15), min(4, args.threads))
        os.makedirs(args.cache, exist_ok=True)
        np.save(os.path.join(args.cache, "images.npy"), images)
        np.save(os.path.join(args.cache, "configs.npy"), configs)
        np.save(os.path.join(args.cache, "boxes.npy"), np.array(boxes, dtype=object), allow_pickle=True)
    images = np.load(os.path.join(args.cache, "images.npy"), mmap_mode="r")
    boxes = np.load(os.path.join(args.cache, "boxes.npy"), allow_pickle=True)
    configs = np.load(os.path.join(args.cache, "configs.npy"))
    model = nets.load_exported(nets.CentreNet(), args.start)
    t0 = time.time()
    logits = teacher_logits(model, images)
    print(f"starting network's heat maps of {len(images)} cached patches in {time.time() - t0:.0f}s", flush=True)
    if lone is not None:
        lone.append(teacher_logits(model, lone[0]))
    outside_configs = tuple(int(c) for c in args.outside_configs.split(",") if c)
    if outside_configs:
        shoal = (shoal[0], shoal[1], teacher_logits(model, shoal[0]))
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    rng = np.random.default_rng(args.seed)
    model.train()
    nets.freeze_norm(model)
    step = [0]
    n_replay = args.batch - int(round(args.batch * args.shoal_share))
    distil_configs = tuple(int(c) for c in args.distil_configs.split(",") if c)

    def loss_of(batch):
        x, targets, teach, w = batch
        out = model(x)
        loss = centre_loss(out, targets, n_replay)
        if args.distil > 0 and w.sum() > 0:
            # Cross-entropy above the start's own entropy, summed over the grid
            # and scaled like the focal loss (per fish-sized peak).
            target = torch.sigmoid(teach)
            per = F.binary_cross_entropy_with_logits(out[0], target, reduction="none")
            per = ((per - F.binary_cross_entropy_with_logits(teach, target, reduction="none")) * w).sum(dim=(1, 2, 3))
            anchored = w.flatten(1).amax(dim=1)
            loss = loss + args.distil * per.sum() / anchored.sum().clamp(min=1.0) / 8.0
        step[0] += 1
        if step[0] % args.checkpoint_every == 0:
            torch.save(model.state_dict(), f"{args.out}.{step[0]}.pt")
        return loss

    nets.train_cosine(opt, args.lr, args.steps, batches((images, boxes, configs, logits), shoal, args.batch,
                                                        args.shoal_share, rng, not args.joint_peaks, lone, args.lone_share,
                                                        distil_configs, args.turn_replay, outside_configs), loss_of)
    torch.save(model.state_dict(), args.out + ".pt")
    nets.export_onnx(model, (1, 3, 512, 512), args.out, ["heatmap", "offset", "size"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
