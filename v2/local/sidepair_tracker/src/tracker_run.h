#pragma once
// The tracker's run as one class: what the set-up loads, the opened video,
// and the parts of the frame loop (crop queue, box memory, the loop itself),
// each defined in a file of its own.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "detect_region/detect_region.h"
#include "detection_core/detector.h"
#include "frame_loop.h"
#include "sidepair_tracker/fragment.h"
#include "sidepair_tracker/model_loading.h"
#include "sidepair_tracker/preview_server.h"
#include "sidepair_tracker/run_state.h"
#include "sidepair_tracker/task.h"
#include "sidepair_tracker/tracker.h"
#include "track_measure/track_measure.h"
#include "tracker_common.h"

namespace zorvela::sidepair_tracker::detail {

// What the detector set-up loads: the model folders, the detector and its
// device, the contour and background fall-backs, the classifiers.
struct DetectorSetUp {
  std::string fish_dir;
  std::string yolo_model_path;
  std::unique_ptr<detection_core::Detector> yoloinframe;
  std::string yolo_runtime_device = "cpu";
  bool detector_on_gpu = false;
  std::string detector_model_id;
  bool enable_counturs = true;
  bool enabled_bg_subtractor = true, enabled_first_subtractor = true;
  std::unique_ptr<PoseClassifierModel> model1, model2;
};

// The opened video and what reads or shows it.
struct VideoSetUp {
  cv::Ptr<cv::BackgroundSubtractorMOG2> bg_subtractor;
  cv::VideoCapture video_capture;
  double fps = 30.0, effective_fps = 30.0;
  int fps2 = 0;
  long long total_frame_count = 0;
  std::optional<track_measure::MeasurementIntegrityFilter> measurement_integrity;
  std::unique_ptr<PreviewServer> preview;
  // Set once the preview server started (the port) and listens (the addresses).
  std::optional<int> mjpeg_port;
  std::optional<std::string> mjpeg_url, frame_url;
  std::optional<cv::Rect> background_box;  // the arena's bounding box in frames of background_box_frame
  cv::Size background_box_frame;
  cv::Mat background_part;  // the model's mask over that box
  // What the opened video said of itself, asked before any frame was read.
  bool opened = false;
  // Why the video was not opened, when it is refused before OpenCV's reader
  // sees it; empty otherwise.
  std::string refusal;
  double rate = 0, frame_count = 0, width = 0, height = 0;
};

class Tracker;

// The run whose variables a caller outside it sees (sidepair_tracker/run_variables.h):
// begin and end are called holding mutex().
struct RunVariables {
  static std::mutex& mutex();
  // Callers waiting for mutex(); the run lets them in before its next frame.
  static std::atomic<int>& waiting();
  static void begin(Tracker& run);
  // Keeps the run's values as the last run's.
  static void end(Tracker& run);
};

class Tracker {
 public:
  Tracker(const std::vector<std::string>& argv, const TrackerOptions& options) : argv_(argv), options_(options) {}
  int run();

 private:
  friend struct RunVariables;
  friend struct RunVariablesTable;
  // Let go at every frame, so a caller outside the run reads and assigns
  // the run's variables between two frames.
  std::unique_lock<std::mutex>* variables_lock_ = nullptr;
  void start_up();
  void set_up_detector();
  void set_up_run();
  void open_video();
  void open_capture();
  bool stop_requested();
  void frame_loop();
  void apply_background(const cv::Mat& image, cv::Mat& mask);
  cv::Rect background_box(cv::Size frame);
  void detector_pass();
  void fall_backs();
  void track_row();
  void overlays_and_preview();
  // Publishes each storage's track when the run reached the end of the
  // video; returns the paths it published.
  std::vector<std::string> publish_tracks(bool unreadable);
  int end_of_run();
  void merge_status(const std::function<void(json::Value&)>& update, bool allow_bom);

  std::vector<std::string> argv_;
  TrackerOptions options_;
  RunState s_;
  json::Value& config_ = s_.yolo_detector_config;

  TrackerTask task_;
  DetectorSetUp det_;
  VideoSetUp video_;
  LoopState loop_;
  FrameFinding now_;
  detect_region::DetectRegionOptions detect_region_options() const;
};

}  // namespace zorvela::sidepair_tracker::detail
