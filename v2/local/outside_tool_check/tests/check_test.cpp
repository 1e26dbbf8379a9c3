// Exported results of each tool group checked through their bridges' readers, and the command line.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/real_data.h"
#include "testing/support.h"

namespace {

// Runs one Python script that checks a small file for each group, then the refusals, then the
// command line in child processes. The whole printed output is compared as one text, so a print
// added to or moved in the script needs its expected line at the same place.
TEST(OutsideToolCheck, EachGroupAndTheCommandLine) {
  zorvela::testing::TempDir dir;
  // The inputs are small enough to count by hand. The trajectory array has 4 frames of 2
  // identities, which makes 8 rows, and the one set to NaN leaves 7. The label counts 3 and 1 add
  // up to 4 frames. The syllable counts 10, 10 and 5 add up to 25, with syllables 3 and 1 tied at
  // 10 although 3 is written first. The cut array keeps 200 bytes where its 50 x 2 x 2 doubles
  // need 1600, so the reader meets a valid start with too little data.
  auto r = zorvela::testing::run_python(R"PY(
import json, os, pathlib, subprocess, sys
import numpy as np
import outside_tool_check as c
d = pathlib.Path(sys.argv[1])
t = np.full((4, 2, 2), 1.0)
t[3, 1] = np.nan
np.save(d / "trajectories.npy", t)
(d / "pose.csv").write_text("frame,bodypart,x,y,z\n1,head,1,2,3\n1,tail,3,4,\n2,head,5,6,\n")
(d / "labels.csv").write_text("label,count\nwalk,3\nrest,1\n")
(d / "syllables.csv").write_text("syllable,frames\n3,10\n1,10\n2,5\n")
for tool, name in [("idtrackerai", "trajectories.npy"), ("anipose", "pose.csv"), ("mars", "labels.csv"),
                   ("keypoint_moseq", "syllables.csv")]:
    out = c.validate_external_tool_output(tool, d / name)
    print(out["mode"], out["valid"], out["file_name"], out["import_path"] == str(d / name), list(out["detail"])[:3])
    print(" ", out["detail"]["summary"])
print(c.validate_external_tool_output("anipose", d / "pose.csv")["detail"]["point_names"])
# Each detail carries the module's own contract map, the same object on every call.
print([c.validate_external_tool_output(tool, d / name)["detail"]["contract"] is contract for tool, name, contract in [
    ("idtrackerai", "trajectories.npy", c.IDENTITY_CONTRACT), ("anipose", "pose.csv", c.POSE_CONTRACT),
    ("mars", "labels.csv", c.BEHAVIOR_CLASSIFICATION_CONTRACT),
    ("keypoint_moseq", "syllables.csv", c.BEHAVIOR_DISCOVERY_CONTRACT)]])
for tool, name in [("trex", "labels.csv"), ("unknown", "labels.csv")]:
    try:
        c.validate_external_tool_output(tool, d / name)
    except RuntimeError as e:
        print("raised:", str(e))
def cli(*args):
    p = subprocess.run([sys.executable, "-c", "import outside_tool_check as m; raise SystemExit(m.main())", *args],
                       capture_output=True, text=True)
    return p.returncode, p.stdout.strip().replace(str(d), "D")
print(cli("--tool-id", "  ", "--import-path", "x"))
print(cli("--tool-id", " MARS ", "--import-path", " "))
print(cli("--tool-id", "mars", "--import-path", str(d / "nope.csv")))
print(cli("--tool-id", "mars", "--import-path", str(d / "pose.csv")))
code, out = cli("--tool-id", "Keypoint_MoSeq", "--import-path", str(d / "syllables.csv"))
print(code, json.loads(out)["detail"]["dominant_pattern_id"], list(json.loads(out)["detail"]["contract"]))
print(cli("--tool-id", "mars")[0])
# A name outside ASCII is printed as its own UTF-8 bytes, not as escapes.
(d / "étiquettes.csv").write_text((d / "labels.csv").read_text())
raw = subprocess.run([sys.executable, "-c", "import outside_tool_check as m; raise SystemExit(m.main())",
                      "--tool-id", "mars", "--import-path", str(d / "étiquettes.csv")], capture_output=True).stdout
print("étiquettes.csv".encode() in raw, b"\\u00e9" in raw)
# Loading the module switches the process's standard streams to UTF-8 with "replace".
probe = "import sys, outside_tool_check; print(sys.stdout.encoding, sys.stdout.errors, sys.stderr.encoding, sys.stderr.errors)"
print(subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                     env=dict(os.environ, PYTHONIOENCODING="latin-1")).stdout.strip())
(d / "empty").mkdir()
np.save(d / "cut.npy", np.ones((50, 2, 2)))
(d / "cut.npy").write_bytes((d / "cut.npy").read_bytes()[:200])
for tool, name in [("trex", "empty"), ("idtrackerai", "cut.npy"), ("sleap", "labels.csv"), ("fishnet", "labels.csv")]:
    out = json.loads(cli("--tool-id", tool, "--import-path", str(d / name))[1])
    print(tool, out["valid"], out["error"])
# A folder written with a trailing separator, doubled and "." parts: named as Python writes the path.
out = json.loads(cli("--tool-id", "trex", "--import-path", str(d / "empty") + "//./")[1])
print(out["import_path"], out["file_name"], out["error"].split(".")[0])
print(sorted(p.name for p in d.iterdir()))
)PY",
                                        {dir.str()});
  // Stops at a script that failed and shows its error output, since comparing the partial text
  // after that would only hide the cause.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The refusals printed as pairs start with 0 because the command line reports them in its JSON,
  // while the lone 2 is the parser's status for a missing --import-path. The tie between syllables
  // gives 1, the smaller id, both in the summary and in dominant_pattern_id. "True False" means
  // the accented file name was found as UTF-8 bytes and not as an escape. The last line lists the
  // folder, which shows that the checks left no files of their own beside the inputs.
  EXPECT_EQ(
      r.out,
      "external_identity_import True trajectories.npy True ['contract', 'import_format', 'row_count']\n"
      "  idtrackerai output is valid: 7 rows, 2 identities, primary identity_1.\n"
      "external_pose_import True pose.csv True ['contract', 'import_format', 'selected_instance_strategy']\n"
      "  anipose output is valid: 2 frames, 2 point labels, 1 frames with world_z.\n"
      "external_behavior_import True labels.csv True ['contract', 'tool_id', 'import_format']\n"
      "  mars classification output is valid: 4 frames, dominant label walk.\n"
      "external_behavior_import True syllables.csv True ['contract', 'tool_id', 'import_format']\n"
      "  keypoint_moseq discovery output is valid: 25 frames, dominant pattern 1.\n"
      "['head', 'tail']\n"
      "[True, True, True, True]\n"
      "raised: Unsupported identity import format: labels.csv. Current adapter supports long-format CSV, JSON arrays "
      "with frame/identity/x/y columns, identity-continuity numpy .npy/.npz trajectory arrays shaped like frames x "
      "identities x coordinates, and per-fish NPZ exports or directories.\n"
      "raised: No Zorvela output validator is registered for unknown.\n"
      "(0, '{\"valid\": false, \"error\": \"Missing tool id.\"}')\n"
      "(0, '{\"tool_id\": \"mars\", \"valid\": false, \"error\": \"Missing import path.\"}')\n"
      "(0, '{\"tool_id\": \"mars\", \"valid\": false, \"import_path\": \"D/nope.csv\", \"error\": \"Import path does "
      "not point to an existing file or directory.\"}')\n"
      "(0, '{\"tool_id\": \"mars\", \"valid\": false, \"import_path\": \"D/pose.csv\", \"file_name\": \"pose.csv\", "
      "\"error\": \"Could not find behavior label column in pose.csv.\"}')\n"
      "0 1 ['kind', 'accepted_formats', 'required_fields']\n"
      "2\n"
      "True False\n"
      "utf-8 replace utf-8 replace\n"
      "trex False Unsupported identity import format: empty. Current adapter supports long-format CSV, JSON arrays "
      "with frame/identity/x/y columns, identity-continuity numpy .npy/.npz trajectory arrays shaped like frames x "
      "identities x coordinates, and per-fish NPZ exports or directories.\n"
      "idtrackerai False Cannot read NumPy array from cut.npy: the file holds fewer elements than its shape needs\n"
      "sleap False Unsupported pose import format for sleap: labels.csv. Current adapter supports exported CSV in "
      "long-format, wide *_x/*_y columns, keypoint analysis HDF5, markerless pose CSV/HDF5, fish head/tail CSV, and "
      "volumetric 3D prediction .mat/HDF5 outputs.\n"
      "fishnet False No Zorvela output validator is registered for fishnet.\n"
      "D/empty empty Unsupported identity import format: empty\n"
      "['cut.npy', 'empty', 'labels.csv', 'pose.csv', 'syllables.csv', 'trajectories.npy', 'étiquettes.csv']\n");
}

