#pragma once
// A short video read whole in runs side by side (one reader a run, as
// SampleReads lays them out), so that its frames can be kept as reading it
// straight through from the start gives them and need not be decoded again.
// Each run reads on from its first frame; each run after the first starts a
// frame early, on the last frame of the run before, which its seek must give
// byte for byte. A frame that reading on does not give is taken from a seek,
// as a sample alone would be, but then the runs do not count as read through.
#include <cstdint>
#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/same_pixels.h"

namespace zorvela::video {

class ReadOnRuns {
 public:
  // seek(reader, index): the frame at index after a seek of that reader;
  // empty or thrown when it does not read. next(reader): the reader's next
  // frame, read on without a seek; empty when it gives none. Each returns a
  // frame of its own (the caller keeps it).
  using Seek = std::function<cv::Mat(std::size_t reader, std::int64_t index)>;
  using Next = std::function<cv::Mat(std::size_t reader)>;
  ReadOnRuns(std::size_t readers, Seek seek, Next next);

  // The read for SampleReads: reader's frame at index, its runs ascending
  // from 0 up. What the seek threw is the frame's failure.
  cv::Mat read(std::size_t reader, std::int64_t index);

  // Once the runs have ended: whether every run read on from its first
  // frame and each later run's seek gave the frame before it as
  // `frames[index]` (every frame as the runs gave it) holds it.
  bool read_through(const std::vector<cv::Mat>& frames) const;

  // Whether a seek of `reader` to index gives `frame`, byte for byte.
  bool seek_gives(std::size_t reader, std::int64_t index, const cv::Mat& frame) const;

 private:
  struct Run {
    std::int64_t first = -1;  // the run's first frame; -1 before its first read
    std::int64_t next = -1;   // the frame reading on gives next; -1 when unknown
    cv::Mat check;            // the frame before the first, as the run's seek gave it
    bool astray = false;      // a frame came from a seek other than the run's first
  };
  const Seek seek_;
  const Next next_;
  std::vector<Run> runs_;
};

}  // namespace zorvela::video
