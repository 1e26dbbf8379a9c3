/*
 * Owns the single live state object and gives its members their starting values. Values fall into
 * two groups: run values, cleared between runs, and load values such as the zone, arena and
 * thresholds, which only a full load sets again. The detector configuration is the one member
 * guarded by a mutex here; it is replaced as a whole, so a reader keeps a consistent snapshot.
 */
#include "live_tracker/state.h"
#include "live_tracker/live_tracker.h"

#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "sidepair_functions/classify.h"
#include "sidepair_functions/track_storage.h"
#include "track_measure/track_measure.h"

namespace zorvela::live_tracker {

// The caller gets shared ownership of an immutable document. It stays valid and unchanged even
// when a new configuration is set while the caller still reads the old one.
std::shared_ptr<const json::Value> LiveState::yolo_detector_config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void LiveState::set_yolo_detector_config(json::Value config) {
  // The new document is built before the lock is taken, so readers wait only for a pointer swap
  // and not for an allocation.
  auto next = std::make_shared<const json::Value>(std::move(config));
  std::lock_guard lock(config_mutex_);
  config_ = std::move(next);
}

// Returns a borrowed pointer that trackStorages keeps alive, or null when ident_session has no
// entry. After reset_runtime_state() clears the list, such a pointer must no longer be used.
sidepair::TrackStorage* LiveState::session_storage() const {
  for (const auto& [key, storage] : trackStorages)
    if (key == ident_session) return storage.get();
  return nullptr;
}

void LiveState::put_storage(const std::string& key, std::shared_ptr<sidepair::TrackStorage> storage) {
  for (auto& entry : trackStorages) {
    if (entry.first == key) {
      entry.second = std::move(storage);  // a dict keeps the key's first place
      return;
    }
  }
  trackStorages.emplace_back(key, std::move(storage));
}

namespace {

// Puts back what one run changes. The zone, the arena, the accuracy limit and the detector
// configuration are left alone, so they survive reset_runtime_state().
void assign_run_values(LiveState& s) {
  s._tracking = false;
  s._stop_event = false;
  s._frame_number = 0;
  s.trackStorages.clear();
  s.ident_session.clear();
  s.model1.reset();
  s.model2.reset();
  s.yoloinframe.reset();
  s.kerasmodel1.clear();
  s.kerasmodel2.clear();
  s.bg_subtractor.reset();
  s.bg_view = {};
  s.prev_frame.reset();
  s.measurement_integrity.reset();
  s.fish_scoring_true = 0;
  s.fish_scoring_fail = 0;
  s.cnt = 0;
  s._capture_fps = s.DEFAULT_CAMERA_FPS;
  s._tracking_started_at = 0.0;
  s._tracking_fish_found = false;
  s._tracking_last_accuracy = 0.0;
  s._tracking_last_name.clear();
  s._tracking_detection_type = "none";
  s.x_prev = s.y_prev = s.w_prev = s.h_prev = 0;
  s.prev_v_x_frame = -1;
  s.prev_v_y_frame = -1;
  s.area_v_prev = 0;
  s.x_zone_prev = -1;
  s.y_zone_prev = -1;
  s.v_tail_points_x.clear();
  s.v_tail_points_y.clear();
  s.brightness = 255;
}

void assign_load_values(LiveState& s) {
  // Must come before assign_run_values(), which copies this rate into _capture_fps.
  s.DEFAULT_CAMERA_FPS = 30.0;
  assign_run_values(s);
  s.top_x = s.top_y = 0;
  s.zone_width = s.zone_height = 100;
  s.zone_ratio = 1.0;
  s.tracking_arena_shape = "rect";
  s.tracking_arena_circle_percent.reset();
  s.detector_candidate_overlay = false;
  s.set_yolo_detector_config(json::Value::object());
  s.min_accuracy = 30;
  s.max_area_koef = 0.1;
  s.max_area = 0;
  s.min_area = 0;
  s.enable_counturs = s.enabled_bg_subtractor = s.enabled_first_subtractor = s.enable_memory_previous = true;
}

// The "fish" folder beside the runtime root: the module folder's grandparent.
std::filesystem::path fish_dir() {
  return std::filesystem::path(detection_core::module_dir()).parent_path().parent_path() / "fish";
}

LiveState* make_state() {
  // Never deleted, so the object outlives other statics that may use it during exit. The values
  // are set directly because load_state() calls state() and would re-enter the initialisation that
  // is still running.
  auto* s = new LiveState;
  s->TRACKER_AVAILABLE = true;
  s->FISH_DIR = fish_dir();
  assign_load_values(*s);
  return s;
}

}  // namespace

LiveState& state() {
  static LiveState* s = make_state();
  return *s;
}

// Brings the state back to its load values in either case. Without the tracker modules FISH_DIR is
// emptied, and initialize_tracker() checks TRACKER_AVAILABLE before it dereferences that path.
void load_state(bool tracker_stack_available, const std::string& unavailable_reason) {
  LiveState& s = state();
  s.OPENCV_AVAILABLE = true;
  if (tracker_stack_available) {
    s.TRACKER_AVAILABLE = true;
    s.FISH_DIR = fish_dir();
  } else {
    std::cout << "Warning: Tracker modules not available: " << unavailable_reason << std::endl;
    s.TRACKER_AVAILABLE = false;
    s.FISH_DIR.reset();
  }
  assign_load_values(s);
}

void reset_runtime_state() { assign_run_values(state()); }

}  // namespace zorvela::live_tracker
