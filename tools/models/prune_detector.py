"""Shrinks a trained CentreNet detector step by step instead of training a
narrow one from nothing: each round drops the least important channels of
the costliest layers (outputs of one layer and the inputs of every layer that
reads it, the dropped channels' mean contribution folded into the readers'
biases), then fine-tunes on freshly rendered patches towards the unpruned
teacher's heat map and the rendered boxes.

    python3 prune_detector.py render DIR --teacher FILE.onnx [--seed N] [--shards N] [--per-shard N]
    python3 prune_detector.py prune OUT_DIR --teacher FILE.onnx --fresh DIR --rounds W1;W2;...
                              [--steps N,N,...] [--init STATE.pt] [--distil W] [--logits W] [--focal W]

render writes shards of 256 x 256 patches (the train_detector.py mixture at
the shares given) with the teacher's heat map of each, so training never
walks one fixed cache many times over; run it beside the training. Each
round of prune is a set of widths ("a,b,c,d,e,head,p16,p8"; a round at the
widths it starts from drops nothing and only fine-tunes); after it the
pruned network's state dict is saved as OUT_DIR/roundK.pt, and its figures
on validation frames (the calibration's own seeds: the share of fish peaks
and of fish-free peaks over the teacher's threshold once the student's heat
bias is shifted as calibrate.py would shift it) are printed.
"""
import argparse
import glob
import os
import time

import numpy as np
import torch
import torch.nn.functional as F

import distil_detector
import nets
import train_detector

PATCH = train_detector.PATCH
REAL_CONFIGS = {"train": 0, "train_clutter": 1, "train_small": 2, "train_real": 3}


# ---------------------------------------------------------------- fresh patches

