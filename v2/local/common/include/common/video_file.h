#pragma once
// Opening a recorded video the way the trackers do.
#include <string>

namespace cv {
class VideoCapture;
}

namespace zorvela::video {

// Only an existing regular file reaches the decoder, and only through the
// FFmpeg back end: left to OpenCV's choice, a device or a folder goes to
// GStreamer or the image-sequence reader.
bool open_video_file(cv::VideoCapture& capture, const std::string& path);

}  // namespace zorvela::video
