#pragma once
// Helpers for frame loops that overlap their stages: a job on a kept thread,
// OpenCV held to one thread meanwhile, and frame copies that reuse buffers.
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <opencv2/core.hpp>

namespace zorvela::video {

// A deep copy of src into dst, in dst's own buffer when dst is its sole owner
// and already has src's size and type (no allocation); else into a fresh one.
void copy_reusing(const cv::Mat& src, cv::Mat& dst);

// OpenCV's own loops one thread at a time while alive: for runs whose frames
// already go side by side on threads of their own, where OpenCV's pool would
// only add waits and polling beside them. The count is the process's: the
// first to start keeps the count it found, the last to end gives it back.
// Made before the run's threads start, ended after they stop.
class SerialOpenCv {
 public:
  SerialOpenCv();
  ~SerialOpenCv();
  SerialOpenCv(const SerialOpenCv&) = delete;
  SerialOpenCv& operator=(const SerialOpenCv&) = delete;
};

// One job at a time on a thread kept for the object's life, so a frame's
// independent stages overlap without a thread or allocation per frame.
class SideJob {
 public:
  SideJob();
  ~SideJob();  // waits for a running job, then ends the thread
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;

  // Starts job (waiting first for one still running).
  void start(std::function<void()> job);
  // Starts job only when none is running; false (job dropped) otherwise.
  bool try_start(std::function<void()> job);
  // Waits for the started job; rethrows what it threw. No job: returns at once.
  void wait();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool busy_ = false, stopping_ = false;
  std::exception_ptr failure_;
  std::thread worker_;
};

// first on the job's thread while second runs on the caller's. When both
// fail, first's failure is the one thrown, as if first had run before second.
template <class First, class Second>
void side_by_side(SideJob& job, First&& first, Second&& second) {
  job.start(std::forward<First>(first));
  std::exception_ptr second_failure;
  try {
    second();
  } catch (...) {
    second_failure = std::current_exception();
  }
  job.wait();
  if (second_failure) std::rethrow_exception(second_failure);
}

}  // namespace zorvela::video
