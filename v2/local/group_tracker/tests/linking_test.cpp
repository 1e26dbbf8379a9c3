// Linking, risk marking, anti-swap, gaps, QC and the published document.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>

#include "base/atomic_file.h"
#include "base/track_reader.h"
#include "group_tracker/assignment.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"
#include "identity_audit/identity_audit.h"
#include "scene_support.h"
#include "testing/file_size_limit.h"
#include "testing/support.h"

namespace gt = zorvela::group_tracker;
namespace sc = zorvela::group_tracker::scene;
namespace zt = zorvela::testing;
using gt::Value;

namespace {

Value J(const char* text) { return zorvela::json::loads(text); }

// About normal noise of a given spread, the same numbers from the same seed.
struct AboutNormal {
  std::uint32_t seed;
  double sd;
  double operator()() {
    double sum = 0;
    for (int i = 0; i < 12; ++i) {
      seed = seed * 1664525u + 1013904223u;
      sum += static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    }
    return sd * (sum - 6.0);
  }
};

gt::RowPtr row(std::int64_t frame, double x, double y, const char* extra = "{}") {
  auto r = std::make_shared<gt::Row>(J(extra));
  (*r)["frame"] = frame;
  (*r)["x"] = x;
  (*r)["y"] = y;
  return r;
}

gt::TrackState with_rows(const std::string& id, std::vector<gt::RowPtr> rows, std::int64_t started = 0) {
  gt::TrackState t;
  t.identity_id = id;
  t.started_frame = started;
  t.rows = std::move(rows);
  return t;
}

// Six fish of 40 to 80 px swimming right over 160 frames, the first two
// crossed by the link from `crossed_at` (-1: kept). `at(f, k, fish)` gives
// the y and the box's width of the fish track k holds in frame f; each
// row says its fish.
std::vector<gt::TrackState> six_sized_fish(std::int64_t crossed_at,
                                           const std::function<std::pair<double, double>(std::int64_t, int, int)>& at) {
  constexpr int kFish = 6;
  std::vector<gt::RowPtr> rows[kFish];
  for (std::int64_t f = 0; f < 160; ++f)
    for (int k = 0; k < kFish; ++k) {
      const int fish = k < 2 && crossed_at >= 0 && f >= crossed_at ? 1 - k : k;
      const auto [y, w] = at(f, k, fish);
      char extra[96];
      std::snprintf(extra, sizeof extra, R"({"w": %.2f, "h": 4.0, "fish": %d})", w, fish);
      rows[k].push_back(row(f, 4.0 * static_cast<double>(f), y, extra));
    }
  std::vector<gt::TrackState> tracks;
  for (int k = 0; k < kFish; ++k) tracks.push_back(with_rows("fish_0" + std::to_string(k + 1), rows[k]));
  return tracks;
}
}  // namespace

// Two fish swim right side by side, `apart` px between their lines, and
// both go unseen; each identity takes up again on the line `back` says.
TEST(GroupTrackerLinking, GapsJoinedByTheirMotion) {
  gt::SchoolTrackingConfig config;  // 24 px occlusion distance
  struct Case {
    const char* name;
    double apart;
    std::int64_t first_gap_to, second_gap_from;  // the first unseen 10..to, the second from..14
    bool crossed;                                // each came back on the other's line
    bool traded;
  };
  const Case cases[] = {
      {"came back crossed", 30, 14, 9, true, true},
      {"came back on their own lines", 30, 14, 9, false, false},
      {"never unseen at once", 30, 12, 11, true, false},
      {"too far apart to have met", 300, 14, 9, true, false},
  };
  for (const auto& c : cases) {
    auto line = [&](double y, std::int64_t from, std::int64_t to, double back_y) {
      std::vector<gt::RowPtr> rows;
      for (std::int64_t f = 0; f <= 22; ++f)
        if (f <= from || f >= to) rows.push_back(row(f, 3.0 * f, f <= from ? y : back_y));
      return rows;
    };
    const double ya = 0, yb = c.apart;
    std::vector<gt::TrackState> tracks{with_rows("fish_01", line(ya, 9, c.first_gap_to, c.crossed ? yb : ya)),
                                       with_rows("fish_02", line(yb, c.second_gap_from, 15, c.crossed ? ya : yb))};
    const Value corrections = gt::bridge_reacquisition_gaps(tracks, config);
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name;
    // Whatever the pass did, each identity ends on the line it began on
    // exactly when the pass traded.
    const bool own_line = (*tracks[0].rows.back())["y"] == ya && (*tracks[1].rows.back())["y"] == yb;
    EXPECT_EQ(own_line, c.traded || !c.crossed) << c.name;
    if (!c.traded) continue;
    EXPECT_EQ(corrections[0]["boundaryFrame"], c.first_gap_to) << c.name;  // the earlier return
    EXPECT_EQ(corrections[0]["method"], "gap_motion_continuity_suffix_swap");
    for (const auto& t : tracks)
      for (const auto& r : t.rows)
        if ((*r)["frame"] >= c.first_gap_to) {
          EXPECT_EQ((*r)["identity_id"], t.identity_id) << c.name;
        }
  }
}

// Two larvae of 44 px pass each other 8 px apart, each seen throughout,
// and the link gave each identity the other fish while they touched. With
// the bodies' size known, the rows of the touch are the link's guesses and
// the motion either side joins each fish to its own past.
TEST(GroupTrackerLinking, FishThatOnlyTouchedAreJoinedByTheirMotion) {
  struct Case {
    const char* name;
    bool link_traded;  // each identity went on with the other fish after the touch
    bool bounced;      // the fish turned back at the touch instead of passing
    bool size_known;
    bool traded;
  };
  const Case cases[] = {
      {"traded at a touch", true, false, true, true},
      {"kept at a touch", false, false, true, false},
      {"a bounce kept", false, true, true, false},
      {"bodies of no known size", true, false, false, false},
  };
  for (const auto& c : cases) {
    gt::SchoolTrackingConfig config;  // 24 px occlusion distance
    if (c.size_known) config.near_duplicate_distance_px = 0.35 * 44;
    // Fish 0 swims right along y = 100, fish 1 left along y = 108; they meet at frame 10.
    auto at = [&](int k, std::int64_t f) {
      const double t = static_cast<double>(c.bounced ? 10 - std::abs(f - 10) : f);
      return gt::Point{k == 0 ? 6.0 * t : 120.0 - 6.0 * t, k == 0 ? 100.0 : 108.0};
    };
    std::vector<gt::RowPtr> rows[2];
    for (std::int64_t f = 0; f <= 24; ++f)
      for (int k = 0; k < 2; ++k) {
        const int fish = c.link_traded && f > 10 ? 1 - k : k;
        rows[k].push_back(row(f, at(fish, f).x, at(fish, f).y));
      }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    const Value corrections = gt::bridge_reacquisition_gaps(tracks, config);
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name << corrections;
    // Each identity ends on its own fish exactly where the link kept them or the pass traded.
    EXPECT_EQ((*tracks[0].rows.back())["y"] == 100.0, c.traded || !c.link_traded) << c.name;
  }
}

// Two larvae of 44 px: one rests at (100, 100), the other swims up from the
// left at 4 px a frame, waits beside it (12 px off) and darts on past at 15
// px a frame from frame 16, where the link gave each identity the other
// fish. The motion read from either side of the touch is no clear join; the
// resting larva's place is: it lay where it lies. A third larva resting
// within a body of the pair makes it a crowd, left to the motion.
TEST(GroupTrackerLinking, ALarvaThatRestedThroughATouchKeepsItsPlace) {
  struct Case {
    const char* name;
    bool link_traded;  // each identity went on with the other fish from frame 16
    bool third;        // a third larva rests 30 px from the first
    bool traded;
  };
  const Case cases[] = {
      {"traded as the other darted past", true, false, true},
      {"kept as the other darted past", false, false, false},
      {"traded beside a third larva", true, true, false},
  };
  for (const auto& c : cases) {
    gt::SchoolTrackingConfig config;
    config.near_duplicate_distance_px = 0.35 * 44;
    auto at = [](int k, std::int64_t f) {
      if (k == 0) return gt::Point{100.0, 100.0};
      const double t = static_cast<double>(f);
      return gt::Point{f <= 12 ? 40.0 + 4.0 * t : f <= 15 ? 88.0 : 88.0 + 15.0 * (t - 15.0), 100.0};
    };
    std::vector<gt::RowPtr> rows[3];
    for (std::int64_t f = 0; f <= 30; ++f) {
      for (int k = 0; k < 2; ++k) {
        const gt::Point p = at(c.link_traded && f >= 16 ? 1 - k : k, f);
        rows[k].push_back(row(f, p.x, p.y));
      }
      rows[2].push_back(row(f, 100.0, 130.0));
    }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    if (c.third) tracks.push_back(with_rows("fish_03", rows[2]));
    const Value corrections = gt::bridge_reacquisition_gaps(tracks, config);
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name << corrections;
    // The resting larva's identity holds it in every frame exactly where the
    // link kept the pair or the pass traded them back.
    for (const auto& r : tracks[0].rows) {
      const bool own = (*r)["x"] == 100.0;
      EXPECT_EQ(own, !c.link_traded || c.traded || (*r)["frame"] < 16) << c.name << " " << (*r)["frame"];
    }
    if (c.traded) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], 16) << c.name;
    }
  }
}

// Two fish swim on 30 px apart lines at 4 px a frame; from frame 10 the link
// gave each identity the other fish, a 30 px jump for both where a 4 px step
// each way was there to take. Such a paired jump is traded back, unless a
// third fish is in touch (it could own either short step), the bodies are
// small, another pass traded there on its own evidence, either jumped the
// frame before too, or the jumps do not land on each other's line.
TEST(GroupTrackerLinking, PairedJumpsInOneFrameAreTradedBack) {
  enum class Earlier { none, gap, heading };
  struct Case {
    const char* name;
    bool link_traded;  // each identity went on with the other fish from frame 10
    bool third;        // a third fish rests between the lines
    double body;
    Earlier earlier;     // a trade another pass made at frame 10
    double second_line;  // where the second identity goes on from frame 10
    bool stray;          // the second identity's row of frame 9 lies 30 px off
    bool traded;
  };
  const Case cases[] = {
      {"traded by the link", true, false, 44, Earlier::none, 130, false, true},
      {"never traded", false, false, 44, Earlier::none, 130, false, false},
      {"a third fish in touch", true, true, 44, Earlier::none, 130, false, false},
      {"small bodies", true, false, 20, Earlier::none, 130, false, false},
      {"a gap's trade there", true, false, 44, Earlier::gap, 130, false, false},
      {"a heading trade there", true, false, 44, Earlier::heading, 130, false, true},
      {"a jump the frame before", true, false, 44, Earlier::none, 130, true, false},
      {"jumps to different lines", true, false, 44, Earlier::none, 160, false, false},
  };
  for (const auto& c : cases) {
    gt::SchoolTrackingConfig config;
    config.near_duplicate_distance_px = 0.35 * c.body;
    std::vector<gt::RowPtr> rows[3];
    for (std::int64_t f = 0; f <= 20; ++f) {
      const double x = 40.0 + 4.0 * static_cast<double>(f);
      const bool after = c.link_traded && f >= 10;
      rows[0].push_back(row(f, x, after ? 130.0 : 100.0));
      rows[1].push_back(row(f, x,
                            after               ? (c.second_line == 130 ? 100.0 : c.second_line)
                            : c.stray && f == 9 ? 160.0
                                                : 130.0));
      rows[2].push_back(row(f, 80.0, 115.0));
    }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    if (c.third) tracks.push_back(with_rows("fish_03", rows[2]));
    Value earlier = Value::array();
    if (c.earlier != Earlier::none) {
      const Value trade = {{"leftIdentityId", "fish_01"},
                           {"rightIdentityId", "fish_02"},
                           {"boundaryFrame", 10},
                           {"method", c.earlier == Earlier::gap ? "gap_motion_continuity_suffix_swap"
                                                                : "pairwise_direction_continuity_suffix_swap"}};
      earlier.push_back(trade);
    }
    const Value corrections = gt::trade_paired_jumps(tracks, config, earlier);
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name << corrections;
    for (const auto& r : tracks[0].rows)
      EXPECT_EQ((*r)["y"] == 100.0, !c.link_traded || c.traded || (*r)["frame"] < 10) << c.name << " " << (*r)["frame"];
    if (c.traded) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], 10) << c.name;
      EXPECT_EQ((*tracks[1].rows[10])["identity_id"], "fish_02") << c.name;
    }
  }
}

// Two fish swimming side by side 40 px apart; in frame 5 each identity's row
// is the other fish's. Only such a one-frame trade is taken back: two that
// truly cross, or a row trade that would lengthen the paths, are left.
TEST(GroupTrackerLinking, OneFrameTradesAreTakenBack) {
  struct Case {
    const char* name;
    double apart;            // between the two lines
    bool crossing;           // the lines cross at frame 5 instead
    std::int64_t exchanged;  // the frame whose rows are traded, or -1
    bool traded;
  };
  const Case cases[] = {
      {"traded for a frame", 40, false, 5, true},
      {"traded at the first row", 40, false, 0, false},  // no row before it to judge by
      {"never traded", 40, false, -1, false},
      {"close lines", 6, false, 5, false},  // within the occlusion distance: no clear gain
      {"crossing", 40, true, -1, false},
  };
  gt::SchoolTrackingConfig config;
  for (const auto& c : cases) {
    auto at = [&](int k, std::int64_t f) {
      const double x = 10.0 * static_cast<double>(f);
      if (c.crossing) return gt::Point{x, (k == 0 ? 1.0 : -1.0) * c.apart * (static_cast<double>(f) - 5.0) / 5.0};
      return gt::Point{x, k == 0 ? 0.0 : c.apart};
    };
    std::vector<gt::RowPtr> rows[2];
    for (std::int64_t f = 0; f < 10; ++f)
      for (int k = 0; k < 2; ++k) {
        const gt::Point p = at(f == c.exchanged ? 1 - k : k, f);
        rows[k].push_back(row(f, p.x, p.y));
      }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    const Value corrections = gt::exchange_one_frame_swaps(tracks, config);
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name;
    for (int k = 0; k < 2; ++k)
      for (std::int64_t f = 0; f < 10; ++f) {
        const Value& r = *tracks[k].rows[static_cast<std::size_t>(f)];
        const bool moved = c.traded && f == c.exchanged;
        const int fish = (f == c.exchanged) != moved ? 1 - k : k;
        EXPECT_EQ(r["y"], at(fish, f).y) << c.name << " " << k << " " << f;
        EXPECT_EQ(r.contains("anti_swap_corrected"), moved) << c.name;
        if (moved) {
          EXPECT_EQ(r["identity_id"], tracks[k].identity_id) << c.name;
        }
      }
    if (c.traded) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], c.exchanged);
      EXPECT_EQ(corrections[0]["method"], "one_frame_path_continuity_row_swap");
    }
  }
}

// Two fish 40 px long swim right on lines 40 px apart over frames 0 to 29,
// and the identities trade lines in plain sight at frame 10 (each row from
// then on is on the other's line). Where one of the two is a merged body
// (or unseen) within reach of the trade, the trade belongs there: the rows
// between are exchanged, so each identity keeps one line up to the contact
// and the other after it.
TEST(GroupTrackerLinking, TradesLeftBetweenPlainSightingsMoveToTheContact) {
  struct Case {
    const char* name;
    double length, apart;
    std::int64_t traded;                  // the frame of the trade, or -1
    std::set<std::int64_t> merged, gone;  // frames the first identity is a merged body, the second has no row
    std::int64_t from, to;                // the frames whose rows are exchanged, or -1
  };
  const Case cases[] = {
      {"a merged body after", 40, 40, 10, {14}, {14}, 10, 13},
      {"a merged body before", 40, 40, 10, {7}, {7}, 8, 9},
      {"the nearer of two", 40, 40, 10, {7, 14}, {7, 14}, 8, 9},
      {"one unseen after", 40, 40, 10, {}, {12}, 10, 11},
      {"no contact within reach", 40, 40, 10, {}, {}, -1, -1},
      {"never traded", 40, 40, -1, {14}, {14}, -1, -1},
      {"close lines", 40, 14, 10, {14}, {14}, -1, -1},  // the crossing saves 14 px, under 0.4 of a body
      // Merged with a third fish 60 px from the other: no contact of these two.
      {"a merged body far from the other", 40, 60, 10, {14}, {14}, -1, -1},
  };
  for (const auto& c : cases) {
    auto y_of = [&](int line) { return line == 0 ? 0.0 : c.apart; };
    // The line each identity's row lies on as linked.
    auto linked = [&](int k, std::int64_t f) { return c.traded >= 0 && f >= c.traded ? 1 - k : k; };
    std::vector<gt::RowPtr> rows[2];
    for (std::int64_t f = 0; f < 30; ++f)
      for (int k = 0; k < 2; ++k) {
        if (k == 1 && c.gone.count(f)) continue;
        const bool merged = k == 0 && c.merged.count(f);
        const std::string extra =
            "{\"w\": " + std::to_string(c.length) + ", \"h\": 10, " +
            (merged ? R"("qc_status": "missing", "merged_body": true})" : R"("qc_status": "valid"})");
        rows[k].push_back(row(f, 10.0 * static_cast<double>(f), y_of(linked(k, f)), extra.c_str()));
      }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    const Value corrections = gt::move_misplaced_trades(tracks);
    const bool moves = c.from >= 0;
    ASSERT_EQ(corrections.size(), moves ? 2u : 0u) << c.name;
    if (moves) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], c.from) << c.name;
      EXPECT_EQ(corrections[1]["boundaryFrame"], c.to + 1) << c.name;
      EXPECT_EQ(corrections[0]["method"], "misplaced_trade_moved_to_contact") << c.name;
    }
    for (int k = 0; k < 2; ++k) {
      // Every row is kept: only which identity holds it changes.
      EXPECT_EQ(tracks[k].rows.size(), rows[k].size()) << c.name;
      for (const auto& r : tracks[k].rows) {
        const std::int64_t f = (*r)["frame"].get<std::int64_t>();
        const bool back = moves && f >= c.from && f <= c.to;
        EXPECT_EQ((*r)["y"], y_of(back ? 1 - linked(k, f) : linked(k, f))) << c.name << " " << k << " " << f;
        if (back) {
          EXPECT_EQ((*r)["identity_id"], tracks[k].identity_id) << c.name;
        }
        EXPECT_EQ(r->contains("anti_swap_corrected"), back && f == c.from) << c.name << " " << k << " " << f;
      }
    }
  }
}

