// Trades by the bodies themselves: two identities that touched traded back
// where the detector's scores or the boxes' sizes while alone tell them apart.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/cpu_count.h"
#include "base/lanes.h"
#include "link_stages.h"

namespace zorvela::group_tracker {

namespace {

// A body's score (how the detector rates its shape, contrast and size) stays
// within about 0.01 from frame to frame while no other body lies near it,
// and the larvae of one dish differ by several times that; in touch, or
// merged, it tells little. "Alone": no other body's centre within
// kAloneLengths of the median body's length.
constexpr double kAloneLengths = 0.8, kContactLengths = 1.0;
// Touches of one pair this few frames apart are one contact.
constexpr std::int64_t kContactJoinFrames = 5;
// Each side of a contact is judged by up to kLikenessRows alone rows, sought
// no further back than kModelReachFrames and no further on than
// kLikenessReachFrames.
constexpr std::size_t kLikenessRows = 8, kLeastLikenessRows = 2;
constexpr std::int64_t kModelReachFrames = 150, kLikenessReachFrames = 60, kLikenessBreakFrames = 2;
// A trade needs the traded scores to differ by under this share of the kept
// ones' difference, and by this much less.
constexpr double kLikenessRatio = 0.5, kLikenessMargin = 0.02;

}  // namespace

// Each row's frame, place, and its score and size (its box's diagonal,
// which a body's heading changes little) while alone, beside the rows.
struct ScoreSeen {
  std::int64_t frame;
  Point at;
  std::optional<double> alone_score, alone_size;
};
// A pair's contact: from a frame both are seen within a body length to the
// last such frame before they are seen apart for a while, anchored at the
// rows of the last frame they come nearest.
struct ScoreContact {
  std::int64_t from, to, at;
  const Row *left, *right;
};
struct ScoreScene {
  std::vector<std::vector<ScoreSeen>> info;
  std::vector<ScoreContact> contacts;  // by anchor frame
  double body = 0;                     // the median body's length
};

namespace {

// Sorts every track's rows and reads the scene; nothing when no row has a
// size.
// Tracks whose rows are read side by side.
constexpr std::size_t kReadingLanes = 8;

// The rows are read a track at a time side by side (on a school of 16, reading
// them was most of each pass's time); what fails is thrown as reading them in
// turn would throw it: a frame or size first, then a place, by track.
std::optional<ScoreScene> read_score_scene(std::vector<TrackState>& tracks,
                                           const std::vector<std::vector<RowPtr>>& set_aside) {
  static const std::string kW = "w", kH = "h", kScore = "accuracy";
  const std::size_t n = tracks.size();
  struct Read {
    std::vector<double> sizes;
    std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = std::numeric_limits<std::int64_t>::min();
    std::vector<ScoreSeen> seen;
    std::exception_ptr frames_failed, places_failed;
  };
  std::vector<Read> read(n);
  const std::size_t lanes =
      std::clamp<std::size_t>(std::min<std::size_t>(n, std::size_t(hardware_threads())), 1, kReadingLanes);
  auto read_tracks = [&](std::size_t lane) {
    for (std::size_t t = lane; t < n; t += lanes) {
      Read& r = read[t];
      try {
        sort_rows(tracks[t].rows);
        for (const auto& row : tracks[t].rows) {
          const auto w = row_number(*row, kW), h = row_number(*row, kH);
          if (w && h) r.sizes.push_back(std::max(*w, *h));
          const std::int64_t f = frame_of(*row);
          r.first = std::min(r.first, f), r.last = std::max(r.last, f);
        }
      } catch (...) {
        r.frames_failed = std::current_exception();
        continue;
      }
      try {
        r.seen.reserve(tracks[t].rows.size());
        for (const auto& row : tracks[t].rows) {
          const auto w = row_number(*row, kW), h = row_number(*row, kH);
          r.seen.push_back({frame_of(*row), row_point(*row), row_number(*row, kScore),
                            w && h ? std::optional<double>(std::hypot(*w, *h)) : std::nullopt});
        }
      } catch (...) {
        r.places_failed = std::current_exception();
      }
    }
  };
  if (lanes > 1) side_by_side_lanes(lanes, read_tracks);
  else read_tracks(0);
  for (const Read& r : read)
    if (r.frames_failed) std::rethrow_exception(r.frames_failed);
  std::vector<double> sizes;
  std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = std::numeric_limits<std::int64_t>::min();
  for (const Read& r : read) {
    sizes.insert(sizes.end(), r.sizes.begin(), r.sizes.end());
    first = std::min(first, r.first), last = std::max(last, r.last);
  }
  if (sizes.empty() || first > last) return std::nullopt;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  const double body = sizes[sizes.size() / 2];
  if (!(body > 0)) return std::nullopt;
  const double alone_reach = kAloneLengths * body, contact = kContactLengths * body;
  for (const Read& r : read)
    if (r.places_failed) std::rethrow_exception(r.places_failed);

  // Every body seen in each frame, set-aside merged bodies too.
  std::vector<std::vector<Point>> seen(static_cast<std::size_t>(last - first + 1));
  auto slot = [&](std::int64_t f) -> std::vector<Point>& { return seen[static_cast<std::size_t>(f - first)]; };
  for (const Read& r : read)
    for (const ScoreSeen& s : r.seen) slot(s.frame).push_back(s.at);
  for (const auto& rows : set_aside)
    for (const auto& r : rows) {
      const std::int64_t f = frame_of(*r);
      if (f >= first && f <= last) slot(f).push_back(row_point(*r));
    }
  ScoreScene scene;
  scene.body = body;
  auto& info = scene.info;
  info.resize(n);
  auto mark = [&](std::size_t lane) {
    for (std::size_t t = lane; t < n; t += lanes) {
      for (ScoreSeen& s : read[t].seen) {
        std::size_t near = 0;
        for (const Point& p : slot(s.frame)) near += distance(p, s.at) <= alone_reach;
        if (near > 1) s.alone_score.reset(), s.alone_size.reset();  // itself and another
      }
      info[t] = std::move(read[t].seen);
    }
  };
  if (lanes > 1) side_by_side_lanes(lanes, mark);
  else mark(0);
  seen.clear();

  auto& contacts = scene.contacts;
  for (std::size_t a = 0; a < tracks.size(); ++a)
    for (std::size_t b = a + 1; b < tracks.size(); ++b) {
      const auto& sa = info[a];
      const auto& sb = info[b];
      if (sa.empty() || sb.empty() || sa.back().frame < sb.front().frame || sb.back().frame < sa.front().frame)
        continue;  // never seen in one frame
      std::optional<ScoreContact> open;
      double nearest = 0;
      for (std::size_t i = 0, j = 0; i < sa.size() && j < sb.size();) {
        if (sa[i].frame < sb[j].frame) {
          ++i;
          continue;
        }
        if (sb[j].frame < sa[i].frame) {
          ++j;
          continue;
        }
        const std::int64_t f = sa[i].frame;
        const double d = distance(sa[i].at, sb[j].at);
        // Frames either is unseen in (a merge) never end a contact; a few
        // frames apart do not either.
        if (d > contact && open && f - open->to > kContactJoinFrames) contacts.push_back(*open), open.reset();
        if (d <= contact) {
          if (!open) open = ScoreContact{f, f, f, nullptr, nullptr}, nearest = d;
          open->to = f;
          if (d <= nearest)
            nearest = d, open->at = f, open->left = tracks[a].rows[i].get(), open->right = tracks[b].rows[j].get();
        }
        ++i, ++j;
      }
      if (open) contacts.push_back(*open);
    }
  std::stable_sort(contacts.begin(), contacts.end(),
                   [](const ScoreContact& l, const ScoreContact& r) { return l.at < r.at; });
  return scene;
}

// Whether the scores set the identities apart at all: on some footage a
// body's score follows its place (the wall, a curl) more than the fish, and
// the identities' score levels differ by less than one identity's scores
// wander. A trade by score then only moves rows between fish. The levels
// (each identity's mean alone score, of those with kLeastLevelRows) must
// spread, as a standard deviation, at least kLevelSpreadShare times the
// identities' typical mean deviation from their own level. It takes a
// school: of two identities one crossing mixes both levels, so with fewer
// than kLeastLevelIdentities the scores are taken to tell. A body's size
// wanders further from its level than its score, and mostly one way (a
// curled body's box is shorter, as is one cut by the frame's edge), so the
// sizes' levels need spread only kSizeSpreadShare times it.
constexpr std::size_t kLeastLevelRows = 10, kLeastLevelIdentities = 4;
constexpr double kLevelSpreadShare = 0.6, kSizeSpreadShare = 0.42;

using SeenMeasure = std::optional<double> ScoreSeen::*;

bool levels_tell_identities_apart(const ScoreScene& scene, SeenMeasure measure) {
  std::vector<double> levels, wander;
  for (const auto& rows : scene.info) {
    double sum = 0;
    std::size_t n = 0;
    for (const auto& r : rows)
      if (r.*measure) sum += *(r.*measure), ++n;
    if (n < kLeastLevelRows) continue;
    const double level = sum / static_cast<double>(n);
    double off = 0;
    for (const auto& r : rows)
      if (r.*measure) off += std::fabs(*(r.*measure) - level);
    levels.push_back(level);
    wander.push_back(off / static_cast<double>(n));
  }
  if (levels.size() < kLeastLevelIdentities) return true;
  double mean = 0, var = 0;
  for (double l : levels) mean += l;
  mean /= static_cast<double>(levels.size());
  for (double l : levels) var += (l - mean) * (l - mean);
  const double spread = std::sqrt(var / static_cast<double>(levels.size()));
  const auto mid = wander.begin() + static_cast<std::ptrdiff_t>(wander.size() / 2);
  std::nth_element(wander.begin(), mid, wander.end());
  return spread >= (measure == &ScoreSeen::alone_size ? kSizeSpreadShare : kLevelSpreadShare) * *mid;
}

// Keeps the score trades out of a clip whose scores follow the place: on the dish
// validation seeds switches 40 -> 23, rows inside long swaps 2191 -> 727.
bool scores_tell_identities_apart(const ScoreScene& scene) {
  return levels_tell_identities_apart(scene, &ScoreSeen::alone_score);
}

// The first row of a track at or after frame f.
std::size_t seen_from(const std::vector<ScoreSeen>& rows, std::int64_t f) {
  return static_cast<std::size_t>(
      std::lower_bound(rows.begin(), rows.end(), f, [](const ScoreSeen& s, std::int64_t v) { return s.frame < v; }) -
      rows.begin());
}

// Which track holds a contact's row now: earlier trades may have moved it.
std::optional<std::size_t> score_row_holder(const std::vector<TrackState>& tracks, const ScoreScene& scene,
                                            const Row* row, std::int64_t f) {
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const std::size_t k = seen_from(scene.info[t], f);
    if (k < tracks[t].rows.size() && tracks[t].rows[k].get() == row) return t;
  }
  return std::nullopt;
}

// The scene rows of tracks a and b from frame `at` on traded, as their rows were.
void trade_scene_rows(ScoreScene& scene, std::size_t a, std::size_t b, std::int64_t at) {
  auto& info = scene.info;
  const std::size_t ia = seen_from(info[a], at), ib = seen_from(info[b], at);
  std::vector<ScoreSeen> left(info[a].begin(), info[a].begin() + static_cast<std::ptrdiff_t>(ia));
  left.insert(left.end(), info[b].begin() + static_cast<std::ptrdiff_t>(ib), info[b].end());
  info[b].erase(info[b].begin() + static_cast<std::ptrdiff_t>(ib), info[b].end());
  info[b].insert(info[b].end(), info[a].begin() + static_cast<std::ptrdiff_t>(ia), info[a].end());
  info[a] = std::move(left);
}

// Trades the rows of tracks a and b from frame `at` on, and their scene rows with them.
void trade_scored_suffixes(std::vector<TrackState>& tracks, ScoreScene& scene, std::size_t a, std::size_t b,
                           std::int64_t at) {
  swap_track_suffixes(tracks[a], tracks[b], seen_from(scene.info[a], at), seen_from(scene.info[b], at), at);
  trade_scene_rows(scene, a, b, at);
}

// Before a contact's edge: the mean of a track's last kLikenessRows alone
// values, sought no further back than kModelReachFrames.
std::optional<double> level_before(const std::vector<ScoreSeen>& st, std::int64_t edge, SeenMeasure measure) {
  double sum = 0;
  std::size_t n = 0;
  for (auto k = static_cast<std::ptrdiff_t>(seen_from(st, edge)) - 1;
       k >= 0 && n < kLikenessRows && edge - st[k].frame <= kModelReachFrames; --k)
    if (const auto v = st[k].*measure) sum += *v, ++n;
  if (n < kLeastLikenessRows) return std::nullopt;
  return sum / static_cast<double>(n);
}

// After it: the first alone values, up to a break of more than a frame or
// two (a merge, maybe with another body, after which it may be another).
std::optional<double> level_after(const std::vector<ScoreSeen>& st, std::int64_t edge, SeenMeasure measure) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t k = seen_from(st, edge + 1);
       k < st.size() && n < kLikenessRows && st[k].frame - edge <= kLikenessReachFrames; ++k) {
    if (k > 0 && st[k].frame - st[k - 1].frame > kLikenessBreakFrames) break;
    if (const auto v = st[k].*measure) sum += *v, ++n;
  }
  if (n < kLeastLikenessRows) return std::nullopt;
  return sum / static_cast<double>(n);
}

}  // namespace

