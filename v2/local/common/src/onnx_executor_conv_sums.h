#pragma once
// The bodies of the small convolutions' kernels, built for each path's
// instruction set in that path's units (onnx_executor_conv_<path>*.cpp):
// every path in one unit made it the longest to compile of the whole tree.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "onnx_executor_conv.h"

// GCC 12 takes the tiles' sums (every lane set before it is read) for unset
// where the AVX2 path inlines its lambdas.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zorvela::onnx::detail {

inline constexpr int kTile = 32;

// Count vectors of type Vec side by side: a tile of Count x Width columns.
template <class Vec, int Count>
struct Lanes {
  using type = Vec;
  static constexpr int count = Count;
  static constexpr int width = sizeof(Vec) / sizeof(float);
};

// Columns [begin, tail_end) in tiles of Vectors x 8 (in vectors of Wide,
// which are 8 or 16 floats: the tiles are the same either way), tiles of 32
// after tiles of 64, then one tile of 1-3 vectors of 8 for the rest: tiles
// inside [begin, end) start from 0 + bias, the others (columns once summed in
// memory) from the bias itself, as they always did. Tiles of 8, 16, 32 or 64
// never straddle `end` (it is a multiple of 32 from begin, and tail_end is
// less than 32 past it); tiles of 24 may, which only a bias of -0 can tell.
template <class Wide, int Vectors, typename Tile>
__attribute__((always_inline)) inline void sweep_tiles(int begin, int end, int tail_end, Tile&& tile) {
  constexpr int columns = 8 * Vectors, width = sizeof(Wide) / sizeof(float);
  static_assert(columns % width == 0);
  int t = begin;
  for (; t + columns <= tail_end; t += columns) tile(Lanes<Wide, columns / width>{}, t, t < end);
  if constexpr (columns > 32)
    for (; t + 32 <= tail_end; t += 32) tile(Lanes<Wide, 32 / width>{}, t, t < end);
  switch ((tail_end - t) / 8) {
    case 3: tile(Lanes<Floats8, 3>{}, t, false); break;
    case 2: tile(Lanes<Floats8, 2>{}, t, false); break;
    case 1: tile(Lanes<Floats8, 1>{}, t, false); break;
    default: break;
  }
}

// Rows [r0, r1) of a plane of `rows` rows of `width` floats asked into the
// caches a task before the loads (or, Write, the stores) that need them:
// otherwise the first vectors of each row of a plate frame's half-resolution
// planes waited on memory. Only where a group's input planes are more than
// kStreamedFloats: a well crop's stay in the core's cache, where the
// requests were work for nothing.
inline constexpr std::size_t kStreamedFloats = std::size_t{1} << 17;
template <bool Write>
__attribute__((always_inline)) inline void prefetch_rows(const float* plane, int r0, int r1, int rows, int width) {
  r0 = std::max(r0, 0), r1 = std::min(r1, rows);
  for (int r = r0; r < r1; ++r) {
    const float* p = plane + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; x += 16) __builtin_prefetch(p + x, Write ? 1 : 0, 3);
  }
}

// Whether the `count` floats from p are all +0 or -0: their bits but the
// signs ORed together, eight at a time, tested once. A tile whose taps all
// read such values sums to its start exactly (finite weights, no bias of -0).
typedef unsigned Bits8 __attribute__((vector_size(32)));
__attribute__((always_inline)) inline void or_bits(Bits8& any, const float* p, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    Bits8 l;
    std::memcpy(&l, p + i, sizeof l);
    any |= l;
  }
  if (i < count && count >= 8) {
    // The last eight again, overlapping those before: still only floats of the range.
    Bits8 l;
    std::memcpy(&l, p + count - 8, sizeof l);
    any |= l;
    return;
  }
  for (; i < count; ++i) {
    unsigned l;
    std::memcpy(&l, p + i, sizeof l);
    any[0] |= l;
  }
}
__attribute__((always_inline)) inline bool no_bits(const Bits8& any) {
  const Bits8 magnitudes = any & 0x7fffffffu;
  unsigned long long q[4];
  std::memcpy(q, &magnitudes, sizeof q);
  return (q[0] | q[1] | q[2] | q[3]) == 0;
}

// Inline: every row asks for it, and small planes have many short rows.
__attribute__((always_inline)) inline SmallConv::Tiles SmallConv::tiles() const {
  if (pad_rows) return {0, 0, ow / 8 * 8};
  // Columns where every tap of a unit-stride row lands inside the input row:
  // there they are summed in registers, not in memory.
  const int inner_begin = sx == 1 ? std::min(ow, pl) : 0;
  const int inner_end = sx == 1 ? std::max(inner_begin, std::min(ow, w - (kw - 1) * dx + pl)) : 0;
  return {inner_begin, inner_begin + (inner_end - inner_begin) / kTile * kTile,
          inner_begin + (inner_end - inner_begin) / 8 * 8};
}

// Every output adds bias and taps in the same order (input channel, kernel
// row, kernel column) on every path: the fused paths give each other's
// floats, and SSE's those of a plain loop rounding each product and sum.
template <class Wide>
__attribute__((always_inline)) inline void SmallConv::row(const float* in, float* out, int r, bool middle,
                                                          int last_from) const {
  const int icg = c / group, ocg = oc / group;
  const auto [inner_begin, tiles_end, tail_end] = tiles();
  const int y = r % oh, o = (r / oh) % oc, item = r / (oh * oc);
  float* dst = out + static_cast<std::size_t>(r) * static_cast<std::size_t>(ow);
  const float b = bias != nullptr ? bias[o] : 0.f;
  const int first = (o / ocg) * icg;
  // Each input row the output row reads inside the input, with its kernel
  // row's weights, in the order of the taps.
  const auto kernel_rows = [&](auto&& each) __attribute__((always_inline)) {
    for (int ci = 0; ci < icg; ++ci) {
      const float* plane = plane_of(in, item, first + ci);
      const float* wrow = weights + (static_cast<std::size_t>(o) * icg + ci) * kh * kw;
      for (int ky = 0; ky < kh; ++ky) {
        const int iy = y * sy - pt + ky * dy;
        if (iy < 0 || iy >= h) continue;
        each(plane + static_cast<std::size_t>(iy) * w, wrow + ky * kw);
      }
    }
  };
  const auto taps = [&](auto&& tap) __attribute__((always_inline)) {
    kernel_rows([&](const float* src, const float* k) __attribute__((always_inline)) {
      for (int kx = 0; kx < kw; ++kx) tap(src, k[kx], kx * dx - pl);
    });
  };
  // Columns [from, to) eight at a time in registers, each kernel row's input
  // copied once between zeros: the taps in the same order, and those on the
  // zeros add nothing.
  const auto edge_vectors = [&](int from, int to) __attribute__((always_inline)) {
    constexpr int kMostTaps = 64;
    const int span = 8 + (kw - 1) * dx;
    float strip[8 + kMostTaps];
    float lanes[8];
    for (int t = from; t < to; t += 8) {
      Floats8 a = b - Floats8{};
      kernel_rows([&](const float* src, const float* k) __attribute__((always_inline)) {
        for (int j = 0; j < span; ++j) {
          const int ix = t - pl + j;
          strip[j] = ix >= 0 && ix < w ? src[ix] : 0.f;
        }
        for (int kx = 0; kx < kw; ++kx) {
          Floats8 l;
          std::memcpy(&l, strip + kx * dx, sizeof l);
          a += k[kx] * l;
        }
      });
      std::memcpy(lanes, &a, sizeof lanes);
      for (int x = t; x < std::min(to, t + 8); ++x) dst[x] = lanes[x - t];
    }
  };
  // Columns [from, to) tap by tap, each tap only where it lands inside the row.
  const auto columns = [&](int from, int to) __attribute__((always_inline)) {
    if (from >= to) return;
    if (sx == 1 && pads_free && (kw - 1) * dx <= 64) {
      edge_vectors(from, to);
      return;
    }
    for (int x = from; x < to; ++x) dst[x] = b;
    taps([&](const float* src, float k, int off) __attribute__((always_inline)) {
      if (sx == 1) {
        // No divisions by the stride here: this runs for every tap of every row.
        const int x0 = std::max(from, -off), x1 = std::min(to, w - off);
        const float* s = src + off;
        for (int x = x0; x < x1; ++x) dst[x] += k * s[x];
      } else {
        const int x0 = std::max(from, off >= 0 ? 0 : (-off + sx - 1) / sx);
        const int x1 = off > w - 1 ? 0 : std::min(to, (w - 1 - off) / sx + 1);
        for (int x = x0; x < x1; ++x) dst[x] += k * src[x * sx + off];
      }
    });
  };
  if (last_from >= 0) {
    columns(last_from, ow);
    return;
  }
  columns(0, inner_begin);
  if (middle) {
    const auto tile = [&](auto lanes, int t, bool from_zero) __attribute__((always_inline)) {
      using Vec = typename decltype(lanes)::type;
      constexpr int V = decltype(lanes)::count, L = decltype(lanes)::width;
      // From 0 + bias or from the bias itself: they differ for a bias of -0 alone.
      const Vec start = from_zero ? Vec{} + b : b - Vec{};
      Vec a[V];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a[v] = start;
      taps([&](const float* src, float k, int off) __attribute__((always_inline)) {
        const float* s = src + t + off;
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
          Vec l;
          std::memcpy(&l, s + L * v, sizeof l);
          a[v] += k * l;
        }
      });
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) std::memcpy(dst + t + L * v, &a[v], sizeof a[v]);
    };
    sweep_tiles<Wide, kTile / 8>(inner_begin, tiles_end, tail_end, tile);
  }
  columns(tail_end, ow);
}