// Two fish 40 x 10 px swim right at 4 px a frame over frames 0 to 39 on
// lines `apart` px apart (touching at 16), and the identities hold each
// other's fish over frames `from` to `to`. An exchange of up to a second
// whose paths in and out both run shorter given back is given back; a
// lasting trade, a longer one, one the lines' noise could make, or one the
// looks on both sides say is right is left.
TEST(GroupTrackerLinking, ShortExchangesAreGivenBack) {
  struct Case {
    const char* name;
    double apart;
    std::int64_t from, to;  // the frames exchanged, or -1
    bool looks_agree;       // each fish's look is its track's own inside the exchange too
    bool given_back;
  };
  const Case cases[] = {
      {"two frames at a touch", 16, 10, 11, false, true},
      {"one frame", 16, 10, 10, false, true},
      {"fourteen frames", 16, 10, 23, false, true},
      {"a second and more", 16, 5, 35, false, false},
      {"lasting", 16, 10, 39, false, false},  // no row after it to hand back to
      {"never exchanged", 16, -1, -1, false, false},
      {"close lines", 4, 10, 11, false, false},  // a gain the detector's noise could make
      {"the looks say it is right", 16, 10, 11, true, false},
  };
  for (const auto& c : cases) {
    auto exchanged = [&](std::int64_t f) { return c.from >= 0 && f >= c.from && f <= c.to; };
    std::vector<gt::RowPtr> rows[2];
    for (std::int64_t f = 0; f < 40; ++f)
      for (int k = 0; k < 2; ++k) {
        const int fish = exchanged(f) ? 1 - k : k;
        // The look follows the fish, or with `looks_agree` the track.
        const int look = c.looks_agree ? k : fish;
        auto r = row(f, 4.0 * static_cast<double>(f), fish == 0 ? 0.0 : c.apart,
                     R"({"w": 40, "h": 10, "qc_status": "valid"})");
        (*r)["fish"] = fish;
        r->appearance = std::make_shared<const gt::Embedding>(std::vector<double>{look == 0 ? 1.0 : -1.0, 0.5});
        rows[k].push_back(r);
      }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    const Value corrections = gt::give_back_short_exchanges(tracks);
    ASSERT_EQ(corrections.size(), c.given_back ? 2u : 0u) << c.name;
    if (c.given_back) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], c.from) << c.name;
      EXPECT_EQ(corrections[1]["boundaryFrame"], c.to + 1) << c.name;
      EXPECT_EQ(corrections[0]["method"], "short_exchange_given_back") << c.name;
    }
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(tracks[k].rows.size(), 40u) << c.name;
      for (std::int64_t f = 0; f < 40; ++f) {
        const Value& r = *tracks[k].rows[static_cast<std::size_t>(f)];
        const bool back = c.given_back && exchanged(f);
        EXPECT_EQ(r["frame"], f) << c.name;
        EXPECT_EQ(r["fish"], exchanged(f) && !back ? 1 - k : k) << c.name << " " << k << " " << f;
        if (back) {
          EXPECT_EQ(r["identity_id"], tracks[k].identity_id) << c.name;
        }
        EXPECT_EQ(r.contains("anti_swap_corrected"), back && f == c.from) << c.name << " " << k << " " << f;
      }
    }
  }
}

// A fish 40 px long swims right along y = 0 (4 px a frame) past a second
// one resting at (60, 30); the first identity has no sighting of its own
// over frames 10 to 20 (the link found it hidden in a body, at the resting
// fish, in frames 10 and 11, or not at all), while the second holds a body
// in each of them at the place the case gives. A body on the hidden fish's
// path is that fish's: its row moves over (the fish's merged sighting of
// that frame gives way) and the holder keeps it as a merged body's
// sighting. A body on the resting fish, or midway, stays where the link
// put it; so does every body when the first fish was never found hidden,
// or is unseen longer than two seconds.
TEST(GroupTrackerLinking, ABodyOnAHiddenFishsPathIsThatFishs) {
  struct Case {
    const char* name;
    std::function<gt::Point(std::int64_t)> body;  // the held body in the first fish's unseen frames
    std::int64_t unseen_to;                       // the first fish's last unseen frame
    bool hidden;                                  // the first fish has merged sightings meanwhile
    bool moves;
  };
  auto on_path = [](std::int64_t f) { return gt::Point{4.0 * static_cast<double>(f), 4.0}; };
  const Case cases[] = {
      {"on the hidden fish's path", on_path, 20, true, true},
      {"on the path of a fish never found hidden", on_path, 20, false, false},
      {"on the resting fish",
       [](std::int64_t) {
         return gt::Point{60.0, 28.0};
       },
       20, true, false},
      {"midway",
       [](std::int64_t f) {
         return gt::Point{(4.0 * static_cast<double>(f) + 60.0) / 2, 15.0};
       },
       20, true, false},
      {"unseen too long", on_path, 80, true, false},
  };
  const std::string own = R"({"w": 40, "h": 10, "qc_status": "valid"})";
  const std::string merged = R"({"w": 40, "h": 10, "qc_status": "missing", "merged_body": true})";
  for (const auto& c : cases) {
    const auto unseen = [&](std::int64_t f) { return f >= 10 && f <= c.unseen_to; };
    std::vector<gt::RowPtr> rows[2];
    for (std::int64_t f = 0; f < c.unseen_to + 12; ++f) {
      const double x = 4.0 * static_cast<double>(f);
      if (!unseen(f)) rows[0].push_back(row(f, x, 0.0, own.c_str()));
      else if (c.hidden && f <= 11) rows[0].push_back(row(f, 60.0, 30.0, merged.c_str()));
      const gt::Point p = unseen(f) && f <= 20 ? c.body(f) : gt::Point{60.0, 30.0};
      rows[1].push_back(row(f, p.x, p.y, own.c_str()));
    }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    EXPECT_EQ(gt::credit_shared_bodies(tracks), c.moves ? 11u : 0u) << c.name;
    for (int k = 0; k < 2; ++k) {
      std::set<std::int64_t> frames;
      for (const auto& r : tracks[k].rows) {
        const std::int64_t f = (*r)["frame"].get<std::int64_t>();
        EXPECT_TRUE(frames.insert(f).second) << c.name << ": two rows of one identity in frame " << f;
        const bool moved = c.moves && f >= 10 && f <= 20;
        const bool valid = (*r)["qc_status"] == "valid";
        if (k == 0 && moved) {
          EXPECT_TRUE(valid) << c.name << " " << f;
          EXPECT_EQ((*r)["identity_id"], "fish_01") << c.name;
          EXPECT_EQ((*r)["y"].get<double>(), c.body(f).y) << c.name;
        }
        if (k == 1 && moved) {
          EXPECT_FALSE(valid) << c.name << " " << f;
          EXPECT_EQ((*r)["qc_reasons"], "merged_body") << c.name;
        }
        if (k == 1 && !moved) {
          EXPECT_TRUE(valid) << c.name << " " << f;
        }
      }
      // The held body's frames are kept by the holder whatever happens.
      if (k == 1 || c.moves) {
        for (std::int64_t f = 10; f <= 20; ++f) EXPECT_TRUE(frames.count(f)) << c.name << " " << k << " " << f;
      }
    }
  }
}

// A fish 40 px long swims right along y = 0 (4 px a frame) while a second
// identity holds a body at the place the case gives in frames 10 to 14; the
// first has there a merged sighting (of the held body, or of another), or
// no row at all for the gap the case gives, or its own plain rows. Where
// the link knows the held body holds the first fish too (its merged
// sighting of that very body, or its straight path across the gap within
// 0.4 of a body of the body's centre) the holder gives the row up as a
// merged body's sighting, in its place; elsewhere every row stays as it was.
TEST(GroupTrackerLinking, ABodyTwoFishShareIsNeithersSighting) {
  enum class First { kMergedHere, kMergedElsewhere, kUnseen, kSeen };
  struct Case {
    const char* name;
    First first;
    double off_path;         // the held body's distance from the first fish's path
    std::int64_t unseen_to;  // the first fish's last frame without a plain row
    bool given_up;
  };
  const Case cases[] = {
      {"a merged sighting of the held body", First::kMergedHere, 30, 14, true},
      {"a merged sighting of another body", First::kMergedElsewhere, 4, 14, false},
      {"unseen, its path through the body", First::kUnseen, 4, 14, true},
      {"unseen, its path half a body off", First::kUnseen, 20, 14, false},
      {"unseen too long", First::kUnseen, 4, 80, false},
      {"seen apart beside the body", First::kSeen, 4, 14, false},
  };
  const std::string own = R"({"w": 40, "h": 10, "qc_status": "valid"})";
  const std::string merged = R"({"w": 40, "h": 10, "qc_status": "missing", "merged_body": true})";
  for (const auto& c : cases) {
    const auto held = [&](std::int64_t f) { return f >= 10 && f <= 14; };
    const auto body = [&](std::int64_t f) { return gt::Point{4.0 * static_cast<double>(f), c.off_path}; };
    std::vector<gt::RowPtr> rows[2];
    for (std::int64_t f = 0; f < c.unseen_to + 12; ++f) {
      const double x = 4.0 * static_cast<double>(f);
      const bool unseen = f >= 10 && f <= c.unseen_to;
      if (!unseen || c.first == First::kSeen) rows[0].push_back(row(f, x, 0.0, own.c_str()));
      else if (held(f) && c.first == First::kMergedHere)
        rows[0].push_back(row(f, body(f).x, body(f).y, merged.c_str()));
      else if (held(f) && c.first == First::kMergedElsewhere) rows[0].push_back(row(f, x, 60.0, merged.c_str()));
      const gt::Point p = held(f) ? body(f) : gt::Point{x, 100.0};
      rows[1].push_back(row(f, p.x, p.y, own.c_str()));
    }
    const std::vector<gt::RowPtr> before[2] = {rows[0], rows[1]};
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    EXPECT_EQ(gt::release_shared_bodies(tracks), c.given_up ? 5u : 0u) << c.name;
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(tracks[k].rows.size(), before[k].size()) << c.name;
      for (std::size_t i = 0; i < before[k].size(); ++i) {
        Value& r = *tracks[k].rows[i];
        Value& was = *before[k][i];
        const std::int64_t f = r["frame"].get<std::int64_t>();
        EXPECT_EQ(r["x"], was["x"]) << c.name << " " << k << " " << f;
        EXPECT_EQ(r["y"], was["y"]) << c.name << " " << k << " " << f;
        if (k == 1 && c.given_up && held(f)) {
          EXPECT_EQ(r["qc_status"], "missing") << c.name << " " << f;
          EXPECT_EQ(r["qc_reasons"], "merged_body") << c.name << " " << f;
          EXPECT_EQ(r["kinematics_valid"], false) << c.name << " " << f;
          EXPECT_EQ(r.value("merged_body", false), true) << c.name << " " << f;
          // The row as read before is left alone: others may hold it.
          EXPECT_EQ(was["qc_status"], "valid") << c.name << " " << f;
        } else {
          EXPECT_EQ(r["qc_status"], was["qc_status"]) << c.name << " " << k << " " << f;
          EXPECT_EQ(r.value("merged_body", false), was.value("merged_body", false)) << c.name << " " << k << " " << f;
        }
      }
    }
  }
}

// Two fish 44 px long: in the cases "rests" the first rests at (100, 100)
// and the second beside it at (118, 104) until it darts off at frame 10,
// 14 px a frame; the pair's rows touch at frame 10 (7 px apart). Where the
// link traded there, each identity's steps from frame 9 to frame 11 are
// long (33 and 18 px) where the traded ones are short (0 and 15 px): a jump
// made in two steps, traded back from the touch on. Two fish that truly
// cross through a touch (8 px a frame each way) land where each was going
// and keep their identities, as does a pair with a third fish resting in
// touch, which could own either short step.
TEST(GroupTrackerLinking, APairedJumpThroughATouchIsTradedBack) {
  enum class Scene { kRests, kCrosses };
  struct Case {
    const char* name;
    Scene scene;
    bool link_traded;  // from frame 10 each identity holds the other fish
    bool third;        // a third fish rests in touch with the first
    bool traded;
  };
  const Case cases[] = {
      {"traded by the link", Scene::kRests, true, false, true},
      {"never traded", Scene::kRests, false, false, false},
      {"a third fish in touch", Scene::kRests, true, true, false},
      {"two fish crossing", Scene::kCrosses, false, false, false},
  };
  for (const auto& c : cases) {
    gt::SchoolTrackingConfig config;
    config.near_duplicate_distance_px = 0.35 * 44;
    // Where each fish is in frame f.
    auto place = [&](int fish, std::int64_t f) {
      const double t = static_cast<double>(f);
      if (c.scene == Scene::kCrosses)
        return fish == 0 ? gt::Point{40.0 + 8.0 * t, 100.0} : gt::Point{200.0 - 8.0 * t, 104.0};
      if (fish == 0) return gt::Point{100.0, 100.0};
      if (f < 10) return gt::Point{118.0, 104.0};
      // At the touch the link saw the two as bodies between them.
      if (f == 10) return gt::Point{114.0, 104.0};
      return gt::Point{132.0 + 14.0 * (t - 11.0), 108.0 + 2.0 * (t - 11.0)};
    };
    std::vector<gt::RowPtr> rows[3];
    for (std::int64_t f = 0; f <= 20; ++f) {
      for (int k = 0; k < 2; ++k) {
        const int fish = c.link_traded && f >= 10 ? 1 - k : k;
        gt::Point p = place(fish, f);
        if (c.scene == Scene::kRests && f == 10 && fish == 0) p = {108.0, 101.0};
        rows[k].push_back(row(f, p.x, p.y));
      }
      rows[2].push_back(row(f, 100.0, 115.0));
    }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    if (c.third) tracks.push_back(with_rows("fish_03", rows[2]));
    const Value corrections = gt::trade_paired_jumps(tracks, config, Value::array());
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name << corrections;
    if (c.traded) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], 10) << c.name;
      EXPECT_EQ(corrections[0]["method"], "paired_jump_suffix_swap") << c.name;
    }
    // Each identity holds its own fish in every frame but the touch's
    // exactly where the link kept them or the pass traded them back.
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(tracks[k].rows.size(), 21u) << c.name;
      for (const auto& r : tracks[k].rows) {
        const std::int64_t f = (*r)["frame"].get<std::int64_t>();
        if (f == 10) continue;
        const gt::Point p = place(k, f);
        const bool own = (*r)["x"] == p.x && (*r)["y"] == p.y;
        EXPECT_EQ(own, !c.link_traded || c.traded || f < 10) << c.name << " " << k << " " << f;
        if (r->contains("identity_id")) {
          EXPECT_EQ((*r)["identity_id"], tracks[k].identity_id) << c.name << " " << f;
        }
      }
    }
  }
}

