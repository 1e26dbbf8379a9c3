# A straightforward NumPy version of the group comparison, for the benchmark:
# windows from the engine's frame features, pool normalisation, float32
# k-means driven by RandomState, and the rank tests. Prints the seconds of its
# own computation (not start-up, file reading or frame features) and the
# cluster assignments, which must equal the module's.
import json
import math
import sys
import time

import numpy as np

import ethology_engine as engine

STATES = ("pause", "burst_swim", "reorientation", "cruise")


def frames(path):
    ff, _ = engine.build_frame_features(engine.load_track_points(path))
    cols = np.array([[f.time_sec, f.x, f.y, f.speed_px_per_sec, f.angular_speed_deg_per_sec] for f in ff])
    return cols, [f.state_label for f in ff]


def windows(cols, states, window_sec=2.0, step_sec=0.5):
    t = cols[:, 0]
    out = []
    cursor = t[0]
    while cursor + window_sec <= t[-1] + 1e-06:
        lo, hi = np.searchsorted(t, cursor, "left"), np.searchsorted(t, cursor + window_sec, "left")
        if hi - lo >= 5:
            w = cols[lo:hi]
            s = states[lo:hi]
            n = hi - lo
            sp, ang = w[:, 3], w[:, 4]
            mean = sp.sum() / n
            std = math.sqrt(((sp - mean) ** 2).sum() / n) if n > 1 else 0.0
            trans = sum(1 for i in range(1, n) if s[i] != s[i - 1])
            dt = max(0.05, w[-1, 0] - w[0, 0]) if n > 1 else 1.0
            path = float(np.hypot(np.diff(w[:, 1]), np.diff(w[:, 2])).sum())
            net = math.hypot(w[-1, 1] - w[0, 1], w[-1, 2] - w[0, 2])
            straight = net / path if path > 0 else 1.0
            out.append([mean, std / mean if mean > 1e-09 else 0.0, sp.max(), ang.sum() / n, ang.max()]
                       + [s.count(name) / n for name in STATES] + [trans / dt, min(1.0, straight)])
        cursor += step_sec
    return out


def kmeans(X, k, n_init, max_iter, seed):
    n = X.shape[0]
    rng = np.random.RandomState(seed)
    best = (None, None, float("inf"))
    for _ in range(n_init):
        C = [X[rng.randint(0, n)]]
        for _ in range(k - 1):
            C_arr = np.array(C, dtype=np.float32)
            d = ((X[:, None, :] - C_arr[None, :, :]) ** 2).sum(axis=2).min(axis=1)
            total = float(d.sum())
            p = (d / total if total > 0 else np.full(n, 1.0 / n)).astype(np.float64)
            p /= p.sum()
            C.append(X[rng.choice(n, p=p)])
        C_arr = np.array(C, dtype=np.float32)
        for _ in range(max_iter):
            a = ((X[:, None, :] - C_arr[None, :, :]) ** 2).sum(axis=2).argmin(axis=1)
            new = np.array([X[a == j].mean(axis=0) if np.any(a == j) else C_arr[j] for j in range(k)], dtype=np.float32)
            if np.allclose(C_arr, new, rtol=1e-4, atol=1e-4):
                break
            C_arr = new
        inertia = float(((X[:, None, :] - C_arr[None, :, :]) ** 2).sum(axis=2).min(axis=1).sum())
        if inertia < best[2]:
            best = (a, C_arr, inertia)
    return best[0], best[1]


def mann_whitney(x, y):
    n1, n2 = len(x), len(y)
    values = np.concatenate([x, y])
    order = np.argsort(values, kind="stable")
    ranks = np.empty(n1 + n2)
    sorted_v = values[order]
    i = 0
    while i < len(sorted_v):
        j = i
        while j < len(sorted_v) and sorted_v[j] == sorted_v[i]:
            j += 1
        ranks[order[i:j]] = (i + 1 + j) / 2.0
        i = j
    u1 = ranks[:n1].sum() - n1 * (n1 + 1) / 2.0
    u = min(u1, n1 * n2 - u1)
    z = (u - n1 * n2 / 2.0) / math.sqrt(n1 * n2 * (n1 + n2 + 1) / 12.0)
    return max(1e-12, min(1.0, 2.0 * (1.0 - 0.5 * math.erfc(-abs(z) / math.sqrt(2)))))


files_a, files_b = json.load(open(sys.argv[1]))
loaded = [frames(f) for f in files_a + files_b]
start = time.perf_counter()
per_track = [windows(c, s) for c, s in loaded]
pool = np.array([v for w in per_track for v in w], dtype=np.float32)
means, stds = pool.mean(axis=0), pool.std(axis=0)
stds[stds < 1e-9] = 1.0
normed = (pool - means) / stds
k = min(12, len(pool) // 2)
assign, _ = kmeans(normed, k, 8, 150, 42)
bounds = np.cumsum([0] + [len(w) for w in per_track])
na = len(files_a)
track_means = [np.asarray(w, dtype=np.float64).mean(axis=0) for w in per_track]
for d in range(11):
    mann_whitney(np.array([m[d] for m in track_means[:na]]), np.array([m[d] for m in track_means[na:]]))
hist = [np.bincount(assign[bounds[i]:bounds[i + 1]], minlength=k) / (bounds[i + 1] - bounds[i]) for i in range(len(per_track))]
for c in range(k):
    mann_whitney(np.array([h[c] for h in hist[:na]]), np.array([h[c] for h in hist[na:]]))
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "assignments": [int(a) for a in assign]}))