// The columns summed in registers of Channels output channels from o on,
// one row y, with a single kernel row, Vectors x 8 columns at a time and
// fewer at the end: each input vector loaded is added into every channel
// that reads it, in each output's own order of taps. With `padded` (the
// group's input rows between zeros, padded_width() apart) every tap reads
// from those copies.
template <class Wide, int Channels, int Vectors>
__attribute__((always_inline)) inline void SmallConv::channels_block(const float* in, float* out, int item, int o,
                                                                     int y, const float* padded) const {
  const int icg = c / group, ocg = oc / group, kernel = kw, step = dx;
  const auto [begin, end, tail_end] = tiles();
  const int first = (o / ocg) * icg;
  const int iy = y - pt;
  const int inputs = iy >= 0 && iy < h ? icg : 0;
  // Output column t reads rows[ci][t + shift + kx * step] at tap kx.
  const float* rows[8];
  const int shift = padded != nullptr ? 0 : -pl;
  for (int ci = 0; ci < inputs; ++ci)
    rows[ci] = padded != nullptr ? padded + static_cast<std::size_t>(ci) * padded_width()
                                 : plane_of(in, item, first + ci) + static_cast<std::size_t>(iy) * w;
  float* dst[Channels];
  float biases[Channels];
#pragma GCC unroll 8
  for (int j = 0; j < Channels; ++j) {
    biases[j] = bias != nullptr ? bias[o + j] : 0.f;
    dst[j] = out + ((static_cast<std::size_t>(item) * oc + o + j) * oh + y) * static_cast<std::size_t>(ow);
  }
  const auto tile = [&](auto lanes, int t, bool from_zero) __attribute__((always_inline)) {
    using Vec = typename decltype(lanes)::type;
    constexpr int V = decltype(lanes)::count, L = decltype(lanes)::width;
    Vec start[Channels], a[Channels][V];
#pragma GCC unroll 8
    for (int j = 0; j < Channels; ++j) start[j] = from_zero ? Vec{} + biases[j] : biases[j] - Vec{};
#pragma GCC unroll 8
    for (int j = 0; j < Channels; ++j)
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a[j][v] = start[j];
    // Taps that all read zeros leave every sum at its start (most of a
    // plate's darkness is nil): the tile is its starts.
    bool zeros = pads_free;
    for (int ci = 0; zeros && ci < inputs; ++ci) {
      Bits8 any{};
      or_bits(any, rows[ci] + (t + shift), (kernel - 1) * step + L * V);
      zeros = no_bits(any);
    }
    for (int ci = 0; !zeros && ci < inputs; ++ci) {
      const float* src = rows[ci] + (t + shift);
      const float* k[Channels];
#pragma GCC unroll 8
      for (int j = 0; j < Channels; ++j) k[j] = weights + (static_cast<std::size_t>(o + j) * icg + ci) * kernel;
      for (int kx = 0; kx < kernel; ++kx) {
        Vec s[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) std::memcpy(&s[v], src + kx * step + L * v, sizeof(Vec));
#pragma GCC unroll 8
        for (int j = 0; j < Channels; ++j) {
          const float kj = k[j][kx];
#pragma GCC unroll 8
          for (int v = 0; v < V; ++v) a[j][v] += kj * s[v];
        }
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < Channels; ++j)
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) std::memcpy(dst[j] + t + L * v, &a[j][v], sizeof(Vec));
  };
  sweep_tiles<Wide, Vectors>(begin, end, tail_end, tile);
}

