#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_map>

#include <opencv2/core.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "onnx_executor_conv.h"
#include "onnx_executor_impl.h"

namespace zorvela::onnx::detail {

namespace {

// One pixel's channels of a banded tensor (tens of floats): copied inline,
// eight at a time, where a library call per pixel costs more than the copy.
inline void copy_pixel(float* to, const float* from, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    Floats8 v;
    std::memcpy(&v, from + k, sizeof v);
    std::memcpy(to + k, &v, sizeof v);
  }
  for (; k < n; ++k) to[k] = from[k];
}

// Plain elementwise steps go in pieces of this many values.
constexpr int kPiece = 16384;

// Windows of a plain average pool wholly inside its input.
struct PoolWindows {
  std::int64_t kh, kw, sh, sw, oh, ow, height, width;
};

// Outputs from .. ow of one row, each window's values summed row by row,
// column by column in float, then divided by their count. A block's outputs
// are summed together, so the adds of neighbouring windows overlap instead
// of each waiting on its own chain.
inline void pool_row_outputs(const float* base, float* row_out, const PoolWindows& p, std::int64_t from) {
  constexpr std::int64_t kBlock = 16;
  const float count = static_cast<float>(p.kh * p.kw);
  float acc[kBlock];
  for (std::int64_t ox0 = from; ox0 < p.ow; ox0 += kBlock) {
    const std::int64_t m = std::min(kBlock, p.ow - ox0);
    for (std::int64_t j = 0; j < m; ++j) acc[j] = 0.f;
    for (std::int64_t ky = 0; ky < p.kh; ++ky) {
      const float* line = base + ky * p.width + ox0 * p.sw;
      for (std::int64_t kx = 0; kx < p.kw; ++kx)
        for (std::int64_t j = 0; j < m; ++j) acc[j] += line[j * p.sw + kx];
    }
    for (std::int64_t j = 0; j < m; ++j) row_out[ox0 + j] = acc[j] / count;
  }
}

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
  alignas(32) float cols[Blocks][8][8];
  for (std::int64_t ky = 0; ky < p.kh; ++ky) {
    const float* line = base + ky * p.width;
    for (std::int64_t c0 = 0; c0 < p.kw; c0 += 8) {
      // The last group ends at the window's last column: no read past it.
      const std::int64_t start = std::min(c0, p.kw - 8);
      for (int b = 0; b < Blocks; ++b) {
        const float* w = line + (b * 8) * p.sw + start;
        const __m256 r0 = _mm256_loadu_ps(w), r1 = _mm256_loadu_ps(w + p.sw), r2 = _mm256_loadu_ps(w + 2 * p.sw),
                     r3 = _mm256_loadu_ps(w + 3 * p.sw), r4 = _mm256_loadu_ps(w + 4 * p.sw),
                     r5 = _mm256_loadu_ps(w + 5 * p.sw), r6 = _mm256_loadu_ps(w + 6 * p.sw),
                     r7 = _mm256_loadu_ps(w + 7 * p.sw);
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
    for (; ox0 + 16 <= p.ow; ox0 += 16) pool_blocks_avx<2>(base + ox0 * p.sw, row_out + ox0, p);
    for (; ox0 + 8 <= p.ow; ox0 += 8) pool_blocks_avx<1>(base + ox0 * p.sw, row_out + ox0, p);
    pool_row_outputs(base, row_out, p, ox0);
  }
}
#endif

// The rows of outputs first .. last (tasks: plane * oh + oy).
void average_pool_rows(const float* in, float* o, const PoolWindows& p, int first, int last) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx && p.kw >= 8) {
    pool_rows_avx(in, o, p, first, last);
    return;
  }
#endif
  pool_rows_plain(in, o, p, first, last);
}

}  // namespace

// Builds one program: a step per operator (or per band of rows for a team),
// each value in an arena slot that goes back once its last reader has run.
struct Executor::Impl::Builder {
  Impl& impl;
  Program& prog;
  std::map<std::string, Val> vals;
  struct Slot {
    std::size_t size;
    bool busy;
    std::size_t freed_at = 0;  // steps there were when it was given back
  };
  std::vector<Slot> slots;
  std::size_t scratch_bytes = 0;
  std::vector<std::pair<memory, int>> scratch_users;  // memories bound to the scratch slot later
  std::vector<int> node_temps;
  // Bands run side by side, so each band number has a scratchpad of its own.
  std::vector<std::pair<memory, int>> band_scratch_users;
  std::vector<std::size_t> band_scratch_bytes;

  // Rows [first, last) of band k of `count` over `rows` rows.
  static std::pair<std::int64_t, std::int64_t> band(std::int64_t rows, int count, int k) {
    return {rows * k / count, rows * (k + 1) / count};
  }
  // Up to twice as many bands as members (one that starts late holds up
  // less of a step), of four rows at least (thinner ones cost more than
  // they share).
  int band_count(std::int64_t rows) const { return static_cast<int>(std::clamp<std::int64_t>(rows / 4, 1, prog.bands * 2)); }
  bool banded(const std::string& name) { return prog.bands > 1 && get(name).banded && get(name).md.dims()[0] == 1; }
  // A band of a layer's output rows [r0, r1), the input rows [lo, hi) any
  // of its taps reads, and the padding above and below that puts them where
  // they were.
  struct RowBand {
    std::int64_t r0, r1, lo, hi, top, bottom;
  };
  // Band k of `count` of a convolution's output rows, whose taps reach
  // `reach` input rows; the padding only where the band meets the edge. A
  // band that reads only padding has hi <= lo.
  RowBand conv_band(std::int64_t oh, int count, int k, std::int64_t stride, std::int64_t pad, std::int64_t reach,
                    std::int64_t in_h) const {
    const auto [r0, r1] = band(oh, count, k);
    RowBand b{r0, r1, r0 * stride - pad, (r1 - 1) * stride - pad + reach, 0, 0};
    b.top = std::max<std::int64_t>(0, -b.lo);
    b.bottom = std::max<std::int64_t>(0, b.hi - in_h);
    b.lo = std::max<std::int64_t>(b.lo, 0);
    b.hi = std::min(b.hi, in_h);
    return b;
  }
  // Band k of `count` of a transposed convolution's output rows (bands start
  // on a multiple of the stride, so every band meets the kernel in the
  // phases the whole layer does).
  static RowBand transposed_band(std::int64_t phases, int count, int k, std::int64_t stride, std::int64_t pad,
                                        std::int64_t kh, std::int64_t oh, std::int64_t in_h) {
    const auto [q0, q1] = band(phases, count, k);
    RowBand b{};
    b.r0 = q0 * stride;
    b.r1 = std::min(oh, q1 * stride);
    // Input row i reaches output rows i * s - p .. i * s - p + kh - 1.
    b.lo = std::max<std::int64_t>(0, (b.r0 + pad - kh + 1 + stride - 1 + stride * kh) / stride - kh);
    b.hi = std::min<std::int64_t>(in_h, (b.r1 - 1 + pad) / stride + 1);
    if (b.hi <= b.lo) throw Unsupported("a band of rows that reads no input");
    b.top = pad + b.r0 - b.lo * stride;
    b.bottom = (b.hi - b.lo - 1) * stride - b.top + kh - (b.r1 - b.r0);
    if (b.top < 0 || b.bottom < 0 || b.top >= kh || b.bottom >= kh) throw Unsupported("ConvTranspose band padding");
    return b;
  }

  // A view of `v`'s data from `offset` bytes on.
  memory bind_at(const memory::desc& md, const Val& v, std::size_t offset) {
    memory mem(md, impl.engine, DNNL_MEMORY_NONE);
    prog.bindings.push_back({mem, v.home, v.index, offset});
    return mem;
  }

  // Channels-last, so that a band of rows of one item is a dense tensor of its own.
  Val& fresh_banded(const std::string& name, const Dims& dims) {
    Val& v = fresh(name, memory::desc(dims, kF32, Tag::nhwc));
    v.banded = true;
    return v;
  }
  static memory::desc band_desc(const Dims& dims, std::int64_t rows) {
    return memory::desc({1, dims[1], rows, dims[3]}, kF32, Tag::nhwc);
  }
  static std::size_t band_offset(const Dims& dims, std::int64_t row) {
    return static_cast<std::size_t>(row * dims[3] * dims[1]) * sizeof(float);
  }

  // Bands of neighbouring steps may run at once: each band number has a
  // scratchpad for even steps and one for odd ones.
  void add_chunk(Step& step, dnnl::primitive prim, std::unordered_map<int, memory> args, const memory::desc& scratch) {
    const int k = static_cast<int>(step.chunks.size()) * 2 + static_cast<int>(prog.steps.size() % 2);
    if (scratch.get_size() > 0) {
      memory mem(scratch, impl.engine, DNNL_MEMORY_NONE);
      band_scratch_users.emplace_back(mem, k);
      if (band_scratch_bytes.size() <= static_cast<std::size_t>(k)) band_scratch_bytes.resize(static_cast<std::size_t>(k) + 1, 0);
      band_scratch_bytes[static_cast<std::size_t>(k)] = std::max(band_scratch_bytes[static_cast<std::size_t>(k)], scratch.get_size());
      args[DNNL_ARG_SCRATCHPAD] = mem;
    }
    step.chunks.push_back({std::move(prim), std::move(args)});
  }

  // A plain input of one item, copied band by band into a channels-last value.
  void band_input(const std::string& name) {
    const Val in = get(name);
    const Dims d = in.md.dims();
    const Val out = fresh_banded(name, d);
    Step step;
    const int count = band_count(d[2]);
    for (int k = 0; k < count; ++k) {
      const auto [r0, r1] = band(d[2], count, k);
      const memory::desc from = in.md.submemory_desc({1, d[1], r1 - r0, d[3]}, {0, 0, r0, 0});
      const memory::desc to = band_desc(d, r1 - r0);
      dnnl::reorder::primitive_desc pd(impl.engine, from, impl.engine, to);
      add_chunk(step, dnnl::reorder(pd), {{DNNL_ARG_FROM, bind_at(from, in, 0)}, {DNNL_ARG_TO, bind_at(to, out, band_offset(d, r0))}},
                memory::desc());
    }
    prog.steps.push_back(std::move(step));
  }

  // A banded value that is a graph output, reordered band by band into the caller's plain tensor.
  void band_output(const Val& v, int output) {
    const Dims d = v.md.dims();
    const memory::desc whole = plain_desc(d);
    Step step;
    const int count = band_count(d[2]);
    for (int k = 0; k < count; ++k) {
      const auto [r0, r1] = band(d[2], count, k);
      const memory::desc from = band_desc(d, r1 - r0);
      const memory::desc to = whole.submemory_desc({1, d[1], r1 - r0, d[3]}, {0, 0, r0, 0});
      dnnl::reorder::primitive_desc pd(impl.engine, from, impl.engine, to);
      add_chunk(step, dnnl::reorder(pd), {{DNNL_ARG_FROM, bind_at(from, v, band_offset(d, r0))}, {DNNL_ARG_TO, bind(to, Home::Output, output)}},
                memory::desc());
    }
    prog.steps.push_back(std::move(step));
  }

  // A slot of its own, shared with no value: for what lives through every step.
  int own_slot(std::size_t bytes) {
    slots.push_back({aligned(std::max<std::size_t>(bytes, 1)), true});
    return static_cast<int>(slots.size()) - 1;
  }

