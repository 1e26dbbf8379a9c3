#pragma once
// Whether one candidate fragment of the frame shows the fish.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/pyrepr.h"
#include "sidepair_tracker/run_state.h"

namespace zorvela::sidepair_tracker {

// What the classification reads of the run: the frame number, the minimum
// score, the run's track storage and where the classifier's time is booked.
struct PredictRun {
  pyrepr::Value frame_number;
  double min_accuracy = 30;
  std::function<const sidepair::TrackStorage*()> storage;
  std::function<void(double seconds)> add_pose_classifier_time;
};

// (fish_scoring, predict_socket_json): the per-crop result, or the fall-back
// record of six zeros when an accepted result lacks a position value.
std::pair<bool, pyrepr::Value> analize_predict(RunState& state, sidepair::PoseModel& model, const cv::Mat& fragment,
                                               const pyrepr::Value& x, const pyrepr::Value& y, const pyrepr::Value& w,
                                               const pyrepr::Value& h, const std::string& detector);
std::pair<bool, pyrepr::Value> analize_predict(const PredictRun& run, sidepair::PoseModel& model,
                                               const cv::Mat& fragment, const pyrepr::Value& x, const pyrepr::Value& y,
                                               const pyrepr::Value& w, const pyrepr::Value& h,
                                               const std::string& detector);

// The classifier for the detections of one frame: their inputs are scored in
// one batched run up front, and the classifier call for fragment i takes row i
// when it asks about exactly that input (anything else goes to the network).
class FrameCropScores final : public sidepair::PoseModel {
 public:
  explicit FrameCropScores(sidepair::PoseModel& model) : model_(model) {}
  // Scores the classifier inputs of all fragments; a failed batch leaves every
  // call to the network itself, which then fails or answers as it would alone.
  void score(const std::vector<cv::Mat>& fragments);
  // As score(), over the fragments i with wanted[i] only; every other call
  // goes to the network.
  void score(const std::vector<cv::Mat>& fragments, const std::vector<char>& wanted);
  // The next predict() may answer with fragment i's row.
  void select(std::size_t i) { selected_ = i; }
  std::vector<float> predict(const cv::Mat& image) override;
  // The selected fragment's prepared input when crop holds that fragment's pixels.
  cv::Mat input_of(const cv::Mat& crop) override;

 private:
  sidepair::PoseModel& model_;
  std::vector<cv::Mat> inputs_, batch_;
  std::vector<cv::Mat> pixels_;  // a copy of each scored fragment (buffers reused)
  std::vector<std::vector<float>> scores_;
  std::vector<std::size_t> row_;  // row of fragment i in the batch, or npos
  std::size_t selected_ = static_cast<std::size_t>(-1);
};

}  // namespace zorvela::sidepair_tracker
