"""A straightforward NumPy version of supervised label fitting and detection
on episode-window samples already built: attaching the labels with the best
overlap, the train feature statistics, one prototype per label (centroids,
spread, nearest-rank p95 threshold, examples) and the frozen nearest-label
detection with its evidence. Timed on its own computation (reading the input
is not timed).

    python3 label_reference.py samples.json
prints {"seconds": ..., "labels": [...], "starts": [...]} of the detections.
"""
import json
import math
import sys
import time

import numpy as np


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    keys, train, detect, records = data["keys"], data["train"], data["detect"], data["records"]
    min_overlap, min_score = data["minOverlap"], data["minScore"]

    t0 = time.perf_counter()
    # label attachment: the record covering the largest share of each window
    by_track = {}
    for r in records:
        by_track.setdefault(r["trackId"], []).append(r)
    arrays = {t: (np.array([r["startSec"] for r in rs]), np.array([r["endSec"] for r in rs]), [r["label"] for r in rs])
              for t, rs in by_track.items()}
    labeled, labels = [], []
    for s in train:
        if s["trackId"] not in arrays:
            continue
        starts, ends, names = arrays[s["trackId"]]
        duration = max(0.000001, s["endSec"] - s["startSec"])
        overlap = np.maximum(0.0, np.minimum(s["endSec"], ends) - np.maximum(s["startSec"], starts))
        fraction = np.clip(overlap / duration, 0.0, 1.0)
        best = int(np.argmax(fraction))
        if fraction[best] > 0.0 and fraction[best] >= min_overlap:
            labeled.append(s["features"])
            labels.append(names[best])
    X = np.array(labeled)
    mean = np.round(X.mean(axis=0), 6)
    std = X.std(axis=0)
    std = np.round(np.where(std > 1e-9, std, 1.0), 6)
    std = np.where(std == 0.0, 1.0, std)
    Z = (X - mean) / std
    y = np.array(labels)
    distinct, counts = np.unique(y, return_counts=True)
    order = sorted(range(len(distinct)), key=lambda i: (-counts[i], distinct[i]))
    prototypes = []
    for i in order:
        label = str(distinct[i])
        members = Z[y == label]
        raw = X[y == label]
        center = members.mean(axis=0)
        distances = np.sqrt(((members - center) ** 2).sum(axis=1))
        n = len(distances)
        p95 = np.sort(distances)[min(n - 1, max(0, math.ceil(0.95 * n) - 1))]
        nearest = np.argsort(distances, kind="stable")[:10]
        prototypes.append({
            "labelPrototypeId": "label_" + label, "label": label, "supportSamples": int(n),
            "center": dict(zip(keys, np.round(raw.mean(axis=0), 6).tolist())),
            "centerNormalized": np.round(center, 6).tolist(),
            "dispersion": round(float(distances.mean()), 6),
            "detectionThreshold": {"score": round(1.0 / (1.0 + p95), 6), "distance": round(float(p95), 6)},
            "examples": nearest.tolist()})

    # detection: every window against the frozen centres
    C = np.array([p["centerNormalized"] for p in prototypes])
    D = (np.array([s["features"] for s in detect]) - mean) / std
    dist = np.sqrt(((D[:, None, :] - C[None, :, :]) ** 2).sum(axis=2))
    best = dist.argmin(axis=1)
    best_distance = dist[np.arange(len(best)), best]
    score = 1.0 / (1.0 + best_distance)
    detections = []
    for k in np.nonzero(score >= min_score)[0]:
        p = prototypes[best[k]]
        s = detect[k]
        detections.append({
            "labelPrototypeId": p["labelPrototypeId"], "label": p["label"], "trackId": s["trackId"],
            "score": round(float(score[k]), 3), "distance": round(float(best_distance[k]), 6),
            "startSec": s["startSec"], "endSec": s["endSec"],
            "evidence": ["nearest accepted-label prototype " + p["labelPrototypeId"],
                         "normalized distance %.3f" % best_distance[k]]})
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "labels": [d["label"] for d in detections],
                      "starts": [d["startSec"] for d in detections]}))


if __name__ == "__main__":
    main()
