#include "commands/close_listener.h"

#include <signal.h>

#include <iostream>

#include "app/state.h"
#include "base/process.h"

namespace zorvela::commands {

void close_request_listener(app::AppState& state, std::ostream& out) {
  if (!state.feeds) return;
  std::lock_guard<std::mutex> lock(state.feeds->processes_lock);
  auto entries = std::move(state.feeds->tracking_processes);
  state.feeds->tracking_processes.clear();
  for (auto& [key, child] : entries) {
    out << "Stopping process: " << key << std::endl;
    if (child.pid() > 0 && !child.exited()) {
      proc::terminate_tree(child.pid());
      child.signal_group(SIGKILL);
      child.wait();  // reaps it; an already finished process is no error
    }
  }
}

void close_request_listener(app::AppState& state) { close_request_listener(state, std::cout); }

}  // namespace zorvela::commands
