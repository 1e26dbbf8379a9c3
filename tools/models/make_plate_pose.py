"""Recipe of the plate pose network "zorvela-fry-plate-pose-v57": the four
input planes of a plate frame (frame, signed contrast, unsigned contrast,
arena; 1 x 4 x 640 x 960) to four logit maps of the same size: body, head,
body centre, tail.

The network is constructed, not trained: fixed filters in the plain
operators (1 x 1 and separable Gaussian convolutions, ReLU, a product),
chosen for the larvae the plate renderer draws (dark on a brighter plate,
thick head, thin fading tail):
  darkness  d = relu(-signed contrast) inside the arena,
  body      from d blurred at sigma 1 against a threshold of 0.1 (about ten
            grey levels darker than the background),
  head      d blurred at sigma 2.5: the thick dark head outweighs the body,
  centre    d blurred at sigma 5,
  tail      on the body, where the sigma-5 darkness is least: the tail tip.
NumPy and python3-onnx only; deterministic, runs in seconds.

    python3 make_plate_pose.py OUT.onnx [--seed 57]

Writes OUT.onnx and its reference beside it (OUT minus extension +
.reference.json and the PNGs of its frame, background and arena): one
rendered 24-well frame and the recipe's own outputs at chosen positions.
"""
import argparse
import json
import math
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import render
import render_plate

H, W = 640, 960
K = 31  # separable kernel length
SIGMAS = (1.0, 2.5, 5.0)
BODY_THRESHOLD = 0.1
TAIL_GATE = (0.08, 0.16)  # body presence ramps from 0 to 1 over this range
OPSET = 13


def gaussian(sigma):
    ax = np.arange(K, dtype=np.float64) - K // 2
    g = np.exp(-ax * ax / (2 * sigma * sigma))
    return (g / g.sum()).astype(np.float32)


def weights():
    lo, hi = TAIL_GATE
    ramp = 1.0 / (hi - lo)
    # Heads of the two ramp ReLUs: ramp * P - ramp * lo, and one less.
    gate = np.array([[ramp, 0, 0], [ramp, 0, 0]], np.float32).reshape(2, 3, 1, 1)
    gate_b = np.array([-ramp * lo, -ramp * lo - 1.0], np.float32)
    # Logits from [P, Hb, G, r1, r2].
    out = np.array([
        [60.0, 0, 0, 0, 0],           # body
        [0, 12.0, 0, 0, 0],           # head
        [0, 0, 10.0, 0, 0],           # centre
        [0, 0, -25.0, 20.0, -20.0],   # tail
    ], np.float32).reshape(4, 5, 1, 1)
    out_b = np.array([-60.0 * BODY_THRESHOLD, -4.0, -3.0, -5.0], np.float32)
    return gate, gate_b, out, out_b


def build_model():
    inits, nodes = [], []

    def init(name, a):
        inits.append(numpy_helper.from_array(np.asarray(a, np.float32), name))

    init("dark_w", np.array([0, -1, 0, 0], np.float32).reshape(1, 4, 1, 1))
    init("dark_b", [0.0])
    init("arena_w", np.array([0, 0, 0, 1], np.float32).reshape(1, 4, 1, 1))
    init("arena_b", [0.0])
    init("blur_x_w", np.stack([gaussian(s) for s in SIGMAS]).reshape(3, 1, 1, K))
    init("blur_y_w", np.stack([gaussian(s) for s in SIGMAS]).reshape(3, 1, K, 1))
    init("zero3", np.zeros(3, np.float32))
    gate, gate_b, out, out_b = weights()
    init("gate_w", gate)
    init("gate_b", gate_b)
    init("out_w", out)
    init("out_b", out_b)
    half = K // 2
    nodes += [
        helper.make_node("Conv", ["input", "dark_w", "dark_b"], ["dark_lin"], kernel_shape=[1, 1]),
        helper.make_node("Relu", ["dark_lin"], ["dark_all"]),
        helper.make_node("Conv", ["input", "arena_w", "arena_b"], ["arena"], kernel_shape=[1, 1]),
        helper.make_node("Mul", ["dark_all", "arena"], ["dark"]),
        helper.make_node("Conv", ["dark", "blur_x_w", "zero3"], ["blur_x"], kernel_shape=[1, K],
                         pads=[0, half, 0, half]),
        helper.make_node("Conv", ["blur_x", "blur_y_w", "zero3"], ["blur"], kernel_shape=[K, 1],
                         pads=[half, 0, half, 0], group=3),
        helper.make_node("Conv", ["blur", "gate_w", "gate_b"], ["gate_lin"], kernel_shape=[1, 1]),
        helper.make_node("Relu", ["gate_lin"], ["gate"]),
        helper.make_node("Concat", ["blur", "gate"], ["features"], axis=1),
        helper.make_node("Conv", ["features", "out_w", "out_b"], ["logits"], kernel_shape=[1, 1]),
    ]
    graph = helper.make_graph(
        nodes, "zorvela_fry_plate_pose_v57",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 4, H, W])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 4, H, W])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="zorvela-model-recipe")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def make_input(current, background, arena):
    """The runtime's four planes, in float32 in its order of operations."""
    r = np.float32(1.0) / np.float32(255.0)
    c = current.astype(np.float32) * r
    b = background.astype(np.float32) * r
    diff = c - b
    return np.stack([c, np.clip(np.float32(2.5) * diff, -1, 1), np.clip(np.float32(4.0) * np.abs(diff), 0, 1),
                     arena.astype(np.float32) * r])[None].astype(np.float32)


