// The pipeline command line through the real interpreter: its tables, run
// result and sanitiser, its grammar, and the outside-tool commands end to end
// over a scratch runtime root.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "testing/real_data.h"
#include "testing/support.h"

namespace {

namespace zt = zorvela::testing;
namespace json = zorvela::json;

// Copies of the built modules and their libraries under <d>/runtime/local, so
// that the runtime root (defaults, sidecars) lies inside the test's folder.
const char* kSetUp = R"PY(
import json, os, pathlib, re, shutil, subprocess, sys
d = pathlib.Path(sys.argv[1]).resolve()
built = pathlib.Path(sys.argv[2])
root = d / "runtime"
(root / "local" / "lib").mkdir(parents=True, exist_ok=True)
for mod in ("pipeline_shell", "outside_tools_shell", "outside_tool_probe", "freeswim_bridge", "body_state_bench_ledger",
            "body_state_telemetry"):
    for f in built.glob(mod + "*"):
        if f.is_file():
            shutil.copy(f, root / "local" / f.name)
        if f.suffix == ".so":
            for lib in re.findall(r"=> (\S+)", subprocess.run(["ldd", str(f)], capture_output=True, text=True).stdout):
                if pathlib.Path(lib).parent == built / "lib":
                    shutil.copy(lib, root / "local" / "lib" / pathlib.Path(lib).name)
# Outside HDF5 files are read by the reader program beside the libraries.
shutil.copy(built / "lib" / "zorvela-outside-reader", root / "local" / "lib")
def cli(*args, env=None, cwd=None):
    e = dict(os.environ)
    e.update(env or {})
    r = subprocess.run([sys.executable, str(root / "local" / "pipeline_shell.py"), *map(str, args)], capture_output=True,
                       text=True, env=e, cwd=cwd)
    return r.returncode, r.stdout, r.stderr
def doc(out):
    return json.loads(out[out.index("{"):])
def clip(path, frames=6):
    import cv2, numpy as np
    path.parent.mkdir(parents=True, exist_ok=True)
    w = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"mp4v"), 25.0, (640, 480))
    for _ in range(frames):
        w.write(np.full((480, 640, 3), 40, np.uint8))
    w.release()
)PY";

// The import task data from the parsed import-output options, as the
// handler builds it.
TEST(PipelineShell, ImportTaskDataFromTheParsedOptions) {
  // The script moves into this folder before it parses anything, so the relative video and import
  // paths must come back joined to it. It creates neither v.mp4 nor the import folder, so the task
  // data has to be built from the names alone, without opening them.
  zt::TempDir dir;
  auto r = zt::run_python(R"PY(
import json, os, sys, pipeline_shell as p
os.chdir(sys.argv[1])
base = ["import-output", "--capability", "keypoint_pose", "--video", "v.mp4", "--import-path", "d\u00e9/x",
        "--project-id", "p", "--video-id", "v"]
for extra in ([], ["--tracker-profile-id", ""]):
    t = p._task_data_for_import(p.build_parser().parse_args(base + extra), "sleap")
    config = json.loads(t["external_tool_config_json"])
    print(list(t), repr(t["tracker_profile_id"]), config["trackerProfileId"])
    print(t["video_path"] == os.path.join(sys.argv[1], "v.mp4"), list(json.loads(t["external_tool_plan_json"])))
    print(config["toolSettings"][0]["importPath"] == config["toolSettings"][0]["outputRootDir"]
          == os.path.join(sys.argv[1], "d\u00e9/x"), "d\u00e9/x" in t["external_tool_config_json"])
)PY",
                          {dir.str()});
  // The script's exit code is checked first and stops the test, with the interpreter's traceback
  // shown. Otherwise a failed script would appear only as a difference between half an output and
  // the expected text.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The dictionary's keys are printed as a list, so their order is part of the check as well as
  // their names. Both rounds must give the same seven keys.
  const std::string keys =
      "['video_path', 'video_ident', 'project_ident', 'tracker_profile_id', 'external_tool_plan_json', "
      "'external_tool_config_json', 'external_compatibility_execution_authorized']";
  // Left out, the profile is the parser's 'fish_basic' in the task and in the config. Given as
  // empty, it stays '' in the task but becomes None in the config. The first True of the last line
  // of each round stands for a chained comparison: the import path, the output root and the joined
  // path are one and the same.
  EXPECT_EQ(r.out, keys + " 'fish_basic' fish_basic\nTrue ['slots']\nTrue True\n" + keys +
                       " '' None\nTrue ['slots']\nTrue True\n");
}

// The neighbours' operations are the module's own names from its load, the
// engine's dispatcher and the outside-tools module under the names the
// handlers know; the tool-id tables are plain sets.
TEST(PipelineShell, NeighboursAreBoundAtLoad) {
  // Compares by identity, not by equality: a name is listed when the object in pipeline_shell is
  // not the very object its neighbour module holds. A name missing from pipeline_shell reads as
  // None and is listed too, while one missing from the neighbour raises and ends the script. A row
  // added to this table needs no change to the expected text, which stays an empty list.
  auto r = zt::run_python(R"PY(
import pipeline_shell as p
import behaviour_import_bridge, identity_import_bridge, pose_import_bridge, outside_tool_samples
import outside_tool_check, posture_annotate, keypoint_corpus, keypoint_annotator, keypoint_net
import keypoint_catalogue, identity_audit, group_tracker, ethology_engine, outside_tools_shell
rows = [(behaviour_import_bridge, ["run_external_behavior_imports"]),
        (identity_import_bridge, ["run_external_identity_import"]),
        (pose_import_bridge, ["run_external_pose_import"]),
        (outside_tool_samples, ["generate_outside_tool_samples"]),
        (outside_tool_check, ["validate_external_tool_output"]),
        (posture_annotate, ["enrich_track_file"]),
        (keypoint_corpus, ["build_fish_pose_dataset"]),
        (keypoint_annotator, ["list_pose_datasets", "read_pose_dataset", "write_pose_annotations"]),
        (keypoint_net, ["apply_pose_template_to_track_file", "train_pose_template_model"]),
        (keypoint_catalogue, ["export_bundle_registry", "list_registry", "register_dataset"]),
        (identity_audit, ["analyze_identity_track_file", "apply_identity_correction_ledger_file",
                          "build_identity_correction_ledger_file"]),
        (group_tracker, ["run_native_school_tracking_from_detections"])]
print([n for mod, names in rows for n in names if getattr(p, n, None) is not getattr(mod, n)])
print(p.run_behavior_agent_command is ethology_engine.run_agent_command, p.legacy_runtime is outside_tools_shell)
print([type(getattr(p, n)).__name__ for n in ("POSE_IMPORT_RUNTIMES", "IDENTITY_IMPORT_RUNTIMES",
       "BEHAVIOR_CLASSIFICATION_IMPORT_RUNTIMES", "BEHAVIOR_DISCOVERY_IMPORT_RUNTIMES")])
)PY");
  // Two neighbours are checked apart from the rows: the engine's run_agent_command is bound under
  // the longer name run_behavior_agent_command, and the outside-tools module is bound whole, as
  // legacy_runtime.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The empty list means that no name was bound to something else. The type names are compared
  // exactly, so a frozenset or a dictionary in place of one of the four sets would fail.
  EXPECT_EQ(r.out, "[]\nTrue True\n['set', 'set', 'set', 'set']\n");
}

// A neighbour reachable under neither name: loading fails with the import's
// own error, as a Python module importing it would, not "initialization failed".
TEST(PipelineShell, ANeighbourMissingUnderBothNamesFailsTheLoadWithItsOwnError) {
  // A None entry in sys.modules makes Python refuse the import of that name without searching for
  // it, so this blocks the plain name and the "v2" package alike. The entries must be in place
  // before pipeline_shell is imported, as its neighbours are bound while it loads.
  auto r = zt::run_python(R"PY(
import sys
sys.modules["behaviour_import_bridge"] = None
sys.modules["v2"] = None
try:
    import pipeline_shell
except ImportError as e:
    print(type(e).__name__, e)
)PY");
  // The script catches ImportError, of which ModuleNotFoundError is a subclass, and prints the
  // actual class. An error of some other type, SystemError for one, would not be caught and would
  // show here as a failed script.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The message comes from the second name tried. The "v2" entry is None and so has no package
  // path, which is why Python reports 'v2' as not being a package instead of simply not found.
  EXPECT_EQ(r.out, "ModuleNotFoundError No module named 'v2.local'; 'v2' is not a package\n");
}

// Written into a folder chain that need not exist, the second write replacing
// the first; a text with no UTF-8 form fails as the interpreter encodes it.
TEST(PipelineShell, WriteJsonFromPython) {
  // The folders "a" and "b" do not exist when the first write starts, so the writer has to create
  // the chain itself.
  zt::TempDir dir;
  // The target is given once as a path object and once as a string, and both forms must work. The
  // last write holds a lone surrogate, which is a legal Python string but can't be encoded as
  // UTF-8; only the class of the error is printed, since that is what a caller would catch.
  auto r = zt::run_python(R"PY(
import pathlib, sys
import pipeline_shell as p
target = pathlib.Path(sys.argv[1]) / "a" / "b" / "run.json"
p._write_json(target, {"x": [1]})
p._write_json(str(target), {"y": "\u00e9"})
print(repr(target.read_bytes()))
try:
    p._write_json(target.parent / "bad.json", {"x": "\ud800"})
except Exception as e:
    print(type(e).__name__)
)PY",
                          {dir.str()});
  // An error other than the caught one, or a folder that could not be made, ends the script with a
  // traceback, which is shown here before the bytes are compared.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The file is compared as bytes, so the layout counts: two spaces of indent, the letter stored
  // as its two UTF-8 bytes instead of an escape, and one newline at the end. The key "x" of the
  // first write is gone, which shows that the second write replaced the file and did not merge
  // with it.
  EXPECT_EQ(r.out, "b'{\\n  \"y\": \"\\xc3\\xa9\"\\n}\\n'\nUnicodeEncodeError\n");
}

