#pragma once
// The live preview of one frame of the older plate lane: well outlines, and
// for each valid row its body box, head-centre-tail axis and head dot.
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/pyrepr.h"
#include "larva_plate_tracker/wells.h"

namespace zorvela::larva_plate_tracker {

// A new image of frame's size and type; `frame` is left as it was. Wells and
// rows are taken pairwise up to the shorter list.
cv::Mat render_track_preview(const cv::Mat& frame, const std::vector<Well>& wells,
                             const std::vector<pyrepr::Value>& records, std::int64_t frame_index);

}  // namespace zorvela::larva_plate_tracker
