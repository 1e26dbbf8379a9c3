// The front end's start: from the program's launch to the page clearing its
// loading screen, against the launch to the window being mapped in the same
// run (goal: at most 2x); and the compressed size of the served files
// against their raw size.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/process.h"
#include "main/embedded.h"
#include "testing/support.h"
#include "testing/virtual_display.h"

namespace proc = zorvela::proc;
namespace zt = zorvela::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the program's harness lines until one starts with prefix.
bool wait_line(proc::Child& child, std::string& buffer, const std::string& prefix, Clock::time_point until) {
  // One read can bring several lines, so complete lines in the buffer are tried before reading
  // more. Lines after the match stay for the next call, while those before it are dropped, so
  // callers must wait for events in the order they arrive.
  while (Clock::now() < until) {
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.rfind(prefix, 0) == 0) return true;
    }
    pollfd p{child.stdout_fd(), POLLIN, 0};
    // The 100 ms limit brings control back to the deadline check while the program is silent; a
    // timeout and a failed poll are both retried.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    // Zero means the program closed its output, so waiting for the deadline would gain nothing.
    if (n <= 0) return false;
    buffer.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

void BM_StartToLoadedAgainstStartToMapped(benchmark::State& state) {
  static zt::VirtualDisplay display;
  double loaded_total = 0, mapped_total = 0;
  for (auto _ : state) {
    // A new home for each iteration means empty data, cache and config folders, so no start
    // profits from what an earlier one stored there.
    zt::TempDir home;
    auto rt = home / "runtime";
    // The XDG base directory specification wants the runtime folder accessible to its owner alone,
    // hence the mode set right after it is made.
    std::filesystem::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    proc::SpawnOptions o;
    o.argv = {ZORVELA_TEST_LAB_CONSOLE};
    o.env = {{"DISPLAY", display.name()},
             {"XDG_RUNTIME_DIR", rt.string()},
             {"XDG_DATA_HOME", (home / "data").string()},
             {"XDG_CACHE_HOME", (home / "cache").string()},
             {"XDG_CONFIG_HOME", (home / "config").string()},
             {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
             {"ZORVELA_TEST_CONTROL", "1"}};
    o.stdin_mode = proc::Stream::Pipe;
    o.stdout_mode = proc::Stream::Pipe;
    o.stderr_mode = proc::Stream::Null;
    auto start = Clock::now();
    proc::Child child = proc::spawn(o);
    std::string buffer;
    // The three waits share this deadline, so a start has 60 seconds in all, not 60 for each step.
    auto until = start + std::chrono::seconds(60);
    bool mapped = wait_line(child, buffer, "event mapped", until);
    auto mapped_at = Clock::now();
    bool loaded = mapped && wait_line(child, buffer, "event loaded ", until);
    // The page clears the loading screen by adding the class; the page says when.
    std::string ask =
        "eval const el = document.getElementById('app-loader'); if (!el.classList.contains('loaded')) await new "
        "Promise(r => new MutationObserver((m, o) => { if (el.classList.contains('loaded')) { o.disconnect(); r(); } "
        "}).observe(el, {attributes: true})); return true\n";
    // The script returns at once if the class is already set and otherwise when the observer sees
    // it, so it does not matter whether the page finished before the question arrived.
    if (loaded && ::write(child.stdin_fd(), ask.data(), ask.size()) < 0) loaded = false;
    loaded = loaded && wait_line(child, buffer, "result true", until);
    auto loaded_at = Clock::now();
    // Quitting comes before the failure check, so a failed start is also ended and reaped before
    // the early return. A program still running after ten seconds is killed with its group.
    std::string quit = "quit\n";
    if (::write(child.stdin_fd(), quit.data(), quit.size()) < 0) {
    }
    if (!zt::wait_until([&] { return child.try_wait().has_value(); }, std::chrono::seconds(10)))
      child.signal_group(SIGKILL);
    child.wait();
    if (!mapped || !loaded) {
      state.SkipWithError("the window did not map or the page did not load");
      return;
    }
    const double m = std::chrono::duration<double, std::milli>(mapped_at - start).count();
    const double l = std::chrono::duration<double, std::milli>(loaded_at - start).count();
    mapped_total += m;
    loaded_total += l;
    // With manual timing this is the time reported, in seconds, so the shutdown above is not
    // counted; 1500 ms is passed as 1.5.
    state.SetIterationTime(l / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["start_to_mapped_ms"] = mapped_total / n;
  state.counters["start_to_loaded_ms"] = loaded_total / n;
  // The ratio of the sums equals the ratio of the means. Mapped at 400 and 600 ms and loaded at
  // 600 and 1200 ms gives 1800 / 1000 = 1.8, while averaging the two ratios would give 1.75.
  state.counters["loaded_over_mapped"] = loaded_total / mapped_total;
}
BENCHMARK(BM_StartToLoadedAgainstStartToMapped)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CompressedAgainstRawSize(benchmark::State& state) {
  std::size_t compressed = 0, raw = 0;
  for (auto _ : state) {
    // Reset in each iteration, or the totals would grow with the number of iterations the library
    // chooses.
    compressed = raw = 0;
    for (std::size_t i = 0; i < zorvela::shell::embedded::kAssetCount; ++i) {
      compressed += zorvela::shell::embedded::kAssets[i].size;
      raw += zorvela::shell::embedded::kAssets[i].original_size;
    }
    benchmark::DoNotOptimize(compressed);
  }
  state.counters["files"] = static_cast<double>(zorvela::shell::embedded::kAssetCount);
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
  state.counters["raw_bytes"] = static_cast<double>(raw);
  state.counters["compressed_over_raw"] = static_cast<double>(compressed) / static_cast<double>(raw);
}
BENCHMARK(BM_CompressedAgainstRawSize);

}  // namespace
