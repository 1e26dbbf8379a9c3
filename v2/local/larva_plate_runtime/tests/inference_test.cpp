// The logistic of the logit maps and the guarded fallback merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <random>
#include <thread>

#include <opencv2/core.hpp>

#include "common/onnx_session.h"
#include "larva_plate_runtime/canvas.h"
#include "larva_plate_runtime/guards.h"
#include "larva_plate_runtime/inference.h"
#include "testing/support.h"

namespace zorvela::larva_plate {
namespace {

TEST(LarvaPlateInference, SigmoidLimits) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float in[] = {nan, -inf, inf, -30.0f, -100.0f, 30.0f, 16.7f, 0.0f, 1.0f};
  const int sizes[] = {1, 3, 3};
  const cv::Mat logits(3, sizes, CV_32F, const_cast<float*>(in));
  const cv::Mat p = sigmoid_logits(logits);
  ASSERT_EQ(p.dims, 3);
  EXPECT_EQ(p.size[1], 3);
  const float low = 1.0f / (1.0f + std::exp(30.0f));
  EXPECT_NEAR(low, 9.36e-14, 1e-15);
  const float* v = p.ptr<float>();
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(v[i], low) << i;
  EXPECT_EQ(v[2], 1.0f);
  EXPECT_EQ(v[5], 1.0f);
  EXPECT_EQ(v[6], 1.0f);
  EXPECT_EQ(v[7], 0.5f);
  EXPECT_FLOAT_EQ(v[8], 1.0f / (1.0f + std::exp(-1.0f)));
  EXPECT_TRUE(std::isnan(in[0]));  // the input stays as it was

