// The linking run, the document and its publication.
#include "group_tracker/linking.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/float_repr.h"
#include "base/large_files.h"
#include "base/pyvalue.h"
#include "base/track_paths.h"
#include "group_tracker/assignment.h"
#include "group_tracker/detections.h"
#include "identity_audit/audit_stages.h"
#include "identity_audit/identity_audit.h"
#include "lanes.h"

namespace zorvela::group_tracker {

namespace {

namespace stdfs = std::filesystem;

// The members the linking looks up in every row, as texts: a row's search
// for a text compares lengths first, where one for a C string measures it
// again at every member it passes.
const std::string kFrame = "frame", kNum = "num", kOcclusionRisk = "occlusion_risk", kSwapRisk = "swap_risk",
                  kAmbiguity = "identity_ambiguity", kMergedBody = "merged_body", kAssignmentCost = "assignment_cost",
                  kLockActive = "occlusion_lock_active";

// A row's frame: "frame", else "num", else 0, as an integer.
std::int64_t frame_of(const Value& row) {
  auto it = row.find(kFrame);
  if (it == row.end()) it = row.find(kNum);
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float() && std::isfinite(it->get<double>()))
    return static_cast<std::int64_t>(std::trunc(it->get<double>()));
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_string())
    if (auto v = py::parse_int(it->get_ref<const std::string&>())) return *v;
  throw std::invalid_argument("row frame value cannot be read as an integer: " + json::dumps(*it));
}

bool flag(const Value& row, const std::string& key) {
  auto it = row.find(key);
  return it != row.end() && py::truthy(*it);
}

double coordinate(const Value& row, const char* key, const char* fallback) {
  auto it = row.find(key);
  if (it == row.end()) it = row.find(fallback);
  if (it == row.end() || !py::truthy(*it)) return 0.0;
  auto v = py::to_float(*it);
  if (!v) throw std::invalid_argument(std::string("row coordinate cannot be read as a number: ") + key);
  return *v;
}

void sort_rows(std::vector<RowPtr>& rows) {
  const auto by_frame = [](const RowPtr& a, const RowPtr& b) { return frame_of(*a) < frame_of(*b); };
  // Mostly in order already: the anti-swap sorts both tracks of every pair again.
  if (!std::is_sorted(rows.begin(), rows.end(), by_frame)) std::stable_sort(rows.begin(), rows.end(), by_frame);
}

void lock_until(TrackState& t, std::int64_t frame, const SchoolTrackingConfig& config) {
  t.occlusion_locked_until_frame = std::max(t.occlusion_locked_until_frame, frame + config.occlusion_lock_frames);
}

}  // namespace

void mark_frame_risks(const std::vector<TrackState*>& active, std::int64_t frame, const SchoolTrackingConfig& config) {
  std::vector<TrackState*> here;
  for (auto* t : active)
    if (!t->rows.empty() && (t->rows.back()->contains(kFrame) ? frame_of(*t->rows.back()) : -1) == frame)
      here.push_back(t);
  for (std::size_t i = 0; i < here.size(); ++i)
    for (std::size_t j = i + 1; j < here.size(); ++j) {
      TrackState& l = *here[i];
      TrackState& r = *here[j];
      if (distance({l.x, l.y}, {r.x, r.y}) <= config.occlusion_distance_px) {
        l.occlusion_risk_frames.insert(frame);
        r.occlusion_risk_frames.insert(frame);
        lock_until(l, frame, config);
        lock_until(r, frame, config);
        (*l.rows.back())[kOcclusionRisk] = true;
        (*r.rows.back())[kOcclusionRisk] = true;
        (*l.rows.back())[kLockActive] = true;
        (*r.rows.back())[kLockActive] = true;
      }
      if (distance(l.predicted_center(frame + 1), r.predicted_center(frame + 1)) <= config.occlusion_distance_px) {
        l.swap_risk_frames.insert(frame);
        r.swap_risk_frames.insert(frame);
        lock_until(l, frame, config);
        lock_until(r, frame, config);
        (*l.rows.back())[kSwapRisk] = true;
        (*r.rows.back())[kSwapRisk] = true;
      }
    }
}

namespace {

// A track's rows by frame: its frames in order, one row each (of two in a
// frame the last counts), checked against the span a run may have.
struct FrameRows {
  std::vector<std::int64_t> frames;  // in the rows' order
  bool in_order = true;
  std::map<std::int64_t, const RowPtr*> by_frame;  // rows out of order only
  std::int64_t first = 0, last = 0;
};

FrameRows frame_rows(const TrackState& track) {
  FrameRows out;
  // A track's rows come one a frame in frame order: then each frame's row is
  // the next one. Rows out of order, or two in a frame (the last counts), go
  // through a map of the frames.
  out.frames.reserve(track.rows.size());
  for (const auto& r : track.rows) {
    const std::int64_t f = frame_of(*r);
    if (!out.frames.empty() && f <= out.frames.back()) out.in_order = false;
    out.frames.push_back(f);
  }
  if (!out.in_order)
    for (std::size_t i = 0; i < out.frames.size(); ++i) out.by_frame[out.frames[i]] = &track.rows[i];
  out.first = out.in_order ? out.frames.front() : out.by_frame.begin()->first;
  out.last = out.in_order ? out.frames.back() : out.by_frame.rbegin()->first;
  if (static_cast<std::uint64_t>(out.last) - static_cast<std::uint64_t>(out.first) >= std::uint64_t(kMaxFrameSpan))
    throw std::invalid_argument("identity " + track.identity_id + " would span frames " + std::to_string(out.first) +
                                " to " + std::to_string(out.last) +
                                "; a frame number that far off is taken as corrupt");
  return out;
}

// The rows rows_with_explicit_gaps gives other than its gaps' own, in its
// order: the rows the track holds, none of them made anew.
std::vector<const RowPtr*> rows_in_frame_order(const TrackState& track) {
  std::vector<const RowPtr*> out;
  if (track.rows.empty()) return out;
  const FrameRows rows = frame_rows(track);
  out.reserve(track.rows.size());
  if (rows.in_order) {
    for (const auto& r : track.rows) out.push_back(&r);
  } else {
    for (const auto& [frame, row] : rows.by_frame) out.push_back(row);
  }
  return out;
}

}  // namespace

struct ExplicitGaps::Frames : FrameRows {};

ExplicitGaps::ExplicitGaps(const TrackState& track, double fps) : track_(track), fps_(fps) {
  if (track.rows.empty()) return;
  rows_ = std::make_unique<Frames>(Frames{frame_rows(track)});
  next_frame_ = rows_->first;
  // Each provenance member from the first row that gives it: the rows are
  // read once, their own members by one pass and the provenance they share
  // once per run of rows that share it.
  const std::size_t names = DETECTOR_PROVENANCE_FIELDS.size();
  static const std::unordered_map<std::string_view, std::size_t> name_index = [] {
    std::unordered_map<std::string_view, std::size_t> m;
    for (std::size_t i = 0; i < DETECTOR_PROVENANCE_FIELDS.size(); ++i) m.emplace(DETECTOR_PROVENANCE_FIELDS[i], i);
    return m;
  }();
  // A row's own members are mostly not provenance, and some provenance is
  // in no row, so every member of every row is tried: a name whose length
  // and last letter no field has is passed over without its hash.
  constexpr std::size_t kLengths = 64;
  auto signature = [](std::string_view name) {
    return std::min(name.size(), kLengths - 1) * 128 + (name.empty() ? 0 : std::size_t(name.back() & 127));
  };
  static const std::vector<char> may_be_field = [&] {
    std::vector<char> table(kLengths * 128, 0);
    for (const auto& f : DETECTOR_PROVENANCE_FIELDS) table[signature(f)] = 1;
    return table;
  }();
  auto given = [](const Value* v) {
    return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty());
  };
  std::vector<const Value*> found(names, nullptr), own(names), shared(names, nullptr);
  std::vector<char> has_own(names);
  const Value* shared_of = nullptr;
  std::size_t missing = names;
  for (const auto& r : track.rows) {
    if (missing == 0) break;
    std::fill(has_own.begin(), has_own.end(), 0);
    if (r->is_object())
      for (auto it = r->begin(); it != r->end(); ++it) {
        if (!may_be_field[signature(it.key())]) continue;
        auto at = name_index.find(std::string_view(it.key()));
        if (at != name_index.end() && !has_own[at->second]) has_own[at->second] = 1, own[at->second] = &it.value();
      }
    if (r->provenance && r->provenance.get() != shared_of) {
      shared_of = r->provenance.get();
      for (std::size_t i = 0; i < names; ++i) {
        auto p = r->provenance->find(DETECTOR_PROVENANCE_FIELDS[i]);
        shared[i] = p == r->provenance->end() ? nullptr : &*p;
      }
    }
    for (std::size_t i = 0; i < names; ++i) {
      if (found[i]) continue;
      const Value* v = has_own[i] ? own[i] : r->provenance ? shared[i] : nullptr;
      if (given(v)) found[i] = v, --missing;
    }
  }
  for (std::size_t i = 0; i < names; ++i)
    if (found[i]) carried_[DETECTOR_PROVENANCE_FIELDS[i]] = *found[i];
  carried_["detector_validated_scope"] = MULTI_FISH_VALIDATION_SCOPE;
  carried_["detector_validation_warning_code"] = MULTI_FISH_VALIDATION_WARNING;
}

ExplicitGaps::~ExplicitGaps() = default;

std::size_t ExplicitGaps::size() const { return rows_ ? static_cast<std::size_t>(rows_->last - rows_->first + 1) : 0; }

void ExplicitGaps::next(std::size_t count, std::vector<RowPtr>& out) {
  if (!rows_) return;
  const FrameRows& rows = *rows_;
  for (; count > 0 && next_frame_ <= rows.last; --count) {
    const std::int64_t f = next_frame_++;
    const RowPtr* row = nullptr;
    if (rows.in_order) {
      if (next_row_ < rows.frames.size() && rows.frames[next_row_] == f) row = &track_.rows[next_row_++];
    } else if (auto found = rows.by_frame.find(f); found != rows.by_frame.end()) {
      row = found->second;
    }
    if (row) {
      out.push_back(*row);
      continue;
    }
    Value g = Value::object();
    g["num"] = f;
    g["frame"] = f;
    g["time"] = static_cast<double>(f) / (fps_ > 1e-06 ? fps_ : 1e-06);
    g["x"] = 0.0;
    g["y"] = 0.0;
    g["coord_x"] = 0.0;
    g["coord_y"] = 0.0;
    for (const char* k : {"raw_x", "raw_y", "analysis_x", "analysis_y", "display_x", "display_y"}) g[k] = nullptr;
    g["coordinate_source"] = "missing";
    g["measurement_contract"] = "zorvela-track-measure-v2";
    g["filter_version"] = "none_identity_linker_uses_raw_centroids";
    g["qc_status"] = "missing";
    g["qc_reasons"] = "no_identity_assignment";
    g["qc_suspect"] = false;
    g["kinematics_valid"] = false;
    g["accuracy"] = 0.0;
    g["detector_confidence"] = nullptr;
    g["classifier_confidence"] = nullptr;
    g["combined_confidence"] = nullptr;
    g["detection"] = "none";
    g["identity_id"] = track_.identity_id;
    g["track_id"] = track_.identity_id;
    g["animal_id"] = track_.identity_id;
    g["identity_source_tool"] = "zorvela_native_school_tracker";
    g["assignment_solver"] = ASSIGNMENT_SOLVER;
    g["identity_ambiguity"] = false;
    g["occlusion_risk"] = false;
    g["swap_risk"] = false;
    g["tail_points_semantics"] = "none";
    g["source_tracker"] = "zorvela_native_school_tracker";
    for (auto it = carried_.begin(); it != carried_.end(); ++it) g[it.key()] = it.value();
    out.push_back(std::make_shared<Row>(std::move(g)));
  }
}

std::vector<RowPtr> rows_with_explicit_gaps(const TrackState& track, double fps) {
  ExplicitGaps gaps(track, fps);
  std::vector<RowPtr> out;
  out.reserve(gaps.size());
  gaps.next(gaps.size(), out);
  return out;
}

Value qc_for_track(const TrackState& track) {
  std::vector<double> costs;
  std::vector<std::int64_t> frames;
  std::set<std::int64_t> occlusion, swap;
  std::int64_t ambiguous = 0;
  for (const auto& r : track.rows) {
    auto it = r->find(kAssignmentCost);
    double c = 0.0;
    if (it != r->end() && py::truthy(*it)) {
      auto v = py::to_float(*it);
      if (!v) throw std::invalid_argument("row assignment_cost cannot be read as a number");
      c = *v;
    }
    costs.push_back(c);
    if (!r->contains(kFrame)) throw std::out_of_range("row without a frame");
    const std::int64_t f = frame_of(*r);
    frames.push_back(f);
    if (flag(*r, kOcclusionRisk)) occlusion.insert(f);
    if (flag(*r, kSwapRisk) || flag(*r, kAmbiguity)) swap.insert(f);
    if (flag(*r, kAmbiguity)) ++ambiguous;
  }
  if (costs.empty()) costs.push_back(0.0);
  double sum = 0.0;
  for (double c : costs) sum += c;
  Value q = Value::object();
  q["identityId"] = track.identity_id;
  q["rowCount"] = static_cast<std::int64_t>(track.rows.size());
  q["firstFrame"] = frames.empty() ? Value() : Value(*std::min_element(frames.begin(), frames.end()));
  q["lastFrame"] = frames.empty() ? Value() : Value(*std::max_element(frames.begin(), frames.end()));
  q["meanAssignmentCost"] = sum / static_cast<double>(costs.size());
  q["maxAssignmentCost"] = *std::max_element(costs.begin(), costs.end());
  q["occlusionRiskFrames"] = std::vector<std::int64_t>(occlusion.begin(), occlusion.end());
  q["swapRiskFrames"] = std::vector<std::int64_t>(swap.begin(), swap.end());
  q["ambiguousAssignmentFrameCount"] = ambiguous;
  return q;
}

std::optional<std::string> primary_identity_id(const std::vector<TrackState>& tracks) {
  const TrackState* best = nullptr;
  for (const auto& t : tracks)
    if (!best || t.rows.size() > best->rows.size() ||
        (t.rows.size() == best->rows.size() && t.started_frame < best->started_frame))
      best = &t;
  if (!best) return std::nullopt;
  return best->identity_id;
}

std::optional<Point> row_vector(const std::vector<RowPtr>& rows, std::size_t index, int direction,
                                std::int64_t window) {
  if (rows.empty()) return std::nullopt;
  std::int64_t other = static_cast<std::int64_t>(index) + direction * std::max<std::int64_t>(1, window);
  other = std::min<std::int64_t>(other, static_cast<std::int64_t>(rows.size()) - 1);
  other = std::max<std::int64_t>(other, 0);
  if (other == static_cast<std::int64_t>(index)) return std::nullopt;
  const Value& a = *rows[index];
  const Value& b = *rows[static_cast<std::size_t>(other)];
  const double ax = coordinate(a, "x", "coord_x"), ay = coordinate(a, "y", "coord_y");
  const double bx = coordinate(b, "x", "coord_x"), by = coordinate(b, "y", "coord_y");
  if (direction < 0) return Point{ax - bx, ay - by};
  return Point{bx - ax, by - ay};
}

double cosine(const std::optional<Point>& a, const std::optional<Point>& b) {
  if (!a || !b) return 0.0;
  const double an = std::sqrt(a->x * a->x + a->y * a->y), bn = std::sqrt(b->x * b->x + b->y * b->y);
  if (an < 1e-06 || bn < 1e-06) return 0.0;
  return std::max(-1.0, std::min(1.0, (a->x * b->x + a->y * b->y) / (an * bn)));
}

void set_row_identity(Value& row, const std::string& identity_id) {
  row["identity_id"] = identity_id;
  row["track_id"] = identity_id;
  row["animal_id"] = identity_id;
}

void swap_track_suffixes(TrackState& left, TrackState& right, std::size_t li, std::size_t ri, std::int64_t boundary) {
  std::vector<RowPtr> new_left(left.rows.begin(), left.rows.begin() + static_cast<std::ptrdiff_t>(li));
  new_left.insert(new_left.end(), right.rows.begin() + static_cast<std::ptrdiff_t>(ri), right.rows.end());
  std::vector<RowPtr> new_right(right.rows.begin(), right.rows.begin() + static_cast<std::ptrdiff_t>(ri));
  new_right.insert(new_right.end(), left.rows.begin() + static_cast<std::ptrdiff_t>(li), left.rows.end());
  left.rows = std::move(new_left);
  right.rows = std::move(new_right);
  for (auto [track, start] : {std::pair<TrackState*, std::size_t>{&left, li}, {&right, ri}})
    for (std::size_t k = start; k < track->rows.size(); ++k) {
      set_row_identity(*track->rows[k], track->identity_id);
      if (k == start) {
        (*track->rows[k])["anti_swap_corrected"] = true;
        (*track->rows[k])["anti_swap_boundary_frame"] = boundary;
      }
    }
}

