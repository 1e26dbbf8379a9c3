/*
 * The frame server becomes the module's main entry and camera discovery becomes list_cameras, each
 * a thin wrapper over frame_source.
 */
#include <pybind11/pybind11.h>

#include <iostream>

#include "common/binding.h"
#include "frame_source/cameras.h"
#include "frame_source/frame_server.h"

namespace py = pybind11;

PYBIND11_MODULE(main, m) {
  m.doc() = "The local frame source: cameras attached to this computer and their frames for the desktop's relay";
  zorvela::binding::add_main(
      m, [](const std::vector<std::string>& args) { return zorvela::frame_source::run_frame_server(args, std::cerr); });
  zorvela::binding::add_version(m);
  m.def(
      "list_cameras",
      [] {
        // Discovery runs without the GIL so other Python threads can go on. The lambda's end takes
        // it back before py::list and to_python touch Python objects.
        auto cameras = [] {
          py::gil_scoped_release unlocked;
          return zorvela::frame_source::camera_records();
        }();
        py::list out;
        for (const auto& c : cameras) out.append(zorvela::binding::to_python(c));
        return out;
      },
      "The cameras attached to this computer, as a list of dicts (index, name, device id).");
}
