"""Trains the fishness verifier and exports it as ONNX.

    python3 train_verifier.py OUT.onnx [--seed N] [--seconds S] [--frames N]

The verifier starts from the detector's network and learns to answer for the
crop's middle. Positives are context crops around (jittered) fish boxes, negatives crops
around distractors and empty places, cut and letterboxed as the detector
cuts them: a square of max(48, w, h) x 2.4 around the box, clipped to the
frame, letterboxed into 224 x 224 with grey 114.
"""
import argparse
import math
import multiprocessing as mp
import time

import numpy as np
import torch
import torch.nn.functional as F

import nets
import render

SIZE = 224
CONTEXT = 2.4


def letterbox(img, size=SIZE):
    h, w = img.shape[:2]
    scale = min(size / w, size / h)
    rw, rh = max(1, int(round(w * scale))), max(1, int(round(h * scale)))
    t = torch.from_numpy(np.ascontiguousarray(img)).permute(2, 0, 1)[None].float()
    mode = "area" if scale < 1.0 else "bilinear"
    kw = {} if mode == "area" else {"align_corners": False}
    r = F.interpolate(t, size=(rh, rw), mode=mode, **kw)[0].permute(1, 2, 0).round().clamp(0, 255).byte().numpy()
    out = np.full((size, size, 3), 114, np.uint8)
    px, py = (size - rw) // 2, (size - rh) // 2
    out[py:py + rh, px:px + rw] = r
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


def crops_of_frame(seed):
    torch.set_num_threads(1)
    rng = np.random.default_rng(seed + 9_000_000)
    h, w = int(rng.integers(256, 640)), int(rng.integers(256, 720))
    frame, boxes, things = render.render_frame(seed, h, w, "train", with_distractors=True,
                                               distractor_only=rng.random() < 0.15)
    out = []
    for b in boxes:
        bw, bh = b[2] - b[0], b[3] - b[1]
        j = rng.uniform(-0.12, 0.12, 2) * [bw, bh]
        s = rng.uniform(0.85, 1.2, 2)
        cx, cy = (b[0] + b[2]) / 2 + j[0], (b[1] + b[3]) / 2 + j[1]
        jb = [cx - bw * s[0] / 2, cy - bh * s[1] / 2, cx + bw * s[0] / 2, cy + bh * s[1] / 2]
        out.append((letterbox(context_crop(frame, jb)), 1.0))

    def clear(c):
        return all(iou(c, b) < 0.05 and not (c[0] < (b[0] + b[2]) / 2 < c[2] and c[1] < (b[1] + b[3]) / 2 < c[3])
                   for b in boxes)

    negatives = []
    for cx, cy, size in things:
        s = size * rng.uniform(0.7, 1.4)
        negatives.append([cx - s / 2, cy - s / 2 * rng.uniform(0.5, 1.0), cx + s / 2, cy + s / 2 * rng.uniform(0.5, 1.0)])
    for _ in range(2):
        s = math.exp(rng.uniform(math.log(12), math.log(160)))
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        negatives.append([cx - s / 2, cy - s / 4, cx + s / 2, cy + s / 4])
    rng.shuffle(negatives)
    taken = 0
    for c in negatives:
        if taken >= max(2, len(boxes) + 1):
            break
        if clear(c):
            out.append((letterbox(context_crop(frame, c)), 0.0))
            taken += 1
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=2)
    ap.add_argument("--steps", type=int, default=1440)
    ap.add_argument("--frames", type=int, default=3000)
    ap.add_argument("--detector", required=True, help="state dict of the detector network to start from")
    ap.add_argument("--lr", type=float, default=5e-4)
    ap.add_argument("--threads", type=int, default=6)
    args = ap.parse_args()
    torch.set_num_threads(min(6, args.threads))
    nets.seed_everything(args.seed)
    t0 = time.time()
    frames = args.frames if args.steps > 0 else 0
    with mp.Pool(6) as pool:
        parts = pool.map(crops_of_frame, [args.seed * 1_000_000 + i for i in range(frames)], chunksize=32)
    items = [c for p in parts for c in p]
    x_all = np.stack([c[0] for c in items]) if items else np.zeros((0, SIZE, SIZE, 3), np.uint8)
    y_all = np.array([c[1] for c in items], np.float32)
    print(f"{len(items)} crops ({int(y_all.sum())} fish) in {time.time() - t0:.0f}s", flush=True)
    saved = torch.load(args.detector)
    model = nets.CropVerifier(arch=nets.arch_of(saved))
    model.net.load_state_dict(saved)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    rng = np.random.default_rng(args.seed)
    model.train()

    def loss_of(sel):
        x = x_all[sel].astype(np.float32) / 255.0
        if rng.random() < 0.5:
            x = x[:, :, ::-1]
        if rng.random() < 0.5:
            x = x[:, ::-1]
        x = torch.from_numpy(np.ascontiguousarray(x.transpose(0, 3, 1, 2)))
        y = torch.from_numpy(y_all[sel])[:, None]
        return F.binary_cross_entropy_with_logits(model.logits(x), y)

    nets.train_cosine(opt, args.lr, args.steps, nets.shuffled_batches(len(items), 32, rng), loss_of, digits=4)
    torch.save(model.state_dict(), args.out + ".pt")
    nets.export_onnx(model, (1, 3, SIZE, SIZE), args.out, ["fishness"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
