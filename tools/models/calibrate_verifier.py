"""Sets the verifier's answer to the profile's fishness threshold.

    python3 calibrate_verifier.py STATE.pt OUT.onnx [--threshold 0.3] [--frames N]
                                  (--give 0.005 | --match BEFORE.onnx)

Renders validation crops (the training configurations with seeds training
never used, cut as train_verifier.py cuts them), then lowers the network's
fish-centre logit by a shift: with --give, the largest that keeps, at the
threshold, all but `give` of the share of fish crops the unshifted network
keeps; with --match, the smallest at which it rejects at least the share of
non-fish crops that the verifier file BEFORE (run through OpenCV) rejects,
so a new verifier refuses non-fish as firmly as the one it replaces. Writes
the shifted state beside OUT (OUT.pt) and exports OUT.
"""
import argparse
import math
import multiprocessing as mp

import numpy as np
import torch

import nets
import train_verifier as tv

CONFIGS = ["train", "train_clutter", "train_small", "train_real", "train_real"]
SEED_BASE = 930_000_000  # away from the training seeds and the held-out ones


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("state")
    ap.add_argument("out")
    ap.add_argument("--threshold", type=float, default=0.3)
    ap.add_argument("--frames", type=int, default=800)
    ap.add_argument("--give", type=float, default=0.005)
    ap.add_argument("--match", help="a verifier file whose rejection of non-fish to reach")
    ap.add_argument("--workers", type=int, default=5)
    args = ap.parse_args()
    torch.set_num_threads(4)
    saved = torch.load(args.state)
    model = nets.CropVerifier(arch=nets.arch_of(saved, "net."))
    model.load_state_dict(saved)
    model.eval()
    jobs = [(SEED_BASE + i, CONFIGS[i % len(CONFIGS)], True) for i in range(args.frames)]
    with mp.Pool(args.workers) as pool:
        parts = pool.map(tv.crops_of_frame, jobs, chunksize=8)
    crops = [c for p in parts for c in p]
    y = np.array([c[1] for c in crops])
    logits = []
    with torch.no_grad():
        for s in range(0, len(crops), 64):
            x = np.stack([c[0] for c in crops[s:s + 64]]).astype(np.float32).transpose(0, 3, 1, 2) / 255.0
            logits.append(model.logits(torch.from_numpy(x)).flatten().numpy())
    logits = np.concatenate(logits)
    cut = math.log(args.threshold / (1 - args.threshold))
    fish, other = logits[y == 1], logits[y == 0]

    def keep(shift):
        return float(np.mean(fish - shift >= cut))

    base = keep(0.0)
    shift = 0.0
    if args.match:
        import cv2

        net = cv2.dnn.readNetFromONNX(args.match)
        before = []
        for s in range(0, len(crops), 32):
            net.setInput(np.stack([c[0] for c in crops[s:s + 32]]).astype(np.float32).transpose(0, 3, 1, 2) / 255.0)
            before.append(net.forward().reshape(-1))
        target = float(np.mean(np.concatenate(before)[y == 0] < args.threshold))
        print(f"{args.match}: rejects {target:.4f} of others, keeps "
              f"{np.mean(np.concatenate(before)[y == 1] >= args.threshold):.4f} of fish", flush=True)
        for s in np.arange(6.0, -0.01, -0.05):
            if np.mean(other - s < cut) >= target:
                shift = float(s)
    else:
        for s in np.arange(0.0, 6.0, 0.05):
            if keep(s) >= base - args.give:
                shift = float(s)
    print(f"{len(fish)} fish and {len(other)} other crops; at {args.threshold}: unshifted keeps {base:.4f} of fish, "
          f"rejects {np.mean(other < cut):.4f} of others; shift {shift:.2f} keeps {keep(shift):.4f}, "
          f"rejects {np.mean(other - shift < cut):.4f}", flush=True)
    with torch.no_grad():
        model.net.heat.bias -= shift
    torch.save(model.state_dict(), args.out + ".pt")
    nets.export_onnx(model, (1, 3, tv.SIZE, tv.SIZE), args.out, ["fishness"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
