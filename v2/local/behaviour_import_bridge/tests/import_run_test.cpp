// The behaviour import run as the job script's post-step and the pipeline command line call it.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

// Python prelude shared by the first two tests; it leaves a video, a tool result, the task dict
// and run() ready, and calls nothing in the bridge itself. It uses STATUS_FILE and CONTROL_FILE
// without defining them, so job_folder_names_python() has to come before it. The requests sit in
// the task as JSON texts, not nested dicts. Only simba gets an importPath, so the discovery slot
// depends on a file beside the video. The job folder is not created here: the first test relies on
// the import to make it, the second makes its own.
const char* kSetUp = R"(
import json, pathlib, sys
import cv2, numpy as np
import behaviour_import_bridge as bi
d = pathlib.Path(sys.argv[1])
(d / "videos").mkdir()
video = d / "videos" / "fish01.avi"
w = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"MJPG"), 25.0, (32, 24))
for i in range(3):
    w.write(np.full((24, 32, 3), i * 40, np.uint8))
w.release()
# SimBA keeps its results in its own project folder, named in the tool settings.
(d / "simba_project").mkdir()
simba_file = d / "simba_project" / "fish01.csv"
simba_file.write_text(
    "frame,Nose_x,Nose_y,Probability_Attack,Attack\n1,5,5,0.8,1\n2,5,5,0.3,0\n3,5,5,0.9,1\n")
status = d / STATUS_FILE
manifest = d / "job" / "analysis_manifest.json"
plan = json.dumps({"slots": [{"taskSlot": "behavior_classification", "mode": "selected", "selectedToolId": "simba"},
                             {"taskSlot": "behavior_discovery", "mode": "selected", "selectedToolId": "keypoint_moseq"}]})
bench = json.dumps({"runId": "b-1", "dispatchToolIds": ["simba", "keypoint_moseq"]})
task = {"video_path": str(video), "video_ident": "fish01", "project_ident": "projA", "external_tool_plan_json": plan,
        "external_behavior_benchmark_execution_request_json": bench,
        "external_behavior_handoff_request_json": json.dumps({"slots": []}),
        "external_tool_config_json": json.dumps({"toolSettings": [{"toolId": "simba", "importPath": str(simba_file)}]})}
def run(fail_on_error=False, manifest_path=manifest):
    return bi.run_external_behavior_imports(task_data=task, status_file=status, control_file=d / CONTROL_FILE,
                                            v2_root=d / "v2", analysis_manifest_path=manifest_path,
                                            fail_on_error=fail_on_error)
)";

