// The plate runtime's canvas and geometry as Python sees them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "base/digest.h"
#include "base/process.h"
#include "base/time.h"
#include "base/whole_number.h"
#include "common/binding.h"
#include "common/onnx_session.h"
#include "common/onnx_session_binding.h"
#include "common/os_error_binding.h"
#include "common/pyrepr_binding.h"
#include "common/read_ahead.h"
#include "common/track_writer.h"
#include "common/track_writer_binding.h"
#include "detection_core/profiles.h"
#include "larva_plate_runtime/background.h"
#include "larva_plate_runtime/canvas.h"
#include "larva_plate_runtime/decode.h"
#include "larva_plate_runtime/flow.h"
#include "larva_plate_runtime/guards.h"
#include "larva_plate_runtime/head.h"
#include "larva_plate_runtime/inference.h"
#include "larva_plate_runtime/manifest.h"
#include "larva_plate_runtime/motion_guard.h"
#include "larva_plate_runtime/network_input.h"
#include "larva_plate_runtime/pose.h"
#include "larva_plate_runtime/prepared_video.h"
#include "larva_plate_runtime/preview.h"
#include "larva_plate_runtime/run.h"
#include "larva_plate_runtime/skeleton.h"
#include "larva_plate_runtime/track_record.h"
#include "run_request_binding.h"

namespace py = pybind11;
using namespace zorvela;
using namespace zorvela::larva_plate;

namespace {

// The scale is spelled by python_float_repr, because the stream's default six significant digits
// would print 0.123456789 as 0.123457 and lose the value. The integer fields need no such care.
std::string repr(const FrameTransform& t) {
  std::ostringstream out;
  out << "FrameTransform(source_width=" << t.source_width << ", source_height=" << t.source_height
      << ", canvas_width=" << t.canvas_width << ", canvas_height=" << t.canvas_height
      << ", scale=" << json::python_float_repr(t.scale) << ", resized_width=" << t.resized_width
      << ", resized_height=" << t.resized_height << ", offset_x=" << t.offset_x << ", offset_y=" << t.offset_y << ")";
  return out.str();
}

// A well's grid row or column: None, or an int of any size.
zorvela::json::Value grid_index(const py::handle& v) {
  // None becomes a JSON null, so an unknown row stays different from row 0. The bindings of Well
  // turn it back into None when the attribute is read.
  if (v.is_none()) return nullptr;
  if (!PyLong_Check(v.ptr()))
    throw py::type_error("a well's row and column are int or None, not " +
                         py::str(py::type::of(v).attr("__name__")).cast<std::string>());
  // The base int's own repr is called directly, so a subclass with another text form still gives
  // digits: True, which PyLong_Check lets through, yields "1" and not "True". Going through text
  // also keeps integers that no 64-bit type could hold.
  PyObject* digits = PyLong_Type.tp_repr(v.ptr());
  // A null result means the interpreter has already set an error, for example when memory runs
  // out, and that error has to be passed on as it stands.
  if (!digits) throw py::error_already_set();
  // tp_repr returns a new reference. Stealing it hands that one reference to py::str, which frees
  // it; borrowing here would leak the string.
  return zorvela::json::whole_number(py::reinterpret_steal<py::str>(digits).cast<std::string>());
}

// The first four planes of a (channel, row, column) map, kept alive by `keep`.
ProbabilityPlanes map_planes(const py::object& probability, std::vector<py::array>& keep) {
  // The array is converted to float32 once for the whole map, so the slices taken below share one
  // type and the decoders see a single element size.
  py::module_ np = py::module_::import("numpy");
  py::array map = np.attr("asarray")(probability, np.attr("float32"));
  if (map.ndim() != 3) throw py::value_error("probability map must have three axes");
  ProbabilityPlanes planes;
  // A map with six channels gives four planes and one with two channels gives two. The count is
  // not checked here, so a caller gets as many planes as the map has, up to four.
  for (py::ssize_t c = 0; c < std::min<py::ssize_t>(map.shape(0), 4); ++c) {
    // The array goes into keep before its view is taken, because the matrix only points at the
    // array's buffer. When keep grows it moves the Python handles and not the buffers, so views
    // made earlier stay valid. The caller must hold keep for as long as it uses the planes.
    keep.push_back(np.attr("ascontiguousarray")(map[py::int_(c)]));
    planes.push_back(binding::mat_view(keep.back()));
  }
  return planes;
}

std::array<double, 4> box_values(const py::sequence& box) {
  if (py::len(box) != 4) throw py::value_error("a box has four values");
  std::array<double, 4> v{};
  // Each value goes through Python's own float conversion, so ints and NumPy scalars are accepted,
  // and a value that cannot be converted raises the interpreter's error.
  for (int k = 0; k < 4; ++k) v[k] = py::float_(box[k]);
  return v;
}

std::optional<PreparedVideo> prepared_of(const py::object& o) {
  // None means that no prepared video was used. Anything else must be a PreparedVideo instance,
  // since the cast below throws for other types.
  if (o.is_none()) return std::nullopt;
  return o.cast<PreparedVideo>();
}

py::array_t<std::int32_t> int32_array(const std::vector<std::int32_t>& v) {
  // The array owns its memory and the values are copied in, so the vector may be a temporary. An
  // empty vector gives an array of length zero.
  py::array_t<std::int32_t> out(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), out.mutable_data());
  return out;
}

py::array gray_array(const py::object& o) {
  py::module_ np = py::module_::import("numpy");
  // An array of another type is cast and not rescaled, so a picture with values between 0 and 1
  // would turn almost wholly to 0. An array that is already contiguous uint8 comes back without a
  // copy, so the result can share memory with the caller's image.
  py::array a = np.attr("ascontiguousarray")(o, np.attr("uint8"));
  if (a.ndim() != 2) throw py::value_error("image must be two-dimensional");
  return a;
}

std::vector<Box> box_list(const py::object& boxes) {
  py::module_ np = py::module_::import("numpy");
  py::array a = np.attr("ascontiguousarray")(boxes, np.attr("int32"));
  // No boxes must be passed as an array of shape (0, 4), which gives an empty vector. A bare empty
  // list becomes a one-dimensional array and is refused here.
  if (a.ndim() != 2 || a.shape(1) != 4) throw py::value_error("boxes must be an N x 4 array");
  std::vector<Box> out;
  const auto* d = static_cast<const std::int32_t*>(a.data());
  // The contiguous array is read row after row, four numbers to a box: box 2 takes elements 8, 9,
  // 10 and 11. This is why the layout was forced to be contiguous above.
  for (py::ssize_t i = 0; i < a.shape(0); ++i) out.push_back({d[4 * i], d[4 * i + 1], d[4 * i + 2], d[4 * i + 3]});
  return out;
}

Head head_of(const py::handle& value) {
  if (value.is_none()) return std::nullopt;
  // The borrow does not check the type. A value that has no length is caught by py::len on the
  // next line, which raises Python's own error.
  const py::sequence p = py::reinterpret_borrow<py::sequence>(value);
  if (py::len(p) != 2) throw py::value_error("a head is an [x, y] pair");
  // The pair (0, 0) is a real head at the origin. Only None stands for a missing head, so callers
  // have to test has_value and not the coordinates.
  return std::array<double, 2>{py::float_(p[0]), py::float_(p[1])};
}

// Only new or changed keys are written, so untouched values keep their objects.
void write_back(py::dict& row, const json::Value& before, const json::Value& updated) {
  // The loop goes over the updated record only, so a key that was dropped from it stays in the
  // caller's dict. For a before of {a: 1, b: 2} and an updated of {a: 1, b: 3, c: 4}, only b and c
  // are assigned and the object under a is left alone. The before record must come from the same
  // row, taken ahead of the change.
  for (auto it = updated.begin(); it != updated.end(); ++it)
    if (!before.contains(it.key()) || before.at(it.key()) != it.value())
      row[py::str(it.key())] = binding::to_python(it.value());
}

// The run's missing files and interruptions as Python's own errors.
void register_errors(py::module_& m) {
  // An exception that neither catch clause matches leaves the translator again, and pybind11 then
  // offers it to the next one registered. A catch-all here would cut the other translators off.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const MissingFile& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const Interrupted& e) {
      PyErr_SetString(PyExc_InterruptedError, e.what());
    }
  });
}

