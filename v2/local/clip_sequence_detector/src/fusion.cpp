/*
 * Follows one target through video by fusing detector candidates with motion measured against a
 * slowly learned background and with the target's recent path. Each frame goes through
 * step_reading, which builds a motion map, predicts a position, scores candidates, accepts or
 * rejects one, and updates the background last. While there is no track, a candidate must normally
 * pass the acquisition rules over several frames; afterwards accepted centres and box sizes feed
 * the next prediction, search radius and motion candidates. The grey images and histories persist
 * between calls, so frames must arrive in order, one call per frame.
 */
#include <algorithm>
#include <chrono>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "clip_sequence_detector/clip_sequence_detector.h"
#include "common/py_error.h"
#include "numeric.h"

namespace zorvela::clip_sequence_detector {

using detail::elapsed_ms;
using detail::median_f32;
using detail::percentile_f32;
using detail::round_even;
using Clock = std::chrono::steady_clock;

namespace {

const cv::Mat& morphology_kernel_3x3() {
  static const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
  return kernel;
}

// 1.4826 x 4.5 in doubles: 4.5 robust standard deviations.
const double kMadScale = 1.4826 * 4.5;
constexpr double kMotionOnlyTrajectory = 0.45;

// Widening to double before multiplying keeps the squares out of int arithmetic. A 1920 x 1080
// frame gives about 2203 pixels, the base for the radii and margins set as fractions of frame
// size.
double diagonal(int rows, int cols) {
  return std::sqrt(static_cast<double>(cols) * cols + static_cast<double>(rows) * rows);
}

double distance(const Point& a, const Point& b) { return std::hypot(a[0] - b[0], a[1] - b[1]); }

}  // namespace

// Pixel state carried from frame to frame. Both images stay empty until the first
// update_background call, which fills them together.
struct TemporalFishFusion::Images {
  cv::Mat background;     // float32
  cv::Mat previous_gray;  // 8-bit
};

// History sizes are raised to at least 3 before the cast, so a zero or negative setting cannot
// turn into an empty or enormous buffer.
TemporalFishFusion::TemporalFishFusion(TemporalFusionConfig config)
    : config_(config),
      observations_(static_cast<std::size_t>(std::max<std::int64_t>(3, config.history_frames))),
      box_sizes_(static_cast<std::size_t>(std::max<std::int64_t>(3, config.history_frames))),
      images_(std::make_unique<Images>()) {}

// The destructor and moves are defaulted here because destroying images_ needs the complete Images
// type. A moved-from object has no images_ left, so it must be assigned to again before its images
// are used.
TemporalFishFusion::~TemporalFishFusion() = default;
TemporalFishFusion::TemporalFishFusion(TemporalFishFusion&&) noexcept = default;
TemporalFishFusion& TemporalFishFusion::operator=(TemporalFishFusion&&) noexcept = default;

const cv::Mat& TemporalFishFusion::background() const { return images_->background; }
const cv::Mat& TemporalFishFusion::previous_gray() const { return images_->previous_gray; }

// ---- trajectory and acquisition ----

std::optional<Point> TemporalFishFusion::predict() const {
  const std::size_t n = observations_.size();
  if (n == 0) return std::nullopt;
  if (n == 1) return observations_.back();
  // With 8 observations first is 2, giving the differences 2-3 up to 6-7. With 3 observations it
  // is 0 and both differences are used.
  const std::size_t first = n - 1 > 5 ? n - 1 - 5 : 0;  // the last five differences
  std::vector<float> dx;
  std::vector<float> dy;
  for (std::size_t i = first; i + 1 < n; ++i) {
    dx.push_back(static_cast<float>(observations_[i + 1][0]) - static_cast<float>(observations_[i][0]));
    dy.push_back(static_cast<float>(observations_[i + 1][1]) - static_cast<float>(observations_[i][1]));
  }
  // The median step per axis keeps a single jump in the history from steering the prediction.
  const float vx = median_f32(dx);
  const float vy = median_f32(dy);
  // The horizon grows by one step per missed frame but stops at 3, so a long gap does not carry
  // the prediction ever further away. With the last x at 100, a step of 4 and one missed frame,
  // the result is 100 + 4 * 2 = 108.
  const float horizon = static_cast<float>(std::min(3.0, 1.0 + static_cast<double>(missing_frames_)));
  const Point& last = observations_.back();
  return Point{static_cast<double>(static_cast<float>(last[0]) + vx * horizon),
               static_cast<double>(static_cast<float>(last[1]) + vy * horizon)};
}

// The search radius is the largest of a fixed floor, a share of the frame diagonal, the typical
// box size and the recent speed. It is empty without observations, which trajectory_score turns
// into a neutral value.
std::optional<double> TemporalFishFusion::local_radius(int rows, int cols) const {
  if (observations_.empty()) return std::nullopt;
  double size_term = 0.0;
  if (!box_sizes_.empty()) {
    std::vector<float> diagonals;
    diagonals.reserve(box_sizes_.size());
    for (const auto& wh : box_sizes_) {
      const float w = static_cast<float>(wh[0]);
      const float h = static_cast<float>(wh[1]);
      diagonals.push_back(std::sqrt(w * w + h * h));
    }
    size_term = static_cast<double>(median_f32(diagonals)) * 1.7;
  }
  double motion_term = 0.0;
  if (observations_.size() >= 2) {
    std::vector<float> steps;
    for (std::size_t i = 0; i + 1 < observations_.size(); ++i) {
      const float dx = static_cast<float>(observations_[i + 1][0]) - static_cast<float>(observations_[i][0]);
      const float dy = static_cast<float>(observations_[i + 1][1]) - static_cast<float>(observations_[i][1]);
      steps.push_back(std::sqrt(dx * dx + dy * dy));
    }
    // The 80th percentile step is multiplied by 3 and by up to 3 more as frames are missed. A step
    // of 10 pixels with two missed frames gives 10 * 5 = 50.
    motion_term = percentile_f32(steps, 80.0) * (3.0 + static_cast<double>(std::min<std::int64_t>(3, missing_frames_)));
  }
  return std::max(
      {config_.minimum_local_radius_px, diagonal(rows, cols) * config_.local_radius_fraction, size_term, motion_term});
}

// Gaussian falloff around the prediction, 1 at the centre. A radius of 100 gives a sigma of 55, so
// a candidate 55 pixels away scores about 0.61. Without a prediction every candidate gets 0.5, so
// this term cannot change their order.
double TemporalFishFusion::trajectory_score(const Point& center, const std::optional<Point>& predicted,
                                            const std::optional<double>& radius) {
  if (!predicted || !radius) return 0.5;
  const double sigma = std::max(12.0, 0.55 * *radius);
  const double d = distance(center, *predicted);
  return std::exp(-0.5 * (d / sigma) * (d / sigma));
}

// How far a candidate may move between frames and still count as the same one before a track
// exists. A 30 x 40 box has a diagonal of 50 and so allows at least 75 pixels.
double TemporalFishFusion::acquisition_radius(const FishCandidate& candidate, int rows, int cols) const {
  return std::max(
      {12.0, diagonal(rows, cols) * config_.acquisition_radius_fraction,
       1.5 * std::sqrt(candidate.box_wh[0] * candidate.box_wh[0] + candidate.box_wh[1] * candidate.box_wh[1])});
}

std::int64_t TemporalFishFusion::required_frames() const {
  return std::max<std::int64_t>(1, config_.acquisition_consecutive_frames);
}
double TemporalFishFusion::minimum_motion() const { return std::max(0.0, config_.acquisition_minimum_motion); }
// Acquisition checks are off only when one frame is enough and no motion is demanded. Either
// setting alone keeps them on.
bool TemporalFishFusion::policy_off() const { return required_frames() <= 1 && minimum_motion() <= 0.0; }

namespace {
// The first row with the greatest key: later rows must beat it strictly.
template <typename Key>
const CandidateRow* best_by(const std::vector<const CandidateRow*>& rows, Key key) {
  const CandidateRow* best = nullptr;
  for (const auto* row : rows) {
    if (!best || key(*best) < key(*row)) best = row;
  }
  return best;
}
}  // namespace

// Picks the row that may start a track. Rows must arrive sorted by falling fused score, since the
// policy-off branch takes the first one kept. The choice is only a proposal; outside cold start,
// acquisition_confirmed still has to agree.
std::optional<CandidateRow> TemporalFishFusion::select_acquisition_row(const std::vector<CandidateRow>& rows,
                                                                       int rows_px, int cols_px) {
  const double margin = std::max(0.0, config_.acquisition_boundary_margin_fraction) * diagonal(rows_px, cols_px);
  std::vector<const CandidateRow*> kept;
  for (const auto& row : rows) {
    if (margin > 0.0) {
      const auto& c = row.candidate.center_xy;
      // The smallest distance to the four frame edges decides, so a centre outside the frame is
      // negative and is dropped too whenever the margin is active.
      if (std::min({c[0], c[1], cols_px - c[0], rows_px - c[1]}) < margin) continue;
    }
    kept.push_back(&row);
  }
  if (policy_off()) {
    if (kept.empty()) return std::nullopt;
    return *kept.front();
  }
  auto by_fused = [](const CandidateRow& r) { return r.fused; };
  // During warm-up the background is still being learned, so motion is not used as evidence here.
  // Only a detector candidate above the cold-start threshold can be chosen, and any pending
  // acquisition is dropped if there is none.
  if (frame_index_ < config_.background_warmup_frames) {
    std::vector<const CandidateRow*> strong;
    for (const auto* row : kept) {
      if (row->candidate.source == "neural" &&
          row->candidate.neural_confidence >= config_.cold_start_neural_acceptance) {
        strong.push_back(row);
      }
    }
    if (!strong.empty()) return *best_by(strong, by_fused);
    reset_acquisition();
    return std::nullopt;
  }
  // A pending candidate has priority: a row near its last centre wins even if another row moves
  // more. Only when nothing is near does the search restart among the moving rows below.
  if (acquisition_center_) {
    std::vector<const CandidateRow*> coherent;
    for (const auto* row : kept) {
      if (distance(row->candidate.center_xy, *acquisition_center_) <=
          acquisition_radius(row->candidate, rows_px, cols_px)) {
        coherent.push_back(row);
      }
    }
    if (!coherent.empty()) return *best_by(coherent, by_fused);
    reset_acquisition();
  }
  const double least = minimum_motion();
  std::vector<const CandidateRow*> moving;
  for (const auto* row : kept) {
    if (row->motion_score >= least) moving.push_back(row);
  }
  if (moving.empty()) return std::nullopt;
  // The tuple compares motion first, then detector confidence, then fused score; each later value
  // only breaks ties in the one before.
  return *best_by(moving, [](const CandidateRow& r) {
    return std::make_tuple(r.motion_score, r.candidate.neural_confidence, r.fused);
  });
}

// Counts consecutive frames whose candidate stays near the previous one. With three required
// frames, coherent candidates give streaks of 1, 2 and 3, and the third confirms if enough motion
// was seen during the run.
bool TemporalFishFusion::acquisition_confirmed(const CandidateRow& row, int rows, int cols) {
  if (policy_off()) {
    reset_acquisition();
    return true;
  }
  if (frame_index_ < config_.background_warmup_frames) {
    reset_acquisition();
    return false;
  }
  const FishCandidate& candidate = row.candidate;
  const double radius = acquisition_radius(candidate, rows, cols);
  const bool coherent = acquisition_center_ && distance(candidate.center_xy, *acquisition_center_) <= radius;
  // An incoherent candidate is not ignored; it becomes the start of a new run of length 1.
  acquisition_streak_ = coherent ? acquisition_streak_ + 1 : 1;
  acquisition_center_ = candidate.center_xy;
  // Motion needs to reach the minimum in just one frame of a coherent run. A break in the run
  // forgets earlier motion, so evidence from another place cannot confirm this candidate.
  acquisition_motion_seen_ = (acquisition_motion_seen_ && coherent) || row.motion_score >= minimum_motion();
  const bool confirmed = acquisition_streak_ >= required_frames() && acquisition_motion_seen_;
  if (confirmed) reset_acquisition();
  return confirmed;
}

void TemporalFishFusion::reset_acquisition() {
  acquisition_center_.reset();
  acquisition_streak_ = 0;
  acquisition_motion_seen_ = false;
}

// Clearing the observations also removes the prediction and the search radius. The background and
// frame_index_ are kept, so a new acquisition does not repeat the warm-up.
void TemporalFishFusion::end_track() {
  observations_.clear();
  box_sizes_.clear();
  missing_frames_ = 0;
  reset_acquisition();
}

// ---- motion evidence ----

cv::Mat TemporalFishFusion::gray(const cv::Mat& frame) {
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, grey, cv::Size(5, 5), 0.0, 0.0);
  return grey;
}

