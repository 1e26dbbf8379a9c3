#pragma once
// Helpers shared by the test binaries.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace zorvela::testing {

// A scratch folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A loopback port nobody listens on right now.
int free_port();
// The threads this process runs now.
std::size_t process_threads();

// The interpreter the modules are built for, and the runtime's local folder.
std::string python_executable();
std::string runtime_local_dir();

// Runs python3 -c code [args...] with the runtime's local folder on PYTHONPATH.
proc::RunResult run_python(const std::string& code, const std::vector<std::string>& args = {},
                           const std::map<std::string, std::string>& env = {}, const std::string& cwd = {});

// Evaluates a Python expression with the plain interpreter (no modules) and
// returns what print() shows; for checking our Python-compatible routines.
std::string python_print(const std::string& expression);

// Starts a module through the launch line, as the programs do.
proc::RunResult run_module(const std::string& module, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}, const std::string& cwd = {});

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// The Python stand-ins' module of the job folder's names (read from
// base/job_folder.h), and a link to it in `folder`, beside a stand-in copied
// there, so that the copy imports it.
std::filesystem::path job_folder_names_module();
void link_job_folder_names(const std::filesystem::path& folder);
// The same names as Python assignments (TASK_FILE = ..., STATUS_FILE = ...), to
// begin a test's inline script with.
std::string job_folder_names_python();

// The message of the exception of type E that fn throws, or `none` when fn
// returns; other exceptions pass through.
template <class E = std::exception, class Fn>
std::string failure_of(Fn&& fn, const std::string& none = "") {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return none;
}

// Polls until `done` holds or the limit passes; the last answer counts.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The widest vector instructions this processor runs and whether it has the
// extensions a bench's speed turns on: "AVX-512 (FMA, VNNI; no AMX)",
// "AVX2 (FMA; no VNNI, no AMX)".
std::string instruction_set();

// A benchmark's timed rounds of each side: ZORVELA_BENCH_ROUNDS, or
// `fallback` when unset; at least 1.
inline int bench_rounds(int fallback) {
  const char* raw = std::getenv("ZORVELA_BENCH_ROUNDS");
  return std::max(1, raw && *raw ? std::atoi(raw) : fallback);
}

}  // namespace zorvela::testing
