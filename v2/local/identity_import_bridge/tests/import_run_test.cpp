// The whole identity import as the job script and the pipeline command line call it.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

// Runs the complete identity import from Python and compares the printed track, status and
// manifest with exact text. This shared prelude writes a three-frame video at 25 frames a second
// and defines the paths and helpers the scripts use. It has to follow job_folder_names_python(),
// which supplies STATUS_FILE and CONTROL_FILE, and it expects the temporary folder as its first
// argument. A script places a tool's output beside the video, builds a job with task(), starts it
// with run() and reads back the files that result. clear() empties the video folder except for the
// video, deepest entries first, because a folder can be removed only once it is empty.
const char* kSetUp = R"(
import json, os, pathlib, sys, zipfile
import cv2, numpy as np
import identity_import_bridge as ii
d = pathlib.Path(sys.argv[1])
(d / "videos").mkdir()
video = d / "videos" / "trial1.avi"
w = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"MJPG"), 25.0, (32, 24))
for i in range(3):
    w.write(np.full((24, 32, 3), i * 40, np.uint8))
w.release()
status = d / STATUS_FILE
manifest = d / "job" / "analysis_manifest.json"
def task(tool, **extra):
    t = {"video_path": str(video), "video_ident": "trial1", "project_ident": "projA", "tracker_profile_id": " fish ",
         "external_tool_plan_json": json.dumps({"slots": [{"taskSlot": "identity_tracking", "mode": "selected",
                                                           "selectedToolId": tool}]})}
    t.update(extra)
    return t
def run(t, manifest_path=manifest):
    return ii.run_external_identity_import(task_data=t, status_file=status, control_file=d / CONTROL_FILE,
                                           v2_root=d / "v2", analysis_manifest_path=manifest_path)
track = d / "v2" / "tracks" / "projA" / "trial1.track"
def clear():
    for f in (d / "videos").iterdir():
        if f.is_dir():
            for g in sorted(f.rglob("*"), reverse=True):
                g.unlink() if g.is_file() else g.rmdir()
            f.rmdir()
        elif f.name != "trial1.avi":
            f.unlink()
)";

