#pragma once
// SIGINT and SIGTERM as a stop request of the job a process runs: while a
// StopSignals lives, either signal (to the process or its group) is noted
// instead of ending the process, so the job can stop by the road a stop
// request takes (its children stopped, its working files removed, its last
// status written) rather than die half-way.
#include <signal.h>

#include <string>

namespace zorvela::stop_signal {

class StopSignals {
 public:
  // Installs the handlers; the dispositions found are put back on destruction.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

// The number of the first stop signal received, or 0.
int received();
// Becomes readable at each stop signal (an eventfd: reading it takes the
// count); -1 before the first StopSignals. Never blocks when read.
int wake_fd();
// Takes what the wake fd holds: the number of signals since the last take.
unsigned long long take_wakes();

// A signal's name as the job's lines give it ("SIGTERM"); its number when it has none.
std::string signal_name(int sig);

}  // namespace zorvela::stop_signal
