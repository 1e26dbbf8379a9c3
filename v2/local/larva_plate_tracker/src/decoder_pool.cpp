#include "larva_plate_tracker/decoder_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>

#include "base/descriptor_io.h"
#include "base/process.h"
#include "common/read_ahead.h"
#include "decoder_wire.h"
#include "detection_core/profiles.h"
#include "shared_memory.h"

namespace zorvela::larva_plate_tracker {

namespace {

constexpr const char* kBroken =
    "A process in the process pool was terminated abruptly while the future was running or pending.";

using larva_pose::Record;
using larva_pose::Value;
using wire::Reader;
using wire::Writer;
using namespace decoder_memory;

class ProcessPool : public DecoderPool {
 public:
  explicit ProcessPool(int workers) : workers_(std::max(1, workers)) {
    // A worker that dies must show as a broken pool, not end this process on a write.
    ::signal(SIGPIPE, SIG_IGN);
    if (wake_ < 0) throw std::runtime_error(std::string("decoder pool wake-up: ") + std::strerror(errno));
    const std::string program = decoder_worker_path();
    for (int i = 0; i < workers_; ++i) {
      auto w = std::make_unique<Worker>();
      proc::SpawnOptions o;
      o.argv = {program, std::to_string(requests_.fd()), std::to_string(w->replies[0].fd()),
                std::to_string(w->replies[1].fd())};
      o.pass_fds = {requests_.fd(), w->replies[0].fd(), w->replies[1].fd()};
      o.stdin_mode = proc::Stream::Pipe;
      o.stdout_mode = proc::Stream::Pipe;
      o.stderr_mode = proc::Stream::Inherit;
      w->child = proc::spawn(o);
      workers_list_.push_back(std::move(w));
    }
  }
  ~ProcessPool() override {
    shutdown();
    ::close(wake_);
  }
  int max_workers() const override { return workers_; }
  bool is_thread_pool() const override { return false; }

  // Every row of every chunk is one job; a worker gets the next job as soon
  // as it returns one, so that rows slower to decode do not leave the other
  // workers waiting. The rows are laid out in the memory all workers map
  // while the first jobs run; the results go back into their chunks' order.
  // A worker's replies alternate between its two reply files, so that it
  // decodes its next job while its last reply is read.
  // A map while submitted rounds are being handed out goes ahead of their
  // waiting jobs: the submitted rounds keep the workers this one leaves idle.
  std::vector<std::vector<Record>> map(const std::vector<Chunk>& chunks) override {
    if (broken_ || workers_list_.empty()) throw BrokenPool(kBroken);
    Round mine;
    // Its rows go after the submitted rounds', which workers may still read.
    std::size_t base = 0;
    for (const Round& r : rounds_) base = std::max(base, r.end);
    bool handed = false, failed = false;
    if (feeding_) {
      std::lock_guard lock(mutex_);
      handed = feeder_busy_;
      failed = failure_ != nullptr;
    }
    if (failed) fail();
    lay_out(mine, chunks, base, !handed);
    if (handed) {
      std::unique_lock lock(mutex_);
      if (feeder_busy_) {
        first_ = &mine;
        wake();
        done_.wait(lock, [&] { return mine.done == mine.jobs.size() || failure_; });
        first_ = nullptr;
        if (mine.done < mine.jobs.size()) std::rethrow_exception(failure_);
        return std::move(mine.out);
      }
      // The submitted rounds ended meanwhile: their workers are idle.
      if (failure_) std::rethrow_exception(failure_);
    }
    feed(&mine, nullptr);
    return std::move(mine.out);
  }

