/*
 * Exposes the camera discovery library to Python. Each listing or discovery call converts its
 * Python arguments to C++ values first, runs the library with the interpreter lock released, and
 * turns the rows into Python objects once the lock is held again. That order matters, because
 * Python objects may not be touched while the lock is released. A camera name that is not UTF-8
 * reaches Python as the interpreter's own decoding error.
 */
#include "common/binding.h"
#include "capture_devices/capture_devices.h"

namespace cd = zorvela::capture_devices;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

// Creates Python objects, so the interpreter lock must be held; callers run it after the release
// block has closed.
py::list rows_to_python(const std::vector<cd::Row>& rows) {
  py::list out;
  for (const auto& r : rows) out.append(binding::to_python(r));
  return out;
}

// None becomes the empty string, which the library reads as the running system. Other objects go
// through str().
std::string system_arg(const py::object& system) { return system.is_none() ? "" : py::str(system).cast<std::string>(); }

}  // namespace

PYBIND11_MODULE(capture_devices, m) {
  m.doc() = "Cameras this machine can open, with device ids that survive renumbering";
  m.attr("__all__") = py::make_tuple("camera_device_identities", "discover_cameras", "friendly_camera_names");
  // The strict read's failure is the interpreter's own, decoded from the same bytes.
  py::register_local_exception_translator([](std::exception_ptr p) {
    // Rethrowing is how the type is found. An exception of another type leaves this function and
    // goes on to the next translator.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const cd::NameNotUtf8& e) {
      // Decoding the same bytes again raises the real UnicodeDecodeError, with position and
      // reason, and restore() makes it the pending error. The RuntimeError below covers the case
      // that the decoding succeeds after all.
      try {
        py::bytes(e.bytes).attr("decode")("utf-8");
      } catch (py::error_already_set& decoding) {
        decoding.restore();
        return;
      }
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });

  m.def(
      "discover_cameras",
      [](int max_index, py::object friendly_names, py::object identities) {
        // None and an empty list differ: without a value the library asks the system, while an
        // empty list replaces the system's answer with nothing.
        std::optional<std::vector<std::string>> names;
        if (!friendly_names.is_none()) {
          names.emplace();
          for (auto n : friendly_names) names->push_back(py::str(n).cast<std::string>());
        }
        std::optional<std::vector<cd::Row>> rows;
        if (!identities.is_none()) {
          rows.emplace();
          for (auto r : identities) rows->push_back(binding::from_python(r));
        }
        std::vector<cd::Row> found;
        {
          py::gil_scoped_release release;
          found = cd::discover_cameras(max_index, names, rows);
        }
        return rows_to_python(found);
      },
      py::arg("max_index") = 8, py::arg("friendly_names") = py::none(), py::arg("identities") = py::none(),
      "Opens camera indexes 0 to max_index one at a time and returns a list of dicts, one per camera that opened, in "
      "index order: its index, name, resolution and a device id that survives renumbering. friendly_names and "
      "identities replace what the system reports.");

  m.def(
      "friendly_camera_names",
      [](py::object system) {
        const std::string sys = system_arg(system);
        std::vector<std::string> names;
        {
          py::gil_scoped_release release;
          names = cd::friendly_camera_names(sys);
        }
        return names;
      },
      py::arg("system") = py::none(),
      "The camera names the operating system (system: its name, None for this one) reports, in device order, as a list "
      "of str; empty on a system it does not know.");

  m.def(
      "camera_device_identities",
      [](py::object system) {
        const std::string sys = system_arg(system);
        std::vector<cd::Row> rows;
        {
          py::gil_scoped_release release;
          rows = cd::camera_device_identities(sys);
        }
        return rows_to_python(rows);
      },
      py::arg("system") = py::none(),
      "The cameras' stable identities the operating system reports (system: its name, None for this one), as a list of "
      "dicts in device order.");

  m.def(
      "_stable_device_id",
      [](const std::string& system, const std::string& label, long long occurrence, py::object hardware_path) {
        std::optional<std::string> hw;
        // Anything but a str, None included, counts as no hardware path, so the id then rests on
        // label and occurrence.
        if (py::isinstance<py::str>(hardware_path)) hw = hardware_path.cast<std::string>();
        return cd::stable_device_id(system, label, occurrence, hw);
      },
      py::arg("system"), py::arg("label"), py::arg("occurrence"), py::arg("hardware_path") = py::none());
  m.def("_is_virtual_camera", &cd::is_virtual_camera, py::arg("label"));
}