// A reader's failure keeps the kind the interpreter gives it with this module
// imported alone in a fresh interpreter, before any other module of the runtime.
TEST(OutsideToolCheck, AReadersFailureIsItsOwnKindImportedAlone) {
  zorvela::testing::TempDir dir;
  // The script imports no bridge itself, so the error kinds have to be in place through the
  // loading of this module. A count of nan and one of inf fail in the conversion to an integer,
  // and Python gives these two cases different exception types. Catching Exception and printing
  // the type name lets a wrong kind appear in the output instead of ending the script.
  auto r = zorvela::testing::run_python(R"PY(
import pathlib, sys
import outside_tool_check as c
d = pathlib.Path(sys.argv[1])
for count in ("nan", "inf"):
    (d / "labels.csv").write_text("label,count\nwalk," + count + "\n")
    try:
        c.validate_external_tool_output("mars", d / "labels.csv")
    except Exception as e:
        print(type(e).__name__, e)
# Loading the check loads the three bridges it reads through.
print(sorted(m for m in sys.modules if m.endswith(("_import_bridge", "_check"))))
)PY",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both messages are the ones Python's own int() gives for these floats. The last line proves
  // that importing the check alone brought in all three bridges.
  EXPECT_EQ(r.out,
            "ValueError cannot convert float NaN to integer\n"
            "OverflowError cannot convert float infinity to integer\n"
            "['behaviour_import_bridge', 'identity_import_bridge', 'outside_tool_check', 'pose_import_bridge']\n");
}

