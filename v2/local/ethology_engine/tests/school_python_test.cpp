// School metrics through the real interpreter, on generated multi-identity
// tracks, with scipy's hull as the reference for ours.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zt = zorvela::testing;

namespace {

// Python prelude put in front of each test's script. The shapes are chosen so the metrics have
// known answers. circling spaces n animals evenly on a ring, so with n=4 the headings cancel
// (polarization near 0) while all of them turn the same way (milling near 1). parallel moves
// everyone 4 px per frame along x in lanes 35 px apart, so the headings are identical. clusters
// makes two pairs, each 5 px apart and over 570 px from the other. With lead, frame 0 gets num -1,
// -2 and so on, one per identity, so no two first samples share a frame number.
const char* kSchools = R"py(
import json, math, os, random, sys
import ethology_engine as e

def write_multi(path, frames, fps=30.0, timed=True, ids=None, lead=False):
    """frames: per frame a list of (x, y), one per identity. With `lead` every
    identity's first sample sits alone in a frame of its own, so that every
    shared frame has velocities."""
    identities = {}
    for f, positions in enumerate(frames):
        for k, (x, y) in enumerate(positions):
            row = {"num": -(k + 1) if lead and f == 0 else f + 1, "coord_x": x, "coord_y": y}
            if timed:
                row["time"] = f / fps
            identities.setdefault(k, []).append(row)
    doc = {"format": "zorvela-track-v1-multi",
           "identities": [{"identityId": (ids or {}).get(k, "fish%d" % k), "track_data": rows} for k, rows in identities.items()],
           "nativeIdentityContinuityQc": {"expectedAnimalCount": len(frames[0]), "publicationGate": {"status": "ready"}}}
    with open(path, "w") as f:
        json.dump(doc, f)
    return path

def circling(n_frames, n=4, r=60.0, step=0.05):
    frames = [[(200 + r * math.cos(t * step + k * 2 * math.pi / n), 200 + r * math.sin(t * step + k * 2 * math.pi / n))
               for k in range(n)] for t in range(n_frames)]
    return frames

def parallel(n_frames, n=3):
    return [[(20 + 4 * t, 100 + 35 * k) for k in range(n)] for t in range(n_frames)]

def clusters(n_frames):
    return [[(100 + 2 * t, 100), (104 + 2 * t, 103), (600 + 2 * t, 400), (603 + 2 * t, 404)] for t in range(n_frames)]
)py";

}  // namespace