// Four runs over one folder, so each depends on what the one before left behind: both slots
// import, then one slot fails as a warning, then the same failure raises, then a run goes without
// a manifest. Reordering them changes the expected text.
TEST(BehaviourImportRun, BothSlotsAndAFailedSlot) {
  zorvela::testing::TempDir dir;
  // The status file is seeded with frames=3 to show that progress messages are merged into it and
  // do not replace it. The discovery CSV carries the video's stem, fish01, which is how it is
  // found without an import path. Deleting it later makes that slot alone fail. The manifest bytes
  // are kept before the raising run, so any rewrite, even one with equal content, would show if a
  // single byte differed.
  auto r = zorvela::testing::run_python((zorvela::testing::job_folder_names_python() + kSetUp) + R"(
status.write_text(json.dumps({"status": "running", "video_id": "fish01", "frames": 3}))
(d / "videos" / "fish01.discovery.csv").write_text("frame,syllable\n1,4\n2,4\n3,9\n")
out = run()
print(list(out))
rt = out["external_behavior_import_runtime"]
print(rt["runtime_version"], rt["status"], rt["selected_slot_count"], rt["imported_slot_count"], rt["warnings"],
      [(s["task_slot"], s["tool_id"], s["status"], s["source_file"]["path"] == str(path))
       for s, path in zip(rt["slots"], [simba_file, d / "videos" / "fish01.discovery.csv"])])
c = out["external_behavior_classification_import"]
print(c["import_format"], c["dominant_label"], c["classified_frame_count"], list(c)[-2:])
k = out["external_behavior_discovery_import"]
print(k["import_format"], k["dominant_pattern_id"], k["dominant_pattern_pct"], k["recurrent_share_pct"])
s = json.loads(status.read_text())
print(s["status"], s["frames"], s["message"])
m = json.loads(manifest.read_text())
print([key for key in m if key.startswith("external_behavior")])
print(m["external_behavior_import_runtime"] == rt, [(e["toolId"], e["resultStatus"]) for e in m["behaviour_bench_ledger"]["entries"]])

(d / "videos" / "fish01.discovery.csv").unlink()
out = run()
rt = out["external_behavior_import_runtime"]
print(rt["status"], rt["imported_slot_count"], rt["failed_slot_count"], "external_behavior_discovery_import" in out)
print(rt["warnings"])
print(rt["slots"][1])
m = json.loads(manifest.read_text())
print("external_behavior_discovery_import" in m, [(e["toolId"], e["resultStatus"]) for e in m["behaviour_bench_ledger"]["entries"]])

before = manifest.read_bytes()
status.unlink()
try:
    run(fail_on_error=True)
except RuntimeError as e:
    print("raised:", str(e))
print(manifest.read_bytes() == before, json.loads(status.read_text())["message"])
print(run(manifest_path=None)["external_behavior_import_runtime"]["status"], manifest.read_bytes() == before)
)",
                                        {dir.str()});
  // Stops the test here with the Python error text, since comparing partial output after a failed
  // script would only hide the cause.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The same sentence is expected in three places: bare in the slot's error and in the raised
  // exception, and after a prefix naming slot and tool in the warnings. It is printed through
  // Python's repr, so an apostrophe added to it would switch the surrounding quotes to double ones
  // and break the match.
  const std::string missing =
      "Could not resolve imported behavior file for keypoint_moseq. Set an import path in "
      "project tool settings or place an exported behavior file near the video.";
  // Pattern 4 covers two of three rows, hence 66.66666666666666, and Attack is set on frames 1 and
  // 3. After the failed second run the returned dict lacks the discovery import, while the
  // manifest still has the one from the first run; the ledger entry does change to failed. In the
  // raising run the last status message is still the classification one, so the missing file stops
  // the discovery slot before its own message. The unchanged bytes show that the slot which did
  // import is not saved either.
  EXPECT_EQ(r.out,
            "['external_behavior_handoff_request', 'external_behavior_benchmark_execution_request', "
            "'external_behavior_classification_import', 'external_behavior_discovery_import', "
            "'external_behavior_import_runtime']\n"
            "zorvela-external-behavior-import-runtime-v1 completed 2 2 [] "
            "[('behavior_classification', 'simba', 'imported', True), ('behavior_discovery', 'keypoint_moseq', "
            "'imported', True)]\n"
            "csv_wide_behavior_columns Attack 3 ['source_file', 'imported_at']\n"
            "csv_rows 4 66.66666666666666 100.0\n"
            "running 3 Importing behavior-discovery output (keypoint_moseq)...\n"
            "['external_behavior_handoff_request', 'external_behavior_benchmark_execution_request', "
            "'external_behavior_classification_import', 'external_behavior_discovery_import', "
            "'external_behavior_import_runtime']\n"
            "True [('simba', 'imported'), ('keypoint_moseq', 'imported')]\n"
            "partial_with_warnings 1 1 False\n"
            "['Behavior-discovery import (keypoint_moseq) failed: " +
                missing +
                "']\n"
                "{'task_slot': 'behavior_discovery', 'tool_id': 'keypoint_moseq', 'imported': False, 'status': "
                "'import_error', 'error': '" +
                missing +
                "', 'source_file': None}\n"
                "True [('simba', 'imported'), ('keypoint_moseq', 'failed')]\n"
                "raised: " +
                missing +
                "\n"
                "True Importing behavior-classification output (simba)...\n"
                "partial_with_warnings True\n");
}

