/*
 * Brings video frames and a task's arena list onto one fixed-size 8-bit grey canvas.
 * frame_transform settles scale and margins from the source size; the grey conversions and
 * parse_geometry then take that same transform, so pixels and well boxes share coordinates. A
 * frame goes from a VideoReader through read_padded_gray and frame_to_canvas_gray_into to its
 * canvas. Refused sizes and arenas throw InvalidValue or a Python-style value error, while
 * unreadable frames or frames of another size throw std::runtime_error.
 */
#include "larva_plate_runtime/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/whole_number.h"
#include "common/json_path.h"
#include "common/py_error.h"
#include "common/pyrepr.h"
#include "common/video_file.h"
#include "common/wanted_frames.h"

namespace zorvela::larva_plate {

namespace {

// Reads a video by path. A failed open does not throw here: it shows only in opened(), which
// open_video tests before handing the reader out.
class CaptureReader : public VideoReader {
 public:
  explicit CaptureReader(const std::string& path) { capture_.open(path, kForwardGrabs); }
  bool opened() const { return capture_.opened(); }
  bool seek(std::int64_t frame) override { return capture_.seek(frame); }
  bool read(cv::Mat& bgr) override { return capture_.read(bgr); }
  double frame_count() const override { return capture_.get(cv::CAP_PROP_FRAME_COUNT); }
  double fps() const override { return capture_.get(cv::CAP_PROP_FPS); }
  double width() const override { return capture_.get(cv::CAP_PROP_FRAME_WIDTH); }
  double height() const override { return capture_.get(cv::CAP_PROP_FRAME_HEIGHT); }

 private:
  static constexpr std::int64_t kForwardGrabs = 24;
  video::FrameSeekCapture capture_;
};

// A text holds a decimal number or integer: float() and int() alone would also
// read digit-group underscores.
bool underscored(const json::Value& v) {
  return v.is_string() && v.get_ref<const std::string&>().find('_') != std::string::npos;
}

// A missing key counts as 0, so a rect without a width or height gets past this point and fails
// the size test in parse_geometry.
double rect_value(const json::Value& rect, const char* key) {
  if (!rect.contains(key)) return 0.0;
  const json::Value& v = rect.at(key);
  if (underscored(v))
    throw pyerr::value_error("could not convert string to float: " + pyrepr::repr_str(v.get<std::string>()));
  return pyerr::float_of(v);
}

// The check comes before the rounding because NaN and infinity have no integer to round to. Halves
// go to the even neighbour: 10.5 gives 10 and 11.5 gives 12.
std::int64_t round_coordinate(double v) {
  pyerr::check_roundable(v);
  return round_half_even_int(v);
}

}  // namespace

std::string task_text(const json::Value& v) { return pyrepr::str(pyrepr::from_json(v)); }

// A source that fits the canvas is never enlarged: it keeps scale 1 and sits at the top left, with
// its margin on the right and below. A larger one shrinks by the smaller of the two ratios, so
// both sides fit, and is centred; an odd margin of 5 gives offset 2 and leaves 3 on the far side.
FrameTransform frame_transform(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) throw InvalidValue("fry_plate_source_geometry_invalid");
  if (width <= CANVAS_WIDTH && height <= CANVAS_HEIGHT)
    return {width, height, CANVAS_WIDTH, CANVAS_HEIGHT, 1.0, width, height, 0, 0};
  const double scale = std::min(static_cast<double>(CANVAS_WIDTH) / static_cast<double>(width),
                                static_cast<double>(CANVAS_HEIGHT) / static_cast<double>(height));
  // The upper bound keeps rounding from passing the canvas edge, and the lower one leaves a very
  // thin picture at least one pixel for cv::resize.
  const std::int64_t rw = std::max<std::int64_t>(
      1, std::min<std::int64_t>(CANVAS_WIDTH, round_half_even_int(static_cast<double>(width) * scale)));
  const std::int64_t rh = std::max<std::int64_t>(
      1, std::min<std::int64_t>(CANVAS_HEIGHT, round_half_even_int(static_cast<double>(height) * scale)));
  return {width, height, CANVAS_WIDTH, CANVAS_HEIGHT, scale, rw, rh, (CANVAS_WIDTH - rw) / 2, (CANVAS_HEIGHT - rh) / 2};
}

cv::Mat to_canvas_gray(const cv::Mat& gray, const FrameTransform& t) {
  cv::Mat canvas;
  to_canvas_gray_into(gray, t, canvas);
  return canvas;
}