// Goes through the helpers that give a document its native face: the tables between capabilities
// and runtimes, the renaming of tool names in strings and nested values, and the header fields put
// on results and manifests. The printed lines are compared as one text, so the order of the print
// calls and that of the expected lines must stay in step.
TEST(PipelineShell, TablesRunResultAndSanitiser) {
  // The renaming depends on the letter case and on the kind of text. "ZebraZoom" becomes "fish
  // pose runtime" but "ZEBRAZOOM" stays, and a bare "apt" stays while "apt-long" changes. A
  // relative "data/mars/trex_1.mp4" is rewritten, whereas the same text with a leading slash is
  // kept as a real path. In an absolute path the ".external-tools" folder is still replaced, as
  // "/x/.external-tools/sleap/out" shows.
  auto r = zt::run_python(R"PY(
import pipeline_shell as p
print([(c, t, p._task_slot_for_runtime(t)) for c, t in p.NATIVE_IMPORT_CAPABILITY_TO_RUNTIME.items()])
for bad in ("body_state", ""):
    try:
        p._runtime_for_import_capability(bad)
    except RuntimeError as e:
        print(e)
try:
    p._task_slot_for_runtime("")
except RuntimeError as e:
    print(e)
print(len(p.RUNTIME_NAME_REPLACEMENTS), p.RUNTIME_TO_NATIVE_CAPABILITY, p.RUNTIME_TO_NATIVE_IMPORT_CAPABILITY["zebrazoom"])
for text in ["C:\\lab\\.external-tools\\zebrazoom\\bin\\python.exe", "rel/.external-tools/zebrazoom/bin",
             "rel/.external-tools/sleap/x", "/opt/.external-tools/idtrackerai/bin/idtrackerai",
             "zebrazoom-head-tail", "idtrackerai-trajectories", "ZebraZoom ZEBRAZOOM Zebrazoom", "APT apt-long apt",
             "Keypoint-MoSeq keypoint-moseq keypoint_moseq", "idtracker.ai", "external_behavior_import_runtime",
             "mars-behavior", "/data/mars/trex_1.mp4", "data/mars/trex_1.mp4", "/x/.external-tools/sleap/out"]:
    print(repr(p._sanitize_native_string(text)))
print(p._sanitize_native_payload({"zebrazoom": ["sleap", {"trex": "dreem"}, 3, True, None, ("trex", ["sleap"])]}))
# a sentence quoting one of the document's own paths keeps that path's words, and only those
print(p._sanitize_native_payload({"path": "/d/sleap/x.csv", "said": ["Wrote /d/sleap/x.csv for sleap; see /d/sleap"]}))
print(p._native_result({}, "body_state", "body-state"))
import ethology_engine
print(p.run_behavior_agent_command is ethology_engine.run_agent_command)
print(list(p._native_manifest({"schema": "x", "a": 1, "tool_id": "sleap"}, "keypoint_pose", "import-output").items()))
m = p._native_manifest({"tools": [{"tool_id": "zebrazoom", "available": "yes"}, {"tool_id": "trex", "available": 0},
                                  {"available": True}, "text"],
                        "summary": {"managed_run_ready": ["zebrazoom", "fishnet"], "checked": 2}}, "runtime_doctor", "doctor")
print(list(m), m["summary"])
for e in m["capabilities"]:
    print(e["capability"], e["label"], e["available"], e["install_hint"], e["dependency_probes"], e["runtime_layer"])
print(p._native_manifest({"tools": {"zebrazoom": 1}, "summary": 3}, "x", "Import-Output"))
print(p._native_result({}, "nothing", "validate-output")["label"])
# managed_run_ready is taken as list() takes it; only a value that cannot be iterated fails.
for ready in ["zé", {"zebrazoom": 1, "q": 2}, 5, None]:
    try:
        print(p._native_manifest({"summary": {"managed_run_ready": ready}}, "x", "doctor")["summary"])
    except TypeError as e:
        print("TypeError:", e)
)PY");
  // Nested values are walked through dictionaries and lists, but keys and tuples are left alone:
  // {"trex": "dreem"} changes its value only, and the tuple ("trex", ["sleap"]) comes back
  // untouched. A path that is itself a value of the document is also kept where a sentence quotes
  // it, so "/d/sleap/x.csv" survives in the message while the shorter "/d/sleap" beside it turns
  // into "/d/keypoint_pose".
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In a manifest the schema is replaced in its old position, tool_id is dropped and a tools list
  // becomes capabilities at the end. The entry without an id turns into "unknown", the plain text
  // entry vanishes, and "yes" and 0 become True and False. The runtime layer follows the exact
  // command word, so "Import-Output" counts as native. A string given as managed_run_ready is
  // split into letters and a dictionary into its keys; 5 and None raise.
  EXPECT_EQ(
      r.out,
      "[('identity_tracks', 'idtrackerai', 'identity_tracking'), ('identity_replay', 'trex', 'identity_tracking'), "
      "('identity_linking', 'dreem', 'identity_tracking'), ('keypoint_pose', 'sleap', 'pose_2d'), ('part_pose', "
      "'apt', 'pose_2d'), ('markerless_pose', 'deeplabcut', 'pose_2d'), ('fish_pose', 'zebrazoom', 'pose_2d'), "
      "('pose_triangulation_3d', 'anipose', 'pose_3d'), ('volumetric_pose_3d', 'dannce', 'pose_3d'), "
      "('behavior_labels', 'simba', 'behavior_classification'), ('social_behavior_labels', 'mars', "
      "'behavior_classification'), ('behavior_motifs', 'keypoint_moseq', 'behavior_discovery'), ('event_streams', "
      "'bonsai', 'behavior_classification')]\n"
      "Unsupported Zorvela capability: body_state\n"
      "Unsupported Zorvela capability: \n"
      "No Zorvela import slot is registered for runtime .\n"
      "44 {'zebrazoom': 'fish_pose', 'idtrackerai': 'identity_tracks'} fish_pose\n"
      "'C:\\\\lab\\\\.zorvela\\\\pipeline-runtime\\\\fish_pose\\\\bin\\\\python.exe'\n"
      "'rel/.zorvela/pipeline-runtime/fish_pose/bin'\n"
      "'rel/.zorvela/pipeline-runtime/keypoint_pose/x'\n"
      "'/opt/.zorvela/pipeline-runtime/identity_tracks/bin/idtrackerai'\n"
      "'fish_pose-head-tail'\n"
      "'identity_tracks-trajectories'\n"
      "'fish pose runtime ZEBRAZOOM Zebrazoom'\n"
      "'part_pose part_pose apt'\n"
      "'keypoint motif discovery behavior_motifs behavior_motifs'\n"
      "'identity continuity'\n"
      "'behavior_import_runtime'\n"
      "'social_behavior_labels-behavior'\n"
      "'/data/mars/trex_1.mp4'\n"
      "'data/social_behavior_labels/identity_replay_1.mp4'\n"
      "'/x/.zorvela/pipeline-runtime/sleap/out'\n"
      "{'zebrazoom': ['keypoint_pose', {'trex': 'identity_linking'}, 3, True, None, ('trex', ['sleap'])]}\n"
      "{'path': '/d/sleap/x.csv', 'said': ['Wrote /d/sleap/x.csv for keypoint_pose; see /d/keypoint_pose']}\n"
      "{'schema': 'zorvela-native-pipeline-run-v1', 'zorvela_capability': 'body_state', 'zorvela_command': "
      "'body-state', 'runtime_layer': 'native_zorvela_pipeline', 'label': 'Native body-state enrichment'}\n"
      "True\n"
      "[('schema', 'zorvela-native-pipeline-run-v1'), ('a', 1), ('zorvela_capability', 'keypoint_pose'), "
      "('zorvela_command', 'import-output'), ('runtime_layer', 'optional_legacy_import_adapter')]\n"
      "['summary', 'schema', 'zorvela_capability', 'zorvela_command', 'runtime_layer', 'capabilities'] {'checked': "
      "2, 'managed_capabilities_ready': ['fish_pose', 'fishnet']}\n"
      "fish_pose Zoza pose enrichment True None [] optional_runtime_probe\n"
      "identity_replay Identity replay import False Enable the runtime environment for this Zorvela capability "
      "before running it. [] optional_runtime_probe\n"
      "unknown Zorvela pipeline capability True None [] optional_runtime_probe\n"
      "{'tools': {'zebrazoom': 1}, 'summary': 3, 'schema': 'zorvela-native-pipeline-run-v1', 'zorvela_capability': "
      "'x', 'zorvela_command': 'Import-Output', 'runtime_layer': 'native_zorvela_pipeline'}\n"
      "Zorvela pipeline capability\n"
      "{'managed_capabilities_ready': ['z', 'é']}\n"
      "{'managed_capabilities_ready': ['fish_pose', 'q']}\n"
      "TypeError: 'int' object is not iterable\n"
      "TypeError: 'NoneType' object is not iterable\n");
}

