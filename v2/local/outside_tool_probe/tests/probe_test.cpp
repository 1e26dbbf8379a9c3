// The probe through the real interpreter, over sidecar environments with small fake tool packages.
#include <gtest/gtest.h>

#include "testing/support.h"

namespace {

// A scratch runtime root holding copies of the built module and its
// libraries, so the sidecar folders of the tests stay inside it.
const std::string kSetUp = R"PY(
import json, os, pathlib, shutil, subprocess, sys, time
d = pathlib.Path(sys.argv[1]).resolve()
built = pathlib.Path(sys.argv[2])
root = d / "runtime"
(root / "local" / "lib").mkdir(parents=True)
for f in built.glob("outside_tool_probe*"):
    shutil.copy(f, root / "local" / f.name)
for name in ("libzorvela_outside_tool_probe.so", "libzorvela_common.so", "libzorvela_common_core.so", "libzorvela_base.so"):
    shutil.copy(built / "lib" / name, root / "local" / "lib" / name)
sys.path.insert(0, str(root / "local"))
import outside_tool_probe as p
def sidecar(tool, venv=False):
    env = root / ".external-tools" / tool / (".venv" if venv else "")
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(env)], check=True)
    return env, next((env / "lib").glob("python3*")) / "site-packages"
def package(site, name, body="", version=None, dist=None):
    (site / name).mkdir(parents=True)
    (site / name / "__init__.py").write_text(body)
    if version:
        info = site / f"{(dist or name).replace('-', '_')}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(f"Metadata-Version: 2.1\nName: {dist or name}\nVersion: {version}\n")
def cli(*args):
    r = subprocess.run([sys.executable, str(root / "local" / "outside_tool_probe.py"), *args], capture_output=True,
                       text=True)
    return r.returncode, r.stdout, r.stderr
)PY";

