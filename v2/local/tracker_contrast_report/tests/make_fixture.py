"""Writes a small comparison project: old tracks (legacy literal rows), new
tracks (JSON documents with raw and analysis positions), a frozen motif model
trained by the behaviour engine on other tracks, and the mapping file.

Usage: make_fixture.py ROOT
"""
import json
import math
import os
import sys

import ethology_engine as e

FPS = 25.0


def path_of(stretches, phase):
    """x positions per frame: (frames, px per frame) stretches in turn, a gentle sway in y."""
    out, x = [], 100.0
    for frames, step in stretches:
        for _ in range(frames):
            x += step
            out.append((x, 200.0 + 8.0 * math.sin(len(out) / 9.0 + phase)))
    return out


def kind(group, i):
    slow, fast = {"ctl": (1.2, 7.0), "drug": (0.6, 9.5), "wash": (1.6, 5.5)}[group]
    base = [(30, 0.0), (50, slow), (20, fast), (25, 0.0), (45, slow * 1.5)]
    return base * (4 + i % 2)


def legacy_rows(points):
    rows = []
    for f, (x, y) in enumerate(points, start=1):
        rows.append({"num": f, "time": round((f - 1) / FPS, 5), "x": round(x, 3), "y": round(y, 3)})
    return rows


def new_rows(points, i):
    rows, ax, ay = [], points[0][0], points[0][1]
    for f, (x, y) in enumerate(points, start=1):
        jitter = 0.3 * math.sin(f * 1.7 + i)
        ax += 0.9 * (x - ax)
        ay += 0.9 * (y - ay)
        row = {"num": f, "time": round((f - 1) / FPS, 5), "x": round(ax, 3), "y": round(ay, 3),
               "analysis_x": round(ax, 3), "analysis_y": round(ay, 3), "qc_status": "valid",
               "measurement_contract": "zorvela-track-measure-v2", "filter_version": "responsive-kalman-v1",
               "detector_runtime_backend": "cpu"}
        if f % 37 == 0:
            row.update(qc_status="missing", detection="no_detection")
        else:
            row.update(raw_x=round(x + jitter, 3), raw_y=round(y - jitter, 3))
            if f % 23 == 0:
                row["qc_status"] = "suspect"
        rows.append(row)
    return rows


def write_legacy(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        for row in rows:
            f.write(repr(row) + ",\n")


def write_json(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"schema": "zorvela-track-v2", "track_data": rows}, f)


def main():
    root = sys.argv[1]
    old_root, new_root = os.path.join(root, "old_tracks"), os.path.join(root, "new_tracks")
    for d in (old_root, new_root, os.path.join(root, "old_project"), os.path.join(root, "new_project"),
              os.path.join(root, "train")):
        os.makedirs(d, exist_ok=True)
    videos = []
    specs = [("ctl", 0), ("ctl", 1), ("drug", 0), ("drug", 1), ("wash", 0), ("wash", 1)]
    for n, (group, i) in enumerate(specs):
        points = path_of(kind(group, i), n)
        old_id, new_id = "old_%s_%d" % (group, i), "new-%d" % (n + 1)
        write_legacy(os.path.join(old_root, old_id + ".track"), legacy_rows(points))
        write_json(os.path.join(new_root, new_id + ".track"), new_rows(points, n))
        videos.append({"oldVideoId": old_id, "newVideoId": new_id, "oldGroupId": "g-" + group,
                       "newGroupId": "n-" + group, "filename": "%s_fish%d.avi" % (group, i), "tank": "T%d" % n})
    videos.append({"oldVideoId": "old_rejected", "newVideoId": "new-rejected", "reviewNote": "bubbles"})
    groups = [{"oldGroupId": "g-ctl", "newGroupId": "n-ctl", "name": "Контроль", "role": "control"},
              {"oldGroupId": "g-drug", "newGroupId": "n-drug", "name": "drug", "role": "treated"},
              {"oldGroupId": "g-wash", "newGroupId": "n-wash", "name": "washout", "role": "treated"}]
    mapping = {"groups": groups, "videos": videos,
               "oldProject": {"path": os.path.join(root, "old_project"), "name": "old"},
               "newProject": {"path": os.path.join(root, "new_project"), "name": "new"}}
    with open(os.path.join(root, "mapping.json"), "w", encoding="utf-8") as f:
        f.write("\ufeff" + json.dumps(mapping, ensure_ascii=False, indent=1))

    files, names = [], []
    for n, (group, i) in enumerate([("ctl", 2), ("drug", 2), ("wash", 2), ("ctl", 3)]):
        p = os.path.join(root, "train", "t%d.track" % n)
        write_legacy(p, legacy_rows(path_of(kind(group, i), n + 10)))
        files.append(p)
        names.append("t%d" % n)
    trained = e.train_behavior_model({"trackFiles": files, "trackIds": names, "clusterCount": 4})
    with open(os.path.join(root, "model.json"), "w", encoding="utf-8") as f:
        json.dump(trained["model"], f, indent=2, ensure_ascii=False)


if __name__ == "__main__":
    main()