// One row per subcommand: its minimal required options and every parsed field.
TEST(PipelineShell, GrammarDefaultsChoicesAndFlags) {
  // The fields are printed with sorted keys, so the order in which options are declared plays no
  // part. Usage errors are read from child processes, as they end the program, and only the last
  // stderr line is kept. The inline program has "doctor" on its own command line yet calls
  // main([]): it must exit with 2, which shows that an empty list is taken as given and not
  // swapped for sys.argv. The redirected calls then check that text goes to Python's streams and
  // not straight to the process's own.
  auto r = zt::run_python(R"PY(
import json, subprocess, sys
import pipeline_shell as p
rows = [
    ["doctor"],
    ["body-state", "--track", "t"],
    ["school-track-link", "--detections", "d", "--output-track", "o", "--project-id", "p", "--video-id", "v"],
    ["identity-qc", "--track", "t"],
    ["identity-resolve", "--track", "t", "--output-ledger", "l"],
    ["identity-apply-corrections", "--track", "t", "--ledger", "l", "--output-track", "o", "--include-suggested"],
    ["fish-pose-dataset", "--summary", "s", "--output-dir", "o"],
    ["fish-pose-train-baseline", "--output-model", "m"],
    ["fish-pose-apply-baseline", "--track", "t", "--model", "m", "--output-track", "o"],
    ["fish-pose-datasets-list", "--no-bundled"],
    ["fish-pose-dataset-read"],
    ["fish-pose-annotations-write", "--annotations", "a", "--mode", "merge", "--no-backup"],
    ["behavior-labels-train", "--track", "t"],
    ["behavior-labels-detect", "--track", "t"],
    ["behavior-ethogram-read"],
    ["behavior-ethogram-write", "--mode", "append"],
    ["behavior-labels-suggest-queue", "--track", "t"],
    ["behavior-qc-dashboard", "--track", "t"],
    ["behavior-sequence-report", "--track", "t"],
    ["behavior-social-metrics", "--track", "t"],
    ["behavior-motif-validation"],
    ["fish-pose-register", "--dataset-dir", "d", "--allowed-use", "training"],
    ["fish-pose-registry-list"],
    ["fish-pose-registry-export-bundle"],
    ["fish-pose", "--video", "v", "--config", "c"],
    ["identity-tracks", "--video", "v", "--output-dir", "o", "--session-name", "s", "--number-of-animals", "3",
     "--intensity-thresholds", "10", "200", "--area-thresholds", "1", "2", "--trajectory-formats", "h5"],
    ["validate-output", "--capability", "fish_pose", "--import-path", "x"],
    ["sample-output", "--capability", "behavior_motifs", "--output-dir", "x"],
    ["import-output", "--capability", "keypoint_pose", "--video", "v", "--import-path", "i", "--project-id", "p",
     "--video-id", "v"],
]
for row in rows:
    print(json.dumps(p._parse_args(row), sort_keys=True))
rows_words = [row[0] for row in rows]
def usage(*args):
    r = subprocess.run([sys.executable, "-c", "import pipeline_shell as m; raise SystemExit(m.main())", *args],
                       capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr.splitlines()[-1] if r.stderr else ""
for bad in [[], ["identify"], ["doctor", "--capabilities", "zebrazoom"], ["fish-pose-annotations-write", "--annotations", "a", "--mode", "append"],
            ["identity-tracks", "--video", "v", "--output-dir", "o", "--session-name", "s", "--number-of-animals", "3",
             "--intensity-thresholds", "10", "--area-thresholds", "1", "2"],
            ["validate-output", "--capability", "identity", "--import-path", "x"], ["validate-output", "--import-path", "x"],
            ["body-state", "--track", "t", "--fps-fallback", "fast"]]:
    print(usage(*bad))
code, out, err = usage("doctor", "-h")
print(code, out.splitlines()[0])
# Called from Python, help and usage errors end the call as the parser's exit does; a run returns 0.
inline = """
import pipeline_shell as m
for argv in ([], ["doctor", "-h"], ["doctor"]):
    try:
        print("returned", m.main(argv), flush=True)
    except SystemExit as e:
        print("exit", e.code, flush=True)
"""
r = subprocess.run([sys.executable, "-c", inline, "doctor"], capture_output=True, text=True)
print([line for line in r.stdout.splitlines() if line.startswith(("returned", "exit"))], r.returncode)
# What main prints goes where print() and argparse would send it: redirected
# sys.stdout and sys.stderr get the document, the help and the usage error.
import contextlib, io
def caught(argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            status = p.main(argv)
        except SystemExit as e:
            status = "exit %s" % e.code
    return status, out.getvalue(), err.getvalue()
status, out, err = caught(["validate-output", "--capability", "fish_pose", "--import-path", "nowhere"])
print(status, json.loads(out)["zorvela_command"], out.endswith("}\n"), repr(err))
status, out, err = caught(["doctor", "-h"])
print(status, out.splitlines()[0], repr(err))
status, out, err = caught(["identify"])
print(status, repr(out), err.splitlines()[-1][:51])
# The parser and the handlers main dispatches to, from Python.
names = ["run_" + w.replace("-", "_") for w in rows_words]
print(all(callable(getattr(p, n)) for n in names), len(names))
ns = p.build_parser().parse_args(["validate-output", "--capability", "fish_pose", "--import-path", "nowhere"])
print(type(ns).__name__, ns.command, ns.capability)
doc = p.run_validate_output(ns)
print(doc["valid"], doc["zorvela_command"], doc["error"])
# The parser's help and usage go through sys.stdout and sys.stderr.
import contextlib, io
for argv in (["nothing"], ["doctor", "-h"]):
    out, err = io.StringIO(), io.StringIO()
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            p.build_parser().parse_args(argv)
    except SystemExit as e:
        print("exit", e.code, out.getvalue()[:6], err.getvalue().splitlines()[-1:])
)PY");
  // The list of handler names is derived from the rows, "run_" plus the word with underscores, so
  // a subcommand added there without a handler of that name ends the script in an AttributeError
  // here. The count of 29 in the expected text has to grow with it.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // In the parsed fields a text option left out is an empty string, while optional numbers are
  // null. Thresholds typed as "10" and "200" come out as 10.0 and 200.0, the number of animals
  // stays an integer, and a given list replaces the default one. A choice must match in full:
  // "identity" is refused although several capabilities start with it. An import path that doesn't
  // exist still gives status 0, as the answer lies in the document's valid field.
  EXPECT_EQ(r.out,
            R"EXP({"capabilities": ["fish_pose", "identity_tracks"], "command": "doctor", "output": ""}
{"command": "body-state", "fps_fallback": 30.0, "manifest": "", "output": "", "output_track": "", "track": "t"}
{"ambiguity_cost_margin": 0.08, "anti_swap_alignment_margin": 0.35, "anti_swap_window_frames": 5, "appearance_weight": 0.1, "command": "school-track-link", "detections": "d", "expected_animals": null, "fps": 30.0, "max_assignment_distance_px": 80.0, "min_detection_score": 0.0, "occlusion_distance_px": 24.0, "occlusion_lock_frames": 12, "output": "", "output_track": "o", "project_id": "p", "track_buffer_frames": 18, "video_id": "v"}
{"command": "identity-qc", "expected_animals": null, "occlusion_distance_px": null, "output": "", "output_qc": "", "track": "t"}
{"command": "identity-resolve", "min_stitch_confidence": 0.72, "output": "", "output_ledger": "l", "track": "t"}
{"command": "identity-apply-corrections", "include_suggested": true, "ledger": "l", "output": "", "output_report": "", "output_track": "o", "track": "t"}
{"command": "fish-pose-dataset", "crop_size": 180, "margin": 2.4, "max_videos": 0, "output": "", "output_dir": "o", "samples_per_video": 3, "seed": 11, "summary": "s", "warmup_frames": 100}
{"command": "fish-pose-train-baseline", "dataset_id": "", "output": "", "output_model": "m", "registry": ""}
{"command": "fish-pose-apply-baseline", "model": "m", "output": "", "output_summary": "", "output_track": "o", "track": "t"}
{"command": "fish-pose-datasets-list", "no_bundled": true, "no_project": false, "output": "", "registry": ""}
{"command": "fish-pose-dataset-read", "dataset_id": "", "max_samples": 0, "output": "", "registry": ""}
{"annotations": "a", "annotations_path": "", "command": "fish-pose-annotations-write", "dataset_id": "", "mode": "merge", "no_backup": true, "output": "", "registry": "", "require_qc_pass": false, "updated_by": "zorvela_cli"}
{"command": "behavior-labels-train", "label_records": "", "label_records_json": "", "min_label_overlap": 0.5, "min_score": 0.25, "model_label": "Accepted behavior label detector", "output": "", "project_id": "", "project_path": "", "track": "t", "track_id": "", "window_episode_count": 1}
{"command": "behavior-labels-detect", "min_score": 0.25, "model_id": "", "model_path": "", "output": "", "project_path": "", "save_detections": false, "track": "t", "track_id": ""}
{"command": "behavior-ethogram-read", "ledger_path": "", "output": "", "project_path": ""}
{"command": "behavior-ethogram-write", "label_records": "", "label_records_json": "", "ledger_path": "", "mode": "append", "output": "", "project_id": "", "project_path": ""}
{"command": "behavior-labels-suggest-queue", "label_records": "", "label_records_json": "", "max_items": 20, "output": "", "project_path": "", "save_queue": false, "track": "t", "track_id": ""}
{"command": "behavior-qc-dashboard", "label_records": "", "label_records_json": "", "output": "", "project_path": "", "save_dashboard": false, "track": "t", "track_id": ""}
{"command": "behavior-sequence-report", "output": "", "track": "t", "track_id": ""}
{"command": "behavior-social-metrics", "output": "", "track": "t", "track_id": ""}
{"command": "behavior-motif-validation", "model_id": "", "model_path": "", "output": "", "project_path": ""}
{"allowed_use": ["training"], "annotations": "", "assay": "top-view single-fish behavior tracking", "bundle_registry": "", "command": "fish-pose-register", "dataset_dir": "d", "dataset_id": "", "display_name": "", "license": "Zorvela-Redistributable-Research-Asset-1.0", "no_copy_annotations": false, "notes": "", "output": "", "owner": "Zorvela project", "redistributable": false, "registry": "", "role": "seed_train", "species": "fish"}
{"command": "fish-pose-registry-list", "output": "", "registry": ""}
{"bundle_registry": "", "command": "fish-pose-registry-export-bundle", "output": "", "registry": ""}
{"command": "fish-pose", "config": "c", "dry_run": false, "output": "", "project_id": "", "run_dir": "", "video": "v", "video_id": "", "zone": ""}
{"area_thresholds": [1.0, 2.0], "command": "identity-tracks", "data_policy": "trajectories", "device": "", "dry_run": false, "intensity_thresholds": [10.0, 200.0], "number_of_animals": 3, "output": "", "output_dir": "o", "resolution_reduction": null, "roi": "", "session_name": "s", "track_without_identities": false, "tracking_interval": "", "trajectory_formats": ["h5"], "use_background": false, "video": "v", "workers": 1}
{"capability": "fish_pose", "command": "validate-output", "import_path": "x", "output": ""}
{"capability": "behavior_motifs", "command": "sample-output", "output": "", "output_dir": "x"}
{"camera_mode": "mono_2d_top", "capability": "keypoint_pose", "command": "import-output", "control_file": "", "import_path": "i", "manifest": "", "output": "", "project_id": "p", "status_file": "", "tracker_profile_id": "fish_basic", "v2_root": "", "video": "v", "video_id": "v"}
(2, '', 'pipeline_shell.py: error: the following arguments are required: command')
(2, '', "pipeline_shell.py: error: argument command: invalid choice: 'identify' (choose from 'doctor', 'body-state', 'school-track-link', 'identity-qc', 'identity-resolve', 'identity-apply-corrections', 'fish-pose-dataset', 'fish-pose-train-baseline', 'fish-pose-apply-baseline', 'fish-pose-datasets-list', 'fish-pose-dataset-read', 'fish-pose-annotations-write', 'behavior-labels-train', 'behavior-labels-detect', 'behavior-ethogram-read', 'behavior-ethogram-write', 'behavior-labels-suggest-queue', 'behavior-qc-dashboard', 'behavior-sequence-report', 'behavior-social-metrics', 'behavior-motif-validation', 'fish-pose-register', 'fish-pose-registry-list', 'fish-pose-registry-export-bundle', 'fish-pose', 'identity-tracks', 'validate-output', 'sample-output', 'import-output')")
(2, '', "pipeline_shell.py doctor: error: argument --capabilities: invalid choice: 'zebrazoom' (choose from 'fish_pose', 'identity_tracks')")
(2, '', "pipeline_shell.py fish-pose-annotations-write: error: argument --mode: invalid choice: 'append' (choose from 'replace', 'merge')")
(2, '', 'pipeline_shell.py identity-tracks: error: argument --intensity-thresholds: expected 2 arguments')
(2, '', "pipeline_shell.py validate-output: error: argument --capability: invalid choice: 'identity' (choose from 'behavior_labels', 'behavior_motifs', 'event_streams', 'fish_pose', 'identity_linking', 'identity_replay', 'identity_tracks', 'keypoint_pose', 'markerless_pose', 'part_pose', 'pose_triangulation_3d', 'social_behavior_labels', 'volumetric_pose_3d')")
(2, '', 'pipeline_shell.py validate-output: error: the following arguments are required: --capability')
(2, '', "pipeline_shell.py body-state: error: argument --fps-fallback: invalid float value: 'fast'")
0 usage: pipeline_shell.py doctor [-h]
['exit 2', 'exit 0', 'returned 0'] 0
0 validate-output True ''
exit 0 usage: pipeline_shell.py doctor [-h] ''
exit 2 '' pipeline_shell.py: error: argument command: invalid
True 29
Namespace validate-output fish_pose
False validate-output Import path does not point to an existing file or directory.
exit 2  ["pipeline_shell.py: error: argument command: invalid choice: 'nothing' (choose from 'doctor', 'body-state', 'school-track-link', 'identity-qc', 'identity-resolve', 'identity-apply-corrections', 'fish-pose-dataset', 'fish-pose-train-baseline', 'fish-pose-apply-baseline', 'fish-pose-datasets-list', 'fish-pose-dataset-read', 'fish-pose-annotations-write', 'behavior-labels-train', 'behavior-labels-detect', 'behavior-ethogram-read', 'behavior-ethogram-write', 'behavior-labels-suggest-queue', 'behavior-qc-dashboard', 'behavior-sequence-report', 'behavior-social-metrics', 'behavior-motif-validation', 'fish-pose-register', 'fish-pose-registry-list', 'fish-pose-registry-export-bundle', 'fish-pose', 'identity-tracks', 'validate-output', 'sample-output', 'import-output')"]
exit 0 usage: []
)EXP");
}

// Each import capability: its sample, then the import of that sample for a
// generated video, with the default status file beside the runtime root.
TEST(PipelineShell, SampleThenImportEveryCapability) {
  // This folder takes the video, the samples, the manifests and, through the shared setup, a
  // private copy of the runtime. The default status and track files are placed relative to that
  // copy, so they land here and not beside the built modules.
  zt::TempDir dir;
  // The setup text must come first, since it defines d, root, cli and clip. Each sample's own
  // import_path is fed to the import, so a sample that its importer can't read fails. The video id
  // carries the capability's name, which keeps the status files and tracks of the thirteen rounds
  // apart. Behaviour imports are judged by the status in their manifest; the others by a track
  // file that is not empty.
  auto r = zt::run_python(std::string(kSetUp) + R"PY(
clip(d / "videos" / "clip.mp4")
caps = ["identity_tracks", "identity_replay", "identity_linking", "keypoint_pose", "part_pose", "markerless_pose",
        "fish_pose", "pose_triangulation_3d", "volumetric_pose_3d", "behavior_labels", "social_behavior_labels",
        "behavior_motifs", "event_streams"]
unnamed = []  # files the summary names that the run did not write
for cap in caps:
    code, out, err = cli("sample-output", "--capability", cap, "--output-dir", d / "samples" / cap)
    sample = json.loads(out)
    assert code == 0, err
    said = sample["summary"].split(" at ", 1)[1].rstrip(".").split("; wrote demo manifest at ")
    unnamed += [p for p in said if not pathlib.Path(p).exists()]
    vid = "v_" + cap
    args = ["import-output", "--capability", cap, "--video", d / "videos" / "clip.mp4", "--import-path",
            sample["import_path"], "--project-id", "p1", "--video-id", vid]
    behaviour = cap in ("behavior_labels", "social_behavior_labels", "behavior_motifs", "event_streams")
    if behaviour:
        args += ["--manifest", d / "manifests" / (cap + ".json")]
    code, out, err = cli(*args, "--output", d / "out" / (cap + ".json"))
    res = json.loads(out)
    status = root / ".zorvela" / "pipeline-runtime" / "cli" / f"p1-{vid}-import-status.json"
    written = (json.loads((d / "manifests" / (cap + ".json")).read_text()).get("behavior_import_runtime", {}).get("status")
               if False else None)
    if behaviour:
        m = json.loads((d / "manifests" / (cap + ".json")).read_text())
        written = m["external_behavior_import_runtime"]["status"]
    else:
        written = (root / "tracks" / "p1" / (vid + ".track")).stat().st_size > 0
    text = json.dumps(res)
    print(cap, code, sample["validation"]["valid"], sample["runtime_layer"], res["runtime_layer"], res["label"],
          "tool_id" in res, res["status_file"] == str(status), status.exists(), written,
          json.loads((d / "out" / (cap + ".json")).read_text()) == res,
          res["result"].get("imported_track_path", "behaviour"))
print("unnamed", unnamed)
)PY",
                          {dir.str(), ZORVELA_TEST_LOCAL_DIR});
  // An import or sample command that fails trips an assert inside the script, and that assert
  // carries the child's stderr. The text shown here thus names the error of the capability at
  // fault. The summary's paths are cut out after " at ", so a reworded summary ends the script
  // here too.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The columns after the label say: no tool_id in the result, the status path as expected, that
  // file present, the track or manifest written, and the --output file equal to the printed
  // document. The last column is imported_track_path from the result. It reads "apt" for part_pose
  // because the renaming leaves the bare lower-case word alone, as the sanitiser's test shows. The
  // empty list at the end means that the summaries named no file that was not written.
  EXPECT_EQ(
      r.out,
      "identity_tracks 0 True optional_legacy_import_adapter optional_legacy_import_adapter Multi-animal identity "
      "tracking False True True True True identity_tracks\n"
      "identity_replay 0 True optional_legacy_import_adapter optional_legacy_import_adapter Identity replay import "
      "False True True True True identity_replay\n"
      "identity_linking 0 True optional_legacy_import_adapter optional_legacy_import_adapter Mask-based identity "
      "linking import False True True True True identity_linking\n"
      "keypoint_pose 0 True optional_legacy_import_adapter optional_legacy_import_adapter 2D keypoint pose import "
      "False True True True True keypoint_pose\n"
      "part_pose 0 True optional_legacy_import_adapter optional_legacy_import_adapter Part-based pose import False "
      "True True True True apt\n"
      "markerless_pose 0 True optional_legacy_import_adapter optional_legacy_import_adapter Markerless keypoint pose "
      "import False True True True True markerless_pose\n"
      "fish_pose 0 True optional_legacy_import_adapter optional_legacy_import_adapter Zoza pose enrichment False "
      "True True True True fish_pose\n"
      "pose_triangulation_3d 0 True optional_legacy_import_adapter optional_legacy_import_adapter 3D pose "
      "triangulation import False True True True True pose_triangulation_3d\n"
      "volumetric_pose_3d 0 True optional_legacy_import_adapter optional_legacy_import_adapter Volumetric 3D pose "
      "import False True True True True volumetric_pose_3d\n"
      "behavior_labels 0 True optional_legacy_import_adapter optional_legacy_import_adapter Supervised behavior "
      "labels import False True True completed True behaviour\n"
      "social_behavior_labels 0 True optional_legacy_import_adapter optional_legacy_import_adapter Social behavior "
      "labels import False True True completed True behaviour\n"
      "behavior_motifs 0 True optional_legacy_import_adapter optional_legacy_import_adapter Keypoint motif "
      "discovery import False True True completed True behaviour\n"
      "event_streams 0 True optional_legacy_import_adapter optional_legacy_import_adapter Acquisition event stream "
      "import False True True completed True behaviour\n"
      "unnamed []\n");
}

// The doctor, the managed runs with the stand-ins, and bad input.
TEST(PipelineShell, DoctorManagedRunsAndBadInput) {
  // The runs share this folder and the runtime copied into it. The script relies on that: a tool
  // placed under the copied root halfway through changes what the later identity runs find.
  zt::TempDir dir;
  // The order of the steps matters. The doctor must run while no tool is installed, so that both
  // capabilities count as missing and carry an install hint. The first identity dry run must also
  // come before the small executable is written, because it checks the refusal; the same arguments
  // then succeed. That executable prints two lines and leaves one file in a "trajectories" folder
  // under the --output_dir it was given.
  auto r = zt::run_python(std::string(kSetUp) + R"PY(
clip(d / "v.mp4")
code, out, err = cli("doctor")
rep = json.loads(out)
print(code, rep["summary"]["missing"], rep["summary"]["capabilities_checked"], [c["capability"] for c in rep["capabilities"]],
      all(c["install_hint"] for c in rep["capabilities"]), "label" in rep, out.endswith("}\n"))
(d / "preset.json").write_text("{}")
code, out, err = cli("fish-pose", "--video", d / "v.mp4", "--config", d / "preset.json", "--zone", "10,20,30,40",
                     "--run-dir", d / "run", "--dry-run", "--output", d / "fp.json")
m = json.loads(out)
print(code, m["status"], m["schema"], m["zorvela_capability"], m["runtime_layer"], "label" in m, "tool_id" in m,
      m["task"]["ramka"], json.loads(m["task"]["external_tool_plan_json"])["toolId"], json.loads((d / "fp.json").read_text()) == m)
idt = ["identity-tracks", "--video", d / "v.mp4", "--output-dir", d / "idt", "--session-name", "s1", "--number-of-animals", "2",
       "--intensity-thresholds", "0", "155", "--area-thresholds", "100", "900"]
code, out, err = cli(*idt, "--dry-run")
print(code, repr(out), err.strip().splitlines()[-1])
exe = root / ".external-tools" / "idtrackerai" / "bin" / "idtrackerai"
exe.parent.mkdir(parents=True)
exe.write_text("#!" + sys.executable + "\n"
               "import os, sys\n"
               "print('tracking'); print('Success', flush=True)\n"
               "out = os.path.join(sys.argv[sys.argv.index('--output_dir') + 1], 'trajectories')\n"
               "os.makedirs(out, exist_ok=True); open(os.path.join(out, 'without_gaps.npy'), 'w').write('x')\n")
exe.chmod(0o755)
code, out, err = cli(*idt, "--dry-run")
m = json.loads(out)
print(code, m["status"], m["zorvela_command"], m["command"][0].endswith("/.zorvela/pipeline-runtime/identity_tracks/bin/idtrackerai"))
code, out, err = cli(*idt)
print(code, out.startswith("tracking\nSuccess\n{"), doc(out)["status"], doc(out)["output_contract"]["valid"])
# A failing run or import prints nothing and leaves no --output file.
code, out, err = cli("fish-pose", "--video", d / "none.mp4", "--config", d / "preset.json", "--output", d / "no.json")
print(code, repr(out), "Video file not found" in err, (d / "no.json").exists())
code, out, err = cli("import-output", "--capability", "keypoint_pose", "--video", d / "v.mp4", "--import-path", d / "nothing.csv",
                     "--project-id", "p", "--video-id", "v", "--output", d / "no.json")
print(code, repr(out), (d / "no.json").exists())
code, out, err = cli("import-output", "--capability", "keypoint_pose", "--video", d / "v.mp4", "--import-path", d / "x",
                     "--project-id", "../x", "--video-id", "v")
print(code, repr(out), err.splitlines()[-1])
code, out, err = cli("validate-output", "--capability", "markerless_pose", "--import-path", d / "missing.h5")
v = json.loads(out)
print(code, v["valid"], v["error"], v["import_path"] == str(d / "missing.h5"), v["runtime_layer"], "tool_id" in v)
(d / "labels.txt").write_text("nothing")
code, out, err = cli("validate-output", "--capability", "keypoint_pose", "--import-path", d / "labels.txt")
print(code, json.loads(out)["valid"], json.loads(out)["error"][:40])
code, out, err = cli("fish-pose-registry-list", "--registry", d / "no" / "registry.json")
print(code, json.loads(out)["dataset_count"], json.loads(out)["label"], (d / "no").exists())
code, out, err = cli("doctor", "--bogus")
print(code, repr(out), err.splitlines()[-1])
)PY",
                          {dir.str(), ZORVELA_TEST_LOCAL_DIR});
  // The identity tool's own lines are passed through ahead of the result, so the real run's stdout
  // is not pure JSON: it starts with "tracking" and "Success", and doc() looks for the first brace
  // before it parses. The fish-pose dry run needs no installed tool, which is why it passes before
  // the executable exists.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Three kinds of ending appear. A failed run or import ends with 1, an empty stdout and no
  // --output file. A bad argument, such as the project id "../x", ends with 2 from the parser. A
  // validation or a registry listing that finds nothing ends with 0 and says so in its document,
  // without creating the missing folder. The zone "10,20,30,40" arrives in the task as
  // "10:20:30:40", and the identity command's path is printed under its native folder name.
  EXPECT_EQ(
      r.out,
      "0 2 ['fish_pose', 'identity_tracks'] ['fish_pose', 'identity_tracks'] True False True\n"
      "0 dry_run zorvela-native-pipeline-run-v1 fish_pose native_zorvela_pipeline False False 10:20:30:40 fish_pose "
      "True\n"
      "1 '' FileNotFoundError: Multi-animal identity sidecar executable is not installed\n"
      "0 dry_run identity-tracks True\n"
      "0 True completed True\n"
      "1 '' True False\n"
      "1 '' False\n"
      "2 '' pipeline_shell.py import-output: error: argument --project-id: not a plain file name: ../x\n"
      "0 False Import path does not point to an existing file or directory. True optional_legacy_import_adapter False\n"
      "0 False Unsupported pose import format for keypo\n"
      "0 0 Native fish-pose dataset registry False\n"
      "2 '' pipeline_shell.py: error: unrecognized arguments: --bogus\n");
}

