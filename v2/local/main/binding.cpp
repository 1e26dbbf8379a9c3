#include <pybind11/pybind11.h>

#include "frame_source/cameras.h"

namespace py = pybind11;

PYBIND11_MODULE(main, m) {
  m.doc() = "The local frame source: cameras attached to this computer";
  m.def("list_cameras", [] {
    auto cameras = [] {
      py::gil_scoped_release unlocked;
      return zorvela::frame_source::list_cameras();
    }();
    py::list out;
    for (const auto& c : cameras) {
      py::dict d;
      d["index"] = c.index;
      d["name"] = c.name;
      d["device"] = c.device;
      out.append(d);
    }
    return out;
  });
}
