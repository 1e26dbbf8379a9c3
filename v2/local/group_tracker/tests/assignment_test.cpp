// Pair costs, the merge, the solver, frame assignment and identity updates.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>

#include "group_tracker/assignment.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"

namespace gt = zorvela::group_tracker;
using gt::Value;

namespace {

// An omitted appearance leaves the pointer null, while an empty vector gives a pointer to an empty
// embedding. The penalty checks below use both forms, so the two must stay distinct.
gt::Detection det(std::int64_t frame, double x, double y, double score = 1.0, std::optional<double> w = {},
                  std::optional<double> h = {}, std::optional<std::vector<double>> appearance = {}) {
  gt::Detection d;
  d.frame = frame;
  d.x = x;
  d.y = y;
  d.score = score;
  d.width = w;
  d.height = h;
  if (appearance) d.appearance = std::make_shared<const gt::Embedding>(std::move(*appearance));
  return d;
}

// Sets the state by hand instead of through start_track, so the track has no rows, and its box and
// appearance stay unset until a test fills them in. The missed count is independent of last_frame:
// a test can ask about a later frame while the track still counts no misses.
gt::TrackState track(std::int64_t last_frame, double x, double y, double vx = 0, double vy = 0,
                     std::int64_t missed = 0) {
  gt::TrackState t;
  t.identity_id = "fish_01";
  t.started_frame = t.last_frame = last_frame;
  t.x = x;
  t.y = y;
  t.vx = vx;
  t.vy = vy;
  t.missed_frames = missed;
  return t;
}

// Marks a forbidden pair in the solver table and is the starting value for the brute-force
// minimum.
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(GroupTrackerCosts, WorkedValues) {
  const gt::SchoolTrackingConfig config;
  // The merge chain at x = 0, 20, 40: the middle one is absorbed, the third is
  // compared with the representative only.
  auto [reps, merged] =
      gt::collapse_near_duplicate_detections({det(1, 0, 0, 0.9), det(1, 20, 0, 0.8), det(1, 40, 0, 0.7)}, 24.0);
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(merged, 1u);
  EXPECT_EQ(reps[1].x, 40.0);
  // The radius is inclusive: a distance of exactly 24.0 merges and 24.5 does not.
  EXPECT_EQ(gt::collapse_near_duplicate_detections({det(1, 0, 0), det(1, 24, 0)}, 24.0).second, 1u);
  EXPECT_EQ(gt::collapse_near_duplicate_detections({det(1, 0, 0), det(1, 24.5, 0)}, 24.0).second, 0u);
  // Equal scores fall back to input order, not position: the body at x = 5 comes first and
  // survives, although x = 0 would sort before it in the output.
  auto equal = gt::collapse_near_duplicate_detections({det(1, 5, 0, 0.5), det(1, 0, 0, 0.5)}, 24.0).first;
  EXPECT_EQ(equal.at(0).x, 5.0);  // the earlier of equal scores
  // One component of four differs by 0.1 and the pair still merges, so the difference is averaged
  // over the length of the embedding. The largest component or the plain Euclidean length, both
  // 0.1 here, would exceed the limit. With a single component, as in the next check, 0.06 is the
  // whole difference and keeps the bodies apart.
  EXPECT_EQ(gt::collapse_near_duplicate_detections({det(1, 0, 0, 1, {}, {}, std::vector<double>{0, 0, 0, 0}),
                                                    det(1, 1, 0, 1, {}, {}, std::vector<double>{0.1, 0, 0, 0})},
                                                   24.0)
                .second,
            1u);
  EXPECT_EQ(
      gt::collapse_near_duplicate_detections(
          {det(1, 0, 0, 1, {}, {}, std::vector<double>{0}), det(1, 1, 0, 1, {}, {}, std::vector<double>{0.06})}, 24.0)
          .second,
      0u);
  // Only a difference above 0.05 tells two near bodies apart; an appearance that
  // reads "nan" (a colour statistic of the sidecar) tells nothing.
  const double nan = std::nan("");
  EXPECT_EQ(gt::collapse_near_duplicate_detections({det(1, 0, 0, 0.9, {}, {}, std::vector<double>{nan}),
                                                    det(1, 5, 0, 0.8, {}, {}, std::vector<double>{nan})},
                                                   24.0)
                .second,
            1u);
  // The radius of 1.0 keeps all three, which come back ordered by x and then by y, whatever the
  // input order: (20, 5), (20, 30), (50, 10).
  auto sorted = gt::collapse_near_duplicate_detections({det(1, 50, 10), det(1, 20, 30), det(1, 20, 5)}, 1.0).first;
  EXPECT_EQ(sorted[0].y, 5.0);
  EXPECT_EQ(sorted[2].x, 50.0);
  // Over detections held elsewhere: the same representatives, ties and count.
  const std::vector<gt::Detection> held = {det(1, 40, 0, 0.5), det(1, 20, 0, 0.8), det(1, 0, 0, 0.9),
                                           det(1, 45, 0, 0.5)};
  const std::vector<const gt::Detection*> pointers = {&held[0], &held[1], &held[2], &held[3]};
  // The 0.9 body at x = 0 goes first and absorbs the one at 20. Of the two scored 0.5, the one at
  // 40 is earlier in the list and absorbs 45, which leaves two representatives and two absorbed.
  const auto [from_pointers, absorbed] = gt::collapse_near_duplicate_detections(pointers, 24.0);
  const auto [from_copies, absorbed_too] = gt::collapse_near_duplicate_detections(held, 24.0);
  ASSERT_EQ(from_pointers.size(), 2u);
  EXPECT_EQ(absorbed, 2u);
  EXPECT_EQ(absorbed_too, absorbed);
  for (std::size_t i = 0; i < from_pointers.size(); ++i) EXPECT_EQ(from_pointers[i].x, from_copies[i].x);
  EXPECT_EQ(from_pointers[1].x, 40.0);  // the earlier of the equal scores beside 45
  // Without copies: pointers to the very detections the copies were made of.
  const auto [kept, absorbed_held] = gt::collapse_near_duplicate_detections_held(pointers, 24.0);
  ASSERT_EQ(kept.size(), from_copies.size());
  EXPECT_EQ(absorbed_held, absorbed);
  // Addresses are compared, not values: the kept pointers refer into held, so held must outlive
  // them. Their order is again by position, so held[2] at x = 0 comes before held[0] at x = 40.
  EXPECT_EQ(kept[0], &held[2]);
  EXPECT_EQ(kept[1], &held[0]);

  // Prediction, gate and the worked cost.
  auto t = track(10, 100, 100, 2, 0);
  // Elapsed frames are limited to the second argument, if given, and are at least one. With 2 px
  // per frame from x = 100 at frame 10, frame 20 gives 100 + 2 * 4 = 108 when capped at 4 and 120
  // uncapped. A frame before the last sighting, or a cap of 0, still advances one step to 102.
  EXPECT_EQ(t.predicted_center(20, 4).x, 108.0);
  EXPECT_EQ(t.predicted_center(20).x, 120.0);
  EXPECT_EQ(t.predicted_center(9, 4).x, 102.0);
  EXPECT_EQ(t.predicted_center(20, 0).x, 102.0);
  auto still = track(10, 0, 0);
  // The gate widens with missed frames: the same pair 150 px apart is refused with none missed and
  // admitted after 45. A refused pair has no cost at all rather than a large one, hence the
  // optional result.
  EXPECT_FALSE(gt::assignment_cost(still, det(11, 150, 0), 11, config));
  still.missed_frames = 45;
  const auto wide = gt::assignment_cost(still, det(11, 150, 0), 11, config);
  ASSERT_TRUE(wide);
  EXPECT_NEAR(*wide, 0.5 * 1.0 + 0.18, 1e-12);  // distance term 1.0, missed term capped at 0.18
  t.width = t.height = 10.0;
  // The prediction for frame 11 is x = 102, so the detection is 1 px off and adds 0.5 * 1 / 120 =
  // 0.0041667. The score of 0.9 adds 0.08 * 0.1 = 0.008. The boxes match, the step runs along the
  // velocity and no appearance is known, so the other terms are zero.
  const auto cost = gt::assignment_cost(t, det(11, 103, 100, 0.9, 10.0, 10.0), 11, config);
  EXPECT_NEAR(*cost, 0.5 / 120.0 + 0.08 * 0.1, 1e-15);
  EXPECT_NEAR(*cost, 0.0121667, 1e-7);

  // Penalties.
  auto sized = track(0, 0, 0);
  sized.width = 10.0;
  sized.height = 10.0;
  // Doubling both sides costs the full 1.0 and doubling one side costs half of that. Once the
  // height is unknown, the width is not compared either, even though it still differs.
  EXPECT_EQ(gt::size_penalty(sized, det(1, 0, 0, 1, 20.0, 20.0)), 1.0);
  EXPECT_DOUBLE_EQ(gt::size_penalty(sized, det(1, 0, 0, 1, 20.0, 10.0)), 0.5);
  sized.height.reset();
  EXPECT_EQ(gt::size_penalty(sized, det(1, 0, 0, 1, 20.0, 20.0)), 0.0);
  // The values follow (1 - cos) / 2 of the angle between the velocity and the step. A track
  // without velocity has no direction to contradict and pays nothing. A step of zero length counts
  // as cos = 0 and pays 0.5, and a full reversal pays 1.0.
  EXPECT_EQ(gt::velocity_penalty(track(0, 0, 0), det(1, 5, 5), 1), 0.0);
  EXPECT_EQ(gt::velocity_penalty(track(0, 0, 0, 1, 0), det(1, 0, 0), 1), 0.5);
  EXPECT_EQ(gt::velocity_penalty(track(0, 0, 0, 1, 0), det(1, -3, 0), 1), 1.0);
  auto looks = track(0, 0, 0);
  looks.appearance = std::vector<double>{0.0, 0.0};
  // A root mean square over the components: sqrt((0.36 + 0.64) / 2) = sqrt(0.5), about 0.707.
  EXPECT_NEAR(gt::appearance_penalty(looks, det(1, 0, 0, 1, {}, {}, std::vector<double>{0.6, 0.8})), std::sqrt(0.5),
              1e-15);
  // Here an unreadable appearance costs the full 1.0, unlike in the merge above, where it has no
  // say. The penalty is also capped at 1.0, so a difference of 3.0 costs no more. An empty or
  // absent appearance costs nothing.
  EXPECT_EQ(gt::appearance_penalty(looks, det(1, 0, 0, 1, {}, {}, std::vector<double>{std::nan("")})), 1.0);
  EXPECT_EQ(gt::appearance_penalty(looks, det(1, 0, 0, 1, {}, {}, std::vector<double>{3.0})), 1.0);
  EXPECT_EQ(gt::appearance_penalty(looks, det(1, 0, 0, 1, {}, {}, std::vector<double>{})), 0.0);
  EXPECT_EQ(gt::appearance_penalty(looks, det(1, 0, 0)), 0.0);

  // Missed costs.
  auto missing = track(0, 0, 0);
  // Each missed frame adds 0.018 to the base of 0.82, up to 0.22. Twelve frames give 0.216, still
  // below the cap, and thirteen would give 0.234 and are held at 0.22.
  missing.missed_frames = 12;
  EXPECT_NEAR(gt::missed_cost(missing, config), 0.82 + 0.216, 1e-15);
  missing.missed_frames = 13;
  EXPECT_EQ(gt::missed_cost(missing, config), 0.82 + 0.22);
  missing.missed_frames = 0;
  EXPECT_EQ(gt::missed_cost(missing, config), 0.82);

  // Reacquisition: 60 px from the nearer reference, gap 3 of 90 frames.
  auto hidden = track(100, 0, 0, 0, 0, 3);
  const auto re = gt::assign_reacquisitions({&hidden}, {det(103, 60, 0)}, 103, config, {}, {});
  ASSERT_EQ(re.size(), 1u);
  // The distance part is 0.52 * 60 / 360 = 0.08667 and the gap part 0.08 * 3 / 90 = 0.00267,
  // together 0.08933. The match is flagged ambiguous even though there is just one track and one
  // detection to pair.
  EXPECT_NEAR(re[0].cost, 0.52 * (60.0 / 360.0) + 0.08 * (3.0 / 90.0), 1e-15);
  EXPECT_NEAR(re[0].cost, 0.0893, 1e-4);
  EXPECT_TRUE(re[0].ambiguous);
  // The reach is inclusive: exactly 360 px is accepted and anything beyond is refused.
  EXPECT_TRUE(gt::assign_reacquisitions({&hidden}, {det(103, 360.0001, 0)}, 103, config, {}, {}).empty());
  EXPECT_EQ(gt::assign_reacquisitions({&hidden}, {det(103, 360.0, 0)}, 103, config, {}, {}).size(), 1u);
  auto fresh = track(100, 0, 0);
  // A track with no missed frames is no candidate for reacquisition, even 1 px from the detection.
  EXPECT_TRUE(gt::assign_reacquisitions({&fresh}, {det(103, 1, 0)}, 103, config, {}, {}).empty());
  auto near_one = track(100, 10, 0, 0, 0, 2);
  // Two hidden tracks compete for one detection, so there are more tracks than detections. The
  // track 2 px away wins over the one 12 px away, and track_index refers to its place in the list
  // passed in.
  const auto one = gt::assign_reacquisitions({&hidden, &near_one}, {det(103, 12, 0)}, 103, config, {}, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].track_index, 1u);
}

