// The outside-tools command line through the real interpreter, over a scratch
// runtime root with fixture sidecars, the larva-tool stand-in and a stand-in
// idtracker.ai executable.
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "testing/support.h"

namespace {

namespace zt = zorvela::testing;
namespace sfs = std::filesystem;

// Copies of the built modules and the libraries they load, so that the
// runtime root (and its sidecar folder) lies inside the test's folder.
const char* kSetUp = R"PY(
import hashlib, json, os, pathlib, re, shutil, subprocess, sys, threading, time, types
d = pathlib.Path(sys.argv[1]).resolve()
built = pathlib.Path(sys.argv[2])
root = d / "runtime"
(root / "local" / "lib").mkdir(parents=True, exist_ok=True)
for mod in ("outside_tools_shell", "outside_tool_probe", "freeswim_bridge", "body_state_bench_ledger",
            "body_state_telemetry"):
    for f in built.glob(mod + "*"):
        if f.is_file():
            shutil.copy(f, root / "local" / f.name)
        ldd = subprocess.run(["ldd", str(f)], capture_output=True, text=True).stdout if f.suffix == ".so" else ""
        for lib in re.findall(r"=> (\S+)", ldd):
            if pathlib.Path(lib).parent == built / "lib":
                shutil.copy(lib, root / "local" / "lib" / pathlib.Path(lib).name)
sys.path.insert(0, str(root / "local"))
import outside_tools_shell as s
def sidecar(tool, venv=False):
    env = root / ".external-tools" / tool / (".venv" if venv else "")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True)
    return env, next((env / "lib").glob("python3*")) / "site-packages"
def package(site, name, body="", version=None):
    (site / name).mkdir(parents=True)
    (site / name / "__init__.py").write_text(body)
    if version:
        info = site / f"{name}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
def cli(*args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    r = subprocess.run([sys.executable, str(root / "local" / "outside_tools_shell.py"), *map(str, args)],
                       capture_output=True, text=True, env=e)
    return r.returncode, r.stdout, r.stderr
def sha(p):
    return hashlib.sha256(pathlib.Path(p).read_bytes()).hexdigest()
)PY";

// The parent folder is made first because cv::VideoWriter does not create folders. The clip is
// finished when the writer goes out of scope at the end of the function, so a caller may hash or
// open the file as soon as this returns. The frame count sets the length: 30 frames at 25 frames
// per second make 1.2 seconds.
void write_video(const sfs::path& path, int frames) {
  sfs::create_directories(path.parent_path());
  cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25.0, cv::Size(640, 480));
  // cv::Mat takes rows before columns while cv::Size takes width before height, so (480, 640) here
  // and Size(640, 480) above describe the same picture. The two must stay in step, as the writer
  // expects frames of the size it was opened with.
  cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(20, 40, 60));
  for (int i = 0; i < frames; ++i) out.write(frame);
}

// Joins three pieces into one Python program: the job folder names, kSetUp and the test's own
// body. The order matters, since the body uses what the first two define: d, root, s, cli, sidecar
// and package come from kSetUp, while STATUS_FILE and CONTROL_FILE are set neither there nor in
// the body that reads them and so come from the first piece. A variable in env reaches the command
// line too, because cli starts its child with a copy of os.environ.
zorvela::proc::RunResult run(const zt::TempDir& dir, const std::string& body,
                             const std::map<std::string, std::string>& env = {}) {
  // kSetUp reads these two arguments by position: sys.argv[1] is the scratch folder, sys.argv[2]
  // the folder of built modules. It copies the modules before it imports outside_tools_shell, so
  // the imported module's V2_ROOT is the scratch runtime and the sidecars made there are the ones
  // found.
  return zt::run_python(zt::job_folder_names_python() + kSetUp + body, {dir.str(), ZORVELA_TEST_LOCAL_DIR}, env);
}

