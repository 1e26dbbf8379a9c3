"""Where a shoal track loses against its reference: every missed reference
position and every identity switch, sorted by what the lane's own outputs
show at that place and frame.

Reads the lane's detections file and published track (the shoal bench keeps
both with ZORVELA_BENCH_KEEP_OUTPUTS) and a reference: a generated scene's
truth file (school_scene.py, frames from 0, matched within half the body's
box, fish merged with another left out) or the real guppies' positions file (frames from 0, matched within half
the fish's length, a frame judged for false positions only with all fish).
Scores as the bench does (per-frame least-distance matching, an exchange of
two identities counted once), then:

  missed position -> no_detection (nothing within reach in the detections
    file; "touching" when another fish lies within a body length),
    collapsed (only detections the near-duplicate collapse drops),
    merged_body (the kept detection became a merged-body row),
    unassigned (a kept detection no identity took),
    shared (the detection's row was matched to another fish: one body for two)
  switch -> merged_body, reacquisition, touching, fast, other (first that holds)
  long swap -> a switch after which the fish carries an identity not its IDF1
    partner for --long matched frames or more, named by that switch's cause
    and by what the detections gave just before it: hidden, off, apart

Usage: shoal_losses.py DETECTIONS TRACK REFERENCE [--fish N] [--offset 1] [--long 20] [--json]
"""
import argparse
import csv
import json
import math
import sys
from collections import Counter, defaultdict


def hungarian(cost):
    """Least-cost assignment, rows <= columns; one column per row or -1."""
    R = len(cost)
    if R == 0:
        return []
    C = len(cost[0])
    INF = float("inf")
    u, v = [0.0] * (R + 1), [0.0] * (C + 1)
    p, way = [0] * (C + 1), [0] * (C + 1)
    for i in range(1, R + 1):
        p[0] = i
        j0 = 0
        minv = [INF] * (C + 1)
        used = [False] * (C + 1)
        while True:
            used[j0] = True
            i0, delta, j1 = p[j0], INF, 0
            for j in range(1, C + 1):
                if used[j]:
                    continue
                cur = cost[i0 - 1][j - 1] - u[i0] - v[j]
                if cur < minv[j]:
                    minv[j], way[j] = cur, j0
                if minv[j] < delta:
                    delta, j1 = minv[j], j
            for j in range(C + 1):
                if used[j]:
                    u[p[j]] += delta
                    v[j] -= delta
                else:
                    minv[j] -= delta
            j0 = j1
            if p[j0] == 0:
                break
        while j0:
            j1 = way[j0]
            p[j0] = p[j1]
            j0 = j1
    out = [-1] * R
    for j in range(1, C + 1):
        if p[j] > 0:
            out[p[j] - 1] = j - 1
    return out


def match_frame(truth, valid):
    """{fish: (identity, row)} by least distance within each fish's radius, as the bench scores."""
    match = {}
    if not truth or not valid:
        return match
    fish_rows = len(truth) <= len(valid)
    A, B = (truth, valid) if fish_rows else (valid, truth)
    cost = []
    for a in A:
        line = []
        for b in B:
            t, v = (a, b) if fish_rows else (b, a)
            d = math.hypot(t[1] - v[1]["x"], t[2] - v[1]["y"])
            line.append(d if d <= t[3] else 1e9)
        cost.append(line)
    for ai, bi in enumerate(hungarian(cost)):
        if bi < 0 or cost[ai][bi] >= 1e9:
            continue
        t, v = (A[ai], B[bi]) if fish_rows else (B[bi], A[ai])
        match[t[0]] = v
    return match

def read_reference(path, offset=1):
    """{frame: [(fish, x, y, radius)]}, frames moved by offset (the lane counts from 1), and the full count."""
    ref = defaultdict(list)
    if path.endswith(".json"):
        doc = json.load(open(path))
        for fr in doc["truth"]:
            for f in fr["fish"]:
                # Two bodies within the scene's merge distance are one blob: neither is a position to find.
                if not f["visible"] or f["merged_with"] is not None:
                    continue
                b = f["box"]
                ref[fr["frame"] + offset].append((f["identity"], f["x"], f["y"], 0.5 * max(b[2] - b[0], b[3] - b[1])))
        return ref, 0
    if path.endswith(".tsv"):
        # The real larvae's rows: image n + 1 is imageNumber n, half a larva's length 21 px.
        with open(path) as fh:
            for row in csv.DictReader(fh, delimiter="\t"):
                ref[int(row["imageNumber"]) + offset].append(("larva_" + row["id"], float(row["xBody"]),
                                                               float(row["yBody"]), 21.0))
        return ref, None
    with open(path) as fh:
        for row in csv.DictReader(fh):
            ref[int(row["frame"]) + offset].append(("guppy_" + row["fish"], float(row["x"]), float(row["y"]),
                                               float(row["length_px"]) / 2.0))
    return ref, None


