"""A trained candidate for the shoal runtime's identity network, with the
same contract as "zorvela-rodiza-v19-adult-shoal-side" (N x 3 x 224 x 224
appearance crops, normalised as the runtime's encoder does, to N x 256
embeddings), so it can replace that file as it stands. Not shipped yet: see
the model card in models/README.md for its figures.

The network is small on purpose, since the shoal lane encodes every body of
every frame: a 4 x 4 average pool to 56 x 56 (--pool 2: 2 x 2 to 112 x 112
and one more convolution), three strided 3 x 3 convolutions (16, 32, 64
channels at --width 16) and one projection to 256. It is trained with torch
(Debian's python3-torch) on rendered individuals (identity_crops.py; by
default seen from above, as the shoal lane films them, in groups of one kind
of fish; --config top_wide adds tapered bodies with long thin tails, kinds
filmed in grey, mottling and schools of mixed sizes, as real schools show
them) of varied size, build, markings, shade, posture and blur, each crop
cut as the runtime cuts bodies, as a classifier over the training
individuals whose logits are cosines to one centre per individual, so that
crops of one individual lie closer than crops of two; crops are turned by a
half turn and mirrored about their long side at random (--turn: and turned
a few degrees). With --hard every batch is made of whole groups of one kind,
two crops of each fish, and a term asks the other crop of the same fish to
lie closer than the nearest look-alike of its group; --norm asks every crop
for one length, so that the raw differences linking weighs follow the
cosines. A last orthogonal turn and scale of the embeddings (`layout`) sets
them out as linking weighs them (calibrate_identity.py does it again on any
network). Fixed seeds; CPU, four threads.

    nice -n 10 /usr/bin/python3 train_identity_net.py OUT.onnx [--seed 19] [--view top] [--individuals 768]
        [--per 12] [--epochs 40] [--width 16] [--pool 4] [--hard 0] [--norm 0] [--turn 0] [--config top_wide]
        [--cache CROPS.npz]

Writes OUT.onnx and its reference beside it (OUT minus extension +
.reference.json and the PNG of its inputs: four crops and the network's
outputs for them), each through a temporary sibling, and prints the held-out
identification (12 individuals of a held-out renderer configuration, 2
gallery crops each, the other 6 as queries). Without torch it stops before
writing anything.
"""
import argparse
import json
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

POOL = 4
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def need_torch():
    try:
        import torch  # noqa: F401
    except ImportError:
        sys.exit("train_identity_net.py trains with torch, which this interpreter lacks: install Debian's "
                 "python3-torch (apt-get install python3-torch) and run it with /usr/bin/python3; "
                 "nothing was written")


def pooled(x, pool=POOL):
    """The network's first step, done once ahead of training."""
    n = x.shape[0]
    k = 224 // pool
    return x.reshape(n, 3, k, pool, k, pool).mean(axis=(3, 5)).astype(np.float32)


def _crops(job):
    import identity_crops
    from train_identity import normalise
    config, individuals, per, seed, view, pool = job
    images, labels = identity_crops.crops(config, individuals, per, seed, view)
    return pooled(normalise(images), pool), labels


def rendered(config, individuals, per, seed, view, pool, workers=4):
    """Pooled crops of `individuals` individuals, in blocks of 16 rendered in parallel."""
    jobs = []
    for b, start in enumerate(range(0, individuals, 16)):
        jobs.append((config, min(16, individuals - start), per, seed * 1000 + b, view, pool))
    xs, ys = [], []
    with ProcessPoolExecutor(workers) as pool:
        for b, (x, y) in enumerate(pool.map(_crops, jobs)):
            xs.append(x)
            ys.append(y + 16 * b)
    return np.concatenate(xs), np.concatenate(ys)


