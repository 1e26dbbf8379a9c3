/*
 * Checks how frame features are cut into motion and zone episodes, and how a whole track file is
 * summarized. The episode tests mostly build frames by hand and call the builders directly, while
 * the track tests write a small file into a temporary directory and run summarize_track on it.
 * Expected numbers follow from simple geometry and timing, so they can be recomputed by hand.
 * Several checks compare dumped JSON text, which also pins key order and the difference between 0
 * and 0.0.
 */
#include <gtest/gtest.h>

#include "ethology_engine/analysis.h"
#include "ethology_engine/values.h"
#include "testing/support.h"

namespace eth = zorvela::ethology;
namespace zt = zorvela::testing;
namespace json = zorvela::json;
using zorvela::json::Value;

namespace {

// Fields not set here keep their defaults, so a test changes only the channels it is about.
eth::FrameFeature frame(std::int64_t n, double t, std::string_view state, std::string_view zone = "center_zone",
                        bool segment_start = false) {
  eth::FrameFeature f;
  f.frame = n, f.time_sec = t, f.state_label = state, f.zone_label = zone, f.segment_start = segment_start;
  return f;
}

// Every episode adds a trailing space, so expected strings end in one and an empty list gives "".
std::string labels(const std::vector<Value>& episodes) {
  std::string out;
  for (const auto& e : episodes)
    out += e["label"].get<std::string>() + ":" + std::to_string(e["startFrame"].get<std::int64_t>()) + "-" +
           std::to_string(e["endFrame"].get<std::int64_t>()) + " ";
  return out;
}

// At 32 frames per second a step of 2 px means 64 px/s and a step of 10 px means 320 px/s.
struct Stretch {
  const char* state;
  int frames;
  double step_px;  // per frame along x
  bool gap_before = false;
};

// A track at 32 frames per second (an exact frame time, so equal steps give equal speeds).
Value generated_rows(const std::vector<Stretch>& stretches, std::vector<std::pair<std::string, std::int64_t>>& truth) {
  Value rows = Value::array();
  std::int64_t frame = 0;
  double x = 100.0;
  for (const auto& s : stretches) {
    // The gap skips five frame numbers and, since time is computed from the number, the matching
    // time as well. x doesn't move during it.
    if (s.gap_before) frame += 5;
    // Frame numbers start at 1 and the counter is raised before each row, so the stretch begins at
    // frame + 1. With the stretches of the test below, the starts are 1, 65, 161, 193, 257, 310
    // and 358.
    truth.emplace_back(s.state, frame + 1);
    for (int i = 0; i < s.frames; ++i) {
      ++frame;
      // The step comes before the row is stored, so the first row of a stretch already shows the
      // new speed against the row before it.
      x += s.step_px;
      rows.push_back(Value::object({{"num", frame},
                                    {"time", (frame - 1) * 0.03125},
                                    {"x", x},
                                    {"y", 50.0},
                                    {"x_zone", 20.0 + frame * 0.1},
                                    {"y_zone", 50.0}}));
    }
  }
  return rows;
}

}  // namespace