namespace {

// The method the heading anti-swap records its trades under.
constexpr const char* kHeadingTradeMethod = "pairwise_direction_continuity_suffix_swap";

// Centres within this many near-duplicate distances count as passing
// through each other (0.45 of a body).
constexpr double kPassThroughDuplicates = 0.45 / 0.35;

// How near two tracks' centres come in the frames both hold within `window`
// rows of rows i and j.
double nearest_approach(const std::vector<RowPtr>& left, const std::vector<std::int64_t>& lf, std::size_t i,
                        const std::vector<RowPtr>& right, const std::vector<std::int64_t>& rf, std::size_t j,
                        std::int64_t window) {
  const auto n = static_cast<std::size_t>(window);
  const std::size_t l0 = i >= n ? i - n : 0, l1 = std::min(i + n, left.size() - 1);
  const std::size_t r0 = j >= n ? j - n : 0, r1 = std::min(j + n, right.size() - 1);
  double nearest = std::numeric_limits<double>::infinity();
  for (std::size_t a = l0, b = r0; a <= l1 && b <= r1;) {
    if (lf[a] < rf[b]) ++a;
    else if (rf[b] < lf[a]) ++b;
    else {
      nearest =
          std::min(nearest, distance({coordinate(*left[a], "x", "coord_x"), coordinate(*left[a], "y", "coord_y")},
                                     {coordinate(*right[b], "x", "coord_x"), coordinate(*right[b], "y", "coord_y")}));
      ++a, ++b;
    }
  }
  return nearest;
}

// Whether a track misses frames within `window` rows of row i.
bool hidden_near(const std::vector<std::int64_t>& frames, std::size_t i, std::int64_t window) {
  const auto n = static_cast<std::size_t>(window);
  const std::size_t lo = i >= n ? i - n : 0, hi = std::min(i + n, frames.size() - 1);
  return frames[hi] - frames[lo] > static_cast<std::int64_t>(hi - lo);
}

struct ScoreScene;
// The identities' alone sizes as the size trade reads them: read when first
// asked for, then kept in step with the trades made.
struct SizeWitness {
  const std::vector<std::vector<RowPtr>>* set_aside = nullptr;
  bool read = false;
  std::shared_ptr<ScoreScene> scene;  // none when no row has a size
};
// Whether the sizes speak clearly against trading tracks a and b from frame
// f on; and the witness told of such a trade once made (both defined with
// the size trade below).
bool sizes_speak_against_trade(SizeWitness& sizes, std::vector<TrackState>& tracks, std::size_t a, std::size_t b,
                               std::int64_t f);
void sizes_traded(SizeWitness& sizes, std::size_t a, std::size_t b, std::int64_t f);

}  // namespace

Value apply_pairwise_anti_swap(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config,
                               const std::vector<std::vector<RowPtr>>* set_aside) {
  const std::int64_t window = std::max<std::int64_t>(1, config.anti_swap_window_frames);
  // Two fish that pass through each other bring their centres within about
  // half a body (the near-duplicate distance is a third of one); two that
  // meet head-on and turn back stay a body length apart.
  const double through =
      kPassThroughDuplicates * std::max(1.0, config.near_duplicate_distance_px.value_or(config.occlusion_distance_px));
  Value corrections = Value::array();
  SizeWitness sizes;
  sizes.set_aside = set_aside;
  // What the pairs read of a track's rows, gathered once a pass when the
  // track is first taken (its rows sorted then): no pass changes rows before
  // its one trade, after which it ends.
  struct Seen {
    bool ready = false;
    std::vector<std::int64_t> frames;
    std::vector<char> risky;  // swap risk or an ambiguous assignment
  };
  std::vector<Seen> seen(tracks.size());
  auto seen_of = [&](std::size_t i) -> const Seen& {
    Seen& s = seen[i];
    if (s.ready) return s;
    auto& rows = tracks[i].rows;
    sort_rows(rows);
    s.frames.resize(rows.size());
    s.risky.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      s.frames[k] = frame_of(*rows[k]);
      s.risky[k] = flag(*rows[k], kSwapRisk) || flag(*rows[k], kAmbiguity);
    }
    s.ready = true;
    return s;
  };
  for (int pass = 0; pass < 2; ++pass) {
    bool changed = false;
    for (auto& s : seen) s.ready = false;
    for (std::size_t a = 0; a < tracks.size() && !changed; ++a)
      for (std::size_t b = a + 1; b < tracks.size() && !changed; ++b) {
        TrackState& left = tracks[a];
        TrackState& right = tracks[b];
        const Seen& ls = seen_of(a);
        const Seen& rs = seen_of(b);
        // A pair's headings can disagree over several frames of one contact:
        // the trade goes where they disagree most, not at the first of them.
        // Only the pair's first contact counts (a later one is for a later
        // pass), or a resting pair's jitter would place it anywhere.
        std::size_t li = 0, ri = 0;
        double keep = 0.0, swap = 0.0;
        std::int64_t last = 0;
        for (std::size_t i = 1; i + 1 < left.rows.size(); ++i) {
          const std::int64_t f = ls.frames[i];
          // The first of the right track's rows at that frame.
          const auto at = std::lower_bound(rs.frames.begin(), rs.frames.end(), f);
          if (at == rs.frames.end() || *at != f) continue;
          const std::size_t j = static_cast<std::size_t>(at - rs.frames.begin());
          if (j < 1 || j + 1 >= right.rows.size()) continue;
          if (!(ls.risky[i] || rs.risky[j])) continue;
          const Value& lr = *left.rows[i];
          const Value& rr = *right.rows[j];
          // Two identities can only have taken each other's fish where the
          // two were close; a flag earned beside some third fish is no
          // reason to trade the suffixes of two far apart.
          if (distance({coordinate(lr, "x", "coord_x"), coordinate(lr, "y", "coord_y")},
                       {coordinate(rr, "x", "coord_x"), coordinate(rr, "y", "coord_y")}) >
              2.0 * std::max(1.0, config.occlusion_distance_px))
            continue;
          const auto left_pre = row_vector(left.rows, i, -1, window), right_pre = row_vector(right.rows, j, -1, window);
          const auto left_post = row_vector(left.rows, i, 1, window), right_post = row_vector(right.rows, j, 1, window);
          const double k = cosine(left_pre, left_post) + cosine(right_pre, right_post);
          const double t = cosine(left_pre, right_post) + cosine(right_pre, left_post);
          if (t <= k + config.anti_swap_alignment_margin) continue;
          // To the headings a bounce is a crossing the link took the wrong
          // way; only a crossing brings the centres together, or hides both
          // in one body (merged rows are set aside before this pass).
          if (nearest_approach(left.rows, ls.frames, i, right.rows, rs.frames, j, window) > through &&
              !(hidden_near(ls.frames, i, window) && hidden_near(rs.frames, j, window)))
            continue;
          if (li > 0 && f > last + window) break;
          last = f;
          if (li == 0 || t - k > swap - keep) li = i, ri = j, keep = k, swap = t;
        }
        if (li > 0) {
          const std::int64_t f = ls.frames[li];
          // A pass that would trade the pair of the last pass back within a
          // window of its boundary only finds the rows that trade crossed:
          // the trade is taken back instead, and no pair is traded for a few
          // frames alone.
          if (!corrections.empty()) {
            const Value& last = corrections.back();
            const std::int64_t earlier = last["boundaryFrame"].get<std::int64_t>();
            if (last["leftIdentityId"] == left.identity_id && last["rightIdentityId"] == right.identity_id &&
                std::llabs(earlier - f) <= window) {
              const auto li0 = static_cast<std::size_t>(std::lower_bound(ls.frames.begin(), ls.frames.end(), earlier) -
                                                        ls.frames.begin());
              const auto ri0 = static_cast<std::size_t>(std::lower_bound(rs.frames.begin(), rs.frames.end(), earlier) -
                                                        rs.frames.begin());
              swap_track_suffixes(left, right, li0, ri0, earlier);
              for (const RowPtr* r : {&left.rows[li0], &right.rows[ri0]}) {
                (*r)->erase("anti_swap_corrected");
                (*r)->erase("anti_swap_boundary_frame");
              }
              corrections.erase(corrections.size() - 1);
              return corrections;
            }
          }
          // Where the identities' sizes set them apart, headings that read a
          // swap the sizes clearly deny are not to be trusted in this clip
          // (two larvae resting or creeping side by side): the repair ends
          // here, as it does after taking a trade back.
          if (set_aside && sizes_speak_against_trade(sizes, tracks, a, b, f)) return corrections;
          swap_track_suffixes(left, right, li, ri, f);
          sizes_traded(sizes, a, b, f);
          Value c = Value::object();
          c["leftIdentityId"] = left.identity_id;
          c["rightIdentityId"] = right.identity_id;
          c["boundaryFrame"] = f;
          c["keepAlignment"] = keep;
          c["swapAlignment"] = swap;
          c["method"] = kHeadingTradeMethod;
          corrections.push_back(std::move(c));
          changed = true;
        }
      }
    if (!changed) break;
  }
  return corrections;
}

namespace {

// Where a track's rows break off and take up again (merged-body rows set
// aside): the rows either side of the break and their frames.
struct Gap {
  std::size_t track;
  std::size_t before, after;
  std::int64_t from, to;
};

Point row_point(const Value& row) { return {coordinate(row, "x", "coord_x"), coordinate(row, "y", "coord_y")}; }

// Velocity per frame over up to `window` rows from row `at`, backwards
// (direction -1) or forwards (+1) in time.
Point segment_velocity(const std::vector<RowPtr>& rows, const std::vector<std::int64_t>& frames, std::size_t at,
                       int direction, std::int64_t window) {
  const auto o = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(at) + direction * window,
                                                                   0, static_cast<std::int64_t>(rows.size()) - 1));
  if (frames[o] == frames[at]) return {0, 0};
  const Point a = row_point(*rows[at]), b = row_point(*rows[o]);
  const double span = static_cast<double>(frames[o] - frames[at]);
  return {(b.x - a.x) / span, (b.y - a.y) / span};
}

// A swap needs the joined motion to miss by under this share of the kept
// one's, and by a clear distance less.
constexpr double kBridgeRatio = 0.7, kBridgeMarginShare = 0.25, kBridgeReachShares = 8.0;

// Two fish closer than this many near-duplicate distances (about half a
// body) are in touch: there the link's choice of which is which is a guess.
// Joining gaps across such rows needs the joined motion far clearer: under
// kContactRatio of the kept one's, and a body shorter.
constexpr double kContactDuplicates = 1.43, kContactRatio = 0.4, kContactMarginDuplicates = 2.86;

// A track's rows that say where its fish went: all but those in `touching`.
std::vector<RowPtr> sighted_rows(const TrackState& track, const std::unordered_set<const Row*>& touching) {
  if (touching.empty()) return track.rows;
  std::vector<RowPtr> out;
  for (const auto& r : track.rows)
    if (!touching.count(r.get())) out.push_back(r);
  return out;
}

// The rows of any two tracks whose centres lie within `reach` in one frame.
std::unordered_set<const Row*> touching_rows(const std::vector<TrackState>& tracks, double reach) {
  struct Seen {
    std::int64_t frame;
    std::size_t track;
    const Row* row;
    Point at;
  };
  std::vector<Seen> all;
  for (std::size_t t = 0; t < tracks.size(); ++t)
    for (const auto& r : tracks[t].rows) all.push_back({frame_of(*r), t, r.get(), row_point(*r)});
  std::sort(all.begin(), all.end(), [](const Seen& l, const Seen& r) { return l.frame < r.frame; });
  std::unordered_set<const Row*> out;
  for (std::size_t i = 0; i < all.size();) {
    std::size_t end = i;
    while (end < all.size() && all[end].frame == all[i].frame) ++end;
    for (std::size_t a = i; a < end; ++a)
      for (std::size_t b = a + 1; b < end; ++b)
        if (all[a].track != all[b].track && distance(all[a].at, all[b].at) < reach)
          out.insert(all[a].row), out.insert(all[b].row);
    i = end;
  }
  return out;
}

// Two bodies whose centres lie a third of a length apart are one; a fish
// covers well under two lengths between frames even in a bout.
constexpr double kOcclusionBodyShare = 0.35;
constexpr double kGateBodyLengths = 1.6;
// Below this length the animals are small (larvae) and crowd: fish count
// as close, for the risk marks and the swap repairs, only within a third
// of a length. Larger fish keep the distance given: at a third of a length
// the real guppies' repairs traded more rows wrongly.
constexpr double kSmallBodyPx = 32.0;

// A fish stands still at a touch's side while its last (or first) rows,
// kStillLeastRows of them at least and up to the anti-swap window, lie
// within kStillDuplicates near-duplicate distances (a tenth of a body) of
// its row there: a resting larva is where it lay however long it was
// hidden, where its motion read from a few rows says little. A trade
// stands on that where, for such a fish, the traded partner lies under
// kStillNearShare of the kept one's distance, no still fish says keep, the
// trade's miss is the smaller and no third fish comes within
// kStillAloneDuplicates of the pair's ends (a crowd's joins stay with the
// motion). Small animals crowd: the rule is for bodies of kSmallBodyPx up.
constexpr double kStillDuplicates = 0.3, kStillNearShare = 0.6, kStillAloneDuplicates = 3.0;
constexpr std::int64_t kStillLeastRows = 3;

// A fish that stood still at one side of a touch: its place, and the tracks
// that hold it before and after it.
struct StillFish {
  Point at;
  std::size_t from_track, to_track;
};

// How clear a join must be: the swap's miss under `ratio` of the kept one's,
// and at least `margin` pixels less.
struct BridgeRule {
  double ratio, margin;
  double still = 0.0;  // the still fish's reach, or 0 for no still rule
};

// The gap bridge with the rows in `touching` taken as unseen.
Value bridge_gaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config,
                  const std::unordered_set<const Row*>& touching, BridgeRule rule) {
  Value corrections = Value::array();
  const std::int64_t window = std::max<std::int64_t>(1, config.anti_swap_window_frames);
  const std::int64_t horizon = std::max<std::int64_t>(1, config.max_prediction_horizon_frames);
  const double unit = std::max(1.0, config.occlusion_distance_px);
  // Each track's sighted rows and their frames, and the frames of all its rows.
  std::vector<std::vector<RowPtr>> seen(tracks.size());
  std::vector<std::vector<std::int64_t>> frames(tracks.size()), all_frames(tracks.size());
  // Joining one track's rows up to `before` to another's (or its own) from
  // `after`: how far each side's motion, carried over the gap (a few frames
  // at most), misses the other side's end.
  auto bridge = [&](std::size_t ta, std::size_t before, std::size_t tb, std::size_t after) {
    const auto& ra = seen[ta];
    const auto& rb = seen[tb];
    const double g = static_cast<double>(std::min(frames[tb][after] - frames[ta][before], horizon));
    const Point p = row_point(*ra[before]), q = row_point(*rb[after]);
    const Point v1 = segment_velocity(ra, frames[ta], before, -1, window);
    const Point v2 = segment_velocity(rb, frames[tb], after, 1, window);
    return 0.5 * (distance({p.x + v1.x * g, p.y + v1.y * g}, q) + distance({q.x - v2.x * g, q.y - v2.y * g}, p));
  };
  // Whether the fish at row `at` of track t stood still there, read back
  // (direction -1) or on (+1) from it.
  auto still_at = [&](std::size_t t, std::size_t at, int direction) {
    const auto& rows = seen[t];
    const Point p = row_point(*rows[at]);
    std::int64_t n = 0;
    for (std::int64_t k = 1; k <= window; ++k) {
      const std::int64_t i = static_cast<std::int64_t>(at) + direction * k;
      if (i < 0 || i >= static_cast<std::int64_t>(rows.size())) break;
      if (distance(row_point(*rows[static_cast<std::size_t>(i)]), p) > rule.still) return false;
      ++n;
    }
    return n >= kStillLeastRows;
  };
  // Whether no third track comes within a body of the pair while either is unseen.
  auto alone_pair = [&](const Gap& a, const Gap& c) {
    const std::int64_t from = std::min(a.from, c.from), to = std::max(a.to, c.to);
    const Point pa = row_point(*seen[a.track][a.before]), pc = row_point(*seen[c.track][c.before]);
    const Point qa = row_point(*seen[a.track][a.after]), qc = row_point(*seen[c.track][c.after]);
    const double body = kStillAloneDuplicates / kStillDuplicates * rule.still;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      if (t == a.track || t == c.track) continue;
      for (const auto& r : tracks[t].rows) {
        const std::int64_t f = frame_of(*r);
        if (f < from || f > to) continue;
        const Point p = row_point(*r);
        if (distance(p, pa) < body || distance(p, pc) < body || distance(p, qa) < body || distance(p, qc) < body)
          return false;
      }
    }
    return true;
  };
  auto read_frames = [&](std::size_t t) {
    seen[t] = sighted_rows(tracks[t], touching);
    auto& fr = frames[t];
    fr.resize(seen[t].size());
    for (std::size_t k = 0; k < fr.size(); ++k) fr[k] = frame_of(*seen[t][k]);
    auto& af = all_frames[t];
    af.resize(tracks[t].rows.size());
    for (std::size_t k = 0; k < af.size(); ++k) af[k] = frame_of(*tracks[t].rows[k]);
  };
  for (std::size_t t = 0; t < tracks.size(); ++t) sort_rows(tracks[t].rows), read_frames(t);
  // One swap a round, the clearest first: each changes the gaps after it.
  // A trade keeps both tracks' rows in frame order.
  std::vector<Gap> gaps;
  for (std::size_t round = 0; round < 4 * tracks.size() + 4; ++round) {
    gaps.clear();
    for (std::size_t t = 0; t < tracks.size(); ++t)
      for (std::size_t k = 1; k < frames[t].size(); ++k)
        if (frames[t][k] - frames[t][k - 1] > 1) gaps.push_back({t, k - 1, k, frames[t][k - 1], frames[t][k]});
    std::sort(gaps.begin(), gaps.end(), [](const Gap& l, const Gap& r) { return l.from < r.from; });
    double best = 0.0;
    const Gap *ba = nullptr, *bc = nullptr;
    std::optional<StillFish> still;
    for (std::size_t i = 0; i < gaps.size(); ++i)
      // Both unseen together for a frame at least.
      for (std::size_t j = i + 1; j < gaps.size() && gaps[j].from + 1 < gaps[i].to; ++j) {
        const Gap& a = gaps[i].to <= gaps[j].to ? gaps[i] : gaps[j];
        const Gap& c = gaps[i].to <= gaps[j].to ? gaps[j] : gaps[i];
        if (a.track == c.track) continue;
        if (distance(row_point(*seen[a.track][a.before]), row_point(*seen[c.track][c.before])) >
            kBridgeReachShares * unit)
          continue;
        const double keep = bridge(a.track, a.before, a.track, a.after) + bridge(c.track, c.before, c.track, c.after);
        const double swap = bridge(a.track, a.before, c.track, c.after) + bridge(c.track, c.before, a.track, a.after);
        // Each end where its fish stood still: which of its two partners lies nearer.
        int favours_swap = 0, favours_keep = 0;
        StillFish cand_still{};
        if (rule.still > 0) {
          auto weigh = [&](std::size_t t, std::size_t at, int direction, std::size_t kt, std::size_t kat,
                           std::size_t st, std::size_t sat, std::size_t from_track, std::size_t to_track) {
            if (!still_at(t, at, direction)) return;
            const Point p = row_point(*seen[t][at]);
            const double dk = distance(p, row_point(*seen[kt][kat])), ds = distance(p, row_point(*seen[st][sat]));
            if (ds < kStillNearShare * dk) ++favours_swap, cand_still = {p, from_track, to_track};
            else if (dk < ds) ++favours_keep;
          };
          weigh(a.track, a.before, -1, a.track, a.after, c.track, c.after, a.track, c.track);
          weigh(c.track, c.before, -1, c.track, c.after, a.track, a.after, c.track, a.track);
          weigh(a.track, a.after, 1, a.track, a.before, c.track, c.before, c.track, a.track);
          weigh(c.track, c.after, 1, c.track, c.before, a.track, a.before, a.track, c.track);
        }
        const bool still_keep = favours_keep > 0, still_swap = favours_swap > 0;
        const bool by_stillness = still_swap && !still_keep && swap < keep && alone_pair(a, c);
        if (!by_stillness && (swap > rule.ratio * keep || keep - swap < rule.margin)) continue;
        if (keep - swap > best)
          best = keep - swap, ba = &a, bc = &c,
          still = by_stillness ? std::optional<StillFish>(cand_still) : std::nullopt;
      }
    if (!ba) break;
    // The rows change hands from the first after the earlier gap's start,
    // the touch's own rows with them, while the other is unseen too.
    const std::size_t lt = ba->track, rt = bc->track;
    std::int64_t boundary =
        std::max(*std::upper_bound(all_frames[lt].begin(), all_frames[lt].end(), ba->from), bc->from + 1);
    // A still fish's rows tell where in the touch the link moved it from one
    // track to the other: from the first frame after which the other track's
    // row lies nearer its place in every frame both hold.
    if (still) {
      const std::int64_t last = std::min(ba->to, bc->to);
      std::int64_t moved = boundary;
      for (std::int64_t f = boundary; f < last; ++f) {
        const auto x = std::lower_bound(all_frames[still->from_track].begin(), all_frames[still->from_track].end(), f);
        const auto y = std::lower_bound(all_frames[still->to_track].begin(), all_frames[still->to_track].end(), f);
        if (x == all_frames[still->from_track].end() || *x != f || y == all_frames[still->to_track].end() || *y != f)
          continue;
        const Point px = row_point(
            *tracks[still->from_track].rows[static_cast<std::size_t>(x - all_frames[still->from_track].begin())]);
        const Point py =
            row_point(*tracks[still->to_track].rows[static_cast<std::size_t>(y - all_frames[still->to_track].begin())]);
        if (distance(px, still->at) < distance(py, still->at)) moved = f + 1;
      }
      boundary = moved;
    }
    auto from = [&](std::size_t t) {
      return static_cast<std::size_t>(std::lower_bound(all_frames[t].begin(), all_frames[t].end(), boundary) -
                                      all_frames[t].begin());
    };
    swap_track_suffixes(tracks[lt], tracks[rt], from(lt), from(rt), boundary);
    read_frames(lt);
    read_frames(rt);
    Value c = Value::object();
    c["leftIdentityId"] = tracks[lt].identity_id;
    c["rightIdentityId"] = tracks[rt].identity_id;
    c["boundaryFrame"] = boundary;
    c["method"] = "gap_motion_continuity_suffix_swap";
    corrections.push_back(std::move(c));
  }
  return corrections;
}

}  // namespace

