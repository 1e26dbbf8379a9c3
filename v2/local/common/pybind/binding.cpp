/*
 * Carries values, command lines and errors between Python and the C++ code of the extension
 * modules. Values become json::Value through convert and go back through to_python; the
 * from_python variants differ only in their treatment of wide ints and mapping keys. The
 * command-line helpers turn sys.argv into byte strings and run an entry function without the
 * interpreter lock, and the exiting forms raise SystemExit for a status other than 0. A translator
 * turns C++ exceptions into Python ones. The remaining helpers shape a module's namespace: names
 * taken from other modules, computed variables and a request handler class.
 */
#include "common/binding.h"

#include "base/status_merge.h"
#include "base/whole_number.h"
#include "common/py_error.h"

#include <pybind11/eval.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <type_traits>

namespace zorvela::binding {

// Fails with the errors of Python's own unpacking. It stops at the first item past n, so an
// endless iterator ends too: with n = 2 the third item throws.
std::vector<py::object> unpack(py::handle value, std::size_t n) {
  if (!py::isinstance<py::iterable>(value))
    throw py::type_error("cannot unpack non-iterable " + std::string(Py_TYPE(value.ptr())->tp_name) + " object");
  std::vector<py::object> items;
  for (py::handle item : value) {
    if (items.size() == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    // Takes a reference of its own, as the loop's handle holds good only until the iterator moves
    // on.
    items.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (items.size() < n)
    throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
  return items;
}

// os.fsencode takes a str, bytes or a path-like object and raises TypeError for other kinds, None
// included. The bytes name the file and need not be valid UTF-8.
std::string path_text(py::handle path) {
  return py::module_::import("os").attr("fsencode")(path).cast<py::bytes>().cast<std::string>();
}

std::string argument_text(py::handle arg) {
  if (py::isinstance<py::bytes>(arg)) return arg.cast<std::string>();
  // Python decodes the command line with the file-system encoding and keeps
  // what is no UTF-8 as surrogates: fsencode gives back the bytes that name
  // the file (a Latin-1 name on a lab drive), where a UTF-8 cast would throw.
  py::object text = py::isinstance<py::str>(arg) ? py::reinterpret_borrow<py::object>(arg) : py::str(arg);
  return path_text(text);
}

// The way back from path_text: fsdecode keeps bytes that do not decode as surrogates, so the Path
// still names the same file.
py::object path_object(const std::filesystem::path& path) {
  py::object text = py::module_::import("os").attr("fsdecode")(py::bytes(path.native()));
  return py::module_::import("pathlib").attr("Path")(text);
}

namespace {

// A text as Python's json module reads it: a lone surrogate escape ("\ud800")
// is kept in its three-byte form, which only "surrogatepass" decodes.
py::str text_object(const std::string& text) {
  PyObject* out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
  if (!out) {
    // The first attempt's error must go before the interpreter is called again, or it would still
    // be pending after the second succeeds.
    PyErr_Clear();
    out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  }
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(out);
}

}  // namespace

py::object to_python(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return py::none();
    case json::Value::value_t::boolean: return py::bool_(v.get<bool>());
    case json::Value::value_t::number_integer: return py::int_(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
    case json::Value::value_t::number_float: return py::float_(v.get<double>());
    case json::Value::value_t::string: return text_object(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      // Made at its length and filled in place, not grown item by item.
      py::list out(v.size());
      py::ssize_t i = 0;
      // PyList_SET_ITEM takes over the reference, hence release(). Should a later item throw, the
      // list is freed with its unfilled slots still null, which Python allows.
      for (const auto& item : v) PyList_SET_ITEM(out.ptr(), i++, to_python(item).release().ptr());
      return out;
    }
    case json::Value::value_t::object: {
      py::dict out;
      for (auto it = v.begin(); it != v.end(); ++it)
        if (PyDict_SetItem(out.ptr(), text_object(it.key()).ptr(), to_python(it.value()).ptr()) != 0)
          throw py::error_already_set();
      return out;
    }
    case json::Value::value_t::binary:
      // An integer held as decimal digits becomes a Python int of full precision; other binary
      // values fail below.
      if (auto digits = json::big_integer_digits(v)) {
        PyObject* n = PyLong_FromString(digits->c_str(), nullptr, 10);
        if (!n) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(n);
      }
      throw py::type_error("value has no Python form");
    default: throw py::type_error("value has no Python form");
  }
}

namespace {

// One element as tolist() gives it: a truth value, an int (one past 64
// signed bits the nearest double, as for a Python int) or a real.
template <typename E>
json::Value element_value(const char* p) {
  E v;
  // Copied out rather than read through a cast pointer, as an array's data and strides may leave
  // an element unaligned for its type.
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::is_same_v<E, bool>) {
    return v;
  } else if constexpr (std::is_floating_point_v<E>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_unsigned_v<E> && sizeof(E) == 8) {
    // 9223372036854775807 stays an integer; 9223372036854775808, one more, becomes a double.
    if (v > static_cast<E>(std::numeric_limits<std::int64_t>::max())) return static_cast<double>(v);
    return static_cast<std::int64_t>(v);
  } else {
    return static_cast<std::int64_t>(v);
  }
}

// Takes one dimension a call and moves p by that dimension's stride, so sliced, transposed and
// reversed arrays read in their own order. For int32 of shape (2, 3) with strides (12, 4), element
// [1][2] lies at p + 12 + 8. An array of no dimensions gives its bare element, not a list.
template <typename E>
json::Value array_items(const char* p, const py::ssize_t* shape, const py::ssize_t* strides, py::ssize_t ndim) {
  if (ndim == 0) return element_value<E>(p);
  json::Value out = json::Value::array();
  auto& items = out.get_ref<json::Value::array_t&>();
  items.reserve(static_cast<std::size_t>(shape[0]));
  for (py::ssize_t i = 0; i < shape[0]; ++i)
    items.push_back(array_items<E>(p + i * strides[0], shape + 1, strides + 1, ndim - 1));
  return out;
}

// A plain array of truth values, integers or reals read from its buffer:
// the nested lists tolist() would make, without a Python object for each
// element. Other arrays (subclasses, which may list other values, other
// element types, foreign byte order) give nullopt.
std::optional<json::Value> array_value(py::handle o) {
  if (Py_TYPE(o.ptr()) != py::detail::npy_api::get().PyArray_Type_) return std::nullopt;
  auto a = py::reinterpret_borrow<py::array>(o);
  const auto dt = a.dtype();
  // '=' is the machine's own byte order, and '|' marks types for which order means nothing, such
  // as one-byte integers.
  if (dt.byteorder() != '=' && dt.byteorder() != '|') return std::nullopt;
  const auto* p = static_cast<const char*>(a.data());
  const py::ssize_t* shape = a.shape();
  const py::ssize_t* strides = a.strides();
  const py::ssize_t ndim = a.ndim();
  switch (dt.kind()) {
    case 'b':
      if (dt.itemsize() == 1) return array_items<bool>(p, shape, strides, ndim);
      break;
    case 'i':
      switch (dt.itemsize()) {
        case 1: return array_items<std::int8_t>(p, shape, strides, ndim);
        case 2: return array_items<std::int16_t>(p, shape, strides, ndim);
        case 4: return array_items<std::int32_t>(p, shape, strides, ndim);
        case 8: return array_items<std::int64_t>(p, shape, strides, ndim);
      }
      break;
    case 'u':
      switch (dt.itemsize()) {
        case 1: return array_items<std::uint8_t>(p, shape, strides, ndim);
        case 2: return array_items<std::uint16_t>(p, shape, strides, ndim);
        case 4: return array_items<std::uint32_t>(p, shape, strides, ndim);
        case 8: return array_items<std::uint64_t>(p, shape, strides, ndim);
      }
      break;
    case 'f':
      if (dt.itemsize() == 4) return array_items<float>(p, shape, strides, ndim);
      if (dt.itemsize() == 8) return array_items<double>(p, shape, strides, ndim);
      break;
  }
  // A float16 array ends here, for one: its kind is 'f' but its item size is 2. convert then goes
  // through tolist().
  return std::nullopt;
}

// For 2**70, Double and HugeAsNull both give the nearest double, while Digits passes on
// 1180591620717411303424 as text. For 10**400, Double raises OverflowError and HugeAsNull gives
// null.
enum class WideInt { Double, HugeAsNull, Digits };

// from_python's conversion; wide: what an int past 64 bits becomes (Double: the
// nearest double; HugeAsNull: the same, null past the double range, see
// task_from_python; Digits: whole_number of its digits); json_keys: a mapping's
// keys as the interpreter's JSON writer takes them.
json::Value convert(py::handle o, WideInt wide, bool json_keys = false) {
  const bool huge_int_as_null = wide == WideInt::HugeAsNull;
  if (o.is_none()) return nullptr;
  // Must come before the int test: Python's bool is a subclass of int, so True would turn into 1.
  if (py::isinstance<py::bool_>(o)) return o.cast<bool>();
  if (py::isinstance<py::int_>(o)) {
    try {
      return o.cast<std::int64_t>();
    } catch (const py::cast_error&) {
      if (wide == WideInt::Digits) return json::whole_number(py::str(o).cast<std::string>());
      // Beyond 64 bits the int becomes the nearest double, as float() makes
      // it; past the double range that is Python's own OverflowError.
      const double d = PyLong_AsDouble(o.ptr());
      if (d == -1.0 && PyErr_Occurred()) {
        if (huge_int_as_null && PyErr_ExceptionMatches(PyExc_OverflowError)) {
          // Left set, the error would surface in some later, unrelated call.
          PyErr_Clear();
          return nullptr;
        }
        throw py::error_already_set();
      }
      return d;
    }
  }
  if (py::isinstance<py::float_>(o)) return o.cast<double>();
  if (py::isinstance<py::str>(o)) return o.cast<std::string>();
  if (py::isinstance<py::dict>(o)) {
    json::Value out = json::Value::object();
    for (auto item : o.cast<py::dict>()) {
      py::handle k = item.first;
      // The two spellings differ for keys that are not texts: True gives "true" and None gives
      // "null" with json_keys, but "True" and "None" by str().
      std::string key;
      if (py::isinstance<py::str>(k)) key = k.cast<std::string>();
      else if (json_keys) key = json_key(k);
      else key = py::str(k).cast<std::string>();
      // Keys that come to the same text share one entry and the later value stays: {1: "a", "1":
      // "b"} gives "b" under "1".
      out[key] = convert(item.second, wide, json_keys);
    }
    return out;
  }
  // Both kinds become an array, so a tuple returns from to_python as a list.
  if (py::isinstance<py::list>(o) || py::isinstance<py::tuple>(o)) {
    json::Value out = json::Value::array();
    for (auto item : o) out.push_back(convert(item, wide, json_keys));
    return out;
  }
  // Must come before the item() test: an array has that method too, and it fails for more than one
  // element.
  if (py::isinstance<py::array>(o)) {
    if (auto value = array_value(o)) return std::move(*value);
    auto arr = py::reinterpret_borrow<py::array>(o);
    return convert(arr.attr("tolist")(), wide, json_keys);
  }
  // NumPy scalars and other number-likes.
  if (py::hasattr(o, "item")) return convert(o.attr("item")(), wide, json_keys);
  if (py::hasattr(o, "__float__")) return o.cast<double>();
  throw py::type_error("unsupported value of type " + py::str(py::type::of(o)).cast<std::string>());
}

}  // namespace

// True for an int below -2**63 or above 2**63 - 1. Bools are turned away first because they pass
// PyLong_Check. Overflow is reported through the flag alone, so no Python error is left to clear.
bool is_wide_int(py::handle value) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return false;
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  return overflow != 0;
}

// None and containers give null, so a null does not tell which it was. Subclasses pass the checks,
// and with them numpy's float64, which derives from float.
json::Value plain_scalar(py::handle object) {
  const auto* o = object.ptr();
  if (PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o)) return from_python(object);
  return nullptr;
}

