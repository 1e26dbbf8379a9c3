#pragma once
// Python-like value rules shared by the run's sources.
#include <string>

#include "base/json.h"

namespace zorvela::dedor_identity::detail {

// str(value) of a task value: text as is, numbers and booleans as Python shows them.
std::string display_text(const json::Value& v);
// float(value) with Python's error kinds.
double to_double(const json::Value& v);
// float(text) with Python's error text.
double parse_double(const std::string& text);
// int(x) of a double with Python's error kinds; huge values clamp to the int64 range.
double checked_integral(double x);

}  // namespace zorvela::dedor_identity::detail
