// Supervised labels, the ethogram ledger, the queue and the dashboard through
// the real interpreter, on generated tracks whose labels cover chosen seconds.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace zt = zorvela::testing;

namespace {

// Periods of pause, cruise, pause and burst at 32 frames per second, speeds
// and lengths varied a little; returns the planted (start, end) seconds.
const char* kTracks = R"py(
import json, os, random, subprocess, sys
import ethology_engine as e

FPS = 32.0

def write_track(path, periods, seed):
    rng = random.Random(seed)
    rows, frame, x, d = [], 0, 300.0, 1.0
    planted = {"dart": [], "glide": [], "rest": [], "hover": []}
    def stretch(n, step):
        nonlocal frame, x, d
        d = -d
        for _ in range(n):
            frame += 1
            x += d * step
            rows.append({"num": frame, "time": (frame - 1) / FPS, "x": x, "y": 200.0, "x_zone": 50.0, "y_zone": 50.0})
    for _ in range(periods):
        n_c, n_b = 60 + rng.randint(-5, 5), 20 + rng.randint(-3, 3)
        planted["rest"].append((frame / FPS, (frame + 39) / FPS))
        stretch(40, 0.0)
        planted["glide"].append((frame / FPS, (frame + n_c - 1) / FPS))
        stretch(n_c, 1.5 + rng.uniform(-0.2, 0.2))
        planted["hover"].append((frame / FPS, (frame + 29) / FPS))
        stretch(30, 0.0)
        planted["dart"].append((frame / FPS, (frame + n_b - 1) / FPS))
        stretch(n_b, 20.0 + rng.uniform(-3.0, 3.0))
    with open(path, "w") as f:
        json.dump(rows, f)
    return planted

def covered(interval, spans):
    s, t = interval
    return any(min(t, b) - max(s, a) >= 0.5 * (t - s) for a, b in spans)
)py";

}  // namespace

