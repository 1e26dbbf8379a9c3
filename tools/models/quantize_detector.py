"""Quantizes a single-frame detector's convolutions to 8-bit integers in the
QDQ form: every convolution (and transposed one) reads its input through
QuantizeLinear / DequantizeLinear (u8, zero point 0, one scale per tensor),
and its weights are whole multiples of one scale per output channel, the
largest magnitude of each channel 63 steps; biases stay float. The weights
are stored as those float multiples, not as s8 behind DequantizeLinear,
because OpenCV 4.6 refuses DequantizeLinear on a constant, and the file must
run there too. Activation ranges are calibrated on rendered patches of the
training configurations (seeds of their own, never the held-out renderer and
never real footage).

    python3 quantize_detector.py IN.onnx OUT.onnx [--patches 48] [--percentile 100] [--check 8] [--reference] [--crops]

--crops quantizes the fishness verifier (its decoder folded first by
fold_upsample_concat.py): ranges from its own training crops, never held-out
or real ones.

With --reference it also writes OUT's .reference.json: the integer network's
outputs (every 97th value) on a fixed smooth input, as numpy rounds them.

Weights keep to -63..63: on CPUs without VNNI the u8 x s8 products are summed
in pairs in 16 bits, and 7-bit weights keep every pair from saturating, so all
machines give the same integers. Needs onnx and numpy only.
"""
import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

import render

SEED_BASE = 930_000_000  # apart from training, calibration (610M) and held-out (880M) seeds
CONFIGS = ["train", "train_clutter", "train_real", "train_shoal"]
WEIGHT_MAX = 63
# ops the numpy forward knows; anything else is refused
KNOWN = {"Conv", "ConvTranspose", "Relu", "Add", "Constant", "Slice", "MaxPool", "Flatten", "Sigmoid"}
# The fishness verifier's calibration crops: the configurations it was trained on, wide jitter.
CROP_CONFIGS = ["train", "train_clutter", "train_small", "train_real", "train_real"]
CROP_SEED_BASE = 940_000_000


def attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def conv2d(x, w, b, stride, pads, group=1):
    """Cross-correlation of N x C x H x W by O x C/g x kh x kw, as ONNX Conv."""
    if group != 1:
        raise SystemExit("grouped convolutions are not handled")
    n, c, h, wd = x.shape
    o, _, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    oh = (xp.shape[2] - kh) // stride[0] + 1
    ow = (xp.shape[3] - kw) // stride[1] + 1
    win = np.lib.stride_tricks.sliding_window_view(xp, (kh, kw), axis=(2, 3))
    win = win[:, :, ::stride[0], ::stride[1]][:, :, :oh, :ow]
    out = np.einsum("nchwij,ocij->nohw", win, w, optimize=True)
    if b is not None:
        out += b[None, :, None, None]
    return out.astype(np.float32)


def conv_transpose2d(x, w, b, stride, pads):
    """ONNX ConvTranspose (group 1, no output padding): weights C x O x kh x kw."""
    n, c, h, wd = x.shape
    _, o, kh, kw = w.shape
    full = np.zeros((n, o, (h - 1) * stride[0] + kh, (wd - 1) * stride[1] + kw), np.float32)
    for i in range(kh):
        for j in range(kw):
            contrib = np.einsum("nchw,co->nohw", x, w[:, :, i, j], optimize=True)
            full[:, :, i:i + (h - 1) * stride[0] + 1:stride[0], j:j + (wd - 1) * stride[1] + 1:stride[1]] += contrib
    out = full[:, :, pads[0]:full.shape[2] - pads[2], pads[1]:full.shape[3] - pads[3]]
    if b is not None:
        out = out + b[None, :, None, None]
    return np.ascontiguousarray(out, np.float32)


def slice_of(x, starts, ends, axes=None, steps=None):
    """ONNX Slice with constant starts, ends, axes and steps."""
    axes = range(len(starts)) if axes is None else axes
    steps = [1] * len(starts) if steps is None else steps
    index = [slice(None)] * x.ndim
    for st, en, ax, sp in zip(starts, ends, axes, steps):
        index[int(ax)] = slice(int(st), int(en), int(sp))
    return x[tuple(index)]