// SLEAP's own analysis file from the real-data folder: validated, imported,
// and every imported point compared with the file as PyTables reads it; a
// tracks array whose axes cannot be told apart is no supported format.
TEST(PipelineShell, SleapAnalysisFileAsTheToolWroteIt) {
  // A file written by the tool itself tests the reader against the real layout, which a file
  // generated by this project's own sample code could not do on its own.
  const auto real = zt::real_data_dir() / "outside-tools" / "sleap_small_robot.000_small_robot_3_frame.analysis.h5";
  // The data folder may be absent on a machine, and then the test reports itself as skipped, with
  // the folder's path, instead of failing.
  if (!std::filesystem::is_regular_file(real))
    GTEST_SKIP() << "no outside-tool files in " << real.parent_path().string();
  // Made after the check above, so a skipped run leaves no scratch folder behind it.
  zt::TempDir dir;
  // The expected points are read with PyTables, a path separate from the importer's. In the stored
  // array the axes are track, coordinate, point name and frame; the track's num counts from 1, so
  // num 3 is index 2. The coordinates are compared for exact equality, which means that the text
  // in the track must give back the same numbers. The odd array has sizes 5, 7, 9 and 11: none is
  // the 2 that an x and y axis would have.
  auto r = zt::run_python(std::string(kSetUp) + R"PY(
import warnings
import numpy as np, tables
warnings.simplefilter("ignore")
real = pathlib.Path(sys.argv[3])
clip(d / "v.mp4", frames=3)
code, out, err = cli("validate-output", "--capability", "keypoint_pose", "--import-path", real)
v = json.loads(out)
print(code, v["valid"], v["detail"]["frame_count"], v["detail"]["point_names"])
with tables.open_file(str(d / "odd.h5"), "w") as f:
    f.create_carray("/", "tracks", obj=np.ones((5, 7, 9, 11)))
code, out, err = cli("validate-output", "--capability", "keypoint_pose", "--import-path", d / "odd.h5")
print(code, json.loads(out)["valid"], json.loads(out)["error"])
code, out, err = cli("import-output", "--capability", "keypoint_pose", "--video", d / "v.mp4", "--import-path", real,
                     "--project-id", "p", "--video-id", "v")
assert code == 0, err
rows = re.findall(r"'num': (\d+),.*?'head_label': '(\w+)', 'tail_label': '(\w+)', 'head_x': (\S+), 'head_y': (\S+), "
                  r"'tail_x': (\S+), 'tail_y': (\S+)\}", (root / "tracks" / "p" / "v.track").read_text())
with tables.open_file(str(real)) as f:
    stored = f.root.tracks.read()
    names = [n.decode() for n in f.root.node_names.read()]
def at(label, c, num):
    return stored[0, c, names.index(label), int(num) - 1]
same = all(float(hx) == at(h, 0, num) and float(hy) == at(h, 1, num) and float(tx) == at(t, 0, num) and
           float(ty) == at(t, 1, num) for num, h, t, hx, hy, tx, ty in rows)
print(len(rows), [int(row[0]) for row in rows], rows[0][1:3], same)
)PY",
                          {dir.str(), ZORVELA_TEST_LOCAL_DIR, real.string()});
  // The imported rows are picked out of the track's text by a pattern that fixes the order of the
  // fields from num to tail_y. A change in that order would make the pattern find nothing, not
  // raise an error.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The row count is printed beside the comparison because all() over no rows is True; "3 [1, 2,
  // 3]" proves that there was something to compare. The head and tail come out as 'front' and
  // 'top', the first and last of the three names listed above. The refusal spells out the accepted
  // formats in full, so a format added to the adapter changes this text.
  EXPECT_EQ(r.out,
            "0 True 3 ['front', 'rear', 'top']\n"
            // The native layer names no outside tool.
            "0 False Unsupported pose import format for keypoint_pose: odd.h5. Current adapter supports exported CSV "
            "in long-format, wide *_x/*_y columns, keypoint analysis HDF5, markerless pose CSV/HDF5, fish head/tail "
            "CSV, and volumetric 3D prediction .mat/HDF5 outputs.\n"
            "3 [1, 2, 3] ('front', 'top') True\n");
}

