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

// The steps build on one another, so their order matters: a catalog is saved before it is read and
// used for detection, and the model m1 is trained before it is listed, applied, grouped, renamed
// and validated. Of the four tracks, fish0 and fish2 follow the busy pattern and fish1 and fish3
// the calm one, since an odd index picks calm. The groups A and B are split the same way, so they
// differ in behaviour.
TEST(AgentPython, EveryFamilyLeavesItsFilesWhereTheyBelong) {
  zt::TempDir dir;
  // Several requests pass values in loose forms on purpose. A maxEpisodes of "12.5" must act as
  // 12, a saveCatalog of "false" still saves, blanks around catalogPath are dropped, and the
  // backslash in out\d.json becomes a slash. A discovery without saveCatalog must leave the
  // project folder empty. The detection written to out/d.json lies outside the usual folder, so
  // the list that follows counts 1 output and not 2.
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

group = run(command="behavior.group.compare", track_files_a=tracks[:2], track_files_b=tracks[2:],
            window_sec=1.0, step_sec=0.5, n_clusters=2)
assert group.get("ok") is not False, group
short = run(command="behavior.group.x", track_files_a=[], track_files_b=tracks)
assert short["ok"] is False and short["error"]

frames = tree(project)
assert ".zorvela/behavior-patterns/catalog.json" in frames
assert ".zorvela/behavior-patterns/detections.json" in frames
assert ".zorvela/behavior-models/m1.json" in frames and ".zorvela/behavior-models/latest.json" in frames
assert any(f.startswith(".zorvela/behavior-models/group-patterns/group-patterns-m1-") for f in frames)
assert not any(f.endswith(".tmp") for f in frames), frames
print("ok")
)py";
  // The temporary folder reaches the script as sys.argv[1]. A failed Python assert ends the
  // process with a status other than 0, and its traceback is shown through r.err.
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The script prints ok as its last step, so this also catches one that stopped early with status
  // 0.
  EXPECT_EQ(r.out, "ok\n");
}

// Requests that need a Python module this build does not have must fail with Python's own
// ModuleNotFoundError, and the message must name that module. The helper refused() joins the
// exception's type name and its text, so both are compared, and it raises if the request succeeds.
TEST(AgentPython, ModulesNotInThisBuildFailByName) {
  zt::TempDir dir;
  // The dataset.create request fails later than the others: it writes its input document first and
  // then looks for keypoint_corpus. That is why exactly one file is expected in build-inputs after
  // the failure. The script does not make the project folder, so the command has to. The name " My
  // Set #2 " becomes the prefix my-set-2-, and the document must keep its key order and end with a
  // newline.
  const std::string script = std::string(kHelpers) + R"py(
base = pathlib.Path(sys.argv[1])
track = write(base / "t.json", rows_of([([1.0] * 50, False)]))
p = str(base / "project")
cases = [
    (dict(command="behavior.analyzers.run", analyzer_id="hmm"), "ModuleNotFoundError: No module named 'analysis_registry'"),
    (dict(command="fish_pose.models.list"), "ModuleNotFoundError: No module named 'keypoint_net'"),
    (dict(command="fish_pose.model.apply", trackFile=track, projectPath=p),
     "ModuleNotFoundError: No module named 'keypoint_net'"),
    (dict(command="fish_pose.dataset.read"), "ModuleNotFoundError: No module named 'keypoint_annotator'"),
    (dict(command="fish_pose.dataset.create", projectPath=p, rows=[{"source": "v.avi"}], datasetName=" My Set #2 ",
          projectId="p9"), "ModuleNotFoundError: No module named 'keypoint_corpus'"),
]
for request, want in cases:
    got = refused(**request)
    assert got == want, (request, got)
inputs = list((base / "project/.zorvela/keypoint/build-inputs").iterdir())
assert len(inputs) == 1 and inputs[0].name.startswith("my-set-2-") and inputs[0].suffix == ".json", inputs
doc = json.loads(inputs[0].read_text(encoding="utf-8"))
assert list(doc) == ["schema", "createdAt", "projectId", "rows"] and doc["projectId"] == "p9"
assert doc["schema"] == "zorvela-keypoint-project-input-v1" and inputs[0].read_text().endswith("}\n")
print("ok")
)py";
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Reached by the script only when the messages and the written document were as expected.
  EXPECT_EQ(r.out, "ok\n");
}

// Two agent processes saving discoveries into one catalog at the same time,
// each track with a zone pattern of its own: none of them may be lost.
TEST(AgentPython, ConcurrentCatalogSavesKeepBothSets) {
  zt::TempDir dir;
  // The eight zone points cover a three by three grid without its centre, and each track stays at
  // one of them. The two children take the tracks with even and odd index, four each. They wait
  // for the file go, checking every millisecond, and the 0.3 seconds before it appears give both
  // time to import the module, so their saves overlap. A save that read the catalog before the
  // other process wrote it, and wrote it back afterwards, would drop the other's patterns. The
  // sets must be equal, so a pattern too many fails as well.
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
  // The script waits for both children and checks their statuses itself, so a failure in either
  // one shows here as a status other than 0.
  const auto r = zt::run_python(script, {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}
