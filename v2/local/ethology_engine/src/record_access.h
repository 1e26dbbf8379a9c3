#pragma once
// Reading members of loosely typed records (episodes, samples, models).
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/pyvalue.h"
#include "text_form.h"

namespace zorvela::ethology::detail {

// The member of a map; null when it is absent or the value is no map.
inline const json::Value& member(const json::Value& map, const char* key) {
  static const json::Value null_value;
  if (!map.is_object()) return null_value;
  auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

// A number, a truth value (1.0 or 0.0) or numeric text; anything else is an error.
inline double number_value(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string())
    if (auto x = py::parse_float(v.get_ref<const std::string&>())) return *x;
  throw std::invalid_argument("value is not a number: " + text_form(v));
}

}  // namespace zorvela::ethology::detail
