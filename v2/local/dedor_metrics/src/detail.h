#pragma once
// Small value helpers shared by the report's sources.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dedor_metrics/dedor_metrics.h"

namespace zorvela::dedor_metrics::detail {

// A number where the report needs one: integers, reals, and booleans as 1 and 0.
std::optional<double> number_of(const json::Value& v);
const json::Value* member(const json::Value& object, const char* key);
// The first member that is present and not empty (null, false, 0, "", [], {}).
const json::Value* first_present(const json::Value& object, std::initializer_list<const char*> keys);
// A value as text: text unchanged, numbers as Python writes them, other values as compact JSON.
std::string text_of(const json::Value& v);

double norm(const Vec3& v);
Vec3 sub(const Vec3& a, const Vec3& b);
double dot(const Vec3& a, const Vec3& b);
Vec3 cross(const Vec3& a, const Vec3& b);
double mean(std::span<const double> values);

}  // namespace zorvela::dedor_metrics::detail
