// The whole import as the job script and the pipeline command line call it.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

const char* kSetUp = R"(
import json, pathlib, sys
import cv2, numpy as np
import pose_import_bridge as p
d = pathlib.Path(sys.argv[1])
(d / "videos").mkdir()
video = d / "videos" / "clip12.avi"
w = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"MJPG"), 25.0, (32, 24))
for i in range(3):
    w.write(np.full((24, 32, 3), i * 40, np.uint8))
w.release()
status = d / STATUS_FILE
manifest = d / "job" / "analysis_manifest.json"
def task(tool, **extra):
    t = {"tracking_backend_id": tool, "video_path": str(video), "video_ident": "clip12",
         "project_ident": "projA", "tracker_profile_id": " fish ",
         "external_tool_config_json": '{"toolSettings": []}'}
    t.update(extra)
    return t
def run(t, manifest_path=manifest):
    return p.run_external_pose_import(task_data=t, status_file=status, control_file=d / CONTROL_FILE,
                                      v2_root=d / "v2", analysis_manifest_path=manifest_path)
track = d / "v2" / "tracks" / "projA" / "clip12.track"
)";

TEST(PoseImportRun, ImportsEachTableLayout) {
  zorvela::testing::TempDir dir;
  auto r = zorvela::testing::run_python((zorvela::testing::job_folder_names_python() + kSetUp) + R"(
bench = json.dumps({"runId": "run-7", "expectedToolIds": ["apt", "deeplabcut"]})
files = {
    "apt": ("clip12.csv", "\ufeffframe,Nose_X,nose_y,nose.x,tail_x,tail_y,tail_likelihood,nose_likelihood\n"
                          "0,99,12.25,10,14,12,0.9,0.85\n1,1,2,3,4,5,,\n"),
    "anipose": ("clip12.csv", "frame,bodypart,x,y,z,track\n1,head,1,2,3,a\n1,tail,3,4,,a\n2,head,5,6,,b\n"),
    "deeplabcut": ("clip12DLC_resnet50.csv",
                   "scorer,DLC,DLC,DLC,DLC,DLC,DLC\nbodyparts,snout,snout,snout,caudal,caudal,caudal\n"
                   "coords,x,y,likelihood,x,y,likelihood\n0,1,2,0.5,3,4,0.5\n1,5,6,1,7,8,1\n"),
}
for tool, (name, text) in files.items():
    for old in (d / "videos").glob("*.csv"):
        old.unlink()
    (d / "videos" / name).write_text(text, encoding="utf-8")
    print(run(task(tool, body_state_enrichment_benchmark_execution_request_json=bench)))
    rows = track.read_text()
    print(rows.split("\", \"")[0])
    s = json.loads(status.read_text())
    print(s["status"], s["frames"], s["message"], list(s)[-2:])
    m = json.loads(manifest.read_text())
    print(m["external_pose_import"]["import_format"], m["external_pose_import"]["mean_point_count"],
          m["external_pose_import"]["fps_assumed"], m["tracker_profile_id"], m["artifacts"]["track_artifact_path"] == str(track))
    print(m["body_state_telemetry"]["executionMode"], m["body_state_telemetry"]["detail"])
    print([(e["toolId"], e["resultStatus"], e["detail"]["frameCount"]) for e in m["body_state_bench_ledger"]["entries"]])
m = json.loads(manifest.read_text())
keys = ["analysis_kind", "created_at", "engine", "engine_contract_version", "project_id", "video_id",
        "tracker_profile_id", "source_video", "external_tool_config", "external_tool_plan",
        "body_state_enrichment_runtime", "body_state_enrichment_run_request", "body_state_enrichment_benchmark_request",
        "body_state_enrichment_benchmark_execution_request", "artifacts", "external_pose_import"]
print(all(k in m for k in keys), list(m["external_pose_import"]) == list(s["external_pose_import"]),
      len(m["external_pose_import"]), m["source_video"]["path"] == str(video), m["external_tool_config"])
# Without a manifest path nothing is created; the status still carries the block.
manifest.unlink()
for old in (d / "videos").glob("*.csv"):
    old.unlink()
(d / "videos" / "clip12.csv").write_text(files["anipose"][1])
print(run(task("anipose"), None), manifest.exists(), "external_pose_import" in json.loads(status.read_text()))
# The control file is never read: no path at all is accepted too.
print(p.run_external_pose_import(task_data=task("anipose"), status_file=status, control_file=None, v2_root=d / "v2"))
print(p._probe_video_fps(video_path=video), p.FALLBACK_FPS)
)",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "apt\n"
            "\"{'num': 1, 'time': 0.0, 'x': 12.0, 'y': 12.125, 'world_z': nan, 'x_zone': 0, 'y_zone': 0, "
            "'z_score': 0, 'area': 0, 'poza': 'pose_2pt', 'accuracy': '0.8750', 'detection': 'apt', "
            "'tail_points_x': '10.0000,14.0000', 'tail_points_y': '12.2500,12.0000', 'pose_tool': 'apt', "
            "'pose_import_format': 'wide_suffix_csv', 'pose_point_count': 2, "
            "'body_parts_json': '{\"nose\":{\"x\":10.0,\"y\":12.25,\"z\":null,\"score\":0.85},"
            "\"tail\":{\"x\":14.0,\"y\":12.0,\"z\":null,\"score\":0.9}}', 'head_label': 'nose', 'tail_label': 'tail', "
            "'head_x': 10.0, 'head_y': 12.25, 'tail_x': 14.0, 'tail_y': 12.0}\n"
            "completed 2 Imported 2 frames from apt pose output ['external_pose_import', 'updated_at']\n"
            "wide_suffix_csv 2.0 25.0 fish True\n"
            "external_pose_import {'importFormat': 'wide_suffix_csv', 'frameCount': 2, 'meanPointCount': 2.0, "
            "'maxPointCount': 2, 'framesWithWorldZ': 0}\n"
            "[('apt', 'imported', 2)]\n"
            "anipose\n"
            "\"{'num': 1, 'time': 0.0, 'x': 2.0, 'y': 3.0, 'world_z': 3.0, 'x_zone': 0, 'y_zone': 0, "
            "'z_score': 0, 'area': 0, 'poza': 'pose_2pt', 'accuracy': '', 'detection': 'anipose', "
            "'tail_points_x': '1.0000,3.0000', 'tail_points_y': '2.0000,4.0000', 'pose_tool': 'anipose', "
            "'pose_import_format': 'long_format_csv', 'pose_point_count': 2, "
            "'body_parts_json': '{\"head\":{\"x\":1.0,\"y\":2.0,\"z\":3.0,\"score\":null},"
            "\"tail\":{\"x\":3.0,\"y\":4.0,\"z\":null,\"score\":null}}', 'head_label': 'head', 'tail_label': 'tail', "
            "'head_x': 1.0, 'head_y': 2.0, 'tail_x': 3.0, 'tail_y': 4.0}\n"
            "completed 2 Imported 2 frames from anipose pose output ['external_pose_import', 'updated_at']\n"
            "long_format_csv 1.5 25.0 fish True\n"
            "external_pose_import {'importFormat': 'long_format_csv', 'frameCount': 2, 'meanPointCount': 1.5, "
            "'maxPointCount': 2, 'framesWithWorldZ': 1}\n"
            "[('anipose', 'imported', 2), ('apt', 'imported', 2)]\n"
            "deeplabcut\n"
            "\"{'num': 1, 'time': 0.0, 'x': 2.0, 'y': 3.0, 'world_z': nan, 'x_zone': 0, 'y_zone': 0, "
            "'z_score': 0, 'area': 0, 'poza': 'pose_2pt', 'accuracy': '0.5000', 'detection': 'deeplabcut', "
            "'tail_points_x': '1.0000,3.0000', 'tail_points_y': '2.0000,4.0000', 'pose_tool': 'deeplabcut', "
            "'pose_import_format': 'deeplabcut_csv_multiheader', 'pose_point_count': 2, "
            "'body_parts_json': '{\"snout\":{\"x\":1.0,\"y\":2.0,\"z\":null,\"score\":0.5},"
            "\"caudal\":{\"x\":3.0,\"y\":4.0,\"z\":null,\"score\":0.5}}', 'head_label': 'snout', "
            "'tail_label': 'caudal', 'head_x': 1.0, 'head_y': 2.0, 'tail_x': 3.0, 'tail_y': 4.0}\n"
            "completed 2 Imported 2 frames from deeplabcut pose output ['external_pose_import', 'updated_at']\n"
            "deeplabcut_csv_multiheader 2.0 25.0 fish True\n"
            "external_pose_import {'importFormat': 'deeplabcut_csv_multiheader', 'frameCount': 2, "
            "'meanPointCount': 2.0, 'maxPointCount': 2, 'framesWithWorldZ': 0}\n"
            "[('anipose', 'imported', 2), ('apt', 'imported', 2), ('deeplabcut', 'imported', 2)]\n"
            "True True 12 True {'toolSettings': []}\n"
            "anipose False True\n"
            "anipose\n"
            "25.0 30.0\n");
}