void bind_frame_transform(py::module_& m) {
  m.attr("CANVAS_WIDTH") = CANVAS_WIDTH;
  m.attr("CANVAS_HEIGHT") = CANVAS_HEIGHT;

  py::class_<FrameTransform>(m, "FrameTransform",
                             "The mapping between a video's source frames and the detector's 960 x 640 canvas: the "
                             "scale and the padding offsets.")
      .def(py::init([](std::int64_t sw, std::int64_t sh, std::int64_t cw, std::int64_t ch, double scale,
                       std::int64_t rw, std::int64_t rh, std::int64_t ox,
                       std::int64_t oy) { return FrameTransform{sw, sh, cw, ch, scale, rw, rh, ox, oy}; }),
           py::arg("source_width"), py::arg("source_height"), py::arg("canvas_width"), py::arg("canvas_height"),
           py::arg("scale"), py::arg("resized_width"), py::arg("resized_height"), py::arg("offset_x"),
           py::arg("offset_y"))
      .def_readonly("source_width", &FrameTransform::source_width)
      .def_readonly("source_height", &FrameTransform::source_height)
      .def_readonly("canvas_width", &FrameTransform::canvas_width)
      .def_readonly("canvas_height", &FrameTransform::canvas_height)
      .def_readonly("scale", &FrameTransform::scale)
      .def_readonly("resized_width", &FrameTransform::resized_width)
      .def_readonly("resized_height", &FrameTransform::resized_height)
      .def_readonly("offset_x", &FrameTransform::offset_x)
      .def_readonly("offset_y", &FrameTransform::offset_y)
      .def_property_readonly("scale_x", &FrameTransform::scale_x)
      .def_property_readonly("scale_y", &FrameTransform::scale_y)
      .def("source_to_canvas", &FrameTransform::source_to_canvas, py::arg("x"), py::arg("y"),
           "A point (x, y) of the source frame in canvas coordinates, as a tuple of floats.")
      .def("canvas_to_source", &FrameTransform::canvas_to_source, py::arg("x"), py::arg("y"),
           "A point (x, y) of the canvas in source frame coordinates, as a tuple of floats.")
      .def("__eq__",
           [](const FrameTransform& a, const py::object& b) -> py::object {
             // NotImplemented lets Python try the other operand's comparison and then fall back to
             // identity, so comparing with a foreign type gives False and does not raise.
             if (!py::isinstance<FrameTransform>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const FrameTransform&>());
           })
      .def("__hash__",
           [](const FrameTransform& t) {
             // Equal transforms must hash alike, and leaving the canvas size out keeps that rule;
             // two transforms that differ only there merely collide. pybind11 makes a class that
             // defines __eq__ unhashable unless it defines __hash__ too, so this method is needed
             // for use as a dict key.
             return py::hash(py::make_tuple(t.source_width, t.source_height, t.scale, t.resized_width, t.resized_height,
                                            t.offset_x, t.offset_y));
           })
      .def("__repr__", &repr);
}

void bind_well(py::module_& m) {
  py::class_<Well>(m, "Well",
                   "One well of the plate: its id and name, its row and column when known, its shape and its box (x0, "
                   "y0, x1, y1) on the canvas.")
      .def(py::init([](std::string id, std::string name, const py::object& row, const py::object& column,
                       std::string source_shape, std::array<std::int32_t, 4> box) {
             // Braced initialisers run from left to right, so a bad row is reported before a bad
             // column. The order of the values must follow the order of the fields in Well,
             // because nothing names them here.
             return Well{std::move(id),      std::move(name),         grid_index(row),
                         grid_index(column), std::move(source_shape), box};
           }),
           py::arg("id"), py::arg("name"), py::arg("row"), py::arg("column"), py::arg("source_shape"), py::arg("box"))
      .def_readonly("id", &Well::id)
      .def_readonly("name", &Well::name)
      .def_property_readonly("row", [](const Well& w) { return binding::to_python(w.row); })
      .def_property_readonly("column", [](const Well& w) { return binding::to_python(w.column); })
      .def_readonly("source_shape", &Well::source_shape)
      .def_property_readonly("box",
                             [](const Well& w) { return py::make_tuple(w.box[0], w.box[1], w.box[2], w.box[3]); })
      .def("__eq__",
           [](const Well& a, const py::object& b) -> py::object {
             if (!py::isinstance<Well>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const Well&>());
           })
      .def("__hash__",
           [](const Well& w) {
             // Row and column are left out, as they are JSON values that may be null or of any
             // size. Wells that are equal still hash alike, and wells that differ only in grid
             // position share a hash value.
             return py::hash(py::make_tuple(w.id, w.name, w.source_shape, w.box[0], w.box[1], w.box[2], w.box[3]));
           })
      .def("__repr__", [](const Well& w) {
        // Every field in order, as a record's repr names them.
        return "Well(id=" + py::repr(py::str(w.id)).cast<std::string>() +
               ", name=" + py::repr(py::str(w.name)).cast<std::string>() +
               ", row=" + py::repr(binding::to_python(w.row)).cast<std::string>() +
               ", column=" + py::repr(binding::to_python(w.column)).cast<std::string>() +
               ", source_shape=" + py::repr(py::str(w.source_shape)).cast<std::string>() +
               ", box=" + py::repr(py::make_tuple(w.box[0], w.box[1], w.box[2], w.box[3])).cast<std::string>() + ")";
      });
}

// The canvas of a source frame and the plate's wells on it.
void bind_plate_geometry(py::module_& m) {
  m.def("_frame_transform", &frame_transform, py::arg("width"), py::arg("height"));
  m.def(
      "_to_canvas_gray",
      [](const py::array& gray, const FrameTransform& t) {
        // A strided view, such as a flipped or cropped frame, is copied into one packed block
        // here, while a frame that is already packed is used as it is.
        py::array c = py::module_::import("numpy").attr("ascontiguousarray")(gray);
        cv::Mat canvas;
        // Both grey frames (two axes) and colour frames (three axes) are let through. Any other
        // shape is reported as a RuntimeError about the source geometry and not as a ValueError.
        if (c.ndim() != 2 && c.ndim() != 3)
          throw std::runtime_error("Zoza-larva plate source geometry changed during decoding");
        canvas = to_canvas_gray(binding::mat_view(c), t);
        return binding::to_array(canvas);
      },
      py::arg("gray"), py::arg("transform"));
  m.def(
      "_parse_geometry",
      [](const py::object& task, const FrameTransform& t) {
        const PlateGeometry g = parse_geometry(binding::plate_task_from_python(task), t);
        py::list wells;
        // The cast of a const reference makes a copy, so the Python wells own their data and stay
        // valid after the local geometry is gone.
        for (const auto& w : g.wells) wells.append(py::cast(w));
        return py::make_tuple(wells, binding::to_array(g.boxes), binding::to_array(g.arena));
      },
      py::arg("task"), py::arg("transform"));
}

