/*
 * Rewrites serialized ONNX bytes directly, without a protobuf library. The outer function copies
 * the model's fields and hands each embedded graph to a two-pass routine: the first pass collects
 * nodes, outputs and initializers and decides which pairs go, the second re-emits the fields in
 * their original order. Fields that need no change are copied byte for byte, so content this code
 * does not interpret survives. An empty string means "nothing removed" at both levels.
 */
#include "onnx_qdq_pairs.h"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "onnx_wire.h"

namespace zorvela::onnx::detail {

namespace {

// Base-128, low seven bits first, with the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Writes a length-delimited field (wire type 2); field 5 gets the tag (5 << 3) | 2 = 42.
void put_bytes(std::string& out, std::uint32_t field, std::string_view data) {
  put_varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  put_varint(out, data.size());
  out.append(data);
}

struct Node {
  // A view into the caller's model bytes, which must outlive the node; the names below are copies.
  std::string_view raw;
  std::vector<std::string> inputs, outputs;
  std::string op;
};

Node read_node(std::string_view raw) {
  Node n;
  n.raw = raw;
  wire::Wire w(raw);
  while (!w.done()) {
    auto [f, t] = w.tag();
    if (f == 1 && t == 2) {
      n.inputs.emplace_back(w.bytes());
    } else if (f == 2 && t == 2) {
      n.outputs.emplace_back(w.bytes());
    } else if (f == 4 && t == 2) {
      n.op = std::string(w.bytes());
    } else {
      w.skip(t);
    }
  }
  return n;
}

// The node's fields as they were, its inputs renamed.
std::string renamed_node(const Node& n, const std::map<std::string, std::string>& rename) {
  std::string out;
  wire::Wire w(n.raw);
  while (!w.done()) {
    // Taken before the tag is read, so the copy below carries the tag along with its payload.
    const std::size_t start = w.position();
    auto [f, t] = w.tag();
    if (f == 1 && t == 2) {
      const std::string name(w.bytes());
      auto it = rename.find(name);
      // Written even when the name is unchanged, because a node's inputs are positional and must
      // keep their count and order.
      put_bytes(out, 1, it == rename.end() ? name : it->second);
    } else {
      w.skip(t);
      out.append(n.raw.substr(start, w.position() - start));
    }
  }
  return out;
}

std::string value_name(std::string_view raw) {
  wire::Wire w(raw);
  while (!w.done()) {
    auto [f, t] = w.tag();
    if (f == 1 && t == 2) return std::string(w.bytes());
    w.skip(t);
  }
  return {};
}

std::string graph_without_pairs(std::string_view graph) {
  std::vector<Node> nodes;
  std::set<std::string> graph_outputs, initializers;
  {
    wire::Wire w(graph);
    while (!w.done()) {
      auto [f, t] = w.tag();
      if (f == 1 && t == 2) {
        nodes.push_back(read_node(w.bytes()));
      } else if (f == 12 && t == 2) {
        graph_outputs.insert(value_name(w.bytes()));
      } else if (f == 5 && t == 2) {
        initializers.insert(wire::tensor_name(w.bytes()));
      } else {
        w.skip(t);
      }
    }
  }
  // Counts occurrences, so a node that reads one name twice adds two.
  std::map<std::string, int> readers;
  for (const auto& n : nodes)
    for (const auto& in : n.inputs) ++readers[in];
  std::map<std::string, std::size_t> producer;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    for (const auto& out : nodes[i].outputs) producer[out] = i;

  std::vector<bool> dropped(nodes.size(), false);
  std::map<std::string, std::string> rename;
  for (std::size_t d = 0; d < nodes.size(); ++d) {
    const Node& dq = nodes[d];
    if (dq.op != "DequantizeLinear" || dq.inputs.empty() || dq.outputs.size() != 1) continue;
    auto p = producer.find(dq.inputs[0]);
    if (p == producer.end()) continue;
    const Node& q = nodes[p->second];
    if (q.op != "QuantizeLinear" || q.inputs.empty() || q.outputs.size() != 1) continue;
    // A quantized value with a second reader, or either name exposed as a graph output, must still
    // exist afterwards, so such a pair stays.
    if (readers[q.outputs[0]] != 1 || readers[dq.outputs[0]] == 0 || graph_outputs.count(q.outputs[0]) ||
        graph_outputs.count(dq.outputs[0]))
      continue;
    dropped[d] = dropped[p->second] = true;
    // With x -> Q -> q -> DQ -> y this records y -> x. If a second pair reads y and yields z, z ->
    // y is later resolved to x.
    rename[dq.outputs[0]] = q.inputs[0];
  }
  if (rename.empty()) return {};
  // A pair may read another pair's output.
  for (auto& [from, to] : rename)
    for (auto it = rename.find(to); it != rename.end(); it = rename.find(to)) to = it->second;

  // Names needed after the removal, with renames applied: a pair's float input stays here through
  // its new readers, even if it is an initializer.
  std::set<std::string> still_read(graph_outputs);
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!dropped[i])
      for (const auto& in : nodes[i].inputs) still_read.insert(rename.count(in) ? rename.at(in) : in);
  // A scale or zero point shared with a remaining node is in still_read and is therefore kept.
  std::set<std::string> pair_inputs;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (dropped[i])
      for (const auto& in : nodes[i].inputs)
        if (!still_read.count(in) && initializers.count(in)) pair_inputs.insert(in);

  std::string out;
  std::size_t index = 0;
  wire::Wire w(graph);
  while (!w.done()) {
    const std::size_t start = w.position();
    auto [f, t] = w.tag();
    if (f == 1 && t == 2) {
      w.bytes();
      const Node& n = nodes[index];
      if (!dropped[index]) put_bytes(out, 1, renamed_node(n, rename));
      // Advances for dropped nodes too, keeping step with the order in which the first pass stored
      // them.
      ++index;
    } else if (f == 5 && t == 2) {
      const std::string_view tensor = w.bytes();
      if (!pair_inputs.count(wire::tensor_name(tensor))) put_bytes(out, 5, tensor);
    } else if (f == 11 && t == 2) {
      // Older files also list their initializers as inputs.
      const std::string_view value = w.bytes();
      if (!pair_inputs.count(value_name(value))) put_bytes(out, 11, value);
    } else {
      w.skip(t);
      out.append(graph.substr(start, w.position() - start));
    }
  }
  return out;
}

}  // namespace

std::string without_quantize_pairs(std::string_view model) {
  bool changed = false;
  std::string out;
  wire::Wire w(model);
  while (!w.done()) {
    const std::size_t start = w.position();
    auto [f, t] = w.tag();
    if (f == 7 && t == 2) {
      const std::string_view graph = w.bytes();
      std::string stripped = graph_without_pairs(graph);
      if (stripped.empty()) {
        put_bytes(out, 7, graph);
      } else {
        changed = true;
        put_bytes(out, 7, stripped);
      }
    } else {
      w.skip(t);
      out.append(model.substr(start, w.position() - start));
    }
  }
  // Without a change the copy is discarded, and the caller goes on with its own bytes.
  return changed ? out : std::string();
}

}  // namespace zorvela::onnx::detail