  int take_slot(std::size_t bytes) {
    bytes = aligned(std::max<std::size_t>(bytes, 1));
    int best = -1;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (slots[k].busy || slots[k].size < bytes || (avoid != nullptr && avoid->count(static_cast<int>(k)))) continue;
      // A team's step may run beside the one before it: a slot last read by step r is written again from step r + 2 on.
      if (prog.bands > 1 && prog.steps.size() <= slots[k].freed_at) continue;
      if (best < 0 || slots[k].size < slots[static_cast<std::size_t>(best)].size) best = static_cast<int>(k);
    }
    if (best < 0) {
      slots.push_back({bytes, true});
      return static_cast<int>(slots.size()) - 1;
    }
    slots[static_cast<std::size_t>(best)].busy = true;
    return best;
  }

  memory bind(const memory::desc& md, Home home, int index) {
    memory mem(md, impl.engine, DNNL_MEMORY_NONE);
    prog.bindings.push_back({mem, home, index});
    return mem;
  }

  Val& fresh(const std::string& name, const memory::desc& md) {
    Val v;
    v.md = md;
    if (placements != nullptr) {
      const auto p = placements->parts.find(name);
      if (p != placements->parts.end() && p->second.md == md) {
        // The Concat's slot is taken by its first part and held until the
        // Concat and every part are read for the last time.
        auto [slot, fresh_slot] = joined_slots.try_emplace(p->second.concat, -1);
        if (fresh_slot) {
          slot->second = take_slot(placements->joined.at(p->second.concat).get_size());
          shared_refs[slot->second] = 1;  // the Concat's output
        }
        ++shared_refs[slot->second];
        v.index = slot->second;
        v.placed = true;
        v.mem = memory(md, impl.engine, DNNL_MEMORY_NONE);
        prog.bindings.push_back({v.mem, Home::Arena, v.index, p->second.offset});
        return vals[name] = v;
      }
    }
    v.index = take_slot(md.get_size());
    v.mem = bind(md, Home::Arena, v.index);
    return vals[name] = v;
  }

  // Values to be written into their Concat's output (null: none).
  const Placements* placements = nullptr;
  std::map<std::string, int> joined_slots{};  // Concat output: the slot its parts were written in
  std::map<int, int> shared_refs{};         // such a slot: values that still read it
  std::set<std::string> released{};

  // `name` is read no more: its slot goes back (a shared one once nothing reads it).
  void release(const std::string& name) {
    const auto v = vals.find(name);
    if (v == vals.end() || v->second.home != Home::Arena || !released.insert(name).second) return;
    const int slot = v->second.index;
    if (const auto r = shared_refs.find(slot); r != shared_refs.end()) {
      if (--r->second > 0) return;
      shared_refs.erase(r);
    }
    give_back(slot);
  }
  void give_back(int slot) {
    slots[static_cast<std::size_t>(slot)].busy = false;
    slots[static_cast<std::size_t>(slot)].freed_at = prog.steps.size();
  }

  // A Concat whose parts were all written into its output: nothing to do.
  bool joined_in_place(const Node& n) {
    if (placements == nullptr) return false;
    const auto j = placements->joined.find(n.out[0]);
    const auto slot = joined_slots.find(n.out[0]);
    if (j == placements->joined.end() || slot == joined_slots.end()) return false;
    for (const auto& name : n.in) {
      const auto p = placements->parts.find(name);
      const Val& v = get(name);
      if (p == placements->parts.end() || p->second.concat != n.out[0] || !v.placed || v.index != slot->second)
        return false;
    }
    Val v;
    v.md = j->second;
    v.index = slot->second;
    v.mem = bind(v.md, Home::Arena, v.index);
    vals[n.out[0]] = v;
    return true;
  }

  // Concats left unwritten: their readers, few-channel convolutions (or
  // Concats left unwritten too), read the parts, the tensors actually written.
  struct Deferred {
    const Node* node;
    std::vector<std::string> parts;
    // A nearest resize by whole factors (node a Resize): its one part
    // repeated so many times down and across.
    int up_y = 1, up_x = 1;
  };
  std::map<std::string, Deferred> deferred{};
  static std::int64_t concat_axis(const Node& n, std::size_t rank) {
    const std::int64_t axis = n.geti("axis", 1);
    return axis < 0 ? axis + static_cast<std::int64_t>(rank) : axis;
  }
  // Leaves `n` unwritten when it joins plain tensors along the channels for
  // readers that may read them in place: convolutions that read it as their
  // input (the executor's own kernel reads the parts where they are) and
  // Concats along the channels (which then join its parts). The parts then
  // live until the last reader.
  bool defer_concat(const Node& n, const std::vector<const Node*>& readers) {
    if (readers.empty() || n.in.empty()) return false;
    const Dims first = dims_of(n.in[0]);
    if (first.size() != 4 || concat_axis(n, first.size()) != 1) return false;
    for (const Node* r : readers) {
      const bool reads_once = std::count(r->in.begin(), r->in.end(), n.out[0]) == 1;
      if (r->op == "Conv") {
        const auto w = impl.graph.constants.find(r->in.size() > 1 ? r->in[1] : std::string());
        if (!reads_once || r->in[0] != n.out[0] || w == impl.graph.constants.end() || w->second->dims.empty() ||
            w->second->dims[0] >= 8)
          return false;
      } else if (r->op != "Concat" || !reads_once || concat_axis(*r, 4) != 1) {
        return false;
      }
    }
    Dims joined = first;
    joined[1] = 0;
    std::vector<std::string> parts;
    for (const auto& name : n.in) {
      const Dims d = dims_of(name);
      if (d.size() != 4 || d[0] != first[0] || d[2] != first[2] || d[3] != first[3]) return false;
      if (const auto inner = deferred.find(name); inner != deferred.end()) {
        if (inner->second.node->op == "Resize") return false;
        parts.insert(parts.end(), inner->second.parts.begin(), inner->second.parts.end());
      } else {
        const Val& v = get(name);
        if (v.home == Home::Fixed || v.banded || !plain(name)) return false;
        parts.push_back(name);
      }
      joined[1] += d[1];
    }
    if (joined[1] >= 8 || std::set<std::string>(parts.begin(), parts.end()).size() != parts.size()) return false;
    Val v;
    v.md = plain_desc(joined);
    v.home = Home::Fixed;  // no memory of its own
    vals[n.out[0]] = v;
    deferred[n.out[0]] = {&n, std::move(parts)};
    return true;
  }
  // A Concat left unwritten, written after all (its parts are still there:
  // they live until its last reader).
  void materialize(const std::string& name) {
    const auto d = deferred.find(name);
    if (d == deferred.end()) return;
    const Node* node = d->second.node;
    deferred.erase(d);
    vals.erase(name);
    if (node->op == "Resize") {
      resize(*node);
      return;
    }
    for (const auto& part : node->in) materialize(part);
    concat(*node);
  }

  Val& get(const std::string& name) {
    auto it = vals.find(name);
    if (it != vals.end()) return it->second;
    auto c = impl.graph.constants.find(name);
    if (c == impl.graph.constants.end() || c->second->type != 1) throw Unsupported("value " + name + " unknown");
    Val v;
    v.md = plain_desc(Dims(c->second->dims.begin(), c->second->dims.end()));
    v.mem = impl.fixed_memory(name, *c->second);
    v.home = Home::Fixed;
    return vals[name] = v;
  }

  // The value in the given layout: itself, or a reordered copy that lives
  // until the current operator is done.
  memory as_layout(const std::string& name, const memory::desc& want) {
    Val& v = get(name);
    if (v.md == want) return v.mem;
    int slot = take_slot(want.get_size());
    node_temps.push_back(slot);
    memory out = bind(want, Home::Arena, slot);
    dnnl::reorder::primitive_desc pd(impl.engine, v.md, impl.engine, want);
    prog.steps.push_back({dnnl::reorder(pd), {{DNNL_ARG_FROM, v.mem}, {DNNL_ARG_TO, out}}});
    return out;
  }

  // relu: the primitive's output goes through a ReLU in the same pass.
  dnnl::primitive_attr attr(bool relu = false) const {
    dnnl::primitive_attr a;
    a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (relu) {
      dnnl::post_ops po;
      po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
      a.set_post_ops(po);
    }
    return a;
  }

  void add_step(dnnl::primitive prim, std::unordered_map<int, memory> args, const memory::desc& scratch) {
    if (scratch.get_size() > 0) {
      memory mem(scratch, impl.engine, DNNL_MEMORY_NONE);
      scratch_users.emplace_back(mem, 0);
      scratch_bytes = std::max(scratch_bytes, scratch.get_size());
      args[DNNL_ARG_SCRATCHPAD] = mem;
    }
    prog.steps.push_back({std::move(prim), std::move(args)});
  }

  Dims dims_of(const std::string& name) { return get(name).md.dims(); }

  const Tensor& constant(const std::string& name) {
    auto it = impl.graph.constants.find(name);
    if (it == impl.graph.constants.end()) throw Unsupported("value " + name + " is not a constant");
    return *it->second;
  }

  bool plain(const std::string& name) {
    const Val& v = get(name);
    return v.md == plain_desc(v.md.dims());
  }

  // A plain value for a step of the executor's own: a graph output is
  // written straight into the caller's tensor.
  Val& fresh_plain(const std::string& name, const Dims& dims) {
    const memory::desc md = plain_desc(dims);
    for (std::size_t o = 0; o < impl.graph.outputs.size(); ++o) {
      if (impl.graph.outputs[o] != name) continue;
      Val v;
      v.md = md;
      v.home = Home::Output;
      v.index = static_cast<int>(o);
      v.mem = bind(md, Home::Output, v.index);
      return vals[name] = v;
    }
    return fresh(name, md);
  }

  void add_plain(std::function<void(const Spread&)> run) {
    prog.plain_steps = true;
    prog.steps.push_back({dnnl::primitive(), {}, std::move(run)});
  }

  // The chain the last convolution of the executor's own is in: its last
  // step, the values its steps wrote, and the slots they read or wrote
  // (none of which a later step of the chain may write, as bands of the
  // chain's steps run side by side).
  struct Chain {
    std::size_t last_step = std::numeric_limits<std::size_t>::max();
    int n = 0, oh = 0, steps = 0;
    int lagged = 0;  // steps of the chains before it that this one follows, and its own
    std::set<std::string> made;
    std::set<int> slots;
  } chain{};
  const std::set<int>* avoid = nullptr;  // slots take_slot leaves alone

  // factor: a plain value (factor_name) of the output's shape the output is multiplied by, or null.
  void small_conv(const Node& n, const std::string& out, const SmallConv& shape, const memory* factor = nullptr,
                  bool factor_first = false, const std::string& factor_name = {}) {
    prog.small_convs = true;
    const std::size_t steps_before = prog.steps.size();
    // An input left unwritten (a Concat) is read from its parts, and only
    // the channels in `kept` when it is set.
    struct Plane {
      memory mem;
      int channel, channels;
    };
    std::vector<Plane> planes;
    std::vector<std::string> read;  // values read, by name
    memory src;
    SmallConv conv = shape;
    const auto up = deferred.find(n.in[0]);
    const bool repeated = up != deferred.end() && up->second.node->op == "Resize";
    if (repeated) {
      const std::string& stored = up->second.parts.at(0);
      const Dims sd = dims_of(stored);
      src = as_layout(stored, plain_desc(sd));
      read.push_back(stored);
      conv.uy = up->second.up_y, conv.ux = up->second.up_x;
      conv.sh = static_cast<int>(sd[2]), conv.sw = static_cast<int>(sd[3]);
    } else if (const auto d = deferred.find(n.in[0]); d != deferred.end()) {
      for (const auto& name : d->second.parts) {
        const int channels = static_cast<int>(dims_of(name)[1]);
        for (int j = 0; j < channels; ++j) planes.push_back({get(name).mem, j, channels});
        read.push_back(name);
      }
    } else {
      src = as_layout(n.in[0], plain_desc(dims_of(n.in[0])));
      read.push_back(n.in[0]);
    }
    if (!kept.empty()) {
      if (planes.empty())
        for (int j = 0; j < static_cast<int>(dims_of(n.in[0])[1]); ++j) planes.push_back({src, j, static_cast<int>(dims_of(n.in[0])[1])});
      std::vector<Plane> some;
      for (int j : kept) some.push_back(planes[static_cast<std::size_t>(j)]);
      planes = std::move(some);
    }
    // With the chain when nothing ran since its last step and every value
    // of the chain this reads, it reads row for row (the factor has the
    // output's shape).
    bool joins = !repeated && steps_before > 0 && chain.last_step == steps_before - 1 && prog.steps.size() == steps_before &&
                 chain.steps < kMostChained && chain.n == shape.n && chain.oh == shape.oh &&
                 (placements == nullptr || !placements->parts.count(out));
    for (const auto& name : read)
      if (chain.made.count(name) && !shape.row_for_row()) joins = false;
    if (factor != nullptr) read.push_back(factor_name);
    // Otherwise after the chain a few bands behind, when it keeps the rows
    // and runs down them one by one; the slots of the chain stay out of its
    // reach, as the chain is still running while it writes.
    const bool lags = !repeated && !joins && steps_before > 0 && chain.last_step == steps_before - 1 &&
                      prog.steps.size() == steps_before && chain.lagged < kMostLagged && chain.n == shape.n &&
                      chain.oh == shape.oh && shape.sy == 1 && shape.h == shape.oh &&
                      (placements == nullptr || !placements->parts.count(out));
    if (!joins) {
      Chain next{};
      if (lags) next.slots = std::move(chain.slots), next.lagged = chain.lagged;
      chain = std::move(next);
    }
    const memory by = factor != nullptr ? *factor : memory();
    avoid = &chain.slots;
    const Val& made = fresh_plain(out, {shape.n, shape.oc, shape.oh, shape.ow});
    avoid = nullptr;
    const memory dst = made.mem;
    const auto bind_conv = [conv, src, planes, dst, by, factor_first](BoundConv& b) {
      const SmallConv& shape = conv;
      b.conv = shape;
      b.in = nullptr;
      if (planes.empty()) {
        b.in = static_cast<const float*>(src.get_data_handle());
      } else {
        const std::size_t plane = static_cast<std::size_t>(shape.h) * shape.w;
        for (std::size_t k = 0; k < planes.size(); ++k)
          b.table[k] = {static_cast<const float*>(planes[k].mem.get_data_handle()) + planes[k].channel * plane,
                        planes[k].channels * plane};
        b.conv.sources = b.table.data();
      }
      b.out = static_cast<float*>(dst.get_data_handle());
      b.factor = by ? static_cast<const float*>(by.get_data_handle()) : nullptr;
      b.factor_first = factor_first;
    };
    add_plain([bind_conv](const Spread& spread) {
      BoundConv b;
      bind_conv(b);
      const auto tasks = [&b](int begin, int end) { b.tasks(begin, end); };
      spread(b.conv.tasks(), task_range(tasks));
    });
    Step& step = prog.steps.back();
    step.bind_conv = bind_conv;
    step.with_previous = joins;
    step.lags_previous = lags;
    step.reach = std::max(0, (shape.kh - 1) * shape.dy - shape.pt);
    ++chain.lagged;
    chain.last_step = prog.steps.size() - 1;
    chain.n = shape.n;
    chain.oh = shape.oh;
    ++chain.steps;
    chain.made.insert(out);
    for (const auto& name : read)
      if (const Val& v = get(name); v.home == Home::Arena) chain.slots.insert(v.index);
    for (int slot : node_temps) chain.slots.insert(slot);
    if (made.home == Home::Arena) chain.slots.insert(made.index);
    // No step goes through it band by band: its rows are summed by tasks alone.
    if (repeated) chain = Chain{};
  }

  // Input channels of a convolution of the executor's own to read (empty: all).
  std::vector<int> kept{};
  // A channel all of whose weights are zero adds only zeros to each sum, which
  // leave it as it is (finite weights and inputs, no bias of -0: the plan's
  // pads_free): such channels are not read (a selection of one input plane
  // reads that plane alone). The channels read, with `c` on their weights,
  // or none when every channel is read.
  std::vector<int> zero_free_channels(const Node& n, const Tensor& w, SmallConv& c) {
    if (c.group != 1 || !c.pads_free || c.c < 2) return {};
    const std::size_t taps = static_cast<std::size_t>(c.kh) * c.kw;
    std::vector<int> some;
    for (int ci = 0; ci < c.c; ++ci)
      for (int o = 0; o < c.oc; ++o) {
        const float* at = w.f.data() + (static_cast<std::size_t>(o) * c.c + ci) * taps;
        if (std::any_of(at, at + taps, [](float v) { return v != 0.f; })) {
          some.push_back(ci);
          break;
        }
      }
    if (some.empty() || static_cast<int>(some.size()) == c.c) return {};
    Tensor fewer;
    fewer.type = 1;
    fewer.dims = {c.oc, static_cast<std::int64_t>(some.size()), c.kh, c.kw};
    std::string key = n.in[1] + "#channels";
    for (int o = 0; o < c.oc; ++o)
      for (int ci : some) {
        const float* at = w.f.data() + (static_cast<std::size_t>(o) * c.c + ci) * taps;
        fewer.f.insert(fewer.f.end(), at, at + taps);
      }
    for (int ci : some) key += " " + std::to_string(ci);
    c.weights = static_cast<const float*>(impl.fixed_memory(key, fewer).get_data_handle());
    c.c = static_cast<int>(some.size());
    c.plan();
    return some;
  }

  // With `mul` (a Mul that alone reads the result, by a value computed
  // before): on the executor's own kernel the product is taken in the same
  // pass, the output named after the Mul's, and true comes back; otherwise
  // the convolution alone is built, named `out`.
  bool conv(const Node& n, const std::string& out, bool relu, const Node* mul = nullptr) {
    const Tensor& w = constant(n.in[1]);
    const Dims x = dims_of(n.in[0]);
    if (x.size() != 4) throw Unsupported("Conv other than 2-D");
    const std::int64_t group = n.geti("group", 1);
    const std::int64_t oc = w.dims[0], icg = w.dims[1], kh = w.dims[2], kw = w.dims[3];
    if (group < 1 || icg * group != x[1] || oc % group != 0) throw Unsupported("Conv channels do not match");
    auto s = n.getints("strides", {1, 1});
    auto d = n.getints("dilations", {1, 1});
    auto p = n.getints("pads", {0, 0, 0, 0});
    auto ks = n.getints("kernel_shape", {kh, kw});
    if (s.size() != 2 || d.size() != 2 || p.size() != 4 || ks != std::vector<std::int64_t>{kh, kw})
      throw Unsupported("Conv attributes");
    const std::int64_t oh = (x[2] + p[0] + p[2] - ((kh - 1) * d[0] + 1)) / s[0] + 1;
    const std::int64_t ow = (x[3] + p[1] + p[3] - ((kw - 1) * d[1] + 1)) / s[1] + 1;
    if (oh < 1 || ow < 1) throw Unsupported("Conv output is empty");
    const bool has_bias = n.in.size() > 2 && !n.in[2].empty();
    const bool own_kernel = x[1] < 8 && oc < 8 && x[0] * oc * oh <= std::numeric_limits<int>::max() / 2 && s[0] >= 1 &&
                            s[1] >= 1 && d[0] >= 1 && d[1] >= 1 && p[0] >= 0 && p[1] >= 0 && p[2] >= 0 && p[3] >= 0;
    if (!own_kernel) materialize(n.in[0]);
    if (own_kernel) {
      SmallConv c{};
      c.n = static_cast<int>(x[0]), c.c = static_cast<int>(x[1]), c.h = static_cast<int>(x[2]), c.w = static_cast<int>(x[3]);
      c.oc = static_cast<int>(oc), c.oh = static_cast<int>(oh), c.ow = static_cast<int>(ow);
      c.kh = static_cast<int>(kh), c.kw = static_cast<int>(kw), c.group = static_cast<int>(group);
      c.sy = static_cast<int>(s[0]), c.sx = static_cast<int>(s[1]), c.dy = static_cast<int>(d[0]), c.dx = static_cast<int>(d[1]);
      c.pt = static_cast<int>(p[0]), c.pl = static_cast<int>(p[1]);
      c.relu = relu;
      c.weights = w.f.data();
      if (has_bias) {
        const Tensor& b = constant(n.in[2]);
        if (b.count() != oc) throw Unsupported("Conv bias size");
        c.bias = b.f.data();
      }
      c.plan();
      if (c.sy >= 1 && c.sx >= 1 && c.dy >= 1 && c.dx >= 1 && c.pt >= 0 && c.pl >= 0 && p[2] >= 0 && p[3] >= 0) {
        const auto up = deferred.find(n.in[0]);
        if (up == deferred.end() || up->second.node->op != "Resize") kept = zero_free_channels(n, w, c);
        if (mul != nullptr) {
          const bool first = mul->in[1] == out;
          const std::string& other = first ? mul->in[0] : mul->in[1];
          const auto v = vals.find(other);
          if (v != vals.end() && v->second.home != Home::Fixed && plain(other) &&
              v->second.md.dims() == Dims{x[0], oc, oh, ow}) {
            const memory by = v->second.mem;
            small_conv(n, mul->out[0], c, &by, first, other);
            kept.clear();
            return true;
          }
        }
        small_conv(n, out, c);
        kept.clear();
        return false;
      }
    }
    const Dims wdims = group > 1 ? Dims{group, oc / group, icg, kh, kw} : Dims{oc, icg, kh, kw};
    const memory::desc src_any(x, kF32, Tag::any), w_any(wdims, kF32, Tag::any),
        dst_any({x[0], oc, oh, ow}, kF32, Tag::any), bias_md({oc}, kF32, Tag::x);
    const Dims strides{s[0], s[1]}, dil{d[0] - 1, d[1] - 1}, pl{p[0], p[1]}, pr{p[2], p[3]};
    const auto a = attr(relu);
    if (banded(n.in[0])) {
      // Each band reads the input rows its output rows need, the padding
      // above or below only where the band meets the edge: the same sums
      // as the whole convolution, row for row.
      const Val src = get(n.in[0]);
      const Dims y{1, oc, oh, ow};
      const Val dst = fresh_banded(out, y);
      Step step;
      const int count = band_count(oh);
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1, lo, hi, top, bottom] = conv_band(oh, count, k, s[0], p[0], (kh - 1) * d[0] + 1, x[2]);
        if (hi <= lo) throw Unsupported("a band of rows that reads only padding");
        const memory::desc sd = band_desc(x, hi - lo), dd = band_desc(y, r1 - r0);
        auto cd = has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                             dnnl::algorithm::convolution_direct, sd, w_any, bias_md,
                                                             dd, strides, dil, {top, p[1]}, {bottom, p[3]})
                           : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                             dnnl::algorithm::convolution_direct, sd, w_any, dd,
                                                             strides, dil, {top, p[1]}, {bottom, p[3]});
        dnnl::convolution_forward::primitive_desc pd(cd, a, impl.engine);
        std::unordered_map<int, memory> args;
        args[DNNL_ARG_SRC] = bind_at(sd, src, band_offset(x, lo));
        args[DNNL_ARG_WEIGHTS] = impl.packed_weights(n.in[1], w, plain_desc(wdims), pd.weights_desc());
        if (has_bias) {
          const Tensor& bt = constant(n.in[2]);
          if (bt.count() != oc) throw Unsupported("Conv bias size");
          args[DNNL_ARG_BIAS] = impl.fixed_memory(n.in[2], bt);
        }
        args[DNNL_ARG_DST] = bind_at(dd, dst, band_offset(y, r0));
        add_chunk(step, dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
      }
      prog.steps.push_back(std::move(step));
      return false;
    }
    auto desc = has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                           dnnl::algorithm::convolution_direct, src_any, w_any,
                                                           bias_md, dst_any, strides, dil, pl, pr)
                         : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                           dnnl::algorithm::convolution_direct, src_any, w_any,
                                                           dst_any, strides, dil, pl, pr);
    dnnl::convolution_forward::primitive_desc pd(desc, a, impl.engine);
    add_step(dnnl::convolution_forward(pd), weighted_args(n, pd, w, plain_desc(wdims), oc, out), pd.scratchpad_desc());
    return false;
  }

  // A (transposed) convolution's memories: its input in the layout the
  // primitive chose, its packed weights and bias, and a fresh output `out`.
  template <class PrimitiveDesc>
  std::unordered_map<int, memory> weighted_args(const Node& n, const PrimitiveDesc& pd, const Tensor& w,
                                                const memory::desc& user_w, std::int64_t oc, const std::string& out) {
    std::unordered_map<int, memory> args;
    args[DNNL_ARG_SRC] = as_layout(n.in[0], pd.src_desc());
    args[DNNL_ARG_WEIGHTS] = impl.packed_weights(n.in[1], w, user_w, pd.weights_desc());
    if (n.in.size() > 2 && !n.in[2].empty()) {
      const Tensor& b = constant(n.in[2]);
      if (b.count() != oc) throw Unsupported(n.op + " bias size");
      args[DNNL_ARG_BIAS] = impl.fixed_memory(n.in[2], b);
    }
    args[DNNL_ARG_DST] = fresh(out, pd.dst_desc()).mem;
    return args;
  }

  // The output's dimensions of a Resize the executor takes.
  Dims resized_dims(const Node& n) {
    const Dims x = dims_of(n.in[0]);
    if (x.size() != 4) throw Unsupported("Resize other than 2-D");
    Dims y = x;
    const std::size_t first = n.in.size() == 2 ? 1 : 2;
    bool done = false;
    for (std::size_t k = first; k < n.in.size() && !done; ++k) {
      if (n.in[k].empty()) continue;
      const Tensor& t = constant(n.in[k]);
      if (t.count() == 0) continue;
      if (t.count() != 4) throw Unsupported("Resize scales");
      for (std::size_t a = 0; a < 4; ++a) {
        if (k == first && (t.type == 1)) {
          const double scaled = std::floor(static_cast<double>(x[a]) * static_cast<double>(t.f[a]));
          y[a] = static_cast<std::int64_t>(scaled);
        } else if (t.type == 7 || t.type == 6) {
          y[a] = t.i[a];
        } else {
          throw Unsupported("Resize scales");
        }
      }
      done = true;
    }
    // Whole factors only: there nearest with asymmetric floor is a plain
    // replication, which oneDNN's nearest resampling gives too.
    if (y[0] != x[0] || y[1] != x[1]) throw Unsupported("Resize over batch or channels");
    for (std::size_t a = 2; a < 4; ++a)
      if (y[a] < x[a] || y[a] % x[a] != 0) throw Unsupported("Resize by a factor that is not whole");
    return y;
  }

  // Leaves a Resize unwritten where its one reader is a unit-stride
  // convolution of the executor's own over it: that reads the input where it
  // is, each block of rows repeated into a small copy, so the full-size
  // planes never go out to memory and back. False: it is to be written.
  bool defer_resize(const Node& n, const Node& reader) {
    const Dims y = resized_dims(n);
    const Dims x = dims_of(n.in[0]);
    if (reader.op != "Conv" || reader.in.empty() || reader.in[0] != n.out[0] ||
        std::count(reader.in.begin(), reader.in.end(), n.out[0]) != 1)
      return false;
    if (deferred.count(n.in[0]) || banded(n.in[0]) || u8_scale.count(n.in[0]) || !plain(n.in[0])) return false;
    const Val& v = get(n.in[0]);
    if (v.home == Home::Fixed || x[1] >= 8) return false;
    const auto w = impl.graph.constants.find(reader.in.size() > 1 ? reader.in[1] : std::string());
    if (w == impl.graph.constants.end() || w->second->dims.size() != 4 || w->second->dims[0] >= 8 || w->second->type != 1)
      return false;
    if (reader.getints("strides", {1, 1}) != std::vector<std::int64_t>{1, 1} ||
        reader.getints("dilations", {1, 1}) != std::vector<std::int64_t>{1, 1})
      return false;
    const auto p = reader.getints("pads", {0, 0, 0, 0});
    if (p.size() != 4 || std::any_of(p.begin(), p.end(), [](std::int64_t q) { return q < 0; })) return false;
    // Only where a tap on a pad adds nothing (finite weights, no bias of -0),
    // so that every way of summing a block gives the same floats.
    if (!std::all_of(w->second->f.begin(), w->second->f.end(), [](float q) { return std::isfinite(q); })) return false;
    if (reader.in.size() > 2 && !reader.in[2].empty()) {
      const auto b = impl.graph.constants.find(reader.in[2]);
      if (b == impl.graph.constants.end() || b->second->type != 1) return false;
      for (const float q : b->second->f)
        if (q == 0.f && std::signbit(q)) return false;
    }
    Val r;
    r.md = plain_desc(y);
    r.home = Home::Fixed;  // no memory of its own
    vals[n.out[0]] = r;
    deferred[n.out[0]] = {&n, {n.in[0]}, static_cast<int>(y[2] / x[2]), static_cast<int>(y[3] / x[3])};
    return true;
  }

  void resize(const Node& n) {
    const Dims x = dims_of(n.in[0]);
    const Dims y = resized_dims(n);
    if (banded(n.in[0])) {
      // Nearest by whole factors: every output pixel is a copy of one input pixel.
      const memory in = get(n.in[0]).mem, o = fresh_banded(n.out[0], y).mem;
      const std::size_t fy = static_cast<std::size_t>(y[2] / x[2]), fx = static_cast<std::size_t>(y[3] / x[3]);
      const std::size_t c = static_cast<std::size_t>(x[1]), w = static_cast<std::size_t>(x[3]), ow = static_cast<std::size_t>(y[3]);
      Step step;
      const int count = band_count(y[2]);
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1] = band(y[2], count, k);
        step.chunks.push_back({dnnl::primitive(), {}, [=, r0 = static_cast<std::size_t>(r0), r1 = static_cast<std::size_t>(r1)] {
                                 const auto* from = static_cast<const float*>(in.get_data_handle());
                                 auto* to = static_cast<float*>(o.get_data_handle());
                                 for (std::size_t r = r0; r < r1; ++r) {
                                   const float* srow = from + r / fy * w * c;
                                   float* drow = to + r * ow * c;
                                   for (std::size_t px = 0; px < ow; ++px)
                                     copy_pixel(drow + px * c, srow + px / fx * c, c);
                                 }
                               }});
        const std::size_t in_row = w * c * sizeof(float), out_row = ow * c * sizeof(float);
        step.chunks.back().touches = {{in, static_cast<std::size_t>(r0) / fy * in_row, (static_cast<std::size_t>(r1) - 1) / fy * in_row + in_row, false},
                                      {o, static_cast<std::size_t>(r0) * out_row, static_cast<std::size_t>(r1) * out_row, true}};
      }
      prog.steps.push_back(std::move(step));
      return;
    }
    Val& src = get(n.in[0]);
    dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::resampling_nearest,
                                        src.md, memory::desc(y, kF32, Tag::any));
    dnnl::resampling_forward::primitive_desc pd(desc, attr(), impl.engine);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, as_layout(n.in[0], pd.src_desc())}};
    args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
    add_step(dnnl::resampling_forward(pd), std::move(args), pd.scratchpad_desc());
  }

  // Plain inputs (from steps of the executor's own) stay plain: each
  // output row is copied from its input, with no reorder to a blocked layout.
  bool plain_concat(const Node& n, std::size_t axis) {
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
    std::int64_t inner_rows = 1, outer = 1;  // rows of the last dimension per index on the axis
    for (std::size_t k = axis + 1; k + 1 < first.size(); ++k) inner_rows *= first[k];
    for (std::size_t k = 0; k < axis; ++k) outer *= first[k];
    const std::int64_t row = first.back();
    if (outer * out[axis] * inner_rows > std::numeric_limits<int>::max() / 2) return false;
    for (const auto& name : n.in) parts.emplace_back(get(name).mem, static_cast<int>(dims_of(name)[axis] * inner_rows));
    const int per_outer = static_cast<int>(out[axis] * inner_rows);
    const memory dst = fresh_plain(n.out[0], out).mem;
    add_plain([parts, dst, per_outer, rows = static_cast<int>(outer) * per_outer, width = static_cast<std::size_t>(row)](
                  const Spread& spread) {
      auto* o = static_cast<float*>(dst.get_data_handle());
      const auto copy = [&](int b, int e) {
        for (int r = b; r < e; ++r) {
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

  // Channels of banded values: each output pixel is its inputs' pixels side by side.
  bool banded_concat(const Node& n, std::int64_t axis) {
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
      step.chunks.push_back({dnnl::primitive(), {}, [=, p0 = static_cast<std::size_t>(r0) * w, p1 = static_cast<std::size_t>(r1) * w] {
                               auto* to = static_cast<float*>(o.get_data_handle());
                               std::size_t at = 0;
                               for (const auto& [mem, c] : parts) {
                                 const auto* from = static_cast<const float*>(mem.get_data_handle());
                                 for (std::size_t px = p0; px < p1; ++px)
                                   copy_pixel(to + px * all + at, from + px * c, c);
                                 at += c;
                               }
                             }});
      const std::size_t p0 = static_cast<std::size_t>(r0) * w * sizeof(float), p1 = static_cast<std::size_t>(r1) * w * sizeof(float);
      auto& touches = step.chunks.back().touches;
      for (const auto& [mem, c] : parts) touches.push_back({mem, p0 * c, p1 * c, false});
      touches.push_back({o, p0 * all, p1 * all, true});
    }
    prog.steps.push_back(std::move(step));
    return true;
  }

  void concat(const Node& n) {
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
      Dims offsets(static_cast<std::size_t>(rank), 0);
      for (const auto& src : srcs) {
        const Dims dims = src.dims();
        places.push_back(pd.dst_desc().submemory_desc(dims, offsets));
        parts.emplace_back(impl.engine, src, impl.engine, places.back());
        offsets[static_cast<std::size_t>(axis)] += dims[static_cast<std::size_t>(axis)];
      }
    } catch (const dnnl::error&) {
      parts.clear();
    }
    if (!parts.empty()) {
      Val& dst = fresh(n.out[0], pd.dst_desc());
      for (std::size_t k = 0; k < parts.size(); ++k) {
        memory place(places[k], impl.engine, DNNL_MEMORY_NONE);
        rebind_like(dst.mem, place);
        prog.steps.push_back({dnnl::reorder(parts[k]), {{DNNL_ARG_FROM, get(n.in[k]).mem}, {DNNL_ARG_TO, place}}});
      }
      return;
    }
    std::unordered_map<int, memory> args;
    for (std::size_t k = 0; k < n.in.size(); ++k)
      args[DNNL_ARG_MULTIPLE_SRC + static_cast<int>(k)] = as_layout(n.in[k], pd.src_desc(static_cast<int>(k)));
    args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
    add_step(dnnl::concat(pd), std::move(args), pd.scratchpad_desc());
  }

  void pool(const Node& n) {
    const Dims x = dims_of(n.in[0]);
    if (x.size() != 4) throw Unsupported("pooling other than 2-D");
    auto k = n.getints("kernel_shape", {});
    auto s = n.getints("strides", {1, 1});
    auto p = n.getints("pads", {0, 0, 0, 0});
    if (s.size() != 2 || p.size() != 4) throw Unsupported("pooling attributes");
    const std::int64_t oh = (x[2] + p[0] + p[2] - k[0]) / s[0] + 1, ow = (x[3] + p[1] + p[3] - k[1]) / s[1] + 1;
    if (oh < 1 || ow < 1) throw Unsupported("pooling output is empty");
    if (n.op == "AveragePool" && p == std::vector<std::int64_t>{0, 0, 0, 0} && plain(n.in[0]) &&
        !get(n.in[0]).banded) {
      plain_average_pool(get(n.in[0]).mem, n.out[0], x, {k[0], k[1], s[0], s[1], oh, ow});
      return;
    }
    dnnl::algorithm alg = dnnl::algorithm::pooling_max;
    if (n.op == "AveragePool")
      alg = n.geti("count_include_pad", 0) ? dnnl::algorithm::pooling_avg_include_padding
                                           : dnnl::algorithm::pooling_avg_exclude_padding;
    Val& src = get(n.in[0]);
    dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference, alg, src.md,
                                     memory::desc({x[0], x[1], oh, ow}, kF32, Tag::any), {s[0], s[1]},
                                     {k[0], k[1]}, {p[0], p[1]}, {p[2], p[3]});
    dnnl::pooling_forward::primitive_desc pd(desc, attr(), impl.engine);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, as_layout(n.in[0], pd.src_desc())}};
    args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
    add_step(dnnl::pooling_forward(pd), std::move(args), pd.scratchpad_desc());
  }

  struct PoolShape {
    std::int64_t kh, kw, sh, sw, oh, ow;
  };

  // An average over windows that lie wholly inside a plain input (a network's
  // first step, on few channels) as the library computes it; output rows are
  // the tasks.
  void plain_average_pool(const memory& src, const std::string& out, const Dims& x, const PoolShape& ps) {
    const memory dst = fresh_plain(out, {x[0], x[1], ps.oh, ps.ow}).mem;
    const std::int64_t planes = x[0] * x[1];
    const PoolWindows windows{ps.kh, ps.kw, ps.sh, ps.sw, ps.oh, ps.ow, x[2], x[3]};
    add_plain([src, dst, windows, planes](const Spread& spread) {
      const auto* in = static_cast<const float*>(src.get_data_handle());
      auto* o = static_cast<float*>(dst.get_data_handle());
      const auto rows = [&](int first, int last) { average_pool_rows(in, o, windows, first, last); };
      spread(static_cast<int>(planes * windows.oh), task_range(rows));
    });
  }

  // count values of out from those of a (and b), piece by piece.
  template <class Op>
  void plain_elementwise(const memory& a, const memory& b, const std::string& out, const Dims& dims, Op op) {
    const memory dst = fresh_plain(out, dims).mem;
    std::size_t count = 1;
    for (auto d : dims) count *= static_cast<std::size_t>(d);
    add_plain([a, b, dst, count, op](const Spread& spread) {
      const auto* x = static_cast<const float*>(a.get_data_handle());
      const auto* y = static_cast<const float*>(b.get_data_handle());
      auto* o = static_cast<float*>(dst.get_data_handle());
      const auto pieces = [&](int first, int last) {
        const std::size_t begin = static_cast<std::size_t>(first) * kPiece;
        const std::size_t end = std::min(count, static_cast<std::size_t>(last) * kPiece);
        op(x + begin, y + begin, o + begin, end - begin);
      };
      spread(static_cast<int>((count + kPiece - 1) / kPiece), task_range(pieces));
    });
  }

  void eltwise(const Node& n, dnnl::algorithm alg) {
    if (banded(n.in[0])) {
      const Val src = get(n.in[0]);
      const Dims x = src.md.dims();
      const Val dst = fresh_banded(n.out[0], x);
      Step step;
      const int count = band_count(x[2]);
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1] = band(x[2], count, k);
        const memory::desc md = band_desc(x, r1 - r0);
        dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, alg, md, 0.f, 0.f);
        dnnl::eltwise_forward::primitive_desc pd(desc, attr(), impl.engine);
        add_chunk(step, dnnl::eltwise_forward(pd),
                  {{DNNL_ARG_SRC, bind_at(md, src, band_offset(x, r0))}, {DNNL_ARG_DST, bind_at(md, dst, band_offset(x, r0))}},
                  pd.scratchpad_desc());
      }
      prog.steps.push_back(std::move(step));
      return;
    }
    if (alg == dnnl::algorithm::eltwise_relu && plain(n.in[0])) {
      const Val& v = get(n.in[0]);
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

  // A QuantizeLinear read only by its DequantizeLinear (the same scale, a
  // zero point of 0): the values rounded to the 8-bit grid and back, as two
  // reorders through a byte tensor (round half to even and saturation are
  // the reorder's own, as ONNX has them).
  void quantize_dequantize(const Node& q, const Node& dq) {
    const auto scale_of = [&](const Node& n) { return constant(n.in[1]).f.at(0); };
    const auto type_of = [&](const Node& n) {
      return n.in.size() > 2 && !n.in[2].empty() && constant(n.in[2]).type == 3 ? memory::data_type::s8 : memory::data_type::u8;
    };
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
      const int slot = take_slot(whole.get_size());
      node_temps.push_back(slot);
      Val tmp;
      tmp.md = whole;
      tmp.index = slot;
      const Val dst = fresh_banded(dq.out[0], x);
      const int count = band_count(x[2]);
      Step step, back;
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1] = band(x[2], count, k);
        const memory::desc md = band_desc(x, r1 - r0);
        const memory::desc small({1, x[1], r1 - r0, x[3]}, bytes, Tag::nhwc);
        const std::size_t at = band_offset(x, r0);
        dnnl::reorder::primitive_desc pd_down(impl.engine, md, impl.engine, small, down);
        add_chunk(step, dnnl::reorder(pd_down), {{DNNL_ARG_FROM, bind_at(md, src, at)}, {DNNL_ARG_TO, bind_at(small, tmp, at / sizeof(float))}},
                  memory::desc());
        dnnl::reorder::primitive_desc pd_up(impl.engine, small, impl.engine, md, up);
        add_chunk(back, dnnl::reorder(pd_up), {{DNNL_ARG_FROM, bind_at(small, tmp, at / sizeof(float))}, {DNNL_ARG_TO, bind_at(md, dst, at)}},
                  memory::desc());
      }
      prog.steps.push_back(std::move(step));
      prog.steps.push_back(std::move(back));
      return;
    }
    const Val& src = get(q.in[0]);
    const memory::desc md = src.md;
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

  // ------------------------------------------------ 8-bit convolutions
  // Values kept as u8 channels-last between such layers, with the scale
  // that gives back their floats (u8 x scale).
  std::map<std::string, float> u8_scale{};

  // The per-output-channel scales of weights that are whole multiples of one
  // scale per channel, at most 63 of them (7 bits: without VNNI the u8 x s8
  // products are summed in pairs in 16 bits, which 7-bit weights cannot
  // overflow); empty when they are not.
  // Found once per weight and axis for the executor and its twins (their
  // compiles hold the shared lock, so the map needs none of its own).
  const std::vector<float>& weight_grid(const Tensor& w, int axis) {
    auto& grids = impl.shared->weight_grids;
    const auto key = std::make_pair(static_cast<const void*>(&w), axis);
    auto found = grids.find(key);
    if (found == grids.end()) found = grids.emplace(key, find_weight_grid(w, axis)).first;
    return found->second;
  }
  static std::vector<float> find_weight_grid(const Tensor& w, int axis) {
    if (w.type != 1 || w.dims.size() != 4) return {};
    const std::int64_t channels = w.dims[static_cast<std::size_t>(axis)];
    const std::int64_t inner = w.dims[2] * w.dims[3], outer = axis == 0 ? 1 : w.dims[0];
    const std::int64_t middle = axis == 0 ? w.dims[1] : 1;
    std::vector<float> scale(static_cast<std::size_t>(channels), 0.f);
    const auto each = [&](auto&& f) {
      for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t c = 0; c < channels; ++c)
          for (std::int64_t m = 0; m < middle; ++m)
            for (std::int64_t k = 0; k < inner; ++k) {
              const std::int64_t at = axis == 0 ? (c * middle + m) * inner + k : (o * channels + c) * inner + k;
              f(c, w.f[static_cast<std::size_t>(at)]);
            }
    };
    each([&](std::int64_t c, float v) { scale[static_cast<std::size_t>(c)] = std::max(scale[static_cast<std::size_t>(c)], std::abs(v)); });
    for (auto& v : scale) {
      if (!std::isfinite(v)) return {};
      v = v > 0.f ? v / 63.f : 1.f;
    }
    bool on_grid = true;
    each([&](std::int64_t c, float v) {
      const float q = v / scale[static_cast<std::size_t>(c)];
      if (std::abs(q - std::nearbyint(q)) > 1e-3f || std::abs(q) > 63.5f) on_grid = false;
    });
    if (!on_grid) return {};
    return scale;
  }

  // True where a convolution can read `name` as u8: it takes it as its
  // data, has one group, no dilation and weights on a 7-bit grid.
  bool reads_u8(const Node& m, const std::string& name) {
    if ((m.op != "Conv" && m.op != "ConvTranspose") || m.in.empty() || m.in[0] != name) return false;
    if (std::find(m.in.begin() + 1, m.in.end(), name) != m.in.end() || m.geti("group", 1) != 1) return false;
    if (m.getints("dilations", {1, 1}) != std::vector<std::int64_t>{1, 1}) return false;
    const auto c = impl.graph.constants.find(m.in[1]);
    return c != impl.graph.constants.end() && !weight_grid(*c->second, m.op == "Conv" ? 0 : 1).empty();
  }

  // A quantized value that only such convolutions read: kept as u8. A
  // team's program asks the same as an item's own (nothing about bands):
  // a pair kept as floats in one and as u8 in the other rounds differently.
  bool u8_pair(const Node& q, const Node& dq, const std::vector<Node>& nodes, const std::set<std::string>& outputs) {
    if (outputs.count(dq.out[0])) return false;
    if (q.in.size() > 2 && !q.in[2].empty() && constant(q.in[2]).type != 2) return false;
    if (constant(q.in[1]).f.at(0) != constant(dq.in[1]).f.at(0) || !(constant(q.in[1]).f.at(0) > 0.f)) return false;
    // (a convolution's own output is asked about before it is made)
    if (vals.count(q.in[0]) && dims_of(q.in[0]).size() != 4) return false;
    bool any = false;
    for (const auto& m : nodes) {
      if (std::find(m.in.begin(), m.in.end(), dq.out[0]) == m.in.end()) continue;
      if (!reads_u8(m, dq.out[0])) return false;
      any = true;
    }
    return any;
  }

  static memory::desc u8_desc(const Dims& d) { return memory::desc(d, memory::data_type::u8, Tag::nhwc); }
  static std::size_t u8_offset(const Dims& dims, std::int64_t row) { return static_cast<std::size_t>(row * dims[3] * dims[1]); }
  Val& fresh_u8_banded(const std::string& name, const Dims& dims) {
    Val& v = fresh(name, u8_desc(dims));
    v.banded = true;
    return v;
  }

  // A float value rounded to u8 (half to even, saturating) by one reorder.
  void quantize_to_u8(const Node& q, const Node& dq) {
    const float s = constant(q.in[1]).f.at(0);
    dnnl::primitive_attr a;
    a.set_output_scales(0, {1.f / s});
    if (banded(q.in[0])) {
      const Val src = get(q.in[0]);
      const Dims x = src.md.dims();
      const Val dst = fresh_u8_banded(dq.out[0], x);
      Step step;
      const int count = band_count(x[2]);
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1] = band(x[2], count, k);
        const memory::desc from = band_desc(x, r1 - r0), to = u8_desc({1, x[1], r1 - r0, x[3]});
        dnnl::reorder::primitive_desc pd(impl.engine, from, impl.engine, to, a);
        add_chunk(step, dnnl::reorder(pd), {{DNNL_ARG_FROM, bind_at(from, src, band_offset(x, r0))}, {DNNL_ARG_TO, bind_at(to, dst, u8_offset(x, r0))}},
                  memory::desc());
      }
      prog.steps.push_back(std::move(step));
      u8_scale[dq.out[0]] = s;
      return;
    }
    Val& src = get(q.in[0]);
    const memory::desc to = u8_desc(src.md.dims());
    dnnl::reorder::primitive_desc pd(impl.engine, src.md, impl.engine, to, a);
    const memory from = src.mem;
    const Val& dst = fresh(dq.out[0], to);
    prog.steps.push_back({dnnl::reorder(pd), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, dst.mem}}});
    u8_scale[dq.out[0]] = s;
  }

  // A (transposed) convolution over a u8 value with s8 weights and s32
  // sums; its output u8 again (`to` the value a Quantize/Dequantize pair
  // names, of scale `to_scale`) or floats (`to_scale` 0), its ReLU fused.
  // With `sum_into` (floats of its output's shape that only the sum `out`
  // reads) it adds its floats to those in place, the ReLU after the sum, so
  // the sum needs no pass of its own; false (nothing built) where oneDNN
  // takes no such convolution. With `sum_into` and `to_scale` both, the sum
  // is rounded to u8 in the same pass: the addend is read as a binary
  // post-op and the ReLU's floats times 1 / to_scale rounded as the
  // reorder after the sum would round them.
  bool conv_u8(const Node& n, const std::string& out, bool relu, float to_scale, const std::string& sum_into = {}) {
    const bool transposed = n.op == "ConvTranspose";
    const Tensor& w = constant(n.in[1]);
    const Val& src = get(n.in[0]);
    const Dims x = src.md.dims();
    const float in_scale = u8_scale.at(n.in[0]);
    const std::vector<float> ws = weight_grid(w, transposed ? 1 : 0);
    const std::int64_t oc = transposed ? w.dims[1] : w.dims[0], kh = w.dims[2], kw = w.dims[3];
    if ((transposed ? w.dims[0] : w.dims[1]) != x[1]) throw Unsupported(n.op + " channels do not match");
    const auto s = n.getints("strides", {1, 1});
    const auto p = n.getints("pads", {0, 0, 0, 0});
    if (s.size() != 2 || p.size() != 4 || n.getints("kernel_shape", {kh, kw}) != std::vector<std::int64_t>{kh, kw})
      throw Unsupported(n.op + " attributes");
    if (transposed && n.getints("output_padding", {0, 0}) != std::vector<std::int64_t>{0, 0})
      throw Unsupported("ConvTranspose with output_padding");
    const std::int64_t oh = transposed ? (x[2] - 1) * s[0] - p[0] - p[2] + kh : (x[2] + p[0] + p[2] - kh) / s[0] + 1;
    const std::int64_t ow = transposed ? (x[3] - 1) * s[1] - p[1] - p[3] + kw : (x[3] + p[1] + p[3] - kw) / s[1] + 1;
    if (oh < 1 || ow < 1) throw Unsupported(n.op + " output is empty");
    const bool has_bias = n.in.size() > 2 && !n.in[2].empty();
    const Dims wdims{oc, x[1], kh, kw};
    const Dims y{x[0], oc, oh, ow};
    const memory::desc w_any(wdims, memory::data_type::s8, Tag::any), bias_md({oc}, kF32, Tag::x);
    const memory::desc dst_md = to_scale > 0.f ? u8_desc(y) : memory::desc(y, kF32, Tag::any);
    const Dims strides{s[0], s[1]}, dil{0, 0}, pl{p[0], p[1]}, pr{p[2], p[3]};
    std::vector<float> scales(ws.size());
    for (std::size_t c = 0; c < ws.size(); ++c) scales[c] = in_scale * ws[c] / (to_scale > 0.f ? to_scale : 1.f);
    // oneDNN adds the bias to the sums before the output scale: in the sums' units.
    Tensor bias;
    if (has_bias) {
      bias = constant(n.in[2]);
      if (bias.count() != oc) throw Unsupported(n.op + " bias size");
      for (std::size_t c = 0; c < ws.size(); ++c) bias.f[c] /= in_scale * ws[c];
    }
    dnnl::primitive_attr a = attr(relu);
    a.set_output_scales(1 << 1, scales);
    std::vector<float> inverse(ws.size());
    for (std::size_t c = 0; c < ws.size(); ++c) inverse[c] = 1.f / ws[c];
    const memory::desc user_w(wdims, kF32, transposed ? Tag::iohw : Tag::oihw);
    const memory bias_mem = has_bias ? impl.fixed_memory(n.in[2] + "#sums " + std::to_string(in_scale), bias) : memory();
    if (!sum_into.empty()) {
      if (transposed) return false;
      const Val into = get(sum_into);
      if (into.md.dims() != y || into.md.data_type() != kF32) return false;
      if (to_scale > 0.f && banded(n.in[0]) == banded(sum_into))
        return summed_to_u8(n, out, relu, to_scale, into, sum_into, has_bias, bias_mem, user_w, inverse);
      if (into.banded || banded(n.in[0])) return false;
      dnnl::primitive_attr summed = attr(false);
      dnnl::post_ops po;
      po.append_sum(1.f);
      if (relu) po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
      summed.set_post_ops(po);
      summed.set_output_scales(1 << 1, scales);
      auto desc = has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                             src.md, w_any, bias_md, into.md, strides, dil, pl, pr)
                           : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                             src.md, w_any, into.md, strides, dil, pl, pr);
      dnnl::convolution_forward::primitive_desc pd;
      try {
        pd = dnnl::convolution_forward::primitive_desc(desc, summed, impl.engine);
      } catch (const dnnl::error&) {
        return false;
      }
      std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src.mem}, {DNNL_ARG_DST, into.mem}};
      args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, pd.weights_desc(), inverse);
      if (has_bias) args[DNNL_ARG_BIAS] = bias_mem;
      add_step(dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
      // The sum lives on in the addend's slot: released under its own name only.
      vals[out] = into;
      released.insert(sum_into);
      return true;
    }
    if (to_scale > 0.f) u8_scale[out] = to_scale;
    // One band's step: its input rows from `lo`, its output rows from `r0`.
    const auto add_band = [&](Step& step, const auto& pd, const memory::desc& sd, const Val& in, std::int64_t lo,
                              const memory::desc& dd, const Val& dst, const Dims& yd, std::int64_t r0) {
      using Primitive = std::conditional_t<std::is_same_v<std::decay_t<decltype(pd)>, dnnl::convolution_forward::primitive_desc>,
                                           dnnl::convolution_forward, dnnl::deconvolution_forward>;
      std::unordered_map<int, memory> band_args;
      band_args[DNNL_ARG_SRC] = bind_at(sd, in, u8_offset(x, lo));
      band_args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, pd.weights_desc(), inverse);
      if (has_bias) band_args[DNNL_ARG_BIAS] = bias_mem;
      band_args[DNNL_ARG_DST] = bind_at(dd, dst, to_scale > 0.f ? u8_offset(yd, r0) : band_offset(yd, r0));
      add_chunk(step, Primitive(pd), std::move(band_args), pd.scratchpad_desc());
    };
    if (!transposed && banded(n.in[0])) {
      // Each band reads the input rows its output rows need, the padding
      // only where it meets the edge: the same integer sums as the whole layer.
      const Val in = get(n.in[0]);
      const Val dst = to_scale > 0.f ? fresh_u8_banded(out, {1, oc, oh, ow}) : fresh_banded(out, {1, oc, oh, ow});
      const Dims yd{1, oc, oh, ow};
      Step step;
      const int count = band_count(oh);
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1, lo, hi, top, bottom] = conv_band(oh, count, k, s[0], p[0], kh, x[2]);
        if (hi <= lo) throw Unsupported("a band of rows that reads only padding");
        const memory::desc sd = u8_desc({1, x[1], hi - lo, x[3]});
        const memory::desc dd = to_scale > 0.f ? u8_desc({1, oc, r1 - r0, ow}) : band_desc(yd, r1 - r0);
        auto cd = has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                             sd, w_any, bias_md, dd, strides, dil, {top, p[1]}, {bottom, p[3]})
                           : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                             sd, w_any, dd, strides, dil, {top, p[1]}, {bottom, p[3]});
        add_band(step, dnnl::convolution_forward::primitive_desc(cd, a, impl.engine), sd, in, lo, dd, dst, yd, r0);
      }
      prog.steps.push_back(std::move(step));
      return true;
    }
    if (transposed && banded(n.in[0])) {
      // A band of output rows from the input rows any of its taps reads,
      // with the padding that puts them where they were: the same integer
      // sums as the whole layer. Bands start on a multiple of the stride.
      const Val in = get(n.in[0]);
      const Dims yd{1, oc, oh, ow};
      const Val dst = to_scale > 0.f ? fresh_u8_banded(out, yd) : fresh_banded(out, yd);
      Step step;
      const std::int64_t phases = (oh + s[0] - 1) / s[0];
      const int count = std::min<int>(band_count(phases * s[0]), static_cast<int>(phases));
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1, lo, hi, top, bottom] = transposed_band(phases, count, k, s[0], p[0], kh, oh, x[2]);
        const memory::desc sd = u8_desc({1, x[1], hi - lo, x[3]});
        const memory::desc dd = to_scale > 0.f ? u8_desc({1, oc, r1 - r0, ow}) : band_desc(yd, r1 - r0);
        const Dims band_pl{top, p[1]}, band_pr{bottom, p[3]};
        auto cd = has_bias ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                                               sd, w_any, bias_md, dd, strides, dil, band_pl, band_pr)
                           : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                                               sd, w_any, dd, strides, dil, band_pl, band_pr);
        add_band(step, dnnl::deconvolution_forward::primitive_desc(cd, a, impl.engine), sd, in, lo, dd, dst, yd, r0);
      }
      prog.steps.push_back(std::move(step));
      return true;
    }
    std::unordered_map<int, memory> args;
    dnnl::primitive prim;
    memory::desc want_w, scratch;
    if (transposed) {
      auto desc = has_bias ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                                               src.md, w_any, bias_md, dst_md, strides, dil, pl, pr)
                           : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                                               src.md, w_any, dst_md, strides, dil, pl, pr);
      dnnl::deconvolution_forward::primitive_desc pd(desc, a, impl.engine);
      want_w = pd.weights_desc();
      scratch = pd.scratchpad_desc();
      prim = dnnl::deconvolution_forward(pd);
      args[DNNL_ARG_DST] = fresh(out, pd.dst_desc()).mem;
    } else {
      auto desc = has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                             src.md, w_any, bias_md, dst_md, strides, dil, pl, pr)
                           : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                             src.md, w_any, dst_md, strides, dil, pl, pr);
      dnnl::convolution_forward::primitive_desc pd(desc, a, impl.engine);
      want_w = pd.weights_desc();
      scratch = pd.scratchpad_desc();
      prim = dnnl::convolution_forward(pd);
      args[DNNL_ARG_DST] = fresh(out, pd.dst_desc()).mem;
    }
    args[DNNL_ARG_SRC] = get(n.in[0]).mem;
    args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, want_w, inverse);
    if (has_bias) args[DNNL_ARG_BIAS] = bias_mem;
    add_step(std::move(prim), std::move(args), scratch);
    return true;
  }

  // A 1 x 1 convolution over a u8 value whose floats are a graph output as
  // they are (no ReLU, no sum, no rounding after it): several such heads on
  // one input go through one convolution with all their output channels
  // (oneDNN pads each to whole blocks of 8 channels), each head's channels
  // reordered from there into its output. Every channel's integer sum, bias
  // and scale are its head's own, so the floats are those of the heads apart.
  bool u8_head(const Node& m, const std::string& input, const std::set<std::string>& outputs) {
    if (m.op != "Conv" || m.in.empty() || m.in[0] != input || !reads_u8(m, input) || banded(input)) return false;
    if (!outputs.count(m.out[0]) || m.getints("strides", {1, 1}) != std::vector<std::int64_t>{1, 1}) return false;
    if (m.getints("pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0}) return false;
    const Tensor& w = constant(m.in[1]);
    return w.dims.size() == 4 && w.dims[2] == 1 && w.dims[3] == 1 && w.dims[1] == get(input).md.dims()[1] &&
           m.getints("kernel_shape", {1, 1}) == std::vector<std::int64_t>{1, 1};
  }
  // The heads (nodes u8_head takes, on the same input), each output's number beside it.
  void u8_heads(const std::vector<std::pair<const Node*, int>>& heads) {
    const std::string& input = heads[0].first->in[0];
    const Val src = get(input);
    const Dims x = src.md.dims();
    const float in_scale = u8_scale.at(input);
    std::int64_t oc = 0;
    std::string key = "#heads";
    for (const auto& [m, o] : heads) {
      oc += constant(m->in[1]).dims[0];
      key += " " + m->in[1];
    }
    // The heads' weights one after another, each channel's grid scale and
    // its bias in the sums' units (as conv_u8 makes them).
    Tensor weights, bias;
    weights.type = bias.type = 1;
    weights.dims = {oc, x[1], 1, 1};
    bias.dims = {oc};
    std::vector<float> scales, inverse;
    for (const auto& [m, o] : heads) {
      const Tensor& w = constant(m->in[1]);
      const std::vector<float> ws = weight_grid(w, 0);
      weights.f.insert(weights.f.end(), w.f.begin(), w.f.end());
      const bool has_bias = m->in.size() > 2 && !m->in[2].empty();
      Tensor b = has_bias ? constant(m->in[2]) : Tensor{};
      if (has_bias && b.count() != w.dims[0]) throw Unsupported("Conv bias size");
      for (std::size_t c = 0; c < ws.size(); ++c) {
        scales.push_back(in_scale * ws[c]);
        inverse.push_back(1.f / ws[c]);
        bias.f.push_back(has_bias ? b.f[c] / (in_scale * ws[c]) : 0.f);
      }
    }
    // Whole blocks of eight channels, the last filled with zero weights: a
    // part block's pixels are stored lane by lane.
    const std::int64_t heads_oc = oc;
    oc = (oc + 7) / 8 * 8;
    weights.f.resize(static_cast<std::size_t>(oc * x[1]), 0.f);
    weights.dims[0] = bias.dims[0] = oc;
    scales.resize(static_cast<std::size_t>(oc), 1.f);
    inverse.resize(static_cast<std::size_t>(oc), 1.f);
    bias.f.resize(static_cast<std::size_t>(oc), 0.f);
    const Dims wdims{oc, x[1], 1, 1}, y{x[0], oc, x[2], x[3]};
    dnnl::primitive_attr a = attr(false);
    a.set_output_scales(1 << 1, scales);
    const memory::desc w_any(wdims, memory::data_type::s8, Tag::any), bias_md({oc}, kF32, Tag::x),
        dst_md(y, kF32, Tag::nhwc);
    dnnl::convolution_forward::primitive_desc pd(
        dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src.md,
                                        w_any, bias_md, dst_md, {1, 1}, {0, 0}, {0, 0}, {0, 0}),
        a, impl.engine);
    const Val all = fresh(key, pd.dst_desc());
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src.mem}, {DNNL_ARG_DST, all.mem}};
    args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(key, weights, memory::desc(wdims, kF32, Tag::oihw), pd.weights_desc(), inverse);
    args[DNNL_ARG_BIAS] = impl.fixed_memory(key + " bias " + std::to_string(in_scale), bias);
    add_step(dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
    std::int64_t first = 0;
    for (const auto& [m, o] : heads) {
      const std::int64_t count = constant(m->in[1]).dims[0];
      const Dims d{x[0], count, x[2], x[3]};
      const memory::desc part = all.md.submemory_desc(d, {0, first, 0, 0}), dst = plain_desc(d);
      dnnl::reorder::primitive_desc rpd(impl.engine, part, impl.engine, dst);
      prog.steps.push_back({dnnl::reorder(rpd), {{DNNL_ARG_FROM, bind_at(part, all, 0)}, {DNNL_ARG_TO, bind(dst, Home::Output, o)}}});
      prog.output_dims[static_cast<std::size_t>(o)] = d;
      prog.output_item_bytes[static_cast<std::size_t>(o)] = dst.get_size() / static_cast<std::size_t>(std::max<std::int64_t>(1, x[0]));
      first += count;
    }
    if (first != heads_oc) throw Unsupported("heads' channels");
    release(key);
  }

  // conv_u8's convolution with a sum rounded to u8 (its arguments): the
  // floats before the rounding are those of the sum in place (the same
  // output scale and bias, then the addend, then the ReLU), and the rounding
  // multiplies by the reorder's own factor 1 / to_scale.
  bool summed_to_u8(const Node& n, const std::string& out, bool relu, float to_scale, const Val& into,
                    const std::string& sum_into, bool has_bias, const memory& bias_mem, const memory::desc& user_w,
                    const std::vector<float>& inverse) {
    const Tensor& w = constant(n.in[1]);
    const Val& src = get(n.in[0]);
    const float in_scale = u8_scale.at(n.in[0]);
    const std::vector<float> ws = weight_grid(w, 0);
    const Dims y = into.md.dims(), wdims{w.dims[0], src.md.dims()[1], w.dims[2], w.dims[3]};
    const auto s = n.getints("strides", {1, 1});
    const auto p = n.getints("pads", {0, 0, 0, 0});
    std::vector<float> scales(ws.size());
    for (std::size_t c = 0; c < ws.size(); ++c) scales[c] = in_scale * ws[c];
    dnnl::primitive_attr a = attr(false);
    dnnl::post_ops po;
    po.append_binary(dnnl::algorithm::binary_add, into.md);
    if (relu) po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
    po.append_eltwise(1.f, dnnl::algorithm::eltwise_linear, 1.f / to_scale, 0.f);
    a.set_post_ops(po);
    a.set_output_scales(1 << 1, scales);
    const memory::desc w_any(wdims, memory::data_type::s8, Tag::any), bias_md({w.dims[0]}, kF32, Tag::x), dst_md = u8_desc(y);
    const Dims strides{s[0], s[1]}, dil{0, 0}, pl{p[0], p[1]}, pr{p[2], p[3]};
    if (banded(n.in[0])) {
      // Band by band, each band's addend its own rows of the addend's bands.
      const Dims x = src.md.dims();
      const std::int64_t kh = w.dims[2], oc = w.dims[0], oh = y[2], ow = y[3];
      const Val dst = fresh_u8_banded(out, y);
      Step step;
      const int count = band_count(oh);
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1, lo, hi, top, bottom] = conv_band(oh, count, k, s[0], p[0], kh, x[2]);
        if (hi <= lo) return false;
        const memory::desc sd = u8_desc({1, x[1], hi - lo, x[3]}), dd = u8_desc({1, oc, r1 - r0, ow}), ad = band_desc(y, r1 - r0);
        dnnl::primitive_attr band_attr = attr(false);
        dnnl::post_ops band_po;
        band_po.append_binary(dnnl::algorithm::binary_add, ad);
        if (relu) band_po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
        band_po.append_eltwise(1.f, dnnl::algorithm::eltwise_linear, 1.f / to_scale, 0.f);
        band_attr.set_post_ops(band_po);
        band_attr.set_output_scales(1 << 1, scales);
        auto cd = has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                             sd, w_any, bias_md, dd, strides, dil, {top, p[1]}, {bottom, p[3]})
                           : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                             sd, w_any, dd, strides, dil, {top, p[1]}, {bottom, p[3]});
        dnnl::convolution_forward::primitive_desc pd;
        try {
          pd = dnnl::convolution_forward::primitive_desc(cd, band_attr, impl.engine);
        } catch (const dnnl::error&) {
          return false;
        }
        if (std::string(pd.impl_info_str()).rfind("jit", 0) != 0) return false;
        std::unordered_map<int, memory> band_args;
        band_args[DNNL_ARG_SRC] = bind_at(sd, src, u8_offset(x, lo));
        band_args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1] = bind_at(ad, into, band_offset(y, r0));
        band_args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, pd.weights_desc(), inverse);
        if (has_bias) band_args[DNNL_ARG_BIAS] = bias_mem;
        band_args[DNNL_ARG_DST] = bind_at(dd, dst, u8_offset(y, r0));
        add_chunk(step, dnnl::convolution_forward(pd), std::move(band_args), pd.scratchpad_desc());
      }
      prog.steps.push_back(std::move(step));
      u8_scale[out] = to_scale;
      release(sum_into);
      return true;
    }
    auto desc = has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                           src.md, w_any, bias_md, dst_md, strides, dil, pl, pr)
                         : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                           src.md, w_any, dst_md, strides, dil, pl, pr);
    dnnl::convolution_forward::primitive_desc pd;
    try {
      pd = dnnl::convolution_forward::primitive_desc(desc, a, impl.engine);
    } catch (const dnnl::error&) {
      return false;
    }
    // Only oneDNN's own jit kernels are known to round so; others stay two passes.
    if (std::string(pd.impl_info_str()).rfind("jit", 0) != 0) return false;
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src.mem}, {DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1, into.mem}};
    args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, pd.weights_desc(), inverse);
    if (has_bias) args[DNNL_ARG_BIAS] = bias_mem;
    args[DNNL_ARG_DST] = fresh(out, dst_md).mem;
    add_step(dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
    u8_scale[out] = to_scale;
    // The addend's last reader was the sum, which this step is.
    release(sum_into);
    return true;
  }

  // The same layout as `md` (plain or blocked), with elements of another type.
  static memory::desc same_layout(const memory::desc& md, memory::data_type type) {
    dnnl_memory_desc_t d = md.data;
    d.data_type = static_cast<dnnl_data_type_t>(type);
    d.offset0 = 0;
    d.extra = dnnl_memory_extra_desc_t{};
    return memory::desc(d);
  }

  // The two inputs of a broadcasting binary node, the one that covers the
  // other first (either order gives the same floats for a sum or a product).
  struct BroadcastPair {
    std::string first, second;
    Dims a, b;
  };
  BroadcastPair broadcast_order(const Node& n, const char* op) {
    BroadcastPair p{n.in[0], n.in[1], dims_of(n.in[0]), dims_of(n.in[1])};
    if (p.b.size() != p.a.size()) throw Unsupported(std::string(op) + " of inputs of different ranks");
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

  // x * y, the second broadcast over the first (or the first over the
  // second: a float product is the same either way round).
  void mul(const Node& n) {
    auto [first, second, a, b] = broadcast_order(n, "Mul");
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
    dnnl::binary::desc desc(dnnl::algorithm::binary_mul, a_md, b_md, memory::desc(a, kF32, Tag::any));
    dnnl::binary::primitive_desc pd(desc, attr(), impl.engine);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC_0, as_layout(first, a_md)},
                                         {DNNL_ARG_SRC_1, as_layout(second, b_md)}};
    args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
    add_step(dnnl::binary(pd), std::move(args), pd.scratchpad_desc());
  }

  // other + x * y for `sum` (other + the product `m`, either way round), each
  // product and sum rounded as the two steps would: one pass instead of two
  // over plain tensors of one shape. False: not built.
  bool mul_add(const Node& m, const Node& sum) {
    const std::string& other = sum.in[0] == m.out[0] ? sum.in[1] : sum.in[0];
    const auto v = vals.find(other);
    if (v == vals.end() || v->second.home == Home::Fixed || v->second.banded || !plain(other)) return false;
    const Dims d = dims_of(m.in[0]);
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
        const std::size_t end = std::min(count, static_cast<std::size_t>(last) * kPiece);
        for (std::size_t i = static_cast<std::size_t>(first) * kPiece; i < end; ++i) {
          const float product = a[i] * b[i];
          o[i] = c[i] + product;
        }
      };
      spread(static_cast<int>((count + kPiece - 1) / kPiece), task_range(pieces));
    });
    return true;
  }

  // x + y, the second broadcast over the first (or the first over the
  // second: the sum is the same either way round), with a ReLU in the same pass.
  void add(const Node& n, const std::string& out, bool relu) {
    auto [first, second, a, b] = broadcast_order(n, "Add");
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
                  {{DNNL_ARG_SRC_0, bind_at(md, x, at)}, {DNNL_ARG_SRC_1, bind_at(md, y, at)}, {DNNL_ARG_DST, bind_at(md, dst, at)}},
                  pd.scratchpad_desc());
      }
      prog.steps.push_back(std::move(step));
      return;
    }
    if (a == b && plain(first) && plain(second)) {
      const memory x = get(first).mem, y = get(second).mem;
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
    const memory::desc a_md = b == a ? get(first).md : plain_desc(a);
    const memory::desc b_md = b == a ? a_md : plain_desc(b);
    dnnl::binary::desc desc(dnnl::algorithm::binary_add, a_md, b_md, memory::desc(a, kF32, Tag::any));
    dnnl::binary::primitive_desc pd(desc, attr(relu), impl.engine);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC_0, as_layout(first, a_md)}, {DNNL_ARG_SRC_1, as_layout(second, b_md)}};
    args[DNNL_ARG_DST] = fresh(out, pd.dst_desc()).mem;
    add_step(dnnl::binary(pd), std::move(args), pd.scratchpad_desc());
  }

  // A transposed convolution on oneDNN's deconvolution, its ReLU as a post-op.
  void conv_transpose(const Node& n, const std::string& out, bool relu) {
    const Tensor& w = constant(n.in[1]);
    const Dims x = dims_of(n.in[0]);
    if (x.size() != 4) throw Unsupported("ConvTranspose other than 2-D");
    const std::int64_t group = n.geti("group", 1);
    if (group < 1 || w.dims[0] != x[1] || x[1] % group != 0) throw Unsupported("ConvTranspose channels do not match");
    const std::int64_t icg = x[1] / group, ocg = w.dims[1], oc = ocg * group, kh = w.dims[2], kw = w.dims[3];
    const auto s = n.getints("strides", {1, 1});
    const auto d = n.getints("dilations", {1, 1});
    const auto p = n.getints("pads", {0, 0, 0, 0});
    const auto ks = n.getints("kernel_shape", {kh, kw});
    const auto extra = n.getints("output_padding", {0, 0});
    if (s.size() != 2 || d.size() != 2 || p.size() != 4 || extra.size() != 2 || ks != std::vector<std::int64_t>{kh, kw})
      throw Unsupported("ConvTranspose attributes");
    if (extra[0] != 0 || extra[1] != 0) throw Unsupported("ConvTranspose with output_padding");
    if (s[0] < 1 || s[1] < 1 || d[0] < 1 || d[1] < 1 || p[0] < 0 || p[1] < 0 || p[2] < 0 || p[3] < 0)
      throw Unsupported("ConvTranspose attributes");
    const std::int64_t oh = (x[2] - 1) * s[0] - p[0] - p[2] + (kh - 1) * d[0] + 1;
    const std::int64_t ow = (x[3] - 1) * s[1] - p[1] - p[3] + (kw - 1) * d[1] + 1;
    if (oh < 1 || ow < 1) throw Unsupported("ConvTranspose output is empty");
    const bool has_bias = n.in.size() > 2 && !n.in[2].empty();
    // The file keeps each group's weights input channel first (icg x ocg x kh x kw).
    const Dims wdims = group > 1 ? Dims{group, ocg, icg, kh, kw} : Dims{oc, icg, kh, kw};
    const memory::desc user_w(wdims, kF32, group > 1 ? Tag::acbde : Tag::bacd);
    const memory::desc src_any(x, kF32, Tag::any), w_any(wdims, kF32, Tag::any),
        dst_any({x[0], oc, oh, ow}, kF32, Tag::any), bias_md({oc}, kF32, Tag::x);
    const Dims strides{s[0], s[1]}, dil{d[0] - 1, d[1] - 1}, pl{p[0], p[1]}, pr{p[2], p[3]};
    if (banded(n.in[0]) && group == 1 && d[0] == 1 && icg % 16 == 0 && oc % 16 == 0) {
      // A band of output rows from the input rows any of its taps reads,
      // with the padding that puts them where they were: each output row
      // gets the taps it gets in the whole layer. Only whole blocks of
      // channels: with a part block the channels-last kernel sums
      // otherwise than the blocked one the whole layer gets.
      const Val src = get(n.in[0]);
      const Dims y{1, oc, oh, ow};
      const Val dst = fresh_banded(out, y);
      Step step;
      // Bands start on a multiple of the stride: every band's rows meet the
      // kernel in the phases the whole layer's do.
      const std::int64_t phases = (oh + s[0] - 1) / s[0];
      const int count = std::min<int>(band_count(phases * s[0]), static_cast<int>(phases));
      for (int k = 0; k < count; ++k) {
        const auto [r0, r1, lo, hi, top, bottom] = transposed_band(phases, count, k, s[0], p[0], kh, oh, x[2]);
        const memory::desc sd = band_desc(x, hi - lo), dd = band_desc(y, r1 - r0);
        const Dims band_pl{top, p[1]}, band_pr{bottom, p[3]};
        auto cd = has_bias ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                               dnnl::algorithm::deconvolution_direct, sd, w_any, bias_md,
                                                               dd, strides, dil, band_pl, band_pr)
                           : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                               dnnl::algorithm::deconvolution_direct, sd, w_any, dd,
                                                               strides, dil, band_pl, band_pr);
        dnnl::deconvolution_forward::primitive_desc pd(cd, attr(relu), impl.engine);
        std::unordered_map<int, memory> args;
        args[DNNL_ARG_SRC] = bind_at(sd, src, band_offset(x, lo));
        args[DNNL_ARG_WEIGHTS] = impl.packed_weights(n.in[1], w, user_w, pd.weights_desc());
        if (has_bias) {
          const Tensor& bt = constant(n.in[2]);
          if (bt.count() != oc) throw Unsupported("ConvTranspose bias size");
          args[DNNL_ARG_BIAS] = impl.fixed_memory(n.in[2], bt);
        }
        args[DNNL_ARG_DST] = bind_at(dd, dst, band_offset(y, r0));
        add_chunk(step, dnnl::deconvolution_forward(pd), std::move(args), pd.scratchpad_desc());
      }
      prog.steps.push_back(std::move(step));
      return;
    }
    auto desc = has_bias ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                             dnnl::algorithm::deconvolution_direct, src_any, w_any,
                                                             bias_md, dst_any, strides, dil, pl, pr)
                         : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                             dnnl::algorithm::deconvolution_direct, src_any, w_any,
                                                             dst_any, strides, dil, pl, pr);
    dnnl::deconvolution_forward::primitive_desc pd(desc, attr(relu), impl.engine);
    add_step(dnnl::deconvolution_forward(pd), weighted_args(n, pd, w, user_w, oc, out), pd.scratchpad_desc());
  }

  // `view` reads the same data as `like` (another descriptor over the same bytes).
  void rebind_like(const memory& like, memory& view) {
    for (const auto& b : prog.bindings) {
      if (b.mem.get() == like.get()) {
        prog.bindings.push_back({view, b.home, b.index, b.offset});
        return;
      }
    }
    // A fixed memory keeps its handle for good.
    view.set_data_handle(like.get_data_handle());
  }

  void slice(const Node& n) {
    const Dims x = dims_of(n.in[0]);
    const int rank = static_cast<int>(x.size());
    const Tensor& starts = constant(n.in[1]);
    const Tensor& ends = constant(n.in[2]);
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
    memory part(whole.submemory_desc(sizes, offsets), impl.engine, DNNL_MEMORY_NONE);
    rebind_like(plain, part);
    const memory::desc dst = plain_desc(sizes);
    dnnl::reorder::primitive_desc pd(impl.engine, part.get_desc(), impl.engine, dst);
    std::unordered_map<int, memory> args{{DNNL_ARG_FROM, part}};
    args[DNNL_ARG_TO] = fresh(n.out[0], dst).mem;
    prog.steps.push_back({dnnl::reorder(pd), std::move(args)});
  }

  void flatten(const Node& n) {
    const Dims x = dims_of(n.in[0]);
    std::int64_t axis = n.geti("axis", 1);
    if (axis < 0) axis += static_cast<std::int64_t>(x.size());
    if (axis < 0 || axis > static_cast<std::int64_t>(x.size())) throw Unsupported("Flatten axis");
    std::int64_t outer = 1, inner = 1;
    for (std::size_t k = 0; k < x.size(); ++k) (static_cast<std::int64_t>(k) < axis ? outer : inner) *= x[k];
    memory plain = as_layout(n.in[0], plain_desc(x));
    memory view(plain_desc({outer, inner}), impl.engine, DNNL_MEMORY_NONE);
    rebind_like(plain, view);
    const memory::desc dst = plain_desc({outer, inner});
    dnnl::reorder::primitive_desc pd(impl.engine, dst, impl.engine, dst);
    std::unordered_map<int, memory> args{{DNNL_ARG_FROM, view}};
    args[DNNL_ARG_TO] = fresh(n.out[0], dst).mem;
    prog.steps.push_back({dnnl::reorder(pd), std::move(args)});
  }

  void gemm(const Node& n) {
    const Dims a = dims_of(n.in[0]);
    const Tensor& w = constant(n.in[1]);
    if (a.size() != 2) throw Unsupported("Gemm of other than a matrix");
    const bool trans_b = n.geti("transB", 0) != 0;
    const std::int64_t k = trans_b ? w.dims[1] : w.dims[0], out = trans_b ? w.dims[0] : w.dims[1];
    if (k != a[1]) throw Unsupported("Gemm sizes do not match");
    // The weights as output x input; untransposed ones are read column-wise.
    const memory::desc user_w({out, k}, kF32, trans_b ? Tag::ab : Tag::ba);
    const bool has_bias = n.in.size() > 2 && !n.in[2].empty();
    const memory::desc src(a, kF32, Tag::ab), w_any({out, k}, kF32, Tag::any), bias_md({out}, kF32, Tag::a),
        dst({a[0], out}, kF32, Tag::ab);
    auto desc = has_bias ? dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src, w_any,
                                                             bias_md, dst)
                         : dnnl::inner_product_forward::desc(dnnl::prop_kind::forward_inference, src, w_any, dst);
    dnnl::inner_product_forward::primitive_desc pd(desc, attr(), impl.engine);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, as_layout(n.in[0], pd.src_desc())}};
    args[DNNL_ARG_WEIGHTS] = impl.packed_weights(n.in[1], w, user_w, pd.weights_desc());
    if (has_bias) {
      const Tensor& b = constant(n.in[2]);
      if (b.count() != out) throw Unsupported("Gemm bias of other than one value per output");
      Tensor flat = b;
      flat.dims = {out};
      args[DNNL_ARG_BIAS] = impl.fixed_memory(n.in[2], flat);
    }
    args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
    add_step(dnnl::inner_product_forward(pd), std::move(args), pd.scratchpad_desc());
  }
};