// The columns summed in registers of `rows` (<= Rows) output rows from y on
// of channel o, Vectors x 8 columns at a time and fewer at the end: each
// input row loaded is added into every output row that reads it, in each
// output's own order of taps.
template <class Wide, int Rows, int Vectors, int KernelRows>
__attribute__((always_inline)) inline void SmallConv::rows_block(const float* in, float* out, int item, int o, int y,
                                                                 int rows, const PaddedRows* padded) const {
  const int icg = c / group, ocg = oc / group, kernel_h = kh, kernel_w = kw, step = dx, top = pt;
  const int width = padded != nullptr ? padded_width() : w, left = padded != nullptr ? 0 : pl;
  const auto [begin, end, tail_end] = padded != nullptr ? Tiles{0, 0, ow / 8 * 8} : tiles();
  const int first = (o / ocg) * icg;
  const float b = bias != nullptr ? bias[o] : 0.f;
  // Input rows some output row of the block reads, and those that every row of a full block reads.
  const int iy_begin = std::max(0, y - top), iy_end = std::min(h, y + rows - 1 - top + kernel_h);
  const int all_begin = rows == Rows ? std::max(iy_begin, y + Rows - 1 - top) : iy_end;
  const int all_end = rows == Rows ? std::max(all_begin, std::min(iy_end, y - top + kernel_h)) : iy_end;
  const auto tile = [&](auto lanes, int t, bool from_zero) __attribute__((always_inline)) {
    using Vec = typename decltype(lanes)::type;
    constexpr int V = decltype(lanes)::count, L = decltype(lanes)::width;
    const Vec start = from_zero ? Vec{} + b : b - Vec{};
    Vec a[Rows][V];
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i)
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a[i][v] = start;
    const auto plane_at = [&](int ci) __attribute__((always_inline)) {
      return padded != nullptr
                 ? padded->base + (static_cast<std::ptrdiff_t>(ci) * padded->count - padded->row0) * width + t
                 : plane_of(in, item, first + ci) + t - left;
    };
    // Taps that all read zeros leave every sum at its start: the tile is its starts.
    bool zeros = pads_free;
    for (int ci = 0; zeros && ci < icg; ++ci) {
      const float* plane = plane_at(ci);
      // Tested after the first row, then every eight: most tiles that are
      // not nil show it early.
      for (int iy = iy_begin; zeros && iy < iy_end; iy += iy == iy_begin ? 1 : 8) {
        Bits8 any{};
        for (int r = iy; r < std::min(iy_end, iy == iy_begin ? iy + 1 : iy + 8); ++r)
          or_bits(any, plane + static_cast<std::size_t>(r) * width, (kernel_w - 1) * step + L * V);
        zeros = no_bits(any);
      }
    }
    for (int ci = 0; !zeros && ci < icg; ++ci) {
      const float* plane = plane_at(ci);
      const float* wk = weights + (static_cast<std::size_t>(o) * icg + ci) * kernel_h * kernel_w;
      // Output row i reads input row iy with kernel row k0 - i, k0 = iy - y + top.
      // With the kernel's height known, rows past a short last block sum what
      // is there into sums that are never stored.
      const auto input_row = [&](int iy, int k0, auto checked) __attribute__((always_inline)) {
        const float* src = plane + static_cast<std::size_t>(iy) * width;
        for (int kx = 0; kx < kernel_w; ++kx) {
          Vec s[V];
#pragma GCC unroll 8
          for (int v = 0; v < V; ++v) std::memcpy(&s[v], src + kx * step + L * v, sizeof(Vec));
#pragma GCC unroll 8
          for (int i = 0; i < Rows; ++i) {
            const int ky = k0 - i;
            if (decltype(checked)::value &&
                ((KernelRows == 0 && i >= rows) || ky < 0 || ky >= (KernelRows > 0 ? KernelRows : kernel_h)))
              continue;
            const float k = wk[ky * kernel_w + kx];
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) a[i][v] += k * s[v];
          }
        }
      };
      if constexpr (KernelRows > 0) {
        // The kernel's height known: which output rows each input row of the
        // block adds to is known too.
#pragma GCC unroll 16
        for (int r = 0; r < Rows + KernelRows - 1; ++r) {
          const int iy = y - top + r;
          if (iy < iy_begin || iy >= iy_end) continue;
          input_row(iy, r, std::true_type{});
        }
      } else {
        for (int iy = iy_begin; iy < all_begin; ++iy) input_row(iy, iy - y + top, std::true_type{});
        for (int iy = all_begin; iy < all_end; ++iy) input_row(iy, iy - y + top, std::false_type{});
        for (int iy = all_end; iy < iy_end; ++iy) input_row(iy, iy - y + top, std::true_type{});
      }
    }
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) {
      if (i >= rows) continue;
      float* dst = out + ((static_cast<std::size_t>(item) * oc + o) * oh + y + i) * static_cast<std::size_t>(ow) + t;
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) std::memcpy(dst + L * v, &a[i][v], sizeof(Vec));
    }
  };
  sweep_tiles<Wide, Vectors>(begin, end, tail_end, tile);
}

// Buffers a thread keeps from task to task. Reached once a call through a
// function that is not inlined: the compiler otherwise asks the loader for
// a thread-local's address again at each use (in a shared library), about
// 1 % of a plate run's time.
struct ConvScratch {
  std::vector<float> phases;
  std::vector<const float*> tap_at;
  std::vector<int> tap_weight;
  std::vector<float> gathered;
  std::vector<float> between_zeros;
  std::vector<float> repeated;
  // Whose stored rows `repeated` holds from a phased block, for the next
  // block of the same rows (another output channel) in one run_rows call,
  // where the input does not change.
  struct Held {
    const void* conv = nullptr;
    const float* in = nullptr;
    int item = 0, first = 0, r0 = 0, r1 = 0;
    bool operator==(const Held&) const = default;
  } held;
  bool in_rows_call = false;
};

// Defined in onnx_executor_conv.cpp, not inlined.
ConvScratch& conv_scratch();

// The even and the odd floats of 2 x L from p, the first pair's in lane 0.
template <class Wide>
__attribute__((always_inline)) inline void deal_pairs(const float* p, Wide& even, Wide& odd) {
  constexpr int L = sizeof(Wide) / sizeof(float);
  Wide v0, v1;
  std::memcpy(&v0, p, sizeof v0);
  std::memcpy(&v1, p + L, sizeof v1);
  if constexpr (L == 16) {
    typedef int Ints16 __attribute__((vector_size(64)));
    even = __builtin_shuffle(v0, v1, Ints16{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30});
    odd = __builtin_shuffle(v0, v1, Ints16{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31});
  } else {
    typedef int Ints8 __attribute__((vector_size(32)));
    even = __builtin_shuffle(v0, v1, Ints8{0, 2, 4, 6, 8, 10, 12, 14});
    odd = __builtin_shuffle(v0, v1, Ints8{1, 3, 5, 7, 9, 11, 13, 15});
  }
}

