#pragma once
// How busy the computer is: processors, memory, active streams and tracking
// jobs and the busiest graphics card, sampled afresh on every call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace zorvela::feeds {

struct GpuQuerySample {
  std::string name;
  float utilization_percent = 0;
  float memory_used_mb = 0;
  float memory_total_mb = 0;
  float temperature_c = 0;
};

// One line of the card query's CSV output: name, utilisation, used memory,
// total memory, temperature. Nothing for fewer parts or an unreadable number.
std::optional<GpuQuerySample> parse_gpu_query_line(std::string_view line);

// The card with the highest utilisation among the output's lines; on a tie the later line.
std::optional<GpuQuerySample> busiest_gpu(std::string_view query_output);

// Runs the card query (program "nvidia-smi" from PATH); nothing when it
// cannot start or fails.
std::optional<GpuQuerySample> query_gpu();

// Job folders under tracking_dir whose status file holds an active status.
std::size_t count_active_tracking_jobs(const std::filesystem::path& tracking_dir);

// The measured figures a reply is assembled from.
struct UsageFigures {
  std::vector<float> per_core_percent;
  float process_percent = 0;  // undivided: 100 per fully used processor
  std::uint64_t process_memory_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_available_bytes = 0;
  std::size_t active_streams = 0;
  std::size_t running_stream_trackers = 0;
  std::size_t active_video_tracking = 0;
  std::optional<GpuQuerySample> gpu;
};

// The reply object with its 21 keys in their fixed order.
json::Value assemble_usage_reply(const UsageFigures& figures);

// Counts the streams of the manager into the figures.
void count_streams(const std::vector<json::Value>& streams, UsageFigures& figures);

// The whole sample: a 200 ms processor window, memory, the given stream
// records, the job folders under tracking_dir and the card. Error text "Process not found".
std::variant<json::Value, std::string> sample_system_usage(const std::vector<json::Value>& streams,
                                                           const std::filesystem::path& tracking_dir);

}  // namespace zorvela::feeds