// Returns per-pixel motion from 0 to 1, scaled to the noise of the current frame. Until a
// background exists it is all zeros.
cv::Mat TemporalFishFusion::motion_map(const cv::Mat& grey) const {
  if (images_->background.empty()) return cv::Mat::zeros(grey.size(), CV_32F);
  cv::Mat background8;
  cv::convertScaleAbs(images_->background, background8, 1.0, 0.0);
  cv::Mat diff8;
  cv::absdiff(grey, background8, diff8);
  cv::Mat difference;
  diff8.convertTo(difference, CV_32F);
  difference *= 0.72f;  // float32 constant, as the map is float32
  if (!images_->previous_gray.empty()) {
    cv::Mat immediate8;
    cv::absdiff(grey, images_->previous_gray, immediate8);
    cv::Mat immediate;
    immediate8.convertTo(immediate, CV_32F);
    // Each pixel keeps the stronger of the damped background difference and the full difference to
    // the previous frame. Differences of 20 and 10 give max(14.4, 10) = 14.4.
    cv::max(difference, immediate, difference);
  }
  // The loops below walk the image as one flat array, which is valid only if its rows have no
  // gaps.
  CV_Assert(difference.isContinuous());
  const auto* data = difference.ptr<float>();
  const std::size_t count = difference.total();
  std::vector<float> values(data, data + count);
  const float median = median_f32(values);
  // Deviations are read from the image rather than from values, so they do not depend on the order
  // median_f32 leaves there. The image must stay unscaled until this loop has finished.
  for (std::size_t i = 0; i < count; ++i) values[i] = std::fabs(data[i] - median);
  const float mad = median_f32(values);
  // The floor of 5 avoids division by zero on a still scene and limits how far faint noise is
  // amplified. With median 2 and MAD 1 the scale is about 8.67, so a difference of 10 maps to 8 /
  // 8.67, or about 0.92.
  const double scale = std::max(5.0, static_cast<double>(median) + kMadScale * static_cast<double>(mad));
  const float scale32 = static_cast<float>(scale);
  auto* out = difference.ptr<float>();
  for (std::size_t i = 0; i < count; ++i) {
    const float v = (out[i] - median) / scale32;
    out[i] = std::min(1.0f, std::max(0.0f, v));
  }
  cv::Mat opened;
  // Opening removes bright specks too small to hold a 3 x 3 block while keeping the level of
  // larger areas.
  cv::morphologyEx(difference, opened, cv::MORPH_OPEN, morphology_kernel_3x3());
  return opened;
}

