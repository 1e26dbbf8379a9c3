#pragma once
// The executor's state, shared by its compiler (onnx_executor_compile.cpp)
// and its runner (onnx_executor.cpp).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>

#include "common/onnx_first_layer.h"

#include "onnx_executor.h"
#include "onnx_executor_graph.h"
#include "onnx_executor_pool.h"
#include "onnx_executor_program.h"

namespace zorvela::onnx::detail {

struct Executor::Impl {
  // What an executor's twins share with it: the engine, and the packed
  // weights and constants (read-only once made) with the lock their makers take.
  struct Shared {
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    std::mutex compile_mutex;
    std::vector<std::pair<std::pair<std::string, memory::desc>, memory>> packed;
    std::map<std::string, memory> fixed;
    // Each weight's 7-bit grid scales (empty: off the grid), by tensor and
    // axis: every program's compile asks about each weight many times.
    std::map<std::pair<const void*, int>, std::vector<float>> weight_grids;
  };
  Impl() = default;
  explicit Impl(std::shared_ptr<Shared> from) : shared(std::move(from)) {}

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  Graph graph;
  dnnl::engine& engine = shared->engine;
  std::vector<std::unique_ptr<Lane>> lanes;  // lane 0 is the calling thread
  std::unique_ptr<Pool> pool;
  bool spin = false;                 // idle helpers poll a while before they sleep
  std::vector<int> unread_channels;  // of the graph's first output, by the caller
  std::vector<int> gated_channels;   // of the first output, read where the gate reaches
  int gate_channel = 0;
  float gate_at_least = 0.0f;
  bool unread_unwritten = false;                      // those places left as they were, not NaN
  std::set<std::vector<Dims>> refused;                // shapes left to OpenCV, tried once
  std::mutex& compile_mutex = shared->compile_mutex;  // lanes compile side by side; packed weights are shared
  // Packed weights, shared by every program: initializer name and layout.
  std::vector<std::pair<std::pair<std::string, memory::desc>, memory>>& packed = shared->packed;
  std::map<std::string, memory>& fixed = shared->fixed;  // constants used as plain tensors
  // Recent runs' outputs, by output, each reused once no caller holds it; a
  // few, for callers that still hold one while the next run goes on.
  static constexpr std::size_t kKeptOutputs = 4;
  // The smallest buffer advised for huge pages (see ensure_buffer).
  static constexpr std::size_t kAdvisedBytes = std::size_t{32} << 20;
  std::vector<std::vector<cv::Mat>> kept_outputs;
  // One item's outputs (first axis 1), for runs whose caller reads each
  // item's alone: every item of such a run on one thread is written here.
  std::vector<cv::Mat> alone_outputs;
  // The graph from its input pool's output on, sharing these weights; made
  // by the first pooled run.
  std::unique_ptr<Executor> past_pool;
  // A first layer on the input's bytes that the executor's own kernel runs
  // (recorded by a compile on bytes), the value it writes and that value's
  // u8 scale; the graph from that value on, sharing these weights.
  std::shared_ptr<const U8Stem> first_layer;
  std::string first_layer_out;
  float first_layer_scale = 0.f;
  bool first_layer_probed = false;
  std::unique_ptr<Executor> past_first_layer;
  // >0: the graph's one input is already u8 at this scale (its bytes as they are).
  float u8_input_scale = 0.f;

  std::vector<cv::Mat> run(const std::vector<Dims>& shapes, const std::vector<const char*>& data, const ItemFill* fill,
                           const std::vector<std::string>& wanted, int threads, const ItemDone* done = nullptr,
                           bool bytes = false, bool alone = false, std::vector<cv::Mat>* into = nullptr);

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

  struct Builder;
  struct Compilation;  // one compile_with's passes over the graph
  memory fixed_memory(const std::string& name, const Tensor& t);
  memory packed_weights(const std::string& name, const Tensor& t, const memory::desc& user, const memory::desc& want);
  memory packed_s8_weights(const std::string& name, const Tensor& t, const memory::desc& user, const memory::desc& want,
                           const std::vector<float>& inverse);
  // bands > 1: a program for a team of that many threads sharing one item.
  std::unique_ptr<Program> compile(const std::vector<Dims>& input_dims, int bands = 1);
  Placements concat_placements(const std::map<std::string, memory::desc>& chosen) const;
  std::unique_ptr<Program> compile_with(const std::vector<Dims>& input_dims, int bands, const Placements* placements,
                                        std::map<std::string, memory::desc>* chosen);
  static void plan_needs(Program& prog);

  // ------------------------------------------------------------ running

  static void bind(Program& prog, char* base, const std::vector<char*>& inputs, const std::vector<char*>& outputs);
  static void run_chain(Program& prog, std::size_t first, std::size_t end, const Spread& spread);
  static void run_lagged(Program& prog, std::size_t first, std::size_t end);
  static bool run_watched_last(Program& prog, std::size_t s, const std::vector<char*>& outputs);
  static void execute(Lane& lane, Program& prog, const std::vector<char*>& inputs, const std::vector<char*>& outputs,
                      const Spread& spread);
  static void ensure_buffer(std::unique_ptr<char, Lane::FreeDeleter>& buffer, std::size_t& size, std::size_t bytes);
  Program& program(Lane& lane, const std::vector<Dims>& key, int team);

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
      for (std::size_t s = 0; s < steps; ++s)
        first_band[s + 1] = first_band[s] + static_cast<int>(prog->steps[s].chunks.size());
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
        if (!prog->steps[s].chunks.empty() && taken[s].load() < static_cast<int>(prog->steps[s].chunks.size()))
          return true;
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

  static void wait_for(const std::atomic<int>& a, int want, bool spin);
  void run_member(Team& t, Lane& lane, int member, const std::vector<char*>& inputs, const std::vector<char*>& outputs,
                  const ItemFill* fill, int item, const ItemDone* done, const std::vector<cv::Mat>& all);
  void run_on_lanes(const std::vector<Dims>& shapes, std::vector<const char*> data, const ItemFill* fill,
                    std::vector<cv::Mat>& out, int threads, const ItemDone* done, bool bytes = false,
                    bool alone = false, std::vector<cv::Mat>* into = nullptr);
};

}  // namespace zorvela::onnx::detail
