/*
 * Converts Python objects to literal values and back, recursing through lists, tuples and dicts.
 * On the way in, the order of the type tests decides the result, because several Python types are
 * subclasses of others. On the way out, the stored kind alone selects the Python type, and NumPy
 * scalars are rebuilt by looking up their saved type name in numpy.
 */
#include "common/pyrepr_binding.h"

#include <string>

namespace zorvela::binding {

namespace py = pybind11;
using pyrepr::Kind;
using pyrepr::Value;

Value literal_from_python(py::handle o) {
  if (o.is_none()) return Value();
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()));
  // NumPy scalars first: np.float64 is also a Python float.
  if (py::hasattr(type, "__module__") && py::str(type.attr("__module__")).cast<std::string>() == "numpy") {
    // The name, such as float32, is kept with the value, and literal_to_python calls the numpy
    // attribute of that name to get the same type back.
    std::string name = py::str(type.attr("__name__")).cast<std::string>();
    // NumPy releases differ in which of the two names the type carries.
    if (name == "bool_" || name == "bool") return Value::np_bool(o.cast<bool>());
    if (name.rfind("float", 0) == 0) return Value::np_float(py::reinterpret_borrow<py::object>(o).cast<double>(), name);
    if (name.rfind("int", 0) == 0 || name.rfind("uint", 0) == 0)
      return Value::np_int(py::reinterpret_borrow<py::object>(o).cast<long long>(), name);
    if (name == "str_") return Value(o.cast<std::string>());
    throw py::type_error("unsupported NumPy value of type " + name);
  }
  // bool is a subclass of int, so it is tested first; otherwise True would become 1.
  if (PyBool_Check(o.ptr())) return Value(o.cast<bool>());
  if (PyLong_Check(o.ptr())) {
    int overflow = 0;
    // A value out of range sets overflow and raises nothing, so 2**63 goes on to the digits below
    // while 2**63 - 1 is still held as a number. The result -1 is also a valid value, hence the
    // second test.
    const long long n = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (overflow == 0 && !(n == -1 && PyErr_Occurred())) return Value(n);
    PyErr_Clear();
    // An int past 64 bits, digit for digit (int's own repr, also for a subclass).
    PyObject* digits = PyLong_Type.tp_repr(o.ptr());
    if (!digits) throw py::error_already_set();
    return Value::whole(py::reinterpret_steal<py::str>(digits).cast<std::string>());
  }
  if (PyFloat_Check(o.ptr())) return Value(o.cast<double>());
  if (PyUnicode_Check(o.ptr())) return Value(o.cast<std::string>());
  if (PyTuple_Check(o.ptr())) {
    std::vector<Value> items;
    for (auto item : o) items.push_back(literal_from_python(item));
    return Value::tuple(std::move(items));
  }
  if (PyList_Check(o.ptr())) {
    std::vector<Value> items;
    for (auto item : o) items.push_back(literal_from_python(item));
    return Value::list(std::move(items));
  }
  if (PyDict_Check(o.ptr())) {
    Value d = Value::dict();
    // Keys take the same route as values, so a tuple or integer key keeps its type.
    for (auto item : o.cast<py::dict>()) d.set(literal_from_python(item.first), literal_from_python(item.second));
    return d;
  }
  throw py::type_error("unsupported value of type " + py::str(type.attr("__name__")).cast<std::string>());
}

py::object literal_to_python(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return py::none();
    case Kind::Bool: return py::bool_(v.as_bool());
    case Kind::Int:
      if (v.is_big_int()) {
        // PyLong_FromString returns a new reference or null with the Python error set, so the
        // result is checked before it is taken over.
        PyObject* n = PyLong_FromString(v.big_int_digits().c_str(), nullptr, 10);
        if (!n) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(n);
      }
      return py::int_(v.as_int());
    case Kind::Float: return py::float_(v.as_double());
    case Kind::Str: return py::str(v.as_str());
    case Kind::List: {
      py::list out;
      for (const auto& item : v.items()) out.append(literal_to_python(item));
      return out;
    }
    case Kind::Tuple: {
      py::tuple out(v.items().size());
      for (std::size_t i = 0; i < v.items().size(); ++i) out[i] = literal_to_python(v.items()[i]);
      return out;
    }
    case Kind::Dict: {
      py::dict out;
      for (std::size_t i = 0; i < v.size(); ++i) out[literal_to_python(v.key_at(i))] = literal_to_python(v.value_at(i));
      return out;
    }
    case Kind::NumpyFloat: return py::module_::import("numpy").attr(v.numpy_type().c_str())(v.as_double());
    case Kind::NumpyInt: return py::module_::import("numpy").attr(v.numpy_type().c_str())(v.as_int());
    case Kind::NumpyBool: return py::module_::import("numpy").attr("bool_")(v.as_bool());
  }
  return py::none();
}

}  // namespace zorvela::binding
