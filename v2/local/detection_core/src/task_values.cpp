#include "detection_core/task_values.h"

#include <cmath>
#include <stdexcept>

#include "base/pyvalue.h"

namespace zorvela::detection_core {

namespace {

const json::Value& null_value() {
  static const json::Value null;
  return null;
}

// Decodes one UTF-8 code point at text[pos]; length 1 for bytes that are not a valid lead.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  auto b = static_cast<unsigned char>(text[pos]);
  length = 1;
  if (b < 0x80) return b;
  int n = (b >= 0xF0) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 0;
  if (n == 0 || pos + n > text.size()) return 0xFFFD;
  char32_t cp = b & (0x7F >> n);
  for (int i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  length = static_cast<std::size_t>(n);
  return cp;
}

// Characters for which Python's str.isspace() is true.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string strip_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!is_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    std::size_t len;
    char32_t c = decode_at(text, pos, len);
    pos += len;
    if (!is_space(c)) end = pos;
  }
  return std::string(text.substr(begin, end - begin));
}

const json::Value& get_or_null(const json::Value& object, const std::string& key) {
  if (!object.is_object()) return null_value();
  auto it = object.find(key);
  return it == object.end() ? null_value() : *it;
}

json::Value as_record(const json::Value& value) {
  return value.is_object() ? value : json::Value::object();
}

std::optional<std::string> as_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = strip_unicode(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

double as_float(const json::Value& value, double fallback) {
  auto v = py::to_float(value);
  return v ? *v : fallback;
}

std::int64_t as_int(const json::Value& value, std::int64_t fallback) {
  if (value.is_number_float() && std::isinf(value.get<double>())) {
    throw std::overflow_error("cannot convert float infinity to integer");
  }
  auto v = py::to_int(value);
  return v ? *v : fallback;
}

json::Value json_record(const json::Value& value) {
  if (value.is_object()) return value;
  if (!value.is_string()) return json::Value::object();
  const auto& text = value.get_ref<const std::string&>();
  if (strip_unicode(text).empty()) return json::Value::object();
  try {
    return as_record(json::loads(text));
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

}  // namespace zorvela::detection_core
