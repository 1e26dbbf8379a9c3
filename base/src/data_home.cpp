#include "base/data_home.h"

#include <cstdlib>

namespace zorvela::folders {

std::optional<std::filesystem::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0]) return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> scenario_storage_root() {
  auto home = data_home();
  if (!home) return std::nullopt;
  return *home / "Zorvela" / "Dariza" / "scenarios";
}

}  // namespace zorvela::folders
