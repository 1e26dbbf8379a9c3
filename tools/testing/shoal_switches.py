"""Every identity switch of a shoal track against its reference, one line each,
with the fish involved and what happened there, and the switches counted by
cause (validation only).

A switch is counted as the bench counts it (per-frame least-distance
matching; an exchange of two identities is one switch). Each is given the
first cause that holds, and its line lists every one that holds:

  duplicate  more of the track's rows lie on the fish than fish there, in that
             frame or the one before (one body found twice, or an identity
             left on a body another took)
  merged     the fish was hidden in a merged body (a merged-body row on it,
             or the generated truth's merge) within the last few frames
  restart    the identity it got began within the last few frames, or the one
             it lost ended there (a missed detection and a track restarted)
  reacquired its new identity came back after a gap (the row says so), or the
             fish was unmatched for more than a frame before
  contact    another fish lay within a body length of it in the last few frames
  free       none of these: a swap between two free-swimming fish

Each line also names the fish that last carried the identity taken (and the
frame), and how many matched frames the fish then keeps an identity other
than its clip-wide partner (what the switch costs IDF1). That count follows
the clip-wide pairing, so a fish whose partner is the identity it took late
charges its early switches; --runs N lists each fish's runs of one identity
of N matched frames or more, where a lasting change shows as it happened.

Usage: shoal_switches.py DETECTIONS TRACK REFERENCE [--fish N] [--offset 1] [--runs N] [--json]
       shoal_switches.py --link DETECTIONS REFERENCE --fish N [...]   (links first with the shoal
           lane's settings through the built group_tracker module on PYTHONPATH)
"""
import argparse
import json
import math
import os
import sys
import tempfile
from collections import Counter, defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shoal_losses  # noqa: E402

CAUSES = ("duplicate", "merged", "restart", "reacquired", "contact", "free")
LOOKBACK = 5  # frames before a switch whose scene counts towards its cause


def read_truth_merges(path, offset):
    """{frame: {fish}} of fish the generated truth has merged with another (none for a positions file)."""
    merged = defaultdict(set)
    if not path.endswith(".json"):
        return merged
    for fr in json.load(open(path))["truth"]:
        for f in fr["fish"]:
            if f["visible"] and f["merged_with"] is not None:
                merged[fr["frame"] + offset].add(f["identity"])
    return merged


def analyse(track_path, ref_path, fish=None, offset=1):
    ref, full = shoal_losses.read_reference(ref_path, offset)
    truth_merges = read_truth_merges(ref_path, offset)
    doc, rows = shoal_losses.read_track(track_path)
    first_row, last_row = {}, {}
    for f in sorted(rows):
        for ident, _ in rows[f]:
            first_row.setdefault(ident, f)
            last_row[ident] = f
    frames = sorted(set(ref) | set(rows))
    last, last_frame, holder = {}, {}, {}  # fish -> identity, fish -> frame; identity -> (fish, frame)
    near = Counter()
    carried = defaultdict(list)
    switches = []
    for f in frames:
        truth = ref.get(f, [])
        valid = [(i, r) for i, r in rows.get(f, []) if r.get("qc_status") == "valid"]
        for t in truth:
            for i, r in valid:
                if math.hypot(t[1] - r["x"], t[2] - r["y"]) <= t[3]:
                    near[(t[0], i)] += 1
        match = shoal_losses.match_frame(truth, valid)
        changes = []
        for t in truth:
            name = t[0]
            if name not in match:
                continue
            ident, row = match[name]
            carried[name].append((f, ident))
            if name in last and last[name] != ident:
                changes.append((t, last[name], ident, row))
        counted = [False] * len(changes)
        for a, (t, frm, to, row) in enumerate(changes):
            if counted[a]:
                continue
            counted[a] = True
            other = None
            for b in range(a + 1, len(changes)):
                if not counted[b] and changes[b][1] == to and changes[b][2] == frm:
                    counted[b] = True
                    other = changes[b][0][0]
                    break
            prev = holder.get(to)
            switches.append(dict(frame=f, fish=t[0], lost=frm, got=to, exchanged_with=other,
                                 got_from=prev[0] if prev else None, got_from_frame=prev[1] if prev else None,
                                 gap=f - last_frame[t[0]],
                                 causes=causes_at(f, t, frm, to, row, ref, rows, truth_merges, first_row, last_row,
                                                  last_frame[t[0]])))
        for name, (ident, _) in match.items():
            last[name] = ident
            last_frame[name] = f
            holder[ident] = (name, f)
    partner = shoal_losses.idf1_partners(near)
    for s in switches:
        s["cause"] = next(c for c in CAUSES if c in s["causes"] or c == "free")
        s["wrong_frames"] = sum(1 for g, ident in carried[s["fish"]]
                                if g >= s["frame"] and ident != partner.get(s["fish"]) and
                                g < next((h["frame"] for h in switches if h["fish"] == s["fish"] and
                                          h["frame"] > s["frame"]), math.inf))
    return dict(switches=switches, partner=partner, runs=identity_runs(carried))


