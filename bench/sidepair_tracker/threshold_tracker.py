"""A plain threshold tracker as one would write it with OpenCV's Python
binding, to measure the benchmarks' own threshold baselines against: grey,
adaptive threshold, external contours with an area filter, each track moved
to the nearest unused blob, one thread.

    threshold_tracker.py VIDEO [BLOCK OFFSET MIN_AREA MAX_AREA]
    threshold_tracker.py --frames FOLDER [BLOCK OFFSET MIN_AREA MAX_AREA]

Prints one JSON object: frames, seconds (opening the clip to its last
frame; with --frames, the folder's images in name order are read first and
only the tracking is timed, as for frames already in memory), fps, and per
frame the blob centres and the tracks' positions.
"""
import json
import math
import os
import sys
import time

import cv2


def blobs(frame, block, offset, min_area, max_area):
    grey = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
    mask = cv2.adaptiveThreshold(grey, 255, cv2.ADAPTIVE_THRESH_MEAN_C, cv2.THRESH_BINARY_INV, block, offset)
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    centres = []
    for c in contours:
        m = cv2.moments(c)
        if min_area <= m["m00"] <= max_area:
            centres.append((m["m10"] / m["m00"], m["m01"] / m["m00"]))
    return centres


def assign(tracks, centres):
    # Nearest pairs first; a track with no blob left keeps its last position.
    if not tracks:
        return list(centres)
    pairs = sorted(
        (math.hypot(t[0] - c[0], t[1] - c[1]), i, j) for i, t in enumerate(tracks) for j, c in enumerate(centres)
    )
    moved, used = set(), set()
    out = list(tracks)
    for _, i, j in pairs:
        if i in moved or j in used:
            continue
        moved.add(i)
        used.add(j)
        out[i] = centres[j]
    return out


def track(frames, settings):
    tracks, per_frame = [], []
    for frame in frames:
        centres = blobs(frame, *settings)
        tracks = assign(tracks, centres)
        per_frame.append({"blobs": centres, "tracks": list(tracks)})
    return per_frame


def video_frames(capture):
    while True:
        ok, frame = capture.read()
        if not ok:
            return
        yield frame


def main():
    args = sys.argv[1:]
    folder = len(args) > 1 and args[0] == "--frames"
    if folder:
        args = args[1:]
    settings = (51, 25.0, 20.0, 20000.0)
    if len(args) == 5:
        settings = (int(args[1]), float(args[2]), float(args[3]), float(args[4]))
    cv2.setNumThreads(1)
    if folder:
        frames = [cv2.imread(os.path.join(args[0], name)) for name in sorted(os.listdir(args[0]))]
        started = time.perf_counter()
        per_frame = track(frames, settings)
    else:
        started = time.perf_counter()
        capture = cv2.VideoCapture(args[0])
        if not capture.isOpened():
            print(json.dumps({"error": "cannot open " + args[0]}))
            return 1
        per_frame = track(video_frames(capture), settings)
    seconds = time.perf_counter() - started
    frames = len(per_frame)
    print(json.dumps({"frames": frames, "seconds": seconds, "fps": frames / seconds if seconds > 0 else 0,
                      "per_frame": per_frame}))
    return 0 if frames else 1


if __name__ == "__main__":
    sys.exit(main())
