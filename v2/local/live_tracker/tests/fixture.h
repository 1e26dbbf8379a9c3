#pragma once
// Shared pieces of the live tracker tests.
#include <unistd.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "live_tracker/live_tracker.h"
#include "sidepair_functions/classify.h"
#include "sidepair_functions/track_storage.h"

namespace zorvela::live_tracker::testing {

// Class order of zorvela_fish_LR_74000.keras.
inline constexpr int kFishUpLeft = 8;
inline constexpr int kShadow = 10;
inline constexpr int kClasses = 11;

// Raw scores whose softmax gives `percent` to class `index`.
inline std::vector<float> scores_for(int index, double percent) {
  std::vector<float> s(kClasses, 0.0f);
  const double p = percent / 100.0;
  s[static_cast<std::size_t>(index)] = static_cast<float>(std::log((kClasses - 1) * p / (1 - p)));
  return s;
}

// A classifier that answers from a script, one answer per call, and records
// the size of every crop it was shown.
class ScriptedClassifier final : public sidepair::PoseModel {
 public:
  std::vector<float> predict(const cv::Mat& image) override {
    sizes.push_back(image.size());
    ++calls;
    if (answers.empty()) return scores_for(kShadow, 90);
    auto next = answers.front();
    answers.pop_front();
    return next;
  }
  std::deque<std::vector<float>> answers;
  std::vector<cv::Size> sizes;
  int calls = 0;
};

// A fresh state with the 74000 class names, a session storage and the given classifier.
inline std::shared_ptr<ScriptedClassifier> fresh_state_with_classifier() {
  load_state(true);
  sidepair::set_class_names("zorvela_fish_LR_74000.keras");
  auto model = std::make_shared<ScriptedClassifier>();
  LiveState& s = state();
  s.kerasmodel1 = "zorvela_fish_LR_74000.keras";
  s.model1 = ClassifierHandle{model, "scripted", std::nullopt, ""};
  s.ident_session = "p-g-s";
  s.put_storage("p-g-s", std::make_shared<sidepair::TrackStorage>("p-g-s", "p", "s"));
  return model;
}

// Every record a storage holds: the rows written to its working file, then the pending ones.
inline std::vector<pyrepr::Value> records_of(const sidepair::TrackStorage& storage) {
  std::vector<pyrepr::Value> out;
  std::ifstream in(storage.full_path_track);
  for (std::string line; std::getline(in, line);)
    for (const auto& row : pyrepr::parse_sequence(line)) out.push_back(pyrepr::parse(row.as_str()));
  for (const auto& row : storage.track_coords_frame) out.push_back(pyrepr::parse(row));
  return out;
}

// Runs the test in a folder of its own and goes back afterwards.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace zorvela::live_tracker::testing
