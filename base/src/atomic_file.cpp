#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/large_files.h"
#include "base/read_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "base/utf8.h"

namespace zorvela::fs {

using Step = AtomicWriteError::Step;

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

namespace {

std::atomic<AtomicWriteObserver> g_observer{nullptr};

void observe(const char* point) {
  if (auto o = g_observer.load(std::memory_order_relaxed)) o(point);
}

[[noreturn]] void fail(Step step, int code, const std::string& path) {
  throw AtomicWriteError(step, code, path + ": " + os_error_text(code));
}

std::string temp_path_for(const std::string& path, const AtomicWriteOptions& options) {
  if (options.temp_name.empty()) return unique_temp_sibling(path);
  return (std::filesystem::path(path).parent_path() / options.temp_name).string();
}

int create_temp(const std::string& tmp, bool exclusive) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(tmp.c_str(), flags, 0644);
  if (fd < 0) fail(Step::CreateTemp, errno, tmp);
  return fd;
}

// A link target is replaced where it points, so the link itself survives.
std::string activation_target(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (!ec && std::filesystem::is_symlink(st)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) return resolved.string();
  }
  return path;
}

// The temporary file's own flush, on its own so that a caller's other work
// can run while the disk catches up; the error number, or 0.
int flush_temp(int fd) { return ::fsync(fd) != 0 ? errno : 0; }

// A file replaced is freed, blocks and cached pages, when its last name or
// descriptor goes: inside the rename, for tens of milliseconds a track of
// tens of MB. A large one is held open across the rename and let go on a
// thread of its own. A descriptor, or -1 when the target is small or absent.
constexpr off_t kHeldReplacedBytes = off_t{8} << 20;

int hold_replaced(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kHeldReplacedBytes) return -1;
  return ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

void let_go(int held) {
  if (held < 0) return;
  try {
    std::thread([held] { ::close(held); }).detach();
  } catch (const std::system_error&) {
    ::close(held);  // no thread to be had
  }
}

// After the temporary file is flushed (flush_error 0): its activation and the
// folder's flush.
void activate(int fd, const std::string& tmp, const std::string& path, const AtomicWriteOptions& options,
              int flush_error, Step flush_step) {
  const bool sync = options.fsync;
  if (flush_error != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(flush_step, flush_error, tmp);
  }
  std::string target = options.replace_link ? path : activation_target(path);
  observe("before_rename");
  const int held = hold_replaced(target);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    if (held >= 0) ::close(held);
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(Step::Activate, e, path);
  }
  let_go(held);
  ::close(fd);
  if (sync) {
    std::string dir = std::filesystem::path(target).parent_path().string();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

void finish(int fd, const std::string& tmp, const std::string& path, const AtomicWriteOptions& options,
            Step flush_step) {
  observe("written");
  activate(fd, tmp, path, options, options.fsync ? flush_temp(fd) : 0, flush_step);
}

// A file being written in pieces, flushed to disk as it grows on a thread of
// its own, so that the final flush has little left to wait for. A failed
// flush is kept for the end: the system reports a failed write-back to one
// flush of the file only.
class FlushAsItGrows {
 public:
  explicit FlushAsItGrows(int fd) : fd_(fd) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the final flush does it all.
    }
  }
  FlushAsItGrows(const FlushAsItGrows&) = delete;
  FlushAsItGrows& operator=(const FlushAsItGrows&) = delete;
  ~FlushAsItGrows() { stop(); }
  void grew(std::uint64_t written) {
    {
      std::lock_guard lock(mutex_);
      written_ = written;
    }
    wake_.notify_one();
  }
  // Ends the flushing; the error number of a flush that failed, or 0.
  int stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  // Text gathered before a flush is worth its cost.
  static constexpr std::uint64_t kFlushBytes = 4u << 20;
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || written_ - flushed_ >= kFlushBytes; });
      if (stopping_) return;
      const std::uint64_t target = written_;
      lock.unlock();
      const int e = ::fdatasync(fd_) != 0 ? errno : 0;
      lock.lock();
      if (e != 0 && error_ == 0) error_ = e;
      flushed_ = target;
    }
  }
  int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t written_ = 0, flushed_ = 0;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace

void set_atomic_write_observer(AtomicWriteObserver observer) { g_observer.store(observer); }

int rename_over(const std::string& tmp, const std::string& path) {
  const int held = hold_replaced(path);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    if (held >= 0) ::close(held);
    return e;
  }
  let_go(held);
  return 0;
}

std::string unique_temp_sibling(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  // A name that is no text (bytes that are not UTF-8) gets the stand-in too.
  if (name.empty() || name == "." || name == ".." || !utf8::valid(name)) name = "zorvela-data";
  return (p.parent_path() / ("." + name + "." + uuid4() + ".tmp")).string();
}

// Runs one write, its errors marked with the path the caller asked for (an
// error from a nested write keeps its own).
template <class Fn>
static auto for_target(const std::string& path, Fn&& fn) {
  try {
    return fn();
  } catch (AtomicWriteError& e) {
    if (e.target().empty()) e.set_target(path);
    throw;
  }
}

static void write_whole(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  std::string tmp = temp_path_for(path, options);
  int fd = create_temp(tmp, options.temp_name.empty());
  observe("created");
  const std::size_t half = data.size() / 2;
  int e = write_all(fd, data.substr(0, half));
  if (e == 0) {
    observe("partial");
    e = write_all(fd, data.substr(half));
  }
  if (e != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(Step::Write, e, tmp);
  }
  finish(fd, tmp, path, options, Step::Flush);
}

void atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  for_target(path, [&] { write_whole(path, data, options); });
}

