// Convolutions (the library's and the executor's own), transposed ones and resizes.
#include "onnx_executor_compile.h"

namespace zorvela::onnx::detail {

// Adds one step that runs this convolution with the executor's own kernel and writes a plain value
// named `out`. The input comes from one of three places: the stored rows of a deferred resize, the
// separate parts of a deferred value, or one plain tensor. The step then joins the current chain,
// lags behind it or starts a new one. `kept` must be set for this node or empty on entry. With
// `factor`, the product is taken in the same step, and `out` is then the product's name.
auto Executor::Impl::Builder::small_conv(const Node& n, const std::string& out, const SmallConv& shape,
                                         const memory* factor, bool factor_first, const std::string& factor_name)
    -> void {
  prog.small_convs = true;
  // Taken before the input is fetched. If fetching it adds a step, the step count no longer
  // matches, and the convolution can neither join nor lag, because something would run between it
  // and the chain.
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
  // The graph's first output, read by no node: the channels its caller
  // leaves unread are not summed.
  const Graph& g = impl.graph;
  // Channels may be skipped only when the value is the first graph output and no node reads it.
  // With another reader, a channel left out here would feed unfinished numbers into later steps.
  const bool caller_alone =
      !g.outputs.empty() && out == g.outputs[0] && std::none_of(g.nodes.begin(), g.nodes.end(), [&](const Node& other) {
        return std::find(other.in.begin(), other.in.end(), out) != other.in.end();
      });
  // One bit per channel: unread channels 2 and 5 give 1<<2 | 1<<5 = 36. Channels from 32 up are
  // ignored, since the shift would leave the mask, and so are negative ones and those past the
  // output's count.
  if (caller_alone)
    for (const int channel : impl.unread_channels)
      if (channel >= 0 && channel < std::min(conv.oc, 32)) conv.unread |= 1u << channel;
  // Its channels read only where the gate reaches the bound: the gate itself
  // is always summed.
  const int gate = impl.gate_channel;
  // A gate that is itself marked unread is dropped together with its gated channels: its values
  // would not be summed, so nothing could be compared with the bound.
  if (caller_alone && gate >= 0 && gate < std::min(conv.oc, 32) && (conv.unread >> gate & 1u) == 0) {
    for (const int channel : impl.gated_channels)
      if (channel >= 0 && channel < std::min(conv.oc, 32) && channel != gate) conv.gated |= 1u << channel;
    conv.gate = gate;
    conv.gate_at_least = impl.gate_at_least;
  }
  if (caller_alone) conv.unwritten = impl.unread_unwritten;
  const auto up = deferred.find(n.in[0]);
  // defer_resize records exactly one part for a Resize, so the first part is the whole stored
  // input. Other deferred values have their parts laid side by side as channels.
  const bool repeated = up != deferred.end() && up->second.node->op == "Resize";
  if (repeated) {
    const std::string& stored = up->second.parts.at(0);
    const Dims sd = dims_of(stored);
    src = as_layout(stored, plain_desc(sd));
    read.push_back(stored);
    conv.uy = up->second.up_y, conv.ux = up->second.up_x;
    // Height and width in `conv` stay those of the resized input, while sh and sw are the stored
    // ones. A 40 x 60 input doubled both ways gives h = 80, w = 120, sh = 40, sw = 60.
    conv.sh = static_cast<int>(sd[2]), conv.sw = static_cast<int>(sd[3]);
  } else if (const auto d = deferred.find(n.in[0]); d != deferred.end()) {
    for (const auto& name : d->second.parts) {
      const int channels = static_cast<int>(dims_of(name)[1]);
      // One entry per input channel, in the order of the parts, so that an index here is the
      // channel's index in the joined input. Parts of 2 and 3 channels give five entries, and
      // entry 2 is channel 0 of the second part, with `channels` 3.
      for (int j = 0; j < channels; ++j) planes.push_back({get(name).mem, j, channels});
      read.push_back(name);
    }
  } else {
    src = as_layout(n.in[0], plain_desc(dims_of(n.in[0])));
    read.push_back(n.in[0]);
  }
  if (!kept.empty()) {
    // `kept` picks by position in `planes`, so a single tensor is first spread out into one entry
    // per channel too.
    if (planes.empty())
      for (int j = 0; j < static_cast<int>(dims_of(n.in[0])[1]); ++j)
        planes.push_back({src, j, static_cast<int>(dims_of(n.in[0])[1])});
    // With `kept` = {0, 2} the list shrinks to two entries. That matches the channel count and the
    // packed weights zero_free_channels has already put into the shape, so the two must change
    // together.
    std::vector<Plane> some;
    for (int j : kept) some.push_back(planes[static_cast<std::size_t>(j)]);
    planes = std::move(some);
  }
  // With the chain when nothing ran since its last step and every value
  // of the chain this reads, it reads row for row (the factor has the
  // output's shape).
  bool joins = !repeated && steps_before > 0 && chain.last_step == steps_before - 1 &&
               prog.steps.size() == steps_before && chain.steps < kMostChained && chain.n == shape.n &&
               chain.oh == shape.oh && (placements == nullptr || !placements->parts.count(out));
  // A value made inside the chain may have only its first rows ready while the chain runs. A
  // kernel that needs rows beyond its own cannot read it in step with the others.
  for (const auto& name : read)
    if (chain.made.count(name) && !shape.row_for_row()) joins = false;
  // Added only after the loop above, so a factor made in the chain does not stop the join. It is
  // still in the list when the slots are collected below.
  if (factor != nullptr) read.push_back(factor_name);
  // Otherwise after the chain a few bands behind, when it keeps the rows
  // and runs down them one by one; the slots of the chain stay out of its
  // reach, as the chain is still running while it writes.
  const bool lags = !repeated && !joins && steps_before > 0 && chain.last_step == steps_before - 1 &&
                    prog.steps.size() == steps_before && chain.lagged < kMostLagged && chain.n == shape.n &&
                    chain.oh == shape.oh && shape.sy == 1 && shape.h == shape.oh &&
                    (placements == nullptr || !placements->parts.count(out));
  if (!joins) {
    // A new chain begins here. A lagging step takes over the old slots and the lag count, because
    // the old chain is still running beside it, but not the made values or the step count.
    // Otherwise all of it starts empty.
    Chain next{};
    if (lags) next.slots = std::move(chain.slots), next.lagged = chain.lagged;
    chain = std::move(next);
  }
  const memory by = factor != nullptr ? *factor : memory();
  // Set just for the one allocation below, so the output gets no slot that steps still running in
  // the chain read or write. It must be cleared afterwards, or later values would be kept off
  // those slots for no reason.
  avoid = &chain.slots;
  const Val& made = fresh_plain(out, {shape.n, shape.oc, shape.oh, shape.ow});
  avoid = nullptr;
  const memory dst = made.mem;
  // Everything is captured by value because the step outlives this call. Data handles are read
  // when the function runs, not now; copies of a dnnl memory share one object, so a buffer set on
  // it later is the one used.
  const auto bind_conv = [conv, src, planes, dst, by, factor_first](BoundConv& b) {
    const SmallConv& shape = conv;
    b.conv = shape;
    b.in = nullptr;
    if (planes.empty()) {
      b.in = static_cast<const float*>(src.get_data_handle());
    } else {
      // Floats in one channel of one image. Each table entry holds the channel's start and the
      // distance to the same channel of the next image: with 3 channels of 4 x 5, a plane is 20
      // floats, channel 2 starts at 40 and its next image lies 60 further on.
      const std::size_t plane = static_cast<std::size_t>(shape.h) * shape.w;
      for (std::size_t k = 0; k < planes.size(); ++k)
        b.table[k] = {static_cast<const float*>(planes[k].mem.get_data_handle()) + planes[k].channel * plane,
                      planes[k].channels * plane};
      // This points into the table held by `b`. A copy of `b` would still refer to the first one's
      // table, so bind each BoundConv in place, where it is going to be used.
      b.conv.sources = b.table.data();
    }
    b.out = static_cast<float*>(dst.get_data_handle());
    b.factor = by ? static_cast<const float*>(by.get_data_handle()) : nullptr;
    b.factor_first = factor_first;
  };
  add_plain([bind_conv](const Spread& spread) {
    // Bound afresh on every run and kept on the stack. The tasks hold a reference to it, so spread
    // must have finished them all before this function returns.
    BoundConv b;
    bind_conv(b);
    const auto tasks = [&b](int begin, int end) { b.tasks(begin, end); };
    spread(b.conv.tasks(), task_range(tasks));
  });
  Step& step = prog.steps.back();
  // The step carries the binder as well as its own function, so the convolution can be bound
  // together with its neighbours when the flags below link it to them. At most one of the two
  // flags is set, since `lags` requires `!joins`.
  step.bind_conv = bind_conv;
  step.with_previous = joins;
  step.lags_previous = lags;
  // How many input rows below its own an output row reads at stride 1. Three taps with padding 1
  // give 2 - 1 = 1; five taps with dilation 2 and padding 4 give 8 - 4 = 4. A larger top padding
  // would make it negative, hence the max with 0.
  step.reach = std::max(0, (shape.kh - 1) * shape.dy - shape.pt);
  // Counts each step since the last fresh start, joined ones included, as both joining and lagging
  // carry the number on. It is what kMostLagged limits.
  ++chain.lagged;
  // The next small convolution compares this index with the last step it finds. Any other step
  // added in between breaks the chain by that comparison alone.
  chain.last_step = prog.steps.size() - 1;
  chain.n = shape.n;
  chain.oh = shape.oh;
  ++chain.steps;
  chain.made.insert(out);
  // All the arena slots this step touches are collected: inputs and factor here, the node's
  // temporaries and the output below. A slot missed here could be given to a lagging step's output
  // while it is still being read.
  for (const auto& name : read)
    if (const Val& v = get(name); v.home == Home::Arena) chain.slots.insert(v.index);
  for (int slot : node_temps) chain.slots.insert(slot);
  if (made.home == Home::Arena) chain.slots.insert(made.index);
  // No step goes through it band by band: its rows are summed by tasks alone.
  if (repeated) chain = Chain{};
}

// Finds the input channels that have at least one weight other than zero, packs only their kernels
// and shrinks `c` to match. The returned indexes tell small_conv which planes to read. An empty
// result means `c` is unchanged and every channel is read. Groups are left out, as there each
// input channel belongs to its own group's outputs.
auto Executor::Impl::Builder::zero_free_channels(const Node& n, const Tensor& w, SmallConv& c) -> std::vector<int> {
  if (c.group != 1 || !c.pads_free || c.c < 2) return {};
  const std::size_t taps = static_cast<std::size_t>(c.kh) * c.kw;
  std::vector<int> some;
  for (int ci = 0; ci < c.c; ++ci)
    for (int o = 0; o < c.oc; ++o) {
      // Kernels lie output by output, then input by input. With 3 input channels and 9 taps,
      // output 1 and input 2 start at (1 * 3 + 2) * 9 = 45. A weight of -0 counts as zero here,
      // while NaN counts as a value and keeps its channel.
      const float* at = w.f.data() + (static_cast<std::size_t>(o) * c.c + ci) * taps;
      if (std::any_of(at, at + taps, [](float v) { return v != 0.f; })) {
        some.push_back(ci);
        // One kernel with a value is enough. Leaving the loop here lists each channel once, in
        // rising order.
        break;
      }
    }
  // Weights that are all zero also return the empty list, which callers take as "no choice made",
  // so such a convolution runs over all of its channels.
  if (some.empty() || static_cast<int>(some.size()) == c.c) return {};
  Tensor fewer;
  fewer.type = 1;
  fewer.dims = {c.oc, static_cast<std::int64_t>(some.size()), c.kh, c.kw};
  // The kept indexes become part of the name, so that two different choices from the same weights
  // do not share one packed tensor. Channels 0 and 2 add " 0 2".
  std::string key = n.in[1] + "#channels";
  for (int o = 0; o < c.oc; ++o)
    for (int ci : some) {
      const float* at = w.f.data() + (static_cast<std::size_t>(o) * c.c + ci) * taps;
      fewer.f.insert(fewer.f.end(), at, at + taps);
    }
  for (int ci : some) key += " " + std::to_string(ci);
  // The step keeps this raw pointer, so it has to lead to memory held by `impl`; `fewer` ends with
  // this call.
  c.weights = static_cast<const float*>(impl.fixed_memory(key, fewer).get_data_handle());
  c.c = static_cast<int>(some.size());
  // conv() planned the shape with the full channel count, so the plan is made again for the
  // smaller one.
  c.plan();
  return some;
}

// Compiles a Conv in one of three ways: the executor's own kernel for few channels, one library
// convolution per band of rows for a banded input, or a single library convolution. It returns
// true only when the product `mul` was taken in the same step; then the product's output exists
// and `out` was never made. On false, the caller still has to compile the product.
auto Executor::Impl::Builder::conv(const Node& n, const std::string& out, bool relu, const Node* mul) -> bool {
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
  // Rounded down, as the default of ONNX is. A height of 224 with padding 1 and 1, three taps and
  // stride 2 gives (226 - 3) / 2 + 1 = 112.
  const std::int64_t oh = (x[2] + p[0] + p[2] - ((kh - 1) * d[0] + 1)) / s[0] + 1;
  const std::int64_t ow = (x[3] + p[1] + p[3] - ((kw - 1) * d[1] + 1)) / s[1] + 1;
  if (oh < 1 || ow < 1) throw Unsupported("Conv output is empty");
  const bool has_bias = n.in.size() > 2 && !n.in[2].empty();
  // The own kernel takes fewer than 8 channels on both sides. Its output rows over all images and
  // channels must also fit well inside an int, since the values below are cast to int.
  const bool own_kernel = x[1] < 8 && oc < 8 && x[0] * oc * oh <= std::numeric_limits<int>::max() / 2 && s[0] >= 1 &&
                          s[1] >= 1 && d[0] >= 1 && d[1] >= 1 && p[0] >= 0 && p[1] >= 0 && p[2] >= 0 && p[3] >= 0;
  // The library needs its input written out, so a deferred value is produced now. The own kernel
  // skips this, as small_conv reads the stored parts directly.
  if (!own_kernel) materialize(n.in[0]);
  if (own_kernel) {
    SmallConv c{};
    c.n = static_cast<int>(x[0]), c.c = static_cast<int>(x[1]), c.h = static_cast<int>(x[2]),
    c.w = static_cast<int>(x[3]);
    c.oc = static_cast<int>(oc), c.oh = static_cast<int>(oh), c.ow = static_cast<int>(ow);
    c.kh = static_cast<int>(kh), c.kw = static_cast<int>(kw), c.group = static_cast<int>(group);
    c.sy = static_cast<int>(s[0]), c.sx = static_cast<int>(s[1]), c.dy = static_cast<int>(d[0]),
    c.dx = static_cast<int>(d[1]);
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
      // For a deferred Resize the channels are not thinned out: small_conv reads that input
      // through one pointer with the stored sizes, not through the table of planes that a choice
      // of channels needs.
      if (up == deferred.end() || up->second.node->op != "Resize") kept = zero_free_channels(n, w, c);
      if (mul != nullptr) {
        // Remembers which side of the product the convolution was on, so that the kernel can
        // multiply in the order the node gives.
        const bool first = mul->in[1] == out;
        const std::string& other = first ? mul->in[0] : mul->in[1];
        const auto v = vals.find(other);
        // The factor must already be made, be plain and have exactly the output's shape. A
        // broadcast factor, or one not computed yet, leaves the product to the caller.
        if (v != vals.end() && v->second.home != Home::Fixed && plain(other) &&
            v->second.md.dims() == Dims{x[0], oc, oh, ow}) {
          const memory by = v->second.mem;
          // The step writes the product's output directly. `kept` is builder state, so both ways
          // out clear it; left set, it would pick channels for the next small convolution.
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
  // The library wants groups as a leading dimension of their own: 2 groups, 8 outputs and 3 inputs
  // per group become {2, 4, 3, kh, kw}. The order in memory stays the same.
  const Dims wdims = group > 1 ? Dims{group, oc / group, icg, kh, kw} : Dims{oc, icg, kh, kw};
  const memory::desc src_any(x, kF32, Tag::any), w_any(wdims, kF32, Tag::any),
      dst_any({x[0], oc, oh, ow}, kF32, Tag::any), bias_md({oc}, kF32, Tag::x);
  // ONNX counts a dense kernel as dilation 1, the library as 0, hence the minus one.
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
      // r0 to r1 are output rows, lo to hi the input rows they read, both without their end. With
      // three taps, stride 1 and padding 1, output rows 4 to 7 read input rows 3 to 8 and need no
      // padding, while rows 0 to 3 read rows 0 to 4 and keep the one row on top.
      const auto [r0, r1, lo, hi, top, bottom] = conv_band(oh, count, k, s[0], p[0], (kh - 1) * d[0] + 1, x[2]);
      if (hi <= lo) throw Unsupported("a band of rows that reads only padding");
      const memory::desc sd = band_desc(x, hi - lo), dd = band_desc(y, r1 - r0);
      auto cd =
          has_bias
              ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                sd, w_any, bias_md, dd, strides, dil, {top, p[1]}, {bottom, p[3]})
              : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                sd, w_any, dd, strides, dil, {top, p[1]}, {bottom, p[3]});
      dnnl::convolution_forward::primitive_desc pd(cd, a, impl.engine);
      std::unordered_map<int, memory> args;
      args[DNNL_ARG_SRC] = bind_at(sd, src, band_offset(x, lo));
      // Each band has its own primitive and may prefer its own weight layout, so the packed
      // weights are asked for with that band's description.
      args[DNNL_ARG_WEIGHTS] = impl.packed_weights(n.in[1], w, plain_desc(wdims), pd.weights_desc());
      if (has_bias) {
        const Tensor& bt = constant(n.in[2]);
        if (bt.count() != oc) throw Unsupported("Conv bias size");
        args[DNNL_ARG_BIAS] = impl.fixed_memory(n.in[2], bt);
      }
      // The destination begins at the band's first row in the shared output. Bands cover separate
      // rows, so the chunks of this one step never write the same place.
      args[DNNL_ARG_DST] = bind_at(dd, dst, band_offset(y, r0));
      add_chunk(step, dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
    }
    prog.steps.push_back(std::move(step));
    return false;
  }
  // With the layouts left open, the library picks the ones it is fastest with. weighted_args takes
  // the finished choice from `pd`, so the description has to come first.
  auto desc =
      has_bias
          ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                            src_any, w_any, bias_md, dst_any, strides, dil, pl, pr)
          : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                            src_any, w_any, dst_any, strides, dil, pl, pr);
  dnnl::convolution_forward::primitive_desc pd(desc, a, impl.engine);
  add_step(dnnl::convolution_forward(pd), weighted_args(n, pd, w, plain_desc(wdims), oc, out), pd.scratchpad_desc());
  return false;
}

