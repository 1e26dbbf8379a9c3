// The executor's few-channel kernel on every path this machine has (SSE,
// AVX2, AVX2 sixteen floats at a time, AVX-512): each gives, bit for bit, the
// floats of bias + tap + tap ... in the order input channel, kernel row,
// kernel column, over dense input and over input that is mostly +0 and -0:
// SSE with each product and sum rounded apart, the others with each product
// fused into its sum, and those within the sums' rounding of the plain loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../src/onnx_executor_conv.h"

namespace {

using zorvela::onnx::detail::ConvPath;
using zorvela::onnx::detail::SmallConv;

struct Shape {
  int c, h, w, oc, kh, kw, group, sy, sx, dy, dx, pt, pl, pb, pr;
  bool relu, factor, negative_zero_bias;
};

const char* name_of(ConvPath p) {
  switch (p) {
    case ConvPath::Sse: return "SSE";
    case ConvPath::Avx2: return "AVX2";
    case ConvPath::Avx2Sixteen: return "AVX2, 16 at a time";
    case ConvPath::Avx512: return "AVX-512";
  }
  return "?";
}

}  // namespace

TEST(OnnxConvPaths, EveryPathTheMachineHasGivesTheBitsOfTheTapsInOrder) {
  const std::vector<ConvPath> paths = zorvela::onnx::detail::conv_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), ConvPath::Sse);
  const Shape shapes[] = {
      // single kernel rows: blocks of 4, 3, 2 and 1 channels over rows long enough for several wide tiles
      {4, 5, 131, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true, false, false},
      {3, 4, 150, 3, 1, 3, 1, 1, 1, 1, 1, 0, 1, 0, 1, false, true, false},
      {2, 3, 97, 2, 1, 5, 1, 1, 1, 1, 2, 0, 4, 0, 4, true, false, true},
      {2, 3, 97, 2, 1, 5, 1, 1, 1, 1, 2, 1, 4, 1, 4, true, false, false},
      {4, 3, 120, 6, 1, 3, 2, 1, 1, 1, 1, 0, 1, 0, 1, false, false, false},
      // wide pads: rows copied between zeros, and a bias of -0 there
      {1, 4, 140, 3, 1, 31, 1, 1, 1, 1, 1, 0, 15, 0, 15, false, false, false},
      {1, 4, 140, 3, 1, 21, 1, 1, 1, 1, 1, 0, 10, 0, 10, true, false, true},
      // taller kernels: blocks of four rows, a short last block, dilation across columns
      {2, 10, 150, 3, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, true, false},
      {3, 13, 113, 3, 5, 1, 3, 1, 1, 1, 1, 2, 0, 2, 0, false, false, true},
      {2, 9, 90, 2, 4, 2, 2, 1, 1, 1, 3, 3, 2, 0, 1, false, false, false},
      // row by row: strides, dilation across rows
      {2, 11, 97, 3, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1, true, false, false},
      {1, 12, 101, 2, 3, 1, 1, 1, 1, 2, 1, 2, 0, 2, 0, false, true, false},
      // strided rows split into their phases: patches of a stride-4 stem over
      // four channels, 3 x 3 of stride 2 with pads, one channel out, a pad
      // wider than the stride, dilation across columns; a bias of -0 row by
      // row again
      {4, 17, 130, 7, 4, 4, 1, 4, 4, 1, 1, 0, 0, 0, 0, true, false, false},
      {7, 12, 99, 7, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1, true, true, false},
      {1, 10, 80, 2, 2, 2, 1, 2, 2, 1, 1, 0, 0, 0, 0, false, false, false},
      {1, 10, 80, 1, 2, 2, 1, 2, 2, 1, 1, 0, 0, 0, 0, false, false, false},
      {2, 9, 75, 3, 1, 9, 1, 1, 3, 1, 1, 0, 4, 0, 4, false, false, false},
      {3, 8, 70, 2, 3, 3, 1, 2, 3, 1, 2, 1, 2, 1, 2, true, false, false},
      {4, 9, 64, 3, 4, 4, 1, 4, 4, 1, 1, 0, 0, 0, 0, false, false, true},
      // rows narrower than the stride, between wide pads and with pads on one side only
      {1, 5, 3, 2, 4, 4, 1, 4, 4, 1, 1, 16, 16, 16, 16, true, false, false},
      {1, 5, 3, 2, 4, 4, 1, 4, 4, 1, 1, 0, 0, 16, 32, false, false, false},
      // rows whose middle leaves 8, 16 and 24 columns after the wide tiles
      {3, 4, 72, 2, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true, false, false},
      {2, 3, 91, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, false, true},
      {3, 9, 57, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, false, false, false},
      // edge columns summed in registers: one channel out with a long kernel
      // (its rows copied between zeros), a row narrower than its kernel, 3 x 3
      // over seven channels on a narrow row, dilation; a bias of -0 and a
      // kernel too long for the edge copies tap by tap
      {1, 4, 192, 1, 1, 35, 1, 1, 1, 1, 1, 0, 17, 0, 17, false, true, false},
      {1, 3, 10, 1, 1, 31, 1, 1, 1, 1, 1, 0, 15, 0, 15, true, false, false},
      {7, 9, 60, 7, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, false, false},
      {2, 6, 45, 1, 3, 5, 1, 1, 1, 1, 3, 1, 6, 1, 6, false, false, false},
      {1, 4, 100, 1, 1, 13, 1, 1, 1, 1, 1, 0, 6, 0, 6, true, true, true},
      {1, 3, 90, 1, 1, 67, 1, 1, 1, 1, 1, 0, 33, 0, 33, false, false, false},
      {2, 12, 70, 2, 3, 3, 1, 1, 1, 2, 1, 2, 1, 2, 1, true, false, false},
      // taller kernels' blocks over copied rows: two groups of two channels
      // with dilation across columns, pads on one side only
      {4, 7, 50, 4, 3, 3, 2, 1, 1, 1, 2, 1, 2, 1, 2, true, true, false},
      {3, 6, 41, 2, 3, 3, 1, 1, 1, 1, 1, 2, 2, 0, 0, false, false, false},
      // a three-row kernel's blocks with its height known, a short last block;
      // four channels on one kernel row in tiles of 24 and, with a bias of -0,
      // of 16
      {1, 11, 70, 1, 3, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, false, true, false},
      {4, 3, 75, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true, false, false},
      {4, 3, 75, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, false, true},
      // a 2-column kernel of stride 2 without pads across, one channel out,
      // its pairs of columns dealt in registers: four channels in with a
      // short last vector, pads above and below over an odd width; two
      // channels out and two groups over the phases' copies
      {4, 9, 70, 1, 2, 2, 1, 2, 2, 1, 1, 0, 0, 0, 0, true, false, false},
      {3, 8, 37, 1, 2, 2, 1, 2, 2, 1, 1, 1, 0, 1, 0, false, true, false},
      {4, 6, 40, 2, 2, 2, 2, 2, 2, 1, 1, 0, 0, 0, 0, false, false, false},
      // channel counts that fill no vector of either width, odd widths
      {5, 11, 33, 6, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, true, false, false},
      {6, 13, 45, 5, 3, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1, false, true, false},
      {7, 6, 17, 3, 1, 7, 1, 1, 1, 1, 1, 0, 3, 0, 3, false, false, false},
  };
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> uniform(-1.f, 1.f);
  int index = 0, split = 0, blocks = 0, paired = 0;
  for (const Shape& k : shapes)
    for (const bool sparse : {false, true}) {
      SCOPED_TRACE("shape " + std::to_string(sparse ? index++ : index) + (sparse ? ", input mostly nil" : ""));
      // Middle tiles start from 0 + bias: with a bias of -0 and nil products
      // their zeros are +0 where the plain loop's may be -0 (equal values).
      if (sparse && k.negative_zero_bias) continue;
      const int n = 2, icg = k.c / k.group, ocg = k.oc / k.group;
      const int oh = (k.h + k.pt + k.pb - ((k.kh - 1) * k.dy + 1)) / k.sy + 1;
      const int ow = (k.w + k.pl + k.pr - ((k.kw - 1) * k.dx + 1)) / k.sx + 1;
      std::vector<float> in(static_cast<std::size_t>(n) * k.c * k.h * k.w),
          weights(static_cast<std::size_t>(k.oc) * icg * k.kh * k.kw), bias(static_cast<std::size_t>(k.oc)),
          factor(static_cast<std::size_t>(n) * k.oc * oh * ow);
      for (auto* v : {&in, &weights, &bias, &factor})
        for (float& x : *v) x = uniform(rng);
      if (k.negative_zero_bias) bias[0] = -0.f;
      // Values in patches of 3 rows by 20 columns, +0 and -0 between them: whole
      // rows, tiles and blocks of nil input (skipped when the bias is not -0)
      // beside tiles that read a patch at one edge only.
      if (sparse)
        for (std::size_t i = 0; i < in.size(); ++i) {
          const std::size_t x = i % k.w, y = i / k.w % k.h;
          if (y / 3 % 4 != 1 || x / 20 % 3 != 1) in[i] = i % 3 == 0 ? -0.f : 0.f;
        }
      SmallConv conv{};
      conv.n = n, conv.c = k.c, conv.h = k.h, conv.w = k.w, conv.oc = k.oc, conv.oh = oh, conv.ow = ow;
      conv.kh = k.kh, conv.kw = k.kw, conv.group = k.group, conv.sy = k.sy, conv.sx = k.sx, conv.dy = k.dy,
      conv.dx = k.dx;
      conv.pt = k.pt, conv.pl = k.pl, conv.relu = k.relu, conv.weights = weights.data(), conv.bias = bias.data();
      conv.plan();
      split += !sparse && conv.split_rows;
      paired += !sparse && conv.paired();
      blocks += !sparse && conv.pad_blocks;
      // want: the plain loop's floats, each product and sum rounded apart;
      // fused: each product fused into its sum; bound: how far the two may
      // be apart (the sums' rounding over the terms' magnitudes).
      std::vector<float> want(factor.size()), fused(factor.size()), bound(factor.size());
      for (int item = 0; item < n; ++item)
        for (int o = 0; o < k.oc; ++o)
          for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
              volatile float acc = bias[static_cast<std::size_t>(o)];
              float one_rounding = acc;
              double magnitude = std::fabs(acc);
              int terms = 1;
              for (int ci = 0; ci < icg; ++ci)
                for (int ky = 0; ky < k.kh; ++ky)
                  for (int kx = 0; kx < k.kw; ++kx) {
                    const int iy = y * k.sy - k.pt + ky * k.dy, ix = x * k.sx - k.pl + kx * k.dx;
                    if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w) continue;
                    const int channel = (o / ocg) * icg + ci;
                    const float wv = weights[((static_cast<std::size_t>(o) * icg + ci) * k.kh + ky) * k.kw + kx];
                    const float xv = in[((static_cast<std::size_t>(item) * k.c + channel) * k.h + iy) * k.w + ix];
                    const volatile float product = wv * xv;
                    acc = acc + product;
                    one_rounding = std::fma(wv, xv, one_rounding);
                    magnitude += std::fabs(static_cast<double>(wv) * xv);
                    ++terms;
                  }
              const std::size_t at = ((static_cast<std::size_t>(item) * k.oc + o) * oh + y) * ow + x;
              const auto finish = [&](float v) {
                if (k.relu) v = std::max(v, 0.f);
                if (k.factor) v = v * factor[at];
                return v;
              };
              want[at] = finish(acc);
              fused[at] = finish(one_rounding);
              bound[at] = static_cast<float>(2.0 * terms * FLT_EPSILON * magnitude);
            }
      for (const ConvPath path : paths) {
        SCOPED_TRACE(name_of(path));
        std::vector<float> got(want.size(), 7.f);
        conv.run_tasks_on(path, in.data(), got.data(), 0, conv.tasks(), k.factor ? factor.data() : nullptr, false);
        const std::vector<float>& bits = path == ConvPath::Sse ? want : fused;
        std::size_t differing = 0, far = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
          if (std::memcmp(&got[i], &bits[i], sizeof(float)) != 0 && differing++ < 3)
            ADD_FAILURE() << "value " << i << ": " << got[i] << " != " << bits[i];
          if (!(std::fabs(got[i] - want[i]) <= bound[i]) && far++ < 3)
            ADD_FAILURE() << "value " << i << ": " << got[i] << " is more than " << bound[i] << " from " << want[i];
        }
        EXPECT_EQ(differing, 0u);
        EXPECT_EQ(far, 0u);
      }
    }
  EXPECT_EQ(split, 12);  // every strided shape of one group but those with a bias of -0
  EXPECT_EQ(paired, 3);  // those of one channel out with a 2-column kernel of stride 2 and no pads across
  EXPECT_EQ(blocks, 6);  // taller kernels of several channels to a group that read the pads, without a bias of -0
}

