// Concats, pools, elementwise steps, quantize pairs, Mul and Add, slices and Gemm.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "onnx_executor_compile.h"

namespace zorvela::onnx::detail {

namespace {

#if defined(__x86_64__)
// One output row of a term repeated twice across (2 x sw places from sw
// stored ones), times `times` and plus `with` where given, then the ReLU's
// max with 0 where asked: each place's product, sum and max rounded apart,
// in the order the row's passes one after another take them. Eight stored
// places a step; the rest of the row is the caller's. Returns how far it got.
__attribute__((target("avx2"))) int repeated_row_avx2(const float* from, int sw, const float* times, const float* with,
                                                      bool relu, float* to) {
  const __m256 zero = _mm256_setzero_ps();
  int c = 0;
  // Runs only while eight stored places are left. With 20 stored places it handles 16 and returns
  // 16, and the caller fills output places 32 to 39.
  for (; c + 8 <= sw; c += 8) {
    const __m256 v = _mm256_loadu_ps(from + c);
    // Unpacking works within each half of the register: places 0..7 give 0 0 1 1 4 4 5 5 and 2 2 3
    // 3 6 6 7 7. The permutes then join the halves into 0 0 1 1 2 2 3 3 and 4 4 5 5 6 6 7 7.
    const __m256 lo = _mm256_unpacklo_ps(v, v), hi = _mm256_unpackhi_ps(v, v);
    __m256 out[2] = {_mm256_permute2f128_ps(lo, hi, 0x20), _mm256_permute2f128_ps(lo, hi, 0x31)};
    for (int k = 0; k < 2; ++k) {
      const int at = 2 * c + 8 * k;
      // Product and sum stay two instructions. Fusing them would round once instead of twice and
      // give other bits than the scalar passes that finish the row.
      if (times != nullptr) out[k] = _mm256_mul_ps(out[k], _mm256_loadu_ps(times + at));
      if (with != nullptr) out[k] = _mm256_add_ps(_mm256_loadu_ps(with + at), out[k]);
      // max(0, x) gives x itself for NaN and -0, as std::max(x, 0) does.
      if (relu) out[k] = _mm256_max_ps(zero, out[k]);
      _mm256_storeu_ps(to + at, out[k]);
    }
  }
  return c;
}

bool has_avx2() {
  // The processor is asked once; a local static is set up by one thread even when several arrive
  // together.
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

// Windows of a plain average pool wholly inside its input.
struct PoolWindows {
  // Window size, strides, outputs per plane and the size of an input plane, in that order.
  // plain_average_pool fills them by position, so the order matters.
  std::int64_t kh, kw, sh, sw, oh, ow, height, width;
};

// Outputs from .. ow of one row, each window's values summed row by row,
// column by column in float, then divided by their count. A block's outputs
// are summed together, so the adds of neighbouring windows overlap instead
// of each waiting on its own chain.
inline void pool_row_outputs(const float* base, float* row_out, const PoolWindows& p, std::int64_t from) {
  constexpr std::int64_t kBlock = 16;
  // One divisor serves all the outputs because no window reaches past the input.
  const float count = static_cast<float>(p.kh * p.kw);
  float acc[kBlock];
  for (std::int64_t ox0 = from; ox0 < p.ow; ox0 += kBlock) {
    // The last block may be short: 37 outputs are summed as 16, 16 and 5.
    const std::int64_t m = std::min(kBlock, p.ow - ox0);
    for (std::int64_t j = 0; j < m; ++j) acc[j] = 0.f;
    for (std::int64_t ky = 0; ky < p.kh; ++ky) {
      // Row ky of the block's first window. Window j begins j * sw floats further along the same
      // line.
      const float* line = base + ky * p.width + ox0 * p.sw;
      for (std::int64_t kx = 0; kx < p.kw; ++kx)
        for (std::int64_t j = 0; j < m; ++j) acc[j] += line[j * p.sw + kx];
    }
    for (std::int64_t j = 0; j < m; ++j) row_out[ox0 + j] = acc[j] / count;
  }
}

// Finds the first input row of an output row. Tasks count the rows of all planes through: with 3
// output rows per plane, task 7 is plane 2, row 1. Moving down one output row skips sh input rows.
inline const float* pool_row_base(const float* in, const PoolWindows& p, std::int64_t task) {
  const std::int64_t plane = task / p.oh, oy = task % p.oh;
  return in + plane * p.height * p.width + oy * p.sh * p.width;
}

void pool_rows_plain(const float* in, float* o, const PoolWindows& p, int first, int last) {
  for (int task = first; task < last; ++task) pool_row_outputs(pool_row_base(in, p, task), o + task * p.ow, p, 0);
}

#if defined(__x86_64__) || defined(__i386__)
// Eight windows at a time, one per lane: eight columns of each window are
// loaded and transposed, so that every vector add is, lane by lane, the very
// add the plain loop makes next for that window. Same order, same bits.
template <int Blocks>
__attribute__((target("avx"), always_inline)) inline void pool_blocks_avx(const float* base, float* out,
                                                                          const PoolWindows& p) {
  __m256 acc[Blocks];
  for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_setzero_ps();
  // Indexed by block, then by column of the window, then by lane, one lane per window. The stores
  // below need the 32-byte alignment.
  alignas(32) float cols[Blocks][8][8];
  for (std::int64_t ky = 0; ky < p.kh; ++ky) {
    const float* line = base + ky * p.width;
    for (std::int64_t c0 = 0; c0 < p.kw; c0 += 8) {
      // The last group ends at the window's last column: no read past it.
      const std::int64_t start = std::min(c0, p.kw - 8);
      for (int b = 0; b < Blocks; ++b) {
        // First of the eight windows in block b, moved to the current group of columns. The window
        // must be at least 8 wide, or `start` would be negative and the load would begin before
        // the window; average_pool_rows checks this.
        const float* w = line + (b * 8) * p.sw + start;
        const __m256 r0 = _mm256_loadu_ps(w), r1 = _mm256_loadu_ps(w + p.sw), r2 = _mm256_loadu_ps(w + 2 * p.sw),
                     r3 = _mm256_loadu_ps(w + 3 * p.sw), r4 = _mm256_loadu_ps(w + 4 * p.sw),
                     r5 = _mm256_loadu_ps(w + 5 * p.sw), r6 = _mm256_loadu_ps(w + 6 * p.sw),
                     r7 = _mm256_loadu_ps(w + 7 * p.sw);
        // An 8 x 8 transpose in three stages: pairs, then fours, then the register halves. Before
        // it a register holds eight columns of one window, after it one column of eight windows.
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1), t2 = _mm256_unpacklo_ps(r2, r3),
                     t3 = _mm256_unpackhi_ps(r2, r3), t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
                     t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
        const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE),
                     s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE),
                     s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE),
                     s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        _mm256_store_ps(cols[b][0], _mm256_permute2f128_ps(s0, s4, 0x20));
        _mm256_store_ps(cols[b][1], _mm256_permute2f128_ps(s1, s5, 0x20));
        _mm256_store_ps(cols[b][2], _mm256_permute2f128_ps(s2, s6, 0x20));
        _mm256_store_ps(cols[b][3], _mm256_permute2f128_ps(s3, s7, 0x20));
        _mm256_store_ps(cols[b][4], _mm256_permute2f128_ps(s0, s4, 0x31));
        _mm256_store_ps(cols[b][5], _mm256_permute2f128_ps(s1, s5, 0x31));
        _mm256_store_ps(cols[b][6], _mm256_permute2f128_ps(s2, s6, 0x31));
        _mm256_store_ps(cols[b][7], _mm256_permute2f128_ps(s3, s7, 0x31));
      }
      // Columns that the previous group already added are skipped. For a width of 11 the second
      // group starts at column 3 instead of 8, so c runs from 5 and adds just columns 8, 9 and 10.
      for (std::int64_t c = c0 - start; c < 8; ++c)
        for (int b = 0; b < Blocks; ++b) acc[b] = _mm256_add_ps(acc[b], _mm256_load_ps(cols[b][c]));
    }
  }
  const __m256 count = _mm256_set1_ps(static_cast<float>(p.kh * p.kw));
  for (int b = 0; b < Blocks; ++b) _mm256_storeu_ps(out + b * 8, _mm256_div_ps(acc[b], count));
}

