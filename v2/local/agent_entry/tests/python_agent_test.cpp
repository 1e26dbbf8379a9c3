// Through the real interpreter: every command family on a scratch project,
// the files each leaves, and two processes merging into one catalog.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support.h"

namespace zt = zorvela::testing;

namespace {

// Rows at 32 frames per second: (steps per frame, gap before).
const char* kHelpers = R"py(
import json, os, pathlib, sys
import ethology_engine as e

def rows_of(stretches, zone=None):
    rows, frame, x = [], 0, 100.0
    for steps, gap in stretches:
        frame += 5 if gap else 0
        for step in steps:
            frame += 1
            x += step
            rows.append({"num": frame, "time": (frame - 1) * 0.03125, "x": x % 600, "y": 50.0 + (frame % 7),
                         "x_zone": zone or (10.0 if (x % 600) < 300 else 60.0), "y_zone": zone or 50.0})
    return rows

def write(path, rows):
    with open(path, "w") as f:
        json.dump(rows, f)
    return str(path)

def run(**request):
    reply = e.run_agent_command(request)
    assert reply["ok"] is True and list(reply) == ["ok", "command", "completedAt", "result"], reply
    return reply["result"]

def refused(**request):
    try:
        e.run_agent_command(request)
    except Exception as err:
        return type(err).__name__ + ": " + str(err)
    raise AssertionError("no failure: %r" % request)

def tree(root):
    return sorted(str(p.relative_to(root)) for p in pathlib.Path(root).rglob("*") if p.is_file())
)py";

}  // namespace

