/*
 * Turns the serialized bytes of an ONNX model into a Graph the executor can compile, or throws
 * Unsupported. parse_graph walks the nested protobuf messages and hands each sub-message, as a
 * view of the same bytes, to the parser for its kind: nodes to parse_node, their attributes to
 * parse_attr, tensors to parse_tensor. Fields may come in varying order, so decisions that need
 * several of them wait until a message is read through. Once the model is read, the nodes are
 * checked in their stored order, with the set of known values and constants growing as the pass
 * goes on.
 */
#include "onnx_executor_graph.h"

#include <algorithm>
#include <cstring>

#include "onnx_executor.h"
#include "onnx_wire.h"

namespace zorvela::onnx::detail {

namespace {

// Keeps the bit pattern instead of converting the number: 0x3F800000 becomes 1.0f. The memcpy does
// this without breaking the aliasing rules.
float float_bits(std::uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

// A repeated integer field may come packed in one block (wire type 2) or as one tag per value
// (type 0). Both append to out, so a mix of the two still gives the values in order.
void read_varints(wire::Wire& w, int type, std::vector<std::int64_t>& out) {
  if (type == 2) {
    wire::Wire packed(w.bytes());
    while (!packed.done()) out.push_back(static_cast<std::int64_t>(packed.varint()));
  } else if (type == 0) {
    out.push_back(static_cast<std::int64_t>(w.varint()));
  } else {
    w.skip(type);
  }
}

std::shared_ptr<Tensor> parse_tensor(std::string_view data) {
  auto t = std::make_shared<Tensor>();
  std::string_view raw;
  // Kept apart from raw.empty(), because a tensor with a zero dimension can carry raw data of no
  // bytes.
  bool has_raw = false;
  // Collects int32_data and int64_data alike; the element type may come later in the message, so
  // narrowing and size checks wait until after the loop.
  std::vector<std::int64_t> ints;
  wire::Wire w(data);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 1) {
      read_varints(w, type, t->dims);
    } else if (field == 2 && type == 0) {
      t->type = static_cast<int>(w.varint());
    } else if (field == 4 && type == 2) {
      wire::Wire packed(w.bytes());
      while (!packed.done()) t->f.push_back(float_bits(packed.fixed32()));
    } else if (field == 4 && type == 5) {
      t->f.push_back(float_bits(w.fixed32()));
    } else if (field == 5 || field == 7) {
      read_varints(w, type, ints);
    } else if (field == 9 && type == 2) {
      raw = w.bytes();
      has_raw = true;
    } else if (field == 13 || field == 14) {
      throw Unsupported("tensor data kept outside the model file");
    } else {
      w.skip(type);
    }
  }
  // Without dims the product is 1, so a scalar must hold one value; dims of 2 and 3 need 6, and a
  // dimension of 0 needs none.
  const std::int64_t n = t->count();
  if (n < 0) throw Unsupported("negative tensor dimension");
  const auto count = static_cast<std::size_t>(n);
  if (t->type == 1) {
    if (has_raw) {
      if (raw.size() != count * 4) throw Unsupported("float tensor of the wrong size");
      // Raw data wins over values gathered from float_data: the vector is cut or grown to count
      // and then overwritten. For 6 floats raw must be 24 bytes.
      t->f.resize(count);
      std::memcpy(t->f.data(), raw.data(), raw.size());
    }
    if (t->f.size() != count) throw Unsupported("float tensor of the wrong size");
  } else if (t->type == 6 || t->type == 7) {
    const std::size_t width = t->type == 7 ? 8 : 4;
    if (has_raw) {
      if (raw.size() != count * width) throw Unsupported("integer tensor of the wrong size");
      ints.resize(count);
      for (std::size_t k = 0; k < count; ++k) {
        if (width == 8) {
          std::int64_t v;
          // Copied through memcpy because the view into the model's bytes may not be aligned for
          // an integer.
          std::memcpy(&v, raw.data() + k * 8, 8);
          ints[k] = v;
        } else {
          std::int32_t v;
          std::memcpy(&v, raw.data() + k * 4, 4);
          // The assignment widens with the sign, so the bytes FF FF FF FF are stored as -1.
          ints[k] = v;
        }
      }
    } else if (t->type == 6) {
      // int32_data holds the values as (sign-extended) varints.
      for (auto& v : ints) v = static_cast<std::int32_t>(v);
    }
    if (ints.size() != count) throw Unsupported("integer tensor of the wrong size");
    t->i = std::move(ints);
  } else if (t->type == 2 || t->type == 3) {
    // u8 / s8: a quantized tensor's zero point, one byte a value in raw_data, or int32_data.
    if (has_raw) {
      if (raw.size() != count) throw Unsupported("8-bit tensor of the wrong size");
      ints.resize(count);
      for (std::size_t k = 0; k < count; ++k) {
        const auto byte = static_cast<unsigned char>(raw[k]);
        // The byte 0xFF becomes 255 for type 2 (u8) but -1 for type 3 (s8).
        ints[k] =
            t->type == 2 ? static_cast<std::int64_t>(byte) : static_cast<std::int64_t>(static_cast<signed char>(byte));
      }
    }
    if (ints.size() != count) throw Unsupported("8-bit tensor of the wrong size");
    t->i = std::move(ints);
  } else {
    throw Unsupported("tensor element type " + std::to_string(t->type));
  }
  return t;
}

// The attribute's own type field is skipped; the Node getters go by which member is filled. A kind
// not read here, such as a list of floats, still leaves an entry, so has() finds it while the
// getters return their fallback.
std::pair<std::string, Attr> parse_attr(std::string_view data) {
  std::string name;
  Attr a;
  wire::Wire w(data);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 1 && type == 2) {
      name = std::string(w.bytes());
    } else if (field == 2 && type == 5) {
      a.f = float_bits(w.fixed32());
    } else if (field == 3 && type == 0) {
      a.i = static_cast<std::int64_t>(w.varint());
    } else if (field == 4 && type == 2) {
      a.s = std::string(w.bytes());
    } else if (field == 5 && type == 2) {
      a.t = parse_tensor(w.bytes());
    } else if (field == 8) {
      read_varints(w, type, a.ints);
    } else if (field == 6 || field == 10 || field == 11) {
      throw Unsupported("graph-valued attribute " + name);
    } else {
      w.skip(type);
    }
  }
  return {name, std::move(a)};
}

