// The launch line with the product's own model files and digests, once they
// are laid into the runtime: a fish on a known path, tracked end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/json.h"
#include "detection_core/profiles.h"
#include "testing/support.h"

namespace stdfs = std::filesystem;
namespace zt = zorvela::testing;
namespace dc = zorvela::detection_core;
using zorvela::json::Value;

namespace {

cv::Point2d fish_at(int i) {
  double t = i / 60.0 * 2 * M_PI;
  return {640 + 200 * std::cos(t), 360 + 150 * std::sin(2 * t)};
}

struct Clip {
  const char* name;
  bool tail;  // a tail fin behind the body, pointing left
  // Shares of the 49 tracked rows within 5 px of the fish and from the detector.
  double near_floor, detector_floor;
};
void PrintTo(const Clip& clip, std::ostream* os) { *os << clip.name; }

// One fish on a known path, tracked end to end. A plain ellipse is close to
// the round blobs the detector learned to refuse, so its score hovers around
// the profile's threshold of 0.15 (0.08 to 0.22) and the contour search takes
// the frames below it; the first four frames also meet the background model's
// warm-up, which marks the body as shadow. A body with a tail fin is what the
// detector was trained on: it is found on every frame.
class ShippedModels : public ::testing::TestWithParam<Clip> {};

TEST_P(ShippedModels, FishOnAKnownPathThroughTheLaunchLine) {
  const Clip& clip = GetParam();
  const stdfs::path local = ZORVELA_TEST_LOCAL_DIR;
  const auto detector = local / "detectors" / dc::ZFD2R1_MODEL_FILE;
  std::string classifier;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(local / "fishmodels", ec))
    if (e.path().extension() == ".keras") classifier = e.path().filename().string();
  if (!stdfs::exists(detector) || classifier.empty()) GTEST_SKIP() << "the product's model files are not installed";

  // The detector's box spans body and tail, so with a tail its centre lies
  // halfway between the tail's end (36 px left) and the snout (22 px right).
  const double centre_shift = clip.tail ? -7.0 : 0.0;
  zt::TempDir dir;
  const auto video = dir / "swim.avi";
  {
    cv::VideoWriter writer(video.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0, cv::Size(1280, 720));
    cv::Mat frame(720, 1280, CV_8UC3);
    const cv::Scalar body(35, 35, 40);
    for (int i = 0; i < 50; ++i) {
      frame.setTo(cv::Scalar(196, 196, 190));
      auto c = fish_at(i);
      cv::Point p(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)));
      cv::ellipse(frame, p, cv::Size(22, 9), 0, 0, 360, body, -1);
      if (clip.tail) {
        std::vector<cv::Point> fin{{p.x - 18, p.y}, {p.x - 36, p.y - 9}, {p.x - 36, p.y + 9}};
        cv::fillPoly(frame, std::vector<std::vector<cv::Point>>{fin}, body);
      }
      writer.write(frame);
    }
  }
  stdfs::create_directories(dir / "job");
  Value task = {{"video_ident", "vid-1"},     {"project_ident", "proj"},
                {"keras1", classifier},       {"ramka", "30:20:40:60"},
                {"video_path", video.string()}, {"experiment_scenario_id", "legacy_custom"},
                {"detector_device", "cpu"}};
  zt::write_text(dir / "job" / "task.json", zorvela::json::dumps(task));
  zt::write_text(dir / "job" / "status.json", "{\"status\": \"starting\"}");
  auto r = zt::run_module("sidepair_tracker", {(dir / "job" / "task.json").string(), "server"},
                          {{"ZORVELA_TRACKER_WRAPPED", "1"}}, dir.str());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto rows = zt::run_python(
      "import ast, json, sys\n"
      "rows = [ast.literal_eval(t) for t in ast.literal_eval('[' + open(sys.argv[1]).read() + ']')]\n"
      "print(json.dumps([[r['num'], r['x'], r['y'], r['detection']] for r in rows]))\n",
      {(dir / "tracks" / "proj" / "vid-1.track").string()});
  ASSERT_EQ(rows.exit_code, 0) << rows.err;
  Value parsed = zorvela::json::loads(rows.out);
  int frames = 0, near = 0, detector_rows = 0;
  for (const auto& row : parsed) {
    int num = row[0].get<int>();
    if (num == 0) continue;
    ++frames;
    auto t = fish_at(num);
    near += std::hypot(row[1].get<double>() - (t.x + centre_shift), row[2].get<double>() - t.y) <= 5.0;
    const std::string how = row[3].get<std::string>();
    detector_rows += how != "none" && how != "memory" && how.rfind("countur", 0) != 0;
  }
  ASSERT_EQ(frames, 49);
  // The goal is 95 % of the rows within 5 px and 90 % from the detector; the
  // plain ellipse's floors are what the shipped networks reach on it today
  // (42 and 20 of 49): raise them as the networks improve.
  EXPECT_GE(near, clip.near_floor * frames) << rows.out;
  EXPECT_GE(detector_rows, clip.detector_floor * frames) << rows.out;
  Value status = zorvela::json::loads(zt::read_text(dir / "job" / "status.json"));
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["phase"], "base_track_complete");
  EXPECT_EQ(status["track_published"], true);
  EXPECT_TRUE(stdfs::exists(dir / "job" / "performance.json"));
}

INSTANTIATE_TEST_SUITE_P(Clips, ShippedModels,
                         ::testing::Values(Clip{"PlainEllipse", false, 0.80, 0.35},
                                           Clip{"BodyWithTail", true, 0.95, 0.90}),
                         [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

}  // namespace