// The steps share one project and build on each other's files, so their order matters. The catalog
// saved by discover_patterns is the one detect_catalog matches against, m1 has to be trained
// before it is listed, applied, renamed or reported on, and l1 has to exist before labels.detect,
// which names no model. The check for an empty project has to stay right after the first
// discover_patterns, which does not ask for saving, because the next call already writes the
// catalog.
TEST(AgentPython, EveryFamilyLeavesItsFilesWhereTheyBelong) {
  // Tracks 0 and 2 follow the busy pattern and 1 and 3 the calm one, which lines up with groups A
  // and B. Six rounds of calm give 720 rows, about 22.5 s at 1/32 s a frame. Six rounds of busy
  // give 600 rows, and a gap of five missing frames in each round takes the numbering to 630. The
  // "dart" labels run to 30 s, past the end of both. A frame time of 0.03125 is exact in binary,
  // so the times carry no rounding error.
  zt::TempDir dir;
  // Several arguments come in loose forms on purpose of the checks. Flags go by Python truth, so
  // saveCatalog="false", a text that is not empty, does save, and so does the number 1. A
  // maxEpisodes of "12.5" acts as 12, catalogPath loses its outer spaces, and a backslash in
  // detectionsRelativePath becomes a slash. createdAt is removed from both analyses before they
  // are compared, since it depends on the moment of the call. The paths of saved detections are in
  // the replies but not in the stored files.
  const std::string script = std::string(kHelpers) + R"py(
base = pathlib.Path(sys.argv[1])
project = base / "project"
project.mkdir()
calm = [([0.0] * 40, False), ([2.0] * 60, False), ([10.0] * 20, False)]
busy = [([10.0] * 30, False), ([0.0] * 20, False), ([3.0] * 50, True)]
tracks = [write(base / ("fish%d.json" % i), rows_of((calm if i % 2 else busy) * 6)) for i in range(4)]
p = str(project)

analysis = run(command="behavior.analyze_track", trackFile=tracks[0], maxEpisodes="12.5")
direct = e.summarize_track(tracks[0], 12)
assert analysis.pop("createdAt") and direct.pop("createdAt") and analysis == direct

found = run(command="behavior.discover_patterns", trackFile=tracks[0], projectPath=p)
assert list(found) == ["analysis", "catalogDraft", "patternCount", "primaryPattern"]
assert tree(project) == []
saved = run(command="behavior.discover_patterns", trackFile=tracks[1], projectPath=p, saveCatalog="false")
assert list(saved)[-2:] == ["savedCatalog", "catalogPath"]
assert saved["catalogPath"] == str(project.resolve() / ".zorvela/behavior-patterns/catalog.json")
read = run(command="behavior.catalog.read", projectPath=p)
assert read["catalog"] == saved["savedCatalog"] and list(read) == ["catalogPath", "catalog"]
mine = str(base / "own" / "cat.json")
written = run(command="behavior.catalog.write", projectPath=p, catalogPath="  " + mine + " ", catalog={})
assert written["catalogPath"] == mine and list(written["catalog"]) == ["manifestVersion", "createdAt", "updatedAt"]
det = run(command="behavior.detect_catalog", trackFile=tracks[1], projectPath=p, saveDetections=1)
assert list(det)[-1] == "detectionsPath"
stored = json.loads(pathlib.Path(det["detectionsPath"]).read_text())
assert "detectionsPath" not in stored and stored["detectionCount"] == det["detectionCount"] > 0

train = run(command="behavior.model.train", trackFiles=tracks, projectPath=p, saveModel=True, modelId="m1",
            clusterCount=3, trackMetadataById={"fish0": {"groupId": "A"}, "fish1": {"groupId": "B"},
                                                "fish2": {"groupId": "A"}, "fish3": {"groupId": "B"}})
assert train["prototypeCount"] > 0 and train["modelPath"].endswith("behavior-models/m1.json")
assert run(command="behavior.model.read", projectPath=p)["modelPath"].endswith("latest.json")
listed = run(command="behavior.model.list", projectPath=p)
assert listed["modelCount"] == 1 and listed["models"][0]["modelId"] == "m1"
mdet = run(command="behavior.model.detect", trackFile=tracks[2], projectPath=p, modelId="m1",
           saveDetections=True, minScore=0)
assert mdet["detectionsPath"].startswith(".zorvela/behavior-models/detections/fish2-m1-")
assert "absoluteDetectionsPath" not in json.loads(pathlib.Path(mdet["absoluteDetectionsPath"]).read_text())
own = run(command="behavior.model.detect", trackFile=tracks[2], projectPath=p, modelId="m1",
          saveDetections=True, detectionsRelativePath="out\\d.json")
assert own["detectionsPath"] == "out/d.json" and (project / "out" / "d.json").is_file()
assert run(command="behavior.model.detections.list", projectPath=p)["summary"]["outputCount"] == 1
groups = run(command="behavior.model.group_patterns", projectPath=p, trackFiles=tracks, saveReport=True,
             trackMetadataById={"fish0": {"groupId": "A"}, "fish1": {"groupId": "B"},
                                "fish2": {"groupId": "A"}, "fish3": {"groupId": "B"}})
assert pathlib.Path(groups["artifactPaths"]["latestPath"]).is_file()
proto = train["model"]["prototypes"][0]["prototypeId"]
renamed = run(command="behavior.model.rename_prototype", projectPath=p, modelId="m1", prototypeId=proto,
              label="gliding")
assert renamed["prototype"]["label"] == "gliding"
report = run(command="behavior.model.validation_report", projectPath=p, modelId="m1")
assert report["reportVersion"] == "zorvela-motif-validation-report-v1"
seq = run(command="behavior.sequence.report", trackFile=tracks[0])
assert seq["reportVersion"] == "zorvela-behavior-sequence-report-v1"

labels = [{"trackId": "fish%d" % i, "label": lab, "startSec": a, "endSec": b, "status": "accepted"}
          for i in range(4) for lab, a, b in (("rest", 0.0, 9.0), ("dart", 9.0, 30.0))]
ltrain = run(command="behavior.labels.train", trackFiles=tracks, labelRecords=labels, projectPath=p,
             saveModel=True, modelId="l1")
assert ltrain["model"]["manifestVersion"] == "zorvela-supervised-behavior-label-model-v1"
assert run(command="behavior.labels.read", projectPath=p, labelModelPath=ltrain["modelPath"])["model"]["modelId"] == "l1"
ldet = run(command="behavior.labels.detect", trackFile=tracks[1], projectPath=p, saveDetections=True)
assert ldet["detectionsPath"].startswith(".zorvela/behavior-label-models/detections/fish1-l1-")
ledger = run(command="behavior.ethogram.write", projectPath=p, labelRecords=labels[:3])
assert ledger["ledgerPath"].endswith("behavior-labels/ethogram-ledger.json")
assert len(run(command="behavior.ethogram.read", projectPath=p)["ledger"]["labelRecords"]) == 3
queue = run(command="behavior.labels.suggest_queue", trackFile=tracks[0], projectPath=p, saveQueue=True,
            labelRecords=labels)
assert queue["queuePath"].endswith("behavior-labels/active-learning-queue.json")
board = run(command="behavior.qc.dashboard", trackFile=tracks[0], projectPath=p, saveDashboard=True)
assert board["dashboardPath"].endswith("behavior-qc/dashboard.json")
school = {"format": "zorvela-track-v1-multi",
          "identities": [{"identityId": "id%d" % k, "track_data": [dict(r, x=r["x"] + 30 * k) for r in
                                                                   rows_of(calm * 2)]} for k in range(3)]}
shoal = write(base / "shoal.json", school)
social = run(command="behavior.social.metrics", trackFile=shoal, projectPath=p, saveReport=True)
assert social["reportVersion"] == "zorvela-behavior-social-metrics-v2" and social["artifacts"]["jsonPath"]
cohort = run(command="behavior.social.cohort", trackFiles=[shoal, shoal], trackIds=["s1", "s2"], projectPath=p,
             saveReport=True)
assert cohort["reportVersion"] == "zorvela-behavior-social-cohort-v1"

group = run(command="behavior.group.compare", track_files_a=tracks[:2], track_files_b=tracks[2:],
            window_sec=1.0, step_sec=0.5, n_clusters=2)
assert group.get("ok") is not False, group
import analysis_registry
listed = run(command="behavior.analyzers.list")
assert listed == analysis_registry.handle_analyzer_command("behavior.analyzers.list", {})
assert [a["id"] for a in listed["analyzers"]] == ["wavelet", "hmm", "umap_hdbscan", "matrix_profile", "vae"]
request = {"command": "behavior.analyzers.run", "analyzer_id": "wavelet", "track_files_a": tracks[:2],
           "track_files_b": tracks[2:], "params": {"fps": 32}}
spectral = run(**request)
direct = analysis_registry.handle_analyzer_command("behavior.analyzers.run", request)
assert spectral.get("ok") is not False and spectral.keys() == direct.keys(), spectral
refusal = run(command="behavior.analyzers.run", analyzer_id="HMM", track_files_a=tracks, track_files_b=tracks)
assert refusal == {"ok": False, "error": "Unknown analyzer id: 'HMM'"}, refusal
short = run(command="behavior.group.x", track_files_a=[], track_files_b=tracks)
assert short["ok"] is False and short["error"]

frames = tree(project)
assert ".zorvela/behavior-patterns/catalog.json" in frames
assert ".zorvela/behavior-patterns/detections.json" in frames
assert ".zorvela/behavior-models/m1.json" in frames and ".zorvela/behavior-models/latest.json" in frames
assert any(f.startswith(".zorvela/behavior-models/group-patterns/group-patterns-m1-") for f in frames)
for f in (".zorvela/behavior-label-models/l1.json", ".zorvela/behavior-label-models/latest.json",
          ".zorvela/behavior-labels/ethogram-ledger.json", ".zorvela/behavior-labels/active-learning-queue.json",
          ".zorvela/behavior-qc/dashboard.json", ".zorvela/reports/school-behavior/shoal-school-behavior.json",
          ".zorvela/reports/school-behavior/school-behavior-cohort.json"):
    assert f in frames, (f, frames)
assert not any(f.endswith(".tmp") for f in frames), frames
print("ok")
)py";
  // The helper run() checks the outer reply and returns its result. A refusal by the group
  // comparison or the analyser registry is therefore an "ok": False inside a reply whose own ok is
  // True; the id "HMM" is refused this way, as ids are matched by case. One trained model leaves
  // both m1.json and latest.json but is listed once. Two detection files are saved, yet
  // detections.list counts one, the other lying at the caller's own path in out. The last check on
  // the tree wants no .tmp file left behind.
  const auto r = zt::run_python(script, {dir.str()});
  // An assert that fails in the script ends the interpreter with a non-zero code, and its
  // traceback, caught in r.err, becomes the message here. Being fatal, this check keeps the
  // comparison below from adding a second failure that says less.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The script prints this as its last statement, so an exact match shows that it ran to its end
  // and that no command wrote to standard output on the way.
  EXPECT_EQ(r.out, "ok\n");
}

