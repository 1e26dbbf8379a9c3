#include <pybind11/pybind11.h>

#include "common/binding.h"
#include "frame_source/cameras.h"

namespace py = pybind11;

PYBIND11_MODULE(main, m) {
  m.doc() = "The local frame source: cameras attached to this computer";
  m.def("list_cameras", [] {
    auto cameras = [] {
      py::gil_scoped_release unlocked;
      return zorvela::frame_source::camera_records();
    }();
    py::list out;
    for (const auto& c : cameras) out.append(zorvela::binding::to_python(c));
    return out;
  });
}
