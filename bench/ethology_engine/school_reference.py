"""A straightforward NumPy version of the per-frame school metrics: velocities
per identity, centroid, nearest neighbours, pair distances, radius of
gyration, the hull area through scipy's ConvexHull, single-linkage components,
polarization and milling. Timed on its own computation (reading the track file
is not timed).

    python3 school_reference.py track.json threshold_px
prints {"seconds": ..., "frames": [[frame, nearest, pairs, gyration, hull, components, polarization, milling], ...]}.
"""
import json
import sys
import time

import numpy as np
from scipy.spatial import ConvexHull, QhullError


def hull_area(points):
    distinct = np.unique(points, axis=0)
    if len(distinct) < 3:
        return 0.0
    try:
        return float(ConvexHull(distinct).volume)
    except QhullError:  # collinear: no area
        return 0.0


def components(dist, threshold):
    n = len(dist)
    unassigned = set(range(n))
    count = 0
    while unassigned:
        count += 1
        stack = [unassigned.pop()]
        while stack:
            i = stack.pop()
            linked = [j for j in unassigned if dist[i, j] <= threshold]
            for j in linked:
                unassigned.discard(j)
                stack.append(j)
    return count


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    threshold = float(sys.argv[2])
    t0 = time.perf_counter()
    frames, velocity = {}, {}
    for identity in doc["identities"]:
        rows = sorted(identity["track_data"], key=lambda r: r["num"])
        num = np.array([r["num"] for r in rows])
        t = np.array([r["time"] for r in rows])
        xy = np.array([[r["coord_x"], r["coord_y"]] for r in rows])
        v = np.diff(xy, axis=0) / np.diff(t)[:, None]
        key = identity["identityId"]
        for k in range(len(rows)):
            frames.setdefault(int(num[k]), []).append((key, xy[k]))
        for k in range(1, len(rows)):
            velocity[(key, int(num[k]))] = v[k - 1]
    out = []
    for frame in sorted(frames):
        items = frames[frame]
        if len(items) < 2:
            continue
        pts = np.array([p for _, p in items])
        c = pts.mean(axis=0)
        d = np.sqrt(((pts[:, None, :] - pts[None, :, :]) ** 2).sum(axis=2))
        n = len(pts)
        nearest = np.where(np.eye(n, dtype=bool), np.inf, d).min(axis=1).mean()
        pairs = d[np.triu_indices(n, 1)].mean()
        rel = pts - c
        radii = np.sqrt((rel ** 2).sum(axis=1))
        gyration = float(np.sqrt((radii ** 2).mean()))
        vs = [velocity.get((key, frame)) for key, _ in items]
        moving = [(i, v) for i, v in enumerate(vs) if v is not None and np.hypot(v[0], v[1]) > 1e-9]
        polarization = milling = None
        if moving:
            u = np.array([v / np.hypot(v[0], v[1]) for _, v in moving])
            polarization = float(np.hypot(*u.mean(axis=0)))
            idx = np.array([i for i, _ in moving])
            r = radii[idx]
            keep = r > 1e-9
            if keep.any():
                terms = (rel[idx][keep, 0] / r[keep]) * u[keep, 1] - (rel[idx][keep, 1] / r[keep]) * u[keep, 0]
                milling = float(abs(terms.mean()))
        out.append([frame, round(float(nearest), 3), round(float(pairs), 3), round(gyration, 3), round(hull_area(pts), 3),
                    components(d, threshold), None if polarization is None else round(polarization, 6),
                    None if milling is None else round(milling, 6)])
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "frames": out}))


if __name__ == "__main__":
    main()
