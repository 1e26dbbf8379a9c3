// Stitch candidates, crossings, review targets and identity summaries.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "base/rounding.h"
#include "identity_audit/audit_stages.h"

namespace zorvela::identity_audit {

// Turns identity tracks into audit output: stitch candidates between tracklets, close crossings,
// review targets ranked by priority, and a reliability summary per identity. Stitch costs combine
// gap, predicted distance, direction and appearance, and the direction part runs from 0 for the
// same heading through 0.5 at right angles to 1 for opposite headings. Crossings are found by
// walking the rows of all identities frame by frame. Crossings and stitch candidates are then
// inputs to the review targets, which take the candidates in the order given, so these should
// arrive cheapest first, as the builder here returns them. The summary stands apart and works from
// one identity's rows, its tracklet count and a frame span.
double direction_penalty(const std::optional<Point>& left, const std::optional<Point>& right) {
  if (!left || !right) return 0.0;
  const double ln = std::hypot(left->x, left->y), rn = std::hypot(right->x, right->y);
  // A nearly still track has no usable heading, and dividing by its length would magnify noise or
  // divide by zero. It costs nothing, just like a missing velocity.
  if (ln < 1e-06 || rn < 1e-06) return 0.0;
  double cosine = (left->x * right->x + left->y * right->y) / (ln * rn);
  // Rounding can push the cosine of parallel vectors slightly past 1 or -1. Clamping keeps the
  // penalty within 0 to 1.
  cosine = std::min(1.0, cosine);
  cosine = std::max(-1.0, cosine);
  return (1.0 - cosine) / 2.0;
}

Value StitchCandidate::to_json() const {
  Value o = Value::object();
  o["fromTrackletId"] = from_tracklet_id;
  o["toTrackletId"] = to_tracklet_id;
  o["fromIdentityId"] = from_identity_id;
  o["toIdentityId"] = to_identity_id;
  o["crossIdentity"] = cross_identity;
  o["gapFrames"] = gap_frames;
  o["predictedDistancePx"] = predicted_distance_px;
  o["directionPenalty"] = direction_penalty;
  o["appearancePenalty"] = appearance_penalty;
  o["stitchCost"] = stitch_cost;
  o["stitchConfidence"] = stitch_confidence;
  o["candidateKind"] = cross_identity ? "possible_identity_swap" : "within_identity_gap";
  return o;
}

// Pairs the end of each tracklet with the starts of later ones and returns at most 250 pairs,
// cheapest first. A tracklet may appear in several candidates, since nothing here picks a single
// partner. A gap limit of zero or less yields an empty list.
std::vector<StitchCandidate> build_stitch_candidates(const std::vector<const Tracklet*>& tracklets,
                                                     std::int64_t max_gap_frames, double max_distance_px) {
  std::vector<StitchCandidate> out;
  if (max_gap_frames <= 0) return out;
  // Only tracklets starting within the gap limit after L's end can pair with
  // L; find them by start frame instead of trying every pair, then visit them
  // in list order, which is the order ties are broken by.
  std::vector<std::size_t> by_start(tracklets.size());
  std::iota(by_start.begin(), by_start.end(), 0);
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return tracklets[a]->start_frame < tracklets[b]->start_frame; });
  const double gap_scale = static_cast<double>(std::max<std::int64_t>(1, max_gap_frames));
  std::vector<std::size_t> rights;
  for (std::size_t li = 0; li < tracklets.size(); ++li) {
    const Tracklet& L = *tracklets[li];
    // The prediction starts from the last row's position, so a tracklet that ends without one
    // cannot be the left side. The right side needs a position in its first row in the same way.
    if (L.rows.empty() || !L.rows.back()->xy) continue;
    const Point end = *L.rows.back()->xy;
    const auto left_velocity = velocity_near_end(L.rows, true);
    // The binary search relies on the sort by start frame above. It skips tracklets that start on
    // or before L's last frame, so a gap is at least 1, and 1 means the very next frame.
    auto lo = std::partition_point(by_start.begin(), by_start.end(),
                                   [&](std::size_t i) { return tracklets[i]->start_frame <= L.end_frame; });
    rights.clear();
    for (auto it = lo; it != by_start.end(); ++it) {
      const std::int64_t gap = tracklets[*it]->start_frame - L.end_frame;
      if (gap > max_gap_frames) break;
      rights.push_back(*it);
    }
    std::sort(rights.begin(), rights.end());
    for (std::size_t ri : rights) {
      const Tracklet& R = *tracklets[ri];
      if (R.tracklet_id == L.tracklet_id) continue;
      const std::int64_t gap = R.start_frame - L.end_frame;
      if (R.rows.empty() || !R.rows.front()->xy) continue;
      const Point start = *R.rows.front()->xy;
      const double g = static_cast<double>(gap);
      // Carries the last velocity on through the gap: from (100, 50) moving (2, 0) per frame, a
      // gap of 5 predicts (110, 50). Without a velocity the end point itself is the prediction.
      const Point predicted = left_velocity ? Point{end.x + left_velocity->x * g, end.y + left_velocity->y * g} : end;
      const double dist = distance(predicted, start);
      // The allowed distance grows with the gap, up to double at the longest one. With 100 px and
      // a limit of 30 frames, a gap of 15 reaches 150 px.
      const double reach = max_distance_px * std::max(1.0, 1.0 + g / gap_scale);
      if (dist > reach) continue;
      const double dir = direction_penalty(left_velocity, velocity_near_end(R.rows, false));
      const double app = appearance_distance(*L.rows.back(), *R.rows.front());
      const double gap_term = std::min(1.0, g / gap_scale);
      // The reach can exceed max_distance_px, so the term is capped at 1. The divisor is at least
      // 1, which also avoids dividing by zero when the limit is 0.
      const double distance_term = std::min(1.0, dist / std::max(1.0, max_distance_px));
      // The weights add up to 1. With gap and distance terms of 0.5 and no other penalty the cost
      // is 0.1 + 0.19 = 0.29, which gives a confidence of 1 / 1.29 = 0.7752.
      const double cost = 0.2 * gap_term + 0.38 * distance_term + 0.25 * dir + 0.17 * app;
      StitchCandidate c;
      c.from_tracklet_id = L.tracklet_id;
      c.to_tracklet_id = R.tracklet_id;
      c.from_identity_id = L.identity_id;
      c.to_identity_id = R.identity_id;
      c.cross_identity = L.identity_id != R.identity_id;
      c.gap_frames = gap;
      c.predicted_distance_px = round_half_even(dist, 3);
      c.direction_penalty = round_half_even(dir, 4);
      c.appearance_penalty = round_half_even(app, 4);
      c.stitch_cost = round_half_even(cost, 4);
      c.stitch_confidence = round_half_even(1.0 / (1.0 + cost), 4);
      out.push_back(std::move(c));
    }
  }
  // Compares the rounded costs, so pairs equal to four decimals are ordered by the shorter gap and
  // then by the list order of their tracklets. The sort must come before the cut to 250, or cheap
  // pairs found late would be lost.
  std::stable_sort(out.begin(), out.end(), [](const StitchCandidate& a, const StitchCandidate& b) {
    if (a.stitch_cost != b.stitch_cost) return a.stitch_cost < b.stitch_cost;
    return a.gap_frames < b.gap_frames;
  });
  if (out.size() > 250) out.resize(250);
  return out;
}

