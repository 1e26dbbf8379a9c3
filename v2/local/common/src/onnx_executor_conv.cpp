#include "onnx_executor_conv.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "onnx_executor_conv_sums.h"

namespace zorvela::onnx::detail {

void SmallConv::plan() {
  pad_rows = split_rows = pads_free = pad_blocks = false;
  // A tap on a pad adds weight * 0, which leaves every sum as it is unless
  // the weight is infinite or NaN (the product is NaN) or the sum is -0,
  // which only a bias of -0 starts.
  const auto pads_add_nothing = [&] {
    const std::size_t count = static_cast<std::size_t>(oc) * (c / group) * kh * kw;
    for (std::size_t i = 0; i < count; ++i)
      if (!std::isfinite(weights[i])) return false;
    for (int o = 0; bias != nullptr && o < oc; ++o)
      if (bias[o] == 0.f && std::signbit(bias[o])) return false;
    return true;
  };
  pads_free = pads_add_nothing();
  if (sx > 1 && group == 1 && ow >= 8) {
    split_rows = pads_free;
    return;
  }
  if (!blocked() || ow < 8) return;
  const Tiles inner = tiles();
  if (kh != 1) {
    // Where several channels share the copies.
    pad_blocks = pads_free && oc / group > 1 && (inner.begin > 0 || inner.tail_end < ow);
    return;
  }
  if (inner.begin + (ow - inner.tail_end) < 16) return;
  pad_rows = pads_free;
}

__attribute__((noinline)) ConvScratch& conv_scratch() {
  thread_local ConvScratch scratch;
  return scratch;
}

RowsCall::RowsCall() {
  ConvScratch& s = conv_scratch();
  previous_ = s.in_rows_call;
  s.in_rows_call = true;
  s.held = {};
}

RowsCall::~RowsCall() {
  ConvScratch& s = conv_scratch();
  s.in_rows_call = previous_;
  s.held = {};
}

void fill_unread(float* first, std::size_t count) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::size_t i = 0;
  for (; i < count && reinterpret_cast<std::uintptr_t>(first + i) % 16 != 0; ++i) first[i] = nan;
  // Streamed past the caches: no caller reads these, and a plate batch's
  // outputs are megabytes, so each line written through the caches was
  // first read from memory and then pushed out another's.
  const __m128 v = _mm_set1_ps(nan);
  for (; i + 4 <= count; i += 4) _mm_stream_ps(first + i, v);
  for (; i < count; ++i) first[i] = nan;
  _mm_sfence();
}

bool SmallConv::leave_unread(float* out, int item, int o, int y, int rows) const {
  if (o >= 32 || (unread >> o & 1u) == 0) return false;
  leave_rows(out, item, o, y, rows);
  return true;
}

void SmallConv::leave_rows(float* out, int item, int o, int y, int rows) const {
  if (unwritten) return;
  fill_unread(out + (static_cast<std::size_t>(item * oc + o) * oh + y) * ow, static_cast<std::size_t>(rows) * ow);
}

bool SmallConv::gate_reached(const float* out, int item, int y, int rows) const {
  const float* first = out + (static_cast<std::size_t>(item * oc + gate) * oh + y) * ow;
  const std::size_t count = static_cast<std::size_t>(rows) * ow;
  const float bound = gate_at_least;
  // Four places compared at once in SSE's registers (this unit is built for
  // any x86-64, where the plain loop went one place at a time), up to a row
  // of them before the answer is looked at.
  typedef float Floats4 __attribute__((vector_size(16)));
  typedef int Ints4 __attribute__((vector_size(16)));
  std::size_t i = 0;
  while (i + 4 <= count) {
    Ints4 reached{};
    for (const std::size_t stop = std::min(count, i + 64); i + 4 <= stop; i += 4) {
      Floats4 v;
      std::memcpy(&v, first + i, sizeof v);
      reached |= v >= bound;
    }
    if ((reached[0] | reached[1] | reached[2] | reached[3]) != 0) return true;
  }
  for (; i < count; ++i)
    if (first[i] >= bound) return true;
  return false;
}

std::vector<ConvPath> conv_paths() {
  std::vector<ConvPath> paths{ConvPath::Sse};
  // The wide paths fuse each product into its sum.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    paths.insert(paths.end(), {ConvPath::Avx2, ConvPath::Avx2Sixteen});
  if (__builtin_cpu_supports("avx512f")) paths.push_back(ConvPath::Avx512);
  return paths;
}

namespace {
// The widest vectors the machine has: 16 floats with AVX-512, 8 with AVX2 and
// FMA, pairs of SSE registers otherwise.
ConvPath best_path() {
  static const ConvPath best = __builtin_cpu_supports("avx512f")                                 ? ConvPath::Avx512
                               : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? ConvPath::Avx2
                                                                                                 : ConvPath::Sse;
  return best;
}
}  // namespace

bool conv_fused() { return best_path() != ConvPath::Sse; }

void SmallConv::run_tasks_on(ConvPath path, const float* in, float* out, int begin, int end, const float* factor,
                             bool factor_first) const {
  switch (path) {
    case ConvPath::Avx512: tasks_avx512(in, out, begin, end, factor, factor_first); break;
    case ConvPath::Avx2: tasks_avx2(in, out, begin, end, factor, factor_first); break;
    case ConvPath::Avx2Sixteen: tasks_avx2_sixteen(in, out, begin, end, factor, factor_first); break;
    case ConvPath::Sse: tasks_sse(in, out, begin, end, factor, factor_first); break;
  }
}

void SmallConv::run_tasks(const float* in, float* out, int begin, int end, const float* factor,
                          bool factor_first) const {
  run_tasks_on(best_path(), in, out, begin, end, factor, factor_first);
}

}  // namespace zorvela::onnx::detail