// Puts tools in three states and checks that the counts add up. Of the five asked for, sleap
// imports and is healthy; deeplabcut is present but raises on import, and idtrackerai lacks torch
// and torchvision, so both are installed but broken; zebrazoom and anipose have no package and are
// missing. That gives 1 + 2 + 2 = 5.
TEST(OutsideToolsShell, DoctorCountsHealthyBrokenAndMissing) {
  zt::TempDir dir;
  // Both sidecar layouts are covered: sleap's environment is the tool folder itself, idtrackerai's
  // is a .venv folder inside it. torch and torchvision are added between two doctor calls in one
  // interpreter, so the doctor has to look again at each call; a result remembered from the first
  // would keep idtrackerai broken. anipose has no sidecar, so _tool_python gives None for it,
  // while its report entry names the running interpreter.
  auto r = run(dir, R"PY(
env, site = sidecar("sleap")
package(site, "sleap", version="1.2.3")
_, dlc = sidecar("deeplabcut")
package(dlc, "deeplabcut", "raise ImportError('no backend')", version="2.3")
idt_env, idt = sidecar("idtrackerai", venv=True)
package(idt, "idtrackerai", version="5.2")
package(idt, "cv2")
rep = s.doctor(["sleap", "deeplabcut", "idtrackerai", "zebrazoom", "anipose"])
print(list(rep), rep["summary"])
print(list(rep["tools"][0]))
print(rep["python_executable"] == sys.executable, rep["v2_root"] == str(root), str(s.V2_ROOT) == str(root))
print([(t["tool_id"], t["available"], t["package_available"]) for t in rep["tools"]])
idt_entry = rep["tools"][2]
print(idt_entry["python_executable"] == str(idt_env / "bin" / "python"), idt_entry["runtime_errors"])
print(rep["tools"][3]["python_executable"] == sys.executable, rep["tools"][4]["python_executable"] == sys.executable)
package(idt, "torch")
package(idt, "torchvision")
print(s.doctor(["idtrackerai"])["summary"])
print(s.doctor([])["summary"], s.doctor([])["tools"], s.doctor(["simba", "simba"])["summary"]["checked"])
try:
    s.doctor(["sleap", "nope"])
except KeyError as e:
    print("KeyError", e)
print(s._tool_python(s.TOOL_BY_ID["anipose"]), s._tool_python(s.TOOL_BY_ID["sleap"]) == str(env / "bin" / "python"))
print(s._sidecar_executable("idtrackerai", "idtrackerai"), [t.tool_id for t in s.TOOL_SPECS if t.managed_run],
      type(s.TOOL_SPECS).__name__, s.TOOL_BY_ID["sleap"] is s.TOOL_SPECS[2])
print(s.ToolSpec("a", "b", "c"), s.ToolSpec("a", "b", "c") == s.ToolSpec("a", "b", "c", False))
code, out, err = cli("doctor", "--tools", "sleap", "--output", d / "out" / "doctor.json")
print(code, json.loads(out)["summary"]["healthy"], (d / "out" / "doctor.json").read_text().endswith("}\n"), err)
code, out, err = cli("doctor", "--tools", "sleap", "deeplabcut", "--strict")
print(code, json.loads(out)["summary"])
print(cli("doctor", "--tools", "sleap", "--strict")[0])
code, out, err = cli("doctor", "--tools", "bogus")
print(code, repr(out), err.splitlines()[-1])
code, out, err = cli("doctor")
print(code, [t["tool_id"] for t in json.loads(out)["tools"]], out.startswith('{\n  "schema": "zorvela-pipeline-doctor-v1",\n'))
)PY");
  // Checked with ASSERT so that a Python error ends the test here with its traceback, before the
  // comparison below is made on output that stops halfway.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Healthy sleap is absent from managed_run_ready because its managed_run flag is false;
  // idtrackerai enters it once its imports succeed. An empty list of tools checks none, while
  // leaving out --tools on the command line checks all seven, and a tool named twice counts twice.
  // With --strict the exit code is 2 when healthy is below checked (1 of 2) and 0 when they are
  // equal (1 of 1). A usage error also gives 2, but with nothing on standard output.
  EXPECT_EQ(
      r.out,
      "['schema', 'created_at', 'python_executable', 'v2_root', 'summary', 'tools'] {'checked': 5, 'healthy': 1, "
      "'installed_but_broken': 2, 'missing': 2, 'managed_run_ready': []}\n"
      "['tool_id', 'purpose', 'managed_run', 'available', 'version', 'python_executable', 'runtime_kind', "
      "'python_module', 'checked_python_module', 'module_spec', 'package_available', 'import_verified', "
      "'primary_import_verified', 'dependency_probes', 'package_version', 'package_spec', 'error', 'install_hint', "
      "'runtime_errors']\n"
      "True True True\n"
      "[('sleap', True, True), ('deeplabcut', False, True), ('idtrackerai', False, True), ('zebrazoom', False, "
      "False), ('anipose', False, False)]\n"
      "True [{'module': 'torch', 'error': None}, {'module': 'torchvision', 'error': None}]\n"
      "True True\n"
      "{'checked': 1, 'healthy': 1, 'installed_but_broken': 0, 'missing': 0, 'managed_run_ready': ['idtrackerai']}\n"
      "{'checked': 0, 'healthy': 0, 'installed_but_broken': 0, 'missing': 0, 'managed_run_ready': []} [] 2\n"
      "KeyError 'nope'\n"
      "None True\n"
      "None ['zebrazoom', 'idtrackerai'] list True\n"
      "ToolSpec(tool_id='a', module_name='b', purpose='c', managed_run=False) True\n"
      "0 1 True \n"
      "2 {'checked': 2, 'healthy': 1, 'installed_but_broken': 1, 'missing': 0, 'managed_run_ready': []}\n"
      "0\n"
      "2 '' outside_tools_shell.py doctor: error: argument --tools: invalid choice: 'bogus' (choose from "
      "'anipose', 'deeplabcut', 'idtrackerai', 'keypoint_moseq', 'simba', 'sleap', 'zebrazoom')\n"
      "0 ['zebrazoom', 'idtrackerai', 'sleap', 'deeplabcut', 'anipose', 'keypoint_moseq', 'simba'] True\n");
}