// A neighbour reachable under neither name: loading fails with the import's
// own error, as a Python module importing it would, not "initialization failed".
TEST(OutsideToolCheck, ANeighbourMissingUnderBothNamesFailsTheLoadWithItsOwnError) {
  // None in sys.modules makes Python refuse an import of that name. Both entries are needed: with
  // only the first, the bridge could still be found under the v2 package. They must be set before
  // the import, as the bridges are bound while the module loads.
  auto r = zorvela::testing::run_python(R"PY(
import sys
sys.modules["behaviour_import_bridge"] = None
sys.modules["v2"] = None
try:
    import outside_tool_check
except ImportError as e:
    print(type(e).__name__, e)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The message is about v2.local because the parent entry is None and so has no package path to
  // search. If the import succeeded, nothing would be printed and this comparison would fail.
  EXPECT_EQ(r.out, "ModuleNotFoundError No module named 'v2.local'; 'v2' is not a package\n");
}

// The groups are the bridges' own sets, read at every call: a member added
// or taken away there decides the next check.
TEST(OutsideToolCheck, GroupsAreTheBridgesOwnSetsReadAtEveryCall) {
  zorvela::testing::TempDir dir;
  // The "is" tests compare object identity, as an equal copy would pass at first and then miss
  // later changes. The edits go both ways: lab_tracker is added through the bridge's set, and trex
  // is discarded through the attribute of the check module. Both come after the import, so a group
  // list remembered at load time would fail here.
  auto r = zorvela::testing::run_python(R"PY(
import pathlib, sys
import identity_import_bridge, behaviour_import_bridge, pose_import_bridge
import outside_tool_check as c
for name, bridge in (("SUPPORTED_IDENTITY_IMPORT_TOOLS", identity_import_bridge),
                     ("SUPPORTED_POSE_IMPORT_TOOLS", pose_import_bridge),
                     ("SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS", behaviour_import_bridge),
                     ("SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS", behaviour_import_bridge)):
    print(name, getattr(c, name) is getattr(bridge, name))
print(c._parse_identity_rows is identity_import_bridge._parse_identity_rows)
d = pathlib.Path(sys.argv[1])
(d / "rows.csv").write_text("frame,identity,x,y\n0,a,1,2\n1,a,2,3\n")
identity_import_bridge.SUPPORTED_IDENTITY_IMPORT_TOOLS.add("lab_tracker")
r = c.validate_external_tool_output("lab_tracker", d / "rows.csv")
print(r["mode"], r["detail"]["summary"])
c.SUPPORTED_IDENTITY_IMPORT_TOOLS.discard("trex")
try:
    c.validate_external_tool_output("trex", d / "rows.csv")
except RuntimeError as e:
    print(e)
)PY",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The rows file holds two frames of the one identity a, hence 2 rows and 1 identities. The same
  // file is then refused for trex by the missing group and not by its content, since lab_tracker
  // has just read it.
  EXPECT_EQ(r.out,
            "SUPPORTED_IDENTITY_IMPORT_TOOLS True\nSUPPORTED_POSE_IMPORT_TOOLS True\n"
            "SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS True\nSUPPORTED_BEHAVIOR_DISCOVERY_TOOLS True\nTrue\n"
            "external_identity_import lab_tracker output is valid: 2 rows, 1 identities, primary a.\n"
            "No Zorvela output validator is registered for trex.\n");
}

// Pose files as SLEAP writes them and the tools' own files from the real-data
// folder, checked through the command line: valid only with frames that hold
// the file's points, and a clear refusal otherwise.
TEST(OutsideToolCheck, ToolWrittenPoseFiles) {
  const auto outside = zorvela::testing::real_data_dir() / "outside-tools";
  // One file stands for the whole folder: without it the test is skipped, but if it is there and
  // another is missing, the test fails.
  if (!std::filesystem::is_regular_file(outside / "sleap_small_robot.000_small_robot_3_frame.analysis.h5"))
    GTEST_SKIP() << "no outside-tool files in " << outside.string();
  zorvela::testing::TempDir dir;
  // The array is built as frames, nodes, xy, tracks with sizes 6, 4, 2, 2 and stored transposed,
  // so the file holds 2, 2, 4, 6. Frame 2 loses all points of the first track only, which leaves
  // the second fish's four points in it. The odd file has sizes 5, 7, 9 and 11, so no axis can
  // hold x and y pairs, and it carries no node names.
  auto r = zorvela::testing::run_python(R"PY(
import json, pathlib, subprocess, sys
import numpy as np, tables
d, real = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
# Two fish, four nodes, six frames: SLEAP's (frames, nodes, xy, tracks) matrix transposed, no labels.
loc = np.arange(6 * 4 * 2 * 2, dtype=float).reshape(6, 4, 2, 2)
loc[2, :, :, 0] = np.nan
with tables.open_file(str(d / "two.analysis.h5"), "w") as f:
    f.create_carray("/", "tracks", obj=np.transpose(loc))
    f.create_array("/", "node_names", obj=np.array([b"head", b"spine", b"fin", b"tail"]))
    f.create_array("/", "track_names", obj=np.array([b"fish_a", b"fish_b"]))
with tables.open_file(str(d / "odd.h5"), "w") as f:
    f.create_carray("/", "tracks", obj=np.ones((5, 7, 9, 11)))
def cli(tool, path):
    p = subprocess.run([sys.executable, "-c", "import outside_tool_check as m; raise SystemExit(m.main())",
                        "--tool-id", tool, "--import-path", str(path)], capture_output=True, text=True)
    out = json.loads(p.stdout)
    return [out["valid"], out["detail"]["summary"] if out["valid"] else out["error"]]
for tool, path in [("sleap", real / "sleap_small_robot.000_small_robot_3_frame.analysis.h5"),
                   ("sleap", d / "two.analysis.h5"), ("sleap", d / "odd.h5"),
                   ("deeplabcut", real / "sleap_dlc_testdata.csv"), ("deeplabcut", real / "sleap_madlc_testdata.csv"),
                   ("trex", real / "test_fish0.csv")]:
    print(tool, path.name, *cli(tool, path))
)PY",
                                        {dir.str(), outside.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The built file still reports 6 frames, so a gap in one track must not drop a frame where the
  // other has points. None of the summaries mentions world_z, as that part is added only when a
  // point has a z value. Each refusal carries the reader's full message, so a change to the
  // wording in a bridge has to be repeated here.
  EXPECT_EQ(
      r.out,
      "sleap sleap_small_robot.000_small_robot_3_frame.analysis.h5 True sleap output is valid: 3 frames, 3 point "
      "labels.\n"
      "sleap two.analysis.h5 True sleap output is valid: 6 frames, 4 point labels.\n"
      "sleap odd.h5 False Unsupported pose import format for sleap: odd.h5. Current adapter supports exported CSV in "
      "long-format, wide *_x/*_y columns, keypoint analysis HDF5, markerless pose CSV/HDF5, fish head/tail CSV, and "
      "volumetric 3D prediction .mat/HDF5 outputs.\n"
      "deeplabcut sleap_dlc_testdata.csv True deeplabcut output is valid: 3 frames, 3 point labels.\n"
      "deeplabcut sleap_madlc_testdata.csv False Unsupported pose import format for deeplabcut: "
      "sleap_madlc_testdata.csv. Current adapter supports exported CSV in long-format, wide *_x/*_y columns, "
      "keypoint analysis HDF5, markerless pose CSV/HDF5, fish head/tail CSV, and volumetric 3D prediction "
      ".mat/HDF5 outputs.\n"
      "trex test_fish0.csv False Unsupported identity import format: test_fish0.csv. Current adapter supports "
      "long-format CSV, JSON arrays with frame/identity/x/y columns, identity-continuity numpy .npy/.npz trajectory "
      "arrays shaped like frames x identities x coordinates, and per-fish NPZ exports or directories.\n");
}

}  // namespace
