#pragma once
// The executor's own kernel for convolutions with few channels over plain
// NCHW tensors, built for AVX-512, AVX2 and SSE. The AVX-512 and AVX2 paths
// fuse each product into its sum (one rounding a tap, the same floats on
// either); SSE rounds products and sums apart.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvela::onnx::detail {

// The kernel's ways of summing: pairs of SSE registers, AVX2's 8 floats,
// AVX-512's 16, and 16 at a time built for AVX2 (the wide path's code, for
// machines without AVX-512 to check); the last three fused, alike to the bit.
enum class ConvPath { Sse, Avx2, Avx2Sixteen, Avx512 };
// Those this machine can run, Sse first.
std::vector<ConvPath> conv_paths();
// Whether the path SmallConv::run_tasks takes fuses each product into its sum.
bool conv_fused();

// A convolution with few channels, on plain NCHW tensors. oneDNN blocks
// channels by 8, so with 1-7 of them most of its vector lanes are padding and
// each layer pays for reorders; here each output row is accumulated along x.
// While alive on a thread, a phased block's copy of its stored rows serves
// the next block of the same rows there (the input is not written between).
struct RowsCall {
  RowsCall();
  ~RowsCall();
  RowsCall(const RowsCall&) = delete;
  RowsCall& operator=(const RowsCall&) = delete;

 private:
  bool previous_;
};

struct SmallConv {
  int n, c, h, w;     // input
  int oc, oh, ow;     // output
  int kh, kw, group;  // weights: oc x (c / group) x kh x kw
  int sy, sx, dy, dx, pt, pl;
  bool relu;
  const float* weights;
  const float* bias;  // or null
  // Where each input channel's plane is when the input is the channels of
  // several tensors side by side that were never written out together (a
  // Concat read by this alone): item i's plane starts at base + i * stride
  // floats. Null: the input is one NCHW tensor.
  struct Source {
    const float* base;
    std::size_t stride;
  };
  const Source* sources = nullptr;
  // Rows of a single-row kernel with many columns reading the pads: summed
  // in registers over a copy of each input row between zeros (set by plan()).
  bool pad_rows = false;
  // Rows of a strided convolution (one group): every channel of an output
  // row summed in registers over the input rows it reads, split once into
  // their stride's phases between zeros (set by plan()).
  bool split_rows = false;
  // A tap on a pad would add nothing to any sum (finite weights, no bias of
  // -0): a unit-stride row's edge columns are then summed in registers over
  // short copies of their input between zeros (set by plan()).
  bool pads_free = false;
  // Blocks of rows of a taller kernel whose edge columns read the pads: all
  // channels of a group in one task, over a copy of the input rows they read
  // between zeros (set by plan()).
  bool pad_blocks = false;
  // An input that is the stored one (sh x sw planes) repeated uy times down
  // and ux times across, as a nearest resize by whole factors gives it, read
  // where it is instead of written out at its full size first: each task's
  // rows are repeated into a small copy and summed as the rows of the full
  // input are. h and w stay the repeated input's.
  int uy = 1, ux = 1, sh = 0, sw = 0;
  // Output channels no caller reads (bit o for channel o): where a task's
  // rows are those of such channels alone, they are left NaN, not summed.
  std::uint32_t unread = 0;
  // Output channels (bit o) that callers read only on an item's rows where
  // channel `gate` holds a value of at least `gate_at_least`, and on its
  // first rows. Over a repeated input a task is then a block of rows of
  // every channel, the gate's first: where its rows hold no such value the
  // block's rows of these are left NaN, not summed.
  std::uint32_t gated = 0;
  int gate = 0;
  float gate_at_least = 0.0f;
  // The places of unread and gated channels left as the buffer held them,
  // not NaN: for a caller that reads none of them.
  bool unwritten = false;
  bool gating() const { return repeated() && gated != 0; }

  // Once the fields above are set.
  void plan();
  int rows() const { return n * oc * oh; }
  const float* plane_of(const float* in, int item, int channel) const {
    if (sources != nullptr) return sources[channel].base + static_cast<std::size_t>(item) * sources[channel].stride;
    return in + (static_cast<std::size_t>(item) * c + channel) * static_cast<std::size_t>(h) * w;
  }

