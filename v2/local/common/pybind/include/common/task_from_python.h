#pragma once
// A task mapping handed in from Python, for the helpers that never fail on
// the task's values.
#include <pybind11/pybind11.h>

#include "base/json.h"

namespace zorvela::binding {

// As from_python, but an integer past the double range (Python's json module
// reads a long run of digits as one) becomes null, a value no key can use,
// where from_python raises OverflowError.
json::Value task_from_python(pybind11::handle task);

}  // namespace zorvela::binding
