// The behaviour analysers on generated groups, each beside a straightforward
// NumPy/SciPy reference of its heavy step, run by Debian's python3 in the
// same run and timing only its own computation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "analyzers/autoencoder_analysis.h"
#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"
#include "track_fixture.h"

namespace an = zorvela::analyzers;
namespace fx = zorvela::analyzers::fixture;
namespace json = zorvela::json;
namespace proc = zorvela::proc;
namespace zt = zorvela::testing;

namespace {

// ZORVELA_BENCH_MINUTES shortens the tracks for a quick look.
int minutes(int fallback) {
  const char* v = std::getenv("ZORVELA_BENCH_MINUTES");
  return v ? std::max(1, std::atoi(v)) : fallback;
}

std::vector<std::string> group(const zt::TempDir& dir, const std::string& name, int n, int period, int frames) {
  return fx::write_group(dir.path(), name, n, [&](int i) {
    fx::TrackSpec s;
    s.n_frames = frames;
    s.speed = fx::burst_speed(40, 220, period, 6, i * 7);
    s.seed = static_cast<std::uint64_t>(period * 100 + i);
    return s;
  });
}

json::Value reference(const std::string& script, const std::vector<std::string>& args) {
  proc::SpawnOptions o;
  o.argv = {ZORVELA_TEST_PYTHON, std::string(ZORVELA_TEST_SOURCE_DIR) + "/bench/analyzers/" + script};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = proc::run(o, std::chrono::minutes(60));
  if (r.exit_code != 0) throw std::runtime_error(script + " failed: " + r.err);
  return json::loads(r.out);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_AutoencoderToNumpyRatio(benchmark::State& state) {
  zt::TempDir dir;
  const int frames = 30 * 60 * minutes(10);
  const auto a = group(dir, "a", 10, 60, frames), b = group(dir, "b", 10, 12, frames);
  for (auto _ : state) {
    const auto load_start = std::chrono::steady_clock::now();
    an::load_group(a);
    an::load_group(b);
    state.counters["load_s"] = seconds_since(load_start);
    const auto start = std::chrono::steady_clock::now();
    const json::Value out = an::AutoencoderAnalysis().analyze(a, b, json::Value::object(), std::nullopt);
    const double ours = seconds_since(start);
    const auto n = out["raw"]["n_windows_total"].get<std::int64_t>();
    const json::Value ref = reference("vae_reference.py", {std::to_string(n), "8", "60", "64"});
    state.counters["windows"] = static_cast<double>(n);
    state.counters["module_s"] = ours;
    state.counters["numpy_s"] = ref["seconds"].get<double>();
    state.counters["numpy_to_module_ratio"] = ref["seconds"].get<double>() / ours;
  }
}
BENCHMARK(BM_AutoencoderToNumpyRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