__attribute__((target("avx"))) void pool_rows_avx(const float* in, float* o, const PoolWindows& p, int first,
                                                  int last) {
  for (int task = first; task < last; ++task) {
    const float* base = pool_row_base(in, p, task);
    float* row_out = o + task * p.ow;
    std::int64_t ox0 = 0;
    // With 29 outputs this takes 16, the next loop 8, and the plain code the last 5. Two blocks at
    // once let their independent adds overlap.
    for (; ox0 + 16 <= p.ow; ox0 += 16) pool_blocks_avx<2>(base + ox0 * p.sw, row_out + ox0, p);
    for (; ox0 + 8 <= p.ow; ox0 += 8) pool_blocks_avx<1>(base + ox0 * p.sw, row_out + ox0, p);
    // The row's own base is passed, not one moved along, because pool_row_outputs adds the offset
    // for `ox0` itself.
    pool_row_outputs(base, row_out, p, ox0);
  }
}
#endif

// The rows of outputs first .. last (tasks: plane * oh + oy).
void average_pool_rows(const float* in, float* o, const PoolWindows& p, int first, int last) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx = __builtin_cpu_supports("avx");
  // Windows narrower than eight columns cannot fill the transposed group, so they take the plain
  // loop, which gives the same values.
  if (avx && p.kw >= 8) {
    pool_rows_avx(in, o, p, first, last);
    return;
  }
#endif
  pool_rows_plain(in, o, p, first, last);
}

}  // namespace

// Joins plain inputs on any axis but the last by copying whole rows of the last dimension. Each
// refusal comes before anything is allocated or added, so on false concat() can go on to its next
// way.
auto Executor::Impl::Builder::plain_concat(const Node& n, std::size_t axis) -> bool {
  const Dims first = dims_of(n.in.at(0));
  if (axis + 1 >= first.size()) return false;
  Dims out = first;
  out[axis] = 0;
  std::vector<std::pair<memory, int>> parts;  // memory, rows per outer index
  for (const auto& name : n.in) {
    const Dims d = dims_of(name);
    if (!plain(name) || d.size() != first.size()) return false;
    for (std::size_t k = 0; k < d.size(); ++k)
      if (k != axis && d[k] != first[k]) return false;
    out[axis] += d[axis];
  }
  // For inputs {2,3,4,5} and {2,1,4,5} on axis 1, a row is 5 floats, inner_rows is 4 and outer is
  // 2. The inputs hold 12 and 4 rows per outer index, together 16, so the output has 32 rows.
  std::int64_t inner_rows = 1, outer = 1;  // rows of the last dimension per index on the axis
  for (std::size_t k = axis + 1; k + 1 < first.size(); ++k) inner_rows *= first[k];
  for (std::size_t k = 0; k < axis; ++k) outer *= first[k];
  const std::int64_t row = first.back();
  // Rows are counted in int by the tasks below, so larger outputs are left to the other ways.
  if (outer * out[axis] * inner_rows > std::numeric_limits<int>::max() / 2) return false;
  for (const auto& name : n.in) parts.emplace_back(get(name).mem, static_cast<int>(dims_of(name)[axis] * inner_rows));
  const int per_outer = static_cast<int>(out[axis] * inner_rows);
  const memory dst = fresh_plain(n.out[0], out).mem;
  add_plain([parts, dst, per_outer, rows = static_cast<int>(outer) * per_outer,
             width = static_cast<std::size_t>(row)](const Spread& spread) {
    auto* o = static_cast<float*>(dst.get_data_handle());
    const auto copy = [&](int b, int e) {
      for (int r = b; r < e; ++r) {
        // Continuing the example of 12 and 4 rows: output row 29 is item 1, row 13 within it.
        // Taking off the first input's 12 leaves row 1 of the second input, which is its row 1 * 4
        // + 1 = 5.
        int within = r % per_outer;
        const int item = r / per_outer;
        std::size_t k = 0;
        while (within >= parts[k].second) within -= parts[k++].second;
        const auto* src = static_cast<const float*>(parts[k].first.get_data_handle()) +
                          (static_cast<std::size_t>(item) * parts[k].second + within) * width;
        std::memcpy(o + static_cast<std::size_t>(r) * width, src, width * sizeof(float));
      }
    };
    spread(rows, task_range(copy));
  });
  return true;
}

