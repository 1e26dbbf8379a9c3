// The thirteen sample outputs through the real interpreter: their files, the
// output check over each, NumPy's and pandas' own readers over the array and
// HDF5 samples, the manifests and the command line.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

namespace zt = zorvela::testing;

// One child interpreter runs the whole script, which prints what it finds as text, and the C++
// side compares that text in a single string. A check that can't be printed usefully, such as the
// generator lookup or pandas' frame comparison, raises inside the script instead, so it shows up
// as a bad exit code. A change to a sample's rows, file names or validation detail therefore has
// to be made twice here: in the formulas of the script and in the expected text.
TEST(OutsideToolSamples, AllThirteenValidateAndReadBack) {
  // Each tool writes into its own subfolder of this directory, named by its id. The script later
  // searches the whole tree to count and compare files, so anything extra placed here with a .csv
  // or .json suffix would change the expected count of 24.
  zt::TempDir dir;
  // The expected rows are rebuilt from formulas rather than read back from the module. For dreem,
  // x is 80 + 7f + 90i and y is 120 + 3.5f + 45i, so frame 1 of the second identity gives 177.0
  // and 168.5. Files are read as bytes because text mode would turn the CSV row ending \r\n into
  // \n and hide a wrong ending. Integers and floats must also match in kind: 125 and 125.0 are
  // different CSV text. The DeepLabCut frame counts from 0, the CSV samples from 1.
  auto r = zt::run_python(R"PY(
import csv, io, json, pathlib, sys
import numpy as np, pandas as pd
import outside_tool_samples as s
d = pathlib.Path(sys.argv[1])
print(list(s.GENERATORS) == list(s.SAMPLE_DEMO_PROFILES), len(s.GENERATORS))
# Each table entry is the module's generator of that name.
assert all(g is getattr(s, "_generate_" + t) and g.__name__ == "_generate_" + t for t, g in s.GENERATORS.items())
results = {}
for tool in s.GENERATORS:
    out = d / tool
    r = s.generate_outside_tool_samples(tool, str(out))
    results[tool] = r
    files = [str(pathlib.Path(f).relative_to(out)) for f in r["generated_files"]]
    det = r["validation"]["detail"]
    facts = [det.get(k) for k in ("row_count", "identity_count", "frame_count", "point_names", "has_world_z",
                                  "classified_frame_count", "dominant_label", "pattern_frame_count") if k in det]
    print(tool, r["validation"]["valid"], r["validation"]["mode"], str(pathlib.Path(r["import_path"]).relative_to(out)),
          files, facts)
# The CSV samples against Python's own CSV writer over the same rows.
def dict_csv(fields, rows):
    buf = io.StringIO()
    w = csv.DictWriter(buf, fieldnames=fields)
    w.writeheader()
    w.writerows(rows)
    return buf.getvalue()
def rows_of(name):
    return (d / name).read_bytes().decode()
ident = [{"frame": f, "identity": l, "x": 80.0 + 7.0 * f + 90.0 * i, "y": 120.0 + 3.5 * f + 45.0 * i, "score": 0.92 - 0.03 * i}
         for f in range(1, 7) for i, l in enumerate(["dreem_track_1", "dreem_track_2"])]
pose = lambda layout: [{"frame": f, "track": t, "bodypart": b, "x": x(f, ti), "y": y(f, ti), "confidence": c}
                     for f in range(1, 7) for ti, t in enumerate(layout[0]) for b, x, y, c in layout[1]]
sleap = pose((["fish_1", "fish_2"], [("head", lambda f, t: 90 + 8 * f + 85 * t, lambda f, t: 125 + 40 * t, 0.93),
                                      ("tail_tip", lambda f, t: 78 + 7 * f + 85 * t, lambda f, t: 145 + 40 * t, 0.89)]))
apt = pose((["fish_1"], [("head", lambda f, t: 90 + 8 * f, lambda f, t: 125, 0.93),
                         ("tail_tip", lambda f, t: 78 + 7 * f, lambda f, t: 145, 0.88)]))
zz = pose((["fish_1"], [("head", lambda f, t: 92 + 8 * f, lambda f, t: 126 + 2 * f, 0.94),
                        ("midline", lambda f, t: 84 + 7 * f, lambda f, t: 139 + 2 * f, 0.91),
                        ("tail_tip", lambda f, t: 75 + 6 * f, lambda f, t: 151 + 2 * f, 0.88)]))
p3 = [{"frame": f, "head_x": 90 + 8 * f, "head_y": 125, "head_z": 24 + 0.4 * f, "tail_tip_x": 78 + 7 * f, "tail_tip_y": 145,
       "tail_tip_z": 19 + 0.3 * f} for f in range(1, 7)]
pf = ["frame", "track", "bodypart", "x", "y", "confidence"]
p3f = ["frame", "head_x", "head_y", "head_z", "tail_tip_x", "tail_tip_y", "tail_tip_z"]
simba = [dict(zip(["frame", "freeze_probability", "dart_probability", "nose_x"], r)) for r in
         [(1, 0.91, 0.08, 120), (2, 0.84, 0.11, 123), (3, 0.15, 0.78, 130), (4, 0.12, 0.81, 134), (5, 0.76, 0.2, 139)]]
mars = [dict(zip(["frame", "label", "score"], r)) for r in [(1, "close_investigation", 0.82), (2, "close_investigation", 0.86),
        (3, "mounting", 0.74), (4, "attack", 0.69), (5, "close_investigation", 0.79)]]
kpms = [dict(zip(["frame", "syllable", "centroid_x", "centroid_y", "heading"], r)) for r in
        [(1, 0, 120, 150, 0.2), (2, 0, 124, 151, 0.3), (3, 2, 130, 153, 0.7), (4, 2, 135, 154, 0.8), (5, 1, 141, 156, 0.4)]]
bonsai = [dict(zip(["frame", "event", "score"], r)) for r in [(1, "stimulus_on", 1.0), (2, "approach", 0.75),
          (3, "approach", 0.78), (4, "response", 1.0), (5, "reward", 1.0)]]
for name, fields, rows in [("dreem/dreem_identity_tracks.csv", ["frame", "identity", "x", "y", "score"], ident),
                           ("sleap/sleap_pose_export.csv", pf, sleap), ("apt/apt_pose_export.csv", pf, apt),
                           ("zebrazoom/zebrazoom_head_tail_pose.csv", pf, zz), ("anipose/anipose_pose_3d.csv", p3f, p3),
                           ("dannce/dannce_predictions.csv", p3f, p3),
                           ("simba/simba_classification.csv", list(simba[0]), simba),
                           ("mars/mars_behavior_labels.csv", list(mars[0]), mars),
                           ("keypoint_moseq/keypoint_moseq_results.csv", list(kpms[0]), kpms),
                           ("bonsai/bonsai_event_log.csv", list(bonsai[0]), bonsai)]:
    print(name, rows_of(name) == dict_csv(fields, rows))
lines = rows_of("dreem/dreem_identity_tracks.csv").split("\r\n")
print(len(lines), lines[1], lines[2], lines[12])
print(rows_of("anipose/anipose_pose_3d.csv").split("\r\n")[5])
# The arrays and the frame through NumPy and pandas.
traj = np.load(d / "idtrackerai/session_zorvela_demo/trajectories/without_gaps.npy", allow_pickle=True)
item = traj.item()
want = np.array([[[80.0 + 7.0 * f + 90.0 * i, 120.0 + 3.5 * f + 45.0 * i] for i in range(2)] for f in range(1, 7)])
print(traj.shape, traj.dtype, list(item), item["trajectories"].dtype, np.array_equal(item["trajectories"], want), item["version"])
print(repr((d / "idtrackerai/session_zorvela_demo/trajectories/attributes.json").read_text()))
for n in (0, 1):
    z = np.load(d / f"trex/data/zorvela_demo_fish{n}.npz")
    print(list(z), z["frame"].dtype, z["frame"].tolist(), z["X#wcentroid"].tolist() == (80.0 + 7.0 * z["frame"] + 90.0 * n).tolist(),
          z["Y#wcentroid"].tolist() == (120.0 + 3.5 * z["frame"] + 45.0 * n).tolist(),
          z["ANGLE"].tolist() == (np.linspace(0.2, 0.8, 6) + 0.1 * n).tolist())
frame = pd.read_hdf(d / "deeplabcut/deeplabcut_predictions.h5", "df_with_missing")
cols = pd.MultiIndex.from_product([["zorvela_demo_scorer"], ["head", "tail_tip"], ["x", "y", "likelihood"]])
pd.testing.assert_frame_equal(frame, pd.DataFrame([[90 + 8 * k, 125, 0.94, 78 + 7 * k, 145, 0.89] for k in range(6)], columns=cols))
print("frame", frame.shape, frame.index.tolist(), frame.columns.names)
# The manifest, and a second run that writes the same bytes.
r = results["sleap"]
m = d / "sleap" / "zorvela-sample-manifest.json"
text = m.read_text()
print(list(r), r["generated_files"][-1] == str(m), r["demo_manifest"]["generated_data_files"] == r["generated_files"][:-1])
print(list(json.loads(text)), text.startswith('{\n  "manifest_version"'), text.endswith("}"), json.loads(text) == r["demo_manifest"])
print(r["summary"] == f"Generated {r['sample_kind']} at {r['import_path']}; wrote demo manifest at {m}.")
before = {p: p.read_bytes() for p in d.rglob("*") if p.suffix in (".csv", ".json")}
for tool in s.GENERATORS:
    s.generate_outside_tool_samples(tool, str(d / tool))
print("same bytes:", all(p.read_bytes() == b for p, b in before.items()), len(before))
)PY",
                          {dir.str()});
  // A raised exception or failed assert in the script ends up here. Stopping at this point shows
  // the interpreter's traceback from stderr instead of a long comparison against output that was
  // cut off partway.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The bracketed facts list just the detail keys a tool reports, which is why keypoint_moseq
  // shows a lone count: it has no dominant_label. Identity samples give 12 rows, 6 frames times 2
  // identities. Splitting the dreem file gives 14 parts: a header, 12 rows and the empty text
  // after the last \r\n. Anipose frame 5 has head_x 90 + 8*5 = 130 and head_z 24 + 0.4*5 = 26.0.
  // The 24 files compared on the second run are 10 CSVs, 13 manifests and attributes.json; the
  // .npy, .npz and .h5 files are not among them.
  EXPECT_EQ(
      r.out,
      "True 13\n"
      "idtrackerai True external_identity_import session_zorvela_demo/trajectories/without_gaps.npy "
      "['session_zorvela_demo/trajectories/without_gaps.npy', 'session_zorvela_demo/trajectories/attributes.json', "
      "'zorvela-sample-manifest.json'] [12, 2]\n"
      "trex True external_identity_import data ['data/zorvela_demo_fish0.npz', 'data/zorvela_demo_fish1.npz', "
      "'zorvela-sample-manifest.json'] [12, 2]\n"
      "dreem True external_identity_import dreem_identity_tracks.csv ['dreem_identity_tracks.csv', "
      "'zorvela-sample-manifest.json'] [12, 2]\n"
      "sleap True external_pose_import sleap_pose_export.csv ['sleap_pose_export.csv', 'zorvela-sample-manifest.json'] "
      "[6, ['head', 'tail_tip'], False]\n"
      "apt True external_pose_import apt_pose_export.csv ['apt_pose_export.csv', 'zorvela-sample-manifest.json'] "
      "[6, ['head', 'tail_tip'], False]\n"
      "deeplabcut True external_pose_import deeplabcut_predictions.h5 ['deeplabcut_predictions.h5', "
      "'zorvela-sample-manifest.json'] [6, ['head', 'tail_tip'], False]\n"
      "zebrazoom True external_pose_import zebrazoom_head_tail_pose.csv ['zebrazoom_head_tail_pose.csv', "
      "'zorvela-sample-manifest.json'] [6, ['head', 'midline', 'tail_tip'], False]\n"
      "anipose True external_pose_import anipose_pose_3d.csv ['anipose_pose_3d.csv', 'zorvela-sample-manifest.json'] "
      "[6, ['head', 'tail_tip'], True]\n"
      "dannce True external_pose_import dannce_predictions.csv ['dannce_predictions.csv', "
      "'zorvela-sample-manifest.json'] [6, ['head', 'tail_tip'], True]\n"
      "simba True external_behavior_import simba_classification.csv ['simba_classification.csv', "
      "'zorvela-sample-manifest.json'] [5, 'freeze']\n"
      "mars True external_behavior_import mars_behavior_labels.csv ['mars_behavior_labels.csv', "
      "'zorvela-sample-manifest.json'] [5, 'close_investigation']\n"
      "keypoint_moseq True external_behavior_import keypoint_moseq_results.csv ['keypoint_moseq_results.csv', "
      "'zorvela-sample-manifest.json'] [5]\n"
      "bonsai True external_behavior_import bonsai_event_log.csv ['bonsai_event_log.csv', "
      "'zorvela-sample-manifest.json'] [5, 'approach']\n"
      "dreem/dreem_identity_tracks.csv True\n"
      "sleap/sleap_pose_export.csv True\n"
      "apt/apt_pose_export.csv True\n"
      "zebrazoom/zebrazoom_head_tail_pose.csv True\n"
      "anipose/anipose_pose_3d.csv True\n"
      "dannce/dannce_predictions.csv True\n"
      "simba/simba_classification.csv True\n"
      "mars/mars_behavior_labels.csv True\n"
      "keypoint_moseq/keypoint_moseq_results.csv True\n"
      "bonsai/bonsai_event_log.csv True\n"
      "14 1,dreem_track_1,87.0,123.5,0.92 1,dreem_track_2,177.0,168.5,0.89 6,dreem_track_2,212.0,186.0,0.89\n"
      "5,130,125,26.0,113,145,20.5\n"
      "() object ['trajectories', 'version'] float64 True zorvela-demo\n"
      "'{\\n  \"source\": \"zorvela pipeline sample\",\\n  \"format\": \"identity trajectories\"\\n}'\n"
      "['frame', 'X#wcentroid', 'Y#wcentroid', 'ANGLE'] int32 [1, 2, 3, 4, 5, 6] True True True\n"
      "['frame', 'X#wcentroid', 'Y#wcentroid', 'ANGLE'] int32 [1, 2, 3, 4, 5, 6] True True True\n"
      "frame (6, 6) [0, 1, 2, 3, 4, 5] [None, None, None]\n"
      "['tool_id', 'sample_kind', 'import_path', 'generated_files', 'demo_manifest_path', 'demo_manifest', "
      "'validation', 'summary'] True True\n"
      "['manifest_version', 'tool_id', 'sample_kind', 'import_path', 'generated_data_files', 'validation_mode', "
      "'validation_summary', 'demo_profile', 'validation'] True True True\n"
      "True\n"
      "same bytes: True 24\n");
}