// Two larvae 20 px long swim side by side, touch at frame 20 (10 px apart)
// and part again; their bodies score 0.80 and 0.90 give or take 0.004. Each
// case says how the linking left the identities from the touch on; only a
// plain trade of two unlike bodies is taken back, at the touch.
TEST(GroupTrackerLinking, TouchingBodiesKeepTheirScores) {
  struct Case {
    const char* name;
    double second_score;  // the first fish's is 0.80
    bool linked_crossed;  // from frame 20 each identity holds the other fish
    bool merged;          // both hidden in one body in frames 19 to 21
    double part_to;       // the gap they part to, px
    bool passer;          // a third body touches the first fish in frame 24
    bool traded;
  };
  const Case cases[] = {
      {"traded in the touch", 0.90, true, false, 60, false, true},
      {"traded while merged", 0.90, true, true, 60, false, true},
      {"a third body passes after", 0.90, true, false, 60, true, true},
      {"kept through the touch", 0.90, false, false, 60, false, false},
      {"bodies alike", 0.81, true, false, 60, false, false},
      {"never alone again", 0.90, true, false, 14, false, false},  // within most of a length after
  };
  for (const auto& c : cases) {
    const double score[2] = {0.80, c.second_score};
    auto place = [&](int fish, std::int64_t f) {
      const double apart = std::min(f < 20 ? 60.0 : c.part_to, 10.0 + 5.0 * static_cast<double>(std::llabs(f - 20)));
      return gt::Point{4.0 * static_cast<double>(f), fish == 0 ? 0.0 : apart};
    };
    std::vector<gt::RowPtr> rows[2], hidden[3];
    if (c.passer) hidden[2].push_back(row(24, place(0, 24).x, 10.0));
    for (std::int64_t f = 0; f <= 40; ++f)
      for (int k = 0; k < 2; ++k) {
        const int fish = c.linked_crossed && f >= 20 ? 1 - k : k;
        const gt::Point p = place(fish, f);
        char extra[96];
        std::snprintf(extra, sizeof extra, R"({"w": 20.0, "h": 4.0, "accuracy": %.3f, "fish": %d})",
                      score[fish] + (f % 2 ? 0.004 : -0.004), fish);
        if (c.merged && f >= 19 && f <= 21)
          hidden[k].push_back(row(f, p.x, 0.5 * (place(0, f).y + place(1, f).y), extra));
        else rows[k].push_back(row(f, p.x, p.y, extra));
      }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    const std::vector<std::vector<gt::RowPtr>> set_aside{hidden[0], hidden[1], hidden[2]};
    const Value corrections = gt::trade_by_body_likeness(tracks, set_aside);
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name;
    if (c.traded) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], c.merged ? 22 : 20) << c.name;
      EXPECT_EQ(corrections[0]["method"], "body_score_continuity_suffix_swap");
    }
    // Each identity ends with the fish it began with exactly when the pass
    // traded, or the linking never crossed them; every row names its holder.
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(tracks[k].rows.size(), rows[k].size()) << c.name;
      const bool own = (*tracks[k].rows.back())["fish"] == k;
      EXPECT_EQ(own, c.traded || !c.linked_crossed) << c.name << " " << k;
      for (const auto& r : tracks[k].rows)
        if (r->contains("identity_id")) {
          EXPECT_EQ((*r)["identity_id"], tracks[k].identity_id) << c.name;
        }
    }
  }
}

// Two larvae 20 px long swim 120 frames side by side, touching (10 px
// apart) once, at frame `touch`; the linking leaves each identity with the
// other fish from the touch on when `crossed`. Their scores alternate about
// a level of their own; only two clearly unlike levels, with enough alone
// rows on both sides of the touch, have the rows traded back there.
TEST(GroupTrackerLinking, TouchingBodiesKeepTheirClipLevels) {
  struct Case {
    const char* name;
    std::int64_t touch;
    bool crossed;
    double second_level;  // the first fish's is 0.80
    double wobble;        // each score is its level plus or minus this
    bool traded;
  };
  const Case cases[] = {
      {"crossed in the middle", 60, true, 0.83, 0.004, true},
      {"crossed for most of the clip", 20, true, 0.83, 0.004, true},  // the later rows hold the other's level
      {"kept through the touch", 60, false, 0.83, 0.004, false},
      {"levels alike", 60, true, 0.801, 0.004, false},
      {"spread wider than the levels differ", 60, true, 0.83, 0.06, false},
      {"too few alone rows after", 117, true, 0.83, 0.004, false},
  };
  for (const auto& c : cases) {
    const double level[2] = {0.80, c.second_level};
    auto place = [&](int fish, std::int64_t f) {
      const double apart = std::min(60.0, 10.0 + 5.0 * static_cast<double>(std::llabs(f - c.touch)));
      return gt::Point{4.0 * static_cast<double>(f), fish == 0 ? 0.0 : apart};
    };
    std::vector<gt::RowPtr> rows[2];
    for (std::int64_t f = 0; f < 120; ++f)
      for (int k = 0; k < 2; ++k) {
        const int fish = c.crossed && f >= c.touch ? 1 - k : k;
        const gt::Point p = place(fish, f);
        char extra[96];
        std::snprintf(extra, sizeof extra, R"({"w": 20.0, "h": 4.0, "accuracy": %.4f, "fish": %d})",
                      level[fish] + ((f + fish) % 2 ? c.wobble : -c.wobble), fish);
        rows[k].push_back(row(f, p.x, p.y, extra));
      }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    const Value corrections = gt::trade_by_body_level(tracks, {});
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name;
    if (c.traded) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], c.touch) << c.name;
      EXPECT_EQ(corrections[0]["method"], "body_score_level_suffix_swap");
      EXPECT_GT(corrections[0]["keepSpread"].get<double>(), corrections[0]["swapSpread"].get<double>()) << c.name;
    }
    // Each identity keeps one fish through the clip exactly when the linking
    // never crossed them or the pass traded; every row names its holder.
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(tracks[k].rows.size(), 120u) << c.name;
      const bool own = (*tracks[k].rows.back())["fish"] == k;
      EXPECT_EQ(own, c.traded || !c.crossed) << c.name << " " << k;
      EXPECT_EQ((*tracks[k].rows.front())["fish"], k) << c.name;
      for (const auto& r : tracks[k].rows)
        if (r->contains("identity_id")) {
          EXPECT_EQ((*r)["identity_id"], tracks[k].identity_id) << c.name;
        }
    }
  }
}

// Four larvae in two pairs, 120 frames; the first pair touches at frame 60
// and the linking keeps each with its own fish. Every score wanders with
// the fish's place (the wall, a curl) by 0.02 about the fish's level, so
// round the touch the first fish scores what the second did before and the
// reverse. Where all four share one level the score passes find nothing to
// trade on; fish of four clearly unlike levels, crossed in the touch, are
// still traded back.
TEST(GroupTrackerLinking, ScoresThatFollowThePlaceTradeNothing) {
  struct Case {
    const char* name;
    double level_step;  // fish k's level is 0.80 + k times this
    bool crossed;       // the linking left the first pair's identities with each other's fish from the touch
    bool traded;
  };
  const Case cases[] = {
      {"alike fish, kept", 0.0, false, false},
      {"unlike fish, crossed", 0.1, true, true},
  };
  constexpr double kPi = 3.14159265358979;
  for (const auto& c : cases)
    for (int pass = 0; pass < 2; ++pass) {
      const char* which = pass == 0 ? "likeness" : "level";
      const std::int64_t touch = 60;
      auto score = [&](int fish, std::int64_t f) {
        const double phase = fish % 2 ? kPi : 0.0;
        return 0.80 + c.level_step * fish + 0.02 * std::sin(2 * kPi * static_cast<double>(f) / 40.0 + phase);
      };
      auto place = [&](int fish, std::int64_t f) {
        const double apart = std::min(60.0, 10.0 + 5.0 * static_cast<double>(std::llabs(f - touch)));
        const double pair_y = fish < 2 ? 0.0 : 400.0;
        return gt::Point{4.0 * static_cast<double>(f), pair_y + (fish % 2 ? (fish < 2 ? apart : 60.0) : 0.0)};
      };
      std::vector<gt::RowPtr> rows[4];
      for (std::int64_t f = 0; f < 120; ++f)
        for (int k = 0; k < 4; ++k) {
          const int fish = c.crossed && k < 2 && f >= touch ? 1 - k : k;
          const gt::Point p = place(fish, f);
          char extra[96];
          std::snprintf(extra, sizeof extra, R"({"w": 20.0, "h": 4.0, "accuracy": %.4f, "fish": %d})", score(fish, f),
                        fish);
          rows[k].push_back(row(f, p.x, p.y, extra));
        }
      std::vector<gt::TrackState> tracks;
      for (int k = 0; k < 4; ++k) tracks.push_back(with_rows("fish_0" + std::to_string(k + 1), rows[k]));
      const Value corrections =
          pass == 0 ? gt::trade_by_body_likeness(tracks, {}) : gt::trade_by_body_level(tracks, {});
      if (c.traded) {
        EXPECT_FALSE(corrections.empty()) << c.name << " " << which;
      } else {
        EXPECT_TRUE(corrections.empty()) << c.name << " " << which;
      }
      for (int k = 0; k < 4; ++k) EXPECT_EQ((*tracks[k].rows.back())["fish"], k) << c.name << " " << which << " " << k;
    }
}

// Six larvae swim 160 frames, four of them alone; the other two touch (10
// px apart) at frames 70 and 100, the linking leaving each identity with
// the other fish from `crossed_at` on. Each body's box diagonal keeps near a
// size of its own; only sizes that set the identities apart, read off
// bodies alone, have the rows traded back, at the touch where they crossed.
// Bodies cut to a sliver every third frame wander further from their sizes
// than the sizes differ, yet still tell the identities apart. Where both
// bodies show larger for a while after the last touch (both curled, or both
// at the wall), the sizes next to it tell nothing, and the clip's sizes
// decide alone.
TEST(GroupTrackerLinking, TouchingBodiesKeepTheirSizes) {
  struct Case {
    const char* name;
    std::int64_t crossed_at;  // -1: kept
    double second_size;       // the first fish's is 40 px, the others' 56 to 80
    double wobble;            // each size is its own plus or minus this
    double edge_cut;          // every third frame each body shows this share of its size
    std::int64_t cut_clear;   // but not within this many frames of a touch
    double grown;             // for 30 frames after the last touch both touching bodies show this much larger
    bool traded;
  };
  const Case cases[] = {
      {"crossed at the second touch", 100, 48, 1, 1, 0, 0, true},  // the first touch's suffix holds it too
      {"crossed at the first touch", 70, 48, 1, 1, 0, 0, true},
      {"kept through both touches", -1, 48, 1, 1, 0, 0, false},
      {"sizes alike", 100, 40.5, 1, 1, 0, 0, false},
      {"sizes wander more than they differ", 100, 48, 14, 1, 0, 0, false},
      {"bodies cut by the frame's edge", 100, 48, 1, 0.5, 0, 0, true},
      {"bodies cut to a sliver by the frame's edge", 100, 48, 1, 0.1, 12, 0, true},
      {"bodies cut to a sliver, kept", -1, 48, 1, 0.1, 12, 0, false},
      {"both larger after the touch, crossed", 100, 48, 1, 1, 0, 20, true},
      {"both larger after the touch, kept", -1, 48, 1, 1, 0, 20, false},
  };
  for (const auto& c : cases) {
    constexpr int kFish = 6;
    const double size[kFish] = {40, c.second_size, 56, 64, 72, 80};
    auto place = [&](int fish, std::int64_t f) {
      double apart = 90;
      for (std::int64_t touch : {70, 100})
        apart = std::min(apart, 10.0 + 5.0 * static_cast<double>(std::llabs(f - touch)));
      const double y = fish < 2 ? (fish == 0 ? 0.0 : apart) : 200.0 + 90.0 * fish;
      return gt::Point{4.0 * static_cast<double>(f), y};
    };
    std::vector<gt::RowPtr> rows[kFish];
    for (std::int64_t f = 0; f < 160; ++f)
      for (int k = 0; k < kFish; ++k) {
        const int fish = k < 2 && c.crossed_at >= 0 && f >= c.crossed_at ? 1 - k : k;
        const gt::Point p = place(fish, f);
        double w = size[fish] + ((f + fish) % 2 ? c.wobble : -c.wobble);
        if (f % 3 == 0 && std::min(std::llabs(f - 70), std::llabs(f - 100)) > c.cut_clear) w *= c.edge_cut;
        if (fish < 2 && f > 100 && f <= 130) w += c.grown;
        char extra[96];
        std::snprintf(extra, sizeof extra, R"({"w": %.2f, "h": 4.0, "fish": %d})", w, fish);
        rows[k].push_back(row(f, p.x, p.y, extra));
      }
    std::vector<gt::TrackState> tracks;
    for (int k = 0; k < kFish; ++k) tracks.push_back(with_rows("fish_0" + std::to_string(k + 1), rows[k]));
    const Value corrections = gt::trade_by_body_size(tracks, {});
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name;
    if (c.traded) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], c.crossed_at) << c.name;
      EXPECT_EQ(corrections[0]["method"], "body_size_level_suffix_swap");
    }
    // Each identity keeps one fish through the clip exactly when the linking
    // never crossed them or the pass traded; every row names its holder.
    for (int k = 0; k < kFish; ++k) {
      ASSERT_EQ(tracks[k].rows.size(), 160u) << c.name;
      const bool own = (*tracks[k].rows.back())["fish"] == k;
      EXPECT_EQ(own, c.traded || c.crossed_at < 0 || k >= 2) << c.name << " " << k;
      for (const auto& r : tracks[k].rows) {
        if (c.traded || c.crossed_at < 0) {
          EXPECT_EQ((*r)["fish"], k) << c.name << " " << k;
        }
        if (r->contains("identity_id")) {
          EXPECT_EQ((*r)["identity_id"], tracks[k].identity_id) << c.name;
        }
      }
    }
  }
}

// Two fish of sizes 40 and 48 px pass in parallel lanes beside four larger
// ones, closest at frame 100, where each track's size changes to the
// other's. Where they pass a body apart and the link kept
// each on its own fish, a trade by size would make both identities leap
// across the gap at once; where the link crossed them there, or they touch,
// the sizes decide.
TEST(GroupTrackerLinking, ASizeTradeThatWouldMakeBothFishLeapIsNotMade) {
  struct Case {
    const char* name;
    double closest;           // px between the pair's lanes at frame 100
    std::int64_t crossed_at;  // -1: the link kept them
    bool traded;
  };
  const Case cases[] = {
      {"a body apart, kept", 60, -1, false},
      {"a body apart, crossed", 60, 100, true},
      {"touching, kept", 10, -1, true},
  };
  for (const auto& c : cases) {
    const double size[] = {40, 48, 56, 64, 72, 80};
    auto tracks = six_sized_fish(c.crossed_at, [&](std::int64_t f, int k, int fish) {
      const double apart = std::min(90.0, c.closest + 5.0 * static_cast<double>(std::llabs(f - 100)));
      const double y = fish < 2 ? (fish == 0 ? 0.0 : apart) : 200.0 + 90.0 * fish;
      // Every track shows the other's size from frame 100: by the fish's
      // own change where the link kept them, by the crossing where it did not.
      const int shown = k < 2 && f >= 100 ? 1 - k : k;
      return std::pair{y, size[shown] + ((f + fish) % 2 ? 1.0 : -1.0)};
    });
    const Value corrections = gt::trade_by_body_size(tracks, {});
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name;
    if (c.traded) {
      EXPECT_EQ(corrections[0]["boundaryFrame"], 100) << c.name;
    }
    // Who holds the first fish's rows after the pass: its own identity when
    // the link kept them and nothing traded, or the link crossed them and
    // the pass traded back.
    const bool own_fish = (*tracks[0].rows.back())["fish"] == 0;
    EXPECT_EQ(own_fish, c.traded == (c.crossed_at >= 0)) << c.name;
  }
}

// Two fish cross at right angles and the link takes each one's body from
// frame 10. Their headings already disagree at frame 9, by less than at 10:
// a trade at the first qualifying frame would give each identity one row of
// the other fish.
TEST(GroupTrackerLinking, CrossingTradedWhereHeadingsDisagreeMost) {
  const gt::SchoolTrackingConfig config;
  const std::int64_t crossed = 10;
  auto place = [&](int fish, std::int64_t f) {
    const double d = 2.0 * static_cast<double>(f - crossed);
    return fish == 0 ? gt::Point{d, 0.0} : gt::Point{1.0, d};
  };
  std::vector<gt::RowPtr> rows[2];
  for (std::int64_t f = 0; f < 21; ++f)
    for (int k = 0; k < 2; ++k) {
      const int fish = f < crossed ? k : 1 - k;
      const gt::Point p = place(fish, f);
      rows[k].push_back(row(f, p.x, p.y,
                            std::abs(f - crossed) <= 2
                                ? (fish ? R"({"fish": 1, "swap_risk": true})" : R"({"fish": 0, "swap_risk": true})")
                                : (fish ? R"({"fish": 1})" : R"({"fish": 0})")));
    }
  std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
  const Value corrections = gt::apply_pairwise_anti_swap(tracks, config);
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(corrections[0]["boundaryFrame"], crossed);
  for (int k = 0; k < 2; ++k)
    for (const auto& r : tracks[k].rows) EXPECT_EQ((*r)["fish"], k) << "frame " << (*r)["frame"];
}

// Two larvae meet head-on. At the level of the tracks a bounce (both turn
// back short of each other) and a crossing the link took the wrong way (the
// two pass through each other) look the same to the headings; only the
// crossing brings the centres together, or hides both in one merged body.
TEST(GroupTrackerLinking, HeadOnBounceKeptCrossingTraded) {
  gt::SchoolTrackingConfig config;
  config.near_duplicate_distance_px = 14.0;  // bodies 40 px long
  const std::int64_t met = 10;
  struct Case {
    const char* name;
    double apart;  // across the line of travel
    bool turn;     // each fish goes back the way it came
    bool merged;   // both bodies hidden for frames met-4 .. met+4
    bool traded;
  } cases[] = {
      {"bounce short of each other", 2.0, true, false, false},
      {"crossing through each other", 1.0, false, false, true},
      {"crossing hidden in one body", 1.0, false, true, true},
  };
  for (const Case& c : cases) {
    // Fish 0 swims along +x and fish 1 along -x; a turning fish stops 12 px
    // short of the meeting point, their centres 24 px apart.
    auto place = [&](int fish, std::int64_t f) {
      const double d = 2.0 * static_cast<double>(f - met);
      const double x = c.turn ? -12.0 - std::abs(d) : d;
      return fish == 0 ? gt::Point{x, 0.0} : gt::Point{-x, c.apart};
    };
    std::vector<gt::RowPtr> rows[2];
    for (std::int64_t f = 0; f < 21; ++f) {
      if (c.merged && std::abs(f - met) <= 4) continue;
      for (int k = 0; k < 2; ++k) {
        // The link keeps each body on its identity in a bounce, and hands
        // each identity the other fish after a crossing.
        const int fish = c.turn || f < met ? k : 1 - k;
        const gt::Point p = place(fish, f);
        const bool risky = std::abs(f - met) <= 5;
        rows[k].push_back(row(f, p.x, p.y,
                              fish ? (risky ? R"({"fish": 1, "swap_risk": true})" : R"({"fish": 1})")
                                   : (risky ? R"({"fish": 0, "swap_risk": true})" : R"({"fish": 0})")));
      }
    }
    std::vector<gt::TrackState> tracks{with_rows("fish_01", rows[0]), with_rows("fish_02", rows[1])};
    const Value corrections = gt::apply_pairwise_anti_swap(tracks, config);
    EXPECT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name;
    for (int k = 0; k < 2; ++k)
      for (const auto& r : tracks[k].rows) {
        if ((*r)["frame"].get<std::int64_t>() <= met) continue;
        EXPECT_EQ((*r)["fish"], k) << c.name << " frame " << (*r)["frame"];
      }
  }
}