Value bridge_reacquisition_gaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config) {
  const double unit = std::max(1.0, config.occlusion_distance_px);
  Value corrections = bridge_gaps(tracks, config, {}, {kBridgeRatio, kBridgeMarginShare * unit});
  // Where the bodies' size is known, fish that only touched, each seen
  // throughout, are joined across the touch too.
  if (const auto duplicate = config.near_duplicate_distance_px)
    for (auto& c :
         bridge_gaps(tracks, config, touching_rows(tracks, kContactDuplicates * *duplicate),
                     {kContactRatio, kContactMarginDuplicates * *duplicate,
                      *duplicate >= kOcclusionBodyShare * kSmallBodyPx ? kStillDuplicates * *duplicate : 0.0}))
      corrections.push_back(std::move(c));
  return corrections;
}

namespace {
// A one-frame trade needs the traded rows' path under this share of the kept
// one's, and shorter by this many occlusion distances.
constexpr double kOneFrameRatio = 0.5, kOneFrameMarginShares = 2.0;
}  // namespace

Value exchange_one_frame_swaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config) {
  Value corrections = Value::array();
  const double unit = std::max(1.0, config.occlusion_distance_px);
  // Each row's frame and place, read once.
  std::vector<std::vector<std::int64_t>> frames(tracks.size());
  std::vector<std::vector<Point>> places(tracks.size());
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    sort_rows(tracks[t].rows);
    frames[t].resize(tracks[t].rows.size());
    places[t].resize(tracks[t].rows.size());
    for (std::size_t k = 0; k < frames[t].size(); ++k)
      frames[t][k] = frame_of(*tracks[t].rows[k]), places[t][k] = row_point(*tracks[t].rows[k]);
  }
  // The path through row k of track t from its neighbours, with point q at k.
  auto through = [&](std::size_t t, std::size_t k, const Point& q) {
    return distance(places[t][k - 1], q) + distance(q, places[t][k + 1]);
  };
  // Each trade shortens the paths, so the passes end; a few suffice.
  for (int pass = 0; pass < 4; ++pass) {
    bool changed = false;
    for (std::size_t a = 0; a < tracks.size(); ++a)
      for (std::size_t b = a + 1; b < tracks.size(); ++b) {
        const auto& fa = frames[a];
        const auto& fb = frames[b];
        for (std::size_t i = 1; i + 1 < fa.size(); ++i) {
          const auto at = std::lower_bound(fb.begin(), fb.end(), fa[i]);
          if (at == fb.end() || *at != fa[i]) continue;
          const auto j = static_cast<std::size_t>(at - fb.begin());
          if (j < 1 || j + 1 >= fb.size()) continue;
          RowPtr& ra = tracks[a].rows[i];
          RowPtr& rb = tracks[b].rows[j];
          const Point pa = places[a][i], pb = places[b][j];
          const double keep = through(a, i, pa) + through(b, j, pb);
          const double swap = through(a, i, pb) + through(b, j, pa);
          if (swap >= kOneFrameRatio * keep || keep - swap < kOneFrameMarginShares * unit) continue;
          std::swap(ra, rb);
          std::swap(places[a][i], places[b][j]);
          for (auto [t, row] : {std::pair<std::size_t, RowPtr*>{a, &ra}, {b, &rb}}) {
            set_row_identity(**row, tracks[t].identity_id);
            (**row)["anti_swap_corrected"] = true;
            (**row)["anti_swap_boundary_frame"] = fa[i];
          }
          Value c = Value::object();
          c["leftIdentityId"] = tracks[a].identity_id;
          c["rightIdentityId"] = tracks[b].identity_id;
          c["boundaryFrame"] = fa[i];
          c["method"] = "one_frame_path_continuity_row_swap";
          corrections.push_back(std::move(c));
          changed = true;
        }
      }
    if (!changed) break;
  }
  return corrections;
}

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

std::optional<double> row_number(const Value& row, const std::string& key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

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

// Sorts every track's rows and reads the scene; nothing when no row has a size.
std::optional<ScoreScene> read_score_scene(std::vector<TrackState>& tracks,
                                           const std::vector<std::vector<RowPtr>>& set_aside) {
  static const std::string kW = "w", kH = "h", kScore = "accuracy";
  std::vector<double> sizes;
  std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = std::numeric_limits<std::int64_t>::min();
  for (auto& t : tracks) {
    sort_rows(t.rows);
    for (const auto& r : t.rows) {
      const auto w = row_number(*r, kW), h = row_number(*r, kH);
      if (w && h) sizes.push_back(std::max(*w, *h));
      const std::int64_t f = frame_of(*r);
      first = std::min(first, f), last = std::max(last, f);
    }
  }
  if (sizes.empty() || first > last) return std::nullopt;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  const double body = sizes[sizes.size() / 2];
  if (!(body > 0)) return std::nullopt;
  const double alone_reach = kAloneLengths * body, contact = kContactLengths * body;

  // Every body seen in each frame, set-aside merged bodies too.
  std::vector<std::vector<Point>> seen(static_cast<std::size_t>(last - first + 1));
  auto slot = [&](std::int64_t f) -> std::vector<Point>& { return seen[static_cast<std::size_t>(f - first)]; };
  for (const auto& t : tracks)
    for (const auto& r : t.rows) slot(frame_of(*r)).push_back(row_point(*r));
  for (const auto& rows : set_aside)
    for (const auto& r : rows) {
      const std::int64_t f = frame_of(*r);
      if (f >= first && f <= last) slot(f).push_back(row_point(*r));
    }
  ScoreScene scene;
  scene.body = body;
  auto& info = scene.info;
  info.resize(tracks.size());
  for (std::size_t t = 0; t < tracks.size(); ++t)
    for (const auto& r : tracks[t].rows) {
      const auto w = row_number(*r, kW), h = row_number(*r, kH);
      ScoreSeen s{frame_of(*r), row_point(*r), row_number(*r, kScore),
                  w && h ? std::optional<double>(std::hypot(*w, *h)) : std::nullopt};
      std::size_t near = 0;
      for (const Point& p : slot(s.frame)) near += distance(p, s.at) <= alone_reach;
      if (near > 1) s.alone_score.reset(), s.alone_size.reset();  // itself and another
      info[t].push_back(s);
    }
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
    if (st[k].*measure) sum += *(st[k].*measure), ++n;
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
    if (st[k].*measure) sum += *(st[k].*measure), ++n;
  }
  if (n < kLeastLikenessRows) return std::nullopt;
  return sum / static_cast<double>(n);
}

// A score pass's trade as the anti-swap records it, with the figures that
// decided it.
Value scored_trade(const TrackState& left, const TrackState& right, std::int64_t at, const char* method,
                   const std::pair<const char*, double>& kept, const std::pair<const char*, double>& swapped) {
  Value v = Value::object();
  v["leftIdentityId"] = left.identity_id;
  v["rightIdentityId"] = right.identity_id;
  v["boundaryFrame"] = at;
  v[kept.first] = kept.second;
  v[swapped.first] = swapped.second;
  v["method"] = method;
  return v;
}
}  // namespace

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
    corrections.push_back(scored_trade(tracks[a], tracks[b], c.at, "body_score_continuity_suffix_swap",
                                       {"keepDifference", keep}, {"swapDifference", swap}));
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

// The alone values of track t's rows before index `cut` and of track u's
// from index `from` on, as one identity would hold them: their summed
// distance from their median. `values` is room to work in.
double level_spread(const std::vector<std::vector<ScoreSeen>>& info, SeenMeasure measure, std::size_t t,
                    std::size_t cut, std::size_t u, std::size_t from, std::vector<double>& values) {
  values.clear();
  for (std::size_t k = 0; k < cut; ++k)
    if (info[t][k].*measure) values.push_back(*(info[t][k].*measure));
  for (std::size_t k = from; k < info[u].size(); ++k)
    if (info[u][k].*measure) values.push_back(*(info[u][k].*measure));
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  const double median = *mid;
  double sum = 0;
  for (double x : values) sum += std::fabs(x - median);
  return sum;
}

// A level trade is refused where each traded join steps over kFarJoinLengths
// of a body while the kept joins together step under kKeptJoinShare of the
// traded ones: both tracks run on smoothly there, and a trade would make
// both identities leap across at once.
constexpr double kFarJoinLengths = 0.85, kKeptJoinShare = 0.25;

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

// The level trades of one measure over a scene already read; with
// local_ratio above 0 a trade also needs the alone values next to the
// contact to match across it, traded, under that share of kept.
Value trade_by_level(std::vector<TrackState>& tracks, ScoreScene& scene, SeenMeasure measure, const char* method,
                     double local_ratio) {
  Value corrections = Value::array();
  const auto& info = scene.info;
  std::vector<double> values;
  auto spread = [&](std::size_t t, std::size_t cut, std::size_t u, std::size_t from) {
    return level_spread(info, measure, t, cut, u, from, values);
  };
  auto alone_rows = [&](std::size_t t, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t k = from; k < to; ++k) n += (info[t][k].*measure).has_value();
    return n;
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
      const double keep = spread(a, ia, a, ia) + spread(b, ib, b, ib);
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
      traded = true;
      corrections.push_back(
          scored_trade(tracks[a], tracks[b], c.at, method, {"keepSpread", keep}, {"swapSpread", swap}));
    }
    if (!traded) break;
  }
  return corrections;
}

// A trade by headings is denied where it would spread the two identities'
// alone sizes about their medians by kSizeDenialRowsWorth times their mean
// per row more than kept: twice the bar a trade by size must clear.
constexpr double kSizeDenialRowsWorth = 2.0 * kLevelRowsWorth;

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
}  // namespace

Value trade_by_body_level(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside) {
  auto scene = read_score_scene(tracks, set_aside);
  if (!scene || !scores_tell_identities_apart(*scene)) return Value::array();
  return trade_by_level(tracks, *scene, &ScoreSeen::alone_score, "body_score_level_suffix_swap", 0.0);
}

Value trade_by_body_size(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside) {
  auto scene = read_score_scene(tracks, set_aside);
  if (!scene || !levels_tell_identities_apart(*scene, &ScoreSeen::alone_size)) return Value::array();
  return trade_by_level(tracks, *scene, &ScoreSeen::alone_size, "body_size_level_suffix_swap", kLikenessRatio);
}

namespace {
// A step is a jump when longer than the near-duplicate distance (a third of
// a body); a paired jump is traded back when the traded steps add to under
// kContactRatio of the kept ones. Either fish's steps next to it, and a third
// fish's distance from the pair's rows, are measured in half bodies (the
// touch distance).
constexpr double kPairedJumpRatio = kContactRatio;
constexpr std::int64_t kPairedJumpPasses = 8;
}  // namespace

Value trade_paired_jumps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config, const Value& earlier) {
  Value corrections = Value::array();
  const auto duplicate = config.near_duplicate_distance_px;
  // Small animals crowd: a short traded step there is as likely a neighbour's.
  if (!duplicate || *duplicate < kOcclusionBodyShare * kSmallBodyPx) return corrections;
  const double jump = *duplicate, touch = kContactDuplicates * *duplicate;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t t = 0; t < tracks.size(); ++t) index[tracks[t].identity_id] = t;
  // Frames where another pass traded a track on its own evidence (a gap's
  // motion, the bodies' scores or sizes): the jump there is that trade's,
  // not the link's. The heading anti-swap reads no step at its boundary.
  std::vector<std::set<std::int64_t>> traded_at(tracks.size());
  for (const auto& c : earlier) {
    if (c["method"] == kHeadingTradeMethod) continue;
    const std::int64_t f = c["boundaryFrame"].get<std::int64_t>();
    for (const char* side : {"leftIdentityId", "rightIdentityId"})
      if (auto it = index.find(c[side].get<std::string>()); it != index.end()) traded_at[it->second].insert(f);
  }
  auto traded_near = [&](std::size_t t, std::int64_t f) {
    const auto it = traded_at[t].lower_bound(f - 1);
    return it != traded_at[t].end() && *it <= f + 1;
  };
  struct Jump {
    std::int64_t frame;
    std::size_t track, row;
  };
  for (std::int64_t pass = 0; pass < kPairedJumpPasses; ++pass) {
    // Every track's jumps, read afresh.
    std::vector<Jump> jumps;
    for (std::size_t t = 0; t < tracks.size(); ++t) {
      sort_rows(tracks[t].rows);
      const auto& rows = tracks[t].rows;
      for (std::size_t k = 1; k < rows.size(); ++k)
        if (distance(row_point(*rows[k - 1]), row_point(*rows[k])) > jump) jumps.push_back({frame_of(*rows[k]), t, k});
    }
    std::stable_sort(jumps.begin(), jumps.end(), [](const Jump& l, const Jump& r) { return l.frame < r.frame; });
    // A fish that moved smoothly into and out of the jump's rows.
    auto smooth = [&](std::size_t t, std::size_t k) {
      const auto& rows = tracks[t].rows;
      if (k >= 2 && distance(row_point(*rows[k - 2]), row_point(*rows[k - 1])) > touch) return false;
      return k + 1 >= rows.size() || distance(row_point(*rows[k]), row_point(*rows[k + 1])) <= touch;
    };
    std::vector<bool> moved(tracks.size(), false);
    bool changed = false;
    for (std::size_t i = 0; i < jumps.size(); ++i)
      for (std::size_t j = i + 1; j < jumps.size() && jumps[j].frame == jumps[i].frame; ++j) {
        const std::size_t a = jumps[i].track, b = jumps[j].track, ia = jumps[i].row, ib = jumps[j].row;
        const std::int64_t f = jumps[i].frame;
        if (moved[a] || moved[b]) continue;  // read again next pass
        const Point pa = row_point(*tracks[a].rows[ia - 1]), qa = row_point(*tracks[a].rows[ia]);
        const Point pb = row_point(*tracks[b].rows[ib - 1]), qb = row_point(*tracks[b].rows[ib]);
        const double keep = distance(pa, qa) + distance(pb, qb), swap = distance(pa, qb) + distance(pb, qa);
        if (swap >= kPairedJumpRatio * keep || !smooth(a, ia) || !smooth(b, ib)) continue;
        if (traded_near(a, f) || traded_near(b, f)) continue;
        // A third fish in touch with the pair's rows could own either short step.
        bool crowd = false;
        for (std::size_t t = 0; t < tracks.size() && !crowd; ++t) {
          if (t == a || t == b) continue;
          const auto& rows = tracks[t].rows;
          auto k = std::lower_bound(rows.begin(), rows.end(), f - 1,
                                    [](const RowPtr& r, std::int64_t v) { return frame_of(*r) < v; });
          for (; k != rows.end() && frame_of(**k) <= f; ++k)
            for (const Point& o : {pa, qa, pb, qb}) crowd = crowd || distance(row_point(**k), o) < touch;
        }
        if (crowd) continue;
        swap_track_suffixes(tracks[a], tracks[b], ia, ib, f);
        moved[a] = moved[b] = changed = true;
        Value c = Value::object();
        c["leftIdentityId"] = tracks[a].identity_id;
        c["rightIdentityId"] = tracks[b].identity_id;
        c["boundaryFrame"] = f;
        c["keptStepPx"] = keep;
        c["tradedStepPx"] = swap;
        c["method"] = "paired_jump_suffix_swap";
        corrections.push_back(std::move(c));
      }
    if (!changed) break;
  }
  return corrections;
}