def identity_runs(carried, least=1):
    """{fish: [(identity, first, last, frames)]}: the runs of matched frames in
    which a fish keeps one identity, runs shorter than `least` frames left out.
    A lasting change of identity shows here however the clip-wide pairing
    counts the frames after it."""
    out = {}
    for name, seq in carried.items():
        runs = []
        for f, ident in seq:
            if runs and runs[-1][0] == ident:
                runs[-1][2], runs[-1][3] = f, runs[-1][3] + 1
            else:
                runs.append([ident, f, f, 1])
        out[name] = [tuple(r) for r in runs if r[3] >= least]
    return out


def causes_at(f, t, frm, to, row, ref, rows, truth_merges, first_row, last_row, seen_frame):
    name, x, y, rad = t
    out = []
    for g in (f - 1, f):
        # More rows on the fish than fish there: a neighbour's own row is no duplicate.
        me = next((u for u in ref.get(g, []) if u[0] == name), None)
        if me is None:
            continue
        on = sum(1 for _, r in rows.get(g, []) if r.get("qc_status") == "valid" and
                 math.hypot(r["x"] - me[1], r["y"] - me[2]) <= me[3])
        there = sum(1 for u in ref[g] if math.hypot(u[1] - me[1], u[2] - me[2]) <= me[3])
        if on > there:
            out.append("duplicate")
            break
    window = range(max(1, f - LOOKBACK), f + 1)
    if any(name in truth_merges.get(g, ()) for g in window) or any(
            r.get("merged_body") and math.hypot(r["x"] - x, r["y"] - y) <= 3 * rad
            for g in window for _, r in rows.get(g, [])):
        out.append("merged")
    if first_row.get(to, f) >= f - LOOKBACK or last_row.get(frm, f) <= f:
        out.append("restart")
    if row.get("reacquired_after_gap") or row.get("missed_before_assignment") or f - seen_frame > 1:
        out.append("reacquired")
    for g in window:
        me = next((u for u in ref.get(g, []) if u[0] == name), None)
        if me and any(u[0] != name and math.hypot(u[1] - me[1], u[2] - me[2]) <= 2 * me[3] for u in ref[g]):
            out.append("contact")
            break
    return out


def run_link(detections, fish):
    """The shoal lane's link over a detections file, into a temporary track; its path."""
    import group_tracker
    out = os.path.join(tempfile.mkdtemp(prefix="shoal-switches-"), "clip.track")
    group_tracker.run_native_school_tracking_from_detections(
        detections_path=detections, output_track_path=out, project_id="bench", video_id="clip",
        expected_animal_count=fish, max_assignment_distance_px=80.0, track_buffer_frames=18,
        gates_from_body_length=True, appearance_weight=0.34)
    return out


