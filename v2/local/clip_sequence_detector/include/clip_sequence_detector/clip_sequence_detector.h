#pragma once
// The temporal clip detector: one adult fish per arena, found from the current
// frame plus causal evidence of earlier frames, and a fusion of network,
// motion and trajectory evidence that accepts at most one candidate per frame.
//
// Frames and images cross this header as cv::Mat references only; the images
// a stream keeps live behind pointers to private structs.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "detection_core/detector.h"

namespace cv {
class Mat;
}

namespace zorvela::onnx {
class InferenceSession;
}

namespace zorvela::clip_sequence_detector {

using Point = std::array<double, 2>;  // (x, y) or (width, height), frame pixels
using detection_core::Result;

// Network input sizes, (width, height), in order of preference on ties.
inline constexpr std::array<std::pair<int, int>, 3> MODEL_SHAPES{{{896, 320}, {704, 352}, {640, 448}}};

inline constexpr const char* kDefaultSourceCode = "mobile_temporal_v2";

struct TemporalFusionConfig {
  double neural_weight = 0.42;
  double motion_weight = 0.22;
  double trajectory_weight = 0.36;
  double neural_acceptance = 0.035;
  double motion_only_acceptance = 0.5;
  double minimum_fused_score = 0.17;
  double background_alpha = 0.012;
  std::int64_t background_warmup_frames = 3;
  std::int64_t history_frames = 10;
  std::int64_t global_refresh_frames = 20;  // carried only
  double local_radius_fraction = 0.11;
  double minimum_local_radius_px = 42.0;
  double exclusion_radius_scale = 1.35;
  std::int64_t max_prediction_gap_frames = 5;
  double acquisition_minimum_motion = 0.0;
  std::int64_t acquisition_consecutive_frames = 1;
  double acquisition_radius_fraction = 0.06;
  double acquisition_boundary_margin_fraction = 0.0;
  double model_presence_threshold = 0.0;
  std::optional<double> model_continuation_presence_threshold;
  std::optional<double> motion_presence_threshold;
  double motion_boundary_margin_fraction = 0.0;
  double cold_start_neural_acceptance = 1.1;
  bool model_prior_enabled = true;
  // Not a setting: names a value the caller's record holds that cannot be
  // used; empty when every value converted. The first step that reads the
  // settings fails with it.
  std::string unusable;
};

// The 24 field names in declaration order.
const std::vector<std::string>& fusion_config_fields();
// A record from keyword values; an unknown name is a std::invalid_argument
// worded as Python's keyword error, a value of the wrong kind likewise.
TemporalFusionConfig fusion_config_from_json(const json::Value& fields);
// The record as a caller gives it: only `history_frames` must convert (it sizes
// the histories); the first other value that does not is kept in `unusable`,
// and the first frame fails with it.
TemporalFusionConfig fusion_config_as_given(const json::Value& fields);
json::Value fusion_config_to_json(const TemporalFusionConfig& config);

struct FishCandidate {
  Point center_xy{};
  Point box_wh{};
  double neural_confidence = 0.0;
  std::string source = "neural";
  // A candidate built from Python may leave its centre or box out (None).
  bool center_absent = false;
  bool box_absent = false;
};

struct TemporalDecision {
  std::optional<Point> observation_xy;
  std::optional<Point> predicted_xy;
  std::optional<Point> selected_box_wh;
  std::string state;
  double confidence = 0.0;
  double neural_confidence = 0.0;
  double motion_score = 0.0;
  double trajectory_score = 0.0;
  double fused_score = 0.0;
  std::int64_t candidate_count = 0;
};

// Letterbox: a frame point (x, y) lies at (x * scale + pad_x, y * scale + pad_y).
using detection_core::Geometry;

struct PreparedTemporalFrame;  // frames.h

// True when the point exists and both coordinates are finite.
bool finite_point(const std::optional<Point>& point);

// The boxes of a result: N = rows given; fishness always empty.
Result make_result(const std::vector<std::array<double, 4>>& xywh, const std::vector<double>& confidence,
                   const std::string& source_code = kDefaultSourceCode);

// One candidate of a frame as the fusion weighs it.
struct CandidateRow {
  double fused = 0.0;
  FishCandidate candidate;
  double motion_score = 0.0;
  double trajectory = 0.0;
};

// A first-in-first-out history that drops its oldest entry when full.
template <typename T>
class Bounded {
 public:
  explicit Bounded(std::size_t capacity) : capacity_(capacity) {}
  void push(T value) {
    if (capacity_ == 0) return;
    if (items_.size() == capacity_) items_.pop_front();
    items_.push_back(std::move(value));
  }
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  const T& back() const { return items_.back(); }
  const T& front() const { return items_.front(); }
  typename std::deque<T>::const_iterator begin() const { return items_.begin(); }
  typename std::deque<T>::const_iterator end() const { return items_.end(); }
  const T& operator[](std::size_t i) const { return items_[i]; }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
};

// "Fuse neural, foreground and trajectory evidence without smoothing truth."
class TemporalFishFusion {
 public:
  explicit TemporalFishFusion(TemporalFusionConfig config = {});
  ~TemporalFishFusion();
  TemporalFishFusion(TemporalFishFusion&&) noexcept;
  TemporalFishFusion& operator=(TemporalFishFusion&&) noexcept;

