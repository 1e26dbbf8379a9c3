// The pose decoder on synthetic network output: probabilities, candidates and
// their measurement, the appearance bounds, body selection, keypoints and the
// key orders of the result forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "larva_pose_runtime/decoder.h"
#include "larva_pose_runtime/pose.h"
#include "scene.h"

namespace zorvela::larva_pose {
namespace {

// Plane 0 is the body channel and planes 1 to 4 share the other value. The default of -6 is a
// probability of about 0.0025, far below any body threshold used here. Every plane gets its own
// buffer, so a test can write into one without changing another.
Planes flat_logits(int size, float body, float other = -6.0f) {
  Planes p{cv::Mat(size, size, CV_32F, cv::Scalar(body))};
  for (int c = 1; c < 5; ++c) p.emplace_back(size, size, CV_32F, cv::Scalar(other));
  return p;
}

std::vector<std::string> keys_of(const Record& r) { return r.keys(); }

// A batch's logits put through the logistic at once, in place, give each
// well's stack as decode_pose makes it, bit for bit, and a decode from that
// stack is the decode from the logits (the stack kept, not copied).
TEST(LarvaPoseDecoder, ABatchThroughTheLogisticInPlaceIsEachWellsStack) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // The list covers NaN, both infinities, values on either side of the limits at -30 and 30, and
  // negative zero: the inputs where a block-wise and a one-at-a-time logistic could part.
  const float odd[] = {nan, -inf, inf, -31.0f, -30.0f, 29.99f, 30.0f, 31.0f, -0.0f, 1e-8f, -2.5f, 7.25f};
  const int sizes[4] = {3, 5, 24, 40};  // row lengths that are not a whole number of blocks
  cv::Mat batch(4, sizes, CV_32F);
  cv::randn(batch, 0.0, 12.0);
  auto* v = batch.ptr<float>();
  // The batch holds 19200 floats, so a stride of 97 plants 198 odd values, at least 16 of each
  // kind. Since 97 leaves 17 over a row of 40, they move through different columns instead of
  // always meeting the same place in a block.
  for (std::size_t i = 0; i < batch.total(); i += 97) v[i] = odd[(i / 97) % std::size(odd)];
  // The next call overwrites the batch, so the logits are cloned first; the reference results
  // below are computed from this clone.
  const cv::Mat logits = batch.clone();
  to_pose_probabilities(batch);
  for (int w = 0; w < sizes[0]; ++w) {
    Planes planes;
    // The planes are headers over the clone's memory, not copies, so the clone must outlive them.
    // The const_cast is there because the cv::Mat constructor for outside memory takes a non-const
    // pointer.
    for (int c = 0; c < sizes[1]; ++c)
      planes.emplace_back(sizes[2], sizes[3], CV_32F, const_cast<float*>(logits.ptr<float>(w, c)));
    const cv::Mat stack = pose_probabilities(planes);
    ASSERT_EQ(stack.total(), batch.total() / sizes[0]);
    // The bytes are compared, not the values, because a float comparison would let 0.0 pass for
    // -0.0 and could never match a NaN with itself.
    EXPECT_EQ(std::memcmp(stack.data, batch.ptr<float>(w), stack.total() * sizeof(float)), 0) << w;
    for (std::size_t i = 0; i < stack.total(); ++i) {
      const float expected = logistic32(reinterpret_cast<const float*>(logits.ptr<float>(w))[i]);
      ASSERT_EQ(std::memcmp(&expected, stack.ptr<float>() + i, sizeof(float)), 0) << w << " " << i;
    }
    // Passing sizes + 1 drops the well dimension and leaves 5 x 24 x 40. The header points into
    // the batch, which is what gives the pointer comparison below its meaning.
    const cv::Mat row(3, sizes + 1, CV_32F, batch.ptr<float>(w));
    const Record from_stack = decode_pose_probabilities(row);
    EXPECT_TRUE(equal(from_stack, decode_pose(planes))) << w;
    // The key is looked up with find because a decode without any candidate returns the short
    // form, which has no probabilities.
    if (const Value* kept = from_stack.find("probabilities")) {
      EXPECT_EQ(kept->as_mat().data, row.data) << w;
    }
  }
  // A wrong element type and a wrong shape (two dimensions instead of a stack of five planes) are
  // both refused with an exception.
  cv::Mat half(2, 2, CV_16F);
  EXPECT_THROW(to_pose_probabilities(half), std::invalid_argument);
  EXPECT_THROW(decode_pose_probabilities(cv::Mat(4, 8, CV_32F)), std::invalid_argument);
}

// Each heat-map keypoint is the first greatest of its channel times the body
// mask in row-major order over the whole crop: heat off the mask never
// counts, and a channel with none on the mask gives the crop's first pixel.
TEST(LarvaPoseDecoder, HeatKeypointsOnTheMaskOnly) {
  const int sizes[3] = {5, 40, 40};
  cv::Mat stack(3, sizes, CV_32F, cv::Scalar(0.01f));
  // Returns a header over one channel of the stack, so setTo and at write straight into the
  // decoder's input.
  auto plane = [&](int c) { return cv::Mat(40, 40, CV_32F, stack.ptr<float>(c)); };
  const cv::Rect body(10, 20, 21, 6);
  plane(0)(body).setTo(0.9f);
  plane(2).setTo(0.7f);
  // With head heat of 0.7 everywhere but on the body, the masked product is 0 over the whole crop.
  // The first greatest value is then index 0, hence the expected point (0, 0).
  plane(2)(body).setTo(0.0f);        // no head heat on the body
  plane(3).at<float>(1, 1) = 0.95f;  // off the body
  // Indices are row then column, so this is the point x 28, y 22. Its row-major position is 22 *
  // 40 + 28 = 908, ahead of the equal peak at 24 * 40 + 12 = 972, and the earlier one wins.
  plane(3).at<float>(22, 28) = 0.8f;
  plane(3).at<float>(24, 12) = 0.8f;  // as high, later in row-major order
  // Heat is level over the body, so the tie goes to the body's first pixel, its top left corner at
  // (10, 20).
  plane(4)(body).setTo(0.5f);
  DecodeOptions o;
  o.keypoint_decoder = "heatmap";
  o.enable_appearance_recovery = false;
  const Record r = decode_pose_probabilities(stack, o);
  ASSERT_TRUE(r.at("found").truthy());
  const cv::Mat heat = r.at("heatmap_keypoints_xy").as_mat();
  const float expected[3][2] = {{0, 0}, {28, 22}, {10, 20}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(heat.at<float>(k, 0), expected[k][0]) << k;
    EXPECT_EQ(heat.at<float>(k, 1), expected[k][1]) << k;
  }
}

TEST(LarvaPoseDecoder, LogitsToProbabilities) {
  EXPECT_EQ(logistic32(0.0f), 0.5f);
  // NaN and minus infinity are taken as the lower limit of -30, so a bad logit reads as
  // near-certain absence and does not spread through later sums.
  EXPECT_EQ(logistic32(std::numeric_limits<float>::quiet_NaN()), logistic32(-30.0f));
  EXPECT_EQ(logistic32(-std::numeric_limits<float>::infinity()), logistic32(-30.0f));
  EXPECT_NEAR(logistic32(-30.0f), 9.36e-14, 1e-15);
  EXPECT_EQ(logistic32(std::numeric_limits<float>::infinity()), 1.0f);
  // The exact value is about 1 - 9.4e-14. Floats just below 1 are about 6e-8 apart, so it rounds
  // to exactly 1.
  EXPECT_EQ(logistic32(30.0f), 1.0f);
  // A logit of 0 everywhere is body at the default threshold: one crop-filling candidate.
  const Record all = decode_pose(flat_logits(16, 0.0f));
  EXPECT_TRUE(all.at("found").as_bool());
  const Record& whole = all.at("component_candidates").as_list()[0].as_record();
  EXPECT_EQ(whole.at("area").as_int(), 256);
  EXPECT_NEAR(whole.at("oversized_penalty").as_double(), 7.5, 1e-12);
  // Its interior piece carries less of the oversize penalty and wins.
  EXPECT_EQ(all.at("selected_component").as_record().at("source").as_text(), "neural_body_interior_trim");
  // A threshold above 1 leaves no candidate: the five-key form with the mask as thresholded.
  DecodeOptions high;
  // Even a saturated probability of 1.0 stays under 1.01, which makes this the sure way to an
  // empty candidate list.
  high.body_threshold = 1.01;
  const Record none = decode_pose(flat_logits(16, 30.0f), high);
  EXPECT_EQ(keys_of(none), (std::vector<std::string>{"found", "mask", "keypoints_xy", "confidence",
                                                     "appearance_candidate_rejections"}));
  EXPECT_EQ(cv::countNonZero(none.at("mask").as_mat()), 0);
  // Confidence is 1.0 although nothing was found, so a caller must look at found before reading
  // it.
  EXPECT_DOUBLE_EQ(none.at("confidence").as_double(), 1.0);
  // The caller's logits are never changed.
  Planes nan_logits = flat_logits(8, std::numeric_limits<float>::quiet_NaN());
  decode_pose(nan_logits);
  EXPECT_TRUE(std::isnan(nan_logits[0].at<float>(0, 0)));
}

TEST(LarvaPoseDecoder, InteriorTrimPieces) {
  // 96 x 96: the interior disc reaches column 86 on the middle rows.
  struct Row {
    cv::Rect block;
    std::vector<std::string> sources;
  };
  // Column 87 is the first one outside the disc on these rows. The first block ends at column 86
  // and loses nothing; the second loses one column of 10 pixels and gets a trimmed piece; the
  // third loses 4 of 100, which is too little for a separate piece.
  const std::vector<Row> rows{
      {{77, 43, 10, 10}, {"neural_body"}},                               // all 100 inside
      {{78, 43, 10, 10}, {"neural_body", "neural_body_interior_trim"}},  // 90 of 100 inside
      {{63, 46, 25, 4}, {"neural_body"}},                                // 96 of 100 inside
  };
  for (const auto& row : rows) {
    Planes logits = flat_logits(96, -6.0f, 1.0f);
    logits[0](row.block).setTo(6.0f);
    const Record r = decode_pose(logits, DecodeOptions{.keypoint_decoder = "heatmap"});
    std::vector<std::string> sources;
    for (const auto& c : r.at("component_candidates").as_list())
      sources.push_back(c.as_record().at("source").as_text());
    EXPECT_EQ(sources, row.sources) << row.block;
    if (sources.size() == 2) {
      const Record& trim = r.at("component_candidates").as_list()[1].as_record();
      EXPECT_EQ(trim.at("label").as_int(), 1001);
      EXPECT_EQ(trim.at("area").as_int(), 90);
    }
  }
}

// These are probabilities, not logits, as measure_candidate takes them. With all channels level,
// the probability terms of the score are the same for every shape, and differences come from
// geometry or source.
Planes uniform_probabilities(int size, float p = 0.5f) {
  Planes out;
  for (int c = 0; c < 5; ++c) out.emplace_back(size, size, CV_32F, cv::Scalar(p));
  return out;
}

TEST(LarvaPoseCandidate, Measurements) {
  const Planes probabilities = uniform_probabilities(100);
  // An empty mask and one of three pixels give no record; the four-pixel shapes below do, so four
  // pixels is the least that is measured.
  EXPECT_FALSE(measure_candidate(cv::Mat::zeros(100, 100, CV_8U), 1, "neural_body", probabilities, nullptr));
  cv::Mat three = cv::Mat::zeros(100, 100, CV_8U);
  three(cv::Rect(10, 10, 3, 1)).setTo(1);
  EXPECT_FALSE(measure_candidate(three, 1, "neural_body", probabilities, nullptr));

  cv::Mat square = cv::Mat::zeros(100, 100, CV_8U);
  square(cv::Rect(20, 20, 2, 2)).setTo(1);
  const auto sq = measure_candidate(square, 7, "neural_body", probabilities, nullptr);
  ASSERT_TRUE(sq);
  EXPECT_EQ(sq->size(), 21u);
  EXPECT_EQ(sq->keys().front(), "label");
  EXPECT_EQ(sq->keys().back(), "temporal_anatomy_bonus");
  EXPECT_DOUBLE_EQ(sq->at("elongation").as_double(), 1.0);
  EXPECT_NEAR(sq->at("semantic_owner_score").as_double(), 0.5, 1e-7);
  // The size prior is log(1 + area) / log(33), here about 0.46 for 4 pixels. The score is 0.15 +
  // 0.135 + 0.125 + 0.037, about 0.447. A square has elongation 1, below the 1.4 where the
  // elongation term starts, so that term adds nothing.
  const double size_prior = std::log(5.0) / std::log(33.0);
  EXPECT_NEAR(sq->at("score").as_double(), 0.3 * 0.5 + 0.27 * 0.5 + 0.25 * 0.5 + 0.08 * size_prior, 1e-7);

  cv::Mat row4 = cv::Mat::zeros(100, 100, CV_8U);
  row4(cv::Rect(30, 40, 4, 1)).setTo(1);
  // Columns 30 to 33 have a sample variance of 5 / 3, while the variance across the row is 0. The
  // expected ratio puts 1e-06 in place of that zero, which keeps the elongation of a straight line
  // finite.
  EXPECT_NEAR(measure_candidate(row4, 1, "neural_body", probabilities, nullptr)->at("elongation").as_double(),
              std::sqrt((5.0 / 3.0) / 1e-06), 1e-3);  // about 1291

  // A one-pixel ring of radius 45 about the centre: 1.588 off the score.
  cv::Mat ring = cv::Mat::zeros(100, 100, CV_8U);
  cv::circle(ring, {50, 50}, 45, cv::Scalar(1), 1);
  ring = cv::Mat::zeros(100, 100, CV_8U);
  // Steps of 0.1 degree move about 0.08 pixels at radius 45, so the ring has no gaps. The centre
  // of 49.5 is the middle of pixel indices 0 to 99.
  for (int a = 0; a < 3600; ++a) {
    const double t = a * CV_PI / 1800.0;
    ring.at<std::uint8_t>(cvRound(49.5 + 45 * std::sin(t)), cvRound(49.5 + 45 * std::cos(t))) = 1;
  }
  const auto r = measure_candidate(ring, 1, "neural_body", probabilities, nullptr);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->at("rim_fraction").as_double(), 1.0);
  EXPECT_DOUBLE_EQ(r->at("rim_angular_coverage").as_double(), 1.0);
  EXPECT_NEAR(r->at("annular_penalty").as_double(), 1.6, 1e-12);
  EXPECT_DOUBLE_EQ(r->at("inner_annular_penalty").as_double(), 1.0);
  // Rebuilds the score without the ring penalties, so that the difference below is what those
  // penalties take off. The size prior stands at 1.0 because it is capped from 32 pixels on.
  const double positive = 0.3 * 0.5 + 0.27 * 0.5 + 0.25 * 0.5 + 0.08 * 1.0 +
                          0.08 * std::clamp((r->at("elongation").as_double() - 1.4) / 4.0, 0.0, 1.0) -
                          0.25 * r->at("oversized_penalty").as_double();
  EXPECT_NEAR(positive - r->at("score").as_double(), 1.588, 1e-6);