// Takes four kinds of output through the import in one script: a NumPy trajectory file, a folder
// of one-fish archives, a single such archive and a CSV table. The cases share the job folder, so
// clear() runs before each, and the manifest is deleted after each to keep entries of one run out
// of the next.
TEST(IdentityImportRun, ImportsEachToolsOutput) {
  zorvela::testing::TempDir dir;
  // The inputs are small enough to count by hand. The first trajectory has 6 frames for one
  // identity and 3 for the other, the rest being NaN. The folder holds fish with 2 and 3 points,
  // their frame numbers stored as int32 and float32. The table counts from 0 and leaves one score
  // empty. The first case alone names its file through the tool settings and adds the benchmark
  // requests, whose manifest keys are then checked; it also has identity_audit read the written
  // track.
  auto r = zorvela::testing::run_python((zorvela::testing::job_folder_names_python() + kSetUp) + R"(
import identity_audit
bench = json.dumps({"runId": "run-3", "expectedToolIds": ["idtrackerai", "trex", "dreem"]})
def idtracker():
    (d / "videos" / "session" / "trajectories").mkdir(parents=True)
    t = np.full((6, 2, 2), np.nan)
    t[:, 0] = [[10.0 + i, 20.0] for i in range(6)]
    t[1:4, 1] = [[30.0, 40.0 + i] for i in range(3)]
    np.save(d / "videos" / "session" / "trajectories" / "without_gaps.npy",
            {"trajectories": t, "frames_per_second": 25}, allow_pickle=True)
def trex_folder():
    (d / "videos" / "trex").mkdir()
    np.savez(d / "videos" / "trex" / "a_fish0.npz", **{"X#wcentroid": np.array([1.0, 2.0]),
             "Y#wcentroid": np.array([3.0, 4.0]), "frame": np.array([5, 6], np.int32)})
    np.savez(d / "videos" / "trex" / "b_fish1.npz", **{"X#wcentroid": np.array([1.0, 2.0, 3.0]),
             "Y#wcentroid": np.array([3.0, 4.0, 5.0]), "frame": np.array([5, 6, 8], np.float32)})
def trex_file():
    np.savez(d / "videos" / "trial1_trex.npz", X=np.array([1.5]), Y=np.array([2.5]), frame=np.array([4.0]))
def dreem():
    (d / "videos" / "trial1.identities.csv").write_text("frame,track,x,y,score\n0,a,1,2,0.87\n1,a,2,3,\n1,b,9,9,1\n")
session = str(d / "videos" / "session" / "trajectories" / "without_gaps.npy")
config = json.dumps({"toolSettings": [{"toolId": "idtrackerai", "importPath": session}]})
cases = [("idtrackerai", idtracker, {"external_identity_benchmark_execution_request_json": bench,
                                     "external_tool_config_json": config,
                                     "body_state_enrichment_benchmark_execution_request_json": bench}),
         ("trex", trex_folder, {}), ("trex", trex_file, {}), ("dreem", dreem, {})]
for tool, make, extra in cases:
    clear()
    make()
    print(run(task(tool, **extra)))
    doc = json.loads(track.read_text(encoding="utf-8"))
    print(list(doc)[:9], doc["importFormat"], doc["primaryIdentityId"], [e["identityId"] for e in doc["identities"]])
    print(json.dumps(doc["track_data"][0]))
    s = json.loads(status.read_text())
    print(s["status"], s["frames"], s["message"], list(s)[-2:])
    m = json.loads(manifest.read_text())
    print(list(m["external_identity_import"].values())[2:])
    print(m["body_state_telemetry"]["executionMode"], m["body_state_telemetry"]["detail"])
    if tool == "idtrackerai":
        print(all(k in m for k in ["analysis_kind", "created_at", "engine", "engine_contract_version", "project_id",
              "video_id", "tracker_profile_id", "source_video", "external_tool_config", "external_tool_plan",
              "external_identity_run_request", "external_identity_benchmark_request", "body_state_enrichment_runtime",
              "body_state_enrichment_run_request", "body_state_enrichment_benchmark_request",
              "body_state_enrichment_benchmark_execution_request", "artifacts", "external_identity_import"]),
              m["artifacts"]["identity_import_source_path"] == session, m["tracker_profile_id"], m["engine"])
        print([(e["toolId"], e["resultStatus"], e["detail"]["artifactFormat"]) for e in m["identity_bench_ledger"]["entries"]])
        report = identity_audit.analyze_identity_track_file(track)
        print(report["observedIdentityCount"], report["frameSpan"]["frameCount"])
    manifest.unlink()
)",
                                        {dir.str()});
  // Fatal, because after a failed script the comparison below would only repeat the failure
  // without the Python error text.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first nine keys of the track file in their written order, the same for every tool. The two
  // track lists that follow are left out, since they are checked through their contents.
  const std::string keys =
      "['format', 'recordingId', 'experimentId', 'relativePath', 'createdAt', 'sourceToolId', "
      "'importFormat', 'selectionStrategy', 'primaryIdentityId']";
  // Builds the expected first row as json.dumps prints it, with spaces after colons and commas.
  // The head carries frame, time and position, the tail what depends on tool and identity; the
  // constant columns between them are written once here.
  auto row = [](const char* head, const char* tail) {
    return std::string("{\"num\": ") + head +
           ", \"x_zone\": 0, \"y_zone\": 0, \"z_score\": 0, \"area\": 0, \"poza\": \"identity_track\", " + tail + "\n";
  };
  // Times use the video's 25 frames a second, not the fallback of 30: frame 5 gives (5 - 1) / 25 =
  // 0.16 and frame 4 gives 0.12. The table's frames 0 and 1 become 1 and 2, so its first time is
  // 0.0, and its score 0.87 is written as "0.8700". The primary identity is the one with most
  // rows, fish_1 with 3 against 2. The status reports the rows of that identity as its frames.
  // trial1_trex has no "fish" in its name and keeps the whole stem as id. The profile " fish "
  // arrives trimmed in the manifest.
  EXPECT_EQ(
      r.out,
      "idtrackerai\n" + keys + " numpy_trajectories identity_1 ['identity_1', 'identity_2']\n" +
          row("1, \"time\": 0.0, \"x\": 10.0, \"y\": 20.0",
              "\"accuracy\": \"\", \"detection\": \"idtrackerai\", \"tail_points_x\": \"\", \"tail_points_y\": \"\", "
              "\"coord_x\": 10.0, \"coord_y\": 20.0, \"identity_id\": \"identity_1\", \"identity_source_tool\": "
              "\"idtrackerai\", \"identity_track_rank\": 1, \"identity_track_length\": 6, "
              "\"identity_track_count_estimate\": 2, \"identity_import_format\": \"numpy_trajectories\"}") +
          "completed 6 Imported 2 identities from idtrackerai; primary track identity_1 "
          "['external_identity_import', 'updated_at']\n"
          "['numpy_trajectories', 'identity_1', 6, 2, {'identity_1': 6, 'identity_2': 3}, "
          "'max_rows_then_first_identity', 6, 25.0, 'zorvela-track-v1-multi']\n"
          "external_identity_import {'importFormat': 'numpy_trajectories', 'selectedIdentityId': 'identity_1', "
          "'selectedIdentityLength': 6, 'identityCount': 2}\n"
          "True True fish idtrackerai\n"
          "[('idtrackerai', 'imported', 'zorvela-track-v1-multi')]\n"
          "2 6\n"
          "trex\n" +
          keys + " trex_npz_directory fish_1 ['fish_0', 'fish_1']\n" +
          row("5, \"time\": 0.16, \"x\": 1.0, \"y\": 3.0",
              "\"accuracy\": \"\", \"detection\": \"trex\", \"tail_points_x\": \"\", \"tail_points_y\": \"\", "
              "\"coord_x\": 1.0, \"coord_y\": 3.0, \"identity_id\": \"fish_1\", \"identity_source_tool\": \"trex\", "
              "\"identity_track_rank\": 1, \"identity_track_length\": 3, \"identity_track_count_estimate\": 2, "
              "\"identity_import_format\": \"trex_npz_directory\"}") +
          "completed 3 Imported 2 identities from trex; primary track fish_1 ['external_identity_import', "
          "'updated_at']\n"
          "['trex_npz_directory', 'fish_1', 3, 2, {'fish_0': 2, 'fish_1': 3}, 'max_rows_then_first_identity', 3, "
          "25.0, 'zorvela-track-v1-multi']\n"
          "external_identity_import {'importFormat': 'trex_npz_directory', 'selectedIdentityId': 'fish_1', "
          "'selectedIdentityLength': 3, 'identityCount': 2}\n"
          "trex\n" +
          keys + " trex_npz_individual trial1_trex ['trial1_trex']\n" +
          row("4, \"time\": 0.12, \"x\": 1.5, \"y\": 2.5",
              "\"accuracy\": \"\", \"detection\": \"trex\", \"tail_points_x\": \"\", \"tail_points_y\": \"\", "
              "\"coord_x\": 1.5, \"coord_y\": 2.5, \"identity_id\": \"trial1_trex\", \"identity_source_tool\": "
              "\"trex\", \"identity_track_rank\": 1, \"identity_track_length\": 1, "
              "\"identity_track_count_estimate\": 1, \"identity_import_format\": \"trex_npz_individual\"}") +
          "completed 1 Imported 1 identities from trex; primary track trial1_trex "
          "['external_identity_import', 'updated_at']\n"
          "['trex_npz_individual', 'trial1_trex', 1, 1, {'trial1_trex': 1}, 'max_rows_then_first_identity', 1, "
          "25.0, 'zorvela-track-v1-multi']\n"
          "external_identity_import {'importFormat': 'trex_npz_individual', 'selectedIdentityId': 'trial1_trex', "
          "'selectedIdentityLength': 1, 'identityCount': 1}\n"
          "dreem\n" +
          keys + " long_format_csv a ['a', 'b']\n" +
          row("1, \"time\": 0.0, \"x\": 1.0, \"y\": 2.0",
              "\"accuracy\": \"0.8700\", \"detection\": \"dreem\", \"tail_points_x\": \"\", \"tail_points_y\": \"\", "
              "\"coord_x\": 1.0, \"coord_y\": 2.0, \"identity_id\": \"a\", \"identity_source_tool\": \"dreem\", "
              "\"identity_track_rank\": 1, \"identity_track_length\": 2, \"identity_track_count_estimate\": 2, "
              "\"identity_import_format\": \"long_format_csv\"}") +
          "completed 2 Imported 2 identities from dreem; primary track a ['external_identity_import', 'updated_at']\n"
          "['long_format_csv', 'a', 2, 2, {'a': 2, 'b': 1}, 'max_rows_then_first_identity', 2, 25.0, "
          "'zorvela-track-v1-multi']\n"
          "external_identity_import {'importFormat': 'long_format_csv', 'selectedIdentityId': 'a', "
          "'selectedIdentityLength': 2, 'identityCount': 2}\n");
}

