// Thinning, skeleton paths and the two corridor cuts on masks drawn here.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "larva_pose_runtime/skeleton.h"

namespace zorvela::larva_pose {
namespace {

cv::Mat block(int rows, int cols, cv::Rect on) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  m(on).setTo(1);
  return m;
}

cv::Mat from_pixels(int rows, int cols, const std::vector<Pixel>& pixels) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  for (const auto& [r, c] : pixels) m.at<std::uint8_t>(r, c) = 1;
  return m;
}

std::vector<Pixel> on_pixels(const cv::Mat& m) { return skeleton_pixels(m); }

struct RandomShapes {
  int rows_below = 90, cols_below = 90, long_axis_below = 30, value = 1;
  bool rings = false;  // circles drawn as rings (loops in a skeleton) instead of discs
};

// A mask of one to three ellipses, lines, circles or speckle (by k) of random size and place.
cv::Mat random_mask(cv::RNG& rng, int k, const RandomShapes& o) {
  const int rows = rng.uniform(4, o.rows_below), cols = rng.uniform(4, o.cols_below);
  const cv::Scalar value(o.value);
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8U);
  for (int b = rng.uniform(1, 4); b > 0; --b) {
    const cv::Point c(rng.uniform(0, cols), rng.uniform(0, rows));
    switch (k % 4) {
      case 0:
        cv::ellipse(m, c, {rng.uniform(1, o.long_axis_below), rng.uniform(1, 12)}, rng.uniform(0, 180), 0, 360, value,
                    cv::FILLED);
        break;
      case 1: cv::line(m, c, {rng.uniform(0, cols), rng.uniform(0, rows)}, value, rng.uniform(1, 9)); break;
      case 2: {
        const int radius = rng.uniform(o.rings ? 2 : 1, 20);
        cv::circle(m, c, radius, value, o.rings ? rng.uniform(1, 4) : cv::FILLED);
        break;
      }
      default: {
        cv::Mat noise(rows, cols, CV_8U);
        rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
        m.setTo(value, noise < 45);
      }
    }
  }
  return m;
}

TEST(LarvaPoseThinning, RemovalTableCounts) {
  const auto& table = thinning_table();
  int passing = 0, row0 = 0, row1 = 0, both = 0;
  for (int code = 0; code < 512; ++code) {
    // The common conditions, counted independently of the table.
    const int center = (code >> 8) & 1;
    int b = 0;
    for (int k = 0; k < 8; ++k) b += (code >> k) & 1;
    int a = 0;
    for (int k = 0; k < 8; ++k) a += !((code >> k) & 1) && ((code >> ((k + 1) % 8)) & 1);
    if (center && b >= 2 && b <= 6 && a == 1) ++passing;
    row0 += table[0][code];
    row1 += table[1][code];
    both += table[0][code] && table[1][code];
    if (!center) {
      EXPECT_FALSE(table[0][code] || table[1][code]) << code;
    }
  }
  EXPECT_EQ(passing, 40);
  EXPECT_EQ(row0, 34);
  EXPECT_EQ(row1, 34);
  EXPECT_EQ(both, 28);
  EXPECT_EQ(&thinning_table(), &table);
}

