#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "detection_core/detector.h"

namespace dc = zorvela::detection_core;

TEST(TileEdgeRule, OnlyInnerSidesCut) {
  const int W = 1920, H = 1080;
  // Exactly margin from the left side of a tile that starts right of column 0: cut.
  EXPECT_TRUE(dc::near_inner_tile_edge({4, 100, 40, 140}, {358, 0, 870, 512}, W, H, 4.0));
  EXPECT_FALSE(dc::near_inner_tile_edge({4.01, 100, 40, 140}, {358, 0, 870, 512}, W, H, 4.0));
  // The same box in a tile on the frame's left border: kept.
  EXPECT_FALSE(dc::near_inner_tile_edge({4, 100, 40, 140}, {0, 0, 512, 512}, W, H, 4.0));
  // Right and bottom sides, inner or on the border.
  EXPECT_TRUE(dc::near_inner_tile_edge({400, 100, 508, 140}, {0, 0, 512, 512}, W, H, 4.0));
  EXPECT_FALSE(dc::near_inner_tile_edge({400, 100, 508, 140}, {1408, 0, 1920, 512}, W, H, 4.0));
  EXPECT_TRUE(dc::near_inner_tile_edge({100, 400, 140, 510}, {0, 0, 512, 512}, W, H, 4.0));
  EXPECT_FALSE(dc::near_inner_tile_edge({100, 400, 140, 510}, {0, 568, 512, 1080}, W, H, 4.0));
  EXPECT_TRUE(dc::near_inner_tile_edge({100, 3, 140, 40}, {0, 568, 512, 1080}, W, H, 4.0));
  // A box across an inner side is always cut.
  EXPECT_TRUE(dc::near_inner_tile_edge({490, 100, 530, 140}, {0, 0, 512, 512}, W, H, 0.0));
}

TEST(BoxFusion, ClustersByHeadAndWeightsByScore) {
  // Global 0.9 with box A and tile 0.3 with box B: corners (0.9 A + 0.3 B) / 1.2.
  auto fused =
      dc::fuse_view_detections({{{0.5, 0.5, 10.5, 10.5}, 0.3, "tile:3"}, {{0, 0, 10, 10}, 0.9, "global"}}, 0.72, 10);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].source, "global+tile:3");
  EXPECT_DOUBLE_EQ(fused[0].score, 0.9);
  EXPECT_NEAR(fused[0].xywh[0], (0.125 + 10.125) / 2, 1e-12);
  EXPECT_NEAR(fused[0].xywh[2], 10.0, 1e-12);

  // Zero scores: the plain mean of the corners.
  fused = dc::fuse_view_detections({{{0, 0, 10, 10}, 0.0, "tile:10"}, {{1, 1, 11, 11}, 0.0, "tile:2"}}, 0.5, 10);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].source, "tile:10+tile:2");  // tags sort as text
  EXPECT_DOUBLE_EQ(fused[0].xywh[0], 5.5);
  EXPECT_DOUBLE_EQ(fused[0].score, 0.0);

  // One view's overlapping detections stay apart, unless a stronger head of another view takes both.
  fused = dc::fuse_view_detections({{{0, 0, 10, 10}, 0.5, "global"}, {{0, 0, 10, 9.5}, 0.4, "global"}}, 0.72, 10);
  EXPECT_EQ(fused.size(), 2u);
  fused = dc::fuse_view_detections(
      {{{0, 0, 10, 10}, 0.5, "global"}, {{0, 0, 10, 9.5}, 0.4, "global"}, {{0, 0, 10, 9.8}, 0.8, "tile:1"}}, 0.72, 10);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].source, "global+tile:1");

  // An overlap equal to duplicate_iou merges.
  fused = dc::fuse_view_detections({{{0, 0, 10, 10}, 0.5, "global"}, {{0, 0, 10, 5}, 0.4, "tile:0"}}, 0.5, 10);
  EXPECT_EQ(fused.size(), 1u);

  // The cap drops the lowest; among equal scores the later cluster goes first.
  fused = dc::fuse_view_detections(
      {{{0, 0, 10, 10}, 0.5, "global"}, {{100, 0, 110, 10}, 0.5, "global"}, {{200, 0, 210, 10}, 0.9, "global"}}, 0.72,
      2);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_DOUBLE_EQ(fused[0].xywh[0], 205);
  EXPECT_DOUBLE_EQ(fused[1].xywh[0], 5);

  EXPECT_TRUE(dc::fuse_view_detections({}, 0.72, 5).empty());
}

