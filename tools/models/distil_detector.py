"""Trains the light fish detector from rendered patches and from the heat maps
of a trained full-size detector (its teacher), and exports it as ONNX.

    python3 distil_detector.py OUT.onnx --teacher FILE.onnx [--seed N] [--steps N] [--samples N]
                               [--real SHARE] [--clutter SHARE] [--small SHARE] [--negatives SHARE]
                               [--cache DIR] [--batch N] [--lr LR] [--distil W] [--init STATE.pt]

The patches are rendered once (256 x 256, the mixture of train_detector.py)
and, with --cache, kept on disk for the next run; the teacher's heat map of
every patch is computed once beside them. Each step is the focal loss on the
rendered boxes plus, on patches of the plain and cluttered configurations,
the cross-entropy towards the teacher's fish-centre probabilities: dense
targets that converge far faster than sparse centres. Real-tank patches
(schools, larvae, touching fish), which the teacher never saw, learn from
their boxes only. Flips and quarter turns keep every patch fresh; the
teacher's map turns with it.

With --fresh-workers N, N processes render new patches (and the teacher's
maps of them) all through the run, and each replaces the oldest patch of the
pool the batches are drawn from (the cache's patches first), so that a long
run does not see one fixed set of patches dozens of times; --shoal and
--lone add detector_patches.py's touching schools and single fish to their
mixture, --distil-all puts the teacher's term on every configuration (a
teacher that learned real tanks), --empty-weight weighs it more on fish-free
patches, and --minutes lays the schedule over a span of time rather than of
steps (the machine is shared: steps take as long as it lets them).
"""
import argparse
import multiprocessing as mp
import os
import sys
import time

import numpy as np

try:
    import torch
except ImportError:
    sys.exit("distil_detector.py trains with torch, which this interpreter lacks: install Debian's "
             "python3-torch (apt-get install python3-torch) and run it with /usr/bin/python3; nothing was written")
import torch.nn.functional as F

import nets
from detector_patches import CONFIG_IDS, PATCH, lone_patch, make_patch, render_set, shoal_patch