def read_detections(path):
    out = defaultdict(list)
    with open(path, encoding="utf-8-sig") as fh:
        for row in csv.DictReader(fh):
            app = json.loads(row["appearance_json"]) if row.get("appearance_json") else None
            out[int(row["frame"])].append(dict(x=float(row["x"]), y=float(row["y"]), w=float(row["w"]),
                                               h=float(row["h"]), score=float(row["score"]), app=app))
    return out


def collapse(dets, distance_px):
    """The kept detections' indexes, as the linker's near-duplicate collapse keeps them."""
    order = sorted(range(len(dets)), key=lambda i: -dets[i]["score"])
    kept = []
    for i in order:
        d = dets[i]
        dup = False
        for k in kept:
            r = dets[k]
            if math.hypot(d["x"] - r["x"], d["y"] - r["y"]) > distance_px:
                continue
            a, b = d["app"], r["app"]
            if not a or not b:
                dup = True
                break
            n = min(len(a), len(b))
            if n == 0 or math.sqrt(sum((a[j] - b[j]) ** 2 for j in range(n)) / n) <= 0.05:
                dup = True
                break
        if not dup:
            kept.append(i)
    return set(kept)


def read_track(path):
    doc = json.load(open(path))
    rows = defaultdict(list)  # frame -> [(identity, row)]
    for e in doc["identities"]:
        for r in e["track_data"]:
            if r.get("qc_status") == "valid" or r.get("merged_body"):
                rows[int(r["frame"])].append((e["identityId"], r))
    return doc, rows


def analyse(det_path, track_path, ref_path, fish=None, offset=1, long_frames=20):
    ref, full = read_reference(ref_path, offset)
    if full is None:
        full = fish or max(len(v) for v in ref.values())
    dets = read_detections(det_path)
    doc, rows = read_track(track_path)
    occ = float(doc["trackingConfig"]["occlusionDistancePx"])
    frames = sorted(set(ref) | set(rows))
    misses, switches = Counter(), Counter()
    matched = truth_points = track_points = false_points = 0
    last, last_frame = {}, {}
    near = Counter()
    prev_pos = {}
    switch_list = []
    exchanged = {}  # (frame, fish) -> the fish whose switch that frame this one's change completes
    carried = defaultdict(list)  # fish -> [(frame, identity)] where a row matched it
    for f in frames:
        truth = ref.get(f, [])
        valid = [(i, r) for i, r in rows.get(f, []) if r.get("qc_status") == "valid"]
        merged = [(i, r) for i, r in rows.get(f, []) if r.get("merged_body")]
        truth_points += len(truth)
        judged = len(truth) >= full
        if judged:
            track_points += len(valid)
        for t in truth:
            for i, r in valid:
                if math.hypot(t[1] - r["x"], t[2] - r["y"]) <= t[3]:
                    near[(t[0], i)] += 1
        match = match_frame(truth, valid)
        if judged:
            false_points += len(valid) - len(match)
        else:
            track_points += len(match)
        matched += len(match)
        for name, (ident, _) in match.items():
            carried[name].append((f, ident))
        fd = dets.get(f, [])
        kept = collapse(fd, max(1.0, occ))
        changes = []
        for t in truth:
            name, x, y, rad = t
            if name in match:
                ident, row = match[name]
                if name in last and last[name] != ident:
                    changes.append((name, last[name], ident, row))
                last[name] = ident
                last_frame[name] = f
                continue
            close = [k for k, d in enumerate(fd) if math.hypot(d["x"] - x, d["y"] - y) <= rad]
            touching = any(o[0] != name and math.hypot(o[1] - x, o[2] - y) <= 2 * rad for o in truth)
            if not close:
                misses["no_detection_touching" if touching else "no_detection_alone"] += 1
            elif not any(k in kept for k in close):
                misses["collapsed"] += 1
            elif any(math.hypot(r["x"] - fd[k]["x"], r["y"] - fd[k]["y"]) < 1e-6 for _, r in merged for k in close):
                misses["merged_body"] += 1
            elif not any(math.hypot(r["x"] - fd[k]["x"], r["y"] - fd[k]["y"]) < 1e-6
                         for _, r in valid for k in close if k in kept):
                misses["unassigned"] += 1
            else:
                misses["shared"] += 1
        # An exchange of two identities is one switch, as the bench counts it.
        counted = [False] * len(changes)
        for a, (name, frm, to, row) in enumerate(changes):
            if counted[a]:
                continue
            counted[a] = True
            for b in range(a + 1, len(changes)):
                if not counted[b] and changes[b][1] == to and changes[b][2] == frm:
                    counted[b] = True
                    exchanged[(f, changes[b][0])] = name
                    break
            t = next(t for t in truth if t[0] == name)
            gap = f - last_frame.get(name, f)
            was_merged = any(
                r.get("merged_body") and math.hypot(r["x"] - t[1], r["y"] - t[2]) <= 3 * t[3]
                for g in range(max(1, f - 5), f + 1) for _, r in rows.get(g, []))
            touching = any(o[0] != name and math.hypot(o[1] - t[1], o[2] - t[2]) <= 2 * t[3] for o in truth)
            p = prev_pos.get(name)
            speed = math.hypot(t[1] - p[0], t[2] - p[1]) if p else 0.0
            if was_merged:
                why = "merged_body"
            elif row.get("reacquired_after_gap") or row.get("missed_before_assignment"):
                why = "reacquisition"
            elif touching:
                why = "touching"
            elif speed > 0.6 * t[3]:
                why = "fast"
            else:
                why = "other"
            switches[why] += 1
            switch_list.append(dict(frame=f, fish=name, frm=frm, to=to, why=why, gap=gap,
                                    cost=row.get("assignment_cost"), ambiguous=row.get("identity_ambiguity")))
        for t in truth:
            prev_pos[t[0]] = (t[1], t[2])
    # IDF1 over the whole clip, as the bench pairs fish and identities.
    partner = idf1_partners(near)
    idtp = sum(near[(fish, ident)] for fish, ident in partner.items())
    den = truth_points + track_points
    long_swaps = find_long_swaps(carried, partner, switch_list, exchanged, long_frames)
    for r in long_swaps:
        r["positions"] = positions_before(r["fish"], r["first"], ref, dets)
    return dict(recall=matched / max(1, truth_points), precision=1 - false_points / max(1, track_points),
                idf1=2 * idtp / max(1, den), switches=sum(switches.values()), truth_points=truth_points,
                misses=dict(misses), switch_causes=dict(switches), switch_list=switch_list, long_swaps=long_swaps)


