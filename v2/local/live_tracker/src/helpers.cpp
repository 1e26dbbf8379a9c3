/*
 * Answers small questions for the tracking loop from the shared state: which device the detector
 * runs on, which frame rate to believe, how much time has passed, and whether an image fragment
 * shows a fish. Classification is the heavy path: it takes a process-wide lock, sends a request
 * with the current session's storage to the local classifier, and then filters the answer by
 * accuracy and name. The session storage must be registered before that call, otherwise it throws.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "base/cpu_count.h"
#include "base/pyvalue.h"
#include "common/keras_model.h"
#include "live_tracker/live_tracker.h"
#include "sidepair_functions/classify.h"
#include "sidepair_functions/flags.h"
#include "sidepair_functions/track_storage.h"

namespace zorvela::live_tracker {

// A missing or non-text "runtime_backend" counts as "cpu"; the value must be exactly "cuda" to
// give "gpu".
std::string detector_processing_device() {
  auto config = state().yolo_detector_config();
  auto it = config->find("runtime_backend");
  return it != config->end() && it->is_string() && it->get<std::string>() == "cuda" ? "gpu" : "cpu";
}

std::string detector_processing_device_label() { return detector_processing_device() == "gpu" ? "GPU (CUDA)" : "CPU"; }

double normalize_capture_fps(const json::Value& raw_fps, double fallback) {
  auto v = py::to_float(raw_fps);
  // Accepted rates lie above 0 and up to 1000 inclusive. The finite test comes first because NaN
  // would pass both comparisons.
  if (!v || !std::isfinite(*v) || *v <= 0 || *v > 1000) return fallback;
  return *v;
}

double tracking_elapsed_seconds(std::optional<double> captured_at, double started_at, std::int64_t frame_num,
                                double fps) {
  // Real capture times win over frame counting. On the first frame both times are equal, so the
  // result is 0.
  if (captured_at && started_at > 0 && *captured_at >= started_at) return std::max(0.0, *captured_at - started_at);
  // Frame 1 marks time zero, hence the minus one: frame 31 at 30 fps gives 30 / 30 = 1.0 second.
  if (frame_num > 1 && fps > 0) return std::max(0.0, static_cast<double>(frame_num - 1) / fps);
  return 0.0;
}

int classifier_threads() {
  // The compact model's thread setting does not apply to the Keras model, so
  // its bands take a fixed share of the machine: up to 8, since a crop is
  // classified while the detector's threads idle (8 against 4: 3-4 % more
  // frames a second on the shipped networks, load 12).
  return std::clamp(zorvela::hardware_threads(), 1, 8);
}

// Recursive, so a thread that already holds it can enter analize_predict without blocking on
// itself. Setup takes the same mutex while it sets the class names.
std::recursive_mutex& classification_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::pair<bool, pyrepr::Value> analize_predict(sidepair::PoseModel& model, const cv::Mat& fragment,
                                               const pyrepr::Value& x, const pyrepr::Value& y, const pyrepr::Value& w,
                                               const pyrepr::Value& h, const std::string& detector) {
  std::lock_guard lock(classification_mutex());
  // The frame waits for each crop's answer while most cores idle: the
  // classifier's convolutions share the classifier's threads (the same floats).
  const keras::ImageThreads threads(classifier_threads());
  LiveState& s = state();
  pyrepr::Value request = pyrepr::Value::dict({{"command", "SENT_IMAGE_FISH_v3"},
                                               {"num", s._frame_number},
                                               {"x", x},
                                               {"y", y},
                                               {"w", w},
                                               {"h", h},
                                               {"save", sidepair::DATASET_CAPTURE() ? "1" : "0"},
                                               {"detector", detector}});
  sidepair::TrackStorage* storage = s.session_storage();
  if (!storage) throw std::out_of_range("no track storage for session '" + s.ident_session + "'");
  pyrepr::Value answer = sidepair::raw_processing_local(model, fragment, request, storage);

  if (answer.is_none()) return {false, answer};
  const pyrepr::Value* accuracy = answer.is_dict() ? answer.find("accuracy") : nullptr;
  if (!accuracy) return {false, answer};
  if (accuracy->is_str() && accuracy->as_str().empty()) return {false, answer};
  auto value = pyrepr::to_float(*accuracy);
  if (!value) throw std::invalid_argument("could not convert string to float: " + pyrepr::repr(*accuracy));
  // The negated test rejects NaN as well as low values. The limit itself fails too: with
  // min_accuracy 30, an accuracy of 30 is refused and 30.5 goes on.
  if (!(*value > static_cast<double>(s.min_accuracy))) return {false, answer};
  const pyrepr::Value* name = answer.find("name");
  if (!name) throw std::out_of_range("'name'");
  if (!name->is_str()) throw std::invalid_argument("'in <string>' requires string as left operand");
  if (name->as_str().find("_light_") == std::string::npos) return {false, answer};
  // An accepted answer leaves with all four keys present; values that the classifier did supply
  // are kept.
  for (const char* key : {"cx", "cy", "x_frame", "y_frame"})
    if (!answer.contains(key)) answer.set(key, 0);
  return {true, answer};
}

}  // namespace zorvela::live_tracker