TEST(LarvaPoseThinning, ShapesTable) {
  struct Case {
    const char* name;
    cv::Mat mask;
    std::vector<Pixel> expected;
  };
  const std::vector<Case> cases{
      {"all zero", cv::Mat::zeros(6, 6, CV_8U), {}},
      {"single pixel", block(5, 5, {2, 2, 1, 1}), {{2, 2}}},
      {"2x2 vanishes", block(6, 6, {2, 2, 2, 2}), {}},
      {"3x3 block", block(7, 7, {2, 2, 3, 3}), {{3, 3}}},
      {"4x4 block", block(8, 8, {2, 2, 4, 4}), {{3, 3}}},
      {"5x5 block", block(9, 9, {2, 2, 5, 5}), {{4, 4}}},
      {"3x8 block", block(7, 12, {2, 2, 8, 3}), {{3, 3}, {3, 4}, {3, 5}, {3, 6}, {3, 7}}},
      {"2x6 bar", block(6, 10, {2, 2, 6, 2}), {{2, 3}, {2, 4}, {2, 5}, {2, 6}}},
      {"corner trio", from_pixels(4, 4, {{0, 0}, {0, 1}, {1, 1}}), {{0, 1}}},
      {"hook cut", from_pixels(5, 7, {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}}), {{1, 1}, {1, 2}, {1, 3}, {1, 4}}},
      {"plus", from_pixels(5, 5, {{1, 2}, {2, 1}, {2, 2}, {2, 3}, {3, 2}}), {{2, 2}}},
      // The border is background: whole-image masks thin like inner ones.
      {"full 3x3 image", cv::Mat::ones(3, 3, CV_8U), {{1, 1}}},
      {"two top rows of 3x6", block(3, 6, {0, 0, 6, 2}), {{0, 1}, {0, 2}, {0, 3}, {0, 4}}},
  };
  for (const auto& c : cases) EXPECT_EQ(on_pixels(thin_binary_mask(c.mask)), c.expected) << c.name;
}

TEST(LarvaPoseThinning, LinesStayAndInputKindsAgree) {
  cv::Mat lines = cv::Mat::zeros(20, 20, CV_8U);
  cv::line(lines, {2, 2}, {2, 12}, cv::Scalar(1));
  cv::line(lines, {2, 12}, {10, 12}, cv::Scalar(1));
  cv::line(lines, {8, 2}, {16, 10}, cv::Scalar(1));
  EXPECT_EQ(on_pixels(thin_binary_mask(lines)), on_pixels(lines));
  cv::Mat ring = cv::Mat::zeros(12, 12, CV_8U);
  cv::rectangle(ring, {2, 2}, {8, 8}, cv::Scalar(1));
  EXPECT_EQ(on_pixels(thin_binary_mask(ring)), on_pixels(ring));

  cv::Mat blob = cv::Mat::zeros(30, 30, CV_8U);
  cv::ellipse(blob, {15, 15}, {11, 5}, 30, 0, 360, cv::Scalar(1), cv::FILLED);
  const cv::Mat reference = thin_binary_mask(blob);
  cv::Mat as255 = blob * 255, as_float, negative;
  blob.convertTo(as_float, CV_32F, 0.7);
  as_float.copyTo(negative);
  negative.setTo(-3.0f, blob == 0);
  for (const cv::Mat& m : {as255, as_float, negative}) {
    const cv::Mat out = thin_binary_mask(m);
    EXPECT_EQ(out.type(), CV_8U);
    EXPECT_EQ(cv::countNonZero(out != reference), 0);
  }
  double high = 0;
  cv::minMaxLoc(reference, nullptr, &high);
  EXPECT_EQ(high, 1.0);
  EXPECT_EQ(cv::countNonZero(thin_binary_mask(reference) != reference), 0);
}

// Thinning done plainly, one pixel at a time through the removal table:
// every remaining pixel looked at in every phase, on a padded copy of the
// whole image.
cv::Mat thin_every_pixel_every_phase(const cv::Mat& mask) {
  const auto& table = thinning_table();
  const cv::Mat image = binarize(mask, 1);
  const int rows = image.rows, cols = image.cols, stride = cols + 2;
  std::vector<std::uint8_t> pad(static_cast<std::size_t>(rows + 2) * stride, 0);
  std::vector<int> active;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      if (image.at<std::uint8_t>(r, c)) {
        pad[static_cast<std::size_t>((r + 1) * stride + c + 1)] = 1;
        active.push_back((r + 1) * stride + c + 1);
      }
  bool changed = true;
  while (changed) {
    changed = false;
    for (int phase = 0; phase < 2; ++phase) {
      std::vector<int> removals, kept;
      for (int i : active) {
        const std::uint8_t* p = &pad[static_cast<std::size_t>(i)];
        const int code = p[-stride] | (p[-stride + 1] << 1) | (p[1] << 2) | (p[stride + 1] << 3) | (p[stride] << 4) |
                         (p[stride - 1] << 5) | (p[-1] << 6) | (p[-stride - 1] << 7) | (p[0] << 8);
        (table[phase][code] ? removals : kept).push_back(i);
      }
      if (!removals.empty()) {
        for (int i : removals) pad[static_cast<std::size_t>(i)] = 0;
        active.swap(kept);
        changed = true;
      }
    }
  }
  cv::Mat out = cv::Mat::zeros(rows, cols, CV_8U);
  for (int i : active) out.at<std::uint8_t>(i / stride - 1, i % stride - 1) = 1;
  return out;
}

