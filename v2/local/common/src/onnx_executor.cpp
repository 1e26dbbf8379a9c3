#include "onnx_executor.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <oneapi/dnnl/dnnl.hpp>
#include <opencv2/core.hpp>

#include "base/huge_pages.h"
#include "common/onnx_session.h"
#include "onnx_executor_conv.h"
#include "onnx_executor_impl.h"

namespace zorvela::onnx::detail {

std::string executor_library_version() {
  const dnnl_version_t* v = dnnl_version();
  return "oneDNN " + std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

void Executor::Impl::bind(Program& prog, char* base, const std::vector<char*>& inputs,
                          const std::vector<char*>& outputs) {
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
void Executor::Impl::run_chain(Program& prog, std::size_t first, std::size_t end, const Spread& spread) {
  static_assert(kChainRows % SmallConv::kBlockRows == 0);
  std::array<BoundConv, kMostChained> bound;
  const int count = static_cast<int>(end - first);
  for (int k = 0; k < count; ++k)
    prog.steps[first + static_cast<std::size_t>(k)].bind_conv(bound[static_cast<std::size_t>(k)]);
  const int oh = bound[0].conv.oh, per_item = (oh + kChainRows - 1) / kChainRows;
  const auto bands = [&](int b, int e) {
    for (int band = b; band < e; ++band) {
      const int item = band / per_item, y0 = band % per_item * kChainRows, y1 = std::min(oh, y0 + kChainRows);
      for (int k = 0; k < count; ++k) bound[static_cast<std::size_t>(k)].rows(item, y0, y1);
    }
  };
  spread(bound[0].conv.n * per_item, task_range(bands));
}

// Steps [first, end) on one thread: chains where each after the first
// reads rows beyond its own from those before it. Item by item, the first
// step takes one band at a time and each later step every band whose input
// rows are all written, so the rows between them stay in the core's cache
// instead of whole planes going out to memory and back. Each band is the
// same call as in run_chain: the same sums.
void Executor::Impl::run_lagged(Program& prog, std::size_t first, std::size_t end) {
  static_assert(kMostLagged >= kMostChained);
  std::array<BoundConv, kMostLagged> bound;
  std::array<int, kMostLagged> reach{};
  const int count = static_cast<int>(end - first);
  for (int k = 0; k < count; ++k) {
    const Step& step = prog.steps[first + static_cast<std::size_t>(k)];
    step.bind_conv(bound[static_cast<std::size_t>(k)]);
    reach[static_cast<std::size_t>(k)] = step.reach;
  }
  const int oh = bound[0].conv.oh, per_item = (oh + kChainRows - 1) / kChainRows;
  for (int item = 0; item < bound[0].conv.n; ++item) {
    std::array<int, kMostLagged> done{};  // bands written, by step
    while (done[static_cast<std::size_t>(count - 1)] < per_item) {
      int written = oh;  // rows every step before this one has written
      for (int k = 0; k < count; ++k) {
        int& d = done[static_cast<std::size_t>(k)];
        while (d < per_item) {
          const int y0 = d * kChainRows, y1 = std::min(oh, y0 + kChainRows);
          if (k > 0 && written < oh && written < y1 + reach[static_cast<std::size_t>(k)]) break;
          bound[static_cast<std::size_t>(k)].rows(item, y0, y1);
          ++d;
          if (k == 0) break;
        }
        written = std::min(written, std::min(oh, d * kChainRows));
      }
    }
  }
}

}  // namespace zorvela::onnx::detail

namespace zorvela::onnx {

namespace {
thread_local const OutputRowsWatch* watching = nullptr;
}

OutputRowsWatch::OutputRowsWatch(Rows rows, Unread unread)
    : rows_(std::move(rows)), unread_(std::move(unread)), previous_(watching) {
  watching = this;
}
OutputRowsWatch::~OutputRowsWatch() { watching = previous_; }
const OutputRowsWatch::Rows* OutputRowsWatch::current() { return watching ? &watching->rows_ : nullptr; }
const OutputRowsWatch::Unread* OutputRowsWatch::current_unread() {
  return watching && watching->unread_ ? &watching->unread_ : nullptr;
}
bool OutputRowsWatch::unread(const float* output, int y0, int y1) {
  return watching && watching->unread_ && watching->unread_(output, y0, y1);
}

}  // namespace zorvela::onnx

namespace zorvela::onnx::detail {

// The program's last step, where it is a convolution of the executor's own
// writing one item's first output: band by band, every channel of a band
// before the next (the same tasks as all at once), each band handed to the
// watcher while its rows are still in this core's cache. False otherwise.
bool Executor::Impl::run_watched_last(Program& prog, std::size_t s, const std::vector<char*>& outputs) {
  const OutputRowsWatch::Rows* watch = OutputRowsWatch::current();
  const Step& step = prog.steps[s];
  if (watch == nullptr || s + 1 != prog.steps.size() || !step.bind_conv || outputs.empty()) return false;
  BoundConv b;
  step.bind_conv(b);
  if (b.out != reinterpret_cast<float*>(outputs[0]) || b.conv.n != 1) return false;
  for (int y0 = 0; y0 < b.conv.oh; y0 += kChainRows) {
    const int y1 = std::min(b.conv.oh, y0 + kChainRows);
    if (!OutputRowsWatch::unread(b.out, y0, y1)) b.rows(0, y0, y1);
    (*watch)(b.out, b.conv.oc, b.conv.oh, b.conv.ow, y0, y1);
  }
  return true;
}

void Executor::Impl::execute(Lane& lane, Program& prog, const std::vector<char*>& inputs,
                             const std::vector<char*>& outputs, const Spread& spread) {
  bind(prog, lane.arena.get(), inputs, outputs);
  bool queued = false;
  const bool serial = spread.crew == nullptr && (spread.pool == nullptr || spread.lanes <= 1);
  for (std::size_t s = 0; s < prog.steps.size(); ++s) {
    Step& step = prog.steps[s];
    if (step.plain) {
      if (queued) lane.stream.wait();
      queued = false;
      if (serial && run_watched_last(prog, s, outputs)) continue;
      std::size_t end = s + 1;
      bool lagged = false;
      // (Cut anywhere, a group still runs right: what it reads before its
      // first step is all written.)
      while (end < prog.steps.size() && end - s < static_cast<std::size_t>(kMostLagged) &&
             (prog.steps[end].with_previous || (serial && prog.steps[end].lags_previous))) {
        lagged = lagged || !prog.steps[end].with_previous;
        ++end;
      }
      if (lagged) {
        run_lagged(prog, s, end);
        s = end - 1;
      } else if (end - s > 1) {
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

void Executor::Impl::ensure_buffer(std::unique_ptr<char, Lane::FreeDeleter>& buffer, std::size_t& size,
                                   std::size_t bytes) {
  if (bytes <= size) return;
  buffer.reset();
  size = 0;
  // A run's activations can be tens of megabytes, read and written again
  // and again while other runs beside it do the same: in whole huge pages,
  // where the kernel has them to give, far fewer of its pages miss the
  // address caches, and each is mapped in one fault. Not below kAdvisedBytes:
  // on a machine whose memory is full of cached files each huge page is
  // first compacted while the run waits (up to a second of system time in a
  // plate run whose eight sessions map a 10 MB buffer each), and a buffer
  // faulted once and reused gains too little to pay for that.
  const bool huge = bytes >= kAdvisedBytes;
  const std::size_t rounded = huge ? (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes : aligned(bytes);
  void* p = std::aligned_alloc(huge ? kHugePageBytes : kAlign, rounded);
  if (p == nullptr) throw std::bad_alloc();
  if (huge) advise_huge_pages(p, rounded);
  buffer.reset(static_cast<char*>(p));
  size = rounded;
}

Program& Executor::Impl::program(Lane& lane, const std::vector<Dims>& key, int team) {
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

// Until `a` reaches `want`: a short poll (members are mid-run, the next
// band is usually microseconds away), then asleep.
void Executor::Impl::wait_for(const std::atomic<int>& a, int want, bool spin) {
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
void Executor::Impl::run_member(Team& t, Lane& lane, int member, const std::vector<char*>& inputs,
                                const std::vector<char*>& outputs, const ItemFill* fill, int item, const ItemDone* done,
                                const std::vector<cv::Mat>& all) {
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
      // A full fence before each notify (a seq_cst store, not a release one):
      // libstdc++'s notify skips the wake when it reads no sleeper, and that
      // read may pass a release store still in this core's store buffer while
      // a member checks the old value and goes to sleep (a member then slept
      // until a signal woke it).
      t.ready.store(1);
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
        t.finished[s].store(1);
        t.finished[s].notify_all();
        if (done && s + 1 == prog.steps.size()) (*done)(item, all);
        continue;
      }
      const int count = static_cast<int>(step.chunks.size());
      for (int c = t.taken[s].load(); c < count; c = t.taken[s].load()) {
        // A band is taken once what it needs is done: a member that sleeps
        // on it keeps no band from a member that is awake.
        if (!step.needs.empty()) {
          for (const int k : step.needs[static_cast<std::size_t>(c)])
            wait_for(t.band_done[t.first_band[s - 1] + k], 1, spin);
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
        mine.store(1);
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
void Executor::Impl::run_on_lanes(const std::vector<Dims>& shapes, std::vector<const char*> data, const ItemFill* fill,
                                  std::vector<cv::Mat>& out, int threads, const ItemDone* done, bool bytes, bool alone,
                                  std::vector<cv::Mat>* into) {
  const int n = static_cast<int>(shapes.at(0).at(0));
  std::vector<Dims> key = shapes;
  bool items = shapes.size() == 1;
  if (items) key[0][0] = 1;
  if (bytes && (!items || !fill)) throw Unsupported("bytes for other than items filled one by one");
  // Programs that take their input as bytes are kept apart by a key of their own.
  if (bytes) key.push_back(kBytesInput);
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
  if (!items && bytes) throw Unsupported("bytes for a batch that goes through whole");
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
  // Items one thread runs one after another for a caller that reads each
  // alone: all of them go into one item's outputs, still in the core's
  // cache when the caller reads them, instead of out to a batch's.
  alone = alone && items && fill && done && threads == 1;
  if (alone) {
    bool same = alone_outputs.size() == first->output_dims.size();
    for (std::size_t o = 0; same && o < alone_outputs.size(); ++o)
      same = std::equal(first->output_dims[o].begin(), first->output_dims[o].end(), alone_outputs[o].size.p,
                        alone_outputs[o].size.p + alone_outputs[o].dims);
    if (!same) {
      alone_outputs.clear();
      for (const auto& dims : first->output_dims) {
        std::vector<int> shape(dims.begin(), dims.end());
        alone_outputs.emplace_back(static_cast<int>(shape.size()), shape.data(), CV_32F);
      }
    }
    out = alone_outputs;
  }
  if (kept_outputs.size() < first->output_dims.size()) kept_outputs.resize(first->output_dims.size());
  if (into && !alone) into->resize(first->output_dims.size());
  for (std::size_t o = 0; !alone && o < first->output_dims.size(); ++o) {
    std::vector<int> shape(first->output_dims[o].begin(), first->output_dims[o].end());
    if (items) shape[0] = n;
    if (into) {
      // The caller's buffer: a caller that holds one frame's outputs at a
      // time on each of its threads needs no more than one each, however
      // many of its threads take turns on this session.
      cv::Mat& m = (*into)[o];
      if (m.u == nullptr || m.u->refcount != 1 || m.dims != static_cast<int>(shape.size()) ||
          !std::equal(shape.begin(), shape.end(), m.size.p))
        m = cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F);
      out.push_back(m);
      continue;
    }
    // A recent run's output again, once its caller has let it go: a frame's
    // outputs are megabytes, fresh pages each time otherwise.
    std::vector<cv::Mat>& kept = kept_outputs[o];
    const auto free = std::find_if(kept.begin(), kept.end(), [&](const cv::Mat& m) {
      return m.u != nullptr && m.u->refcount == 1 && m.dims == static_cast<int>(shape.size()) &&
             std::equal(shape.begin(), shape.end(), m.size.p);
    });
    if (free != kept.end()) {
      out.push_back(*free);
      continue;
    }
    // The oldest goes when all are held: it stays its caller's.
    if (kept.size() >= kKeptOutputs) kept.erase(kept.begin());
    kept.emplace_back(static_cast<int>(shape.size()), shape.data(), CV_32F);
    if (kept.back().total() * sizeof(float) >= kAdvisedBytes)
      advise_huge_pages(kept.back().data, kept.back().total() * sizeof(float));  // written next, by the run
    out.push_back(kept.back());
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
  // Fewer items than threads, and steps of the executor's own: each item's
  // lane leads a crew of the threads left over, which share its plain steps'
  // rows (the split the pool makes for one lane alone), so a few views keep
  // every thread busy instead of one thread each.
  std::vector<std::unique_ptr<Crew>> crews;
  if (items && !team_list && count > 1 && count < threads && first->plain_steps) {
    for (int k = 0; k < count; ++k)
      crews.push_back(std::make_unique<Crew>((threads - count + count - 1 - k) / count, spin));
    used = threads;
  }
  std::atomic<int> next_slot{0};
  const int leaders = crews.empty() ? used : count;
  while (static_cast<int>(lanes.size()) < leaders) lanes.push_back(std::make_unique<Lane>(engine));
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
    if (!crews.empty() && index >= count) {
      crews[static_cast<std::size_t>((index - count) % count)]->serve();
      return;
    }
    Lane& lane = *lanes[static_cast<std::size_t>(index)];
    if (index > 0) omp_set_num_threads(team);
    std::vector<char*> in_ptrs(data.size()), out_ptrs(out.size());
    const auto item_pointers = [&](const Program& prog, int i) {
      for (std::size_t k = 0; k < data.size(); ++k)
        in_ptrs[k] = const_cast<char*>(data[k]) +
                     static_cast<std::size_t>(i) * prog.input_item_bytes[k] * static_cast<std::size_t>(prog.batch);
      for (std::size_t o = 0; o < out.size(); ++o)
        out_ptrs[o] = reinterpret_cast<char*>(out[o].data) + static_cast<std::size_t>(alone ? 0 : i) *
                                                                 prog.output_item_bytes[o] *
                                                                 static_cast<std::size_t>(prog.batch);
    };
    if (!crews.empty()) {
      Crew& crew = *crews[static_cast<std::size_t>(index)];
      // Closed however the item ends, or its helpers would serve forever.
      struct Closer {
        Crew& c;
        ~Closer() { c.close(); }
      } closer{crew};
      Program& prog = program(lane, key, team);
      ensure_buffer(lane.arena, lane.arena_size, prog.arena_bytes);
      if (fill) ensure_buffer(lane.item, lane.item_size, prog.input_item_bytes[0]);
      item_pointers(prog, index);
      if (fill) {
        (*fill)(index, reinterpret_cast<float*>(lane.item.get()));
        in_ptrs[0] = lane.item.get();
      }
      try {
        execute(lane, prog, in_ptrs, out_ptrs, Spread{nullptr, 1, &crew});
      } catch (const dnnl::error& e) {
        throw Unsupported(std::string("oneDNN: ") + e.what());
      }
      if (done) (*done)(index, out);
      return;
    }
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
    // Lanes take items (and team slots) from shared counts, so one that
    // comes late may be left out; a crew's leaders each have their own item.
    pool->run(used, job, /*every_lane=*/!crews.empty());
  }
  // A batch that went through whole is done at once.
  if (done && !items)
    for (int i = 0; i < n; ++i) (*done)(i, out);
}

Executor::Executor(std::string_view model_bytes, bool spin) : impl_(std::make_unique<Impl>()) {
  impl_->spin = spin;
  try {
    impl_->graph = parse_graph(model_bytes);
  } catch (const Error& e) {
    throw Unsupported(e.what());
  }
}

Executor::Executor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<Executor> Executor::twin() const {
  auto impl = std::make_unique<Impl>(impl_->shared);
  impl->graph = impl_->graph;  // its tensors are shared, not copied
  impl->spin = impl_->spin;
  impl->unread_channels = impl_->unread_channels;
  impl->gated_channels = impl_->gated_channels;
  impl->gate_channel = impl_->gate_channel;
  impl->gate_at_least = impl_->gate_at_least;
  impl->unread_unwritten = impl_->unread_unwritten;
  return std::unique_ptr<Executor>(new Executor(std::move(impl)));
}

void Executor::leave_unread(std::vector<int> channels) { impl_->unread_channels = std::move(channels); }

void Executor::leave_unwritten(bool unwritten) { impl_->unread_unwritten = unwritten; }

void Executor::gate_output(std::vector<int> channels, int gate, float at_least) {
  impl_->gated_channels = std::move(channels);
  impl_->gate_channel = gate;
  impl_->gate_at_least = at_least;
}

Executor::~Executor() = default;

std::size_t Executor::program_count() const {
  // A pooled run's programs are its twin's, past the pool.
  const std::size_t past = impl_->past_pool ? impl_->past_pool->program_count() : 0;
  return past + (impl_->lanes.empty() ? 0 : impl_->lanes[0]->programs.size());
}
std::size_t Executor::arena_bytes() const { return impl_->lanes.empty() ? 0 : impl_->lanes[0]->arena_size; }

std::vector<cv::Mat> Executor::Impl::run(const std::vector<Dims>& shapes, const std::vector<const char*>& data,
                                         const ItemFill* fill, const std::vector<std::string>& wanted, int threads,
                                         const ItemDone* done, bool bytes, bool alone, std::vector<cv::Mat>* into) {
  std::vector<cv::Mat> all;
  // Primitives are built and run with the OpenMP thread count they are
  // keyed by (set per lane); the caller's own count comes back afterwards.
  const int previous = omp_get_max_threads();
  try {
    run_on_lanes(shapes, data, fill, all, std::max(1, threads), done, bytes, alone, into);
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
                                          const std::vector<std::string>& wanted, int threads, const ItemDone* done,
                                          bool alone, std::vector<cv::Mat>* into) {
  if (impl_->graph.inputs.size() != 1) throw Unsupported("a filled run of a graph with several inputs");
  if (shape.empty() || shape[0] < 1) throw Unsupported("a filled run without items");
  return impl_->run({Dims(shape.begin(), shape.end())}, {nullptr}, &fill, wanted, threads, done, false, alone, into);
}

std::vector<cv::Mat> Executor::run_filled_bytes(const std::vector<int>& shape, const ByteItemFill& fill,
                                                const std::vector<std::string>& wanted, int threads,
                                                const ItemDone* done) {
  if (impl_->graph.inputs.size() != 1) throw Unsupported("a filled run of a graph with several inputs");
  if (shape.size() != 4 || shape[0] < 1) throw Unsupported("bytes for other than items of rows, columns and channels");
  // The item buffers are raw memory: the bytes go where the floats would.
  const ItemFill as_buffer = [&](int i, float* out) { fill(i, reinterpret_cast<std::uint8_t*>(out)); };
  return impl_->run({Dims(shape.begin(), shape.end())}, {nullptr}, &as_buffer, wanted, threads, done, true);
}

}  // namespace zorvela::onnx::detail

namespace zorvela::onnx::detail {

namespace {

// The node that reads the graph's one input, when it is the only reader and
// an average pool that steps by its own window without padding.
const Node* tiling_input_pool(const Graph& g) {
  if (g.inputs.size() != 1) return nullptr;
  const std::string& input = g.inputs[0];
  const Node* pool = nullptr;
  for (const auto& n : g.nodes)
    for (const auto& name : n.in)
      if (name == input) {
        if (pool != nullptr) return nullptr;
        pool = &n;
      }
  if (pool == nullptr || pool->op != "AveragePool" || pool->in.size() != 1) return nullptr;
  if (std::find(g.outputs.begin(), g.outputs.end(), pool->out[0]) != g.outputs.end()) return nullptr;
  const auto k = pool->getints("kernel_shape", {});
  if (k.size() != 2 || k[0] < 1 || k[1] < 1 || pool->getints("strides", {1, 1}) != k) return nullptr;
  if (pool->getints("pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0}) return nullptr;
  return pool;
}

// The window of a convolution that only weighs means of its input's
// windows: no groups, pads or dilation, stepping by its own kernel, and each
// output channel's weights one value an input channel over the whole window.
std::optional<std::pair<int, int>> mean_window(const Graph& g, const Node& n) {
  if (n.op != "Conv" || n.in.size() < 2 || n.geti("group", 1) != 1) return std::nullopt;
  const auto w = g.constants.find(n.in[1]);
  if (w == g.constants.end() || w->second->dims.size() != 4 || w->second->f.empty()) return std::nullopt;
  if (n.in.size() > 2 && !g.constants.count(n.in[2])) return std::nullopt;
  const auto& d = w->second->dims;
  const std::vector<std::int64_t> k{d[2], d[3]};
  if (k[0] * k[1] < 2 || n.getints("kernel_shape", k) != k || n.getints("strides", {1, 1}) != k) return std::nullopt;
  if (n.getints("pads", {0, 0, 0, 0}) != std::vector<std::int64_t>{0, 0, 0, 0}) return std::nullopt;
  if (n.getints("dilations", {1, 1}) != std::vector<std::int64_t>{1, 1}) return std::nullopt;
  if (n.gets("auto_pad", "NOTSET") != "NOTSET") return std::nullopt;
  const auto& f = w->second->f;
  const std::size_t window = static_cast<std::size_t>(k[0] * k[1]);
  for (std::size_t at = 0; at < f.size(); at += window)
    for (std::size_t i = 1; i < window; ++i)
      if (f[at + i] != f[at]) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(k[0]), static_cast<int>(k[1])};
}

// The window shared by the convolutions that are the only readers of the
// graph's one input, when each of them weighs means of that window (see
// mean_window): the input's window means are then all they read of it.
std::optional<std::pair<int, int>> tiling_input_means(const Graph& g) {
  if (g.inputs.size() != 1) return std::nullopt;
  const std::string& input = g.inputs[0];
  if (std::find(g.outputs.begin(), g.outputs.end(), input) != g.outputs.end()) return std::nullopt;
  std::optional<std::pair<int, int>> shared;
  for (const auto& n : g.nodes)
    for (std::size_t i = 0; i < n.in.size(); ++i) {
      if (n.in[i] != input) continue;
      const auto window = i == 0 ? mean_window(g, n) : std::nullopt;
      if (!window || (shared && *shared != *window)) return std::nullopt;
      shared = window;
    }
  return shared;
}

// The graph with the input's window means as its input: each convolution
// that read the input reads them with a 1 x 1 kernel of its weights times
// the window's size (the same products where that is a power of two).
void read_means_instead(Graph& g, std::pair<int, int> window) {
  const std::string input = g.inputs[0];
  std::string means = input + "/window_means";
  const auto taken = [&](const std::string& name) {
    if (g.constants.count(name)) return true;
    for (const auto& n : g.nodes)
      if (std::find(n.out.begin(), n.out.end(), name) != n.out.end()) return true;
    return false;
  };
  while (taken(means)) means += "_";
  const float size = static_cast<float>(window.first * window.second);
  for (auto& n : g.nodes) {
    if (n.in.empty() || n.in[0] != input) continue;
    const Tensor& w = *g.constants.at(n.in[1]);
    auto per_mean = std::make_shared<Tensor>();
    per_mean->type = w.type;
    per_mean->dims = {w.dims[0], w.dims[1], 1, 1};
    const std::size_t stride = static_cast<std::size_t>(window.first * window.second);
    for (std::size_t at = 0; at < w.f.size(); at += stride) per_mean->f.push_back(w.f[at] * size);
    std::string name = n.in[1] + "/per_window_mean";
    while (taken(name)) name += "_";
    g.constants[name] = std::move(per_mean);
    n.in[0] = means;
    n.in[1] = name;
    n.attrs["kernel_shape"].ints = {1, 1};
    n.attrs["strides"].ints = {1, 1};
  }
  g.inputs = {means};
}

}  // namespace

std::optional<std::pair<int, int>> Executor::input_pool() const {
  if (const Node* pool = tiling_input_pool(impl_->graph)) {
    const auto k = pool->getints("kernel_shape", {});
    return std::pair<int, int>{static_cast<int>(k[0]), static_cast<int>(k[1])};
  }
  return tiling_input_means(impl_->graph);
}

std::optional<int> Executor::convolutional_grid() const {
  const Graph& g = impl_->graph;
  if (g.inputs.size() != 1) return std::nullopt;
  // A constant operand reaches every place alike only with one value, or one a channel.
  const auto per_channel = [&](const std::string& name) {
    const auto it = g.constants.find(name);
    if (it == g.constants.end()) return true;
    const auto& d = it->second->dims;
    return it->second->count() == 1 || (d.size() >= 3 && d[d.size() - 1] == 1 && d[d.size() - 2] == 1);
  };
  // Each value's step in input pixels from one of its places to the next.
  std::map<std::string, double> step{{g.inputs[0], 1.0}};
  double grid = 1.0;
  for (const auto& n : g.nodes) {
    double in = 0.0;
    for (const auto& name : n.in)
      if (const auto it = step.find(name); it != step.end()) in = std::max(in, it->second);
    double out = in;
    if (n.op == "Conv" || n.op == "MaxPool" || n.op == "AveragePool") {
      for (const auto v : n.getints("strides", {1, 1})) out = std::max(out, in * static_cast<double>(v));
    } else if (n.op == "ConvTranspose") {
      out = in / static_cast<double>(n.getints("strides", {1, 1}).at(0));
    } else if (n.op == "Resize") {
      const std::size_t k = n.in.size() == 2 ? 1 : 2;
      const auto it = k < n.in.size() ? g.constants.find(n.in[k]) : g.constants.end();
      if (it == g.constants.end() || it->second->f.size() != 4) return std::nullopt;  // fixed sizes
      out = in / static_cast<double>(it->second->f[2]);
    } else if (n.op == "Concat") {
      if (n.geti("axis", -1) != 1) return std::nullopt;
    } else if (n.op == "Mul" || n.op == "Add") {
      if (!per_channel(n.in[0]) || !per_channel(n.in[1])) return std::nullopt;
    } else if (n.op != "Relu" && n.op != "Sigmoid" && n.op != "Exp" && n.op != "Constant" && n.op != "QuantizeLinear" &&
               n.op != "DequantizeLinear") {
      return std::nullopt;  // Slice, Flatten, Gemm and the rest read or make fixed sizes
    }
    if (n.op != "Constant" && in > 0.0) step[n.out[0]] = out;
    grid = std::max(grid, out);
  }
  const long whole = std::lround(grid);
  if (std::abs(grid - static_cast<double>(whole)) > 1e-9 || whole < 1) return std::nullopt;
  return static_cast<int>(whole);
}

std::vector<cv::Mat> Executor::run_filled_pooled(const std::vector<int>& shape, const ItemFill& fill,
                                                 const std::vector<std::string>& wanted, int threads,
                                                 const ItemDone* done, std::vector<cv::Mat>* into) {
  const auto window = input_pool();
  if (!window) throw Unsupported("a pooled run of a graph whose input is not pooled by tiling windows");
  if (shape.size() != 4 || shape[0] < 1 || shape[2] % window->first != 0 || shape[3] % window->second != 0)
    throw Unsupported("a pooled run on an input the windows do not tile");
  if (!impl_->past_pool) {
    // A twin (the same packed weights) of the graph with the pool's output as its input.
    auto impl = std::make_unique<Impl>(impl_->shared);
    impl->graph = impl_->graph;
    impl->spin = impl_->spin;
    if (const Node* pool = tiling_input_pool(impl->graph)) {
      const std::string pooled = pool->out[0];
      impl->graph.nodes.erase(impl->graph.nodes.begin() + (pool - impl->graph.nodes.data()));
      impl->graph.inputs = {pooled};
    } else {
      read_means_instead(impl->graph, *window);
    }
    impl_->past_pool = std::unique_ptr<Executor>(new Executor(std::move(impl)));
  }
  const std::vector<int> pooled{shape[0], shape[1], shape[2] / window->first, shape[3] / window->second};
  return impl_->past_pool->run_filled(pooled, fill, wanted, threads, done, false, into);
}

}  // namespace zorvela::onnx::detail

namespace zorvela::onnx::detail {

std::shared_ptr<const U8Stem> Executor::first_layer() {
  Impl& i = *impl_;
  if (!i.first_layer_probed) {
    i.first_layer_probed = true;
    // A small program on bytes records the layer where the kernel takes it.
    if (i.graph.inputs.size() == 1 && i.u8_input_scale == 0.f) {
      try {
        i.compile({{1, 3, 32, 32}, kBytesInput});
      } catch (const Unsupported&) {
      } catch (const dnnl::error&) {
      }
    }
    if (!i.first_layer) return nullptr;
    // The graph past it: the chain from the input to the layer's value left out.
    auto past = std::make_unique<Impl>(i.shared);
    past->graph = i.graph;
    past->spin = i.spin;
    std::string at = i.graph.inputs[0];
    std::vector<Node> kept;
    bool reached = false;
    for (const auto& n : i.graph.nodes) {
      if (!reached && !n.in.empty() && n.in[0] == at &&
          (n.op == "QuantizeLinear" || n.op == "DequantizeLinear" || n.op == "Conv" || n.op == "Relu")) {
        at = n.out[0];
        reached = at == i.first_layer_out;
        continue;
      }
      kept.push_back(n);
    }
    if (!reached) {
      i.first_layer.reset();
      return nullptr;
    }
    past->graph.nodes = std::move(kept);
    past->graph.inputs = {i.first_layer_out};
    past->u8_input_scale = i.first_layer_scale;
    i.past_first_layer = std::unique_ptr<Executor>(new Executor(std::move(past)));
  }
  return i.first_layer;
}

std::vector<cv::Mat> Executor::run_filled_past_first_layer(const std::vector<int>& shape, const ByteItemFill& fill,
                                                           const std::vector<std::string>& wanted, int threads,
                                                           const ItemDone* done) {
  if (!first_layer() || !impl_->past_first_layer) throw Unsupported("no first layer of the executor's own");
  if (shape.size() != 4 || shape[1] != impl_->first_layer->oc)
    throw Unsupported("items other than the first layer's channels");
  return impl_->past_first_layer->run_filled_bytes(shape, fill, wanted, threads, done);
}

}  // namespace zorvela::onnx::detail
