/*
 * Decodes one video on several threads and hands the frames back in file order. Each lane steps
 * through the whole file with its own capture but converts only every count-th frame, and read()
 * takes from the lanes in turn. No lane starts reading until all have reported whether they
 * opened. One mutex and one condition variable cover the queues, the spare buffers and the opening
 * and stopping state.
 */
#include "common/frame_lanes.h"

#include <algorithm>

#include <opencv2/videoio.hpp>

#include "common/video_file.h"
#include "stop_threads.h"

namespace zorvela::video {

bool lanes_suit(cv::VideoCapture& capture) {
  if (!capture.isOpened()) return false;
  try {
    if (capture.getBackendName() != "FFMPEG") return false;
  } catch (const cv::Exception&) {
    return false;
  }
  const int tag = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
  return tag == cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
}

FrameLanes::FrameLanes(cv::VideoCapture& first, std::string path, int lanes, int depth)
    : path_(std::move(path)),
      depth_(static_cast<std::size_t>(std::max(1, depth))),
      lanes_(static_cast<std::size_t>(std::max(1, lanes))) {
  // Lane 0 borrows the caller's capture and uses it on its own thread, so that capture must
  // outlive this object.
  lanes_[0].capture = &first;
  threads_.reserve(lanes_.size());
  try {
    for (std::size_t j = 0; j < lanes_.size(); ++j) threads_.emplace_back([this, j] { run(static_cast<int>(j)); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so threads already started have to be
    // joined here.
    stop_and_join(mutex_, changed_, stopping_, threads_, [&] {
      // The lanes that never started count as failed to open, so the others stop waiting.
      open_failed_ = true;
      opened_ += static_cast<int>(lanes_.size() - threads_.size());
    });
    throw;
  }
}

FrameLanes::~FrameLanes() { stop_and_join(mutex_, changed_, stopping_, threads_); }

// Blocks until every lane has reported; the answer is then the full number of lanes, or 1 if any
// failed to open.
int FrameLanes::lanes() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return opened_ == static_cast<int>(lanes_.size()); });
  return reading_;
}

void FrameLanes::run(int lane) {
  Lane& me = lanes_[static_cast<std::size_t>(lane)];
  bool ok = true;
  if (lane > 0) {
    try {
      auto capture = std::make_unique<cv::VideoCapture>();
      ok = open_video_file(*capture, path_);
      me.own = std::move(capture);
      me.capture = me.own.get();
    } catch (...) {
      ok = false;
    }
  }
  int count = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ok) open_failed_ = true;
    if (++opened_ == static_cast<int>(lanes_.size())) {
      reading_ = open_failed_ ? 1 : static_cast<int>(lanes_.size());
      lock.unlock();
      changed_.notify_all();
      lock.lock();
    }
    changed_.wait(lock, [&] { return stopping_ || opened_ == static_cast<int>(lanes_.size()); });
    count = reading_;
    // After a failed opening count is 1, so only lane 0 goes on and it takes every frame.
    if (stopping_ || lane >= count) return;
  }
  cv::VideoCapture& capture = *me.capture;
  for (long long i = 0;; ++i) {
    // With three lanes, lane 1 converts frames 1, 4, 7 and merely grabs the others to keep its
    // place.
    const bool mine = i % count == lane;
    cv::Mat frame;
    if (mine) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Only this lane adds to its queue, so the room found here is still there at the push.
      changed_.wait(lock, [&] { return stopping_ || me.ready.size() < depth_; });
      if (stopping_) return;
      if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    // As VideoCapture::read does: the grab, then (for this lane's frames) the
    // conversion; an empty picture ends the video there too.
    bool got = false;
    std::exception_ptr failure;
    try {
      got = capture.grab();
      if (got && mine) got = capture.retrieve(frame) && !frame.empty();
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed grab ends the lane even on another lane's frame.
    if (got && !mine) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (got) {
        me.ready.push_back(std::move(frame));
      } else {
        me.ended = true;
        me.failure = failure;
      }
    }
    changed_.notify_all();
    if (!got) return;
  }
}

bool FrameLanes::read(cv::Mat& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A buffer someone else still holds must not be decoded into.
  if (out.u && out.u->refcount == 1 && spare_.size() < lanes_.size() * depth_ + 1) spare_.push_back(std::move(out));
  out.release();
  changed_.wait(lock, [&] { return opened_ == static_cast<int>(lanes_.size()); });
  Lane& lane = lanes_[static_cast<std::size_t>(next_ % reading_)];
  changed_.wait(lock, [&] { return !lane.ready.empty() || lane.ended; });
  // Queued frames go out before an end or failure is reported; next_ then stays put, so later
  // calls report it again.
  if (lane.ready.empty()) {
    if (lane.failure) std::rethrow_exception(lane.failure);
    return false;
  }
  out = std::move(lane.ready.front());
  lane.ready.pop_front();
  ++next_;
  lock.unlock();
  changed_.notify_all();
  return true;
}

}  // namespace zorvela::video