def conv_line(img, k, axis):
    half = K // 2
    pad = [(0, 0), (0, 0)]
    pad[axis] = (half, half)
    p = np.pad(img, pad)
    out = np.zeros_like(img)
    n = img.shape[axis]
    for i in range(K):
        out += k[i] * (p[i:i + n, :] if axis == 0 else p[:, i:i + n])
    return out


def forward(x):
    """The network in NumPy, float32: 4 x H x W logits for a 1 x 4 x H x W input."""
    d = np.maximum(-x[0, 1], 0) * x[0, 3]
    blurs = [conv_line(conv_line(d, gaussian(s), 1), gaussian(s), 0) for s in SIGMAS]
    P, Hb, G = blurs
    gate, gate_b, out, out_b = weights()
    r1 = np.maximum(gate[0, 0, 0, 0] * P + gate_b[0], 0)
    r2 = np.maximum(gate[1, 0, 0, 0] * P + gate_b[1], 0)
    feats = [P, Hb, G, r1, r2]
    return np.stack([sum(out[o, i, 0, 0] * feats[i] for i in range(5)) + out_b[o] for o in range(4)]).astype(np.float32)


def arena_image(wells):
    yy, xx = np.mgrid[0:H, 0:W]
    a = np.zeros((H, W), np.uint8)
    for w in wells:
        a[np.hypot(xx - w["cx"], yy - w["cy"]) < w["r"]] = 255
    return a


def write_reference(path, seed):
    frames, wells, _, _ = render_plate.render_clip("reference", seed, 4, 6, 24, 25.0)
    background = np.median(frames, axis=0).astype(np.uint8)
    current, arena = frames[12], arena_image(wells)
    logits = forward(make_input(current, background, arena))
    stem = os.path.splitext(path)[0]
    name = os.path.basename(stem)
    planes = {}
    for kind, img in (("current", current), ("background", background), ("arena", arena)):
        png = f"{name}.reference.{kind}.png"
        render.write_png(os.path.join(os.path.dirname(path), png), img)
        planes[kind] = png
    rng = np.random.default_rng(seed)
    flat = logits.reshape(-1)
    picks = set(rng.choice(flat.size, 300, replace=False).tolist())
    for c in range(4):  # where each map peaks, and around larvae
        plane = logits[c].reshape(-1)
        picks.update((c * H * W + np.argsort(plane)[-60:]).tolist())
    values = [[int(i), float(flat[i])] for i in sorted(picks)]
    doc = dict(model=os.path.basename(path),
               inputs=[dict(name="input", shape=[1, 4, H, W], plate=planes)],
               outputs=[dict(name="logits", shape=[1, 4, H, W], values=values)])
    with open(stem + ".reference.json", "w") as f:
        json.dump(doc, f, separators=(",", ":"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=57)
    args = ap.parse_args()
    onnx.save(build_model(), args.out)
    write_reference(args.out, args.seed)


if __name__ == "__main__":
    main()
