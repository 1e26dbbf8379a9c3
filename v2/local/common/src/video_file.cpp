#include "common/video_file.h"

#include <sys/stat.h>

#include <opencv2/videoio.hpp>

namespace zorvela::video {

bool open_video_file(cv::VideoCapture& capture, const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && capture.open(path, cv::CAP_FFMPEG) &&
         capture.isOpened();
}

}  // namespace zorvela::video
