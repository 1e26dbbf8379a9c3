/*
 * Turns multi-animal track documents into reports on how a group moves: spacing, alignment,
 * circling, fragmentation, pair contacts and who is in front. Placed rows are numbered by identity
 * and grouped into frames of two or more, which are measured in two passes, because the cut-offs
 * of the second come from the distances gathered in the first. The frame records then yield state
 * bouts, pair rows and identity rows, and a readiness verdict joins them in the report. The cohort
 * report runs this per file and averages the summaries by group. Both reports can be saved as
 * JSON, CSV and Markdown.
 */
#include "ethology_engine/school.h"
#include "common/write_error.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/csv_writer.h"
#include "base/large_files.h"
#include "base/pyvalue.h"
#include "base/track_reader.h"
#include "common/py_error.h"
#include "common/stats.h"
#include "ethology_engine/motif_detection.h"
#include "ethology_engine/motif_samples.h"
#include "ethology_engine/patterns.h"
#include "ethology_engine/values.h"
#include "record_access.h"
#include "text_form.h"

namespace zorvela::ethology {

using detail::member;
using detail::number_value;
namespace stdfs = std::filesystem;
using json::Value;

// ---------------------------------------------------------------- intake

namespace {

// Nothing, a text or a mapping holds no rows; a number or true cannot be
// walked at all, a TypeError as iterating it is.
void require_list(const Value& list, const char* what) {
  // The falsy test comes first, so null, false and zero pass as an empty list and only a truthy
  // number or true reaches the throw.
  if (!py::truthy(list) || list.is_string() || list.is_object() || list.is_array()) return;
  throw pyerr::type_error(std::string(what) + " must be a list");
}

// Every row of a multi-identity document with its identity id, without
// copying: the row's own identity_id text wins over its entry's id.
template <typename Fn>
void walk_identity_rows(const Value& value, Fn fn) {
  namespace tr = track_reader;
  // A document of another format visits no row at all; social_metrics_with_frames sees this as a
  // row count of zero and answers with a not_applicable report.
  if (!tr::names_multi_identity_format(value)) return;
  require_list(member(value, "identities"), "identities");
  tr::for_each_identity(value, [&](const Value& identity) {
    const std::string id = safe_text(member(identity, "identityId")).value_or("identity");
    const Value& rows = tr::identity_rows(identity);
    require_list(rows, "track_data");
    tr::for_each_row(rows, [&](const Value& row) {
      // The test accepts only a string that safe_text can read, which is what makes the
      // dereference below valid; a row id of another type is passed over in favour of the entry's
      // id.
      const Value* own = tr::identity_member(row, std::span(tr::kRowIdentityKeys).first(1),
                                             [](const Value& v) { return v.is_string() && safe_text(v); });
      fn(row, own ? *safe_text(*own) : id);
    });
  });
}

}  // namespace

// Flattens the document into one list, in document order, with the resolved id written into a copy
// of each row, so the caller's document stays unchanged.
std::vector<Value> multi_identity_rows_from_artifact(const Value& value) {
  std::vector<Value> out;
  walk_identity_rows(value, [&](const Value& row, const std::string& id) {
    Value copy = row;
    copy["identity_id"] = id;
    out.push_back(std::move(copy));
  });
  return out;
}

// The first positive number wins: the request, then the continuity block, then the tracking
// summary, then the observed count. With a request of 0 and a continuity block saying 8, the
// answer is 8. The last step has a floor of 1, so the result is positive even when nothing was
// observed.
std::int64_t school_expected_animal_count(const Value& parsed, const Value& request, std::int64_t observed) {
  const std::int64_t requested = safe_int(member(request, "expectedAnimalCount"), 0);
  if (requested > 0) return requested;
  if (parsed.is_object())
    for (const char* block : {"nativeIdentityContinuityQc", "schoolTrackingSummary"}) {
      const Value& b = member(parsed, block);
      if (!b.is_object()) continue;
      const std::int64_t n = safe_int(member(b, "expectedAnimalCount"), 0);
      if (n > 0) return n;
    }
  return std::max<std::int64_t>(1, observed);
}

// ---------------------------------------------------------------- geometry

double cross(const SchoolPoint& o, const SchoolPoint& a, const SchoolPoint& b) {
  // Twice the signed area of the triangle o, a, b: positive when the path turns counter-clockwise
  // with y pointing up, zero when the points lie on one line. For (0,0), (1,0), (1,1) it is 1.
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Builds the hull as two monotone chains and measures it with the shoelace sum. The points are
// taken by value because they are sorted and thinned here, while the caller still needs its own
// order.
double convex_hull_area(std::vector<SchoolPoint> points) {
  // Both chains need the points from left to right, with y settling equal x. The same order puts
  // duplicates side by side, as std::unique requires.
  std::sort(points.begin(), points.end(),
            [](const SchoolPoint& a, const SchoolPoint& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
  points.erase(std::unique(points.begin(), points.end(),
                           [](const SchoolPoint& a, const SchoolPoint& b) { return a.x == b.x && a.y == b.y; }),
               points.end());
  const std::size_t n = points.size();
  // Fewer than three distinct points enclose nothing, so a frame of two animals has area 0.
  if (n < 3) return 0.0;
  std::vector<SchoolPoint> hull;
  hull.reserve(2 * n);
  // A point is dropped while the turn through it is clockwise or straight; the test with <= 0 also
  // removes points in the middle of an edge.
  for (std::size_t i = 0; i < n; ++i) {  // lower chain
    while (hull.size() >= 2 && cross(hull[hull.size() - 2], hull.back(), points[i]) <= 0) hull.pop_back();
    hull.push_back(points[i]);
  }
  // The rightmost point ends this chain and starts the next, so it is taken off here and pushed
  // again as the first point of the upper chain.
  hull.pop_back();
  const std::size_t lower = hull.size();
  // The walk back from right to left may only pop its own points: the lower + 2 bound keeps the
  // finished lower chain out of reach.
  for (std::size_t i = n; i-- > 0;) {  // upper chain
    while (hull.size() >= lower + 2 && cross(hull[hull.size() - 2], hull.back(), points[i]) <= 0) hull.pop_back();
    hull.push_back(points[i]);
  }
  // The upper chain ends on the leftmost point, which already opens the hull.
  hull.pop_back();
  // Shoelace sum over the closed outline, with the modulo joining the last corner to the first.
  // For (0,0), (2,0), (2,1), (0,1) the terms are 0, 2, 2 and 0, giving an area of 2. Points all on
  // one line leave two corners whose terms cancel to 0.
  double sum = 0.0;
  for (std::size_t i = 0; i < hull.size(); ++i) {
    const SchoolPoint& p = hull[i];
    const SchoolPoint& q = hull[(i + 1) % hull.size()];
    sum += p.x * q.y - q.x * p.y;
  }
  return std::fabs(sum) / 2.0;
}

namespace {

// Flood fill over a link test between positions.
template <typename Linked>
std::int64_t flood_components(std::size_t n, Linked linked) {
  // Groups are joined by chains of links, so two members need not be linked directly: points at 0,
  // 8 and 16 with a limit of 10 form one group although the ends are 16 apart. The link test must
  // give the same answer in both directions for the count to be independent of the starting point.
  if (n == 0) return 0;
  std::vector<char> unassigned(n, 1);
  std::size_t left = n;
  std::vector<std::size_t> stack;
  std::int64_t components = 0;
  // Every start that is still unassigned opens a new group; the left counter ends the scan once
  // all positions belong to one.
  for (std::size_t start = 0; start < n && left > 0; ++start) {
    if (!unassigned[start]) continue;
    ++components;
    // A position is marked when it is pushed, not when it is popped, so it enters the stack once
    // and the work stays at most n * n link tests.
    unassigned[start] = 0, --left;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t current = stack.back();
      stack.pop_back();
      for (std::size_t j = 0; j < n; ++j)
        if (unassigned[j] && linked(current, j)) unassigned[j] = 0, --left, stack.push_back(j);
    }
  }
  return components;
}

}  // namespace

// The limit is inclusive: points exactly threshold_px apart are linked. No points give 0 groups,
// and a lone point gives 1.
std::int64_t school_component_count(std::span<const SchoolPoint> points, double threshold_px) {
  return flood_components(points.size(), [&](std::size_t a, std::size_t b) {
    return std::hypot(points[a].x - points[b].x, points[a].y - points[b].y) <= threshold_px;
  });
}

// Reads the positions from coord_x and coord_y alone, without the x and y fallback that
// social_metrics_with_frames applies, and leaves the counting to the overload on points.
std::int64_t school_component_count(const std::vector<Value>& items, double threshold_px) {
  std::vector<SchoolPoint> points;
  for (const Value& item : items)
    points.push_back({number_value(item.at("coord_x")), number_value(item.at("coord_y"))});
  return school_component_count(points, threshold_px);
}

// ---------------------------------------------------------------- frame metrics

namespace {

// The exactly rounded mean (sum rounded once, then divided).
double mean_of(std::span<const double> values) {
  // The count comes back from exact_sum_of through n. An empty list would divide by zero, so
  // callers test for emptiness before they ask for a mean.
  std::size_t n = 0;
  const double sum = exact_sum_of(
      values, [](double v) { return v; }, [](double) { return true; }, n);
  return sum / static_cast<double>(n);
}

// An empty list gives 0.0 here, so a summary value of 0 can also mean that no frame had the
// metric. The p90 values of the summary and the identity rows use null for that case instead.
double mean6(std::span<const double> values) { return values.empty() ? 0.0 : round_to(mean_of(values), 6); }
double median6(const std::vector<double>& values) { return values.empty() ? 0.0 : round_to(stats::median(values), 6); }

// Writes null for a missing value instead of leaving the key out, so the frame rows all carry the
// same keys and the CSV columns stay the same.
Value opt_value(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

// One placed row. The identity is a position in the shared id list, not the id text, and an empty
// time means that the row had none that could be read.
struct Item {
  std::size_t identity = 0;
  double x = 0.0, y = 0.0;
  std::int64_t num = 0;
  std::optional<double> time;
};

// Pixels per second; speed is the length of (vx, vy) and is stored because the frame loop uses it
// to turn the vector into a unit heading.
struct Velocity {
  double vx = 0.0, vy = 0.0, speed = 0.0;
};

// One analysed frame, already rounded for output. An empty optional means that the frame could not
// supply the metric, for instance polarization when no animal moved. The state points at a string
// literal, so records can be copied freely. The components field counts groups at the close-pair
// threshold, while split uses the wider link distance, so the two may disagree.
struct FrameRecord {
  std::int64_t frame = 0;
  double time_sec = 0.0;
  std::int64_t animal_count = 0, expected = 0;
  double visible = 0.0, cx = 0.0, cy = 0.0;
  std::optional<double> centroid_speed, individual_speed, pair_distance, nearest;
  double gyration = 0.0, hull = 0.0;
  std::optional<double> polarization, milling;
  std::int64_t components = 0;
  bool split = false;  // falls into groups at the shoal's link distance
  std::optional<double> proximity;
  const char* state = "";
};

// The keys are both the field names of the time series preview and the columns of the saved CSV.
// The split flag is not written; it reaches the report only through fragmentedFramePct.
Value frame_record_value(const FrameRecord& r) {
  Value v = Value::object();
  v["frame"] = r.frame;
  v["timeSec"] = r.time_sec;
  v["animalCount"] = r.animal_count;
  v["expectedAnimalCount"] = r.expected;
  v["visibleIdentityFraction"] = r.visible;
  v["centroidX"] = r.cx;
  v["centroidY"] = r.cy;
  v["centroidSpeedPxPerSec"] = opt_value(r.centroid_speed);
  v["meanIndividualSpeedPxPerSec"] = opt_value(r.individual_speed);
  v["meanPairDistancePx"] = opt_value(r.pair_distance);
  v["meanNearestNeighborDistancePx"] = opt_value(r.nearest);
  v["radiusOfGyrationPx"] = r.gyration;
  v["convexHullAreaPx2"] = r.hull;
  v["polarization"] = opt_value(r.polarization);
  v["millingIndex"] = opt_value(r.milling);
  v["componentCount"] = r.components;
  v["proximityPairFraction"] = opt_value(r.proximity);
  v["schoolState"] = r.state;
  return v;
}

// What one pair gathers over the frames it shares. The distances are in ascending frame order, and
// previous holds the last of them, so approach counts how often the pair came closer than at its
// last meeting, even when frames without one of them lie between.
struct PairAccumulator {
  std::size_t left = 0, right = 0;  // left's id sorts first
  std::vector<double> distances;
  std::int64_t proximity = 0, approach = 0;
  std::optional<double> previous;
};

// Visible and center_distances grow with every item of an analysed frame, but speeds only when the
// animal moved, so the two lists can differ in length.
struct IdentityAccumulator {
  std::vector<double> speeds, center_distances;
  std::int64_t leader = 0, visible = 0;
};

// Everything the frame stage hands on.
struct SchoolFrames {
  std::vector<std::string> ids;  // identities in the order of their first item
  std::vector<FrameRecord> records;
  std::vector<PairAccumulator> pairs;
  std::vector<IdentityAccumulator> identities;
  double threshold = 0.0;
  const char* threshold_source = "adaptive_nn_p35";
};

// Pair accumulators by identity pair: a dense table for the usual few
// identities, a hash map beyond.
class PairIndex {
 public:
  // The table for 2048 identities has 4,194,304 slots of 8 bytes, which is 32 MiB; larger counts
  // use the map and pay only for pairs that meet. A slot of -1 means that the pair has no
  // accumulator yet.
  explicit PairIndex(std::size_t n) : n_(n) {
    if (n_ <= 2048) dense_.assign(n_ * n_, -1);
  }
  // Callers must pass the pair in one fixed order, since (a, b) and (b, a) are different slots.
  // The key a * n + b is unique because b is below n: with n = 10, the pair (2, 7) is 27.
  std::int64_t& at(std::size_t a, std::size_t b) {
    if (!dense_.empty()) return dense_[a * n_ + b];
    auto [it, fresh] = sparse_.try_emplace(static_cast<std::uint64_t>(a) * n_ + b, -1);
    return it->second;
  }

 private:
  std::size_t n_;
  std::vector<std::int64_t> dense_;
  std::unordered_map<std::uint64_t, std::int64_t> sparse_;
};

// Measures all frames that hold at least two items. It expects each identity's list sorted by
// frame number, because velocities come from neighbouring entries, while items_in_row_order must
// keep the document's order, which settles ties inside a frame.
SchoolFrames analyze_frames(const std::vector<std::string>& ids, std::vector<std::vector<Item>>& by_identity,
                            const std::vector<Item>& items_in_row_order, std::int64_t expected, const Value& request) {
  SchoolFrames out;
  out.ids = ids;
  const std::size_t id_count = ids.size();
  double fps = safe_float(member(request, "fps"), 30.0).value();
  // A rate of 0 counts as not given. The floor of 1 on the next line also lifts negative rates, so
  // dividing a frame gap by the rate keeps its sign.
  if (fps == 0.0) fps = 30.0;
  const double rate = std::max(1.0, fps);

  // Motion table: per identity, (frame, velocity) in ascending frame order.
  std::vector<std::vector<std::pair<std::int64_t, Velocity>>> velocities(id_count);
  for (std::size_t k = 0; k < id_count; ++k) {
    const auto& list = by_identity[k];
    auto& table = velocities[k];
    // Starts at the second entry: a velocity belongs to the later of two positions, so an
    // identity's first row has none.
    for (std::size_t i = 1; i < list.size(); ++i) {
      const Item& prev = list[i - 1];
      const Item& cur = list[i];
      double dt = cur.time.value_or(0.0) - prev.time.value_or(0.0);
      // When the times do not advance, for instance because both are missing, the frame gap is
      // used: from frame 10 to frame 13 at 30 frames per second gives 0.1 s.
      if (dt <= 0) dt = static_cast<double>(cur.num - prev.num) / rate;
      // Two rows with the same frame number and no time between them would divide by zero, so they
      // yield no velocity.
      if (dt <= 0) continue;
      const double vx = (cur.x - prev.x) / dt, vy = (cur.y - prev.y) / dt;
      const Velocity v{vx, vy, std::hypot(vx, vy)};
      // A repeated frame number replaces its entry, so the numbers in the table stay unique and
      // ascending, as the binary search in velocity_at needs.
      if (!table.empty() && table.back().first == cur.num) table.back().second = v;
      else table.emplace_back(cur.num, v);
    }
  }
  // Returns null when the identity has no velocity for that frame, as for its first row. The
  // pointers stay valid because the tables no longer change from here on.
  auto velocity_at = [&](std::size_t identity, std::int64_t num) -> const Velocity* {
    const auto& table = velocities[identity];
    auto it =
        std::lower_bound(table.begin(), table.end(), num, [](const auto& e, std::int64_t n) { return e.first < n; });
    return it != table.end() && it->first == num ? &it->second : nullptr;
  };

  // Frames in ascending frame number, items in row order.
  std::vector<std::size_t> order(items_in_row_order.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return items_in_row_order[a].num < items_in_row_order[b].num; });
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // [begin, end) into order
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i;
    while (j < order.size() && items_in_row_order[order[j]].num == items_in_row_order[order[i]].num) ++j;
    // A lone animal has no neighbour, pair or group, so such frames are left out of every count
    // and also out of frameCount. In the example above frame 2 is dropped, leaving the ranges [0,
    // 2) and [3, 5).
    if (j - i >= 2) frames.emplace_back(i, j);
    i = j;
  }

  // Nearest neighbour of every item of every frame of two or more, kept for the frames.
  std::vector<double> nearest_all;
  std::vector<std::size_t> nearest_begin;
  std::vector<double> dist;  // one frame's distance matrix
  std::vector<SchoolPoint> pts;
  // Fills the shared pts and dist for one frame and returns its size n; the distance between i and
  // j is at dist[i * n + j]. The next call overwrites both, so only one frame's matrix is in
  // memory, at the price of computing it once per pass.
  auto load_frame = [&](std::size_t f) {
    const auto [b, e] = frames[f];
    const std::size_t n = e - b;
    pts.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      pts[i] = {items_in_row_order[order[b + i]].x, items_in_row_order[order[b + i]].y};
    dist.assign(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        dist[i * n + j] = dist[j * n + i] = std::hypot(pts[i].x - pts[j].x, pts[i].y - pts[j].y);
    return n;
  };
  // First pass: it runs over all frames before any is judged, since the percentiles below are
  // taken over the whole recording.
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::size_t n = load_frame(f);
    // Marks where this frame starts in the flat list, so that the second pass can view its
    // distances without a copy.
    nearest_begin.push_back(nearest_all.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Every frame here has at least two items, so the infinity is replaced by a real distance.
      double best = INFINITY;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) best = std::min(best, dist[i * n + j]);
      nearest_all.push_back(best);
    }
  }
  nearest_begin.push_back(nearest_all.size());

  const auto requested = safe_float(member(request, "proximityThresholdPx"));
  // A positive request overrides the adaptive value but is lifted to at least 1 pixel, so 0.4
  // becomes 1. Without one, the threshold is the 35th percentile of the nearest distances and
  // never below 10 pixels.
  if (requested && *requested > 0) {
    out.threshold = std::max(*requested, 1.0);
    out.threshold_source = "explicit";
  } else {
    out.threshold = std::max(10.0, stats::percentile_weighted_ranks(nearest_all, 35.0, 10.0));
  }
  const double threshold = out.threshold;
  // The quartiles make near and far relative to this recording: the same spacing can be cohesive
  // in one track and dispersed in another.
  const double nearest_low = stats::percentile_weighted_ranks(nearest_all, 25.0, threshold);
  const double nearest_high = stats::percentile_weighted_ranks(nearest_all, 75.0, threshold);
  // Fragmentation links fish within four usual spacings (the median nearest
  // neighbour, about a body length in a shoal, and unchanged by a split into
  // subgroups): at the close-pair threshold, the 35th percentile, most fish
  // are a group of their own, so nearly every frame counted as split.
  const double shoal_link = std::max(threshold, 4.0 * stats::percentile_weighted_ranks(nearest_all, 50.0, threshold));

  // Rank of each id by code point, for the pair keys.
  std::vector<std::size_t> by_text(id_count);
  for (std::size_t i = 0; i < id_count; ++i) by_text[i] = i;
  std::sort(by_text.begin(), by_text.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  std::vector<std::size_t> rank(id_count);
  for (std::size_t r = 0; r < id_count; ++r) rank[by_text[r]] = r;

  PairIndex pair_index(id_count);
  out.identities.resize(id_count);
  out.records.reserve(frames.size());
  // The centroid moves only by the fish's own steps when the same fish are
  // placed in both frames; one dropping in or out would jump it.
  struct Centroid {
    double x, y, time;
    std::vector<std::size_t> placed;  // identities, sorted
  };
  std::optional<Centroid> previous_centroid;
  std::vector<std::size_t> placed;
  std::vector<double> xs, ys, times, radii_sq, pair_distances, ux_list, uy_list, milling_terms, speeds;
  // Second pass, in the same frame and item order as the first; the slices of nearest_all depend
  // on that. Ascending frame order also matters for the pair approach counts and the centroid
  // speed, which both look back at the previous value.
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::size_t n = load_frame(f);
    const std::size_t b = frames[f].first;
    auto item = [&](std::size_t i) -> const Item& { return items_in_row_order[order[b + i]]; };
    FrameRecord r;
    r.frame = item(0).num;
    xs.clear(), ys.clear(), times.clear();
    for (std::size_t i = 0; i < n; ++i) {
      xs.push_back(pts[i].x), ys.push_back(pts[i].y);
      if (item(i).time) times.push_back(*item(i).time);
    }
    const double cx = mean_of(xs), cy = mean_of(ys);
    // Without times the frame number is read at the track's frame rate, as the velocities are.
    const double frame_time = times.empty() ? static_cast<double>(r.frame) / rate : mean_of(times);
    radii_sq.clear();
    std::vector<double>& radii = xs;  // reused: the x values are no longer needed
    for (std::size_t i = 0; i < n; ++i) {
      const double radius = std::hypot(pts[i].x - cx, pts[i].y - cy);
      radii[i] = radius;
      radii_sq.push_back(radius * radius);
    }
    pair_distances.clear();
    std::int64_t close = 0;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        const double d = dist[i * n + j];
        pair_distances.push_back(d);
        if (d <= threshold) ++close;
        std::size_t a = item(i).identity, c = item(j).identity;
        // Puts the id that sorts first on the left, so both row orders of a pair reach the same
        // slot.
        if (rank[c] < rank[a]) std::swap(a, c);
        std::int64_t& slot = pair_index.at(a, c);
        // First meeting of this pair: the slot receives the position its accumulator is about to
        // take in out.pairs.
        if (slot < 0) {
          slot = static_cast<std::int64_t>(out.pairs.size());
          out.pairs.push_back({a, c, {}, 0, 0, std::nullopt});
        }
        // Taken after the push_back above, which may move the vector's storage and would leave an
        // earlier reference dangling.
        PairAccumulator& p = out.pairs[static_cast<std::size_t>(slot)];
        // Copied before p.previous is overwritten with the current distance. On a first meeting it
        // is empty, so the pair cannot count as approaching.
        const auto previous = p.previous;
        p.distances.push_back(d);
        if (d <= threshold) ++p.proximity;
        if (previous && d < *previous) ++p.approach;
        p.previous = d;
      }
    // Views the distances of the first pass; entry i belongs to item i because both passes read
    // the frame through the same order.
    const std::span<const double> nearest(nearest_all.data() + nearest_begin[f], n);

    ux_list.clear(), uy_list.clear(), milling_terms.clear(), speeds.clear();
    double hx_sum = 0.0, hy_sum = 0.0;
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
      const Item& it = item(i);
      IdentityAccumulator& acc = out.identities[it.identity];
      // Counted before the velocity test, so an animal that rests, or has no velocity yet, is
      // still visible and still has a distance to the centre.
      ++acc.visible;
      acc.center_distances.push_back(radii[i]);
      const Velocity* v = velocity_at(it.identity, it.num);
      // A resting animal has no heading, and dividing by its speed would fail. It is therefore
      // left out of polarization, milling, the group heading and the mean speed, which describes
      // only the moving animals.
      if (!v || v->speed <= 1e-09) continue;
      const double ux = v->vx / v->speed, uy = v->vy / v->speed;
      ux_list.push_back(ux), uy_list.push_back(uy);
      speeds.push_back(v->speed);
      acc.speeds.push_back(v->speed);
      moved = true;
      hx_sum += ux, hy_sum += uy;
      const double rx = it.x - cx, ry = it.y - cy, radius = std::hypot(rx, ry);
      // The cross product of the unit radius and the unit heading: 1 or -1 when moving around the
      // centre, 0 when moving straight towards or away from it. An animal on the right heading (0,
      // 1) and one on the left heading (0, -1) both give 1. An animal on the centroid itself has
      // no radius and is skipped.
      if (radius > 1e-09) milling_terms.push_back((rx / radius) * uy - (ry / radius) * ux);
    }
    std::optional<double> polarization, milling, centroid_speed;
    // The length of the mean unit heading: 1 when all point the same way, 0 when two are opposed,
    // and about 0.707 for two at a right angle. One moving animal alone gives 1.
    if (!ux_list.empty()) polarization = std::hypot(mean_of(ux_list), mean_of(uy_list));
    // The sign tells the direction of rotation. It is dropped only after averaging, so animals
    // circling in opposite directions cancel out.
    if (!milling_terms.empty()) milling = std::fabs(mean_of(milling_terms));
    placed.clear();
    for (std::size_t i = 0; i < n; ++i) placed.push_back(item(i).identity);
    // Sorted so that the comparison with the previous frame ignores row order.
    std::sort(placed.begin(), placed.end());
    if (previous_centroid && frame_time > previous_centroid->time && placed == previous_centroid->placed)
      centroid_speed =
          std::hypot(cx - previous_centroid->x, cy - previous_centroid->y) / (frame_time - previous_centroid->time);
    // Updated for every frame, also when no speed could be taken, so the next frame is compared
    // with its direct predecessor. The swap hands over the identity list and leaves the old buffer
    // to be cleared and reused.
    if (!previous_centroid) previous_centroid.emplace();
    previous_centroid->x = cx, previous_centroid->y = cy, previous_centroid->time = frame_time;
    previous_centroid->placed.swap(placed);
    const double heading = std::hypot(hx_sum, hy_sum);
    // When the headings cancel out the group has no front, and the frame counts for no leader. The
    // leader shares can therefore add up to less than 100.
    if (moved && heading > 1e-09) {
      const double hx = hx_sum / heading, hy = hy_sum / heading;
      std::size_t leader = 0;
      double best = -INFINITY;
      for (std::size_t i = 0; i < n; ++i) {
        // The position relative to the centroid, projected on the group heading: the largest value
        // is furthest in front. Resting animals take part too. On a tie the first in row order
        // wins, because the test is strict.
        const double score = (item(i).x - cx) * hx + (item(i).y - cy) * hy;
        if (score > best) best = score, leader = i;
      }
      ++out.identities[item(leader).identity].leader;
    }
    std::optional<double> mean_nearest;
    if (n) mean_nearest = mean_of(nearest);
    // Uses the close-pair threshold and feeds componentCount and the state below; fragmentation is
    // judged separately with shoal_link.
    const std::int64_t components =
        flood_components(n, [&](std::size_t a, std::size_t c) { return dist[a * n + c] <= threshold; });
    const char* state;
    // The order of the tests decides when several hold. With polarization 0.8, milling 0.6 and
    // ordinary spacing the frame is aligned_schooling, because alignment is tested first. If the
    // spacing is above the upper quartile, the same frame becomes milling. When all spacings are
    // equal, both quartiles match and cohesive_cluster wins over dispersed_or_split.
    if (polarization && *polarization >= 0.65 && mean_nearest.value_or(0.0) <= nearest_high)
      state = "aligned_schooling";
    else if (milling && *milling >= 0.55) state = "milling";
    else if (mean_nearest && *mean_nearest <= nearest_low) state = "cohesive_cluster";
    else if (components > 1 || (mean_nearest && *mean_nearest >= nearest_high)) state = "dispersed_or_split";
    else state = "mixed_schooling";
    // The number of distinct pairs: 5 animals make 10, so 3 close pairs give a proximity of 0.3.
    const double possible = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;

    // Rounding happens only here, after the state and the speeds were worked out from the full
    // values.
    r.time_sec = round_to(frame_time, 6);
    r.animal_count = static_cast<std::int64_t>(n);
    r.expected = expected;
    // The share of the expected animals present, capped at 1: 6 of 8 give 0.75 and 10 of 8 give 1.
    r.visible =
        round_to(std::min(1.0, static_cast<double>(n) / static_cast<double>(std::max<std::int64_t>(1, expected))), 6);
    r.cx = round_to(cx, 3);
    r.cy = round_to(cy, 3);
    if (centroid_speed) r.centroid_speed = round_to(*centroid_speed, 3);
    if (!speeds.empty()) r.individual_speed = round_to(mean_of(speeds), 3);
    if (!pair_distances.empty()) r.pair_distance = round_to(mean_of(pair_distances), 3);
    if (mean_nearest) r.nearest = round_to(mean_nearest.value_or(0.0), 3);
    r.gyration = round_to(std::sqrt(mean_of(radii_sq)), 3);
    r.hull = round_to(convex_hull_area(pts), 3);
    if (polarization) r.polarization = round_to(*polarization, 6);
    if (milling) r.milling = round_to(*milling, 6);
    r.components = components;
    // When shoal_link equals the threshold, the groups counted above are already the answer and a
    // second flood fill is spared.
    r.split = shoal_link <= threshold ? components > 1 : flood_components(n, [&](std::size_t a, std::size_t c) {
                                                           return dist[a * n + c] <= shoal_link;
                                                         }) > 1;
    if (possible > 0) r.proximity = round_to(static_cast<double>(close) / possible, 6);
    r.state = state;
    out.records.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------- sequences, pairs, roles

struct SchoolSequences {
  Value distribution = Value::object();
  Value transitions = Value::array();
  Value longest = Value::array();
  std::int64_t transition_total = 0, bout_count = 0;
  Value pair_rows = Value::array();
  Value identity_rows = Value::array();
};

// The floor of 1 turns a total of 0 into 0 percent instead of a division by zero; 3 of 8 give
// 37.5.
double pct(double count, double total) { return round_to(count * 100.0 / std::max(1.0, total), 6); }

// Condenses the frame records into state shares, transitions and bouts, and the accumulators into
// sorted output rows. Neighbouring records count as consecutive even if frames with fewer than two
// animals were dropped between them.
SchoolSequences sequences_of(const SchoolFrames& s) {
  SchoolSequences out;
  const auto& rec = s.records;
  const double frame_count = static_cast<double>(rec.size());
  std::map<std::string, std::int64_t> state_counts;
  for (const FrameRecord& r : rec) ++state_counts[r.state];
  for (const auto& [state, count] : state_counts)
    out.distribution[state] = pct(static_cast<double>(count), frame_count);

  std::map<std::pair<std::string, std::string>, std::int64_t> transitions;
  struct Bout {
    const char* state;
    std::int64_t start_frame, end_frame;
    double start_sec, end_sec, duration;
  };
  std::vector<Bout> bouts;
  std::size_t b = 0;
  // Runs one step past the end so that the last bout is closed too. For the states A, A, B the
  // step i = 2 counts A to B and closes A over records 0 and 1, and the step i = 3 closes B.
  for (std::size_t i = 1; i <= rec.size() && !rec.empty(); ++i) {
    if (i < rec.size()) {
      const std::string p = rec[i - 1].state, c = rec[i].state;
      if (p != c) ++transitions[{p, c}];
      if (c == rec[b].state) continue;
    }
    // The duration runs from the first to the last frame of the bout, so a bout of one frame lasts
    // 0, and a clock running backwards is held at 0.
    bouts.push_back({rec[b].state, rec[b].frame, rec[i - 1].frame, rec[b].time_sec, rec[i - 1].time_sec,
                     round_to(std::max(0.0, rec[i - 1].time_sec - rec[b].time_sec), 6)});
    b = i;
  }
  std::vector<std::pair<std::pair<std::string, std::string>, std::int64_t>> listed(transitions.begin(),
                                                                                   transitions.end());
  // The map supplies the transitions in alphabetical order and the stable sort keeps that order
  // among equal counts, so the output does not vary between runs.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  for (const auto& [pair, count] : listed) {
    out.transitions.push_back(Value::object({{"from", pair.first}, {"to", pair.second}, {"count", count}}));
    out.transition_total += count;
  }
  out.bout_count = static_cast<std::int64_t>(bouts.size());
  std::vector<std::size_t> by_length(bouts.size());
  for (std::size_t i = 0; i < by_length.size(); ++i) by_length[i] = i;
  std::stable_sort(by_length.begin(), by_length.end(),
                   [&](std::size_t x, std::size_t y) { return bouts[x].duration > bouts[y].duration; });
  // Only the 20 longest bouts are listed, with the earlier one first when durations are equal;
  // bout_count still covers all of them.
  for (std::size_t k = 0; k < by_length.size() && k < 20; ++k) {
    const Bout& bt = bouts[by_length[k]];
    Value v = Value::object();
    v["state"] = bt.state;
    v["startFrame"] = bt.start_frame;
    v["endFrame"] = bt.end_frame;
    v["startSec"] = bt.start_sec;
    v["endSec"] = bt.end_sec;
    v["durationSec"] = bt.duration;
    out.longest.push_back(std::move(v));
  }

  // Sort helper for both tables. The key is the negated percentage, so ascending order puts the
  // highest share first, and the id texts settle ties. The pointers refer to the ids of s, which
  // outlives these rows.
  struct Row {
    double key;
    const std::string *left, *right;
    Value value;
  };
  std::vector<Row> pair_rows;
  for (const PairAccumulator& p : s.pairs) {
    // At least 1, since an accumulator is created together with its first distance; the divisions
    // below rely on that.
    const double n = static_cast<double>(p.distances.size());
    Value v = Value::object();
    v["leftIdentityId"] = s.ids[p.left];
    v["rightIdentityId"] = s.ids[p.right];
    v["overlapFrameCount"] = static_cast<std::int64_t>(p.distances.size());
    const double proximity = round_to(static_cast<double>(p.proximity) * 100.0 / n, 6);
    v["meanDistancePx"] = mean6(p.distances);
    v["medianDistancePx"] = median6(p.distances);
    v["p90DistancePx"] = round_to(stats::percentile_weighted_ranks(p.distances, 90.0, 0.0), 6);
    v["proximityFramePct"] = proximity;
    // n distances allow n - 1 comparisons: 10, 8, 9, 7 fall twice in three steps, giving
    // 66.666667. A pair that met once has no step, and the floor of 1 makes it 0.
    v["approachFramePct"] = round_to(static_cast<double>(p.approach) * 100.0 / std::max(1.0, n - 1), 6);
    pair_rows.push_back({-proximity, &s.ids[p.left], &s.ids[p.right], std::move(v)});
  }
  std::stable_sort(pair_rows.begin(), pair_rows.end(), [](const Row& x, const Row& y) {
    if (x.key != y.key) return x.key < y.key;
    if (*x.left != *y.left) return *x.left < *y.left;
    return *x.right < *y.right;
  });
  for (Row& r : pair_rows) out.pair_rows.push_back(std::move(r.value));

  std::vector<Row> identity_rows;
  // Covers all identities with a placed row. One that never shared a frame with another stays in
  // the table with a count of 0 and null means.
  for (std::size_t k = 0; k < s.identities.size(); ++k) {
    const IdentityAccumulator& a = s.identities[k];
    Value v = Value::object();
    v["identityId"] = s.ids[k];
    v["visibleFrameCount"] = a.visible;
    v["coveragePct"] = pct(static_cast<double>(a.visible), frame_count);
    v["meanSpeedPxPerSec"] = a.speeds.empty() ? Value(nullptr) : Value(mean6(a.speeds));
    v["meanDistanceToCentroidPx"] = a.center_distances.empty() ? Value(nullptr) : Value(mean6(a.center_distances));
    const double leader = pct(static_cast<double>(a.leader), frame_count);
    v["leaderFramePct"] = leader;
    identity_rows.push_back({-leader, &s.ids[k], &s.ids[k], std::move(v)});
  }
  std::stable_sort(identity_rows.begin(), identity_rows.end(), [](const Row& x, const Row& y) {
    if (x.key != y.key) return x.key < y.key;
    return *x.left < *y.left;
  });
  for (Row& r : identity_rows) out.identity_rows.push_back(std::move(r.value));
  return out;
}

// Python's str of a path: native separators, no empty or "." parts.
std::string normalized_path_text(const std::string& path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  std::string out;
  std::size_t i = 0;
  // The bound is inclusive, which lets a trailing slash or the last part end the loop; substr at
  // the very end of the text is allowed and yields an empty part. The path "/data//a/./b.json"
  // becomes "/data/a/b.json", while ".." parts are kept.
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    i = j + 1;
  }
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

// A reduced report with zero counts and the reason as its only blocker. The cohort report
// recognises such tracks by the not_applicable status and keeps them out of the groups.
Value not_applicable(const std::string& track_id, const std::string& track_file, const std::string& blocker) {
  Value d = Value::object();
  d["reportVersion"] = BEHAVIOR_SOCIAL_METRICS_VERSION;
  d["createdAt"] = utc_now_iso();
  d["trackId"] = track_id;
  d["trackFile"] = normalized_path_text(track_file);
  d["identityCount"] = 0;
  d["frameCount"] = 0;
  Value readiness = Value::object();
  readiness["status"] = "not_applicable";
  readiness["summary"] = "Social/school metrics require a multi-identity Zorvela track artifact.";
  readiness["blockers"] = Value::array({blocker});
  readiness["warnings"] = Value::array();
  d["readiness"] = std::move(readiness);
  d["summary"] = Value::object();
  d["stateDistributionPct"] = Value::object();
  d["timeSeriesPreview"] = Value::array();
  return d;
}

// Collects one metric over the frames that have it. Frames with an empty value are skipped, so
// means and shares refer to fewer frames than frameCount when some had no such value.
template <typename Get>
std::vector<double> metric_list(const std::vector<FrameRecord>& records, Get get) {
  std::vector<double> out;
  out.reserve(records.size());
  for (const FrameRecord& r : records)
    if (const std::optional<double> v = get(r)) out.push_back(*v);
  return out;
}

}  // namespace

