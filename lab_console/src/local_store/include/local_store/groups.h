#pragma once
// Groups: database rows (authority for order and timestamps) and group.json
// (authority for zones, with a copy of the descriptive fields).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "local_store/store.h"
#include "records/project.h"

namespace zorvela::store {

struct GroupRow {
  std::string id, project_id, name, color, group_role;
  std::int64_t expected_animal_count = 1;
  std::string tracking_subject_mode;
  std::int64_t sort_order = 0;
  std::int64_t video_count = 0;
};
json::Value group_row_json(const GroupRow& row);

// Refuses ids that are not one plain folder name (also ":").
void require_plain_name(const std::string& id, const std::string& what);

std::filesystem::path video_meta_path(const std::filesystem::path& project_folder, const std::string& group_id,
                                      const std::string& video_id);
std::optional<std::filesystem::path> group_folder_path(const LocalStore& store, const std::string& group_id);
std::vector<GroupRow> list_groups(const LocalStore& store, const std::string& project_id);
GroupRow create_group(const LocalStore& store, const std::string& project_id, const std::string& name,
                      const std::string& color);
records::GroupMeta read_group_meta(const std::filesystem::path& group_folder);
void write_group_json(const std::filesystem::path& group_folder, const records::GroupMeta& meta);
std::vector<records::Zone> read_group_zones(const LocalStore& store, const std::string& project_id,
                                            const std::string& group_id);
std::filesystem::path group_video_dir(const LocalStore& store, const std::string& project_id,
                                      const std::string& group_id);

void rename_group(const LocalStore& store, const std::string& group_id, const std::string& name);
void set_group_role(const LocalStore& store, const std::string& group_id, const std::string& role);
void set_group_tracking_settings(const LocalStore& store, const std::string& group_id, std::int64_t count,
                                 const std::string& mode);
void reorder_groups(const LocalStore& store, const std::string& project_id,
                    const std::vector<std::string>& ordered_ids);
void set_group_zones(const LocalStore& store, const std::string& project_id, const std::string& group_id,
                     std::vector<records::Zone> zones);

}  // namespace zorvela::store
