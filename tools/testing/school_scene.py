"""Generated shoal scenes with true identities, for the group tracker's tests
and benchmarks.

N fish drawn with the fish renderer of tools/models swim smooth planned paths
in a top view: fish 1 and 2 cross on an X with different headings, fish 3
swims parallel to fish 1 and later merges with fish 2 (the two bodies overlap
and the detector sees one), further fish circle in their own areas. The
scene writes

  <name>.mp4             the clip (unless --no-video)
  <name>.truth.json      per frame and fish: centre, box, visible, merged with,
                         heading (radians, towards the head) and length; the
                         centre is the drawn fish's mass centre, where a
                         tracker's centroid and a real reference put a fish
  <name>.detections.csv  an oracle detections sidecar in the 18-column form

and prints one JSON line with the counts. Switches add position noise,
misses, empty frames and a byte-order mark; --look-alike gives fish 1 and 2
the same size and markings. --minutes makes a long session (the frame count
from the length and the frame rate): the fish swim the planned paths forth and
back with a period of --period frames, and the sensor noise comes from a bank
of --noise-bank frames, so that half an hour renders in minutes.

Usage: school_scene.py OUT_DIR [--name N] [--fish 3] [--frames 120]
       [--width 640] [--height 360] [--fps 30] [--seed 1] [--noise PX]
       [--miss-rate P] [--empty-frames 5,6] [--merge-px 10] [--look-alike]
       [--bom] [--no-video] [--crowded] [--length 25]
       [--minutes M] [--period 900] [--noise-bank 64]
       school_scene.py --self-test
"""
import argparse
import csv
import io
import json
import math
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
import render  # noqa: E402

COLUMNS = ["frame", "x", "y", "w", "h", "score", "appearance_json", "detector_model_id", "detector_model_sha256",
           "detector_kind", "detector_expected_objects", "detector_runtime_backend", "detector_runtime_device",
           "detector_validated_scope", "detector_validation_warning_code", "experiment_scenario_id",
           "rodiza_encoder_id", "rodiza_encoder_sha256"]


