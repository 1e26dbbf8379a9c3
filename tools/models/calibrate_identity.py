"""Sets out a shoal identity network's embeddings as linking weighs them,
inside the network: an orthogonal turn and one scale folded into its last
projection, so the file keeps its contract (N x 3 x 224 x 224 in, N x 256
out) and its operators.

Linking compares two embeddings by the RMS of their raw difference over all
values, clamped to [0, 1]; the identity audit's stitching by the same over
the first 16. So the turn puts the directions along which fish of one kind
differ most against how much one fish's crops vary (between less within,
fitted on rendered top views, groups of one kind) first, and the scale gives
two fish of one group the median RMS difference --target over all values.
A turn changes no distance over all values; the scale changes every one
alike, so nearest neighbours stay as they were.

    /usr/bin/python3 calibrate_identity.py IN.onnx OUT.onnx [--target 0.17] [--seed 600]
        [--individuals 64] [--per 8] [--no-turn]

Fitted on rendered crops only (identity_crops.py, "top_train", a seed the
recipes do not train on). Writes OUT.onnx through a temporary sibling and
prints the figures on the renders before and after. NumPy, python3-onnx and
python3-opencv only.
"""
import argparse
import os

import cv2
import numpy as np
import onnx
from onnx import numpy_helper

import identity_crops
import train_identity


def run(path, images):
    net = cv2.dnn.readNetFromONNX(path)
    out = []
    for s in range(0, len(images), 64):
        net.setInput(train_identity.normalise(images[s:s + 64]))
        out.append(net.forward().reshape(-1, 256).astype(np.float64))
    return np.concatenate(out)


def group_pairs(e, labels, group):
    """RMS differences of two fish of one group, and of two crops of one fish."""
    other, same = [], []
    for g in np.unique(labels // group):
        idx = np.where(labels // group == g)[0]
        d = np.sqrt(((e[idx][:, None] - e[idx][None]) ** 2).mean(-1))
        i, j = np.triu_indices(len(idx), 1)
        one = labels[idx][i] == labels[idx][j]
        same.append(d[i, j][one])
        other.append(d[i, j][~one])
    return np.concatenate(same), np.concatenate(other)


def turn_of(e, labels):
    x = e - e.mean(0)
    classes = np.unique(labels)
    centres = np.stack([x[labels == k].mean(0) for k in classes])
    within = sum(((x[labels == k] - c).T @ (x[labels == k] - c)) for k, c in zip(classes, centres)) / len(x)
    between = centres.T @ centres / len(centres)
    vals, vecs = np.linalg.eigh(between - within)
    return vecs[:, np.argsort(vals)[::-1]]


def last_projection(model):
    """The Gemm that writes the graph's output, with its weight and bias initialisers."""
    out = model.graph.output[0].name
    node = next(n for n in model.graph.node if out in n.output)
    if node.op_type != "Gemm":
        raise SystemExit("the network's output is not written by a projection (Gemm): nothing was written")
    attrs = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
    if attrs.get("alpha", 1.0) != 1.0 or attrs.get("beta", 1.0) != 1.0 or attrs.get("transA", 0):
        raise SystemExit("the last projection scales or turns its input: nothing was written")
    inits = {i.name: i for i in model.graph.initializer}
    return node, inits[node.input[1]], inits[node.input[2]], bool(attrs.get("transB", 0))


def fold(model, a):
    """out @ a, folded into the last projection."""
    node, weight, bias, trans_b = last_projection(model)
    w = numpy_helper.to_array(weight).astype(np.float64)
    b = numpy_helper.to_array(bias).astype(np.float64)
    w2 = (w.T @ a).T if trans_b else w @ a
    weight.CopyFrom(numpy_helper.from_array(w2.astype(np.float32), weight.name))
    bias.CopyFrom(numpy_helper.from_array((b @ a).astype(np.float32), bias.name))


def describe(label, e, labels, group, lead=16):
    same, other = group_pairs(e, labels, group)
    same16, other16 = group_pairs(e[:, :lead], labels, group)
    print("%s: one fish median %.3f, two fish of one kind median %.3f (p90 %.3f); first 16: %.3f / %.3f"
          % (label, np.median(same), np.median(other), np.percentile(other, 90), np.median(same16),
             np.median(other16)), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--target", type=float, default=0.17,
                    help="median RMS difference of two fish of one kind over all values")
    ap.add_argument("--seed", type=int, default=600)
    ap.add_argument("--individuals", type=int, default=64)
    ap.add_argument("--per", type=int, default=8)
    ap.add_argument("--no-turn", action="store_true", help="keep the values' order, only scale")
    a = ap.parse_args()
    model = onnx.load(a.model)
    last_projection(model)  # refused before anything is rendered
    group = identity_crops.TOP["top_train"]["group"]
    images, labels = identity_crops.crops("top_train", a.individuals, a.per, a.seed, "top")
    e = run(a.model, images)
    describe("before", e, labels, group)
    turn = np.eye(e.shape[1]) if a.no_turn else turn_of(e, labels)
    _, other = group_pairs(e @ turn, labels, group)
    m = turn * (a.target / np.median(other))
    fold(model, m)
    onnx.checker.check_model(model)
    tmp = a.out + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, a.out)
    describe("after", run(a.out, images), labels, group)


if __name__ == "__main__":
    main()