// Runs one script in a scratch runtime root with three sidecars, two of them under bin/ and one
// under .venv. It goes through module probes, the time limit, the choice of interpreter,
// dependency probes and the command line, and compares everything printed at the end. The time
// limit is process-wide, so the script sets it to 1 s for the hanging package and back to 45 s
// before the next probes. The command line calls are processes of their own and start with the
// default limit.
TEST(OutsideToolProbe, ModuleProbesOverSidecars) {
  zorvela::testing::TempDir dir;
  // Each fake package stands for one outcome. sleap imports cleanly; brokenpkg raises on import;
  // chatty prints before the script's JSON; sleepy sleeps for 30 s against a limit of 1 s. simba
  // and keypoint_moseq are installed under differing distribution names, so their versions are
  // found only through the right candidate name. They lie in the sleap sidecar and have none of
  // their own, which is why their probes name that interpreter. zebrazoom gets cv2 but not h5py,
  // so one dependency passes and one fails.
  auto r = zorvela::testing::run_python(kSetUp + R"PY(
env, site = sidecar("sleap")
package(site, "sleap", version="1.2.3")
package(site, "brokenpkg", "raise ImportError('needs libfoo')", version="0.1")
package(site, "chatty", "print('hello')", version="0.2")
package(site, "sleepy", "import time; time.sleep(30)")
package(site, "simba", version="2.0", dist="simba-uw-tf-dev")
package(site, "keypoint_moseq", version="0.4", dist="keypoint-moseq")
venv_env, venv_site = sidecar("trex", venv=True)
package(venv_site, "trex", version="3.1")
zz_env, zz_site = sidecar("zebrazoom")
package(zz_site, "zebrazoom", version="1.40")
package(zz_site, "cv2")
py = str(env / "bin" / "python")
ok = p._probe_python_module("sleap", "sleap")
print(list(ok))
print(ok["available"], ok["version"], ok["python_executable"] == py, ok["module_spec"] == str(site / "sleap" / "__init__.py"),
      ok["dependency_probes"], ok["install_hint"])
broken = p._probe_python_module("sleap", "brokenpkg")
print(broken["available"], broken["package_available"], broken["version"], broken["error"].splitlines()[0],
      broken["error"].splitlines()[-1])
print(broken["install_hint"] == f"Repair keypoint pose import in {py}; the runtime package is installed but cannot be imported.")
chatty = p._probe_python_module("sleap", "chatty")
print(chatty["available"], chatty["package_available"], chatty["install_hint"])
missing = p._probe_python_module("sleap", "nothere")
print(missing["available"], missing["package_available"], missing["version"], missing["module_spec"], missing["error"])
print(p._probe_python_module("anipose", "anipose", py)["install_hint"])
print(p._probe_python_module("simba", "simba", py)["version"], p._probe_python_module("keypoint_moseq", "keypoint_moseq", py)["version"])
p._set_probe_limit_seconds(1.0)
start = time.time()
slow = p._probe_python_module("sleap", "sleepy")
print(slow["package_available"], slow["error"], round(time.time() - start) < 5)
def ours(proc):
    # Only this run's descendants: other runs of this test on the machine have their own.
    pid = int(proc.name)
    while pid > 1:
        status = pathlib.Path("/proc", str(pid), "status").read_text()
        pid = int(next(l for l in status.splitlines() if l.startswith("PPid:")).split()[1])
        if pid == os.getpid():
            return True
    return False
def probing(module):
    for proc in pathlib.Path("/proc").iterdir():
        try:
            if proc.name.isdigit() and module in (proc / "cmdline").read_bytes().decode(errors="replace").split("\0") and ours(proc):
                return True
        except (OSError, StopIteration, ValueError):
            pass
    return False
print("left running:", probing("sleepy"))
p._set_probe_limit_seconds(45.0)
# Interpreter choice: .venv sidecar, named interpreter, own interpreter, and no sidecar for ../../x.
print(p._resolve_probe_python("trex", None) == str(venv_env / "bin" / "python"), p._probe_python_module("trex", "trex")["version"])
print(p._resolve_probe_python("sleap", "python3") == shutil.which("python3"), p._resolve_probe_python("sleap", "  ") == py)
print(p._resolve_probe_python("nosuch", "/no/such/python"), p._default_sidecar_python("../../x"))
(root / ".external-tools" / ".." / "x").mkdir(exist_ok=True)
print(p._probe_python_module("../../x", "json")["python_executable"] == sys.executable)
zz = p._probe_python_module("zebrazoom", "zebrazoom")
print(zz["available"], zz["package_available"], zz["primary_import_verified"], [(x["module"], x["available"]) for x in zz["dependency_probes"]])
print(zz["install_hint"] == f"Repair runtime dependencies for fish pose runtime in {zz_env / 'bin' / 'python'}: h5py.")
# The command line: the four report forms, exit 0.
code, out, err = cli("--tool-id", " Fish ", "--runtime-kind", "python_module", "--python-module", "  ")
print(code, out, end="")
code, out, err = cli("--tool-id", "zebrazoom", "--runtime-kind", "python_module", "--python-module", "zebrazoom")
print(code, json.loads(out)["available"], json.loads(out)["version"])
code, out, err = cli("--tool-id", "x", "--runtime-kind", "  ", "--executable-path", "python3")
rep = json.loads(out)
print(code, list(rep), rep["runtime_kind"], rep["available"], rep["resolved_executable_path"] == shutil.which("python3"))
code, out, err = cli("--tool-id", "x", "--runtime-kind", "Import_File", "--executable-path", str(d / ".//runtime/"))
print(json.loads(out)["runtime_kind"], json.loads(out)["resolved_executable_path"] == str(d / "runtime"))
(d / "export.csv").write_text("x")
code, out, err = cli("--tool-id", "dlc", "--runtime-kind", " import_file ", "--import-path", str(d / "export.csv"),
                     "--python-module", "sleap", "--executable-path", py)
rep = json.loads(out)
print(code, list(rep))
print(rep["available"], rep["package_available"], rep["import_verified"], rep["package_version"], rep["install_hint"])
code, out, err = cli("--tool-id", "dlc", "--runtime-kind", "import_file", "--import-path", "python3")
rep = json.loads(out)
print(rep["available"], rep["package_available"], rep["install_hint"])
code, out, err = cli("--tool-id", "x")
print(code, out == "", err.splitlines()[-1])
)PY",
                                        {dir.str(), ZORVELA_TEST_LOCAL_DIR});
  // Checked first and fatally: if the script raised, its traceback is shown instead of a
  // comparison with output that stops halfway.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The lines follow the script's print calls, so a new print needs its line at the same place.
  // The key lists fix the order of the report as well as its content. "left running: False" shows
  // that the timed-out child is gone once the probe returns, and the "True" after the time limit
  // message that this took far less than the 30 s sleep. The line with h5py False has available
  // false but package and primary import true. Status 2 with empty stdout is the parser's refusal
  // of a missing --runtime-kind.
  EXPECT_EQ(
      r.out,
      "['tool_id', 'available', 'version', 'python_executable', 'runtime_kind', 'python_module', "
      "'checked_python_module', 'module_spec', 'package_available', 'import_verified', 'primary_import_verified', "
      "'dependency_probes', 'package_version', 'package_spec', 'error', 'install_hint']\n"
      "True 1.2.3 True True [] None\n"
      "False True 0.1 Traceback (most recent call last): ImportError: needs libfoo\n"
      "True\n"
      "False False Install keypoint pose import into the same environment that runs Zorvela local tools.\n"
      "False False None None None\n"
      "Install anipose into the same environment that runs Zorvela local tools.\n"
      "2.0 0.4\n"
      "True Import health check exceeded 45 seconds for module 'sleepy'. True\n"
      "left running: False\n"
      "True 3.1\n"
      "True True\n"
      "None None\n"
      "True\n"
      "False True True [('cv2', True), ('h5py', False)]\n"
      "True\n"
      "0 {\"tool_id\": \" Fish \", \"available\": false, \"runtime_kind\": \"python_module\", \"install_hint\": \"No "
      "Python runtime configured for this capability probe.\"}\n"
      "0 False 1.40\n"
      "0 ['tool_id', 'available', 'runtime_kind', 'checked_executable_path', 'resolved_executable_path', "
      "'install_hint', 'python_executable'] manual True True\n"
      "Import_File True\n"
      "0 ['tool_id', 'available', 'runtime_kind', 'checked_import_path', 'resolved_import_path', "
      "'import_path_available', 'checked_python_module', 'package_available', 'import_verified', 'package_version', "
      "'package_spec', 'error', 'install_hint', 'python_executable']\n"
      "True True True 1.2.3 None\n"
      "False None Export a compatible pipeline output file and point the project capability settings to that file or "
      "directory.\n"
      "2 True outside_tool_probe.py: error: the following arguments are required: --runtime-kind\n");
}