// Each of the six tracks carries 24 accepted records, so labelRecordCount must be 144 while the
// list holds 145. The extra one is rejected and spans seconds 0 to 99 of fish1, past the end of
// its roughly 28-second track, so it would cover that whole track as "dart" if its status were
// ignored. Record ids such as dart-0 repeat on the other tracks; the trackId tells them apart.
TEST(LabelsPython, TrainSaveReadAndDetectWithEvidenceAndTheHoldoutMatchesSklearn) {
  zt::TempDir dir;
  // kTracks supplies the imports, write_track and covered. The script recomputes the hold-out from
  // the model's own means, deviations and centres: features are normalised, the nearest centre is
  // taken, and 1 / (1 + distance) is held against the frozen minScore, below which the answer is
  // "unmatched". A zero deviation becomes 1 so that a constant feature does not divide by zero.
  // The label "hover" exists only on fish4, the held-out unit T4::S4, so it has no prototype and
  // must show in the confusion as a true label that no prediction can hit.
  const std::string script = std::string(kTracks) + R"py(
import numpy as np
from sklearn.metrics import accuracy_score, confusion_matrix

project = sys.argv[1]
files, ids, records, metadata = [], [], [], {}
for i in range(6):
    path = os.path.join(project, "fish%d.json" % i)
    planted = write_track(path, 6, i)
    files.append(path); ids.append("fish%d" % i)
    metadata["fish%d" % i] = {"tankId": "T%d" % i, "subjectId": "S%d" % i}
    for label in ("dart", "glide", "rest", "hover"):
        for k, (s, t) in enumerate(planted[label]):
            # the short pauses are "hover" only on the held-out unit: a label no prototype knows
            name = "rest" if label == "hover" and i != 4 else label
            records.append({"trackId": "fish%d" % i, "label": name, "startSec": s, "endSec": t, "id": "%s-%d" % (label, k)})
records.append({"trackId": "fish1", "label": "dart", "startSec": 0, "endSec": 99, "status": "rejected"})

result = e.train_supervised_behavior_label_model({
    "trackFiles": files, "trackIds": ids, "labelRecords": records, "trackMetadataById": metadata,
    "windowEpisodeCount": 1, "modelId": "m1", "saveModel": True, "projectPath": project})
model = result["model"]
assert model["manifestVersion"] == "zorvela-supervised-behavior-label-model-v1"
assert sorted(p["label"] for p in model["labelPrototypes"]) == ["dart", "glide", "rest"]
training = model["training"]
assert training["split"]["testUnitIds"] == ["T4::S4"], training["split"]
assert training["labelRecordCount"] == len(records) - 1
assert training["testLabeledSampleCount"] > 0 and training["cautions"] == []
folder = os.path.join(project, ".zorvela", "behavior-label-models")
saved = open(os.path.join(folder, "m1.json"), encoding="utf-8").read()
assert saved == open(os.path.join(folder, "latest.json"), encoding="utf-8").read()
assert saved == json.dumps(model, indent=2, ensure_ascii=False)
assert result["modelPath"] == os.path.join(os.path.realpath(project), ".zorvela", "behavior-label-models", "m1.json")
back, path = e.read_supervised_behavior_label_model(project, None, None)
assert back == model and path.name == "latest.json"

# the hold-out figures against sklearn on the same held-out samples
samples, _ = e.build_model_samples_for_track(files[4], "fish4", 1)
labeled = e.attach_supervised_labels(samples, e.request_label_records({"labelRecords": records}), 0.5)
keys = training["featureKeys"]
stats = model["featureStats"]
mean = np.array([stats[k]["mean"] for k in keys]); std = np.array([stats[k]["std"] for k in keys])
std[std == 0] = 1.0
X = np.array([[s["featureMap"][k] for k in keys] for s in labeled])
Z = (X - mean) / std
C = np.array([p["centerNormalized"] for p in model["labelPrototypes"]])
dist = np.sqrt(((Z[:, None, :] - C[None, :, :]) ** 2).sum(axis=2))
best = dist.argmin(axis=1)
score = 1.0 / (1.0 + dist[np.arange(len(best)), best])
min_score = training["frozenDetector"]["minScore"]
y_pred = [model["labelPrototypes"][b]["label"] if sc >= min_score else "unmatched" for b, sc in zip(best, score)]
y_true = [s["supervisedLabel"] for s in labeled]
assert "hover" in y_true
holdout = training["holdoutEvaluation"]
assert holdout["sampleCount"] == len(y_true)
assert holdout["matchedSampleCount"] == sum(p != "unmatched" for p in y_pred)
assert holdout["accuracyOnMatchedAndUnmatched"] == round(float(accuracy_score(y_true, y_pred)), 6), holdout
labels = sorted(set(y_true) | set(y_pred))
cm = confusion_matrix(y_true, y_pred, labels=labels)
want = {a: {p: int(cm[i][j]) for j, p in enumerate(labels) if cm[i][j]} for i, a in enumerate(labels) if cm[i].sum()}
assert holdout["confusion"] == want, (holdout["confusion"], want)

# detection on a new track finds the planted darts, with evidence
probe = os.path.join(project, "probe.json")
planted = write_track(probe, 5, 99)
doc = e.detect_supervised_behavior_labels(probe, model)
assert doc["detectionVersion"] == "zorvela-supervised-behavior-label-detection-v1" and doc["trackId"] == "probe"
darts = [(d["startSec"], d["endSec"]) for d in doc["detections"] if d["label"] == "dart"]
assert darts and all(covered(span, planted["dart"]) for span in darts), darts
assert all(covered(span, darts) for span in planted["dart"]), (planted["dart"], darts)
planted["rest"] += planted.pop("hover")
for d in doc["detections"]:
    assert covered((d["startSec"], d["endSec"]), planted[d["label"]]), d
first = doc["detections"][0]
assert first["evidence"] == ["nearest accepted-label prototype " + first["labelPrototypeId"],
                             "normalized distance %.3f" % first["distance"]], first["evidence"]

saved = e.run_agent_command({"command": "behavior.labels.detect", "trackFile": probe, "projectPath": project,
                             "modelId": "m1", "saveDetections": True})["result"]
assert saved["detectionsPath"].startswith(".zorvela/behavior-label-models/detections/probe-m1-")
stored = json.load(open(saved["absoluteDetectionsPath"], encoding="utf-8"))
assert "detectionsPath" not in stored and stored["modelPath"] == saved["modelPath"]
assert stored["detectionCount"] == doc["detectionCount"]
print("ok", len(darts), holdout["accuracyOnMatchedAndUnmatched"])
)py";
  // The folder becomes sys.argv[1]. Darts on the probe track are checked both ways, found spans
  // against planted ones and planted against found, where covered asks that one span take in at
  // least half of the interval. Only after that are the planted "hover" pauses added to "rest",
  // because the model learnt a single name for a pause.
  const auto r = zt::run_python(script, {dir.str()});
  // A failed Python assert ends the interpreter with a non-zero code and a traceback on stderr, so
  // both streams are printed. Stopping here avoids a second failure for the same cause.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Only the prefix is fixed, since the number of darts and the accuracy follow it on the same
  // line.
  EXPECT_EQ(r.out.substr(0, 3), "ok ") << r.out;
}

