#include "common/read_ahead.h"

#include <opencv2/videoio.hpp>

namespace zorvela::video {

// Apart from the rest of the read-ahead, which needs no video I/O.
FrameReadAhead::FrameReadAhead(cv::VideoCapture& capture, int depth)
    : FrameReadAhead([&capture](cv::Mat& frame) { return capture.read(frame); }, depth) {}

}  // namespace zorvela::video
