#pragma once
// Stored values as Python objects: maps as dicts, lists as lists, arrays as
// NumPy arrays of their own element type, single values as Python scalars.
#include <pybind11/pybind11.h>

#include "common/ndarray.h"

namespace zorvela::binding {

pybind11::object to_python(const ndarray::Data& value);
pybind11::object to_python(const ndarray::Array& array);

}  // namespace zorvela::binding