  const double wide[] = {0.0, -1.0};
  const cv::Mat p64 = sigmoid_logits(cv::Mat(1, 2, CV_64F, const_cast<double*>(wide)));
  EXPECT_EQ(p64.type(), CV_32F);
  EXPECT_EQ(p64.at<float>(0, 0), 0.5f);
}

// Every 32nd float from -31 to 31 of either sign (about 35 million) and the
// special values: the same bits as the plain formula with the library's expf.
TEST(LarvaPlateInference, LogisticHasTheBitsOfTheLibraryFormula) {
  std::vector<float> in;
  for (std::uint32_t bits = 0; bits < 0x41f80000u; bits += 32u)
    for (const std::uint32_t sign : {0u, 0x80000000u}) in.push_back(std::bit_cast<float>(bits | sign));
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v : {inf, -inf, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                        1e30f, -1e30f, std::nextafter(30.0f, 31.0f), std::nextafter(-30.0f, -31.0f)})
    in.push_back(v);
  std::vector<float> got(in.size() + 3, -1.0f);
  // An odd count and an unaligned start: the lanes' tail and head both run.
  logistic_into(in.data() + 1, got.data() + 1, in.size() - 1);
  std::size_t differing = 0;
  for (std::size_t i = 1; i < in.size(); ++i) {
    float x = std::isnan(in[i]) ? -30.0f : std::min(std::max(in[i], -30.0f), 30.0f);
    float want = 1.0f / (1.0f + std::exp(-x));
    if (std::isnan(want)) want = 0.0f;
    if (std::bit_cast<std::uint32_t>(want) != std::bit_cast<std::uint32_t>(got[i]) && differing++ < 5)
      ADD_FAILURE() << "logit " << in[i] << ": " << got[i] << " against " << want;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(got[0], -1.0f);
  EXPECT_EQ(got[in.size()], -1.0f);  // nothing written past the end
}

json::Value candidate(json::Value area, json::Value confidence, json::Value off_body) {
  json::Value r{{"found", true}};
  if (!area.is_null()) r["body_area_px"] = area;
  if (!confidence.is_null()) r["body_confidence"] = confidence;
  if (!off_body.is_null()) r["head_off_body"] = off_body;
  return r;
}

TEST(LarvaPlateInference, FallbackPlausibility) {
  struct Case {
    json::Value row;
    bool plausible;
  };
  const Case cases[] = {
      {candidate(16, 0.8, false), true},
      {candidate(16.9, 0.95, nullptr), true},
      {candidate(15.9, 0.95, false), false},
      {candidate(nullptr, 0.95, false), false},
      {candidate(false, 0.95, false), false},
      {candidate(40, 0.79, false), false},
      {candidate(40, nullptr, false), false},
      {candidate(40, 0.9, true), false},
      {json::Value{{"found", false}, {"body_area_px", 40}, {"body_confidence", 0.9}}, false},
      {json::Value{{"body_area_px", 40}, {"body_confidence", 0.9}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(plausible_fallback(c.row), c.plausible) << c.row.dump();
  EXPECT_THROW(plausible_fallback(candidate("many", 0.9, false)), std::invalid_argument);
}

TEST(LarvaPlateInference, FallbackSelection) {
  const json::Value lost{{"found", false}, {"reason", "no_body"}};
  const json::Value kept{{"found", true}, {"body_area_px", 30}, {"body_confidence", 0.9}, {"tag", "baseline"}};
  const json::Value good = candidate(20, 0.9, false);
  const json::Value weak = candidate(20, 0.5, false);
  EXPECT_EQ(select_guarded_fallback({}, {}).second, 0u);
  const auto [selected, accepted] =
      select_guarded_fallback({kept, lost, lost, lost}, {good, good, weak});  // the shorter list ends the walk
  ASSERT_EQ(selected.size(), 3u);
  EXPECT_EQ(selected[0], kept);
  EXPECT_EQ(selected[1], good);
  EXPECT_EQ(selected[2], lost);
  EXPECT_EQ(accepted, 1u);
}

// A 4 x 90 x 160 logit map: noise, one elongated body per box that reaches
// well past saturation, a second faint body, head plateaus of saturated and
// next-float logits (first off the body, so the head is gated onto it),
// NaN and infinities, and one box whose centre plane is NaN throughout.
cv::Mat plate_logits(unsigned seed, float body_top) {
  const int rows = 90, cols = 160, sizes[] = {4, rows, cols};
  cv::Mat logits(3, sizes, CV_32F);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-12.0f, 1.5f);
  for (int c = 0; c < 4; ++c)
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) logits.at<float>(c, y, x) = noise(rng);
  auto blob = [&](int c, double cx, double cy, double ax, double ay, float top) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) {
        const double r = std::pow((x - cx) / ax, 2) + std::pow((y - cy) / ay, 2);
        if (r < 1.0)
          logits.at<float>(c, y, x) = std::max(logits.at<float>(c, y, x), top * static_cast<float>(1.0 - r) - 1.0f);
      }
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [cx, cy] : {std::pair{25.0, 30.0}, std::pair{85.0, 40.0}, std::pair{140.0, 70.0}}) {
    blob(0, cx, cy, 16, 4, body_top);
    blob(0, cx - 8, cy + 10, 3, 2, 1.2f);
    blob(1, cx + 10, cy, 3, 2, body_top);
    blob(2, cx, cy, 4, 3, 6.0f);
    blob(3, cx - 12, cy, 3, 2, 40.0f);
    // Saturated and next-float plateaus: many logits, few probabilities.
    float next = 2.0f;
    for (int k = 0; k < 6; ++k) {
      logits.at<float>(1, static_cast<int>(cy) - 9, static_cast<int>(cx) + k) = 17.0f + 2.0f * k;
      logits.at<float>(1, static_cast<int>(cy), static_cast<int>(cx) - 6 + k) = next = std::nextafter(next, 3.0f);
      logits.at<float>(0, static_cast<int>(cy) + 1, static_cast<int>(cx) - 3 + k) =
          std::nextafter(0.0f, k % 2 ? -1.0f : 1.0f);
    }
    logits.at<float>(1, static_cast<int>(cy) - 8, static_cast<int>(cx)) = inf;
    logits.at<float>(3, static_cast<int>(cy) + 2, static_cast<int>(cx)) = nan;
    logits.at<float>(0, static_cast<int>(cy), static_cast<int>(cx) + 3) = nan;
    logits.at<float>(0, static_cast<int>(cy), static_cast<int>(cx) - 3) = -inf;
  }
  for (int y = 55; y < 90; ++y)
    for (int x = 0; x < 50; ++x) logits.at<float>(2, y, x) = nan;
  return logits;
}