TEST(GroupTrackerCosts, HungarianTable) {
  using M = std::vector<std::vector<double>>;
  const double nan = std::nan("");
  // Each pair holds a matrix and the column expected for each row, with -1 for a row left without
  // one. Ties settle on the lowest column. In {{1, 2}, {1, 5}} row 0 gives up its cheapest column,
  // because 2 + 1 = 3 beats 1 + 5 = 6. Infinities of either sign and NaN forbid a cell, so minus
  // infinity is not taken as a bargain. When two rows can use just column 0, one of them stays at
  // -1.
  const std::pair<M, std::vector<int>> cases[] = {
      {{}, {}},
      {{{}}, {-1}},
      {{{}, {}}, {-1, -1}},
      {{{5.0, 2.0, 2.0}}, {1}},
      {{{1.0, 1.0}, {1.0, 1.0}}, {0, 1}},
      {{{1.0, 2.0}, {1.0, 5.0}}, {1, 0}},
      {{{1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}, {1.0, 2.0, 3.0}}, {0, 1, 2}},
      {{{kInf, kInf}}, {-1}},
      {{{-kInf, 1.0}}, {-1}},
      {{{nan, 3.0}}, {1}},
      {{{1.0, kInf}, {1.0, kInf}}, {-1, 0}},
  };
  for (const auto& [matrix, expected] : cases) EXPECT_EQ(gt::hungarian_minimize(matrix), expected);
  // Written as try and catch because the text of the message is checked as well as its type.
  // ADD_FAILURE catches the case where nothing is thrown.
  try {
    gt::hungarian_minimize({{1.0}, {2.0}});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Hungarian solver requires rows <= columns.");
  }
  // The second row is shorter than the first, and this must surface as an exception instead of a
  // read past the end of the row.
  EXPECT_THROW(gt::hungarian_minimize({{1.0, 2.0}, {1.0}}), std::out_of_range);

  // Against the brute-force minimum on random small matrices.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  for (int trial = 0; trial < 300; ++trial) {
    // One to four rows and up to two extra columns keep rows <= columns, as the solver demands,
    // and limit the brute force to 6! = 720 permutations per trial.
    const std::size_t R = 1 + rng() % 4, C = R + rng() % 3;
    M m(R, std::vector<double>(C));
    for (auto& row : m)
      for (auto& v : row) v = trial % 3 == 0 ? std::floor(u(rng)) : u(rng);  // ties in every third
    const auto a = gt::hungarian_minimize(m);
    double total = 0;
    std::vector<int> used;
    for (std::size_t r = 0; r < R; ++r) {
      // All costs are finite and there are enough columns, so no row may stay unassigned. The
      // assertion must stop the test here, since -1 would be used as an index on the next line.
      ASSERT_GE(a[r], 0);
      total += m[r][a[r]];
      used.push_back(a[r]);
    }
    // Sorting brings equal columns together, which adjacent_find needs in order to notice a column
    // used twice.
    std::sort(used.begin(), used.end());
    EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end());
    // Permutes all the columns but reads the first R of each permutation, which covers every way
    // to give the rows distinct columns. next_permutation visits them all only from ascending
    // order, which iota provides.
    std::vector<int> cols(C);
    std::iota(cols.begin(), cols.end(), 0);
    double best = kInf;
    do {
      double s = 0;
      for (std::size_t r = 0; r < R; ++r) s += m[r][cols[r]];
      best = std::min(best, s);
    } while (std::next_permutation(cols.begin(), cols.end()));
    // Totals are compared instead of columns, because with ties several different assignments can
    // share the same minimum.
    EXPECT_NEAR(total, best, 1e-9) << trial;
  }
}

