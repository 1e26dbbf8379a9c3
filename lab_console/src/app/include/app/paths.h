#pragma once
#include <filesystem>

namespace zorvela::app {

// The per-user data root, by the one rule of base's data home: an absolute
// $XDG_DATA_HOME, else ~/.local/share; empty when neither can be determined.
std::filesystem::path user_data_root();

// The application-data folder: the data root joined with the application
// identifier, or "." when the root cannot be determined. The store, the
// supervisor and the commands all resolve it here.
std::filesystem::path app_data_dir();

// The folder of the project database (local.db) and of the project folders
// the program creates, inside an application-data folder.
std::filesystem::path database_folder(const std::filesystem::path& app_data);

}  // namespace zorvela::app