// The network's input planes and the dark area under a box.
void bind_network_input(py::module_& m) {
  // The new Python class derives from FloatingPointError, so callers that catch the built-in error
  // also catch this one.
  py::register_exception<NonFiniteInput>(m, "NonFiniteInputError", PyExc_FloatingPointError).attr("__doc__") =
      "A network input or output holds a value that is not finite.";
  // Images of the listed element types keep their type, and other types are widened to float64.
  // The lambda returns the array and not a matrix, because the caller has to keep the array alive
  // while a view of it is in use.
  auto image2d = [](const py::object& o) {
    py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("ascontiguousarray")(o);
    const char kind = a.dtype().kind();
    // A boolean array is reinterpreted byte for byte without a copy, so True arrives as 1 and not
    // as 255.
    if (kind == 'b') a = a.attr("view")(np.attr("uint8"));
    else if (!(a.dtype().equal(py::dtype::of<std::uint8_t>()) || a.dtype().equal(py::dtype::of<float>()) ||
               a.dtype().equal(py::dtype::of<double>()) || a.dtype().equal(py::dtype::of<std::int16_t>()) ||
               a.dtype().equal(py::dtype::of<std::uint16_t>()) || a.dtype().equal(py::dtype::of<std::int32_t>())))
      a = a.attr("astype")(np.attr("float64"));
    if (a.ndim() != 2) throw py::value_error("image must be two-dimensional");
    return a;
  };
  // The helper is captured by value. The bound function outlives this registration function, so a
  // reference to the local lambda would dangle after import.
  m.def(
      "_make_input",
      [image2d](const py::object& current, const py::object& background, const py::object& arena) {
        // The three arrays are held in named locals until the function ends, because the matrix
        // views passed to make_input point into them.
        const py::array c = image2d(current), b = image2d(background), a = image2d(arena);
        // OpenCV's loops stay on this thread, as they do inside a run.
        const video::SerialOpenCv serial;
        // The result is read as a four-dimensional matrix: sizes 2 and 3 are height and width, and
        // the first two are taken to be 1 and 4.
        const cv::Mat out = make_input(binding::mat_view(c), binding::mat_view(b), binding::mat_view(a));
        py::array_t<float> result({static_cast<py::ssize_t>(1), static_cast<py::ssize_t>(4),
                                   static_cast<py::ssize_t>(out.size[2]), static_cast<py::ssize_t>(out.size[3])});
        // The copy takes total() floats in one block, so the matrix must be continuous float32
        // with exactly 1 x 4 planes. For planes of 640 x 960 that is 2,457,600 values, or
        // 9,830,400 bytes, which fills the new array exactly.
        std::memcpy(result.mutable_data(), out.data, out.total() * sizeof(float));
        return result;
      },
      py::arg("current"), py::arg("background"), py::arg("arena"));
  m.def(
      "_dark_component_area",
      [image2d](const py::object& current, const py::object& background, const py::sequence& box) {
        const py::array c = image2d(current), b = image2d(background);
        // The box is checked after both images have been converted, so when several arguments are
        // wrong the image error is the one the caller sees.
        if (py::len(box) != 4) throw py::value_error("a box has four values");
        std::array<double, 4> values{};
        for (int k = 0; k < 4; ++k) values[k] = py::float_(box[k]);
        cv::Mat c8 = binding::mat_view(c), b8 = binding::mat_view(b);
        return dark_component_area(c8, b8, values);
      },
      py::arg("current"), py::arg("background"), py::arg("box"));
}

// Decoding a well's body from the network's map, and its skeleton.
void bind_well_decoding(py::module_& m) {
  m.attr("BODY_THRESHOLD") = BODY_THRESHOLD;
  m.def(
      "_decode_well",
      [](const py::object& probability, const py::sequence& box, double threshold) {
        // The holder is declared before the planes, so it is destroyed after them and no plane is
        // left pointing at freed memory.
        std::vector<py::array> keep;
        const ProbabilityPlanes planes = map_planes(probability, keep);
        return binding::to_python(decode_well(planes, box_values(box), threshold));
      },
      py::arg("probability"), py::arg("box"), py::kw_only(), py::arg("threshold") = BODY_THRESHOLD);
  // This works as the image helper for the network input does, except that int16 and uint16 masks
  // are not in the list and are therefore widened to float64.
  auto any_mask = [](const py::object& o) {
    py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("ascontiguousarray")(o);
    // The view changes only how the bytes are read, so a boolean mask reaches the C++ code as 0
    // and 1 in the same buffer.
    if (a.dtype().kind() == 'b') a = a.attr("view")(np.attr("uint8"));
    else if (!(a.dtype().equal(py::dtype::of<std::uint8_t>()) || a.dtype().equal(py::dtype::of<float>()) ||
               a.dtype().equal(py::dtype::of<double>()) || a.dtype().equal(py::dtype::of<std::int32_t>())))
      a = a.attr("astype")(np.attr("float64"));
    if (a.ndim() != 2) throw py::value_error("mask must be two-dimensional");
    return a;
  };
  m.def(
      "_thin_binary_mask",
      [any_mask](const py::object& mask) {
        const py::array a = any_mask(mask);
        return binding::to_array(thin_binary_mask(binding::mat_view(a)));
      },
      py::arg("mask"));
  m.def(
      "_skeleton_endpoints",
      [any_mask](const py::object& body) {
        const py::array a = any_mask(body);
        // The path comes back in the order the skeleton code gives it, and that order is kept in
        // the Python list, so its first and last entries are the ends of the path.
        const auto [path, skeleton] = skeleton_endpoints(binding::mat_view(a));
        py::list points;
        for (const auto& p : path) points.append(py::make_tuple(p.x, p.y));
        return py::make_tuple(points, binding::to_array(skeleton));
      },
      py::arg("body"));
  m.def(
      "_body_span",
      [](const py::object& row) {
        // Read as the record's own lookup: a record without a contour is a KeyError.
        (void)row.attr("__getitem__")("contour");
        return body_span(binding::from_python(row));
      },
      py::arg("row"));
}

// The record's own tests, read as the dict's lookups before any image or the box
// is touched: a record not found (by its truth) or too short is handed back as
// it is, and a found record without a contour is the dict's KeyError.
bool head_guard_goes_on(const py::dict& row, double least_span, bool ambiguous_only) {
  // Truth is judged as Python judges it, so a found of 0 or None counts as lost, just like a
  // missing key. The key is tested first because indexing a missing one would raise.
  if (!row.contains("found") || !py::bool_(row["found"])) return false;
  (void)row.attr("__getitem__")("contour");
  // A span equal to the limit goes on: with a limit of 28, a span of 27.9 stops and 28.0
  // continues. The whole row is converted here, so a row turned away above need not be
  // convertible.
  if (body_span(binding::from_python(row)) < least_span) return false;
  if (!ambiguous_only) return true;
  // A missing thickness_decision is not an error. It means that the ambiguous-only guard has
  // nothing to settle, so the row goes back unchanged.
  if (!row.contains("thickness_decision")) return false;
  const py::object decision = row["thickness_decision"];
  // The comparison is Python's equality, so a decision that is None or not a string gives false
  // and does not raise.
  return decision.equal(py::str("ambiguous"));
}

void bind_head_guards(py::module_& m) {
  // The record is a dict: the corrected keys are written back into the caller's dict,
  // which is returned, as the guards expect.
  auto plane = [](const py::object& o) {
    py::module_ np = py::module_::import("numpy");
    py::array a = np.attr("ascontiguousarray")(o, np.attr("float32"));
    if (a.ndim() != 2) throw py::value_error("probability must be two-dimensional");
    return a;
  };
  m.def(
      "_thickness_head",
      [plane](const py::object& probability, const py::object& box, py::dict row) {
        // This test comes first on purpose: when it fails, neither the probability nor the box has
        // been looked at, so a lost row comes back even with None in their place.
        if (!head_guard_goes_on(row, 28, false)) return row;
        const py::array p = plane(probability);
        // Two records are kept: before stays as it was read, and the guard changes only r.
        // Comparing the two afterwards shows which keys the guard touched.
        const json::Value before = binding::from_python(row);
        json::Value r = before;
        // The box is declared as a plain object and borrowed as a sequence only here. Declaring it
        // as a sequence in the signature would make pybind11 reject a bad box even for rows that
        // return early.
        thickness_head(binding::mat_view(p), box_values(py::reinterpret_borrow<py::sequence>(box)), r);
        write_back(row, before, r);
        // The py::dict argument is a handle to the caller's dict, so the object returned is the
        // very one passed in, already changed in place.
        return row;
      },
      py::arg("probability"), py::arg("box"), py::arg("row"));
  m.def(
      "_rescue_dark_thick_head",
      [plane](const py::object& probability, const py::object& box, py::dict row, const py::object& current,
              const py::object& background) {
        // This guard asks for a longer body than the thickness guard, 40 against 28, and goes on
        // only when an earlier decision was recorded as ambiguous. It therefore has to run on a
        // row that already carries thickness_decision.
        if (!head_guard_goes_on(row, 40, true)) return row;
        const py::array p = plane(probability);
        py::module_ np = py::module_::import("numpy");
        // The frames are cast to int16 here, while the ring and flash guards below take uint8. The
        // element type of the matrix follows the array, so this cast decides what the guard reads.
        const py::array c = np.attr("ascontiguousarray")(current, np.attr("int16"));
        const py::array b = np.attr("ascontiguousarray")(background, np.attr("int16"));
        const json::Value before = binding::from_python(row);
        json::Value r = before;
        rescue_dark_thick_head(binding::mat_view(p), box_values(py::reinterpret_borrow<py::sequence>(box)), r,
                               binding::mat_view(c), binding::mat_view(b));
        write_back(row, before, r);
        return row;
      },
      py::arg("probability"), py::arg("box"), py::arg("row"), py::arg("current"), py::arg("background"));
  m.def(
      "_ring_guarded_decode",
      [](const py::object& probability, const py::sequence& box, const py::object& current,
         const py::object& background) {
        // No record is passed in here. The guarded decoders start from the map and return a new
        // record, so there is nothing to write back and the image arguments are always converted.
        std::vector<py::array> keep;
        const ProbabilityPlanes planes = map_planes(probability, keep);
        py::module_ np = py::module_::import("numpy");
        const py::array c = np.attr("ascontiguousarray")(current, np.attr("uint8"));
        const py::array b = np.attr("ascontiguousarray")(background, np.attr("uint8"));
        return binding::to_python(
            ring_guarded_decode(planes, box_values(box), binding::mat_view(c), binding::mat_view(b)));
      },
      py::arg("probability"), py::arg("box"), py::arg("current"), py::arg("background"));
  m.def(
      "_flash_guarded_decode",
      [](const py::object& probability, const py::sequence& box, const py::object& current,
         const py::object& background) {
        // As in the ring-guarded variant, the slices must live until the decoder has returned,
        // since the planes are only views of them.
        std::vector<py::array> keep;
        const ProbabilityPlanes planes = map_planes(probability, keep);
        py::module_ np = py::module_::import("numpy");
        const py::array c = np.attr("ascontiguousarray")(current, np.attr("uint8"));
        const py::array b = np.attr("ascontiguousarray")(background, np.attr("uint8"));
        return binding::to_python(
            flash_guarded_decode(planes, box_values(box), binding::mat_view(c), binding::mat_view(b)));
      },
      py::arg("probability"), py::arg("box"), py::arg("current"), py::arg("background"));
}

