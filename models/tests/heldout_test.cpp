// Held-out evaluation of the shipped fish detector: frames of the renderer's
// "heldout" configuration (backgrounds, scales, lighting and camera noise
// that training never saw) and frames with distractors only, run through the
// loader and predict at the profile's own threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/process.h"
#include "detection_core/detector.h"
#include "detection_core/profiles.h"
#include "testing/support.h"

namespace zorvela {
namespace {

namespace stdfs = std::filesystem;
using namespace detection_core;

struct Frame {
  cv::Mat image;
  std::vector<Box> truth;
  std::vector<std::array<double, 3>> things;  // distractors: centre x, centre y, size
  bool distractor = false;
};

std::vector<Frame> render_heldout(const testing::TempDir& dir, int fish_frames, int distractor_frames) {
  proc::SpawnOptions opts;
  opts.argv = {testing::python_executable(), std::string(ZORVELA_RENDER_DIR) + "/heldout.py", dir.str(),
               std::to_string(fish_frames), std::to_string(distractor_frames)};
  auto run = proc::run(opts, std::chrono::seconds(240), "");
  if (run.exit_code != 0) throw std::runtime_error("held-out renderer failed: " + run.err);
  const json::Value manifest = json::loads(fs::read_file((dir / "manifest.json").string()));
  std::vector<Frame> frames;
  for (const auto& f : manifest.at("frames")) {
    Frame frame;
    const int h = f.at("height").get<int>(), w = f.at("width").get<int>();
    const std::string bytes = fs::read_file((dir / f.at("file").get<std::string>()).string());
    frame.image = cv::Mat(h, w, CV_8UC3);
    std::copy(bytes.begin(), bytes.end(), frame.image.ptr<char>());
    for (const auto& b : f.at("boxes")) frame.truth.push_back({b[0], b[1], b[2], b[3]});
    for (const auto& t : f.at("things")) frame.things.push_back({t[0], t[1], t[2]});
    frame.distractor = f.at("distractor").get<bool>();
    frames.push_back(std::move(frame));
  }
  return frames;
}

struct Score {
  int truths = 0, detections = 0, hits = 0;
  int distractor_frames = 0, distractor_detections = 0;
  double recall() const { return truths ? static_cast<double>(hits) / truths : 0.0; }
  double precision() const { return detections ? static_cast<double>(hits) / detections : 1.0; }
  double false_per_100() const { return distractor_frames ? 100.0 * distractor_detections / distractor_frames : 0.0; }
};

// Greedy matching in the detector's order at an overlap of at least 0.5.
void add(Score& s, const Frame& frame, const Result& result) {
  std::vector<bool> used(frame.truth.size(), false);
  const auto& xywh = result.boxes.xywh;
  if (frame.distractor) {
    s.distractor_frames += 1;
    s.distractor_detections += static_cast<int>(xywh.size());
    return;
  }
  s.truths += static_cast<int>(frame.truth.size());
  s.detections += static_cast<int>(xywh.size());
  for (const auto& d : xywh) {
    const Box box = {d[0] - d[2] / 2.0, d[1] - d[3] / 2.0, d[0] + d[2] / 2.0, d[1] + d[3] / 2.0};
    int best = -1;
    double best_iou = 0.5;
    for (std::size_t i = 0; i < frame.truth.size(); ++i) {
      const double v = iou(box, frame.truth[i]);
      if (!used[i] && v >= best_iou) {
        best_iou = v;
        best = static_cast<int>(i);
      }
    }
    if (best >= 0) {
      used[static_cast<std::size_t>(best)] = true;
      s.hits += 1;
    }
  }
}

Score evaluate(const char* profile, const std::vector<Frame>& frames) {
  json::Value config = profile_config(std::string(profile), std::nullopt, 1);
  config["device"] = "cpu";
  auto detector = load_detection_core(config);
  const double conf = config.at("confidence_threshold").get<double>();
  Score s;
  for (const auto& frame : frames) add(s, frame, detector->predict({frame.image}, conf).at(0));
  return s;
}

void report(const char* name, const Score& s) {
  std::printf(
      "[ held-out ] %s: recall %.4f (%d/%d), precision %.4f (%d/%d), %.2f false detections per 100 "
      "distractor frames (%d in %d)\n",
      name, s.recall(), s.hits, s.truths, s.precision(), s.hits, s.detections, s.false_per_100(),
      s.distractor_detections, s.distractor_frames);
  ::testing::Test::RecordProperty(std::string(name) + "_recall", std::to_string(s.recall()));
  ::testing::Test::RecordProperty(std::string(name) + "_precision", std::to_string(s.precision()));
}

TEST(HeldOutEvaluation, DetectorFindsFishAndIgnoresDistractors) {
  testing::TempDir dir;
  const auto frames = render_heldout(dir, 160, 100);
  // The goal for both profiles: recall and precision of at least 0.95 and at
  // most one false detection per 100 distractor frames.
  for (const char* profile : {ZFD1_ID, ZFD2R1_ID}) {
    SCOPED_TRACE(profile);
    const Score s = evaluate(profile, frames);
    report(profile, s);
    EXPECT_GE(s.recall(), 0.95);
    EXPECT_GE(s.precision(), 0.95);
    EXPECT_LE(s.false_per_100(), 1.0);
  }
}

// The fishness verifier at its profile threshold, asked about the context crop
// of every true fish box of the held-out frames (as a tile proposal): it must
// keep them, or the tiles' finds are thrown away.
TEST(HeldOutEvaluation, VerifierKeepsTrueFishCrops) {
  testing::TempDir dir;
  const auto frames = render_heldout(dir, 160, 0);
  json::Value config = profile_config(std::string(ZFD2R1_ID), std::nullopt, 1);
  config["device"] = "cpu";
  auto loaded = load_detection_core(config);
  auto* detector = dynamic_cast<ZorvelaFishDetector*>(loaded.get());
  ASSERT_NE(detector, nullptr);
  int fish = 0, kept = 0;
  for (const auto& frame : frames) {
    std::vector<Candidate> candidates;
    for (const auto& b : frame.truth)
      candidates.push_back({{(b[0] + b[2]) / 2, (b[1] + b[3]) / 2, b[2] - b[0], b[3] - b[1]}, 1.0, "tile:0"});
    fish += static_cast<int>(candidates.size());
    kept += static_cast<int>(detector->verify_candidates(frame.image, candidates).size());
  }
  const double share = fish ? static_cast<double>(kept) / fish : 0.0;
  std::printf("[ held-out ] verifier keeps %d of %d true fish crops (%.4f) at fishness %.2f\n", kept, fish, share,
              detector->fishness_threshold());
  ::testing::Test::RecordProperty("verifier_kept_share", std::to_string(share));
  EXPECT_GT(fish, 200);
  EXPECT_GE(share, 0.97);
}

// The other side of the verifier: in frames without fish, the context crops
// around the distractors (blobs, threads, reflections, bubbles, debris), each
// asked about as a fish-shaped tile proposal of its size, must mostly go.
TEST(HeldOutEvaluation, VerifierRejectsDistractorCrops) {
  testing::TempDir dir;
  const auto frames = render_heldout(dir, 0, 100);
  json::Value config = profile_config(std::string(ZFD2R1_ID), std::nullopt, 1);
  config["device"] = "cpu";
  auto loaded = load_detection_core(config);
  auto* detector = dynamic_cast<ZorvelaFishDetector*>(loaded.get());
  ASSERT_NE(detector, nullptr);
  int things = 0, kept = 0;
  for (const auto& frame : frames) {
    ASSERT_TRUE(frame.distractor);
    std::vector<Candidate> candidates;
    for (const auto& t : frame.things) candidates.push_back({{t[0], t[1], t[2], t[2] / 2}, 1.0, "tile:0"});
    things += static_cast<int>(candidates.size());
    kept += static_cast<int>(detector->verify_candidates(frame.image, candidates).size());
  }
  const double rejected = things ? 1.0 - static_cast<double>(kept) / things : 0.0;
  std::printf("[ held-out ] verifier rejects %d of %d distractor crops (%.4f) at fishness %.2f\n", things - kept,
              things, rejected, detector->fishness_threshold());
  ::testing::Test::RecordProperty("verifier_rejected_share", std::to_string(rejected));
  EXPECT_GT(things, 300);
  EXPECT_GE(rejected, 0.98);
}

}  // namespace
}  // namespace zorvela
