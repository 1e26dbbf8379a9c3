// The project file listing command over a generated project of 10,000 files
// against a plain recursive directory walk of the same folder, in the same
// run. Counters: command_ms, walk_ms and ratio (command / walk; goal <= 2).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "commands/dispatch.h"
#include "local_store/projects.h"
#include "local_store/store.h"
#include "testing/support.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Project {
  zorvela::testing::TempDir dir;
  std::string id;
  fsys::path folder;
  Project() {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    auto row = zorvela::store::create_project_folder(zorvela::store::open_local_store({}), "Bench", std::string("adult_tank_top"));
    id = row.id;
    folder = row.path;
    for (int d = 0; d < 100; ++d) {
      const fsys::path sub = folder / "results" / ("run-" + std::to_string(d / 10)) / ("part-" + std::to_string(d));
      fsys::create_directories(sub);
      for (int f = 0; f < 100; ++f) std::ofstream(sub / ("track-" + std::to_string(f) + ".json")) << "{}";
    }
  }
};

double walk_ms(const fsys::path& folder) {
  const auto start = Clock::now();
  std::vector<std::string> names;
  for (auto& entry : fsys::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(fsys::relative(entry.path(), folder).string());
  benchmark::DoNotOptimize(names.data());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ListProjectRelativeFiles(benchmark::State& state) {
  Project p;
  const auto table = zorvela::commands::build_command_table();
  const auto* entry = table.find("local_list_project_relative_files");
  const zorvela::json::Value payload = {{"projectId", p.id}, {"relativeDir", "results"}};
  double command = 1e300, walk = 1e300;
  for (auto _ : state) {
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
BENCHMARK(BM_ListProjectRelativeFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
