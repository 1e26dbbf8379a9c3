#pragma once
// What the link's stages share, each stage in a file of its own:
//   frame_link.cpp         a frame's assignment, its merged fish withheld, its close
//   reacquisition.cpp      fish the solver left gone matched again; still identities handed over
//   repairs.cpp            the repairs over the linked tracks, in their order
//   suffix_swaps.cpp       suffix trades and the heading anti-swap
//   gap_bridge.cpp         gaps and touches joined across by motion (and a resting fish)
//   body_trades.cpp        trades by the bodies' score and size
//   path_trades.cpp        one-frame exchanges, paired jumps and short exchanges given back
//   identify_by_looks.cpp  each fish told by its look over the whole clip (its stages: looks.h)
//   misplaced_trades.cpp   trades left between plain sightings moved to the contact
//   shared_bodies.cpp      bodies held while a fish went unseen on its path given to it, or given up
//   gaps.cpp               the rows of a track's gaps
//   linking.cpp            the run: link, repair, list with QC and the identity audit, publish
//   track_text.cpp         the document's text
// Read by those files only.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/pyvalue.h"
#include "base/track_reader.h"
#include "group_tracker/assignment.h"
#include "group_tracker/detections.h"
#include "group_tracker/linking.h"

namespace zorvela::group_tracker {

// The members the linking looks up in every row, as texts: a row's search
// for a text compares lengths first, where one for a C string measures it
// again at every member it passes.
inline const std::string kFrame = "frame", kNum = "num", kOcclusionRisk = "occlusion_risk", kSwapRisk = "swap_risk",
                         kAmbiguity = "identity_ambiguity", kMergedBody = "merged_body",
                         kAssignmentCost = "assignment_cost", kLockActive = "occlusion_lock_active";

// A row's frame: "frame", else "num", else 0, as an integer.
inline std::int64_t frame_of(const Value& row) {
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

// The frame the link made a row for, else as the row's members say.
inline std::int64_t frame_of(const Row& row) {
  return row.made_frame != Row::kUnknownFrame ? row.made_frame : frame_of(static_cast<const Value&>(row));
}

// Whether a row has a frame: the link made it for one, else its "frame" member.
inline bool has_frame(const Row& row) { return row.made_frame != Row::kUnknownFrame || row.contains(kFrame); }

// A row's member by name, sought first where this thread last found that
// name: the link's rows share one order of some 60 members, and the repairs
// read a few of them from every row again and again.
inline const Value* member_of(const Value& row, const std::string& key) {
  if (!row.is_object()) return nullptr;
  const auto* members = row.get_ref<const Value::object_t&>().data();
  const std::size_t size = row.size();
  thread_local std::array<std::pair<const std::string*, std::size_t>, 16> hints{};
  auto& hint = hints[(reinterpret_cast<std::uintptr_t>(&key) / alignof(std::string)) % hints.size()];
  if (hint.first == &key && hint.second < size && members[hint.second].first == key)
    return &members[hint.second].second;
  for (std::size_t i = 0; i < size; ++i)
    if (members[i].first == key) {
      hint = {&key, i};
      return &members[i].second;
    }
  return nullptr;
}

inline bool flag(const Value& row, const std::string& key) {
  const Value* v = member_of(row, key);
  return v && py::truthy(*v);
}

// A row's mark: its own field where it holds one, else its member.
inline bool flag(const Row& row, const std::string& key) {
  if (row.own_fields)
    if (auto v = row.own(key)) return py::truthy(*v);
  return flag(static_cast<const Value&>(row), key);
}

// Sets a row's true-or-false mark: its own field where it holds one, else its member.
inline void mark_row(Row& row, const std::string& key, bool value = true) {
  if (!row.set_own_flag(key, value)) row[key] = value;
}

// Whether a row is a merged body's sighting: as the link made it, else as
// its members say.
inline bool is_merged_body(const Row& row) {
  return row.merged_body >= 0 ? row.merged_body == 1 : flag(row, kMergedBody);
}

// Whether a row is a plain sighting: not a merged body's, its "qc_status"
// "valid". The link's own rows are "valid" unless made a merged body's
// sighting, which marks them "missing" as it marks them merged.
inline bool is_plain_sighting(const Row& row) {
  if (row.merged_body >= 0) return row.merged_body == 0;
  static const std::string kQc = "qc_status";
  if (flag(row, kMergedBody)) return false;
  const Value* qc = member_of(row, kQc);
  return qc && qc->is_string() && qc->get_ref<const std::string&>() == "valid";
}

inline double coordinate(const Value& row, const char* key, const char* fallback) {
  auto it = row.find(key);
  if (it == row.end()) it = row.find(fallback);
  if (it == row.end() || !py::truthy(*it)) return 0.0;
  auto v = py::to_float(*it);
  if (!v) throw std::invalid_argument(std::string("row coordinate cannot be read as a number: ") + key);
  return *v;
}

inline void sort_rows(std::vector<RowPtr>& rows) {
  const auto by_frame = [](const RowPtr& a, const RowPtr& b) { return frame_of(*a) < frame_of(*b); };
  // Mostly in order already: the anti-swap sorts both tracks of every pair again.
  if (!std::is_sorted(rows.begin(), rows.end(), by_frame)) std::stable_sort(rows.begin(), rows.end(), by_frame);
}

inline void lock_until(TrackState& t, std::int64_t frame, const SchoolTrackingConfig& config) {
  t.occlusion_locked_until_frame = std::max(t.occlusion_locked_until_frame, frame + config.occlusion_lock_frames);
}

inline Point row_point(const Value& row) { return {coordinate(row, "x", "coord_x"), coordinate(row, "y", "coord_y")}; }

// The place the link made a row for, else as the row's members say.
inline Point row_point(const Row& row) {
  return row.made_frame != Row::kUnknownFrame ? Point{row.made_x, row.made_y}
                                              : row_point(static_cast<const Value&>(row));
}

inline std::optional<double> row_number(const Value& row, const std::string& key) {
  const Value* it = member_of(row, key);
  if (!it || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// A row's box side or score as the link made it, else as its members say.
inline std::optional<double> row_number(const Row& row, const std::string& key) {
  if (row.made_frame != Row::kUnknownFrame) {
    const double* made = key == "w"          ? &row.made_w
                         : key == "h"        ? &row.made_h
                         : key == "accuracy" ? &row.made_score
                                             : nullptr;
    if (made) return std::isfinite(*made) ? std::optional<double>(*made) : std::nullopt;
  }
  return row_number(static_cast<const Value&>(row), key);
}

// The method the heading anti-swap records its trades under.
inline constexpr const char* kHeadingTradeMethod = "pairwise_direction_continuity_suffix_swap";

// A trade as the anti-swap corrections list it: the two identities, the
// frame, the figures that decided it, then the method.
inline Value trade_record(const TrackState& left, const TrackState& right, std::int64_t at, const char* method,
                          std::initializer_list<std::pair<const char*, double>> figures = {}) {
  Value v = Value::object();
  v["leftIdentityId"] = left.identity_id;
  v["rightIdentityId"] = right.identity_id;
  v["boundaryFrame"] = at;
  for (const auto& [name, figure] : figures) v[name] = figure;
  v["method"] = method;
  return v;
}

// Two fish closer than this many near-duplicate distances (about half a
// body) are in touch: there the link's choice of which is which is a guess.
// Joining gaps across such rows needs the joined motion far clearer: under
// kContactRatio of the kept one's, and a body shorter.
inline constexpr double kContactDuplicates = 1.43, kContactRatio = 0.4, kContactMarginDuplicates = 2.86;

// Two bodies whose centres lie a third of a length apart are one; a fish
// covers well under two lengths between frames even in a bout.
inline constexpr double kOcclusionBodyShare = 0.35;
inline constexpr double kGateBodyLengths = 1.6;
// Below this length the animals are small (larvae) and crowd: fish count
// as close, for the risk marks and the swap repairs, only within a third
// of a length. Larger fish keep the distance given: at a third of a length
// the real guppies' repairs traded more rows wrongly.
inline constexpr double kSmallBodyPx = 32.0;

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
// the size trade, in body_trades.cpp).
bool sizes_speak_against_trade(SizeWitness& sizes, std::vector<TrackState>& tracks, std::size_t a, std::size_t b,
                               std::int64_t f);
void sizes_traded(SizeWitness& sizes, std::size_t a, std::size_t b, std::int64_t f);

// A false body (a lit patch, a mark on the floor) that took an identity
// holds it while a fish goes unassigned beside it. An identity that has not
// moved - seen in each of its last 30 frames, every sighting within 0.15 of
// a body length of its latest - and scores low - its mean detector score
// over them at least 0.1 below the other body's - gives itself up to a
// steady unassigned body: one found in each of the last 10 frames, each
// time within the assignment gate of where it was the frame before.
inline constexpr std::size_t kStillFrames = 30;
inline constexpr double kStillLengths = 0.15;
inline constexpr std::int64_t kSteadyFrames = 10;
inline constexpr double kStillScoreMargin = 0.1;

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

inline void mark_taken(LinkFrame& fr) {
  fr.at.clear();
  fr.ad.clear();
  for (const auto& a : fr.assignments) fr.at.insert(a.track_index), fr.ad.insert(a.detection_index);
}

// The median of max(w, h) over every row of the tracks that has both; 0 when none has.
inline double median_row_length(const std::vector<TrackState>& tracks) {
  static const std::string kW = "w", kH = "h";
  std::vector<double> sizes;
  for (const auto& t : tracks)
    for (const auto& r : t.rows) {
      const auto w = row_number(*r, kW), h = row_number(*r, kH);
      if (w && h) sizes.push_back(std::max(*w, *h));
    }
  if (sizes.empty()) return 0.0;
  std::nth_element(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2), sizes.end());
  return sizes[sizes.size() / 2];
}

// The kept detections' per-frame link (frame_link.cpp), one frame at a time.
double median_body_length(const std::vector<const Detection*>& dets);
std::vector<const Detection*> kept_detections(const std::vector<Detection>& all, const SchoolTrackingConfig& config);
std::map<std::int64_t, std::vector<const Detection*>> frames_of(const std::vector<const Detection*>& kept);
// Refuses detections whose first and last frames lie too far apart to be one video's.
void check_frame_span(std::int64_t first, std::int64_t last);
void link_frame(SchoolLink& s, std::int64_t f, const std::vector<const Detection*>& list);
// Lost fish matched again (reacquisition.cpp).
void reacquire(SchoolLink& s, LinkFrame& fr);
void hand_over_still_identities(SchoolLink& s, LinkFrame& fr);

// The linked identities and their document, the rows of each identity
// standing as a marker text until they are written out or filled in.
struct Linked {
  Value doc;
  std::vector<TrackState> tracks;
  std::vector<TrackState*> ordered;    // as the document lists them
  std::optional<std::size_t> primary;  // into `ordered`
  std::string marker;
  double fps = 30.0;
  // The written rows still being let go: their thread ends with the last holder.
  std::shared_ptr<void> letting_go;
};

inline std::string rows_marker(const Linked& l, std::size_t index) { return l.marker + std::to_string(index); }

// The repairs over the linked tracks, in their order (repairs.cpp).
Value repair_swaps(std::vector<TrackState>& tracks, const SchoolTrackingConfig& config);
// A track's own rows in the order rows_with_explicit_gaps gives them (gaps.cpp).
std::vector<const RowPtr*> rows_in_frame_order(const TrackState& track);
// The document whole, or its text in pieces (track_text.cpp).
Value whole_document(Linked&& l);
// With `written`, the track's index is made as the text is written.
void write_document(Linked& l, const fs::AtomicPieceSink& sink, track_reader::WrittenIndex* written = nullptr);

}  // namespace zorvela::group_tracker
