// The detector lanes and the read-ahead: how many workers run, a worker's
// detection and classifier batch, and the background model's step, in the
// loop or learned ahead of it.
#include "detector_lanes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <opencv2/core.hpp>

#include "base/pyvalue.h"
#include "base/text.h"
#include "clip_sequence_detector/clip_sequence_detector.h"
#include "common/onnx_session.h"
#include "sidepair_tracker/arena.h"
#include "tracker_run.h"

namespace zorvela::sidepair_tracker::detail {

// How many workers detect ahead of the frame loop. The temporal detector
// learns from every frame in order and a GPU runs one frame at a time well:
// those stay in the loop.
int Tracker::detector_workers() const {
  if (!video_.opened) return 0;
  return planned_detector_workers();
}

// As detector_workers(), before the video is opened.
int Tracker::planned_detector_workers() const {
  if (det_.detector_on_gpu) return 0;
  if (dynamic_cast<const clip_sequence_detector::ZezivoDuridazeRoziDetector*>(det_.yoloinframe.get())) return 0;
  std::optional<int> wanted = options_.detector_workers;
  if (!wanted) {
    const char* raw = std::getenv("ZORVELA_TRACKER_DETECTOR_WORKERS");
    if (raw && *raw)
      if (auto v = py::parse_int(text::py_strip(raw))) wanted = static_cast<int>(std::clamp<long long>(*v, 0, 16));
  }
  if (!wanted) {
    // Each worker takes whole frames on one thread of its own (see
    // frame_loop), so all cores but the loop's and the decoder's go to them;
    // each holds its own networks (about 40 MB with the shipped ones).
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    wanted = static_cast<int>(std::clamp(cores > 2u ? cores - 2u : 1u, 1u, 12u));
  }
  return std::clamp(*wanted, 0, 16);
}

int frames_ahead(double width, double height) {
  const double bytes = std::max(1.0, width * height * 3);
  return static_cast<int>(std::clamp(48e6 / bytes, 2.0, 16.0));
}

int lane_threads(int workers) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, static_cast<int>(cores > 2u ? cores - 2u : 1u) / std::max(1, workers));
}

// The detector's first run builds its program and packs the weights its
// twins share, which took the first frames two to three times a frame's
// time: it runs here on a blank view, beside the classifier's load, with
// the thread count the frames will have. Nothing of it reaches a frame: a
// run's values depend on its input alone, and the detector's memory of
// earlier frames is not touched (its session is run, not the detector).
void Tracker::warm_detector() {
  auto* fish = dynamic_cast<detection_core::ZorvelaFishDetector*>(det_.yoloinframe.get());
  if (!fish || det_.detector_on_gpu || !fish->session() || fish->session()->executor() != onnx::kOneDnnExecutor) return;
  const int workers = planned_detector_workers();
  const int budget = workers > 0 ? lane_threads(workers) : 0;
  const int threads = fish->cpu_intra_op_threads().value_or(1);
  det_.detector_warm = std::async(std::launch::async, [session = fish->session(), budget, threads] {
    constexpr int s = detection_core::ZorvelaFishDetector::input_size;
    std::optional<onnx::ThreadBudget> within;
    if (budget > 0) within.emplace(budget);
    try {
      session->run_filled_byte_items(
          "images", {1, 3, s, s},
          [](int, std::uint8_t* out) { std::memset(out, 114, static_cast<std::size_t>(s) * s * 3); }, threads);
    } catch (const std::exception&) {
      // The frames' own runs report what is wrong with the network.
    }
  });
}

// The frame's detector run and classifier batch, on a worker with its own
// networks: the same steps the frame loop takes, on the untouched frame.
void Tracker::detect_ahead(DetectorLane& lane, FrameAhead& out, long long index, const cv::Mat& frame) {
  out.detected = false;
  out.detections.clear();
  out.classifier_ran = false;
  // The first frame is the reference and frames before the start frame are skipped.
  if (index < 1 || index < loop_.cnt_start_frame) return;
  // A few threads per frame at most: the frames side by side keep the cores busy.
  const onnx::ThreadBudget budget(worker_threads_);
  if (!lane.detector) {
    // A twin of the loop's detector: its files were checked once at start-up
    // and its sessions share that one's parsed graph and packed weights.
    if (auto* loaded = dynamic_cast<const detection_core::ZorvelaFishDetector*>(det_.yoloinframe.get())) {
      lane.own_detector = loaded->twin();
    } else {
      json::Value config = config_snapshot_;
      lane.own_detector = detection_core::load_detection_core(config);
    }
    lane.detector = lane.own_detector.get();
    keep_results_exact(*lane.detector);
  }
  if (!lane.scores) lane.scores = std::make_unique<FrameCropScores>(*lane.model);
  const double region_started = monotonic_seconds();
  out.transform = detect_region::extract_detect_region(frame, lane.detector_frame, region_);
  out.region_seconds = monotonic_seconds() - region_started;
  out.detections = lane.detector->predict({lane.detector_frame}, confidence_);
  if (lane.detector_frame.datastart == frame.datastart) lane.detector_frame.release();
  out.profile = lane.detector->last_profile();
  out.detected = true;
  LastBoxes last;
  scan_fragments(s_, frame.rows, frame.cols, frame, out.transform, out.detections, lane.fragments, lane.pending,
                 nullptr, last);
  if (!lane.fragments.empty()) {
    const double started = monotonic_seconds();
    lane.scores->score(lane.fragments);
    out.classifier_seconds = monotonic_seconds() - started;
    out.classifier_ran = true;
    out.scores->swap_rows(*lane.scores);
  }
  lane.fragments.clear();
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

// The background model's step for a frame, ahead of the loop and in frame
// order: what the loop does headless (the fixed brightness and contrast, then
// the model over the arena's box), on a copy of the untouched frame. The
// frame is only queued here, so the next frame's read need not wait for it;
// each band adjusts and learns its own rows, and the loop waits for the mask.
void Tracker::learn_background_ahead(DetectorLane&, FrameAhead& out, long long index, const cv::Mat& frame) {
  out.masked = false;
  if (!background_ahead_ || index < 1 || index < loop_.cnt_start_frame) return;
  const cv::Rect box = background_box(frame.size());
  // Written in place only when the loop no longer holds the slot's last mask.
  if (out.mask.u && out.mask.u->refcount != 1) out.mask.release();
  out.mask.create(frame.size(), CV_8UC1);
  // Outside the box the mask is 0; the bands write the box.
  const int right = box.x + box.width, bottom = box.y + box.height;
  out.mask.rowRange(0, box.y).setTo(0);
  out.mask.rowRange(bottom, frame.rows).setTo(0);
  out.mask(cv::Rect(0, box.y, box.x, box.height)).setTo(0);
  out.mask(cv::Rect(right, box.y, frame.cols - right, box.height)).setTo(0);
  out.background_ticket =
      video_.striped_background->submit(frame(box), out.mask(box), [](const cv::Mat& rows, cv::Mat& scratch) {
        rows.copyTo(scratch);
        return brightness_contrast(scratch, 255, 130);
      });
  out.masked = true;
}

}  // namespace zorvela::sidepair_tracker::detail