def encoder_command(a, w, h):
    # The encoder's frame threads are fixed: left to itself it takes one and a
    # half per core the process may run on, and its output depends on their
    # count, so the same seed made other frames on a machine with fewer cores.
    # Fixed as it picks them on 15 cores (at most half the macroblock rows),
    # so the scenes stay those the suite's figures were measured on.
    threads = max(1, min(22, (h + 15) // 16 // 2))
    return ["ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "%dx%d" % (w, h),
            "-r", repr(a.fps), "-i", "-", "-c:v", "libx264", "-preset", "ultrafast", "-threads", str(threads),
            "-pix_fmt", "yuv420p", os.path.join(a.out_dir, a.name + ".mp4")]


def mass_centre(p, floor):
    """Where the drawn fish's mass centre lies from the point it is drawn at:
    a function of the heading and bend giving the offset (dx, dy). The
    renderer's drawing point lies 0.3 of the length behind the snout, well
    ahead of the centroid a tracker or a real reference marks. The mass is
    the pixels' difference from a floor of the given level, as the painter
    draws them (eyes included), summed once over the straight fish; a bend
    only shears the body sideways, so it moves the centre across by the bend
    times the spread of the mass along the body."""
    q = dict(p, heading=0.0, bend=0.0)
    box = render.fish_box(q, 0.0, 0.0)
    yy, xx = np.mgrid[box[1] - 3:box[3] + 4:0.25, box[0] - 3:box[2] + 4:0.25]
    alpha, shade, eye = render.fish_alpha(q, 0.0, 0.0, xx, yy)
    sign = 1.0 if p["bright"] else -1.0
    body = np.clip(floor + sign * p["contrast"], 5, 250) * (1.0 + 0.5 * shade * (0.6 if p["bright"] else 1.0))
    body = body - 80 * eye if p["bright"] else body * (1 - 0.7 * eye)
    mass = alpha * sign * (body - floor)
    ahead = float((mass * xx).sum() / mass.sum())
    # The renderer bends the body round the point 0.1 of the length behind the drawing point.
    spread = float((mass * (xx + 0.1 * p["L"]) ** 2).sum() / mass.sum()) / max(p["L"], 1.0)

    def offset(heading, bend):
        ca, sa = math.cos(heading), math.sin(heading)
        side = bend * spread
        return ahead * ca - side * sa, ahead * sa + side * ca
    return offset


def floor_level(cfg):
    return 0.5 * (cfg["bg_level"][0] + cfg["bg_level"][1])


def keyframed(points, t):
    """Position at frame t on a path through (frame, x, y) keyframes, eased between them."""
    for (f0, x0, y0), (f1, x1, y1) in zip(points, points[1:]):
        if t <= f1:
            s = 0.0 if f1 == f0 else (t - f0) / (f1 - f0)
            s = s * s * (3 - 2 * s) if len(points) > 2 else s
            return x0 + (x1 - x0) * s, y0 + (y1 - y0) * s
    return points[-1][1], points[-1][2]


def plan(n, frames, w, h):
    """One path function per fish."""
    last = frames - 1
    paths = [
        lambda t: keyframed([(0, 0.3 * w, 0.1 * h), (last, 0.7 * w, 0.9 * h)], t),
        lambda t: keyframed([(0, 0.3 * w, 0.9 * h), (last, 0.7 * w, 0.1 * h)], t),
    ]
    if n >= 3:
        # Parallel to fish 1, 50 px to its left, then onto fish 2 for a tenth of the clip, then away.
        def third(t, a=paths[0], b=paths[1]):
            if t <= 0.45 * last:
                x, y = a(t)
                return x - 50.0, y
            if t <= 0.62 * last:
                x0, y0 = a(0.45 * last)
                x1, y1 = b(0.62 * last)
                return keyframed([(0.45 * last, x0 - 50.0, y0), (0.62 * last, x1, y1)], t)
            if t <= 0.72 * last:
                return b(t)
            x0, y0 = b(0.72 * last)
            return keyframed([(0.72 * last, x0, y0), (last, 0.55 * w, 0.9 * h)], t)
        paths.append(third)
    centres = [(0.2, 0.2), (0.8, 0.8), (0.8, 0.15), (0.2, 0.85), (0.5, 0.12), (0.5, 0.88)]
    for k in range(3, n):
        cx, cy = centres[(k - 3) % len(centres)]
        r = 0.09 * min(w, h) * (1 + 0.15 * ((k - 3) // len(centres)))
        phase, turns = 0.9 * k, 0.6 + 0.1 * (k % 3)
        paths.append(lambda t, cx=cx * w, cy=cy * h, r=r, phase=phase, turns=turns:
                     (cx + r * math.cos(phase + 2 * math.pi * turns * t / max(1, last)),
                      cy + r * math.sin(phase + 2 * math.pi * turns * t / max(1, last))))
    return paths


# A crowded dish of small larvae: dark on a bright floor, swimming in bouts.
LARVA_FLOOR = dict(render.CONFIGS["reference"], bg_level=(185, 215), tint=0.03, arena=0.0, texture=(0.0, 4.0))


def crowded_plan(rng, n, frames, w, h, length):
    """Positions and headings of n larvae, frame by frame: rests broken by
    bouts (a burst of a few frames at several body lengths a second that
    fades out), a turn at the start of each bout, often towards a neighbour,
    so that larvae touch, lie side by side and cross; the dish wall turns
    them back."""
    margin = 0.7 * length
    pos = np.column_stack([rng.uniform(margin, w - margin, n), rng.uniform(margin, h - margin, n)])
    heading = rng.uniform(0, 2 * math.pi, n)
    bout_left = np.zeros(n, int)
    bout_len = np.ones(n, int)
    peak = np.zeros(n)
    track_pos = np.zeros((frames, n, 2))
    track_heading = np.zeros((frames, n))
    track_speed = np.zeros((frames, n))
    for f in range(frames):
        for k in range(n):
            if bout_left[k] == 0 and rng.random() < 0.07:
                bout_len[k] = bout_left[k] = int(rng.integers(4, 10))
                peak[k] = rng.uniform(0.18, 0.45) * length
                others = [j for j in range(n) if j != k]
                d = [math.hypot(*(pos[j] - pos[k])) for j in others]
                j = others[int(np.argmin(d))]
                if rng.random() < 0.55 and min(d) < 6 * length:
                    heading[k] = math.atan2(pos[j][1] - pos[k][1], pos[j][0] - pos[k][0]) + rng.normal(0, 0.35)
                else:
                    heading[k] += rng.normal(0, 1.0)
            speed = 0.02 * length
            if bout_left[k] > 0:
                s = (bout_len[k] - bout_left[k]) / bout_len[k]
                speed = peak[k] * (1.0 - s) ** 1.5 + 0.02 * length
                bout_left[k] -= 1
            step = np.array([math.cos(heading[k]), math.sin(heading[k])]) * speed
            nxt = pos[k] + step
            if not (margin <= nxt[0] <= w - margin):
                heading[k] = math.pi - heading[k]
                step[0] = -step[0]
            if not (margin <= nxt[1] <= h - margin):
                heading[k] = -heading[k]
                step[1] = -step[1]
            pos[k] = np.clip(pos[k] + step, margin, [w - margin, h - margin])
            track_speed[f, k] = speed
        track_pos[f] = pos
        track_heading[f] = heading
    return track_pos, track_heading, track_speed


def larva(rng, length):
    p = render.fish_params(rng, LARVA_FLOOR, "top", 338, 524, length=length)
    p.update(aspect=float(rng.uniform(0.14, 0.18)), bend=0.0, bright=False, stripes=False,
             contrast=float(rng.uniform(75.0, 110.0)), tail_alpha=float(rng.uniform(0.35, 0.6)), fork=0.0,
             eye_scale=float(rng.uniform(1.6, 2.2)))
    return p


# A real dish seen from above: a bright grainy floor inside a dark round wall
# that the frame cuts at its top and bottom, larvae of a real clip's size
# (about 45 x 11 px) resting and swimming along the wall, a fifth of them
# curled, some cut by the frame's edge; camera noise, soft edges, and a still
# bright patch at the wall that appears partway through the clip.
DISH_FLOOR = dict(LARVA_FLOOR, bg_level=(175, 200), texture=(2.0, 5.0))


class Dish:
    """The dish's round wall: its inner edge a circle round the frame's middle
    that the frame's top and bottom cut, the ring as wide as 3 % of the frame."""

    def __init__(self, w, h):
        self.cx, self.cy, self.r, self.wall = 0.5 * w, 0.5 * h, 0.46 * w, 0.03 * w

    def inside(self, x, y):
        """Distance from the wall's inner edge, positive on the floor."""
        return self.r - math.hypot(x - self.cx, y - self.cy)

    def tangent(self, x, y, heading):
        """The direction along the wall nearer the given heading."""
        t = math.atan2(y - self.cy, x - self.cx) + math.pi / 2
        return t if math.cos(t - heading) >= 0 else t + math.pi

    def slide(self, p, keep):
        """The point moved back onto the floor, keep from the wall's edge."""
        r = math.hypot(p[0] - self.cx, p[1] - self.cy)
        return np.array([self.cx, self.cy]) + (p - [self.cx, self.cy]) * ((self.r - keep) / max(r, 1e-9))

    def beyond(self, xx, yy):
        """Distance past the wall's inner edge, per pixel (negative on the floor)."""
        return np.hypot(xx - self.cx, yy - self.cy) - self.r

    # The floor darkens into the wall's shadow, the wall is darkest, the bench beyond a little lighter.
    def shade(self, out):
        wall = self.wall
        return np.interp(out, [-14.0, -2.0, 0.0, 2.0, wall - 2.0, wall + 3.0], [1.0, 0.8, 0.5, 0.38, 0.38, 0.58])


class SideWalls:
    """A large dish of which the frame shows a band: its dark wall runs down
    the frame's left and right sides, widest at the middle row (22 px on the
    left, 15 on the right at 524 px) and thin at the top and bottom, where
    the floor goes on past the frame's edge."""

    def __init__(self, w, h):
        self.w, self.h = w, h
        self.left, self.right = 22.0 / 524.0 * w, 15.0 / 524.0 * w
        self.cx, self.cy = 0.5 * w, 0.5 * h

    def _edges(self, y):
        """The wall's inner edge on the left and the right at row y."""
        t = np.minimum(1.0, np.abs(y - self.cy) / (0.5 * self.h))
        bulge = 1.0 - 0.8 * t ** 2
        return self.left * bulge, self.w - 1.0 - self.right * bulge

    def inside(self, x, y):
        lo, hi = self._edges(y)
        return min(x - lo, hi - x)

    def tangent(self, x, y, heading):
        """Along the nearer wall, the direction nearer the given heading."""
        side = 0 if x < self.cx else 1
        t = math.atan2(1.0, self._edges(y + 1.0)[side] - self._edges(y)[side])
        return t if math.cos(t - heading) >= 0 else t + math.pi

    def slide(self, p, keep):
        lo, hi = self._edges(p[1])
        return np.array([min(max(p[0], lo + keep), hi - keep), p[1]])

    def beyond(self, xx, yy):
        lo, hi = self._edges(yy)
        return np.maximum(lo - xx, xx - hi)

    # A wall nearly black against the floor, as the real dish's is.
    def shade(self, out):
        return np.interp(out, [-6.0, -1.5, 0.0, 1.5, 4.0], [1.0, 0.85, 0.45, 0.22, 0.17])


def dish_background(rng, w, h, dish, grain, floor=None):
    img = render.background(rng, h, w, floor or DISH_FLOOR, "top")
    img += render.gaussian_blur(rng.standard_normal((h, w, 1)) * grain, 0.7)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    return img * dish.shade(dish.beyond(xx, yy))[:, :, None]


def dish_patch(dish, w, h, rng):
    """A still glare on the wall's inner edge, brighter than the floor, on the
    left or the right arc: its added brightness per pixel."""
    side = math.pi if rng.random() < 0.5 else 0.0
    angle = side + rng.uniform(-0.45, 0.45)
    px, py = dish.cx + (dish.r - 4.0) * math.cos(angle), dish.cy + (dish.r - 4.0) * math.sin(angle)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    along = (xx - px) * -math.sin(angle) + (yy - py) * math.cos(angle)
    across = (xx - px) * math.cos(angle) + (yy - py) * math.sin(angle)
    shape = np.clip(1.0 - np.sqrt((along / 9.0) ** 2 + (across / 3.5) ** 2), 0, 1) ** 0.6
    return rng.uniform(45.0, 65.0) * shape[:, :, None]


def dish_larva(rng, length, real=False):
    p = larva(rng, length)
    if real:
        # The real larvae: thinner and darker than the dish's first ones.
        p.update(aspect=float(rng.uniform(0.15, 0.19)), contrast=float(rng.uniform(115.0, 145.0)),
                 tail_alpha=float(rng.uniform(0.3, 0.5)))
    else:
        p.update(aspect=float(rng.uniform(0.21, 0.26)), contrast=float(rng.uniform(70.0, 100.0)),
                 tail_alpha=float(rng.uniform(0.3, 0.5)))
    return p


# The real larvae's dish: a brighter floor, less noise, no glare.
REAL_DISH_FLOOR = dict(DISH_FLOOR, bg_level=(180, 196))


def dish_plan(rng, fish, frames, w, h, dish, attract, follow, avoid, exits=0.0, gather=0.0, wall_rest=1.0):
    """Positions, headings, speeds and bends of the larvae frame by frame: bouts
    as in the crowded dish, but a larva near the wall mostly swims along it,
    one that reaches it slides along it, and at the frame's top and bottom a
    larva's body may reach past the edge, its centre never (or, with exits,
    its centre goes up to that many lengths past it, out of sight). A C-bend
    opens each bout; between bouts some larvae rest curled. gather: the share
    of larvae that start along the right wall; wall_rest: a larva's rate of
    bouts at the wall against its rate elsewhere."""
    n = len(fish)
    lengths = [p["L"] for p in fish]
    widths = [p["L"] * p["aspect"] for p in fish]
    pos = []
    while len(pos) < n:
        k = len(pos)
        x, y = rng.uniform(0, w), rng.uniform(0.1 * lengths[k], h - 0.1 * lengths[k])
        if k < gather * n:
            x = w - rng.uniform(0.0, 2.5 * lengths[k])
        if dish.inside(x, y) > 0.6 * lengths[k] and all(math.hypot(x - q[0], y - q[1]) > lengths[k] for q in pos):
            pos.append(np.array([x, y]))
    heading = rng.uniform(0, 2 * math.pi, n)

    def rest_bend():
        return float(rng.choice([-1.0, 1.0]) * rng.uniform(0.4, 0.8)) if rng.random() < 0.15 else float(
            rng.normal(0, 0.05))
    rest = [rest_bend() for _ in range(n)]
    curl, curl_left = np.zeros(n), np.zeros(n, int)
    bout_left, bout_len, peak = np.zeros(n, int), np.ones(n, int), np.zeros(n)
    out_pos, out_heading = np.zeros((frames, n, 2)), np.zeros((frames, n))
    out_speed, out_bend = np.zeros((frames, n)), np.zeros((frames, n))
    for f in range(frames):
        for k in range(n):
            L = lengths[k]
            rate = 0.07 * (wall_rest if dish.inside(*pos[k]) < 1.2 * L else 1.0)
            if bout_left[k] == 0 and rng.random() < rate:
                bout_len[k] = bout_left[k] = int(rng.integers(4, 10))
                peak[k] = rng.uniform(0.25, 0.7) * L
                others = [j for j in range(n) if j != k]
                d = [math.hypot(*(pos[j] - pos[k])) for j in others]
                j = others[int(np.argmin(d))]
                if min(d) < 1.2 * L and rng.random() < avoid:
                    heading[k] = math.atan2(pos[k][1] - pos[j][1], pos[k][0] - pos[j][0]) + rng.normal(0, 0.5)
                elif dish.inside(*pos[k]) < 1.2 * L and rng.random() < follow:
                    heading[k] = dish.tangent(pos[k][0], pos[k][1], heading[k]) + rng.normal(0, 0.15)
                elif rng.random() < attract and min(d) < 6 * L:
                    heading[k] = math.atan2(pos[j][1] - pos[k][1], pos[j][0] - pos[k][0]) + rng.normal(0, 0.35)
                else:
                    heading[k] += rng.normal(0, 1.0)
                curl[k], curl_left[k] = rng.choice([-1.0, 1.0]) * rng.uniform(0.6, 1.0), 3
                if rng.random() < 0.3:
                    rest[k] = rest_bend()
            speed = 0.02 * L
            if bout_left[k] > 0:
                s = (bout_len[k] - bout_left[k]) / bout_len[k]
                speed = peak[k] * (1.0 - s) ** 1.5 + 0.02 * L
                bout_left[k] -= 1
            step = np.array([math.cos(heading[k]), math.sin(heading[k])]) * speed
            nxt = pos[k] + step
            if bout_left[k] > 0 and rng.random() < avoid and any(
                    math.hypot(*(nxt - pos[j])) < 0.7 * (L + lengths[j]) / 2 and
                    math.hypot(*(nxt - pos[j])) < math.hypot(*(pos[k] - pos[j])) for j in range(n) if j != k):
                # Larvae mostly stop short of one another.
                bout_left[k] = 0
                speed = 0.0
                nxt = pos[k].copy()
            keep = 0.5 * widths[k] + 1.0
            if dish.inside(*nxt) < keep:
                # Against the wall: the larva slides along it.
                nxt = dish.slide(nxt, keep)
                heading[k] = dish.tangent(nxt[0], nxt[1], heading[k])
            top, bottom = (-exits * L, h - 1.0 + exits * L) if exits > 0 else (1.0, h - 1.0)
            if not (top <= nxt[1] <= bottom):
                heading[k] = -heading[k]
                nxt[1] = float(np.clip(nxt[1], top, bottom))
            pos[k] = nxt
            if curl_left[k] > 0:
                bend = curl[k] * curl_left[k] / 3.0
                curl_left[k] -= 1
            elif bout_left[k] > 0:
                bend = 0.35 * min(1.0, speed / (0.15 * L)) * math.sin(2.1 * f + k)
            else:
                bend = rest[k]
            out_pos[f, k], out_heading[f, k], out_speed[f, k], out_bend[f, k] = pos[k], heading[k], speed, bend
    return out_pos, out_heading, out_speed, out_bend


def touching(fish, centres):
    """Which larvae touch another: two midlines nearer than their half widths."""
    lines = [np.array(render.fish_keypoints(p, x, y, points=9)["centerline"]) for p, (x, y) in zip(fish, centres)]
    out = [False] * len(fish)
    for i in range(len(fish)):
        for j in range(i + 1, len(fish)):
            if math.hypot(centres[i][0] - centres[j][0], centres[i][1] - centres[j][1]) > fish[i]["L"] + fish[j]["L"]:
                continue
            gap = np.sqrt(((lines[i][:, None, :] - lines[j][None, :, :]) ** 2).sum(-1)).min()
            if gap < 0.4 * (fish[i]["L"] * fish[i]["aspect"] + fish[j]["L"] * fish[j]["aspect"]) + 1.0:
                out[i] = out[j] = True
    return out


def dish_main(a):
    rng = np.random.default_rng(a.seed)
    w, h, n = a.width, a.height, a.fish
    real = a.real_larvae
    dish = SideWalls(w, h) if real else Dish(w, h)
    floor = REAL_DISH_FLOOR if real else DISH_FLOOR
    fish = [dish_larva(rng, a.length * float(rng.uniform(0.85, 1.15)), real) for _ in range(n)]
    appearance = [[0.0, 0.0, p["L"] / 100.0, p["contrast"] / 120.0] for p in fish]
    if real:
        # The real larvae gather at the right wall and rest there, meet
        # rather than turn away, and swim out past the top and bottom.
        c_pos, c_heading, _, c_bend = dish_plan(rng, fish, a.frames, w, h, dish, a.attract, a.follow, a.avoid,
                                                exits=0.12, gather=0.25, wall_rest=0.6)
    else:
        c_pos, c_heading, _, c_bend = dish_plan(rng, fish, a.frames, w, h, dish, a.attract, a.follow, a.avoid)
    centres = [mass_centre(p, floor_level(floor)) for p in fish]
    ids = ["fish_%02d" % (k + 1) for k in range(n)]
    writer = None
    if not a.no_video:
        scene_rng = np.random.default_rng(a.seed + 1000)
        base = dish_background(scene_rng, w, h, dish, a.grain, floor)
        patch = 0.0 if real else dish_patch(dish, w, h, scene_rng)
        patch_from = int(0.6 * a.frames)
        writer = subprocess.Popen(encoder_command(a, w, h), stdin=subprocess.PIPE)
    truth, rows = [], []
    near_wall = touch = bent = cut = seen = 0
    for f in range(a.frames):
        entries, drawn = [], []
        for k in range(n):
            fish[k]["heading"], fish[k]["bend"] = float(c_heading[f, k]), float(c_bend[f, k])
            x, y = float(c_pos[f, k, 0]), float(c_pos[f, k, 1])
            drawn.append((x, y))
            box = render.fish_box(fish[k], x, y)
            visible = bool(0 <= x < w and 0 <= y < h)
            ox, oy = centres[k](fish[k]["heading"], fish[k]["bend"])
            entries.append(dict(identity=ids[k], x=x + ox, y=y + oy, box=box, visible=visible, merged_with=None,
                                heading=fish[k]["heading"], length=float(fish[k]["L"])))
        touches = touching(fish, drawn)
        for k, e in enumerate(entries):
            if not e["visible"]:
                continue
            seen += 1
            near_wall += dish.inside(*drawn[k]) < fish[k]["L"]
            touch += touches[k]
            bent += abs(fish[k]["bend"]) >= 0.3
            cut += e["box"][0] < 0 or e["box"][1] < 0 or e["box"][2] >= w or e["box"][3] >= h
        for i in range(n):
            for j in range(i + 1, n):
                if entries[i]["visible"] and entries[j]["visible"] and \
                        math.hypot(entries[i]["x"] - entries[j]["x"], entries[i]["y"] - entries[j]["y"]) <= a.merge_px:
                    if entries[i]["merged_with"] is None and entries[j]["merged_with"] is None:
                        entries[i]["merged_with"], entries[j]["merged_with"] = ids[j], ids[i]
        truth.append(dict(frame=f, fish=entries))
        if writer is not None:
            img = base + patch if f >= patch_from else base.copy()
            for k in range(n):
                render.paint_fish(img, fish[k], drawn[k][0], drawn[k][1])
            img = render.gaussian_blur(img, a.soften) + scene_rng.standard_normal((h, w, 1)) * a.camera_noise
            writer.stdin.write(np.clip(np.round(img), 0, 255).astype(np.uint8).tobytes())
        rows.extend(oracle_rows(a, rng, f, entries, ids, fish, appearance))
    if writer is not None:
        writer.stdin.close()
        if writer.wait() != 0:
            raise SystemExit("ffmpeg failed")
    share = lambda v: round(v / max(1, seen), 3)  # noqa: E731
    write_scene(a, ids, truth, rows, dict(nearWallShare=share(near_wall), touchingShare=share(touch),
                                          bentShare=share(bent), cutShare=share(cut)))
    return 0


# A lab tank seen from above through a whole session: adult fish of about
# 40 x 10 px that differ a little in size and darkness, on a light floor lit
# unevenly (the real guppies' floor, grain, noise and body contrast). Each
# fish cruises, rests for seconds, turns on the spot, and now and then swims
# after another, so that fish meet and pass over one another (the one drawn
# later lies on top); the tank's sides turn them back.
SESSION_FLOOR = dict(render.CONFIGS["reference"], bg_level=(150, 158), gradient=(0.08, 0.16),
                     vignette=(0.1, 0.2), texture=(1.0, 3.0), tint=0.02, arena=0.0)


def banked_frame(canvas, base, banked, z, fish, positions):
    """One frame of a long scene: the fish painted on the clean canvas, and
    only their boxes, with this frame's noise, laid over a noisy floor from the
    bank; the canvas is cleaned again for the next frame."""
    h, w = canvas.shape[:2]
    out_img = banked.copy()
    spans = []
    for k, (x, y) in enumerate(positions):
        box = render.paint_fish(canvas, fish[k], x, y)
        x0, y0 = max(0, int(box[0]) - 3), max(0, int(box[1]) - 3)
        x1, y1 = min(w, int(box[2]) + 4), min(h, int(box[3]) + 4)
        if x1 > x0 and y1 > y0:
            spans.append((slice(y0, y1), slice(x0, x1)))
    for sy, sx in spans:
        out_img[sy, sx] = np.clip(np.round(canvas[sy, sx] + z[sy, sx]), 0, 255).astype(np.uint8)
    for sy, sx in spans:
        canvas[sy, sx] = base[sy, sx]
    return out_img.tobytes()


def session_fish(rng, length):
    p = render.fish_params(rng, SESSION_FLOOR, "top", 720, 1280, length=length * float(rng.uniform(0.86, 1.14)))
    p.update(aspect=float(rng.uniform(0.22, 0.27)), bright=False, stripes=False, bend=0.0,
             contrast=float(rng.uniform(62.0, 86.0)), tail_alpha=float(rng.uniform(0.5, 0.8)),
             fork=float(rng.uniform(0.1, 0.4)))
    return p


def session_plan(rng, fish, frames, w, h, chase):
    """Positions, headings, speeds and bends of the fish frame by frame. A fish
    is in one of three bouts at a time: cruising at a speed of its own (half
    a body to three bodies a second), with a slowly wandering turn, maybe
    after another fish (`chase`: the share of cruises that follow one);
    resting (near still for one to eight seconds); or turning on the spot (a
    quarter to a half turn in a third to two thirds of a second). Near a
    side a cruising fish turns away."""
    n = len(fish)
    L = np.array([p["L"] for p in fish])
    pos = []
    while len(pos) < n:
        x, y = rng.uniform(2 * L.max(), w - 2 * L.max()), rng.uniform(2 * L.max(), h - 2 * L.max())
        if all(math.hypot(x - q[0], y - q[1]) > 3 * L.max() for q in pos):
            pos.append(np.array([x, y]))
    heading = rng.uniform(-math.pi, math.pi, n)
    mode, left = ["swim"] * n, np.zeros(n, int)
    target, speed, turn, spin = np.zeros(n), np.zeros(n), np.zeros(n), np.zeros(n)
    after = [-1] * n
    out_pos, out_heading = np.zeros((frames, n, 2)), np.zeros((frames, n))
    out_speed, out_bend = np.zeros((frames, n)), np.zeros((frames, n))
    fps = 30.0
    for f in range(frames):
        for k in range(n):
            if left[k] <= 0:
                r = rng.random()
                after[k] = -1
                if r < 0.12:
                    mode[k], left[k], target[k] = "rest", int(rng.uniform(1, 8) * fps), 0.004 * L[k]
                elif r < 0.24:
                    mode[k], left[k], target[k] = "spin", int(rng.uniform(10, 20)), 0.01 * L[k]
                    spin[k] = rng.choice([-1.0, 1.0]) * rng.uniform(0.5, 1.0) * math.pi / left[k]
                else:
                    mode[k], left[k] = "swim", int(rng.uniform(1.5, 7) * fps)
                    target[k] = rng.uniform(0.5, 3.0) * L[k] / fps
                    if rng.random() < chase:
                        after[k] = int(rng.choice([j for j in range(n) if j != k]))
            left[k] -= 1
            speed[k] += 0.15 * (target[k] - speed[k])
            if mode[k] == "spin":
                heading[k] += spin[k]
            elif mode[k] == "swim":
                turn[k] = 0.92 * turn[k] + rng.normal(0, 0.006)
                want = None
                if after[k] >= 0:
                    d = pos[after[k]] - pos[k]
                    if math.hypot(*d) > 0.3 * L[k]:
                        want = math.atan2(d[1], d[0])
                    else:
                        after[k] = -1  # met: swims on over it
                margin = 2.5 * L[k]
                wall = np.array([max(0.0, margin - pos[k][0]) - max(0.0, pos[k][0] - (w - margin)),
                                 max(0.0, margin - pos[k][1]) - max(0.0, pos[k][1] - (h - margin))])
                if wall.any():
                    want = math.atan2(wall[1], wall[0]) if want is None or rng.random() < 0.5 else want
                    if math.cos(math.atan2(wall[1], wall[0]) - heading[k]) > 0.3:
                        want = None  # already turning away
                gain = 0.0
                if want is not None:
                    gain = math.remainder(want - heading[k], 2 * math.pi)
                heading[k] += turn[k] + float(np.clip(0.06 * gain, -0.08, 0.08))
            heading[k] = math.remainder(heading[k], 2 * math.pi)
            step = np.array([math.cos(heading[k]), math.sin(heading[k])]) * speed[k]
            keep = 0.6 * L[k]
            pos[k] = np.clip(pos[k] + step, [keep, keep], [w - keep, h - keep])
            if mode[k] == "spin":
                bend = 0.6 * math.copysign(1.0, spin[k])
            elif mode[k] == "swim":
                bend = 0.25 * min(1.0, speed[k] / (0.05 * L[k])) * math.sin(0.9 * f + 1.7 * k)
            else:
                bend = 0.05 * math.sin(0.05 * f + k)
            out_pos[f, k], out_heading[f, k], out_speed[f, k], out_bend[f, k] = pos[k], heading[k], speed[k], bend
    return out_pos, out_heading, out_speed, out_bend


def count_meetings(fish, c_pos, share):
    """Meetings of two fish whose centres come within `share` of their mean
    length; a meeting ends once they are a length apart again."""
    n = len(fish)
    count = 0
    for i in range(n):
        for j in range(i + 1, n):
            mean = 0.5 * (fish[i]["L"] + fish[j]["L"])
            d = np.hypot(*(c_pos[:, i] - c_pos[:, j]).T)
            inside = False
            for v in d:
                if not inside and v <= share * mean:
                    inside, count = True, count + 1
                elif inside and v > mean:
                    inside = False
    return count


def session_main(a):
    rng = np.random.default_rng(a.seed)
    w, h, n = a.width, a.height, a.fish
    fish = [session_fish(rng, a.length) for _ in range(n)]
    appearance = [[0.0, 0.0, p["L"] / 100.0, p["contrast"] / 120.0] for p in fish]
    c_pos, c_heading, _, c_bend = session_plan(rng, fish, a.frames, w, h, a.chase)
    centres = [mass_centre(p, floor_level(SESSION_FLOOR)) for p in fish]
    ids = ["fish_%02d" % (k + 1) for k in range(n)]
    writer = None
    if not a.no_video:
        scene_rng = np.random.default_rng(a.seed + 1000)
        base = render.background(scene_rng, h, w, SESSION_FLOOR, "top")
        # Noisy floors made once; each frame repaints only the boxes round the fish.
        noise = [scene_rng.standard_normal((h, w, 1)) * a.camera_noise for _ in range(a.noise_bank)]
        bank = [np.clip(np.round(base + z), 0, 255).astype(np.uint8) for z in noise]
        canvas = base.copy()
        writer = subprocess.Popen(encoder_command(a, w, h), stdin=subprocess.PIPE)
    truth, rows = [], []
    for f in range(a.frames):
        entries = []
        for k in range(n):
            fish[k]["heading"], fish[k]["bend"] = float(c_heading[f, k]), float(c_bend[f, k])
            x, y = float(c_pos[f, k, 0]), float(c_pos[f, k, 1])
            ox, oy = centres[k](fish[k]["heading"], fish[k]["bend"])
            entries.append(dict(identity=ids[k], x=x + ox, y=y + oy, box=render.fish_box(fish[k], x, y),
                                visible=True, merged_with=None, heading=fish[k]["heading"],
                                length=float(fish[k]["L"])))
        for i in range(n):
            for j in range(i + 1, n):
                if math.hypot(entries[i]["x"] - entries[j]["x"], entries[i]["y"] - entries[j]["y"]) <= a.merge_px:
                    if entries[i]["merged_with"] is None and entries[j]["merged_with"] is None:
                        entries[i]["merged_with"], entries[j]["merged_with"] = ids[j], ids[i]
        truth.append(dict(frame=f, fish=entries))
        if writer is not None:
            writer.stdin.write(banked_frame(canvas, base, bank[f % len(bank)], noise[f % len(noise)], fish,
                                            [tuple(c_pos[f, k]) for k in range(n)]))
        rows.extend(oracle_rows(a, rng, f, entries, ids, fish, appearance))
    if writer is not None:
        writer.stdin.close()
        if writer.wait() != 0:
            raise SystemExit("ffmpeg failed")
    write_scene(a, ids, truth, rows, dict(meetings=count_meetings(fish, c_pos, 1.0),
                                          crossings=count_meetings(fish, c_pos, 0.4),
                                          lengths=[round(p["L"], 1) for p in fish],
                                          contrasts=[round(p["contrast"], 1) for p in fish]))
    return 0


def oracle_rows(a, rng, f, entries, ids, fish, appearance):
    """The oracle sidecar's rows of one frame: one per visible body, two
    merged bodies as one at their middle."""
    rows = []
    done = set()
    for k, e in enumerate(entries):
        if not e["visible"] or k in done:
            continue
        members = [k]
        if e["merged_with"] is not None:
            members.append(ids.index(e["merged_with"]))
        done.update(members)
        if a.miss_rate > 0 and rng.random() < a.miss_rate:
            continue
        boxes = [entries[m]["box"] for m in members]
        x0, y0 = min(b[0] for b in boxes), min(b[1] for b in boxes)
        x1, y1 = max(b[2] for b in boxes), max(b[3] for b in boxes)
        cx = sum(entries[m]["x"] for m in members) / len(members)
        cy = sum(entries[m]["y"] for m in members) / len(members)
        if a.noise > 0:
            cx += rng.normal(0, a.noise)
            cy += rng.normal(0, a.noise)
        big = max(members, key=lambda m: fish[m]["L"])
        rows.append([f, repr(float(cx)), repr(float(cy)), repr(float(x1 - x0)), repr(float(y1 - y0)),
                     "0.8" if len(members) > 1 else "0.95",
                     json.dumps(appearance[big], separators=(",", ":")), "oracle", "0" * 64, "oracle_truth",
                     str(len(entries)), "cpu", "cpu", "scene", "oracle_detections", "school_scene", "", ""])
    return rows


def write_scene(a, ids, truth, rows, extra=None):
    """The sidecar and the truth; prints the counts (and extra figures)."""
    text = io.StringIO()
    out = csv.writer(text, lineterminator="\n")
    out.writerow(COLUMNS)
    out.writerows(rows)
    with open(os.path.join(a.out_dir, a.name + ".detections.csv"), "w", encoding="utf-8-sig" if a.bom else "utf-8",
              newline="") as fh:
        fh.write(text.getvalue())
    with open(os.path.join(a.out_dir, a.name + ".truth.json"), "w", encoding="utf-8") as fh:
        json.dump(dict(width=a.width, height=a.height, fps=a.fps, frames=a.frames, identities=ids, truth=truth), fh)
    merged = sum(1 for t in truth for e in t["fish"] if e["merged_with"] is not None)
    summary = dict(rows=len(rows), frames=a.frames, fish=len(ids), mergedEntries=merged)
    summary.update(extra or {})
    print(json.dumps(summary))


def decoded(path, w, h):
    """The clip's frames as read back, RGB."""
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3).astype(np.float64)


def self_test():
    """Every mode on a small scene: the truth point of each fish seen apart
    lies on the mass centre of its pixels in the written clip (difference from
    the clean floor, darker or lighter): within a pixel on average and two
    at most, the encoder's loss left over (the drawing point lies 3 to 9 px
    ahead of it); and the oracle's rows lie on the truth points (two merged
    bodies at their middle)."""
    import tempfile
    seed, failures, merged_rows = 3, [], 0
    cases = [("planned", ["--fish", "3", "--frames", "20"], lambda w, h: render.background(
                 np.random.default_rng(seed + 1000), h, w, render.CONFIGS["reference"], "top"), 20),
             ("crowded", ["--crowded", "--fish", "2", "--frames", "16", "--width", "320", "--height", "240"],
              lambda w, h: render.background(np.random.default_rng(seed + 1000), h, w, LARVA_FLOOR, "top"), 16),
             ("session", ["--session", "--fish", "2", "--frames", "16", "--width", "480", "--height", "360"],
              lambda w, h: render.background(np.random.default_rng(seed + 1000), h, w, SESSION_FLOOR, "top"), 16),
             # The dish's glare comes in at 0.6 of the clip: only the frames before it.
             ("dish", ["--dish", "--fish", "2", "--frames", "20", "--width", "400", "--height", "260"],
              lambda w, h: render.gaussian_blur(dish_background(np.random.default_rng(seed + 1000), w, h, Dish(w, h),
                                                                14.0), 1.0), 12),
             ("real-larvae", ["--dish", "--real-larvae", "--fish", "3", "--frames", "20", "--width", "400",
                              "--height", "260"],
              lambda w, h: render.gaussian_blur(dish_background(np.random.default_rng(seed + 1000), w, h,
                                                                SideWalls(w, h), 14.0, REAL_DISH_FLOOR), 1.0), 20)]
    with tempfile.TemporaryDirectory() as tmp:
        for name, options, floor, checked in cases:
            with open(os.devnull, "w") as quiet:
                stdout, sys.stdout = sys.stdout, quiet
                try:
                    main([tmp, "--name", name, "--seed", str(seed)] + options)
                finally:
                    sys.stdout = stdout
            with open(os.path.join(tmp, name + ".truth.json"), encoding="utf-8") as fh:
                doc = json.load(fh)
            w, h = doc["width"], doc["height"]
            frames = decoded(os.path.join(tmp, name + ".mp4"), w, h).sum(axis=3)
            clean = floor(w, h).sum(axis=2)
            errors = []
            for t in doc["truth"][:checked]:
                img = frames[t["frame"]]
                for e in t["fish"]:
                    if not e["visible"] or e["merged_with"] is not None:
                        continue
                    x0, y0, x1, y1 = e["box"][0] - 4, e["box"][1] - 4, e["box"][2] + 4, e["box"][3] + 4
                    others = [o["box"] for o in t["fish"] if o is not e]
                    if x0 < 0 or y0 < 0 or x1 >= w or y1 >= h or any(
                            b[0] - 4 < x1 and x0 < b[2] + 4 and b[1] - 4 < y1 and y0 < b[3] + 4 for b in others):
                        continue
                    sy, sx = slice(int(y0), int(y1) + 1), slice(int(x0), int(x1) + 1)
                    diff = img[sy, sx] - clean[sy, sx]
                    mass = diff * math.copysign(1.0, diff.sum())
                    yy, xx = np.mgrid[sy, sx]
                    cx, cy = (mass * xx).sum() / mass.sum(), (mass * yy).sum() / mass.sum()
                    errors.append(math.hypot(cx - e["x"], cy - e["y"]))
            if not errors or sum(errors) / len(errors) > 1.0 or max(errors) > 2.0:
                failures.append("%s: %d fish seen apart, truth from their pixels' mass centre %.2f px on average, "
                                "up to %.2f px" % (name, len(errors), sum(errors) / max(1, len(errors)),
                                                   max(errors, default=float("nan"))))
            # The oracle's rows, frame by frame, against the truth points.
            want = {}
            for t in doc["truth"]:
                points = want.setdefault(t["frame"], [])
                by_id = {e["identity"]: e for e in t["fish"]}
                for e in t["fish"]:
                    if not e["visible"]:
                        continue
                    if e["merged_with"] is None:
                        points.append((e["x"], e["y"]))
                    elif e["identity"] < e["merged_with"]:
                        o = by_id[e["merged_with"]]
                        points.append(((e["x"] + o["x"]) / 2, (e["y"] + o["y"]) / 2))
                        merged_rows += 1
            got = {}
            with open(os.path.join(tmp, name + ".detections.csv"), encoding="utf-8") as fh:
                for row in csv.DictReader(fh):
                    got.setdefault(int(row["frame"]), []).append((float(row["x"]), float(row["y"])))
            for f, points in want.items():
                seen = sorted(got.get(f, []))
                if len(seen) != len(points) or any(math.hypot(p[0] - q[0], p[1] - q[1]) > 1e-6
                                                   for p, q in zip(sorted(points), seen)):
                    failures.append("%s frame %d: oracle rows %s, truth points %s" % (name, f, seen, sorted(points)))
                    break
    if merged_rows == 0:
        failures.append("no merged bodies in any scene: the merged rows went unchecked")
    for f in failures:
        print("self-test:", f)
    return 1 if failures else 0


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv == ["--self-test"]:
        return self_test()
    ap = argparse.ArgumentParser(description="Generated shoal scene with true identities.")
    ap.add_argument("out_dir")
    ap.add_argument("--name", default="school")
    ap.add_argument("--fish", type=int, default=3)
    ap.add_argument("--frames", type=int, default=120)
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=360)
    ap.add_argument("--fps", type=float, default=30.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--noise", type=float, default=0.0, help="position noise of the oracle, pixels (sd)")
    ap.add_argument("--miss-rate", type=float, default=0.0, help="share of detections the oracle drops")
    ap.add_argument("--empty-frames", default="", help="frames without any detection, comma separated")
    ap.add_argument("--merge-px", type=float, default=10.0, help="centre distance at which two bodies merge")
    ap.add_argument("--look-alike", action="store_true", help="fish 1 and 2 share size and markings")
    ap.add_argument("--bom", action="store_true", help="begin the sidecar with a byte-order mark")
    ap.add_argument("--no-video", action="store_true")
    ap.add_argument("--crowded", action="store_true",
                    help="small dark larvae on a bright floor swimming in bouts, often touching")
    ap.add_argument("--length", type=float, default=None,
                    help="larva length with --crowded (25 unless given) or --dish (45), pixels")
    ap.add_argument("--dish", action="store_true",
                    help="larvae of a real dish's size in a dish with a dark wall, grain, noise and a glare")
    ap.add_argument("--real-larvae", action="store_true",
                    help="with --dish: as the real fourteen larvae's frames show them: the wall down the frame's "
                         "sides, thin dark larvae gathered and resting at the right wall, touching often and "
                         "leaving past the top and bottom, no glare")
    ap.add_argument("--attract", type=float, default=None,
                    help="with --dish: share of bouts towards a neighbour (0.25, 0.4 with --real-larvae)")
    ap.add_argument("--avoid", type=float, default=None,
                    help="with --dish: share of near meetings a larva turns from (0.75, 0.45 with --real-larvae)")
    ap.add_argument("--follow", type=float, default=None,
                    help="with --dish: share of bouts near the wall along it (0.7, 0.85 with --real-larvae)")
    ap.add_argument("--grain", type=float, default=14.0, help="with --dish: floor grain before blurring, grey levels")
    ap.add_argument("--camera-noise", type=float, default=None,
                    help="with --dish (6 unless given, 5.4 with --real-larvae) or --session (2): camera noise, "
                         "grey levels (sd)")
    ap.add_argument("--soften", type=float, default=1.0, help="with --dish: blur of the whole frame, pixels (sd)")
    ap.add_argument("--session", action="store_true",
                    help="adult fish of about 40 x 10 px in a lit tank through a whole session (see --minutes)")
    ap.add_argument("--chase", type=float, default=0.3, help="with --session: share of cruises after another fish")
    ap.add_argument("--minutes", type=float, default=None, help="length of a long session; sets the frame count")
    ap.add_argument("--period", type=int, default=900, help="frames of one pass of the paths (long sessions)")
    ap.add_argument("--noise-bank", type=int, default=64, help="noise frames cycled through (long sessions)")
    a = ap.parse_args(argv)
    if a.minutes is not None:
        if a.minutes <= 0 or a.period < 2 or a.noise_bank < 1:
            raise SystemExit("--minutes, --period and --noise-bank must be positive (period at least 2)")
        a.frames = int(round(a.minutes * 60.0 * a.fps))
    os.makedirs(a.out_dir, exist_ok=True)
    if a.length is None:
        a.length = (39.0 if a.real_larvae else 45.0) if a.dish else 40.0 if a.session else 25.0
    if a.camera_noise is None:
        a.camera_noise = 2.0 if a.session else 5.4 if a.real_larvae else 6.0
    for name, plain, real in (("attract", 0.25, 0.4), ("avoid", 0.75, 0.45), ("follow", 0.7, 0.85)):
        if getattr(a, name) is None:
            setattr(a, name, real if a.real_larvae else plain)
    if a.dish:
        return dish_main(a)
    if a.session:
        return session_main(a)
    rng = np.random.default_rng(a.seed)
    w, h, n = a.width, a.height, a.fish
    cfg = dict(LARVA_FLOOR if a.crowded else render.CONFIGS["reference"])
    lengths = [56.0, 44.0, 64.0, 50.0, 38.0, 60.0, 46.0, 54.0]
    fish = []
    for k in range(n):
        if a.crowded:
            fish.append(larva(rng, a.length * float(rng.uniform(0.88, 1.12))))
            continue
        p = render.fish_params(rng, cfg, "top", h, w, length=lengths[k % len(lengths)] * min(w, h) / 360.0)
        p["bright"] = k % 2 == 1
        p["stripes"] = k % 3 == 0
        p["contrast"] = 70.0 + 12.0 * (k % 4)
        fish.append(p)
    if a.look_alike and n >= 2:
        fish[1] = dict(fish[0])
    appearance = [[1.0 if p["bright"] else 0.0, 1.0 if p["stripes"] else 0.0, p["L"] / 100.0,
                   p["contrast"] / 120.0] for p in fish]
    centres = [mass_centre(p, floor_level(cfg)) for p in fish]
    if a.crowded:
        c_pos, c_heading, c_speed = crowded_plan(rng, n, a.frames, w, h, a.length)
        paths = [lambda t, k=k: tuple(float(v) for v in c_pos[min(int(t), a.frames - 1), k]) for k in range(n)]
    elif a.minutes is None:
        paths = plan(n, a.frames, w, h)
    else:
        # One pass of the paths, then back again: smooth and without jumps for any length.
        span = a.period - 1
        once = plan(n, a.period, w, h)

        def pass_of(path):
            def at(t):
                u = t % (2 * span)
                return path(u if u <= span else 2 * span - u)
            return at
        paths = [pass_of(p) for p in once]
    empty = {int(f) for f in a.empty_frames.split(",") if f.strip()}
    ids = ["fish_%02d" % (k + 1) for k in range(n)]

    writer = None
    if not a.no_video:
        base = render.background(np.random.default_rng(a.seed + 1000), h, w, cfg, "top")
        bank = None
        if a.minutes is not None:
            # Noisy backgrounds made once; each frame repaints only the boxes round the fish.
            noise = [rng.standard_normal((h, w, 3)) * 2.0 for _ in range(a.noise_bank)]
            bank = [np.clip(np.round(base + z), 0, 255).astype(np.uint8) for z in noise]
            canvas = base.copy()
        writer = subprocess.Popen(encoder_command(a, w, h), stdin=subprocess.PIPE)

    truth, rows = [], []
    prev = [paths[k](0) for k in range(n)]
    for f in range(a.frames):
        pos = [paths[k](f) for k in range(n)]
        nxt = [paths[k](min(a.frames - 1, f + 1)) for k in range(n)]
        entries = []
        for k in range(n):
            dx, dy = nxt[k][0] - prev[k][0], nxt[k][1] - prev[k][1]
            if a.crowded:
                # The tail beats through a bout and the body lies straight at rest.
                fish[k]["heading"] = float(c_heading[f, k])
                beat = min(1.0, c_speed[f, k] / (0.15 * a.length))
                fish[k]["bend"] = 0.35 * beat * math.sin(2.1 * f + k)
            elif abs(dx) + abs(dy) > 1e-9:
                fish[k]["heading"] = math.atan2(dy, dx)
            box = render.fish_box(fish[k], pos[k][0], pos[k][1])
            visible = bool(0 <= pos[k][0] < w and 0 <= pos[k][1] < h)
            ox, oy = centres[k](fish[k]["heading"], fish[k]["bend"])
            entries.append(dict(identity=ids[k], x=pos[k][0] + ox, y=pos[k][1] + oy, box=box, visible=visible,
                                merged_with=None, heading=float(fish[k]["heading"]), length=float(fish[k]["L"])))
        for i in range(n):
            for j in range(i + 1, n):
                if entries[i]["visible"] and entries[j]["visible"] and \
                        math.hypot(entries[i]["x"] - entries[j]["x"], entries[i]["y"] - entries[j]["y"]) <= a.merge_px:
                    if entries[i]["merged_with"] is None and entries[j]["merged_with"] is None:
                        entries[i]["merged_with"], entries[j]["merged_with"] = ids[j], ids[i]
        truth.append(dict(frame=f, fish=entries))
        if writer is not None and bank is not None:
            writer.stdin.write(banked_frame(canvas, base, bank[f % len(bank)], noise[f % len(noise)], fish, pos))
        elif writer is not None:
            img = base.copy()
            for k in range(n):
                render.paint_fish(img, fish[k], pos[k][0], pos[k][1])
            img = img + rng.standard_normal(img.shape) * 2.0
            writer.stdin.write(np.clip(np.round(img), 0, 255).astype(np.uint8).tobytes())
        if f in empty:
            prev = pos
            continue
        rows.extend(oracle_rows(a, rng, f, entries, ids, fish, appearance))
        prev = pos
    if writer is not None:
        writer.stdin.close()
        if writer.wait() != 0:
            raise SystemExit("ffmpeg failed")

    write_scene(a, ids, truth, rows)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
