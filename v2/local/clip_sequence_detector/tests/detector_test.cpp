// The temporal detector: records, input preparation, decoding, the presence
// gate, predict over a generated video, the batched path and the loader hook.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "clip_sequence_detector/clip_sequence_detector.h"
#include "clip_sequence_detector/frames.h"
#include "common/onnx_session.h"
#include "common/py_error.h"
#include "detection_core/detector.h"
#include "model_fixture.h"
#include "testing/support.h"

namespace csd = zorvela::clip_sequence_detector;
using clip_sequence_detector_test::TemporalModels;
using csd::Geometry;
using csd::Point;
using csd::TemporalFusionConfig;
using csd::ZezivoDuridazeRoziDetector;
using Value = zorvela::json::Value;

namespace {

// A 1 x C x H x W float map filled with value.
cv::Mat maps(int channels, int h, int w, float value = 0.0f) {
  // The layout matches a network output with a batch of one, which the decoder and the cell
  // accessor below both expect.
  const int dims[4] = {1, channels, h, w};
  cv::Mat m(4, dims, CV_32F);
  m.setTo(value);
  return m;
}
// Indexes the flat buffer as (c * H + y) * W + x. In a 2 x 20 x 30 map, channel 1 at y 5, x 10 is
// (20 + 5) * 30 + 10 = 760. There is no bounds check, and the batch index is taken as 0.
float& at(cv::Mat& m, int c, int y, int x) {
  return m.ptr<float>()[(static_cast<std::size_t>(c) * m.size[2] + y) * m.size[3] + x];
}

// The same seed and size give the same pixels, so two calls with the default seed show no motion
// between them. Tests that need a residual pass different seeds. The upper bound is exclusive, so
// values run from 30 to 54.
cv::Mat textured(int rows, int cols, int seed = 1) {
  cv::Mat frame(rows, cols, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(frame, cv::RNG::UNIFORM, 30, 55);
  return frame;
}

struct Blob {
  double x, y;
};
// Moves 26 px right and 9 px down per frame: t = 2 gives (142, 138), and t = 16, the last index
// used here, gives (506, 264), still inside 640 x 360.
Blob blob_at(int t) { return {90.0 + 26.0 * t, 120.0 + 9.0 * t}; }

// The background is identical for each t, so the bright ellipse is the one thing that moves. Its
// half axes are 15 and 10 px, the same figures the position checks use as tolerances.
cv::Mat blob_frame(int t, int rows = 360, int cols = 640) {
  cv::Mat frame = textured(rows, cols);
  const Blob b = blob_at(t);
  cv::ellipse(frame, cv::Point(static_cast<int>(b.x), static_cast<int>(b.y)), cv::Size(15, 10), 0, 0, 360,
              cv::Scalar(225, 230, 235), -1);
  return frame;
}

}  // namespace

// ---- records ----

TEST(TemporalRecords, DefaultsOverridesAndKeywordErrors) {
  // Comparing through JSON checks names, defaults and unset optionals in one equality, with null
  // standing for an unset optional.
  const Value defaults = csd::fusion_config_to_json(TemporalFusionConfig{});
  const Value expected = Value::parse(R"({"neural_weight":0.42,"motion_weight":0.22,"trajectory_weight":0.36,
    "neural_acceptance":0.035,"motion_only_acceptance":0.5,"minimum_fused_score":0.17,"background_alpha":0.012,
    "background_warmup_frames":3,"history_frames":10,"global_refresh_frames":20,"local_radius_fraction":0.11,
    "minimum_local_radius_px":42.0,"exclusion_radius_scale":1.35,"max_prediction_gap_frames":5,
    "acquisition_minimum_motion":0.0,"acquisition_consecutive_frames":1,"acquisition_radius_fraction":0.06,
    "acquisition_boundary_margin_fraction":0.0,"model_presence_threshold":0.0,
    "model_continuation_presence_threshold":null,"motion_presence_threshold":null,
    "motion_boundary_margin_fraction":0.0,"cold_start_neural_acceptance":1.1,"model_prior_enabled":true})");
  EXPECT_EQ(defaults, expected);
  EXPECT_EQ(csd::fusion_config_fields().size(), 24u);

  Value changed = csd::fusion_config_to_json(csd::fusion_config_from_json({{"history_frames", 4}}));
  EXPECT_EQ(changed["history_frames"], 4);
  // Putting the default back and comparing with the full record shows that the override touched no
  // other field.
  changed["history_frames"] = 10;
  EXPECT_EQ(changed, expected);

  try {
    csd::fusion_config_from_json({{"confidence_threshold", 0.3}});
    // Reached if the unknown key was accepted; without it a missing exception would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "TemporalFusionConfig.__init__() got an unexpected keyword argument 'confidence_threshold'");
  }
  auto gated = csd::fusion_config_from_json({{"model_presence_threshold", 0.6}});
  // The optional thresholds stay unset and do not take over the 0.6 given for the main one.
  EXPECT_FALSE(gated.model_continuation_presence_threshold);
  EXPECT_FALSE(gated.motion_presence_threshold);
}

TEST(TemporalRecords, ResultsPointsAndShapes) {
  auto empty = csd::make_result({}, {}, "mobile_temporal_v2");
  EXPECT_TRUE(empty.boxes.xywh.empty() && empty.boxes.conf.empty() && empty.boxes.fishness.empty() &&
              empty.boxes.sources.empty());
  auto one = csd::make_result({{320.5, 200.25, 40.0, 18.0}}, {0.8}, "mobile_temporal");
  ASSERT_EQ(one.boxes.xywh.size(), 1u);
  // These four values are exact in binary, so narrowing to float32 loses nothing. The confidence
  // 0.8 is not exact, hence its comparison with 0.8f.
  EXPECT_EQ(one.boxes.xywh[0], (std::array<float, 4>{320.5f, 200.25f, 40.0f, 18.0f}));
  EXPECT_EQ(one.boxes.conf, std::vector<float>{0.8f});
  EXPECT_TRUE(one.boxes.fishness.empty());
  EXPECT_EQ(one.boxes.sources, std::vector<std::string>{"mobile_temporal"});

  EXPECT_FALSE(csd::finite_point(std::nullopt));
  EXPECT_TRUE(csd::finite_point(Point{3.0, 4.0}));
  EXPECT_FALSE(csd::finite_point(Point{std::nan(""), 4.0}));
  EXPECT_FALSE(csd::finite_point(Point{3.0, -INFINITY}));
  EXPECT_EQ(csd::FishCandidate{}.source, "neural");
  EXPECT_EQ(csd::MODEL_SHAPES[0], std::make_pair(896, 320));
}