def make_network(torch):
    nn = torch.nn

    class Embedding(nn.Module):
        def __init__(self, pool=True, width=16, first_pool=POOL):
            super().__init__()
            self.pool = nn.AvgPool2d(first_pool) if pool else nn.Identity()
            layers = [nn.Conv2d(3, width, 3, stride=2, padding=1), nn.ReLU(),
                      nn.Conv2d(width, 2 * width, 3, stride=2, padding=1), nn.ReLU(),
                      nn.Conv2d(2 * width, 4 * width, 3, stride=2, padding=1), nn.ReLU()]
            # A finer first pool takes one more strided convolution down to 7 x 7.
            size = 224 // first_pool // 8
            while size > 7:
                layers += [nn.Conv2d(4 * width, 4 * width, 3, stride=2, padding=1), nn.ReLU()]
                size //= 2
            self.features = nn.Sequential(*layers)
            self.project = nn.Linear(4 * width * 7 * 7, 256)

        def forward(self, x):
            return self.project(torch.flatten(self.features(self.pool(x)), 1))

    return Embedding


def identification(embed, x, labels, per):
    """Nearest neighbour by cosine from the first two crops of each individual."""
    e = embed / np.linalg.norm(embed, axis=1, keepdims=True)
    index = np.arange(len(labels)) % per
    gallery, queries = np.where(index < 2)[0], np.where(index >= 2)[0]
    best = gallery[np.argmax(e[queries] @ e[gallery].T, axis=1)]
    return float(np.mean(labels[best] == labels[queries]))


def augment(torch, x, generator, turn_degrees=0.0):
    """A half turn (head and tail are left to chance), a mirror about the long
    side (a fish from above bends either way), and a little shade and blur."""
    turn = torch.rand(x.shape[0], generator=generator) < 0.5
    x = torch.where(turn[:, None, None, None], torch.flip(x, dims=(2, 3)), x)
    mirror = torch.rand(x.shape[0], generator=generator) < 0.5
    x = torch.where(mirror[:, None, None, None], torch.flip(x, dims=(2,)), x)
    gain = 1.0 + 0.15 * (torch.rand(x.shape[0], 1, 1, 1, generator=generator) - 0.5)
    shift = 0.2 * (torch.rand(x.shape[0], 3, 1, 1, generator=generator) - 0.5)
    x = x * gain + shift
    soft = torch.nn.functional.avg_pool2d(x, 3, stride=1, padding=1, count_include_pad=False)
    mix = 0.5 * torch.rand(x.shape[0], 1, 1, 1, generator=generator)
    x = x * (1 - mix) + soft * mix
    if turn_degrees > 0:
        # The runtime levels the body's long side from a box fitted to a
        # ragged mask: a few degrees of turn and a little zoom are left over.
        n = x.shape[0]
        angle = (torch.rand(n, generator=generator) * 2 - 1) * turn_degrees * 3.14159265 / 180.0
        zoom = 1.0 + 0.06 * (torch.rand(n, generator=generator) * 2 - 1)
        theta = torch.zeros(n, 2, 3)
        theta[:, 0, 0] = torch.cos(angle) * zoom
        theta[:, 0, 1] = -torch.sin(angle) * zoom
        theta[:, 1, 0] = torch.sin(angle) * zoom
        theta[:, 1, 1] = torch.cos(angle) * zoom
        grid = torch.nn.functional.affine_grid(theta, list(x.shape), align_corners=False)
        x = torch.nn.functional.grid_sample(x, grid, padding_mode="border", align_corners=False)
    return x


