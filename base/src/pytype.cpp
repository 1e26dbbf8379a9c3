/*
 * Shows JSON values the way Python would: type_name gives the name of the matching type and
 * list_of the items that list() would yield.
 */
#include "base/pytype.h"

namespace zorvela::py {

std::string type_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "NoneType";
    case json::Value::value_t::boolean: return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: return "int";
    case json::Value::value_t::number_float: return "float";
    case json::Value::value_t::string: return "str";
    case json::Value::value_t::array: return "list";
    default: return "dict";
  }
}

// Objects yield their keys and strings their characters. Empty for null, booleans and numbers,
// over which Python cannot iterate.
std::optional<std::vector<json::Value>> list_of(const json::Value& v) {
  std::vector<json::Value> out;
  if (v.is_array()) {
    for (const auto& item : v) out.push_back(item);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // The lead byte gives the UTF-8 length: 0xC3 takes two bytes, 0xE2 three. substr stops at the
    // end, so a truncated character yields what is left.
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 1;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      out.push_back(s.substr(i, len));
      i += len;
    }
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace zorvela::py