// ---- input preparation ----

TEST(TemporalPreparation, ChooseShapeTable) {
  struct Case {
    int w, h;
    std::pair<int, int> shape;
  };
  // Width over height decides: 1.78 takes the middle shape, 1.33 and 1.0 the narrowest, 2.37 and
  // 3.56 the widest. By plain difference 2.37 lies nearer to 704 / 352 = 2.0 than to 896 / 320 =
  // 2.8, yet the wide shape is expected, so a rule that subtracts ratios fails that row. A frame
  // without size gets the narrowest shape and no error.
  for (const Case& c : {Case{1920, 1080, {704, 352}}, Case{1280, 720, {704, 352}}, Case{640, 480, {640, 448}},
                        Case{1000, 1000, {640, 448}}, Case{0, 0, {640, 448}}, Case{2560, 1080, {896, 320}},
                        Case{3840, 1080, {896, 320}}}) {
    EXPECT_EQ(csd::choose_shape(c.w, c.h), c.shape) << c.w << "x" << c.h;
  }
}

TEST(TemporalPreparation, LetterboxTable) {
  struct Case {
    int cols, rows, w, h;
    double scale;
    int pad_x, pad_y, rw, rh;
  };
  // Rounding is what these rows pin down. In the first, the scale is the smaller of 704 / 1920 and
  // 352 / 1080, the width 625.8 becomes 626, and the padding is (704 - 626) / 2 = 39. In the
  // third, 43 spare columns give 21 on the left, so the odd one goes to the right. In the fourth,
  // 1249 * 0.5 = 624.5 goes to the even 624.
  const std::vector<Case> cases{
      {1920, 1080, 704, 352, 352.0 / 1080, 39, 0, 626, 352},
      {3840, 1080, 896, 320, 0.23333333333333334, 0, 34, 896, 252},
      {320, 240, 640, 448, 1.8666666666666667, 21, 0, 597, 448},
      {1249, 704, 704, 352, 0.5, 40, 0, 624, 352},
      {100, 449, 640, 448, 448.0 / 449, 270, 0, 100, 448},
  };
  for (const auto& c : cases) {
    cv::Mat frame(c.rows, c.cols, CV_8UC3, cv::Scalar(10, 20, 30));
    auto [canvas, g] = csd::prepare_image_shape(frame, c.w, c.h);
    // Exact equality is intended: the same scale maps detections back to the frame, so a float32
    // scale would shift them.
    EXPECT_EQ(g.scale, c.scale) << c.cols;
    EXPECT_EQ(g.pad_x, c.pad_x) << c.cols;
    EXPECT_EQ(g.pad_y, c.pad_y) << c.cols;
    EXPECT_EQ(g.resized_width, c.rw) << c.cols;
    EXPECT_EQ(g.resized_height, c.rh) << c.cols;
    EXPECT_EQ(canvas.size(), cv::Size(c.w, c.h));
    // The centre lies inside the resized picture in each row, and the frame is one flat colour, so
    // interpolation cannot alter this pixel.
    EXPECT_EQ(canvas.at<cv::Vec3b>(c.h / 2, c.w / 2), cv::Vec3b(30, 20, 10));  // red first
    // The second row pads above and below instead, so it has no left margin to look at.
    if (c.pad_x > 0) {
      EXPECT_EQ(canvas.at<cv::Vec3b>(0, 0), cv::Vec3b(114, 114, 114));
    }
  }
}

TEST(TemporalPreparation, ResidualInterpolationFollowsColumnsNotScale) {
  // 100 x 449 into 640 x 448: the frame shrinks (area), the residual keeps its width (bilinear).
  cv::Mat residual(449, 100, CV_8U);
  // Alternating rows make the two interpolations give different pixels; on a flat image they would
  // agree and the test would prove nothing.
  for (int r = 0; r < residual.rows; ++r) residual.row(r).setTo(r % 2 ? 200 : 0);
  Geometry g{448.0 / 449, 270, 0, 100, 448};
  cv::Mat canvas = csd::residual_canvas(residual, g, 640, 448);
  cv::Mat bilinear;
  cv::resize(residual, bilinear, cv::Size(100, 448), 0, 0, cv::INTER_LINEAR);
  // A zero maximum norm means each pixel in the picture area is equal.
  EXPECT_EQ(cv::norm(canvas(cv::Rect(270, 0, 100, 448)), bilinear, cv::NORM_INF), 0.0);
  // Outside the picture the residual is 0, meaning no motion, unlike the grey 114 of the colour
  // canvas.
  EXPECT_EQ(canvas.at<std::uint8_t>(0, 0), 0);
}

