/*
 * Builds the application's state objects over one application-data folder.
 */
#include "app/state.h"

#include "app/paths.h"

namespace zorvela::app {

// Members initialise in declaration order, so feeds must stay declared before supervisor, which is
// handed a reference to it.
AppState::AppState()
    : streams(std::make_unique<StreamManager>([] { return app_data_dir(); })),
      store(std::make_unique<LocalStore>()),
      feeds(std::make_unique<CaptureFeedManager>(app_data_dir())),
      supervisor(std::make_unique<RuntimeSupervisor>(app_data_dir(), *feeds)) {}

}  // namespace zorvela::app
