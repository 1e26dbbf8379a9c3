#pragma once
// A video's frames in order from a reader a block, for runs whose frame
// workers take frames faster than one reader decodes them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_plate_runtime/canvas.h"

namespace zorvela::larva_plate_tracker {

// The video's frames in order, each block read from its start on a reader
// of its own (a seek to the block's first frame, as the one-frame-at-a-time
// loop makes), the next blocks read ahead on threads of their own while the
// one before is taken: one reader alone decodes more slowly than the frame
// workers take the frames. The blocks at or after `total` are not read; a
// block that ends short (a frame that does not read, or what a read threw)
// ends the frames there, after the frames before it.
class BlockFrames {
 public:
  // readers: one a lane, each lane the blocks lane, lane + lanes, ...;
  // ahead_bytes: the frames read and not yet taken, at most (but for a few
  // of the block being taken).
  BlockFrames(std::vector<larva_plate::VideoReader*> readers, std::int64_t total, std::int64_t per_block,
              std::size_t ahead_bytes)
      : readers_(std::move(readers)), total_(total), per_block_(per_block), ahead_bytes_(ahead_bytes) {
    try {
      for (std::size_t lane = 0; lane < readers_.size(); ++lane) lanes_.emplace_back([this, lane] { read_lane(lane); });
    } catch (...) {
      stop();
      throw;
    }
  }
  ~BlockFrames() { stop(); }
  BlockFrames(const BlockFrames&) = delete;
  BlockFrames& operator=(const BlockFrames&) = delete;

  // The next frame into out; false once the frames have ended. What out held
  // goes back to the lanes for reuse when nothing else shares it.
  bool read(cv::Mat& out) {
    std::unique_lock lock(mutex_);
    if (out.u && out.u->refcount == 1 && spare_.size() < 4) spare_.push_back(std::move(out));
    out.release();
    for (;;) {
      if (finished_) return false;
      Block& b = blocks_[taking_];
      changed_.wait(lock, [&] { return !b.frames.empty() || b.done; });
      if (!b.frames.empty()) {
        out = std::move(b.frames.front());
        b.frames.pop_front();
        held_bytes_ -= out.total() * out.elemSize();
        lock.unlock();
        changed_.notify_all();
        return true;
      }
      if (!b.full) {
        finished_ = true;
        if (b.failure) std::rethrow_exception(b.failure);
        return false;
      }
      blocks_.erase(taking_++);
      if (taking_ * per_block_ >= total_) finished_ = true;
      changed_.notify_all();
    }
  }

 private:
  static constexpr std::size_t kLeastAhead = 2;
  struct Block {
    std::deque<cv::Mat> frames;
    bool done = false, full = false;  // full: every frame of the block read
    std::exception_ptr failure;
  };

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : lanes_) t.join();
    lanes_.clear();
  }

  void read_lane(std::size_t lane) {
    larva_plate::VideoReader& reader = *readers_[lane];
    for (std::int64_t block = static_cast<std::int64_t>(lane); block * per_block_ < total_;
         block += static_cast<std::int64_t>(readers_.size())) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || block < taking_ + static_cast<std::int64_t>(readers_.size()); });
        if (stopping_) return;
        blocks_[block];
      }
      bool full = true;
      std::exception_ptr failure;
      for (std::int64_t k = 0; k < per_block_; ++k) {
        cv::Mat frame;
        {
          std::unique_lock lock(mutex_);
          // Within the bytes; the block being taken a few frames ahead of
          // its taker whatever the bytes, so that it never waits on the
          // blocks after it.
          changed_.wait(lock, [&] {
            return stopping_ || held_bytes_ < ahead_bytes_ ||
                   (block == taking_ && blocks_[block].frames.size() < kLeastAhead);
          });
          if (stopping_) return;
          if (!spare_.empty()) {
            frame = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        bool got = false;
        try {
          if (k == 0) reader.seek(block * per_block_);
          got = reader.read(frame) && !frame.empty();
        } catch (...) {
          failure = std::current_exception();
        }
        if (!got) {
          full = false;
          break;
        }
        {
          std::lock_guard lock(mutex_);
          held_bytes_ += frame.total() * frame.elemSize();
          blocks_[block].frames.push_back(std::move(frame));
        }
        changed_.notify_all();
      }
      {
        std::lock_guard lock(mutex_);
        Block& b = blocks_[block];
        b.done = true;
        b.full = full;
        b.failure = failure;
      }
      changed_.notify_all();
      if (!full) return;
    }
  }

  const std::vector<larva_plate::VideoReader*> readers_;
  const std::int64_t total_, per_block_;
  const std::size_t ahead_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::int64_t, Block> blocks_;
  std::vector<cv::Mat> spare_;
  std::int64_t taking_ = 0;
  std::size_t held_bytes_ = 0;
  bool stopping_ = false, finished_ = false;
  std::vector<std::thread> lanes_;
};

}  // namespace zorvela::larva_plate_tracker
