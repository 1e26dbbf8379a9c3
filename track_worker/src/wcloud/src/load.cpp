#include "worker/load.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

#include "base/atomic_file.h"
#include "base/process.h"
#include "base/text.h"
#include "worker/context.h"

namespace zorvela::worker {
namespace {

std::optional<double> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// NaN passes through unchanged, as std::clamp would not guarantee.
double limit_percent(double v) {
  if (std::isnan(v)) return v;
  return v < 0 ? 0 : v > 100 ? 100 : v;
}

std::string read_whole(const std::string& path) { return fs::try_read_file(path).value_or(""); }

}  // namespace

std::optional<GpuSample> parse_gpu_load_line(std::string_view line) {
  std::vector<std::string> pieces;
  while (true) {
    auto comma = line.find(',');
    pieces.push_back(trim_white_space(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  if (pieces.size() != 3) return std::nullopt;
  auto util = parse_number(pieces[0]), used = parse_number(pieces[1]), total = parse_number(pieces[2]);
  if (!util || !used || !total) return std::nullopt;
  GpuSample s;
  s.utilisation_percent = limit_percent(*util);
  s.memory_percent = *total > 0 ? limit_percent(*used * 100.0 / *total) : 0.0;
  return s;
}

std::optional<GpuSample> gpu_load_from_output(std::string_view output) {
  const std::string text = text::decode_replace(output);
  std::string_view rest = text;
  std::optional<GpuSample> best;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto s = parse_gpu_load_line(line))
      if (!best || !(s->utilisation_percent < best->utilisation_percent)) best = s;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return best;
}

std::optional<GpuSample> query_gpu_load(const GpuQuery& query) {
  proc::SpawnOptions o;
  o.argv = {query.program, "--query-gpu=utilization.gpu,memory.used,memory.total", "--format=csv,noheader,nounits"};
  o.stderr_mode = proc::Stream::Null;
  proc::RunResult r;
  try {
    r = proc::run(o, query.limit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (r.timed_out || r.exit_code != 0) return std::nullopt;
  return gpu_load_from_output(r.out);
}

std::optional<CpuTimes> parse_cpu_times(std::string_view stat_text) {
  std::istringstream in{std::string(stat_text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is inside user)
    std::uint64_t v[8] = {};
    int n = 0;
    while (n < 8 && fields >> v[n]) ++n;
    if (n < 4) return std::nullopt;
    CpuTimes t;
    for (int i = 0; i < n; ++i) t.total += v[i];
    t.busy = t.total - v[3] - (n > 4 ? v[4] : 0);
    return t;
  }
  return std::nullopt;
}

float cpu_percent_between(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total || after.busy < before.busy) return 0.0f;
  const double busy = static_cast<double>(after.busy - before.busy);
  const double total = static_cast<double>(after.total - before.total);
  return static_cast<float>(std::min(100.0, busy * 100.0 / total));
}

double ram_percent_from_meminfo(std::string_view meminfo_text) {
  std::istringstream in{std::string(meminfo_text)};
  std::string key;
  std::uint64_t value = 0;
  std::optional<std::uint64_t> total, available;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> value)) continue;
    if (key == "MemTotal:") total = value;
    else if (key == "MemAvailable:") available = value;
  }
  if (!total || *total == 0) return 0.0;
  const std::uint64_t avail = std::min(available.value_or(*total), *total);
  return static_cast<double>(*total - avail) * 100.0 / static_cast<double>(*total);
}

LoadSampler::LoadSampler(std::string proc_root) : root_(std::move(proc_root)) {
  previous_ = parse_cpu_times(read_whole(root_ + "/stat"));
}

LoadSampler::Sample LoadSampler::refresh() {
  Sample s;
  auto now = parse_cpu_times(read_whole(root_ + "/stat"));
  if (now && previous_) s.cpu_percent = cpu_percent_between(*previous_, *now);
  if (now) previous_ = now;
  s.ram_percent = ram_percent_from_meminfo(read_whole(root_ + "/meminfo"));
  return s;
}

}  // namespace zorvela::worker