Node parse_node(std::string_view data) {
  Node n;
  wire::Wire w(data);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 1 && type == 2) {
      // Empty names are kept, since they stand for omitted optional inputs and later inputs are
      // found by position.
      n.in.emplace_back(w.bytes());
    } else if (field == 2 && type == 2) {
      n.out.emplace_back(w.bytes());
    } else if (field == 4 && type == 2) {
      n.op = std::string(w.bytes());
    } else if (field == 7 && type == 2) {
      std::string_view domain = w.bytes();
      if (!domain.empty() && domain != "ai.onnx") throw Unsupported("operator domain " + std::string(domain));
    } else if (field == 5 && type == 2) {
      // insert keeps the first attribute if a name comes twice.
      n.attrs.insert(parse_attr(w.bytes()));
    } else {
      w.skip(type);
    }
  }
  return n;
}

std::string value_info_name(std::string_view data) {
  wire::Wire w(data);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 1 && type == 2) return std::string(w.bytes());
    w.skip(type);
  }
  return {};
}

}  // namespace

// A name added here is accepted by check_node whatever its attributes, unless a branch there tests
// them; Relu, Sigmoid, Exp, Concat and Flatten have none.
const std::set<std::string>& op_set() {
  static const std::set<std::string> ops = {
      "Conv", "ConvTranspose", "Relu", "Resize",  "Concat", "MaxPool",  "AveragePool",    "Slice",           "Flatten",
      "Gemm", "Mul",           "Add",  "Sigmoid", "Exp",    "Constant", "QuantizeLinear", "DequantizeLinear"};
  return ops;
}

