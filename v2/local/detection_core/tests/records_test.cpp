#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include "detection_core/detector.h"

namespace dc = zorvela::detection_core;

namespace {

struct Letterbox {
  int width, height, size;
  double scale;
  int pad_x, pad_y, resized_width, resized_height;
};

}  // namespace

TEST(Letterbox, Geometry) {
  const Letterbox cases[] = {
      {512, 512, 512, 1.0, 0, 0, 512, 512},   {1280, 720, 512, 0.4, 0, 112, 512, 288},
      {640, 480, 512, 0.8, 0, 64, 512, 384},  {200, 100, 512, 2.56, 0, 128, 512, 256},
      {512, 300, 512, 1.0, 0, 106, 512, 300}, {8, 5, 4, 0.5, 0, 1, 4, 2},
      {100, 33, 64, 0.64, 0, 21, 64, 21},     {10000, 1, 512, 0.0512, 0, 255, 512, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    cv::Mat image(c.height, c.width, CV_8UC3, cv::Scalar(10, 20, 30));
    std::vector<float> out(3 * c.size * c.size);
    auto g = dc::prepare_image(image, c.size, out.data());
    EXPECT_DOUBLE_EQ(g.scale, c.scale);
    EXPECT_EQ(g.pad_x, c.pad_x);
    EXPECT_EQ(g.pad_y, c.pad_y);
    EXPECT_EQ(g.resized_width, c.resized_width);
    EXPECT_EQ(g.resized_height, c.resized_height);
  }
}

TEST(Letterbox, TensorValuesMatchCanvasOverTwoFiftyFive) {
  // Black frame: grey padding rows, zero image rows.
  cv::Mat black(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  std::vector<float> out(3 * 512 * 512, -1.0f);
  dc::prepare_image(black, 512, out.data());
  const float grey = 114.0f / 255.0f;
  for (int c = 0; c < 3; ++c) {
    const float* p = out.data() + c * 512 * 512;
    EXPECT_EQ(p[0], grey);
    EXPECT_EQ(p[111 * 512 + 7], grey);
    EXPECT_EQ(p[112 * 512], 0.0f);
    EXPECT_EQ(p[399 * 512 + 511], 0.0f);
    EXPECT_EQ(p[400 * 512], grey);
    EXPECT_EQ(p[511 * 512 + 511], grey);
  }
  // Pure blue in BGR order: R plane 0, B plane 1.
  cv::Mat blue(720, 1280, CV_8UC3, cv::Scalar(255, 0, 0));
  dc::prepare_image(blue, 512, out.data());
  EXPECT_EQ(out[200 * 512 + 10], 0.0f);
  EXPECT_EQ(out[2 * 512 * 512 + 200 * 512 + 10], 1.0f);

  // Bit for bit: rgb canvas converted to float and divided by 255, channel first.
  cv::Mat noise(300, 512, CV_8UC3);
  cv::randu(noise, 0, 256);
  dc::prepare_image(noise, 512, out.data());
  cv::Mat canvas(512, 512, CV_8UC3, cv::Scalar(114, 114, 114));
  cv::Mat resized;
  cv::resize(noise, resized, cv::Size(512, 300), 0, 0, cv::INTER_LINEAR);
  resized.copyTo(canvas(cv::Rect(0, 106, 512, 300)));
  cv::Mat rgb;
  cv::cvtColor(canvas, rgb, cv::COLOR_BGR2RGB);
  for (int y = 0; y < 512; y += 37) {
    for (int x = 0; x < 512; x += 41) {
      for (int c = 0; c < 3; ++c) {
        float expected = static_cast<float>(rgb.at<cv::Vec3b>(y, x)[c]) / 255.0f;
        ASSERT_EQ(out[c * 512 * 512 + y * 512 + x], expected) << y << "," << x << "," << c;
      }
    }
  }
}

TEST(Records, ResultsAndOverlap) {
  auto empty = dc::make_result({}, {});
  EXPECT_TRUE(empty.boxes.xywh.empty() && empty.boxes.conf.empty() && empty.boxes.fishness.empty() &&
              empty.boxes.sources.empty());
  auto one = dc::make_result({{10, 20, 4, 6}}, {0.9f}, {std::nullopt}, {"global"});
  ASSERT_EQ(one.boxes.fishness.size(), 1u);
  EXPECT_TRUE(std::isnan(one.boxes.fishness[0]));
  EXPECT_TRUE(dc::make_result({{10, 20, 4, 6}}, {0.9f}).boxes.fishness.empty());

  EXPECT_DOUBLE_EQ(dc::iou({0, 0, 10, 10}, {0, 0, 10, 10}), 1.0);
  EXPECT_DOUBLE_EQ(dc::iou({0, 0, 10, 10}, {5, 0, 15, 10}), 50.0 / 150.0);
  EXPECT_DOUBLE_EQ(dc::iou({0, 0, 10, 10}, {10, 0, 20, 10}), 0.0);
  EXPECT_DOUBLE_EQ(dc::iou({0, 0, 0, 0}, {0, 0, 0, 0}), 0.0);
  EXPECT_DOUBLE_EQ(dc::iou({10, 0, 0, 10}, {0, 0, 10, 10}), 0.0);  // inverted box has no area
}

namespace {
struct Maps {
  int h, w;
  std::vector<float> heat, offset, size;
  Maps(int h_, int w_, float logit)
      : h(h_), w(w_), heat(h_ * w_, logit), offset(2 * h_ * w_, 0.5f), size(2 * h_ * w_, 2.0f) {}
  void set(int y, int x, float logit) { heat[y * w + x] = logit; }
  std::vector<dc::ScoredBox> decode(double conf, int max, double nms = 0.5) {
    return dc::decode_zfd1(heat.data(), offset.data(), size.data(), h, w, conf, max, 4, nms);
  }
};
}  // namespace

TEST(DecodeZfd1, PeaksThresholdAndSuppression) {
  Maps m(32, 32, -10.0f);
  m.set(10, 20, 2.0f);
  m.offset[10 * 32 + 20] = 0.5f;
  m.offset[32 * 32 + 10 * 32 + 20] = 0.5f;
  m.size[10 * 32 + 20] = 2.0f;
  m.size[32 * 32 + 10 * 32 + 20] = 3.0f;
  auto one = m.decode(0.5, 5);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0].score, 1.0 / (1.0 + std::exp(-2.0)), 1e-6);
  EXPECT_EQ(one[0].box, (dc::Box{78, 36, 86, 48}));

  // Clamped logits tie at 1.0; two equal neighbours both pass the peak test and one is suppressed.
  Maps t(16, 16, -10.0f);
  t.set(4, 4, 40.0f);
  t.set(4, 5, 30.0f);
  std::fill(t.size.begin(), t.size.end(), 8.0f);  // boxes of 32 px, centres 4 px apart
  auto tied = t.decode(0.5, 5);
  ASSERT_EQ(tied.size(), 1u);
  EXPECT_EQ(tied[0].score, 1.0);

  // A score equal to the threshold passes; none above it gives nothing.
  Maps e(8, 8, -10.0f);
  e.set(3, 3, 0.0f);
  EXPECT_EQ(e.decode(0.5, 3).size(), 1u);
  EXPECT_TRUE(e.decode(0.51, 3).empty());

  // max_detections 1: the best of separated peaks.
  Maps s(32, 32, -10.0f);
  s.set(2, 2, 1.0f);
  s.set(20, 20, 3.0f);
  auto best = s.decode(0.1, 1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_NEAR(best[0].score, 1.0 / (1.0 + std::exp(-3.0)), 1e-6);

  // Separated peaks both survive, in descending order.
  auto both = s.decode(0.1, 5);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_GT(both[0].score, both[1].score);

  // Overlap exactly at the threshold suppresses: two peaks one cell apart with
  // boxes 8 wide overlap by 1/3.
  Maps o(16, 16, -10.0f);
  o.set(5, 5, 3.0f);
  o.set(5, 7, 2.0f);
  for (int i = 0; i < 16 * 16; ++i) o.size[i] = 4.0f;  // 16 px wide boxes, centres 8 px apart: iou 1/3
  EXPECT_EQ(o.decode(0.1, 5, 1.0 / 3.0).size(), 1u);
  EXPECT_EQ(o.decode(0.1, 5, 0.34).size(), 2u);
}

namespace {

// Every cell scored, its 3 x 3 maximum by dilation, the best cells sorted,
// suppressed by overlap: the decoding written out plainly.
std::vector<dc::ScoredBox> decode_every_cell(const Maps& m, double conf, int max, double nms) {
  const int cells = m.h * m.w;
  cv::Mat scores(m.h, m.w, CV_32F);
  float* s = scores.ptr<float>();
  for (int i = 0; i < cells; ++i) s[i] = 1.0f / (1.0f + std::exp(-std::min(std::max(m.heat[i], -30.0f), 30.0f)));
  cv::Mat most;
  cv::dilate(scores, most, cv::Mat::ones(3, 3, CV_8U));
  for (int i = 0; i < cells; ++i)
    if (!(s[i] >= most.ptr<float>()[i])) s[i] = 0.0f;
  const int count = std::min(4 * max, cells);
  std::vector<int> order(cells);
  for (int i = 0; i < cells; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return s[a] > s[b]; });
  std::vector<dc::ScoredBox> kept;
  for (int k = 0; k < count && static_cast<int>(kept.size()) < max; ++k) {
    const int i = order[k];
    if (static_cast<double>(s[i]) < conf) continue;
    const double cx = (i % m.w + static_cast<double>(m.offset[i])) * 4,
                 cy = (i / m.w + static_cast<double>(m.offset[cells + i])) * 4;
    const double w = static_cast<double>(m.size[i]) * 4, h = static_cast<double>(m.size[cells + i]) * 4;
    const dc::Box box{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
    if (std::all_of(kept.begin(), kept.end(), [&](const dc::ScoredBox& k) { return dc::iou(box, k.box) < nms; }))
      kept.push_back({box, static_cast<double>(s[i])});
  }
  return kept;
}

}  // namespace

// The decoder scores only the cells that can pass the confidence; on maps
// with crowded and tied peaks, saturated and non-finite logits, at
// confidences from none to all but certain, it finds what scoring every cell
// finds, bit for bit.
TEST(DecodeZfd1, SameAsScoringEveryCell) {
  cv::RNG rng(7);
  struct Map {
    const char* what;
    int h, w;
  };
  const Map maps[] = {{"background with peaks", 128, 128},
                      {"crowded", 32, 48},
                      {"plateaus", 16, 16},
                      {"saturated", 24, 24},
                      {"non-finite", 20, 20},
                      {"one row", 1, 40}};
  const double confidences[] = {-1.0, 0.0, 1e-9, 0.15, 0.5, 0.731, 0.99, 0.9995, 1.0};
  for (const auto& map : maps) {
    for (int round = 0; round < 4; ++round) {
      Maps m(map.h, map.w, -8.0f);
      for (auto& v : m.heat) v = static_cast<float>(rng.uniform(-12.0, -2.0));
      const std::string what = map.what;
      const int peaks = what == "crowded" ? map.h * map.w / 3 : 12;
      for (int p = 0; p < peaks; ++p) {
        const int y = rng.uniform(0, map.h), x = rng.uniform(0, map.w);
        float v = static_cast<float>(rng.uniform(-3.0, 6.0));
        if (what == "saturated") v = static_cast<float>(rng.uniform(29.0, 45.0));
        m.set(y, x, v);
        if (what == "plateaus" && x + 1 < map.w) m.set(y, x + 1, v);  // equal neighbours
      }
      if (what == "non-finite") {
        m.set(3, 3, std::numeric_limits<float>::infinity());
        m.set(9, 9, -std::numeric_limits<float>::infinity());
        if (round % 2) m.set(15, 2, std::numeric_limits<float>::quiet_NaN());
      }
      for (auto& v : m.offset) v = static_cast<float>(rng.uniform(0.0, 1.0));
      for (auto& v : m.size) v = static_cast<float>(rng.uniform(0.5, 6.0));
      for (const double conf : confidences) {
        for (const int max : {1, 5, 40}) {
          SCOPED_TRACE(what + ", round " + std::to_string(round) + ", confidence " + std::to_string(conf) +
                       ", at most " + std::to_string(max));
          const auto got = m.decode(conf, max, 0.4);
          const auto want = decode_every_cell(m, conf, max, 0.4);
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].box, want[k].box);
            EXPECT_EQ(got[k].score, want[k].score);
          }
        }
      }
    }
  }
}

