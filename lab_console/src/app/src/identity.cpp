#include "app/identity.h"

namespace zorvela::app {

const std::string_view kAppIdentifier = ZORVELA_APP_IDENTIFIER;

}  // namespace zorvela::app
