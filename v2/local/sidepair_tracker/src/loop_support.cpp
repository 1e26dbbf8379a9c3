// What the frame loop leans on: the detector's first run at set-up, and the
// background model's step.
#include <cstring>

#include <opencv2/core.hpp>

#include "common/onnx_session.h"
#include "sidepair_tracker/arena.h"
#include "tracker_run.h"

namespace zorvela::sidepair_tracker::detail {

// The background model over the frame. Only the fall-backs read its mask,
// and only inside the arena (they mask the rest away before anything else);
// the model keeps one mixture per pixel, so learning the arena's bounding box
// alone gives exactly the same values there at a fraction of the cost. The
// local window shows the whole mask, so there the model sees the whole frame.
void Tracker::apply_background(const cv::Mat& image, cv::Mat& mask) {
  if (s_.enable_gui_window) {
    video_.bg_subtractor->apply(image, mask);
    return;
  }
  const cv::Rect box = background_box(image.size());
  learn_background_part(*video_.bg_subtractor, image(box), box, image.size(), video_.background_part, mask);
}

// The arena's bounding box, found once for the video's frame size.
cv::Rect Tracker::background_box(cv::Size frame) {
  if (!video_.background_box || video_.background_box_frame != frame) {
    video_.background_box = tracking_arena_box(s_, frame);
    video_.background_box_frame = frame;
  }
  return *video_.background_box;
}

}  // namespace zorvela::sidepair_tracker::detail
