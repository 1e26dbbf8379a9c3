#pragma once
// The interpreter's name of a JSON value's type, as its error texts give it.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::py {

// type(v).__name__: NoneType, bool, int, float, str, list, dict.
std::string type_name(const json::Value& v);

// list(v): a list's elements, a dict's keys, a text's characters (as texts);
// nullopt for a value that cannot be iterated (None, bool, numbers).
std::optional<std::vector<json::Value>> list_of(const json::Value& v);

}  // namespace zorvela::py