// Tests what a failing import leaves behind. After every attempt the script prints the error, then
// the status value or "-" if there is no status file, then whether a track and a manifest exist.
TEST(IdentityImportRun, BadInputLeavesItsFiles) {
  zorvela::testing::TempDir dir;
  // attempt() first removes the status, track and manifest, so whatever is found afterwards comes
  // from that attempt alone. The optional setup runs after clear(), which would otherwise delete
  // the file it writes. The evil() input pickles an object whose rebuilding would create the file
  // "ran"; the script looks for that file right after the attempt. truncated() keeps 300 bytes of
  // an array that needs 100 * 2 * 2 * 8 = 3200.
  auto r = zorvela::testing::run_python((zorvela::testing::job_folder_names_python() + kSetUp) + R"(
def attempt(t, setup=None):
    for f in (status, track, manifest):
        if f.exists():
            f.unlink()
    clear()
    if setup:
        setup()
    try:
        run(t)
        print("no error")
    except Exception as e:
        print(type(e).__name__, str(e).replace(str(d), "D"))
    print(" ", json.loads(status.read_text())["status"] if status.exists() else "-", track.exists(), manifest.exists())
def write(name, data):
    return lambda: (d / "videos" / name).write_bytes(data)
def npz_without_trajectories():
    np.savez(d / "videos" / "trial1.npz", a=np.ones(3))
def notes_zip():
    with zipfile.ZipFile(d / "videos" / "trial1.npz", "w") as z:
        z.writestr("readme.txt", "hello")
def evil():
    class Call:
        def __reduce__(self):
            return (os.system, ("touch " + str(d / "ran"),))
    np.save(d / "videos" / "trial1.npy", np.array([Call()], dtype=object), allow_pickle=True)
def truncated():
    np.save(d / "videos" / "trial1.npy", np.ones((100, 2, 2)))
    raw = (d / "videos" / "trial1.npy").read_bytes()
    (d / "videos" / "trial1.npy").write_bytes(raw[:300])
attempt({"video_path": str(video)})
attempt(task("trex", video_path="  "))
attempt(task("trex", video_path=str(d / "nope.mp4")))
attempt(task("dreem"))
attempt(task("idtrackerai"), npz_without_trajectories)
attempt(task("idtrackerai"), notes_zip)
attempt(task("idtrackerai"), evil)
print(" ran:", (d / "ran").exists())
attempt(task("idtrackerai"), truncated)
attempt(task("dreem"), write("trial1.json", b'\xef\xbb\xbf[{"id": "a", "x": 1, "y": 1}]'))
attempt(task("dreem"), write("trial1.csv", b"frame,id,x,y\n" + b"1,a,1,1\n" * 3000 + b"2,\xff,1,1\n"))
attempt(task("dreem"), write("trial1.csv", b"frame,id,x,y\n1,,1,1\n"))
attempt(task("dreem", project_ident="../x"), write("trial1.csv", b"frame,id,x,y\n1,a,1,1\n"))
)",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Shared end of the two messages about an unsupported format. It includes the status line that
  // follows them, since both cases fail at the same stage. A JSON file with a byte order mark and
  // a table whose one row has no id both end here: neither yields usable rows.
  const std::string unsupported_tail =
      ". Current adapter supports long-format CSV, JSON arrays with frame/identity/x/y columns, identity-continuity "
      "numpy .npy/.npz trajectory arrays shaped like frames x identities x coordinates, and per-fish NPZ exports or "
      "directories.\n  running False False\n";
  // A "-" marks errors raised before the status file is written: no selected tool, a blank or
  // missing video path, no result file, a bad project id. Errors from reading the result file come
  // later and leave the status at "running", so a caller cannot take that value as a sign of a
  // live import. No case leaves a track or a manifest. The undecodable byte sits behind a 13-byte
  // header, 3000 rows of 8 bytes and "2,": 13 + 24000 + 2 = 24015. Its position counts from the
  // start of the file.
  EXPECT_EQ(r.out,
            "RuntimeError No supported identity import lane is selected.\n  - False False\n"
            "RuntimeError task_data.video_path is required for identity import.\n  - False False\n"
            "RuntimeError Video file not found for identity import: D/nope.mp4\n  - False False\n"
            "RuntimeError Could not resolve imported identity file for dreem. Set an import path in project tool "
            "settings or place an exported identity file near the video.\n  - False False\n"
            "RuntimeError No trajectory-like array found in trial1.npz.\n  running False False\n"
            "RuntimeError No trajectory-like array found in trial1.npz.\n  running False False\n"
            "RuntimeError Cannot read NumPy array from trial1.npy: pickled content that is not plain data\n"
            "  running False False\n"
            " ran: False\n"
            "RuntimeError Cannot read NumPy array from trial1.npy: the file holds fewer elements than its shape needs\n"
            "  running False False\n"
            "RuntimeError Unsupported identity import format: trial1.json" +
                unsupported_tail +
                "UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 24015: invalid start byte\n"
                "  running False False\n"
                "RuntimeError Unsupported identity import format: trial1.csv" +
                unsupported_tail + "ValueError invalid project_ident: ../x\n  - False False\n");
}

}  // namespace