TEST(BoxFusion, OneThinFishCutDifferentlyByTwoViewsIsOneCandidate) {
  struct Case {
    const char* name;
    std::vector<dc::ViewDetection> entries;
    std::size_t candidates;
  };
  // A 40 x 10 fish: tile:1 saw it a little shorter and lower (overlap about 0.6).
  const dc::ViewDetection head{{100, 100, 140, 110}, 0.8, "tile:0"};
  const std::vector<Case> cases = {
      {"overlap below duplicate_iou, each centre in the other box", {head, {{104, 102, 140, 113}, 0.5, "tile:1"}}, 1},
      {"overlap too small", {head, {{112, 104, 150, 116}, 0.5, "tile:1"}}, 2},
      {"head's centre outside the other box", {head, {{122, 100, 140, 110}, 0.5, "tile:1"}}, 2},
      {"same view stays apart", {head, {{104, 102, 140, 113}, 0.5, "tile:0"}}, 2},
      // Two touching fish seen by tile:1 inside one box of tile:0: only the stronger joins it.
      {"one per view", {head, {{104, 102, 140, 113}, 0.5, "tile:1"}, {{100, 99, 136, 108}, 0.4, "tile:1"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dc::fuse_view_detections(c.entries, 0.72, 10).size(), c.candidates);
  }
  // The thin fish fuses by score weights like any cluster.
  auto fused = dc::fuse_view_detections(cases[0].entries, 0.72, 10);
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].source, "tile:0+tile:1");
  EXPECT_NEAR(fused[0].xywh[0], (0.8 * 120 + 0.5 * 122) / 1.3, 1e-9);

  // Two heads of other views both qualify: the detection joins the one it overlaps more.
  fused = dc::fuse_view_detections({head, {{110, 104, 150, 114}, 0.7, "tile:2"}, {{106, 102, 146, 112}, 0.5, "tile:1"}},
                                   0.72, 10);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].source, "tile:0");
  EXPECT_EQ(fused[1].source, "tile:1+tile:2");
}

// The entries clear of some regions fuse into the same candidates, bit for
// bit, alone and among whatever else turns up inside the regions (the views
// still running when the verifier starts on the rest): random fish seen by
// several views, and views whose boxes all lie inside one region.
TEST(BoxFusion, EntriesClearOfRegionsFuseAloneAsAmongWhatTheRegionsHold) {
  std::mt19937 rng(17);
  const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  const auto same = [](const dc::Candidate& a, const dc::Candidate& b) {
    return a.xywh == b.xywh && a.score == b.score && a.source == b.source;
  };
  const auto holds = [&](const std::vector<dc::Candidate>& all, const dc::Candidate& c) {
    return std::any_of(all.begin(), all.end(), [&](const dc::Candidate& a) { return same(a, c); });
  };
  int checked = 0, changed_by_regions = 0;
  for (int scene = 0; scene < 300; ++scene) {
    std::vector<std::array<double, 3>> fish(1 + scene % 9);  // centre and length
    for (auto& f : fish) f = {uniform(0, 1500), uniform(0, 1500), uniform(20, 90)};
    const auto seen = [&](const std::array<double, 3>& f, const dc::Box& within) {
      const double w = f[2] * uniform(0.8, 1.2), h = f[2] * uniform(0.3, 0.8);
      const double cx = f[0] + uniform(-8, 8), cy = f[1] + uniform(-8, 8);
      return dc::Box{std::max(within[0], cx - w / 2), std::max(within[1], cy - h / 2), std::min(within[2], cx + w / 2),
                     std::min(within[3], cy + h / 2)};
    };
    std::vector<dc::ViewDetection> done;
    for (int view = 0; view < 6; ++view)
      for (const auto& f : fish)
        if (uniform(0, 1) < 0.7)
          done.push_back(
              {seen(f, {0, 0, 1500, 1500}), uniform(0.15, 1), view == 0 ? "global" : "tile:" + std::to_string(view)});
    std::vector<dc::Box> regions;
    for (int r = 0; r < 1 + scene % 3; ++r) {
      const double x = uniform(0, 1000), y = uniform(0, 1000);
      regions.push_back({x, y, x + 500, y + 500});
    }
    std::vector<dc::ViewDetection> all = done;
    for (std::size_t r = 0; r < regions.size(); ++r)
      for (const auto& f : fish) {
        const dc::Box b = seen(f, regions[r]);
        if (b[2] > b[0] && b[3] > b[1]) all.push_back({b, uniform(0.15, 1), "tile:" + std::to_string(10 + r)});
      }
    const auto everything = dc::fuse_view_detections(all, 0.72, 1000);
    for (const auto& c : dc::fuse_view_detections(dc::entries_clear_of(done, regions), 0.72, 1000)) {
      EXPECT_TRUE(holds(everything, c)) << "scene " << scene << ": " << c.source;
      ++checked;
    }
    for (const auto& c : dc::fuse_view_detections(done, 0.72, 1000)) changed_by_regions += !holds(everything, c);
  }
  // Both kinds of candidate were there to check.
  EXPECT_GT(checked, 300);
  EXPECT_GT(changed_by_regions, 100);
}