TEST(TemporalPreparation, PriorCanvas) {
  const Geometry g{352.0 / 1080, 39, 0, 626, 352};
  EXPECT_EQ(cv::countNonZero(csd::prior_canvas(std::nullopt, g, 704, 352, 50)), 0);
  // sigma 0.05 x the 1920 x 1080 diagonal: scaled 35.899, radius 108.
  const double sigma = 0.05 * std::hypot(1920.0, 1080.0);
  // Inverts the letterbox mapping, network = frame * scale + padding, so the spot lands on a whole
  // pixel and its peak can be read directly.
  const Point centre{(352.0 - 39) / g.scale, 176.0 / g.scale};  // maps to (352, 176)
  cv::Mat spot = csd::prior_canvas(centre, g, 704, 352, sigma);
  EXPECT_NEAR(spot.at<float>(176, 352), 1.0f, 1e-6);
  cv::Mat row = spot.row(176) > 0;
  // The Gaussian is still above zero at the window's edge, so counting nonzero pixels in the
  // centre row measures the cut-off, radius 108 on either side, not the shape of the curve.
  EXPECT_EQ(cv::countNonZero(row), 2 * 108 + 1);
  // A centre mapped into the padding still gets a spot; one beyond the network width none.
  EXPECT_GT(cv::countNonZero(csd::prior_canvas(Point{-100, 10}, g, 704, 352, sigma)), 0);
  // An x of -100 maps to about 6.4, within the 39 px of left padding. An x of -200 maps to about
  // -26, off the canvas, and gives nothing even though a radius of 108 would reach back in.
  EXPECT_EQ(cv::countNonZero(csd::prior_canvas(Point{-200, 10}, g, 704, 352, sigma)), 0);
  EXPECT_EQ(cv::countNonZero(csd::prior_canvas(Point{std::nan(""), 10}, g, 704, 352, sigma)), 0);
  // A small frame: the 8 px floor of sigma at scale 5.6 gives 44.8 and radius 134.
  cv::Mat small = csd::prior_canvas(Point{50, 40}, Geometry{5.6, 40, 0, 560, 448}, 640, 448, 8.0);
  // The centre maps to (50 * 5.6 + 40, 40 * 5.6) = (320, 224). The window spans columns 186 to
  // 454, so the canvas edge does not clip the count.
  EXPECT_EQ(cv::countNonZero(small.row(224) > 0), 2 * 134 + 1);
}

TEST_F(TemporalModels, PreparedInputsAndHistory) {
  ZezivoDuridazeRoziDetector detector(session(), std::nullopt);
  const cv::Mat f1 = textured(360, 640, 1);
  const cv::Mat f2 = textured(360, 640, 2);
  auto p1 = detector.prepare_one(f1);
  // The prepared record shares the caller's pixels, so a write into f1 would also show in
  // p1.frame.
  EXPECT_EQ(p1.frame.data, f1.data);  // not copied
  ASSERT_EQ(p1.inputs.dims, 4);
  EXPECT_EQ(std::vector<int>(p1.inputs.size.p, p1.inputs.size.p + 4), (std::vector<int>{1, 6, 352, 704}));
  const float* in = p1.inputs.ptr<float>();
  // Floats in one channel; channel c of the input starts at c * plane.
  const std::size_t plane = 352 * 704;
  EXPECT_EQ(in[0], 114.0f / 255.0f);  // padding column of channel 0
  EXPECT_EQ(in[0], 0.44705883f);
  // The first frame has no stored frame to differ from and no track to draw, so both residuals and
  // the prior are blank.
  for (int c = 3; c < 6; ++c) {
    EXPECT_EQ(cv::countNonZero(cv::Mat(352, 704, CV_32F, const_cast<float*>(in + c * plane))), 0) << c;
  }
  EXPECT_TRUE(detector.last_profile().contains("detector_prepare_ms"));
  // Hand-made outputs replace inference. A logit of -30 is a probability near 1e-13, far below
  // neural acceptance. The maps are a quarter of the network size, 352 / 4 by 704 / 4.
  std::vector<cv::Mat> outputs{maps(1, 88, 176, -30), maps(2, 88, 176), maps(2, 88, 176)};
  // The frame enters the history here and not in prepare_one, so each prepared frame must be
  // finished before the next one can be compared with it.
  detector.finish_one(p1, outputs);
  cv::Mat expected_sum;
  p1.gray.convertTo(expected_sum, CV_64F);
  EXPECT_EQ(cv::norm(detector.history_sum(), expected_sum, cv::NORM_INF), 0.0);

  // Second frame: the long and the short residual are the same image.
  auto p2 = detector.prepare_one(f2);
  const float* in2 = p2.inputs.ptr<float>();
  // One frame is stored at this point, so both time spans have the same frame to compare with.
  EXPECT_EQ(std::memcmp(in2 + 3 * plane, in2 + 4 * plane, plane * sizeof(float)), 0);
  // Guards the check above, which two blank channels would also pass.
  EXPECT_GT(cv::countNonZero(cv::Mat(352, 704, CV_32F, const_cast<float*>(in2 + 3 * plane))), 0);
  detector.finish_one(p2, outputs);

  // With ten frames kept, the eleventh leaves frames 2 to 11 in the sum.
  std::vector<cv::Mat> grays{p1.gray, p2.gray};
  // Each seed gives different pixels, so dropping the wrong frame from the history would show in
  // the sum.
  for (int i = 3; i <= 11; ++i) {
    auto p = detector.prepare_one(textured(360, 640, i));
    grays.push_back(p.gray);
    detector.finish_one(p, outputs);
  }
  cv::Mat sum = cv::Mat::zeros(360, 640, CV_64F);
  // Starts at index 1 because the first frame has been pushed out. Sums of 8-bit values are exact
  // in float64, so a running sum must match a fresh one with no tolerance.
  for (std::size_t i = 1; i < grays.size(); ++i) cv::add(sum, grays[i], sum, cv::noArray(), CV_64F);
  EXPECT_EQ(detector.history_size(), 10u);
  EXPECT_EQ(cv::norm(detector.history_sum(), sum, cv::NORM_INF), 0.0);

  // A new frame size starts a new stream: channels 3 to 5 are zero again.
  auto other = detector.prepare_one(textured(480, 640, 5));
  // The old history is gone as soon as the frame is prepared, before finish_one is called.
  EXPECT_EQ(detector.history_size(), 0u);
  const std::size_t plane2 = 448 * 640;
  const float* in3 = other.inputs.ptr<float>();
  for (int c = 3; c < 6; ++c) {
    EXPECT_EQ(cv::countNonZero(cv::Mat(448, 640, CV_32F, const_cast<float*>(in3 + c * plane2))), 0) << c;
  }

  // A fixed input shape overrides the table.
  ZezivoDuridazeRoziDetector fixed(session(), std::nullopt, 12, std::nullopt, std::make_pair(800, 400));
  // The last dimension is the width. None of the shapes in the table is 800 wide, so the value can
  // come from the override alone.
  EXPECT_EQ(fixed.prepare_one(textured(100, 449)).inputs.size[3], 800);
}

