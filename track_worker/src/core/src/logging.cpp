/*
 * Filters log events by target and level and writes them to standard output through spdlog.
 * install_logging reads the environment once and fills the shared filter and logger; until then
 * log_event drops what it is given. Each event is checked against the filter before its line is
 * built, so disabled events cost little.
 */
#include "worker/logging.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "base/text.h"
#include "base/utf8.h"

namespace zorvela::worker {

namespace {

std::optional<LogLevel> level_of(std::string_view text) {
  const std::string lowered = text::lower(text);
  if (lowered == "trace") return LogLevel::Trace;
  if (lowered == "debug") return LogLevel::Debug;
  if (lowered == "info") return LogLevel::Info;
  if (lowered == "warn") return LogLevel::Warn;
  if (lowered == "error") return LogLevel::Error;
  if (lowered == "off") return LogLevel::Off;
  return std::nullopt;
}

// Characters outside this set make the directive invalid, and parse_log_filter then discards the
// whole filter.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

spdlog::level::level_enum spd(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

std::atomic<bool> g_installed{false};
LogFilter g_filter;
std::shared_ptr<spdlog::logger> g_logger;

}  // namespace

// The longest matching prefix decides, and default_level applies when none matches. A target "net"
// covers "net" and "net::http" but not "network", because "::" must follow the prefix.
bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  if (level == LogLevel::Off) return false;
  LogLevel threshold = default_level;
  std::size_t best = 0;
  for (const auto& [prefix, l] : targets) {
    const bool match =
        target == prefix || (target.size() > prefix.size() && target.substr(0, prefix.size()) == prefix &&
                             target.substr(prefix.size(), 2) == "::");
    // Using >= lets the later of two entries for the same target win: "net=info,net=debug" ends at
    // debug.
    if (match && prefix.size() >= best) {
      best = prefix.size();
      threshold = l;
    }
  }
  // Relies on LogLevel values rising from Trace to Error.
  return threshold != LogLevel::Off && level >= threshold;
}

// Reads comma-separated directives: a level alone sets the default, "target=level" sets one
// target, and a bare target enables it down to trace. So "warn,net=debug" gives default warn and
// net at debug.
LogFilter parse_log_filter(const std::optional<std::string>& value) {
  LogFilter info;
  // An unset or invalid value yields the default-constructed filter. One bad directive has the
  // same effect, so a filter is never applied in part.
  if (!value || !utf8::valid(*value)) return info;
  LogFilter out;
  out.default_level = LogLevel::Error;
  // Set but empty differs from unset: the default level is then error.
  if (value->empty()) return out;
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    std::string_view d = rest.substr(0, comma);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) {
      auto eq = d.find('=');
      if (eq == std::string_view::npos) {
        // Level names are tried first, so a target called "info" cannot be given as a bare name.
        if (auto l = level_of(d)) out.default_level = *l;
        else if (valid_target(d)) out.targets.emplace_back(std::string(d), LogLevel::Trace);
        else return info;
      } else {
        auto l = level_of(d.substr(eq + 1));
        std::string_view target = d.substr(0, eq);
        if (!l || !valid_target(target)) return info;
        out.targets.emplace_back(std::string(target), *l);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void install_logging() {
  // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
  // exactly one goes on.
  if (g_installed.exchange(true)) throw std::runtime_error("a global log subscriber is already installed");
  const char* filter = std::getenv("ZORVELA_WORKER_LOG");
  g_filter = parse_log_filter(filter ? std::optional<std::string>(filter) : std::nullopt);
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  const bool colour = !(no_color && *no_color);
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                               : spdlog::color_mode::never);
  g_logger = std::make_shared<spdlog::logger>("track_worker", sink);
  g_logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc);
  // The logger passes everything, leaving the decision to g_filter; a higher level here would hide
  // events the filter allows.
  g_logger->set_level(spdlog::level::trace);
  // Flushes after every line, so output written just before a sudden exit is not left in a buffer.
  g_logger->flush_on(spdlog::level::trace);
}

void log_event(LogLevel level, std::string_view target, std::string_view message, const LogFields& fields) {
  if (!g_logger || !g_filter.enabled(target, level)) return;
  std::string line(target);
  line += ": ";
  line += message;
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  // The line is passed as a finished message, not a format string, so braces in it are printed as
  // they are.
  g_logger->log(spd(level), line);
}

}  // namespace zorvela::worker