// Two kinds of bad manifest are treated differently. Valid JSON that is not an object raises and
// stays as it was, while text that does not parse is set aside and a new manifest is written.
TEST(BehaviourImportRun, ManifestsThatCannotTakeTheUpdate) {
  zorvela::testing::TempDir dir;
  // The manifest is written by hand before the import runs, so its folder must be made first. The
  // temporary folder's path is replaced by D to keep the expected message the same on every
  // machine. The last call passes a task with nothing but a video path.
  auto r = zorvela::testing::run_python((zorvela::testing::job_folder_names_python() + kSetUp) + R"(
manifest.parent.mkdir()
manifest.write_text('[1, 2]')
try:
    run()
except RuntimeError as e:
    print("raised:", str(e).replace(str(d), "D"))
print(manifest.read_text())
manifest.write_text('{not json')
run()
m = json.loads(manifest.read_text())
print(sorted(k for k in m if k.startswith("external_behavior")))
print([p.read_text() for p in manifest.parent.iterdir() if ".unreadable-" in p.name])
print(bi.run_external_behavior_imports(task_data={"video_path": str(video)}, status_file=status,
                                       control_file=d / "c.json", v2_root=d))
)",
                                        {dir.str()});
  // The run over the unparsable manifest also has no discovery file, yet the script must still
  // exit with 0, because fail_on_error is off and that slot only adds a warning.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Four keys are listed, not five, because no discovery file exists in this test. They are
  // sorted, so unlike the first test this one does not fix their order in the manifest. The old
  // text {not json survives in a neighbour file with .unreadable- in its name, and a task without
  // requests returns an empty dict.
  EXPECT_EQ(r.out,
            "raised: The analysis manifest does not hold a JSON object: D/job/analysis_manifest.json\n[1, 2]\n"
            "['external_behavior_benchmark_execution_request', 'external_behavior_classification_import', "
            "'external_behavior_handoff_request', 'external_behavior_import_runtime']\n"
            "['{not json']\n{}\n");
}

}  // namespace

// The ledger's and the bridge's helpers the module calls as its own are bound
// at load, the same objects as in the modules that own them.
TEST(BehaviourImportRun, BridgeHelpersAreBoundAtLoad) {
  // Compares by identity, so a copy or a wrapper with equal behaviour would fail. A name the
  // bridge lacks is listed in the output, whereas a name its owner lacks raises and gives a
  // non-zero exit code.
  auto r = zorvela::testing::run_python(R"(
import behaviour_import_bridge as bi, behaviour_bench_ledger as bl, freeswim_bridge as fb
names = ("_file_metadata", "_normalize_text", "_read_json_file", "_safe_json_loads", "_utc_now_iso",
         "_write_json_file", "write_status")
ledger = ("build_external_behavior_benchmark_result_entries", "upsert_behaviour_bench_ledger_manifest")
print([n for n in names if getattr(bi, n, None) is not getattr(fb, n)] +
      [n for n in ledger if getattr(bi, n, None) is not getattr(bl, n)])
)",
                                        {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An empty list means that no name differed; otherwise the output names the helpers that are not
  // shared.
  EXPECT_EQ(r.out, "[]\n");
  // A ledger found only in the package: both are bound again from there.
  r = zorvela::testing::run_python(R"(
import sys, types
for name in ("v2", "v2.local"):
    sys.modules.setdefault(name, types.ModuleType(name)).__path__ = []
for module, members in (("behaviour_bench_ledger", ["build_external_behavior_benchmark_result_entries",
                                                    "upsert_behaviour_bench_ledger_manifest"]),
                        ("freeswim_bridge", ["_file_metadata", "_normalize_text", "_read_json_file",
                                             "_safe_json_loads", "_utc_now_iso", "_write_json_file", "write_status"])):
    package = sys.modules["v2.local." + module] = types.ModuleType("v2.local." + module)
    for n in members:
        setattr(package, n, "package " + n)
sys.modules["behaviour_bench_ledger"] = None
import behaviour_import_bridge as bi
print(bi.build_external_behavior_benchmark_result_entries, bi.write_status)
)",
                                   {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A None entry in sys.modules makes Python's import of that name fail. Only the plain ledger
  // name is blocked this way, yet write_status also comes from the package, so one failed import
  // moves both modules together and never mixes the two sources.
  EXPECT_EQ(r.out, "package build_external_behavior_benchmark_result_entries package write_status\n");
}