json::Value from_python(py::handle o) { return convert(o, WideInt::Double); }

json::Value from_python_json_keys(py::handle o) { return convert(o, WideInt::Double, true); }

json::Value json_document_from_python(py::handle o) { return convert(o, WideInt::Digits, true); }

std::string json_key(py::handle k) {
  if (PyUnicode_Check(k.ptr())) return k.cast<std::string>();
  // Asked before the int test, which a bool passes as well and which would give "1" for True.
  if (PyBool_Check(k.ptr())) return k.cast<bool>() ? "true" : "false";
  if (k.is_none()) return "null";
  // Uses int's own repr, not the object's, so an IntEnum member of value 3 gives "3" and not its
  // name.
  if (PyLong_Check(k.ptr())) return py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(k.ptr())).cast<std::string>();
  if (PyFloat_Check(k.ptr())) {
    const double d = PyFloat_AsDouble(k.ptr());
    // Python's json writer spells these NaN and Infinity, where repr would give nan and inf.
    return std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : json::python_float_repr(d);
  }
  throw py::type_error("keys must be str, int, float, bool or None, not " +
                       py::str(py::type::handle_of(k).attr("__name__")).cast<std::string>());
}

// Differs from json_document_from_python only in the keys, which go through str() here.
json::Value whole_from_python(py::handle o) { return convert(o, WideInt::Digits); }