std::vector<FramePosition> frame_positions(const ByIdentity& by_identity) {
  std::vector<FramePosition> out;
  each_frame_position(
      by_identity, [&](const std::vector<FramePosition>& frame) { out.insert(out.end(), frame.begin(), frame.end()); });
  return out;
}

// Calls visit once per frame that has rows, in ascending order, with all rows of that frame
// ordered by identity and then by row position. The vector is reused between calls, so a visitor
// must copy what it wants to keep.
void each_frame_position(const ByIdentity& by_identity,
                         const std::function<void(const std::vector<FramePosition>& frame)>& visit) {
  const auto& entries = by_identity.entries;
  const auto in_order = [](const RowList& rows) {
    return std::is_sorted(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->frame < b->frame; });
  };
  std::vector<FramePosition> frame;
  // The merge further down reads each row list from front to back and is correct only if every
  // list is sorted by frame. One unsorted list sends all entries down the full sort instead.
  if (!std::all_of(entries.begin(), entries.end(), [&](const auto& e) { return in_order(e.rows); })) {
    // Rows out of order: every entry sorted at once, as the index is defined.
    std::vector<FramePosition> all;
    for (std::size_t i = 0; i < entries.size(); ++i)
      for (const Row* r : entries[i].rows) all.push_back({r->frame, i, r});
    // Entries were added identity by identity, so a stable sort keeps that order within a frame
    // and matches the order of the merge.
    std::stable_sort(all.begin(), all.end(),
                     [](const FramePosition& a, const FramePosition& b) { return a.frame < b.frame; });
    for (std::size_t begin = 0; begin < all.size();) {
      std::size_t end = begin;
      while (end < all.size() && all[end].frame == all[begin].frame) ++end;
      frame.assign(all.begin() + static_cast<std::ptrdiff_t>(begin), all.begin() + static_cast<std::ptrdiff_t>(end));
      visit(frame);
      begin = end;
    }
    return;
  }
  // Each identity's next frame; the lowest frame first, and of one frame the
  // identities in their order, so entries stand as the index orders them.
  std::vector<std::size_t> next(entries.size(), 0);
  using Head = std::pair<std::int64_t, std::size_t>;
  // std::greater puts the smallest pair on top: lowest frame, then lowest identity index. Rows at
  // frames 1, 3 and 1, 2 come out as frame 1 with both identities, then 2, then 3.
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heads;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].rows.empty()) heads.emplace(entries[i].rows.front()->frame, i);
  while (!heads.empty()) {
    const std::int64_t at = heads.top().first;
    frame.clear();
    while (!heads.empty() && heads.top().first == at) {
      const std::size_t i = heads.top().second;
      heads.pop();
      const RowList& rows = entries[i].rows;
      std::size_t& k = next[i];
      // Takes every row of this identity at the current frame, duplicates included. The head
      // pushed back is therefore at a later frame, and the inner loop ends.
      for (; k < rows.size() && rows[k]->frame == at; ++k) frame.push_back({at, i, rows[k]});
      if (k < rows.size()) heads.emplace(rows[k]->frame, i);
    }
    visit(frame);
  }
}

