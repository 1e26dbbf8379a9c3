"""Writes candidate light detector designs with random weights as ONNX files,
for timing them in OpenCV's DNN runtime before any training (the timing
probe is bench/light_detector). Each file has the detector's contract:
"images" N x 3 x 512 x 512 in, "heatmap" (1), "offset" (2), "size" (2) maps
on the stride-4 grid out.

    python3 light_designs.py OUTDIR [PREFIX]

With PREFIX, only the designs whose names start with it.
"""
import os
import sys

import torch
import torch.nn as nn
import torch.nn.functional as F

import nets


class Stem(nn.Module):
    """LightCentreNet's body behind a different stride-4 stem."""

    def __init__(self, stem, width=16):
        super().__init__()
        self.net = nets.LightCentreNet()
        self.net.stem = stem

    def forward(self, x):
        return self.net(x)


class ResizeUp(nn.Module):
    """A 1 x 1 convolution then a nearest resize to twice the size: the way up
    without a transposed convolution."""

    def __init__(self, cin, cout):
        super().__init__()
        self.conv = nn.Conv2d(cin, cout, 1)

    def forward(self, x):
        return F.interpolate(self.conv(x), scale_factor=2.0, mode="nearest")


def resized(net, names):
    for name in names:
        old = getattr(net, name)
        setattr(net, name, ResizeUp(old.in_channels, old.out_channels))
    return net


def designs():
    return {
        "light_conv4x4": nets.LightCentreNet(),
        "light_two3x3s2": Stem(nn.Sequential(nets.ConvBNReLU(3, 8, 2), nets.ConvBNReLU(8, 16, 2))),
        "light_two2x2s2": Stem(nn.Sequential(nets.ConvBNReLU(3, 8, 2, k=2), nets.ConvBNReLU(8, 16, 2, k=2))),
        "fast4_16_32_48_64": nets.FastCentreNet(),
        "fast4_16_24_32_48": nets.FastCentreNet(widths=(16, 24, 32, 48)),
        "fast4_8_24_32_48": nets.FastCentreNet(widths=(8, 24, 32, 48)),
        "fast4_16_48_64_96": nets.FastCentreNet(widths=(16, 48, 64, 96)),
        "fast8_32_48_64": nets.FastCentreNet(stem=8),
        "fast8_24_32_48": nets.FastCentreNet(widths=(0, 24, 32, 48), stem=8),
        "fastpool_24_32_48": nets.FastCentreNet(widths=(0, 24, 32, 48), stem=2),
        "fastpool_32_48_64": nets.FastCentreNet(widths=(0, 32, 48, 64), stem=2),
        "fast8_48_64_96": nets.FastCentreNet(widths=(0, 48, 64, 96), stem=8),
        "fastq_16_32_48_64": nets.FastCentreNetQ(),
        # Heads at 1/4 over the stem's 1/4 map and the 1/8 features brought up.
        "fine8_32_48_64": nets.FineCentreNet(),
        "fine8_32_48_64_sep": nets.FineCentreNet(separable=True),
        "fine8_32_48_64_deep": nets.FineCentreNet(deep_plain=True),
        "fine12_32_48_64": nets.FineCentreNet(widths=(12, 32, 48, 64)),
        "fine16_32_48_64_sep": nets.FineCentreNet(widths=(16, 32, 48, 64), separable=True),
        "fine8_48_48_64": nets.FineCentreNet(widths=(8, 48, 48, 64)),
        "fine8_48_64_96": nets.FineCentreNet(widths=(8, 48, 64, 96)),
        "fine8_48_64_96_deep": nets.FineCentreNet(widths=(8, 48, 64, 96), deep_plain=True),
        "fine8_32_48_64_deep_resize8": resized(nets.FineCentreNet(deep_plain=True), ["up8"]),
        "fine8_32_48_64_deep_resize_all": resized(nets.FineCentreNet(deep_plain=True), ["up8", "up16", "up32"]),
        # Plain 3 x 3 convolutions as in ZFD2R1, narrower where the maps are large.
        "mid_8_16_h8": nets.CentreNet(widths=(8, 16, 32, 48, 64), head=8),
        "mid_8_16_p32_16_h8": nets.CentreNet(widths=(8, 16, 32, 48, 64), head=8, pyramid=(32, 16)),
        "mid_8_12_24_p32_12_h8": nets.CentreNet(widths=(8, 12, 24, 48, 64), head=8, pyramid=(32, 12)),
        "stem4_16_32_p32_16_h8": nets.CentreNet(widths=(16, 16, 32, 48, 64), head=8, pyramid=(32, 16), stem=4),
        "stem4_12_24_p32_12_h8": nets.CentreNet(widths=(12, 12, 24, 48, 64), head=8, pyramid=(32, 12), stem=4),
        "stem4_8_24_p24_12_h8": nets.CentreNet(widths=(8, 8, 24, 48, 64), head=8, pyramid=(24, 12), stem=4),
        "stem4_8_16_p24_8_h8": nets.CentreNet(widths=(8, 8, 16, 48, 64), head=8, pyramid=(24, 8), stem=4),
        "stem4_12_16_p32_12_h8": nets.CentreNet(widths=(12, 12, 16, 48, 64), head=8, pyramid=(32, 12), stem=4),
    }


