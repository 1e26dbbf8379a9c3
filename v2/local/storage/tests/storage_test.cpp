/*
 * Checks the storage layout at two levels: the C++ functions directly, and the Python module
 * through a child interpreter. Each test works in its own temporary folder, and schema_of reads
 * back what SQLite recorded so that databases can be compared by their schema rows. The reference
 * script builds a second database with Python's sqlite3 to compare against.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>

#include "storage/storage.h"
#include "testing/support.h"

namespace st = zorvela::storage;
namespace zt = zorvela::testing;

namespace {

// The schema rows of a database file, in creation order.
std::vector<std::string> schema_of(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  // EXPECT is used because ASSERT needs a function returning void.
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  // Automatic index rows have a NULL sql column, and joining NULL to text gives NULL. Without
  // coalesce those rows would yield a null pointer, which cannot be made into a string.
  sqlite3_prepare_v2(db, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY rowid", -1,
                     &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW)
    rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The statements as the layout's readers know them, run by python3's sqlite3.
const char* kPythonReference = R"PY(
import sqlite3, sys
statements = [
    "\n            CREATE TABLE IF NOT EXISTS projects (\n              id TEXT PRIMARY KEY,\n              name TEXT NOT NULL,\n              path TEXT NOT NULL,\n              created_at TEXT NOT NULL,\n              updated_at TEXT NOT NULL\n            )\n            ",
    "\n            CREATE TABLE IF NOT EXISTS groups (\n              id TEXT PRIMARY KEY,\n              project_id TEXT NOT NULL,\n              name TEXT NOT NULL,\n              color TEXT NOT NULL,\n              sort_order INTEGER NOT NULL DEFAULT 0,\n              created_at TEXT NOT NULL,\n              updated_at TEXT NOT NULL,\n              FOREIGN KEY(project_id) REFERENCES projects(id)\n            )\n            ",
    "\n            CREATE TABLE IF NOT EXISTS videos (\n              id TEXT PRIMARY KEY,\n              project_id TEXT NOT NULL,\n              group_id TEXT NOT NULL,\n              filename TEXT NOT NULL,\n              path TEXT NOT NULL,\n              created_at TEXT NOT NULL,\n              FOREIGN KEY(project_id) REFERENCES projects(id),\n              FOREIGN KEY(group_id) REFERENCES groups(id)\n            )\n            ",
]
conn = sqlite3.connect(sys.argv[1])
cur = conn.cursor()
for s in statements:
    cur.execute(s)
conn.commit()
conn.close()
print(all(a == b for a, b in zip(statements, sys.argv[2:])) and len(sys.argv) == 5)
)PY";

}  // namespace

// Covers creation from nothing, agreement with the Python-made database, and a repeated call that
// leaves the file as it was.
TEST(Storage, FreshRootMatchesTheReferenceAndASecondCallChangesNothing) {
  zt::TempDir dir;
  // Neither a nor a/b exists yet, so the call has to create missing parents too.
  const auto root = dir / "a" / "b";
  auto [db, projects] = st::ensure_storage(root);
  EXPECT_EQ(db, root / "local.db");
  EXPECT_EQ(projects, root / "projects");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"local.db", "projects"}));

  // The script sees five arguments: its own name, the database path and three statements. It
  // checks that count because zip stops at the shorter list and would hide a missing statement.
  auto ref = zt::run_python(kPythonReference, {(dir / "ref.db").string(), st::kCreateStatements[0],
                                               st::kCreateStatements[1], st::kCreateStatements[2]});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  EXPECT_EQ(ref.out, "True\n");
  const auto schema = schema_of(db);
  EXPECT_EQ(schema, schema_of(dir / "ref.db"));
  // The indexes exist because the keys are TEXT; an INTEGER PRIMARY KEY would use the rowid and
  // add no index row.
  ASSERT_EQ(schema.size(), 6u);  // three tables, each with its primary-key index

  // Comparing whole file contents also catches a rewrite that leaves the schema the same.
  const std::string before = zt::read_text(db);
  auto again = st::ensure_storage(root);
  EXPECT_EQ(again.first, db);
  EXPECT_EQ(zt::read_text(db), before);
}

TEST(Storage, ExistingWiderTablesStayAndFailuresReachTheCaller) {
  zt::TempDir dir;
  std::filesystem::create_directories(dir / "r");
  {
    // The inner block closes this connection before ensure_storage opens the same file.
    sqlite3* db = nullptr;
    sqlite3_open((dir / "r" / "local.db").c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, extra INTEGER, more BLOB)", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  st::ensure_storage(dir / "r");
  auto schema = schema_of(dir / "r" / "local.db");
  // The old projects table and its index give two rows, and the newly added groups and videos
  // tables give two each.
  ASSERT_EQ(schema.size(), 6u);
  EXPECT_EQ(schema[0],
            "table projects CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT, extra INTEGER, more BLOB)");

  zt::write_text(dir / "file", "x");
  // The root itself is a plain file here, so the call fails before any database is opened.
  EXPECT_THROW(st::ensure_storage(dir / "file"), std::filesystem::filesystem_error);
  std::filesystem::create_directories(dir / "bad");
  // The file is long enough to hold a database header but does not start with SQLite's signature.
  zt::write_text(dir / "bad" / "local.db", std::string(4096, 'z'));
  try {
    st::ensure_storage(dir / "bad");
    ADD_FAILURE() << "a file that is not a database was accepted";
  } catch (const st::DatabaseError& e) {
    EXPECT_EQ(e.code(), SQLITE_NOTADB);
  }
}

// Runs in the temporary folder with relative roots, to show that returned paths and the error's
// filename stay relative as given.
TEST(Storage, PythonSurfaceKeepsRelativeRootsAndTheInterpretersErrorKinds) {
  zt::TempDir dir;
  auto r = zt::run_python(R"PY(
import sqlite3, storage
print(storage.ensure_storage("rel/x"))
open("blocked", "w").write("x")
try:
    storage.ensure_storage("blocked")
except FileExistsError as e:
    print("FileExistsError", e.filename)
import os
os.makedirs("bad")
open("bad/local.db", "w").write("z" * 4096)
try:
    storage.ensure_storage("bad")
except sqlite3.DatabaseError as e:
    print(type(e).__name__, e)
)PY",
                          {}, {}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script prints the exception's type name because its except clause would also accept the
  // subclass OperationalError.
  EXPECT_EQ(r.out,
            "(PosixPath('rel/x/local.db'), PosixPath('rel/x/projects'))\nFileExistsError blocked\n"
            "DatabaseError file is not a database\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "rel" / "x" / "projects"));
}
