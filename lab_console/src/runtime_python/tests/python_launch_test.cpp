#include "runtime_python/python_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "runtime_paths/runtime_paths.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace fsys = std::filesystem;
using namespace zorvela;
using namespace zorvela::runtime;
using zorvela::testing::failure_of;
using zorvela::testing::ScopedEnv;
using zorvela::testing::TempDir;
using zorvela::testing::write_text;

namespace {

void write_executable(const fsys::path& path, const std::string& text) {
  write_text(path, text);
  ::chmod(path.c_str(), 0755);
}

struct LaunchFixture : ::testing::Test {
  TempDir tmp;
  ScopedEnv env;
  void SetUp() override {
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("PATH", "/usr/bin:/bin");
    env.unset("ZORVELA_PYTHON");
    env.unset("PYTHONPATH");
  }
};

}  // namespace

TEST_F(LaunchFixture, SystemInterpreterPassesTheGateWithTheBuildRuntime) {
  env.set("ZORVELA_RUNTIME_ROOT", ZORVELA_TEST_RUNTIME_ROOT);
  const auto root = resolve_runtime_root();
  EXPECT_EQ(root, fsys::canonical(ZORVELA_TEST_RUNTIME_ROOT));
  env.set("ZORVELA_PYTHON", "  " + std::string(ZORVELA_TEST_PYTHON) + "\n");
  EXPECT_EQ(resolve_python(root), (PythonCommand{ZORVELA_TEST_PYTHON, {}}));
  EXPECT_TRUE(passes_python_version_gate(resolve_python(root)));

  // Without the override the versioned name on the search path passes.
  env.unset("ZORVELA_PYTHON");
  EXPECT_EQ(resolve_python(root).program, "python" + runtime_python_version());
}

TEST_F(LaunchFixture, InterpreterOfAnotherVersionIsSkipped) {
  const auto stub = tmp / "python3.10";
  // Answers every gate as another version would: exit status 1.
  write_executable(stub, "#!/bin/sh\nexit 1\n");
  env.set("ZORVELA_PYTHON", stub.string());
  const auto root = tmp / "root";
  fsys::create_directories(root / "local");
  EXPECT_FALSE(passes_python_version_gate({stub.string(), {}}));
  auto chosen = resolve_python(root);
  EXPECT_NE(chosen.program, stub.string());
  EXPECT_TRUE(passes_python_version_gate(chosen));

  // A venv interpreter of the current contract comes right after the override.
  const auto venv = python_runtime_paths(root);
  fsys::create_directories(venv / "bin");
  fsys::create_symlink(ZORVELA_TEST_PYTHON, venv / "bin" / "python");
  EXPECT_EQ(resolve_python(root).program, (venv / "bin" / "python").string());

  // White space only is no override, nor a value that is no valid Unicode;
  // the trim takes Unicode white space.
  for (const char* ignored : {" \t ", "\xc2\xa0\xe2\x80\x83", "/usr/bin/python\xff"}) {
    env.set("ZORVELA_PYTHON", ignored);
    EXPECT_EQ(python_candidates(root).front().program, (venv / "bin" / "python").string()) << ignored;
  }
  env.set("ZORVELA_PYTHON", "\xc2\xa0" + stub.string() + "\xe3\x80\x80");
  EXPECT_EQ(python_candidates(root).front().program, stub.string());
}

TEST_F(LaunchFixture, NoInterpreterAtAllFallsBackToTheLastCandidate) {
  env.set("PATH", (tmp / "empty").string());
  const auto chosen = resolve_python(tmp.path());
  EXPECT_EQ(chosen, (PythonCommand{"python3", {}}));
  auto o = python_command(chosen);
  o.argv.push_back("-c");
  o.argv.push_back("pass");
  EXPECT_THROW(proc::spawn(o), std::runtime_error);
}

