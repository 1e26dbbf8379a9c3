"""Synthetic multi-well plate clips with one larva per well, on the 960 x 640
detector canvas, for the plate pose network's recipe, its held-out evaluation
and the plate runtime's test videos.

NumPy only (tests run it with the system interpreter). A clip is a function
of (config, seed, layout and the options below): a plate of 6 to 96 wells
with dark rims and bright reflections; larvae with a thick dark head and a
thin fading tail that swim in bouts, rest, bend and touch the rim; flash
frames, camera noise and blur. Truth per frame and well: head (the centre of
the head disc), centre, tail tip, in canvas pixels, and on request the body
mask as a label image (well index + 1).

    python3 render_plate.py OUTDIR CONFIG SEED ROWS COLS FRAMES FPS [options as JSON]

writes frames.gray (raw 8-bit rows, FRAMES x 640 x 960) and truth.json.
"""
import json
import math
import os
import sys

import numpy as np

W, H = 960, 640

CONFIGS = {
    # What the recipe calibrates on and what the committed reference shows.
    "train": dict(
        plate=(175, 215), well_gain=(1.02, 1.10), rim_dark=(40, 80), rim_width=(2.0, 3.5), reflection=(20, 45),
        larva_dark=(0.70, 0.90), length=(0.24, 0.34), head=(0.12, 0.15), noise=(1.0, 3.0), blur=(0.4, 0.8),
        gradient=(0.0, 0.10), empty=0.05,
    ),
    # Held out: other lighting, contrast, noise, blur and larva sizes; the
    # layouts the tests use with it are chosen by the caller.
    "heldout": dict(
        plate=(150, 225), well_gain=(0.98, 1.12), rim_dark=(30, 95), rim_width=(1.5, 4.0), reflection=(10, 55),
        larva_dark=(0.55, 0.90), length=(0.20, 0.36), head=(0.11, 0.16), noise=(1.5, 4.5), blur=(0.3, 1.1),
        gradient=(0.0, 0.18), empty=0.08,
    ),
}
# The committed reference frame: no camera noise, so its images compress well.
CONFIGS["reference"] = dict(CONFIGS["train"], noise=(0.0, 0.0))
# What the trained networks learn from: the training plates with paler larvae.
CONFIGS["varied"] = dict(CONFIGS["train"], larva_dark=(0.35, 0.92), noise=(0.8, 4.0), blur=(0.3, 1.0),
                         reflection=(15, 55), rim_dark=(30, 95), gradient=(0.0, 0.16), empty=0.08)

SPINE = 24  # samples along a body


def layout(rows, cols, margin=24):
    """Well circles (cx, cy, r) on the canvas, row-major, and their boxes."""
    pitch = min((W - 2 * margin) / cols, (H - 2 * margin) / rows)
    x0 = (W - pitch * cols) / 2.0
    y0 = (H - pitch * rows) / 2.0
    r = pitch * 0.44
    wells = []
    for i in range(rows):
        for j in range(cols):
            cx, cy = x0 + pitch * (j + 0.5), y0 + pitch * (i + 0.5)
            wells.append(dict(cx=cx, cy=cy, r=r, row=i, col=j))
    return wells


def blur_radius(sigma):
    return max(1, int(math.ceil(3 * sigma)))


def gaussian_blur(img, sigma, mode="edge"):
    if sigma <= 0.05:
        return img
    radius = blur_radius(sigma)
    ax = np.arange(-radius, radius + 1, dtype=np.float64)
    k = np.exp(-ax * ax / (2 * sigma * sigma))
    k /= k.sum()
    out = np.zeros_like(img)
    pad = np.pad(img, ((0, 0), (radius, radius)), mode=mode)
    for i, v in enumerate(k):
        out += v * pad[:, i:i + img.shape[1]]
    pad = np.pad(out, ((radius, radius), (0, 0)), mode=mode)
    out2 = np.zeros_like(img)
    for i, v in enumerate(k):
        out2 += v * pad[i:i + img.shape[0], :]
    return out2


def plate_image(rng, cfg, wells):
    yy, xx = np.mgrid[0:H, 0:W].astype(np.float64)
    level = rng.uniform(*cfg["plate"])
    g = rng.uniform(*cfg["gradient"])
    angle = rng.uniform(0, 2 * math.pi)
    img = level * (1.0 + g * ((xx - W / 2) * math.cos(angle) + (yy - H / 2) * math.sin(angle)) / W)
    for w in wells:
        d = np.hypot(xx - w["cx"], yy - w["cy"])
        inside = d < w["r"]
        img[inside] *= rng.uniform(*cfg["well_gain"])
        width = rng.uniform(*cfg["rim_width"])
        rim = np.exp(-((d - w["r"]) / width) ** 2)
        img -= rng.uniform(*cfg["rim_dark"]) * rim
        # A bright crescent on one side of the rim.
        a = np.arctan2(yy - w["cy"], xx - w["cx"])
        phase = rng.uniform(0, 2 * math.pi)
        crescent = np.clip(np.cos(a - phase), 0, None) ** 3
        img += rng.uniform(*cfg["reflection"]) * crescent * np.exp(-((d - w["r"] + 2.5 * width) / width) ** 2)
    return img


