#include "onnx_executor.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>

#include "onnx_wire.h"

namespace zorvela::onnx::detail {

namespace {

using dnnl::memory;
using Dims = memory::dims;
using Tag = memory::format_tag;
constexpr auto kF32 = memory::data_type::f32;

// ---------------------------------------------------------------- the graph

struct Tensor {
  std::vector<std::int64_t> dims;
  int type = 0;
  std::vector<float> f;          // float tensors
  std::vector<std::int64_t> i;   // integer tensors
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

float float_bits(std::uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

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
  bool has_raw = false;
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
  const std::int64_t n = t->count();
  if (n < 0) throw Unsupported("negative tensor dimension");
  const auto count = static_cast<std::size_t>(n);
  if (t->type == 1) {
    if (has_raw) {
      if (raw.size() != count * 4) throw Unsupported("float tensor of the wrong size");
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
          std::memcpy(&v, raw.data() + k * 8, 8);
          ints[k] = v;
        } else {
          std::int32_t v;
          std::memcpy(&v, raw.data() + k * 4, 4);
          ints[k] = v;
        }
      }
    } else if (t->type == 6) {
      // int32_data holds the values as (sign-extended) varints.
      for (auto& v : ints) v = static_cast<std::int32_t>(v);
    }
    if (ints.size() != count) throw Unsupported("integer tensor of the wrong size");
    t->i = std::move(ints);
  } else {
    throw Unsupported("tensor element type " + std::to_string(t->type));
  }
  return t;
}

std::string tensor_name(std::string_view data) {
  wire::Wire w(data);
  while (!w.done()) {
    auto [field, type] = w.tag();
    if (field == 8 && type == 2) return std::string(w.bytes());
    w.skip(type);
  }
  return {};
}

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
      n.in.emplace_back(w.bytes());
    } else if (field == 2 && type == 2) {
      n.out.emplace_back(w.bytes());
    } else if (field == 4 && type == 2) {
      n.op = std::string(w.bytes());
    } else if (field == 7 && type == 2) {
      std::string_view domain = w.bytes();
      if (!domain.empty() && domain != "ai.onnx") throw Unsupported("operator domain " + std::string(domain));
    } else if (field == 5 && type == 2) {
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

const std::set<std::string>& op_set() {
  static const std::set<std::string> ops = {"Conv",    "Relu",    "Resize", "Concat", "MaxPool", "AveragePool", "Slice",
                                            "Flatten", "Gemm",    "Mul",    "Sigmoid", "Constant"};
  return ops;
}

// Attributes outside what the executor implements send the graph to OpenCV.
void check_node(const Node& n, const Graph& g) {
  auto constant = [&](std::size_t k) {
    return k < n.in.size() && !n.in[k].empty() && g.constants.count(n.in[k]) > 0;
  };
  auto plain_pads = [&] {
    const std::string pad = n.gets("auto_pad", "NOTSET");
    if (pad != "NOTSET") throw Unsupported(n.op + " with auto_pad " + pad);
  };
  if (!op_set().count(n.op)) throw Unsupported("operator " + n.op);
  if (n.out.size() != 1) throw Unsupported(n.op + " with more than one output");
  if (n.op == "Conv") {
    plain_pads();
    if (n.in.size() < 2 || !constant(1) || g.constants.at(n.in[1])->dims.size() != 4)
      throw Unsupported("Conv without constant 2-D weights");
    if (n.in.size() > 2 && !n.in[2].empty() && !constant(2)) throw Unsupported("Conv with a computed bias");
  } else if (n.op == "Resize") {
    if (n.gets("mode", "nearest") != "nearest" || n.gets("coordinate_transformation_mode", "half_pixel") != "asymmetric" ||
        n.gets("nearest_mode", "round_prefer_floor") != "floor")
      throw Unsupported("Resize other than nearest, asymmetric, floor");
    bool given = false;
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
    if (n.getints("kernel_shape", {}).size() != 2) throw Unsupported(n.op + " other than 2-D");
  } else if (n.op == "Slice") {
    if (n.in.size() < 3) throw Unsupported("Slice with attributes");
    for (std::size_t k = 1; k < n.in.size(); ++k)
      if (!n.in[k].empty() && !constant(k)) throw Unsupported("Slice with computed bounds");
  } else if (n.op == "Gemm") {
    if (n.getf("alpha", 1.f) != 1.f || n.getf("beta", 1.f) != 1.f || n.geti("transA", 0) != 0)
      throw Unsupported("Gemm with alpha, beta or transA");
    if (!constant(1) || g.constants.at(n.in[1])->dims.size() != 2) throw Unsupported("Gemm with computed weights");
    if (n.in.size() > 2 && !n.in[2].empty() && !constant(2)) throw Unsupported("Gemm with a computed bias");
  } else if (n.op == "Constant") {
    auto it = n.attrs.find("value");
    if (it == n.attrs.end() || !it->second.t) throw Unsupported("Constant other than a tensor value");
  } else if (n.op == "Mul") {
    if (n.in.size() != 2) throw Unsupported("Mul of other than two inputs");
  }
}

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
      std::vector<std::string> declared;
      wire::Wire graph(model.bytes());
      while (!graph.done()) {
        auto [f, t] = graph.tag();
        if (f == 1 && t == 2) {
          g.nodes.push_back(parse_node(graph.bytes()));
        } else if (f == 5 && t == 2) {
          std::string_view data = graph.bytes();
          g.constants[tensor_name(data)] = parse_tensor(data);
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
    check_node(n, g);
    for (const auto& name : n.in)
      if (!name.empty() && !known.count(name)) throw Unsupported("value used before it is computed: " + name);
    if (n.op == "Constant") g.constants[n.out[0]] = n.attrs.at("value").t;
    known.insert(n.out[0]);
  }
  for (const auto& name : g.outputs) {
    if (!known.count(name) || g.constants.count(name) ||
        std::find(g.inputs.begin(), g.inputs.end(), name) != g.inputs.end())
      throw Unsupported("graph output that no operator computes: " + name);
  }
  if (g.inputs.empty() || g.outputs.empty()) throw Unsupported("graph without inputs or outputs");
  return g;
}

Tag plain_tag(std::size_t ndims) {
  switch (ndims) {
    case 1: return Tag::a;
    case 2: return Tag::ab;
    case 3: return Tag::abc;
    case 4: return Tag::abcd;
    case 5: return Tag::abcde;
    default: throw Unsupported("tensor of " + std::to_string(ndims) + " dimensions");
  }
}

memory::desc plain_desc(const Dims& dims) { return memory::desc(dims, kF32, plain_tag(dims.size())); }

// Helper threads the executor owns. Each runs its share of a run's items with
// one OpenMP thread (or a small team), so no primitive waits long at a team
// barrier for a thread the scheduler has put aside on a busy machine. With
// spinning allowed an idle helper (and the caller waiting for the helpers)
// polls for a short while before it sleeps, as ONNX Runtime's pool threads do;
// without, they poll only a few microseconds. Each helper sleeps on a word of
// its own that the caller bumps: a run wakes only the helpers it uses, and
// all of them at once. (Woken through one mutex, they had to take it in turn,
// and on a busy machine each one's wait for a core came after the last's.)
class Pool {
 public:
  Pool(int helpers, bool spin) : spin_(spin), wakes_(static_cast<std::size_t>(helpers)) {
    for (int i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { loop(i + 1); });
  }
  ~Pool() {
    stop_.store(true);
    for (auto& w : wakes_) {
      w.word.fetch_add(1, std::memory_order_release);
      w.word.notify_one();
    }
    for (auto& t : threads_) t.join();
  }
  int helpers() const { return static_cast<int>(threads_.size()); }

  // job(lane) on the caller (lane 0) and on helpers 1 .. lanes - 1; returns
  // once all are done, with the first error.
  void run(int lanes, const std::function<void(int)>& job) {
    job_ = &job;
    error_ = nullptr;
    pending_.store(lanes - 1, std::memory_order_relaxed);
    for (int i = 1; i < lanes; ++i) {
      auto& word = wakes_[static_cast<std::size_t>(i - 1)].word;
      word.fetch_add(1, std::memory_order_release);
      word.notify_one();
    }
    std::exception_ptr mine;
    try {
      job(0);
    } catch (...) {
      mine = std::current_exception();
    }
    poll_while([&] { return pending_.load(std::memory_order_acquire) != 0; });
    for (int v = pending_.load(std::memory_order_acquire); v != 0; v = pending_.load(std::memory_order_acquire))
      pending_.wait(v, std::memory_order_acquire);
    job_ = nullptr;
    if (mine) std::rethrow_exception(mine);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // About a tenth of a millisecond of polling: enough for the next run of a
  // tight loop, too short to hold a core another program waits for.
  static constexpr int kSpins = 4000;
  // Without spinning: a few microseconds, for work that is all but there.
  static constexpr int kPolls = 256;

  template <class Busy>
  void poll_while(Busy busy) const {
    const int polls = spin_ ? kSpins : kPolls;
    for (int k = 0; k < polls && busy(); ++k) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#else
      std::this_thread::yield();
#endif
    }
  }

  void loop(int lane) {
    omp_set_num_threads(1);
    auto& word = wakes_[static_cast<std::size_t>(lane - 1)].word;
    std::uint32_t seen = 0;
    for (;;) {
      poll_while([&] { return word.load(std::memory_order_acquire) == seen; });
      for (std::uint32_t v = word.load(std::memory_order_acquire); v == seen; v = word.load(std::memory_order_acquire))
        word.wait(v, std::memory_order_acquire);
      seen = word.load(std::memory_order_acquire);
      if (stop_.load()) return;
      try {
        (*job_)(lane);
      } catch (...) {
        std::lock_guard lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
      }
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
    }
  }
  // A line each, so that a helper polling its word shares it with no other.
  struct alignas(64) Wake {
    std::atomic<std::uint32_t> word{0};
  };
  const bool spin_;
  std::vector<Wake> wakes_;
  const std::function<void(int)>* job_ = nullptr;
  std::atomic<int> pending_{0};
  std::mutex error_mutex_;
  std::exception_ptr error_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;  // last: they start once the rest is in place
};

// Where a memory object's data lives during a run.
enum class Home { Arena, Input, Output, Fixed };

struct Binding {
  memory mem;
  Home home;
  int index;              // arena slot, input or output number
  std::size_t offset = 0;  // bytes into it (a band of rows)
};

// A range of tasks [begin, end) of a plain step, without a std::function's allocation.
struct TaskRange {
  void (*call)(const void* self, int begin, int end);
  const void* self;
  void operator()(int begin, int end) const { call(self, begin, end); }
};
template <class F>
TaskRange task_range(const F& f) {
  return {[](const void* self, int begin, int end) { (*static_cast<const F*>(self))(begin, end); }, &f};
}

// Shares a plain step's tasks out: over the pool's helpers when one lane runs
// the whole batch, otherwise (each lane runs items of its own) on the lane alone.
struct Spread {
  Pool* pool = nullptr;
  int lanes = 1;
  void operator()(int count, TaskRange tasks) const {
    const int use = std::min(lanes, count);
    if (pool == nullptr || use <= 1) {
      if (count > 0) tasks(0, count);
      return;
    }
    struct Share {
      TaskRange tasks;
      int count, chunk;
      std::atomic<int> next{0};
    } share{tasks, count, std::max(1, count / (use * 4))};
    const std::function<void(int)> job = [&share](int) {
      for (int b = share.next.fetch_add(share.chunk); b < share.count; b = share.next.fetch_add(share.chunk))
        share.tasks(b, std::min(share.count, b + share.chunk));
    };
    pool->run(use, job);
  }
};

// One band of rows of a step that a team shares: a primitive over those rows
// or a copy of the executor's own.
struct Chunk {
  dnnl::primitive prim;
  std::unordered_map<int, memory> args;
  std::function<void()> plain = {};
  // A copy of the executor's own: the bytes it reads and writes, from each memory's start.
  struct Access {
    memory mem;
    std::size_t first, last;
    bool write;
  };
  std::vector<Access> touches = {};
};

struct BoundConv;

struct Step {
  dnnl::primitive prim;
  std::unordered_map<int, memory> args;
  // A step of the executor's own on plain tensors, instead of a primitive.
  std::function<void(const Spread&)> plain = {};
  // A convolution of the executor's own: its pointers for this run.
  std::function<void(BoundConv&)> bind_conv = {};
  // Such a convolution that reads, row for row, what the steps before it in
  // its chain write: they all go through band by band in one pass (one wake
  // of the helpers, and each band still in cache for the next step).
  bool with_previous = false;
  // A step whose output rows are cut into bands that a team's members take
  // in turn (prim and plain unused).
  std::vector<Chunk> chunks = {};
  // Per chunk, the chunks of the step before that write what it reads or
  // read what it writes: it waits for those alone. Empty: for the whole step.
  std::vector<std::vector<int>> needs = {};
};

// A convolution with few channels, on plain NCHW tensors. oneDNN blocks
// channels by 8, so with 1-7 of them most of its vector lanes are padding and
// each layer pays for reorders; here each output row is accumulated along x.
struct SmallConv {
  int n, c, h, w;         // input
  int oc, oh, ow;         // output
  int kh, kw, group;      // weights: oc x (c / group) x kh x kw
  int sy, sx, dy, dx, pt, pl;
  bool relu;
  const float* weights;
  const float* bias;      // or null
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

  // Once the fields above are set.
  void plan();
  int rows() const { return n * oc * oh; }
  const float* plane_of(const float* in, int item, int channel) const {
    if (sources != nullptr) return sources[channel].base + static_cast<std::size_t>(item) * sources[channel].stride;
    return in + (static_cast<std::size_t>(item) * c + channel) * static_cast<std::size_t>(h) * w;
  }

  // Tasks for run_tasks: one output row each, or (unit-stride rows) a block
  // of outputs that read the same input rows: every channel of a group on one
  // row for a single kernel row, kBlockRows rows of one channel otherwise.
  static constexpr int kBlockRows = 4;
  bool blocked() const { return sx == 1 && sy == 1 && (kh == 1 ? oc / group > 1 : dy == 1); }
  int tasks() const {
    if (!blocked()) return rows();
    return kh == 1 ? n * group * oh : n * oc * ((oh + kBlockRows - 1) / kBlockRows);
  }
  // factor (or null): a tensor of the output's shape that every output is
  // then multiplied by (after the ReLU), as factor * output when
  // factor_first, else output * factor.
  void run_tasks(const float* in, float* out, int begin, int end, const float* factor = nullptr,
                 bool factor_first = false) const;
  // Output rows [y0, y1) of one item, every channel: the tasks that write
  // them (y0 a multiple of kBlockRows, y1 too unless it is oh).
  void run_rows(const float* in, float* out, int item, int y0, int y1, const float* factor, bool factor_first) const {
    if (!blocked()) {
      for (int o = 0; o < oc; ++o) run_tasks(in, out, (item * oc + o) * oh + y0, (item * oc + o) * oh + y1, factor, factor_first);
    } else if (kh == 1) {
      for (int g = 0; g < group; ++g)
        run_tasks(in, out, (item * group + g) * oh + y0, (item * group + g) * oh + y1, factor, factor_first);
    } else {
      const int blocks = (oh + kBlockRows - 1) / kBlockRows, b0 = y0 / kBlockRows, b1 = (y1 + kBlockRows - 1) / kBlockRows;
      for (int o = 0; o < oc; ++o) run_tasks(in, out, (item * oc + o) * blocks + b0, (item * oc + o) * blocks + b1, factor, factor_first);
    }
  }
  // Whether output row y reads input row y alone (so a band of rows can
  // follow the band of the convolution that wrote its input).
  bool row_for_row() const { return kh == 1 && sy == 1 && pt == 0 && h == oh; }

 private:
  // One output row: its edge columns, and the tiled middle unless `middle` is false.
  void row(const float* in, float* out, int r, bool middle) const;
  struct Tiles {
    // [begin, tail_end): columns summed in registers, those in [begin, end)
    // (tiles of kTile) from 0 + bias, the others from the bias itself as
    // the columns summed in memory.
    int begin, end, tail_end;
  };
  Tiles tiles() const;
  int padded_width() const { return ow + (kw - 1) * dx; }
  template <int Channels, int Vectors>
  void channels_block(const float* in, float* out, int item, int o, int y, const float* padded) const;
  template <int Rows, int Vectors>
  void rows_block(const float* in, float* out, int item, int o, int y, int rows) const;
};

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

// Eight floats; a pair of SSE registers where AVX2 is not there.
typedef float Floats8 __attribute__((vector_size(32)));
constexpr int kTile = 32;

// Columns [begin, tail_end) in tiles of Vectors x 8, then one tile of 1-3
// vectors for the rest: tiles inside [begin, end) start from `tiled`, the
// others (columns once summed in memory) from `exact`, as they always did.
template <int Vectors, typename Start, typename Tile>
__attribute__((always_inline)) inline void sweep_tiles(int begin, int end, int tail_end, const Start& tiled,
                                                      const Start& exact, Tile&& tile) {
  int t = begin;
  for (; t + 8 * Vectors <= tail_end; t += 8 * Vectors)
    tile(std::integral_constant<int, Vectors>{}, t, t < end ? tiled : exact);
  switch ((tail_end - t) / 8) {
    case 3: tile(std::integral_constant<int, 3>{}, t, exact); break;
    case 2: tile(std::integral_constant<int, 2>{}, t, exact); break;
    case 1: tile(std::integral_constant<int, 1>{}, t, exact); break;
    default: break;
  }
}

SmallConv::Tiles SmallConv::tiles() const {
  if (pad_rows) return {0, 0, ow / 8 * 8};
  // Columns where every tap of a unit-stride row lands inside the input row:
  // there they are summed in registers, not in memory.
  const int inner_begin = sx == 1 ? std::min(ow, pl) : 0;
  const int inner_end = sx == 1 ? std::max(inner_begin, std::min(ow, w - (kw - 1) * dx + pl)) : 0;
  return {inner_begin, inner_begin + (inner_end - inner_begin) / kTile * kTile,
          inner_begin + (inner_end - inner_begin) / 8 * 8};
}

void SmallConv::plan() {
  pad_rows = false;
  if (!blocked() || kh != 1 || ow < 8) return;
  const Tiles inner = tiles();
  if (inner.begin + (ow - inner.tail_end) < 16) return;
  // A tap on a pad adds weight * 0, which leaves every sum as it is unless
  // the weight is infinite or NaN (the product is NaN) or the sum is -0,
  // which only a bias of -0 starts.
  const std::size_t count = static_cast<std::size_t>(oc) * (c / group) * kh * kw;
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(weights[i])) return;
  for (int o = 0; bias != nullptr && o < oc; ++o)
    if (bias[o] == 0.f && std::signbit(bias[o])) return;
  pad_rows = true;
}

