"""The temporal detector's clips: the six input planes of one clip's last
frame, rendered with NumPy and the renderer alone.

The training script, the held-out and validation scorers and the models'
tests all take their clips from here, so rendering a clip needs no training
framework. Each sample is the last frame of a short clip of a static tank
with a fish that moves (or rests), with per-frame camera noise and now and
then a moving piece of debris or a flicker of the light; the planes are
built as the detector builds them: RGB, the long residual against the mean
of the stored grey images, the short residual against the previous one, and
the prior spot around where the track is expected (or nothing).
"""
import math

import numpy as np

import render

PATCH = 256
# Seeds at or above this are the held-out clips' (temporal_heldout.py); training stays below.
HELDOUT_SEEDS = 770_000_000
# The validation clips' seeds (temporal_validation.py): above every training seed, below the held-out ones.
VALIDATION_SEEDS = 650_000_000
# The mining report counts clips at or above the view's threshold; the profiles' confidence thresholds.
THRESHOLDS = {"side": 0.035, "top": 0.22}


def gray_of(rgb):
    """Grey image as the detector makes it: BT.601 weights, then a 1-2-1 blur."""
    g = np.round(rgb[:, :, 0] * 0.299 + rgb[:, :, 1] * 0.587 + rgb[:, :, 2] * 0.114)
    p = np.pad(g, 1, mode="reflect")
    g = (p[:-2] + 2 * p[1:-1] + p[2:]) / 4
    g = (g[:, :-2] + 2 * g[:, 1:-1] + g[:, 2:]) / 4
    return np.clip(np.round(g), 0, 255).astype(np.uint8)


def prior_plane(point, sigma, h, w):
    plane = np.zeros((h, w), np.float32)
    if point is None:
        return plane
    cx, cy = point
    if not (0 <= cx < w and 0 <= cy < h):
        return plane
    s = max(2.0, sigma)
    r = max(4, int(round(s * 3.0)))
    ix, iy = int(cx), int(cy)
    l, rr, t, b = max(0, ix - r), min(w, ix + r + 1), max(0, iy - r), min(h, iy + r + 1)
    yy, xx = np.mgrid[t:b, l:rr]
    plane[t:b, l:rr] = np.exp(-((xx - cx) ** 2 + (yy - cy) ** 2) / (2.0 * s * s))
    return plane


def plain_body(rng, h, w, blob=False, aspect=(0.25, 0.4)):
    """An even, untextured body with no tail or fins: a dark (now and then a
    bright) ellipse two and a half to four times as long as wide on a light,
    smooth floor, as simple test clips draw their fish. With `blob` it is as
    round as the renderer's blobs instead (at most twice as long as wide), the
    kind of thing on such a floor that is not a fish. `aspect` is the fish's range of width over length."""
    length = math.exp(rng.uniform(math.log(12 if blob else 16), math.log(80)))
    return dict(L=length, aspect=rng.uniform(0.55, 1.0) if blob else rng.uniform(*aspect),
                level=rng.uniform(150, 235), contrast=rng.uniform(70, 190), bright=rng.random() < 0.15,
                heading=rng.uniform(0, 2 * math.pi), x=rng.uniform(0, w), y=rng.uniform(0, h))


def paint_plain(img, q, cx, cy):
    """Paints the plain body at (cx, cy); returns its box (corner form)."""
    h, w = img.shape[:2]
    a, b = q["L"] / 2, q["L"] * q["aspect"] / 2
    ca, sa = math.cos(q["heading"]), math.sin(q["heading"])
    ex, ey = math.hypot(a * ca, b * sa), math.hypot(a * sa, b * ca)
    box = [cx - ex, cy - ey, cx + ex, cy + ey]
    x0, y0, x1, y1 = max(0, int(box[0]) - 2), max(0, int(box[1]) - 2), min(w, int(box[2]) + 3), min(h, int(box[3]) + 3)
    if x1 <= x0 or y1 <= y0:
        return box
    yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
    u = (xx - cx) * ca + (yy - cy) * sa
    v = -(xx - cx) * sa + (yy - cy) * ca
    alpha = np.clip((1 - np.sqrt((u / a) ** 2 + (v / b) ** 2)) * b + 0.5, 0, 1)[:, :, None]
    value = np.clip(q["level"] + (1 if q["bright"] else -1) * q["contrast"], 5, 250)
    region = img[y0:y1, x0:x1]
    region[:] = region * (1 - alpha) + value * alpha
    return box