def max_pool(x, a):
    """ONNX MaxPool over 2-d maps (no dilation, floor rounding); padding never wins."""
    kh, kw = a["kernel_shape"]
    sh, sw = a.get("strides", [1, 1])
    p = a.get("pads", [0, 0, 0, 0])
    if a.get("ceil_mode", 0) or any(d != 1 for d in a.get("dilations", [1, 1])):
        raise SystemExit("max pooling form not handled")
    xp = np.pad(x, ((0, 0), (0, 0), (p[0], p[2]), (p[1], p[3])), constant_values=-np.inf)
    win = np.lib.stride_tricks.sliding_window_view(xp, (kh, kw), axis=(2, 3))[:, :, ::sh, ::sw]
    return win.max(axis=(4, 5)).astype(np.float32)


class Graph:
    def __init__(self, model):
        self.model = model
        g = model.graph
        self.inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
        for n in g.node:
            if n.op_type not in KNOWN:
                raise SystemExit(f"operator {n.op_type} is not handled by the quantizer")
        self.nodes = list(g.node)
        self.input = g.input[0].name
        self.outputs = [o.name for o in g.output]

    def conv_inputs(self):
        """Activation tensors some (transposed) convolution reads, in graph order."""
        seen = []
        for n in self.nodes:
            if n.op_type in ("Conv", "ConvTranspose") and n.input[0] not in seen:
                seen.append(n.input[0])
        return seen

    def run(self, x, fake=None, watch=()):
        """Outputs and the watched tensors; fake maps a tensor name to a function applied when it is made."""
        vals = {self.input: x}
        if fake and self.input in fake:
            vals[self.input] = fake[self.input](x)
        seen = {}
        for n in self.nodes:
            a = attrs(n)
            if n.op_type == "Constant":
                vals[n.output[0]] = numpy_helper.to_array(a["value"])
                continue
            get = lambda k: vals[k] if k in vals else self.inits[k]
            if n.op_type == "Conv":
                w = get(n.input[1])
                if fake and n.input[1] in fake:
                    w = fake[n.input[1]](w)
                b = get(n.input[2]) if len(n.input) > 2 and n.input[2] else None
                y = conv2d(get(n.input[0]), w, b, a.get("strides", [1, 1]), a.get("pads", [0, 0, 0, 0]),
                           a.get("group", 1))
            elif n.op_type == "ConvTranspose":
                if a.get("output_padding") or a.get("output_shape") or a.get("group", 1) != 1:
                    raise SystemExit("transposed convolution form not handled")
                w = get(n.input[1])
                if fake and n.input[1] in fake:
                    w = fake[n.input[1]](w)
                b = get(n.input[2]) if len(n.input) > 2 and n.input[2] else None
                y = conv_transpose2d(get(n.input[0]), w, b, a.get("strides", [1, 1]), a.get("pads", [0, 0, 0, 0]))
            elif n.op_type == "Relu":
                y = np.maximum(get(n.input[0]), 0)
            elif n.op_type == "Add":
                y = get(n.input[0]) + get(n.input[1])
            elif n.op_type == "Slice":
                y = slice_of(get(n.input[0]), *[get(k) if k else None for k in list(n.input[1:]) + [""] * (5 - len(n.input))])
            elif n.op_type == "MaxPool":
                y = max_pool(get(n.input[0]), a)
            elif n.op_type == "Flatten":
                t = get(n.input[0])
                axis = a.get("axis", 1)
                y = t.reshape(int(np.prod(t.shape[:axis])), -1)
            else:
                y = (1.0 / (1.0 + np.exp(-get(n.input[0]).astype(np.float64)))).astype(np.float32)
            out = n.output[0]
            if fake and out in fake:
                y = fake[out](y)
            vals[out] = y
            if out in watch:
                seen[out] = y
        return [vals[o] for o in self.outputs], seen