// Every output adds bias and taps in the same order (input channel, kernel
// row, kernel column) on every path, so the floats are the same whichever
// path or instruction set sums them.
__attribute__((always_inline)) inline void SmallConv::row(const float* in, float* out, int r, bool middle) const {
  const int icg = c / group, ocg = oc / group;
  const auto [inner_begin, tiles_end, tail_end] = tiles();
  const int y = r % oh, o = (r / oh) % oc, item = r / (oh * oc);
  float* dst = out + static_cast<std::size_t>(r) * static_cast<std::size_t>(ow);
  const float b = bias != nullptr ? bias[o] : 0.f;
  const int first = (o / ocg) * icg;
  const auto taps = [&](auto&& tap) __attribute__((always_inline)) {
    for (int ci = 0; ci < icg; ++ci) {
      const float* plane = plane_of(in, item, first + ci);
      const float* wrow = weights + (static_cast<std::size_t>(o) * icg + ci) * kh * kw;
      for (int ky = 0; ky < kh; ++ky) {
        const int iy = y * sy - pt + ky * dy;
        if (iy < 0 || iy >= h) continue;
        const float* src = plane + static_cast<std::size_t>(iy) * w;
        for (int kx = 0; kx < kw; ++kx) tap(src, wrow[ky * kw + kx], kx * dx - pl);
      }
    }
  };
  // Columns [from, to) tap by tap, each tap only where it lands inside the row.
  const auto columns = [&](int from, int to) __attribute__((always_inline)) {
    if (from >= to) return;
    for (int x = from; x < to; ++x) dst[x] = b;
    taps([&](const float* src, float k, int off) __attribute__((always_inline)) {
      if (sx == 1) {
        // No divisions by the stride here: this runs for every tap of every row.
        const int x0 = std::max(from, -off), x1 = std::min(to, w - off);
        const float* s = src + off;
        for (int x = x0; x < x1; ++x) dst[x] += k * s[x];
      } else {
        const int x0 = std::max(from, off >= 0 ? 0 : (-off + sx - 1) / sx);
        const int x1 = off > w - 1 ? 0 : std::min(to, (w - 1 - off) / sx + 1);
        for (int x = x0; x < x1; ++x) dst[x] += k * src[x * sx + off];
      }
    });
  };
  columns(0, inner_begin);
  if (middle) {
    const auto tile = [&](auto vectors, int t, Floats8 start) __attribute__((always_inline)) {
      constexpr int V = decltype(vectors)::value;
      Floats8 a[V];
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a[v] = start;
      taps([&](const float* src, float k, int off) __attribute__((always_inline)) {
        const float* s = src + t + off;
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
          Floats8 l;
          std::memcpy(&l, s + 8 * v, sizeof l);
          a[v] += k * l;
        }
      });
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) std::memcpy(dst + t + 8 * v, &a[v], sizeof a[v]);
    };
    const Floats8 tiled = Floats8{} + b, exact = b - Floats8{};
    sweep_tiles<kTile / 8>(inner_begin, tiles_end, tail_end, tiled, exact, tile);
  }
  columns(tail_end, ow);
}

