"""The figures by which a generated scene is held against real footage: the
floor's level, its grain (the still background's fine texture) and the
camera's noise (frame against background), how dark the darkest band (a
dish wall) lies against the floor, and the dark bodies' size and contrast.
With --fish, also where the wall lies (its inner edge at the frame's top,
middle and bottom on each side) and, over every frame, how the bodies
touch and leave the frame: the share of bodies that hold two or more
larvae (an area of 1.6 single bodies or more), how many frames such a
merged body lasts (followed by its overlap with the frame before), the
share of frames short of the count, and the shares of bodies cut by the
frame's edge or lying against the wall.

NumPy and ffmpeg only. The background is the median of frames spread over
the clip; bodies are the connected groups of pixels darker than it by more
than --level grey levels (or four noise deviations, whichever is more),
measured on --sample frames. Prints one JSON line.

VIDEO may be an image sequence as ffmpeg reads it (images/frame_%06d.pgm).

Usage: scene_measure.py VIDEO [--sample 8] [--level 20] [--min-area 60] [--fish N]
       scene_measure.py --self-test
"""
import argparse
import json
import subprocess
import sys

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


def wall_edges(dark):
    """The wall's inner edge on the left and the right, in columns from that
    side, at the frame's top, middle and bottom rows: the first column from
    the middle outwards that is dark (the frame's width when none is)."""
    h, w = dark.shape
    out = {}
    for side, cols in (("left", range(w // 2, -1, -1)), ("right", range(w // 2, w))):
        edge = []
        for y in (2, h // 2, h - 3):
            hit = [x for x in cols if dark[y, x]]
            edge.append(abs(hit[0] - (0 if side == "left" else w - 1)) if hit else w)
        out[side] = edge
    return out


def touches(frames, background, dark, level, min_area, fish, single, q):
    """Over every frame: merged bodies (an area of 1.6 single bodies or more),
    how long each lasts, frames short of the count, bodies cut by the edge or
    against the wall (within 3 px of it)."""
    h, w = background.shape
    near = dark.copy()
    for _ in range(3):
        grown = near.copy()
        grown[1:] |= near[:-1]
        grown[:-1] |= near[1:]
        grown[:, 1:] |= near[:, :-1]
        grown[:, :-1] |= near[:, 1:]
        near = grown
    bodies = merged = cut = at_wall = short = 0
    runs, open_runs = [], []
    # The background blurred as the frames are, so that the wall's sharp edge is no body.
    smooth = box_blur(background, 1)
    for f in frames:
        diff = smooth - box_blur(f, 1)
        groups = [g for g in components((diff > level) & ~dark) if len(g) >= min_area]
        larvae = 0
        now = []
        for g in groups:
            bodies += 1
            many = single > 0 and len(g) >= 1.6 * single
            larvae += max(1, int(round(len(g) / single))) if many else 1
            y, x = g[:, 0], g[:, 1]
            cut += bool((y == 0).any() or (y == h - 1).any() or (x == 0).any() or (x == w - 1).any())
            at_wall += bool(near[y, x].any())
            if many:
                merged += 1
                pixels = set(zip(y.tolist(), x.tolist()))
                length = 1 + max([n for n, p in open_runs if p & pixels] or [0])
                now.append((length, pixels))
        runs.extend(n for n, p in open_runs if not any(p & q2 for _, q2 in now))
        open_runs = now
        short += larvae < fish
    runs.extend(n for n, _ in open_runs)
    share = lambda v: round(v / max(1, bodies), 3)  # noqa: E731
    return dict(wall_edge_px=wall_edges(dark), merged_body_share=share(merged), merged_frames_p10_50_90=q(runs),
                merged_runs=len(runs), merged_runs_over_10=sum(1 for n in runs if n > 10),
                frames_short_share=round(short / max(1, len(frames)), 3), edge_cut_share=share(cut),
                at_wall_share=share(at_wall))


def self_test():
    """Six made-up frames of four bodies: one cut by the bottom edge, one
    against the wall, two that lie side by side as one body for three
    frames; the touch figures must count exactly that."""
    h, w = 60, 80
    background = np.full((h, w), 200.0)
    background[:, :5] = 40.0
    dark = background < 0.75 * 200.0
    frames = []
    for f in range(6):
        img = background.copy()
        img[h - 5:, 30:60] -= 100.0
        img[20:25, 6:36] -= 100.0
        together = 2 <= f <= 4
        img[10:15, 45:75] -= 100.0
        if together:
            img[15:20, 45:75] -= 100.0
        else:
            img[30:35, 45:75] -= 100.0
        frames.append(img)
    single = float(len(components(box_blur(background, 1) - box_blur(frames[0], 1) > 20.0)[0]))
    got = touches(frames, background, dark, 20.0, 20.0, 4, single,
                  lambda v: [round(float(np.percentile(v, p)), 1) for p in (10, 50, 90)] if v else [])
    want = dict(merged_body_share=round(3 / 21, 3), merged_frames_p10_50_90=[3.0, 3.0, 3.0], merged_runs=1,
                merged_runs_over_10=0, frames_short_share=0.0, edge_cut_share=round(6 / 21, 3),
                at_wall_share=round(6 / 21, 3))
    failures = ["%s: %s, not %s" % (k, got[k], v) for k, v in want.items() if got[k] != v]
    for f in failures:
        print("self-test:", f)
    return 1 if failures else 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv == ["--self-test"]:
        return self_test()
    ap = argparse.ArgumentParser(description="Floor, noise, wall and body figures of a clip.")
    ap.add_argument("video")
    ap.add_argument("--sample", type=int, default=8, help="frames whose bodies and noise are measured")
    ap.add_argument("--level", type=float, default=20.0, help="least darkness of a body pixel, grey levels")
    ap.add_argument("--min-area", type=float, default=60.0, help="least area of a body, pixels")
    ap.add_argument("--fish", type=int, default=0, help="larvae in the dish: adds the wall's place and the touches")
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
    extra = touches(frames, background, dark, level, a.min_area, a.fish, float(np.median(areas)) if areas else 0.0,
                    q) if a.fish > 0 else {}
    print(json.dumps(dict(frames=len(frames), floor=round(floor, 1), grain_sd=round(grain, 2),
                          noise_sd=round(noise, 2), wall_share=round(float(dark.mean()), 3),
                          wall_to_floor=round(wall, 2), bodies=len(areas), area_p10_50_90=q(areas),
                          length_p10_50_90=q(lengths), width_p10_50_90=q(widths),
                          mean_contrast_p10_50_90=q(contrast), darkest_p10_50_90=q(darkest),
                          darkest_to_floor=round(float(np.median(darkest)) / floor, 2) if darkest else 0.0,
                          **extra)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
