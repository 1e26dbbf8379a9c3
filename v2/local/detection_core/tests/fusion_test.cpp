#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
