// Which of a frame's detections still go through the classifier: the kept
// one (the first of the highest detector confidence), and any other whose
// call would print or write something.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "../src/crop_queue.h"
#include "sidepair_functions/flags.h"

namespace sp = zorvela::sidepair;
namespace dt = zorvela::sidepair_tracker::detail;
using zorvela::pyrepr::Value;

namespace {

dt::PendingCrop crop(Value confidence, int w = 40, int h = 30) {
  return {confidence, 0, 0, {0, 0, w, h}, {0, 0, w, h}};
}

TEST(ClassifierCalls, KeptDetectionIsTheFirstOfTheHighestConfidence) {
  struct Case {
    std::vector<Value> confidences;
    std::size_t kept;
  };
  const Case cases[] = {
      {{Value(0.4)}, 0},
      {{Value(0.3), Value(0.9), Value(0.9)}, 1},
      {{Value(), Value(0.2)}, 1},
      {{Value(), Value()}, 0},
      {{Value(0.5), Value(50.0)}, 0},  // above one a confidence is a percentage: 50 is 0.5
      {{Value(1.5), Value(1.0)}, 1},
  };
  for (const auto& c : cases) {
    std::vector<dt::PendingCrop> pending;
    for (const auto& v : c.confidences) pending.push_back(crop(v));
    EXPECT_EQ(dt::kept_detection(pending), c.kept) << pending.size();
  }
}

TEST(ClassifierCalls, OnlyTheKeptOneUnlessAnotherCallWouldShow) {
  const cv::Mat frame(100, 100, CV_8UC3, cv::Scalar(90, 90, 90));
  const std::vector<dt::PendingCrop> pending = {crop(Value(0.3)), crop(Value(0.8)), crop(Value(0.5)), crop(Value(0.2))};
  // The third is cut short by the frame's edge (its box is wider than its
  // pixels), the fourth is empty: both calls print, so both run.
  const std::vector<cv::Mat> fragments = {frame(cv::Rect(0, 0, 40, 30)), frame(cv::Rect(10, 10, 40, 30)),
                                          frame(cv::Rect(70, 0, 30, 30)), cv::Mat()};
  EXPECT_EQ(dt::classifier_calls_needed(fragments, pending), (std::vector<char>{0, 1, 1, 1}));
  for (bool* flag : {&sp::TRACKER_TRACE(), &sp::DATASET_CAPTURE()}) {
    const bool saved = *flag;
    *flag = true;
    EXPECT_EQ(dt::classifier_calls_needed(fragments, pending), (std::vector<char>{1, 1, 1, 1}));
    *flag = saved;
  }
  EXPECT_TRUE(dt::classifier_calls_needed({}, {}).empty());
}

}  // namespace