// Row y of channels [o, o + Channels) of an item over the input rows it
// reads (`taps` of them, in the order of the taps, each with its first
// weight's place in a channel's kernel): bias, then per row its even
// column's product and its odd one's, each fused into the sum where the
// path fuses.
template <class Wide, int Channels>
__attribute__((always_inline)) inline void SmallConv::paired_channels(const float* in, float* out, int item, int y,
                                                                      int o, const float* const* rows,
                                                                      const int* first_weight, int taps) const {
  constexpr int L = sizeof(Wide) / sizeof(float);
  const std::size_t per_channel = static_cast<std::size_t>(c) * kh * kw;
  float* dst[Channels];
  float b[Channels];
#pragma GCC unroll 8
  for (int j = 0; j < Channels; ++j) {
    dst[j] = out + ((static_cast<std::size_t>(item) * oc + o + j) * oh + y) * static_cast<std::size_t>(ow);
    b[j] = bias != nullptr ? bias[o + j] : 0.f;
  }
  for (int t = 0; t < ow; t += L) {
    const int count = std::min(L, ow - t);
    Wide a[Channels];
#pragma GCC unroll 8
    for (int j = 0; j < Channels; ++j) a[j] = b[j] - Wide{};
    for (int k = 0; k < taps; ++k) {
      Wide even, odd;
      if (count == L) {
        deal_pairs(rows[k] + 2 * t, even, odd);
      } else {
        // The last columns' inputs between zeros: no read past the row.
        float part[2 * L] = {};
        std::memcpy(part, rows[k] + 2 * t, sizeof(float) * static_cast<std::size_t>(2 * count));
        deal_pairs(part, even, odd);
      }
#pragma GCC unroll 8
      for (int j = 0; j < Channels; ++j) {
        const float* kj = weights + static_cast<std::size_t>(o + j) * per_channel + first_weight[k];
        a[j] += kj[0] * even;
        a[j] += kj[1] * odd;
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < Channels; ++j) {
      if (count == L) {
        std::memcpy(dst[j] + t, &a[j], sizeof(Wide));
      } else {
        float lanes[L];
        std::memcpy(lanes, &a[j], sizeof lanes);
        std::memcpy(dst[j] + t, lanes, sizeof(float) * static_cast<std::size_t>(count));
      }
    }
  }
}

template <class Wide>
__attribute__((always_inline)) inline void SmallConv::paired_task(const float* in, float* out, int task) const {
  const int y = task % oh, item = task / oh;
  const float* rows[64];
  int first_weight[64];
  int taps = 0;
  for (int ci = 0; ci < c; ++ci)
    for (int ky = 0; ky < kh; ++ky) {
      const int iy = y * sy - pt + ky * dy;
      if (iy < 0 || iy >= h) continue;
      rows[taps] = plane_of(in, item, ci) + static_cast<std::size_t>(iy) * w;
      first_weight[taps] = (ci * kh + ky) * kw;
      ++taps;
    }
  for (int o = 0; o < oc; ++o) paired_channels<Wide, 1>(in, out, item, y, o, rows, first_weight, taps);
}

// Output row y of every channel: each input row it reads is copied once into
// its sx phases (phase p holds columns p, p + sx, ... of the row between
// zeros), so that tap kx of output column x reads phase (kx * dx) % sx at
// x + (kx * dx) / sx, and columns are summed in registers as at unit stride.
template <class Wide>
__attribute__((always_inline)) inline void SmallConv::split_task(const float* in, float* out, int task,
                                                                 SplitTaps& known) const {
  if (paired()) {
    paired_task<Wide>(in, out, task);
    return;
  }
  const int y = task % oh, item = task / oh, width = phase_width();
  ConvScratch& scratch = conv_scratch();
  std::vector<float>& phases = scratch.phases;
  const std::size_t row_floats = static_cast<std::size_t>(sx) * width;
  // A vector's slack past the last row: the columns past whole vectors are
  // summed in one more vector, whose lanes past the row are not stored.
  if (phases.size() < static_cast<std::size_t>(c) * kh * row_floats + 8)
    phases.resize(static_cast<std::size_t>(c) * kh * row_floats + 8);
  float* const base = phases.data();
  bool read[8 * 8] = {};
  const bool few = c * kh <= 64;
  // Phase columns [inside_begin, inside_end) read inside the row in every phase.
  const int inside_begin = std::min(width, (pl + sx - 1) / sx);
  const int last = w + pl - sx;  // the padded column of the last phase column inside, at its start
  const int inside_end = last < 0 ? inside_begin : std::max(inside_begin, std::min(width, last / sx + 1));
  for (int ci = 0; ci < c; ++ci)
    for (int ky = 0; ky < kh; ++ky) {
      const int iy = y * sy - pt + ky * dy;
      if (iy < 0 || iy >= h) continue;
      if (few) read[ci * kh + ky] = true;
      const float* src = plane_of(in, item, ci) + static_cast<std::size_t>(iy) * w;
      float* dst = base + (static_cast<std::size_t>(ci) * kh + ky) * row_floats;
      const auto edge = [&](int j) __attribute__((always_inline)) {
        for (int p = 0; p < sx; ++p) {
          const int ix = j * sx + p - pl;
          dst[static_cast<std::size_t>(p) * width + j] = ix >= 0 && ix < w ? src[ix] : 0.f;
        }
      };
      for (int j = 0; j < inside_begin; ++j) edge(j);
      const float* from = src + (static_cast<std::ptrdiff_t>(inside_begin) * sx - pl);
      // Strides of 2 and 4 with the stride known, so the copy reads whole vectors.
      const auto deal = [&](auto stride) __attribute__((always_inline)) {
        constexpr int S = decltype(stride)::value;
        float* phase[S];
        for (int p = 0; p < S; ++p) phase[p] = dst + static_cast<std::size_t>(p) * width + inside_begin;
        const int count = inside_end - inside_begin;
        int j = 0;
        // Eight columns of every phase at a time: in-lane transposes of
        // 4 x 4 floats (stride 4) or pairs of evens and odds (stride 2).
        typedef float Floats4 __attribute__((vector_size(16)));
        for (; j + 8 <= count; j += 8) {
          const float* src = from + j * S;
          if constexpr (S == 4) {
            Floats4 q[8];
#pragma GCC unroll 8
            for (int i = 0; i < 8; ++i) std::memcpy(&q[i], src + 4 * i, sizeof(Floats4));
            // Row i of each lane: columns j + i (low lane) and j + 4 + i (high lane).
            Floats8 r[4];
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) r[i] = __builtin_shufflevector(q[i], q[4 + i], 0, 1, 2, 3, 4, 5, 6, 7);
            const Floats8 t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
            const Floats8 t1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
            const Floats8 t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
            const Floats8 t3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
            const Floats8 p0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
            const Floats8 p1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
            const Floats8 p2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
            const Floats8 p3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
            std::memcpy(phase[0] + j, &p0, sizeof p0);
            std::memcpy(phase[1] + j, &p1, sizeof p1);
            std::memcpy(phase[2] + j, &p2, sizeof p2);
            std::memcpy(phase[3] + j, &p3, sizeof p3);
          } else {
            Floats8 v0, v1;
            std::memcpy(&v0, src, sizeof v0);
            std::memcpy(&v1, src + 8, sizeof v1);
            const Floats8 even = __builtin_shufflevector(v0, v1, 0, 2, 4, 6, 8, 10, 12, 14);
            const Floats8 odd = __builtin_shufflevector(v0, v1, 1, 3, 5, 7, 9, 11, 13, 15);
            std::memcpy(phase[0] + j, &even, sizeof even);
            std::memcpy(phase[1] + j, &odd, sizeof odd);
          }
        }
        for (; j < count; ++j)
#pragma GCC unroll 4
          for (int p = 0; p < S; ++p) phase[p][j] = from[j * S + p];
      };
      if (sx == 2) deal(std::integral_constant<int, 2>{});
      else if (sx == 4) deal(std::integral_constant<int, 4>{});
      else
        for (int p = 0; p < sx; ++p) {
          float* phase = dst + static_cast<std::size_t>(p) * width;
          for (int j = inside_begin; j < inside_end; ++j) phase[j] = from[(j - inside_begin) * sx + p];
        }
      for (int j = inside_end; j < width; ++j) edge(j);
    }
  // Every tap read, in the order (ci, ky, kx): where column 0 reads it in
  // the phases and its weight's place in a channel's kernel, worked out
  // once for all channels (a division per tap was most of the row's time).
  // Rows whose kernel rows fall inside the input alike (all but the first
  // and last few) read the same taps of the same copies: the taps and the
  // channels' weights below are worked out once for them.
  unsigned long long inside = 0;
  for (int ky = 0; ky < kh && ky < 64; ++ky) {
    const int iy = y * sy - pt + ky * dy;
    if (iy >= 0 && iy < h) inside |= 1ull << ky;
  }
  const bool again = kh <= 64 && known.base == base && known.inside == inside;
  known.base = kh <= 64 ? base : nullptr;
  known.inside = inside;
  std::vector<const float*>& tap_at = scratch.tap_at;
  std::vector<int>& tap_weight = scratch.tap_weight;
  if (!again) {
    tap_at.clear();
    tap_weight.clear();
    for (int ci = 0; ci < c; ++ci)
      for (int ky = 0; ky < kh; ++ky) {
        const int iy = y * sy - pt + ky * dy;
        if (few ? !read[ci * kh + ky] : iy < 0 || iy >= h) continue;
        const float* rows = base + (static_cast<std::size_t>(ci) * kh + ky) * row_floats;
        for (int kx = 0; kx < kw; ++kx) {
          const int q = kx * dx;
          tap_at.push_back(rows + static_cast<std::size_t>(q % sx) * width + q / sx);
          tap_weight.push_back((ci * kh + ky) * kw + kx);
        }
      }
  }
  const int taps = static_cast<int>(tap_at.size());
  const float* const* const at = tap_at.data();
  const int* const place = tap_weight.data();
  const std::size_t per_channel = static_cast<std::size_t>(c) * kh * kw;
  const int vector_end = ow / 8 * 8;
  // Channels [o, o + Channels) together: each input vector loaded once for
  // all of them, each output still summing its own taps in order.
  const auto channels = [&](auto count, int o) __attribute__((always_inline)) {
    constexpr int Channels = decltype(count)::value;
    float* dst[Channels];
    float b[Channels];
#pragma GCC unroll 8
    for (int j = 0; j < Channels; ++j) {
      dst[j] = out + ((static_cast<std::size_t>(item) * oc + o + j) * oh + y) * static_cast<std::size_t>(ow);
      b[j] = bias != nullptr ? bias[o + j] : 0.f;
    }
    // The channels' weights tap by tap, side by side (channels [o, o +
    // Channels) from taps * o on).
    std::vector<float>& gathered = scratch.gathered;
    if (gathered.size() < static_cast<std::size_t>(taps) * oc) gathered.resize(static_cast<std::size_t>(taps) * oc);
    float* const wt = gathered.data() + static_cast<std::size_t>(taps) * o;
    if (!again)
      for (int k = 0; k < taps; ++k)
#pragma GCC unroll 8
        for (int j = 0; j < Channels; ++j)
          wt[k * Channels + j] = weights[static_cast<std::size_t>(o + j) * per_channel + place[k]];
    const auto tile = [&](auto lanes, int t, bool) __attribute__((always_inline)) {
      using Vec = typename decltype(lanes)::type;
      constexpr int V = decltype(lanes)::count, L = decltype(lanes)::width;
      Vec a[Channels][V];
#pragma GCC unroll 8
      for (int j = 0; j < Channels; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) a[j][v] = b[j] - Vec{};
      for (int k = 0; k < taps; ++k) {
        const float* s = at[k] + t;
        Vec l[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) std::memcpy(&l[v], s + L * v, sizeof(Vec));
#pragma GCC unroll 8
        for (int j = 0; j < Channels; ++j) {
          const float kj = wt[k * Channels + j];
#pragma GCC unroll 8
          for (int v = 0; v < V; ++v) a[j][v] += kj * l[v];
        }
      }
#pragma GCC unroll 8
      for (int j = 0; j < Channels; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) std::memcpy(dst[j] + t + L * v, &a[j][v], sizeof(Vec));
    };
    // Twelve sums at once where the vectors allow (eight otherwise).
    constexpr int vectors = Channels == 1 ? 8 : 2;
    sweep_tiles<Wide, vectors>(0, 0, vector_end, tile);
    // The columns past whole vectors in one vector more, in the same order of taps.
    if (vector_end < ow) {
      Floats8 a[Channels];
#pragma GCC unroll 8
      for (int j = 0; j < Channels; ++j) a[j] = b[j] - Floats8{};
      for (int k = 0; k < taps; ++k) {
        Floats8 l;
        std::memcpy(&l, at[k] + vector_end, sizeof l);
#pragma GCC unroll 8
        for (int j = 0; j < Channels; ++j) a[j] += wt[k * Channels + j] * l;
      }
#pragma GCC unroll 8
      for (int j = 0; j < Channels; ++j) {
        float lanes[8];
        std::memcpy(lanes, &a[j], sizeof lanes);
        for (int x = vector_end; x < ow; ++x) dst[j][x] = lanes[x - vector_end];
      }
    }
  };
  for (int o = 0; o < oc;) {
    switch (std::min(4, oc - o)) {
      case 4:
        channels(std::integral_constant<int, 4>{}, o);
        o += 4;
        break;
      case 3:
        channels(std::integral_constant<int, 3>{}, o);
        o += 3;
        break;
      case 2:
        channels(std::integral_constant<int, 2>{}, o);
        o += 2;
        break;
      default:
        channels(std::integral_constant<int, 1>{}, o);
        o += 1;
        break;
    }
  }
}