TEST(GroupTrackerCosts, GlobalAssignmentAndAmbiguity) {
  gt::SchoolTrackingConfig config;
  auto a = track(0, 0, 0);
  EXPECT_TRUE(gt::assign_global({&a}, {}, 1, config).empty());
  EXPECT_TRUE(gt::assign_global({}, {det(1, 0, 0)}, 1, config).empty());
  // A gated pair is never reported.
  EXPECT_TRUE(gt::assign_global({&a}, {det(1, 500, 0)}, 1, config).empty());
  auto b = track(0, 100, 0);
  // The tracks are passed as b, then a, so the indexes in the result refer to the argument order:
  // b at x = 100 is track 0 and takes detection 1 at x = 99. Being 1 px off costs 0.5 / 120.
  const auto two = gt::assign_global({&b, &a}, {det(1, 1, 0), det(1, 99, 0)}, 1, config);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (gt::Assignment{0, 1, 0.5 / 120.0, false}));
  EXPECT_EQ(two[1].detection_index, 0u);

  // Quarters and eighths are exact in binary, so the comparisons at the margin do not depend on
  // rounding.
  config.ambiguity_cost_margin = 0.25;
  using C = gt::CostMatrix;
  // The margin is inclusive. The track's other detection at 0.5 is exactly 0.25 dearer and makes
  // the choice ambiguous, while 0.625 is 0.375 dearer and does not.
  EXPECT_TRUE(gt::is_assignment_ambiguous(C{{0.25, 0.5}}, 0, 0, 0.25, config));
  EXPECT_FALSE(gt::is_assignment_ambiguous(C{{0.25, 0.625}}, 0, 0, 0.25, config));
  // There is no rival detection here, but 0.57 lies just one margin below 0.82, the cost of
  // leaving a track unmatched, and that alternative counts too.
  EXPECT_TRUE(gt::is_assignment_ambiguous(C{{0.57, std::nullopt}}, 0, 0, 0.82 - 0.25, config));
  // Rivals are also sought down the column: another track would take the same detection for 0.3,
  // just 0.05 more, although the row's own alternative at 0.625 is too far away.
  EXPECT_TRUE(gt::is_assignment_ambiguous(C{{0.25, 0.625}, {0.3, std::nullopt}}, 0, 0, 0.25, config));
}

