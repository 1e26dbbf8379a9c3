/*
 * Checks the load figures from raw text up to a running sampler. Literal GPU lines and proc-style
 * text go to the parsers first, then stand-alone scripts play the GPU query program and a
 * temporary folder plays the proc tree for LoadSampler. The last block samples the real machine,
 * so it needs a host whose memory use can be read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "testing/support.h"
#include "worker/load.h"

namespace w = zorvela::worker;
namespace t = zorvela::testing;
using namespace std::chrono_literals;

TEST(CloudLoad, GpuLineParsing) {
  struct Case {
    const char* line;
    bool parsed;
    double util, memory;
  };
  // Memory is used over total, so 1000 of 8000 gives 12.5. Values are held within 0 to 100: 120
  // becomes 100, -5 becomes 0, and a total of 0 yields 0.
  const Case cases[] = {
      {"35, 2000, 8000", true, 35, 25},
      {" 80 ,1000,8000 ", true, 80, 12.5},
      {"120, 9000, 8000", true, 100, 100},
      {"-5, 10, 0", true, 0, 0},
      {"+7.5, 1e3, 4000", true, 7.5, 25},
      {"1, 2, 3, 4", false, 0, 0},
      {"[N/A], [N/A], [N/A]", false, 0, 0},
      {"50, 100", false, 0, 0},
      {"", false, 0, 0},
      {"0x10, 1, 2", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto s = w::parse_gpu_load_line(c.line);
    ASSERT_EQ(s.has_value(), c.parsed);
    if (!s) continue;
    EXPECT_DOUBLE_EQ(s->utilisation_percent, c.util);
    EXPECT_DOUBLE_EQ(s->memory_percent, c.memory);
  }
  // NaN counts as parsed and is passed on; it stays out of the table because it never compares
  // equal, not even to itself.
  auto nan = w::parse_gpu_load_line("nan, 1, 2");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->utilisation_percent));
}

TEST(CloudLoad, BusiestGpuWinsAndTheQueryGivesUpQuietly) {
  // The unreadable line is skipped without spoiling the others, and the memory figure comes from
  // the winning line: 12.5, not the 25 of the first.
  auto s = w::gpu_load_from_output("35, 2000, 8000\r\n80, 1000, 8000\r\n[N/A], 1, 2\n");
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(s->utilisation_percent, 80);
  EXPECT_DOUBLE_EQ(s->memory_percent, 12.5);
  // On equal utilisation the later line wins, so memory is 50 rather than 10.
  auto last_of_equals = w::gpu_load_from_output("50, 1, 10\n50, 5, 10\n");
  ASSERT_TRUE(last_of_equals);
  EXPECT_DOUBLE_EQ(last_of_equals->memory_percent, 50);
  EXPECT_FALSE(w::gpu_load_from_output("[N/A], [N/A], [N/A]\n"));

  struct Case {
    const char* name;
    std::string script;
    bool sample;
  };
  const Case cases[] = {
      {"answers", "print('10, 1, 4')\n", true},
      {"non-zero exit", "print('10, 1, 4')\nraise SystemExit(9)\n", false},
      {"hangs", "import time\ntime.sleep(30)\n", false},
      {"missing", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir dir;
    w::GpuQuery q;
    q.program = (dir / "gpu-query").string();
    q.limit = 2s;
    // An empty script leaves the program file absent, which tests a failed start.
    if (!c.script.empty()) {
      t::write_text(dir / "gpu-query", "#!" + t::python_executable() + "\n" + c.script);
      std::filesystem::permissions(dir / "gpu-query", std::filesystem::perms::owner_all);
    }
    EXPECT_EQ(w::query_gpu_load(q).has_value(), c.sample);
  }
}

TEST(CloudLoad, ProcessorAndMemoryFromProcFiles) {
  const std::string before = "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 50 0 50 350 50 0 0 0 0 0\n";
  const std::string after = "cpu  250 0 150 800 100 0 0 0 0 0\ncpu0 1 1 1 1\n";
  auto a = w::parse_cpu_times(before), b = w::parse_cpu_times(after);
  ASSERT_TRUE(a && b);
  // The totals go from 1000 to 1300 and idle plus iowait from 800 to 900, so 200 of 300 ticks were
  // busy. The cpu0 lines play no part.
  EXPECT_FLOAT_EQ(w::cpu_percent_between(*a, *b), 200.0f * 100.0f / 300.0f);
  EXPECT_FLOAT_EQ(w::cpu_percent_between(*a, *a), 0.0f);
  EXPECT_FALSE(w::parse_cpu_times("intr 1 2 3\n"));

  // MemAvailable decides, not MemFree: (8000 - 2000) / 8000 is 75.
  EXPECT_DOUBLE_EQ(w::ram_percent_from_meminfo("MemTotal: 8000 kB\nMemFree: 1 kB\nMemAvailable: 2000 kB\n"), 75.0);
  EXPECT_DOUBLE_EQ(w::ram_percent_from_meminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), 0.0);
  EXPECT_DOUBLE_EQ(w::ram_percent_from_meminfo(""), 0.0);

  t::TempDir proc;
  t::write_text(proc / "stat", before);
  t::write_text(proc / "meminfo", "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  // Must be built while stat still holds the earlier counters, since the first refresh reports the
  // change from them.
  w::LoadSampler sampler(proc.str());
  t::write_text(proc / "stat", after);
  auto s = sampler.refresh();
  EXPECT_FLOAT_EQ(s.cpu_percent, 200.0f * 100.0f / 300.0f);
  EXPECT_DOUBLE_EQ(s.ram_percent, 75.0);
  EXPECT_FLOAT_EQ(sampler.refresh().cpu_percent, 0.0f);  // nothing changed since the last refresh

  w::LoadSampler real;
  auto live = real.refresh();
  EXPECT_GE(live.cpu_percent, 0.0f);
  EXPECT_GT(live.ram_percent, 0.0);
  EXPECT_LE(live.ram_percent, 100.0);
}