// The columns summed in registers of Channels output channels from o on,
// one row y, with a single kernel row, Vectors x 8 columns at a time and
// fewer at the end: each input vector loaded is added into every channel
// that reads it, in each output's own order of taps. With `padded` (the
// group's input rows between zeros, padded_width() apart) every tap reads
// from those copies.
template <int Channels, int Vectors>
__attribute__((always_inline)) inline void SmallConv::channels_block(const float* in, float* out, int item, int o,
                                                                    int y, const float* padded) const {
  const int icg = c / group, ocg = oc / group, kernel = kw, step = dx;
  const auto [begin, end, tail_end] = tiles();
  const int first = (o / ocg) * icg;
  const int iy = y - pt;
  const int inputs = iy >= 0 && iy < h ? icg : 0;
  // Output column t reads rows[ci][t + shift + kx * step] at tap kx.
  const float* rows[8];
  const int shift = padded != nullptr ? 0 : -pl;
  for (int ci = 0; ci < inputs; ++ci)
    rows[ci] = padded != nullptr ? padded + static_cast<std::size_t>(ci) * padded_width()
                                 : plane_of(in, item, first + ci) + static_cast<std::size_t>(iy) * w;
  float* dst[Channels];
  Floats8 tiled[Channels], exact[Channels];
#pragma GCC unroll 8
  for (int j = 0; j < Channels; ++j) {
    const float b = bias != nullptr ? bias[o + j] : 0.f;
    tiled[j] = Floats8{} + b;
    exact[j] = b - Floats8{};
    dst[j] = out + ((static_cast<std::size_t>(item) * oc + o + j) * oh + y) * static_cast<std::size_t>(ow);
  }
  const auto tile = [&](auto vectors, int t, const Floats8* start) __attribute__((always_inline)) {
    constexpr int V = decltype(vectors)::value;
    Floats8 a[Channels][V];
#pragma GCC unroll 8
    for (int j = 0; j < Channels; ++j)
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a[j][v] = start[j];
    for (int ci = 0; ci < inputs; ++ci) {
      const float* src = rows[ci] + (t + shift);
      const float* k[Channels];
#pragma GCC unroll 8
      for (int j = 0; j < Channels; ++j) k[j] = weights + (static_cast<std::size_t>(o + j) * icg + ci) * kernel;
      for (int kx = 0; kx < kernel; ++kx) {
        Floats8 s[V];
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) std::memcpy(&s[v], src + kx * step + 8 * v, sizeof(Floats8));
#pragma GCC unroll 8
        for (int j = 0; j < Channels; ++j) {
          const float kj = k[j][kx];
#pragma GCC unroll 8
          for (int v = 0; v < V; ++v) a[j][v] += kj * s[v];
        }
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < Channels; ++j)
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) std::memcpy(dst[j] + t + 8 * v, &a[j][v], sizeof(Floats8));
  };
  sweep_tiles<Vectors>(begin, end, tail_end, tiled, exact, tile);
}

// The columns summed in registers of `rows` (<= Rows) output rows from y on
// of channel o, Vectors x 8 columns at a time and fewer at the end: each
// input row loaded is added into every output row that reads it, in each
// output's own order of taps.
template <int Rows, int Vectors>
__attribute__((always_inline)) inline void SmallConv::rows_block(const float* in, float* out, int item, int o, int y,
                                                                int rows) const {
  const int icg = c / group, ocg = oc / group, width = w, kernel_h = kh, kernel_w = kw, step = dx, left = pl, top = pt;
  const auto [begin, end, tail_end] = tiles();
  const int first = (o / ocg) * icg;
  const float b = bias != nullptr ? bias[o] : 0.f;
  const Floats8 tiled = Floats8{} + b, exact = b - Floats8{};
  // Input rows some output row of the block reads, and those that every row of a full block reads.
  const int iy_begin = std::max(0, y - top), iy_end = std::min(h, y + rows - 1 - top + kernel_h);
  const int all_begin = rows == Rows ? std::max(iy_begin, y + Rows - 1 - top) : iy_end;
  const int all_end = rows == Rows ? std::max(all_begin, std::min(iy_end, y - top + kernel_h)) : iy_end;
  const auto tile = [&](auto vectors, int t, Floats8 start) __attribute__((always_inline)) {
    constexpr int V = decltype(vectors)::value;
    Floats8 a[Rows][V];
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i)
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) a[i][v] = start;
    for (int ci = 0; ci < icg; ++ci) {
      const float* plane = plane_of(in, item, first + ci) + t - left;
      const float* wk = weights + (static_cast<std::size_t>(o) * icg + ci) * kernel_h * kernel_w;
      // Output row i reads input row iy with kernel row iy - y - i + top.
      const auto input_row = [&](int iy, auto checked) __attribute__((always_inline)) {
        const float* src = plane + static_cast<std::size_t>(iy) * width;
        const int k0 = iy - y + top;
        for (int kx = 0; kx < kernel_w; ++kx) {
          Floats8 s[V];
#pragma GCC unroll 8
          for (int v = 0; v < V; ++v) std::memcpy(&s[v], src + kx * step + 8 * v, sizeof(Floats8));
#pragma GCC unroll 8
          for (int i = 0; i < Rows; ++i) {
            const int ky = k0 - i;
            if (decltype(checked)::value && (i >= rows || ky < 0 || ky >= kernel_h)) continue;
            const float k = wk[ky * kernel_w + kx];
#pragma GCC unroll 8
            for (int v = 0; v < V; ++v) a[i][v] += k * s[v];
          }
        }
      };
      for (int iy = iy_begin; iy < all_begin; ++iy) input_row(iy, std::true_type{});
      for (int iy = all_begin; iy < all_end; ++iy) input_row(iy, std::false_type{});
      for (int iy = all_end; iy < iy_end; ++iy) input_row(iy, std::true_type{});
    }
