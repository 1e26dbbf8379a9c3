#pragma once
// The live preview of one plate frame: wells, bodies, heads and the frame number.
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/json.h"
#include "larva_plate_runtime/background.h"
#include "larva_plate_runtime/flow.h"

namespace zorvela::larva_plate {

// A new BGR image; `gray` is left as it was. Wells, rows and heads are taken
// pairwise up to the shortest list.
cv::Mat render_track_preview(const cv::Mat& gray, const std::vector<Box>& boxes, const std::vector<json::Value>& rows,
                             const std::vector<Head>& heads, long long frame_index);

}  // namespace zorvela::larva_plate
