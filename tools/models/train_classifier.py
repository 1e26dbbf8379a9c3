"""Trains the pose-class classifier and writes it as a Keras archive.

    python3 train_classifier.py OUT.keras [--seed N] [--seconds S]

Crops as the two-sided tracker hands them over: the fish's box with a margin,
letterboxed to 180 x 180 with the pad value 30, values 0..255. The network
ends in a Dense layer of raw scores (the callers apply softmax themselves).
Classes, in output order, as the tracker names them for this model file.
"""
import argparse
import json
import math
import multiprocessing as mp
import os
import tempfile
import time
import zipfile

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

import nets
import render

CLASSES = ["back_1", "back_2_black", "back_2_white", "fiish_light_front", "fish_light_2left", "fish_light_2right",
           "fish_light_down_left", "fish_light_down_right", "fish_light_up_left", "fish_light_up_right", "shadow"]
SIZE = 180
PAD = 30
# Heading ranges (degrees, y up) of the six oriented pose classes.
HEADINGS = {"fish_light_2right": (-30, 30), "fish_light_up_right": (30, 90), "fish_light_up_left": (90, 150),
            "fish_light_2left": (150, 210), "fish_light_down_left": (210, 270), "fish_light_down_right": (270, 330)}
WIDTHS = (16, 24, 32, 48, 64)


def resize_and_pad(img, size=SIZE, pad=PAD):
    """Letterbox as the tracker does: scale the long side to size, pad the short one."""
    h, w = img.shape[:2]
    t = torch.from_numpy(np.ascontiguousarray(img)).permute(2, 0, 1)[None].float()
    if w > h:
        nw, nh = size, int(round(size / (w / h)))
    elif w < h:
        nw, nh = int(round(size * (w / h))), size
    else:
        nw = nh = size
    nw, nh = max(1, nw), max(1, nh)
    if h > size or w > size:
        r = F.interpolate(t, size=(nh, nw), mode="area")
    else:
        r = F.interpolate(t, size=(nh, nw), mode="bicubic", align_corners=False)
    r = r[0].permute(1, 2, 0).round().clamp(0, 255).byte().numpy()
    out = np.full((size, size, 3), pad, np.uint8)
    top, left = (size - nh) // 2, (size - nw) // 2
    out[top:top + nh, left:left + nw] = r
    return out


def make_crop(args):
    seed, label = args
    torch.set_num_threads(1)
    rng = np.random.default_rng(seed + 3_000_000)
    cfg = render.CONFIGS["train"]
    name = CLASSES[label]
    L = math.exp(rng.uniform(math.log(30), math.log(200)))
    if name.startswith("back"):
        cw, ch = int(L * rng.uniform(0.5, 1.2)) + 8, int(L * rng.uniform(0.3, 0.9)) + 8
        img = render.background(rng, ch, cw, cfg, "side")
        if name != "back_1":
            for _ in range(int(rng.integers(1, 4))):
                kind = rng.choice(["blob", "thread", "debris"]) if name == "back_2_black" else rng.choice(["reflection", "bubble", "blob"])
                d_rng = np.random.default_rng(int(rng.integers(1 << 30)))
                before = img.mean()
                render.paint_distractor(img, d_rng, cfg, kind)
                # Keep the clutter on the class's side of the background.
                if (name == "back_2_black") != (img.mean() <= before):
                    img = 2 * before - img
        return resize_and_pad(render.finish(np.clip(img, 0, 255), rng, cfg)), label
    p = render.fish_params(rng, cfg, "side", 1000, 1000, length=L)
    p["bright"] = False
    if name == "fiish_light_front":
        p["aspect"] = rng.uniform(0.55, 0.85)
        p["L"] = L * 0.45
        p["heading"] = rng.uniform(0, 2 * math.pi)
        p["tail_alpha"] = rng.uniform(0.0, 0.3)
        p["bend"] = 0.0
    elif name == "shadow":
        p["heading"] = rng.uniform(0, 2 * math.pi)
        p["contrast"] = rng.uniform(12, 40)
        p["stripes"] = False
    else:
        lo, hi = HEADINGS[name]
        a = math.radians(rng.uniform(lo + 6, hi - 6))
        p["heading"] = -a  # image y points down
    box = render.fish_box(p, 0.0, 0.0)
    bw, bh = box[2] - box[0], box[3] - box[1]
    m = rng.uniform(0.05, 0.35)
    cw, ch = int(bw * (1 + m)) + 6, int(bh * (1 + m)) + 6
    img = render.background(rng, ch, cw, cfg, "side")
    cx = cw / 2 - (box[0] + box[2]) / 2 + rng.uniform(-0.05, 0.05) * bw
    cy = ch / 2 - (box[1] + box[3]) / 2 + rng.uniform(-0.05, 0.05) * bh
    if name == "shadow":
        layer = img.copy()
        render.paint_fish(layer, p, cx, cy)
        img = render.gaussian_blur(layer, rng.uniform(2.5, 6.0))
        img = img * 0.6 + render.gaussian_blur(render.background(rng, ch, cw, cfg, "side"), 0.5) * 0.4 if rng.random() < 0.3 else img
    else:
        render.paint_fish(img, p, cx, cy)
    return resize_and_pad(render.finish(img, rng, cfg)), label