// Joins banded inputs by channel. These keep the channels of a pixel together, so every output
// pixel is put together from one piece per input. Any input that is not banded, or whose rows or
// columns differ, makes it return false with nothing added.
auto Executor::Impl::Builder::banded_concat(const Node& n, std::int64_t axis) -> bool {
  if (axis != 1) return false;
  const Dims first = dims_of(n.in.at(0));
  Dims y = first;
  y[1] = 0;
  std::vector<std::pair<memory, std::size_t>> parts;
  for (const auto& name : n.in) {
    const Dims d = dims_of(name);
    if (!banded(name) || d.size() != 4 || d[2] != first[2] || d[3] != first[3]) return false;
    parts.emplace_back(get(name).mem, static_cast<std::size_t>(d[1]));
    y[1] += d[1];
  }
  const memory o = fresh_banded(n.out[0], y).mem;
  const std::size_t w = static_cast<std::size_t>(y[3]), all = static_cast<std::size_t>(y[1]);
  Step step;
  const int count = band_count(y[2]);
  for (int k = 0; k < count; ++k) {
    const auto [r0, r1] = band(y[2], count, k);
    step.chunks.push_back(
        {dnnl::primitive(), {}, [=, p0 = static_cast<std::size_t>(r0) * w, p1 = static_cast<std::size_t>(r1) * w] {
           auto* to = static_cast<float*>(o.get_data_handle());
           // Channels already filled in each output pixel. With inputs of 16 and 32 channels,
           // `all` is 48, and the second input's piece of pixel px starts at px * 48 + 16.
           std::size_t at = 0;
           for (const auto& [mem, c] : parts) {
             const auto* from = static_cast<const float*>(mem.get_data_handle());
             for (std::size_t px = p0; px < p1; ++px) copy_pixel(to + px * all + at, from + px * c, c);
             at += c;
           }
         }});
    // Pixels turned into bytes per channel; times the channel count of each value, they give the
    // range the chunk touches there.
    const std::size_t p0 = static_cast<std::size_t>(r0) * w * sizeof(float),
                      p1 = static_cast<std::size_t>(r1) * w * sizeof(float);
    auto& touches = step.chunks.back().touches;
    for (const auto& [mem, c] : parts) touches.push_back({mem, p0 * c, p1 * c, false});
    touches.push_back({o, p0 * all, p1 * all, true});
  }
  prog.steps.push_back(std::move(step));
  return true;
}

// Tries the cheapest ways first: by bands, joined in place, plain row copies, one reorder per
// input, and last the library's concat. The helpers must leave nothing behind when they return
// false, because the next one starts from the same state.
auto Executor::Impl::Builder::concat(const Node& n) -> void {
  std::vector<memory::desc> srcs;
  for (const auto& name : n.in) srcs.push_back(get(name).md);
  const int rank = static_cast<int>(srcs.at(0).dims().size());
  std::int64_t axis = n.geti("axis", 1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) throw Unsupported("Concat axis");
  if (banded_concat(n, axis)) return;
  if (joined_in_place(n)) return;
  if (plain_concat(n, static_cast<std::size_t>(axis))) return;
  dnnl::concat::primitive_desc pd(static_cast<int>(axis), srcs, impl.engine, attr());
  // Each input copied into its place by a reorder (a plain copy in the
  // blocked layout) is several times faster than the concat primitive
  // here; where the layout does not allow it (a channel offset inside a
  // block), the concat primitive does the work.
  std::vector<dnnl::reorder::primitive_desc> parts;
  std::vector<memory::desc> places;
  try {
    // Only the joined axis moves: inputs of 16 and 32 channels are placed at channel 0 and 16.
    // Creating the place throws when the layout cannot start there.
    Dims offsets(static_cast<std::size_t>(rank), 0);
    for (const auto& src : srcs) {
      const Dims dims = src.dims();
      places.push_back(pd.dst_desc().submemory_desc(dims, offsets));
      parts.emplace_back(impl.engine, src, impl.engine, places.back());
      offsets[static_cast<std::size_t>(axis)] += dims[static_cast<std::size_t>(axis)];
    }
  } catch (const dnnl::error&) {
    // One refused input is enough to give up on all of them; a partly filled list would leave gaps
    // in the output.
    parts.clear();
  }
  if (!parts.empty()) {
    Val& dst = fresh(n.out[0], pd.dst_desc());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      // The place has no buffer of its own. It describes a region of the output and is bound to
      // the output's memory, so the reorder writes directly into the joined value.
      memory place(places[k], impl.engine, DNNL_MEMORY_NONE);
      rebind_like(dst.mem, place);
      prog.steps.push_back({dnnl::reorder(parts[k]), {{DNNL_ARG_FROM, get(n.in[k]).mem}, {DNNL_ARG_TO, place}}});
    }
    return;
  }
  // The concat primitive fixes the layout of each source, so inputs that differ from it are
  // converted first.
  std::unordered_map<int, memory> args;
  for (std::size_t k = 0; k < n.in.size(); ++k)
    args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = as_layout(n.in[k], pd.src_desc(static_cast<int>(k)));
  args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
  add_step(dnnl::concat(pd), std::move(args), pd.scratchpad_desc());
}