  // Directly left of the centre: one sector; a primary source changes only its own terms.
  cv::Mat left = cv::Mat::zeros(101, 101, CV_8U);
  // In a crop of 101 the centre is pixel 50, so these four pixels lie exactly on the leftward ray,
  // where the angle wraps round. They must fall into one of the 36 sectors, not two.
  left(cv::Rect(5, 50, 4, 1)).setTo(1);
  const auto l = measure_candidate(left, 1, "neural_body", probabilities, nullptr);
  EXPECT_DOUBLE_EQ(l->at("angular_coverage").as_double(), 1.0 / 36.0);
  const auto lp = measure_candidate(left, 2, "appearance_primary_candidate", probabilities, nullptr);
  // Same region and same probabilities, so the 0.25 comes from the source name alone; the
  // different label has no effect on the score.
  EXPECT_NEAR(lp->at("score").as_double() - l->at("score").as_double(), 0.25, 1e-12);
  EXPECT_EQ(lp->at("temporal_anatomy_bonus").as_double(), 0.0);
}

TEST(LarvaPoseAppearance, BoundsAndThresholds) {
  // The values agree with 0.0027 of the crop area and a floor of 100. 220 x 250 gives 148.5 and
  // 150 x 300 gives 121.5; the results 148 and 122 show that halves go to the even number.
  EXPECT_EQ(appearance_area_bound(64, 64), 100);
  EXPECT_EQ(appearance_area_bound(220, 250), 148);
  EXPECT_EQ(appearance_area_bound(150, 300), 122);
  EXPECT_EQ(appearance_area_bound(200, 200), 108);
  // These agree with 0.00045 of the crop area and a floor of 12: 22.5 becomes 22, 13.5 becomes 14,
  // and 128 x 128 would give about 7, so the floor applies.
  EXPECT_EQ(appearance_small_bound(200, 250), 22);
  EXPECT_EQ(appearance_small_bound(150, 200), 14);
  EXPECT_EQ(appearance_small_bound(128, 128), 12);
  // The caller's threshold comes first and the fixed ones follow without sorting. One that repeats
  // a fixed value is listed once: 0.18 keeps its place at the front, and 0.12000001 counts as
  // 0.12.
  EXPECT_EQ(primary_thresholds(0.2 * 0.72), (std::vector<double>{0.144, 0.12, 0.18, 0.22}));
  EXPECT_EQ(primary_thresholds(0.18), (std::vector<double>{0.18, 0.12, 0.22}));
  EXPECT_EQ(primary_thresholds(0.12000001), (std::vector<double>{0.12, 0.18, 0.22}));
}

