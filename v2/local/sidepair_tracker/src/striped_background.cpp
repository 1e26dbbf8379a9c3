/*
 * Splits frames into horizontal bands and has one thread per band teach its own MOG2 model, so the
 * bands learn in parallel. submit queues a frame and returns its ticket, wait blocks until all
 * bands have done that ticket, and apply does both. A band takes tickets strictly in order, since
 * a background model depends on the order of its frames. mutex_ guards the queue, the counters and
 * the failure; changed_ announces both new and finished work.
 */
#include "sidepair_tracker/striped_background.h"

#include <algorithm>

namespace zorvela::sidepair_tracker {

StripedBackground::StripedBackground(int bands) {
  const std::size_t n = static_cast<std::size_t>(std::max(1, bands));
  for (std::size_t i = 0; i < n; ++i) models_.push_back(cv::createBackgroundSubtractorMOG2());
  scratch_.resize(n);
  done_.assign(n, 0);
  // Threads start last because run reads the vectors filled above.
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { run(i); });
}

StripedBackground::~StripedBackground() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void StripedBackground::run(std::size_t band) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || done_[band] < submitted_; });
    if (stopping_) return;
    const std::uint64_t ticket = done_[band] + 1;
    // first_ is the ticket at the queue's front: with first_ 5, ticket 7 sits at index 2.
    const Frame frame = queue_[static_cast<std::size_t>(ticket - first_)];  // headers only
    // A frame with fewer rows than bands leaves some bands idle; they still advance done_, or wait
    // would block forever.
    const bool mine = band < rows_.size();
    const cv::Range rows = mine ? rows_[band] : cv::Range();
    lock.unlock();
    std::exception_ptr failure;
    if (mine) {
      try {
        const cv::Mat part = frame.image.rowRange(rows);
        const cv::Mat learned = frame.prepare ? frame.prepare(part, scratch_[band]) : part;
        cv::Mat out = frame.mask.rowRange(rows);
        // The band's mask has the size and type the model asks for, so it is written in place.
        models_[band]->apply(learned, out, frame.rate);
        // apply reallocates an output of the wrong size or type, which would leave the caller's
        // mask unfilled.
        if (out.data != frame.mask.rowRange(rows).data) throw std::logic_error("a band's mask left its place");
      } catch (...) {
        failure = std::current_exception();
      }
    }
    lock.lock();
    // The earliest failed ticket is kept, and wait rethrows it for that ticket and later ones.
    if (failure && (!failure_ || ticket < failed_ticket_)) {
      failure_ = failure;
      failed_ticket_ = ticket;
    }
    done_[band] = ticket;
    // A frame every band has learned lets go of its image and mask.
    const std::uint64_t learned = *std::min_element(done_.begin(), done_.end());
    // With done_ at 5, 3 and 4, frames up to ticket 3 are dropped.
    while (first_ <= learned && !queue_.empty()) {
      queue_.pop_front();
      ++first_;
    }
    changed_.notify_all();
  }
}

std::uint64_t StripedBackground::submit(const cv::Mat& image, const cv::Mat& mask, Prepare prepare,
                                        double learningRate) {
  if (mask.size() != image.size() || mask.type() != CV_8UC1)
    throw std::invalid_argument("a background mask must have the image's size and one 8-bit channel");
  std::uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int rows = image.rows;
    if (rows_.empty() || rows_.back().end != rows) {
      rows_.clear();
      const int bands = std::min<int>(static_cast<int>(models_.size()), std::max(1, rows));
      // Ten rows in four bands give 0-2, 2-5, 5-7 and 7-10, with no gap or overlap.
      for (int b = 0; b < bands; ++b) rows_.emplace_back(rows * b / bands, rows * (b + 1) / bands);
    }
    queue_.push_back({image, mask, std::move(prepare), learningRate});
    ticket = ++submitted_;
  }
  changed_.notify_all();
  return ticket;
}

void StripedBackground::wait(std::uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return *std::min_element(done_.begin(), done_.end()) >= ticket; });
  if (failure_ && failed_ticket_ <= ticket) std::rethrow_exception(failure_);
}

void StripedBackground::apply(cv::InputArray image, cv::OutputArray fgmask, double learningRate) {
  const cv::Mat in = image.getMat();
  fgmask.create(in.size(), CV_8U);
  wait(submit(in, fgmask.getMat(), {}, learningRate));
}

void StripedBackground::getBackgroundImage(cv::OutputArray backgroundImage) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The models are read only once the bands are idle; the held lock keeps new frames out.
  changed_.wait(lock, [&] { return *std::min_element(done_.begin(), done_.end()) >= submitted_; });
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