ProbabilityPlanes planes_of(const cv::Mat& map) {
  ProbabilityPlanes planes;
  for (int c = 0; c < 4; ++c) planes.emplace_back(map.size[1], map.size[2], CV_32F, const_cast<uchar*>(map.ptr(c)));
  return planes;
}

// The first largest place of a plane in a box, as the decoders take it.
cv::Point first_largest(const cv::Mat& plane, const cv::Rect& box) {
  cv::Point best(0, 0);
  float value = -1.0f;
  for (int y = 0; y < box.height; ++y)
    for (int x = 0; x < box.width; ++x)
      if (plane.at<float>(box.y + y, box.x + x) > value) {
        value = plane.at<float>(box.y + y, box.x + x);
        best = {x, y};
      }
  return best;
}

// A box's peak is the first place of its largest probability, which a
// smaller logit than the largest may share: for tops from low to saturated,
// the smallest logit of the top's probability comes first in the box (after
// a logit just under it, of a smaller probability) and the top after it; a
// place between them holds a logit a little further below. Each way of
// taking the peaks finds the place the whole map's logistic gives.
TEST(LarvaPlateInference, PeaksAreTheFirstOfTheLargestProbabilityUnderTheTopLogit) {
  const std::vector<Box> boxes{{10, 10, 70, 60}, {80, 10, 150, 60}};
  for (const float top : {-29.0f, -3.5f, 0.3f, 2.0f, 7.44f, 12.68f, 16.5f, 17.2f, 29.0f}) {
    SCOPED_TRACE(top);
    const float largest = 1.0f / (1.0f + std::exp(-top));
    float tie = top;  // the smallest logit of the same probability
    while (1.0f / (1.0f + std::exp(-std::nextafter(tie, -40.0f))) == largest && tie > -30.0f)
      tie = std::nextafter(tie, -40.0f);
    const float under = std::nextafter(tie, -40.0f);
    cv::Mat logits = plate_logits(3, 9.0f);
    for (int c = 1; c < 4; ++c)
      for (const auto& b : boxes) {
        cv::Mat box = logits(std::vector<cv::Range>{{c, c + 1}, {b[1], b[3]}, {b[0], b[2]}});
        box.setTo(-31.0f);
        const int x = b[0] + 5 * c, y = b[1] + 3 + 2 * c;
        logits.at<float>(c, y, x) = under;
        logits.at<float>(c, y + 1, x + 7) = tie;
        logits.at<float>(c, y + 9, x + 2) = top - 1e-3f * std::max(1.0f, std::abs(top));
        logits.at<float>(c, y + 20, x + 1) = top;
      }
    const cv::Mat whole = sigmoid_logits(logits);
    const ProbabilityPlanes all = planes_of(whole);
    cv::Mat in_place = logits.clone(), banded = logits.clone();
    BoxRows rows(boxes, 90, 160);
    for (int y = 0; y < 90; y += 8) rows.rows(banded.ptr<float>(), y, std::min(90, y + 8));
    ASSERT_TRUE(rows.whole(banded.ptr<float>()));
    const cv::Mat read = probability_where_read(logits, boxes).clone();
    const ProbabilityPlanes some = planes_of(read);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      const auto& b = boxes[i];
      const cv::Rect roi(b[0], b[1], b[2] - b[0], b[3] - b[1]);
      const auto one = box_probability_in_place(in_place, b), two = rows.peaks(banded, i);
      ASSERT_TRUE(one && two);
      for (int c = 1; c < 4; ++c) {
        const cv::Point want = first_largest(all[c], roi);
        EXPECT_EQ(one->at[c - 1], want) << "in place, plane " << c;
        EXPECT_EQ(two->at[c - 1], want) << "in bands, plane " << c;
        EXPECT_EQ(first_largest(some[c], roi), want) << "where read, plane " << c;
      }
    }
  }
}