json::Value task_from_python(py::handle o) { return convert(o, WideInt::HugeAsNull); }

std::optional<std::string> optional_fspath(py::handle o) {
  if (o.is_none()) return std::nullopt;
  return path_text(o);
}

// Takes the interpreter lock itself, so the calling thread need not hold it. A frame comes back
// only for a uint8 array of shape (h, w, 3); other results give null. An ordinary exception from
// make_frame also counts as no frame, but one outside Exception, such as KeyboardInterrupt, is
// handed over in fatal so that the caller can raise it.
std::shared_ptr<const cv::Mat> call_frame_maker(const py::function& make_frame,
                                                std::optional<py::error_already_set>& fatal) {
  py::gil_scoped_acquire gil;
  py::object result;
  try {
    result = make_frame();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) fatal = e;
    return nullptr;
  }
  if (result.is_none() || !py::isinstance<py::array>(result)) return nullptr;
  auto array = py::reinterpret_borrow<py::array>(result);
  // dtypes compare by value: equal ones need not be the same object.
  if (array.ndim() != 3 || array.shape(2) != 3 || !array.dtype().equal(py::dtype::of<std::uint8_t>())) return nullptr;
  // mat_view refuses an array that is not C-contiguous, so a sliced or flipped frame is copied
  // into packed memory first.
  if (!(array.flags() & py::array::c_style))
    array = py::module_::import("numpy").attr("ascontiguousarray")(array).cast<py::array>();
  // Held by a plain pointer so that the deleter chooses the moment of release. A py::object
  // captured in the deleter would be dropped along with it, possibly on a thread without the
  // interpreter lock.
  auto* owner = new py::object(array);
  auto* mat = new cv::Mat(mat_view(array));
  // The Mat borrows the array's buffer; drop the array only under the GIL.
  return std::shared_ptr<const cv::Mat>(mat, [owner](const cv::Mat* m) {
    delete m;
    py::gil_scoped_acquire g;
    delete owner;
  });
}

