#pragma once
// What the operations the front end sees give back: success or the failure
// text (the sentence shown), or a value or the failure text.
#include <optional>
#include <string>
#include <variant>

namespace zorvela::feeds {

// Success, or the failure text.
using Outcome = std::optional<std::string>;
template <class T>
using Result = std::variant<T, std::string>;

}  // namespace zorvela::feeds
