#include "detection_core/task_values.h"

#include <cmath>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/text.h"

namespace zorvela::detection_core {

json::Value as_record(const json::Value& value) { return value.is_object() ? value : json::Value::object(); }

std::optional<std::string> as_text(const json::Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text(text::py_strip(value.get_ref<const std::string&>()));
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
  if (text::py_strip(text).empty()) return json::Value::object();
  try {
    return as_record(json::loads(text));
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

}  // namespace zorvela::detection_core