// Whether every input row [iy_begin, iy_end) (those inside the input) of
// the group's channels from `first` on is all +0 and -0, where a tap on a pad
// adds nothing: each output those rows make is then its bias exactly, as
// every tap adds a product of 0 to it. Most rows of a plate's darkness and of
// its blurs are such rows. Row by row, so a row with a value stops it soon.
__attribute__((always_inline)) inline bool SmallConv::nil_rows(const float* in, int item, int first, int iy_begin,
                                                               int iy_end) const {
  if (!pads_free || repeated() || sx != 1 || sy != 1) return false;
  iy_begin = std::max(0, iy_begin), iy_end = std::min(h, iy_end);
  for (int ci = 0; ci < c / group; ++ci) {
    const float* plane = plane_of(in, item, first + ci);
    for (int iy = iy_begin; iy < iy_end; ++iy) {
      Bits8 any{};
      or_bits(any, plane + static_cast<std::size_t>(iy) * w, w);
      if (!no_bits(any)) return false;
    }
  }
  return true;
}

// Rows [y, y + rows) of channel o of an item, each output its bias.
__attribute__((always_inline)) inline void SmallConv::bias_rows(float* out, int item, int o, int y, int rows) const {
  float* first = out + (static_cast<std::size_t>(item * oc + o) * oh + y) * ow;
  std::fill(first, first + static_cast<std::size_t>(rows) * ow, bias != nullptr ? bias[o] : 0.f);
}

// A row's ReLU and product once all its columns are summed.
__attribute__((always_inline)) inline void SmallConv::finish_row(float* out, int r, const float* factor,
                                                                 bool factor_first) const {
  float* dst = out + static_cast<std::size_t>(r) * static_cast<std::size_t>(ow);
  if (relu)
    for (int x = 0; x < ow; ++x) dst[x] = std::max(dst[x], 0.f);
  if (factor == nullptr) return;
  const float* f = factor + static_cast<std::size_t>(r) * static_cast<std::size_t>(ow);
  if (factor_first)
    for (int x = 0; x < ow; ++x) dst[x] = f[x] * dst[x];
  else
    for (int x = 0; x < ow; ++x) dst[x] = dst[x] * f[x];
}

// kBlockRows rows (`rows` of them) of channel o from row y on: their edge
// columns tap by tap, then their middles, each input row loaded once for the
// rows that read it.
template <class Wide>
__attribute__((always_inline)) inline void SmallConv::block_of_rows(const float* in, float* out, int item, int o, int y,
                                                                    int rows) const {
  for (int i = 0; i < rows; ++i) row<Wide>(in, out, (item * oc + o) * oh + y + i, false);
  // Three vectors of eight a tile keep twelve sums going at once; the
  // tiles then cross the middle's bounds, where a tile's start (0 + bias
  // or the bias) differs for a bias of -0 alone.
  if constexpr (sizeof(Wide) == 32) {
    if (pads_free && kh == 3) rows_block<Wide, kBlockRows, 3, 3>(in, out, item, o, y, rows, nullptr);
    else if (pads_free) rows_block<Wide, kBlockRows, 3>(in, out, item, o, y, rows, nullptr);
    else rows_block<Wide, kBlockRows, 2>(in, out, item, o, y, rows, nullptr);
  } else {
    // Two vectors of sixteen: eight sums at once.
    if (kh == 3) rows_block<Wide, kBlockRows, 4, 3>(in, out, item, o, y, rows, nullptr);
    else rows_block<Wide, kBlockRows, 4>(in, out, item, o, y, rows, nullptr);
  }
}

