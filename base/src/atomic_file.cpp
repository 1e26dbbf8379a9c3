#include "base/atomic_file.h"
#include "base/large_files.h"
#include "base/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/digest.h"

namespace zorvela::fs {

using Step = AtomicWriteError::Step;

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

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

void finish(int fd, const std::string& tmp, const std::string& path, bool sync, Step flush_step) {
  observe("written");
  if (sync && ::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(flush_step, e, tmp);
  }
  std::string target = activation_target(path);
  observe("before_rename");
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail(Step::Activate, e, path);
  }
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

}  // namespace

void set_atomic_write_observer(AtomicWriteObserver observer) { g_observer.store(observer); }

std::string unique_temp_sibling(const std::string& path) {
  std::filesystem::path p(path);
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") name = "zorvela-data";
  return (p.parent_path() / ("." + name + "." + uuid4() + ".tmp")).string();
}

void atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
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
  finish(fd, tmp, path, options.fsync, Step::Flush);
}

void atomic_write_pieces(const std::string& path, const std::function<void(const AtomicPieceSink&)>& produce,
                         const AtomicWriteOptions& options) {
  std::string tmp = temp_path_for(path, options);
  int fd = create_temp(tmp, options.temp_name.empty());
  observe("created");
  bool first = true;
  const AtomicPieceSink sink = [&](std::string_view piece) {
    if (int e = write_all(fd, piece)) fail(Step::Write, e, tmp);
    if (first && !piece.empty()) observe("partial");
    first = first && piece.empty();
  };
  try {
    produce(sink);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  finish(fd, tmp, path, options.fsync, Step::Flush);
}

std::uint64_t atomic_copy(const std::string& source, const std::string& path, const AtomicWriteOptions& options) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(Step::OpenSource, errno, source);
  struct stat sb{};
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
  finish(fd, tmp, path, options.fsync, Step::Flush);
  return total;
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
    if (failed->at_open) throw std::runtime_error("cannot read " + path);
    throw std::runtime_error("cannot read " + path + ": " +
                             (failed->code ? os_error_text(failed->code) : std::string("not a regular file")));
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

}  // namespace zorvela::fs
