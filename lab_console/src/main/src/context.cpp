/*
 * Gathers identity, start address, page policy and script hashes into one AppContext, leaving the
 * window at its declared defaults. With the test switch set to "context" it ends in panic() before
 * a field is filled.
 */
#include "main/context.h"

#include <cstdlib>
#include <cstring>

#include "app/identity.h"
#include "main/assets.h"
#include "main/crash_log.h"
#include "main/csp.h"
#include "main/origin.h"
#include "main/test_hooks.h"

namespace zorvela::shell {

AppContext build_app_context() {
  // Test-only switch: a failure while the context is built.
  if (const char* t = test_setting("ZORVELA_TEST_PANIC"); t && std::strcmp(t, "context") == 0)
    panic("test failure while building the application context");
  AppContext c;
  c.product_name = std::string(app::kProductName);
  c.version = std::string(app::kAppVersion);
  c.identifier = std::string(app::kAppIdentifier);
  c.start_url = std::string(kAppOrigin) + "/index.html";
  c.policy = configured_policy();
  c.script_hashes = script_hashes();
  return c;
}

}  // namespace zorvela::shell
