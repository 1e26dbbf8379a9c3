// Generated shoal scenes: the scorer, the reader on the generator's sidecar,
// and frame-by-frame assignment on oracle detections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "group_tracker/detections.h"
#include "group_tracker/linking.h"
#include "scene_support.h"
#include "testing/support.h"

namespace gt = zorvela::group_tracker;
namespace sc = zorvela::group_tracker::scene;
namespace zt = zorvela::testing;

TEST(GroupTrackerScenes, ScorerCountsSwitchesAgainstTheTruth) {
  zt::TempDir dir;
  const auto s = sc::make_scene(dir.path(), "fish3", {"--fish", "3", "--frames", "60", "--no-video"});
  const auto truth = sc::read_truth(s.truth);
  const auto same = gt::score_identities(truth, truth, 5.0);
  EXPECT_EQ(same.switches, 0);
  EXPECT_EQ(same.fragments, 0);
  EXPECT_EQ(same.coverage, 1.0);
  // Swap two identities by hand from frame 15 on, while they swim side by side.
  auto swapped = truth;
  for (auto& p : swapped)
    if (p.frame >= 15 && (p.identity == "fish_01" || p.identity == "fish_03"))
      p.identity = p.identity == "fish_01" ? "fish_03" : "fish_01";
  const auto one = gt::score_identities(truth, swapped, 5.0);
  EXPECT_EQ(one.switches, 1);
  EXPECT_EQ(one.fragments, 2);
  // A track that loses one fish for good covers less.
  std::vector<gt::ScoredPoint> partial;
  for (const auto& p : truth)
    if (p.identity != "fish_02" || p.frame < 30) partial.push_back(p);
  EXPECT_LT(gt::score_identities(truth, partial, 5.0).coverage, 1.0);
  EXPECT_EQ(same.idf1, 1.0);
  EXPECT_EQ(same.precision, 1.0);
  // The swap halves fish 1's and fish 3's clip-wide pairing: IDF1 falls, precision stays.
  EXPECT_LT(one.idf1, 0.9);
  EXPECT_EQ(one.precision, 1.0);

  // Per-point radii, and false points judged only where the truth is whole.
  const std::vector<gt::ScoredPoint> two = {{0, "a", 0, 0, 10}, {0, "b", 100, 0, 2}, {1, "a", 0, 0, 10}};
  const std::vector<gt::ScoredPoint> seen = {{0, "t1", 6, 0}, {0, "t2", 105, 0}, {1, "t1", 0, 0}, {1, "t9", 50, 50}};
  const auto loose = gt::score_identities(two, seen, 1.0);
  EXPECT_EQ(loose.matched, 2);  // b's 5 px is beyond its own 2 px
  EXPECT_EQ(loose.false_points, 2);
  const auto whole_only = gt::score_identities(two, seen, 1.0, 2);
  EXPECT_EQ(whole_only.track_points, 2 + 1);  // frame 1 lost a fish: only its match counts
  EXPECT_EQ(whole_only.false_points, 1);
  EXPECT_EQ(whole_only.id_true_positives, 2);
  EXPECT_DOUBLE_EQ(whole_only.idf1, 2.0 * 2 / (3 + 3));
}

TEST(GroupTrackerScenes, OracleDetectionsKeepIdentities) {
  zt::TempDir dir;
  gt::SchoolTrackingConfig config;
  // Two fish on an X with different headings: the velocity carries both
  // identities through the crossing, where the detector sees one body.
  const auto x = sc::make_scene(dir.path(), "cross",
                                {"--fish", "2", "--frames", "90", "--no-video", "--noise", "0.5", "--seed", "3"});
  const auto dets = gt::load_detections(x.detections);
  EXPECT_EQ(static_cast<std::int64_t>(dets.size()), x.rows);
  config.expected_animal_count = 2;
  const auto linked = sc::link_frame_by_frame(dets, config);
  ASSERT_EQ(linked.tracks.size(), 2u);
  const auto score = gt::score_identities(sc::read_truth(x.truth), sc::track_points(linked.tracks), 15.0);
  EXPECT_EQ(score.switches, 0);
  EXPECT_GT(score.coverage, 0.95);

  // Three fish, the third hidden in the second's body while they overlap:
  // when it comes out its identity is taken up again in that very frame.
  const auto m = sc::make_scene(dir.path(), "merge", {"--fish", "3", "--frames", "120", "--no-video"});
  const auto mdets = gt::load_detections(m.detections);
  config.expected_animal_count = 3;
  const auto three = sc::link_frame_by_frame(mdets, config);
  ASSERT_EQ(three.tracks.size(), 3u);
  // The first frame after the merge in which the oracle shows three bodies again.
  std::int64_t reappears = -1, hidden_since = -1;
  std::map<std::int64_t, int> per_frame;
  for (const auto& d : mdets) ++per_frame[d.frame];
  for (const auto& [f, n] : per_frame) {
    if (f > 60 && n == 2 && hidden_since < 0) hidden_since = f;
    if (hidden_since >= 0 && n == 3) {
      reappears = f;
      break;
    }
  }
  ASSERT_GT(reappears, 0);
  int with_row = 0;
  bool rejoined = false;
  for (const auto& t : three.tracks)
    for (const auto& r : t.rows)
      if (r->full()["frame"] == reappears) {
        ++with_row;
        rejoined = rejoined || r->full()["reacquired_after_gap"].get<bool>();
      }
  EXPECT_EQ(with_row, 3);
  EXPECT_TRUE(rejoined);
}