// Builds the single-track report in order: filter the rows, analyse the frames, summarise, judge
// the readiness, then save if asked. An empty parsed means that the file could not be read, and
// read_error then supplies the reason. The frame rows are returned when keep_frames is set or the
// report is saved.
SocialMetrics social_metrics_with_frames(const Value& request, const std::string& track_file,
                                         const std::optional<Value>& parsed, const std::string& read_error,
                                         bool keep_frames) {
  const std::string track_id = safe_text(member(request, "trackId")).value_or(track_file_stem(track_file));
  if (!parsed)
    return {
        not_applicable(track_id, track_file, "Track file could not be read: " + track_file + " (" + read_error + ")."),
        {}};
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::size_t> id_index;
  std::vector<Item> items;
  std::size_t row_count = 0;
  walk_identity_rows(*parsed, [&](const Value& row, const std::string& id) {
    // Counted before the filters: a document with rows but no usable position still gets a full
    // report, blocked for lack of overlapping frames, and not a not_applicable one.
    ++row_count;
    // A gap row of the group tracker holds placeholder zeros, not a position.
    namespace tr = track_reader;
    const tr::RowWords words{tr::word_of(member(row, "qc_status")), tr::word_of(member(row, "coordinate_source")), ""};
    if (!tr::measured(tr::unmeasured_marks(words), tr::rule::kGapRow)) return;
    // The coord_ fields win, with x and y as the fallback; a row lacking either coordinate is
    // dropped.
    const auto x = safe_float(member(row, "coord_x"), safe_float(member(row, "x")));
    const auto y = safe_float(member(row, "coord_y"), safe_float(member(row, "y")));
    if (!x || !y) return;
    // A new id receives the next free number, which equals the position at which it is then
    // pushed, so index and list stay in step.
    auto [it, fresh] = id_index.try_emplace(id, ids.size());
    if (fresh) ids.push_back(id);
    items.push_back({it->second, *x, *y, safe_int(member(row, "num"), 0), safe_float(member(row, "time"))});
  });
  if (row_count == 0) return {not_applicable(track_id, track_file, "No multi-identity rows were found."), {}};
  // Copies the items per identity and sorts the copies by frame number, as analyze_frames
  // requires; items itself must stay in row order.
  std::vector<std::vector<Item>> by_identity(ids.size());
  for (const Item& it : items) by_identity[it.identity].push_back(it);
  for (auto& list : by_identity)
    std::stable_sort(list.begin(), list.end(), [](const Item& a, const Item& b) { return a.num < b.num; });
  // Only identities with at least one placed row count as observed, so an identity made up of gap
  // rows shows up as a difference from the expected count.
  const auto observed = static_cast<std::int64_t>(ids.size());
  const std::int64_t expected = school_expected_animal_count(*parsed, request, observed);

  const SchoolFrames frames = analyze_frames(ids, by_identity, items, expected, request);
  const SchoolSequences seq = sequences_of(frames);
  const auto& rec = frames.records;

  const auto visible = metric_list(rec, [](const FrameRecord& r) { return std::optional<double>(r.visible); });
  const auto nearest = metric_list(rec, [](const FrameRecord& r) { return r.nearest; });
  const auto pair = metric_list(rec, [](const FrameRecord& r) { return r.pair_distance; });
  const auto polarization = metric_list(rec, [](const FrameRecord& r) { return r.polarization; });
  const auto milling = metric_list(rec, [](const FrameRecord& r) { return r.milling; });
  const auto radius = metric_list(rec, [](const FrameRecord& r) { return std::optional<double>(r.gyration); });
  const auto hull = metric_list(rec, [](const FrameRecord& r) { return std::optional<double>(r.hull); });
  const auto split = metric_list(rec, [](const FrameRecord& r) { return std::optional<double>(r.split ? 1.0 : 0.0); });
  const auto centroid_speed = metric_list(rec, [](const FrameRecord& r) { return r.centroid_speed; });
  const auto individual_speed = metric_list(rec, [](const FrameRecord& r) { return r.individual_speed; });
  const auto proximity = metric_list(rec, [](const FrameRecord& r) { return r.proximity; });
  // The share is taken over the frames that have the metric: if 10 of 50 frames have a
  // polarization and 5 of those pass, the result is 50 percent.
  auto share = [](const std::vector<double>& values, auto test) {
    double count = 0;
    for (double v : values) count += test(v) ? 1 : 0;
    return pct(count, static_cast<double>(values.size()));
  };
  auto p90 = [](const std::vector<double>& values) {
    return values.empty() ? Value(nullptr) : Value(round_to(stats::percentile_weighted_ranks(values, 90.0, 0.0), 6));
  };
  const double mean_visible = mean6(visible);

  Value summary = Value::object();
  summary["meanPairDistancePx"] = mean6(pair);
  summary["medianPairDistancePx"] = median6(pair);
  summary["meanNearestNeighborDistancePx"] = mean6(nearest);
  summary["medianNearestNeighborDistancePx"] = median6(nearest);
  summary["p90NearestNeighborDistancePx"] = p90(nearest);
  summary["meanRadiusOfGyrationPx"] = mean6(radius);
  summary["p90RadiusOfGyrationPx"] = p90(radius);
  summary["meanConvexHullAreaPx2"] = mean6(hull);
  summary["meanPolarization"] = mean6(polarization);
  // This limit and the milling limit two lines below repeat those used for the frame states in
  // analyze_frames, so a change belongs in both places. The shares can still exceed the matching
  // state shares, because a state also depends on spacing and on the order of the tests.
  summary["alignedFramePct"] = share(polarization, [](double v) { return v >= 0.65; });
  summary["meanMillingIndex"] = mean6(milling);
  summary["millingFramePct"] = share(milling, [](double v) { return v >= 0.55; });
  summary["meanCentroidSpeedPxPerSec"] = mean6(centroid_speed);
  summary["meanIndividualSpeedPxPerSec"] = mean6(individual_speed);
  summary["meanProximityPairPct"] = round_to(mean6(proximity) * 100.0, 6);
  summary["meanVisibleIdentityFraction"] = mean_visible;
  summary["fragmentedFramePct"] = share(split, [](double v) { return v > 0; });
  summary["schoolStateTransitionCount"] = seq.transition_total;
  summary["schoolStateBoutCount"] = seq.bout_count;

  std::optional<std::string> gate;
  if (parsed->is_object()) {
    const Value& qc = member(*parsed, "nativeIdentityContinuityQc");
    if (qc.is_object() && member(qc, "publicationGate").is_object())
      gate = safe_text(member(member(qc, "publicationGate"), "status"));
  }
  // These three words block the report. The accepted words further down add nothing, any other
  // status adds a warning, and a missing gate is silent.
  const bool gate_blocks = gate && (*gate == "fail" || *gate == "blocked" || *gate == "failed");
  Value blockers = Value::array(), warnings = Value::array();
  if (observed < 2 || rec.empty()) blockers.push_back("Need at least two identities with overlapping frames.");
  if (expected != observed)
    warnings.push_back("Observed " + std::to_string(observed) + " identities, while " + std::to_string(expected) +
                       " were expected.");
  // Without any frame the mean is 0, so this warning then appears next to the blocker above.
  if (mean_visible < 0.8)
    warnings.push_back("Mean simultaneous identity coverage is below 80%; school geometry may be biased.");
  if (rec.size() < 30)
    warnings.push_back("Fewer than 30 overlapping frames are available; state rates are screening-only.");
  if (gate_blocks)
    blockers.push_back("Identity-continuity QC is blocked; interaction roles must not be interpreted yet.");
  else if (gate && *gate != "ready" && *gate != "passed" && *gate != "screening_ready" && *gate != "pass")
    warnings.push_back("Identity-continuity QC status is " + *gate + ".");

  Value qc = Value::object();
  qc["observedIdentityCount"] = observed;
  qc["expectedAnimalCount"] = expected;
  qc["identityCountMatchesExpected"] = observed == expected;
  qc["meanVisibleIdentityFraction"] = mean_visible;
  qc["identityContinuityGateStatus"] = gate ? Value(*gate) : Value(nullptr);
  qc["proximityThresholdSource"] = frames.threshold_source;
  Value readiness = Value::object();
  // Blockers outrank warnings. The status must be set before both lists are moved into readiness
  // below, as it tests whether they are empty.
  readiness["status"] = !blockers.empty() ? "blocked" : !warnings.empty() ? "provisional" : "ready";
  readiness["summary"] =
      "Detailed school geometry, alignment, milling, fragmentation, states and pair interactions were computed.";
  readiness["blockers"] = std::move(blockers);
  readiness["warnings"] = std::move(warnings);
  Value network = Value::object();
  network["pairCount"] = static_cast<std::int64_t>(seq.pair_rows.size());
  network["pairs"] = seq.pair_rows;
  network["identityRoles"] = seq.identity_rows;

  Value report = Value::object();
  report["reportVersion"] = BEHAVIOR_SOCIAL_METRICS_VERSION;
  report["createdAt"] = utc_now_iso();
  report["trackId"] = track_id;
  report["trackFile"] = normalized_path_text(track_file);
  report["identityCount"] = observed;
  report["expectedAnimalCount"] = expected;
  report["frameCount"] = static_cast<std::int64_t>(rec.size());
  report["proximityThresholdPx"] = round_to(frames.threshold, 6);
  report["proximityThresholdSource"] = frames.threshold_source;
  report["summary"] = std::move(summary);
  report["stateDistributionPct"] = seq.distribution;
  report["stateTransitions"] = seq.transitions;
  report["longestStateBouts"] = seq.longest;
  report["interactionNetwork"] = std::move(network);
  report["qc"] = std::move(qc);
  report["readiness"] = std::move(readiness);
  // Rounds up so that the preview spans the whole recording in at most 400 rows: 1000 frames give
  // a step of 3 and 334 rows, while 400 frames give a step of 1 and are all kept.
  const std::size_t step = std::max<std::size_t>(1, (rec.size() + 399) / 400);
  Value preview = Value::array();
  for (std::size_t i = 0; i < rec.size() && preview.size() < 400; i += step)
    preview.push_back(frame_record_value(rec[i]));
  report["timeSeriesPreview"] = std::move(preview);
  report["timeSeriesFrameCount"] = static_cast<std::int64_t>(rec.size());

  SocialMetrics out{std::move(report), {}};
  const auto project = safe_text(member(request, "projectPath"));
  // Saving needs both a project path and a truthy saveReport; either one alone writes nothing.
  const bool save = project && py::truthy(member(request, "saveReport"));
  // The full frame rows can be large, so they are built only when the caller or the CSV needs
  // them.
  if (save || keep_frames) {
    out.frame_rows.reserve(rec.size());
    for (const FrameRecord& r : rec) out.frame_rows.push_back(frame_record_value(r));
  }
  // This also adds the artifact paths to out.report, so it must run before the result is returned.
  if (save) write_social_report_artifacts(out.report, *project, track_id + "-school-behavior", out.frame_rows);
  return out;
}