// Mends two touching larvae that each went on with the other's body, told by the
// scores next to the touch: test TouchingBodiesKeepTheirScores.
Value trade_by_body_likeness(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside) {
  Value corrections = Value::array();
  auto scene = read_score_scene(tracks, set_aside);
  if (!scene || !scores_tell_identities_apart(*scene)) return corrections;
  const auto& info = scene->info;
  // The contacts come in frame order, so the rows before each are as the
  // trades so far left them.
  const SeenMeasure score = &ScoreSeen::alone_score;
  for (const ScoreContact& c : scene->contacts) {
    const auto ha = score_row_holder(tracks, *scene, c.left, c.at),
               hb = score_row_holder(tracks, *scene, c.right, c.at);
    if (!ha || !hb || *ha == *hb) continue;
    const std::size_t a = *ha, b = *hb;
    const auto a_before = level_before(info[a], c.from, score), b_before = level_before(info[b], c.from, score);
    const auto a_after = level_after(info[a], c.to, score), b_after = level_after(info[b], c.to, score);
    if (!a_before || !b_before || !a_after || !b_after) continue;
    const double keep = std::fabs(*a_before - *a_after) + std::fabs(*b_before - *b_after);
    const double swap = std::fabs(*a_before - *b_after) + std::fabs(*b_before - *a_after);
    if (swap >= kLikenessRatio * keep || keep - swap < kLikenessMargin) continue;
    trade_scored_suffixes(tracks, *scene, a, b, c.at);
    corrections.push_back(trade_record(tracks[a], tracks[b], c.at, "body_score_continuity_suffix_swap",
                                       {{"keepDifference", keep}, {"swapDifference", swap}}));
  }
  return corrections;
}

