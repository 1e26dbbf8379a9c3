// The desktop program's entry: the crash hook, then the program itself
// (desktop/desktop_app.cpp), whose exit status is the process's.
#include "desktop_shell.h"
#include "main/crash_log.h"

int main(int argc, char** argv) {
  zorvela::shell::install_crash_hook();
  try {
    return zorvela::shell::run_desktop(argc, argv);
  } catch (const zorvela::shell::Panic&) {
    return zorvela::shell::kPanicExitCode;
  }
}
