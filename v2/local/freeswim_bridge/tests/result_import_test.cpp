/*
 * Drives the import of tracker results into per-frame rows and a summary through an in-memory API,
 * so no real result data is read. Each test sets the fake's fields, runs the import and compares
 * rows, summary or error; the last test calls the bout parser directly. One fake instance serves
 * several imports within a test, so a field set for one case stays in force until it is assigned
 * again.
 */
#include "freeswim_bridge/result_import.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/py_error.h"
#include "testing/support.h"

namespace zorvela::freeswim_bridge {
namespace {

using RV = ResultValue;
using json::Value;

RV L(std::vector<RV> items) { return RV::list(std::move(items)); }

struct FakeApi : ZebrazoomDataApi {
  // Defaults are 25 frames per second, pixel size 0.5 and frames 1 to 10; head, heading and tails
  // stay null unless a test fills them.
  RV fps_pixel = L({25, 0.5}), first_last = L({1, 10});
  RV head, heading, tail_x, tail_y, bouts = L({});
  bool bouts_fail = false;
  std::vector<std::string> names;
  RV getFPSandPixelSize(const std::string& n) override {
    // Recorded so a test can check which path prefix the import passes as the name.
    names.push_back(n);
    return fps_pixel;
  }
  RV getFirstAndLastFrame(const std::string&) override { return first_last; }
  RV getDataPerTimeInterval(const std::string&, const std::string& d) override {
    if (d == "HeadPos") return head;
    if (d == "Heading") return heading;
    if (d == "TailPosX") return tail_x;
    // Any name other than the three above gets the tail y data.
    return tail_y;
  }
  RV listAllBouts(const std::string&) override {
    if (bouts_fail) throw std::runtime_error("no bouts");
    return bouts;
  }
};

TEST(ZebrazoomImport, RowsAndSummary) {
  testing::TempDir dir;
  auto out = dir / "out";
  std::filesystem::create_directories(out);
  // The summary reports this file as result_json_path; no h5 file is created, so result_h5_path is
  // null.
  testing::write_text(out / "clip_results.json", "{}");
  FakeApi api;
  // The first frame is truncated from 5.7 to 5. Three head entries then give rows for frames 5, 6
  // and 7, although the last frame stays 9 in the summary.
  api.first_last = L({5.7, 9});
  // One entry for each head form: a mapping, a pair with a NaN x, and text that yields no
  // detection.
  api.head = L({RV::mapping({{"x", 12.5}, {"y", 3.0}}), L({std::nan(""), 4}), RV("bad")});
  api.heading = L({90, "n"});
  api.tail_x = L({L({1.23456, 2.0}), L({})});
  api.tail_y = L({L({0.5, -1.5}), L({7})});  // a one-value tail unwraps to a number: no points
  api.bouts = L({RV::mapping({{"Start", 6}, {"End", 7}}), RV::tuple({5, 5}), RV::mapping({{"Start", 9}, {"End", 8}})});
  auto result =
      _import_zebrazoom_track_rows(api, dir / "clip.mp4", out.string(), {100, 40}, ArenaRect{100, 40, 200, 100});
  EXPECT_EQ(api.names.front(), (out / "clip").string());
  ASSERT_EQ(result.rows.size(), 3u);
  const Value& r0 = result.rows[0];
  std::vector<std::string> keys;
  for (auto it = r0.begin(); it != r0.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 28u);
  EXPECT_EQ(keys.front(), "num");
  EXPECT_EQ(keys.back(), "source_tracker");
  EXPECT_EQ(r0["num"], 5);
  // Frame 5 at 25 frames per second is 5 / 25 = 0.2 seconds.
  EXPECT_EQ(r0["time"], 0.2);
  // The crop offset (100, 40) is added to the head position: 100 + 12.5 here, and 40 + 3 for y.
  EXPECT_EQ(r0["x"], 112.5);
  EXPECT_EQ(r0["coord_y"], 43.0);
  // Zone values are percentages of the arena size: (112.5 - 100) / 200 * 100 = 6.25, and (43 - 40)
  // / 100 * 100 = 3 for y.
  EXPECT_EQ(r0["x_zone"], 6.25);
  EXPECT_EQ(r0["y_zone"], 3.0);
  EXPECT_EQ(r0["poza"], "bout");
  // Tail points get the same offset and at most four decimals, so 101.23456 becomes 101.2346.
  EXPECT_EQ(r0["tail_points_x"], "101.2346,102.0");
  EXPECT_EQ(r0["tail_points_y"], "40.5,38.5");
  EXPECT_EQ(r0["head_heading_deg"], 90.0);
  EXPECT_EQ(r0["detection"], "zebrazoom_head_tail");
  const Value& r1 = result.rows[1];
  EXPECT_TRUE(std::isnan(r1["x"].get<double>()));
  EXPECT_EQ(r1["x_zone"], 100.0);  // a NaN head gives the zone edge
  EXPECT_EQ(r1["poza"], "bout");
  // The heading "n" is not a number, and the row falls back to 0.
  EXPECT_EQ(r1["head_heading_deg"], 0);
  EXPECT_EQ(r1["tail_points_x"], "");
  EXPECT_EQ(r1["tail_points_y"], "");
  const Value& r2 = result.rows[2];
  EXPECT_EQ(r2["detection"], "none");
  EXPECT_TRUE(r2["x"].is_null() && r2["x_zone"].is_null());
  EXPECT_EQ(r2["poza"], "bout");  // frames 5, 6 and 7 lie in bouts; the bout 9..8 marks nothing
  // Comparing the dumped text also pins the key order and the number formats, such as 25.0 against
  // 5.
  EXPECT_EQ(
      result.summary.dump(),
      R"({"output_prefix":")" + (out / "clip").string() + R"(","result_h5_path":null,"result_json_path":")" +
          (out / "clip_results.json").string() +
          R"(","fps":25.0,"pixel_size":0.5,"first_frame":5,"last_frame":9,"frame_count":3,"bout_frame_count":3,)"
          R"("coordinate_offset_x":100,"coordinate_offset_y":40,"arena_rect_px":{"x":100,"y":40,"width":200,"height":100}})");
}