// The fourth round's damaged files through validate-output, each under 1 GB
// of address space: the reader's own error naming the file, well inside 30 s.
TEST(PipelineShell, FourthRoundDamagedFilesEndInTheirReadersError) {
  // The runtime copy goes in here; the damaged files stay in their own folder and are read from
  // there by absolute path.
  zt::TempDir dir;
  // The limit is set in the child between its start and the command, so it binds the command and
  // not this script: 1 << 30 bytes is 1 GiB. A child that dies without printing leaves no JSON,
  // and json.loads then ends the script. A child that hangs runs into the timeout, which raises as
  // well. Neither can pass for an ordinary refusal.
  auto r = zt::run_python(std::string(kSetUp) + R"PY(
import resource
hostile = pathlib.Path(sys.argv[3]).resolve()
def limited():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
for cap, name in [("identity_tracks", "npz_unused_member_2GiB.npz"),
                  ("identity_tracks", "npz_uint8_trajectories_512MiB.npz"),
                  ("volumetric_pose_3d", "dannce_struct_growth.mat"),
                  ("volumetric_pose_3d", "dannce_uint8_zeros_192M.mat"),
                  ("keypoint_pose", "sleap_zero_axis_2pow40_frames.analysis.h5"),
                  ("keypoint_pose", "sleap_gzip_uint8_256MiB.analysis.h5"),
                  ("markerless_pose", "dlc_chunk_bookkeeping.h5")]:
    # A read that never ends fails here rather than holding the suite.
    p = subprocess.run([sys.executable, str(root / "local" / "pipeline_shell.py"), "validate-output", "--capability", cap,
                        "--import-path", str(hostile / name)], capture_output=True, text=True, preexec_fn=limited, timeout=600)
    v = json.loads(p.stdout)
    print(cap, p.returncode, v["valid"], v["error"].replace(str(hostile), "H").split(". Current adapter")[0])
)PY",
                          {dir.str(), ZORVELA_TEST_LOCAL_DIR, ZORVELA_HOSTILE_FILES_4_DIR});
  // The output is shortened before it is printed: the folder becomes "H", and the long list of
  // accepted formats after ". Current adapter" is cut off. The expected text thus depends neither
  // on where the files lie nor on which formats are supported.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The exit code is 0 throughout, since a refused file is a normal answer of the validator. The
  // sizes in the messages show what is weighed: the first archive has 2089909 bytes and one member
  // that would inflate to 2147483648, about a thousand times as much. The second declares
  // 536870912 elements, which at one byte each are 512 MiB. Both are refused by comparing the
  // declared size with the archive's own.
  EXPECT_EQ(r.out,
            "identity_tracks 0 False Cannot read member junk.bin of npz_unused_member_2GiB.npz: it inflates to "
            "2147483648 bytes, more than the archive's 2089909 bytes pay for\n"
            "identity_tracks 0 False Cannot read NumPy array from npz_uint8_trajectories_512MiB.npz/trajectories.npy: "
            "its 536870912 elements would take more memory than the archive's size pays for\n"
            // The output's sanitiser renames outside tools wherever they appear.
            // MATLAB files its reader refuses are read as HDF5, whose error ends them.
            "volumetric_pose_3d 0 False Unable to open file (file signature not found)\n"
            "volumetric_pose_3d 0 False Unable to open file (file signature not found)\n"
            "keypoint_pose 0 False Unsupported pose import format for keypoint_pose: "
            "keypoint_pose_zero_axis_2pow40_frames.analysis.h5\n"
            "keypoint_pose 0 False Unsupported pose import format for keypoint_pose: "
            "keypoint_pose_gzip_uint8_256MiB.analysis.h5\n"
            "markerless_pose 0 False Unsupported pose import format for markerless_pose: dlc_chunk_bookkeeping.h5\n");
}

// The kept damaged files through import-output and validate-output, the
// command under an address-space limit far below what the files declare:
// each ends in a clear error naming the file (a crashed or endless HDF5 read
// included), prints no result and writes no track, manifest or --output.
TEST(PipelineShell, DamagedFilesEndInAClearError) {
  // The import's three possible outputs, the v2 folder, the manifest and the --output file, have
  // fixed names in here. Since the rounds share them, a file left by one damaged input would also
  // show in the rounds after it.
  zt::TempDir dir;
  // A name is looked for in the first folder of damaged files and then in the other one, so the
  // list need not say where each lies. Each file goes through two commands: the import, whose last
  // stderr line is the error, and the validation, whose error sits in the JSON. The indented
  // second line of a pair belongs to the validation. Both run under the 1 GiB limit, with the
  // outside-read limit set through the environment.
  auto r = zt::run_python(std::string(kSetUp) + R"PY(
import resource
hostile, hostile3 = pathlib.Path(sys.argv[3]).resolve(), pathlib.Path(sys.argv[4]).resolve()
clip(d / "v.mp4")
def limited():
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
def limited_cli(*args):
    e = dict(os.environ, ZORVELA_OUTSIDE_READ_LIMIT="2")
    r = subprocess.run([sys.executable, str(root / "local" / "pipeline_shell.py"), *map(str, args)], capture_output=True,
                       text=True, env=e, preexec_fn=limited)
    return r.returncode, r.stdout, r.stderr
for cap, name in [("keypoint_pose", "sleap_hdf5_accum_read.h5"), ("markerless_pose", "pandas_fixed_read.h5"),
                  ("volumetric_pose_3d", "hdf5_global_heap_hang.h5"), ("volumetric_pose_3d", "hdf5_vlen_heap.h5"),
                  ("markerless_pose", "pandas_blowup.h5"), ("identity_tracks", "npy_deep_header.npy"),
                  ("identity_tracks", "npy_negative_itemsize.npy"), ("identity_tracks", "npy_blowup.npy"),
                  ("identity_tracks", "npy_pickle_deep_lists.npy"), ("identity_tracks", "npy_pickle_dup_doubling.npy"),
                  ("volumetric_pose_3d", "dannce_point_map_hang.mat")]:
    src = hostile / name if (hostile / name).exists() else hostile3 / name
    code, out, err = limited_cli("import-output", "--capability", cap, "--video", d / "v.mp4", "--import-path", src,
                                 "--project-id", "p", "--video-id", "v", "--v2-root", d / "v2", "--manifest",
                                 d / "m.json", "--output", d / "o.json")
    last = err.strip().splitlines()[-1] if err.strip() else ""
    last = last.replace(str(hostile3), "H")
    print(cap, code, repr(out), last.replace(str(hostile), "H").split(". Current adapter")[0],
          (d / "v2" / "tracks").exists(), (d / "m.json").exists(), (d / "o.json").exists())
    code, out, err = limited_cli("validate-output", "--capability", cap, "--import-path", src)
    v = json.loads(out)
    print(" ", code, v["valid"], v["error"].replace(str(hostile3), "H").replace(str(hostile), "H").split(". Current adapter")[0])
)PY",
                          {dir.str(), ZORVELA_TEST_LOCAL_DIR, ZORVELA_HOSTILE_FILES_DIR, ZORVELA_HOSTILE_FILES_3_DIR});
  // The validation's output is parsed as JSON without any guard, so a command that crashed along
  // with its reader would end the script and be reported here, not compared as if it were an error
  // message.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Signal 11 is a segmentation fault. It hits the separate reader program and not the command:
  // the import still ends with status 1 and a RuntimeError, and the validation with status 0 and a
  // document. The text is shared by the two files whose reading crashes.
  const std::string crashed = ": the file's reader crashed (signal 11, Segmentation fault)";
  // The two lines of a pair differ in their names on purpose. The import's error on stderr keeps
  // the tool's name, as in "format for dannce", while the validation's document passes through the
  // renaming and says "volumetric_pose_3d". The three False values after an import stand for no
  // tracks folder, no manifest and no output file. In the archive case, 474 bytes claim
  // 4278190224, and the refusal comes from that comparison.
  EXPECT_EQ(
      r.out,
      "keypoint_pose 1 '' RuntimeError: Cannot read H/sleap_hdf5_accum_read.h5" + crashed +
          " False False False\n"
          // The output's sanitiser renames outside tools, but not in the document's
          // own path where the message quotes it: that names the file read.
          "  0 False Cannot read H/sleap_hdf5_accum_read.h5" +
          crashed +
          "\n"
          "markerless_pose 1 '' RuntimeError: Cannot read H/pandas_fixed_read.h5" +
          crashed +
          " False False False\n"
          "  0 False Cannot read H/pandas_fixed_read.h5" +
          crashed +
          "\n"
          // A damaged global heap is checked before the library follows it.
          "volumetric_pose_3d 1 '' RuntimeError: Unsupported pose import format for dannce: "
          "hdf5_global_heap_hang.h5 False False False\n"
          "  0 False Unsupported pose import format for volumetric_pose_3d: hdf5_global_heap_hang.h5\n"
          "volumetric_pose_3d 1 '' RuntimeError: Unsupported pose import format for dannce: "
          "hdf5_vlen_heap.h5 "
          "False False False\n"
          "  0 False Unsupported pose import format for volumetric_pose_3d: hdf5_vlen_heap.h5\n"
          "markerless_pose 1 '' RuntimeError: Unsupported pose import format for deeplabcut: "
          "pandas_blowup.h5 "
          "False False False\n"
          "  0 False Unsupported pose import format for markerless_pose: pandas_blowup.h5\n"
          "identity_tracks 1 '' RuntimeError: Cannot read NumPy array from "
          "npy_deep_header.npy: unreadable header: "
          "literal nested too deeply at offset 32 False False False\n"
          "  0 False Cannot read NumPy array from npy_deep_header.npy: unreadable header: literal nested too deeply "
          "at offset 32\n"
          "identity_tracks 1 '' RuntimeError: Cannot read NumPy array from "
          "npy_negative_itemsize.npy: element type "
          "<f-9223372036854775808 is not supported False False False\n"
          "  0 False Cannot read NumPy array from npy_negative_itemsize.npy: element type <f-9223372036854775808 is "
          "not supported\n"
          // An archive member is paid for before it is inflated.
          "identity_tracks 1 '' RuntimeError: Cannot read member a.npy of npy_blowup.npy: it "
          "inflates to "
          "4278190224 bytes, more than the archive's 474 bytes pay for False False False\n"
          "  0 False Cannot read member a.npy of npy_blowup.npy: it inflates to 4278190224 bytes, more than the "
          "archive's 474 bytes pay for\n"
          "identity_tracks 1 '' RuntimeError: Cannot read NumPy array from "
          "npy_pickle_deep_lists.npy: pickled content "
          "nests deeper than 1000 levels False False False\n"
          "  0 False Cannot read NumPy array from npy_pickle_deep_lists.npy: pickled content nests deeper than 1000 "
          "levels\n"
          "identity_tracks 1 '' RuntimeError: Cannot read NumPy array from "
          "npy_pickle_dup_doubling.npy: pickled "
          "content whose repeated values unpack to more than its size pays for False False False\n"
          "  0 False Cannot read NumPy array from npy_pickle_dup_doubling.npy: pickled content whose repeated values "
          "unpack to more than its size pays for\n"
          "volumetric_pose_3d 1 '' RuntimeError: Unable to open file (file signature not "
          "found) False False False\n"
          "  0 False Unable to open file (file signature not found)\n");
}

