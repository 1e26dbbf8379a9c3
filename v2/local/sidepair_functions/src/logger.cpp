#include "sidepair_functions/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

namespace zorvela::sidepair {

namespace {

// "%(asctime)s - [%(levelname)s] - %(name)s - (%(filename)s).%(funcName)s(%(lineno)d) - %(message)s"
std::string format_line(const std::string& name, std::string_view level, std::string_view function,
                        std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03d} - [{}] - {} - ({}.cpp).{}(0) - {}", stamp, static_cast<int>(ms), level, name, name,
                     function.empty() ? "<module>" : function, message);
}

}  // namespace

Logger::Logger(std::string name) : name_(std::move(name)) {}

void Logger::set_sink(Sink sink) { sink_ = std::move(sink); }

void Logger::error(std::string_view message, std::string_view function) const {
  if (sink_) {
    sink_("ERROR", function, message);
    return;
  }
  std::string line = format_line(name_, "ERROR", function, message);
  std::cerr << line << '\n';
  std::cerr.flush();
  if (const char* path = std::getenv("ZORVELA_LOG_PATH"); path && *path) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << '\n';
  }
}

Logger& logger() {
  static Logger instance("sidepair_functions");
  return instance;
}

}  // namespace zorvela::sidepair