  TemporalDecision step(const cv::Mat& frame, const std::vector<FishCandidate>& candidates,
                        bool allow_motion_observation = true);
  // The same step with the frame's candidates read only when the step comes to
  // them, after the grey, motion and prediction stages.
  TemporalDecision step_reading(const cv::Mat& frame,
                                const std::function<std::vector<FishCandidate>()>& read_candidates,
                                bool allow_motion_observation = true);
  // Stage times of the latest step, in milliseconds.
  const json::Value& last_profile() const { return last_profile_; }
  const TemporalFusionConfig& config() const { return config_; }

  // Trajectory and acquisition.
  bool has_track() const { return !observations_.empty(); }
  std::optional<Point> predict() const;
  std::optional<double> local_radius(int rows, int cols) const;
  static double trajectory_score(const Point& center, const std::optional<Point>& predicted,
                                 const std::optional<double>& radius);
  double acquisition_radius(const FishCandidate& candidate, int rows, int cols) const;
  std::optional<CandidateRow> select_acquisition_row(const std::vector<CandidateRow>& rows, int rows_px, int cols_px);
  bool acquisition_confirmed(const CandidateRow& row, int rows, int cols);
  void reset_acquisition();
  void end_track();
  bool admissible(const CandidateRow& row, int rows, int cols) const;

  // Motion evidence.
  static cv::Mat gray(const cv::Mat& frame);
  cv::Mat motion_map(const cv::Mat& gray) const;
  std::vector<FishCandidate> motion_candidates(const cv::Mat& motion) const;
  static double region_score(const cv::Mat& motion, const Point& center, const Point& box_wh);
  void update_background(const cv::Mat& gray, const std::optional<Point>& protected_center,
                         const std::optional<Point>& protected_size);

  // State, readable; writable for callers that script a stream's history.
  Bounded<Point>& observations() { return observations_; }
  const Bounded<Point>& observations() const { return observations_; }
  Bounded<Point>& box_sizes() { return box_sizes_; }
  const Bounded<Point>& box_sizes() const { return box_sizes_; }
  std::int64_t& frame_index() { return frame_index_; }
  std::int64_t frame_index() const { return frame_index_; }
  std::int64_t& missing_frames() { return missing_frames_; }
  std::int64_t missing_frames() const { return missing_frames_; }
  std::optional<Point>& acquisition_center() { return acquisition_center_; }
  const std::optional<Point>& acquisition_center() const { return acquisition_center_; }
  std::int64_t acquisition_streak() const { return acquisition_streak_; }
  bool acquisition_motion_seen() const { return acquisition_motion_seen_; }
  // Empty Mats until the first background update.
  const cv::Mat& background() const;
  const cv::Mat& previous_gray() const;

 private:
  struct Images;
  std::int64_t required_frames() const;
  double minimum_motion() const;
  bool policy_off() const;

