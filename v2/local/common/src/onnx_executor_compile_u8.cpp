// Layers kept as 8-bit values between them: u8 inputs, s8 weights.
#include "common/onnx_first_layer.h"
#include "onnx_executor_compile.h"

namespace zorvela::onnx::detail {

namespace {

// On AVX-512 VNNI oneDNN puts its brgemm kernels first, which on layers of
// up to 24 input channels took 1.05-1.4 times its direct 8-bit kernel's
// time on one thread (16 to 24 channels at stride 2 the most; from 32 on the
// two are within a few percent): such layers take the direct kernel where
// oneDNN offers it for them.
constexpr std::int64_t kNarrowChannels = 24;

// Takes oneDNN's first choice of kernel, except when the layer has at most kNarrowChannels input
// channels and that choice is the VNNI brgemm kernel; then it looks through the alternatives for a
// direct 8-bit one. The rfind(..., 0) == 0 tests are prefix matches on the implementation's name.
dnnl::convolution_forward::primitive_desc u8_conv_pd(const dnnl::convolution_forward::desc& d,
                                                     const dnnl::primitive_attr& a, const dnnl::engine& engine,
                                                     std::int64_t channels) {
  dnnl::convolution_forward::primitive_desc pd(d, a, engine);
  if (channels > kNarrowChannels || std::string(pd.impl_info_str()).rfind("brgconv:avx512_core_vnni", 0) != 0)
    return pd;
  // The search moves through a second descriptor, because next_impl() changes the one it is called
  // on. pd still holds the first choice if no name starts with "jit_int8:".
  dnnl::convolution_forward::primitive_desc walk(d, a, engine);
  do {
    if (std::string(walk.impl_info_str()).rfind("jit_int8:", 0) == 0) return walk;
  } while (walk.next_impl());
  return pd;
}

}  // namespace

auto Executor::Impl::Builder::find_weight_grid(const Tensor& w, int axis) -> std::vector<float> {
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
            // Both layouts are visited channel by channel through one callback. With axis 1 and
            // dims {2, 3, 1, 1}, o = 1 and c = 2 give (1 * 3 + 2) * 1 = 5, the last weight.
            const std::int64_t at = axis == 0 ? (c * middle + m) * inner + k : (o * channels + c) * inner + k;
            f(c, w.f[static_cast<std::size_t>(at)]);
          }
  };
  each([&](std::int64_t c, float v) {
    scale[static_cast<std::size_t>(c)] = std::max(scale[static_cast<std::size_t>(c)], std::abs(v));
  });
  for (auto& v : scale) {
    if (!std::isfinite(v)) return {};
    // A channel of zeros has no peak to derive a step from. It gets 1, which keeps the divisions
    // by the scale here and in the callers finite.
    v = v > 0.f ? v / 63.f : 1.f;
  }
  bool on_grid = true;
  each([&](std::int64_t c, float v) {
    const float q = v / scale[static_cast<std::size_t>(c)];
    // The tolerance is a thousandth of a step: enough for float rounding in v / scale, too little
    // for a weight that lies between two steps.
    if (std::abs(q - std::nearbyint(q)) > 1e-3f || std::abs(q) > 63.5f) on_grid = false;
  });
  if (!on_grid) return {};
  return scale;
}

