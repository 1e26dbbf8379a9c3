// The whole outside larva-tool lane from Python, against a stand-in of the
// tool's package written into a temporary folder on PYTHONPATH.
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "base/job_folder.h"
#include "base/json.h"
#include "testing/support.h"

namespace {

namespace zt = zorvela::testing;
namespace json = zorvela::json;
namespace sfs = std::filesystem;

class ZebrazoomLaneRun : public ::testing::Test {
 protected:
  // Builds the fixed inputs. The number of frames matters to tests that check the total in the
  // status; the picture itself is one plain colour.
  void prepare(int frames) {
    // The package is copied into "site", which run() puts at the head of PYTHONPATH.
    sfs::copy(sfs::path(ZORVELA_TEST_CURRENT_SOURCE_DIR) / "tests" / "standin", dir / "site",
              sfs::copy_options::recursive);
    sfs::create_directories(dir / "videos");
    cv::VideoWriter out((dir / "videos" / "clip.mp4").string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25.0,
                        cv::Size(640, 480));
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(20, 40, 60));
    for (int i = 0; i < frames; ++i) out.write(frame);
    // Finishes the file now; until the writer is released, a reader may find the clip incomplete.
    out.release();
    zt::write_text(dir / "config.json", R"({"someKey": 1})");
    // Two head positions mean two track rows, and the single bout from 2 to 2 covers one frame.
    // The tests rely on both numbers.
    zt::write_text(dir / "data.json",
                   R"({"fps": 25, "pixel_size": 1, "first": 1, "last": 3, "HeadPos": [[10, 20], [11.5, 21]],
                       "Heading": [90, 91], "TailPosX": [[1.23456, 2], [3, 4]], "TailPosY": [[5, 6], [7, 8]],
                       "bouts": [{"Start": 2, "End": 2}]})");
  }

  void plan(const std::string& extra) {
    zt::write_text(dir / "plan.json", "{\"pid_file\": \"" + (dir / "pid").string() + "\", \"args_file\": \"" +
                                          (dir / "args.json").string() + "\"" + extra + "}");
  }

  // Runs the body in a fresh interpreter after a common opening that supplies fb, d, task and kw.
  // The body can change the task or the keywords before it calls the lane.
  zorvela::proc::RunResult run(const std::string& body) {
    const std::string script = zt::job_folder_names_python() + R"(
import json, os, sys, threading, time
import freeswim_bridge as fb
d = sys.argv[1]
task = {"video_ident": "v1", "project_ident": "p1", "video_path": d + "/videos/clip.mp4", "ramka": "10:20:30:40",
        "external_tool_config_json": json.dumps({"toolSettings": [{"toolId": "zebrazoom", "configPath": d + "/config.json"}]}),
        "body_state_enrichment_benchmark_execution_request_json": '{"dispatchToolIds": ["zebrazoom"]}'}
kw = dict(status_file=d + "/job/" + STATUS_FILE, control_file=d + "/job/" + CONTROL_FILE, v2_root=d + "/root",
          analysis_manifest_path=d + "/root/tracks/p1/v1.analysis.json")
os.makedirs(d + "/job", exist_ok=True)
)" + body;
    return zt::run_python(script, {dir.str()},
                          {{"PYTHONPATH", (dir / "site").string() + ":" + zt::runtime_local_dir()},
                           {"ZEBRA_STANDIN", (dir / "plan.json").string()},
                           {"ZEBRA_STANDIN_DATA", (dir / "data.json").string()}});
  }

  // Being a member, the folder stays in place for the whole test, across several runs.
  zt::TempDir dir;
};

