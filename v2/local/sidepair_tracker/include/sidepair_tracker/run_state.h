#pragma once
// The recorded-video tracker's run state: one record per process, read and
// assigned by the tracker's free functions, in two parts: the detector set-up
// and the frame loop's state. Fields keep their start values until the step
// that sets them has run.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/pyrepr.h"
#include "sidepair_functions/classify.h"
#include "sidepair_functions/logger.h"
#include "sidepair_functions/track_storage.h"
#include "tracker_timing/tracker_timing.h"

namespace cv {
class Mat;
}

namespace zorvela::sidepair_tracker {

struct CirclePercent {
  double x = 0, y = 0, radius = 0;
};

struct CirclePx {
  int cx = 0, cy = 0, radius = 0;
};

// One classifier-accepted candidate of the last contour search.
struct ScoredCandidate {
  double area = 0;
  pyrepr::Value sortkey;  // rounded distance (float), or the integer 0
  double accuracy = 0;
  pyrepr::Value json;
  std::array<int, 4> coords{};  // x, y, w, h
  pyrepr::Value lenght;
};

using Box = std::array<int, 4>;  // x, y, w, h
// Enlarges a box by margins and keeps it in the zone and the image:
// (x_in, y_in, w_in, h_in, img_h, img_w, x_add, y_add).
using CoordResize = std::function<Box(double, double, double, double, int, int, double, double)>;

// What the detector set-up fixes before the first frame: zone and tracking
// arena, area limits, detector configuration, classifiers and the contour
// search's settings. Not copyable: coord_resize starts bound to this object.
struct DetectionSetUp {
  // Task and arena.
  std::string tracking_arena_shape = "rect";
  std::optional<CirclePercent> tracking_arena_circle_percent;
  std::optional<CirclePx> tracking_arena_circle_px;
  int top_x = 5, top_y = 120, zone_width = 625, zone_height = 290;
  std::optional<std::array<double, 4>> ramka_vals;
  bool ramka_is_percent = false;
  int frame_width = 0, frame_height = 0;
  int img_w = 0, img_h = 0;
  double max_area_koef = 0.1;
  double max_area = 625.0 * 290.0 * 0.1;
  double min_area = 625.0 * 290.0 * 0.1 / 1000;
  double zone_ratio = 625.0 / 290.0;

  // Detector.
  json::Value yolo_detector_config = json::Value::object();
  std::vector<std::string> SCHOOL_DETECTOR_PROVENANCE_COLUMNS;
  int min_accuracy = 30;

  // Classifiers: owned by whoever loaded them.
  std::string kerasmodel1, kerasmodel2;
  sidepair::PoseModel* model1 = nullptr;
  sidepair::PoseModel* model2 = nullptr;

  // Contour search.
  bool enable_sendfragment_counturs = true;
  bool enable_gui_window = false;
  bool save_step_counturs = false;
  bool save_step_counturs_fragments_all = false;
  std::string save_step_counturs_path = "rec_imgs/counturs";
  std::string save_step_counturs_path_try = "rec_imgs/counturs_try";
  std::string save_step_counturs_debug = "log/counturs";
  std::array<int, 3> color_white{255, 255, 255};

  // The fragment box enlargement; starts as a plain margin-and-clamp.
  CoordResize coord_resize;
  // The local debug window ("Conturs"); unset in headless runs.
  std::function<void(const std::string& window, const cv::Mat& image)> show_window;

  DetectionSetUp();
  DetectionSetUp(const DetectionSetUp&) = delete;
  DetectionSetUp& operator=(const DetectionSetUp&) = delete;
};

// What the frame loop reads and writes while it runs: the frame counter, the
// run's log and timing, its outputs, and the current frame's search results.
struct FrameLoopState {
  // Logging and timing.
  sidepair::Logger* logger = &sidepair::logger();
  tracker_timing::TrackerTimingProfiler tracker_profiler{150};

  // Run and storage.
  long long frame_number = 0;
  std::string ident_session;
  std::map<std::string, std::unique_ptr<sidepair::TrackStorage>> trackStorages;
  std::optional<std::string> school_detections_file;

  // Per frame: the frame before anything is drawn on it (null: the frame searched).
  const cv::Mat* frame_original = nullptr;
  // The last contour search's accepted candidates.
  std::vector<ScoredCandidate> collectMaxCounturs;
  // Set where a caller keeps the run's storages and timing itself (a Python
  // caller's own objects): the storage the classification uses and where its
  // time goes, in place of trackStorages' entry and tracker_profiler.
  std::function<const sidepair::TrackStorage*()> classify_storage;
  std::function<void(double seconds)> classify_time;
};

// One run: the set-up and the loop state side by side, for the steps that need both.
struct RunState : DetectionSetUp, FrameLoopState {};

// The least coord_resize: the box grown by half a margin on each side, kept in the zone and the image.
Box enlarge_box_in_zone(const DetectionSetUp& state, double x, double y, double w, double h, int img_h, int img_w,
                        double x_add, double y_add);

}  // namespace zorvela::sidepair_tracker