namespace {

Value tracking_config_block(const SchoolTrackingConfig& c) {
  Value o = Value::object();
  o["runtimeVersion"] = RUNTIME_VERSION;
  o["expectedAnimalCount"] = c.expected_animal_count ? Value(*c.expected_animal_count) : Value();
  o["fps"] = c.fps;
  o["maxAssignmentDistancePx"] = c.max_assignment_distance_px;
  o["trackBufferFrames"] = c.track_buffer_frames;
  o["maxPredictionHorizonFrames"] = c.max_prediction_horizon_frames;
  o["incompleteObservationPolicy"] = "withhold_composite_and_translate_latent_group";
  o["velocityWeight"] = c.velocity_weight;
  o["distanceWeight"] = c.distance_weight;
  o["sizeWeight"] = c.size_weight;
  o["confidenceWeight"] = c.confidence_weight;
  o["appearanceWeight"] = c.appearance_weight;
  o["velocitySmoothing"] = c.velocity_smoothing;
  o["ambiguousVelocitySmoothingFactor"] = c.ambiguous_velocity_smoothing_factor;
  o["occlusionDistancePx"] = c.occlusion_distance_px;
  o["occlusionLockFrames"] = c.occlusion_lock_frames;
  o["missedAssignmentCost"] = c.missed_assignment_cost;
  o["ambiguityCostMargin"] = c.ambiguity_cost_margin;
  o["antiSwapWindowFrames"] = c.anti_swap_window_frames;
  o["antiSwapAlignmentMargin"] = c.anti_swap_alignment_margin;
  o["minDetectionScore"] = c.min_detection_score;
  o["assignmentSolver"] = ASSIGNMENT_SOLVER;
  return o;
}

// A merged body is still a sighting of the fish the solver gave it: that
// fish keeps a row at the body, marked suspect, while its motion stays
// withheld with the rest of the group. The body's centre is no place the
// fish had, so the row carries the marks every track reader skips as no
// measurement ("missing", not kinematically valid) while it keeps the body's
// place and its flags: the fish stays listed where it was hidden, and no
// speed, heading or distance is taken from it.
RowPtr merged_body_row(const TrackState& track, const Detection& body, const Assignment& a,
                       const SchoolTrackingConfig& config) {
  RowOptions o;
  o.identity_ambiguity = a.ambiguous;
  o.occlusion_lock_active = true;
  o.kinematic_uncertainty = 1.0;  // the body's centre is not this fish's own
  auto row = std::make_shared<Row>(row_from_detection(body, track, config.fps, a.cost, track.missed_frames, o));
  (*row)["qc_status"] = "missing";
  (*row)["qc_reasons"] = "merged_body";
  (*row)["qc_suspect"] = true;
  (*row)["kinematics_valid"] = false;
  (*row)["occlusion_risk"] = true;
  (*row)["merged_body"] = true;
  return row;
}

// Replays the anti-swap's suffix trades, in order, on rows kept out of it.
void follow_suffix_swaps(const std::vector<TrackState>& tracks, const Value& corrections,
                         std::vector<std::vector<RowPtr>>& kept) {
  auto index_of = [&](const Value& id) {
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (tracks[i].identity_id == id) return i;
    throw std::logic_error("anti-swap correction names an unknown identity");
  };
  for (const auto& c : corrections) {
    const std::size_t l = index_of(c["leftIdentityId"]), r = index_of(c["rightIdentityId"]);
    const std::int64_t boundary = c["boundaryFrame"].get<std::int64_t>();
    auto before = [&](const RowPtr& row) { return frame_of(*row) < boundary; };
    auto& left = kept[l];
    auto& right = kept[r];
    const auto ls = std::stable_partition(left.begin(), left.end(), before);
    const auto rs = std::stable_partition(right.begin(), right.end(), before);
    std::vector<RowPtr> to_right(ls, left.end()), to_left(rs, right.end());
    left.erase(ls, left.end());
    right.erase(rs, right.end());
    for (auto& row : to_left) set_row_identity(*row, tracks[l].identity_id), left.push_back(std::move(row));
    for (auto& row : to_right) set_row_identity(*row, tracks[r].identity_id), right.push_back(std::move(row));
  }
}

Value rows_json(const std::vector<RowPtr>& rows) {
  Value out = Value::array();
  for (const auto& r : rows) out.push_back(r->full());
  return out;
}

// A row as the identity audit reads it, handed over as its measures: the
// audit never needs a long session's rows as a document of their own.
std::optional<identity_audit::Row> audit_row(const Row& row, const std::string& identity_id, std::size_t holder) {
  const identity_audit::RowMeasures m = identity_audit::measure_row(row);
  if (!m.observed) return std::nullopt;
  identity_audit::Row r;
  r.frame = m.frame;
  r.xy = m.xy;
  r.flags = m.flags;
  r.assignment_cost = m.assignment_cost;
  r.holder = holder;
  const Value& own = json::member(row, "identity_id");
  const Value& own2 = json::member(row, "identityId");
  r.identity_id = py::truthy(own) ? own : py::truthy(own2) ? own2 : Value(identity_id);
  // With 16 values of the embedding at hand, those are what the audit reads;
  // the row's other members count only when the first of them is no number.
  if (row.appearance && row.appearance->size() >= 16) {
    std::vector<double> first;
    first.reserve(16);
    for (std::size_t i = 0; i < 16; ++i) {
      const auto v = identity_audit::safe_float(Value((*row.appearance)[i]));
      if (!v) break;
      first.push_back(*v);
    }
    if (!first.empty()) {
      r.appearance = std::move(first);
      return r;
    }
  }
  Value looks = Value::object();
  for (auto it = row.begin(); it != row.end(); ++it)
    if (identity_audit::analysis_reads_row_member(it.key())) looks[it.key()] = it.value();
  if (row.appearance)
    for (std::size_t i = 0; i < row.appearance->size() && i < 16; ++i)
      looks["appearance_" + std::to_string(i)] = (*row.appearance)[i];
  r.appearance = identity_audit::row_appearance(looks);
  return r;
}

// The linked identities and their document, the rows of each identity
// standing as a marker text until they are written out or filled in.
struct Linked {
  Value doc;
  std::vector<TrackState> tracks;
  std::vector<TrackState*> ordered;    // as the document lists them
  std::optional<std::size_t> primary;  // into `ordered`
  std::string marker;
  double fps = 30.0;
};

std::string rows_marker(const Linked& l, std::size_t index) { return l.marker + std::to_string(index); }

// A body that holds a fish besides its taker covers at least this share of
// the fish's own box. The box holds a fish only while it has been unseen for
// a few frames at most: one carried along longer sits at the body's place,
// where the box would hold it frame after frame even once its own body shows
// beside; after that only the body's reach holds it.
constexpr double kMergedAreaShare = 1.5;
constexpr std::int64_t kBoxedMissedFrames = 3;

// A false body (a lit patch, a mark on the floor) that took an identity
// holds it while a fish goes unassigned beside it. An identity that has not
// moved - seen in each of its last 30 frames, every sighting within 0.15 of
// a body length of its latest - and scores low - its mean detector score
// over them at least 0.1 below the other body's - gives itself up to a
// steady unassigned body: one found in each of the last 10 frames, each
// time within the assignment gate of where it was the frame before.
constexpr std::size_t kStillFrames = 30;
constexpr double kStillLengths = 0.15;
constexpr std::int64_t kSteadyFrames = 10;
constexpr double kStillScoreMargin = 0.1;

// A track's latest sightings, each its frame, place and detector score.
struct Sighting {
  std::int64_t frame;
  Point at;
  double score;
};

// A body left unassigned frame after frame, followed by its place.
struct Leftover {
  Point at;
  std::int64_t last_frame = 0, frames = 0;
  double score_sum = 0;
};

// The bodies' median length (the longer side of their boxes); 0 when none has a box.
double median_body_length(const std::vector<const Detection*>& dets) {
  std::vector<double> lengths;
  for (const auto* d : dets)
    if (d->width && d->height) lengths.push_back(std::max(*d->width, *d->height));
  if (lengths.empty()) return 0.0;
  std::nth_element(lengths.begin(), lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2), lengths.end());
  return lengths[lengths.size() / 2];
}

// Whether a track seen at `now` in frame f has stood still over its last
// sightings, and their mean score with this one's; nullopt when it moved
// or was not seen in each of those frames.
std::optional<double> still_score(const std::deque<Sighting>& seen, std::int64_t f, Point now, double now_score,
                                  double reach) {
  if (seen.size() < kStillFrames) return std::nullopt;
  double sum = now_score;
  std::int64_t expect = f;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    if (it->frame != --expect || distance(it->at, now) > reach) return std::nullopt;
    sum += it->score;
  }
  return sum / static_cast<double>(seen.size() + 1);
}

// The detections the link keeps: those scoring at least the least score.
std::vector<const Detection*> kept_detections(const std::vector<Detection>& all, const SchoolTrackingConfig& config) {
  std::vector<const Detection*> kept;
  for (const auto& d : all)
    if (d.score >= config.min_detection_score) kept.push_back(&d);
  return kept;
}

// The kept detections by frame; a frame far beyond the rest is taken as corrupt.
std::map<std::int64_t, std::vector<const Detection*>> frames_of(const std::vector<const Detection*>& kept) {
  std::map<std::int64_t, std::vector<const Detection*>> by_frame;
  for (const auto* d : kept) by_frame[d->frame].push_back(d);
  // Counted unsigned: frames at both ends of the range would overflow the difference.
  if (!by_frame.empty() &&
      static_cast<std::uint64_t>(by_frame.rbegin()->first) - static_cast<std::uint64_t>(by_frame.begin()->first) >=
          std::uint64_t(kMaxFrameSpan))
    throw std::invalid_argument("detections jump from frame " + std::to_string(by_frame.begin()->first) + " to frame " +
                                std::to_string(by_frame.rbegin()->first) +
                                "; a frame number that far beyond the rest of the video is taken as corrupt");
  return by_frame;
}

constexpr std::size_t kNoBody = static_cast<std::size_t>(-1);

// What the link carries from one frame to the next, and the buffers its
// frames fill again each time.
struct SchoolLink {
  explicit SchoolLink(const SchoolTrackingConfig& c) : config(c) {}
  const SchoolTrackingConfig& config;
  double body_length = 0.0;
  std::vector<TrackState> tracks;
  std::vector<std::size_t> active;  // indexes into tracks
  std::int64_t next_identity = 1, unassigned = 0, incomplete_frames = 0;
  std::vector<std::int64_t> visible_counts;
  std::vector<char> withheld_track, composite;
  std::vector<std::size_t> held_in;  // the body each withheld fish is carried by
  std::vector<double> held_away, held_count;
  std::vector<Point> held_centre;
  std::vector<Assignment> merged;  // the merged bodies and the fish the solver gave each
  std::vector<std::pair<TrackState*, RowPtr>> sightings;
  std::vector<std::deque<Sighting>> seen;  // by index into tracks
  std::vector<Leftover> leftovers, next_leftovers;
  std::int64_t previous_frame = 0;
  bool any_frame = false;
};

// One frame's bodies, the identities that may take them and what took what.
struct LinkFrame {
  std::int64_t f = 0;
  std::vector<const Detection*> dets;
  bool established = false, incomplete = false;
  std::vector<TrackState*> ptrs;  // the active tracks
  std::vector<Assignment> assignments;
  std::set<std::size_t> at, ad;  // the tracks and bodies taken
};

void mark_taken(LinkFrame& fr) {
  fr.at.clear();
  fr.ad.clear();
  for (const auto& a : fr.assignments) fr.at.insert(a.track_index), fr.ad.insert(a.detection_index);
}

// The frame's bodies, its active tracks and the solver's assignment of the
// one to the other. When every fish went unseen and as many bodies show
// again, the solver is left out: the reacquisition takes them all.
LinkFrame assign_frame(SchoolLink& s, std::int64_t f, const std::vector<const Detection*>& list) {
  const SchoolTrackingConfig& config = s.config;
  const auto expected = config.expected_animal_count;
  LinkFrame fr;
  fr.f = f;
  auto [dets, collapsed] = collapse_near_duplicate_detections_held(
      list, std::max(1.0, config.near_duplicate_distance_px.value_or(config.occlusion_distance_px)));
  fr.dets = std::move(dets);
  s.unassigned += static_cast<std::int64_t>(collapsed);
  fr.established = expected && static_cast<std::int64_t>(s.tracks.size()) >= *expected;
  if (fr.established) {
    s.active.clear();
    for (std::size_t i = 0; i < s.tracks.size(); ++i) s.active.push_back(i);
  } else {
    std::erase_if(s.active, [&](std::size_t i) { return f - s.tracks[i].last_frame > config.track_buffer_frames; });
  }
  const auto n_active = static_cast<std::int64_t>(s.active.size());
  const auto n_dets = static_cast<std::int64_t>(fr.dets.size());
  fr.incomplete = fr.established && n_active >= *expected && n_dets < *expected;
  if (fr.incomplete) ++s.incomplete_frames;
  bool recovering = fr.established && n_active >= *expected && n_dets >= *expected;
  if (recovering)
    for (auto i : s.active) recovering = recovering && s.tracks[i].missed_frames > 0;
  for (auto i : s.active) fr.ptrs.push_back(&s.tracks[i]);
  if (!recovering) fr.assignments = assign_global_held(fr.ptrs, fr.dets, f, config);
  mark_taken(fr);
  return fr;
}

// Fewer bodies than fish: only a fish left over whose predicted place lies
// on a body another fish took is hidden in a merge. That body and the fish
// around it are withheld and carried along by its shift; a fish that was
// simply missed costs the others nothing.
void withhold_merged_fish(SchoolLink& s, LinkFrame& fr) {
  const SchoolTrackingConfig& config = s.config;
  const auto& dets = fr.dets;
  auto& ptrs = fr.ptrs;
  const std::int64_t f = fr.f;
  s.withheld_track.assign(ptrs.size(), 0);
  s.composite.assign(dets.size(), 0);
  s.held_in.assign(ptrs.size(), kNoBody);
  s.held_away.assign(ptrs.size(), 0.0);
  bool any = false;
  for (std::size_t k = 0; k < ptrs.size(); ++k) {
    if (fr.at.count(k)) continue;
    const Point p = ptrs[k]->predicted_center(f, config.max_prediction_horizon_frames);
    for (std::size_t d = 0; d < dets.size(); ++d) {
      if (!fr.ad.count(d)) continue;
      // A merged body's centre lies midway between the fish it holds, so a
      // hidden fish sits within about a quarter of its longer side; two
      // side by side or crossing make a body about as wide as long, whose
      // fish lie farther out but still inside its box. Only a body well
      // larger than the fish can hold it as well.
      double reach = 0.5 * config.occlusion_distance_px;
      if (dets[d]->width && dets[d]->height)
        reach = std::max(reach, 0.25 * std::max(*dets[d]->width, *dets[d]->height));
      const double away = distance(p, {dets[d]->x, dets[d]->y});
      const auto own = ptrs[k]->area();
      const bool boxed = ptrs[k]->missed_frames <= kBoxedMissedFrames && dets[d]->width && dets[d]->height && own &&
                         *dets[d]->width * *dets[d]->height >= kMergedAreaShare * *own &&
                         std::fabs(p.x - dets[d]->x) <= 0.5 * *dets[d]->width &&
                         std::fabs(p.y - dets[d]->y) <= 0.5 * *dets[d]->height;
      if (away > reach && !boxed) continue;
      s.composite[d] = 1;
      s.withheld_track[k] = 1;
      if (s.held_in[k] == kNoBody || away < s.held_away[k]) s.held_in[k] = d, s.held_away[k] = away;
      any = true;
    }
  }
  if (!any) return;
  s.merged.clear();
  std::erase_if(fr.assignments, [&](const Assignment& a) {
    if (!s.composite[a.detection_index]) return false;
    s.withheld_track[a.track_index] = 1;
    s.held_in[a.track_index] = a.detection_index;
    s.merged.push_back(a);
    return true;
  });
  // Each body carries the fish held in it (the nearest, for a fish on
  // two) by its own shift: two merges in one frame move apart.
  s.held_centre.assign(dets.size(), Point{0, 0});
  s.held_count.assign(dets.size(), 0.0);
  for (std::size_t k = 0; k < ptrs.size(); ++k)
    if (s.withheld_track[k]) {
      const std::size_t d = s.held_in[k];
      s.held_centre[d].x += ptrs[k]->x, s.held_centre[d].y += ptrs[k]->y, ++s.held_count[d];
    }
  mark_taken(fr);
  for (std::size_t k = 0; k < ptrs.size(); ++k) {
    if (!s.withheld_track[k]) continue;
    const std::size_t d = s.held_in[k];
    ptrs[k]->x += dets[d]->x - s.held_centre[d].x / s.held_count[d];
    ptrs[k]->y += dets[d]->y - s.held_centre[d].y / s.held_count[d];
    ptrs[k]->carried_frame = f;
    lock_until(*ptrs[k], f, config);
    fr.at.insert(k);  // kept from the reacquisition below; takes its miss afterwards
  }
  for (std::size_t d = 0; d < dets.size(); ++d)
    if (s.composite[d]) fr.ad.insert(d);
  // Kept aside until the frame's risks are marked: they are no part of
  // the linking's own state.
  for (const auto& a : s.merged)
    s.sightings.emplace_back(ptrs[a.track_index],
                             merged_body_row(*ptrs[a.track_index], *dets[a.detection_index], a, config));
}

// The fish the solver left gone and bodies it left free, matched again.
void reacquire(SchoolLink& s, LinkFrame& fr) {
  auto re = assign_reacquisitions_held(fr.ptrs, fr.dets, fr.f, s.config, fr.at, fr.ad);
  fr.assignments.insert(fr.assignments.end(), re.begin(), re.end());
  mark_taken(fr);
  // A merged body starts no identity; it is the sighting kept above.
  if (fr.incomplete && !s.composite.empty())
    for (std::size_t d = 0; d < fr.dets.size(); ++d)
      if (s.composite[d]) fr.ad.insert(d);
  s.composite.clear();
}