  // The first jobs start and every row is laid out before this returns; the
  // rest of the round is handed out from a thread of the pool, so that the
  // workers keep going while the caller does something else. A round
  // submitted while an earlier one is still out waits behind it, so that
  // the workers go straight on to it. That thread hands out each row as it
  // is laid out, and ends once every round it has is done.
  void submit(const std::vector<Chunk>& chunks) override {
    if (broken_ || workers_list_.empty()) throw BrokenPool(kBroken);
    if (rounds_.size() >= kMostRounds) throw std::logic_error("decoder pool: the last rounds were not collected");
    // One round's rows are written at a time, and never while the memory grows.
    join_layer();
    std::unique_lock lock(mutex_);
    if (feeding_ && !feeder_busy_) {
      // The last feeder is done: what it threw is the pool's failure.
      lock.unlock();
      feeding_ = false;
      try {
        feeder_.wait();
      } catch (...) {
      }
      if (failure_) fail();
      lock.lock();
    }
    // Under the same lock as the round's joining the queue: a busy feeder
    // sees the round before it can end.
    const bool busy = feeding_ && feeder_busy_;
    rounds_.emplace_back();
    Round& round = rounds_.back();
    try {
      plan(round, chunks, free_place(round_bytes(chunks)));
      if (!busy) {
        lock.unlock();
        start_idle(round, chunks);
        lock.lock();
      }
    } catch (...) {
      rounds_.pop_back();
      throw;
    }
    if (round.jobs.empty()) return;
    if (busy) {
      wake();
    } else {
      feeder_busy_ = true;
      feeding_ = true;
      lock.unlock();
      feeder_.start([this] {
        try {
          feed(nullptr, &mutex_);
        } catch (...) {
          std::lock_guard guard(mutex_);
          failure_ = std::current_exception();
          feeder_busy_ = false;
          done_.notify_all();
          throw;
        }
      });
      lock.lock();
    }
    lock.unlock();
    try {
      place_rest(round, chunks);
    } catch (...) {
      {
        std::lock_guard guard(mutex_);
        abandoned_ = true;
      }
      wake();
      feeding_ = false;
      try {
        feeder_.wait();
      } catch (...) {
      }
      broken_ = true;
      rounds_.clear();
      throw;
    }
    if (round.laid == round.jobs.size()) return;
    // The rows are written outside the lock and off the caller's thread (a
    // frame's rows are tens of megabytes, which held up the caller's decode
    // of the frame before): the feeder hands out only rows below `laid`. The
    // chunks' arrays are kept until then. A failure there ends the round's
    // hand-out, so that its collect finds the pool broken.
    laying_ = &round;
    layer_.start([this, &round, rows = chunks] {
      try {
        write_rest(round, rows, [&](std::size_t laid) {
          std::lock_guard guard(mutex_);
          round.laid = laid;
          if (std::exchange(starved_, false)) wake();
        });
      } catch (...) {
        {
          std::lock_guard guard(mutex_);
          abandoned_ = true;
        }
        wake();
      }
    });
  }

  // The oldest submitted round's results.
  std::vector<std::vector<Record>> collect() override {
    if (rounds_.empty()) throw std::logic_error("decoder pool: no round to collect");
    // The round ends here whatever happens: a failure leaves the pool broken.
    struct End {
      ProcessPool& pool;
      ~End() {
        if (pool.laying_ == &pool.rounds_.front()) pool.join_layer();
        std::lock_guard lock(pool.mutex_);  // the feeder may be going through the rounds
        pool.rounds_.pop_front();
      }
    } end{*this};
    bool whole = false;
    {
      // A failure after the round was whole is met by the next call.
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return rounds_.front().whole() || failure_ || !feeder_busy_; });
      whole = rounds_.front().whole();
    }
    if (!whole && std::exchange(feeding_, false)) feeder_.wait();
    if (broken_ || !whole) {
      broken_ = true;
      throw BrokenPool(kBroken);
    }
    return std::move(rounds_.front().out);
  }

  void shutdown() override {
    // Rounds still being handed out end once their workers are gone.
    if (std::exchange(feeding_, false)) {
      for (auto& w : workers_list_)
        if (!w->child.exited()) w->child.signal_group(SIGKILL);
      wake();
      try {
        feeder_.wait();
      } catch (...) {
      }
    }
    join_layer();
    for (auto& w : workers_list_) {
      if (w->child.exited()) continue;
      w->child.close_stdin();
      w->child.signal_group(SIGKILL);
      w->child.wait();
    }
    workers_list_.clear();
  }

