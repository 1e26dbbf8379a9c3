/*
 * Holds OpenCV to one thread while any SerialOpenCv exists, and runs jobs one at a time on a
 * SideJob's own thread. start and try_start set busy_ along with the job; run clears it when the
 * job ends, and wait then rethrows what the job threw. One mutex and one condition variable guard
 * that hand-over.
 */
#include "common/read_ahead.h"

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

}  // namespace

SerialOpenCv::SerialOpenCv() {
  SerialCount& c = serial_count();
  std::lock_guard lock(c.mutex);
  // Only the first user saves the count; a nested one would save the 1 set here.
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
  // A buffer shared with another Mat is let go first, so that the copy does not overwrite the
  // other holder's pixels.
  if (!(dst.u && dst.u->refcount == 1 && dst.isContinuous())) dst.release();
  src.copyTo(dst);
}

SideJob::SideJob() {
  worker_ = std::thread([this] { run(); });
}

SideJob::~SideJob() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // run checks stopping_ before job_, so stopping earlier would drop a job not yet picked up.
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
    // The job runs unlocked, so try_start can answer false meanwhile instead of blocking.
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
    // Cleared before the throw, so a failure is reported once.
    failure_ = nullptr;
    std::rethrow_exception(failure);
  }
}

}  // namespace zorvela::video