def self_test():
    """Four fish on a line, 40 frames; each case's track makes one switch at frame 25."""
    def fish_at(f):
        # A and B apart; C and D side by side, 12 px apart (bodies 20 long).
        return [("A", 100.0), ("B", 200.0), ("C", 300.0), ("D", 312.0)]

    def case(kind):
        rows = defaultdict(list)
        for f in range(40):
            for name, x in fish_at(f):
                ident = "id_" + name
                if f >= 25 and kind in ("free", "reacquired", "duplicate") and name in "AB":
                    ident = "id_" + ("B" if name == "A" else "A")
                if f >= 25 and kind in ("contact", "merged") and name in "CD":
                    ident = "id_" + ("D" if name == "C" else "C")
                if kind == "restart" and name == "A" and f >= 25:
                    ident = "id_N"
                if kind == "reacquired" and name == "A" and f in (23, 24):
                    continue
                r = dict(frame=f, x=x, y=50.0, qc_status="valid")
                if kind == "reacquired" and name == "A" and f == 25:
                    r["reacquired_after_gap"] = True
                rows[ident].append(r)
            if kind == "duplicate" and f == 24:
                rows["id_B"].append(dict(frame=f, x=102.0, y=50.0, qc_status="valid"))
            if kind == "merged" and f == 23:
                rows["id_C"].append(dict(frame=f, x=306.0, y=50.0, qc_status="missing", merged_body=True))
        truth = [dict(frame=f, fish=[dict(identity=n, x=x, y=50.0, visible=True, merged_with=None,
                                          box=[x - 10, 40.0, x + 10, 60.0]) for n, x in fish_at(f)])
                 for f in range(40)]
        doc = dict(trackingConfig=dict(occlusionDistancePx=8.0),
                   identities=[dict(identityId=k, track_data=sorted(v, key=lambda r: r["frame"]))
                               for k, v in rows.items()])
        return doc, truth

    # kind: (switches, their causes, the fish named first)
    expected = {
        "free": (1, "free", "A"),
        "contact": (1, "contact", "C"),
        "merged": (1, "merged", "C"),
        "restart": (1, "restart", "A"),
        "reacquired": (1, "reacquired", "A"),
        "duplicate": (1, "duplicate", "A"),
    }
    faults = []
    with tempfile.TemporaryDirectory() as d:
        for kind, (n, cause, first) in expected.items():
            doc, truth = case(kind)
            trk, ref = os.path.join(d, kind + ".track"), os.path.join(d, kind + ".truth.json")
            json.dump(doc, open(trk, "w"))
            json.dump(dict(truth=truth), open(ref, "w"))
            out = analyse(trk, ref, 4, 0)["switches"]
            got = [(s["fish"], s["cause"], s["frame"]) for s in out]
            if len(out) != n or out[0]["cause"] != cause or out[0]["fish"] != first or out[0]["frame"] != 25:
                faults.append("%s: %r" % (kind, got))
            elif out[0]["wrong_frames"] != 15:  # held from the switch to the clip's end
                faults.append("%s: wrong frames %r" % (kind, out[0]["wrong_frames"]))
            if kind == "free":
                runs = analyse(trk, ref, 4, 0)["runs"]
                if runs["A"] != [("id_A", 0, 24, 25), ("id_B", 25, 39, 15)] or runs["C"] != [("id_C", 0, 39, 40)]:
                    faults.append("free: runs %r" % runs)
    for f in faults:
        print("self-test:", f)
    return not faults


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv == ["--self-test"]:
        return 0 if self_test() else 1
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--link", action="store_true", help="link DETECTIONS first; no TRACK is given")
    ap.add_argument("files", nargs="+", help="DETECTIONS TRACK REFERENCE, or with --link DETECTIONS REFERENCE")
    ap.add_argument("--fish", type=int, default=None)
    ap.add_argument("--offset", type=int, default=1, help="added to the reference's frames (the lane counts from 1)")
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--runs", type=int, default=0, metavar="FRAMES",
                    help="also list each fish's runs of one identity of at least FRAMES matched frames")
    a = ap.parse_args(argv)
    if a.link:
        if len(a.files) != 2 or not a.fish:
            ap.error("--link takes DETECTIONS REFERENCE and --fish")
        detections, reference = a.files
        track = run_link(detections, a.fish)
    else:
        if len(a.files) != 3:
            ap.error("give DETECTIONS TRACK REFERENCE")
        detections, track, reference = a.files
    out = analyse(track, reference, a.fish, a.offset)
    score = shoal_losses.analyse(detections, track, reference, a.fish, a.offset)
    if a.json:
        out.update(recall=score["recall"], precision=score["precision"], idf1=score["idf1"])
        print(json.dumps(out))
        return 0
    print("recall %.3f precision %.3f IDF1 %.3f switches %d" % (
        score["recall"], score["precision"], score["idf1"], len(out["switches"])))
    for s in out["switches"]:
        print("%5d %-8s %s -> %s (last on %s at %s)%s gap %d, then %d frames wrong: %s [%s]" % (
            s["frame"], s["fish"], s["lost"], s["got"], s["got_from"], s["got_from_frame"],
            " exchanged with %s," % s["exchanged_with"] if s["exchanged_with"] else "", s["gap"],
            s["wrong_frames"], s["cause"], " ".join(s["causes"])))
    n, wrong = Counter(), Counter()
    for s in out["switches"]:
        n[s["cause"]] += 1
        wrong[s["cause"]] += s["wrong_frames"]
    print("cause       switches  wrong frames after")
    for c in CAUSES:
        print("%-10s %9d %19d" % (c, n[c], wrong[c]))
    if a.runs:
        print("each fish's identities, runs of %d matched frames or more (identity first-last):" % a.runs)
        for name, runs in sorted(out["runs"].items()):
            print("%-8s %s" % (name, " ".join("%s %d-%d" % (i, f, l) for i, f, l, k in runs if k >= a.runs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
