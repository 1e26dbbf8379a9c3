#pragma once
// Who the desktop program is, and where its per-user data lives.
#include <filesystem>
#include <optional>

namespace zorvela::app {

inline constexpr const char* kProductName = "Zorvela Dariza";
// Reverse-domain application identifier; the per-user folders are named after it.
inline constexpr const char* kApplicationIdentifier = "com.zorvela.dariza.console";

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share; absent when
// neither can be resolved.
std::optional<std::filesystem::path> user_data_dir();

// user_data_dir() / the application identifier.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace zorvela::app