// Only the places the decoders read hold probabilities: the wells decode
// to the very records of the whole map's logistic, and each box's body
// mask, body values and peaks are those of the whole map.
TEST(LarvaPlateInference, ProbabilityWhereReadDecodesAsTheWholeMap) {
  // Boxes that overlap, and boxes apart as wells' are (one cut by the map's
  // edge, one empty).
  const std::vector<Box> overlapping{{0, 10, 60, 55},   {60, 15, 115, 70}, {100, 40, 175, 100},
                                     {-20, 50, 50, 95}, {50, 20, 90, 60},  {70, 70, 70, 80}};
  const std::vector<Box> apart{
      {0, 10, 60, 50}, {60, 15, 115, 55}, {115, 40, 175, 100}, {-20, 55, 50, 95}, {70, 70, 70, 80}};
  struct Case {
    unsigned seed;
    float body_top;
  };
  for (const bool separate : {false, true})
    for (const Case& k : {Case{1, 9.0f}, Case{2, 30.0f}, Case{3, 60.0f}, Case{4, 2.0f}}) {
      SCOPED_TRACE(k.seed + (separate ? 10 : 0));
      const std::vector<Box>& boxes = separate ? apart : overlapping;
      const cv::Mat logits = plate_logits(k.seed, k.body_top);
      const cv::Mat whole = sigmoid_logits(logits);
      const cv::Mat read = probability_where_read(logits, boxes).clone();
      const ProbabilityPlanes all = planes_of(whole), some = planes_of(read);
      cv::Mat current(90, 160, CV_8U), background(90, 160, CV_8U, cv::Scalar(200));
      cv::randu(current, 120, 220);
      for (const auto& b : boxes) {
        const std::array<double, 4> box{double(b[0]), double(b[1]), double(b[2]), double(b[3])};
        EXPECT_EQ(ring_guarded_decode(some, box, current, background),
                  ring_guarded_decode(all, box, current, background));
        EXPECT_EQ(flash_guarded_decode(some, box, current, background),
                  flash_guarded_decode(all, box, current, background));
        const cv::Rect roi = cv::Rect(b[0], b[1], b[2] - b[0], b[3] - b[1]) & cv::Rect(0, 0, 160, 90);
        if (roi.empty()) continue;
        for (int c = 1; c < 4; ++c) EXPECT_EQ(first_largest(some[c], roi), first_largest(all[c], roi)) << c;
        for (int y = roi.y; y < roi.br().y; ++y)
          for (int x = roi.x; x < roi.br().x; ++x) {
            const float p = all[0].at<float>(y, x);
            if (p >= 0.5f) {
              EXPECT_EQ(some[0].at<float>(y, x), p) << x << "," << y;
              EXPECT_EQ(some[1].at<float>(y, x), all[1].at<float>(y, x)) << x << "," << y;
            } else {
              EXPECT_LT(some[0].at<float>(y, x), 0.5f) << x << "," << y;
            }
          }
      }
    }
}

