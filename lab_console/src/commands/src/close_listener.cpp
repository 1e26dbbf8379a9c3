#include "commands/close_listener.h"

#include <iostream>

#include "app/state.h"

namespace zorvela::commands {

void close_request_listener(app::AppState& state, std::ostream& out) {
  // First the workers, then the jobs: a worker that saw its job end here
  // would count it failed and move past it.
  if (!state.supervisor) return;
  state.supervisor->begin_shutdown();
  state.supervisor->stop_all_jobs(out);
}

void close_request_listener(app::AppState& state) { close_request_listener(state, std::cout); }

}  // namespace zorvela::commands
