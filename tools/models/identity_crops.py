"""Appearance crops of rendered individuals, for the identity network's
recipe and its held-out check. An individual is a fixed set of markings,
size and shade; each crop shows it with a new heading, bend, background and
camera noise, cut as the shoal runtime cuts bodies: the body alone, long side
horizontal, its larger side scaled to 196 px, centred on grey 127 in 224 x 224.
Needs NumPy and python3-opencv only.

    python3 identity_crops.py OUT_DIR [--config heldout] [--individuals 8] [--per 6] [--seed 500]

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


def crops(config, individuals, per, seed):
    cfg = render.CONFIGS[config]
    rng = np.random.default_rng(seed)
    people = [individual(rng, cfg) for _ in range(individuals)]
    images, labels = [], []
    for k, p in enumerate(people):
        for _ in range(per):
            images.append(crop(p, rng, cfg))
            labels.append(k)
    return np.stack(images), np.array(labels)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out_dir")
    ap.add_argument("--config", default="heldout")
    ap.add_argument("--individuals", type=int, default=8)
    ap.add_argument("--per", type=int, default=6)
    ap.add_argument("--seed", type=int, default=500)
    a = ap.parse_args()
    os.makedirs(a.out_dir, exist_ok=True)
    images, labels = crops(a.config, a.individuals, a.per, a.seed)
    cv2.imwrite(os.path.join(a.out_dir, "crops.png"), images.reshape(-1, 224, 3))
    with open(os.path.join(a.out_dir, "crops.json"), "w") as fh:
        json.dump({"config": a.config, "labels": labels.tolist()}, fh)


if __name__ == "__main__":
    main()