 private:
  // Jobs sent to a worker at once: the one it runs and the next, waiting in
  // its pipe, so that it goes on without waiting for this side to read its
  // reply and answer (each a wake-up on a busy machine).
  static constexpr std::size_t kDepth = 2;
  // Submitted rounds out at once at most: the one being collected and the next frame's.
  static constexpr std::size_t kMostRounds = 2;
  struct Job {
    std::size_t chunk;
    int row;
    std::size_t offset, size;
    cv::Mat own;           // the row's probabilities, a view of the caller's batch
    std::size_t position;  // the row's place among the round's rows
  };
  // A round: its jobs, its results so far, its next job, how many jobs
  // returned, how many rows are laid out, and where its rows lie in the
  // requests memory.
  struct Round {
    std::vector<Job> jobs;
    std::vector<std::vector<Record>> out;
    std::size_t next = 0, done = 0, laid = 0, start = 0, end = 0;
    bool waiting() const { return next < laid; }
    bool whole() const { return done == jobs.size(); }
  };
  // A job sent to a worker: its round, its index there, the reply file it
  // answers in and when it was sent.
  struct Sent {
    Round* round;
    std::size_t job;
    int reply;
    std::chrono::steady_clock::time_point at;
  };
  struct Worker {
    SharedBuffer replies[2];
    int reply = 1;  // the file of the last job sent
    proc::Child child;
    std::deque<Sent> sent;                          // the running job first
    std::chrono::steady_clock::time_point replied;  // the last reply's arrival
    bool idle() const { return sent.empty(); }
    bool room() const { return sent.size() < kDepth; }
  };

  static Chunk row_of(const Chunk& c, int r) { return {row_view(c.logits, r), row_view(c.inputs, r), c.probabilities}; }
  static std::size_t row_bytes(const Chunk& row) {
    Writer count;
    count.chunk(row);
    return count.size;
  }
  static std::size_t round_bytes(const std::vector<Chunk>& chunks) {
    std::size_t n = 0;
    for (const Chunk& c : chunks)
      for (int r = 0; r < (c.logits.dims > 0 ? c.logits.size[0] : 0); ++r) n += row_bytes(row_of(c, r));
    return n;
  }
  // Where n bytes of a new round's rows go: the start of the memory when
  // the rounds still out leave it clear, else after them.
  std::size_t free_place(std::size_t n) const {
    std::size_t after = 0;
    bool clear = true;
    for (const Round& r : rounds_) {
      if (&r == &rounds_.back()) continue;  // the round being planned
      after = std::max(after, r.end);
      clear &= r.start >= n || r.start == r.end;
    }
    return clear ? 0 : after;
  }

