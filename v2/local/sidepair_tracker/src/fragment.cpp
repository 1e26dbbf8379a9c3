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
  if (!accuracy || (accuracy->is_str() && accuracy->as_str().empty())) return {false, result};
  auto score = pyrepr::to_float(*accuracy);
  if (!score || !(accuracy->is_str() || accuracy->is_number()))
    throw std::invalid_argument("could not convert accuracy to float: " + pyrepr::repr(*accuracy));
  if (!(*score > run.min_accuracy)) return {false, result};
  const Value* name = result.find("name");
  if (!name) throw std::out_of_range("'name'");
  if (!name->is_str()) throw std::invalid_argument("'in <string>' requires string as left operand");
  if (name->as_str().find("_light_") == std::string::npos) return {false, result};
  for (const char* key : {"cx", "cy", "x_frame", "y_frame"}) {
    if (!result.find(key)) {
      Value fallback =
          Value::dict({{"name", 0}, {"accuracy", 0}, {"cx", 0}, {"cy", 0}, {"x_frame", 0}, {"y_frame", 0}});
      return {false, fallback};
    }
  }
  return {true, result};
}

void FrameCropScores::score(const std::vector<cv::Mat>& fragments) {
  score(fragments, std::vector<char>(fragments.size(), 1));
}

void FrameCropScores::score(const std::vector<cv::Mat>& fragments, const std::vector<char>& wanted) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  inputs_.resize(fragments.size());
  if (pixels_.size() < fragments.size()) pixels_.resize(fragments.size());
  row_.assign(fragments.size(), none);
  batch_.clear();
  selected_ = none;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (i >= wanted.size() || !wanted[i]) {
      inputs_[i].release();
      continue;
    }
    try {
      inputs_[i] = sidepair::classifier_input(fragments[i]);
    } catch (const std::exception&) {
      inputs_[i].release();
      continue;
    }
    if (inputs_[i].empty()) continue;
    fragments[i].copyTo(pixels_[i]);
    batch_.push_back(inputs_[i]);
  }
  if (batch_.empty()) return;
  try {
    model_.predict_many(batch_, scores_);
  } catch (const std::exception&) {
    return;
  }
  if (scores_.size() != batch_.size()) return;
  // Rows only once the batch has answered for every input.
  std::size_t row = 0;
  for (std::size_t i = 0; i < fragments.size(); ++i)
    if (!inputs_[i].empty()) row_[i] = row++;
}

std::vector<float> FrameCropScores::predict(const cv::Mat& image) {
  const std::size_t i = selected_;
  selected_ = static_cast<std::size_t>(-1);
  if (i < row_.size() && row_[i] < scores_.size()) {
    const cv::Mat& prepared = inputs_[i];
    const bool same = image.size() == prepared.size() && image.type() == prepared.type() && image.isContinuous() &&
                      prepared.isContinuous() &&
                      (image.data == prepared.data ||
                       std::memcmp(image.data, prepared.data, prepared.total() * prepared.elemSize()) == 0);
    if (same) return scores_[row_[i]];
  }
  return model_.predict(image);
}

cv::Mat FrameCropScores::input_of(const cv::Mat& crop) {
  const std::size_t i = selected_;
  if (i < row_.size() && row_[i] < scores_.size() && i < pixels_.size()) {
    const cv::Mat& seen = pixels_[i];
    bool same = crop.dims == 2 && crop.size() == seen.size() && crop.type() == seen.type();
    const std::size_t row_bytes = static_cast<std::size_t>(seen.cols) * seen.elemSize();
    for (int y = 0; same && y < seen.rows; ++y) same = std::memcmp(crop.ptr(y), seen.ptr(y), row_bytes) == 0;
    if (same) return inputs_[i];
  }
  return sidepair::classifier_input(crop);
}

}  // namespace zorvela::sidepair_tracker
