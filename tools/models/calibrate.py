"""Calibrates a trained detector's heat map to the profile's threshold and
exports it: the heat bias is shifted so that the threshold is the lowest at
which the precision on validation frames of the training configurations
(seeds of their own, never the held-out renderer) is still 0.97 and, with
--distractor-rate, at most that many peaks per 100 frames without fish pass.

    python3 calibrate.py STATE.pt OUT.onnx [--threshold 0.125] [--frames 300] [--distractor-rate R]
                         [--real-every K]

With --real-every K, every K-th validation frame is a real-tank one (schools
whose fish touch and cross), so the threshold also holds next to other fish.
"""
import argparse
import math

import numpy as np
import torch
import torch.nn.functional as F

import nets
import render

SEED_BASE = 610_000_000


def letterbox(img, size=512):
    h, w = img.shape[:2]
    s = min(size / w, size / h)
    rw, rh = max(1, int(round(w * s))), max(1, int(round(h * s)))
    t = torch.from_numpy(np.ascontiguousarray(img)).permute(2, 0, 1)[None].float()
    kw = {} if s < 1 else {"align_corners": False}
    r = F.interpolate(t, size=(rh, rw), mode="area" if s < 1 else "bilinear", **kw).round()
    canvas = torch.full((1, 3, size, size), 114.0)
    px, py = (size - rw) // 2, (size - rh) // 2
    canvas[:, :, py:py + rh, px:px + rw] = r
    return canvas / 255.0, s, px, py


def iou(a, b):
    x1, y1, x2, y2 = max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3])
    i = max(0.0, x2 - x1) * max(0.0, y2 - y1)
    return i / max((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i, 1e-9)


def peak_logits(net, frames):
    """Logits of matched fish peaks, of unmatched peaks, and of the peaks in frames without fish."""
    fish, false, empty = [], [], []
    for img, boxes in frames:
        x, s, px, py = letterbox(img)
        with torch.no_grad():
            hm, off, sz = net(x)
        logit = hm[0, 0]
        mx = F.max_pool2d(logit[None, None], 3, 1, 1)[0, 0]
        ys, xs = torch.nonzero((logit >= mx) & (logit > -4.0), as_tuple=True)
        dets = []
        for y, xx in zip(ys.tolist(), xs.tolist()):
            cx, cy = (xx + off[0, 0, y, xx].item()) * 4, (y + off[0, 1, y, xx].item()) * 4
            bw, bh = sz[0, 0, y, xx].item() * 4, sz[0, 1, y, xx].item() * 4
            b = [(cx - bw / 2 - px) / s, (cy - bh / 2 - py) / s, (cx + bw / 2 - px) / s, (cy + bh / 2 - py) / s]
            dets.append((logit[y, xx].item(), b))
        dets.sort(key=lambda d: -d[0])
        if not boxes:
            empty.extend(lg for lg, _ in dets)
        used = [False] * len(boxes)
        for lg, b in dets:
            best, bi = -1, 0.5
            for i, g in enumerate(boxes):
                v = iou(b, g)
                if not used[i] and v >= bi:
                    best, bi = i, v
            if best >= 0:
                used[best] = True
                fish.append(lg)
            else:
                false.append(lg)
    return np.array(fish), np.array(false), np.array(empty)


def calibrated_target(fish, false, empty, n_empty, threshold, distractor_rate=None):
    """The logit the profile's threshold should sit at: the lowest at which the
    validation precision is still at least 0.97 and, with distractor_rate, at
    most that many peaks per 100 frames without fish pass."""
    candidates = np.sort(np.concatenate([fish, false]))
    target = candidates[-1] if len(candidates) else 0.0
    for c in candidates:
        kept_fish, kept_false = (fish >= c).sum(), (false >= c).sum()
        if kept_fish and kept_fish / (kept_fish + kept_false) >= 0.97:
            target = c - 1e-3
            break
    if distractor_rate is not None:
        allowed = int(distractor_rate * n_empty / 100.0)
        # Above the (allowed+1)-th strongest peak of the empty frames, at most `allowed` pass.
        ranked = np.sort(empty)[::-1]
        if len(ranked) > allowed:
            target = max(target, ranked[allowed] + 1e-3)
    return target


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("state")
    ap.add_argument("out")
    ap.add_argument("--threshold", type=float, default=0.125)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--distractor-rate", type=float, default=None,
                    help="most peaks per 100 frames without fish that may pass")
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--real-every", type=int, default=0, help="every K-th validation frame a real-tank one")
    ap.add_argument("--match", default=None,
                    help="state dict of a calibrated detector (a student's teacher): at most as many peaks "
                         "of the frames without fish pass as pass its threshold")
    args = ap.parse_args()
    torch.set_num_threads(min(6, args.threads))
    saved = torch.load(args.state)
    net = nets.network_of(saved)
    net.load_state_dict(saved)
    net.eval()
    frames = []
    for i in range(args.frames):
        config = "train_clutter" if i % 2 else "train"
        if args.real_every and i % args.real_every == args.real_every - 1:
            config = "train_real"
        h, w = [(480, 640), (512, 512), (384, 512)][i % 3]
        frames.append(render.render_frame(SEED_BASE + i, h, w, config, distractor_only=i % 5 == 4))
    fish, false, empty = peak_logits(net, frames)
    t = math.log(args.threshold / (1 - args.threshold))
    n_empty = sum(1 for _, boxes in frames if not boxes)
    target = calibrated_target(fish, false, empty, n_empty, args.threshold, args.distractor_rate)
    if args.distractor_rate is not None:
        print(f"{n_empty} frames without fish allow {int(args.distractor_rate * n_empty / 100.0)} peaks", flush=True)
    if args.match:
        ref = torch.load(args.match)
        other = nets.network_of(ref)
        other.load_state_dict(ref)
        other.eval()
        r_fish, r_false, r_empty = peak_logits(other, frames)
        allowed = int((r_empty > t).sum())
        ranked = np.sort(empty)[::-1]
        # No stricter than the precision target asks, and no looser than the reference on fish-free frames.
        if len(ranked) > allowed:
            target = max(target, ranked[allowed] + 1e-3)
        print(f"the reference passes {int((r_fish > t).sum())} fish, {int((r_false > t).sum())} false peaks and "
              f"{allowed} peaks of frames without fish", flush=True)
    shift = target - t
    kept_fish, kept_false = (fish > target).sum(), (false > target).sum()
    print(f"{len(frames)} frames: fish peaks {len(fish)}, false peaks {len(false)}; at the threshold "
          f"{kept_fish} fish and {kept_false} false peaks pass; heat bias shifted by {-shift:.3f}", flush=True)
    with torch.no_grad():
        net.heat.bias -= shift
    torch.save(net.state_dict(), args.out + ".pt")
    nets.export_onnx(net, (1, 3, 512, 512), args.out, ["heatmap", "offset", "size"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
