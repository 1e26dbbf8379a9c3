"""Trained candidates for the two plate pose networks, with the contracts of
the constructed ones, so either can replace its file as it stands:

  v57  the four planes of a plate frame (frame, signed and unsigned contrast
       against the background, arena; 1 x 4 x 640 x 960) to four logit maps
       of the same size (body, head, body centre, tail);
  v17  a batch of well crops (N x 3 x 192 x 192: frame, signed and unsigned
       contrast) to five logit maps (body, body line, head, centre, tail).

The constructed networks see only what differs from the background, so a
larva that rests through the background's whole window is part of it and
is lost. These learn the larva's own shape in the frame plane as well:
they are trained on the plate renderer's "varied" plates (paler larvae,
more noise and reflections, dark specks on the plate, larvae that never
move, larvae at the rim) with the background made as the runtime makes it
from the clip, so a still larva is in its background.

The constructed network stays whole and fixed; beside it a small learned
branch in the executor's operators only (3 x 3 convolutions, three of them
with stride 2, ReLU, nearest upsampling by two, concatenation or sums)
reads the four planes down to an eighth of the resolution, so that its
deepest features see a whole larva with its plate, and writes logits at
half resolution. They are upsampled and added, times a gate that is open
only where the constructed network's widest darkness is nil (and inside the
arena): a larva that moves keeps the constructed maps exactly, and the
branch learns only still larvae and what must stay empty (empty wells with
specks, rims and reflections make a fifth of the training wells). Trained
with torch (Debian's python3-torch) on crops; fixed seeds; CPU, four threads.

    nice -n 10 /usr/bin/python3 train_plate_pose.py {v57,v17} OUT.onnx [--seed 57 or 17] [--clips 48] [--steps 3000]

Writes OUT.onnx and its reference beside it (as the constructed recipe
writes them, the same images and JSON form), each through a temporary
sibling, and prints a quick held-out score. Without torch it stops before
writing anything.
"""
import argparse
import json
import math
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from train_identity_net import replace  # noqa: E402  (writes through a temporary sibling)

CROP = 128
EMPTY = 0.2  # share of empty wells in the training plates
OPEN_UNTIL = 0.05  # widest darkness at which the learned maps stop counting
STILL_GAIN = 1.0  # of the still darkness, once the verifier opened it
POINT_SIGMA = 1.5
STILL_DISC = 0.41  # radius of a well crop's still darkness over the crop's side
LOCAL_SCALE = 1.8  # the local level's sigma over the widest constructed blur
LAYOUTS = [(2, 3), (3, 4), (4, 6), (4, 6), (6, 8), (8, 12)]


def need_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        sys.exit("train_plate_pose.py trains with torch, which this interpreter lacks: install Debian's "
                 "python3-torch (apt-get install python3-torch) and run it with /usr/bin/python3; "
                 "nothing was written")


def write_json(path, doc):
    def write(tmp):
        with open(tmp, "w") as fh:
            json.dump(doc, fh, separators=(",", ":"))

    replace(path, write)


# ---------------------------------------------------------------- data

def _clip(job):
    """Frames, background, arena, labels and truth of one rendered clip."""
    import make_plate_pose
    import render_plate
    config, seed, rows, cols, frames, fps, empty_share = job
    rng = np.random.default_rng([seed, 5])
    n = rows * cols
    still = set(int(i) for i in np.flatnonzero(rng.random(n) < 0.3))
    rim = [int(i) for i in np.flatnonzero(rng.random(n) < 0.2)]
    # Empty wells with specks, rims and reflections: what must stay empty.
    empty = [int(i) for i in np.flatnonzero(rng.random(n) < empty_share) if i not in still]
    clip, wells, truth, masks = render_plate.render_clip(config, seed, rows, cols, frames, fps, rim=rim, empty=empty,
                                                         still=still, debris=int(rng.integers(0, 3 * n)),
                                                         with_masks=True)
    background = np.median(clip, axis=0).astype(np.uint8)
    arena = make_plate_pose.arena_image(wells)
    return clip, background, arena, masks, truth, wells


def _points(truth_rows):
    out = []
    for t in truth_rows:
        if t["visible"]:
            out.append([t["head"], t["center"], t["tail"]])
    return np.array(out, np.float32).reshape(-1, 3, 2)


def padded(points):
    """Each crop's larvae's points in one array, NaN past a crop's own."""
    pad = np.full((len(points), max(len(p) for p in points), 3, 2), np.nan, np.float32)
    for i, p in enumerate(points):
        pad[i, :len(p)] = p
    return pad


def v57_crops(jobs, per_frame, seed):
    """uint8 crops (N x 4 x CROP x CROP: frame, background, arena, body label)
    and their larvae's points (N x K x 3 x 2, NaN where none)."""
    import render_plate
    rng = np.random.default_rng(seed)
    images, points = [], []
    with ProcessPoolExecutor(4) as pool:
        for clip, background, arena, masks, truth, wells in pool.map(_clip, jobs):
            for f in range(0, clip.shape[0], 2):
                pts = _points(truth[f])
                for _ in range(per_frame):
                    w = wells[int(rng.integers(len(wells)))]
                    # On the grid of the deepest stride, as in a whole frame.
                    cx = int(np.clip(w["cx"] + rng.uniform(-0.8, 0.8) * w["r"] - CROP / 2, 0, render_plate.W - CROP)) // 8 * 8
                    cy = int(np.clip(w["cy"] + rng.uniform(-0.8, 0.8) * w["r"] - CROP / 2, 0, render_plate.H - CROP)) // 8 * 8
                    s = np.s_[cy:cy + CROP, cx:cx + CROP]
                    images.append(np.stack([clip[f][s], background[s], arena[s], (masks[f][s] > 0).astype(np.uint8)]))
                    points.append(pts - np.array([cx, cy], np.float32))
    return np.stack(images), padded(points)


def v17_crops(jobs, per_frame, seed):
    """uint8 well crops as the tracker cuts them (N x 3 x 192 x 192: frame,
    background, body label) and their larvae's points in crop pixels."""
    import cv2
    import make_plate_pose_v17 as v17
    rng = np.random.default_rng(seed)
    images, points = [], []
    with ProcessPoolExecutor(4) as pool:
        for clip, background, _, masks, truth, wells in pool.map(_clip, jobs):
            for f in range(0, clip.shape[0], 2):
                pts = _points(truth[f])
                for i in rng.choice(len(wells), min(per_frame, len(wells)), replace=False):
                    w = wells[int(i)]
                    side = max(8, int(round(w["r"] / 0.43)))
                    label = cv2.getRectSubPix((masks[f] > 0).astype(np.uint8) * 255, (side, side),
                                              (float(np.float32(w["cx"])), float(np.float32(w["cy"]))))
                    label = cv2.resize(label, (v17.S, v17.S), interpolation=cv2.INTER_AREA) >= 128
                    images.append(np.stack([v17.crop(clip[f], w["cx"], w["cy"], side),
                                            v17.crop(background, w["cx"], w["cy"], side), label.astype(np.uint8)]))
                    scale = v17.S / side
                    origin = np.array([w["cx"] - (side - 1) / 2.0, w["cy"] - (side - 1) / 2.0], np.float32)
                    points.append(((pts - origin) + 0.5) * scale - 0.5)
    return np.stack(images), padded(points)