// A well's probabilities written over its own logits hold, in its box, the
// very bits of the separate map where the decoders read them (the body plane,
// the head plane wherever the separate map holds more than 0), and leave
// every other place as it was: the centre and tail planes give their peaks
// alone. Decoding with those peaks gives the separate map's records.
TEST(LarvaPlateInference, BoxProbabilityInPlaceWritesOnlyWhatTheDecodersRead) {
  const std::vector<Box> apart{
      {0, 10, 60, 50}, {60, 15, 115, 55}, {115, 40, 175, 100}, {-20, 55, 50, 95}, {70, 70, 70, 80}};
  for (const auto& [seed, body_top] :
       {std::pair{1u, 9.0f}, std::pair{2u, 30.0f}, std::pair{3u, 60.0f}, std::pair{4u, 2.0f}}) {
    SCOPED_TRACE(seed);
    const cv::Mat logits = plate_logits(seed, body_top);
    const cv::Mat separate = probability_where_read(logits, apart).clone();
    cv::Mat in_place = logits.clone();
    std::vector<std::optional<BoxPeaks>> peaks;
    for (const auto& b : apart) peaks.push_back(box_probability_in_place(in_place, b));
    cv::Mat inside(90, 160, CV_8U, cv::Scalar(0));
    const ProbabilityPlanes planes = planes_of(in_place), whole = planes_of(separate);
    cv::Mat current(90, 160, CV_8U), background(90, 160, CV_8U, cv::Scalar(200));
    cv::randu(current, 120, 220);
    for (std::size_t i = 0; i < apart.size(); ++i) {
      const Box& b = apart[i];
      const cv::Rect roi = cv::Rect(b[0], b[1], b[2] - b[0], b[3] - b[1]) & cv::Rect(0, 0, 160, 90);
      ASSERT_EQ(peaks[i].has_value(), !roi.empty()) << i;
      if (roi.empty()) continue;
      inside(roi).setTo(1);
      for (int c = 1; c < 4; ++c) EXPECT_EQ(peaks[i]->at[c - 1], first_largest(whole[c], roi)) << i << ":" << c;
      const std::array<double, 4> box{double(b[0]), double(b[1]), double(b[2]), double(b[3])};
      EXPECT_EQ(ring_guarded_decode(planes, box, current, background, &*peaks[i]),
                ring_guarded_decode(whole, box, current, background));
      EXPECT_EQ(flash_guarded_decode(planes, box, current, background, &*peaks[i]),
                flash_guarded_decode(whole, box, current, background));
    }
    int written = 0, kept = 0;
    for (int c = 0; c < 4; ++c)
      for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 160; ++x) {
          const float got = in_place.at<float>(c, y, x), read = separate.at<float>(c, y, x);
          const bool write = inside.at<std::uint8_t>(y, x) && (c == 0 || (c == 1 && read != 0.0f));
          const float want = write ? read : logits.at<float>(c, y, x);
          ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << c << ":" << x << "," << y << " written " << write;
          (write ? written : kept) += 1;
        }
    EXPECT_EQ(written + kept, 4 * 90 * 160);
    EXPECT_GT(written, 0);
  }
}

// The same box probabilities taken as the map's rows come in bands, each
// band's rows as soon as it is written, as taken from the whole map: the
// same bits everywhere and the same peaks, whatever the bands' height
// (bands that cut boxes, one row, the whole map), with a box of nothing
// but ties (every logit under -30).
TEST(LarvaPlateInference, BoxRowsInBandsGiveTheWholeMapsProbabilities) {
  const std::vector<Box> apart{{0, 10, 60, 50},   {60, 15, 115, 55}, {115, 40, 175, 100},
                               {-20, 55, 50, 95}, {70, 70, 70, 80},  {60, 60, 110, 88}};
  for (const auto& [seed, body_top] : {std::pair{1u, 9.0f}, std::pair{2u, 30.0f}, std::pair{4u, 2.0f}})
    for (const int band : {1, 3, 8, 90}) {
      SCOPED_TRACE(std::to_string(seed) + " band " + std::to_string(band));
      cv::Mat logits = plate_logits(seed, body_top);
      for (int c = 0; c < 4; ++c) logits(std::vector<cv::Range>{{c, c + 1}, {60, 88}, {60, 110}}).setTo(-35.0f);
      cv::Mat whole = logits.clone(), banded = logits.clone();
      std::vector<std::optional<BoxPeaks>> want, got;
      for (const auto& b : apart) want.push_back(box_probability_in_place(whole, b));
      BoxRows rows(apart, 90, 160);
      for (int y = 0; y < 90; y += band) rows.rows(banded.ptr<float>(), y, std::min(90, y + band));
      ASSERT_TRUE(rows.whole(banded.ptr<float>()));
      for (std::size_t i = 0; i < apart.size(); ++i) got.push_back(rows.peaks(banded, i));
      for (std::size_t i = 0; i < apart.size(); ++i) {
        ASSERT_EQ(got[i].has_value(), want[i].has_value()) << i;
        if (!want[i]) continue;
        for (int c = 0; c < 3; ++c) EXPECT_EQ(got[i]->at[c], want[i]->at[c]) << i << ":" << c;
      }
      ASSERT_EQ(std::memcmp(banded.data, whole.data, whole.total() * sizeof(float)), 0);
    }
}

