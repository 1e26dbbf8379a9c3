/*
 * Pulls one frame out of a video with OpenCV, encodes it in memory, writes it to disk and
 * describes it in a JSON document. The inner function throws on failure, and the extern "C"
 * function at the end turns what was thrown into a Failure code and a message. The capture is
 * closed before encoding begins, so the frame, its index and the rate are declared outside the
 * block that reads them.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "base/atomic_file.h"
#include "base/rounding.h"
#include "common/wanted_frames.h"
#include "frame_entry.h"

namespace zorvela::ethology {

namespace stdfs = std::filesystem;
using json::Value;

namespace {

// Derives from std::runtime_error, so its handler has to stand before the general runtime_error
// one, or a missing video would be reported as Failure::Runtime.
class FileNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Releases the capture on every way out, failures included.
struct CaptureGuard {
  cv::VideoCapture& capture;
  ~CaptureGuard() { capture.release(); }
};

Value read_and_write_frame(const std::string& video_path, const std::string& output_path,
                           std::optional<double> time_sec, std::optional<std::int64_t> frame_index) {
  const stdfs::path source(video_path);
  std::error_code ec;
  if (!stdfs::is_regular_file(source, ec)) throw FileNotFound("video file not found: " + source.string());
  // A picture OpenCV's reader would convert past its planes' ends.
  if (auto refusal = video::cropped_picture_refusal(source.string())) throw std::runtime_error(*refusal);

  cv::VideoCapture capture;
  cv::Mat frame;
  double fps = 0.0;
  std::int64_t total = 0;
  std::int64_t index = 0;
  {
    CaptureGuard guard{capture};
    capture.open(source.string());
    if (!capture.isOpened()) throw std::runtime_error("failed to open video: " + source.string());
    fps = capture.get(cv::CAP_PROP_FPS);
    // This fallback rate then drives both the seek from a time and the reported timeSec.
    if (!std::isfinite(fps) || fps == 0.0) fps = 30.0;
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    total = std::isfinite(count) && count > 0 ? static_cast<std::int64_t>(count) : 0;
    if (frame_index) {
      index = *frame_index;
    } else {
      const double t = time_sec && std::isfinite(*time_sec) ? *time_sec : 0.0;
      // Ties go to the even frame: 0.5 s at 25 fps is 12.5, which becomes frame 12. Negative times
      // count as 0.
      index = round_half_even_int(std::max(0.0, t) * fps);
    }
    // With 100 frames, a request for 250 reads frame 99 and one for -5 reads frame 0. A total of 0
    // means the count is unknown, so the index stays as asked and the read decides.
    if (total > 0) index = std::max<std::int64_t>(0, std::min(total - 1, index));
    capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(index));
    const bool read = capture.read(frame);
    if (!read || frame.empty()) {
      capture.release();
      throw std::runtime_error("failed to read frame " + std::to_string(index));
    }
  }

  const stdfs::path target(output_path);
  if (target.has_parent_path()) stdfs::create_directories(target.parent_path());
  std::vector<uchar> bytes;
  // The encoder is chosen by extension; for an extension it has no writer
  // for, imwrite raises its own error (and writes nothing).
  if (!cv::haveImageWriter(target.string())) (void)cv::imwrite(target.string(), frame);
  // Encoding to memory first means a failed encode leaves an existing target file untouched.
  if (!cv::imencode(target.extension().string(), frame, bytes))
    throw std::runtime_error("failed to write frame: " + target.string());
  try {
    // A reader never sees half an image.
    fs::atomic_write(target.string(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const fs::AtomicWriteError&) {
    throw std::runtime_error("failed to write frame: " + target.string());
  }

  Value doc = Value::object();
  doc["videoPath"] = source.string();
  doc["framePath"] = target.string();
  doc["frameIndex"] = index;
  // Derived from the frame index, not the time asked for: frame 12 at 25 fps gives 0.48 even if
  // 0.5 was requested.
  doc["timeSec"] = fps > 0 ? Value(round_half_even(static_cast<double>(index) / fps, 3)) : Value(nullptr);
  doc["width"] = frame.cols;
  doc["height"] = frame.rows;
  doc["fps"] = fps;
  doc["totalFrames"] = total;
  return doc;
}

}  // namespace

}  // namespace zorvela::ethology

extern "C" zorvela::ethology::frames::Failure zorvela_extract_video_frame(
    const std::string& video_path, const std::string& output_path, const std::optional<double>& time_sec,
    const std::optional<std::int64_t>& frame_index, zorvela::json::Value& document, std::string& message,
    std::exception_ptr& image_error) {
  using zorvela::ethology::frames::Failure;
  try {
    document = zorvela::ethology::read_and_write_frame(video_path, output_path, time_sec, frame_index);
    return Failure::None;
  } catch (const zorvela::ethology::FileNotFound& e) {
    message = e.what();
    return Failure::NotFound;
  } catch (const cv::Exception& e) {
    message = e.what();
    // Keeps the OpenCV exception itself alive past this handler, so the caller can rethrow it and
    // not just its text.
    image_error = std::current_exception();
    return Failure::ImageLibrary;
  } catch (const std::runtime_error& e) {
    message = e.what();
    return Failure::Runtime;
  } catch (const std::exception& e) {
    message = e.what();
    return Failure::Other;
  }
}
