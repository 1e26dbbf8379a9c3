#pragma once
// Python objects <-> literal values (common/pyrepr.h), keeping what the JSON
// conversion loses: tuples, NumPy scalar types and non-text dict keys.
#include <pybind11/pybind11.h>

#include "common/pyrepr.h"

namespace zorvela::binding {

// NumPy scalars keep their type name; other objects raise TypeError.
pyrepr::Value literal_from_python(pybind11::handle object);
pybind11::object literal_to_python(const pyrepr::Value& value);

}  // namespace zorvela::binding