namespace {

// Attributes outside what the executor implements send the graph to OpenCV.
void check_node(const Node& n, const Graph& g) {
  // True when input k is present, named and already in g.constants, which holds the initializers
  // and the Constant nodes that came earlier. The branches rely on it before they call
  // constants.at().
  auto constant = [&](std::size_t k) { return k < n.in.size() && !n.in[k].empty() && g.constants.count(n.in[k]) > 0; };
  auto plain_pads = [&] {
    const std::string pad = n.gets("auto_pad", "NOTSET");
    if (pad != "NOTSET") throw Unsupported(n.op + " with auto_pad " + pad);
  };
  if (!op_set().count(n.op)) throw Unsupported("operator " + n.op);
  // Exactly one is required, so parse_graph can take out[0] without a check.
  if (n.out.size() != 1) throw Unsupported(n.op + " with more than one output");
  if (n.op == "Conv") {
    plain_pads();
    if (n.in.size() < 2 || !constant(1) || g.constants.at(n.in[1])->dims.size() != 4)
      throw Unsupported("Conv without constant 2-D weights");
    if (n.in.size() > 2 && !n.in[2].empty() && !constant(2)) throw Unsupported("Conv with a computed bias");
  } else if (n.op == "Resize") {
    // The fallbacks are ONNX's defaults, so a Resize that leaves out the coordinate or nearest
    // mode is refused, while one that leaves out mode passes.
    if (n.gets("mode", "nearest") != "nearest" ||
        n.gets("coordinate_transformation_mode", "half_pixel") != "asymmetric" ||
        n.gets("nearest_mode", "round_prefer_floor") != "floor")
      throw Unsupported("Resize other than nearest, asymmetric, floor");
    bool given = false;
    // With two inputs the scales are input 1. Otherwise input 1 is the region of interest, which
    // is not looked at, and scales or sizes start at 2; one of them must be given.
    for (std::size_t k = (n.in.size() == 2 ? 1 : 2); k < n.in.size(); ++k) {
      if (n.in[k].empty()) continue;
      if (!constant(k)) throw Unsupported("Resize with computed scales");
      given = true;
    }
    if (!given) throw Unsupported("Resize without scales");
  } else if (n.op == "MaxPool" || n.op == "AveragePool") {
    plain_pads();
    if (n.geti("ceil_mode", 0) != 0 || n.geti("storage_order", 0) != 0) throw Unsupported(n.op + " with ceil_mode");
    for (auto d : n.getints("dilations", {1, 1}))
      if (d != 1) throw Unsupported(n.op + " with dilations");
    // A missing kernel_shape gives an empty list and is refused here too.
    if (n.getints("kernel_shape", {}).size() != 2) throw Unsupported(n.op + " other than 2-D");
  } else if (n.op == "Slice") {
    if (n.in.size() < 3) throw Unsupported("Slice with attributes");
    for (std::size_t k = 1; k < n.in.size(); ++k)
      if (!n.in[k].empty() && !constant(k)) throw Unsupported("Slice with computed bounds");
  } else if (n.op == "Gemm") {
    // transB is not tested, so either value gets through.
    if (n.getf("alpha", 1.f) != 1.f || n.getf("beta", 1.f) != 1.f || n.geti("transA", 0) != 0)
      throw Unsupported("Gemm with alpha, beta or transA");
    if (!constant(1) || g.constants.at(n.in[1])->dims.size() != 2) throw Unsupported("Gemm with computed weights");
    if (n.in.size() > 2 && !n.in[2].empty() && !constant(2)) throw Unsupported("Gemm with a computed bias");
  } else if (n.op == "Constant") {
    auto it = n.attrs.find("value");
    // Guarantees the non-null tensor that parse_graph puts among the constants.
    if (it == n.attrs.end() || !it->second.t) throw Unsupported("Constant other than a tensor value");
  } else if (n.op == "ConvTranspose") {
    plain_pads();
    if (n.in.size() < 2 || !constant(1) || g.constants.at(n.in[1])->dims.size() != 4)
      throw Unsupported("ConvTranspose without constant 2-D weights");
    if (n.in.size() > 2 && !n.in[2].empty() && !constant(2)) throw Unsupported("ConvTranspose with a computed bias");
    if (n.has("output_shape")) throw Unsupported("ConvTranspose with output_shape");
  } else if (n.op == "Mul" || n.op == "Add") {
    if (n.in.size() != 2) throw Unsupported(n.op + " of other than two inputs");
  } else if (n.op == "QuantizeLinear" || n.op == "DequantizeLinear") {
    // One scale and a zero point of 0 for the whole tensor, both constants.
    if (n.in.size() < 2 || !constant(1) || g.constants.at(n.in[1])->type != 1 || g.constants.at(n.in[1])->count() != 1)
      throw Unsupported(n.op + " without one constant scale");
    if (n.in.size() > 2 && !n.in[2].empty()) {
      if (!constant(2)) throw Unsupported(n.op + " with a computed zero point");
      const Tensor& z = *g.constants.at(n.in[2]);
      // The order matters: types 2 and 3 keep their values in i, and count() of 1 means i has an
      // element to read.
      if ((z.type != 2 && z.type != 3) || z.count() != 1 || z.i.at(0) != 0)
        throw Unsupported(n.op + " other than to 8 bits with a zero point of 0");
    }
  }
}

}  // namespace