// The refusal of dataset.read has to come before dataset.create, because creating registers a data
// set and the message that none are registered would no longer appear. The helper refused() joins
// the exception's class name and its text, so the cases pin down that these failures reach Python
// as RuntimeError and not just what they say. It raises its own AssertionError outside the try
// block, where it cannot be mistaken for the failure it is waiting for.
TEST(AgentPython, PoseCommandsThroughTheInterpreter) {
  zt::TempDir dir;
  // A row whose video is missing is no error even when it is the only one: the data set is made
  // with zero samples and zero videos, and its input is still written down. The input file's name
  // comes from the data set name, " My Set #2 " giving "my-set-2-" and a further part that is not
  // checked. The key order and the closing line break of that file are checked too, so a change of
  // layout shows up here.
  const std::string script = std::string(kHelpers) + R"py(
base = pathlib.Path(sys.argv[1])
track = write(base / "t.json", rows_of([([1.0] * 50, False)]))
p = str(base / "project")
cases = [
    (dict(command="fish_pose.model.apply", trackFile=track, projectPath=p),
     "RuntimeError: Native fish-pose baseline currently expects a JSON .track artifact."),
    (dict(command="fish_pose.dataset.read", projectPath=p, includeBundledRegistry=False),
     "RuntimeError: No fish-pose annotation datasets are registered."),
]
for request, want in cases:
    got = refused(**request)
    assert got == want, (request, got)
# Rows naming no existing files build and register an empty data set.
made = run(command="fish_pose.dataset.create", projectPath=p, rows=[{"source": "v.avi"}], datasetName=" My Set #2 ",
           projectId="p9")
assert made["sampleCount"] == 0 and made["videoCount"] == 0 and made["schema"] == "zorvela-keypoint-project-create-v1", made
inputs = list((base / "project/.zorvela/keypoint/build-inputs").iterdir())
assert len(inputs) == 1 and inputs[0].name.startswith("my-set-2-") and inputs[0].suffix == ".json", inputs
doc = json.loads(inputs[0].read_text(encoding="utf-8"))
assert list(doc) == ["schema", "createdAt", "projectId", "rows"] and doc["projectId"] == "p9"
assert doc["schema"] == "zorvela-keypoint-project-input-v1" and inputs[0].read_text().endswith("}\n")
print("ok")
)py";
  // The script makes its own track and names a project folder it does not create, so the scratch
  // folder is the one argument it needs.
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// The analyser commands find the registry beside the engine module by its
// plain name, the engine's folder leading the search path once; the group
// commands load the group comparison by its name.
TEST(AgentPython, AnalyserCommandsFindTheRegistryBesideTheEngine) {
  // Relies on a fresh interpreter, since it first asserts that neither module is loaded. The
  // engine's folder is taken off sys.path and has to be back at position 0 after the first
  // command. Two further calls must leave the path alone, one with the folder in front and one
  // with it at the end, so a folder that is already present is neither added again nor moved.
  const std::string script = std::string(kHelpers) + R"py(
import agent_entry
folder = os.path.dirname(e.__file__)
sys.path[:] = [p for p in sys.path if p != folder]
assert "analysis_registry" not in sys.modules
listed = run(command="behavior.analyzers.list")
assert listed["ok"] is True and listed["analyzers"], listed
assert sys.path[0] == folder and "analysis_registry" in sys.modules, sys.path[:2]
before = list(sys.path)
run(command="behavior.analyzers.list")
assert sys.path == before
sys.path[:] = [p for p in sys.path if p != folder] + [folder]
before = list(sys.path)
run(command="behavior.analyzers.list")
assert sys.path == before
# The group comparison is the module of that name, loaded when its branch runs.
assert "group_ethology" not in sys.modules
refusal = run(command="behavior.group.compare", track_files_a=[], track_files_b=[])
assert "group_ethology" in sys.modules and refusal.get("ok") is False, refusal
# Every name under the group prefix, the bare prefix too, hands over the
# caller's own request mapping; the analyser registry gets it as well.
import group_ethology, analysis_registry
seen = []
real_group, real_registry = group_ethology.run_group_analysis, analysis_registry.handle_analyzer_command
group_ethology.run_group_analysis = lambda req: seen.append(req) or {"ok": False, "error": "stub"}
analysis_registry.handle_analyzer_command = lambda name, req: seen.append((name, req)) or {"ok": True}
for name in ("behavior.group.", "behavior.group.compare", "behavior.group.anything.else"):
    req = {"command": name, "track_files_a": ["a"], "extra": {"k": 1}}
    assert e.run_agent_command(req)["result"] == {"ok": False, "error": "stub"}
    assert seen.pop() is req
req = {"command": "behavior.analyzers.list"}
e.run_agent_command(req)
assert seen.pop() == ("behavior.analyzers.list", req) and seen == []
for name in ("behavior.groups.compare", "Behavior.group.compare"):
    assert refused(command=name) == "ValueError: unsupported command: " + name, refused(command=name)
assert seen == []
group_ethology.run_group_analysis, analysis_registry.handle_analyzer_command = real_group, real_registry
print("ok")
)py";
  // The stubs replace attributes of the loaded modules, so they take effect only as long as the
  // commands look the functions up at call time. For the group commands "is" demands the caller's
  // very own dict, where a copy with equal content would fail. The prefix includes its dot and is
  // matched by case: "behavior.groups.compare" and "Behavior.group.compare" are refused as
  // unsupported, and the empty list afterwards shows that they reached neither stub. In each stub
  // append returns None, so "or" passes on the dict as the reply.
  const auto r = zt::run_python(script);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// Two agent processes saving discoveries into one catalog at the same time,