TEST(TileWindows, CoverTheFrame) {
  auto w = dc::tile_windows(1920, 1080, 512, 0.3);
  ASSERT_EQ(w.size(), 15u);
  EXPECT_EQ(w[0], (dc::Window{0, 0, 512, 512}));
  EXPECT_EQ(w[1], (dc::Window{358, 0, 870, 512}));
  EXPECT_EQ(w[4], (dc::Window{1408, 0, 1920, 512}));
  EXPECT_EQ(w[5], (dc::Window{0, 358, 512, 870}));
  EXPECT_EQ(w[14], (dc::Window{1408, 568, 1920, 1080}));
  auto hd = dc::tile_windows(1280, 720, 512, 0.3);
  ASSERT_EQ(hd.size(), 8u);
  EXPECT_EQ(hd[3][0], 768);
  EXPECT_EQ(hd[4][1], 208);
  EXPECT_EQ(dc::tile_windows(1024, 1024, 512, 0.5).size(), 9u);
  auto flat = dc::tile_windows(1000, 512, 512, 0.0);
  ASSERT_EQ(flat.size(), 2u);
  EXPECT_EQ(flat[1][0], 488);
  auto small = dc::tile_windows(400, 300, 512, 0.3);
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(small[0], (dc::Window{0, 0, 400, 300}));
  auto tie = dc::tile_windows(7, 5, 5, 0.5);  // stride 2.5 rounds to 2
  ASSERT_EQ(tie.size(), 2u);
  EXPECT_EQ(tie[1][0], 2);
}