  TemporalFusionConfig config_;
  json::Value last_profile_ = json::Value::object();
  Bounded<Point> observations_;
  Bounded<Point> box_sizes_;
  std::unique_ptr<Images> images_;
  std::int64_t frame_index_ = -1;
  std::int64_t missing_frames_ = 0;
  std::optional<Point> acquisition_center_;
  std::int64_t acquisition_streak_ = 0;
  bool acquisition_motion_seen_ = false;
};

// Input preparation and decoding, stateless.
std::pair<int, int> choose_shape(int width, int height);
std::vector<FishCandidate> decode_candidates(const std::vector<cv::Mat>& outputs, const Geometry& geometry,
                                             int frame_rows, int frame_cols, std::int64_t top_k);
// 1 / (1 + e^-c) of the presence logit, c clipped to [-30, 30]; a logit that
// is not a number reads as absent (0.0), never as present.
double presence_probability(double logit);

class ZezivoDuridazeRoziDetector : public detection_core::Detector {
 public:
  // history_frames of config below 1 is refused: the stream history would keep nothing.
  ZezivoDuridazeRoziDetector(std::shared_ptr<onnx::InferenceSession> session, std::optional<int> cpu_intra_op_threads,
                             std::int64_t top_k = 12, std::optional<TemporalFusionConfig> config = std::nullopt,
                             std::optional<std::pair<int, int>> input_shape = std::nullopt,
                             std::string source_code = kDefaultSourceCode);
  ~ZezivoDuridazeRoziDetector() override;

  // conf is accepted for the common interface and has no effect.
  std::vector<Result> predict(const std::vector<cv::Mat>& frames, double conf = 0.0) override;
  const json::Value& last_profile() const override { return last_profile_; }
  json::Value& mutable_last_profile() { return last_profile_; }
  const std::string& provider() const override { return provider_; }
  std::optional<int> cpu_intra_op_threads() const override { return cpu_intra_op_threads_; }
  std::int64_t proposal_limit() const override { return top_k_; }

  Result predict_one(const cv::Mat& frame);
  PreparedTemporalFrame prepare_one(const cv::Mat& frame);
  Result finish_one(const PreparedTemporalFrame& prepared, const std::vector<cv::Mat>& outputs);
  void reset();

  // Advances several streams by one frame each on their one shared session,
  // one session run per distinct network input shape.
  static std::vector<Result> predict_batch(const std::vector<ZezivoDuridazeRoziDetector*>& detectors,
                                           const std::vector<cv::Mat>& frames);
  // The batch's refusals (counts, a detector given twice, more than one session), raised
  // before any detector or frame is looked at; predict_batch runs them first.
  static void check_batch(const std::vector<ZezivoDuridazeRoziDetector*>& detectors, std::size_t frame_count);

  const std::shared_ptr<onnx::InferenceSession>& session() const { return session_; }
  std::int64_t top_k() const { return top_k_; }
  const TemporalFusionConfig& config() const { return config_; }
  const std::optional<std::pair<int, int>>& input_shape() const { return input_shape_; }
  const std::string& source_code() const { return source_code_; }
  TemporalFishFusion& fusion() { return fusion_; }
  const TemporalFishFusion& fusion() const { return fusion_; }
  const std::optional<TemporalDecision>& last_decision() const { return last_decision_; }
  const std::optional<std::pair<int, int>>& frame_shape() const { return frame_shape_; }
  std::size_t history_size() const;
  // Empty Mats while nothing is stored.
  const cv::Mat& history_sum() const;
  const cv::Mat& previous() const;

 private:
  struct History;
  std::shared_ptr<onnx::InferenceSession> session_;
  std::string provider_;
  std::optional<int> cpu_intra_op_threads_;
  std::int64_t top_k_ = 12;
  TemporalFusionConfig config_;
  std::optional<std::pair<int, int>> input_shape_;
  std::string source_code_;
  TemporalFishFusion fusion_;
  std::unique_ptr<History> history_;
  std::optional<std::pair<int, int>> frame_shape_;
  json::Value last_profile_ = json::Value::object();
  std::optional<TemporalDecision> last_decision_;
};

}  // namespace zorvela::clip_sequence_detector