def group_batches(torch, y, group, generator, size=128):
    """Batches of whole groups of one kind, two crops of each individual, so
    that every batch holds the look-alikes a school is made of; every crop
    once an epoch."""
    y = y.numpy()
    members = {}
    for i, label in enumerate(y):
        members.setdefault(int(label) // group, {}).setdefault(int(label), []).append(i)
    keys = sorted(members)
    rounds = min(len(c) for m in members.values() for c in m.values()) // 2
    shuffled = {k: {i: [c[p] for p in torch.randperm(len(c), generator=generator).tolist()]
                    for i, c in sorted(m.items())} for k, m in members.items()}
    batch = []
    for r in range(rounds):
        for k in torch.randperm(len(keys), generator=generator).tolist():
            for crops in shuffled[keys[k]].values():
                batch += crops[2 * r:2 * r + 2]
            if len(batch) >= size:
                yield torch.tensor(batch)
                batch = []
    if batch:
        yield torch.tensor(batch)


def train(torch, x, y, classes, epochs, seed, width, first_pool, group=16, hard=0.0, norm=0.0, turn=0.0):
    torch.manual_seed(seed)
    generator = torch.Generator().manual_seed(seed)
    net = make_network(torch)(pool=False, width=width, first_pool=first_pool)
    centres = torch.nn.Parameter(torch.randn(classes, 256) * 0.05)
    opt = torch.optim.Adam(list(net.parameters()) + [centres], lr=2e-3, weight_decay=1e-4)
    xt, yt = torch.from_numpy(x), torch.from_numpy(y).long()
    per_epoch = (len(x) + 127) // 128
    if hard > 0:
        per_epoch = sum(1 for _ in group_batches(torch, yt, group, torch.Generator().manual_seed(seed)))
    steps = epochs * per_epoch
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=steps)
    start = time.monotonic()
    for epoch in range(epochs):
        if hard > 0:
            batches = list(group_batches(torch, yt, group, generator))
        else:
            order = torch.randperm(len(xt), generator=generator)
            batches = [order[s:s + 128] for s in range(0, len(xt), 128)]
        total = 0.0
        for idx in batches:
            raw = net(augment(torch, xt[idx], generator, turn))
            e = torch.nn.functional.normalize(raw, dim=1)
            c = torch.nn.functional.normalize(centres, dim=1)
            cos = e @ c.T
            labels = yt[idx]
            # A margin on the true individual's cosine keeps individuals apart.
            margin = torch.zeros_like(cos).scatter_(1, labels[:, None], 0.2)
            loss = torch.nn.functional.cross_entropy(16.0 * (cos - margin), labels)
            if hard > 0:
                # Within the batch: the other crop of the same fish must lie
                # closer than the nearest look-alike of its group.
                pair = e @ e.T
                same = labels[:, None] == labels[None]
                kin = (labels[:, None] // group) == (labels[None] // group)
                eye = torch.eye(len(idx), dtype=torch.bool)
                positive = torch.where(same & ~eye, pair, torch.full_like(pair, 2.0)).min(1).values
                negative = torch.where(kin & ~same, pair, torch.full_like(pair, -2.0)).max(1).values
                valid = (positive < 1.5) & (negative > -1.5)
                if valid.any():
                    loss = loss + hard * torch.relu(negative - positive + 0.3)[valid].mean()
            if norm > 0:
                # Linking weighs raw differences: one length for every crop
                # makes them follow the cosines the loss above trains.
                length = raw.norm(dim=1)
                loss = loss + norm * ((length / length.mean().detach() - 1.0) ** 2).mean()
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            total += float(loss) * len(idx)
        if epoch % 5 == 4 or epoch == epochs - 1:
            print("epoch %d loss %.4f (%.0f s)" % (epoch + 1, total / len(xt), time.monotonic() - start), flush=True)
    return net


def embed_pooled(torch, net, x):
    with torch.no_grad():
        return np.concatenate([net(torch.from_numpy(x[s:s + 256])).numpy() for s in range(0, len(x), 256)])


def replace(path, write):
    """Writes through a temporary sibling, then renames."""
    tmp = path + ".tmp"
    write(tmp)
    os.replace(tmp, path)


def drop_zero_pads(model):
    """torch writes a Pad of zeros before the pool; the runtime's executor
    runs the graph without it."""
    from onnx import numpy_helper
    consts = {n.output[0]: n for n in model.graph.node if n.op_type == "Constant"}
    for pad in [n for n in model.graph.node if n.op_type == "Pad"]:
        c = consts.get(pad.input[1]) if len(pad.input) > 1 else None
        if c is None or numpy_helper.to_array(c.attribute[0].t).any():
            continue
        for n in model.graph.node:
            n.input[:] = [pad.input[0] if i == pad.output[0] else i for i in n.input]
        model.graph.node.remove(pad)
        if not any(c.output[0] in n.input for n in model.graph.node):
            model.graph.node.remove(c)
    return model


def layout(embed, labels, group, target=0.147):
    """An orthogonal turn and one scale of the embeddings, as a matrix A
    (e @ A). Linking weighs appearance by the RMS of raw differences over all
    values, and the identity audit's stitching over the first 16: so the turn
    puts the directions along which individuals differ most (between less
    within) first, and the scale gives two individuals of one group the
    median RMS difference over all values that the closed-form network gives
    them on the same renders (0.147), the scale linking's weights were set
    with. Cosines, and so nearest neighbours, stay as trained."""
    from calibrate_identity import group_pairs, turn_of
    turn = turn_of(embed.astype(np.float64), labels)
    _, other = group_pairs(embed.astype(np.float64) @ turn, labels, group)
    return turn * (target / np.median(other))


def calibrate(torch, net, x, y, group=16, individuals=64):
    """Folds `layout`, fitted on the first groups of training crops, into the last projection."""
    keep = y < individuals
    A = layout(embed_pooled(torch, net, x[keep]), y[keep], group)
    with torch.no_grad():
        w = net.project.weight.double().numpy()
        b = net.project.bias.double().numpy()
        net.project.weight.copy_(torch.from_numpy((A.T @ w).astype(np.float32)))
        net.project.bias.copy_(torch.from_numpy((b @ A).astype(np.float32)))


def export(torch, path, trained, width, first_pool):
    full = make_network(torch)(pool=True, width=width, first_pool=first_pool)
    full.features.load_state_dict(trained.features.state_dict())
    full.project.load_state_dict(trained.project.state_dict())
    full.eval()
    import onnx

    def write(tmp):
        torch.onnx.export(full, torch.zeros(1, 3, 224, 224), tmp, input_names=["images"], output_names=["embedding"],
                          dynamic_axes={"images": {0: "N"}, "embedding": {0: "N"}}, opset_version=11,
                          do_constant_folding=True)
        model = drop_zero_pads(onnx.load(tmp))
        model.producer_name = "zorvela-recipe"
        model.producer_version = ""
        model.graph.name = "rodiza_v19_adult_shoal_side"
        model.ir_version = 7
        for value in model.graph.input:
            value.type.tensor_type.shape.dim[0].dim_param = "N"
        for value in model.graph.output:
            value.type.tensor_type.shape.dim[0].dim_param = "N"
        onnx.checker.check_model(model)
        onnx.save(model, tmp)

    replace(path, write)
    return full


def write_reference(torch, model_file, full):
    """Inputs as the reference check feeds them (RGB / 255, no normalisation) and the outputs for them."""
    import identity_crops
    import render
    images, _ = identity_crops.crops("reference", 4, 1, 4242)
    rgb = images[..., ::-1]
    x = np.ascontiguousarray((rgb.astype(np.float32) / np.float32(255.0)).transpose(0, 3, 1, 2))
    with torch.no_grad():
        out = full(torch.from_numpy(x)).numpy().astype(np.float64)
    stem = os.path.splitext(model_file)[0]
    base = os.path.basename(stem)
    png = base + ".reference.images.0.png"
    replace(os.path.join(os.path.dirname(model_file), png),
            lambda tmp: render.write_png(tmp, np.ascontiguousarray(rgb.reshape(-1, 224, 3))))
    doc = {"model": os.path.basename(model_file),
           "inputs": [{"name": "images", "shape": [4, 3, 224, 224], "planes": [{"png": png, "kind": "rgb"}]}],
           "outputs": [{"name": "embedding", "shape": [4, 256],
                        "values": [[i, float(v)] for i, v in enumerate(out.reshape(-1))]}]}

    def write(tmp):
        with open(tmp, "w") as fh:
            json.dump(doc, fh, separators=(",", ":"))

    replace(stem + ".reference.json", write)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=19)
    ap.add_argument("--view", choices=["side", "top"], default="top")
    ap.add_argument("--individuals", type=int, default=768)
    ap.add_argument("--per", type=int, default=12)
    ap.add_argument("--epochs", type=int, default=40)
    ap.add_argument("--width", type=int, default=16, help="channels of the first convolution")
    ap.add_argument("--pool", type=int, choices=[2, 4], default=POOL, help="the first average pool's size")
    ap.add_argument("--hard", type=float, default=0.0,
                    help="weight of the within-group term: batches of whole groups, nearest look-alike against own crop")
    ap.add_argument("--norm", type=float, default=0.0, help="weight of the term that gives every crop one length")
    ap.add_argument("--turn", type=float, default=0.0, help="degrees of turn augmentation either way")
    ap.add_argument("--config", default="top_wide",
                    help="the training renders' configuration (identity_crops.py; top views only)")
    ap.add_argument("--cache", help="an .npz of the rendered training crops, kept for the next run with the same recipe")
    a = ap.parse_args()
    need_torch()
    import torch
    torch.set_num_threads(4)
    train_config, heldout_config = (a.config, "top_heldout") if a.view == "top" else ("train", "heldout")
    key = "%s-%d-%d-%d-%d" % (train_config, a.individuals, a.per, a.seed, a.pool)
    if a.cache and os.path.exists(a.cache) and str(np.load(a.cache)["key"]) == key:
        x, y = np.load(a.cache)["x"], np.load(a.cache)["y"]
    else:
        x, y = rendered(train_config, a.individuals, a.per, a.seed, a.view, a.pool)
        if a.cache:
            replace(a.cache, lambda tmp: np.savez(open(tmp, "wb"), x=x, y=y, key=key))
    checks = [("%s, 12 individuals, 72 queries" % heldout_config, _crops((heldout_config, 12, 8, 500, a.view, a.pool)), 8),
              ("%s, 48 individuals, 288 queries" % heldout_config, _crops((heldout_config, 48, 8, 501, a.view, a.pool)), 8),
              ("side heldout, 12 individuals, 72 queries", _crops(("heldout", 12, 8, 500, "side", a.pool)), 8)]
    if a.view == "top":
        checks.insert(0, ("top_heldout_kinds, 12 individuals, 72 queries",
                          _crops(("top_heldout_kinds", 12, 8, 500, "top", a.pool)), 8))
        checks.append(("top_heldout_wide, 12 individuals, 72 queries",
                       _crops(("top_heldout_wide", 12, 8, 500, "top", a.pool)), 8))
    print("rendered", len(y), "training crops of", a.individuals, "individuals", flush=True)
    net = train(torch, x, y, a.individuals, a.epochs, a.seed, a.width, a.pool,
                hard=a.hard, norm=a.norm, turn=a.turn)
    net.eval()
    figures = [[identification(embed_pooled(torch, net, hx), hx, hy, per)] for _, (hx, hy), per in checks]
    calibrate(torch, net, x, y)
    for (name, (hx, hy), per), f in zip(checks, figures):
        print("held-out identification (%s, 2 gallery crops): %.3f (%.3f before the layout)"
              % (name, identification(embed_pooled(torch, net, hx), hx, hy, per), f[0]), flush=True)
    full = export(torch, a.out, net, a.width, a.pool)
    write_reference(torch, a.out, full)


if __name__ == "__main__":
    main()
