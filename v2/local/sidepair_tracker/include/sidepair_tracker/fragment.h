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

}  // namespace zorvela::sidepair_tracker
