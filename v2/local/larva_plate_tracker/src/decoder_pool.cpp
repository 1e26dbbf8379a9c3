#include "larva_plate_tracker/decoder_pool.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <opencv2/core.hpp>

#include "base/process.h"
#include "detection_core/profiles.h"

namespace zorvela::larva_plate_tracker {

namespace {

constexpr const char* kBroken =
    "A process in the process pool was terminated abruptly while the future was running or pending.";

using larva_pose::Record;
using larva_pose::Value;

// Plain little-endian framing of the values a decode result holds.
// A counting writer (`counting` true) only adds up the size, so that the real
// one can reserve it and fill without growing.
class Writer {
 public:
  explicit Writer(bool counting = false) : counting_(counting) {}
  void u8(std::uint8_t v) {
    if (counting_) ++size;
    else out.push_back(static_cast<char>(v));
  }
  void i64(std::int64_t v) { raw(&v, sizeof v); }
  void f64(double v) { raw(&v, sizeof v); }
  void text(const std::string& s) {
    i64(static_cast<std::int64_t>(s.size()));
    raw(s.data(), s.size());
  }
  void mat(const cv::Mat& m) {
    // The counting pass needs the size only.
    const cv::Mat c = m.isContinuous() || counting_ ? m : m.clone();
    i64(c.dims);
    for (int d = 0; d < c.dims; ++d) i64(c.size[d]);
    i64(c.type());
    raw(c.data, c.total() * c.elemSize());
  }
  void value(const Value& v) {
    if (v.is_none()) return u8(0);
    if (v.is_bool()) return u8(v.as_bool() ? 2 : 1);
    if (v.is_int()) return u8(3), i64(v.as_int());
    if (v.is_double()) return u8(4), f64(v.as_double());
    if (v.is_text()) return u8(5), text(v.as_text());
    if (v.is_mat()) return u8(6), mat(v.as_mat());
    if (v.is_list()) {
      u8(7);
      i64(static_cast<std::int64_t>(v.as_list().size()));
      for (const auto& item : v.as_list()) value(item);
      return;
    }
    u8(8);
    record(v.as_record());
  }
  void record(const Record& r) {
    i64(static_cast<std::int64_t>(r.size()));
    for (const auto& [key, v] : r.items()) {
      text(key);
      value(v);
    }
  }
  std::string out;
  std::size_t size = 0;

 private:
  void raw(const void* p, std::size_t n) {
    if (counting_) size += n;
    else out.append(static_cast<const char*>(p), n);
  }
  bool counting_;
};

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::int64_t i64() {
    std::int64_t v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  double f64() {
    double v;
    std::memcpy(&v, take(sizeof v), sizeof v);
    return v;
  }
  std::string text() {
    const auto n = count();
    return std::string(take(n), n);
  }
  cv::Mat mat() {
    const int dims = static_cast<int>(i64());
    if (dims < 0 || dims > 8) throw std::runtime_error("decoder worker message is damaged");
    std::vector<int> sizes(static_cast<std::size_t>(dims));
    for (auto& s : sizes) s = static_cast<int>(i64());
    const int type = static_cast<int>(i64());
    cv::Mat m;
    if (dims == 0) return m;
    m.create(dims, sizes.data(), type);
    const std::size_t n = m.total() * m.elemSize();
    std::memcpy(m.data, take(n), n);
    return m;
  }
  Value value() {
    switch (u8()) {
      case 0: return larva_pose::None{};
      case 1: return false;
      case 2: return true;
      case 3: return i64();
      case 4: return f64();
      case 5: return text();
      case 6: return mat();
      case 7: {
        larva_pose::List items(count());
        for (auto& item : items) item = value();
        return items;
      }
      case 8: return record();
      default: throw std::runtime_error("decoder worker message is damaged");
    }
  }
  Record record() {
    Record r;
    const auto n = count();
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = text();
      r.set(std::move(key), value());
    }
    return r;
  }
  std::size_t count() {
    const auto n = i64();
    if (n < 0 || static_cast<std::size_t>(n) > s_.size()) throw std::runtime_error("decoder worker message is damaged");
    return static_cast<std::size_t>(n);
  }

 private:
  const char* take(std::size_t n) {
    if (n > s_.size() - pos_) throw std::runtime_error("decoder worker message is damaged");
    const char* p = s_.data() + pos_;
    pos_ += n;
    return p;
  }
  const std::string& s_;
  std::size_t pos_ = 0;
};

bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, char* p, std::size_t n) {
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool send_message(int fd, const std::string& m) {
  const std::uint64_t n = m.size();
  return write_all(fd, reinterpret_cast<const char*>(&n), sizeof n) && write_all(fd, m.data(), m.size());
}

std::optional<std::string> receive_message(int fd) {
  std::uint64_t n = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&n), sizeof n)) return std::nullopt;
  if (n > (1ull << 34)) return std::nullopt;
  std::string m(n, '\0');
  if (!read_all(fd, m.data(), n)) return std::nullopt;
  return m;
}

