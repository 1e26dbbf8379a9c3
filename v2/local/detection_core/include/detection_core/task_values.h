#pragma once
// Lenient readers of task values: a wrong type or malformed text becomes an
// empty result or the caller's fallback, never an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvela::detection_core {

// The value when it is an object, else an empty object.
json::Value as_record(const json::Value& value);
// Text trimmed of Unicode white space; nullopt for non-text or blank text.
std::optional<std::string> as_text(const json::Value& value);
// float(value), or fallback where float() raises.
double as_float(const json::Value& value, double fallback);
// int(value), or fallback where int() raises a type or value error; an
// infinite float throws std::overflow_error as int() does.
std::int64_t as_int(const json::Value& value, std::int64_t fallback);
// as_int(value, fallback) brought into [lo, hi]; int() keeps every digit, so
// a number past 64 bits lands on the end its sign points to.
std::int64_t as_int_between(const json::Value& value, std::int64_t fallback, std::int64_t lo, std::int64_t hi);
// An object given as such or as JSON text; anything else an empty object.
json::Value json_record(const json::Value& value);

}  // namespace zorvela::detection_core
