#pragma once
// A background model (OpenCV's default mixture model) cut into horizontal
// bands, one model per band, the bands learned side by side on threads of
// its own. The mixture model keeps one mixture per pixel and every band's
// model sees every frame, so the masks are byte for byte those of one model
// over the whole image; the frame's step just takes a fraction of the time
// where OpenCV's own pool is held to one thread (the detector workers' runs).
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/video/background_segm.hpp>

namespace zorvela::sidepair_tracker {

class StripedBackground final : public cv::BackgroundSubtractor {
 public:
  // bands >= 1 (1 learns on the caller's thread alone); an image with fewer
  // rows than bands uses one band per row.
  explicit StripedBackground(int bands);
  ~StripedBackground() override;
  StripedBackground(const StripedBackground&) = delete;
  StripedBackground& operator=(const StripedBackground&) = delete;

  // As the mixture model's apply: the image's size stays the same from call to call.
  void apply(cv::InputArray image, cv::OutputArray fgmask, double learningRate = -1) override;
  void getBackgroundImage(cv::OutputArray backgroundImage) const override;

 private:
  void run(std::size_t band);
  void learn(std::size_t band);

  std::vector<cv::Ptr<cv::BackgroundSubtractorMOG2>> models_;
  std::vector<cv::Range> rows_;
  cv::Mat image_, mask_;
  double rate_ = -1;
  std::vector<std::exception_ptr> failures_;
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned long long round_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace zorvela::sidepair_tracker
