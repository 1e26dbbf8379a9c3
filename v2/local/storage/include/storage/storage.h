#pragma once
// The local project layout under a root a caller names: the root, its
// "projects" folder and "local.db" with the base projects, groups and videos tables.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace zorvela::storage {

// The three statements, byte for byte as the layout's readers compare them.
extern const char* const kCreateStatements[3];

// An SQLite failure with its primary result code, so callers can tell "not a
// database" from other driver errors.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Creates the folders and tables (never altering existing tables) and returns
// (database file, projects folder), both built from root unchanged.
// Folder errors are std::filesystem::filesystem_error; database errors DatabaseError.
std::pair<std::filesystem::path, std::filesystem::path> ensure_storage(const std::filesystem::path& root);
void init_db(const std::filesystem::path& db_path);

}  // namespace zorvela::storage