void bind_central_well_mask(py::module_& m) {
  // Python keeps its own 16-entry cache of read-only boolean arrays over the
  // C++ masks, so a repeated size returns the identical object.
  m.attr("_central_mask_cache") = py::module_::import("collections").attr("OrderedDict")();
  m.def(
      "_central_well_mask",
      [](int width, int height) -> py::object {
        // The module and its cache are looked up on each call and not captured, so a cache
        // replaced from Python takes effect at once. The import name must match the name in
        // PYBIND11_MODULE.
        py::module_ self = py::module_::import("larva_plate_runtime");
        py::object cache = self.attr("_central_mask_cache");
        // The order of the pair matters: (960, 640) and (640, 960) are two entries.
        const py::tuple key = py::make_tuple(width, height);
        if (cache.contains(key)) {
          // A hit moves to the end, so the front of the dict is always the size that has gone
          // unused the longest. Without this step the eviction below would go by age of creation.
          cache.attr("move_to_end")(key);
          return cache[key];
        }
        const auto mask = central_well_mask(width, height);
        // The conversion to bool makes a new array, so the cached object does not share memory
        // with the C++ mask, and any nonzero mask value becomes True.
        py::array out = binding::to_array(*mask).attr("astype")(py::module_::import("numpy").attr("bool_"));
        // All callers asking for this size share one array. If it were writable, one caller's
        // change would show up in everyone's later masks.
        out.attr("flags").attr("writeable") = false;
        cache[key] = out;
        // The new entry is added first and the oldest dropped afterwards, so the seventeenth
        // distinct size pushes out one entry and sixteen remain. A caller that still holds the
        // evicted array keeps it, but a later request for that size builds a new object.
        if (py::len(cache) > 16) cache.attr("popitem")(py::arg("last") = false);
        return out;
      },
      py::arg("width"), py::arg("height"));
}

// Background sample frames, ghost suppression and the padded grey frames.
void bind_background_samples(py::module_& m) {
  m.attr("BACKGROUND_WINDOW_SECONDS") = BACKGROUND_WINDOW_SECONDS;
  m.attr("BACKGROUND_SAMPLES") = BACKGROUND_SAMPLES;
  m.attr("BACKGROUND_SIGMA") = BACKGROUND_SIGMA;
  m.attr("BACKGROUND_QUANTILE") = BACKGROUND_QUANTILE;
  m.attr("FULL_VIDEO_BACKGROUND_SAMPLES") = FULL_VIDEO_BACKGROUND_SAMPLES;
  m.def(
      "_background_sample_indices",
      [](std::int64_t frame, std::int64_t count, double fps, int samples) {
        return int32_array(background_sample_indices(frame, count, fps, samples));
      },
      py::arg("frame"), py::arg("count"), py::arg("fps"), py::arg("samples") = BACKGROUND_SAMPLES);
  m.def(
      "_suppress_background_ghosts",
      [](const py::object& local) {
        py::module_ np = py::module_::import("numpy");
        // The stack is cast to uint8 before it is cut up, so one pixel is one byte in everything
        // that follows.
        py::array a = np.attr("ascontiguousarray")(local, np.attr("uint8"));
        if (a.ndim() != 3) throw py::value_error("local backgrounds must be an A x H x W array");
        std::vector<py::array> keep;
        std::vector<cv::Mat> planes;
        for (py::ssize_t i = 0; i < a.shape(0); ++i) {
          // A slice along the first axis of a packed array is itself packed, so this call normally
          // makes no copy and the plane points into the stack.
          keep.push_back(np.attr("ascontiguousarray")(a[py::int_(i)]));
          planes.push_back(binding::mat_view(keep.back()));
        }
        const auto cleaned = suppress_background_ghosts(planes);
        py::array_t<std::uint8_t> out({a.shape(0), a.shape(1), a.shape(2)});
        // Since a pixel is one byte, total() counts both pixels and bytes. With planes of 640 x
        // 960 each takes 614,400 bytes, so plane 2 starts at byte 1,228,800. The copy relies on
        // the cleaned planes being continuous and having the count and size of the input planes.
        for (std::size_t i = 0; i < cleaned.size(); ++i)
          std::memcpy(out.mutable_data() + i * cleaned[i].total(), cleaned[i].data, cleaned[i].total());
        return out;
      },
      py::arg("local_backgrounds"));
  m.def(
      "_normalized_quantile",
      [](const py::object& current, const py::list& samples, const py::sequence& box) {
        const py::array c = gray_array(current);
        std::vector<py::array> keep;
        std::vector<cv::Mat> frames;
        for (const auto& s : samples) {
          // Each sample is checked and converted on its own and then held in keep, because the
          // conversion may have made a new array that nothing else owns.
          keep.push_back(gray_array(py::reinterpret_borrow<py::object>(s)));
          frames.push_back(binding::mat_view(keep.back()));
        }
        const auto b = box_values(box);
        // The cast cuts towards zero and does not round, so an edge at 10.9 becomes 10 and one at
        // -0.5 becomes 0.
        const Box integer{static_cast<std::int32_t>(b[0]), static_cast<std::int32_t>(b[1]),
                          static_cast<std::int32_t>(b[2]), static_cast<std::int32_t>(b[3])};
        return binding::to_array(normalized_quantile(binding::mat_view(c), frames, integer));
      },
      py::arg("current"), py::arg("samples"), py::arg("box"));
  m.def(
      "_read_padded_gray",
      [](const py::object& capture, std::int64_t index, const FrameTransform& t) {
        // The reader wraps the caller's Python capture object, so the GIL is kept for the whole
        // call, unlike in _infer, which works on plain matrices.
        binding::PyCaptureReader reader(capture);
        return binding::to_array(read_padded_gray(reader, index, t));
      },
      py::arg("capture"), py::arg("index"), py::arg("transform"));
}

