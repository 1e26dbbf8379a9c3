#pragma once
// The video facility a recorder is handed: a factory of segment writers and
// readers. The recorder binds no video library itself, so the capture feed
// passes the OpenCV one and tests pass writers that fail on purpose.
#include <memory>
#include <string>
#include <string_view>

namespace cv {
class Mat;
}

namespace zorvela::recording_health {

class VideoWriter {
 public:
  virtual ~VideoWriter() = default;
  virtual bool isOpened() const = 0;
  virtual void write(const cv::Mat& frame) = 0;
  virtual void release() = 0;
};

class VideoReader {
 public:
  virtual ~VideoReader() = default;
  // False (and frame left as is) at the end or on a read failure.
  virtual bool read(cv::Mat& frame) = 0;
  virtual void release() = 0;
};

class VideoFacility {
 public:
  virtual ~VideoFacility() = default;
  virtual int fourcc(std::string_view four_chars) const = 0;
  virtual std::unique_ptr<VideoWriter> open_writer(const std::string& path, int fourcc, double fps, int width,
                                                   int height) = 0;
  virtual std::unique_ptr<VideoReader> open_reader(const std::string& path) = 0;
};

// OpenCV's videoio (the FFmpeg back end for files).
std::shared_ptr<VideoFacility> opencv_video_facility();

}  // namespace zorvela::recording_health