// Folds a quantize and dequantize pair into one reorder from float to bytes. The bytes are stored
// under the dequantize node's output name and their step goes into u8_scale, which is where
// conv_u8() and u8_heads() look it up. With a step of 0.02, a value of 0.5 is stored as 25; values
// outside 0 to 255 steps saturate.
auto Executor::Impl::Builder::quantize_to_u8(const Node& q, const Node& dq) -> void {
  const float s = constant(q.in[1]).f.at(0);
  dnnl::primitive_attr a;
  // Mask 0 means one scale for the whole tensor. The reorder multiplies, so it is given the
  // reciprocal of the step.
  a.set_output_scales(0, {1.f / s});
  if (banded(q.in[0])) {
    const Val src = get(q.in[0]);
    const Dims x = src.md.dims();
    const Val dst = fresh_u8_banded(dq.out[0], x);
    Step step;
    // A banded value is converted in the same row bands it is stored in, one chunk of the step per
    // band. The bands' descriptors have a batch of 1.
    const int count = band_count(x[2]);
    for (int k = 0; k < count; ++k) {
      const auto [r0, r1] = band(x[2], count, k);
      const memory::desc from = band_desc(x, r1 - r0), to = u8_desc({1, x[1], r1 - r0, x[3]});
      dnnl::reorder::primitive_desc pd(impl.engine, from, impl.engine, to, a);
      // Source and destination offsets come from different helpers, because the same row lies at a
      // different place in the float bands than in the byte bands.
      add_chunk(
          step, dnnl::reorder(pd),
          {{DNNL_ARG_FROM, bind_at(from, src, band_offset(x, r0))}, {DNNL_ARG_TO, bind_at(to, dst, u8_offset(x, r0))}},
          memory::desc());
    }
    prog.steps.push_back(std::move(step));
    u8_scale[dq.out[0]] = s;
    return;
  }
  Val& src = get(q.in[0]);
  const memory::desc to = u8_desc(src.md.dims());
  dnnl::reorder::primitive_desc pd(impl.engine, src.md, impl.engine, to, a);
  // The memory handle is copied out before fresh() adds the new value, so the step does not depend
  // on the src reference afterwards.
  const memory from = src.mem;
  const Val& dst = fresh(dq.out[0], to);
  prog.steps.push_back({dnnl::reorder(pd), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, dst.mem}}});
  u8_scale[dq.out[0]] = s;
}

