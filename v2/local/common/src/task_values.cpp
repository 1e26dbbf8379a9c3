/*
 * Reduces loosely typed JSON task fields to trimmed strings, lists and objects. Input of the wrong
 * kind becomes nullopt, null or an empty list, so callers need not check types first; walkable is
 * the exception and throws. Text is trimmed by one shared helper, and text that is blank after
 * trimming counts as absent.
 */
#include "common/task_values.h"

#include <unordered_set>

#include "base/text.h"
#include "base/time.h"
#include "common/py_error.h"

namespace zorvela::task_values {

namespace {

std::string strip(std::string_view s) { return std::string(text::py_strip(s)); }

}  // namespace

std::optional<std::string> normalize_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string t = strip(value.get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

json::Value normalized(const json::Value& value) {
  auto t = normalize_text(value);
  return t ? json::Value(*t) : json::Value(nullptr);
}

// Keeps the first occurrence of each trimmed text, in input order: {" a", "b", "a", " "} gives
// {"a", "b"}.
std::vector<std::string> unique(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& v : values) {
    std::string t = strip(v);
    // The set stores its own copy of t, so t can still be moved into the result.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Unlike unique, this keeps duplicates: [" a", 3, "", "a"] gives {"a", "a"}.
std::vector<std::string> parse_text_list(const json::Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (auto t = normalize_text(item)) out.push_back(std::move(*t));
  }
  return out;
}

// Null stands for a non-string, blank text, malformed JSON and the valid text "null" alike; a
// caller cannot tell them apart.
json::Value safe_json_loads(const json::Value& raw) {
  if (!raw.is_string()) return nullptr;
  const auto& text = raw.get_ref<const std::string&>();
  if (strip(text).empty()) return nullptr;
  try {
    return json::loads(text);  // no BOM, JSON white space only
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string utc_now_iso() { return time::utc_iso_python(); }

// The field must hold JSON encoded as a string: "{\"a\":1}" yields the object, while a directly
// nested {"a":1} yields null.
json::Value read_request(const json::Value& task_data, std::string_view key) {
  if (!task_data.is_object()) return nullptr;
  auto it = task_data.find(std::string(key));
  if (it == task_data.end()) return nullptr;
  json::Value parsed = safe_json_loads(*it);
  return parsed.is_object() ? parsed : json::Value(nullptr);
}

const json::Value& walkable(const json::Value& value) {
  // Floats are tested before numbers in general, so 1.5 is named float and 1 int. Strings, arrays
  // and objects leave type null and pass.
  const char* type = value.is_null()           ? "NoneType"
                     : value.is_boolean()      ? "bool"
                     : value.is_number_float() ? "float"
                     : value.is_number()       ? "int"
                                               : nullptr;
  if (type) throw pyerr::type_error(std::string("'") + type + "' object is not iterable");
  return value;
}

// The reference points into object or at a shared static null, so it must not outlive object. A
// missing key looks the same as a stored null.
const json::Value& member(const json::Value& object, const char* key) {
  static const json::Value null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

json::Value text_array(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace zorvela::task_values