TEST_F(TemporalModels, PriorFollowsTheTrackUnlessSwitchedOff) {
  // Both rounds see the same frames and outputs, so the switch is the one thing that can change
  // the prior.
  for (bool enabled : {true, false}) {
    TemporalFusionConfig config;
    config.model_prior_enabled = enabled;
    ZezivoDuridazeRoziDetector detector(session(), std::nullopt, 12, config);
    std::vector<cv::Mat> outputs{maps(1, 88, 176, -30), maps(2, 88, 176, 0.5f), maps(2, 88, 176, 5.0f)};
    // The cell's centre is (80 + 0.5) * 4 = 322 and (40 + 0.5) * 4 = 162, using the 0.5 offsets
    // set above.
    at(outputs[0], 0, 40, 80) = 5.0f;  // one peak: a centre at network (322, 162)
    auto p = detector.prepare_one(textured(360, 640));
    // A track must exist before the next frame is prepared, otherwise the enabled case would have
    // no prior to show either.
    ASSERT_EQ(detector.finish_one(p, outputs).boxes.xywh.size(), 1u);
    auto next = detector.prepare_one(textured(360, 640, 3));
    const float* prior = next.inputs.ptr<float>() + 5 * 352 * 704;
    // Row 162, column 322 of the prior channel. The bound is 0.99 and not 1 because the centre
    // goes to frame pixels and back, which need not hit the pixel exactly.
    EXPECT_EQ(prior[162 * 704 + 322] > 0.99f, enabled);
    EXPECT_EQ(cv::countNonZero(cv::Mat(352, 704, CV_32F, const_cast<float*>(prior))) > 0, enabled);
  }
}

TEST_F(TemporalModels, PriorSpreadGrowsWithTheStoredFrames) {
  // 1920 x 1080 into (704, 352): one stored frame gives sigma 5 % of the
  // diagonal (window radius 108), five or more 9 % (radius 194).
  ZezivoDuridazeRoziDetector detector(session(), std::nullopt);
  std::vector<cv::Mat> outputs{maps(1, 88, 176, -30), maps(2, 88, 176, 0.5f), maps(2, 88, 176, 5.0f)};
  at(outputs[0], 0, 44, 88) = 5.0f;  // a centre at network (354, 178)
  const cv::Mat frame = textured(1080, 1920);
  // Counts nonzero pixels along row 178, where the track's centre lies. The window is cut at its
  // radius, so the count is twice the radius plus one.
  auto spread = [&](const csd::PreparedTemporalFrame& p) {
    const float* prior = p.inputs.ptr<float>() + 5 * 352 * 704;
    return cv::countNonZero(cv::Mat(1, 704, CV_32F, const_cast<float*>(prior + 178 * 704)));
  };
  // The same picture and outputs are repeated throughout, so the track stands still and a wider
  // row can only come from a larger sigma.
  detector.finish_one(detector.prepare_one(frame), outputs);
  auto second = detector.prepare_one(frame);
  EXPECT_EQ(spread(second), 2 * 108 + 1);
  detector.finish_one(second, outputs);
  // Two frames are stored already; four more make six, past the five at which the spread stops
  // growing. At radius 194 around column 354 the window runs from 160 to 548 and is not clipped.
  for (int i = 0; i < 4; ++i) detector.finish_one(detector.prepare_one(frame), outputs);
  EXPECT_EQ(spread(detector.prepare_one(frame)), 2 * 194 + 1);
}

// ---- decoding ----

TEST(TemporalDecoding, WorkedExampleAndFixedValues) {
  std::vector<cv::Mat> out{maps(1, 20, 30, -30), maps(2, 20, 30), maps(2, 20, 30)};
  at(out[0], 0, 5, 10) = 45.0f;
  at(out[1], 0, 5, 10) = 0.5f;
  at(out[1], 1, 5, 10) = 0.25f;
  at(out[2], 0, 5, 10) = 3.0f;
  at(out[2], 1, 5, 10) = 0.5f;
  const Geometry g{0.5, 0, 8, 60, 40};
  // The frame's height comes before its width in the arguments, while Geometry lists the width
  // first.
  auto found = csd::decode_candidates(out, g, 100, 200, 1);
  ASSERT_EQ(found.size(), 1u);
  // From cell (10, 5): x = (10 + 0.5) * 4 = 42, then 42 / 0.5 = 84; y = (5 + 0.25) * 4 = 21, less
  // 8 of padding is 13, then 13 / 0.5 = 26.
  EXPECT_EQ(found[0].center_xy, (Point{84.0, 26.0}));
  // The width is 3 * 4 / 0.5 = 24 and the height 0.5 * 4 / 0.5 = 4.
  EXPECT_EQ(found[0].box_wh, (Point{24.0, 4.0}));
  EXPECT_EQ(found[0].neural_confidence, static_cast<double>(1.0f / (1.0f + std::exp(-30.0f))));  // 45 clips to 30
  EXPECT_EQ(found[0].source, "neural");

  // Four outputs decode as the first three; two or five are refused.
  auto four = out;
  // The fourth output is the presence value. Its shape has nothing to do with the grid and must
  // not affect the decoded centre.
  four.push_back(maps(1, 1, 1));
  EXPECT_EQ(csd::decode_candidates(four, g, 100, 200, 1)[0].center_xy, found[0].center_xy);
  for (std::size_t n : {2u, 5u}) {
    // The maps are repeated without regard to their channels, because the count alone must cause
    // the refusal.
    std::vector<cv::Mat> wrong(n, out[1]);
    try {
      csd::decode_candidates(wrong, g, 100, 200, 1);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Temporal detector expected 3 or 4 outputs, received " + std::to_string(n));
    }
  }
  // top_k of 0 or less still decodes one; one above the grid every cell.
  EXPECT_EQ(csd::decode_candidates(out, Geometry{1.0, 0, 0, 120, 80}, 80, 120, -5).size(), 1u);
  // The grid has 20 * 30 = 600 cells. At scale 1 the whole grid lies inside the 120 x 80 frame, so
  // no candidate is lost at a border.
  EXPECT_EQ(csd::decode_candidates(out, Geometry{1.0, 0, 0, 120, 80}, 80, 120, 1000).size(), 600u);
  // An empty heat map gives no candidates instead of failing the selection.
  std::vector<cv::Mat> empty{maps(1, 0, 0), maps(2, 0, 0), maps(2, 0, 0)};
  EXPECT_TRUE(csd::decode_candidates(empty, g, 100, 200, 12).empty());
}