def positions_before(fish, frame, ref, dets, frames=3):
    """What the detections gave linking in the frames up to a swap: "hidden"
    when the fish was not a position to find (merged or out of view), "off"
    when its nearest detection lay further from it than half the way to its
    nearest neighbour (no motion model could have told the two apart),
    "apart" when every detection sat closer to its fish than that."""
    worst = 0.0
    for g in range(frame - frames, frame + 1):
        t = next((t for t in ref.get(g, []) if t[0] == fish), None)
        if t is None:
            return "hidden"
        neighbour = min((math.hypot(u[1] - t[1], u[2] - t[2]) for u in ref[g] if u[0] != fish), default=math.inf)
        error = min((math.hypot(d["x"] - t[1], d["y"] - t[2]) for d in dets.get(g, [])), default=math.inf)
        worst = max(worst, error / max(neighbour, 1e-6))
    return "off" if worst > 0.5 else "apart"


def idf1_partners(near):
    """{fish: identity}: the pairing of fish and identities with the most frames
    near each other ({(fish, identity): frames}), as IDF1 pairs them."""
    partner = {}
    fish_ids = sorted({k[0] for k in near})
    track_ids = sorted({k[1] for k in near})
    if near:
        fr = len(fish_ids) <= len(track_ids)
        A, B = (fish_ids, track_ids) if fr else (track_ids, fish_ids)
        cost = [[-near[(a, b) if fr else (b, a)] for b in B] for a in A]
        for ai, bi in enumerate(hungarian(cost)):
            if bi >= 0:
                pair = (A[ai], B[bi]) if fr else (B[bi], A[ai])
                partner[pair[0]] = pair[1]
    return partner


def find_long_swaps(carried, partner, switch_list, exchanged, long_frames):
    """The identity changes after which a fish carries an identity other than its
    IDF1 partner for at least long_frames matched frames: most of the IDF1 a
    crowded school loses. Each is named by the cause of the switch that began
    it; the second half of an exchange by its partner's, as "exchange:CAUSE"."""
    why = {(s["frame"], s["fish"]): s for s in switch_list}
    out = []
    for fish, seq in carried.items():
        runs = []
        for frame, ident in seq:
            if runs and runs[-1]["identity"] == ident:
                runs[-1]["last"] = frame
                runs[-1]["frames"] += 1
            else:
                runs.append(dict(identity=ident, first=frame, last=frame, frames=1))
        for k, run in enumerate(runs):
            if k == 0 or run["identity"] == partner.get(fish) or run["frames"] < long_frames:
                continue
            s = why.get((run["first"], fish))
            if s is None and (run["first"], fish) in exchanged:
                s = why.get((run["first"], exchanged[(run["first"], fish)]))
                cause = "exchange:" + s["why"] if s else "exchange"
            else:
                cause = s["why"] if s else "other"
            out.append(dict(fish=fish, identity=run["identity"], partner=partner.get(fish), first=run["first"],
                            last=run["last"], frames=run["frames"], was=runs[k - 1]["identity"], cause=cause,
                            gap=run["first"] - runs[k - 1]["last"], cost=s["cost"] if s else None))
    out.sort(key=lambda r: (-r["frames"], r["first"], r["fish"]))
    return out


