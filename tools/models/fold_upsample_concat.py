#!/usr/bin/env python3
"""Rewrites a detector graph so OpenCV runs it faster, with the same outputs.

The decoder of the shipped detectors repeats one pattern three times:

    up = Resize(a, nearest, x2)          # copies a to four times its area
    c  = Concat(up, b)                   # copies both again
    y  = Conv3x3(c, W, bias)             # stride 1, pad 1

A 3x3 convolution of a nearest-upsampled map is a transposed convolution of
the small map (stride 2, kernel 4, pad 1) whose taps are sums of the original
taps, so the pattern becomes

    y  = ConvTranspose(a, K) + Conv3x3(b, W[:, Ca:], bias)

which needs neither copy and spends fewer multiply-adds on the upsampled half
(a quarter of the positions, 16 taps instead of 4 x 9). The check runs both
graphs through OpenCV on random inputs and refuses to write the result when
any output differs by more than --tolerance.

    /usr/bin/python3 tools/models/fold_upsample_concat.py IN.onnx OUT.onnx [--time]

Training-time tool: needs the onnx package and OpenCV's Python module.
"""
import argparse
import sys
import time

import numpy as np
import onnx
from onnx import helper, numpy_helper


def taps_1d(w):
    """Taps k = 0..3 of the transposed kernel along one axis, from the 3x3 taps
    w[-1], w[0], w[+1] (w indexed 0, 1, 2)."""
    return [w[2], w[1] + w[2], w[0] + w[1], w[0]]


def transposed_kernel(weights):
    """(Cout, Ca, 3, 3) convolution taps -> (Ca, Cout, 4, 4) transposed taps."""
    cout, ca = weights.shape[:2]
    k = np.zeros((cout, ca, 4, 4), dtype=np.float64)
    w = weights.astype(np.float64)
    # Rows first, then columns: each 4x4 tap is a sum of the 3x3 taps it covers.
    rows = np.stack(taps_1d([w[:, :, 0, :], w[:, :, 1, :], w[:, :, 2, :]]), axis=2)  # (Cout, Ca, 4, 3)
    for j, col in enumerate(taps_1d([rows[..., 0], rows[..., 1], rows[..., 2]])):
        k[:, :, :, j] = col
    return np.ascontiguousarray(k.transpose(1, 0, 2, 3)).astype(np.float32)


