/*
 * Tests the learned detections in three stages: merging them with primary ones, turning a frame
 * into a network canvas and the network's maps back into boxes, and running a small ONNX model end
 * to end. The merge and decoding tests use hand-made detections and tensors, so the expected
 * numbers can be worked out on paper. The session tests first run a Python script that writes the
 * model to a temporary directory, and only then build the detector from that path. The last test
 * repeats the detection through the Python module and compares printed text.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "dedor_view_runtime/learned.h"
#include "testing/support.h"
#include "tiny_centre_model.h"

namespace dv = zorvela::dedor_view_runtime;
namespace zt = zorvela::testing;

namespace {

// The default long axis of 40 gives a duplicate radius of 18 in the merge cases, so a test sets
// the axis only when it needs another radius.
dv::ViewDetection at(double x, double y, double score = 0.5, double long_axis = 40) {
  dv::ViewDetection d;
  d.center_x = x;
  d.center_y = y;
  d.score = score;
  d.long_axis = long_axis;
  d.view = "side";
  return d;
}

cv::Mat tensor4(int channels, int rows, int cols, float value) {
  const int dims[4] = {1, channels, rows, cols};
  return cv::Mat(4, dims, CV_32F, cv::Scalar(value));
}

// Indices run batch, channel, row, column; the batch index is fixed at 0 because tensor4 makes a
// batch of one.
void set4(cv::Mat& m, int ch, int r, int c, float v) {
  const int idx[4] = {0, ch, r, c};
  m.at<float>(idx) = v;
}

}  // namespace

TEST(MergeLearned, RadiusOrderAndLimits) {
  EXPECT_EQ(dv::distance({0, 0}, {3, 4}), 5.0);
  const std::vector<dv::ViewDetection> primary{at(100, 100)};
  struct Case {
    std::vector<dv::ViewDetection> learned;
    // With one primary detection, expected 1 returns it alone, while expected 2 opens the merge,
    // which may then go past expected, up to maximum.
    std::int64_t expected, maximum;
    std::vector<double> xs;  // centre x of the result
  } cases[] = {
      {{}, 2, 4, {100}},
      {{at(300, 100, 0.9)}, 1, 3, {100}},                             // primary already enough
      {{at(118, 100, 0.9), at(117.9, 100, 0.95)}, 2, 4, {100, 118}},  // radius 18 is not a duplicate
      {{at(300, 100, 0.6), at(305, 100, 0.8)}, 2, 4, {100, 305}},     // the stronger of a close pair
      {{at(300, 100, 0.7), at(305, 100, 0.7)}, 2, 4, {100, 300}},     // equal scores: the first
      {{at(300, 0, 0.5), at(500, 0, 0.6), at(700, 0, 0.7), at(900, 0, 0.8)}, 3, 3, {100, 900, 700}},
      {{at(300, 0, 0.5), at(500, 0, 0.6)}, 2, 1, {100, 500}},               // the limit is tested after adding
      {{at(122, 100, 0.9, 80), at(400, 100, 0.1)}, 2, 4, {100, 122, 400}},  // min long axis 40: radius 18
  };
  // Candidates are taken by falling score and compared with everything already kept. In the third
  // case 117.9 comes first and is dropped at distance 17.9, then 118 survives at exactly 18. In
  // the last case 122 is 22 away: outside 18, though the radius of 24 for two axes of 80 would
  // have dropped it.
  for (const auto& c : cases) {
    auto out = dv::merge_learned_proposals(primary, c.learned, c.expected, c.maximum);
    std::vector<double> xs;
    for (const auto& d : out) xs.push_back(d.center_x);
    EXPECT_EQ(xs, c.xs);
  }
  // Long axes of 80 and 120: radius 24.
  auto big = dv::merge_learned_proposals({at(100, 100, 0.5, 80)}, {at(123, 100, 0.9, 120), at(300, 0, 0.1, 120)}, 2, 4);
  // The candidate at 123 is 23 away from the primary, inside 24, so the much weaker one at 300
  // takes the place.
  EXPECT_EQ(big.size(), 2u);
  EXPECT_EQ(big[1].center_x, 300);
}

TEST(LearnedCentre, LetterboxTableAndDecoding) {
  EXPECT_EQ(dv::canvas_size("side"), std::make_pair(960, 544));
  EXPECT_EQ(dv::canvas_size("front"), std::make_pair(960, 320));
  struct Case {
    int w, h;
    const char* view;
    double scale;
    int rw, rh, px, py;
  } cases[] = {
      {1920, 1080, "side", 0.5, 960, 540, 0, 2},
      {1920, 1080, "top", 0.2962962962962963, 569, 320, 195, 0},
      {640, 480, "side", 1.1333333333333333, 725, 544, 117, 0},
      {960, 544, "side", 1.0, 960, 544, 0, 0},
      {1001, 1088, "side", 0.5, 500, 544, 230, 0},
  };
  // The scale is the smaller of the two canvas-to-frame ratios, and an odd margin is halved
  // downwards. For 1920 x 1080 on the top canvas, 320 / 1080 gives a width of 568.9, rounded to
  // 569, and (960 - 569) / 2 = 195.5 becomes 195. A width of 1001 at 0.5 is 500.5 and gives 500,
  // not 501.
  for (const auto& c : cases) {
    const auto b = dv::letterbox(c.w, c.h, c.view);
    EXPECT_EQ(b.scale, c.scale);
    EXPECT_EQ(b.resized_width, c.rw);
    EXPECT_EQ(b.resized_height, c.rh);
    EXPECT_EQ(b.pad_x, c.px);
    EXPECT_EQ(b.pad_y, c.py);
  }
  const auto tensor =
      dv::canvas_tensor(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 128, 255)), dv::letterbox(1920, 1080, "side"));
  ASSERT_EQ(tensor.dims, 4);
  // The frame is filled in blue, green, red order, but channel 0 of the tensor must hold red: 255
  // becomes 1.0 there and blue's 0 lands in channel 2.
  const int corner[4] = {0, 0, 0, 0}, red[4] = {0, 0, 100, 100}, blue[4] = {0, 2, 100, 100};
  EXPECT_FLOAT_EQ(tensor.at<float>(corner), 114.0f / 255.0f);  // the top margin
  EXPECT_FLOAT_EQ(tensor.at<float>(red), 1.0f);
  EXPECT_FLOAT_EQ(tensor.at<float>(blue), 0.0f);

  // A peak at column 100, row 50 of a 1920 x 1080 side letterbox.
  cv::Mat frame(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30));
  // This patch covers exactly the box to be decoded, so a box off by a pixel would mix in the
  // background and change mean_bgr.
  frame(cv::Rect(762, 380, 80, 40)).setTo(cv::Scalar(50, 60, 70));
  // One map cell is 4 canvas pixels: 240 x 136 cells cover 960 x 544. A heat of -40 has a sigmoid
  // near zero, so only the cell set below can be a peak.
  cv::Mat heat = tensor4(1, 136, 240, -40.0f), offset = tensor4(2, 136, 240, 0.0f), size = tensor4(2, 136, 240, 1.0f);
  set4(heat, 0, 50, 100, 3.0f);
  set4(offset, 0, 50, 100, 0.25f);
  set4(offset, 1, 50, 100, 0.5f);
  set4(size, 0, 50, 100, 10.0f);
  set4(size, 1, 50, 100, 5.0f);
  const auto box = dv::letterbox(1920, 1080, "side");
  // In x, (100 + 0.25) * 4 = 401 canvas pixels, and 401 / 0.5 = 802. In y, (50 + 0.5) * 4 = 202,
  // less the margin of 2 is 200, and 200 / 0.5 = 400. The width is 10 * 4 / 0.5 = 80, so left is
  // 802 - 40 = 762.
  auto found = dv::decode_centre_outputs(heat, offset, size, box, frame, 9, "side", 0.25);
  ASSERT_EQ(found.size(), 1u);
  const auto& d = found[0];
  EXPECT_EQ(d.left, 762);
  EXPECT_EQ(d.top, 380);
  EXPECT_EQ(d.width, 80);
  EXPECT_EQ(d.height, 40);
  EXPECT_EQ(d.center_x, 802);
  EXPECT_EQ(d.center_y, 400);
  // The area is not the full box: 1440 is 0.45 of 80 * 40 = 3200.
  EXPECT_EQ(d.area, 1440);
  EXPECT_EQ(d.long_axis, 80);
  EXPECT_EQ(d.short_axis, 40);
  EXPECT_EQ(d.mean_bgr, (dv::Bgr{50, 60, 70}));
  EXPECT_EQ(d.frame, 9);
  EXPECT_EQ(d.axis_x, 1.0);
  EXPECT_TRUE(d.texture_signature.empty());
  EXPECT_FALSE(d.profile_index);
  EXPECT_NEAR(d.score, 1.0 / (1.0 + std::exp(-3.0)), 1e-7);
  // A peak exactly at the threshold passes the peak test but not the suppression.
  set4(heat, 0, 50, 100, 0.0f);
  // The sigmoid of 0 is exactly 0.5, equal to the confidence passed here.
  EXPECT_TRUE(dv::decode_centre_outputs(heat, offset, size, box, frame, 9, "side", 0.5).empty());
  // A tiny size gives the 2-pixel floor, 4 frame pixels at scale 0.5.
  set4(heat, 0, 50, 100, 3.0f);
  set4(size, 0, 50, 100, 0.1f);
  // A size of 0.1 cells is only 0.4 canvas pixels before the floor applies.
  EXPECT_EQ(dv::decode_centre_outputs(heat, offset, size, box, frame, 9, "side", 0.25)[0].width, 4.0);
}

// A small centre network made by the test (a stride-4 average pool and fixed
// 1 x 1 convolutions: dark means likely) finds a dark blob at both canvas shapes.
TEST(LearnedCentre, TinyModelFindsADarkBlobThroughTheSession) {
  zt::TempDir dir;
  const auto model = (dir / "centre.onnx").string();
  auto r = zt::run_python(kTinyCentreModelScript, {model});
  // The detector below opens the file this script writes, so a failed script must end the test
  // here.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  dv::OnnxCenterFishDetector det(model, 0.2);
  EXPECT_EQ(det.provider, "CPUExecutionProvider");
  EXPECT_EQ(det.input_name, "images");
  // At 1280 x 720 the side scale is 0.75 and the top scale 320 / 720, so one map cell spans about
  // 5.3 or 9 frame pixels. The tolerance of 12 is a little more than one cell of the coarser view.
  for (const char* view : {"side", "top"}) {
    cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar::all(220));
    cv::circle(frame, {500, 300}, 18, cv::Scalar::all(15), cv::FILLED);
    // Blurring makes the disc darkest at its centre, which gives the heat map a peak there instead
    // of a flat patch.
    cv::GaussianBlur(frame, frame, {0, 0}, 8);
    const auto found = det.detect(frame, 4, view);
    ASSERT_FALSE(found.empty()) << view;
    EXPECT_LE(found.size(), 12u);
    EXPECT_NEAR(found[0].center_x, 500, 12) << view;
    EXPECT_NEAR(found[0].center_y, 300, 12) << view;
    EXPECT_EQ(found[0].view, view);
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_LE(found[i].score, found[i - 1].score);
  }
}

// The detector, its detection records and the render camera model are public
// names of the module: built from Python, the detector's results as records.
TEST(LearnedCentre, DetectorRecordsAndCameraModelFromPython) {
  zt::TempDir dir;
  const auto model = (dir / "centre.onnx").string();
  ASSERT_EQ(zt::run_python(kTinyCentreModelScript, {model}).exit_code, 0);
  // Each print becomes one line of the expected text. Besides the detection, the script pins that
  // a path object is kept as given, detect leaves the frame unchanged, records compare and hash by
  // value with defaults filled in, and their fields cannot be set.
  const auto r = zt::run_python(R"PY(
import sys, numpy as np, dedor_view_runtime as m
det = m.OnnxCenterFishDetector(sys.argv[1])
print(det.provider, det.input_name, det.confidence, det.model == sys.argv[1], m.OnnxCenterFishDetector._canvas("top"))
print(det.session.get_providers()[0], det.session.get_inputs()[0].name)
import pathlib
given = pathlib.Path(sys.argv[1])
print(m.OnnxCenterFishDetector(given, confidence=0.3).model is given)
frame = np.full((720, 1280, 3), 220, np.uint8)
yy, xx = np.mgrid[0:720, 0:1280]
frame[(xx - 500) ** 2 + (yy - 300) ** 2 < 18 ** 2] = 15
before = frame.copy()
found = det.detect(frame, 4, "top")
best = found[0]
print(type(best).__name__, best.frame, best.view, abs(best.center_x - 500) < 12, abs(best.center_y - 300) < 12,
      best.profile_index, best.texture_signature, (frame == before).all())
d = m.ViewDetection(frame=1, center_x=640.0, center_y=360.0, left=0.0, top=0.0, width=5.0, height=6.0, area=30.0,
                    score=0.9, mean_bgr=(1.0, 2.0, 3.0), view="top")
same = m.ViewDetection(frame=1, center_x=640.0, center_y=360.0, left=0.0, top=0.0, width=5.0, height=6.0, area=30.0,
                       score=0.9, mean_bgr=(1.0, 2.0, 3.0), view="top", axis_x=1.0)
print(d.center, d == same, hash(d) == hash(same), d == m.ViewDetection(**{**{k: getattr(d, k) for k in
      ("frame", "center_x", "center_y", "left", "top", "width", "height", "area", "score", "mean_bgr", "view")},
      "score": 0.8}), d.axis_x, d.head_center_x, d.mean_bgr)
for attempt in (lambda: setattr(d, "frame", 2), lambda: m.ViewDetection(1, 2.0)):
    try:
        attempt()
    except (AttributeError, TypeError) as e:
        print(type(e).__name__)
rig = m.UnitySyntheticRig(43.0, 30.0, 40.0, 60.0, 50.0, (1280, 720), (1280, 720))
print(rig.framing_reach_cm, rig.side_size, rig.top_orthographic_half_height_cm)
print(rig.top_to_normalized(d, mirrored_x=False), rig.normalized_to_cm((0.5, 0.5, 0.5)))
)PY",
                                {model});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "CPUExecutionProvider images 0.2 True (960, 320)\n"
            "CPUExecutionProvider images\n"
            "True\n"
            "ViewDetection 4 top True True None () True\n"
            "(640.0, 360.0) True True False 1.0 None (1.0, 2.0, 3.0)\n"
            "AttributeError\nTypeError\n"
            "1.5 (1280, 720) 21.5\n"
            "(0.5, 0.5) (0.0, 0.0, 15.0)\n");
}
