#include <opencv2/core.hpp>

#include "common/binding.h"
#include "detect_region/detect_region.h"

namespace py = pybind11;
namespace dr = zorvela::detect_region;
using zorvela::binding::from_python;

namespace {

// A loose option as a JSON value; other iterables are read as lists.
zorvela::json::Value loose(py::handle value) {
  if (value.is_none() || py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value) ||
      py::isinstance<py::str>(value) || py::isinstance<py::dict>(value) || py::isinstance<py::array>(value) ||
      !py::hasattr(value, "__iter__"))
    return from_python(value);
  return from_python(py::list(py::reinterpret_borrow<py::object>(value)));
}

// A NumPy array over the Mat's own buffer; the array keeps the Mat alive.
py::array adopt(cv::Mat image) {
  auto* owner = new cv::Mat(std::move(image));
  py::capsule keep(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
  const auto item = static_cast<py::ssize_t>(owner->elemSize1());
  const auto channels = static_cast<py::ssize_t>(owner->channels());
  py::dtype dt;
  switch (owner->depth()) {
    case CV_8U: dt = py::dtype::of<std::uint8_t>(); break;
    case CV_8S: dt = py::dtype::of<std::int8_t>(); break;
    case CV_16U: dt = py::dtype::of<std::uint16_t>(); break;
    case CV_16S: dt = py::dtype::of<std::int16_t>(); break;
    case CV_32S: dt = py::dtype::of<std::int32_t>(); break;
    case CV_32F: dt = py::dtype::of<float>(); break;
    default: dt = py::dtype::of<double>(); break;
  }
  // Always rows x cols x channels: the frame had a channel axis, so has the result.
  return py::array(dt, {static_cast<py::ssize_t>(owner->rows), static_cast<py::ssize_t>(owner->cols), channels},
                   {static_cast<py::ssize_t>(owner->step[0]), channels * item, item}, owner->data, keep);
}

py::object extract(py::object frame, py::object shape, py::object rectangle, py::object circle,
                   py::object neutral_value) {
  if (!py::isinstance<py::array>(frame)) throw py::value_error(dr::kFrameError);
  py::array array = py::reinterpret_borrow<py::array>(frame);
  if (array.ndim() != 3 || array.shape(0) < 1 || array.shape(1) < 1) throw py::value_error(dr::kFrameError);
  if (!(array.flags() & py::array::c_style))
    array = py::module_::import("numpy").attr("ascontiguousarray")(array).cast<py::array>();
  const cv::Mat view = zorvela::binding::mat_view(array);
  dr::DetectRegionOptions options{loose(shape), loose(rectangle), loose(circle), loose(neutral_value)};
  cv::Mat image;
  auto transform = dr::extract_detect_region(view, image, options, static_cast<int>(array.ndim()));
  py::object out = transform.shape == "full_frame" ? frame : py::object(adopt(std::move(image)));
  return py::make_tuple(out, py::cast(std::move(transform)));
}

std::array<double, 4> map_box(const dr::DetectRegionTransform& t, py::handle xywh) {
  PyObject* o = xywh.ptr();
  if ((PyTuple_Check(o) || PyList_Check(o)) && PySequence_Fast_GET_SIZE(o) == 4) {
    PyObject** items = PySequence_Fast_ITEMS(o);
    bool plain = true;
    double v[4];
    for (int i = 0; i < 4 && plain; ++i) {
      if (PyFloat_CheckExact(items[i])) v[i] = PyFloat_AS_DOUBLE(items[i]);
      else plain = false;
    }
    if (plain) return t.map_xywh(v[0], v[1], v[2], v[3]);
  }
  return t.map_xywh(loose(xywh));
}

}  // namespace

PYBIND11_MODULE(detect_region, m) {
  m.doc() = "Detector region of interest.";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const dr::ConversionError& e) {
      PyObject* kind = e.kind() == dr::ConversionError::Kind::Type    ? PyExc_TypeError
                       : e.kind() == dr::ConversionError::Kind::Value ? PyExc_ValueError
                                                                      : PyExc_OverflowError;
      PyErr_SetString(kind, e.what());
    }
  });

  py::class_<dr::DetectRegionTransform>(m, "DetectRegionTransform")
      .def(py::init([](std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, std::string shape) {
             return dr::DetectRegionTransform{x, y, width, height, std::move(shape)};
           }),
           py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("shape"))
      .def_property_readonly("x", [](const dr::DetectRegionTransform& t) { return t.x; })
      .def_property_readonly("y", [](const dr::DetectRegionTransform& t) { return t.y; })
      .def_property_readonly("width", [](const dr::DetectRegionTransform& t) { return t.width; })
      .def_property_readonly("height", [](const dr::DetectRegionTransform& t) { return t.height; })
      .def_property_readonly("shape", [](const dr::DetectRegionTransform& t) { return t.shape; })
      .def("map_xywh", [](const dr::DetectRegionTransform& t, py::object xywh) {
             auto r = map_box(t, xywh);
             return py::make_tuple(r[0], r[1], r[2], r[3]);
           }, py::arg("xywh"))
      .def("__eq__", [](const dr::DetectRegionTransform& a, py::object b) -> py::object {
        if (!py::isinstance<dr::DetectRegionTransform>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<const dr::DetectRegionTransform&>());
      })
      .def("__hash__", [](const dr::DetectRegionTransform& t) {
        return py::hash(py::make_tuple(t.x, t.y, t.width, t.height, t.shape));
      })
      .def("__repr__", [](const dr::DetectRegionTransform& t) {
        return "DetectRegionTransform(x=" + std::to_string(t.x) + ", y=" + std::to_string(t.y) +
               ", width=" + std::to_string(t.width) + ", height=" + std::to_string(t.height) +
               ", shape=" + py::repr(py::str(t.shape)).cast<std::string>() + ")";
      });

  m.def("extract_detect_region", &extract, py::arg("frame"), py::kw_only(), py::arg("shape") = "rect",
        py::arg("rectangle") = py::none(), py::arg("circle") = py::none(), py::arg("neutral_value") = 114,
        "Return an arena-only detector image and its source-frame transform.");

  zorvela::binding::add_version(m);
}
