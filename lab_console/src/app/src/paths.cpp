/*
 * Computes the per-user paths from the data home, asked for again on each call; no folder is
 * created here.
 */
#include "app/paths.h"

#include <cstdlib>

#include "app/identity.h"
#include "base/data_home.h"

namespace zorvela::app {

std::filesystem::path user_data_root() { return folders::data_home().value_or(std::filesystem::path()); }

std::filesystem::path database_folder(const std::filesystem::path& app_data) {
  return app_data / "zorvela" / "projects";
}

std::filesystem::path app_data_dir() {
  auto root = user_data_root();
  // Joined with an empty root, the identifier alone would become a relative folder name.
  if (root.empty()) return ".";
  return root / std::string(kAppIdentifier);
}

}  // namespace zorvela::app
