#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "common/binding.h"
#include "nn_image_helpers/nn_image_helpers.h"

namespace nh = zorvela::nn_image_helpers;
namespace binding = zorvela::binding;
namespace py = pybind11;

namespace {

double position(py::handle value) { return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>(); }

// An image this module's own sum takes: an array of two or three axes whose
// element type OpenCV has.
bool own_image(py::handle img) {
  if (!py::isinstance<py::array>(img)) return false;
  const auto array = py::reinterpret_borrow<py::array>(img);
  if (array.ndim() != 2 && !(array.ndim() == 3 && array.shape(2) >= 1 && array.shape(2) <= CV_CN_MAX)) return false;
  const auto dt = array.dtype();
  for (const py::dtype& t :
       {py::dtype::of<std::uint8_t>(), py::dtype::of<std::int8_t>(), py::dtype::of<std::uint16_t>(),
        py::dtype::of<std::int16_t>(), py::dtype::of<std::int32_t>(), py::dtype::of<float>(), py::dtype::of<double>()})
    if (dt.equal(t)) return true;
  return false;
}

py::object adjust(py::object img, double brightness, double contrast) {
  const int b = nh::brightness_offset(brightness), c = nh::contrast_offset(contrast);
  // At the neutral positions the caller's own object comes back, whatever it is.
  if (b == 0 && c == 0) return img;
  if (own_image(img)) {
    auto array = py::array::ensure(img, py::array::c_style);
    return binding::to_array(nh::BrightnessContrast_controller(binding::mat_view(array), brightness, contrast));
  }
  // Any other input (a 1-D or 4-D array, int64 values, a scalar, a list) is
  // OpenCV's own to take or refuse, with its conversions and its error.
  py::object add_weighted = py::module_::import("cv2").attr("addWeighted");
  py::object cal = img;
  if (b != 0) {
    const auto w = nh::brightness_weights(b);
    cal = add_weighted(img, w.alpha, img, 0, w.gamma);
  }
  if (c != 0) {
    const auto w = nh::contrast_weights(c);
    cal = add_weighted(cal, w.alpha, cal, 0, w.gamma);
  }
  return cal;
}

std::filesystem::path own_folder(py::module_& m) {
  auto file = m.attr("__file__").cast<std::string>();
  return std::filesystem::weakly_canonical(std::filesystem::absolute(file)).parent_path();
}

}  // namespace

PYBIND11_MODULE(nn_image_helpers, m) {
  m.doc() = "Brightness and contrast helpers of the neural-network trackers";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const nh::DivisionByZero& e) {
      PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const nh::ReferenceImageMissing& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    }
  });

  m.def(
      "BrightnessContrast_controller",
      [](py::object img, py::object brightness, py::object contrast) {
        return adjust(img, position(brightness), position(contrast));
      },
      py::arg("img"), py::arg("brightness") = 255, py::arg("contrast") = 127,
      "img with the brightness (trackbar position 0 to 510, 255 unchanged) and contrast (0 to 254, 127 unchanged) "
      "adjustments applied: a new image when one was made, else img itself (never changed).");
  m.def(
      "BrightnessContrast",
      [](py::object frame, py::object) {
        const int b = cv::getTrackbarPos(nh::BRIGHTNESS_TRACKBAR, nh::WINDOW_NAME);
        const int c = cv::getTrackbarPos(nh::CONTRAST_TRACKBAR, nh::WINDOW_NAME);
        return adjust(frame, b, c);
      },
      py::arg("frame"), py::arg("brightness") = 0,
      "frame adjusted by the positions of the Brightness and Contrast trackbars of the Tracking window (which must "
      "exist); the second argument is not used. Returns the adjusted image.");
  // The image library's refusal of bytes that hold no image: an OSError.
  m.attr("UnidentifiedImageError") =
      py::module_::import("builtins")
          .attr("type")("UnidentifiedImageError", py::make_tuple(py::handle(PyExc_OSError)),
                        py::dict(py::arg("__module__") = "nn_image_helpers",
                                 py::arg("__doc__") = "Raised by loadimg for a file that holds no image it can read."));
  m.def(
      "loadimg",
      [m](py::object img_path) mutable {
        std::string text;
        if (!img_path.is_none()) text = binding::path_text(img_path);
        const auto path = nh::reference_image_path(text, own_folder(m));
        py::print("Loading img " + path.string());
        // Read and identified as the image utility does: the file opened by
        // Python (its OSError when it cannot be), the bytes decoded in memory,
        // and bytes that hold no image refused in the image library's words.
        py::bytes data = py::module_::import("pathlib").attr("Path")(path.string()).attr("read_bytes")();
        cv::Mat image = nh::reference_image_from_bytes(data.cast<std::string>());
        if (image.empty()) {
          py::object stream = py::module_::import("io").attr("BytesIO")(data);
          const std::string text = "cannot identify image file " + py::repr(stream).cast<std::string>();
          PyErr_SetString(m.attr("UnidentifiedImageError").ptr(), text.c_str());
          throw py::error_already_set();
        }
        return binding::to_array(image);
      },
      py::arg("img_path") = py::none(),
      "Loads the reference image at img_path (None or empty: imgfish.png beside the module) at 180 x 180 in RGB order, "
      "printing the path; a missing file raises.");
  binding::add_version(m);
}
