#pragma once
// Work shared out over a few threads of the caller's own, for the linking's
// long passes over rows.
#include "base/lanes.h"

namespace zorvela::group_tracker {

using zorvela::each_side_by_side;
using zorvela::side_by_side_lanes;

}  // namespace zorvela::group_tracker