#pragma GCC unroll 8
    for (int i = 0; i < Rows; ++i) {
      if (i >= rows) continue;
      float* dst = out + ((static_cast<std::size_t>(item) * oc + o) * oh + y + i) * static_cast<std::size_t>(ow) + t;
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) std::memcpy(dst + 8 * v, &a[i][v], sizeof(Floats8));
    }
  };
  sweep_tiles<Vectors>(begin, end, tail_end, tiled, exact, tile);
}

// Twice as wide on machines with AVX2.
__attribute__((target_clones("avx2", "default"))) void SmallConv::run_tasks(const float* in, float* out, int begin,
                                                                               int end, const float* factor,
                                                                               bool factor_first) const {
  // A row's ReLU and product once all its columns are summed.
  const auto finish_row = [&](int r) __attribute__((always_inline)) {
    float* dst = out + static_cast<std::size_t>(r) * static_cast<std::size_t>(ow);
    if (relu)
      for (int x = 0; x < ow; ++x) dst[x] = std::max(dst[x], 0.f);
    if (factor == nullptr) return;
    const float* f = factor + static_cast<std::size_t>(r) * static_cast<std::size_t>(ow);
    if (factor_first)
      for (int x = 0; x < ow; ++x) dst[x] = f[x] * dst[x];
    else
      for (int x = 0; x < ow; ++x) dst[x] = dst[x] * f[x];
  };
  if (!blocked()) {
    for (int r = begin; r < end; ++r) {
      row(in, out, r, true);
      finish_row(r);
    }
    return;
  }
  const int ocg = oc / group;
  // The input rows between zeros of a pad_rows task, kept by each thread.
  thread_local std::vector<float> between_zeros;
  const int padded_w = padded_width();
  if (pad_rows && between_zeros.size() < static_cast<std::size_t>(c / group) * padded_w)
    between_zeros.resize(static_cast<std::size_t>(c / group) * padded_w);
  const auto finish = [&](int item, int o, int y) __attribute__((always_inline)) { finish_row((item * oc + o) * oh + y); };
  for (int task = begin; task < end; ++task) {
    if (kh == 1) {
      // Every channel of one group on one row: the input row is loaded once for all of them.
      const int y = task % oh, g = (task / oh) % group, item = task / (oh * group);
      for (int j = 0; j < ocg; ++j) row(in, out, (item * oc + g * ocg + j) * oh + y, false);
      const float* padded = nullptr;
      if (const int iy = y - pt; pad_rows && iy >= 0 && iy < h) {
        const int icg = c / group, left = std::min(pl, padded_w), right = std::max(left, std::min(padded_w, pl + w));
        for (int ci = 0; ci < icg; ++ci) {
          const float* src = plane_of(in, item, g * icg + ci) + static_cast<std::size_t>(iy) * w;
          float* copy = between_zeros.data() + static_cast<std::size_t>(ci) * padded_w;
          std::fill(copy, copy + left, 0.f);
          if (right > left)
            std::memcpy(copy + left, src + (left - pl), sizeof(float) * static_cast<std::size_t>(right - left));
          std::fill(copy + right, copy + padded_w, 0.f);
        }
        padded = between_zeros.data();
      }
      for (int o = g * ocg; o < (g + 1) * ocg;) {
        switch (std::min(4, (g + 1) * ocg - o)) {
          case 4: channels_block<4, 2>(in, out, item, o, y, padded); o += 4; break;
          case 3: channels_block<3, 4>(in, out, item, o, y, padded); o += 3; break;
          case 2: channels_block<2, 4>(in, out, item, o, y, padded); o += 2; break;
          default: channels_block<1, 4>(in, out, item, o, y, padded); o += 1; break;
        }
      }
      for (int j = 0; j < ocg; ++j) finish(item, g * ocg + j, y);
    } else {
      // kBlockRows rows of one channel: each input row is loaded once for the rows that read it.
      const int blocks = (oh + kBlockRows - 1) / kBlockRows;
      const int y = task % blocks * kBlockRows, o = (task / blocks) % oc, item = task / (blocks * oc);
      const int rows = std::min(kBlockRows, oh - y);
      for (int i = 0; i < rows; ++i) row(in, out, (item * oc + o) * oh + y + i, false);
      rows_block<kBlockRows, 2>(in, out, item, o, y, rows);
      for (int i = 0; i < rows; ++i) finish(item, o, y + i);
    }
  }
}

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

struct Program {
  int batch = 0;
  int bands = 1;             // >1: one item's steps cut into this many bands of rows, for a team
  bool small_convs = false;  // some convolutions run on the executor's own kernel
  bool plain_steps = false;  // some steps are the executor's own (they share rows over the pool)
  std::vector<Step> steps;
  std::vector<Binding> bindings;
  std::vector<std::size_t> slot_offset;  // arena offsets of the slots
  std::size_t arena_bytes = 0;
  std::vector<std::size_t> input_item_bytes, output_item_bytes;
  std::vector<Dims> output_dims;  // per graph output, for `batch` items
};

// What one thread needs to run programs: its own programs (their memory
// objects carry its buffers), arena and stream.
struct Lane {
  explicit Lane(const dnnl::engine& engine) : stream(engine) {}
  // Per set of shapes and OpenMP threads the primitives were built for.
  std::map<std::pair<std::vector<Dims>, int>, std::unique_ptr<Program>> programs;
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<char, FreeDeleter> arena;
  std::size_t arena_size = 0;
  // The item a filled run writes just before it runs (while it is still in this core's cache).
  std::unique_ptr<char, FreeDeleter> item;
  std::size_t item_size = 0;
  dnnl::stream stream;
};

constexpr std::size_t kAlign = 64;
constexpr int kMostTeam = 4;
// Members of a team that cuts one item into bands of rows, at most.
constexpr int kMostBands = 8;
std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