// Covers the paths the plain generation run doesn't reach: tool ids with odd case and spacing, an
// unknown id, a missing argument, a rejected import file, the CSV fallback for DeepLabCut, and the
// private helpers called directly. An unknown id behaves differently by entrance. The command line
// exits 0 and reports valid false in its JSON, while the Python function raises RuntimeError. In
// both cases the output folder must not have been created.
TEST(OutsideToolSamples, CommandLineFallbackAndManifestRules) {
  // The cases share this directory but use separate names in it (s, none, dlc, new, n2), because
  // several of them check that a folder or file was not created and would be misled by leftovers
  // from another case.
  zt::TempDir dir;
  // The cli helper starts a fresh interpreter for each call, so switching the HDF5 writer off on
  // the imported module affects the direct calls in this process alone. The switch is put back
  // right after the DeepLabCut case. The manifest builder is called with incomplete validation
  // maps on purpose: one has no detail, the other no mode, and each missing part must come out as
  // None rather than raise. The CSV case mixes a quoted comma, doubled quotes, an inner newline,
  // None and an absent key in two rows.
  auto r = zt::run_python(R"PY(
import json, pathlib, subprocess, sys
import outside_tool_samples as s
d = pathlib.Path(sys.argv[1])
local = pathlib.Path(s.__file__).parent
def cli(script, *args):
    p = subprocess.run([sys.executable, str(local / script), *map(str, args)], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr
code, out, err = cli("outside_tool_samples.py", "--tool-id", " SLEAP ", "--output-dir", d / "s")
res = json.loads(out)
print(code, out.count("\n"), res["tool_id"], res["validation"]["valid"], res["sample_kind"],
      res["demo_manifest_path"] == str(d / "s" / "zorvela-sample-manifest.json"), len(res["generated_files"]))
code, out, err = cli("outside_tool_samples.py", "--tool-id", " Fishnet ", "--output-dir", d / "none")
print(code, out, end="")
print("folder made:", (d / "none").exists())
print(cli("outside_tool_samples.py", "--tool-id", "sleap")[0])
# A broken copy of a sample fails the check with the bridge's own message.
broken = d / "broken.csv"
broken.write_text("frame,track\n1,fish_1\n")
code, out, err = cli("outside_tool_check.py", "--tool-id", "sleap", "--import-path", broken)
rep = json.loads(out)
print(code, rep["valid"], rep["error"].split(":")[0])
# Without the HDF5 writer the DeepLabCut sample is the multi-header CSV.
s._set_hdf5_writer_available(False)
r = s.generate_outside_tool_samples("deeplabcut", d / "dlc")
text = (d / "dlc" / "deeplabcut_predictions.csv").read_bytes().decode()
print(r["sample_kind"], r["validation"]["valid"], r["validation"]["detail"]["frame_count"], text.count("\n"),
      text.splitlines()[3], text.splitlines()[-1], (d / "dlc" / "deeplabcut_predictions.h5").exists())
s._set_hdf5_writer_available(True)
# The default profile, and validation results without a detail map or a mode.
m = s._build_sample_manifest("fishnet", d / "x.csv", [d / "x.csv"], "kind", {"valid": True, "mode": "external_pose_import"})
print(m["demo_profile"], m["validation_summary"], m["validation_mode"])
m = s._build_sample_manifest("sleap", "x.csv", [], "kind", {"detail": {"summary": "ok"}})
print(m["validation_mode"], m["validation_summary"], m["demo_profile"]["profile_id"])
# The CSV writer's rules.
s._write_csv(d / "new" / "deep" / "t.csv", [{"a": 1, "b": 'say "hi", then\nleave', "c": None}, {"a": 2.0}], ["a", "b", "c"])
print(repr((d / "new" / "deep" / "t.csv").read_bytes().decode()))
try:
    s._write_csv(d / "u.csv", [{"a": 1, "z": 2}], ["a"])
except ValueError as e:
    print("ValueError", e, (d / "u.csv").exists())
print(s._sample_identity_rows([]), [r["score"] for r in s._sample_identity_rows(["only"])])
try:
    s.generate_outside_tool_samples("nope", d / "n2")
except RuntimeError as e:
    print(e, (d / "n2").exists())
import numpy as np
print(s._json_default(np.int32(3)), s._json_default(np.float64(0.5)), s._json_default(pathlib.Path("/a/b")), s._json_default(object)[:7])
)PY",
                          {dir.str()});
  // The command-line failures above are captured by the cli helper, so a nonzero code here means
  // the script itself raised, not that one of the tested commands failed.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The doubled space in the Fishnet message is intended: the message quotes the id as typed, with
  // its leading space, whereas " SLEAP " is trimmed and lowercased to find its generator. The
  // fallback CSV has 9 newlines, 3 header rows plus 6 frames, and its last row is frame 5 with 90
  // + 8*5 = 130 and 78 + 7*5 = 113. An inner newline stays \n while rows end in \r\n, and None and
  // an absent key both become empty fields. The unknown field z is refused before u.csv is
  // created.
  EXPECT_EQ(
      r.out,
      "0 1 sleap True portable SLEAP-style long pose CSV sample True 2\n"
      "0 {\"tool_id\": \" Fishnet \", \"valid\": false, \"error\": \"No sample output generator is registered for  "
      "Fishnet .\"}\n"
      "folder made: False\n"
      "2\n"
      "0 False Unsupported pose import format for sleap\n"
      "pose multi-header CSV sample True 6 9 0,90,125,0.94,78,145,0.89 5,130,125,0.94,113,145,0.89 False\n"
      "{'profile_id': 'fishnet-manual-sample-v1', 'demonstrated_workflow': 'Import a documented pipeline output into "
      "an isolated Zorvela branch.', 'native_output_contract': ['documented pipeline output artifact'], "
      "'zorvela_import_bridge': 'external_pose_import', 'zorvela_evidence_keys': ['external_pose_import'], "
      "'operator_checks': ['Validate output and inspect the isolated Track Review result.'], "
      "'documented_output_basis': []} None external_pose_import\n"
      "None ok sleap-portable-pose-csv-v1\n"
      "'a,b,c\\r\\n1,\"say \"\"hi\"\", then\\nleave\",\\r\\n2.0,,\\r\\n'\n"
      "ValueError dict contains fields not in fieldnames: 'z' False\n"
      "[] [0.92, 0.92, 0.92, 0.92, 0.92, 0.92]\n"
      "No sample output generator is registered for nope. False\n"
      "3 0.5 /a/b <class \n");
}

