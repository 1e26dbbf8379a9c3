"""A straightforward NumPy version of group pattern aggregation after the
track analysis: episode windows, nearest prototype with the score floor,
per-track rates, group summaries, the contrast against pooled controls and
profile similarity. Timed on its own computation (reading input is not timed).

    python3 group_reference.py input.json
prints {"seconds": ..., "rates": {trackId: {prototypeId: ratePerMin}}}.
"""
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from motif_reference import track_samples  # noqa: E402


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    t0 = time.perf_counter()
    keys = data["featureKeys"]
    mean = np.array([data["featureStats"][k]["mean"] for k in keys])
    std = np.array([data["featureStats"][k]["std"] for k in keys])
    std = np.where(std == 0, 1.0, std)
    ids = [p["prototypeId"] for p in data["prototypes"]]
    centers = np.array([p["centerNormalized"] for p in data["prototypes"]])
    rates, groups = {}, {}
    for t in data["tracks"]:
        samples = track_samples(t["trackId"], t["trackId"], t["episodes"], data["window"])
        counts = np.zeros(len(ids))
        if samples:
            x = (np.array([s["vector"] for s in samples]) - mean) / std
            d = np.sqrt(((x[:, None, :] - centers[None, :, :]) ** 2).sum(axis=2))
            best = d.argmin(axis=1)
            keep = 1.0 / (1.0 + d[np.arange(len(x)), best]) >= data["minScore"]
            counts = np.bincount(best[keep], minlength=len(ids)).astype(float)
        minutes = max(t["durationSec"] / 60.0, 1e-9)
        r = np.round(counts / minutes, 6)
        rates[t["trackId"]] = dict(zip(ids, r.tolist()))
        groups.setdefault(t["group"], []).append(r)
    summary = {g: (np.mean(v, axis=0), np.median(v, axis=0), np.std(v, axis=0)) for g, v in groups.items()}
    control = np.array(groups["control"])
    for g, v in groups.items():
        if g == "control":
            continue
        v = np.array(v)
        pooled = np.sqrt(((len(v) - 1) * v.var(axis=0, ddof=1) + (len(control) - 1) * control.var(axis=0, ddof=1))
                         / (len(v) + len(control) - 2))
        with np.errstate(divide="ignore", invalid="ignore"):
            _ = np.where(pooled > 0, (v.mean(axis=0) - control.mean(axis=0)) / pooled, np.nan)
    names = sorted(summary)
    for i in range(len(names)):
        for j in range(i + 1, len(names)):
            a, b = summary[names[i]][0], summary[names[j]][0]
            norm = np.linalg.norm(a) * np.linalg.norm(b)
            _ = float(a @ b / norm) if norm else 0.0
    seconds = time.perf_counter() - t0
    sys.stdout.write(json.dumps({"seconds": seconds, "rates": rates}))


if __name__ == "__main__":
    main()