// The bodies no identity took, each followed from the frame before; a
// steady one takes the identity of a still, low-scoring body.
void hand_over_still_identities(SchoolLink& s, LinkFrame& fr) {
  const SchoolTrackingConfig& config = s.config;
  const auto& dets = fr.dets;
  const std::int64_t f = fr.f;
  s.next_leftovers.clear();
  for (std::size_t d = 0; d < dets.size(); ++d) {
    if (fr.ad.count(d)) continue;
    const Point at{dets[d]->x, dets[d]->y};
    Leftover next{at, f, 1, dets[d]->score};
    const Leftover* best = nullptr;
    for (const auto& l : s.leftovers)
      if (s.any_frame && l.last_frame == s.previous_frame && distance(l.at, at) <= config.max_assignment_distance_px &&
          (!best || distance(l.at, at) < distance(best->at, at)))
        best = &l;
    if (best) next.frames = best->frames + 1, next.score_sum = best->score_sum + dets[d]->score;
    if (next.frames >= kSteadyFrames) {
      const double steady_score = next.score_sum / static_cast<double>(next.frames);
      Assignment* giver = nullptr;
      double giver_score = 0;
      for (auto& a : fr.assignments) {
        const std::size_t t = s.active[a.track_index];
        if (t >= s.seen.size()) continue;
        const auto still = still_score(s.seen[t], f, {dets[a.detection_index]->x, dets[a.detection_index]->y},
                                       dets[a.detection_index]->score, kStillLengths * s.body_length);
        if (still && *still <= steady_score - kStillScoreMargin && (!giver || *still < giver_score))
          giver = &a, giver_score = *still;
      }
      if (giver) {
        // The identity starts over on the fish: no motion, no history of stillness.
        TrackState& t = *fr.ptrs[giver->track_index];
        t.x = dets[d]->x, t.y = dets[d]->y, t.vx = t.vy = 0.0;
        s.seen[s.active[giver->track_index]].clear();
        fr.ad.erase(giver->detection_index);
        fr.ad.insert(d);
        giver->detection_index = d;
        giver->ambiguous = true;
        continue;
      }
    }
    s.next_leftovers.push_back(next);
  }
  s.leftovers.swap(s.next_leftovers);
}

// The assigned tracks move to their bodies and remember the sighting.
void update_assigned(SchoolLink& s, const LinkFrame& fr) {
  const auto& dets = fr.dets;
  for (const auto& a : fr.assignments)
    update_track(*fr.ptrs[a.track_index], *dets[a.detection_index], a.cost, s.config, a.ambiguous);
  if (s.seen.size() < s.tracks.size()) s.seen.resize(s.tracks.size());
  for (const auto& a : fr.assignments) {
    auto& seen = s.seen[s.active[a.track_index]];
    seen.push_back({fr.f, {dets[a.detection_index]->x, dets[a.detection_index]->y}, dets[a.detection_index]->score});
    if (seen.size() > kStillFrames) seen.pop_front();
  }
  s.previous_frame = fr.f;
  s.any_frame = true;
}

// The frame's misses, its new identities (up to the count given) or
// unassigned bodies, its risk marks, the merged sightings kept aside and
// the count of identities seen in it.
void close_frame(SchoolLink& s, LinkFrame& fr) {
  const SchoolTrackingConfig& config = s.config;
  const auto expected = config.expected_animal_count;
  for (std::size_t k = 0; k < fr.ptrs.size(); ++k)
    if (!fr.at.count(k)) ++fr.ptrs[k]->missed_frames;
  for (std::size_t d = 0; d < fr.dets.size(); ++d) {
    if (fr.ad.count(d)) continue;
    if (!expected || static_cast<std::int64_t>(s.tracks.size()) < *expected) {
      s.tracks.push_back(start_track(s.next_identity++, *fr.dets[d], config));
      s.active.push_back(s.tracks.size() - 1);
    } else {
      ++s.unassigned;
    }
  }
  fr.ptrs.clear();
  for (auto i : s.active) fr.ptrs.push_back(&s.tracks[i]);  // tracks may have moved when one started
  mark_frame_risks(fr.ptrs, fr.f, config);
  for (auto& [t, row] : s.sightings) t->rows.push_back(std::move(row));
  s.sightings.clear();
  std::int64_t visible = 0;
  for (auto* t : fr.ptrs)
    if (!t->rows.empty() && frame_of(*t->rows.back()) == fr.f) ++visible;
  s.visible_counts.push_back(visible);
}

void link_frame(SchoolLink& s, std::int64_t f, const std::vector<const Detection*>& list) {
  LinkFrame fr = assign_frame(s, f, list);
  if (fr.incomplete) withhold_merged_fish(s, fr);
  reacquire(s, fr);
  if (fr.established && s.body_length > 0) hand_over_still_identities(s, fr);
  update_assigned(s, fr);
  close_frame(s, fr);
}

}  // namespace

namespace {
// Identities by what each fish looks like. The frame-to-frame link can hand
// two fish each other's identity wherever they come near one another or one
// is unseen, and nowhere else: between such contacts a track follows one
// fish. Each fish's look (its appearance values, its box's diagonal and its
// score while no other body lies near) is learnt from a stretch in which
// every track is seen apart, so that each is another fish; every contact
// then gets the pairing of its tracks' stretches before and after that the
// looks of the whole clip make likeliest, a beam of whole-school pairings
// carried from that stretch to both ends of the clip.
namespace ident {
// A row tells its fish's look when no other body lies within kClearLengths
// of the median body's length; tracks within kTouchLengths (or one unseen,
// and another within kGapReachLengths of where it was) are in contact.
constexpr double kClearLengths = 1.2, kTouchLengths = 1.0, kGapReachLengths = 1.5;
// The stretch the looks are learnt from: each track with at least this many telling rows.
constexpr std::size_t kAnchorRows = 30;
// Successive rows of one fish are far from independent: each counts this
// much of a row's evidence; a contact's pairing other than the link's costs
// kMovePenalty a moved track (in the same units of log likelihood).
constexpr double kRowWeight = 0.1, kMovePenalty = 4.0;
// Contacts of up to kFullPermutation tracks may pair them in any order,
// larger ones by exchanging two at a time.
constexpr std::size_t kFullPermutation = 5, kBeam = 256, kMaxTracks = 16;
constexpr int kRounds = 3;
// The looks' spread: pooled about each stretch's own mean over at most
// kSpreadRows rows, drawn in part towards its diagonal.
constexpr std::size_t kSpreadRows = 16000;
constexpr double kShrink = 0.05;
// A contact whose pairing wins by less than this is marked as a guess.
constexpr double kMarkMargin = 3.0;
// Inside a contact of up to kWithinTracks tracks the order of the fish may
// change in any frame, at a cost in pixels of path (below).
constexpr std::size_t kWithinTracks = 4;
constexpr double kOrderChange = 2.0, kPartingChange = 0.1, kLateChange = 30.0;

struct Stretch {
  std::size_t track;
  std::int64_t from, to;  // frames
  std::vector<double> sum;
  std::size_t rows = 0;
  std::vector<std::size_t> telling;  // row indexes of the track
};

struct Contact {
  std::vector<std::size_t> tracks;
  std::int64_t from, to, boundary;
  std::vector<std::ptrdiff_t> before, after;  // stretch of each track, -1: none
};

struct Scene {
  std::int64_t first = 0;
  std::size_t frames = 0;
  std::size_t dims = 0;
  std::vector<Stretch> stretches;
  std::vector<Contact> contacts;
};

// Features of a row that tells: appearance values, box diagonal, score.
bool features(const Row& row, std::size_t appearance_dims, std::vector<double>& out) {
  static const std::string kW = "w", kH = "h", kScore = "accuracy";
  const auto w = row_number(row, kW), h = row_number(row, kH), s = row_number(row, kScore);
  if (!w || !h || !s) return false;
  const std::size_t have = row.appearance ? row.appearance->size() : 0;
  if (have != appearance_dims) return false;
  out.resize(appearance_dims + 2);
  for (std::size_t k = 0; k < appearance_dims; ++k) {
    out[k] = (*row.appearance)[k];
    if (!std::isfinite(out[k])) return false;
  }
  out[appearance_dims] = std::hypot(*w, *h);
  out[appearance_dims + 1] = *s;
  return true;
}

struct Union {
  std::vector<std::size_t> parent;
  std::size_t add() {
    parent.push_back(parent.size());
    return parent.size() - 1;
  }
  std::size_t find(std::size_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  void join(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};

std::optional<Scene> read_scene(const std::vector<TrackState>& tracks,
                                const std::vector<std::vector<RowPtr>>& set_aside) {
  static const std::string kW = "w", kH = "h";
  const std::size_t n = tracks.size();
  std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = std::numeric_limits<std::int64_t>::min();
  std::vector<double> sizes;
  std::map<std::size_t, std::size_t> dims_count;
  for (const auto& t : tracks)
    for (const auto& r : t.rows) {
      const std::int64_t f = frame_of(*r);
      first = std::min(first, f), last = std::max(last, f);
      const auto w = row_number(*r, kW), h = row_number(*r, kH);
      if (w && h) sizes.push_back(std::max(*w, *h));
      ++dims_count[r->appearance ? r->appearance->size() : 0];
    }
  if (sizes.empty() || first > last || last - first >= kMaxFrameSpan) return std::nullopt;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  const double body = sizes[sizes.size() / 2];
  if (!(body > 0)) return std::nullopt;
  Scene scene;
  scene.first = first;
  scene.frames = static_cast<std::size_t>(last - first + 1);
  scene.dims = std::max_element(dims_count.begin(), dims_count.end(), [](const auto& a, const auto& b) {
                 return a.second < b.second;
               })->first;
  const std::size_t frames = scene.frames;
  // Each track's place in each frame: its row, else its merged body's centre.
  constexpr std::int32_t kNone = -1, kMerged = -2;
  std::vector<std::vector<std::int32_t>> row_at(n, std::vector<std::int32_t>(frames, kNone));
  std::vector<std::vector<Point>> place(n, std::vector<Point>(frames));
  std::vector<std::int64_t> span_from(n, std::numeric_limits<std::int64_t>::max()), span_to(n, -1);
  auto slot = [&](std::int64_t f) { return static_cast<std::size_t>(f - first); };
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t i = 0; i < tracks[t].rows.size(); ++i) {
      const std::size_t f = slot(frame_of(*tracks[t].rows[i]));
      row_at[t][f] = static_cast<std::int32_t>(i);
      place[t][f] = row_point(*tracks[t].rows[i]);
      span_from[t] = std::min<std::int64_t>(span_from[t], static_cast<std::int64_t>(f));
      span_to[t] = std::max<std::int64_t>(span_to[t], static_cast<std::int64_t>(f));
    }
    if (t < set_aside.size())
      for (const auto& r : set_aside[t]) {
        const std::int64_t g = frame_of(*r);
        if (g < first || g > last) continue;
        const std::size_t f = slot(g);
        if (row_at[t][f] != kNone) continue;
        row_at[t][f] = kMerged;
        place[t][f] = row_point(*r);
      }
  }
  const double touch = kTouchLengths * body, clear = kClearLengths * body, reach = kGapReachLengths * body;
  // In contact: another's place within `touch`, or unseen (a merged body
  // too); a track whose place lies near an unseen one's last place is in
  // contact with it.
  std::vector<std::vector<char>> in_contact(n, std::vector<char>(frames, 0)), tells(n, std::vector<char>(frames, 0));
  std::vector<Point> last_seen(n);
  std::vector<char> seen_once(n, 0);
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> links(frames);  // pairs in contact
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t t = 0; t < n; ++t) {
      const auto sf = static_cast<std::int64_t>(f);
      if (sf < span_from[t] || sf > span_to[t]) continue;
      if (row_at[t][f] < 0) in_contact[t][f] = 1;
      bool alone = row_at[t][f] >= 0;
      for (std::size_t u = 0; u < n; ++u) {
        if (u == t || row_at[u][f] == kNone) continue;
        if (row_at[t][f] == kNone) {
          if (seen_once[t] && distance(last_seen[t], place[u][f]) <= reach) {
            in_contact[u][f] = 1;
            links[f].emplace_back(t, u);
          }
          continue;
        }
        const double d = distance(place[t][f], place[u][f]);
        if (d <= clear) alone = false;
        if (d <= touch) {
          in_contact[t][f] = 1;
          if (u > t) links[f].emplace_back(t, u);
        }
      }
      tells[t][f] = alone && !in_contact[t][f];
      if (row_at[t][f] != kNone) last_seen[t] = place[t][f], seen_once[t] = 1;
    }
    for (std::size_t t = 0; t < n; ++t)
      if (row_at[t][f] == kNone && static_cast<std::int64_t>(f) >= span_from[t] &&
          static_cast<std::int64_t>(f) <= span_to[t])
        for (const auto& [a, b] : links[f])
          if (a == t || b == t) in_contact[a][f] = in_contact[b][f] = 1;
  }
  // Runs of contact frames of each track, joined through the pairs in contact.
  Union runs;
  std::vector<std::vector<std::int32_t>> run_at(n, std::vector<std::int32_t>(frames, -1));
  std::vector<std::tuple<std::size_t, std::int64_t, std::int64_t>> run_span;  // track, from, to
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t f = 0; f < frames; ++f) {
      if (!in_contact[t][f]) continue;
      if (f > 0 && run_at[t][f - 1] >= 0) {
        run_at[t][f] = run_at[t][f - 1];
        std::get<2>(run_span[static_cast<std::size_t>(run_at[t][f])]) = static_cast<std::int64_t>(f);
      } else {
        run_at[t][f] = static_cast<std::int32_t>(runs.add());
        run_span.emplace_back(t, static_cast<std::int64_t>(f), static_cast<std::int64_t>(f));
      }
    }
  for (std::size_t f = 0; f < frames; ++f)
    for (const auto& [a, b] : links[f])
      if (run_at[a][f] >= 0 && run_at[b][f] >= 0)
        runs.join(static_cast<std::size_t>(run_at[a][f]), static_cast<std::size_t>(run_at[b][f]));
  // A contact holds all its tracks from its first frame to its last: two
  // contacts that then overlap on one track are one.
  auto overall = [&] {
    std::map<std::size_t, std::pair<std::int64_t, std::int64_t>> spans;  // root -> frames
    for (std::size_t r = 0; r < run_span.size(); ++r) {
      const auto& [t, from, to] = run_span[r];
      auto [it, fresh] = spans.try_emplace(runs.find(r), from, to);
      if (!fresh)
        it->second.first = std::min(it->second.first, from), it->second.second = std::max(it->second.second, to);
    }
    return spans;
  };
  for (bool merged = true; merged;) {
    merged = false;
    const auto spans = overall();
    std::vector<std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>>> by_track(n);
    std::set<std::pair<std::size_t, std::size_t>> listed;  // (root, track)
    for (std::size_t r = 0; r < run_span.size(); ++r) {
      const std::size_t root = runs.find(r), t = std::get<0>(run_span[r]);
      if (!listed.insert({root, t}).second) continue;
      const auto& span = spans.at(root);
      by_track[t].emplace_back(span.first, span.second, root);
    }
    for (auto& list : by_track) {
      std::sort(list.begin(), list.end());
      for (std::size_t k = 1; k < list.size(); ++k)
        if (std::get<0>(list[k]) <= std::get<1>(list[k - 1]) &&
            runs.find(std::get<2>(list[k])) != runs.find(std::get<2>(list[k - 1]))) {
          runs.join(std::get<2>(list[k]), std::get<2>(list[k - 1]));
          merged = true;
        }
    }
  }
  const auto spans = overall();
  std::map<std::size_t, std::map<std::size_t, std::pair<std::int64_t, std::int64_t>>> groups;  // root -> track -> span
  for (std::size_t r = 0; r < run_span.size(); ++r) {
    const std::size_t root = runs.find(r);
    groups[root].try_emplace(std::get<0>(run_span[r]), spans.at(root));
  }
  // Each track's contact spans in order; its stretches lie between them.
  std::vector<std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>>> track_contacts(n);
  for (const auto& [root, members] : groups) {
    if (members.size() < 2) continue;
    Contact c;
    c.from = std::numeric_limits<std::int64_t>::max(), c.to = -1;
    for (const auto& [t, span] : members) {
      c.tracks.push_back(t);
      c.from = std::min(c.from, span.first), c.to = std::max(c.to, span.second);
    }
    // The trade's frame: where two of its tracks come nearest.
    double nearest = std::numeric_limits<double>::infinity();
    c.boundary = c.from;
    for (std::int64_t f = c.from; f <= c.to; ++f)
      for (std::size_t i = 0; i < c.tracks.size(); ++i)
        for (std::size_t j = i + 1; j < c.tracks.size(); ++j) {
          const std::size_t a = c.tracks[i], b = c.tracks[j], g = static_cast<std::size_t>(f);
          if (row_at[a][g] == kNone || row_at[b][g] == kNone) continue;
          const double d = distance(place[a][g], place[b][g]);
          if (d < nearest) nearest = d, c.boundary = f;
        }
    c.before.assign(c.tracks.size(), -1);
    c.after.assign(c.tracks.size(), -1);
    for (std::size_t i = 0; i < c.tracks.size(); ++i)
      track_contacts[c.tracks[i]].push_back({members.at(c.tracks[i]), scene.contacts.size()});
    scene.contacts.push_back(std::move(c));
  }
  std::vector<double> x;
  for (std::size_t t = 0; t < n; ++t) {
    auto& list = track_contacts[t];
    std::sort(list.begin(), list.end());
    std::int64_t from = span_from[t];
    auto close_stretch = [&](std::int64_t to) -> std::ptrdiff_t {
      if (to < from) return -1;
      Stretch s{t, from, to, std::vector<double>(scene.dims + 2, 0.0), 0, {}};
      for (std::int64_t f = from; f <= to; ++f) {
        const std::size_t g = static_cast<std::size_t>(f);
        if (!tells[t][g] || row_at[t][g] < 0) continue;
        const std::size_t i = static_cast<std::size_t>(row_at[t][g]);
        if (!features(*tracks[t].rows[i], scene.dims, x)) continue;
        for (std::size_t k = 0; k < x.size(); ++k) s.sum[k] += x[k];
        ++s.rows;
        s.telling.push_back(i);
      }
      scene.stretches.push_back(std::move(s));
      return static_cast<std::ptrdiff_t>(scene.stretches.size() - 1);
    };
    for (const auto& [span, c] : list) {
      const std::ptrdiff_t before = close_stretch(span.first - 1);
      auto& contact = scene.contacts[c];
      const std::size_t i =
          static_cast<std::size_t>(std::find(contact.tracks.begin(), contact.tracks.end(), t) - contact.tracks.begin());
      contact.before[i] = before >= 0 ? before : -1;
      from = span.second + 1;
    }
    close_stretch(span_to[t]);
    // Each contact's stretch after: the one that starts right after it.
    for (std::size_t k = 0; k < list.size(); ++k) {
      auto& contact = scene.contacts[list[k].second];
      const std::size_t i =
          static_cast<std::size_t>(std::find(contact.tracks.begin(), contact.tracks.end(), t) - contact.tracks.begin());
      const std::int64_t start = list[k].first.second + 1;
      for (std::size_t s = 0; s < scene.stretches.size(); ++s)
        if (scene.stretches[s].track == t && scene.stretches[s].from == start)
          contact.after[i] = static_cast<std::ptrdiff_t>(s);
    }
  }
  // Stretches and contacts count their frames from the clip's first.
  return scene;
}