Value social_metrics_report_from_document(const Value& request, const std::string& track_file,
                                          const std::optional<Value>& parsed, const std::string& read_error) {
  return social_metrics_with_frames(request, track_file, parsed, read_error).report;
}

namespace {

// What the social metrics read of a track document: its format, the
// identities' ids and the row fields below, the expected count and the
// continuity audit's gate. The rest of each row (some 300 fields) is dropped.
bool social_metrics_keep(const std::vector<std::string>& path, std::string_view key) {
  // These are the row fields that social_metrics_with_frames and the identity walk read. A field
  // they read in future must be added here too, otherwise it is dropped while parsing and looks
  // absent.
  static constexpr std::string_view kRowKeys[] = {
      "identity_id", "qc_status", "coordinate_source", "coord_x", "x", "coord_y", "y", "num", "time"};
  // The path holds the levels above the key. An array element takes a level of its own, so the
  // keys of an identity entry are met at depth 2 and those of a row at depth 4.
  switch (path.size()) {
    case 0:
      return key == "format" || key == "identities" || key == "nativeIdentityContinuityQc" ||
             key == "schoolTrackingSummary";
    case 1:
      if (path[0] == "nativeIdentityContinuityQc") return key == "expectedAnimalCount" || key == "publicationGate";
      return path[0] == "schoolTrackingSummary" && key == "expectedAnimalCount";
    case 2:
      if (path[0] == "identities") return key == "identityId" || key == "track_data";
      return path[0] == "nativeIdentityContinuityQc";  // inside publicationGate
    case 4:
      if (path[0] == "identities" && path[2] == "track_data")
        return std::find(std::begin(kRowKeys), std::end(kRowKeys), key) != std::end(kRowKeys);
      return true;
    default: return true;  // inside a kept value
  }
}

}  // namespace

