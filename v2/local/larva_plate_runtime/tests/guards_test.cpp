// The rim-guarded decoding on maps drawn here.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "larva_plate_runtime/guards.h"

namespace zorvela::larva_plate {
namespace {

// Background for the drawn maps: four planes at 0.01, well under the 0.9 painted as body. Plane 0
// is body, 1 head, 2 centre and 3 tail. Each plane is constructed separately because copies of a
// cv::Mat share pixels, and drawing into one would then show up in all four.
ProbabilityPlanes empty_map(int size) {
  ProbabilityPlanes p;
  for (int c = 0; c < 4; ++c) p.emplace_back(size, size, CV_32F, cv::Scalar(0.01));
  return p;
}

// The row comes before the column. Pixel centres are measured from the well's centre in units of
// half its side: column 4 of 100 lies 45.5 pixels from 49.5, and 45.5 / 50 = 0.91. Row 49 is half
// a pixel off centre, which adds less than 0.0001 and is covered by the tolerance. An odd side has
// a true middle pixel, hence exactly 0 for 49 of 99.
TEST(LarvaPlateRimGuard, Radius) {
  const std::vector<std::pair<int, double>> rows{{4, 0.910},  {5, 0.890},  {10, 0.790},
                                                 {11, 0.770}, {19, 0.610}, {20, 0.590}};
  for (const auto& [column, radius] : rows) EXPECT_NEAR(rim_radius(49, column, 100, 100), radius, 5e-4) << column;
  EXPECT_EQ(rim_radius(49, 49, 99, 99), 0.0);
}

TEST(LarvaPlateRimGuard, NotFoundAndShortBodies) {
  const cv::Mat grey(100, 100, CV_8U, cv::Scalar(200));
  ProbabilityPlanes map = empty_map(100);
  EXPECT_EQ(ring_guarded_decode(map, {0, 0, 100, 100}, grey, grey),
            (json::Value{{"found", false}, {"reason", "no_body"}}));
  // A single 20 x 4 body away from the rim gives neither guard a reason to act. The record still
  // carries ring_guard, but the score difference is left out.
  map[0](cv::Rect(40, 48, 20, 4)).setTo(0.9f);
  const json::Value r = ring_guarded_decode(map, {0, 0, 100, 100}, grey, grey);
  EXPECT_EQ(r["ring_guard"], "not_triggered");
  EXPECT_FALSE(r.contains("contrast_score_delta"));
}

TEST(LarvaPlateRimGuard, ContrastComponentWorkedExample) {
  // Label 1: 120 pixels, median difference 8; label 2: 40 pixels, median difference 31.
  ProbabilityPlanes map = empty_map(100);
  // The clone matters: with shared pixels, painting the larva into current would darken the
  // background too and every difference would be 0.
  cv::Mat background(100, 100, CV_8U, cv::Scalar(200)), current = background.clone();
  map[0](cv::Rect(20, 20, 12, 10)).setTo(0.9f);
  current(cv::Rect(20, 20, 12, 10)).setTo(192);
  map[0](cv::Rect(60, 60, 10, 4)).setTo(0.9f);
  current(cv::Rect(60, 60, 10, 4)).setTo(169);
  const ProbabilityPlanes before{map[0].clone(), map[1].clone(), map[2].clone(), map[3].clone()};
  const json::Value r = ring_guarded_decode(map, {0, 0, 100, 100}, current, background);
  EXPECT_EQ(r["ring_guard"], "contrast_component");
  // The lead is the difference of the two medians, (200 - 169) - (200 - 192) = 31 - 8 = 23, enough
  // for the 40-pixel component to replace the three times larger one.
  EXPECT_DOUBLE_EQ(r["contrast_score_delta"].get<double>(), 23.0);
  EXPECT_EQ(r["body_area_px"], 40);
  for (int c = 0; c < 4; ++c) EXPECT_EQ(cv::countNonZero(map[c] != before[c]), 0);
  // A lead of 19 over the largest component does not act.
  current(cv::Rect(60, 60, 10, 4)).setTo(173);
  // The smaller component now differs by 200 - 173 = 27, so its lead is 27 - 8 = 19.
  EXPECT_EQ(ring_guarded_decode(map, {0, 0, 100, 100}, current, background)["ring_guard"], "not_triggered");
}

TEST(LarvaPlateRimGuard, BodyMergedWithTheRimIsCutBack) {
  // A dark larva in the middle joined by a pale bridge to a pale ring at the rim.
  const int size = 100;
  ProbabilityPlanes map = empty_map(size);
  cv::Mat background(size, size, CV_8U, cv::Scalar(200)), current = background.clone();
  cv::rectangle(map[0], {35, 48}, {64, 52}, cv::Scalar(0.9), cv::FILLED);
  cv::rectangle(current, {35, 48}, {64, 52}, cv::Scalar(140), cv::FILLED);
  cv::rectangle(map[0], {64, 49}, {96, 51}, cv::Scalar(0.9), cv::FILLED);
  cv::circle(map[0], {50, 50}, 47, cv::Scalar(0.9), 3);
  cv::circle(map[1], {37, 50}, 2, cv::Scalar(0.9), cv::FILLED);
  const json::Value r = ring_guarded_decode(map, {0, 0, size, size}, current, background);
  ASSERT_EQ(r["ring_guard"], "rim_cut");
  EXPECT_GT(r["ring_original_area_px"].get<int>(), r["body_area_px"].get<int>());
  EXPECT_GT(r["ring_original_span_px"].get<double>(), 90.0);
  // Contour points are stored as x, y, so they are swapped for the row-first arguments.
  for (const auto& p : r["contour"]) EXPECT_LT(rim_radius(p[1].get<int>(), p[0].get<int>(), size, size), 0.9);
  EXPECT_LE(std::abs(r["head"][0].get<int>() - 37), 4);
  // The same well placed at an offset on a larger map gives the same record shifted.
  ProbabilityPlanes big;
  for (const auto& m : map) {
    cv::Mat b(140, 160, CV_32F, cv::Scalar(0.01));
    m.copyTo(b(cv::Rect(30, 20, size, size)));
    big.push_back(b);
  }
  cv::Mat bg(140, 160, CV_8U, cv::Scalar(200)), cur = bg.clone();
  current.copyTo(cur(cv::Rect(30, 20, size, size)));
  // The box has the same 100 x 100 size, moved by 30 columns and 20 rows. Landmarks are in map
  // pixels and move with it; areas do not.
  const json::Value shifted = ring_guarded_decode(big, {30, 20, 130, 120}, cur, bg);
  EXPECT_EQ(shifted["head"][0].get<int>(), r["head"][0].get<int>() + 30);
  EXPECT_EQ(shifted["body_area_px"], r["body_area_px"]);
}

}  // namespace
}  // namespace zorvela::larva_plate

