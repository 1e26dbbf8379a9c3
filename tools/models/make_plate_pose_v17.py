"""Recipe of the older plate lane's pose network "zorvela-fry-plate-pose-v17":
a batch of well crops (N x 3 x 192 x 192: frame, signed contrast, unsigned
contrast against a background) to five logit maps of the same size: body,
body line, head, body centre, tail.

Like the newer plate network, it is constructed, not trained: fixed filters in
plain operators (1 x 1 and separable Gaussian convolutions, ReLU) chosen for
the larvae the plate renderer draws (dark on a brighter plate, thick head,
thin fading tail), at the scale of a 192-pixel well crop (about 1.3 times the
canvas for a 24-well plate):
  darkness  d = relu(-signed contrast),
  body      d blurred at sigma 1.3 against a threshold of 0.1,
  line      the same, sharper (a narrower band around the body's middle),
  head      d blurred at sigma 3.2: the thick dark head outweighs the body,
  centre    d blurred at sigma 6.5,
  tail      on the body, where the sigma-6.5 darkness is least: the tail tip.
Its limits are the renderer's: one dark larva per well on a lighter plate,
moving or with a background that does not hold it; a larva that never moves
in a block's window is part of that block's background and is not seen.

NumPy, python3-onnx and python3-opencv (for the reference crops) only;
deterministic, runs in seconds.

    python3 make_plate_pose_v17.py OUT.onnx [--seed 17]

Writes OUT.onnx and its reference beside it: six well crops of one rendered
24-well frame and its background (two PNG strips) and the recipe's own
outputs at chosen positions.
"""
import argparse
import json
import os

import cv2
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import render
import render_plate

S = 192
K = 41  # separable kernel length
SIGMAS = (1.3, 3.2, 6.5)
BODY_THRESHOLD = 0.1
TAIL_GATE = (0.08, 0.16)
OPSET = 13


def gaussian(sigma):
    ax = np.arange(K, dtype=np.float64) - K // 2
    g = np.exp(-ax * ax / (2 * sigma * sigma))
    return (g / g.sum()).astype(np.float32)


def weights():
    lo, hi = TAIL_GATE
    ramp = 1.0 / (hi - lo)
    gate = np.array([[ramp, 0, 0], [ramp, 0, 0]], np.float32).reshape(2, 3, 1, 1)
    gate_b = np.array([-ramp * lo, -ramp * lo - 1.0], np.float32)
    # Logits from [P, Hb, G, r1, r2].
    out = np.array([
        [60.0, 0, 0, 0, 0],           # body
        [90.0, 0, 0, 0, 0],           # body line
        [0, 12.0, 0, 0, 0],           # head
        [0, 0, 10.0, 0, 0],           # centre
        [0, 0, -25.0, 20.0, -20.0],   # tail
    ], np.float32).reshape(5, 5, 1, 1)
    out_b = np.array([-60.0 * BODY_THRESHOLD, -90.0 * 1.6 * BODY_THRESHOLD, -4.0, -3.0, -5.0], np.float32)
    return gate, gate_b, out, out_b


def build_model():
    inits = []

    def init(name, a):
        inits.append(numpy_helper.from_array(np.asarray(a, np.float32), name))

    init("dark_w", np.array([0, -1, 0], np.float32).reshape(1, 3, 1, 1))
    init("dark_b", [0.0])
    init("blur_x_w", np.stack([gaussian(s) for s in SIGMAS]).reshape(3, 1, 1, K))
    init("blur_y_w", np.stack([gaussian(s) for s in SIGMAS]).reshape(3, 1, K, 1))
    init("zero3", np.zeros(3, np.float32))
    gate, gate_b, out, out_b = weights()
    init("gate_w", gate)
    init("gate_b", gate_b)
    init("out_w", out)
    init("out_b", out_b)
    half = K // 2
    nodes = [
        helper.make_node("Conv", ["input", "dark_w", "dark_b"], ["dark_lin"], kernel_shape=[1, 1]),
        helper.make_node("Relu", ["dark_lin"], ["dark"]),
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
        nodes, "zorvela_fry_plate_pose_v17",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", 3, S, S])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", 5, S, S])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="zorvela-model-recipe")
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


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


def forward_one(x):
    """The network in NumPy, float32: 5 x S x S logits for one 3 x S x S crop."""
    d = np.maximum(-x[1], 0)
    P, Hb, G = [conv_line(conv_line(d, gaussian(s), 1), gaussian(s), 0) for s in SIGMAS]
    gate, gate_b, out, out_b = weights()
    r1 = np.maximum(gate[0, 0, 0, 0] * P + gate_b[0], 0)
    r2 = np.maximum(gate[1, 0, 0, 0] * P + gate_b[1], 0)
    feats = [P, Hb, G, r1, r2]
    return np.stack([sum(out[o, i, 0, 0] * feats[i] for i in range(5)) + out_b[o] for o in range(5)]).astype(np.float32)


def crop(image, cx, cy, side):
    """The tracker's well crop: a square of `side` (halves to even) around the centre, area-resized to 192."""
    s = max(8, int(round(side)))
    patch = cv2.getRectSubPix(image, (s, s), (float(np.float32(cx)), float(np.float32(cy))))
    return cv2.resize(patch, (S, S), interpolation=cv2.INTER_AREA)


def planes(current, background):
    """The tracker's three planes, in float32 in its order of operations."""
    c = current.astype(np.float32) / np.float32(255.0)
    b = background.astype(np.float32) / np.float32(255.0)
    diff = c - b
    return np.stack([c, np.clip(diff * np.float32(2.5), -1, 1), np.clip(np.abs(diff) * np.float32(4.0), 0, 1)])


def write_reference(path, seed):
    frames, wells, _, _ = render_plate.render_clip("reference", seed, 4, 6, 24, 25.0)
    background = np.median(frames, axis=0).astype(np.uint8)
    current = frames[12]
    picks_wells = [0, 3, 7, 11, 16, 22]
    cur = [crop(current, wells[i]["cx"], wells[i]["cy"], wells[i]["r"] / 0.43) for i in picks_wells]
    bg = [crop(background, wells[i]["cx"], wells[i]["cy"], wells[i]["r"] / 0.43) for i in picks_wells]
    stem = os.path.splitext(path)[0]
    name = os.path.basename(stem)
    strips = {}
    for kind, tiles in (("current", cur), ("background", bg)):
        png = f"{name}.reference.{kind}.png"
        render.write_png(os.path.join(os.path.dirname(path), png), np.concatenate(tiles, axis=1))
        strips[kind] = png
    rng = np.random.default_rng(seed)
    values = []
    for k in range(len(picks_wells)):
        logits = forward_one(planes(cur[k], bg[k]))
        flat = logits.reshape(-1)
        picks = set(rng.choice(flat.size, 60, replace=False).tolist())
        for c in range(5):
            picks.update((c * S * S + np.argsort(logits[c].reshape(-1))[-12:]).tolist())
        values.append([[int(i), float(flat[i])] for i in sorted(picks)])
    doc = dict(model=os.path.basename(path), crops=len(picks_wells),
               inputs=[dict(name="input", shape=["N", 3, S, S], strips=strips)],
               outputs=[dict(name="logits", shape=["N", 5, S, S], values=values)])
    with open(stem + ".reference.json", "w") as f:
        json.dump(doc, f, separators=(",", ":"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=17)
    args = ap.parse_args()
    onnx.save(build_model(), args.out)
    write_reference(args.out, args.seed)


if __name__ == "__main__":
    main()