TEST(Episodes, KnownStillCruiseAndBurstStretchesGiveTheirEpisodes) {
  std::vector<std::pair<std::string, std::int64_t>> truth;
  const Value rows = generated_rows({{"pause", 64, 0.0},
                                     {"cruise", 96, 2.0},
                                     {"burst_swim", 32, 10.0},
                                     {"pause", 64, 0.0},
                                     {"cruise", 48, 2.0},
                                     {"cruise", 48, 2.0, true},
                                     {"pause", 32, 0.0}},
                                    truth);
  zt::TempDir dir;
  const std::string path = (dir.path() / "fish.json").string();
  zt::write_text(path, json::dumps(rows));
  const Value doc = eth::summarize_track(path);

  // These are in the expected output order; the loop below walks the document and this array
  // together. The size assertion must come first, because it keeps keys[k++] inside the array.
  const char* keys[] = {"analysisVersion",    "trackFile",           "createdAt",
                        "frameCount",         "durationSec",         "coordinateCoveragePct",
                        "meanSpeedPxPerSec",  "peakSpeedPxPerSec",   "meanAngularSpeedDegPerSec",
                        "meanBodyBendIndex",  "peakTailAmplitudePx", "meanHeadTailLengthPx",
                        "meanPoseConfidence", "poseCoveragePct",     "dominantState",
                        "dominantZone",       "thresholds",          "stateFrameCounts",
                        "zoneFrameCounts",    "motionEpisodes",      "zoneEpisodes",
                        "episodeCount",       "zoneEpisodeCount",    "cautions"};
  ASSERT_EQ(doc.size(), std::size(keys));
  std::size_t k = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) EXPECT_EQ(it.key(), keys[k++]);
  EXPECT_EQ(doc["analysisVersion"], "zorvela-behavior-pattern-analysis-v1");
  EXPECT_EQ(doc["trackFile"], path);
  // 64 + 96 + 32 + 64 + 48 + 48 + 32 rows. The five skipped numbers are not counted as frames.
  EXPECT_EQ(doc["frameCount"], 384);
  EXPECT_EQ(doc["dominantState"], "cruise");  // 192 cruise frames, 161 still
  EXPECT_EQ(json::dumps(doc["cautions"]),
            "[\"Pose/body-state channels are absent; behavior model is trajectory-only.\"]");

  const auto& motion = doc["motionEpisodes"];
  // Each true stretch is one episode starting within one frame of its boundary;
  // the gap starts a new segment, so the cruise after it is an episode of its own.
  ASSERT_EQ(motion.size(), truth.size()) << json::dumps(motion);
  for (std::size_t i = 0; i < truth.size(); ++i) {
    EXPECT_EQ(motion[i]["label"], truth[i].first) << i;
    // One frame of tolerance is left because a speed belongs to a pair of samples, so a boundary
    // may fall on either side of the change.
    EXPECT_LE(std::abs(motion[i]["startFrame"].get<std::int64_t>() - truth[i].second), 1) << i;
    EXPECT_EQ(motion[i].size(), 19u);
  }
  // The id is kind, label and frame range. The first pause takes frames 1 to 64, so this cruise
  // runs from 65 to 64 + 96 = 160.
  EXPECT_EQ(motion[1]["episodeId"], "motion_state:cruise:65-160");
  EXPECT_EQ(motion[1]["displayLabel"], "Cruise");
  // 2 px in 0.03125 s. The peak checked next is 10 px in the same time, 320 px/s.
  EXPECT_EQ(motion[1]["meanSpeedPxPerSec"], 64.0);
  EXPECT_EQ(motion[2]["peakSpeedPxPerSec"], 320.0);
  EXPECT_EQ(doc["episodeCount"], truth.size());
  EXPECT_EQ(json::dumps(doc["thresholds"]).find("\"turn_speed\": 90.0") != std::string::npos, true);

  // Zone episodes follow the zone only, across the gap.
  for (const auto& e : doc["zoneEpisodes"]) EXPECT_EQ(e["kind"], "zone_dwell");

  // Caps follow Python's slices; the counts stay whole.
  const Value none = eth::summarize_track(path, 0);
  EXPECT_TRUE(none["motionEpisodes"].empty());
  EXPECT_EQ(none["episodeCount"], truth.size());
  // A limit of -2 leaves off the last two of the seven episodes, so five remain.
  const Value all_but_two = eth::summarize_track(path, -2);
  EXPECT_EQ(all_but_two["motionEpisodes"].size(), truth.size() - 2);
}

