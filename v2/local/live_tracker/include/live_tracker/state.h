#pragma once
// The live tracker's state: one tracking run per process, held in one object
// that the capture feed links directly and that Python sees as the module's
// attributes. Callers serialise set-up, reset and frame processing; only the
// detector configuration is read concurrently, so it is swapped whole.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "common/pyrepr.h"

namespace cv {
class Mat;
class BackgroundSubtractorMOG2;
}  // namespace cv

namespace zorvela::sidepair {
class PoseModel;
class TrackStorage;
}  // namespace zorvela::sidepair

namespace zorvela::detection_core {
class Detector;
}

namespace zorvela::track_measure {
class MeasurementIntegrityFilter;
}

namespace zorvela::live_tracker {

using Colour = std::array<int, 3>;  // blue, green, red
inline constexpr Colour color_red{0, 0, 255};
inline constexpr Colour color_yellow{0, 255, 255};
inline constexpr Colour color_purple{255, 0, 255};
inline constexpr Colour color_white{255, 255, 255};

// The circular arena in percent: x of the frame width, y of the height,
// radius of the smaller side.
struct CirclePercent {
  double x = 0, y = 0, radius = 0;
  bool operator==(const CirclePercent&) const = default;
};

// A pose classifier as the tracker keeps it, with the provenance it reports.
struct ClassifierHandle {
  std::shared_ptr<sidepair::PoseModel> model;
  std::string runtime_backend;
  std::optional<std::string> artifact_sha256;
  std::string model_path;
};

struct LiveState {
  // Availability, fixed at load.
  bool OPENCV_AVAILABLE = true;
  bool TRACKER_AVAILABLE = false;
  std::optional<std::filesystem::path> FISH_DIR;

  // Run control. The stop flag is set from a signal handler.
  bool _tracking = false;
  std::atomic<bool> _stop_event{false};
  std::int64_t _frame_number = 0;
  std::int64_t cnt = 0;
  double DEFAULT_CAMERA_FPS = 30.0;
  double _capture_fps = 30.0;
  double _tracking_started_at = 0.0;

  // Status read by callers after each frame.
  bool _tracking_fish_found = false;
  double _tracking_last_accuracy = 0.0;
  std::string _tracking_last_name;
  std::string _tracking_detection_type = "none";
  std::int64_t fish_scoring_true = 0;
  std::int64_t fish_scoring_fail = 0;

  // Storages in insertion order, keyed by session identifier.
  std::vector<std::pair<std::string, std::shared_ptr<sidepair::TrackStorage>>> trackStorages;
  std::string ident_session;

  // Zone and arena.
  std::int64_t top_x = 0, top_y = 0, zone_width = 100, zone_height = 100;
  double zone_ratio = 1.0;
  std::string tracking_arena_shape = "rect";
  std::optional<CirclePercent> tracking_arena_circle_percent;
  bool detector_candidate_overlay = false;

  // Models and detector.
  std::optional<ClassifierHandle> model1, model2;
  std::shared_ptr<detection_core::Detector> yoloinframe;
  std::string kerasmodel1, kerasmodel2;

  // Thresholds and switches. max_area and min_area are the integer 0 until
  // the set-up makes them floating-point.
  std::int64_t min_accuracy = 30;
  double max_area_koef = 0.1;
  pyrepr::Value max_area = 0;
  pyrepr::Value min_area = 0;
  bool enable_counturs = true;
  bool enabled_bg_subtractor = true;
  bool enabled_first_subtractor = true;
  bool enable_memory_previous = true;
  std::int64_t brightness = 255;

  // Per-frame memory.
  std::shared_ptr<cv::BackgroundSubtractorMOG2> bg_subtractor;
  // What bg_subtractor is fed: the arena's bounds of frames of one size (the
  // contour search reads nothing else of its mask), for the model it was
  // set up for.
  struct BackgroundView {
    std::weak_ptr<cv::BackgroundSubtractorMOG2> model;
    int rows = 0, cols = 0, type = -1;
    std::array<int, 4> region{};    // x, y, width, height
    std::shared_ptr<cv::Mat> mask;  // rows x cols, black outside the region
    // The region's pixels the model learns from (the frame's, or their
    // difference from the last frame's).
    std::shared_ptr<cv::Mat> input;
  } bg_view;
  std::shared_ptr<cv::Mat> prev_frame;
  std::shared_ptr<track_measure::MeasurementIntegrityFilter> measurement_integrity;
  std::int64_t x_prev = 0, y_prev = 0, w_prev = 0, h_prev = 0;
  pyrepr::Value prev_v_x_frame = -1, prev_v_y_frame = -1;
  pyrepr::Value area_v_prev = 0;
  pyrepr::Value x_zone_prev = -1, y_zone_prev = -1;
  std::vector<std::string> v_tail_points_x, v_tail_points_y;

  // The resolved detector configuration, replaced whole so that a reader on
  // another thread sees the old or the new one, never a mixture.
  std::shared_ptr<const json::Value> yolo_detector_config() const;
  void set_yolo_detector_config(json::Value config);

  // The storage of the current session, or null.
  sidepair::TrackStorage* session_storage() const;
  void put_storage(const std::string& key, std::shared_ptr<sidepair::TrackStorage> storage);

 private:
  mutable std::mutex config_mutex_;
  std::shared_ptr<const json::Value> config_ = std::make_shared<const json::Value>(json::Value::object());
};

// The process's state; loaded on first use.
LiveState& state();

// Loads the state afresh, as the module's load does: all load values, and the
// tracker stack taken as available or not. Prints the warning line when not.
void load_state(bool tracker_stack_available = true, const std::string& unavailable_reason = {});

// Restores the load values of the run, status, model, storage and per-frame
// variables; zone, arena, detector configuration, limits and switches stay.
void reset_runtime_state();

}  // namespace zorvela::live_tracker
