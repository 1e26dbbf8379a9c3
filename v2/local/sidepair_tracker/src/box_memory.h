#pragma once
// The box memory: the last boxes the detector's scan saw, which the frame
// keeps for its row and overlays. The fall-backs that look again where the
// fish was last found are Tracker::fall_backs, in box_memory.cpp.

namespace zorvela::sidepair_tracker::detail {

// The last box the scan saw and the last one inside the arena; the frame
// keeps them (track row, overlays) even when no candidate comes of them.
struct LastBoxes {
  int yolo_x = 0, yolo_y = 0, yolo_w = 0, yolo_h = 0;
  int x_frg = 0, y_frg = 0, w_frg = 0, h_frg = 0;
};

}  // namespace zorvela::sidepair_tracker::detail