// Compiles max and average pooling. Plain, unpadded averages go to the executor's own loops, the
// rest to the library.
auto Executor::Impl::Builder::pool(const Node& n) -> void {
  const Dims x = dims_of(n.in[0]);
  if (x.size() != 4) throw Unsupported("pooling other than 2-D");
  auto k = n.getints("kernel_shape", {});
  auto s = n.getints("strides", {1, 1});
  auto p = n.getints("pads", {0, 0, 0, 0});
  if (s.size() != 2 || p.size() != 4) throw Unsupported("pooling attributes");
  // Rounded down: 56 columns, a window of 3 and stride 2 without padding give 53 / 2 + 1 = 27.
  const std::int64_t oh = (x[2] + p[0] + p[2] - k[0]) / s[0] + 1, ow = (x[3] + p[1] + p[3] - k[1]) / s[1] + 1;
  if (oh < 1 || ow < 1) throw Unsupported("pooling output is empty");
  // Without padding every window is full, so count_include_pad makes no difference and one divisor
  // is right for all outputs.
  if (n.op == "AveragePool" && p == std::vector<std::int64_t>{0, 0, 0, 0} && plain(n.in[0]) && !get(n.in[0]).banded) {
    plain_average_pool(get(n.in[0]).mem, n.out[0], x, {k[0], k[1], s[0], s[1], oh, ow});
    return;
  }
  dnnl::algorithm alg = dnnl::algorithm::pooling_max;
  // The divisor at the edges depends on this attribute: the whole window size, or just the places
  // inside the input. When it is absent, the pads are not counted.
  if (n.op == "AveragePool")
    alg = n.geti("count_include_pad", 0) ? dnnl::algorithm::pooling_avg_include_padding
                                         : dnnl::algorithm::pooling_avg_exclude_padding;
  Val& src = get(n.in[0]);
  dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference, alg, src.md,
                                   memory::desc({x[0], x[1], oh, ow}, kF32, Tag::any), {s[0], s[1]}, {k[0], k[1]},
                                   {p[0], p[1]}, {p[2], p[3]});
  dnnl::pooling_forward::primitive_desc pd(desc, attr(), impl.engine);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, as_layout(n.in[0], pd.src_desc())}};
  args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
  add_step(dnnl::pooling_forward(pd), std::move(args), pd.scratchpad_desc());
}

auto Executor::Impl::Builder::plain_average_pool(const memory& src, const std::string& out, const Dims& x,
                                                 const PoolShape& ps) -> void {
  const memory dst = fresh_plain(out, {x[0], x[1], ps.oh, ps.ow}).mem;
  const std::int64_t planes = x[0] * x[1];
  const PoolWindows windows{ps.kh, ps.kw, ps.sh, ps.sw, ps.oh, ps.ow, x[2], x[3]};
  // The handles are read inside the step, at run time. One task is one output row of one plane, so
  // tasks write separate rows and can run in any order.
  add_plain([src, dst, windows, planes](const Spread& spread) {
    const auto* in = static_cast<const float*>(src.get_data_handle());
    auto* o = static_cast<float*>(dst.get_data_handle());
    const auto rows = [&](int first, int last) { average_pool_rows(in, o, windows, first, last); };
    spread(static_cast<int>(planes * windows.oh), task_range(rows));
  });
}

// Applies a function of one input to each value, in bands, with a plain loop for ReLU, or through
// the library in whatever layout the input has.
auto Executor::Impl::Builder::eltwise(const Node& n, dnnl::algorithm alg) -> void {
  if (banded(n.in[0])) {
    const Val src = get(n.in[0]);
    const Dims x = src.md.dims();
    const Val dst = fresh_banded(n.out[0], x);
    Step step;
    const int count = band_count(x[2]);
    for (int k = 0; k < count; ++k) {
      const auto [r0, r1] = band(x[2], count, k);
      const memory::desc md = band_desc(x, r1 - r0);
      // The two zeros are the function's parameters; for ReLU the first is the slope below zero,
      // so negative values become 0.
      dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, alg, md, 0.f, 0.f);
      dnnl::eltwise_forward::primitive_desc pd(desc, attr(), impl.engine);
      add_chunk(
          step, dnnl::eltwise_forward(pd),
          {{DNNL_ARG_SRC, bind_at(md, src, band_offset(x, r0))}, {DNNL_ARG_DST, bind_at(md, dst, band_offset(x, r0))}},
          pd.scratchpad_desc());
    }
    prog.steps.push_back(std::move(step));
    return;
  }
  if (alg == dnnl::algorithm::eltwise_relu && plain(n.in[0])) {
    const Val& v = get(n.in[0]);
    // plain_elementwise takes two inputs, so the same memory is passed twice and the second is
    // ignored. std::max returns its first argument unless that is smaller, so NaN and -0 come
    // through unchanged.
    plain_elementwise(v.mem, v.mem, n.out[0], v.md.dims(), [](const float* x, const float*, float* o, std::size_t k) {
      for (std::size_t i = 0; i < k; ++i) o[i] = std::max(x[i], 0.f);
    });
    return;
  }
  Val& src = get(n.in[0]);
  dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, alg, src.md, 0.f, 0.f);
  dnnl::eltwise_forward::primitive_desc pd(desc, attr(), impl.engine);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, as_layout(n.in[0], pd.src_desc())}};
  args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
  add_step(dnnl::eltwise_forward(pd), std::move(args), pd.scratchpad_desc());
}

