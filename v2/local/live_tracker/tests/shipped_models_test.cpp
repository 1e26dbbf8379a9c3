// The frame engine with the product's own networks on a fish of known path.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include <opencv2/imgproc.hpp>

#include "base/job_folder.h"
#include "detection_core/config.h"
#include "detection_core/detector.h"
#include "fixture.h"
#include "live_tracker/state.h"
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

// A fresh run whose arena is the whole 1280 x 720 frame; log: what it printed.
bool start_full_frame_run(const zt::TempDir& dir, std::string& log) {
  lt::load_state(true);
  zt::write_text(dir / zorvela::job_folder::kTaskFile,
                 R"({"ramka": "0:0:1280:720", "experiment_scenario_id": "legacy_custom"})");
  testing::internal::CaptureStdout();
  const bool ready = lt::initialize_tracker(dir / zorvela::job_folder::kTaskFile, "p", "g", "s");
  log = testing::internal::GetCapturedStdout();
  return ready;
}

}  // namespace

TEST(LiveShippedModels, ABodyWithATailIsFollowedByTheDetector) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  std::string log;
  ASSERT_TRUE(start_full_frame_run(dir, log)) << log;
  for (int i = 1; i <= 50; ++i) {
    cv::Mat frame = tank_frame(fish_at(i));
    lt::process_frame(frame, i, true);
  }
  // The detector's box spans body and tail: its centre lies 7 px behind the body's.
  const double centre_shift = -7.0;
  int frames = 0, near = 0, detector = 0;
  for (const auto& r : records_of(*lt::state().session_storage())) {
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

namespace {

struct Run {
  std::vector<pr::Value> records;
  std::string log;
};

// Initialises with the task and feeds the painted frames; the records after the reference frame.
Run track(const zt::TempDir& dir, const std::string& task, int frames, const std::function<cv::Mat(int)>& paint) {
  lt::load_state(true);
  zt::write_text(dir / zorvela::job_folder::kTaskFile, task);
  testing::internal::CaptureStdout();
  Run run;
  if (lt::initialize_tracker(dir / zorvela::job_folder::kTaskFile, "p", "g", "s"))
    for (int i = 1; i <= frames; ++i) {
      cv::Mat frame = paint(i);
      lt::process_frame(frame, i, false);
    }
  run.log = testing::internal::GetCapturedStdout();
  for (auto& r : records_of(*lt::state().session_storage()))
    if (r.find("num")->as_int() > 1) run.records.push_back(std::move(r));
  return run;
}

bool has_fish(const pr::Value& r) { return r.find("detection")->as_str() != "none"; }

}  // namespace

TEST(LiveShippedModels, NoFishIsReportedForAStaticBlobOrALightingDrift) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string task = R"({"ramka": "0:0:1280:720", "experiment_scenario_id": "legacy_custom"})";
  auto blob = track(dir, task, 40, [](int) {
    cv::Mat f(720, 1280, CV_8UC3, cv::Scalar(196, 196, 190));
    cv::circle(f, {500, 300}, 18, cv::Scalar(35, 35, 40), cv::FILLED);
    return f;
  });
  ASSERT_EQ(blob.records.size(), 39u) << blob.log;
  int found = 0;
  for (const auto& r : blob.records) found += has_fish(r);
  EXPECT_LE(found, 4) << "a static round blob reported as a fish";

  auto drift = track(dir, task, 40, [](int i) {
    const double level = 150 + 70.0 * i / 40;
    return cv::Mat(720, 1280, CV_8UC3, cv::Scalar(level, level, level - 5));
  });
  ASSERT_EQ(drift.records.size(), 39u) << drift.log;
  found = 0;
  for (const auto& r : drift.records) found += has_fish(r);
  EXPECT_LE(found, 4) << "a lighting drift reported as a fish";
}

TEST(LiveShippedModels, AFishLeavingACircularArenaIsNoLongerTaken) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  // The circle: centre (640, 360), radius 30 % of 720 = 216 px.
  const std::string task =
      R"({"ramka": "0:0:1280:720", "experiment_scenario_id": "legacy_custom", )"
      R"("tracking_arena_shape": "circle", "tracking_arena_circle_json": "{\"x\": 50, \"y\": 50, \"radius\": 30}"})";
  auto path = [](int i) { return cv::Point2d(560 + 12.0 * i, 360); };
  auto run = track(dir, task, 50, [&](int i) { return tank_frame(path(i)); });
  ASSERT_EQ(run.records.size(), 49u) << run.log;
  int inside = 0, inside_detector = 0, outside = 0, outside_taken = 0;
  for (const auto& r : run.records) {
    const double distance = std::abs(path(static_cast<int>(r.find("num")->as_int())).x - 7 - 640);
    const std::string how = r.find("detection")->as_str();
    if (distance < 216 - 40) {
      ++inside;
      inside_detector += how != "none" && how != "memory" && how.rfind("countur", 0) != 0;
    } else if (distance > 216 + 40) {
      ++outside;
      outside_taken += how != "none";
    }
  }
  ASSERT_GT(inside, 10);
  ASSERT_GT(outside, 10);
  EXPECT_GE(inside_detector, 0.9 * inside);
  EXPECT_EQ(outside_taken, 0);
}

