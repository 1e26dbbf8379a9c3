"""Context crops of rendered frames as the fishness verifier sees them, without torch.

The training recipe (train_verifier.py) cuts its crops here with its own
letterbox; the quantizer calibrates on the same crops through letterbox_np.
"""
import math

import numpy as np

import render

SIZE = 224
CONTEXT = 2.4


def _resample(n_in, n_out):
    """n_out x n_in weights: area averaging when shrinking, bilinear (half-pixel) when growing."""
    m = np.zeros((n_out, n_in), np.float64)
    scale = n_in / n_out
    for i in range(n_out):
        if scale >= 1.0:
            a, b = i * scale, (i + 1) * scale
            for j in range(int(math.floor(a)), min(n_in, int(math.ceil(b)))):
                m[i, j] = min(b, j + 1) - max(a, j)
            m[i] /= m[i].sum()
        else:
            x = min(max((i + 0.5) * scale - 0.5, 0.0), n_in - 1)
            j = min(int(math.floor(x)), n_in - 1)
            f = x - j
            m[i, j] += 1 - f
            if f > 0:
                m[i, min(j + 1, n_in - 1)] += f
    return m


def letterbox_np(img, size=SIZE):
    """The crop scaled into size x size with grey 114 around it, as uint8 (numpy only)."""
    h, w = img.shape[:2]
    scale = min(size / w, size / h)
    rw, rh = max(1, int(round(w * scale))), max(1, int(round(h * scale)))
    ry, rx = _resample(h, rh), _resample(w, rw)
    r = np.einsum("yh,hwc,xw->yxc", ry, img.astype(np.float64), rx, optimize=True)
    out = np.full((size, size, 3), 114, np.uint8)
    px, py = (size - rw) // 2, (size - rh) // 2
    out[py:py + rh, px:px + rw] = np.clip(np.rint(r), 0, 255).astype(np.uint8)
    return out


def context_crop(frame, box):
    h, w = frame.shape[:2]
    x1, y1, x2, y2 = box
    cx, cy = (x1 + x2) / 2, (y1 + y2) / 2
    side = max(48.0, x2 - x1, y2 - y1) * CONTEXT
    left, top = max(0, math.floor(cx - side / 2)), max(0, math.floor(cy - side / 2))
    right, bottom = min(w, math.ceil(cx + side / 2)), min(h, math.ceil(cy + side / 2))
    if right <= left or bottom <= top:
        return np.full((SIZE, SIZE, 3), 114, np.uint8)
    return frame[top:bottom, left:right]


def iou(a, b):
    x1, y1, x2, y2 = max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3])
    inter = max(0.0, x2 - x1) * max(0.0, y2 - y1)
    ua = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter
    return inter / max(ua, 1e-9)


def middle_of(c):
    """The middle half of the context crop around candidate box c: where the verifier looks."""
    cx, cy = (c[0] + c[2]) / 2, (c[1] + c[3]) / 2
    q = max(48.0, c[2] - c[0], c[3] - c[1]) * CONTEXT / 4
    return [cx - q, cy - q, cx + q, cy + q]


def crops_of_frame(job, letterbox):
    """The labelled crops of one rendered frame: (224 x 224 x 3 uint8, 1.0 fish / 0.0 not)."""
    seed, config, wide = job if isinstance(job, tuple) else (job, "train", False)
    rng = np.random.default_rng(seed + 9_000_000)
    h, w = int(rng.integers(256, 640)), int(rng.integers(256, 720))
    frame, boxes, things = render.render_frame(seed, h, w, config, with_distractors=True,
                                               distractor_only=rng.random() < 0.15)
    out = []
    # Proposals of the tiles are not exact: wider jitter, and at most four fish of a school per frame.
    spread, scale = ((0.2, (0.7, 1.4)) if wide else (0.12, (0.85, 1.2)))
    chosen = boxes if len(boxes) <= 4 else [boxes[i] for i in rng.choice(len(boxes), 4, replace=False)]
    for b in chosen:
        bw, bh = b[2] - b[0], b[3] - b[1]
        j = rng.uniform(-spread, spread, 2) * [bw, bh]
        s = rng.uniform(scale[0], scale[1], 2)
        cx, cy = (b[0] + b[2]) / 2 + j[0], (b[1] + b[3]) / 2 + j[1]
        jb = [cx - bw * s[0] / 2, cy - bh * s[1] / 2, cx + bw * s[0] / 2, cy + bh * s[1] / 2]
        out.append((letterbox(context_crop(frame, jb)), 1.0))

    def clear(c):
        if wide:
            # No part of a fish in the crop's middle; fish at its rim are fine (they teach where to look).
            m = middle_of(c)
            return all(b[2] <= m[0] or b[0] >= m[2] or b[3] <= m[1] or b[1] >= m[3] for b in boxes)
        return all(iou(c, b) < 0.05 and not (c[0] < (b[0] + b[2]) / 2 < c[2] and c[1] < (b[1] + b[3]) / 2 < c[3])
                   for b in boxes)

    negatives = []
    for cx, cy, size in things:
        s = size * rng.uniform(0.7, 1.4)
        negatives.append([cx - s / 2, cy - s / 2 * rng.uniform(0.5, 1.0), cx + s / 2, cy + s / 2 * rng.uniform(0.5, 1.0)])
    for _ in range(4 if wide else 2):
        s = math.exp(rng.uniform(math.log(12), math.log(160)))
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        negatives.append([cx - s / 2, cy - s / 4, cx + s / 2, cy + s / 4])
    rng.shuffle(negatives)
    taken = 0
    for c in negatives:
        if taken >= max(2, len(chosen) + 1):
            break
        if clear(c):
            out.append((letterbox(context_crop(frame, c)), 0.0))
            taken += 1
    return out