// Compiles a quantize and dequantize pair as two reorders through 8-bit integers, which keeps the
// rounding and clipping the pair is there for. With a scale of 0.5 and unsigned bytes, 3.3 becomes
// 7 and then 3.5, while 200 is clipped to 255 and comes back as 127.5.
auto Executor::Impl::Builder::quantize_dequantize(const Node& q, const Node& dq) -> void {
  const auto scale_of = [&](const Node& n) { return constant(n.in[1]).f.at(0); };
  // The zero point's type selects signed or unsigned bytes. Without a zero point the type is
  // unsigned, as in ONNX.
  const auto type_of = [&](const Node& n) {
    return n.in.size() > 2 && !n.in[2].empty() && constant(n.in[2]).type == 3 ? memory::data_type::s8
                                                                              : memory::data_type::u8;
  };
  // Written as !(s > 0) so that NaN is refused too. Both nodes must share scale and type, since
  // one temporary and one factor serve both directions.
  const float s = scale_of(q);
  if (scale_of(dq) != s || type_of(q) != type_of(dq) || !(s > 0.f) || !std::isfinite(s))
    throw Unsupported("QuantizeLinear and DequantizeLinear of different scales");
  const memory::data_type bytes = type_of(q);
  dnnl::primitive_attr down, up;
  down.set_output_scales(0, {1.f / s});
  up.set_output_scales(0, {s});
  if (banded(q.in[0])) {
    const Val src = get(q.in[0]);
    const Dims x = src.md.dims();
    const memory::desc whole(x, bytes, Tag::nhwc);
    // The bytes in between need room only during this node, so they take a slot that is listed
    // among the node's temporaries.
    const int slot = take_slot(whole.get_size());
    node_temps.push_back(slot);
    Val tmp;
    tmp.md = whole;
    tmp.index = slot;
    const Val dst = fresh_banded(dq.out[0], x);
    const int count = band_count(x[2]);
    // Two steps, not one: `back` reads what `step` has written. Both use the same bands.
    Step step, back;
    for (int k = 0; k < count; ++k) {
      const auto [r0, r1] = band(x[2], count, k);
      const memory::desc md = band_desc(x, r1 - r0);
      const memory::desc small({1, x[1], r1 - r0, x[3]}, bytes, Tag::nhwc);
      // The offset is in bytes of floats. The temporary holds one byte per value, so its offset is
      // a quarter of this: 640 values in are 2560 bytes in the source and 640 in the temporary.
      const std::size_t at = band_offset(x, r0);
      dnnl::reorder::primitive_desc pd_down(impl.engine, md, impl.engine, small, down);
      add_chunk(step, dnnl::reorder(pd_down),
                {{DNNL_ARG_FROM, bind_at(md, src, at)}, {DNNL_ARG_TO, bind_at(small, tmp, at / sizeof(float))}},
                memory::desc());
      dnnl::reorder::primitive_desc pd_up(impl.engine, small, impl.engine, md, up);
      add_chunk(back, dnnl::reorder(pd_up),
                {{DNNL_ARG_FROM, bind_at(small, tmp, at / sizeof(float))}, {DNNL_ARG_TO, bind_at(md, dst, at)}},
                memory::desc());
    }
    prog.steps.push_back(std::move(step));
    prog.steps.push_back(std::move(back));
    return;
  }
  const Val& src = get(q.in[0]);
  const memory::desc md = src.md;
  // The temporary takes the input's layout with another data type, so neither reorder has to move
  // values around.
  const memory::desc small_md = same_layout(md, bytes);
  dnnl::reorder::primitive_desc pd_down(impl.engine, md, impl.engine, small_md, down);
  const int slot = take_slot(small_md.get_size());
  node_temps.push_back(slot);
  const memory tmp = bind(small_md, Home::Arena, slot);
  prog.steps.push_back({dnnl::reorder(pd_down), {{DNNL_ARG_FROM, src.mem}, {DNNL_ARG_TO, tmp}}});
  const memory from = tmp;
  const Val& dst = fresh(dq.out[0], md);
  dnnl::reorder::primitive_desc pd_up(impl.engine, small_md, impl.engine, md, up);
  prog.steps.push_back({dnnl::reorder(pd_up), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, dst.mem}}});
}

// Puts the input whose shape covers the other first, as the broadcast goes over the second source
// of the library's binary primitive. Swapping is allowed because it serves Mul and Add, where
// order does not change the result.
auto Executor::Impl::Builder::broadcast_order(const Node& n, const char* op) -> BroadcastPair {
  BroadcastPair p{n.in[0], n.in[1], dims_of(n.in[0]), dims_of(n.in[1])};
  if (p.b.size() != p.a.size()) throw Unsupported(std::string(op) + " of inputs of different ranks");
  // {1,16,8,8} covers {1,16,1,1}, which is then stretched. {1,16,1,1} and {1,1,8,8} cover each
  // other in neither direction and are refused.
  const auto covers = [](const Dims& whole, const Dims& part) {
    for (std::size_t k = 0; k < whole.size(); ++k)
      if (part[k] != whole[k] && part[k] != 1) return false;
    return true;
  };
  if (!covers(p.a, p.b)) {
    if (!covers(p.b, p.a)) throw Unsupported(std::string(op) + " of shapes that do not broadcast");
    std::swap(p.first, p.second);
    std::swap(p.a, p.b);
  }
  return p;
}