memory Executor::Impl::fixed_memory(const std::string& name, const Tensor& t) {
  auto it = fixed.find(name);
  if (it != fixed.end()) return it->second;
  if (t.type != 1) throw Unsupported("integer tensor used as data: " + name);
  memory mem(plain_desc(Dims(t.dims.begin(), t.dims.end())), engine);
  std::memcpy(mem.get_data_handle(), t.f.data(), t.f.size() * sizeof(float));
  return fixed[name] = mem;
}

memory Executor::Impl::packed_weights(const std::string& name, const Tensor& t, const memory::desc& user, const memory::desc& want) {
  for (const auto& [key, mem] : packed)
    if (key.first == name && key.second == want) return mem;
  memory source(user, engine, const_cast<float*>(t.f.data()));
  memory out(want, engine);
  dnnl::stream stream(engine);
  dnnl::reorder(source, out).execute(stream, source, out);
  stream.wait();
  packed.push_back({{name, want}, out});
  return out;
}

// Weights on a grid of one scale per output channel (dimension 0 of `user`),
// packed as s8: each value times its channel's `inverse` is a whole number.
memory Executor::Impl::packed_s8_weights(const std::string& name, const Tensor& t, const memory::desc& user,
                                         const memory::desc& want, const std::vector<float>& inverse) {
  for (const auto& [key, mem] : packed)
    if (key.first == name + "#s8" && key.second == want) return mem;
  memory source(user, engine, const_cast<float*>(t.f.data()));
  memory out(want, engine);
  dnnl::primitive_attr a;
  a.set_output_scales(1 << 0, inverse);
  dnnl::stream stream(engine);
  dnnl::reorder(dnnl::reorder::primitive_desc(engine, user, engine, want, a)).execute(stream, source, out);
  stream.wait();
  packed.push_back({{name + "#s8", want}, out});
  return out;
}

