#pragma once
// What the executor's compiler builds and its runner runs: a program of steps
// (oneDNN primitives, or steps of the executor's own) over memory objects
// that are bound to the arena, the inputs and the outputs of each run.
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "onnx_executor.h"
#include "onnx_executor_pool.h"

namespace zorvela::onnx::detail {

using dnnl::memory;
using Dims = memory::dims;
using Tag = memory::format_tag;
constexpr auto kF32 = memory::data_type::f32;

inline Tag plain_tag(std::size_t ndims) {
  switch (ndims) {
    case 1: return Tag::a;
    case 2: return Tag::ab;
    case 3: return Tag::abc;
    case 4: return Tag::abcd;
    case 5: return Tag::abcde;
    default: throw Unsupported("tensor of " + std::to_string(ndims) + " dimensions");
  }
}

inline memory::desc plain_desc(const Dims& dims) { return memory::desc(dims, kF32, plain_tag(dims.size())); }

// Where a memory object's data lives during a run.
enum class Home { Arena, Input, Output, Fixed };

struct Binding {
  memory mem;
  Home home;
  int index;               // arena slot, input or output number
  std::size_t offset = 0;  // bytes into it (a band of rows)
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
  // Such a convolution that reads what the steps before it write, but
  // rows beyond its own (a taller kernel): on one thread it follows them a
  // few bands behind, so their bands are still in cache when it reads them.
  bool lags_previous = false;
  // Rows below an output row that its input rows reach.
  int reach = 0;
  // A step whose output rows are cut into bands that a team's members take
  // in turn (prim and plain unused).
  std::vector<Chunk> chunks = {};
  // Per chunk, the chunks of the step before that write what it reads or
  // read what it writes: it waits for those alone. Empty: for the whole step.
  std::vector<std::vector<int>> needs = {};
};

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
// The last entry of a program's key when its one input comes as bytes.
inline const Dims kBytesInput{-1};
// Members of a team that cuts one item into bands of rows, at most.
constexpr int kMostBands = 8;
inline std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace zorvela::onnx::detail
