/*
 * Passes log messages to a sink if one is set, otherwise to a run logbook that is looked up on
 * first use. error and info take file, function and line from the call site, and log_at picks the
 * destination.
 */
#include "sidepair_functions/logger.h"

#include <filesystem>
#include <mutex>

#include "run_logbook/run_logbook.h"

namespace zorvela::sidepair {

namespace {
std::mutex open_mutex;
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

void Logger::set_sink(Sink sink) { sink_ = std::move(sink); }

run_logbook::Logger& Logger::open() const {
  // One mutex serves all Logger objects and guards the lazy setting of target_, so threads logging
  // for the first time do not race on it.
  std::lock_guard lock(open_mutex);
  if (!target_) target_ = &run_logbook::get_logger(name_);
  return *target_;
}

void Logger::log_at(int level, std::string_view message, const std::string& filename, const std::string& function,
                    int lineno) const {
  if (sink_) {
    // The sink gets level name, function and message, but neither file name nor line, and the
    // logbook is not opened.
    sink_(run_logbook::level_name(level), function, message);
    return;
  }
  open().log_at(level, std::string(message), filename, function, lineno);
}

void Logger::error(std::string_view message, const std::source_location& where) const {
  log_at(run_logbook::ERROR, message, std::filesystem::path(where.file_name()).filename().string(),
         run_logbook::function_base_name(where.function_name()), static_cast<int>(where.line()));
}

void Logger::info(std::string_view message, const std::source_location& where) const {
  log_at(run_logbook::INFO, message, std::filesystem::path(where.file_name()).filename().string(),
         run_logbook::function_base_name(where.function_name()), static_cast<int>(where.line()));
}

Logger& logger() {
  static Logger instance("sidepair_functions");
  return instance;
}

}  // namespace zorvela::sidepair