def attr(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def fold(model):
    g = model.graph
    inits = {i.name: i for i in g.initializer}
    consts = {}
    for n in g.node:
        if n.op_type == "Constant":
            consts[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    producers = {o: n for n in g.node for o in n.output}
    consumers = {}
    for n in g.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    graph_outputs = {o.name for o in g.output}

    drop, add_nodes, add_inits = set(), {}, []
    folded = 0
    for conv in g.node:
        if conv.op_type != "Conv" or len(conv.input) < 2:
            continue
        cat = producers.get(conv.input[0])
        if cat is None or cat.op_type != "Concat" or attr(cat, "axis") != 1 or len(cat.input) != 2:
            continue
        up = producers.get(cat.input[0])
        if up is None or up.op_type != "Resize":
            continue
        scales = consts.get(up.input[2]) if len(up.input) > 2 else None
        if scales is None and len(up.input) > 2 and up.input[2] in inits:
            scales = numpy_helper.to_array(inits[up.input[2]])
        plain = (attr(up, "mode", b"nearest") == b"nearest"
                 and attr(up, "coordinate_transformation_mode", b"half_pixel") == b"asymmetric"
                 and attr(up, "nearest_mode", b"round_prefer_floor") == b"floor")
        if not plain or scales is None or list(np.asarray(scales).ravel()) != [1.0, 1.0, 2.0, 2.0]:
            continue
        if (attr(conv, "kernel_shape") != [3, 3] or attr(conv, "strides", [1, 1]) != [1, 1]
                or attr(conv, "pads", [0, 0, 0, 0]) != [1, 1, 1, 1] or attr(conv, "group", 1) != 1
                or attr(conv, "dilations", [1, 1]) != [1, 1]):
            continue
        if (len(consumers.get(cat.output[0], [])) != 1 or len(consumers.get(up.output[0], [])) != 1
                or cat.output[0] in graph_outputs or up.output[0] in graph_outputs):
            continue
        w = numpy_helper.to_array(inits[conv.input[1]])
        bias = numpy_helper.to_array(inits[conv.input[2]]) if len(conv.input) > 2 else None
        ca = w.shape[1] - channels_of(model, cat.input[1])
        if ca <= 0:
            continue
        base = conv.name or conv.output[0]
        kt_name, wb_name = base + "_up_taps", base + "_skip_taps"
        add_inits.append(numpy_helper.from_array(transposed_kernel(w[:, :ca]), kt_name))
        add_inits.append(numpy_helper.from_array(np.ascontiguousarray(w[:, ca:]), wb_name))
        skip_inputs = [cat.input[1], wb_name]
        if bias is not None:
            skip_inputs.append(conv.input[2])
        up_out, skip_out = base + "_up_out", base + "_skip_out"
        new = [
            helper.make_node("ConvTranspose", [up.input[0], kt_name], [up_out], name=base + "_up",
                             kernel_shape=[4, 4], strides=[2, 2], pads=[1, 1, 1, 1]),
            helper.make_node("Conv", skip_inputs, [skip_out], name=base + "_skip", kernel_shape=[3, 3],
                             strides=[1, 1], pads=[1, 1, 1, 1]),
            helper.make_node("Add", [skip_out, up_out], [conv.output[0]], name=base + "_sum"),
        ]
        add_nodes[id(conv)] = new
        drop.update({id(up), id(cat)})
        folded += 1

    nodes = []
    for n in g.node:
        if id(n) in drop:
            continue
        nodes.extend(add_nodes.get(id(n), [n]))
    del g.node[:]
    g.node.extend(nodes)
    g.initializer.extend(add_inits)
    # Initializers no node reads any more (the folded convolutions' whole taps).
    used = {i for n in g.node for i in n.input}
    keep = [i for i in g.initializer if i.name in used]
    del g.initializer[:]
    g.initializer.extend(keep)
    onnx.checker.check_model(model)
    return folded


def channels_of(model, name):
    inferred = onnx.shape_inference.infer_shapes(model)
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        if v.name == name:
            return v.type.tensor_type.shape.dim[1].dim_value
    raise SystemExit("no channel count for " + name)


def run_cv(path, x, repeats=0):
    import cv2

    net = cv2.dnn.readNetFromONNX(path)
    net.setPreferableBackend(cv2.dnn.DNN_BACKEND_OPENCV)
    net.setPreferableTarget(cv2.dnn.DNN_TARGET_CPU)
    names = list(net.getUnconnectedOutLayersNames())
    net.setInput(x)
    outs = [o.copy() for o in net.forward(names)]
    ms = None
    if repeats:
        start = time.perf_counter()
        for _ in range(repeats):
            net.setInput(x)
            net.forward(names)
        ms = (time.perf_counter() - start) * 1000.0 / repeats
    return dict(zip(names, outs)), ms


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source")
    p.add_argument("target")
    p.add_argument("--tolerance", type=float, default=1e-5)
    p.add_argument("--time", action="store_true", help="also time both graphs on a batch of --batch views")
    p.add_argument("--batch", type=int, default=50)
    p.add_argument("--size", type=int, default=512)
    a = p.parse_args()

    model = onnx.load(a.source)
    folded = fold(model)
    if folded == 0:
        print("nothing to fold in", a.source)
        return 1
    tmp = a.target + ".partial"
    onnx.save(model, tmp)

    rng = np.random.default_rng(3)
    worst = 0.0
    for batch, size in ((1, a.size), (3, a.size), (2, 224)):
        x = rng.random((batch, 3, size, size), dtype=np.float32)
        before, _ = run_cv(a.source, x)
        after, _ = run_cv(tmp, x)
        for name, ref in before.items():
            scale = max(1.0, float(np.abs(ref).max()))
            worst = max(worst, float(np.abs(after[name] - ref).max()) / scale)
    print(f"folded {folded} upsample-concat-convolutions; largest output difference {worst:.3g}")
    import os

    if worst > a.tolerance:
        os.remove(tmp)
        print(f"refused: difference above {a.tolerance}")
        return 1
    os.replace(tmp, a.target)
    if a.time:
        x = rng.random((a.batch, 3, a.size, a.size), dtype=np.float32)
        for label, path in (("original", a.source), ("folded", a.target)):
            _, ms = run_cv(path, x, repeats=3)
            print(f"{label}: {ms:.1f} ms per forward of {a.batch} views of {a.size}^2")
    return 0


if __name__ == "__main__":
    sys.exit(main())
