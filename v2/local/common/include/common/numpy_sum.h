#pragma once
// NumPy's summation order for contiguous runs, so float32 sums and means come
// out as NumPy's do (np.sum / np.mean over a 1-D array).
#include <cstddef>

namespace zorvela::stats {

// Pairwise sum with 8 accumulators per block of up to 128 values.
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

// np.add.reduce over a 1-D array: from the identity 0, the pairwise sum of all values
// (checked against python3-numpy on random float32 runs).
template <class T>
T numpy_sum(const T* a, std::size_t n) {
  return pairwise_sum(a, n);
}

// np.mean in the values' own precision.
template <class T>
T numpy_mean(const T* a, std::size_t n) {
  return numpy_sum(a, n) / static_cast<T>(n);
}

}  // namespace zorvela::stats
