/*
 * Samples processor, memory and GPU load, counts running streams and trackers, and turns the
 * figures into one JSON reply. sample_system_usage drives the work: two readings of the tick
 * counters 200 ms apart give the processor rates, then the /proc files, the stream records, the
 * job folders and nvidia-smi fill one UsageFigures. assemble_usage_reply takes no readings itself
 * and only derives the reply's fields. No state is kept between calls, so a complete sample sleeps
 * and starts the GPU tool anew. A failed GPU query only leaves null fields, while unreadable
 * process ticks fail the whole sample.
 */
#include "capture_feeds/system_usage.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "base/job_status.h"
#include "base/process.h"
#include "base/text.h"
#include "records/codec.h"

namespace zorvela::feeds {

namespace fs = std::filesystem;

namespace {

// The whole text must be one number: "+5" gives 5, while "+-5", "5 MiB" and "[N/A]" give nothing.
// The plus is stripped by hand because std::from_chars does not accept it.
std::optional<float> read_f32(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // One sign only, and the bare words: no "nan(...)" payloads.
  if (s.empty() || (plus && (s.front() == '+' || s.front() == '-')) || s.find('(') != std::string_view::npos)
    return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // std::from_chars leaves v untouched when the value is out of range, so the text is read again
  // as a double. "1e-50" then becomes 0, while "1e400" exceeds the double range too and gives
  // nothing.
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    // Beyond the single-precision range: the nearest value (infinity or zero).
    double wide = 0;
    auto [wend, wec] = std::from_chars(s.data(), s.data() + s.size(), wide);
    if (wec != std::errc() || wend != s.data() + s.size()) return std::nullopt;
    return static_cast<float>(wide);
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

json::Value f32(float v) { return json::widen_float(v); }

// A missing reading becomes null, which a client can tell from a measured 0.
json::Value opt_f32(const std::optional<float>& v) { return v ? f32(*v) : json::Value(nullptr); }

constexpr double kMiB = 1024.0 * 1024.0;

// Per-processor busy and total ticks from /proc/stat.
struct CpuTicks {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cores;  // busy, total
};

CpuTicks read_cpu_ticks() {
  CpuTicks t;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // Keeps "cpu0", "cpu1" and so on. The summary line starts with "cpu" and a space, so its
    // fourth character is no digit and it is skipped.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(line.find(' ')));
    // The eight columns run from user to steal. The guest columns after them are left out because
    // Linux already counts guest time in user and nice. Columns that are missing stay 0.
    std::uint64_t v[8] = {};
    for (auto& x : v) fields >> x;
    // Waiting for I/O counts as idle. For "cpu0 100 0 50 800 50 0 0 0" the total is 1000 and idle
    // is 850, which leaves 150 busy ticks.
    std::uint64_t idle = v[3] + v[4];
    std::uint64_t total = 0;
    for (auto x : v) total += x;
    t.cores.emplace_back(total - idle, total);
  }
  return t;
}

// utime + stime of this process in clock ticks; nothing when it cannot be read.
std::optional<std::uint64_t> read_process_ticks() {
  std::ifstream in("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last one.
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(s.substr(close + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // After the command name: state is field 3, utime 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // Text that ends before stime leaves the stream failed, so a partial sum is not returned.
  if (!rest) return std::nullopt;
  return utime + stime;
}

// The kernel reports pages, not bytes: 2560 resident pages of 4096 bytes make 10485760 bytes. An
// unreadable file gives 0.
std::uint64_t read_process_rss() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void read_meminfo(std::uint64_t& total, std::uint64_t& available) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  total = available = 0;
  while (in >> key >> kb) {
    // Takes the rest of the line, so entries with and without a "kB" unit both leave the stream at
    // the next key.
    std::getline(in, unit);
    if (key == "MemTotal:") total = kb * 1024;
    if (key == "MemAvailable:") available = kb * 1024;
  }
}

}  // namespace

// The column order must match the query in query_gpu: name, utilization, memory used, memory
// total, temperature. One unreadable number rejects the whole line, and columns past the fifth are
// ignored.
std::optional<GpuQuerySample> parse_gpu_query_line(std::string_view line) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto comma = line.find(',', start);
    // Trimming is needed because the tool puts a space after each comma, and read_f32 refuses
    // leading spaces.
    parts.emplace_back(
        text::trim_unicode(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() < 5) return std::nullopt;
  auto util = read_f32(parts[1]), used = read_f32(parts[2]), total = read_f32(parts[3]), temp = read_f32(parts[4]);
  if (!util || !used || !total || !temp) return std::nullopt;
  return GpuQuerySample{parts[0], *util, *used, *total, *temp};
}

// Lines that do not parse are skipped, and with none left the result is empty. On a tie the later
// line wins: loads of 40, 75 and 75 select the third GPU.
std::optional<GpuQuerySample> busiest_gpu(std::string_view output) {
  std::optional<GpuQuerySample> best;
  std::size_t start = 0;
  while (start < output.size()) {
    auto nl = output.find('\n', start);
    std::string_view line = output.substr(start, nl == std::string_view::npos ? output.npos : nl - start);
    start = nl == std::string_view::npos ? output.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto reading = parse_gpu_query_line(line);
    if (reading && (!best || reading->utilization_percent >= best->utilization_percent)) best = std::move(reading);
  }
  return best;
}

// A thrown error, a non-zero exit code and output without a usable line all give the same empty
// result. The "nounits" option matters because read_f32 accepts bare numbers only.
std::optional<GpuQuerySample> query_gpu() {
  proc::SpawnOptions command;
  command.argv = {"nvidia-smi", "--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu",
                  "--format=csv,noheader,nounits"};
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Pipe;
  command.stderr_mode = proc::Stream::Null;
  try {
    auto result = proc::run(std::move(command));
    if (result.exit_code != 0) return std::nullopt;
    return busiest_gpu(result.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Looks for a status file under each directory entry. Entries whose file is missing, malformed or
// not an object are skipped without ending the scan, and a directory that cannot be opened counts
// as 0.
std::size_t count_active_tracking_jobs(const fs::path& tracking_dir) {
  std::size_t count = 0;
  std::error_code ec;
  fs::directory_iterator it(tracking_dir, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto body = zorvela::fs::try_read_file(job_folder::status_file(it->path()).string());
    if (!body) continue;
    try {
      auto status = records::from_text<json::Value>(*body);
      if (!status.is_object()) continue;
      auto s = status.find("status");
      if (s != status.end() && s->is_string() && status::is_active_tracking_status(s->get<std::string>())) ++count;
    } catch (const std::exception&) {
    }
  }
  return count;
}

// One record can raise both counters, for example with status "streaming" and tracking_state
// "running". The counters are added to, not reset, so they must start at zero.
void count_streams(const std::vector<json::Value>& streams, UsageFigures& figures) {
  auto text_of = [](const json::Value& record, const char* key) -> std::string {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& record : streams) {
    auto status = text_of(record, "status");
    if (status == "streaming" || status == "recording" || status == "tracking") ++figures.active_streams;
    if (text_of(record, "tracking_state") == "running") ++figures.running_stream_trackers;
  }
}

json::Value assemble_usage_reply(const UsageFigures& f) {
  const std::size_t n = f.per_core_percent.size();
  float cpu = 0, peak = 0, process = f.process_percent;
  if (n > 0) {
    float sum = 0;
    for (float u : f.per_core_percent) {
      sum += u;
      peak = std::max(peak, u);
    }
    cpu = sum / static_cast<float>(n);
    // The sampled figure is relative to one core, the reply's to the whole machine: 250 percent on
    // 8 cores is reported as 31.25. Without core readings it passes unscaled.
    process = f.process_percent / static_cast<float>(n);
  }
  const double total = static_cast<double>(f.memory_total_bytes);
  // Both figures are unsigned, so available memory is capped at the total first. Otherwise an
  // available figure above the total would wrap to a huge used value.
  const double used =
      static_cast<double>(f.memory_total_bytes - std::min(f.memory_available_bytes, f.memory_total_bytes));
  const double own = static_cast<double>(f.process_memory_bytes);

  json::Value out = json::Value::object();
  out["cpu_percent"] = f32(cpu);
  out["cpu_peak_percent"] = f32(peak);
  out["cpu_reserve_percent"] = f32(std::min(100.0f, std::max(0.0f, 100.0f - cpu)));
  out["logical_cores"] = static_cast<std::uint64_t>(n);
  json::Value cores = json::Value::array();
  for (float u : f.per_core_percent) cores.push_back(f32(u));
  out["per_core_percent"] = std::move(cores);
  out["process_cpu_percent"] = f32(process);
  out["memory_mb"] = f32(static_cast<float>(own / kMiB));
  out["memory_percent"] = f32(total > 0 ? static_cast<float>(own / total * 100.0) : 0.0f);
  out["system_memory_used_percent"] = f32(total > 0 ? static_cast<float>(used / total * 100.0) : 0.0f);
  out["system_memory_used_mb"] = f32(static_cast<float>(used / kMiB));
  out["system_memory_total_mb"] = f32(static_cast<float>(total / kMiB));
  out["active_streams"] = static_cast<std::uint64_t>(f.active_streams);
  out["active_tracking"] = static_cast<std::uint64_t>(f.running_stream_trackers + f.active_video_tracking);
  out["active_video_tracking"] = static_cast<std::uint64_t>(f.active_video_tracking);
  out["gpu_available"] = f.gpu.has_value();
  out["gpu_name"] = f.gpu ? json::Value(f.gpu->name) : json::Value(nullptr);
  out["gpu_percent"] = opt_f32(f.gpu ? std::optional<float>(f.gpu->utilization_percent) : std::nullopt);
  out["gpu_memory_used_mb"] = opt_f32(f.gpu ? std::optional<float>(f.gpu->memory_used_mb) : std::nullopt);
  out["gpu_memory_total_mb"] = opt_f32(f.gpu ? std::optional<float>(f.gpu->memory_total_mb) : std::nullopt);
  std::optional<float> gpu_memory_percent;
  // A total of 0 leaves the percentage null and avoids the division. 2048 of 8192 MB gives 25.
  if (f.gpu && f.gpu->memory_total_mb > 0) gpu_memory_percent = f.gpu->memory_used_mb / f.gpu->memory_total_mb * 100.0f;
  out["gpu_memory_percent"] = opt_f32(gpu_memory_percent);
  out["gpu_temperature_c"] = opt_f32(f.gpu ? std::optional<float>(f.gpu->temperature_c) : std::nullopt);
  return out;
}

std::variant<json::Value, std::string> sample_system_usage(const std::vector<json::Value>& streams,
                                                           const fs::path& tracking_dir) {
  auto before = read_cpu_ticks();
  auto own_before = read_process_ticks();
  auto t0 = std::chrono::steady_clock::now();
  // Blocks the calling thread. At the usual 100 ticks per second a core gains about 20 ticks in
  // this time, so its percentage moves in steps of roughly 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto after = read_cpu_ticks();
  auto own_after = read_process_ticks();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!own_before || !own_after) return std::string("Process not found");

  UsageFigures f;
  // Cores are paired by position, and the shorter list sets the count in case the two readings
  // differ in length.
  const std::size_t n = std::min(before.cores.size(), after.cores.size());
  f.per_core_percent.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A counter that went backwards yields 0 instead of wrapping. Busy going from 150 to 160 while
    // the total goes from 1000 to 1020 gives 50 percent.
    auto busy = after.cores[i].first - std::min(after.cores[i].first, before.cores[i].first);
    auto total = after.cores[i].second - std::min(after.cores[i].second, before.cores[i].second);
    f.per_core_percent.push_back(
        total > 0 ? static_cast<float>(100.0 * static_cast<double>(busy) / static_cast<double>(total)) : 0.0f);
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Ticks become seconds and are divided by the measured time, not the nominal 200 ms, since the
  // sleep may run longer. 30 ticks at 100 per second over 0.2 s give 150 percent, or one and a
  // half cores.
  if (elapsed > 0 && ticks > 0)
    f.process_percent = static_cast<float>(static_cast<double>(*own_after - std::min(*own_after, *own_before)) / ticks /
                                           elapsed * 100.0);
  f.process_memory_bytes = read_process_rss();
  read_meminfo(f.memory_total_bytes, f.memory_available_bytes);
  count_streams(streams, f);
  f.active_video_tracking = count_active_tracking_jobs(tracking_dir);
  f.gpu = query_gpu();
  return assemble_usage_reply(f);
}

}  // namespace zorvela::feeds
