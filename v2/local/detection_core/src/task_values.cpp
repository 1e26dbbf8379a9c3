/*
 * Reads loosely typed JSON fields into plain values, answering a wrong type with a fallback or an
 * empty record. Infinite floats are the exception: both integer readers throw on them before
 * converting.
 */
#include "detection_core/task_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/text.h"
#include "base/whole_number.h"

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

std::int64_t as_int_between(const json::Value& value, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  if (value.is_number_float() && std::isinf(value.get<double>())) {
    throw std::overflow_error("cannot convert float infinity to integer");
  }
  const auto whole = json::whole_of(value);
  // The fallback is clamped too: 0 with bounds 1 and 100 gives 1.
  if (!whole) return std::clamp(fallback, lo, hi);
  // Whole numbers too big for 64 bits arrive as digits, and the sign alone decides which bound
  // applies.
  if (const auto digits = json::big_integer_digits(*whole)) return digits->front() == '-' ? lo : hi;
  // Read as signed, such a value would turn negative and land on lo instead of hi.
  if (whole->is_number_unsigned() && whole->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return hi;
  return std::clamp(whole->get<std::int64_t>(), lo, hi);
}

json::Value json_record(const json::Value& value) {
  if (value.is_object()) return value;
  if (!value.is_string()) return json::Value::object();
  const auto& text = value.get_ref<const std::string&>();
  if (text::py_strip(text).empty()) return json::Value::object();
  try {
    // Text can be valid JSON yet no object, such as "[1, 2]"; as_record turns that into an empty
    // record.
    return as_record(json::loads(text));
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

}  // namespace zorvela::detection_core
