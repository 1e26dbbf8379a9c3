#include "commands/close_listener.h"

#include <iostream>

#include "app/state.h"

namespace zorvela::commands {

void close_request_listener(app::AppState& state, std::ostream& out) {
  if (!state.feeds) return;
  state.feeds->stop_registered_tracking_processes(out);
}

void close_request_listener(app::AppState& state) { close_request_listener(state, std::cout); }

}  // namespace zorvela::commands
