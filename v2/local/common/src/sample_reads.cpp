/*
 * Reads a sorted list of frame indices ahead of its consumer, each thread working through one
 * contiguous part. read_run stores a frame or its exception under the mutex and marks it ready;
 * take waits for that slot and moves the frame out, so an index is meant to be taken once.
 */
#include "common/sample_reads.h"

#include <algorithm>

namespace zorvela::video {

SampleReads::SampleReads(std::vector<std::int64_t> indices, std::size_t readers, Read read, std::size_t limit)
    : indices_(std::move(indices)),
      read_(std::move(read)),
      limit_(limit),
      frames_(indices_.size()),
      failures_(indices_.size()),
      ready_(indices_.size(), false) {
  const std::size_t runs = std::max<std::size_t>(1, std::min(readers, indices_.size()));
  try {
    for (std::size_t r = 0; r < runs; ++r) {
      // Ten indices over three runs split into [0, 3), [3, 6) and [6, 10), without gaps or
      // overlap.
      const std::size_t begin = indices_.size() * r / runs, end = indices_.size() * (r + 1) / runs;
      threads_.emplace_back([this, r, begin, end] { read_run(r, begin, end); });
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable thread
    // would end the program.
    join();
    throw;
  }
}

SampleReads::~SampleReads() { join(); }

cv::Mat SampleReads::take(std::int64_t index) {
  const std::size_t k =
      static_cast<std::size_t>(std::lower_bound(indices_.begin(), indices_.end(), index) - indices_.begin());
  std::unique_lock<std::mutex> lock(mutex_);
  wanted_ = std::max(wanted_, k);
  changed_.notify_all();
  changed_.wait(lock, [&] { return ready_[k]; });
  if (failures_[k]) std::rethrow_exception(failures_[k]);
  cv::Mat frame = std::move(frames_[k]);
  frames_[k].release();
  waiting_ -= 1;
  changed_.notify_all();
  return frame;
}

void SampleReads::join() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void SampleReads::read_run(std::size_t reader, std::size_t begin, std::size_t end) {
  for (std::size_t k = begin; k < end; ++k) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Slots up to wanted_ are read even at the limit; otherwise later frames could fill it while
      // take waits for an earlier one. Reads already under way can carry waiting_ past limit_.
      changed_.wait(lock, [&] { return stopping_ || waiting_ < limit_ || k <= wanted_; });
      if (stopping_) return;
    }
    cv::Mat frame;
    std::exception_ptr failure;
    try {
      frame = read_(reader, indices_[k]);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_[k] = std::move(frame);
      failures_[k] = failure;
      ready_[k] = true;
      waiting_ += 1;
    }
    changed_.notify_all();
  }
}

}  // namespace zorvela::video