// The token is 8 digits, a T, 12 digits and a Z, so 8 + 1 + 12 + 1 = 22 characters. The default
// run folder of a Zebrazoom run has a name of the same length.
TEST(OutsideToolsShell, SharedHelpers) {
  zt::TempDir dir;
  // The larger file is 1048576 + 1 bytes, so a hash that reads one mebibyte at a time must go
  // round again for the last byte. The JSON goes into folders that do not exist yet, and the
  // listing afterwards must show m.json alone, with no temporary file beside it. The four failing
  // calls are a missing file, a folder read as a file, a folder as the target of a write, and a
  // target below a plain file.
  auto r = run(dir, R"PY(
import datetime
tok = s._run_token()
print(len(tok), re.fullmatch(r"\d{8}T\d{12}Z", tok) is not None)
now = datetime.datetime.fromisoformat(s._utc_now())
print(now.tzinfo == datetime.timezone.utc, s._utc_now().endswith("+00:00"))
(d / "empty").write_bytes(b"")
(d / "mib").write_bytes(b"x" * 1048576 + b"y")
print(s._sha256(d / "empty") == sha(d / "empty"), s._sha256(str(d / "mib")) == sha(d / "mib"))
s._write_json(d / "a" / "b" / "m.json", {"z": 1, "a": [], "b": {}, "t": "übung", "f": 0.5, "n": None})
print(repr((d / "a" / "b" / "m.json").read_text()))
print([x.name for x in (d / "a" / "b").iterdir()])
# The file system's own errors, as open() and os.makedirs raise them.
(d / "plain").write_text("")
for call, target in ((s._sha256, d / "none"), (s._sha256, d), (s._write_json, d / "a"),
                     (s._write_json, d / "plain" / "x.json")):
    try:
        call(target) if call is s._sha256 else call(target, {})
    except OSError as e:
        print(type(e).__name__, e.errno is not None, e.filename is not None)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The document keeps the order of its keys (z before a), leaves empty containers on one line,
  // writes the umlaut as it is and ends with a newline. In the error rows the two True values say
  // that errno and filename are set, which an OSError raised with just a message would not have.
  EXPECT_EQ(
      r.out,
      "22 True\n"
      "True True\n"
      "True True\n"
      "'{\\n  \"z\": 1,\\n  \"a\": [],\\n  \"b\": {},\\n  \"t\": \"übung\",\\n  \"f\": 0.5,\\n  \"n\": null\\n}\\n'\n"
      "['m.json']\n"
      "FileNotFoundError True True\n"
      "IsADirectoryError True True\n"
      "IsADirectoryError True True\n"
      "NotADirectoryError True True\n");
}

class ZebrazoomRun : public ::testing::Test {
 protected:
  void SetUp() override {
    sfs::copy(sfs::path(ZORVELA_TEST_SOURCE_DIR) / "v2" / "local" / "freeswim_bridge" / "tests" / "standin",
              dir.path() / "site", sfs::copy_options::recursive);
    write_video(dir.path() / "videos" / "clip.mp4", 30);
    zt::write_text(dir.path() / "config.json", R"({"someKey": 1})");
    // The arrays describe two frames, first 1 to last 2, so each of them needs two entries. The
    // completed run is expected to report frames_processed as 2, in line with this data and not
    // with the 30 frames of the clip. Whoever adds a frame here has to extend every array and
    // change that number as well.
    zt::write_text(dir.path() / "data.json",
                   R"({"fps": 25, "pixel_size": 1, "first": 1, "last": 2, "HeadPos": [[10, 20], [11.5, 21]],
                       "Heading": [90, 91], "TailPosX": [[1, 2], [3, 4]], "TailPosY": [[5, 6], [7, 8]], "bouts": []})");
  }
  std::map<std::string, std::string> env() const {
    return {{"PYTHONPATH", (dir.path() / "site").string()},
            {"ZEBRA_STANDIN", (dir.path() / "plan.json").string()},
            {"ZEBRA_STANDIN_DATA", (dir.path() / "data.json").string()}};
  }
  // GoogleTest builds a new fixture for each test, so the folder exists before SetUp fills it and
  // lasts until the test body has ended. The paths returned by env() are valid for that time.
  zt::TempDir dir;
};

// Follows a run through its stages. The video is checked before the configuration, so with both
// missing the video is the one reported, and a project id such as ../x is refused before a run
// folder is made. The dry run then writes a manifest and an empty native-output folder, and the
// later runs share one given folder, where each replaces the manifest of the run before.
TEST_F(ZebrazoomRun, DryRunCompletedRunAndFailures) {
  // cli waits for its child to end, so the stop has to come from a second thread, which writes the
  // control file two seconds into the run. The thread is a daemon and so cannot keep the
  // interpreter alive. How many progress lines get out before the stop depends on timing; the
  // check therefore accepts any number of them, even none, as long as no other line appears.
  auto r = run(dir, R"PY(
video, config = d / "videos" / "clip.mp4", d / "config.json"
def plan(**extra):
    json.dump(dict(pid_file=str(d / "pid"), args_file=str(d / "args.json"), **extra), open(d / "plan.json", "w"))
plan(output=["hello\n"])
code, out, err = cli("run-zebrazoom", "--video", d / "nope.mp4", "--config", d / "nope.json")
print(code, repr(out), err == json.dumps({"status": "failed", "error": f"Video file not found: {d / 'nope.mp4'}"}) + "\n")
code, out, err = cli("run-zebrazoom", "--video", video, "--config", d / "nope.json")
print(code, err == json.dumps({"status": "failed", "error": f"Zoza pose config not found: {d / 'nope.json'}"}) + "\n")
code, out, err = cli("run-zebrazoom", "--video", video, "--config", config, "--project-id", "../x")
print(code, err.strip())
print("no run folder:", not (d / "videos" / ".zorvela").exists())
# A dry run into the default run folder.
code, out, err = cli("run-zebrazoom", "--video", video, "--config", config, "--dry-run")
m = json.loads(out)
run_dir = pathlib.Path(m["run_dir"])
print(code, list(m), m["status"])
print(run_dir.parent == d / "videos" / ".zorvela" / "pipeline" / "fish-pose" / "runs", len(run_dir.name),
      list((run_dir / "native-output").iterdir()), sorted(x.name for x in run_dir.iterdir()))
print(m["video_sha256"] == sha(video), m["config_sha256"] == sha(config), (run_dir / "run-manifest.json").read_text() == out)
print(m["project_id"], m["video_id"] == "clip__zebrazoom__" + run_dir.name, list(m["task"]), repr(m["task"]["ramka"]))
print(m["task"]["external_tool_config_json"] == json.dumps({"toolSettings": [{"toolId": "zebrazoom", "configPath": str(config), "outputRootDir": str(run_dir / "native-output")}]}))
print(m["task"]["external_tool_plan_json"], m["task"]["external_compatibility_execution_authorized"])
# A dry run then a completed run into one run folder, the zone in its comma form.
given = d / "run1"
code, out, err = cli("run-zebrazoom", "--video", video, "--config", config, "--run-dir", given, "--zone", "10,20,30,40",
                     "--project-id", "p1", "--video-id", "v1", "--dry-run")
dry = json.loads(out)
print(code, dry["run_dir"] == str(given), dry["task"]["ramka"])
code, out, err = cli("run-zebrazoom", "--video", video, "--config", config, "--run-dir", given, "--zone", "10,20,30,40",
                     "--project-id", "p1", "--video-id", "v1")
print(code, out.startswith("[ZEBRAZOOM] hello\n{\n"), err)
m = json.loads(out[out.index("{"):])
print(list(m)[:12] == list(dry), m["status"], m["video_sha256"] == sha(video), m["analysis_kind"], list(m)[-3:])
print(m["cli_result"]["frames_processed"], m["cli_result"]["track_file"] == str(root / "tracks" / "p1" / "v1.track"),
      (root / "tracks" / "p1" / "v1.track").exists(), m["tracking_zone_rect_px"])
print(json.loads((given / STATUS_FILE).read_text())["status"], m == json.loads((given / "run-manifest.json").read_text()))
# A stop through the control file while the tool runs (seen with its next progress line).
plan(ticks=600, tick=0.1)
def stop():
    time.sleep(2.0)
    json.dump({"action": "stop"}, open(given / CONTROL_FILE, "w"))
threading.Thread(target=stop, daemon=True).start()
code, out, err = cli("run-zebrazoom", "--video", video, "--config", config, "--run-dir", given, "--project-id", "p1",
                     "--video-id", "v2")
failed = json.loads((given / "run-manifest.json").read_text())
print(code, set(out.splitlines()) <= {"[ZEBRAZOOM] tick"}, err.strip(), failed["status"], failed["error"], list(failed)[-1])
)PY",
               env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The zone 10,20,30,40 is stored as 10:20:30:40 and read as percentages of the 640x480 picture:
  // x is 10% of 640 = 64, y is 20% of 480 = 96, the width 30% of 640 = 192 and the height 40% of
  // 480 = 192. A completed manifest begins with the twelve keys of the dry one in the same order
  // and ends with the times and the result; a failed one ends with error.
  EXPECT_EQ(
      r.out,
      "1 '' True\n"
      "1 True\n"
      "1 {\"status\": \"failed\", \"error\": \"invalid project id: ../x\"}\n"
      "no run folder: True\n"
      "0 ['schema', 'tool_id', 'status', 'created_at', 'video', 'video_sha256', 'config', 'config_sha256', "
      "'project_id', 'video_id', 'run_dir', 'task'] dry_run\n"
      "True 22 [] ['native-output', 'run-manifest.json']\n"
      "True True True\n"
      "cli-videos True ['project_ident', 'video_ident', 'video_path', 'ramka', 'external_tool_config_json', "
      "'external_compatibility_execution_authorized', 'external_tool_plan_json'] ''\n"
      "True\n"
      "{\"toolId\": \"zebrazoom\", \"mode\": \"zebrazoom_direct\", \"source\": \"zorvela_outside_tools_shell\"} True\n"
      "0 True 10:20:30:40\n"
      "0 True \n"
      "True completed True track_video_file ['started_at', 'finished_at', 'cli_result']\n"
      "2 True True {'x': 64, 'y': 96, 'width': 192, 'height': 192}\n"
      "completed True\n"
      "1 True {\"status\": \"failed\", \"error\": \"Zoza pose enrichment run cancelled\"} failed Zoza pose "
      "enrichment run cancelled error\n");
}

