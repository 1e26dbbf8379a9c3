"""Trains the temporal detector's network (six input planes) and exports it.

    python3 train_temporal.py OUT.onnx --view side|top [--seed N] [--seconds S]
        [--init-exported START.onnx --hard-negatives N --hard-keep K --peak-margin W]

Each sample is the last frame of a short clip of a static tank with a fish
that moves (or rests), with per-frame camera noise and now and then a moving
piece of debris or a flicker of the light. The six planes are built as the
detector builds them: RGB, the long residual against the mean of the stored
grey images, the short residual against the previous one, and the prior spot
around where the track is expected (or nothing).

A fine-tune can mine hard negatives: it renders many clips without a fish,
scores them with the starting network, and trains on the ones whose heat map
peaks highest beside the usual clips. It can mine hard positives the same way:
clips of a fish (by default a still one) whose cells near the fish the starting
network scores lowest. A margin term then pushes the strongest
cell away from every fish below one probability (and the fish's own cell above
another; by default 0.1 and 0.4 for the top view's threshold of 0.22, 0.015 and
0.1 for the side view's 0.035), since one strong peak is what turns into a
false detection.

A fine-tune can also hold on to what its start got right (--anchor,
--anchor-peaks): the start's heat maps on every training clip are kept, and
the fish cells may not fall below them nor the cells away from fish rise
above them, so quieting the mined clips does not cost the fish it found or
wake other clips. --clip-cache keeps the rendered and mined clips (and those
heat maps) for rounds that differ only in how they train.
"""
import argparse
import math
import multiprocessing as mp
import os
import time

import numpy as np
import torch

import nets
# The clips (and their seeds and thresholds) live apart from the training framework.
from temporal_clips import (HELDOUT_SEEDS, PATCH, THRESHOLDS, VALIDATION_SEEDS, gray_of,  # noqa: F401
                            make_clip, paint_plain, plain_body, prior_plane)

# The margin term's probabilities per view: the strongest cell away from a
# fish stays below the first, the fish's own cell above the second. They
# bracket the view's confidence threshold (top 0.22, side 0.035).
MARGIN_PROBS = {"top": (0.1, 0.4), "side": (0.015, 0.1)}
# The light network's widths here: a narrower stem keeps it within a tenth of
# the full network's multiply-adds on six planes.
LIGHT_WIDTHS = (12, 32, 48, 64)


def network(arch):
    return nets.CentreNet(cin=6) if arch == "full" else nets.LightCentreNet(cin=6, widths=LIGHT_WIDTHS)


def render_clips(jobs, workers, half_priors):
    """Planes (N,5,H,W) uint8, prior planes (N,H,W) and box lists of the clips in `jobs`."""
    planes = np.zeros((len(jobs), 5, PATCH, PATCH), np.uint8)
    priors = np.zeros((len(jobs), PATCH, PATCH), np.float16 if half_priors else np.float32)
    boxes = []
    with mp.Pool(workers) as pool:
        for i, d in enumerate(pool.imap(make_clip, jobs, chunksize=32)):
            planes[i], priors[i] = d[0], d[1]
            boxes.append(d[2])
    return planes, priors, boxes


def peaks_of(model, planes, priors, batch=32):
    """The strongest heat-map probability of each clip under `model` (evaluation mode)."""
    model.eval()
    out = np.zeros(len(planes), np.float32)
    with torch.no_grad():
        for s in range(0, len(planes), batch):
            x = np.concatenate([planes[s:s + batch].astype(np.float32) / 255.0,
                                priors[s:s + batch][:, None].astype(np.float32)], 1)
            heat = model(torch.from_numpy(x))[0]
            out[s:s + batch] = torch.sigmoid(heat.flatten(1).max(1).values).numpy()
    return out