  // The round's jobs, their rows to be laid out from `base` on (mutex_
  // held). Rounds of one size are a frame's wells again and again: the rows
  // that took longest the last time go first, so that no worker is left
  // with a long row while the others have run out (the results keep their
  // places).
  void plan(Round& round, const std::vector<Chunk>& chunks, std::size_t base) {
    round.out.resize(chunks.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      const int rows = chunks[k].logits.dims > 0 ? chunks[k].logits.size[0] : 0;
      round.out[k].resize(static_cast<std::size_t>(rows));
      for (int r = 0; r < rows; ++r) round.jobs.push_back({k, r, 0, 0, {}, round.jobs.size()});
    }
    round.start = round.end = base;
    const auto last = costs_.find(round.jobs.size());
    if (last == costs_.end()) return;
    const std::vector<double>& cost = last->second;
    std::stable_sort(round.jobs.begin(), round.jobs.end(),
                     [&](const Job& a, const Job& b) { return cost[a.position] > cost[b.position]; });
  }
  // How long a job of the round took (its row's place in rounds of that size).
  void took(const Round& round, const Job& job, double seconds) {
    std::vector<double>& cost = costs_[round.jobs.size()];
    cost.resize(round.jobs.size(), 0.0);
    cost[job.position] = seconds;
  }
  // Job j's row written at the round's end; the count of rows then laid out.
  std::size_t lay_row(Round& round, const std::vector<Chunk>& chunks, std::size_t j) {
    Job& job = round.jobs[j];
    const Chunk row = row_of(chunks[job.chunk], job.row);
    if (!reserve_requests(round.end + row_bytes(row))) fail();
    Writer to(requests_.data() + round.end);
    to.chunk(row);
    job.offset = round.end;
    job.size = to.size;
    job.own = own_probabilities(row);
    round.end += to.size;
    return j + 1;
  }
  void lay(Round& round, const std::vector<Chunk>& chunks) { round.laid = lay_row(round, chunks, round.laid); }
  // The idle workers started on the round's first jobs, each row laid out just before.
  void start_idle(Round& round, const std::vector<Chunk>& chunks) {
    for (auto& w : workers_list_)
      if (w->idle() && round.next < round.jobs.size()) {
        if (round.next == round.laid) lay(round, chunks);
        start(*w, round);
      }
  }
  // The round's jobs, their rows laid out from `base` on; with `idle`, the
  // idle workers start on them as their rows are laid out.
  void lay_out(Round& round, const std::vector<Chunk>& chunks, std::size_t base, bool idle) {
    {
      // A map may be planned while the feeder of submitted rounds records its times.
      std::lock_guard lock(mutex_);
      plan(round, chunks, base);
    }
    if (idle) start_idle(round, chunks);
    lay_rest(round, chunks, [&](std::size_t laid) { round.laid = laid; });
  }

  // The round's rows from `laid` on, placed one after another as lay_row
  // places them, then written in order on the run's thread; `laid_to` is
  // told as each is written.
  template <class LaidTo>
  void lay_rest(Round& round, const std::vector<Chunk>& chunks, LaidTo&& laid_to) {
    place_rest(round, chunks);
    write_rest(round, chunks, std::forward<LaidTo>(laid_to));
  }
  // The places of the round's rows from `laid` on, the memory grown to hold them.
  void place_rest(Round& round, const std::vector<Chunk>& chunks) {
    const std::size_t from = round.laid, n = round.jobs.size();
    if (from == n) return;
    std::size_t end = round.end;
    for (std::size_t j = from; j < n; ++j) {
      Job& job = round.jobs[j];
      const Chunk row = row_of(chunks[job.chunk], job.row);
      job.offset = end;
      job.size = row_bytes(row);
      job.own = own_probabilities(row);
      end += job.size;
    }
    if (!reserve_requests(end)) fail();
    round.end = end;
  }
  // The rows place_rest placed, written.
  template <class LaidTo>
  void write_rest(Round& round, const std::vector<Chunk>& chunks, LaidTo&& laid_to) {
    const std::size_t from = round.laid, n = round.jobs.size();
    if (from == n) return;
    char* const base = requests_.data();
    const auto write = [&](std::size_t j) {
      const Job& job = round.jobs[j];
      Writer to(base + job.offset);
      to.chunk(row_of(chunks[job.chunk], job.row));
      if (to.size != job.size) throw std::logic_error("decoder pool: a row changed its size while laid out");
    };
    for (std::size_t j = from; j < n; ++j) {
      write(j);
      laid_to(j + 1);
    }
  }

