// What the frame loop leans on: the detector's first run at set-up, and the
// background model's step.
#include <cstring>

#include <opencv2/core.hpp>

#include "common/onnx_session.h"
#include "sidepair_tracker/arena.h"
#include "tracker_run.h"

namespace zorvela::sidepair_tracker::detail {

// The detector's first run builds its program and packs the weights its
// twins share, which took the first frames two to three times a frame's
// time: it runs here on a blank view, with the thread count the frames will
// have, as the last step of the detector's set-up. Nothing of it reaches a
// frame: a run's values depend on its input alone, and the detector's memory
// of earlier frames is not touched (its session is run, not the detector).
void Tracker::warm_detector() {
  auto* fish = dynamic_cast<detection_core::ZorvelaFishDetector*>(det_.yoloinframe.get());
  if (!fish || det_.detector_on_gpu || !fish->session() || fish->session()->executor() != onnx::kOneDnnExecutor) return;
  constexpr int s = detection_core::ZorvelaFishDetector::input_size;
  try {
    fish->session()->run_filled_byte_items(
        "images", {1, 3, s, s},
        [](int, std::uint8_t* out) { std::memset(out, 114, static_cast<std::size_t>(s) * s * 3); },
        fish->cpu_intra_op_threads().value_or(1));
  } catch (const std::exception&) {
    // The frames' own runs report what is wrong with the network.
  }
}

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