namespace {

// Over the whole clip a larva's score level sorts it from its neighbours
// better than a few rows either side of one touch: a trade at a contact is
// judged by how far each identity's alone rows then lie from its median,
// summed. A trade needs kLeastSideRows alone rows on each side of the
// contact in both tracks, and to bring that sum down by kLevelRowsWorth
// times its mean per row (the detector's own spread, which differs between
// kinds of fish). The levels are read again after each trade, over at most
// kLevelPasses passes.
constexpr std::size_t kLeastSideRows = 5;
constexpr double kLevelRowsWorth = 9.0;
constexpr int kLevelPasses = 4;
// Where the alone values next to the contact cannot tell, a trade needs to
// bring the sum down by this many times its mean per row.
constexpr double kNearTieRowsWorth = 5.0 * kLevelRowsWorth;

// The values' summed distance from their median (reorders them).
double spread_about_median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  const double median = *mid;
  double sum = 0;
  for (double x : values) sum += std::fabs(x - median);
  return sum;
}

// The alone values of track t's rows before index `cut` and of track u's
// from index `from` on, as one identity would hold them: their summed
// distance from their median. `values` is room to work in.
double level_spread(const std::vector<std::vector<ScoreSeen>>& info, SeenMeasure measure, std::size_t t,
                    std::size_t cut, std::size_t u, std::size_t from, std::vector<double>& values) {
  values.clear();
  for (std::size_t k = 0; k < cut; ++k)
    if (const auto v = info[t][k].*measure) values.push_back(*v);
  for (std::size_t k = from; k < info[u].size(); ++k)
    if (const auto v = info[u][k].*measure) values.push_back(*v);
  return spread_about_median(values);
}

