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
  ~ProcessPool() override { shutdown(); }
  int max_workers() const override { return workers_; }
  bool is_thread_pool() const override { return false; }

  // Every row of every chunk is one job; a worker gets the next job as soon
  // as it returns one, so that rows slower to decode do not leave the other
  // workers waiting. The rows are laid out in the memory all workers map
  // while the first jobs run; the results go back into their chunks' order.
  // A worker's replies alternate between its two reply files, so that it
  // decodes its next job while its last reply is read.
  std::vector<std::vector<Record>> map(const std::vector<Chunk>& chunks) override {
    if (broken_ || workers_list_.empty()) throw BrokenPool(kBroken);
    Round mine;
    lay_out(mine, chunks, 0, true);
    feed(mine);
    return std::move(mine.out);
  }

  void shutdown() override {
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
  // The round's jobs, their rows to be laid out from `base` on. Rounds of one size are a frame's wells again and again:
  // the rows that took longest the last time go first, so that no worker is left with a long row while the others have
  // run out (the results keep their places).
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
    plan(round, chunks, base);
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

  // Until the round is whole: each worker that returns a job takes the next one.
  void feed(Round& own) {
    const auto next_round = [&]() -> Round* { return own.waiting() ? &own : nullptr; };
    std::vector<pollfd> waiting;
    while (true) {
      for (auto& w : workers_list_)
        while (w->room()) {
          Round* r = next_round();
          if (!r) break;
          start(*w, *r);
        }
      if (own.whole()) return;
      waiting.clear();
      for (auto& w : workers_list_)
        if (!w->idle()) waiting.push_back({w->child.stdout_fd(), POLLIN, 0});
      if (waiting.empty()) fail();  // the workers are gone
      const int polled = ::poll(waiting.data(), waiting.size(), -1);
      if (polled < 0) {
        if (errno == EINTR) continue;
        fail();
      }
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
        ++round.done;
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
  // Room for n bytes of requests.
  bool reserve_requests(std::size_t n) { return requests_.reserve(n); }
  [[noreturn]] void fail() {
    broken_ = true;
    throw BrokenPool(kBroken);
  }
  int workers_;
  SharedBuffer requests_;
  std::vector<std::unique_ptr<Worker>> workers_list_;
  std::atomic<bool> broken_{false};
  // The last time of each row of rounds of each size.
  std::map<std::size_t, std::vector<double>> costs_;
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