// Follows one track through the group tools: detections are linked, the result is audited, a
// correction ledger is built and corrections are applied. Body state then runs on a row track, and
// the last part feeds in files that can't be used. Each step reads what an earlier one wrote, so a
// failure near the top also breaks the steps below it.
TEST(PipelineShell, SchoolLinkIdentityQcAndBodyStateThroughTheirModules) {
  // Commands with relative paths are started inside this folder or in "work" below it, while the
  // module lies under "runtime". A path resolved against the module's folder instead of the
  // caller's would therefore miss.
  zt::TempDir dir;
  // The two animals cross over in x but stay 200 pixels apart in y: one goes from 102 to 180 at y
  // 100, the other from 398 to 320 at y 300. That is more than the linker's default reach of 80,
  // so no detection can be given to the wrong animal. The corrected track is deleted after each
  // round, so the second round has to write its own. The row track is audited first, because body
  // state then rewrites it in place.
  auto r = zt::run_python(std::string(kSetUp) + R"PY(
work = d / "work"
work.mkdir()
with open(work / "det.csv", "w") as f:
    f.write("frame,x,y\n")
    for n in range(1, 41):
        f.write("%d,%.1f,100\n%d,%.1f,300\n" % (n, 100 + 2 * n, n, 400 - 2 * n))
code, out, err = cli("school-track-link", "--detections", "det.csv", "--output-track", "out/../out/school.track",
                     "--project-id", "p", "--video-id", "v", "--expected-animals", "2", "--output", "run.json", cwd=work)
res = json.loads(out)
school = work / "out" / "school.track"
print(code, res["schema"], res["format"], res["label"], res["detections_path"] == str(work / "det.csv"),
      res["track_artifact_path"] == str(school), json.loads(school.read_text())["format"],
      json.loads((work / "run.json").read_text()) == res, (work / "run.json").read_text().endswith("}\n"))
code, out, err = cli("identity-qc", "--track", school)
qc = json.loads(out)
print(code, qc["schema"], qc["zorvela_capability"], qc["zorvela_command"], "tracklets" in qc, sorted(os.listdir(work / "out")))
code, out, err = cli("identity-qc", "--track", school, "--output-qc", d / "qc" / "q.json")
print(code, json.loads((d / "qc" / "q.json").read_text())["schema"])
code, out, err = cli("identity-resolve", "--track", school, "--output-ledger", d / "ledger.json")
print(code, json.loads(out)["schema"], json.loads(out)["minStitchConfidence"],
      json.loads((d / "ledger.json").read_text())["schema"])
(d / "mine.json").write_text(json.dumps({"operations": [
    {"operationId": "op1", "status": "suggested", "operationType": "confirm_within_identity_gap"}]}))
for extra in ([], ["--include-suggested"]):
    code, out, err = cli("identity-apply-corrections", "--track", school, "--ledger", d / "mine.json",
                         "--output-track", d / "fixed.track", *extra)
    rep = json.loads(out)
    print(code, rep["schema"], rep["appliedOperationCount"], [o.get("reason") for o in rep["skippedOperations"]],
          "track_data" in rep or "identities" in rep, json.loads((d / "fixed.track").read_text())["format"],
          (d / "report.json").exists())
    (d / "fixed.track").unlink()
# A legacy row track is refused by the audit and nothing is written.
legacy = d / "legacy.track"
legacy.write_text(", ".join(json.dumps(t) for t in ["{'num': 1, 'x': 0, 'y': 0}", "{'num': 2, 'x': 3, 'y': 4}"]) + ",")
code, out, err = cli("identity-resolve", "--track", legacy, "--output-ledger", d / "l2.json", "--output", d / "o.json")
print(code, repr(out), (d / "l2.json").exists(), (d / "o.json").exists())
# Body state: in place, then to another file with a new manifest.
code, out, err = cli("body-state", "--track", legacy)
bs = json.loads(out)
print(code, list(bs)[0], bs["schema"], bs["output_path"] == bs["track_path"] == str(legacy),
      "analysis_manifest_path" in bs, "heading_deg" in legacy.read_text(), bs["label"])
code, out, err = cli("body-state", "--track", "legacy.track", "--output-track", "b/out.track", "--manifest", "m/man.json",
                     cwd=d)
bs = json.loads(out)
print(code, bs["output_path"] == str(d / "b" / "out.track"), bs["analysis_manifest_path"] == str(d / "m" / "man.json"),
      (d / "m" / "man.json").is_file(), (d / "b" / "out.track").is_file())
junk = d / "junk.track"
junk.write_text("not a row at all\n")
code, out, err = cli("body-state", "--track", junk, "--output", d / "bs.json")
print(code, repr(out), err.strip().splitlines()[-1].endswith("Refusing to overwrite non-empty track with zero parsed rows: " + str(junk)),
      junk.read_text() == "not a row at all\n", (d / "bs.json").exists())
# A JSON object without identities is a track of none; school metrics of a
# file that cannot be read: refused naming the file, nothing written.
(d / "a.json").write_text('{"a":1}')
for args, key in ((["identity-qc", "--track", d / "a.json", "--output-qc", d / "aq.json"], "observedIdentityCount"),
                  (["identity-resolve", "--track", d / "a.json", "--output-ledger", d / "al.json"], "operationCount")):
    code, out, err = cli(*args, "--output", d / "ao.json")
    written = json.loads(pathlib.Path(args[-1]).read_text())
    print(code, written[key], (d / "ao.json").exists())
(d / "clip.mp4").write_bytes(b"\0\0\0\x18ftypisom\xff\xfe{}")
for track in (d / "gone.track", d / "clip.mp4"):
    code, out, err = cli("behavior-social-metrics", "--track", track, "--output", d / "sm.json")
    print(code, repr(out), err.strip().splitlines()[-1].replace(str(d), "D"), (d / "sm.json").exists())
)PY",
                          {dir.str(), ZORVELA_TEST_LOCAL_DIR});
  // The suggested operation is the hinge of the ledger part. Without the flag it is skipped as
  // "not_approved" and nothing is applied; with --include-suggested the same ledger applies one
  // operation and skips none. The corrected track is written in both cases.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The audit leaves just the track in its folder unless --output-qc names a file. A JSON object
  // without identities is a valid track of none, with counts of 0 and its files written. Text
  // without a single row is refused and left as it was, since rewriting it in place would empty
  // it. For the social metrics, a missing file and one that is not UTF-8 each end with 1, name the
  // file and leave no output.
  EXPECT_EQ(r.out,
            "0 zorvela-native-pipeline-run-v1 zorvela-track-v1-multi Native school identity tracking True True "
            "zorvela-track-v1-multi True True\n"
            "0 zorvela-native-pipeline-run-v1 identity_qc identity-qc True ['school.track']\n"
            "0 zorvela-identity-audit-v1\n"
            "0 zorvela-native-pipeline-run-v1 0.72 zorvela-native-identity-correction-ledger-v1\n"
            "0 zorvela-native-pipeline-run-v1 0 ['not_approved'] False zorvela-track-v1-multi False\n"
            "0 zorvela-native-pipeline-run-v1 1 [] False zorvela-track-v1-multi False\n"
            "1 '' False False\n"
            "0 schema zorvela-native-pipeline-run-v1 True False True Native body-state enrichment\n"
            "0 True True True True\n"
            "1 '' True True False\n"
            "0 0 True\n"
            "0 0 True\n"
            "1 '' RuntimeError: Track file could not be read: D/gone.track "
            "(file not found). False\n"
            "1 '' RuntimeError: Track file could not be read: D/clip.mp4 (not "
            "valid UTF-8). False\n");
}

