#pragma once
#include <cstddef>
#include <cstring>

#include <opencv2/core/mat.hpp>

namespace zorvela::video {

// Same size, type and bytes (a view's padding between rows left out).
inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type() || a.dims > 2 || b.dims > 2) return false;
  const std::size_t row = static_cast<std::size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), row) != 0) return false;
  return true;
}

}  // namespace zorvela::video