// Turns connected moving areas into extra candidates for an existing track. Past box sizes are
// required because they set which areas are plausible and supply the box of each candidate.
std::vector<FishCandidate> TemporalFishFusion::motion_candidates(const cv::Mat& motion) const {
  if (!has_track() || frame_index_ < config_.background_warmup_frames || box_sizes_.empty()) return {};
  cv::Mat binary;
  cv::compare(motion, 0.38, binary, cv::CMP_GE);  // 255 / 0
  static const cv::Mat kernel5 = cv::Mat::ones(5, 5, CV_8U);
  // Closing bridges small gaps so that one moving body is less likely to split into several
  // components.
  cv::morphologyEx(binary, binary, cv::MORPH_CLOSE, kernel5);
  cv::Mat labels;
  cv::Mat stats;
  cv::Mat centroids;
  const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8);

  std::vector<float> widths;
  std::vector<float> heights;
  for (const auto& wh : box_sizes_) {
    widths.push_back(static_cast<float>(wh[0]));
    heights.push_back(static_cast<float>(wh[1]));
  }
  const float median_w = median_f32(widths);
  const float median_h = median_f32(heights);
  // max(8.0, m) keeps 8.0 unless the float32 median is larger; two float32
  // sides multiply in float32.
  const bool w32 = median_w > 8.0f;
  const bool h32 = median_h > 8.0f;
  const double expected_width = w32 ? median_w : 8.0;
  const double expected_height = h32 ? median_h : 8.0;
  const double expected_area =
      (w32 && h32) ? static_cast<double>(median_w * median_h) : expected_width * expected_height;
  // A typical 40 x 20 box has an area of 800, so components from 12 to 4800 pixels pass. The lower
  // limit is loose because often only part of a body shows motion.
  const double least_area = std::max(4.0, expected_area * 0.015);
  const double most_area = expected_area * 6.0;

  std::vector<std::pair<double, FishCandidate>> rows;
  // Label 0 is the background, so components start at 1.
  for (int label = 1; label < count; ++label) {
    const int area = stats.at<int>(label, cv::CC_STAT_AREA);
    if (area < least_area || area > most_area) continue;
    const int left = stats.at<int>(label, cv::CC_STAT_LEFT);
    const int top = stats.at<int>(label, cv::CC_STAT_TOP);
    const int width = stats.at<int>(label, cv::CC_STAT_WIDTH);
    const int height = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    double sum = 0.0;
    int n = 0;
    for (int y = top; y < top + height; ++y) {
      const int* lrow = labels.ptr<int>(y);
      const float* mrow = motion.ptr<float>(y);
      for (int x = left; x < left + width; ++x) {
        // Bounding boxes of different components can overlap, so the label test keeps a
        // neighbour's pixels out of this mean.
        if (lrow[x] == label) {
          sum += mrow[x];
          ++n;
        }
      }
    }
    FishCandidate candidate;
    candidate.center_xy = {centroids.at<double>(label, 0), centroids.at<double>(label, 1)};
    // The box is the median of past sizes, not the component's own extent, so a partly visible
    // motion area does not shrink the size history if it is selected.
    candidate.box_wh = {expected_width, expected_height};
    candidate.neural_confidence = 0.0;
    candidate.source = "motion_component";
    rows.emplace_back(n ? sum / n : 0.0, std::move(candidate));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<FishCandidate> out;
  // At most the eight components with the strongest mean motion go on to scoring.
  for (std::size_t i = 0; i < rows.size() && i < 8; ++i) out.push_back(std::move(rows[i].second));
  return out;
}