// The lower Cholesky factor of the symmetric n x n matrix c, in place; false
// when it is not positive definite.
bool cholesky(std::vector<double>& c, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    double s = c[j * n + j];
    for (std::size_t k = 0; k < j; ++k) s -= c[j * n + k] * c[j * n + k];
    if (!(s > 0)) return false;
    const double d = std::sqrt(s);
    c[j * n + j] = d;
    for (std::size_t i = j + 1; i < n; ++i) {
      double v = c[i * n + j];
      for (std::size_t k = 0; k < j; ++k) v -= c[i * n + k] * c[j * n + k];
      c[i * n + j] = v / d;
    }
  }
  return true;
}

// Solves L L' a = b for a, given the factor L, in place.
void cholesky_solve(const std::vector<double>& l, std::size_t n, std::vector<double>& b) {
  for (std::size_t i = 0; i < n; ++i) {
    double v = b[i];
    for (std::size_t k = 0; k < i; ++k) v -= l[i * n + k] * b[k];
    b[i] = v / l[i * n + i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double v = b[i];
    for (std::size_t k = i + 1; k < n; ++k) v -= l[k * n + i] * b[k];
    b[i] = v / l[i * n + i];
  }
}

// The spread of the looks about each stretch's own mean, factored; nothing
// when too few rows tell.
std::optional<std::vector<double>> spread_factor(const Scene& scene, const std::vector<TrackState>& tracks) {
  const std::size_t d = scene.dims + 2;
  std::size_t total = 0;
  for (const auto& s : scene.stretches) total += s.rows > 1 ? s.rows : 0;
  if (total < 4 * d / 3 + 10) return std::nullopt;
  const std::size_t step = std::max<std::size_t>(1, total / kSpreadRows);
  std::vector<double> c(d * d, 0.0), x, mean(d);
  std::size_t used = 0, k = 0;
  for (const auto& s : scene.stretches) {
    if (s.rows < 2) continue;
    for (std::size_t j = 0; j < d; ++j) mean[j] = s.sum[j] / static_cast<double>(s.rows);
    for (std::size_t i : s.telling) {
      if (k++ % step != 0) continue;
      features(*tracks[s.track].rows[i], scene.dims, x);
      for (std::size_t j = 0; j < d; ++j) x[j] -= mean[j];
      for (std::size_t a = 0; a < d; ++a) {
        const double xa = x[a];
        double* row = &c[a * d];
        for (std::size_t b = 0; b <= a; ++b) row[b] += xa * x[b];
      }
      ++used;
    }
  }
  if (used < d + 10) return std::nullopt;
  double trace = 0;
  for (std::size_t a = 0; a < d; ++a) trace += c[a * d + a] / static_cast<double>(used);
  for (std::size_t a = 0; a < d; ++a)
    for (std::size_t b = 0; b <= a; ++b) {
      double v = c[a * d + b] / static_cast<double>(used);
      if (a != b) v *= 1.0 - kShrink;
      else v += 1e-9 * trace / static_cast<double>(d) + 1e-12;
      c[a * d + b] = c[b * d + a] = v;
    }
  if (!cholesky(c, d)) return std::nullopt;
  return c;
}

// Each stretch's log likelihood of being each fish's, weighted.
std::vector<std::vector<double>> likelihoods(const Scene& scene, const std::vector<double>& factor,
                                             const std::vector<std::vector<double>>& means) {
  const std::size_t d = scene.dims + 2, m = means.size();
  std::vector<std::vector<double>> a(m);
  std::vector<double> b(m);
  for (std::size_t k = 0; k < m; ++k) {
    a[k] = means[k];
    cholesky_solve(factor, d, a[k]);
    double v = 0;
    for (std::size_t j = 0; j < d; ++j) v += a[k][j] * means[k][j];
    b[k] = -0.5 * v;
  }
  std::vector<std::vector<double>> ll(scene.stretches.size(), std::vector<double>(m, 0.0));
  for (std::size_t s = 0; s < scene.stretches.size(); ++s) {
    const auto& st = scene.stretches[s];
    if (st.rows == 0) continue;
    for (std::size_t k = 0; k < m; ++k) {
      double v = static_cast<double>(st.rows) * b[k];
      for (std::size_t j = 0; j < d; ++j) v += a[k][j] * st.sum[j];
      ll[s][k] = kRowWeight * v;
    }
  }
  return ll;
}

// The orders a contact may give its tracks: every permutation of a small
// contact, else the link's and each exchange of two.
std::vector<std::vector<std::size_t>> orders(std::size_t k) {
  std::vector<std::vector<std::size_t>> out;
  std::vector<std::size_t> p(k);
  for (std::size_t i = 0; i < k; ++i) p[i] = i;
  if (k <= kFullPermutation) {
    do out.push_back(p);
    while (std::next_permutation(p.begin(), p.end()));
    return out;
  }
  out.push_back(p);
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = i + 1; j < k; ++j) {
      auto q = p;
      std::swap(q[i], q[j]);
      out.push_back(q);
    }
  return out;
}

using Labels = std::array<std::uint8_t, kMaxTracks>;

struct Beamed {
  Labels labels;
  double score;
  std::size_t parent, order;
};

// Carries the pairings through `steps` (contacts, in the order met), each
// giving its tracks' stretches on the far side (`far`) the fish of the near
// side in some order. Returns the fish of every stretch met, and each
// step's margin (how much the best order of that step beat the next best,
// given what it was handed).
void carry(const Scene& scene, const std::vector<std::size_t>& steps, bool forward, const Labels& start,
           const std::vector<std::vector<double>>& ll, std::vector<int>& fish_of, std::vector<double>& margin,
           std::vector<std::vector<int>>& fish_before, std::vector<std::vector<int>>& fish_after) {
  std::vector<std::vector<Beamed>> layers;
  layers.push_back({Beamed{start, 0.0, 0, 0}});
  std::vector<std::vector<std::vector<std::size_t>>> order_sets(kMaxTracks + 1);
  for (std::size_t step : steps) {
    const Contact& c = scene.contacts[step];
    const auto& far = forward ? c.after : c.before;
    const std::size_t k = c.tracks.size();
    if (order_sets[std::min(k, kMaxTracks)].empty()) order_sets[std::min(k, kMaxTracks)] = orders(k);
    const auto& options = order_sets[std::min(k, kMaxTracks)];
    std::unordered_map<std::uint64_t, std::size_t> index;
    std::vector<Beamed> next;
    const auto& layer = layers.back();
    for (std::size_t p = 0; p < layer.size(); ++p)
      for (std::size_t o = 0; o < options.size(); ++o) {
        Beamed b{layer[p].labels, layer[p].score, p, o};
        std::size_t moved = 0;
        for (std::size_t i = 0; i < k; ++i) {
          b.labels[c.tracks[i]] = layer[p].labels[c.tracks[options[o][i]]];
          moved += options[o][i] != i;
          if (far[i] >= 0) b.score += ll[static_cast<std::size_t>(far[i])][b.labels[c.tracks[i]]];
        }
        b.score -= kMovePenalty * static_cast<double>(moved);
        std::uint64_t key = 0;
        for (std::size_t t = 0; t < kMaxTracks; ++t) key = key << 4 | b.labels[t];
        auto [it, fresh] = index.try_emplace(key, next.size());
        if (fresh) next.push_back(b);
        else if (b.score > next[it->second].score) next[it->second] = b;
      }
    if (next.size() > kBeam) {
      std::nth_element(next.begin(), next.begin() + kBeam, next.end(),
                       [](const Beamed& l, const Beamed& r) { return l.score > r.score; });
      next.resize(kBeam);
    }
    layers.push_back(std::move(next));
  }
  // Back from the best end.
  std::size_t at = 0;
  for (std::size_t p = 1; p < layers.back().size(); ++p)
    if (layers.back()[p].score > layers.back()[at].score) at = p;
  for (std::size_t s = steps.size(); s-- > 0;) {
    const Beamed& b = layers[s + 1][at];
    const Beamed& handed = layers[s][b.parent];
    const Contact& c = scene.contacts[steps[s]];
    const auto& far = forward ? c.after : c.before;
    const std::size_t k = c.tracks.size();
    auto& on_far = forward ? fish_after[steps[s]] : fish_before[steps[s]];
    auto& on_near = forward ? fish_before[steps[s]] : fish_after[steps[s]];
    on_far.assign(k, -1), on_near.assign(k, -1);
    for (std::size_t i = 0; i < k; ++i) {
      on_far[i] = b.labels[c.tracks[i]], on_near[i] = handed.labels[c.tracks[i]];
      if (far[i] >= 0) fish_of[static_cast<std::size_t>(far[i])] = b.labels[c.tracks[i]];
    }
    // The step's own margin: the looks of its far stretches alone, for its
    // chosen order against the best other (no evidence: no margin).
    const auto& options = order_sets[std::min(k, kMaxTracks)];
    double chosen = 0, other = -std::numeric_limits<double>::infinity();
    for (std::size_t o = 0; o < options.size(); ++o) {
      double v = 0;
      for (std::size_t i = 0; i < k; ++i)
        if (far[i] >= 0) v += ll[static_cast<std::size_t>(far[i])][handed.labels[c.tracks[options[o][i]]]];
      if (o == b.order) chosen = v;
      else other = std::max(other, v);
    }
    margin[steps[s]] = chosen - other;
    at = b.parent;
  }
}
}  // namespace ident
}  // namespace

namespace {
namespace ident {
// Which of a contact's fish each of its tracks holds in each of its frames:
// the orders whose paths step least from where each fish was before the
// contact to where each is after it (a change of order costs a little). A
// contact of more than kWithinTracks tracks changes order once, where two
// of them come nearest.
std::vector<std::vector<int>> pair_within(const std::vector<TrackState>& tracks, const Scene& scene, const Contact& c,
                                          const std::vector<int>& before, const std::vector<int>& after) {
  const std::size_t k = c.tracks.size();
  const auto frames = static_cast<std::size_t>(c.to - c.from + 1);
  std::vector<std::vector<int>> out(frames, before);
  if (k > kWithinTracks) {
    for (std::int64_t f = c.boundary; f <= c.to; ++f) out[static_cast<std::size_t>(f - c.from)] = after;
    return out;
  }
  // Places from the frame before to the frame after.
  std::vector<std::vector<std::optional<Point>>> at(k, std::vector<std::optional<Point>>(frames + 2));
  for (std::size_t i = 0; i < k; ++i) {
    const auto& rows = tracks[c.tracks[i]].rows;
    const std::int64_t lo = scene.first + c.from - 1, hi = scene.first + c.to + 1;
    auto it = std::lower_bound(rows.begin(), rows.end(), lo,
                               [](const RowPtr& r, std::int64_t g) { return frame_of(*r) < g; });
    for (; it != rows.end() && frame_of(**it) <= hi; ++it)
      at[i][static_cast<std::size_t>(frame_of(**it) - lo)] = row_point(**it);
  }
  const auto options = orders(k);
  // Track i holds the fish before[order[i]]; the order the contact ends in.
  std::size_t last = 0;
  for (std::size_t o = 0; o < options.size(); ++o) {
    bool same = true;
    for (std::size_t i = 0; i < k; ++i) same = same && before[options[o][i]] == after[i];
    if (same) last = o;
  }
  // A track's last place up to each frame (its first, before it is seen).
  std::vector<std::vector<std::optional<Point>>> carried = at;
  std::vector<char> everyone(frames + 2, 1);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t g = 1; g < frames + 2; ++g)
      if (!carried[i][g]) carried[i][g] = carried[i][g - 1];
    for (std::size_t g = frames + 1; g-- > 0;)
      if (!carried[i][g]) carried[i][g] = carried[i][g + 1];
    for (std::size_t g = 0; g < frames + 2; ++g) everyone[g] = everyone[g] && at[i][g].has_value();
  }
  // Each track seen in a frame steps there from where the fish it holds
  // was last; the order changes only in a frame every track is seen in
  // (an unseen track's fish could be anyone's), or into the order after.
  // A change costs little where a track comes back into sight (a merged
  // body parts: where the link guessed), more between frames in which all
  // were seen, and most left to the frame after the contact.
  auto step = [&](std::size_t o1, std::size_t g1, std::size_t o2, std::size_t g2) {
    const bool end = g2 == frames + 1;
    if (o1 != o2 && !everyone[g2] && !end) return std::numeric_limits<double>::infinity();
    double cost = o1 == o2 ? 0.0 : end ? kLateChange : everyone[g1] ? kOrderChange : kPartingChange;
    for (std::size_t a = 0; a < k; ++a)
      for (std::size_t b = 0; b < k; ++b)
        if (options[o1][a] == options[o2][b] && at[b][g2] && carried[a][g1])
          cost += distance(*carried[a][g1], *at[b][g2]);
    return cost;
  };
  const std::size_t m = options.size();
  std::vector<std::vector<double>> cost(frames, std::vector<double>(m));
  std::vector<std::vector<std::size_t>> from(frames, std::vector<std::size_t>(m, 0));
  for (std::size_t o = 0; o < m; ++o) cost[0][o] = step(0, 0, o, 1);
  for (std::size_t g = 1; g < frames; ++g)
    for (std::size_t o = 0; o < m; ++o) {
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t p = 0; p < m; ++p) {
        const double v = cost[g - 1][p] + step(p, g, o, g + 1);
        if (v < best) best = v, from[g][o] = p;
      }
      cost[g][o] = best;
    }
  std::size_t o = 0;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t p = 0; p < m; ++p) {
    const double v = cost[frames - 1][p] + step(p, frames, last, frames + 1);
    if (v < best) best = v, o = p;
  }
  for (std::size_t g = frames; g-- > 0;) {
    for (std::size_t i = 0; i < k; ++i) out[g][i] = before[options[o][i]];
    o = from[g][o];
  }
  return out;
}

