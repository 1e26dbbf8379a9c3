#pragma once
// The builder that compiles a graph into a program, shared by the units
// that hold its passes: the arena and bands, convolutions and resizes,
// the other operators, and the 8-bit layers.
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

#include "onnx_executor_conv.h"
#include "onnx_executor_impl.h"

namespace zorvela::onnx::detail {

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
inline constexpr int kPiece = 16384;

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
  int band_count(std::int64_t rows) const {
    return static_cast<int>(std::clamp<std::int64_t>(rows / 4, 1, prog.bands * 2));
  }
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
      if (band_scratch_bytes.size() <= static_cast<std::size_t>(k))
        band_scratch_bytes.resize(static_cast<std::size_t>(k) + 1, 0);
      band_scratch_bytes[static_cast<std::size_t>(k)] =
          std::max(band_scratch_bytes[static_cast<std::size_t>(k)], scratch.get_size());
      args[DNNL_ARG_SCRATCHPAD] = mem;
    }
    step.chunks.push_back({std::move(prim), std::move(args)});
  }

  // A plain input of one item, copied band by band into a channels-last value.
  void band_input(const std::string& name);

  // A banded value that is a graph output, reordered band by band into the caller's plain tensor.
  void band_output(const Val& v, int output);

  // A slot of its own, shared with no value: for what lives through every step.
  int own_slot(std::size_t bytes) {
    slots.push_back({aligned(std::max<std::size_t>(bytes, 1)), true});
    return static_cast<int>(slots.size()) - 1;
  }

  int take_slot(std::size_t bytes);

  memory bind(const memory::desc& md, Home home, int index) {
    memory mem(md, impl.engine, DNNL_MEMORY_NONE);
    prog.bindings.push_back({mem, home, index});
    return mem;
  }

  Val& fresh(const std::string& name, const memory::desc& md);

  // Values to be written into their Concat's output (null: none).
  const Placements* placements = nullptr;
  std::map<std::string, int> joined_slots{};  // Concat output: the slot its parts were written in
  std::map<int, int> shared_refs{};           // such a slot: values that still read it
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
  bool joined_in_place(const Node& n);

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
  bool defer_concat(const Node& n, const std::vector<const Node*>& readers);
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
                  bool factor_first = false, const std::string& factor_name = {});

  // Input channels of a convolution of the executor's own to read (empty: all).
  std::vector<int> kept{};
  // A channel all of whose weights are zero adds only zeros to each sum, which
  // leave it as it is (finite weights and inputs, no bias of -0: the plan's
  // pads_free): such channels are not read (a selection of one input plane
  // reads that plane alone). The channels read, with `c` on their weights,
  // or none when every channel is read.
  std::vector<int> zero_free_channels(const Node& n, const Tensor& w, SmallConv& c);

  // With `mul` (a Mul that alone reads the result, by a value computed
  // before): on the executor's own kernel the product is taken in the same
  // pass, the output named after the Mul's, and true comes back; otherwise
  // the convolution alone is built, named `out`.
  bool conv(const Node& n, const std::string& out, bool relu, const Node* mul = nullptr);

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
  Dims resized_dims(const Node& n);

  // Leaves a Resize unwritten where its one reader is a unit-stride
  // convolution of the executor's own over it: that reads the input where it
  // is, each block of rows repeated into a small copy, so the full-size
  // planes never go out to memory and back. So too where its one reader is
  // a sum or a product with a plain value made before (repeated_terms).
  // False: it is to be written.
  bool defer_resize(const Node& n, const Node& reader);

  void resize(const Node& n);

  // A resize left unwritten (`resized`) times `factor` (or not, when empty)
  // plus `addend` (or not), then its ReLU where `relu`: each row from the
  // stored row it repeats; false where `resized` is not such a resize.
  bool repeated_terms(const std::string& resized, const std::string& factor, const std::string& addend,
                      const std::string& out, bool relu);

  // Plain inputs (from steps of the executor's own) stay plain: each
  // output row is copied from its input, with no reorder to a blocked layout.
  bool plain_concat(const Node& n, std::size_t axis);

  // Channels of banded values: each output pixel is its inputs' pixels side by side.
  bool banded_concat(const Node& n, std::int64_t axis);

  void concat(const Node& n);

  void pool(const Node& n);

  struct PoolShape {
    std::int64_t kh, kw, sh, sw, oh, ow;
  };

  // An average over windows that lie wholly inside a plain input (a network's
  // first step, on few channels) as the library computes it; output rows are
  // the tasks.
  void plain_average_pool(const memory& src, const std::string& out, const Dims& x, const PoolShape& ps);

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

  void eltwise(const Node& n, dnnl::algorithm alg);

  // A QuantizeLinear read only by its DequantizeLinear (the same scale, a
  // zero point of 0): the values rounded to the 8-bit grid and back, as two
  // reorders through a byte tensor (round half to even and saturation are
  // the reorder's own, as ONNX has them).
  void quantize_dequantize(const Node& q, const Node& dq);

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
  static std::vector<float> find_weight_grid(const Tensor& w, int axis);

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
  static std::size_t u8_offset(const Dims& dims, std::int64_t row) {
    return static_cast<std::size_t>(row * dims[3] * dims[1]);
  }
  Val& fresh_u8_banded(const std::string& name, const Dims& dims) {
    Val& v = fresh(name, u8_desc(dims));
    v.banded = true;
    return v;
  }

  // A float value rounded to u8 (half to even, saturating) by one reorder.
  void quantize_to_u8(const Node& q, const Node& dq);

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
  bool conv_u8(const Node& n, const std::string& out, bool relu, float to_scale, const std::string& sum_into = {});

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
  void u8_heads(const std::vector<std::pair<const Node*, int>>& heads);

  // conv_u8's convolution with a sum rounded to u8 (its arguments): the
  // floats before the rounding are those of the sum in place (the same
  // output scale and bias, then the addend, then the ReLU), and the rounding
  // multiplies by the reorder's own factor 1 / to_scale.
  bool summed_to_u8(const Node& n, const std::string& out, bool relu, float to_scale, const Val& into,
                    const std::string& sum_into, bool has_bias, const memory& bias_mem, const memory::desc& user_w,
                    const std::vector<float>& inverse);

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
  BroadcastPair broadcast_order(const Node& n, const char* op);

  // x * y, the second broadcast over the first (or the first over the
  // second: a float product is the same either way round).
  void mul(const Node& n);

  // other + x * y for `sum` (other + the product `m`, either way round), each
  // product and sum rounded as the two steps would: one pass instead of two
  // over plain tensors of one shape. False: not built.
  bool mul_add(const Node& m, const Node& sum);

  // x + y, the second broadcast over the first (or the first over the
  // second: the sum is the same either way round), with a ReLU in the same pass.
  void add(const Node& n, const std::string& out, bool relu);

  // A transposed convolution on oneDNN's deconvolution, its ReLU as a post-op.
  void conv_transpose(const Node& n, const std::string& out, bool relu);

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

  void slice(const Node& n);

  void flatten(const Node& n);

  void gemm(const Node& n);
};

}  // namespace zorvela::onnx::detail
