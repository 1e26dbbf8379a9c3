#pragma once
// The cameras attached to the computer, as the runtime's local frame source lists them.
#include <string>
#include <variant>

#include "base/json.h"

namespace zorvela::feeds {

// Runs `list_cameras` of local.main in the private interpreter from the
// runtime root; the JSON array it prints, or an error text. Nothing cached.
std::variant<json::Value, std::string> list_cameras();

}  // namespace zorvela::feeds
