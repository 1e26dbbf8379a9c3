#include "run_logbook/run_logbook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/descriptor_io.h"

namespace zorvela::run_logbook {

namespace {

// Like logging's handleError: a failed write does not stop the caller.
void write_all(int fd, const std::string& data) { (void)fs::write_all(fd, data); }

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

std::string format_record(const LogRecord& r) {
  using namespace std::chrono;
  const auto since = r.created.time_since_epoch();
  const std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since).count());
  const auto millis = duration_cast<milliseconds>(since).count() % 1000;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d} - [{}] - {} - ({}).{}({}) - {}", stamp, static_cast<int>(millis), level_name(r.level),
                     r.name, r.filename, r.func_name, r.lineno, r.message);
}

void Handler::handle(const LogRecord& record) {
  if (record.level < level) return;
  const std::string line = format_record(record) + "\n";
  std::lock_guard lock(mutex_);
  emit(line);
}

FileHandler::FileHandler(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open log file '" + path + "'");
}

FileHandler::~FileHandler() {
  if (fd_ >= 0) ::close(fd_);
}

void FileHandler::emit(const std::string& line) { write_all(fd_, line); }

void StreamHandler::emit(const std::string& line) {
  std::fflush(stderr);
  write_all(STDERR_FILENO, line);
}

std::string log_file_path() {
  // A set variable wins even when it is empty.
  if (const char* v = std::getenv("ZORVELA_LOG_PATH")) return v;
  return (std::filesystem::path("log") / "x.log").string();
}

std::shared_ptr<Handler> get_file_handler() {
  const std::string path = log_file_path();
  const auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
  auto handler = std::make_shared<FileHandler>(path);
  handler->level = INFO;
  return handler;
}

std::shared_ptr<Handler> get_stream_handler() {
  auto handler = std::make_shared<StreamHandler>();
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

std::size_t Logger::handler_count() const {
  std::lock_guard lock(mutex_);
  return handlers_.size();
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