// Builds a record with just the fields these selection tests need. body_mean and centerline_peak
// stay 0, so a neural body does not count as strong unless a test raises them.
Record candidate(const char* source, std::int64_t area, double score, double foreground = 0.0, double semantic = 0.0,
                 double body_peak = 0.0, double rim = 0.0) {
  Record r;
  r.set("source", source);
  r.set("area", area);
  r.set("score", score);
  r.set("foreground_mean", foreground);
  r.set("body_peak", body_peak);
  r.set("body_mean", 0.0);
  r.set("centerline_peak", 0.0);
  r.set("semantic_owner_score", semantic);
  r.set("rim_fraction", rim);
  return r;
}

// Runs select_body on hand-made records. The views point into the caller's records, and masks must
// run parallel to them, one per record in the same order.
std::optional<std::size_t> select(const std::vector<Record>& records, bool foreground, int size = 64,
                                  std::vector<cv::Mat> masks = {}) {
  std::vector<const Record*> views;
  for (const auto& r : records) views.push_back(&r);
  if (masks.empty()) {
    // One shared region: every candidate lies next to any semantic anchor.
    cv::Mat region = cv::Mat::zeros(size, size, CV_8U);
    region(cv::Rect(10, 10, 4, 4)).setTo(1);
    masks.assign(records.size(), region);
  }
  return select_body(views, masks, foreground, size, size);
}

