"""A straightforward NumPy version of the frame features and both episode
builders, timed on its own computation (reading the input is not timed).

    python3 frame_features_reference.py columns.json
prints {"seconds": ..., "motion": [[start, end, label], ...], "zone": [...]}.
"""
import json
import math
import sys
import time

import numpy as np

STATES = np.array(["pause", "reorientation", "burst_swim", "cruise", "exploratory_swim"])
ZONES = np.array(["unmapped_zone", "center_zone", "top_zone", "bottom_zone", "left_zone", "right_zone",
                  "top_left_zone", "top_right_zone", "bottom_left_zone", "bottom_right_zone"])


def pct(sorted_values, p, default):
    n = len(sorted_values)
    if n == 0:
        return default
    if n == 1:
        return float(sorted_values[0])
    pos = (n - 1) * max(0.0, min(100.0, p)) / 100.0
    lo, hi = math.floor(pos), math.ceil(pos)
    if lo == hi:
        return float(sorted_values[lo])
    w = pos - lo
    return float(sorted_values[lo] * (1.0 - w) + sorted_values[hi] * w)


def label_for_state(label):
    return label.replace("_", " ").title()


def features(c):
    frame, t, x, y = c["frame"], c["time"], c["x"], c["y"]
    hx, hy, tx, ty = c["head_x"], c["head_y"], c["tail_x"], c["tail_y"]
    px, py, conf = c["tail_points_x"], c["tail_points_y"], c["confidence"]
    n = len(frame)

    # Pose: every sample carries an anatomical head, tail tip and five-point centre line.
    ht = np.hypot(hx - tx, hy - ty)
    cl = np.hypot(np.diff(px, axis=1), np.diff(py, axis=1)).sum(axis=1)
    cl = np.where((cl <= 0) & (ht > 0), ht, cl)
    bend = np.where((ht > 1e-6) & (cl > 0), np.maximum(0.0, cl / np.where(ht > 0, ht, 1) - 1.0), 0.0)
    ax, ay = tx - hx, ty - hy
    al = np.hypot(ax, ay)
    dist = np.abs(ay[:, None] * px - ax[:, None] * py + (tx * hy - ty * hx)[:, None]) / np.where(al > 1e-9, al, 1)[:, None]
    amp = np.where(al > 1e-9, dist.max(axis=1), 0.0)
    pose_conf = np.clip(conf, 0.0, 1.0)
    has_pose = np.ones(n, dtype=bool)

    # Kinematics.
    seg = np.ones(n, dtype=bool)
    seg[1:] = np.diff(frame) > 1
    dt = np.ones(n)
    dt[1:] = np.maximum(1e-06, np.diff(t))
    dx = np.zeros(n)
    dy = np.zeros(n)
    dx[1:], dy[1:] = np.diff(x), np.diff(y)
    dist = np.hypot(dx, dy)
    speed = np.where(seg, 0.0, dist / dt)
    prev_speed = np.zeros(n)
    prev_speed[1:] = speed[:-1]
    acc = np.where(seg, 0.0, np.abs(speed - prev_speed) / dt)
    raw = np.where(dist > 0, np.degrees(np.arctan2(dy, dx)), np.nan)
    raw[seg] = np.nan
    idx = np.where(seg | (dist > 0), np.arange(n), 0)
    idx = np.maximum.accumulate(idx)
    heading = raw[idx]
    prev_heading = np.full(n, np.nan)
    prev_heading[1:] = heading[:-1]
    delta = np.abs(np.mod(heading - prev_heading + 180.0, 360.0) - 180.0)
    ang = np.where(seg | np.isnan(delta), 0.0, np.nan_to_num(delta) / dt)

    # Thresholds.
    speeds = np.sort(speed[speed > 0])
    accs = np.sort(acc[acc > 0])
    angs = np.sort(ang[ang > 0])
    mean = float(speeds.mean()) if len(speeds) else 0.0
    std = float(speeds.std()) if len(speeds) > 1 else 0.0
    th = {
        "pause_speed": max(1.0, pct(speeds, 20, 0.0) * 0.5),
        "explore_speed": max(1.0, pct(speeds, 35, mean)),
        "cruise_speed": max(2.0, pct(speeds, 60, mean)),
        "burst_speed": max(3.0, pct(speeds, 90, mean + std), mean + std),
        "turn_speed": max(90.0, pct(angs, 85, 90.0)),
        "burst_acceleration": max(10.0, pct(accs, 90, 10.0)),
    }
    state = np.select([speed <= th["pause_speed"],
                       (ang >= th["turn_speed"]) & (speed >= th["explore_speed"]),
                       (speed >= th["burst_speed"]) | (acc >= th["burst_acceleration"]),
                       speed >= th["cruise_speed"]], [0, 1, 2, 3], 4)

    zx, zy = c["x_zone"], c["y_zone"]
    h = np.where(zx < 33.33, 0, np.where(zx > 66.67, 2, 1))
    v = np.where(zy < 33.33, 0, np.where(zy > 66.67, 2, 1))
    table = np.array([[6, 2, 7], [4, 1, 5], [8, 3, 9]])
    zone = np.where((zx <= 0) | (zy <= 0), 0, table[v, h])
    return dict(frame=frame, t=t, speed=speed, ang=ang, bend=bend, amp=amp, ht=ht, conf=pose_conf,
                has_pose=has_pose, zone=zone, state=state, seg=seg), th


