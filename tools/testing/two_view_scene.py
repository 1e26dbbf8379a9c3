"""Two-camera views of a shoal swimming known 3-D paths, for the tests of the
camera alignment, the stereo location and the two-view runtime.

N fish swim smooth 3-D paths in a tank (centimetres; x across the width,
depth away from the front camera, height up from the bottom, origin at the
centre of the bottom). The plan holds the events the two-view code must
survive: fish 1 and 2 cross where only the front view sees them overlap,
fish 1 and 3 cross where only the upper view does, fish 3 and 4 meet in both
views, fish 4 joins fish 2 for a while (one body in both views), and fish 3
passes behind a plant that hides it from the front view only. Further fish
circle in their own corners.

Two rigs:
  pinhole  cam_0 in front of the tank, cam_1 above it looking down at a slant;
           K, rvec and tvec, projected with cv2.projectPoints
  render   the synthetic render rig: a side pinhole camera framed from the
           scenario file (the standoff grows until the tank plus 1.5 cm fits)
           and an orthographic top camera, both as 3x4 matrices

Every camera may lag the master (the first camera) by whole frames: its frame
f shows the scene at master frame f - lag. A flash lights a ROI of every view
for a few frames. Fish are drawn with the fish renderer of tools/models
along their projected heading, the silhouette's centroid on the projection of
the true centre, optionally tinted (--tint) or all dark (--dark).

Writes into OUT_DIR:
  <name>.<camera>.avi     one MJPG clip per camera, exactly --frames frames
  <name>.truth.json       cameras (3x4 matrices, sizes, lags), events and, per
                          master frame and fish, the 3-D centre and per view
                          its frame, centre, box, visible, occluded, mergedWith
  <name>.bundle.json      calibration bundle (cameraId, cameraMatrix, rvec, tvec)
  <name>.take.json        take document (masterCameraId, sync, streams)
  <name>.scenario.json    scenario file (tank.innerX/Y/Z, camera.fov, sideStandoff)
and prints one JSON line with the counts.

Usage: two_view_scene.py OUT_DIR [--name N] [--rig pinhole|render] [--fish 4]
       [--frames 90] [--width 640] [--height 480] [--fps 30] [--seed 1]
       [--lags 0,2] [--flash-frame 20] [--flash-frames 3] [--flash-roi 2,2,8,8]
       [--no-flash] [--tint] [--dark] [--noise 1.5] [--merge-px 12]
"""
import argparse
import json
import math
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
import render  # noqa: E402

TANK = (60.0, 30.0, 40.0)  # innerX (width), innerY (height), innerZ (depth), cm
FOV, STANDOFF, REACH = 60.0, 10.0, 1.5
TINTS = [(220, 90, 60), (70, 170, 230), (90, 210, 90), (230, 200, 60), (200, 90, 210), (240, 140, 40)]


def hermite_path(keys):
    """Position at time t (master frames) on a C1 curve through (t, x, depth, height) keys."""
    ts = np.array([k[0] for k in keys], float)
    ps = np.array([k[1:] for k in keys], float)
    n = len(keys)
    tangents = []
    for i in range(n):
        a, b = max(0, i - 1), min(n - 1, i + 1)
        tangents.append((ps[b] - ps[a]) / max(1e-9, ts[b] - ts[a]))
    tangents = np.array(tangents)

    def at(t):
        if t <= ts[0]:
            return ps[0] + tangents[0] * (t - ts[0])
        if t >= ts[-1]:
            return ps[-1] + tangents[-1] * (t - ts[-1])
        i = int(np.searchsorted(ts, t, side="right") - 1)
        h = ts[i + 1] - ts[i]
        s = (t - ts[i]) / h
        h00, h10 = 2 * s ** 3 - 3 * s ** 2 + 1, s ** 3 - 2 * s ** 2 + s
        h01, h11 = -2 * s ** 3 + 3 * s ** 2, s ** 3 - s ** 2
        return h00 * ps[i] + h10 * h * tangents[i] + h01 * ps[i + 1] + h11 * h * tangents[i + 1]
    return at


