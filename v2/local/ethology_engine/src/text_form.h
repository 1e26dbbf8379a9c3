#pragma once
// str() of a JSON value as Python shows it, and byte order of UTF-8 texts.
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

}  // namespace zorvela::ethology::detail