// Goes from geometry to metrics to saved files in one interpreter run. The order matters near the
// end: the save check reads circle.json again, which the milling check wrote earlier. A failed
// Python assert ends the script, so later checks do not run after an earlier one breaks.
TEST(SchoolPython, HullMatchesScipyAndGeneratedSchoolsReadAsExpected) {
  // Declared before the script runs and kept until the test body ends, because the tracks and
  // reports are written under this directory.
  zt::TempDir dir;
  // For 2-D input scipy's volume is the area, and its area would be the perimeter. scipy gets the
  // distinct points, ours gets the repeats too. parallel(60) is written without lead, so its first
  // frame has no earlier sample to give a velocity: 59 of 60 frames is 98.33, hence the bound of
  // 98. A threshold of 20 px joins the 5 px pairs but not the two groups, giving 2 components.
  // SystemExit is not a TypeError, so accepting a bad value still ends the script with an error.
  // The string "no" counts as true for saveReport, as a non-empty Python string does, so artifacts
  // are expected.
  const std::string script = std::string(kSchools) + R"py(
from scipy.spatial import ConvexHull
rng = random.Random(3)
for trial in range(200):
    pts = [(rng.randint(0, 20), rng.randint(0, 20)) for _ in range(rng.randint(3, 25))]
    pts += pts[: rng.randint(0, 5)]                                     # duplicates
    a, b = rng.randint(0, 5), rng.randint(1, 5)
    pts += [(a + b * i, 2 * a + b * i) for i in range(rng.randint(0, 6))]  # a collinear run
    distinct = set(pts)
    try:
        want = ConvexHull(list(distinct)).volume if len(distinct) >= 3 else 0.0
    except Exception:  # all collinear: no area
        want = 0.0
    got = e.convex_hull_area(pts)
    assert abs(got - want) <= 1e-9 * max(1.0, want), (pts, got, want)

project = sys.argv[1]
circle = e.build_social_metrics_report({"trackFile": write_multi(os.path.join(project, "circle.json"), circling(120), lead=True)})
assert circle["reportVersion"] == "zorvela-behavior-social-metrics-v2"
assert abs(circle["summary"]["meanMillingIndex"] - 1.0) < 2e-3, circle["summary"]
assert circle["stateDistributionPct"] == {"milling": 100.0}, circle["stateDistributionPct"]
assert circle["summary"]["meanPolarization"] < 1e-6 and circle["readiness"]["status"] == "ready"
par = e.build_social_metrics_report({"trackFile": write_multi(os.path.join(project, "parallel.json"), parallel(60))})
assert par["summary"]["meanPolarization"] == 1.0 and par["summary"]["alignedFramePct"] > 98.0
split = e.build_social_metrics_report({"trackFile": write_multi(os.path.join(project, "split.json"), clusters(40)),
                                       "proximityThresholdPx": 20})
assert {f["componentCount"] for f in split["timeSeriesPreview"]} == {2} and split["summary"]["fragmentedFramePct"] == 100.0

for key, bad in [("identities", 5), ("identities", True), ("track_data", 7)]:
    doc = {"format": "zorvela-track-v1-multi", "identities": [{"identityId": "a", "track_data": bad}]}
    if key == "identities":
        doc["identities"] = bad
    try:
        e.multi_identity_rows_from_artifact(doc)
        raise SystemExit("walked %r" % bad)
    except TypeError:
        pass

single = os.path.join(project, "single.json")
with open(single, "w") as f:
    json.dump([{"num": i, "x": i, "y": 0} for i in range(50)], f)
na = e.build_social_metrics_report({"trackFile": single, "saveReport": True, "projectPath": project})
assert na["readiness"]["status"] == "not_applicable" and na["identityCount"] == 0 and "artifacts" not in na
missing = os.path.join(project, "gone.json")
gone = e.build_social_metrics_report({"trackFile": missing})
assert gone["readiness"]["status"] == "not_applicable"
assert missing in gone["readiness"]["blockers"][0] and "not found" in gone["readiness"]["blockers"][0], gone["readiness"]

# without times at 25 fps every bout lasts its frames divided by 25
untimed = write_multi(os.path.join(project, "untimed.json"), parallel(30) + clusters(30), timed=False)
slow = e.build_social_metrics_report({"trackFile": untimed, "fps": 25, "proximityThresholdPx": 40})
for bout in slow["longestStateBouts"]:
    assert abs(bout["durationSec"] - (bout["endFrame"] - bout["startFrame"]) / 25.0) < 1e-9, bout

saved = e.build_social_metrics_report({"trackFile": os.path.join(project, "circle.json"), "trackId": "T7",
                                       "saveReport": "no", "projectPath": project})
art = saved["artifacts"]
folder = os.path.join(os.path.realpath(project), ".zorvela", "reports", "school-behavior")
assert art == {"jsonPath": os.path.join(folder, "T7-school-behavior.json"),
               "timeSeriesCsvPath": os.path.join(folder, "T7-school-behavior-timeseries.csv"),
               "markdownPath": os.path.join(folder, "T7-school-behavior.md")}
text = open(art["jsonPath"], encoding="utf-8").read()
assert text == json.dumps(saved, indent=2, ensure_ascii=False) + "\n"
csv = open(art["timeSeriesCsvPath"], "rb").read().decode()
lines = csv.split("\r\n")
assert lines[0].split(",") == ["animalCount", "centroidSpeedPxPerSec", "centroidX", "centroidY", "componentCount",
    "convexHullAreaPx2", "expectedAnimalCount", "frame", "meanIndividualSpeedPxPerSec", "meanNearestNeighborDistancePx",
    "meanPairDistancePx", "millingIndex", "polarization", "proximityPairFraction", "radiusOfGyrationPx", "schoolState",
    "timeSec", "visibleIdentityFraction"]
assert len(lines) == saved["frameCount"] + 2 and lines[-1] == "" and "\n" not in csv.replace("\r\n", "")
md = open(art["markdownPath"], encoding="utf-8").read()
assert md.startswith("# School behavior report\n\n- Status: **ready**\n") and "- milling: " in md
print("ok")
)py";
  // The directory reaches the script as sys.argv[1], which it calls project. The CSV check there
  // expects frameCount + 2 pieces after splitting on CRLF: the header, one row per frame, and the
  // empty piece after the final line ending.
  const auto r = zt::run_python(script, {dir.str()});
  // Fatal on purpose, since the output means little after a failed run; the Python traceback in
  // r.err names the assert that broke.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // "ok" is printed by the last statement, so this shows the script ran to its end and wrote
  // nothing else to stdout.
  EXPECT_EQ(r.out, "ok\n");
}