TEST(LarvaPoseSelection, Table) {
  const char* P = "appearance_primary_candidate";
  // Near-tie among primary appearance candidates: 0.80 - 0.08 lies above 0.72.
  EXPECT_EQ(select({candidate(P, 150, 0.80), candidate(P, 300, 0.73)}, false), 1u);
  // Within 0.08 of the best score the larger area wins, and the margin is strict. In doubles 0.80
  // - 0.08 comes out just above 0.72, so this candidate misses it, while 0.73 above gets in.
  EXPECT_EQ(select({candidate(P, 150, 0.80), candidate(P, 300, 0.72)}, false), 0u);
  EXPECT_EQ(select({candidate(P, 150, 0.80), candidate(P, 300, 0.71)}, false), 0u);
  // Ties go to the first candidate.
  EXPECT_EQ(select({candidate("neural_body", 50, 0.5), candidate("neural_body", 60, 0.5)}, false), 0u);
  // Eligibility with foreground evidence in a 64 x 64 crop (area bound 100).
  EXPECT_FALSE(select({candidate(P, 99, 0.5, 0.34, 0, 0.29)}, true));
  // With foreground evidence a primary candidate needs one of three things: area 100, foreground
  // mean 0.35 or body peak 0.3. The record above misses all three, and these lines raise one at a
  // time to its limit, which is included.
  EXPECT_EQ(select({candidate(P, 100, 0.5, 0.34, 0, 0.29)}, true), 0u);
  EXPECT_EQ(select({candidate(P, 99, 0.5, 0.35, 0, 0.29)}, true), 0u);
  EXPECT_EQ(select({candidate(P, 99, 0.5, 0.34, 0, 0.3)}, true), 0u);
  EXPECT_FALSE(select({candidate("neural_body", 99, 0.5, 0.19)}, true));
  EXPECT_EQ(select({candidate("neural_body", 99, 0.5, 0.2)}, true), 0u);
  // A strong neural body replaces a primary appearance winner.
  Record strong = candidate("neural_body", 80, 0.4, 0.3, 0.75);
  // The replacement goes against the scores, 0.4 over 0.9. Lowering the semantic score from 0.75
  // to 0.69 is enough to undo it.
  strong.set("body_mean", 0.95);
  strong.set("centerline_peak", 0.7);
  EXPECT_EQ(select({candidate(P, 150, 0.9, 0.5), strong}, true), 1u);
  strong.set("semantic_owner_score", 0.69);
  EXPECT_EQ(select({candidate(P, 150, 0.9, 0.5), strong}, true), 0u);
  // The semantic anchor drops primary candidates farther than 3 pixels from it.
  std::vector<cv::Mat> masks(3, cv::Mat());
  // Every mask needs its own zeros; copies of one cv::Mat would share pixels, and the three
  // rectangles would end up in all of them.
  for (auto& m : masks) m = cv::Mat::zeros(64, 64, CV_8U);
  masks[0](cv::Rect(10, 10, 5, 5)).setTo(1);  // anchor
  masks[1](cv::Rect(18, 10, 3, 3)).setTo(1);  // 4 pixels away (Chebyshev)
  masks[2](cv::Rect(17, 10, 3, 3)).setTo(1);  // 3 pixels away
  // The neural body with semantic score 0.5 is the anchor, with columns 10 to 14. The 0.9
  // candidate starts at column 18 and is dropped, so the 0.8 one at column 17 wins.
  EXPECT_EQ(
      select({candidate("neural_body", 25, 0.3, 0, 0.5), candidate(P, 9, 0.9), candidate(P, 9, 0.8)}, false, 64, masks),
      2u);
}

