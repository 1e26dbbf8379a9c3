// Through the real interpreter: the extension module, its names and keyword
// arguments, and a whole catalog round trip as an agent command runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support.h"

namespace zt = zorvela::testing;
namespace stdfs = std::filesystem;

namespace {

// Rows at 32 frames per second: (state, frames, step per frame, gap before).
const char* kTrackHelpers = R"py(
import json, math, os, pathlib, sys
import ethology_engine as e

def rows_of(stretches):
    rows, frame, x = [], 0, 100.0
    for steps, gap in stretches:
        frame += 5 if gap else 0
        for step in steps:
            frame += 1
            x += step
            rows.append({"num": frame, "time": (frame - 1) * 0.03125, "x": x, "y": 50.0,
                         "x_zone": 10.0 if x < 400 else 50.0, "y_zone": 50.0})
    return rows

def write(path, rows):
    with open(path, "w") as f:
        json.dump(rows, f)
    return path
)py";

}  // namespace

// The catalog passes through discover, merge, write, read and detect, each step feeding the next.
// The default catalog path must not exist at first, so read_catalog has to supply a fresh catalog
// instead of failing. A NaN baseline is planted before the merge to show that the writer spells it
// as json.dumps does. Because NaN is unequal to itself, the catalog read back is compared by its
// patterns and project id, with math.isnan for the baseline, and not as a whole.
TEST(PythonModule, DiscoverSaveReadDetectRoundTripThroughTheCatalogFile) {
  // The script receives this folder as sys.argv[1] and treats it as the project, so the track and
  // the catalog both land in it. It has to be created before the interpreter starts.
  zt::TempDir dir;
  // The track has 4 * (40 + 60 + 20) = 480 rows, then a frame gap and 30 more, 510 in total. At
  // 0.03125 s per frame a step of 2.0 is 64 px/s and a step of 10.0 is 320 px/s. x starts at 100
  // and reaches 400 on the 18th fast step, so the first 117 rows carry x_zone 10 and the rest 50.
  // The cruise detections must start at the same frames as those cruise episodes that last at
  // least the pattern's own minDurationSec.
  const std::string script = std::string(kTrackHelpers) + R"py(
project = sys.argv[1]
stretch = [([0.0] * 40, False), ([2.0] * 60, False), ([10.0] * 20, False)]
track = write(os.path.join(project, "fish.json"), rows_of(stretch * 4 + [([2.0] * 30, True)]))

found = e.discover_patterns(pathlib.Path(track), project_id="p1", track_id="fish")
assert list(found) == ["analysis", "catalogDraft", "patternCount", "primaryPattern"]
assert found["patternCount"] == len(found["catalogDraft"]["patterns"]) > 0
assert found["primaryPattern"] is found["catalogDraft"]["patterns"][0]

path = e.default_catalog_path(project)
assert not path.exists()
catalog = e.read_catalog(path)
catalog["baseline"] = float("nan")
merged = e.merge_catalog(existing=catalog, incoming=found["catalogDraft"])
written = e.write_catalog(path, merged)
text = path.read_text(encoding="utf-8")
assert text == json.dumps(written, indent=2, ensure_ascii=False), "catalog layout differs from json.dumps(indent=2)"
assert not text.endswith("\n") and "NaN" in text

back = e.read_catalog(str(path))
assert math.isnan(back["baseline"])
assert back["patterns"] == written["patterns"] and back["projectId"] == "p1"
assert list(back)[:5] == ["manifestVersion", "projectId", "createdAt", "updatedAt", "patterns"]

detected = e.detect_catalog_patterns(track, back, track_id="fish")
assert detected["detectionVersion"] == "zorvela-behavior-pattern-detection-v1"
assert detected["catalogVersion"] == "zorvela-behavior-pattern-catalog-v1"
cruise = next(p for p in back["patterns"] if p["id"] == "motion_cruise")
floor = cruise["definition"]["minDurationSec"]
want = [ep["startFrame"] for ep in found["analysis"]["motionEpisodes"]
        if ep["label"] == "cruise" and ep["durationSec"] >= floor]
got = [d["startFrame"] for d in detected["detections"] if d["patternId"] == "motion_cruise"]
assert got == want and got, (got, want)
assert all(d["trackId"] == "fish" for d in detected["detections"])
print("ok", len(back["patterns"]), detected["detectionCount"])
)py";
  // The helpers and the test body form one program, so the body can call rows_of and write, and
  // use e, json, math, os, pathlib and sys without importing them again.
  const auto r = zt::run_python(script, {dir.str()});
  // A Python assert that fails ends the interpreter with a nonzero code and its traceback on
  // stderr. Streaming both outputs puts that traceback in the test log, and ASSERT stops here so
  // that the text check below does not report a second, less useful failure.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The script prints two counts after "ok", which depend on what discovery finds and are not
  // fixed here. substr(0, 3) accepts shorter output too, since position 0 is valid even in an
  // empty string, so a silent script fails the comparison and throws nothing.
  EXPECT_EQ(r.out.substr(0, 3), "ok ");
}

// One long track fixes the report's counting, and the small readers are then called by keyword so
// that renaming a parameter breaks the test. The track file is given with blanks around it: the
// report must hold the trimmed path and take the track id from the file name less its last
// extension, "fish1.tracks" from "fish1.tracks.json".
TEST(PythonModule, SequenceReportAndTheReadersByKeyword) {
  zt::TempDir dir;
  // The 128 cruise episodes give 126 cruise to cruise steps, one into the burst and one out of it.
  // A probability divides by the episodes of the source state, the last one included: 1 / 128 =
  // 0.0078125, a tie that rounds to the even digit, 0.007812. Dividing by the 127 steps leaving
  // cruise would give 0.007874. Percentile 90 of [2, 4, 8] sits at rank 0.9 * 2 = 1.8, hence 4 +
  // 0.8 * 4 = 7.2, and the tolerance allows for the last bits of the double.
  const std::string script = std::string(kTrackHelpers) + R"py(
project = sys.argv[1]
# 127 cruise episodes cut by frame gaps, one burst of uneven strokes, one more cruise.
stretches = [([2.0] * 4, True) for _ in range(127)]
stretches += [([8.0, 12.0] * 20, True), ([2.0] * 4, True)]
track = write(os.path.join(project, "fish1.tracks.json"), rows_of(stretches))
report = e.build_sequence_report({"trackFile": "  " + track + " "})
assert report["reportVersion"] == "zorvela-behavior-sequence-report-v1"
assert report["trackId"] == "fish1.tracks" and report["trackFile"] == track
assert report["stateCounts"] == {"burst_swim": 1, "cruise": 128}, report["stateCounts"]
rows = {(t["from"], t["to"]): t for t in report["topTransitions"]}
assert rows[("cruise", "burst_swim")]["probability"] == 0.007812
assert rows[("cruise", "cruise")]["count"] == 126 and len(rows[("cruise", "cruise")]["examples"]) == 5
assert report["readiness"]["status"] == "ready"

try:
    e.build_sequence_report({"trackFile": " "})
    raise SystemExit("no error")
except ValueError as err:
    assert str(err) == "trackFile is required"
try:
    e.resolve_project_relative_path(project, relative_path="a/../b")
    raise SystemExit("no error")
except ValueError as err:
    assert str(err) == "relative path must stay inside project"

assert e.safe_float("x", default=e.safe_float(None, default=e.safe_float("4"))) == 4.0
assert e.safe_float(True, default="same") == "same"
assert e.safe_float(2**70) == 2.0**70 and e.parse_number_list("[1, 1%s]" % ("0" * 400)) == (1.0,)
for huge in (10**400, -10**400):
    try:
        e.safe_float(huge, default=0.0)
        raise SystemExit("no overflow")
    except OverflowError:
        pass
assert e.safe_int("3.5", default=1) == 4 and e.safe_text("  a ") == "a"
assert e.parse_number_list(value="(1;2|3)") == (1.0, 2.0, 3.0) and e.parse_number_list([]) == ()
assert e.percentile([2, 4, 8], 90, default=0.0) == 7.2 or abs(e.percentile([2, 4, 8], 90) - 7.2) < 1e-12
assert e.label_sequence(["pause", "burst_swim", "cruise"]) == "Pause -> Burst Swim -> Cruise"
points = e.load_track_points(track)
features, thresholds = e.build_frame_features(points)
assert list(thresholds) == ["pause_speed", "explore_speed", "cruise_speed", "burst_speed", "turn_speed", "burst_acceleration"]
try:
    points[0].x = 3.0
    raise SystemExit("TrackPoint changed")
except AttributeError:
    pass
episodes = e.build_episodes(features, min_duration_sec=0.15)
assert [ep["label"] for ep in episodes].count("cruise") == 128
assert e.examples_from_episodes("t", episodes, limit=2)[1]["trackId"] == "t"
summary = e.summarize_track(track, max_episodes=3)
assert len(summary["motionEpisodes"]) == 3 and summary["episodeCount"] == 129
print("ok")
)py";
  // Unreadable values and huge ones take different ways in this script. safe_float gives its
  // default for "x", None and True, but the integer 10**400 raises OverflowError even with a
  // default, while the same digits inside a text list are dropped and leave (1.0,). 2**70 lies
  // past 64 bits yet is exact as a double, so it has to come back unchanged.
  const auto r = zt::run_python(script, {dir.str()});
  // Where an error is expected, the script raises SystemExit with a message if the call returns
  // normally. SystemExit is not a ValueError, an AttributeError or any other Exception, so the
  // except clauses let it through; Python prints the message on stderr and exits with 1, which is
  // caught here.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The word is printed by the last statement, so an exact match also shows that the script ran to
  // its end and that the module wrote nothing of its own to stdout.
  EXPECT_EQ(r.out, "ok\n");
}