// An output folder or manifest the file system refuses: from Python the OSError
// of its errno on the path it names, on the command line its words.
TEST(OutsideToolSamples, FoldersAndManifestsTheFileSystemRefuses) {
  // The obstacles built here depend on what kind of entry sits at a path, not on permission bits,
  // so the refusals come out the same when the tests run as a privileged user.
  zt::TempDir dir;
  // An empty file named plain blocks the output folder itself and also any folder below it, and a
  // non-empty folder takes the manifest's name. OSError built with an errno yields the matching
  // subclass, for instance FileExistsError for EEXIST, so comparing exact types checks that
  // callers can catch the specific class. The filename must be the path that was asked for: below
  // a file it is plain/sub, not plain. A case that raises nothing prints "no error" and so breaks
  // the expected text.
  auto r = zt::run_python(R"PY(
import errno, json, pathlib, subprocess, sys
import outside_tool_samples as s
d = pathlib.Path(sys.argv[1])
(d / "plain").write_text("")
(d / "m" / "zorvela-sample-manifest.json" / "x").mkdir(parents=True)
cases = [("output folder is a file", d / "plain", errno.EEXIST, d / "plain"),
         ("below a file", d / "plain" / "sub", errno.ENOTDIR, d / "plain" / "sub"),
         ("manifest is a folder", d / "m", errno.EISDIR, d / "m" / "zorvela-sample-manifest.json")]
for name, out, code, path in cases:
    try:
        s.generate_outside_tool_samples("sleap", out)
        print(name, "no error")
    except OSError as e:
        print(name, type(e) is OSError(code, "").__class__ and e.errno == code and e.filename == str(path))
    p = subprocess.run([sys.executable, str(pathlib.Path(s.__file__).parent / "outside_tool_samples.py"), "--tool-id",
                        "sleap", "--output-dir", str(out)], capture_output=True, text=True)
    print(p.returncode, json.loads(p.stdout)["error"] == str(OSError(code, __import__("os").strerror(code), str(path))))
)PY",
                          {dir.str()});
  // The refusals are caught inside the script, so an exception of a type other than OSError is
  // what would make this fail.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each case gives two lines, first the Python call and then the command line. The 0 is the exit
  // status: a refused folder is reported in the JSON error field, with the same wording as str()
  // of the OSError, and not through the status.
  EXPECT_EQ(r.out,
            "output folder is a file True\n0 True\n"
            "below a file True\n0 True\n"
            "manifest is a folder True\n0 True\n");
}

}  // namespace
