#pragma once
// Opening a recorded video the way the trackers do.
#include <cstdint>
#include <string>

namespace cv {
class VideoCapture;
}

namespace zorvela::video {

// Only an existing regular file reaches the decoder, and only through the
// FFmpeg back end: left to OpenCV's choice, a device or a folder goes to
// GStreamer or the image-sequence reader.
bool open_video_file(cv::VideoCapture& capture, const std::string& path);

// Makes `frame` the one capture's next read gives. position is the frame the
// next read gives (-1 when unknown) and is kept up to date. OpenCV's seek
// lands before the frame and decodes forward to it, so a step of at most
// max_grabs frames forward is taken as plain grabs from where the reader is;
// a grab that fails falls back to the seek. Returns what the seek (or the
// grabs) reported.
bool seek_to_frame(cv::VideoCapture& capture, std::int64_t& position, std::int64_t frame, std::int64_t max_grabs = 24);

}  // namespace zorvela::video