TEST(LarvaPoseSelection, AnchorNeighbourhoodTable) {
  // A primary candidate is kept next to the anchor when it shares a set bit
  // with the anchor dilated 7 x 7: within 3 pixels (Chebyshev) across the
  // crop's corners and edges, and only where the values' bits meet.
  const char* P = "appearance_primary_candidate";
  struct Case {
    const char* name;
    cv::Rect anchor, primary;
    int anchor_value, primary_value;
    bool kept;
  };
  // Distances run between the nearest pixels: an anchor ending at column 1 and a primary starting
  // at 4 are 3 apart. For the bits, 1 and 2 share none, so even an overlap is dropped, while 3 and
  // 2 share one and the pair is kept.
  const std::vector<Case> cases{
      {"corner, 3 diagonal", {0, 0, 2, 2}, {4, 4, 2, 2}, 1, 1, true},
      {"corner, 4 diagonal", {0, 0, 2, 2}, {5, 5, 2, 2}, 1, 1, false},
      {"far corner, 3 up", {61, 61, 3, 3}, {61, 56, 3, 3}, 1, 1, true},
      {"far corner, 4 up", {61, 61, 3, 3}, {61, 55, 3, 3}, 1, 1, false},
      {"left edge, 3 right", {0, 30, 1, 5}, {3, 20, 1, 30}, 1, 1, true},
      {"left edge, 4 right", {0, 30, 1, 5}, {4, 20, 1, 30}, 1, 1, false},
      {"overlapping", {20, 20, 10, 10}, {25, 25, 3, 3}, 1, 1, true},
      {"overlapping, no common bit", {20, 20, 10, 10}, {25, 25, 3, 3}, 1, 2, false},
      {"near, common bit", {20, 20, 4, 4}, {26, 20, 2, 2}, 3, 2, true},
  };
  for (const auto& c : cases) {
    std::vector<cv::Mat> masks(3);
    for (auto& m : masks) m = cv::Mat::zeros(64, 64, CV_8U);
    masks[0](c.anchor).setTo(c.anchor_value);
    masks[1](c.primary).setTo(c.primary_value);
    // This third candidate is the fallback: it wins with 0.8 exactly when the 0.9 one is dropped,
    // so the chosen index shows the outcome. Equal areas and a gap above 0.08 keep the near-tie
    // rule out of it.
    masks[2](c.anchor).setTo(1);  // always next to the anchor
    const auto chosen = select({candidate("neural_body", 25, 0.3, 0, 0.5), candidate(P, 4, 0.9), candidate(P, 4, 0.8)},
                               false, 64, masks);
    ASSERT_TRUE(chosen) << c.name;
    EXPECT_EQ(*chosen, c.kept ? 1u : 2u) << c.name;
  }
}

