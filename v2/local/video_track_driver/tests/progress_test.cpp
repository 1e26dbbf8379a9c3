/*
 * Checks the figures in a progress record, computed from frame counters and clock readings that
 * the tests pass in, so no real time is involved. A meter answers each observation with a JSON
 * record and keeps samples between calls, which makes the order of the calls part of every result.
 * The number parser, which takes the last number out of a line of text, is tested beside it.
 */
#include "video_track_driver/progress.h"

#include <gtest/gtest.h>

namespace zorvela::video_track_driver {
namespace {

// The shown count is truncated but the percentage uses the raw value: 2.9 of 10 gives 2 frames and
// 29.0 percent. The percentage is held to 0..100 while a count above the total stays as it is, and
// without a positive total there is no percentage.
TEST(ProgressPayload, Table) {
  struct Case {
    double frames, total;
    const char* expected;
  } cases[] = {
      {0, 0, R"({"frames": 0, "total_frames": 0})"},
      {50, 200, R"({"frames": 50, "total_frames": 200, "progress_percent": 25.0})"},
      {250, 200, R"({"frames": 250, "total_frames": 200, "progress_percent": 100.0})"},
      {-5, 200, R"({"frames": 0, "total_frames": 200, "progress_percent": 0.0})"},
      {1, 3, R"({"frames": 1, "total_frames": 3, "progress_percent": 33.3})"},
      {10, -1, R"({"frames": 10, "total_frames": 0})"},
      {2.9, 10, R"({"frames": 2, "total_frames": 10, "progress_percent": 29.0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::dumps(tracking_progress_payload(c.frames, c.total)), c.expected) << c.frames << "/" << c.total;
}

TEST(ProgressMeter, WindowHasAFloor) {
  EXPECT_EQ(TrackingProgressMeter(0.0, 0.5).window_seconds(), 2.0);
  EXPECT_EQ(TrackingProgressMeter(0.0, 7).window_seconds(), 7.0);
}

TEST(ProgressMeter, FirstObservationWithoutFrames) {
  TrackingProgressMeter m(10.0);
  // Started at 10 and observed at 13 with no frame yet, so the 3 s are startup. The estimate is
  // left out instead of dividing by a zero rate.
  auto r = m.observe(0, 100, 13.0);
  EXPECT_EQ(r["elapsed_seconds"], 3.0);
  EXPECT_EQ(r["startup_seconds"], 3.0);
  EXPECT_EQ(r["processing_seconds"], 0.0);
  EXPECT_EQ(r["fps"], 0.0);
  EXPECT_EQ(r["average_fps"], 0.0);
  EXPECT_FALSE(r.contains("eta_seconds"));
  EXPECT_FALSE(r.contains("source_fps"));
  EXPECT_FALSE(m.first_frame_at());
}

TEST(ProgressMeter, RatesEstimateAndSourceRate) {
  TrackingProgressMeter m(0.0);
  m.observe(10, 100, 2.0);
  m.set_source_fps(25);
  // From (2 s, 10) to (4 s, 30) the rate is 20 / 2 = 10. The average is 30 frames over the 2 s
  // since the first frame, 15. The rest takes 70 / 10 = 7 s, and 10 / 25 gives the factor 0.4.
  auto r = m.observe(30, 100, 4.0);
  EXPECT_EQ(r["phase"], "processing");
  EXPECT_EQ(r["fps"], 10.0);
  EXPECT_EQ(r["processing_seconds"], 2.0);
  EXPECT_EQ(r["average_fps"], 15.0);
  EXPECT_EQ(r["startup_seconds"], 2.0);
  EXPECT_EQ(r["eta_seconds"], 7.0);
  EXPECT_EQ(r["progress_percent"], 30.0);
  EXPECT_EQ(r["source_fps"], 25.0);
  EXPECT_EQ(r["realtime_factor"], 0.4);
  // Zero and an absent rate are ignored, so the 25 set before stays.
  m.set_source_fps(0);
  m.set_source_fps(std::nullopt);
  EXPECT_EQ(*m.source_fps(), 25.0);

  // A counter going backwards is measured against the oldest sample and clamped.
  TrackingProgressMeter back = m;
  // The oldest sample is (2 s, 10), so 5 - 10 is clamped to 0, while the average is 5 / 3 = 1.67.
  // Working on a copy leaves m's samples alone: its next rate is (20 - 10) / (5 - 2) = 3.33.
  auto b = back.observe(5, 100, 5.0);
  EXPECT_EQ(b["fps"], 0.0);
  EXPECT_FALSE(b.contains("eta_seconds"));
  EXPECT_EQ(b["frames"], 5);
  EXPECT_EQ(b["average_fps"], 1.67);
  EXPECT_EQ(back.last_frame(), 5);
  EXPECT_EQ(m.observe(20, 100, 5.0)["fps"], 3.33);
}

TEST(ProgressMeter, SameTimeAndNoTotal) {
  TrackingProgressMeter m(0.0);
  m.observe(5, 0, 1.0);
  // Two samples at the same instant span no time, so the rate is 0.
  auto r = m.observe(9, 0, 1.0);
  EXPECT_EQ(r["fps"], 0.0);
  auto s = m.observe(20, 0, 2.0);
  EXPECT_GT(s["fps"].get<double>(), 0.0);
  EXPECT_FALSE(s.contains("progress_percent"));
  EXPECT_FALSE(s.contains("eta_seconds"));
}

TEST(ProgressMeter, PruningKeepsTheWindowAndNeverFewerThanTwo) {
  TrackingProgressMeter m(0.0);
  for (int t = 0; t <= 20; ++t) m.observe(t, 100, t);
  // At 20 s the oldest sample kept is 12 s old.
  EXPECT_EQ(m.samples().front().first, 8.0);

  TrackingProgressMeter p(0.0);
  p.observe(1, 100, 0.0);
  p.observe(2, 100, 1.0);
  auto r = p.observe(61, 100, 60.0);
  // The sample at 1 s is far outside the window but stays, because a rate needs two points.
  ASSERT_EQ(p.samples().size(), 2u);
  EXPECT_EQ(p.samples().front().first, 1.0);
  EXPECT_EQ(r["fps"], 1.0);  // 59 frames over 59 s
}

// The last number wins, and it has to begin with a digit, optionally after a sign: ".5" and "1e5"
// both give 5, "+-7" gives -7. The literal with E2 80 is split so that the hex escape does not
// take in the 9.
TEST(ParseLastNumber, Table) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"fps: 29.97", 29.97},
      {"frame 12 of 340", 340.0},
      {"1,5", 5.0},
      {"-3 dB", -3.0},
      {".5", 5.0},
      {"1e5", 5.0},
      {"no digits here", std::nullopt},
      {"", std::nullopt},
      {"Фреймов в секунду:  25.0 FPS", 25.0},
      {"total \xD9\xA3\xD9\xA2", 32.0},  // Arabic-Indic digits are decimal digits too
      {"3. and 4.x", 4.0},
      {"+-7", -7.0},
      {"frames 7\xE2\x80"
       "9",
       9.0},  // a cut-off sequence does not swallow the digit after it
  };
  for (const auto& c : cases) EXPECT_EQ(parse_last_number(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace zorvela::video_track_driver