TEST(GroupTrackerTracks, RowsStartAndUpdate) {
  const gt::SchoolTrackingConfig config;
  // The number is padded to at least two digits and longer ones are written in full, so a
  // hundredth fish does not collide with an earlier name.
  EXPECT_EQ(gt::start_track(1, det(0, 1, 1), config).identity_id, "fish_01");
  EXPECT_EQ(gt::start_track(10, det(0, 1, 1), config).identity_id, "fish_10");
  EXPECT_EQ(gt::start_track(100, det(0, 1, 1), config).identity_id, "fish_100");

  auto d = det(45, 100.0, 50.0, 0.75, 10.0, 4.0, std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5});
  // The provenance is partly normalised on its way into the row: the tile size given as text comes
  // out as the number 512.0, and the scope "mine" gives way to the tracker's own scope.
  d.raw = zorvela::json::loads(
      R"({"detector_model_id": "m1", "detector_validated_scope": "mine", "detector_tile_size": "512"})");
  auto t = gt::start_track(3, d, config);
  ASSERT_EQ(t.rows.size(), 1u);
  const Value row = t.rows[0]->full();
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // Order is part of what is checked, not just presence. The fixed members come first, then the
  // detector's provenance, one member per appearance component, the box, and last the mark that
  // start_track adds to a first row.
  const std::vector<std::string> expected = {"num",
                                             "frame",
                                             "time",
                                             "x",
                                             "y",
                                             "coord_x",
                                             "coord_y",
                                             "raw_x",
                                             "raw_y",
                                             "analysis_x",
                                             "analysis_y",
                                             "display_x",
                                             "display_y",
                                             "coordinate_source",
                                             "measurement_contract",
                                             "filter_version",
                                             "qc_status",
                                             "qc_reasons",
                                             "qc_suspect",
                                             "kinematics_valid",
                                             "accuracy",
                                             "detector_confidence",
                                             "classifier_confidence",
                                             "combined_confidence",
                                             "detection",
                                             "identity_id",
                                             "track_id",
                                             "animal_id",
                                             "identity_source_tool",
                                             "assignment_cost",
                                             "assignment_solver",
                                             "identity_ambiguity",
                                             "occlusion_lock_active",
                                             "kinematic_uncertainty",
                                             "missed_before_assignment",
                                             "reacquired_after_gap",
                                             "occlusion_risk",
                                             "swap_risk",
                                             "z_score",
                                             "area",
                                             "poza",
                                             "tail_points_semantics",
                                             "source_tracker",
                                             "detector_validated_scope",
                                             "detector_validation_warning_code",
                                             "detector_model_id",
                                             "detector_tile_size",
                                             "appearance_0",
                                             "appearance_1",
                                             "appearance_2",
                                             "appearance_3",
                                             "appearance_4",
                                             "bbox_width",
                                             "w",
                                             "bbox_height",
                                             "h",
                                             "bbox_x",
                                             "bbox_y",
                                             "new_identity"};
  EXPECT_EQ(keys, expected);
  // Frame 45 becomes 1.5 seconds, which is 30 frames per second. The box is centred on the
  // detection, so its corner is at 100 - 10 / 2 = 95 and 50 - 4 / 2 = 48.
  EXPECT_EQ(row["time"], 1.5);
  EXPECT_EQ(row["area"], 40.0);
  EXPECT_EQ(row["bbox_x"], 95.0);
  EXPECT_EQ(row["bbox_y"], 48.0);
  EXPECT_EQ(row["detector_validated_scope"], "multi_fish_unvalidated");
  EXPECT_EQ(row["detector_tile_size"], 512.0);
  EXPECT_EQ(row["assignment_solver"], "global_hungarian_occlusion_reacquisition_v4");
  // The kind of number is checked apart from its value: the frame number must be written as an
  // integer and the time as floating point.
  EXPECT_TRUE(row["num"].is_number_integer());
  EXPECT_TRUE(row["time"].is_number_float());
  EXPECT_EQ(t.assignment_costs, std::vector<double>{0.0});
  // A frame rate of zero must not divide by zero: the divisor works out at 1e-6, and 3 / 1e-6 =
  // 3000000.
  EXPECT_EQ(gt::row_from_detection(det(3, 0, 0), t, 0.0, 0.0, 0).full()["time"], 3000000.0);
  // A width of 0.0 is still a known width, so its two members are written. The area needs both
  // sides and is null here. One missed frame is enough to mark the row as reacquired after a gap.
  const Value bare = gt::row_from_detection(det(3, 0, 0, 1.0, 0.0), t, 30.0, 0.0, 1).full();
  EXPECT_EQ(bare.size(), 47u);  // 45 fixed keys and the width pair
  EXPECT_TRUE(bare["area"].is_null());
  EXPECT_EQ(bare["reacquired_after_gap"], true);

  // The velocity update and its cautious form.
  auto moving = track(10, 100.0, 50.0);
  // The step of (6, -3) over three frames is (2, -1) per frame, and 0.45 of it enters a velocity
  // that was zero: 0.9 and -0.45.
  gt::update_track(moving, det(13, 106.0, 47.0), 0.3, config);
  EXPECT_DOUBLE_EQ(moving.vx, 0.9);
  EXPECT_DOUBLE_EQ(moving.vy, -0.45);
  EXPECT_EQ(moving.rows.back()->full()["kinematic_uncertainty"], 0.3);
  // A place a merged body carried along is still a step over every frame
  // since the last sighting, not only since the carrying.
  auto carried = track(10, 100.0, 50.0);
  carried.x = 112.0;
  // From 112 to 115 is 3 px over frames 10 to 13, so 1 px per frame, of which 0.45 is taken.
  gt::update_track(carried, det(13, 115.0, 50.0), 0.3, config);
  EXPECT_DOUBLE_EQ(carried.vx, 0.45 * 1.0);
  EXPECT_EQ(carried.last_frame, 13);
  auto cautious = track(10, 100.0, 50.0);
  cautious.missed_frames = 2;
  gt::update_track(cautious, det(13, 106.0, 47.0), 0.3, config, true);
  // A cautious update takes just 0.18 of the usual share: 0.45 * 0.18 * 2 = 0.162, where the
  // ordinary one gave 0.9. A doubtful match thus barely turns the track. The row also carries an
  // uncertainty above the plain cost of 0.3, and the frame is recorded as a swap risk.
  EXPECT_DOUBLE_EQ(cautious.vx, 0.45 * 0.18 * 2.0);
  EXPECT_EQ(cautious.rows.back()->full()["kinematic_uncertainty"], 0.55);
  EXPECT_EQ(cautious.rows.back()->full()["missed_before_assignment"], 2);
  EXPECT_EQ(cautious.swap_risk_frames, std::set<std::int64_t>{13});
  auto locked = track(10, 0, 0);
  // The lock includes its last frame, 20. Neither the lock nor the high cost of 0.9 records a swap
  // risk, since this update is not flagged ambiguous.
  locked.occlusion_locked_until_frame = 20;
  gt::update_track(locked, det(20, 10, 0), 0.9, config);
  EXPECT_EQ(locked.rows.back()->full()["occlusion_lock_active"], true);
  EXPECT_TRUE(locked.swap_risk_frames.empty());

  // Appearance blends.
  struct Blend {
    std::vector<double> identity, detection, expected;
    bool cautious;
  };
  // An ordinary update moves each shared component a quarter of the way, 0.2 + 0.25 * (0.6 - 0.2)
  // = 0.3, and a cautious one a twentieth, giving 0.22. Components the detection lacks keep the
  // track's value, and extra ones are appended unblended. An empty appearance stays empty, unlike
  // an absent one, which the check after the loop covers.
  const Blend blends[] = {
      {{0.2, 0.4, 0.6}, {0.6, 0.8}, {0.3, 0.5, 0.6}, false},
      {{0.2, 0.4, 0.6}, {0.6, 0.8}, {0.22, 0.42, 0.6}, true},
      {{0.2}, {0.6, 0.8, 1.0}, {0.3, 0.8, 1.0}, false},
      {{}, {0.6}, {}, false},
  };
  for (const auto& b : blends) {
    auto s = track(0, 0, 0);
    s.appearance = b.identity;
    gt::update_track(s, det(1, 0, 0, 1, {}, {}, b.detection), 0.1, config, b.cautious);
    // Must hold before the loop below, which indexes the track's appearance by the expected
    // length.
    ASSERT_EQ(s.appearance->size(), b.expected.size());
    for (std::size_t i = 0; i < b.expected.size(); ++i) EXPECT_NEAR((*s.appearance)[i], b.expected[i], 1e-12);
  }
  // A track without an appearance adopts the detection's as it is. A detection without a width
  // leaves the track's known width in place.
  auto none = track(0, 0, 0);
  none.width = 8.0;
  gt::update_track(none, det(1, 0, 0, 1, {}, {}, std::vector<double>{0.5}), 0.1, config);
  EXPECT_EQ(none.appearance, std::vector<double>{0.5});
  EXPECT_EQ(none.width, 8.0);
}