// Scores motion in a window 1.3 times the box size around the centre. The 82nd percentile lets a
// target that fills only about a fifth of the window still score high, while a few bright pixels
// do not.
double TemporalFishFusion::region_score(const cv::Mat& motion, const Point& center, const Point& box_wh) {
  const int height = motion.rows;
  const int width = motion.cols;
  if (height <= 0 || width <= 0) return 0.0;
  const double box_width = std::max(9.0, box_wh[0]);
  const double box_height = std::max(9.0, box_wh[1]);
  // The window is half-open: centre 100 and width 40 give columns 74 to 125. Clamping leaves at
  // least one column and one row even for a centre outside the frame, so the pointer range below
  // stays inside the image.
  const long long left = std::max(0LL, std::min<long long>(width - 1, round_even(center[0] - 0.65 * box_width)));
  const long long right = std::max(left + 1, std::min<long long>(width, round_even(center[0] + 0.65 * box_width)));
  const long long top = std::max(0LL, std::min<long long>(height - 1, round_even(center[1] - 0.65 * box_height)));
  const long long bottom = std::max(top + 1, std::min<long long>(height, round_even(center[1] + 0.65 * box_height)));
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>((right - left) * (bottom - top)));
  for (long long y = top; y < bottom; ++y) {
    const float* row = motion.ptr<float>(static_cast<int>(y));
    values.insert(values.end(), row + left, row + right);
  }
  if (values.empty()) return 0.0;
  return percentile_f32(values, 82.0);
}