def self_test():
    """Three fish on a line, 60 frames: A and B trade identities for frames 30-49
    and trade back (two long swaps, one the exchange's second half; B's body
    found far off just before); C carries a stray identity for 5 frames only
    (no long swap)."""
    import os
    import tempfile
    frames = 60
    truth, rows = [], {"id_a": [], "id_b": [], "id_c": [], "id_x": []}
    for f in range(frames):
        fish = []
        for name, x in (("A", 100.0), ("B", 200.0), ("C", 300.0)):
            fish.append(dict(identity=name, x=x, y=50.0, visible=True, merged_with=None,
                             box=[x - 10, 40.0, x + 10, 60.0]))
        truth.append(dict(frame=f, fish=fish))
        traded = 30 <= f < 50
        holder = {"A": "id_b" if traded else "id_a", "B": "id_a" if traded else "id_b",
                  "C": "id_x" if 35 <= f < 40 else "id_c"}
        for name, x in (("A", 100.0), ("B", 200.0), ("C", 300.0)):
            rows[holder[name]].append(dict(frame=f + 1, x=x, y=50.0, qc_status="valid", assignment_cost=0.1))
    doc = dict(trackingConfig=dict(occlusionDistancePx=8.0),
               identities=[dict(identityId=k, track_data=v) for k, v in rows.items()])
    with tempfile.TemporaryDirectory() as d:
        ref, trk, det = (os.path.join(d, n) for n in ("truth.json", "clip.track", "clip.detections.csv"))
        json.dump(dict(truth=truth), open(ref, "w"))
        json.dump(doc, open(trk, "w"))
        with open(det, "w") as fh:
            fh.write("frame,x,y,w,h,score,appearance_json\n")
            for f in range(frames):
                # B's body is found 60 px off, towards A, just before the trade.
                for x in (100, 140 if 27 <= f < 31 else 200, 300):
                    fh.write("%d,%d,50,20,20,0.9,\n" % (f + 1, x))
        out = analyse(det, trk, ref, 3, 1, long_frames=20)
    got = sorted((r["fish"], r["identity"], r["first"], r["frames"], r["cause"].split(":")[0], r["positions"])
                 for r in out["long_swaps"])
    faults = []
    if out["switches"] != 4:  # each exchange once, C's loss and its return
        faults.append("switches %r" % out["switches"])
    if len(got) != 2 or {g[0] for g in got} != {"A", "B"} or any(g[2] != 31 or g[3] != 20 for g in got):
        faults.append("long swaps %r" % got)
    if sum(1 for g in got if g[4] == "exchange") != 1:
        faults.append("exchange halves %r" % got)
    if [g[5] for g in got] != ["apart", "off"]:
        faults.append("positions before the swaps %r" % got)
    for f in faults:
        print("self-test:", f)
    return not faults


def main(argv=None):
    if argv is None:
        argv = sys.argv[1:]
    if argv == ["--self-test"]:
        return 0 if self_test() else 1
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("detections")
    ap.add_argument("track")
    ap.add_argument("reference")
    ap.add_argument("--fish", type=int, default=None)
    ap.add_argument("--offset", type=int, default=1, help="added to the reference's frames (the lane counts from 1)")
    ap.add_argument("--long", type=int, default=20, help="frames a wrong identity is held to count as a long swap")
    ap.add_argument("--json", action="store_true")
    a = ap.parse_args(argv)
    out = analyse(a.detections, a.track, a.reference, a.fish, a.offset, a.long)
    if a.json:
        print(json.dumps(out))
        return 0
    print("recall %.3f precision %.3f IDF1 %.3f switches %d (of %d reference positions)" % (
        out["recall"], out["precision"], out["idf1"], out["switches"], out["truth_points"]))
    print("missed positions:", json.dumps(out["misses"], sort_keys=True))
    print("switches:", json.dumps(out["switch_causes"], sort_keys=True))
    held, given = Counter(), Counter()
    for r in out["long_swaps"]:
        held[r["cause"]] += r["frames"]
        given[r["positions"]] += r["frames"]
    print("long swaps (%d, wrong-identity frames by cause):" % len(out["long_swaps"]), json.dumps(held, sort_keys=True))
    print("long swaps' wrong-identity frames by the positions before them:", json.dumps(given, sort_keys=True))
    return 0


if __name__ == "__main__":
    sys.exit(main())
