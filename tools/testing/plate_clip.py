"""Writes a plate video of the plate renderer's held-out configuration with
OpenCV's writer, and its truth beside it.

    python3 plate_clip.py OUT.avi --rows 4 --cols 6 --frames 200 --fps 25 --seed 7
        [--empty 5] [--rim 7] [--flashes 60,140] [--rest WELL:SECONDS] [--still 3,8] [--source 1920x1080]

OUT.avi is Motion JPEG at full quality (every frame a key frame, so seeks are cheap). OUT.truth.json holds the tracking arena list in
percent of the source frame (what a task's "tracking_arenas_json" holds) and,
per frame and well, whether a larva is there, whether it moves, and its head,
centre and tail in source pixels. With --source the canvas picture is scaled
up uniformly onto a larger frame, so the run has to prepare the canvas video.
"""
import argparse
import json
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
import render_plate  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--rows", type=int, default=4)
    ap.add_argument("--cols", type=int, default=6)
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--fps", type=float, default=25.0)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--config", default="heldout")
    ap.add_argument("--empty", default="")
    ap.add_argument("--rim", default="")
    ap.add_argument("--flashes", default="")
    ap.add_argument("--rest", action="append", default=[])
    ap.add_argument("--still", default="")
    ap.add_argument("--source", default="")
    a = ap.parse_args()
    ints = lambda s: [int(v) for v in s.split(",") if v != ""]  # noqa: E731
    rest = {int(k): float(v) for k, v in (r.split(":") for r in a.rest)}
    clip, wells, truth, _ = render_plate.render_clip(a.config, a.seed, a.rows, a.cols, a.frames, a.fps,
                                                     empty=ints(a.empty), rim=ints(a.rim),
                                                     flashes=set(ints(a.flashes)), rest_first=rest,
                                                     still=set(ints(a.still)))
    W, H = render_plate.W, render_plate.H
    if a.source:
        sw, sh = (int(v) for v in a.source.split("x"))
        scale = min(W / sw, H / sh)
        rw, rh = round(sw * scale), round(sh * scale)
        ox, oy = (W - rw) // 2, (H - rh) // 2
    else:
        sw, sh, scale, ox, oy, rw, rh = W, H, 1.0, 0, 0, W, H

    def to_source(p):
        return [(p[0] - ox) * sw / rw, (p[1] - oy) * sh / rh]

    writer = cv2.VideoWriter(a.out, cv2.VideoWriter_fourcc(*"MJPG"), a.fps, (sw, sh))
    writer.set(cv2.VIDEOWRITER_PROP_QUALITY, 100)
    if not writer.isOpened():
        raise SystemExit("cannot open the video writer")
    for f in range(a.frames):
        frame = clip[f]
        if a.source:
            frame = cv2.resize(frame[oy:oy + rh, ox:ox + rw], (sw, sh), interpolation=cv2.INTER_CUBIC)
        writer.write(cv2.cvtColor(frame, cv2.COLOR_GRAY2BGR))
    writer.release()
    arenas = []
    for arena, w in zip(render_plate.arenas(wells), wells):
        x0, y0 = to_source([w["cx"] - w["r"], w["cy"] - w["r"]])
        x1, y1 = to_source([w["cx"] + w["r"], w["cy"] + w["r"]])
        arena["rect"] = dict(x=100.0 * x0 / sw, y=100.0 * y0 / sh, width=100.0 * (x1 - x0) / sw,
                             height=100.0 * (y1 - y0) / sh)
        arenas.append(arena)
    frames = []
    for rows in truth:
        out = []
        for t in rows:
            if t["visible"]:
                t = dict(t, head=to_source(t["head"]), center=to_source(t["center"]), tail=to_source(t["tail"]),
                         length=t["length"] * sw / rw)
            out.append(t)
        frames.append(out)
    with open(os.path.splitext(a.out)[0] + ".truth.json", "w") as f:
        json.dump(dict(width=sw, height=sh, fps=a.fps, frames=a.frames, arenas=arenas, truth=frames), f)


if __name__ == "__main__":
    main()
