"""Appearance crops of rendered individuals, for the identity network's
recipe and its held-out check. An individual is a fixed set of markings,
size and shade; each crop shows it with a new heading, bend, background and
camera noise, cut as the shoal runtime cuts bodies: the body alone, long side
horizontal, its larger side scaled to 196 px, centred on grey 127 in 224 x 224.
Needs NumPy and python3-opencv only.

Two views: "side" (fish from the side, 60 to 110 px) and "top" (fish seen
from above as the shoal lane films them: 14 to 90 px long, so the crop is an
enlarged small body; groups of one kind of fish that differ a little in
width, shade, tail, eyes and markings; strong bends, motion blur, compressed
blocks, and a mask that takes in a rim of the floor, as the runtime's
background difference does). The top view's configurations are "top_train"
and "top_heldout" (other floors, sizes, lighting, noise and rims).

    python3 identity_crops.py OUT_DIR [--config heldout] [--view side] [--individuals 8] [--per 6] [--seed 500]

writes crops.png (the crops stacked vertically, BGR as OpenCV reads it) and
crops.json (the individual of each crop).
"""
import argparse
import json
import math
import os

import cv2
import numpy as np

import render

SIDE = 160


def individual(rng, cfg):
    p = render.fish_params(rng, cfg, "side", SIDE, SIDE, length=float(rng.uniform(60.0, 110.0)))
    p["contrast"] = float(rng.uniform(45.0, 120.0))
    return p


