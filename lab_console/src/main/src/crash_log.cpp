#include "main/crash_log.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/identity.h"
#include "app/paths.h"
#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/time.h"

namespace zorvela::shell {

namespace stdfs = std::filesystem;

stdfs::path crash_log_path() {
  stdfs::path base = app::user_data_root();
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp && *tmp ? tmp : "/tmp";
  }
  return base / std::string(app::kProductName) / "logs" / "last-native-crash.txt";
}

std::string crash_log_content(const std::string& location, const std::optional<std::string>& message,
                              const std::string& time_text) {
  std::string out;
  out.append(app::kProductName).append(" ").append(app::kAppVersion).append("\n");
  out.append("Time: ").append(time_text).append("\n");
  out.append("Location: ").append(location).append("\n");
  out.append("Message: ").append(message ? *message : "Native panic without a string payload").append("\n");
  return out;
}

void write_native_crash_log(const std::string& location, const std::optional<std::string>& message) {
  try {
    std::string content = crash_log_content(location, message, time::utc_rfc3339());
    stdfs::path path = crash_log_path();
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    fs::AtomicWriteOptions opts;
    opts.temp_name = "." + path.filename().string() + "." + uuid4() + ".tmp";
    opts.fsync = true;
    fs::atomic_write(path.string(), content, opts);
  } catch (...) {
    // Nothing is retried and nothing is written elsewhere.
  }
}

std::string standard_report_text(const std::string& location, const std::string& message) {
  return "lab_console: fatal error at " + location + ": " + message + "\n";
}

namespace {
std::string location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void standard_report(const std::string& location, const std::string& message) {
  std::cerr << standard_report_text(location, message) << std::flush;
}

void on_terminate() {
  std::optional<std::string> message;
  bool logged = false;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const Panic&) {
      logged = true;  // panic() already wrote the log and the report
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (...) {
    }
  }
  if (!logged) {
    write_native_crash_log("<unknown>:0:0", message);
    standard_report("<unknown>:0:0", message.value_or("Native panic without a string payload"));
  }
  std::_Exit(kPanicExitCode);
}

void on_fatal_signal(int sig) {
  write_native_crash_log("<signal>:0:0",
                         std::string("fatal signal ") + std::to_string(sig) + " (" + ::strsignal(sig) + ")");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

void panic(const std::string& message, const std::source_location& where) {
  std::string location = location_text(where);
  write_native_crash_log(location, message);
  standard_report(location, message);
  throw Panic(message);
}

void install_crash_hook() {
  std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
}

}  // namespace zorvela::shell
