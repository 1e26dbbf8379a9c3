"""Synthetic lab-video frames: fish-like bodies with tails on plain tank
backgrounds, with static blobs, reflections and debris as distractors.

NumPy only, so the evaluation test can render its held-out frames with the
system interpreter. Two configurations: "train" (what the recipe trains on)
and "heldout" (other backgrounds, scales, lighting and camera noise, never
seen in training). Every frame is a function of (config, seed).
"""
import math
import struct
import zlib

import numpy as np

# Per-configuration ranges. The held-out one shifts every axis a little.
CONFIGS = {
    "train": dict(
        length=(18.0, 190.0), bg_level=(25, 235), contrast=(35, 150), blur=(0.0, 1.4),
        noise=(0.0, 9.0), gradient=(0.0, 0.35), vignette=(0.0, 0.35), texture=(0.0, 14.0),
        distractors=(0, 9), tint=0.12, bright_body=0.35, reflections=0.5, arena=0.5,
    ),
    "heldout": dict(
        length=(24.0, 170.0), bg_level=(40, 220), contrast=(45, 130), blur=(0.2, 1.6),
        noise=(1.0, 11.0), gradient=(0.1, 0.45), vignette=(0.1, 0.45), texture=(2.0, 18.0),
        distractors=(2, 10), tint=0.18, bright_body=0.3, reflections=0.7, arena=0.6,
        speckle=True,
    ),
    # Cluttered tanks: more threads, reflections and debris around the fish.
    "train_clutter": dict(
        length=(18.0, 190.0), bg_level=(25, 235), contrast=(35, 150), blur=(0.0, 1.6),
        noise=(0.0, 12.0), gradient=(0.0, 0.45), vignette=(0.0, 0.45), texture=(0.0, 16.0),
        distractors=(3, 13), tint=0.15, bright_body=0.35, reflections=0.9, arena=0.5,
        elongated=True,
    ),
    # Cluttered tanks with small fish only.
    "train_small": dict(
        length=(14.0, 70.0), bg_level=(25, 235), contrast=(30, 150), blur=(0.0, 1.6),
        noise=(0.0, 12.0), gradient=(0.0, 0.45), vignette=(0.0, 0.45), texture=(0.0, 16.0),
        distractors=(3, 13), tint=0.15, bright_body=0.35, reflections=0.9, arena=0.5,
        elongated=True,
    ),
    # Real tanks: light, unevenly lit floors; schools of one kind of fish from
    # 8 to 200 px that touch, cross and overlap; thin translucent larvae with
    # dark eyes and faint tails; faint reflections of the fish beside them;
    # motion blur and the blockiness of compressed video.
    "train_real": dict(
        length=(8.0, 200.0), bg_level=(110, 235), contrast=(25, 150), blur=(0.0, 1.8),
        noise=(1.0, 12.0), gradient=(0.05, 0.5), vignette=(0.05, 0.5), texture=(0.0, 16.0),
        distractors=(1, 9), tint=0.12, bright_body=0.08, reflections=0.9, arena=0.7,
        elongated=True, school=(1, 10), touch=0.5, larvae=0.3, fish_reflections=0.35,
        motion_blur=0.3, blocks=0.4,
    ),
    # Schools of adult-sized fish in light tanks (16 to 120 px, no larvae):
    # bodies that touch and cross, faint mirror images beside them, compression.
    "train_school": dict(
        length=(16.0, 120.0), bg_level=(110, 235), contrast=(30, 150), blur=(0.0, 1.6),
        noise=(1.0, 10.0), gradient=(0.05, 0.5), vignette=(0.05, 0.5), texture=(0.0, 14.0),
        distractors=(1, 9), tint=0.12, bright_body=0.05, reflections=0.9, arena=0.7,
        elongated=True, school=(2, 10), touch=0.7, larvae=0.0, fish_reflections=0.35,
        motion_blur=0.3, blocks=0.4,
    ),
    # Shoals seen from above as on a real lab camera: mostly straight dark
    # adult fish of one size on a light floor, most of a school sharing a
    # heading and swimming side by side or nose to tail, bodies touching
    # (centres a fifth of a length apart and more). No mirror images (they
    # taught the network to doubt faint fish beside fish), and no faint or
    # hair-thin fish: those taught it that specks with a trail are fish.
    "train_shoal": dict(
        length=(22.0, 80.0), top_aspect=(0.16, 0.26), bg_level=(100, 225), contrast=(60, 140), blur=(0.0, 1.4),
        noise=(1.0, 9.0), gradient=(0.05, 0.45), vignette=(0.05, 0.45), texture=(0.0, 12.0),
        distractors=(1, 8), tint=0.08, bright_body=0.0, reflections=0.6, arena=0.5,
        school=(2, 10), touch=0.8, view="top", aligned=0.75, beside=0.7, straight=0.6,
        motion_blur=0.2, blocks=0.4,
    ),
    # Tanks with a grainy floor (sand, gravel) of any shade, round and thin
    # clutter on it: the fine grain's strength and size vary more than the
    # held-out tanks' and are drawn from their own numbers.
    "train_grain": dict(
        length=(18.0, 190.0), bg_level=(25, 240), contrast=(35, 150), blur=(0.0, 1.6),
        noise=(0.0, 12.0), gradient=(0.0, 0.45), vignette=(0.0, 0.45), texture=(0.0, 16.0),
        distractors=(2, 11), tint=0.18, bright_body=0.35, reflections=0.8, arena=0.6,
        grain=((2.0, 13.0), (0.5, 1.3)),
    ),
    # Committed reference inputs: no camera noise or texture, so they compress well.
    "reference": dict(
        length=(40.0, 120.0), bg_level=(60, 200), contrast=(60, 120), blur=(0.5, 0.8),
        noise=(0.0, 0.0), gradient=(0.1, 0.3), vignette=(0.1, 0.3), texture=(0.0, 0.0),
        distractors=(2, 4), tint=0.1, bright_body=0.3, reflections=0.5, arena=0.5,
    ),
}


