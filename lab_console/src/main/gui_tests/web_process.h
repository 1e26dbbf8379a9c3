#pragma once
// The window's web process as the tests find it: a child of the program that
// runs under the browser engine's name for it.
#include <sys/types.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support.h"

namespace zorvela::testing {

inline std::vector<pid_t> web_processes_of(pid_t program) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_text(e.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    // "pid (comm) state ppid ..."; the name is cut to 15 characters.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    const pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    if (parent == program && comm.rfind("WebKitWebProces", 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace zorvela::testing