// A level trade is refused where each traded join steps over kFarJoinLengths
// of a body while the kept joins together step under kKeptJoinShare of the
// traded ones: both tracks run on smoothly there, and a trade would make
// both identities leap across at once.
constexpr double kFarJoinLengths = 0.85, kKeptJoinShare = 0.25;

// Refuses a level trade that would make both fish leap a body at once: design seeds
// dish 8 IDF1 0.9231 -> 0.9438, larvae 7 0.8291 -> 0.8342.
bool motion_speaks_against_trade(const ScoreScene& scene, std::size_t a, std::size_t ia, std::size_t b,
                                 std::size_t ib) {
  const auto& info = scene.info;
  if (ia == 0 || ib == 0 || ia >= info[a].size() || ib >= info[b].size()) return false;
  const Point &a0 = info[a][ia - 1].at, &a1 = info[a][ia].at, &b0 = info[b][ib - 1].at, &b1 = info[b][ib].at;
  const double traded_a = distance(a0, b1), traded_b = distance(b0, a1);
  const double far = kFarJoinLengths * scene.body;
  return traded_a > far && traded_b > far &&
         distance(a0, a1) + distance(b0, b1) < kKeptJoinShare * (traded_a + traded_b);
}

// One track's measure as the level trades read it at every contact: the
// values a level counts, in row order, how many of them lie before each row,
// and how many rows before each hold the measure at all.
struct TrackLevels {
  std::vector<double> values;
  std::vector<std::size_t> before, present;
  std::optional<double> whole;  // the spread of all its values, once asked for
};