// Six larvae swim 160 frames, four of them alone; the other two meet
// head-on at frame 80, and either turn back 4 px short of each other (the
// link keeps each on its own fish) or pass through (the link hands each
// identity the other fish). To the headings both read as a crossing taken
// the wrong way. Each body's box diagonal keeps near a size of its own:
// where the sizes set the two apart, a trade they deny is not made.
TEST(GroupTrackerLinking, HeadingTradeTheSizesDenyIsNotMade) {
  gt::SchoolTrackingConfig config;
  config.near_duplicate_distance_px = 14.0;  // bodies 40 px long
  const std::int64_t met = 80;
  struct Case {
    const char* name;
    bool turn;
    double second_size;  // the first fish's is 40 px, the others' 56 to 80
    bool traded;
  } cases[] = {
      {"bounce, sizes unlike", true, 48, false},
      {"bounce, sizes alike", true, 40.5, true},  // nothing to deny the headings
      {"crossing, sizes unlike", false, 48, true},
  };
  for (const Case& c : cases) {
    constexpr int kFish = 6;
    const double size[kFish] = {40, c.second_size, 56, 64, 72, 80};
    auto place = [&](int fish, std::int64_t f) {
      if (fish >= 2) return gt::Point{4.0 * static_cast<double>(f), 200.0 + 90.0 * fish};
      const double d = 2.0 * static_cast<double>(f - met);
      const double x = c.turn ? -2.0 - std::abs(d) : d;
      return fish == 0 ? gt::Point{x, 0.0} : gt::Point{-x, 1.0};
    };
    std::vector<gt::RowPtr> rows[kFish];
    for (std::int64_t f = 0; f < 160; ++f)
      for (int k = 0; k < kFish; ++k) {
        const int fish = k < 2 && !c.turn && f >= met ? 1 - k : k;
        const gt::Point p = place(fish, f);
        const double w = size[fish] + ((f + fish) % 2 ? 1.0 : -1.0);
        char extra[128];
        std::snprintf(extra, sizeof extra, R"({"w": %.2f, "h": 4.0, "fish": %d, "swap_risk": %s})", w, fish,
                      k < 2 && std::llabs(f - met) <= 5 ? "true" : "false");
        rows[k].push_back(row(f, p.x, p.y, extra));
      }
    std::vector<gt::TrackState> tracks;
    for (int k = 0; k < kFish; ++k) tracks.push_back(with_rows("fish_0" + std::to_string(k + 1), rows[k]));
    const std::vector<std::vector<gt::RowPtr>> no_merged_rows(kFish);
    const Value corrections = gt::apply_pairwise_anti_swap(tracks, config, &no_merged_rows);
    ASSERT_EQ(corrections.size(), c.traded ? 1u : 0u) << c.name;
    // Where the bodies are told apart, each identity keeps one fish.
    if (c.second_size > 45) {
      for (int k = 0; k < kFish; ++k)
        for (const auto& r : tracks[k].rows) EXPECT_EQ((*r)["fish"], k) << c.name << " frame " << (*r)["frame"];
    }
  }
}

TEST(GroupTrackerLinking, WorkedValues) {
  gt::SchoolTrackingConfig config;
  // The +x/+y crossing: one correction, keep 0.0 and swap 2.0.
  std::vector<gt::RowPtr> a, b;
  for (int f = 0; f < 5; ++f) a.push_back(row(f, f - 4.0, 0));
  for (int f = 0; f < 5; ++f) b.push_back(row(f, 0, f - 4.0));
  (*a[4])["swap_risk"] = true;
  for (int f = 5; f < 10; ++f) a.push_back(row(f, 0, f - 4.0));
  for (int f = 5; f < 10; ++f) b.push_back(row(f, f - 4.0, 0));
  std::vector<gt::TrackState> tracks{with_rows("fish_01", a), with_rows("fish_02", b)};
  const Value corrections = gt::apply_pairwise_anti_swap(tracks, config);
  ASSERT_EQ(corrections.size(), 1u);
  EXPECT_EQ(zorvela::json::dumps(corrections[0]),
            R"({"leftIdentityId": "fish_01", "rightIdentityId": "fish_02", "boundaryFrame": 4, "keepAlignment": 0.0, )"
            R"("swapAlignment": 2.0, "method": "pairwise_direction_continuity_suffix_swap"})");
  EXPECT_EQ((*tracks[0].rows[9])["x"], 5.0);  // fish_01 keeps moving along +x
  EXPECT_EQ((*tracks[0].rows[4])["anti_swap_corrected"], true);
  EXPECT_EQ((*tracks[0].rows[9])["identity_id"], "fish_01");
  EXPECT_FALSE(tracks[0].rows[5]->contains("anti_swap_corrected"));
  // The same turns 500 px apart: the flag came from some other fish, and two
  // identities that far apart never took each other's body.
  std::vector<gt::RowPtr> c, e;
  for (int f = 0; f < 5; ++f) c.push_back(row(f, f - 4.0, 0));
  for (int f = 0; f < 5; ++f) e.push_back(row(f, 0, 500.0 + f - 4.0));
  (*c[4])["swap_risk"] = true;
  for (int f = 5; f < 10; ++f) c.push_back(row(f, 0, f - 4.0));
  for (int f = 5; f < 10; ++f) e.push_back(row(f, f - 4.0, 500.0));
  std::vector<gt::TrackState> apart{with_rows("fish_01", c), with_rows("fish_02", e)};
  EXPECT_TRUE(gt::apply_pairwise_anti_swap(apart, config).empty());
  // One fish turns left, the other back the way it came: the first pass
  // trades at frame 4 and a second would trade the same pair again at frame
  // 1, which leaves only frames 1-3 exchanged. The first trade is taken back
  // instead, and every row stays where it was, unmarked.
  {
    std::vector<gt::RowPtr> l, r;
    for (int f = 0; f < 14; ++f) {
      l.push_back(row(f, f < 5 ? 1.0 : -1.0 - 2.0 * (f - 5), f < 5 ? 6.0 + 2.0 * f : 14.0, R"({"swap_risk": true})"));
      r.push_back(row(f, 10.0, f < 7 ? -2.0 * f : -12.0 + 2.0 * (f - 6), R"({"swap_risk": true})"));
    }
    std::vector<gt::TrackState> turned{with_rows("fish_01", l), with_rows("fish_02", r)};
    EXPECT_TRUE(gt::apply_pairwise_anti_swap(turned, config).empty());
    for (std::size_t k = 0; k < 14; ++k) {
      EXPECT_EQ(turned[0].rows[k], l[k]) << k;
      EXPECT_EQ(turned[1].rows[k], r[k]) << k;
      EXPECT_FALSE(turned[0].rows[k]->contains("anti_swap_corrected")) << k;
      EXPECT_FALSE(turned[1].rows[k]->contains("anti_swap_corrected")) << k;
    }
  }

  // Gap times at 25 fps and at fps 0; the rows in between are the track's own.
  auto g = with_rows("fish_03", {row(14, 1, 1), row(10, 1, 1, R"({"detector_model_id": ""})"),
                                 row(11, 1, 1, R"({"detector_model_id": "m2", "detector_validated_scope": "x"})")});
  const auto filled = gt::rows_with_explicit_gaps(g, 25.0);
  ASSERT_EQ(filled.size(), 5u);
  EXPECT_EQ((*filled[2])["time"], 0.48);
  EXPECT_EQ((*filled[3])["time"], 0.52);
  EXPECT_EQ((*filled[2])["qc_status"], "missing");
  EXPECT_EQ((*filled[2])["detector_model_id"], "m2");
  EXPECT_EQ((*filled[2])["detector_validated_scope"], "multi_fish_unvalidated");
  EXPECT_EQ(filled[0].get(), g.rows[1].get());
  EXPECT_EQ((*gt::rows_with_explicit_gaps(with_rows("a", {row(1, 0, 0), row(4, 0, 0)}), 0.0)[2])["time"], 3000000.0);
  EXPECT_TRUE(gt::rows_with_explicit_gaps(with_rows("a", {}), 25.0).empty());
  // Rows in frame order are placed as they come; two in one frame, the later.
  for (const bool twice : {false, true}) {
    std::vector<gt::RowPtr> ordered = {row(3, 1, 1), row(4, 2, 2), row(7, 3, 3)};
    if (twice) ordered.insert(ordered.begin() + 2, row(4, 9, 9));
    const auto placed = gt::rows_with_explicit_gaps(with_rows("b", ordered), 25.0);
    ASSERT_EQ(placed.size(), 5u);
    EXPECT_EQ(placed[0].get(), ordered[0].get());
    EXPECT_EQ(placed[1].get(), ordered[twice ? 2 : 1].get());
    EXPECT_EQ((*placed[2])["frame"], 5);
    EXPECT_EQ((*placed[3])["qc_status"], "missing");
    EXPECT_EQ(placed[4].get(), ordered.back().get());
  }

  // QC mean and the primary identity's ties.
  auto q = with_rows("fish_04", {row(3, 0, 0, R"({"assignment_cost": 0.2, "occlusion_risk": true})"),
                                 row(1, 0, 0, R"({"assignment_cost": null, "identity_ambiguity": true})"),
                                 row(3, 0, 0, R"({"assignment_cost": 0.5, "occlusion_risk": true})")});
  EXPECT_EQ(zorvela::json::dumps(gt::qc_for_track(q)),
            R"({"identityId": "fish_04", "rowCount": 3, "firstFrame": 1, "lastFrame": 3, )"
            R"("meanAssignmentCost": 0.2333333333333333, "maxAssignmentCost": 0.5, "occlusionRiskFrames": [3], )"
            R"("swapRiskFrames": [1], "ambiguousAssignmentFrameCount": 1})");
  std::vector<gt::TrackState> ties;
  ties.push_back(with_rows("late", std::vector<gt::RowPtr>(30, row(0, 0, 0)), 5));
  ties.push_back(with_rows("early", std::vector<gt::RowPtr>(30, row(0, 0, 0)), 2));
  ties.push_back(with_rows("also_early", std::vector<gt::RowPtr>(30, row(0, 0, 0)), 2));
  EXPECT_EQ(gt::primary_identity_id(ties), "early");
  ties[0].rows.push_back(row(0, 0, 0));
  EXPECT_EQ(gt::primary_identity_id(ties), "late");
  EXPECT_EQ(gt::primary_identity_id({}), std::nullopt);

  // Risk marking: close now, and close only by prediction.
  gt::TrackState l = gt::start_track(
      1,
      [] {
        gt::Detection d;
        d.frame = 7;
        d.x = 0;
        d.y = 0;
        return d;
      }(),
      config);
  gt::TrackState r = gt::start_track(
      2,
      [] {
        gt::Detection d;
        d.frame = 7;
        d.x = 24;
        d.y = 0;
        return d;
      }(),
      config);
  gt::TrackState far = gt::start_track(
      3,
      [] {
        gt::Detection d;
        d.frame = 7;
        d.x = 200;
        d.y = 0;
        return d;
      }(),
      config);
  far.vx = -170;
  gt::mark_frame_risks({&l, &r, &far}, 7, config);
  EXPECT_EQ(l.rows.back()->full()["occlusion_risk"], true);
  EXPECT_EQ(l.rows.back()->full()["occlusion_lock_active"], true);
  EXPECT_EQ(far.rows.back()->full()["swap_risk"], true);
  EXPECT_EQ(far.rows.back()->full()["occlusion_lock_active"], false);
  EXPECT_EQ(far.occlusion_locked_until_frame, 19);

  // The summary figures: visible counts 3, 2, 3, 3 against 3 expected; the
  // fish missed in frame 1 costs the other two nothing.
  std::vector<gt::Detection> dets;
  auto add = [&](std::int64_t f, double x, double y) {
    gt::Detection d;
    d.frame = f;
    d.x = x;
    d.y = y;
    dets.push_back(d);
  };
  for (double x : {0.0, 100.0, 200.0}) add(0, x, 0);
  for (double x : {0.0, 100.0}) add(1, x, 0);
  for (double x : {0.0, 100.0, 200.0, 300.0}) add(2, x, 0);
  for (double x : {0.0, 100.0, 200.0}) add(3, x, 0);
  config.expected_animal_count = 3;
  config.fps = 25.0;
  const Value doc = gt::link_school_detections_to_tracks(dets, "P1", "V7", std::nullopt, config);
  const auto& s = doc["schoolTrackingSummary"];
  EXPECT_EQ(s["framesAtOrAboveExpectedCountPct"], 75.0);
  EXPECT_EQ(s["incompleteObservationFrameCount"], 1);
  EXPECT_EQ(s["unassignedDetectionCount"], 1);
  EXPECT_EQ(doc["relativePath"], "P1/V7.track");
  EXPECT_EQ(doc["track_data"], doc["identities"][0]["track_data"]);
}

// Frames with fewer bodies than fish: a fish that was simply missed leaves
// the others assigned; two fish merged into one body are withheld together.
TEST(GroupTrackerLinking, IncompleteFramesWithholdOnlyMergedBodies) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> short_frames;  // frames with one body fewer
    bool merge;                              // fish 1 and 2 seen as one body there, else fish 3 missed
    std::vector<std::int64_t> rows_per_short_frame;
    std::int64_t unassigned;
    double dx = 0.0, dy = 30.0;         // fish 2 from fish 1
    double body_w = 0.0, body_h = 0.0;  // the merged body's box, if not both bodies' span
  };
  const Case cases[] = {
      {"missed", {2}, false, {2}, 0},
      // The body is a sighting of the fish the solver gave it; the other stays withheld.
      {"merged", {3, 4}, true, {2, 2}, 0},
      // Side by side the body is as wide as long: each fish's centre lies
      // inside it, though farther from its centre than a quarter of its side.
      {"merged side by side", {3, 4}, true, {2, 2}, 0, 30.0, 0.0},
      // A body no larger than one fish, midway between the two: it lies as
      // near the one's place as the other's, so it is both of them, not a
      // sighting of whichever fish the solver happened to prefer.
      {"merged into a fish-sized body", {3}, true, {2}, 0, 0.0, 30.0, 10.0, 40.0},
  };
  for (const auto& c : cases) {
    // Three fish swimming down: two 30 px apart (40 px long, 10 wide), one
    // behind the other in the column at x 100 or side by side, the third
    // alone at x 400.
    std::vector<gt::Detection> dets;
    for (std::int64_t f = 0; f < 8; ++f) {
      const bool short_frame = std::count(c.short_frames.begin(), c.short_frames.end(), f) > 0;
      auto add = [&](double x, double y, double w, double h) {
        gt::Detection d;
        d.frame = f;
        d.x = x;
        d.y = y + 5.0 * static_cast<double>(f);
        d.width = w;
        d.height = h;
        dets.push_back(d);
      };
      if (short_frame && c.merge) {
        // Both bodies as one, centred between them.
        add(100.0 + c.dx / 2, 50.0 + c.dy / 2, c.body_w > 0 ? c.body_w : 10.0 + c.dx,
            c.body_h > 0 ? c.body_h : 40.0 + c.dy);
      } else {
        add(100.0, 50.0, 10.0, 40.0);
        add(100.0 + c.dx, 50.0 + c.dy, 10.0, 40.0);
      }
      if (!short_frame || c.merge) add(400.0, 50.0, 10.0, 40.0);
    }
    gt::SchoolTrackingConfig config;
    config.expected_animal_count = 3;
    const Value doc = gt::link_school_detections_to_tracks(dets, "P1", c.name, std::nullopt, config);
    ASSERT_EQ(doc["identities"].size(), 3u) << c.name;
    std::set<std::string> body_holders;
    for (std::size_t k = 0; k < c.short_frames.size(); ++k) {
      std::int64_t rows = 0;
      for (const auto& e : doc["identities"])
        for (const auto& r : e["track_data"])
          if (r["frame"] == c.short_frames[k] && r["detection"] != "none") {
            ++rows;
            // What was withheld is never placed on another fish: the lone
            // fish keeps its own, the body goes to one fish of the column.
            if (c.merge && r["x"] != 400.0) {
              EXPECT_EQ(r["y"], 50.0 + c.dy / 2 + 5.0 * static_cast<double>(c.short_frames[k])) << c.name;
              EXPECT_EQ(r.value("merged_body", false), true) << c.name;
              EXPECT_EQ(r["qc_suspect"], true) << c.name;
              // Present, but the body's centre is not the fish's own place.
              EXPECT_EQ(r["qc_status"], "missing") << c.name;
              EXPECT_EQ(r["kinematics_valid"], false) << c.name;
              body_holders.insert(e["identityId"].get<std::string>());
            }
          }
      EXPECT_EQ(rows, c.rows_per_short_frame[k]) << c.name << " frame " << c.short_frames[k];
    }
    EXPECT_EQ(body_holders.size(), c.merge ? 1u : 0u) << c.name;
    // Every identity keeps its own place in the school across the short frames.
    for (const auto& e : doc["identities"]) {
      std::set<std::pair<double, double>> places;
      for (const auto& r : e["track_data"])
        if (r["qc_status"] == "valid" && !r.value("merged_body", false))
          places.insert({r["x"].get<double>(), r["y"].get<double>() - 5.0 * r["frame"].get<double>()});
      EXPECT_EQ(places.size(), 1u) << c.name << " " << e["identityId"];
    }
    const auto& s = doc["schoolTrackingSummary"];
    EXPECT_EQ(s["incompleteObservationFrameCount"], static_cast<std::int64_t>(c.short_frames.size())) << c.name;
    EXPECT_EQ(s["unassignedDetectionCount"], c.unassigned) << c.name;
  }
}

