#pragma once
// Python's rules for dynamic values (truth value, float(), int()), applied to
// JSON values, for the many places where a task or record field is "any value".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvela::py {

// bool(v): null, false, 0, 0.0, "", [] and {} are false; NaN is true.
bool truthy(const json::Value& v);

// float(v), or nullopt where Python raises (None, containers, bad text).
// Text follows float(str): surrounding white space, underscores between digits,
// any Unicode decimal digit,
// "inf"/"infinity"/"nan" in any case. Non-finite results are returned as they are.
std::optional<double> to_float(const json::Value& v);
std::optional<double> parse_float(std::string_view text);

// int(v), or nullopt where Python raises: floats truncate toward zero (NaN and
// infinities refused), text must be an integer literal, bools are 0/1.
std::optional<std::int64_t> to_int(const json::Value& v);
std::optional<std::int64_t> parse_int(std::string_view text);
// True for a text int() reads, whatever its size (parse_int stops at 64 bits).
bool is_int_literal(std::string_view text);

// A text written as a plain decimal number (digits, point, exponent; white
// space around it): float()'s and int()'s reading without digit-group
// underscores, and for the real number without the words for infinity and NaN.
std::optional<double> parse_decimal(std::string_view text);
std::optional<std::int64_t> parse_decimal_int(std::string_view text);

}  // namespace zorvela::py
