// The network input planes and the dark-component area.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/onnx_session.h"
#include "larva_plate_runtime/canvas.h"
#include "larva_plate_runtime/inference.h"
#include "larva_plate_runtime/network_input.h"
#include "testing/support.h"

namespace zorvela::larva_plate {
namespace {

float at(const cv::Mat& input, int plane, int y, int x) { return input.ptr<float>(0, plane)[y * input.size[3] + x]; }

TEST(LarvaPlateInput, Planes) {
  cv::Mat current(4, 6, CV_8U, cv::Scalar(255)), background(4, 6, CV_8U, cv::Scalar(255)),
      arena = cv::Mat::zeros(4, 6, CV_8U);
  current.at<std::uint8_t>(0, 0) = 0;       // black on white
  current.at<std::uint8_t>(1, 1) = 245;     // 10 darker
  background.at<std::uint8_t>(2, 2) = 200;  // brighter than its background
  arena.at<std::uint8_t>(3, 3) = 255;
  const cv::Mat in = make_input(current, background, arena);
  ASSERT_EQ(in.dims, 4);
  EXPECT_EQ(in.size[0], 1);
  EXPECT_EQ(in.size[1], 4);
  EXPECT_EQ(in.size[2], 4);
  EXPECT_EQ(in.size[3], 6);
  EXPECT_EQ(at(in, 1, 0, 0), -1.0f);
  EXPECT_EQ(at(in, 2, 0, 0), 1.0f);
  EXPECT_NEAR(at(in, 1, 1, 1), -0.098, 1e-3);
  EXPECT_NEAR(at(in, 2, 1, 1), 0.157, 1e-3);
  EXPECT_GT(at(in, 1, 2, 2), 0.0f);
  EXPECT_GT(at(in, 2, 2, 2), 0.0f);
  EXPECT_EQ(at(in, 0, 3, 5), 1.0f);  // 255 * r is exactly 1
  EXPECT_EQ(at(in, 3, 3, 3), 1.0f);
  EXPECT_EQ(at(in, 3, 0, 1), 0.0f);
  EXPECT_EQ(at(in, 1, 3, 5), 0.0f);  // outside the wells the planes still carry the frame
  EXPECT_EQ(at(in, 0, 1, 1), 245.0f * (1.0f / 255.0f));

  cv::Mat nan_background(4, 6, CV_32F, cv::Scalar(100));
  nan_background.at<float>(2, 3) = std::nanf("");
  try {
    make_input(current, nan_background, arena);
    ADD_FAILURE() << "accepted";
  } catch (const NonFiniteInput& e) {
    EXPECT_STREQ(e.what(), "Nonfinite fry plate input");
  }
}

// 8-bit frames go straight into the planes, many pixels at a time; every
// value (all 256 x 256 pairs of frame and background bytes, at widths that
// leave a tail of one pixel or none) is the one the float path gives.
TEST(LarvaPlateInput, BytesGiveTheFloatPathsPlanes) {
  for (const int width : {256, 257, 15}) {
    cv::Mat current(256, width, CV_8U), background(256, width, CV_8U), arena(256, width, CV_8U);
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < width; ++x) {
        current.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(y);
        background.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(x % 256);
        arena.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * 7 + y) % 256);
      }
    cv::Mat c32, b32, a32;
    current.convertTo(c32, CV_32F);
    background.convertTo(b32, CV_32F);
    arena.convertTo(a32, CV_32F);
    const cv::Mat bytes = make_input(current, background, arena).clone();
    const cv::Mat floats = make_input(c32, b32, a32);
    ASSERT_EQ(bytes.total(), floats.total());
    EXPECT_EQ(std::memcmp(bytes.ptr(), floats.ptr(), bytes.total() * sizeof(float)), 0) << width;
    // The second frame reuses the first one's buffer only once it is let go.
    const cv::Mat held = make_input(current, background, arena);
    const cv::Mat next = make_input(background, current, arena);
    EXPECT_NE(held.ptr(), next.ptr());
    EXPECT_EQ(std::memcmp(held.ptr(), floats.ptr(), held.total() * sizeof(float)), 0) << width;
    const auto same_as_floats = [](const cv::Mat& c, const cv::Mat& b, const cv::Mat& a) {
      cv::Mat c32, b32, a32;
      c.convertTo(c32, CV_32F);
      b.convertTo(b32, CV_32F);
      a.convertTo(a32, CV_32F);
      const cv::Mat expected = make_input(c32, b32, a32);
      const cv::Mat got = make_input(c, b, a);
      return std::memcmp(got.ptr(), expected.ptr(), got.total() * sizeof(float)) == 0;
    };
    EXPECT_TRUE(same_as_floats(background, current, arena)) << width;
    // Frames of one arena, then of another, then of one changed in a single
    // place, in the same buffer: each has its own arena's plane.
    cv::Mat other = 255 - arena, touched = arena.clone();
    touched.at<std::uint8_t>(255, width - 1) ^= 1;
    for (const cv::Mat* a : {&arena, &arena, &other, &arena, &touched, &arena})
      EXPECT_TRUE(same_as_floats(current, background, *a)) << width;
    // A view into a larger arena (rows not one after another) reads as the same bytes.
    cv::Mat wide(256, width + 3, CV_8U, cv::Scalar(9));
    arena.copyTo(wide.colRange(1, width + 1));
    EXPECT_TRUE(same_as_floats(current, background, wide.colRange(1, width + 1))) << width;
    EXPECT_TRUE(same_as_floats(current, background, arena)) << width;
  }
}

