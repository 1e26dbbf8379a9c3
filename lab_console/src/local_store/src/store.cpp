/*
 * Finds or creates the application's database file, brings its schema up to date and hands out
 * connections to it. open_local_store picks the folder and open_local_store_at does the work,
 * returning a LocalStore that holds paths and no open handle. Callers then get a fresh Connection
 * from local_store_connection for each piece of work. Files already set up are kept in g_ready,
 * which is read and changed while g_setup_mutex is held.
 */
#include "local_store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "app/paths.h"
#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/time.h"

namespace zorvela::store {

namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added only here never reaches an
// older database; it needs an entry in migrate too.
const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, description TEXT, hypothesis TEXT, protocol_id TEXT, "
    "ethics_approval TEXT, principal_investigator TEXT, start_date TEXT, end_date TEXT)",
    "CREATE TABLE IF NOT EXISTS groups (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, name TEXT NOT NULL, "
    "color TEXT NOT NULL, group_role TEXT NOT NULL DEFAULT 'unspecified', expected_animal_count INTEGER NOT NULL "
    "DEFAULT 1, tracking_subject_mode TEXT NOT NULL DEFAULT 'single_animal', sort_order INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS videos (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, group_id TEXT NOT NULL, "
    "filename TEXT NOT NULL, path TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, subject_id TEXT, trial_number INTEGER, session_date TEXT)",
    "CREATE TABLE IF NOT EXISTS subjects (id TEXT PRIMARY KEY, project_id TEXT NOT NULL, group_id TEXT NOT NULL, "
    "subject_code TEXT NOT NULL, species TEXT, strain TEXT, age_days INTEGER, weight_g REAL, sex TEXT, "
    "treatment TEXT, notes TEXT, created_at TEXT NOT NULL, UNIQUE(project_id, subject_code))",
    "CREATE TABLE IF NOT EXISTS protocols (id TEXT PRIMARY KEY, name TEXT NOT NULL, test_type TEXT NOT NULL, "
    "duration_minutes INTEGER, temperature_c REAL, light_intensity TEXT, water_conditions TEXT, description TEXT, "
    "created_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS audit_log (id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, "
    "action TEXT NOT NULL, user_id TEXT, changes TEXT, timestamp TEXT NOT NULL)",
};

// Column 1 of table_info is the column's name. A table name cannot be a bound parameter, so it is
// joined into the SQL and must come from a literal in the code.
std::set<std::string> table_columns(Connection& c, const std::string& table) {
  auto st = c.prepare("PRAGMA table_info(" + table + ")");
  std::set<std::string> names;
  while (st.step()) names.insert(st.text(1));
  return names;
}

// SQLite refuses to add a NOT NULL column without a non-null default, so such a definition must
// carry one.
struct ColumnAddition {
  const char* name;
  const char* definition;
};

void add_missing(Connection& c, const std::string& table, const std::vector<ColumnAddition>& columns,
                 const char* after_updated_at = nullptr) {
  auto have = table_columns(c, table);
  for (const auto& col : columns) {
    // Skipping columns that are present makes the migration repeatable, as SQLite has no IF NOT
    // EXISTS for ADD COLUMN.
    if (have.count(col.name)) continue;
    c.exec("ALTER TABLE " + table + " ADD COLUMN " + col.name + " " + col.definition);
    // Runs only when updated_at has just been added, so a database that already had the column is
    // not touched.
    if (after_updated_at && std::string(col.name) == "updated_at") c.exec(after_updated_at);
  }
}