// each track with a zone pattern of its own: none of them may be lost.
TEST(AgentPython, ConcurrentCatalogSavesKeepBothSets) {
  // Eight tracks cover a grid of three by three zones without the middle one, and each stays in
  // its zone for 199 frames, about 6.2 s. The expected ids come from calling discover_patterns
  // directly, which gives the draft patterns before a child has saved anything.
  zt::TempDir dir;
  // The tracks are dealt out in turn, four to each child, so both processes add patterns the other
  // does not have. If a save read the catalog, merged and wrote it back without keeping the other
  // process out, the later write would drop what the other had just added. Each child makes four
  // saves in a row, which gives the two several chances to overlap.
  const std::string script = std::string(kHelpers) + R"py(
import subprocess, time
base = pathlib.Path(sys.argv[1])
project = base / "project"
project.mkdir()
def zone_track(name, xz, yz):
    rows = [{"num": f, "time": (f - 1) / 32, "x": f * 2.0, "y": 50.0, "x_zone": xz, "y_zone": yz} for f in range(1, 200)]
    return write(base / name, rows)
zones = [(10, 10), (50, 10), (90, 10), (10, 50), (90, 50), (10, 90), (50, 90), (90, 90)]
tracks = [zone_track("z%d.json" % i, *z) for i, z in enumerate(zones)]
want = set()
for t in tracks:
    want |= {p["id"] for p in e.discover_patterns(t)["catalogDraft"]["patterns"]}
go = base / "go"
child = """
import os, sys, time, ethology_engine as e
go, project, tracks = sys.argv[1], sys.argv[2], sys.argv[3:]
while not os.path.exists(go):
    time.sleep(0.001)
for t in tracks:
    e.run_agent_command({"command": "behavior.discover_patterns", "trackFile": t,
                         "projectPath": project, "saveCatalog": True})
"""
procs = [subprocess.Popen([sys.executable, "-c", child, str(go), str(project)] + part)
         for part in (tracks[0::2], tracks[1::2])]
time.sleep(0.3)
go.write_text("")
assert [p.wait() for p in procs] == [0, 0]
stored = {p["id"] for p in e.read_catalog(e.default_catalog_path(str(project)))["patterns"]}
assert stored == want, sorted(want - stored)
print("ok")
)py";
  // Both children poll for the "go" file every millisecond and begin once it appears; the pause of
  // 0.3 s before it gives them time to start and import the engine. A child that is slower than
  // that merely begins later, which reduces the overlap but does not change the expected result.
  // The sets are compared for equality, so an extra pattern fails as well as a lost one, and the
  // message lists the lost ids.
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// The module's published names, their parameter defaults, the version
// constants and the two legacy patterns, as importers find them.
TEST(AgentPython, ModuleNamesDefaultsAndConstants) {
  // The names are grouped under numbers and the size of each group is fixed, 124 names in total,
  // so a name dropped from the lists by mistake is noticed as well as one the module no longer
  // offers. A new function has to be entered in its group and in the count for that group. The
  // unreadable track then shows that an error from a service keeps its Python class and text on
  // the way through run_agent_command.
  const std::string script = R"py(
import re
import ethology_engine as e
groups = {
    18: "utc_now_iso safe_float safe_int safe_text parse_number_list percentile parse_legacy_record rows_from_json "
        "parse_track_content load_track_points zone_label_for angular_delta_degrees classify_motion_state path_length "
        "perpendicular_distance_to_axis pose_metrics_for_point build_frame_features slug label_for_state "
        "summarize_episode build_episodes build_zone_episodes summarize_track pattern_confidence examples_from_episodes",
    19: "build_motion_pattern build_zone_pattern build_sequence_pattern discover_patterns episode_matches_definition "
        "detect_catalog_patterns build_sequence_report resolve_project_relative_path default_catalog_path read_catalog "
        "write_catalog merge_catalog",
    20: "model_id_from_label feature_keys_from_model sample_vector_for_feature_keys default_model_dir "
        "default_latest_model_path default_detection_dir default_label_model_dir default_latest_label_model_path "
        "default_ethogram_ledger_path default_active_learning_queue_path default_behavior_qc_dashboard_path "
        "request_track_files request_track_ids label_sequence episode_window_feature_map build_model_samples_for_track "
        "feature_stats normalize_vector euclidean mean_vector metadata_text scientific_unit_from_metadata "
        "build_independent_unit_split train_kmeans most_common_text prototype_from_members prototype_label_descriptor "
        "disambiguate_prototype_labels nearest_prototype_for_vector evaluate_frozen_detector_samples "
        "attach_bootstrap_stability train_behavior_model read_behavior_model list_behavior_models",
    21: "detect_behavior_model_patterns build_motif_validation_report list_behavior_model_detections "
        "write_behavior_model rename_behavior_model_prototype median_value mean_value std_value cohen_d csv_cell "
        "csv_rows group_metadata_for_track prototype_lookup per_track_pattern_rates summarize_group_patterns "
        "compare_group_patterns group_pattern_rate_vector cosine_similarity similarity_band "
        "compute_group_pattern_similarities group_pattern_markdown save_group_pattern_artifacts "
        "aggregate_behavior_model_group_patterns",
    22: "request_label_records interval_overlap_fraction attach_supervised_labels supervised_label_prototypes "
        "nearest_label_prototype evaluate_supervised_label_holdout train_supervised_behavior_label_model "
        "read_supervised_behavior_label_model detect_supervised_behavior_labels normalize_ethogram_label_records "
        "read_ethogram_ledger summarize_ethogram_records validate_ethogram_records write_ethogram_ledger "
        "read_ethogram_ledger_command label_record_overlaps_interval build_active_learning_queue "
        "build_behavior_qc_dashboard",
    23: "multi_identity_rows_from_artifact convex_hull_area school_component_count school_expected_animal_count "
        "write_social_report_artifacts build_social_metrics_report build_social_cohort_report",
    27: "extract_video_frame schema command_result run_agent_command main",
}
names = {g: v.split() for g, v in groups.items()}
assert [len(names[g]) for g in sorted(names)] == [25, 12, 34, 23, 18, 7, 5]
missing = [n for g in names for n in names[g] if not callable(getattr(e, n, None))]
assert not missing, missing

# A service's failure passes unchanged: an unreadable track is open()'s own error.
for command in ("behavior.analyze_track", "behavior.sequence.report"):
    try:
        e.run_agent_command({"command": command, "trackFile": "no-such.track"})
        raise SystemExit("no error")
    except FileNotFoundError as err:
        assert str(err) == "[Errno 2] No such file or directory: 'no-such.track'", err

def signature(fn):
    line = fn.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(")")]
    params = []
    for part in re.split(r",\s*(?![^\[]*\])", inner) if inner else []:
        name = part.split(":")[0].strip()
        default = part.split(" = ", 1)[1] if " = " in part else None
        params.append((name, default))
    return params

