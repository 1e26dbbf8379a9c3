// Heads carried by optical flow between two canvas frames, and the on-body test.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "larva_plate_runtime/flow.h"

namespace zorvela::larva_plate {
namespace {

cv::Mat texture(int seed) {
  cv::Mat noise(640, 960, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(noise, noise, {0, 0}, 2.0);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  return noise;
}

cv::Mat shifted(const cv::Mat& image, double dx, double dy) {
  cv::Mat out;
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

TEST(LarvaPlateFlow, CarriedHeadsAndRefusals) {
  const cv::Mat previous = texture(3);
  const cv::Mat current = shifted(previous, 3, 2);
  const std::vector<Box> boxes = {{50, 50, 200, 200}, {250, 50, 400, 200}, {450, 50, 502, 200}, {650, 50, 800, 200}};
  const std::vector<Head> heads = {std::array<double, 2>{100, 100}, std::nullopt, std::array<double, 2>{500, 100},
                                   std::array<double, 2>{700, 120}};
  const Propagation p = propagate(previous, current, heads, boxes);
  ASSERT_EQ(p.flowed.size(), 4u);
  ASSERT_TRUE(p.flowed[0]);
  EXPECT_NEAR((*p.flowed[0])[0], 103, 0.2);
  EXPECT_NEAR((*p.flowed[0])[1], 102, 0.2);
  EXPECT_LE(*p.errors[0], 0.5);
  EXPECT_FALSE(p.flowed[1]);
  EXPECT_FALSE(p.errors[1]);
  EXPECT_FALSE(p.flowed[2]) << "carried past the right edge of its box";
  EXPECT_FALSE(p.errors[2]);
  EXPECT_TRUE(p.flowed[3]);

  // A jump beyond 20 pixels, and a blank frame the backward pass cannot track in.
  for (const cv::Mat& next : {shifted(previous, 24, 0), cv::Mat(640, 960, CV_8UC1, cv::Scalar(128))}) {
    const Propagation lost = propagate(previous, next, {std::array<double, 2>{100, 100}}, {{0, 0, 960, 640}});
    EXPECT_FALSE(lost.flowed[0]);
    EXPECT_FALSE(lost.errors[0]);
  }
  EXPECT_TRUE(propagate(previous, current, {}, {}).flowed.empty());
  const Propagation none = propagate(previous, current, {std::nullopt, std::nullopt}, {});
  EXPECT_EQ(none.flowed.size(), 2u);
  EXPECT_FALSE(none.flowed[0] || none.flowed[1]);
}

// Heads across a 960 x 640 frame, near its borders and corners too, each
// searched over the whole frame.
std::pair<std::vector<Head>, std::vector<Box>> heads_over_the_frame() {
  std::vector<Head> heads;
  std::vector<Box> boxes;
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{
           {100, 100}, {2, 3}, {957.5, 637.2}, {480.25, 1}, {0, 320}, {333.3, 444.4}, {900, 20}, {50, 600}}) {
    heads.push_back(std::array<double, 2>{x, y});
    boxes.push_back({0, 0, 960, 640});
  }
  return {heads, boxes};
}

// Each frame's pyramid built once gives the very answers of the flow over
// the frames themselves: sub-pixel and whole shifts, heads near the borders
// (where the pyramid's border matters), lost heads, and a blank frame.
TEST(LarvaPlateFlow, PyramidsGiveTheFramesAnswers) {
  const cv::Mat previous = texture(5);
  auto [heads, boxes] = heads_over_the_frame();
  heads.push_back(std::nullopt);
  boxes.push_back({0, 0, 10, 10});
  for (const auto& next : {shifted(previous, 3, 2), shifted(previous, -1.37, 0.61), shifted(previous, 7.5, -6.25),
                           shifted(previous, 24, 0), cv::Mat(640, 960, CV_8UC1, cv::Scalar(128))}) {
    const Propagation frames = propagate(previous, next, heads, boxes);
    const Propagation pyramids = propagate(flow_pyramid(previous), flow_pyramid(next), heads, boxes);
    ASSERT_EQ(pyramids.flowed.size(), frames.flowed.size());
    for (std::size_t i = 0; i < heads.size(); ++i) {
      EXPECT_EQ(pyramids.flowed[i], frames.flowed[i]) << i;  // exact, not near
      EXPECT_EQ(pyramids.errors[i], frames.errors[i]) << i;
    }
  }
}

// Each level and its gradients with the border the flow reads around them.
cv::Mat bordered(const cv::Mat& level) {
  cv::Mat whole = level;
  whole.adjustROI(15, 15, 15, 15);
  return whole;
}

// A slot's pyramid is built over the buffers of one built from another
// frame: the same pyramid, borders included, as one built afresh.
TEST(LarvaPlateFlow, PyramidOverAnEarlierOnesBuffersEqualsAFreshOne) {
  FlowPyramid reused = flow_pyramid(texture(9));
  const void* first = reused.at(0).datastart;
  for (const auto& frame : {texture(11), cv::Mat(640, 960, CV_8UC1, cv::Scalar(0)), texture(13)}) {
    flow_pyramid_into(frame, reused);
    const FlowPyramid fresh = flow_pyramid(frame);
    ASSERT_EQ(reused.size(), fresh.size());
    EXPECT_EQ(reused.at(0).datastart, first);
    for (std::size_t k = 0; k < fresh.size(); ++k) {
      const cv::Mat a = bordered(reused[k]), b = bordered(fresh[k]);
      ASSERT_EQ(a.size(), b.size()) << k;
      ASSERT_EQ(a.type(), b.type()) << k;
      EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << k;
    }
  }
}

// The run follows the wells' heads in parts side by side: each head's flow
// is its own, exactly the same whichever other heads are followed with it.
TEST(LarvaPlateFlow, EachHeadFollowedAloneOrInPartsGivesTheWholeSetsAnswer) {
  const cv::Mat previous = texture(7);
  auto [heads, boxes] = heads_over_the_frame();
  heads.insert(heads.begin() + 3, std::nullopt);
  boxes.insert(boxes.begin() + 3, Box{0, 0, 10, 10});
  const std::size_t n = heads.size();
  for (const auto& next : {shifted(previous, 3, 2), shifted(previous, -1.37, 0.61), shifted(previous, 24, 0),
                           cv::Mat(640, 960, CV_8UC1, cv::Scalar(128))}) {
    const FlowPyramid a = flow_pyramid(previous), b = flow_pyramid(next);
    const Propagation whole = propagate(a, b, heads, boxes);
    for (const std::size_t split : {std::size_t{0}, std::size_t{1}, n / 2, n - 1}) {
      SCOPED_TRACE(split);
      std::vector<Head> low(n), high(n);
      for (std::size_t i = 0; i < n; ++i) (i < split ? low : high)[i] = heads[i];
      const Propagation first = propagate(a, b, low, boxes), second = propagate(a, b, high, boxes);
      for (std::size_t i = 0; i < n; ++i) {
        const Propagation& part = i < split ? first : second;
        const Propagation& other = i < split ? second : first;
        EXPECT_EQ(part.flowed[i], whole.flowed[i]) << i;  // exact, not near
        EXPECT_EQ(part.errors[i], whole.errors[i]) << i;
        EXPECT_FALSE(other.flowed[i]) << i;
      }
    }
  }
}

TEST(LarvaPlateFlow, PointOnBody) {
  const json::Value row{{"found", true}, {"contour", {{10, 10}, {20, 10}, {20, 20}, {10, 20}}}};
  struct Case {
    Head point;
    bool on;
  };
  const Case cases[] = {{std::array<double, 2>{15, 15}, true},
                        {std::array<double, 2>{20, 15}, true},
                        {std::array<double, 2>{23, 15}, true},
                        {std::array<double, 2>{23.01, 15}, false},
                        {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(point_on_body(c.point, row), c.on);
  EXPECT_TRUE(point_on_body(std::array<double, 2>{25, 15}, row, 5.0));
  EXPECT_FALSE(point_on_body(std::array<double, 2>{15, 15},
                             json::Value{{"found", false}, {"contour", {{10, 10}, {20, 10}, {20, 20}}}}));
}

}  // namespace
}  // namespace zorvela::larva_plate

namespace zorvela::larva_plate {
namespace {

// The run's pyramid (its own gradients' pass) is OpenCV's, byte for byte,
// every level and border: frames of the canvas's size and odd ones, small
// ones (fewer levels), noise over the whole byte range, flat frames, and a
// frame that is a part of a larger picture.
TEST(LarvaPlateFlow, PyramidIsOpenCvsByteForByte) {
  cv::RNG rng(5);
  std::vector<cv::Mat> frames;
  for (const cv::Size size : {cv::Size(960, 640), cv::Size(201, 97), cv::Size(33, 40), cv::Size(17, 17)}) {
    cv::Mat noise(size, CV_8UC1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    frames.push_back(noise);
    frames.push_back(cv::Mat(size, CV_8UC1, cv::Scalar(255)));
  }
  frames.push_back(texture(3));
  cv::Mat larger(700, 1000, CV_8UC1);
  rng.fill(larger, cv::RNG::UNIFORM, 0, 256);
  frames.push_back(larger(cv::Rect(20, 30, 960, 640)));
  frames.push_back(larger(cv::Rect(0, 0, 960, 640)));
  for (const cv::Mat& frame : frames) {
    SCOPED_TRACE(::testing::Message() << frame.size() << (frame.isSubmatrix() ? " part" : ""));
    std::vector<cv::Mat> expected;
    cv::buildOpticalFlowPyramid(frame, expected, cv::Size(15, 15), 2, true);
    const FlowPyramid got = flow_pyramid(frame);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      const cv::Mat a = bordered(got[k]), b = bordered(expected[k]);
      ASSERT_EQ(a.size(), b.size()) << k;
      ASSERT_EQ(a.type(), b.type()) << k;
      EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << k;
    }
  }
}

}  // namespace
}  // namespace zorvela::larva_plate