// The ledger is one JSON document, so an append has to take in what is already there, and two
// overlapping writers without exclusion would lose each other's records. Two child processes
// append 25 records each, a0 to a24 and b0 to b24, and all 50 must be in the file at the end. The
// ids are sorted before comparing because the writes may interleave in any way.
TEST(LabelsPython, LedgerAppendsOfTwoProcessesAllSurvive) {
  zt::TempDir dir;
  // The children run the writer text through sys.executable, the same interpreter as the parent.
  // Afterwards the folder must hold nothing but the ledger, and its text must equal json.dumps
  // with indent 2, so even a trailing newline would fail. In the last step SystemExit is not
  // caught by the except for TypeError, so a write that goes through still ends the script with a
  // failure.
  const std::string script = R"py(
import json, os, subprocess, sys
import ethology_engine as e
project = sys.argv[1]
writer = r'''
import sys, ethology_engine as e
project, prefix = sys.argv[1], sys.argv[2]
for i in range(25):
    e.write_ethogram_ledger({"projectPath": project, "mode": "append", "labelRecords": [
        {"labelRecordId": "%s%d" % (prefix, i), "trackId": "t", "label": prefix, "startSec": i, "endSec": i + 0.5}]})
'''
procs = [subprocess.Popen([sys.executable, "-c", writer, project, p]) for p in ("a", "b")]
assert [p.wait() for p in procs] == [0, 0]
ledger = e.read_ethogram_ledger(project_path=project)
ids = sorted(r["labelRecordId"] for r in ledger["labelRecords"])
assert ids == sorted(["a%d" % i for i in range(25)] + ["b%d" % i for i in range(25)]), ids
assert ledger["summary"]["labelRecordCount"] == 50 and ledger["qc"]["qcVersion"] == "zorvela-behavior-ethogram-ledger-qc-v1"
path = e.default_ethogram_ledger_path(project)
text = path.read_text(encoding="utf-8")
stored = json.loads(text)
assert text == json.dumps(stored, indent=2, ensure_ascii=False)
assert [n for n in os.listdir(path.parent)] == ["ethogram-ledger.json"]  # no temporary file left behind

# A ledger whose top level is no object fails as a TypeError and is left as it was.
path.write_text("[1]", encoding="utf-8")
try:
    e.write_ethogram_ledger({"projectPath": project, "labelRecords": []})
    raise SystemExit("wrote over a broken ledger")
except TypeError:
    pass
assert path.read_text(encoding="utf-8") == "[1]"
print("ok")
)py";
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The whole output is compared, so a stray print fails as well, also one from a child, since the
  // children inherit stdout.
  EXPECT_EQ(r.out, "ok\n");
}