// bands > 1: a program for a team of that many threads sharing one item.
std::unique_ptr<Program> Executor::Impl::compile(const std::vector<Dims>& input_dims, int bands) {
  std::map<std::string, memory::desc> chosen;
  auto prog = compile_with(input_dims, bands, nullptr, &chosen);
  // One item in 8-channel blocks: a Concat's parts can be written into its
  // output by their producers. The first build tells each value's layout.
  if (bands > 1 || prog->batch != 1) return prog;
  const Placements placements = concat_placements(chosen);
  if (placements.parts.empty()) return prog;
  return compile_with(input_dims, bands, &placements, nullptr);
}


// 8-channel blocks, each part a whole number of blocks, read by nothing
// else that must not see it there (no graph input, output or constant, and
// in no other Concat).
Executor::Impl::Placements Executor::Impl::concat_placements(const std::map<std::string, memory::desc>& chosen) const {
  Placements out;
  std::map<std::string, int> joins;
  for (const auto& n : graph.nodes)
    if (n.op == "Concat")
      for (const auto& name : n.in) ++joins[name];
  const std::set<std::string> outputs(graph.outputs.begin(), graph.outputs.end());
  const auto blocked = [](const memory::desc& md) {
    const Dims d = md.dims();
    return d.size() == 4 && d[0] == 1 && d[1] % 8 == 0 && md == memory::desc(d, kF32, Tag::aBcd8b);
  };
  for (const auto& n : graph.nodes) {
    if (n.op != "Concat" || n.geti("axis", 1) != 1 || outputs.count(n.out[0])) continue;
    const auto joined = chosen.find(n.out[0]);
    if (joined == chosen.end() || !blocked(joined->second)) continue;
    const Dims jd = joined->second.dims();
    std::map<std::string, Placement> parts;
    std::int64_t channels = 0;
    bool fits = true;
    for (const auto& name : n.in) {
      const auto c = chosen.find(name);
      if (c == chosen.end() || !blocked(c->second) || joins[name] != 1 || outputs.count(name) ||
          graph.constants.count(name) || std::find(graph.inputs.begin(), graph.inputs.end(), name) != graph.inputs.end() ||
          parts.count(name)) {
        fits = false;
        break;
      }
      const Dims d = c->second.dims();
      if (d[2] != jd[2] || d[3] != jd[3]) {
        fits = false;
        break;
      }
      parts[name] = {n.out[0], static_cast<std::size_t>(channels * d[2] * d[3]) * sizeof(float), c->second};
      channels += d[1];
    }
    if (!fits || channels != jd[1]) continue;
    out.parts.insert(parts.begin(), parts.end());
    out.joined[n.out[0]] = joined->second;
  }
  return out;
}