defaults = {
    "safe_float": [("value", None), ("default", "None")],
    "safe_int": [("value", None), ("default", "0")],
    "percentile": [("values", None), ("pct", None), ("default", "0.0")],
    "build_episodes": [("features", None), ("min_duration_sec", "0.15")],
    "build_zone_episodes": [("features", None), ("min_duration_sec", "0.5")],
    "summarize_track": [("track_file", None), ("max_episodes", "200")],
    "examples_from_episodes": [("track_id", None), ("episodes", None), ("limit", "5")],
    "discover_patterns": [("track_file", None), ("project_id", "None"), ("track_id", "None")],
    "detect_catalog_patterns": [("track_file", None), ("catalog", None), ("track_id", "None")],
    "feature_stats": [("samples", None), ("feature_keys", "None")],
    "normalize_vector": [("vector", None), ("stats", None), ("feature_keys", "None")],
    "mean_vector": [("vectors", None), ("width", "None")],
    "train_kmeans": [("normalized_vectors", None), ("cluster_count", None), ("max_iterations", "30")],
    "most_common_text": [("values", None), ("default", "'unknown'")],
    "attach_bootstrap_stability": [("prototypes", None), ("train_samples", None), ("cluster_count", None),
                                   ("iterations", "24")],
    "read_behavior_model": [("project_path", None), ("model_id", "None"), ("model_path", "None")],
    "detect_behavior_model_patterns": [("track_file", None), ("model", None), ("track_id", "None"),
                                       ("min_score", "0.2")],
    "read_supervised_behavior_label_model": [("project_path", None), ("model_id", "None"), ("model_path", "None")],
    "detect_supervised_behavior_labels": [("track_file", None), ("model", None), ("track_id", "None"),
                                          ("min_score", "0.2")],
    "normalize_ethogram_label_records": [("raw_records", None), ("accepted_only", "False")],
    "read_ethogram_ledger": [("project_path", "None"), ("ledger_path", "None")],
    "extract_video_frame": [("video_path", None), ("output_path", None), ("time_sec", "None"), ("frame_index", "None")],
}
for name, want in defaults.items():
    assert signature(getattr(e, name)) == want, (name, signature(getattr(e, name)))
