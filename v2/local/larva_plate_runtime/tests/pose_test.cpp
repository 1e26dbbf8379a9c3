// Exposure correction, head projection, posture fields and the body box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "larva_plate_runtime/guards.h"
#include "larva_plate_runtime/pose.h"

namespace zorvela::larva_plate {
namespace {

// At most eight wells are measured, spread evenly with the first and last included and fractions
// dropped. For 96 wells the step is 95 / 7, about 13.57, so the third index is 27.14 cut to 27.
// With eight wells or fewer there is nothing to skip, as for 5 and 1.
TEST(LarvaPlateExposure, SampledWells) {
  const std::vector<std::pair<int, std::vector<int>>> cases = {{96, {0, 13, 27, 40, 54, 67, 81, 95}},
                                                               {48, {0, 6, 13, 20, 26, 33, 40, 47}},
                                                               {24, {0, 3, 6, 9, 13, 16, 19, 23}},
                                                               {12, {0, 1, 3, 4, 6, 7, 9, 11}},
                                                               {9, {0, 1, 2, 3, 4, 5, 6, 8}},
                                                               {5, {0, 1, 2, 3, 4}},
                                                               {1, {0}}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(exposure_sample_wells(n), expected) << n;
}

// Two wells whose centres are `a` and `b` grey levels brighter than the
// background: the shift is their mean.
TEST(LarvaPlateExposure, ThresholdAndHalfEvenCorrection) {
  // Boxes are left, top, right, bottom with the far edges exclusive, so each matches a 50 x 50
  // Rect below. Two wells are few enough that both are sampled.
  const std::vector<Box> boxes = {{10, 10, 60, 60}, {100, 10, 150, 60}};
  struct Case {
    int a, b;
    double shift;
    int subtracted;  // what leaves a pixel of 100
  };
  // A mean of 17.5 is left alone while 18 is corrected, in both directions. Halves go to the even
  // level: 100 - 18.5 = 81.5 becomes 82, so 18 is taken off, while 100 - 19.5 = 80.5 becomes 80,
  // so 20 is taken off.
  const Case cases[] = {{25, 25, 25.0, 25},     {-30, -30, -30.0, -30}, {17, 18, 0.0, 0},   {18, 18, 18.0, 18},
                        {-18, -18, -18.0, -18}, {18, 19, 18.5, 18},     {19, 20, 19.5, 20}, {-18, -19, -18.5, -18}};
  for (const auto& c : cases) {
    cv::Mat background(640, 960, CV_8UC1, cv::Scalar(100));
    cv::Mat current = background.clone();
    current(cv::Rect(10, 10, 50, 50)).setTo(100 + c.a);
    current(cv::Rect(100, 10, 50, 50)).setTo(100 + c.b);
    // These two pixels lie outside both wells, so they don't disturb the measure. They test the
    // clamping: 10 - 25 must stop at 0 and 250 + 30 at 255, not wrap round.
    current.at<std::uint8_t>(300, 300) = 10;
    current.at<std::uint8_t>(300, 301) = 250;
    const auto [image, shift] = normalize_exposure(current, background, boxes);
    EXPECT_EQ(shift, c.shift) << c.a << " " << c.b;
    if (c.shift == 0.0) {
      // An uncorrected frame comes back on the same buffer rather than as a copy, so a caller must
      // not take the result to be its own image.
      EXPECT_EQ(image.data, current.data);
      continue;
    }
    EXPECT_NE(image.data, current.data);
    // This pixel is in no well: the shift is measured in the wells but applied to the whole frame.
    EXPECT_EQ(image.at<std::uint8_t>(500, 500), 100 - c.subtracted);
    EXPECT_EQ(image.at<std::uint8_t>(300, 300), std::clamp(10 - c.subtracted, 0, 255));
    EXPECT_EQ(image.at<std::uint8_t>(300, 301), std::clamp(250 - c.subtracted, 0, 255));
    // The correction must go to a new image; the caller's frame keeps its levels.
    EXPECT_EQ(current.at<std::uint8_t>(500, 500), 100);
  }
}

TEST(LarvaPlateExposure, OnlyCentresMeasure) {
  // A bright rim outside the central ellipse does not move the measure.
  cv::Mat background(640, 960, CV_8UC1, cv::Scalar(100));
  cv::Mat current = background.clone();
  // Only 256 of the box's 1600 pixels stay at 100, so a median over the whole box would be 200 and
  // the shift 100. A result of 0 shows that the rim is left out.
  current(cv::Rect(0, 0, 40, 40)).setTo(200);
  current(cv::Rect(12, 12, 16, 16)).setTo(100);
  const auto [image, shift] = normalize_exposure(current, background, {{0, 0, 40, 40}});
  EXPECT_EQ(shift, 0.0);
  EXPECT_EQ(image.data, current.data);
}

// A well with no pixel inside the frame makes the median shift NaN, as
// NumPy's median does, and the frame stays as it was; so does a plate
// without wells.
TEST(LarvaPlateExposure, UnmeasurableWellsLeaveTheFrameUncorrected) {
  cv::Mat background(640, 960, CV_8UC1, cv::Scalar(100));
  cv::Mat current = background.clone();
  // The two measurable wells are 30 brighter, enough for a correction by themselves. Dropping the
  // third well instead of letting its NaN through would therefore fail this test.
  current(cv::Rect(10, 10, 50, 50)).setTo(130);
  current(cv::Rect(100, 10, 50, 50)).setTo(130);
  const std::vector<std::vector<Box>> layouts = {{{10, 10, 60, 60}, {100, 10, 150, 60}, {2000, 2000, 2050, 2050}}, {}};
  for (const auto& boxes : layouts) {
    const auto [image, shift] = normalize_exposure(current, background, boxes);
    EXPECT_EQ(shift, 0.0) << boxes.size();
    EXPECT_EQ(image.data, current.data) << boxes.size();
  }
}

// The measure on textured frames, wells cut by the frame's edges included,
// against its definition: per sampled well the median frame level minus the
// median background level over the well's central ellipse inside the frame,
// and the median of those.
TEST(LarvaPlateExposure, ShiftOnTexturedFramesMatchesItsDefinition) {
  // Takes its list by value because it sorts it, and needs at least one value. An even count
  // averages the middle two, which is where half-level shifts come from.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  };
  // The fixed seed repeats the same frames on each run, though every offset gets a new texture as
  // the generator moves on.
  cv::RNG rng(11);
  // Nine wells are one more than the sample takes, so index 7 is skipped. Several boxes start at
  // negative coordinates or run past the 270 x 150 frame.
  const std::vector<Box> boxes = {{-17, -9, 40, 41},   {60, 5, 121, 58},    {130, 20, 181, 70},
                                  {200, -3, 263, 48},  {20, 70, 75, 123},   {90, 80, 141, 131},
                                  {150, 75, 203, 126}, {230, 90, 290, 140}, {40, 130, 97, 181}};
  // Offsets 0 and 9 should stay under the threshold, 25 and -31 should pass it.
  for (const int offset : {0, 9, 25, -31}) {
    SCOPED_TRACE(offset);
    cv::Mat background(150, 270, CV_8UC1), noise(150, 270, CV_16S), current;
    rng.fill(background, cv::RNG::UNIFORM, 60, 190);
    rng.fill(noise, cv::RNG::UNIFORM, -12, 13);
    cv::Mat shifted;
    background.convertTo(shifted, CV_16S);
    // The sum is made in signed 16-bit so that negative noise survives. Levels then run from 60 -
    // 12 - 31 = 17 to 189 + 12 + 25 = 226, so the conversion back to bytes clips nothing.
    shifted += noise + offset;
    shifted.convertTo(current, CV_8U);
    std::vector<double> offsets;
    for (const int index : exposure_sample_wells(static_cast<int>(boxes.size()))) {
      const auto& [x0, y0, x1, y1] = boxes[static_cast<std::size_t>(index)];
      const auto mask = central_well_mask(x1 - x0, y1 - y0);
      std::vector<double> frame, back;
      for (int y = 0; y < y1 - y0; ++y)
        for (int x = 0; x < x1 - x0; ++x) {
          const int row = y0 + y, column = x0 + x;
          // The mask is indexed from the box's corner and the frame by absolute position, so the
          // frame's bounds must be checked before either image is read.
          if (!mask->at<std::uint8_t>(y, x) || row < 0 || row >= 150 || column < 0 || column >= 270) continue;
          frame.push_back(current.at<std::uint8_t>(row, column));
          back.push_back(background.at<std::uint8_t>(row, column));
        }
      // The difference of two medians, not the median of pixel differences, which can give another
      // value on textured wells.
      offsets.push_back(median(frame) - median(back));
    }
    const double want = median(offsets);
    const auto [image, shift] = normalize_exposure(current, background, boxes);
    // Compared exactly, since medians of bytes are whole or half levels and their averages are
    // exact in a double. A shift under the threshold is reported as 0, not as measured.
    EXPECT_EQ(shift, std::abs(want) >= EXPOSURE_SHIFT_THRESHOLD ? want : 0.0) << want;
  }
}

// The contour's right and bottom edges are at 20 and belong to the body, so overshoot is counted
// from there: a head at x = 23 is 3 outside.
json::Value square_row(double hx, double hy) {
  return json::Value{{"found", true}, {"head", {hx, hy}}, {"contour", {{10, 10}, {20, 10}, {20, 20}, {10, 20}}}};
}

TEST(LarvaPlateHeadProjection, ToleranceAndTies) {
  // `x` and `y` are the expected head and are read only when `moved` is set.
  struct Case {
    double hx, hy;
    bool moved;
    int x, y;
  };
  const Case cases[] = {
      {15, 15, false, 0, 0},                                // inside
      {20, 15, false, 0, 0},                                // on the edge
      {23, 15, false, 0, 0},                                // exactly 3 outside
      {23.01, 15, true, 20, 15}, {25, 15.5, true, 20, 15},  // (20, 15) and (20, 16) equally near: the upper row
      {15.5, 25, true, 15, 20},                             // (15, 20) and (16, 20): the left one
      {30, 30, true, 20, 20},
  };
  for (const auto& c : cases) {
    json::Value row = square_row(c.hx, c.hy);
    const json::Value before = row;
    json::Value& out = project_head_to_contour(row);
    // The row is changed in place and returned by reference, which is why a copy is kept for
    // comparison.
    EXPECT_EQ(&out, &row);
    if (!c.moved) {
      // A head within the tolerance gains no projection fields either; the whole row must be
      // equal.
      EXPECT_EQ(row, before) << c.hx << " " << c.hy;
      continue;
    }
    EXPECT_EQ(row.at("head"), json::Value::array({c.x, c.y})) << c.hx << " " << c.hy;
    // The projected head is a contour pixel and is stored as integers, while the original,
    // possibly fractional, head is kept beside it.
    EXPECT_TRUE(row.at("head").at(0).is_number_integer());
    EXPECT_EQ(row.at("head_before_contour_projection"), before.at("head"));
    EXPECT_DOUBLE_EQ(row.at("head_contour_projection_px").get<double>(), std::hypot(c.x - c.hx, c.y - c.hy));
  }
  // A lost row has no head or contour to read, so it must pass through untouched.
  json::Value lost{{"found", false}, {"reason", "no_body"}};
  const json::Value copy = lost;
  EXPECT_EQ(project_head_to_contour(lost), copy);
}

json::Value pose_row(std::array<int, 2> h, std::array<int, 2> c, std::array<int, 2> t) {
  return json::Value{{"found", true}, {"head", {h[0], h[1]}}, {"center", {c[0], c[1]}}, {"tail", {t[0], t[1]}}};
}

TEST(LarvaPlatePose, FieldsAndClasses) {
  const json::Value none = pose_fields(json::Value{{"found", false}});
  // Comparing the dumped text also pins the order of the keys and that unmeasured values are null
  // rather than left out.
  EXPECT_EQ(none.dump(),
            R"({"heading_degrees":null,"bend_degrees":null,"body_axis_length_pixels":null,"pose_class":""})");
  EXPECT_EQ(pose_fields(json::Value{{"found", nullptr}}), none);
  struct Case {
    std::array<int, 2> h, c, t;
    double heading, bend, length;
    const char* cls;
  };
  // Heading runs from centre to head with y pointing down, so a head below the centre is at +90.
  // Bend is the turn between tail-to-centre and centre-to-head, and length adds both halves: 10 +
  // 10 = 20. In the last case the head sits on the centre and gives no direction, yet heading 0
  // and bend 90 are expected, with only the tail's 12 as length.
  const Case cases[] = {
      {{110, 50}, {100, 50}, {90, 50}, 0.0, 0.0, 20.0, "straight"},
      {{100, 60}, {100, 50}, {100, 40}, 90.0, 0.0, 20.0, "straight"},
      {{100, 40}, {100, 50}, {100, 60}, -90.0, 0.0, 20.0, "straight"},
      {{90, 50}, {100, 50}, {110, 50}, 180.0, 0.0, 20.0, "straight"},
      {{110, 50}, {100, 50}, {100, 60}, 0.0, 90.0, 20.0, "coiled"},
      {{100, 50}, {100, 50}, {100, 62}, 0.0, 90.0, 12.0, "coiled"},
  };
  for (const auto& c : cases) {
    const json::Value p = pose_fields(pose_row(c.h, c.c, c.t));
    ASSERT_EQ(p.size(), 4u);
    EXPECT_NEAR(p.at("heading_degrees").get<double>(), c.heading, 1e-9);
    EXPECT_NEAR(p.at("bend_degrees").get<double>(), c.bend, 1e-9);
    EXPECT_DOUBLE_EQ(p.at("body_axis_length_pixels").get<double>(), c.length);
    EXPECT_EQ(p.at("pose_class"), c.cls);
  }
  // The tail is folded back almost onto the head: it lies atan(1 / 10), about 5.7 degrees, off the
  // head's direction, so the bend is about 174.3.
  const json::Value hook = pose_fields(pose_row({110, 50}, {100, 50}, {110, 51}));
  EXPECT_NEAR(hook.at("bend_degrees").get<double>(), 180.0 - std::atan(0.1) * 180.0 / M_PI, 1e-4);
  EXPECT_EQ(hook.at("pose_class"), "coiled");
  // 30 degrees off straight is curved.
  const json::Value bent = pose_fields(pose_row({200, 100}, {100, 100}, {100 - 87, 100 + 50}));
  // The tail is 87 back and 50 down from the centre, which makes the bend about 29.9 degrees.
  EXPECT_EQ(bent.at("pose_class"), "curved");
}

TEST(LarvaPlatePose, BodyBox) {
  using B = std::array<double, 4>;
  // A row with no body, an empty contour or a null one gives a box of zeros rather than an error.
  EXPECT_EQ(bbox_from_contour(json::Value{{"found", false}}), (B{0, 0, 0, 0}));
  EXPECT_EQ(bbox_from_contour(json::Value{{"found", true}, {"contour", json::Value::array()}}), (B{0, 0, 0, 0}));
  EXPECT_EQ(bbox_from_contour(json::Value{{"found", true}, {"contour", nullptr}}), (B{0, 0, 0, 0}));
  EXPECT_EQ(bbox_from_contour(json::Value{{"found", true}, {"contour", {{7, 9}}}}), (B{7, 9, 0, 0}));
  // The box is centre x, centre y, width, height, not corners: x from 10 to 20 gives centre 15 and
  // width 10.
  EXPECT_EQ(bbox_from_contour(json::Value{{"found", true}, {"contour", {{10, 5}, {20, 5}, {20, 9}, {10, 9}}}}),
            (B{15.0, 7.0, 10.0, 4.0}));
  // Width is the largest x minus the smallest, 20 - 11 = 9, not a count of pixels, and the centre
  // keeps its half.
  EXPECT_EQ(bbox_from_contour(json::Value{{"found", true}, {"contour", {{11, 5}, {20, 5}}}}), (B{15.5, 5.0, 9.0, 0.0}));
}

}  // namespace
}  // namespace zorvela::larva_plate