void TemporalFishFusion::update_background(const cv::Mat& grey, const std::optional<Point>& protected_center,
                                           const std::optional<Point>& protected_size) {
  // The first frame becomes the background as a whole, and no area is protected. Assigning grey to
  // previous_gray shares its pixels instead of copying them, so grey must not be changed after
  // this call.
  if (images_->background.empty()) {
    grey.convertTo(images_->background, CV_32F);
    images_->previous_gray = grey;
    return;
  }
  cv::Mat mask(grey.size(), CV_8U, cv::Scalar(255));
  if (protected_center) {
    const Point size = protected_size.value_or(Point{40.0, 40.0});
    const int ax = static_cast<int>(std::max<long long>(12, round_even(size[0] * config_.exclusion_radius_scale)));
    const int ay = static_cast<int>(std::max<long long>(12, round_even(size[1] * config_.exclusion_radius_scale)));
    const cv::Point centre(static_cast<int>(round_even((*protected_center)[0])),
                           static_cast<int>(round_even((*protected_center)[1])));
    // Pixels under the filled ellipse are masked out of the running average, so a target that
    // stays in place does not fade into the background. Both half-axes are at least 12 pixels.
    cv::ellipse(mask, centre, cv::Size(ax, ay), 0.0, 0.0, 360.0, cv::Scalar(0), -1, cv::LINE_8);
  }
  cv::accumulateWeighted(grey, images_->background, config_.background_alpha, mask);
  images_->previous_gray = grey;
}