Graph parse_graph(std::string_view bytes) {
  Graph g;
  bool has_graph = false;
  wire::Wire model(bytes);
  while (!model.done()) {
    auto [field, type] = model.tag();
    if (field == 8 && type == 2) {
      wire::Wire opset(model.bytes());
      while (!opset.done()) {
        auto [f, t] = opset.tag();
        if (f == 1 && t == 2) {
          std::string_view domain = opset.bytes();
          if (!domain.empty() && domain != "ai.onnx") throw Unsupported("operator set " + std::string(domain));
        } else {
          opset.skip(t);
        }
      }
    } else if (field == 7 && type == 2) {
      has_graph = true;
      // Input names wait here until the whole graph is read, because a model may list its
      // initializers as inputs too; those are dropped from g.inputs below.
      std::vector<std::string> declared;
      wire::Wire graph(model.bytes());
      while (!graph.done()) {
        auto [f, t] = graph.tag();
        if (f == 1 && t == 2) {
          g.nodes.push_back(parse_node(graph.bytes()));
        } else if (f == 5 && t == 2) {
          std::string_view data = graph.bytes();
          g.constants[wire::tensor_name(data)] = parse_tensor(data);
        } else if (f == 15 && t == 2) {
          throw Unsupported("sparse initializer");
        } else if (f == 11 && t == 2) {
          declared.push_back(value_info_name(graph.bytes()));
        } else if (f == 12 && t == 2) {
          g.outputs.push_back(value_info_name(graph.bytes()));
        } else {
          graph.skip(t);
        }
      }
      for (auto& name : declared)
        if (!g.constants.count(name)) g.inputs.push_back(name);
    } else {
      model.skip(type);
    }
  }
  if (!has_graph) throw Unsupported("no graph");
  // Every value is known before its first use, and the graph's outputs are computed.
  std::set<std::string> known(g.inputs.begin(), g.inputs.end());
  for (const auto& [name, t] : g.constants) known.insert(name);
  for (const auto& n : g.nodes) {
    // Runs before this node's own output is registered, so weights made by a Constant node count
    // only for nodes after it.
    check_node(n, g);
    for (const auto& name : n.in)
      if (!name.empty() && !known.count(name)) throw Unsupported("value used before it is computed: " + name);
    // The constants share the attribute's tensor, not a copy of it.
    if (n.op == "Constant") g.constants[n.out[0]] = n.attrs.at("value").t;
    known.insert(n.out[0]);
  }
  for (const auto& name : g.outputs) {
    // An output that is merely an input or a constant is refused, and that includes the result of
    // a Constant node, which was added to g.constants above.
    if (!known.count(name) || g.constants.count(name) ||
        std::find(g.inputs.begin(), g.inputs.end(), name) != g.inputs.end())
      throw Unsupported("graph output that no operator computes: " + name);
  }
  if (g.inputs.empty() || g.outputs.empty()) throw Unsupported("graph without inputs or outputs");
  return g;
}

}  // namespace zorvela::onnx::detail