// Takes one small video from sample crops to a trained baseline applied to its track, and then to
// an exported bundle. The dataset's folder, the registry and the model file are the links between
// the steps: each command finds the work of the one before only through them.
TEST(PipelineShell, FishPoseDataSetChainsFromCropsToBaseline) {
  // Holds the video, the dataset, the registry and the model. The refused commands are checked by
  // the absence of their files in here.
  zt::TempDir dir;
  // The dark ellipse is drawn along the curve that the track's rows also use, so the crops do
  // contain the fish. Its angle points to the next frame's position. Times are (f - 1) / 30,
  // matching the 30 frames a second of the video. Of seven samples five are read back, and those
  // five are annotated. The history file's text is kept before the two refused writes and compared
  // after each, which shows that a refusal adds no entry.
  auto r = zt::run_python(std::string(kSetUp) + R"PY(
import cv2, math, numpy as np
def body(f):
    t = (f - 1) / 60.0
    return 120.0 + 400.0 * t, 240.0 + 120.0 * math.sin(t * 2 * math.pi)
w = cv2.VideoWriter(str(d / "fish.avi"), cv2.VideoWriter_fourcc(*"MJPG"), 30.0, (640, 480))
for f in range(1, 61):
    frame = np.full((480, 640, 3), 175, np.uint8)
    (x, y), (nx, ny) = body(f), body(f + 1)
    cv2.ellipse(frame, (round(x), round(y)), (22, 7), math.degrees(math.atan2(ny - y, nx - x)), 0, 360, (30, 30, 35), -1)
    w.write(frame)
w.release()
rows = [dict(num=f, time=(f - 1) / 30.0, x=body(f)[0], y=body(f)[1], w=44.0, h=14.0) for f in range(1, 61)]
track = d / "fish.track"
track.write_text(json.dumps({"track_data": rows}))
(d / "summary.json").write_text(json.dumps({"projectId": "proj", "rows": [{"source": str(d / "fish.avi"), "trackPath": str(track)}]}))
code, out, err = cli("fish-pose-dataset", "--summary", "summary.json", "--output-dir", "set", "--warmup-frames", "5",
                     "--samples-per-video", "7", cwd=d)
ds = json.loads(out)
print(code, ds["schema"], ds["status"], ds["sample_count"], ds["output_dir"] == str(d / "set"), ds["label"])
reg = d / "reg" / "registry.json"
code, out, err = cli("fish-pose-register", "--dataset-dir", d / "set", "--registry", reg, "--dataset-id", "set1")
rg = json.loads(out)
print(code, rg["schema"], rg["status"], rg["dataset_id"], rg["redistributable"], json.loads(reg.read_text())["schema"])
code, out, err = cli("fish-pose-registry-list", "--registry", reg)
print(code, json.loads(out)["dataset_count"], json.loads(out)["datasets"][0]["dataset_id"])
code, out, err = cli("fish-pose-datasets-list", "--registry", reg, "--no-bundled", "--no-project")
print(code, json.loads(out)["datasetCount"], json.loads(out)["label"])
code, out, err = cli("fish-pose-datasets-list", "--no-bundled", "--no-project")
print(code, json.loads(out)["datasetCount"], json.loads(out)["datasets"])
code, out, err = cli("fish-pose-dataset-read", "--registry", reg, "--max-samples", "5")
rd = json.loads(out)
print(code, rd["schema"], rd["datasetId"], rd["sampleCount"], len(rd["samples"]))
ann = {}
for s in rd["samples"]:
    ann[s["sample_id"]] = {"status": "ok", "head": {"x": 110.0, "y": 90.0}, "tail_tip": {"x": 70.0, "y": 90.0},
                           "centerline": [{"x": 110.0 - 8 * k, "y": 90.0} for k in range(6)]}
(d / "bom.json").write_bytes(b"\xef\xbb\xbf" + json.dumps({"annotations": ann}).encode())
(d / "bare.json").write_text(json.dumps(ann))
(d / "list.json").write_text(json.dumps([ann]))
for name in ("bom.json", "bare.json"):
    code, out, err = cli("fish-pose-annotations-write", "--registry", reg, "--annotations", d / name)
    wr = json.loads(out)
    print(code, wr["schema"], wr["annotationCount"], wr["datasetId"], os.path.isfile(wr["annotationsPath"]))
history = d / "set" / "annotations" / "fish-pose-annotation-history.jsonl"
before = history.read_text()
code, out, err = cli("fish-pose-annotations-write", "--registry", reg, "--annotations", d / "list.json")
print(code, repr(out), err.strip().splitlines()[-1], history.read_text() == before)
(d / "bad.json").write_text(json.dumps({k: {"status": "ok"} for k in ann}))
code, out, err = cli("fish-pose-annotations-write", "--registry", reg, "--annotations", d / "bad.json",
                     "--require-qc-pass", "--output", d / "w.json")
print(code, repr(out), err.strip().splitlines()[-1], history.read_text() == before, (d / "w.json").exists())
code, out, err = cli("fish-pose-train-baseline", "--registry", reg, "--output-model", "model/m.json", cwd=d)
model = json.loads(out)
stored = json.loads((d / "model" / "m.json").read_text())
print(code, model["schema"], stored["schema"], model["modelId"], model["modelKind"],
      {k: v for k, v in model.items() if k in stored and k != "schema"} == {k: v for k, v in stored.items() if k != "schema"})
# A registry or model folder the file system refuses ends in the interpreter's OSError for the path.
(d / "taken").write_text("")
for args in (["--registry", d / "gone.json", "--output-model", d / "g.json"], ["--registry", reg, "--output-model", d / "taken" / "m.json"]):
    code, out, err = cli("fish-pose-train-baseline", *args)
    print(code, repr(out), err.strip().splitlines()[-1].replace(str(d), "<d>"))
code, out, err = cli("fish-pose-apply-baseline", "--track", track, "--model", d / "model" / ".." / "model" / "m.json",
                     "--output-track", d / "posed.track", "--output-summary", d / "sum.json")
ap = json.loads(out)
print(code, ap["schema"], ap["modelPath"] == str(d / "model" / "m.json"), ap["totalRowCount"],
      json.loads((d / "sum.json").read_text())["schema"], "keypoint" in json.loads((d / "posed.track").read_text()))
legacy = d / "legacy.track"
legacy.write_text(", ".join(json.dumps(t) for t in ["{'num': 1, 'x': 0, 'y': 0}", "{'num': 2, 'x': 3, 'y': 4}"]) + ",")
code, out, err = cli("fish-pose-apply-baseline", "--track", legacy, "--model", d / "model" / "m.json",
                     "--output-track", d / "nope.track", "--output-summary", d / "nope.json")
print(code, repr(out), (d / "nope.track").exists(), (d / "nope.json").exists())
code, out, err = cli("fish-pose-registry-export-bundle", "--registry", reg, "--bundle-registry", d / "bundle" / "registry.json")
ex = json.loads(out)
print(code, ex["schema"], ex["status"], ex["dataset_count"], ex["copied_dataset_count"], (d / "bundle" / "registry.json").is_file())
)PY",
                          {dir.str(), ZORVELA_TEST_LOCAL_DIR});
  // The trained model is printed and also stored. The two are compared without their schema, since
  // the printed document carries the pipeline's own schema and the file keeps the model's. The
  // comparison skips fields that only the printed form has.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // "7 5" is the dataset's size against the samples returned under --max-samples 5. An annotation
  // marked "ok" without any points counts as a blocker once --require-qc-pass is given, and the
  // --output file is not written. "taken" is a plain file where a folder is needed, hence error
  // 17. All 60 rows of the track are covered by the template. The dataset was registered without
  // --redistributable, and the exported bundle lists and copies none, though its registry file is
  // still written.
  EXPECT_EQ(r.out,
            "0 zorvela-native-pipeline-run-v1 completed 7 True Native fish-pose annotation dataset\n"
            "0 zorvela-native-pipeline-run-v1 registered set1 False zorvela-keypoint-dataset-registry-v1\n"
            "0 1 set1\n"
            "0 1 Native fish-pose labeler\n"
            "0 0 []\n"
            "0 zorvela-native-pipeline-run-v1 set1 7 5\n"
            "0 zorvela-native-pipeline-run-v1 5 set1 True\n"
            "0 zorvela-native-pipeline-run-v1 5 set1 True\n"
            "1 '' ValueError: --annotations must contain a JSON object or an "
            "object with annotations True\n"
            "1 '' RuntimeError: Refusing to save pose annotations with QC "
            "blockers. True False\n"
            "0 zorvela-native-pipeline-run-v1 zorvela-keypoint-template-model-v1 set1-template-baseline "
            "template_geometry_baseline True\n"
            "1 '' FileNotFoundError: [Errno 2] No such file or directory: '<d>/gone.json'\n"
            "1 '' FileExistsError: [Errno 17] File exists: '<d>/taken'\n"
            "0 zorvela-native-pipeline-run-v1 True 60 zorvela-keypoint-template-application-v1 True\n"
            "1 '' False False\n"
            "0 zorvela-native-pipeline-run-v1 exported 0 0 True\n");
}

// Sends each behaviour subcommand except the help and usage paths through the real engine, with
// one project folder as the shared state: training stores a model that detection then finds by
// itself, and the ethogram written there is read back with the same number of records.
TEST(PipelineShell, BehaviourSubcommandsAskTheEngine) {
  // The track is named relative to this folder, where the commands are started. The detection's
  // reported track file is then compared with the absolute path.
  zt::TempDir dir;
  // Six blocks of steps make 220 frames, and four repeats give 880. A frame lasts 0.03125 s, a
  // 32nd, which a binary number holds exactly, so the times carry no rounding; the last one is
  // 27.46875 s. The labels meet at 1.2 and 6.0 s without a gap. The helper run() returns eight
  // values on success but only the code and the last error line on failure, so the failing calls
  // look at the first two places alone.
  auto r = zt::run_python(std::string(kSetUp) + R"PY(
rows, frame, x = [], 0, 0.0
for steps in ([0.0] * 40, [2.0] * 60, [10.0] * 20, [10.0] * 30, [0.0] * 20, [3.0] * 50) * 4:
    for step in steps:
        frame += 1
        x += step
        rows.append({"num": frame, "time": (frame - 1) * 0.03125, "x": x % 600, "y": 50.0 + frame % 7})
runs = d / "runs"
runs.mkdir()
(runs / "fish01.track").write_text(json.dumps(rows))
project = d / "project"
labels = [{"trackId": "fish01", "label": lab, "startSec": a, "endSec": b, "status": "accepted"}
          for lab, a, b in (("rest", 0.0, 1.2), ("dart", 1.2, 6.0), ("rest", 6.0, 9.0))]
(d / "labels.json").write_bytes(b"\xef\xbb\xbf" + json.dumps({"labelRecords": labels}).encode())
def run(*args):
    code, out, err = cli(*args, cwd=d)
    if code:
        return code, err.strip().splitlines()[-1]
    res = json.loads(out)
    return code, res["schema"], res["ok"], res["command"], res["zorvela_command"], res["zorvela_capability"], res["label"], res["result"]
t = ("--track", "runs/fish01.track")
c = run("behavior-labels-train", *t, "--project-path", project, "--label-records", d / "labels.json", "--output", "train.json")
print(c[:7], c[7]["model"]["manifestVersion"], os.path.isfile(c[7]["modelPath"]), (d / "train.json").is_file())
c = run("behavior-labels-train", *t, "--label-records-json", json.dumps(labels), "--project-path", "")
print(c[:4], "modelPath" in c[7])
c = run("behavior-labels-detect", *t, "--project-path", project)
print(c[:7], c[7]["detectionVersion"], c[7]["trackId"], c[7]["trackFile"] == str(runs / "fish01.track"))
c = run("behavior-ethogram-write", "--project-path", project, "--label-records-json", json.dumps(labels))
print(c[:7], len(c[7]["ledger"]["labelRecords"]))
c = run("behavior-ethogram-read", "--project-path", project)
print(c[:7], len(c[7]["ledger"]["labelRecords"]))
c = run("behavior-ethogram-read")
print(c)
c = run("behavior-labels-suggest-queue", *t)
print(c[:7], c[7]["queueVersion"], "queuePath" in c[7])
c = run("behavior-qc-dashboard", *t, "--track-id", "mine")
print(c[:7], c[7]["dashboardVersion"], c[7]["trackId"])
c = run("behavior-sequence-report", *t)
print(c[:7], c[7]["reportVersion"])
c = run("behavior-social-metrics", *t)
print(c[:7], c[7]["reportVersion"], c[7]["readiness"]["status"])
c = run("behavior-motif-validation", "--project-path", project)
print(c[0], c[1].endswith("latest.json"))
c = run("behavior-qc-dashboard", *t, "--label-records-json", "[{")
print(c[0])
)PY",
                          {dir.str(), ZORVELA_TEST_LOCAL_DIR});
  // The training must come before the detection, which names no model and relies on the one stored
  // in the project. The second training has an empty project path and so stores nothing: its
  // result lacks a modelPath and the project's model stays as it was.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The engine's command with dots and the subcommand with hyphens both stand in the document, so
  // the two spellings must be kept in step. Reading an ethogram without a project or a ledger is
  // an error. Social metrics for a single animal are not: the run succeeds and its readiness says
  // "not_applicable". The validation report fails, as the project has no report model to find,
  // with a message that ends in latest.json, and malformed inline records end with 1.
  EXPECT_EQ(r.out,
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.labels.train', 'behavior-labels-train', "
            "'behavior_label_model', 'Native supervised behavior label detector') "
            "zorvela-supervised-behavior-label-model-v1 True True\n"
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.labels.train') False\n"
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.labels.detect', 'behavior-labels-detect', "
            "'behavior_label_model', 'Native supervised behavior label detector') "
            "zorvela-supervised-behavior-label-detection-v1 fish01 True\n"
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.ethogram.write', 'behavior-ethogram-write', "
            "'behavior_ethogram', 'Native behavior ethogram ledger') 3\n"
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.ethogram.read', 'behavior-ethogram-read', "
            "'behavior_ethogram', 'Native behavior ethogram ledger') 3\n"
            "(1, 'ValueError: projectPath or ledgerPath is required')\n"
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.labels.suggest_queue', "
            "'behavior-labels-suggest-queue', 'behavior_active_learning', 'Native behavior active-learning queue') "
            "zorvela-behavior-active-learning-queue-v1 False\n"
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.qc.dashboard', 'behavior-qc-dashboard', "
            "'behavior_qc', 'Native behavior QC dashboard') zorvela-behavior-qc-dashboard-v1 mine\n"
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.sequence.report', 'behavior-sequence-report', "
            "'behavior_sequence', 'Native behavior sequence report') zorvela-behavior-sequence-report-v1\n"
            "(0, 'zorvela-native-pipeline-run-v1', True, 'behavior.social.metrics', 'behavior-social-metrics', "
            "'behavior_social_metrics', 'Native social behavior metrics') zorvela-behavior-social-metrics-v2 "
            "not_applicable\n"
            "1 True\n"
            "1\n");
}

