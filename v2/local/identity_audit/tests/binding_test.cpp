// The extension module through the real interpreter.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zt = zorvela::testing;

// The script checks its own results with Python asserts, so a failed check ends the interpreter
// with a traceback and a non-zero exit code. The two fish share every x and stay 110 - 100 = 10
// apart in y over frames 0 to 9, which gives one crossing event a frame, ten in all. The document
// is compared with its earlier copy as JSON text, where a NaN reads the same on both sides, to
// show that the analysis leaves its input as it was.
TEST(IdentityAuditBinding, OperationsFromPython) {
  zt::TempDir dir;
  // The temporary folder reaches the script as sys.argv[1], and all files are made below it. The
  // thresholds 1, 0, True and 0.25 are compared by type as well as value, because in Python 1 ==
  // True holds and a bool turned into an int would otherwise pass. Error texts for unreadable
  // tracks are taken from the running interpreter by python_read, not spelled out. The l5.json
  // check after each of them shows that a failed read leaves no ledger file.
  auto r = zt::run_python(R"PY(
import copy, json, math, os, sys
import identity_audit as m

def rows(fid, frames, y):
    return [{"frame": f, "num": f, "x": 2.0 * f, "y": y, "identity_id": fid, "qc_status": "valid",
             "assignment_cost": 0.1, "kinematic_uncertainty": float("nan")} for f in frames]

doc = {"recordingId": "Becken ü", "experimentId": "P1", "trackingConfig": {"expectedAnimalCount": 2},
       "identities": [{"identityId": "fish_01", "track_data": rows("fish_01", range(10), 100.0), "qc": {}},
                      {"identityId": "fish_02", "track_data": rows("fish_02", range(10), 110.0), "qc": {}}]}
before = copy.deepcopy(doc)
r = m.analyze_identity_artifact(doc, expected_animal_count=2)
assert list(r) == ["schema", "createdAt", "recordingId", "experimentId", "expectedAnimalCount", "observedIdentityCount",
                   "frameSpan", "overallReliabilityScore", "identitySummaries", "tracklets", "trackletGraph",
                   "crossingEvents", "reviewTargets", "visibility", "publicationGate", "suggestedCorrectionLedger"], list(r)
assert r["schema"] == m.IDENTITY_QC_VERSION and r["createdAt"].endswith("+00:00")
assert r["expectedAnimalCount"] == 2 and r["crossingEvents"]["eventCount"] == 10
assert isinstance(r["crossingEvents"]["occlusionDistancePx"], float)
assert r["publicationGate"]["status"] == "caution", r["publicationGate"]
assert math.isnan(doc["identities"][0]["track_data"][0]["kinematic_uncertainty"])
doc["identities"][0]["track_data"][0]["kinematic_uncertainty"] = before["identities"][0]["track_data"][0]["kinematic_uncertainty"]
assert json.dumps(doc) == json.dumps(before)

try:
    m.analyze_identity_artifact(doc, 2)
except TypeError:
    pass
else:
    raise AssertionError("settings are keyword-only")

ledger = m.build_identity_correction_ledger(doc, min_stitch_confidence=0.5)
corrected, report = m.apply_identity_correction_ledger(doc, ledger, approved_only=True)
assert report["schema"] == "zorvela-native-identity-correction-application-v1" and report["appliedOperationCount"] == 0
assert [e["identityId"] for e in corrected["identities"]] == ["fish_01", "fish_02"]

d = sys.argv[1]
track = os.path.join(d, "V7.track")
with open(track, "w") as f:
    json.dump(doc, f)
q = m.analyze_identity_track_file(track, output_path=os.path.join(d, "qc", "qc.json"))
assert q["expectedAnimalCount"] == 2
# The ledger's output path is the second path, by position; the threshold goes by name.
written = m.build_identity_correction_ledger_file(track, os.path.join(d, "ledger.json"))
assert written["minStitchConfidence"] == 0.72
try:
    m.build_identity_correction_ledger_file(track, os.path.join(d, "l2.json"), 0.5)
except TypeError:
    pass
else:
    raise AssertionError("the threshold is keyword-only")
# The ledger echoes the threshold as it was passed, in the file as in the result.
for given in (1, 0, True, 0.25):
    echoed = m.build_identity_correction_ledger_file(track, os.path.join(d, "l4.json"), min_stitch_confidence=given)
    stored = json.load(open(os.path.join(d, "l4.json")))["minStitchConfidence"]
    assert (type(echoed["minStitchConfidence"]), echoed["minStitchConfidence"]) == (type(given), given), echoed
    assert (type(stored), stored) == (type(given), given), stored
    assert type(m.build_identity_correction_ledger(doc, min_stitch_confidence=given)["minStitchConfidence"]) is type(given)
try:
    m.build_identity_correction_ledger(doc, min_stitch_confidence="0.5")
except TypeError:
    pass
else:
    raise AssertionError("a text threshold accepted")
# The files read as the interpreter writes them: indent 2, non-ASCII as is, no final newline.
for name in ("qc/qc.json", "ledger.json"):
    with open(os.path.join(d, name), encoding="utf-8") as f:
        text = f.read()
    assert text == json.dumps(json.loads(text), indent=2, ensure_ascii=False), name
# The output track path is the third path, by position.
rep = m.apply_identity_correction_ledger_file(track, os.path.join(d, "ledger.json"), os.path.join(d, "out.track"))
assert rep["appliedOperationCount"] == 0
with open(os.path.join(d, "out.track"), encoding="utf-8") as f:
    text = f.read()
assert "NaN" in text and text == json.dumps(json.loads(text), indent=2, ensure_ascii=False)
try:
    m.apply_identity_correction_ledger_file(os.path.join(d, "missing.track"), os.path.join(d, "ledger.json"),
                                            output_track_path=os.path.join(d, "o.track"))
except FileNotFoundError:
    pass
else:
    raise AssertionError("missing track")
assert not os.path.exists(os.path.join(d, "o.track"))
# A file that cannot be read or written fails as the interpreter's own file calls do, by errno.
for call, error in [(lambda: m.build_identity_correction_ledger_file(os.path.join(d, "none.track"), os.path.join(d, "l3.json")), FileNotFoundError),
                    (lambda: m.build_identity_correction_ledger_file(d, os.path.join(d, "l3.json")), IsADirectoryError),
                    (lambda: m.build_identity_correction_ledger_file(track, os.path.join(d, "ledger.json", "x.json")), (NotADirectoryError, FileExistsError)),
                    (lambda: m.build_identity_correction_ledger_file(track, d), IsADirectoryError)]:
    try:
        call()
    except error as e:
        assert e.errno and str(e).startswith("[Errno "), e
    else:
        raise AssertionError(error)
# A track that is no UTF-8 or no JSON fails as json.loads(open(path, encoding="utf-8").read()) does.
def python_read(path):
    try:
        json.loads(open(path, encoding="utf-8").read())
    except Exception as e:
        return type(e), str(e)
for name, data in [("latin1.track", b'{"recordingId": "Becken \xfc"}'), ("cut.track", b'{"identities": ['),
                   ("bom.track", b"\xef\xbb\xbf{}"), ("bom-latin1.track", b"\xef\xbb\xbf{\"a\": \"\xfc\"}")]:
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(data)
    try:
        m.build_identity_correction_ledger_file(path, os.path.join(d, "l5.json"))
        raise AssertionError(name)
    except (ValueError, OSError) as e:
        assert (type(e), str(e)) == python_read(path), (name, type(e), e)
    assert not os.path.exists(os.path.join(d, "l5.json"))
try:
    m.build_identity_correction_ledger_file(os.path.join(d, "none.track"), os.path.join(d, "l5.json"))
except FileNotFoundError as e:
    assert str(e) == "[Errno 2] No such file or directory: %r" % os.path.join(d, "none.track"), e
print("ok")
)PY",
                          {dir.str()}, {}, zt::runtime_local_dir());
  // This stops the test before the output is compared, so a Python exception is reported through
  // its traceback in r.err and not as a mere difference in text.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script prints "ok" as its last statement, so the exact match shows both that it ran to the
  // end and that the module printed nothing of its own.
  EXPECT_EQ(r.out, "ok\n");
}