class ProcessPool : public DecoderPool {
 public:
  explicit ProcessPool(int workers) : workers_(std::max(1, workers)) {
    // A worker that dies must show as a broken pool, not end this process on a write.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string program = decoder_worker_path();
    for (int i = 0; i < workers_; ++i) {
      proc::SpawnOptions o;
      o.argv = {program};
      o.stdin_mode = proc::Stream::Pipe;
      o.stdout_mode = proc::Stream::Pipe;
      o.stderr_mode = proc::Stream::Inherit;
      children_.push_back(proc::spawn(o));
    }
  }
  ~ProcessPool() override { shutdown(); }
  int max_workers() const override { return workers_; }
  bool is_thread_pool() const override { return false; }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& c : children_) out.push_back(c.pid());
    return out;
  }

  std::vector<std::vector<Record>> map(const std::vector<Chunk>& chunks) override {
    if (broken_) throw BrokenPool(kBroken);
    std::vector<std::vector<Record>> out(chunks.size());
    // Rounds of one chunk per worker: send, then collect in order.
    for (std::size_t start = 0; start < chunks.size(); start += children_.size()) {
      const std::size_t end = std::min(chunks.size(), start + children_.size());
      for (std::size_t k = start; k < end; ++k)
        if (!send_message(children_[k - start].stdin_fd(), encode_chunk(chunks[k]))) fail();
      for (std::size_t k = start; k < end; ++k) {
        const auto reply = receive_message(children_[k - start].stdout_fd());
        if (!reply) fail();
        out[k] = decode_records(*reply);
      }
    }
    return out;
  }

  void shutdown() override {
    for (auto& c : children_) {
      if (c.exited()) continue;
      c.close_stdin();
      c.signal_group(SIGKILL);
      c.wait();
    }
    children_.clear();
  }

 private:
  [[noreturn]] void fail() {
    broken_ = true;
    throw BrokenPool(kBroken);
  }
  int workers_;
  std::vector<proc::Child> children_;
  bool broken_ = false;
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

std::string encode_chunk(const Chunk& chunk) {
  Writer size(true), w;
  for (Writer* to : {&size, &w}) {
    if (to == &w) w.out.reserve(size.size);
    to->mat(chunk.logits);
    to->mat(chunk.inputs);
  }
  return std::move(w.out);
}

Chunk decode_chunk(const std::string& bytes) {
  Reader r(bytes);
  Chunk c;
  c.logits = r.mat();
  c.inputs = r.mat();
  return c;
}

std::string encode_records(const std::vector<Record>& records) {
  Writer size(true), w;
  for (Writer* to : {&size, &w}) {
    if (to == &w) w.out.reserve(size.size);
    to->i64(static_cast<std::int64_t>(records.size()));
    for (const auto& r : records) to->record(r);
  }
  return std::move(w.out);
}

std::vector<Record> decode_records(const std::string& bytes) {
  Reader r(bytes);
  std::vector<Record> out(r.count());
  for (auto& rec : out) rec = r.record();
  return out;
}

std::string decoder_worker_path() {
  return (std::filesystem::path(detection_core::module_dir()) / "lib" / "zorvela-larva-plate-decoder-worker").string();
}

int decoder_worker_main(int in_fd, int out_fd) {
  cv::setNumThreads(1);
  while (auto message = receive_message(in_fd)) {
    const Chunk chunk = decode_chunk(*message);
    if (!send_message(out_fd, encode_records(decode_candidate_chunk(chunk)))) return 1;
  }
  return 0;
}

std::unique_ptr<DecoderPool> make_process_pool(int workers) { return std::make_unique<ProcessPool>(workers); }
std::unique_ptr<DecoderPool> make_thread_pool(int workers) { return std::make_unique<ThreadPool>(workers); }

Recovered decode_with_pool_recovery(const std::function<std::vector<Record>(DecoderExecutor*)>& decode,
                                    std::unique_ptr<DecoderPool> executor, int worker_count,
                                    std::int64_t restarts, std::int64_t max_restarts, const PoolMakers& makers) {
  if (!executor) return {decode(nullptr), nullptr, "sequential", restarts, std::nullopt};
  const std::string mode = executor->is_thread_pool() ? "thread_pool_fallback"
                           : restarts != 0             ? "process_pool_restarted"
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