TEST(Episodes, KeepRulesAndRunCutting) {
  using F = std::vector<eth::FrameFeature>;
  // A single frame lasts 0 s: the default minimum drops it, while an explicit minimum of 0.0 keeps
  // it. The unmapped zone stays out even then, because its label excludes it and not its length.
  const F one = {frame(1, 0, "cruise")};
  EXPECT_TRUE(eth::build_episodes(one).empty());
  EXPECT_EQ(eth::build_episodes(one, 0.0).size(), 1u);
  EXPECT_EQ(eth::build_zone_episodes(one, 0.0).size(), 1u);
  EXPECT_TRUE(eth::build_zone_episodes(F{frame(1, 0, "cruise", "unmapped_zone")}, 0.0).empty());

  // Three frames are enough even at 0.08 s. Two frames depend on their time: 0.1 s is too short,
  // while 0.1496 s, which is 0.15 at three decimals, is kept.
  EXPECT_EQ(labels(eth::build_episodes(F{frame(1, 0, "cruise"), frame(2, 0.04, "cruise"), frame(3, 0.08, "cruise")})),
            "cruise:1-3 ");
  EXPECT_TRUE(eth::build_episodes(F{frame(1, 0, "cruise"), frame(2, 0.1, "cruise")}).empty());
  EXPECT_EQ(labels(eth::build_episodes(F{frame(1, 0, "cruise"), frame(2, 0.1496, "cruise")})), "cruise:1-2 ");

  // A segment start splits the motion run but not the zone run.
  F six;
  // Gives frames 1, 2, 3, 8, 9, 10 at 0.2 s steps, with the segment start on frame 8. The single
  // zone run therefore has 6 samples and lasts 1.0 s, although its frame numbers span ten.
  for (int i = 0; i < 6; ++i) six.push_back(frame(i < 3 ? i + 1 : i + 5, 0.2 * i, "cruise", "left_zone", i == 3));
  EXPECT_EQ(labels(eth::build_episodes(six)), "cruise:1-3 cruise:8-10 ");
  const auto zones = eth::build_zone_episodes(six);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0]["frameCount"], 6);
  EXPECT_EQ(zones[0]["durationSec"], 1.0);

  // A dropped one-sample run between two runs of one state does not join them.
  F aba;
  // Frame 4 is the lone pause. It has one sample and lasts 0 s, so it is too short to be kept.
  for (int i = 0; i < 7; ++i) aba.push_back(frame(i + 1, 0.1 * i, i == 3 ? "pause" : "cruise"));
  EXPECT_EQ(labels(eth::build_episodes(aba)), "cruise:1-3 cruise:5-7 ");

  // Unmapped runs never appear but still end the runs around them.
  F zz = {frame(1, 0, "p", "left_zone"),       frame(2, 0.6, "p", "left_zone"), frame(3, 1.2, "p", "unmapped_zone"),
          frame(4, 1.8, "p", "unmapped_zone"), frame(5, 2.4, "p", "left_zone"), frame(6, 3.0, "p", "left_zone")};
  // The unmapped run has as many samples and lasts as long as its neighbours, 0.6 s, so only its
  // label can keep it out.
  EXPECT_EQ(labels(eth::build_zone_episodes(zz)), "left_zone:1-2 left_zone:5-6 ");

  // An end before the start lasts 0.0 s.
  const auto back =
      eth::summarize_episode(F{frame(1, 2.0, "cruise"), frame(2, 1.0, "cruise")}, "cruise", "motion_state");
  EXPECT_EQ(json::dumps(back["durationSec"]), "0.0");
  EXPECT_THROW(eth::summarize_episode(F{}, "cruise", "motion_state"), std::invalid_argument);
}

