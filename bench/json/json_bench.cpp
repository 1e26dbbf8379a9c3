// Objects of many keys through both readers: the time per key must stay flat
// as the object grows (the ratio printed is the largest object's time per key
// over the smallest's, measured in the same run).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/json.h"

namespace json = zorvela::json;

namespace {

std::string object_of(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"key_" + std::to_string(i * 7919 % keys) + "_" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  return text;
}

template <class Read>
void per_key_figures(benchmark::State& state, Read read) {
  const int sizes[] = {1000, 10000, 100000};
  std::string texts[3];
  for (int i = 0; i < 3; ++i) texts[i] = object_of(sizes[i]);
  double seconds[3] = {0, 0, 0};
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      // As many keys for each size per round, so that each gets the same weight.
      const int rounds = sizes[2] / sizes[i];
      const auto start = std::chrono::steady_clock::now();
      for (int r = 0; r < rounds; ++r) benchmark::DoNotOptimize(read(texts[i]));
      seconds[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  const double keys = static_cast<double>(state.iterations()) * sizes[2];
  state.counters["ns_per_key_1k"] = seconds[0] / keys * 1e9;
  state.counters["ns_per_key_10k"] = seconds[1] / keys * 1e9;
  state.counters["ns_per_key_100k"] = seconds[2] / keys * 1e9;
  state.counters["ratio_100k_over_1k"] = seconds[2] / seconds[0];
}

void BM_LenientReaderObjectKeys(benchmark::State& state) {
  per_key_figures(state, [](const std::string& t) { return json::loads(t); });
}
BENCHMARK(BM_LenientReaderObjectKeys)->Unit(benchmark::kMillisecond);

void BM_LenientReaderRefusingDuplicates(benchmark::State& state) {
  json::ReadOptions o;
  o.reject_duplicate_keys = true;
  per_key_figures(state, [&](const std::string& t) { return json::loads(t, o); });
}
BENCHMARK(BM_LenientReaderRefusingDuplicates)->Unit(benchmark::kMillisecond);

void BM_StrictReaderObjectKeys(benchmark::State& state) {
  per_key_figures(state, [](const std::string& t) { return json::loads_strict(t); });
}
BENCHMARK(BM_StrictReaderObjectKeys)->Unit(benchmark::kMillisecond);

}  // namespace
