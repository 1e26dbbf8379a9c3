/*
 * Runs one crop through the pose model and decides whether the answer supports the detection. The
 * RunState overload packs the frame number, the threshold and two callbacks into a PredictRun and
 * passes it on; the other builds the request, times the model and judges the result. Support needs
 * an accuracy above the threshold, a name containing "_light_" and four position keys. A refusal
 * usually still returns the model's answer, so the caller can record what was predicted.
 */
#include "sidepair_tracker/fragment.h"

#include <cstring>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "sidepair_functions/flags.h"

namespace zorvela::sidepair_tracker {

using pyrepr::Value;

std::pair<bool, Value> analize_predict(RunState& state, sidepair::PoseModel& model, const cv::Mat& fragment,
                                       const Value& x, const Value& y, const Value& w, const Value& h,
                                       const std::string& detector) {
  // Both callbacks hold state by reference, so this PredictRun must not outlive the call. The
  // storage is looked up when the callback runs, and a session without one throws.
  const PredictRun run{Value(static_cast<long long>(state.frame_number)), static_cast<double>(state.min_accuracy),
                       [&]() -> const sidepair::TrackStorage* {
                         if (state.classify_storage) return state.classify_storage();
                         auto storage = state.trackStorages.find(state.ident_session);
                         if (storage == state.trackStorages.end() || !storage->second)
                           throw std::out_of_range("no track storage for " + pyrepr::repr_str(state.ident_session));
                         return storage->second.get();
                       },
                       [&](double seconds) {
                         if (state.classify_time) state.classify_time(seconds);
                         else state.tracker_profiler.add("pose_classifier", seconds);
                       }};
  return analize_predict(run, model, fragment, x, y, w, h, detector);
}

std::pair<bool, Value> analize_predict(const PredictRun& run, sidepair::PoseModel& model, const cv::Mat& fragment,
                                       const Value& x, const Value& y, const Value& w, const Value& h,
                                       const std::string& detector) {
  Value imgdata = Value::dict({{"num", run.frame_number},
                               {"x", x},
                               {"y", y},
                               {"w", w},
                               {"h", h},
                               {"save", sidepair::DATASET_CAPTURE() ? "1" : "0"},
                               {"detector", detector}});
  sidepair::trace("analize_predict imgdata", imgdata);
  double started = tracker_timing::monotonic_seconds();
  imgdata.set("command", "SENT_IMAGE_FISH_v3");
  Value result = sidepair::raw_processing_local(model, fragment, imgdata, run.storage());
  run.add_pose_classifier_time(tracker_timing::monotonic_seconds() - started);

  const Value* accuracy = result.is_dict() ? result.find("accuracy") : nullptr;
  // No accuracy, or an empty one, counts as no answer; other text that is not a number throws
  // below.
  if (!accuracy || (accuracy->is_str() && accuracy->as_str().empty())) return {false, result};
  auto score = pyrepr::to_float(*accuracy);
  if (!score || !(accuracy->is_str() || accuracy->is_number()))
    throw std::invalid_argument("could not convert accuracy to float: " + pyrepr::repr(*accuracy));
  // The test is strict, so 80 against a threshold of 80 is refused, and so is NaN.
  if (!(*score > run.min_accuracy)) return {false, result};
  const Value* name = result.find("name");
  if (!name) throw std::out_of_range("'name'");
  if (!name->is_str()) throw std::invalid_argument("'in <string>' requires string as left operand");
  if (name->as_str().find("_light_") == std::string::npos) return {false, result};
  for (const char* key : {"cx", "cy", "x_frame", "y_frame"}) {
    if (!result.find(key)) {
      // This is the one refusal that drops the model's answer: the caller gets zeros, with a
      // numeric name.
      Value fallback =
          Value::dict({{"name", 0}, {"accuracy", 0}, {"cx", 0}, {"cy", 0}, {"x_frame", 0}, {"y_frame", 0}});
      return {false, fallback};
    }
  }
  return {true, result};
}

}  // namespace zorvela::sidepair_tracker
