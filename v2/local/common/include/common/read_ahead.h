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
#include <utility>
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
  // (In zorvela_common_video, with the other users of video I/O.)
  explicit FrameReadAhead(cv::VideoCapture& capture, int depth = 2);
  // The same over any reader: read(frame) gives the next frame, false at the end.
  explicit FrameReadAhead(std::function<bool(cv::Mat&)> read, int depth = 2);
  ~FrameReadAhead();  // stops the reader and waits for it
  FrameReadAhead(const FrameReadAhead&) = delete;
  FrameReadAhead& operator=(const FrameReadAhead&) = delete;

  // The next frame into out; false at the end of the video (out then empty).
  // What out held is handed back for reuse when nothing else shares it.
  // A failure of the decoder is thrown here, after the frames before it.
  bool read(cv::Mat& out);

 private:
  void run();

  std::function<bool(cv::Mat&)> read_;
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<cv::Mat> ready_;
  std::vector<cv::Mat> spare_;
  bool ended_ = false, stopping_ = false;
  std::exception_ptr failure_;
  std::thread reader_;
};

// Frames of a FrameReadAhead handed to a few worker threads, each frame's
// work done on one of them while the caller works on an earlier frame; the
// caller takes the frames strictly in file order, each with the slot its
// work wrote into. At most `slots` frames are read and not yet released, so
// memory stays bounded. The work must depend on the frame alone (and on what
// its worker owns): nothing the caller learns from earlier frames reaches it.
class FramesInFlight {
 public:
  // work(worker, slot, index, frame): index counts the frames read from 0.
  // A slot's results belong to the worker from the frame's read until the
  // frame is handed out, then to the caller until its next call of next().
  using Work = std::function<void(int worker, int slot, long long index, const cv::Mat& frame)>;
  // workers >= 1 threads; slots: workers + 1 (one is the caller's) unless
  // more are asked for (so workers go on ahead while the caller waits).
  // in_order, when given, runs first, for one frame at a time in index order
  // (for work that carries state from frame to frame); what it throws comes
  // back as the frame's failure and the frame's work is not done.
  // finished(worker), when given, runs once on each worker's thread as it
  // takes no more frames (at the end of the video or when stopped), after
  // its last work: for what a worker alone holds; what it throws is dropped.
  using Finished = std::function<void(int worker)>;
  FramesInFlight(FrameReadAhead& source, int workers, Work work, Work in_order = nullptr, int slots = 0,
                 Finished finished = nullptr);
  ~FramesInFlight();  // stops taking frames, waits for the running work
  FramesInFlight(const FramesInFlight&) = delete;
  FramesInFlight& operator=(const FramesInFlight&) = delete;

  int slots() const { return static_cast<int>(slots_.size()); }
  // The next frame into out with its slot, once its work is done; what the
  // work threw comes back in failure (the caller decides where it surfaces).
  // False at the end of the video; a decoder failure is thrown here, after
  // the frames before it, as FrameReadAhead::read does.
  bool next(cv::Mat& out, int& slot, std::exception_ptr& failure);

 private:
  struct Slot {
    enum State { Free, Working, Ready, Held } state = Free;
    cv::Mat frame;
    bool end = false;
    std::exception_ptr read_failure, work_failure;
  };
  void run(int worker);
  void take_frames(int worker);

  FrameReadAhead& source_;
  Work work_, in_order_;
  Finished finished_hook_;
  std::mutex read_mutex_;  // taken before mutex_: frames are read in index order
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  long long taken_ = 0, handed_ = 0;
  int held_ = -1;
  bool ended_ = false, finished_ = false, stopping_ = false;
  std::vector<std::thread> workers_;
};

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