// Needed for new databases as well: multiview_takes and the phases_json column are created here
// and not in kCreateTables. Runs after those tables exist, since add_missing alters them.
void migrate(Connection& c) {
  // A column added by ALTER TABLE takes a constant default, so old rows first get an empty
  // updated_at and are then filled from created_at.
  add_missing(c, "videos", {{"status", "TEXT NOT NULL DEFAULT 'pending'"}, {"updated_at", "TEXT NOT NULL DEFAULT ''"}},
              "UPDATE videos SET updated_at = created_at WHERE updated_at = ''");
  add_missing(c, "projects",
              {{"description", "TEXT"},
               {"hypothesis", "TEXT"},
               {"protocol_id", "TEXT"},
               {"ethics_approval", "TEXT"},
               {"principal_investigator", "TEXT"},
               {"start_date", "TEXT"},
               {"end_date", "TEXT"}});
  // sort_order is read and written by every group operation, so older
  // databases get it too.
  add_missing(c, "groups",
              {{"group_role", "TEXT NOT NULL DEFAULT 'unspecified'"},
               {"expected_animal_count", "INTEGER NOT NULL DEFAULT 1"},
               {"tracking_subject_mode", "TEXT NOT NULL DEFAULT 'single_animal'"},
               {"sort_order", "INTEGER NOT NULL DEFAULT 0"}});
  c.exec(
      "CREATE TABLE IF NOT EXISTS multiview_takes (take_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, group_id TEXT "
      "NOT NULL, payload_json TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
  c.exec("CREATE INDEX IF NOT EXISTS idx_multiview_takes_project ON multiview_takes(project_id)");
  c.exec("CREATE INDEX IF NOT EXISTS idx_multiview_takes_group ON multiview_takes(project_id, group_id)");
  add_missing(c, "protocols", {{"phases_json", "TEXT NOT NULL DEFAULT '[]'"}});
}

// The schema is brought up to date once per database file per process. The
// file is remembered by its identity, and a descriptor is kept open on it so
// that its inode cannot be handed to a new file: a deleted and re-created
// database (or another one at a reused inode) is set up again.
std::mutex g_setup_mutex;
// Maps device and inode to the descriptor held open on that file.
std::map<std::pair<dev_t, ino_t>, int> g_ready;

// Empty when the file cannot be examined, as before its first creation; the caller then runs the
// setup.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) return std::nullopt;
  return std::make_pair(sb.st_dev, sb.st_ino);
}

void remember_ready(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  // Not an error: the file just stays unremembered, and the next open goes through the setup
  // again.
  if (fd < 0) return;
  struct stat sb {};
  // The identity is taken from the open descriptor, not from the path, so the key belongs to the
  // very file being held.
  if (::fstat(fd, &sb) != 0 || !g_ready.emplace(std::make_pair(sb.st_dev, sb.st_ino), fd).second) ::close(fd);
}

}  // namespace

std::string store_now() { return time::utc_rfc3339(); }
std::string new_store_id() { return uuid4(); }

LocalStore open_local_store(const LocalStore& managed) {
  (void)managed;  // stays empty for the life of the process
  // Without a user data root there is no folder to use, and the empty value makes
  // open_local_store_at throw.
  if (app::user_data_root().empty()) return open_local_store_at(std::nullopt);
  return open_local_store_at(app::app_data_dir());
}

LocalStore open_local_store_at(const std::optional<std::filesystem::path>& app_data) {
  if (!app_data) throw StoreError("app_data_dir: unknown path");
  std::filesystem::path root = app::database_folder(*app_data);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) throw StoreError(fs::os_error_text(ec.value()));
  std::filesystem::path db = root / "local.db";

  // Held through the whole setup, so a second thread waits and then finds the file remembered.
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  auto id = file_identity(db);
  if (!id || !g_ready.count(*id)) {
    Connection c = Connection::open(db.string());
    // Takes the write lock at once, so two processes setting up the same file go one after the
    // other, and the second sees the columns the first has added.
    c.exec("BEGIN IMMEDIATE");
    try {
      for (const char* sql : kCreateTables) c.exec(sql);
      migrate(c);
      c.exec("COMMIT");
    } catch (...) {
      // SQLite rolls back by itself on some errors, and a ROLLBACK with no open transaction would
      // fail.
      if (c.in_transaction()) {
        try {
          // A failure here is swallowed so that the caller gets the first error, rethrown below.
          c.exec("ROLLBACK");
        } catch (...) {
        }
      }
      throw;
    }
    // Reached only after COMMIT, so a failed setup is tried again at the next open.
    remember_ready(db);
  }
  return LocalStore{db, root};
}

// Does no schema work, so the store should come from open_local_store or open_local_store_at.
Connection local_store_connection(const LocalStore& store) {
  if (!store.database_path) throw StoreError("store not initialized");
  return Connection::open(store.database_path->string());
}

std::optional<std::filesystem::path> project_path_by_id(const LocalStore& store, const std::string& project_id) {
  // Opening and preparing stay outside the try: a database that cannot be used throws, while an
  // unknown id or a failed row read gives an empty result.
  Connection c = local_store_connection(store);
  Statement st = c.prepare("SELECT path FROM projects WHERE id = ?1");
  try {
    st.bind(1, std::string_view(project_id));
    if (!st.step()) return std::nullopt;
    return std::filesystem::path(st.text(0));
  } catch (const StoreError&) {
    return std::nullopt;
  }
}

}  // namespace zorvela::store