TEST(TemporalDecoding, PeaksPlateausAndFrameBounds) {
  std::vector<cv::Mat> out{maps(1, 10, 10, -10), maps(2, 10, 10), maps(2, 10, 10, -1.0f)};
  // Equal neighbours must both survive the peak test, so it has to accept a cell that equals its
  // local maximum.
  at(out[0], 0, 2, 2) = 3.0f;
  at(out[0], 0, 2, 3) = 3.0f;  // a two-cell plateau: two peaks
  at(out[0], 0, 7, 7) = 1.0f;
  // Peaks first, then non-peak cells with their own probability.
  auto found = csd::decode_candidates(out, Geometry{1.0, 0, 0, 40, 40}, 40, 40, 4);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].neural_confidence, found[1].neural_confidence);
  // The lone peak at cell (7, 7) maps to 28, 28 and ranks after the plateau, since its logit is 1
  // against 3.
  EXPECT_EQ(found[2].center_xy, (Point{28, 28}));
  EXPECT_EQ(found[0].box_wh, (Point{4.0, 4.0}));  // sizes below zero floor at 4 px
  EXPECT_LT(found[3].neural_confidence, 0.5);     // a flat -10 cell passes the test within 1e-07 or ranks 0.0

  // x = 0 counts as inside, x = frame width is dropped and not replaced.
  std::vector<cv::Mat> edge{maps(1, 10, 10, -30), maps(2, 10, 10), maps(2, 10, 10)};
  at(edge[0], 0, 1, 0) = 5.0f;
  at(edge[0], 0, 1, 5) = 4.0f;
  auto inside = csd::decode_candidates(edge, Geometry{1.0, 0, 0, 40, 40}, 40, 40, 1);
  // The strongest cell sits in column 0 with no offset, so its centre is exactly 0.
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].center_xy[0], 0.0);
  // Both strong cells are selected first and filtered afterwards. Column 5 maps to x = 20, equal
  // to the frame width, and the free place is not filled from the remaining cells.
  auto dropped = csd::decode_candidates(edge, Geometry{1.0, 0, 0, 20, 40}, 40, 20, 2);
  ASSERT_EQ(dropped.size(), 1u);  // the cell at x = 20 lies on the width
  EXPECT_EQ(dropped[0].center_xy[0], 0.0);
}

TEST(TemporalDecoding, SigmoidIsFloat32) {
  std::vector<cv::Mat> out{maps(1, 1, 8), maps(2, 1, 8), maps(2, 1, 8)};
  // All of these lie within the clip limit of 30, so the curve itself is compared and not the
  // clamp.
  const std::vector<float> logits{-29.5f, -3.3f, -0.7f, 0.0f, 0.123f, 1.9f, 7.77f, 16.1f};
  for (int i = 0; i < 8; ++i) at(out[0], 0, 0, i) = logits[i];
  auto found = csd::decode_candidates(out, Geometry{1.0, 0, 0, 32, 4}, 4, 32, 8);
  ASSERT_EQ(found.size(), 8u);
  std::vector<float> ours(8);
  // Candidates come back ranked, not in grid order. The cell index is recovered from the centre: x
  // = 12 belongs to cell 3.
  for (const auto& c : found)
    ours[static_cast<std::size_t>(c.center_xy[0] / 4.0)] = static_cast<float>(c.neural_confidence);
  // The logits travel as text and are narrowed to float32 by NumPy, so both sides start from the
  // same inputs.
  std::string code = "import numpy as np\nx = np.array([";
  for (float l : logits) code += zorvela::json::python_float_repr(l) + ",";
  code += "], dtype=np.float32)\nprint(' '.join(repr(float(v)) for v in 1.0 / (1.0 + np.exp(-x))))\n";
  auto run = zorvela::testing::run_python(code);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // NumPy's vectorised float32 exp may differ from the C library's by an ulp,
  // which 1 + e^-x carries to two ulps of the result: within the 1e-07 peak tolerance.
  std::istringstream numpy_values(run.out);
  for (float mine : ours) {
    double theirs = 0;
    // Stops the test if Python printed fewer numbers than expected, instead of comparing against a
    // leftover zero.
    ASSERT_TRUE(numpy_values >> theirs);
    const float t = static_cast<float>(theirs);
    // About two float32 steps for results between 0.5 and 1.
    EXPECT_NEAR(mine, t, 1.2e-7);
  }
}

// ---- presence ----