// The report calls the module's summarize_track, label_sequence and
// utc_now_iso as they are at the call: a caller that replaced one has its own
// called (summarize_track with the trimmed path and max_episodes=100000,
// label_sequence once for every run of three), its answer used and its error
// passed on unchanged.
TEST(PythonModule, SequenceReportCallsTheModulesNamesAsTheyAreNow) {
  const auto r = zt::run_python(R"py(
import ethology_engine as e
calls = []
def summarize(path, **options):
    calls.append((path, options))
    labels = ["pause", "cruise", "pause", " ", None]
    return {"motionEpisodes": [{"label": l, "startSec": i, "endSec": i + 0.5, "startFrame": i * 10}
                               for i, l in enumerate(labels)]}
e.summarize_track = summarize
report = e.build_sequence_report({"trackFile": " /x/fish1.tracks.json "})
print(calls, report["trackId"], report["episodeCount"], report["stateCounts"], report["readiness"]["status"])
print([(t["from"], t["to"], t["count"], t["probability"]) for t in report["topTransitions"]])
print(report["topTriplets"][0]["label"], report["topTriplets"][0]["examples"][0])
labelled = []
e.label_sequence = lambda ids: labelled.append(list(ids)) or "/".join(ids)
e.utc_now_iso = lambda: "stamp"
report = e.build_sequence_report({"trackFile": "a.json"})
print(len(labelled), labelled[0], [t["label"] for t in report["topTriplets"]], report["createdAt"])
failure = OSError("unreadable")
def failing(path, **options):
    raise failure
e.summarize_track = failing
try:
    e.build_sequence_report({"trackFile": "a.json"})
except OSError as err:
    print(err is failure)
try:
    e.build_sequence_report({"trackFile": " "})
except ValueError as err:
    print(err, len(calls))
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Labels pause, cruise, pause, unknown, unknown give four transitions. Pause has two episodes,
  // so each of its two steps has probability 0.5, and unknown to unknown is 1 of 2 because the
  // last episode counts as well. The printed triplet covers episodes 1 to 3: it starts at 1 s and
  // ends at 3 + 0.5 = 3.5 s, and its endFrame is None since the episodes carry none. Five episodes
  // make 5 - 2 = 3 label calls. The final 2 shows that the recording replacement ran once for each
  // of the first two reports.
  EXPECT_EQ(r.out,
            "[('/x/fish1.tracks.json', {'max_episodes': 100000})] fish1.tracks 5 {'cruise': 1, 'pause': 2, "
            "'unknown': 2} ready\n"
            "[('cruise', 'pause', 1, 1.0), ('pause', 'cruise', 1, 0.5), ('pause', 'unknown', 1, 0.5), ('unknown', "
            "'unknown', 1, 0.5)]\n"
            "Cruise -> Pause -> Unknown {'startSec': 1, 'endSec': 3.5, 'startFrame': 10, 'endFrame': None}\n"
            "3 ['pause', 'cruise', 'pause'] ['cruise/pause/unknown', 'pause/cruise/pause', 'pause/unknown/unknown'] "
            "stamp\n"
            "True\n"
            "trackFile is required 2\n");
}

// A model is trained on six planted tracks, saved, read, listed, used for detection, relabelled
// and trained again, all in one project folder. The steps lean on each other: the lookups expect
// the files of the first save, and the rename expects the label "Renamed" written just before it.
// Near the end createdAt, updatedAt and modelId are popped from the first model itself, so a step
// that needs model["modelId"] has to come earlier.
TEST(PythonModule, MotifModelTrainSaveReadListAndHoldout) {
  // The root holds the tracks and, next to the project folder, the places where a wrong path would
  // show up: x, x.json and the folder "outside", which must stay empty after a save through the
  // linked .zorvela.
  zt::TempDir dir;
  // An "a" track has 12 * 100 + 60 = 1260 rows and a "b" track 12 * 80 = 960. Units are named
  // tank::subject and numbered from 1, so the held-out T5::F5 is b2, which is files[4]; this is
  // why that file is used for the window and detection checks. Training again on the same request
  // with saveModel off must give an equal model once the times and the id are removed, so training
  // may not depend on chance or on what is stored.
  const std::string script = std::string(kTrackHelpers) + R"py(
import resource, signal, subprocess
root = sys.argv[1]
def kind_a(n):  # pause and cruise in turn, one burst at the end
    return [([0.0] * 40, False), ([2.0] * 60, False)] * n + [([10.0] * 20, False), ([0.0] * 40, False)]
def kind_b(n):  # cruise and burst in turn
    return [([2.0] * 60, False), ([12.0] * 20, False)] * n
names = ["a1", "a2", "a3", "b1", "b2", "b3"]
files = [write(os.path.join(root, n + ".json"), rows_of((kind_a if n[0] == "a" else kind_b)(12))) for n in names]
meta = {n: {"tankId": "T%d" % (i + 1), "subjectId": "F%d" % (i + 1), "groupName": "control" if n[0] == "a" else "treated"}
        for i, n in enumerate(names)}
project = os.path.join(root, "project")
os.makedirs(project)
request = {"trackFiles": files, "trackIds": names, "trackMetadataById": meta, "clusterCount": 4,
           "saveModel": True, "projectPath": project, "modelLabel": "Planted motifs"}
first = e.train_behavior_model(request)
model = first["model"]
assert list(model) == ["manifestVersion", "modelId", "label", "createdAt", "updatedAt", "projectId", "training",
                       "featureStats", "prototypes"]
assert len(model["training"]) == 22 and model["training"]["split"]["testUnitIds"] == ["T5::F5"]
assert model["training"]["groupCounts"] == {"control": 3, "treated": 3}
text = pathlib.Path(first["modelPath"]).read_text(encoding="utf-8")
assert text == pathlib.Path(first["latestModelPath"]).read_text(encoding="utf-8")
assert text == json.dumps(model, indent=2, ensure_ascii=False)
assert pathlib.Path(first["modelPath"]).name == model["modelId"] + ".json"

labels = [p["label"] for p in model["prototypes"]]
assert any("Burst Swim" in l for l in labels) and any("Pause" in l for l in labels), labels
# Every window of the held-out unit (b2) finds the prototype of its own sequence.
samples, _ = e.build_model_samples_for_track(files[4], "b2", 3)
for s in samples:
    proto, distance = e.nearest_prototype_for_vector(e.normalize_vector(s["featureVector"], model["featureStats"]),
                                                     model["prototypes"])
    assert proto["stateSequence"] == s["stateSequence"], (proto["label"], s["stateSequenceLabel"])
held = model["training"]["holdoutEvaluation"]
assert held["sampleCount"] == len(samples) and held["matchCount"] > 0, held

detected = e.detect_behavior_model_patterns(files[4], model, track_id="b2")
assert detected["detectionVersion"] == "zorvela-behavior-model-detection-v1" and detected["trackId"] == "b2"
assert detected["detectionCount"] == len(samples) == len(detected["detections"])
by_id = {p["prototypeId"]: p for p in model["prototypes"]}
for d in detected["detections"]:
    assert e.label_sequence(by_id[d["prototypeId"]]["stateSequence"]) == d["stateSequenceLabel"], d
starts = [d["startSec"] for d in detected["detections"]]
assert starts == sorted(starts)

read, path = e.read_behavior_model(project, None, None)
assert read == model and path.name == "latest.json"
assert e.read_behavior_model(project, model["modelId"], None)[0] == model
listing = e.list_behavior_models(project)
assert listing["listVersion"] == "zorvela-behavior-model-list-v1" and listing["modelCount"] == 1
assert listing["models"][0]["modelId"] == model["modelId"] and listing["models"][0]["prototypeCount"] == len(labels)

renamed, renamed_path = e.read_behavior_model(project, model["modelId"], None)
renamed["prototypes"][0]["label"] = "Renamed"
saved = e.write_behavior_model(project, renamed_path, renamed)
assert list(saved) == ["modelPath", "specificModelPath", "latestModelPath"]
assert renamed["updatedAt"] >= model["updatedAt"]
assert e.read_behavior_model(project, None, None)[0]["prototypes"][0]["label"] == "Renamed"

# The review commands on the stored model: saved detections, the verdict, a rename.
det_dir = os.path.join(project, ".zorvela", "behavior-models", "detections")
os.makedirs(det_dir)
with open(os.path.join(det_dir, "b2.json"), "w") as f:
    json.dump(detected, f)
listed = e.list_behavior_model_detections(project)
assert listed["listVersion"] == e.MODEL_DETECTIONS_LIST_VERSION
assert listed["summary"] == {"outputCount": 1, "detectionCount": detected["detectionCount"]}, listed
assert listed["outputs"][0]["detectionsPath"] == ".zorvela/behavior-models/detections/b2.json"
import shutil
shutil.rmtree(det_dir)  # the folder checks below count the model files alone
verdict = e.build_motif_validation_report({"projectPath": project, "modelId": model["modelId"]})
assert verdict["reportVersion"] == "zorvela-motif-validation-report-v1" and verdict["status"] in ("ready", "provisional")
assert verdict["summary"]["prototypeCount"] == len(labels) and verdict["modelPath"].endswith(model["modelId"] + ".json")
# Group rates over the six training tracks: controls against the treated group.
tracks = []
for n, f in zip(names, files):
    doc = e.detect_behavior_model_patterns(f, model, track_id=n)
    grouped = {k: dict(v, groupId=v["groupName"]) for k, v in meta.items()}
    tracks.append(e.per_track_pattern_rates(doc, model, e.group_metadata_for_track(n, grouped)))
assert [t["groupId"] for t in tracks] == ["control"] * 3 + ["treated"] * 3
assert all(t["durationSec"] > 0 and len(t["patternRates"]) >= len(labels) for t in tracks), tracks
summaries = [e.summarize_group_patterns(tracks[:3], model), e.summarize_group_patterns(tracks[3:], model)]
assert summaries[0]["trackCount"] == 3 and summaries[0]["independentUnitCount"] == 3
contrast = e.compare_group_patterns(dict(summaries[1], _tracks=tracks[3:]), "pooled controls", tracks[:3], model)
assert contrast["controlName"] == "pooled controls" and len(contrast["contrasts"]) == len(labels)
assert any(r["direction"] != "no_difference" for r in contrast["contrasts"]), contrast
similar = e.compute_group_pattern_similarities(summaries, model)
assert len(similar["pairs"]) == 1 and 0.0 <= similar["pairs"][0]["similarity"] <= 1.0, similar["pairs"]
assert e.similarity_band(0.95) == "near_duplicate_profile" and e.cosine_similarity([1.0], [2.0]) == 1.0
first_id = renamed["prototypes"][0]["prototypeId"]
named = e.rename_behavior_model_prototype({"projectPath": project, "prototypeId": first_id, "label": "Dart"})
assert named["prototype"]["learnedLabel"] == "Renamed" and named["prototype"]["nameHistory"][0]["to"] == "Dart"
assert e.read_behavior_model(project, model["modelId"], None)[0]["prototypes"][0]["label"] == "Dart"
try:
    e.rename_behavior_model_prototype({"projectPath": project, "prototypeId": "nope", "label": "x"})
    raise SystemExit("renamed an unknown prototype")
except ValueError as err:
    assert str(err) == "prototype not found: nope"

second = e.train_behavior_model(dict(request, saveModel=False))["model"]
for doc in (model, second):
    for key in ("createdAt", "updatedAt", "modelId"):
        doc.pop(key)
assert second == model

# Refusals: a model id that is no plain name, a project whose .zorvela links outside.
for bad in ("../../x", "a/b", "c:d", ".."):
    try:
        e.train_behavior_model(dict(request, modelId=bad))
        raise SystemExit("saved under " + bad)
    except ValueError as err:
        assert "plain file name" in str(err)
    try:
        e.read_behavior_model(project, bad, None)
        raise SystemExit("read " + bad)
    except (ValueError, FileNotFoundError) as err:
        # a colon or dots are harmless in a name that is only looked up
        assert ("not found" in str(err)) == (bad in ("c:d", "..")), err
assert not os.path.exists(os.path.join(root, "x.json")) and not os.path.exists(os.path.join(root, "x"))
linked = os.path.join(root, "linked")
os.makedirs(os.path.join(root, "outside"))
os.makedirs(linked)
os.symlink(os.path.join(root, "outside"), os.path.join(linked, ".zorvela"))
try:
    e.train_behavior_model(dict(request, projectPath=linked))
    raise SystemExit("saved through a link")
except ValueError as err:
    assert str(err) == "relative path escapes project"
assert os.listdir(os.path.join(root, "outside")) == []
try:
    e.train_behavior_model(dict(request, trackFiles=files + [os.path.join(root, "gone.json")], trackIds=None))
    raise SystemExit("missing track")
except FileNotFoundError as err:
    assert str(err) == "track file not found: " + os.path.join(root, "gone.json")

# A save cut short by a file-size limit leaves the previous latest.json whole.
latest = pathlib.Path(first["latestModelPath"])
before = latest.read_bytes()
def limit():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
child = subprocess.run([sys.executable, "-c",
    "import json, sys, ethology_engine as e\n"
    "r = json.loads(sys.argv[1])\n"
    "try:\n    e.train_behavior_model(r)\nexcept OSError:\n    sys.exit(3)\n",
    json.dumps(dict(request, modelId="cut"))], preexec_fn=limit)
assert child.returncode == 3, child.returncode
assert latest.read_bytes() == before
assert sorted(os.listdir(latest.parent)) == sorted([pathlib.Path(first["modelPath"]).name, "latest.json"]), os.listdir(latest.parent)
print("ok")
)py";
  // All four odd model ids are refused on saving. On reading, "c:d" and ".." are just names that
  // are not found, while the two with a slash fail with a different error. The loop tells the
  // cases apart by the words "not found", so changing either message affects it.
  const auto r = zt::run_python(script, {dir.str()});
  // The cut-short save runs in a child process because the 4096-byte limit would otherwise bind
  // this script as well. preexec_fn sets it between fork and exec, and both the limit and the
  // ignored SIGXFSZ survive exec. With the signal ignored, the oversized write fails with an
  // OSError instead of killing the process. The child turns that into exit code 3, distinct from
  // the 1 of an uncaught exception.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Before this word is printed, the model folder must list exactly the first model's file and
  // latest.json. A half-written "cut" model or a leftover temporary file would fail that
  // comparison, even with latest.json unchanged.
  EXPECT_EQ(r.out, "ok\n");
}