// Large frames are shrunk in stripes side by side; the bytes must be those of
// one cv::resize, for ratios that stripe and for ratios that fall back.
TEST(Letterbox, StripedShrinkingGivesOneResizesBytes) {
  struct Shrink {
    int width, height, out_width, out_height, interpolation;
  };
  const Shrink cases[] = {
      {2304, 2304, 512, 512, cv::INTER_AREA}, {3712, 3712, 512, 512, cv::INTER_AREA},
      {1920, 1080, 512, 288, cv::INTER_AREA}, {1280, 720, 512, 288, cv::INTER_AREA},
      {2048, 2048, 512, 512, cv::INTER_AREA}, {1000, 777, 512, 398, cv::INTER_AREA},
      {640, 100, 512, 80, cv::INTER_AREA},    {300, 200, 512, 341, cv::INTER_LINEAR},
  };
  cv::RNG rng(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    cv::Mat image(c.height, c.width, CV_8UC3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::Mat expected, got;
    cv::resize(image, expected, cv::Size(c.out_width, c.out_height), 0, 0, c.interpolation);
    cv::Mat wide(c.height, c.width + 16, CV_8UC3, cv::Scalar::all(0));
    image.copyTo(wide.colRange(8, 8 + c.width));
    for (const bool on_helpers : {false, true}) {
      SCOPED_TRACE(on_helpers ? "on the stripe helpers" : "in an OpenCV loop");
      dc::resize_in_stripes(image, got, c.out_width, c.out_height, c.interpolation, on_helpers);
      ASSERT_EQ(got.size(), expected.size());
      EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
      // A view into a larger frame (a tile's stride) shrinks the same way.
      dc::resize_in_stripes(wide.colRange(8, 8 + c.width), got, c.out_width, c.out_height, c.interpolation, on_helpers);
      EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
    }
    // Stripes of 8 rows one by one, the last first (as threads may take
    // them): each gives its rows of one resize, or there are none and the
    // output stays as it was.
    cv::Mat striped;
    const dc::ResizeStripes stripes(image, striped, c.out_width, c.out_height, c.interpolation, 8);
    const bool should_stripe = c.interpolation == cv::INTER_AREA && (8 * c.height) % c.out_height == 0;
    EXPECT_EQ(stripes.count() > 0, should_stripe);
    if (stripes.count() == 0) {
      EXPECT_TRUE(striped.empty());
      continue;
    }
    EXPECT_EQ(stripes.count(), (c.out_height + 7) / 8);
    for (int i = stripes.count() - 1; i >= 0; --i) stripes.run(i);
    ASSERT_EQ(striped.size(), expected.size());
    EXPECT_EQ(cv::norm(striped, expected, cv::NORM_INF), 0.0);
  }
}

// The area shrink gives cv::resize's bytes: ratios that are not whole
// numbers on either side or both, whole-number ratios (OpenCV's own path),
// outputs down to one pixel, flat images at both ends of the byte range
// (sums just over 255 clamp), smooth content, a view into a wider frame and
// into a part of a larger output, and random sizes.
TEST(Letterbox, AreaShrinkGivesCvResizesBytes) {
  struct Case {
    int width, height, out_width, out_height;
    int content;  // 0 noise, 1 smooth, 2 all 255, 3 all 0
  };
  std::vector<Case> cases = {
      {2304, 2304, 512, 512, 0}, {2304, 72, 512, 16, 0},    {2304, 2304, 512, 512, 1}, {1920, 1080, 512, 288, 1},
      {1000, 777, 512, 398, 0},  {640, 100, 512, 80, 0},    {641, 479, 640, 300, 0},   {300, 641, 299, 640, 0},
      {97, 89, 1, 1, 0},         {97, 89, 3, 2, 1},         {2048, 2048, 512, 512, 0}, {2048, 1000, 512, 333, 0},
      {1155, 1155, 512, 512, 2}, {1155, 1155, 512, 512, 3}, {5, 5, 5, 5, 0},           {7, 3, 2, 3, 0},
  };
  cv::RNG rng(11);
  for (int k = 0; k < 40; ++k) {
    const int w = 2 + rng.uniform(0, 600), h = 2 + rng.uniform(0, 600);
    cases.push_back({w, h, 1 + rng.uniform(0, w), 1 + rng.uniform(0, h), k % 2});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " to " + std::to_string(c.out_width) + "x" +
                 std::to_string(c.out_height) + " content " + std::to_string(c.content));
    cv::Mat image(c.height, c.width, CV_8UC3);
    if (c.content < 2) {
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      if (c.content == 1) cv::GaussianBlur(image, image, cv::Size(9, 9), 3);
    } else {
      image.setTo(cv::Scalar::all(c.content == 2 ? 255 : 0));
    }
    const cv::Size size(c.out_width, c.out_height);
    cv::Mat expected, got;
    cv::resize(image, expected, size, 0, 0, cv::INTER_AREA);
    dc::area_shrink(image, got, c.out_width, c.out_height);
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_EQ(got.type(), expected.type());
    EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
    cv::Mat wide(c.height, c.width + 5, CV_8UC3, cv::Scalar::all(7));
    image.copyTo(wide.colRange(3, 3 + c.width));
    cv::Mat canvas(c.out_height + 2, c.out_width + 4, CV_8UC3, cv::Scalar::all(9));
    cv::Mat inside = canvas(cv::Rect(2, 1, c.out_width, c.out_height));
    dc::area_shrink(wide.colRange(3, 3 + c.width), inside, c.out_width, c.out_height);
    EXPECT_EQ(cv::norm(inside, expected, cv::NORM_INF), 0.0);
    // Nothing outside the part written.
    cv::Mat border = canvas.clone();
    border(cv::Rect(2, 1, c.out_width, c.out_height)).setTo(cv::Scalar::all(9));
    EXPECT_EQ(cv::countNonZero(border.reshape(1) != 9), 0);
  }
}