def fish_scores(model, planes, priors, boxes, batch=32):
    """The strongest heat-map logit within half a fish length of each clip's fish (as a found fish is counted)."""
    model.eval()
    out = np.full(len(planes), -30.0, np.float32)
    g = PATCH // 4
    ys, xs = np.mgrid[0:g, 0:g] * 4 + 2
    with torch.no_grad():
        for s in range(0, len(planes), batch):
            x = np.concatenate([planes[s:s + batch].astype(np.float32) / 255.0,
                                priors[s:s + batch][:, None].astype(np.float32)], 1)
            heat = model(torch.from_numpy(x))[0][:, 0].numpy()
            for k in range(len(heat)):
                if not boxes[s + k]:
                    continue
                b = boxes[s + k][0]
                near = np.hypot(xs - (b[0] + b[2]) / 2, ys - (b[1] + b[3]) / 2) <= 0.5 * max(b[2] - b[0], b[3] - b[1], 8.0)
                if near.any():
                    out[s + k] = heat[k][near].max()
    return out


def margin_loss(heat, t_heat, mask, probs):
    """Hinge on the strongest logit away from any fish (below probs[0]) and on
    each fish's own centre logit (above probs[1]), per clip."""
    neg, pos = (math.log(q / (1 - q)) for q in probs)
    away = heat.masked_fill(t_heat > 0.05, -30.0).flatten(1).max(1).values
    loss = torch.relu(away - neg).mean()
    has = mask.flatten(1).sum(1) > 0
    if bool(has.any()):
        centre = (heat.masked_fill(mask < 0.5, 30.0)).flatten(1).min(1).values
        loss = loss + torch.relu(pos - centre[has]).mean()
    return loss


def anchor_loss(heat, start, t_heat):
    """Keeps what the starting network got right: the cells at each fish's
    core no weaker than the start's logits, and the cells away from every
    fish no stronger (squared logit differences; cells where both are far
    below zero count for nothing)."""
    core = (t_heat > 0.3) & (start > -6.0)
    below = torch.relu(start - heat) * core
    away = (t_heat <= 0.05) & (torch.maximum(heat, start) > -6.0)
    above = torch.relu(heat - start) * away
    return (below ** 2).sum() / core.sum().clamp(min=1) + (above ** 2).sum() / away.sum().clamp(min=1)


def peak_anchor_loss(heat, start, t_heat, floor=-4.0):
    """The same per clip on the cells that decide a clip's figures: the
    strongest cell away from every fish no stronger than the start's (or
    than `floor`), the strongest cell at a fish's core no weaker."""
    far = t_heat > 0.05
    away = heat.masked_fill(far, -30.0).flatten(1).max(1).values
    held = start.masked_fill(far, -30.0).flatten(1).max(1).values.clamp(min=floor)
    loss = (torch.relu(away - held) ** 2).mean()
    core = t_heat > 0.3
    has = core.flatten(1).any(1)
    if bool(has.any()):
        near = heat.masked_fill(~core, -30.0).flatten(1).max(1).values
        kept = start.masked_fill(~core, -30.0).flatten(1).max(1).values
        loss = loss + (torch.relu(kept - near)[has] ** 2).mean()
    return loss


