#pragma once
// Test frames that carry their own number: 16 large black or white blocks for
// the bits and 16 more for their complement, big enough to survive "mp4v".
#include <filesystem>
#include <vector>

#include <opencv2/core.hpp>

namespace zorvela::recording_health::testing {

cv::Mat stamped_frame(int number, int width = 320, int height = 240);
// The number a frame carries, or -1 when its blocks do not read back consistently.
int read_stamp(const cv::Mat& frame);
// The numbers of every frame of a video file, in order.
std::vector<int> read_stamps(const std::filesystem::path& video);
// 1..n
std::vector<int> frame_range(int first, int last);

}  // namespace zorvela::recording_health::testing
