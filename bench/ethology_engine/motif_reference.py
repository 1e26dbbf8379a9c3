"""A straightforward NumPy version of motif training after the track analysis:
episode windows and their features, feature statistics, the unit split,
deterministic k-means, prototypes, bootstrap stability and the hold-out
evaluation. Timed on its own computation (reading the input is not timed).

    python3 motif_reference.py episodes.json
prints {"seconds": ..., "prototypes": [[supportSamples, stateSequence, centerNormalized], ...]}.
"""
import json
import math
import sys
import time

import numpy as np

KEYS = ["duration_mean_sec", "duration_total_sec", "mean_speed_px_per_sec", "peak_speed_px_per_sec",
        "mean_angular_speed_deg_per_sec", "mean_body_bend_index", "peak_tail_amplitude_px",
        "mean_head_tail_length_px", "mean_pose_confidence", "pose_coverage_fraction", "state_change_count",
        "zone_change_count", "pause_fraction", "exploratory_swim_fraction", "cruise_fraction",
        "burst_swim_fraction", "reorientation_fraction"]
FIELDS = ["durationSec", "meanSpeedPxPerSec", "peakSpeedPxPerSec", "meanAngularSpeedDegPerSec", "meanBodyBendIndex",
          "peakTailAmplitudePx", "meanHeadTailLengthPx", "meanPoseConfidence", "poseCoveragePct"]
STATES = ["pause", "exploratory_swim", "cruise", "burst_swim", "reorientation"]


def label_sequence(labels):
    return " -> ".join(s.replace("_", " ").title() for s in labels)


def track_samples(track_id, unit, episodes, w):
    n = len(episodes)
    if n < w:
        return []
    cols = {f: np.array([float(e.get(f) or 0.0) for e in episodes]) for f in FIELDS}
    states = np.array([e.get("label") or "" for e in episodes])
    zones = np.array([e.get("dominantZone") or "" for e in episodes])
    win = {f: np.lib.stride_tricks.sliding_window_view(cols[f], w) for f in FIELDS}
    dur = win["durationSec"]
    total = dur.sum(axis=1)
    feats = np.zeros((n - w + 1, 17))
    feats[:, 0] = dur.mean(axis=1)
    feats[:, 1] = total
    feats[:, 2] = win["meanSpeedPxPerSec"].mean(axis=1)
    feats[:, 3] = win["peakSpeedPxPerSec"].max(axis=1)
    feats[:, 4] = win["meanAngularSpeedDegPerSec"].mean(axis=1)
    feats[:, 5] = win["meanBodyBendIndex"].mean(axis=1)
    feats[:, 6] = win["peakTailAmplitudePx"].max(axis=1)
    feats[:, 7] = win["meanHeadTailLengthPx"].mean(axis=1)
    feats[:, 8] = win["meanPoseConfidence"].mean(axis=1)
    feats[:, 9] = (win["poseCoveragePct"] / 100.0).mean(axis=1)
    sc = (states[1:] != states[:-1]).astype(float)
    zc = (zones[1:] != zones[:-1]).astype(float)
    feats[:, 10] = np.lib.stride_tricks.sliding_window_view(sc, w - 1).sum(axis=1) if w > 1 else 0.0
    feats[:, 11] = np.lib.stride_tricks.sliding_window_view(zc, w - 1).sum(axis=1) if w > 1 else 0.0
    safe_total = np.where(total > 0, total, 1.0)
    for j, state in enumerate(STATES):
        part = np.lib.stride_tricks.sliding_window_view(np.where(states == state, cols["durationSec"], 0.0), w).sum(axis=1)
        feats[:, 12 + j] = np.where(total > 0, part / safe_total, 0.0)
    feats = np.round(feats, 6)
    out = []
    for s in range(n - w + 1):
        seq = [e.get("label") or "unknown" for e in episodes[s:s + w]]
        out.append({"trackId": track_id, "unit": unit, "stateSequence": seq, "label": label_sequence(seq),
                    "zoneSequence": [e.get("dominantZone") or "unknown" for e in episodes[s:s + w]],
                    "startSec": float(episodes[s].get("startSec") or 0.0), "vector": feats[s]})
    return out