// Phase a (0 even, 1 odd) of an output row or column over an input repeated
// by 2, padded by one: its first stored neighbour is i - 1 + a (i the
// output's index halved), and the kernel's taps [0, 1) | [1, 3) fall on the
// two stored values for an even output, [0, 2) | [2, 3) for an odd one.
inline constexpr int kPhaseTaps[2][3] = {{0, 1, 3}, {0, 2, 3}};

// 2 x L interleaved from the even outputs' L sums and the odd ones'.
template <class Wide>
__attribute__((always_inline)) inline void store_interleaved(float* dst, const Wide& even, const Wide& odd) {
  constexpr int L = sizeof(Wide) / sizeof(float);
  if constexpr (L == 16) {
    typedef int Ints16 __attribute__((vector_size(64)));
    const Wide lo = __builtin_shuffle(even, odd, Ints16{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
    const Wide hi = __builtin_shuffle(even, odd, Ints16{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
    std::memcpy(dst, &lo, sizeof lo);
    std::memcpy(dst + L, &hi, sizeof hi);
  } else {
    typedef int Ints8 __attribute__((vector_size(32)));
    const Wide lo = __builtin_shuffle(even, odd, Ints8{0, 8, 1, 9, 2, 10, 3, 11});
    const Wide hi = __builtin_shuffle(even, odd, Ints8{4, 12, 5, 13, 6, 14, 7, 15});
    std::memcpy(dst, &lo, sizeof lo);
    std::memcpy(dst + L, &hi, sizeof hi);
  }
}

// Rows [y, y + rows) of channel o of an item (y even) by their phases: each
// output is its bias, then per input channel the products of its 2 x 2
// stored values (row, then column) with the kernel's weights summed on
// each. The stored rows are copied once between zeros, a vector's width of
// them past the row's end, so that every column goes in whole vectors.
template <class Wide>
__attribute__((always_inline)) inline void SmallConv::phased_block(const float* in, float* out,
                                                                   std::vector<float>& copy, int item, int o, int y,
                                                                   int rows) const {
  constexpr int L = sizeof(Wide) / sizeof(float);
  const int icg = c / group, first = (o / (oc / group)) * icg;
  float k[2][2][kMostPhasedChannels][2][2];  // row phase, column phase, channel, stored row, stored column
  for (int ci = 0; ci < icg; ++ci) {
    const float* wk = weights + (static_cast<std::size_t>(o) * icg + ci) * 9;
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        for (int dr = 0; dr < 2; ++dr)
          for (int dc = 0; dc < 2; ++dc) {
            float sum = 0.f;
            bool any = false;
            for (int ky = kPhaseTaps[a][dr]; ky < kPhaseTaps[a][dr + 1]; ++ky)
              for (int kx = kPhaseTaps[b][dc]; kx < kPhaseTaps[b][dc + 1]; ++kx) {
                sum = any ? sum + wk[ky * 3 + kx] : wk[ky * 3 + kx];
                any = true;
              }
            k[a][b][ci][dr][dc] = sum;
          }
  }
  // Stored rows r0 - 1 .. r1 between zeros: padded[j + 1] is stored column j.
  const int r0 = y / 2 - 1, r1 = (y + rows - 1) / 2 + 1, count = r1 - r0 + 1;
  const int vectors = (sw + L - 1) / L, width = vectors * L + 2;
  const std::size_t need = static_cast<std::size_t>(icg) * count * width;
  ConvScratch& scratch = conv_scratch();
  const ConvScratch::Held held{this, in, item, first, r0, r1};
  const bool again = scratch.in_rows_call && scratch.held == held && copy.size() >= need;
  scratch.held = scratch.in_rows_call ? held : ConvScratch::Held{};
  if (copy.size() < need) copy.resize(need);
  for (int ci = 0; ci < icg && !again; ++ci) {
    const float* stored = in + (static_cast<std::size_t>(item) * c + first + ci) * sh * sw;
    for (int r = r0; r <= r1; ++r) {
      if (r < 0 || r >= sh) continue;
      float* d = copy.data() + (static_cast<std::size_t>(ci) * count + (r - r0)) * width;
      d[0] = 0.f;
      std::memcpy(d + 1, stored + static_cast<std::size_t>(r) * sw, sizeof(float) * static_cast<std::size_t>(sw));
      std::fill(d + 1 + sw, d + width, 0.f);
    }
  }
  const float bv = bias != nullptr ? bias[o] : 0.f;
  for (int yy = y; yy < y + rows; ++yy) {
    const int a = yy & 1, top = yy / 2 - 1 + a;
    float* dst = out + (static_cast<std::size_t>(item * oc + o) * oh + yy) * ow;
    // The stored rows the output row reads (null outside the input), by
    // input channel and stored row.
    const float* from[kMostPhasedChannels][2];
    for (int ci = 0; ci < icg; ++ci)
      for (int dr = 0; dr < 2; ++dr) {
        const int r = top + dr;
        from[ci][dr] =
            r < 0 || r >= sh ? nullptr : copy.data() + (static_cast<std::size_t>(ci) * count + (r - r0)) * width;
      }
    // Count vectors of stored columns from v on: 2 x Count sums side by side
    // (one even and one odd sum alone waited on each multiply-add before it).
    const auto columns = [&](auto count_of, int v) __attribute__((always_inline)) {
      constexpr int Count = decltype(count_of)::value;
      Wide even[Count], odd[Count];
#pragma GCC unroll 8
      for (int u = 0; u < Count; ++u) even[u] = odd[u] = Wide{} + bv;
      for (int ci = 0; ci < icg; ++ci)
        for (int dr = 0; dr < 2; ++dr) {
          if (from[ci][dr] == nullptr) continue;
          const float* p = from[ci][dr] + v * L;
          const float e0 = k[a][0][ci][dr][0], e1 = k[a][0][ci][dr][1], d0 = k[a][1][ci][dr][0],
                      d1 = k[a][1][ci][dr][1];
#pragma GCC unroll 8
          for (int u = 0; u < Count; ++u) {
            Wide left, mid, right;
            std::memcpy(&left, p + u * L, sizeof left);
            std::memcpy(&mid, p + u * L + 1, sizeof mid);
            std::memcpy(&right, p + u * L + 2, sizeof right);
            even[u] = even[u] + e0 * left;
            even[u] = even[u] + e1 * mid;
            odd[u] = odd[u] + d0 * mid;
            odd[u] = odd[u] + d1 * right;
          }
        }
#pragma GCC unroll 8
      for (int u = 0; u < Count; ++u) {
        const int j0 = (v + u) * L;
        if (j0 + L <= sw) {
          store_interleaved(dst + 2 * j0, even[u], odd[u]);
        } else {
          float last[2 * L];
          store_interleaved(last, even[u], odd[u]);
          std::memcpy(dst + 2 * j0, last, sizeof(float) * static_cast<std::size_t>(2 * (sw - j0)));
        }
      }
    };
    constexpr int together = L == 16 ? 4 : 2;
    int v = 0;
    for (; v + together <= vectors; v += together) columns(std::integral_constant<int, together>{}, v);
    for (; v < vectors; ++v) columns(std::integral_constant<int, 1>{}, v);
  }
}

// The rows a block reads, repeated into a copy of the full input's rows;
// then the block is summed over that copy exactly as a block of rows of one
// channel is over the full input (the same taps in the same order), by a
// convolution of the copy alone.
template <class Wide>
__attribute__((always_inline)) inline void SmallConv::repeated_block(const float* in, float* out,
                                                                     std::vector<float>& copy, int item, int o, int y,
                                                                     int rows) const {
  if (phased() && y % 2 == 0) {
    phased_block<Wide>(in, out, copy, item, o, y, rows);
    return;
  }
  conv_scratch().held = {};  // the copy below is not a phased block's
  const int icg = c / group, first = (o / (oc / group)) * icg;
  const int iy_begin = std::max(0, y - pt), iy_end = std::min(h, y + rows - 1 - pt + kh);
  const int count = std::max(0, iy_end - iy_begin);
  // Where a tap on a pad adds nothing, each copied row sits between the
  // zeros of its pads: every column is then summed in the registers' tiles,
  // none at the edges tap by tap (the same taps in the same order).
  const int left = pads_free ? pl : 0, width = pads_free ? std::max(w + left, padded_width()) : w;
  const std::size_t need = static_cast<std::size_t>(icg) * std::max(1, count) * width;
  if (copy.size() < need) copy.resize(need);
  std::array<Source, 8> table{};
  for (int ci = 0; ci < icg; ++ci) {
    const float* stored = in + (static_cast<std::size_t>(item) * c + first + ci) * sh * sw;
    float* base = copy.data() + static_cast<std::size_t>(ci) * count * width;
    table[static_cast<std::size_t>(ci)] = {base, 0};
    for (int iy = iy_begin; iy < iy_end; ++iy) {
      const float* s = stored + static_cast<std::size_t>(iy / uy) * sw;
      float* row_start = base + static_cast<std::size_t>(iy - iy_begin) * width;
      float* d = row_start + left;
      std::fill(row_start, d, 0.f);
      std::fill(d + w, row_start + width, 0.f);
      if (ux == 2) {
        for (int x = 0; x < sw; ++x) d[2 * x] = d[2 * x + 1] = s[x];
      } else {
        for (int x = 0; x < sw; ++x)
          for (int u = 0; u < ux; ++u) d[x * ux + u] = s[x];
      }
    }
  }
  SmallConv part = *this;
  part.uy = part.ux = 1;
  part.n = 1, part.c = icg, part.group = 1, part.oc = 1, part.oh = rows, part.h = count;
  part.w = width, part.pl = pl - left;
  part.pt = iy_begin + pt - y;
  part.weights = weights + static_cast<std::size_t>(o) * icg * kh * kw;
  part.bias = bias != nullptr ? bias + o : nullptr;
  part.sources = table.data();
  part.split_rows = part.pad_rows = part.pad_blocks = false;
  part.block_of_rows<Wide>(nullptr, out + (static_cast<std::size_t>(item * oc + o) * oh + y) * ow, 0, 0, 0, rows);
}

template <class Wide, SmallConv::Way Kind>
__attribute__((always_inline)) inline void SmallConv::sum_tasks(const float* in, float* out, int begin, int end,
                                                                const float* factor, bool factor_first) const {
  const auto finish_one = [&](int r) __attribute__((always_inline)) { finish_row(out, r, factor, factor_first); };
  if constexpr (Kind == Way::Split) {
    SplitTaps known;
    for (int task = begin; task < end; ++task) {
      split_task<Wide>(in, out, task, known);
      for (int o = 0; o < oc; ++o) finish_one(((task / oh) * oc + o) * oh + task % oh);
    }
  } else if constexpr (Kind == Way::ByRow) {
    for (int r = begin; r < end; ++r) {
      row<Wide>(in, out, r, true);
      finish_one(r);
    }
  } else {
    const int ocg = oc / group;
    // The input rows between zeros of a pad_rows task, and a repeated
    // task's rows, kept by each thread.
    ConvScratch& scratch = conv_scratch();
    std::vector<float>& between_zeros = scratch.between_zeros;
    const int padded_w = padded_width();
    if (pad_rows && between_zeros.size() < static_cast<std::size_t>(c / group) * padded_w)
      between_zeros.resize(static_cast<std::size_t>(c / group) * padded_w);
    const auto finish = [&](int item, int o, int y) __attribute__((always_inline)) {
      finish_one((item * oc + o) * oh + y);
    };
    for (int task = begin; task < end; ++task) {
      if constexpr (Kind == Way::OneKernelRow) {
        // Every channel of one group on one row: the input row is loaded once for all of them.
        const int y = task % oh, g = (task / oh) % group, item = task / (oh * group);
        // The row after next: a row of a few channels is summed in less
        // time than memory takes to answer.
        if (static_cast<std::size_t>(c / group) * h * w >= kStreamedFloats && y + 2 < oh) {
          for (int ci = 0; ci < c / group; ++ci)
            prefetch_rows<false>(plane_of(in, item, g * (c / group) + ci), y + 2 - pt, y + 3 - pt, h, w);
          for (int j = 0; j < ocg; ++j)
            prefetch_rows<true>(out + static_cast<std::size_t>(item * oc + g * ocg + j) * oh * ow, y + 2, y + 3, oh,
                                ow);
        }
        if (nil_rows(in, item, g * (c / group), y - pt, y - pt + 1)) {
          for (int j = 0; j < ocg; ++j) {
            bias_rows(out, item, g * ocg + j, y, 1);
            finish(item, g * ocg + j, y);
          }
          continue;
        }
        for (int j = 0; j < ocg; ++j) row<Wide>(in, out, (item * oc + g * ocg + j) * oh + y, false);
        const float* padded = nullptr;
        if (const int iy = y - pt; pad_rows && iy >= 0 && iy < h) {
          const int icg = c / group, left = std::min(pl, padded_w), right = std::max(left, std::min(padded_w, pl + w));
          for (int ci = 0; ci < icg; ++ci) {
            const float* src = plane_of(in, item, g * icg + ci) + static_cast<std::size_t>(iy) * w;
            float* copy = between_zeros.data() + static_cast<std::size_t>(ci) * padded_w;
            std::fill(copy, copy + left, 0.f);
            if (right > left)
              std::memcpy(copy + left, src + (left - pl), sizeof(float) * static_cast<std::size_t>(right - left));
            std::fill(copy + right, copy + padded_w, 0.f);
          }
          padded = between_zeros.data();
        }
        for (int o = g * ocg; o < (g + 1) * ocg;) {
          switch (std::min(4, (g + 1) * ocg - o)) {
            case 4:
              // Twelve sums at once where a bias of -0 cannot tell tiles of
              // 24 (48 in sixteens) apart, eight otherwise.
              if constexpr (sizeof(Wide) == 32) {
                if (pads_free) channels_block<Wide, 4, 3>(in, out, item, o, y, padded);
                else channels_block<Wide, 4, 2>(in, out, item, o, y, padded);
              } else {
                if (pads_free) channels_block<Wide, 4, 6>(in, out, item, o, y, padded);
                else channels_block<Wide, 4, 4>(in, out, item, o, y, padded);
              }
              o += 4;
              break;
            case 3:
              if constexpr (sizeof(Wide) == 32) {
                channels_block<Wide, 3, 4>(in, out, item, o, y, padded);
              } else {
                if (pads_free) channels_block<Wide, 3, 6>(in, out, item, o, y, padded);
                else channels_block<Wide, 3, 4>(in, out, item, o, y, padded);
              }
              o += 3;
              break;
            case 2:
              channels_block<Wide, 2, sizeof(Wide) == 32 ? 4 : 8>(in, out, item, o, y, padded);
              o += 2;
              break;
            default:
              // Over a padded row every tile starts from the bias: six vectors
              // of sixteen keep six sums going, in whole tiles of the plate
              // networks' 96- to 960-wide rows.
              if (sizeof(Wide) == 64 && padded != nullptr) channels_block<Wide, 1, 12>(in, out, item, o, y, padded);
              else channels_block<Wide, 1, 8>(in, out, item, o, y, padded);
              o += 1;
              break;
          }
        }
        for (int j = 0; j < ocg; ++j) finish(item, g * ocg + j, y);
      } else if constexpr (Kind == Way::PadBlocks) {
        // kBlockRows rows of every channel of a group, over the input rows they
        // read copied once between zeros: no column reads outside them.
        const int blocks = (oh + kBlockRows - 1) / kBlockRows;
        const int y = task % blocks * kBlockRows, g = (task / blocks) % group, item = task / (blocks * group);
        const int rows = std::min(kBlockRows, oh - y), icg = c / group;
        bool read = false;
        for (int o = g * ocg; o < (g + 1) * ocg; ++o) read = read || o >= 32 || (unread >> o & 1u) == 0;
        if (!read) {
          for (int o = g * ocg; o < (g + 1) * ocg; ++o) leave_unread(out, item, o, y, rows);
          continue;
        }
        const int iy_begin = std::max(0, y - pt), iy_end = std::min(h, y + rows - 1 - pt + kh);
        const int count = std::max(0, iy_end - iy_begin);
        const std::size_t need = static_cast<std::size_t>(icg) * std::max(1, count) * padded_w;
        if (between_zeros.size() < need) between_zeros.resize(need);
        const int left = std::min(pl, padded_w), right = std::max(left, std::min(padded_w, pl + w));
        for (int ci = 0; ci < icg; ++ci)
          for (int iy = iy_begin; iy < iy_end; ++iy) {
            const float* src = plane_of(in, item, g * icg + ci) + static_cast<std::size_t>(iy) * w;
            float* copy = between_zeros.data() + (static_cast<std::size_t>(ci) * count + (iy - iy_begin)) * padded_w;
            std::fill(copy, copy + left, 0.f);
            if (right > left)
              std::memcpy(copy + left, src + (left - pl), sizeof(float) * static_cast<std::size_t>(right - left));
            std::fill(copy + right, copy + padded_w, 0.f);
          }
        const PaddedRows padded{between_zeros.data(), iy_begin, count};
        const int vector_end = ow / 8 * 8;
        for (int o = g * ocg; o < (g + 1) * ocg; ++o) {
          if (kh == 3) rows_block<Wide, kBlockRows, sizeof(Wide) == 32 ? 3 : 6, 3>(in, out, item, o, y, rows, &padded);
          else rows_block<Wide, kBlockRows, sizeof(Wide) == 32 ? 3 : 6>(in, out, item, o, y, rows, &padded);
          // The last columns past whole vectors, tap by tap.
          if (vector_end < ow)
            for (int i = 0; i < rows; ++i) row<Wide>(in, out, (item * oc + o) * oh + y + i, false, vector_end);
          for (int i = 0; i < rows; ++i) finish(item, o, y + i);
        }
      } else if constexpr (Kind == Way::Repeated) {
        const int blocks = (oh + kBlockRows - 1) / kBlockRows;
        if (!gating()) {
          const int y = task % blocks * kBlockRows, o = (task / blocks) % oc, item = task / (blocks * oc);
          const int rows = std::min(kBlockRows, oh - y);
          if (leave_unread(out, item, o, y, rows)) continue;
          repeated_block<Wide>(in, out, scratch.repeated, item, o, y, rows);
          for (int i = 0; i < rows; ++i) finish(item, o, y + i);
          continue;
        }
        // Every channel of a block, the gate first: each channel's rows are
        // summed as a task of its own sums them.
        const int y = task % blocks * kBlockRows, item = task / blocks;
        const int rows = std::min(kBlockRows, oh - y);
        repeated_block<Wide>(in, out, scratch.repeated, item, gate, y, rows);
        for (int i = 0; i < rows; ++i) finish(item, gate, y + i);
        const bool wanted = y == 0 || gate_reached(out, item, y, rows);
        for (int o = 0; o < oc; ++o) {
          if (o == gate || leave_unread(out, item, o, y, rows)) continue;
          if (!wanted && o < 32 && (gated >> o & 1u) != 0) {
            leave_rows(out, item, o, y, rows);
            continue;
          }
          repeated_block<Wide>(in, out, scratch.repeated, item, o, y, rows);
          for (int i = 0; i < rows; ++i) finish(item, o, y + i);
        }
      } else {
        // kBlockRows rows of one channel: each input row is loaded once for the rows that read it.
        const int blocks = (oh + kBlockRows - 1) / kBlockRows;
        const int y = task % blocks * kBlockRows, o = (task / blocks) % oc, item = task / (blocks * oc);
        const int rows = std::min(kBlockRows, oh - y);
        if (leave_unread(out, item, o, y, rows)) continue;
        if (nil_rows(in, item, (o / ocg) * (c / group), y - pt, y + rows - 1 - pt + kh))
          bias_rows(out, item, o, y, rows);
        else block_of_rows<Wide>(in, out, item, o, y, rows);
        for (int i = 0; i < rows; ++i) finish(item, o, y + i);
      }
    }
  }
}

// One function per way of summing under each path, built for its
// instruction set (inlined side by side in one function, the tiles' sums of
// some ways went through the stack), and the path's entry. A path's ways are
// built in two units, the entry's and its _row_blocks one (the rows of one
// channel, RowBlocks and Repeated, about half of the path's compile time).
#define ZORVELA_CONV_WAYS(name, isa, Wide)                                                                     \
  template <SmallConv::Way Kind>                                                                               \
  isa __attribute__((noinline)) void name##_way(const SmallConv& conv, const float* in, float* out, int begin, \
                                                int end, const float* factor, bool factor_first) {             \
    conv.sum_tasks<Wide, Kind>(in, out, begin, end, factor, factor_first);                                     \
  }
#define ZORVELA_CONV_ROW_BLOCK_WAYS(prefix, name)                                                              \
  prefix template void name##_way<SmallConv::Way::RowBlocks>(const SmallConv&, const float*, float*, int, int, \
                                                             const float*, bool);                              \
  prefix template void name##_way<SmallConv::Way::Repeated>(const SmallConv&, const float*, float*, int, int,  \
                                                            const float*, bool);
#define ZORVELA_CONV_ENTRY(name, isa)                                                                                 \
  ZORVELA_CONV_ROW_BLOCK_WAYS(extern, name)                                                                           \
  isa void SmallConv::name(const float* in, float* out, int begin, int end, const float* factor, bool factor_first)   \
      const {                                                                                                         \
    switch (way()) {                                                                                                  \
      case Way::Split: name##_way<Way::Split>(*this, in, out, begin, end, factor, factor_first); break;               \
      case Way::ByRow: name##_way<Way::ByRow>(*this, in, out, begin, end, factor, factor_first); break;               \
      case Way::OneKernelRow: name##_way<Way::OneKernelRow>(*this, in, out, begin, end, factor, factor_first); break; \
      case Way::PadBlocks: name##_way<Way::PadBlocks>(*this, in, out, begin, end, factor, factor_first); break;       \
      case Way::RowBlocks: name##_way<Way::RowBlocks>(*this, in, out, begin, end, factor, factor_first); break;       \
      case Way::Repeated: name##_way<Way::Repeated>(*this, in, out, begin, end, factor, factor_first); break;         \
    }                                                                                                                 \
  }

}  // namespace zorvela::onnx::detail
