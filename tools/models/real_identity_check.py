"""Nearest-neighbour identification of the shoal identity network on crops
of a real clip whose reference positions name each fish: for the model
card, never for training.

    python3 real_identity_check.py MODEL.onnx CLIP.mp4 POSITIONS.csv [--frames 12]

POSITIONS.csv has the columns frame, fish, x, y (from frame 0). The clip's
background is the median of frames spread over it; each fish's body is the
part darker or brighter than the background around its reference position
in frames spread over the clip, cut as the runtime cuts bodies. The first
two crops of each fish are its gallery, the others the queries; a fish
closer to another than a body length in a frame is left out there. Needs
NumPy and python3-opencv (its dnn module runs the network).
"""
import argparse
import csv
import math

import cv2
import numpy as np

import identity_crops
import train_identity


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("clip")
    ap.add_argument("positions")
    ap.add_argument("--frames", type=int, default=12)
    ap.add_argument("--save-crops", help="PNG of the crops, one row per fish (to look at them)")
    a = ap.parse_args()
    where = {}
    lengths = []
    with open(a.positions) as fh:
        for row in csv.DictReader(fh):
            where.setdefault(int(row["frame"]), {})[int(row["fish"])] = (float(row["x"]), float(row["y"]))
            if row.get("length_px"):
                lengths.append(float(row["length_px"]))
    body = float(np.median(lengths)) if lengths else 40.0
    cap = cv2.VideoCapture(a.clip)
    frames = []
    while True:
        ok, img = cap.read()
        if not ok:
            break
        frames.append(img)
    background = np.median(np.stack(frames[::max(1, len(frames) // 25)]), axis=0).astype(np.uint8)
    usable = sorted(f for f in where if f < len(frames))
    picks = [usable[int(i * (len(usable) - 1) / max(1, a.frames - 1))] for i in range(a.frames)]
    crops, labels = [], []
    for f in picks:
        diff = cv2.absdiff(frames[f], background).max(axis=2)
        diff = cv2.GaussianBlur(diff, (5, 5), 0)
        mask = (diff >= 14).astype(np.uint8) * 255
        count, comp = cv2.connectedComponents(mask)
        for fish, (x, y) in sorted(where[f].items()):
            if any(math.hypot(x - ox, y - oy) < body for g, (ox, oy) in where[f].items() if g != fish):
                continue
            r = int(1.5 * body)
            x0, y0 = max(0, int(x) - r), max(0, int(y) - r)
            window = comp[y0:int(y) + r, x0:int(x) + r]
            near = window[max(0, int(y) - y0 - 3):int(y) - y0 + 4, max(0, int(x) - x0 - 3):int(x) - x0 + 4]
            ids = near[near > 0]
            if ids.size == 0:
                continue
            part = ((window == np.bincount(ids).argmax()) * 255).astype(np.uint8)
            crops.append(identity_crops.appearance(np.ascontiguousarray(frames[f][y0:int(y) + r, x0:int(x) + r]), part))
            labels.append(fish)
    order = sorted(range(len(labels)), key=lambda i: (labels[i], i))
    crops = np.stack([crops[i] for i in order])
    labels = np.array([labels[i] for i in order])
    if a.save_crops:
        rows = [np.concatenate(list(crops[labels == k]), axis=1) for k in np.unique(labels)]
        width = max(r.shape[1] for r in rows)
        rows = [np.pad(r, ((0, 0), (0, width - r.shape[1]), (0, 0)), constant_values=127) for r in rows]
        cv2.imwrite(a.save_crops, np.concatenate(rows, axis=0))
    net = cv2.dnn.readNetFromONNX(a.model)
    net.setInput(train_identity.normalise(crops))
    embed = net.forward().reshape(len(labels), -1)
    e = embed / np.linalg.norm(embed, axis=1, keepdims=True)
    rank = np.zeros(len(labels), int)
    for k in np.unique(labels):
        idx = np.where(labels == k)[0]
        rank[idx] = np.arange(len(idx))
    gallery, queries = np.where(rank < 2)[0], np.where(rank >= 2)[0]
    best = gallery[np.argmax(e[queries] @ e[gallery].T, axis=1)]
    raw = crops.reshape(len(labels), -1).astype(np.float64)
    raw_best = gallery[np.argmin(((raw[queries][:, None] - raw[gallery][None]) ** 2).sum(-1), axis=1)]
    print("real crops: %d fish, %d queries; identification %.3f (raw pixels %.3f)"
          % (len(np.unique(labels)), len(queries), np.mean(labels[best] == labels[queries]),
             np.mean(labels[raw_best] == labels[queries])))


if __name__ == "__main__":
    main()