// A long session holds hundreds of thousands of rows: a row holds the
// members a stage reads or writes, and the ones made alike for every row or
// from its detection alone are made where it is written, in their places.
TEST(GroupTrackerTracks, ARowHoldsOnlyTheMembersItsStagesRead) {
  const gt::SchoolTrackingConfig config;
  const auto t = gt::start_track(1, det(0, 1, 1), config);
  struct Case {
    const char* name;
    gt::Detection d;
    std::size_t held, published;  // the members the row holds as members, and as written
  };
  // The written count is 45 fixed members, plus two for each known side, plus two for the corner
  // when both are known: 45 + 2 + 2 + 2 = 51. The last case has a zero width, which still counts
  // as known.
  const Case cases[] = {
      {"box", det(7, 100.0, 50.0, 0.75, 10.0, 4.0), 0, 51},
      {"width only", det(7, 100.0, 50.0, 0.75, 10.0), 0, 47},
      {"height only", det(7, 100.0, 50.0, 0.75, std::nullopt, 4.0), 0, 47},
      {"no box", det(7, 100.0, 50.0, 0.75), 0, 45},
      {"a place at -0", det(7, -0.0, -0.0, 0.5, 0.0, 3.0), 0, 51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gt::Row row = gt::row_from_detection(c.d, t, 30.0, 0.25, 3);
    // Its own members ("identity_id" to "swap_risk") are fields, not members.
    EXPECT_EQ(static_cast<const Value&>(row).size(), c.held);
    Value full = row.full();
    EXPECT_EQ(full.size(), c.published);
    EXPECT_EQ(full["num"], 7);
    EXPECT_TRUE(full["num"].is_number_integer());
    EXPECT_EQ(full["time"], 7.0 / 30.0);
    EXPECT_EQ(full["missed_before_assignment"], 3);
    EXPECT_EQ(full["reacquired_after_gap"], true);
    EXPECT_EQ(full["coordinate_source"], "raw_measurement");
    EXPECT_EQ(full["detection"], "zorvela_native_school");
    EXPECT_EQ(full["detector_validated_scope"], gt::MULTI_FISH_VALIDATION_SCOPE);
    EXPECT_EQ(full["detector_validation_warning_code"], gt::MULTI_FISH_VALIDATION_WARNING);
    // The track's index is given the row's own members and the made ones it reads.
    const Value indexed = row.indexed();
    // The fallback is a text that none of these members holds, so a missing member fails the
    // comparison instead of passing as null.
    for (const char* k : {"num",
                          "frame",
                          "time",
                          "x",
                          "y",
                          "accuracy",
                          "coord_x",
                          "coord_y",
                          "coordinate_source",
                          "detection",
                          "track_id",
                          "animal_id",
                          "missed_before_assignment",
                          "reacquired_after_gap",
                          "detector_validated_scope",
                          "detector_validation_warning_code",
                          "qc_status",
                          "qc_reasons",
                          "qc_suspect",
                          "kinematics_valid"})
      EXPECT_EQ(indexed.value(k, Value("absent")), full[k]) << k;
    for (const char* k : {"raw_x", "area", "assignment_solver", "bbox_width"}) EXPECT_FALSE(indexed.contains(k)) << k;
    // Each known side adds one member to the index, "w" or "h". The longer names such as
    // "bbox_width" are kept for the written row.
    EXPECT_EQ(indexed.size(), gt::Row::kOwnMembers + 20 + (c.d.width ? 1 : 0) + (c.d.height ? 1 : 0));
    EXPECT_EQ(indexed.value("w", Value()), full.value("w", Value()));
    EXPECT_EQ(indexed.value("h", Value()), full.value("h", Value()));
    EXPECT_EQ(full["qc_status"], "valid");
    EXPECT_EQ(full["qc_reasons"], "");
    EXPECT_EQ(full["qc_suspect"], false);
    EXPECT_EQ(full["kinematics_valid"], true);
    // A row given to another identity writes that one's name as its track's
    // and animal's too, in their places, and holds no more members for it.
    gt::Row moved = row;
    gt::set_row_identity(moved, "fish_09");
    EXPECT_EQ(static_cast<const Value&>(moved).size(), c.held);
    const Value moved_full = moved.full();
    ASSERT_EQ(moved_full.size(), c.published);
    // Walks both rows in step to compare the order of their names. The size assertion above keeps
    // the second iterator from running past its end.
    auto key = full.begin();
    for (auto it = moved_full.begin(); it != moved_full.end(); ++it, ++key) EXPECT_EQ(it.key(), key.key());
    for (const char* k : {"identity_id", "track_id", "animal_id"}) EXPECT_EQ(moved_full[k], "fish_09") << k;
    EXPECT_EQ(full["frame"], 7);
    EXPECT_EQ(full["accuracy"], c.d.score);
    for (const char* k : {"x", "coord_x", "raw_x", "analysis_x", "display_x"}) {
      EXPECT_EQ(full[k], c.d.x);
      // -0.0 compares equal to 0.0, so the equality above would miss a lost sign.
      EXPECT_EQ(std::signbit(full[k].get<double>()), std::signbit(c.d.x));
    }
    for (const char* k : {"y", "coord_y", "raw_y", "analysis_y", "display_y"}) EXPECT_EQ(full[k], c.d.y);
    EXPECT_EQ(full["detector_confidence"], c.d.score);
    EXPECT_EQ(full["combined_confidence"], c.d.score);
    EXPECT_EQ(full["measurement_contract"], "zorvela-track-measure-v2");
    EXPECT_EQ(full["source_tracker"], "zorvela_native_school_tracker");
    EXPECT_EQ(full["assignment_solver"], gt::ASSIGNMENT_SOLVER);
    EXPECT_TRUE(full["z_score"].is_null());
    const auto area = c.d.area();
    EXPECT_EQ(full["area"], area ? Value(*area) : Value());
    EXPECT_EQ(full.contains("bbox_width"), c.d.width.has_value());
    EXPECT_EQ(full.contains("bbox_height"), c.d.height.has_value());
    EXPECT_EQ(full.contains("bbox_x"), c.d.width && c.d.height);
    if (c.d.width && c.d.height) {
      EXPECT_EQ(full["bbox_x"], c.d.x - *c.d.width / 2.0);
      EXPECT_EQ(full["bbox_y"], c.d.y - *c.d.height / 2.0);
    }
    // A member a stage adds comes after the box, as it did when the row held every member.
    row["anti_swap_corrected"] = true;
    full = row.full();
    EXPECT_EQ(std::prev(full.end()).key(), "anti_swap_corrected");
    // The member before the added one depends on how much of the box is known. Without a box it is
    // the last fixed member, because these detections carry no provenance or appearance that would
    // come after it.
    EXPECT_EQ(std::prev(full.end(), 2).key(), c.d.width && c.d.height ? "bbox_y"
                                              : c.d.height            ? "h"
                                              : c.d.width             ? "w"
                                                                      : "detector_validation_warning_code");
  }
  // A solver other than the link's own is written as given.
  gt::RowOptions other;
  other.assignment_solver = "nearest";
  EXPECT_EQ(gt::row_from_detection(det(7, 1, 1), t, 30.0, 0.0, 0, other).full()["assignment_solver"], "nearest");
}

// A long session holds every row of its fish through the repairs: two hours
// of eight fish are 1.7 million rows. A row the link makes holds its own
// members as fields and shares its detection's embedding and provenance, as
// the detections read from a file share them.
TEST(GroupTrackerTracks, ARowTheLinkMakesHoldsAFewHundredBytes) {
  const gt::SchoolTrackingConfig config;
  // Many rows spread any one-off allocation thinly, so the average reflects the cost of a single
  // row.
  constexpr std::int64_t kRows = 20000;
  std::vector<gt::Detection> dets;
  dets.reserve(kRows);
  // The detections and their embeddings are made before the first measurement and stay alive
  // through the second. A row that copied its 16 doubles would add at least 128 bytes and show up
  // in the average.
  for (std::int64_t f = 1; f <= kRows; ++f)
    dets.push_back(det(f, 100.0 + static_cast<double>(f % 7), 50.0, 0.9, 10.0, 4.0, std::vector<double>(16, 0.25)));
  const auto provenance = std::make_shared<const Value>(gt::detector_provenance_from_detection(dets.front()));
  for (auto& d : dets) d.provenance = provenance;
  auto t = gt::start_track(1, det(0, 100.0, 50.0, 0.9, 10.0, 4.0), config);
  // Room for the vectors is taken before measuring, so their growth is not charged to the rows.
  // The extra one is for the row that start_track has already added.
  t.rows.reserve(kRows + 1);
  t.assignment_costs.reserve(kRows + 1);
  // Adds the heap bytes in use to those in blocks mapped separately, since the allocator may serve
  // a large request either way.
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  const double before = in_use();
  // A third of the updates are cautious, so the growth of the track's set of swap-risk frames is
  // part of the figure as well.
  for (const auto& d : dets) gt::update_track(t, d, 0.2, config, d.frame % 3 == 0);
  const double per_row = (in_use() - before) / static_cast<double>(kRows);
  ASSERT_EQ(t.rows.size(), static_cast<std::size_t>(kRows + 1));
  // Their names and the identity's text as members of every row were 700 bytes.
  EXPECT_LT(per_row, 320.0);
  EXPECT_EQ(t.rows.back()->full()["identity_id"], "fish_01");
  // Row 0 is the starting row at frame 0, so a row's index equals its frame. Frame 19999 is not a
  // multiple of 3 and was therefore an ordinary update.
  EXPECT_EQ(t.rows[kRows - 1]->full()["identity_ambiguity"], false);
}

TEST(GroupTrackerTracks, FrameByFrameThroughACrossingAndAMerge) {
  // Two fish cross at frame 10 on an X, heading +x/+y and +x/-y; from frame
  // 30 fish 2 is unseen for four frames and comes back 170 px off its course,
  // beyond the strict gate: reacquisition reconnects it the frame it reappears.
  const gt::SchoolTrackingConfig config;
  std::vector<gt::TrackState> tracks;
  // Kept in step with tracks: an entry is added whenever a track is started and extended whenever
  // one is updated.
  std::vector<std::vector<int>> truth_of_track;  // per track: true fish per frame
  std::vector<std::vector<std::size_t>> switches;
  std::size_t reacquired_at = 0;
  for (std::int64_t f = 0; f < 40; ++f) {
    std::vector<std::pair<int, gt::Detection>> frame;
    const double x = 10.0 * static_cast<double>(f);
    frame.push_back({1, det(f, x, 100.0 + 8.0 * static_cast<double>(f - 10))});
    // Both fish stand at (100, 100) in frame 10, where position alone cannot tell them apart. At
    // frame 34 fish 2 would be at 100 - 8 * 24 = -92 on its course and appears at 78 instead.
    const double y2 = 100.0 - 8.0 * static_cast<double>(f - 10) + (f >= 34 ? 170.0 : 0.0);
    if (f < 30 || f >= 34) frame.push_back({2, det(f, x, y2)});
    std::vector<gt::Detection> dets;
    for (auto& [who, d] : frame) dets.push_back(d);
    // These point into tracks and are rebuilt every frame, because adding a track at the end of a
    // frame may move the whole vector.
    std::vector<gt::TrackState*> active;
    for (auto& t : tracks) active.push_back(&t);
    auto global = gt::assign_global(active, dets, f, config);
    // What the global step has matched is handed to the reacquisition, so that it pairs just the
    // tracks and detections left over.
    std::set<std::size_t> at, ad;
    for (const auto& a : global) at.insert(a.track_index), ad.insert(a.detection_index);
    auto re = gt::assign_reacquisitions(active, dets, f, config, at, ad);
    // Over the detections by pointer: the same pairs, costs and flags.
    std::vector<const gt::Detection*> held;
    for (const auto& d : dets) held.push_back(&d);
    // Costs are compared exactly, and the order counts too: both forms are expected to do the same
    // arithmetic, not merely to agree closely.
    auto same = [](const std::vector<gt::Assignment>& a, const std::vector<gt::Assignment>& b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].track_index != b[i].track_index || a[i].detection_index != b[i].detection_index ||
            a[i].cost != b[i].cost || a[i].ambiguous != b[i].ambiguous)
          return false;
      return true;
    };
    EXPECT_TRUE(same(gt::assign_global_held(active, held, f, config), global)) << "frame " << f;
    EXPECT_TRUE(same(gt::assign_reacquisitions_held(active, held, f, config, at, ad), re)) << "frame " << f;
    if (!re.empty()) reacquired_at = static_cast<std::size_t>(f);
    // Joined only after the comparisons above, which need the global result by itself.
    global.insert(global.end(), re.begin(), re.end());
    std::set<std::size_t> updated, used;
    for (const auto& a : global) {
      gt::update_track(*active[a.track_index], dets[a.detection_index], a.cost, config, a.ambiguous);
      truth_of_track[a.track_index].push_back(frame[a.detection_index].first);
      updated.insert(a.track_index);
      used.insert(a.detection_index);
    }
    // Misses are counted after the updates and just for tracks without a match. Fish 2 collects
    // one in each of frames 30 to 33, which gives the four that its next row reports.
    for (std::size_t i = 0; i < active.size(); ++i)
      if (!updated.count(i)) ++active[i]->missed_frames;
    // New tracks come last in the frame: push_back may reallocate tracks and leave the pointers in
    // active dangling, so nothing may use them after this.
    for (std::size_t d = 0; d < dets.size(); ++d)
      if (!used.count(d)) {
        tracks.push_back(gt::start_track(static_cast<std::int64_t>(tracks.size()) + 1, dets[d], config));
        truth_of_track.push_back({frame[d].first});
      }
  }
  // A third track would mean that the returning fish had been taken for a new one.
  ASSERT_EQ(tracks.size(), 2u);
  // Each track must have followed a single true fish from its first row on, through the crossing
  // as well as the gap.
  for (const auto& seen : truth_of_track)
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](int who) { return who == seen.front(); }));
  EXPECT_EQ(reacquired_at, 34u);
  // Fish 2 has rows for frames 0 to 29, so its row 30 is the first after the gap, at frame 34. Its
  // identity is marked ambiguous because the reacquisition flagged the match.
  const auto& back = *tracks[1].rows[30];
  EXPECT_EQ(back.full()["frame"], 34);
  EXPECT_EQ(back.full()["reacquired_after_gap"], true);
  EXPECT_EQ(back.full()["missed_before_assignment"], 4);
  EXPECT_EQ(back.full()["identity_ambiguity"], true);
}
