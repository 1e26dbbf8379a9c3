"""A long, resumable distillation of a detector pruned hard from the shipped
full-size one: rounds of pruning (prune_detector.py's channel scores, the
dropped channels' mean folded into the readers' biases) each followed by
distillation towards the unpruned teacher's heat map and the rendered boxes,
then one round at the last widths on a cosine of --final-steps, at whose end
the run stops (with --hold it goes on at the last learning rate until
stopped, as runs before this option did).

    python3 distil_pruned.py RUN_DIR --teacher FILE.onnx --rounds W1;W2;... [--resume]
                             [--round-steps N] [--final-steps N] [--minutes M]
    python3 distil_pruned.py RUN_DIR --teacher FILE.onnx --start STATE.pt [--rounds W] [--stem 4] [--resume] ...
    python3 distil_pruned.py RUN_DIR --best OUT.pt      (the best checkpoint's weights, for calibrate.py)

RUN_DIR holds everything and survives the run: shards/ (patches and the
teacher's maps of them, written by renderer processes this run starts and
stops), state.pt (model, moving average, optimiser, schedule and random
states, rewritten every --checkpoint-minutes), snapshots of the averaged
weights at every check (stepN.pt, loadable by calibrate.py), best.pt, and
log.txt (the loss now and then, and at every check the validation shift and
the held-out renderer's recall / precision / peaks per 100 fish-free frames
through that shift). --resume goes on from state.pt exactly where it
stopped, the renderers after their newest shard; without it an existing
state.pt is refused. Resumed with a --rounds that starts with the run's own
rounds, it goes on pruning with the further ones (the wider best is kept as
best-WIDTHS.pt).

With --start, the run begins from a trained pruned network (another run's
stepN.pt) instead of pruning the teacher: pruned once more to the one round
of --rounds if that is narrower, and with --stem 4 its 1/2 layer and first
1/4 one replaced by a stride-4 convolution (4 x 4, or 5 x 5 with --stem-kernel 5), fitted by least squares to
the 1/4 map they made and then trained alone for --stem-steps towards the
start's second 1/4 layer; every later layer keeps the start's weights. Then
the one round at those widths distils as above.

The held-out check decodes the whole frame letterboxed to 512 x 512 in
Python (calibrate.py's peak decoding, overlap 0.5): a tracking figure, not
the detection core's (candidate_figures.py gives those).
"""
import argparse
import glob
import os
import signal
import subprocess
import sys
import time

import numpy as np

try:
    import torch
except ImportError:
    sys.exit("distil_pruned.py trains with torch, which this interpreter lacks: install Debian's "
             "python3-torch (apt-get install python3-torch) and run it with /usr/bin/python3; nothing was written")

import nets
import prune_detector as pd

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ROUNDS = "12,20,32,48,64,12,40,24;12,16,28,48,64,10,32,20;10,14,24,44,64,8,32,16;8,12,24,40,64,8,32,12"


def log(run, text):
    line = time.strftime("%Y-%m-%d %H:%M:%S ") + text
    print(line, flush=True)
    with open(os.path.join(run, "log.txt"), "a") as f:
        f.write(line + "\n")


def save_atomic(obj, path):
    tmp = path + ".tmp"
    torch.save(obj, tmp)
    os.replace(tmp, path)