// Works out the output shape from whichever of scales or sizes is given, and refuses whatever
// plain replication cannot do. With two inputs the second holds the scales; with more, the search
// starts at the third, past the region input.
auto Executor::Impl::Builder::resized_dims(const Node& n) -> Dims {
  const Dims x = dims_of(n.in[0]);
  if (x.size() != 4) throw Unsupported("Resize other than 2-D");
  Dims y = x;
  const std::size_t first = n.in.size() == 2 ? 1 : 2;
  bool done = false;
  for (std::size_t k = first; k < n.in.size() && !done; ++k) {
    // An omitted input has an empty name, and a scales input may be present with no values when
    // sizes are given instead. Both are passed over; the first tensor with values decides.
    if (n.in[k].empty()) continue;
    const Tensor& t = constant(n.in[k]);
    if (t.count() == 0) continue;
    if (t.count() != 4) throw Unsupported("Resize scales");
    for (std::size_t a = 0; a < 4; ++a) {
      // Float values count as factors only in the scales' place, and 20 rows times 2.0 give 40.
      // Integer values are taken as the finished sizes.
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
  // Going from 20 to 40 passes; 20 to 50 is refused because of the remainder, and 20 to 10 because
  // it shrinks.
  for (std::size_t a = 2; a < 4; ++a)
    if (y[a] < x[a] || y[a] % x[a] != 0) throw Unsupported("Resize by a factor that is not whole");
  return y;
}

// Decides whether `reader` can take the resize's input directly, and if so records the resize
// instead of compiling it. On false nothing was recorded, and the resize has to be compiled as
// usual. A shape resized_dims refuses throws from here as well.
auto Executor::Impl::Builder::defer_resize(const Node& n, const Node& reader) -> bool {
  const Dims y = resized_dims(n);
  const Dims x = dims_of(n.in[0]);
  if (deferred.count(n.in[0]) || banded(n.in[0]) || u8_scale.count(n.in[0]) || !plain(n.in[0])) return false;
  const Val& v = get(n.in[0]);
  // Eight channels or more are beyond the own convolution kernel, and a fixed value is not
  // accepted as the stored source.
  if (v.home == Home::Fixed || x[1] >= 8) return false;
  // The resize writes nothing: its reader takes the input's rows where they are.
  const auto defer = [&] {
    // The value gets the resized shape, so dims_of answers as if it had been written, but it holds
    // no data. Code about to read memory has to look in `deferred` first or call materialize.
    Val r;
    r.md = plain_desc(y);
    r.home = Home::Fixed;  // no memory of its own
    vals[n.out[0]] = r;
    deferred[n.out[0]] = {&n, {n.in[0]}, static_cast<int>(y[2] / x[2]), static_cast<int>(y[3] / x[3])};
    return true;
  };
  if ((reader.op == "Add" || reader.op == "Mul") && reader.in.size() == 2 && reader.in[0] != reader.in[1]) {
    // A sum (or a product) with a plain value of the resized shape made
    // before: it reads the input where it is (repeated_terms).
    const std::string& other = reader.in[0] == n.out[0] ? reader.in[1] : reader.in[0];
    // The other term must exist by now, since the joint step reads both. It must match the resized
    // shape exactly, because repeated_terms walks both row by row without broadcasting and does
    // not check this itself.
    const auto o = vals.find(other);
    if (o == vals.end() || o->second.home == Home::Fixed || o->second.banded || deferred.count(other) ||
        u8_scale.count(other) || !plain(other) || o->second.md.dims() != y)
      return false;
    return defer();
  }
  // The resized value may be the convolution's data input only, and only once; as weights or bias
  // too, it would have to exist in memory.
  if (reader.op != "Conv" || reader.in.empty() || reader.in[0] != n.out[0] ||
      std::count(reader.in.begin(), reader.in.end(), n.out[0]) != 1)
    return false;
  // These match the limits under which conv() picks the own kernel. A reader that ended up with
  // the library could not read the stored rows.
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
  // Adding +0 to -0 gives +0. With a bias of -0, the sign of the result would tell whether a tap
  // on a pad was added or skipped, so such a bias keeps the resize written out.
  if (reader.in.size() > 2 && !reader.in[2].empty()) {
    const auto b = impl.graph.constants.find(reader.in[2]);
    if (b == impl.graph.constants.end() || b->second->type != 1) return false;
    for (const float q : b->second->f)
      if (q == 0.f && std::signbit(q)) return false;
  }
  return defer();
}

// Writes the enlarged value out, either band by band with pixel copies or through the library's
// nearest resampling. Reached only for shapes resized_dims accepts.
auto Executor::Impl::Builder::resize(const Node& n) -> void {
  const Dims x = dims_of(n.in[0]);
  const Dims y = resized_dims(n);
  if (banded(n.in[0])) {
    // Nearest by whole factors: every output pixel is a copy of one input pixel.
    const memory in = get(n.in[0]).mem, o = fresh_banded(n.out[0], y).mem;
    const std::size_t fy = static_cast<std::size_t>(y[2] / x[2]), fx = static_cast<std::size_t>(y[3] / x[3]);
    const std::size_t c = static_cast<std::size_t>(x[1]), w = static_cast<std::size_t>(x[3]),
                      ow = static_cast<std::size_t>(y[3]);
    Step step;
    const int count = band_count(y[2]);
    for (int k = 0; k < count; ++k) {
      const auto [r0, r1] = band(y[2], count, k);
      step.chunks.push_back(
          {dnnl::primitive(), {}, [=, r0 = static_cast<std::size_t>(r0), r1 = static_cast<std::size_t>(r1)] {
             const auto* from = static_cast<const float*>(in.get_data_handle());
             auto* to = static_cast<float*>(o.get_data_handle());
             for (std::size_t r = r0; r < r1; ++r) {
               // Division comes first: with a factor of 2, output rows 6 and 7 both start from
               // input row 3. Columns work the same way in the loop below, one pixel of c floats
               // at a time.
               const float* srow = from + r / fy * w * c;
               float* drow = to + r * ow * c;
               for (std::size_t px = 0; px < ow; ++px) copy_pixel(drow + px * c, srow + px / fx * c, c);
             }
           }});
      const std::size_t in_row = w * c * sizeof(float), out_row = ow * c * sizeof(float);
      // Byte ranges this chunk reads (false) and writes (true). The last input row is found from
      // r1 - 1: output rows 4 to 7 at factor 2 read input rows 2 and 3, so the range ends after
      // row 3.
      step.chunks.back().touches = {
          {in, static_cast<std::size_t>(r0) / fy * in_row, (static_cast<std::size_t>(r1) - 1) / fy * in_row + in_row,
           false},
          {o, static_cast<std::size_t>(r0) * out_row, static_cast<std::size_t>(r1) * out_row, true}};
    }
    prog.steps.push_back(std::move(step));
    return;
  }
  Val& src = get(n.in[0]);
  dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::resampling_nearest, src.md,
                                      memory::desc(y, kF32, Tag::any));
  dnnl::resampling_forward::primitive_desc pd(desc, attr(), impl.engine);
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, as_layout(n.in[0], pd.src_desc())}};
  args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
  add_step(dnnl::resampling_forward(pd), std::move(args), pd.scratchpad_desc());
}

