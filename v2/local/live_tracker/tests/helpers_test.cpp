/*
 * Checks the tracker's numeric and device helpers, its verdict on a classified crop, and the ways
 * its state is loaded and reset. Tests that need state work on the one object behind lt::state(),
 * so they first call load_state or take a model from the fixture, then set fields and read the
 * results back through the helpers. load_state decides whether the tracker stack is available at
 * all, while reset_runtime_state puts the values of a run back in place and leaves the task's zone
 * and detector settings.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/job_folder.h"
#include "fixture.h"
#include "sidepair_functions/flags.h"

namespace lt = zorvela::live_tracker;
using namespace lt::testing;
using zorvela::json::Value;

// The backend name is compared case by case: "CUDA" in capitals still reports the CPU, while
// "cuda" switches both the short name and the label. A freshly loaded state, before a
// configuration is set, reports the CPU too.
TEST(LiveRuntimeHelpers, ProcessingDeviceFollowsTheBackendExactly) {
  lt::load_state(true);
  EXPECT_EQ(lt::detector_processing_device(), "cpu");
  EXPECT_EQ(lt::detector_processing_device_label(), "CPU");
  lt::state().set_yolo_detector_config(Value{{"runtime_backend", "CUDA"}});
  EXPECT_EQ(lt::detector_processing_device(), "cpu");
  lt::state().set_yolo_detector_config(Value{{"runtime_backend", "cuda"}});
  EXPECT_EQ(lt::detector_processing_device(), "gpu");
  EXPECT_EQ(lt::detector_processing_device_label(), "GPU (CUDA)");
}

// Text is trimmed and parsed, so " 29.97 " gives 29.97, and true counts as 1. Zero, negative,
// non-finite, null and unreadable values give the fallback. The upper bound is inclusive: 1000 is
// kept, 1000.5 is replaced by 30.
TEST(LiveRuntimeHelpers, CaptureFpsFallsBackOnGarbage) {
  struct {
    Value raw;
    double fallback, want;
  } cases[] = {{0, 30.0, 30.0},        {NAN, 30.0, 30.0},        {"25", 30.0, 25.0},   {nullptr, 30.0, 30.0},
               {"abc", 30.0, 30.0},    {1000, 30.0, 1000.0},     {1000.5, 30.0, 30.0}, {-5, 15.0, 15.0},
               {INFINITY, 12.0, 12.0}, {" 29.97 ", 30.0, 29.97}, {true, 30.0, 1.0}};
  for (const auto& c : cases) EXPECT_EQ(lt::normalize_capture_fps(c.raw, c.fallback), c.want) << c.raw.dump();
}

// With a start time set and a capture time not before it, the result is the difference: 10.5 -
// 10.0 = 0.5, whatever the frame number. Otherwise frames are counted from 1, so frame 4 at 20 fps
// gives (4 - 1) / 20 = 0.15. A start of 0.0 means no clock, and an fps of 0 gives 0.0 instead of a
// division.
TEST(LiveRuntimeHelpers, ElapsedSecondsPreferTheClock) {
  struct {
    std::optional<double> captured;
    double started;
    std::int64_t frame;
    double fps, want;
  } cases[] = {{std::nullopt, 0.0, 1, 30.0, 0.0}, {std::nullopt, 0.0, 31, 30.0, 1.0}, {10.5, 10.0, 7, 30.0, 0.5},
               {9.0, 10.0, 4, 20.0, 0.15},        {5.0, 0.0, 4, 20.0, 0.15},          {std::nullopt, 0.0, 9, 0.0, 0.0}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(lt::tracking_elapsed_seconds(c.captured, c.started, c.frame, c.fps), c.want) << c.frame;
}

// The threshold is strict: a score of exactly 30.0 is refused and 30.01 passes. A high score does
// not help a class that is not accepted, as the two 99.0 cases show. The record carries its
// position keys for refused crops as well.
TEST(LiveFragmentClassification, AcceptsOnlyALightClassAboveTheThreshold) {
  auto model = fresh_state_with_classifier();
  cv::Mat crop(90, 120, CV_8UC3, cv::Scalar::all(90));
  struct {
    std::vector<float> scores;
    bool want;
  } cases[] = {{scores_for(kFishUpLeft, 30.0), false},
               {scores_for(kFishUpLeft, 30.01), true},
               {scores_for(kShadow, 99.0), false},
               {scores_for(0, 99.0), false}};
  for (const auto& c : cases) {
    model->answers.push_back(c.scores);
    auto [fish, record] = lt::analize_predict(*model, crop, 10, 20, 120, 90, "counturs");
    EXPECT_EQ(fish, c.want) << zorvela::pyrepr::repr(record);
    ASSERT_TRUE(record.is_dict());
    for (const char* key : {"cx", "cy", "x_frame", "y_frame"}) EXPECT_TRUE(record.contains(key)) << key;
  }
  // Without a session storage the classification cannot run.
  lt::state().ident_session = "other";
  EXPECT_THROW(lt::analize_predict(*model, crop, 0, 0, 120, 90, "memory"), std::out_of_range);
}

TEST(LiveStateReset, RestoresTheRunValuesAndKeepsTheTaskSettings) {
  lt::load_state(true);
  // This reference is read again after each reset, so the reset has to change the object in place.
  auto& s = lt::state();
  s._tracking = true;
  s._stop_event = true;
  s._frame_number = 77;
  s.ident_session = "p-g-s";
  s.put_storage("p-g-s", std::make_shared<zorvela::sidepair::TrackStorage>("p-g-s", "p", "s"));
  s.kerasmodel1 = "a.keras";
  s.fish_scoring_true = 5;
  s.fish_scoring_fail = 2;
  s.cnt = 9;
  s._capture_fps = 12.5;
  s._tracking_started_at = 3.5;
  s._tracking_fish_found = true;
  s._tracking_last_accuracy = 88.0;
  s._tracking_last_name = "fish_light_front";
  s._tracking_detection_type = "memory";
  s.x_prev = 4;
  s.prev_v_x_frame = 12.5;
  s.area_v_prev = 300.0;
  s.x_zone_prev = 40.0;
  s.v_tail_points_x = {"1", "2"};
  s.brightness = 100;
  s.zone_width = 640;
  s.zone_height = 480;
  s.max_area = 30720.0;
  s.set_yolo_detector_config(Value{{"runtime_backend", "cuda"}});
  // The second round resets a state that is already reset, which must give the same values and
  // still keep the zone and detector settings.
  for (int round = 0; round < 2; ++round) {
    lt::reset_runtime_state();
    EXPECT_FALSE(s._tracking);
    EXPECT_FALSE(s._stop_event);
    EXPECT_EQ(s._frame_number, 0);
    EXPECT_TRUE(s.trackStorages.empty());
    EXPECT_EQ(s.ident_session, "");
    EXPECT_EQ(s.kerasmodel1, "");
    EXPECT_FALSE(s.model1);
    EXPECT_EQ(s.fish_scoring_true + s.fish_scoring_fail + s.cnt, 0);
    EXPECT_EQ(s._capture_fps, 30.0);
    EXPECT_EQ(s._tracking_started_at, 0.0);
    EXPECT_FALSE(s._tracking_fish_found);
    EXPECT_EQ(s._tracking_last_accuracy, 0.0);
    EXPECT_EQ(s._tracking_last_name, "");
    EXPECT_EQ(s._tracking_detection_type, "none");
    EXPECT_EQ(s.x_prev, 0);
    // The text form tells an integer from a float, which a numeric comparison would not: 12.5 must
    // go back to the integer -1, not to -1.0.
    EXPECT_EQ(zorvela::pyrepr::repr(s.prev_v_x_frame), "-1");
    EXPECT_EQ(zorvela::pyrepr::repr(s.area_v_prev), "0");
    EXPECT_EQ(zorvela::pyrepr::repr(s.x_zone_prev), "-1");
    EXPECT_TRUE(s.v_tail_points_x.empty());
    EXPECT_EQ(s.brightness, 255);
    // Kept: the zone, the area window and the detector configuration.
    EXPECT_EQ(s.zone_width, 640);
    EXPECT_EQ(s.zone_height, 480);
    EXPECT_EQ(zorvela::pyrepr::repr(s.max_area), "30720.0");
    EXPECT_EQ(lt::detector_processing_device(), "gpu");
  }
}

TEST(LiveStateLoad, TheDegradedLoadHasNoTrackerStack) {
  testing::internal::CaptureStdout();
  lt::load_state(false, "No module named 'tensorflow'");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Warning: Tracker modules not available: No module named 'tensorflow'\n");
  EXPECT_FALSE(lt::state().TRACKER_AVAILABLE);
  EXPECT_FALSE(lt::state().FISH_DIR);
  testing::internal::CaptureStdout();
  // The path does not exist, yet the output is the availability line alone, so that check comes
  // before the task file is opened.
  EXPECT_FALSE(lt::initialize_tracker((std::filesystem::path("/nonexistent") / zorvela::job_folder::kTaskFile).string(),
                                      "p", "g", "s"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Tracker modules not available\n");
  // A later load with true brings the stack back, so the degraded mode does not stick to the
  // shared state.
  lt::load_state(true);
  EXPECT_TRUE(lt::state().TRACKER_AVAILABLE);
  EXPECT_TRUE(lt::state().FISH_DIR);
}
