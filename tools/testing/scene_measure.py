"""The figures by which a generated scene is held against real footage: the
floor's level, its grain (the still background's fine texture) and the
camera's noise (frame against background), how dark the darkest band (a
dish wall) lies against the floor, and the dark bodies' size and contrast.

NumPy and ffmpeg only. The background is the median of frames spread over
the clip; bodies are the connected groups of pixels darker than it by more
than --level grey levels (or four noise deviations, whichever is more),
measured on --sample frames. Prints one JSON line.

Usage: scene_measure.py VIDEO [--sample 8] [--level 20] [--min-area 60]
"""
import argparse
import json
import subprocess

import numpy as np


def frames_of(video):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height", "-of", "csv=p=0", video], capture_output=True, text=True, check=True)
    w, h = (int(v) for v in probe.stdout.strip().split(",")[:2])
    p = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         stdout=subprocess.PIPE)
    while True:
        buf = p.stdout.read(w * h)
        if len(buf) < w * h:
            break
        yield np.frombuffer(buf, np.uint8).reshape(h, w)
    p.wait()


def box_blur(img, r):
    """Mean over a (2r+1) square, edges replicated."""
    pad = np.pad(img.astype(np.float64), r, mode="edge")
    c = pad.cumsum(0).cumsum(1)
    c = np.pad(c, ((1, 0), (1, 0)))
    k = 2 * r + 1
    return (c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]) / (k * k)


def robust_sd(values, reach=15.0):
    """Deviation of the values within reach of their median: bodies and the
    wall's edge lie beyond it (whole grey levels make a median deviation 0)."""
    v = values[np.isfinite(values)]
    if not v.size:
        return 0.0
    v = v[np.abs(v - np.median(v)) <= reach]
    return float(v.std())


def components(mask):
    """Groups of 8-connected set pixels, as arrays of (row, column)."""
    ys, xs = np.nonzero(mask)
    index = {(int(y), int(x)): i for i, (y, x) in enumerate(zip(ys, xs))}
    seen = np.zeros(len(ys), bool)
    out = []
    for start in range(len(ys)):
        if seen[start]:
            continue
        seen[start] = True
        stack, group = [start], []
        while stack:
            i = stack.pop()
            group.append(i)
            y, x = int(ys[i]), int(xs[i])
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    j = index.get((y + dy, x + dx))
                    if j is not None and not seen[j]:
                        seen[j] = True
                        stack.append(j)
        out.append(np.stack([ys[group], xs[group]], 1))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="Floor, noise, wall and body figures of a clip.")
    ap.add_argument("video")
    ap.add_argument("--sample", type=int, default=8, help="frames whose bodies and noise are measured")
    ap.add_argument("--level", type=float, default=20.0, help="least darkness of a body pixel, grey levels")
    ap.add_argument("--min-area", type=float, default=60.0, help="least area of a body, pixels")
    a = ap.parse_args(argv)
    frames = list(frames_of(a.video))
    if not frames:
        raise SystemExit("no frames in " + a.video)
    step = max(1, len(frames) // 31)
    background = np.median(np.stack(frames[::step]), axis=0)
    floor = float(np.median(background))
    # Grain: the still background against its own 7 x 7 mean, away from the wall.
    smooth = box_blur(background, 3)
    on_floor = smooth > 0.8 * floor
    grain = robust_sd((background - smooth)[on_floor])
    picks = [frames[int(i)] for i in np.linspace(0, len(frames) - 1, min(a.sample, len(frames)))]
    noise = float(np.median([robust_sd((f.astype(np.float64) - background)[on_floor]) for f in picks]))
    level = max(a.level, 4.0 * noise)
    areas, lengths, widths, contrast, darkest = [], [], [], [], []
    for f in picks:
        diff = background - box_blur(f, 1)
        for g in components(diff > level):
            if len(g) < a.min_area:
                continue
            y, x = g[:, 0].astype(np.float64), g[:, 1].astype(np.float64)
            cov = np.cov(np.stack([x, y]))
            ev = np.sort(np.linalg.eigvalsh(cov))[::-1]
            areas.append(len(g))
            lengths.append(4.0 * np.sqrt(max(ev[0], 0.0)))
            widths.append(len(g) / max(1.0, 4.0 * np.sqrt(max(ev[0], 0.0))))
            d = diff[g[:, 0], g[:, 1]]
            contrast.append(float(d.mean()))
            darkest.append(float(d.max()))
    dark = background < 0.75 * floor
    wall = float(np.median(background[dark]) / floor) if dark.any() else 1.0

    def q(v):
        return [round(float(np.percentile(v, p)), 1) for p in (10, 50, 90)] if v else []
    print(json.dumps(dict(frames=len(frames), floor=round(floor, 1), grain_sd=round(grain, 2),
                          noise_sd=round(noise, 2), wall_share=round(float(dark.mean()), 3),
                          wall_to_floor=round(wall, 2), bodies=len(areas), area_p10_50_90=q(areas),
                          length_p10_50_90=q(lengths), width_p10_50_90=q(widths),
                          mean_contrast_p10_50_90=q(contrast), darkest_p10_50_90=q(darkest),
                          darkest_to_floor=round(float(np.median(darkest)) / floor, 2) if darkest else 0.0)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
