#include "run_logbook/run_logbook.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zorvela::run_logbook {

namespace {

// logging's level names, "Level 25" for the numbers in between; spdlog's own
// names are lower case and cover fewer levels.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string name = level_name(static_cast<int>(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// _log_format in spdlog's pattern: local time with milliseconds after a comma.
std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('N').set_pattern("%Y-%m-%d %H:%M:%S,%e - [%N] - %n - (%s).%!(%#) - %v");
  return formatter;
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return fmt::format("Level {}", level);
  }
}

Handler::Handler(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
  sink_->set_formatter(line_formatter());
}

void Handler::handle(const LogRecord& r) {
  if (r.level < level) return;
  // The record's own level travels in the message's level field, which only
  // our level-name flag reads; the sinks are called directly, unfiltered.
  const spdlog::details::log_msg msg(r.created, spdlog::source_loc{r.filename.c_str(), r.lineno, r.func_name.c_str()},
                                     r.name, static_cast<spdlog::level::level_enum>(r.level), r.message);
  std::lock_guard lock(mutex_);
  sink_->log(msg);
  sink_->flush();
}

std::string log_file_path() {
  // A set variable wins even when it is empty.
  if (const char* v = std::getenv("ZORVELA_LOG_PATH")) return v;
  return (std::filesystem::path("log") / "x.log").string();
}

std::string prepared_log_file_path() {
  const std::string path = log_file_path();
  const auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  return path;
}

std::shared_ptr<Handler> get_file_handler() {
  const std::string path = prepared_log_file_path();
  spdlog::file_event_handlers events;
  // Not inherited by programs the tracker starts.
  events.after_open = [](const std::string&, std::FILE* file) { ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC); };
  std::shared_ptr<spdlog::sinks::sink> sink;
  try {
    sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(path, /*truncate=*/false, events);
  } catch (const spdlog::spdlog_ex&) {
    // spdlog's text names neither the cause's code nor our variable; errno is the open's.
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open log file '" + path + "'");
  }
  auto handler = std::make_shared<Handler>(std::move(sink));
  handler->level = INFO;
  return handler;
}

std::shared_ptr<Handler> get_stream_handler() {
  auto handler = std::make_shared<Handler>(std::make_shared<spdlog::sinks::stderr_sink_st>());
  handler->level = INFO;
  return handler;
}

int Logger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void Logger::set_level(int level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void Logger::log(int level, const std::string& message, const std::source_location& where) {
  log_at(level, message, std::filesystem::path(where.file_name()).filename().string(),
         function_base_name(where.function_name()), static_cast<int>(where.line()));
}

void Logger::log_at(int level, const std::string& message, const std::string& filename, const std::string& func_name,
                    int lineno) {
  std::vector<std::shared_ptr<Handler>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (level < level_) return;
    handlers = handlers_;
  }
  LogRecord record{name_, level, filename, func_name, lineno, message, std::chrono::system_clock::now()};
  for (const auto& h : handlers) h->handle(record);
}

Logger& get_logger(const std::string& name) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<Logger>> registry;
  Logger* logger;
  {
    std::lock_guard lock(registry_mutex);
    auto& slot = registry[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    logger = slot.get();
  }
  logger->set_level(INFO);
  // Every call attaches a further pair, as the trackers' set-up always did.
  logger->add_handler(get_file_handler());
  logger->add_handler(get_stream_handler());
  return *logger;
}

std::string function_base_name(const char* pretty_function) {
  std::string s = pretty_function ? pretty_function : "";
  // Cut the parameter list at the first "(" outside template brackets.
  int depth = 0;
  std::size_t cut = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    else if (s[i] == '>') --depth;
    else if (s[i] == '(' && depth == 0) {
      cut = i;
      break;
    }
  }
  s = s.substr(0, cut);
  if (auto space = s.rfind(' '); space != std::string::npos) s = s.substr(space + 1);
  if (auto scope = s.rfind("::"); scope != std::string::npos) s = s.substr(scope + 2);
  return s;
}

}  // namespace zorvela::run_logbook