  // Until its rounds are whole: each worker that returns a job takes the
  // next one, a map's (first_) before the submitted rounds', in their
  // order. Shared (the feeder of the submitted rounds, under `shared`), it
  // serves every submitted round, and maps handed to it, until none is
  // waiting; else only `own`.
  void feed(Round* own, std::mutex* shared) {
    std::unique_lock<std::mutex> lock;
    if (shared) lock = std::unique_lock(*shared);
    const auto next_round = [&]() -> Round* {
      if (!shared) return own->waiting() ? own : nullptr;
      if (first_ && first_->waiting()) return first_;
      for (Round& r : rounds_)
        if (r.waiting()) return &r;
      return nullptr;
    };
    const auto finished = [&] {
      if (!shared) return own->whole();
      if (first_ && !first_->whole()) return false;
      return std::all_of(rounds_.begin(), rounds_.end(), [](const Round& r) { return r.whole(); });
    };
    const auto unlaid = [&] {
      return std::any_of(rounds_.begin(), rounds_.end(), [](const Round& r) { return r.laid < r.jobs.size(); });
    };
    std::vector<pollfd> waiting;
    std::uint64_t drained = 0;
    while (true) {
      if (shared && abandoned_) throw BrokenPool(kBroken);
      bool idle = false;
      for (auto& w : workers_list_)
        while (w->room()) {
          Round* r = next_round();
          if (!r) {
            idle = true;
            break;
          }
          start(*w, *r);
        }
      if (finished()) {
        if (shared) feeder_busy_ = false;
        return;
      }
      // A worker waits for a row still being laid out: the layer wakes us.
      if (shared) starved_ = idle && unlaid();
      waiting.clear();
      for (auto& w : workers_list_)
        if (!w->idle()) waiting.push_back({w->child.stdout_fd(), POLLIN, 0});
      if (waiting.empty() && !(shared && starved_)) fail();  // the workers are gone
      if (shared) waiting.push_back({wake_, POLLIN, 0});
      if (shared) lock.unlock();
      const int polled = ::poll(waiting.data(), waiting.size(), -1);
      if (shared) lock.lock();
      if (polled < 0) {
        if (errno == EINTR) continue;
        fail();
      }
      if (shared && waiting.back().revents) (void)!::read(wake_, &drained, sizeof drained);
      std::size_t p = 0;
      for (auto& w : workers_list_) {
        if (w->idle() || p >= waiting.size()) continue;
        if (!waiting[p++].revents) continue;
        const auto n = receive_size(w->child.stdout_fd());
        const Sent done = w->sent.front();
        SharedBuffer& reply = w->replies[done.reply];
        if (!n || !reply.follow(*n)) fail();
        Round& round = *done.round;
        const Job& job = round.jobs[done.job];
        // A job sent behind another started when that one's reply came.
        const auto now = std::chrono::steady_clock::now();
        took(round, job, std::chrono::duration<double>(now - std::max(done.at, w->replied)).count());
        w->replied = now;
        std::vector<Record> one;
        try {
          one = Reader(reply.data(), *n, false, &job.own).records();
        } catch (...) {
          broken_ = true;  // the other jobs' replies are not read any more
          throw;
        }
        if (one.size() != 1) {
          broken_ = true;
          throw std::runtime_error("decoder worker message is damaged");
        }
        round.out[job.chunk][static_cast<std::size_t>(job.row)] = std::move(one.front());
        // Its reply file is free again only now: the next job may answer in it.
        w->sent.pop_front();
        while (w->room())
          if (Round* r = next_round()) start(*w, *r);
          else break;
        if (++round.done == round.jobs.size() && shared) done_.notify_all();
      }
    }
  }

  // The round's next job on w (the job is laid out before it starts).
  void start(Worker& w, Round& round) {
    const std::size_t j = round.next++;
    w.reply = 1 - w.reply;
    const std::uint64_t header[3] = {round.jobs[j].offset, round.jobs[j].size, static_cast<std::uint64_t>(w.reply)};
    if (!write_all(w.child.stdin_fd(), reinterpret_cast<const char*>(header), sizeof header)) fail();
    w.sent.push_back({&round, j, w.reply, std::chrono::steady_clock::now()});
  }
  // Waits for the round being written (its failure is met at its collect).
  void join_layer() {
    if (!std::exchange(laying_, nullptr)) return;
    try {
      layer_.wait();
    } catch (...) {
    }
  }
  // Room for n bytes of requests; a growth that may move the memory waits
  // for the rows being written into it.
  bool reserve_requests(std::size_t n) {
    if (!requests_.holds(n)) join_layer();
    return requests_.reserve(n);
  }
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  [[noreturn]] void fail() {
    broken_ = true;
    throw BrokenPool(kBroken);
  }
  int workers_;
  const int wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // rouses the feeder for a map
  SharedBuffer requests_;
  std::vector<std::unique_ptr<Worker>> workers_list_;
  std::deque<Round> rounds_;  // submitted, oldest first (references stay as rounds come and go)
  std::atomic<bool> broken_{false};
  // While feeding_ (the caller's side), a submitted round is being handed
  // out from feeder_; while feeder_busy_, only the feeder touches the
  // workers, under mutex_, with the map's round in first_ beside its own.
  bool feeding_ = false;
  std::mutex mutex_;
  std::condition_variable done_;
  bool feeder_busy_ = false;
  Round* first_ = nullptr;
  // The last time of each row of rounds of each size (under mutex_ while a
  // submitted round is handed out).
  std::map<std::size_t, std::vector<double>> costs_;
  bool starved_ = false;        // the feeder waits for a row to be laid out
  bool abandoned_ = false;      // the submitted round's lay-out failed
  std::exception_ptr failure_;  // what ended the feeder
  video::SideJob feeder_;
  // The round whose rows are being written on layer_ (caller's side; the
  // rows before its `laid` are written).
  Round* laying_ = nullptr;
  video::SideJob layer_;
};

