#pragma once
#include <cstdint>
#include <span>

#include "base/json.h"

namespace zorvela::tracker_contrast {

// Six decimals, half to even on the exact double; NaN stays NaN.
double round6(double v);
// 1 + the greatest truncated frame number of either track (a null or zero num counts as 0).
std::int64_t expected_frame_count(std::span<const json::Value> old_rows, std::span<const json::Value> new_rows);

}  // namespace zorvela::tracker_contrast