// Pins one complete record. Times run from 0 to 0.1875 s, shown as 0.188, and the speeds 0.1 to
// 0.4 average 0.25. One posed frame in four gives 25.0 percent coverage, and top_zone wins with
// three frames against one.
TEST(Episodes, RecordValuesAndExamples) {
  std::vector<eth::FrameFeature> run;
  for (int i = 0; i < 4; ++i) {
    auto f = frame(120 + i, 0.0625 * i, "cruise", i == 0 ? "left_zone" : "top_zone");
    f.speed_px_per_sec = 0.1 * (i + 1);
    // The zero length on the third frame counts as no measurement: the mean is (10 + 11 + 13) / 3
    // = 11.333, not 34 / 4.
    f.head_tail_length_px = i == 2 ? 0.0 : 10.0 + i;
    // Only this frame has a pose, so the pose means equal its own values. The bend index is
    // rounded to six decimals, hence 0.123456.
    if (i == 1) {
      f.has_pose = true;
      f.body_bend_index = 0.12345649;
      f.tail_amplitude_px = 2.0;
      f.pose_confidence = 0.8;
    }
    run.push_back(f);
  }
  const Value e = eth::summarize_episode(run, "cruise", "motion_state");
  EXPECT_EQ(
      json::dumps(e),
      "{\"episodeId\": \"motion_state:cruise:120-123\", \"kind\": \"motion_state\", \"label\": \"cruise\", "
      "\"displayLabel\": \"Cruise\", \"startFrame\": 120, \"endFrame\": 123, \"startSec\": 0.0, \"endSec\": 0.188, "
      "\"durationSec\": 0.188, \"frameCount\": 4, \"meanSpeedPxPerSec\": 0.25, \"peakSpeedPxPerSec\": 0.4, "
      "\"meanAngularSpeedDegPerSec\": 0.0, \"meanBodyBendIndex\": 0.123456, \"peakTailAmplitudePx\": 2.0, "
      "\"meanHeadTailLengthPx\": 11.333, \"meanPoseConfidence\": 0.8, \"poseCoveragePct\": 25.0, "
      "\"dominantZone\": \"top_zone\"}");

  // The limit works as a slice end here too: 0 gives none, -1 drops the last of three, and 1 gives
  // the first. A null track id is written as null.
  const std::vector<Value> three = {e, e, e};
  EXPECT_EQ(eth::examples_from_episodes("t1", three).size(), 3u);
  EXPECT_TRUE(eth::examples_from_episodes("t1", three, 0).empty());
  EXPECT_EQ(eth::examples_from_episodes(nullptr, three, -1).size(), 2u);
  EXPECT_EQ(json::dumps(eth::examples_from_episodes(nullptr, three, 1)),
            "[{\"trackId\": null, \"startFrame\": 120, \"endFrame\": 123, \"startSec\": 0.0, \"endSec\": 0.188}]");
}

// Each mean keeps its own frames, also when its running sum is unsure and it
// is summed again exactly: 2^53 + 1 is a tie that only an exact sum rounds
// right, and the third frame (no pose, no length) must stay out of the means
// that keep posed frames or positive lengths, whatever its values.
TEST(Episodes, MeansSummedAgainExactlyKeepTheirOwnFrames) {
  constexpr double big = 0x1p53;
  std::vector<eth::FrameFeature> run;
  for (int i = 0; i < 3; ++i) {
    auto f = frame(1 + i, 0.1 * i, "cruise");
    const double v = i == 0 ? big : i == 1 ? 1.0 : 0.0;
    f.speed_px_per_sec = f.angular_speed_deg_per_sec = f.head_tail_length_px = v;
    // Kept out by their tests alone, they would change the sums.
    if (i == 2) f.head_tail_length_px = -5.0;
    // The third frame has no pose but carries 7.0, so a sum that took it in would show the
    // mistake.
    f.body_bend_index = f.pose_confidence = i == 2 ? 7.0 : v;
    f.has_pose = i < 2;
    run.push_back(f);
  }
  // These point into run, so run must not grow from here on.
  std::vector<const eth::FrameFeature*> refs;
  for (const auto& f : run) refs.push_back(&f);
  // The two references differ in their divisor: the same sum is divided by 3 frames for the
  // speeds, and by 2 for the means that leave the third frame out.
  const double all = eth::exact_mean(std::vector<double>{big, 1.0, 0.0});
  const double kept = eth::exact_mean(std::vector<double>{big, 1.0});
  // Runs both forms of episode_of, one on the frames themselves and one on pointers to them. Both
  // must give identical means.
  for (const eth::Episode& e :
       {eth::episode_of(run, "cruise", "motion_state"),
        eth::episode_of(std::span<const eth::FrameFeature* const>(refs), "cruise", "motion_state")}) {
    EXPECT_EQ(e.mean_speed, eth::round_to(all, 3));
    EXPECT_EQ(e.mean_angular_speed, eth::round_to(all, 3));
    EXPECT_EQ(e.mean_head_tail_length, eth::round_to(kept, 3));
    EXPECT_EQ(e.mean_body_bend, eth::round_to(kept, 6));
    EXPECT_EQ(e.mean_pose_confidence, eth::round_to(kept, 3));
  }
}