# ---------------------------------------------------------------- network

def constructed(lane):
    """The constructed recipe of a lane, with its input and output channels."""
    import make_plate_pose
    import make_plate_pose_v17
    return (make_plate_pose, 4, 4) if lane == "v57" else (make_plate_pose_v17, 3, 5)


def layer_makers(torch):
    """A learned 3 x 3 convolution with its ReLU, and a layer made fixed."""
    nn = torch.nn

    def conv(a, b, k=3, stride=1):
        return nn.Sequential(nn.Conv2d(a, b, k, stride=stride, padding=k // 2), nn.ReLU())

    def fixed(layer, weight, bias):
        layer.weight.data = torch.from_numpy(np.ascontiguousarray(weight, np.float32))
        layer.bias.data = torch.from_numpy(np.ascontiguousarray(bias, np.float32))
        layer.weight.requires_grad_(False)
        layer.bias.requires_grad_(False)
        return layer

    return conv, fixed


def darkness_layer(torch, inputs):
    """The fixed 1 x 1 layer that takes the darkness against the background
    (the negated signed contrast, the second plane)."""
    dark = np.zeros((1, inputs, 1, 1), np.float32)
    dark[0, 1] = -1
    return layer_makers(torch)[1](torch.nn.Conv2d(inputs, 1, 1), dark, [0.0])


def local_kernel(recipe):
    """A Gaussian wider than the widest head, for the plate's level around a
    pixel: what a larva is darker than when its background holds it."""
    sigma = LOCAL_SCALE * recipe.SIGMAS[-1]
    k = 2 * int(math.ceil(2 * sigma)) + 1
    ax = np.arange(k, dtype=np.float64) - k // 2
    g = np.exp(-ax * ax / (2 * sigma * sigma))
    return (g / g.sum()).astype(np.float32)


def quarter_kernel(sigma):
    """The Gaussian at a quarter of the resolution that, after a 4 x 4 mean
    (variance 15/12 pixels squared), makes up a blur of sigma pixels."""
    s = math.sqrt(sigma * sigma - 15.0 / 12.0) / 4.0
    k = 2 * int(math.ceil(3 * s)) + 1
    ax = np.arange(k, dtype=np.float64) - k // 2
    g = np.exp(-ax * ax / (2 * s * s))
    return (g / g.sum()).astype(np.float32)


def short_gaussian(sigma, longest):
    """A Gaussian cut where its weights fall below a millionth of its peak."""
    half = min(longest // 2, int(math.ceil(math.sqrt(2.0 * math.log(1e6)) * sigma)))
    ax = np.arange(2 * half + 1, dtype=np.float64) - half
    g = np.exp(-ax * ax / (2 * sigma * sigma))
    return (g / g.sum()).astype(np.float32)


def local_sigma(recipe):
    return LOCAL_SCALE * recipe.SIGMAS[-1]


def half_kernel(sigma, reach, back=True):
    """The Gaussian at half the resolution that, between a 2 x 2 mean
    (variance 3/12 pixels squared) and, with back, linear interpolation back
    (4/6), makes up a blur of sigma pixels; cut at reach times its own sigma.
    None where the mean and the way back are that blur already."""
    v = sigma * sigma - 3.0 / 12.0 - (4.0 / 6.0 if back else 0.0)
    if v <= 0.1:
        return None
    s = math.sqrt(v) / 2.0
    k = 2 * int(math.ceil(reach * s)) + 1
    ax = np.arange(k, dtype=np.float64) - k // 2
    g = np.exp(-ax * ax / (2 * s * s))
    return (g / g.sum()).astype(np.float32)


def well_disc(size, radius=0.43):
    """The well inside a tracker's crop: the crop is the well's square over 0.86."""
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32)
    c = (size - 1) / 2.0
    return (np.hypot(xx - c, yy - c) < radius * size).astype(np.float32).reshape(1, 1, size, size)


def make_still_network(torch, lane, cheap=False):
    """The constructed network, fixed, plus the same constructed filters run a
    second time on the darkness against the plate's own local level (a still
    larva is darker than the plate around it even when the background holds
    it). That darkness counts only where the first network sees none and
    where a small learned verifier, run at an eighth to half of the
    resolution, says a larva is: rims, specks, scratches, walls and uneven
    light are its negatives. Heads and tails stay the constructed filters'
    own, so a still larva's head lies where a moving one's would.

    cheap: the same maps for less work, with the same learned weights.
    The moving and still darkness are summed and blurred once (the maps are
    linear in the blurs, and the still darkness is shut where the moving one
    is), and the open gate's widest darkness is taken at the verdict's
    quarter resolution (a 4 x 4 mean, then the rest of the blur there)."""
    nn = torch.nn
    recipe, inputs, outputs = constructed(lane)
    gate, gate_b, out_w, out_b = recipe.weights()
    local = local_kernel(recipe)
    kl = len(local)

    conv, fixed = layer_makers(torch)

    class StillPose(nn.Module):
        # Every layer has fewer than eight channels in and out, and the gates
        # are products of single planes: the executor runs it all on its own
        # few-channel kernels.
        def __init__(self):
            super().__init__()
            k, half = recipe.K, recipe.K // 2
            g = np.stack([recipe.gaussian(sg) for sg in recipe.SIGMAS])
            self.dark = darkness_layer(torch, inputs)
            frame = np.zeros((1, inputs, 1, 1), np.float32)
            frame[0, 0] = 1
            self.frame = fixed(nn.Conv2d(inputs, 1, 1), frame, [0.0])
            area = np.zeros((1, inputs, 1, 1), np.float32)
            if lane == "v57":
                area[0, 3] = 1
            # v17 crops have no arena plane: ones, times the well's disc.
            self.area = fixed(nn.Conv2d(inputs, 1, 1), area, [0.0 if lane == "v57" else 1.0])
            if lane == "v17":
                self.register_buffer("disc", torch.from_numpy(well_disc(recipe.S)))
                # The still darkness stays clear of the crop's rim, where a
                # tank's wall or a plate's edge would meet it.
                self.register_buffer("inner", torch.from_numpy(well_disc(recipe.S, STILL_DISC)))
            self.level_x = fixed(nn.Conv2d(1, 1, (1, kl), padding=(0, kl // 2)), local.reshape(1, 1, 1, kl), [0.0])
            self.level_y = fixed(nn.Conv2d(1, 1, (kl, 1), padding=(kl // 2, 0)), local.reshape(1, 1, kl, 1), [0.0])
            # From [frame, level]: what is darker than its plate, and what brighter.
            self.to_dark = fixed(nn.Conv2d(2, 1, 1), np.array([-2.5, 2.5], np.float32).reshape(1, 2, 1, 1), [0.0])
            self.to_bright = fixed(nn.Conv2d(2, 1, 1), np.array([4.0, -4.0], np.float32).reshape(1, 2, 1, 1), [0.0])
            for side, gain in (("moving", 1.0), ("still", STILL_GAIN)):
                # The still darkness is weaker than a moving larva's difference
                # from its background: a gain on its first blur (free) brings
                # its key points up to the moving maps' level.
                setattr(self, side + "_x", fixed(nn.Conv2d(1, 3, (1, k), padding=(0, half)),
                                                 gain * g.reshape(3, 1, 1, k), np.zeros(3)))
                setattr(self, side + "_y", fixed(nn.Conv2d(3, 3, (k, 1), padding=(half, 0), groups=3),
                                                 g.reshape(3, 1, k, 1), np.zeros(3)))
                setattr(self, side + "_gate", fixed(nn.Conv2d(3, 2, 1), gate, gate_b))
            self.built = fixed(nn.Conv2d(5, outputs, 1), out_w, out_b)
            # The still maps without a bias: the first maps hold it already.
            self.still = fixed(nn.Conv2d(5, outputs, 1), out_w, np.zeros(outputs))
            self.open = fixed(nn.Conv2d(3, 1, 1), np.array([0, 0, -1.0 / OPEN_UNTIL], np.float32).reshape(1, 3, 1, 1),
                              [1.0])
            # The verifier reads 4 x 4 cells, so its first layer is cheap, and
            # sees a whole larva with its plate at a sixteenth.
            self.e1 = nn.Sequential(nn.Conv2d(4, 7, 4, stride=4), nn.ReLU())  # 1/4
            self.e2 = conv(7, 7, stride=2)       # 1/8
            self.e3 = conv(7, 7)
            self.e4 = conv(7, 7, stride=2)       # 1/16
            self.d3 = conv(7, 7)                 # 1/8
            self.d2 = conv(7, 7)                 # 1/4
            self.head = nn.Conv2d(7, 1, 3, padding=1)
            with torch.no_grad():
                self.head.bias.fill_(0.0)
            # The verdict clamped to 0..1 as relu(h) - relu(h - 1): convolutions
            # with their ReLU where a logistic would leave the executor's kernels.
            self.clamp = fixed(nn.Conv2d(2, 1, 1), np.array([1.0, -1.0], np.float32).reshape(1, 2, 1, 1), [0.0])
            self.up4 = nn.Upsample(scale_factor=4, mode="nearest")
            self.up = nn.Upsample(scale_factor=2, mode="nearest")
            if cheap:
                self.quarter = fixed(nn.Conv2d(1, 1, 4, stride=4), np.full((1, 1, 4, 4), 1.0 / 16, np.float32), [0.0])
                q = quarter_kernel(recipe.SIGMAS[-1])
                kq = len(q)
                self.wide_x = fixed(nn.Conv2d(1, 1, (1, kq), padding=(0, kq // 2)), q.reshape(1, 1, 1, kq), [0.0])
                self.wide_y = fixed(nn.Conv2d(1, 1, (kq, 1), padding=(kq // 2, 0)), q.reshape(1, 1, kq, 1), [0.0])
                # The still darkness's gain rides on the gate (relu(g x) = g relu(x)),
                # since the one blur also carries the moving darkness.
                self.open_q = fixed(nn.Conv2d(1, 1, 1),
                                    np.array([-STILL_GAIN / OPEN_UNTIL], np.float32).reshape(1, 1, 1, 1), [STILL_GAIN])
                # The two narrow blurs at full resolution, each only as long
                # as its Gaussian has weight a float can hold.
                for name, sigma in (("fine", recipe.SIGMAS[0]), ("head_blur", recipe.SIGMAS[1])):
                    g1 = short_gaussian(sigma, recipe.K)
                    n1 = len(g1)
                    setattr(self, name + "_x", fixed(nn.Conv2d(1, 1, (1, n1), padding=(0, n1 // 2)),
                                                     g1.reshape(1, 1, 1, n1), [0.0]))
                    setattr(self, name + "_y", fixed(nn.Conv2d(1, 1, (n1, 1), padding=(n1 // 2, 0)),
                                                     g1.reshape(1, 1, n1, 1), [0.0]))
                # The wide ones at half the resolution, brought back by linear
                # interpolation (nearest, then a 1-2-1 filter each way).
                self.halve = fixed(nn.Conv2d(1, 1, 2, stride=2), np.full((1, 1, 2, 2), 0.25, np.float32), [0.0])
                lin = np.array([0.25, 0.5, 0.25], np.float32)
                self.lin_x = fixed(nn.Conv2d(1, 1, (1, 3), padding=(0, 1)), lin.reshape(1, 1, 1, 3), [0.0])
                self.lin_y = fixed(nn.Conv2d(1, 1, (3, 1), padding=(1, 0)), lin.reshape(1, 1, 3, 1), [0.0])
                for name, (sigma, reach) in (("centre_blur", (recipe.SIGMAS[-1], 3.0)), ("level_half", (local_sigma(recipe), 2.0))):
                    g2 = half_kernel(sigma, reach)
                    n2 = len(g2)
                    setattr(self, name + "_x", fixed(nn.Conv2d(1, 1, (1, n2), padding=(0, n2 // 2)),
                                                     g2.reshape(1, 1, 1, n2), [0.0]))
                    setattr(self, name + "_y", fixed(nn.Conv2d(1, 1, (n2, 1), padding=(n2 // 2, 0)),
                                                     g2.reshape(1, 1, n2, 1), [0.0]))

        def forward(self, x, with_verdict=False):
            area = self.area(x)
            if lane == "v17":
                # After a ReLU (a no-op on ones): OpenCV would fold a product
                # by a constant plane into the convolution, which it cannot.
                area = torch.relu(area) * self.disc
            d = torch.relu(self.dark(x)) * area
            frame = self.frame(x)
            level = self.at_half(frame, "level_half") if cheap else self.level_y(self.level_x(frame))
            pair = torch.cat([frame, level], 1)
            inner = area if lane == "v57" else torch.relu(self.area(x)) * self.inner
            still_dark = torch.relu(self.to_dark(pair)) * inner
            bright = torch.relu(self.to_bright(pair)) * inner
            if cheap:
                return self.cheap_forward(d, still_dark, bright, area)
            blur = self.moving_y(self.moving_x(d))
            built = self.built(torch.cat([blur, torch.relu(self.moving_gate(blur))], 1))
            verdict, b = self.verifier(d, still_dark, bright, area)
            # Open where the moving maps see no darkness and the verifier sees a larva.
            opened = torch.relu(self.open(blur)) * self.up4(verdict)
            blur = self.still_y(self.still_x(still_dark * opened))
            out = built + self.still(torch.cat([blur, torch.relu(self.still_gate(blur))], 1))
            # For training, the verdict as a logit that saturates where the clamp does.
            return (out, 4.0 * (self.head(b) - 0.5)) if with_verdict else out

        def verifier(self, d, still_dark, bright, area):
            """The verdict at a quarter of the resolution, and the features its head reads."""
            a = self.e1(torch.cat([d, still_dark, bright, area], 1))
            b = self.e3(self.e2(a))
            b = self.d3(self.up(self.e4(b)) + b)
            b = self.d2(self.up(b) + a)
            w, bias = self.head.weight, self.head.bias
            both_ends = torch.nn.functional.conv2d(b, torch.cat([w, w]), torch.cat([bias, bias - 1.0]), padding=1)
            return self.clamp(torch.relu(both_ends)), b

        def at_half(self, t, name):
            h = self.halve(t)
            h = getattr(self, name + "_y")(getattr(self, name + "_x")(h))
            return self.lin_y(self.lin_x(self.up(h)))

        def cheap_forward(self, d, still_dark, bright, area):
            verdict = self.verifier(d, still_dark, bright, area)[0]
            wide = self.wide_y(self.wide_x(self.quarter(d)))
            opened = self.up4(torch.relu(self.open_q(wide)) * verdict)
            dark = d + still_dark * opened
            fine = self.fine_y(self.fine_x(dark))
            blur = torch.cat([fine, self.head_blur_y(self.head_blur_x(dark)), self.at_half(dark, "centre_blur")], 1)
            return self.built(torch.cat([blur, torch.relu(self.moving_gate(blur))], 1))

    return StillPose()


def make_half_network(torch, lane):
    """The still network's maps at half the resolution, brought back to full
    resolution only at the end: the input planes halved by 2 x 2 means as
    they are first read, the darkness, the plate's local level, the
    verifier's input and the three blurs taken there, and the four logit
    maps doubled by linear interpolation (nearest, then a 3 x 3 of 1-2-1
    each way).
    Its learned weights are those of the full form (the verifier's first
    4 x 4 layer read as 2 x 2 taps over 2 x 2 means).
    For v17 the crop's well disc and the still darkness's inner disc are
    taken at half the resolution as the 2 x 2 means of the full ones, and
    the five maps come back as v57's four do."""
    nn = torch.nn
    recipe, inputs, outputs = constructed(lane)
    gate, gate_b, out_w, out_b = recipe.weights()
    conv, fixed = layer_makers(torch)

    def pick(channel, sign=1.0):
        w = np.zeros((1, inputs, 2, 2), np.float32)
        w[0, channel] = sign * 0.25
        return w

    def line(g, axis, channels=1):
        n = len(g)
        shape = (channels, 1, 1, n) if axis == 1 else (channels, 1, n, 1)
        pad = (0, n // 2) if axis == 1 else (n // 2, 0)
        return fixed(nn.Conv2d(channels, channels, shape[2:], padding=pad, groups=channels),
                     np.tile(g.reshape(1, 1, *shape[2:]), (channels, 1, 1, 1)), np.zeros(channels))

    class HalfPose(nn.Module):
        def __init__(self):
            super().__init__()
            # Each plane's 2 x 2 mean straight from the input, one convolution a plane.
            self.frame = fixed(nn.Conv2d(inputs, 1, 2, stride=2), pick(0), [0.0])
            self.dark = fixed(nn.Conv2d(inputs, 1, 2, stride=2), pick(1, -1.0), [0.0])
            if lane == "v57":
                self.area = fixed(nn.Conv2d(inputs, 1, 2, stride=2), pick(3), [0.0])
            else:
                # v17 crops have no arena plane: ones, times the discs halved
                # as the planes are.
                self.area = fixed(nn.Conv2d(inputs, 1, 2, stride=2), np.zeros((1, inputs, 2, 2), np.float32), [1.0])

                def halved(disc):
                    d = disc.reshape(recipe.S // 2, 2, recipe.S // 2, 2).mean((1, 3))
                    return torch.from_numpy(np.ascontiguousarray(d.reshape(1, 1, recipe.S // 2, recipe.S // 2)))
                self.register_buffer("disc", halved(well_disc(recipe.S)))
                self.register_buffer("inner", halved(well_disc(recipe.S, STILL_DISC)))
            level = half_kernel(local_sigma(recipe), 2.0, back=False)
            self.level_x, self.level_y = line(level, 1), line(level, 0)
            self.to_dark = fixed(nn.Conv2d(2, 1, 1), np.array([-2.5, 2.5], np.float32).reshape(1, 2, 1, 1), [0.0])
            self.to_bright = fixed(nn.Conv2d(2, 1, 1), np.array([4.0, -4.0], np.float32).reshape(1, 2, 1, 1), [0.0])
            self.e1 = nn.Sequential(nn.Conv2d(4, 7, 2, stride=2), nn.ReLU())  # 1/4
            self.e2 = conv(7, 7, stride=2)       # 1/8
            self.e3 = conv(7, 7)
            self.e4 = conv(7, 7, stride=2)       # 1/16
            self.d3 = conv(7, 7)                 # 1/8
            self.d2 = conv(7, 7)                 # 1/4
            self.head = nn.Conv2d(7, 1, 3, padding=1)
            self.clamp = fixed(nn.Conv2d(2, 1, 1), np.array([1.0, -1.0], np.float32).reshape(1, 2, 1, 1), [0.0])
            self.up = nn.Upsample(scale_factor=2, mode="nearest")
            # A 2 x 2 mean of the half-resolution darkness is its 4 x 4 mean.
            self.quarter = fixed(nn.Conv2d(1, 1, 2, stride=2), np.full((1, 1, 2, 2), 0.25, np.float32), [0.0])
            q = quarter_kernel(recipe.SIGMAS[-1])
            self.wide_x, self.wide_y = line(q, 1), line(q, 0)
            self.open_q = fixed(nn.Conv2d(1, 1, 1), np.array([-STILL_GAIN / OPEN_UNTIL], np.float32).reshape(1, 1, 1, 1),
                                [STILL_GAIN])
            self.blurs = []
            for name, (sigma, reach) in (("fine", (recipe.SIGMAS[0], 3.0)), ("head_blur", (recipe.SIGMAS[1], 3.0)),
                                         ("centre_blur", (recipe.SIGMAS[2], 3.0))):
                g = half_kernel(sigma, reach)
                if g is not None:
                    setattr(self, name + "_x", line(g, 1))
                    setattr(self, name + "_y", line(g, 0))
                self.blurs.append(name if g is not None else None)
            self.moving_gate = fixed(nn.Conv2d(3, 2, 1), gate, gate_b)
            self.built = fixed(nn.Conv2d(5, outputs, 1), out_w, out_b)
            # Linear interpolation's two 1-2-1 passes as one 3 x 3 pass over
            # the four full-resolution maps: half their memory traffic.
            lin = np.array([0.25, 0.5, 0.25], np.float32)
            self.lin = fixed(nn.Conv2d(outputs, outputs, 3, padding=1, groups=outputs),
                             np.tile(np.outer(lin, lin).reshape(1, 1, 3, 3), (outputs, 1, 1, 1)), np.zeros(outputs))

        def load_full(self, state):
            """The full form's learned weights; its 4 x 4 first layer summed
            over each 2 x 2 of taps, which a 2 x 2 mean feeds."""
            learned = {n for n, p in self.named_parameters() if p.requires_grad}
            state = {n: v for n, v in state.items() if n in learned}
            w = state.pop("e1.0.weight")
            state["e1.0.weight"] = w.reshape(w.shape[0], w.shape[1], 2, 2, 2, 2).sum((3, 5))
            self.load_state_dict(state, strict=False)

        def forward(self, x):
            frame = self.frame(x)
            area = self.area(x)
            inner = area
            if lane == "v17":
                # After a ReLU (a no-op on ones), as in the full form.
                ones = torch.relu(area)
                area, inner = ones * self.disc, ones * self.inner
            d = torch.relu(self.dark(x)) * area
            pair = torch.cat([frame, self.level_y(self.level_x(frame))], 1)
            still_dark = torch.relu(self.to_dark(pair)) * inner
            bright = torch.relu(self.to_bright(pair)) * inner
            a = self.e1(torch.cat([d, still_dark, bright, area], 1))
            b = self.e3(self.e2(a))
            b = self.d3(self.up(self.e4(b)) + b)
            b = self.d2(self.up(b) + a)
            w, bias = self.head.weight, self.head.bias
            both_ends = torch.nn.functional.conv2d(b, torch.cat([w, w]), torch.cat([bias, bias - 1.0]), padding=1)
            verdict = self.clamp(torch.relu(both_ends))
            wide = self.wide_y(self.wide_x(self.quarter(d)))
            dark = d + still_dark * self.up(torch.relu(self.open_q(wide)) * verdict)
            blur = torch.cat([dark if n is None else getattr(self, n + "_y")(getattr(self, n + "_x")(dark))
                              for n in self.blurs], 1)
            half = self.built(torch.cat([blur, torch.relu(self.moving_gate(blur))], 1))
            return self.lin(self.up(half))

    return HalfPose()


def make_network(torch, lane, narrow=False, still=False):
    if still:
        return make_still_network(torch, lane)
    """The constructed network, fixed, with a small learned branch that reads
    the frame at half resolution and whose logits are added only where the
    constructed network sees no contrast: a larva that moves keeps exactly
    the constructed network's maps (its heads, and the guards tuned on them),
    a larva held by its background is found by its looks."""
    nn = torch.nn
    recipe, inputs, outputs = constructed(lane)
    gate, gate_b, out_w, out_b = recipe.weights()

    conv, fixed = layer_makers(torch)

    class PlatePose(nn.Module):
        def __init__(self):
            super().__init__()
            k, half = recipe.K, recipe.K // 2
            g = np.stack([recipe.gaussian(sg) for sg in recipe.SIGMAS])
            self.dark = darkness_layer(torch, inputs)
            if lane == "v57":
                arena = np.zeros((1, inputs, 1, 1), np.float32)
                arena[0, 3] = 1
                self.arena = fixed(nn.Conv2d(inputs, 1, 1), arena, [0.0])
            self.blur_x = fixed(nn.Conv2d(1, 3, (1, k), padding=(0, half)), g.reshape(3, 1, 1, k), np.zeros(3))
            self.blur_y = fixed(nn.Conv2d(3, 3, (k, 1), padding=(half, 0), groups=3), g.reshape(3, 1, k, 1), np.zeros(3))
            self.gate = fixed(nn.Conv2d(3, 2, 1), gate, gate_b)
            self.built = fixed(nn.Conv2d(5, outputs, 1), out_w, out_b)
            # Open (1) where the widest darkness is nil, shut from OPEN_UNTIL on.
            self.open = fixed(nn.Conv2d(3, 1, 1), np.array([0, 0, -1.0 / OPEN_UNTIL], np.float32).reshape(1, 3, 1, 1),
                              [1.0])
            if narrow:
                # Fewer than eight channels everywhere and sums for the skips:
                # the executor's own kernel runs every layer on plain planes.
                self.e1 = conv(inputs, 6, stride=2)  # 1/2
                self.e2 = conv(6, 7, stride=2)       # 1/4
                self.e3 = conv(7, 7, stride=2)       # 1/8
                self.e4 = conv(7, 7)
                self.d3 = conv(7, 7)                 # 1/4
                self.d2 = conv(7, 6)
                self.head = nn.Conv2d(6, outputs, 3, padding=1)  # 1/2
            else:
                self.e1 = conv(inputs, 8, stride=2)      # 1/2
                self.e2 = conv(8, 16, stride=2)          # 1/4
                self.e3 = conv(16, 24, stride=2)         # 1/8
                self.e4 = conv(24, 24)
                self.d3 = conv(40, 16, k=1)              # 1/4
                self.d2 = conv(16, 8)
                self.head = nn.Conv2d(16, outputs, 3, padding=1)  # 1/2
            with torch.no_grad():
                self.head.bias.fill_(-2.0)
            self.up = nn.Upsample(scale_factor=2, mode="nearest")

        def forward(self, x):
            d = torch.relu(self.dark(x))
            if lane == "v57":
                d = d * self.arena(x)
            blur = self.blur_y(self.blur_x(d))
            built = self.built(torch.cat([blur, torch.relu(self.gate(blur))], 1))
            opened = torch.relu(self.open(blur))
            if lane == "v57":
                opened = opened * self.arena(x)
            a = self.e1(x)
            b = self.e2(a)
            e = self.e4(self.e3(b))
            if narrow:
                b = self.d2(self.d3(self.up(e) + b))
                learned = self.up(self.head(self.up(b) + a))
            else:
                b = self.d2(self.d3(torch.cat([self.up(e), b], 1)))
                learned = self.up(self.head(torch.cat([self.up(b), a], 1)))
            # The wider operand first: the executor broadcasts only the second.
            return built + learned * opened

    return PlatePose()


def plate_texture(rng, size):
    """What an empty plate may show that a larva is not, as a gain and an
    offset on the plate (frame and background alike, so nothing moves): an
    uneven light, a gradient, specks, thin scratches, the edge of a darker
    wall or rim, and a brighter reflection; each crop some of them."""
    import cv2
    gain = np.ones((size, size), np.float32)
    offset = np.zeros((size, size), np.float32)
    if rng.random() < 0.5:
        cells = int(rng.integers(2, 9))
        field = rng.normal(0, 1, (cells, cells)).astype(np.float32)
        offset += rng.uniform(0, 25) * cv2.resize(field, (size, size), interpolation=cv2.INTER_CUBIC)
    if rng.random() < 0.4:
        yy, xx = np.mgrid[0:size, 0:size].astype(np.float32) / size - 0.5
        a = rng.uniform(0, 2 * np.pi)
        offset += rng.uniform(0, 50) * (xx * np.cos(a) + yy * np.sin(a))
    marks = np.zeros((size * 4, size * 4), np.float32)  # drawn at 4x, then averaged: sub-pixel widths
    for _ in range(int(rng.integers(0, 10)) if rng.random() < 0.6 else 0):
        c = tuple(int(v) for v in rng.uniform(0, size * 4, 2))
        cv2.circle(marks, c, int(rng.uniform(0.8, 4.5) * 4), float(rng.uniform(0.15, 0.7)), -1, cv2.LINE_AA)
    for _ in range(int(rng.integers(1, 4)) if rng.random() < 0.35 else 0):
        p = rng.uniform(0, size * 4, 2)
        a, n = rng.uniform(0, 2 * np.pi), rng.uniform(8, 90) * 4
        q = p + n * np.array([np.cos(a), np.sin(a)])
        cv2.line(marks, tuple(int(v) for v in p), tuple(int(v) for v in q), float(rng.uniform(0.15, 0.6)),
                 max(1, int(rng.uniform(0.6, 2.5) * 4)), cv2.LINE_AA)
    if rng.random() < 0.3:
        # A wall or rim crossing the crop: a dark band, or all beyond a line.
        a = rng.uniform(0, 2 * np.pi)
        yy, xx = np.mgrid[0:size * 4, 0:size * 4].astype(np.float32) / 4
        t = (xx - size / 2) * np.cos(a) + (yy - size / 2) * np.sin(a) - rng.uniform(-0.5, 0.5) * size
        width = rng.uniform(2, 40) if rng.random() < 0.6 else 1e6
        edge = rng.uniform(0.5, 3)
        band = 1 / (1 + np.exp(-t / edge)) * (1 / (1 + np.exp((t - width) / edge)))
        marks = np.maximum(marks, rng.uniform(0.2, 0.8) * band)
    if marks.any():
        gain *= 1 - cv2.resize(marks, (size, size), interpolation=cv2.INTER_AREA)
    if rng.random() < 0.2:
        c = tuple(int(v) for v in rng.uniform(0, size, 2))
        spot = np.zeros((size, size), np.float32)
        cv2.circle(spot, c, int(rng.uniform(3, 20)), float(rng.uniform(10, 50)), -1, cv2.LINE_AA)
        offset += cv2.GaussianBlur(spot, (0, 0), rng.uniform(1, 4))
    return gain, offset


def textured(torch, u8, rng, share):
    """Frame and background as floats (0..255) with a plate texture on a
    share of the crops, and grain on those frames."""
    frame, background = u8[:, 0].float(), u8[:, 1].float()
    size = u8.shape[-1]
    for i in range(len(u8)):
        if rng.random() >= share:
            continue
        gain, offset = (torch.from_numpy(t) for t in plate_texture(rng, size))
        frame[i] = frame[i] * gain + offset
        background[i] = background[i] * gain + offset
        frame[i] += float(rng.uniform(0, 4)) * torch.randn(size, size)
    return frame.clamp(0, 255).round(), background.clamp(0, 255).round()


def planes(torch, lane, u8, textures=None):
    """The runtime's planes from frame, background (and arena) bytes."""
    r = np.float32(1.0) / np.float32(255.0)
    if textures is None:
        c = u8[:, 0].float() * r
        b = u8[:, 1].float() * r
    else:
        c, b = (t * r for t in textures)
    diff = c - b
    out = [c, torch.clamp(2.5 * diff, -1, 1), torch.clamp(4.0 * diff.abs(), 0, 1)]
    if lane == "v57":
        out.append(u8[:, 2].float() * r)
    return torch.stack(out, 1)


def body_line(torch, body):
    """The body line: the body less its one-pixel edge."""
    return -torch.nn.functional.max_pool2d(-body.unsqueeze(1), 3, 1, 1).squeeze(1)


def point_maps(torch, points, size):
    """Gaussian peaks of each kind (head, centre, tail) at the larvae's points."""
    ax = torch.arange(size, dtype=torch.float32)
    p = torch.nan_to_num(points, nan=-1e4)  # N x K x 3 x 2
    dx = ax.view(1, 1, 1, 1, size) - p[..., 0].unsqueeze(-1).unsqueeze(-1)
    dy = ax.view(1, 1, 1, size, 1) - p[..., 1].unsqueeze(-1).unsqueeze(-1)
    g = torch.exp(-(dx * dx + dy * dy) / (2 * POINT_SIGMA ** 2))  # N x K x 3 x S x S
    return g.max(1).values


def loss_of(torch, logits, body, peaks, body_weight=2.0, head_weight=3.0, tail_weight=1.0):
    F = torch.nn.functional
    w = torch.tensor(body_weight)
    lb = F.binary_cross_entropy_with_logits(logits[:, 0], body, pos_weight=w)
    if logits.shape[1] == 5:
        lb = lb + F.binary_cross_entropy_with_logits(logits[:, 1], body_line(torch, body), pos_weight=w)
    weight = 1.0 + 40.0 * peaks
    kinds = torch.tensor([head_weight, 1.0, tail_weight]).view(1, 3, 1, 1)
    lp = (F.binary_cross_entropy_with_logits(logits[:, -3:], peaks, reduction="none") * weight * kinds).mean()
    return lb + 2.0 * lp


def load_onnx_weights(torch, net, path):
    """Learned weights from an earlier run's file, by their names."""
    import onnx
    from onnx import numpy_helper
    model = onnx.load(path)
    known = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    if "head.weight" not in known:
        # The still network's verdict layer is written as one convolution of
        # two channels (the clamp's two ends): its first channel is the layer.
        for n in model.graph.node:
            w = known.get(n.input[1]) if n.op_type == "Conv" and len(n.input) > 2 else None
            if w is not None and w.shape[0] == 2 and w.shape[2:] == (3, 3):
                known["head.weight"], known["head.bias"] = w[:1], known[n.input[2]][:1]
    with torch.no_grad():
        for name, p in net.named_parameters():
            if p.requires_grad and name in known:
                p.copy_(torch.from_numpy(known[name].copy()))


def train(torch, lane, images, points, steps, seed, log_every=50, init=None, lr=3e-3, body_weight=2.0, head_weight=3.0,
          batch=None, narrow=False, tail_weight=1.0, still=False, texture_share=0.0, verdict_weight=1.0):
    import time
    start = time.time()
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    net = make_network(torch, lane, narrow, still)
    if init:
        load_onnx_weights(torch, net, init)
    if steps == 0:
        # Only an earlier run's weights in this recipe's fixed layers.
        net.eval()
        return net
    opt = torch.optim.Adam([p for p in net.parameters() if p.requires_grad], lr=lr)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=lr, total_steps=steps, pct_start=0.1)
    u8 = torch.from_numpy(images)
    pts = torch.from_numpy(points)
    batch = batch or (12 if lane == "v57" else 8)
    size = images.shape[-1]
    for step in range(steps):
        idx = torch.from_numpy(rng.integers(0, len(images), batch))
        x = planes(torch, lane, u8[idx], textured(torch, u8[idx], rng, texture_share) if texture_share else None)
        # Flips and quarter turns: the plate has no preferred direction.
        k, flip = int(rng.integers(4)), bool(rng.integers(2))
        body = u8[idx, -1].float()
        peaks = point_maps(torch, pts[idx], size)
        x, body, peaks = (torch.rot90(t, k, (-2, -1)) for t in (x, body, peaks))
        if flip:
            x, body, peaks = (torch.flip(t, (-1,)) for t in (x, body, peaks))
        if still:
            logits, verdict = net(x, with_verdict=True)
        else:
            logits = net(x)
        loss = loss_of(torch, logits, body, peaks, body_weight, head_weight, tail_weight)
        if still:
            # The verifier learns where a larva is (its body and a rim of two pixels).
            near = torch.nn.functional.max_pool2d(torch.nn.functional.max_pool2d(body.unsqueeze(1), 5, 1, 2), 4)
            loss = loss + verdict_weight * torch.nn.functional.binary_cross_entropy_with_logits(
                verdict, near, pos_weight=torch.tensor(2.0))
        opt.zero_grad()
        loss.backward()
        opt.step()
        sched.step()
        if step % log_every == 0 or step == steps - 1:
            print(f"step {step} loss {loss.item():.4f} ({time.time() - start:.0f} s)", flush=True)
    net.eval()
    return net


# ---------------------------------------------------------------- check

def _v17_views(torch, net, clip_frame, background, wells):
    """Each well's logits through the tracker's crop, with the crop's place
    and scale on the canvas."""
    import make_plate_pose_v17 as v17
    sides = [max(8, int(round(w["r"] / 0.43))) for w in wells]
    x = np.stack([v17.planes(v17.crop(clip_frame, w["cx"], w["cy"], s), v17.crop(background, w["cx"], w["cy"], s))
                  for w, s in zip(wells, sides)])
    with torch.no_grad():
        out = net(torch.from_numpy(x)).numpy()
    return [(out[i], w["cx"] - (s - 1) / 2.0, w["cy"] - (s - 1) / 2.0, s / v17.S) for i, (w, s) in enumerate(zip(wells, sides))]


def quick_heldout(torch, lane, net, seed):
    """Body found and head within 4 canvas px per visible well-frame, with a
    still larva in every fourth well, decoded simply (largest component of
    the body at 0.5, head at the peak): a guide, not the runtime's figures."""
    import cv2
    import make_plate_pose
    import render_plate
    total = found = near = still_total = still_found = empty = empty_bodies = 0
    for k, (rows, cols) in enumerate([(4, 6), (2, 3), (8, 12)]):
        n = rows * cols
        still = set(range(0, n, 4))
        clip, wells, truth, _ = render_plate.render_clip("heldout", seed + k, rows, cols, 16, 2.0, still=still)
        background = np.median(clip, axis=0).astype(np.uint8)
        arena = make_plate_pose.arena_image(wells)
        for f in range(0, 16, 3):
            if lane == "v57":
                with torch.no_grad():
                    out = net(torch.from_numpy(make_plate_pose.make_input(clip[f], background, arena)))[0].numpy()
                views = []
                for w in wells:
                    x0, y0 = int(w["cx"] - w["r"]), int(w["cy"] - w["r"])
                    x1, y1 = int(w["cx"] + w["r"]), int(w["cy"] + w["r"])
                    views.append((out[:, y0:y1, x0:x1], x0, y0, 1.0))
            else:
                views = _v17_views(torch, net, clip[f], background, wells)
            for i, (view, ox, oy, scale) in enumerate(views):
                mask = (view[0] >= 0).astype(np.uint8)
                count, labels, stats, _ = cv2.connectedComponentsWithStats(mask, connectivity=8)
                has = count > 1 and stats[1:, cv2.CC_STAT_AREA].max() >= 4
                t = truth[f][i]
                if not t["visible"]:
                    empty += 1
                    empty_bodies += has
                    continue
                total += 1
                found += has
                if i in still:
                    still_total += 1
                    still_found += has
                if has:
                    head = view[-3]
                    hy, hx = np.unravel_index(np.argmax(head), head.shape)
                    near += math.hypot(hx * scale + ox - t["head"][0], hy * scale + oy - t["head"][1]) <= 4.0
    print(f"quick held-out: found {found / total:.3f} of {total}, head within 4 px {near / max(1, found):.3f}, "
          f"still larvae found {still_found}/{still_total}, empty well-frames with a body {empty_bodies}/{empty}",
          flush=True)


# ---------------------------------------------------------------- export

def inline_identities(model):
    """torch writes one copy of equal fixed weights and Identity nodes for
    the others; the executor takes initializers only."""
    from onnx import numpy_helper
    inits = {i.name: i for i in model.graph.initializer}
    for n in [n for n in model.graph.node if n.op_type == "Identity" and n.input[0] in inits]:
        model.graph.initializer.append(numpy_helper.from_array(numpy_helper.to_array(inits[n.input[0]]), n.output[0]))
        model.graph.node.remove(n)
    return model


def export(torch, path, net, shape, dynamic, graph_name):
    import onnx

    def write(tmp):
        torch.onnx.export(net, torch.zeros(*shape), tmp, input_names=["input"], output_names=["logits"],
                          dynamic_axes={"input": {0: "N"}, "logits": {0: "N"}} if dynamic else None,
                          opset_version=13, do_constant_folding=True)
        model = inline_identities(onnx.load(tmp))
        model.producer_name = "zorvela-model-recipe"
        model.producer_version = ""
        model.graph.name = graph_name
        model.ir_version = 7
        onnx.checker.check_model(model)
        onnx.save(model, tmp)

    replace(path, write)


def v57_reference(torch, path, net, seed):
    """The constructed recipe's reference frame, with this network's outputs."""
    import make_plate_pose
    import render
    import render_plate
    H, W = make_plate_pose.H, make_plate_pose.W
    frames, wells, _, _ = render_plate.render_clip("reference", seed, 4, 6, 24, 25.0)
    background = np.median(frames, axis=0).astype(np.uint8)
    current, arena = frames[12], make_plate_pose.arena_image(wells)
    with torch.no_grad():
        logits = net(torch.from_numpy(make_plate_pose.make_input(current, background, arena)))[0].numpy()
    stem = os.path.splitext(path)[0]
    name = os.path.basename(stem)
    planes = {}
    for kind, img in (("current", current), ("background", background), ("arena", arena)):
        png = f"{name}.reference.{kind}.png"
        replace(os.path.join(os.path.dirname(path), png), lambda tmp, img=img: render.write_png(tmp, img))
        planes[kind] = png
    rng = np.random.default_rng(seed)
    flat = logits.reshape(-1)
    picks = set(rng.choice(flat.size, 300, replace=False).tolist())
    for c in range(4):
        picks.update((c * H * W + np.argsort(logits[c].reshape(-1))[-60:]).tolist())
    doc = dict(model=os.path.basename(path),
               inputs=[dict(name="input", shape=[1, 4, H, W], plate=planes)],
               outputs=[dict(name="logits", shape=[1, 4, H, W], values=[[int(i), float(flat[i])] for i in sorted(picks)])])
    write_json(stem + ".reference.json", doc)


def v17_reference(torch, path, net, seed):
    """The constructed recipe's six reference crops, with this network's outputs."""
    import make_plate_pose_v17 as v17
    import render
    import render_plate
    S = v17.S
    frames, wells, _, _ = render_plate.render_clip("reference", seed, 4, 6, 24, 25.0)
    background = np.median(frames, axis=0).astype(np.uint8)
    current = frames[12]
    picks_wells = [0, 3, 7, 11, 16, 22]
    cur = [v17.crop(current, wells[i]["cx"], wells[i]["cy"], wells[i]["r"] / 0.43) for i in picks_wells]
    bg = [v17.crop(background, wells[i]["cx"], wells[i]["cy"], wells[i]["r"] / 0.43) for i in picks_wells]
    stem = os.path.splitext(path)[0]
    name = os.path.basename(stem)
    strips = {}
    for kind, tiles in (("current", cur), ("background", bg)):
        png = f"{name}.reference.{kind}.png"
        replace(os.path.join(os.path.dirname(path), png),
                lambda tmp, tiles=tiles: render.write_png(tmp, np.concatenate(tiles, axis=1)))
        strips[kind] = png
    rng = np.random.default_rng(seed)
    with torch.no_grad():
        out = net(torch.from_numpy(np.stack([v17.planes(c, b) for c, b in zip(cur, bg)]))).numpy()
    values = []
    for k in range(len(picks_wells)):
        flat = out[k].reshape(-1)
        picks = set(rng.choice(flat.size, 60, replace=False).tolist())
        for c in range(5):
            picks.update((c * S * S + np.argsort(out[k, c].reshape(-1))[-12:]).tolist())
        values.append([[int(i), float(flat[i])] for i in sorted(picks)])
    doc = dict(model=os.path.basename(path), crops=len(picks_wells),
               inputs=[dict(name="input", shape=["N", 3, S, S], strips=strips)],
               outputs=[dict(name="logits", shape=["N", 5, S, S], values=values)])
    write_json(stem + ".reference.json", doc)


def main():
    global OPEN_UNTIL, STILL_GAIN
    ap = argparse.ArgumentParser()
    ap.add_argument("lane", choices=["v57", "v17"])
    ap.add_argument("out")
    ap.add_argument("--seed", type=int)
    ap.add_argument("--clips", type=int, default=48)
    ap.add_argument("--frames", type=int, default=12)
    ap.add_argument("--per-frame", type=int, default=12)
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--data", help="an .npz of rendered crops: read if it exists, else written")
    ap.add_argument("--init", help="an earlier run's file to go on from")
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--body-weight", type=float, default=2.0, help="weight of a body pixel against a plate pixel")
    ap.add_argument("--head-weight", type=float, default=3.0, help="weight of the head map against the centre and tail")
    ap.add_argument("--tail-weight", type=float, default=1.0, help="weight of the tail map against the centre")
    ap.add_argument("--batch", type=int, help="crops a step (12 for v57, 8 for v17)")
    ap.add_argument("--narrow", action="store_true", help="fewer than eight channels a layer (faster to run)")
    ap.add_argument("--still", action="store_true",
                    help="the constructed filters also on the darkness against the local plate, where a verifier opens")
    ap.add_argument("--textures", type=float, default=0.0, help="share of crops given a plate texture")
    ap.add_argument("--verdict-weight", type=float, default=1.0)
    ap.add_argument("--empty", type=float, default=EMPTY, help="share of empty wells in the training plates")
    ap.add_argument("--open-until", type=float, default=OPEN_UNTIL,
                    help="widest darkness against the background at which the learned or still maps stop counting")
    ap.add_argument("--still-gain", type=float, default=STILL_GAIN,
                    help="gain on the still darkness where the verifier opened it")
    ap.add_argument("--no-check", action="store_true", help="skip the quick held-out check")
    ap.add_argument("--cheap", action="store_true",
                    help="--still: write the trained weights in the network's cheaper form (one blur of both darknesses)")
    ap.add_argument("--half", action="store_true",
                    help="--still: write the trained weights in the form that works at half the resolution")
    a = ap.parse_args()
    if a.steps == 0 and not a.init:
        sys.exit("--steps 0 writes an earlier run's weights: give them with --init")
    if a.cheap and not a.still:
        sys.exit("--cheap is a form of the --still network: give --still too; nothing was written")
    if a.half and (not a.still or a.cheap):
        sys.exit("--half is a form of the --still network, instead of --cheap: give --still without --cheap; "
                 "nothing was written")
    need_torch()
    OPEN_UNTIL = a.open_until
    STILL_GAIN = a.still_gain
    import torch
    torch.set_num_threads(min(4, a.threads))
    seed = a.seed if a.seed is not None else int(a.lane[1:])
    jobs = [("varied", seed * 1000 + k, *LAYOUTS[k % len(LAYOUTS)], a.frames, 2.0, a.empty) for k in range(a.clips)]
    if a.steps == 0:
        if not a.init:
            sys.exit("--steps 0 writes an earlier run's weights again: it needs --init; nothing was written")
        images = points = None
    elif a.data and os.path.exists(a.data):
        with np.load(a.data) as d:
            images, points = d["images"], d["points"]
        print("read", len(images), "training crops from", a.data, flush=True)
    else:
        images, points = (v57_crops if a.lane == "v57" else v17_crops)(jobs, a.per_frame, seed)
        if a.data:
            np.savez(a.data, images=images, points=points)
        print("rendered", len(images), "training crops from", a.clips, "clips", flush=True)
    net = train(torch, a.lane, images, points, a.steps, seed, init=a.init, lr=a.lr, body_weight=a.body_weight,
                head_weight=a.head_weight, batch=a.batch, narrow=a.narrow,
                tail_weight=a.tail_weight, still=a.still, texture_share=a.textures, verdict_weight=a.verdict_weight)
    if not a.no_check:
        quick_heldout(torch, a.lane, net, 770001)
    if a.cheap:
        cheap = make_still_network(torch, a.lane, cheap=True)
        # The trained layers by name; the fixed ones are the cheap form's own.
        cheap.load_state_dict(net.state_dict(), strict=False)
        net = cheap.eval()
    elif a.half:
        half = make_half_network(torch, a.lane)
        half.load_full(net.state_dict())
        net = half.eval()
    if a.lane == "v57":
        export(torch, a.out, net, (1, 4, 640, 960), False, "zorvela_fry_plate_pose_v57")
        v57_reference(torch, a.out, net, 57)
    else:
        export(torch, a.out, net, (1, 3, 192, 192), True, "zorvela_fry_plate_pose_v17")
        v17_reference(torch, a.out, net, 17)


if __name__ == "__main__":
    main()