def _uniform(rng, pair):
    return float(rng.uniform(pair[0], pair[1]))


def smooth_field(rng, h, w, cells, amplitude):
    """Low-frequency noise: a coarse random grid upsampled bilinearly."""
    gh, gw = max(2, cells), max(2, int(round(cells * w / max(h, 1))) + 1)
    grid = rng.standard_normal((gh, gw))
    ys = np.linspace(0, gh - 1, h)
    xs = np.linspace(0, gw - 1, w)
    y0 = np.clip(np.floor(ys).astype(int), 0, gh - 2)
    x0 = np.clip(np.floor(xs).astype(int), 0, gw - 2)
    fy = (ys - y0)[:, None]
    fx = (xs - x0)[None, :]
    a = grid[y0][:, x0]
    b = grid[y0][:, x0 + 1]
    c = grid[y0 + 1][:, x0]
    d = grid[y0 + 1][:, x0 + 1]
    return amplitude * (a * (1 - fx) * (1 - fy) + b * fx * (1 - fy) + c * (1 - fx) * fy + d * fx * fy)


def gaussian_blur(img, sigma):
    """Separable Gaussian blur of an H x W x C float image (edges replicated)."""
    if sigma < 0.3:
        return img
    r = max(1, int(math.ceil(sigma * 2.5)))
    k = np.exp(-0.5 * (np.arange(-r, r + 1) / sigma) ** 2)
    k /= k.sum()
    pad = np.pad(img, ((r, r), (0, 0), (0, 0)), mode="edge")
    out = np.zeros_like(img)
    for i, kv in enumerate(k):
        out += kv * pad[i:i + img.shape[0]]
    pad = np.pad(out, ((0, 0), (r, r), (0, 0)), mode="edge")
    out2 = np.zeros_like(img)
    for i, kv in enumerate(k):
        out2 += kv * pad[:, i:i + img.shape[1]]
    return out2