// The next view to write skips views still shrinking for the first one
// ready after them, which moves up; the views it passes keep their order one
// place later, and the views already handed out stay where they are.
TEST(ViewOrder, TheNextViewIsTheFirstReadyOneAndTheRestKeepTheirOrder) {
  struct Case {
    const char* name;
    std::vector<int> order;
    int from;
    std::vector<int> shrinking;  // views not ready
    int expected;
    std::vector<int> after;
  };
  const std::vector<Case> cases = {
      {"ready at the head", {4, 0, 1, 2}, 1, {}, 0, {4, 0, 1, 2}},
      {"head shrinking", {4, 0, 1, 2}, 1, {0}, 1, {4, 1, 0, 2}},
      {"two shrinking in a row", {3, 0, 5, 1, 2}, 1, {0, 5}, 1, {3, 1, 0, 5, 2}},
      {"a shrinking view after the head stays put", {0, 1, 5, 2}, 0, {5}, 0, {0, 1, 5, 2}},
      {"nothing else left", {1, 2, 0}, 2, {0}, 0, {1, 2, 0}},
      {"only shrinking views left", {1, 0, 5}, 1, {0, 5}, 0, {1, 0, 5}},
      {"the last one ready", {0, 5, 6, 7}, 0, {0, 5, 6}, 7, {7, 0, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> order = c.order;
    const std::function<bool(int)> ready = [&](int v) {
      return std::find(c.shrinking.begin(), c.shrinking.end(), v) == c.shrinking.end();
    };
    EXPECT_EQ(dc::take_next_ready(order, c.from, ready), c.expected);
    EXPECT_EQ(order, c.after);
  }
}

// Detectors on several threads shrink their frames at once (a tracker's
// workers): the stripes' helpers serve one call at a time and the others run
// on their own threads, every call with one resize's bytes.
TEST(Letterbox, StripedShrinkingFromManyThreadsAtOnce) {
  constexpr int kThreads = 6, kRounds = 12;
  std::vector<cv::Mat> images(kThreads), expected(kThreads);
  cv::RNG rng(9);
  for (int t = 0; t < kThreads; ++t) {
    images[t].create(480 + 96 * t, 640 + 128 * t, CV_8UC3);
    rng.fill(images[t], cv::RNG::UNIFORM, 0, 256);
    cv::resize(images[t], expected[t], cv::Size(512, 384), 0, 0, cv::INTER_AREA);
  }
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      cv::Mat got;
      for (int round = 0; round < kRounds; ++round) {
        dc::resize_in_stripes(images[t], got, 512, 384, cv::INTER_AREA, true);
        if (got.size() != expected[t].size() || cv::norm(got, expected[t], cv::NORM_INF) != 0.0) ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Calls one right after another on the helpers, each with a picture and a
// size of its own: a helper that comes late for one call finds its stripes
// taken and never writes the next call's output with the last one's rows.
TEST(Letterbox, StripedShrinkingCallAfterCall) {
  cv::RNG rng(13);
  std::vector<cv::Mat> images, expected;
  for (int k = 0; k < 4; ++k) {
    images.emplace_back(480 + 240 * (k % 2), 640 + 320 * (k / 2), CV_8UC3);
    rng.fill(images.back(), cv::RNG::UNIFORM, 0, 256);
    expected.emplace_back();
    cv::resize(images.back(), expected.back(), cv::Size(512, 384), 0, 0, cv::INTER_AREA);
  }
  int wrong = 0;
  cv::Mat got;
  for (int call = 0; call < 200; ++call) {
    const std::size_t k = static_cast<std::size_t>(call) % images.size();
    dc::resize_in_stripes(images[k], got, 512, 384, cv::INTER_AREA, true);
    if (got.size() != expected[k].size() || cv::norm(got, expected[k], cv::NORM_INF) != 0.0) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// A process forked after a detector shrank a frame (a worker started by
// Python's multiprocessing) has none of the stripes' helpers: its own
// shrinking still ends, with the same bytes.
TEST(Letterbox, StripedShrinkingInAForkedChild) {
  cv::Mat image(720, 960, CV_8UC3), expected, got;
  cv::RNG(11).fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::resize(image, expected, cv::Size(512, 384), 0, 0, cv::INTER_AREA);
  dc::resize_in_stripes(image, got, 512, 384, cv::INTER_AREA, true);  // the helpers start here
  ASSERT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);  // a child waiting on helpers it does not have ends here
    cv::Mat mine;
    dc::resize_in_stripes(image, mine, 512, 384, cv::INTER_AREA, true);
    ::_exit(mine.size() == expected.size() && cv::norm(mine, expected, cv::NORM_INF) == 0.0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every value of a view written into the batch, for views whose rows hold a
// whole number of 16-pixel runs, a few left over or fewer than 16, whole
// images and views into a bigger frame (rows apart by more than their width),
// unscaled and letterboxed: the channel's byte over 255, channel first, RGB.
TEST(Letterbox, EveryValueOfAViewIsItsByteOverTwoFiftyFive) {
  struct Case {
    int width, height, size;
    bool view;
  };
  const Case cases[] = {{64, 64, 64, false}, {64, 64, 64, true}, {17, 17, 17, true}, {15, 15, 15, false},
                        {1, 1, 1, true},     {33, 33, 33, true}, {40, 20, 64, true}, {31, 64, 64, false}};
  cv::Mat frame(200, 300, CV_8UC3);
  cv::randu(frame, 0, 256);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.view ? " view" : ""));
    cv::Mat image =
        c.view ? frame(cv::Rect(7, 11, c.width, c.height)) : frame(cv::Rect(0, 0, c.width, c.height)).clone();
    std::vector<float> out(3 * c.size * c.size, -1.0f);
    const dc::Geometry g = dc::prepare_image(image, c.size, out.data());
    cv::Mat canvas(c.size, c.size, CV_8UC3, cv::Scalar(114, 114, 114));
    cv::Mat resized = image;
    if (g.resized_width != image.cols || g.resized_height != image.rows)
      cv::resize(image, resized, cv::Size(g.resized_width, g.resized_height), 0, 0,
                 g.scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    resized.copyTo(canvas(cv::Rect(g.pad_x, g.pad_y, g.resized_width, g.resized_height)));
    int wrong = 0;
    for (int y = 0; y < c.size; ++y)
      for (int x = 0; x < c.size; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const float want = static_cast<float>(canvas.at<cv::Vec3b>(y, x)[2 - ch]) / 255.0f;
          if (std::memcmp(&out[(static_cast<std::size_t>(ch) * c.size + y) * c.size + x], &want, sizeof want) != 0)
            ++wrong;
        }
    EXPECT_EQ(wrong, 0);
  }
}