// Gives each track's rows, from each contact's frame on, to the fish the
// pairing chose; the trades as suffix trades in frame order (as the
// anti-swap lists them), and a contact the looks barely decide marked as a
// guess on the first rows after it.
Value apply_looks(std::vector<TrackState>& tracks, const Scene& scene, const std::vector<std::vector<int>>& before,
                  const std::vector<std::vector<int>>& after, const std::vector<double>& margin) {
  Value corrections = Value::array();
  const std::size_t n = tracks.size();
  std::vector<std::vector<std::size_t>> of_track(n);
  for (std::size_t c = 0; c < scene.contacts.size(); ++c) {
    if (before[c].size() != scene.contacts[c].tracks.size() || after[c].size() != scene.contacts[c].tracks.size())
      return corrections;
    for (std::size_t t : scene.contacts[c].tracks) of_track[t].push_back(c);
  }
  for (auto& list : of_track) {
    std::sort(list.begin(), list.end(),
              [&](std::size_t a, std::size_t b) { return scene.contacts[a].from < scene.contacts[b].from; });
    for (std::size_t k = 1; k < list.size(); ++k)
      if (scene.contacts[list[k]].from <= scene.contacts[list[k - 1]].to) return corrections;
  }
  std::vector<std::vector<std::vector<int>>> within(scene.contacts.size());
  for (std::size_t c = 0; c < scene.contacts.size(); ++c)
    within[c] = pair_within(tracks, scene, scene.contacts[c], before[c], after[c]);
  auto slot_of = [&](std::size_t c, std::size_t t) {
    const auto& ts = scene.contacts[c].tracks;
    return static_cast<std::size_t>(std::find(ts.begin(), ts.end(), t) - ts.begin());
  };
  // The fish of each track's rows, piece by piece: (first frame, fish).
  std::vector<std::vector<std::pair<std::int64_t, std::size_t>>> pieces(n);
  for (std::size_t t = 0; t < n; ++t) {
    const auto& list = of_track[t];
    std::size_t now = list.empty() ? t : static_cast<std::size_t>(before[list[0]][slot_of(list[0], t)]);
    pieces[t].emplace_back(std::numeric_limits<std::int64_t>::min(), now);
    auto to = [&](std::int64_t f, int fish) {
      if (static_cast<std::size_t>(fish) == now) return;
      now = static_cast<std::size_t>(fish);
      pieces[t].emplace_back(scene.first + f, now);
    };
    for (std::size_t c : list) {
      const std::size_t i = slot_of(c, t);
      const Contact& contact = scene.contacts[c];
      for (std::int64_t f = contact.from; f <= contact.to; ++f)
        to(f, within[c][static_cast<std::size_t>(f - contact.from)][i]);
      to(contact.to + 1, after[c][i]);
    }
  }
  // The same as suffix trades, in frame order.
  std::vector<std::size_t> holder(n), track_of(n);
  for (std::size_t t = 0; t < n; ++t) holder[t] = track_of[t] = t;
  std::vector<std::tuple<std::int64_t, std::size_t, std::size_t>> wants;  // frame, track, fish
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t k = 0; k < pieces[t].size(); ++k)
      wants.emplace_back(k == 0 ? scene.first : pieces[t][k].first, t, pieces[t][k].second);
  std::stable_sort(wants.begin(), wants.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  std::map<std::int64_t, double> margin_at;
  for (std::size_t c = 0; c < scene.contacts.size(); ++c)
    for (std::int64_t f = scene.contacts[c].from; f <= scene.contacts[c].to + 1; ++f)
      margin_at[scene.first + f] = margin[c];
  for (std::size_t w = 0; w < wants.size();) {
    std::size_t e = w;
    while (e < wants.size() && std::get<0>(wants[e]) == std::get<0>(wants[w])) ++e;
    for (bool moved = true; moved;) {
      moved = false;
      for (std::size_t k = w; k < e; ++k) {
        const auto& [f, t, fish] = wants[k];
        if (holder[t] == fish) continue;
        const std::size_t other = track_of[fish];
        const std::size_t x = holder[t], y = fish;
        std::swap(holder[t], holder[other]);
        track_of[x] = other, track_of[y] = t;
        Value v = Value::object();
        v["leftIdentityId"] = tracks[std::min(x, y)].identity_id;
        v["rightIdentityId"] = tracks[std::max(x, y)].identity_id;
        v["boundaryFrame"] = f;
        v["lookMargin"] = margin_at.count(f) ? margin_at[f] : 0.0;
        v["method"] = "identity_look_suffix_swap";
        corrections.push_back(std::move(v));
        moved = true;
      }
    }
    w = e;
  }
  // Each row's fish; two rows of one frame for one fish leave everything as linked.
  std::vector<std::vector<std::size_t>> fish_of_row(n);
  std::vector<std::vector<std::int64_t>> frames_of(n);
  for (std::size_t t = 0; t < n; ++t) {
    std::size_t k = 0;
    for (const auto& r : tracks[t].rows) {
      const std::int64_t f = frame_of(*r);
      while (k + 1 < pieces[t].size() && pieces[t][k + 1].first <= f) ++k;
      fish_of_row[t].push_back(pieces[t][k].second);
      frames_of[pieces[t][k].second].push_back(f);
    }
  }
  for (auto& list : frames_of) {
    std::sort(list.begin(), list.end());
    if (std::adjacent_find(list.begin(), list.end()) != list.end()) return Value::array();
  }
  std::vector<std::vector<RowPtr>> rows(n);
  for (std::size_t t = 0; t < n; ++t) {
    std::size_t last_fish = t;
    for (std::size_t i = 0; i < tracks[t].rows.size(); ++i) {
      auto& r = tracks[t].rows[i];
      const std::size_t fish = fish_of_row[t][i];
      if (fish != t) set_row_identity(*r, tracks[fish].identity_id);
      if (fish != last_fish) {
        (*r)["anti_swap_corrected"] = true;
        (*r)["anti_swap_boundary_frame"] = frame_of(*r);
      }
      last_fish = fish;
      rows[fish].push_back(r);
    }
  }
  for (std::size_t t = 0; t < n; ++t) {
    tracks[t].rows = std::move(rows[t]);
    sort_rows(tracks[t].rows);
  }
  // The contacts the looks barely decide: their first rows after, marked as guesses.
  for (std::size_t c = 0; c < scene.contacts.size(); ++c) {
    if (margin[c] >= kMarkMargin) continue;
    const std::int64_t f = scene.first + scene.contacts[c].to + 1;
    for (int fish : after[c]) {
      auto& list = tracks[static_cast<std::size_t>(fish)].rows;
      auto it = std::lower_bound(list.begin(), list.end(), f,
                                 [](const RowPtr& r, std::int64_t g) { return frame_of(*r) < g; });
      if (it == list.end()) continue;
      (**it)[kAmbiguity] = true;
      (**it)[kSwapRisk] = true;
    }
  }
  return corrections;
}
}  // namespace ident
}  // namespace

Value identify_by_looks(std::vector<TrackState>& tracks, const std::vector<std::vector<RowPtr>>& set_aside,
                        std::optional<std::int64_t> expected) {
  using namespace ident;
  Value corrections = Value::array();
  const std::size_t n = tracks.size();
  if (!expected || *expected != static_cast<std::int64_t>(n) || n < 2 || n > kMaxTracks) return corrections;
  for (auto& t : tracks) sort_rows(t.rows);
  auto found = read_scene(tracks, set_aside);
  if (!found || found->contacts.empty()) return corrections;
  Scene& scene = *found;
  // The stretch in which every track is seen apart, each with most telling rows.
  std::vector<std::vector<std::size_t>> of_track(n);
  for (std::size_t s = 0; s < scene.stretches.size(); ++s) of_track[scene.stretches[s].track].push_back(s);
  std::vector<std::size_t> at(n, 0);
  std::vector<std::size_t> anchor;
  std::size_t best = 0, anchor_slot = 0;
  for (std::size_t f = 0; f < scene.frames; ++f) {
    std::size_t least = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> now(n);
    for (std::size_t t = 0; t < n && least > 0; ++t) {
      auto& k = at[t];
      const auto& list = of_track[t];
      while (k < list.size() && scene.stretches[list[k]].to < static_cast<std::int64_t>(f)) ++k;
      if (k == list.size() || scene.stretches[list[k]].from > static_cast<std::int64_t>(f)) least = 0;
      else now[t] = list[k], least = std::min(least, scene.stretches[list[k]].rows);
    }
    if (least > best) best = least, anchor = now, anchor_slot = f;
  }
  if (best < kAnchorRows) return corrections;
  const auto factor = spread_factor(scene, tracks);
  if (!factor) return corrections;
  const std::size_t d = scene.dims + 2;
  std::vector<std::vector<double>> means(n, std::vector<double>(d));
  for (std::size_t t = 0; t < n; ++t)
    for (std::size_t j = 0; j < d; ++j)
      means[t][j] = scene.stretches[anchor[t]].sum[j] / static_cast<double>(scene.stretches[anchor[t]].rows);
  std::vector<std::size_t> ahead, behind;
  for (std::size_t c = 0; c < scene.contacts.size(); ++c)
    (scene.contacts[c].from > static_cast<std::int64_t>(anchor_slot) ? ahead : behind).push_back(c);
  std::sort(ahead.begin(), ahead.end(),
            [&](std::size_t a, std::size_t b) { return scene.contacts[a].from < scene.contacts[b].from; });
  std::sort(behind.begin(), behind.end(),
            [&](std::size_t a, std::size_t b) { return scene.contacts[a].to > scene.contacts[b].to; });
  Labels start{};
  for (std::size_t t = 0; t < n; ++t) start[t] = static_cast<std::uint8_t>(t);
  std::vector<int> fish_of(scene.stretches.size(), -1);
  std::vector<double> margin(scene.contacts.size(), 0.0);
  std::vector<std::vector<int>> fish_before(scene.contacts.size()), fish_after(scene.contacts.size());
  for (int round = 0; round < kRounds; ++round) {
    const auto ll = likelihoods(scene, *factor, means);
    std::fill(fish_of.begin(), fish_of.end(), -1);
    for (std::size_t t = 0; t < n; ++t) fish_of[anchor[t]] = static_cast<int>(t);
    carry(scene, ahead, true, start, ll, fish_of, margin, fish_before, fish_after);
    carry(scene, behind, false, start, ll, fish_of, margin, fish_before, fish_after);
    // Each fish's look again, from every stretch now given it.
    std::vector<std::vector<double>> sums(n, std::vector<double>(d, 0.0));
    std::vector<double> rows(n, 0.0);
    for (std::size_t s = 0; s < scene.stretches.size(); ++s) {
      if (fish_of[s] < 0 || scene.stretches[s].rows == 0) continue;
      const auto m = static_cast<std::size_t>(fish_of[s]);
      for (std::size_t j = 0; j < d; ++j) sums[m][j] += scene.stretches[s].sum[j];
      rows[m] += static_cast<double>(scene.stretches[s].rows);
    }
    for (std::size_t m = 0; m < n; ++m)
      if (rows[m] > 0)
        for (std::size_t j = 0; j < d; ++j) means[m][j] = sums[m][j] / rows[m];
  }
  return apply_looks(tracks, scene, fish_before, fish_after, margin);
}

namespace {

// The swap repairs over the linked tracks, and their corrections. A merged
// body's centre says nothing of a fish's heading, so the anti-swap judges
// the tracks without those rows; they follow their neighbours into
// whichever identity the repair gives them.
Value repair_swaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config) {
  std::vector<std::vector<RowPtr>> merged_rows(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i)
    std::erase_if(tracks[i].rows, [&](const RowPtr& r) {
      if (!flag(*r, kMergedBody)) return false;
      merged_rows[i].push_back(r);
      return true;
    });
  Value corrections = apply_pairwise_anti_swap(tracks, config, &merged_rows);
  for (auto& c : bridge_reacquisition_gaps(tracks, config)) corrections.push_back(std::move(c));
  for (auto& c : trade_by_body_likeness(tracks, merged_rows)) corrections.push_back(std::move(c));
  for (auto& c : trade_by_body_level(tracks, merged_rows)) corrections.push_back(std::move(c));
  for (auto& c : trade_by_body_size(tracks, merged_rows)) corrections.push_back(std::move(c));
  // Last, so no score pass reads the scene before these trades: one more
  // trade can open or close a pass's gate for the whole clip.
  for (auto& c : trade_paired_jumps(tracks, config, corrections)) corrections.push_back(std::move(c));
  follow_suffix_swaps(tracks, corrections, merged_rows);
  // Then each fish by its look, over the whole clip, on the rows as those
  // passes left them (the merged bodies' rows following them).
  Value looks = identify_by_looks(tracks, merged_rows, config.expected_animal_count);
  follow_suffix_swaps(tracks, looks, merged_rows);
  for (auto& c : looks) corrections.push_back(std::move(c));
  // A one-frame trade moves no merged row: neither identity has one in that frame.
  for (auto& c : exchange_one_frame_swaps(tracks, config)) corrections.push_back(std::move(c));
  for (std::size_t i = 0; i < tracks.size(); ++i)
    if (!merged_rows[i].empty()) {
      tracks[i].rows.insert(tracks[i].rows.end(), merged_rows[i].begin(), merged_rows[i].end());
      sort_rows(tracks[i].rows);
    }
  return corrections;
}

// No stage adds members to a row from here on: the room each was given for
// them goes (a long session holds hundreds of thousands of rows).
void release_row_room(std::vector<TrackState>& tracks) {
  for (auto& t : tracks)
    for (auto& r : t.rows)
      if (r->is_object()) r->get_ref<Value::object_t&>().shrink_to_fit();
}

std::vector<TrackState*> by_identity(std::vector<TrackState>& tracks) {
  std::vector<TrackState*> ordered;
  for (auto& t : tracks) ordered.push_back(&t);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const TrackState* a, const TrackState* b) { return a->identity_id < b->identity_id; });
  return ordered;
}

// The document's identities (their rows as markers) and QC, and the audit's
// rows of each.
struct ListedIdentities {
  Value identities = Value::array(), identity_qc = Value::array();
  identity_audit::ByIdentity audited;
};

ListedIdentities list_identities(Linked& linked, const std::vector<TrackState*>& ordered,
                                 const std::optional<std::string>& primary) {
  ListedIdentities listed;
  for (std::size_t k = 0; k < ordered.size(); ++k) {
    const TrackState* t = ordered[k];
    Value e = Value::object();
    e["identityId"] = t->identity_id;
    e["track_data"] = rows_marker(linked, k);
    Value qc = qc_for_track(*t);
    e["qc"] = qc;
    listed.identities.push_back(std::move(e));
    listed.identity_qc.push_back(std::move(qc));
    if (primary && !linked.primary && t->identity_id == *primary) linked.primary = k;
    auto& entry = listed.audited.get(t->identity_id);
    entry.rows.clear();
    const std::size_t holder = listed.audited.index_of(entry);
    // The rows the track holds, in frame order: the rows of its gaps are
    // never observed, so the audit is handed none of them.
    for (const RowPtr* r : rows_in_frame_order(*t))
      if (auto row = audit_row(**r, t->identity_id, holder))
        entry.rows.push_back(listed.audited.add_row(std::move(*row)));
  }
  return listed;
}

Value link_provenance(const std::vector<const Detection*>& kept) {
  if (!kept.empty()) return detector_provenance_from_detection(*kept.front());
  Value provenance = Value::object();
  provenance["detector_validated_scope"] = MULTI_FISH_VALIDATION_SCOPE;
  provenance["detector_validation_warning_code"] = MULTI_FISH_VALIDATION_WARNING;
  return provenance;
}

// The link's summary: its counts of bodies, identities, frames and risks.
Value school_summary(const SchoolLink& s, std::size_t kept, std::int64_t correction_count, const Value& primary) {
  const auto expected = s.config.expected_animal_count;
  const auto& visible_counts = s.visible_counts;
  const bool counting = expected && *expected != 0;
  std::int64_t at_or_above = 0;
  double visible_sum = 0.0;
  for (auto v : visible_counts) {
    visible_sum += static_cast<double>(v);
    if (counting && v >= *expected) ++at_or_above;
  }
  std::set<std::int64_t> occlusion_frames, swap_frames;
  std::int64_t ambiguous_rows = 0;
  for (const auto& t : s.tracks)
    for (const auto& r : t.rows) {
      const std::int64_t f = frame_of(*r);
      if (flag(*r, kOcclusionRisk)) occlusion_frames.insert(f);
      if (flag(*r, kSwapRisk) || flag(*r, kAmbiguity)) swap_frames.insert(f);
      if (flag(*r, kAmbiguity)) ++ambiguous_rows;
    }
  Value summary = Value::object();
  summary["runtimeVersion"] = RUNTIME_VERSION;
  summary["inputDetectionCount"] = static_cast<std::int64_t>(kept);
  summary["observedIdentityCount"] = static_cast<std::int64_t>(s.tracks.size());
  summary["expectedAnimalCount"] = expected ? Value(*expected) : Value();
  summary["frameCountWithDetections"] = static_cast<std::int64_t>(visible_counts.size());
  summary["meanVisibleIdentityCount"] =
      visible_counts.empty() ? 0.0 : visible_sum / static_cast<double>(visible_counts.size());
  summary["framesAtOrAboveExpectedCountPct"] =
      counting && !visible_counts.empty()
          ? Value(100.0 * static_cast<double>(at_or_above) / static_cast<double>(visible_counts.size()))
          : Value();
  summary["unassignedDetectionCount"] = s.unassigned;
  summary["incompleteObservationFrameCount"] = s.incomplete_frames;
  summary["occlusionRiskFrameCount"] = static_cast<std::int64_t>(occlusion_frames.size());
  summary["swapRiskFrameCount"] = static_cast<std::int64_t>(swap_frames.size());
  summary["ambiguousAssignmentFrameCount"] = ambiguous_rows;
  summary["antiSwapCorrectionCount"] = correction_count;
  summary["assignmentSolver"] = ASSIGNMENT_SOLVER;
  summary["primaryIdentityId"] = primary;
  return summary;
}

// The identity audit over the listed rows, its figures added to the summary.
void add_continuity_qc(Value& doc, identity_audit::ByIdentity&& audited, const SchoolTrackingConfig& config) {
  identity_audit::AnalyzeOptions audit;
  audit.expected_animal_count = config.expected_animal_count;
  audit.occlusion_distance_px = config.occlusion_distance_px;
  Value qc = identity_audit::analyze_identity_rows(std::move(audited), doc, audit);
  Value& summary = doc["schoolTrackingSummary"];
  summary["identityReliabilityScore"] = qc.at("overallReliabilityScore");
  summary["identityReviewTargetCount"] = static_cast<std::int64_t>(qc.at("reviewTargets").size());
  summary["trackletGraphCandidateCount"] = qc.at("trackletGraph").at("candidateCount");
  doc["nativeIdentityContinuityQc"] = std::move(qc);
}

Linked link_school(const std::vector<Detection>& all, const std::string& project_id, const std::string& video_id,
                   const std::optional<std::string>& relative_path, const SchoolTrackingConfig& config) {
  const std::vector<const Detection*> kept = kept_detections(all, config);
  const auto by_frame = frames_of(kept);
  SchoolLink s(config);
  s.tracks.reserve(16);
  s.body_length = median_body_length(kept);
  for (const auto& [f, list] : by_frame) link_frame(s, f, list);

  Value corrections = repair_swaps(s.tracks, config);
  release_row_room(s.tracks);
  std::vector<TrackState*> ordered = by_identity(s.tracks);
  Linked linked;
  linked.marker = "zorvela-rows-" + uuid4() + "-";
  linked.fps = config.fps;
  const auto primary = primary_identity_id(s.tracks);
  ListedIdentities listed = list_identities(linked, ordered, primary);
  Value primary_rows = linked.primary ? Value(rows_marker(linked, *linked.primary)) : Value::array();
  Value provenance = link_provenance(kept);

  Value doc = Value::object();
  doc["format"] = TRACK_FORMAT;
  doc["recordingId"] = video_id;
  doc["experimentId"] = project_id;
  doc["experimentScenarioId"] =
      provenance.contains("experiment_scenario_id") ? provenance["experiment_scenario_id"] : Value();
  doc["scientificProfileId"] = "adult-side-shoal-v1";
  doc["relativePath"] = relative_path && !relative_path->empty()
                            ? *relative_path
                            : track_paths::relative_track_text(project_id, video_id);
  doc["createdAt"] = utc_now();
  doc["sourceToolId"] = "zorvela-native-school-tracker";
  doc["importFormat"] = "native_detection_linking_v2";
  doc["selectionStrategy"] = "expected_count_then_longest_track";
  doc["detectorProvenance"] = provenance;
  doc["validationScope"] = provenance.value("detector_validated_scope", std::string(MULTI_FISH_VALIDATION_SCOPE));
  doc["validationWarningCode"] =
      provenance.value("detector_validation_warning_code", std::string(MULTI_FISH_VALIDATION_WARNING));
  doc["primaryIdentityId"] = primary ? Value(*primary) : Value();
  doc["track_data"] = std::move(primary_rows);
  doc["identities"] = std::move(listed.identities);
  doc["trackingConfig"] = tracking_config_block(config);
  doc["identityQc"] = listed.identity_qc;
  const auto correction_count = static_cast<std::int64_t>(corrections.size());
  doc["antiSwapCorrections"] = std::move(corrections);
  Value summary = school_summary(s, kept.size(), correction_count, doc["primaryIdentityId"]);
  doc["schoolTrackingSummary"] = std::move(summary);
  add_continuity_qc(doc, std::move(listed.audited), config);
  linked.doc = std::move(doc);
  linked.tracks = std::move(s.tracks);  // the elements stay where `ordered` points
  linked.ordered = std::move(ordered);
  return linked;
}