// Compiles a Conv or ConvTranspose over bytes. A to_scale above 0 asks for bytes with that step,
// otherwise the output is float; a non-empty sum_into asks for the result to be added to that
// value in the same step. The input must already be in u8_scale and its weights on a grid. A
// return of false means that the sum could not be fused and no step was pushed; shapes and
// attributes that are not handled throw Unsupported instead.
auto Executor::Impl::Builder::conv_u8(const Node& n, const std::string& out, bool relu, float to_scale,
                                      const std::string& sum_into) -> bool {
  const bool transposed = n.op == "ConvTranspose";
  const Tensor& w = constant(n.in[1]);
  const Val& src = get(n.in[0]);
  const Dims x = src.md.dims();
  const float in_scale = u8_scale.at(n.in[0]);
  const std::vector<float> ws = weight_grid(w, transposed ? 1 : 0);
  const std::int64_t oc = transposed ? w.dims[1] : w.dims[0], kh = w.dims[2], kw = w.dims[3];
  // ONNX stores Conv weights output channels first and ConvTranspose weights input channels first,
  // hence the swapped dims. For Conv this also turns away grouped weights, which have fewer input
  // channels than x.
  if ((transposed ? w.dims[0] : w.dims[1]) != x[1]) throw Unsupported(n.op + " channels do not match");
  const auto s = n.getints("strides", {1, 1});
  const auto p = n.getints("pads", {0, 0, 0, 0});
  if (s.size() != 2 || p.size() != 4 || n.getints("kernel_shape", {kh, kw}) != std::vector<std::int64_t>{kh, kw})
    throw Unsupported(n.op + " attributes");
  if (transposed && n.getints("output_padding", {0, 0}) != std::vector<std::int64_t>{0, 0})
    throw Unsupported("ConvTranspose with output_padding");
  // For a convolution, 224 rows with kernel 3, stride 2 and padding 1 on both sides give (224 + 2
  // - 3) / 2 + 1 = 112. For a transposed one, 56 rows with kernel 2, stride 2 and no padding give
  // 55 * 2 + 2 = 112.
  const std::int64_t oh = transposed ? (x[2] - 1) * s[0] - p[0] - p[2] + kh : (x[2] + p[0] + p[2] - kh) / s[0] + 1;
  const std::int64_t ow = transposed ? (x[3] - 1) * s[1] - p[1] - p[3] + kw : (x[3] + p[1] + p[3] - kw) / s[1] + 1;
  if (oh < 1 || ow < 1) throw Unsupported(n.op + " output is empty");
  const bool has_bias = n.in.size() > 2 && !n.in[2].empty();
  const Dims wdims{oc, x[1], kh, kw};
  const Dims y{x[0], oc, oh, ow};
  const memory::desc w_any(wdims, memory::data_type::s8, Tag::any), bias_md({oc}, kF32, Tag::x);
  // A byte output has a fixed layout. A float output leaves the layout to oneDNN, so the unbanded
  // path below allocates from pd.dst_desc() and not from this descriptor.
  const memory::desc dst_md = to_scale > 0.f ? u8_desc(y) : memory::desc(y, kF32, Tag::any);
  // ONNX lists the pads as top, left, bottom, right, while oneDNN wants the two leading ones and
  // then the two trailing ones. oneDNN counts dilation from 0, so {0, 0} is a dense kernel.
  const Dims strides{s[0], s[1]}, dil{0, 0}, pl{p[0], p[1]}, pr{p[2], p[3]};
  std::vector<float> scales(ws.size());
  // One unit of the integer sum is worth in_scale * ws[c], and dividing by to_scale turns that
  // into output steps. With 0.02, 0.01 and 0.05, a sum of 10000 stands for 2.0 and becomes byte
  // 40.
  for (std::size_t c = 0; c < ws.size(); ++c) scales[c] = in_scale * ws[c] / (to_scale > 0.f ? to_scale : 1.f);
  // oneDNN adds the bias to the sums before the output scale: in the sums' units.
  Tensor bias;
  if (has_bias) {
    bias = constant(n.in[2]);
    if (bias.count() != oc) throw Unsupported(n.op + " bias size");
    // With an input step of 0.02 and a weight step of 0.01, a bias of 0.5 becomes 2500. The
    // division works on a copy, so the model's constant stays as it was.
    for (std::size_t c = 0; c < ws.size(); ++c) bias.f[c] /= in_scale * ws[c];
  }
  dnnl::primitive_attr a = attr(relu);
  // Mask 1 << 1 selects dimension 1, the channels, so there must be one scale for each output
  // channel.
  a.set_output_scales(1 << 1, scales);
  std::vector<float> inverse(ws.size());
  // Multiplying a float weight by this gives its whole number of steps, which is what the s8
  // weights hold.
  for (std::size_t c = 0; c < ws.size(); ++c) inverse[c] = 1.f / ws[c];
  // Both kinds of layer use the logical order output, input, height, width. For ConvTranspose only
  // the tag differs, which describes ONNX's input-first storage without moving any data.
  const memory::desc user_w(wdims, kF32, transposed ? Tag::iohw : Tag::oihw);
  // The name carries in_scale because the same bias constant has other values in the sums' units
  // when the input step differs.
  const memory bias_mem = has_bias ? impl.fixed_memory(n.in[2] + "#sums " + std::to_string(in_scale), bias) : memory();
  if (!sum_into.empty()) {
    if (transposed) return false;
    const Val into = get(sum_into);
    if (into.md.dims() != y || into.md.data_type() != kF32) return false;
    // With a byte output the sum needs a result slot of its own, since the addend is float. That
    // path handles bands only when both inputs are banded or neither is.
    if (to_scale > 0.f && banded(n.in[0]) == banded(sum_into))
      return summed_to_u8(n, out, relu, to_scale, into, sum_into, has_bias, bias_mem, user_w, inverse);
    // What gets past this line has a float output and no bands, so the scales computed above
    // already give real units, the same units as the addend.
    if (into.banded || banded(n.in[0])) return false;
    // This starts from attributes without the relu, because post-ops run in the order they are
    // appended and the relu belongs after the sum. A convolution result of -3 and an addend of 5
    // must give 2; a relu applied first would give 5.
    dnnl::primitive_attr summed = attr(false);
    dnnl::post_ops po;
    po.append_sum(1.f);
    if (relu) po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
    summed.set_post_ops(po);
    summed.set_output_scales(1 << 1, scales);
    auto desc =
        has_bias
            ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                              src.md, w_any, bias_md, into.md, strides, dil, pl, pr)
            : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                              src.md, w_any, into.md, strides, dil, pl, pr);
    dnnl::convolution_forward::primitive_desc pd;
    // oneDNN throws when it has no kernel for this combination of types, layout and post-ops. That
    // is an ordinary outcome here, and the caller hears of it through false.
    try {
      pd = dnnl::convolution_forward::primitive_desc(desc, summed, impl.engine);
    } catch (const dnnl::error&) {
      return false;
    }
    // The destination is the addend's own memory: the sum post-op reads what is there and
    // overwrites it with the total.
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src.mem}, {DNNL_ARG_DST, into.mem}};
    args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, pd.weights_desc(), inverse);
    if (has_bias) args[DNNL_ARG_BIAS] = bias_mem;
    add_step(dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
    // The sum lives on in the addend's slot: released under its own name only.
    vals[out] = into;
    released.insert(sum_into);
    return true;
  }
  // Recorded for byte outputs only; this entry is how a later layer knows the step of its input.
  if (to_scale > 0.f) u8_scale[out] = to_scale;
  // One band's step: its input rows from `lo`, its output rows from `r0`.
  const auto add_band = [&](Step& step, const auto& pd, const memory::desc& sd, const Val& in, std::int64_t lo,
                            const memory::desc& dd, const Val& dst, const Dims& yd, std::int64_t r0) {
    using Primitive =
        std::conditional_t<std::is_same_v<std::decay_t<decltype(pd)>, dnnl::convolution_forward::primitive_desc>,
                           dnnl::convolution_forward, dnnl::deconvolution_forward>;
    std::unordered_map<int, memory> band_args;
    band_args[DNNL_ARG_SRC] = bind_at(sd, in, u8_offset(x, lo));
    // The weights are requested for each band's own primitive, since bands of different heights or
    // padding may settle on different packed layouts.
    band_args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, pd.weights_desc(), inverse);
    if (has_bias) band_args[DNNL_ARG_BIAS] = bias_mem;
    band_args[DNNL_ARG_DST] = bind_at(dd, dst, to_scale > 0.f ? u8_offset(yd, r0) : band_offset(yd, r0));
    add_chunk(step, Primitive(pd), std::move(band_args), pd.scratchpad_desc());
  };
  if (!transposed && banded(n.in[0])) {
    // Each band reads the input rows its output rows need, the padding
    // only where it meets the edge: the same integer sums as the whole layer.
    const Val in = get(n.in[0]);
    // One slot holds the whole output, and each band writes its own rows of it.
    const Val dst = to_scale > 0.f ? fresh_u8_banded(out, {1, oc, oh, ow}) : fresh_banded(out, {1, oc, oh, ow});
    const Dims yd{1, oc, oh, ow};
    Step step;
    const int count = band_count(oh);
    for (int k = 0; k < count; ++k) {
      // With kernel 3, stride 2 and top padding 1, output rows 8 to 15 read input rows 15 to 31,
      // so neighbouring bands overlap in what they read but not in what they write.
      const auto [r0, r1, lo, hi, top, bottom] = conv_band(oh, count, k, s[0], p[0], kh, x[2]);
      // Such a band would have a source of no rows, which cannot be given to the convolution.
      if (hi <= lo) throw Unsupported("a band of rows that reads only padding");
      const memory::desc sd = u8_desc({1, x[1], hi - lo, x[3]});
      const memory::desc dd = to_scale > 0.f ? u8_desc({1, oc, r1 - r0, ow}) : band_desc(yd, r1 - r0);
      auto cd =
          has_bias
              ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                sd, w_any, bias_md, dd, strides, dil, {top, p[1]}, {bottom, p[3]})
              : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                sd, w_any, dd, strides, dil, {top, p[1]}, {bottom, p[3]});
      add_band(step, u8_conv_pd(cd, a, impl.engine, x[1]), sd, in, lo, dd, dst, yd, r0);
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
    // Output rows are grouped by stride, rounded up: 113 rows at stride 2 make 57 groups. The
    // number of bands is capped at the number of groups, so that no band is left without one.
    const std::int64_t phases = (oh + s[0] - 1) / s[0];
    const int count = std::min<int>(band_count(phases * s[0]), static_cast<int>(phases));
    for (int k = 0; k < count; ++k) {
      const auto [r0, r1, lo, hi, top, bottom] = transposed_band(phases, count, k, s[0], p[0], kh, oh, x[2]);
      const memory::desc sd = u8_desc({1, x[1], hi - lo, x[3]});
      const memory::desc dd = to_scale > 0.f ? u8_desc({1, oc, r1 - r0, ow}) : band_desc(yd, r1 - r0);
      const Dims band_pl{top, p[1]}, band_pr{bottom, p[3]};
      auto cd = has_bias ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                             dnnl::algorithm::deconvolution_direct, sd, w_any, bias_md,
                                                             dd, strides, dil, band_pl, band_pr)
                         : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                             dnnl::algorithm::deconvolution_direct, sd, w_any, dd,
                                                             strides, dil, band_pl, band_pr);
      add_band(step, dnnl::deconvolution_forward::primitive_desc(cd, a, impl.engine), sd, in, lo, dd, dst, yd, r0);
    }
    prog.steps.push_back(std::move(step));
    return true;
  }
  // A first layer over three channels of bytes: the executor's own kernel
  // (the same bytes out as oneDNN's), which the views of a frame can also
  // run on the frame itself (see first_layer()).
  if (!transposed && to_scale > 0.f && x[1] == 3 && kh == 3 && kw == 3 && s[0] == 2 && s[1] == 2 &&
      p == std::vector<std::int64_t>{1, 1, 1, 1} && src.md == u8_desc(x)) {
    // The plan can come back null, in which case the layer goes on to oneDNN below. The relu is
    // not passed on, because a byte output cannot go below 0 anyway.
    std::shared_ptr<const U8Stem> stem =
        plan_u8_stem(w.f.data(), ws, has_bias ? bias.f.data() : nullptr, static_cast<int>(oc), scales);
    if (stem) {
      // Only a layer that reads the network's input directly is published as the first layer,
      // together with its output name and step.
      if (src.home == Home::Input) {
        impl.first_layer = stem;
        impl.first_layer_out = out;
        impl.first_layer_scale = to_scale;
      }
      const memory from = src.mem;
      const memory to = fresh(out, u8_desc(y)).mem;
      const int items = static_cast<int>(x[0]), height = static_cast<int>(x[2]), width = static_cast<int>(x[3]);
      const int rows = static_cast<int>(oh), cols = static_cast<int>(ow);
      Step step;
      // The closure owns what it needs: a share of the kernel, the two memory handles and the
      // sizes by value. The data pointers are fetched on each run, not while compiling.
      step.plain = [stem, from, to, items, height, width, rows, cols](const Spread& spread) {
        const auto* in = static_cast<const std::uint8_t*>(from.get_data_handle());
        auto* o = static_cast<std::uint8_t*>(to.get_data_handle());
        const std::size_t in_step = static_cast<std::size_t>(width) * 3,
                          out_step = static_cast<std::size_t>(cols) * stem->oc;
        constexpr int kRows = 8;
        // Work is split into tasks of eight output rows, numbered across the batch. With 112 rows
        // there are 14 tasks per item, so task 15 is item 1 starting at row 8.
        const int per_item = (rows + kRows - 1) / kRows;
        spread(items * per_item, task_range([&](int begin, int end) {
                 for (int t = begin; t < end; ++t) {
                   const int item = t / per_item, y0 = t % per_item * kRows;
                   stem->run(in + static_cast<std::size_t>(item) * height * in_step, in_step, height, width,
                             o + static_cast<std::size_t>(item) * rows * out_step, out_step, y0, y0 + kRows, 0, cols);
                 }
               }));
      };
      prog.steps.push_back(std::move(step));
      return true;
    }
  }
  std::unordered_map<int, memory> args;
  dnnl::primitive prim;
  // The two branches have primitive descriptors of different types, so the weights layout and
  // scratchpad they need are carried out through these for the shared code after them.
  memory::desc want_w, scratch;
  if (transposed) {
    auto desc = has_bias ? dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                             dnnl::algorithm::deconvolution_direct, src.md, w_any,
                                                             bias_md, dst_md, strides, dil, pl, pr)
                         : dnnl::deconvolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                             dnnl::algorithm::deconvolution_direct, src.md, w_any,
                                                             dst_md, strides, dil, pl, pr);
    dnnl::deconvolution_forward::primitive_desc pd(desc, a, impl.engine);
    want_w = pd.weights_desc();
    scratch = pd.scratchpad_desc();
    prim = dnnl::deconvolution_forward(pd);
    args[DNNL_ARG_DST] = fresh(out, pd.dst_desc()).mem;
  } else {
    auto desc =
        has_bias
            ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                              src.md, w_any, bias_md, dst_md, strides, dil, pl, pr)
            : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                              src.md, w_any, dst_md, strides, dil, pl, pr);
    const dnnl::convolution_forward::primitive_desc pd = u8_conv_pd(desc, a, impl.engine, x[1]);
    want_w = pd.weights_desc();
    scratch = pd.scratchpad_desc();
    prim = dnnl::convolution_forward(pd);
    args[DNNL_ARG_DST] = fresh(out, pd.dst_desc()).mem;
  }
  // The source is looked up again, since fresh() has added a value after src was taken.
  args[DNNL_ARG_SRC] = get(n.in[0]).mem;
  args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, want_w, inverse);
  if (has_bias) args[DNNL_ARG_BIAS] = bias_mem;
  add_step(std::move(prim), std::move(args), scratch);
  return true;
}