def appearance(image, mask):
    """The body's 224 x 224 picture, as BackgroundBodyDetector.appearance_image makes it."""
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    target = np.full((224, 224, 3), 127, np.uint8)
    if not contours:
        return target
    contour = max(contours, key=cv2.contourArea)
    rect = cv2.minAreaRect(contour)
    pts = cv2.boxPoints(rect).astype(np.float32)
    edges = [pts[(i + 1) % 4] - pts[i] for i in range(4)]
    lengths = [float(np.sqrt(np.float32(e[0] * e[0] + e[1] * e[1]))) for e in edges]
    e = edges[int(np.argmax(lengths))]
    angle = math.degrees(math.atan2(float(e[1]), float(e[0])))
    m = cv2.getRotationMatrix2D(rect[0], angle, 1.0)
    h, w = mask.shape
    img = cv2.warpAffine(image, m, (w, h), flags=cv2.INTER_CUBIC, borderMode=cv2.BORDER_CONSTANT,
                         borderValue=(127, 127, 127))
    msk = cv2.warpAffine(mask, m, (w, h), flags=cv2.INTER_NEAREST, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    points = cv2.findNonZero(msk)
    if points is None:
        return target
    x, y, bw, bh = cv2.boundingRect(points)
    pad = max(6, int(round(max(bw, bh) * 0.32)))
    l, t, r, b = max(0, x - pad), max(0, y - pad), min(w, x + bw + pad), min(h, y + bh + pad)
    canvas = np.full((b - t, r - l, 3), 127, np.uint8)
    keep = msk[t:b, l:r] > 0
    canvas[keep] = img[t:b, l:r][keep]
    s = min(196.0 / canvas.shape[1], 196.0 / canvas.shape[0])
    nw, nh = max(1, int(round(canvas.shape[1] * s))), max(1, int(round(canvas.shape[0] * s)))
    resized = cv2.resize(canvas, (nw, nh), interpolation=cv2.INTER_CUBIC if s > 1 else cv2.INTER_AREA)
    y0, x0 = (224 - nh) // 2, (224 - nw) // 2
    target[y0:y0 + nh, x0:x0 + nw] = resized
    return target


def crop(p, rng, cfg):
    """One view of individual p: BGR 224 x 224."""
    q = dict(p)
    q["heading"] = float(rng.uniform(-0.5, 0.5) + (math.pi if rng.random() < 0.5 else 0.0))
    q["bend"] = float(np.clip(p["bend"] + rng.uniform(-0.15, 0.15), -0.3, 0.3))
    img = render.background(rng, SIDE, SIDE, cfg, "side")
    cx, cy = SIDE / 2 + rng.uniform(-4, 4), SIDE / 2 + rng.uniform(-4, 4)
    yy, xx = np.mgrid[0:SIDE, 0:SIDE].astype(np.float64)
    alpha, _, _ = render.fish_alpha(q, cx, cy, xx, yy)
    render.paint_fish(img, q, cx, cy)
    rgb = render.finish(img, rng, cfg)
    mask = ((alpha > 0.5) * 255).astype(np.uint8)
    return appearance(np.ascontiguousarray(rgb[:, :, ::-1]), mask)


TOP = {
    "top_train": dict(render.CONFIGS["train"], length=(14.0, 90.0), bg_level=(70, 235), contrast=(25, 140),
                      blur=(0.0, 1.4), noise=(0.0, 9.0), texture=(0.0, 10.0), arena=0.0, motion_blur=0.3,
                      blocks=0.4, tint=0.04, group=16, spread=(0.25, 1.0), rim=(0, 1), threshold=(0.1, 0.7)),
    "top_heldout": dict(render.CONFIGS["heldout"], length=(18.0, 80.0), bg_level=(90, 225), contrast=(30, 125),
                        blur=(0.2, 1.6), noise=(1.0, 11.0), texture=(2.0, 14.0), arena=0.0, motion_blur=0.4,
                        blocks=0.5, speckle=True, tint=0.06, group=12, spread=(0.3, 0.9), rim=(0, 2), threshold=(0.05, 0.6)),
}
# The same, each individual of its own kind (size, build, shade, floor).
TOP["top_heldout_kinds"] = dict(TOP["top_heldout"], group=1)
# Wider variety, as real schools filmed from above show it: kinds with a
# heavy dark front and a long thin translucent tail that bends on its own,
# filmed in grey (most laboratory cameras), mottled bodies, and sizes within
# one school up to twice one another (after the crop's scaling, a small fish
# is a coarser, softer picture of the same shape).
WIDE = dict(profile=0.6, grey=0.6, mottle=(0.0, 0.35), size_spread=0.45)
TOP["top_wide"] = dict(TOP["top_train"], **WIDE)
TOP["top_heldout_wide"] = dict(TOP["top_heldout"], **dict(WIDE, profile=0.7, grey=0.8, mottle=(0.05, 0.4)))
# The same with a neighbour touching the fish in a share of its crops, the
# mask taking in the part of it near the fish, as bodies in contact are cut.
TOP["top_wide_contact"] = dict(TOP["top_wide"], contact=0.35)
# Contact as the main part of training: where the lane decides identities,
# most bodies have a neighbour of their kind within a body length.
TOP["top_wide_contact_most"] = dict(TOP["top_wide"], contact=0.75)
# The same with the touching neighbour one of the fish's own group, so the
# within-group term sees it as the look-alike to keep apart.
TOP["top_wide_contact_kin"] = dict(TOP["top_wide_contact_most"], contact_kin=True)


def _around(rng, value, lo, hi, spread):
    return float(np.clip(value + rng.uniform(-spread, spread) * (hi - lo) / 2, lo, hi))


def top_kind(rng, cfg):
    """What a group's fish share: one kind of fish at one scale on one floor."""
    lo, hi = cfg["length"]
    return dict(L=math.exp(rng.uniform(math.log(lo), math.log(hi))), aspect=float(rng.uniform(0.11, 0.25)),
                contrast=float(rng.uniform(*cfg["contrast"])), tail_alpha=float(rng.uniform(0.25, 1.0)),
                fork=float(rng.uniform(0.0, 0.6)), eye=float(rng.uniform(0.8, 2.2)),
                floor=float(rng.uniform(*cfg["bg_level"])), bright=bool(rng.random() < 0.08),
                spread=float(rng.uniform(*cfg["spread"])),
                **(profile_kind(rng, cfg) if "profile" in cfg else {}))


def profile_kind(rng, cfg):
    """A wide configuration's kind: maybe a tapered body with a long tail, maybe filmed in grey."""
    return dict(profile=bool(rng.random() < cfg["profile"]), grey=bool(rng.random() < cfg["grey"]),
                peak=float(rng.uniform(0.12, 0.4)), taper=float(rng.uniform(0.6, 2.0)),
                tail_frac=float(rng.uniform(0.2, 0.5)), stalk=float(rng.uniform(0.08, 0.3)),
                fin=float(rng.uniform(0.3, 1.3)), fin_frac=float(rng.uniform(0.25, 0.6)),
                tail_bend=float(rng.uniform(0.0, 1.0)), mottle=float(rng.uniform(*cfg["mottle"])))


def top_individual(rng, cfg, kind):
    """One fish of a kind: its own size, build, shade, fins and markings."""
    s = kind["spread"]
    size = cfg.get("size_spread", 0.25)
    p = render.fish_params(rng, cfg, "top", SIDE, SIDE, length=kind["L"] * float(rng.uniform(1 - size * s, 1 + size * s)))
    p.update(aspect=_around(rng, kind["aspect"], 0.09, 0.28, s), bright=kind["bright"],
             contrast=_around(rng, kind["contrast"], 20.0, 150.0, s), tail_alpha=_around(rng, kind["tail_alpha"], 0.15, 1.0, s),
             fork=_around(rng, kind["fork"], 0.0, 0.7, s), eye_scale=_around(rng, kind["eye"], 0.6, 2.4, s),
             stripes=False, floor=kind["floor"], habit=float(rng.uniform(-0.3, 0.3)))
    # Markings: a few patches darker or lighter than the body, a tint, a shaded head or tail.
    p["marks"] = [(float(rng.uniform(-0.9, 0.9)), float(rng.uniform(-0.6, 0.6)), float(rng.uniform(0.08, 0.3)),
                   float(rng.uniform(0.1, 0.6) * rng.choice([-1.0, 1.0]))) for _ in range(int(rng.integers(0, 5)))]
    p["tint"] = [float(v) for v in 1.0 + rng.uniform(-0.12, 0.12, 3) * s]
    p["head_shade"] = float(rng.uniform(-0.35, 0.35) * s)
    p["tail_shade"] = float(rng.uniform(-0.5, 0.5) * s)
    if "profile" in kind:
        p.update(profile=kind["profile"], grey=kind["grey"], mottle=_around(rng, kind["mottle"], 0.0, 0.45, s),
                 peak=_around(rng, kind["peak"], 0.1, 0.45, s), taper=_around(rng, kind["taper"], 0.5, 2.2, s),
                 tail_frac=_around(rng, kind["tail_frac"], 0.15, 0.55, s), stalk=_around(rng, kind["stalk"], 0.05, 0.35, s),
                 fin=_around(rng, kind["fin"], 0.2, 1.5, s), fin_frac=_around(rng, kind["fin_frac"], 0.2, 0.7, s),
                 tail_bend=_around(rng, kind["tail_bend"], 0.0, 1.0, s))
    return p


def body_frame(p, cx, cy, xx, yy):
    """Along and across the bent body, as the renderer measures them."""
    L = p["L"]
    ca, sa = math.cos(p["heading"]), math.sin(p["heading"])
    dx, dy = xx - cx, yy - cy
    u = dx * ca + dy * sa + 0.1 * L
    return u, -dx * sa + dy * ca - p["bend"] * (u ** 2) / max(L, 1.0)


def top_alpha(p, cx, cy, xx, yy):
    """The renderer's coverage cut to the fish's own length (its midline runs on past the snout and tail)."""
    alpha, _, _ = render.fish_alpha(p, cx, cy, xx, yy)
    u, _ = body_frame(p, cx, cy, xx, yy)
    Lb = 0.8 * p["L"]
    return alpha * ((u >= -Lb / 2 - 0.2 * p["L"] - 1) & (u <= Lb / 2 + 1))


def profile_alpha(p, cx, cy, xx, yy):
    """Coverage of a tapered body: widest at `peak` of the body from the snout,
    narrowing by `taper` into a stalk, then a translucent fin; the tail's own
    bend (`tail_bend`) adds to the whole body's arc. Returns the coverage, its
    body part and the eyes, along (u, snout +L/2) and across (v) the body."""
    L, W = p["L"], p["L"] * p["aspect"]
    ca, sa = math.cos(p["heading"]), math.sin(p["heading"])
    dx, dy = xx - cx, yy - cy
    u = dx * ca + dy * sa
    s = 0.5 - u / L  # 0 at the snout, 1 at the tail's tip
    arc = (1 - p["tail_bend"]) * (u ** 2) / L
    tail = p["tail_bend"] * 1.5 * L * np.clip(s - 0.4, 0, None) ** 2
    v = -dx * sa + dy * ca - p["bend"] * (arc + tail)
    f = p["tail_frac"]
    t = s / (1 - f)
    peak = p["peak"]
    rise = np.sqrt(np.clip(t / peak, 0, 1))
    fall = p["stalk"] + (1 - p["stalk"]) * np.clip((1 - t) / (1 - peak), 0, 1) ** p["taper"]
    hw = (W / 2) * np.where(t < peak, rise, fall)
    body = np.clip(hw - np.abs(v) + 0.5, 0, 1) * ((s >= -0.02) & (s <= 1 - f))
    r = np.clip((s - (1 - f)) / f, 0, 1)  # along the tail
    fin_start = 1 - p["fin_frac"]
    fin = np.clip((r - fin_start) / max(p["fin_frac"], 1e-3), 0, 1)
    thw = (W / 2) * (p["stalk"] + (p["fin"] - p["stalk"]) * fin)
    stalk = np.clip(thw - np.abs(v) + 0.5, 0, 1) * ((s > 1 - f - 0.02) & (s <= 1.0))
    alpha = np.maximum(body, stalk * np.where(fin > 0, p["tail_alpha"], 0.5 + 0.5 * p["tail_alpha"]))
    eye = np.zeros_like(alpha)
    for side in (-1.0, 1.0):
        eye = np.maximum(eye, np.clip(0.12 * W * p.get("eye_scale", 1.0) + 0.6
                                      - np.sqrt((s * L - 0.1 * L) ** 2 + (v - side * 0.28 * W) ** 2), 0, 1))
    return alpha, body, eye * body


def paint_profile(img, p, cx, cy, rng):
    """Paints a tapered body over the floor: one shade darker (or lighter) than
    the floor, mottled, with dark eyes."""
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    alpha, _, eye = profile_alpha(p, cx, cy, xx, yy)
    base = img.mean(axis=(0, 1))
    sign = 1.0 if p["bright"] else -1.0
    target = np.clip(base.mean() + sign * p["contrast"], 5, 250)
    mottle = 1.0 + render.gaussian_blur(rng.standard_normal((h, w, 1)) * p["mottle"] * 2.0,
                                        max(0.6, 0.03 * p["L"]))[:, :, 0]
    depth = np.clip(mottle, 0.3, 1.7) * (1 - 0.6 * eye)
    col = base.mean() + (target - base.mean()) * depth
    col = np.clip(col, 0, 255)[:, :, None] * np.ones(3)
    a = alpha[:, :, None]
    img[:] = img * (1 - a) + col * a
    return alpha


def paint_marks(img, p, cx, cy, alpha):
    """The individual's markings over its painted body, in body coordinates."""
    L, W = p["L"], p["L"] * p["aspect"]
    Lb = 0.8 * L
    h, w = img.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    u, v = body_frame(p, cx, cy, xx, yy)
    un, vn = u / (Lb / 2), v / max(W / 2, 1.0)
    gain = np.ones((h, w))
    for mu, mv, size, strength in p.get("marks", []):
        gain += strength * np.exp(-((un - mu) ** 2 + (vn - mv) ** 2 * 0.25) / (2 * size * size))
    gain += p.get("head_shade", 0.0) * np.clip(un - 0.3, 0, 1) / 0.7
    gain += p.get("tail_shade", 0.0) * np.clip(-un - 0.8, 0, 0.5) / 0.5
    floor = img.mean(axis=(0, 1))
    body = (img - floor) * gain[:, :, None] * np.array(p["tint"])[None, None, :] + floor
    a = alpha[:, :, None]
    img[:] = img * (1 - a) + np.clip(body, 0, 255) * a


def paint_body(img, q, cx, cy, xx, yy, rng):
    """Paints fish q with its markings; returns its coverage."""
    if q.get("profile"):
        alpha = paint_profile(img, q, cx, cy, rng)
    else:
        alpha = top_alpha(q, cx, cy, xx, yy)
        render.paint_fish(img, q, cx, cy)
    paint_marks(img, q, cx, cy, alpha)
    return alpha


def neighbour(p, q, rng):
    """Another fish of the kind touching q: its own length, shade, markings and heading."""
    n = dict(p)
    n["L"] = q["L"] * float(rng.uniform(0.75, 1.3))
    n["contrast"] = float(np.clip(p["contrast"] * rng.uniform(0.8, 1.2), 20.0, 150.0))
    n["marks"] = [m for m in p.get("marks", []) if rng.random() < 0.3]
    n["heading"] = float(rng.uniform(0, 2 * math.pi))
    n["bend"] = float(np.clip(rng.normal(0, 0.3), -0.75, 0.75))
    angle, gap = float(rng.uniform(0, 2 * math.pi)), float(rng.uniform(0.35, 0.8)) * 0.5 * (q["L"] + n["L"])
    n["cx"], n["cy"] = SIDE / 2 + gap * math.cos(angle), SIDE / 2 + gap * math.sin(angle)
    return n


def kin_neighbour(other, q, rng):
    """Another individual of q's own group touching it, as itself: the crops
    of the two then pull apart in training where a school's bodies touch."""
    n = dict(other)
    n["L"] = other["L"] * float(rng.uniform(0.93, 1.07))
    n["heading"] = float(rng.uniform(0, 2 * math.pi))
    n["bend"] = float(np.clip(other["habit"] + rng.normal(0, 0.3), -0.75, 0.75))
    angle, gap = float(rng.uniform(0, 2 * math.pi)), float(rng.uniform(0.35, 0.8)) * 0.5 * (q["L"] + n["L"])
    n["cx"], n["cy"] = SIDE / 2 + gap * math.cos(angle), SIDE / 2 + gap * math.sin(angle)
    return n


def top_crop(p, rng, cfg, kin=None):
    """One view from above of individual p: BGR 224 x 224 (kin: the others of
    its group, for a touching neighbour that is one of them)."""
    q = dict(p)
    q["L"] = p["L"] * float(rng.uniform(0.93, 1.07))  # a bent body looks shorter
    q["heading"] = float(rng.uniform(0, 2 * math.pi))
    q["bend"] = float(np.clip(p["habit"] + rng.normal(0, 0.3), -0.75, 0.75))
    floor = dict(cfg, bg_level=(p["floor"] - 10, p["floor"] + 10))
    img = render.background(rng, SIDE, SIDE, floor, "top")
    cx, cy = SIDE / 2 + rng.uniform(-4, 4), SIDE / 2 + rng.uniform(-4, 4)
    yy, xx = np.mgrid[0:SIDE, 0:SIDE].astype(np.float64)
    near = None
    if cfg.get("contact") and rng.random() < cfg["contact"]:
        near = kin_neighbour(kin[int(rng.integers(len(kin)))], q, rng) if kin else neighbour(p, q, rng)
        if rng.random() < 0.5:
            near_alpha = paint_body(img, near, near["cx"], near["cy"], xx, yy, rng)
            alpha = paint_body(img, q, cx, cy, xx, yy, rng)
        else:
            alpha = paint_body(img, q, cx, cy, xx, yy, rng)
            near_alpha = paint_body(img, near, near["cx"], near["cy"], xx, yy, rng)
            alpha = alpha * (1 - near_alpha)
    else:
        alpha = paint_body(img, q, cx, cy, xx, yy, rng)
    rgb = render.finish(img, rng, cfg)
    if p.get("grey"):
        rgb = np.repeat(np.round(rgb.mean(axis=2, keepdims=True)).astype(np.uint8), 3, axis=2)
    threshold = rng.uniform(*cfg["threshold"])
    mask = ((alpha > threshold) * 255).astype(np.uint8)
    if near is not None:
        # The part of the neighbour within reach of the fish joins its body.
        reach = float(rng.uniform(0.3, 0.8)) * q["L"]
        inside = (xx - cx) ** 2 + (yy - cy) ** 2 < reach * reach
        mask[(near_alpha > threshold) & inside] = 255
    rim = int(rng.integers(cfg["rim"][0], cfg["rim"][1] + 1))
    if rim:
        mask = cv2.dilate(mask, np.ones((3, 3), np.uint8), iterations=rim)
    return appearance(np.ascontiguousarray(rgb[:, :, ::-1]), mask)


def crops(config, individuals, per, seed, view="side"):
    rng = np.random.default_rng(seed)
    images, labels = [], []
    if view == "top":
        cfg = TOP[config]
        people = []
        while len(people) < individuals:
            kind = top_kind(rng, cfg)
            people += [top_individual(rng, cfg, kind) for _ in range(min(cfg["group"], individuals - len(people)))]
        group = cfg["group"]
        for k, p in enumerate(people):
            kin = None
            if cfg.get("contact_kin"):
                first = k - k % group
                kin = [o for j, o in enumerate(people[first:first + group]) if first + j != k] or None
            for _ in range(per):
                images.append(top_crop(p, rng, cfg, kin))
                labels.append(k)
        return np.stack(images), np.array(labels)
    cfg = render.CONFIGS[config]
    people = [individual(rng, cfg) for _ in range(individuals)]
    for k, p in enumerate(people):
        for _ in range(per):
            images.append(crop(p, rng, cfg))
            labels.append(k)
    return np.stack(images), np.array(labels)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--config", default="heldout")
    ap.add_argument("--view", choices=["side", "top"], default="side")
    ap.add_argument("--individuals", type=int, default=8)
    ap.add_argument("--per", type=int, default=6)
    ap.add_argument("--seed", type=int, default=500)
    a = ap.parse_args()
    os.makedirs(a.out_dir, exist_ok=True)
    images, labels = crops(a.config, a.individuals, a.per, a.seed, a.view)
    cv2.imwrite(os.path.join(a.out_dir, "crops.png"), images.reshape(-1, 224, 3))
    with open(os.path.join(a.out_dir, "crops.json"), "w") as fh:
        json.dump({"config": a.config, "view": a.view, "labels": labels.tolist()}, fh)


if __name__ == "__main__":
    main()
