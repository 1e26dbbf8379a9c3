#pragma once
// Machine load for the cloud heartbeat: processor usage between two samples
// of /proc/stat, memory from /proc/meminfo, and the busiest GPU when the
// driver's query tool answers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvela::worker {

struct GpuSample {
  double utilisation_percent = 0;
  double memory_percent = 0;
};

// "utilisation, used, total"; none unless exactly three numbers.
std::optional<GpuSample> parse_gpu_load_line(std::string_view line);
// The busiest line of the query's output (the last of equals); none without one.
std::optional<GpuSample> gpu_load_from_output(std::string_view output);

struct GpuQuery {
  std::string program = "nvidia-smi";
  // A hung driver query must not stop the heartbeats for good.
  std::chrono::milliseconds limit{std::chrono::seconds(15)};
};
std::optional<GpuSample> query_gpu_load(const GpuQuery& query = {});

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
// The aggregate "cpu" line of a /proc/stat text; none when it is missing.
std::optional<CpuTimes> parse_cpu_times(std::string_view stat_text);
// Usage between two samples in percent, 0 when no time passed.
float cpu_percent_between(const CpuTimes& before, const CpuTimes& after);

// (total - available) x 100 / total from a /proc/meminfo text; 0 when the
// total is 0 or missing.
double ram_percent_from_meminfo(std::string_view meminfo_text);

// Keeps the previous processor sample, so that each refresh measures the
// time since the one before.
class LoadSampler {
 public:
  explicit LoadSampler(std::string proc_root = "/proc");
  struct Sample {
    float cpu_percent = 0;
    double ram_percent = 0;
  };
  Sample refresh();

 private:
  std::string root_;
  std::optional<CpuTimes> previous_;
};

}  // namespace zorvela::worker