def plan(n, frames):
    """One path function per fish, in master frames."""
    W, H, D = TANK
    T = float(max(1, frames - 1))

    def f1(t):
        s = t / T
        return np.array([-0.4 * W + 0.8 * W * s, -0.2 * D, 0.55 * H + 2.0 * math.sin(2 * math.pi * s)])

    def f2(t):
        s = t / T
        return np.array([0.4 * W - 0.8 * W * s, 0.2 * D, 0.55 * H + 2.0 * math.sin(2 * math.pi * s)])

    paths = [f1, f2]
    if n >= 3:
        a = f1(0.25 * T)
        paths.append(hermite_path([
            (0.0, a[0], -0.45 * D, 0.15 * H), (0.25 * T, a[0], a[1], 0.15 * H),
            (0.45 * T, -2.0, 4.0, 8.0), (0.7 * T, 18.0, 2.0, 9.0), (T, 22.0, -12.0, 10.0)]))
    if n >= 4:
        off = np.array([0.5, 0.3, 0.4])
        follow = [(s * T,) + tuple(f2(s * T) + off) for s in (0.74, 0.79, 0.84, 0.89)]
        paths.append(hermite_path(
            [(0.0, 20.0, 14.0, 22.0), (0.2 * T, 10.0, 10.0, 15.0), (0.45 * T, -2.0, 4.4, 8.6),
             (0.6 * T, -4.0, 11.0, 13.0)] + follow + [(T, -18.0, 0.0, 22.0)]))
    corners = [(-0.3, -0.25), (0.3, 0.25), (0.3, -0.25), (-0.3, 0.25)]
    for k in range(4, n):
        cx, cz = corners[(k - 4) % 4]
        r, phase = 3.5 + 0.5 * ((k - 4) // 4), 1.3 * k

        def circling(t, cx=cx * W, cz=cz * D, r=r, phase=phase, k=k):
            a = phase + 2 * math.pi * 0.8 * t / T
            return np.array([cx + r * math.cos(a), cz + r * math.sin(a), (0.3 + 0.1 * (k % 4)) * H + 2.0 * math.sin(a)])
        paths.append(circling)
    return paths[:n]


def rodrigues(R):
    v, _ = cv2.Rodrigues(np.asarray(R, float))
    return v.reshape(3)


def axis_rotation(axis, angle):
    v, _ = cv2.Rodrigues(np.asarray(axis, float).reshape(3, 1) * angle)
    return v


class Pinhole:
    kind = "pinhole"

    def __init__(self, cid, K, R, C, size):
        self.id, self.K, self.size = cid, np.asarray(K, float), size
        self.R = np.asarray(R, float)
        self.rvec = rodrigues(self.R)
        self.tvec = -self.R @ np.asarray(C, float)
        self.P = self.K @ np.hstack([self.R, self.tvec.reshape(3, 1)])
        self.centre = np.asarray(C, float)

    def distance(self, pt):
        return float(np.linalg.norm(np.asarray(pt) - self.centre))

    def project(self, pts):
        uv, _ = cv2.projectPoints(np.asarray(pts, float).reshape(-1, 1, 3), self.rvec, self.tvec, self.K, None)
        return uv.reshape(-1, 2)

    def bundle_entry(self):
        return dict(cameraId=self.id, cameraMatrix=[float(v) for v in self.K.reshape(9)],
                    rvec=[float(v) for v in self.rvec], tvec=[float(v) for v in self.tvec],
                    imageSize=list(self.size))


class Affine:
    """A camera whose 3x4 matrix has the last row (0, 0, 0, 1): the orthographic top view."""
    kind = "orthographic"

    def __init__(self, cid, P, size):
        self.id, self.P, self.size = cid, np.asarray(P, float), size

    def project(self, pts):
        pts = np.asarray(pts, float).reshape(-1, 3)
        h = np.hstack([pts, np.ones((len(pts), 1))]) @ self.P.T
        return h[:, :2] / h[:, 2:3]

    def distance(self, pt):
        return -float(pt[2])  # looking down: the higher body is nearer

    def bundle_entry(self):
        return dict(cameraId=self.id, projectionMatrix=self.P.tolist(), imageSize=list(self.size))


def look_at(C, forward, down):
    """Rotation whose rows are the camera's x (right), y (down) and z (forward) in world terms."""
    z = np.asarray(forward, float)
    z /= np.linalg.norm(z)
    y = np.asarray(down, float) - z * np.dot(down, z)
    y /= np.linalg.norm(y)
    x = np.cross(y, z)
    return np.vstack([x, y, z])


def framed_focal(R, C, size, corners):
    """The focal length at which every tank corner lands inside 90 % of the image."""
    cam = (np.asarray(corners) - C) @ R.T
    xs, ys = np.abs(cam[:, 0] / cam[:, 2]).max(), np.abs(cam[:, 1] / cam[:, 2]).max()
    return min(0.45 * size[0] / xs, 0.45 * size[1] / ys)


def pinhole_rig(size):
    W, H, D = TANK
    corners = [(sx * W / 2, sz * D / 2, y) for sx in (-1, 1) for sz in (-1, 1) for y in (0.0, H)]
    C0 = np.array([1.5, -D / 2 - 55.0, H / 2 + 2.0])
    R0 = look_at(C0, np.array([0.0, 0.0, H / 2]) - C0 + np.array([0.0, 0.0, 0.0]), [0.0, 0.0, -1.0])
    R0 = axis_rotation([0, 0, 1], 0.02) @ R0
    C1 = np.array([-4.0, -30.0, H + 70.0])
    R1 = look_at(C1, np.array([0.0, 0.0, H / 3]) - C1, [0.0, -1.0, 0.0])
    cams = []
    for cid, R, C in (("cam_0", R0, C0), ("cam_1", R1, C1)):
        f = framed_focal(R, C, size, corners)
        K = [[f, 0.0, size[0] / 2.0 - 0.5], [0.0, f * 1.001, size[1] / 2.0 - 0.5], [0.0, 0.0, 1.0]]
        cams.append(Pinhole(cid, K, R, C, size))
    return cams, STANDOFF


def render_rig(side_size, top_size):
    """The render rig as the two-view runtime's camera model frames it from the scenario."""
    W, H, D = TANK
    half = math.tan(math.radians(FOV) * 0.5)
    side_aspect = side_size[0] / max(1.0, side_size[1])
    standoff = max(STANDOFF, (W * 0.5 + REACH) / (half * side_aspect), (H * 0.5 + REACH) / half)
    sw, sh = side_size
    f = sh / (2.0 * half)
    K = [[f, 0.0, sw / 2.0], [0.0, f, sh / 2.0], [0.0, 0.0, 1.0]]
    side = Pinhole("side", K, [[1, 0, 0], [0, 0, -1], [0, 1, 0]], [0.0, -D / 2 - standoff, H / 2], side_size)
    tw, th = top_size
    top_aspect = tw / max(1.0, th)
    hh = max(D * 0.5 + REACH, (W * 0.5 + REACH) / top_aspect)
    span_x = 2.0 * hh * tw / max(1.0, th)
    P = [[tw / span_x, 0.0, 0.0, tw / 2.0], [0.0, -th / (2.0 * hh), 0.0, th / 2.0], [0.0, 0.0, 0.0, 1.0]]
    return [side, Affine("top", P, top_size)], standoff


def paint(img, p, cx, cy, tint):
    if tint is None:
        return render.paint_fish(img, p, cx, cy)
    h, w = img.shape[:2]
    box = render.fish_box(p, cx, cy)
    x0, y0 = max(0, int(box[0]) - 3), max(0, int(box[1]) - 3)
    x1, y1 = min(w, int(box[2]) + 4), min(h, int(box[3]) + 4)
    if x1 > x0 and y1 > y0:
        yy, xx = np.mgrid[y0:y1, x0:x1].astype(np.float64)
        alpha, shade, eye = render.fish_alpha(p, cx, cy, xx, yy)
        col = np.array(tint, float)[None, None, :] * (1.0 + 0.4 * shade[:, :, None]) * (1 - 0.6 * eye[:, :, None])
        region = img[y0:y1, x0:x1]
        region[:] = region * (1 - alpha[:, :, None]) + col * alpha[:, :, None]
    return box


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def runs(frames):
    out, start, prev = [], None, None
    for f in frames:
        if start is None:
            start = prev = f
        elif f == prev + 1:
            prev = f
        else:
            out.append((start, prev))
            start = prev = f
    if start is not None:
        out.append((start, prev))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="Two-camera views of a shoal on known 3-D paths.")
    ap.add_argument("out_dir")
    ap.add_argument("--name", default="twoview")
    ap.add_argument("--rig", choices=["pinhole", "render"], default="pinhole")
    ap.add_argument("--fish", type=int, default=4)
    ap.add_argument("--frames", type=int, default=90)
    ap.add_argument("--width", type=int, default=640)
    ap.add_argument("--height", type=int, default=480)
    ap.add_argument("--fps", type=float, default=30.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lags", default="0,0", help="frames each camera lags the master, comma separated")
    ap.add_argument("--flash-frame", type=int, default=20, help="master frame of the flash")
    ap.add_argument("--flash-frames", type=int, default=3)
    ap.add_argument("--flash-roi", default="2,2,8,8", help="x,y,width,height in percent of every view")
    ap.add_argument("--no-flash", action="store_true")
    ap.add_argument("--tint", action="store_true", help="give every fish its own colour")
    ap.add_argument("--dark", action="store_true", help="every fish darker than the tank")
    ap.add_argument("--noise", type=float, default=1.5, help="camera noise, grey levels (sd)")
    ap.add_argument("--merge-px", type=float, default=12.0, help="centre distance at which two bodies merge in a view")
    a = ap.parse_args(argv)
    os.makedirs(a.out_dir, exist_ok=True)
    size = (a.width, a.height)
    cams, standoff = pinhole_rig(size) if a.rig == "pinhole" else render_rig(size, size)
    lags = [int(v) for v in a.lags.split(",") if v.strip()]
    lags = (lags + [0] * len(cams))[:len(cams)]
    roi = dict(zip(("x", "y", "width", "height"), (float(v) for v in a.flash_roi.split(","))))
    n, W, H, D = a.fish, TANK[0], TANK[1], TANK[2]
    paths = plan(n, a.frames)
    ids = ["fish_%02d" % (k + 1) for k in range(n)]
    lengths = [5.0, 4.2, 5.6, 4.6, 3.8, 5.2, 4.4, 4.9]
    rng = np.random.default_rng(a.seed)
    cfg = dict(render.CONFIGS["reference"])
    views = ["side" if i == 0 else "top" for i in range(len(cams))]
    looks = []
    for k in range(n):
        per_view = []
        for v in views:
            p = render.fish_params(rng, cfg, v, a.height, a.width, length=40.0)
            p["bend"], p["bright"], p["contrast"] = 0.0, k % 2 == 1 and not a.dark, 70.0 + 12.0 * (k % 4)
            p["tail_alpha"], p["fork"] = 1.0, 0.0  # a solid silhouette: its centroid is where a detector finds it
            per_view.append(p)
        looks.append(per_view)
    tints = [TINTS[k % len(TINTS)] if a.tint else None for k in range(n)]

    def silhouette_offset(p, tint):
        """Where the drawn body's centroid lies from the renderer's reference point, in body
        lengths along and across the heading: the true centre is drawn there."""
        img = np.full((200, 260, 3), 128.0)
        paint(img, dict(p, L=100.0, heading=0.0), 130.0, 100.0, tint)
        ys, xs = np.nonzero(np.abs(img - 128.0).max(axis=2) > 35.0)
        return (xs.mean() - 130.0) / 100.0, (ys.mean() - 100.0) / 100.0
    offsets = [[silhouette_offset(p, tints[k]) for p in per_view] for k, per_view in enumerate(looks)]

    # A plant in front of the tank hides fish 3 from the first camera for a stretch.
    occluders = [None] * len(cams)
    if n >= 3:
        at = paths[2](0.7 * (a.frames - 1))
        c, top = cams[0].project([at, at + np.array([0.0, 0.0, 3.5])])
        half = 0.05 * a.width
        occluders[0] = [float(c[0] - half), float(top[1]), float(c[0] + half), float(a.height)]

    def state(t):
        """3-D centre, head and tail of every fish at master time t."""
        out = []
        for k in range(n):
            c = paths[k](t)
            d = paths[k](t + 0.5) - paths[k](t - 0.5)
            d = d / max(1e-9, np.linalg.norm(d))
            out.append((c, c + 0.5 * lengths[k % len(lengths)] * d, c - 0.5 * lengths[k % len(lengths)] * d))
        return out

    def view_of(ci, t):
        """Per fish in camera ci at master time t: centre, draw point, draw length, heading, box."""
        cam, st, entries = cams[ci], state(t), []
        for k, (c, head, tail) in enumerate(st):
            hp, tp, mid = cam.project([head, tail, c])
            d = hp - tp
            span = float(np.linalg.norm(d))
            # A fish swimming at the camera still shows some body.
            across = np.array([lengths[k % len(lengths)], 0.0, 0.0])
            scale = float(np.linalg.norm(np.subtract(*cam.project([c + across, c]))))
            draw_len = max(span, 0.4 * scale, 6.0)
            heading = math.atan2(d[1], d[0]) if span > 1e-6 else 0.0
            direction = np.array([math.cos(heading), math.sin(heading)])
            along, across = offsets[k][ci]
            ref = mid - (along * direction + across * np.array([-direction[1], direction[0]])) * draw_len
            p = dict(looks[k][ci], L=draw_len, heading=heading)
            box = render.fish_box(p, ref[0], ref[1])
            entries.append(dict(mid=mid, ref=ref, p=p, box=box))
        return entries

    backgrounds = [render.background(np.random.default_rng(a.seed + 1000 + i), a.height, a.width, cfg, views[i])
                   for i in range(len(cams))]
    writers = []
    for cam in cams:
        path = os.path.join(a.out_dir, "%s.%s.avi" % (a.name, cam.id))
        w = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), a.fps, size)
        if not w.isOpened():
            raise SystemExit("cannot write " + path)
        writers.append(w)

    px = None
    for ci, cam in enumerate(cams):
        x1 = int(max(0.0, roi["x"] / 100.0 * a.width))
        y1 = int(max(0.0, roi["y"] / 100.0 * a.height))
        x2 = int(min(a.width, (roi["x"] + roi["width"]) / 100.0 * a.width))
        y2 = int(min(a.height, (roi["y"] + roi["height"]) / 100.0 * a.height))
        px = (x1, y1, max(x2, x1 + 1), max(y2, y1 + 1))
        for f in range(a.frames):
            t = f - lags[ci]
            img = backgrounds[ci].copy()
            entries = view_of(ci, t)
            centres = [s[0] for s in state(t)]
            # Far fish first, so nearer bodies cover them.
            order = sorted(range(n), key=lambda k: -cam.distance(centres[k]))
            for k in order:
                e = entries[k]
                paint(img, e["p"], e["ref"][0], e["ref"][1], tints[k])
            occ = occluders[ci]
            if occ is not None:
                img[int(occ[1]):int(math.ceil(occ[3])), int(occ[0]):int(math.ceil(occ[2]))] = (35, 80, 40)
            if not a.no_flash and a.flash_frame <= t < a.flash_frame + a.flash_frames:
                img[px[1]:px[3], px[0]:px[2]] = 250.0
            if a.noise > 0:
                img = img + rng.standard_normal(img.shape) * a.noise
            frame = np.clip(np.round(img), 0, 255).astype(np.uint8)
            writers[ci].write(np.ascontiguousarray(frame[:, :, ::-1]))
        writers[ci].release()

    truth = []
    for t in range(a.frames):
        st = state(t)
        per_view = [view_of(ci, t) for ci in range(len(cams))]
        fish_entries = []
        for k in range(n):
            vs = {}
            for ci, cam in enumerate(cams):
                e = per_view[ci][k]
                u, v = float(e["mid"][0]), float(e["mid"][1])
                occ = occluders[ci]
                occluded = occ is not None and occ[0] <= u <= occ[2] and occ[1] <= v <= occ[3]
                inside = 0 <= u < a.width and 0 <= v < a.height
                merged = None
                for j in range(n):
                    if j != k and float(np.linalg.norm(per_view[ci][j]["mid"] - e["mid"])) <= a.merge_px:
                        merged = ids[j]
                        break
                vs[cam.id] = dict(frame=t + lags[ci], centre=[u, v], box=[float(b) for b in e["box"]],
                                  visible=bool(inside and not occluded), occluded=bool(occluded), mergedWith=merged)
            fish_entries.append(dict(identity=ids[k], centre3d=[float(x) for x in st[k][0]], views=vs))
        truth.append(dict(frame=t, fish=fish_entries))

    events = []
    for ci, cam in enumerate(cams):
        for i in range(n):
            for j in range(i + 1, n):
                hits = [t["frame"] for t in truth
                        if overlap(t["fish"][i]["views"][cam.id]["box"], t["fish"][j]["views"][cam.id]["box"])]
                for f0, f1 in runs(hits):
                    events.append(dict(kind="overlap", view=cam.id, fish=[ids[i], ids[j]], first=f0, last=f1))
        for k in range(n):
            hidden = [t["frame"] for t in truth if t["fish"][k]["views"][cam.id]["occluded"]]
            for f0, f1 in runs(hidden):
                events.append(dict(kind="occlusion", view=cam.id, fish=[ids[k]], first=f0, last=f1))
    for i in range(n):
        for j in range(i + 1, n):
            both = [t["frame"] for t in truth
                    if all(t["fish"][i]["views"][c.id]["mergedWith"] == ids[j] for c in cams)]
            for f0, f1 in runs(both):
                events.append(dict(kind="merge", fish=[ids[i], ids[j]], first=f0, last=f1))

    def camera_doc(ci, cam):
        doc = dict(cameraId=cam.id, kind=cam.kind, P=cam.P.tolist(), size=list(cam.size), lagFrames=lags[ci],
                   occluder=occluders[ci])
        if cam.kind == "pinhole":
            doc.update(K=cam.K.tolist(), rvec=[float(v) for v in cam.rvec], tvec=[float(v) for v in cam.tvec])
        return doc

    def dump(name, doc):
        with open(os.path.join(a.out_dir, a.name + name), "w", encoding="utf-8") as fh:
            json.dump(doc, fh, indent=1)

    dump(".truth.json", dict(rig=a.rig, fps=a.fps, frames=a.frames, tank=dict(zip(("width", "height", "depth"), TANK)),
                             flash=dict(frame=None if a.no_flash else a.flash_frame, frames=a.flash_frames, roi=roi,
                                        roiPixels=list(px)),
                             cameras=[camera_doc(ci, c) for ci, c in enumerate(cams)], identities=ids, events=events,
                             truth=truth))
    dump(".bundle.json", dict(cameras=[c.bundle_entry() for c in cams]))
    dump(".take.json", dict(takeId=a.name, masterCameraId=cams[0].id,
                            sync=dict(flashRoiByCameraId={c.id: roi for c in cams}),
                            streams=[dict(cameraId=c.id, path=os.path.abspath(
                                os.path.join(a.out_dir, "%s.%s.avi" % (a.name, c.id)))) for c in cams]))
    dump(".scenario.json", dict(tank=dict(innerX=W, innerY=H, innerZ=D), camera=dict(fov=FOV, sideStandoff=STANDOFF),
                                fish=[dict(id=ids[k], tint=tints[k]) for k in range(n)]))
    print(json.dumps(dict(frames=a.frames, fish=n, cameras=[c.id for c in cams], events=len(events),
                          standoff=standoff)))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
