"""The rendered patches the detector recipes train on, shared by
distil_detector.py and tune_detector.py: the original mixture of
train_detector.py with its configuration known, touching schools and single
fish on plain floors."""
import multiprocessing as mp

import numpy as np

import render
import train_detector

PATCH = train_detector.PATCH
CONFIG_IDS = {"train": 0, "train_clutter": 1, "train_small": 2, "train_real": 3, "train_shoal": 4, "lone": 5}


def make_patch(args):
    seed, shares = args
    train_detector.REAL, train_detector.CLUTTER, train_detector.SMALL, train_detector.NEGATIVES = shares
    rng = np.random.default_rng(seed + 7_000_000)
    # The same draws make_patch makes, so the configuration is known here too.
    if rng.random() < 0.3:
        rng.integers(8, 72)
    rng.random()
    rng.random()
    r = rng.random()
    real, small, clutter = shares[0], shares[2], shares[1]
    config = ("train_real" if r < real else "train_small" if r < real + small
              else "train_clutter" if r < real + small + clutter else "train")
    img, boxes = train_detector.make_patch(seed)
    return img, boxes, CONFIG_IDS[config]


def render_set(seed, samples, shares, threads):
    jobs = [(seed * 1_000_000 + i, shares) for i in range(samples)]
    with mp.Pool(threads) as pool:
        data = pool.map(make_patch, jobs, chunksize=64)
    images = np.stack([d[0] for d in data])
    boxes = [d[1] for d in data]
    configs = np.array([d[2] for d in data], np.int8)
    return images, boxes, configs


def shoal_patch(seed):
    return render.render_frame(seed, PATCH, PATCH, "train_shoal")


def lone_patch(seed, bright=0.0):
    """One fish alone: half of them the original mixture's plain tank with a
    single fish, half a plain body (an ellipse, some with a tail fin) on an
    even floor, the kind of fish a tracker's own test clip holds: dark on a
    light floor, or with probability `bright` light on a darker one."""
    rng = np.random.default_rng(seed + 11_000_000)
    if rng.random() < 0.5:
        return render.render_frame(seed, PATCH, PATCH, "train", fish=1)
    light = bright > 0 and rng.random() < bright
    img = np.empty((PATCH, PATCH, 3), np.float32)
    floor = rng.uniform(40, 170) if light else rng.uniform(140, 235)
    img[:] = floor + rng.uniform(-8, 8, 3)
    ys, xs = np.mgrid[0:PATCH, 0:PATCH].astype(np.float32)
    img += (rng.uniform(-0.15, 0.15) * (xs - PATCH / 2) + rng.uniform(-0.15, 0.15) * (ys - PATCH / 2))[..., None]
    boxes = []
    for _ in range(int(rng.choice([1, 1, 1, 2]))):
        a = rng.uniform(10, 60)  # half length of the body
        b = a / rng.uniform(2.0, 3.2)
        th = rng.uniform(0, 2 * np.pi)
        cx, cy = rng.uniform(a + 4, PATCH - a - 4, 2)
        if any(abs(cx - (q[0] + q[2]) / 2) < 2.5 * a and abs(cy - (q[1] + q[3]) / 2) < 2.5 * a for q in boxes):
            continue
        c, s_ = np.cos(th), np.sin(th)
        u, v = (xs - cx) * c + (ys - cy) * s_, -(xs - cx) * s_ + (ys - cy) * c
        body = (u / a) ** 2 + (v / b) ** 2 <= 1.0
        if rng.random() < 0.4:  # a tail fin behind the body
            t = -u - 0.8 * a
            body |= (t >= 0) & (t <= 0.8 * a) & (np.abs(v) <= t * b / (0.8 * a))
        level = min(250.0, floor + rng.uniform(40, 120)) if light else rng.uniform(15, 90)
        img[body] = level + rng.uniform(-5, 5, 3)
        py, px = np.nonzero(body)
        boxes.append([float(px.min()), float(py.min()), float(px.max() + 1), float(py.max() + 1)])
    sigma = rng.uniform(0.0, 1.2)
    if sigma > 0.3:
        img = render.gaussian_blur(img, sigma)
    img += rng.normal(0, rng.uniform(0, 6), img.shape)
    return np.clip(img, 0, 255).astype(np.uint8), boxes
