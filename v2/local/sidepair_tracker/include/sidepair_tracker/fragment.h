#pragma once
// Whether one candidate fragment of the frame shows the fish.
#include <string>
#include <utility>

#include "common/pyrepr.h"
#include "sidepair_tracker/run_state.h"

namespace zorvela::sidepair_tracker {

// (fish_scoring, predict_socket_json): the per-crop result, or the fall-back
// record of six zeros when an accepted result lacks a position value.
std::pair<bool, pyrepr::Value> analize_predict(RunState& state, sidepair::PoseModel& model, const cv::Mat& fragment,
                                               const pyrepr::Value& x, const pyrepr::Value& y, const pyrepr::Value& w,
                                               const pyrepr::Value& h, const std::string& detector);

}  // namespace zorvela::sidepair_tracker