class SamePadConv(nn.Module):
    """Conv2D with the archive format's "same" padding (the extra pixel at the bottom/right)."""

    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 3, stride, 0, bias=False)
        self.bn = nn.BatchNorm2d(cout)
        self.stride = stride

    def forward(self, x):
        h = x.shape[2]
        out = -(-h // self.stride)
        total = max((out - 1) * self.stride + 3 - h, 0)
        a = total // 2
        x = F.pad(x, (a, total - a, a, total - a))
        return F.relu(self.bn(self.conv(x)))


class PoseNet(nn.Module):
    def __init__(self):
        super().__init__()
        layers, cin = [], 3
        for i, w in enumerate(WIDTHS):
            layers.append(SamePadConv(cin, w, 2))
            if i in (2, 3):
                layers.append(SamePadConv(w, w, 1))
            cin = w
        self.features = nn.ModuleList(layers)
        self.fc = nn.Linear(cin, len(CLASSES))

    def forward(self, x):  # x: N x 3 x 180 x 180 in 0..255
        x = x / 255.0
        for layer in self.features:
            x = layer(x)
        return self.fc(x.mean((2, 3)))


def folded(layer):
    """Kernel (HWIO) and bias of a conv with its batch normalisation folded in."""
    w = layer.conv.weight.detach().double()
    bn = layer.bn
    s = bn.weight.detach().double() / torch.sqrt(bn.running_var.double() + bn.eps)
    w = w * s[:, None, None, None]
    b = bn.bias.detach().double() - bn.running_mean.double() * s
    return w.permute(2, 3, 1, 0).float().numpy(), b.float().numpy()


def _init(name):
    return {"module": "keras.initializers", "class_name": name, "config": {}, "registered_name": None}


def keras_config(model):
    layers = [{"module": "keras.layers", "class_name": "InputLayer",
               "config": {"batch_shape": [None, SIZE, SIZE, 3], "dtype": "float32", "sparse": False, "name": "input_layer"},
               "registered_name": None}]
    layers.append({"module": "keras.layers", "class_name": "Rescaling",
                   "config": {"name": "rescaling", "trainable": True, "dtype": "float32", "scale": 1.0 / 255.0, "offset": 0.0},
                   "registered_name": None, "build_config": {"input_shape": [None, SIZE, SIZE, 3]}})
    size, cin, names = SIZE, 3, []
    for i, layer in enumerate(model.features):
        name = "conv2d" if i == 0 else f"conv2d_{i}"
        names.append(name)
        cout = layer.conv.out_channels
        layers.append({"module": "keras.layers", "class_name": "Conv2D", "config": {
            "name": name, "trainable": True, "dtype": "float32", "filters": cout, "kernel_size": [3, 3],
            "strides": [layer.stride, layer.stride], "padding": "same", "data_format": "channels_last",
            "dilation_rate": [1, 1], "groups": 1, "activation": "relu", "use_bias": True,
            "kernel_initializer": _init("GlorotUniform"), "bias_initializer": _init("Zeros"),
            "kernel_regularizer": None, "bias_regularizer": None, "activity_regularizer": None,
            "kernel_constraint": None, "bias_constraint": None}, "registered_name": None,
            "build_config": {"input_shape": [None, size, size, cin]}})
        size, cin = -(-size // layer.stride), cout
    layers.append({"module": "keras.layers", "class_name": "GlobalAveragePooling2D", "config": {
        "name": "global_average_pooling2d", "trainable": True, "dtype": "float32", "data_format": "channels_last",
        "keepdims": False}, "registered_name": None, "build_config": {"input_shape": [None, size, size, cin]}})
    layers.append({"module": "keras.layers", "class_name": "Dense", "config": {
        "name": "dense", "trainable": True, "dtype": "float32", "units": len(CLASSES), "activation": "linear",
        "use_bias": True, "kernel_initializer": _init("GlorotUniform"), "bias_initializer": _init("Zeros"),
        "kernel_regularizer": None, "bias_regularizer": None, "kernel_constraint": None, "bias_constraint": None},
        "registered_name": None, "build_config": {"input_shape": [None, cin]}})
    root = {"module": "keras", "class_name": "Sequential",
            "config": {"name": "sequential", "trainable": True, "dtype": "float32", "layers": layers},
            "registered_name": None, "build_config": {"input_shape": [None, SIZE, SIZE, 3]}, "compile_config": None}
    return root, names


def write_keras(model, path):
    """The archive: config.json, metadata.json and model.weights.h5 (layers/<name>/vars/<i>)."""
    import h5py  # development tool only

    model.eval()
    root, names = keras_config(model)
    with tempfile.TemporaryDirectory() as tmp:
        h5 = os.path.join(tmp, "model.weights.h5")
        with h5py.File(h5, "w") as f:
            for name, layer in zip(names, model.features):
                k, b = folded(layer)
                g = f.create_group(f"layers/{name}/vars")
                g.create_dataset("0", data=k)
                g.create_dataset("1", data=b)
            g = f.create_group("layers/dense/vars")
            g.create_dataset("0", data=model.fc.weight.detach().t().contiguous().numpy())
            g.create_dataset("1", data=model.fc.bias.detach().numpy())
            for empty in ("layers/rescaling/vars", "layers/global_average_pooling2d/vars", "vars"):
                f.create_group(empty)
        # Fixed member times, so the archive is a function of the weights alone.
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for member, data in (("metadata.json", json.dumps({"keras_version": "3.3.3", "date_saved": "2026-12-18@00:00:00"})),
                                 ("config.json", json.dumps(root)),
                                 ("model.weights.h5", open(h5, "rb").read())):
                info = zipfile.ZipInfo(member, date_time=(2026, 12, 18, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                z.writestr(info, data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=4)
    ap.add_argument("--steps", type=int, default=1440)
    ap.add_argument("--per-class", type=int, default=500)
    ap.add_argument("--threads", type=int, default=6)
    args = ap.parse_args()
    torch.set_num_threads(min(6, args.threads))
    nets.seed_everything(args.seed)
    t0 = time.time()
    jobs = [(args.seed * 1_000_000 + i * len(CLASSES) + c, c) for i in range(args.per_class) for c in range(len(CLASSES))]
    with mp.Pool(6) as pool:
        data = pool.map(make_crop, jobs, chunksize=32)
    x_all = np.stack([d[0] for d in data])
    y_all = np.array([d[1] for d in data], np.int64)
    print(f"rendered {len(data)} crops in {time.time() - t0:.0f}s", flush=True)
    model = PoseNet()
    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=1e-4)
    rng = np.random.default_rng(args.seed)
    model.train()

    def loss_of(sel):
        x = torch.from_numpy(x_all[sel].transpose(0, 3, 1, 2).astype(np.float32))
        return F.cross_entropy(model(x), torch.from_numpy(y_all[sel]))

    nets.train_cosine(opt, 3e-3, args.steps, nets.shuffled_batches(len(data), 32, rng), loss_of, digits=4)
    torch.save(model.state_dict(), args.out + ".pt")
    write_keras(model, args.out)
    print("wrote", args.out, flush=True)


if __name__ == "__main__":
    main()
