/*
 * Keeps groups in two places: a row in the database for listing and order, and a group.json in the
 * project folder for the group's own settings and zones. Edits of name, role and tracking settings
 * change the row first and then rewrite the file, while zones live in the file alone and sort
 * order in the row alone. Ids become folder names, so they are checked before a path is built from
 * them. Rewrites of an existing group.json share one mutex that is held from the read to the
 * write.
 */
#include "local_store/groups.h"

#include <algorithm>
#include <mutex>

#include "base/path_id.h"
#include "local_store/data_files.h"
#include "local_store/projects.h"
#include "records/codec.h"

namespace zorvela::store {

namespace stdfs = std::filesystem;

namespace {

// The accepted roles, compared exactly and with case. create_group writes "unspecified" as a
// literal in its SQL and its JSON, so a change to that word has to be made there too.
const char* kRoles[] = {"unspecified", "experimental", "negative_control", "positive_control"};

// group.json rewrites of one group must not interleave.
std::mutex g_group_file_mutex;

// Columns are read by position, so the order of the SELECT in list_groups must match these
// indexes. One unreadable row throws and ends the whole listing.
GroupRow row_from(const Statement& st) {
  // Every column a field takes must hold its own kind; tracking_subject_mode
  // is selected but the count decides the mode.
  GroupRow r;
  r.id = st.strict_text(0);
  r.project_id = st.strict_text(1);
  r.name = st.strict_text(2);
  r.color = st.strict_text(3);
  r.group_role = st.strict_text(4);
  std::int64_t stored = st.strict_integer(5);
  r.expected_animal_count = clamp_animal_count(stored);
  r.tracking_subject_mode = subject_mode_for_count(stored);
  r.sort_order = st.strict_integer(7);
  r.video_count = st.strict_integer(8);
  return r;
}

}  // namespace

json::Value group_row_json(const GroupRow& r) {
  json::Value v = json::Value::object();
  v["id"] = r.id;
  v["project_id"] = r.project_id;
  v["name"] = r.name;
  v["color"] = r.color;
  v["group_role"] = r.group_role;
  v["expected_animal_count"] = r.expected_animal_count;
  v["tracking_subject_mode"] = r.tracking_subject_mode;
  v["sort_order"] = r.sort_order;
  v["video_count"] = r.video_count;
  return v;
}

// The colon is refused on top of the path check, so "a:b" gives "invalid group id: a:b" when
// `what` is "group id".
void require_plain_name(const std::string& id, const std::string& what) {
  if (!is_safe_path_component(id) || id.find(':') != std::string::npos) throw StoreError("invalid " + what + ": " + id);
}

stdfs::path video_meta_path(const stdfs::path& p, const std::string& group_id, const std::string& video_id) {
  require_plain_name(group_id, "group id");
  require_plain_name(video_id, "video id");
  return p / "groups" / group_id / "videos" / (video_id + ".json");
}

// Absent when no group row joins to a project, or when reading the row fails. Failures to connect
// or to prepare the statement lie outside the try and still throw.
std::optional<stdfs::path> group_folder_path(const LocalStore& store, const std::string& group_id) {
  require_plain_name(group_id, "group id");
  auto c = local_store_connection(store);
  auto st = c.prepare("SELECT path FROM projects p JOIN groups g ON g.project_id = p.id WHERE g.id = ?1");
  try {
    st.bind(1, std::string_view(group_id));
    if (!st.step()) return std::nullopt;
    return stdfs::path(st.text(0)) / "groups" / group_id;
  } catch (const StoreError&) {
    return std::nullopt;
  }
}

std::vector<GroupRow> list_groups(const LocalStore& store, const std::string& project_id) {
  auto c = local_store_connection(store);
  // The LEFT JOIN keeps groups without videos, and COALESCE turns their missing count into 0. An
  // inner join would drop them from the list.
  auto st = c.prepare(
      "SELECT g.id, g.project_id, g.name, g.color, g.group_role,\n"
      "g.expected_animal_count, g.tracking_subject_mode,\n"
      "g.sort_order, COALESCE(v.video_count, 0)\n"
      "FROM groups g\n"
      "LEFT JOIN (\n"
      "SELECT group_id, COUNT(*) as video_count FROM videos GROUP BY group_id\n"
      ") v ON v.group_id = g.id\n"
      "WHERE g.project_id = ?1\n"
      "ORDER BY g.sort_order ASC");
  st.bind(1, std::string_view(project_id));
  std::vector<GroupRow> out;
  while (st.step()) out.push_back(row_from(st));
  return out;
}

// Any standard exception from the reader becomes a StoreError, so callers need to catch only one
// type.
records::GroupMeta read_group_meta(const stdfs::path& group_folder) {
  try {
    return records::read_group_json(group_folder.string());
  } catch (const std::exception& e) {
    throw StoreError(e.what());
  }
}

void write_group_json(const stdfs::path& group_folder, const records::GroupMeta& meta) {
  write_file_atomic(group_folder / "group.json", records::serialize_group_meta(meta));
}

// The new group takes its animal count from the project's default, or 1 when the project folder or
// its settings cannot be read. The row is inserted before any file is made. If the project then
// has no folder, the row alone is the result and is returned without an error.
GroupRow create_group(const LocalStore& store, const std::string& project_id, const std::string& name,
                      const std::string& color) {
  std::string id = new_store_id(), now = store_now();
  std::int64_t count = 1;
  auto project = project_path_by_id(store, project_id);
  if (project) {
    try {
      count = clamp_animal_count(read_project_json(*project).default_expected_animal_count);
    } catch (const StoreError&) {
      count = 1;
    }
  }
  std::string mode = subject_mode_for_count(count);
  auto c = local_store_connection(store);
  std::int64_t sort_order = 1;
  try {
    // New groups go to the end: orders 0, 1 and 2 give 3, and a project without groups starts at
    // 1.
    auto st = c.prepare("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM groups WHERE project_id = ?1");
    st.bind(1, std::string_view(project_id));
    if (st.step()) sort_order = st.integer(0);
  } catch (const StoreError&) {
    sort_order = 1;
  }
  c.prepare(
       "INSERT INTO groups (id, project_id, name, color, group_role, expected_animal_count, tracking_subject_mode, "
       "sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'unspecified', ?5, ?6, ?7, ?8, ?9)")
      .bind(1, std::string_view(id))
      .bind(2, std::string_view(project_id))
      .bind(3, std::string_view(name))
      .bind(4, std::string_view(color))
      .bind(5, count)
      .bind(6, std::string_view(mode))
      .bind(7, sort_order)
      .bind(8, std::string_view(now))
      .bind(9, std::string_view(now))
      .run();
  GroupRow row{id, project_id, name, color, "unspecified", count, mode, sort_order, 0};
  project = project_path_by_id(store, project_id);
  if (!project) return row;
  stdfs::path folder = *project / "groups" / id;
  std::error_code ec;
  // Creating "videos" also creates the group folder that group.json is written into.
  stdfs::create_directories(folder / "videos", ec);
  if (ec) throw StoreError(os_text(ec));
  json::Value doc = json::Value::object();
  doc["color"] = color;
  doc["expected_animal_count"] = count;
  doc["group_role"] = "unspecified";
  doc["id"] = id;
  doc["name"] = name;
  doc["tracking_subject_mode"] = mode;
  doc["zones"] = json::Value::array();
  write_file_atomic(folder / "group.json", compact_sorted(doc));
  return row;
}

// A group file without zones gives an empty list, but a file that cannot be read throws.
std::vector<records::Zone> read_group_zones(const LocalStore& store, const std::string& project_id,
                                            const std::string& group_id) {
  require_plain_name(group_id, "group id");
  auto p = require_project_folder(store, project_id);
  return read_group_meta(p / "groups" / group_id).zones.value_or(std::vector<records::Zone>{});
}

stdfs::path group_video_dir(const LocalStore& store, const std::string& project_id, const std::string& group_id) {
  require_plain_name(group_id, "group id");
  auto dir = require_project_folder(store, project_id) / "groups" / group_id / "videos";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw StoreError(os_text(ec));
  return dir;
}

namespace {
// Does nothing when the group has no folder path. The lock spans reading, changing and writing:
// otherwise two edits could both start from the same old file, and the later write would undo the
// earlier one. Fields that `change` leaves alone are written back as they were read.
template <class Change>
void update_group_file(const LocalStore& store, const std::string& group_id, Change change) {
  auto folder = group_folder_path(store, group_id);
  if (!folder) return;
  std::lock_guard<std::mutex> lock(g_group_file_mutex);
  records::GroupMeta meta = read_group_meta(*folder);
  change(meta);
  write_group_json(*folder, meta);
}
}  // namespace

void rename_group(const LocalStore& store, const std::string& group_id, const std::string& name) {
  require_plain_name(group_id, "group id");
  {
    // The inner block closes this connection before update_group_file opens its own. An unknown id
    // updates no row, finds no folder and so ends without an error.
    auto c = local_store_connection(store);
    c.prepare("UPDATE groups SET name = ?1, updated_at = ?2 WHERE id = ?3")
        .bind(1, std::string_view(name))
        .bind(2, std::string_view(store_now()))
        .bind(3, std::string_view(group_id))
        .run();
  }
  update_group_file(store, group_id, [&](records::GroupMeta& m) { m.name = name; });
}

void set_group_role(const LocalStore& store, const std::string& group_id, const std::string& role) {
  // Checked before the database is touched, so a refused role changes neither the row nor the
  // file.
  if (std::none_of(std::begin(kRoles), std::end(kRoles), [&](const char* r) { return role == r; }))
    throw StoreError("unsupported group role: " + role);
  require_plain_name(group_id, "group id");
  {
    auto c = local_store_connection(store);
    c.prepare("UPDATE groups SET group_role = ?1, updated_at = ?2 WHERE id = ?3")
        .bind(1, std::string_view(role))
        .bind(2, std::string_view(store_now()))
        .bind(3, std::string_view(group_id))
        .run();
  }
  update_group_file(store, group_id, [&](records::GroupMeta& m) { m.group_role = role; });
}

// The mode passed in must be one of the two known words, but it is not what gets stored. Both the
// row and the file receive the mode derived from the clamped count, so count and mode cannot
// disagree.
void set_group_tracking_settings(const LocalStore& store, const std::string& group_id, std::int64_t count,
                                 const std::string& mode) {
  std::int64_t clamped = clamp_animal_count(count);
  if (mode != "school" && mode != "single_animal") throw StoreError("unsupported tracking subject mode: " + mode);
  require_plain_name(group_id, "group id");
  std::string derived = subject_mode_for_count(clamped);
  {
    auto c = local_store_connection(store);
    c.prepare(
         "UPDATE groups\n"
         "SET expected_animal_count = ?1,\n"
         "tracking_subject_mode = ?2,\n"
         "updated_at = ?3\n"
         "WHERE id = ?4")
        .bind(1, clamped)
        .bind(2, std::string_view(derived))
        .bind(3, std::string_view(store_now()))
        .bind(4, std::string_view(group_id))
        .run();
  }
  update_group_file(store, group_id, [&](records::GroupMeta& m) {
    m.expected_animal_count = clamped;
    m.tracking_subject_mode = derived;
  });
}

// Each id gets its position in the list: {b, a} stores 0 for b and 1 for a. Groups left out keep
// their old order value, an id listed twice ends with its last position, and an id of another
// project matches no row. The transaction makes the new order appear as a whole or not at all.
void reorder_groups(const LocalStore& store, const std::string& project_id, const std::vector<std::string>& ids) {
  auto c = local_store_connection(store);
  c.exec("BEGIN DEFERRED");
  try {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      c.prepare("UPDATE groups SET sort_order = ?1 WHERE id = ?2 AND project_id = ?3")
          .bind(1, static_cast<std::int64_t>(i))
          .bind(2, std::string_view(ids[i]))
          .bind(3, std::string_view(project_id))
          .run();
    }
    c.exec("COMMIT");
  } catch (...) {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail.
    if (c.in_transaction()) {
      try {
        // A failure here is swallowed so that the rethrow below still carries the original error.
        c.exec("ROLLBACK");
      } catch (...) {
      }
    }
    throw;
  }
}

// Zones have no column in the groups table, so no row is updated. The file is read first so that
// name, role and the other fields survive the rewrite.
void set_group_zones(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                     std::vector<records::Zone> zones) {
  require_plain_name(group_id, "group id");
  auto p = require_project_folder(store, project_id);
  stdfs::path folder = p / "groups" / group_id;
  std::lock_guard<std::mutex> lock(g_group_file_mutex);
  records::GroupMeta meta = read_group_meta(folder);
  meta.zones = std::move(zones);
  write_group_json(folder, meta);
}

}  // namespace zorvela::store