namespace zorvela::larva_plate {
namespace {

// A pixel counts when its squared distance from the centre, in half-sides, is within 0.55 squared.
// In a 2 x 2 well each pixel is 0.5 off on both axes, a sum of 0.5, so the mask is empty; in a 4 x
// 4 well the inner four give 0.125.
TEST(LarvaPlateFlashGuard, CentralMask) {
  const std::vector<std::tuple<int, int, int>> rows{{1, 1, 1},    {2, 2, 0},    {4, 4, 4},    {8, 8, 16},
                                                    {10, 10, 24}, {20, 20, 88}, {20, 21, 98}, {40, 20, 184}};
  for (const auto& [w, h, count] : rows) {
    const auto mask = central_well_mask(w, h);
    EXPECT_EQ(mask->cols, w);
    EXPECT_EQ(mask->rows, h);
    EXPECT_EQ(cv::countNonZero(*mask), count) << w << "x" << h;
  }
  const auto m = central_well_mask(20, 21);
  // Column 4 is 5.5 pixels from the centre of 20 columns, or 0.55, and its square in double
  // arithmetic lands just above 0.3025. A change in how the distance is computed or rounded can
  // flip this pixel.
  EXPECT_EQ(m->at<std::uint8_t>(10, 4), 0);  // exactly 0.30250000000000005
  EXPECT_EQ(m->at<std::uint8_t>(10, 15), 0);
  EXPECT_EQ(m->at<std::uint8_t>(10, 5), 1);
  // The same size returns the same stored mask, not an equal copy. Since m still holds the old
  // mask, its address cannot be reused, so the later inequality does prove a rebuild.
  EXPECT_EQ(central_well_mask(20, 21).get(), m.get());
  for (int i = 0; i < 16; ++i) central_well_mask(100 + i, 100);
  EXPECT_NE(central_well_mask(20, 21).get(), m.get());  // dropped after sixteen newer sizes
}

TEST(LarvaPlateFlashGuard, DarkPartOnly) {
  ProbabilityPlanes map;
  for (int c = 0; c < 4; ++c) map.emplace_back(80, 80, CV_32F, cv::Scalar(0.01));
  cv::Mat background(80, 80, CV_8U, cv::Scalar(180)), current(80, 80, CV_8U, cv::Scalar(230));  // flashed
  map[0](cv::Rect(20, 20, 40, 40)).setTo(0.9f);  // the flash makes the whole well look like body
  // Darkness is judged against the background, not the flashed surroundings: 180 - 164 = 16,
  // although the larva is 66 below the 230 around it.
  current(cv::Rect(30, 38, 16, 4)).setTo(164);   // 16 darker: the larva
  map[2].at<float>(40, 38) = 0.9f;
  const ProbabilityPlanes before{map[0].clone()};
  const std::array<double, 4> box{20, 20, 60, 60};
  const json::Value r = flash_guarded_decode(map, box, current, background);
  ASSERT_TRUE(r["found"].get<bool>());
  EXPECT_EQ(r["body_area_px"], 64);
  // Key order is part of the record, with the guard's key appended last.
  EXPECT_EQ(r.items().begin().key(), "found");
  EXPECT_EQ((--r.end()).key(), "flash_guard");
  EXPECT_EQ(r["flash_guard"], "dark_model_component");
  EXPECT_EQ(r["center"], json::Value::array({38, 40}));  // canvas pixels
  EXPECT_EQ(cv::countNonZero(map[0] != before[0]), 0);
  // Exactly 15 darker is not dark: nothing is left, the rejection record.
  current(cv::Rect(30, 38, 16, 4)).setTo(165);
  EXPECT_EQ(flash_guarded_decode(map, box, current, background),
            (json::Value{{"found", false}, {"reason", "flash_body_unresolved"}, {"flash_guard", "rejected"}}));
  // A body of 7 pixels is rejected; a span of 26 passes in a 40 x 40 well, 27 does not.
  current.setTo(230);
  current(cv::Rect(30, 40, 7, 1)).setTo(100);
  EXPECT_EQ(flash_guarded_decode(map, box, current, background)["flash_guard"], "rejected");
  current.setTo(230);
  // The span runs between the end pixels: columns 25 to 51 are 27 pixels wide but span 26.
  current(cv::Rect(25, 40, 27, 2)).setTo(100);  // span 26
  EXPECT_EQ(flash_guarded_decode(map, box, current, background)["flash_guard"], "dark_model_component");
  current(cv::Rect(25, 40, 28, 2)).setTo(100);  // span 27
  EXPECT_EQ(flash_guarded_decode(map, box, current, background)["flash_guard"], "rejected");
}

}  // namespace
}  // namespace zorvela::larva_plate