// Each handler calls its neighbour through the module-level name at call
// time: a name rebound from Python is what the subcommand runs, with the
// arguments by position or by name, paths as path values.
TEST(PipelineShell, HandlersCallTheNamesAsTheyAreNow) {
  // Holds only an empty track and an empty annotations object. The detections, models and ledgers
  // named on the command lines are never created, so the handlers must pass those paths on without
  // opening them.
  zt::TempDir dir;
  // The recorder notes the types of the arguments, by position and by sorted name, so NoneType
  // marks an option left out and PosixPath one turned into a path. Each case rebinds one name and
  // runs main at once. In the lambdas append() returns None, so "or" hands back the dictionary.
  // The raising functions take the error as a default value, which ties each to its own round of
  // the loop. The last loop catches BaseException, as an interruption and an exit request are no
  // ordinary exceptions.
  auto r = zt::run_python(R"PY(
import argparse, os, sys, types
import pipeline_shell as p
os.chdir(sys.argv[1])
open("t.track", "w").write("[]")
open("a.json", "w").write("{}")
calls = []
def recorder(name, answer):
    def f(*args, **kw):
        calls.append((name, " ".join(type(a).__name__ for a in args),
                      " ".join(k + "=" + type(v).__name__ for k, v in sorted(kw.items()))))
        return answer
    return f
imp = ["--video", "v.mp4", "--import-path", "a.json", "--project-id", "p", "--video-id", "v"]
paths = "analysis_manifest_path=NoneType control_file=PosixPath status_file=PosixPath task_data=dict v2_root=PosixPath"
P, N = "PosixPath", "NoneType"
cases = [
    ("run_external_pose_import", "/x/pose.track", ["import-output", "--capability", "keypoint_pose", *imp], "", paths),
    ("run_external_identity_import", "/x/id.track", ["import-output", "--capability", "identity_replay", *imp], "", paths),
    ("run_external_behavior_imports", {"ok": True}, ["import-output", "--capability", "behavior_labels", *imp], "",
     paths.replace("control_file=PosixPath", "control_file=PosixPath fail_on_error=bool")),
    ("validate_external_tool_output", {"valid": True}, ["validate-output", "--capability", "keypoint_pose",
     "--import-path", "a.json"], "str " + P, ""),
    ("generate_outside_tool_samples", {"tool_id": "sleap"}, ["sample-output", "--capability", "keypoint_pose",
     "--output-dir", "s"], "str " + P, ""),
    ("enrich_track_file", {"ok": 1}, ["body-state", "--track", "t.track"], P,
     "fps_fallback=float manifest_path=NoneType output_path=NoneType"),
    ("run_native_school_tracking_from_detections", {"ok": 1}, ["school-track-link", "--detections", "d.csv",
     "--output-track", "o.track", "--project-id", "p", "--video-id", "v"], "",
     "ambiguity_cost_margin=float anti_swap_alignment_margin=float anti_swap_window_frames=int appearance_weight=float "
     "detections_path=PosixPath expected_animal_count=NoneType fps=float max_assignment_distance_px=float "
     "min_detection_score=float occlusion_distance_px=float occlusion_lock_frames=int output_track_path=PosixPath "
     "project_id=str track_buffer_frames=int video_id=str"),
    ("analyze_identity_track_file", {"ok": 1}, ["identity-qc", "--track", "t.track"], P,
     "expected_animal_count=NoneType occlusion_distance_px=NoneType output_path=NoneType"),
    ("build_identity_correction_ledger_file", {"ok": 1}, ["identity-resolve", "--track", "t.track",
     "--output-ledger", "l.json"], P, "min_stitch_confidence=float output_path=PosixPath"),
    ("apply_identity_correction_ledger_file", {"ok": 1}, ["identity-apply-corrections", "--track", "t.track",
     "--ledger", "l.json", "--output-track", "o.track"], P + " " + P,
     "approved_only=bool output_report_path=NoneType output_track_path=PosixPath"),
    ("build_fish_pose_dataset", {"ok": 1}, ["fish-pose-dataset", "--summary", "s.json", "--output-dir", "ds"], "",
     "crop_size=int margin=float max_videos=int output_dir=PosixPath samples_per_video=int seed=int "
     "summary_path=PosixPath warmup_frames=int"),
    ("list_pose_datasets", {"ok": 1}, ["fish-pose-datasets-list"], "dict", ""),
    ("read_pose_dataset", {"ok": 1}, ["fish-pose-dataset-read"], "dict", ""),
    ("write_pose_annotations", {"ok": 1}, ["fish-pose-annotations-write", "--annotations", "a.json"], "dict", ""),
    ("train_pose_template_model", {"ok": 1}, ["fish-pose-train-baseline", "--output-model", "m.json"], "",
     "dataset_id=NoneType output_model_path=PosixPath registry_path=NoneType"),
    ("apply_pose_template_to_track_file", {"ok": 1}, ["fish-pose-apply-baseline", "--track", "t.track", "--model",
     "m.json", "--output-track", "o.track"], "",
     "model_path=PosixPath output_summary_path=NoneType output_track_path=PosixPath track_path=PosixPath"),
    ("register_dataset", {"ok": 1}, ["fish-pose-register", "--dataset-dir", "ds"], "",
     "allowed_use=list annotations_path=NoneType assay=str bundle_registry_path=NoneType copy_annotations=bool "
     "dataset_dir=PosixPath dataset_id=NoneType display_name=NoneType license_name=str notes=str owner=str "
     "redistributable=bool registry_path=NoneType role=str species=str"),
    ("list_registry", {"ok": 1}, ["fish-pose-registry-list"], "", "registry_path=NoneType"),
    ("export_bundle_registry", {"ok": 1}, ["fish-pose-registry-export-bundle"], "",
     "bundle_registry_path=NoneType registry_path=NoneType"),
    ("run_behavior_agent_command", {"ok": 1}, ["behavior-sequence-report", "--track", "t.track"], "dict", ""),
]
wrong = []
for name, answer, argv, positional, named in cases:
    setattr(p, name, recorder(name, answer))
    status = p.main(argv)
    if status != 0 or calls[-1:] != [(name, positional, named)]:
        wrong.append((name, status, calls[-1:]))
# The outside-tools module as a whole: the doctor gets the ids, each run a record of just its own
# options, in their order (neither the command word nor --output).
seen = []
p.legacy_runtime = types.SimpleNamespace(
    doctor=lambda ids: seen.append(list(ids)) or {"tools": [], "summary": {"managed_run_ready": ["zebrazoom"]}},
    _run_zebrazoom=lambda a: seen.append((type(a).__name__, " ".join(vars(a)), a.video)) or {"status": "planned"},
    _run_idtrackerai=lambda a: seen.append((" ".join(vars(a)), a.number_of_animals, a.trajectory_formats,
                                            a.resolution_reduction)) or {"status": "planned"})
statuses = [p.main(["doctor"]), p.main(["fish-pose", "--video", "v.mp4", "--config", "c.ini", "--dry-run"]),
            p.main(["identity-tracks", "--video", "v.mp4", "--output-dir", "o", "--session-name", "s",
                    "--number-of-animals", "3", "--intensity-thresholds", "0", "155", "--area-thresholds", "50",
                    "500", "--dry-run"])]
# A rebound operation's error leaves main and the handler as it was raised.
def refuse(*args, **kw):
    raise ValueError("no track here")
p.enrich_track_file = refuse
try:
    p.main(["body-state", "--track", "t.track"])
except ValueError as e:
    statuses.append(str(e))
try:
    p.run_body_state(p._parse_args(["body-state", "--track", "t.track"]))
except ValueError as e:
    statuses.append(str(e))
# A validator's error becomes the invalid result: its text, else its class and arguments.
invalid = []
for error in (KeyError(), ValueError(""), ValueError("bad header", 2), OSError(2, "gone")):
    def raising(*args, error=error):
        raise error
    p.validate_external_tool_output = raising
    invalid.append(p.run_validate_output(p._parse_args(["validate-output", "--capability", "keypoint_pose",
                                                        "--import-path", "a.json"]))["error"])
# An interruption or an exit request is no invalid result: it leaves the handler.
for error in (KeyboardInterrupt(), SystemExit(3)):
    def raising(*args, error=error):
        raise error
    p.validate_external_tool_output = raising
    try:
        p.run_validate_output(p._parse_args(["validate-output", "--capability", "keypoint_pose",
                                             "--import-path", "a.json"]))
        invalid.append("returned")
    except BaseException as e:
        invalid.append(type(e).__name__)
print("===")
print(wrong)
print(statuses, seen)
print(invalid)
)PY",
                          {dir.str()});
  // The calls that are meant to raise sit in their own try blocks. A handler that turned the error
  // into another type would leave one of them uncaught and show up here.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // main prints a document for each case, so the script puts a divider line before its own
  // results. The divider has to be there before the next step cuts at it: without it, the position
  // found would be no real one and the cut would start at a meaningless place.
  ASSERT_NE(r.out.find("===\n"), std::string::npos) << r.out;
  // The cut takes the last divider and skips its four characters. The empty list says that no
  // handler called with other types than listed or returned a status other than 0. The doctor's
  // capabilities arrive as the tools' own ids, and the records for the two runs hold neither the
  // command word nor the output option. An error without text is reported by its class and
  // arguments, as in 'KeyError()'; the interruption and the exit request leave the handler instead
  // of becoming a result.
  EXPECT_EQ(r.out.substr(r.out.rfind("===\n") + 4),
            "[]\n[0, 0, 0, 'no track here', 'no track here'] [['zebrazoom', 'idtrackerai'], "
            "('Namespace', 'video config project_id video_id zone run_dir dry_run', 'v.mp4'), "
            "('video output_dir session_name number_of_animals intensity_thresholds area_thresholds "
            "track_without_identities use_background resolution_reduction tracking_interval roi device workers "
            "trajectory_formats data_policy dry_run', 3, ['csv_tidy', 'npy'], None)]\n"
            "['KeyError()', \"ValueError('')\", \"('bad header', 2)\", '[Errno 2] gone', 'KeyboardInterrupt', "
            "'SystemExit']\n");
}

}  // namespace
