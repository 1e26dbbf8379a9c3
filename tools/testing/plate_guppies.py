"""The real guppy clip cut into a 4 x 4 plate of round wells, run through the
newer plate network's launched run, and one digest of the track files it
wrote: so that two builds that should track alike can be compared on real
light, noise and tank edges, not only on rendered larvae.

    python3 plate_guppies.py FOLDER LOCAL_DIR [--frames 60] [--data DIR]

FOLDER gets the clips and the runs' outputs; LOCAL_DIR is a build's folder
of modules (runtime/local). Two clips: the first frames scaled onto the
canvas itself (960 x 640, the run's own size, so no canvas video is
prepared) and the source frames uncut (2304 x 2304, scaled by the run).
"""
import argparse
import hashlib
import json
import os
import subprocess
import sys

import cv2
import numpy as np

W, H = 960, 640

RUN = r"""
import json, sys
import larva_plate_tracker as t
video, root, fish, arenas = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
task = dict(detector_device="cpu", detector_profile_id="zorvela-fry-plate-pose-v57", video_path=video,
            tracking_arenas_json=arenas, project_ident="guppies")
t.run_fry_plate_tracking(task_data=task, v2_root=root, fish_root=fish)
"""


def arenas(width, height, left, side):
    """4 x 4 wells over the square [left, left + side) of a width x height frame, in percent."""
    pitch = side / 4
    out = []
    for i in range(4):
        for j in range(4):
            label = f"{'ABCD'[i]}{j + 1}"
            x0, y0 = left + pitch * j + 2, pitch * i + 2
            out.append(dict(id=label, name=label, shape="circle", grid=dict(row=i, column=j),
                            rect=dict(x=100.0 * x0 / width, y=100.0 * y0 / height,
                                      width=100.0 * (pitch - 4) / width, height=100.0 * (pitch - 4) / height)))
    return out


def clips(folder, data, frames):
    source = os.path.join(data, "guppies-8.mp4")
    cap = cv2.VideoCapture(source)
    canvas_clip = os.path.join(folder, "canvas.avi")
    uncut_clip = os.path.join(folder, "uncut.avi")
    canvas = cv2.VideoWriter(canvas_clip, cv2.VideoWriter_fourcc(*"MJPG"), 5.0, (W, H))
    canvas.set(cv2.VIDEOWRITER_PROP_QUALITY, 100)
    uncut = None
    side, left = H, (W - H) // 2
    for _ in range(frames):
        ok, f = cap.read()
        if not ok:
            break
        if uncut is None:
            uncut = cv2.VideoWriter(uncut_clip, cv2.VideoWriter_fourcc(*"MJPG"), 5.0, (f.shape[1], f.shape[0]))
            uncut.set(cv2.VIDEOWRITER_PROP_QUALITY, 100)
            size = f.shape[1], f.shape[0]
        uncut.write(f)
        gray = cv2.cvtColor(f, cv2.COLOR_BGR2GRAY)
        picture = np.zeros((H, W), np.uint8)
        picture[:, left:left + side] = cv2.resize(gray, (side, side), interpolation=cv2.INTER_AREA)
        canvas.write(cv2.cvtColor(picture, cv2.COLOR_GRAY2BGR))
    canvas.release()
    if uncut is None:
        raise SystemExit(f"no frames read from {source}")
    uncut.release()
    return [(canvas_clip, arenas(W, H, left, side)), (uncut_clip, arenas(size[0], size[1], 0, size[0]))]


def digest(root):
    files = {}
    for base, _, names in os.walk(root):
        for n in names:
            if n.endswith(".track"):
                p = os.path.join(base, n)
                files[os.path.relpath(p, root)] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    text = "".join(f"{k} {v}\n" for k, v in sorted(files.items()))
    return f"{len(files)} files {hashlib.sha256(text.encode()).hexdigest()}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("folder")
    ap.add_argument("local")
    ap.add_argument("--frames", type=int, default=60)
    ap.add_argument("--data", default="/work/shared/data/real/guppies-8")
    a = ap.parse_args()
    os.makedirs(a.folder, exist_ok=True)
    env = dict(os.environ, PYTHONPATH=a.local, PYTHONDONTWRITEBYTECODE="1")
    for video, wells in clips(a.folder, a.data, a.frames):
        root = os.path.join(a.folder, os.path.splitext(os.path.basename(video))[0] + "-run")
        subprocess.run(["rm", "-rf", root], check=True)
        r = subprocess.run([sys.executable, "-c", RUN, video, root, a.local, json.dumps(wells)], env=env,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit(f"the run on {video} failed: {r.stderr[-2000:]}")
        print(os.path.basename(video), digest(root))


if __name__ == "__main__":
    main()