// Two merges in one frame, one body of two fish and one of three, all at
// rest: each body carries only the fish held in it. Carried by one shift
// for both (the bodies' mean against all five fish's), every fish would be
// moved some 45 px a frame towards the other group and lose its body.
TEST(GroupTrackerLinking, TwoMergesInAFrameCarryTheirOwnFish) {
  struct Group {
    double x;
    std::vector<double> ys;  // the fish, 40 px long
    double body_y, body_h;   // their one body in frames 3-8
  };
  const Group groups[] = {{100.0, {50.0, 80.0}, 65.0, 70.0}, {400.0, {400.0, 420.0, 440.0}, 420.0, 84.0}};
  std::vector<gt::Detection> dets;
  for (std::int64_t f = 0; f < 14; ++f)
    for (const auto& g : groups) {
      auto add = [&](double y, double h) {
        gt::Detection d;
        d.frame = f;
        d.x = g.x;
        d.y = y;
        d.width = 10.0;
        d.height = h;
        dets.push_back(d);
      };
      if (f >= 3 && f <= 8) add(g.body_y, g.body_h);
      else
        for (double y : g.ys) add(y, 40.0);
    }
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 5;
  config.occlusion_distance_px = 12.0;  // the three 20 px apart are three fish
  const Value doc = gt::link_school_detections_to_tracks(dets, "P1", "two-merges", std::nullopt, config);
  ASSERT_EQ(doc["identities"].size(), 5u);
  std::int64_t merged_rows = 0;
  for (const auto& e : doc["identities"]) {
    std::set<std::pair<double, double>> places;  // before the merges and after them
    for (const auto& r : e["track_data"]) {
      if (r.value("merged_body", false)) ++merged_rows;
      if (r["qc_status"] == "valid") places.insert({r["x"].get<double>(), r["y"].get<double>()});
    }
    EXPECT_EQ(places.size(), 1u) << e["identityId"];
  }
  EXPECT_EQ(merged_rows, 12);  // each body, in each of its six frames, a sighting of one fish
}

// Two fish swim side by side; in one frame both bodies bend and their
// centres fall a few pixels back. A step that short says nothing of the
// heading: neither may take the other's body for it.
TEST(GroupTrackerLinking, AShortStepBackKeepsTwoFishApart) {
  struct Case {
    double apart;               // px between the two
    double back_top, back_low;  // how far each centre falls back in frame 10
  };
  const Case cases[] = {{30.0, 7.0, 5.0}, {36.0, 7.0, 8.0}, {44.0, 10.0, 5.0}};
  for (const auto& c : cases) {
    std::vector<gt::Detection> dets;
    for (std::int64_t f = 0; f < 20; ++f)
      for (int k = 0; k < 2; ++k) {
        gt::Detection d;
        d.frame = f;
        d.x = 100.0 + 4.0 * static_cast<double>(f) - (f == 10 ? (k == 0 ? c.back_top : c.back_low) : 0.0);
        d.y = 100.0 + c.apart * k;
        d.width = f == 10 && k == 0 ? 50.0 : 40.0;
        d.height = 12.0;
        dets.push_back(d);
      }
    gt::SchoolTrackingConfig config;
    config.expected_animal_count = 2;
    const Value doc = gt::link_school_detections_to_tracks(dets, "P1", "side-by-side", std::nullopt, config);
    ASSERT_EQ(doc["identities"].size(), 2u);
    for (const auto& e : doc["identities"]) {
      std::set<double> lanes;
      for (const auto& r : e["track_data"])
        if (r["qc_status"] == "valid") lanes.insert(r["y"].get<double>());
      EXPECT_EQ(lanes.size(), 1u) << c.apart << " " << e["identityId"];
    }
  }
}

// Two fish cross inside one merged body and leave it on each other's side,
// at new speeds; their headings before and after must tell them apart, which
// the body's own drift between them would hide: both are held in the body
// and carried by it, and at most one correction may mend the way the link
// took them.
TEST(GroupTrackerLinking, CrossingInsideAMergedBodyIsRepairedFromHeadings) {
  struct Fish {
    gt::Point start, before, after_start, after;  // before frame 7; from frame 18
  };
  const Fish fish[2] = {{{150, 219}, {0.7, 2.3}, {175, 255}, {2.5, 2.7}},
                        {{204, 229}, {-2.3, 2.3}, {151, 280}, {-4.3, 3.0}}};
  auto at = [&](int k, double f) {
    const Fish& h = fish[k];
    if (f < 7) return gt::Point{h.start.x + h.before.x * f, h.start.y + h.before.y * f};
    return gt::Point{h.after_start.x + h.after.x * (f - 18), h.after_start.y + h.after.y * (f - 18)};
  };
  std::vector<gt::Detection> dets;
  auto add = [&](std::int64_t f, gt::Point p, double w, double h) {
    gt::Detection d;
    d.frame = f;
    d.x = p.x;
    d.y = p.y;
    d.width = w;
    d.height = h;
    d.score = 0.9;
    dets.push_back(d);
  };
  for (std::int64_t f = 0; f < 31; ++f) {
    if (f >= 7 && f <= 17) {
      // One body, centred between the two as they drift from frame 6 to 18.
      const double t = static_cast<double>(f - 6) / 12.0;
      gt::Point a = at(0, 6), b = at(1, 6);
      const gt::Point a1 = at(0, 18), b1 = at(1, 18);
      a = {a.x + (a1.x - a.x) * t, a.y + (a1.y - a.y) * t};
      b = {b.x + (b1.x - b.x) * t, b.y + (b1.y - b.y) * t};
      add(f, {(a.x + b.x) / 2, (a.y + b.y) / 2}, 12 + std::abs(a.x - b.x), 40 + std::abs(a.y - b.y));
    } else {
      add(f, at(0, static_cast<double>(f)), 12, 40);
      add(f, at(1, static_cast<double>(f)), 12, 40);
    }
    add(f, {270, 230 - 2.4 * static_cast<double>(f)}, 12, 40);  // a third fish well apart
  }
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 3;
  config.max_assignment_distance_px = 80.0;
  config.track_buffer_frames = 18;
  config.appearance_weight = 0.34;
  const Value doc = gt::link_school_detections_to_tracks(dets, "P1", "crossing", std::nullopt, config);
  ASSERT_EQ(doc["identities"].size(), 3u);
  EXPECT_LE(doc["antiSwapCorrections"].size(), 1u) << doc["antiSwapCorrections"];
  // Each identity's own sightings belong to one fish on both sides of the body.
  for (const auto& e : doc["identities"]) {
    std::set<int> owners;
    for (const auto& r : e["track_data"]) {
      if (r["qc_status"] != "valid" || r.value("merged_body", false)) continue;
      const double f = r["frame"].get<double>();
      for (int k = 0; k < 2; ++k)
        if (std::hypot(r["x"].get<double>() - at(k, f).x, r["y"].get<double>() - at(k, f).y) < 1e-6) owners.insert(k);
      if (r["x"] == 270.0) owners.insert(2);
    }
    EXPECT_EQ(owners.size(), 1u) << e["identityId"];
  }
}

// Fish told apart by their looks where their motion misleads: three fish
// on one line, each with appearance values of its own under noise larger
// than their differences (no single row tells them apart). Fish 0 and 1
// meet head on, hide in one body and turn back; later fish 1 and 2 do the
// same. Every motion rule takes each meeting for a crossing; the looks
// learnt while all three swam apart give each fish back its own rows.
TEST(GroupTrackerLinking, FishThatTurnBackTogetherAreToldByTheirLooks) {
  // Fish 0 swims right, meets fish 1 at x 300 at frame 100 and drifts back
  // left; fish 1 swims left, turns back there, meets fish 2 at frame 200 and
  // turns back again; fish 2 swims left until then and turns back.
  auto x_of = [](int k, double f) {
    if (k == 0) return f <= 100 ? 100 + 2 * f : 300 - 0.5 * (f - 100);
    if (k == 1) return f <= 100 ? 500 - 2 * f : f <= 200 ? 300 + 2 * (f - 100) : 500 - 2 * (f - 200);
    return f <= 200 ? 900 - 2 * f : 500 + 2 * (f - 200);
  };
  const double looks[3][4] = {{0.3, 0.5, 0.5, 0.5}, {0.5, 0.3, 0.5, 0.5}, {0.5, 0.5, 0.3, 0.5}};
  AboutNormal noise{12345, 0.3};
  std::vector<gt::Detection> dets;
  auto add = [&](std::int64_t f, double x, double w, const double* look) {
    gt::Detection d;
    d.frame = f;
    d.x = x;
    d.y = 200;
    d.width = w;
    d.height = 10;
    d.score = 0.9;
    std::vector<double> values(4);
    for (int i = 0; i < 4; ++i) values[i] = look[i] + noise();
    d.appearance = std::make_shared<const gt::Embedding>(values);
    dets.push_back(d);
  };
  for (std::int64_t f = 1; f <= 300; ++f) {
    const double x[3] = {x_of(0, f), x_of(1, f), x_of(2, f)};
    for (int k = 0; k < 3; ++k) {
      const int other = k == 0 ? 1 : k == 2 ? 1 : std::abs(x[1] - x[0]) < std::abs(x[1] - x[2]) ? 0 : 2;
      const double gap = std::abs(x[k] - x[other]);
      if (gap < 20 && k == 1) add(f, (x[k] + x[other]) / 2, 40 + gap, looks[1]);  // one body
      else if (gap >= 20) add(f, x[k], 40, looks[k]);
    }
  }
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 3;
  config.max_assignment_distance_px = 80.0;
  config.track_buffer_frames = 18;
  config.appearance_weight = 0.34;
  const Value doc = gt::link_school_detections_to_tracks(dets, "P1", "looks", std::nullopt, config);
  ASSERT_EQ(doc["identities"].size(), 3u);
  // Away from the meetings each identity's sightings are one fish's.
  std::set<int> fish_held;
  for (const auto& e : doc["identities"]) {
    std::set<int> owners;
    for (const auto& r : e["track_data"]) {
      if (r["qc_status"] != "valid" || r.value("merged_body", false)) continue;
      const double f = r["frame"].get<double>();
      if (std::abs(f - 100) < 25 || std::abs(f - 200) < 25) continue;
      for (int k = 0; k < 3; ++k)
        if (std::abs(r["x"].get<double>() - x_of(k, f)) < 1e-6) owners.insert(k);
    }
    EXPECT_EQ(owners.size(), 1u) << e["identityId"];
    fish_held.insert(owners.begin(), owners.end());
  }
  EXPECT_EQ(fish_held.size(), 3u);
}

// Fish that swim apart, close up into one school, then spread again; inside
// it the link hands some of them each other's tracks. The looks give every
// track back its fish, from where each trade happened on.
TEST(GroupTrackerLinking, LooksMendTradesInsideALargeSchoolWhereTheyHappened) {
  struct Trade {
    int a, b;         // the fish in lanes a and b (next to each other) trade lanes, 5 px apart at `at`,
    std::int64_t at;  // and the link hands each the other's track there (trades in frame order)
    // One passes over the other: each takes the other's lane at once and
    // the rows show no crossing, only the fish's looks change.
    bool unseen = false;
  };
  struct Case {
    const char* name;
    int fish;
    std::vector<Trade> trades;
    bool pinch;  // fish 0-2 squeeze to one point at 170 and the link passes their tracks round
    bool pass;   // fish 3 passes 1 px from fish 2 at frame 230 without any trade
    // The tracks of lanes 0 and 1 come 5 px apart at this frame, each still
    // following its own fish.
    std::int64_t near = 0;
  };
  const Case cases[] = {
      // Not at frame 230, where the school's two nearest fish met.
      {"exchange", 5, {{0, 1, 170}}, false, true},
      // Beyond the exchanges of two that a contact this large is offered.
      {"three round", 6, {}, true, false},
      // Each exchange where it happened, though more tracks change than are paired at once.
      {"three exchanges", 6, {{0, 1, 170}, {2, 3, 200}, {4, 5, 230}}, false, false},
      // One fish passed along four lanes: five tracks hand their fish round,
      // each exchange where it happened, not all at once.
      {"five round", 6, {{0, 1, 160}, {1, 2, 180}, {2, 3, 200}, {3, 4, 220}}, false, false},
      // Where the looks changed, not at frame 220 where the paths alone put it.
      {"unseen exchange", 5, {{0, 1, 160, true}}, false, false, 220},
  };
  for (const auto& c : cases) {
    auto y_of = [&](int k, double f) {
      // Lanes 100 px apart, 30 px in the school (frames 140 to 250).
      const double s = f < 120 ? 0 : f < 140 ? (f - 120) / 20 : f <= 250 ? 1 : f < 270 ? 1 - (f - 250) / 20 : 0;
      const double spacing = 100 - 70 * s;
      double lane = k, beside = 0;
      if (c.pinch && k < 3) lane += (1 - k) * std::max(0.0, 1 - std::abs(f - 170) / 20);
      // The fish's lane, trade by trade: one in several trades moves on from the lane the last gave it.
      int held = k;
      for (const auto& t : c.trades)
        if (held == t.a || held == t.b) {
          if (f < static_cast<double>(t.at) - 4 && !t.unseen) break;
          const double d = t.unseen ? (f > static_cast<double>(t.at) ? 1.0 : 0.0)
                                    : std::clamp((f - static_cast<double>(t.at) + 4) / 8, 0.0, 1.0);
          const int other = held == t.a ? t.b : t.a;
          lane = held + (other - held) * d;
          if (!t.unseen && std::abs(f - static_cast<double>(t.at)) < 0.5) beside = held < other ? 2.5 : -2.5;
          if (d < 1.0) break;
          held = other;
        }
      if (c.near && lane < 1.5) {
        const double closer = 12.5 * std::max(0.0, 1 - std::abs(f - static_cast<double>(c.near)) / 6);
        beside += lane < 0.5 ? closer : -closer;
      }
      const double toward = c.pass && k == 3 ? 29 * std::max(0.0, 1 - std::abs(f - 230) / 10) : 0;
      return 100 + spacing * lane + beside - toward;
    };
    // The fish each track holds in a frame, as the link traded them.
    // Each track follows its lane: it holds the fish the trades so far left there.
    auto fish_of = [&](int t, std::int64_t f) {
      if (c.pinch && t < 3 && f > 170) return (t + 1) % 3;
      std::vector<int> in_lane(static_cast<std::size_t>(c.fish));
      for (int k = 0; k < c.fish; ++k) in_lane[static_cast<std::size_t>(k)] = k;
      for (const auto& tr : c.trades)
        if (f > tr.at) std::swap(in_lane[static_cast<std::size_t>(tr.a)], in_lane[static_cast<std::size_t>(tr.b)]);
      return in_lane[static_cast<std::size_t>(t)];
    };
    AboutNormal noise{777, 0.1};
    std::vector<gt::TrackState> tracks;
    for (int t = 0; t < c.fish; ++t) {
      std::vector<gt::RowPtr> rows;
      for (std::int64_t f = 1; f <= 400; ++f) {
        const int k = fish_of(t, f);
        auto r = row(f, 2.0 * static_cast<double>(f), y_of(k, static_cast<double>(f)),
                     R"({"w": 40.0, "h": 10.0, "accuracy": 0.9})");
        (*r)["fish"] = k;
        std::vector<double> look(static_cast<std::size_t>(c.fish), 0.5);
        look[static_cast<std::size_t>(k)] = 0.2;
        for (auto& v : look) v += noise();
        r->appearance = std::make_shared<const gt::Embedding>(look);
        rows.push_back(r);
      }
      tracks.push_back(with_rows("fish_0" + std::to_string(t + 1), rows));
    }
    const Value trades = gt::identify_by_looks(tracks, {}, c.fish);
    EXPECT_FALSE(trades.empty()) << c.name;
    std::set<int> held;
    for (const auto& t : tracks) {
      std::set<int> fish;
      for (const auto& r : t.rows) {
        const std::int64_t f = (*r)["frame"].get<std::int64_t>();
        bool near_trade = std::abs(f - 170) <= 8 && c.pinch;
        for (const auto& tr : c.trades) near_trade = near_trade || std::abs(f - tr.at) <= 8;
        if (!near_trade) fish.insert((*r)["fish"].get<int>());
      }
      EXPECT_EQ(fish.size(), 1u) << c.name << " " << t.identity_id;
      held.insert(fish.begin(), fish.end());
    }
    EXPECT_EQ(held.size(), static_cast<std::size_t>(c.fish)) << c.name;
  }
}

