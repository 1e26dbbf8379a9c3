#pragma once
// Sample frames of a video (ascending indices) read in contiguous runs, one
// reader and one thread a run, side by side; each run reads forward from its
// first frame. The caller takes the frames in any order it likes, each once.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace zorvela::video {

class SampleReads {
 public:
  // read(reader, index): the frame at index through reader number `reader`
  // (0 .. readers - 1; each run keeps to its own reader); what it throws is
  // the frame's failure. A run stops ahead once `limit` frames are waiting to
  // be taken, unless the frame it reads next is one the caller waits for.
  using Read = std::function<cv::Mat(std::size_t reader, std::int64_t index)>;
  SampleReads(std::vector<std::int64_t> indices, std::size_t readers, Read read, std::size_t limit);
  ~SampleReads();  // join()
  SampleReads(const SampleReads&) = delete;
  SampleReads& operator=(const SampleReads&) = delete;

  // The frame at `index` (one of the indices), or its read's failure thrown.
  cv::Mat take(std::int64_t index);
  // Stops the runs and waits for them; the readers are free afterwards.
  void join();

 private:
  void read_run(std::size_t reader, std::size_t begin, std::size_t end);

  const std::vector<std::int64_t> indices_;
  const Read read_;
  const std::size_t limit_;
  std::vector<cv::Mat> frames_;
  std::vector<std::exception_ptr> failures_;
  std::vector<bool> ready_;
  std::size_t waiting_ = 0, wanted_ = 0;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
};

}  // namespace zorvela::video
