#include "common/task_values.h"

#include <unordered_set>

#include "base/time.h"
#include "base/utf8.h"

namespace zorvela::task_values {

namespace {

// str.strip()'s white space; stands in until the shared text helpers land.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip(std::string_view s) {
  std::size_t begin = s.size(), end = 0, i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (!is_space(utf8::next_lenient(s, i))) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin == s.size()) return {};
  return std::string(s.substr(begin, end - begin));
}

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

std::vector<std::string> unique(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& v : values) {
    std::string t = strip(v);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> parse_text_list(const json::Value& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (auto t = normalize_text(item)) out.push_back(std::move(*t));
  }
  return out;
}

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

json::Value read_request(const json::Value& task_data, std::string_view key) {
  if (!task_data.is_object()) return nullptr;
  auto it = task_data.find(std::string(key));
  if (it == task_data.end()) return nullptr;
  json::Value parsed = safe_json_loads(*it);
  return parsed.is_object() ? parsed : json::Value(nullptr);
}

json::Value text_array(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace zorvela::task_values
