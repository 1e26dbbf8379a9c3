#pragma once
// Lenient readers of loosely typed task and record values, shared by the
// ledgers, the telemetry and the outside-tool bridges: wrong kinds give null
// or an empty list, never an error (`walkable` alone fails, as a loop would).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::task_values {

// A text trimmed of Unicode white space, or nullopt for a blank text or any
// other kind of value (numbers never become text).
std::optional<std::string> normalize_text(const json::Value& value);
// The same as a JSON value: the trimmed text or null.
json::Value normalized(const json::Value& value);

// First occurrence of each distinct trimmed, non-empty text, in order.
std::vector<std::string> unique(const std::vector<std::string>& values);
// The trimmed, non-empty texts of a list (repeats kept); other kinds give [].
std::vector<std::string> parse_text_list(const json::Value& value);

// A JSON text parsed whole, or null: non-texts (even parsed objects), blank
// texts, malformed JSON, a leading byte-order mark and JSON null all give null.
json::Value safe_json_loads(const json::Value& raw);

// "2024-05-01T12:34:56.789012+00:00", the fraction left out when zero.
std::string utc_now_iso();

// The task's JSON text under `key` when it holds an object; else null.
json::Value read_request(const json::Value& task_data, std::string_view key);

// object[key], or null when object is no object or lacks the key (dict.get).
const json::Value& member(const json::Value& object, const char* key);

// A value a loop walks as Python's for does: null, numbers and booleans fail
// with the interpreter's TypeError ("'NoneType' object is not iterable").
const json::Value& walkable(const json::Value& value);

// A list of texts as a JSON array.
json::Value text_array(const std::vector<std::string>& texts);

}  // namespace zorvela::task_values