// ---- the per-frame step ----

bool TemporalFishFusion::admissible(const CandidateRow& row, int rows, int cols) const {
  const FishCandidate& c = row.candidate;
  const double x = c.center_xy[0];
  const double y = c.center_xy[1];
  const double boundary_distance = std::min({x, y, cols - x, rows - y});
  const double boundary_fraction = boundary_distance / std::max(1.0, diagonal(rows, cols));
  const bool neural = c.source == "neural";
  const bool motion_boundary_ok = neural || boundary_fraction >= std::max(0.0, config_.motion_boundary_margin_fraction);
  const bool cold_start_neural = !has_track() && frame_index_ < config_.background_warmup_frames && neural &&
                                 c.neural_confidence >= config_.cold_start_neural_acceptance;
  // This return comes before the fused-score test because motion and trajectory add little
  // evidence in the first frames.
  if (cold_start_neural) return true;
  if (row.fused < config_.minimum_fused_score) return false;
  if (c.neural_confidence >= config_.neural_acceptance) return true;
  return has_track() && motion_boundary_ok && row.motion_score >= config_.motion_only_acceptance &&
         row.trajectory >= kMotionOnlyTrajectory;
}

TemporalDecision TemporalFishFusion::step(const cv::Mat& frame, const std::vector<FishCandidate>& candidates,
                                          bool allow_motion_observation) {
  // Capturing by reference is enough because step_reading calls the function before it returns and
  // does not keep it.
  return step_reading(
      frame, [&candidates] { return candidates; }, allow_motion_observation);
}