TEST(ZebrazoomImport, RatesAndFailures) {
  FakeApi api;
  api.head = L({L({1, 2}), L({1, 2}), L({1, 2})});
  // With a rate of zero or null, time is the row index, so the third row has 2.0 although its
  // frame number is 3.
  for (RV rate : {RV(0), RV()}) {
    api.fps_pixel = L({rate, RV()});
    auto r = _import_zebrazoom_track_rows(api, "/v/clip.mp4", std::nullopt);
    EXPECT_EQ(r.rows[2]["time"], 2.0);
    // No arena is passed, so there is no zone to measure against.
    EXPECT_TRUE(r.rows[0]["x_zone"].is_null());
    EXPECT_TRUE(r.summary["pixel_size"].is_null());
    EXPECT_EQ(r.summary["output_prefix"], "/v/ZZoutput/clip");
  }
  // A failing bout listing does not stop the import; it only leaves the bout count at 0. The flag
  // stays set for the rest of this test.
  api.bouts_fail = true;
  // A numeric string is accepted as the rate: frame 1 gives 1 / 25 = 0.04.
  api.fps_pixel = L({RV("25"), 1});
  auto texts = _import_zebrazoom_track_rows(api, "/v/clip.mp4", std::nullopt);
  EXPECT_EQ(texts.rows[0]["time"], 0.04);
  EXPECT_EQ(texts.summary["bout_frame_count"], 0);
  // The text "0" does not take the fallback that the number 0 takes, and the import throws.
  api.fps_pixel = L({RV("0"), 1});
  EXPECT_THROW(_import_zebrazoom_track_rows(api, "/v/clip.mp4", std::nullopt), std::runtime_error);
  // A rate float() refuses fails with float()'s own error.
  for (const auto& [rate, error] : std::vector<std::pair<RV, std::string>>{
           {RV("fast"), "ValueError: could not convert string to float: 'fast'"},
           {L({RV(25)}), "TypeError: float() argument must be a string or a real number, not 'list'"}}) {
    api.fps_pixel = L({rate, 1});
    std::string got;
    try {
      _import_zebrazoom_track_rows(api, "/v/clip.mp4", std::nullopt);
    } catch (const std::exception& e) {
      got = pyerr::last_line(e);
    }
    EXPECT_EQ(got, error);
  }
  // The pixel size is required in the pair, even though it may be null.
  api.fps_pixel = L({25});
  EXPECT_THROW(_import_zebrazoom_track_rows(api, "/v/clip.mp4", std::nullopt), std::runtime_error);
  // Arrays as the tool's numpy results.
  api.fps_pixel = RV::array(L({30, 1}), 2);
  // The second argument matches the total element count: 4 for two rows of two, 2 for the pair
  // above.
  api.head = RV::array(L({L({1.0, 2.0}), L({3.0, 4.0})}), 4);
  auto arrays = _import_zebrazoom_track_rows(api, "/v/clip.mp4", std::nullopt);
  EXPECT_EQ(arrays.rows.size(), 2u);
  EXPECT_EQ(arrays.rows[1]["y"], 4.0);
}

TEST(ZebrazoomImport, BoutFrames) {
  using S = std::set<std::int64_t>;
  EXPECT_EQ(_bout_frame_set(L({RV::mapping({{"Start", 10}, {"End", 12}})})), (S{10, 11, 12}));  // one bout in a list
  EXPECT_EQ(_bout_frame_set(RV::mapping({{"Start", 10}, {"End", 12}})), (S{10, 11, 12}));
  // Both ends are truncated, 10.9 to 10 and 12.2 to 12, and the end frame is included.
  EXPECT_EQ(_bout_frame_set(L({RV::tuple({10.9, 12.2})})), (S{10, 11, 12}));
  // The one-value bout and the reversed 5..4 add nothing, "1" is read as a number, and the
  // overlapping ranges merge into one set.
  EXPECT_EQ(_bout_frame_set(L({L({3}), RV::mapping({{"Start", "1"}, {"End", 2}}),
                               RV::mapping({{"Start", 5}, {"End", 4}}), L({1, 2}), L({2, 3})})),
            (S{1, 2, 3}));
  EXPECT_TRUE(_bout_frame_set(RV("x")).empty());
  // A NaN bound fails the whole call, even with a valid bout after it.
  EXPECT_THROW(_bout_frame_set(L({L({std::nan(""), 2}), L({1, 2})})), std::invalid_argument);
}

}  // namespace
}  // namespace zorvela::freeswim_bridge
