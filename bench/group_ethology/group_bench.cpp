// The group comparison over 2 x 20 generated one-hour tracks at 30 fps, beside
// a straightforward NumPy version of the same computation
// (group_reference.py, timing only its own computation) in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

#include "base/json.h"
#include "base/process.h"
#include "group_ethology/group_ethology.h"
#include "testing/support.h"

namespace ge = zorvela::group_ethology;
namespace json = zorvela::json;
namespace proc = zorvela::proc;
namespace zt = zorvela::testing;

namespace {

// ZORVELA_BENCH_MINUTES shortens the tracks for a quick look.
int minutes() {
  const char* v = std::getenv("ZORVELA_BENCH_MINUTES");
  // Text that is not a number reads as 0, and the maximum lifts that and negative values to one
  // minute.
  return v ? std::max(1, std::atoi(v)) : 60;
}

// Writes one animal's random walk in a 640 x 480 area as JSON text. Speed and turn are rates per
// second, divided by 30 for each frame's step, and the seed makes the walk repeatable.
std::string track(int frames, double speed, double turn, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  json::Value rows = json::Value::array();
  double x = 320, y = 240, heading = 0, pace = speed;
  for (int i = 0; i < frames; ++i) {
    // A new pace is drawn at frame 0 and then every 45 frames, or 1.5 s. About three draws in ten
    // are a rest; the others give 0.5 to 2.5 times the speed, so 20 to 100 px a second for a speed
    // of 40.
    if (i % 45 == 0) pace = unit(rng) < 0.3 ? 0.0 : speed * (0.5 + unit(rng) * 2.0);
    heading += (turn + noise(rng)) / 30.0;
    x = std::clamp(x + std::cos(heading) * pace / 30.0, 0.0, 640.0);
    y = std::clamp(y + std::sin(heading) * pace / 30.0, 0.0, 480.0);
    rows.push_back({{"num", i + 1}, {"time", i / 30.0}, {"x", x}, {"y", y}});
  }
  return json::dumps(rows);
}

void BM_GroupComparisonToNumpyRatio(benchmark::State& state) {
  zt::TempDir dir;
  const int frames = 30 * 60 * minutes();
  json::Value a = json::Value::array(), b = json::Value::array();
  for (unsigned i = 0; i < 20; ++i) {
    const auto fa = dir / ("a" + std::to_string(i) + ".json"), fb = dir / ("b" + std::to_string(i) + ".json");
    zt::write_text(fa, track(frames, 40, 0.3, i));
    // The second group is faster and turns more, so the comparison has a difference to find. Its
    // seeds, 1000 to 1019, share none with the first group's 0 to 19.
    zt::write_text(fb, track(frames, 90, 1.5, 1000 + i));
    a.push_back(fa.string());
    b.push_back(fb.string());
  }
  // The script gets the same file lists as the request below, group a first.
  zt::write_text(dir / "files.json", json::dumps(json::Value::array({a, b})));
  const json::Value request = {{"track_files_a", a}, {"track_files_b", b}};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const json::Value reply = ge::run_group_analysis(request);
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/group_ethology/group_reference.py",
              (dir / "files.json").string()};
    o.env["PYTHONPATH"] = ZORVELA_TEST_LOCAL_DIR;
    auto r = proc::run(o, std::chrono::minutes(30));
    if (r.exit_code != 0) {
      state.SkipWithError(("the NumPy reference failed: " + r.err).c_str());
      return;
    }
    const json::Value ref = json::loads(r.out);
    // Plain assignment keeps the last iteration's figures, which suits the single iteration
    // registered below.
    state.counters["module_s"] = ours;
    state.counters["numpy_s"] = ref["seconds"].get<double>();
    state.counters["numpy_to_module_ratio"] = ref["seconds"].get<double>() / ours;
    state.counters["windows"] = reply["micropatterns"]["n_windows_total"].get<double>();
    // The reference's clusters must be ours: compare cluster sizes, which do not depend on row order.
    std::vector<double> sizes_ref(12, 0), sizes_ours(12, 0);
    // Cluster numbers index the vectors directly, so they must lie in 0 to 11. Assignments 0, 2, 2
    // give sizes 1, 0, 2.
    for (const auto& v : ref["assignments"]) sizes_ref[v.get<std::size_t>()] += 1;
    for (const auto& c : reply["micropatterns"]["clusters"])
      sizes_ours[c["cluster_id"].get<std::size_t>()] = c["n_windows_a"].get<double>() + c["n_windows_b"].get<double>();
    // The sizes are whole counts, so comparing doubles exactly is sound. The numbering must agree
    // too: sizes 5, 3 against 3, 5 give 0.
    state.counters["assignments_equal"] = sizes_ref == sizes_ours ? 1 : 0;
  }
}
BENCHMARK(BM_GroupComparisonToNumpyRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
