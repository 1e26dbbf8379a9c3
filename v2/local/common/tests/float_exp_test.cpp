#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/float_exp.h"

namespace {

std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

float float_of(std::uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Every exp_floats result is std::exp's float to the bit.
void expect_library_bits(const std::vector<float>& in) {
  std::vector<float> out(in.size());
  zorvela::numeric::exp_floats(in.data(), out.data(), in.size());
  std::size_t differing = 0;
  static int reported = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const float expected = std::exp(in[i]);
    if (bits_of(expected) != bits_of(out[i])) {
      ++differing;
      if (reported++ < 5) ADD_FAILURE() << "exp(" << in[i] << "): " << out[i] << " against " << expected;
    }
  }
  EXPECT_EQ(differing, 0u);
}

}  // namespace

// Every 37th float of either sign up to the magnitude where the slow path
// starts (the fast range's whole width, the logistic's [-30, 30] included).
TEST(FloatExp, GivesTheLibrarysFloatsAcrossTheFastRange) {
  std::vector<float> in;
  for (std::uint32_t b = 0; b < 0x42a00000u; b += 37) {
    in.push_back(float_of(b));
    in.push_back(float_of(b | 0x80000000u));
    if (in.size() >= (1u << 16)) {
      expect_library_bits(in);
      in.clear();
    }
  }
  expect_library_bits(in);
}

// The slow path's values among ordinary ones, in place, and lengths that
// leave a tail: each value still gets the library's float.
TEST(FloatExp, SpecialValuesTailsAndInPlace) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> specials = {0.0f,   -0.0f, 1.0f,   -1.0f, 30.0f, -30.0f, 88.0f,   -88.0f,   88.72f, -103.9f,
                                       -120.f, 89.0f, 1e-40f, inf,   -inf,  nan,    3.4e38f, -3.4e38f, 0.5f,   -0.25f};
  for (std::size_t n = 0; n <= specials.size(); ++n) expect_library_bits({specials.begin(), specials.begin() + n});
  std::vector<float> values(specials.begin(), specials.end());
  std::vector<float> expected;
  for (const float v : values) expected.push_back(std::exp(v));
  zorvela::numeric::exp_floats(values.data(), values.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(bits_of(values[i]), bits_of(expected[i])) << specials[i];
}

// The logistic of clipped values (NaN as -30) against the same steps one at
// a time, over every 37th float of either sign and the special values.
TEST(FloatExp, LogisticOfClippedValues) {
  const auto one_at_a_time = [](float x) {
    const float v = std::isnan(x) ? -30.0f : x;
    return 1.0f / (1.0f + std::exp(-(v < -30.0f ? -30.0f : (v > 30.0f ? 30.0f : v))));
  };
  std::vector<float> in = {0.0f,
                           -0.0f,
                           30.0f,
                           -30.0f,
                           31.0f,
                           -31.0f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           1e-40f};
  for (std::uint32_t b = 0; b < 0x7f800000u; b += 37 * 9) {
    in.push_back(float_of(b));
    in.push_back(float_of(b | 0x80000000u));
  }
  std::vector<float> out(in.size());
  zorvela::numeric::logistic_floats(in.data(), out.data(), in.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < in.size(); ++i) differing += bits_of(out[i]) != bits_of(one_at_a_time(in[i]));
  EXPECT_EQ(differing, 0u);
  // In place, with a tail.
  std::vector<float> values(in.begin(), in.begin() + 13);
  zorvela::numeric::logistic_floats(values.data(), values.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(bits_of(values[i]), bits_of(one_at_a_time(in[i]))) << in[i];
}