// Between the detector's full passes only the tiles where a fish was run, and
// views changed by noise alone not at all: an empty tank runs no view after
// its first frame, a fish that then appears is found by the next full pass at
// the latest, and every record has the same keys.
TEST(LiveShippedModels, AFishThatAppearsIsFoundWhereItAppears) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  std::string log;
  ASSERT_TRUE(start_full_frame_run(dir, log)) << log;
  const int appears = 6, last = appears + 4;
  cv::RNG rng(11);
  std::vector<std::int64_t> views;
  for (int i = 1; i <= last; ++i) {
    cv::Mat frame = i < appears ? cv::Mat(720, 1280, CV_8UC3, cv::Scalar(196, 196, 190)) : tank_frame(fish_at(i));
    cv::Mat noise(frame.size(), CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 4);
    frame += noise;
    testing::internal::CaptureStdout();
    lt::process_frame(frame, i, false);
    testing::internal::GetCapturedStdout();
    const auto& profile = lt::state().yoloinframe->last_profile();
    views.push_back(i > 1 && profile.contains("detector_views") ? profile["detector_views"].get<std::int64_t>() : 0);
  }
  // At the default settings every detector frame (from 2) runs all 9 views
  // of the arena: a camera's noise leaves no view unchanged.
  for (int i = 2; i <= last; ++i) EXPECT_EQ(views[static_cast<std::size_t>(i - 1)], 9) << "frame " << i;
  const auto records = records_of(*lt::state().session_storage());
  ASSERT_EQ(records.size(), static_cast<std::size_t>(last));
  const auto keys = [](const pr::Value& r) {
    std::vector<std::string> k;
    for (std::size_t i = 0; i < r.size(); ++i) k.push_back(pr::str(r.key_at(i)));
    return k;
  };
  int first_find = 0;
  for (const auto& r : records) {
    const int num = static_cast<int>(r.find("num")->as_int());
    if (num > 1) {
      EXPECT_EQ(keys(r), keys(records[1])) << "frame " << num;
    }
    if (!first_find && num >= appears && r.find("detection")->as_str() == "zfd2r1") first_find = num;
  }
  EXPECT_EQ(first_find, appears) << "the detector did not find the fish on the frame it appeared";
}

// The set-up runs the detector's view counts once on grey views: the
// tracker's detector then answers every frame as one loaded afresh does,
// whichever views a frame runs (all three of the zone's, the whole view and
// one tile, or none).
TEST(LiveShippedModels, TheSetUpsHeadStartLeavesTheDetectorsAnswersAlone) {
  zt::TempDir dir;
  ScopedCwd cwd(dir.path());
  lt::load_state(true);
  const std::string task = R"({"ramka": "0:0:640:480", "experiment_scenario_id": "legacy_custom"})";
  zt::write_text(dir / zorvela::job_folder::kTaskFile, task);
  testing::internal::CaptureStdout();
  const bool ready = lt::initialize_tracker(dir / zorvela::job_folder::kTaskFile, "p", "g", "s");
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ready) << log;
  auto config = zorvela::detection_core::resolve_detector_config(zorvela::json::loads(task),
                                                                 lt::state().FISH_DIR->string(), true);
  const auto fresh = zorvela::detection_core::load_detection_core(config);
  auto& tracked = *lt::state().yoloinframe;
  const double conf = config.value("confidence_threshold", 0.25);
  // The tiles are x 0-512 and 128-640: a fish moving left of x 128 changes
  // the first tile and the whole view only.
  const cv::Point2d places[] = {{300, 240}, {60, 240}, {70, 250}, {70, 250}, {420, 300}, {560, 120}};
  std::vector<std::int64_t> counts;
  int found = 0;
  for (const auto& at : places) {
    const cv::Mat frame = tank_frame(at)(cv::Rect(0, 0, 640, 480)).clone();
    const auto mine = tracked.predict({frame}, conf), theirs = fresh->predict({frame}, conf);
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(mine[0].boxes.xywh, theirs[0].boxes.xywh) << at;
    EXPECT_EQ(mine[0].boxes.conf, theirs[0].boxes.conf) << at;
    EXPECT_EQ(tracked.last_view_counts().value("detector_views_run", 0),
              fresh->last_view_counts().value("detector_views_run", 0))
        << at;
    counts.push_back(tracked.last_view_counts().value("detector_views_run", 0));
    found += !mine[0].boxes.xywh.empty();
  }
  EXPECT_EQ(found, 6) << "the fish was not found on every frame, so the answers compared are thin";
  EXPECT_EQ(counts, (std::vector<std::int64_t>{3, 3, 2, 0, 3, 3}));
}