TEST(TrackAnalysis, ShortAndEmptyTracks) {
  zt::TempDir dir;
  const std::string empty = (dir.path() / "empty.track").string();
  zt::write_text(empty, "");
  // An empty file is no error: it gives a full document with zeros, a null dominant state and a
  // single caution.
  const Value doc = eth::summarize_track(empty);
  EXPECT_EQ(doc["frameCount"], 0);
  EXPECT_EQ(json::dumps(doc["durationSec"]), "0.0");
  EXPECT_EQ(json::dumps(doc["coordinateCoveragePct"]), "0.0");
  EXPECT_TRUE(doc["dominantState"].is_null());
  EXPECT_EQ(json::dumps(doc["thresholds"]),
            "{\"pause_speed\": 0.0, \"explore_speed\": 0.0, \"cruise_speed\": 0.0, \"burst_speed\": 0.0, "
            "\"turn_speed\": 0.0, \"burst_acceleration\": 0.0}");
  EXPECT_EQ(json::dumps(doc["stateFrameCounts"]), "{}");
  EXPECT_EQ(json::dumps(doc["cautions"]), "[\"Track has fewer than 10 usable frames.\"]");

  // Returns the whole summary for n rows, not only its cautions. The rows have no time, so it must
  // come from the frame numbers. Head (1, 1) and tail (4, 5) are 3 and 4 px apart along the axes,
  // which makes the length 5.
  auto cautions_for = [&dir](int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
      text += "{'num': " + std::to_string(i + 1) + ", 'x': " + std::to_string(i) +
              ", 'y': 1, 'head_x': 1, 'head_y': 1, 'tail_x': 4, 'tail_y': 5},\n";
    const std::string path = (dir.path() / ("n" + std::to_string(n))).string();
    zt::write_text(path, text);
    return eth::summarize_track(path);
  };
  // Nine frames still draw the short-track caution, and ten are the first count without it. Head
  // and tail points are present, so the caution about absent pose channels doesn't appear either.
  EXPECT_EQ(cautions_for(9)["cautions"].size(), 1u);
  const Value ten = cautions_for(10);
  EXPECT_TRUE(ten["cautions"].empty());
  EXPECT_EQ(ten["meanHeadTailLengthPx"], 5.0);
  EXPECT_EQ(ten["poseCoveragePct"], 100.0);
  // Ten frames without times span nine steps of 1/30 s.
  EXPECT_EQ(ten["durationSec"], 0.3);
}

// The mean speed is over every frame feature, a segment's first frame with
// its 0.0 included, as the mean turning speed is: nine samples 2 px and
// 1/32 s apart give eight steps of 64 px/s and 512 / 9 px/s.
TEST(TrackAnalysis, MeanSpeedCountsTheFramesThatStartASegment) {
  zt::TempDir dir;
  // Time follows the row index and not the frame number, so in the second call only the jump in
  // numbers marks the gap. Both calls write the same file, one after the other.
  auto summary_of = [&dir](const std::vector<int>& frames) {
    std::string text;
    for (std::size_t i = 0; i < frames.size(); ++i)
      text += "{'num': " + std::to_string(frames[i]) + ", 'time': " + json::dumps(Value(i / 32.0)) +
              ", 'x': " + std::to_string(2 * i) + ", 'y': 1},\n";
    const std::string path = (dir.path() / "t.track").string();
    zt::write_text(path, text);
    return eth::summarize_track(path);
  };
  EXPECT_EQ(summary_of({1, 2, 3, 4, 5, 6, 7, 8, 9})["meanSpeedPxPerSec"], 56.889);
  // A gap before frame 6 makes a second segment start: seven steps over nine frames.
  EXPECT_EQ(summary_of({1, 2, 3, 4, 6, 7, 8, 9, 10})["meanSpeedPxPerSec"], 49.778);
}