// entry runs without the interpreter lock and must take it back before it touches a Python object.
// The status is returned as it is; raising SystemExit is left to run_main_exiting.
int run_main(const std::function<int(const std::vector<std::string>&)>& entry) {
  py::module_ sys = py::module_::import("sys");
  std::vector<std::string> args;
  py::list argv = sys.attr("argv");
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argument_text(argv[i]));
  // Whatever Python printed so far must come before our own output.
  sys.attr("stdout").attr("flush")();
  sys.attr("stderr").attr("flush")();
  int status;
  {
    py::gil_scoped_release release;
    status = entry(args);
    // The C++ and C streams have buffers apart from Python's, so they are emptied before the lock
    // returns and Python can print again.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
  }
  return status;
}

// The last part of sys.argv[0], so "/opt/tools/run.py" gives "run.py". The module's name stands in
// when argv is empty or its first entry is empty or "-c", as under python -c.
std::string program_name(const std::string& module) {
  py::list argv = py::module_::import("sys").attr("argv");
  std::string prog =
      argv.size() > 0 ? std::filesystem::path(argument_text(argv[0])).filename().string() : std::string();
  return prog.empty() || prog == "-c" ? module : prog;
}

// The Python main returns the status whatever it is, and no SystemExit follows from a status other
// than 0.
void add_main(py::module_& m, std::function<int(const std::vector<std::string>&)> entry) {
  register_py_errors();
  m.def(
      "main", [entry]() { return run_main(entry); }, "Runs the module's command line with sys.argv.");
}

