// The thick-end head and the dark thick-head rescue.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "larva_plate_runtime/decode.h"
#include "larva_plate_runtime/head.h"

namespace zorvela::larva_plate {
namespace {

// A body along x from `from` to `to` on row 30, radius tapering from r0 to r1.
cv::Mat tapered(int from, int to, double r0, double r1) {
  cv::Mat p(60, 100, CV_32F, cv::Scalar(0.01));
  for (int x = from; x <= to; ++x) {
    const double r = r0 + (r1 - r0) * (x - from) / static_cast<double>(to - from);
    cv::circle(p, {x, 30}, static_cast<int>(std::lround(r)), cv::Scalar(0.9), cv::FILLED);
  }
  return p;
}

json::Value record_with_head(int hx, int hy, int span_from = 10, int span_to = 80) {
  return json::Value{{"found", true},
                     {"head", {hx, hy}},
                     {"contour", {{span_from, 25}, {span_to, 25}, {span_to, 35}, {span_from, 35}}},
                     {"head_source", "raw_neural"}};
}

TEST(LarvaPlateHead, EndWindow) {
  EXPECT_EQ(end_window(20), 4);
  EXPECT_EQ(end_window(24), 4);
  EXPECT_EQ(end_window(69), 13);
  EXPECT_EQ(end_window(70), 14);
  EXPECT_EQ(end_window(500), 14);
}

TEST(LarvaPlateHead, ThickEndDecisions) {
  const cv::Mat p = tapered(15, 80, 6, 1.5);
  const std::array<double, 4> box{0, 0, 100, 60};
  json::Value thin_head = record_with_head(80, 30);
  thickness_head(p, box, thin_head);
  EXPECT_EQ(thin_head["thickness_decision"], "thick_end");
  EXPECT_LT(thin_head["head"][0].get<int>(), 30);
  EXPECT_GT(thin_head["thickness_head_shift_px"].get<double>(), 40.0);
  EXPECT_GT(thin_head["end_thickness_ratio"].get<double>(), 1.35);
  EXPECT_EQ(thin_head["end_radii_px"].size(), 2u);

  json::Value thick_head = record_with_head(16, 30);
  thickness_head(p, box, thick_head);
  EXPECT_EQ(thick_head["thickness_decision"], "neural_at_thick_end");
  EXPECT_EQ(thick_head["head"], json::Value::array({16, 30}));
  EXPECT_TRUE(thick_head.contains("distance_to_thin_end_px"));
  EXPECT_FALSE(thick_head.contains("thickness_head_shift_px"));

  json::Value even = record_with_head(80, 30);
  thickness_head(tapered(15, 80, 3, 3), box, even);
  EXPECT_EQ(even["thickness_decision"], "ambiguous");
  EXPECT_FALSE(even.contains("distance_to_thick_end_px"));

  // Stops before measuring: not found, a span under 28, a short path.
  json::Value lost{{"found", false}};
  EXPECT_EQ(thickness_head(p, box, lost), (json::Value{{"found", false}}));
  json::Value small = record_with_head(80, 30, 10, 37);  // span 27
  thickness_head(p, box, small);
  EXPECT_FALSE(small.contains("thickness_decision"));
  json::Value at28 = record_with_head(80, 30, 10, 38);  // span 28 is measured
  thickness_head(p, box, at28);
  EXPECT_TRUE(at28.contains("thickness_decision"));
  json::Value short_path = record_with_head(30, 30);
  thickness_head(tapered(25, 38, 3, 3), box, short_path);
  EXPECT_FALSE(short_path.contains("skeleton_length_px"));
}

TEST(LarvaPlateHead, DarkThickRescue) {
  const cv::Mat p = tapered(15, 80, 4, 4);
  const std::array<double, 4> box{0, 0, 100, 60};
  cv::Mat background(60, 100, CV_8U, cv::Scalar(200)), current = background.clone();
  cv::circle(current, {30, 30}, 3, cv::Scalar(120), cv::FILLED);  // dark where the body is thick
  json::Value row = record_with_head(78, 27);                     // on the body's thin rim, far from the dark blob
  thickness_head(p, box, row);
  ASSERT_EQ(row["thickness_decision"], "ambiguous");
  rescue_dark_thick_head(p, box, row, current, background);
  ASSERT_TRUE(row.contains("dark_blob_rescue"));
  EXPECT_EQ(row["head_before_dark_blob_rescue"], json::Value::array({78, 27}));
  EXPECT_LE(std::abs(row["head"][0].get<int>() - 30), 3);
  EXPECT_EQ(row["head_source"], "dark_thick_body_blob_unvalidated");
  EXPECT_EQ(row["thickness_decision"], "ambiguous");
  // Without a decision, or with a frame as bright as its background, nothing moves.
  json::Value undecided = record_with_head(78, 27);
  rescue_dark_thick_head(p, box, undecided, current, background);
  EXPECT_FALSE(undecided.contains("dark_blob_rescue"));
  json::Value bright = record_with_head(78, 27);
  thickness_head(p, box, bright);
  rescue_dark_thick_head(p, box, bright, background, background);
  EXPECT_FALSE(bright.contains("dark_blob_rescue"));
  // A head on a thick part of the body stays.
  json::Value thick = record_with_head(78, 30);
  thickness_head(p, box, thick);
  rescue_dark_thick_head(p, box, thick, current, background);
  EXPECT_FALSE(thick.contains("dark_blob_rescue"));
}

// The body decode_well keeps is the one the head stages would label again:
// with it they change the record exactly as without, whatever the shape (two
// bodies with the larger labelled second, a box cut by the map's edge).
TEST(LarvaPlateHead, KeptBodyServesTheHeadStagesAsLabellingAgain) {
  struct Case {
    cv::Mat body;
    std::array<double, 4> box;
  };
  cv::Mat two = tapered(40, 90, 4, 4);
  cv::circle(two, {12, 12}, 5, cv::Scalar(0.9), cv::FILLED);  // labelled first, smaller
  const Case cases[] = {
      {tapered(15, 80, 6, 1.5), {0, 0, 100, 60}},
      {tapered(15, 80, 4, 4), {0, 0, 100, 60}},
      {two, {0, 0, 100, 60}},
      {tapered(2, 70, 5, 2), {-10, 5, 90, 70}},
  };
  cv::Mat background(60, 100, CV_8U, cv::Scalar(200)), current = background.clone();
  cv::circle(current, {30, 30}, 3, cv::Scalar(120), cv::FILLED);
  cv::circle(current, {60, 30}, 3, cv::Scalar(120), cv::FILLED);
  for (const Case& c : cases) {
    const cv::Mat flat(60, 100, CV_32F, cv::Scalar(0.01));
    cv::Mat head = flat.clone();
    head.at<float>(30, 78) = 0.9f;
    const ProbabilityPlanes planes{c.body, head, flat, flat};
    WellBody kept;
    const json::Value decoded = decode_well(planes, c.box, BODY_THRESHOLD, &kept);
    ASSERT_TRUE(decoded.at("found").get<bool>());
    ASSERT_GT(kept.count, 1);
    EXPECT_EQ(cv::countNonZero(kept.body), decoded.at("body_area_px").get<int>());
    for (const auto& [hx, hy] : {std::pair{78, 27}, std::pair{80, 30}, std::pair{16, 30}, std::pair{45, 31}}) {
      json::Value again = record_with_head(hx, hy, 10, 90), known = again;
      thickness_head(c.body, c.box, again);
      thickness_head(c.body, c.box, known, &kept);
      EXPECT_EQ(known, again) << hx << "," << hy;
      rescue_dark_thick_head(c.body, c.box, again, current, background);
      rescue_dark_thick_head(c.body, c.box, known, current, background, &kept);
      EXPECT_EQ(known, again) << hx << "," << hy;
    }
    EXPECT_FALSE(kept.radius.empty());  // taken once, kept for the next stage
  }
}

// The head is off the body exactly where the body dilated by a 5 x 5 square
// does not reach it: two pixels away is on, three is off, and the crop's
// edge adds nothing.
TEST(LarvaPlateHead, HeadOffBodyAsTheDilatedBody) {
  cv::Mat body(60, 100, CV_32F, cv::Scalar(0.01));
  cv::rectangle(body, cv::Rect(20, 20, 30, 6), cv::Scalar(0.9), cv::FILLED);
  cv::rectangle(body, cv::Rect(0, 50, 12, 10), cv::Scalar(0.9), cv::FILLED);  // a second body in the corner
  const cv::Mat flat(60, 100, CV_32F, cv::Scalar(0.01));
  const std::array<double, 4> box{0, 0, 100, 60};
  for (const auto& [hx, hy] : {std::pair{30, 22}, std::pair{51, 22}, std::pair{52, 22}, std::pair{53, 22},
                               std::pair{30, 27}, std::pair{30, 28}, std::pair{18, 18}, std::pair{17, 17},
                               std::pair{0, 0}, std::pair{99, 59}, std::pair{14, 48}}) {
    cv::Mat head = flat.clone();
    head.at<float>(hy, hx) = 0.9f;
    WellBody kept;
    const json::Value r = decode_well({body, head, flat, flat}, box, BODY_THRESHOLD, &kept);
    ASSERT_TRUE(r.at("found").get<bool>());
    cv::Mat near;
    cv::dilate(kept.body, near, cv::Mat::ones(5, 5, CV_8U));
    const auto& h = r.at("head");
    EXPECT_EQ(r.at("head_off_body").get<bool>(), near.at<std::uint8_t>(h.at(1).get<int>(), h.at(0).get<int>()) == 0)
        << hx << "," << hy;
  }
}

}  // namespace
}  // namespace zorvela::larva_plate
