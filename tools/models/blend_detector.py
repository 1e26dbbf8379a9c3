"""Weighted mean of a fine-tuned detector's weights and those of the exported
network it started from, saved as a state dict for calibrate.py.

    python3 blend_detector.py START.onnx TUNED.pt SHARE OUT.pt

SHARE is the fine-tuned weights' share (0: the start, 1: the fine-tune);
tensors that are not floating point (counters) are the fine-tune's.
"""
import sys

import torch

import nets


def main():
    start, tuned, share, out = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    a = nets.load_exported(nets.CentreNet(), start).state_dict()
    b = torch.load(tuned)
    torch.save({k: a[k] * (1 - share) + b[k] * share if a[k].dtype.is_floating_point else b[k] for k in a}, out)


if __name__ == "__main__":
    main()
