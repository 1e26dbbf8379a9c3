/*
 * Builds the on-disk layout from the top down: root folder, projects folder, then the database
 * file with its three tables. ensure_storage drives make_folders and init_db in that order,
 * because SQLite creates a missing file but not a missing parent folder. Nothing is rolled back on
 * failure, and a later call picks up what already exists.
 */
#include "storage/storage.h"

#include <sqlite3.h>

namespace zorvela::storage {

// Parents come before the tables that reference them. SQLite keeps the column text with its
// spacing in the schema, so reformatting a statement changes what new databases store.
const char* const kCreateStatements[3] = {
    "\n            CREATE TABLE IF NOT EXISTS projects (\n"
    "              id TEXT PRIMARY KEY,\n"
    "              name TEXT NOT NULL,\n"
    "              path TEXT NOT NULL,\n"
    "              created_at TEXT NOT NULL,\n"
    "              updated_at TEXT NOT NULL\n"
    "            )\n            ",
    "\n            CREATE TABLE IF NOT EXISTS groups (\n"
    "              id TEXT PRIMARY KEY,\n"
    "              project_id TEXT NOT NULL,\n"
    "              name TEXT NOT NULL,\n"
    "              color TEXT NOT NULL,\n"
    "              sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "              created_at TEXT NOT NULL,\n"
    "              updated_at TEXT NOT NULL,\n"
    "              FOREIGN KEY(project_id) REFERENCES projects(id)\n"
    "            )\n            ",
    "\n            CREATE TABLE IF NOT EXISTS videos (\n"
    "              id TEXT PRIMARY KEY,\n"
    "              project_id TEXT NOT NULL,\n"
    "              group_id TEXT NOT NULL,\n"
    "              filename TEXT NOT NULL,\n"
    "              path TEXT NOT NULL,\n"
    "              created_at TEXT NOT NULL,\n"
    "              FOREIGN KEY(project_id) REFERENCES projects(id),\n"
    "              FOREIGN KEY(group_id) REFERENCES groups(id)\n"
    "            )\n            ",
};

void init_db(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle, which holds the fuller message and must be closed;
    // closing null does nothing.
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    // The low byte is the primary code: extended code 526 (0x20E) becomes 14, SQLITE_CANTOPEN.
    throw DatabaseError(rc & 0xff, message);
  }
  // The interpreter's binding waits 5 seconds on a locked database by default.
  sqlite3_busy_timeout(db, 5000);
  for (const char* statement : kCreateStatements) {
    char* error = nullptr;
    // Opening does not read the file's content, so a file that is no database is first noticed
    // here.
    rc = sqlite3_exec(db, statement, nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
      // The text is copied before sqlite3_free releases it.
      std::string message = error ? error : sqlite3_errstr(rc);
      sqlite3_free(error);
      sqlite3_close(db);
      throw DatabaseError(rc & 0xff, message);
    }
  }
  sqlite3_close(db);
}

namespace {

// os.makedirs(path, exist_ok=True): a file in the folder's place is "file exists".
void make_folders(const std::filesystem::path& path) {
  std::error_code ec;
  // A failed check sets ec and counts as not existing, so create_directories then meets the
  // problem and throws.
  if (std::filesystem::exists(path, ec) && !std::filesystem::is_directory(path, ec))
    throw std::filesystem::filesystem_error("cannot create folder", path, std::make_error_code(std::errc::file_exists));
  std::filesystem::create_directories(path);
}

}  // namespace

std::pair<std::filesystem::path, std::filesystem::path> ensure_storage(const std::filesystem::path& root) {
  make_folders(root);
  const std::filesystem::path projects = root / "projects";
  make_folders(projects);
  const std::filesystem::path db = root / "local.db";
  init_db(db);
  return {db, projects};
}

}  // namespace zorvela::storage
