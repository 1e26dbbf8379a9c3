#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/exp32.h"

namespace {

float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Every input a stride apart over all floats (both signs, the fast range and
// beyond it, infinities and NaN among them), in arrays of every length up to
// a few vectors, must give std::exp's bits.
TEST(Exp32, TheLibrarysValueForEveryKindOfInput) {
  std::vector<float> in;
  for (std::uint64_t b = 0; b <= 0xffffffffull; b += 997) in.push_back(from_bits(static_cast<std::uint32_t>(b)));
  for (float v : {0.0f, -0.0f, 1.0f, -1.0f, 30.0f, -30.0f, 88.0f, -88.0f, 88.72f, -103.9f, -87.33f,
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()})
    in.push_back(v);
  std::vector<float> out(in.size());
  zorvela::exp32(in.data(), out.data(), in.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float want = std::exp(in[i]);
    if (std::memcmp(&want, &out[i], sizeof want) != 0 && !(std::isnan(want) && std::isnan(out[i]))) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  // Short arrays and tails, in place.
  for (std::size_t n = 0; n <= 11; ++n) {
    std::vector<float> v(in.begin() + 1000, in.begin() + 1000 + static_cast<long>(n));
    zorvela::exp32(v.data(), v.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(v[i], std::exp(in[1000 + i])) << n << " " << i;
  }
}

}  // namespace