TEST(TemporalPresence, ProbabilityTable) {
  EXPECT_EQ(csd::presence_probability(0.0), 0.5);
  EXPECT_EQ(csd::presence_probability(2.0), 0.8807970779778823);
  // Logits are clamped to 30 in size, so 100 and infinity share one value, 1 / (1 + e^-30), and
  // the result reaches neither 0 nor 1.
  EXPECT_EQ(csd::presence_probability(100.0), 0.9999999999999065);
  EXPECT_EQ(csd::presence_probability(-100.0), 9.357622968839299e-14);
  EXPECT_EQ(csd::presence_probability(INFINITY), 0.9999999999999065);
  // Not a number compares past neither bound and takes the upper one.
  EXPECT_EQ(csd::presence_probability(std::nan("")), 0.9999999999999065);
}

TEST_F(TemporalModels, PresenceGatesDecodingAndMotion) {
  // One strong peak is present in each call, so whether a box appears depends on the presence
  // logit and the track, not on the heat map.
  auto outputs = [](float presence) {
    std::vector<cv::Mat> out{maps(1, 88, 176, -30), maps(2, 88, 176, 0.5f), maps(2, 88, 176, 5.0f),
                             maps(1, 1, 1, presence)};
    at(out[0], 0, 40, 80) = 5.0f;
    return out;
  };
  // A logit of 0 is probability 0.5, just under the opening threshold of 0.6. The next one is 0.3,
  // which lies between that threshold and the continuation value of 0.2.
  const double logit_half = 0.0;
  const double logit_03 = std::log(0.3 / 0.7);
  TemporalFusionConfig config;
  config.model_presence_threshold = 0.6;
  config.model_continuation_presence_threshold = 0.2;
  ZezivoDuridazeRoziDetector detector(session(), std::nullopt, 12, config);
  auto r = detector.finish_one(detector.prepare_one(textured(360, 640)), outputs(static_cast<float>(logit_half)));
  EXPECT_EQ(detector.last_profile()["temporal_presence_probability"], 0.5);
  EXPECT_EQ(detector.last_profile()["temporal_candidate_count"], 0);  // not decoded without a track
  EXPECT_TRUE(r.boxes.xywh.empty());
  // A logit of 5 is a probability of about 0.993; this passes the opening gate and starts the
  // track the next call relies on.
  r = detector.finish_one(detector.prepare_one(textured(360, 640)), outputs(5.0f));
  ASSERT_EQ(r.boxes.xywh.size(), 1u);
  // The probability of 0.3 would be refused without a track; with one, the lower threshold
  // applies.
  r = detector.finish_one(detector.prepare_one(textured(360, 640)), outputs(static_cast<float>(logit_03)));
  // Decoded once a track exists: the flat map is one plateau of peaks, so top_k of them.
  EXPECT_EQ(detector.last_profile()["temporal_candidate_count"], 12);
  EXPECT_EQ(r.boxes.xywh.size(), 1u);

  // Three outputs: presence 1.0 on every frame.
  ZezivoDuridazeRoziDetector three(session(), std::nullopt);
  auto out3 = outputs(0);
  // Removes the presence output, which leaves a model without a presence head.
  out3.pop_back();
  three.finish_one(three.prepare_one(textured(360, 640)), out3);
  EXPECT_EQ(three.last_profile()["temporal_presence_probability"], 1.0);

  // An empty presence output fails the presence step.
  auto no_presence = outputs(0);
  no_presence[3] = cv::Mat();
  EXPECT_THROW(three.finish_one(three.prepare_one(textured(360, 640)), no_presence), std::out_of_range);
}

TEST_F(TemporalModels, PresenceOutputsOfRealModels) {
  struct Case {
    const char* model;
    double probability;
  };
  // The same values as in the table test, this time produced by networks, so the path from model
  // output to profile is covered, NaN included.
  for (const Case c : {Case{"temporal_presence_0.onnx", 0.5}, Case{"temporal_presence_2.onnx", 0.8807970779778823},
                       Case{"temporal_presence_-100.onnx", 9.357622968839299e-14},
                       Case{"temporal_presence_nan.onnx", 0.9999999999999065}}) {
    ZezivoDuridazeRoziDetector detector(session(c.model), std::nullopt);
    detector.predict({blob_frame(0)});
    // The model's own float32 pooling may move the logit by an ulp.
    EXPECT_NEAR(detector.last_profile()["temporal_presence_probability"].get<double>(), c.probability, 1e-6) << c.model;
  }
  for (const char* wrong : {"temporal_two.onnx", "temporal_five.onnx"}) {
    // Construction lies outside the expected throw, so a session with the wrong number of outputs
    // is accepted until a frame is predicted.
    ZezivoDuridazeRoziDetector detector(session(wrong), std::nullopt);
    EXPECT_THROW(detector.predict({blob_frame(0)}), std::invalid_argument) << wrong;
  }
}

// ---- construction and predict ----

TEST_F(TemporalModels, ConstructionRules) {
  ZezivoDuridazeRoziDetector detector(session(), 4);
  EXPECT_EQ(detector.provider(), "CPUExecutionProvider");
  EXPECT_EQ(detector.cpu_intra_op_threads(), 4);
  EXPECT_EQ(detector.top_k(), 12);
  EXPECT_EQ(detector.source_code(), "mobile_temporal_v2");
  EXPECT_EQ(csd::fusion_config_to_json(detector.config()), csd::fusion_config_to_json(TemporalFusionConfig{}));
  EXPECT_FALSE(detector.last_decision());
  // Requests below one are raised to one, so decoding has at least one cell to select.
  for (std::int64_t k : {0, -5}) EXPECT_EQ(ZezivoDuridazeRoziDetector(session(), std::nullopt, k).top_k(), 1);
  // A history that keeps nothing is refused before any frame is seen.
  TemporalFusionConfig none;
  none.history_frames = 0;
  // Zero and negative sizes are both tried, so a test for zero alone would not be enough.
  EXPECT_THROW(ZezivoDuridazeRoziDetector(session(), std::nullopt, 12, none), std::invalid_argument);
  none.history_frames = -3;
  EXPECT_THROW(ZezivoDuridazeRoziDetector(session(), std::nullopt, 12, none), std::invalid_argument);
}