  // Tasks for run_tasks: one output row each, or (unit-stride rows) a block
  // of outputs that read the same input rows: every channel of a group on one
  // row for a single kernel row (one channel too, so that a long kernel's
  // edge columns go through its padded rows), kBlockRows rows of one channel
  // otherwise.
  static constexpr int kBlockRows = 4;
  bool blocked() const { return sx == 1 && sy == 1 && (kh == 1 || dy == 1); }
  bool repeated() const { return uy > 1 || ux > 1; }
  int tasks() const {
    if (repeated()) return n * (gating() ? 1 : oc) * ((oh + kBlockRows - 1) / kBlockRows);
    if (split_rows) return n * oh;
    if (!blocked()) return rows();
    const int blocks = (oh + kBlockRows - 1) / kBlockRows;
    return kh == 1 ? n * group * oh : pad_blocks ? n * group * blocks : n * oc * blocks;
  }
  // factor (or null): a tensor of the output's shape that every output is
  // then multiplied by (after the ReLU), as factor * output when
  // factor_first, else output * factor.
  void run_tasks(const float* in, float* out, int begin, int end, const float* factor = nullptr,
                 bool factor_first = false) const;
  // As run_tasks, on the given path (one of conv_paths()).
  void run_tasks_on(ConvPath path, const float* in, float* out, int begin, int end, const float* factor = nullptr,
                    bool factor_first = false) const;
  // Output rows [y0, y1) of one item, every channel: the tasks that write
  // them (y0 a multiple of kBlockRows, y1 too unless it is oh).
  void run_rows(const float* in, float* out, int item, int y0, int y1, const float* factor, bool factor_first) const {
    if (split_rows && !repeated()) {
      run_tasks(in, out, item * oh + y0, item * oh + y1, factor, factor_first);
    } else if (!blocked() && !repeated()) {
      for (int o = 0; o < oc; ++o)
        run_tasks(in, out, (item * oc + o) * oh + y0, (item * oc + o) * oh + y1, factor, factor_first);
    } else if (kh == 1 && !repeated()) {
      for (int g = 0; g < group; ++g)
        run_tasks(in, out, (item * group + g) * oh + y0, (item * group + g) * oh + y1, factor, factor_first);
    } else {
      const RowsCall call;
      const int blocks = (oh + kBlockRows - 1) / kBlockRows, b0 = y0 / kBlockRows,
                b1 = (y1 + kBlockRows - 1) / kBlockRows;
      const int runs = gating() ? 1 : pad_blocks && !repeated() ? group : oc;
      for (int o = 0; o < runs; ++o)
        run_tasks(in, out, (item * runs + o) * blocks + b0, (item * runs + o) * blocks + b1, factor, factor_first);
    }
  }
  // Whether output row y reads input row y alone (so a band of rows can
  // follow the band of the convolution that wrote its input).
  bool row_for_row() const { return kh == 1 && sy == 1 && pt == 0 && h == oh; }

  // The ways tasks are summed: split_rows, row by row (not blocked()), a
  // single kernel row, pad_blocks, blocks of rows of one channel, blocks of
  // rows of one channel over a repeated input.
  enum class Way { Split, ByRow, OneKernelRow, PadBlocks, RowBlocks, Repeated };
  Way way() const {
    return repeated()   ? Way::Repeated
           : split_rows ? Way::Split
           : !blocked() ? Way::ByRow
           : kh == 1    ? Way::OneKernelRow
           : pad_blocks ? Way::PadBlocks
                        : Way::RowBlocks;
  }
  // Tasks [begin, end) summed Kind's way in vectors of Wide (called by the paths' entries).
  template <class Wide, Way Kind>
  void sum_tasks(const float* in, float* out, int begin, int end, const float* factor, bool factor_first) const;

  // Whether a repeated block is summed by its outputs' phases: a 3 x 3
  // kernel of unit stride padded by one over an input repeated 2 x 2 (a
  // linear way back to full resolution). Each output's taps then fall on a
  // 2 x 2 of the stored input, the kernel's weights on each stored value
  // summed first: 4 products an output and channel instead of 9, and no
  // copy of the repeated rows (the floats differ from the 9 taps' in the
  // last bits).
  bool phased() const {
    return uy == 2 && ux == 2 && kh == 3 && kw == 3 && sy == 1 && sx == 1 && dy == 1 && dx == 1 && pt == 1 && pl == 1 &&
           h == 2 * sh && w == 2 * sw && oh == h && ow == w && c / group <= kMostPhasedChannels;
  }
  static constexpr int kMostPhasedChannels = 8;
  // Whether a strided row is summed over pairs of columns dealt in
  // registers: a 2-column kernel of stride 2 with no pads across (each
  // output reads one even and one odd input column) and one output channel
  // (the plate networks' 2 x 2 means), instead of over copies of its input
  // rows split into the stride's phases; the same taps in the same order.
  // With more channels the copies, read once for every channel, are faster.
  bool paired() const {
    return split_rows && kw == 2 && sx == 2 && dx == 1 && pl == 0 && 2 * ow <= w && group == 1 && c * kh <= 64 &&
           oc == 1;
  }