// Two fish meet twice, crossing at one meeting and passing 20 px apart at
// the other, and between the two swim too near to tell by looks (farther
// apart than a touch); the link hands each the other's track where they
// crossed. No row between the meetings says at which the fish changed, so
// the looks alone could put the trade at either; the paths through both
// put it where they crossed.
TEST(GroupTrackerLinking, LooksTradeFishWhereTheyCrossedBetweenMeetingsNoLookTells) {
  struct Case {
    const char* name;
    std::int64_t crossed, passed;  // frames of the two meetings
  };
  const Case cases[] = {{"crossed first", 260, 290}, {"crossed second", 290, 260}};
  for (const auto& c : cases) {
    // Lanes 100 px apart, 44 px from frame 240 to 320 (a body is 40 px).
    auto y_of = [&](int k, double f) {
      const double s = f < 220 ? 0 : f < 240 ? (f - 220) / 20 : f <= 320 ? 1 : f < 340 ? 1 - (f - 320) / 20 : 0;
      const double spacing = 100 - 56 * s;
      const double d = std::clamp((f - static_cast<double>(c.crossed) + 4) / 8, 0.0, 1.0);
      const double lane = k + (1 - 2 * k) * d;
      const double closer = 12 * std::max(0.0, 1 - std::abs(f - static_cast<double>(c.passed)) / 6);
      return 100 + spacing * lane + (lane < 0.5 ? closer : -closer);
    };
    AboutNormal noise{4242, 0.1};
    std::vector<gt::TrackState> tracks;
    for (int t = 0; t < 2; ++t) {
      std::vector<gt::RowPtr> rows;
      for (std::int64_t f = 1; f <= 400; ++f) {
        const int k = f > c.crossed ? 1 - t : t;
        auto r = row(f, 2.0 * static_cast<double>(f), y_of(k, static_cast<double>(f)),
                     R"({"w": 40.0, "h": 10.0, "accuracy": 0.9})");
        (*r)["fish"] = k;
        std::vector<double> look{0.5 + noise(), 0.5 + noise()};
        look[static_cast<std::size_t>(k)] -= 0.3;
        r->appearance = std::make_shared<const gt::Embedding>(look);
        rows.push_back(r);
      }
      tracks.push_back(with_rows("fish_0" + std::to_string(t + 1), rows));
    }
    const Value trades = gt::identify_by_looks(tracks, {}, 2);
    EXPECT_FALSE(trades.empty()) << c.name;
    for (const auto& t : tracks) {
      std::set<int> fish;
      for (const auto& r : t.rows)
        if (std::abs((*r)["frame"].get<std::int64_t>() - c.crossed) > 2) fish.insert((*r)["fish"].get<int>());
      EXPECT_EQ(fish.size(), 1u) << c.name << " " << t.identity_id;
    }
  }
}

// The publication gate on the tracker's own clean tracks: four fish far
// apart, once seen in every frame and once with one fish missed in six
// frames; the three fish seen throughout keep whole tracks either way.
TEST(GroupTrackerLinking, CleanTracksPassThePublicationGate) {
  struct Case {
    const char* name;
    std::set<std::int64_t> missed;  // frames without fish 4
    const char* status;
  };
  const Case cases[] = {
      {"whole", {}, "pass"},
      // Fewer visible identities than fish in six frames is worth a caution, not a block.
      {"missed", {7, 15, 23, 31, 39, 47}, "caution"},
  };
  for (const auto& c : cases) {
    std::vector<gt::Detection> dets;
    for (std::int64_t f = 0; f < 60; ++f)
      for (int k = 0; k < 4; ++k) {
        if (k == 3 && c.missed.count(f)) continue;
        gt::Detection d;
        d.frame = f;
        d.x = 100.0 + 300.0 * k;
        d.y = 100.0 + 3.0 * static_cast<double>(f);
        d.width = 30.0;
        d.height = 10.0;
        d.score = 0.95;
        dets.push_back(d);
      }
    gt::SchoolTrackingConfig config;
    config.expected_animal_count = 4;
    const Value doc = gt::link_school_detections_to_tracks(dets, "P1", c.name, std::nullopt, config);
    const auto& qc = doc["nativeIdentityContinuityQc"];
    EXPECT_EQ(qc["publicationGate"]["status"], c.status) << c.name << " " << qc["publicationGate"];
    EXPECT_GE(qc["overallReliabilityScore"].get<double>(), 85.0) << c.name;
    for (const auto& summary : qc["identitySummaries"])
      if (summary["identityId"] != "fish_04") {
        EXPECT_EQ(summary["gapCount"], 0) << c.name;
      }
  }
}

TEST(GroupTrackerLinking, EmptyRunAndCorruptFrames) {
  const Value doc = gt::link_school_detections_to_tracks({}, "P1", "V7", std::string(""));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format",
                                            "recordingId",
                                            "experimentId",
                                            "experimentScenarioId",
                                            "scientificProfileId",
                                            "relativePath",
                                            "createdAt",
                                            "sourceToolId",
                                            "importFormat",
                                            "selectionStrategy",
                                            "detectorProvenance",
                                            "validationScope",
                                            "validationWarningCode",
                                            "primaryIdentityId",
                                            "track_data",
                                            "identities",
                                            "trackingConfig",
                                            "identityQc",
                                            "antiSwapCorrections",
                                            "schoolTrackingSummary",
                                            "nativeIdentityContinuityQc"}));
  EXPECT_TRUE(doc["primaryIdentityId"].is_null());
  EXPECT_EQ(doc["relativePath"], "P1/V7.track");
  EXPECT_EQ(doc["detectorProvenance"].size(), 2u);
  EXPECT_TRUE(doc["schoolTrackingSummary"]["framesAtOrAboveExpectedCountPct"].is_null());
  EXPECT_EQ(doc["schoolTrackingSummary"].size(), 18u);
  EXPECT_EQ(doc["trackingConfig"].size(), 22u);

  gt::Detection a, b;
  a.frame = 0;
  b.frame = 1000000000;
  b.x = a.x = 5;
  try {
    gt::link_school_detections_to_tracks({a, b}, "P1", "V7");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("taken as corrupt"), std::string::npos) << e.what();
  }
}

TEST(GroupTrackerLinking, PublishedFromPython) {
  zt::TempDir dir;
  const auto s = sc::make_scene(dir.path() / "t", "fish3", {"--fish", "3", "--frames", "90", "--no-video"});
  const auto out = dir.path() / "t" / "out";
  std::filesystem::create_directories(out);
  zt::write_text(out / "V7.track", "earlier");
  const std::string code = R"PY(
import json, os, sys
import group_tracker as g
d = sys.argv[1]
r = g.run_native_school_tracking_from_detections(detections_path=os.path.join(d, "t/fish3.detections.csv"),
        output_track_path=os.path.join(d, "t/out/V7.track"), project_id="P1", video_id="V7", expected_animal_count=3)
assert list(r) == ["track_artifact_path", "detections_path", "format", "runtime_version", "summary", "identity_qc"], list(r)
assert r["format"] == "zorvela-track-v1-multi" and r["runtime_version"] == "zorvela-native-school-tracker-v5"
assert list(r["summary"])[-3:] == ["identityReliabilityScore", "identityReviewTargetCount", "trackletGraphCandidateCount"]
text = open(os.path.join(d, "t/out/V7.track"), encoding="utf-8").read()
assert text.endswith("}\n") and not text.endswith("\n\n")
doc = json.loads(text)
assert len(doc) == 21 and doc["relativePath"] == "P1/V7.track"
assert text == json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
gaps = [row for e in doc["identities"] for row in e["track_data"] if row["qc_status"] == "missing"]
assert all(row["detection"] == "none" or row.get("merged_body") for row in gaps)
assert all(row["kinematics_valid"] is False for row in gaps)
assert [f for f in os.listdir(os.path.join(d, "t/out")) if f.endswith(".partial")] == []
try:
    g.run_native_school_tracking_from_detections("x", "y", "P", "V")
except TypeError:
    pass
else:
    raise AssertionError("parameters are keyword-only")
print(len(doc["identities"]), doc["nativeIdentityContinuityQc"]["schema"])
)PY";
  auto r = zt::run_python(code, {dir.str()}, {}, zt::runtime_local_dir());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "3 zorvela-identity-audit-v1\n");
  const std::string published = zt::read_text(out / "V7.track");

  // An unwritable folder: a clear error, the earlier track whole, no partial file.
  const bool root = ::geteuid() == 0;
  const std::string lock = (root ? "chattr +i " : "chmod 0555 ") + out.string();
  const std::string unlock = (root ? "chattr -i " : "chmod 0755 ") + out.string();
  ASSERT_EQ(std::system(lock.c_str()), 0);
  gt::RunOptions o;
  o.detections_path = s.detections;
  o.output_track_path = (out / "V7.track").string();
  o.project_id = "P1";
  o.video_id = "V7";
  EXPECT_THROW(gt::run_native_school_tracking_from_detections(o), std::exception);
  ASSERT_EQ(std::system(unlock.c_str()), 0);
  EXPECT_EQ(zt::read_text(out / "V7.track"), published);
  for (const auto& e : std::filesystem::directory_iterator(out)) EXPECT_EQ(e.path().extension(), ".track");
  // A missing or unparsable sidecar and a corrupt frame jump: the error and nothing touched.
  zt::write_text(dir / "broken.json", "[{\"frame\": 1,");
  zt::write_text(dir / "jump.csv", "frame,x,y\n0,5,5\n1,6,5\n1000000000,7,5\n");
  for (const auto& bad : {dir / "none.csv", dir / "broken.json", dir / "jump.csv"}) {
    o.detections_path = bad.string();
    EXPECT_THROW(gt::run_native_school_tracking_from_detections(o), std::exception) << bad;
    EXPECT_EQ(zt::read_text(out / "V7.track"), published) << bad;
  }
  // Rows of which not one can be read fail the run; a file without rows is a
  // clip without fish and publishes its empty track.
  struct Unreadable {
    const char* name;
    const char* text;
    const char* error;  // empty: published
  } unreadable[] = {
      {"words.csv", "frame,x,y\n1,abc,5\n2,6,\n", " holds 2 rows and not one with a usable centre"},
      {"nan.csv", "frame,x,y\n1,nan,5\n2,inf,5\n3,5,-inf\n", " holds 3 rows and not one with a usable centre"},
      {"scalars.json", "[1, \"two\", null]", " holds 3 rows and not one with a usable centre"},
      {"one.json", "{\"rows\": [{\"frame\": 1, \"x\": 4}]}", " holds 1 row and not one with a usable centre"},
      {"header.csv", "frame,x,y\n", ""},
      {"empty.json", "[]", ""},
  };
  for (const auto& c : unreadable) {
    zt::write_text(dir / c.name, c.text);
    o.detections_path = (dir / c.name).string();
    o.output_track_path = (out / "V7.track").string();
    if (*c.error) {
      try {
        gt::run_native_school_tracking_from_detections(o);
        ADD_FAILURE() << c.name;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "detections file " + o.detections_path + c.error);
      }
      EXPECT_EQ(zt::read_text(out / "V7.track"), published) << c.name;
    } else {
      o.output_track_path = (out / "nofish.track").string();
      EXPECT_TRUE(gt::run_native_school_tracking_from_detections(o)["identity_qc"].empty()) << c.name;
      EXPECT_TRUE(std::filesystem::exists(out / "nofish.track")) << c.name;
      std::filesystem::remove(out / "nofish.track");
    }
  }

  // An expected count of 0 means no count: identities start and are published.
  o.detections_path = s.detections;
  o.expected_animal_count = 0;
  o.output_track_path = (out / "zero.track").string();
  const Value zero = gt::run_native_school_tracking_from_detections(o);
  EXPECT_GE(zero["summary"]["observedIdentityCount"].get<std::int64_t>(), 3);
  EXPECT_TRUE(zero["summary"]["expectedAnimalCount"].is_null());

  // The publishing rename replaces a link at the output path; the file it
  // pointed to keeps what it held.
  zt::write_text(dir / "elsewhere.track", "kept");
  std::filesystem::create_symlink(dir / "elsewhere.track", out / "linked.track");
  o.output_track_path = (out / "linked.track").string();
  gt::run_native_school_tracking_from_detections(o);
  EXPECT_FALSE(std::filesystem::is_symlink(out / "linked.track"));
  EXPECT_EQ(zt::read_text(out / "linked.track").rfind("{", 0), 0u);
  EXPECT_TRUE(zt::read_text(dir / "elsewhere.track") == "kept");
}

// Frames no video has: the reader's own error naming the file, with little
// memory and nothing written. The kept file gives frames 10^8 and one below
// the 64-bit range beside frames 1 to 40.
TEST(GroupTrackerLinking, FramesBeyondAnyVideoEndInTheReadersError) {
  zt::TempDir dir;
  const std::filesystem::path kept =
      std::filesystem::path(ZORVELA_HOSTILE_FILES_4_DIR) / "school_frames_beyond_int64.detections.csv";
  ASSERT_TRUE(std::filesystem::exists(kept)) << kept;
  struct Case {
    const char* name;
    const char* text;  // empty: the kept file
    const char* error;
  } cases[] = {
      {"kept", "", " gives frame -9223372036854775809, beyond any frame number"},
      {"high.csv", "frame,x,y\n1,5,5\n9223372036854775808,6,5\n",
       " gives frame 9223372036854775808, beyond any frame number"},
      // A span past the 64-bit range, which a signed difference would turn small.
      {"ends.csv", "frame,x,y\n-6917529027641081856,5,5\n6917529027641081856,6,5\n",
       " jumps from frame -6917529027641081856 to frame 6917529027641081856; a frame number that far beyond the rest "
       "of the video is taken as corrupt"},
      {"far.json", "[{\"frame\": 1, \"x\": 5, \"y\": 5, \"score\": 0.1}, {\"frame\": 100000000, \"x\": 5, \"y\": 5}]",
       " jumps from frame 1 to frame 100000000; a frame number that far beyond the rest of the video is taken as "
       "corrupt"},
  };
  std::string code = R"PY(
import os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import group_tracker as g
out = os.path.join(sys.argv[1], "out.track")
for path in sys.argv[2:]:
    try:
        g.run_native_school_tracking_from_detections(detections_path=path, output_track_path=out, project_id="p",
                                                     video_id="v", expected_animal_count=3)
        print("published", path)
    except ValueError as e:
        print(e)
print(sorted(os.listdir(sys.argv[1])))
)PY";
  std::vector<std::string> args = {dir.str()};
  std::string expected;
  for (const auto& c : cases) {
    const std::string path = *c.text ? (dir / c.name).string() : kept.string();
    if (*c.text) zt::write_text(dir / c.name, c.text);
    args.push_back(path);
    expected += "detections file " + path + c.error + "\n";
  }
  expected += "['ends.csv', 'far.json', 'high.csv']\n";
  const auto start = std::chrono::steady_clock::now();
  auto r = zt::run_python(code, args, {}, zt::runtime_local_dir());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// A long gap in an identity's frames costs the rows written, not a row held
// for each frame of it: three fish over 20 frames and one of them again at
// frame 60,000 publish their gap rows under a 1 GB address space.
TEST(GroupTrackerLinking, ALongGapIsWrittenWithoutHoldingItsRows) {
  zt::TempDir dir;
  std::string csv = "frame,x,y,w,h,score\n";
  for (int f = 1; f <= 20; ++f)
    for (int k = 0; k < 3; ++k) csv += std::to_string(f) + "," + std::to_string(100 + 60 * k + f) + ",200,24,10,0.95\n";
  csv += "60000,161,200,24,10,0.95\n";
  zt::write_text(dir / "gap.csv", csv);
  const std::string code = R"PY(
import json, os, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
import group_tracker as g
out = os.path.join(sys.argv[1], "out.track")
g.run_native_school_tracking_from_detections(detections_path=sys.argv[2], output_track_path=out, project_id="p",
                                             video_id="v", expected_animal_count=3)
spans = []
with open(out) as f:
    for e in json.load(f)["identities"]:
        rows = e["track_data"]
        spans.append((rows[0]["frame"], rows[-1]["frame"], len(rows), sum(r["qc_status"] == "missing" for r in rows)))
print(sorted(spans))
)PY";
  auto r = zt::run_python(code, {dir.str(), (dir / "gap.csv").string()}, {}, zt::runtime_local_dir());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[(1, 20, 20, 0), (1, 20, 20, 0), (1, 60000, 60000, 59979)]\n");
}

