"""How the shoal lane's linking sees an identity network's embeddings, on the
lane's own crops: the runtime's detection pass (its body detector, crops and
encoder, as the job driver runs it) on a clip whose reference positions name
each fish, then the embeddings of bodies that lie alone near one reference
fish, compared as linking compares them (the RMS of the raw difference over
every value, clamped to [0, 1]) and as the identity audit's stitching does
(the same over the first 16 values). For the model card and for choosing a
calibration: never for training.

    /usr/bin/python3 identity_spread.py MODEL.onnx [MODEL.onnx ...] --local BUILD/runtime/local
        [--guppies DIR] [--larvae 3,4] [--work DIR] [--contacts]

For each clip and network it prints, for pairs of one fish (up to 30 frames
apart) and pairs of two fish (in one frame): the 10th, 50th and 90th
percentile of the clamped RMS, the share of two-fish pairs at or below the
near-duplicate collapse (0.05) or at the clamp (1.0), and how often a
one-fish pair lies below a two-fish pair (the area under the curve) over all
values and over the first 16. Needs NumPy, python3-opencv and the built
runtime module.
"""
import argparse
import csv
import json
import math
import os
import shutil
import subprocess
import sys

import numpy as np

ENCODER = "zorvela-rodiza-v19-adult-shoal-side.onnx"
HERE = os.path.dirname(os.path.abspath(__file__))


def guppy_truth(folder):
    truth = {}
    with open(os.path.join(folder, "positions.csv")) as fh:
        for row in csv.DictReader(fh):
            # The lane numbers frames from 1.
            truth.setdefault(int(row["frame"]) + 1, []).append(
                ("guppy_%s" % row["fish"], float(row["x"]), float(row["y"]), float(row["length_px"])))
    return truth


def scene_truth(path):
    truth = {}
    with open(path) as fh:
        doc = json.load(fh)
    for frame in doc["truth"]:
        for f in frame["fish"]:
            if not f["visible"]:
                continue
            b = f["box"]
            truth.setdefault(frame["frame"] + 1, []).append(
                (f["identity"], f["x"], f["y"], max(b[2] - b[0], b[3] - b[1])))
    return truth


def detections(local, model, video, fish, work):
    """The runtime's detection pass with `model` as its encoder: frame, x, y, embedding."""
    root = os.path.join(work, "fish")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "detectors"))
    shutil.copyfile(model, os.path.join(root, "detectors", ENCODER))
    out = os.path.join(work, "detections.csv")
    sys.path.insert(0, local)
    import cv2
    import dedor_identity_runtime as di
    probe = cv2.VideoCapture(video)
    width, height = int(probe.get(cv2.CAP_PROP_FRAME_WIDTH)), int(probe.get(cv2.CAP_PROP_FRAME_HEIGHT))
    record = {"schema": "zorvela-arena-validation-v2", "status": "confirmed", "confirmed_by": "agent",
              "method": "agent_sparse_whole_video_preflight", "confirmed_at": "bench",
              "source_geometry": {"width_px": width, "height_px": height},
              "arena_rect_percent": {"x": 0, "y": 0, "width": 100, "height": 100}}
    task = {"video_path": video, "expected_animal_count": fish, "ramka": "0:0:100:100",
            "tracking_arena_validation_json": record, "tracking_subject_mode": "school",
            "experiment_scenario_id": "adult_dedor_side", "project_ident": "spread", "video_ident": "clip"}
    di.run_native_school_identity_video(task_data=task, fish_root=root, detections_path=out)
    rows = []
    with open(out) as fh:
        for row in csv.DictReader(fh):
            rows.append((int(float(row["frame"])), float(row["x"]), float(row["y"]),
                         np.array(json.loads(row["appearance_json"]), np.float64)))
    return rows


def named(rows, truth, contacts=False):
    """Embeddings of bodies that lie alone near one reference fish, with its
    name (with `contacts`: of bodies near one reference fish with another
    within a body length, where linking decides through a contact)."""
    out = []
    for frame, x, y, e in rows:
        fish = truth.get(frame, [])
        if not fish:
            continue
        d = [math.hypot(x - fx, y - fy) for _, fx, fy, _ in fish]
        k = int(np.argmin(d))
        length = fish[k][3]
        if d[k] > 0.5 * length:
            continue
        # Left out where another fish is within a body length: the body may hold both.
        if contacts != any(j != k and math.hypot(fish[k][1] - fx, fish[k][2] - fy) < length
                           for j, (_, fx, fy, _) in enumerate(fish)):
            continue
        out.append((frame, fish[k][0], e))
    return out