std::string executor_library_version() {
  const dnnl_version_t* v = dnnl_version();
  return "oneDNN " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

struct Executor::Impl {
  Graph graph;
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  std::vector<std::unique_ptr<Lane>> lanes;  // lane 0 is the calling thread
  std::unique_ptr<Pool> pool;
  bool spin = false;  // idle helpers poll a while before they sleep
  std::set<std::vector<Dims>> refused;  // shapes left to OpenCV, tried once
  std::mutex compile_mutex;              // lanes compile side by side; packed weights are shared
  // Packed weights, shared by every program: initializer name and layout.
  std::vector<std::pair<std::pair<std::string, memory::desc>, memory>> packed;
  std::map<std::string, memory> fixed;  // constants used as plain tensors
  std::vector<cv::Mat> kept_outputs;     // the last run's outputs, reused once no caller holds them

  std::vector<cv::Mat> run(const std::vector<Dims>& shapes, const std::vector<const char*>& data, const ItemFill* fill,
                           const std::vector<std::string>& wanted, int threads, const ItemDone* done = nullptr);

  // ------------------------------------------------------------ compiling

  struct Val {
    memory::desc md;
    memory mem;
    Home home = Home::Arena;
    int index = -1;
    bool banded = false;  // channels-last, one item, computed band by band
    bool placed = false;  // written straight into its place in a Concat's output
  };

  // Where a value goes inside the output of the Concat that joins it to
  // others along channel blocks (one item, 8-channel blocks): the value's
  // bytes are then a dense range of the Concat's, so its producer writes
  // them there and the Concat copies nothing.
  struct Placement {
    std::string concat;
    std::size_t offset;  // bytes into the Concat's output
    memory::desc md;     // the value's layout, as the first build chose it
  };
  struct Placements {
    std::map<std::string, Placement> parts;
    std::map<std::string, memory::desc> joined;  // Concat output: its layout
  };

  struct Builder {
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

    // Concats left unwritten: their one reader, a few-channel convolution, reads the parts.
    std::map<std::string, const Node*> deferred{};
    // Leaves `n` unwritten when it joins plain tensors along the channels for
    // a convolution alone (reader) that may read them in place; the parts then
    // live until that convolution.
    bool defer_concat(const Node& n, const Node& reader) {
      if (reader.op != "Conv" || reader.in.empty() || reader.in[0] != n.out[0] || n.in.empty()) return false;
      std::int64_t axis = n.geti("axis", 1);
      const Dims first = dims_of(n.in[0]);
      if (axis < 0) axis += static_cast<std::int64_t>(first.size());
      if (axis != 1 || first.size() != 4) return false;
      Dims joined = first;
      joined[1] = 0;
      std::set<std::string> seen;
      for (const auto& name : n.in) {
        const Dims d = dims_of(name);
        const Val& v = get(name);
        if (!seen.insert(name).second || v.home == Home::Fixed || v.banded || !plain(name) || d.size() != 4 ||
            d[0] != first[0] || d[2] != first[2] || d[3] != first[3] || deferred.count(name))
          return false;
        joined[1] += d[1];
      }
      if (joined[1] >= 8) return false;
      Val v;
      v.md = plain_desc(joined);
      v.home = Home::Fixed;  // no memory of its own
      vals[n.out[0]] = v;
      deferred[n.out[0]] = &n;
      return true;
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

    dnnl::primitive_attr attr() const {
      dnnl::primitive_attr a;
      a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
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
      std::set<std::string> made;
      std::set<int> slots;
    } chain{};
    const std::set<int>* avoid = nullptr;  // slots take_slot leaves alone

    // factor: a plain value (factor_name) of the output's shape the output is multiplied by, or null.
    void small_conv(const Node& n, const std::string& out, const SmallConv& shape, const memory* factor = nullptr,
                    bool factor_first = false, const std::string& factor_name = {}) {
      prog.small_convs = true;
      const std::size_t steps_before = prog.steps.size();
      // An input left unwritten (a Concat read by this alone) is read from its parts.
      std::vector<std::pair<memory, int>> parts;  // memory, channels
      std::vector<std::string> read;              // values read, by name
      memory src;
      if (const auto d = deferred.find(n.in[0]); d != deferred.end()) {
        for (const auto& name : d->second->in) {
          parts.emplace_back(get(name).mem, static_cast<int>(dims_of(name)[1]));
          read.push_back(name);
        }
      } else {
        src = as_layout(n.in[0], plain_desc(dims_of(n.in[0])));
        read.push_back(n.in[0]);
      }
      // With the chain when nothing ran since its last step and every value
      // of the chain this reads, it reads row for row (the factor has the
      // output's shape).
      bool joins = steps_before > 0 && chain.last_step == steps_before - 1 && prog.steps.size() == steps_before &&
                   chain.steps < kMostChained && chain.n == shape.n && chain.oh == shape.oh &&
                   (placements == nullptr || !placements->parts.count(out));
      for (const auto& name : read)
        if (chain.made.count(name) && !shape.row_for_row()) joins = false;
      if (factor != nullptr) read.push_back(factor_name);
      if (!joins) chain = Chain{};
      const memory by = factor != nullptr ? *factor : memory();
      avoid = &chain.slots;
      const Val& made = fresh_plain(out, {shape.n, shape.oc, shape.oh, shape.ow});
      avoid = nullptr;
      const memory dst = made.mem;
      const auto bind_conv = [shape, src, parts, dst, by, factor_first](BoundConv& b) {
        b.conv = shape;
        b.in = nullptr;
        if (parts.empty()) {
          b.in = static_cast<const float*>(src.get_data_handle());
        } else {
          const std::size_t plane = static_cast<std::size_t>(shape.h) * shape.w;
          std::size_t channel = 0;
          for (const auto& [mem, channels] : parts)
            for (int j = 0; j < channels; ++j)
              b.table[channel++] = {static_cast<const float*>(mem.get_data_handle()) + j * plane, channels * plane};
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
      chain.last_step = prog.steps.size() - 1;
      chain.n = shape.n;
      chain.oh = shape.oh;
      ++chain.steps;
      chain.made.insert(out);
      for (const auto& name : read)
        if (const Val& v = get(name); v.home == Home::Arena) chain.slots.insert(v.index);
      for (int slot : node_temps) chain.slots.insert(slot);
      if (made.home == Home::Arena) chain.slots.insert(made.index);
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
      if (const auto deferred_input = deferred.find(n.in[0]); deferred_input != deferred.end() && !own_kernel) {
        const Node* joined = deferred_input->second;
        deferred.erase(deferred_input);
        vals.erase(n.in[0]);
        concat(*joined);
      }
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
          if (mul != nullptr) {
            const bool first = mul->in[1] == out;
            const std::string& other = first ? mul->in[0] : mul->in[1];
            const auto v = vals.find(other);
            if (v != vals.end() && v->second.home != Home::Fixed && plain(other) &&
                v->second.md.dims() == Dims{x[0], oc, oh, ow}) {
              const memory by = v->second.mem;
              small_conv(n, mul->out[0], c, &by, first, other);
              return true;
            }
          }
          small_conv(n, out, c);
          return false;
        }
      }
      const Dims wdims = group > 1 ? Dims{group, oc / group, icg, kh, kw} : Dims{oc, icg, kh, kw};
      const memory::desc src_any(x, kF32, Tag::any), w_any(wdims, kF32, Tag::any),
          dst_any({x[0], oc, oh, ow}, kF32, Tag::any), bias_md({oc}, kF32, Tag::x);
      const Dims strides{s[0], s[1]}, dil{d[0] - 1, d[1] - 1}, pl{p[0], p[1]}, pr{p[2], p[3]};
      auto a = attr();
      if (relu) {
        dnnl::post_ops po;
        po.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
        a.set_post_ops(po);
      }
      if (banded(n.in[0]) && group == 1) {
        // Each band reads the input rows its output rows need, the padding
        // above or below only where the band meets the edge: the same sums
        // as the whole convolution, row for row.
        const Val src = get(n.in[0]);
        const Dims y{1, oc, oh, ow};
        const Val dst = fresh_banded(out, y);
        Step step;
        const int count = band_count(oh);
        for (int k = 0; k < count; ++k) {
          const auto [r0, r1] = band(oh, count, k);
          std::int64_t lo = r0 * s[0] - p[0], hi = (r1 - 1) * s[0] - p[0] + (kh - 1) * d[0] + 1;
          const std::int64_t top = std::max<std::int64_t>(0, -lo), bottom = std::max<std::int64_t>(0, hi - x[2]);
          lo = std::max<std::int64_t>(lo, 0);
          hi = std::min(hi, x[2]);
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
      std::unordered_map<int, memory> args;
      args[DNNL_ARG_SRC] = as_layout(n.in[0], pd.src_desc());
      args[DNNL_ARG_WEIGHTS] = impl.packed_weights(n.in[1], w, plain_desc(wdims), pd.weights_desc());
      if (has_bias) {
        const Tensor& b = constant(n.in[2]);
        if (b.count() != oc) throw Unsupported("Conv bias size");
        args[DNNL_ARG_BIAS] = impl.fixed_memory(n.in[2], b);
      }
      args[DNNL_ARG_DST] = fresh(out, pd.dst_desc()).mem;
      add_step(dnnl::convolution_forward(pd), std::move(args), pd.scratchpad_desc());
      return false;
    }

    void resize(const Node& n) {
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

    void mul(const Node& n) {
      const Dims a = dims_of(n.in[0]), b = dims_of(n.in[1]);
      if (b.size() != a.size()) throw Unsupported("Mul of inputs of different ranks");
      for (std::size_t k = 0; k < a.size(); ++k)
        if (b[k] != a[k] && b[k] != 1) throw Unsupported("Mul that broadcasts its first input");
      if (a == b && plain(n.in[0]) && plain(n.in[1])) {
        plain_elementwise(get(n.in[0]).mem, get(n.in[1]).mem, n.out[0], a,
                          [](const float* x, const float* y, float* o, std::size_t k) {
                            for (std::size_t i = 0; i < k; ++i) o[i] = x[i] * y[i];
                          });
        return;
      }
      // Equal shapes keep the first input's layout; a broadcast works on plain ones.
      const memory::desc a_md = b == a ? get(n.in[0]).md : plain_desc(a);
      const memory::desc b_md = b == a ? a_md : plain_desc(b);
      dnnl::binary::desc desc(dnnl::algorithm::binary_mul, a_md, b_md, memory::desc(a, kF32, Tag::any));
      dnnl::binary::primitive_desc pd(desc, attr(), impl.engine);
      std::unordered_map<int, memory> args{{DNNL_ARG_SRC_0, as_layout(n.in[0], a_md)},
                                           {DNNL_ARG_SRC_1, as_layout(n.in[1], b_md)}};
      args[DNNL_ARG_DST] = fresh(n.out[0], pd.dst_desc()).mem;
      add_step(dnnl::binary(pd), std::move(args), pd.scratchpad_desc());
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

  memory fixed_memory(const std::string& name, const Tensor& t) {
    auto it = fixed.find(name);
    if (it != fixed.end()) return it->second;
    if (t.type != 1) throw Unsupported("integer tensor used as data: " + name);
    memory mem(plain_desc(Dims(t.dims.begin(), t.dims.end())), engine);
    std::memcpy(mem.get_data_handle(), t.f.data(), t.f.size() * sizeof(float));
    return fixed[name] = mem;
  }

  memory packed_weights(const std::string& name, const Tensor& t, const memory::desc& user, const memory::desc& want) {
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

  // bands > 1: a program for a team of that many threads sharing one item.
  std::unique_ptr<Program> compile(const std::vector<Dims>& input_dims, int bands = 1) {
    std::map<std::string, memory::desc> chosen;
    auto prog = compile_with(input_dims, bands, nullptr, &chosen);
    // One item in 8-channel blocks: a Concat's parts can be written into its
    // output by their producers. The first build tells each value's layout.
    if (bands > 1 || prog->batch != 1) return prog;
    const Placements placements = concat_placements(chosen);
    if (placements.parts.empty()) return prog;
    return compile_with(input_dims, bands, &placements, nullptr);
  }

  // Concats along the channels of one item whose parts and output are all in
  // 8-channel blocks, each part a whole number of blocks, read by nothing
  // else that must not see it there (no graph input, output or constant, and
  // in no other Concat).
  Placements concat_placements(const std::map<std::string, memory::desc>& chosen) const {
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
  std::unique_ptr<Program> compile_with(const std::vector<Dims>& input_dims, int bands, const Placements* placements,
                                        std::map<std::string, memory::desc>* chosen) {
    auto prog = std::make_unique<Program>();
    prog->batch = static_cast<int>(input_dims.at(0).at(0));
    prog->bands = bands;
    Builder b{*this, *prog, {}, {}, 0, {}, {}, {}, {}, {}};
    b.placements = placements;
    for (std::size_t k = 0; k < graph.inputs.size(); ++k) {
      Impl::Val v;
      v.md = plain_desc(input_dims[k]);
      v.home = Home::Input;
      v.index = static_cast<int>(k);
      v.mem = b.bind(v.md, Home::Input, v.index);
      b.vals[graph.inputs[k]] = v;
      prog->input_item_bytes.push_back(v.md.get_size() / static_cast<std::size_t>(input_dims[k][0]));
      if (bands > 1 && input_dims[k].size() == 4 && input_dims[k][0] == 1) b.band_input(graph.inputs[k]);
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
    prog->output_dims.resize(graph.outputs.size());
    prog->output_item_bytes.resize(graph.outputs.size());
    for (std::size_t k = 0; k < graph.nodes.size(); ++k) {
      const Node& n = graph.nodes[k];
      if (skip[k] || n.op == "Constant") continue;
      b.node_temps.clear();
      std::string out = n.out[0];
      std::size_t fused_mul = graph.nodes.size();
      if (n.op == "Conv") {
        // A ReLU that alone reads the convolution runs as its post-op.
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
      } else if (n.op == "Relu") {
        b.eltwise(n, dnnl::algorithm::eltwise_relu);
      } else if (n.op == "Sigmoid") {
        b.eltwise(n, dnnl::algorithm::eltwise_logistic);
      } else if (n.op == "Resize") {
        b.resize(n);
      } else if (n.op == "Concat") {
        std::size_t reader = graph.nodes.size();
        if (readers[out] == 1 && !outputs.count(out))
          for (std::size_t j = k + 1; j < graph.nodes.size() && reader == graph.nodes.size(); ++j) {
            const auto& m = graph.nodes[j];
            if (std::find(m.in.begin(), m.in.end(), out) != m.in.end()) reader = j;
          }
        if (reader < graph.nodes.size() && b.defer_concat(n, graph.nodes[reader])) {
          // The parts are read by the convolution: they live until it.
          for (const auto& name : n.in)
            if (last_use[name] == k) last_use[name] = reader;
        } else {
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
        b.mul(n);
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
      // The parts of a Concat left unwritten, read by this convolution.
      if (n.op == "Conv" && !n.in.empty()) {
        const auto d = b.deferred.find(n.in[0]);
        if (d != b.deferred.end())
          for (const auto& name : d->second->in) {
            auto it = last_use.find(name);
            if (it != last_use.end() && it->second == k) b.release(name);
          }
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
  static void plan_needs(Program& prog) {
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

  // ------------------------------------------------------------ running

  static void bind(Program& prog, char* base, const std::vector<char*>& inputs, const std::vector<char*>& outputs) {
    for (auto& b : prog.bindings) {
      char* p = nullptr;
      switch (b.home) {
        case Home::Arena: p = base + prog.slot_offset[static_cast<std::size_t>(b.index)]; break;
        case Home::Input: p = inputs[static_cast<std::size_t>(b.index)]; break;
        case Home::Output: p = outputs[static_cast<std::size_t>(b.index)]; break;
        case Home::Fixed: continue;
      }
      b.mem.set_data_handle(p + b.offset);
    }
  }

  // Steps [first, end) of a chain, band of rows by band of rows: each band
  // through every step in order before the next band.
  static void run_chain(Program& prog, std::size_t first, std::size_t end, const Spread& spread) {
    static_assert(kChainRows % SmallConv::kBlockRows == 0);
    std::array<BoundConv, kMostChained> bound;
    const int count = static_cast<int>(end - first);
    for (int k = 0; k < count; ++k) prog.steps[first + static_cast<std::size_t>(k)].bind_conv(bound[static_cast<std::size_t>(k)]);
    const int oh = bound[0].conv.oh, per_item = (oh + kChainRows - 1) / kChainRows;
    const auto bands = [&](int b, int e) {
      for (int band = b; band < e; ++band) {
        const int item = band / per_item, y0 = band % per_item * kChainRows, y1 = std::min(oh, y0 + kChainRows);
        for (int k = 0; k < count; ++k) bound[static_cast<std::size_t>(k)].rows(item, y0, y1);
      }
    };
    spread(bound[0].conv.n * per_item, task_range(bands));
  }

  static void execute(Lane& lane, Program& prog, const std::vector<char*>& inputs, const std::vector<char*>& outputs,
                      const Spread& spread) {
    bind(prog, lane.arena.get(), inputs, outputs);
    bool queued = false;
    for (std::size_t s = 0; s < prog.steps.size(); ++s) {
      Step& step = prog.steps[s];
      if (step.plain) {
        if (queued) lane.stream.wait();
        queued = false;
        std::size_t end = s + 1;
        while (end < prog.steps.size() && prog.steps[end].with_previous) ++end;
        if (end - s > 1) {
          run_chain(prog, s, end, spread);
          s = end - 1;
        } else {
          step.plain(spread);
        }
      } else {
        step.prim.execute(lane.stream, step.args);
        queued = true;
      }
    }
    lane.stream.wait();
  }

  static void ensure_buffer(std::unique_ptr<char, Lane::FreeDeleter>& buffer, std::size_t& size, std::size_t bytes) {
    if (bytes <= size) return;
    buffer.reset();
    size = 0;
    void* p = std::aligned_alloc(kAlign, aligned(bytes));
    if (p == nullptr) throw std::bad_alloc();
    buffer.reset(static_cast<char*>(p));
    size = aligned(bytes);
  }

  Program& program(Lane& lane, const std::vector<Dims>& key, int team) {
    auto& slot = lane.programs[{key, team}];
    if (!slot) {
      std::lock_guard lock(compile_mutex);
      try {
        if (refused.count(key)) throw Unsupported("shapes refused before");
        slot = compile(key);
      } catch (const dnnl::error& e) {
        lane.programs.erase({key, team});
        refused.insert(key);
        throw Unsupported(std::string("oneDNN: ") + e.what());
      } catch (const Unsupported&) {
        lane.programs.erase({key, team});
        refused.insert(key);
        throw;
      } catch (...) {
        lane.programs.erase({key, team});
        throw;
      }
    }
    return *slot;
  }

  // One item shared by a team of threads: its program cuts each step into
  // bands of rows, and each member takes the next band not yet taken, so a
  // member the machine has put aside holds up no more than the band it has.
  // A band starts once every step but the one before is done and, of that
  // one, the bands it needs (or all of them where no band's needs are
  // known); steps that are not cut run on member 0.
  // A team's activations and input, shared by its programs for any team size.
  struct TeamBuffers {
    std::unique_ptr<char, Lane::FreeDeleter> arena, item;
    std::size_t arena_size = 0, item_size = 0;
  };
  struct Team {
    std::unique_ptr<Program> prog;
    TeamBuffers* buffers = nullptr;
    std::unique_ptr<std::atomic<int>[]> taken, finished;
    // Per band of each cut step (from first_band[s] on): 1 once it is done.
    std::unique_ptr<std::atomic<int>[]> band_done;
    std::vector<int> first_band;
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    explicit Team(std::unique_ptr<Program> p) : prog(std::move(p)) {
      const std::size_t steps = prog->steps.size();
      taken = std::make_unique<std::atomic<int>[]>(steps);
      finished = std::make_unique<std::atomic<int>[]>(steps);
      first_band.resize(steps + 1, 0);
      for (std::size_t s = 0; s < steps; ++s) first_band[s + 1] = first_band[s] + static_cast<int>(prog->steps[s].chunks.size());
      band_done = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(first_band[steps]));
    }
    void reset() {
      for (std::size_t s = 0; s < prog->steps.size(); ++s) {
        taken[s].store(0);
        finished[s].store(0);
      }
      for (int k = 0; k < first_band.back(); ++k) band_done[k].store(0, std::memory_order_relaxed);
      ready.store(0);
      failed.store(false);
    }
    // Steps done from the first on (all of them once the item is through or
    // a member has failed).
    std::size_t steps_through() const {
      std::size_t s = 0;
      while (s < prog->steps.size() &&
             finished[s].load(std::memory_order_acquire) >=
                 (prog->steps[s].chunks.empty() ? 1 : static_cast<int>(prog->steps[s].chunks.size())))
        ++s;
      return s;
    }
    // True while some band of the item is not taken by a member yet.
    bool bands_open() const {
      if (failed.load()) return false;
      for (std::size_t s = 0; s < prog->steps.size(); ++s)
        if (!prog->steps[s].chunks.empty() && taken[s].load() < static_cast<int>(prog->steps[s].chunks.size())) return true;
      return false;
    }
    // Wakes every member waiting for anything, after a member's error.
    void fail() {
      failed.store(true);
      for (std::size_t s = 0; s < prog->steps.size(); ++s) {
        finished[s].fetch_add(1 << 24);
        finished[s].notify_all();
      }
      for (int k = 0; k < first_band.back(); ++k) {
        band_done[k].store(1);
        band_done[k].notify_all();
      }
      ready.store(1);
      ready.notify_all();
    }
  };
  std::map<std::pair<std::vector<Dims>, int>, std::vector<std::unique_ptr<Team>>> teams;
  std::set<std::vector<Dims>> unbanded;  // shapes whose graph is not cut into bands
  std::map<std::vector<Dims>, std::vector<std::unique_ptr<TeamBuffers>>> team_buffers;

  // Until `a` reaches `want`: a short poll (members are mid-run, the next
  // band is usually microseconds away), then asleep.
  static void wait_for(const std::atomic<int>& a, int want, bool spin) {
    const int polls = spin ? 4000 : 256;
    for (int k = 0; k < polls; ++k) {
      if (a.load(std::memory_order_acquire) >= want) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    for (int v = a.load(std::memory_order_acquire); v < want; v = a.load(std::memory_order_acquire)) a.wait(v);
  }

  // member 0 binds the item's buffers (and writes its input) first.
  // The member that completes the last step calls done.
  void run_member(Team& t, Lane& lane, int member, const std::vector<char*>& inputs, const std::vector<char*>& outputs,
                  const ItemFill* fill, int item, const ItemDone* done, const std::vector<cv::Mat>& all) {
    Program& prog = *t.prog;
    try {
      if (member == 0) {
        TeamBuffers& b = *t.buffers;
        ensure_buffer(b.arena, b.arena_size, prog.arena_bytes);
        std::vector<char*> in = inputs;
        if (fill) {
          ensure_buffer(b.item, b.item_size, prog.input_item_bytes[0]);
          (*fill)(item, reinterpret_cast<float*>(b.item.get()));
          in[0] = b.item.get();
        }
        bind(prog, b.arena.get(), in, outputs);
        t.ready.store(1, std::memory_order_release);
        t.ready.notify_all();
      } else {
        wait_for(t.ready, 1, spin);
      }
      const auto whole = [&](std::size_t s) {
        wait_for(t.finished[s], prog.steps[s].chunks.empty() ? 1 : static_cast<int>(prog.steps[s].chunks.size()), spin);
      };
      for (std::size_t s = 0; s < prog.steps.size() && !t.failed.load(); ++s) {
        Step& step = prog.steps[s];
        // Each member came through step s - 1 after every step before that
        // was done, so this leaves at most step s - 1 running.
        if (s > 1) whole(s - 2);
        if (s > 0 && step.needs.empty()) whole(s - 1);
        if (t.failed.load()) break;
        if (step.chunks.empty()) {
          if (member != 0) continue;
          if (step.plain) {
            step.plain(Spread{});
          } else {
            step.prim.execute(lane.stream, step.args);
            lane.stream.wait();
          }
          t.finished[s].store(1, std::memory_order_release);
          t.finished[s].notify_all();
          if (done && s + 1 == prog.steps.size()) (*done)(item, all);
          continue;
        }
        const int count = static_cast<int>(step.chunks.size());
        for (int c = t.taken[s].load(); c < count; c = t.taken[s].load()) {
          // A band is taken once what it needs is done: a member that sleeps
          // on it keeps no band from a member that is awake.
          if (!step.needs.empty()) {
            for (const int k : step.needs[static_cast<std::size_t>(c)]) wait_for(t.band_done[t.first_band[s - 1] + k], 1, spin);
            if (t.failed.load()) break;
          }
          if (!t.taken[s].compare_exchange_strong(c, c + 1)) continue;
          Chunk& chunk = step.chunks[static_cast<std::size_t>(c)];
          if (chunk.plain) {
            chunk.plain();
          } else {
            chunk.prim.execute(lane.stream, chunk.args);
            lane.stream.wait();
          }
          std::atomic<int>& mine = t.band_done[t.first_band[s] + c];
          mine.store(1, std::memory_order_release);
          mine.notify_all();
          if (t.finished[s].fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            t.finished[s].notify_all();
            if (done && s + 1 == prog.steps.size()) (*done)(item, all);
          }
        }
      }
    } catch (const dnnl::error& e) {
      t.fail();
      throw Unsupported(std::string("oneDNN: ") + e.what());
    } catch (...) {
      t.fail();
      throw;
    }
  }

  // One input with a batch goes through item by item, the items spread over
  // `threads` lanes: each view's primitives run on one core, and a whole
  // frame's activations never need to be in memory at once. Several inputs
  // go through as one batch on the calling thread. With `fill` the one input
  // has no data of its own (data[0] is null): each lane writes the item it
  // is about to run into a buffer of its own.
  void run_on_lanes(const std::vector<Dims>& shapes, std::vector<const char*> data, const ItemFill* fill,
                    std::vector<cv::Mat>& out, int threads, const ItemDone* done) {
    const int n = static_cast<int>(shapes.at(0).at(0));
    std::vector<Dims> key = shapes;
    bool items = shapes.size() == 1;
    if (items) key[0][0] = 1;
    if (refused.count(key)) throw Unsupported("shapes refused before");
    if (lanes.empty()) lanes.push_back(std::make_unique<Lane>(engine));
    // Fewer items than threads: where the session lets idle threads spin,
    // each lane's primitives share out the rest with a small OpenMP team of
    // their own (a few threads, so a busy machine seldom holds a team barrier
    // up for long). A team's threads spin at every barrier and for a while
    // after each region (in the live tracker they took twice the cycles of
    // the convolutions), so without spinning each item keeps to one thread.
    // Items left over from whole rounds stay one per thread: teams for them
    // made a frame twice as slow on a loaded machine, where a team waits for
    // every descheduled member.
    const int lanes_used = std::clamp(threads, 1, items ? n : 1);
    int team = spin ? std::clamp(threads / lanes_used, 1, kMostTeam) : 1;
    omp_set_num_threads(team);
    Program* first = &program(*lanes[0], key, team);
    for (const auto& dims : first->output_dims)
      if (items && n > 1 && dims[0] != 1) items = false;
    if (!items && shapes.size() == 1) {
      key[0][0] = n;
      first = &program(*lanes[0], key, team);
    }
    cv::Mat staged;  // a filled batch that goes through whole
    if (!items && fill) {
      std::vector<int> dims(shapes[0].begin(), shapes[0].end());
      staged.create(static_cast<int>(dims.size()), dims.data(), CV_32F);
      const std::size_t item = staged.total() / static_cast<std::size_t>(std::max(n, 1));
      for (int i = 0; i < n; ++i) (*fill)(i, staged.ptr<float>() + static_cast<std::size_t>(i) * item);
      data[0] = reinterpret_cast<const char*>(staged.data);
      fill = nullptr;
    }
    out.clear();
    if (kept_outputs.size() < first->output_dims.size()) kept_outputs.resize(first->output_dims.size());
    for (std::size_t o = 0; o < first->output_dims.size(); ++o) {
      std::vector<int> shape(first->output_dims[o].begin(), first->output_dims[o].end());
      if (items) shape[0] = n;
      // The last run's output again, when its caller has let it go: a frame's
      // outputs are megabytes, fresh pages each time otherwise.
      cv::Mat& kept = kept_outputs[o];
      const bool free = kept.u != nullptr && kept.u->refcount == 1 && kept.dims == static_cast<int>(shape.size()) &&
                        std::equal(shape.begin(), shape.end(), kept.size.p);
      if (!free) kept = cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F);  // the old one stays its caller's
      out.push_back(kept);
    }
    const int count = items ? n : 1;
    int used = items ? lanes_used : 1;
    // The items left over after whole rounds (all of them when there are
    // fewer than threads) go to teams that share each item's rows: one view
    // on one core would keep the others idle until it is done.
    int left = 0, band_team = 1;
    std::vector<std::unique_ptr<Team>>* team_list = nullptr;
    if (items && threads > 1 && !first->small_convs && !unbanded.count(key)) {
      left = n % threads;
      // With two threads an item or more every thread joins a team, so some
      // teams may have a member more than others. Teams of one are not made:
      // one thread runs a cut item much slower than a whole one.
      band_team = left > 0 && threads >= 2 * left ? std::min((threads + left - 1) / left, kMostBands) : 1;
      if (band_team >= 2) {
        team_list = &teams[{key, band_team}];
        std::lock_guard lock(compile_mutex);
        try {
          while (static_cast<int>(team_list->size()) < left) {
            team_list->push_back(std::make_unique<Team>(compile(key, band_team)));
          }
        } catch (const Unsupported&) {
          unbanded.insert(key);
          teams.erase({key, band_team});
          team_list = nullptr;
        } catch (const dnnl::error&) {
          unbanded.insert(key);
          teams.erase({key, band_team});
          team_list = nullptr;
        }
      }
      if (!team_list) left = 0, band_team = 1;
    }
    const int solo = count - left;
    if (team_list) {
      auto& buffers = team_buffers[key];
      while (static_cast<int>(buffers.size()) < left) buffers.push_back(std::make_unique<TeamBuffers>());
      for (int k = 0; k < left; ++k) {
        Team& t = *(*team_list)[static_cast<std::size_t>(k)];
        t.buffers = buffers[static_cast<std::size_t>(k)].get();
        t.reset();
      }
      used = threads;
      if (team != 1) {
        team = 1;
        omp_set_num_threads(1);
      }
    }
    std::atomic<int> next_slot{0};
    while (static_cast<int>(lanes.size()) < used) lanes.push_back(std::make_unique<Lane>(engine));
    // One lane for the whole batch: its own steps share their rows over the helpers instead.
    const int row_lanes = used == 1 && first->plain_steps ? std::max(1, threads) : 1;
    const int helpers = std::max(used, row_lanes) - 1;
    if (helpers > 0 && (!pool || pool->helpers() < helpers)) {
      pool.reset();
      pool = std::make_unique<Pool>(helpers, spin);
    }
    const Spread spread{row_lanes > 1 ? pool.get() : nullptr, row_lanes};
    std::atomic<int> next{0};
    const std::function<void(int)> job = [&](int index) {
      Lane& lane = *lanes[static_cast<std::size_t>(index)];
      if (index > 0) omp_set_num_threads(team);
      std::vector<char*> in_ptrs(data.size()), out_ptrs(out.size());
      const auto item_pointers = [&](const Program& prog, int i) {
        for (std::size_t k = 0; k < data.size(); ++k)
          in_ptrs[k] = const_cast<char*>(data[k]) + static_cast<std::size_t>(i) * prog.input_item_bytes[k] *
                                                        static_cast<std::size_t>(prog.batch);
        for (std::size_t o = 0; o < out.size(); ++o)
          out_ptrs[o] = reinterpret_cast<char*>(out[o].data) +
                        static_cast<std::size_t>(i) * prog.output_item_bytes[o] * static_cast<std::size_t>(prog.batch);
      };
      if (next.load() < solo) {
        Program& prog = program(lane, key, team);
        ensure_buffer(lane.arena, lane.arena_size, prog.arena_bytes);
        if (fill) ensure_buffer(lane.item, lane.item_size, prog.input_item_bytes[0]);
        for (int i = next++; i < solo; i = next++) {
          item_pointers(prog, i);
          if (fill) {
            (*fill)(i, reinterpret_cast<float*>(lane.item.get()));
            in_ptrs[0] = lane.item.get();
          }
          try {
            execute(lane, prog, in_ptrs, out_ptrs, used == 1 ? spread : Spread{});
          } catch (const dnnl::error& e) {
            throw Unsupported(std::string("oneDNN: ") + e.what());
          }
          if (done && items) (*done)(i, out);
        }
      }
      if (!team_list) return;
      // Lanes come to the teams as they finish their own items, often a
      // whole item apart: the first to come start every team's item (each
      // its member 0), those after join them. Any member can finish its item
      // alone, so a lane may take a later slot.
      const int slots = std::min(threads, left * band_team);
      for (int slot = next_slot++; slot < slots; slot = next_slot++) {
        Team& t = *(*team_list)[static_cast<std::size_t>(slot % left)];
        const int item = solo + slot % left;
        item_pointers(*t.prog, item);
        run_member(t, lane, slot / left, in_ptrs, out_ptrs, fill, item, done, out);
      }
      // After whole rounds, lanes reach the teams up to an item apart. Every
      // slot taken: join the team furthest behind while any has bands no
      // member has taken yet, instead of idling while a slower team finishes
      // its item. (Teams that start together keep to their slots: on a busy
      // machine each extra member is one more that may be put aside holding
      // a band.)
      for (; solo > 0;) {
        int behind = -1;
        std::size_t least = 0;
        for (int k = 0; k < left; ++k) {
          const Team& t = *(*team_list)[static_cast<std::size_t>(k)];
          if (!t.bands_open()) continue;
          const std::size_t through = t.steps_through();
          if (behind < 0 || through < least) behind = k, least = through;
        }
        if (behind < 0) break;
        Team& t = *(*team_list)[static_cast<std::size_t>(behind)];
        item_pointers(*t.prog, solo + behind);
        run_member(t, lane, 1, in_ptrs, out_ptrs, fill, solo + behind, done, out);
      }
    };
    if (used == 1) {
      job(0);
    } else {
      pool->run(used, job);
    }
    // A batch that went through whole is done at once.
    if (done && !items)
      for (int i = 0; i < n; ++i) (*done)(i, out);
  }
};

Executor::Executor(std::string_view model_bytes, bool spin) : impl_(std::make_unique<Impl>()) {
  impl_->spin = spin;
  try {
    impl_->graph = parse_graph(model_bytes);
  } catch (const Error& e) {
    throw Unsupported(e.what());
  }
}

Executor::~Executor() = default;

std::size_t Executor::program_count() const { return impl_->lanes.empty() ? 0 : impl_->lanes[0]->programs.size(); }
std::size_t Executor::arena_bytes() const { return impl_->lanes.empty() ? 0 : impl_->lanes[0]->arena_size; }

std::vector<cv::Mat> Executor::Impl::run(const std::vector<Dims>& shapes, const std::vector<const char*>& data,
                                         const ItemFill* fill, const std::vector<std::string>& wanted, int threads,
                                         const ItemDone* done) {
  std::vector<cv::Mat> all;
  // Primitives are built and run with the OpenMP thread count they are
  // keyed by (set per lane); the caller's own count comes back afterwards.
  const int previous = omp_get_max_threads();
  try {
    run_on_lanes(shapes, data, fill, all, std::max(1, threads), done);
  } catch (...) {
    omp_set_num_threads(previous);
    throw;
  }
  omp_set_num_threads(previous);
  std::vector<cv::Mat> result;
  result.reserve(wanted.size());
  for (const auto& name : wanted) {
    auto it = std::find(graph.outputs.begin(), graph.outputs.end(), name);
    if (it == graph.outputs.end()) throw Unsupported("output " + name);
    result.push_back(all[static_cast<std::size_t>(it - graph.outputs.begin())]);
  }
  return result;
}

std::vector<cv::Mat> Executor::run(const std::vector<const cv::Mat*>& inputs, const std::vector<std::string>& wanted,
                                   int threads) {
  if (inputs.size() != impl_->graph.inputs.size()) throw Unsupported("inputs do not match the graph");
  std::vector<Dims> shapes;
  std::vector<const char*> data;
  for (const auto* m : inputs) {
    if (m->dims < 1 || m->depth() != CV_32F || m->channels() != 1 || !m->isContinuous())
      throw Unsupported("input other than a continuous float tensor");
    if (m->size[0] != inputs[0]->size[0]) throw Unsupported("inputs of different batch sizes");
    shapes.emplace_back(m->size.p, m->size.p + m->dims);
    data.push_back(reinterpret_cast<const char*>(m->data));
  }
  return impl_->run(shapes, data, nullptr, wanted, threads);
}

std::vector<cv::Mat> Executor::run_filled(const std::vector<int>& shape, const ItemFill& fill,
                                          const std::vector<std::string>& wanted, int threads, const ItemDone* done) {
  if (impl_->graph.inputs.size() != 1) throw Unsupported("a filled run of a graph with several inputs");
  if (shape.empty() || shape[0] < 1) throw Unsupported("a filled run without items");
  return impl_->run({Dims(shape.begin(), shape.end())}, {nullptr}, &fill, wanted, threads, done);
}

}  // namespace zorvela::onnx::detail