std::size_t marker_index(const Linked& l, const Value& v) {
  const std::string& text = v.get_ref<const std::string&>();
  return static_cast<std::size_t>(std::stoull(text.substr(l.marker.size())));
}

bool is_marker(const Linked& l, const Value& v) {
  return v.is_string() && v.get_ref<const std::string&>().compare(0, l.marker.size(), l.marker) == 0;
}

// The document with every identity's rows in place.
Value whole_document(Linked&& l) {
  Value doc = std::move(l.doc);
  for (auto& e : doc["identities"])
    if (is_marker(l, e["track_data"]))
      e["track_data"] = rows_json(rows_with_explicit_gaps(*l.ordered[marker_index(l, e["track_data"])], l.fps));
  if (is_marker(l, doc["track_data"]))
    doc["track_data"] = doc["identities"][marker_index(l, doc["track_data"])]["track_data"];
  return doc;
}

// The text of whole_document(), written out an identity's row at a time: a
// long session's rows are never held as one document. The rows' text is the
// text they have inside the document, each line indented to their depth.
// text with each line after the first preceded by pad, appended to out.
void append_indented(std::string& out, std::string_view text, std::string_view pad) {
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) {
      out.append(text.substr(from));
      return;
    }
    out.append(text.substr(from, end + 1 - from));
    out.append(pad);
    from = end + 1;
  }
}

// The quoted member names of the embedding's values, made once per document.
const std::string& appearance_key_text(std::vector<std::string>& keys, std::size_t i, const json::WriteOptions& form) {
  while (keys.size() <= i) keys.push_back(json::dumps(Value("appearance_" + std::to_string(keys.size())), form));
  return keys[i];
}

// A row's text as json::dumps(row.full(), form) writes it, every line after
// the first preceded by pad, appended to out: member by member, in full()'s
// order, without building the whole row (some 300 members) first.
// The writer's lookups, kept from one row to the next.
struct RowTextCache {
  std::vector<std::string> appearance_keys;  // quoted
  // ",\n", the members' indent, the quoted name and ": " of each embedding
  // value, for the indent in `appearance_inner`: one append a value.
  std::string appearance_inner;
  std::vector<std::string> appearance_openings;
  // Each member's name and its ",\n", indent, quoted name and ": ", by its
  // place in the row, for the indent in `member_inner`: rows of one
  // identity mostly name the same members in the same order.
  std::string member_inner;
  std::vector<std::pair<std::string, std::string>> member_openings;
  std::shared_ptr<const Value> provenance;  // the shared members shared_index indexes, held while indexed
  std::unordered_map<std::string_view, std::size_t> shared_index;
  std::vector<char> own;
};

// An embedding's members after others, each opening followed by the value's
// text, written into room made once: appended piece by piece, the text's
// length checks and growth were most of a row's time. False, with out
// untouched, when a value is not finite (written another way).
bool append_finite_values(std::string& out, const Embedding& values, const std::vector<std::string>& openings) {
  std::size_t room = 0;
  // Values held as counts of 1e-7 are finite, and written from their counts.
  const bool counts = values.compact();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!counts && !std::isfinite(values[i])) return false;
    room += openings[i].size() + json::kPythonFloatReprMax;
  }
  const std::size_t start = out.size();
  out.resize(start + room);
  char* p = out.data() + start;
  for (std::size_t i = 0; i < values.size(); ++i) {
    p = std::copy(openings[i].begin(), openings[i].end(), p);
    if (!counts) p = json::put_python_float_repr(p, values[i]);
    else if (values.count(i) == Embedding::kNegativeZeroCount) p = json::put_python_float_repr(p, -0.0);
    else p = json::put_seven_decimal_count(p, values.count(i));
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
  return true;
}

void append_row_text(std::string& out, const Row& row, const json::WriteOptions& form, const std::string& pad,
                     RowTextCache& cache) {
  std::vector<std::string>& appearance_keys = cache.appearance_keys;
  auto& shared_index = cache.shared_index;
  auto& own = cache.own;
  if (!row.is_object()) {
    append_indented(out, json::dumps(row.full(), form), pad);
    return;
  }
  const std::string inner = pad + "  ";
  bool first = true;
  auto open_member = [&] {
    out += first ? "{\n" : ",\n";
    first = false;
    out += inner;
  };
  // Numbers and texts straight into out: the rows hold millions of them.
  auto value_text = [&](const Value& value) {
    if (value.is_number_float() && std::isfinite(value.get<double>()) && form.float_form == json::FloatForm::Python)
      json::append_python_float_repr(out, value.get<double>());
    else if (value.is_string()) json::append_quote(out, value.get_ref<const std::string&>(), form.ensure_ascii);
    else if (value.is_boolean()) out += value.get<bool>() ? "true" : "false";
    else if (value.is_null()) out += "null";
    else if (value.is_number_integer() && !value.is_number_unsigned()) out += std::to_string(value.get<std::int64_t>());
    else append_indented(out, json::dumps(value, form), inner);
  };
  if (cache.member_inner != inner) {
    cache.member_inner = inner;
    cache.member_openings.clear();
  }
  std::size_t place = 0;
  auto member = [&](const std::string& key, const Value& value) {
    if (first) {
      open_member();
      json::append_quote(out, key, form.ensure_ascii);
      out += ": ";
    } else {
      if (place >= cache.member_openings.size()) cache.member_openings.resize(place + 1);
      auto& [name, opening] = cache.member_openings[place];
      if (name != key) {
        name = key;
        opening = ",\n" + inner;
        json::append_quote(opening, key, form.ensure_ascii);
        opening += ": ";
      }
      out += opening;
    }
    ++place;
    value_text(value);
  };
  auto splice = [&] {
    if (row.provenance) {
      // Which shared members the row has of its own: one pass over the row
      // rather than a search of the row for every shared member.
      own.assign(row.provenance->size(), 0);
      if (cache.provenance != row.provenance) {
        cache.provenance = row.provenance;
        shared_index.clear();
        std::size_t k = 0;
        for (auto it = row.provenance->begin(); it != row.provenance->end(); ++it, ++k)
          shared_index.emplace(it.key(), k);
      }
      for (auto it = row.begin(); it != row.end(); ++it) {
        auto found = shared_index.find(std::string_view(it.key()));
        if (found != shared_index.end()) own[found->second] = 1;
      }
      std::size_t k = 0;
      for (auto it = row.provenance->begin(); it != row.provenance->end(); ++it, ++k)
        if (it.key() != "detector_validated_scope" && it.key() != "detector_validation_warning_code" && !own[k])
          member(it.key(), it.value());
    }
    if (row.appearance) {
      const Embedding& values = *row.appearance;
      if (cache.appearance_inner != inner) {
        cache.appearance_inner = inner;
        cache.appearance_openings.clear();
      }
      for (std::size_t k = cache.appearance_openings.size(); k < values.size(); ++k)
        cache.appearance_openings.push_back(",\n" + inner + appearance_key_text(appearance_keys, k, form) + ": ");
      const bool python_floats = form.float_form == json::FloatForm::Python;
      const bool written = !first && python_floats && append_finite_values(out, values, cache.appearance_openings);
      for (std::size_t i = 0; !written && i < values.size(); ++i) {
        if (first) {
          open_member();
          out += appearance_key_text(appearance_keys, i, form);
          out += ": ";
        } else {
          out += cache.appearance_openings[i];
        }
        if (python_floats && std::isfinite(values[i])) json::append_python_float_repr(out, values[i]);
        else value_text(Value(values[i]));
      }
    }
  };
  std::size_t i = 0;
  for (auto it = row.begin(); it != row.end(); ++it, ++i) {
    if (i == row.tail_at) splice();
    member(it.key(), it.value());
  }
  if (i <= row.tail_at) splice();
  if (first) {
    out += "{}";
    return;
  }
  out += '\n';
  out += pad;
  out += '}';
}

// Rows written side by side: a track's text is a large share of the linking's time.
// A round's text (about 13 KB a row) is held twice, one being written while the
// next is made, on top of every row of the link: rounds stay a few MB.
// The lanes take a round's blocks of kBlockRows one after another, so that a
// lane the system puts off holds up the round by one block, not by its share.
constexpr std::size_t kWriterLanes = 8, kLeastBlockRows = 32, kRoundRows = 256, kBlockRows = 16;

// Pieces handed to the sink in their order on a thread of their own, so that
// the next round of rows is made while the last goes to the file.
class OrderedWriter {
 public:
  explicit OrderedWriter(const fs::AtomicPieceSink& sink) : sink_(sink) {}
  OrderedWriter(const OrderedWriter&) = delete;
  OrderedWriter& operator=(const OrderedWriter&) = delete;
  ~OrderedWriter() {
    if (busy_.valid()) busy_.wait();  // a failure is already being thrown
  }
  // The batch's pieces go out after those handed over before; the batch
  // comes back holding emptied buffers to fill again. The rows in `spent`,
  // written for the last time, are let go on the writer's thread once the
  // batch is written: their release is otherwise a share of the run's end.
  void hand_over(std::vector<std::string>& batch, std::vector<std::vector<RowPtr>>& spent) {
    wait();
    in_flight_.swap(batch);
    batch.resize(in_flight_.size());
    for (auto& b : batch) b.clear();
    spent_.swap(spent);
    auto write = [this] {
      for (const auto& p : in_flight_)
        if (!p.empty()) sink_(p);
      spent_.clear();
    };
    try {
      busy_ = std::async(std::launch::async, write);
    } catch (const std::system_error&) {
      write();  // no thread to be had
    }
  }
  // Everything handed over is written; a write's failure is thrown here.
  void wait() {
    if (busy_.valid()) busy_.get();
  }

 private:
  const fs::AtomicPieceSink& sink_;
  std::vector<std::string> in_flight_;
  std::vector<std::vector<RowPtr>> spent_;
  std::future<void> busy_;
};

// An identity's rows are let go once their last place in the text is
// written (the primary identity's are written twice).
void write_document(Linked& l, const fs::AtomicPieceSink& sink) {
  const json::WriteOptions form = json::indented(2, false);
  const std::string text = json::dumps(l.doc, form);
  const std::string open = "\"" + l.marker;
  auto index_at = [&](std::size_t at, std::size_t close) {
    return static_cast<std::size_t>(std::stoull(text.substr(at + open.size(), close - at - open.size())));
  };
  std::vector<std::size_t> places(l.ordered.size(), 0), order;
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    const std::size_t index = index_at(at, text.find('"', at + 1));
    order.push_back(index);
    if (index < places.size()) ++places[index];
  }
  // The next identity's rows, gaps filled, are made while this one's text is
  // made and written: on its own, filling the gaps of every identity is a
  // tenth of the writing's time. It reads the next identity's rows only,
  // which are let go no sooner than that identity's own last place.
  // Its rows are made a round at a time as they are written: a gap of many
  // frames costs the round's rows, not one held for every frame.
  std::future<std::unique_ptr<ExplicitGaps>> ahead;
  std::size_t ahead_index = 0;
  auto make_ahead = [&](std::size_t next) {
    ahead_index = order[next];
    if (ahead_index >= l.ordered.size()) return;
    const TrackState& track = *l.ordered[ahead_index];
    try {
      ahead =
          std::async(std::launch::async, [&track, fps = l.fps] { return std::make_unique<ExplicitGaps>(track, fps); });
    } catch (const std::system_error&) {
      // No thread to be had: made when it is reached.
    }
  };
  std::size_t placed = 0;
  std::vector<std::vector<RowPtr>> spent;
  std::size_t pos = 0;
  // batch[0]: the document's own text before the rows; then a block's rows each.
  std::vector<std::string> batch(1 + (kRoundRows + kBlockRows - 1) / kBlockRows);
  std::vector<RowTextCache> lane_cache(kWriterLanes);
  OrderedWriter writer(sink);
  for (;;) {
    const std::size_t at = text.find(open, pos);
    if (at == std::string::npos) break;
    batch[0].append(text, pos, at - pos);
    const std::size_t close = text.find('"', at + 1);
    const std::size_t index = index_at(at, close);
    const std::size_t line = text.rfind('\n', at);
    const std::size_t indent = text.find_first_not_of(' ', line + 1) - (line + 1);
    const std::string pad(indent + 2, ' ');
    std::unique_ptr<ExplicitGaps> gaps;
    if (ahead.valid() && ahead_index == index) gaps = ahead.get();
    else gaps = std::make_unique<ExplicitGaps>(*l.ordered.at(index), l.fps);
    if (++placed < order.size()) make_ahead(placed);
    const bool last_place = --places.at(index) == 0;
    const std::size_t count = gaps->size();
    if (count == 0) {
      batch[0] += "[]";
    } else {
      batch[0] += "[\n";
      // The rows' text is made by lanes side by side, a block of rows at a
      // time, the blocks going out in order; a round holds at most
      // kRoundRows rows.
      const std::size_t lanes = std::min<std::size_t>(kWriterLanes, (count + kLeastBlockRows - 1) / kLeastBlockRows);
      for (std::size_t first = 0; first < count;) {
        const std::size_t round = std::min(count - first, kRoundRows);
        std::vector<RowPtr> rows;
        rows.reserve(round);
        gaps->next(round, rows);
        const std::size_t blocks = (round + kBlockRows - 1) / kBlockRows;
        std::atomic<std::size_t> next_block{0};
        auto format = [&, first](std::size_t lane) {
          for (std::size_t b; (b = next_block.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
            std::string& out = batch[b + 1];
            const std::size_t from = first + b * kBlockRows, to = std::min(first + round, from + kBlockRows);
            for (std::size_t k = from; k < to; ++k) {
              out += pad;
              append_row_text(out, *rows[k - first], form, pad, lane_cache[lane]);
              out += k + 1 < count ? ",\n" : "\n";
            }
          }
        };
        side_by_side_lanes(lanes, format);
        first += round;
        spent.push_back(std::move(rows));
        if (first == count && last_place) {
          gaps.reset();  // reads the track's rows, let go here
          spent.push_back(std::move(l.ordered[index]->rows));
        }
        writer.hand_over(batch, spent);
      }
      batch[0].append(indent, ' ');
      batch[0] += ']';
    }
    pos = close + 1;
  }
  batch[0].append(text, pos, std::string::npos);
  batch[0] += '\n';
  writer.hand_over(batch, spent);
  writer.wait();
}

}  // namespace

Value link_school_detections_to_tracks(const std::vector<Detection>& all, const std::string& project_id,
                                       const std::string& video_id, const std::optional<std::string>& relative_path,
                                       const SchoolTrackingConfig& config) {
  return whole_document(link_school(all, project_id, video_id, relative_path, config));
}

Value run_native_school_tracking_from_detections(const RunOptions& o) {
  std::int64_t rows_read = 0;
  auto detections =
      o.detections_stream ? o.detections_stream->finish(&rows_read) : load_detections(o.detections_path, &rows_read);
  // Rows of which not one could be read are a broken file, not a video
  // without fish: linking them would publish an empty track as a success.
  if (detections.empty() && rows_read > 0)
    throw std::invalid_argument("detections file " + o.detections_path + " holds " + std::to_string(rows_read) +
                                (rows_read == 1 ? " row" : " rows") + " and not one with a usable centre");
  SchoolTrackingConfig config;
  // A count of 0 would start no identity and publish an empty track as a
  // success; it means "no count" here as everywhere else.
  config.expected_animal_count =
      o.expected_animal_count && *o.expected_animal_count != 0 ? o.expected_animal_count : std::nullopt;
  config.fps = o.fps;
  config.max_assignment_distance_px = o.max_assignment_distance_px;
  config.track_buffer_frames = o.track_buffer_frames;
  config.occlusion_distance_px = o.occlusion_distance_px;
  config.occlusion_lock_frames = o.occlusion_lock_frames;
  config.ambiguity_cost_margin = o.ambiguity_cost_margin;
  config.anti_swap_window_frames = o.anti_swap_window_frames;
  config.anti_swap_alignment_margin = o.anti_swap_alignment_margin;
  config.appearance_weight = o.appearance_weight;
  config.min_detection_score = o.min_detection_score;
  if (o.gates_from_body_length) {
    std::vector<const Detection*> all;
    all.reserve(detections.size());
    for (const auto& d : detections) all.push_back(&d);
    // Distances in pixels fit one size of animal only: at every size the
    // gate and the near-duplicate distance are the bodies' own multiples.
    if (const double body = median_body_length(all); body > 0) {
      const double duplicate = std::max(2.0, kOcclusionBodyShare * body);
      config.near_duplicate_distance_px = duplicate;
      config.max_assignment_distance_px = std::max(4.0, kGateBodyLengths * body);
      if (body < kSmallBodyPx) config.occlusion_distance_px = std::min(config.occlusion_distance_px, duplicate);
    }
  }
  // The link reads a detection's measures, its shared detector columns and
  // its embedding, never the rest of its row as read: that goes before the
  // rows are made (a long session holds hundreds of thousands of detections).
  for (auto& d : detections) d.raw = Value();
  const stdfs::path out(o.output_track_path);
  Linked linked =
      link_school(detections, o.project_id, o.video_id, o.project_id + "/" + out.filename().string(), config);
  Value result = Value::object();
  result["track_artifact_path"] = o.output_track_path;
  result["detections_path"] = o.detections_path;
  result["format"] = TRACK_FORMAT;
  result["runtime_version"] = RUNTIME_VERSION;
  result["summary"] = linked.doc["schoolTrackingSummary"];
  result["identity_qc"] = linked.doc["identityQc"];
  // Written out in pieces: a long session's text is as large as the document
  // itself. The rows go as they are written; what is left of the link's
  // records and the detections go while the disk takes the last of the text.
  track_paths::write_track_file_pieces(
      out, [&linked](const fs::AtomicPieceSink& sink) { write_document(linked, sink); },
      [&] {
        const Linked written = std::move(linked);
        const std::vector<Detection> read = std::move(detections);
      });
  return result;
}

}  // namespace zorvela::group_tracker