def episodes(f, labels, names, starts_mask, kind, keep):
    n = len(labels)
    change = np.ones(n, dtype=bool)
    change[1:] = (labels[1:] != labels[:-1]) | starts_mask[1:]
    starts = np.flatnonzero(change)
    ends = np.append(starts[1:], n) - 1
    count = ends - starts + 1
    t = f["t"]
    dur = np.maximum(0.0, t[ends] - t[starts])
    kept = np.flatnonzero(keep(np.round(dur, 3), count, labels[starts]))
    speed_sum = np.add.reduceat(f["speed"], starts)
    speed_max = np.maximum.reduceat(f["speed"], starts)
    ang_sum = np.add.reduceat(f["ang"], starts)
    pose = f["has_pose"]
    bend_sum = np.add.reduceat(np.where(pose, f["bend"], 0.0), starts)
    amp_max = np.maximum.reduceat(np.where(pose, f["amp"], 0.0), starts)
    conf_sum = np.add.reduceat(np.where(pose, f["conf"], 0.0), starts)
    pose_n = np.add.reduceat(pose.astype(np.int64), starts)
    ht_pos = f["ht"] > 0
    ht_sum = np.add.reduceat(np.where(ht_pos, f["ht"], 0.0), starts)
    ht_n = np.add.reduceat(ht_pos.astype(np.int64), starts)
    onehot = np.zeros((n, len(ZONES)), dtype=np.int64)
    onehot[np.arange(n), f["zone"]] = 1
    dominant = np.add.reduceat(onehot, starts, axis=0).argmax(axis=1)
    frame = f["frame"]
    out = []
    for i in kept:
        s, e, k = starts[i], ends[i], int(count[i])
        label = str(names[labels[s]])
        pn = int(pose_n[i])
        out.append({
            "episodeId": "%s:%s:%d-%d" % (kind, label, frame[s], frame[e]),
            "kind": kind, "label": label, "displayLabel": label_for_state(label),
            "startFrame": int(frame[s]), "endFrame": int(frame[e]),
            "startSec": round(float(t[s]), 3), "endSec": round(float(t[e]), 3),
            "durationSec": round(float(dur[i]), 3), "frameCount": k,
            "meanSpeedPxPerSec": round(float(speed_sum[i]) / k, 3),
            "peakSpeedPxPerSec": round(float(speed_max[i]), 3),
            "meanAngularSpeedDegPerSec": round(float(ang_sum[i]) / k, 3),
            "meanBodyBendIndex": round(float(bend_sum[i]) / pn, 6) if pn else 0.0,
            "peakTailAmplitudePx": round(float(amp_max[i]), 3) if pn else 0.0,
            "meanHeadTailLengthPx": round(float(ht_sum[i]) / int(ht_n[i]), 3) if ht_n[i] else 0.0,
            "meanPoseConfidence": round(float(conf_sum[i]) / pn, 3) if pn else 0.0,
            "poseCoveragePct": round(pn * 100.0 / k, 3),
            "dominantZone": str(ZONES[dominant[i]]),
        })
    return out


def run(c):
    """The frame features and both episode lists of one track's columns."""
    f, _ = features(c)
    motion = episodes(f, f["state"], STATES, f["seg"], "motion_state",
                      lambda d, n, lab: (d >= 0.15) | (n >= 3))
    zone = episodes(f, f["zone"], ZONES, np.zeros(len(f["zone"]), dtype=bool), "zone_dwell",
                    lambda d, n, lab: (d >= 0.5) & (lab != 0))
    return motion, zone


def main():
    with open(sys.argv[1]) as fh:
        raw = json.load(fh)
    c = {k: np.asarray(v, dtype=np.int64 if k == "frame" else np.float64) for k, v in raw.items()}
    begin = time.perf_counter()
    motion, zone = run(c)
    seconds = time.perf_counter() - begin
    print(json.dumps({"seconds": seconds,
                      "motion": [[e["startFrame"], e["endFrame"], e["label"]] for e in motion],
                      "zone": [[e["startFrame"], e["endFrame"], e["label"]] for e in zone]}))


if __name__ == "__main__":
    main()