// maxItems is 1000, far more than the track can fill, so a shorter queue can only come from the
// labels. A record on the third planted burst must remove exactly one item and leave no start
// between its ends. Adding a record of fish02 that spans 0 to 1000 then empties the queue of
// fish01: the interval counts whatever trackId the record bears.
TEST(LabelsPython, QueueRanksBurstsFirstAndRecordsOfEveryTrackCount) {
  zt::TempDir dir;
  // Ranking is checked by position: the last burst_swim must stand before the first cruise. The
  // returned queue has a queuePath that the stored file must not contain. The dashboard counts
  // records of other tracks in the same way: without labels its third gate, "ethogram", stands at
  // "warn", and the one record of fish02 turns it to "pass" for fish01.
  const std::string script = std::string(kTracks) + R"py(
project = sys.argv[1]
track = os.path.join(project, "fish01.json")
planted = write_track(track, 6, 7)
queue = e.build_active_learning_queue({"trackFile": track, "maxItems": 1000})
assert queue["queueVersion"] == "zorvela-behavior-active-learning-queue-v1"
labels = [item["episode"]["label"] for item in queue["items"]]
assert "burst_swim" in labels and "cruise" in labels
assert max(i for i, l in enumerate(labels) if l == "burst_swim") < min(i for i, l in enumerate(labels) if l == "cruise"), labels

s, t = planted["dart"][2]
own = [{"trackId": "fish01", "label": "dart", "startSec": s, "endSec": t}]
other = [{"trackId": "fish02", "label": "dart", "startSec": 0.0, "endSec": 1000.0}]
fewer = e.build_active_learning_queue({"trackFile": track, "maxItems": 1000, "labelRecords": own})
starts = [item["startSec"] for item in fewer["items"]]
assert len(starts) == len(labels) - 1 and not any(s <= x <= t for x in starts)
same = e.build_active_learning_queue({"trackFile": track, "maxItems": 1000, "labelRecords": own + other,
                                      "saveQueue": True, "projectPath": project})
assert same["items"] == [] and same["itemCount"] == 0, same["items"]
assert (same["summary"]["existingLabelRecordCount"], same["summary"]["acceptedLabelRecordCount"]) == (2, 2)
stored = json.load(open(same["queuePath"], encoding="utf-8"))
assert "queuePath" not in stored and stored["summary"] == same["summary"]
assert same["queuePath"].endswith(os.path.join(".zorvela", "behavior-labels", "active-learning-queue.json"))

plain = e.build_behavior_qc_dashboard({"trackFile": track})
with_other = e.build_behavior_qc_dashboard({"trackFile": track, "labelRecords": other, "saveDashboard": True,
                                            "projectPath": project})
assert plain["dashboardVersion"] == "zorvela-behavior-qc-dashboard-v1" and plain["gates"][2]["status"] == "warn"
assert (with_other["summary"]["labelRecordCount"], with_other["summary"]["acceptedLabelRecordCount"]) == (1, 1)
assert with_other["gates"][2] == {"id": "ethogram", "status": "pass", "detail": "1 accepted label interval(s)."}
assert with_other["dashboardPath"].endswith(os.path.join(".zorvela", "behavior-qc", "dashboard.json"))
print("ok")
)py";
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// Records that lack a member the step needs fail as indexing a dict does.
TEST(LabelsPython, MalformedSamplesAndRecordsFailAsMissingKeys) {
  // kind turns a call into the type name and text of its exception, or None if it returned. A
  // plain string in the table fixes the type only, a pair fixes the text too; the inner quotes in
  // "'label'" are there because str of a KeyError gives the repr of the key. The last two cases
  // drop one key each from a complete record, so nothing else can be the cause. A call that raises
  // nothing still fails the script, as None either differs from the pair or cannot be indexed.
  const std::string script = R"py(
import ethology_engine as e
def kind(call):
    try:
        call()
    except Exception as err:
        return type(err).__name__, str(err)
    return None
sample = {"sampleId": "s", "trackId": "t", "startSec": 0.0, "endSec": 1.0, "startFrame": 0, "endFrame": 10,
          "stateSequenceLabel": "x", "featureVector": []}
record = {"labelRecordId": "l", "trackId": "t", "label": "a", "startSec": 0.0, "endSec": 1.0}
cases = [(lambda: e.evaluate_frozen_detector_samples([{}], {}, [], 0.5), ("KeyError", "'featureVector'")),
         (lambda: e.evaluate_frozen_detector_samples([5], {}, [], 0.5), "TypeError"),
         (lambda: e.nearest_prototype_for_vector([0.0] * 17, [5]), "TypeError"),
         (lambda: e.evaluate_frozen_detector_samples([{"featureVector": [0.0] * 17}], {}, ["p"], 0.5), "TypeError"),
         (lambda: e.attach_bootstrap_stability([{"prototypeId": "p"}], [{"independentUnitId": "u"}, 5], 1),
          "TypeError"),
         (lambda: e.attach_bootstrap_stability([{"prototypeId": "p"}],
                                               [{"independentUnitId": u} for u in "abc"], 1),
          ("KeyError", "'normalizedVector'")),
         # A prototype that is no record fails before the unit count decides anything.
         (lambda: e.attach_bootstrap_stability([{"prototypeId": "p"}, 5], [], 1), "TypeError"),
         (lambda: e.attach_bootstrap_stability(["p"], [{"independentUnitId": "u"}], 1), "TypeError"),
         (lambda: e.attach_supervised_labels([sample], [{k: v for k, v in record.items() if k != "trackId"}], 0.1),
          ("KeyError", "'trackId'")),
         (lambda: e.attach_supervised_labels([sample], [{k: v for k, v in record.items() if k != "label"}], 0.1),
          ("KeyError", "'label'"))]
for call, want in cases:
    got = kind(call)
    assert (got[0] if isinstance(want, str) else got) == want, (got, want)
print("ok")
)py";
  const auto r = zt::run_python(script);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