// Compares a milling group with an aligned one, then reuses the same request with two extra files
// to see how tracks that cannot be analyzed change the counts and the readiness status.
TEST(SchoolPython, CohortOfTwoGroupsIsReadyAndExcludesSingleTracks) {
  zt::TempDir dir;
  // The metadata keys equal the file names without .json (control0, treated2), which is how a
  // track finds its group. Group dicts keep their own key order, starting with groupId, while the
  // CSV header is sorted, so "median_millingFramePct" comes before "millingFramePct" because "e"
  // sorts before "i". Adding the single track and the missing file gives 8 tracks with 6 still
  // eligible; both fall under the same warning, and the status drops from ready to
  // screening_ready. An empty trackFiles is an error even when trackFile is given, so there is no
  // fallback to the single path.
  const std::string script = std::string(kSchools) + R"py(
project = sys.argv[1]
files, metadata = [], {}
for g, group in enumerate(("Control", "Treated")):
    for i in range(3):
        name = "%s%d" % (group.lower(), i)
        frames = circling(60 + 10 * i, r=50 + 5 * i) if g == 0 else parallel(60 + 10 * i)
        files.append(write_multi(os.path.join(project, name + ".json"), frames))
        metadata[name] = {"groupId": "G%d" % g, "groupName": group, "groupRole": "control" if g == 0 else "treatment"}
request = {"trackFiles": files, "trackMetadataById": metadata, "saveReport": True, "projectPath": project}
cohort = e.build_social_cohort_report(request)
assert cohort["reportVersion"] == "zorvela-behavior-social-cohort-v1"
assert cohort["readiness"]["status"] == "ready", cohort["readiness"]
assert [g["groupName"] for g in cohort["groups"]] == ["Control", "Treated"] and cohort["analyzedTrackCount"] == 6
treated = cohort["groups"][1]
assert treated["trackCount"] == 3 and treated["meanPolarization"] == 1.0 and treated["median_meanPolarization"] == 1.0
assert len(cohort["groups"][0]) == 26 and list(cohort["groups"][0])[:4] == ["groupId", "groupName", "groupRole", "trackCount"]
csv = open(cohort["artifacts"]["timeSeriesCsvPath"], "rb").read().decode()
header = csv.split("\r\n")[0].split(",")
assert len(header) == 26 and header == sorted(header) and header.index("median_millingFramePct") < header.index("millingFramePct")
assert open(cohort["artifacts"]["markdownPath"], encoding="utf-8").read().startswith("# School behavior cohort report\n")

single = os.path.join(project, "single.json")
with open(single, "w") as f:
    json.dump([{"num": i, "x": i, "y": 0} for i in range(50)], f)
request["trackFiles"] = files + [single, os.path.join(project, "missing.json")]
mixed = e.build_social_cohort_report(request)
assert mixed["readiness"]["warnings"] == ["2 single-identity track(s) were excluded as not applicable."], mixed["readiness"]
assert mixed["readiness"]["status"] == "screening_ready" and mixed["trackCount"] == 8 and mixed["eligibleTrackCount"] == 6
try:
    e.build_social_cohort_report({"trackFiles": [], "trackFile": files[0]})
    raise SystemExit("no error")
except ValueError as err:
    assert str(err) == "trackFile or trackFiles is required"
print("ok")
)py";
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The match is exact, so a stray print from the script or the module would fail here even when
  // each assert holds.
  EXPECT_EQ(r.out, "ok\n");
}
