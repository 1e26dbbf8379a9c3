#include "common/video_file.h"

#include <sys/stat.h>

#include <opencv2/videoio.hpp>

namespace zorvela::video {

bool open_video_file(cv::VideoCapture& capture, const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && capture.open(path, cv::CAP_FFMPEG) &&
         capture.isOpened();
}

bool seek_to_frame(cv::VideoCapture& capture, std::int64_t& position, std::int64_t frame, std::int64_t max_grabs) {
  if (position >= 0 && frame >= position && frame - position <= max_grabs) {
    while (position < frame) {
      if (!capture.grab()) {
        position = -1;
        break;
      }
      ++position;
    }
    if (position == frame) return true;
  }
  const bool ok = capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(frame));
  position = ok ? frame : -1;
  return ok;
}

}  // namespace zorvela::video