// The document's config block carries each setting as it was given (25, not
// 25.0; true, not 1), through the record and through the run's parameters;
// a setting the run changes or reads as none is written as linked.
TEST(GroupTrackerLinking, ConfigBlockWritesTheSettingsAsGiven) {
  zt::TempDir dir;
  zt::write_text(dir / "two.csv", "frame,x,y,w,h\n1,10,10,20,6\n2,11,10,20,6\n1,200,10,20,6\n2,201,10,20,6\n");
  const std::string code = R"PY(
import json, os, sys
import group_tracker as g
d = sys.argv[1]
det = os.path.join(d, "two.csv")
def block(doc):
    return {k: v for k, v in doc["trackingConfig"].items() if k not in ("runtimeVersion", "assignmentSolver",
                                                                         "incompleteObservationPolicy")}
def run(**given):
    out = os.path.join(d, "o.track")
    g.run_native_school_tracking_from_detections(detections_path=det, output_track_path=out, project_id="p",
                                                 video_id="v", **given)
    text = open(out, encoding="utf-8").read()
    return block(json.loads(text)), text
default = block(g.link_school_detections_to_tracks(g.load_detections(det), "p", "v"))
cases = [
    ("record", dict(fps=25, velocity_weight=1, expected_animal_count=True, occlusion_lock_frames=12),
     dict(fps=25, velocityWeight=1, expectedAnimalCount=True, occlusionLockFrames=12)),
    ("record", dict(min_detection_score=0, max_assignment_distance_px=True), dict(minDetectionScore=0,
                                                                                  maxAssignmentDistancePx=True)),
    ("run", dict(fps=25, max_assignment_distance_px=100, expected_animal_count=2, min_detection_score=0),
     dict(fps=25, maxAssignmentDistancePx=100, expectedAnimalCount=2, minDetectionScore=0)),
    ("run", dict(appearance_weight=0, anti_swap_alignment_margin=1, expected_animal_count=0),
     dict(appearanceWeight=0, antiSwapAlignmentMargin=1, expectedAnimalCount=None)),
    ("run", dict(), dict()),
]
for road, given, changed in cases:
    if road == "record":
        got = block(g.link_school_detections_to_tracks(g.load_detections(det), "p", "v",
                                                       config=g.SchoolTrackingConfig(**given)))
    else:
        got, text = run(**given)
        for key, value in changed.items():
            assert ('"%s": %s,' % (key, json.dumps(value))) in text, (key, text)
    want = dict(default, **changed)
    assert list(got) == list(want), (road, given, list(got))
    for key in want:
        assert got[key] == want[key] and type(got[key]) is type(want[key]), (road, given, key, got[key])
# The run still takes numbers only, each named in its refusal.
for name, value in (("fps", "25"), ("track_buffer_frames", 2.5)):
    try:
        run(**{name: value})
    except TypeError as e:
        assert name in str(e), str(e)
    else:
        raise AssertionError(name)
print("ok")
)PY";
  auto r = zt::run_python(code, {dir.str()}, {}, zt::runtime_local_dir());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

// Where the caller knows the video's frames, a row beyond them is refused
// naming the file before anything is linked or written: the round-five file
// (20 frames of 3 fish and one row at frame 500,000) costs its rows, not
// rows for every frame between. Rows inside the video are linked.
TEST(GroupTrackerLinking, RowsBeyondTheVideoAreRefusedBeforeTheLink) {
  zt::TempDir dir;
  const std::string far =
      (std::filesystem::path(ZORVELA_HOSTILE_FILES_5_DIR) / "detections_frame_span_500000.detections.csv").string();
  ASSERT_TRUE(std::filesystem::exists(far)) << far;
  std::string csv = "frame,x,y,w,h,score\n";
  for (int f = 0; f <= 20; ++f)
    for (int k = 0; k < 3; ++k) csv += std::to_string(f) + "," + std::to_string(100 + 60 * k + f) + ",200,24,10,0.95\n";
  zt::write_text(dir / "near.csv", csv);
  const std::string near = (dir / "near.csv").string();
  struct Case {
    std::string detections;
    std::int64_t video_frames;
    std::string refusal;  // empty: linked
  } cases[] = {
      {far, 900,
       "detections file " + far +
           " holds a row at frame 500000, outside the 900 frames of its video; a frame number beyond the video is "
           "taken as corrupt"},
      {near, 19,
       "detections file " + near +
           " holds a row at frame 20, outside the 19 frames of its video; a frame number beyond the video is taken as "
           "corrupt"},
      {near, 20, ""},  // frames counted from 0 or from 1 both fit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detections + " " + std::to_string(c.video_frames));
    gt::RunOptions o;
    o.detections_path = c.detections;
    o.output_track_path = (dir / "out.track").string();
    o.project_id = "p";
    o.video_id = "v";
    o.expected_animal_count = 3;
    o.video_frames = c.video_frames;
    std::filesystem::remove(o.output_track_path);
    if (c.refusal.empty()) {
      EXPECT_EQ(gt::run_native_school_tracking_from_detections(o)["summary"]["inputDetectionCount"], 63);
      continue;
    }
    try {
      gt::run_native_school_tracking_from_detections(o);
      ADD_FAILURE() << "linked";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
    EXPECT_FALSE(std::filesystem::exists(o.output_track_path));
  }
}

// Without the video's frames, a span its rows and the clip's header count
// cannot pay for (frame numbers in milliseconds: 64 rows over 1,500,000
// frames) is refused naming the file before anything is written; a sparse
// span inside the clip's count, or a modest one, is linked.
TEST(GroupTrackerLinking, ASpanTheRowsAndTheVideoCannotPayForIsRefused) {
  zt::TempDir dir;
  std::string ms = "frame,x,y,w,h,score\n";
  for (int i = 0; i < 32; ++i)
    for (int k = 0; k < 2; ++k)
      ms += std::to_string(i * 1500000 / 31) + "," + std::to_string(100 + 60 * k + i) + ",200,24,10,0.95\n";
  zt::write_text(dir / "ms.csv", ms);
  zt::write_text(dir / "sparse.csv",
                 "frame,x,y,w,h,score\n0,100,200,24,10,0.9\n1,101,200,24,10,0.9\n"
                 "4990,150,200,24,10,0.9\n");
  const std::string ms_path = (dir / "ms.csv").string(), sparse = (dir / "sparse.csv").string();
  struct Case {
    const char* name;
    std::string detections;
    std::optional<std::int64_t> clip_frames;
    std::string refusal;  // empty: linked
  } cases[] = {
      {"milliseconds, no video", ms_path, std::nullopt,
       "detections file " + ms_path +
           " holds 64 rows spanning frames 0 to 1500000, far more frames than its rows give; frame numbers that far "
           "apart (times in milliseconds?) are taken as corrupt"},
      {"milliseconds, a clip of 1,500 frames", ms_path, 1500,
       "detections file " + ms_path +
           " holds 64 rows spanning frames 0 to 1500000, far more than the 1500 frames of its video; frame numbers "
           "that far apart (times in milliseconds?) are taken as corrupt"},
      {"sparse, a clip of 400 frames", sparse, 400,
       "detections file " + sparse +
           " holds 3 rows spanning frames 0 to 4990, far more than the 400 frames of its video; frame numbers that "
           "far apart (times in milliseconds?) are taken as corrupt"},
      {"sparse, a clip of 5,000 frames", sparse, 5000, ""},
      {"sparse, no video", sparse, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gt::RunOptions o;
    o.detections_path = c.detections;
    o.output_track_path = (dir / "out.track").string();
    o.project_id = "p";
    o.video_id = "v";
    o.expected_animal_count = 1;
    o.clip_frames = c.clip_frames;
    std::filesystem::remove(o.output_track_path);
    if (c.refusal.empty()) {
      EXPECT_EQ(gt::run_native_school_tracking_from_detections(o)["summary"]["inputDetectionCount"], 3);
      EXPECT_TRUE(std::filesystem::exists(o.output_track_path));
      continue;
    }
    try {
      gt::run_native_school_tracking_from_detections(o);
      ADD_FAILURE() << "linked";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
    EXPECT_FALSE(std::filesystem::exists(o.output_track_path));
  }
}

// The audit comes from its own module; the package path only when that
// module is not there at all.
TEST(GroupTrackerLinking, AuditBoundAtLoad) {
  zt::TempDir dir;
  std::filesystem::create_directories(dir / "pkg" / "v2" / "local");
  zt::write_text(dir / "pkg" / "v2" / "local" / "identity_audit.py",
                 "def analyze_identity_artifact(doc, **kw):\n    return {}\n");
  std::filesystem::create_directories(dir / "bare");
  zt::write_text(dir / "bare" / "identity_audit.py", "SCHEMA = 'none'\n");
  const std::string code = R"PY(
import importlib.abc, sys
mode, d = sys.argv[1], sys.argv[2]
class Hide(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "identity_audit":
            raise ModuleNotFoundError("No module named 'identity_audit'", name="identity_audit")
if mode in ("package", "nowhere"):
    sys.meta_path.insert(0, Hide())
if mode in ("package", "bare"):
    sys.path.append(d + "/pkg")
if mode == "bare":
    sys.path.insert(0, d + "/bare")
try:
    import group_tracker as g
    print(g.analyze_identity_artifact.__module__)
except Exception as e:
    # A failed load raises the audit's own error, as a Python importer would.
    print(type(e).__name__, "v2.local.identity_audit" in sys.modules)
)PY";
  const struct {
    const char* mode;
    const char* out;
  } cases[] = {
      {"own", "identity_audit\n"},
      {"package", "v2.local.identity_audit\n"},
      {"nowhere", "ModuleNotFoundError False\n"},
      {"bare", "AttributeError False\n"},
  };
  for (const auto& c : cases) {
    auto r = zt::run_python(code, {c.mode, dir.str()}, {}, zt::runtime_local_dir());
    EXPECT_EQ(r.out, c.out) << c.mode << r.err;
  }
}

TEST(GroupTrackerLinking, GeneratedScenesOnOracleDetections) {
  zt::TempDir dir;
  struct Scene {
    const char* name;
    std::vector<std::string> options;
    std::int64_t fish;
    std::int64_t max_switches;  // today's values, held as ceilings
  };
  const Scene scenes[] = {
      {"cross2", {"--fish", "2", "--frames", "90", "--noise", "0.5"}, 2, 0},
      {"merge3", {"--fish", "3", "--frames", "120"}, 3, 2},
      {"six", {"--fish", "6", "--frames", "150", "--miss-rate", "0.03", "--noise", "0.5"}, 6, 2},
      {"lookalike", {"--fish", "3", "--frames", "120", "--look-alike"}, 3, 5},
  };
  for (const auto& sc_def : scenes) {
    auto options = sc_def.options;
    options.push_back("--no-video");
    const auto s = sc::make_scene(dir.path(), sc_def.name, options);
    gt::SchoolTrackingConfig config;
    config.expected_animal_count = sc_def.fish;
    const Value doc = gt::link_school_detections_to_tracks(gt::load_detections(s.detections), "P1", sc_def.name,
                                                           std::nullopt, config);
    const std::vector<gt::ScoredPoint> points = gt::valid_track_points(doc);
    const auto score = gt::score_identities(sc::read_truth(s.truth), points, 20.0);
    std::printf("[ scene    ] %s: %lld switches, %lld fragments, coverage %.3f, %lld anti-swap corrections\n",
                sc_def.name, static_cast<long long>(score.switches), static_cast<long long>(score.fragments),
                score.coverage, static_cast<long long>(doc["antiSwapCorrections"].size()));
    EXPECT_LE(score.switches, sc_def.max_switches) << sc_def.name;
    EXPECT_EQ(doc["identities"].size(), static_cast<std::size_t>(sc_def.fish)) << sc_def.name;
    // Close encounters of the truth (two fish within 20 px) that the track
    // shows as two rows carry risk flags on them, and the audit's review
    // windows cover the crossing of fish 1 and 2.
    const auto truth = zorvela::json::load_file(s.truth);
    std::size_t marked = 0, encounters = 0;
    for (const auto& frame : truth["truth"]) {
      const auto& f = frame["fish"];
      const auto at = frame["frame"].get<std::int64_t>();
      // The observed row nearest a true fish within 20 px.
      auto row_near = [&](const Value& fish) -> const Value* {
        const Value* best = nullptr;
        double best_d = 20.0;
        for (const auto& e : doc["identities"])
          for (const auto& r : e["track_data"])
            if (r["frame"] == at && r["qc_status"] == "valid") {
              const double d = std::hypot(r["x"].get<double>() - fish["x"].get<double>(),
                                          r["y"].get<double>() - fish["y"].get<double>());
              if (d <= best_d) best = &r, best_d = d;
            }
        return best;
      };
      for (std::size_t i = 0; i < f.size(); ++i)
        for (std::size_t j = i + 1; j < f.size(); ++j) {
          if (std::hypot(f[i]["x"].get<double>() - f[j]["x"].get<double>(),
                         f[i]["y"].get<double>() - f[j]["y"].get<double>()) > 20.0)
            continue;
          const Value *a = row_near(f[i]), *b = row_near(f[j]);
          if (!a || !b || a == b) continue;  // withheld, or one body: nothing to flag
          ++encounters;
          auto risky = [](const Value& r) { return r.value("occlusion_risk", false) || r.value("swap_risk", false); };
          marked += risky(*a) && risky(*b);
        }
    }
    ASSERT_GT(encounters, 0u) << sc_def.name;
    EXPECT_GE(static_cast<double>(marked), 0.9 * static_cast<double>(encounters)) << sc_def.name;
    const std::int64_t crossing = (truth["frames"].get<std::int64_t>() - 1) / 2;
    bool reviewed = false;
    for (const auto& t : doc["nativeIdentityContinuityQc"]["reviewTargets"])
      reviewed = reviewed || (t["reason"] == "close_identity_crossing" && t["windowStartFrame"] <= crossing &&
                              crossing <= t["windowEndFrame"]);
    EXPECT_TRUE(reviewed) << sc_def.name;
  }
}

TEST(GroupTrackerLinking, PublishedTrackReadsBackIntoTheSchoolReport) {
  zt::TempDir dir;
  sc::make_scene(dir.path() / "t", "fish3", {"--fish", "3", "--frames", "90", "--miss-rate", "0.05", "--no-video"});
  const std::string code = R"PY(
import json, os, sys
import ethology_engine as e
import group_tracker as g
d = sys.argv[1]
track = os.path.join(d, "t/out/V7.track")
g.run_native_school_tracking_from_detections(detections_path=os.path.join(d, "t/fish3.detections.csv"),
        output_track_path=track, project_id="P1", video_id="V7", expected_animal_count=3)
doc = json.load(open(track, encoding="utf-8"))
rows = e.multi_identity_rows_from_artifact(doc)
assert len(rows) == sum(len(i["track_data"]) for i in doc["identities"]) and rows
assert {r["identity_id"] for r in rows} == {i["identityId"] for i in doc["identities"]}
assert e.school_expected_animal_count(doc, {}, 0) == 3
report = e.build_social_metrics_report({"trackFile": track, "fps": 30})
assert report["reportVersion"] == "zorvela-behavior-social-metrics-v2" and report["identityCount"] == 3
assert report["qc"]["identityContinuityGateStatus"] == doc["nativeIdentityContinuityQc"]["publicationGate"]["status"]
# every frame counts only the identities the tracker placed there, never its gap rows
valid = {}
for r in rows:
    if r["qc_status"] == "valid":
        valid[r["num"]] = valid.get(r["num"], 0) + 1
want = {f: n for f, n in valid.items() if n >= 2}
got = {f["frame"]: f["animalCount"] for f in report["timeSeriesPreview"]}
assert got == want and report["frameCount"] == len(want), (got, want)
assert any(r["qc_status"] == "missing" for r in rows), "the scene should leave gaps"
print(report["readiness"]["status"], report["frameCount"])
)PY";
  auto r = zt::run_python(code, {dir.str()}, {}, zt::runtime_local_dir());
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find(" "), std::string::npos) << r.out;
}

namespace {

// The text with every "createdAt" value blanked: the two runs differ there only.
std::string without_times(std::string text) {
  const std::string key = "\"createdAt\": \"";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::size_t from = at + key.size(), to = text.find('"', from);
    text.replace(from, to - from, "");
  }
  return text;
}

}  // namespace

// The published file is written an identity's row at a time; its text must
// be the document's own, gaps, merged bodies, swap repairs and a detector
// change half way through included.
TEST(GroupTrackerLinking, PublishedTextIsTheDocumentsText) {
  zt::TempDir dir;
  // A seed whose links, with a count and without, both repair a swap.
  const auto scene = sc::make_scene(dir.path(), "text",
                                    {"--fish", "4", "--frames", "300", "--noise", "1.0", "--miss-rate", "0.05",
                                     "--look-alike", "--no-video", "--seed", "188"});
  // A second model from frame 150 on: its rows carry their own provenance.
  std::string csv = zt::read_text(scene.detections);
  {
    std::string out;
    std::size_t pos = 0;
    for (bool header = true; pos < csv.size(); header = false) {
      std::size_t end = csv.find('\n', pos);
      if (end == std::string::npos) end = csv.size();
      std::string line = csv.substr(pos, end - pos);
      pos = end + 1;
      if (!header && std::atoll(line.c_str()) >= 150) {
        const std::size_t oracle = line.find(",oracle,");
        if (oracle != std::string::npos) line.replace(oracle, 8, ",second,");
      }
      out += line + "\n";
    }
    csv = out;
  }
  const auto detections = (dir.path() / "two-models.detections.csv").string();
  zt::write_text(detections, csv);
  for (const std::optional<std::int64_t> expected : {std::optional<std::int64_t>(4), std::optional<std::int64_t>()}) {
    gt::RunOptions o;
    o.detections_path = detections;
    o.output_track_path = (dir.path() / "out" / "text.track").string();
    o.project_id = "P1";
    o.video_id = "text";
    o.expected_animal_count = expected;
    gt::run_native_school_tracking_from_detections(o);
    gt::SchoolTrackingConfig config;
    config.expected_animal_count = expected;
    const Value doc =
        gt::link_school_detections_to_tracks(gt::load_detections(detections), "P1", "text", "P1/text.track", config);
    std::set<std::string> models;
    bool gaps = false, merged = false, repaired = false;
    for (const auto& e : doc["identities"])
      for (const auto& r : e["track_data"]) {
        if (r.contains("detector_model_id")) models.insert(r["detector_model_id"].get<std::string>());
        gaps = gaps || r["detection"] == "none";
        merged = merged || r.value("merged_body", false);
        repaired = repaired || r.contains("anti_swap_corrected");
        if (r["detection"] != "none") {
          ASSERT_TRUE(r.contains("appearance_0"));
        }
      }
    EXPECT_EQ(models, (std::set<std::string>{"oracle", "second"}));
    EXPECT_TRUE(gaps);
    EXPECT_EQ(merged, expected.has_value());  // bodies are only taken for merged ones against a count
    // The audit the link makes from its rows' measures is the audit of the published rows.
    zorvela::identity_audit::AnalyzeOptions audit;
    audit.expected_animal_count = expected;
    audit.occlusion_distance_px = config.occlusion_distance_px;
    EXPECT_EQ(without_times(zorvela::json::dumps(zorvela::identity_audit::analyze_identity_artifact(doc, audit))),
              without_times(zorvela::json::dumps(doc["nativeIdentityContinuityQc"])));
    EXPECT_TRUE(repaired);
    EXPECT_EQ(without_times(zt::read_text(o.output_track_path)),
              without_times(zorvela::json::dumps(doc, zorvela::json::indented(2, false)) + "\n"))
        << "expected " << (expected ? *expected : 0);
  }
}