def background(rng, h, w, cfg, view):
    level = _uniform(rng, cfg["bg_level"])
    tint = 1.0 + rng.uniform(-cfg["tint"], cfg["tint"], size=3)
    img = np.ones((h, w, 3)) * level * tint[None, None, :]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    g = _uniform(rng, cfg["gradient"])
    ang = rng.uniform(0, 2 * math.pi)
    ramp = ((xx - w / 2) * math.cos(ang) + (yy - h / 2) * math.sin(ang)) / max(h, w)
    light = 1.0 + g * ramp
    v = _uniform(rng, cfg["vignette"])
    cx, cy = rng.uniform(0.3, 0.7) * w, rng.uniform(0.3, 0.7) * h
    rr = ((xx - cx) ** 2 + (yy - cy) ** 2) / (0.5 * (h * h + w * w))
    light *= 1.0 - v * rr
    img *= light[:, :, None]
    tex = _uniform(rng, cfg["texture"])
    img += smooth_field(rng, h, w, int(rng.integers(3, 9)), tex)[:, :, None]
    if cfg.get("speckle"):
        # Sand-like fine texture: the held-out tanks have a grainy floor.
        fine = gaussian_blur(rng.standard_normal((h, w, 1)) * rng.uniform(4, 10), 0.8)
        img += fine
    if cfg.get("grain"):
        amp, size = cfg["grain"]
        img += gaussian_blur(rng.standard_normal((h, w, 1)) * _uniform(rng, amp), _uniform(rng, size))
    if rng.random() < cfg["arena"]:
        if view == "side":
            # Water line with a brighter band above, and the tank's side walls.
            wl = int(rng.uniform(0.03, 0.25) * h)
            img[:wl] = np.clip(img[:wl] * rng.uniform(1.05, 1.35) + 10, 0, 255)
            img[max(0, wl - 1):wl + 2] *= rng.uniform(0.55, 0.85)
            for xw in (int(rng.uniform(0.0, 0.08) * w), int(rng.uniform(0.92, 1.0) * w)):
                img[:, max(0, xw - 2):xw + 2] *= rng.uniform(0.5, 0.9)
        else:
            # Round or square arena wall, darker or brighter than the floor.
            wall = rng.uniform(0.5, 1.4)
            if rng.random() < 0.5:
                r0 = rng.uniform(0.42, 0.6) * min(h, w)
                d = np.sqrt((xx - w / 2) ** 2 + (yy - h / 2) ** 2)
                ring = np.clip(1 - np.abs(d - r0) / rng.uniform(2, 6), 0, 1)
            else:
                m = rng.uniform(0.02, 0.12)
                dx = np.minimum(np.abs(xx - m * w), np.abs(xx - (1 - m) * w))
                dy = np.minimum(np.abs(yy - m * h), np.abs(yy - (1 - m) * h))
                ring = np.clip(1 - np.minimum(dx, dy) / rng.uniform(2, 6), 0, 1)
            img *= (1 + (wall - 1) * ring)[:, :, None]
    return img


def fish_params(rng, cfg, view, h, w, length=None):
    L = length if length is not None else math.exp(rng.uniform(math.log(cfg["length"][0]), math.log(cfg["length"][1])))
    L = min(L, 0.8 * min(h, w) if view == "top" else 0.9 * w)
    if view == "side":
        aspect = rng.uniform(0.17, 0.30)
        heading = rng.uniform(-0.6, 0.6) + (math.pi if rng.random() < 0.5 else 0.0)
        bend = rng.uniform(-0.25, 0.25)
    else:
        aspect = rng.uniform(*cfg.get("top_aspect", (0.11, 0.19)))
        heading = rng.uniform(0, 2 * math.pi)
        bend = rng.uniform(-0.7, 0.7)
    p = dict(L=L, aspect=aspect, heading=heading, bend=bend, view=view,
             bright=rng.random() < cfg["bright_body"], contrast=_uniform(rng, cfg["contrast"]),
             stripes=rng.random() < 0.4, tail_alpha=rng.uniform(0.45, 1.0), fork=rng.uniform(0.0, 0.6))
    if cfg.get("larvae") and rng.random() < cfg["larvae"]:
        # A larva: thin, straight or gently bent, translucent with a faint tail and big dark eyes.
        p.update(aspect=rng.uniform(0.07, 0.12), bend=rng.uniform(-0.3, 0.3), bright=False, stripes=False,
                 contrast=rng.uniform(20, 70), tail_alpha=rng.uniform(0.12, 0.4), fork=0.0,
                 eye_scale=rng.uniform(1.6, 2.4))
    return p