// The planes' 2 x 2 means written straight from the bytes are those of
// make_input's planes summed in the window's order (every pair of frame and
// background bytes, widths with and without a tail past the vectors), and
// the plate network run on them gives its outputs on the whole planes, bit
// for bit.
TEST(LarvaPlateInput, WindowMeansGiveTheNetworkThePlanesOutputs) {
  for (const int width : {512, 34, 2}) {
    cv::Mat current(512, width, CV_8U), background(512, width, CV_8U), arena(512, width, CV_8U);
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < width; ++x) {
        current.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(y / 2);
        background.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x + y % 2 * 37) % 256);
        arena.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>((x * 7 + y) % 256);
      }
    const cv::Mat planes = make_input(current, background, arena).clone();
    const int rows = 256, cols = width / 2;
    std::vector<float> want(static_cast<std::size_t>(4) * rows * cols), got(want.size(), -7.f);
    for (int k = 0; k < 4; ++k)
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
          volatile float sum = 0.f;
          for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) sum = sum + at(planes, k, 2 * y + dy, 2 * x + dx);
          want[(static_cast<std::size_t>(k) * rows + y) * cols + x] = sum * 0.25f;
        }
    write_input_means(current, background, arena, got.data());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << width;
  }
  const cv::Mat odd(4, 5, CV_8U, cv::Scalar(1));
  std::vector<float> out(16);
  EXPECT_THROW(write_input_means(odd, odd, odd, out.data()), std::invalid_argument);

  onnx::SessionOptions options;
  options.intra_op_num_threads = 1;
  auto session = onnx::InferenceSession::from_file(
      testing::runtime_local_dir() + "/detectors/zorvela-fry-plate-pose-v57.onnx", options, {});
  ASSERT_EQ(session->input_pool(), (std::pair<int, int>{2, 2}));
  cv::Mat current(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8U), background(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8U),
      arena(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8U, cv::Scalar(0));
  cv::RNG rng(57);
  rng.fill(background, cv::RNG::UNIFORM, 150, 220);
  current = background.clone();
  cv::circle(arena, {480, 320}, 300, cv::Scalar(255), -1);
  for (int k = 0; k < 12; ++k)
    cv::ellipse(current, {rng.uniform(200, 760), rng.uniform(100, 540)}, {14, 4}, rng.uniform(0, 180), 0, 360,
                cv::Scalar(40), -1);
  const std::string name = session->get_inputs().at(0).name;
  const cv::Mat whole = session->run(name, make_input(current, background, arena))[0].clone();
  const cv::Mat means = run_on_frame(*session, name, NetworkFrame{current, background, arena})[0];
  ASSERT_EQ(means.total(), whole.total());
  EXPECT_EQ(std::memcmp(means.ptr(), whole.ptr(), whole.total() * sizeof(float)), 0);
}

TEST(LarvaPlateInput, DarkComponentArea) {
  cv::Mat background(40, 60, CV_8U, cv::Scalar(120));
  cv::Mat current = background.clone();
  const std::array<double, 4> box{10, 10, 50, 30};
  EXPECT_EQ(dark_component_area(current, background, box), 0);
  current(cv::Rect(12, 12, 5, 5)).setTo(113);  // 7 darker: not dark
  EXPECT_EQ(dark_component_area(current, background, box), 0);
  current.at<std::uint8_t>(20, 20) = 112;  // exactly 8 darker
  EXPECT_EQ(dark_component_area(current, background, box), 1);
  current.at<std::uint8_t>(21, 21) = 0;  // touching at a corner
  EXPECT_EQ(dark_component_area(current, background, box), 2);
  current(cv::Rect(30, 12, 6, 5)).setTo(50);   // 30 pixels
  current(cv::Rect(30, 20, 12, 5)).setTo(50);  // 60 pixels
  EXPECT_EQ(dark_component_area(current, background, box), 60);
  current(cv::Rect(0, 0, 10, 40)).setTo(0);  // left of the box, joined to nothing inside
  current(cv::Rect(8, 25, 4, 2)).setTo(0);   // a region crossing the box edge counts its inside part
  EXPECT_EQ(dark_component_area(current, background, box), 60);
  EXPECT_EQ(dark_component_area(current, background, {10.9, 10.9, 50.9, 30.9}), 60);
}

}  // namespace
}  // namespace zorvela::larva_plate
