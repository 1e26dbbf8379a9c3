#pragma once
// A module's entry for modules whose loading imports neighbour modules: an
// error raised while a neighbour loads reaches the importer as it was raised,
// as it does when one Python module imports another, where PYBIND11_MODULE
// would put an ImportError "initialization failed" in front of it.
#include <pybind11/pybind11.h>

#define ZORVELA_MODULE_PASSING_ERRORS(name, variable)                                                   \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(zorvela_module_def_, name);                    \
  static void PYBIND11_CONCAT(zorvela_init_, name)(::pybind11::module_&);                               \
  PYBIND11_PLUGIN_IMPL(name) {                                                                          \
    PYBIND11_CHECK_PYTHON_VERSION                                                                       \
    PYBIND11_ENSURE_INTERNALS_READY                                                                     \
    auto m = ::pybind11::module_::create_extension_module(PYBIND11_TOSTRING(name), nullptr,             \
                                                          &PYBIND11_CONCAT(zorvela_module_def_, name)); \
    try {                                                                                               \
      PYBIND11_CONCAT(zorvela_init_, name)(m);                                                          \
      return m.ptr();                                                                                   \
    } catch (::pybind11::error_already_set & e) {                                                       \
      e.restore();                                                                                      \
      return nullptr;                                                                                   \
    } catch (const std::exception& e) {                                                                 \
      PyErr_SetString(PyExc_ImportError, e.what());                                                     \
      return nullptr;                                                                                   \
    }                                                                                                   \
  }                                                                                                     \
  void PYBIND11_CONCAT(zorvela_init_, name)(::pybind11::module_ & (variable))