TrackLevels track_levels(const std::vector<ScoreSeen>& rows, SeenMeasure measure) {
  TrackLevels l;
  l.before.reserve(rows.size() + 1);
  l.present.reserve(rows.size() + 1);
  l.before.push_back(0);
  l.present.push_back(0);
  for (const ScoreSeen& r : rows) {
    if (const auto v = r.*measure) l.values.push_back(*v);
    l.before.push_back(l.values.size());
    l.present.push_back(l.present.back() + (r.*measure).has_value());
  }
  return l;
}

// level_spread() over the tracks' levels: the same values in the same order.
double levels_spread(const std::vector<TrackLevels>& levels, std::size_t t, std::size_t cut, std::size_t u,
                     std::size_t from, std::vector<double>& values) {
  const auto& head = levels[t].values;
  const auto& tail = levels[u].values;
  values.assign(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(levels[t].before[cut]));
  values.insert(values.end(), tail.begin() + static_cast<std::ptrdiff_t>(levels[u].before[from]), tail.end());
  return spread_about_median(values);
}

// The level trades of one measure over a scene already read; with
// local_ratio above 0 a trade also needs the alone values next to the
// contact to match across it, traded, under that share of kept.
Value trade_by_level(std::vector<TrackState>& tracks, ScoreScene& scene, SeenMeasure measure, const char* method,
                     double local_ratio) {
  Value corrections = Value::array();
  const auto& info = scene.info;
  // Each contact weighs whole tracks: their values are gathered once, and
  // again only for the two tracks a trade changes. A track kept whole is
  // the same at every contact, so its spread is made once.
  std::vector<TrackLevels> levels;
  levels.reserve(info.size());
  for (const auto& rows : info) levels.push_back(track_levels(rows, measure));
  std::vector<double> values;
  auto spread = [&](std::size_t t, std::size_t cut, std::size_t u, std::size_t from) {
    return levels_spread(levels, t, cut, u, from, values);
  };
  auto whole = [&](std::size_t t) {
    if (!levels[t].whole) levels[t].whole = spread(t, 0, t, 0);
    return *levels[t].whole;
  };
  auto alone_rows = [&](std::size_t t, std::size_t from, std::size_t to) {
    return levels[t].present[to] - levels[t].present[from];
  };
  for (int pass = 0; pass < kLevelPasses; ++pass) {
    bool traded = false;
    for (const ScoreContact& c : scene.contacts) {
      const auto ha = score_row_holder(tracks, scene, c.left, c.at),
                 hb = score_row_holder(tracks, scene, c.right, c.at);
      if (!ha || !hb || *ha == *hb) continue;
      const std::size_t a = *ha, b = *hb;
      const std::size_t ia = seen_from(info[a], c.at), ib = seen_from(info[b], c.at);
      const std::size_t sides[] = {alone_rows(a, 0, ia), alone_rows(a, ia, info[a].size()), alone_rows(b, 0, ib),
                                   alone_rows(b, ib, info[b].size())};
      if (*std::min_element(std::begin(sides), std::end(sides)) < kLeastSideRows) continue;
      const double keep = whole(a) + whole(b);
      const double swap = spread(a, ia, b, ib) + spread(b, ib, a, ia);
      const double per_row = keep / static_cast<double>(sides[0] + sides[1] + sides[2] + sides[3]);
      if (!(per_row > 0) || keep - swap < kLevelRowsWorth * per_row) continue;
      if (motion_speaks_against_trade(scene, a, ia, b, ib)) continue;
      if (local_ratio > 0) {
        // The bodies next to the contact must say so too: a swap made
        // elsewhere, in one of the suffixes, can clear the bar at a contact
        // where nothing changed.
        const auto a_before = level_before(info[a], c.from, measure), b_before = level_before(info[b], c.from, measure);
        const auto a_after = level_after(info[a], c.to, measure), b_after = level_after(info[b], c.to, measure);
        if (!a_before || !b_before || !a_after || !b_after) continue;
        const double near_keep = std::fabs(*a_before - *a_after) + std::fabs(*b_before - *b_after);
        const double near_swap = std::fabs(*a_before - *b_after) + std::fabs(*b_before - *a_after);
        // Both bodies can change together after a contact (both curl, or
        // both reach the wall): both sizes after it then lie beyond both
        // before it, and near it keeping and trading differ alike. Where
        // they do not speak for keeping, a far clearer gain over the clip
        // decides.
        const bool clear_over_clip = near_swap <= near_keep && keep - swap >= kNearTieRowsWorth * per_row;
        if (near_swap >= local_ratio * near_keep && !clear_over_clip) continue;
      }
      trade_scored_suffixes(tracks, scene, a, b, c.at);
      levels[a] = track_levels(info[a], measure);
      levels[b] = track_levels(info[b], measure);
      traded = true;
      corrections.push_back(
          trade_record(tracks[a], tracks[b], c.at, method, {{"keepSpread", keep}, {"swapSpread", swap}}));
    }
    if (!traded) break;
  }
  return corrections;
}

