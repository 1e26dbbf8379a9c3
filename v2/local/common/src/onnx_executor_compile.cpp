#include "onnx_executor_compile.h"

namespace zorvela::onnx::detail {

auto Executor::Impl::Builder::band_input(const std::string& name) -> void {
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
    add_chunk(step, dnnl::reorder(pd),
              {{DNNL_ARG_FROM, bind_at(from, in, 0)}, {DNNL_ARG_TO, bind_at(to, out, band_offset(d, r0))}},
              memory::desc());
  }
  prog.steps.push_back(std::move(step));
}

auto Executor::Impl::Builder::band_output(const Val& v, int output) -> void {
  const Dims d = v.md.dims();
  const memory::desc whole = plain_desc(d);
  Step step;
  const int count = band_count(d[2]);
  for (int k = 0; k < count; ++k) {
    const auto [r0, r1] = band(d[2], count, k);
    const memory::desc from = band_desc(d, r1 - r0);
    const memory::desc to = whole.submemory_desc({1, d[1], r1 - r0, d[3]}, {0, 0, r0, 0});
    dnnl::reorder::primitive_desc pd(impl.engine, from, impl.engine, to);
    add_chunk(step, dnnl::reorder(pd),
              {{DNNL_ARG_FROM, bind_at(from, v, band_offset(d, r0))}, {DNNL_ARG_TO, bind(to, Home::Output, output)}},
              memory::desc());
  }
  prog.steps.push_back(std::move(step));
}