// The options hold plain pointers to the scene's channels and to the local appearance image, so
// both must stay alive until decode_pose returns.
Record decode_scene(const testing::Scene& s, const std::string& profile, const std::string& decoder = "anatomical") {
  const cv::Mat appearance = testing::head_appearance(s);
  DecodeOptions o;
  o.foreground_evidence = &s.channels[2];
  o.head_appearance_evidence = &appearance;
  o.current_intensity = &s.channels[0];
  o.orientation_profile = profile;
  o.keypoint_decoder = decoder;
  return decode_pose(s.logits, o);
}

// The ten closing keys of a found result, in order. The heat-map form below ends with the same ten
// and differs in what stands before them.
const std::vector<std::string> kTail{
    "confidence",           "probabilities",  "keypoint_decoder",   "heatmap_keypoints_xy", "selected_component",
    "component_candidates", "presence_score", "foreground_support", "body_extension",       "axis_pruning"};

TEST(LarvaPoseDecoder, ResultForms) {
  for (int size : {96, 128}) {
    const auto s = testing::larva_scene(size, (size - 1) / 2.0, (size - 1) / 2.0, 0.4, 30);
    const Record anatomical = decode_scene(s, "anatomical_appearance_v1");
    std::vector<std::string> keys{"found",
                                  "mask",
                                  "centerline_mask",
                                  "centerline_source",
                                  "keypoints_xy",
                                  "opposite_keypoints_xy",
                                  "head_tail_confidence",
                                  "head_tail_ambiguous",
                                  "orientation_source",
                                  "orientation_profile",
                                  "terminal_widths",
                                  "terminal_head_evidence",
                                  "terminal_neural_reliability",
                                  "terminal_foreground_evidence",
                                  "terminal_head_appearance_evidence",
                                  "terminal_current_darkness",
                                  "pose"};
    keys.insert(keys.end(), kTail.begin(), kTail.end());
    EXPECT_EQ(keys_of(anatomical), keys) << size;
    const cv::Mat& k = anatomical.at("keypoints_xy").as_mat();
    EXPECT_LE(cv::norm(cv::Point2f(k.at<float>(0, 0), k.at<float>(0, 1)) - s.head), 4.0) << size;
    EXPECT_LE(cv::norm(cv::Point2f(k.at<float>(2, 0), k.at<float>(2, 1)) - s.tail), 4.0) << size;
    // The selected component is the candidate list's own record.
    EXPECT_EQ(&anatomical.at("selected_component").as_record(),
              &anatomical.at("component_candidates").as_list()[0].as_record());
    EXPECT_EQ(anatomical.at("probabilities").as_mat().size[0], 5);

    // The unknown profile raises no error because the heat-map route does not use it; the result
    // has no orientation keys either.
    const Record heat = decode_scene(s, "no such profile", "heatmap");
    EXPECT_EQ(keys_of(heat), (std::vector<std::string>{"found", "mask", "keypoints_xy", "pose", "confidence",
                                                       "probabilities", "keypoint_decoder", "heatmap_keypoints_xy",
                                                       "selected_component", "component_candidates", "presence_score",
                                                       "foreground_support", "body_extension", "axis_pruning"}));
    EXPECT_TRUE(equal(heat.at("keypoints_xy"), heat.at("heatmap_keypoints_xy")));
    // Equal values in separate buffers: changing the final keypoints must not alter the recorded
    // heat-map ones.
    EXPECT_NE(heat.at("keypoints_xy").as_mat().data, heat.at("heatmap_keypoints_xy").as_mat().data);

    // No eligible candidate: foreground evidence that never reaches 0.2.
    testing::Scene faint = s;
    // Assigning Mat::zeros can fill an existing matrix of the same size and type in place, and
    // copied Mats share pixels, so the decodes that need the scene's own foreground come before
    // this.
    faint.channels[2] = cv::Mat::zeros(size, size, CV_32F);
    const Record none = decode_scene(faint, "anatomical_appearance_v1");
    // Unlike the five-key form, candidates were measured here and then found ineligible, so the
    // result still carries them along with a rejection reason.
    EXPECT_EQ(keys_of(none), (std::vector<std::string>{"found", "mask", "keypoints_xy", "confidence", "probabilities",
                                                       "keypoint_decoder", "selected_component", "component_candidates",
                                                       "presence_score", "foreground_support", "rejection_reason"}));
    EXPECT_EQ(none.at("presence_score").as_double(), 0.0);
    EXPECT_EQ(cv::countNonZero(none.at("mask").as_mat()), 0);
    EXPECT_EQ(none.at("rejection_reason").as_text(), "insufficient_fixed_background_difference");
  }
}