 private:
  // One output row: its edge columns, and the tiled middle unless `middle` is
  // false; with `last_from`, only its columns from there on.
  template <class Wide>
  void row(const float* in, float* out, int r, bool middle, int last_from = -1) const;
  struct Tiles {
    // [begin, tail_end): columns summed in registers, those in [begin, end)
    // (tiles of kTile) from 0 + bias, the others from the bias itself as
    // the columns summed in memory.
    int begin, end, tail_end;
  };
  Tiles tiles() const;
  int padded_width() const { return ow + (kw - 1) * dx; }
  // Length of one phase of a split input row.
  int phase_width() const { return ow + (kw - 1) * dx / sx + 1; }
  // What split_task worked out for the task before in the same call: the
  // copies' base and which kernel rows fell inside the input.
  struct SplitTaps {
    const float* base = nullptr;
    unsigned long long inside = 0;
  };
  template <class Wide>
  void split_task(const float* in, float* out, int task, SplitTaps& known) const;
  template <class Wide, int Channels>
  void paired_channels(const float* in, float* out, int item, int y, int o, const float* const* rows,
                       const int* first_weight, int taps) const;
  template <class Wide>
  void paired_task(const float* in, float* out, int task) const;
  template <class Wide, int Channels, int Vectors>
  void channels_block(const float* in, float* out, int item, int o, int y, const float* padded) const;
  // padded (or null): the group's input rows from row0 on between zeros, each
  // padded_width() long, `count` rows to a channel.
  struct PaddedRows {
    const float* base;
    int row0, count;
  };
  // KernelRows: kh when known at compile time, else 0.
  template <class Wide, int Rows, int Vectors, int KernelRows = 0>
  void rows_block(const float* in, float* out, int item, int o, int y, int rows, const PaddedRows* padded) const;
  template <class Wide>
  void block_of_rows(const float* in, float* out, int item, int o, int y, int rows) const;
  // Rows [y, y + rows) of channel o of an item over a repeated input, summed
  // over `copy`, the rows they read repeated.
  template <class Wide>
  void repeated_block(const float* in, float* out, std::vector<float>& copy, int item, int o, int y, int rows) const;
  template <class Wide>
  void phased_block(const float* in, float* out, std::vector<float>& copy, int item, int o, int y, int rows) const;
  // Whether rows [y, y + rows) of the gate of an item hold a value it reaches.
  bool gate_reached(const float* out, int item, int y, int rows) const;
  void finish_row(float* out, int r, const float* factor, bool factor_first) const;
  bool nil_rows(const float* in, int item, int first, int iy_begin, int iy_end) const;
  void bias_rows(float* out, int item, int o, int y, int rows) const;
  // Rows [y, y + rows) of channel o of an item NaN (or unwritten) when the channel is unread.
  bool leave_unread(float* out, int item, int o, int y, int rows) const;
  // Those rows of a channel not summed: NaN, or unwritten.
  void leave_rows(float* out, int item, int o, int y, int rows) const;
  void tasks_avx512(const float* in, float* out, int begin, int end, const float* factor, bool factor_first) const;
  void tasks_avx2(const float* in, float* out, int begin, int end, const float* factor, bool factor_first) const;
  void tasks_avx2_sixteen(const float* in, float* out, int begin, int end, const float* factor,
                          bool factor_first) const;
  void tasks_sse(const float* in, float* out, int begin, int end, const float* factor, bool factor_first) const;
};

// `count` floats from `first` set to a quiet NaN, for outputs no caller reads.
void fill_unread(float* first, std::size_t count);

// A SmallConv with its tensors for one run.
struct BoundConv {
  SmallConv conv;
  std::array<SmallConv::Source, 8> table;  // conv.sources, when set, points here
  const float* in;
  float* out;
  const float* factor;
  bool factor_first;
  void tasks(int begin, int end) const { conv.run_tasks(in, out, begin, end, factor, factor_first); }
  void rows(int item, int y0, int y1) const { conv.run_rows(in, out, item, y0, y1, factor, factor_first); }
};

// Steps in one chain at most, and rows of a band that goes through all of
// them (a multiple of SmallConv::kBlockRows; the plate network's full-frame
// layers then keep a band's tensors within a core's cache).
constexpr int kMostChained = 8;
constexpr int kChainRows = 8;
// Steps of chains that follow one another a few bands apart, at most.
constexpr int kMostLagged = 16;

// Eight floats; a pair of SSE registers where AVX2 is not there.
typedef float Floats8 __attribute__((vector_size(32)));
// Sixteen: one AVX-512 register.
typedef float Floats16 __attribute__((vector_size(64)));

}  // namespace zorvela::onnx::detail