// chosen (or null): every value's layout, once built.
std::unique_ptr<Program> Executor::Impl::compile_with(const std::vector<Dims>& input_dims, int bands, const Placements* placements,
                                      std::map<std::string, memory::desc>* chosen) {
  auto prog = std::make_unique<Program>();
  prog->batch = static_cast<int>(input_dims.at(0).at(0));
  prog->bands = bands;
  Builder b{*this, *prog, {}, {}, 0, {}, {}, {}, {}, {}};
  b.placements = placements;
  const bool bytes = input_dims.size() == graph.inputs.size() + 1 && input_dims.back() == kBytesInput;
  for (std::size_t k = 0; k < graph.inputs.size(); ++k) {
    Impl::Val v;
    // Bytes are channels-last u8, row after row: a band of rows is a dense tensor too.
    v.md = bytes ? memory::desc(input_dims[k], memory::data_type::u8, Tag::nhwc) : plain_desc(input_dims[k]);
    v.banded = bytes && bands > 1;
    v.home = Home::Input;
    v.index = static_cast<int>(k);
    v.mem = b.bind(v.md, Home::Input, v.index);
    b.vals[graph.inputs[k]] = v;
    prog->input_item_bytes.push_back(v.md.get_size() / static_cast<std::size_t>(input_dims[k][0]));
    if (!bytes && bands > 1 && input_dims[k].size() == 4 && input_dims[k][0] == 1) b.band_input(graph.inputs[k]);
  }
  // Last use of every value, so its slot goes back once nothing reads it.
  std::map<std::string, std::size_t> last_use;
  std::map<std::string, int> readers;
  for (std::size_t k = 0; k < graph.nodes.size(); ++k)
    for (const auto& name : graph.nodes[k].in) {
      last_use[name] = k;
      ++readers[name];
    }
  const std::set<std::string> outputs(graph.outputs.begin(), graph.outputs.end());
  std::vector<bool> skip(graph.nodes.size(), false);
  // The DequantizeLinear that alone reads QuantizeLinear `q`'s output (none: the node count).
  const auto pair_of = [&](std::size_t q) {
    const std::string& name = graph.nodes[q].out[0];
    if (graph.nodes[q].op != "QuantizeLinear" || readers[name] != 1 || outputs.count(name)) return graph.nodes.size();
    for (std::size_t j = q + 1; j < graph.nodes.size(); ++j) {
      const auto& m = graph.nodes[j];
      if (std::find(m.in.begin(), m.in.end(), name) == m.in.end()) continue;
      return m.op == "DequantizeLinear" && m.in[0] == name ? j : graph.nodes.size();
    }
    return graph.nodes.size();
  };
  if (bytes) {
    // The input's one reader rounds it to u8 at 1/255: the bytes are that rounding's result.
    if (graph.inputs.size() != 1 || input_dims[0].size() != 4 || readers[graph.inputs[0]] != 1)
      throw Unsupported("bytes for an input other than one read once");
    std::size_t q = 0;
    while (q < graph.nodes.size() && std::find(graph.nodes[q].in.begin(), graph.nodes[q].in.end(), graph.inputs[0]) == graph.nodes[q].in.end()) ++q;
    const std::size_t dq = q < graph.nodes.size() ? pair_of(q) : graph.nodes.size();
    if (dq == graph.nodes.size() || graph.nodes[q].in[0] != graph.inputs[0] || !b.u8_pair(graph.nodes[q], graph.nodes[dq], graph.nodes, outputs))
      throw Unsupported("bytes for an input not rounded to u8 first");
    const float s = b.constant(graph.nodes[q].in[1]).f.at(0);
    if (std::abs(s * 255.f - 1.f) > 1e-6f) throw Unsupported("bytes for an input rounded at another scale than 1/255");
    b.vals[graph.nodes[dq].out[0]] = b.vals.at(graph.inputs[0]);
    b.u8_scale[graph.nodes[dq].out[0]] = s;
    skip[q] = skip[dq] = true;
  }
  prog->output_dims.resize(graph.outputs.size());
  prog->output_item_bytes.resize(graph.outputs.size());
  for (std::size_t k = 0; k < graph.nodes.size(); ++k) {
    const Node& n = graph.nodes[k];
    if (skip[k] || n.op == "Constant") continue;
    b.node_temps.clear();
    std::vector<std::string> parts_read;
    for (const auto& name : n.in)
      if (const auto d = b.deferred.find(name); d != b.deferred.end())
        parts_read.insert(parts_read.end(), d->second.parts.begin(), d->second.parts.end());
    std::string out = n.out[0];
    std::size_t fused_mul = graph.nodes.size();
    if (n.op == "Conv" && b.u8_scale.count(n.in[0]) && b.u8_head(n, n.in[0], outputs)) {
      std::vector<std::pair<const Node*, int>> heads;
      std::vector<std::size_t> at;
      for (std::size_t j = k; j < graph.nodes.size(); ++j) {
        const Node& m = graph.nodes[j];
        // Only the caller reads a head's floats.
        if (skip[j] || (j > k && !b.u8_head(m, n.in[0], outputs)) || readers[m.out[0]] != 0) continue;
        const auto o = std::find(graph.outputs.begin(), graph.outputs.end(), m.out[0]);
        if (std::find(graph.outputs.begin(), o, m.out[0]) != o || std::count(graph.outputs.begin(), graph.outputs.end(), m.out[0]) != 1) continue;
        heads.push_back({&m, static_cast<int>(o - graph.outputs.begin())});
        at.push_back(j);
      }
      if (heads.size() > 1) {
        b.u8_heads(heads);
        for (std::size_t j : at) {
          skip[j] = true;
          for (const auto& name : graph.nodes[j].in) {
            auto it = last_use.find(name);
            if (it != last_use.end() && it->second == j) b.release(name);
          }
        }
        continue;
      }
    }
    if (n.op == "Conv" || n.op == "ConvTranspose" || n.op == "Add") {
      // A ReLU that alone reads the convolution (or sum) runs as its post-op.
      std::size_t relu = graph.nodes.size();
      if (readers[out] == 1 && !outputs.count(out)) {
        for (std::size_t j = k + 1; j < graph.nodes.size(); ++j) {
          const auto& m = graph.nodes[j];
          if (std::find(m.in.begin(), m.in.end(), out) == m.in.end()) continue;
          if (m.op == "Relu") relu = j;
          break;
        }
      }
      if (relu < graph.nodes.size()) {
        skip[relu] = true;
        out = graph.nodes[relu].out[0];
      }
      if (n.op != "Add" && b.u8_scale.count(n.in[0])) {
        // Over u8: the output u8 again where a quantized pair that only such layers read alone reads it.
        float to_scale = 0.f;
        if (readers[out] == 1 && !outputs.count(out))
          for (std::size_t j = k + 1; j + 1 < graph.nodes.size(); ++j) {
            const auto& m = graph.nodes[j];
            if (std::find(m.in.begin(), m.in.end(), out) == m.in.end()) continue;
            const std::size_t dq = pair_of(j);
            if (m.op == "QuantizeLinear" && dq < graph.nodes.size() && b.u8_pair(m, graph.nodes[dq], graph.nodes, outputs)) {
              to_scale = b.constant(m.in[1]).f.at(0);
              skip[j] = skip[dq] = true;
              out = graph.nodes[dq].out[0];
            }
            break;
          }
        // A convolution whose floats only a sum with floats made before reads
        // (a folded decoder's skip path beside its transposed convolution):
        // the sum, and the ReLU that alone reads it, in the convolution.
        std::size_t sum = graph.nodes.size(), sum_relu = graph.nodes.size();
        std::string addend;
        if (n.op == "Conv" && relu == graph.nodes.size() && to_scale == 0.f && readers[out] == 1 && !outputs.count(out))
          for (std::size_t j = k + 1; j < graph.nodes.size(); ++j) {
            const auto& m = graph.nodes[j];
            if (std::find(m.in.begin(), m.in.end(), out) == m.in.end()) continue;
            if (m.op == "Add" && m.in.size() == 2 && m.in[0] != m.in[1]) {
              const std::string& other = m.in[0] == out ? m.in[1] : m.in[0];
              if (b.vals.count(other) && readers[other] == 1 && !outputs.count(other) && b.vals.at(other).home == Home::Arena &&
                  !b.vals.at(other).placed && !b.deferred.count(other) && !b.u8_scale.count(other)) {
                sum = j;
                addend = other;
              }
            }
            break;
          }
        if (sum < graph.nodes.size() && readers[graph.nodes[sum].out[0]] == 1 && !outputs.count(graph.nodes[sum].out[0]))
          for (std::size_t j = sum + 1; j < graph.nodes.size(); ++j) {
            const auto& m = graph.nodes[j];
            if (std::find(m.in.begin(), m.in.end(), graph.nodes[sum].out[0]) == m.in.end()) continue;
            if (m.op == "Relu") sum_relu = j;
            break;
          }
        const std::string summed = sum_relu < graph.nodes.size() ? graph.nodes[sum_relu].out[0]
                                   : sum < graph.nodes.size()     ? graph.nodes[sum].out[0]
                                                                  : std::string();
        // The sum's u8 pair, where it alone reads the sum: rounded in the same pass.
        std::size_t sum_q = graph.nodes.size(), sum_dq = graph.nodes.size();
        if (!summed.empty() && readers[summed] == 1 && !outputs.count(summed))
          for (std::size_t j = std::max(sum, sum_relu < graph.nodes.size() ? sum_relu : sum) + 1; j + 1 < graph.nodes.size(); ++j) {
            const auto& m = graph.nodes[j];
            if (std::find(m.in.begin(), m.in.end(), summed) == m.in.end()) continue;
            const std::size_t dq = pair_of(j);
            if (m.op == "QuantizeLinear" && dq < graph.nodes.size() && b.u8_pair(m, graph.nodes[dq], graph.nodes, outputs)) {
              sum_q = j;
              sum_dq = dq;
            }
            break;
          }
        if (sum_q < graph.nodes.size() &&
            b.conv_u8(n, graph.nodes[sum_dq].out[0], sum_relu < graph.nodes.size(), b.constant(graph.nodes[sum_q].in[1]).f.at(0), addend)) {
          skip[sum] = skip[sum_q] = skip[sum_dq] = true;
          if (sum_relu < graph.nodes.size()) skip[sum_relu] = true;
          out = graph.nodes[sum_dq].out[0];
        } else if (sum < graph.nodes.size() && b.conv_u8(n, summed, sum_relu < graph.nodes.size(), 0.f, addend)) {
          skip[sum] = true;
          if (sum_relu < graph.nodes.size()) skip[sum_relu] = true;
          out = summed;
        } else {
          b.conv_u8(n, out, relu < graph.nodes.size(), to_scale);
        }
      } else if (n.op == "ConvTranspose") {
        b.conv_transpose(n, out, relu < graph.nodes.size());
      } else if (n.op == "Add") {
        b.add(n, out, relu < graph.nodes.size());
      } else {
        // So does a Mul that alone reads the result (by a value already computed).
        std::size_t mul = graph.nodes.size();
        if (readers[out] == 1 && !outputs.count(out)) {
          for (std::size_t j = std::max(k, relu < graph.nodes.size() ? relu : k) + 1; j < graph.nodes.size(); ++j) {
            const auto& m = graph.nodes[j];
            if (std::find(m.in.begin(), m.in.end(), out) == m.in.end()) continue;
            if (m.op == "Mul" && m.in.size() == 2 && m.in[0] != m.in[1]) mul = j;
            break;
          }
        }
        if (b.conv(n, out, relu < graph.nodes.size(), mul < graph.nodes.size() ? &graph.nodes[mul] : nullptr)) {
          skip[mul] = true;
          fused_mul = mul;
          out = graph.nodes[mul].out[0];
        }
      }
    } else if (n.op == "Relu") {
      b.eltwise(n, dnnl::algorithm::eltwise_relu);
    } else if (n.op == "QuantizeLinear") {
      // Only as the first half of a pair with the DequantizeLinear that alone reads it.
      const std::size_t dq = pair_of(k);
      if (dq == graph.nodes.size()) throw Unsupported("QuantizeLinear not read by its DequantizeLinear alone");
      if (b.u8_pair(n, graph.nodes[dq], graph.nodes, outputs))
        b.quantize_to_u8(n, graph.nodes[dq]);
      else
        b.quantize_dequantize(n, graph.nodes[dq]);
      skip[dq] = true;
      out = graph.nodes[dq].out[0];
    } else if (n.op == "DequantizeLinear") {
      throw Unsupported("DequantizeLinear of other than a QuantizeLinear");
    } else if (n.op == "Sigmoid") {
      b.eltwise(n, dnnl::algorithm::eltwise_logistic);
    } else if (n.op == "Exp") {
      b.eltwise(n, dnnl::algorithm::eltwise_exp);
    } else if (n.op == "Resize") {
      const Node* reader = nullptr;
      std::size_t at = k;
      if (readers[out] == 1 && !outputs.count(out))
        for (std::size_t j = k + 1; j < graph.nodes.size() && reader == nullptr; ++j)
          if (std::find(graph.nodes[j].in.begin(), graph.nodes[j].in.end(), out) != graph.nodes[j].in.end()) {
            reader = &graph.nodes[j];
            at = j;
          }
      if (reader != nullptr && b.defer_resize(n, *reader)) {
        // Its input is read by the reader: it lives until then.
        last_use[n.in[0]] = std::max(last_use[n.in[0]], at);
      } else {
        b.resize(n);
      }
    } else if (n.op == "Concat") {
      std::vector<const Node*> users;
      std::size_t last = k;
      if (!outputs.count(out))
        for (std::size_t j = k + 1; j < graph.nodes.size(); ++j) {
          const auto& m = graph.nodes[j];
          if (std::find(m.in.begin(), m.in.end(), out) == m.in.end()) continue;
          users.push_back(&m);
          last = j;
        }
      if (static_cast<int>(users.size()) == readers[out] && b.defer_concat(n, users)) {
        // The parts are read by the readers: they live until the last of them.
        for (const auto& name : b.deferred.at(out).parts) last_use[name] = std::max(last_use[name], last);
      } else {
        for (const auto& name : n.in) b.materialize(name);
        b.concat(n);
      }
    } else if (n.op == "MaxPool" || n.op == "AveragePool") {
      b.pool(n);
    } else if (n.op == "Slice") {
      b.slice(n);
    } else if (n.op == "Flatten") {
      b.flatten(n);
    } else if (n.op == "Gemm") {
      b.gemm(n);
    } else if (n.op == "Mul") {
      // A sum that alone reads the product (with a value computed before) takes it in the same pass.
      std::size_t sum = graph.nodes.size();
      if (readers[out] == 1 && !outputs.count(out))
        for (std::size_t j = k + 1; j < graph.nodes.size(); ++j) {
          const auto& m = graph.nodes[j];
          if (std::find(m.in.begin(), m.in.end(), out) == m.in.end()) continue;
          if (m.op == "Add" && m.in.size() == 2 && m.in[0] != m.in[1]) sum = j;
          break;
        }
      if (sum < graph.nodes.size() && b.mul_add(n, graph.nodes[sum])) {
        skip[sum] = true;
        fused_mul = sum;
        out = graph.nodes[sum].out[0];
      } else {
        b.mul(n);
      }
    } else {
      throw Unsupported("operator " + n.op);
    }
    // Outputs go to the caller's plain tensors as soon as they are computed.
    for (std::size_t o = 0; o < graph.outputs.size(); ++o) {
      if (graph.outputs[o] != out) continue;
      const Val& v = b.vals.at(out);
      const Dims dims = v.md.dims();
      const memory::desc dst = plain_desc(dims);
      if (v.banded) {
        b.band_output(v, static_cast<int>(o));
      } else if (v.home != Home::Output || v.index != static_cast<int>(o)) {
        memory target = b.bind(dst, Home::Output, static_cast<int>(o));
        dnnl::reorder::primitive_desc pd(engine, v.md, engine, dst);
        prog->steps.push_back({dnnl::reorder(pd), {{DNNL_ARG_FROM, v.mem}, {DNNL_ARG_TO, target}}});
      }
      prog->output_dims[o] = dims;
      prog->output_item_bytes[o] = dims.empty() || dims[0] < 1 ? 0 : dst.get_size() / static_cast<std::size_t>(dims[0]);
    }
    for (int slot : b.node_temps) b.give_back(slot);
    for (const auto& name : n.in) {
      auto it = last_use.find(name);
      if (it != last_use.end() && it->second == k) b.release(name);
    }
    // The parts of a Concat left unwritten that this node read (or wrote out).
    for (const auto& name : parts_read) {
      auto it = last_use.find(name);
      if (it != last_use.end() && it->second == k) b.release(name);
    }
    // The factor of a Mul taken in this step is read for the last time here when the Mul was its last reader.
    if (fused_mul < graph.nodes.size()) {
      for (const auto& name : graph.nodes[fused_mul].in) {
        auto it = last_use.find(name);
        if (it != last_use.end() && it->second == fused_mul) b.release(name);
      }
    }
    if (!last_use.count(out)) b.release(out);
  }
  for (std::size_t o = 0; o < graph.outputs.size(); ++o)
    if (prog->output_dims[o].empty()) throw Unsupported("graph output not computed: " + graph.outputs[o]);
  // The scratchpad every primitive of the program shares.
  const int scratch = b.own_slot(b.scratch_bytes);
  for (auto& [mem, unused] : b.scratch_users) prog->bindings.push_back({mem, Home::Arena, scratch});
  std::vector<int> band_scratch;
  for (std::size_t bytes : b.band_scratch_bytes) band_scratch.push_back(b.own_slot(bytes));
  for (auto& [mem, k] : b.band_scratch_users) prog->bindings.push_back({mem, Home::Arena, band_scratch[static_cast<std::size_t>(k)]});
  // The executor's own kernels share their rows another way.
  if (bands > 1 && prog->small_convs) throw Unsupported("bands over convolutions of the executor's own");
  std::size_t offset = 0;
  for (const auto& slot : b.slots) {
    prog->slot_offset.push_back(offset);
    offset += slot.size;
  }
  prog->arena_bytes = offset;
  if (bands > 1) plan_needs(*prog);
  if (chosen != nullptr)
    for (const auto& [name, v] : b.vals) chosen->emplace(name, v.md);
  return prog;
}

