"""Joins two shoal identity networks of the same contract (N x 3 x 224 x 224
in, N x 256 out, each ending in one projection) into one file of that
contract whose embedding is the weighted sum of theirs:

    out = WEIGHT_A * A(x) + WEIGHT_B * B(x)

Both networks read the same input; their last projections become one over
the two feature vectors side by side (a Concat, then one Gemm), so the file
adds no operator but the Concat to those its parts use. Linking weighs the
RMS of raw differences, so two bodies' squared difference is about the sum of
the two networks' (each scaled), and the nearest neighbours by cosine follow
the larger part.

    /usr/bin/python3 join_identity.py A.onnx B.onnx OUT.onnx [--weight-a 1.0] [--weight-b 1.0]

Writes OUT.onnx through a temporary sibling. NumPy and python3-onnx only.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import helper, numpy_helper


def parts(model, prefix):
    """The network's nodes and initialisers up to its last projection, renamed
    with `prefix`; the projection's input name, weight (out x in) and bias."""
    out = model.graph.output[0].name
    last = next(n for n in model.graph.node if out in n.output)
    if last.op_type != "Gemm":
        raise SystemExit("the network's output is not written by a projection (Gemm): nothing was written")
    attrs = {a.name: helper.get_attribute_value(a) for a in last.attribute}
    if attrs.get("alpha", 1.0) != 1.0 or attrs.get("beta", 1.0) != 1.0 or attrs.get("transA", 0):
        raise SystemExit("the last projection scales or turns its input: nothing was written")
    inits = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    w = inits[last.input[1]].astype(np.float64)
    w = w if attrs.get("transB", 0) else w.T
    b = inits[last.input[2]].astype(np.float64)
    source = model.graph.input[0].name

    def rename(name):
        return "images" if name == source else prefix + name

    nodes = []
    for n in model.graph.node:
        if n is last:
            continue
        copy = onnx.NodeProto()
        copy.CopyFrom(n)
        copy.name = prefix + (n.name or n.output[0])
        copy.input[:] = [rename(i) for i in n.input]
        copy.output[:] = [rename(o) for o in n.output]
        nodes.append(copy)
    used = {i for n in nodes for i in n.input}
    weights = [numpy_helper.from_array(v, prefix + k) for k, v in inits.items() if prefix + k in used]
    return nodes, weights, rename(last.input[0]), w, b


def join(a, b, weight_a, weight_b):
    na, ia, xa, wa, ba = parts(a, "a/")
    nb, ib, xb, wb, bb = parts(b, "b/")
    if wa.shape[0] != wb.shape[0]:
        raise SystemExit("the two networks give embeddings of different lengths: nothing was written")
    w = np.concatenate([weight_a * wa, weight_b * wb], axis=1).astype(np.float32)
    bias = (weight_a * ba + weight_b * bb).astype(np.float32)
    nodes = na + nb + [
        helper.make_node("Concat", [xa, xb], ["features"], axis=1, name="features"),
        helper.make_node("Gemm", ["features", "projection", "bias"], ["embedding"], transB=1, name="projection"),
    ]
    inits = ia + ib + [numpy_helper.from_array(w, "projection"), numpy_helper.from_array(bias, "bias")]
    graph = helper.make_graph(nodes, "identity", [a.graph.input[0]], [a.graph.output[0]], inits)
    graph.input[0].name = "images"
    graph.output[0].name = "embedding"
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = min(a.ir_version, 7)
    onnx.checker.check_model(model)
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("out")
    ap.add_argument("--weight-a", type=float, default=1.0)
    ap.add_argument("--weight-b", type=float, default=1.0)
    args = ap.parse_args()
    model = join(onnx.load(args.a), onnx.load(args.b), args.weight_a, args.weight_b)
    tmp = args.out + ".tmp"
    try:
        onnx.save(model, tmp)
        os.replace(tmp, args.out)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


if __name__ == "__main__":
    main()
