"""Writes the committed reference of one model file: fixed inputs (PNG planes)
and the recipe's own outputs for them, so that a test can check what OpenCV
computes from the shipped file without torch.

    python3 make_reference.py detector|verifier|temporal-side|temporal-top|classifier STATE.pt MODEL_FILE

Writes <MODEL_FILE minus extension>.reference.json and its PNG files beside it.
Outputs are stored at a fixed sample of positions plus the strongest cells of
the first output; every value of a small output is stored.
"""
import json
import math
import os
import sys

import numpy as np
import torch

import nets
import render

SAMPLES = 600


def samples(arr, rng, first):
    flat = arr.reshape(-1).astype(np.float64)
    if flat.size <= 4096:
        idx = np.arange(flat.size)
    else:
        idx = rng.choice(flat.size, SAMPLES, replace=False)
        if first:
            idx = np.concatenate([np.argsort(-flat)[:32], idx])
        idx = np.unique(idx)
    return [[int(i), float(flat[i])] for i in idx]


def write(model_file, inputs, outputs, names, extra=None):
    stem = os.path.splitext(model_file)[0]
    base = os.path.basename(stem)
    rng = np.random.default_rng(12345)
    doc = {"model": os.path.basename(model_file), "inputs": [], "outputs": []}
    for name, desc in inputs:
        entry = {"name": name, "shape": list(desc["shape"]), "planes": []}
        for k, (kind, image) in enumerate(desc["planes"]):
            png = f"{base}.reference.{name}.{k}.png"
            render.write_png(os.path.join(os.path.dirname(model_file), png), image)
            entry["planes"].append({"png": png, "kind": kind})
        if "prior" in desc:
            entry["prior"] = desc["prior"]
        doc["inputs"].append(entry)
    for k, (name, arr) in enumerate(zip(names, outputs)):
        doc["outputs"].append({"name": name, "shape": list(arr.shape), "values": samples(arr, rng, k == 0)})
    if extra:
        doc.update(extra)
    with open(stem + ".reference.json", "w") as f:
        json.dump(doc, f, separators=(",", ":"))
        f.write("\n")


def detector(state, model_file):
    saved = torch.load(state)
    net = nets.network_of(saved)
    net.load_state_dict(saved)
    net.eval()
    img, _ = render.render_frame(424242, 512, 512, "reference", fish=2)
    x = torch.from_numpy(img.astype(np.float32).transpose(2, 0, 1)[None] / 255.0)
    with torch.no_grad():
        outs = [o.numpy() for o in net(x)]
    # "rgb": the PNG holds the N images stacked vertically; the planes are R, G, B / 255.
    write(model_file, [("images", {"shape": [1, 3, 512, 512], "planes": [("rgb", img)]})], outs,
          ["heatmap", "offset", "size"])


def verifier(state, model_file):
    import train_verifier as tv

    saved = torch.load(state)
    net = nets.CropVerifier(arch=nets.arch_of(saved, "net."))
    net.load_state_dict(saved)
    net.eval()
    frame, boxes, things = render.render_frame(777, 480, 640, "reference", fish=2, with_distractors=True)
    cands = boxes[:2] + [[t[0] - t[2] / 2, t[1] - t[2] / 2, t[0] + t[2] / 2, t[1] + t[2] / 2] for t in things[:1]]
    cands.append([10.0, 10.0, 60.0, 40.0])
    crops = [tv.letterbox(tv.context_crop(frame, c)) for c in cands]
    stack = np.concatenate(crops, 0)
    x = torch.from_numpy(np.stack(crops).astype(np.float32).transpose(0, 3, 1, 2) / 255.0)
    with torch.no_grad():
        out = net(x).numpy()
    write(model_file, [("images", {"shape": [len(crops), 3, 224, 224], "planes": [("rgb", stack)]})], [out],
          ["fishness"])


def temporal(state, model_file, view):
    import train_temporal as tt

    saved = torch.load(state)
    net = tt.network(nets.arch_of(saved))
    net.load_state_dict(saved)
    net.eval()
    w, h = (704, 352) if view == "side" else (320, 320)
    planes, _, boxes = tt.make_clip((31337, view, h, w, "reference"))
    rgb = np.ascontiguousarray(planes[:3].transpose(1, 2, 0))
    if boxes:
        b = boxes[0]
        cx, cy = (b[0] + b[2]) / 2 + 3.0, (b[1] + b[3]) / 2 - 2.0
    else:
        cx, cy = w / 2, h / 2
    sigma = 21.5
    prior = tt.prior_plane((cx, cy), sigma, h, w)
    x = np.concatenate([planes.astype(np.float32) / 255.0, prior[None]], 0)[None]
    with torch.no_grad():
        outs = [o.numpy() for o in net(torch.from_numpy(x))]
    desc = {"shape": [1, 6, h, w], "planes": [("rgb", rgb), ("grey", planes[3]), ("grey", planes[4])],
            "prior": {"x": cx, "y": cy, "sigma": sigma}}
    write(model_file, [("images", desc)], outs, ["heatmap", "offset", "size"])


def classifier(state, model_file):
    import train_classifier as tc

    net = tc.PoseNet()
    net.load_state_dict(torch.load(state))
    net.eval()
    crops = [tc.make_crop((900 + i, c))[0] for i, c in enumerate((4, 5, 10, 0))]
    stack = np.concatenate(crops, 0)
    x = torch.from_numpy(np.stack(crops).astype(np.float32).transpose(0, 3, 1, 2))
    with torch.no_grad():
        out = net(x).numpy()
    # "hwc": the network reads the crop's pixel values as they are, 0..255, channels last.
    write(model_file, [("input_layer", {"shape": [len(crops), 180, 180, 3], "planes": [("hwc", stack)]})], [out],
          ["dense"], {"classes": tc.CLASSES})


def main():
    kind, state, model_file = sys.argv[1:4]
    torch.set_num_threads(4)
    if kind == "detector":
        detector(state, model_file)
    elif kind == "verifier":
        verifier(state, model_file)
    elif kind.startswith("temporal-"):
        temporal(state, model_file, kind.split("-", 1)[1])
    elif kind == "classifier":
        classifier(state, model_file)
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    main()