TEST(LarvaPoseThinning, SameAsLookingAtEveryPixelInEveryPhase) {
  // Thick and thin bodies, blobs that take many rounds, speckle, solid
  // blocks, shapes on every border, one pixel, none, and views of a larger
  // image (their stride and offsets).
  std::vector<std::pair<std::string, cv::Mat>> cases;
  cases.emplace_back("empty", cv::Mat::zeros(9, 13, CV_8U));
  cases.emplace_back("one pixel", block(9, 13, {6, 4, 1, 1}));
  cases.emplace_back("solid", cv::Mat(17, 23, CV_8U, cv::Scalar(1)));
  cases.emplace_back("corner block", block(20, 20, {0, 0, 7, 5}));
  cases.emplace_back("far corner block", block(20, 20, {12, 14, 8, 6}));
  cv::RNG rng(53);
  for (int k = 0; k < 120; ++k) cases.emplace_back("random " + std::to_string(k), random_mask(rng, k, {}));
  // Bodies wider than one and two 64-column words, across the columns where
  // words meet, values other than 1, and a whole 192 x 192 crop.
  for (int k = 0; k < 12; ++k) {
    const int cols = 60 + 12 * k;
    cv::Mat m = cv::Mat::zeros(40, cols, CV_8U);
    cv::line(m, {0, 5 + k}, {cols - 1, 30 - k}, cv::Scalar(200), 3 + k % 5);
    for (int edge = 63; edge < cols; edge += 64) m(cv::Rect(edge - 2, 10, std::min(4, cols - edge + 2), 20)).setTo(1);
    cases.emplace_back("wide " + std::to_string(cols), m);
  }
  cv::Mat crop = cv::Mat::zeros(192, 192, CV_8U);
  cv::ellipse(crop, {96, 96}, {80, 12}, 10, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::circle(crop, {20, 170}, 9, cv::Scalar(1), cv::FILLED);
  cases.emplace_back("crop", crop);
  cv::Mat big = cv::Mat::zeros(120, 120, CV_8U);
  cv::ellipse(big, {60, 60}, {50, 14}, 20, 0, 360, cv::Scalar(1), cv::FILLED);
  cases.emplace_back("view", big(cv::Rect(13, 31, 91, 60)));
  cases.emplace_back("view cut through the body", big(cv::Rect(40, 40, 30, 30)));
  for (const auto& [what, mask] : cases) {
    const cv::Mat ours = thin_binary_mask(mask), reference = thin_every_pixel_every_phase(mask);
    ASSERT_EQ(ours.size(), reference.size()) << what;
    EXPECT_EQ(cv::countNonZero(ours != reference), 0) << what;
  }
}

TEST(LarvaPoseBinarize, SameAsComparingWithZero) {
  // Every depth, NaN, both zeros, the smallest values either side of zero,
  // all set, none, and a view with a stride.
  cv::RNG rng(29);
  std::vector<std::pair<std::string, cv::Mat>> cases;
  for (int depth : {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F}) {
    cv::Mat m(13, 37, CV_MAKETYPE(depth, 1));
    rng.fill(m, cv::RNG::UNIFORM, -3, 4);
    cases.emplace_back("depth " + std::to_string(depth), m);
  }
  cv::Mat odd(3, 6, CV_32F);
  const float values[18] = {std::numeric_limits<float>::quiet_NaN(),
                            0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            1.0f,
                            0.5f,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            0,
                            1e-30f};
  std::memcpy(odd.data, values, sizeof values);
  cases.emplace_back("odd floats", odd);
  cases.emplace_back("none", cv::Mat::zeros(7, 9, CV_8U));
  cases.emplace_back("all", cv::Mat(7, 9, CV_8U, cv::Scalar(255)));
  cv::Mat big(50, 70, CV_8U);
  rng.fill(big, cv::RNG::UNIFORM, 0, 3);
  cases.emplace_back("view", big(cv::Rect(3, 5, 41, 30)));
  cases.emplace_back("one row", big(cv::Rect(0, 7, 70, 1)));
  for (const auto& [what, mask] : cases)
    for (std::uint8_t on : {std::uint8_t{1}, std::uint8_t{255}}) {
      cv::Mat expected;
      cv::compare(mask, cv::Scalar(0), expected, cv::CMP_GT);
      expected &= cv::Scalar(on);
      const cv::Mat got = binarize(mask, on);
      ASSERT_EQ(got.type(), CV_8UC1) << what;
      ASSERT_EQ(got.size(), mask.size()) << what;
      EXPECT_EQ(cv::countNonZero(got != expected), 0) << what << " on " << int(on);
    }
}

TEST(LarvaPoseDiameterPath, ShapesTable) {
  auto diagonal = [](Pixel from, Pixel to) {
    std::vector<Pixel> out;
    const int n = std::abs(to.first - from.first);
    const int dr = to.first > from.first ? 1 : -1, dc = to.second > from.second ? 1 : -1;
    for (int i = 0; i <= n; ++i) out.emplace_back(from.first + dr * i, from.second + dc * i);
    return out;
  };
  // Junction (5,5), diagonal arms to (1,1) and (9,1), straight arm to (5,10).
  std::vector<Pixel> star = diagonal({5, 5}, {1, 1});
  for (const auto& p : diagonal({5, 5}, {9, 1})) star.push_back(p);
  for (int c = 6; c <= 10; ++c) star.emplace_back(5, c);
  std::vector<Pixel> star_expected;
  for (int c = 10; c >= 6; --c) star_expected.emplace_back(5, c);
  for (const auto& p : diagonal({5, 5}, {1, 1})) star_expected.push_back(p);

  struct Case {
    const char* name;
    cv::Mat skeleton;
    std::vector<Pixel> expected;
  };
  const std::vector<Case> cases{
      {"empty", cv::Mat::zeros(4, 4, CV_8U), {}},
      {"single", from_pixels(4, 4, {{1, 2}}), {{1, 2}}},
      {"isolated pixels", from_pixels(6, 6, {{4, 0}, {1, 3}, {3, 5}}), {{1, 3}}},
      {"two adjacent", from_pixels(4, 4, {{2, 1}, {1, 2}}), {{1, 2}, {2, 1}}},
      {"horizontal", from_pixels(3, 6, {{1, 4}, {1, 1}, {1, 2}, {1, 3}}), {{1, 1}, {1, 2}, {1, 3}, {1, 4}}},
      {"diagonal up", from_pixels(5, 5, {{3, 0}, {2, 1}, {1, 2}, {0, 3}}), {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
      {"corner trio", from_pixels(3, 3, {{0, 0}, {0, 1}, {1, 1}}), {{0, 0}, {1, 1}}},
      {"2x2 block", from_pixels(3, 3, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}), {{0, 0}, {1, 1}}},
      {"Y shape",
       from_pixels(6, 6, {{0, 0}, {1, 1}, {2, 2}, {0, 4}, {1, 3}, {3, 2}, {4, 2}}),
       {{0, 0}, {1, 1}, {2, 2}, {1, 3}, {0, 4}}},
      {"pixels against geodesic length", from_pixels(12, 12, star), star_expected},
  };
  for (const auto& c : cases) EXPECT_EQ(skeleton_diameter_path(c.skeleton), c.expected) << c.name;
}

TEST(LarvaPoseDiameterPath, ThinnedPathIsThePathOfTheThinnedImage) {
  // The path read straight off the thinning against the two steps it
  // replaces: bodies, branched and looped blobs, speckle, masks of 255 and
  // other values, views with a stride, bodies wider than a 64-column word,
  // a whole crop, one pixel and none.
  std::vector<std::pair<std::string, cv::Mat>> cases;
  cases.emplace_back("empty", cv::Mat::zeros(9, 13, CV_8U));
  cases.emplace_back("one pixel", block(9, 13, {6, 4, 1, 1}));
  cases.emplace_back("solid", cv::Mat(17, 23, CV_8U, cv::Scalar(255)));
  cv::RNG rng(61);
  for (int k = 0; k < 160; ++k)
    cases.emplace_back("random " + std::to_string(k),
                       random_mask(rng, k, {80, 150, 60, k % 3 == 0 ? 255 : 1 + k % 7, true}));
  cv::Mat crop = cv::Mat::zeros(192, 192, CV_8U);
  cv::ellipse(crop, {96, 96}, {80, 12}, 10, 0, 360, cv::Scalar(255), cv::FILLED);
  cv::circle(crop, {20, 170}, 9, cv::Scalar(1), cv::FILLED);
  cases.emplace_back("crop", crop);
  cases.emplace_back("view", crop(cv::Rect(13, 31, 150, 120)));
  for (const auto& [what, mask] : cases)
    EXPECT_EQ(thinned_diameter_path(mask), skeleton_diameter_path(thin_binary_mask(mask))) << what;
}

TEST(LarvaPoseDiameterPath, RingsAndPieces) {
  // A closed ring: every pixel starts; the path has a full half-ring of pixels.
  cv::Mat ring = cv::Mat::zeros(12, 12, CV_8U);
  cv::rectangle(ring, {2, 2}, {8, 8}, cv::Scalar(1));
  const auto ring_path = skeleton_diameter_path(ring);
  ASSERT_FALSE(ring_path.empty());
  EXPECT_EQ(ring_path.front(), Pixel(2, 2));
  EXPECT_EQ(ring_path.back(), Pixel(8, 8));
  EXPECT_EQ(ring_path.size(), 12u);  // the far corner is reached cutting one corner diagonally

  // A ring with one tail: the tail's end starts, the far side of the ring ends.
  cv::Mat tailed = ring.clone();
  cv::line(tailed, {8, 8}, {11, 11}, cv::Scalar(1));
  const auto tailed_path = skeleton_diameter_path(tailed);
  EXPECT_EQ(tailed_path.front(), Pixel(11, 11));
  EXPECT_EQ(tailed_path.back(), Pixel(2, 2));

  // Two tailed rings: the endpoints cannot reach each other.
  cv::Mat two = cv::Mat::zeros(12, 30, CV_8U);
  cv::rectangle(two, {2, 2}, {8, 8}, cv::Scalar(1));
  cv::line(two, {8, 8}, {10, 10}, cv::Scalar(1));
  cv::rectangle(two, {18, 2}, {24, 8}, cv::Scalar(1));
  cv::line(two, {24, 8}, {26, 10}, cv::Scalar(1));
  EXPECT_EQ(skeleton_diameter_path(two), (std::vector<Pixel>{{2, 2}}));

  // A line beside a closed ring: only the line's ends start.
  cv::Mat line_ring = ring.clone();
  cv::line(line_ring, {11, 0}, {11, 6}, cv::Scalar(1));
  std::vector<Pixel> line_path;
  for (int r = 0; r <= 6; ++r) line_path.emplace_back(r, 11);
  EXPECT_EQ(skeleton_diameter_path(line_ring), line_path);
}

TEST(LarvaPoseCorridor, RadiusBoundaries) {
  EXPECT_EQ(corridor_radius(0.0), 2);
  EXPECT_EQ(corridor_radius(1.0), 2);
  EXPECT_EQ(corridor_radius(1.4), 3);
  EXPECT_EQ(corridor_radius(3.0), 4);
}

cv::Mat loop_mask() {
  // A thick ring: its skeleton is a closed loop with no endpoints.
  cv::Mat m = cv::Mat::zeros(60, 60, CV_8U);
  cv::circle(m, {30, 30}, 20, cv::Scalar(255), 5);
  return m;
}

TEST(LarvaPoseEndpointCorridor, CutsTheShorterArcOfALoop) {
  const cv::Mat mask = loop_mask();
  const Pruning p = prune_mask_to_endpoint_corridor(mask, {10.0f, 30.0f}, {30.0f, 10.0f});
  ASSERT_TRUE(p.record);
  EXPECT_EQ(p.record->keys(), (std::vector<std::string>{"source", "original_area", "retained_area", "retained_fraction",
                                                        "path_length_pixels"}));
  EXPECT_EQ(p.record->at("source").as_text(), "cross_background_endpoint_corridor");
  const auto original = p.record->at("original_area").as_int();
  const auto retained = p.record->at("retained_area").as_int();
  EXPECT_EQ(original, cv::countNonZero(mask));
  EXPECT_EQ(retained, cv::countNonZero(p.mask));
  EXPECT_LT(retained, original / 2);
  EXPECT_DOUBLE_EQ(p.record->at("retained_fraction").as_double(), double(retained) / double(original));
  // The far side of the ring is gone, the quarter between the ends is kept.
  EXPECT_EQ(p.mask.at<std::uint8_t>(30, 50), 0);
  EXPECT_EQ(p.mask.at<std::uint8_t>(16, 16), 255);
  cv::Mat outside = p.mask & (mask == 0);
  EXPECT_EQ(cv::countNonZero(outside), 0);
}

TEST(LarvaPoseEndpointCorridor, RefusalsAndTheSevenPixelLimit) {
  // Too small a skeleton; 0/1 input comes back as 0/255.
  cv::Mat tiny = block(10, 10, {3, 3, 3, 3});
  auto p = prune_mask_to_endpoint_corridor(tiny, {3, 3}, {5, 5});
  EXPECT_FALSE(p.record);
  EXPECT_EQ(cv::countNonZero(p.mask == 255), 9);
  // Ends on two separate pieces.
  cv::Mat two = cv::Mat::zeros(20, 40, CV_8U);
  cv::line(two, {2, 10}, {12, 10}, cv::Scalar(1));
  cv::line(two, {25, 10}, {35, 10}, cv::Scalar(1));
  EXPECT_FALSE(prune_mask_to_endpoint_corridor(two, {2, 10}, {35, 10}).record);
  // A one-pixel line: a route of one pixel keeps the disc's body pixels.
  // Radius 2 around (x=10) covers 5 line pixels; a route of 3 pixels covers 7.
  cv::Mat line = cv::Mat::zeros(9, 30, CV_8U);
  cv::line(line, {2, 4}, {26, 4}, cv::Scalar(1));
  EXPECT_FALSE(prune_mask_to_endpoint_corridor(line, {10, 4}, {10, 4}).record);
  EXPECT_FALSE(prune_mask_to_endpoint_corridor(line, {10, 4}, {11, 4}).record);  // 6 kept
  const auto seven = prune_mask_to_endpoint_corridor(line, {10, 4}, {12, 4});
  ASSERT_TRUE(seven.record);
  EXPECT_EQ(seven.record->at("retained_area").as_int(), 7);
  EXPECT_EQ(seven.record->at("path_length_pixels").as_int(), 3);
  // Equidistant snap goes to the pixel first in row-major order.
  const auto tie = prune_mask_to_endpoint_corridor(line, {9.5f, 4.0f}, {14.0f, 4.0f});
  ASSERT_TRUE(tie.record);
  EXPECT_EQ(tie.record->at("path_length_pixels").as_int(), 6);
}

struct NeuralAxisFixture {
  cv::Mat mask, head, tail;
};

// A horizontal body of width 5 from x=5 to x=44 with a side branch going up at x=25.
NeuralAxisFixture branched_body(float head_peak, float tail_peak) {
  NeuralAxisFixture f;
  f.mask = cv::Mat::zeros(40, 50, CV_8U);
  cv::rectangle(f.mask, {5, 18}, {44, 22}, cv::Scalar(255), cv::FILLED);
  cv::rectangle(f.mask, {24, 3}, {26, 18}, cv::Scalar(255), cv::FILLED);
  f.head = cv::Mat::zeros(40, 50, CV_32F);
  f.tail = cv::Mat::zeros(40, 50, CV_32F);
  cv::circle(f.head, {7, 20}, 3, cv::Scalar(head_peak), cv::FILLED);
  cv::circle(f.tail, {42, 20}, 3, cv::Scalar(tail_peak), cv::FILLED);
  return f;
}

TEST(LarvaPoseNeuralAxis, LearnedTailCutsTheBranch) {
  const auto f = branched_body(0.9f, 0.8f);
  const Pruning p = prune_mask_to_neural_axis(f.mask, f.head, f.tail);
  ASSERT_TRUE(p.record);
  EXPECT_EQ(p.record->keys(),
            (std::vector<std::string>{"source", "original_area", "retained_area", "retained_fraction",
                                      "path_length_pixels", "terminal_source", "learned_tail_probability",
                                      "learned_tail_distance", "learned_minimum_fraction", "skeleton_endpoint_count"}));
  EXPECT_EQ(p.record->at("source").as_text(), "neural_head_tail_axis_corridor");
  EXPECT_EQ(p.record->at("terminal_source").as_text(), "learned_tail_heatmap");
  EXPECT_NEAR(p.record->at("learned_tail_probability").as_double(), 0.8, 1e-6);
  EXPECT_EQ(p.mask.at<std::uint8_t>(5, 25), 0);  // the branch's top is cut
  EXPECT_EQ(p.mask.at<std::uint8_t>(20, 25), 255);
  // Three endpoints (two ends and the branch) select the smaller fraction.
  EXPECT_EQ(p.record->at("skeleton_endpoint_count").as_int(), 3);
  EXPECT_DOUBLE_EQ(p.record->at("learned_minimum_fraction").as_double(), 0.25);
}

TEST(LarvaPoseNeuralAxis, GatesAndTheLearnedTailFloor) {
  {  // Tail probability 0.34 everywhere near the end: the distance-weighted tail is used.
    const auto f = branched_body(0.9f, 0.34f);
    const Pruning p = prune_mask_to_neural_axis(f.mask, f.head, f.tail);
    ASSERT_TRUE(p.record);
    EXPECT_EQ(p.record->at("terminal_source").as_text(), "distance_weighted_tail");
    EXPECT_NEAR(p.record->at("learned_tail_probability").as_double(), 0.34, 1e-6);
  }
  {  // The head peak just under the evidence floor refuses; exactly at it passes.
    const auto below = branched_body(0.1499f, 0.8f);
    const Pruning p = prune_mask_to_neural_axis(below.mask, below.head, below.tail);
    EXPECT_FALSE(p.record);
    EXPECT_EQ(cv::countNonZero(p.mask != below.mask), 0);
    const auto at = branched_body(0.15f, 0.8f);
    EXPECT_TRUE(prune_mask_to_neural_axis(at.mask, at.head, at.tail).record);
  }
  {  // An empty mask and a 3-pixel skeleton refuse.
    const cv::Mat empty = cv::Mat::zeros(10, 10, CV_8U);
    const cv::Mat p1 = cv::Mat::ones(10, 10, CV_32F);
    EXPECT_FALSE(prune_mask_to_neural_axis(empty, p1, p1).record);
    cv::Mat short_line = cv::Mat::zeros(10, 10, CV_8U);
    cv::line(short_line, {3, 5}, {5, 5}, cv::Scalar(1));
    EXPECT_FALSE(prune_mask_to_neural_axis(short_line, p1, p1).record);
  }
  {  // The rim fraction threshold selects 0.25 on an unbranched body.
    NeuralAxisFixture f = branched_body(0.9f, 0.8f);
    f.mask.setTo(0);
    cv::rectangle(f.mask, {5, 18}, {44, 22}, cv::Scalar(255), cv::FILLED);
    NeuralAxisOptions o;
    o.rim_fraction = 0.1499;
    EXPECT_DOUBLE_EQ(
        prune_mask_to_neural_axis(f.mask, f.head, f.tail, o).record->at("learned_minimum_fraction").as_double(), 0.55);
    o.rim_fraction = 0.15;
    EXPECT_DOUBLE_EQ(
        prune_mask_to_neural_axis(f.mask, f.head, f.tail, o).record->at("learned_minimum_fraction").as_double(), 0.25);
  }
}

}  // namespace
}  // namespace zorvela::larva_pose
