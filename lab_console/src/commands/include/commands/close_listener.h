#pragma once
#include <iosfwd>

namespace zorvela::app {
struct AppState;
}

namespace zorvela::commands {

// The main window's close request: every registered video tracking process
// tree is ended and the registry left empty. Never vetoes the close.
void close_request_listener(app::AppState& state, std::ostream& out);
void close_request_listener(app::AppState& state);

}  // namespace zorvela::commands