// The per-well and master backgrounds and the exposure correction.
void bind_background_models(py::module_& m) {
  m.def(
      "_prepare_backgrounds",
      [](const py::object& capture, std::int64_t total, double fps, const FrameTransform& t, const py::object& boxes,
         std::int64_t well_count) {
        binding::PyCaptureReader reader(capture);
        const Backgrounds b = prepare_backgrounds(reader, total, fps, t, box_list(boxes), well_count);
        // The shape is fixed to the canvas size, so every background has to be a one-byte plane of
        // exactly CANVAS_HEIGHT x CANVAS_WIDTH. With no backgrounds the array has a first axis of
        // zero and the loop does nothing.
        py::array_t<std::uint8_t> stacked({static_cast<py::ssize_t>(b.backgrounds.size()),
                                           static_cast<py::ssize_t>(CANVAS_HEIGHT),
                                           static_cast<py::ssize_t>(CANVAS_WIDTH)});
        for (std::size_t i = 0; i < b.backgrounds.size(); ++i) {
          // A matrix that is a window into a larger one has gaps between its rows. Cloning packs
          // the rows together, which the single block copy below needs.
          const cv::Mat plane = b.backgrounds[i].isContinuous() ? b.backgrounds[i] : b.backgrounds[i].clone();
          std::memcpy(stacked.mutable_data() + i * plane.total(), plane.data, plane.total());
        }
        // The sample indices go back as a list of Python ints, while the anchors go back as an
        // int32 array, so the two are not interchangeable for a caller.
        py::list samples;
        for (const auto index : b.sample_indices) samples.append(py::int_(index));
        return py::make_tuple(int32_array(b.anchors), stacked, binding::to_array(b.master), samples);
      },
      py::arg("capture"), py::arg("total"), py::arg("fps"), py::arg("transform"), py::arg("boxes"),
      py::arg("well_count"));
  m.def(
      "_nearest_anchor",
      [](std::int64_t frame, const py::object& anchors) {
        py::module_ np = py::module_::import("numpy");
        py::array a = np.attr("ascontiguousarray")(anchors, np.attr("int32"));
        const auto* d = static_cast<const std::int32_t*>(a.data());
        // The anchors are copied into a vector on each call. size() counts all elements, so an
        // array with more than one axis is read flattened, row after row.
        return nearest_anchor(frame, std::vector<std::int32_t>(d, d + a.size()));
      },
      py::arg("frame"), py::arg("anchors"));
  m.def(
      "_shifted_master_background",
      [](const py::object& current, const py::object& baseline, const py::object& master, const py::object& boxes) {
        py::module_ np = py::module_::import("numpy");
        // Only the current frame is taken as float32; the baseline and the master are cast to
        // uint8. Fractions in the current frame survive, while those in the other two are cut off.
        const py::array c = np.attr("ascontiguousarray")(current, np.attr("float32"));
        const py::array b = gray_array(baseline), ms = gray_array(master);
        return binding::to_array(shifted_master_background(binding::mat_view(c), binding::mat_view(b),
                                                           binding::mat_view(ms), box_list(boxes)));
      },
      py::arg("current"), py::arg("baseline"), py::arg("master"), py::arg("boxes"));
  m.def(
      "_normalize_exposure",
      [](const py::object& current, const py::object& background, const py::object& boxes) -> py::object {
        const py::array c = gray_array(current), b = gray_array(background);
        const cv::Mat in = binding::mat_view(c);
        // The structured result holds the image and the shift. An image that still points at the
        // input's buffer is the sign that nothing was corrected, which is why the input matrix has
        // a name and is compared by address below.
        auto [image, shift] = normalize_exposure(in, binding::mat_view(b), box_list(boxes));
        // No correction hands back the caller's own array, as the frame loop expects.
        if (image.data == in.data) return py::make_tuple(current, 0.0);
        // A corrected image is a uint8 array made from the result. In the uncorrected case the
        // caller's object goes back untouched, even if it had another type and was converted only
        // for the calculation.
        return py::make_tuple(binding::to_array(image), shift);
      },
      py::arg("current"), py::arg("background"), py::arg("boxes"));
}

// The pose fields of a decoded row.
void bind_pose_rows(py::module_& m) {
  m.def(
      "_project_head_to_contour",
      [](py::dict row) {
        const json::Value before = binding::from_python(row);
        json::Value r = before;
        project_head_to_contour(r);
        const bool moved = r.contains("head") && r.at("head") != before.at("head");
        // The old head has to be fetched before write_back runs, because that call replaces
        // row["head"] with the projected point. For a head of (10, 20) moved to [12, 19], this
        // object is still the tuple (10, 20), and it is stored last so that it wins over a
        // converted copy under the same key.
        py::object old_head = moved ? py::object(row["head"]) : py::none();
        write_back(row, before, r);
        // The old head is kept as the caller's own value (a tuple stays a tuple).
        if (moved) row["head_before_contour_projection"] = old_head;
        return row;
      },
      py::arg("row"));
  m.def(
      "_pose_fields",
      [](const py::object& row) {
        json::Value record = binding::from_python(row);
        // A found record without its points fails as the record's own lookup does.
        if (record.is_object() && record.contains("found") && py::bool_(row.attr("__getitem__")("found")))
          for (const char* key : {"head", "center", "tail"}) (void)row.attr("__getitem__")(key);
        // For a row that was not found, the point lookups above are skipped, so such a row may
        // lack head, center and tail.
        return binding::to_python(pose_fields(record));
      },
      py::arg("row"));
  m.def(
      "_bbox_from_contour",
      [](const py::object& row) {
        const auto b = bbox_from_contour(binding::from_python(row));
        return py::make_tuple(b[0], b[1], b[2], b[3]);
      },
      py::arg("row"));
}

// The plate network's session and one frame's inference.
void bind_inference(py::module_& m) {
  // The size and hash published to Python come from the same integrity record, so the two
  // constants always describe one model file.
  const auto& v57 = detection_core::product_model_integrity().fry_plate_pose_v57;
  m.attr("MODEL_BYTES") = v57.bytes;
  m.attr("MODEL_SHA256") = v57.sha256;
  using Session = onnx::InferenceSession;
  binding::add_inference_session(m,
                                 "A loaded network model that runs on the CPU or the GPU the inference library offers.")
      .def(py::init([](const py::object& path, py::object providers, int intra_op_num_threads) {
             // None and an empty list both reach from_file as an empty list, so Python callers
             // have no separate way to ask for no providers at all.
             std::vector<std::string> list;
             if (!providers.is_none()) list = providers.cast<std::vector<std::string>>();
             onnx::SessionOptions options;
             options.intra_op_num_threads = intra_op_num_threads;
             return Session::from_file(binding::path_text(path), options, list);
           }),
           py::arg("path"), py::arg("providers") = py::none(), py::arg("intra_op_num_threads") = 0);
  m.def(
      "_sigmoid_logits",
      [](const py::object& logits) {
        py::module_ np = py::module_::import("numpy");
        // ascontiguousarray makes a 0-d array 1-d; the map keeps the logits' own shape.
        const py::object shape = np.attr("shape")(logits);
        // An input of another type is converted to float32 here, and the result is float32 too,
        // whatever type the logits had.
        const py::array a = np.attr("ascontiguousarray")(logits, np.attr("float32"));
        // The values are laid out as one row of size() columns that points at the array without a
        // copy. The const_cast is there only because the matrix constructor takes a plain pointer;
        // the output goes to a separate matrix.
        const cv::Mat flat(1, static_cast<int>(a.size()), CV_32F, const_cast<void*>(a.data()));
        cv::Mat p;
        {
          // OpenCV's loops stay on this thread, as they do inside a run.
          const video::SerialOpenCv serial;
          p = sigmoid_logits(flat);
        }
        // The array is made with the shape recorded before flattening, so logits of shape (1, 4,
        // 640, 960) come back in that shape, and a scalar comes back without axes.
        py::array out = np.attr("empty")(shape, np.attr("float32"));
        // Empty logits skip the copy, since the result may then have no data to point at.
        // Otherwise the byte count is four times the number of logits.
        if (a.size() > 0) std::memcpy(out.mutable_data(), p.data, static_cast<std::size_t>(a.size()) * sizeof(float));
        return out;
      },
      py::arg("logits"));
  m.def(
      "_infer",
      [](Session& session, const std::string& input_name, const py::object& current, const py::object& background,
         const py::object& arena, const py::object& boxes, double exposure_shift) {
        // All Python objects are read and converted here, while the GIL is held. The named arrays
        // outlive the unlocked block, so the views used inside it stay valid.
        const py::array c = gray_array(current), b = gray_array(background), a = gray_array(arena);
        const std::vector<Box> wells = box_list(boxes);
        // The records are plain C++ values declared outside the block, so they can be filled
        // without the GIL and turned into Python objects once it is held again.
        std::vector<json::Value> records;
        {
          // Other Python threads can run during the inference. Nothing inside this block may
          // create, copy or drop a Python object.
          py::gil_scoped_release release;
          // OpenCV's loops stay on this thread, as they do inside a run.
          const video::SerialOpenCv serial;
          records = infer(session, input_name, binding::mat_view(c), binding::mat_view(b), binding::mat_view(a), wells,
                          exposure_shift);
        }
        py::list out;
        for (const auto& r : records) out.append(binding::to_python(r));
        return out;
      },
      py::arg("session"), py::arg("input_name"), py::arg("current"), py::arg("background"), py::arg("arena"),
      py::arg("boxes"), py::arg("exposure_shift"));
  // The selected list holds the callers' own row objects. Values are read with
  // Python's own int() and float(), so a caller's text "16" or an area past
  // the 64-bit range counts as Python counts it, and a value neither accepts
  // raises the interpreter's own error.
  m.def(
      "_select_guarded_fallback",
      [](const py::list& baseline, const py::list& candidate) {
        // This follows Python's "row.get(key) or 0": a missing key, None, an empty string and 0
        // all give the integer 0. The value is left a Python object so that its conversion stays
        // Python's.
        const auto number_or_zero = [](const py::object& row, const char* key) -> py::object {
          py::object value = row.attr("get")(key);
          return py::bool_(value) ? value : py::int_(0);
        };
        const auto plausible = [&](const py::object& row) {
          if (!py::bool_(row.attr("get")("found"))) return false;
          // Python's int() cuts fractions, so an area of 16.9 counts as 16 before it is compared
          // with the minimum.
          const py::int_ area(number_or_zero(row, "body_area_px"));
          // The comparison is made between Python ints, so an area too large for a C++ integer
          // cannot overflow. The call gives 1 for true, 0 for false and -1 for an error, which is
          // why the result is kept as an int and tested for a negative value first.
          const int below =
              PyObject_RichCompareBool(area.ptr(), py::int_(static_cast<long long>(FALLBACK_MIN_AREA)).ptr(), Py_LT);
          if (below < 0) throw py::error_already_set();
          if (below) return false;
          // A confidence exactly at the minimum is accepted, as is an area exactly at its minimum,
          // because both tests reject only smaller values.
          if (py::float_(number_or_zero(row, "body_confidence")).cast<double>() < FALLBACK_MIN_CONFIDENCE) return false;
          // A row without head_off_body passes, because get returns None and None is false.
          return !py::bool_(row.attr("get")("head_off_body"));
        };
        py::list selected;
        std::size_t accepted = 0;
        // The rows are paired by position and the longer list is cut to the shorter: five baseline
        // rows and four candidates give four results.
        const std::size_t n = std::min(py::len(baseline), py::len(candidate));
        for (std::size_t i = 0; i < n; ++i) {
          const py::object first = baseline[i], second = candidate[i];
          // A baseline row that was found always wins, and its candidate is then not read at all.
          // With a baseline of found, lost, lost and candidates that are plausible, plausible,
          // implausible, the result is baseline, candidate, baseline and accepted is 1. A lost
          // baseline row stays in the list when its candidate fails, so positions are kept.
          const bool use = !py::bool_(first.attr("get")("found")) && plausible(second);
          selected.append(use ? second : first);
          accepted += use ? 1 : 0;
        }
        return py::make_tuple(selected, accepted);
      },
      py::arg("baseline"), py::arg("candidate"));
}

