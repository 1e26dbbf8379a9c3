/*
 * Exposes the region cutting of detect_region to Python and carries pixels between NumPy arrays
 * and OpenCV without copying where the memory layout allows. extract turns the options into JSON
 * values, then views the frame as a Mat, lets dr::extract_detect_region cut it and hands the
 * result back as an array that owns its buffer. Element types that OpenCV lacks take a detour in
 * which only the geometry comes from OpenCV and NumPy moves the pixels. Each extraction returns a
 * pair of image and transform, and the transform's map_xywh later shifts detector boxes back to
 * the full frame.
 */
#include <opencv2/core.hpp>

#include "common/binding.h"
#include "detect_region/detect_region.h"

namespace py = pybind11;
namespace dr = zorvela::detect_region;
using zorvela::binding::from_python;

namespace {

// A loose option as a JSON value; other iterables are read as lists.
zorvela::json::Value loose(py::handle value) {
  // Strings and dicts are iterable too, but they must keep their own form: the shape is compared
  // as text, and a dict gets its own error when values are unpacked.
  if (value.is_none() || py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value) ||
      py::isinstance<py::str>(value) || py::isinstance<py::dict>(value) || py::isinstance<py::array>(value) ||
      !py::hasattr(value, "__iter__"))
    return from_python(value);
  return from_python(py::list(py::reinterpret_borrow<py::object>(value)));
}

