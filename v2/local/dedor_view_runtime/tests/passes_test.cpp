/*
 * Tests the passes that run over whole tracks of two identities, whose rows are JSON objects
 * holding a side and a top observation per frame. One pass decides for each frame which top
 * observation belongs to which side observation, another undoes exchanges of branches within a
 * single view, and the closing passes mark and count doubtful frames. The C++ tests build rows
 * with the helpers below, run a pass, and read the results back from the same rows, since the
 * passes change them in place. The Python tests run the passes on the caller's own objects and
 * compare printed output, including error texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/json.h"
#include "dedor_view_runtime/passes.h"
#include "testing/support.h"

namespace dv = zorvela::dedor_view_runtime;
namespace json = zorvela::json;

namespace {

// Size, area and colour are the same in every observation made here, so only position can tell the
// two fish apart.
json::Value centre(double x, double y) {
  return {{"center_x", x}, {"center_y", y}, {"width", 10.0},
          {"height", 6.0}, {"area", 60.0},  {"mean_bgr", {50.0, 60.0, 70.0}}};
}

// A row is held by shared pointer: copying a vector of rows copies pointers, and a change made
// through one copy shows in the other. A null side or top means that the view has no observation
// in that frame.
dv::Row row(std::int64_t frame, json::Value side, json::Value top) {
  json::Value r = json::Value::object();
  r["frame"] = frame;
  r["side"] = std::move(side);
  r["top"] = std::move(top);
  r["identity_ambiguous"] = false;
  return std::make_shared<json::Value>(std::move(r));
}

std::vector<dv::IdentityState> pair_of(std::vector<dv::Row> a, std::vector<dv::Row> b) {
  std::vector<dv::IdentityState> ids(2);
  ids[0].identity_id = "fish_01";
  ids[1].identity_id = "fish_02";
  ids[0].rows = std::move(a);
  ids[1].rows = std::move(b);
  return ids;
}

// The order is side width, side height, top width, top height, then whether the top view is
// mirrored in x.
const dv::ViewSizes kSizes{640, 480, 640, 480, false};

}  // namespace

TEST(WorldRow, RecomputedFromTheRowsObservations) {
  struct Case {
    bool mirrored;
    const char* world;
  };
  // Side x is 320 / 640 = 0.5 and top x is 480 / 800 = 0.6, so x is their mean 0.55 and the error
  // 0.1. Mirroring turns the top x into 1 - 0.6 = 0.4 and the mean into 0.45. Depth is 360 / 600 =
  // 0.6 from the top view, and height is 1 - 120 / 480 = 0.75 because image y grows downwards.
  for (const Case& c : {Case{false, R"({"x": 0.55, "y_depth": 0.6, "z_height": 0.75, "cross_view_x_error": 0.1})"},
                        Case{true, R"({"x": 0.45, "y_depth": 0.6, "z_height": 0.75, "cross_view_x_error": 0.1})"}}) {
    json::Value r{{"side", centre(320, 120)}, {"top", centre(480, 360)}, {"world_3d_normalized", "kept"}};
    dv::recompute_world_row(r, {640, 480, 800, 600, c.mirrored});
    EXPECT_EQ(json::dumps(r["world_normalized"]), c.world);
    EXPECT_EQ(r["measured_side"], true);
    // This field has a similar name but belongs to another result, so recomputing world_normalized
    // must leave it as it was.
    EXPECT_EQ(r["world_3d_normalized"], "kept");
  }
  // With one view missing there is no world point: the key is still written, as null, and the new
  // keys follow the existing ones in a fixed order, which the text comparison pins.
  json::Value side_only{{"side", centre(1, 1)}, {"top", nullptr}};
  dv::recompute_world_row(side_only, kSizes);
  EXPECT_EQ(json::dumps(side_only),
            R"({"side": )" + json::dumps(centre(1, 1)) +
                R"(, "top": null, "measured_side": true, "measured_top": false, "world_normalized": null})");
  // A side that is a list instead of an object counts as not measured.
  json::Value listed{{"side", {1, 2}}};
  dv::recompute_world_row(listed, {0, 0, 0, 0, false});
  EXPECT_EQ(listed["measured_side"], false);
}

TEST(MappingEvidence, EmissionWorldPointAndMotion) {
  // Side 640 wide: 64 px is 0.1 of x.
  auto ids = pair_of({row(1, centre(64, 240), centre(128, 100)), row(2, centre(64, 240), nullptr),
                      row(14, centre(64, 240), centre(64, 100))},
                     {row(1, centre(320, 240), centre(320 + 384, 100)), row(2, nullptr, centre(0, 0)),
                      row(14, centre(320, 240), centre(320, 100))});
  // Two kinds of index are in use below. emission and world_point take a frame number, while
  // motion_stats and previous_informative count positions in frames(), so position 2 is frame 14.
  const dv::MappingEvidence e(ids, kSizes);
  EXPECT_EQ(e.frames(), (std::vector<std::int64_t>{1, 2, 14}));
  // Frame 1, direct: 0.1 and 0.6 (capped at 0.45) give their mean.
  EXPECT_DOUBLE_EQ(e.emission(1, 0), (0.1 + 0.45) / 2);
  EXPECT_EQ(e.emission(2, 0), 0.04);  // no complete pair
  EXPECT_EQ(e.emission(2, 1), 0.1);   // side 0 with top 1
  // The arguments are frame, identity and state. State 0 pairs identity 0's side with its own top,
  // which is missing in frame 2; state 1 pairs it with the top of identity 1, which is there.
  EXPECT_FALSE(e.world_point(2, 0, 0));
  EXPECT_TRUE(e.world_point(2, 0, 1));
  EXPECT_EQ(e.previous_informative()[0], std::nullopt);
  EXPECT_EQ(e.previous_informative()[2], 1u);
  EXPECT_EQ(e.motion_stats(0, 0, 0).count, 0);
  // Frame 14 against frame 2 (12 frames, divided by 5): only identity 0 is measured at both, under state 1.
  const auto m = e.motion_stats(2, 1, 0);
  // The reads below dereference points that exist only if this pair was measured at both ends, so
  // a wrong count ends the test.
  ASSERT_EQ(m.count, 1);
  // Under state 1 frame 2 gives x = (0.1 + 0) / 2 = 0.05 and depth 0; frame 14 gives x = 0.1 and
  // depth 100 / 480 = 0.208. Height is 0.5 in both. The distance is about 0.214, and a fifth of it
  // gives a step of about 0.043.
  const auto a = *e.world_point(2, 0, 1), b = *e.world_point(14, 0, 0);
  const double step = std::sqrt(std::pow(b[0] - a[0], 2) + std::pow(b[1] - a[1], 2) + std::pow(b[2] - a[2], 2)) / 5.0;
  EXPECT_EQ(m.largest_step, step);
  EXPECT_EQ(m.cost, 3.0 * step);
}

// The decoder has to find a cheapest sequence of states, so short random tables are also solved by
// trying every sequence. With 3 to 8 frames there are at most 256 of them per trial.
TEST(Reconciliation, DecodingEqualsTheBruteForceOnGeneratedTables) {
  std::mt19937 rng(11);
  // x covers the 640 pixel width, and the factor 0.75 keeps y inside the 480 pixel height.
  std::uniform_real_distribution<double> px(0, 640);
  // About one observation in five is left out, so the tables also hold frames with no complete
  // pair and gaps between measured frames.
  std::bernoulli_distribution seen(0.8);
  for (int trial = 0; trial < 40; ++trial) {
    const int n = 3 + trial % 6;
    std::vector<dv::Row> a, b;
    for (int f = 1; f <= n; ++f) {
      auto obs = [&] { return seen(rng) ? centre(px(rng), px(rng) * 0.75) : json::Value(nullptr); };
      a.push_back(row(f, obs(), obs()));
      b.push_back(row(f, obs(), obs()));
    }
    auto ids = pair_of(a, b);
    // Every third trial makes switching free, which lets the decoder change state wherever the
    // evidence is slightly better.
    const double penalty = trial % 3 == 0 ? 0.0 : 0.08;
    double best = std::numeric_limits<double>::infinity();
    std::vector<int> decoded_expected;
    {
      const dv::MappingEvidence e(ids, kSizes);
      // Recomputes the cost of one whole sequence. The terms are added in a fixed order because
      // the totals are compared as exact doubles below: grouping them differently could change the
      // last bit and make another sequence the cheapest.
      auto cost_of = [&](const std::vector<int>& s) {
        double c = e.emission(1, s[0]);
        for (int i = 1; i < n; ++i) {
          const auto idx = static_cast<std::size_t>(i);
          double prior;
          if (s[idx] == s[idx - 1]) {
            prior = c + e.motion_stats(idx, s[idx], s[idx]).cost;
          } else {
            const auto m = e.motion_stats(idx, s[idx - 1], s[idx]);
            // A switch has the ordinary penalty only when some motion across it was measured and
            // no step exceeds 0.04. Otherwise it costs 1000000.0, which rules it out while a
            // cheaper sequence exists.
            prior = (c + (m.count > 0 && m.largest_step <= 0.04 ? penalty : 1000000.0)) + m.cost;
          }
          // The frames are numbered from 1, so position i holds frame i + 1.
          c = prior + e.emission(i + 1, s[idx]);
        }
        return c;
      };
      // Bit i of the mask is the state at position i, so counting up to 2^n visits each sequence
      // once.
      for (int mask = 0; mask < (1 << n); ++mask) {
        std::vector<int> s(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i)] = (mask >> i) & 1;
        best = std::min(best, cost_of(s));
      }
      // The pass changes rows; decode a copy so the evidence above keeps the originals.
      auto copy = ids;
      // Copying the identities copied only the pointers to their rows, so each row is cloned here;
      // otherwise decoding would rewrite the rows in ids too.
      for (auto& identity : copy)
        for (auto& r : identity.rows) r = std::make_shared<json::Value>(*r);
      const auto result = dv::reconcile_two_view_identity_mapping(copy, kSizes, penalty);
      std::vector<int> states;
      for (const auto& r : copy[0].rows) states.push_back((*r)["cross_view_mapping_state"] == "swapped" ? 1 : 0);
      // Costs are compared, not the states themselves, because two different sequences can share
      // the lowest cost.
      EXPECT_EQ(cost_of(states), best) << trial;
      EXPECT_EQ(result["transition_penalty"], penalty);
      std::int64_t switches = 0;
      for (int i = 1; i < n; ++i)
        switches += states[static_cast<std::size_t>(i)] != states[static_cast<std::size_t>(i - 1)];
      EXPECT_EQ(result["mapping_switch_count"], switches);
    }
  }
}

TEST(Reconciliation, SmallCasesAndTheSwitchWindow) {
  // Not two identities: the early record, nothing touched.
  std::vector<dv::IdentityState> one(1);
  one[0].rows = {row(1, centre(1, 1), centre(1, 1))};
  EXPECT_EQ(json::dumps(dv::reconcile_two_view_identity_mapping(one, kSizes)),
            R"({"mapping_switch_count": 0, "ambiguous_frame_count": 0})");
  // The early return must come before any row is written, so the single identity gains no mapping
  // key.
  EXPECT_FALSE(one[0].rows[0]->contains("cross_view_mapping_state"));

  // A single frame: swapped when its cross pairing agrees better.
  auto single = pair_of({row(5, centre(64, 100), centre(320, 100))}, {row(5, centre(320, 100), centre(64, 100))});
  // Paired directly, each side is 256 pixels from its top, an error of 0.4; paired crosswise both
  // errors are 0. The pass then exchanges the top observations, so identity 0 receives the one at
  // 64.
  auto r = dv::reconcile_two_view_identity_mapping(single, kSizes);
  EXPECT_EQ((*single[0].rows[0])["cross_view_mapping_state"], "swapped");
  EXPECT_EQ((*single[0].rows[0])["top"]["center_x"], 64.0);
  EXPECT_EQ((*single[0].rows[0])["world_normalized"]["cross_view_x_error"], 0.0);
  EXPECT_EQ(r["mapping_switch_count"], 0);
  EXPECT_EQ(r["ambiguous_frame_count"], 0);

  // A tie stays direct, and a frame without pairs is ambiguous in both rows.
  auto tie = pair_of({row(1, nullptr, nullptr)}, {row(1, nullptr, nullptr)});
  // With no pair in either state both emissions are 0.04, and equal costs resolve to direct.
  r = dv::reconcile_two_view_identity_mapping(tie, kSizes);
  EXPECT_EQ((*tie[1].rows[0])["cross_view_mapping_state"], "direct");
  EXPECT_EQ((*tie[1].rows[0])["cross_view_mapping_ambiguous"], true);
  EXPECT_EQ((*tie[1].rows[0])["identity_ambiguous"], true);

  // Two fish far apart in x, their top branches exchanged by hand over frames 50-80.
  std::vector<dv::Row> a, b;
  for (int f = 1; f <= 120; ++f) {
    const double xa = 100 + f * 0.5, xb = 500 - f * 0.5;
    const bool exchanged = f >= 50 && f <= 80;
    const json::Value top_a = centre(xa, 150), top_b = centre(xb, 330);
    a.push_back(row(f, centre(xa, 200), exchanged ? top_b : top_a));
    b.push_back(row(f, centre(xb, 300), exchanged ? top_a : top_b));
  }
  auto ids = pair_of(a, b);
  // Over frames 50 to 80 the direct pairing is at least 320 pixels out, an error of 0.5 or more
  // that is capped at 0.45 a frame, or 13.95 over 31 frames. Two switches are far cheaper. They
  // are also permitted, as each fish moves only 0.5 / 640 = 0.0008 per frame once paired
  // correctly.
  r = dv::reconcile_two_view_identity_mapping(ids, kSizes);
  // A switch is recorded at the first frame of the new state, hence 81 and not 80 for the return.
  EXPECT_EQ(json::dumps(r["mapping_switch_frames"]), "[50, 81]");
  EXPECT_EQ(r["method"], "two_state_whole_video_viterbi");
  // The window of three frames either side of each switch.
  EXPECT_EQ(r["ambiguous_frame_count"], 14);
  for (int f = 1; f <= 120; ++f) {
    const auto& ra = *ids[0].rows[static_cast<std::size_t>(f - 1)];
    EXPECT_EQ(ra["cross_view_mapping_state"], f >= 50 && f <= 80 ? "swapped" : "direct") << f;
    // After the repair identity 0 has its own fish in the top view at every frame, including the
    // exchanged stretch.
    EXPECT_EQ(ra["top"]["center_x"], 100 + f * 0.5) << f;
    EXPECT_EQ(ra["cross_view_mapping_ambiguous"], (f >= 47 && f <= 53) || (f >= 78 && f <= 84)) << f;
  }

  // A switch with no earlier informative frame costs 1000000.0: the first frame cannot start a swap run cheaply.
  auto first = pair_of({row(1, nullptr, nullptr), row(2, centre(64, 100), centre(320, 100))},
                       {row(1, nullptr, nullptr), row(2, centre(320, 100), centre(64, 100))});
  // Frame 1 costs 0.04 in either state, so the cheapest path is swapped from the start: frame 1
  // takes the state that frame 2 needs, and no switch is counted.
  r = dv::reconcile_two_view_identity_mapping(first, kSizes);
  EXPECT_EQ(r["mapping_switch_count"], 0);
  EXPECT_EQ((*first[0].rows[0])["cross_view_mapping_state"], "swapped");
}

TEST(BranchEvidence, StateAndAppearanceRates) {
  dv::ViewState s;
  s.x = 100.0;
  s.vx = 2.0;
  s.last_frame = 10;
  // The fish moved 12 pixels in 3 frames, a measured velocity of 4. The stored velocity goes from
  // 2 to 3.1, which is 0.55 of the way there, while the position is replaced by the observed one
  // without smoothing.
  s = dv::BranchEvidence::update_state(s, centre(112, 0), 13);
  EXPECT_DOUBLE_EQ(s.vx, 3.1);
  EXPECT_EQ(s.x, 112.0);
  EXPECT_EQ(s.last_frame, 13);
  // Without an earlier state there is nothing to measure a velocity from, so it starts at 0.
  const auto fresh = dv::BranchEvidence::update_state(std::nullopt, centre(5, 6), 4);
  EXPECT_EQ(fresh.vx, 0.0);
  EXPECT_EQ(fresh.width, 10.0);
  EXPECT_EQ(fresh.mean_bgr, (dv::Bgr{50, 60, 70}));

  dv::BranchEvidence e;
  // An identity whose appearance has not been learned yet adds no cost.
  EXPECT_EQ(e.appearance_cost(0, json::Value::object()), 0.0);
  e.appearance_log_area[0] = std::log(400.0);
  e.appearance_bgr[0] = std::vector<double>{100, 120, 140};
  json::Value o{{"area", 800.0}, {"mean_bgr", {180.0, 200.0, 220.0}}};
  // The area is double the learned 400 and each colour channel is 80 higher. The tolerance matches
  // the six decimals of the expected value.
  EXPECT_NEAR(e.appearance_cost(0, o), 0.094315, 5e-7);
  json::Value far{{"area", 1e9}, {"mean_bgr", {0.0, 0.0, 0.0}}};
  e.appearance_bgr[0] = std::vector<double>{255, 255, 255};
  // Even a huge area and black against white add only 0.2, so appearance can outweigh just a small
  // difference in position.
  EXPECT_DOUBLE_EQ(e.appearance_cost(0, far), 0.2);

  struct Rate {
    std::int64_t samples;
    double alpha;
  };
  // The weight of a new sample is 1 / (samples + 2), held at 1 / 60 or more: 58 and 59 samples
  // both give 1 / 60. From 60 samples on it falls to 0.002, so a well-learned appearance hardly
  // moves.
  for (const Rate& r : {Rate{1, 1.0 / 3}, Rate{2, 0.25}, Rate{10, 1.0 / 12}, Rate{57, 1.0 / 59}, Rate{58, 1.0 / 60},
                        Rate{59, 1.0 / 60}, Rate{60, 0.002}}) {
    dv::BranchEvidence b;
    b.appearance_log_area[1] = 0.0;
    // The stored colour has four entries and the observed one three; the blend keeps only the
    // three they share.
    b.appearance_bgr[1] = std::vector<double>{0, 0, 0, 9};
    b.appearance_samples[1] = r.samples;
    // The stored log area is 0 and the log of exp(1) is 1, so the new log area equals the weight
    // itself.
    b.update_appearance(1, json::Value{{"area", std::exp(1.0)}, {"mean_bgr", {1.0, 1.0, 1.0}}});
    EXPECT_DOUBLE_EQ(*b.appearance_log_area[1], r.alpha) << r.samples;
    EXPECT_EQ(b.appearance_bgr[1]->size(), 3u);
    EXPECT_EQ(b.appearance_samples[1], r.samples + 1);
  }
  dv::BranchEvidence first;
  // The first sample is stored as it is, without blending, so all four colour entries stay.
  first.update_appearance(0, json::Value{{"mean_bgr", {1.0, 2.0, 3.0, 4.0}}});
  EXPECT_EQ(*first.appearance_log_area[0], 0.0);  // a missing area reads 1.0
  EXPECT_EQ(first.appearance_bgr[0]->size(), 4u);
  EXPECT_EQ(first.appearance_samples[0], 1);
}

TEST(BranchStabiliser, MarginsAndAnUndoneExchange) {
  // Stationary states at x 0 and x 10 (a 0 x 0 image: distances in pixels);
  // observations at 5 + t and 5 - t make keep - swapped = 4t.
  struct Case {
    double t;
    bool relabelled, ambiguous;
  };
  // Powers of two keep 5 + t and 5 - t exact. The advantage 4t is about 0.0039, 0.0078, 0.0156 and
  // -0.0156: the first is too small to relabel but already ambiguous, the second relabels and is
  // still ambiguous, the third relabels clearly, and the last clearly keeps the labels.
  for (const Case& c : {Case{1.0 / 1024, false, true}, Case{1.0 / 512, true, true}, Case{1.0 / 256, true, false},
                        Case{-1.0 / 256, false, false}}) {
    auto ids =
        pair_of({row(1, centre(0, 0), nullptr), row(2, centre(0, 0), nullptr), row(3, centre(5 + c.t, 0), nullptr)},
                {row(1, centre(10, 0), nullptr), row(2, centre(10, 0), nullptr), row(3, centre(5 - c.t, 0), nullptr)});
    const auto r = dv::stabilize_two_identity_view_branches(ids, "side", 0, 0);
    EXPECT_EQ(r["relabeled_frame_count"], c.relabelled ? 1 : 0) << c.t;
    EXPECT_EQ(r["ambiguous_frame_count"], c.ambiguous ? 1 : 0) << c.t;
    EXPECT_EQ((*ids[0].rows[2])["side"]["center_x"], c.relabelled ? 5 - c.t : 5 + c.t);
    EXPECT_EQ((*ids[0].rows[2])["side_branch_ambiguous"], c.ambiguous);
    EXPECT_EQ((*ids[0].rows[0])["side_branch_ambiguous"], false);
  }

  // One observation at equal distances goes to identity 0.
  auto lone = pair_of({row(1, centre(0, 0), nullptr), row(2, nullptr, nullptr)},
                      {row(1, centre(10, 0), nullptr), row(2, centre(5, 0), nullptr)});
  // The observation was in identity 1's row, so giving it to identity 0 counts as a relabelling,
  // leaves a null behind and marks the frame ambiguous.
  auto r = dv::stabilize_two_identity_view_branches(lone, "side", 0, 0);
  EXPECT_EQ(r["relabeled_frame_count"], 1);
  EXPECT_TRUE((*lone[1].rows[1])["side"].is_null());
  EXPECT_EQ((*lone[1].rows[1])["identity_ambiguous"], true);

  // Two fish crossing in the top view; the tracker handed them each other's
  // branch after the crossing (frames 14-20), which the pass undoes.
  std::vector<dv::Row> a, b;
  // The x paths cross between frame 12, at 106 and 114, and frame 13, at 114 and 106. At frame 14
  // identity 0's row brings 98, while the other row holds 122, which continues its steps of 8.
  for (int f = 1; f <= 20; ++f) {
    const double xa = 10.0 + 8.0 * f, xb = 210.0 - 8.0 * f;
    const bool exchanged = f >= 14;
    a.push_back(row(f, nullptr, centre(exchanged ? xb : xa, 100 + 0.5 * f)));
    b.push_back(row(f, nullptr, centre(exchanged ? xa : xb, 104 - 0.5 * f)));
  }
  auto ids = pair_of(a, b);
  r = dv::stabilize_two_identity_view_branches(ids, "top", 640, 480);
  // Adjacent relabelled frames are joined into one interval with both ends included.
  EXPECT_EQ(json::dumps(r["relabeled_intervals"]), R"([{"start_frame": 14, "end_frame": 20}])");
  EXPECT_EQ(r["relabeled_interval_count"], 1);
  EXPECT_EQ(r["method"], "two_identity_constant_velocity_branch_stabilizer");
  for (int f = 1; f <= 20; ++f)
    EXPECT_EQ((*ids[0].rows[static_cast<std::size_t>(f - 1)])["top"]["center_x"], 10.0 + 8.0 * f);

  std::vector<dv::IdentityState> three(3);
  // With three identities the result is the empty record, which has no method key; the check below
  // expects the same key to be missing for a view name in the wrong case.
  EXPECT_EQ(
      json::dumps(dv::stabilize_two_identity_view_branches(three, "side", 1, 1)),
      R"({"relabeled_frame_count": 0, "relabeled_interval_count": 0, "relabeled_intervals": [], "ambiguous_frame_count": 0})");
  EXPECT_FALSE(dv::stabilize_two_identity_view_branches(ids, "Side", 1, 1).contains("method"));
}

// A caller holding the tracked identities runs both passes through the module:
// the caller's own row dicts change in place, and what a pass leaves alone
// keeps its Python object.
TEST(WholeVideoPasses, RunFromPythonOnTheCallersRows) {
  // Rows are read from objects with a rows attribute and from dicts alike. The script checks with
  // the is operator that exchanged observations are the caller's own objects and not converted
  // copies, and that an unrelated tuple in a row is still the same tuple.
  const auto r = zorvela::testing::run_python(R"PY(
import types, dedor_view_runtime as m
def obs(x, y):
    return {"center_x": x, "center_y": y, "width": 10.0, "height": 6.0, "area": 60.0, "mean_bgr": [50.0, 60.0, 70.0]}
tag = (1, 2, 3)
a = {"frame": 4, "side": obs(100, 300), "top": obs(900, 200), "identity_ambiguous": False, "display_bgr": tag}
b = {"frame": 4, "side": obs(900, 300), "top": obs(100, 400), "identity_ambiguous": False}
ids = [types.SimpleNamespace(rows=[a]), types.SimpleNamespace(rows=[b])]
a_top, b_top = a["top"], b["top"]
print(m.reconcile_two_view_identity_mapping(ids, 1000, 600, 1000, 800, False))
print(ids[0].rows[0] is a, a["top"]["center_y"], a["cross_view_mapping_state"], a["world_normalized"], a["display_bgr"] is tag)
print("exchanged objects", a["top"] is b_top, b["top"] is a_top)
print(m.reconcile_two_view_identity_mapping(ids * 2, 1000, 600, 1000, 800, False, transition_penalty=0.5))
tracks = [{"rows": [{"frame": 1, "side": obs(100, 100)}, {"frame": 2, "side": obs(900, 100)}]},
          {"rows": [{"frame": 1, "side": obs(900, 100)}, {"frame": 2, "side": obs(100, 100)}]}]
moved = [t["rows"][1]["side"] for t in tracks]
print(m.stabilize_two_identity_view_branches(tracks, "side", 1000, 600))
print(tracks[0]["rows"][1]["side"]["center_x"], list(tracks[0]["rows"][1]))
print("exchanged objects", tracks[0]["rows"][1]["side"] is moved[1], tracks[1]["rows"][1]["side"] is moved[0])
# One frame written three ways is one frame: the observations still go back as the caller's objects.
for frames in (("1", "2"), (1.0, 2.0)):
    tracks = [{"rows": [{"frame": 1, "side": obs(100, 100)}, {"frame": 2, "side": obs(900, 100)}]},
              {"rows": [{"frame": frames[0], "side": obs(900, 100)}, {"frame": frames[1], "side": obs(100, 100)}]}]
    moved = [t["rows"][1]["side"] for t in tracks]
    m.stabilize_two_identity_view_branches(tracks, "side", 1000, 600)
    print("exchanged objects", tracks[0]["rows"][1]["side"] is moved[1], tracks[1]["rows"][1]["side"] is moved[0])
try:
    m.stabilize_two_identity_view_branches([{"rows": [{"side": None}]}, {"rows": []}], "side", 10, 10)
except KeyError as e:
    print("KeyError", e)
)PY");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Values such as 400 and 100 print without a decimal point because the caller's integers come
  // back untouched. The marks are added to rows that had no such keys, and ids * 2 makes four
  // identities, which gives the short early record. A row without a frame raises KeyError.
  EXPECT_EQ(r.out,
            "{'mapping_switch_count': 0, 'mapping_switch_frames': [], 'ambiguous_frame_count': 0, "
            "'transition_penalty': 0.08, 'method': 'two_state_whole_video_viterbi'}\n"
            "True 400 swapped {'x': 0.1, 'y_depth': 0.5, 'z_height': 0.5, 'cross_view_x_error': 0.0} True\n"
            "exchanged objects True True\n"
            "{'mapping_switch_count': 0, 'ambiguous_frame_count': 0}\n"
            "{'relabeled_frame_count': 1, 'relabeled_interval_count': 1, 'relabeled_intervals': "
            "[{'start_frame': 2, 'end_frame': 2}], 'ambiguous_frame_count': 0, "
            "'method': 'two_identity_constant_velocity_branch_stabilizer'}\n"
            "100 ['frame', 'side', 'side_branch_ambiguous', 'identity_ambiguous']\n"
            "exchanged objects True True\n"
            "exchanged objects True True\n"
            "exchanged objects True True\n"
            "KeyError 'frame'\n")
      << r.err;
}

// A row's frame is read as int() reads it: a text or float frame serves, and a
// value int() refuses fails with int()'s own error before any row changes.
TEST(WholeVideoPasses, FrameValuesAreReadAsIntReadsThem) {
  // Only b's keys are inspected: a mapping state on b shows that the two rows met in one frame,
  // and its absence after an error shows that b was not written.
  const auto r = zorvela::testing::run_python(R"PY(
import types, dedor_view_runtime as m
for value in ["5", 5.7, True, "a", float("nan"), float("inf"), None]:
    a, b = {"frame": value}, {"frame": 5}
    ids = [types.SimpleNamespace(rows=[a]), types.SimpleNamespace(rows=[b])]
    try:
        got = m.reconcile_two_view_identity_mapping(ids, 10, 10, 10, 10, False)["ambiguous_frame_count"]
    except Exception as e:
        got = "%s: %s" % (type(e).__name__, e)
    print(repr(value), got, "cross_view_mapping_state" in b)
)PY");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // "5" and 5.7 both read as 5, so the rows share one ambiguous frame. True reads as 1, which
  // leaves two separate frames, each ambiguous, and b without a partner or a mapping state.
  EXPECT_EQ(r.out,
            "'5' 1 True\n"
            "5.7 1 True\n"
            "True 2 False\n"
            "'a' ValueError: invalid literal for int() with base 10: 'a' False\n"
            "nan ValueError: cannot convert float NaN to integer False\n"
            "inf OverflowError: cannot convert float infinity to integer False\n"
            "None TypeError: int() argument must be a string, a bytes-like object or a real number, not 'NoneType' "
            "False\n")
      << r.err;
}

// A frame or a measured centre that does not convert reaches the caller as
// the interpreter's int() and float() fail on it: the same kind and text.
TEST(WholeVideoPasses, UnconvertibleFramesAndCentresFailAsTheInterpretersConversions) {
  // The bad value sits in the third row, after two good ones. The expected error is taken from the
  // interpreter's own int() or float() on the same value, and the leading True says that kind and
  // text agree.
  const auto r = zorvela::testing::run_python(R"PY(
import types, dedor_view_runtime as m
def obs(x, y):
    return {"center_x": x, "center_y": y, "width": 10.0, "height": 6.0, "area": 60.0, "mean_bgr": [50.0, 60.0, 70.0]}
def run(frame=3, centre=300.0):
    a = [{"frame": 1, "side": obs(100, 100)}, {"frame": 2, "side": obs(110, 100)}, {"frame": frame, "side": obs(centre, 100)}]
    b = [{"frame": f, "side": obs(900 - 10 * f, 100)} for f in (1, 2, 3)]
    m.stabilize_two_identity_view_branches([types.SimpleNamespace(rows=a), types.SimpleNamespace(rows=b)], "side", 1000, 600)
for case in ({"frame": "x"}, {"frame": None}, {"frame": [3]}, {"frame": float("nan")}, {"centre": "abc"},
             {"centre": None}):
    try:
        (int(case["frame"]) if "frame" in case else float(case["centre"]))
    except Exception as e:
        expected = (type(e).__name__, str(e))
    try:
        run(**case)
        print("no error", case)
    except Exception as e:
        print((type(e).__name__, str(e)) == expected, type(e).__name__, e)
)PY");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "True ValueError invalid literal for int() with base 10: 'x'\n"
            "True TypeError int() argument must be a string, a bytes-like object or a real number, not 'NoneType'\n"
            "True TypeError int() argument must be a string, a bytes-like object or a real number, not 'list'\n"
            "True ValueError cannot convert float NaN to integer\n"
            "True ValueError could not convert string to float: 'abc'\n"
            "True TypeError float() argument must be a string or a real number, not 'NoneType'\n")
      << r.err;
}

// The closing QC passes are public names of the module: identities with their
// rows, the two sizes by position; the marks land on the caller's rows.
TEST(ClosingQc, MarksAndSummaryFromPython) {
  // Rows start with five keys, so list(row)[5:] shows just the keys the pass added. The size 300 x
  // 400 has a diagonal of 500, which turns pixel distances into round fractions: 20 pixels are
  // 0.04 and 20.5 are 0.041.
  const auto r = zorvela::testing::run_python(R"PY(
import types, dedor_view_runtime as m
def obs(x, y):
    return {"center_x": x, "center_y": y}
def world(x, mode):
    return {"x": x, "y_depth": 0.5, "z_height": 0.5, "measurement_mode": mode}
a = [{"frame": f, "side": obs(x, 0.0), "world_3d_normalized": world(0.1, "stereo"), "identity_ambiguous": False,
      "world_transition_ambiguous": False} for f, x in [(1, 0.0), (2, 20.0), (3, 40.5)]]
b = [{"frame": f, "side": obs(10.0, 0.0), "world_3d_normalized": world(x, mode), "identity_ambiguous": False,
      "world_transition_ambiguous": False} for f, x, mode in [(1, 0.105, "stereo"), (2, 0.6, "side_partial")]]
ids = [types.SimpleNamespace(rows=a), {"rows": b}]
print(m.mark_implausible_measurement_transitions(ids, (300, 400), (300, 400)))
print([list(row)[5:] for row in a], [row["identity_ambiguous"] for row in a], b[0]["world_transition_ambiguous"])
print(m.summarize_volumetric_identity_qc(ids, (300, 400), (300, 400)))
print(m.summarize_volumetric_identity_qc.__doc__.splitlines()[-1])
)PY");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // A step of exactly 0.04 passes, so only the move from frame 2 to 3 marks side, at both its
  // ends. The summary covers frames 1 and 2, where both identities have rows. Their side views are
  // 10 / 500 = 0.02 apart, a merge in both frames. In 3D they are 0.005 apart in frame 1, a
  // collapse under 0.015, and 0.5 in frame 2, which resolves that merge. The p01 value lies 1% of
  // the way between: 0.005 + 0.01 * 0.495 = 0.00995.
  EXPECT_EQ(r.out,
            "{'side': {'ambiguous_frame_count': 2, 'ambiguous_frames': [2, 3]}, 'top': {'ambiguous_frame_count': 0, "
            "'ambiguous_frames': []}, 'world_3d': {'ambiguous_frame_count': 2, 'ambiguous_frames': [1, 2]}, "
            "'maximum_normalized_step': 0.04, 'method': 'measured_view_and_camera_support_transition_gate'}\n"
            "[[], ['side_transition_ambiguous'], ['side_transition_ambiguous']] [False, True, True] True\n"
            "{'evaluated_frames': 2, 'evaluated_pair_frames': 2, 'minimum_identity_separation': 0.0049999999999999906, "
            "'p01_identity_separation': 0.00994999999999999, 'volume_collapse_frame_count': 1, "
            "'volume_collapse_pair_events': 1, 'volume_collapse_frames': [1], 'side_projection_merge_frames': 2, "
            "'side_projection_merges_resolved_in_volume': 1, 'top_projection_merge_frames': 0, "
            "'top_projection_merges_resolved_in_volume': 0, 'projection_merge_threshold': 0.04, "
            "'volume_collapse_threshold': 0.015, 'method': "
            "'all_identity_pairs_orthogonal_projection_merge_vs_3d_separation'}\n"
            "Quantify projection merges without confusing them with a 3D collapse.\n")
      << r.err;
}
