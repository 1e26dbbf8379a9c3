"""Writes the committed reference of a quantized detector or fishness verifier file
(quantize_detector.py's output): a fixed input and the integer network's outputs for it,
each activation rounded to its u8 grid as the file's QuantizeLinear pairs say.

    python3 quantized_reference.py MODEL_FILE

Writes <MODEL_FILE minus extension>.reference.json and its PNG beside it. The
detector's input is its fixed rendered view; the verifier's the four crops of
the PNG already beside the file (the float verifier's reference input, cut
with the training recipe's letterbox, which needs torch), read with OpenCV.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import numpy_helper

import quantize_detector as qd
import render


def write(model_file, img, outputs, names, shape=(1, 3, 512, 512)):
    """make_reference.py's layout and sample (that module needs torch)."""
    stem = os.path.splitext(model_file)[0]
    base = os.path.basename(stem)
    rng = np.random.default_rng(12345)
    png = f"{base}.reference.images.0.png"
    render.write_png(os.path.join(os.path.dirname(model_file), png), img)
    doc = {"model": os.path.basename(model_file),
           "inputs": [{"name": "images", "shape": list(shape), "planes": [{"png": png, "kind": "rgb"}]}],
           "outputs": []}
    for k, (name, arr) in enumerate(zip(names, outputs)):
        flat = arr.reshape(-1).astype(np.float64)
        idx = rng.choice(flat.size, 600, replace=False) if flat.size > 600 else np.arange(flat.size)
        if k == 0:
            idx = np.concatenate([np.argsort(-flat)[:32], idx])
        idx = np.unique(idx)
        doc["outputs"].append({"name": name, "shape": list(arr.shape), "values": [[int(i), float(flat[i])] for i in idx]})
    tmp = stem + ".reference.json.tmp"
    with open(tmp, "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")
    os.replace(tmp, stem + ".reference.json")


def main():
    path = sys.argv[1]
    model = onnx.load(path)
    g = model.graph
    inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    made_by = {o: n for n in g.node for o in n.output}
    ranges, rename, pairs = {}, {}, set()
    for n in g.node:
        if n.op_type == "DequantizeLinear":
            q = made_by[n.input[0]]
            ranges[q.input[0]] = float(inits[q.input[1]]) * 255.0
            rename[n.output[0]] = q.input[0]
            pairs.update([id(n), id(q)])
    kept = [n for n in g.node if id(n) not in pairs]
    for n in kept:
        for i, name in enumerate(n.input):
            if name in rename:
                n.input[i] = rename[name]
    del g.node[:]
    g.node.extend(kept)
    graph = qd.Graph(model)
    fake = {k: qd.fake_u8(r / 255.0) for k, r in ranges.items()}
    if graph.outputs == ["fishness"]:
        import cv2

        png = os.path.splitext(path)[0] + ".reference.images.0.png"
        img = cv2.imread(png, cv2.IMREAD_COLOR)
        if img is None or img.shape[1] != 224 or img.shape[0] % 224:
            raise SystemExit(f"{png}: no stack of 224 x 224 crops to take the verifier's input from")
        img = np.ascontiguousarray(img[:, :, ::-1])
        x = img.reshape(-1, 224, 224, 3).astype(np.float32).transpose(0, 3, 1, 2) / 255.0
        outs = np.concatenate([graph.run(x[i:i + 1], fake=fake)[0][0] for i in range(len(x))], 0)
        write(path, img, [outs], ["fishness"], x.shape)
    else:
        img, _ = render.render_frame(424242, 512, 512, "reference", fish=2)
        x = img.astype(np.float32).transpose(2, 0, 1)[None] / 255.0
        outs, _ = graph.run(x, fake=fake)
        write(path, img, outs, ["heatmap", "offset", "size"])
    print("wrote the reference of", path, flush=True)


if __name__ == "__main__":
    sys.exit(main())