// The module's tables keep the order in which they are laid down.
TEST(OutsideToolProbe, TablesInTheirOwnOrder) {
  // Reads module attributes and starts no probe, so it needs neither the scratch root nor a
  // sidecar. Python dicts keep insertion order, so the printed keys show the order in which the
  // binding filled them.
  auto r = zorvela::testing::run_python(R"PY(
import outside_tool_probe as p
print(list(p.CAPABILITY_LABELS)[:3], list(p.PYTHON_DISTRIBUTION_OVERRIDES), list(p.RUNTIME_DEPENDENCY_MODULES))
print(p.RUNTIME_DEPENDENCY_MODULES)
)PY");
  // A failed import of the module shows up here with its message, before the text is compared.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Each dependency row is an ordered list of module names.
  EXPECT_EQ(r.out,
            "['zebrazoom', 'idtrackerai', 'trex'] ['simba', 'keypoint_moseq'] ['zebrazoom', 'idtrackerai']\n"
            "{'zebrazoom': ['cv2', 'h5py'], 'idtrackerai': ['torch', 'torchvision', 'cv2']}\n");
}

// Loading the module switches the process's standard streams to UTF-8 with
// "replace", so a console in another encoding still gets the report.
TEST(OutsideToolProbe, LoadingSwitchesTheStandardStreamsToUtf8) {
  // The encoding has to be set from outside before the interpreter starts, hence a second Python
  // process with PYTHONIOENCODING=latin-1. The import happens in that process, which then prints
  // what its streams have become. The error handlers are printed as well, because Python's
  // defaults differ between the two streams: stderr normally uses backslashreplace.
  auto r = zorvela::testing::run_python(R"PY(
import os, subprocess, sys
probe = "import sys, outside_tool_probe; print(sys.stdout.encoding, sys.stdout.errors, sys.stderr.encoding, sys.stderr.errors)"
print(subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                     env=dict(os.environ, PYTHONIOENCODING="latin-1")).stdout.strip())
)PY");
  // This is the status of the outer script. A failure of the inner process shows as missing text
  // in the comparison that follows.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Four words: encoding and error handler of stdout, then the same for stderr. Any trace of
  // latin-1 here means that loading left a stream as it was.
  EXPECT_EQ(r.out, "utf-8 replace utf-8 replace\n");
}

