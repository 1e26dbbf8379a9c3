"""Trains the fishness verifier and exports it as ONNX.

    python3 train_verifier.py OUT.onnx (--detector STATE.pt | --arch light)
                              [--seed N] [--steps N] [--frames N]
                              [--configs train,train_real,...] [--cache DIR]

The verifier either starts from the detector's network or (--arch light) is
a network of its own, trained from nothing: the light centre-point network,
whose strongest fish centre in the crop's middle is the answer. Positives
are context crops around (jittered) fish boxes, negatives crops around
distractors and empty places whose middle holds no part of a fish, cut and
letterboxed as the detector cuts them: a square of max(48, w, h) x 2.4
around the box, clipped to the frame, letterboxed into 224 x 224 with grey
114. --configs spreads the frames over renderer configurations in turn (the
real-tank one brings schools whose fish touch and overlap); --cache keeps the
rendered crops on disk, so a second run with the same settings reuses them.
"""
import argparse
import multiprocessing as mp
import time

import numpy as np
import torch
import torch.nn.functional as F

import nets
import verifier_crops as vc
from verifier_crops import SIZE, context_crop  # noqa: F401 (make_reference.py reads context_crop here)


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


def crops_of_frame(job):
    torch.set_num_threads(1)
    return vc.crops_of_frame(job, letterbox)


def render_crops(args):
    """The training crops (N x 224 x 224 x 3 uint8) and their labels, from the cache when it has them.
    With a cache the crops go straight to a raw file on disk as they come, never all in memory."""
    import os
    import tempfile

    configs = args.configs.split(",")
    key = f"{args.seed}-{args.frames}-{args.configs}-{int(args.wide)}"
    folder = args.cache or tempfile.mkdtemp()
    os.makedirs(folder, exist_ok=True)
    xp, yp = os.path.join(folder, f"crops-{key}.u8"), os.path.join(folder, f"labels-{key}.npy")
    if not (args.cache and os.path.exists(xp) and os.path.exists(yp)):
        jobs = [(args.seed * 1_000_000 + i, configs[i % len(configs)], args.wide) for i in range(args.frames)]
        labels = []
        with open(xp + ".part", "wb") as f, mp.Pool(args.workers) as pool:
            for part in pool.imap(crops_of_frame, jobs, chunksize=8):
                for img, label in part:
                    f.write(np.ascontiguousarray(img).tobytes())
                    labels.append(label)
        os.replace(xp + ".part", xp)
        np.save(yp, np.array(labels, np.float32))
    y_all = np.load(yp)
    if len(y_all) == 0:
        return np.zeros((0, SIZE, SIZE, 3), np.uint8), y_all
    return np.memmap(xp, np.uint8, "r", shape=(len(y_all), SIZE, SIZE, 3)), y_all


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=2)
    ap.add_argument("--steps", type=int, default=1440)
    ap.add_argument("--frames", type=int, default=3000)
    ap.add_argument("--detector", help="state dict of the detector network to start from")
    ap.add_argument("--arch", choices=sorted(nets.ARCHS), help="a network of its own, trained from nothing")
    ap.add_argument("--init-exported", help="an exported detector file to start from (normalisation frozen)")
    ap.add_argument("--configs", default="train")
    ap.add_argument("--wide", action="store_true", help="wider proposal jitter; negatives clear of the crop's middle")
    ap.add_argument("--cache", help="folder for the rendered crops")
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=5e-4)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--workers", type=int, default=6)
    args = ap.parse_args()
    if sum(v is not None for v in (args.detector, args.arch, args.init_exported)) != 1:
        ap.error("give one of --detector, --arch and --init-exported")
    torch.set_num_threads(min(6, args.threads))
    nets.seed_everything(args.seed)
    t0 = time.time()
    if args.steps <= 0:
        args.frames = 0
    x_all, y_all = render_crops(args)
    print(f"{len(y_all)} crops ({int(y_all.sum())} fish) in {time.time() - t0:.0f}s", flush=True)
    if args.detector:
        saved = torch.load(args.detector)
        model = nets.CropVerifier(arch=nets.arch_of(saved))
        model.net.load_state_dict(saved)
    elif args.init_exported:
        model = nets.CropVerifier(arch="full")
        nets.load_exported(model.net, args.init_exported)
    else:
        model = nets.CropVerifier(arch=args.arch)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    rng = np.random.default_rng(args.seed)
    model.train()
    if args.init_exported:
        nets.freeze_norm(model)

    def loss_of(sel):
        sel = np.sort(sel)
        x = x_all[sel].astype(np.float32) / 255.0
        if rng.random() < 0.5:
            x = x[:, :, ::-1]
        if rng.random() < 0.5:
            x = x[:, ::-1]
        if args.wide and rng.random() < 0.5:
            x = x.transpose(0, 2, 1, 3)
        x = torch.from_numpy(np.ascontiguousarray(x.transpose(0, 3, 1, 2)))
        y = torch.from_numpy(y_all[sel])[:, None]
        return F.binary_cross_entropy_with_logits(model.logits(x), y)

    nets.train_cosine(opt, args.lr, args.steps, nets.shuffled_batches(len(y_all), args.batch, rng), loss_of,
                      digits=4)
    torch.save(model.state_dict(), args.out + ".pt")
    nets.export_onnx(model, (1, 3, SIZE, SIZE), args.out, ["fishness"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
