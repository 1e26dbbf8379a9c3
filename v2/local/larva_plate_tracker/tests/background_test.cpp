// Sample indices, the quantile background against NumPy, and the well batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "larva_plate_tracker/background.h"
#include "larva_plate_tracker/entry.h"
#include "testing/support.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;

// n must not exceed the size of v, as the end iterator is not checked.
std::vector<std::int64_t> head(const std::vector<std::int64_t>& v, std::size_t n) { return {v.begin(), v.begin() + n}; }

TEST(PlateTrackerBackground, SampleIndices) {
  // The ends are 2% and 98% of total - 1, rounded half to even: for 126 these are 2.5 and 122.5,
  // so 2 and 122.
  const struct {
    std::int64_t total, low, high;
  } global[] = {{1, 0, 0}, {2, 0, 1}, {10, 0, 9}, {26, 0, 24}, {76, 2, 74}, {126, 2, 122}, {1000, 20, 979}};
  for (const auto& c : global) {
    const auto v = global_indices(c.total);
    ASSERT_EQ(v.size(), 41u);
    EXPECT_EQ(v.front(), c.low) << c.total;
    EXPECT_EQ(v.back(), c.high) << c.total;
  }
  // Between the ends the steps are even and cut down to whole frames: (979 - 20) / 40 is 23.975,
  // so the third index is 67.95, taken as 67.
  EXPECT_EQ(head(global_indices(1000), 6), (std::vector<std::int64_t>{20, 43, 67, 91, 115, 139}));
  // Steps of 0.05 from 0 to 2 give twenty 0s, twenty 1s and a single 2 at the end.
  const auto three = global_indices(3);
  EXPECT_EQ(std::count(three.begin(), three.end(), 0), 20);
  EXPECT_EQ(std::count(three.begin(), three.end(), 1), 20);
  // The window is 30 seconds either way, 750 frames at 25 fps. Around frame 100 it is cut at 0 and
  // ends at 850; around 5000 it starts at 4250.
  EXPECT_EQ(head(indices_around(100, 1000, 25.0), 5), (std::vector<std::int64_t>{0, 21, 42, 63, 85}));
  EXPECT_EQ(indices_around(100, 1000, 25.0).back(), 850);
  EXPECT_EQ(head(indices_around(5000, 20000, 25.0), 5), (std::vector<std::int64_t>{4250, 4287, 4325, 4362, 4400}));
  // Here 30 seconds is half a frame, which rounds to even, so to 0, and every sample is frame 7
  // itself. At 0.0167 fps it is 0.501, which rounds to one frame either way.
  const auto still = indices_around(7, 20, 1.0 / 60.0);
  EXPECT_TRUE(std::all_of(still.begin(), still.end(), [](std::int64_t i) { return i == 7; }));
  const auto narrow = indices_around(7, 20, 0.0167);
  EXPECT_EQ(narrow.front(), 6);
  EXPECT_EQ(narrow.back(), 8);
}

// A video held in memory, made from grey frames. Reading the frame at index broken fails; the
// default -1 breaks none. The list must not be empty, since width and height come from its first
// frame.
class Frames : public larva_plate::VideoReader {
 public:
  explicit Frames(std::vector<cv::Mat> f, std::int64_t broken = -1) : f_(std::move(f)), broken_(broken) {}
  // Seeking past the last frame still succeeds; it is the read after it that fails.
  bool seek(std::int64_t i) override { return (pos_ = i) >= 0; }
  bool read(cv::Mat& bgr) override {
    // A failed read leaves the position where it was, so reading again without a seek fails again.
    if (pos_ == broken_ || pos_ < 0 || pos_ >= static_cast<std::int64_t>(f_.size())) return false;
    cv::cvtColor(f_[static_cast<std::size_t>(pos_++)], bgr, cv::COLOR_GRAY2BGR);
    return true;
  }
  double frame_count() const override { return static_cast<double>(f_.size()); }
  double fps() const override { return 25.0; }
  double width() const override { return f_[0].cols; }
  double height() const override { return f_[0].rows; }

 private:
  std::vector<cv::Mat> f_;
  std::int64_t pos_ = 0, broken_;
};

// count random grey frames of rows x cols.
std::vector<cv::Mat> random_frames(std::uint64_t seed, int count, int rows, int cols) {
  cv::RNG rng(seed);
  std::vector<cv::Mat> frames;
  for (int i = 0; i < count; ++i) {
    // A new Mat for each frame, because push_back copies only the header: one Mat shared by the
    // loop would leave every entry showing the last fill.
    cv::Mat f(rows, cols, CV_8U);
    // The upper bound is exclusive, so values run from 0 to 255.
    rng.fill(f, cv::RNG::UNIFORM, 0, 256);
    frames.push_back(f);
  }
  return frames;
}

