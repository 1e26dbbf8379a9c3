#pragma once
// A background model (OpenCV's default mixture model) cut into horizontal
// bands, one model per band, each band learned on a thread of its own. The
// mixture model keeps one mixture per pixel and every band's model sees every
// frame, so the masks are byte for byte those of one model over the whole
// image; the frame's step just takes a fraction of the time where OpenCV's
// own pool is held to one thread (the detector workers' runs).
//
// Frames may also be queued (submit): each band then learns them in order at
// its own pace, and a frame's mask is whole once wait(ticket) returns, so the
// caller need not wait for one frame's bands before handing in the next.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/video/background_segm.hpp>

namespace zorvela::sidepair_tracker {

class StripedBackground final : public cv::BackgroundSubtractor {
 public:
  // bands >= 1; an image with fewer rows than bands uses one band per row.
  explicit StripedBackground(int bands);
  ~StripedBackground() override;  // frames still queued are dropped
  StripedBackground(const StripedBackground&) = delete;
  StripedBackground& operator=(const StripedBackground&) = delete;

  // As the mixture model's apply: the image's size stays the same from call to call.
  void apply(cv::InputArray image, cv::OutputArray fgmask, double learningRate = -1) override;
  void getBackgroundImage(cv::OutputArray backgroundImage) const override;

  // A band's rows before the model sees them: the rows (a view of the
  // submitted image) in, what to learn from out; scratch is the band's own.
  using Prepare = std::function<cv::Mat(const cv::Mat& rows, cv::Mat& scratch)>;
  // Queues image; its mask goes into mask, which has the image's size and
  // 8-bit type (a view into a larger mask will do). Both are held until the
  // frame is learned. Returns the frame's ticket.
  std::uint64_t submit(const cv::Mat& image, const cv::Mat& mask, Prepare prepare = {}, double learningRate = -1);
  // Until every band has learned the ticket's frame; a band's error on that
  // frame or an earlier one is thrown here.
  void wait(std::uint64_t ticket);

 private:
  struct Frame {
    cv::Mat image, mask;
    Prepare prepare;
    double rate = -1;
  };
  void run(std::size_t band);

  std::vector<cv::Ptr<cv::BackgroundSubtractorMOG2>> models_;
  std::vector<cv::Mat> scratch_;
  std::vector<cv::Range> rows_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Frame> queue_;  // frames first_ .. submitted_, oldest first
  std::uint64_t first_ = 1, submitted_ = 0;
  std::vector<std::uint64_t> done_;  // per band: the last ticket learned
  std::exception_ptr failure_;
  std::uint64_t failed_ticket_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zorvela::sidepair_tracker