def make_clip(args):
    """(seed, view[, h, w[, config[, fish_rate[, plain_rate[, plain_aspect[, still_rate[, pair_rate[, thread_rate]]]]]]]]): the six planes of
    one clip's last frame, its prior plane and the fish box (or none). fish_rate is the share of clips with a
    fish (0.88); plain_rate the share of those whose fish is a plain body (plain_body) on a light floor
    (0); still_rate the share of fish that do not move between the frames (0.2); pair_rate the share of clips
    with a still blob and a bubble, thread or second blob touching it (0), from random numbers of their own;
    thread_rate the share of clips without a plain body whose floor is smooth and light with one to three
    short thin threads on it (0), from random numbers of their own. In a clip without a fish (fish_rate 0) plain_rate is the share with a still, round plain
    blob on the light floor instead. A plain-rate draw takes its own random numbers, so every
    other clip stays as it was."""
    seed, view = args[:2]
    h, w = args[2:4] if len(args) > 2 else (PATCH, PATCH)
    rng = np.random.default_rng(seed + 5_000_000)
    cfg = render.CONFIGS[args[4] if len(args) > 4 else "train"]
    fish_rate = args[5] if len(args) > 5 else 0.88
    plain_rate = args[6] if len(args) > 6 else 0.0
    plain_aspect = args[7] if len(args) > 7 else (0.25, 0.4)
    still_rate = args[8] if len(args) > 8 else 0.2
    pair_rate = args[9] if len(args) > 9 else 0.0
    thread_rate = args[10] if len(args) > 10 else 0.0
    plain = None
    if plain_rate > 0:
        prng = np.random.default_rng(seed + 9_000_000)
        if prng.random() < plain_rate:
            plain = plain_body(prng, h, w, blob=fish_rate == 0.0, aspect=plain_aspect)
    blob = plain if fish_rate == 0.0 else None
    if blob is not None:
        plain = None
    scene = render.background(rng, h, w, cfg, view)
    if plain is not None or blob is not None:
        # A smooth, light floor: only the camera noise and the odd speck below vary.
        level = (plain or blob)["level"]
        scene = np.full((h, w, 3), level) + render.smooth_field(rng, h, w, 4, 3.0)[:, :, None]
        if blob is not None:
            paint_plain(scene, blob, blob["x"], blob["y"])
    if thread_rate > 0 and plain is None and blob is None:
        trng = np.random.default_rng(seed + 17_000_000)
        if trng.random() < thread_rate:
            # A smooth, light floor with one to three short thin threads, as often bright as dark.
            scene = np.full((h, w, 3), trng.uniform(150, 235)) + render.smooth_field(rng, h, w, 4, 3.0)[:, :, None]
            for _ in range(int(trng.integers(1, 4))):
                render.paint_distractor(scene, trng, cfg, kind="thread")
    for _ in range(int(rng.integers(0, 7))):
        render.paint_distractor(scene, rng, cfg)
    if pair_rate > 0:
        qrng = np.random.default_rng(seed + 13_000_000)
        if qrng.random() < pair_rate:
            # A still blob with something touching its rim: together they can pass for a head and a body.
            first = render.paint_distractor(scene, qrng, cfg, kind="blob")
            if first is not None:
                cx, cy, size = first
                side = qrng.uniform(0, 2 * math.pi)
                reach = size * qrng.uniform(0.45, 0.9)
                render.paint_distractor(scene, qrng, cfg, kind=str(qrng.choice(["bubble", "bubble", "thread", "blob"])),
                                        at=(cx + reach * math.cos(side), cy + reach * math.sin(side)))
    scene = render.gaussian_blur(scene, render._uniform(rng, (0.0, 1.0)))
    n_hist = int(rng.choice([0, 1, 2, 3, 5, 10, 10, 10, 10]))
    frames = n_hist + 1
    has_fish = rng.random() < fish_rate or plain is not None
    p = render.fish_params(rng, cfg, view, h, w, length=math.exp(rng.uniform(math.log(16), math.log(150))))
    speed = 0.0 if rng.random() < still_rate else rng.uniform(0.5, 9.0)
    margin = 0.3 * (p["L"] if plain is None else plain["L"])
    x, y = rng.uniform(margin, w - margin), rng.uniform(margin, h - margin)
    ang = p["heading"]
    if cfg is render.CONFIGS["reference"]:
        # The committed reference: a swimming fish with a full history, so every plane carries something.
        frames, has_fish, speed = 11, True, 4.0
    mover = rng.random() < 0.3
    mx, my, mvx, mvy = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(-5, 5), rng.uniform(-5, 5)
    noise = render._uniform(rng, (0.5, 7.0)) if cfg["noise"][1] > 0 else 0.0
    flicker = rng.uniform(0, 0.04) if rng.random() < 0.3 else 0.0
    grays, positions, box = [], [], None
    rgb = None
    for k in range(frames):
        img = scene.copy()
        if has_fish:
            if k > 0 and speed > 0:
                ang += rng.uniform(-0.25, 0.25)
                x = float(np.clip(x + speed * math.cos(ang), margin, w - margin))
                y = float(np.clip(y + speed * math.sin(ang) * (0.6 if view == "side" else 1.0), margin, h - margin))
                p["heading"] = ang if view == "top" else (0.0 if math.cos(ang) >= 0 else math.pi) + 0.3 * math.sin(ang)
                p["bend"] = float(np.clip(p["bend"] + rng.uniform(-0.1, 0.1), -0.6, 0.6))
                if plain is not None:
                    plain["heading"] = ang
            box = render.paint_fish(img, p, x, y) if plain is None else paint_plain(img, plain, x, y)
            positions.append(((box[0] + box[2]) / 2, (box[1] + box[3]) / 2))
        if mover:
            mx, my = mx + mvx, my + mvy
            r = 4.0
            x0, x1, y0, y1 = int(max(0, mx - r)), int(min(w, mx + r)), int(max(0, my - r)), int(min(h, my + r))
            if x1 > x0 and y1 > y0:
                img[y0:y1, x0:x1] = img[y0:y1, x0:x1] * 0.5
        img = img * (1.0 + rng.uniform(-flicker, flicker)) + rng.standard_normal(img.shape) * noise
        rgb = np.clip(np.round(img), 0, 255).astype(np.uint8)
        grays.append(gray_of(rgb))
    gray = grays[-1]
    hist = grays[:-1][-10:]
    if hist:
        mean = np.floor(np.sum([g.astype(np.float64) for g in hist], 0) / len(hist)).astype(np.uint8)
        long_r = np.abs(gray.astype(np.int16) - mean).astype(np.uint8)
        short_r = np.abs(gray.astype(np.int16) - grays[-2]).astype(np.int16).astype(np.uint8)
    else:
        long_r = np.zeros_like(gray)
        short_r = np.zeros_like(gray)
    prior = None
    if has_fish and n_hist > 0 and rng.random() < 0.6:
        px, py = positions[-2] if len(positions) > 1 else positions[-1]
        prior = (px + rng.normal(0, 6), py + rng.normal(0, 6))
    elif rng.random() < 0.1:
        prior = (rng.uniform(0, w), rng.uniform(0, h))
    diag = math.hypot(1280, 720)  # a typical frame; the spot size seen by the network
    sigma = max(8.0, diag * (0.04 + 0.01 * min(5, n_hist))) * rng.uniform(0.2, 0.5)
    planes = np.concatenate([rgb.transpose(2, 0, 1), long_r[None], short_r[None]], 0)
    boxes = [box] if has_fish else []
    return planes, prior_plane(prior, sigma, h, w), boxes
