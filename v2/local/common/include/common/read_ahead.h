#pragma once
// Decodes a video's next frames on a thread of its own while the caller works
// on the current one. Frames come out in file order, exactly as the capture's
// own read gives them; their buffers are recycled, so a steady run allocates
// no frame memory.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace cv {
class VideoCapture;
}

namespace zorvela::video {

// A deep copy of src into dst, in dst's own buffer when dst is its sole owner
// and already has src's size and type (no allocation); else into a fresh one.
void copy_reusing(const cv::Mat& src, cv::Mat& dst);

class FrameReadAhead {
 public:
  // Reads from capture (opened) until its end or until destroyed, at most
  // depth frames ahead. Nothing else may use capture meanwhile.
  explicit FrameReadAhead(cv::VideoCapture& capture, int depth = 2);
  ~FrameReadAhead();  // stops the reader and waits for it
  FrameReadAhead(const FrameReadAhead&) = delete;
  FrameReadAhead& operator=(const FrameReadAhead&) = delete;

  // The next frame into out; false at the end of the video (out then empty).
  // What out held is handed back for reuse when nothing else shares it.
  // A failure of the decoder is thrown here, after the frames before it.
  bool read(cv::Mat& out);

 private:
  void run();

  cv::VideoCapture& capture_;
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<cv::Mat> ready_;
  std::vector<cv::Mat> spare_;
  bool ended_ = false, stopping_ = false;
  std::exception_ptr failure_;
  std::thread reader_;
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

}  // namespace zorvela::video