undefaulted = [n for g in names for n in names[g]
               if n not in defaults and any(d for _, d in signature(getattr(e, n)))]
assert undefaulted == [], undefaulted
assert signature(e.schema) == [] and signature(e.main) == []

constants = {
    "CATALOG_VERSION": "zorvela-behavior-pattern-catalog-v1",
    "ANALYSIS_VERSION": "zorvela-behavior-pattern-analysis-v1",
    "DETECTION_VERSION": "zorvela-behavior-pattern-detection-v1",
    "MODEL_VERSION": "zorvela-behavior-model-v1",
    "MODEL_DETECTION_VERSION": "zorvela-behavior-model-detection-v1",
    "MODEL_DETECTIONS_LIST_VERSION": "zorvela-behavior-model-detections-list-v1",
    "GROUP_PATTERN_VERSION": "zorvela-behavior-model-group-patterns-v1",
    "SUPERVISED_LABEL_MODEL_VERSION": "zorvela-supervised-behavior-label-model-v1",
    "SUPERVISED_LABEL_DETECTION_VERSION": "zorvela-supervised-behavior-label-detection-v1",
    "ETHOGRAM_LEDGER_VERSION": "zorvela-behavior-ethogram-ledger-v1",
    "ETHOGRAM_LEDGER_QC_VERSION": "zorvela-behavior-ethogram-ledger-qc-v1",
    "ACTIVE_LEARNING_QUEUE_VERSION": "zorvela-behavior-active-learning-queue-v1",
    "BEHAVIOR_QC_DASHBOARD_VERSION": "zorvela-behavior-qc-dashboard-v1",
    "BEHAVIOR_SEQUENCE_REPORT_VERSION": "zorvela-behavior-sequence-report-v1",
    "BEHAVIOR_SOCIAL_METRICS_VERSION": "zorvela-behavior-social-metrics-v2",
    "BEHAVIOR_SOCIAL_COHORT_VERSION": "zorvela-behavior-social-cohort-v1",
    "MOTIF_VALIDATION_REPORT_VERSION": "zorvela-motif-validation-report-v1",
}
assert len(constants) == 17
for name, value in constants.items():
    assert getattr(e, name) == value, name
