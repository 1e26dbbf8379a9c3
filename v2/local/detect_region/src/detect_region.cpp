/*
 * Cuts the detector's image out of a frame and records where it came from. Loose option values are
 * first unpacked and converted with Python-like errors, then the box is clamped to the frame with
 * saturating arithmetic, and only then does OpenCV touch pixels. extract_detect_region tries the
 * circle first, then the rectangle, then falls back to the whole frame. The left and top it
 * returns are the offsets that map_xywh adds to a box found in the crop. The functions keep no
 * state between calls; a buffer is reused only through the caller's image.
 */
#include "detect_region/detect_region.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/pytype.h"
#include "base/pyvalue.h"
#include "base/text.h"
#include "common/argparse.h"
#include "common/py_error.h"

namespace zorvela::detect_region {

namespace {

using zorvela::py::type_name;

// int(v) with the interpreter's error kinds.
std::int64_t to_int(const json::Value& v) {
  try {
    return pyerr::int_of(v);
  } catch (const pyerr::Error& e) {
    // Any kind other than the two named ones is reported as Overflow.
    const auto kind = e.kind() == "TypeError"    ? ConversionError::Kind::Type
                      : e.kind() == "ValueError" ? ConversionError::Kind::Value
                                                 : ConversionError::Kind::Overflow;
    throw ConversionError(kind, e.what());
  }
}

double to_float(const json::Value& v) {
  if (auto d = py::to_float(v)) return *d;
  if (v.is_string())
    throw ConversionError(ConversionError::Kind::Value,
                          "could not convert string to float: " + argparse::python_str_repr(v.get<std::string>()));
  throw ConversionError(ConversionError::Kind::Type,
                        "float() argument must be a string or a real number, not '" + type_name(v) + "'");
}

// Tuple unpacking of exactly n values, with the interpreter's messages.
const json::Value& unpack(const json::Value& v, std::size_t n) {
  // The count is tested before the mapping case, so a dict of the wrong size gets the count
  // message and one of the right size a Type error. Once this returns, indices 0 to n-1 are valid;
  // the result is v itself, not a copy.
  if (!v.is_array() && !v.is_object())
    throw ConversionError(ConversionError::Kind::Type, "cannot unpack non-iterable " + type_name(v) + " object");
  if (v.size() > n) throw std::invalid_argument("too many values to unpack (expected " + std::to_string(n) + ")");
  if (v.size() < n)
    throw std::invalid_argument("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                std::to_string(v.size()) + ")");
  if (v.is_object()) throw ConversionError(ConversionError::Kind::Type, "cannot unpack a mapping of values");
  return v;
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which limit
  // was passed.
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Subtracting a negative b can only overflow upwards and a positive b only downwards.
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t mul_sat(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

// Needs rows and cols of at least 1 and then yields a box of at least one pixel inside the frame.
// With 640 columns, x=-20 and w=100 give left 0 and right 80; x=700 and w=50 give left 639 and
// right 640. A zero or negative width also leaves one column.
std::array<std::int64_t, 4> clamp_box(std::int64_t rows, std::int64_t cols, std::int64_t x, std::int64_t y,
                                      std::int64_t w, std::int64_t h) {
  const std::int64_t left = std::min(std::max<std::int64_t>(0, x), cols - 1);
  const std::int64_t top = std::min(std::max<std::int64_t>(0, y), rows - 1);
  // Far edges from the unclamped corner: a box starting outside is cut, not shifted.
  const std::int64_t right = std::min(std::max(left + 1, add_sat(x, w)), cols);
  const std::int64_t bottom = std::min(std::max(top + 1, add_sat(y, h)), rows);
  return {left, top, right, bottom};
}

// str(shape or "rect").strip().lower() == "circle"; only that word matters.
bool is_circle_word(const json::Value& shape) {
  if (!shape.is_string()) return false;  // no other value's text reads "circle"
  return text::iequals(text::py_strip(shape.get_ref<const std::string&>()), "circle");
}

// Half the int range leaves headroom: the sum or difference of two such values, such as centre and
// radius, still fits an int.
int to_cv_int(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::max() / 2));
}

}  // namespace

std::array<double, 4> DetectRegionTransform::map_xywh(const json::Value& xywh) const {
  const auto& v = unpack(xywh, 4);
  return map_xywh(to_float(v[0]), to_float(v[1]), to_float(v[2]), to_float(v[3]));
}

std::array<std::int64_t, 4> _clamped_box(const cv::Mat& frame, const json::Value& x, const json::Value& y,
                                         const json::Value& width, const json::Value& height) {
  return clamp_box(frame.rows, frame.cols, to_int(x), to_int(y), to_int(width), to_int(height));
}

DetectRegionTransform extract_detect_region(const cv::Mat& frame, cv::Mat& image, const DetectRegionOptions& options,
                                            int frame_ndim) {
  if (frame_ndim != 3 || frame.dims != 2 || frame.rows < 1 || frame.cols < 1) throw std::invalid_argument(kFrameError);

  // A circle shape without a circle value falls through to the rectangle, and a circle value under
  // another shape word is ignored. The rectangle path below does not look at the shape at all.
  if (!options.circle.is_null() && py::truthy(options.shape) && is_circle_word(options.shape)) {
    const auto& c = unpack(options.circle, 3);
    const std::int64_t cx = to_int(c[0]), cy = to_int(c[1]);
    // A zero or negative radius counts as 1.
    const std::int64_t radius = std::max<std::int64_t>(1, to_int(c[2]));
    // Circle (30, 80, 50) in a 640x480 frame starts at (-20, 30) with side 100, so the box is 0,
    // 30, 80, 130 and the crop is 80x100.
    const auto [left, top, right, bottom] = clamp_box(frame.rows, frame.cols, sub_sat(cx, radius), sub_sat(cy, radius),
                                                      mul_sat(2, radius), mul_sat(2, radius));
    const cv::Rect roi(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                       static_cast<int>(bottom - top));
    cv::Mat mask = cv::Mat::zeros(roi.height, roi.width, CV_8UC1);
    // The centre is taken relative to the clamped corner, so a disc cut by the frame's edge keeps
    // its true place: in that example it sits at (30, 50) of the mask.
    cv::circle(mask, cv::Point(to_cv_int(sub_sat(cx, left)), to_cv_int(sub_sat(cy, top))), to_cv_int(radius),
               cv::Scalar(255), -1, cv::LINE_8, 0);
    // Converted only on this path, so an unusable neutral value raises nothing for rectangles or
    // full frames. The range is 0 to 255 for every element type: 300 becomes 255.
    const std::int64_t level = std::min<std::int64_t>(255, std::max<std::int64_t>(0, to_int(options.neutral_value)));
    // The frame is read once, inside the region: the neutral image takes the disc's pixels.
    // It is filled as one channel so that frames of more than four channels work too.
    cv::Mat result(roi.height, roi.width * frame.channels(), CV_MAKETYPE(frame.depth(), 1),
                   cv::Scalar(static_cast<double>(level)));
    // Only the header changes: 240 single-channel columns become 80 columns of three channels.
    result = result.reshape(frame.channels(), roi.height);
    // The size and type already match the region, so copyTo keeps this buffer and the neutral fill
    // survives outside the mask.
    frame(roi).copyTo(result, mask);
    image = std::move(result);
    return {left, top, right - left, bottom - top, "circle"};
  }
  if (!options.rectangle.is_null()) {
    const auto& r = unpack(options.rectangle, 4);
    const auto [left, top, right, bottom] = _clamped_box(frame, r[0], r[1], r[2], r[3]);
    const cv::Mat view = frame(cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                                        static_cast<int>(bottom - top)));
    if (options.rectangle_as_view) {
      // No pixels are copied, so the frame's memory has to outlive image.
      image = view;
      return {left, top, right - left, bottom - top, "rect"};
    }
    // A frame loop passes the same image every frame: its buffer is written
    // again when nothing else holds it, has the size and lies outside the frame.
    const bool reuse = image.u && image.u->refcount == 1 && image.isContinuous() && image.size() == view.size() &&
                       image.type() == view.type() &&
                       (image.dataend <= frame.datastart || image.datastart >= frame.dataend);
    if (reuse) {
      view.copyTo(image);
    } else {
      // Assigning replaces only this header; other Mats that share the old buffer keep their
      // pixels.
      image = view.clone();
    }
    return {left, top, right - left, bottom - top, "rect"};
  }
  // Shares the frame's pixels, so writing to image afterwards would change the frame.
  image = frame;
  return {0, 0, frame.cols, frame.rows, "full_frame"};
}

}  // namespace zorvela::detect_region