// A NumPy array over the Mat's own buffer; the array keeps the Mat alive.
py::array adopt(cv::Mat image) {
  // The moved Mat lives on the heap until the capsule, passed below as the array's base, is
  // destroyed with the last array that uses it. The row stride comes from step[0], so rows with
  // padding are described correctly as well.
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

// A Mat over the frame's pixels. Row-strided views (a crop of a bigger frame)
// need no copy; only views whose pixels are not packed within a row are copied.
cv::Mat frame_view(py::array& array) {
  if (array.flags() & py::array::c_style) return zorvela::binding::mat_view(array);
  const auto item = array.itemsize();
  const auto channels = array.shape(2);
  // A crop 100 pixels wide from a uint8 frame of 640x3 has strides (1920, 3, 1): 1 == 1, 3 == 3
  // and 1920 >= 300, so it is viewed in place. A frame with its channels reversed has a last
  // stride of -1 and one flipped vertically a negative row stride; both are copied.
  if (array.strides(2) == item && array.strides(1) == item * channels && array.strides(0) > 0 &&
      array.strides(0) >= item * channels * array.shape(1)) {
    // Type from a one-pixel contiguous probe of the same dtype and channel count.
    py::array probe(array.dtype(), std::vector<py::ssize_t>{1, 1, channels});
    const int type = zorvela::binding::mat_view(probe).type();
    // This Mat only points at the array's memory and holds no reference to it, so the array must
    // outlive the Mat.
    return cv::Mat(static_cast<int>(array.shape(0)), static_cast<int>(array.shape(1)), type,
                   const_cast<void*>(array.data()), static_cast<std::size_t>(array.strides(0)));
  }
  // The copy replaces the caller's variable, which is why array is taken by reference: the copy
  // has to stay alive as long as the returned Mat points into it.
  array = py::module_::import("numpy").attr("ascontiguousarray")(array).cast<py::array>();
  return zorvela::binding::mat_view(array);
}

// Element types OpenCV has a pixel type for.
bool has_pixel_type(const py::array& array) {
  const char kind = array.dtype().kind();
  const auto size = array.itemsize();
  // Accepts uint8, int8, uint16, int16, int32, float32 and float64. A bool has kind 'b' and
  // float16 has size 2, so both fail here.
  return ((kind == 'u' || kind == 'i') && size <= 2) || (kind == 'i' && size == 4) ||
         (kind == 'f' && size >= 4 && size <= 8);
}

// The region of a frame whose element type OpenCV has no pixel type for
// (bool, int64, uint32, float16, ...): the region is found on one-byte frames
// of the same size, then the crop and the mask are NumPy's, so the result
// keeps the frame's element type.
py::object extract_any_dtype(py::object frame, const py::array& array, const dr::DetectRegionOptions& options) {
  auto np = py::module_::import("numpy");
  const int rows = static_cast<int>(array.shape(0)), cols = static_cast<int>(array.shape(1));
  // Zeros with the caller's options: the region, and the neutral level outside a disc.
  cv::Mat level;
  // For a circle, level ends up 0 inside the disc and neutral outside, for example 0 and 114.
  auto transform = dr::extract_detect_region(cv::Mat(rows, cols, CV_8UC1, cv::Scalar(0)), level, options, 3);
  if (transform.shape == "full_frame") return py::make_tuple(frame, py::cast(std::move(transform)));
  py::object crop = array.attr("__getitem__")(py::make_tuple(py::slice(transform.y, transform.y + transform.height, 1),
                                                             py::slice(transform.x, transform.x + transform.width, 1)));
  // The slices give a view of the caller's frame, so without this copy the fill below would paint
  // into that frame.
  py::object out = np.attr("array")(crop);  // a copy, the caller's to draw on
  if (transform.shape == "circle") {
    // Ones with neutral 0: the disc.
    cv::Mat disc;
    // A second pass is needed because level alone cannot show the disc when the neutral value is
    // 0: inside and outside would both be 0. The other options are unchanged, so both passes cut
    // the same region.
    dr::DetectRegionOptions disc_options = options;
    disc_options.neutral_value = 0;
    dr::extract_detect_region(cv::Mat(rows, cols, CV_8UC1, cv::Scalar(1)), disc, disc_options, 3);
    // Drops the channel axis that adopt adds, so that the comparison gives a rows x cols mask,
    // which selects whole pixels of a three-axis array.
    auto plane = [](const cv::Mat& m) { return adopt(m.clone()).attr("reshape")(py::make_tuple(m.rows, m.cols)); };
    py::object outside = np.attr("equal")(plane(disc), 0);
    // One level per outside pixel, converted to the frame's type; for bool, 114 becomes True. The
    // extra axis below turns shape (n,) into (n, 1), which broadcasts over the channels.
    py::object fill = plane(level).attr("__getitem__")(outside).attr("astype")(array.dtype());
    out.attr("__setitem__")(outside, np.attr("expand_dims")(fill, 1));
  }
  return py::make_tuple(out, py::cast(std::move(transform)));
}

py::object extract(py::object frame, py::object shape, py::object rectangle, py::object circle,
                   py::object neutral_value) {
  if (!py::isinstance<py::array>(frame)) throw py::value_error(dr::kFrameError);
  py::array array = py::reinterpret_borrow<py::array>(frame);
  if (array.ndim() != 3 || array.shape(0) < 1 || array.shape(1) < 1) throw py::value_error(dr::kFrameError);
  // rectangle_as_view is not listed and stays false, so rectangle and circle results own their
  // pixels, as adopt needs.
  dr::DetectRegionOptions options{loose(shape), loose(rectangle), loose(circle), loose(neutral_value)};
  if (!has_pixel_type(array)) return extract_any_dtype(frame, array, options);
  // The view may point into array, so array has to stay in scope until the cut is done.
  const cv::Mat view = frame_view(array);
  cv::Mat image;
  auto transform = dr::extract_detect_region(view, image, options, static_cast<int>(array.ndim()));
  // On the full_frame path image is just a header over the input's pixels, which adopt could not
  // keep alive, so the caller gets the same Python object back.
  py::object out = transform.shape == "full_frame" ? frame : py::object(adopt(std::move(image)));
  return py::make_tuple(out, py::cast(std::move(transform)));
}

// Fast path for a tuple or list of exactly four exact floats, read through borrowed pointers
// without building JSON. With x=100 and y=50, (10.0, 20.0, 5.0, 6.0) becomes (110.0, 70.0, 5.0,
// 6.0). One int or float subclass among them sends the whole box down the loose path, which also
// reports wrong counts.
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
  // ConversionError derives from std::runtime_error, which pybind11 would otherwise turn into
  // RuntimeError. Other exceptions leave the rethrow uncaught and pass on to the next translator,
  // where std::invalid_argument becomes ValueError.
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

  py::class_<dr::DetectRegionTransform>(
      m, "DetectRegionTransform",
      "The detector's region of interest within a frame: maps boxes found in the crop back to full-frame coordinates.")
      .def(py::init([](std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, std::string shape) {
             return dr::DetectRegionTransform{x, y, width, height, std::move(shape)};
           }),
           py::arg("x"), py::arg("y"), py::arg("width"), py::arg("height"), py::arg("shape"))
      .def_property_readonly("x", [](const dr::DetectRegionTransform& t) { return t.x; })
      .def_property_readonly("y", [](const dr::DetectRegionTransform& t) { return t.y; })
      .def_property_readonly("width", [](const dr::DetectRegionTransform& t) { return t.width; })
      .def_property_readonly("height", [](const dr::DetectRegionTransform& t) { return t.height; })
      .def_property_readonly("shape", [](const dr::DetectRegionTransform& t) { return t.shape; })
      .def(
          "map_xywh",
          [](const dr::DetectRegionTransform& t, py::object xywh) {
            auto r = map_box(t, xywh);
            return py::make_tuple(r[0], r[1], r[2], r[3]);
          },
          py::arg("xywh"), "A box (x, y, width, height) found in the region, in full-frame coordinates, as a tuple.")
      .def("__eq__",
           [](const dr::DetectRegionTransform& a, py::object b) -> py::object {
             // NotImplemented lets Python ask the other operand, and if that declines too, ==
             // yields False instead of an error.
             if (!py::isinstance<dr::DetectRegionTransform>(b))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(a == b.cast<const dr::DetectRegionTransform&>());
           })
      .def("__hash__",
           [](const dr::DetectRegionTransform& t) {
             // Hashes the same five fields that == compares, so equal transforms hash alike; the
             // properties are read-only, which keeps the hash stable in a set or dict.
             return py::hash(py::make_tuple(t.x, t.y, t.width, t.height, t.shape));
           })
      .def("__repr__", [](const dr::DetectRegionTransform& t) {
        return "DetectRegionTransform(x=" + std::to_string(t.x) + ", y=" + std::to_string(t.y) +
               ", width=" + std::to_string(t.width) + ", height=" + std::to_string(t.height) +
               ", shape=" + py::repr(py::str(t.shape)).cast<std::string>() + ")";
      });

  // With the defaults alone there is neither rectangle nor circle, so the call returns the frame
  // itself with a "full_frame" transform.
  m.def("extract_detect_region", &extract, py::arg("frame"), py::kw_only(), py::arg("shape") = "rect",
        py::arg("rectangle") = py::none(), py::arg("circle") = py::none(), py::arg("neutral_value") = 114,
        "Return an arena-only detector image and its source-frame transform.");

  zorvela::binding::add_version(m);
}