// Following heads between frames by optical flow.
void bind_head_flow(py::module_& m) {
  m.attr("FLOW_FORWARD_BACKWARD_LIMIT_PX") = FLOW_FORWARD_BACKWARD_LIMIT_PX;
  m.def(
      "_propagate",
      [](const py::object& previous, const py::object& current, const py::sequence& heads, const py::object& boxes) {
        const py::array a = gray_array(previous), b = gray_array(current);
        std::vector<Head> points;
        // A None head becomes an empty entry and is not skipped, so entry i of the points still
        // belongs to well i.
        for (const auto& h : heads) points.push_back(head_of(h));
        // Without a head nothing is tracked, and the boxes are not read.
        const bool any_head = std::any_of(points.begin(), points.end(), [](const Head& h) { return h.has_value(); });
        const std::vector<Box> wells = any_head ? box_list(boxes) : std::vector<Box>{};
        // The result is declared outside the unlocked block because its values are turned into
        // Python lists only after the GIL is held again.
        Propagation result;
        {
          // The two images were converted above and are held by a and b, so the flow needs no
          // Python call while the GIL is released.
          py::gil_scoped_release release;
          result = propagate(binding::mat_view(a), binding::mat_view(b), points, wells);
        }
        py::list flowed, errors;
        // The loop relies on flowed and errors having one entry per point. Points that were not
        // followed give None in both lists, so the lists stay aligned with the heads passed in.
        for (std::size_t i = 0; i < points.size(); ++i) {
          if (result.flowed[i]) {
            py::list xy;
            xy.append((*result.flowed[i])[0]);
            xy.append((*result.flowed[i])[1]);
            flowed.append(xy);
            // The error is read without a test of its own, so every flowed point must come with an
            // error value.
            errors.append(*result.errors[i]);
          } else {
            flowed.append(py::none());
            errors.append(py::none());
          }
        }
        return py::make_tuple(flowed, errors);
      },
      py::arg("previous"), py::arg("current"), py::arg("heads"), py::arg("boxes"));
  m.def(
      "_point_on_body",
      [](const py::object& point, const py::object& row, double tolerance) {
        const Head p = head_of(point);
        // A missing point or a lost row is answered before the row is converted, so a lost row
        // without an outline gives False and no error.
        if (!p || !py::bool_(row.attr("get")("found"))) return false;
        return point_on_body(p, binding::from_python(row), tolerance);
      },
      py::arg("point"), py::arg("row"), py::arg("tolerance") = POINT_ON_BODY_TOLERANCE);
}

// Choosing each frame's head anchor.
void bind_head_anchors(py::module_& m) {
  m.attr("MIN_ANCHOR_STEP_PX") = MIN_ANCHOR_STEP_PX;
  m.attr("MAX_ANCHOR_STEP_PX") = MAX_ANCHOR_STEP_PX;
  m.attr("ANCHOR_SPAN_FRACTION") = ANCHOR_SPAN_FRACTION;
  // (head, source, boundary, gate); a flowed head is handed back as the caller's own object.
  auto answer_tuple = [](const AnchorAnswer& a, const py::object& flowed) {
    py::object head = py::none();
    // The flag is tested ahead of the coordinates, so a flowed head goes back as the same tuple,
    // list or array that came in. Any other head becomes a new two-element list, and no head
    // becomes None.
    if (a.head_is_flowed) head = flowed;
    else if (a.head) {
      py::list xy;
      xy.append((*a.head)[0]);
      xy.append((*a.head)[1]);
      head = xy;
    }
    // A missing gate becomes None, which keeps it apart from a gate of 0.0.
    return py::make_tuple(head, a.source, a.boundary, a.gate ? py::object(py::float_(*a.gate)) : py::none());
  };
  auto found_row = [](const py::object& row) {
    // Only a found row's fields are read; a lost row need not convert.
    if (!py::bool_(row.attr("get")("found"))) return json::Value{{"found", false}};
    // Read as the record's own lookups: a found row without its head or
    // outline is a KeyError, the head looked up first.
    (void)row.attr("__getitem__")("head");
    (void)row.attr("__getitem__")("contour");
    return binding::from_python(row);
  };
  m.def(
      "_v55_anchor",
      [answer_tuple, found_row](const py::object& row, const py::object& flowed, const py::object& prior) {
        // The flowed point is used twice: as coordinates for the choice and as the original object
        // for the reply.
        return answer_tuple(v55_anchor(found_row(row), head_of(flowed), head_of(prior)), flowed);
      },
      py::arg("row"), py::arg("flowed"), py::arg("prior"));
  m.def(
      "choose_motion_guarded_anchor",
      [answer_tuple, found_row](const py::object& row, const py::object& flowed, const py::object& prior,
                                const py::object& prior_motion) {
        // The previous motion is passed through head_of like a position, so it too is an [x, y]
        // pair or None when there is none yet.
        return answer_tuple(
            choose_motion_guarded_anchor(found_row(row), head_of(flowed), head_of(prior), head_of(prior_motion)),
            flowed);
      },
      py::arg("row"), py::arg("flowed"), py::arg("prior"), py::arg("prior_motion"),
      "Chooses the larva's head anchor for this frame from the pose row, the optical-flow point flowed and the "
      "previous head, refusing an instant reversal of the previous motion. Returns (head, source, whether it lies on "
      "the boundary, gate).");
  m.def(
      "_reject_instant_reversal",
      [](const py::sequence& answer, const py::object& prior, const py::object& prior_motion) -> py::object {
        if (py::len(answer) != 4) throw py::value_error("an anchor answer has four fields");
        AnchorAnswer a;
        // The tuple's fields are read in the order answer_tuple writes them: head, source,
        // boundary, gate.
        a.head = head_of(answer[0]);
        a.source = py::str(answer[1]);
        a.boundary = py::bool_(answer[2]);
        if (!answer[3].is_none()) a.gate = py::float_(answer[3]);
        const AnchorAnswer out = reject_instant_reversal(a, head_of(prior), head_of(prior_motion));
        // An answer that was not changed goes back as the same Python object, so callers can test
        // it by identity.
        if (out == a) return answer;
        // Only the source and the boundary flag come from the new answer. Head and gate are the
        // caller's own objects, so their types are not altered by the round trip.
        return py::make_tuple(answer[0], out.source, out.boundary, answer[3]);
      },
      py::arg("answer"), py::arg("prior"), py::arg("prior_motion"));
  m.def(
      "_local_body_radii",
      [](const py::object& row, const py::sequence& points) {
        std::vector<std::array<double, 2>> list;
        for (const auto& p : points) {
          // None is a valid head elsewhere but not a body point, so the empty case is turned into
          // an error on the next line and not passed over.
          const Head h = head_of(py::reinterpret_borrow<py::object>(p));
          if (!h) throw py::value_error("a body point is an [x, y] pair");
          list.push_back(*h);
        }
        return local_body_radii(binding::from_python(row), list);
      },
      py::arg("row"), py::arg("points"));
}

