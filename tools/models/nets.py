"""The networks behind the product's model files, and their ONNX export.

Only plain and depthwise convolution, batch normalisation, ReLU, pooling,
nearest resize and concatenation, so OpenCV's DNN importer takes every file.
"""
import math
import time
from collections import OrderedDict

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F


def seed_everything(seed):
    torch.manual_seed(seed)
    np.random.seed(seed)


def shuffled_batches(n, size, rng):
    """Index arrays of `size` items, a fresh permutation of range(n) per pass."""
    while True:
        idx = rng.permutation(n)
        for s in range(0, n - size + 1, size):
            yield idx[s:s + size]


def train_cosine(opt, base_lr, steps, batches, loss_of, digits=3):
    """Runs `steps` optimiser steps, one per item of `batches`, with the
    learning rate on a cosine from base_lr down to a floor of 5e-5.
    loss_of(batch) returns the loss; its running mean is printed every 50 steps.
    The caller puts the model in training mode (and freezes what it freezes)."""
    if steps <= 0:
        return
    start, avg = time.time(), None
    for step, batch in enumerate(batches):
        frac = step / steps
        if frac >= 1.0:
            break
        for g in opt.param_groups:
            g["lr"] = base_lr * 0.5 * (1 + np.cos(np.pi * frac)) + 5e-5
        loss = loss_of(batch)
        opt.zero_grad()
        loss.backward()
        opt.step()
        avg = loss.item() if avg is None else 0.98 * avg + 0.02 * loss.item()
        if (step + 1) % 50 == 0:
            print(f"step {step + 1} loss {avg:.{digits}f} ({time.time() - start:.0f}s)", flush=True)


