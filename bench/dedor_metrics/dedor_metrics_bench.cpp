// The shoal report on ten fish over one hour at 30 fps, as a ratio to parsing
// the same document with base's JSON reader, both measured in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "base/json.h"
#include "dedor_metrics/dedor_metrics.h"

namespace dm = zorvela::dedor_metrics;
namespace json = zorvela::json;

namespace {

// Turns one synthetic set of swimming tracks into compact JSON text, then times parsing that text
// and analysing the parsed value, one after the other in a single iteration. The text is built on
// the first call and kept in a static, so later calls return the same string. The analysis reads
// the value the parse produced, so the two timings have to stay in this order.
const std::string& document_text() {
  static const std::string text = [] {
    // 30 * 3600 is 108,000 frames, so ten fish give 1,080,000 rows.
    const int fish = 10, frames = 30 * 3600;
    json::Value tracks = json::Value::array();
    for (int k = 0; k < fish; ++k) {
      json::Value rows = json::Value::array();
      for (int f = 1; f <= frames; ++f) {
        const double t = f / 30.0;
        json::Value row = json::Value::object();
        row["frame"] = f;
        row["time"] = t;
        // The phase k sets the fish apart, and the swings stay inside the 100 x 30 x 30 volume
        // given below: x runs from 30 to 70, depth from 10 to 20, height from 8 to 16.
        row["world_3d_cm"] = {{"x_cm", 50 + 20 * std::cos(0.2 * t + k)},
                              {"depth_cm", 15 + 5 * std::sin(0.3 * t + 2 * k)},
                              {"height_cm", 12 + 4 * std::sin(0.1 * t + k)},
                              {"measurement_mode", "stereo"}};
        row["identity_ambiguous"] = false;
        rows.push_back(std::move(row));
      }
      tracks.push_back({{"identity_id", "fish-" + std::to_string(k)}, {"rows", std::move(rows)}});
    }
    json::Value doc = {{"inputs", {{"fps", 30.0}, {"frame_count", frames}}},
                       {"calibration_status", "physical"},
                       {"volume_calibration", {{"width_cm", 100}, {"depth_cm", 30}, {"height_cm", 30}}},
                       {"tracks", std::move(tracks)}};
    return json::dumps(doc, json::compact());
  }();
  return text;
}

template <class F>
double seconds_of(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReportToParseRatio(benchmark::State& state) {
  // Fetched before the loop so that building the text falls outside both timings.
  const std::string& text = document_text();
  for (auto _ : state) {
    json::Value doc;
    const double parse_s = seconds_of([&] { doc = json::loads(text); });
    json::Value report;
    const double analyse_s = seconds_of([&] { report = dm::analyse_dedor_artifact(doc); });
    benchmark::DoNotOptimize(report);
    state.counters["parse_s"] = parse_s;
    state.counters["report_s"] = analyse_s;
    state.counters["report_to_parse_ratio"] = analyse_s / parse_s;
  }
}
BENCHMARK(BM_ReportToParseRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