assert len(e.MODEL_FEATURE_KEYS) == 17 and e.MODEL_FEATURE_KEYS[0] == "duration_mean_sec"
assert e.MODEL_FEATURE_KEYS[-1] == "reorientation_fraction"
assert len(e.FIELD_RE.pattern) == 91 and len(e.RECORD_RE.pattern) == 10 and e.FIELD_RE.flags == re.UNICODE
m = e.FIELD_RE.search("'speed': np.float64(12.5)")
assert m.group(3) == "12.5"
assert [x.group(4) for x in e.FIELD_RE.finditer("'a': nan, 'b': -3.5e-2, 'c': [1], 'd': .5")] == ["nan", "-3.5e-2"]
assert e.FIELD_RE.search("'k': ''").group(2) == ""
assert e.RECORD_RE.findall("{'a': 1},\n{'b': {'c': 2}}") == ["{'a': 1}", "{'c': 2}"]
print("ok")
)py";
  // The helper signature() reads the first line of a function's docstring, splitting at commas
  // outside square brackets and taking what follows " = " as the default. None there means no
  // default, while the text "None" means a default of None. Functions missing from the defaults
  // table must have no defaults, so adding one to a parameter means adding an entry. The samples
  // for FIELD_RE show that np.float64(12.5) yields 12.5 and that a list or ".5" is not matched;
  // RECORD_RE finds innermost braces, so {'b': {'c': 2}} yields {'c': 2}.
  const auto r = zt::run_python(script);
  // The script needs no scratch folder, as it reads the module and one track path that is expected
  // to be missing from the working folder. Its asserts carry the offending name or list, which
  // arrives here through r.err.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}