class HeldOut:
    """The held-out renderer's frames (heldout.py's seeds, sizes and views:
    `fish` with fish, `empty` with distractors only) and the calibration's
    validation frames, rendered once and kept in the run folder."""

    def __init__(self, run, fish, empty, validation):
        import calibrate
        import heldout
        import render
        self.calibrate = calibrate
        path = os.path.join(run, f"check-{fish}-{empty}-{validation}.npz")
        if os.path.exists(path):
            d = np.load(path, allow_pickle=True)
            self.frames, self.validation = d["frames"].tolist(), d["validation"].tolist()
            return
        views = ["side", "top"]
        self.frames = []
        for i in range(fish + empty):
            h, w = heldout.SIZES[i % len(heldout.SIZES)]
            img, boxes, _ = render.render_frame(heldout.SEED_BASE + i, h, w, "heldout", view=views[i % 2],
                                                distractor_only=i >= fish, with_distractors=True)
            self.frames.append((img, boxes))
        self.validation = []
        for i in range(validation):
            config = "train_clutter" if i % 2 else "train"
            h, w = [(480, 640), (512, 512), (384, 512)][i % 3]
            self.validation.append(render.render_frame(calibrate.SEED_BASE + i, h, w, config,
                                                       distractor_only=i % 5 == 4))
        tmp = path + ".tmp.npz"
        np.savez(tmp, frames=np.array(self.frames, dtype=object), validation=np.array(self.validation, dtype=object))
        os.replace(tmp, path)

    def figures(self, net, threshold=0.15, distractor_rate=1.0):
        """The calibration shift on the validation frames and, through it, the
        held-out recall, precision and peaks per 100 fish-free frames."""
        net.eval()
        c = self.calibrate
        fish, false, empty = c.peak_logits(net, self.validation)
        n_empty = sum(1 for _, b in self.validation if not b)
        target = c.calibrated_target(fish, false, empty, n_empty, threshold, distractor_rate)
        t = np.log(threshold / (1 - threshold))
        hf, hfalse, hempty = c.peak_logits(net, self.frames)
        truths = sum(len(b) for _, b in self.frames)
        found, wrong = int((hf > target).sum()), int((hfalse > target).sum())
        n_he = sum(1 for _, b in self.frames if not b)
        quiet = int((hempty > target).sum())
        return {"shift": float(target - t), "recall": found / max(1, truths),
                "precision": found / max(1, found + wrong), "per100": 100.0 * quiet / max(1, n_he),
                "found": found, "truths": truths}


def start_renderers(run, args):
    shards = os.path.join(run, "shards")
    os.makedirs(shards, exist_ok=True)
    procs = []
    for k in range(args.renderers):
        cmd = [sys.executable, os.path.join(HERE, "prune_detector.py"), "render", shards, "--teacher", args.teacher,
               "--seed", str(args.seed + 1 + k), "--shards", "10000", "--keep", str(args.keep),
               "--per-shard", str(args.per_shard),
               "--real", str(args.real), "--clutter", str(args.clutter), "--small", str(args.small),
               "--negatives", str(args.negatives), "--shoal", str(args.shoal)]
        env = dict(os.environ, OMP_NUM_THREADS="1")
        out = open(os.path.join(run, f"render{k}.log"), "a")
        # At the trainer's own niceness: starved renderers leave it drawing the same patches.
        procs.append(subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env,
                                      cwd=HERE))
    return procs


def schedule(args, rnd, step, n_rounds):
    """The learning rate of step `step` of round `rnd` (0-based): after each
    pruning a short warmup; the earlier rounds flat, the last a cosine over
    --final-steps down to a twentieth, held there after."""
    warm = min(1.0, (step + 1) / args.warmup)
    if rnd < n_rounds - 1:
        return args.lr * warm
    frac = min(1.0, step / args.final_steps)
    return args.lr * warm * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * frac)))


def start_widths(net, asked, stem):
    """The widths a run from `net` trains at: `asked` or the start's own; a
    stride-4 stem has the 1/4 width."""
    widths = list(asked or pd.widths_of(net))
    if stem == 4:
        widths[0] = widths[1]
    return tuple(widths)


def restemmed(net, widths, fresh, args, run):
    """A stride-4-stem CentreNet of `widths` from the trained stride-2 `net`
    of the same later widths: the stem fitted to the 1/4 map net's first two
    layers make, every later layer net's own."""
    student = pd.centre_net(widths, stem=4, stem_kernel=args.stem_kernel)
    own = {k: v for k, v in net.state_dict().items() if not k.startswith(("s2.", "s4.0."))}
    missing, unexpected = student.load_state_dict(own, strict=False)
    if unexpected or any(not k.startswith("s2.") for k in missing):
        raise SystemExit(f"--stem 4: the start's layers do not fit: missing {missing}, unexpected {unexpected}")
    net.eval()
    pre = {}
    hook = net.s4[0][1].register_forward_hook(lambda m, i, o: pre.__setitem__("x", o.detach().clone()))
    x = fresh.batch(args.stem_fit, 0)[0]
    with torch.no_grad():
        net(x)
    hook.remove()
    left = pd.distil_detector.fit_stem4(student, x, pre["x"])
    log(run, f"stride-4 stem fitted to the start's first 1/4 layer: {left:.3f} of its variance left")
    # Then the stem alone towards what the start's second 1/4 layer makes of it.
    opt = torch.optim.Adam(student.s2.parameters(), lr=args.stem_lr)
    student.train()
    nets.freeze_norm(student)
    avg = None
    for step in range(args.stem_steps):
        if step % 10 == 0:
            fresh.refresh()
        x = fresh.batch(args.batch, args.jitter)[0]
        with torch.no_grad():
            want = net.s4(net.s2(x))
        got = student.s4(student.s2(x))
        loss = (got - want).pow(2).mean() / want.var().clamp(min=1e-6)
        opt.zero_grad()
        loss.backward()
        opt.step()
        avg = loss.item() if avg is None else 0.95 * avg + 0.05 * loss.item()
        if (step + 1) % 100 == 0 or step + 1 == args.stem_steps:
            log(run, f"stem step {step + 1}: {avg:.4f} of the start's second 1/4 layer's variance left")
    return student


