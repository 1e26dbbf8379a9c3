// A one-hour, 30 fps wide classification table of 20 behaviours (a flag and a
// probability column each) summarised, as a ratio to reading the same file
// with the shared CSV reader alone in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "behaviour_import_bridge/behaviour_import.h"
#include "common/csv.h"
#include "testing/support.h"

namespace {

namespace bib = zorvela::behaviour_import_bridge;
// 108000 rows, each with 43 columns: three leading ones and two for each behaviour.
constexpr int kFrames = 30 * 3600, kBehaviours = 20;

struct Fixture {
  zorvela::testing::TempDir dir;
  // The initialiser uses dir, so dir has to stay declared above path.
  std::filesystem::path path = dir / "hour_simba.csv";
  Fixture() {
    // The stream is closed and flushed when the constructor ends, so the file is complete before
    // anyone can read it.
    std::ofstream out(path);
    out << "frame,Nose_x,Nose_y";
    for (int b = 0; b < kBehaviours; ++b) out << ",b" << b << ",Probability_b" << b;
    out << "\n";
    for (int f = 0; f < kFrames; ++f) {
      out << f << "," << (f % 640) << "," << (f % 480);
      // f / 30 is the second, so each flag is 1 for one second in seven: b0 in frames 0 to 29 and
      // 210 to 239, b3 in frames 120 to 149. The probability is independent of it: frame 10 of b2
      // gives 96 / 1000, or 0.096.
      for (int b = 0; b < kBehaviours; ++b)
        out << "," << ((f / 30 + b) % 7 == 0 ? 1 : 0) << "," << ((f * 7 + b * 13) % 1000) / 1000.0;
      out << "\n";
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_WideTableAgainstRead(benchmark::State& state) {
  auto& f = fixture();
  double read_s = 0, parse_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    {
      // The block ends before the clock is read, so releasing the text is part of read_s.
      const std::string text = zorvela::csv::read_utf8_file(f.path);
      zorvela::csv::DictReader reader(text);
      std::size_t rows = 0;
      for (zorvela::csv::Row row; reader.next(row);) ++rows;
      benchmark::DoNotOptimize(rows);
    }
    read_s += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bib::_parse_behavior_classification_import(f.path, "simba"));
    parse_s += seconds_since(t0);
  }
  // Both sums cover the same iterations, so their quotient equals that of the averages. The parser
  // gets just the path, so its time includes its own reading.
  state.counters["ratio_to_read"] = parse_s / read_s;
}
BENCHMARK(BM_WideTableAgainstRead)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