void to_canvas_gray_into(const cv::Mat& gray, const FrameTransform& t, cv::Mat& canvas) {
  if (gray.dims != 2 || gray.channels() != 1 || gray.rows != t.source_height || gray.cols != t.source_width)
    throw std::runtime_error("Zoza-larva plate source geometry changed during decoding");
  // This header shares gray's pixels. The resize and the depth conversion below run only when size
  // or type must change, so each allocates a new buffer and the caller's gray stays as it was.
  cv::Mat picture = gray;
  if (t.scale != 1.0)
    cv::resize(gray, picture, cv::Size(static_cast<int>(t.resized_width), static_cast<int>(t.resized_height)), 0, 0,
               cv::INTER_LANCZOS4);
  if (picture.depth() != CV_8U) picture.convertTo(picture, CV_8U);
  const int rows = static_cast<int>(t.canvas_height), cols = static_cast<int>(t.canvas_width);
  // The buffer is reused only when this header is its sole owner; otherwise a canvas someone kept
  // from an earlier frame would be overwritten.
  if (!(canvas.u && canvas.u->refcount == 1 && canvas.isContinuous() && canvas.rows == rows && canvas.cols == cols &&
        canvas.type() == CV_8UC1 && !canvas.isSubmatrix()))
    canvas = cv::Mat(rows, cols, CV_8U);
  const cv::Rect inside(static_cast<int>(t.offset_x), static_cast<int>(t.offset_y), picture.cols, picture.rows);
  // Only the margin around the picture is cleared: the picture covers the rest.
  if (inside != cv::Rect(0, 0, cols, rows)) canvas.setTo(0);
  // The region already has the picture's size and 8-bit type, so copyTo writes into the canvas;
  // with another type it would allocate a separate buffer and leave the canvas unfilled.
  picture.copyTo(canvas(inside));
}

bool canvas_is_picture(const FrameTransform& t) {
  return t.scale == 1.0 && t.resized_width == t.canvas_width && t.resized_height == t.canvas_height &&
         t.offset_x == 0 && t.offset_y == 0;
}

namespace {

void check_source_size(const cv::Mat& frame, const FrameTransform& t) {
  if (frame.dims != 2 || frame.rows != t.source_height || frame.cols != t.source_width)
    throw std::runtime_error("Zoza-larva plate source geometry changed during decoding");
}

}  // namespace

void frame_to_canvas_gray_into(const cv::Mat& frame, const FrameTransform& t, cv::Mat& grey, cv::Mat& canvas) {
  if (frame.type() == CV_8UC3 && canvas_is_picture(t)) {
    // This shortcut bypasses to_canvas_gray_into and its size check, so the size is tested here.
    check_source_size(frame, t);
    // The conversion writes the canvas's own buffer only when nobody else holds it.
    if (canvas.u && (canvas.u->refcount > 1 || canvas.isSubmatrix())) canvas.release();
    cv::cvtColor(frame, canvas, cv::COLOR_BGR2GRAY);
    return;
  }
  // A one-channel frame is taken as grey and shared without a copy. A frame of two or four
  // channels takes the same branch and is refused by the channel check in to_canvas_gray_into.
  if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  else grey = frame;
  to_canvas_gray_into(grey, t, canvas);
}

// Failure has two forms: a refused picture throws, and a file that does not open returns null,
// which the caller must test.
std::unique_ptr<VideoReader> open_video(const std::string& path) {
  // A picture OpenCV's reader would convert past its planes' ends.
  if (auto refusal = video::cropped_picture_refusal(path)) throw std::runtime_error(*refusal);
  auto reader = std::make_unique<CaptureReader>(path);
  if (!reader->opened()) return nullptr;
  return reader;
}

cv::Mat read_padded_gray(VideoReader& capture, std::int64_t index, const FrameTransform& transform) {
  cv::Mat frame;
  return read_padded_gray(capture, index, transform, frame);
}

cv::Mat read_padded_gray(VideoReader& capture, std::int64_t index, const FrameTransform& transform, cv::Mat& frame) {
  capture.seek(index);  // the seek's own answer is not trusted; the read decides
  // The frame is decoded into the caller's buffer only when nobody else holds it.
  if (frame.u && frame.u->refcount > 1) frame.release();
  // An empty frame counts as a failed read even if the reader reports success. prepare_backgrounds
  // catches std::runtime_error to fall back from the video's last frame, so the exception type
  // matters.
  if (!capture.read(frame) || frame.empty())
    throw std::runtime_error("Could not read fish-larva plate frame " + std::to_string(index));
  cv::Mat grey, canvas;  // fresh: the canvas is the caller's to keep
  frame_to_canvas_gray_into(frame, transform, grey, canvas);
  return canvas;
}

