"""Recipe of the shoal runtime's identity network "zorvela-rodiza-v19-adult-
shoal-side": N x 3 x 224 x 224 appearance crops (normalised as the runtime's
encoder does) to N x 256 embeddings. The network is a 14 x 14 average pool
(3 x 16 x 16 cells) and one learned projection. The projection is a Fisher
discriminant fitted on rendered individuals: it whitens the spread among crops
of one individual and keeps the directions along which individuals differ
most, so that crops of one individual lie closer than crops of two. Its
weights are made symmetric under a half turn of the crop, since the crop
leaves head and tail to chance. NumPy and python3-onnx only; closed form, so
it runs in seconds with a fixed seed.

    python3 train_identity.py OUT.onnx [--seed 19] [--individuals 96] [--per 12]

Writes OUT.onnx and its reference beside it (OUT minus extension + .reference.json
and the PNG of its inputs): four crops and the recipe's own outputs for them.
"""
import argparse
import json
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import identity_crops
import render

MEAN = np.array([0.485, 0.456, 0.406], np.float32)
STD = np.array([0.229, 0.224, 0.225], np.float32)
CELLS = 16


def normalise(bgr):
    """N x 224 x 224 x 3 BGR bytes to the encoder's N x 3 x 224 x 224 input."""
    rgb = bgr[..., ::-1].astype(np.float32) / np.float32(255.0)
    return np.ascontiguousarray(((rgb - MEAN) / STD).transpose(0, 3, 1, 2))


def pooled(x):
    n = x.shape[0]
    k = 224 // CELLS
    return x.reshape(n, 3, CELLS, k, CELLS, k).mean(axis=(3, 5)).reshape(n, -1).astype(np.float64)


def half_turn(features):
    """The pooled cells of the crop turned by 180 degrees."""
    n = features.shape[0]
    return features.reshape(n, 3, CELLS, CELLS)[:, :, ::-1, ::-1].reshape(n, -1)


def fit(features, labels, dims=256, ridge=1e-2):
    f = 0.5 * (features + half_turn(features))
    mean = f.mean(0)
    classes = np.unique(labels)
    within = np.zeros((f.shape[1], f.shape[1]))
    centres = []
    for c in classes:
        fc = f[labels == c]
        mc = fc.mean(0)
        centres.append(mc)
        within += (fc - mc).T @ (fc - mc)
    within /= len(f)
    within += ridge * np.trace(within) / f.shape[1] * np.eye(f.shape[1])
    vals, vecs = np.linalg.eigh(within)
    whiten = vecs / np.sqrt(vals)
    between = (np.array(centres) - mean) @ whiten
    _, s, vt = np.linalg.svd(between, full_matrices=True)
    weights = np.ones(vt.shape[0])
    weights[:len(s)] = np.maximum(s / s[0], 0.05)
    weights[len(s):] = 0.05
    proj = (whiten @ vt[:dims].T) * weights[:dims]  # 768 x dims
    # A half turn of the input gives the same output.
    proj = 0.5 * (proj + half_turn(proj.T).T)
    bias = -mean @ proj
    return proj.astype(np.float32), bias.astype(np.float32)


def export(path, proj, bias):
    k = 224 // CELLS
    nodes = [
        helper.make_node("AveragePool", ["images"], ["pooled"], kernel_shape=[k, k], strides=[k, k]),
        helper.make_node("Flatten", ["pooled"], ["flat"], axis=1),
        helper.make_node("Gemm", ["flat", "projection", "bias"], ["embedding"], transB=1),
    ]
    graph = helper.make_graph(
        nodes, "rodiza_v19_adult_shoal_side",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, ["N", 3, 224, 224])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", 256])],
        [numpy_helper.from_array(np.ascontiguousarray(proj.T), "projection"), numpy_helper.from_array(bias, "bias")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="zorvela-recipe")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, path)


def write_reference(model_file, proj, bias):
    """Inputs as the reference check feeds them (RGB / 255, no normalisation) and the outputs for them."""
    images, _ = identity_crops.crops("reference", 4, 1, 4242)
    rgb = images[..., ::-1]
    x = np.ascontiguousarray((rgb.astype(np.float32) / np.float32(255.0)).transpose(0, 3, 1, 2))
    out = pooled(x) @ proj.astype(np.float64) + bias
    stem = os.path.splitext(model_file)[0]
    base = os.path.basename(stem)
    png = base + ".reference.images.0.png"
    render.write_png(os.path.join(os.path.dirname(model_file), png), np.ascontiguousarray(rgb.reshape(-1, 224, 3)))
    doc = {"model": os.path.basename(model_file),
           "inputs": [{"name": "images", "shape": [4, 3, 224, 224], "planes": [{"png": png, "kind": "rgb"}]}],
           "outputs": [{"name": "embedding", "shape": [4, 256],
                        "values": [[i, float(v)] for i, v in enumerate(out.reshape(-1))]}]}
    with open(stem + ".reference.json", "w") as fh:
        json.dump(doc, fh, separators=(",", ":"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=19)
    ap.add_argument("--individuals", type=int, default=96)
    ap.add_argument("--per", type=int, default=12)
    a = ap.parse_args()
    images, labels = identity_crops.crops("train", a.individuals, a.per, a.seed)
    features = pooled(normalise(images))
    proj, bias = fit(features, labels)
    export(a.out, proj, bias)
    write_reference(a.out, proj, bias)
    print("fitted on", len(labels), "crops of", a.individuals, "individuals")


if __name__ == "__main__":
    main()
