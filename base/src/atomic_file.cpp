#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace zorvela::fs {

namespace {
std::runtime_error sys_error(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}
}  // namespace

std::string unique_temp_sibling(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path p(path);
  std::ostringstream name;
  name << "." << p.filename().string() << "." << ::getpid() << "." << counter.fetch_add(1) << "."
       << std::hex << (rng() & 0xFFFFFF) << ".tmp";
  return (p.parent_path() / name.str()).string();
}

void atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  std::filesystem::path target(path);
  std::string tmp = options.temp_name.empty() ? unique_temp_sibling(path)
                                              : (target.parent_path() / options.temp_name).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw sys_error("cannot create", tmp);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = sys_error("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      throw err;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (options.fsync && ::fsync(fd) != 0) {
    auto err = sys_error("cannot sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    throw err;
  }
  if (::close(fd) != 0) {
    auto err = sys_error("cannot close", tmp);
    ::unlink(tmp.c_str());
    throw err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = sys_error("cannot replace", path);
    ::unlink(tmp.c_str());
    throw err;
  }
  if (options.fsync) {
    std::string dir = target.parent_path().empty() ? "." : target.parent_path().string();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return ss.str();
}

}  // namespace zorvela::fs
