#pragma once
// The plate lane's fixed detector canvas, the mapping of source frames onto
// it, and the plate geometry (wells, well boxes, arena mask) on that canvas.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "common/wanted_frames.h"

namespace zorvela::larva_plate {

inline constexpr int CANVAS_WIDTH = 960;
inline constexpr int CANVAS_HEIGHT = 640;

// Raised for invalid values (the binding makes it ValueError); runtime
// failures are std::runtime_error.
struct InvalidValue : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A user's stop (InterruptedError in Python).
struct Interrupted : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A required file that is not there (FileNotFoundError in Python).
struct MissingFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A request to end the process (a console interrupt, an exit) raised by a
// caller's callback. It is no failure of the run, so the runs' clean-up lets
// it pass, and the binding raises the original again.
struct EndOfProcess {
  std::exception_ptr original;
};

// Python's str() of a task value: text unchanged, None, True/False, numbers,
// lists and maps as repr() writes them.
std::string task_text(const json::Value& v);

struct FrameTransform {
  std::int64_t source_width = 0, source_height = 0;
  std::int64_t canvas_width = CANVAS_WIDTH, canvas_height = CANVAS_HEIGHT;
  double scale = 1.0;
  std::int64_t resized_width = 0, resized_height = 0;
  std::int64_t offset_x = 0, offset_y = 0;

  double scale_x() const { return static_cast<double>(resized_width) / static_cast<double>(source_width); }
  double scale_y() const { return static_cast<double>(resized_height) / static_cast<double>(source_height); }
  std::pair<double, double> source_to_canvas(double x, double y) const {
    return {x * scale_x() + static_cast<double>(offset_x), y * scale_y() + static_cast<double>(offset_y)};
  }
  std::pair<double, double> canvas_to_source(double x, double y) const {
    return {(x - static_cast<double>(offset_x)) / scale_x(), (y - static_cast<double>(offset_y)) / scale_y()};
  }
  bool operator==(const FrameTransform&) const = default;
};

// Throws InvalidValue("fry_plate_source_geometry_invalid") for a size of 0 or below.
FrameTransform frame_transform(std::int64_t width, std::int64_t height);

// A new canvas frame; throws std::runtime_error("Zoza-larva plate source
// geometry changed during decoding") when `gray` is not one channel of the
// transform's source size.
cv::Mat to_canvas_gray(const cv::Mat& gray, const FrameTransform& transform);
// The same into `canvas`, in its own buffer when nobody else holds it and it
// has the canvas's size and type.
void to_canvas_gray_into(const cv::Mat& gray, const FrameTransform& transform, cv::Mat& canvas);
// The canvas is the source picture itself: no scaling, no margin.
bool canvas_is_picture(const FrameTransform& transform);
// A decoded frame (BGR or grey) onto the canvas as to_canvas_gray_into does
// after the grey conversion: straight into `canvas` when the canvas is the
// source picture itself, else through `grey` (a buffer of the caller's).
void frame_to_canvas_gray_into(const cv::Mat& frame, const FrameTransform& transform, cv::Mat& grey, cv::Mat& canvas);

// The video reader the background model and the run use: seek, read and
// four properties, so tests can put a failing reader in its place.
class VideoReader {
 public:
  virtual ~VideoReader() = default;
  virtual bool seek(std::int64_t frame) = 0;
  virtual bool read(cv::Mat& bgr) = 0;
  virtual double frame_count() const = 0;
  virtual double fps() const = 0;
  virtual double width() const = 0;
  virtual double height() const = 0;
};
// A reader over cv::VideoCapture; nullptr when the file does not open. Throws
// std::runtime_error("Cannot read video: <path>: its picture is cropped from
// the top or left; re-encode it without cropping") before OpenCV's reader,
// which such a picture crashes, opens it.
std::unique_ptr<VideoReader> open_video(const std::string& path);

// A reader over video::IntraFrames for a clip of `frames` frames each coded
// on its own (MJPG in AVI and the like), whose seeks decode nothing before
// their frame: a further reader of a clip read in runs side by side. Its
// frames are the ones OpenCV's reader gives, but a damaged picture does not
// read, and a read gives a view of the reader's own picture, valid until its
// next read or seek (the runs convert each frame to grey at once). Here in
// full, for both plate lanes' libraries.
class IntraReader : public VideoReader {
 public:
  bool open(const std::string& path, std::int64_t frames) { return frames_.open(path, frames); }
  bool seek(std::int64_t frame) override { return frames_.seek(frame); }
  bool read(cv::Mat& bgr) override { return frames_.read_view(bgr); }
  double frame_count() const override { return static_cast<double>(frames_.frames()); }
  double fps() const override { return frames_.fps(); }
  double width() const override { return frames_.width(); }
  double height() const override { return frames_.height(); }

 private:
  video::IntraFrames frames_;
};
// nullptr for any other clip.
inline std::unique_ptr<VideoReader> open_intra_video(const std::string& path, std::int64_t frames) {
  auto reader = std::make_unique<IntraReader>();
  if (!reader->open(path, frames)) return nullptr;
  return reader;
}

// Seeks to `index`, reads, converts BGR to grey and maps it onto the canvas;
// throws std::runtime_error("Could not read fish-larva plate frame <index>").
cv::Mat read_padded_gray(VideoReader& capture, std::int64_t index, const FrameTransform& transform);
// The same, decoding into `frame` (a buffer the caller keeps for this reader).
cv::Mat read_padded_gray(VideoReader& capture, std::int64_t index, const FrameTransform& transform, cv::Mat& frame);

struct Well {
  std::string id, name;
  // int() of the grid's row and column, whatever their size (json::whole_number);
  // null where the grid has none.
  json::Value row, column;
  std::string source_shape;
  std::array<std::int32_t, 4> box{};  // x0, y0, x1, y1 (end bounds one past)
  bool operator==(const Well&) const = default;
};

struct PlateGeometry {
  std::vector<Well> wells;
  cv::Mat boxes;  // N x 4, CV_32S
  cv::Mat arena;  // 640 x 960, CV_8U, 255 inside any well
};

// The task's tracking arenas (JSON text or the list itself under
// "tracking_arenas_json") as wells on the canvas. Throws InvalidValue with the
// error code, or std::invalid_argument for values that do not convert.
PlateGeometry parse_geometry(const json::Value& task, const FrameTransform& transform);

}  // namespace zorvela::larva_plate
