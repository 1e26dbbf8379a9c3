#include "common/read_ahead.h"

#include <algorithm>
#include <system_error>

#include "stop_threads.h"

namespace zorvela::video {

namespace {

struct SerialCount {
  std::mutex mutex;
  int users = 0, saved = 0;
};
SerialCount& serial_count() {
  static SerialCount c;
  return c;
}

// Frames a reader or its workers held, given back to the system on a thread
// of their own: a frame's pages take a tenth of a millisecond or more to give
// back here, tens of frames were some milliseconds at a run's end.
void let_go(std::vector<cv::Mat> frames) {
  frames.erase(std::remove_if(frames.begin(), frames.end(), [](const cv::Mat& f) { return f.empty(); }), frames.end());
  if (frames.empty()) return;
  try {
    std::thread([held = std::move(frames)] {}).detach();
  } catch (const std::system_error&) {
    // No thread to be had: they go here.
  }
}

}  // namespace

SerialOpenCv::SerialOpenCv() {
  SerialCount& c = serial_count();
  std::lock_guard lock(c.mutex);
  if (c.users++ == 0) {
    c.saved = cv::getNumThreads();
    cv::setNumThreads(1);
  }
}

SerialOpenCv::~SerialOpenCv() {
  SerialCount& c = serial_count();
  std::lock_guard lock(c.mutex);
  if (--c.users == 0) cv::setNumThreads(c.saved);
}

void copy_reusing(const cv::Mat& src, cv::Mat& dst) {
  if (!(dst.u && dst.u->refcount == 1 && dst.isContinuous())) dst.release();
  src.copyTo(dst);
}

FrameReadAhead::FrameReadAhead(std::function<bool(cv::Mat&)> read, int depth)
    : read_(std::move(read)), depth_(static_cast<std::size_t>(std::max(1, depth))) {
  reader_ = std::thread([this] { run(); });
}

FrameReadAhead::~FrameReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  reader_.join();
  std::vector<cv::Mat> held = std::move(spare_);
  for (cv::Mat& f : ready_) held.push_back(std::move(f));
  let_go(std::move(held));
}

void FrameReadAhead::run() {
  for (;;) {
    cv::Mat frame;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ready_.size() < depth_; });
      if (stopping_) return;
      if (!spare_.empty()) {
        frame = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    bool got = false;
    std::exception_ptr failure;
    try {
      got = read_(frame) && !frame.empty();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (got) {
        ready_.push_back(std::move(frame));
      } else {
        ended_ = true;
        failure_ = failure;
      }
    }
    changed_.notify_all();
    if (!got) return;
  }
}

bool FrameReadAhead::read(cv::Mat& out) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A buffer someone else still holds (a previous frame kept as reference,
  // say) must not be decoded into.
  if (out.u && out.u->refcount == 1 && spare_.size() < depth_ + 1) spare_.push_back(std::move(out));
  out.release();
  changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
  if (ready_.empty()) {
    if (failure_) std::rethrow_exception(failure_);
    return false;
  }
  out = std::move(ready_.front());
  ready_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return true;
}

FramesInFlight::FramesInFlight(FrameReadAhead& source, int workers, Work work, Work in_order, int slots,
                               Finished finished)
    : source_(source),
      work_(std::move(work)),
      in_order_(std::move(in_order)),
      finished_hook_(std::move(finished)),
      slots_(static_cast<std::size_t>(std::max(std::max(1, workers) + 1, slots))) {
  const int count = std::max(1, workers);
  workers_.reserve(static_cast<std::size_t>(count));
  try {
    for (int w = 0; w < count; ++w) workers_.emplace_back([this, w] { run(w); });
  } catch (...) {
    stop_and_join(mutex_, changed_, stopping_, workers_);
    throw;
  }
}

FramesInFlight::~FramesInFlight() {
  stop_and_join(mutex_, changed_, stopping_, workers_);
  std::vector<cv::Mat> held;
  for (Slot& s : slots_) held.push_back(std::move(s.frame));
  let_go(std::move(held));
}

void FramesInFlight::run(int worker) {
  take_frames(worker);
  if (finished_hook_) try {
      finished_hook_(worker);
    } catch (...) {
    }
}

void FramesInFlight::take_frames(int worker) {
  const long long n = static_cast<long long>(slots_.size());
  for (;;) {
    // Holding the read lock from taking an index to its read keeps the reads in index order.
    std::unique_lock<std::mutex> read_lock(read_mutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(
        lock, [&] { return stopping_ || ended_ || slots_[static_cast<std::size_t>(taken_ % n)].state == Slot::Free; });
    if (stopping_ || ended_) return;
    const long long index = taken_++;
    const int slot = static_cast<int>(index % n);
    Slot& s = slots_[static_cast<std::size_t>(slot)];
    s.state = Slot::Working;
    s.end = false;
    s.read_failure = s.work_failure = nullptr;
    lock.unlock();
    bool got = false;
    try {
      got = source_.read(s.frame);
    } catch (...) {
      s.read_failure = std::current_exception();
    }
    if (got && in_order_) {
      try {
        in_order_(worker, slot, index, s.frame);
      } catch (...) {
        s.work_failure = std::current_exception();
      }
    }
    read_lock.unlock();
    if (got && !s.work_failure) {
      try {
        work_(worker, slot, index, s.frame);
      } catch (...) {
        s.work_failure = std::current_exception();
      }
    }
    lock.lock();
    s.state = Slot::Ready;
    if (!got) {
      s.end = true;
      ended_ = true;
    }
    lock.unlock();
    changed_.notify_all();
    if (!got) return;
  }
}

bool FramesInFlight::next(cv::Mat& out, int& slot, std::exception_ptr& failure) {
  failure = nullptr;
  slot = -1;
  std::unique_lock<std::mutex> lock(mutex_);
  if (held_ >= 0) {
    slots_[static_cast<std::size_t>(held_)].state = Slot::Free;
    held_ = -1;
    changed_.notify_all();
  }
  if (finished_) {
    out.release();
    return false;
  }
  const int index = static_cast<int>(handed_ % static_cast<long long>(slots_.size()));
  Slot& s = slots_[static_cast<std::size_t>(index)];
  changed_.wait(lock, [&] { return s.state == Slot::Ready; });
  ++handed_;
  if (s.end) {
    finished_ = true;
    out.release();
    if (s.read_failure) std::rethrow_exception(s.read_failure);
    return false;
  }
  s.state = Slot::Held;
  held_ = index;
  // The caller's last buffer goes back with the slot, so the next read can reuse it.
  cv::swap(out, s.frame);
  slot = index;
  failure = s.work_failure;
  s.work_failure = nullptr;
  return true;
}

SideJob::SideJob() {
  worker_ = std::thread([this] { run(); });
}

SideJob::~SideJob() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void SideJob::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (busy_ && job_); });
    if (stopping_) return;
    auto job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    failure_ = failure;
    busy_ = false;
    changed_.notify_all();
  }
}

void SideJob::start(std::function<void()> job) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
    job_ = std::move(job);
    busy_ = true;
    failure_ = nullptr;
  }
  changed_.notify_all();
}

bool SideJob::try_start(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return false;
    job_ = std::move(job);
    busy_ = true;
    failure_ = nullptr;
  }
  changed_.notify_all();
  return true;
}

void SideJob::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  if (failure_) {
    auto failure = failure_;
    failure_ = nullptr;
    std::rethrow_exception(failure);
  }
}

}  // namespace zorvela::video
