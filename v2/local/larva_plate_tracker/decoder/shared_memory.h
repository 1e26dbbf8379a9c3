#pragma once
// What the decoder pool and its worker processes share: the memory files the
// chunks and results pass through, and the pipes' size messages.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "base/descriptor_io.h"
#include "larva_plate_tracker/reviewed_decoder.h"

namespace zorvela::larva_plate_tracker::decoder_memory {

// A memory file mapped by the pool and one worker: the chunks go one way and
// the results the other through these, the pipes carry only their sizes.
// The writing side grows the file; it never shrinks, so a mapping of the
// other side stays valid.
class SharedBuffer {
 public:
  SharedBuffer() : fd_(::memfd_create("zorvela-plate-decoder", MFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(std::string("decoder pool memory: ") + std::strerror(errno));
  }
  explicit SharedBuffer(int fd) : fd_(fd) {}
  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;
  ~SharedBuffer() {
    if (data_) ::munmap(data_, mapped_);
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  char* data() const { return static_cast<char*>(data_); }
  // True when n bytes are mapped already (reserve then leaves the mapping as it is).
  bool holds(std::size_t n) const { return n <= mapped_; }

  // Room for n bytes, the file grown with some slack when it is shorter.
  bool reserve(std::size_t n) {
    if (n <= mapped_) return true;
    const std::size_t file = file_size();
    if (file < n) {
      const std::size_t grown = round_up(n + n / 4);
      if (::ftruncate(fd_, static_cast<off_t>(grown)) != 0) return false;
    }
    return map(std::max(file, n));
  }
  // Maps at least the n bytes the other side says it wrote; false when the
  // file does not hold them.
  bool follow(std::size_t n) {
    if (n <= mapped_) return true;
    const std::size_t file = file_size();
    return file >= n && map(file);
  }

 private:
  static std::size_t round_up(std::size_t n) {
    const std::size_t page = 1u << 16;
    return (n + page - 1) / page * page;
  }
  std::size_t file_size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }
  bool map(std::size_t n) {
    n = std::max(n, file_size());
    void* p = data_ ? ::mremap(data_, mapped_, n, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    data_ = p;
    mapped_ = n;
    return true;
  }
  int fd_;
  void* data_ = nullptr;
  std::size_t mapped_ = 0;
};

inline bool write_all(int fd, const char* p, std::size_t n) { return fs::write_all(fd, std::string_view(p, n)) == 0; }

inline bool read_all(int fd, char* p, std::size_t n) {
  while (n) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool send_size(int fd, std::uint64_t n) { return write_all(fd, reinterpret_cast<const char*>(&n), sizeof n); }

inline std::optional<std::uint64_t> receive_size(int fd) {
  std::uint64_t n = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&n), sizeof n)) return std::nullopt;
  return n;
}

// Row r of an N x ... array, as a 1 x ... view.
inline cv::Mat row_view(const cv::Mat& m, int r) {
  std::vector<cv::Range> ranges(static_cast<std::size_t>(m.dims), cv::Range::all());
  ranges[0] = cv::Range(r, r + 1);
  return m(ranges);
}

// A one-row chunk of probabilities as its decode keeps them (C x S x S, the
// row's own memory); empty for logits.
inline cv::Mat own_probabilities(const Chunk& c) {
  if (!c.probabilities || c.logits.dims != 4 || c.logits.size[0] != 1) return {};
  const cv::Mat row = c.logits.isContinuous() ? c.logits : c.logits.clone();
  return row.reshape(1, {row.size[1], row.size[2], row.size[3]});
}

}  // namespace zorvela::larva_plate_tracker::decoder_memory