// The stand-in prints what IDT_OUTPUT lists (raw chunks), writes a trajectory
// file with NumPy when IDT_WRITE is set and exits with IDT_EXIT.
const char* kIdtracker = R"PY(
import json, os, sys
args = sys.argv[1:]
json.dump({"argv": args, "cwd": os.getcwd(), "encoding": os.environ.get("PYTHONIOENCODING")}, open(os.environ["IDT_ARGS"], "w"))
for chunk in json.loads(os.environ.get("IDT_OUTPUT", "[]")):
    sys.stdout.buffer.write(chunk.encode("utf-8"))
    sys.stdout.buffer.flush()
if os.environ.get("IDT_WRITE"):
    import numpy as np
    out = os.path.join(args[args.index("--output_dir") + 1], "session_" + args[args.index("--name") + 1], "trajectories")
    os.makedirs(out, exist_ok=True)
    np.save(os.path.join(out, "without_gaps.npy"),
            np.array({"trajectories": np.zeros((3, 2, 2)), "frames_per_second": 25.0}, dtype=object), allow_pickle=True)
sys.exit(int(os.environ.get("IDT_EXIT", "0")))
)PY";

// Goes from a missing executable, through the command that is built, to the verdict on a finished
// run. A run counts as completed when it wrote a trajectory file, logged no critical line, and
// either exited with 0 or logged success. Exit code 3 with success logged is thus accepted with a
// warning, while the same code without it fails. Even a dry run needs the executable, whose path
// is the first word of the recorded command.
TEST(OutsideToolsShell, IdtrackeraiRunOutcomes) {
  zt::TempDir dir;
  write_video(dir.path() / "video.mp4", 5);
  // The text has no interpreter line and cannot be started as it is. The Python body later puts
  // one naming the running interpreter in front, writes the result to the sidecar's bin folder and
  // sets mode 0755. The first two calls are made before that, while the executable is still
  // missing.
  zt::write_text(dir.path() / "standin.py", kIdtracker);
  // Slices of base build the variants. base[:2] and base[3:] leave out the video path so that
  // another can be put between them. base[:-5] ends right after --intensity-thresholds, so the
  // single 0 that follows is one value where two are needed. In the built command, the words from
  // index 23 on are the identity switch and the optional settings; a resolution_reduction of 0.0
  // must appear there, since None alone means that it was not given.
  auto r = run(dir, R"PY(
video = d / "video.mp4"
base = ["run-idtrackerai", "--video", video, "--session-name", "s1", "--number-of-animals", "2",
        "--intensity-thresholds", "0", "155", "--area-thresholds", "100", "900"]
code, out, err = cli(*base, "--output-dir", d / "o0", "--dry-run")
print(code, err.strip(), (d / "o0").exists())
code, out, err = cli(*base[:2], d / "none.mp4", *base[3:], "--output-dir", d / "o0")
print(code, err.strip() == json.dumps({"status": "failed", "error": f"Video file not found: {d / 'none.mp4'}"}))
exe = root / ".external-tools" / "idtrackerai" / "bin" / "idtrackerai"
exe.parent.mkdir(parents=True)
exe.write_text("#!" + sys.executable + "\n" + (d / "standin.py").read_text())
exe.chmod(0o755)
args = types.SimpleNamespace(video=str(video), output_dir=str(d / "o0"), session_name="s1", number_of_animals=8,
                             intensity_thresholds=[0.0, 155.0], area_thresholds=[100.0, 900.0], track_without_identities=False,
                             use_background=False, resolution_reduction=None, tracking_interval="", roi="", device="",
                             workers=1, trajectory_formats=["csv_tidy", "npy"], data_policy="trajectories", dry_run=True)
print(s.build_idtrackerai_command(args, exe)[1:] == ["--track", "--name", "s1", "--video_paths", str(video),
      "--number_of_animals", "8", "--intensity_ths", "0.0", "155.0", "--area_ths", "100.0", "900.0", "--output_dir",
      str(d / "o0"), "--trajectories_formats", "csv_tidy", "npy", "--number_of_parallel_workers", "1", "--data_policy",
      "trajectories", "--track_wo_identities", "false"])
more = types.SimpleNamespace(**{**vars(args), "use_background": True, "resolution_reduction": 0.0, "device": "cuda:0",
                                "roi": "+ Polygon [[0, 0], [5, 5]]", "tracking_interval": "[0,100]", "track_without_identities": True})
print(s.build_idtrackerai_command(more, exe)[23:])
m = s._run_idtrackerai(args)
print(list(m), m["status"], m["command"][0] == str(exe), list(m["scientific_parameters"].values()))
print(sorted(x.name for x in (d / "o0" / ".zorvela-run").iterdir()))
# One row per outcome: exit code, the lines printed, whether trajectories are written.
cases = [
    ("clean", 0, ["Tracking...\r\n", "Success\n"], True),
    ("warned", 3, ["successfully tracked\r"], True),
    ("exit", 3, ["tracking done\n"], True),
    ("critical", 3, ["Success\n", "  CRITICAL: lost identities  \r\n"], True),
    ("noncritical", 0, ["critical one\n", "a non-critical matter\n"], False),
    ("nothing", 0, [], False),
]
for label, exit_code, lines, write in cases:
    env = {"IDT_ARGS": str(d / "args.json"), "IDT_OUTPUT": json.dumps(lines), "IDT_EXIT": str(exit_code)}
    if write:
        env["IDT_WRITE"] = "1"
    code, out, err = cli(*base, "--output-dir", d / label, env=env)
    m = json.loads((d / label / ".zorvela-run" / "run-manifest.json").read_text())
    print(label, code, m["status"], m["return_code"], len(m["trajectory_files"]), m["critical_lines"], m["warnings"],
          json.loads(err)["error"].replace(str(d), "D") if err else "")
log = (d / "clean" / ".zorvela-run" / "runtime.log").read_text()
code, out, err = cli(*base, "--output-dir", d / "clean", env={"IDT_ARGS": str(d / "args.json"),
                     "IDT_OUTPUT": json.dumps(["Tracking...\r\n", "Success\n"]), "IDT_WRITE": "1"})
print(repr(log), out.startswith("Tracking...\nSuccess\n{\n"), list(json.loads(out[out.index("{"):]))[9:])
print(json.load(open(d / "args.json"))["cwd"] == str(d / "clean"), json.load(open(d / "args.json"))["encoding"])
m = json.loads(out[out.index("{"):])
print(m["generated_files"] == [str(d / "clean" / "session_s1" / "trajectories" / "without_gaps.npy")],
      m["output_contract"], type(m["duration_seconds"]).__name__)
# An earlier run's trajectories do not satisfy a later run that writes none.
code, out, err = cli(*base, "--output-dir", d / "clean", env={"IDT_ARGS": str(d / "args.json"), "IDT_OUTPUT": "[]"})
m = json.loads((d / "clean" / ".zorvela-run" / "runtime.log").parent.joinpath("run-manifest.json").read_text())
print(code, m["status"], len(m["generated_files"]), m["trajectory_files"], json.loads(err)["error"].split(";")[0])
# Usage errors.
code, out, err = cli(*base[:-5], "0", "--area-thresholds", "1", "2", "--output-dir", d / "u")
print(code, repr(out), err.splitlines()[-1])
code, out, err = cli(*base, "--output-dir", d / "u", "--trajectory-formats")
print(code, err.splitlines()[-1])
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A critical line outranks the other reasons for failure: the critical case exits with 3 and the
  // noncritical one writes no trajectory, yet both errors quote the line, and with two such lines
  // the last is quoted. The word counts in any case and anywhere in the line, even in
  // non-critical. The final run into the clean folder still lists the old file under
  // generated_files but not under trajectory_files, so it fails, whereas the run before it rewrote
  // that same file and passed.
  EXPECT_EQ(
      r.out,
      "1 {\"status\": \"failed\", \"error\": \"Multi-animal identity sidecar executable is not installed\"} False\n"
      "1 True\n"
      "True\n"
      "['--track_wo_identities', 'true', '--use_bkg', 'true', '--resolution_reduction', '0.0', '--device', "
      "'cuda:0', '--tracking_intervals', '[0,100]', '--roi_list', '+ Polygon [[0, 0], [5, 5]]']\n"
      "['schema', 'tool_id', 'status', 'started_at', 'video', 'video_sha256', 'output_dir', 'command', "
      "'scientific_parameters'] dry_run True [8, [0.0, 155.0], [100.0, 900.0], False, False, None, '', '', "
      "['csv_tidy', 'npy']]\n"
      "['run-manifest.json']\n"
      "clean 0 completed 0 1 [] [] \n"
      "warned 0 completed 3 1 [] ['Multi-animal identity runtime returned non-zero exit code 3, but wrote "
      "trajectories and logged Success.'] \n"
      "exit 1 failed 3 1 [] [] Multi-animal identity run failed: exit code 3; see D/exit/.zorvela-run/runtime.log\n"
      "critical 1 failed 3 1 ['CRITICAL: lost identities'] [] Multi-animal identity run failed: CRITICAL: lost "
      "identities; see D/critical/.zorvela-run/runtime.log\n"
      "noncritical 1 failed 0 0 ['critical one', 'a non-critical matter'] [] Multi-animal identity run failed: a "
      "non-critical matter; see D/noncritical/.zorvela-run/runtime.log\n"
      "nothing 1 failed 0 0 [] [] Multi-animal identity run failed: no trajectory artifact was produced; see "
      "D/nothing/.zorvela-run/runtime.log\n"
      "'Tracking...\\nSuccess\\n' True ['finished_at', 'duration_seconds', 'return_code', 'runtime_log', "
      "'generated_files', 'trajectory_files', 'output_contract', 'critical_lines', 'warnings']\n"
      "True utf-8\n"
      "True {'valid': True, 'requirement': 'At least one trajectory CSV, NPY, H5/HDF5, Parquet or pickle "
      "artifact.'} float\n"
      "1 failed 1 [] Multi-animal identity run failed: no trajectory artifact was produced\n"
      "2 '' outside_tools_shell.py run-idtrackerai: error: argument --intensity-thresholds: expected 2 arguments\n"
      "2 outside_tools_shell.py run-idtrackerai: error: argument --trajectory-formats: expected at least one "
      "argument\n");
}

// What a run needs and does not find reaches Python as FileNotFoundError
// with the run's own words.
TEST(OutsideToolsShell, MissingInputsOfTheRunsAreFileNotFoundErrors) {
  zt::TempDir dir;
  write_video(dir.path() / "video.mp4", 2);
  zt::write_text(dir.path() / "preset.json", "{}");
  // dict(zz, video=...) copies the options and replaces one of them, so each case fails for a
  // single reason, apart from the missing video of the idtrackerai run: no executable is installed
  // here either, and the video is still the one reported. The last case has its video and fails on
  // the executable alone. No case may leave the output folder behind.
  auto r = run(dir, R"PY(
zz = dict(video=str(d / "video.mp4"), config=str(d / "preset.json"), project_id="", video_id="", zone="",
          run_dir="", dry_run=True)
idt = dict(video=str(d / "video.mp4"), output_dir=str(d / "o"), session_name="s", number_of_animals=2,
           intensity_thresholds=[0, 155], area_thresholds=[100, 900], track_without_identities=False,
           use_background=False, resolution_reduction=None, tracking_interval="", roi="", device="", workers=1,
           trajectory_formats=["npy"], data_policy="trajectories", dry_run=True)
for run, options in ((s._run_zebrazoom, dict(zz, video=str(d / "none.mp4"))),
                     (s._run_zebrazoom, dict(zz, config=str(d / "none.json"))),
                     (s._run_idtrackerai, dict(idt, video=str(d / "none.mp4"))),
                     (s._run_idtrackerai, idt)):
    try:
        run(types.SimpleNamespace(**options))
        print("no error")
    except FileNotFoundError as e:
        print(str(e).replace(str(d), "D"))
print((d / "o").exists())
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Video file not found: D/none.mp4\n"
            "Zoza pose config not found: D/none.json\n"
            "Video file not found: D/none.mp4\n"
            "Multi-animal identity sidecar executable is not installed\n"
            "False\n");
}

TEST(OutsideToolsShell, TrajectoryAndLogRules) {
  zt::TempDir dir;
  auto r = run(dir, R"PY(
rows = [
    (["/o/trajectories.npy", "/o/trajectories.NPY", "/o/results.csv", "/o/trajectories/results.csv",
      "/o/trajectories.npy.gz", "/o/trajectories.txt", "/o/Trajectory_x/a.H5"], "", 0),
    (["/my_trajectories/out/a.parquet", "/my_trajectories/out/b.pkl"], "Success!\n", 1),
    ([], "tracked with success\nSUCCESS\u2028CRITICAL a\x0bcrıtıcal b\r\n  \n", 0),
]
for files, log, code in rows:
    print(s.evaluate_idtrackerai_output(files, log, code))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A file counts when its last suffix is one of the accepted kinds, in either case, and the stem
  // of the word trajectory stands anywhere in its path, folders included. So
  // /o/trajectories/results.csv and /my_trajectories/out/b.pkl are taken, /o/results.csv lacks the
  // word, and trajectories.npy.gz ends in .gz. The first row is completed without a success marker
  // because its exit code is 0; the second has code 1 and needs the marker.
  EXPECT_EQ(r.out,
            "{'completed': True, 'trajectory_files': ['/o/trajectories.npy', '/o/trajectories.NPY', "
            "'/o/trajectories/results.csv', '/o/Trajectory_x/a.H5'], 'critical_lines': [], 'output_contract_ok': True, "
            "'return_code_ok': True, 'success_marker': False}\n"
            "{'completed': True, 'trajectory_files': ['/my_trajectories/out/a.parquet', '/my_trajectories/out/b.pkl'], "
            "'critical_lines': [], 'output_contract_ok': True, 'return_code_ok': True, 'success_marker': True}\n"
            "{'completed': False, 'trajectory_files': [], 'critical_lines': ['CRITICAL a', 'crıtıcal b'], "
            "'output_contract_ok': False, 'return_code_ok': True, 'success_marker': True}\n");
}

}  // namespace

// The neighbours' names are bound on the module. main called in the
// interpreter writes through sys.stdout and sys.stderr, as print() and the
// parser do: a caller that redirects them gets the tool's lines, then the
// document, or the failure report; a usage error ends the call with
// SystemExit(2).
TEST(OutsideToolsShell, MainWritesThroughTheInterpretersStreams) {
  zt::TempDir dir;
  write_video(dir.path() / "video.mp4", 2);
  zt::write_text(dir.path() / "preset.json", "{}");
  zt::write_text(dir.path() / "standin.py", kIdtracker);
  // call() turns SystemExit into text, so that the 2 returned by a strict doctor differs from the
  // "exit 2" of a usage error. Redirecting sys.stdout does not catch what a child process writes
  // to its own output, so the tool's two lines appear in the buffer just because main passes them
  // on through sys.stdout. Variables given as env go into this interpreter's os.environ, from
  // which the child inherits them, and they stay set afterwards.
  auto r = run(dir, R"PY(
import contextlib, io, freeswim_bridge, outside_tool_probe
print(s.run_zebrazoom_tracking is freeswim_bridge.run_zebrazoom_tracking,
      s._probe_python_module is outside_tool_probe._probe_python_module)
def call(*args, env=None):
    out, err = io.StringIO(), io.StringIO()
    os.environ.update(env or {})
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            code = s.main([str(a) for a in args])
        except SystemExit as e:
            code = "exit %s" % e.code
    return code, out.getvalue(), err.getvalue()
code, out, err = call("doctor", "--tools", "zebrazoom", "--strict")
print(code, json.loads(out)["summary"]["checked"], repr(err))
code, out, err = call("doctor", "--tools", "nope")
print(code, repr(out), ": error: argument --tools: invalid choice: 'nope'" in err.splitlines()[-1])
code, out, err = call("run-zebrazoom", "--video", d / "none.mp4", "--config", d / "preset.json")
print(code, repr(out), err == json.dumps({"status": "failed", "error": f"Video file not found: {d / 'none.mp4'}"}) + "\n")
code, out, err = call("run-zebrazoom", "--video", d / "video.mp4", "--config", d / "preset.json", "--dry-run")
print(code, json.loads(out)["status"], repr(err))
exe = root / ".external-tools" / "idtrackerai" / "bin" / "idtrackerai"
exe.parent.mkdir(parents=True)
exe.write_text("#!" + sys.executable + "\n" + (d / "standin.py").read_text())
exe.chmod(0o755)
code, out, err = call("run-idtrackerai", "--video", d / "video.mp4", "--session-name", "s1", "--number-of-animals", "2",
                      "--intensity-thresholds", "0", "155", "--area-thresholds", "100", "900", "--output-dir", d / "o",
                      env={"IDT_ARGS": str(d / "args.json"), "IDT_OUTPUT": json.dumps(["Tracking...\n", "Success\n"]),
                           "IDT_EXIT": "0", "IDT_WRITE": "1"})
lines = out.splitlines(keepends=True)
print(code, lines[:2], json.loads("".join(lines[2:]))["status"], repr(err))
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "True True\n"
            "2 1 ''\n"
            "exit 2 '' True\n"
            "1 '' True\n"
            "0 dry_run ''\n"
            "0 ['Tracking...\\n', 'Success\\n'] completed ''\n");
}

// The run calls run_zebrazoom_tracking through the module's name: a caller
// that replaced it has its own run called with the bridge's keywords, its
// answer recorded as the result, its error raised again as it was.
TEST(OutsideToolsShell, TheRunCallsTheBridgeThroughTheModulesName) {
  zt::TempDir dir;
  write_video(dir.path() / "video.mp4", 2);
  zt::write_text(dir.path() / "preset.json", "{}");
  // The first replacement records the type of each keyword, which fixes that the paths arrive as
  // Path objects and not as strings. The failing one raises a single exception object, so the test
  // can tell the same error from a copy or a wrapper, and the manifest of r2 must already hold its
  // text when the error arrives. The call through main has Path objects among its arguments, so
  // main must take those as well as strings.
  auto r = run(dir, R"PY(
import contextlib, io
seen = []
def answering(**kw):
    seen.append({k: type(v).__name__ for k, v in kw.items()})
    return {"rows": 3}
failure = ValueError("boom")
def failing(**kw):
    raise failure
options = dict(video=str(d / "video.mp4"), config=str(d / "preset.json"), project_id="p", video_id="v", zone="",
               dry_run=False)
s.run_zebrazoom_tracking = answering
m = s._run_zebrazoom(types.SimpleNamespace(run_dir=str(d / "r1"), **options))
print(m["status"], m["cli_result"], seen)
s.run_zebrazoom_tracking = failing
try:
    s._run_zebrazoom(types.SimpleNamespace(run_dir=str(d / "r2"), **options))
except ValueError as e:
    print(e is failure, json.loads((d / "r2" / "run-manifest.json").read_text())["error"])
err = io.StringIO()
with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
    code = s.main(["run-zebrazoom", "--video", d / "video.mp4", "--config", d / "preset.json", "--run-dir", d / "r3"])
print(code, err.getvalue(), end="")
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "completed {'rows': 3} [{'task_data': 'dict', 'status_file': 'PosixPath', 'control_file': 'PosixPath', "
            "'v2_root': 'PosixPath', 'analysis_manifest_path': 'PosixPath'}]\n"
            "True boom\n"
            "1 {\"status\": \"failed\", \"error\": \"boom\"}\n");
}

// main and the doctor call the module's own names as they are at the call:
// a caller that replaced doctor, _run_zebrazoom, _run_idtrackerai or
// _probe_python_module has its own called (the runs with the parsed
// namespace), its answer used, its error reported or raised as it was.
TEST(OutsideToolsShell, MainAndTheDoctorCallTheModulesNamesAsTheyAreNow) {
  zt::TempDir dir;
  // The replacements build on one another, so their order matters: the doctor is tried with the
  // working probe, then with the broken one, and is then itself replaced. The probe answers with
  // another tool_id to show how entries are merged. KeyboardInterrupt is not an Exception and has
  // to pass through main, while the ValueError becomes a failure report with exit code 1.
  auto r = run(dir, R"PY(
import contextlib, io
calls = []
def main(*argv):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = s.main(list(argv))
    return code, out.getvalue(), err.getvalue()
def probe(tool_id, module_name, python):
    calls.append((tool_id, module_name, python == sys.executable if python else python))
    return {"tool_id": "other", "available": tool_id == "zebrazoom", "package_available": True, "extra": 1}
s._probe_python_module = probe
rep = s.doctor(["zebrazoom", "sleap"])
print(calls, rep["summary"], list(rep["tools"][1])[:6], rep["tools"][1]["tool_id"])
code, out, err = main("doctor", "--tools", "simba", "--strict")
print(code, json.loads(out)["summary"]["installed_but_broken"], calls[-1], repr(err))
failure = ValueError("probe broke")
def broken(*a):
    raise failure
s._probe_python_module = broken
try:
    s.doctor(["sleap"])
except ValueError as e:
    print(e is failure)
print(main("doctor", "--tools", "sleap")[::2])
def fake_doctor(ids):
    calls.append(("doctor", ids))
    return {"summary": {"checked": 3, "healthy": 2}}
s.doctor = fake_doctor
print(main("doctor", "--tools", "sleap", "--strict", "--output", d / "doc.json"), calls[-1],
      json.loads((d / "doc.json").read_text()))
def fake_run(args):
    calls.append(vars(args))
    return {"ran": type(args).__name__}
s._run_zebrazoom = fake_run
print(main("run-zebrazoom", "--video", "v.mp4", "--config", "c.json"), calls[-1])
s._run_idtrackerai = fake_run
print(main("run-idtrackerai", "--video", "v.mp4", "--output-dir", "o", "--session-name", "n",
           "--number-of-animals", "2", "--intensity-thresholds", "0", "155", "--area-thresholds", "10", "60.5")[0],
      calls[-1])
s._run_idtrackerai = broken
print(main("run-idtrackerai", "--video", "v", "--output-dir", "o", "--session-name", "n", "--number-of-animals", "1",
           "--intensity-thresholds", "0", "1", "--area-thresholds", "0", "1"))
def interrupted(args):
    raise KeyboardInterrupt("stop")
s._run_zebrazoom = interrupted
try:
    main("run-zebrazoom", "--video", "v", "--config", "c")
except KeyboardInterrupt as e:
    print("KeyboardInterrupt", e)
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each entry starts from tool_id, purpose and managed_run, and the probe's answer is laid over
  // it: tool_id keeps its first place but now reads other, and managed_run_ready takes the name
  // from the merged entry. Without a sidecar, zebrazoom is probed with the running interpreter,
  // sleap and simba with None. In the parsed options the number of animals is an integer while
  // thresholds become floats, 10 turning into 10.0. The strict doctor still prints and saves its
  // document when 2 of 3 healthy tools make it return 2.
  EXPECT_EQ(r.out,
            "[('zebrazoom', 'zebrazoom', True), ('sleap', 'sleap', None)] {'checked': 2, 'healthy': 1, "
            "'installed_but_broken': 1, 'missing': 0, 'managed_run_ready': ['other']} ['tool_id', 'purpose', "
            "'managed_run', 'available', 'package_available', 'extra'] other\n"
            "2 1 ('simba', 'simba', None) ''\n"
            "True\n"
            "(1, '{\"status\": \"failed\", \"error\": \"probe broke\"}\\n')\n"
            "(2, '{\\n  \"summary\": {\\n    \"checked\": 3,\\n    \"healthy\": 2\\n  }\\n}\\n', '') ('doctor', "
            "['sleap']) {'summary': {'checked': 3, 'healthy': 2}}\n"
            "(0, '{\\n  \"ran\": \"Namespace\"\\n}\\n', '') {'command': 'run-zebrazoom', 'video': 'v.mp4', 'config': "
            "'c.json', 'project_id': '', 'video_id': '', 'zone': '', 'run_dir': '', 'dry_run': False}\n"
            "0 {'command': 'run-idtrackerai', 'video': 'v.mp4', 'output_dir': 'o', 'session_name': 'n', "
            "'number_of_animals': 2, 'intensity_thresholds': [0.0, 155.0], 'area_thresholds': [10.0, 60.5], "
            "'track_without_identities': False, 'use_background': False, 'resolution_reduction': None, "
            "'tracking_interval': '', 'roi': '', 'device': '', 'workers': 1, 'trajectory_formats': ['csv_tidy', "
            "'npy'], 'data_policy': 'trajectories', 'dry_run': False}\n"
            "(1, '', '{\"status\": \"failed\", \"error\": \"probe broke\"}\\n')\n"
            "KeyboardInterrupt stop\n");
}

// The command line calls its three commands by their names on the module, so
// a caller that replaced one has it run, with the parsed options.
TEST(OutsideToolsShell, MainCallsItsCommandsThroughTheModulesNames) {
  zt::TempDir dir;
  // The replaced doctor adds a key of its own, which must come out unchanged, and its 1 healthy of
  // 2 checked still decides the strict exit code. The output is parsed and dumped again to fit one
  // line. The bar marks where standard error ends, so a missing or extra newline there shows up.
  auto r = run(dir, R"PY(
import contextlib, io
s.doctor = lambda tool_ids: {"summary": {"checked": 2, "healthy": 1}, "asked": tool_ids}
s._run_zebrazoom = lambda args: {"zone": args.zone, "dry": args.dry_run, "video": args.video}
def refusing(args):
    raise KeyError(args.session_name)
s._run_idtrackerai = refusing
for argv in (["doctor", "--tools", "sleap", "--strict"],
             ["run-zebrazoom", "--video", "v.mp4", "--config", "c.json", "--zone", "1:2:3:4"],
             ["run-idtrackerai", "--video", "v.mp4", "--output-dir", "o", "--session-name", "s1",
              "--number-of-animals", "2", "--intensity-thresholds", "1", "2", "--area-thresholds", "3", "4"]):
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        code = s.main(argv)
    print(code, json.dumps(json.loads(out.getvalue())) if out.getvalue() else "", err.getvalue(), end="|\n")
)PY");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The error text has quotes inside it because str() of a KeyError gives the repr of its key,
  // 's1' and not s1. The failure report ends with a newline, so its bar stands on a line of its
  // own, while the two successful calls leave standard error empty. The two spaces after the 1
  // surround the empty standard output of the failed call.
  EXPECT_EQ(r.out,
            "2 {\"summary\": {\"checked\": 2, \"healthy\": 1}, \"asked\": [\"sleap\"]} |\n"
            "0 {\"zone\": \"1:2:3:4\", \"dry\": false, \"video\": \"v.mp4\"} |\n"
            "1  {\"status\": \"failed\", \"error\": \"'s1'\"}\n|\n");
}
