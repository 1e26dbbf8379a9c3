// The every-frame heatmap decoder: pose measures, the nearest region point and
// the per-well results on hand-made network outputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/onnx_session.h"
#include "larva_plate_tracker/background.h"
#include "larva_plate_tracker/entry.h"
#include "larva_plate_tracker/fast_decoder.h"

namespace zorvela {
namespace {

using namespace larva_plate_tracker;

TEST(PlateTrackerFastDecoder, PoseFromPoints) {
  const struct {
    Points3 points;
    double heading, bend, length;
    const char* pose_class;
  } cases[] = {
      {{{{110, 100}, {100, 100}, {90, 100}}}, 0.0, 0.0, 20.0, "straight"},
      {{{{100, 110}, {100, 100}, {100, 90}}}, 90.0, 0.0, 20.0, "straight"},
      {{{{90, 100}, {100, 100}, {110, 100}}}, 180.0, 0.0, 20.0, "straight"},
      {{{{100, 100}, {100, 100}, {90, 100}}}, 0.0, 90.0, 10.0, "coiled"},    // head on the centre
      {{{{110, 100}, {100, 100}, {110, 100}}}, 0.0, 180.0, 20.0, "coiled"},  // folded back
      {{{{110, 100}, {100, 100}, {100, 110}}}, 0.0, 90.0, 20.0, "coiled"},
  };
  for (const auto& c : cases) {
    const auto pose = fast_pose_from_points(c.points);
    ASSERT_EQ(pose.keys(),
              (std::vector<std::string>{"heading_degrees", "bend_degrees", "body_axis_length_pixels", "pose_class"}));
    EXPECT_NEAR(pose.at("heading_degrees").as_double(), c.heading, 1e-9) << c.pose_class;
    EXPECT_NEAR(pose.at("bend_degrees").as_double(), c.bend, 1e-9) << c.pose_class;
    EXPECT_DOUBLE_EQ(pose.at("body_axis_length_pixels").as_double(), c.length);
    EXPECT_EQ(pose.at("pose_class").as_text(), c.pose_class);
  }
  // Both angles converted as degrees() does: x * 180 / pi differs in the last bit here.
  const auto oblique = fast_pose_from_points({{{72, 64}, {100, 100}, {77, 123}}});
  EXPECT_EQ(oblique.at("heading_degrees").as_double(), -127.87498365109822);
  EXPECT_EQ(oblique.at("bend_degrees").as_double(), 82.8749836510982);
  // The class edges: 25 is curved, 70 coiled, just below 25 straight.
  auto bent = [](double degrees) {
    const double a = (180.0 - degrees) * 3.14159265358979323846 / 180.0;
    return fast_pose_from_points(
        {{{1000, 0}, {0, 0}, {static_cast<float>(1000 * std::cos(a)), static_cast<float>(1000 * std::sin(a))}}});
  };
  EXPECT_EQ(bent(24.9).at("pose_class").as_text(), "straight");
  EXPECT_EQ(bent(25.2).at("pose_class").as_text(), "curved");
  EXPECT_EQ(bent(69.9).at("pose_class").as_text(), "curved");
  EXPECT_EQ(bent(70.2).at("pose_class").as_text(), "coiled");
}

TEST(PlateTrackerFastDecoder, NearestMaskPoint) {
  cv::Mat mask = cv::Mat::zeros(10, 10, CV_8U);
  mask.at<std::uint8_t>(4, 2) = 1;
  mask.at<std::uint8_t>(7, 7) = 1;
  mask.at<std::uint8_t>(9, 5) = 1;
  const struct {
    double x, y;
    float ex, ey;
  } cases[] = {{2.0, 4.0, 2, 4}, {2.5, 3.5, 2, 4}, {7.4, 6.6, 7, 7}, {30.0, 30.0, 7, 7}, {5.0, 8.0, 5, 9}};
  for (const auto& c : cases) {
    const auto p = nearest_mask_point(mask, c.x, c.y);
    EXPECT_EQ(p[0], c.ex) << c.x << "," << c.y;
    EXPECT_EQ(p[1], c.ey) << c.x << "," << c.y;
  }
  // Equal distances: the smaller row wins.
  cv::Mat pair = cv::Mat::zeros(10, 10, CV_8U);
  pair.at<std::uint8_t>(3, 5) = 1;
  pair.at<std::uint8_t>(7, 5) = 1;
  EXPECT_EQ(nearest_mask_point(pair, 5, 5), (std::array<float, 2>{5, 3}));
  EXPECT_EQ(nearest_mask_point(cv::Mat::zeros(10, 10, CV_8U), -3, 12), (std::array<float, 2>{0, 9}));
}

// Logits of one or more wells on a 192 pixel square: everything far below the
// body threshold until painted.
struct Output {
  explicit Output(int wells) {
    const int in[] = {wells, 3, 192, 192}, out[] = {wells, 5, 192, 192};
    inputs.create(4, in, CV_32F);
    inputs.setTo(0.0f);
    logits.create(4, out, CV_32F);
    logits.setTo(-10.0f);
  }
  cv::Mat at(cv::Mat& m, int well, int channel) {
    return cv::Mat(192, 192, CV_32F,
                   m.ptr<float>() + (static_cast<std::size_t>(well) * m.size[1] + channel) * 192 * 192);
  }
  void body(int well, const cv::Rect& r, float difference = 0.5f) {
    at(logits, well, 0)(r).setTo(3.0f);
    at(inputs, well, 2)(r).setTo(difference);
  }
  void peak(int well, int channel, int x, int y, float logit) { at(logits, well, channel).at<float>(y, x) = logit; }
  cv::Mat inputs, logits;
};

float p(float z) { return 1.0f / (1.0f + std::exp(-z)); }

TEST(PlateTrackerFastDecoder, WellResults) {
  Output o(5);
  // Well 0: nothing. Well 1: a 3-pixel speck. Well 2: a larva along row 96.
  o.body(1, {10, 10, 3, 1});
  o.body(2, {80, 95, 41, 3});
  o.peak(2, 2, 115, 96, 2.0f);
  o.peak(2, 3, 100, 96, 1.0f);
  o.peak(2, 4, 85, 96, -0.5f);
  // Well 3: all peaks at one pixel (implausible), with a hole the closing fills.
  o.body(3, {90, 90, 6, 6});
  o.at(o.logits, 3, 0).at<float>(92, 92) = -10.0f;
  o.peak(3, 2, 91, 91, 2.0f);
  o.peak(3, 3, 91, 91, 2.0f);
  o.peak(3, 4, 91, 91, 2.0f);
  // Well 4: two equal components: the later label wins.
  o.body(4, {20, 20, 5, 5});
  o.body(4, {120, 120, 5, 5});
  const auto results = fast_decode_logits(o.inputs, o.logits);
  ASSERT_EQ(results.size(), 5u);
  for (int i : {0, 1}) {
    EXPECT_EQ(results[i].keys(), (std::vector<std::string>{"found", "mask"})) << i;
    EXPECT_FALSE(results[i].at("found").as_bool());
    EXPECT_EQ(cv::countNonZero(results[i].at("mask").as_mat()), 0);
  }
  const auto& larva = results[2];
  EXPECT_EQ(larva.keys(), (std::vector<std::string>{"found", "mask", "keypoints_xy", "confidence", "presence_score",
                                                    "foreground_support", "head_tail_confidence", "head_tail_ambiguous",
                                                    "background_source", "orientation_source", "pose"}));
  EXPECT_TRUE(larva.at("found").as_bool());
  const cv::Mat k = larva.at("keypoints_xy").as_mat();
  ASSERT_EQ(k.type(), CV_32F);
  EXPECT_EQ(k.at<float>(0, 0), 115);
  EXPECT_EQ(k.at<float>(1, 0), 100);
  EXPECT_EQ(k.at<float>(2, 0), 85);
  EXPECT_EQ(k.at<float>(2, 1), 96);
  EXPECT_EQ(larva.at("confidence").as_double(), static_cast<double>(p(-0.5f)));
  EXPECT_DOUBLE_EQ(larva.at("head_tail_confidence").as_double(), p(2.0f));
  EXPECT_FALSE(larva.at("head_tail_ambiguous").as_bool());  // 0.377 is not below 0.25
  EXPECT_DOUBLE_EQ(larva.at("foreground_support").as_double(), 0.5);
  const double keypoint_peak = (static_cast<double>(p(2.0f)) + p(1.0f) + p(-0.5f)) / 3.0;
  EXPECT_NEAR(larva.at("presence_score").as_double(), keypoint_peak + 0.08 * (123.0 / 220.0) + 0.12 * 0.5, 1e-7);
  EXPECT_EQ(cv::countNonZero(larva.at("mask").as_mat()), 123);
  EXPECT_EQ(larva.at("mask").as_mat().at<std::uint8_t>(96, 100), 255);
  EXPECT_EQ(larva.at("pose").as_record().at("pose_class").as_text(), "straight");
  EXPECT_EQ(larva.at("background_source").as_text(), "local_temporal_background");

  const auto& folded = results[3];
  EXPECT_EQ(folded.size(), 11u);
  EXPECT_FALSE(folded.at("found").as_bool());
  EXPECT_EQ(folded.at("mask").as_mat().at<std::uint8_t>(92, 92), 255);  // the hole is closed
  EXPECT_EQ(folded.at("keypoints_xy").as_mat().at<float>(0, 0), 91);
  EXPECT_DOUBLE_EQ(folded.at("foreground_support").as_double(), 0.5 * 35 / 35);

  const cv::Mat chosen = results[4].at("mask").as_mat();
  EXPECT_EQ(chosen.at<std::uint8_t>(122, 122), 255);
  EXPECT_EQ(chosen.at<std::uint8_t>(22, 22), 0);
}

TEST(PlateTrackerFastDecoder, ComponentSizeAndPlausibilityEdges) {
  Output o(3);
  // A 4-pixel component is a candidate; its keypoints all sit on it.
  o.body(0, {50, 50, 2, 2});
  // A low peak (confidence 0.05) makes a long body implausible.
  o.body(1, {60, 96, 60, 1});
  o.peak(1, 2, 118, 96, std::log(0.05f / 0.95f));
  o.peak(1, 3, 90, 96, 3.0f);
  o.peak(1, 4, 61, 96, 3.0f);
  // Ambiguity: a confidence just below 0.25.
  o.body(2, {60, 96, 60, 1});
  o.peak(2, 2, 118, 96, std::log(0.2499f / 0.7501f));
  o.peak(2, 3, 90, 96, 3.0f);
  o.peak(2, 4, 61, 96, 3.0f);
  const auto results = fast_decode_logits(o.inputs, o.logits);
  EXPECT_EQ(results[0].size(), 11u);
  EXPECT_FALSE(results[0].at("found").as_bool());  // one pixel long: too short
  EXPECT_FALSE(results[1].at("found").as_bool());
  EXPECT_NEAR(results[1].at("confidence").as_double(), 0.05, 1e-6);
  EXPECT_TRUE(results[2].at("found").as_bool());
  EXPECT_TRUE(results[2].at("head_tail_ambiguous").as_bool());
}

TEST(PlateTrackerFastDecoder, BodyThresholdAndUnreadableHeadChannel) {
  Output o(3);
  // Either side of the body threshold 0.55 (logit 0.2007).
  o.at(o.logits, 0, 0)(cv::Rect(40, 96, 2, 2)).setTo(0.201f);
  o.at(o.logits, 0, 0)(cv::Rect(42, 96, 2, 2)).setTo(0.2f);
  // Well 1 has a body on the corner whose head channel peaks there; well 2 a
  // larva whose head channel is NaN, so its head search finds no value and
  // ends on the corner, off its own body.
  o.body(1, {0, 0, 40, 2});
  o.peak(1, 2, 0, 0, 2.0f);
  o.body(2, {80, 95, 41, 3});
  o.at(o.logits, 2, 2)(cv::Rect(80, 95, 41, 3)).setTo(std::numeric_limits<float>::quiet_NaN());
  o.peak(2, 3, 100, 96, 1.0f);
  o.peak(2, 4, 85, 96, 1.0f);
  const auto results = fast_decode_logits(o.inputs, o.logits);
  const cv::Mat edge = results[0].at("mask").as_mat();
  EXPECT_EQ(cv::countNonZero(edge), 4);
  EXPECT_EQ(edge.at<std::uint8_t>(96, 41), 255);
  EXPECT_EQ(edge.at<std::uint8_t>(96, 42), 0);
  const cv::Mat k = results[2].at("keypoints_xy").as_mat();
  EXPECT_EQ(k.at<float>(0, 0), 80);  // the body point nearest the corner
  EXPECT_EQ(k.at<float>(0, 1), 95);
  // The corner's own logit, not the neighbouring well's peak.
  EXPECT_EQ(results[2].at("confidence").as_double(), static_cast<double>(p(-10.0f)));
}

// The body test on every kind of logit, at every place of a row whose width
// is no multiple of the vector width: exactly the logits whose logistic
// reaches the body threshold 0.55 (logit 0.2007) are body, NaN and -inf
// never, +inf always.
TEST(PlateTrackerFastDecoder, BodyTestOnEveryKindOfLogit) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float on[] = {1.0f, 0.25f, 7.0f, inf, 0.5f, 0.201f, 0.99f, 30.0f};
  const float off[] = {-1.0f, 0.2f, nan, -inf, -0.5f, -30.0f, 0.0f, -1.01f};
  const int s = 37;
  const int in[] = {1, 3, s, s}, out[] = {1, 5, s, s};
  cv::Mat inputs(4, in, CV_32F, cv::Scalar(0)), logits(4, out, CV_32F, cv::Scalar(-10));
  cv::Mat body(s, s, CV_32F, logits.ptr<float>());
  const cv::Rect larva(3, 10, 31, 4);
  cv::Mat expected(s, s, CV_8U, cv::Scalar(0));
  expected(larva).setTo(255);
  int k = 0;
  for (int y = 0; y < s; ++y)
    for (int x = 0; x < s; ++x, ++k) body.at<float>(y, x) = expected.at<std::uint8_t>(y, x) ? on[k % 8] : off[k % 8];
  const auto results = fast_decode_logits(inputs, logits);
  ASSERT_EQ(results.size(), 1u);
  const cv::Mat mask = results[0].at("mask").as_mat();
  EXPECT_EQ(cv::countNonZero(mask != expected), 0);
}

}  // namespace
}  // namespace zorvela