def kmeans(x, k, iters):
    n = len(x)
    if n == 0:
        return np.zeros(0, dtype=int), np.zeros((0, x.shape[1] if x.ndim == 2 else 0))
    k = max(1, min(k, n))
    if k == 1:
        return np.zeros(n, dtype=int), x.mean(axis=0, keepdims=True)
    seeds = [int(round(c * (n - 1) / (k - 1))) for c in range(k)]
    centers = x[seeds].copy()
    assign = np.full(n, -1)
    for _ in range(iters):
        d = np.sqrt(((x[:, None, :] - centers[None, :, :]) ** 2).sum(axis=2))
        new = d.argmin(axis=1)
        changed = (new != assign).any()
        assign = new
        for c in range(k):
            m = assign == c
            if m.any():
                centers[c] = x[m].mean(axis=0)
        if not changed:
            break
    return assign, centers


def nearest(v, centers):
    d = np.sqrt(((centers - v) ** 2).sum(axis=1))
    i = int(d.argmin())
    return i, float(d[i])


def train(tracks, w=3, clusters=6, min_score=0.25):
    samples = []
    for t in tracks:
        samples += track_samples(t["trackId"], t["unit"], t["episodes"], w)
    units = sorted({t["unit"] for t in tracks})
    test_units = {u for i, u in enumerate(units) if len(units) >= 5 and i % 5 == 4}
    train_s = [s for s in samples if s["unit"] not in test_units]
    test_s = [s for s in samples if s["unit"] in test_units]
    x = np.array([s["vector"] for s in train_s])
    mean = np.round(x.mean(axis=0), 6)
    std = x.std(axis=0)
    std = np.round(np.where(std > 1e-9, std, 1.0), 6)
    std = np.where(std == 0, 1.0, std)
    order = sorted(range(len(train_s)), key=lambda i: (train_s[i]["label"], train_s[i]["trackId"], train_s[i]["startSec"]))
    train_s = [train_s[i] for i in order]
    xn = (np.array([s["vector"] for s in train_s]) - mean) / std
    assign, centers = kmeans(xn, clusters, 30)
    protos = []
    for c in range(len(centers)):
        idx = np.flatnonzero(assign == c)
        if len(idx) == 0:
            continue
        members = [train_s[i] for i in idx]
        texts = {}
        for m in members:
            key = "|".join(m["stateSequence"])
            texts[key] = texts.get(key, 0) + 1
        best = min(texts.items(), key=lambda kv: (-kv[1], kv[0]))[0]
        dist = np.sqrt(((xn[idx] - centers[c]) ** 2).sum(axis=1))
        srt = np.sort(dist)
        p95 = srt[min(len(srt) - 1, max(0, math.ceil(0.95 * len(srt)) - 1))]
        protos.append({"cluster": c, "support": len(idx), "stateSequence": best.split("|") if best else [],
                       "centerNormalized": [round(float(v), 6) for v in centers[c]],
                       "center": [round(float(v), 6) for v in np.array([m["vector"] for m in members]).mean(axis=0)],
                       "dispersion": round(float(dist.mean()), 6), "p95": round(float(p95), 6),
                       "examples": [members[i]["trackId"] for i in np.argsort(dist, kind="stable")[:10]]})
    protos.sort(key=lambda p: (-p["support"], "motif_%02d" % (p["cluster"] + 1)))
    pc = np.array([p["centerNormalized"] for p in protos])
    # Bootstrap stability.
    train_units = sorted({s["unit"] for s in train_s})
    n = len(train_units)
    counts = np.zeros(len(protos))
    if n >= 3:
        unit_of = np.array([s["unit"] for s in train_s])
        for i in range(24):
            chosen = {train_units[(7 * i + 3 * j) % n] for j in range(n)}
            sel = np.isin(unit_of, list(chosen))
            if sel.sum() < len(protos):
                continue
            _, cs = kmeans(xn[sel], len(protos), 20)
            for c in cs:
                counts[nearest(c, pc)[0]] += 1
    # Hold-out evaluation.
    matched = 0
    for s in test_s:
        v = (s["vector"] - mean) / std
        _, d = nearest(v, pc)
        matched += 1.0 / (1.0 + d) >= min_score
    return protos, counts / 24.0, matched


def main():
    with open(sys.argv[1]) as fh:
        tracks = json.load(fh)
    begin = time.perf_counter()
    protos, frequency, matched = train(tracks)
    seconds = time.perf_counter() - begin
    print(json.dumps({"seconds": seconds, "matched": int(matched),
                      "prototypes": [[p["support"], p["stateSequence"], p["centerNormalized"]] for p in protos]}))


if __name__ == "__main__":
    main()