def fish_alpha(p, cx, cy, xx, yy):
    """Soft coverage of one fish on the pixel grid (xx, yy), and a shading term."""
    L, W = p["L"], p["L"] * p["aspect"]
    Lb, Lt = 0.8 * L, 0.2 * L
    # The body's reference point is the centre of the whole length (body + tail).
    ca, sa = math.cos(p["heading"]), math.sin(p["heading"])
    dx, dy = xx - cx, yy - cy
    u = dx * ca + dy * sa + 0.1 * L  # along the body, head at +Lb/2
    v = -dx * sa + dy * ca
    v = v - p["bend"] * (u ** 2) / max(L, 1.0)
    t = u / (Lb / 2)
    body_hw = (W / 2) * np.sqrt(np.clip(1 - t ** 2, 0, 1)) * (0.55 + 0.45 * np.clip((t + 1) / 2, 0, 1))
    body_hw = np.where((t > -1.08) & (t < -0.6), np.maximum(body_hw, 0.07 * W), body_hw)
    body = np.clip(body_hw - np.abs(v) + 0.5, 0, 1)
    s = (-u - Lb / 2) / Lt
    spread = 0.06 * W + 0.5 * W * np.clip(s, 0, 1)
    tail = np.clip(spread - np.abs(v) + 0.5, 0, 1) * ((s > -0.05) & (s < 1.0))
    notch = np.clip(p["fork"] * 0.45 * W * np.clip(s, 0, 1) ** 2 - np.abs(v) + 0.5, 0, 1)
    tail = np.clip(tail - notch, 0, 1) * p["tail_alpha"]
    if p["view"] == "top":
        # Pectoral fins: two small lobes behind the head.
        for side in (-1.0, 1.0):
            fu, fv = u - 0.18 * Lb, v - side * 0.55 * W
            lobe = np.clip(1.0 - np.sqrt((fu / (0.09 * L)) ** 2 + (fv / (0.18 * W)) ** 2), 0, 1) * 2.0
            tail = np.maximum(tail, np.clip(lobe, 0, 1) * 0.5 * p["tail_alpha"])
    alpha = np.maximum(body, tail)
    shade = np.zeros_like(alpha)
    if p["view"] == "side":
        shade += 0.25 * np.clip(v / max(W / 2, 1), -1, 1)  # darker back, lighter belly
        if p["stripes"]:
            shade += 0.25 * np.sin(v / max(W, 1) * 14.0) * body
        eye_u, eye_v = 0.36 * Lb, -0.05 * W
        eye = np.clip(0.09 * W * p.get("eye_scale", 1.0) + 0.6 - np.sqrt((u - eye_u) ** 2 + (v - eye_v) ** 2), 0, 1)
    else:
        eye = np.zeros_like(alpha)
        for side in (-1.0, 1.0):
            eye = np.maximum(eye, np.clip(0.12 * W * p.get("eye_scale", 1.0) + 0.6
                                          - np.sqrt((u - 0.37 * Lb) ** 2 + (v - side * 0.28 * W) ** 2), 0, 1))
    return alpha, shade, eye * body


def fish_box(p, cx, cy):
    """Axis-aligned box of the fish outline (sampled), corner form."""
    L, W = p["L"], p["L"] * p["aspect"]
    Lb, Lt = 0.8 * L, 0.2 * L
    us = np.linspace(-Lb / 2 - Lt, Lb / 2, 64)
    t = us / (Lb / 2)
    hw = np.where(us < -Lb / 2, 0.06 * W + 0.5 * W * np.clip((-us - Lb / 2) / Lt, 0, 1),
                  (W / 2) * np.sqrt(np.clip(1 - t ** 2, 0, 1)) * (0.55 + 0.45 * np.clip((t + 1) / 2, 0, 1)))
    if p["view"] == "top":
        hw = np.maximum(hw, np.where(np.abs(us - 0.18 * Lb) < 0.09 * L, 0.73 * W, 0))
    pts = []
    for sgn in (-1.0, 1.0):
        v = sgn * hw + p["bend"] * ((us) ** 2) / max(L, 1.0)
        u = us - 0.1 * L
        ca, sa = math.cos(p["heading"]), math.sin(p["heading"])
        pts.append(np.stack([cx + u * ca - v * sa, cy + u * sa + v * ca], 1))
    pts = np.concatenate(pts)
    return [float(pts[:, 0].min()), float(pts[:, 1].min()), float(pts[:, 0].max()), float(pts[:, 1].max())]