namespace zorvela {
namespace {

using namespace larva_plate_tracker;

// Each well's input written as the network reads it (fast_decode_crops)
// gives the records of the whole batch written first (make_inputs, then
// fast_decode_batch) on the shipped network: a larva in one well, a speck in
// another, an empty third; the contrasts kept are the batch's third plane.
// With the options the run gives the fast decoder's session (the places it
// never reads left unwritten), on a second frame whose buffers hold the
// first frame's values, too.
TEST(PlateTrackerFastDecoder, CropsWrittenAsTheNetworkReadsThemGiveTheBatchsRecords) {
  const std::string model = std::string(ZORVELA_TEST_SOURCE_DIR) + "/models/detectors/zorvela-fry-plate-pose-v17.onnx";
  onnx::SessionOptions plain;
  plain.intra_op_num_threads = 2;
  const auto whole = onnx::InferenceSession::from_file(model, plain, {});
  onnx::SessionOptions left = plain;
  left.unread_output_channels = {1};
  left.gated_output_channels = {2, 3, 4};
  left.output_gate_channel = 0;
  left.output_gate_at_least = FAST_BODY_LOGIT_FLOOR;
  left.unread_output_unwritten = true;
  std::vector<cv::Mat> current, background;
  for (int w = 0; w < 3; ++w) {
    background.emplace_back(INPUT_SIZE, INPUT_SIZE, CV_8U, cv::Scalar(190 + 5 * w));
    current.push_back(background.back().clone());
  }
  cv::ellipse(current[0], {96, 90}, {14, 4}, 30.0, 0, 360, cv::Scalar(70), cv::FILLED);
  cv::circle(current[0], {106, 84}, 5, cv::Scalar(50), cv::FILLED);
  cv::circle(current[1], {40, 150}, 2, cv::Scalar(120), cv::FILLED);
  // The first frame: the larva elsewhere in every well.
  std::vector<cv::Mat> before;
  for (int w = 0; w < 3; ++w) {
    before.push_back(background[static_cast<std::size_t>(w)].clone());
    cv::ellipse(before.back(), {50 + 30 * w, 140}, {16, 5}, -20.0, 0, 360, cv::Scalar(60), cv::FILLED);
  }
  cv::Mat batch;
  make_inputs(current, background, batch);
  const auto want = fast_decode_batch(*whole, batch);
  EXPECT_TRUE(want[0].at("found").as_bool());
  for (const auto& [name, options, frames] :
       {std::tuple{"every place written", plain, 1}, std::tuple{"unread places unwritten", left, 2}}) {
    SCOPED_TRACE(name);
    const auto session = onnx::InferenceSession::from_file(model, options, {});
    cv::Mat contrasts;
    std::vector<larva_pose::Record> got;
    for (int f = 0; f < frames; ++f)
      got = fast_decode_crops(*session, f + 1 == frames ? current : before, background, contrasts);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(contrasts.size[0], 3);
    ASSERT_EQ(contrasts.size[1], 1);
    const std::size_t plane = static_cast<std::size_t>(INPUT_SIZE) * INPUT_SIZE;
    for (int w = 0; w < 3; ++w)
      EXPECT_EQ(std::memcmp(contrasts.ptr<float>() + w * plane, batch.ptr<float>() + (3 * w + 2) * plane,
                            plane * sizeof(float)),
                0)
          << w;
    for (std::size_t w = 0; w < got.size(); ++w) {
      SCOPED_TRACE("well " + std::to_string(w));
      ASSERT_EQ(got[w].keys(), want[w].keys());
      EXPECT_EQ(got[w].at("found").as_bool(), want[w].at("found").as_bool());
      const cv::Mat& a = got[w].at("mask").as_mat();
      const cv::Mat& b = want[w].at("mask").as_mat();
      ASSERT_EQ(a.total() * a.elemSize(), b.total() * b.elemSize());
      EXPECT_EQ(std::memcmp(a.data, b.data, a.total() * a.elemSize()), 0);
      if (!want[w].at("found").as_bool()) continue;
      const cv::Mat& k = got[w].at("keypoints_xy").as_mat();
      const cv::Mat& l = want[w].at("keypoints_xy").as_mat();
      EXPECT_EQ(std::memcmp(k.data, l.data, k.total() * k.elemSize()), 0);
      for (const char* key : {"confidence", "presence_score", "foreground_support", "head_tail_confidence"})
        EXPECT_EQ(got[w].at(key).as_double(), want[w].at(key).as_double()) << key;
    }
  }
}

}  // namespace
}  // namespace zorvela
