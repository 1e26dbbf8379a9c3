#include "app/paths.h"

#include <cstdlib>

#include "app/identity.h"

namespace zorvela::app {

std::filesystem::path user_data_root() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share";
  return {};
}

std::filesystem::path app_data_dir() {
  auto root = user_data_root();
  if (root.empty() && std::getenv("XDG_DATA_HOME") == nullptr) return ".";
  return root / std::string(kAppIdentifier);
}

}  // namespace zorvela::app