// The shipped network's frame decoded with the wells' rows taken as its
// last layer writes them gives the records of the same frame whose network
// ran on another thread (where nothing is handed over and the whole maps
// are read afterwards), for wells apart and for wells that overlap; the
// rows between wells apart are left unwritten, holding another frame's
// outputs from the set before.
TEST(LarvaPlateInference, RowsTakenAsTheNetworkWritesThemDecodeAsTheWholeMaps) {
  onnx::SessionOptions options;
  options.intra_op_num_threads = 1;
  auto session = onnx::InferenceSession::from_file(
      testing::runtime_local_dir() + "/detectors/zorvela-fry-plate-pose-v57.onnx", options, {});
  const std::string name = session->get_inputs().at(0).name;
  cv::Mat background(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8U), arena(CANVAS_HEIGHT, CANVAS_WIDTH, CV_8U, cv::Scalar(0));
  cv::RNG rng(57);
  rng.fill(background, cv::RNG::UNIFORM, 170, 200);
  cv::Mat current = background.clone();
  std::vector<Box> apart, overlapping;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 6; ++c) {
      const int x0 = c * 160, y0 = r * 160;
      apart.push_back({x0 + 10, y0 + 10, x0 + 150, y0 + 150});
      overlapping.push_back({x0, y0, x0 + 175, y0 + 170});
      cv::circle(arena, {x0 + 80, y0 + 80}, 70, cv::Scalar(255), -1);
      if (r * 6 + c == 9) continue;  // an empty well
      cv::ellipse(current, {x0 + rng.uniform(50, 110), y0 + rng.uniform(50, 110)}, {14, 4}, rng.uniform(0, 180), 0, 360,
                  cv::Scalar(60), -1);
    }
  for (const auto* boxes : {&apart, &overlapping}) {
    int bands = 0, unwritten = 0;
    std::vector<cv::Mat> sets;
    {
      // Buffers written over by another frame's outputs, and let go.
      const cv::Mat other = 255 - current;
      const auto before = run_on_frame(*session, name, NetworkFrame{other, background, arena}, &sets);
    }
    ASSERT_FALSE(sets.empty());
    const uchar* first = sets[0].data;
    const NetworkRun here = [&](const NetworkFrame& frame) {
      // Counts the bands handed over to the watch infer() set.
      const onnx::OutputRowsWatch::Rows* outer = onnx::OutputRowsWatch::current();
      const onnx::OutputRowsWatch::Unread* outer_unread = onnx::OutputRowsWatch::current_unread();
      const onnx::OutputRowsWatch count(
          [&](float* out, int channels, int rows, int columns, int y0, int y1) {
            ++bands;
            if (outer) (*outer)(out, channels, rows, columns, y0, y1);
          },
          [&](const float* out, int y0, int y1) {
            const bool skip = outer_unread && (*outer_unread)(out, y0, y1);
            unwritten += skip ? 1 : 0;
            return skip;
          });
      return run_on_frame(*session, name, frame, &sets);
    };
    const NetworkRun elsewhere = [&](const NetworkFrame& frame) {
      std::vector<cv::Mat> out;
      std::thread([&] { out = run_on_frame(*session, name, frame); }).join();
      return out;
    };
    const auto watched = infer(here, current, background, arena, *boxes, 0.0);
    const auto whole = infer(elsewhere, current, background, arena, *boxes, 0.0);
    EXPECT_GT(bands, 0);
    // Apart, rows [152, 168) between each two rows of wells and [632, 640)
    // below the last are no well's (the first band is always written).
    EXPECT_EQ(unwritten, boxes == &apart ? 7 : 0);
    EXPECT_EQ(sets[0].data, first);
    ASSERT_EQ(watched.size(), whole.size());
    int found = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(watched[i], whole[i]) << i;
      found += whole[i].value("found", false) ? 1 : 0;
    }
    EXPECT_GE(found, 20);
  }
}