class ConvBNReLU(nn.Sequential):
    def __init__(self, cin, cout, stride=1, k=3):
        # Odd kernels keep the size; a kernel as large as its stride tiles the input.
        pad = k // 2 if k % 2 else 0
        super().__init__(nn.Conv2d(cin, cout, k, stride, pad, bias=False), nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class CentreNet(nn.Module):
    """Heat map, offset and size on a stride-4 grid (centre-point detector).
    `pyramid` sets the widths of the way back up at 1/16 and 1/8 (by default
    those of the way down); with stem=4 a 4 x 4 convolution of stride 4 takes
    the place of the 1/2 layer and the first 1/4 one (the names of the other
    layers stay, so a narrower network starts from a wider one's layers);
    stem_kernel=5 makes it 5 x 5, padded by 2, centred on the cells as the
    1/2 and 1/4 layers' field is."""

    def __init__(self, cin=3, widths=(16, 24, 32, 48, 64), head=16, pyramid=None, stem=2, stem_kernel=4):
        super().__init__()
        a, b, c, d, e = widths
        q16, q8 = pyramid or (d, c)
        if stem == 4:
            self.s2 = ConvBNReLU(cin, b, 4, k=stem_kernel)
            self.s4 = nn.Sequential(OrderedDict([("1", ConvBNReLU(b, b))]))
        else:
            self.s2 = ConvBNReLU(cin, a, 2)
            self.s4 = nn.Sequential(ConvBNReLU(a, b, 2), ConvBNReLU(b, b))
        self.s8 = nn.Sequential(ConvBNReLU(b, c, 2), ConvBNReLU(c, c))
        self.s16 = nn.Sequential(ConvBNReLU(c, d, 2), ConvBNReLU(d, d))
        self.s32 = nn.Sequential(ConvBNReLU(d, e, 2), ConvBNReLU(e, e), ConvBNReLU(e, e))
        self.p16 = ConvBNReLU(e + d, q16)
        self.p8 = ConvBNReLU(q16 + c, q8)
        self.p4 = ConvBNReLU(q8 + b, head)
        self.head = ConvBNReLU(head, head)
        self.heat = nn.Conv2d(head, 1, 1)
        self.offset = nn.Conv2d(head, 2, 1)
        self.size = nn.Conv2d(head, 2, 1)
        nn.init.constant_(self.heat.bias, -2.19)

    @staticmethod
    def up(x):
        return F.interpolate(x, scale_factor=2.0, mode="nearest")

    def features(self, x):
        x4 = self.s4(self.s2(x))
        x8 = self.s8(x4)
        x16 = self.s16(x8)
        x32 = self.s32(x16)
        p = self.p16(torch.cat([self.up(x32), x16], 1))
        p = self.p8(torch.cat([self.up(p), x8], 1))
        p = self.p4(torch.cat([self.up(p), x4], 1))
        return self.head(p)

    def forward(self, x):
        p = self.features(x)
        return self.heat(p), self.offset(p), self.size(p)


class SeparableBlock(nn.Sequential):
    """Depthwise 3 x 3 (with its stride) then pointwise, each normalised and rectified."""

    def __init__(self, cin, cout, stride=1):
        super().__init__(nn.Conv2d(cin, cin, 3, stride, 1, groups=cin, bias=False), nn.BatchNorm2d(cin),
                         nn.ReLU(inplace=True), ConvBNReLU(cin, cout, 1, k=1))


class LightCentreNet(CentreNet):
    """The same three maps on the same stride-4 grid at about a tenth of
    CentreNet's multiply-adds: a stride-4 stem and depthwise-separable blocks."""

    def __init__(self, cin=3, widths=(16, 32, 48, 64), head=16):
        nn.Module.__init__(self)
        a, b, c, d = widths
        self.stem = ConvBNReLU(cin, a, 4, k=4)
        self.s4 = SeparableBlock(a, a)
        self.s8 = nn.Sequential(SeparableBlock(a, b, 2), SeparableBlock(b, b))
        self.s16 = nn.Sequential(SeparableBlock(b, c, 2), SeparableBlock(c, c))
        self.s32 = nn.Sequential(SeparableBlock(c, d, 2), SeparableBlock(d, d), SeparableBlock(d, d))
        self.p16 = ConvBNReLU(d + c, 32, 1, k=1)
        self.p8 = ConvBNReLU(32 + b, head, 1, k=1)
        self.p4 = ConvBNReLU(head + a, head, 1, k=1)
        self.head = SeparableBlock(head, head)
        self.heat = nn.Conv2d(head, 1, 1)
        self.offset = nn.Conv2d(head, 2, 1)
        self.size = nn.Conv2d(head, 2, 1)
        nn.init.constant_(self.heat.bias, -2.19)

    def features(self, x):
        x4 = self.s4(self.stem(x))
        x8 = self.s8(x4)
        x16 = self.s16(x8)
        x32 = self.s32(x16)
        p = self.p16(torch.cat([self.up(x32), x16], 1))
        p = self.p8(torch.cat([self.up(p), x8], 1))
        p = self.p4(torch.cat([self.up(p), x4], 1))
        return self.head(p)


def arch_of(state, prefix=""):
    """The architecture name of a saved state dict (the light ones have a
    stem, the fast one also its transposed up-sampling, the fine one its way
    up to 1/4)."""
    if any(k.startswith(prefix + "heat.up.") for k in state):
        return "fastq"
    if any(k.startswith(prefix + "up8.") for k in state):
        return "fine"
    if any(k.startswith(prefix + "up16.") for k in state):
        return "fast"
    return "light" if any(k.startswith(prefix + "stem.") for k in state) else "full"


def multiply_adds(model, shape):
    """Multiply-adds of one forward pass of the convolutions at input shape (N, C, H, W)."""
    total = [0]

    def hook(mod, inp, out):
        k = mod.kernel_size[0] * mod.kernel_size[1] * mod.in_channels // mod.groups
        if isinstance(mod, nn.ConvTranspose2d):
            k //= mod.stride[0] * mod.stride[1]  # each input pixel feeds stride^2 outputs
        total[0] += out.numel() * k

    handles = [m.register_forward_hook(hook) for m in model.modules() if isinstance(m, (nn.Conv2d, nn.ConvTranspose2d))]
    with torch.no_grad():
        model.eval()
        model(torch.zeros(shape))
    for h in handles:
        h.remove()
    return total[0]


class CropVerifier(nn.Module):
    """Fishness of a context crop from a centre-point network: the strongest
    fish-centre probability in the middle of the crop, where the candidate
    lies (the crop is 2.4 times the box around its centre)."""

    def __init__(self, size=224, centre=0.5, arch="full"):
        super().__init__()
        self.net = ARCHS[arch]()
        g = size // 4
        self.lo, self.hi = int(round(g * (1 - centre) / 2)), int(round(g * (1 + centre) / 2))

    def logits(self, x):
        heat = self.net.heat(self.net.features(x))[:, :, self.lo:self.hi, self.lo:self.hi]
        return F.adaptive_max_pool2d(heat, 1).flatten(1)

    def forward(self, x):
        return torch.sigmoid(self.logits(x))


def load_exported(model, path):
    """Starts a network from one of its exported files. The export folded each
    batch normalisation into its convolution, so the convolutions take the
    folded weights (in the order the graph runs them) and every normalisation
    becomes the identity; train such a start with frozen normalisation."""
    import onnx
    from onnx import numpy_helper

    graph = onnx.load(path).graph
    weights = {i.name: numpy_helper.to_array(i) for i in graph.initializer}
    convs = [n for n in graph.node if n.op_type == "Conv"]
    weights.update(unfolded_weights(graph, weights))
    pairs = []
    for mod in model.modules():
        if isinstance(mod, ConvBNReLU):
            pairs.append((mod[0], mod[1]))
        elif isinstance(mod, nn.Conv2d) and mod.bias is not None:
            pairs.append((mod, None))
    # Module order is construction order; the graph runs the same order.
    if len(pairs) != len(convs):
        raise ValueError(f"{path}: {len(convs)} convolutions, the network has {len(pairs)}")
    with torch.no_grad():
        for (conv, bn), node in zip(pairs, convs):
            w = torch.from_numpy(weights[node.input[1]].copy())
            b = torch.from_numpy(weights[node.input[2]].copy()) if len(node.input) > 2 else torch.zeros(w.shape[0])
            if w.shape != conv.weight.shape:
                raise ValueError(f"{path}: weight {node.input[1]} has shape {tuple(w.shape)}, expected {tuple(conv.weight.shape)}")
            conv.weight.copy_(w)
            if bn is None:
                conv.bias.copy_(b)
            else:
                bn.weight.fill_(1.0)
                bn.bias.copy_(b)
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
    return model


def unfolded_taps(k):
    """(Ca, Cout, 4, 4) taps of a stride-2 transposed convolution that
    fold_upsample_concat.py made from a 3 x 3 convolution of a nearest
    upsampled map -> those (Cout, Ca, 3, 3) taps. Along each axis the fold
    wrote [w2, w1 + w2, w0 + w1, w0]."""
    k = np.asarray(k, np.float64).transpose(1, 0, 2, 3)
    rows = np.stack([k[:, :, 3], k[:, :, 1] - k[:, :, 0], k[:, :, 0]], axis=2)
    w = np.stack([rows[..., 3], rows[..., 1] - rows[..., 0], rows[..., 0]], axis=3)
    return w.astype(np.float32)


def unfolded_weights(graph, weights):
    """For a graph whose decoder was folded (a transposed convolution of the
    small map beside a 3 x 3 convolution of the skip map, summed), the whole
    3 x 3 taps of each such convolution, keyed by its weight's name, so the
    network's layers load as from the unfolded graph (upsampled map first)."""
    producers = {o: n for n in graph.node for o in n.output}
    readers = {}
    for n in graph.node:
        for i in n.input:
            readers.setdefault(i, []).append(n)
    out = {}
    for n in graph.node:
        if n.op_type != "Conv":
            continue
        after = readers.get(n.output[0], [])
        if len(after) != 1 or after[0].op_type != "Add":
            continue
        up = [producers.get(i) for i in after[0].input if i != n.output[0]]
        if len(up) != 1 or up[0] is None or up[0].op_type != "ConvTranspose":
            continue
        taps = unfolded_taps(weights[up[0].input[1]])
        out[n.input[1]] = np.concatenate([taps, weights[n.input[1]]], axis=1)
    return out


def freeze_norm(model):
    """Keeps every batch normalisation on its stored statistics while training."""
    for mod in model.modules():
        if isinstance(mod, nn.BatchNorm2d):
            mod.eval()


def focal_loss(logits, target):
    """Penalty-reduced focal loss on a Gaussian centre map."""
    p = torch.sigmoid(logits).clamp(1e-4, 1 - 1e-4)
    pos = target.ge(0.999).float()
    neg = 1.0 - pos
    pos_loss = torch.log(p) * (1 - p) ** 2 * pos
    neg_loss = torch.log(1 - p) * p ** 2 * (1 - target) ** 4 * neg
    n = pos.sum().clamp(min=1.0)
    return -(pos_loss.sum() + neg_loss.sum()) / n


def gaussian_radius(w, h):
    return max(0.0, 0.15 * math.sqrt(w * h))


def centre_targets(boxes_per_image, gh, gw, stride=4.0, separate=False):
    """Heat map (B,1,gh,gw), offset/size targets (B,2,...) and their mask (B,1,...).
    With separate, a fish's Gaussian is no wider than a third of the distance
    to the nearest other fish's centre, so two touching fish keep two peaks
    and the cells between them are not taught to be a centre."""
    b = len(boxes_per_image)
    heat = np.zeros((b, 1, gh, gw), np.float32)
    off = np.zeros((b, 2, gh, gw), np.float32)
    size = np.zeros((b, 2, gh, gw), np.float32)
    mask = np.zeros((b, 1, gh, gw), np.float32)
    ys, xs = np.mgrid[0:gh, 0:gw]
    for i, boxes in enumerate(boxes_per_image):
        centres = [((x1 + x2) / 2 / stride, (y1 + y2) / 2 / stride) for x1, y1, x2, y2 in boxes]
        for k, (x1, y1, x2, y2) in enumerate(boxes):
            cx, cy = centres[k]
            w, h = (x2 - x1) / stride, (y2 - y1) / stride
            ix, iy = int(cx), int(cy)
            if not (0 <= ix < gw and 0 <= iy < gh):
                continue
            sigma = max(0.6, gaussian_radius(w, h) / 2.0 + 0.35)
            if separate and len(centres) > 1:
                near = min(math.hypot(cx - ox, cy - oy) for j, (ox, oy) in enumerate(centres) if j != k)
                sigma = max(0.35, min(sigma, near / 3.0))
            g = np.exp(-((xs - ix) ** 2 + (ys - iy) ** 2) / (2 * sigma * sigma))
            heat[i, 0] = np.maximum(heat[i, 0], g)
            heat[i, 0, iy, ix] = 1.0
            off[i, :, iy, ix] = (cx - ix, cy - iy)
            size[i, :, iy, ix] = (w, h)
            mask[i, 0, iy, ix] = 1.0
    return [torch.from_numpy(a) for a in (heat, off, size, mask)]


def centre_loss(outputs, targets, log_size=False, heat_weight=1.0):
    """Focal loss on the heat map (times heat_weight), L1 on offset and size
    at the centres. With log_size the size is compared in logarithms (the
    network's size head is an exponential)."""
    heat, off, size = outputs
    t_heat, t_off, t_size, mask = targets
    n = mask.sum().clamp(min=1.0)
    l_heat = heat_weight * focal_loss(heat, t_heat) if heat_weight else 0.0
    l_off = (F.l1_loss(off, t_off, reduction="none") * mask).sum() / n
    if log_size:
        err = torch.log(size.clamp(min=1e-3)) - torch.log(t_size.clamp(min=0.25))
        return l_heat + l_off + (err.abs() * mask).sum() / n
    l_size = (F.l1_loss(size, t_size, reduction="none") * mask).sum() / n
    return l_heat + l_off + 0.1 * l_size


def export_onnx(model, shape, path, output_names):
    model.eval()
    dummy = torch.zeros(shape, dtype=torch.float32)
    torch.onnx.export(model, dummy, path, input_names=["images"], output_names=output_names,
                      opset_version=13, do_constant_folding=True, dynamic_axes=None)



class StrideTwoUp(nn.ConvTranspose2d):
    """A 2 x 2 transposed convolution of stride 2. Training runs it as the
    1 x 1 convolution to four times the channels and a pixel shuffle it is
    equal to (torch's CPU transposed convolution was five times slower than
    the whole rest of a training step); the export keeps ConvTranspose."""

    def __init__(self, cin, cout):
        super().__init__(cin, cout, 2, 2)

    def forward(self, x):
        if torch.onnx.is_in_onnx_export():
            return super().forward(x)
        cin, cout = self.weight.shape[:2]
        w = self.weight.permute(1, 2, 3, 0).reshape(cout * 4, cin, 1, 1)
        return F.pixel_shuffle(F.conv2d(x, w, self.bias.repeat_interleave(4)), 2)


class QuarterHeat(nn.Conv2d):
    """The heat map at 1/4 from 1/8 features: a 2 x 2 transposed convolution
    to a few channels, then a 3 x 3 convolution over those, so each stride-4
    cell sees its neighbours (the four cells one 1/8 cell writes alone put
    several peaks along one body). The last convolution is the module itself,
    so its bias is the one calibration shifts."""

    def __init__(self, cin, mid=8):
        super().__init__(mid, 1, 3, 1, 1)
        self.up = StrideTwoUp(cin, mid)

    def forward(self, x):
        return super().forward(F.relu(self.up(x)))


class FastCentreNet(nn.Module):
    """Heat map, offset and size on the stride-4 grid with every layer but the
    stem and the heads at 1/8 of the input or coarser, and no resize: OpenCV's
    DNN runtime is memory-bound at 1/4 (a nearest resize there cost more than
    the convolutions around it). The stem is a k x k conv of stride k (the
    input's blocks embedded by one GEMM), coarser levels come back up by 2 x 2
    transposed convolutions added to the finer ones, and each head is a 2 x 2
    transposed convolution that writes the four stride-4 cells of its 1/8 cell."""

    def __init__(self, cin=3, widths=(16, 32, 48, 64), stem=4, quarter_heat=0):
        super().__init__()
        a, b, c, d = widths
        if stem == 4:
            self.stem = nn.Sequential(ConvBNReLU(cin, a, 4, k=4), SeparableBlock(a, b, 2))
        elif stem == 2:
            # Half resolution by averaging, then 4 x 4 blocks of those.
            self.stem = nn.Sequential(nn.AvgPool2d(2), ConvBNReLU(cin, b, 4, k=4))
        else:
            self.stem = ConvBNReLU(cin, b, 8, k=8)
        self.s8 = SeparableBlock(b, b)
        self.s16 = nn.Sequential(SeparableBlock(b, c, 2), SeparableBlock(c, c))
        self.s32 = nn.Sequential(SeparableBlock(c, d, 2), SeparableBlock(d, d))
        self.up32 = StrideTwoUp(d, c)
        self.up16 = StrideTwoUp(c, b)
        self.p16 = SeparableBlock(c, c)
        self.head = SeparableBlock(b, b)
        self.heat = QuarterHeat(b, quarter_heat) if quarter_heat else StrideTwoUp(b, 1)
        self.offset = StrideTwoUp(b, 2)
        self.size = StrideTwoUp(b, 2)
        nn.init.constant_(self.heat.bias, -2.19)
        # The size head answers the logarithm of the size (grid cells) and the
        # graph ends in its exponential: raw sizes of 2 to 50 cells from a head
        # that starts near zero took thousands of steps to grow, and errors in
        # the logarithm weigh a small fish's box like a large one's.
        nn.init.constant_(self.size.bias, math.log(6.0))

    def features(self, x):
        x8 = self.s8(self.stem(x))
        x16 = self.s16(x8)
        x32 = self.s32(x16)
        p = self.p16(F.relu(self.up32(x32) + x16))
        return self.head(F.relu(self.up16(p) + x8))

    log_size = True

    def forward(self, x):
        p = self.features(x)
        return self.heat(p), self.offset(p), torch.exp(self.size(p))


class FastCentreNetQ(FastCentreNet):
    """FastCentreNet whose heat map ends in a 3 x 3 convolution at 1/4."""

    def __init__(self):
        super().__init__(quarter_heat=8)


class FineCentreNet(FastCentreNet):
    """FastCentreNet whose heads read a map at 1/4: the 1/8 features come up
    by a 2 x 2 transposed convolution, are added to the stem's own 1/4 map
    (its first convolution, which FastCentreNet computes anyway), pass one 3 x 3
    convolution at 1/4 (plain, or depthwise-separable with separable=True),
    and 1 x 1 heads read that. Where two fish touch, their centres lie one or
    two stride-4 cells apart: the heads at 1/8 had one cell for both; here
    each 1/4 cell has a view of its neighbours and of the pixels under it.
    `deep_plain` makes the last block at 1/32 a plain 3 x 3 convolution."""

    def __init__(self, widths=(8, 32, 48, 64), separable=False, deep_plain=False):
        super().__init__(widths=widths)
        a, b, c, d = widths
        self.up8 = StrideTwoUp(b, a)
        self.fine = SeparableBlock(a, a) if separable else ConvBNReLU(a, a)
        if deep_plain:
            self.s32[1] = ConvBNReLU(d, d)
        self.heat = nn.Conv2d(a, 1, 1)
        self.offset = nn.Conv2d(a, 2, 1)
        self.size = nn.Conv2d(a, 2, 1)
        nn.init.constant_(self.heat.bias, -2.19)
        nn.init.constant_(self.size.bias, math.log(6.0))

    def features(self, x):
        x4 = self.stem[0](x)
        x8 = self.s8(self.stem[1](x4))
        x16 = self.s16(x8)
        x32 = self.s32(x16)
        p = self.p16(F.relu(self.up32(x32) + x16))
        p = self.head(F.relu(self.up16(p) + x8))
        return self.fine(F.relu(self.up8(p) + x4))


ARCHS = {"full": CentreNet, "light": LightCentreNet, "fast": FastCentreNet, "fastq": FastCentreNetQ,
         # 59.9 MMAC per 512 x 512 view: 8 channels at 1/4, a plain 3 x 3 there and at 1/32.
         "fine": lambda: FineCentreNet(deep_plain=True)}

# Narrower plain-convolution detectors that start from ZFD2R1's own layers
# (distil_detector.py --arch NAME --slice-teacher).
STUDENTS = {
    # 181.5 MMAC per 512 x 512 view: a 4 x 4 stride-4 stem, 8 channels at 1/4.
    "s4_8_24": lambda: CentreNet(widths=(8, 8, 24, 48, 64), head=8, pyramid=(24, 12), stem=4),
    # 216.5 MMAC: the same with 12 channels at 1/4 and 32 at 1/16 on the way up.
    "s4_12_24": lambda: CentreNet(widths=(12, 12, 24, 48, 64), head=8, pyramid=(32, 12), stem=4),
    # 235.4 MMAC: ZFD2R1's own stem, narrower.
    "m_8_12_24": lambda: CentreNet(widths=(8, 12, 24, 48, 64), head=8, pyramid=(32, 12)),
}


def centre_net_of(state, prefix=""):
    """A CentreNet of the widths (and stem) a saved state dict holds."""
    w = lambda name: state[prefix + name + ".0.weight"]
    kernel = w("s2").shape[-1]
    stem = 2 if kernel == 3 else 4
    b = w("s4.1").shape[0]
    a = b if stem == 4 else w("s2").shape[0]
    widths = (a, b, w("s8.0").shape[0], w("s16.0").shape[0], w("s32.0").shape[0])
    return CentreNet(widths=widths, head=w("head").shape[0], pyramid=(w("p16").shape[0], w("p8").shape[0]), stem=stem,
                     stem_kernel=kernel if stem == 4 else 4)


def network_of(state):
    """The detector network a saved state dict is the weights of."""
    arch = arch_of(state)
    return centre_net_of(state) if arch == "full" else ARCHS[arch]()