// The preview picture of a frame's tracks.
void bind_track_preview(py::module_& m) {
  m.def(
      "_render_track_preview",
      [](const py::object& image, const py::sequence& wells, const py::sequence& rows, const py::sequence& heads,
         long long frame_index) {
        const py::array g = gray_array(image);
        std::vector<Box> boxes;
        for (const auto& w : wells) {
          // The box is copied out of the well, so the vector does not depend on the Python objects
          // afterwards.
          const auto b = w.cast<const Well&>().box;
          boxes.push_back({b[0], b[1], b[2], b[3]});
        }
        std::vector<json::Value> records;
        // Only the members the drawing reads are taken, and nothing of a row whose larva was not found.
        for (const auto& r : rows) {
          // The row's get method is fetched once and used for each key, so a missing member comes
          // as None and does not raise.
          const py::object get = py::reinterpret_borrow<py::object>(r).attr("get");
          json::Value record = json::Value::object();
          // The found value decides by its Python truth. For a lost row it is overwritten with a
          // plain false, so the drawing code never sees forms such as None or 0, and contour,
          // center and tail are not even looked up.
          const py::object found = get("found");
          record["found"] = binding::from_python(found);
          if (py::bool_(found))
            for (const char* key : {"contour", "center", "tail"}) record[key] = binding::from_python(get(key));
          else record["found"] = false;
          records.push_back(std::move(record));
        }
        std::vector<Head> points;
        for (const auto& h : heads) points.push_back(head_of(py::reinterpret_borrow<py::object>(h)));
        return binding::to_array(render_track_preview(binding::mat_view(g), boxes, records, points, frame_index));
      },
      py::arg("gray"), py::arg("wells"), py::arg("rows"), py::arg("heads"), py::arg("frame_index"));
}

// The model and runtime the tracks name, and the public names.
void bind_model_identity(py::module_& m) {
  m.attr("MODEL_ID") = detection_core::FRY_PLATE_POSE_V57_ID;
  m.attr("MODEL_FILENAME") = detection_core::FRY_PLATE_POSE_V57_MODEL_FILE;
  m.attr("MODEL_ARCHITECTURE") = "shared_detail_context_v25_narrow_three_domain_v39";
  m.attr("RUNTIME_VERSION") = RUNTIME_VERSION;
  m.attr("DECODER_ID") = DECODER_ID;
  m.attr("SCIENTIFIC_PROFILE_ID") = "fry-plate-individual-v1";
  m.attr("FRAME_PREPROCESSING_ID") = FRAME_PREPROCESSING_ID;
  m.attr("FRAME_PREPROCESSING_ENCODER") = "libx264_veryfast_crf16_yuv420p_v1";
  m.attr("VALIDATED_FFMPEG_VERSION_PREFIX") = validated_ffmpeg_version_prefix();
  // This list governs only a star import. The classes, the other constants and the names with a
  // leading underscore can still be reached as attributes of the module.
  m.attr("__all__") =
      py::list(py::make_tuple("DECODER_ID", "MODEL_BYTES", "MODEL_FILENAME", "MODEL_ID", "MODEL_SHA256",
                              "RUNTIME_VERSION", "choose_motion_guarded_anchor", "run_fry_plate_v57_tracking"));
}

// Re-encoding the video onto the canvas with the validated FFmpeg.
void bind_prepared_video(py::module_& m) {
  py::class_<PreparedVideo>(
      m, "PreparedVideo",
      "A plate video re-encoded onto the detector's canvas: its path, the source's and its own SHA-256, the FFmpeg "
      "version, filter graph and encoder used, and whether it came from the cache.")
      .def(py::init([](const py::object& path, std::string source_sha256, std::string prepared_sha256,
                       std::string ffmpeg_version, std::string filter_graph, std::string encoder, bool cache_hit) {
             // The fields are filled by position, and five of them are strings, so a swapped pair
             // would compile without complaint. The order has to match the struct and the argument
             // names below.
             return PreparedVideo{binding::path_text(path),
                                  std::move(source_sha256),
                                  std::move(prepared_sha256),
                                  std::move(ffmpeg_version),
                                  std::move(filter_graph),
                                  std::move(encoder),
                                  cache_hit};
           }),
           py::arg("path"), py::arg("source_sha256"), py::arg("prepared_sha256"), py::arg("ffmpeg_version"),
           py::arg("filter_graph"), py::arg("encoder"), py::arg("cache_hit"))
      // The prepared video as a path object, as the cache folder joined with its name gives it.
      .def_property_readonly("path",
                             [](const PreparedVideo& v) { return py::module_::import("pathlib").attr("Path")(v.path); })
      .def_readonly("source_sha256", &PreparedVideo::source_sha256)
      .def_readonly("prepared_sha256", &PreparedVideo::prepared_sha256)
      .def_readonly("ffmpeg_version", &PreparedVideo::ffmpeg_version)
      .def_readonly("filter_graph", &PreparedVideo::filter_graph)
      .def_readonly("encoder", &PreparedVideo::encoder)
      .def_readonly("cache_hit", &PreparedVideo::cache_hit)
      .def("__eq__",
           [](const PreparedVideo& a, const py::object& b) -> py::object {
             if (!py::isinstance<PreparedVideo>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const PreparedVideo&>());
           })
      .def("__hash__",
           [](const PreparedVideo& v) {
             // All seven fields take part, including cache_hit, so the same video made afresh and
             // taken from the cache will normally have different hashes.
             return py::hash(py::make_tuple(v.path, v.source_sha256, v.prepared_sha256, v.ffmpeg_version,
                                            v.filter_graph, v.encoder, v.cache_hit));
           })
      .def("__repr__", [](const PreparedVideo& v) {
        auto text = [](const std::string& s) { return py::repr(py::str(s)).cast<std::string>(); };
        // The path is shown as a pathlib object, so on a POSIX system the text reads
        // PosixPath('...') and not a bare string, in line with what the path property returns.
        const std::string path = py::repr(py::module_::import("pathlib").attr("Path")(v.path)).cast<std::string>();
        return "PreparedVideo(path=" + path + ", source_sha256=" + text(v.source_sha256) +
               ", prepared_sha256=" + text(v.prepared_sha256) + ", ffmpeg_version=" + text(v.ffmpeg_version) +
               ", filter_graph=" + text(v.filter_graph) + ", encoder=" + text(v.encoder) +
               ", cache_hit=" + (v.cache_hit ? "True" : "False") + ")";
      });
  m.def(
      "_sha256", [](const py::object& path) { return sha256_file_hex(binding::path_text(path)); }, py::arg("path"));
  m.def("_exact_filter_graph", &exact_filter_graph, py::arg("transform"));
  m.def(
      "_supports_libx264", [](const py::object& e) { return supports_libx264(binding::path_text(e)); },
      py::arg("executable"));
  m.def(
      "_ffmpeg_version", [](const py::object& e) { return ffmpeg_version(binding::path_text(e)); },
      py::arg("executable"));
  m.def(
      "_resolve_exact_ffmpeg",
      [](const py::object& task) {
        const auto r = resolve_exact_ffmpeg(binding::from_python(task));
        return py::make_tuple(r.first, r.second);
      },
      py::arg("task_data"));
  m.def(
      "_prepare_exact_detector_video",
      [](const py::object& source, const FrameTransform& t, const py::object& task, const py::object& v2_root,
         const py::object& cancelled) {
        // The last member starts empty, which stands for a run that cannot be cancelled. It is
        // filled only when the caller passes a callback.
        PrepareRequest rq{binding::path_text(source), t, binding::from_python(task), binding::path_text(v2_root), {}};
        if (!cancelled.is_none())
          rq.cancelled = [cancelled] {
            // The callback runs while the GIL is released for the preparation, so it has to take
            // the lock back before it touches any Python object. The lock is given up again when
            // the callback returns.
            py::gil_scoped_acquire gil;
            // The answer is judged by Python truth, so a callback that returns None lets the work
            // go on.
            return py::bool_(cancelled()).cast<bool>();
          };
        // The release is declared after the request, so it ends first on the way out. The GIL is
        // therefore held again when the request drops its reference to the callback, which would
        // otherwise change a reference count without the lock.
        py::gil_scoped_release release;
        return prepare_exact_detector_video(rq);
      },
      py::kw_only(), py::arg("source"), py::arg("transform"), py::arg("task_data"), py::arg("v2_root"),
      py::arg("cancelled"));
}