// Bands out of order, or of another map, are not taken as the whole map;
// another map's bands in between leave that map as it was.
TEST(LarvaPlateInference, BoxRowsRefuseBandsOutOfOrder) {
  const std::vector<Box> boxes{{0, 0, 40, 40}};
  const cv::Mat logits = plate_logits(1, 9.0f);
  struct Band {
    int y0, y1;
    bool other;  // of the second map
  };
  struct Case {
    const char* what;
    std::vector<Band> bands;
    bool whole;
  };
  for (const Case& k :
       {Case{"in order", {{0, 8, false}, {8, 90, false}}, true}, Case{"gap", {{0, 8, false}, {16, 90, false}}, false},
        Case{"again", {{0, 8, false}, {0, 8, false}, {8, 90, false}}, false},
        Case{"short", {{0, 8, false}, {8, 80, false}}, false},
        Case{"rest on another map", {{0, 8, false}, {8, 90, true}}, false},
        Case{"another map between", {{0, 8, false}, {0, 90, true}, {8, 90, false}}, true}}) {
    cv::Mat a = logits.clone(), b = logits.clone();
    BoxRows rows(boxes, 90, 160);
    for (const Band& band : k.bands) rows.rows((band.other ? b : a).ptr<float>(), band.y0, band.y1);
    EXPECT_EQ(rows.whole(a.ptr<float>()), k.whole) << k.what;
    EXPECT_FALSE(rows.whole(b.ptr<float>())) << k.what;
    EXPECT_EQ(std::memcmp(b.data, logits.data, logits.total() * sizeof(float)), 0) << k.what;
  }
}

}  // namespace
// Rows no box reads are reported unread only for the next band of the map
// handed over first, never its first band, another map's or one out of order.
TEST(LarvaPlateInference, BoxRowsUnreadOnlyForTheirOwnMapsNextBand) {
  const std::vector<Box> boxes{{0, 10, 40, 20}};
  cv::Mat mine = plate_logits(1, 9.0f), other = plate_logits(2, 9.0f);
  BoxRows rows(boxes, 90, 160);
  float* map = mine.ptr<float>();
  EXPECT_FALSE(rows.unread(map, 0, 8)) << "first band";
  rows.rows(map, 0, 8);
  EXPECT_FALSE(rows.unread(map, 8, 16)) << "the box's rows";
  rows.rows(map, 8, 16);
  rows.rows(map, 16, 24);
  EXPECT_TRUE(rows.unread(map, 24, 32));
  EXPECT_FALSE(rows.unread(other.ptr<float>(), 24, 32)) << "another map";
  EXPECT_FALSE(rows.unread(map, 32, 40)) << "out of order";
  rows.rows(map, 24, 90);
  EXPECT_TRUE(rows.whole(map));
}

}  // namespace zorvela::larva_plate