// The video path and a configured result folder are paths as pathlib makes
// them: repeated and trailing separators and "." parts are gone from every
// text that names them, and "trex//" names the folder "trex".
TEST(IdentityImportRun, PathsAreReadAsPathlibReadsThem) {
  zorvela::testing::TempDir dir;
  // The configured folder ends in two slashes, and the video path has a double slash and a "."
  // part. The first run succeeds, so the cleaned paths can be read from the manifest. Then the one
  // archive is overwritten with bytes that are no archive: the second run fails while reading, and
  // the status file still holds the message written before that. The last path names no existing
  // file, so its cleaned form appears in the error text.
  auto r = zorvela::testing::run_python((zorvela::testing::job_folder_names_python() + kSetUp) + R"(
(d / "videos" / "trex").mkdir()
fish = d / "videos" / "trex" / "a_fish0.npz"
np.savez(fish, **{"X#wcentroid": np.array([1.0, 2.0]), "Y#wcentroid": np.array([3.0, 4.0]),
         "frame": np.array([5, 6], np.int32)})
config = json.dumps({"toolSettings": [{"toolId": "trex", "importPath": str(d / "videos" / "trex") + "//"}]})
t = task("trex", video_path=str(d) + "/videos//./trial1.avi", external_tool_config_json=config)
run(t)
m = json.loads(manifest.read_text())
print(m["artifacts"]["identity_import_source_path"].replace(str(d), "D"), m["source_video"]["path"].replace(str(d), "D"))
fish.write_bytes(b"not an archive")
try:
    run(t)
except Exception:
    print(json.loads(status.read_text())["message"])
try:
    run(task("trex", video_path=str(d) + "//nope/./x.avi"))
except RuntimeError as e:
    print(str(e).replace(str(d), "D"))
)",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The second line depends on the cleaning: the message shows the last part of the configured
  // path, and that is "trex" once the trailing slashes are gone. The temporary folder is printed
  // as D, which keeps the text the same from run to run.
  EXPECT_EQ(r.out,
            "D/videos/trex D/videos/trial1.avi\n"
            "Importing trex identity output from trex...\n"
            "Video file not found for identity import: D/nope/x.avi\n");
}
