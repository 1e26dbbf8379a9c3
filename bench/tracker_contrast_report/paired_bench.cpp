// paired_statistics over fifteen metrics of 200 pairs (one comparison run's
// metric table), beside the same summaries computed by the NumPy/SciPy
// reference script timed in the same run (best of five passes in-process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "base/json.h"
#include "testing/support.h"
#include "tracker_contrast_report/contrast.h"

namespace {

namespace json = zorvela::json;
namespace zt = zorvela::testing;
using json::Value;

// Synthetic pairs are built once, written to a JSON file and handed to the Python reference
// script, whose reported time is kept. The benchmark then runs paired_statistics over the same
// arrays in memory and times each pass with its own steady clock. The two times become the speedup
// counter, so the reference run has to finish before the loop starts.
struct Cases {
  zt::TempDir dir;
  Value cases = Value::array();
  double reference_seconds = 0.0;
  Cases() {
    for (int metric = 0; metric < 15; ++metric) {
      Value olds = Value::array(), news = Value::array();
      for (int i = 0; i < 200; ++i) {
        const double o = 50.0 + 20.0 * std::sin(i * 0.37 + metric) + metric;
        olds.push_back(o);
        // For metric 0 and i = 0 the old value is 50 and the new one 50 * 1.05 = 52.5. Every
        // seventh pair gets no offset; the others gain 0.4 * metric, which is 2.0 for metric 5.
        news.push_back(o * (1.0 + 0.05 * std::cos(i * 1.3)) + (i % 7 == 0 ? 0.0 : 0.4 * metric));
      }
      cases.push_back(Value::array({olds, news}));
    }
    zt::write_text(dir / "cases.json", json::dumps(cases));
    const std::string script =
        std::string(ZORVELA_TEST_SOURCE_DIR) + "/v2/local/tracker_contrast_report/tests/paired_reference.py";
    // Dropping the first argv entry puts the script path at index 0, as if it had been started
    // directly, and the run name lets a __main__ guard fire.
    const auto r =
        zt::run_python("import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
                       {script, (dir / "cases.json").string(), "5"});
    if (r.exit_code != 0) throw std::runtime_error(r.err);
    // The script reports its seconds on stderr; stod throws if no number leads the text.
    reference_seconds = std::stod(r.err);
  }
};

Cases& cases() {
  static Cases c;
  return c;
}

void BM_PairedStatisticsFifteenMetrics(benchmark::State& state) {
  auto& c = cases();
  double seconds = 0.0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& metric : c.cases)
      benchmark::DoNotOptimize(zorvela::tracker_contrast::paired_statistics(metric[0], metric[1]));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++passes;
  }
  state.counters["reference_ms"] = c.reference_seconds * 1e3;
  // Reference time over mean time per pass: 30 ms against 10 ms would give 3.
  state.counters["speedup_vs_reference"] = c.reference_seconds / (seconds / static_cast<double>(passes));
}
BENCHMARK(BM_PairedStatisticsFifteenMetrics)->Unit(benchmark::kMillisecond);

}  // namespace