def stem_designs():
    """The pruned students' widths behind a stride-4 stem (the layers from the
    second 1/4 one on keep the pruned network's shapes), made only when
    exported, so that the designs above keep their random weights. Each is
    (a, b, c, d, e) widths with a = b, head, (p16, p8), stem kernel."""
    table = {
        "pstem4_12_24_40_p32_12_h8": ((12, 12, 24, 40, 64), 8, (32, 12), 4),
        "pstem4_8_24_40_p32_12_h8": ((8, 8, 24, 40, 64), 8, (32, 12), 4),
        "pstem4_8_16_40_p32_12_h8": ((8, 8, 16, 40, 64), 8, (32, 12), 4),
        "pstem4_8_16_32_48_p24_8_h8": ((8, 8, 16, 32, 48), 8, (24, 8), 4),
        "pstem4_12_16_40_p32_12_h8": ((12, 12, 16, 40, 64), 8, (32, 12), 4),
        "pstem4_8_12_24_32_p16_8_h8": ((8, 8, 12, 24, 32), 8, (16, 8), 4),
        "pstem4_6_12_24_32_p16_6_h6": ((6, 6, 12, 24, 32), 6, (16, 6), 4),
        "pstem4_16_24_40_p32_16_h8": ((16, 16, 24, 40, 64), 8, (32, 16), 4),
        "pstem4_8_16_40_p32_16_h8": ((8, 8, 16, 40, 64), 8, (32, 16), 4),
        "pstem4_8_16_40_p32_8_h8": ((8, 8, 16, 40, 64), 8, (32, 8), 4),
        "pstem5_12_24_40_p32_12_h8": ((12, 12, 24, 40, 64), 8, (32, 12), 5),
        "pstem5_8_16_40_p32_12_h8": ((8, 8, 16, 40, 64), 8, (32, 12), 5),
    }
    return {name: (lambda w=w, h=h, p=p, k=k: nets.CentreNet(widths=w, head=h, pyramid=p, stem=4, stem_kernel=k))
            for name, (w, h, p, k) in table.items()}


def randomise_norm(model):
    with torch.no_grad():
        for m in model.modules():
            if isinstance(m, nn.BatchNorm2d):
                m.running_mean.uniform_(-0.1, 0.1)
                m.running_var.uniform_(0.5, 1.5)
                m.weight.uniform_(0.5, 1.5)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    torch.manual_seed(0)
    prefix = sys.argv[2] if len(sys.argv) > 2 else ""
    made = list(designs().items())
    for name, make in stem_designs().items():
        if name.startswith(prefix):
            with torch.random.fork_rng():
                torch.manual_seed(1)
                made.append((name, make()))
    for name, model in made:
        if not name.startswith(prefix):
            continue
        with torch.random.fork_rng(enabled=name in stem_designs()):
            randomise_norm(model)
        macs = nets.multiply_adds(model, (1, 3, 512, 512))
        path = os.path.join(out, name + ".onnx")
        nets.export_onnx(model, (1, 3, 512, 512), path, ["heatmap", "offset", "size"])
        with torch.no_grad():
            shapes = [tuple(t.shape) for t in model(torch.zeros(1, 3, 512, 512))]
        print(f"{name}: {macs / 1e6:.1f} MMAC per 512 x 512 view, outputs {shapes}", flush=True)


if __name__ == "__main__":
    main()