TEST_F(ZebrazoomLaneRun, CompletedRunWritesTrackStatusAndManifest) {
  // The frame count returns as total_frames in the status, although the result data holds just two
  // rows.
  prepare(1000);
  // The pieces cover each line end: CR LF, a lone LF, a lone CR, and text at the very end with no
  // line end. They also include blanks and a letter outside ASCII.
  plan(R"(, "output": ["first line\r\n", "\n", "second\rthird\n", "  ", "última"])");
  auto r = run(R"(
res = fb.run_zebrazoom_tracking(task_data=task, **kw)
print(json.dumps([res["frames_processed"], res["track_file"], res["status"]["status"], res["import_summary"]["bout_frame_count"]]))
)");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // Blank lines leave no trace, the CR between "second" and "third" splits them, and the spaces
  // before the last word are stripped.
  EXPECT_NE(r.out.find("[ZEBRAZOOM] first line\n[ZEBRAZOOM] second\n[ZEBRAZOOM] third\n[ZEBRAZOOM] última\n"),
            std::string::npos)
      << r.out;
  // Two rows were imported and one of them lies inside a bout.
  EXPECT_NE(r.out.find("[2, \"" + (dir / "root" / "tracks" / "p1" / "v1.track").string() + "\", \"completed\", 1]"),
            std::string::npos)
      << r.out;
  const std::string track = zt::read_text(dir / "root" / "tracks" / "p1" / "v1.track");
  // The head at 10, 20 in the crop is moved by the crop's corner at 64, 96 to 74, 116. Frame 1 at
  // 25 frames a second gives the time 0.04.
  EXPECT_EQ(track.rfind("\"{'num': 1, 'time': 0.04, 'area': 0, 'x': 74.0, 'y': 116.0,", 0), 0u) << track;
  EXPECT_NE(track.find("'poza': 'bout'"), std::string::npos);
  // The tail points get the same shift and four decimals: 1.23456 plus 64 is 65.23456, written as
  // 65.2346, and 2 plus 64 is 66.0.
  EXPECT_NE(track.find("'tail_points_x': '65.2346,66.0'"), std::string::npos);

  auto args = json::loads(zt::read_text(dir / "args.json"));
  const std::string crop_stem = args["argv"][1].get<std::string>();
  // The run token between prefix and suffix takes 22 characters: eight for the date, a T, six for
  // the time, six for the microseconds and a Z.
  EXPECT_EQ(crop_stem.size(), std::string("v1.zebrazoom.").size() + 22 + std::string(".arena-crop").size())
      << crop_stem;
  EXPECT_EQ(crop_stem.rfind("v1.zebrazoom.", 0), 0u);
  // The tool is pointed at the crop in the track folder and not at the source clip.
  EXPECT_EQ(args["argv"][0], (dir / "root" / "tracks" / "p1").string());
  EXPECT_EQ(args["argv"][2], "mp4");
  // The working folder remains that of the source video, even though the input is the crop beside
  // the track.
  EXPECT_EQ(args["cwd"], (dir / "videos").string());
  EXPECT_EQ(args["encoding"], "utf-8");
  EXPECT_EQ(args["safepath"], "1");
  cv::VideoCapture crop((dir / "root" / "tracks" / "p1" / (args["argv"][1].get<std::string>() + ".mp4")).string());
  // 30 percent of 640 is 192, so the tool was given the arena and not the full frame.
  EXPECT_EQ(crop.get(cv::CAP_PROP_FRAME_WIDTH), 192);

  auto status = json::loads(zt::read_text(dir / "job" / zorvela::job_folder::kStatusFile));
  EXPECT_EQ(status["status"], "completed");
  // The total is the length of the source clip, not the number of imported rows.
  EXPECT_EQ(status["total_frames"], 1000);
  EXPECT_EQ(status["zebrazoom"]["bout_frame_count"], 1);
  auto manifest = json::loads(zt::read_text(dir / "root" / "tracks" / "p1" / "v1.analysis.json"));
  EXPECT_EQ(manifest["engine"], "zebrazoom");
  EXPECT_EQ(manifest["tracking_zone_rect_px"].dump(), R"({"x":64,"y":96,"width":192,"height":192})");
  // Seven parts: the interpreter, "-m", the module name, the folder, the stem, the extension and
  // the runtime configuration.
  EXPECT_EQ(manifest["zebrazoom"]["command"].size(), 7u);
  // The recorder sets ten keys in this block itself; the other twelve come from the import summary
  // laid over it.
  EXPECT_EQ(manifest["zebrazoom"].size(), 22u);
  EXPECT_EQ(manifest["body_state_telemetry"]["status"], "completed");
  // A completed run appears in the ledger as a tool that returned a result.
  EXPECT_EQ(manifest["body_state_bench_ledger"]["returnedToolIds"], json::loads(R"(["zebrazoom"])"));
}