TEST_F(TemporalModels, PredictFollowsTheBlobOfAGeneratedVideo) {
  zorvela::testing::TempDir dir;
  const std::string path = (dir / "blob.avi").string();
  const int frames = 14;
  {
    // The writer lives in its own block because the file is completed when it is destroyed, and
    // the capture below needs a finished file.
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(640, 360));
    ASSERT_TRUE(writer.isOpened());
    for (int t = 0; t < frames; ++t) writer.write(blob_frame(t));
  }
  cv::VideoCapture capture(path);
  ASSERT_TRUE(capture.isOpened());
  ZezivoDuridazeRoziDetector detector(session(), std::nullopt);
  // The comparison below covers order as well as content, so a renamed, moved or extra timing
  // entry fails on each frame.
  const std::vector<std::string> keys{"detector_prepare_ms",
                                      "detector_inference_ms",
                                      "detector_views",
                                      "detector_batches",
                                      "temporal_candidate_count",
                                      "temporal_neural_confidence",
                                      "temporal_motion_score",
                                      "temporal_trajectory_score",
                                      "temporal_fused_score",
                                      "temporal_presence_probability",
                                      "detector_fusion_gray_ms",
                                      "detector_fusion_motion_map_ms",
                                      "detector_fusion_prediction_ms",
                                      "detector_fusion_motion_candidates_ms",
                                      "detector_fusion_decision_ms",
                                      "detector_fusion_background_ms",
                                      "detector_temporal_fusion_total"};
  int boxes = 0;
  cv::Mat frame;
  // One Mat is refilled by each read, so what the detector carries over between frames cannot rest
  // on that buffer staying unchanged.
  for (int t = 0; capture.read(frame); ++t) {
    auto results = detector.predict({frame});
    ASSERT_EQ(results.size(), 1u);
    const auto& b = results[0].boxes;
    ASSERT_LE(b.xywh.size(), 1u) << t;
    EXPECT_TRUE(b.fishness.empty());
    if (!b.xywh.empty()) {
      ++boxes;
      const Blob blob = blob_at(t);
      EXPECT_NEAR(b.xywh[0][0], blob.x, 15.0) << t;
      EXPECT_NEAR(b.xywh[0][1], blob.y, 10.0) << t;
      EXPECT_EQ(b.sources, std::vector<std::string>{"mobile_temporal_v2"});
      // The box carries the decision's fused confidence, narrowed to float32.
      EXPECT_EQ(b.conf[0], static_cast<float>(detector.last_decision()->confidence));
    }
    std::vector<std::string> seen;
    for (const auto& [key, value] : detector.last_profile().items()) seen.push_back(key);
    EXPECT_EQ(seen, keys) << t;
  }
  // Each frame gave a box, the first included, since the default needs one frame to acquire. The
  // count also shows that the capture returned all fourteen.
  EXPECT_EQ(boxes, frames);
  EXPECT_EQ(detector.last_decision()->state, "observed");
  EXPECT_EQ(detector.last_profile()["detector_views"], 1);
  // All calls so far had the same shape and batch size, so one network served them.
  EXPECT_EQ(detector.session()->network_count(), 1u);

  // Several frames in one call run in order; the profile holds the last one's entries.
  auto three = detector.predict({blob_frame(14), blob_frame(15), blob_frame(16)});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NEAR(three[2].boxes.xywh.at(0)[0], blob_at(16).x, 15.0);
  // An empty list still clears the profile, so the previous call's figures cannot be mistaken for
  // this one's.
  EXPECT_TRUE(detector.predict({}).empty());
  EXPECT_TRUE(detector.last_profile().empty());
}

TEST_F(TemporalModels, ABlobThatLeavesEndsTheTrackWithoutBoxes) {
  ZezivoDuridazeRoziDetector detector(session(), std::nullopt);
  // Four hits in a row set up a moving track; the blank frames afterwards test what becomes of it.
  for (int t = 0; t < 4; ++t) ASSERT_EQ(detector.predict({blob_frame(t)})[0].boxes.xywh.size(), 1u);
  // The blob is gone: the network still offers its best, dim peaks, far from the prediction.
  std::vector<std::string> states;
  // Six blank frames are one more than the default max_prediction_gap_frames of 5.
  for (int t = 0; t < 6; ++t) {
    auto r = detector.predict({textured(360, 640)});
    const std::string& state = detector.last_decision()->state;
    states.push_back(state);
    // A box only for a measurement, never for a prediction.
    EXPECT_EQ(r[0].boxes.xywh.size(), state == "observed" || state == "motion_recovered" ? 1u : 0u) << state;
    if (!r[0].boxes.xywh.empty()) {
      EXPECT_EQ(detector.last_decision()->observation_xy->at(0), r[0].boxes.xywh[0][0]);
    }
  }
}

// ---- the batched path ----