// Row i of boxes and wells[i] describe the same arena, in task order. The arena mask is shared by
// the wells: it holds 255 inside them and does not tell which well a pixel belongs to.
PlateGeometry parse_geometry(const json::Value& task, const FrameTransform& transform) {
  json::Value arenas;
  if (task.is_object() && task.contains("tracking_arenas_json")) arenas = task.at("tracking_arenas_json");
  // The text's ints keep every digit, as json.loads reads them.
  if (arenas.is_string()) arenas = pyerr::loads_json_text(arenas.get<std::string>(), true);
  if (!arenas.is_array() || arenas.empty()) throw InvalidValue("fry_plate_top_requires_tracking_arenas");
  if (arenas.size() > 96) throw InvalidValue("fry_plate_top_supports_at_most_96_wells");
  PlateGeometry g;
  g.arena = cv::Mat::zeros(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8U);
  g.boxes = cv::Mat(static_cast<int>(arenas.size()), 4, CV_32S);
  const double sw = static_cast<double>(transform.source_width), sh = static_cast<double>(transform.source_height);
  for (std::size_t i = 0; i < arenas.size(); ++i) {
    const json::Value& entry = arenas[i];
    const std::string position = std::to_string(i + 1);
    if (!entry.is_object() || !entry.contains("rect") || !entry.at("rect").is_object())
      throw InvalidValue("fry_plate_top_tracking_arena_invalid");
    const json::Value& rect = entry.at("rect");
    const double x = rect_value(rect, "x"), y = rect_value(rect, "y");
    const double width = rect_value(rect, "width"), height = rect_value(rect, "height");
    // Rect values are percentages of the source: x 25 and width 10 on a source 1920 wide give
    // source columns 480 and 672 before the move to the canvas.
    const auto [cx0, cy0] = transform.source_to_canvas(x * sw / 100.0, y * sh / 100.0);
    const auto [cx1, cy1] = transform.source_to_canvas((x + width) * sw / 100.0, (y + height) * sh / 100.0);
    const std::int64_t x0 = std::max<std::int64_t>(0, round_coordinate(cx0));
    const std::int64_t y0 = std::max<std::int64_t>(0, round_coordinate(cy0));
    const std::int64_t x1 = std::min<std::int64_t>(CANVAS_WIDTH, round_coordinate(cx1));
    const std::int64_t y1 = std::min<std::int64_t>(CANVAS_HEIGHT, round_coordinate(cy1));
    // The test uses the clipped box, so arenas outside the canvas or with negative sizes fail too.
    // Past it, the corners lie within the canvas and fit 32 bits.
    if (x1 - x0 < 8 || y1 - y0 < 8) throw InvalidValue("fry_plate_top_tracking_arena_too_small");
    auto text_or = [&](const char* key, const std::string& fallback) {
      // Values Python counts as false, such as null, 0 or empty text, also take the fallback: the
      // third arena becomes "well-3".
      if (!entry.contains(key) || !py::truthy(entry.at(key))) return fallback;
      return task_text(entry.at(key));
    };
    Well w;
    w.source_shape = text_or("shape", "circle");
    w.id = text_or("id", "well-" + position);
    w.name = text_or("name", "Well " + position);
    if (entry.contains("grid") && entry.at("grid").is_object()) {
      const json::Value& grid = entry.at("grid");
      for (const auto& [key, field] : {std::pair{"row", &w.row}, std::pair{"column", &w.column}}) {
        if (!grid.contains(key)) continue;
        const json::Value& given = grid.at(key);
        if (underscored(given))
          throw pyerr::value_error("invalid literal for int() with base 10: " +
                                   pyrepr::repr_str(given.get<std::string>()));
        // The value stays a JSON whole number because plate_task_from_python can pass rows and
        // columns past 64 bits.
        auto value = json::whole_of(given);
        // int()'s own refusal, kind and text, for what cannot be read.
        if (!value)
          if (auto i = pyerr::int_of(given)) value = json::Value(*i);
        if (!value) throw pyerr::value_error("invalid literal for int() with base 10: " + task_text(given));
        *field = *value;
      }
    }
    w.box = {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1),
             static_cast<std::int32_t>(y1)};
    for (int k = 0; k < 4; ++k) g.boxes.at<std::int32_t>(static_cast<int>(i), k) = w.box[k];
    // A circle is drawn as the ellipse filling its box, so an unequal box still fits. Edges 10 and
    // 21 give centre 15.5, rounded to 16, and half-axis 5.5, rounded to 6. Any other shape text
    // gets a rectangle.
    if (w.source_shape == "circle") {
      // Exact halves, rounded to even.
      const cv::Point center(static_cast<int>(round_half_even_int((x0 + x1) / 2.0)),
                             static_cast<int>(round_half_even_int((y0 + y1) / 2.0)));
      const cv::Size axes(static_cast<int>(round_half_even_int((x1 - x0) / 2.0)),
                          static_cast<int>(round_half_even_int((y1 - y0) / 2.0)));
      cv::ellipse(g.arena, center, axes, 0, 0, 360, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    } else {
      cv::rectangle(g.arena, cv::Point(static_cast<int>(x0), static_cast<int>(y0)),
                    cv::Point(static_cast<int>(x1), static_cast<int>(y1)), cv::Scalar(255), cv::FILLED, cv::LINE_8);
    }
    g.wells.push_back(std::move(w));
  }
  return g;
}

}  // namespace zorvela::larva_plate