namespace {

// Reads the file with a filter that drops unused fields, then builds the report. With
// refuse_unread a file that cannot be read raises an error; without it, the reason becomes the
// blocker of a not_applicable report. Only reading is covered by this choice: a TypeError from the
// row walk passes through either way.
Value social_metrics_report(const Value& request, bool refuse_unread) {
  const auto track_file = safe_text(member(request, "trackFile"));
  if (!track_file) throw std::invalid_argument("trackFile is required");
  std::optional<Value> parsed;
  std::string error;
  std::error_code ec;
  // The error_code overloads return false instead of throwing, so a path that cannot be inspected
  // ends up with an error text like any other.
  if (!stdfs::is_regular_file(*track_file, ec)) {
    error = stdfs::exists(*track_file, ec) ? "not a file" : "file not found";
  } else {
    track_reader::DocumentReading reading;
    reading.keep = [](const std::vector<std::string>& path, std::string_view key, const Value&) {
      return social_metrics_keep(path, key);
    };
    reading.mark = track_reader::LeadingMark::Skipped;
    reading.whole = [](const std::string& file) { return fs::read_file(file); };
    // Turns reading faults into exceptions, which the catch below reduces to the error text. The
    // NotUtf8 case is handled first and does not touch the parse error pointer.
    reading.fault = [](track_reader::DocumentFault fault, const json::ParseError* e, std::string_view) {
      if (fault == track_reader::DocumentFault::NotUtf8) throw std::runtime_error("not valid UTF-8");
      throw std::runtime_error(std::string("not valid JSON: ") + e->what());
    };
    try {
      parsed = track_reader::read_track_document(*track_file, reading);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (refuse_unread && !error.empty())
    throw std::runtime_error("Track file could not be read: " + *track_file + " (" + error + ").");
  return social_metrics_report_from_document(request, *track_file, parsed, error);
}

}  // namespace

// The lenient form, used by the cohort report so that one unreadable file does not end the whole
// run.
Value build_social_metrics_report(const Value& request) { return social_metrics_report(request, false); }

Value social_metrics_command(const Value& request) { return social_metrics_report(request, true); }

// ---------------------------------------------------------------- saved files

std::string social_report_safe_id(const std::string& report_id) {
  std::string out;
  bool in_run = false;
  for (char ch : report_id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      out.push_back(ch);
      in_run = false;
    } else if (!in_run) {
      out.push_back('-');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of("-_");
  if (first == std::string::npos) return "school-report";
  const auto last = out.find_last_not_of("-_");
  return out.substr(first, last - first + 1);
}

namespace {

std::string markdown_text(const Value& v) { return detail::text_form(v); }

// The text of a member, `fallback` only when the member is absent.
std::string field(const Value& map, const char* key, const std::string& fallback) {
  if (!map.is_object() || !map.contains(key)) return fallback;
  return markdown_text(map.at(key));
}

// The static empty object lets the function return a reference that stays valid, so callers can
// look up members without testing the type first.
const Value& map_or_empty(const Value& v) {
  static const Value empty = Value::object();
  return v.is_object() ? v : empty;
}

}  // namespace

// Chooses the layout by reportVersion: a cohort report lists its groups, and anything else is
// treated as a single-track report. The QC section is shared and appears only when there is a
// blocker or a warning.
std::string social_report_markdown(const Value& report) {
  const Value& readiness = map_or_empty(member(report, "readiness"));
  std::vector<std::string> lines;
  if (member(report, "reportVersion") == BEHAVIOR_SOCIAL_COHORT_VERSION) {
    lines = {"# School behavior cohort report",
             "",
             "- Status: **" + field(readiness, "status", "unknown") + "**",
             "- Project tracks inspected: **" + field(report, "trackCount", "0") + "**",
             "- Multi-animal videos analyzed: **" + field(report, "analyzedTrackCount", "0") + "**",
             "- Groups: **" + field(report, "groupCount", "0") + "**",
             "",
             "## Group summaries",
             ""};
    const Value& groups = member(report, "groups");
    if (groups.is_array())
      for (const Value& g : groups)
        lines.push_back("- **" + field(g, "groupName", "Ungrouped") + "**: " + field(g, "trackCount", "0") +
                        " video(s), polarization " + field(g, "meanPolarization", "n/a") + ", fragmented frames " +
                        field(g, "fragmentedFramePct", "n/a") + "%");
  } else {
    const Value& summary = map_or_empty(member(report, "summary"));
    lines = {"# School behavior report",
             "",
             "- Status: **" + field(readiness, "status", "unknown") + "**",
             "- Identities: **" + field(report, "identityCount", "0") + "**",
             "- Overlapping frames: **" + field(report, "frameCount", "0") + "**",
             "- Mean nearest-neighbor distance: **" + field(summary, "meanNearestNeighborDistancePx", "n/a") + " px**",
             "- Mean polarization: **" + field(summary, "meanPolarization", "n/a") + "**",
             "- Mean milling index: **" + field(summary, "meanMillingIndex", "n/a") + "**",
             "- Fragmented frames: **" + field(summary, "fragmentedFramePct", "n/a") + "%**",
             "",
             "## School states",
             ""};
    const Value& states = member(report, "stateDistributionPct");
    if (states.is_object())
      for (auto it = states.begin(); it != states.end(); ++it) {
        std::string name = it.key();
        // Only the printed name changes: aligned_schooling is shown as "aligned schooling".
        std::replace(name.begin(), name.end(), '_', ' ');
        lines.push_back("- " + name + ": " + markdown_text(it.value()) + "%");
      }
  }
  const Value& blockers = member(readiness, "blockers");
  const Value& warnings = member(readiness, "warnings");
  if (py::truthy(blockers) || py::truthy(warnings)) {
    lines.insert(lines.end(), {"", "## QC", ""});
    if (blockers.is_array())
      for (const Value& b : blockers) lines.push_back("- BLOCKER: " + markdown_text(b));
    if (warnings.is_array())
      for (const Value& w : warnings) lines.push_back("- CAUTION: " + markdown_text(w));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

// The header is the union of the keys of all rows, so rows with different keys still share one
// table. The set sorts them, which makes the columns alphabetical and not in the order the report
// uses.
std::string social_report_csv(const std::vector<Value>& rows) {
  if (rows.empty()) return "\n";
  std::set<std::string> keys;
  for (const Value& r : rows)
    if (r.is_object())
      for (auto it = r.begin(); it != r.end(); ++it) keys.insert(it.key());
  // CR LF as Python's csv module ends lines; a lone empty cell stays bare.
  constexpr csv::Style style{"\r\n", false};
  const std::vector<std::string> columns(keys.begin(), keys.end());
  std::string out = csv::row(columns, style);
  std::vector<std::string> cells(columns.size());
  for (const Value& r : rows) {
    for (std::size_t i = 0; i < columns.size(); ++i) cells[i] = csv_cell_text(member(r, columns[i].c_str()));
    csv::append_row(out, cells, style);
  }
  return out;
}

// Changes the report in place by adding the paths, and returns them as well. The frame_rows become
// the CSV: frames for a single track, group rows for a cohort.
Value write_social_report_artifacts(Value& report, const std::string& project_path, const std::string& report_id,
                                    const std::vector<Value>& frame_rows) {
  const std::string safe = social_report_safe_id(report_id);
  // Inside the project like every other save of the engine: a .zorvela
  // linked elsewhere is refused before anything is written.
  const std::string dir = resolve_project_relative_path(project_path, ".zorvela/reports/school-behavior");
  zorvela::pyerr::make_folders(dir);
  Value artifacts = Value::object();
  artifacts["jsonPath"] = (stdfs::path(dir) / (safe + ".json")).string();
  artifacts["timeSeriesCsvPath"] = (stdfs::path(dir) / (safe + "-timeseries.csv")).string();
  artifacts["markdownPath"] = (stdfs::path(dir) / (safe + ".md")).string();
  // Set before the JSON is written, so the saved report also names its own files.
  report["artifacts"] = artifacts;
  // Each file through a temporary sibling: a failed save leaves the earlier file whole.
  fs::atomic_write(artifacts["jsonPath"].get<std::string>(), json::dumps(report, json::indented(2, false)) + "\n");
  fs::atomic_write(artifacts["timeSeriesCsvPath"].get<std::string>(), social_report_csv(frame_rows));
  fs::atomic_write(artifacts["markdownPath"].get<std::string>(), social_report_markdown(report));
  return artifacts;
}

// ---------------------------------------------------------------- cohort

namespace {

// The summary fields averaged per group. They must match the names written by
// social_metrics_with_frames; a name that is not found there gives null in each group.
constexpr const char* kMetricKeys[] = {"meanNearestNeighborDistancePx",
                                       "meanRadiusOfGyrationPx",
                                       "meanConvexHullAreaPx2",
                                       "meanPolarization",
                                       "alignedFramePct",
                                       "meanMillingIndex",
                                       "millingFramePct",
                                       "meanCentroidSpeedPxPerSec",
                                       "meanIndividualSpeedPxPerSec",
                                       "meanProximityPairPct",
                                       "fragmentedFramePct"};

}  // namespace

// Analyses the files one after another, groups those that passed and gives each track the same
// weight: polarizations of 0.8 from 1000 frames and 0.4 from 50 average to 0.6.
Value build_social_cohort_report(const Value& request) {
  const auto files = request_track_files(request);
  if (files.empty()) throw std::invalid_argument("trackFile or trackFiles is required");
  const auto ids = request_track_ids(request, files);
  // The conditional yields a temporary value, and binding it to a const reference keeps it alive
  // until the function ends.
  const Value& metadata_by_id =
      member(request, "trackMetadataById").is_object() ? member(request, "trackMetadataById") : Value::object();
  // One entry is added per file, so position t means the same track in files, ids and reports;
  // eligible and ready store such positions.
  Value reports = Value::array();
  std::vector<std::size_t> eligible, ready;
  for (std::size_t t = 0; t < files.size(); ++t) {
    const Value& md = member(metadata_by_id, ids[t].c_str());
    const Value metadata = md.is_object() ? md : Value::object();
    Value per_track = Value::object();
    // The per-track request carries no projectPath and no saveReport, so these runs write no files
    // of their own. Without a threshold in the request, each track works out its own.
    per_track["trackFile"] = files[t];
    per_track["trackId"] = ids[t];
    per_track["expectedAnimalCount"] = member(metadata, "expectedAnimalCount");
    per_track["proximityThresholdPx"] = member(request, "proximityThresholdPx");
    Value report = build_social_metrics_report(per_track);
    // This refers into report, so it has to be read before report is moved into the list at the
    // end of the loop.
    const Value& status = member(member(report, "readiness"), "status");
    if (status != "not_applicable") {
      eligible.push_back(t);
      if (status != "blocked") ready.push_back(t);
    }
    reports.push_back(Value::object({{"trackId", ids[t]}, {"metadata", metadata}, {"report", std::move(report)}}));
  }

  std::vector<std::string> group_order;
  std::map<std::string, std::vector<std::size_t>> groups_by_key;
  for (std::size_t t : ready) {
    const Value& md = reports[t]["metadata"];
    // The groupId decides the group, then the groupName, and tracks with neither fall under
    // "ungrouped".
    auto key = safe_text(member(md, "groupId"));
    if (!key) key = safe_text(member(md, "groupName"));
    const std::string k = key.value_or("ungrouped");
    auto& members = groups_by_key[k];
    // An empty member list means that the key is new. The map sorts its keys, so the order of
    // first appearance is kept separately.
    if (members.empty()) group_order.push_back(k);
    members.push_back(t);
  }
  std::vector<Value> groups;
  for (const auto& key : group_order) {
    const auto& members = groups_by_key[key];
    // The first track of the group supplies its labels; later members with other names or roles do
    // not change them.
    const Value& md = reports[members.front()]["metadata"];
    Value row = Value::object();
    row["groupId"] = member(md, "groupId");
    row["groupName"] = py::truthy(member(md, "groupName")) ? member(md, "groupName")
                       : py::truthy(member(md, "groupId")) ? member(md, "groupId")
                                                           : Value("Ungrouped");
    row["groupRole"] = member(md, "groupRole");
    row["trackCount"] = static_cast<std::int64_t>(members.size());
    for (const char* metric : kMetricKeys) {
      // Tracks whose summary has no readable number for this metric are left out of it but still
      // count in trackCount.
      std::vector<double> clean;
      for (std::size_t t : members)
        if (auto v = safe_float(member(member(reports[t]["report"], "summary"), metric))) clean.push_back(*v);
      row[metric] = clean.empty() ? Value(nullptr) : Value(mean6(clean));
      row[std::string("median_") + metric] = clean.empty() ? Value(nullptr) : Value(median6(clean));
    }
    groups.push_back(std::move(row));
  }
  auto name_of = [](const Value& row) {
    const Value& n = row["groupName"];
    return py::truthy(n) ? detail::text_form(n) : std::string();
  };
  // Sorts by the displayed name; groups with equal names keep their order of first appearance.
  std::stable_sort(groups.begin(), groups.end(),
                   [&](const Value& a, const Value& b) { return name_of(a) < name_of(b); });

  Value blockers = Value::array(), warnings = Value::array();
  if (ready.empty()) blockers.push_back("No analyzable multi-identity tracks were found.");
  if (const auto excluded = files.size() - eligible.size(); excluded > 0)
    warnings.push_back(std::to_string(excluded) + " single-identity track(s) were excluded as not applicable.");
  if (const auto failed = eligible.size() - ready.size(); failed > 0)
    warnings.push_back(std::to_string(failed) + " multi-identity track(s) failed school-analysis QC.");
  for (const Value& g : groups)
    if (g["trackCount"].get<std::int64_t>() < 3) {
      warnings.push_back(
          "At least one group has fewer than three analyzable tracks; group estimates are screening-only.");
      // One warning stands for all small groups, so the search ends at the first.
      break;
    }
  Value readiness = Value::object();
  // Warnings give screening_ready here, where a single-track report says provisional.
  readiness["status"] = !blockers.empty() ? "blocked" : !warnings.empty() ? "screening_ready" : "ready";
  readiness["summary"] = "School-behavior metrics were aggregated with each video treated as one analysis unit.";
  readiness["blockers"] = std::move(blockers);
  readiness["warnings"] = std::move(warnings);

  Value report = Value::object();
  report["reportVersion"] = BEHAVIOR_SOCIAL_COHORT_VERSION;
  report["createdAt"] = utc_now_iso();
  report["trackCount"] = static_cast<std::int64_t>(files.size());
  report["eligibleTrackCount"] = static_cast<std::int64_t>(eligible.size());
  report["analyzedTrackCount"] = static_cast<std::int64_t>(ready.size());
  report["groupCount"] = static_cast<std::int64_t>(groups.size());
  // Copied and not moved, because the same groups serve as the CSV rows when the report is saved
  // below.
  report["groups"] = Value(groups);
  report["tracks"] = std::move(reports);
  report["readiness"] = std::move(readiness);
  const auto project = safe_text(member(request, "projectPath"));
  if (project && py::truthy(member(request, "saveReport")))
    write_social_report_artifacts(report, *project, "school-behavior-cohort", groups);
  return report;
}

}  // namespace zorvela::ethology