TEST(LarvaPoseDecoder, ProfileAndDecoderErrorsOnlyWhenReached) {
  const auto s = testing::larva_scene(96, 47.5, 47.5, 0.4, 30);
  try {
    decode_scene(s, "neural_head_priority_v1", "Heatmap");
    ADD_FAILURE() << "accepted";
  } catch (const InvalidArgument& e) {
    // Decoder names are case-sensitive, and the message repeats the name as given.
    EXPECT_STREQ(e.what(), "Unknown keypoint decoder: Heatmap");
  }
  EXPECT_THROW(decode_scene(s, "x"), InvalidArgument);
  DecodeOptions o;
  o.keypoint_decoder = "x";
  o.orientation_profile = "x";
  // Both names are invalid, yet nothing is thrown: without a body candidate the decode returns
  // before it looks at either.
  EXPECT_FALSE(decode_pose(flat_logits(32, -6.0f), o).at("found").as_bool());
}

// Head and tail peaks of exactly these float32 probabilities inside the body.
float logit_for(float p) {
  // Starts from the approximate inverse and moves one float at a time towards p, for at most 64
  // steps. The exact value matters because the rows below sit on the 0.2 limit and compare the
  // reported peaks for equality.
  float x = testing::logit(p);
  for (int i = 0; i < 64 && logistic32(x) != p; ++i) x = std::nextafter(x, logistic32(x) < p ? 30.0f : -30.0f);
  return x;
}