// Runs several 1x1 convolutions over the same byte input as a single one, then copies each head's
// channels out to its model output. The list must not be empty, and the input name is taken from
// the first head alone, so all heads must read that value. The joint result is float, pixel by
// pixel, and lives only until the copies are done.
auto Executor::Impl::Builder::u8_heads(const std::vector<std::pair<const Node*, int>>& heads) -> void {
  const std::string& input = heads[0].first->in[0];
  const Val src = get(input);
  const Dims x = src.md.dims();
  const float in_scale = u8_scale.at(input);
  std::int64_t oc = 0;
  // The joint result and its weights need a name of their own, built from the names of the heads'
  // weights.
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
    // Output channels are the outermost dimension of the weights, so appending one head's data
    // after another's is a concatenation along the channels.
    weights.f.insert(weights.f.end(), w.f.begin(), w.f.end());
    const bool has_bias = m->in.size() > 2 && !m->in[2].empty();
    Tensor b = has_bias ? constant(m->in[2]) : Tensor{};
    if (has_bias && b.count() != w.dims[0]) throw Unsupported("Conv bias size");
    for (std::size_t c = 0; c < ws.size(); ++c) {
      scales.push_back(in_scale * ws[c]);
      inverse.push_back(1.f / ws[c]);
      // The joint layer has a bias for every channel, so a head without one contributes zeros.
      bias.f.push_back(has_bias ? b.f[c] / (in_scale * ws[c]) : 0.f);
    }
  }
  // Whole blocks of eight channels, the last filled with zero weights: a
  // part block's pixels are stored lane by lane.
  const std::int64_t heads_oc = oc;
  // Heads of 4, 1 and 10 channels make 15, rounded up to 16.
  oc = (oc + 7) / 8 * 8;
  weights.f.resize(static_cast<std::size_t>(oc * x[1]), 0.f);
  weights.dims[0] = bias.dims[0] = oc;
  // Filler channels get a scale and an inverse of 1 and a bias of 0, so that with their zero
  // weights they come out as plain zeros.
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
  args[DNNL_ARG_WEIGHTS] =
      impl.packed_s8_weights(key, weights, memory::desc(wdims, kF32, Tag::oihw), pd.weights_desc(), inverse);
  args[DNNL_ARG_BIAS] = impl.fixed_memory(key + " bias " + std::to_string(in_scale), bias);
  add_step(dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
  std::int64_t first = 0;
  for (const auto& [m, o] : heads) {
    const std::int64_t count = constant(m->in[1]).dims[0];
    const Dims d{x[0], count, x[2], x[3]};
    // The descriptor already contains the offset of the head's first channel, which is why the
    // binding below uses offset 0. The copy goes from interleaved channels to the plain layout of
    // the output.
    const memory::desc part = all.md.submemory_desc(d, {0, first, 0, 0}), dst = plain_desc(d);
    dnnl::reorder::primitive_desc rpd(impl.engine, part, impl.engine, dst);
    prog.steps.push_back(
        {dnnl::reorder(rpd), {{DNNL_ARG_FROM, bind_at(part, all, 0)}, {DNNL_ARG_TO, bind(dst, Home::Output, o)}}});
    prog.output_dims[static_cast<std::size_t>(o)] = d;
    // The size of one batch item in bytes; the max() avoids dividing by zero for an empty batch.
    prog.output_item_bytes[static_cast<std::size_t>(o)] =
        dst.get_size() / static_cast<std::size_t>(std::max<std::int64_t>(1, x[0]));
    // For heads of 4, 1 and 10 channels the slices start at 0, 4 and 5. The filler channels lie
    // past the last slice and are not copied.
    first += count;
  }
  if (first != heads_oc) throw Unsupported("heads' channels");
  // The joint buffer may be given up only now that every copy reading it is in the program.
  release(key);
}