def spine(cx, cy, heading, length, bend):
    """Head-first points along a body bent by `bend` radians overall."""
    s = np.linspace(0.0, 1.0, SPINE)
    ang = heading + math.pi + bend * s  # from the head backwards
    step = length / (SPINE - 1)
    px = np.concatenate([[0.0], np.cumsum(np.cos(ang[:-1]) * step)])
    py = np.concatenate([[0.0], np.cumsum(np.sin(ang[:-1]) * step)])
    # Centre the body on (cx, cy).
    return px - px.mean() + cx, py - py.mean() + cy


def paint_larva(img, label, index, xs, ys, head_r, darkness, blur=0.0):
    """Darkens the larva into img (already blurred by `blur`): the body's
    darkening is blurred on its own patch, which equals blurring the whole
    frame since the blur is linear and wells never share a patch."""
    s = np.linspace(0.0, 1.0, SPINE)
    radii = head_r * (1.0 - 0.82 * s ** 0.7) + 0.35
    dark = darkness * (1.0 - 0.6 * s)
    margin = 3 + (blur_radius(blur) if blur > 0.05 else 0)
    x0 = int(max(0, math.floor(xs.min() - head_r - margin)))
    x1 = int(min(W, math.ceil(xs.max() + head_r + margin + 1)))
    y0 = int(max(0, math.floor(ys.min() - head_r - margin)))
    y1 = int(min(H, math.ceil(ys.max() + head_r + margin + 1)))
    if x1 <= x0 or y1 <= y0:
        return
    yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
    alpha = np.zeros(yy.shape)
    for k in range(SPINE):
        d = np.hypot(xx - xs[k], yy - ys[k])
        alpha = np.maximum(alpha, dark[k] * np.clip(radii[k] + 0.5 - d, 0.0, 1.0))
    plate = img["plate"][y0:y1, x0:x1]
    img["frame"][y0:y1, x0:x1] -= gaussian_blur(alpha * (plate - 25.0), blur, mode="constant")
    if label is not None:
        label[y0:y1, x0:x1][alpha >= 0.25] = index + 1


class Larva:
    """Bouts of swimming between rests, reflected at the rim."""

    def __init__(self, rng, well, cfg, fps, rest_first=0.0, still=False, at_rim=False):
        self.rng, self.well, self.fps = rng, well, fps
        self.length = well["r"] * 2 * rng.uniform(*cfg["length"])
        self.length = float(np.clip(self.length, 16.0, 70.0))
        self.head_r = max(2.6, self.length * rng.uniform(*cfg["head"]))
        self.darkness = rng.uniform(*cfg["larva_dark"])
        room = well["r"] - self.length * 0.55
        if at_rim:
            a = rng.uniform(0, 2 * math.pi)
            self.x, self.y = well["cx"] + room * math.cos(a), well["cy"] + room * math.sin(a)
            self.heading = a + math.pi / 2
        else:
            rad = rng.uniform(0, 0.6) * room
            a = rng.uniform(0, 2 * math.pi)
            self.x, self.y = well["cx"] + rad * math.cos(a), well["cy"] + rad * math.sin(a)
            self.heading = rng.uniform(0, 2 * math.pi)
        self.bend = 0.0
        self.still = still
        self.rest = max(1, int(rest_first * fps) if rest_first > 0 else int(rng.uniform(0.2, 1.2) * fps))
        self.bout, self.speed, self.turn = 0, 0.0, 0.0
        self.t = 0

    def step(self):
        rng, w = self.rng, self.well
        if self.still:
            return
        if self.rest > 0:
            self.rest -= 1
            self.bend *= 0.7
            if self.rest == 0:
                self.bout = max(2, int(rng.uniform(0.15, 0.5) * self.fps))
                self.speed = rng.uniform(0.08, 0.22) * self.length * 25.0 / self.fps
                self.turn = rng.normal(0, 0.5) / max(1, self.bout)
            return
        self.t += 1
        self.heading += self.turn
        self.bend = 0.7 * math.sin(self.t * 2.2) + 2.0 * self.turn
        nx = self.x + self.speed * math.cos(self.heading)
        ny = self.y + self.speed * math.sin(self.heading)
        room = w["r"] - self.length * 0.55
        if math.hypot(nx - w["cx"], ny - w["cy"]) > room:
            # Turn away from the rim and stay put this frame.
            self.heading = math.atan2(w["cy"] - self.y, w["cx"] - self.x) + rng.uniform(-0.8, 0.8)
        else:
            self.x, self.y = nx, ny
        self.bout -= 1
        if self.bout <= 0:
            self.rest = max(1, int(rng.uniform(0.2, 1.5) * self.fps))

    def body(self):
        xs, ys = spine(self.x, self.y, self.heading, self.length, self.bend)
        return xs, ys