def best_weights(run, out):
    state = torch.load(os.path.join(run, "best.pt"))
    torch.save(state["model"], out)
    print(f"step {state['step']}: {state['figures']} -> {out}")


def train(args):
    run = args.run
    os.makedirs(run, exist_ok=True)
    path = os.path.join(run, "state.pt")
    if os.path.exists(path) and not args.resume:
        sys.exit(f"{path} exists: pass --resume to go on from it, or give another folder")
    if args.resume and not os.path.exists(path):
        sys.exit(f"--resume: {path} does not exist")
    torch.set_num_threads(min(6, args.threads))
    rounds = [tuple(int(v) for v in r.split(",")) for r in (args.rounds or DEFAULT_ROUNDS).split(";") if r]
    weights = {"focal": args.focal, "distil": args.distil, "logits": args.logits}
    check = HeldOut(run, args.heldout_fish, args.heldout_empty, args.validation)
    procs = start_renderers(run, args)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *a: stopping.append(1))
    try:
        if args.resume:
            st = torch.load(path)
            # Rounds given again may only go on from the saved ones: a later
            # session prunes further from what was trained.
            own = bool(st.get("start"))  # a run from --start keeps its one round
            if args.rounds and not own and (len(rounds) < len(st["rounds"]) or
                                [tuple(r) for r in rounds[:len(st["rounds"])]] != [tuple(r) for r in st["rounds"]]):
                sys.exit(f"--rounds must start with the run's own rounds {st['rounds']}")
            rounds = rounds if args.rounds and not own else st["rounds"]
            st["rounds"] = rounds
            net = pd.centre_net(st["widths"], st.get("stem", 2), st.get("stem_kernel", 4))
            net.load_state_dict(st["model"])
            rng = np.random.default_rng()
            rng.bit_generator.state = st["rng"]
            torch.set_rng_state(st["torch_rng"])
            log(run, f"resumed at round {st['round'] + 1} step {st['step']} (total {st['total']})")
        elif args.start:
            nets.seed_everything(args.seed)
            rng = np.random.default_rng(args.seed)
            saved = torch.load(args.start)
            net = nets.network_of(saved)
            net.load_state_dict(saved)
            widths = start_widths(net, args.rounds and rounds[-1], args.stem)
            rounds = [widths]
            st = {"round": 0, "step": 0, "total": 0, "rounds": rounds, "widths": widths, "stem": args.stem,
                  "stem_kernel": args.stem_kernel, "best": None, "elapsed": 0.0, "start": os.path.abspath(args.start)}
        else:
            nets.seed_everything(args.seed)
            rng = np.random.default_rng(args.seed)
            net = nets.load_exported(nets.CentreNet(), args.teacher)
            st = {"round": -1, "step": 0, "total": 0, "rounds": rounds, "best": None, "elapsed": 0.0}
            fig = check.figures(net)
            log(run, f"teacher: {fig}")
        fresh = pd.FreshPatches(os.path.join(run, "shards"), args.pool, rng)
        while fresh.refresh() == 0 or len(fresh.images) < 4 * args.batch:
            time.sleep(5)
        if args.start and not args.resume:
            widths = st["widths"]
            log(run, f"start {args.start}: {check.figures(net)}")
            if tuple(start_widths(net, None, 2)[1:]) != tuple(widths[1:]):
                # Narrower than the start: its channels of least first-order cost go first.
                score, mean = pd.channel_scores(net, [fresh.batch(args.batch, 0) for _ in range(8)], weights)
                net = pd.pruned(net, (pd.widths_of(net)[0],) + tuple(widths[1:]), score, mean)
                log(run, f"start pruned to {widths[1:]}: {check.figures(net)}")
            if args.stem == 4:
                net = restemmed(net, widths, fresh, args, run)
            macs = nets.multiply_adds(net, (1, 3, 512, 512)) / 1e6
            log(run, f"from {args.start}: widths {widths}, stem {args.stem}, {macs:.1f} MMAC a 512 x 512 view: "
                     f"{check.figures(net)}")
        average = opt = None
        t0, last_save, last_check = time.time(), time.time(), time.time()
        avg = None
        while not stopping:
            if st["round"] < 0 or (st["round"] < len(rounds) - 1 and st["step"] >= args.round_steps):
                # The next round: prune (the first from the teacher itself).
                rnd = st["round"] + 1
                widths = rounds[rnd]
                fresh.refresh()
                base = average.model if average else net
                score, mean = pd.channel_scores(base, [fresh.batch(args.batch, 0) for _ in range(8)], weights)
                net = pd.pruned(base, widths, score, mean)
                macs = nets.multiply_adds(net, (1, 3, 512, 512)) / 1e6
                st.update(round=rnd, step=0, widths=widths)
                st.pop("opt", None)
                fig = check.figures(net)
                log(run, f"round {rnd + 1}: widths {widths}, {macs:.1f} MMAC a 512 x 512 view; pruned: {fig}")
                average = opt = None
            if opt is None:
                opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
                average = pd.distil_detector.Average(net, args.ema)
                if args.resume and "opt" in st and st.get("opt_round") == st["round"]:
                    opt.load_state_dict(st["opt"])
                    average.model.load_state_dict(st["ema"])
                    average.updates = st["ema_updates"]
                    st.pop("opt")
            net.train()
            nets.freeze_norm(net)
            if st["total"] % 10 == 0:
                fresh.refresh()
            lr = schedule(args, st["round"], st["step"], len(rounds))
            for g in opt.param_groups:
                g["lr"] = lr
            x, targets, teach = fresh.batch(args.batch, args.jitter)
            out = net(x)
            boxes_loss, teacher_loss = pd.tuning_loss(out, targets, teach, weights)
            loss = boxes_loss + teacher_loss
            opt.zero_grad()
            loss.backward()
            opt.step()
            average.update(net)
            st["step"] += 1
            st["total"] += 1
            now = np.array([boxes_loss.item(), teacher_loss.item()])
            avg = now if avg is None else 0.98 * avg + 0.02 * now
            if st["total"] % 100 == 0:
                rate = st["total"] / max(1e-9, st["elapsed"] + time.time() - t0)
                log(run, f"step {st['total']} (round {st['round'] + 1} step {st['step']}): boxes {avg[0]:.3f} "
                         f"teacher {avg[1]:.3f} lr {lr:.2e}, {rate:.2f} steps/s overall, "
                         f"{fresh.drawn / max(1, len(fresh.seen) * 256):.2f} draws per rendered patch")
            checking = time.time() - last_check >= 60 * args.check_minutes
            if checking:
                last_check = time.time()
                fig = check.figures(average.model)
                snap = os.path.join(run, f"step{st['total']}.pt")
                save_atomic(average.model.state_dict(), snap)
                log(run, f"check at step {st['total']} (round {st['round'] + 1}, widths {st['widths']}): {fig}")
                # Only the last widths compete for best: earlier rounds are wider than the goal.
                good = fig["recall"] + fig["precision"]
                best = os.path.join(run, "best.pt")
                if st["best"] and tuple(st["best"].get("widths", st["widths"])) != tuple(st["widths"]):
                    # Pruned further since: the wider best stays beside, named by its widths.
                    os.replace(best, os.path.join(run, "best-" + "_".join(map(str, st["best"]["widths"])) + ".pt"))
                    st["best"] = None
                if st["round"] == len(rounds) - 1 and (st["best"] is None or
                                                       good > st["best"]["recall"] + st["best"]["precision"]):
                    st["best"] = dict(fig, step=st["total"], widths=st["widths"])
                    save_atomic({"model": average.model.state_dict(), "figures": fig, "step": st["total"]},
                                best)
            if checking or time.time() - last_save >= 60 * args.checkpoint_minutes:
                last_save = time.time()
                save_state(path, st, net, opt, average, rng, t0)
            if args.minutes and time.time() - t0 >= 60 * args.minutes:
                break
            if st["round"] == len(rounds) - 1 and st["step"] >= args.final_steps and not args.hold:
                log(run, f"the last round's {args.final_steps}-step cosine has ended")
                break
        save_state(path, st, net, opt, average, rng, t0)
        # The averaged weights where it stopped, for calibrate.py as every check's.
        save_atomic(average.model.state_dict(), os.path.join(run, f"step{st['total']}.pt"))
        log(run, f"stopped at step {st['total']} (round {st['round'] + 1} step {st['step']}, widths {st['widths']})")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()


