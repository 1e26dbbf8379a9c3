#pragma once
// The non-causal background model: anchored local backgrounds cleaned of
// ghosts, the master background, and the master shifted to a frame.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "larva_plate_runtime/canvas.h"

namespace zorvela::larva_plate {

inline constexpr double BACKGROUND_WINDOW_SECONDS = 30.0;
inline constexpr int BACKGROUND_SAMPLES = 15;
inline constexpr double BACKGROUND_SIGMA = 12.0;
inline constexpr double BACKGROUND_QUANTILE = 0.85;
inline constexpr int FULL_VIDEO_BACKGROUND_SAMPLES = 10;

using Box = std::array<std::int32_t, 4>;

// n evenly spaced frames from a to b, floored, sorted, without repeats.
std::vector<std::int32_t> evenly_spaced_frames(std::int64_t a, std::int64_t b, int n);

// Throws InvalidValue("fry_plate_background_frames_unavailable") below 3 frames.
std::vector<std::int32_t> background_sample_indices(std::int64_t frame, std::int64_t count, double fps,
                                                    int samples = BACKGROUND_SAMPLES);

std::vector<cv::Mat> suppress_background_ghosts(const std::vector<cv::Mat>& local_backgrounds);

// What suppress_background_ghosts does, one background at a time: the median
// over all the local backgrounds is taken once, then each is cleaned apart
// (the same floats as cleaning them all at once).
class GhostCleaner {
 public:
  explicit GhostCleaner(const std::vector<cv::Mat>& local_backgrounds);
  // residual and broad: float buffers of the caller's, reused from one call to the next.
  cv::Mat clean(const cv::Mat& local_background, cv::Mat& residual, cv::Mat& broad) const;

 private:
  cv::Mat median_;
};

cv::Mat normalized_quantile(const cv::Mat& current, const std::vector<cv::Mat>& samples, const Box& box);

struct Backgrounds {
  std::vector<std::int32_t> anchors;
  std::vector<cv::Mat> backgrounds;  // one cleaned 8-bit canvas image per anchor
  cv::Mat master;
  std::vector<std::int64_t> sample_indices;
  // Every frame of the video on the canvas, in order, exactly as reading it
  // through from the start gives them, when they were kept for the run (it
  // then decodes none again); the last is missing when the video holds one
  // frame fewer than it claims. Empty when they were not kept.
  std::vector<cv::Mat> frames;
  bool frames_kept = false;
  // Left by prepare_backgrounds when it leaves the cleaning to its caller
  // (backgrounds and master are then empty): the anchors' local backgrounds
  // as they are before their ghosts go, and the full-video sample frames the
  // master is taken from.
  std::vector<cv::Mat> local, samples;
};

// The master background: the first cleaned background with each well's box
// the normalized quantile of the full-video samples (where boxes overlap the
// later well wins).
cv::Mat master_background(const cv::Mat& first_background, const std::vector<cv::Mat>& samples,
                          const std::vector<Box>& boxes);

Backgrounds prepare_backgrounds(VideoReader& capture, std::int64_t total, double fps, const FrameTransform& transform,
                                const std::vector<Box>& boxes, std::int64_t well_count);
// The same with further readers of the same video (not used by anything else
// meanwhile): the sample frames are read in as many contiguous runs side by
// side, each reader on a thread of its own, and taken in the same order.
// A video of at most `keep_up_to` frames is read whole instead, and its
// frames kept in `frames`: each frame of it is decoded once, in contiguous
// runs on `capture` and `more` side by side. Unless those runs give exactly
// what reading straight through gives (each later run's seek checked against
// the frame before it), it is read again straight through on `capture` alone
// from its start; with no `more`, only that way.
// With leave_cleaning the anchors' backgrounds are left uncleaned in `local`
// and the master untaken (`samples` holds what it needs): BackgroundsInFlight
// cleans them while the caller goes on.
Backgrounds prepare_backgrounds(VideoReader& capture, const std::vector<VideoReader*>& more, std::int64_t total,
                                double fps, const FrameTransform& transform, const std::vector<Box>& boxes,
                                std::int64_t well_count, std::int64_t keep_up_to = 0, bool leave_cleaning = false);

// The cleaned backgrounds and the master of a Backgrounds whose cleaning was
// left (the same images prepare_backgrounds gives otherwise), made on threads
// of their own in the order they are first wanted: the first anchor's, then
// the master's wells, then the later anchors in turn. Each waiter waits only
// for what it asks for; what its making threw is thrown to it.
// cv::GaussianBlur(src, dst, Size(0, 0), sigma, sigma) for one float plane,
// the same floats, its passes wider where the processor has AVX-512.
void gaussian_blur_as_opencv(const cv::Mat& src, cv::Mat& dst, double sigma);

class BackgroundsInFlight {
 public:
  BackgroundsInFlight(std::vector<cv::Mat> local, std::vector<cv::Mat> samples, std::vector<Box> boxes, int threads);
  ~BackgroundsInFlight();  // stops taking work and waits for the threads
  BackgroundsInFlight(const BackgroundsInFlight&) = delete;
  BackgroundsInFlight& operator=(const BackgroundsInFlight&) = delete;

  std::size_t size() const { return local_.size(); }
  // Anchor k's cleaned background, once made.
  const cv::Mat& background(std::size_t k);
  const cv::Mat& master();

 private:
  void run();
  void make(std::size_t task, cv::Mat& residual, cv::Mat& broad);
  // Waits for tasks [first, last) and rethrows the first failure among them.
  void wait_for(std::size_t first, std::size_t last);

  const std::vector<cv::Mat> local_, samples_;
  const std::vector<Box> boxes_;
  std::exception_ptr median_failure_;
  std::unique_ptr<GhostCleaner> cleaner_;
  // Tasks in order: anchor 0, each well's quantile, anchors 1 on.
  std::vector<cv::Mat> cleaned_, quantiles_;
  cv::Mat master_;
  std::vector<std::exception_ptr> failures_;
  std::vector<char> done_;
  std::size_t next_ = 0, master_parts_left_ = 0;
  bool stopping_ = false;
  std::exception_ptr master_failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
};

std::size_t nearest_anchor(std::int64_t frame, const std::vector<std::int32_t>& anchors);

cv::Mat shifted_master_background(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                  const std::vector<Box>& boxes);
// The same with only `wells` (ascending indices into boxes) shifted and
// pasted: inside the boxes of a set of wells it equals the whole one when
// `wells` holds every well whose box reaches them (wells_reaching).
cv::Mat shifted_master_background(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                  const std::vector<Box>& boxes, const std::vector<std::size_t>& wells);
// The whole shifted master's crops in the boxes of `wells` alone, one for
// each, without a copy of the rest of the baseline: what a test of a few
// wells reads of it.
std::vector<cv::Mat> shifted_master_in_boxes(const cv::Mat& current, const cv::Mat& baseline, const cv::Mat& master,
                                             const std::vector<Box>& boxes, const std::vector<std::size_t>& wells);
// Ascending: the wells whose boxes share a pixel with the box of one of `wells`, those included.
std::vector<std::size_t> wells_reaching(const std::vector<Box>& boxes, const std::vector<std::size_t>& wells);

}  // namespace zorvela::larva_plate
