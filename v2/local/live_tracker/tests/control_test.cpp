/*
 * Checks how a live tracking run is steered and observed from outside: a control file read for
 * commands, a status file written for others, and SIGINT and SIGTERM. The file tests work in a
 * temporary folder and compare exact text, partly against what a real Python interpreter prints.
 * Where a signal is really delivered, it goes to a child Python process that imports the
 * live_tracker module, so the test program itself is never interrupted.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "base/job_folder.h"
#include "fixture.h"
#include "testing/support.h"

namespace lt = zorvela::live_tracker;
namespace zt = zorvela::testing;
namespace proc = zorvela::proc;
using zorvela::json::Value;

TEST(LiveControlFile, ReadsWhateverCompleteJsonItHolds) {
  zt::TempDir dir;
  const auto path = dir / zorvela::job_folder::kControlFile;
  // Nothing has been written yet, so this is the missing-file case: it reads as an empty object,
  // not as an error.
  EXPECT_EQ(lt::read_control_file(path), Value::object());
  struct {
    std::string text;
    Value want;
  } cases[] = {{R"({"action": "stop"})", Value{{"action", "stop"}}},
               {"", Value::object()},
               {R"({"action": "capture_overlay_fr)", Value::object()},
               {"[1, 2]", Value::array({1, 2})},
               {"not json", Value::object()},
               // Text that does not decode is no request, a stop among it too.
               {"{\"action\": \"stop\", \"note\": \"\xff\"}", Value::object()},
               {"\xef\xbb\xbf{\"action\": \"stop\"}", Value::object()}};
  // Every case overwrites the same path. A command cut off halfway reads like an empty file, while
  // the list comes back as it is: this reader does not insist on an object.
  for (const auto& c : cases) {
    zt::write_text(path, c.text);
    EXPECT_EQ(lt::read_control_file(path), c.want) << c.text;
    EXPECT_TRUE(std::filesystem::exists(path));  // never removed here
  }
}

TEST(LiveStatusFile, EscapesNonAsciiAndNeverRaises) {
  zt::TempDir dir;
  lt::write_status_file(dir / zorvela::job_folder::kStatusFile,
                        Value{{"status", "tracking"}, {"last_name", "рыба 🐟"}, {"fps", 30.0}});
  // The fish lies above U+FFFF, so it takes two escapes: 0x1F41F less 0x10000 is 0xF41F, whose
  // upper ten bits give d83d and lower ten dc1f. The whole number 30.0 keeps its decimal.
  EXPECT_EQ(zt::read_text(dir / zorvela::job_folder::kStatusFile),
            "{\n  \"status\": \"tracking\",\n  \"last_name\": \"\\u0440\\u044b\\u0431\\u0430 \\ud83d\\udc1f\",\n"
            "  \"fps\": 30.0\n}");
  // A failed write is worded as the interpreter's open(status_file, "w")
  // words it: the status path, never the temporary file it goes through.
  std::filesystem::create_directories(dir / "it's a folder");
  // Two ways to fail: a parent folder that does not exist, and a target that is itself a folder.
  // The apostrophe makes Python quote the path in double quotes, which the message has to follow.
  for (const auto& target : {dir / "missing" / zorvela::job_folder::kStatusFile, dir / "it's a folder"}) {
    auto python = zt::run_python("import sys\ntry:\n    open(sys.argv[1], 'w')\nexcept OSError as e:\n    print(e)\n",
                                 {target.string()});
    ASSERT_EQ(python.exit_code, 0) << python.err;
    testing::internal::CaptureStdout();
    lt::write_status_file(target, Value{{"status", "tracking"}});
    // python.out already ends with the newline of print, so the expected text is one complete
    // line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error writing status: " + python.out);
  }
  // A failed write must not create the missing parent folder either.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 1u);  // the first status only: no temporary file left behind
}

TEST(LiveStopSignals, AWorkerThreadRegistersNothing) {
  struct sigaction before {
  }, after{};
  // With a null new action, sigaction only reports the current handler and changes nothing.
  sigaction(SIGINT, nullptr, &before);
  // Starts as true, so the false expected below can only come from the call.
  bool answer = true;
  std::thread([&] { answer = lt::install_signal_handlers(); }).join();
  EXPECT_FALSE(answer);
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(before.sa_handler, after.sa_handler);
}

// Loaded on the main thread, the module's signal_handler is the interpreter's
// handler of both signals: a signal prints once, sets the stop flag and ends
// the Python code waiting on it with status 0.
TEST(LiveStopSignals, SigintOnTheMainThreadStopsTheRunWithStatusZero) {
  // If the signal has no effect, the loop ends after 20 seconds and the script exits with 3, which
  // cannot pass for status 0.
  const std::string code = R"PY(
import signal, sys, time
import live_tracker as t
assert signal.getsignal(signal.SIGINT) is t.signal_handler
assert signal.getsignal(signal.SIGTERM) is t.signal_handler
deadline = time.time() + 20
try:
    print("ready", flush=True)
    while time.time() < deadline:
        time.sleep(0.01)
finally:
    print("flag", t._stop_event, flush=True)
print("timeout", flush=True)
sys.exit(3)
)PY";
  for (int sig : {SIGINT, SIGTERM}) {
    proc::SpawnOptions o;
    o.argv = {zt::python_executable(), "-c", code};
    o.env["PYTHONPATH"] = zt::runtime_local_dir();
    // With stderr in the same stream, a traceback would also break the exact comparison below.
    o.merge_stderr = true;
    auto child = proc::spawn(o);
    std::string out;
    char buf[512];
    // The signal may only be sent once the import has registered the handler, which "ready"
    // proves. Output can arrive in pieces, so the search covers all text so far; a read of 0 means
    // the child ended early.
    while (out.find("ready\n") == std::string::npos) {
      ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << out;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child.pid(), sig);
    // Reads to end of file before waiting, since a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child.wait(), 0) << sig << out;
    EXPECT_EQ(out, "ready\nReceived signal, stopping tracking...\nflag True\n") << sig;
  }
}

TEST(LiveStopSignals, LoadingOnAWorkerThreadLeavesTheInterpretersHandler) {
  // Python can list a module in sys.modules before its import has finished, hence the further 0.2
  // seconds before the signal.
  const std::string code = R"PY(
import importlib, os, signal, threading
threading.Thread(target=lambda: importlib.import_module("live_tracker")).start()
import time
while "live_tracker" not in __import__("sys").modules:
    time.sleep(0.01)
time.sleep(0.2)
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(2)
    print("no interrupt")
except KeyboardInterrupt:
    print("interpreter handler kept")
)PY";
  auto r = zt::run_python(code);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "interpreter handler kept\n");
}

TEST(LiveControlFile, OnlyTheVersionThatWasReadIsRemoved) {
  zt::TempDir dir;
  const auto path = dir / zorvela::job_folder::kControlFile;
  // Without a file there is no stamp, the mark that ties a read to one version.
  EXPECT_FALSE(lt::read_control_once(path).stamp);
  zt::write_text(path, R"({"action": "capture_overlay_frame", "path": "a.jpg"})");
  auto first = lt::read_control_once(path);
  EXPECT_EQ(first.doc["path"], "a.jpg");
  // A controller writes the next command while the pass runs: it must survive.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  zt::write_text(path, R"({"action": "stop"})");
  // The first read is stale by now, so this call must leave the newer stop command in place.
  lt::remove_control_if_unchanged(path, first);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto second = lt::read_control_once(path);
  EXPECT_EQ(second.doc["action"], "stop");
  lt::remove_control_if_unchanged(path, second);
  EXPECT_FALSE(std::filesystem::exists(path));

  // A document that is not an object carries no command: its lookup fails.
  for (const auto& [text, error] :
       std::vector<std::pair<std::string, std::string>>{{"[1, 2]", "'list' object has no attribute 'get'"},
                                                        {"7", "'int' object has no attribute 'get'"},
                                                        {"\"stop\"", "'str' object has no attribute 'get'"},
                                                        {"null", "'NoneType' object has no attribute 'get'"}}) {
    zt::write_text(path, text);
    auto read = lt::read_control_once(path);
    // All four texts are valid JSON, yet the document comes back as an empty object and the reason
    // travels in lookup_error, worded with Python's type names.
    EXPECT_EQ(read.doc, Value::object());
    EXPECT_EQ(read.lookup_error, error) << text;
  }
}
