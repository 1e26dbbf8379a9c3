#pragma once
// The interpreter's name of a JSON value's type, as its error texts give it.
#include <string>

#include "base/json.h"

namespace zorvela::py {

// type(v).__name__: NoneType, bool, int, float, str, list, dict.
std::string type_name(const json::Value& v);

}  // namespace zorvela::py
