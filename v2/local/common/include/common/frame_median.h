#pragma once
// The per-pixel median (or any rank) of a stack of 8-bit frames, as the
// background models take it.
#include <vector>

#include <opencv2/core.hpp>

namespace zorvela::video {

// The median of every pixel and channel over frames (one or more, of one
// size and one 8-bit type); an even count takes the mean of the two middle
// values, truncated. Frames of different sizes or types: std::invalid_argument.
cv::Mat median_frame(const std::vector<cv::Mat>& frames);

// The rank-th smallest (from 0, below the frame count) of every pixel and
// channel over frames, on the calling thread alone; the same refusals, and a
// rank out of range: std::invalid_argument.
cv::Mat rank_frame(const std::vector<cv::Mat>& frames, std::size_t rank);

// rank_frame for each of ranks (in that order), found together and side by
// side over rows; the same refusals.
std::vector<cv::Mat> rank_frames(const std::vector<cv::Mat>& frames, const std::vector<std::size_t>& ranks);

}  // namespace zorvela::video
