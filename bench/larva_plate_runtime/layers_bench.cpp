// Each convolution shape of the V57 plate network (its full-resolution and
// its shipped half-resolution forms) and of V17's well crop on the
// executor's few-channel kernel, one thread, against the machine's own rate of
// multiplies and adds (a product, then a sum, rounded apart, as the kernel
// sums) measured in the same run: how far each layer is from the arithmetic
// limit.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../v2/local/common/src/onnx_executor_conv.h"

namespace {

using zorvela::onnx::detail::Floats8;
using zorvela::onnx::detail::SmallConv;

// Multiplies and adds a second with every value in registers: twelve
// independent sums of a vector each (8 floats with AVX2, 4 without), each step
// a product then a sum.
template <class Loop>
double peak_rate(const Loop& loop) {
  constexpr long kSteps = 20'000'000;
  double best = 0.0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(loop.run(kSteps));
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, kSteps * 12.0 * loop.lanes / s);
  }
  return best;
}

template <class Vec>
__attribute__((always_inline)) inline float sums(long steps) {
  Vec a[12];
  for (int j = 0; j < 12; ++j) a[j] = Vec{} + static_cast<float>(j);
  Vec x = Vec{} + 1.0000001f;
  const Vec k = Vec{} + 0.9999999f;
  for (long i = 0; i < steps; ++i) {
#pragma GCC unroll 12
    for (int j = 0; j < 12; ++j) a[j] += k * x;
    __asm__ volatile("" : "+x"(x));  // the products are made anew each step
  }
  Vec t = a[0];
  for (int j = 1; j < 12; ++j) t += a[j];
  return t[0];
}
typedef float Floats4 __attribute__((vector_size(16)));
struct Avx2Sums {
  static constexpr int lanes = 8;
  __attribute__((target("avx2"))) float run(long steps) const { return sums<Floats8>(steps); }
};
struct SseSums {
  static constexpr int lanes = 4;
  float run(long steps) const { return sums<Floats4>(steps); }
};

struct Layer {
  const char* name;
  int c, h, w, oc, kh, kw, s, pt, pl, pb, pr;
  bool relu;
  int group = 1;
  int up = 1;  // the input is one stored at h / up x w / up, repeated (a nearest resize)
};

// The network's convolutions (1 x c x h x w in, oc out), those of one shape once.
const Layer kLayers[] = {
    {"pick_4_1x1", 4, 640, 960, 1, 1, 1, 1, 0, 0, 0, 0, false},
    {"mix_2_1x1", 2, 640, 960, 1, 1, 1, 1, 0, 0, 0, 0, false},
    {"mix_3_2_1x1", 3, 640, 960, 2, 1, 1, 1, 0, 0, 0, 0, true},
    {"logits_5_4_1x1", 5, 640, 960, 4, 1, 1, 1, 0, 0, 0, 0, false},
    {"mean_2x2_s2", 1, 640, 960, 1, 2, 2, 2, 0, 0, 0, 0, false},
    {"blur_1x19_half", 1, 320, 480, 1, 1, 19, 1, 0, 9, 0, 9, false},
    {"blur_19x1_half", 1, 320, 480, 1, 19, 1, 1, 9, 0, 9, 0, false},
    {"blur_1x3", 1, 640, 960, 1, 1, 3, 1, 0, 1, 0, 1, false},
    {"blur_3x1", 1, 640, 960, 1, 3, 1, 1, 1, 0, 1, 0, false},
    {"stem_4x4_s4", 4, 640, 960, 7, 4, 4, 4, 0, 0, 0, 0, true},
    {"down_3x3_s2_quarter", 7, 160, 240, 7, 3, 3, 2, 1, 1, 1, 1, true},
    {"conv_3x3_eighth", 7, 80, 120, 7, 3, 3, 1, 1, 1, 1, 1, true},
    {"conv_3x3_quarter", 7, 160, 240, 7, 3, 3, 1, 1, 1, 1, 1, true},
    {"verdict_3x3_quarter", 7, 160, 240, 2, 3, 3, 1, 1, 1, 1, 1, true},
    {"mean_4x4_s4", 1, 640, 960, 1, 4, 4, 4, 0, 0, 0, 0, false},
    {"blur_1x13", 1, 640, 960, 1, 1, 13, 1, 0, 6, 0, 6, false},
    {"blur_13x1", 1, 640, 960, 1, 13, 1, 1, 6, 0, 6, 0, false},
    {"blur_1x29", 1, 640, 960, 1, 1, 29, 1, 0, 14, 0, 14, false},
    {"blur_29x1", 1, 640, 960, 1, 29, 1, 1, 14, 0, 14, 0, false},
    // The half-resolution form V57 ships: its stem at half, its way back.
    {"stem_2x2_s2_half", 4, 320, 480, 7, 2, 2, 2, 0, 0, 0, 0, true},
    {"blur_1x17_half", 1, 320, 480, 1, 1, 17, 1, 0, 8, 0, 8, false},
    {"blur_17x1_half", 1, 320, 480, 1, 17, 1, 1, 8, 0, 8, 0, false},
    {"up_3x3_depthwise_4", 4, 640, 960, 4, 3, 3, 1, 1, 1, 1, 1, false, 4, 2},
    // V17's crop of 192 x 192 (one well).
    {"crop_mean_2x2_s2", 3, 192, 192, 1, 2, 2, 2, 0, 0, 0, 0, false},
    {"crop_blur_1x21", 1, 96, 96, 1, 1, 21, 1, 0, 10, 0, 10, false},
    {"crop_blur_21x1", 1, 96, 96, 1, 21, 1, 1, 10, 0, 10, 0, false},
    {"crop_logits_5_5_1x1", 5, 96, 96, 5, 1, 1, 1, 0, 0, 0, 0, false},
    {"crop_stem_2x2_s2", 4, 96, 96, 7, 2, 2, 2, 0, 0, 0, 0, true},
    {"crop_conv_3x3_48", 7, 48, 48, 7, 3, 3, 1, 1, 1, 1, 1, true},
    {"crop_down_3x3_s2_48", 7, 48, 48, 7, 3, 3, 2, 1, 1, 1, 1, true},
    {"crop_conv_3x3_24", 7, 24, 24, 7, 3, 3, 1, 1, 1, 1, 1, true},
    {"crop_up_3x3_depthwise_5", 5, 192, 192, 5, 3, 3, 1, 1, 1, 1, 1, false, 5, 2},
};