auto Executor::Impl::Builder::mul(const Node& n) -> void {
  // A resize left unwritten for a product taken alone is written after all.
  for (const auto& name : n.in) materialize(name);
  auto [first, second, a, b] = broadcast_order(n, "Mul");
  // Equal plain shapes need no library primitive: one loop over the values is enough.
  if (a == b && plain(first) && plain(second)) {
    plain_elementwise(get(first).mem, get(second).mem, n.out[0], a,
                      [](const float* x, const float* y, float* o, std::size_t k) {
                        for (std::size_t i = 0; i < k; ++i) o[i] = x[i] * y[i];
                      });
    return;
  }
  // Equal shapes keep the first input's layout; a broadcast works on plain ones.
  const memory::desc a_md = b == a ? get(first).md : plain_desc(a);
  const memory::desc b_md = b == a ? a_md : plain_desc(b);
  // The output's layout is left to the library; fresh() then allocates what it chose.
  dnnl::binary::desc desc(dnnl::algorithm::binary_mul, a_md, b_md, memory::desc(a, kF32, Tag::any));
  dnnl::binary::primitive_desc pd(desc, attr(), impl.engine);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC_0, as_layout(first, a_md)},
                                       {DNNL_ARG_SRC_1, as_layout(second, b_md)}};
  args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
  add_step(dnnl::binary(pd), std::move(args), pd.scratchpad_desc());
}

// Compiles a product and the sum that reads it as one step. On true, the sum's output is written
// and the product never gets a value of its own. On false, the caller compiles both nodes, and a
// factor left unwritten by a resize has been written by then.
auto Executor::Impl::Builder::mul_add(const Node& m, const Node& sum) -> bool {
  const std::string& other = sum.in[0] == m.out[0] ? sum.in[1] : sum.in[0];
  const auto v = vals.find(other);
  // A factor a resize left unwritten for this product: the product and sum
  // read it where it is, or else it is written after all.
  for (std::size_t k = 0; k < 2 && m.in.size() == 2; ++k) {
    // k is the resized factor and 1 - k the other one. Both the other factor and the addend must
    // be plain, already made and of the resized shape, as repeated_terms indexes them row by row
    // without checking.
    const auto r = deferred.find(m.in[k]);
    if (r == deferred.end() || r->second.node->op != "Resize") continue;
    const std::string& factor = m.in[1 - k];
    const Dims d = dims_of(m.in[k]);
    const auto f = vals.find(factor);
    if (v != vals.end() && v->second.home != Home::Fixed && !v->second.banded && plain(other) &&
        v->second.md.dims() == d && f != vals.end() && f->second.home != Home::Fixed && !f->second.banded &&
        !deferred.count(factor) && plain(factor) && f->second.md.dims() == d)
      return repeated_terms(m.in[k], factor, other, sum.out[0], false);
    materialize(m.in[k]);
  }
  if (v == vals.end() || v->second.home == Home::Fixed || v->second.banded || !plain(other)) return false;
  const Dims d = dims_of(m.in[0]);
  // Each operand must lie in plain memory with the same shape, because the loop below uses a
  // single index for all of them.
  for (const auto& name : {m.in[0], m.in[1]})
    if (get(name).home == Home::Fixed || get(name).banded || !plain(name) || dims_of(name) != d) return false;
  if (v->second.md.dims() != d) return false;
  const memory x = get(m.in[0]).mem, y = get(m.in[1]).mem, z = v->second.mem;
  const memory dst = fresh_plain(sum.out[0], d).mem;
  std::size_t count = 1;
  for (auto k : d) count *= static_cast<std::size_t>(k);
  add_plain([x, y, z, dst, count](const Spread& spread) {
    const auto* a = static_cast<const float*>(x.get_data_handle());
    const auto* b = static_cast<const float*>(y.get_data_handle());
    const auto* c = static_cast<const float*>(z.get_data_handle());
    auto* o = static_cast<float*>(dst.get_data_handle());
    const auto pieces = [&](int first, int last) {
      // The last piece is cut at the end: 2 * kPiece + 5 values make three pieces, the last with
      // five values.
      const std::size_t end = std::min(count, static_cast<std::size_t>(last) * kPiece);
      for (std::size_t i = static_cast<std::size_t>(first) * kPiece; i < end; ++i) {
        // The product is taken first and then added, the same order of work as the two nodes
        // apart.
        const float product = a[i] * b[i];
        o[i] = c[i] + product;
      }
    };
    spread(static_cast<int>((count + kPiece - 1) / kPiece), task_range(pieces));
  });
  return true;
}