def teacher_logits(path, images, batch=32):
    teacher = nets.load_exported(nets.CentreNet(), path)
    teacher.eval()
    out = np.zeros((len(images), PATCH // 4, PATCH // 4), np.float16)
    with torch.no_grad():
        for s in range(0, len(images), batch):
            x = torch.from_numpy(images[s:s + batch].astype(np.float32) / 255.0).permute(0, 3, 1, 2)
            out[s:s + batch] = teacher(x)[0][:, 0].numpy().astype(np.float16)
    return out


def fresh_worker(wid, seed, shares, shoal, lone, teacher_path, queue, chunk=32):
    """Renders patches without end, each seed used once, and sends them with
    the teacher's maps of them in chunks: a share `shoal` of touching schools,
    `lone` of single fish on plain floors (detector_patches.py's two kinds), the
    rest the mixture of make_patch. One thread each: the training keeps the
    others."""
    torch.set_num_threads(1)
    teacher = nets.load_exported(nets.CentreNet(), teacher_path).eval()
    rng = np.random.default_rng(seed * 1000 + wid)
    n = 0
    while True:
        images, boxes, configs = [], [], []
        for _ in range(chunk):
            # Far from the calibration's (610 M) and the held-out frames' (880 M) seeds.
            s = seed * 10_000_000 + wid * 1_000_000 + n
            n += 1
            r = rng.random()
            if r < shoal:
                img, b = shoal_patch(s)
                c = CONFIG_IDS["train_shoal"]
            elif r < shoal + lone:
                img, b = lone_patch(s)
                c = CONFIG_IDS["lone"]
            else:
                img, b, c = make_patch((s, shares))
            images.append(img)
            boxes.append(b)
            configs.append(c)
        images = np.stack(images)
        x = torch.from_numpy(images.astype(np.float32) / 255.0).permute(0, 3, 1, 2)
        with torch.no_grad():
            logits = teacher(x)[0][:, 0].numpy().astype(np.float16)
        queue.put((images, boxes, np.array(configs, np.int8), logits))


class FreshPool:
    """Patches the training draws its batches from, the oldest replaced by
    freshly rendered ones as the workers send them, so that the network does
    not learn one fixed set of patches by heart."""

    def __init__(self, images, boxes, configs, logits, size, workers, args, shares):
        size = max(size, len(images))
        self.images = np.empty((size,) + images.shape[1:], np.uint8)
        self.logits = np.empty((size,) + logits.shape[1:], np.float16)
        self.configs = np.zeros(size, np.int8)
        self.boxes = [None] * size
        n = len(images)
        self.images[:n], self.logits[:n], self.configs[:n] = images, logits, configs
        self.boxes[:n] = boxes
        self.filled, self.next, self.fresh = n, n % size, 0
        ctx = mp.get_context("spawn")
        self.queue = ctx.Queue(maxsize=4 * workers)
        self.procs = [ctx.Process(target=fresh_worker, daemon=True,
                                  args=(w, args.seed, shares, args.shoal, args.lone, args.teacher, self.queue))
                      for w in range(workers)]
        for p in self.procs:
            p.start()

    def take_fresh(self):
        import queue
        while True:
            try:
                images, boxes, configs, logits = self.queue.get_nowait()
            except queue.Empty:
                return
            for k in range(len(images)):
                i = self.next
                self.images[i], self.logits[i], self.configs[i], self.boxes[i] = images[k], logits[k], configs[k], boxes[k]
                self.next = (i + 1) % len(self.images)
                self.filled = max(self.filled, i + 1)
                self.fresh += 1

    def stop(self):
        for p in self.procs:
            p.terminate()


def augment_batch(images, boxes, logits, sel, rng):
    """The patches `sel`, each flipped with probability 1/2 and then turned by
    0-3 quarter turns (the teacher's map and the boxes with it)."""
    x = np.empty((len(sel),) + images.shape[1:], np.uint8)
    t = np.empty((len(sel),) + logits.shape[1:], np.float32)
    bb = []
    for k, i in enumerate(sel):
        img, heat = images[i], logits[i]
        b = [list(v) for v in boxes[i]]
        if rng.random() < 0.5:
            img, heat = img[:, ::-1], heat[:, ::-1]
            b = [[PATCH - v[2], v[1], PATCH - v[0], v[3]] for v in b]
        turns = int(rng.integers(0, 4))
        x[k], t[k] = np.rot90(img, turns), np.rot90(heat, turns)
        bb.append(turn_boxes(b, turns))
    return x, t, bb


def pool_batches(pool, batch, rng, jitter, distil_all, empty_weight):
    """Batches drawn at random from a FreshPool, new patches taken in before each."""
    while True:
        pool.take_fresh()
        sel = rng.integers(0, pool.filled, batch)
        x, t, bb = augment_batch(pool.images, pool.boxes, pool.logits, sel, rng)
        light = np.zeros((batch, 2), np.float32)
        if jitter:
            light[:, 0] = rng.uniform(-jitter, jitter, batch)
            light[:, 1] = rng.uniform(-jitter / 3, jitter / 3, batch)
        configs = pool.configs[sel]
        w = np.ones(batch, np.float32) if distil_all else (configs != CONFIG_IDS["train_real"]).astype(np.float32)
        # Fish-free patches: where a student's background is loudest.
        w[np.array([not b for b in bb])] *= empty_weight
        yield torch.from_numpy(x).permute(0, 3, 1, 2).contiguous(), torch.from_numpy(light), \
            nets.centre_targets(bb, PATCH // 4, PATCH // 4), torch.from_numpy(t)[:, None], torch.from_numpy(w)


def turn_boxes(b, k):
    """Boxes (corner form) of a patch turned k quarter turns as np.rot90 turns it."""
    for _ in range(k % 4):
        b = [[v[1], PATCH - v[2], v[3], PATCH - v[0]] for v in b]
    return b


def batches(images, boxes, configs, logits, batch, rng, jitter=0.0):
    """Shuffled batches of patches, each flipped with probability 1/2 and then
    turned by 0-3 quarter turns (the teacher's map and the boxes with it), and
    with `jitter`, a brightness gain and shift of up to that share to apply
    (see to_input). The pixels stay bytes: the training process scales them."""
    n = len(images)
    while True:
        idx = rng.permutation(n)
        for s in range(0, n - batch + 1, batch):
            sel = np.sort(idx[s:s + batch])
            x, t, bb = augment_batch(images, boxes, logits, sel, rng)
            xt = torch.from_numpy(x).permute(0, 3, 1, 2).contiguous()
            light = np.zeros((batch, 2), np.float32)
            if jitter:
                light[:, 0] = rng.uniform(-jitter, jitter, batch)
                light[:, 1] = rng.uniform(-jitter / 3, jitter / 3, batch)
            distil = torch.from_numpy((configs[sel] != CONFIG_IDS["train_real"]).astype(np.float32))
            yield xt, torch.from_numpy(light), nets.centre_targets(bb, PATCH // 4, PATCH // 4), \
                torch.from_numpy(t)[:, None], distil


def to_input(pixels, light):
    """The network's input from a batch's bytes and its brightness gain and shift."""
    x = pixels.float().div_(255.0)
    if light.abs().sum() > 0:
        x = (x * (1.0 + light[:, 0, None, None, None]) + light[:, 1, None, None, None]).clamp_(0.0, 1.0)
    return x


class Stream(torch.utils.data.IterableDataset):
    """The batches made in one worker process beside the training threads."""

    def __init__(self, *args):
        self.args = args

    def __iter__(self):
        return batches(*self.args)


class Average:
    """Exponential moving average of a network's weights (its buffers copied):
    the exported network is the average, steadier than the last step's."""

    def __init__(self, model, decay):
        import copy
        self.model = copy.deepcopy(model).eval()
        self.decay = decay
        self.updates = 0

    @torch.no_grad()
    def update(self, model):
        self.updates += 1
        d = min(self.decay, (1 + self.updates) / (10 + self.updates))
        for a, p in zip(self.model.parameters(), model.parameters()):
            a.mul_(d).add_(p.detach(), alpha=1 - d)
        for a, b in zip(self.model.buffers(), model.buffers()):
            a.copy_(b)


def patch_detections(model, images, batch=32, nms_iou=0.65, top=60):
    """Per patch, (logit, corner box) of every local maximum of the heat map
    above -4 that no stronger one overlaps by nms_iou or more."""
    import calibrate
    model.eval()
    out = []
    with torch.no_grad():
        for s in range(0, len(images), batch):
            x = torch.from_numpy(np.ascontiguousarray(images[s:s + batch]).astype(np.float32) / 255.0).permute(0, 3, 1, 2)
            hm, off, sz = model(x)
            mx = F.max_pool2d(hm, 3, 1, 1)
            for k in range(len(x)):
                ys, xs = torch.nonzero((hm[k, 0] >= mx[k, 0]) & (hm[k, 0] > -4.0), as_tuple=True)
                if len(ys) > top:
                    # A patch holds at most ten fish: the strongest peaks are enough.
                    keep = torch.topk(hm[k, 0, ys, xs], top).indices
                    ys, xs = ys[keep], xs[keep]
                dets = []
                for y, xx in zip(ys.tolist(), xs.tolist()):
                    cx, cy = (xx + off[k, 0, y, xx].item()) * 4, (y + off[k, 1, y, xx].item()) * 4
                    bw, bh = sz[k, 0, y, xx].item() * 4, sz[k, 1, y, xx].item() * 4
                    dets.append((hm[k, 0, y, xx].item(), [cx - bw / 2, cy - bh / 2, cx + bw / 2, cy + bh / 2]))
                kept = []
                # The suppression the ZFD2R1 profile decodes with.
                for d in sorted(dets, key=lambda d: -d[0]):
                    if all(calibrate.iou(d[1], k[1]) < nms_iou for k in kept):
                        kept.append(d)
                out.append(kept)
    return out


def patch_scores(model, images, boxes, precision=0.97):
    """Recall at the lowest threshold whose precision on the patches is still
    `precision` (greedy matching at an overlap of 0.5, as the held-out test
    matches), and the share of matched boxes whose size is within 25 %."""
    import calibrate
    fish, false, sized = [], [], 0
    for dets, truth in zip(patch_detections(model, images), boxes):
        used = [False] * len(truth)
        for lg, b in dets:
            best, bi = -1, 0.5
            for i, g in enumerate(truth):
                v = calibrate.iou(b, g)
                if not used[i] and v >= bi:
                    best, bi = i, v
            if best >= 0:
                used[best] = True
                fish.append(lg)
                g = truth[best]
                if abs((b[2] - b[0]) / max(1, g[2] - g[0]) - 1) < 0.25 and abs((b[3] - b[1]) / max(1, g[3] - g[1]) - 1) < 0.25:
                    sized += 1
            else:
                false.append(lg)
    truths = sum(len(b) for b in boxes)
    fish, false = np.array(fish), np.array(false)
    recall = 0.0
    for c in np.sort(np.concatenate([fish, false])):
        kf, kn = (fish >= c).sum(), (false >= c).sum()
        if kf and kf / (kf + kn) >= precision:
            recall = kf / max(1, truths)
            break
    return recall, sized / max(1, len(fish)), truths


# Each layer of a CentreNet and the outputs it reads, in the order of its
# input channels (a concatenation reads the upsampled map first).
CENTRE_INPUTS = {
    "s2": [], "s4.0": ["s2"], "s4.1": ["s4.0"], "s8.0": ["s4.1"], "s8.1": ["s8.0"],
    "s16.0": ["s8.1"], "s16.1": ["s16.0"], "s32.0": ["s16.1"], "s32.1": ["s32.0"], "s32.2": ["s32.1"],
    "p16": ["s32.2", "s16.1"], "p8": ["p16", "s8.1"], "p4": ["p8", "s4.1"], "head": ["p4"],
    "heat": ["head"], "offset": ["head"], "size": ["head"],
}


def conv_of(net, name):
    mod = net.get_submodule(name)
    return mod if isinstance(mod, torch.nn.Conv2d) else mod[0]


def fold_dropped_inputs(w, shift, inputs, keep, mean, channels):
    """Adds to `shift` (in place) what the dropped input channels of weight `w`
    carried on average, its inputs being `inputs` side by side; answers the
    kept columns of `w` per input."""
    cols, offset = [], 0
    for src in inputs:
        n = channels(src)
        dropped = torch.ones(n, dtype=torch.bool)
        dropped[keep[src]] = False
        shift += (w[:, offset:offset + n].sum(dim=(2, 3)) * (mean[src] * dropped)).sum(dim=1)
        cols.append(keep[src] + offset)
        offset += n
    return cols


def slice_teacher(student, teacher_path, images, samples=96):
    """Starts a narrower CentreNet from the teacher's layers: each layer keeps
    the teacher's most important output channels (mean activation on the
    patches times the weight the layers reading it give it), its weights
    sliced to those outputs and to the channels kept of its inputs, and the
    dropped inputs' mean contribution folded into its bias. A 4 x 4 stride-4
    stem (which the teacher does not have) is fitted by least squares to the
    teacher's 1/4 layer before rectification. The teacher's export folded its
    normalisation into the convolutions, so the student's normalisation starts
    as the identity and is trained frozen."""
    teacher = nets.load_exported(nets.CentreNet(), teacher_path).eval()
    x = torch.from_numpy(np.ascontiguousarray(images[:samples]).astype(np.float32) / 255.0).permute(0, 3, 1, 2)
    acts, pre = {}, {}
    hooks = []
    for name in CENTRE_INPUTS:
        mod = teacher.get_submodule(name)
        if isinstance(mod, nets.ConvBNReLU):
            hooks.append(mod.register_forward_hook(
                lambda m, i, o, name=name: acts.__setitem__(name, o.detach().mean(dim=(0, 2, 3)))))
    hooks.append(teacher.s4[0][1].register_forward_hook(lambda m, i, o: pre.__setitem__("s4.0", o.detach().clone())))
    with torch.no_grad():
        teacher(x)
    for h in hooks:
        h.remove()
    readers = {}
    for name, inputs in CENTRE_INPUTS.items():
        offset = 0
        for src in inputs:
            readers.setdefault(src, []).append((name, offset))
            offset += conv_of(teacher, src).out_channels
    stem4 = conv_of(student, "s2").stride[0] == 4
    # The student's stem stands for the teacher's first 1/4 layer.
    role = {"s2": "s4.0"} if stem4 else {}
    keep = {}
    for name in CENTRE_INPUTS:
        if name in ("heat", "offset", "size") or stem4 and name == "s4.0":
            continue
        t_name = role.get(name, name)
        width = conv_of(student, name).out_channels
        weight = torch.zeros(conv_of(teacher, t_name).out_channels)
        for reader, offset in readers[t_name]:
            w = conv_of(teacher, reader).weight.detach()
            weight += w[:, offset:offset + len(weight)].pow(2).sum(dim=(0, 2, 3))
        importance = acts[t_name] * weight.sqrt()
        keep[t_name] = torch.sort(torch.argsort(-importance)[:width]).values
    student._kept = keep
    with torch.no_grad():
        for name, inputs in CENTRE_INPUTS.items():
            if stem4 and name in ("s2", "s4.0"):
                continue
            t_conv, s_conv = conv_of(teacher, name), conv_of(student, name)
            out = keep.get(name, torch.arange(t_conv.out_channels))
            t_mod = teacher.get_submodule(name)
            bias = (t_mod[1].bias if isinstance(t_mod, nets.ConvBNReLU) else t_conv.bias).detach()[out].clone()
            w = t_conv.weight.detach()[out]
            cols = fold_dropped_inputs(w, bias, inputs, keep, acts, lambda src: conv_of(teacher, src).out_channels)
            s_conv.weight.copy_(w[:, torch.cat(cols)] if cols else w)
            s_mod = student.get_submodule(name)
            if isinstance(s_mod, nets.ConvBNReLU):
                set_identity_norm(s_mod[1], bias)
            else:
                s_conv.bias.copy_(bias)
        if stem4:
            left = fit_stem4(student, x, pre["s4.0"][:, keep["s4.0"]])
            print(f"4 x 4 stem fitted to the teacher's 1/4 layer: {left:.3f} of its variance left", flush=True)
    refit_layers(student, teacher, x)
    return student


def fit_stem4(student, x, target):
    """Fits a student's stride-4 stem by least squares to `target`, a 1/4 map
    before rectification (N x C x H/4 x W/4) from the images `x`; its
    normalisation becomes the identity with the fitted bias. Answers the
    share of the target's variance the fit leaves."""
    c = target.shape[1]
    conv = conv_of(student, "s2")
    k, pad = conv.kernel_size[0], conv.padding[0]
    n = 3 * k * k
    target = target.permute(0, 2, 3, 1).reshape(-1, c)
    cols = F.unfold(x, k, padding=pad, stride=4).permute(0, 2, 1).reshape(-1, n)
    cols = torch.cat([cols, torch.ones(len(cols), 1)], 1)
    fit = torch.linalg.lstsq(cols.double(), target.double()).solution.float()
    with torch.no_grad():
        conv.weight.copy_(fit[:n].t().reshape(c, 3, k, k))
        set_identity_norm(student.s2[1], fit[n])
    return float((target - cols @ fit).pow(2).mean() / target.var(dim=0).mean())


def refit_layers(student, teacher, x, ridge=1e-3):
    """Fits each sliced layer, first to last, by least squares to the teacher's
    output at the kept channels before rectification, from the inputs the
    student (already refitted up to there) gives it: the slicing alone loses
    what the dropped channels carried, the refit hands it to the kept ones."""
    out_of = {}
    for name in CENTRE_INPUTS:
        mod = teacher.get_submodule(name)
        tap = mod[1] if isinstance(mod, nets.ConvBNReLU) else mod
        h = tap.register_forward_hook(lambda m, i, o, name=name: out_of.__setitem__(name, o.detach().clone()))
        with torch.no_grad():
            teacher(x)
        h.remove()
    student.eval()
    stem4 = conv_of(student, "s2").stride[0] == 4
    for name in CENTRE_INPUTS:
        if name == "s4.0" and stem4:
            continue
        s_mod = student.get_submodule(name)
        conv = conv_of(student, name)
        seen = {}
        h = conv.register_forward_pre_hook(lambda m, i: seen.__setitem__("x", i[0].detach()))
        with torch.no_grad():
            student(x)
        h.remove()
        t_out = out_of["s4.0" if name == "s2" and conv.stride[0] == 4 else name]
        sel = keep_of(student, teacher, name, t_out.shape[1], conv.out_channels)
        if sel is None:
            continue
        k, st, pad = conv.kernel_size[0], conv.stride[0], conv.padding[0]
        cols = F.unfold(seen["x"], k, padding=pad, stride=st)
        cols = cols.permute(0, 2, 1).reshape(-1, cols.shape[1]).double()
        cols = torch.cat([cols, torch.ones(len(cols), 1, dtype=cols.dtype)], 1)
        target = t_out[:, sel].permute(0, 2, 3, 1).reshape(-1, len(sel)).double()
        gram = cols.t() @ cols
        gram += ridge * gram.diagonal().mean() * torch.eye(len(gram), dtype=gram.dtype)
        fit = torch.linalg.solve(gram, cols.t() @ target).float()
        left = (target.float() - cols.float() @ fit).pow(2).mean() / target.float().var(dim=0).mean()
        with torch.no_grad():
            conv.weight.copy_(fit[:-1].t().reshape(conv.weight.shape))
            if isinstance(s_mod, nets.ConvBNReLU):
                set_identity_norm(s_mod[1], fit[-1])
            else:
                conv.bias.copy_(fit[-1])
        print(f"refit {name}: {left:.3f} of the teacher's variance left", flush=True)


def keep_of(student, teacher, name, t_width, width):
    """The teacher's channels a student layer kept (None when it matches none)."""
    kept = getattr(student, "_kept", {})
    t_name = "s4.0" if name == "s2" and conv_of(student, "s2").stride[0] == 4 else name
    if t_name in kept:
        return kept[t_name]
    return torch.arange(t_width) if width == t_width else None


def set_identity_norm(bn, bias):
    bn.weight.fill_(1.0)
    bn.bias.copy_(bias)
    bn.running_mean.zero_()
    bn.running_var.fill_(1.0 - bn.eps)


def distil_loss(heat, teach, weights):
    """Cross-entropy of the student's centre map towards the teacher's, per patch
    summed over the grid and scaled like the focal loss (per fish-sized peak)."""
    target = torch.sigmoid(teach)
    per = F.binary_cross_entropy_with_logits(heat, target, reduction="none").sum(dim=(1, 2, 3))
    per = per - F.binary_cross_entropy_with_logits(teach, target, reduction="none").sum(dim=(1, 2, 3))
    return (per * weights).sum() / max(1.0, float(weights.sum())) / 8.0


def logit_loss(heat, teach, weights, floor=-4.0):
    """Smooth L1 between the student's and the teacher's logits on the cells
    where either is above `floor` (where calibration looks for peaks). The
    cross-entropy towards the teacher's probabilities hardly pulls on cells
    the teacher gives a few per cent: there a student stays louder than its
    teacher, and its calibrated threshold has to rise over its fish."""
    mask = ((heat > floor) | (teach > floor)).float()
    per = (F.smooth_l1_loss(heat, teach, reduction="none") * mask).sum(dim=(1, 2, 3))
    return (per * weights).sum() / max(1.0, float(weights.sum())) / 8.0


def logit_square_loss(heat, teach, weights, floor=-8.0):
    """Squared difference of the student's and the teacher's logits, both
    clamped at `floor`, per patch averaged over the grid. Without the focal
    loss on the rendered centres this is what holds the student's background
    at the teacher's calibrated level."""
    per = (heat.clamp(min=floor) - teach.clamp(min=floor)).pow(2).mean(dim=(1, 2, 3))
    return (per * weights).sum() / max(1.0, float(weights.sum()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--teacher", required=True, help="exported full-size detector")
    ap.add_argument("--seed", type=int, default=201)
    ap.add_argument("--steps", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=18000)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--real", type=float, default=0.4)
    ap.add_argument("--clutter", type=float, default=0.3)
    ap.add_argument("--small", type=float, default=0.1)
    ap.add_argument("--negatives", type=float, default=0.15)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--distil", type=float, default=1.0, help="weight of the teacher's term")
    ap.add_argument("--cache", default=None, help="folder to keep the rendered patches in")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--render-threads", type=int, default=5)
    ap.add_argument("--checkpoint-every", type=int, default=1000)
    ap.add_argument("--init", default=None, help="state dict of a light detector to go on from")
    ap.add_argument("--arch", default="fast", choices=["fast", "fastq", "fine", "light"] + sorted(nets.STUDENTS))
    ap.add_argument("--slice-teacher", action="store_true",
                    help="start a plain student from the teacher's layers (frozen normalisation)")
    ap.add_argument("--overfit", type=int, default=0, help="train on the first N patches only and score them")
    ap.add_argument("--check", type=int, default=400, help="patches held back to score every checkpoint")
    ap.add_argument("--ema", type=float, default=0.0, help="decay of the weights' moving average the export takes")
    ap.add_argument("--jitter", type=float, default=0.0, help="largest share the brightness is scaled by")
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--fresh-workers", type=int, default=0,
                    help="processes rendering new patches (and their teacher maps) while the training runs")
    ap.add_argument("--pool", type=int, default=12000, help="patches the training draws from with --fresh-workers")
    ap.add_argument("--shoal", type=float, default=0.0, help="share of the new patches that are touching schools")
    ap.add_argument("--lone", type=float, default=0.0, help="share of the new patches with single fish on plain floors")
    ap.add_argument("--logit", type=float, default=0.0,
                    help="weight of the logit term (logit_loss) beside the teacher's probabilities")
    ap.add_argument("--heat-truth", type=float, default=1.0,
                    help="weight of the focal loss on the rendered centres (0: the heat map only from the teacher)")
    ap.add_argument("--logit-square", type=float, default=0.0,
                    help="weight of the squared logit difference above -8 (logit_square_loss)")
    ap.add_argument("--heat-bias", type=float, default=None,
                    help="starting bias of the heat map of a network trained from nothing (by default the "
                         "network's own, the focal loss's prior)")
    ap.add_argument("--distil-all", action="store_true", help="the teacher's term on every configuration")
    ap.add_argument("--empty-weight", type=float, default=1.0, help="weight of the teacher's term on fish-free patches")
    ap.add_argument("--refresh-teacher", action="store_true",
                    help="compute the cached patches' teacher maps again with --teacher (the cache is only read)")
    ap.add_argument("--minutes", type=float, default=0.0,
                    help="lay the schedule over this many minutes instead of --steps")
    ap.add_argument("--checkpoint-minutes", type=float, default=0.0)
    ap.add_argument("--stop-after", type=int, default=0,
                    help="end (and export) after this many steps of the --steps schedule")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    nets.seed_everything(args.seed)
    shares = (args.real, args.clutter, args.small, args.negatives)
    t0 = time.time()
    cached = args.cache and os.path.exists(os.path.join(args.cache, "images.npy"))
    if cached:
        images = np.load(os.path.join(args.cache, "images.npy"), mmap_mode="r")
        configs = np.load(os.path.join(args.cache, "configs.npy"))
        logits = np.load(os.path.join(args.cache, "teacher.npy"))
        boxes = np.load(os.path.join(args.cache, "boxes.npy"), allow_pickle=True).tolist()
        images = np.ascontiguousarray(images)
        if args.refresh_teacher:
            logits = teacher_logits(args.teacher, images, batch=64)
            print(f"teacher maps of the cache again ({time.time() - t0:.0f}s)", flush=True)
    else:
        images, boxes, configs = render_set(args.seed, args.samples, shares, args.render_threads)
        print(f"rendered {len(images)} patches ({time.time() - t0:.0f}s)", flush=True)
        logits = teacher_logits(args.teacher, images)
        print(f"teacher maps ({time.time() - t0:.0f}s)", flush=True)
        if args.cache:
            os.makedirs(args.cache, exist_ok=True)
            np.save(os.path.join(args.cache, "images.npy"), images)
            np.save(os.path.join(args.cache, "configs.npy"), configs)
            np.save(os.path.join(args.cache, "teacher.npy"), logits)
            np.save(os.path.join(args.cache, "boxes.npy"), np.array(boxes, dtype=object), allow_pickle=True)
    if args.overfit:
        images, boxes, configs, logits = images[:args.overfit], boxes[:args.overfit], configs[:args.overfit], logits[:args.overfit]
        check_images, check_boxes = images, boxes
    else:
        # The last patches are held back to score the checkpoints on.
        n = len(images) - args.check
        check_images, check_boxes = images[n:], boxes[n:]
        images, boxes, configs, logits = images[:n], boxes[:n], configs[:n], logits[:n]
    print(f"{len(images)} patches, {int((configs == CONFIG_IDS['train_real']).sum())} real-tank", flush=True)

    model = nets.STUDENTS[args.arch]() if args.arch in nets.STUDENTS else nets.ARCHS[args.arch]()
    if args.init:
        model.load_state_dict(torch.load(args.init))
    elif args.slice_teacher:
        slice_teacher(model, args.teacher, images)
    elif args.heat_bias is not None:
        # Learned from the teacher's map alone, a student from nothing starts
        # at the teacher's quiet background rather than spending its first
        # thousands of steps pulling every cell down there.
        with torch.no_grad():
            model.heat.bias.fill_(args.heat_bias)
    frozen = bool(args.slice_teacher or args.init and args.arch in nets.STUDENTS)
    if args.check:
        recall, sized, truths = patch_scores(model, check_images, check_boxes)
        print(f"start: recall {recall:.3f} of {truths} fish at precision 0.97, "
              f"{sized:.3f} of the found within 25 % of their size", flush=True)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    rng = np.random.default_rng(args.seed)
    model.train()
    if frozen:
        nets.freeze_norm(model)
    average = Average(model, args.ema) if args.ema else None
    start, avg, parts = time.time(), None, np.zeros(2)
    warmup = args.warmup if args.minutes else min(args.warmup, args.steps // 10)
    if args.fresh_workers:
        pool = FreshPool(images, boxes, configs, logits, args.pool, args.fresh_workers, args, shares)
        stream = pool_batches(pool, args.batch, rng, args.jitter, args.distil_all, args.empty_weight)
    else:
        pool = None
        stream = torch.utils.data.DataLoader(Stream(images, boxes, configs, logits, args.batch, rng, args.jitter),
                                             batch_size=None, num_workers=1, prefetch_factor=4)
    last_checkpoint = time.time()
    for step, (pixels, light, targets, teach, weights) in enumerate(stream):
        x = to_input(pixels, light)
        frac = step / args.steps
        if args.minutes:
            frac = (time.time() - start) / (60.0 * args.minutes)
        if frac >= 1.0 or args.stop_after and step >= args.stop_after:
            break
        lr = args.lr * 0.5 * (1 + np.cos(np.pi * frac)) + 2e-5
        if step < warmup:
            lr *= (step + 1) / warmup
        for g in opt.param_groups:
            g["lr"] = lr
        out = model(x)
        boxes_loss = nets.centre_loss(out, targets, getattr(model, "log_size", False), args.heat_truth)
        teacher_loss = args.distil * distil_loss(out[0], teach, weights)
        if args.logit:
            teacher_loss = teacher_loss + args.logit * logit_loss(out[0], teach, weights)
        if args.logit_square:
            teacher_loss = teacher_loss + args.logit_square * logit_square_loss(out[0], teach, weights)
        loss = boxes_loss + teacher_loss
        opt.zero_grad()
        loss.backward()
        opt.step()
        if average:
            average.update(model)
        now = np.array([boxes_loss.item(), teacher_loss.item()])
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        parts = now if step == 0 else 0.98 * parts + 0.02 * now
        if (step + 1) % 50 == 0:
            fresh = f", {pool.fresh} new patches" if pool else ""
            print(f"step {step + 1} loss {avg:.3f} (boxes {parts[0]:.3f}, teacher {parts[1]:.3f}) lr {lr:.2e} "
                  f"({time.time() - start:.0f}s{fresh})", flush=True)
        due = args.checkpoint_minutes and time.time() - last_checkpoint >= 60.0 * args.checkpoint_minutes
        if due or not args.checkpoint_minutes and args.checkpoint_every and (step + 1) % args.checkpoint_every == 0:
            last_checkpoint = time.time()
            kept = average.model if average else model
            torch.save(kept.state_dict(), args.out + f".{step + 1}.pt")
            recall, sized, truths = patch_scores(kept, check_images, check_boxes)
            print(f"step {step + 1}: recall {recall:.3f} of {truths} fish at precision 0.97, "
                  f"{sized:.3f} of the found within 25 % of their size", flush=True)
            model.train()
            if frozen:
                nets.freeze_norm(model)
    if pool:
        pool.stop()
    kept = average.model if average else model
    torch.save(kept.state_dict(), args.out + ".pt")
    nets.export_onnx(kept, (1, 3, 512, 512), args.out, ["heatmap", "offset", "size"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