// Larvae at rest drift a fraction of a pixel a frame, so the heading between
// two of a larva's detections is the jitter of its centre. Two resting side
// by side, a body width apart, keep their identities through the run entry
// that sizes its gates from their bodies: a heading term taken from that
// jitter would trade them back and forth.
TEST(GroupTrackerLinking, RestingLarvaeSideBySideKeepTheirIdentities) {
  zt::TempDir dir;
  const auto detections = dir.path() / "rest.detections.csv";
  std::string csv = "frame,x,y,w,h,score\n";
  std::uint32_t seed = 7;
  auto jitter = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (double(seed >> 8) / double(1u << 24) - 0.5) * 2.0;  // -1 .. 1 px
  };
  const double ya = 100.0, yb = 110.0;
  for (int f = 1; f <= 240; ++f) {
    const double drift = 0.02 * f;
    for (double y : {ya, yb})
      csv += std::to_string(f) + "," + std::to_string(200.0 + drift + jitter()) + "," + std::to_string(y + jitter()) +
             ",25,5,0.9\n";
  }
  zt::write_text(detections, csv);
  gt::RunOptions o;
  o.detections_path = detections.string();
  o.output_track_path = (dir.path() / "out" / "rest.track").string();
  o.project_id = "P1";
  o.video_id = "rest";
  o.expected_animal_count = 2;
  o.max_assignment_distance_px = 80;
  o.track_buffer_frames = 18;
  o.gates_from_body_length = true;
  o.appearance_weight = 0.34;
  gt::run_native_school_tracking_from_detections(o);
  const Value doc = zorvela::json::load_file(o.output_track_path);
  ASSERT_EQ(doc["identities"].size(), 2u);
  for (const auto& e : doc["identities"]) {
    int upper = 0, lower = 0;
    for (const auto& r : e["track_data"])
      if (r["qc_status"] == "valid") ++(r["y"].get<double>() < 0.5 * (ya + yb) ? upper : lower);
    // The pairwise heading repair may still trade a few rows near the start.
    EXPECT_LE(std::min(upper, lower), (upper + lower) / 20)
        << e["identityId"] << " took " << upper << " rows of one larva and " << lower << " of the other";
  }
}

// Two larvae resting side by side, their centres a little more than a
// third of a length apart, are two bodies at every size: the run entry that
// sizes its distances from the bodies keeps both (at 45 px a fixed 24 px
// near-duplicate distance took them for one), and its gate is the bodies'.
TEST(GroupTrackerLinking, DistancesScaleWithTheBodiesAtEverySize) {
  for (const double length : {20.0, 45.0, 120.0}) {
    zt::TempDir dir;
    const auto detections = dir.path() / "pair.detections.csv";
    const double apart = 0.4 * length, width = 0.25 * length;
    std::string csv = "frame,x,y,w,h,score\n";
    for (int f = 1; f <= 40; ++f)
      for (const double y : {100.0, 100.0 + apart})
        csv += std::to_string(f) + "," + std::to_string(300.0 + 0.05 * f) + "," + std::to_string(y) + "," +
               std::to_string(length) + "," + std::to_string(width) + ",0.9\n";
    zt::write_text(detections, csv);
    gt::RunOptions o;
    o.detections_path = detections.string();
    o.output_track_path = (dir.path() / "pair.track").string();
    o.project_id = "P1";
    o.video_id = "pair";
    o.expected_animal_count = 2;
    o.max_assignment_distance_px = 80;
    o.track_buffer_frames = 18;
    o.gates_from_body_length = true;
    const Value doc = gt::run_native_school_tracking_from_detections(o)["summary"];
    EXPECT_EQ(doc["unassignedDetectionCount"], 0) << length << " px";
    const Value track = zorvela::json::load_file(o.output_track_path);
    EXPECT_DOUBLE_EQ(track["trackingConfig"]["maxAssignmentDistancePx"].get<double>(), 1.6 * length);
  }
}

// A still false body took the second identity before a second larva came
// into view: once the larva has been seen unassigned for a while, an
// identity that has not moved and scores well below it gives itself up to
// the larva. One that scores as well, or one that moves, keeps it.
TEST(GroupTrackerLinking, AStillLowScoringIdentityGivesItselfUpToASteadyBody) {
  struct Case {
    const char* name;
    double false_score, false_speed;  // px a frame
    bool handed_over;
  };
  const Case cases[] = {
      {"still and low", 0.5, 0.0, true}, {"still and as high", 0.9, 0.0, false}, {"moving and low", 0.5, 1.0, false}};
  for (const auto& c : cases) {
    std::vector<gt::Detection> dets;
    auto add = [&](std::int64_t f, double x, double y, double score) {
      gt::Detection d;
      d.frame = f;
      d.x = x;
      d.y = y;
      d.width = 40.0;
      d.height = 10.0;
      d.score = score;
      dets.push_back(d);
    };
    for (std::int64_t f = 1; f <= 100; ++f) {
      const double t = static_cast<double>(f);
      add(f, 100.0 + 2.0 * t, 200.0, 0.9);                                                        // a larva swimming
      add(f, 300.0 + 0.2 * static_cast<double>(f % 2), 50.0 + c.false_speed * t, c.false_score);  // the false body
      if (f > 20) add(f, 400.0 + t, 400.0, 0.9);  // the larva that came last
    }
    gt::SchoolTrackingConfig config;
    config.expected_animal_count = 2;
    const Value doc = gt::link_school_detections_to_tracks(dets, "P1", c.name, std::nullopt, config);
    ASSERT_EQ(doc["identities"].size(), 2u) << c.name;
    std::int64_t on_last = 0, on_false = 0;
    for (const auto& e : doc["identities"])
      for (const auto& r : e["track_data"]) {
        if (r["qc_status"] != "valid" || r["frame"].get<std::int64_t>() <= 50) continue;
        on_last += r["y"].get<double>() == 400.0;
        on_false += r["y"].get<double>() < 190.0;
      }
    EXPECT_EQ(on_last, c.handed_over ? 50 : 0) << c.name;
    EXPECT_EQ(on_false, c.handed_over ? 0 : 50) << c.name;
  }
}

namespace {

// Two fish over a long run, one of them missed now and then: its track's
// text is several times the size the file is flushed ahead by.
std::string long_run_csv() {
  std::string csv = "frame,x,y,w,h,score,appearance_json\n";
  for (int f = 1; f <= 2600; ++f)
    for (int fish = 0; fish < 2; ++fish) {
      if (fish == 1 && f % 97 == 0) continue;
      const double x = 40.0 + 300.0 * fish + 0.05 * f, y = 60.0 + 10.0 * std::sin(0.01 * f + fish);
      csv += std::to_string(f) + "," + zorvela::json::python_float_repr(x) + "," + zorvela::json::python_float_repr(y) +
             ",20,6,0.9,\"[" + (fish ? "0.25,-0.5,0.125" : "-0.75,0.5,0.0625") + "]\"\n";
    }
  return csv;
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

// A long run's identities are made and written in several rounds of rows
// while earlier rounds go to the file and the file is flushed as it grows:
// the published text is the document's own, byte for byte. A write that
// fails part way (the disk full) is reported and keeps the track published
// before, with no working file left beside it.
// The index published with a track is made while its text is written: it
// must be the index an open of the same text builds by reading it (compared
// past the file's own fingerprint), on rows of two models with gaps and
// merged bodies, with a count and without, and on a long run.
TEST(GroupTrackerLinking, TheIndexMadeWhileWritingIsTheOneAnOpenBuilds) {
  zt::TempDir dir;
  const auto scene = sc::make_scene(dir.path(), "index",
                                    {"--fish", "4", "--frames", "300", "--noise", "1.0", "--miss-rate", "0.05",
                                     "--look-alike", "--no-video", "--seed", "188"});
  std::string csv = zt::read_text(scene.detections);
  for (std::size_t at = csv.find(",oracle,", csv.size() / 2); at != std::string::npos; at = csv.find(",oracle,", at))
    csv.replace(at, 8, ",second,");
  zt::write_text(dir / "two-models.csv", csv);
  zt::write_text(dir / "long.csv", long_run_csv());
  struct Case {
    const char* detections;
    std::optional<std::int64_t> count;
  } cases[] = {{"two-models.csv", 4}, {"two-models.csv", std::nullopt}, {"long.csv", 2}};
  // The index's bytes after its head (the magic and the track's fingerprint)
  // and before its closing check of those bytes.
  const auto body = [](const std::filesystem::path& index) {
    const std::string bytes = zt::read_text(index);
    EXPECT_GT(bytes.size(), 56u);
    return bytes.substr(48, bytes.size() - 56);
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.detections) + (c.count ? " counted" : ""));
    gt::RunOptions o;
    o.detections_path = (dir / c.detections).string();
    o.output_track_path = (dir / "out" / "t.track").string();
    o.project_id = "P1";
    o.video_id = "t";
    o.expected_animal_count = c.count;
    o.index_at_bytes = 0;
    gt::run_native_school_tracking_from_detections(o);
    const auto written = zorvela::track_reader::index_path(o.output_track_path);
    ASSERT_TRUE(std::filesystem::exists(written));
    // The same text under another name is indexed by reading it.
    const auto copy = dir / "copy" / (std::to_string(++n) + ".track");
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(o.output_track_path, copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_TRUE(zorvela::track_reader::Track::open(copy).built());
    EXPECT_TRUE(body(written) == body(zorvela::track_reader::index_path(copy)));
    // And this process's opens take the one written.
    EXPECT_FALSE(zorvela::track_reader::Track::open(o.output_track_path).built());
  }
}

TEST(GroupTrackerLinking, LongRunIsPublishedAsTheWholeDocument) {
  zt::TempDir dir;
  zt::write_text(dir / "long.csv", long_run_csv());
  gt::RunOptions o;
  o.detections_path = (dir / "long.csv").string();
  o.output_track_path = (dir / "out" / "long.track").string();
  o.project_id = "P1";
  o.video_id = "long";
  o.expected_animal_count = 2;
  gt::run_native_school_tracking_from_detections(o);
  const std::string text = zt::read_text(dir / "out" / "long.track");
  ASSERT_GT(text.size(), 8u << 20);
  gt::SchoolTrackingConfig config;
  config.expected_animal_count = 2;
  const Value doc = gt::link_school_detections_to_tracks(gt::load_detections(o.detections_path), "P1", "long",
                                                         std::string("P1/long.track"), config);
  EXPECT_TRUE(without_times(text) ==
              without_times(zorvela::json::dumps(doc, zorvela::json::indented(2, false)) + "\n"));
  EXPECT_EQ(doc["identities"][0]["track_data"].size(), 2600u);

  try {
    // Past the first flush ahead, short of the whole text.
    const zt::FileSizeLimit disk(6u << 20);
    gt::run_native_school_tracking_from_detections(o);
    ADD_FAILURE() << "a track was published past a full disk";
  } catch (const zorvela::fs::AtomicWriteError& e) {
    EXPECT_EQ(e.step(), zorvela::fs::AtomicWriteError::Step::Write);
    EXPECT_EQ(e.error_code(), EFBIG);
  }
  EXPECT_TRUE(zt::read_text(dir / "out" / "long.track") == text);
  EXPECT_EQ(names_in(dir / "out"), std::set<std::string>{"long.track"});
}

// The anti-swap's small pieces: the heading over a window of rows, the
// cosine of two headings, and a trade of row suffixes between two tracks.
TEST(GroupTrackerLinking, HeadingsCosinesAndSuffixTrades) {
  auto rows_at = [](std::vector<std::pair<double, double>> points) {
    std::vector<gt::RowPtr> rows;
    for (const auto& [x, y] : points) rows.push_back(std::make_shared<gt::Row>(Value{{"x", x}, {"y", y}}));
    return rows;
  };
  const auto line = rows_at({{10, 10}, {12, 10}, {14, 10}, {16, 10}});
  struct Case {
    std::size_t index;
    int direction;
    std::int64_t window;
    std::optional<gt::Point> expected;
  };
  for (const Case& c : std::vector<Case>{{2, -1, 2, gt::Point{4, 0}},
                                         {2, 1, 2, gt::Point{2, 0}},  // the clamp cut the window
                                         {0, -1, 1, std::nullopt},
                                         {3, 1, 1, std::nullopt},
                                         {1, 1, 0, gt::Point{2, 0}},  // window 0 or less counts as 1
                                         {1, -1, -4, gt::Point{2, 0}},
                                         {1, 0, 3, std::nullopt}}) {
    const auto v = gt::row_vector(line, c.index, c.direction, c.window);
    ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.index << " " << c.direction;
    if (v) {
      EXPECT_EQ(std::pair(v->x, v->y), std::pair(c.expected->x, c.expected->y)) << c.index << " " << c.direction;
    }
  }
  EXPECT_FALSE(gt::row_vector({}, 0, 1, 1));
  // A present null "x" counts as 0, not as its "coord_x".
  const std::vector<gt::RowPtr> nulls{std::make_shared<gt::Row>(Value{{"x", nullptr}, {"coord_x", 50}, {"y", 0}}),
                                      std::make_shared<gt::Row>(Value{{"coord_x", 3}, {"coord_y", 4}})};
  const auto v = gt::row_vector(nulls, 0, 1, 1);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::pair(v->x, v->y), std::pair(3.0, 4.0));

  EXPECT_EQ(gt::cosine(gt::Point{3, 4}, gt::Point{3, 4}), 1.0);
  EXPECT_EQ(gt::cosine(gt::Point{1, 0}, gt::Point{0, 2}), 0.0);
  EXPECT_EQ(gt::cosine(gt::Point{1, 0}, gt::Point{-5, 0}), -1.0);
  EXPECT_EQ(gt::cosine(gt::Point{0, 0}, gt::Point{1, 0}), 0.0);
  EXPECT_EQ(gt::cosine(gt::Point{1e-06, 0}, gt::Point{1, 0}), 1.0);  // a length of exactly 1e-06 counts
  EXPECT_EQ(gt::cosine(std::nullopt, gt::Point{1, 0}), 0.0);

  auto track = [](const std::string& id, int frames) {
    gt::TrackState t;
    t.identity_id = id;
    for (int f = 1; f <= frames; ++f)
      t.rows.push_back(std::make_shared<gt::Row>(Value{{"frame", f}, {"identity_id", id}, {"assignment_cost", f}}));
    t.assignment_costs.assign(static_cast<std::size_t>(frames), 0.5);
    return t;
  };
  gt::TrackState left = track("fish_01", 5), right = track("fish_02", 8);
  const gt::RowPtr moved_first = right.rows[2];
  gt::swap_track_suffixes(left, right, 2, 2, 3);
  ASSERT_EQ(left.rows.size(), 8u);
  ASSERT_EQ(right.rows.size(), 5u);
  EXPECT_EQ(left.rows[2], moved_first);  // the row itself moves, not a copy
  for (std::size_t i = 0; i < left.rows.size(); ++i) {
    const Value row = left.rows[i]->full();
    EXPECT_EQ(row["frame"], static_cast<int>(i) + 1);
    if (i >= 2) {
      for (const char* k : {"identity_id", "track_id", "animal_id"}) EXPECT_EQ(row[k], "fish_01") << i << k;
    }
    EXPECT_EQ(row.contains("anti_swap_corrected"), i == 2) << i;
  }
  EXPECT_EQ(left.rows[2]->full()["anti_swap_boundary_frame"], 3);
  EXPECT_EQ(right.rows[2]->full()["identity_id"], "fish_02");
  EXPECT_EQ(right.rows[2]->full()["anti_swap_corrected"], true);
  EXPECT_FALSE(right.rows[3]->full().contains("anti_swap_corrected"));
  EXPECT_EQ(left.identity_id, "fish_01");
  EXPECT_EQ(left.assignment_costs.size(), 5u);  // the costs describe the track as it was linked
}