// The manifest written beside each well's track.
void bind_manifest(py::module_& m) {
  m.def(
      "_write_manifest",
      [](const py::object& path, const py::object& task, const Well& well, const py::object& track_path, double fps,
         std::int64_t frame_count, std::string provider, std::string model_sha256, std::int64_t valid_frames,
         std::vector<std::int64_t> anchors, std::vector<std::int64_t> samples, const py::object& counts,
         const FrameTransform& transform, const py::object& prepared, double detector_fps) {
        // The input is built by position, and several neighbours share a type, such as provider
        // and model hash or anchors and samples. Any change to the order of the fields in
        // ManifestInput has to be repeated here.
        ManifestInput in{binding::from_python(task),
                         well,
                         binding::path_text(track_path),
                         fps,
                         frame_count,
                         std::move(provider),
                         std::move(model_sha256),
                         valid_frames,
                         std::move(anchors),
                         std::move(samples),
                         binding::from_python(counts),
                         transform,
                         prepared_of(prepared),
                         detector_fps};
        write_manifest(binding::path_text(path), in);
      },
      py::arg("path"), py::kw_only(), py::arg("task"), py::arg("well"), py::arg("track_path"), py::arg("fps"),
      py::arg("frame_count"), py::arg("provider"), py::arg("model_sha256"), py::arg("valid_frames"),
      py::arg("background_anchors"), py::arg("full_video_samples"), py::arg("counts"), py::arg("transform"),
      py::arg("prepared"), py::arg("detector_fps"));
}

void bind_run(py::module_& m) {
  m.def(
      "run_fry_plate_v57_tracking",
      [](const py::object& task, const py::object& v2_root, const py::object& fish_root, const py::object& progress,
         const py::object& cancelled, const py::object& preview_frame) {
        // Every Python argument is gathered into one request before the run starts, so the run
        // itself takes only that request.
        RunRequest rq = binding::plate_run_request(task, v2_root, fish_root, progress, cancelled, preview_frame);
        // The lambda refers to the local request, which lives until the run has returned. Only
        // then is the result turned into Python objects, outside run_unlocked.
        return binding::to_python(binding::run_unlocked([&] { return run_fry_plate_v57_tracking(rq); }));
      },
      py::kw_only(), py::arg("task_data"), py::arg("v2_root"), py::arg("fish_root"), py::arg("progress") = py::none(),
      py::arg("cancelled") = py::none(), py::arg("preview_frame") = py::none(),
      "Tracks the larvae of a plate video with the plate network: finds the wells, builds backgrounds, decodes each "
      "well's pose per frame and writes one track per well. progress, cancelled and preview_frame are optional "
      "callbacks. Returns the run's result dict.");
}

// The track files and their rows.
void bind_track_records(py::module_& m) {
  binding::add_track_writer(m);
  m.def(
      "_safe_identifier", [](const std::string& value) { return track_file::safe_identifier(value); },
      py::arg("value"));
  m.def(
      "_variant_id",
      [](const std::string& source_video_id, const Well& well, long long count) {
        // Only the id of the well is used, so wells that differ in name, shape or box but share an
        // id get the same variant for the same video and count.
        return track_file::variant_id(source_video_id, well.id, count);
      },
      py::arg("source_video_id"), py::arg("well"), py::arg("count"));
  m.def("_utc_now", [] { return time::utc_iso_python(); });
  m.def(
      "_track_record",
      [](std::int64_t frame_index, double fps, const FrameTransform& transform, const Well& well, const py::object& row,
         const py::object& head, std::string source, bool boundary, std::int64_t segment_id, std::optional<double> gate,
         std::optional<double> flow_error, std::string provider, std::string model_sha256,
         std::string scientific_profile_id) {
        // The fields are listed in the order of TrackRecordInput. Head, gate and flow error may
        // each be None, which arrives as an empty optional and not as zero.
        TrackRecordInput in{frame_index,
                            fps,
                            transform,
                            well,
                            binding::from_python(row),
                            head_of(head),
                            std::move(source),
                            boundary,
                            segment_id,
                            gate,
                            flow_error,
                            std::move(provider),
                            std::move(model_sha256),
                            std::move(scientific_profile_id)};
        // This record goes through literal_to_python, whereas the other results in these bindings
        // use to_python, so the two converters should not be swapped without checking the values
        // that reach Python.
        return binding::literal_to_python(track_record(in));
      },
      py::kw_only(), py::arg("frame_index"), py::arg("fps"), py::arg("transform"), py::arg("well"), py::arg("row"),
      py::arg("head"), py::arg("source"), py::arg("boundary"), py::arg("segment_id"), py::arg("gate"),
      py::arg("flow_error"), py::arg("provider"), py::arg("model_sha256"), py::arg("scientific_profile_id"));
}

}  // namespace

// The name given here must match the built extension's file name, and _central_well_mask imports
// the module by this same name to find its cache.
PYBIND11_MODULE(larva_plate_runtime, m) {
  m.doc() =
      "Plate-larva tracking with the V57 plate network: detector canvas, backgrounds, per-well poses and one track per "
      "well.";
  binding::add_version(m);

  register_errors(m);
  binding::add_os_error_translator();
  // An FFmpeg program that cannot be started fails as subprocess fails to start it.
  py::register_local_exception_translator([](std::exception_ptr p) {
    // The translator is registered as local, so it handles only exceptions raised by functions of
    // this module, and pybind11 tries it before the global ones.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const proc::SpawnError& e) {
      // A code of 0 carries no system error to report, so the exception is thrown on and left to
      // the remaining translators.
      if (e.code() == 0) throw;
      // Python builds the error from errno and picks the class to fit: ENOENT becomes
      // FileNotFoundError and EACCES becomes PermissionError, each with the program's name as its
      // filename. The code is set directly before the call so that nothing in between can
      // overwrite it.
      errno = e.code();
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.program().c_str());
    }
  });
  // The transform and the well are registered before the functions that take them, so that
  // pybind11 can write their Python names into those functions' signatures and not the raw C++
  // type names.
  bind_frame_transform(m);
  bind_well(m);
  bind_plate_geometry(m);
  bind_network_input(m);
  bind_well_decoding(m);
  bind_head_guards(m);
  bind_central_well_mask(m);
  bind_background_samples(m);
  bind_background_models(m);
  bind_pose_rows(m);
  bind_inference(m);
  bind_head_flow(m);
  bind_head_anchors(m);
  bind_track_preview(m);
  bind_model_identity(m);
  bind_prepared_video(m);
  bind_manifest(m);
  bind_run(m);
  bind_track_records(m);
}
