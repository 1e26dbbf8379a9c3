#pragma once
// The project database local.db: where it lies, its schema and migrations,
// and the connection every store operation opens for itself.
#include <filesystem>
#include <optional>
#include <string>

#include "local_store/sqlite.h"

namespace zorvela::store {

struct LocalStore {
  std::optional<std::filesystem::path> database_path;
  std::optional<std::filesystem::path> projects_root;
};

// Locates (app data folder / "zorvela" / "projects"), creates folders and the
// database, and brings the schema up to date. The managed handle stays empty.
// app_data overrides the application-data folder (tests, demo set-ups).
LocalStore open_local_store(const LocalStore& managed);
LocalStore open_local_store_at(const std::optional<std::filesystem::path>& app_data);

// A fresh connection on the store's database; "store not initialized" without one.
Connection local_store_connection(const LocalStore& store);

// The project's folder from its row; absent when no row (or the row cannot be read).
std::optional<std::filesystem::path> project_path_by_id(const LocalStore& store, const std::string& project_id);

// Current UTC time as the store writes it.
std::string store_now();
// A new id: random UUID v4 text.
std::string new_store_id();

}  // namespace zorvela::store
