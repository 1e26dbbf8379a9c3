#pragma once
// One video file read by several captures side by side. Every capture grabs
// every frame in file order, so each decodes exactly what a single capture
// would (its damaged pictures, and its end, included), but each turns only
// its share of the frames to BGR: frame i is retrieved by capture i % lanes.
// The conversion (about a third of a Motion JPEG read) then leaves the
// reader's path; each lane pays the decode of every frame, single-threaded
// for Motion JPEG, while for inter-coded video the decoder runs on threads
// of its own and each lane would repeat that across many cores. No capture
// seeks: a seek lands by time stamps, and past a picture that fails to
// decode (where a single capture's read ends) it would give frames the
// single capture never gives.
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace cv {
class VideoCapture;
}

namespace zorvela::video {

// Whether capture (opened, nothing read yet) holds video the lanes read
// well: Motion JPEG, as AVI files tag it, through the FFmpeg back end.
bool lanes_suit(cv::VideoCapture& capture);

class FrameLanes {
 public:
  // first: path's capture, opened and not yet read, taken over as the first
  // lane (nothing else may use it meanwhile); the other lanes open path
  // themselves, and when one cannot, first reads every frame alone. Each
  // lane holds at most depth frames it converted and nobody took yet.
  FrameLanes(cv::VideoCapture& first, std::string path, int lanes, int depth);
  ~FrameLanes();  // stops the lanes and waits for them
  FrameLanes(const FrameLanes&) = delete;
  FrameLanes& operator=(const FrameLanes&) = delete;

  // The next frame in file order into out; false at the end (out then
  // empty). What out held is kept for reuse when nothing else shares it. A
  // capture's failure is thrown here, after the frames before it.
  bool read(cv::Mat& out);

  // The lanes reading (1 when an extra capture could not open); waits for
  // the captures to open.
  int lanes();

 private:
  struct Lane {
    std::unique_ptr<cv::VideoCapture> own;  // absent for the first lane
    cv::VideoCapture* capture = nullptr;
    std::deque<cv::Mat> ready;  // its frames in order, the next one first
    bool ended = false;
    std::exception_ptr failure;
  };
  void run(int lane);

  const std::string path_;
  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Lane> lanes_;
  std::vector<cv::Mat> spare_;
  int opened_ = 0;            // lanes done with opening
  bool open_failed_ = false;  // then only the first lane reads
  int reading_ = 0;           // lanes reading, once all have opened
  long long next_ = 0;        // the frame read() gives next
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zorvela::video