namespace zorvela::larva_plate {
namespace {

TEST(LarvaPlateGuards, NinetySixWellsOnThreadsGiveTheRecordsOfOneThread) {
  // A 12 x 8 plate of 80-pixel wells on the canvas.
  ProbabilityPlanes map;
  for (int c = 0; c < 4; ++c) map.emplace_back(640, 960, CV_32F, cv::Scalar(0.01));
  cv::Mat background(640, 960, CV_8U, cv::Scalar(190)), current = background.clone();
  cv::RNG rng(5);
  std::vector<std::array<double, 4>> boxes;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 12; ++c) {
      const int x0 = c * 80, y0 = r * 80;
      boxes.push_back({double(x0), double(y0), double(x0 + 80), double(y0 + 80)});
      // The centre stays 25 to 54 pixels into the well and the half-axes are at most 13, so no
      // larva reaches a neighbouring well.
      const cv::Point centre(x0 + rng.uniform(25, 55), y0 + rng.uniform(25, 55));
      const cv::Size axes(rng.uniform(6, 14), rng.uniform(2, 4));
      const double angle = rng.uniform(0.0, 180.0);
      cv::ellipse(map[0], centre, axes, angle, 0, 360, cv::Scalar(0.9), cv::FILLED);
      cv::ellipse(current, centre, axes, angle, 0, 360, cv::Scalar(rng.uniform(90, 180)), cv::FILLED);
      if (r % 3 == 0) cv::circle(map[0], {x0 + 40, y0 + 40}, 37, cv::Scalar(0.9), 2);  // a rim in the body channel
      cv::circle(map[1], centre + cv::Point(axes.width / 2, 0), 2, cv::Scalar(0.8), cv::FILLED);
    }
  auto decode = [&](std::size_t i) {
    json::Value ring = ring_guarded_decode(map, boxes[i], current, background);
    json::Value flash = flash_guarded_decode(map, boxes[i], current, background);
    return json::Value::array({std::move(ring), std::move(flash)});
  };
  // The parallel results are sized beforehand so that each thread writes to its own elements and
  // the vector never reallocates.
  std::vector<json::Value> serial, parallel(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) serial.push_back(decode(i));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Each thread takes every fourth well from the end backwards, an order unlike the serial
      // one. The index is unsigned: stepping below 0 wraps to a huge value, which fails the bound
      // and ends the loop.
      for (std::size_t i = boxes.size() - 1 - t; i < boxes.size(); i -= 4) parallel[i] = decode(i);
    });
  for (auto& th : threads) th.join();
  int found = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    EXPECT_EQ(serial[i], parallel[i]) << i;
    found += serial[i][0]["found"].get<bool>();
  }
  // Without this count the comparison would also pass if both runs found nothing.
  EXPECT_EQ(found, 96);
}

}  // namespace
}  // namespace zorvela::larva_plate