namespace {
// Status 0 returns normally; any other becomes a SystemExit with the status as its code, which
// ends a script with that status but can be caught by a caller. It is raised after run_main has
// returned, so the output is flushed and the lock is held.
int run_main_exiting(const std::string& fallback_prog,
                     const std::function<int(const std::vector<std::string>&, const std::string&)>& entry) {
  const std::string prog = program_name(fallback_prog);
  const int status = run_main([&](const std::vector<std::string>& args) { return entry(args, prog); });
  if (status != 0) {
    PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
    throw py::error_already_set();
  }
  return status;
}
}  // namespace

// The bound function drops the status, so Python gets None on success; add_main_returning gives 0
// there.
void add_main_exiting(py::module_& m, std::string fallback_prog,
                      std::function<int(const std::vector<std::string>&, const std::string&)> entry, const char* name) {
  register_py_errors();
  m.def(
      name, [fallback_prog, entry]() { run_main_exiting(fallback_prog, entry); },
      "Runs the module's command line with sys.argv.");
}

void add_main_returning(py::module_& m, std::string fallback_prog,
                        std::function<int(const std::vector<std::string>&, const std::string&)> entry,
                        const char* doc) {
  register_py_errors();
  m.def(
      "main", [fallback_prog, entry]() { return run_main_exiting(fallback_prog, entry); }, doc);
}

// stream is the name of an attribute of sys, looked up on each call, so a stream that was swapped
// in later receives the text. Bytes that are not UTF-8 become U+FFFD.
void write_sys_stream(const char* stream, const std::string& text) {
  if (text.empty()) return;
  py::object decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!decoded) throw py::error_already_set();
  py::object target = py::module_::import("sys").attr(stream);
  target.attr("write")(decoded);
  target.attr("flush")();
}

// Tries the plain names first and, if a module is missing, the whole group again under the
// "v2.local." prefix. The result keeps the group's order, by which bind_services pairs modules
// with names.
std::vector<py::module_> import_services(const std::vector<ServiceModule>& group) {
  std::vector<py::module_> found;
  try {
    for (const auto& service : group) found.push_back(py::module_::import(service.module.c_str()));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
    // Drops what was already found: one module imported under two names is two module objects with
    // separate state, so a group must not mix the two.
    found.clear();
    for (const auto& service : group) found.push_back(py::module_::import(("v2.local." + service.module).c_str()));
  }
  return found;
}

