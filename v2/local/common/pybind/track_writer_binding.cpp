/*
 * Exposes the track file writer to Python as two classes: the writer, which takes records, and a
 * file-like stream on its partial file. Both act on the same TrackWriter, so closing the stream
 * closes the writer, and a later record, text or publish raises ValueError. Records pass through
 * literal_from_python before they are written.
 */
#include "common/track_writer_binding.h"

#include <filesystem>
#include <memory>

#include "common/binding.h"
#include "common/pyrepr_binding.h"
#include "common/track_writer.h"

namespace zorvela::binding {

namespace {

using track_file::TrackWriter;

// A closed writer fails as a closed Python stream does, before the disk is touched.
void require_open(const TrackWriter& w, const char* text = "I/O operation on closed file.") {
  // The caller may give its own wording: fileno, writable and readable pass the text without the
  // full stop.
  if (!w.is_open()) throw py::value_error(text);
}

// The writer's open text stream: writes go through the rows' own buffer, so
// text and rows land in the order they were written.
struct TrackStream {
  // Not owned; it points at the BoundTrackWriter that contains this stream.
  TrackWriter* writer;
};

// The writer with its stream beside it, so that every read of `handle` is
// the same stream object.
struct BoundTrackWriter : TrackWriter {
  explicit BoundTrackWriter(std::filesystem::path final_path) : TrackWriter(std::move(final_path)) {}
  // Holds the address of the object it sits in, so the writer must stay where it was built; a
  // copied or moved stream would still point at the old one.
  TrackStream stream{this};
};

}  // namespace

// Registers the stream class first, then the writer class whose handle property returns it.
void add_track_writer(py::module_& m) {
  // Local to each module: two modules that both load register it once each.
  py::class_<TrackStream>(m, "_TrackStream", py::module_local(),
                          "The track writer's partial file as an open text stream (UTF-8, line feeds as they are).")
      .def(
          "write",
          [](TrackStream& s, const py::handle& text) {
            // Tested before the argument's type, so a closed stream given a number raises
            // ValueError, not TypeError.
            require_open(*s.writer);
            if (!py::isinstance<py::str>(text))
              throw py::type_error("write() argument must be str, not " +
                                   py::str(py::type::of(text).attr("__name__")).cast<std::string>());
            s.writer->write_text(text.cast<std::string>());
            // Python's length counts characters, not bytes: "é" as one code point counts 1 though
            // its UTF-8 form takes two bytes.
            return py::len(text);
          },
          py::arg("text"), "Writes the text and returns the number of characters written; no flush.")
      .def(
          "flush",
          [](TrackStream& s) {
            require_open(*s.writer);
            s.writer->flush();
          },
          "Hands what the stream holds to the file.")
      .def(
          "close", [](TrackStream& s) { s.writer->close(); },
          "Closes the stream, which closes the writer; the partial file stays.")
      .def_property_readonly(
          "closed", [](const TrackStream& s) { return !s.writer->is_open(); }, "True once the stream is closed.")
      .def_property_readonly("name",
                             [](const TrackStream& s) { return py::str(path_object(s.writer->partial_path())); })
      .def_property_readonly("mode", [](const TrackStream&) { return "w"; })
      .def_property_readonly("encoding", [](const TrackStream&) { return "utf-8"; })
      .def_property_readonly("errors", [](const TrackStream&) { return "strict"; })
      .def(
          "fileno",
          [](const TrackStream& s) {
            require_open(*s.writer, "I/O operation on closed file");
            return s.writer->fileno();
          },
          "The partial file's descriptor.")
      .def(
          "writable",
          [](const TrackStream& s) {
            require_open(*s.writer, "I/O operation on closed file");
            return true;
          },
          "True: the stream is for writing.")
      .def(
          "readable",
          [](const TrackStream& s) {
            require_open(*s.writer, "I/O operation on closed file");
            return false;
          },
          "False: the stream is for writing only.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](TrackStream& s, py::args) {
        // Leaving the with block closes the writer but does not publish; returning false lets an
        // exception from the block go on.
        s.writer->close();
        return false;
      });

  // The handle is returned by reference_internal, so a stream kept in Python keeps its writer
  // alive and the pointer inside it valid.
  py::class_<BoundTrackWriter>(m, "_TrackWriter", py::module_local())
      .def(py::init([](const py::object& final_path) {
             return std::make_unique<BoundTrackWriter>(std::filesystem::path(path_text(final_path)));
           }),
           py::arg("final_path"))
      .def_property_readonly("final_path", [](const BoundTrackWriter& w) { return path_object(w.final_path()); })
      .def_property_readonly("partial_path", [](const BoundTrackWriter& w) { return path_object(w.partial_path()); })
      .def_property_readonly(
          "handle", [](BoundTrackWriter& w) { return &w.stream; }, py::return_value_policy::reference_internal,
          "The partial file's open text stream, owned by the writer.")
      .def(
          "write",
          [](BoundTrackWriter& w, const py::handle& record) {
            require_open(w);
            // The record is converted in full first, so an unsupported value raises TypeError
            // before the writer is called.
            w.write(literal_from_python(record));
          },
          py::arg("record"))
      .def("publish",
           [](BoundTrackWriter& w) {
             // A closed writer cannot publish, whereas abort below makes no such test and may be
             // called at any time.
             require_open(w);
             w.publish();
           })
      .def("abort", [](BoundTrackWriter& w) { w.abort(); });
}

}  // namespace zorvela::binding