Value CrossingEvent::to_json() const {
  Value o = Value::object();
  o["frame"] = frame;
  o["identityIds"] = Value::array({left_id, right_id});
  o["distancePx"] = distance_px;
  o["riskFlags"] = risk_flag_names_sorted(flags);
  return o;
}

// Reports each pair of positioned rows in one frame whose distance is at most the limit, the limit
// itself included. The test uses the exact distance and only the stored value is rounded. Work
// grows with the square of the rows in a frame.
std::vector<CrossingEvent> crossing_events(const ByIdentity& by_identity, double occlusion_distance_px) {
  std::vector<CrossingEvent> out;
  each_frame_position(by_identity, [&](const std::vector<FramePosition>& p) {
    const std::size_t end = p.size();
    for (std::size_t i = 0; i < end; ++i) {
      if (!p[i].row->xy) continue;
      for (std::size_t j = i + 1; j < end; ++j) {
        if (!p[j].row->xy) continue;
        const double d = distance(*p[i].row->xy, *p[j].row->xy);
        if (d <= occlusion_distance_px) {
          CrossingEvent e;
          e.frame = p[i].frame;
          e.left_id = by_identity.entries[p[i].identity].id;
          e.right_id = by_identity.entries[p[j].identity].id;
          e.distance_px = round_half_even(d, 3);
          // The event carries the flags of both rows together, so a risk on either side shows up.
          e.flags = p[i].row->flags | p[j].row->flags;
          out.push_back(std::move(e));
        }
      }
    }
  });
  return out;
}

Value ReviewTarget::to_json() const {
  Value o = Value::object();
  o["frame"] = frame;
  o["windowStartFrame"] = window_start;
  o["windowEndFrame"] = window_end;
  o["identityIds"] = identity_ids;
  o["reason"] = reason;
  o["riskFlags"] = risk_flags;
  // Keeps whole-number priorities as integers in the JSON, so 70 is not written as a
  // floating-point value.
  if (priority_is_integer) o["priorityScore"] = static_cast<std::int64_t>(priority);
  else o["priorityScore"] = priority;
  return o;
}

