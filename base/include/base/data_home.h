#pragma once
// The per-user data folder (the XDG data home, else ~/.local/share) and the
// scenario storage root below it, which ignores the runtime-root override.
#include <filesystem>
#include <optional>

namespace zorvela::folders {

// Neither an absolute XDG_DATA_HOME nor HOME: none.
std::optional<std::filesystem::path> data_home();
// <data home>/Zorvela/Dariza/scenarios; none without a data home. Creates nothing.
std::optional<std::filesystem::path> scenario_storage_root();

}  // namespace zorvela::folders
