// The array conversions sit apart from the other helpers, so a module that
// never hands arrays across does not load OpenCV.
#include "common/binding.h"

namespace zorvela::binding {

namespace {

// The Mat type of the array's elements with c channels; ValueError for others.
int mat_type(const py::array& a, int channels) {
  int depth;
  // Compared by value: equal dtypes need not be the same object (arrays from pickle).
  auto dt = a.dtype();
  if (dt.equal(py::dtype::of<std::uint8_t>())) depth = CV_8U;
  else if (dt.equal(py::dtype::of<std::int8_t>())) depth = CV_8S;
  else if (dt.equal(py::dtype::of<std::uint16_t>())) depth = CV_16U;
  else if (dt.equal(py::dtype::of<std::int16_t>())) depth = CV_16S;
  else if (dt.equal(py::dtype::of<std::int32_t>())) depth = CV_32S;
  else if (dt.equal(py::dtype::of<float>())) depth = CV_32F;
  else if (dt.equal(py::dtype::of<double>())) depth = CV_64F;
  else throw py::value_error("unsupported array dtype");
  return CV_MAKETYPE(depth, channels);
}

// Rows and columns are the first two dimensions and channels the third: a uint8 array of shape
// (480, 640, 3) gives a 480 by 640 CV_8UC3. The Mat borrows the array's memory, so the array must
// outlive it, and a write through the Mat changes the array.
cv::Mat view_with_step(const py::array& a, std::size_t step) {
  const int type = [&] {
    if (a.ndim() == 2) return mat_type(a, 1);
    if (a.ndim() == 3 && a.shape(2) >= 1 && a.shape(2) <= CV_CN_MAX) return mat_type(a, static_cast<int>(a.shape(2)));
    throw py::value_error("array must have 2 or 3 dimensions");
  }();
  return cv::Mat(static_cast<int>(a.shape(0)), static_cast<int>(a.shape(1)), type, const_cast<void*>(a.data()), step);
}

}  // namespace

cv::Mat mat_view(const py::array& a) {
  if (!(a.flags() & py::array::c_style)) throw py::value_error("array must be C-contiguous");
  return view_with_step(a, cv::Mat::AUTO_STEP);
}

cv::Mat mat_view_rows(const py::array& a) {
  if ((a.flags() & py::array::c_style) || a.ndim() < 2 || a.ndim() > 3) return mat_view(a);
  // Gaps between rows are fine, gaps within a row are not. A uint8 crop of shape (10, 20, 3) from
  // an image 640 wide has strides (1920, 3, 1): pixel is 3, 1920 is at least 60, and the step
  // becomes 1920. A reversed axis has a negative stride and fails the test.
  const auto item = static_cast<py::ssize_t>(a.itemsize());
  const py::ssize_t pixel = a.ndim() == 3 ? a.shape(2) * item : item;
  const bool packed_rows = a.strides(1) == pixel && (a.ndim() == 2 || a.strides(2) == item) &&
                           a.strides(0) >= a.shape(1) * pixel && a.strides(0) % item == 0;
  // Such an array is not C-contiguous, so mat_view throws its ValueError.
  if (!packed_rows) return mat_view(a);
  return view_with_step(a, static_cast<std::size_t>(a.strides(0)));
}

py::array to_array(const cv::Mat& mat) {
  // The single memcpy below needs packed rows; a region of a larger Mat is cloned to get them.
  cv::Mat m = mat.isContinuous() ? mat : mat.clone();
  py::dtype dt;
  switch (m.depth()) {
    case CV_8U: dt = py::dtype::of<std::uint8_t>(); break;
    case CV_8S: dt = py::dtype::of<std::int8_t>(); break;
    case CV_16U: dt = py::dtype::of<std::uint16_t>(); break;
    case CV_16S: dt = py::dtype::of<std::int16_t>(); break;
    case CV_32S: dt = py::dtype::of<std::int32_t>(); break;
    case CV_32F: dt = py::dtype::of<float>(); break;
    case CV_64F: dt = py::dtype::of<double>(); break;
    default: throw py::value_error("unsupported Mat depth");
  }
  std::vector<py::ssize_t> shape{m.rows, m.cols};
  // A single channel adds no dimension: an array of shape (h, w, 1) taken through mat_view comes
  // back as (h, w).
  if (m.channels() > 1) shape.push_back(m.channels());
  py::array out(dt, shape);
  if (m.total() > 0) std::memcpy(out.mutable_data(), m.data, m.total() * m.elemSize());
  return out;
}

}  // namespace zorvela::binding
