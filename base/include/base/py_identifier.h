#pragma once
#include <string_view>

namespace zorvela::text {

// str.isidentifier() of UTF-8 text: a letter of any script or "_" first, then
// letters, digits, marks and connectors (XID_Start / XID_Continue); "" and
// text that is no UTF-8 are none.
bool is_py_identifier(std::string_view s) noexcept;

}  // namespace zorvela::text
