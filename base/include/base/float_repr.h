#pragma once
// Python's repr() of a float appended to a text, for writers of long documents
// (the same text as json::python_float_repr, without a text of its own).
#include <string>

namespace zorvela::json {

void append_python_float_repr(std::string& out, double value);

}  // namespace zorvela::json
