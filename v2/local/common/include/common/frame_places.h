#pragma once
// Places for many frames of one size in one buffer, handed out in turn.
#include <atomic>
#include <cstddef>
#include <limits>

#include <opencv2/core/mat.hpp>

namespace zorvela::video {

// A clip's frames kept whole, one after another in one buffer. Each place is
// handed out once (from any thread), the first first; a frame holds the
// buffer as long as it lives. The buffer is whole frames of `rows` x `cols`
// bytes, in plain pages: it was advised for huge pages, but where the host
// takes a virtual machine's freed memory back, a fresh huge page costs about
// six times a plain page's time per byte to fault in (2-2.4 against 0.35 ms
// a megabyte on the AMD machine, a fifth of a short plate run's system time).
class FramePlaces {
 public:
  FramePlaces() = default;
  // Room for `count` frames of `type`, or none when there is nothing to hold
  // or the buffer would be taller than a matrix can be.
  FramePlaces(std::size_t count, int rows, int cols, int type) : count_(count), rows_(rows) {
    if (count == 0 || rows <= 0 || cols <= 0 ||
        count > static_cast<std::size_t>(std::numeric_limits<int>::max() / rows)) {
      count_ = 0;
      return;
    }
    block_.create(static_cast<int>(count * static_cast<std::size_t>(rows)), cols, type);
  }

  // The next free place, when it is of that size and type; else empty (the
  // caller then makes the frame as before).
  cv::Mat next(int rows, int cols, int type) {
    if (block_.empty() || rows != rows_ || cols != block_.cols || type != block_.type()) return {};
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= count_) return {};
    const int top = static_cast<int>(k) * rows_;
    return block_.rowRange(top, top + rows_);
  }

 private:
  cv::Mat block_;
  std::size_t count_ = 0;
  int rows_ = 0;
  std::atomic<std::size_t> next_{0};
};

}  // namespace zorvela::video
