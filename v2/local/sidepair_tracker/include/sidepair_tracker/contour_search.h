#pragma once
// The fish in one frame without a detector network: arena mask, blur,
// threshold, at most 25 contour proposals by area, classification, and the
// choice by score or by nearness to the previous position. Every call leaves
// its debug text in a log file under save_step_counturs_debug.
#include <string>

#include "common/pyrepr.h"
#include "sidepair_tracker/run_state.h"

namespace zorvela::sidepair_tracker {

struct ContourSearchResult {
  pyrepr::Value area_out = 0;  // the nearest-rule winner's area, else the integer 0
  int x_out = 0, y_out = 0, w_out = 0, h_out = 0;
  bool contour_fish_scoring_final = false;
  pyrepr::Value predict_socket_json = pyrepr::Value::dict();
};

ContourSearchResult check_counturs(RunState& state, const cv::Mat& frame, double prev_x_frame, double prev_y_frame,
                                   double area_prev, double thresh_value);

}  // namespace zorvela::sidepair_tracker