// The same six-track plan is trained and saved, then aggregated three times: with the stored
// model, with the model passed in the request, and with a seventh track. A request without a model
// or an id reads latest.json, so training with saveModel has to come first. When the model comes
// with the request, modelPath is None, as there is no file to name.
TEST(PythonModule, GroupPatternAggregationOverATrainedModelSavesItsFiles) {
  zt::TempDir dir;
  // Two groups of three tracks are the smallest set here that leaves readiness free of warnings.
  // Two groups make one pair, so the similarity CSV has a header and one line. The motif CSV has a
  // header plus one line per pattern of each group. minScore is 0.25 when it is not given, and the
  // text "0.4" is read as the number 0.4. projectPath is sent with blanks around it and must be
  // reported without them.
  const std::string script = std::string(kTrackHelpers) + R"py(
import csv, io
root = sys.argv[1]
def kind_a(n):
    return [([0.0] * 40, False), ([2.0] * 60, False)] * n + [([10.0] * 20, False), ([0.0] * 40, False)]
def kind_b(n):
    return [([2.0] * 60, False), ([12.0] * 20, False)] * n
names = ["a1", "a2", "a3", "b1", "b2", "b3"]
files = [write(os.path.join(root, n + ".json"), rows_of((kind_a if n[0] == "a" else kind_b)(12))) for n in names]
meta = {n: {"tankId": "T%d" % (i + 1), "subjectId": "F%d" % (i + 1),
            "groupId": "ctl" if n[0] == "a" else "trt",
            "groupName": "Control" if n[0] == "a" else "Treated",
            "groupRole": "control" if n[0] == "a" else "experimental"} for i, n in enumerate(names)}
project = os.path.join(root, "project")
os.makedirs(project)
trained = e.train_behavior_model({"trackFiles": files, "trackIds": names, "trackMetadataById": meta, "clusterCount": 4,
                                  "saveModel": True, "projectPath": project})
model = trained["model"]

request = {"projectPath": " " + project + " ", "trackFiles": files, "trackIds": names, "trackMetadataById": meta,
           "includeTracks": True}
result = e.aggregate_behavior_model_group_patterns(request)
assert list(result) == ["report"], list(result)
report = result["report"]
assert list(report) == ["reportVersion", "generatedAt", "modelId", "modelPath", "modelVersion", "projectPath", "minScore",
                        "trackCount", "groupCount", "readiness", "leakageAudit", "groups", "groupSimilarities",
                        "controlContrasts", "tracks"]
assert report["reportVersion"] == "zorvela-behavior-model-group-patterns-v1"
assert report["modelId"] == model["modelId"] and report["modelPath"].endswith("latest.json")
assert report["projectPath"] == project and report["minScore"] == 0.25
assert report["trackCount"] == 6 and report["groupCount"] == 2
assert report["readiness"]["status"] == "screening_ready", report["readiness"]
assert report["readiness"]["warnings"] == [] and report["readiness"]["blockers"] == []
assert [a["id"] for a in report["leakageAudit"]] == ["independent_unit", "frozen_detector", "group_metadata", "control_contrast"]
assert all(a["severity"] == "pass" for a in report["leakageAudit"]), report["leakageAudit"]
assert report["leakageAudit"][3]["detail"] == "3 control track(s) were used for pooled-control contrasts."
assert [g["groupName"] for g in report["groups"]] == ["Control", "Treated"]
assert all("_tracks" not in g for g in report["groups"])
assert len(report["controlContrasts"]) == 1
assert report["controlContrasts"][0]["controlName"] == "pooled controls"
assert report["controlContrasts"][0]["groupName"] == "Treated", report["controlContrasts"][0]
assert [t["trackId"] for t in report["tracks"]] == names
assert len(report["groupSimilarities"]["pairs"]) == 1

# Saved: five files, the latest copy byte-equal to the stamped JSON.
saved = e.aggregate_behavior_model_group_patterns(dict(request, saveReport=True, includeTracks=False,
                                                      model=model, minScore="0.4"))
assert list(saved) == ["report", "artifactPaths"]
assert saved["report"]["modelPath"] is None and saved["report"]["minScore"] == 0.4 and saved["report"]["tracks"] == []
paths = saved["artifactPaths"]
assert list(paths) == ["jsonPath", "markdownPath", "csvPath", "similarityCsvPath", "latestPath"]
folder = pathlib.Path(project, ".zorvela", "behavior-models", "group-patterns").resolve()
assert sorted(os.listdir(folder)) == sorted(pathlib.Path(p).name for p in paths.values())
stamped = pathlib.Path(paths["jsonPath"]).read_bytes()
assert stamped == pathlib.Path(paths["latestPath"]).read_bytes()
assert json.loads(stamped) == saved["report"]
assert pathlib.Path(paths["markdownPath"]).read_text(encoding="utf-8") == e.group_pattern_markdown(saved["report"])
motif = list(csv.reader(io.StringIO(pathlib.Path(paths["csvPath"]).read_text(encoding="utf-8"))))
assert len(motif[0]) == 14 and len(motif) == 1 + sum(len(g["patterns"]) for g in saved["report"]["groups"])
pairs = list(csv.reader(io.StringIO(pathlib.Path(paths["similarityCsvPath"]).read_text(encoding="utf-8"))))
assert len(pairs[0]) == 6 and len(pairs) == 2

# A track without a usable duration is one more track of its group, at its own (zero) rates.
still = write(os.path.join(root, "still.json"), rows_of([([0.0], False)]))
meta["still"] = {"tankId": "T9", "subjectId": "F9", "groupId": "trt", "groupName": "Treated", "groupRole": "experimental"}
odd = e.aggregate_behavior_model_group_patterns(dict(request, trackFiles=files + [still], trackIds=names + ["still"]))
odd_report = odd["report"]
assert odd_report["trackCount"] == 7
assert [g["trackCount"] for g in odd_report["groups"]] == [3, 4], odd_report["groups"]
assert [t["trackId"] for t in odd_report["tracks"]] == names + ["still"]
quiet = odd_report["tracks"][-1]
assert (quiet["durationSec"], quiet["durationMin"], quiet["detectionCount"]) == (0.0, 0.0, 0), quiet
assert all(r["ratePerMin"] == 0.0 for r in quiet["patternRates"]), quiet
assert odd_report["readiness"]["warnings"] == [], odd_report["readiness"]
assert odd_report["groups"][0]["patterns"] == report["groups"][0]["patterns"]

# Request errors, in their order.
for bad, text in [({"projectPath": " "}, "projectPath is required"),
                  ({"projectPath": project, "trackFiles": [], "trackFile": files[0]}, "trackFile or trackFiles is required")]:
    try:
        e.aggregate_behavior_model_group_patterns(bad)
        raise SystemExit("accepted %r" % bad)
    except ValueError as err:
        assert str(err) == text, err
print("ok")
)py";
  // The extra "still" track has a single row at time 0, so its duration is 0 and a rate per minute
  // has nothing to divide by. It must still be counted, giving groups of 3 and 4 tracks, with zero
  // rates. The control group's patterns have to equal those of the first report, because the new
  // track belongs to the other group.
  const auto r = zt::run_python(script, {dir.str()});
  // The two bad requests show the order of checks: a blank projectPath is reported first, and an
  // empty trackFiles list is refused even though trackFile names a real file, so the single name
  // is no fallback for an empty list.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// One small model is trained without saving and passed to each aggregation, so the runs differ
