#pragma once
// Text forms of values as Python shows them.
#include <cstdio>
#include <string>

#include "base/json.h"

namespace zorvela::ethology::detail {

inline std::string text_form(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string: return v.get<std::string>();
    case json::Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case json::Value::value_t::null: return "None";
    case json::Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::Value::value_t::number_float: return json::python_float_repr(v.get<double>());
    default: return json::dumps(v);
  }
}

// Fixed-point text with three decimals of the exact value ("1.500", "-0.250").
inline std::string fixed3(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return buf;
}

}  // namespace zorvela::ethology::detail
