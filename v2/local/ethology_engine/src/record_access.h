#pragma once
// Reading members of loosely typed records (episodes, samples, models).
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/json.h"
#include "base/pytype.h"
#include "base/pyvalue.h"
#include "common/argparse.h"
#include "common/py_error.h"
#include "text_form.h"

namespace zorvela::ethology::detail {

// The member of a map; null when it is absent or the value is no map.
inline const json::Value& member(const json::Value& map, const char* key) {
  static const json::Value null_value;
  if (!map.is_object()) return null_value;
  auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

// The member a record must hold: a record that is no map is a TypeError and
// a missing member a KeyError naming it, as indexing a dict fails.
inline const json::Value& required(const json::Value& record, const char* key) {
  if (!record.is_object()) throw pyerr::type_error(std::string("record is not an object, wanted key ") + key);
  auto it = record.find(key);
  if (it == record.end()) throw pyerr::key_error(key);
  return *it;
}

// A number, a truth value (1.0 or 0.0) or numeric text; anything else is an error.
inline double number_value(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string())
    if (auto x = py::parse_float(v.get_ref<const std::string&>())) return *x;
  // A whole number past 64 bits, as float() reads it.
  if (v.is_binary())
    if (auto x = py::to_float(v)) return *x;
  throw std::invalid_argument("value is not a number: " + text_form(v));
}

// Python's int() of a stored count: empty values are 0, fractions truncate.
inline std::int64_t int_value(const json::Value& v) {
  if (!py::truthy(v)) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
      throw std::invalid_argument("cannot convert to an integer: " + text_form(v));
    return static_cast<std::int64_t>(std::trunc(x));
  }
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    const auto first = t.find_first_not_of(" \t\n\r\f\v");
    const auto last = t.find_last_not_of(" \t\n\r\f\v");
    if (first != std::string::npos) {
      const std::string digits = t.substr(first, last - first + 1);
      std::size_t used = 0;
      try {
        const long long n = std::stoll(digits, &used, 10);
        if (used == digits.size()) return n;
      } catch (const std::exception&) {
      }
    }
    throw std::invalid_argument("invalid literal for int() with base 10: '" + t + "'");
  }
  throw std::invalid_argument("cannot convert to an integer: " + text_form(v));
}

// Python's float(value or 0.0), failing with float()'s own error.
inline double float_or_zero(const json::Value& v) {
  if (!py::truthy(v)) return 0.0;
  if (v.is_boolean() || v.is_number()) return number_value(v);
  if (v.is_string()) {
    if (auto x = py::parse_float(v.get_ref<const std::string&>())) return *x;
    throw std::invalid_argument("could not convert string to float: " +
                                argparse::python_str_repr(v.get<std::string>()));
  }
  throw pyerr::type_error("float() argument must be a string or a real number, not '" + py::type_name(v) + "'");
}

}  // namespace zorvela::ethology::detail