// The control file is read when a line arrives: "Stop" and "stop " are no
// stop requests; a stop asked for while the tool is silent waits for its next
// line, and then ends the tool itself (not the processes it started).
TEST_F(ZebrazoomLaneRun, StopIsSeenWithTheNextLineAndEndsTheToolItself) {
  // A few frames will do, since this test looks at control and not at results.
  prepare(10);
  const std::string control = (dir / "job" / std::string(zorvela::job_folder::kControlFile)).string();
  // Each near miss of the word is paired with an output line, because without a new line the
  // driver would not look at the control file at all.
  plan(", \"control_file\": \"" + control + "\", \"actions\": [[\"Stop\", 0, \"a\\n\"], [\"stop \", 0, \"b\\n\"]]");
  auto done = run(R"(
print(fb.run_zebrazoom_tracking(task_data=task, **kw)["status"]["status"])
)");
  ASSERT_EQ(done.exit_code, 0) << done.err << done.out;
  // Both lines came through and the run completed, so neither spelling was taken for a stop.
  EXPECT_NE(done.out.find("[ZEBRAZOOM] a\n[ZEBRAZOOM] b\n"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("completed\n"), std::string::npos) << done.out;

  // The first run left a track here. It is removed so that the check at the end can show that the
  // cancelled run wrote none.
  sfs::remove(dir / "root" / "tracks" / "p1" / "v1.track");
  // The long sleep keeps the tool alive past the stop unless it is really ended, and the helper
  // process shows whether anything besides the tool was signalled.
  plan(", \"control_file\": \"" + control +
       "\", \"actions\": [[\"stop\", 1.5, \"late\\n\"]], \"sleep\": 60, "
       "\"helper_pid_file\": \"" +
       (dir / "helper").string() + "\"");
  // The script reports that the helper is still alive and then ends it itself. It waits until the
  // tool's /proc entry is gone or shows a dead or zombie state, since the driver signals the tool
  // without reaping it.
  auto r = run(R"PY(
import signal
try:
    fb.run_zebrazoom_tracking(task_data=task, **kw)
except RuntimeError as e:
    print("error:", e)
print("last message", json.load(open(d + "/job/" + STATUS_FILE))["message"])
pid, helper = int(open(d + "/pid").read()), int(open(d + "/helper").read())
print("helper alive", os.path.exists("/proc/%d" % helper))
os.kill(helper, signal.SIGKILL)
def gone(p):
    try:
        return open("/proc/%d/stat" % p).read().split(")")[1].split()[0] in "ZX"
    except FileNotFoundError:
        return True
while not gone(pid):
    time.sleep(0.05)
print("tool ended")
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The order of the output is the proof: the line is printed, the run is cancelled, the status
  // still holds that line, the helper lives on and the tool is gone.
  EXPECT_NE(r.out.find("[ZEBRAZOOM] late\nerror: Zoza pose enrichment run cancelled\n"
                       "last message late\nhelper alive True\ntool ended\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(sfs::exists(dir / "root" / "tracks" / "p1" / "v1.track"));
  auto manifest = json::loads(zt::read_text(dir / "root" / "tracks" / "p1" / "v1.analysis.json"));
  // The telemetry keeps the cancellation apart from a failure, while the ledger below lists the
  // tool among the failed ones.
  EXPECT_EQ(manifest["body_state_telemetry"]["status"], "cancelled");
  EXPECT_EQ(manifest["body_state_telemetry"]["errorMessage"], "Zoza pose enrichment run cancelled");
  EXPECT_EQ(manifest["body_state_bench_ledger"]["failedToolIds"], json::loads(R"(["zebrazoom"])"));
}

TEST_F(ZebrazoomLaneRun, Failures) {
  prepare(10);
  plan(R"(, "exit": 2)");
  // Each attempt works on a copy of the task, so a changed or removed key does not carry over to
  // the next. A value of None removes the key.
  auto r = run(R"(
def attempt(label, **changes):
    t = dict(task)
    for k, v in changes.items():
        if v is None:
            t.pop(k, None)
        else:
            t[k] = v
    try:
        fb.run_zebrazoom_tracking(task_data=t, **kw)
        print(label, "ok")
    except Exception as e:
        print(label, type(e).__name__, e)
attempt("exit")
attempt("novideo", video_path=None)
attempt("missing", video_path=d + "/nope.mp4")
attempt("noconfig", external_tool_config_json=json.dumps({"toolSettings": [{"toolId": "zebrazoom"}]}))
attempt("badconfig", external_tool_config_json=json.dumps({"toolSettings": [{"toolId": "zebrazoom", "configPath": d + "/none.json"}]}))
attempt("ident", project_ident="../x")
json.dump({"pid_file": d + "/pid", "args_file": d + "/args.json", "write_results": False}, open(d + "/plan.json", "w"))
attempt("noresults")
)");
  // Every error is caught and printed inside the script, so the interpreter itself has to end
  // normally.
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string d = dir.str();
  // C++ errors arrive as Python types: a refused task as RuntimeError, an absent file as
  // FileNotFoundError and a bad id as ValueError.
  EXPECT_NE(r.out.find("exit RuntimeError Zoza pose enrichment exited with code 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("novideo RuntimeError Zoza pose enrichment requires task.video_path\n"), std::string::npos);
  EXPECT_NE(r.out.find("missing FileNotFoundError Video file not found: " + d + "/nope.mp4\n"), std::string::npos);
  EXPECT_NE(r.out.find("noconfig RuntimeError Zoza pose config path is missing in pipeline settings\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("badconfig FileNotFoundError Zoza pose config file not found: " + d + "/none.json\n"),
            std::string::npos);
  // The id is refused before it becomes part of a path; the check further down confirms that no
  // folder was made from it.
  EXPECT_NE(r.out.find("ident ValueError invalid project_ident: ../x\n"), std::string::npos) << r.out;
  // Here the tool ends with code 0 but writes no results, so it is the import that fails.
  EXPECT_NE(r.out.find("noresults FileNotFoundError"), std::string::npos) << r.out;
  EXPECT_FALSE(sfs::exists(dir / "root" / "tracks" / "p1" / "v1.track"));
  EXPECT_FALSE(sfs::exists(dir / "root" / "tracks" / "x"));
  auto manifest = json::loads(zt::read_text(dir / "root" / "tracks" / "p1" / "v1.analysis.json"));
  // The code of the first attempt is still there, because the later failures throw without
  // recording anything in the manifest.
  EXPECT_EQ(manifest["body_state_telemetry"]["detail"]["returnCode"], 2);
}

}  // namespace

namespace {

TEST(ZebrazoomLaneMissing, RefusesWithTheInstallHintAndWritesNothing) {
  zt::TempDir dir;
  // The first call names its arguments and must fail on the runtime. The second passes them by
  // position, which the binding refuses before the lane runs.
  auto r = zt::run_python(zt::job_folder_names_python() + R"(
import sys, freeswim_bridge as fb
d = sys.argv[1]
try:
    fb.run_zebrazoom_tracking(task_data={"video_path": d + "/v.mp4"}, status_file=d + "/" + STATUS_FILE,
                              control_file=d + "/" + CONTROL_FILE, v2_root=d + "/root")
except RuntimeError as e:
    print(e)
try:
    fb.run_zebrazoom_tracking({}, d + "/s", d + "/c", d)
except TypeError:
    print("keywords only")
)",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Install the fish pose runtime into the same Python environment that runs Zorvela local tools.\n"
            "keywords only\n");
  // The runtime is probed before any folder or status is created, so the refusal leaves the folder
  // empty.
  EXPECT_TRUE(sfs::is_empty(dir.path()));
}

// The result import from Python reads only the arena's size, each value as
// its integer, and its summary names the rectangle as it was passed.
TEST_F(ZebrazoomLaneRun, ResultImportTakesTheArenaAsPassed) {
  // The fixture supplies the clip and the result data; no plan is needed, because the importer is
  // called directly and the tool is not run.
  prepare(1);
  auto r = run(R"(
os.makedirs(d + "/out")
open(d + "/out/clip_results.h5", "w").close()
for arena in ({"width": 200.7, "height": 100, "note": "kept"}, {}, None):
    rows, summary = fb._import_zebrazoom_track_rows(video_path=d + "/videos/clip.mp4", output_root_dir=d + "/out",
                                                    arena_rect_px=arena)
    print(rows[0]["x_zone"], rows[0]["y_zone"], summary["arena_rect_px"])
)");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The head at 10, 20 is given in percent of the arena. A width of 200.7 counts as 200, so 10
  // gives exactly 5.0, and 20 of 100 gives 20.0. An empty or absent arena gives no zone values,
  // and the summary repeats each argument unchanged.
  EXPECT_EQ(r.out,
            "5.0 20.0 {'width': 200.7, 'height': 100, 'note': 'kept'}\n"
            "None None {}\n"
            "None None None\n");
}

// The module's own surface from Python: the zone in pixels, legacy texts of
// the interpreter's lists, tuples and mappings, and UTF-8 standard streams
// under an ASCII locale.
TEST(FreeswimPython, ZonePixelsLegacyTextsAndStreams) {
  // The interpreter is started with an ASCII setting for its streams, so the last printed letter
  // would fail if the module did not switch them to UTF-8.
  auto r = zt::run_python(R"(
import sys, freeswim_bridge as fb
frame = {"width": 640, "height": 480, "fps": 25.0}
print(fb._zone_rect_to_pixels(zone_rect=fb._parse_zone_rect("10:20:30:40"), video_info=frame))
print(fb._zone_rect_to_pixels({"x": 0, "y": 0, "width": 100, "height": 50}, {"width": 640.9, "height": 480}),
      fb._zone_rect_to_pixels({"x": 50, "y": 0, "width": 1, "height": 1}, {"width": 1921, "height": 9})["x"],
      fb._zone_rect_to_pixels(fb._parse_zone_rect("0:0:100:100"), frame),
      fb._zone_rect_to_pixels(None, frame), fb._zone_rect_to_pixels({"x": 1}, {}),
      fb._zone_rect_to_pixels({"x": 1, "y": 1, "width": 1, "height": 1}, {"width": 0, "height": 480}))
for zone in ("nan:0:10:10", "0:-inf:10:10"):
    try:
        fb._zone_rect_to_pixels(fb._parse_zone_rect(zone), frame)
    except (ValueError, OverflowError) as e:
        print(type(e).__name__, e)
print(fb._serialize_legacy_track_rows(rows=[{"t": (1, "a"), "one": (2,), "l": [None, "it's"], "m": {"k": (3, 4)}}]))
print(fb._python_legacy_repr(value=(1.0, float("nan"))), sys.stdout.encoding, sys.stderr.encoding, "ü")
)",
                          {}, {{"PYTHONIOENCODING", "ascii"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A width of 640.9 is cut to 640, and half of 1921 rounds to the even 960. NaN and infinity pass
  // the zone parser and fail in the conversion, each with its own Python error type. In the legacy
  // row a container becomes the text of its repr, so the tuple (2,) keeps its comma, and a tuple
  // inside a mapping is part of the mapping's text.
  EXPECT_EQ(r.out,
            "{'x': 64, 'y': 96, 'width': 192, 'height': 192}\n"
            "{'x': 0, 'y': 0, 'width': 640, 'height': 240} 960 None None None None\n"
            "ValueError cannot convert float NaN to integer\n"
            "OverflowError cannot convert float infinity to integer\n"
            "\"{'t': '(1, \\'a\\')', 'one': '(2,)', 'l': '[None, \"it\\'s\"]', 'm': '{\\'k\\': (3, 4)}'}\"\n"
            "'(1.0, nan)' utf-8 utf-8 ü\n");
}

// A plan's slots that cannot be walked fail with the interpreter's TypeError,
// in a process that imported nothing else.
TEST(FreeswimPython, UnwalkableSlotsAreATypeError) {
  // The values travel as JSON, so True arrives as the JSON word true and None as null; the
  // messages must still name the Python types.
  auto r = zt::run_python(R"(
import json, freeswim_bridge as fb
for slots in (5, True, None):
    try:
        fb.zebrazoom_selected({"external_tool_plan_json": json.dumps({"slots": slots})})
    except TypeError as e:
        print(e)
)",
                          {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "'int' object is not iterable\n"
            "'bool' object is not iterable\n"
            "'NoneType' object is not iterable\n");
}

// The ledger and telemetry operations are bound at load under their own
// names, the same objects as in their modules; a plain name that is not found
// sends the whole group to the package form.
TEST(FreeswimPython, LedgerAndTelemetryAreBoundAtLoad) {
  // Compared with "is", so a wrapper that merely behaves the same would not pass.
  auto r = zt::run_python(R"(
import body_state_bench_ledger as ledger, body_state_telemetry as telemetry, freeswim_bridge as fb
print(all(getattr(fb, n) is getattr(ledger, n)
          for n in ("build_body_state_enrichment_benchmark_result_entry", "upsert_body_state_bench_ledger_manifest")),
      all(getattr(fb, n) is getattr(telemetry, n)
          for n in ("build_body_state_telemetry", "upsert_body_state_telemetry_manifest")))
)",
                          {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both groups of names are checked, the two of the ledger and the two of the telemetry.
  EXPECT_EQ(r.out, "True True\n");
  // Only the telemetry module's plain name is missing: all four come from the package form.
  r = zt::run_python(R"(
import sys, types
for name in ("v2", "v2.local"):
    sys.modules[name] = types.ModuleType(name)
    sys.modules[name].__path__ = []
for module, names in (("body_state_bench_ledger", ("build_body_state_enrichment_benchmark_result_entry",
                                                   "upsert_body_state_bench_ledger_manifest")),
                      ("body_state_telemetry", ("build_body_state_telemetry", "upsert_body_state_telemetry_manifest"))):
    package = sys.modules["v2.local." + module] = types.ModuleType("v2.local." + module)
    for n in names:
        setattr(package, n, "package " + n)
sys.modules["body_state_telemetry"] = None
import freeswim_bridge as fb
print(fb.build_body_state_enrichment_benchmark_result_entry, fb.upsert_body_state_telemetry_manifest)
)",
                     {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A None entry in sys.modules makes an import of that name fail. The ledger's plain module could
  // still be loaded, yet its function comes from the package as well, so the four names are never
  // mixed from two sources.
  EXPECT_EQ(
      r.out,
      "package build_body_state_enrichment_benchmark_result_entry package upsert_body_state_telemetry_manifest\n");
  // A module found without one of the names fails the load as the
  // from-import of that name does, so no importer takes it for a missing one.
  r = zt::run_python(R"(
import sys, types
sys.modules["body_state_telemetry"] = types.ModuleType("body_state_telemetry")
errors = []
for statement in ("from body_state_telemetry import build_body_state_telemetry", "import freeswim_bridge"):
    try:
        exec(statement)
    except ImportError as e:
        errors.append((type(e).__name__, str(e), e.name, e.path))
print(errors[0] == errors[1], errors[1])
)",
                     {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The module exists but is empty, so the error is about the name and not the module. Type, text,
  // name and path are compared with what a plain from-import raises; "unknown location" appears
  // because the made-up module has no file.
  EXPECT_EQ(r.out,
            "True ('ImportError', \"cannot import name 'build_body_state_telemetry' from 'body_state_telemetry' "
            "(unknown location)\", 'body_state_telemetry', None)\n");
  // Reachable under neither name: loading fails with the import's own error, in
  // the bridge and in every module that loads it, so an importer that falls back
  // on a missing module does so here too.
  r = zt::run_python(R"(
import importlib, subprocess, sys
for name in ("freeswim_bridge", "video_track_driver", "outside_tools_shell", "pose_import_bridge",
             "identity_import_bridge", "behaviour_import_bridge"):
    probe = ("import sys\n"
             "sys.modules['body_state_bench_ledger'] = None\n"
             "sys.modules['v2'] = None\n"
             "try:\n"
             "    import " + name + "\n"
             "except ImportError as e:\n"
             "    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True).stdout
    print(name, out, end="")
)",
                     {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The None entry for "v2" blocks the fallback as well, so this text comes from the second import
  // and not from the first one that failed.
  const std::string missing = " ModuleNotFoundError No module named 'v2.local'; 'v2' is not a package\n";
  // Each module is loaded in a process of its own, since one that failed or loaded earlier could
  // change how the next import behaves.
  EXPECT_EQ(r.out, "freeswim_bridge" + missing + "video_track_driver" + missing + "outside_tools_shell" + missing +
                       "pose_import_bridge" + missing + "identity_import_bridge" + missing + "behaviour_import_bridge" +
                       missing);
}

// In a runtime laid out for users, the bridge, the services it binds and the
// modules that load it answer under the package prefix as well, each the very
// module of its plain name (a second copy of a compiled module would break the
// process); a module not found by its plain name is not found there either.
TEST(FreeswimPython, TheRuntimesModulesLoadUnderThePackagePrefixToo) {
  // The runtime is installed into this folder, so the probe can check that each module was loaded
  // from there and not from the build tree.
  zt::TempDir dir;
  // The probe swaps the order of the two names from module to module, so both cases are met: plain
  // name first and prefixed name first. Either way the second import must return the object that
  // the first one made.
  auto r = zt::run_python(R"(
import os, subprocess, sys
source, built, root = sys.argv[1:4]
subprocess.run(["bash", os.path.join(source, "scripts", "install-runtime"), built, root], check=True,
               stdout=subprocess.DEVNULL)
probe = """
import importlib, sys
found = []
for name in ("freeswim_bridge", "body_state_bench_ledger", "body_state_telemetry", "pose_import_bridge",
             "identity_import_bridge", "behaviour_import_bridge", "video_track_driver", "outside_tools_shell"):
    first, second = ("v2.local." + name, name) if len(found) % 2 else (name, "v2.local." + name)
    one, other = importlib.import_module(first), importlib.import_module(second)
    found.append(one is other and one.__spec__.name == name and one.__file__.startswith(sys.argv[1]))
from v2.local.freeswim_bridge import write_status
print(all(found), len(found), write_status is sys.modules["freeswim_bridge"].write_status)
sys.modules["posture_annotate"] = None
for name in ("v2.local.posture_annotate", "v2.local.no_such_module"):
    try:
        importlib.import_module(name)
    except ModuleNotFoundError as e:
        print(e)
"""
env = dict(os.environ, PYTHONPATH=os.path.join(root, "local"))
done = subprocess.run([sys.executable, "-c", probe, root], env=env, cwd=root, capture_output=True, text=True)
print(done.returncode, done.stdout, done.stderr, sep="", end="")
)",
                          {ZORVELA_TEST_SOURCE_DIR, ZORVELA_TEST_RUNTIME_ROOT, (dir / "runtime").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The leading 0 is the probe's exit code, printed without a separator. Then come eight modules
  // that are the same under both names. The two errors show that a module blocked under its plain
  // name is not found under the prefix either.
  EXPECT_EQ(r.out,
            "0True 8 True\nNo module named 'v2.local.posture_annotate'\n"
            "No module named 'v2.local.no_such_module'\n");
}

}  // namespace

// A file-system failure reaches Python as the OSError of its errno, as os.stat
// and os.makedirs raise it; the imports' shared helper is the same object.
TEST(FreeswimPython, FileSystemFailuresAreTheInterpretersOsErrors) {
  zt::TempDir dir;
  zt::write_text(dir / "cfg.json", "{}");
  // An ordinary file where a folder is needed: creating "out" beneath it has to fail.
  zt::write_text(dir / "a-file", "");
  // The helper shared with the other import module is tested for identity, so an exception handler
  // written for one also fits the other.
  auto r = zt::run_python(R"(
import os, sys, freeswim_bridge as fb, behaviour_import_bridge as bib
d = sys.argv[1]
try:
    fb._file_metadata(os.path.join(d, "missing"))
except FileNotFoundError as e:
    print(type(e).__name__, e.errno, e.filename == os.path.join(d, "missing"))
print(bib._file_metadata is fb._file_metadata)
try:
    fb._prepare_runtime_config(source_config_path=os.path.join(d, "cfg.json"), video_path=os.path.join(d, "v.mp4"),
                               track_dir=d, video_id="V", run_token="T",
                               output_root_dir=os.path.join(d, "a-file", "out"))
except OSError as e:
    print(type(e).__name__, e.errno)
)",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 2 is the error number for a path that does not exist and 20 the one for a path part that is
  // not a folder; Python picks the exception class from the number.
  EXPECT_EQ(r.out,
            "FileNotFoundError 2 True\n"
            "True\n"
            "NotADirectoryError 20\n");
}

// Keys as the interpreter's JSON writer takes them: str, int, float, bool and
// None in their JSON texts; any other key fails before the file is touched.
TEST(FreeswimPython, WrittenKeysFollowTheJsonRules) {
  zt::TempDir dir;
  // The first write uses each allowed kind of key, including a float inside a nested mapping, and
  // is compared with the text of json.dumps. The two refused keys are then tried nested in a plain
  // write and at the top level of a status merge.
  auto r = zt::run_python(R"(
import json, os, sys, freeswim_bridge as fb
d = sys.argv[1]
p = os.path.join(d, "out.json")
fb._write_json_file(p, {None: 1, True: 2, False: 3, 7: 4, 1.5: 5, float("nan"): 6, float("-inf"): 7, "s": {1e16: 8}})
print(open(p).read() == json.dumps({None: 1, True: 2, False: 3, 7: 4, 1.5: 5, float("nan"): 6, float("-inf"): 7,
                                    "s": {1e16: 8}}, indent=2, ensure_ascii=False))
for key in [(1, 2), b"k"]:
    for call in (lambda: fb._write_json_file(p, {"a": {key: 1}}), lambda: fb.write_status(p, {key: 1}, merge=True)):
        try:
            call()
        except TypeError as e:
            print(e)
print(json.load(open(p))["null"])
)",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Two bad keys through two calls make four messages. The final 1 is read from the first write,
  // which shows that the failed calls left the file alone.
  EXPECT_EQ(r.out,
            "True\n"
            "keys must be str, int, float, bool or None, not tuple\n"
            "keys must be str, int, float, bool or None, not tuple\n"
            "keys must be str, int, float, bool or None, not bytes\n"
            "keys must be str, int, float, bool or None, not bytes\n"
            "1\n");
}

// A merge over a file whose value cannot take an update fails as dict.update
// would, with AttributeError, and leaves the file as it was; an empty value
// is merged as an empty record.
TEST(FreeswimPython, MergingOverAValueThatIsNoRecord) {
  zt::TempDir dir;
  // Each value is written as the whole file before the merge. On an error the script also compares
  // the file with what it held.
  auto r = zt::run_python(R"(
import json, os, sys, freeswim_bridge as fb
p = os.path.join(sys.argv[1], "status.json")
for held in ["[1, 2]", "7", "\"x\"", "true", "[]", "0"]:
    with open(p, "w") as f:
        f.write(held)
    try:
        fb.write_status(p, {"status": "running"}, merge=True)
        print(held, "merged", list(json.load(open(p))))
    except Exception as e:
        print(held, type(e).__name__, e, open(p).read() == held)
)",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The closing True on the first four lines means that the file kept its content. The empty list
  // and 0 count as empty, so they give way to a new record with the status and its time.
  EXPECT_EQ(r.out,
            "[1, 2] AttributeError 'list' object has no attribute 'update' True\n"
            "7 AttributeError 'int' object has no attribute 'update' True\n"
            "\"x\" AttributeError 'str' object has no attribute 'update' True\n"
            "true AttributeError 'bool' object has no attribute 'update' True\n"
            "[] merged ['status', 'updated_at']\n"
            "0 merged ['status', 'updated_at']\n");
}

// An int past 64 bits is written with every digit, as json.dump writes it,
// and a merge keeps the digits the file held.
TEST(FreeswimPython, WholeNumbersPast64BitsAreWrittenWhole) {
  zt::TempDir dir;
  // The numbers lie just outside 64 bits as well as far beyond: 2 to the 63rd is one more than the
  // largest signed value, and 10 to the 30th exceeds the unsigned range too.
  auto r = zt::run_python(R"(
import json, os, sys, freeswim_bridge as fb
d = sys.argv[1]
p, s = os.path.join(d, "out.json"), os.path.join(d, "status.json")
payload = {"big": 10 ** 30, "list": [-(2 ** 64) - 1, 2 ** 63]}
fb._write_json_file(p, payload)
print(open(p).read() == json.dumps(payload, indent=2, ensure_ascii=False))
fb.write_status(s, {"frames": 10 ** 25})
fb.write_status(s, {"status": "running"}, merge=True)
print(json.load(open(s))["frames"] == 10 ** 25)
)",
                          {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first line compares the written text with json.dumps. The second shows that a merge which
  // does not mention "frames" reads the large number and writes it back without turning it into a
  // float.
  EXPECT_EQ(r.out, "True\nTrue\n");
}
