#pragma once
// The helpers that the outside larva-tool bridge shares with the pose,
// identity and behaviour imports: lenient text and JSON readers, the JSON
// file form, the job status writer and the tool-settings lookup.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace zorvela::freeswim_bridge {

std::optional<std::string> _normalize_text(const json::Value& value);
json::Value _safe_json_loads(const json::Value& raw);
std::string _utc_now_iso();

// The decoded value of a UTF-8 JSON file (NaN tokens accepted), or null for a
// missing or unreadable file, invalid UTF-8 or JSON, or a byte-order mark.
json::Value _read_json_file(const std::filesystem::path& path);

// Indent 2, ": ", non-ASCII as is, NaN tokens kept, no final line break;
// parent folders created; replaced through a unique temporary sibling.
void _write_json_file(const std::filesystem::path& path, const json::Value& payload);

// Replaces (merge false) or merges into (merge true) the job status file and
// stamps "updated_at", through the one shared status merge (null for values
// that are not finite, since the desktop reads the file strictly).
void write_status(const std::filesystem::path& status_file, const json::Value& data, bool merge = false);

// The task's toolSettings entry whose trimmed toolId equals tool_id, or null.
json::Value _find_tool_settings(const json::Value& task_data, const std::string& tool_id);

}  // namespace zorvela::freeswim_bridge