TEST(LarvaPoseDecoder, SupervisedNeuralTerminals) {
  struct Row {
    float head, tail;
    bool replaced;
  };
  // Head and tail must both reach 0.2, with the limit included. A tail of 0.9 does not make up for
  // a head of 0.19.
  for (const Row& row : std::vector<Row>{{0.25f, 0.2f, true}, {0.25f, 0.19f, false}, {0.19f, 0.9f, false}}) {
    auto s = testing::larva_scene(96, 47.5, 47.5, 0.0, 30);
    // Wipes the scene's own head and tail heat down to about 0.0003, so the single pixels set
    // below are the peaks of their channels.
    s.logits[2].setTo(-8.0f);
    s.logits[4].setTo(-8.0f);
    s.logits[2].at<float>(48, 36) = logit_for(row.head);
    s.logits[4].at<float>(47, 60) = logit_for(row.tail);
    const Record r = decode_scene(s, "neural_head_priority_v1");
    ASSERT_TRUE(r.at("found").as_bool());
    EXPECT_EQ(r.contains("neural_terminal_peaks"), row.replaced);
    if (row.replaced) {
      EXPECT_EQ(r.at("orientation_source").as_text(), "supervised_neural_terminals");
      const List& peaks = r.at("neural_terminal_peaks").as_list();
      EXPECT_EQ(peaks[0].as_double(), static_cast<double>(row.head));
      EXPECT_EQ(peaks[1].as_double(), static_cast<double>(row.tail));
      const cv::Mat& k = r.at("keypoints_xy").as_mat();
      EXPECT_EQ(k.at<float>(0, 0), 36.0f);
      EXPECT_EQ(k.at<float>(2, 0), 60.0f);
      // Index 17 is directly after pose and before the closing keys, so the extra key leaves the
      // order of the others unchanged.
      EXPECT_EQ(r.keys()[17], "neural_terminal_peaks");
    }
    // The default profile never overrides.
    EXPECT_FALSE(decode_scene(s, "anatomical_appearance_v1").contains("neural_terminal_peaks"));
  }
}

}  // namespace
}  // namespace zorvela::larva_pose
