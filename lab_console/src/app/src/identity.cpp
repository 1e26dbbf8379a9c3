/*
 * Binds two build settings to constants that other units link to.
 */
#include "app/identity.h"

namespace zorvela::app {

const std::string_view kAppIdentifier = ZORVELA_APP_IDENTIFIER;
const std::string_view kAppVersion = ZORVELA_DESKTOP_VERSION;

}  // namespace zorvela::app
