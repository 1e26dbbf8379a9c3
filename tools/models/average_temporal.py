"""Averages temporal detector networks of one kind (rounds trained from the same
start) weight by weight and exports the mean.

    python3 average_temporal.py OUT.onnx A.onnx B.onnx [...] [--view top|side]

Each input is an exported network; the export folded every batch
normalisation into its convolution, so the mean is taken over the folded
weights. Writes OUT.onnx and OUT.onnx.pt (the averaged state).
"""
import argparse

import torch

import nets
import train_temporal as tt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("inputs", nargs="+")
    ap.add_argument("--view", choices=["side", "top"], default="top")
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    if len(args.inputs) < 2:
        ap.error("give at least two networks to average")
    torch.set_num_threads(args.threads)
    models = [nets.load_exported(tt.network("full"), p) for p in args.inputs]
    states = [m.state_dict() for m in models]
    mean = {k: (sum(s[k] for s in states) / len(states)) if v.is_floating_point() else v
            for k, v in states[0].items()}
    model = models[0]
    model.load_state_dict(mean)
    torch.save(model.state_dict(), args.out + ".pt")
    w, h = (704, 352) if args.view == "side" else (320, 320)
    nets.export_onnx(model, (1, 6, h, w), args.out, ["heatmap", "offset", "size"])
    print("exported", args.out, flush=True)


if __name__ == "__main__":
    main()