TEST(PoseImportRun, BadInputLeavesItsFiles) {
  zorvela::testing::TempDir dir;
  auto r = zorvela::testing::run_python((zorvela::testing::job_folder_names_python() + kSetUp) + R"(
def attempt(t, setup=None):
    for f in (status, track, manifest):
        if f.exists():
            f.unlink()
    for old in (d / "videos").glob("clip12.*[!i]"):
        old.unlink()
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
attempt({"video_path": str(video)})
attempt(task("sleap", video_path="  "))
attempt(task("sleap", video_path=str(d / "nope.mp4")))
attempt(task("apt"))
attempt(task("apt"), write("clip12.json", b"{}"))
attempt(task("deeplabcut"), write("clip12.h5", b"\x89HDF\r\n\x1a\n truncated"))
attempt(task("dannce"), write("clip12.mat", b"MATLAB garbage " * 40))
attempt(task("apt"), write("clip12.csv", b"frame,nose_x,nose_y\n" + b"1,1,1\n" * 3000 + b"2,\xff,1\n"))
attempt(task("apt"), write("clip12.csv", b"frame,nose_x,nose_y\n1,,\n2,a,b\n"))
attempt(task("apt", project_ident="../x"), write("clip12.csv", b"frame,nose_x,nose_y\n1,1,1\n"))
)",
                                        {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string unsupported_tail =
      ". Current adapter supports exported CSV in long-format, wide *_x/*_y columns, keypoint analysis HDF5, "
      "markerless pose CSV/HDF5, fish head/tail CSV, and volumetric 3D prediction .mat/HDF5 outputs.\n";
  EXPECT_EQ(r.out,
            "RuntimeError No supported pose import lane is selected.\n  - False False\n"
            "RuntimeError task_data.video_path is required for pose import.\n  - False False\n"
            "RuntimeError Video file not found for pose import: D/nope.mp4\n  - False False\n"
            "RuntimeError Could not resolve imported pose file for apt. Set an import path in project tool "
            "settings or place an exported CSV near the video.\n  - False False\n"
            "RuntimeError Could not resolve imported pose file for apt. Set an import path in project tool "
            "settings or place an exported CSV near the video.\n  - False False\n"
            "RuntimeError Unsupported pose import format for deeplabcut: clip12.h5" +
                unsupported_tail +
                "  running False False\n"
                "RuntimeError Unable to open file (file signature not found)\n  running False False\n"
                "UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 18022: invalid start byte\n"
                "  running False False\n"
                "RuntimeError Unsupported pose import format for apt: clip12.csv" +
                unsupported_tail +
                "  running False False\n"
                "ValueError invalid project_ident: ../x\n  - False False\n");
}

// The kept damaged files, as each tool's result: the import ends in a clear
// error naming the file (a crashed or endless HDF5 read included) and writes
// no track and no manifest, under an address-space limit far below what the
// files declare.
TEST(PoseImportRun, DamagedFilesEndInAClearError) {
  zorvela::testing::TempDir dir;
  auto r = zorvela::testing::run_python(
      (zorvela::testing::job_folder_names_python() + kSetUp) + R"(
import resource, shutil
hostile, hostile3, hostile4 = pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4])
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
for tool, name, as_name in [("sleap", "sleap_hdf5_accum_read.h5", "clip12.h5"),
                            ("sleap", "hdf5_vlen_heap.h5", "clip12.h5"),
                            ("sleap", "hdf5_global_heap_hang.h5", "clip12.h5"),
                            ("deeplabcut", "pandas_fixed_read.h5", "clip12.h5"),
                            ("deeplabcut", "pandas_blowup.h5", "clip12.h5"),
                            ("dannce", "hdf5_vlen_heap.h5", "clip12.h5"),
                            ("dannce", "hdf5_global_heap_hang.h5", "clip12.h5"),
                            ("dannce", "mat_struct_dims.mat", "clip12.mat"),
                            ("dannce", "dannce_point_map_hang.mat", "clip12.mat"),
                            ("sleap", "sleap_zero_axis_2pow40_frames.analysis.h5", "clip12.h5"),
                            ("sleap", "sleap_gzip_uint8_256MiB.analysis.h5", "clip12.h5")]:
    for f in (status, track, manifest):
        if f.exists():
            f.unlink()
    for old in (d / "videos").glob("clip12.*[!i]"):
        old.unlink()
    shutil.copy(next(h / name for h in (hostile, hostile3, hostile4) if (h / name).exists()), d / "videos" / as_name)
    try:
        run(task(tool))
        print(tool, name, "no error")
    except Exception as e:
        print(tool, name, type(e).__name__, str(e).replace(str(d), "D").split(". Current adapter")[0])
    print(" ", json.loads(status.read_text())["status"] if status.exists() else "-", track.exists(), manifest.exists())
)",
      {dir.str(), ZORVELA_HOSTILE_FILES_DIR, ZORVELA_HOSTILE_FILES_3_DIR, ZORVELA_HOSTILE_FILES_4_DIR},
      {{"ZORVELA_OUTSIDE_READ_LIMIT", "2"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string crashed =
      "RuntimeError Cannot read D/videos/clip12.h5: the file's reader crashed (signal 11, "
      "Segmentation fault)\n  running False False\n";
  EXPECT_EQ(r.out,
            "sleap sleap_hdf5_accum_read.h5 " + crashed +
                // Neither holds the objects a SLEAP file has: its reader never reaches the damage.
                "sleap hdf5_vlen_heap.h5 RuntimeError Unsupported pose import format for sleap: clip12.h5\n"
                "  running False False\n"
                "sleap hdf5_global_heap_hang.h5 RuntimeError Unsupported pose import format for sleap: clip12.h5\n"
                "  running False False\n"
                "deeplabcut pandas_fixed_read.h5 " +
                crashed +
                "deeplabcut pandas_blowup.h5 RuntimeError Unsupported pose import format for deeplabcut: clip12.h5\n"
                "  running False False\n"
                // Their damaged global heaps are checked before the library
                // follows them: the texts are unreadable, the results no file of points.
                "dannce hdf5_vlen_heap.h5 RuntimeError Unsupported pose import format for dannce: clip12.h5\n"
                "  running False False\n"
                "dannce hdf5_global_heap_hang.h5 RuntimeError Unsupported pose import format for dannce: clip12.h5\n"
                "  running False False\n"
                // The MATLAB reader refuses them (elements or dimensions beyond
                // their data); they are then read as HDF5, whose error ends them.
                "dannce mat_struct_dims.mat RuntimeError Unable to open file (file signature not found)\n"
                "  running False False\n"
                "dannce dannce_point_map_hang.mat RuntimeError Unable to open file (file signature not found)\n"
                "  running False False\n"
                // An empty axis holds no point, whatever the frame count; a
                // compressed array whose numbers would outgrow its bytes is not read.
                "sleap sleap_zero_axis_2pow40_frames.analysis.h5 RuntimeError Unsupported pose import format for "
                "sleap: clip12.h5\n  running False False\n"
                "sleap sleap_gzip_uint8_256MiB.analysis.h5 RuntimeError Unsupported pose import format for sleap: "
                "clip12.h5\n  running False False\n");
}

}  // namespace
