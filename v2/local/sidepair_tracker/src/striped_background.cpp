#include "sidepair_tracker/striped_background.h"

#include <algorithm>

namespace zorvela::sidepair_tracker {

StripedBackground::StripedBackground(int bands) {
  const std::size_t n = static_cast<std::size_t>(std::max(1, bands));
  for (std::size_t i = 0; i < n; ++i) models_.push_back(cv::createBackgroundSubtractorMOG2());
  failures_.resize(n);
  // Band 0 is learned on the caller's thread.
  for (std::size_t i = 1; i < n; ++i) helpers_.emplace_back([this, i] { run(i); });
}

StripedBackground::~StripedBackground() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : helpers_) t.join();
}

void StripedBackground::learn(std::size_t band) {
  try {
    if (band >= rows_.size()) return;
    cv::Mat out = mask_.rowRange(rows_[band]);
    // The band's mask has the size and type the model asks for, so it is written in place.
    models_[band]->apply(image_.rowRange(rows_[band]), out, rate_);
    if (out.data != mask_.rowRange(rows_[band]).data) throw std::logic_error("a band's mask left its place");
  } catch (...) {
    failures_[band] = std::current_exception();
  }
}

void StripedBackground::run(std::size_t band) {
  unsigned long long seen = 0;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || round_ != seen; });
      if (stopping_) return;
      seen = round_;
    }
    learn(band);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) changed_.notify_all();
    }
  }
}

void StripedBackground::apply(cv::InputArray image, cv::OutputArray fgmask, double learningRate) {
  image_ = image.getMat();
  const int rows = image_.rows;
  if (rows_.empty() || rows_.back().end != rows) {
    rows_.clear();
    const int bands = std::min<int>(static_cast<int>(models_.size()), std::max(1, rows));
    for (int b = 0; b < bands; ++b) rows_.emplace_back(rows * b / bands, rows * (b + 1) / bands);
  }
  fgmask.create(image_.size(), CV_8U);
  mask_ = fgmask.getMat();
  rate_ = learningRate;
  std::fill(failures_.begin(), failures_.end(), nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = helpers_.size();
    ++round_;
  }
  changed_.notify_all();
  learn(0);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return pending_ == 0; });
  }
  image_.release();
  mask_.release();
  for (auto& f : failures_)
    if (f) std::rethrow_exception(f);
}

void StripedBackground::getBackgroundImage(cv::OutputArray backgroundImage) const {
  std::vector<cv::Mat> parts;
  for (std::size_t b = 0; b < rows_.size(); ++b) {
    cv::Mat part;
    models_[b]->getBackgroundImage(part);
    parts.push_back(part);
  }
  if (parts.empty()) {
    backgroundImage.release();
    return;
  }
  cv::vconcat(parts, backgroundImage);
}

}  // namespace zorvela::sidepair_tracker
