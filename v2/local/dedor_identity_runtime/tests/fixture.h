/*
 * Builds the inputs the tests run on: body_centre places the bodies for clip_frame, write_clip
 * encodes the frames, and confirmed_task wraps a video path in a task whose arena record fits the
 * default 320 by 240 size. The Material fixture keeps one temporary directory for the model and
 * the clips, in static members, so suites derived from it share it. SetUpTestSuite has to run
 * before file, fish_root or clip, because these dereference that directory.
 */
#pragma once
// Shared test material: the tiny identity network, a generated clip of dark
// bodies on a textured static background, and a confirmed task for it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "base/process.h"
#include "testing/support.h"

namespace dedor_test {

namespace stdfs = std::filesystem;

// Body k's centre at frame f on the clip's straight paths.
inline cv::Point2d body_centre(int k, int f) {
  // Frames count from 0, so body 0 moves from (70, 70) to (118, 82) at frame 24. In a 25 frame
  // clip all three centres stay inside the 10 to 90 percent arena, x 32 to 288 and y 24 to 216.
  const double t = f;
  switch (k) {
    case 0: return {70 + 2.0 * t, 70 + 0.5 * t};
    case 1: return {250 - 1.5 * t, 90 + 1.0 * t};
    default: return {120 + 1.0 * t, 180 - 0.8 * t};
  }
}

inline cv::Mat clip_background(int width, int height) {
  cv::Mat bg(height, width, CV_8UC3);
  cv::RNG rng(7);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The cast cuts toward zero and tex stays within -20 to 20, so no background channel falls
      // below 140, while the brightest body channel is 65.
      const int tex = int(20 * std::sin(x * 0.15) * std::cos(y * 0.11));
      bg.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(170 + tex), cv::saturate_cast<uchar>(180 + tex),
                                         cv::saturate_cast<uchar>(160 + tex));
    }
  return bg;
}

inline cv::Mat clip_frame(int f, int width = 320, int height = 240) {
  cv::Mat img = clip_background(width, height);
  const double angles[3] = {15, 60, -30};
  const int sizes[3][2] = {{16, 6}, {13, 5}, {18, 7}};
  const int shades[3] = {30, 55, 45};
  for (int k = 0; k < 3; ++k) {
    const cv::Point2d c = body_centre(k, f);
    cv::ellipse(img, cv::Point(int(std::lround(c.x)), int(std::lround(c.y))), cv::Size(sizes[k][0], sizes[k][1]),
                angles[k], 0, 360, cv::Scalar(shades[k], shades[k] + 10, shades[k] + 5), -1, cv::LINE_8);
  }
  return img;
}

// An MJPG AVI of the clip; every frame is a key frame, so seeks land exactly.
inline void write_clip(const std::string& path, int frames, int width = 320, int height = 240) {
  cv::VideoWriter w(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(width, height));
  // A fatal assertion leaves just this function, so clip still returns its path after a failed
  // open.
  ASSERT_TRUE(w.isOpened());
  for (int f = 0; f < frames; ++f) w.write(clip_frame(f, width, height));
}

inline zorvela::json::Value confirmed_task(const std::string& video, const std::string& ramka = "10:10:80:80") {
  // Stays at 10, 10, 80, 80 whatever ramka is passed, so another ramka gives a task that disagrees
  // with its own record.
  zorvela::json::Value record = {{"schema", "zorvela-arena-validation-v2"},
                                 {"status", "confirmed"},
                                 {"confirmed_by", "researcher"},
                                 {"method", "researcher_whole_video_review"},
                                 {"confirmed_at", "2026-12-01T10:00:00Z"},
                                 {"source_geometry", {{"width_px", 320}, {"height_px", 240}}},
                                 {"arena_rect_percent", {{"x", 10}, {"y", 10}, {"width", 80}, {"height", 80}}}};
  return {{"video_path", video},
          {"expected_animal_count", 3},
          {"ramka", ramka},
          {"tracking_arena_validation_json", zorvela::json::dumps(record)}};
}

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Material : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // GoogleTest calls this for each suite; the guard keeps the first suite's directory for the
    // later ones.
    if (dir_) return;
    dir_ = std::make_unique<zorvela::testing::TempDir>();
    zorvela::proc::SpawnOptions gen;
    gen.argv = {ZORVELA_TEST_PYTHON, ZORVELA_TEST_SOURCE_DIR "/tools/models/tiny_identity_model.py", dir_->str()};
    auto r = zorvela::proc::run(gen);
    // A failed generator is remembered here, and SetUp then fails each test with its stderr.
    ok_ = r.exit_code == 0;
    if (!ok_) error_ = r.err;
    stdfs::create_directories(dir_->path() / "fish" / "detectors");
    if (ok_)
      stdfs::copy_file(dir_->path() / "identity.onnx",
                       dir_->path() / "fish" / "detectors" / "zorvela-rodiza-v19-adult-shoal-side.onnx");
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "model generator failed: " << error_; }
  static std::string file(const std::string& name) { return (dir_->path() / name).string(); }
  static std::string fish_root() { return file("fish"); }
  // A clip written once per length.
  static std::string clip(int frames) {
    const std::string path = file("clip" + std::to_string(frames) + ".avi");
    // The name holds just the frame count, so a length already written is reused.
    if (!stdfs::exists(path)) write_clip(path, frames);
    return path;
  }

  static inline std::unique_ptr<zorvela::testing::TempDir> dir_;
  static inline bool ok_ = false;
  static inline std::string error_;
};

}  // namespace dedor_test
