"""Renders the held-out evaluation frames (configuration "heldout", seeds that
training never uses) for the models' evaluation test.

    python3 heldout.py OUTDIR FISH_FRAMES DISTRACTOR_FRAMES [VIEW]

Writes frame_<i>.bgr (raw 8-bit BGR rows) and manifest.json with, per frame,
its size, its fish boxes (corner form), its distractors (centre x, centre y
and size of each blob, thread, reflection, bubble or piece of debris) and
whether it is a distractor frame.
"""
import json
import multiprocessing as mp
import os
import sys

import render

SEED_BASE = 880_000_000  # far from every training seed
SIZES = [(480, 640), (512, 512), (360, 480), (600, 800), (432, 576)]


def one(args):
    i, distractor, view, out = args
    h, w = SIZES[i % len(SIZES)]
    img, boxes, things = render.render_frame(SEED_BASE + i, h, w, "heldout", view=view, distractor_only=distractor,
                                             with_distractors=True)
    with open(os.path.join(out, f"frame_{i}.bgr"), "wb") as f:
        f.write(img[:, :, ::-1].tobytes())
    return {"file": f"frame_{i}.bgr", "height": h, "width": w, "boxes": boxes, "things": [list(t) for t in things],
            "distractor": distractor}


def main():
    out, n_fish, n_distractor = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    views = [sys.argv[4]] if len(sys.argv) > 4 else ["side", "top"]
    jobs = [(i, i >= n_fish, views[i % len(views)], out) for i in range(n_fish + n_distractor)]
    with mp.Pool(min(4, os.cpu_count() or 1)) as pool:
        frames = pool.map(one, jobs)
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump({"frames": frames}, f)


if __name__ == "__main__":
    main()
