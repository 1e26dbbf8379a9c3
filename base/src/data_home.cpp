/*
 * Works out per-user folders from environment variables, read anew on each call, and tells whether
 * a package lies under the installed scenarios. Nothing is created here, and a missing data home
 * passes up as nullopt, or as false.
 */
#include "base/data_home.h"

#include <cstdlib>
#include <system_error>

#include "base/path_id.h"

namespace zorvela::folders {

std::filesystem::path temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp");
}

std::optional<std::filesystem::path> data_home() {
  // A relative XDG_DATA_HOME is ignored and HOME is tried instead.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0]) return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> scenario_storage_root() {
  auto home = data_home();
  if (!home) return std::nullopt;
  return *home / "Zorvela" / "Dariza" / "scenarios";
}

std::optional<std::filesystem::path> installed_scenarios_folder() {
  auto root = scenario_storage_root();
  if (!root) return std::nullopt;
  return *root / "installed";
}

bool is_installed_scenario_package(const std::filesystem::path& package_root) {
  auto installed = installed_scenarios_folder();
  if (!installed) return false;
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(*installed, ec);
  if (ec) return false;
  // Both sides have links and ".." resolved, so spelling doesn't matter; the path's tail need not
  // exist.
  auto root = std::filesystem::weakly_canonical(std::filesystem::absolute(package_root, ec), ec);
  if (ec) return false;
  // The installed folder itself is no package.
  return root != folder && is_within(folder, root);
}

}  // namespace zorvela::folders
