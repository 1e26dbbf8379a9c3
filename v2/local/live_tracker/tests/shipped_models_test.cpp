// The frame engine with the product's own networks on a fish of known path.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <opencv2/imgproc.hpp>

#include "fixture.h"
#include "testing/support.h"

namespace lt = zorvela::live_tracker;
namespace zt = zorvela::testing;
namespace pr = zorvela::pyrepr;
using namespace lt::testing;

namespace {

cv::Point2d fish_at(int i) {
  double t = i / 60.0 * 2 * M_PI;
  return {640 + 200 * std::cos(t), 360 + 150 * std::sin(2 * t)};
}

// A dark body with a tail fin pointing left, on a plain tank.
cv::Mat tank_frame(cv::Point2d c) {
  cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(196, 196, 190));
  const cv::Scalar body(35, 35, 40);
  cv::Point p(static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)));
  cv::ellipse(frame, p, cv::Size(22, 9), 0, 0, 360, body, -1);
  std::vector<cv::Point> fin{{p.x - 18, p.y}, {p.x - 36, p.y - 9}, {p.x - 36, p.y + 9}};
  cv::fillPoly(frame, std::vector<std::vector<cv::Point>>{fin}, body);
  return frame;
}

std::vector<pr::Value> all_records(const zorvela::sidepair::TrackStorage& storage) {
  std::vector<pr::Value> out;
  std::ifstream in(storage.full_path_track);
  for (std::string line; std::getline(in, line);)
    for (const auto& row : pr::parse_sequence(line)) out.push_back(pr::parse(row.as_str()));
  for (const auto& row : storage.track_coords_frame) out.push_back(pr::parse(row));
  return out;
}

}  // namespace

TEST(LiveShippedModels, ABodyWithATailIsFollowedByTheDetector) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  lt::load_state(true);
  zt::write_text(dir / "task.json", R"({"ramka": "0:0:1280:720", "experiment_scenario_id": "legacy_custom"})");
  testing::internal::CaptureStdout();
  const bool ready = lt::initialize_tracker(dir / "task.json", "p", "g", "s");
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ready) << log;
  for (int i = 1; i <= 50; ++i) {
    cv::Mat frame = tank_frame(fish_at(i));
    lt::process_frame(frame, i, true);
  }
  // The detector's box spans body and tail: its centre lies 7 px behind the body's.
  const double centre_shift = -7.0;
  int frames = 0, near = 0, detector = 0;
  for (const auto& r : all_records(*lt::state().session_storage())) {
    const int num = static_cast<int>(r.find("num")->as_int());
    if (num == 1) continue;  // the reference frame
    ++frames;
    const auto truth = fish_at(num);
    const pr::Value& x = *r.find("raw_x");
    const pr::Value& y = *r.find("raw_y");
    if (!x.is_none() && std::hypot(x.as_double() - (truth.x + centre_shift), y.as_double() - truth.y) <= 5.0) ++near;
    const std::string how = r.find("detection")->as_str();
    detector += how != "none" && how != "memory" && how.rfind("countur", 0) != 0;
  }
  ASSERT_EQ(frames, 49);
  EXPECT_GE(near, 0.95 * frames);
  EXPECT_GE(detector, 0.90 * frames);
}