TEST_F(TemporalModels, BatchGroupsByShapeOnOneSession) {
  auto shared = session();
  ZezivoDuridazeRoziDetector a1(shared, std::nullopt), b(shared, std::nullopt), a2(shared, std::nullopt);
  // The solo detectors have sessions of their own, so their networks do not enter the shared
  // session's count.
  ZezivoDuridazeRoziDetector solo_a(session(), std::nullopt), solo_b(session(), std::nullopt);
  for (int t = 0; t < 3; ++t) {
    const cv::Mat fa = blob_frame(t);            // 640 x 360: (704, 352)
    const cv::Mat fb = blob_frame(t, 480, 640);  // 640 x 480: (640, 448)
    // The first and third streams share a shape and run together, yet results must come back in
    // the order given, with the second stream between them.
    auto results = ZezivoDuridazeRoziDetector::predict_batch({&a1, &b, &a2}, {fa, fb, fa});
    ASSERT_EQ(results.size(), 3u);
    // Two shapes, two networks, built on the first call and never again.
    EXPECT_EQ(shared->network_count(), 2u) << t;
    // Views count the streams in the same run: two for the 704 x 352 group, one for the other.
    EXPECT_EQ(a1.last_profile()["detector_views"], 2);
    EXPECT_EQ(a2.last_profile()["detector_views"], 2);
    EXPECT_EQ(b.last_profile()["detector_views"], 1);
    for (auto* d : {&a1, &b, &a2}) EXPECT_EQ(d->last_profile()["detector_batches"], 1);
    // The pair shares one inference, so both profiles report that run's single time.
    EXPECT_EQ(a1.last_profile()["detector_inference_ms"], a2.last_profile()["detector_inference_ms"]);
    // Each stream answers as it would alone.
    auto alone_a = solo_a.predict({fa});
    auto alone_b = solo_b.predict({fb});
    // Exact equality: neither the batch nor the neighbouring streams may change a stream's numbers
    // or its history.
    EXPECT_EQ(results[0].boxes.xywh, alone_a[0].boxes.xywh);
    EXPECT_EQ(results[2].boxes.xywh, alone_a[0].boxes.xywh);
    EXPECT_EQ(results[1].boxes.xywh, alone_b[0].boxes.xywh);
    EXPECT_EQ(results[1].boxes.conf, alone_b[0].boxes.conf);
  }
  // The session holds networks for two frames at 704 x 352 and one at 640 x 448. One frame at 704
  // x 352 matches neither, hence a third.
  auto single = ZezivoDuridazeRoziDetector::predict_batch({&a1}, {blob_frame(3)});
  EXPECT_EQ(single.size(), 1u);
  EXPECT_EQ(a1.last_profile()["detector_views"], 1);
  EXPECT_EQ(shared->network_count(), 3u);  // a batch of one is a new input shape for the session
}

TEST_F(TemporalModels, BatchRefusals) {
  auto shared = session();
  ZezivoDuridazeRoziDetector a(shared, std::nullopt), b(shared, std::nullopt), other(session(), std::nullopt);
  const cv::Mat f = blob_frame(0);
  EXPECT_TRUE(ZezivoDuridazeRoziDetector::predict_batch({}, {}).empty());
  // Networks are built when first run, so neither constructing detectors nor an empty batch
  // creates one.
  EXPECT_EQ(shared->network_count(), 0u);
  struct Case {
    std::vector<ZezivoDuridazeRoziDetector*> detectors;
    std::vector<cv::Mat> frames;
    const char* message;
  };
  // Each row breaks a single rule: one frame without a detector, one detector listed twice on its
  // own session, and two distinct detectors on different sessions.
  const std::vector<Case> cases{
      {{}, {f}, "Detector and frame counts must match"},
      {{&a, &a}, {f, f}, "Each temporal stream requires a distinct detector instance"},
      {{&a, &other}, {f, f}, "Batched temporal streams must share one ONNX session"},
  };
  for (const auto& c : cases) {
    try {
      ZezivoDuridazeRoziDetector::predict_batch(c.detectors, c.frames);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Preparing a frame would have set the shape, so its absence shows that no stream's state
  // changed.
  EXPECT_FALSE(a.frame_shape());  // refused before any detector was touched
  (void)b;
}

// ---- the detection core's loader ----

TEST_F(TemporalModels, LoaderBuildsTheTemporalDetector) {
  namespace dc = zorvela::detection_core;
  // Mixes fusion settings with the loader's own keys. The fusion parser rejects
  // confidence_threshold as unknown, so the load succeeds only if the loader passes on just the
  // names the module registered.
  Value config = {{"kind", "zorvela_mobile_temporal_v2_onnx"},
                  {"model_path", model("temporal.onnx")},
                  {"device", "cpu"},
                  {"history_frames", 4},
                  {"neural_weight", 0.5},
                  {"model_prior_enabled", false},
                  {"confidence_threshold", 0.3},
                  {"proposal_limit", 3}};
  auto loaded = dc::load_detection_core(config);
  // The loader returns the base type. A null result means another detector was built, and the
  // assert below stops before it is used.
  auto* detector = dynamic_cast<ZezivoDuridazeRoziDetector*>(loaded.get());
  ASSERT_NE(detector, nullptr);
  EXPECT_EQ(detector->config().history_frames, 4);
  EXPECT_EQ(detector->config().neural_weight, 0.5);
  EXPECT_FALSE(detector->config().model_prior_enabled);
  EXPECT_EQ(detector->top_k(), 3);
  EXPECT_EQ(detector->source_code(), "mobile_temporal");
  // The loader writes what it resolved back into the caller's configuration: this key and
  // verifier_policy were not in the input.
  EXPECT_EQ(config["runtime_backend"], "cpu");
  EXPECT_EQ(config["proposal_limit"], 3);
  EXPECT_EQ(config["verifier_policy"], "not_applicable");
  auto results = loaded->predict({blob_frame(0)}, 0.25);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].boxes.sources, std::vector<std::string>{"mobile_temporal"});

  // The settings go to the detector as given: a weight written as text loads,
  // and the first frame that reads the weights fails with its conversion.
  Value texted = config;
  // Text does not count as a number, so the tolerant reader leaves the default weight in place and
  // records the refusal for later.
  texted["neural_weight"] = "0.5";
  auto given = dc::load_detection_core(texted);
  // No frame means no weight is read, so the stored refusal stays silent.
  EXPECT_TRUE(given->predict({}, 0.25).empty());
  try {
    given->predict({blob_frame(0)}, 0.25);
    ADD_FAILURE() << "a text weight was used";
  } catch (const zorvela::pyerr::Error& e) {
    // The refusal surfaces as Python's TypeError and names the setting at fault.
    EXPECT_EQ(e.kind(), "TypeError");
    EXPECT_NE(std::string(e.what()).find("neural_weight"), std::string::npos) << e.what();
  }

  // Zero parses as a valid integer, so this refusal comes from building the detector and is not
  // deferred to the first frame.
  config["history_frames"] = 0;
  EXPECT_THROW(dc::load_detection_core(config), std::invalid_argument);
}