// Fuses convolution, float addend, optional relu and the conversion to bytes into one step with a
// slot of its own. conv_u8() has already checked that the layer is not transposed, that the addend
// is float with the output's shape, and that both inputs are banded or neither is. On false no
// step has been pushed and the addend has not been released.
auto Executor::Impl::Builder::summed_to_u8(const Node& n, const std::string& out, bool relu, float to_scale,
                                           const Val& into, const std::string& sum_into, bool has_bias,
                                           const memory& bias_mem, const memory::desc& user_w,
                                           const std::vector<float>& inverse) -> bool {
  const Tensor& w = constant(n.in[1]);
  const Val& src = get(n.in[0]);
  const float in_scale = u8_scale.at(n.in[0]);
  const std::vector<float> ws = weight_grid(w, 0);
  const Dims y = into.md.dims(), wdims{w.dims[0], src.md.dims()[1], w.dims[2], w.dims[3]};
  const auto s = n.getints("strides", {1, 1});
  const auto p = n.getints("pads", {0, 0, 0, 0});
  std::vector<float> scales(ws.size());
  // Unlike in conv_u8(), to_scale is left out: the addend is in real units, so the convolution
  // must be too when they meet. A sum worth 2.0 and an addend of 1.0 make 3.0, and the last
  // post-op turns that into byte 60 for a step of 0.05.
  for (std::size_t c = 0; c < ws.size(); ++c) scales[c] = in_scale * ws[c];
  dnnl::primitive_attr a = attr(false);
  dnnl::post_ops po;
  // A binary post-op takes the addend as a separate argument; a sum post-op would read it from the
  // destination, which here holds bytes.
  po.append_binary(dnnl::algorithm::binary_add, into.md);
  if (relu) po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
  po.append_eltwise(1.f, dnnl::algorithm::eltwise_linear, 1.f / to_scale, 0.f);
  a.set_post_ops(po);
  a.set_output_scales(1 << 1, scales);
  const memory::desc w_any(wdims, memory::data_type::s8, Tag::any), bias_md({w.dims[0]}, kF32, Tag::x),
      dst_md = u8_desc(y);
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
      const memory::desc sd = u8_desc({1, x[1], hi - lo, x[3]}), dd = u8_desc({1, oc, r1 - r0, ow}),
                         ad = band_desc(y, r1 - r0);
      // The attributes are rebuilt for each band, because the binary post-op describes the
      // addend's shape and that changes with the band's height.
      dnnl::primitive_attr band_attr = attr(false);
      dnnl::post_ops band_po;
      band_po.append_binary(dnnl::algorithm::binary_add, ad);
      if (relu) band_po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
      band_po.append_eltwise(1.f, dnnl::algorithm::eltwise_linear, 1.f / to_scale, 0.f);
      band_attr.set_post_ops(band_po);
      band_attr.set_output_scales(1 << 1, scales);
      auto cd =
          has_bias
              ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                sd, w_any, bias_md, dd, strides, dil, {top, p[1]}, {bottom, p[3]})
              : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                sd, w_any, dd, strides, dil, {top, p[1]}, {bottom, p[3]});
      dnnl::convolution_forward::primitive_desc pd;
      try {
        pd = dnnl::convolution_forward::primitive_desc(cd, band_attr, impl.engine);
      } catch (const dnnl::error&) {
        return false;
      }
      // The same condition as for the unbanded layer below, checked for each band since each picks
      // its own kernel.
      if (std::string(pd.impl_info_str()).rfind("jit", 0) != 0) return false;
      std::unordered_map<int, memory> band_args;
      band_args[DNNL_ARG_SRC] = bind_at(sd, src, u8_offset(x, lo));
      // The index 0 refers to the position of the binary add among the post-ops, so it must remain
      // the first one appended.
      band_args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1] = bind_at(ad, into, band_offset(y, r0));
      band_args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, pd.weights_desc(), inverse);
      if (has_bias) band_args[DNNL_ARG_BIAS] = bias_mem;
      band_args[DNNL_ARG_DST] = bind_at(dd, dst, u8_offset(y, r0));
      add_chunk(step, dnnl::convolution_forward(pd), std::move(band_args), pd.scratchpad_desc());
    }
    // The step joins the program only once every band has an accepted kernel, so a refusal halfway
    // leaves no partial layer behind.
    prog.steps.push_back(std::move(step));
    u8_scale[out] = to_scale;
    release(sum_into);
    return true;
  }
  auto desc =
      has_bias
          ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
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
  std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src.mem},
                                       {DNNL_ARG_ATTR_MULTIPLE_POST_OP(0) | DNNL_ARG_SRC_1, into.mem}};
  args[DNNL_ARG_WEIGHTS] = impl.packed_s8_weights(n.in[1], w, user_w, pd.weights_desc(), inverse);
  if (has_bias) args[DNNL_ARG_BIAS] = bias_mem;
  // The output slot is created only after the kernel has been accepted.
  args[DNNL_ARG_DST] = fresh(out, dst_md).mem;
  add_step(dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
  u8_scale[out] = to_scale;
  // The addend's last reader was the sum, which this step is.
  release(sum_into);
  return true;
}

}  // namespace zorvela::onnx::detail
