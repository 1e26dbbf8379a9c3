// One identity ledger upsert on a 4 MB manifest of other writers' blocks,
// beside a plain read, parse, serialise and atomic write of the same file:
// the ledger's own work should be small against the manifest's I/O.
#include <benchmark/benchmark.h>

#include <cmath>

#include "base/atomic_file.h"
#include "base/json.h"
#include "identity_bench_ledger/identity_bench_ledger.h"
#include "testing/support.h"

namespace json = zorvela::json;

namespace {

// Serialises the whole document again after each block of 200 rows and returns the first text of
// at least 4 MiB (4194304 bytes), so the overshoot is less than one more block.
std::string foreign_manifest() {
  json::Value doc = json::Value::object();
  doc["schema"] = "zorvela-analysis-manifest-v1";
  int block = 0;
  while (true) {
    json::Value rows = json::Value::array();
    for (int i = 0; i < 200; ++i) {
      json::Value row = json::Value::object();
      row["frame"] = i;
      row["x"] = 12.5 + i * 0.25;
      // Rows 0, 17, up to 187 hold NaN, 12 in each block, so the manifest is not made of finite
      // numbers alone.
      row["score"] = i % 17 == 0 ? std::nan("") : 0.875;
      row["label"] = "größe-" + std::to_string(i);
      rows.push_back(std::move(row));
    }
    doc["lane_block_" + std::to_string(block++)] = std::move(rows);
    std::string text = json::dumps(doc, json::indented(2, false));
    if (text.size() >= 4u << 20) return text;
  }
}

// Members initialise in declaration order: dir must precede path, and task must exist before the
// constructor body fills it and builds entry from it.
struct Fixture {
  zorvela::testing::TempDir dir;
  std::filesystem::path path = dir / "v.analysis.json";
  std::string original = foreign_manifest();
  json::Value task = json::Value::object();
  json::Value entry;
  Fixture() {
    // The request is stored as a string of JSON text, not as a nested object.
    task["external_identity_benchmark_execution_request_json"] = R"({"dispatchToolIds": ["idtracker", "trex"]})";
    entry = zorvela::identity_bench_ledger::build_external_identity_benchmark_result_entry(task, json::Value::object(),
                                                                                           "imported", "idtracker");
  }
  void reset() { zorvela::fs::atomic_write(path.string(), original); }
};

// Built on the first call and shared by both benchmarks, so the costly manifest is generated once
// per process.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PlainReadWrite(benchmark::State& state) {
  auto& f = fixture();
  // Restores the starting bytes outside the timed loop, so neither benchmark sees what the other
  // left in the shared file.
  f.reset();
  for (auto _ : state) {
    json::Value doc = json::loads(zorvela::fs::read_file(f.path.string()));
    zorvela::fs::atomic_write(f.path.string(), json::dumps(doc, json::indented(2, false)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.original.size()));
}
BENCHMARK(BM_PlainReadWrite)->Unit(benchmark::kMillisecond);

void BM_IdentityLedgerUpsert(benchmark::State& state) {
  auto& f = fixture();
  f.reset();
  // Each pass works on the file the previous one wrote, so only the first after a reset meets the
  // original manifest.
  for (auto _ : state) zorvela::identity_bench_ledger::upsert_identity_bench_ledger_manifest(f.path, f.task, f.entry);
  // Uses the original size, as the plain benchmark does, so the two throughput figures compare
  // directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.original.size()));
}
BENCHMARK(BM_IdentityLedgerUpsert)->Unit(benchmark::kMillisecond);

}  // namespace
