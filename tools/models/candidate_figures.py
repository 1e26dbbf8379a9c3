"""Held-out renderer figures of a candidate detector file at the ZFD2R1
profile's settings, scored as models_tests scores the shipped one: the same
frames (heldout.py, 160 with fish and 100 with distractors only), the built
detection core, greedy matching in the detector's order at an overlap of at
least 0.5, and false detections per 100 distractor frames.

    python3 candidate_figures.py FILE.onnx [--local build/runtime/local] [--frames DIR]
                                 [--profile zorvela-fish-detector-zfd2r1]

With --frames, the rendered frames are kept in (or read back from) DIR.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def iou(a, b):
    x1, y1, x2, y2 = max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3])
    i = max(0.0, x2 - x1) * max(0.0, y2 - y1)
    return i / max((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - i, 1e-9)


def score(frames, detections):
    truths = found = dets = empty_frames = empty_dets = 0
    for frame, xywh in zip(frames, detections):
        if frame["distractor"]:
            empty_frames += 1
            empty_dets += len(xywh)
            continue
        truth = frame["boxes"]
        truths += len(truth)
        dets += len(xywh)
        used = [False] * len(truth)
        for cx, cy, w, h in xywh:
            box = [cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2]
            best, best_iou = -1, 0.5
            for i, g in enumerate(truth):
                v = iou(box, g)
                if not used[i] and v >= best_iou:
                    best, best_iou = i, v
            if best >= 0:
                used[best] = True
                found += 1
    return {"recall": found / max(1, truths), "found": found, "truths": truths,
            "precision": found / dets if dets else 1.0, "detections": dets,
            "false_per_100": 100.0 * empty_dets / max(1, empty_frames), "distractor_detections": empty_dets,
            "distractor_frames": empty_frames}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("detector")
    ap.add_argument("--local", default=os.path.join(ROOT, "build", "runtime", "local"))
    ap.add_argument("--frames", default=None)
    ap.add_argument("--profile", default="zorvela-fish-detector-zfd2r1")
    args = ap.parse_args()
    sys.path.insert(0, args.local)
    import detection_core as dc

    folder = args.frames or tempfile.mkdtemp()
    if not os.path.exists(os.path.join(folder, "manifest.json")):
        os.makedirs(folder, exist_ok=True)
        subprocess.run([sys.executable, os.path.join(HERE, "heldout.py"), folder, "160", "100"], check=True)
    frames = json.load(open(os.path.join(folder, "manifest.json")))["frames"]

    config = dc._profile_config(args.profile, None, 1)
    tmp = tempfile.mkdtemp()
    dst = os.path.join(tmp, os.path.basename(config["model_path"]))
    shutil.copy(args.detector, dst)
    config["model_path"] = dst
    config.pop("expected_model_sha256", None)
    config.pop("expected_model_bytes", None)
    config["device"] = "cpu"
    config["full_pass_interval"] = 1  # unrelated frames: every view of each
    det = dc.load_detection_core(config)
    conf = config["confidence_threshold"]
    detections = []
    start = time.time()
    for f in frames:
        raw = np.fromfile(os.path.join(folder, f["file"]), np.uint8).reshape(f["height"], f["width"], 3)
        detections.append([tuple(b) for b in det.predict(raw, conf)[0].boxes.xywh])
    s = score(frames, detections)
    print(f"[ held-out ] {args.profile} with {os.path.basename(args.detector)}: recall {s['recall']:.4f} "
          f"({s['found']}/{s['truths']}), precision {s['precision']:.4f} ({s['found']}/{s['detections']}), "
          f"{s['false_per_100']:.2f} false detections per 100 distractor frames "
          f"({s['distractor_detections']} in {s['distractor_frames']}); {time.time() - start:.0f} s", flush=True)
    shutil.rmtree(tmp)
    if not args.frames:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