def fish_keypoints(p, cx, cy, points=7):
    """Head (snout), tail tip and the body midline from head to tail tip, in
    frame pixels: the centre line fish_alpha bends the body around. Pure: it
    draws nothing and takes no random numbers."""
    L = p["L"]
    Lb, Lt = 0.8 * L, 0.2 * L
    ca, sa = math.cos(p["heading"]), math.sin(p["heading"])
    line = []
    for k in range(points):
        us = Lb / 2 - (Lb + Lt) * k / max(points - 1, 1)
        u = us - 0.1 * L
        v = p["bend"] * (us ** 2) / max(L, 1.0)
        line.append((cx + u * ca - v * sa, cy + u * sa + v * ca))
    return dict(head=line[0], tail_tip=line[-1], centerline=line)


def paint_fish(img, p, cx, cy):
    h, w = img.shape[:2]
    box = fish_box(p, cx, cy)
    x0, y0 = max(0, int(box[0]) - 3), max(0, int(box[1]) - 3)
    x1, y1 = min(w, int(box[2]) + 4), min(h, int(box[3]) + 4)
    if x1 <= x0 or y1 <= y0:
        return box
    yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
    alpha, shade, eye = fish_alpha(p, cx, cy, xx, yy)
    region = img[y0:y1, x0:x1]
    base = region.mean(axis=(0, 1))
    sign = 1.0 if p["bright"] else -1.0
    target = np.clip(base.mean() + sign * p["contrast"], 5, 250)
    col = target * (1.0 + 0.1 * np.array([0.3, 0.0, -0.3]) * sign)
    body = col[None, None, :] * (1.0 + 0.5 * shade[:, :, None] * (0.6 if p["bright"] else 1.0))
    body = body * (1 - 0.7 * eye[:, :, None]) if not p["bright"] else body - 80 * eye[:, :, None]
    region[:] = region * (1 - alpha[:, :, None]) + body * alpha[:, :, None]
    return box