class ThreadPool : public DecoderPool {
 public:
  explicit ThreadPool(int workers) : workers_(std::max(1, workers)) {}
  int max_workers() const override { return workers_; }
  bool is_thread_pool() const override { return true; }
  void shutdown() override { stopped_ = true; }
  std::vector<std::vector<Record>> map(const std::vector<Chunk>& chunks) override {
    if (stopped_) throw std::runtime_error("cannot schedule new futures after shutdown");
    std::vector<std::vector<Record>> out(chunks.size());
    std::vector<std::exception_ptr> errors(chunks.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k; (k = next++) < chunks.size();) {
        try {
          out[k] = decode_candidate_chunk(chunks[k]);
        } catch (...) {
          errors[k] = std::current_exception();
        }
      }
    };
    std::vector<std::thread> threads;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(workers_), chunks.size());
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
    return out;
  }

 private:
  int workers_;
  bool stopped_ = false;
};

void shut(std::unique_ptr<DecoderPool>& pool) {
  if (!pool) return;
  try {
    pool->shutdown();
  } catch (const std::exception&) {
    // A pool that fails to stop is dropped all the same.
  }
  pool.reset();
}

}  // namespace

std::string decoder_worker_path() {
  return (std::filesystem::path(detection_core::module_dir()) / "lib" / "zorvela-larva-plate-decoder-worker").string();
}

std::unique_ptr<DecoderPool> make_process_pool(int workers) { return std::make_unique<ProcessPool>(workers); }
std::unique_ptr<DecoderPool> make_thread_pool(int workers) { return std::make_unique<ThreadPool>(workers); }

Recovered decode_with_pool_recovery(const std::function<std::vector<Record>(DecoderExecutor*)>& decode,
                                    std::unique_ptr<DecoderPool> executor, int worker_count, std::int64_t restarts,
                                    std::int64_t max_restarts, const PoolMakers& makers) {
  if (!executor) return {decode(nullptr), nullptr, "sequential", restarts, std::nullopt};
  const std::string mode = executor->is_thread_pool() ? "thread_pool_fallback"
                           : restarts != 0            ? "process_pool_restarted"
                                                      : "process_pool";
  try {
    auto results = decode(executor.get());
    return {std::move(results), std::move(executor), mode, restarts, std::nullopt};
  } catch (const BrokenPool&) {
    shut(executor);
  }
  while (restarts < max_restarts) {
    ++restarts;
    std::unique_ptr<DecoderPool> replacement = makers.process(worker_count);
    try {
      auto results = decode(replacement.get());
      return {std::move(results), std::move(replacement), "process_pool_restarted", restarts,
              "decoder_process_pool_restarted_after_worker_loss"};
    } catch (const BrokenPool&) {
      shut(replacement);
    }
  }
  std::unique_ptr<DecoderPool> threads = makers.thread(worker_count);
  auto results = decode(threads.get());
  return {std::move(results), std::move(threads), "thread_pool_fallback", restarts,
          "decoder_process_pool_repeated_failure_thread_recovery"};
}

}  // namespace zorvela::larva_plate_tracker