// Frames of several shapes, and sample counts whose quantile lies between two ranks and on one.
TEST(PlateTrackerBackground, QuantileMatchesNumpy) {
  const struct { int rows, cols, distinct; } cases[] = {{3, 4, 10}, {97, 13, 10}, {70, 9, 41}};
  for (const auto& c : cases) {
    const std::vector<cv::Mat> frames = random_frames(4 + c.rows, c.distinct, c.rows, c.cols);
    const int pixels = c.rows * c.cols;
    // The stack holds each frame once, though the indices below repeat them. With 10 frames the
    // 0.85 quantile is at rank 0.85 * 9 = 7.65, between two ranks; with 41 it is at rank 34
    // exactly.
    std::string stack = "[";
    for (const auto& f : frames) {
      stack += "[";
      for (int k = 0; k < pixels; ++k) stack += std::to_string(f.data[k]) + ",";
      stack += "],";
    }
    stack += "]";
    Frames reader(frames);
    std::vector<std::int64_t> indices(41);
    // For 10 frames, index 0 comes five times and the others four; the result matches only if
    // repeats carry no extra weight.
    for (int k = 0; k < 41; ++k) indices[k] = k % c.distinct;
    const cv::Mat bg = sample_background(reader, indices);
    // astype cuts the fraction off, so a quantile of 200.65 must come out as 200, not 201.
    const std::string want = testing::python_print("__import__('numpy').quantile(__import__('numpy').array(" + stack +
                                                   ", float), 0.85, axis=0).astype('uint8').ravel().tolist()");
    ASSERT_TRUE(bg.isContinuous());
    std::string got = "[";
    for (int k = 0; k < pixels; ++k) got += (k ? ", " : "") + std::to_string(bg.data[k]);
    EXPECT_EQ(got + "]", want) << c.rows << " x " << c.cols << ", " << c.distinct << " frames";
  }
  const std::vector<cv::Mat> frames = random_frames(4, 3, 3, 4);
  // Three indices but only two different frames, which is too few.
  Frames two({frames[0], frames[1]});
  EXPECT_EQ(testing::failure_of([&] { sample_background(two, {0, 1, 1}); }), "fry_plate_background_frames_unavailable");
  // Three different frames are asked for, but frame 1 cannot be read, so two are left and the same
  // failure is expected.
  Frames holed({frames[0], frames[1], frames[2]}, 1);
  EXPECT_EQ(testing::failure_of([&] {
              sample_background(holed, {0, 1, 2});
            }),
            "fry_plate_background_frames_unavailable");
}

TEST(PlateTrackerBackground, WellBatchChannels) {
  const std::vector<Well> wells = {{"a", "a", std::nullopt, std::nullopt, 100, 100, 40, 192, "circle"},
                                   {"b", "b", std::nullopt, std::nullopt, 300, 100, 40, 192, "circle"}};
  // The clone gives the background its own pixels, so the two setTo calls below do not overwrite
  // each other.
  cv::Mat current(200, 400, CV_8U, cv::Scalar(128)), background = current.clone();
  current(cv::Rect(200, 0, 200, 200)).setTo(230);  // the second well only
  background(cv::Rect(200, 0, 200, 200)).setTo(51);
  const cv::Mat batch = make_inputs(current, background, wells);
  ASSERT_EQ(std::vector<int>(batch.size.p, batch.size.p + 4), (std::vector<int>{2, 3, 192, 192}));
  const float* a = batch.ptr<float>();
  const std::size_t plane = 192 * 192;
  EXPECT_FLOAT_EQ(a[5], 128.0f / 255.0f);
  // Frame and background are equal in the first well, so both difference planes are 0.
  EXPECT_EQ(a[plane + 5], 0.0f);
  EXPECT_EQ(a[2 * plane + 5], 0.0f);
  const float* b = a + 3 * plane;
  // The difference is (230 - 51) / 255, about 0.70; times 2.5 and times 4 both pass 1 and are
  // capped there.
  EXPECT_EQ(b[plane + 5], 1.0f);
  EXPECT_EQ(b[2 * plane + 5], 1.0f);
}

// Every pair of frame and background grey levels, bit for bit against the
// planes' definition in float32 (the divisions by 255 exactly as written).
TEST(PlateTrackerBackground, WellBatchOfEveryGreyPairBitForBit) {
  std::vector<cv::Mat> current(2), background(2);
  for (int w = 0; w < 2; ++w) {
    current[w].create(192, 192, CV_8U);
    background[w].create(192, 192, CV_8U);
  }
  // Two crops hold 73728 pixels, enough for all 65536 pairs; the last 8192 repeat the first ones.
  // The low byte is the frame and the high byte the background: i = 300 gives 44 over 1.
  for (int i = 0; i < 2 * 192 * 192; ++i) {
    const int pair = i % 65536, w = i / (192 * 192), at = i % (192 * 192);
    current[w].data[at] = static_cast<std::uint8_t>(pair & 255);
    background[w].data[at] = static_cast<std::uint8_t>(pair >> 8);
  }
  cv::Mat batch;
  make_inputs(current, background, batch);
  const std::size_t plane = 192 * 192;
  for (int w = 0; w < 2; ++w)
    for (std::size_t at = 0; at < plane; ++at) {
      const float g = static_cast<float>(current[w].data[at]) / 255.0f;
      // Each level is divided before the subtraction; dividing the difference of the levels
      // instead can round to another last bit.
      const float d = g - static_cast<float>(background[w].data[at]) / 255.0f;
      const float s2 = d * 2.5f, a4 = std::fabs(d) * 4.0f;
      const float want[3] = {g, std::clamp(s2, -1.0f, 1.0f), std::min(a4, 1.0f)};
      const float* got = batch.ptr<float>() + static_cast<std::size_t>(w) * 3 * plane + at;
      // memcmp compares the bits, so it would also tell -0.0 from 0.0, which == does not.
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(std::memcmp(&got[c * plane], &want[c], sizeof(float)), 0)
            << w << ":" << at << " channel " << c << " " << got[c * plane] << " " << want[c];
    }
}

}  // namespace
}  // namespace zorvela
