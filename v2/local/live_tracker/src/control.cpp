#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "common/write_error.h"
#include "live_tracker/live_tracker.h"

namespace zorvela::live_tracker {

json::Value read_control_file(const std::filesystem::path& control_file) {
  if (!std::filesystem::exists(control_file)) return json::Value::object();
  try {
    const std::string text = fs::read_file(control_file.string());
    // Text that does not decode as UTF-8 is no request, as a read that fails.
    if (!utf8::valid(text)) return json::Value::object();
    return json::loads(text);
  } catch (const std::exception&) {
    return json::Value::object();  // half written or not JSON: no request this pass
  }
}

std::string write_status_file_failure(const std::filesystem::path& status_file, const json::Value& status) {
  try {
    fs::atomic_write(status_file.string(), json::dumps(status, json::indented(2, true)));
  } catch (const fs::AtomicWriteError& e) {
    // Worded for the status file, not the temporary sibling it goes through.
    return pyerr::open_for_writing_error(e, status_file.string());
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

void write_status_file(const std::filesystem::path& status_file, const json::Value& status) {
  const std::string failure = write_status_file_failure(status_file, status);
  if (!failure.empty()) std::cout << "Error writing status: " << failure << std::endl;
}

namespace {
volatile std::sig_atomic_t signalled = 0;
// Set by a delivered signal whose message is already out; the interpreter's
// handler, run later on its main thread, then only raises the exit request.
volatile std::sig_atomic_t announced = 0;
SignalForward forward = nullptr;
std::atomic<bool> host_keeps_signals{false};

void on_signal(int sig) {
  signal_handler(sig);
  announced = 1;
  if (SignalForward f = forward) f(sig);
}
}  // namespace

bool stop_signal_received() { return signalled != 0; }

void set_signal_forward(SignalForward f) { forward = f; }

bool take_announced_signal() {
  const bool was = announced != 0;
  announced = 0;
  return was;
}

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

void leave_signals_to_host() { host_keeps_signals.store(true); }

bool may_install_signal_handlers() { return on_main_thread() && !host_keeps_signals.load(); }

void signal_handler(int) {
  static const char message[] = "Received signal, stopping tracking...\n";
  ssize_t ignored = ::write(STDOUT_FILENO, message, sizeof message - 1);
  (void)ignored;
  signalled = 1;
  state()._stop_event.store(true);
}

bool install_signal_handlers() {
  if (!may_install_signal_handlers()) return false;
  (void)state();  // the state exists before a signal can reach it
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM})
    if (::sigaction(sig, &action, nullptr) != 0)
      throw std::runtime_error(std::string("cannot register the signal handler: ") + std::strerror(errno));
  return true;
}

}  // namespace zorvela::live_tracker