TEST_F(LaunchFixture, LaunchRunsTheCompiledModule) {
  const auto root = tmp / "root";
  fsys::create_directories(root / "local");
  fsys::copy_file(ZORVELA_TEST_LAUNCH_PROBE, root / "local" / fsys::path(ZORVELA_TEST_LAUNCH_PROBE).filename());
  write_text(root / "local" / "zorvela_launch_probe.py", "raise SystemExit(3)\n");
  env.set("ZORVELA_RUNTIME_ROOT", root.string());
  env.set("PYTHONPATH", "/opt/a:/opt/b");
  const auto r = resolve_runtime_root();
  auto command = python_command(resolve_python(r));
  launch_protected_python(command, protected_module_folder(r), "zorvela_launch_probe",
                          protected_module_folder(r) / "zorvela_launch_probe.py");
  EXPECT_EQ(command.env["PYTHONPATH"], protected_module_folder(r).string() + ":/opt/a:/opt/b");
  command.argv.push_back("--alpha");
  command.argv.push_back("two words");
  command.stdout_mode = proc::Stream::Pipe;
  const auto result = proc::run(command);
  EXPECT_EQ(result.exit_code, 7) << result.err;
  EXPECT_EQ(result.out, "probe --alpha two words\n");
}

TEST_F(LaunchFixture, ScriptIsTheFallbackAndAMissingEntryIsReported) {
  const auto local = tmp / "local";
  fsys::create_directories(local / "capture_feed.py.d");
  auto command = python_command({ZORVELA_TEST_PYTHON, {}});
  // A folder does not count as the script.
  EXPECT_EQ(failure_of([&] { launch_protected_python(command, local, "capture_feed", local / "capture_feed.py.d"); }),
            "Python entrypoint capture_feed is missing from " + local.string());
  write_text(local / "capture_feed.py", "import sys; print('script', sys.argv[1:]); raise SystemExit(4)\n");
  launch_protected_python(command, local, "capture_feed", local / "capture_feed.py");
  EXPECT_EQ(command.env.count("PYTHONPATH"), 0u);
  command.argv.push_back("x");
  command.stdout_mode = proc::Stream::Pipe;
  const auto result = proc::run(command);
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(result.out, "script ['x']\n");
}

TEST_F(LaunchFixture, CompiledModuleMatching) {
  struct Case {
    const char* file;
    const char* module;
    bool found;
  } cases[] = {
      {"capture_feed.cpython-311-x86_64-linux-gnu.so", "capture_feed", true},
      {"Capture_Feed.PYD", "capture_feed", true},
      {"capture_feed.so", "CAPTURE_FEED", true},
      // Any name that begins with the module's counts.
      {"capture_feed_old.so", "capture_feed", true},
      {"capture_feed_old.cpython-311-x86_64-linux-gnu.so", "capture_feed", true},
      {"mainframe.so", "main", true},
      {"\xc3\x84rger.SO", "\xc3\xa4rger", true},  // Unicode lower-casing
      {"feed_capture.so", "capture_feed", false},
      {"capture_feed.py", "capture_feed", false},
      {"capture_feed.so.txt", "capture_feed", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_text(dir / c.file, "");
    EXPECT_EQ(find_protected_module(dir.path(), c.module), c.found) << c.file << " for " << c.module;
  }
  EXPECT_FALSE(find_protected_module(tmp / "absent", "capture_feed"));
}

TEST_F(LaunchFixture, ProtectedFolderWithAColonCannotBeJoined) {
  const auto local = tmp / "odd:folder";
  fsys::create_directories(local);
  write_text(local / "capture_feed.so", "");
  auto command = python_command({ZORVELA_TEST_PYTHON, {}});
  EXPECT_EQ(failure_of([&] { launch_protected_python(command, local, "capture_feed", local / "x.py"); }),
            "Cannot prepare the protected Python module path: path segment contains `:`");
}

TEST(ArenaJson, Sentence) {
  EXPECT_EQ(arena_invalid_json_error("stdout: x", "unexpected end"),
            "Arena preflight returned invalid JSON: unexpected end. stdout: x");
}
