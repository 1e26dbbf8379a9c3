// Preparing a 1 GiB source (the prepare command: probe, one read pass, whole
// and per-segment digests) against one plain pass of the same two digests over
// the same file, in the same run. Counters: command_ms, hash_ms and ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "commands/dispatch.h"
#include "testing/support.h"

namespace {

using Clock = std::chrono::steady_clock;
// Sets the read size and the segment length of the baseline, 16 MiB, so that each filled buffer is
// exactly one segment. The benchmark writes a source file once, then in each iteration times
// hash_ms and the prepare command on it and keeps the smallest time of both. The baseline feeds
// every buffer to a running digest of the whole file and also digests it alone, which needs just
// one pass over the disk.
constexpr std::size_t kSegment = 16u << 20;

double hash_ms(const std::string& path) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::string buffer(kSegment, '\0');
  zorvela::Sha256 whole;
  std::vector<std::string> segments;
  while (true) {
    std::size_t got = 0;
    // read may return less than asked, so the buffer is filled in a loop; otherwise a short read
    // would cut a segment too early.
    while (got < kSegment) {
      const ssize_t n = ::read(fd, buffer.data() + got, kSegment - got);
      // End of file and a read error both stop the filling, and what was read so far still forms a
      // last, shorter segment.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Ends the pass when nothing more came. The 1 GiB source gives 64 full segments, then an empty
    // round.
    if (got == 0) break;
    const std::string_view bytes(buffer.data(), got);
    whole.update(bytes);
    segments.push_back(zorvela::sha256_hex(bytes));
  }
  ::close(fd);
  // Finishing the whole-file digest belongs to the timed work, and its result is kept from being
  // optimised away.
  benchmark::DoNotOptimize(whole.hex());
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_PrepareDistributedSource(benchmark::State& state) {
  zorvela::testing::TempDir dir;
  const std::string path = (dir / "source.bin").string();
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) {
      // One byte in every 64 changes with the block number, so neighbouring blocks differ and the
      // file is not one long run of zeros.
      for (std::size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(i + k);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const auto table = zorvela::commands::build_command_table();
  const auto* entry = table.find("local_prepare_distributed_tracking_source");
  const zorvela::json::Value payload = {{"videoPath", path}};
  double command = 1e300, hash = 1e300;
  for (auto _ : state) {
    // The plain pass comes first in each iteration, so the command always reads a file that has
    // just been read.
    hash = std::min(hash, hash_ms(path));
    const auto start = Clock::now();
    auto reply = zorvela::commands::run_command(*entry, "local_prepare_distributed_tracking_source", payload, nullptr);
    command = std::min(command, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reply.ok) state.SkipWithError(reply.error.c_str());
  }
  state.counters["command_ms"] = command;
  state.counters["hash_ms"] = hash;
  state.counters["ratio"] = command / hash;
}

}  // namespace

BENCHMARK(BM_PrepareDistributedSource)->Unit(benchmark::kMillisecond)->Iterations(3);