def paint_distractor(img, rng, cfg, kind=None, at=None):
    """A non-fish thing: a round blob, a thread, a bright reflection, a bubble or debris (centred at `at`
    when given, else anywhere)."""
    h, w = img.shape[:2]
    if kind is None and cfg.get("elongated"):
        kind = rng.choice(["blob", "thread", "thread", "reflection", "reflection", "bubble", "debris"])
    kind = kind or rng.choice(["blob", "blob", "thread", "reflection", "bubble", "debris", "debris"])
    if kind == "reflection" and rng.random() > cfg["reflections"]:
        kind = "blob"
    cx, cy = (rng.uniform(0, w), rng.uniform(0, h)) if at is None else at
    size = math.exp(rng.uniform(math.log(4), math.log(70)))
    r = int(size * 1.5) + 4
    x0, y0, x1, y1 = max(0, int(cx) - r), max(0, int(cy) - r), min(w, int(cx) + r), min(h, int(cy) + r)
    if x1 <= x0 or y1 <= y0:
        return None
    yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
    ang = rng.uniform(0, math.pi)
    u = (xx - cx) * math.cos(ang) + (yy - cy) * math.sin(ang)
    v = -(xx - cx) * math.sin(ang) + (yy - cy) * math.cos(ang)
    region = img[y0:y1, x0:x1]
    base = region.mean()
    if kind == "blob":
        a, b = size / 2, size / 2 * rng.uniform(0.55, 1.0)
        alpha = np.clip((1 - np.sqrt((u / a) ** 2 + (v / b) ** 2)) * min(a, b) + 0.5, 0, 1)
        val = np.clip(base + rng.choice([-1, 1]) * rng.uniform(25, 130), 0, 255)
    elif kind == "thread":
        a, b = size, rng.uniform(0.6, 1.6)
        alpha = np.clip(b - np.abs(v + 0.02 * u ** 2 / max(a, 1) * rng.uniform(-1, 1)) + 0.5, 0, 1) * (np.abs(u) < a)
        val = np.clip(base + rng.choice([-1, 1]) * rng.uniform(30, 110), 0, 255)
    elif kind == "reflection":
        a, b = size, size * rng.uniform(0.04, 0.2)
        alpha = np.clip(1 - (u / a) ** 2 - (v / max(b, 0.5)) ** 2, 0, 1) ** 0.7 * rng.uniform(0.3, 0.8)
        val = np.clip(base + rng.uniform(50, 140), 0, 255)
    elif kind == "bubble":
        rad = size / 3
        d = np.sqrt(u ** 2 + v ** 2)
        alpha = np.clip(1.6 - np.abs(d - rad), 0, 1) * rng.uniform(0.5, 1.0)
        val = np.clip(base + rng.uniform(40, 120), 0, 255)
    else:
        n = int(rng.integers(3, 7))
        angs = np.sort(rng.uniform(0, 2 * math.pi, n))
        rads = rng.uniform(0.3, 1.0, n) * size / 4
        theta = np.arctan2(v, u)
        rr = np.interp(theta, np.concatenate([angs - 2 * math.pi, angs, angs + 2 * math.pi]), np.tile(rads, 3))
        alpha = np.clip(rr - np.sqrt(u ** 2 + v ** 2) + 0.5, 0, 1)
        val = np.clip(base + rng.choice([-1, 1]) * rng.uniform(30, 120), 0, 255)
    region[:] = region * (1 - alpha[:, :, None]) + val * alpha[:, :, None]
    return (cx, cy, size)


def motion_blur(img, rng):
    """A short smear along one direction, as a fish or camera moves within one exposure."""
    n = int(rng.integers(2, 6))
    ang = rng.uniform(0, math.pi)
    out = np.zeros_like(img)
    for k in range(n):
        t = k - (n - 1) / 2
        out += np.roll(img, (int(round(t * math.sin(ang))), int(round(t * math.cos(ang)))), axis=(0, 1))
    return out / n


