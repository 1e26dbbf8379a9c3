#pragma once
// The per-pixel median of a stack of 8-bit frames, as the background models
// take it.
#include <vector>

#include <opencv2/core.hpp>

namespace zorvela::video {

// The median of every pixel and channel over frames (one or more, of one
// size and one 8-bit type); an even count takes the mean of the two middle
// values, truncated. Frames of different sizes or types: std::invalid_argument.
cv::Mat median_frame(const std::vector<cv::Mat>& frames);

}  // namespace zorvela::video
