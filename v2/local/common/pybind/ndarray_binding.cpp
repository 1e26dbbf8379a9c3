/*
 * Turns stored arrays and values into Python objects through two overloads that call each other.
 * The array overload gathers the elements in a flat list and leaves type and shape to NumPy, while
 * the value overload goes by the type tag and recurses into maps and lists.
 */
#include "common/ndarray_binding.h"

#include <pybind11/stl.h>

namespace zorvela::binding {

namespace py = pybind11;
using ndarray::Array;
using ndarray::Data;
using ndarray::Kind;

py::object to_python(const Array& a) {
  auto np = py::module_::import("numpy");
  py::tuple shape(a.shape.size());
  for (std::size_t i = 0; i < a.shape.size(); ++i) shape[i] = py::int_(a.shape[i]);
  py::list flat;
  py::object dtype;
  switch (a.kind) {
    case Kind::Number:
    case Kind::Bool:
      for (double x : a.numbers)
        flat.append(a.kind == Kind::Bool ? py::object(py::bool_(x != 0.0)) : py::object(py::float_(x)));
      dtype = np.attr("dtype")(a.dtype);
      break;
    case Kind::Text:
      for (const auto& s : a.texts) flat.append(py::str(s));
      // Given plain str, NumPy sizes the elements to the longest text: "a" and "abc" make an array
      // of width 3.
      dtype = py::module_::import("builtins").attr("str");
      break;
    case Kind::Bytes:
      for (const auto& s : a.texts) flat.append(py::bytes(s));
      dtype = py::module_::import("builtins").attr("bytes");
      break;
    case Kind::Generic: {
      // Filled item by item, since np.array would unpack nested lists into further dimensions.
      py::object out = np.attr("empty")(py::int_(a.size()), py::arg("dtype") = "object");
      for (std::size_t i = 0; i < a.items.size(); ++i) out[py::int_(i)] = to_python(a.items[i]);
      return out.attr("reshape")(shape);
    }
  }
  if (a.size() == 0) return np.attr("zeros")(shape, py::arg("dtype") = dtype);
  return np.attr("array")(flat, py::arg("dtype") = dtype).attr("reshape")(shape);
}

py::object to_python(const Data& v) {
  switch (v.type) {
    case Data::Type::None:
    case Data::Type::Opaque: return py::none();
    case Data::Type::Number:
      // The element type decides between int and float, so a stored 3 of an integer type comes
      // back as 3, not 3.0.
      if (ndarray::is_integer_dtype(v.dtype)) return py::int_(static_cast<long long>(v.number));
      return py::float_(v.number);
    case Data::Type::Bool: return py::bool_(v.number != 0.0);
    case Data::Type::Text: return py::str(v.text);
    case Data::Type::Bytes: return py::bytes(v.text);
    case Data::Type::Map: {
      py::dict d;
      for (std::size_t i = 0; i < v.keys.size(); ++i) d[py::str(v.keys[i])] = to_python(v.items[i]);
      return d;
    }
    case Data::Type::List: {
      py::list l;
      for (const auto& e : v.items) l.append(to_python(e));
      return l;
    }
    case Data::Type::Array: return to_python(*v.array);
  }
  return py::none();
}

}  // namespace zorvela::binding