// A path that exists is reported as written, only tidied: ".." stays, since
// through a link it does not lead where dropping a part would.
TEST(OutsideToolProbe, ExistingPathsKeepTheirDotDotParts) {
  // Each test has its own folder, so the link and the relative paths below meet nothing left by
  // another test.
  zorvela::testing::TempDir dir;
  // link points to a/real, so link/../py leads to a/py, which exists. Dropping "link/.." as text
  // would give py in the scratch folder, which does not. The other spellings differ from sub/x
  // only in doubled separators, "." parts and a trailing slash. The script changes into the folder
  // first, and the command line processes inherit that, so relative spellings resolve in both.
  // Each one is tried three ways: interpreter choice, executable report and import report.
  auto r = zorvela::testing::run_python(kSetUp + R"PY(
(d / "a" / "real").mkdir(parents=True)
(d / "a" / "py").write_text("")
(d / "link").symlink_to(d / "a" / "real")
(d / "sub" / "x").mkdir(parents=True)
os.chdir(d)
for written in (str(d / "link" / ".." / "py"), "link/../py", "sub//./x/", "./sub/x"):
    _, out, _ = cli("--tool-id", "t", "--runtime-kind", "manual", "--executable-path", written)
    _, imp, _ = cli("--tool-id", "t", "--runtime-kind", "import_file", "--import-path", written)
    print(p._resolve_probe_python("t", written), json.loads(out)["resolved_executable_path"],
          json.loads(imp)["resolved_import_path"])
)PY",
                                        {dir.str(), ZORVELA_TEST_LOCAL_DIR});
  // A path wrongly judged absent prints None and does not stop the script, so status 0 says only
  // that the calls went through.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the scratch folder is made canonical, matching the script's own resolve() in case the
  // temporary folder lies behind a link. The rest is joined afterwards, because canonical() on the
  // whole path would follow the link and remove the ".." under test.
  const std::string abs = (std::filesystem::canonical(dir.path()) / "link" / ".." / "py").string();
  // Four lines for the four spellings, each with the same path three times. Relative input stays
  // relative: "sub//./x/" and "./sub/x" both come out as "sub/x", without the current folder put
  // in front.
  EXPECT_EQ(r.out, abs + " " + abs + " " + abs +
                       "\n"
                       "link/../py link/../py link/../py\n"
                       "sub/x sub/x sub/x\n"
                       "sub/x sub/x sub/x\n");
}

}  // namespace