// A label file that cannot be read, is no UTF-8 or holds no JSON fails with the
// error open() and json.load raise for it; a byte-order mark is read past.
TEST(LabelsPython, AnUnreadableLabelFileFailsWithTheInterpretersOwnError) {
  zt::TempDir dir;
  // The UTF-8 byte-order mark stands before a list of one usable record, so the count must be 1;
  // Python's JSON parser would reject the mark if it were left in the text.
  zt::write_text(dir / "bom.json", "\xEF\xBB\xBF[{\"label\": \"a\", \"trackId\": \"t\", \"startSec\": 1}]");
  // In UTF-8 the byte E9 opens a three-byte sequence, but a plain quote follows it, so decoding
  // fails before any JSON is parsed.
  zt::write_text(dir / "latin.json", "[\"\xE9\"]");
  // The text ends right after the brace, at offset 2, which Python reports as column 3 because
  // columns count from 1.
  zt::write_text(dir / "cut.json", "[{");
  // kind gives the record count on success and the type with its text on failure. Types are
  // compared with "is": JSONDecodeError and UnicodeDecodeError both derive from ValueError, and a
  // looser check would not tell a syntax error from a decoding one. Joining "." to the folder
  // names the folder itself, hence IsADirectoryError, and the message for a missing file must
  // carry the full path.
  const std::string script = R"py(
import json, os, sys
import ethology_engine as e
d = sys.argv[1]
def kind(name):
    try:
        return len(e.request_label_records({"labelFile": os.path.join(d, name)}))
    except Exception as err:
        return type(err), str(err)
cut = kind("cut.json")
assert cut[0] is json.JSONDecodeError, cut
assert cut[1] == "Expecting property name enclosed in double quotes: line 1 column 3 (char 2)", cut
missing = kind("missing.json")
assert missing[0] is FileNotFoundError and os.path.join(d, "missing.json") in missing[1], missing
assert kind(".")[0] is IsADirectoryError, kind(".")
latin = kind("latin.json")
assert latin[0] is UnicodeDecodeError, latin
assert kind("bom.json") == 1
print("ok")
)py";
  const auto r = zt::run_python(script, {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}
