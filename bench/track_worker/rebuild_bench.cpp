// Rebuilding and verifying a 256 MiB source from 16 segments, beside one
// plain read-write-and-hash pass over the same bytes (the baseline).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/digest.h"
#include "testing/support.h"
#include "worker/runner.h"
#include "worker/store.h"
#include "worker/task_sync.h"

namespace w = zorvela::worker;
namespace fs = std::filesystem;

namespace {

// The fixture stores 16 segments of 16 MiB once, with a manifest that holds their digests and the
// digest of the whole. One benchmark has the worker rebuild the source from that job, and the
// other reads the same segment files itself, hashes them and writes one output file. Both take
// their locations from the fixture's paths, so setup finishes before either loop starts.
constexpr std::size_t kSegment = 16u << 20, kSegments = 16;

struct Fixture {
  zorvela::testing::TempDir dir;
  std::shared_ptr<w::JobStore> store = std::make_shared<w::JobStore>();
  w::LocalJob job;
  w::TrackingRunPaths paths;
  Fixture() {
    w::Runtime::ensure();
    store->data_root = (dir / "data").string();
    std::string piece(kSegment, '\0');
    zorvela::Sha256 whole;
    job.id = "bench-job";
    job.client_id = "c";
    for (std::uint32_t i = 0; i < kSegments; ++i) {
      // One byte in every 4096 is set and the rest stay zero. As k is a multiple of 4096, the low
      // byte of i + k is just i: segment 3 holds a 3 at each step, which gives every segment its
      // own digest.
      for (std::size_t k = 0; k < piece.size(); k += 4096) piece[k] = static_cast<char>(i + k);
      w::SegmentDescriptor s;
      s.index = i;
      s.byte_length = piece.size();
      s.sha256 = zorvela::sha256_hex(piece);
      job.manifest.segments.push_back(s);
      // The whole-source digest depends on order, so the pieces are fed in by rising index.
      whole.update(piece);
    }
    job.manifest.video.source_bytes = kSegment * kSegments;
    job.manifest.video.source_sha256 = whole.hex();
    // The first pass overwrote piece for each segment, so the same bytes are made again here, now
    // that the manifest given to the path lookup is complete.
    for (std::uint32_t i = 0; i < kSegments; ++i) {
      for (std::size_t k = 0; k < piece.size(); k += 4096) piece[k] = static_cast<char>(i + k);
      w::store_verified_file_now(w::find_manifest_segment(store->data_root, job, i), piece,
                                 job.manifest.segments[i].sha256);
    }
    // Done once the manifest is filled in, so the store's entry carries all segments and the
    // source digest.
    store->state.jobs[job.id] = job;
    w::WorkerContext context;
    context.runtime_root = dir.str();
    paths = w::tracking_run_paths(store->data_root, job, context);
    // O_CREAT in the baseline makes the file but not its parent folder, so the folder has to exist
    // first.
    fs::create_directories(paths.source_folder);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RebuildSource256MiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) w::run_task_sync(w::reassemble_source(f.job, f.store, f.paths));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegment * kSegments));
}
// Wall time is what counts here, because the thread's CPU time leaves out waiting for the disk.
BENCHMARK(BM_RebuildSource256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineReadWriteHash256MiB(benchmark::State& state) {
  Fixture& f = fixture();
  std::string buffer(1 << 20, '\0');
  for (auto _ : state) {
    // O_TRUNC clears what an earlier iteration left in the file.
    int out = ::open(f.paths.source_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    zorvela::Sha256 digest;
    for (std::uint32_t i = 0; i < kSegments; ++i) {
      int in = ::open(w::find_manifest_segment(f.store->data_root, f.job, i).c_str(), O_RDONLY);
      ssize_t n;
      while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("short write");
      }
      ::close(in);
    }
    ::fsync(out);
    ::close(out);
    // Asking for the hex form makes the final hash step part of the timed work.
    benchmark::DoNotOptimize(digest.hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegment * kSegments));
}
BENCHMARK(BM_BaselineReadWriteHash256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
