#pragma once
// The window-test harness's settings. The program that ships is linked with
// the form that has none, so its start-up reads no environment variable; the
// harness's own build of the program reads them from the environment.

namespace zorvela::shell {

// The value of a harness setting, or null.
const char* test_setting(const char* name);

}  // namespace zorvela::shell
