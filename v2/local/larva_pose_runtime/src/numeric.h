#pragma once
// NumPy's summation order and image reads shared by the pose code.
#include <cstddef>
#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace zorvela::larva_pose::detail {

// NumPy's pairwise sum of a contiguous run (8 accumulators per block).
template <class T>
T pairwise_sum(const T* a, std::size_t n) {
  if (n < 8) {
    T res = 0;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    T r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// np.add.reduce: the first element, then the pairwise sum of the rest.
template <class T>
T numpy_sum(const T* a, std::size_t n) {
  if (n == 0) return T(0);
  return a[0] + pairwise_sum(a + 1, n - 1);
}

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

// 255 where image >= threshold (float32 images compare with the threshold in float32).
cv::Mat at_least(const cv::Mat& image, double threshold);

}  // namespace zorvela::larva_pose::detail
