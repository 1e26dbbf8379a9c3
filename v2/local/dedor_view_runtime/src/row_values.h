#pragma once
// Reading values out of output rows the way the passes need them: float() and
// int() conversions, and a missing key as a key error.
#include <cstdint>

#include "base/json.h"

namespace zorvela::dedor_view_runtime::rows {

double as_float(const json::Value& v);
double number_at(const json::Value& mapping, const char* key);
std::int64_t frame_of(const json::Value& row);
// max(1.0, hypot(width, height)).
double diagonal(double width, double height);

}  // namespace zorvela::dedor_view_runtime::rows