// Copies the attributes as they are now; a name rebound later in its own module is not seen here.
void bind_services(py::module_& m, const std::vector<ServiceModule>& group) {
  const std::vector<py::module_> found = import_services(group);
  for (std::size_t i = 0; i < group.size(); ++i)
    for (const auto& name : group[i].names) m.attr(name.c_str()) = found[i].attr(name.c_str());
}

// Python calls a module's __getattr__ only for a name its dict lacks. So no service is imported
// until one of its names is read, and once the value is bound, later reads find it without coming
// here. A name the module already has hides the one listed.
void bind_services_on_first_read(py::module_& m, const std::vector<ServiceModule>& group) {
  // Shared by both functions below, which outlive this call. A name listed for two services
  // belongs to the last.
  auto owners = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& service : group)
    for (const auto& name : service.names) (*owners)[name] = service.module;
  py::object module_getattr = m.attr("__dict__").attr("get")("__getattr__", py::none());
  const std::string module_name = py::str(m.attr("__name__"));
  m.def("__getattr__", [owners, module_getattr, module_name, m](const std::string& name) -> py::object {
    auto it = owners->find(name);
    if (it == owners->end()) {
      if (!module_getattr.is_none()) return module_getattr(name);
      throw py::attribute_error("module '" + module_name + "' has no attribute '" + name + "'");
    }
    py::module_ owner;
    try {
      owner = py::module_::import(it->second.c_str());
    } catch (py::error_already_set& plain) {
      // Only a missing module leads to the prefixed name; an import that failed for another reason
      // is passed on.
      if (!plain.matches(PyExc_ModuleNotFoundError)) throw;
      try {
        owner = py::module_::import(("v2.local." + it->second).c_str());
      } catch (py::error_already_set& prefixed) {
        // Missing under both names: the plain name is the one to report.
        if (prefixed.matches(PyExc_ModuleNotFoundError)) throw plain;
        throw;
      }
    }
    py::object value = owner.attr(name.c_str());
    // Bound from now on, as an eager bind would have left it.
    py::module_(m).attr(name.c_str()) = value;
    return value;
  });
  m.def("__dir__", [owners, m]() {
    py::list names = py::module_(m).attr("__dict__").attr("keys")();
    // Names not yet read are absent from the dict and are added here; those already bound came
    // with its keys and would be listed twice.
    for (const auto& [name, owner] : *owners)
      if (!py::module_(m).attr("__dict__").contains(name)) names.append(name);
    names.attr("sort")();
    return names;
  });
}

// Reading a plain module attribute runs no code, but a property on the module's type does. Each
// variable therefore becomes a property of a new ModuleType subclass, which the module takes as
// its class at the end. A variable without a setter refuses assignment with AttributeError.
void add_module_variables(py::module_& m, const std::vector<ModuleVariable>& variables) {
  py::object property = py::module_::import("builtins").attr("property");
  py::dict members;
  for (const auto& v : variables) {
    // The unnamed argument is the module, which a property passes to its getter.
    py::cpp_function get([get = v.get](py::object) { return get(); });
    // Serves code that looks in the dict itself, such as vars(), and so never reaches the
    // property. The entry holds the value of this moment and is renewed by the setter alone.
    // Attribute reads still go to the property, which ranks above the dict.
    if (v.in_dict) m.attr("__dict__")[v.name.c_str()] = v.get();
    if (!v.set) {
      members[v.name.c_str()] = property(get);
      continue;
    }
    py::cpp_function set([v](py::object self, py::object value) {
      v.set(value);
      // Asks the getter again instead of storing value, so the dict shows what the setter made of
      // it.
      if (v.in_dict) self.attr("__dict__")[v.name.c_str()] = v.get();
    });
    members[v.name.c_str()] = property(get, set);
  }
  // Without it the new type would name the import machinery as its module,
  // and so would every class bound on the module after this call.
  members["__module__"] = m.attr("__name__");
  // dir() lists them with the module's own names, as it would plain variables.
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& v : variables) names->push_back(v.name);
  // Looked up in the dict because attribute access would also find the __dir__ each module
  // inherits from its type.
  py::object module_dir = m.attr("__dict__").attr("get")("__dir__", py::none());
  // Else m.def would add this one as an overload after the module's own, which always matches first.
  if (!module_dir.is_none()) m.attr("__dict__").attr("pop")("__dir__");
  m.def("__dir__", [names, module_dir, m]() {
    // A __dir__ the module had before, such as the one from bind_services_on_first_read, is still
    // asked, so its names stay listed.
    py::list listed =
        module_dir.is_none() ? py::list(py::module_(m).attr("__dict__").attr("keys")()) : py::list(module_dir());
    for (const auto& name : *names)
      if (!listed.contains(name)) listed.append(name);
    listed.attr("sort")();
    return listed;
  });
  const std::string module_name = py::str(m.attr("__name__"));
  // The base must be ModuleType, as Python lets a module's class change only to a subclass of it.
  // The class is replaced, not extended: a second call on the same module would lose the first
  // call's properties, so all variables belong in one call.
  m.attr("__class__") = py::module_::import("builtins")
                            .attr("type")(module_name + "_module",
                                          py::make_tuple(py::module_::import("types").attr("ModuleType")), members);
}