// Computes a resized value, times `factor` and plus `addend` where they are named, straight from
// the input before the resize. Returns false, with nothing added, when `resized` is not a deferred
// Resize, so add() can try it on both terms. Factor and addend must be plain and have the resized
// shape; the callers and defer_resize see to that.
auto Executor::Impl::Builder::repeated_terms(const std::string& resized, const std::string& factor,
                                             const std::string& addend, const std::string& out, bool relu) -> bool {
  const auto d = deferred.find(resized);
  if (d == deferred.end() || d->second.node->op != "Resize") return false;
  const Dims y = dims_of(resized), x = dims_of(d->second.parts.at(0));
  const memory src = get(d->second.parts[0]).mem;
  const memory by = factor.empty() ? memory() : get(factor).mem, plus = addend.empty() ? memory() : get(addend).mem;
  const memory dst = fresh_plain(out, y).mem;
  const int fy = d->second.up_y, fx = d->second.up_x;
  // Rows are counted through all images and channels. h and w are the output's sizes, sh and sw
  // the stored ones.
  const int rows = static_cast<int>(y[0] * y[1] * y[2]), h = static_cast<int>(y[2]), w = static_cast<int>(y[3]),
            sh = static_cast<int>(x[2]), sw = static_cast<int>(x[3]);
  add_plain([=](const Spread& spread) {
    const auto* s = static_cast<const float*>(src.get_data_handle());
    const auto* f = by ? static_cast<const float*>(by.get_data_handle()) : nullptr;
    const auto* q = plus ? static_cast<const float*>(plus.get_data_handle()) : nullptr;
    auto* o = static_cast<float*>(dst.get_data_handle());
    // Each row from the stored row it repeats: the same products and sums
    // as over the repeated tensor written out (neither depends on the order
    // of its two terms).
    const auto some_rows = [&](int first, int last) {
      for (int r = first; r < last; ++r) {
        // r / h is the plane and r % h the row in it. With h = 8, sh = 4 and fy = 2, output row 13
        // is row 5 of plane 1, which repeats stored row 2, so it reads row 1 * 4 + 2 = 6 of the
        // source.
        const float* from = s + (static_cast<std::size_t>(r / h) * sh + (r % h) / fy) * sw;
        float* to = o + static_cast<std::size_t>(r) * w;
        const float* times = f != nullptr ? f + static_cast<std::size_t>(r) * w : nullptr;
        const float* with = q != nullptr ? q + static_cast<std::size_t>(r) * w : nullptr;
        // The row in one pass where AVX2 is there; the places past its
        // steps (all of them elsewhere) pass by pass.
        int done = 0;
#if defined(__x86_64__)
        // The helper returns stored places, and each makes two output places, hence the doubling.
        // A return of 16 means output places 0 to 31 are finished, ReLU included, and the passes
        // below must not touch them again.
        if (fx == 2 && w == 2 * sw && has_avx2()) done = 2 * repeated_row_avx2(from, sw, times, with, relu, to);
#endif
        if (fx == 2) {
          for (int c = done / 2; c < sw; ++c) to[2 * c] = to[2 * c + 1] = from[c];
        } else {
          for (int c = done; c < w; ++c) to[c] = from[c / fx];
        }
        if (times != nullptr)
          for (int c = done; c < w; ++c) to[c] = to[c] * times[c];
        if (with != nullptr)
          for (int c = done; c < w; ++c) to[c] = with[c] + to[c];
        if (relu)
          for (int c = done; c < w; ++c) to[c] = std::max(to[c], 0.f);
      }
    };
    // Eight rows to a task: 20 rows make three tasks, and the min cuts the last one to rows 16 to
    // 19.
    constexpr int kRows = 8;
    spread((rows + kRows - 1) / kRows,
           task_range([&](int first, int last) { some_rows(first * kRows, std::min(rows, last * kRows)); }));
  });
  return true;
}

// Compiles a sum, with the ReLU after it when asked, into `out`. The caller passes the name
// because with `relu` it may be the ReLU's output and not the node's own.
auto Executor::Impl::Builder::add(const Node& n, const std::string& out, bool relu) -> void {
  // One term a nearest resize left unwritten for this sum.
  if (n.in.size() == 2 &&
      (repeated_terms(n.in[0], {}, n.in[1], out, relu) || repeated_terms(n.in[1], {}, n.in[0], out, relu)))
    return;
  auto [first, second, a, b] = broadcast_order(n, "Add");
  // Both terms must be banded for this way. Their bands then start at the same byte offset in
  // either input and in the output.
  if (a == b && banded(first) && banded(second)) {
    const Val x = get(first), y = get(second);
    const Val dst = fresh_banded(out, a);
    Step step;
    const int count = band_count(a[2]);
    for (int k = 0; k < count; ++k) {
      const auto [r0, r1] = band(a[2], count, k);
      const memory::desc md = band_desc(a, r1 - r0);
      dnnl::binary::desc desc(dnnl::algorithm::binary_add, md, md, md);
      dnnl::binary::primitive_desc pd(desc, attr(relu), impl.engine);
      const std::size_t at = band_offset(a, r0);
      add_chunk(step, dnnl::binary(pd),
                {{DNNL_ARG_SRC_0, bind_at(md, x, at)},
                 {DNNL_ARG_SRC_1, bind_at(md, y, at)},
                 {DNNL_ARG_DST, bind_at(md, dst, at)}},
                pd.scratchpad_desc());
    }
    prog.steps.push_back(std::move(step));
    return;
  }
  if (a == b && plain(first) && plain(second)) {
    const memory x = get(first).mem, y = get(second).mem;
    // The choice is made once, when the step is built, so the inner loops carry no test for it.
    if (relu) {
      plain_elementwise(x, y, out, a, [](const float* p, const float* q, float* o, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) o[i] = std::max(p[i] + q[i], 0.f);
      });
    } else {
      plain_elementwise(x, y, out, a, [](const float* p, const float* q, float* o, std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) o[i] = p[i] + q[i];
      });
    }
    return;
  }
  // With equal shapes the second input is brought to the first one's layout. When one is
  // broadcast, both are made plain.
  const memory::desc a_md = b == a ? get(first).md : plain_desc(a);
  const memory::desc b_md = b == a ? a_md : plain_desc(b);
  dnnl::binary::desc desc(dnnl::algorithm::binary_add, a_md, b_md, memory::desc(a, kF32, Tag::any));
  dnnl::binary::primitive_desc pd(desc, attr(relu), impl.engine);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC_0, as_layout(first, a_md)},
                                       {DNNL_ARG_SRC_1, as_layout(second, b_md)}};
  args[DNNL_ARG_DST] = fresh(out, pd.dst_desc()).mem;
  add_step(dnnl::binary(pd), std::move(args), pd.scratchpad_desc());
}