// Compiles a ConvTranspose through the library, in bands of rows when the input is banded and the
// conditions below hold, otherwise as one primitive over the whole value.
auto Executor::Impl::Builder::conv_transpose(const Node& n, const std::string& out, bool relu) -> void {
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
  // The inverse of the convolution's size: 16 rows, stride 2, padding 1 and 1 and four taps give
  // 15 * 2 - 2 + 3 + 1 = 32.
  const std::int64_t oh = (x[2] - 1) * s[0] - p[0] - p[2] + (kh - 1) * d[0] + 1;
  const std::int64_t ow = (x[3] - 1) * s[1] - p[1] - p[3] + (kw - 1) * d[1] + 1;
  if (oh < 1 || ow < 1) throw Unsupported("ConvTranspose output is empty");
  const bool has_bias = n.in.size() > 2 && !n.in[2].empty();
  // The file keeps each group's weights input channel first (icg x ocg x kh x kw).
  const Dims wdims = group > 1 ? Dims{group, ocg, icg, kh, kw} : Dims{oc, icg, kh, kw};
  // The dimensions are named output first, as the library wants, while the tag says that memory
  // runs input first. The reorder into the packed layout then does the transposing.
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
    // Never more bands than stride-sized groups of rows, so that no band is empty. With 33 output
    // rows and stride 2 there are 17 groups, the last holding a single row.
    const int count = std::min<int>(band_count(phases * s[0]), static_cast<int>(phases));
    for (int k = 0; k < count; ++k) {
      // With stride 2, four taps and padding 1, input row i adds to output rows 2i - 1 to 2i + 2.
      // Output rows 8 to 15 therefore need input rows 3 to 8. Row 3 starts at output row 5, three
      // above the band, which becomes the band's top padding.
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
  auto desc =
      has_bias
          ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                              src_any, w_any, bias_md, dst_any, strides, dil, pl, pr)
          : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                              src_any, w_any, dst_any, strides, dil, pl, pr);
  // The ReLU goes into the primitive's attributes, so no step of its own follows.
  dnnl::deconvolution_forward::primitive_desc pd(desc, attr(relu), impl.engine);
  add_step(dnnl::deconvolution_forward(pd), weighted_args(n, pd, w, user_w, oc, out), pd.scratchpad_desc());
}

}  // namespace zorvela::onnx::detail
