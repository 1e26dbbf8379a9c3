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

}  // namespace zorvela::py
