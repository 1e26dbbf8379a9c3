#pragma once
// The per-user data folder (the XDG data home, else ~/.local/share) and the
// scenario storage root below it, which ignores the runtime-root override.
#include <filesystem>
#include <optional>

namespace zorvela::folders {

// The system's temporary folder: TMPDIR when set, else /tmp. Unlike
// std::filesystem::temp_directory_path it does not check the folder, so a
// caller that creates something in it reports the system's own error.
std::filesystem::path temp_folder();
// Neither an absolute XDG_DATA_HOME nor HOME: none.
std::optional<std::filesystem::path> data_home();
// <data home>/Zorvela/Dariza/scenarios; none without a data home. Creates nothing.
std::optional<std::filesystem::path> scenario_storage_root();
// <scenario storage root>/installed: where the registry puts the packages it
// verified; none without a data home.
std::optional<std::filesystem::path> installed_scenarios_folder();
// Whether package_root, made absolute with symbolic links followed, lies
// below the installed folder (the folder itself is no package). Code that a
// task names may only run from there.
bool is_installed_scenario_package(const std::filesystem::path& package_root);

}  // namespace zorvela::folders
