// Prints the runtime root this program finds, as any program of the desktop would.
#include <iostream>

#include "runtime_paths/runtime_paths.h"

int main() {
  std::cout << zorvela::runtime::resolve_runtime_root().string() << "\n";
  return 0;
}