auto Executor::Impl::Builder::take_slot(std::size_t bytes) -> int {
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

auto Executor::Impl::Builder::fresh(const std::string& name, const memory::desc& md) -> Val& {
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

auto Executor::Impl::Builder::joined_in_place(const Node& n) -> bool {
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

auto Executor::Impl::Builder::defer_concat(const Node& n, const std::vector<const Node*>& readers) -> bool {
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

memory Executor::Impl::fixed_memory(const std::string& name, const Tensor& t) {
  auto it = fixed.find(name);
  if (it != fixed.end()) return it->second;
  if (t.type != 1) throw Unsupported("integer tensor used as data: " + name);
  memory mem(plain_desc(Dims(t.dims.begin(), t.dims.end())), engine);
  std::memcpy(mem.get_data_handle(), t.f.data(), t.f.size() * sizeof(float));
  return fixed[name] = mem;
}

memory Executor::Impl::packed_weights(const std::string& name, const Tensor& t, const memory::desc& user,
                                      const memory::desc& want) {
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
          graph.constants.count(name) ||
          std::find(graph.inputs.begin(), graph.inputs.end(), name) != graph.inputs.end() || parts.count(name)) {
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

// One compile: the inputs bound, every value's readers counted, a bytes
// input's rounding taken as read, each node built (with the nodes it takes
// in the same pass), the outputs written out, and the arena laid out.
struct Executor::Impl::Compilation {
  Impl& impl;
  const Graph& graph;
  Program& prog;
  const int bands;
  const bool bytes;
  Builder b;
  // Last use of every value, so its slot goes back once nothing reads it.
  std::map<std::string, std::size_t> last_use;
  std::map<std::string, int> readers;
  const std::set<std::string> outputs;
  std::vector<bool> skip;

  Compilation(Impl& i, Program& p, const std::vector<Dims>& input_dims, int band_count, const Placements* placements)
      : impl(i),
        graph(i.graph),
        prog(p),
        bands(band_count),
        bytes(input_dims.size() == i.graph.inputs.size() + 1 && input_dims.back() == kBytesInput),
        b{i, p, {}, {}, 0, {}, {}, {}, {}, {}},
        outputs(i.graph.outputs.begin(), i.graph.outputs.end()),
        skip(i.graph.nodes.size(), false) {
    b.placements = placements;
  }

  std::size_t none() const { return graph.nodes.size(); }

  void bind_inputs(const std::vector<Dims>& input_dims) {
    for (std::size_t k = 0; k < graph.inputs.size(); ++k) {
      Impl::Val v;
      // Bytes are channels-last u8, row after row: a band of rows is a dense tensor too.
      v.md = bytes ? memory::desc(input_dims[k], memory::data_type::u8, Tag::nhwc) : plain_desc(input_dims[k]);
      v.banded = bytes && bands > 1;
      v.home = Home::Input;
      v.index = static_cast<int>(k);
      v.mem = b.bind(v.md, Home::Input, v.index);
      b.vals[graph.inputs[k]] = v;
      prog.input_item_bytes.push_back(v.md.get_size() / static_cast<std::size_t>(input_dims[k][0]));
      if (!bytes && bands > 1 && input_dims[k].size() == 4 && input_dims[k][0] == 1) b.band_input(graph.inputs[k]);
    }
  }

  void count_uses() {
    for (std::size_t k = 0; k < graph.nodes.size(); ++k)
      for (const auto& name : graph.nodes[k].in) {
        last_use[name] = k;
        ++readers[name];
      }
  }

  // The DequantizeLinear that alone reads QuantizeLinear `q`'s output (none: the node count).
  std::size_t pair_of(std::size_t q) {
    const std::string& name = graph.nodes[q].out[0];
    if (graph.nodes[q].op != "QuantizeLinear" || readers[name] != 1 || outputs.count(name)) return graph.nodes.size();
    for (std::size_t j = q + 1; j < graph.nodes.size(); ++j) {
      const auto& m = graph.nodes[j];
      if (std::find(m.in.begin(), m.in.end(), name) == m.in.end()) continue;
      return m.op == "DequantizeLinear" && m.in[0] == name ? j : graph.nodes.size();
    }
    return graph.nodes.size();
  }

  // The input's one reader rounds it to u8 at 1/255: the bytes are that rounding's result.
  void bytes_input(const std::vector<Dims>& input_dims) {
    if (impl.u8_input_scale > 0.f) {
      b.u8_scale[graph.inputs[0]] = impl.u8_input_scale;
      return;
    }
    if (graph.inputs.size() != 1 || input_dims[0].size() != 4 || readers[graph.inputs[0]] != 1)
      throw Unsupported("bytes for an input other than one read once");
    std::size_t q = 0;
    while (q < graph.nodes.size() &&
           std::find(graph.nodes[q].in.begin(), graph.nodes[q].in.end(), graph.inputs[0]) == graph.nodes[q].in.end())
      ++q;
    const std::size_t dq = q < graph.nodes.size() ? pair_of(q) : graph.nodes.size();
    if (dq == graph.nodes.size() || graph.nodes[q].in[0] != graph.inputs[0] ||
        !b.u8_pair(graph.nodes[q], graph.nodes[dq], graph.nodes, outputs))
      throw Unsupported("bytes for an input not rounded to u8 first");
    const float s = b.constant(graph.nodes[q].in[1]).f.at(0);
    if (std::abs(s * 255.f - 1.f) > 1e-6f) throw Unsupported("bytes for an input rounded at another scale than 1/255");
    b.vals[graph.nodes[dq].out[0]] = b.vals.at(graph.inputs[0]);
    b.u8_scale[graph.nodes[dq].out[0]] = s;
    skip[q] = skip[dq] = true;
  }

  void all_nodes() {
    prog.output_dims.resize(graph.outputs.size());
    prog.output_item_bytes.resize(graph.outputs.size());
    for (std::size_t k = 0; k < graph.nodes.size(); ++k)
      if (!skip[k] && graph.nodes[k].op != "Constant") node(k);
    for (std::size_t o = 0; o < graph.outputs.size(); ++o)
      if (prog.output_dims[o].empty()) throw Unsupported("graph output not computed: " + graph.outputs[o]);
  }

  // Node k's steps, with those of the nodes it takes in the same pass; then
  // its outputs written out and what it read for the last time let go.
  void node(std::size_t k) {
    const Node& n = graph.nodes[k];
    b.node_temps.clear();
    std::vector<std::string> parts_read;
    for (const auto& name : n.in)
      if (const auto d = b.deferred.find(name); d != b.deferred.end())
        parts_read.insert(parts_read.end(), d->second.parts.begin(), d->second.parts.end());
    std::string out = n.out[0];
    std::size_t fused_mul = none();
    if (n.op == "Conv" && b.u8_scale.count(n.in[0]) && b.u8_head(n, n.in[0], outputs) && u8_heads(k)) return;
    build(k, out, fused_mul);
    write_outputs(out);
    release_read(k, out, parts_read, fused_mul);
  }

  // The 8-bit convolutions over node k's input whose floats only the
  // caller reads, in one step when there are more than one.
  bool u8_heads(std::size_t k) {
    const Node& n = graph.nodes[k];
    std::vector<std::pair<const Node*, int>> heads;
    std::vector<std::size_t> at;
    for (std::size_t j = k; j < graph.nodes.size(); ++j) {
      const Node& m = graph.nodes[j];
      // Only the caller reads a head's floats.
      if (skip[j] || (j > k && !b.u8_head(m, n.in[0], outputs)) || readers[m.out[0]] != 0) continue;
      const auto o = std::find(graph.outputs.begin(), graph.outputs.end(), m.out[0]);
      if (std::find(graph.outputs.begin(), o, m.out[0]) != o ||
          std::count(graph.outputs.begin(), graph.outputs.end(), m.out[0]) != 1)
        continue;
      heads.push_back({&m, static_cast<int>(o - graph.outputs.begin())});
      at.push_back(j);
    }
    if (heads.size() <= 1) return false;
    b.u8_heads(heads);
    for (std::size_t j : at) {
      skip[j] = true;
      for (const auto& name : graph.nodes[j].in) {
        auto it = last_use.find(name);
        if (it != last_use.end() && it->second == j) b.release(name);
      }
    }
    return true;
  }

  // The operator's steps; `out` becomes the last value of the nodes taken
  // with it, `fused_mul` the Mul (or sum) taken into it.
  void build(std::size_t k, std::string& out, std::size_t& fused_mul) {
    const Node& n = graph.nodes[k];
    if (n.op == "Conv" || n.op == "ConvTranspose" || n.op == "Add") {
      conv_or_add(k, out, fused_mul);
    } else if (n.op == "Relu") {
      b.eltwise(n, dnnl::algorithm::eltwise_relu);
    } else if (n.op == "QuantizeLinear") {
      // Only as the first half of a pair with the DequantizeLinear that alone reads it.
      const std::size_t dq = pair_of(k);
      if (dq == graph.nodes.size()) throw Unsupported("QuantizeLinear not read by its DequantizeLinear alone");
      if (b.u8_pair(n, graph.nodes[dq], graph.nodes, outputs)) b.quantize_to_u8(n, graph.nodes[dq]);
      else b.quantize_dequantize(n, graph.nodes[dq]);
      skip[dq] = true;
      out = graph.nodes[dq].out[0];
    } else if (n.op == "DequantizeLinear") {
      throw Unsupported("DequantizeLinear of other than a QuantizeLinear");
    } else if (n.op == "Sigmoid") {
      b.eltwise(n, dnnl::algorithm::eltwise_logistic);
    } else if (n.op == "Exp") {
      b.eltwise(n, dnnl::algorithm::eltwise_exp);
    } else if (n.op == "Resize") {
      resize(k, out);
    } else if (n.op == "Concat") {
      concat(k, out);
    } else if (n.op == "MaxPool" || n.op == "AveragePool") {
      b.pool(n);
    } else if (n.op == "Slice") {
      b.slice(n);
    } else if (n.op == "Flatten") {
      b.flatten(n);
    } else if (n.op == "Gemm") {
      b.gemm(n);
    } else if (n.op == "Mul") {
      mul(k, out, fused_mul);
    } else {
      throw Unsupported("operator " + n.op);
    }
  }

  // The first node after `from` that reads `name` (none: the node count).
  std::size_t first_reader_after(std::size_t from, const std::string& name) const {
    for (std::size_t j = from + 1; j < graph.nodes.size(); ++j) {
      const auto& m = graph.nodes[j];
      if (std::find(m.in.begin(), m.in.end(), name) != m.in.end()) return j;
    }
    return graph.nodes.size();
  }

  // `out` read by one node alone, and not a graph output.
  bool read_once(const std::string& out) { return readers[out] == 1 && !outputs.count(out); }

  void conv_or_add(std::size_t k, std::string& out, std::size_t& fused_mul) {
    const Node& n = graph.nodes[k];
    // A ReLU that alone reads the convolution (or sum) runs as its post-op.
    std::size_t relu = none();
    if (read_once(out)) {
      const std::size_t j = first_reader_after(k, out);
      if (j < none() && graph.nodes[j].op == "Relu") relu = j;
    }
    if (relu < none()) {
      skip[relu] = true;
      out = graph.nodes[relu].out[0];
    }
    if (n.op != "Add" && b.u8_scale.count(n.in[0])) {
      conv_u8(k, relu, out);
    } else if (n.op == "ConvTranspose") {
      b.conv_transpose(n, out, relu < none());
    } else if (n.op == "Add") {
      b.add(n, out, relu < none());
    } else {
      conv_float(k, relu, out, fused_mul);
    }
  }

  // Over u8: the output u8 again where a quantized pair that only such
  // layers read alone reads it (its scale; 0 where none does).
  float u8_output(std::size_t k, std::string& out) {
    if (!read_once(out)) return 0.f;
    const std::size_t j = first_reader_after(k, out);
    if (j + 1 >= none()) return 0.f;
    const auto& m = graph.nodes[j];
    const std::size_t dq = pair_of(j);
    if (m.op != "QuantizeLinear" || dq >= none() || !b.u8_pair(m, graph.nodes[dq], graph.nodes, outputs)) return 0.f;
    const float scale = b.constant(m.in[1]).f.at(0);
    skip[j] = skip[dq] = true;
    out = graph.nodes[dq].out[0];
    return scale;
  }

  // A convolution whose floats only a sum with floats made before reads
  // (a folded decoder's skip path beside its transposed convolution):
  // the sum, and the ReLU that alone reads it, in the convolution; and the
  // sum's u8 pair, where it alone reads the sum, rounded in the same pass.
  struct Sum {
    std::size_t at, relu, q, dq;
    std::string addend, summed;
  };
  Sum sum_reading(std::size_t k, const std::string& out) {
    Sum s{none(), none(), none(), none(), {}, {}};
    if (read_once(out)) {
      const std::size_t j = first_reader_after(k, out);
      const Node* m = j < none() ? &graph.nodes[j] : nullptr;
      if (m && m->op == "Add" && m->in.size() == 2 && m->in[0] != m->in[1]) {
        const std::string& other = m->in[0] == out ? m->in[1] : m->in[0];
        if (b.vals.count(other) && readers[other] == 1 && !outputs.count(other) &&
            b.vals.at(other).home == Home::Arena && !b.vals.at(other).placed && !b.deferred.count(other) &&
            !b.u8_scale.count(other)) {
          s.at = j;
          s.addend = other;
        }
      }
    }
    if (s.at < none() && read_once(graph.nodes[s.at].out[0])) {
      const std::size_t j = first_reader_after(s.at, graph.nodes[s.at].out[0]);
      if (j < none() && graph.nodes[j].op == "Relu") s.relu = j;
    }
    s.summed = s.relu < none() ? graph.nodes[s.relu].out[0] : s.at < none() ? graph.nodes[s.at].out[0] : std::string();
    if (!s.summed.empty() && read_once(s.summed)) {
      const std::size_t j = first_reader_after(std::max(s.at, s.relu < none() ? s.relu : s.at), s.summed);
      if (j + 1 < none()) {
        const auto& m = graph.nodes[j];
        const std::size_t dq = pair_of(j);
        if (m.op == "QuantizeLinear" && dq < none() && b.u8_pair(m, graph.nodes[dq], graph.nodes, outputs)) {
          s.q = j;
          s.dq = dq;
        }
      }
    }
    return s;
  }

  void conv_u8(std::size_t k, std::size_t relu, std::string& out) {
    const Node& n = graph.nodes[k];
    const float to_scale = u8_output(k, out);
    Sum s{none(), none(), none(), none(), {}, {}};
    if (n.op == "Conv" && relu == none() && to_scale == 0.f) s = sum_reading(k, out);
    if (s.q < none() &&
        b.conv_u8(n, graph.nodes[s.dq].out[0], s.relu < none(), b.constant(graph.nodes[s.q].in[1]).f.at(0), s.addend)) {
      skip[s.at] = skip[s.q] = skip[s.dq] = true;
      if (s.relu < none()) skip[s.relu] = true;
      out = graph.nodes[s.dq].out[0];
    } else if (s.at < none() && b.conv_u8(n, s.summed, s.relu < none(), 0.f, s.addend)) {
      skip[s.at] = true;
      if (s.relu < none()) skip[s.relu] = true;
      out = s.summed;
    } else {
      b.conv_u8(n, out, relu < none(), to_scale);
    }
  }

  // So does a Mul that alone reads the result (by a value already computed).
  void conv_float(std::size_t k, std::size_t relu, std::string& out, std::size_t& fused_mul) {
    const Node& n = graph.nodes[k];
    std::size_t mul = none();
    if (read_once(out)) {
      const std::size_t j = first_reader_after(std::max(k, relu < none() ? relu : k), out);
      if (j < none() && graph.nodes[j].op == "Mul" && graph.nodes[j].in.size() == 2 &&
          graph.nodes[j].in[0] != graph.nodes[j].in[1])
        mul = j;
    }
    if (b.conv(n, out, relu < none(), mul < none() ? &graph.nodes[mul] : nullptr)) {
      skip[mul] = true;
      fused_mul = mul;
      out = graph.nodes[mul].out[0];
    }
  }

  void resize(std::size_t k, const std::string& out) {
    const Node& n = graph.nodes[k];
    const Node* reader = nullptr;
    std::size_t at = k;
    if (read_once(out))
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
  }

  void concat(std::size_t k, const std::string& out) {
    const Node& n = graph.nodes[k];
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
  }

  // A sum that alone reads the product (with a value computed before) takes it in the same pass.
  void mul(std::size_t k, std::string& out, std::size_t& fused_mul) {
    const Node& n = graph.nodes[k];
    std::size_t sum = none();
    if (read_once(out)) {
      const std::size_t j = first_reader_after(k, out);
      if (j < none() && graph.nodes[j].op == "Add" && graph.nodes[j].in.size() == 2 &&
          graph.nodes[j].in[0] != graph.nodes[j].in[1])
        sum = j;
    }
    if (sum < none() && b.mul_add(n, graph.nodes[sum])) {
      skip[sum] = true;
      fused_mul = sum;
      out = graph.nodes[sum].out[0];
    } else {
      b.mul(n);
    }
  }

  // Outputs go to the caller's plain tensors as soon as they are computed.
  void write_outputs(const std::string& out) {
    for (std::size_t o = 0; o < graph.outputs.size(); ++o) {
      if (graph.outputs[o] != out) continue;
      const Val& v = b.vals.at(out);
      const Dims dims = v.md.dims();
      const memory::desc dst = plain_desc(dims);
      if (v.banded) {
        b.band_output(v, static_cast<int>(o));
      } else if (v.home != Home::Output || v.index != static_cast<int>(o)) {
        memory target = b.bind(dst, Home::Output, static_cast<int>(o));
        dnnl::reorder::primitive_desc pd(impl.engine, v.md, impl.engine, dst);
        prog.steps.push_back({dnnl::reorder(pd), {{DNNL_ARG_FROM, v.mem}, {DNNL_ARG_TO, target}}});
      }
      prog.output_dims[o] = dims;
      prog.output_item_bytes[o] = dims.empty() || dims[0] < 1 ? 0 : dst.get_size() / static_cast<std::size_t>(dims[0]);
    }
  }

  // The node's temporaries, and the values node k read for the last time.
  void release_read(std::size_t k, const std::string& out, const std::vector<std::string>& parts_read,
                    std::size_t fused_mul) {
    const auto release_last_read_at = [&](const std::string& name, std::size_t at) {
      auto it = last_use.find(name);
      if (it != last_use.end() && it->second == at) b.release(name);
    };
    for (int slot : b.node_temps) b.give_back(slot);
    for (const auto& name : graph.nodes[k].in) release_last_read_at(name, k);
    // The parts of a Concat left unwritten that this node read (or wrote out).
    for (const auto& name : parts_read) release_last_read_at(name, k);
    // The factor of a Mul taken in this step is read for the last time here when the Mul was its last reader.
    if (fused_mul < none())
      for (const auto& name : graph.nodes[fused_mul].in) release_last_read_at(name, fused_mul);
    if (!last_use.count(out)) b.release(out);
  }

  // The scratchpads every primitive of the program shares, and each slot's
  // place in the arena.
  void lay_out_arena() {
    const int scratch = b.own_slot(b.scratch_bytes);
    for (auto& [mem, unused] : b.scratch_users) prog.bindings.push_back({mem, Home::Arena, scratch});
    std::vector<int> band_scratch;
    for (std::size_t bytes : b.band_scratch_bytes) band_scratch.push_back(b.own_slot(bytes));
    for (auto& [mem, k] : b.band_scratch_users)
      prog.bindings.push_back({mem, Home::Arena, band_scratch[static_cast<std::size_t>(k)]});
    // The executor's own kernels share their rows another way.
    if (bands > 1 && prog.small_convs) throw Unsupported("bands over convolutions of the executor's own");
    std::size_t offset = 0;
    for (const auto& slot : b.slots) {
      prog.slot_offset.push_back(offset);
      offset += slot.size;
    }
    prog.arena_bytes = offset;
  }
};

// chosen (or null): every value's layout, once built.
std::unique_ptr<Program> Executor::Impl::compile_with(const std::vector<Dims>& input_dims, int bands,
                                                      const Placements* placements,
                                                      std::map<std::string, memory::desc>* chosen) {
  auto prog = std::make_unique<Program>();
  prog->batch = static_cast<int>(input_dims.at(0).at(0));
  prog->bands = bands;
  Compilation c(*this, *prog, input_dims, bands, placements);
  c.bind_inputs(input_dims);
  c.count_uses();
  if (c.bytes) c.bytes_input(input_dims);
  c.all_nodes();
  c.lay_out_arena();
  if (bands > 1) plan_needs(*prog);
  if (chosen != nullptr)
    for (const auto& [name, v] : c.b.vals) chosen->emplace(name, v.md);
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
        if ((x.write || y.write) && (x.space == y.space || x.space < 0 || y.space < 0) && x.first < y.last &&
            y.first < x.last)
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
