/*
 * Builds small script packages in temporary folders, runs the runner's Python entry point on them
 * in a child process, and judges the run by its exit code, the last line of its error stream and
 * the output file. A package is described first (its files, a hook that alters the manifest, stray
 * files on disk), then written, then run; writing computes the manifest digest that running passes
 * on, so that order matters. The test modules return values, raise errors or try to open
 * connections, which lets one fixture serve both the accepted and the refused cases. The last test
 * calls the library's path and event functions directly in this process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/digest.h"
#include "base/json.h"
#include "base/process.h"
#include "scenario_runner/scenario_runner.h"
#include "testing/support.h"

namespace sr = zorvela::scenario_runner;
namespace json = zorvela::json;
namespace zt = zorvela::testing;
namespace proc = zorvela::proc;
namespace stdfs = std::filesystem;

namespace {

// The results a fixture module can return, shared with the python3 reference.
const char* kResults = R"PY(
RESULTS = [
    {"text": "\u041f\u0440\u0438\u0432\u0435\u0442 \u65e5\u672c \U0001f41f", "line": "a\nb\r\t\"\\"},
    {"nan": float("nan"), "inf": [float("inf"), -float("inf")], "big": 2 ** 62, "huge": [2 ** 64, -(10 ** 30)], "f": 0.1, "e": 1e-07},
    {2: "int", False: "bool", None: "none", 1.5: "float", "nested": {"t": (1, 2), "l": []}},
    {},
]
)PY";

// Starts with the same RESULTS text the reference interpreter gets, so both serialise equal
// values. The import of helper needs the module's own folder on the search path. In escape, the
// port's two bytes are swapped by hand because struct packs in native order: on a little-endian
// machine 8080 (0x1F90) becomes 0x901F, stored as 1F 90, which is network order. Child processes
// report through exit codes: 0 after sending, 3 after an OSError, 127 when execv fails.
const std::string kModule = std::string(kResults) + R"PY(
import helper
LOADED_AS = __name__
CONSTANT = 3
def run(operation, payload, context):
    if operation == "echo":
        return {"operation": operation, "payload": payload, "context": context, "name": LOADED_AS,
                "helper": helper.VALUE}
    if operation == "results":
        return RESULTS[payload["case"]]
    if operation == "list":
        return [1, 2]
    if operation == "set":
        return {"s": {1}}
    if operation == "network":
        import socket
        try:
            socket.getaddrinfo("localhost", 80)
        except PermissionError as e:
            denied = str(e)
        with open(payload["file"]) as f:
            return {"denied": denied, "read": f.read()}
    if operation == "connect":
        import socket
        socket.create_connection(("127.0.0.1", 9))
    if operation == "escape":
        return escape(payload["port"])
    return {}

# What a module can reach past the audit hook: libc's own socket calls, and
# processes it starts, through ctypes and through the standard library.
CHILD = """
import socket, sys
try:
    socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5).sendall(b"out")
except OSError:
    sys.exit(3)
"""
def escape(port):
    import ctypes, os, struct, subprocess, sys
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.socket(2, 1, 0)
    address = struct.pack("=HH4s8x", 2, ((port & 0xFF) << 8) | (port >> 8), bytes([127, 0, 0, 1]))
    connected = libc.connect(fd, address, len(address))
    connect_errno = ctypes.get_errno()
    if connected == 0:
        libc.send(fd, b"out", 3, 0)
    pid = libc.fork()
    if pid == 0:
        argv = (ctypes.c_char_p * 5)(sys.executable.encode(), b"-c", CHILD.encode(), str(port).encode(), None)
        libc.execv(sys.executable.encode(), argv)
        libc._exit(127)
    status = ctypes.c_int()
    libc.waitpid(pid, ctypes.byref(status), 0)
    started = subprocess.run([sys.executable, "-c", CHILD, str(port)])
    return {"connect": connected, "refused": connect_errno != 0, "forked": os.waitstatus_to_exitcode(status.value),
            "started": started.returncode}
)PY";

// An installed package: files under root, a manifest declaring them, its pin.
struct Package {
  // Declared before root, whose initialiser uses it. The input, the output and link targets lie
  // directly in here, beside the package, so they do not count as files of it.
  zt::TempDir dir;
  stdfs::path root = dir / "package";
  // The map sorts by path, and the manifest entries follow that order: index 0 is
  // assets/model.txt, 1 is runtime/helper.py, 2 is runtime/module.py. The manifest edits in the
  // tests address entries by these indexes, so a new default file can shift them.
  std::map<std::string, std::string> files{
      {"runtime/module.py", kModule}, {"runtime/helper.py", "VALUE = 42\n"}, {"assets/model.txt", "not python"}};
  // Runs after the entries are built and before the text is hashed. An edited manifest therefore
  // still matches its pin, and a refusal has to come from what the manifest says.
  std::function<void(json::Value&)> edit_manifest;
  // Empty until write() has run; run() passes it as it stands.
  std::string manifest_pin;

  // Creates the folder early so that a test can place links or stray files in it before write().
  Package() { stdfs::create_directories(root); }

  // Writes the declared files, then the manifest, then records the pin. Nothing is deleted, so
  // files placed beside the declared ones survive and stay undeclared.
  void write() {
    stdfs::create_directories(root);
    json::Value entries = json::Value::array();
    for (const auto& [path, content] : files) {
      stdfs::create_directories((root / path).parent_path());
      zt::write_text(root / path, content);
      // Size and digest come from the string in memory, in bytes: the default helper text counts
      // 11, its newline included.
      entries.push_back({{"path", path}, {"bytes", content.size()}, {"sha256", zorvela::sha256_hex(content)}});
    }
    json::Value manifest = {{"schema", "zorvela-vision-scenario-package-v2"}, {"files", entries}};
    if (edit_manifest) edit_manifest(manifest);
    const std::string text = json::dumps(manifest, json::indented(2, false));
    zt::write_text(root / "manifest.json", text);
    // Hashes the very text written to disk; any formatting change alters the pin along with the
    // file.
    manifest_pin = zorvela::sha256_hex(text);
  }

  // Starts the runner with options that would be accepted for this package, changed by overrides.
  // An override replaces the option of the same name, and the value "<omit>" drops the option
  // altogether. A null input leaves input.json as the test wrote it, or absent.
  proc::RunResult run(const std::string& operation, const json::Value& input,
                      std::map<std::string, std::string> overrides = {}) {
    // Settled before the option table, because the default digest below must belong to the module
    // actually named.
    const std::string module = overrides.count("--module") ? overrides["--module"] : "runtime/module.py";
    // The digest is taken from the file on disk, so a case that overrides just the module path
    // still passes a matching digest and is refused for its path. An absolute module path replaces
    // root in the join; a file that does not exist gets "0".
    std::map<std::string, std::string> options{
        {"--package-root", root.string()},
        {"--module", module},
        {"--callable", "run"},
        {"--operation", operation},
        {"--expected-sha256", stdfs::exists(root / module) ? zorvela::sha256_file_hex((root / module).string()) : "0"},
        {"--expected-manifest-sha256", manifest_pin},
        {"--input", (dir / "input.json").string()},
        {"--output", (dir / "output.json").string()}};
    for (const auto& [k, v] : overrides) options[k] = v;
    if (!input.is_null()) zt::write_text(dir / "input.json", json::dumps(input));
    proc::SpawnOptions o;
    // SystemExit turns the value main() returns into the exit status of the child.
    o.argv = {ZORVELA_TEST_PYTHON, "-c",
              "import scenario_runner as zorvela_entry; raise SystemExit(zorvela_entry.main())"};
    for (const auto& [k, v] : options) {
      if (v == "<omit>") continue;
      o.argv.push_back(k);
      o.argv.push_back(v);
    }
    o.env["PYTHONPATH"] = ZORVELA_TEST_LOCAL_DIR;
    // Without this, importing helper could leave a __pycache__ folder in the runtime folder, which
    // the runner refuses as undeclared; tests that run one package several times depend on its
    // absence.
    o.env["PYTHONDONTWRITEBYTECODE"] = "1";
    // Keeps the user's own site-packages off the search path, so the result does not depend on the
    // account running the tests.
    o.env["PYTHONNOUSERSITE"] = "1";
    return proc::run(o, std::chrono::seconds(60));
  }
  bool has_output() const { return stdfs::exists(dir / "output.json"); }
  std::string output() const { return zt::read_text(dir / "output.json"); }
};

// Python ends a traceback with the exception's type and message, and this picks out that line.
// Trailing newlines go first: "a\nb\n\n" gives "b". Text without a newline comes back whole, and
// empty text stays empty.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

// A file on disk that the manifest does not declare.
void put(Package& p, const std::string& rel, const std::string& content) {
  // Makes missing parent folders, so rel may name a subfolder that no declared file uses.
  stdfs::create_directories((p.root / rel).parent_path());
  zt::write_text(p.root / rel, content);
}

const json::Value kInput = {{"payload", {{"x", 1}}}, {"context", {{"locale", "de"}}}};

}  // namespace

TEST(ScenarioRunner, RunsTheVerifiedFunctionAndWritesItsResult) {
  Package p;
  p.write();
  auto r = p.run("echo", kInput);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  const std::string sha = zorvela::sha256_hex(kModule);
  // Compares the whole text, so key order and the absence of spaces count too. The module name
  // ends in the first 16 digits of the module's digest, and 42 shows that helper was imported from
  // the package.
  EXPECT_EQ(p.output(),
            R"({"operation":"echo","payload":{"x":1},"context":{"locale":"de"},"name":"zorvela_scenario_module_)" +
                sha.substr(0, 16) + R"(","helper":42})");

  // Upper-case digests pass and name the module with their own letters; a
  // request without payload and context passes two empty objects.
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string pin = p.manifest_pin;
  for (auto& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An empty object is not null, so run() writes "{}" over the earlier input.
  r = p.run("echo", json::Value::object(), {{"--expected-sha256", upper}, {"--expected-manifest-sha256", pin}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(p.output().find("\"payload\":{},\"context\":{}"), std::string::npos);
  EXPECT_NE(p.output().find("zorvela_scenario_module_" + upper.substr(0, 16)), std::string::npos);

  // The output is written in place: a second name of the same file sees it.
  stdfs::remove(p.dir / "output.json");
  zt::write_text(p.dir / "other-name.json", "old");
  // Writing a new file and renaming it over output.json would give that name a different file and
  // leave other-name.json at "old". The earlier output had to be removed first, since a hard link
  // cannot be made over an existing name.
  stdfs::create_hard_link(p.dir / "other-name.json", p.dir / "output.json");
  ASSERT_EQ(p.run("echo", kInput).exit_code, 0);
  EXPECT_EQ(zt::read_text(p.dir / "other-name.json"), p.output());
}

TEST(ScenarioRunner, OutputBytesMatchPythonsWriter) {
  Package p;
  p.write();
  // The reference joins the four texts with NUL bytes. JSON escapes control characters inside
  // strings, so a NUL in this stream can only be a separator.
  auto ref = zt::run_python(std::string(kResults) + R"PY(
import json, sys
sys.stdout.buffer.write(b"\0".join(json.dumps(r, ensure_ascii=False, separators=(",", ":")).encode() for r in RESULTS))
)PY");
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  std::vector<std::string> expected;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece, which has no separator after it, is stored
  // too: for "a\0b" it stores "a" at i = 1 and "b" at i = 3.
  for (std::size_t i = 0; i <= ref.out.size(); ++i)
    if (i == ref.out.size() || ref.out[i] == '\0') expected.push_back(ref.out.substr(start, i - start)), start = i + 1;
  // Stops the test here if the split went wrong, since the loop below indexes expected by case
  // number.
  ASSERT_EQ(expected.size(), 4u);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    auto r = p.run("results", {{"payload", {{"case", k}}}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(p.output(), expected[k]);
  }
  // A fixed value checks the reference itself: the last RESULTS entry is an empty dict.
  EXPECT_EQ(expected[3], "{}");
}

TEST(ScenarioRunner, EveryRefusalEndsWithItsCodeAndNoOutput) {
  struct Case {
    const char* name;
    std::function<void(Package&)> prepare;
    std::string operation;
    std::map<std::string, std::string> overrides;
    int status;
    std::string last_line;
  };
  // Sixty-three letters, one fewer than the hex form of a SHA-256 digest has.
  const std::string pin_64 = std::string(63, 'a');
  // Each row changes one thing in an otherwise acceptable package or command line. Since digests
  // and pin are computed after the change unless a row overrides them, the run gets as far as the
  // check the row is about. Status 1 goes with an uncaught Python exception, 2 with a command-line
  // usage error.
  const std::vector<Case> cases = {
      {"dotdot module",
       nullptr,
       "echo",
       {{"--module", "runtime/../runtime/module.py"}},
       1,
       "RuntimeError: scenario_module_path_invalid"},
      {"absolute module",
       nullptr,
       "echo",
       {{"--module", "/etc/hostname"}},
       1,
       "RuntimeError: scenario_module_path_invalid"},
      {"module through a link out of the package",
       [](Package& p) {
         // The target sits beside the package and holds the usual module text, so its digest
         // matches and its location is the reason for the refusal.
         stdfs::create_directories(p.dir / "elsewhere");
         zt::write_text(p.dir / "elsewhere" / "module.py", kModule);
         stdfs::create_directory_symlink(p.dir / "elsewhere", p.root / "linked");
       },
       "echo",
       {{"--module", "linked/module.py"}},
       1,
       "RuntimeError: scenario_module_path_outside_package"},
      {"wrong module digest",
       nullptr,
       "echo",
       {{"--expected-sha256", std::string(64, 'f')}},
       1,
       "RuntimeError: scenario_module_checksum_invalid"},
      {"short pin",
       nullptr,
       "echo",
       {{"--expected-manifest-sha256", pin_64}},
       1,
       "RuntimeError: scenario_module_manifest_checksum_invalid"},
      {"pin of another manifest",
       nullptr,
       "echo",
       {{"--expected-manifest-sha256", std::string(64, 'a')}},
       1,
       "RuntimeError: scenario_module_manifest_checksum_invalid"},
      {"unknown schema",
       [](Package& p) { p.edit_manifest = [](json::Value& m) { m["schema"] = "other"; }; },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_manifest_invalid"},
      {"repeated path",
       [](Package& p) {
         // Declares the helper twice under two spellings. The entry is copied before the push, so
         // growing the array cannot disturb it.
         p.edit_manifest = [](json::Value& m) {
           auto e = m["files"][1];
           // The doubled slash normalises to runtime/helper.py, the path already listed; a
           // comparison of the raw texts would miss the repeat.
           e["path"] = "runtime//helper.py";
           m["files"].push_back(e);
         };
       },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_manifest_invalid"},
      {"size as text",
       [](Package& p) { p.edit_manifest = [](json::Value& m) { m["files"][0]["bytes"] = "10"; }; },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_manifest_invalid"},
      {"declared path out of the package",
       [](Package& p) { p.edit_manifest = [](json::Value& m) { m["files"][0]["path"] = "../x.txt"; }; },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_path_invalid"},
      {"module in the package root",
       [](Package& p) { p.files["module.py"] = kModule; },
       "echo",
       {{"--module", "module.py"}},
       1,
       "RuntimeError: scenario_module_runtime_assets_missing"},
      {"changed helper",
       [](Package& p) { p.edit_manifest = [](json::Value& m) { m["files"][1]["sha256"] = std::string(64, '0'); }; },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_runtime_asset_checksum_invalid"},
      {"undeclared source below the runtime folder",
       [](Package& p) { put(p, "runtime/sub/extra.py", ""); },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_runtime_asset_undeclared"},
      {"bytecode beside the sources",
       [](Package& p) { put(p, "runtime/helper.pyc", "cache"); },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_runtime_asset_undeclared"},
      {"cache folder",
       [](Package& p) { stdfs::create_directories(p.root / "runtime" / "__pycache__"); },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_runtime_asset_undeclared"},
      {"native extension",
       [](Package& p) { put(p, "runtime/json.cpython-311-x86_64-linux-gnu.so", "elf"); },
       "echo",
       {},
       1,
       "RuntimeError: scenario_module_runtime_asset_undeclared"},
      {"unloadable suffix",
       [](Package& p) { p.files["runtime/module.data"] = kModule; },
       "echo",
       {{"--module", "runtime/module.data"}},
       1,
       "RuntimeError: scenario_module_unloadable"},
      {"missing callable",
       nullptr,
       "echo",
       {{"--callable", "nothing"}},
       1,
       "RuntimeError: scenario_module_callable_missing"},
      {"constant as callable",
       nullptr,
       "echo",
       {{"--callable", "CONSTANT"}},
       1,
       "RuntimeError: scenario_module_callable_missing"},
      {"list result", nullptr, "list", {}, 1, "RuntimeError: scenario_module_result_must_be_object"},
      {"unserialisable result", nullptr, "set", {}, 1, "TypeError: Object of type set is not JSON serializable"},
      {"connection", nullptr, "connect", {}, 1, "PermissionError: scenario_module_network_denied"},
      {"network at import",
       [](Package& p) { p.files["runtime/module.py"] = "import socket\nsocket.socket()\n" + kModule; },
       "echo",
       {},
       1,
       "PermissionError: scenario_module_network_denied"},
      {"missing option",
       nullptr,
       "echo",
       {{"--output", "<omit>"}},
       2,
       "scenario_runner: error: the following arguments are required: --output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new package and folder per row, so no stray file, link or output carries over to the next.
    Package p;
    // Must come before write(), which reads the files and the manifest hook that prepare sets.
    if (c.prepare) c.prepare(p);
    p.write();
    auto r = p.run(c.operation, kInput, c.overrides);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    // The exact last line is compared, because status 1 alone would not tell one refusal from
    // another.
    EXPECT_EQ(last_line(r.err), c.last_line) << r.err;
    EXPECT_FALSE(p.has_output());
  }
}

TEST(ScenarioRunner, AnInputFileThatIsNoJsonFailsAsPythonsReaderDoes) {
  // Columns count from 1 and chars from 0: in "{bad" the reader stops at the b, which is column 2,
  // char 1. The three bytes of the byte order mark decode to a single character, reported at char
  // 0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{bad",
       "json.decoder.JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"\xEF\xBB\xBF{}",
       "json.decoder.JSONDecodeError: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"", "json.decoder.JSONDecodeError: Expecting value: line 1 column 1 (char 0)"},
  };
  for (const auto& [input, line] : cases) {
    SCOPED_TRACE(input);
    Package p;
    p.write();
    zt::write_text(p.dir / "input.json", input);
    // The null value keeps run() from overwriting the malformed input written just above.
    auto r = p.run("echo", json::Value());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(last_line(r.err), line) << r.err;
    EXPECT_FALSE(p.has_output());
  }
}

TEST(ScenarioRunner, NetworkRefusedWhileFilesStillWork) {
  Package p;
  p.write();
  zt::write_text(p.dir / "data.txt", "readable");
  // The module sets denied only when getaddrinfo raises PermissionError. Were the lookup let
  // through, the name would be unbound, the call would fail and the exit code check would catch
  // it.
  auto r = p.run("network", {{"payload", {{"file", (p.dir / "data.txt").string()}}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(p.output(), R"({"denied":"scenario_module_network_denied","read":"readable"})");

  // A top-level array as the request fails after the module's own code ran.
  stdfs::remove(p.dir / "output.json");
  r = p.run("echo", json::Value::array({1}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(last_line(r.err), "AttributeError: 'list' object has no attribute 'get'");
  // Meaningful because the output of the first run was removed before this one started.
  EXPECT_FALSE(p.has_output());
}

TEST(ScenarioRunner, NoConnectionLeavesThroughLibcOrAChildProcess) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then fills in
  // the chosen port, which ntohs turns into host order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t length = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
  const int port = ntohs(a.sin_port);

  // The probe itself reaches the listener from outside the runner.
  auto probe =
      zt::run_python("import socket; socket.create_connection(('127.0.0.1', " + std::to_string(port) + ")).close()");
  // Shows that the listener can be reached at all; otherwise its silence later on would prove
  // nothing.
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // Takes the probe's connection off the queue, which would otherwise make the final poll report
  // it.
  ASSERT_GE(::accept(listener, nullptr, nullptr), 0);

  Package p;
  p.write();
  auto r = p.run("escape", {{"payload", {{"port", port}}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Value out = json::loads(p.output());
  EXPECT_EQ(out["connect"], -1);
  // A set errno shows that the failed connect was reported as an error by the system call.
  EXPECT_EQ(out["refused"], true);
  // The child exits with 3 when its connection raises an OSError. A 0 would mean it had connected
  // and sent, 127 that the interpreter was never started.
  EXPECT_EQ(out["forked"], 3);
  EXPECT_EQ(out["started"], 3);
  // Every attempt has ended with its process, so a connection would be queued by now.
  pollfd waiting{listener, POLLIN, 0};
  // With a zero timeout poll answers at once. 0 means nothing is waiting to be accepted; an error
  // would give -1 and fail the check too.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the listener saw a connection";
  ::close(listener);
}

TEST(ScenarioRunner, RefusesToRunWhereTheKernelRefusesTheConfinement) {
  // A process with a second thread cannot take a user namespace of its own.
  Package p;
  // The added first line leaves runtime/module.py.ran behind as soon as the module runs. It is set
  // before write() so that the manifest and digest cover the changed text.
  p.files["runtime/module.py"] = "open(__file__ + '.ran', 'w').close()\n" + kModule;
  p.write();
  zt::write_text(p.dir / "input.json", json::dumps(kInput));
  proc::SpawnOptions o;
  // The command line is spelled out here because run() has no place for code ahead of the entry
  // point, and the second thread must be alive before the runner starts. As a daemon thread it
  // does not hold up the exit of the process, despite its 30-second sleep.
  o.argv = {ZORVELA_TEST_PYTHON,
            "-c",
            "import threading, time; threading.Thread(target=time.sleep, args=(30,), daemon=True).start()\n"
            "import scenario_runner as zorvela_entry; raise SystemExit(zorvela_entry.main())",
            "--package-root",
            p.root.string(),
            "--module",
            "runtime/module.py",
            "--callable",
            "run",
            "--operation",
            "echo",
            "--expected-sha256",
            zorvela::sha256_file_hex((p.root / "runtime/module.py").string()),
            "--expected-manifest-sha256",
            p.manifest_pin,
            "--input",
            (p.dir / "input.json").string(),
            "--output",
            (p.dir / "output.json").string()};
  o.env["PYTHONPATH"] = ZORVELA_TEST_LOCAL_DIR;
  o.env["PYTHONDONTWRITEBYTECODE"] = "1";
  auto r = proc::run(o, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(last_line(r.err), "RuntimeError: scenario_module_network_confinement_unavailable");
  // "Invalid argument" is the text of EINVAL, the error Linux gives when a multithreaded process
  // asks for a new user namespace.
  EXPECT_NE(r.err.find("network namespace of its own (Invalid argument)"), std::string::npos) << r.err;
  EXPECT_FALSE(p.has_output());
  // The missing marker shows that the refusal came before any of the module's code ran.
  EXPECT_FALSE(stdfs::exists(p.root / "runtime" / "module.py.ran"));
}

TEST(ScenarioRunner, ActivationAndPaths) {
  zt::TempDir dir;
  stdfs::create_directories(dir / "own");
  stdfs::create_directories(dir / "pkg" / "runtime");
  // canonical resolves links and fails on a path that does not exist, so the folders are made
  // first.
  const auto own = stdfs::canonical(dir / "own");
  const auto runtime = stdfs::canonical(dir / "pkg" / "runtime");
  // The runner's own folder drops out, the runtime folder moves to the front without being
  // repeated, and the other entries keep their order.
  EXPECT_EQ(
      sr::activated_path({own.string(), "/usr/lib/python3.11", runtime.string(), "/usr/lib/python3/dist-packages"}, own,
                         runtime),
      (std::vector<std::string>{runtime.string(), "/usr/lib/python3.11", "/usr/lib/python3/dist-packages"}));
  // An empty entry is kept as it is and not mistaken for the runner's own folder.
  EXPECT_EQ(sr::activated_path({"", "/x"}, own, runtime), (std::vector<std::string>{runtime.string(), "", "/x"}));

  const struct {
    const char* in;
    const char* out;
  } norms[] = {{"runtime//a.py", "runtime/a.py"},
               {"runtime/./a.py", "runtime/a.py"},
               {"runtime/", "runtime"},
               {"./a.py", "a.py"},
               {"a/../b", "a/../b"}};
  // Doubled slashes, "." segments and a trailing slash disappear, while ".." stays in the text, so
  // a later check can still see and refuse it.
  for (const auto& n : norms) EXPECT_EQ(sr::normalized_relative(n.in), n.out) << n.in;
  const auto root = stdfs::canonical(dir / "pkg");
  // The file need not exist: a path that stays below root is returned joined to it.
  EXPECT_EQ(sr::inside(root, "runtime/not-yet.py"), root / "runtime" / "not-yet.py");
  EXPECT_EQ(sr::refused_event("socket.getaddrinfo")->code, std::string("scenario_module_network_denied"));
  EXPECT_FALSE(sr::refused_event("open"));
}
