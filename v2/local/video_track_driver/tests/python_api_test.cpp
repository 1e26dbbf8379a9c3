// The module's operations as Python code calls them, with their keyword arguments.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

// Like the other tests here, this one hands a script to run_python and compares the exit code and
// the printed text. That covers what a caller in Python sees: keyword names, accepted argument
// types, attribute values and the wording of errors. Changing any of these on the native side
// shows up as a text difference.
TEST(PythonApi, OperationsAndKeywords) {
  // The text from job_folder_names_python goes in front of the script, which uses STATUS_FILE
  // without defining it. Some arguments are given as text on purpose, such as the window "7" and
  // the count " 60 ", because the module has to convert them as Python would.
  auto r = zorvela::testing::run_python(zorvela::testing::job_folder_names_python() + R"(
import json, os, tempfile
import video_track_driver as d
m = d.TrackingProgressMeter(started_at=0.0, window_seconds="7")
print(m.window_seconds)
m.observe(10, 100, now=2.0)
m.set_source_fps(source_fps=25)
print(json.dumps(m.observe(frame_count=30, total_frames=100, now=4.0)["realtime_factor"]))
print(json.dumps(d.tracking_progress_payload(frame_count=1, total_frames=3)))
for bad in ("30", [30]):
    try:
        m.set_source_fps(bad)
    except TypeError as e:
        print(e, m.source_fps)
try:
    m.observe(50, None, now=5.0)
except TypeError as e:
    print(e, m.last_frame)
print(m.observe(" 60 ", 100, now=6.0)["frames"])
print(m.last_frame_at, m.samples)
try:
    m.observe("6.5", 100, now=7.0)
except ValueError as e:
    print(e, m.last_frame)
print(d.parse_last_number(text="1,5"), d.parse_last_number("none"))
print(d.external_compatibility_execution_authorized(task_data={"external_compatibility_execution_authorized": " yes "}))
p = os.path.join(tempfile.mkdtemp(), STATUS_FILE)
d.write_status(status_file=p, data={"status": "running", "track_published": False}, merge=True)
print(json.load(open(p))["status"], d.tracker_published_track(status_file=p))
v2, fish = d.resolve_tracker_runtime_layout()
print(fish.name, (v2 / "local").is_dir())
print(d.utc_now_iso().endswith("+00:00"), bool(d.__version__))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A refused source rate leaves the earlier 25.0 in place. The total None raises only after the
  // frame was taken in: last_frame is 50 and (5.0, 50) is among the samples. The count "6.5" fails
  // while being converted, so nothing is stored and last_frame stays 60. Code that reorders the
  // steps of an observation has to keep this difference.
  EXPECT_EQ(r.out,
            "7.0\n0.4\n{\"frames\": 1, \"total_frames\": 3, \"progress_percent\": 33.3}\n"
            "'>' not supported between instances of 'str' and 'int' 25.0\n"
            "'>' not supported between instances of 'list' and 'int' 25.0\n"
            "'>' not supported between instances of 'NoneType' and 'int' 50\n"
            "60\n"
            "6.0 deque([(2.0, 10), (4.0, 30), (5.0, 50), (6.0, 60)])\n"
            "invalid literal for int() with base 10: '6.5' 60\n"
            "5.0 None\nTrue\n"
            "running False\nfish True\nTrue True\n");
}

// A huge integer (what Python's json makes of a long run of digits) is a
// task value the two helpers skip, under the key they read or any other.
TEST(PythonApi, HugeIntegersInATaskAreSkipped) {
  // 10 ** 400 is beyond a double as well as beyond 64 bits, so neither kind of number can hold it
  // on the native side.
  auto r = zorvela::testing::run_python(R"(
import video_track_driver as d
big = 10 ** 400
print(d.resolve_tracking_fps({"fps": big, "video_fps": "25"}), d.resolve_tracking_fps({"other": [big]}))
for task in ({"external_compatibility_execution_authorized": big}, {"external_compatibility_execution_authorized": 1, "x": -big}):
    print(d.external_compatibility_execution_authorized(task))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The huge fps is passed over and the text "25" under video_fps is used, with its key named as
  // the source; with nothing usable the result is 30.0 from the fallback. A huge value under the
  // permission key refuses, while one under x does not spoil the 1 beside it.
  EXPECT_EQ(r.out, "(25.0, 'task.video_fps') (30.0, 'fallback')\nFalse\nTrue\n");
}

// The gate reads its one key by the value's Python type; whatever else the
// task holds (even a value with no JSON form) is not looked at.
TEST(PythonApi, OutsideToolGateJudgesItsKeyByPythonType) {
  auto r = zorvela::testing::run_python(R"(
import collections, decimal, fractions, video_track_driver as d
K = "external_compatibility_execution_authorized"
class Count(int):
    pass
values = [True, False, 1, 1.0, Count(1), 0, 2, 0.5, float("nan"), " YeS ", "\u3000true\xa0", "1", "1.0", "on", "",
          "\ud800", None, [True], (1,), {1}, b"yes", bytearray(b"1"), 1 + 0j, decimal.Decimal(1), fractions.Fraction(1),
          object()]
print("".join("T" if d.external_compatibility_execution_authorized({K: v}) else "f" for v in values))
print(d.external_compatibility_execution_authorized({}), d.external_compatibility_execution_authorized({K: True, "x": object()}),
      d.external_compatibility_execution_authorized(collections.OrderedDict({K: "true"})),
      d.external_compatibility_execution_authorized(None), d.external_compatibility_execution_authorized([K]))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Equality with 1 is not enough: an int subclass passes, but a complex, a Decimal and a Fraction
  // equal to 1 are refused, and so are the bytes values. Text is stripped of Unicode blanks too,
  // such as U+3000. In the second line a dict subclass is read like a dict, while None or a list
  // in place of the task means no permission instead of an exception.
  EXPECT_EQ(r.out, "TfTTTffffTTTffffffffffffff\nFalse True True False False\n");
}

// A value with no JSON form fails the write as its other ordinary failures
// do: one line, the call returns, the file keeps what it held.
TEST(PythonApi, WriteStatusReportsAValueWithNoJsonForm) {
  zorvela::testing::TempDir dir;
  // The checks below rely on the order of the lines: first the error line of a write, then the
  // None that Python prints for the same call. PYTHONUNBUFFERED keeps Python from holding its own
  // lines back, so the two kinds cannot change places.
  auto r = zorvela::testing::run_python(R"(
import sys, video_track_driver as d
p = sys.argv[1]
d.write_status(p, {"status": "running"})
for bad in (object(), {1, 2}, b"x"):
    print(d.write_status(p, {"b": bad}, merge=True))
print(open(p).read())
)",
                                        {(dir / "status.json").string()}, {{"PYTHONUNBUFFERED", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  // Splits at line feeds; text after the last one would be dropped.
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(r.out.substr(at, end - at));
  // Guards the fixed indexes used below, the highest of which is 7.
  ASSERT_GT(lines.size(), 8u) << r.out;
  // The three bad values give pairs of lines at 0, 2 and 4: an error line, then None. rfind with
  // position 0 tests for the prefix alone, because the rest of the message is not fixed here.
  for (int i : {0, 2, 4}) {
    EXPECT_EQ(lines[i].rfind("[STATUS] Error writing status: ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i + 1], "None");
  }
  // From the seventh line on, the output is the status file itself, indented by two spaces and
  // still holding the first write.
  EXPECT_EQ(lines[6], "{");
  EXPECT_EQ(lines[7], "  \"status\": \"running\",");
  // None of the failed merges may leave its key behind.
  EXPECT_EQ(r.out.find("\"b\""), std::string::npos) << r.out;
}

// Values and keys go in as json.dump writes them, and a merge reads the stored
// record back as json.load does: an int past 64 bits keeps its digits.
TEST(PythonApi, WriteStatusKeepsWideIntegersAndWritesKeysAsJson) {
  zorvela::testing::TempDir dir;
  // 2**70 + 1 needs more than 64 bits, and a trip through a double would lose the final 1, so the
  // comparison fails unless the digits are kept as they are. The second call does not mention
  // frames, so the number also has to survive being read from the file and written again by a
  // merge.
  auto r = zorvela::testing::run_python(R"(
import json, sys, video_track_driver as d
p = sys.argv[1]
d.write_status(p, {"status": "running", "frames": 2**70 + 1, None: 1, True: 2})
d.write_status(p, {"total_frames": 3}, merge=True)
got = json.load(open(p))
print(got["frames"] == 2**70 + 1, list(got)[:5])
)",
                                        {(dir / "status.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The keys None and True become "null" and "true", as Python's json module writes them. The
  // caller did not pass "error": write_status adds it after the caller's own keys. total_frames
  // comes later still, since a merge appends new keys, so it is not among the first five.
  EXPECT_EQ(r.out, "True ['status', 'frames', 'null', 'true', 'error']\n");
}

// A status file it cannot read or parse counts as published; bytes that are no
// UTF-8 fail as reading the file as text does, with the decoder's own error.
TEST(PythonApi, PublishedTrackOfAFileThatIsNoText) {
  zorvela::testing::TempDir dir;
  // The first call finds no file, which counts as published. Then the same bytes are read twice,
  // once by Python's own open and once by the module, so that the two errors can be compared line
  // by line. An unreadable file and bytes that are not UTF-8 are thus separate cases: the first
  // gives True, the second raises.
  auto r = zorvela::testing::run_python(R"(
import sys, video_track_driver as d
p = sys.argv[1]
print(d.tracker_published_track(p))
open(p, "wb").write(b'{"track_published": "\xff"}')
for read in (lambda: open(p, encoding="utf-8").read(), lambda: d.tracker_published_track(p)):
    try:
        read()
    except UnicodeDecodeError as e:
        print(type(e).__name__, e)
)",
                                        {(dir / "status.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The byte FF follows 21 characters, from the opening brace to the quote that starts the value,
  // so both errors must name position 21.
  EXPECT_EQ(r.out,
            "True\n"
            "UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 21: invalid start byte\n"
            "UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 21: invalid start byte\n");
}

// The publisher the job script makes beside its transport: its fields, and
// the status note only once the transport encoded a frame.
TEST(PythonApi, PreviewStatusPublisher) {
  zorvela::testing::TempDir dir;
  // The high max_fps keeps the rate limit out of the way. The first publish comes before any pull,
  // so it is declined and the status keeps source_frame. In the next print, Python evaluates the
  // arguments from left to right: the pull makes frames wanted, the publish then succeeds, and the
  // counter is read last. Reordering these arguments would change the result.
  auto r = zorvela::testing::run_python(R"(
import json, sys, urllib.request, urllib.error
import numpy as np
import track_preview, video_track_driver as d
status = sys.argv[1]
d.write_status(status, {"status": "running", "preview_kind": "source_frame"})
preview = track_preview.TrackPreview(max_fps=999)
urls = preview.start()
p = d.TrackPreviewStatusPublisher(preview, status)
print(p.preview is preview, p.status_file == status, p.published_frames)
def pull():
    try:
        return urllib.request.urlopen(urls["frame_url"], timeout=5).status
    except urllib.error.HTTPError as e:
        return e.code
print(p.publish_lazy(lambda: np.zeros((20, 30, 3), np.uint8)), json.load(open(status))["preview_kind"])
print(pull(), p.publish_lazy(make_frame=lambda: np.zeros((20, 30, 3), np.uint8)), p.published_frames)
s = json.load(open(status))
print(s["status"], s["preview_kind"], s["preview_frame_sequence"], s["preview_frame_published_at"].endswith("+00:00"))
preview.close()
)",
                                        {(dir / "status.json").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The declined attempt used no number, so the frame after it has sequence 1. The 503 is the
  // answer to the pull that came before a frame existed. The publisher adds its preview fields to
  // the record and leaves the status "running" as it was.
  EXPECT_EQ(r.out, "True True 0\nFalse source_frame\n503 True 1\nrunning detector_overlay 1 True\n");
}

// The post-step the lanes run after a finished track, by position: nothing
// without the task's permission, nothing more with it and no tool chosen.
TEST(PythonApi, PostBehaviourImportsByPosition) {
  zorvela::testing::TempDir dir;
  // The arguments are passed without names, so their order is part of what is tested: task, status
  // file, control file, job folder. The status is written as completed beforehand, to show whether
  // the step touches a finished job's record.
  auto r = zorvela::testing::run_python(R"(
import json, os, sys, video_track_driver as d
job = sys.argv[1]
status, control = os.path.join(job, "status.json"), os.path.join(job, "control.json")
d.write_status(status, {"status": "completed", "message": "done"})
print(d.run_post_behavior_imports({"video_path": "/v.mp4"}, status, control, job))
print(d.run_post_behavior_imports({"video_path": "/v.mp4", "external_compatibility_execution_authorized": True,
                                   "analysis_manifest_path": ""}, status, control, job))
s = json.load(open(status))
print(s["status"], s["message"])
)",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both calls return an empty dict, and status and message read back as they were written.
  EXPECT_EQ(r.out, "{}\n{}\ncompleted done\n");
}

// The body-state post-step by its keywords: a missing track is skipped, a
// refused enrichment is "failed" in the status file and in the manifest, an
// unreadable manifest stays as it was.
TEST(PythonApi, PostureAnnotateByKeyword) {
  zorvela::testing::TempDir dir;
  // The first call gets an empty task, so the project and video names both become "unknown" and
  // the track is looked for under tracks/unknown. The second task names an existing track whose
  // text has no parsable row, which the enrichment refuses to overwrite. The NaN in the manifest
  // is no standard JSON but is what Python's json writes, so rewriting the manifest must keep it.
  auto r = zorvela::testing::run_python(R"(
import json, os, sys, video_track_driver as d
root = sys.argv[1]
status, manifest, broken = (os.path.join(root, n) for n in ("status.json", "m.json", "broken.json"))
d.write_status(status, {"status": "running"})
print(d.run_posture_annotate(task_data={}, status_file=status, v2_root=root, analysis_manifest_path=None))
s = json.load(open(status))
print(s["posture_annotate_status"], s["posture_annotate_warning"].endswith(os.path.join("tracks", "unknown", "unknown.track")))
os.makedirs(os.path.join(root, "tracks", "p"))
open(os.path.join(root, "tracks", "p", "v.track"), "w").write("no rows here\n")
json.dump({"a": 1, "v": float("nan")}, open(manifest, "w"))  # written back as json.dump writes it
open(broken, "w").write("{bad")
task = {"project_ident": "p", "video_ident": "v"}
for path in (manifest, broken):
    print(d.run_posture_annotate(task_data=task, status_file=status, v2_root=root, analysis_manifest_path=path))
s, m = json.load(open(status)), json.load(open(manifest))
print(s["posture_annotate_status"], s["posture_annotate_warning"] == "Native body-state enrichment failed: " + m["posture_annotate"]["error"])
print(list(m), list(m["posture_annotate"])[:3], m["posture_annotate"]["status"], open(broken).read(),
      '"v": NaN' in open(manifest).read())
)",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  // The temporary folder's name differs from run to run, so it is replaced by ROOT before
  // comparing.
  for (std::size_t at; (at = out.find(dir.str())) != std::string::npos;) out.replace(at, dir.str().size(), "ROOT");
  // Expected twice, because the broken manifest changes nothing about the refusal: the warning is
  // printed and the call returns None in both runs.
  const std::string refused =
      "[WRAPPER] WARNING: Native body-state enrichment failed: Refusing to overwrite non-empty track with zero "
      "parsed rows: ROOT/tracks/p/v.track\nNone\n";
  // The manifest keeps its own keys in order and gains posture_annotate at the end, with the error
  // text that the status file repeats after its prefix. The broken manifest still reads "{bad", so
  // it was not replaced by a new one.
  EXPECT_EQ(out,
            "[WRAPPER] WARNING: Native body-state enrichment skipped: track file not found: "
            "ROOT/tracks/unknown/unknown.track\nNone\nskipped True\n" +
                refused + refused +
                "failed True\n['a', 'v', 'posture_annotate'] ['runtime_version', 'status', 'error'] failed {bad "
                "True\n");
}

// The loader as Python code calls it: None for other tasks, the callable of an
// installed package, its refusal as RuntimeError(code).
TEST(PythonApi, SignedScenarioLoader) {
  // Builds two packages with identical code under a temporary data folder, each with a manifest
  // giving path, size and SHA-256 of its entry file. XDG_DATA_HOME is set after the import, so a
  // folder looked up once at load would miss it. The entry point is written "./src//entry.py" and
  // has to match "src/entry.py" in the manifest. Whenever the code changes, its size and hash in
  // the manifest must change with it, or the loader refuses the file.
  auto r = zorvela::testing::run_python(R"(
import hashlib, json, os, pathlib, sys, tempfile
import video_track_driver as d
home = pathlib.Path(tempfile.mkdtemp())
os.environ["XDG_DATA_HOME"] = str(home)
code = b"def track(**kw):\n    return {}\n"
roots = []
for version in ("1.0.0", "2.0.0"):
    root = home / "Zorvela" / "Dariza" / "scenarios" / "installed" / "pkg" / version
    (root / "src").mkdir(parents=True)
    (root / "src" / "entry.py").write_bytes(code)
    files = [{"path": "src/entry.py", "bytes": len(code), "sha256": hashlib.sha256(code).hexdigest()}]
    (root / "manifest.json").write_text(json.dumps({"files": files}))
    roots.append(root)
task = {"scenario_tracking_abi": "zorvela-tracking-python-v1", "scenario_package_root": str(roots[0]),
        "scenario_tracking_entrypoint": "./src//entry.py", "scenario_tracking_callable": "track"}
print(d.load_signed_scenario_tracking_callable(task_data={"scenario_package_root": "/nowhere"}))
a = d.load_signed_scenario_tracking_callable(task)
b = d.load_signed_scenario_tracking_callable(dict(task, scenario_package_root=str(roots[1])))
print(a.__module__ == b.__module__ == "zorvela_signed_scenario_" + hashlib.sha256(code).hexdigest()[:16])
print(a.__module__ in sys.modules, a is b, a())
try:
    d.load_signed_scenario_tracking_callable(dict(task, scenario_tracking_callable="missing"))
except RuntimeError as e:
    print(e)
# A declared size int() cannot read is int()'s own error.
(roots[0] / "manifest.json").write_text(json.dumps({"files": [dict(files[0], bytes="x")]}))
try:
    d.load_signed_scenario_tracking_callable(task)
except ValueError as e:
    print(type(e).__name__, e)
# Sizes int() reads: Unicode digits, and whole numbers beyond 64 bits that match no file.
for size in ("\uff13\uff11", "99999999999999999999", 2**64, 1e300):
    (roots[0] / "manifest.json").write_text(json.dumps({"files": [dict(files[0], bytes=size)]}))
    try:
        print(d.load_signed_scenario_tracking_callable(task).__name__, int(size) == len(code))
    except RuntimeError as e:
        print(e, int(size) == len(code))
# A callable named in any script, by the interpreter's own rule for names.
code = "def spåra(**kw):\n    return {'well': 1}\n".encode()
(roots[1] / "src" / "entry.py").write_bytes(code)
files = [{"path": "src/entry.py", "bytes": len(code), "sha256": hashlib.sha256(code).hexdigest()}]
(roots[1] / "manifest.json").write_text(json.dumps({"files": files}))
for name in ("spåra", "spåra-x", "1spåra"):
    try:
        print(d.load_signed_scenario_tracking_callable(dict(task, scenario_package_root=str(roots[1]),
                                                            scenario_tracking_callable=name))())
    except RuntimeError as e:
        print(e, name.isidentifier())
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Equal code gives an equal module name, built from the first 16 hex digits of its hash, yet the
  // packages get separate callables and the module is not entered in sys.modules. The full-width
  // digits read as 31, the byte length of the first entry file, so that size is accepted. The
  // larger sizes end as a checksum refusal, not as an overflow. A name that is no Python
  // identifier is refused as an invalid entry point, unlike a valid name that is absent, which has
  // its own code.
  EXPECT_EQ(r.out,
            "None\nTrue\nFalse False {}\nscenario_tracking_callable_missing\n"
            "ValueError invalid literal for int() with base 10: 'x'\n"
            "track True\n"
            "scenario_tracking_entrypoint_checksum_invalid False\n"
            "scenario_tracking_entrypoint_checksum_invalid False\n"
            "scenario_tracking_entrypoint_checksum_invalid False\n"
            "{'well': 1}\n"
            "scenario_tracking_entrypoint_invalid False\n"
            "scenario_tracking_entrypoint_invalid False\n");
}

}  // namespace

namespace {

// The neighbours' operations are bound at load under their own names, group
// by group; one module of a group not found by its plain name sends that whole
// group to the package form, and a neighbour that fails while loading fails
// this module's load.
TEST(PythonApi, NeighboursAreBoundAtLoad) {
  // Goes in front of each script below. GROUPS lists the modules that are looked up together and
  // the names taken from them. package_form enters hand-made modules for one group under v2.local,
  // where each name is just the text "package " plus itself, so printing a name shows which form
  // it came from. The empty __path__ makes v2 and v2.local count as packages without any folder on
  // disk.
  const std::string groups = R"(
import sys, types
GROUPS = [
    [("gpu_lease", ["GpuLease"]), ("track_preview", ["SourceFrameSampler", "TrackPreview"])],
    [("body_state_bench_ledger", ["build_body_state_enrichment_benchmark_result_entry",
                                  "upsert_body_state_bench_ledger_manifest"]),
     ("body_state_telemetry", ["build_body_state_telemetry", "upsert_body_state_telemetry_manifest"]),
     ("behaviour_bench_ledger", ["build_external_behavior_benchmark_result_entries",
                                 "upsert_behaviour_bench_ledger_manifest"]),
     ("identity_bench_ledger", ["build_external_identity_benchmark_result_entry",
                                "upsert_identity_bench_ledger_manifest"])],
    [("identity_import_bridge", ["get_selected_identity_import_tool", "run_external_identity_import"]),
     ("behaviour_import_bridge", ["get_selected_behavior_classification_tool",
                                  "get_selected_behavior_discovery_tool", "run_external_behavior_imports"]),
     ("pose_import_bridge", ["get_selected_pose_import_tool", "run_external_pose_import"]),
     ("posture_annotate", ["enrich_track_file"]),
     ("group_tracker", ["run_native_school_tracking_from_detections"]),
     ("dedor_identity_runtime", ["run_native_school_identity_video"]),
     ("freeswim_bridge", ["run_zebrazoom_tracking", "zebrazoom_selected"])],
]
def package_form(group):
    for name in ("v2", "v2.local"):
        sys.modules.setdefault(name, types.ModuleType(name)).__path__ = []
    for module, names in GROUPS[group]:
        package = sys.modules["v2.local." + module] = types.ModuleType("v2.local." + module)
        for n in names:
            setattr(package, n, "package " + n)
)";
  struct Case {
    const char* name;
    std::string script, out;
  };
  // In the second case, None in sys.modules makes the plain import fail as not found;
  // body_state_telemetry must then come from the package although its plain form is there, while
  // GpuLease from the first group stays plain. Without NumPy the load still succeeds and the
  // missing module is reported when the name that needs it is first read. In the last case the
  // neighbour is found but raises RuntimeError, which must come through unchanged.
  const Case cases[] = {
      {"plain", groups + R"(
import importlib
import video_track_driver as d
print(all(getattr(d, n) is getattr(importlib.import_module(mod), n) for g in GROUPS for mod, names in g for n in names))
)",
       "True\n"},
      {"one of the second group missing", groups + R"(
package_form(1)
sys.modules["behaviour_bench_ledger"] = None
# The behaviour import binds that ledger too: finding it only in the package, it
# takes the bridge's helpers from the package as well.
bridge = sys.modules["v2.local.freeswim_bridge"] = types.ModuleType("v2.local.freeswim_bridge")
for n in ("_file_metadata", "_normalize_text", "_read_json_file", "_safe_json_loads", "_utc_now_iso",
          "_write_json_file", "write_status"):
    setattr(bridge, n, "package " + n)
import video_track_driver as d
import gpu_lease
print(d.GpuLease is gpu_lease.GpuLease, d.build_body_state_telemetry, d.upsert_identity_bench_ledger_manifest)
)",
       "True package build_body_state_telemetry package upsert_identity_bench_ledger_manifest\n"},
      {"without NumPy", groups + R"(
class NoNumpy:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "numpy":
            raise ModuleNotFoundError("No module named 'numpy'")
sys.meta_path.insert(0, NoNumpy())
import video_track_driver as d
print(d.enrich_track_file.__module__)
try:
    d.run_native_school_identity_video
except ImportError as e:
    print("on first read:", repr(e.__cause__ or e))
)",
       "posture_annotate\non first read: ModuleNotFoundError(\"No module named 'numpy'\")\n"},
      {"failing neighbour", groups + R"(
import os, tempfile
folder = tempfile.mkdtemp()
with open(os.path.join(folder, "posture_annotate.py"), "w") as f:
    f.write("raise RuntimeError('annotate broke')\n")
sys.path.insert(0, folder)
try:
    import video_track_driver
except Exception as e:
    print("failed:", repr(e))
)",
       "failed: RuntimeError('annotate broke')\n"},
  };
  for (const auto& c : cases) {
    // One run per case, since imported modules and the changes to sys.modules, sys.meta_path and
    // sys.path last as long as the interpreter does.
    auto r = zorvela::testing::run_python(c.script, {});
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

}  // namespace