def block_artefacts(img, rng):
    """Compressed video's 8 x 8 blocks: each block pulled towards its own mean."""
    h, w = img.shape[:2]
    hb, wb = h // 8 * 8, w // 8 * 8
    if hb == 0 or wb == 0:
        return img
    core = img[:hb, :wb]
    means = core.reshape(hb // 8, 8, wb // 8, 8, -1).mean(axis=(1, 3), keepdims=True)
    a = rng.uniform(0.15, 0.45)
    flat = (core.reshape(hb // 8, 8, wb // 8, 8, -1) * (1 - a) + means * a).reshape(core.shape)
    out = img.copy()
    out[:hb, :wb] = flat
    return out


def finish(img, rng, cfg):
    if cfg.get("motion_blur") and rng.random() < cfg["motion_blur"]:
        img = motion_blur(img, rng)
    img = gaussian_blur(img, _uniform(rng, cfg["blur"]))
    img = img + rng.standard_normal(img.shape) * _uniform(rng, cfg["noise"])
    if cfg.get("blocks") and rng.random() < cfg["blocks"]:
        img = block_artefacts(img, rng)
    return np.clip(np.round(img), 0, 255).astype(np.uint8)


def render_frame(seed, h, w, config="train", view=None, fish=None, distractor_only=False, with_distractors=False):
    """One RGB frame and the corner boxes of its fish.

    fish: number of fish (default: 1 to 3, fewer for large ones)."""
    cfg = CONFIGS[config]
    rng = np.random.default_rng(seed)
    view = view or cfg.get("view") or ("side" if rng.random() < 0.5 else "top")
    img = background(rng, h, w, cfg, view)
    things = []
    for _ in range(int(rng.integers(cfg["distractors"][0], cfg["distractors"][1] + 1))):
        d = paint_distractor(img, rng, cfg)
        if d is not None:
            things.append(d)
    boxes = []
    school = cfg.get("school")
    if distractor_only:
        count = 0
    elif fish is not None:
        count = fish
    elif school:
        count = int(rng.integers(school[0], school[1] + 1))
    else:
        count = int(rng.choice([1, 1, 1, 2, 3]))
    placed = []
    # A school is one kind of fish: lengths within a fifth of one another.
    school_length = math.exp(rng.uniform(math.log(cfg["length"][0]), math.log(cfg["length"][1]))) if school else None
    spacing = 0.6
    if school and rng.random() < cfg.get("touch", 0.0):
        spacing = rng.uniform(0.2, 0.45)  # touching and overlapping bodies
    heading = rng.uniform(0, 2 * math.pi) if cfg.get("aligned") else None
    aligned = heading is not None and rng.random() < cfg["aligned"]
    for _ in range(count):
        length = school_length * rng.uniform(0.8, 1.2) if school else None
        p = fish_params(rng, cfg, view, h, w, length=length)
        if aligned:
            p["heading"] = heading + rng.uniform(-0.35, 0.35) + (math.pi if rng.random() < 0.15 else 0.0)
        if cfg.get("straight") and rng.random() < cfg["straight"]:
            p["bend"] *= 0.2
        if placed and cfg.get("beside") and rng.random() < cfg["beside"]:
            # Next to a fish already placed: across its heading (side by side)
            # or along it (nose to tail), as close as touching.
            qx, qy, ql = placed[int(rng.integers(0, len(placed)))]
            across, along = rng.uniform(0.18, 0.6) * ql, rng.uniform(-0.5, 0.5) * ql
            if rng.random() < 0.3:
                across, along = rng.uniform(-0.25, 0.25) * ql, rng.uniform(0.7, 1.1) * ql * rng.choice([-1.0, 1.0])
            a = p["heading"]
            cx = qx + along * math.cos(a) - across * math.sin(a) * rng.choice([-1.0, 1.0])
            cy = qy + along * math.sin(a) + across * math.cos(a)
            if 0 <= cx < w and 0 <= cy < h and all(math.hypot(cx - x, cy - y) > 0.12 * (p["L"] + l)
                                                  for x, y, l in placed):
                placed.append((cx, cy, p["L"]))
                b = paint_fish(img, p, cx, cy)
                b = [max(0.0, b[0]), max(0.0, b[1]), min(float(w), b[2]), min(float(h), b[3])]
                if b[2] - b[0] > 4 and b[3] - b[1] > 4:
                    boxes.append(b)
                continue
        for _try in range(20):
            m = p["L"] * 0.3
            if school:
                m = min(m, 0.45 * min(h, w))
            cx, cy = rng.uniform(m, w - m), rng.uniform(m, h - m)
            if all(math.hypot(cx - qx, cy - qy) > spacing * (p["L"] + ql) for qx, qy, ql in placed):
                break
        else:
            continue
        placed.append((cx, cy, p["L"]))
        if cfg.get("fish_reflections") and rng.random() < cfg["fish_reflections"]:
            # A faint mirror image of the fish on a wall or the water line beside it (no box).
            ghost = dict(p, contrast=p["contrast"] * rng.uniform(0.15, 0.4), heading=-p["heading"], bend=-p["bend"])
            gy = cy + rng.choice([-1.0, 1.0]) * p["L"] * rng.uniform(0.9, 1.6)
            paint_fish(img, ghost, cx + rng.uniform(-0.3, 0.3) * p["L"], gy)
        b = paint_fish(img, p, cx, cy)
        b = [max(0.0, b[0]), max(0.0, b[1]), min(float(w), b[2]), min(float(h), b[3])]
        if b[2] - b[0] > 4 and b[3] - b[1] > 4:
            boxes.append(b)
    out = finish(img, rng, cfg)
    if with_distractors:
        return out, boxes, things
    return out, boxes


def write_png(path, rgb):
    """Minimal PNG writer (8-bit RGB or grey), so the recipe needs no image library."""
    arr = np.ascontiguousarray(rgb)
    h, w = arr.shape[:2]
    colour = 2 if arr.ndim == 3 else 0
    raw = b"".join(b"\x00" + arr[y].tobytes() for y in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)
