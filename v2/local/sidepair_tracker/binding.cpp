#include <iostream>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/binding.h"
#include "pose_class_runtime/python_model.h"
#include "sidepair_tracker/coord_resize.h"
#include "sidepair_tracker/model_loading.h"
#include "sidepair_tracker/tracker.h"

namespace py = pybind11;
namespace st = zorvela::sidepair_tracker;

PYBIND11_MODULE(sidepair_tracker, m) {
  m.doc() = "Recorded-video single-fish tracker";
  m.def(
      "main",
      [] {
        return zorvela::binding::run_main([](const std::vector<std::string>& args) {
          std::vector<std::string> argv{"sidepair_tracker"};
          argv.insert(argv.end(), args.begin(), args.end());
          return st::run_tracker(argv);
        });
      },
      "Runs the tracker's command line with sys.argv (the task file and the mode); returns the exit status.");
  // The tracking zone the two enlargements read, as the module's names at the
  // time of the call: the run state's start values until a caller sets them.
  const st::DetectionSetUp start;
  m.attr("top_x") = start.top_x;
  m.attr("top_y") = start.top_y;
  m.attr("zone_width") = start.zone_width;
  m.attr("zone_height") = start.zone_height;
  auto zone_now = [](const py::module_& m, st::DetectionSetUp& state) {
    state.top_x = m.attr("top_x").cast<int>();
    state.top_y = m.attr("top_y").cast<int>();
    state.zone_width = m.attr("zone_width").cast<int>();
    state.zone_height = m.attr("zone_height").cast<int>();
  };
  using Resize = st::Box (*)(const st::DetectionSetUp&, double, double, double, double, int, int, double, double);
  auto bind_resize = [&](const char* name, Resize resize, const char* doc) {
    m.def(
        name,
        [m, zone_now, resize](double x_in, double y_in, double w_in, double h_in, int img_h, int img_w, double x_add,
                              double y_add) {
          st::DetectionSetUp state;
          zone_now(m, state);
          const st::Box b = resize(state, x_in, y_in, w_in, h_in, img_h, img_w, x_add, y_add);
          return py::make_tuple(b[0], b[1], b[2], b[3]);
        },
        py::arg("x_in"), py::arg("y_in"), py::arg("w_in"), py::arg("h_in"), py::arg("img_h"), py::arg("img_w"),
        py::arg("x_add"), py::arg("y_add"), doc);
  };
  bind_resize("coord_resize", &st::coord_resize,
              "The box (x, y, w, h) grown by the margins x_add, y_add and kept inside the tracking zone (top_x, top_y, "
              "zone_width, zone_height) and the image; a tuple of four integers.");
  bind_resize("coord_resize_new", &st::coord_resize_new,
              "The later enlargement: a narrow box widened to 60 by 60, shifts clamped to the zone edge, growth to the "
              "image edge; a tuple of four integers.");
  m.def(
      "load_model_with_fix",
      [](py::object model_path) {
        const std::string path = zorvela::binding::path_text(model_path);
        // The model goes out as the pose runtime's own type, registered by its import.
        py::module_::import("pose_class_runtime");
        py::module_ sys = py::module_::import("sys");
        sys.attr("stdout").attr("flush")();
        std::shared_ptr<zorvela::keras::Model> model;
        {
          py::gil_scoped_release release;
          model = std::make_shared<zorvela::keras::Model>(st::load_model_with_fix(path));
          std::cout.flush();
        }
        return py::cast(zorvela::pose_class_runtime::KerasModel{std::move(model)});
      },
      py::arg("model_path"),
      "Loads a .keras archive for inference; one refused for its historical batch_input_shape is repaired in a "
      "scratch copy (the given file is never changed), with the two \"[INIT] ...\" lines. Returns the model.");
  zorvela::binding::add_version(m);
}