// Over an input repeated by whole factors (a nearest resize read where it is
// stored), each path gives the plain loop's floats over the repeated input
// within the sums' rounding, and the fused paths each other's bits: a 3 x 3
// padded by one over a 2 x 2 repeat is summed by its outputs' phases (depthwise
// and over several channels, rows of whole vectors and with a short last one,
// the ReLU and a factor), other kernels and factors over copies of the
// repeated rows.
TEST(OnnxConvPaths, ARepeatedInputGivesThePlainLoopsSumsOnEveryPath) {
  struct Repeat {
    int c, sh, sw, oc, kh, kw, group, uy, ux, pad;
    bool relu, factor;
  };
  const Repeat shapes[] = {
      {4, 6, 37, 4, 3, 3, 4, 2, 2, 1, false, false}, {3, 5, 16, 2, 3, 3, 1, 2, 2, 1, true, true},
      {2, 3, 8, 2, 3, 3, 2, 2, 2, 1, false, true},   {1, 4, 53, 1, 3, 3, 1, 2, 2, 1, true, false},
      {2, 4, 21, 2, 3, 3, 2, 3, 2, 1, false, false}, {2, 5, 19, 2, 1, 5, 2, 2, 2, 2, false, false},
  };
  const std::vector<ConvPath> paths = zorvela::onnx::detail::conv_paths();
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> uniform(-1.f, 1.f);
  int index = 0, phased = 0;
  for (const Repeat& k : shapes) {
    SCOPED_TRACE("shape " + std::to_string(index++));
    const int n = 2, h = k.sh * k.uy, w = k.sw * k.ux, icg = k.c / k.group, ocg = k.oc / k.group;
    const int pt = std::min(k.pad, k.kh - 1), pl = k.pad;
    const int oh = h + 2 * pt - k.kh + 1, ow = w + 2 * pl - k.kw + 1;
    std::vector<float> in(static_cast<std::size_t>(n) * k.c * k.sh * k.sw),
        weights(static_cast<std::size_t>(k.oc) * icg * k.kh * k.kw), bias(static_cast<std::size_t>(k.oc)),
        factor(static_cast<std::size_t>(n) * k.oc * oh * ow);
    for (auto* v : {&in, &weights, &bias, &factor})
      for (float& x : *v) x = uniform(rng);
    SmallConv conv{};
    conv.n = n, conv.c = k.c, conv.h = h, conv.w = w, conv.oc = k.oc, conv.oh = oh, conv.ow = ow;
    conv.kh = k.kh, conv.kw = k.kw, conv.group = k.group, conv.sy = conv.sx = conv.dy = conv.dx = 1;
    conv.pt = pt, conv.pl = pl, conv.relu = k.relu, conv.weights = weights.data(), conv.bias = bias.data();
    conv.uy = k.uy, conv.ux = k.ux, conv.sh = k.sh, conv.sw = k.sw;
    conv.plan();
    phased += conv.phased();
    std::vector<float> want(factor.size()), bound(factor.size());
    for (int item = 0; item < n; ++item)
      for (int o = 0; o < k.oc; ++o)
        for (int y = 0; y < oh; ++y)
          for (int x = 0; x < ow; ++x) {
            double acc = bias[static_cast<std::size_t>(o)], magnitude = std::fabs(acc);
            int terms = 1;
            for (int ci = 0; ci < icg; ++ci)
              for (int ky = 0; ky < k.kh; ++ky)
                for (int kx = 0; kx < k.kw; ++kx) {
                  const int iy = y - pt + ky, ix = x - pl + kx;
                  if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
                  const int channel = (o / ocg) * icg + ci;
                  const float wv = weights[((static_cast<std::size_t>(o) * icg + ci) * k.kh + ky) * k.kw + kx];
                  const float xv =
                      in[((static_cast<std::size_t>(item) * k.c + channel) * k.sh + iy / k.uy) * k.sw + ix / k.ux];
                  acc += static_cast<double>(wv) * xv;
                  magnitude += std::fabs(static_cast<double>(wv) * xv);
                  ++terms;
                }
            const std::size_t at = ((static_cast<std::size_t>(item) * k.oc + o) * oh + y) * ow + x;
            double v = k.relu ? std::max(acc, 0.0) : acc;
            if (k.factor) v *= factor[at];
            want[at] = static_cast<float>(v);
            bound[at] =
                static_cast<float>(2.0 * terms * FLT_EPSILON * magnitude * (k.factor ? std::fabs(factor[at]) : 1.0));
          }
    std::vector<float> fused;
    for (const ConvPath path : paths) {
      SCOPED_TRACE(name_of(path));
      std::vector<float> got(want.size(), 7.f);
      conv.run_tasks_on(path, in.data(), got.data(), 0, conv.tasks(), k.factor ? factor.data() : nullptr, false);
      std::size_t far = 0, differing = 0;
      for (std::size_t i = 0; i < want.size(); ++i)
        if (!(std::fabs(got[i] - want[i]) <= bound[i]) && far++ < 3)
          ADD_FAILURE() << "value " << i << ": " << got[i] << " is more than " << bound[i] << " from " << want[i];
      EXPECT_EQ(far, 0u);
      if (path == ConvPath::Sse) continue;
      if (fused.empty()) fused = got;
      for (std::size_t i = 0; i < want.size(); ++i)
        if (std::memcmp(&got[i], &fused[i], sizeof(float)) != 0 && differing++ < 3)
          ADD_FAILURE() << "value " << i << ": " << got[i] << " != " << fused[i] << " of the first fused path";
      EXPECT_EQ(differing, 0u);
    }
    // Band by band, every channel of a band in one run_rows call (a phased
    // block's stored rows copied once for all of them), the bits of all the
    // tasks at once; again after the input is written over where it is.
    const float* f = k.factor ? factor.data() : nullptr;
    for (int pass = 0; pass < 2; ++pass) {
      if (pass == 1)
        for (float& x : in) x = uniform(rng);
      std::vector<float> all(want.size(), 7.f), banded(want.size(), 5.f);
      conv.run_tasks(in.data(), all.data(), 0, conv.tasks(), f, false);
      for (int item = 0; item < n; ++item)
        for (int y0 = 0; y0 < oh; y0 += SmallConv::kBlockRows)
          conv.run_rows(in.data(), banded.data(), item, y0, std::min(oh, y0 + SmallConv::kBlockRows), f, false);
      EXPECT_EQ(std::memcmp(all.data(), banded.data(), all.size() * sizeof(float)), 0) << "pass " << pass;
    }
  }
  EXPECT_EQ(phased, 4);
}