def rms(a, b):
    return np.minimum(1.0, np.sqrt(((a - b) ** 2).mean(-1)))


def auc(same, other):
    """How often a one-fish pair lies below a two-fish pair (ties half)."""
    s, o = np.sort(same), np.sort(other)
    below = np.searchsorted(o, s, side="right")
    at = below - np.searchsorted(o, s, side="left")
    return float(((len(o) - below) + 0.5 * at).sum() / max(1, len(s) * len(o)))


def pairs(items, lead=None, gap=30, limit=40000, seed=7):
    rng = np.random.default_rng(seed)
    frames = np.array([f for f, _, _ in items])
    names = np.array([n for _, n, _ in items])
    e = np.stack([v for _, _, v in items])
    if lead:
        e = e[:, :lead]
    i, j = np.triu_indices(len(items), 1)
    same = (names[i] == names[j]) & (np.abs(frames[i] - frames[j]) <= gap) & (frames[i] != frames[j])
    other = (names[i] != names[j]) & (frames[i] == frames[j])
    si, oi = np.where(same)[0], np.where(other)[0]
    if len(si) > limit:
        si = rng.choice(si, limit, replace=False)
    if len(oi) > limit:
        oi = rng.choice(oi, limit, replace=False)
    return rms(e[i[si]], e[j[si]]), rms(e[i[oi]], e[j[oi]])


def report(label, items):
    same, other = pairs(items)
    same16, other16 = pairs(items, lead=16)
    q = lambda v: "/".join("%.3f" % x for x in np.percentile(v, [10, 50, 90])) if len(v) else "-"
    print("%s: %d bodies; one fish %s, two fish %s (p10/p50/p90); two fish <= 0.05: %.3f, at 1.0: %.3f; "
          "AUC %.3f, first 16: %.3f (two fish %s)"
          % (label, len(items), q(same), q(other), np.mean(other <= 0.05) if len(other) else 0,
             np.mean(other >= 1.0) if len(other) else 0, auc(same, other), auc(same16, other16), q(other16)),
          flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("models", nargs="+")
    ap.add_argument("--local", required=True, help="the build's runtime/local (where the runtime modules are laid out)")
    ap.add_argument("--guppies", default="/work/shared/data/real/guppies-8")
    ap.add_argument("--larvae", default="3,4", help="seeds of the crowded generated larvae")
    ap.add_argument("--work", default="/tmp/identity-spread")
    ap.add_argument("--contacts", action="store_true",
                    help="also the bodies with another fish within a body length, apart from those alone")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    clips = []
    if a.guppies and os.path.exists(os.path.join(a.guppies, "guppies-8.mp4")):
        clips.append(("real guppies", os.path.join(a.guppies, "guppies-8.mp4"), 8, guppy_truth(a.guppies)))
    for seed in [s for s in a.larvae.split(",") if s]:
        name = "larvae" + seed
        video = os.path.join(a.work, name + ".mp4")
        if not os.path.exists(video):
            subprocess.run([sys.executable, os.path.join(HERE, "..", "testing", "school_scene.py"), a.work,
                            "--name", name, "--crowded", "--fish", "14", "--frames", "300", "--width", "524",
                            "--height", "338", "--merge-px", "5", "--seed", seed], check=True,
                           stdout=subprocess.DEVNULL)
        clips.append(("crowded larvae seed " + seed, video, 14, scene_truth(os.path.join(a.work, name + ".truth.json"))))
    for model in a.models:
        for label, video, fish, truth in clips:
            rows = detections(a.local, model, video, fish, a.work)
            report("%s, %s" % (os.path.basename(model), label), named(rows, truth))
            if a.contacts:
                report("%s, %s, in contact" % (os.path.basename(model), label), named(rows, truth, contacts=True))


if __name__ == "__main__":
    main()