// Processes one frame. The motion map, prediction and radius are taken from the state before this
// frame, and only then is that state changed, so a candidate is not scored against itself.
TemporalDecision TemporalFishFusion::step_reading(const cv::Mat& frame,
                                                  const std::function<std::vector<FishCandidate>()>& read_candidates,
                                                  bool allow_motion_observation) {
  last_profile_ = json::Value::object();
  ++frame_index_;
  const int rows = frame.rows;
  const int cols = frame.cols;

  auto started = Clock::now();
  const cv::Mat grey = gray(frame);
  last_profile_["detector_fusion_gray_ms"] = elapsed_ms(started);

  started = Clock::now();
  const cv::Mat motion = motion_map(grey);
  last_profile_["detector_fusion_motion_map_ms"] = elapsed_ms(started);

  started = Clock::now();
  const std::optional<Point> predicted = predict();
  const std::optional<double> radius = local_radius(rows, cols);
  last_profile_["detector_fusion_prediction_ms"] = elapsed_ms(started);

  started = Clock::now();
  std::vector<FishCandidate> motion_found;
  if (allow_motion_observation) motion_found = motion_candidates(motion);
  last_profile_["detector_fusion_motion_candidates_ms"] = elapsed_ms(started);

  started = Clock::now();
  // The reader runs once, after the motion work. Any time it spends waiting is counted in
  // detector_fusion_decision_ms.
  const std::vector<FishCandidate> candidates = read_candidates();
  std::vector<CandidateRow> all_rows;
  all_rows.reserve(candidates.size() + motion_found.size());
  auto add_row = [&](const FishCandidate& candidate) {
    if (candidate.center_absent || !finite_point(candidate.center_xy)) return;
    // A usable centre without a box size cannot be scored against the motion.
    if (candidate.box_absent) throw pyerr::type_error("cannot unpack non-iterable NoneType object");
    // A confidence that is not a number adds nothing; min/max alone would read it as 1.0.
    const double c = candidate.neural_confidence;
    const double neural = std::isnan(c) ? 0.0 : std::max(0.0, std::min(1.0, c));
    CandidateRow row;
    row.motion_score = region_score(motion, candidate.center_xy, candidate.box_wh);
    row.trajectory = trajectory_score(candidate.center_xy, predicted, radius);
    // With weights of 0.5, 0.3 and 0.2, scores of 0.8, 0.6 and 0.5 fuse to 0.4 + 0.18 + 0.1 =
    // 0.68. The stored candidate keeps its raw confidence, so later thresholds see the unclamped
    // number.
    row.fused = config_.neural_weight * neural + config_.motion_weight * row.motion_score +
                config_.trajectory_weight * row.trajectory;
    row.candidate = candidate;
    all_rows.push_back(std::move(row));
  };
  for (const auto& candidate : candidates) add_row(candidate);
  for (const auto& candidate : motion_found) add_row(candidate);
  // A stable sort keeps supplied candidates ahead of motion components when fused scores are
  // equal.
  std::stable_sort(all_rows.begin(), all_rows.end(),
                   [](const CandidateRow& a, const CandidateRow& b) { return a.fused > b.fused; });
  std::vector<CandidateRow> admissible_rows;
  for (const auto& row : all_rows) {
    if (admissible(row, rows, cols)) admissible_rows.push_back(row);
  }
  std::optional<CandidateRow> selected;
  if (!admissible_rows.empty()) selected = admissible_rows.front();
  if (!has_track()) {
    // Without a track the top row is not taken directly; the acquisition choice replaces it and
    // may be empty.
    selected = select_acquisition_row(admissible_rows, rows, cols);
    if (selected) {
      const FishCandidate& c = selected->candidate;
      const bool cold_start = frame_index_ < config_.background_warmup_frames && c.source == "neural" &&
                              c.neural_confidence >= config_.cold_start_neural_acceptance;
      // A strong detector hit during warm-up starts the track at once. Other rows must be
      // confirmed, and an unconfirmed one counts as a missed frame although its streak is kept.
      if (!cold_start && !acquisition_confirmed(*selected, rows, cols)) selected.reset();
    }
  }

  TemporalDecision decision;
  decision.candidate_count = static_cast<std::int64_t>(all_rows.size());
  if (selected) {
    const FishCandidate& c = selected->candidate;
    observations_.push(c.center_xy);
    box_sizes_.push(c.box_wh);
    missing_frames_ = 0;
    decision.observation_xy = c.center_xy;
    decision.predicted_xy = predicted;
    decision.selected_box_wh = c.box_wh;
    // The state follows confidence, not source: a detector row below the acceptance threshold is
    // also reported as motion_recovered.
    decision.state = c.neural_confidence >= config_.neural_acceptance ? "observed" : "motion_recovered";
    decision.confidence = selected->fused;
    decision.neural_confidence = c.neural_confidence;
    decision.motion_score = selected->motion_score;
    decision.trajectory_score = selected->trajectory;
    decision.fused_score = selected->fused;
  } else {
    ++missing_frames_;
    // With a maximum gap of 5, the fifth missed frame in a row ends the track, and that decision
    // carries no prediction. The state is read before end_track clears the history.
    const bool track_ended = has_track() && missing_frames_ >= config_.max_prediction_gap_frames;
    if (!track_ended) decision.predicted_xy = predicted;
    decision.state = track_ended ? "track_ended" : (predicted ? "predicted_only" : "missing");
    if (track_ended) end_track();
  }
  last_profile_["detector_fusion_decision_ms"] = elapsed_ms(started);

  started = Clock::now();
  // Without an observation the predicted position is protected, so a target missed for a few
  // frames is not learned as background. Once the track has ended nothing is protected.
  std::optional<Point> protected_center = decision.observation_xy ? decision.observation_xy : decision.predicted_xy;
  std::optional<Point> protected_size = decision.selected_box_wh;
  if (!protected_size && !box_sizes_.empty()) protected_size = box_sizes_.back();
  // This must follow motion_map: storing the current frame earlier would make its difference to
  // the previous frame zero.
  update_background(grey, protected_center, protected_size);
  last_profile_["detector_fusion_background_ms"] = elapsed_ms(started);
  return decision;
}

}  // namespace zorvela::clip_sequence_detector