// Gathers targets from flagged rows, crossings and cross-identity stitches, merges those of one
// place, and returns the 200 with the highest priority. The order in which the sources are added
// matters, as it settles ties in both the merge and the final sort.
std::vector<ReviewTarget> review_targets(const ByIdentity& by_identity, const std::vector<CrossingEvent>& events,
                                         const std::vector<StitchCandidate>& candidates, std::int64_t window_frames) {
  // A long session has a target for every row with a risk flag and every
  // crossing, some 150,000 in two hours: each is held as its few numbers
  // (its identities by index) until the 200 kept are written out.
  enum Reason : std::uint8_t { kRiskFlags, kCrossing, kStitch };
  constexpr std::uint32_t kNoId = std::numeric_limits<std::uint32_t>::max();
  struct Held {
    std::int64_t frame;
    double priority;
    std::uint32_t left, right;  // the identities in the target's order; right kNoId for one
    Reason reason;
    std::uint8_t flags;
    bool priority_is_integer;
  };
  // Identities by index: the entries', then any other id a target names.
  std::vector<std::string> other_ids;
  std::unordered_map<std::string, std::uint32_t> other_index;
  // Ids missing from by_identity are numbered after the entries: with 3 entries the first unknown
  // id gets 3, the next 4. id_text reverses this, so both must use the same offset.
  auto id_index = [&](const std::string& id) {
    if (const auto* e = by_identity.find(id)) return static_cast<std::uint32_t>(by_identity.index_of(*e));
    auto [it, added] =
        other_index.try_emplace(id, static_cast<std::uint32_t>(by_identity.entries.size() + other_ids.size()));
    if (added) other_ids.push_back(id);
    return it->second;
  };
  auto id_text = [&](std::uint32_t i) -> const std::string& {
    return i < by_identity.entries.size() ? by_identity.entries[i].id : other_ids[i - by_identity.entries.size()];
  };
  // Targets of one place merge: the first keeps its place, the higher
  // priority its content. A place is the frame, the reason and the sorted ids.
  struct Place {
    std::int64_t frame;
    std::uint32_t low, high;
    Reason reason;
    bool operator==(const Place&) const = default;
  };
  struct PlaceHash {
    std::size_t operator()(const Place& p) const {
      std::size_t h = std::hash<std::int64_t>{}(p.frame);
      h = h * 1000003u ^ p.low;
      h = h * 1000003u ^ p.high;
      return h * 31u ^ p.reason;
    }
  };
  std::vector<Held> merged;
  std::unordered_map<Place, std::size_t, PlaceHash> slot;
  auto add = [&](const Held& t) {
    Place place{t.frame, t.left, t.right, t.reason};
    // Ordering the pair by id text makes (A, B) and (B, A) one place. Only the key is swapped, and
    // the target keeps its own order for output.
    if (t.right != kNoId && id_text(t.right) < id_text(t.left)) std::swap(place.low, place.high);
    auto [it, added] = slot.try_emplace(place, merged.size());
    if (added) merged.push_back(t);
    else if (t.priority > merged[it->second].priority) merged[it->second] = t;
  };
  for (std::size_t i = 0; i < by_identity.entries.size(); ++i) {
    for (const Row* r : by_identity.entries[i].rows) {
      if (!r->flags) continue;
      // Each of the low seven flag bits adds 10 to a base of 50, and the top bit adds nothing
      // here. Two such bits give 70, before the extras for kAntiSwap and kAmbiguous.
      std::int64_t priority =
          10 * static_cast<std::int64_t>(std::popcount(static_cast<std::uint8_t>(r->flags & 0x7F))) + 50;
      if (r->flags & kAntiSwap) priority += 25;
      if (r->flags & kAmbiguous) priority += 15;
      add({r->frame, static_cast<double>(priority), static_cast<std::uint32_t>(i), kNoId, kRiskFlags, r->flags, true});
    }
  }
  for (const auto& ev : events) {
    // 80 - min(30, d): the integer 30 stays when the distance is not below it.
    const bool near = ev.distance_px < 30;
    // A crossing at 12.5 px scores 67.5. From 30 px on it scores a flat 50, marked as an integer.
    add({ev.frame, near ? 80 - ev.distance_px : 50.0, id_index(ev.left_id), id_index(ev.right_id), kCrossing, ev.flags,
         !near});
  }
  // Start frames of the gap-1 tracklets of each identity a stitch points at.
  std::unordered_map<std::string, std::unordered_map<std::string, std::int64_t>> starts;
  // The limit counts candidates looked at, not targets made: within-identity ones among the first
  // 50 use up a place and are then skipped.
  const std::size_t examined = std::min<std::size_t>(50, candidates.size());
  for (std::size_t i = 0; i < examined; ++i) {
    const auto& c = candidates[i];
    if (!c.cross_identity) continue;
    const auto* entry = by_identity.find(c.to_identity_id);
    if (!entry) continue;
    // Caches the split per identity, so several stitches to one identity split its rows only once.
    auto [it, added] = starts.try_emplace(c.to_identity_id);
    if (added)
      for (const auto& t : split_tracklets(entry->id, entry->rows, 1)) it->second.emplace(t.tracklet_id, t.start_frame);
    auto found = it->second.find(c.to_tracklet_id);
    // The target's frame comes from the tracklet found in this split, so a candidate whose
    // tracklet id does not occur in it produces no target.
    if (found == it->second.end()) continue;
    // A confidence of 0.7752 gives 85 * 0.7752 = 65.89 after rounding. No flag bits are stored,
    // since the output for this reason uses a fixed label.
    add({found->second, round_half_even(85 * c.stitch_confidence, 2), id_index(c.from_identity_id),
         id_index(c.to_identity_id), kStitch, 0, false});
  }
  // Releases the map's memory before sorting. Its indexes into merged would be wrong after the
  // sort anyway, so add must not be called from here on.
  std::unordered_map<Place, std::size_t, PlaceHash>().swap(slot);
  std::stable_sort(merged.begin(), merged.end(), [](const Held& a, const Held& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.frame < b.frame;
  });
  if (merged.size() > 200) merged.resize(200);
  std::vector<ReviewTarget> targets;
  targets.reserve(merged.size());
  for (const Held& h : merged) {
    ReviewTarget t;
    t.frame = h.frame;
    // The window stops at frame 0 but is not limited at the end, so it can run past the last frame
    // of the session.
    t.window_start = std::max<std::int64_t>(0, h.frame - window_frames);
    t.window_end = h.frame + window_frames;
    t.identity_ids.push_back(id_text(h.left));
    if (h.right != kNoId) t.identity_ids.push_back(id_text(h.right));
    t.priority = h.priority;
    t.priority_is_integer = h.priority_is_integer;
    switch (h.reason) {
      case kRiskFlags:
        t.reason = "identity_risk_flags";
        t.risk_flags = risk_flag_names(h.flags);
        break;
      case kCrossing:
        t.reason = "close_identity_crossing";
        // A crossing without row flags still gets a label, so its list is never empty.
        t.risk_flags = h.flags ? risk_flag_names_sorted(h.flags) : std::vector<std::string>{"close_crossing"};
        break;
      case kStitch:
        t.reason = "possible_cross_identity_stitch";
        t.risk_flags = {"tracklet_graph_candidate"};
        break;
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

// Builds the counts and a score that starts at 100 and loses points for each kind of trouble. Rows
// should be in frame order, because gaps are measured between neighbours. An empty list returns
// early with zeros and leaves out fields such as firstFrame and meanAssignmentCost.
Value identity_summary(const std::string& identity_id, const RowList& rows, std::size_t tracklet_count,
                       std::pair<std::int64_t, std::int64_t> frame_span) {
  Value o = Value::object();
  o["identityId"] = identity_id;
  if (rows.empty()) {
    o["rowCount"] = 0;
    o["trackletCount"] = 0;
    o["coveragePct"] = 0.0;
    o["reliabilityScore"] = 0.0;
    o["riskFrameCount"] = 0;
    o["gapCount"] = 0;
    o["maxGapFrames"] = 0;
    return o;
  }
  // Both ends of the span count, so 0 to 99 is 100 frames. The minimum of 1 protects the divisions
  // below from an empty or reversed span.
  const std::int64_t expected = std::max<std::int64_t>(1, frame_span.second - frame_span.first + 1);
  std::vector<std::int64_t> frames;
  frames.reserve(rows.size());
  for (const Row* r : rows) frames.push_back(r->frame);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const std::int64_t d = frames[i] - frames[i - 1];
    // Stores the number of missing frames: going from 10 to 14 is a gap of 3. Repeated and
    // consecutive frames add none.
    if (d > 1) gaps.push_back(d - 1);
  }
  std::vector<std::int64_t> risky;
  std::int64_t ambiguous = 0, anti_swap = 0;
  double cost_sum = 0.0;
  std::size_t costs = 0;
  for (const Row* r : rows) {
    if (r->flags) risky.push_back(r->frame);
    if (r->flags & kAmbiguous) ++ambiguous;
    if (r->flags & kAntiSwap) ++anti_swap;
    if (r->assignment_cost) {
      cost_sum += *r->assignment_cost;
      ++costs;
    }
  }
  // Works on its own copy, because sorting and std::unique rearrange the values. Several rows in
  // one frame count once, so duplicates do not raise the coverage.
  auto distinct = [](std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return static_cast<std::int64_t>(std::unique(v.begin(), v.end()) - v.begin());
  };
  const std::int64_t unique = distinct(frames);
  const std::int64_t risk_frames = distinct(std::move(risky));
  const double mean = costs ? cost_sum / static_cast<double>(costs) : 0.0;
  const double coverage = static_cast<double>(unique) * 100.0 / static_cast<double>(expected);
  const auto tracklets = static_cast<std::int64_t>(tracklet_count);

  // Counted events cost as a rate: each counts in full in a session of up to
  // a minute (1800 frames at 30 fps), in a longer one per minute of it, so an
  // equally clean track does not score lower for being longer.
  const double per_minute = std::min(1.0, 1800.0 / static_cast<double>(expected));
  auto rate = [&](std::int64_t count) { return static_cast<double>(count) * per_minute; };
  double reliability = 100.0;
  // Coverage of 92 percent or more costs nothing. At 90 percent the loss is 2 * 0.45 = 0.9 points.
  reliability -= std::max(0.0, 92.0 - coverage) * 0.45;
  reliability -= 3.5 * rate(static_cast<std::int64_t>(gaps.size()));
  // The first tracklet is free, as an unbroken track has one. With 3600 expected frames, 90
  // percent coverage, one gap and two tracklets, the score so far is 100 - 0.9 - 1.75 - 1.5 =
  // 95.85.
  reliability -= rate(std::max<std::int64_t>(0, tracklets - 1)) * 3.0;
  reliability -= std::min(35.0, 1.8 * rate(risk_frames));
  reliability -= std::min(20.0, rate(ambiguous) * 2.2);
  reliability -= rate(anti_swap) * 6.0;
  // Risk frames, ambiguous rows and mean cost each have a ceiling, so none of them can use up the
  // whole score alone. Gaps, extra tracklets and anti-swap rows have none, which is why the result
  // is clamped before output.
  reliability -= std::min(18.0, mean * 14.0);

  o["rowCount"] = static_cast<std::int64_t>(rows.size());
  o["firstFrame"] = *std::min_element(frames.begin(), frames.end());
  o["lastFrame"] = *std::max_element(frames.begin(), frames.end());
  o["trackletCount"] = tracklets;
  o["coveragePct"] = round_half_even(coverage, 2);
  o["gapCount"] = static_cast<std::int64_t>(gaps.size());
  o["maxGapFrames"] = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
  o["riskFrameCount"] = risk_frames;
  o["ambiguousAssignmentCount"] = ambiguous;
  o["antiSwapCorrectionCount"] = anti_swap;
  // Rows without any assignment cost give an empty value here, which keeps "not measured" apart
  // from a true mean of 0. The score treats both as 0.
  o["meanAssignmentCost"] = costs ? Value(round_half_even(mean, 4)) : Value();
  o["reliabilityScore"] = round_half_even(clamp(reliability), 2);
  return o;
}

}  // namespace zorvela::identity_audit
