// The project file listing command over a generated project of 10,000 files
// against a plain recursive directory walk of the same folder, in the same
// run. Counters: command_ms, walk_ms and ratio (command / walk; goal <= 2).
//
// "agent.status" through the agent command against the agent entry started
// directly on its launch line with the same command file, in the same run.
// Counters: command_ms, direct_ms and ratio (command / direct; goal <= 1.2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/job_folder.h"
#include "base/process.h"
#include "commands/dispatch.h"
#include "local_store/projects.h"
#include "local_store/store.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"
#include "testing/support.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times two entries of the command table, each against a baseline that does the bare work alone.
// Project builds a store project full of small files for the listing benchmark, while the agent
// benchmark points the runtime at a root and a Python through environment variables. Both look
// their entry up once, then time the baseline and run_command in turn and keep the smallest time
// of each, so one slow round does not decide the ratio. The environment is set before the store is
// opened or a command runs.
struct Project {
  zorvela::testing::TempDir dir;
  std::string id;
  fsys::path folder;
  Project() {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    // Opened after XDG_DATA_HOME is changed, so that the project is meant to land in the temporary
    // folder and not in the user's own data.
    auto row = zorvela::store::create_project_folder(zorvela::store::open_local_store({}), "Bench",
                                                     std::string("adult_tank_top"));
    id = row.id;
    folder = row.path;
    for (int d = 0; d < 100; ++d) {
      // Ten runs hold ten parts each: d = 37 gives results/run-3/part-37. With 100 files per part
      // this makes 10,000.
      const fsys::path sub = folder / "results" / ("run-" + std::to_string(d / 10)) / ("part-" + std::to_string(d));
      fsys::create_directories(sub);
      // The stream is a temporary, so each file is closed at the end of its own statement and no
      // handles pile up.
      for (int f = 0; f < 100; ++f) std::ofstream(sub / ("track-" + std::to_string(f) + ".json")) << "{}";
    }
  }
};

// Builds the same kind of answer as the command, paths relative to the folder, so the baseline
// pays for the path strings as well as for the walk.
double walk_ms(const fsys::path& folder) {
  const auto start = Clock::now();
  std::vector<std::string> names;
  for (auto& entry : fsys::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(fsys::relative(entry.path(), folder).string());
  // Keeps the compiler from dropping the list as unused, which would make the baseline too cheap.
  benchmark::DoNotOptimize(names.data());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ListProjectRelativeFiles(benchmark::State& state) {
  Project p;
  const auto table = zorvela::commands::build_command_table();
  const auto* entry = table.find("local_list_project_relative_files");
  const zorvela::json::Value payload = {{"projectId", p.id}, {"relativeDir", "results"}};
  // Starts far above any real time, so the first round always replaces both values.
  double command = 1e300, walk = 1e300;
  for (auto _ : state) {
    // The walk covers the results folder only, the same part of the project that the payload's
    // relativeDir names.
    walk = std::min(walk, walk_ms(p.folder / "results"));
    const auto start = Clock::now();
    auto reply = zorvela::commands::run_command(*entry, "local_list_project_relative_files", payload, nullptr);
    command = std::min(command, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply.ok) state.SkipWithError(reply.error.c_str());
  }
  state.counters["command_ms"] = command;
  state.counters["walk_ms"] = walk;
  state.counters["ratio"] = command / walk;
}
// Five iterations feed the minimum; the counters are written once after them.
BENCHMARK(BM_ListProjectRelativeFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

// The entry's own launch line, as the command builds it, without the command around it.
double direct_agent_ms(const fsys::path& command_file) {
  const fsys::path root = zorvela::runtime::resolve_runtime_root();
  const fsys::path folder = zorvela::runtime::protected_module_folder(root);
  auto command = zorvela::runtime::python_command(zorvela::runtime::resolve_python(root));
  zorvela::runtime::launch_protected_python(command, folder, "agent_entry", folder / "agent_entry.py");
  // The arguments go at the end, after whatever the launch helper has put on the line.
  command.argv.insert(command.argv.end(), {"--command-file", command_file.string()});
  command.cwd = root.string();
  command.env["PYTHONIOENCODING"] = "utf-8";
  command.stdin_mode = zorvela::proc::Stream::Null;
  command.stdout_mode = zorvela::proc::Stream::Pipe;
  // Standard error is captured so that the failure message below can show it.
  command.stderr_mode = zorvela::proc::Stream::Pipe;
  // The clock starts after the launch line is built, so finding the root and the Python is not
  // counted for the direct side, though the command side pays for its own preparation.
  const auto start = Clock::now();
  const auto r = zorvela::proc::run(command, std::chrono::minutes(1));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // A failed run is only reported on standard error; its time is still returned and can enter the
  // minimum.
  if (r.exit_code != 0) std::fprintf(stderr, "direct agent entry failed: %s\n", r.err.c_str());
  return ms;
}

void BM_AgentStatusCommandAgainstDirectEntry(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZORVELA_RUNTIME_ROOT", fsys::path(zorvela::testing::runtime_local_dir()).parent_path().c_str(), 1);
  ::setenv("ZORVELA_PYTHON", zorvela::testing::python_executable().c_str(), 1);
  const std::string request = R"({"command": "agent.status"})";
  const fsys::path command_file = dir / zorvela::job_folder::kStatusFile;
  // The temporary stream closes here, so the request is on disk before the first direct run reads
  // it. The command side gets the same text through its payload.
  std::ofstream(command_file) << request;
  const auto table = zorvela::commands::build_command_table();
  const auto* entry = table.find("local_agent_command");
  const zorvela::json::Value payload = {{"commandJson", request}};
  double command = 1e300, direct = 1e300;
  for (auto _ : state) {
    // Interleaved, so both see the same cache and machine load.
    for (int round = 0; round < 10; ++round) {
      // Each round starts one process directly and then runs the command, which gives ten pairs
      // and one minimum per side.
      direct = std::min(direct, direct_agent_ms(command_file));
      const auto start = Clock::now();
      auto reply = zorvela::commands::run_command(*entry, "local_agent_command", payload, nullptr);
      command = std::min(command, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!reply.ok) state.SkipWithError(reply.error.c_str());
    }
  }
  state.counters["command_ms"] = command;
  state.counters["direct_ms"] = direct;
  state.counters["ratio"] = command / direct;
  std::printf("agent.status: direct entry %.1f ms, local_agent_command %.1f ms, ratio %.3f\n", direct, command,
              command / direct);
  // Both variables are process-wide, so they are removed to keep them from reaching benchmarks
  // that run later in this program.
  for (const char* name : {"ZORVELA_RUNTIME_ROOT", "ZORVELA_PYTHON"}) ::unsetenv(name);
}
// One iteration is enough because the ten rounds are inside it.
BENCHMARK(BM_AgentStatusCommandAgainstDirectEntry)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
