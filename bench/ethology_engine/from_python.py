"""Frame features and both episode builders called from Python, beside the
NumPy version of the same computation (frame_features_reference.py), both
timed in this process on the same generated fish.

    python3 from_python.py fish1.f64 [fish2.f64 ...]
Each file holds rows of 21 float64 values: frame, time, x, y, x_zone, y_zone,
head x/y, tail tip x/y, confidence, five tail points x, five tail points y.
Prints one JSON object with the best times of several rounds and the checks.
"""
import json
import sys
import time

import numpy as np

import ethology_engine as e
import frame_features_reference as reference

ROUNDS = 5


def load(path):
    raw = np.fromfile(path, dtype=np.float64).reshape(-1, 21)
    column = lambda k: np.ascontiguousarray(raw[:, k])
    frame = raw[:, 0].astype(np.int64)
    theirs = {"frame": frame, "time": column(1), "x": column(2), "y": column(3), "x_zone": column(4),
              "y_zone": column(5), "head_x": column(6), "head_y": column(7), "tail_x": column(8),
              "tail_y": column(9), "confidence": column(10),
              "tail_points_x": np.ascontiguousarray(raw[:, 11:16]), "tail_points_y": np.ascontiguousarray(raw[:, 16:21])}
    ours = {"frame": frame, "time_sec": theirs["time"], "x": theirs["x"], "y": theirs["y"],
            "x_zone": theirs["x_zone"], "y_zone": theirs["y_zone"], "head_x": theirs["head_x"],
            "head_y": theirs["head_y"], "tail_tip_x": theirs["tail_x"], "tail_tip_y": theirs["tail_y"],
            "native_pose_confidence": theirs["confidence"], "tail_points_x": theirs["tail_points_x"],
            "tail_points_y": theirs["tail_points_y"], "tail_points_semantics": "body_centerline"}
    return theirs, ours


def points_of(ours):
    n = len(ours["frame"])
    px, py = ours["tail_points_x"].tolist(), ours["tail_points_y"].tolist()
    lists = {k: ours[k].tolist() for k in ("frame", "time_sec", "x", "y", "x_zone", "y_zone", "head_x", "head_y",
                                            "tail_tip_x", "tail_tip_y", "native_pose_confidence")}
    return [e.TrackPoint(lists["frame"][i], lists["time_sec"][i], lists["x"][i], lists["y"][i], lists["x_zone"][i],
                         lists["y_zone"][i], None, head_x=lists["head_x"][i], head_y=lists["head_y"][i],
                         tail_tip_x=lists["tail_tip_x"][i], tail_tip_y=lists["tail_tip_y"][i], tail_points_x=px[i],
                         tail_points_y=py[i], tail_points_semantics="body_centerline",
                         native_pose_confidence=lists["native_pose_confidence"][i]) for i in range(n)]


def ours_on(points):
    features, _ = e.build_frame_features(points)
    return e.build_episodes(features), e.build_zone_episodes(features)


def timed(work, tracks):
    begin = time.perf_counter()
    for track in tracks:
        work(track)
    return time.perf_counter() - begin


def boundaries(episodes):
    return [(ep["startFrame"], ep["endFrame"], ep["label"]) for ep in episodes]


def main():
    tracks = [load(path) for path in sys.argv[1:]]
    theirs = [t for t, _ in tracks]
    ours = [o for _, o in tracks]
    points = [points_of(o) for o in ours]

    same = all(boundaries(m) == boundaries(rm) and boundaries(z) == boundaries(rz)
               for (m, z), (rm, rz) in ((ours_on(o), reference.run(t)) for o, t in zip(ours, theirs)))
    same_forms = all(ours_on(o) == ours_on(p) for o, p in zip(ours, points))
    episodes = sum(len(m) + len(z) for m, z in map(ours_on, ours))

    # Rounds alternate between the three, so that the machine's load falls on each alike.
    ours_s = numpy_s = points_s = float("inf")
    for _ in range(ROUNDS):
        ours_s = min(ours_s, timed(ours_on, ours))
        numpy_s = min(numpy_s, timed(reference.run, theirs))
        points_s = min(points_s, timed(ours_on, points))
    print(json.dumps({"fish": len(tracks), "frames": sum(len(o["frame"]) for o in ours), "episodes": episodes,
                      "ours_s": ours_s, "numpy_s": numpy_s, "points_s": points_s, "ratio": numpy_s / ours_s,
                      "points_ratio": numpy_s / points_s, "same_boundaries": same, "same_across_forms": same_forms}))


if __name__ == "__main__":
    main()