void add_version(py::module_& m) {
  register_py_errors();
  m.attr("__version__") = ZORVELA_VERSION;
}

// With "replace", a character that cannot be encoded is printed as a substitute instead of
// raising. Streams without reconfigure, as a capturing tool may put in place, stay as they are.
// Only stdout is asked; if stderr then fails, the error is dropped and stdout keeps its new
// setting.
void utf8_standard_streams() {
  try {
    py::module_ sys = py::module_::import("sys");
    if (py::hasattr(sys.attr("stdout"), "reconfigure")) {
      sys.attr("stdout").attr("reconfigure")(py::arg("encoding") = "utf-8", py::arg("errors") = "replace");
      sys.attr("stderr").attr("reconfigure")(py::arg("encoding") = "utf-8", py::arg("errors") = "replace");
    }
  } catch (const py::error_already_set&) {
  }
}

namespace {

// json.JSONDecodeError from its text "msg: line L column C (char P)", with the
// attributes a caller of json.loads reads; its constructor would want the
// whole document, which the C++ side no longer holds.
void set_json_decode_error(const std::string& text) {
  py::object cls = py::module_::import("json").attr("JSONDecodeError");
  py::object exc = cls.attr("__new__")(cls);
  // __new__ has run no initialiser, so ValueError's is called to set args; str() of the exception
  // then gives the full text.
  py::module_::import("builtins").attr("ValueError").attr("__init__")(exc, text);
  std::string msg = text;
  long line = 1, column = 1, pos = 0;
  const std::size_t at = text.rfind(": line ");
  if (at != std::string::npos &&
      std::sscanf(text.c_str() + at, ": line %ld column %ld (char %ld)", &line, &column, &pos) == 3)
    msg = text.substr(0, at);
  exc.attr("msg") = msg;
  exc.attr("doc") = py::none();
  exc.attr("pos") = pos;
  exc.attr("lineno") = line;
  exc.attr("colno") = column;
  PyErr_SetObject(cls.ptr(), exc.ptr());
}

}  // namespace

namespace {
// An OpenCV failure that nothing caught is the error cv2's own call raises
// (cv2.error with its code, err, func, line, file and msg); without cv2 in the
// interpreter it stays a RuntimeError of the same text.
void set_opencv_error(const cv::Exception& e) {
  py::object error;
  try {
    error = py::module_::import("cv2").attr("error");
  } catch (py::error_already_set&) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return;
  }
  try {
    py::object value = error(e.what());
    value.attr("code") = e.code;
    value.attr("err") = e.err;
    value.attr("func") = e.func;
    value.attr("line") = e.line;
    value.attr("file") = e.file;
    value.attr("msg") = e.msg;
    PyErr_SetObject(error.ptr(), value.ptr());
  } catch (py::error_already_set& failed) {
    // Building the cv2 error failed: that Python error is put back and raised instead, since a
    // translator that returns must leave an error set.
    failed.restore();
  }
}
}  // namespace