def weight_scales(w, axis):
    """Per output channel symmetric scales for 7-bit weights."""
    red = tuple(i for i in range(w.ndim) if i != axis)
    m = np.abs(w).max(axis=red)
    return np.where(m > 0, m / WEIGHT_MAX, 1.0).astype(np.float32)


def quantize_weights(w, s, axis):
    shape = [1] * w.ndim
    shape[axis] = -1
    return np.clip(np.rint(w / s.reshape(shape)), -WEIGHT_MAX, WEIGHT_MAX).astype(np.int8)


def fake_u8(scale):
    return lambda x: (np.clip(np.rint(x / scale), 0, 255) * scale).astype(np.float32)


def fake_weights(s, axis):
    shape = [1] * 4
    shape[axis] = -1
    return lambda w: (quantize_weights(w, s, axis).astype(np.float32) * s.reshape(shape)).astype(np.float32)


def crops(n):
    """n of the verifier's training crops (fish and not), 224 x 224, from frames of their own seeds."""
    import verifier_crops as vc

    out, frame = [], 0
    while len(out) < n:
        job = (CROP_SEED_BASE + frame, CROP_CONFIGS[frame % len(CROP_CONFIGS)], True)
        for img, _ in vc.crops_of_frame(job, vc.letterbox_np):
            out.append(img.transpose(2, 0, 1)[None].astype(np.float32) / 255.0)
        frame += 1
    return out[:n]


def patches(n):
    out = []
    for i in range(n):
        img, _ = render.render_frame(SEED_BASE + i, 512, 512, CONFIGS[i % len(CONFIGS)], distractor_only=i % 6 == 5)
        out.append(img.transpose(2, 0, 1)[None].astype(np.float32) / 255.0)
    return out


def calibrate(graph, images, percentile):
    names = graph.conv_inputs()
    values = {k: [] for k in names}
    for x in images:
        _, seen = graph.run(x, watch=set(names))
        seen[graph.input] = x
        for k in names:
            v = seen[k]
            if v.min() < 0:
                raise SystemExit(f"{k} takes negative values: only inputs of 0 and above are quantized to u8")
            values[k].append(v.ravel()[::7])
    ranges = {}
    for k in names:
        if k == graph.input:
            ranges[k] = 1.0  # pixels 0..1: one step per grey level
            continue
        v = np.concatenate(values[k])
        ranges[k] = float(np.percentile(v, percentile)) if percentile < 100 else float(v.max())
    return ranges


def build(graph, ranges):
    """The QDQ model: Q/DQ on every convolution's input, DQ on its weights."""
    m = onnx.ModelProto()
    m.CopyFrom(graph.model)
    g = m.graph
    inits = {i.name: i for i in g.initializer}
    new_nodes, new_inits = [], []
    made = {}

    def scalar(name, value, dtype):
        new_inits.append(numpy_helper.from_array(np.array(value, dtype=dtype), name))
        return name

    def qdq(tensor):
        if tensor in made:
            return made[tensor]
        s = np.float32(ranges[tensor] / 255.0)
        base = tensor.strip("/").replace("/", "_")
        sn = scalar(base + "_scale", s, np.float32)
        zn = scalar(base + "_zero", 0, np.uint8)
        q, dq = base + "_q", base + "_dq"
        new_nodes.append(helper.make_node("QuantizeLinear", [tensor, sn, zn], [q], name=base + "_Quantize"))
        new_nodes.append(helper.make_node("DequantizeLinear", [q, sn, zn], [dq], name=base + "_Dequantize"))
        made[tensor] = dq
        return dq

    out_nodes = []
    for n in g.node:
        if n.op_type in ("Conv", "ConvTranspose"):
            axis = 0 if n.op_type == "Conv" else 1
            w = numpy_helper.to_array(inits[n.input[1]])
            s = weight_scales(w, axis)
            base = n.input[1].strip("/").replace("/", "_")
            shape = [1] * w.ndim
            shape[axis] = -1
            wq = base + "_on_grid"
            grid = quantize_weights(w, s, axis).astype(np.float32) * s.reshape(shape)
            new_inits.append(numpy_helper.from_array(grid.astype(np.float32), wq))
            wdq = wq
            x = qdq(n.input[0])
            node = onnx.NodeProto()
            node.CopyFrom(n)
            node.input[0] = x
            node.input[1] = wdq
            out_nodes.extend(new_nodes)
            new_nodes.clear()
            out_nodes.append(node)
        else:
            out_nodes.extend(new_nodes)
            new_nodes.clear()
            out_nodes.append(n)
    # The network's own input is quantized first of all.
    order = []
    for n in out_nodes:
        order.append(n)
    del g.node[:]
    g.node.extend(order)
    used = set()
    for n in g.node:
        used.update(n.input)
    keep = [i for i in g.initializer if i.name in used]
    del g.initializer[:]
    g.initializer.extend(keep + [i for i in new_inits if i.name in used])
    # Leftover constants nothing reads go too.
    live = [n for n in g.node if n.op_type != "Constant" or any(o in used for o in n.output)]
    del g.node[:]
    g.node.extend(live)
    onnx.checker.check_model(m)
    return m


