// The body detector: each frame's stages in order (bodies.h names them).
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "bodies.h"
#include "dedor_identity_runtime/runtime.h"

namespace zorvela::dedor_identity {

namespace {

cv::Mat to_lab(const cv::Mat& bgr) {
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  return lab;
}

// A body's pixels kept with its candidate, for cuts made after the frame's
// own (MergeFollower).
std::shared_ptr<const BodyPixels> pixels_of(const detail::Body& body, const cv::Mat& mask, const cv::Mat& difference) {
  auto kept = std::make_shared<BodyPixels>();
  kept->box = body.box;
  kept->component = body.component.clone();
  kept->strict = mask(body.box).clone();
  kept->difference = difference(body.box).clone();
  return kept;
}

}  // namespace

using namespace detail;

BackgroundBodyDetector::BackgroundBodyDetector(const cv::Mat& background, std::int64_t expected_animals, double scale)
    : scale_(scale), expected_animals_(std::max<std::int64_t>(2, expected_animals)) {
  static std::atomic<std::uint64_t> made{0};
  id_ = ++made;
  cv::resize(background, background_, cv::Size(), scale_, scale_, cv::INTER_AREA);
  // Kept in 8-bit Lab; the difference is taken in int, so nothing wraps.
  background_lab_ = to_lab(background_);
}

std::vector<BodyCandidate> BackgroundBodyDetector::detect(const cv::Mat& original_crop) const {
  thread_local DetectScratch scratch;
  const cv::Mat image = working_image(original_crop, scale_, scratch);
  if (image.size() != background_lab_.size())
    throw std::invalid_argument("The arena crop does not match the background size");
  difference_and_masks(image, background_lab_, id_, calling_thread_only_, scratch);
  const FrameMasks& masks = scratch.masks;

  std::vector<int> claims;
  std::vector<Body> bodies = outline_bodies(masks, image.size(), claims);
  widen_to_soft(bodies, claims, masks.soft_labels, scratch.soft_boxes, image.size());
  if (bodies.size() >= 3)
    JoinedSplitter(bodies, scratch.difference, masks.mask, masks.threshold, expected_animals_, from_above_).run();

  // Each body's score and crop read only its own pixels, so bodies run side
  // by side; the small images inside each then run on that one thread, not
  // spread over the pool piece by piece. Kept in the bodies' order after.
  // The pool's threads read the calling thread's images, not their own scratch.
  const CandidateSource source{image, scratch.difference, 1.0 / scale_, mean_window_};
  std::vector<std::optional<BodyCandidate>> made(bodies.size());
  std::vector<double> keys(bodies.size(), 0.0);
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto make = [&](const cv::Range& range) {
    for (int index = range.start; index < range.end; ++index) {
      try {
        const Body& body = bodies[std::size_t(index)];
        made[std::size_t(index)] = candidate_of(body, source, keys[std::size_t(index)]);
        if (made[std::size_t(index)]) made[std::size_t(index)]->pixels = pixels_of(body, masks.mask, source.difference);
      } catch (...) {
        std::lock_guard guard(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  if (calling_thread_only_) make(cv::Range(0, int(bodies.size())));
  else cv::parallel_for_(cv::Range(0, int(bodies.size())), make);
  if (failure) std::rethrow_exception(failure);
  return ranked(made, keys, std::size_t(std::max<std::int64_t>(12, 3 * expected_animals_)));
}

}  // namespace zorvela::dedor_identity