TEST(GroupTrackerScenes, LoadedFromPython) {
  zt::TempDir dir;
  const auto s = sc::make_scene(
      dir.path(), "py",
      {"--fish", "4", "--frames", "40", "--no-video", "--bom", "--miss-rate", "0.1", "--empty-frames", "5,6"});
  auto r = zt::run_python(
      "import sys, group_tracker as g; d = g.load_detections(sys.argv[1]); "
      "print(len(d), d[0].raw['detector_kind'], len(d[0].appearance), "
      "all(x.frame not in (5, 6) for x in d))",
      {s.detections}, {}, zt::runtime_local_dir());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::to_string(s.rows) + " oracle_truth 4 True\n");
}

// The crowded larval dish: 14 larvae about 25 px long in 524 x 338, touching
// or lying side by side in most frames and swimming in fast bouts between
// rests, as a real larval school does.
TEST(GroupTrackerScenes, CrowdedLarvaeTouchAndSwimInBouts) {
  zt::TempDir dir;
  const auto s = sc::make_scene(dir.path(), "larvae",
                                {"--crowded", "--fish", "14", "--frames", "150", "--width", "524", "--height", "338",
                                 "--merge-px", "5", "--no-video"});
  const auto doc = zorvela::json::load_file(s.truth);
  std::int64_t contact_frames = 0;
  std::vector<double> lengths, steps;
  std::map<std::string, std::pair<double, double>> last;
  for (const auto& frame : doc["truth"]) {
    const auto& fish = frame["fish"];
    ASSERT_EQ(fish.size(), 14u);
    bool contact = false;
    for (std::size_t i = 0; i < fish.size(); ++i) {
      const double x = fish[i]["x"].get<double>(), y = fish[i]["y"].get<double>();
      const auto& b = fish[i]["box"];
      lengths.push_back(std::hypot(b[2].get<double>() - b[0].get<double>(), b[3].get<double>() - b[1].get<double>()));
      EXPECT_TRUE(fish[i]["visible"].get<bool>());
      for (std::size_t j = i + 1; j < fish.size(); ++j)
        contact = contact || std::hypot(x - fish[j]["x"].get<double>(), y - fish[j]["y"].get<double>()) < 20.0;
      const std::string id = fish[i]["identity"].get<std::string>();
      if (last.count(id)) steps.push_back(std::hypot(x - last[id].first, y - last[id].second));
      last[id] = {x, y};
    }
    contact_frames += contact;
  }
  std::sort(lengths.begin(), lengths.end());
  std::sort(steps.begin(), steps.end());
  const double median_length = lengths[lengths.size() / 2];
  EXPECT_GT(median_length, 18.0);
  EXPECT_LT(median_length, 32.0);
  EXPECT_GT(contact_frames, 100) << "larvae within 20 px of another in too few frames";
  // Mostly resting, with bouts of several pixels a frame.
  EXPECT_LT(steps[steps.size() / 2], 1.5);
  EXPECT_GT(steps[steps.size() * 95 / 100], 4.0);
  // The oracle sees one body where two larvae overlap.
  EXPECT_LT(s.rows, 14 * 150);
}

// The loss tool scores a published track as the bench's scorer does, and
// every reference position it finds unmatched it puts under one cause: a
// detection the generator dropped is a position with no detection.
TEST(GroupTrackerScenes, LossToolScoresAsTheScorerAndSortsEveryMiss) {
  zt::TempDir dir;
  const auto s = sc::make_scene(
      dir.path(), "loss", {"--fish", "4", "--frames", "150", "--noise", "0.5", "--miss-rate", "0.05", "--no-video"});
  gt::RunOptions o;
  o.detections_path = s.detections;
  o.output_track_path = (dir.path() / "out" / "loss.track").string();
  o.project_id = "P1";
  o.video_id = "loss";
  o.expected_animal_count = 4;
  gt::run_native_school_tracking_from_detections(o);
  // The tool's reference: visible, unmerged fish within half their box's longer side.
  const auto truth = sc::read_truth_within_half_length(s.truth, 0);
  const auto score =
      gt::score_identities(truth, gt::valid_track_points(zorvela::json::load_file(o.output_track_path)), 0.0, 0);
  zorvela::proc::SpawnOptions tool;
  tool.argv = {ZORVELA_TEST_PYTHON,
               ZORVELA_TEST_SOURCE_DIR "/tools/testing/shoal_losses.py",
               s.detections,
               o.output_track_path,
               s.truth,
               "--offset",
               "0",
               "--json"};
  const auto r = zorvela::proc::run(tool);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto out = zorvela::json::loads(r.out);
  EXPECT_NEAR(out["recall"].get<double>(), score.coverage, 1e-9);
  EXPECT_NEAR(out["idf1"].get<double>(), score.idf1, 1e-9);
  EXPECT_EQ(out["switches"].get<std::int64_t>(), score.switches);
  std::int64_t misses = 0, undetected = 0;
  for (const auto& [cause, n] : out["misses"].items()) {
    misses += n.get<std::int64_t>();
    if (cause.rfind("no_detection", 0) == 0) undetected += n.get<std::int64_t>();
  }
  EXPECT_EQ(misses, score.truth_points - score.matched);
  EXPECT_GT(undetected, 0);  // the generator dropped about one detection in twenty
  std::int64_t causes = 0;
  for (const auto& [cause, n] : out["switch_causes"].items()) causes += n.get<std::int64_t>();
  EXPECT_EQ(causes, score.switches);
}