// Cuts out a box with constant bounds and copies it into a dense plain value. Axes the node does
// not name keep their full size.
auto Executor::Impl::Builder::slice(const Node& n) -> void {
  const Dims x = dims_of(n.in[0]);
  const int rank = static_cast<int>(x.size());
  const Tensor& starts = constant(n.in[1]);
  const Tensor& ends = constant(n.in[2]);
  // Left empty when the inputs are absent: the axes are then 0, 1, 2 and so on in order, and each
  // step is 1.
  std::vector<std::int64_t> axes, steps;
  if (n.in.size() > 3 && !n.in[3].empty()) axes = constant(n.in[3]).i;
  if (n.in.size() > 4 && !n.in[4].empty()) steps = constant(n.in[4]).i;
  if (starts.i.size() != ends.i.size() || (!axes.empty() && axes.size() != starts.i.size()))
    throw Unsupported("Slice bounds");
  Dims sizes = x, offsets(x.size(), 0);
  for (std::size_t k = 0; k < starts.i.size(); ++k) {
    std::int64_t axis = axes.empty() ? static_cast<std::int64_t>(k) : axes[k];
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) throw Unsupported("Slice axis");
    if (!steps.empty() && steps[k] != 1) throw Unsupported("Slice with steps");
    const std::int64_t dim = x[static_cast<std::size_t>(axis)];
    // Negative bounds count from the end, and the rest is cut to the dimension. With 10 places, -3
    // becomes 7, and a very large end, the usual way to say "to the end", becomes 10.
    auto clamp = [&](std::int64_t v) {
      if (v < 0) v += dim;
      return std::clamp<std::int64_t>(v, 0, dim);
    };
    const std::int64_t b = clamp(starts.i[k]), e = clamp(ends.i[k]);
    if (e <= b) throw Unsupported("Slice that is empty");
    offsets[static_cast<std::size_t>(axis)] = b;
    sizes[static_cast<std::size_t>(axis)] = e - b;
  }
  const memory::desc whole = plain_desc(x);
  memory plain = as_layout(n.in[0], whole);
  // A view of the box inside the input's memory, without a buffer of its own. The input has to be
  // plain first, since a box may start in the middle of a channel block.
  memory part(whole.submemory_desc(sizes, offsets), impl.engine, DNNL_MEMORY_NONE);
  rebind_like(plain, part);
  const memory::desc dst = plain_desc(sizes);
  dnnl::reorder::primitive_desc pd(impl.engine, part.get_desc(), impl.engine, dst);
  std::unordered_map<int, memory> args{{DNNL_ARG_FROM, part}};
  args[DNNL_ARG_TO] = fresh(n.out[0], dst).mem;
  prog.steps.push_back({dnnl::reorder(pd), std::move(args)});
}

// Copies the values unchanged under a two-dimensional shape.
auto Executor::Impl::Builder::flatten(const Node& n) -> void {
  const Dims x = dims_of(n.in[0]);
  std::int64_t axis = n.geti("axis", 1);
  if (axis < 0) axis += static_cast<std::int64_t>(x.size());
  // The axis may equal the rank, unlike in the other nodes here: all dimensions then go to the
  // outer size and the inner one is 1.
  if (axis < 0 || axis > static_cast<std::int64_t>(x.size())) throw Unsupported("Flatten axis");
  std::int64_t outer = 1, inner = 1;
  // For {2,3,4}, axis 1 gives 2 x 12, axis 0 gives 1 x 24 and axis 3 gives 24 x 1.
  for (std::size_t k = 0; k < x.size(); ++k) (static_cast<std::int64_t>(k) < axis ? outer : inner) *= x[k];
  // Only in the plain layout do the values already lie in the order of the flat shape; in a
  // blocked one the view would mix up channels.
  memory plain = as_layout(n.in[0], plain_desc(x));
  memory view(plain_desc({outer, inner}), impl.engine, DNNL_MEMORY_NONE);
  rebind_like(plain, view);
  const memory::desc dst = plain_desc({outer, inner});
  // Source and destination have the same description, so this is a straight copy. It gives the
  // output memory of its own, apart from the input's.
  dnnl::reorder::primitive_desc pd(impl.engine, dst, impl.engine, dst);
  std::unordered_map<int, memory> args{{DNNL_ARG_FROM, view}};
  args[DNNL_ARG_TO] = fresh(n.out[0], dst).mem;
  prog.steps.push_back({dnnl::reorder(pd), std::move(args)});
}

// Compiles a matrix product with constant weights, and a bias if there is one, as the library's
// inner product.
auto Executor::Impl::Builder::gemm(const Node& n) -> void {
  const Dims a = dims_of(n.in[0]);
  const Tensor& w = constant(n.in[1]);
  if (a.size() != 2) throw Unsupported("Gemm of other than a matrix");
  const bool trans_b = n.geti("transB", 0) != 0;
  // With transB, weights of 10 x 64 take 64 inputs to 10 outputs; without it, 64 x 10 do the same.
  const std::int64_t k = trans_b ? w.dims[1] : w.dims[0], out = trans_b ? w.dims[0] : w.dims[1];
  if (k != a[1]) throw Unsupported("Gemm sizes do not match");
  // The weights as output x input; untransposed ones are read column-wise.
  const memory::desc user_w({out, k}, kF32, trans_b ? Tag::ab : Tag::ba);
  const bool has_bias = n.in.size() > 2 && !n.in[2].empty();
  // Input and output are fixed as plain matrices, and the library may choose just the weights'
  // layout.
  const memory::desc src(a, kF32, Tag::ab), w_any({out, k}, kF32, Tag::any), bias_md({out}, kF32, Tag::a),
      dst({a[0], out}, kF32, Tag::ab);
  auto desc = has_bias ? dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src, w_any, bias_md, dst)
                       : dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src, w_any, dst);
  dnnl::inner_product_forward::primitive_desc pd(desc, attr(), impl.engine);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, as_layout(n.in[0], pd.src_desc())}};
  args[DNNL_ARG_WEIGHTS] = impl.packed_weights(n.in[1], w, user_w, pd.weights_desc());
  if (has_bias) {
    const Tensor& b = constant(n.in[2]);
    if (b.count() != out) throw Unsupported("Gemm bias of other than one value per output");
    // A copy, because the bias may be stored with another shape, such as 1 x out, while the
    // primitive expects one dimension. The graph's own constant stays as it is.
    Tensor flat = b;
    flat.dims = {out};
    args[DNNL_ARG_BIAS] = impl.fixed_memory(n.in[2], flat);
  }
  args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
  add_step(dnnl::inner_product_forward(pd), std::move(args), pd.scratchpad_desc());
}

}  // namespace zorvela::onnx::detail