// just in their metadata and options and the root folder can serve as the project. Between them
// they fix how tracks fall into groups, which groups count as controls, and when a warning or a
// blocker appears.
TEST(PythonModule, GroupPatternAggregationGroupsControlsAndReadiness) {
  // The six track files are written here once and shared by all the runs below; no report is
  // saved, since no request asks for it.
  zt::TempDir dir;
  // In the mixed run two tracks are controls through the name "Vehicle Control", although their
  // role is experimental, and the third through "uncontrolled", which merely contains the word: 2
  // + 1 = 3 control tracks, and "Dose" is the one group left to contrast. If both groups are
  // controls there is nothing to contrast, and no warning either. Groups sort as "A" (65), "a"
  // (97), "b" (98), so case is not folded.
  const std::string script = std::string(kTrackHelpers) + R"py(
root = sys.argv[1]
def kind_a(n):
    return [([0.0] * 40, False), ([2.0] * 60, False)] * n + [([10.0] * 20, False), ([0.0] * 40, False)]
def kind_b(n):
    return [([2.0] * 60, False), ([12.0] * 20, False)] * n
names = ["a1", "a2", "a3", "b1", "b2", "b3"]
files = [write(os.path.join(root, n + ".json"), rows_of((kind_a if n[0] == "a" else kind_b)(6))) for n in names]
model = e.train_behavior_model({"trackFiles": files, "trackIds": names, "clusterCount": 3, "saveModel": False,
                                "trackMetadataById": {n: {"tankId": n, "subjectId": n} for n in names}})["model"]
def run(**extra):
    request = {"projectPath": root, "trackFiles": files, "trackIds": names, "model": model}
    request.update(extra)
    return e.aggregate_behavior_model_group_patterns(request)["report"]

# No metadata: one ungrouped group, blocked, every fallback warned.
bare = run(trackFiles=files[:2], trackIds=names[:2])
assert bare["groupCount"] == 1 and bare["groups"][0]["groupId"] == "ungrouped"
assert bare["readiness"]["status"] == "blocked"
assert bare["readiness"]["summary"] == "Group motif pattern aggregation is blocked."
assert bare["readiness"]["blockers"] == ["At least two groups are required for group pattern comparison."]
assert bare["readiness"]["warnings"] == [
    "No control tracks were identified from group role/name metadata; contrasts vs control were not computed.",
    "2 track(s) lack subject/tank metadata; group report falls back to track identity for those units.",
    "At least one group has fewer than 3 tracks; group means should be treated as screening-only.",
    "At least one group has fewer than 3 independent subject/tank units."], bare["readiness"]["warnings"]
assert [a["severity"] for a in bare["leakageAudit"]] == ["warn", "pass", "warn", "warn"]
assert bare["leakageAudit"][3]["detail"] == "0 control track(s) were used for pooled-control contrasts."
assert bare["controlContrasts"] == [] and bare["tracks"] == []

# Group order by code point; a name or role merely holding "control" marks a control.
def meta(groups):
    return {n: {"groupId": g, "groupName": g, "groupRole": r, "subjectId": n, "tankId": "t" + n}
            for n, (g, r) in zip(names, groups)}
ordered = run(trackMetadataById=meta([("b", "x"), ("A", "x"), ("a", "x"), ("b", "x"), ("A", "x"), ("a", "x")]))
assert [g["groupName"] for g in ordered["groups"]] == ["A", "a", "b"]
assert ordered["controlContrasts"] == [] and ordered["readiness"]["status"] == "screening_ready"
mixed = run(trackMetadataById=meta([("Vehicle Control", "experimental")] * 2 + [("uncontrolled", "x")] +
                                   [("Dose", "experimental")] * 3))
assert mixed["leakageAudit"][3]["detail"] == "3 control track(s) were used for pooled-control contrasts."
assert [c["groupName"] for c in mixed["controlContrasts"]] == ["Dose"], mixed["controlContrasts"]
every = run(trackMetadataById=meta([("c", "positive_control")] * 3 + [("d", "control")] * 3))
assert every["controlContrasts"] == [] and every["readiness"]["warnings"] == []

# One subject and tank for a whole group: units warned, track count not.
same = meta([("g1", "control")] * 3 + [("g2", "experimental")] * 3)
for n in names[:3]:
    same[n].update(subjectId="s", tankId="t")
warned = run(trackMetadataById=same)["readiness"]["warnings"]
assert warned == ["At least one group has fewer than 3 independent subject/tank units."], warned

# Minimum score readings, and a file listed twice counting twice.
for given, used in [(True, 0.25), ("nan", 0.25), ("x", 0.25), (0, 0), ("0.4", 0.4)]:
    assert run(minScore=given)["minScore"] == used, given
twice = run(trackFiles=[files[0], files[0]], trackIds=None, includeTracks=1)
assert twice["trackCount"] == 2 and twice["groups"][0]["trackCount"] == 2 and len(twice["tracks"]) == 2

# A missing model file is reported as such.
try:
    run(model=None, modelId="absent")
    raise SystemExit("read a missing model")
except Exception as err:
    assert "behavior model not found: " in str(err), err
print("ok")
)py";
  // Three control tracks sharing subject "s" and tank "t" are three tracks but one independent
  // unit, so the unit warning appears without the track-count warning. For minScore, True, "nan"
  // and "x" fall back to 0.25, while 0 is kept: a test for truth instead of for a number would
  // lose it.
  const auto r = zt::run_python(script, {dir.str()});
  // The run with an absent model id catches Exception in general and checks the text alone. The
  // SystemExit raised if the call succeeds does not derive from Exception, so it passes that
  // clause and ends up here as a nonzero exit code.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// The frozen detector reads a model's prototypes against the track's windows:
