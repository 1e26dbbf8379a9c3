/*
 * Resolves the per-user folders from the environment on each call and passes an undeterminable
 * root on as nullopt.
 */
#include "app_identity/app_identity.h"

#include <cstdlib>

namespace zorvela::app {

std::optional<std::filesystem::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value falls through to HOME: "data" is ignored, "/data" is returned.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / kApplicationIdentifier;
}

}  // namespace zorvela::app
