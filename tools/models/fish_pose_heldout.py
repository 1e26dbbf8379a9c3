"""Held-out clips for the template pose model: render.py's fish in the
held-out configuration (other backgrounds, noise and lengths than the shipped
data set), on straight, curved and turning paths, with the renderer's own
head and tail tip per frame. System interpreter, NumPy and ffmpeg only.

    python3 fish_pose_heldout.py OUT_DIR [CLIPS]

writes clip-NN.avi and clip-NN.json ({"frames": [{"head", "tail_tip",
"centre", "length"}], "fps"}) per clip.
"""
import json
import math
import os
import subprocess
import sys

import numpy as np

import render

WIDTH, HEIGHT, FRAMES, FPS = 320, 240, 40, 20.0


def clip(seed):
    cfg = render.CONFIGS["heldout"]
    rng = np.random.default_rng(5000 + seed)
    bg = render.background(rng, HEIGHT, WIDTH, cfg, "top")
    p = render.fish_params(rng, cfg, "top", HEIGHT, WIDTH, length=float(rng.uniform(30.0, 100.0)))
    p["bright"] = False
    p["contrast"] = max(p["contrast"], 60.0)
    x, y = rng.uniform(80, WIDTH - 80), rng.uniform(60, HEIGHT - 60)
    heading = rng.uniform(0, 2 * math.pi)
    speed = rng.uniform(1.5, 4.0)
    turn = [0.0, 0.04, -0.06, 0.12][seed % 4]
    frames, truth = [], []
    for f in range(FRAMES):
        heading += turn
        nx, ny = x + speed * math.cos(heading), y + speed * math.sin(heading)
        # Turn back from the walls.
        if not (40 < nx < WIDTH - 40 and 40 < ny < HEIGHT - 40):
            heading += math.pi / 2
            nx, ny = x + speed * math.cos(heading), y + speed * math.sin(heading)
        x, y = nx, ny
        p["heading"] = heading
        img = bg.copy()
        render.paint_fish(img, p, x, y)
        frames.append(render.finish(img, np.random.default_rng(seed * 977 + f), cfg))
        k = render.fish_keypoints(p, x, y)
        truth.append({"head": k["head"], "tail_tip": k["tail_tip"], "centre": (x, y), "length": p["L"]})
    return frames, truth


def main():
    out = sys.argv[1]
    clips = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    os.makedirs(out, exist_ok=True)
    for c in range(clips):
        frames, truth = clip(c)
        video = os.path.join(out, f"clip-{c:02d}.avi")
        cmd = ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{WIDTH}x{HEIGHT}",
               "-r", str(FPS), "-i", "-", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", video]
        subprocess.run(cmd, input=b"".join(np.ascontiguousarray(f).tobytes() for f in frames), check=True)
        with open(os.path.join(out, f"clip-{c:02d}.json"), "w", encoding="utf-8") as fh:
            json.dump({"fps": FPS, "frames": truth}, fh)


if __name__ == "__main__":
    main()