// a track without any gives the whole document whatever the prototypes hold,
// and a malformed prototype fails the call once a window meets it.
TEST(PythonModule, FrozenDetectorReadsPrototypesAgainstWindowsOnly) {
  // Holds two tracks: one with no rows, hence no episodes and no windows, and one that alternates
  // rest and movement long enough to give the detector windows to compare.
  zt::TempDir dir;
  // Both malformed prototypes, a center made of text and a bare number in place of a record, go
  // through the same two calls, so the track alone decides whether the call fails. Without a track
  // id the name comes from the file, "empty". The detector's own default score is 0.2, not the
  // 0.25 of the group aggregation. The type of the score is checked along with its value because 0
  // == 0.0 in Python, so equality would miss an int turned into a float.
  const std::string script = std::string(kTrackHelpers) + R"py(
root = sys.argv[1]
empty = write(os.path.join(root, "empty.json"), [])
moving = write(os.path.join(root, "moving.json"), rows_of([([0.0] * 40, False), ([2.0] * 60, False)] * 4))
for prototypes in ([{"centerNormalized": ["x"] * 17}], [3]):
    doc = e.detect_behavior_model_patterns(empty, {"prototypes": prototypes})
    assert doc["minScore"] == 0.2
    assert doc["detectionCount"] == 0 and doc["detections"] == [] and doc["trackId"] == "empty", doc
    assert list(doc)[-1] == "analysis" and doc["analysis"]["episodeCount"] == 0, doc
    try:
        e.detect_behavior_model_patterns(moving, {"prototypes": prototypes})
        raise SystemExit("a malformed prototype was read")
    except ValueError:
        pass
# the minimum score is written as it was passed
for passed in (0, 1, 0.5):
    score = e.detect_behavior_model_patterns(empty, {}, None, passed)["minScore"]
    assert type(score) is type(passed) and score == passed, (passed, score)
print("ok")
)py";
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// The engine sits below the agent dispatcher and the modules built on it:
// importing it loads none of them; its agent names reach the dispatcher
// only when called.
TEST(PythonModule, ImportLoadsNothingAboveTheEngine) {
  // Loaded modules are looked for in two places: sys.modules for Python imports and
  // /proc/self/maps, a Linux file, for shared libraries mapped without one. The empty check has to
  // come before the agent command, since a loaded module stays loaded. The later check that
  // agent_entry has appeared also proves that the search can find such a library, so the empty
  // result means something.
  const auto r = zt::run_python(R"py(
import sys
import ethology_engine as e
above = ("agent_entry", "group_ethology", "analysis_registry", "keypoint_annotator", "keypoint_corpus", "keypoint_net")
def loaded():
    maps = open("/proc/self/maps").read()
    return [n for n in above if "libzorvela_" + n + ".so" in maps or n in sys.modules]
assert loaded() == [], loaded()
assert e.run_agent_command({"command": "agent.status"})["ok"] is True
assert "agent_entry" in loaded()
print("ok")
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// The module's public names are its version constants, the feature keys, the
// two patterns, the two record types and its operations, nothing more; a file
// a call names that is not there is Python's own FileNotFoundError.
TEST(PythonModule, PublicNamesAreTheEnginesOwnAndAMissingFileIsFileNotFoundError) {
  // A new public operation needs its name in the list and the count 124 raised. A new constant
  // ending in _VERSION is picked up by itself but changes the 22, which is 5 named values plus 17
  // versions. Any other name without a leading underscore, such as a module left over from an
  // import, lands in extra and fails. The caught error is copied to err because Python unbinds the
  // name after "as" when the except block ends.
  const auto r = zt::run_python(R"py(
import ethology_engine as e
operations = """
utc_now_iso safe_float safe_int safe_text parse_number_list percentile parse_legacy_record rows_from_json
parse_track_content load_track_points zone_label_for angular_delta_degrees classify_motion_state path_length
perpendicular_distance_to_axis pose_metrics_for_point build_frame_features slug label_for_state summarize_episode
build_episodes build_zone_episodes summarize_track pattern_confidence examples_from_episodes
build_motion_pattern build_zone_pattern build_sequence_pattern discover_patterns episode_matches_definition
detect_catalog_patterns build_sequence_report resolve_project_relative_path default_catalog_path read_catalog
write_catalog merge_catalog
model_id_from_label feature_keys_from_model sample_vector_for_feature_keys default_model_dir
default_latest_model_path default_detection_dir default_label_model_dir default_latest_label_model_path
default_ethogram_ledger_path default_active_learning_queue_path default_behavior_qc_dashboard_path
request_track_files request_track_ids label_sequence episode_window_feature_map build_model_samples_for_track
feature_stats normalize_vector euclidean mean_vector metadata_text scientific_unit_from_metadata
build_independent_unit_split train_kmeans most_common_text prototype_from_members prototype_label_descriptor
disambiguate_prototype_labels nearest_prototype_for_vector evaluate_frozen_detector_samples
attach_bootstrap_stability train_behavior_model read_behavior_model list_behavior_models
detect_behavior_model_patterns build_motif_validation_report list_behavior_model_detections write_behavior_model
rename_behavior_model_prototype median_value mean_value std_value cohen_d csv_cell csv_rows
group_metadata_for_track prototype_lookup per_track_pattern_rates summarize_group_patterns compare_group_patterns
group_pattern_rate_vector cosine_similarity similarity_band compute_group_pattern_similarities
group_pattern_markdown save_group_pattern_artifacts aggregate_behavior_model_group_patterns
request_label_records interval_overlap_fraction attach_supervised_labels supervised_label_prototypes
nearest_label_prototype evaluate_supervised_label_holdout train_supervised_behavior_label_model
read_supervised_behavior_label_model detect_supervised_behavior_labels normalize_ethogram_label_records
read_ethogram_ledger summarize_ethogram_records validate_ethogram_records write_ethogram_ledger
read_ethogram_ledger_command label_record_overlaps_interval build_active_learning_queue build_behavior_qc_dashboard
multi_identity_rows_from_artifact convex_hull_area school_component_count school_expected_animal_count
write_social_report_artifacts build_social_metrics_report build_social_cohort_report
extract_video_frame schema command_result run_agent_command main
""".split()
assert len(operations) == 124 and all(callable(getattr(e, n)) for n in operations)
values = [n for n in dir(e) if n.endswith("_VERSION")] + ["MODEL_FEATURE_KEYS", "FIELD_RE", "RECORD_RE",
                                                         "TrackPoint", "FrameFeature"]
assert len(values) == 22, values
extra = sorted(n for n in dir(e) if not n.startswith("_") and n not in operations and n not in values)
assert extra == [], extra
missing = [(lambda: e.read_behavior_model(None, None, "/nonexistent/model.json"),
            "behavior model not found: /nonexistent/model.json"),
           (lambda: e.train_behavior_model({"trackFiles": ["/nonexistent/a.json"]}),
            "track file not found: /nonexistent/a.json")]
for call, text in missing:
    try:
        call()
        err = None
    except Exception as caught:
        err = caught
    assert type(err) is FileNotFoundError and str(err) == text, (type(err), err)
print("ok")
)py");
  // The error type is compared with "is", so a subclass of FileNotFoundError or a plain OSError
  // with the same text would also fail the script.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// Records the engine hands back from the caller's own documents are those
// records, not copies: the prototype index holds the model's prototype dicts,
// the renamed prototype is the one inside the returned model, and the top
// contrasts and top patterns are rows of their full lists.
TEST(PythonModule, RecordsHandedBackAreTheDocumentsOwn) {
  // Needed for the rename, which works on a model file named by modelPath and not on a project
  // folder.
  zt::TempDir dir;
  // The checks use "is" because an equal copy would pass "==", and a caller's change to the
  // returned record would then not reach its document. In the index, ids are trimmed, entries that
  // are no record or have an empty id are skipped, and a later duplicate replaces the earlier one
  // while keeping its place: b9 stays first but is the third record with that id. "L" and " L "
  // clash once trimmed, so both get a description and a baseLabel; "solo" is left as it was.
  const auto r = zt::run_python(R"py(
import json, os, sys
import ethology_engine as e
first, other, later = {"prototypeId": "b9"}, {"prototypeId": " c "}, {"prototypeId": "b9", "label": "L"}
model = {"prototypes": [first, "x", {"prototypeId": ""}, other, later]}
index = e.prototype_lookup(model)
assert list(index) == ["b9", "c"] and index["b9"] is later and index["c"] is other, index
assert e.prototype_lookup({}) == {} and e.prototype_lookup({"prototypes": "x"}) == {}

path = os.path.join(sys.argv[1], "model.json")
with open(path, "w") as f:
    json.dump({"prototypes": [{"prototypeId": "p0", "label": "A"}, {"prototypeId": "p1", "label": "Burst"}]}, f)
result = e.rename_behavior_model_prototype({"modelPath": path, "prototypeId": "p1", "label": "Fast burst"})
assert result["prototype"] is result["model"]["prototypes"][1], result["prototype"]

rate = lambda pid, r: {"prototypeId": pid, "ratePerMin": r, "count": 1, "meanScore": 1}
tracks = lambda *rates: [{"patternRates": list(rs)} for rs in rates]
protos = {"prototypes": [{"prototypeId": "p%d" % i} for i in range(3)]}
group = {"groupName": "T", "groupRole": "experimental", "_tracks": tracks([rate("p0", 3.0)], [rate("p1", 5.0)])}
c = e.compare_group_patterns(group, "controls", tracks([rate("p0", 1.0)], [rate("p2", 2.0)]), protos)
assert c["topContrasts"] and all(any(t is row for row in c["contrasts"]) for t in c["topContrasts"])
s = e.summarize_group_patterns(tracks([rate("p0", 3.0)], [rate("p1", 5.0)]), protos)
assert s["topPatterns"] and all(t is p for t, p in zip(s["topPatterns"], s["patterns"]))

# Distinct labels are set on the caller's records; their other values stay the caller's objects.
center, steps = {"mean_speed_px_per_sec": 320}, ("pause", "cruise")
shared = [{"label": "L", "center": center, "stateSequence": steps}, {"label": " L ", "center": {}},
          {"label": "solo", "center": center}]
held = list(shared)
assert e.disambiguate_prototype_labels(shared) is None and all(a is b for a, b in zip(shared, held))
assert shared[0]["center"] is center and shared[0]["stateSequence"] is steps and shared[2]["center"] is center
assert [p["label"] for p in shared] == ["L (very fast, straighter, short window)", "L (slow, straighter, short window)", "solo"]
assert list(shared[0]) == ["label", "center", "stateSequence", "baseLabel"] and "baseLabel" not in shared[2]
print("ok")
)py",
                                {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// A rate that is no number fails as float() fails on it: text that holds no
// number with ValueError and float()'s words, another kind with TypeError;
// numeric text, None and a truth value read as float() reads them.
TEST(PythonModule, GroupContrastRatesReadAsFloatReadsThem) {
  // The bad value sits in the control tracks, so the error must come from reading that side too.
  // The first call passes no control tracks at all, which has to work and still give the group's
  // mean.
  const auto r = zt::run_python(R"py(
import ethology_engine as e
model = {"prototypes": [{"prototypeId": "p"}]}
group = {"_tracks": [{"patternRates": [{"prototypeId": "p", "ratePerMin": v}]} for v in (" 2.5 ", None, True)]}
print(e.compare_group_patterns(group, "c", [], model)["contrasts"][0]["groupMeanRatePerMin"])
for bad in ("abc", "it's", [1], {"a": 1}):
    try:
        e.compare_group_patterns(group, "c", [{"patternRates": [{"prototypeId": "p", "ratePerMin": bad}]}], model)
    except (ValueError, TypeError) as err:
        print(type(err).__name__, err)
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The mean is (2.5 + 0 + 1) / 3 = 1.166667: blanks around the text are ignored, True is 1, and
  // None counts as a track with rate 0, since leaving it out would give 3.5 / 2 = 1.75. The quotes
  // follow Python's repr, which switches to double quotes when the text itself holds an
  // apostrophe.
  EXPECT_EQ(r.out,
            "1.166667\n"
            "ValueError could not convert string to float: 'abc'\n"
            "ValueError could not convert string to float: \"it's\"\n"
            "TypeError float() argument must be a string or a real number, not 'list'\n"
            "TypeError float() argument must be a string or a real number, not 'dict'\n");
}

// A whole number is written by its decimal digits in a CSV cell, also past
// 64 bits, where the dynamic value would hold only its nearest double.
TEST(PythonModule, CsvCellsWriteWholeNumbersByTheirDigits) {
  // 2**63 is the first value past a signed 64-bit integer and 2**63 - 1 the last inside it, so
  // both sides of the limit are covered. 10**30 has no exact double and 10**400 is beyond the
  // largest one, so a detour through a double would change the first and fail on the second. 3 and
  // 3.0 must remain different texts.
  const auto r = zt::run_python(R"py(
import ethology_engine as e
for value in (2**63, 10**30, -(10**30), 10**400, 2**63 - 1, 3, 3.0):
    print(e.csv_cell(value))
print(e.csv_rows([{"a": 10**30, "b": "x,y", "c": 10**400}, {"a": 1.5}], ["a", "b", "c"]), end="")
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The long numbers are built from a digit and a run of zeros so that their length can be read
  // from the code. The last row has only column "a", so the other two cells are empty and give
  // "1.5,,". The cell "x,y" is quoted because it contains the separator.
  EXPECT_EQ(r.out, "9223372036854775808\n1" + std::string(30, '0') + "\n-1" + std::string(30, '0') + "\n1" +
                       std::string(400, '0') + "\n9223372036854775807\n3\n3.0\na,b,c\n1" + std::string(30, '0') +
                       ",\"x,y\",1" + std::string(400, '0') + "\n1.5,,\n");
}

// Rows are read as mappings of any kind, and only through the listed columns: a
// key outside them leaves the line as it is, whatever value it holds.
TEST(PythonModule, CsvRowsReadAnyMappingThroughItsColumnsOnly) {
  // None of the first two rows is a dict, so code that insists on one would refuse them. The third
  // holds an object() and the integer key 7, neither of which could be written, to show that
  // unlisted keys are not converted. The defaultdict guards against reading a column by plain
  // indexing, which would call its factory and write 0. The rows come as an iterator, which can be
  // walked through just once.
  const auto r = zt::run_python(R"py(
import collections, collections.abc, types
import ethology_engine as e
class Row(collections.abc.Mapping):
    def __init__(self, cells): self.cells = cells
    def __getitem__(self, key): return self.cells[key]
    def __iter__(self): return iter(self.cells)
    def __len__(self): return len(self.cells)
rows = [types.MappingProxyType({"a": 1, "b": "x,y"}), Row({"b": 2.5}), {"a": 3, "extra": object(), 7: [1]},
        collections.defaultdict(int, a=4)]
print(e.csv_rows(iter(rows), ["a", "b"]), end="")
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The second row lacks "a" and the last two lack "b", and each gap is an empty cell. The final
  // line is "4," and not "4,0", so the defaultdict was not made to fill in its default.
  EXPECT_EQ(r.out, "a,b\n1,\"x,y\"\n,2.5\n3,\n4,\n");
}

// The summaries read their numbers once, in order, from any iterable a caller
// holds them in, not only from a list.
// The middle of an odd count is the element itself, a whole number past 64
// bits or a truth value included; an even count's mean of the two rounds as
// any other.
TEST(PythonModule, MedianOfAnOddCountIsTheMiddleElementItself) {
  // Near 2**63 neighbouring doubles are 2048 apart, so 2**63 + 1, + 2 and + 3 would all look equal
  // as doubles; the right middle comes out only if whole numbers are ordered exactly. repr is
  // printed to tell 3 from 3.0 and True from 1.
  const auto r = zt::run_python(R"py(
import ethology_engine as e
for values in ([2**63 + 1], [-2**70, 5, 2**70], [2**63 + 3, 2**63 + 1, 2**63 + 2], iter([2**65, 1.5, float("nan"), 3]),
               [2**64, 2**64 + 2], [True, False, True], [True, 3, 2.5, 0]):
    print(repr(e.median_value(values)))
try:
    e.median_value([2**64, "a"])
except ValueError as x:
    print(x)
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // In the fourth case the NaN is left out, which turns four values into three, 1.5, 3 and 2**65,
  // with 3 in the middle. The fifth has an even count, so its mean becomes a float. The last sorts
  // to 0, True, 2.5, 3 and gives (1 + 2.5) / 2 = 1.75.
  EXPECT_EQ(r.out,
            "9223372036854775809\n5\n9223372036854775810\n3\n1.8446744073709552e+19\nTrue\n1.75\n"
            "value is not a number: a\n");
}

// A damaged ledger fails with the decoder's or the JSON reader's own error,
// and a byte-order mark before it is read past.
TEST(PythonModule, DamagedLedgerFailsWithTheReadersOwnError) {
  // Takes the two damaged ledger files, which the script writes as raw bytes because one of them
  // is not valid UTF-8.
  zt::TempDir dir;
  // The C++ raw string hands the \xef escapes on untouched, and Python turns them into bytes.
  // JSONDecodeError has to be caught first: it is a subclass of ValueError, as UnicodeDecodeError
  // is, and the second clause would otherwise take both. The files are closed, and so flushed, as
  // soon as the unnamed file object is dropped, before the ledger is read.
  const auto r = zt::run_python(R"py(
import json, os, sys
import ethology_engine as e
for name, data in (("bom.json", b'\xef\xbb\xbf{"a": 1'), ("bytes.json", b'\xef\xbb\xbf{"a": "\xff"}')):
    path = os.path.join(sys.argv[1], name)
    open(path, "wb").write(data)
    try:
        e.read_ethogram_ledger(ledger_path=path)
    except json.JSONDecodeError as x:
        print(name, "JSONDecodeError", x)
    except ValueError as x:
        print(name, type(x).__name__, x)
)py",
                                {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Both positions are counted after the byte-order mark. The text {"a": 1 has 7 characters, so
  // the reader misses its comma at char 7, column 8. In the second file the bad byte follows the 7
  // bytes of {"a": " and is at position 7, where counting the mark would give 10.
  EXPECT_EQ(r.out,
            "bom.json JSONDecodeError Expecting ',' delimiter: line 1 column 8 (char 7)\n"
            "bytes.json UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 7: invalid start byte\n");
}

// Examples are cut and read as Python cuts and reads the episode list.
TEST(PythonModule, EpisodeExamplesTakeTheEpisodesOwnValues) {
  // A tuple as startSec shows that the value is handed on as it is, since a conversion to a number
  // would fail and a copy would not be the same object. The limit behaves as the end of a slice:
  // 2**70 takes all three episodes, -1 drops the last and leaves two, and 0 gives an empty list.
  const auto r = zt::run_python(R"py(
import ethology_engine as e
start = (1, 2)
eps = [{"startFrame": 1, "endFrame": 3, "startSec": start, "endSec": 0.5, "label": "x"}] * 3
got = e.examples_from_episodes("t", eps)
print(len(got), list(got[0]), got[0]["startSec"] is start, len(e.examples_from_episodes(None, eps, 2**70)))
print(len(e.examples_from_episodes("t", eps, -1)), e.examples_from_episodes("t", eps, 0))
for bad in ([{"startFrame": 1}], [[1, 2, 3, 4]]):
    try:
        e.examples_from_episodes("t", bad)
    except (KeyError, TypeError) as x:
        print(type(x).__name__, x)
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The first bad episode has a startFrame and nothing else, so the KeyError naming endFrame also
  // fixes the reading order. The second is a list, and indexing it by a text key gives Python's
  // own TypeError.
  EXPECT_EQ(r.out,
            "3 ['trackId', 'startFrame', 'endFrame', 'startSec', 'endSec'] True 3\n2 []\n"
            "KeyError 'endFrame'\nTypeError list indices must be integers or slices, not str\n");
}

// Generators, iterators, a range, a map and an empty tuple each reach a summary once. A function
// that needs a mean before it can measure spread must therefore gather its input first, because a
// generator is used up after one pass.
TEST(PythonModule, SummariesReadAnyIterableOfNumbers) {
  const auto r = zt::run_python(R"py(
import ethology_engine as e
print(e.mean_value(x for x in [1, 2, 4]), repr(e.median_value(iter([3, 1, 2]))), e.std_value(range(2, 4)),
      e.cohen_d((v for v in (1, 2, 3)), map(float, (3, 4, 5))), e.mean_value(()))
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The mean 7 / 3 is rounded to six digits, and an empty input gives 0.0. The two spreads differ:
  // std_value of 2 and 3 divides by n and gives 0.5, where n - 1 would give about 0.707. cohen_d
  // divides by n - 1: both groups then have variance 1, so (2 - 4) / 1 = -2.0.
  EXPECT_EQ(r.out, "2.333333 2 0.5 -2.0 0.0\n");
}

// The count and the limit are Python integers of any size, so values past 64 bits must be brought
// into range and not wrap or raise. The last call uses keywords, which fixes the three parameter
// names.
TEST(PythonModule, KMeansTakesAnyWholeNumberForItsCountAndLimit) {
  const auto r = zt::run_python(R"py(
import ethology_engine as e
v = [[0.0], [1.0], [9.0]]
print(e.train_kmeans(v, 2**70), e.train_kmeans(v, -2**70, 0), e.train_kmeans(v, 2, -2**70))
print(e.train_kmeans(normalized_vectors=v, cluster_count=2, max_iterations=2**64))
)py");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // A huge count is cut to the number of vectors, 3, and a hugely negative one is raised to 1,
  // whose center is the mean 10 / 3 even with a limit of 0. With two clusters and a negative limit
  // no round runs: the labels stay -1 and the centers are the starting vectors 0.0 and 9.0. With
  // rounds allowed, 0.0 and 1.0 share the center 0.5 and 9.0 stands alone.
  EXPECT_EQ(r.out,
            "([0, 1, 2], [[0.0], [1.0], [9.0]]) ([0, 0, 0], [[3.3333333333333335]]) ([-1, -1, -1], [[0.0], [9.0]])\n"
            "([0, 0, 1], [[0.5], [9.0]])\n");
}

// A broken catalog fails as json.load(open(path, encoding="utf-8")) does and
// is never taken for a fresh one.
TEST(PythonModule, UnreadableCatalogFailsWithTheReadersOwnError) {
  zt::TempDir dir;
  // A path that does not exist gives a fresh catalog, so a damaged file must not be treated the
  // same way: the next write would replace the patterns it still holds. One except clause is
  // enough here, as both reader errors are ValueErrors and the printed type name tells them apart.
  const auto r = zt::run_python(R"py(
import json, os, sys
import ethology_engine as e
for name, data in (("bom.json", b'\xef\xbb\xbf{}'), ("cut.json", b'{"patterns": ['), ("bytes.json", b'{"a": "\xff"}')):
    path = os.path.join(sys.argv[1], name)
    open(path, "wb").write(data)
    try:
        e.read_catalog(path)
    except ValueError as x:
        print(name, type(x).__name__, x)
)py",
                                {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Unlike the ethogram ledger, the catalog is read without skipping a byte-order mark, so an
  // otherwise valid {} fails at char 0. The cut text {"patterns": [ is 14 characters long, and the
  // reader looks for a value at char 14, column 15.
  EXPECT_EQ(r.out,
            "bom.json JSONDecodeError Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)\n"
            "cut.json JSONDecodeError Expecting value: line 1 column 15 (char 14)\n"
            "bytes.json UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 7: invalid start byte\n");
}

// A model file the file system refuses raises what open(target, "w") or
// os.makedirs raises for it: the errno's own OSError naming the target or the
// folder, not the temporary sibling the write goes through.
TEST(PythonModule, RefusedWritesRaiseWhatOpenRaisesForTheTarget) {
  zt::TempDir dir;
  // For each case Python's own call on the refused path runs first and supplies the expected
  // error; it fails as well, so it leaves nothing behind that could alter the second attempt. The
  // refusals come from the kind of path: a folder as target, a project without its behavior-models
  // folder, and a plain file where a folder is needed. No permission bits are involved, so the
  // result does not depend on the user running the test. In the second case the error names the
  // project's own copy, m1.json, and not the given target.
  const auto r = zt::run_python(R"py(
import os, sys
import ethology_engine as e
root = sys.argv[1]
os.makedirs(os.path.join(root, "a folder"))
os.makedirs(os.path.join(root, "project"))
copy = os.path.join(root, "project", ".zorvela", "behavior-models", "m1.json")
open(os.path.join(root, "a file"), "w").close()
for project, target, refused, call in [
        (None, os.path.join(root, "a folder"), os.path.join(root, "a folder"), open),
        (os.path.join(root, "project"), os.path.join(root, "elsewhere", "m.json"), copy, open),
        (None, os.path.join(root, "a file", "m.json"), os.path.join(root, "a file"), os.makedirs),
        (None, os.path.join(root, "a file", "deeper", "m.json"), os.path.join(root, "a file", "deeper"), os.makedirs),
]:
    try:
        call(refused, "w") if call is open else call(refused, exist_ok=True)
    except OSError as err:
        expected = err
    try:
        e.write_behavior_model(project, target, {"modelId": "m1", "prototypes": []})
    except OSError as err:
        assert type(err) is type(expected) and str(err) == str(expected), (err, expected)
        assert err.errno == expected.errno and err.filename == refused, err.filename
    else:
        raise AssertionError(target)
print("ok")
)py",
                                {dir.str()});
  // A write that succeeds against expectation reaches the else branch, whose AssertionError
  // carries the target path, so the message shown here says which of the four cases went wrong.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}
