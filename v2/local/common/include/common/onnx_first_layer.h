#pragma once
// The executor's own kernel for an 8-bit 3 x 3 convolution of stride 2 with
// pads of one over three channels (a network's first layer on its image).
// oneDNN's u8 kernels take whole images of their own; this one reads any
// window of a larger image in place (its pads where the window's edges are)
// and writes any block of its output, so views of one frame can share the
// layer where they overlap. The sums are the same integers, scaled and
// rounded as oneDNN does: the same bytes out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvela::onnx {

struct U8Stem {
  int oc = 0;  // output channels (a multiple of 8, at most 32), last, u8
  // The weights on their grid: oc x 3 channels x 3 x 3.
  std::vector<std::int8_t> weights;
  // Per kernel row, group of four bytes and block of eight channels: each
  // channel's four weights (zero past the row's nine taps).
  std::vector<std::int8_t> packed;
  std::vector<float> bias;   // per channel, in the sums' units (zero without one)
  std::vector<float> scale;  // per channel: sums to output units

  static int out_size(int in) { return (in - 1) / 2 + 1; }
  // Output pixels [oy0, oy1) x [ox0, ox1) of an h x w image of three bytes a
  // pixel whose row r starts at in + r * in_step, zeros around it; pixel
  // (oy, ox) goes to out + oy * out_step + ox * oc.
  void run(const std::uint8_t* in, std::size_t in_step, int h, int w, std::uint8_t* out, std::size_t out_step, int oy0,
           int oy1, int ox0, int ox1) const;
  // The same layer on images whose channels come in the other order (blue
  // first where the network takes red first).
  std::unique_ptr<U8Stem> reversed() const;
  void pack();
};

namespace detail {

// Whether this machine runs the kernel (AVX2) and it is not turned off.
bool u8_stem_available();
// Tests compare the kernel with oneDNN's own: off, programs compiled after
// this keep oneDNN's.
void set_u8_stem_enabled(bool enabled);

// The kernel's ways of summing, which give the same bytes: AVX2's pairs of
// byte products, and AVX-512's 8-bit dot products (sixteen channels a
// register; where oneDNN's ISA cap allows its VNNI kernels and the channels
// come in sixteens).
enum class U8StemPath { Avx2, Avx512Vnni };
// Those this machine runs, Avx2 first, the fastest last.
std::vector<U8StemPath> u8_stem_paths();
// Tests run each path: set, every kernel sums on it where it can (Avx2
// otherwise); nullopt, the widest allowed.
void set_u8_stem_path(std::optional<U8StemPath> path);
// The path a kernel of oc channels runs on.
U8StemPath u8_stem_path(int oc);

// The instruction set the 8-bit layers run on, oneDNN's and this kernel's
// (ONEDNN_MAX_CPU_ISA caps both): "AVX-512 VNNI + AMX", "AVX-512 VNNI",
// "AVX-512", "AVX2 VNNI", "AVX2" or "below AVX2". For benches' printouts.
std::string u8_instruction_set();

// The kernel for weights oc x 3 x 3 x 3 (float, each channel on the grid
// `grid[c]`, at most 63 steps either way); none where it does not apply.
std::unique_ptr<U8Stem> plan_u8_stem(const float* weights, const std::vector<float>& grid, const float* bias, int oc,
                                     const std::vector<float>& scale);

}  // namespace detail

}  // namespace zorvela::onnx
