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

}  // namespace
