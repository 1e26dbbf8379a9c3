/*
 * Exercises opening the local SQLite store: a first start on an empty folder, an upgrade of a
 * database with fewer columns, and a restart after the file was deleted. Each test works in its
 * own temporary folder and inspects the result through SQLite's own catalogue rather than through
 * the store's row types. The schema is thus checked as it lies on disk, after open_local_store_at
 * has done its work.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "local_store/store.h"
#include "testing/support.h"

using namespace zorvela::store;
namespace zt = zorvela::testing;

namespace {
// Indexes have their own type in sqlite_master, so the automatic ones behind TEXT primary keys
// stay out of the set.
std::set<std::string> tables(const LocalStore& s) {
  auto c = local_store_connection(s);
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  std::set<std::string> out;
  while (st.step()) out.insert(st.text(0));
  return out;
}
std::vector<std::string> columns(const LocalStore& s, const std::string& table) {
  auto c = local_store_connection(s);
  auto st = c.prepare("PRAGMA table_info(" + table + ")");
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(1));
  return out;
}
}  // namespace

TEST(ProjectDatabase, FirstStartCreatesTheFolderChainAndSchema) {
  zt::TempDir dir;
  auto s = open_local_store_at(dir / "app");
  EXPECT_EQ(*s.projects_root, dir / "app" / "zorvela" / "projects");
  EXPECT_EQ(*s.database_path, *s.projects_root / "local.db");
  EXPECT_TRUE(std::filesystem::exists(*s.database_path));
  // The whole set is compared, so a table added to the schema fails this line until it is listed
  // here.
  EXPECT_EQ(tables(s), (std::set<std::string>{"projects", "groups", "videos", "subjects", "protocols", "audit_log",
                                              "multiview_takes"}));
  EXPECT_EQ(columns(s, "protocols").back(), "phases_json");
  EXPECT_THROW(local_store_connection(LocalStore{}), StoreError);
  try {
    local_store_connection(LocalStore{});
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "store not initialized");
  }
  EXPECT_FALSE(project_path_by_id(s, "nope"));
  try {
    open_local_store_at(std::nullopt);
    ADD_FAILURE();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "app_data_dir: unknown path");
  }
}

TEST(ProjectDatabase, MigratesOlderDatabasesAdditively) {
  zt::TempDir dir;
  auto root = dir / "app" / "zorvela" / "projects";
  std::filesystem::create_directories(root);
  {
    // The block ends this connection's life before the store opens the same file and migrates it.
    auto c = Connection::open((root / "local.db").string());
    c.exec(
        "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, created_at TEXT NOT NULL, "
        "updated_at TEXT NOT NULL)");
    c.exec(
        "CREATE TABLE groups (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, color TEXT NOT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
    c.exec(
        "CREATE TABLE videos (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, group_id TEXT NOT NULL, filename TEXT NOT "
        "NULL, path TEXT NOT NULL, created_at TEXT NOT NULL)");
    c.exec(
        "CREATE TABLE protocols (id TEXT PRIMARY KEY, name TEXT NOT NULL, test_type TEXT NOT NULL, created_at TEXT NOT "
        "NULL)");
    // The row has neither status nor updated_at, so both must come from the migration.
    c.exec(
        "INSERT INTO videos (id, project_id, group_id, filename, path, created_at) VALUES ('v', 'p', 'g', 'a.mp4', "
        "'/a.mp4', '2024-01-01T00:00:00+00:00')");
    c.exec(
        "INSERT INTO groups (id, project_id, name, color, created_at, updated_at) VALUES ('g', 'p', 'G', '#fff', 't', "
        "'t')");
    c.exec("INSERT INTO protocols (id, name, test_type, created_at) VALUES ('r', 'R', 'open_field', 't')");
  }
  auto s = open_local_store_at(dir / "app");
  auto c = local_store_connection(s);
  auto v = c.prepare("SELECT status, updated_at FROM videos WHERE id = 'v'");
  ASSERT_TRUE(v.step());
  EXPECT_EQ(v.text(0), "pending");
  // The back-fill takes created_at of the same row, not the time of the migration.
  EXPECT_EQ(v.text(1), "2024-01-01T00:00:00+00:00");
  auto g = c.prepare("SELECT group_role, expected_animal_count, tracking_subject_mode, sort_order FROM groups");
  ASSERT_TRUE(g.step());
  EXPECT_EQ(g.text(0), "unspecified");
  EXPECT_EQ(g.integer(1), 1);
  EXPECT_EQ(g.text(2), "single_animal");
  EXPECT_EQ(g.integer(3), 0);
  auto p = c.prepare("SELECT phases_json FROM protocols");
  ASSERT_TRUE(p.step());
  EXPECT_EQ(p.text(0), "[]");
  auto cols = columns(s, "projects");
  // Skips the five columns the table was created with (id, name, path, created_at, updated_at);
  // the rest must follow in exactly this order, since added columns go to the end.
  EXPECT_EQ(std::vector<std::string>(cols.begin() + 5, cols.end()),
            (std::vector<std::string>{"description", "hypothesis", "protocol_id", "ethics_approval",
                                      "principal_investigator", "start_date", "end_date"}));
  // A value written after the migration is never back-filled again.
  c.exec("UPDATE videos SET updated_at = '' WHERE id = 'v'");
  // Runs the migration a second time, now on a database that already has the column.
  open_local_store_at(dir / "app");
  auto again = c.prepare("SELECT updated_at FROM videos WHERE id = 'v'");
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.text(0), "");
}

TEST(ProjectDatabase, ADeletedDatabaseIsCreatedAgain) {
  zt::TempDir dir;
  auto s = open_local_store_at(dir / "app");
  std::filesystem::remove(*s.database_path);
  auto s2 = open_local_store_at(dir / "app");
  EXPECT_EQ(tables(s2).count("multiview_takes"), 1u);
}
