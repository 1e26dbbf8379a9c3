/*
 * Gathers the small file and JSON routines the bridge shares, with text, JSON-loading and time
 * work passed straight to task_values. Readers answer null for bad or absent input instead of
 * throwing, while writers let errors reach the caller.
 */
#include "freeswim_bridge/helpers.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/job_status.h"
#include "base/utf8.h"
#include "common/task_values.h"

namespace zorvela::freeswim_bridge {

std::optional<std::string> _normalize_text(const json::Value& value) { return task_values::normalize_text(value); }

json::Value _safe_json_loads(const json::Value& raw) { return task_values::safe_json_loads(raw); }

std::string _utc_now_iso() { return task_values::utc_now_iso(); }

// Missing, unreadable, badly encoded and malformed files all give null, so a caller can't tell
// them from a file that holds null.
json::Value _read_json_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nullptr;
  try {
    const std::string bytes = fs::read_file(path.string());
    if (!utf8::valid(bytes)) return nullptr;
    return json::loads(bytes);  // a byte-order mark is a parse error here
  } catch (const std::exception&) {
    return nullptr;
  }
}

void _write_json_file(const std::filesystem::path& path, const json::Value& payload) {
  // Serialized first, so a payload that fails to serialize leaves the disk untouched.
  const std::string text = json::dumps(payload, json::indented(2, false));
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  fs::atomic_write(path.string(), text);
}

void write_status(const std::filesystem::path& status_file, const json::Value& data, bool merge) {
  status::JobStatusWrite how;
  how.merge = merge;
  how.falsy_as_empty = true;
  how.updated_at = _utc_now_iso();
  status::write_job_status(status_file.string(), data.is_object() ? data : json::Value(), how);
}

json::Value _find_tool_settings(const json::Value& task_data, const std::string& tool_id) {
  if (!task_data.is_object() || !task_data.contains("external_tool_config_json")) return nullptr;
  const json::Value config = _safe_json_loads(task_data["external_tool_config_json"]);
  if (!config.is_object()) return nullptr;
  auto it = config.find("toolSettings");
  if (it == config.end() || !it->is_array()) return nullptr;
  // The first matching entry wins. An id that normalizes to nothing matches no tool_id, and
  // tool_id itself is compared as given.
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    auto id = entry.find("toolId");
    if (id != entry.end() && _normalize_text(*id) == tool_id) return entry;
  }
  return nullptr;
}

}  // namespace zorvela::freeswim_bridge