def fake_plan(graph, ranges):
    fake = {}
    for n in graph.nodes:
        if n.op_type in ("Conv", "ConvTranspose"):
            axis = 0 if n.op_type == "Conv" else 1
            fake[n.input[1]] = fake_weights(weight_scales(graph.inits[n.input[1]], axis), axis)
    for k, r in ranges.items():
        fake[k] = fake_u8(r / 255.0)
    return fake


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("out")
    ap.add_argument("--patches", type=int, default=48)
    ap.add_argument("--percentile", type=float, default=100.0,
                    help="the share of calibration values (per cent) each activation's range holds; 100 keeps the largest")
    ap.add_argument("--check", type=int, default=8, help="patches on which the integer network is compared")
    ap.add_argument("--reference", action="store_true", help="write the integer network's outputs beside OUT")
    ap.add_argument("--crops", action="store_true",
                    help="calibrate on the fishness verifier's 224 x 224 training crops instead of 512 x 512 patches")
    args = ap.parse_args()
    graph = Graph(onnx.load(args.model))
    inputs = crops if args.crops else patches
    images = inputs(args.patches)
    ranges = calibrate(graph, images, args.percentile)
    for k, r in ranges.items():
        print(f"{k}: 0..{r:.4f}", flush=True)
    model = build(graph, ranges)
    # How far the integer network moves the outputs on patches calibration did not see.
    fake = fake_plan(graph, ranges)
    worst = [0.0] * len(graph.outputs)
    for i, x in enumerate(inputs(args.patches + args.check)[args.patches:]):
        ref, _ = graph.run(x)
        got, _ = graph.run(x, fake=fake)
        for o, (r, q) in enumerate(zip(ref, got)):
            worst[o] = max(worst[o], float(np.abs(r - q).max()))
    print("largest output change on", args.check, "patches:",
          ", ".join(f"{n} {v:.4f}" for n, v in zip(graph.outputs, worst)), flush=True)
    tmp = args.out + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, args.out)
    print("wrote", args.out, flush=True)
    if args.reference:
        write_reference(graph, fake, os.path.splitext(args.out)[0] + ".reference.json")


def write_reference(graph, fake, path):
    c, y, x = np.arange(3)[:, None, None], np.arange(512)[None, :, None], np.arange(512)[None, None, :]
    image = (0.5 + 0.5 * np.sin(0.013 * x + 0.029 * y + 1.7 * c)).astype(np.float32)[None]
    got, _ = graph.run(image, fake=fake)
    doc = {"input": "0.5 + 0.5 sin(0.013 x + 0.029 y + 1.7 c), 1 x 3 x 512 x 512", "outputs": []}
    for name, t in zip(graph.outputs, got):
        v = t.astype(np.float64).flatten()
        doc["outputs"].append({"name": name, "shape": list(t.shape),
                               "values": [[i, float(v[i])] for i in range(0, v.size, 97)]})
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    os.replace(tmp, path)
    print("wrote", path, flush=True)


if __name__ == "__main__":
    sys.exit(main())