// A trade by headings is denied where it would spread the two identities'
// alone sizes about their medians by kSizeDenialRowsWorth times their mean
// per row more than kept: twice the bar a trade by size must clear.
constexpr double kSizeDenialRowsWorth = 2.0 * kLevelRowsWorth;

}  // namespace

// Refuses a heading trade the sizes clearly deny (larvae resting side by side, a
// head-on bounce): dish tuning seeds IDF1 0.9032 -> 0.9187 on relinking.
bool sizes_speak_against_trade(SizeWitness& sizes, std::vector<TrackState>& tracks, std::size_t a, std::size_t b,
                               std::int64_t f) {
  if (!sizes.read) {
    if (auto scene = read_score_scene(tracks, *sizes.set_aside))
      sizes.scene = std::make_shared<ScoreScene>(std::move(*scene));
    sizes.read = true;
  }
  const SeenMeasure size = &ScoreSeen::alone_size;
  if (!sizes.scene || !levels_tell_identities_apart(*sizes.scene, size)) return false;
  const auto& info = sizes.scene->info;
  std::size_t rows = 0;
  for (const std::size_t t : {a, b})
    for (const auto& r : info[t]) rows += r.alone_size.has_value();
  std::vector<double> values;
  const std::size_t ia = seen_from(info[a], f), ib = seen_from(info[b], f);
  const double keep = level_spread(info, size, a, ia, a, ia, values) + level_spread(info, size, b, ib, b, ib, values);
  const double swap = level_spread(info, size, a, ia, b, ib, values) + level_spread(info, size, b, ib, a, ia, values);
  const double per_row = keep / static_cast<double>(std::max<std::size_t>(1, rows));
  return per_row > 0 && swap - keep >= kSizeDenialRowsWorth * per_row;
}

void sizes_traded(SizeWitness& sizes, std::size_t a, std::size_t b, std::int64_t f) {
  if (sizes.scene) trade_scene_rows(*sizes.scene, a, b, f);
}

// Mends the long swaps the likeness trade leaves, by the clip-wide score levels:
// crowded larvae seeds 13-18 IDF1 0.792 -> 0.846, every seed 3-18 higher.
Value trade_by_body_level(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside) {
  auto scene = read_score_scene(tracks, set_aside);
  if (!scene || !scores_tell_identities_apart(*scene)) return Value::array();
  return trade_by_level(tracks, *scene, &ScoreSeen::alone_score, "body_score_level_suffix_swap", 0.0);
}

// Mends touching larvae whose scores tie, by their alone box sizes: dish validation
// IDF1 0.9130 -> 0.9330 (dish 11 0.9027 -> 0.9627).
Value trade_by_body_size(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside) {
  auto scene = read_score_scene(tracks, set_aside);
  if (!scene || !levels_tell_identities_apart(*scene, &ScoreSeen::alone_size)) return Value::array();
  return trade_by_level(tracks, *scene, &ScoreSeen::alone_size, "body_size_level_suffix_swap", kLikenessRatio);
}

}  // namespace zorvela::group_tracker
