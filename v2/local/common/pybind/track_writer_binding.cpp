#include "common/track_writer_binding.h"

#include <filesystem>
#include <memory>

#include "common/binding.h"
#include "common/pyrepr_binding.h"
#include "common/track_writer.h"

namespace zorvela::binding {

namespace {

// A closed writer fails as a closed Python stream does, before the disk is touched.
void require_open(const track_file::TrackWriter& w) {
  if (!w.is_open()) throw py::value_error("I/O operation on closed file.");
}

}  // namespace

void add_track_writer(py::module_& m) {
  using track_file::TrackWriter;
  // Local to each module: two modules that both load register it once each.
  py::class_<TrackWriter>(m, "_TrackWriter", py::module_local())
      .def(py::init([](const py::object& final_path) {
             return std::make_unique<TrackWriter>(std::filesystem::path(path_text(final_path)));
           }),
           py::arg("final_path"))
      .def_property_readonly("final_path", [](const TrackWriter& w) { return path_object(w.final_path()); })
      .def_property_readonly("partial_path", [](const TrackWriter& w) { return path_object(w.partial_path()); })
      .def(
          "write",
          [](TrackWriter& w, const py::handle& record) {
            require_open(w);
            w.write(literal_from_python(record));
          },
          py::arg("record"))
      .def("publish",
           [](TrackWriter& w) {
             require_open(w);
             w.publish();
           })
      .def("abort", &TrackWriter::abort);
}

}  // namespace zorvela::binding