// The row measures and tracklets from Python: a tracklet's _rows are the very
// row objects it was given.
TEST(IdentityAuditBinding, RowMeasuresAndTrackletsFromPython) {
  // Here the script only prints and the expected text below does the checking. The calls are
  // chosen for their edges: a member that is present but null, a numbered series with a hole,
  // colours on both sides of the 0 to 1 range, an assignment cost of 0.72 beside a kinematic
  // uncertainty of 0.7, and two rows on the same frame. The "is" tests ask for the same object,
  // which an equal copy would not satisfy.
  auto r = zt::run_python(R"PY(
import identity_audit as m
print(m._row_frame({"frame": None, "num": 12}), m._row_frame({"num": "7"}), m._row_xy({"x": None, "coord_x": 3, "y": 1}),
      m._row_xy({"coord_x": 3, "y": "1.5"}))
print(m._row_appearance({"appearance_0": 0.5, "appearance_2": 1}),
      m._row_appearance({"mean_gray": 255, "std_gray": None, "mean_r": 1, "mean_b": -3}), m._row_appearance({}))
print(m._distance((0, 0), (3, 4)), m._appearance_distance({"appearance_0": 0.0}, {"appearance_0": 0.5, "appearance_1": 9}),
      m._appearance_distance({}, {"appearance_0": 1}))
print(m._risk_flags({"identity_ambiguity": 1, "swap_risk": True, "assignment_cost": 0.72, "kinematic_uncertainty": 0.7}))
rows = [{"frame": 1, "x": 0, "y": 0, "assignment_cost": 0.8}, {"frame": 2, "x": 1, "y": 1},
        {"frame": 4, "x": 4, "y": 4, "swap_risk": True}, {"frame": 4, "x": 5, "y": 5}]
t = m._split_tracklets("fish_01", rows, max_internal_gap_frames=1)
print(len(t), list(t[1]), t[0]["trackletId"], t[1]["riskFrames"], t[0]["meanAssignmentCost"])
print(t[0]["_rows"][0] is rows[0], t[1]["_rows"][1] is rows[3], m._summarize_tracklet("fish_01", rows, 1234)["trackletId"])
print(m._velocity_near_end(rows, from_end=True), m._velocity_near_end(rows[:1], from_end=False))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A null "frame" gives 0 and a null "x" gives no position: the fallbacks "num" and "coord_x"
  // serve only when the first member is absent. The appearance series stops at its first missing
  // number, hence [0.5]. Frames 2 and 4 are split at a limit of 1 because the gap is the
  // difference, 2, not the one frame between them, while the repeated frame 4 stays in one
  // tracklet. The mean cost 0.8 skips the row without a cost. The velocity is (5 - 0) / (4 - 1) =
  // 1.67 on each axis, and a single row has none.
  EXPECT_EQ(r.out,
            "0 7 None (3.0, 1.5)\n"
            "[0.5] [1.0, 1.0, -3.0] None\n"
            "5.0 0.5 0.0\n"
            "['ambiguous_assignment', 'swap_risk', 'high_assignment_cost']\n"
            "2 ['trackletId', 'identityId', 'startFrame', 'endFrame', 'rowCount', 'durationFrames', 'start', 'end', "
            "'meanAssignmentCost', 'riskFrameCount', 'riskFrames', '_rows'] fish_01:t001 [4] 0.8\n"
            "True True fish_01:t1234\n"
            "(1.6666666666666667, 1.6666666666666667) None\n");
}

// These readers turn loosely typed members into numbers and flags, and a value they cannot use
// gives the caller's default, or None for the float reader when no default is passed. The last
// part follows rows from a whole document into lists keyed by identity.
TEST(IdentityAuditBinding, ValueReadersAndRowsByIdentityFromPython) {
  // The numbers sit at the limits of a double: 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, while 2**70 and -1e20 are held exactly. "1e400" and 10**400 are too large for a finite
  // double. The time pattern leaves the microseconds optional, since Python's isoformat drops them
  // when they are zero. Of the three identities, the first has a padded id and unsorted rows, the
  // second an object where a list belongs, and the third an empty list beside a filled "rows".
  auto r = zt::run_python(R"PY(
import re
import identity_audit as m
print(m._safe_float(" 2.5 "), m._safe_float("1e400"), m._safe_float(None, 3.0), m._safe_float(4), m._safe_float(10**400, "d"))
print(m._safe_int("7.9"), m._safe_int(-7.9), m._safe_int("abc", 5), m._safe_int(9007199254740993), m._safe_int("inf", None))
print(m._safe_int(2**70), m._safe_int("-1e20"), m._safe_int("1_0", None), m._safe_float("1_0"))
print(m._safe_bool(" YES "), m._safe_bool("on"), m._safe_bool(float("nan")), m._safe_bool([]), m._safe_bool(10**400))
x = 42
print(m._clamp(150), m._clamp(-3), m._clamp(x) is x, m._clamp(float("nan")))
print(bool(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", m._utc_now())))
print(m._row_is_observed({"qc_status": " Missing ", "x": 1, "y": 1}), m._row_is_observed({"kinematics_valid": 0, "x": 1, "y": 1}))
doc = {"identities": [{"identityId": " a ", "track_data": [{"frame": 3, "x": 1, "y": 1, "identity_id": 7},
                                                           {"frame": 1, "x": 1, "y": 1}, {"frame": 2, "qc_status": "missing"}]},
                      {"track_data": {"k": 1}, "rows": [{"frame": 1, "x": 1, "y": 1}]},
                      {"track_data": [], "rows": [{"num": 4, "x": 1, "y": 1}]}]}
print(m._identity_rows_from_artifact(doc))
print(doc["identities"][0]["track_data"][1])
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Whole numbers pass through a double, so 2^53 + 1 comes back as 2^53, and fractions are cut
  // towards zero: -7.9 gives -7. "1_0" is refused although Python's own float accepts it. A NaN
  // counts as true and clamps to 100.0. A non-empty object under track_data keeps "rows" from
  // being used, so the second identity yields nothing; the third is then named identity_2, not
  // identity_3, because the number follows the identities kept. An id is filled in only where a
  // row has none, and on a copy, as the last line shows.
  EXPECT_EQ(r.out,
            "2.5 None 3.0 4.0 d\n"
            "7 -7 5 9007199254740992 None\n"
            "1180591620717411303424 -100000000000000000000 None None\n"
            "True False True False True\n"
            "100.0 0.0 True 100.0\n"
            "True\n"
            "False True\n"
            "{'a': [{'frame': 1, 'x': 1, 'y': 1, 'identity_id': 'a'}, {'frame': 3, 'x': 1, 'y': 1, 'identity_id': 7}], "
            "'identity_2': [{'num': 4, 'x': 1, 'y': 1, 'identity_id': 'identity_2'}]}\n"
            "{'frame': 1, 'x': 1, 'y': 1}\n");
}

// A track or ledger file that cannot be read or parsed fails each file
// operation as json.load(open(path, encoding="utf-8")) fails on it: the same
// kind and the same words.
TEST(IdentityAuditBinding, FileFaultsAreTheInterpretersOwn) {
  zt::TempDir dir;
  // The expected kind and words come from json.load in the same interpreter, so the check holds
  // whatever wording that Python version uses. The bad file is tried as the track of all three
  // operations and also as the ledger beside a valid track, which is an empty object. Each
  // comparison prints True or the actual error, so a mismatch shows what was raised instead.
  auto r = zt::run_python(R"PY(
import json, os, sys
import identity_audit as m
d = sys.argv[1]
ok = os.path.join(d, "ok.track")
with open(ok, "w") as f:
    f.write("{}")
files = {"missing": None, "folder": None, "not json": b'{"a": ', "latin-1": b'{"a": "Becken \xfc"}',
         "byte-order mark": b"\xef\xbb\xbf{}"}
for name, data in files.items():
    path = os.path.join(d, name.replace(" ", "_"))
    if name == "folder":
        os.mkdir(path)
    elif data is not None:
        with open(path, "wb") as f:
            f.write(data)
    try:
        json.load(open(path, encoding="utf-8"))
    except Exception as e:
        want = (type(e), str(e))
    calls = [lambda: m.analyze_identity_track_file(path),
             lambda: m.build_identity_correction_ledger_file(path, os.path.join(d, "out", "l.json")),
             lambda: m.apply_identity_correction_ledger_file(path, ok, os.path.join(d, "out", "t.track")),
             lambda: m.apply_identity_correction_ledger_file(ok, path, os.path.join(d, "out", "t.track"))]
    got = []
    for call in calls:
        try:
            call()
            got.append("no error")
        except Exception as e:
            got.append((type(e), str(e)))
    print(name, [g == want or g for g in got], os.path.exists(os.path.join(d, "out")))
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each list has one entry per call, the last being the bad ledger. The closing False says that
  // the "out" folder does not exist: both input files have to be read before any output folder is
  // made.
  EXPECT_EQ(r.out,
            "missing [True, True, True, True] False\n"
            "folder [True, True, True, True] False\n"
            "not json [True, True, True, True] False\n"
            "latin-1 [True, True, True, True] False\n"
            "byte-order mark [True, True, True, True] False\n");
}

// Whole numbers past 64 bits are ints with every digit, as json.load reads
// them: echoed in the report and the ledger, and kept in the corrected track.
TEST(IdentityAuditBinding, WholeNumbersPast64BitsKeepTheirDigits) {
  zt::TempDir dir;
  // Both ids lie outside the 64-bit range of about 9.2 * 10^18, one on each side of zero. The type
  // test is there because a float can equal an int in Python. The row's 30-digit "tag" is looked
  // for in the raw text of the corrected track, since a number that had passed through a double
  // would be written in the form 1.23e+29.
  auto r = zt::run_python(R"PY(
import json, os, sys
import identity_audit as m
d = sys.argv[1]
big, neg = 10 ** 30, -(10 ** 20) - 7
doc = {"recordingId": big, "experimentId": neg,
       "identities": [{"identity_id": "a", "rows": [{"frame": 1, "x": 1, "y": 2, "tag": 123456789012345678901234567890}]}]}
track = os.path.join(d, "t.track")
with open(track, "w") as f:
    json.dump(doc, f)
qc = m.analyze_identity_track_file(track, output_path=os.path.join(d, "qc.json"))
ledger = m.build_identity_correction_ledger_file(track, os.path.join(d, "l.json"))
m.apply_identity_correction_ledger_file(track, os.path.join(d, "l.json"), os.path.join(d, "out.track"))
out = json.load(open(os.path.join(d, "out.track")))
print([v == big and type(v) is int for v in (qc["recordingId"], ledger["recordingId"],
       json.load(open(os.path.join(d, "qc.json")))["recordingId"], json.load(open(os.path.join(d, "l.json")))["recordingId"],
       out["recordingId"], m.analyze_identity_artifact(doc)["recordingId"],
       m.build_identity_correction_ledger(doc)["recordingId"])], qc["experimentId"] == neg)
text = open(os.path.join(d, "out.track")).read()
print("123456789012345678901234567890" in text, "e+29" in text)
)PY",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The seven values cover the results of the two file operations, the two files they wrote, the
  // corrected track and the two in-memory operations, so a path that loses digits can be told by
  // its place in the list.
  EXPECT_EQ(r.out, "[True, True, True, True, True, True, True] True\nTrue False\n");
}
