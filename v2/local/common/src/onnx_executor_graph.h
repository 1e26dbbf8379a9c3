#pragma once
// The executor's view of an ONNX model: its operators, constants, inputs and
// outputs, read from the wire format with every attribute outside what the
// executor runs refused (Unsupported) up front.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::onnx::detail {

struct Tensor {
  std::vector<std::int64_t> dims;
  int type = 0;
  std::vector<float> f;         // float tensors
  std::vector<std::int64_t> i;  // integer tensors
  std::int64_t count() const {
    std::int64_t n = 1;
    for (auto d : dims) n *= d;
    return n;
  }
};

struct Attr {
  std::optional<float> f;
  std::optional<std::int64_t> i;
  std::optional<std::string> s;
  std::vector<std::int64_t> ints;
  std::shared_ptr<Tensor> t;
};

struct Node {
  std::string op;
  std::vector<std::string> in, out;
  std::map<std::string, Attr> attrs;

  std::int64_t geti(const char* name, std::int64_t fallback) const {
    auto it = attrs.find(name);
    return it != attrs.end() && it->second.i ? *it->second.i : fallback;
  }
  float getf(const char* name, float fallback) const {
    auto it = attrs.find(name);
    return it != attrs.end() && it->second.f ? *it->second.f : fallback;
  }
  std::string gets(const char* name, const char* fallback) const {
    auto it = attrs.find(name);
    return it != attrs.end() && it->second.s ? *it->second.s : std::string(fallback);
  }
  std::vector<std::int64_t> getints(const char* name, std::vector<std::int64_t> fallback) const {
    auto it = attrs.find(name);
    return it != attrs.end() && !it->second.ints.empty() ? it->second.ints : fallback;
  }
  bool has(const char* name) const { return attrs.count(name) > 0; }
};

struct Graph {
  std::vector<Node> nodes;
  std::map<std::string, std::shared_ptr<Tensor>> constants;  // initializers and Constant nodes
  std::vector<std::string> inputs, outputs;
};

// Operators the executor runs.
const std::set<std::string>& op_set();

// Every value is known before its first use and every output is computed;
// throws Unsupported otherwise, or for an operator or attribute outside the set.
Graph parse_graph(std::string_view bytes);

}  // namespace zorvela::onnx::detail
