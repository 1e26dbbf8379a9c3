// The shipped fish detector on real footage: eight guppies in a light tank
// (2304 x 2304), scored against an outside tracker's positions. The clip is
// read where the build's real-data folder points; without it the case says
// where it looked and is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "real_footage.h"

namespace zorvela {
namespace {

using namespace detection_core;
namespace rf = real_footage;

void report(const std::string& name, const rf::Score& s) {
  std::printf("[ real ] %s: recall %.3f (%d/%d), precision %.3f (%d/%d), recall beside another fish %.3f (%d/%d)\n",
              name.c_str(), s.recall(), s.found, s.truths, s.precision(), s.true_detections, s.detections,
              s.close_recall(), s.close_found, s.close_truths);
  ::testing::Test::RecordProperty(name + "_recall", std::to_string(s.recall()));
  ::testing::Test::RecordProperty(name + "_precision", std::to_string(s.precision()));
}

TEST(RealFootage, GuppiesAtTheProfileSettings) {
  if (!rf::guppies_present()) GTEST_SKIP() << "no real footage in " << rf::guppies_folder();
  // Every 20th frame keeps the case quick; the benchmark runs all 200.
  const rf::Clip clip = rf::load_guppies(20);
  ASSERT_EQ(clip.frames.size(), 10u);

  struct Case {
    const char* name;
    const char* verifier_policy;  // nullptr: the profile's own
    double min_recall, min_precision;
  };
  // The aim is 0.95 for both; the floors sit just below today's figures
  // (0.987 and 0.969 with the verifier and without; the float network gave
  // 1.000 and 0.985, without the verifier 1.000 and 0.955).
  const std::vector<Case> cases = {
      {"zfd2r1", nullptr, 0.98, 0.96},
      {"zfd2r1_without_verifier", "disabled", 0.98, 0.95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value config = profile_config(std::string(ZFD2R1_ID), std::nullopt, clip.fish);
    config["device"] = "cpu";
    config["full_pass_interval"] = 1;  // every 20th frame: no frame follows the one before
    if (c.verifier_policy) config["verifier_policy"] = c.verifier_policy;
    auto detector = load_detection_core(config);
    const double conf = config.at("confidence_threshold").get<double>();
    rf::Score s;
    for (std::size_t i = 0; i < clip.frames.size(); ++i) {
      rf::add(s, clip.positions[i], rf::box_centres(detector->predict({clip.frames[i]}, conf).at(0).boxes.xywh),
              clip.fish);
    }
    report(c.name, s);
    EXPECT_GT(s.truths, 60);
    EXPECT_GE(s.recall(), c.min_recall);
    EXPECT_GE(s.precision(), c.min_precision);
  }
}

// The matching rules the figures rest on: nearest pairs first, one to one,
// within half the fish's length; false detections count on complete frames only.
TEST(RealFootage, MatchingIsOneToOneWithinHalfALength) {
  const std::vector<rf::Position> two = {{100, 100, 40}, {118, 100, 40}};
  struct Case {
    const char* name;
    std::vector<rf::Position> truth;
    std::vector<std::array<double, 2>> found;
    int fish;
    int matched, detections, close;
  };
  const std::vector<Case> cases = {
      {"both found", two, {{101, 100}, {117, 101}}, 2, 2, 2, 2},
      {"one detection between two fish", two, {{109, 100}}, 2, 1, 1, 2},
      {"too far", two, {{100, 121}}, 2, 0, 1, 2},
      {"two detections on one fish", {{100, 100, 40}}, {{100, 100}, {102, 100}}, 1, 1, 2, 0},
      {"incomplete frame leaves precision alone", {{100, 100, 40}}, {{500, 500}}, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rf::Score s;
    rf::add(s, c.truth, c.found, c.fish);
    EXPECT_EQ(s.found, c.matched);
    EXPECT_EQ(s.detections, c.detections);
    EXPECT_EQ(s.close_truths, c.close);
  }
}

}  // namespace
}  // namespace zorvela