void atomic_write_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce,
                         const AtomicWriteOptions& options) {
  atomic_write_pieces(path, produce, options, nullptr);
}

static void write_in_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce,
                            const AtomicWriteOptions& options, const std::function<void()>& while_flushing) {
  std::string tmp = temp_path_for(path, options);
  int fd = create_temp(tmp, options.temp_name.empty());
  observe("created");
  bool first = true;
  std::uint64_t written = 0;
  std::optional<FlushAsItGrows> flushing;
  if (options.fsync) flushing.emplace(fd);
  const AtomicPieceSink sink = [&](std::string_view piece) {
    if (int e = write_all(fd, piece)) fail(Step::Write, e, tmp);
    if (first && !piece.empty()) observe("partial");
    first = first && piece.empty();
    written += piece.size();
    if (flushing) flushing->grew(written);
  };
  int early_error = 0;
  try {
    produce(sink);
  } catch (...) {
    flushing.reset();
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (flushing) early_error = flushing->stop();
  if (early_error != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(Step::Flush, early_error, tmp);
  }
  if (!while_flushing) {
    finish(fd, tmp, path, options, Step::Flush);
    return;
  }
  observe("written");
  int flush_error = 0;
  std::exception_ptr failure;
  {
    std::thread flusher;
    if (options.fsync) {
      try {
        flusher = std::thread([&] { flush_error = flush_temp(fd); });
      } catch (const std::system_error&) {
        flush_error = flush_temp(fd);  // no thread to be had
      }
    }
    try {
      while_flushing();
    } catch (...) {
      failure = std::current_exception();
    }
    if (flusher.joinable()) flusher.join();
  }
  if (failure) {
    ::close(fd);
    ::unlink(tmp.c_str());
    std::rethrow_exception(failure);
  }
  activate(fd, tmp, path, options, flush_error, Step::Flush);
}

void atomic_write_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce,
                         const AtomicWriteOptions& options, const std::function<void()>& while_flushing) {
  for_target(path, [&] { write_in_pieces(path, produce, options, while_flushing); });
}

static std::uint64_t copy_whole(const std::string& source, const std::string& path, const AtomicWriteOptions& options) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(Step::OpenSource, errno, source);
  struct stat sb {};
  if (::fstat(in, &sb) == 0 && S_ISDIR(sb.st_mode)) {
    ::close(in);
    fail(Step::OpenSource, EISDIR, source);
  }
  std::string tmp = temp_path_for(path, options);
  int fd;
  try {
    fd = create_temp(tmp, options.temp_name.empty());
  } catch (...) {
    ::close(in);
    throw;
  }
  char buf[8192];
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(in);
      ::close(fd);
      ::unlink(tmp.c_str());
      fail(Step::Copy, e, source);
    }
    if (n == 0) break;
    if (int e = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
      ::close(in);
      ::close(fd);
      ::unlink(tmp.c_str());
      fail(Step::Copy, e, tmp);
    }
    total += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  finish(fd, tmp, path, options, Step::Flush);
  return total;
}

std::uint64_t atomic_copy(const std::string& source, const std::string& path, const AtomicWriteOptions& options) {
  return for_target(path, [&] { return copy_whole(source, path, options); });
}

namespace {

// Why a read stopped: the errno (none for a file that is not regular), and
// whether the open itself failed.
struct ReadFailure {
  int code = 0;
  bool at_open = false;
};

// A folder, pipe, socket or device is no file to read, and opening one may
// already block (a pipe without a writer) or act (a device): refused before
// it is opened. The open itself does not block either, in case the name is
// swapped for a pipe in between; fstat then refuses it.
std::optional<ReadFailure> read_regular(const std::string& path, std::string& data) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ReadFailure{S_ISDIR(st.st_mode) ? EISDIR : 0};
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return ReadFailure{errno ? errno : EIO, true};
  st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool stat_failed = st.st_mode == 0;
    const int code = stat_failed ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    return ReadFailure{code};
  }
  if (st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return ReadFailure{code};
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::string data;
  if (auto failed = read_regular(path, data)) {
    if (failed->at_open) throw ReadError("cannot read " + path, path, failed->code);
    throw ReadError(
        "cannot read " + path + ": " + (failed->code ? os_error_text(failed->code) : std::string("not a regular file")),
        path, failed->code);
  }
  return data;
}

std::optional<std::string> try_read_file(const std::string& path, int* error) {
  std::string data;
  if (auto failed = read_regular(path, data)) {
    if (error) *error = failed->code ? failed->code : EINVAL;
    return std::nullopt;
  }
  if (error) *error = 0;
  return data;
}

void write_data_file_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce) {
  const std::filesystem::path target(path);
  const auto parent = target.parent_path();
  if (parent.empty() || target == target.root_path()) throw DataFileError("The target file has no parent directory.");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw DataFileError("Cannot create the data directory: " + os_error_text(ec.value()));
  AtomicWriteOptions o;
  o.fsync = true;  // a link at the target is replaced at the file it resolves to
  try {
    atomic_write_pieces(path, produce, o);
  } catch (const AtomicWriteError& e) {
    const std::string cause = os_error_text(e.error_code());
    switch (e.step()) {
      case Step::CreateTemp: throw DataFileError("Cannot create a temporary data file: " + cause);
      case Step::Write: throw DataFileError("Cannot write a temporary data file: " + cause);
      case Step::Flush: throw DataFileError("Cannot flush a temporary data file: " + cause);
      default: throw DataFileError("Cannot activate the saved data file: " + cause);
    }
  }
}

void write_data_file(const std::string& path, std::string_view bytes) {
  write_data_file_pieces(path, [&](const AtomicPieceSink& sink) { sink(bytes); });
}

}  // namespace zorvela::fs
