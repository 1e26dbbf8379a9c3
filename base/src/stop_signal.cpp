#include "base/stop_signal.h"

#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace zorvela::stop_signal {

namespace {

std::atomic<int> g_received{0};
std::atomic<int> g_wake_fd{-1};

// Only what a handler may do: an atomic store and a write(2).
extern "C" void note_stop_signal(int sig) {
  int expected = 0;
  g_received.compare_exchange_strong(expected, sig);
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
}

}  // namespace

StopSignals::StopSignals() {
  if (g_wake_fd.load() < 0) g_wake_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  struct sigaction action {};
  action.sa_handler = note_stop_signal;
  sigemptyset(&action.sa_mask);
  // Calls the job makes meanwhile go on; a wait that must end at the signal
  // watches wake_fd().
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &previous_int_, nullptr);
  ::sigaction(SIGTERM, &previous_term_, nullptr);
}

int received() { return g_received.load(); }

int wake_fd() { return g_wake_fd.load(); }

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return std::to_string(sig);
}

unsigned long long take_wakes() {
  const int fd = g_wake_fd.load();
  std::uint64_t count = 0;
  if (fd < 0 || ::read(fd, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
  return count;
}

}  // namespace zorvela::stop_signal
