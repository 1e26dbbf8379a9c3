"""Smoke check of a plate network (either contract) on the real guppy clip cut
into wells: no real plate recording is at hand, so this shows what a
network makes of real light, noise and tank edges.

The first 60 frames, scaled to a 640 x 640 square on the canvas, are cut
into 4 x 4 round wells and compared with their median (a network of well
crops gets each well cut as the tracker cuts it); a well-frame shows a
body when four pixels of its body map reach probability 0.5 (a simple
decode, not the runtime's). A well-frame has a fish when a reference
position lies in it.

    python3 plate_real_check.py MODEL.onnx [MODEL.onnx ...] [--data /work/shared/data/real/guppies-8]
"""
import argparse
import csv
import os

import cv2
import numpy as np

import make_plate_pose
import make_plate_pose_v17 as v17
import onnx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("models", nargs="+")
    ap.add_argument("--data", default="/work/shared/data/real/guppies-8")
    ap.add_argument("--frames", type=int, default=60)
    a = ap.parse_args()
    cap = cv2.VideoCapture(os.path.join(a.data, "guppies-8.mp4"))
    frames = []
    side = make_plate_pose.H
    left = (make_plate_pose.W - side) // 2
    source = None
    for _ in range(a.frames):
        ok, f = cap.read()
        if not ok:
            break
        gray = cv2.cvtColor(f, cv2.COLOR_BGR2GRAY)
        source = gray.shape[1]
        canvas = np.zeros((make_plate_pose.H, make_plate_pose.W), np.uint8)
        canvas[:, left:left + side] = cv2.resize(gray, (side, side), interpolation=cv2.INTER_AREA)
        frames.append(canvas)
    if not frames:
        raise SystemExit(f"no frames read from {a.data}")
    frames = np.stack(frames)
    background = np.median(frames, axis=0).astype(np.uint8)
    pitch = side // 4
    wells = [dict(cx=left + pitch // 2 + pitch * j, cy=pitch // 2 + pitch * i, r=pitch // 2 - 2)
             for i in range(4) for j in range(4)]
    arena = make_plate_pose.arena_image(wells)
    scale = side / source
    fish = {}
    with open(os.path.join(a.data, "positions.csv")) as fh:
        for r in csv.DictReader(fh):
            fish.setdefault(int(r["frame"]), []).append((left + float(r["x"]) * scale, float(r["y"]) * scale))
    for path in a.models:
        net = cv2.dnn.readNetFromONNX(path)
        crops = onnx.load(path).graph.input[0].type.tensor_type.shape.dim[1].dim_value == 3
        disc = None
        if crops:
            # The well crops as the tracker cuts them, the well a disc of 0.86 of the crop.
            yy, xx = np.mgrid[0:v17.S, 0:v17.S]
            disc = np.hypot(xx - (v17.S - 1) / 2, yy - (v17.S - 1) / 2) < 0.43 * v17.S
        with_fish = fish_body = empty = empty_body = 0
        for f in range(len(frames)):
            if crops:
                sides = [max(8, int(round(w["r"] / 0.43))) for w in wells]
                net.setInput(np.stack([v17.planes(v17.crop(frames[f], w["cx"], w["cy"], s),
                                                  v17.crop(background, w["cx"], w["cy"], s))
                                       for w, s in zip(wells, sides)]))
                well_maps = net.forward()[:, 0] >= 0
            else:
                net.setInput(make_plate_pose.make_input(frames[f], background, arena))
                body_map = net.forward()[0, 0] >= 0
            for i, w in enumerate(wells):
                here = any(np.hypot(x - w["cx"], y - w["cy"]) < w["r"] for x, y in fish.get(f, []))
                if crops:
                    crop = well_maps[i] & disc
                else:
                    x0, y0, d = int(w["cx"] - w["r"]), int(w["cy"] - w["r"]), 2 * w["r"]
                    crop = body_map[y0:y0 + d, x0:x0 + d] & (arena[y0:y0 + d, x0:x0 + d] > 0)
                n, _, stats, _ = cv2.connectedComponentsWithStats(crop.astype(np.uint8), connectivity=8)
                body = n > 1 and stats[1:, cv2.CC_STAT_AREA].max() >= 4
                if here:
                    with_fish += 1
                    fish_body += body
                else:
                    empty += 1
                    empty_body += body
        print(f"{path}: a body in {fish_body} of {with_fish} well-frames with a fish, in {empty_body} of {empty} without")


if __name__ == "__main__":
    main()
