// The direct convolution against the gathered-patch product it stands in
// for: the same floats, bit for bit, over the shapes the classifiers use and
// over odd ones (strides, padding, dilation, tails of pixels and channels).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "../src/conv_kernel.h"

namespace {

using zorvela::keras::ConvGeometry;

ConvGeometry geometry(std::int64_t h, std::int64_t w, std::int64_t cin, std::int64_t k, std::int64_t stride,
                      std::int64_t dilation, bool same, std::int64_t cout) {
  ConvGeometry g;
  g.h = h, g.w = w, g.cin = cin, g.kh = g.kw = k, g.sh = g.sw = stride, g.dh = g.dw = dilation, g.cout = cout;
  const std::int64_t span = (k - 1) * dilation + 1;
  for (auto [in, o, p] : {std::tuple{h, &g.oh, &g.ph}, std::tuple{w, &g.ow, &g.pw}}) {
    if (same) {
      *o = (in + stride - 1) / stride;
      *p = std::max<std::int64_t>((*o - 1) * stride + span - in, 0) / 2;
    } else {
      *o = (in - span) / stride + 1;
      *p = 0;
    }
  }
  return g;
}

TEST(ConvKernel, DirectGivesTheReferenceFloatsBitForBit) {
  struct Case {
    std::int64_t h, w, cin, k, stride, dilation;
    bool same;
    std::int64_t cout;
    bool bias;
  };
  const Case cases[] = {
      // the shipped pose classifier's layers, 180 x 180 in
      {180, 180, 3, 3, 2, 1, true, 16, true},
      {90, 90, 16, 3, 2, 1, true, 24, true},
      {45, 45, 24, 3, 2, 1, true, 32, true},
      {23, 23, 32, 3, 1, 1, true, 32, true},
      {23, 23, 32, 3, 2, 1, true, 48, true},
      {12, 12, 48, 3, 1, 1, true, 48, true},
      {12, 12, 48, 3, 2, 1, true, 64, true},
      // odd widths (pixel tails), valid padding, no bias, dilation, 1x1, 5x5
      {7, 9, 5, 3, 1, 1, false, 8, false},
      {11, 13, 7, 3, 2, 2, true, 40, true},
      {6, 5, 9, 1, 1, 1, true, 24, true},
      {17, 10, 3, 5, 3, 1, true, 56, false},
  };
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  int compared = 0;
  for (const auto& c : cases) {
    const ConvGeometry g = geometry(c.h, c.w, c.cin, c.k, c.stride, c.dilation, c.same, c.cout);
    if (!zorvela::keras::conv2d_direct_fits(g)) continue;  // the reference serves there anyway
    std::vector<float> image(static_cast<std::size_t>(c.h * c.w * c.cin));
    std::vector<float> kernel(static_cast<std::size_t>(c.k * c.k * c.cin * c.cout));
    std::vector<float> bias(c.bias ? static_cast<std::size_t>(c.cout) : 0);
    // Mixed magnitudes and exact zeros (ReLU outputs feed the next layer).
    for (auto& v : image) v = normal(rng) < -0.3f ? 0.0f : normal(rng) * 50.0f;
    for (auto& v : kernel) v = normal(rng) * 0.2f;
    for (auto& v : bias) v = normal(rng);
    const std::size_t outputs = static_cast<std::size_t>(g.oh * g.ow * g.cout);
    std::vector<float> reference(outputs, -1.0f), direct(outputs, -2.0f);
    zorvela::keras::conv2d_reference(g, image.data(), kernel.data(), bias, reference.data());
    zorvela::keras::conv2d_direct(g, image.data(), kernel.data(), bias, direct.data());
    EXPECT_EQ(std::memcmp(reference.data(), direct.data(), outputs * sizeof(float)), 0)
        << c.h << "x" << c.w << "x" << c.cin << " k" << c.k << " s" << c.stride << " -> " << c.cout;
    ++compared;
  }
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx")) {
    EXPECT_GE(compared, 7);
  }
#endif
}

}  // namespace
