/*
 * Brings the shared summation routines into the detail namespace and adds one pixel read that
 * works for images of differing depth.
 */
#pragma once
// Image reads and NumPy's summation order shared by the pose code.
#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "common/numpy_sum.h"

namespace zorvela::larva_pose::detail {

using stats::numpy_sum;
using stats::pairwise_sum;

// Widens one single-channel pixel to double. Position and channel count are not checked here, and
// the default case reads the pixel as CV_64F.
inline double read_double(const cv::Mat& image, int r, int c) {
  switch (image.depth()) {
    case CV_8U: return image.at<std::uint8_t>(r, c);
    case CV_8S: return image.at<std::int8_t>(r, c);
    case CV_16U: return image.at<std::uint16_t>(r, c);
    case CV_16S: return image.at<std::int16_t>(r, c);
    case CV_32S: return image.at<std::int32_t>(r, c);
    case CV_32F: return image.at<float>(r, c);
    default: return image.at<double>(r, c);
  }
}

}  // namespace zorvela::larva_pose::detail