def save_state(path, st, net, opt, average, rng, t0):
    st = dict(st)
    st.update(model=net.state_dict(), opt=opt.state_dict(), opt_round=st["round"], ema=average.model.state_dict(),
              ema_updates=average.updates, rng=rng.bit_generator.state, torch_rng=torch.get_rng_state(),
              elapsed=st["elapsed"] + time.time() - t0)
    save_atomic(st, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("run", help="folder of the run (kept across sessions)")
    ap.add_argument("--best", default=None, help="write the best checkpoint's weights here and stop")
    ap.add_argument("--teacher")
    ap.add_argument("--rounds", default=None,
                    help="widths a,b,c,d,e,head,p16,p8 of each pruning round, ';' between (with --resume: "
                         "the run's rounds, then any further ones)")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--start", default=None, help="a trained pruned network's state dict to start from instead of "
                                                  "pruning the teacher (--rounds: at most one round, its widths)")
    ap.add_argument("--stem", type=int, choices=(2, 4), default=2,
                    help="with --start, 4: a 4 x 4 stride-4 stem in place of the 1/2 and first 1/4 layers")
    ap.add_argument("--stem-kernel", type=int, choices=(4, 5), default=4,
                    help="the stride-4 stem's kernel: 4 (unpadded) or 5 (padded by 2, centred on the cells)")
    ap.add_argument("--stem-fit", type=int, default=96, help="patches the stem's least squares fit reads")
    ap.add_argument("--stem-steps", type=int, default=400, help="steps training the new stem alone")
    ap.add_argument("--stem-lr", type=float, default=1e-3)
    ap.add_argument("--round-steps", type=int, default=600, help="distillation steps of every round but the last")
    ap.add_argument("--final-steps", type=int, default=40000, help="the last round's cosine")
    ap.add_argument("--minutes", type=float, default=0.0,
                    help="stop (and save) after this long; 0: at the end of the last round's cosine")
    ap.add_argument("--hold", action="store_true",
                    help="go on past the last round's cosine at its last learning rate until stopped")
    ap.add_argument("--checkpoint-minutes", type=float, default=4.0)
    ap.add_argument("--check-minutes", type=float, default=12.0)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--lr", type=float, default=5e-4)
    ap.add_argument("--warmup", type=int, default=50)
    ap.add_argument("--ema", type=float, default=0.998)
    ap.add_argument("--jitter", type=float, default=0.1)
    ap.add_argument("--distil", type=float, default=1.0)
    ap.add_argument("--logits", type=float, default=1.0)
    ap.add_argument("--focal", type=float, default=0.25)
    ap.add_argument("--pool", type=int, default=4096)
    ap.add_argument("--threads", type=int, default=5)
    ap.add_argument("--renderers", type=int, default=2)
    ap.add_argument("--keep", type=int, default=10, help="newest shards each renderer leaves on disk")
    ap.add_argument("--per-shard", type=int, default=256)
    ap.add_argument("--seed", type=int, default=700)
    ap.add_argument("--real", type=float, default=0.35)
    ap.add_argument("--clutter", type=float, default=0.4)
    ap.add_argument("--small", type=float, default=0.12)
    ap.add_argument("--negatives", type=float, default=0.3)
    ap.add_argument("--shoal", type=float, default=0.4)
    ap.add_argument("--heldout-fish", type=int, default=160)
    ap.add_argument("--heldout-empty", type=int, default=100)
    ap.add_argument("--validation", type=int, default=300)
    args = ap.parse_args()
    if args.best:
        best_weights(args.run, args.best)
    else:
        if not args.teacher:
            ap.error("--teacher is needed to train")
        if args.start and args.rounds and ";" in args.rounds.strip(";"):
            ap.error("--start trains one round: give --rounds one set of widths")
        if args.stem == 4 and not args.start:
            ap.error("--stem 4 needs --start")
        train(args)


if __name__ == "__main__":
    main()
