// The worker state file: reading and writing a state of 10,000 jobs, beside
// nlohmann::json parsing and dumping the same bytes in the same run (the
// baseline; compare bytes per second).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "worker/records.h"
#include "worker/state_file.h"

namespace w = zorvela::worker;

namespace {

// One text is built on first use and shared by all four benchmarks, which form a reading pair and
// a writing pair. In each pair one side runs the worker's own code and the other runs
// nlohmann::json on the same input. The writers parse the text once before their loop, so only
// serializing is timed. Every benchmark reports its byte rate from the size of this shared text.
const std::string& state_text() {
  // The lambda runs once, when the static is initialized, and the returned reference stays valid
  // until the program exits.
  static const std::string text = [] {
    w::PersistedState state;
    // Eight clients match the i % 8 used for the jobs below, so each job's client_id names a
    // client that exists.
    for (int c = 0; c < 8; ++c) {
      w::ClientRecord client;
      client.id = "client-" + std::to_string(c);
      client.name = "Desk " + std::to_string(c);
      client.token_sha256 = std::string(64, 'a');
      client.paired_at_ms = 1760000000000;
      client.last_seen_at_ms = 1760000000500;
      state.clients[client.id] = client;
    }
    for (int i = 0; i < 10000; ++i) {
      w::LocalJob job;
      // The sum always has twelve digits, which keeps every id the same length: i = 42 ends in
      // 100000000042.
      job.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      job.client_id = "client-" + std::to_string(i % 8);
      // Multiples of 3 are queued, which makes 3334 queued jobs and 6666 succeeded ones.
      job.status = i % 3 ? "succeeded" : "queued";
      job.manifest.contract = std::string(w::kWorkerContract);
      job.manifest.target_id = "worker";
      job.manifest.client_instance_id = job.client_id;
      job.manifest.idempotency_key = "key-" + std::to_string(i);
      job.manifest.video = {
          "project", std::nullopt, "video-" + std::to_string(i), "clip.mp4", 48000000, std::string(64, 'b'), 9000, 1280,
          720,       300000};
      job.manifest.task = {{"arena", "circle"}, {"fish", 4}, {"threshold", 0.35}, {"zones", {1, 2, 3}}};
      // Three segments of 16,000,000 bytes add up to the 48,000,000 given in the video record.
      for (std::uint32_t s = 0; s < 3; ++s) {
        w::SegmentDescriptor seg;
        seg.index = s;
        seg.byte_length = 16000000;
        seg.sha256 = std::string(64, 'c');
        job.manifest.segments.push_back(seg);
        job.received_segments.insert(s);
      }
      job.progress_percent = 100.0;
      job.processed_frames = 9000;
      job.artifacts.push_back({"trajectory.track", "application/x-zorvela-track", 123456, std::string(64, 'd')});
      job.diagnostics = {{"detector", "zfd2r1"}, {"fps", 31.5}};
      job.created_at_ms = 1760000000000 + i;
      job.updated_at_ms = 1760000100000 + i;
      // std::move is only a cast, so job.id is still intact when it is read as the key; the
      // assignment empties job afterwards.
      state.jobs[job.id] = std::move(job);
    }
    return w::serialize_persisted_state(state);
  }();
  return text;
}

void BM_StateRead(benchmark::State& state) {
  const std::string& text = state_text();
  // The parsed state is a temporary, so freeing it is timed too, just as in the nlohmann baseline.
  for (auto _ : state) benchmark::DoNotOptimize(w::parse_persisted_state(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StateRead)->Unit(benchmark::kMillisecond);

void BM_BaselineNlohmannParse(benchmark::State& state) {
  const std::string& text = state_text();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BaselineNlohmannParse)->Unit(benchmark::kMillisecond);

void BM_StateWrite(benchmark::State& state) {
  const w::PersistedState parsed = w::parse_persisted_state(state_text());
  for (auto _ : state) benchmark::DoNotOptimize(w::serialize_persisted_state(parsed));
  // Counts the shared text rather than the output just written, so both writers are rated on the
  // same number of bytes even if their outputs differ in length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state_text().size()));
}
BENCHMARK(BM_StateWrite)->Unit(benchmark::kMillisecond);

void BM_BaselineNlohmannDump(benchmark::State& state) {
  const nlohmann::json tree = nlohmann::json::parse(state_text());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state_text().size()));
}
BENCHMARK(BM_BaselineNlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