void register_py_errors() {
  // Once a process: every module registers it at load, so that no module's
  // errors depend on another having been imported first.
  static bool registered = false;
  if (registered) return;
  registered = true;
  // An exception that no clause here catches leaves the function again, and pybind11 hands it to
  // the next translator.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const pyerr::OsError& e) {
      // OSError(errno, strerror, filename) picks the errno's own subclass.
      py::object value = py::reinterpret_borrow<py::object>(PyExc_OSError)(
          e.code(), std::strerror(e.code()),
          py::reinterpret_steal<py::object>(
              PyUnicode_DecodeFSDefaultAndSize(e.path().data(), static_cast<Py_ssize_t>(e.path().size()))));
      // Raised under the type the constructor chose, so ENOENT arrives as FileNotFoundError.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), value.ptr());
    } catch (const pyerr::DecodeError& e) {
      PyObject* value = PyUnicodeDecodeError_Create(
          "utf-8", e.bytes().data(), static_cast<Py_ssize_t>(e.bytes().size()), static_cast<Py_ssize_t>(e.start()),
          static_cast<Py_ssize_t>(e.end()), e.reason().c_str());
      // The failed creation has set an error of its own, which is raised instead.
      if (!value) return;
      PyErr_SetObject(PyExc_UnicodeDecodeError, value);
      Py_DECREF(value);
    } catch (const pyerr::Error& e) {
      // Handled apart because the dotted name is no builtin and would end as RuntimeError below,
      // without the position attributes.
      if (e.kind() == "json.decoder.JSONDecodeError") {
        set_json_decode_error(e.what());
        return;
      }
      py::object builtins = py::module_::import("builtins");
      PyObject* kind = PyExc_RuntimeError;
      // The kind is looked up as a builtin's name: "ValueError" raises ValueError, and a name
      // builtins lacks stays a RuntimeError.
      if (py::hasattr(builtins, e.kind().c_str())) kind = builtins.attr(e.kind().c_str()).ptr();
      PyErr_SetString(kind, e.what());
    } catch (const cv::Exception& e) {
      set_opencv_error(e);
    } catch (const status::NoUpdateError& e) {
      PyErr_SetString(PyExc_AttributeError, e.what());
    }
  });
}

// The class is written in Python because it derives from http.server's handler, which reads and
// parses the request. answer then gets the connection's file descriptor and the request line and
// headers as one text. The descriptor still belongs to the handler's socket, so answer must not
// close it.
py::object add_handed_over_http_handler(py::module_& m, const char* name, const char* doc, py::object answer) {
  // Serves as the globals of the code below and lives on with its functions, which look up _answer
  // here at each request. Its __name__ becomes the class's __module__.
  py::dict scope;
  scope["__name__"] = m.attr("__name__");
  scope["_answer"] = answer;
  scope["_doc"] = doc;
  py::exec(R"(
import http.server


def _answer_request(handler):
    handler.wfile.flush()
    _answer(handler.connection.fileno(), handler.requestline + "\r\n" + str(handler.headers))


class _Handler(http.server.BaseHTTPRequestHandler):
    timeout = 5

    def do_OPTIONS(self):
        """Answers a preflight request as the module's server does."""
        _answer_request(self)

    def do_GET(self):
        """Answers the request as the module's server does."""
        _answer_request(self)

    def log_message(self, format, *args):
        """Writes nothing: the module's server logs its answers."""
        pass


_Handler.__doc__ = _doc
)",
           scope);
  py::object handler = scope["_Handler"];
  // Replaces the name _Handler from the source text, so that the class shows itself under the name
  // it is bound to.
  handler.attr("__name__") = name;
  handler.attr("__qualname__") = name;
  m.attr(name) = handler;
  return handler;
}

}  // namespace zorvela::binding