def render_shards(args):
    torch.set_num_threads(1)
    train_detector.REAL, train_detector.CLUTTER = args.real, args.clutter
    train_detector.SMALL, train_detector.NEGATIVES = args.small, args.negatives
    teacher = nets.load_exported(nets.CentreNet(), args.teacher).eval()
    os.makedirs(args.dir, exist_ok=True)
    # Started again on a folder it wrote before, a renderer goes on after its
    # newest shard: the older ones it dropped must not come back.
    names = [os.path.basename(p) for p in glob.glob(os.path.join(args.dir, "shard*.npz"))]
    done = [int(n[5:13]) % 10_000 for n in names if not n.endswith(".tmp.npz") and int(n[5:13]) // 10_000 == args.seed]
    first = max(done, default=-1) + 1
    for k in range(first, args.shards):
        shard = args.seed * 10_000 + k
        path = os.path.join(args.dir, f"shard{shard:08d}.npz")
        if os.path.exists(path):
            continue
        images, boxes = [], []
        for i in range(args.per_shard):
            # Touching and crossing schools come from their own configuration.
            train_detector.REAL_CONFIG = "train_shoal" if (i % 20) < round(20 * args.shoal) else "train_real"
            img, b = train_detector.make_patch(shard * 1_000 + i)
            images.append(img)
            boxes.append(np.array(b, np.float32).reshape(-1, 4))
        images = np.stack(images)
        with torch.no_grad():
            x = torch.from_numpy(images.astype(np.float32) / 255.0).permute(0, 3, 1, 2)
            logits = teacher(x)[0][:, 0].numpy().astype(np.float16)
        counts = np.array([len(b) for b in boxes], np.int32)
        tmp = path + ".tmp.npz"
        np.savez(tmp, images=images, logits=logits, counts=counts,
                 boxes=np.concatenate(boxes) if counts.sum() else np.zeros((0, 4), np.float32))
        os.replace(tmp, path)
        print(f"shard {shard} ({counts.sum()} fish)", flush=True)
        # The trainer reads each shard when it appears; old ones only fill the disk.
        mine = sorted(glob.glob(os.path.join(args.dir, f"shard{args.seed:04d}*.npz")))
        for old in mine[:-args.keep]:
            os.remove(old)


class FreshPatches:
    """Batches from the newest shards on disk: each shard is read once when it
    appears and kept in a pool of the last `pool` patches; batches draw from
    the pool, so each patch is seen a few times at most while the renderers
    keep up."""

    def __init__(self, folder, pool, rng):
        self.folder, self.pool, self.rng = folder, pool, rng
        self.seen = set()
        self.images = np.zeros((0, PATCH, PATCH, 3), np.uint8)
        self.logits = np.zeros((0, PATCH // 4, PATCH // 4), np.float16)
        self.boxes = []
        self.drawn = 0

    def refresh(self):
        new = [p for p in sorted(glob.glob(os.path.join(self.folder, "shard*.npz"))) if p not in self.seen
               and not p.endswith(".tmp.npz")]
        for p in new:
            self.seen.add(p)
            try:
                d = dict(np.load(p))
            except FileNotFoundError:
                continue  # the renderer already dropped it for a newer one
            ends = np.cumsum(d["counts"])
            boxes = np.split(d["boxes"], ends[:-1])
            self.images = np.concatenate([self.images, d["images"]])[-self.pool:]
            self.logits = np.concatenate([self.logits, d["logits"]])[-self.pool:]
            self.boxes = (self.boxes + [b.tolist() for b in boxes])[-self.pool:]
        return len(new)

    def batch(self, size, jitter=0.1):
        sel = self.rng.choice(len(self.images), size, replace=False)
        self.drawn += size
        x = np.empty((size, PATCH, PATCH, 3), np.uint8)
        t = np.empty((size, PATCH // 4, PATCH // 4), np.float32)
        bb = []
        for k, i in enumerate(sel):
            img, heat, b = self.images[i], self.logits[i], [list(v) for v in self.boxes[i]]
            if self.rng.random() < 0.5:
                img, heat = img[:, ::-1], heat[:, ::-1]
                b = [[PATCH - v[2], v[1], PATCH - v[0], v[3]] for v in b]
            turns = int(self.rng.integers(0, 4))
            x[k], t[k] = np.rot90(img, turns), np.rot90(heat, turns)
            for _ in range(turns):
                b = [[v[1], PATCH - v[2], v[3], PATCH - v[0]] for v in b]
            bb.append(b)
        x = torch.from_numpy(x).permute(0, 3, 1, 2).float().div_(255.0)
        if jitter:
            gain = torch.from_numpy(self.rng.uniform(-jitter, jitter, size).astype(np.float32))
            shift = torch.from_numpy(self.rng.uniform(-jitter / 3, jitter / 3, size).astype(np.float32))
            x = (x * (1 + gain[:, None, None, None]) + shift[:, None, None, None]).clamp_(0, 1)
        return x, nets.centre_targets(bb, PATCH // 4, PATCH // 4), torch.from_numpy(t)[:, None]


# ---------------------------------------------------------------- pruning

# Each layer of a CentreNet and the layers whose outputs it reads.
INPUTS = distil_detector.CENTRE_INPUTS
# Which of CentreNet's widths (a, b, c, d, e, head, p16, p8) each prunable layer has.
WIDTH_OF = {"s2": 0, "s4.0": 1, "s4.1": 1, "s8.0": 2, "s8.1": 2, "s16.0": 3, "s16.1": 3,
            "s32.0": 4, "s32.1": 4, "s32.2": 4, "p4": 5, "head": 5, "p16": 6, "p8": 7}


def widths_of(net):
    w = lambda name: conv_of(net, name).out_channels
    return (w("s2"), w("s4.1"), w("s8.1"), w("s16.1"), w("s32.2"), w("head"), w("p16"), w("p8"))


def centre_net(widths, stem=2, stem_kernel=4):
    a, b, c, d, e, head, q16, q8 = widths
    return nets.CentreNet(widths=(a, b, c, d, e), head=head, pyramid=(q16, q8), stem=stem, stem_kernel=stem_kernel)


conv_of = distil_detector.conv_of


def channel_scores(net, batches, weights):
    """Per prunable layer, each output channel's first-order (Taylor) estimate
    of what removing it costs the training loss, (activation x gradient)
    summed over its map and squared per patch, and its mean activation (what
    the readers' biases take over when it goes)."""
    outs, hooks = {}, []
    for name in WIDTH_OF:
        def keep(m, i, o, name=name):
            o.retain_grad()
            outs[name] = o
        hooks.append(net.get_submodule(name).register_forward_hook(keep))
    score = {n: 0.0 for n in WIDTH_OF}
    mean = {n: 0.0 for n in WIDTH_OF}
    net.train()
    nets.freeze_norm(net)
    for x, targets, teach in batches:
        out = net(x)
        # At the unpruned teacher its own terms are zero, with no gradient:
        # the focal loss on the rendered boxes always counts here.
        loss = sum(tuning_loss(out, targets, teach, dict(weights, focal=max(1.0, weights["focal"]))))
        net.zero_grad()
        loss.backward()
        for name, o in outs.items():
            score[name] = score[name] + (o * o.grad).sum(dim=(2, 3)).pow(2).sum(0).detach()
            mean[name] = mean[name] + o.detach().mean(dim=(0, 2, 3)) / len(batches)
    for h in hooks:
        h.remove()
    net.zero_grad()
    return score, mean


def pruned(net, widths, score, mean):
    """A CentreNet of `widths` that keeps, in every prunable layer, the
    channels of highest score; each reader's weights are sliced to the kept
    inputs and the dropped inputs' mean contribution goes into its bias."""
    keep = {}
    for name, k in WIDTH_OF.items():
        n = widths[k]
        have = conv_of(net, name).out_channels
        if n > have:
            raise ValueError(f"{name}: {n} channels asked, {have} there")
        keep[name] = torch.sort(torch.argsort(-score[name])[:n]).values
    small = centre_net(widths)
    with torch.no_grad():
        for name, inputs in INPUTS.items():
            conv, mod = conv_of(net, name), net.get_submodule(name)
            out = keep.get(name, torch.arange(conv.out_channels))
            w = conv.weight[out]
            extra = torch.zeros(len(out))
            cols = distil_detector.fold_dropped_inputs(w, extra, inputs, keep, mean,
                                                       lambda src: conv_of(net, src).out_channels)
            s_conv, s_mod = conv_of(small, name), small.get_submodule(name)
            s_conv.weight.copy_(w[:, torch.cat(cols)] if cols else w)
            if isinstance(mod, nets.ConvBNReLU):
                bn, s_bn = mod[1], s_mod[1]
                s_bn.weight.copy_(bn.weight[out])
                s_bn.running_mean.copy_(bn.running_mean[out])
                s_bn.running_var.copy_(bn.running_var[out])
                # A constant added before the normalisation shifts its output by gamma / sigma times it.
                s_bn.bias.copy_(bn.bias[out] + extra * bn.weight[out] / (bn.running_var[out] + bn.eps).sqrt())
            else:
                s_conv.bias.copy_(conv.bias[out] + extra)
    return small


def distil_loss(heat, teach):
    """Cross-entropy of the student's centre map towards the teacher's, less
    the teacher's own entropy, per patch summed over the grid and scaled like
    the focal loss."""
    target = torch.sigmoid(teach)
    per = F.binary_cross_entropy_with_logits(heat, target, reduction="none").sum(dim=(1, 2, 3))
    per = per - F.binary_cross_entropy_with_logits(teach, target, reduction="none").sum(dim=(1, 2, 3))
    return per.mean() / 8.0


class Validation:
    """The calibration's own validation frames (calibrate.py's seeds and
    mixture), rendered once: after each round the student's heat bias is
    shifted as calibrate.py would shift it, and what passes is counted."""

    def __init__(self, frames, threshold, distractor_rate):
        import calibrate
        import render
        self.calibrate = calibrate
        self.threshold, self.rate = threshold, distractor_rate
        self.frames = []
        for i in range(frames):
            config = "train_clutter" if i % 2 else "train"
            h, w = [(480, 640), (512, 512), (384, 512)][i % 3]
            self.frames.append(render.render_frame(calibrate.SEED_BASE + i, h, w, config,
                                                   distractor_only=i % 5 == 4))

    def shift(self, net):
        net.eval()
        fish, false, empty = self.calibrate.peak_logits(net, self.frames)
        n_empty = sum(1 for _, boxes in self.frames if not boxes)
        target = self.calibrate.calibrated_target(fish, false, empty, n_empty, self.threshold, self.rate)
        t = np.log(self.threshold / (1 - self.threshold))
        truths = sum(len(b) for _, b in self.frames)
        return target - t, {"fish": int((fish > target).sum()) / max(1, truths), "false": int((false > target).sum()),
                            "empty": int((empty > target).sum()), "raw_fish": int((fish > t).sum()) / max(1, truths),
                            "raw_empty": int((empty > t).sum()), "frames_empty": n_empty}


def tuning_loss(out, targets, teach, weights):
    """The rendered boxes' terms (the focal loss on the heat map weighted by
    weights["focal"], L1 on offset and size at the centres) and the teacher's
    (cross-entropy towards its fish-centre probabilities and the squared
    difference of the logits above -8). The teacher's heat map carries the
    profile's calibration, which sits below what the focal loss alone pulls a
    network to; matching its logits is what keeps the background as quiet."""
    heat, off, size = out
    t_heat, t_off, t_size, mask = targets
    n = mask.sum().clamp(min=1.0)
    boxes = (F.l1_loss(off, t_off, reduction="none") * mask).sum() / n
    boxes = boxes + 0.1 * (F.l1_loss(size, t_size, reduction="none") * mask).sum() / n
    if weights["focal"]:
        boxes = boxes + weights["focal"] * nets.focal_loss(heat, t_heat)
    teacher = weights["distil"] * distil_loss(heat, teach)
    if weights["logits"]:
        teacher = teacher + weights["logits"] * (heat.clamp(min=-8.0) - teach.clamp(min=-8.0)).pow(2).mean()
    return boxes, teacher


def fine_tune(net, fresh, steps, batch, lr, weights, ema, log_every=50):
    opt = torch.optim.AdamW([p for p in net.parameters() if p.requires_grad], lr=lr, weight_decay=1e-4)
    average = distil_detector.Average(net, ema) if ema else None
    start, avg = time.time(), None
    net.train()
    nets.freeze_norm(net)
    warm = max(1, steps // 20)
    for step in range(steps):
        if step % 10 == 0:
            fresh.refresh()
        g = lr * 0.5 * (1 + np.cos(np.pi * step / steps)) + 1e-5
        for group in opt.param_groups:
            group["lr"] = g * min(1.0, (step + 1) / warm)
        x, targets, teach = fresh.batch(batch)
        out = net(x)
        boxes_loss, teacher_loss = tuning_loss(out, targets, teach, weights)
        loss = boxes_loss + teacher_loss
        opt.zero_grad()
        loss.backward()
        opt.step()
        if average:
            average.update(net)
        now = np.array([boxes_loss.item(), teacher_loss.item()])
        avg = now if avg is None else 0.98 * avg + 0.02 * now
        if (step + 1) % log_every == 0:
            print(f"  step {step + 1}: boxes {avg[0]:.3f} teacher {avg[1]:.3f} ({time.time() - start:.0f}s, "
                  f"{fresh.drawn / max(1, len(fresh.seen) * 256):.2f} draws per rendered patch)", flush=True)
    return average.model if average else net


def prune(args):
    torch.set_num_threads(args.threads)
    nets.seed_everything(args.seed)
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.out, exist_ok=True)
    fresh = FreshPatches(args.fresh, args.pool, rng)
    while fresh.refresh() == 0 or len(fresh.images) < 4 * args.batch:
        time.sleep(5)
    net = nets.load_exported(nets.CentreNet(), args.teacher)
    if args.init:
        saved = torch.load(args.init)
        net = nets.network_of(saved)
        net.load_state_dict(saved)
    weights = {"focal": args.focal, "distil": args.distil, "logits": args.logits}
    check = Validation(args.frames, args.threshold, args.distractor_rate) if args.frames else None
    rounds = [tuple(int(v) for v in r.split(",")) for r in args.rounds.split(";") if r]
    steps = [int(v) for v in args.steps.split(",")]
    for k, widths in enumerate(rounds, 1):
        t0 = time.time()
        fresh.refresh()
        score, mean = channel_scores(net, [fresh.batch(args.batch, 0) for _ in range(args.score_batches)], weights)
        net = pruned(net, widths, score, mean)
        macs = nets.multiply_adds(net, (1, 3, 512, 512)) / 1e6
        print(f"round {k}: widths {widths}, {macs:.1f} MMAC per 512 x 512 view", flush=True)
        if check and args.check_before:
            shift, fig = check.shift(net)
            print(f"round {k} pruned, before tuning: validation {fig}, shift {shift:+.3f}", flush=True)
        n = steps[min(k - 1, len(steps) - 1)]
        net = fine_tune(net, fresh, n, args.batch, args.lr, weights, args.ema)
        path = os.path.join(args.out, f"round{k}.pt")
        torch.save(net.state_dict(), path)
        line = f"round {k}: {macs:.1f} MMAC, {n} steps ({time.time() - t0:.0f}s)"
        if check:
            shift, fig = check.shift(net)
            line += f"; validation at the teacher's logit scale and calibrated (shift {shift:+.3f}): {fig}"
        print(line, flush=True)
        print(f"saved {path}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("render")
    r.add_argument("dir")
    r.add_argument("--teacher", required=True)
    r.add_argument("--seed", type=int, default=501)
    r.add_argument("--shards", type=int, default=200)
    r.add_argument("--per-shard", type=int, default=256)
    r.add_argument("--keep", type=int, default=30, help="newest shards of this seed kept on disk")
    # The teacher recipe's later stages: cluttered tanks, small fish, fish-free patches, and real tanks.
    r.add_argument("--real", type=float, default=0.25)
    r.add_argument("--clutter", type=float, default=0.5)
    r.add_argument("--small", type=float, default=0.15)
    r.add_argument("--negatives", type=float, default=0.3)
    r.add_argument("--shoal", type=float, default=0.0, help="share of the real-tank patches drawn as schools")
    p = sub.add_parser("prune")
    p.add_argument("out")
    p.add_argument("--teacher", required=True)
    p.add_argument("--fresh", required=True, help="folder the renderers write shards into")
    p.add_argument("--rounds", required=True, help="widths a,b,c,d,e,head,p16,p8 of each round, ';' between")
    p.add_argument("--steps", default="400", help="fine-tuning steps per round (the last given repeats)")
    p.add_argument("--batch", type=int, default=32)
    p.add_argument("--lr", type=float, default=5e-4)
    p.add_argument("--distil", type=float, default=1.0, help="weight of the cross-entropy towards the teacher")
    p.add_argument("--logits", type=float, default=1.0, help="weight of the squared logit difference")
    p.add_argument("--focal", type=float, default=0.0, help="weight of the focal loss on the rendered boxes")
    p.add_argument("--init", default=None, help="state dict of an already pruned network to go on from")
    p.add_argument("--ema", type=float, default=0.99)
    p.add_argument("--pool", type=int, default=4096, help="newest patches batches draw from")
    p.add_argument("--score-batches", type=int, default=8)
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--seed", type=int, default=601)
    p.add_argument("--frames", type=int, default=1000, help="calibration frames checked after each round")
    p.add_argument("--check-before", action="store_true", help="also check each round before its tuning")
    p.add_argument("--threshold", type=float, default=0.15)
    p.add_argument("--distractor-rate", type=float, default=1.0)
    args = ap.parse_args()
    if args.mode == "render":
        render_shards(args)
    else:
        prune(args)


if __name__ == "__main__":
    main()
