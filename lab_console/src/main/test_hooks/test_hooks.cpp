/*
 * Reads a setting from the environment in test-hook builds; otherwise it is always null.
 */
#include "main/test_hooks.h"

#include <cstdlib>

namespace zorvela::shell {

#ifdef ZORVELA_TEST_HOOKS
const char* test_setting(const char* name) { return std::getenv(name); }
#else
const char* test_setting(const char*) { return nullptr; }
#endif

}  // namespace zorvela::shell