def paint_debris(plate, seed, wells, count):
    """Small dark specks on the plate that never move (from their own random
    stream, so a clip without them is drawn as before)."""
    rng = np.random.default_rng([seed, 9173])
    for _ in range(count):
        w = wells[int(rng.integers(len(wells)))]
        a, rad = rng.uniform(0, 2 * math.pi), w["r"] * math.sqrt(rng.uniform(0, 0.8))
        x, y = w["cx"] + rad * math.cos(a), w["cy"] + rad * math.sin(a)
        r = rng.uniform(1.2, 3.5)
        x0, x1 = int(max(0, x - r - 3)), int(min(W, x + r + 4))
        y0, y1 = int(max(0, y - r - 3)), int(min(H, y + r + 4))
        yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
        alpha = rng.uniform(0.25, 0.7) * np.clip(r + 0.5 - np.hypot(xx - x, yy - y), 0.0, 1.0)
        plate[y0:y1, x0:x1] -= alpha * (plate[y0:y1, x0:x1] - 25.0)


def render_clip(config, seed, rows, cols, frames, fps, empty=None, rim=None, flashes=(), rest_first=None,
                with_masks=False, still=(), debris=0):
    """Returns (frames uint8 N x 640 x 960, wells, truth, masks or None).

    empty, rim: well indices left empty or started at the rim (None: by chance);
    flashes: frame indices brightened as by a flash; rest_first: {well: seconds}
    the larva rests before it first swims; still: wells whose larva never
    moves; debris: dark specks on the plate.
    """
    cfg = CONFIGS[config]
    rng = np.random.default_rng(seed)
    wells = layout(rows, cols)
    plate = plate_image(rng, cfg, wells)
    if debris:
        paint_debris(plate, seed, wells, debris)
    n = len(wells)
    if empty is None:
        empty = [i for i in range(n) if rng.random() < cfg["empty"]]
    if rim is None:
        rim = [i for i in range(n) if rng.random() < 0.15]
    rest_first = rest_first or {}
    larvae = [None if i in empty else Larva(rng, wells[i], cfg, fps, rest_first=rest_first.get(i, 0.0),
                                           still=i in still, at_rim=i in rim) for i in range(n)]
    noise = rng.uniform(*cfg["noise"])
    blur = rng.uniform(*cfg["blur"])
    out = np.zeros((frames, H, W), np.uint8)
    masks = np.zeros((frames, H, W), np.uint8) if with_masks else None
    truth = []
    blurred_plate = gaussian_blur(plate, blur)
    for f in range(frames):
        img = dict(plate=plate, frame=blurred_plate.copy())
        label = masks[f] if with_masks else None
        rows_truth = []
        for i, larva in enumerate(larvae):
            if larva is None:
                rows_truth.append(dict(visible=False))
                continue
            if f > 0:
                larva.step()
            xs, ys = larva.body()
            paint_larva(img, label, i, xs, ys, larva.head_r, larva.darkness, blur)
            m = SPINE // 2
            rows_truth.append(dict(visible=True, head=[float(xs[0]), float(ys[0])], center=[float(xs[m]), float(ys[m])],
                                   tail=[float(xs[-1]), float(ys[-1])], length=larva.length,
                                   moving=bool(larva.rest == 0 and not larva.still)))
        img = img["frame"]
        if f in flashes:
            img = img * 1.18 + 30.0
        img = img + rng.normal(0.0, noise, img.shape)
        out[f] = np.clip(np.rint(img), 0, 255).astype(np.uint8)
        truth.append(rows_truth)
    return out, wells, truth, masks


def arenas(wells, width=W, height=H):
    """The tracking arena list the plate runtime reads: each well's bounding
    square in percent of a source frame of width x height that maps onto the
    canvas unscaled or scaled uniformly."""
    names = "ABCDEFGHIJKLMNOP"
    out = []
    for w in wells:
        x0, y0 = w["cx"] - w["r"], w["cy"] - w["r"]
        label = f"{names[w['row']]}{w['col'] + 1}"
        out.append(dict(id=label, name=label, shape="circle", grid=dict(row=w["row"], column=w["col"]),
                        rect=dict(x=100.0 * x0 / W, y=100.0 * y0 / H, width=100.0 * 2 * w["r"] / W,
                                  height=100.0 * 2 * w["r"] / H)))
    return out


def main():
    out, config, seed, rows, cols, frames, fps = sys.argv[1:8]
    options = json.loads(sys.argv[8]) if len(sys.argv) > 8 else {}
    rest = {int(k): v for k, v in options.get("rest_first", {}).items()}
    clip, wells, truth, _ = render_clip(config, int(seed), int(rows), int(cols), int(frames), float(fps),
                                        empty=options.get("empty"), rim=options.get("rim"),
                                        flashes=set(options.get("flashes", [])), rest_first=rest,
                                        still=set(options.get("still", [])), debris=int(options.get("debris", 0)))
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "frames.gray"), "wb") as f:
        f.write(clip.tobytes())
    with open(os.path.join(out, "truth.json"), "w") as f:
        json.dump(dict(width=W, height=H, frames=int(frames), fps=float(fps), wells=wells, arenas=arenas(wells),
                       truth=truth), f)


if __name__ == "__main__":
    main()
