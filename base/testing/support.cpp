/*
 * Support for tests: temporary folders that remove themselves, loopback ports, Python runs, and
 * comparable text from folders and the processor. Python code goes from run_module through
 * run_python to proc::run, while python_print starts its own shorter run and returns only the
 * output. The paths of the interpreter, the Python sources and the source tree are macros set by
 * the build.
 */
#include "testing/support.h"

#include "testing/folder_files.h"

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "base/json.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace zorvela::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto cand = base / ("zorvela-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    // create_directory returns false when the name is already taken, so that case tries another
    // random name; other failures throw at once.
    if (std::filesystem::create_directory(cand)) {
      path_ = cand;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  // With an error code, a folder that cannot be removed is ignored instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A port below the kernel's ephemeral range: a port the kernel handed out
// for bind(0) and that was closed again can go straight to another test's
// server or client before this test's server binds it.
std::size_t process_threads() {
  std::size_t n = 0;
  // Linux lists one entry here per thread of the calling process, the calling thread included.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int free_port() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  // With the default low of 32768 the span is 22768, giving ports 10000 to 32767. The span never
  // falls below 1000, even if the kernel's range starts lower than 11000.
  const int first = 10000, span = std::max(1000, low - first);
  std::random_device rd;
  // A random start makes tests running side by side unlikely to probe the same ports in the same
  // order. The search wraps: from start 22767 the first port is 32767 and the next is 10000.
  const int start = static_cast<int>(rd() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const int port = first + (start + i) % span;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  throw std::runtime_error("no free port on 127.0.0.1");
}

std::string python_executable() { return ZORVELA_TEST_PYTHON; }
std::string runtime_local_dir() { return ZORVELA_TEST_LOCAL_DIR; }

proc::RunResult run_python(const std::string& code, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd) {
  proc::SpawnOptions o;
  o.argv = {python_executable(), "-c", code};
  // With -c, Python places these after "-c" in sys.argv, so the code finds the first one at
  // sys.argv[1].
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["PYTHONPATH"] = runtime_local_dir();
  o.env["PYTHONDONTWRITEBYTECODE"] = "1";
  // The caller's variables go in last and so replace the two defaults above; a caller that sets
  // PYTHONPATH must include the runtime folder itself if it needs it.
  for (const auto& [k, v] : env) o.env[k] = v;
  o.cwd = cwd;
  return proc::run(o, std::chrono::minutes(5));
}

std::string python_print(const std::string& expression) {
  proc::SpawnOptions o;
  // The text is pasted inside str(...), so it must be one expression, not a statement. Writing
  // without print adds no newline, and the result can be compared exactly.
  o.argv = {python_executable(), "-c", "import sys\nsys.stdout.write(str(" + expression + "))"};
  auto r = proc::run(o, std::chrono::minutes(1));
  if (r.exit_code != 0) throw std::runtime_error("python failed: " + r.err);
  return r.out;
}

proc::RunResult run_module(const std::string& module, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& cwd) {
  // SystemExit turns main's result into the exit code: None gives 0, an integer gives itself, and
  // other objects are printed to stderr with code 1.
  return run_python("import " + module + " as zorvela_entry; raise SystemExit(zorvela_entry.main())", args, env, cwd);
}

std::filesystem::path job_folder_names_module() {
  return std::filesystem::path(ZORVELA_TEST_SOURCE_DIR) / "base" / "testing" / "job_folder_names.py";
}

void link_job_folder_names(const std::filesystem::path& folder) {
  // Throws if the folder already has an entry of that name, so link once per folder.
  std::filesystem::create_symlink(job_folder_names_module(), folder / "job_folder_names.py");
}

std::string job_folder_names_python() {
  std::string out;
  // Builds one Python assignment per line from the C++ constants, so both languages use the same
  // names. JSON quoting serves as the Python string literal.
  for (const auto& [name, value] :
       {std::pair{"TASK_FILE", job_folder::kTaskFile}, std::pair{"STATUS_FILE", job_folder::kStatusFile},
        std::pair{"CONTROL_FILE", job_folder::kControlFile}, std::pair{"STDOUT_LOG", job_folder::kStdoutLog},
        std::pair{"STDERR_LOG", job_folder::kStderrLog},
        std::pair{"TRACKING_JOBS_FOLDER", job_folder::kTrackingJobsFolder}})
    out += std::string(name) + " = " + json::dumps(std::string(value)) + "\n";
  return out;
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) { return zorvela::fs::read_file(path.string()); }

}  // namespace zorvela::testing

namespace zorvela::testing {

std::map<std::string, std::string> folder_files(const std::filesystem::path& folder,
                                                const std::vector<std::string>& dropped) {
  std::map<std::string, std::string> out;
  // A folder that does not exist gives the same empty map as an empty one.
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    std::string text = read_text(e.path());
    // Dropping keys also normalises the text: an object is written out again even if it held none
    // of them, so spacing no longer counts. Only top-level keys go. With no dropped keys, files
    // keep their exact bytes.
    if (e.path().extension() == ".json" && !dropped.empty()) {
      json::Value doc = json::loads(text);
      if (doc.is_object()) {
        for (const auto& key : dropped) doc.erase(key);
        text = json::dumps(doc);
      }
    }
    out[e.path().filename().string()] = std::move(text);
  }
  return out;
}

std::string instruction_set() {
  __builtin_cpu_init();
  // Ordered from widest to narrowest, because a processor with AVX2 also reports AVX and SSE4.2;
  // the first match must be the widest.
  const std::string widest = __builtin_cpu_supports("avx512f")  ? "AVX-512"
                             : __builtin_cpu_supports("avx2")   ? "AVX2"
                             : __builtin_cpu_supports("avx")    ? "AVX"
                             : __builtin_cpu_supports("sse4.2") ? "SSE4.2"
                                                                : "SSE2";
  std::vector<std::string> has, lacks;
  const auto note = [&](bool present, const char* name) { (present ? has : lacks).push_back(name); };
  note(__builtin_cpu_supports("fma"), "FMA");
  note(__builtin_cpu_supports("avx512vnni") || __builtin_cpu_supports("avxvnni"), "VNNI");
  note(__builtin_cpu_supports("amx-tile"), "AMX");
  // With AVX2 and FMA but neither VNNI nor AMX this gives "AVX2 (FMA; no VNNI, no AMX)". The
  // semicolon appears only when both lists have entries.
  std::string out = widest + " (";
  for (std::size_t i = 0; i < has.size(); ++i) out += (i ? ", " : "") + has[i];
  if (!has.empty() && !lacks.empty()) out += "; ";
  for (std::size_t i = 0; i < lacks.size(); ++i) out += (i ? ", no " : "no ") + lacks[i];
  return out + ")";
}

}  // namespace zorvela::testing