// For each cut step after a cut step (the last step aside), which bands of
// the step before each band must wait for: those that write bytes it reads,
// read bytes it writes or write the same. A step's bands then start while
// the step before is still running, never beside anything earlier.
void Executor::Impl::plan_needs(Program& prog) {
  struct Span {
    int space;  // 0: the arena; 1 + 2 * index (+1 for outputs): a caller's tensor, taken whole; -1: unknown
    std::size_t first, last;
    bool write;
  };
  std::unordered_map<dnnl_memory_t, const Binding*> bound;
  for (const auto& b : prog.bindings) bound[b.mem.get()] = &b;
  const auto span = [&](const memory& mem, std::size_t first, std::size_t last, bool write, std::vector<Span>& out) {
    const auto b = bound.find(mem.get());
    if (b == bound.end() || b->second->home == Home::Fixed) {
      if (write) out.push_back({-1, 0, SIZE_MAX, true});
      return;
    }
    const Binding& at = *b->second;
    if (at.home == Home::Arena) {
      const std::size_t base = prog.slot_offset[static_cast<std::size_t>(at.index)] + at.offset;
      out.push_back({0, base + first, base + last, write});
    } else {
      out.push_back({1 + 2 * at.index + (at.home == Home::Output ? 1 : 0), 0, SIZE_MAX, write});
    }
  };
  const auto spans = [&](const Chunk& chunk) {
    std::vector<Span> out;
    for (const auto& t : chunk.touches) span(t.mem, t.first, t.last, t.write, out);
    for (const auto& [arg, mem] : chunk.args) {
      if (arg == DNNL_ARG_WEIGHTS || arg == DNNL_ARG_BIAS || arg == DNNL_ARG_SCRATCHPAD) continue;
      span(mem, 0, mem.get_desc().get_size(), arg == DNNL_ARG_DST || arg == DNNL_ARG_TO, out);
    }
    return out;
  };
  const auto clash = [](const std::vector<Span>& a, const std::vector<Span>& b) {
    for (const auto& x : a)
      for (const auto& y : b)
        if ((x.write || y.write) && (x.space == y.space || x.space < 0 || y.space < 0) && x.first < y.last && y.first < x.last)
          return true;
    return false;
  };
  std::vector<std::vector<Span>> before;
  for (std::size_t s = 0; s < prog.steps.size(); ++s) {
    Step& step = prog.steps[s];
    std::vector<std::vector<Span>> now;
    for (const auto& chunk : step.chunks) now.push_back(spans(chunk));
    step.needs.clear();
    if (s > 0 && s + 1 < prog.steps.size() && !now.empty() && !before.empty()) {
      step.needs.resize(now.size());
      for (std::size_t c = 0; c < now.size(); ++c)
        for (std::size_t k = 0; k < before.size(); ++k)
          if (clash(now[c], before[k])) step.needs[c].push_back(static_cast<int>(k));
    }
    before = std::move(now);
  }
}

}  // namespace zorvela::onnx::detail