// Counters: peak_gmacs, the register-only rate; per layer <name>_gmacs and
// <name>_of_peak (its rate over the peak, dense input, the best of 20 calls).
void BM_PlateLayersAgainstArithmeticLimit(benchmark::State& state) {
  const bool avx2 = __builtin_cpu_supports("avx2");
  double peak = 0.0;
  std::mt19937 rng(57);
  std::uniform_real_distribution<float> uniform(-1.f, 1.f);
  for (auto _ : state) {
    peak = avx2 ? peak_rate(Avx2Sums{}) : peak_rate(SseSums{});
    for (const Layer& k : kLayers) {
      const int oh = (k.h + k.pt + k.pb - k.kh) / k.s + 1, ow = (k.w + k.pl + k.pr - k.kw) / k.s + 1;
      std::vector<float> in(static_cast<std::size_t>(k.c) * (k.h / k.up) * (k.w / k.up)),
          weights(static_cast<std::size_t>(k.oc) * (k.c / k.group) * k.kh * k.kw), bias(static_cast<std::size_t>(k.oc)),
          out(static_cast<std::size_t>(k.oc) * oh * ow);
      for (auto* v : {&in, &weights, &bias})
        for (float& x : *v) x = uniform(rng);
      SmallConv conv{};
      conv.n = 1, conv.c = k.c, conv.h = k.h, conv.w = k.w, conv.oc = k.oc, conv.oh = oh, conv.ow = ow;
      conv.kh = k.kh, conv.kw = k.kw, conv.group = k.group, conv.sy = k.s, conv.sx = k.s, conv.dy = 1, conv.dx = 1;
      conv.pt = k.pt, conv.pl = k.pl, conv.relu = k.relu, conv.weights = weights.data(), conv.bias = bias.data();
      conv.uy = conv.ux = k.up, conv.sh = k.h / k.up, conv.sw = k.w / k.up;
      conv.plan();
      double best = 1e9;
      // A crop's layers take microseconds: more calls for their best.
      const int rounds = oh * ow < 20000 ? 200 : 20;
      for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        conv.run_tasks(in.data(), out.data(), 0, conv.tasks());
        benchmark::DoNotOptimize(out.data());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      // A repeated input's phased sums take 4 products an output, not 9:
      // counted as the kernel's taps all the same.
      const double rate = static_cast<double>(k.oc) * oh * ow * (k.c / k.group) * k.kh * k.kw / best;
      state.counters[std::string(k.name) + "_gmacs"] = rate / 1e9;
      state.counters[std::string(k.name) + "_of_peak"] = rate / peak;
    }
  }
  state.counters["peak_gmacs"] = peak / 1e9;
  double load[1];
  if (getloadavg(load, 1) == 1) state.counters["load_1min"] = load[0];
}
BENCHMARK(BM_PlateLayersAgainstArithmeticLimit)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