def start_heat(model, planes, priors, batch=32):
    """The heat-map logits (N,H/4,W/4, half precision) of `model` on the clips."""
    model.eval()
    out = np.zeros((len(planes), PATCH // 4, PATCH // 4), np.float16)
    with torch.no_grad():
        for s in range(0, len(planes), batch):
            x = np.concatenate([planes[s:s + batch].astype(np.float32) / 255.0,
                                priors[s:s + batch][:, None].astype(np.float32)], 1)
            out[s:s + batch] = model(torch.from_numpy(x))[0][:, 0].clamp(-30, 30).numpy()
    return out


def render_and_mine(args, model, jobs, hard_jobs, pos_jobs, half, t0):
    """The training clips: rendered, then the mined fish-free and fish clips beside them (and the starting
    network's heat maps on all of them when the anchor term is on)."""
    planes, priors, boxes = render_clips(jobs, args.workers, half)
    if args.no_prior:
        priors[:] = 0
    print(f"rendered {args.samples} clips in {time.time() - t0:.0f}s", flush=True)
    if hard_jobs:
        if not args.init_exported:
            raise SystemExit("--hard-negatives scores with the starting network: give --init-exported")
        torch.set_num_threads(min(6, args.threads))
        keep = min(args.hard_keep or len(hard_jobs), len(hard_jobs))
        firing = 0
        hpk = np.zeros(0, np.float32)
        hplanes = np.zeros((0, 5, PATCH, PATCH), np.uint8)
        hpriors = np.zeros((0, PATCH, PATCH), priors.dtype)
        # Rendered and scored in slices; only the highest `keep` so far stay in memory.
        for s in range(0, len(hard_jobs), 1000):
            cp, cpr, _ = render_clips(hard_jobs[s:s + 1000], args.workers, half)
            if args.no_prior:
                cpr[:] = 0
            pk = peaks_of(model, cp, cpr)
            firing += int((pk >= THRESHOLDS[args.view]).sum())
            hpk = np.concatenate([hpk, pk])
            order = np.argsort(-hpk, kind="stable")[:keep]
            hplanes = np.concatenate([hplanes, cp])[order]
            hpriors = np.concatenate([hpriors, cpr])[order]
            hpk = hpk[order]
            del cp, cpr
        print(f"mined {keep} of {len(hard_jobs)} fish-free clips: peaks {hpk.min():.3f}..{hpk.max():.3f} "
              f"({firing} of all at or above {THRESHOLDS[args.view]}) in {time.time() - t0:.0f}s", flush=True)
        planes = np.concatenate([planes, hplanes])
        priors = np.concatenate([priors, hpriors])
        boxes += [[] for _ in range(keep)]
    if pos_jobs:
        if not args.init_exported:
            raise SystemExit("--hard-positives scores with the starting network: give --init-exported")
        keep = min(args.hard_pos_keep or len(pos_jobs), len(pos_jobs))
        logit = math.log(THRESHOLDS[args.view] / (1 - THRESHOLDS[args.view]))
        missed = 0
        ppk = np.zeros(0, np.float32)
        pplanes = np.zeros((0, 5, PATCH, PATCH), np.uint8)
        ppriors = np.zeros((0, PATCH, PATCH), priors.dtype)
        pboxes = []
        for s in range(0, len(pos_jobs), 1000):
            cp, cpr, cb = render_clips(pos_jobs[s:s + 1000], args.workers, half)
            if args.no_prior:
                cpr[:] = 0
            pk = fish_scores(model, cp, cpr, cb)
            missed += int((pk < logit).sum())
            ppk = np.concatenate([ppk, pk])
            pboxes += cb
            # With --hard-pos-found only fish the start finds compete: the weakest of those, kept found.
            order = np.argsort(np.where(ppk >= logit, ppk, np.inf) if args.hard_pos_found else ppk, kind="stable")[:keep]
            pplanes = np.concatenate([pplanes, cp])[order]
            ppriors = np.concatenate([ppriors, cpr])[order]
            pboxes = [pboxes[i] for i in order]
            ppk = ppk[order]
            del cp, cpr
        print(f"mined {keep} of {len(pos_jobs)} fish clips: fish logits {ppk.min():.2f}..{ppk.max():.2f} "
              f"({missed} of all below {THRESHOLDS[args.view]}) in {time.time() - t0:.0f}s", flush=True)
        planes = np.concatenate([planes, pplanes])
        priors = np.concatenate([priors, ppriors])
        boxes += pboxes
    start = None
    if args.anchor > 0 or args.anchor_peaks > 0:
        if not args.init_exported:
            raise SystemExit("--anchor keeps the starting network's heat maps: give --init-exported")
        start = start_heat(model, planes, priors)
        print(f"scored {len(planes)} clips with the starting network in {time.time() - t0:.0f}s", flush=True)
    return planes, priors, boxes, start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--view", choices=["side", "top"], required=True)
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--steps", type=int, default=1800)
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--shape", default=None, help="export shape WxH")
    ap.add_argument("--arch", choices=sorted(nets.ARCHS), default="full")
    ap.add_argument("--configs", default="train", help="renderer configurations, taken in turn")
    ap.add_argument("--init-exported", help="an exported network of the same kind to start from (normalisation frozen)")
    ap.add_argument("--fish-rate", type=float, default=0.88, help="share of clips with a fish")
    ap.add_argument("--plain-rate", type=float, default=0.0,
                    help="share of the training clips whose fish is a plain body on a light floor")
    ap.add_argument("--still-rate", type=float, default=0.2,
                    help="share of the training clips' fish that do not move between the frames")
    ap.add_argument("--hard-negatives", type=int, default=0,
                    help="clips without a fish to render and score with the starting network")
    ap.add_argument("--hard-keep", type=int, default=0, help="how many of the highest-peaking ones to train on")
    ap.add_argument("--plain-aspect", default="0.25,0.4", help="LO,HI width over length of the plain bodies")
    ap.add_argument("--hard-configs", default=None, help="renderer configurations of the mined clips")
    ap.add_argument("--hard-pair-rate", type=float, default=0.0,
                    help="share of the mined clips with a still blob and something touching it")
    ap.add_argument("--hard-plain-rate", type=float, default=0.0,
                    help="share of the mined clips with a still, round plain blob on a light floor")
    ap.add_argument("--hard-thread-rate", type=float, default=0.0,
                    help="share of the mined clips with short thin threads on a smooth, light floor")
    ap.add_argument("--hard-positives", type=int, default=0,
                    help="clips with a fish to render and score with the starting network")
    ap.add_argument("--hard-pos-keep", type=int, default=0, help="how many of the lowest-scoring ones to train on")
    ap.add_argument("--hard-pos-found", action="store_true",
                    help="keep the lowest-scoring of the fish the starting network finds instead")
    ap.add_argument("--hard-pos-still", type=float, default=1.0, help="share of still fish among them")
    ap.add_argument("--no-prior", action="store_true",
                    help="train with the prior plane empty, as a profile that switches the prior off runs")
    ap.add_argument("--peak-margin", type=float, default=0.0, help="weight of the margin term on the strongest cell")
    ap.add_argument("--margin-probs", default=None, help="NEG,POS probabilities of the margin term")
    ap.add_argument("--half-priors", action="store_true", help="keep the prior planes in half precision")
    ap.add_argument("--ema", type=float, default=0.0, help="decay of the weights' moving average the export takes")
    ap.add_argument("--anchor", type=float, default=0.0,
                    help="weight of the term that keeps the starting network's fish and quiet cells (anchor_loss)")
    ap.add_argument("--anchor-peaks", type=float, default=0.0,
                    help="weight of the same on each clip's strongest cells (peak_anchor_loss)")
    ap.add_argument("--clip-cache", help="an .npz of the rendered and mined clips: written once, then read by "
                                         "runs with the same clip arguments")
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--workers", type=int, default=6)
    args = ap.parse_args()
    torch.set_num_threads(min(6, args.threads))
    nets.seed_everything(args.seed)
    t0 = time.time()
    configs = args.configs.split(",")
    aspect = tuple(float(v) for v in args.plain_aspect.split(","))
    jobs = [(args.seed * 1_000_000 + i, args.view, PATCH, PATCH, configs[i % len(configs)], args.fish_rate,
             args.plain_rate, aspect, args.still_rate) for i in range(args.samples)]
    hard_configs = (args.hard_configs or args.configs).split(",")
    hard_jobs = [(args.seed * 1_000_000 + 500_000 + i, args.view, PATCH, PATCH, hard_configs[i % len(hard_configs)], 0.0,
                  args.hard_plain_rate, aspect, 0.2, args.hard_pair_rate, args.hard_thread_rate) for i in range(args.hard_negatives)]
    pos_jobs = [(args.seed * 1_000_000 + 800_000 + i, args.view, PATCH, PATCH, hard_configs[i % len(hard_configs)], 1.0,
                 0.0, aspect, args.hard_pos_still) for i in range(args.hard_positives)]
    if args.hard_positives > 200_000 or args.hard_negatives > 300_000:
        raise SystemExit("mined clips' seeds would overlap")
    if args.samples > 500_000 or args.hard_negatives > 500_000 or (args.seed + 1) * 1_000_000 + 5_000_000 > HELDOUT_SEEDS:
        raise SystemExit("training seeds would reach the held-out clips' seeds")
    # Threads on a plain floor draw from seed + 17,000,000, touching pairs from seed + 13,000,000, plain bodies from seed + 9,000,000, the clips themselves
    # from seed + 5,000,000.
    if (args.seed + 1) * 1_000_000 + 17_000_000 > VALIDATION_SEEDS:
        raise SystemExit("training seeds would reach the validation clips' seeds")
    probs = MARGIN_PROBS[args.view]
    if args.margin_probs:
        probs = tuple(float(v) for v in args.margin_probs.split(","))
    half = args.half_priors or args.arch == "light"
    # The light network's recipe keeps the prior planes in half precision (half the memory); the
    # full one's in single, as it was trained, unless asked otherwise.
    model = network(args.arch)
    if args.init_exported:
        nets.load_exported(model, args.init_exported)
    # What decides the clips (and the start's heat maps on them): a cache made by other arguments is refused.
    clip_key = repr((jobs, hard_jobs, pos_jobs, args.hard_keep, args.hard_pos_keep, args.no_prior, half,
                     args.init_exported, args.anchor > 0 or args.anchor_peaks > 0)
                    + (("found",) if args.hard_pos_found else ()))
    if args.clip_cache and os.path.exists(args.clip_cache):
        cached = np.load(args.clip_cache, allow_pickle=True)
        if str(cached["key"]) != clip_key:
            raise SystemExit(f"{args.clip_cache} holds clips made by other arguments")
        planes, priors, boxes = cached["planes"], cached["priors"], list(cached["boxes"])
        start = cached["start"] if args.anchor > 0 or args.anchor_peaks > 0 else None
        print(f"read {len(planes)} clips from {args.clip_cache}", flush=True)
    else:
        planes, priors, boxes, start = render_and_mine(args, model, jobs, hard_jobs, pos_jobs, half, t0)
        if args.clip_cache:
            tmp = args.clip_cache + ".tmp.npz"
            listed = np.empty(len(boxes), object)
            for i, b in enumerate(boxes):
                listed[i] = b
            np.savez(tmp, key=clip_key, planes=planes, priors=priors, boxes=listed,
                     start=start if start is not None else np.zeros(0))
            os.replace(tmp, args.clip_cache)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    rng = np.random.default_rng(args.seed)
    model.train()
    if args.init_exported:
        nets.freeze_norm(model)

    average = None
    if args.ema:
        from distil_detector import Average
        average = Average(model, args.ema)

    def loss_of(sel):
        if average:
            average.update(model)  # the weights after the step before
        x = np.concatenate([planes[sel].astype(np.float32) / 255.0, priors[sel][:, None].astype(np.float32)], 1)
        bb = [list(boxes[i]) for i in sel]
        held = start[sel].astype(np.float32) if start is not None else None
        for k in range(len(sel)):
            if rng.random() < 0.5:
                x[k] = x[k, :, :, ::-1]
                bb[k] = [[PATCH - v[2], v[1], PATCH - v[0], v[3]] for v in bb[k]]
                if held is not None:
                    held[k] = held[k, :, ::-1]
        t = nets.centre_targets(bb, PATCH // 4, PATCH // 4)
        out = model(torch.from_numpy(np.ascontiguousarray(x)))
        loss = nets.centre_loss(out, t)
        if args.peak_margin > 0:
            loss = loss + args.peak_margin * margin_loss(out[0], t[0], t[3], probs)
        if held is not None:
            held = torch.from_numpy(np.ascontiguousarray(held))[:, None]
            if args.anchor > 0:
                loss = loss + args.anchor * anchor_loss(out[0], held, t[0])
            if args.anchor_peaks > 0:
                loss = loss + args.anchor_peaks * peak_anchor_loss(out[0], held, t[0])
        return loss

    nets.train_cosine(opt, args.lr, args.steps, nets.shuffled_batches(len(planes), args.batch, rng), loss_of)
    if average:
        average.update(model)
        model = average.model
    torch.save(model.state_dict(), args.out + ".pt")
    w, h = (704, 352) if args.view == "side" else (320, 320)
    if args.shape:
        w, h = (int(v) for v in args.shape.split("x"))
    nets.export_onnx(model, (1, 6, h, w), args.out, ["heatmap", "offset", "size"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
