#pragma once
// The group tracker's records: linking settings, one body detection, one
// identity's state, and the module constants its rows and documents carry.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/track_reader.h"

namespace zorvela::group_tracker {

using json::Value;

inline constexpr const char* TRACK_FORMAT = track_reader::kMultiIdentityFormat.data();
inline constexpr const char* RUNTIME_VERSION = "zorvela-native-school-tracker-v5";
inline constexpr const char* ASSIGNMENT_SOLVER = "global_hungarian_occlusion_reacquisition_v4";
inline constexpr const char* MULTI_FISH_VALIDATION_SCOPE = "multi_fish_unvalidated";
inline constexpr const char* MULTI_FISH_VALIDATION_WARNING = "multi_fish_detection_not_validated";
extern const std::vector<std::string> DETECTOR_PROVENANCE_FIELDS;       // 28 names, in order
extern const std::set<std::string> NUMERIC_DETECTOR_PROVENANCE_FIELDS;  // 12 of them

struct SchoolTrackingConfig {
  std::optional<std::int64_t> expected_animal_count;
  double fps = 30.0;
  double max_assignment_distance_px = 120.0;
  std::int64_t track_buffer_frames = 90;
  std::int64_t max_prediction_horizon_frames = 4;
  double velocity_weight = 0.34;
  double distance_weight = 0.5;
  double size_weight = 0.08;
  double confidence_weight = 0.08;
  double appearance_weight = 0.1;
  double velocity_smoothing = 0.45;
  double ambiguous_velocity_smoothing_factor = 0.18;
  double occlusion_distance_px = 24.0;
  std::int64_t occlusion_lock_frames = 12;
  double missed_assignment_cost = 0.82;
  double ambiguity_cost_margin = 0.08;
  std::int64_t anti_swap_window_frames = 5;
  double anti_swap_alignment_margin = 0.35;
  double min_detection_score = 0.0;
  // Centres closer than this are one body seen twice; absent: the
  // occlusion distance.
  std::optional<double> near_duplicate_distance_px;
  // The fields as their caller gave them (25 where the link reads 25.0, true
  // where it reads 1), by field name: the document's config block writes
  // these. A field not in it is written as typed above.
  Value held = Value::object();
  bool operator==(const SchoolTrackingConfig&) const = default;
};

struct Point {
  double x = 0, y = 0;
};

// Where the embeddings of a run are held while it lasts: a file of the
// temporary folder that no other process sees, gone when the last embedding
// held in it goes (detections.cpp).
class EmbeddingStore;

// A detection's embedding. The identity runtime writes each value to seven
// decimals: such a list is held as the values' counts of 1e-7 (4 bytes a
// value, read back as the very doubles the text gives, -0.0 included); any
// other list is held as it is. A long session holds hundreds of thousands,
// a kilobyte each: the counts are kept in the store's file, not in memory,
// and read back where asked for (held in memory where no file can be made).
class Embedding {
 public:
  Embedding() = default;
  explicit Embedding(std::vector<double> values);
  std::size_t size() const { return size_; }
  double operator[](std::size_t i) const {
    if (!compact_) return wide()[i];
    const std::int32_t c = count(i);
    return c == kNegativeZero ? -0.0 : static_cast<double>(c) / kScale;
  }
  std::vector<double> values() const;
  // Whether the values are held in 4 bytes each.
  bool compact() const { return compact_; }
  // Whether they are held in the store's file rather than in memory.
  bool stored() const { return stored_; }
  // When compact(): the i-th value as its count of 1e-7, kNegativeZeroCount
  // standing for -0.0.
  std::int32_t count(std::size_t i) const { return stored_ ? stored_counts()[i] : held_counts()[i]; }
  static constexpr std::int32_t kNegativeZeroCount = std::numeric_limits<std::int32_t>::min();

 private:
  static constexpr double kScale = 1e7;
  // -0.0, which the runtime writes for a value that rounds to nothing from
  // below; no count of 1e-7 within reach is this one.
  static constexpr std::int32_t kNegativeZero = kNegativeZeroCount;
  // The counts read back from the store, valid until this thread reads a
  // few other embeddings' counts.
  const std::int32_t* stored_counts() const;
  const std::int32_t* held_counts() const { return static_cast<const std::vector<std::int32_t>*>(held_.get())->data(); }
  const double* wide() const { return static_cast<const std::vector<double>*>(held_.get())->data(); }
  // One of three, as stored_ and compact_ say: the store the counts lie in,
  // the counts in memory, or the values as they are. A long session holds
  // one embedding a row: each field here is held hundreds of thousands of
  // times.
  std::shared_ptr<const void> held_;
  std::uint64_t stored_at_ = 0;
  std::uint32_t size_ = 0;
  bool compact_ = false, stored_ = false;
};

struct Detection {
  std::int64_t frame = 0;
  double x = 0, y = 0;
  std::optional<double> width, height;
  double score = 1.0;
  // Shared by the copies the linking makes and by the rows it writes.
  std::shared_ptr<const Embedding> appearance;
  // The row as read, less its appearance text (read into `appearance`) and
  // its detector columns, which are held once in `columns` for all the rows
  // that repeat them: a long sidecar repeats them on every line.
  Value raw = Value::object();
  std::shared_ptr<const Value> columns;
  // The detector provenance of `columns`, made once for them.
  std::shared_ptr<const Value> provenance;
  // width x height; absent when a side is absent or not positive.
  std::optional<double> area() const;
  // `raw` with `columns` and the appearance text as read.
  Value row() const;
};

// One row of an identity: its own members, and the members it shares with
// its detection (the detector provenance and the appearance values), kept
// once and spliced in after member `tail_at` only when the row is written.
// A long session holds hundreds of thousands of rows at once.
struct Row : Value {
  Row() : Value(Value::object()) {}
  explicit Row(Value members) : Value(std::move(members)) {}
  std::shared_ptr<const Value> provenance;      // the members other than the two every row carries itself
  std::shared_ptr<const Embedding> appearance;  // "appearance_<i>"
  // The frame and place the link made the row for (made_frame kUnknownFrame
  // when it was made elsewhere): no stage writes a row's "frame", "x" or "y"
  // again, and the repairs read them from every row many times over, each
  // read a search of the row's members in memory of its own.
  static constexpr std::int64_t kUnknownFrame = std::numeric_limits<std::int64_t>::min();
  std::int64_t made_frame = kUnknownFrame;
  double made_x = 0, made_y = 0;
  // With a made frame, the box's sides and the detector's score it was made
  // with ("w", "h" and "accuracy"; NaN: no side): no stage writes them again,
  // and the repairs' passes read them from every row, each read a search
  // far into the row's members.
  double made_w = std::numeric_limits<double>::quiet_NaN(), made_h = made_w, made_score = made_w;
  // Whether the row is a merged body's sighting ("merged_body" true), as the
  // link made it: 0 no, 1 yes, -1 not known (read the members). Most rows
  // hold no such member, and looking for it searched every member of every
  // row in each pass that reads it.
  std::int8_t merged_body = -1;
  // See own_fields below; here beside the other marks, so they share their word.
  bool own_fields = false;
  bool own_ambiguity = false, own_lock = false, own_occlusion = false, own_swap = false;
  // Whether the row leaves out the members the link makes the same for every
  // row or from its detection's measures alone (its raw, analysis and
  // display places, its box's sides and corner, its area and confidences,
  // its frame, number, place, score, time and gap before it, its track's
  // and animal's names (its identity's), its QC marks (as merged_body
  // says), the fixed texts and nulls, and the two provenance texts), which
  // no stage reads or writes: they are made again from these where the row
  // is written. Held as members they were most of a long session's memory.
  bool made_members = false;
  bool made_has_w = false, made_has_h = false;
  // The detection's place as read is made_x and made_y but for a -0.0, kept.
  bool made_x_minus_zero = false, made_y_minus_zero = false;
  std::uint32_t tail_at = 0;
  double made_raw_x() const { return made_x_minus_zero ? -0.0 : made_x; }
  double made_raw_y() const { return made_y_minus_zero ? -0.0 : made_y; }
  double made_time = 0;                      // "time"
  std::int64_t made_missed = 0;              // "missed_before_assignment"
  std::shared_ptr<const Value> made_solver;  // "assignment_solver"
  // The members every row the link makes starts with, "identity_id" to
  // "swap_risk" in that order, held here rather than as members (with
  // own_fields): as members their names and the identity's text were made
  // again for every row, more than half of what a long session's rows took.
  // They stand before the row's members; own() and set_own_flag() reach
  // them by name, and each_member() gives them in their places.
  static constexpr std::size_t kOwnMembers = 7;
  double own_cost = 0, own_kinematic = 0;
  const std::string* own_identity = nullptr;  // held once for every row of the name (own_identity_text)
  // An own member's value by name; none when the row holds its own members
  // as members, or the name is not one of them.
  std::optional<Value> own(const std::string& key) const;
  // Sets a true-or-false own member by name: false when the row holds its
  // own members as members, or the name is not one of its marks.
  bool set_own_flag(const std::string& key, bool value);
  // A member, looked up in the shared provenance when the row has none
  // itself; the made members are not found here (full() holds them).
  const Value* find_member(const std::string& key) const;
  // Each member in its published order: put(key, value) for the row's own
  // and made members, splice() where the shared members go (at tail_at).
  // With `indexed_only`, of the made members only those the index reads.
  template <class Put, class Splice>
  void each_member(Put&& put, Splice&& splice, bool indexed_only = false) const;
  // The whole row, in its published member order.
  Value full() const;
  // The row's own members and the made members the track's index reads
  // (MadeMember::indexed), in their published order: what the index is
  // given as the row is written.
  Value indexed() const;
};

// A made member of a row: the own member it is written before (the box's
// right after the shared members), its name, and what it is made from.
struct MadeMember {
  enum class Kind : std::uint8_t {
    RawX,
    RawY,
    Text,
    Null,
    Score,
    Solver,
    Area,
    Width,
    Height,
    Left,
    Top,
    Frame,
    Time,
    Missed,
    Reacquired,
    Scope,
    Warning,
    Identity,
    QcStatus,
    QcReasons,
    Merged,
    NotMerged
  };
  std::size_t before;
  const char* key;
  Kind kind;
  const char* text = nullptr;  // for Kind::Text
  bool indexed = false;        // the track's index reads it from the written row
};
// The made members in their order.
const std::vector<MadeMember>& made_members();
// The own members' names, and the i-th one's value in `row` (own_fields).
const std::string& own_key(std::size_t index);
Value own_value(const Row& row, std::size_t index);
// The one copy of an identity's name that rows holding their own members point to.
const std::string* own_identity_text(const std::string& identity_id);
// The own member a made member is written before, in `row`.
std::size_t made_place(const Row& row, const MadeMember& m);
// A made member's name and value for `row`; no value where the row has
// none (a box's side it was made without).
const std::string& made_key(std::size_t index);
std::optional<Value> made_value(const Row& row, const MadeMember& m);

template <class Put, class Splice>
void Row::each_member(Put&& put, Splice&& splice, bool indexed_only) const {
  const std::vector<MadeMember>* made = made_members ? &group_tracker::made_members() : nullptr;
  std::size_t next = 0;
  auto put_made = [&] {
    if (indexed_only && !(*made)[next].indexed) return;
    if (auto v = made_value(*this, (*made)[next])) put(made_key(next), *v);
  };
  auto made_before = [&](std::size_t i) {
    if (!made) return;
    for (; next < made->size() && made_place(*this, (*made)[next]) <= i; ++next) put_made();
  };
  // The shared members follow the made members placed before tail_at's own
  // member, the box's after them.
  auto splice_at = [&](std::size_t i) {
    if (made)
      for (; next < made->size() && (*made)[next].before <= i; ++next) put_made();
    splice();
  };
  std::size_t i = 0;
  auto visit = [&](const std::string& key, const Value& value) {
    if (i == tail_at) splice_at(i);
    made_before(i);
    put(key, value);
    ++i;
  };
  if (own_fields)
    for (std::size_t k = 0; k < kOwnMembers; ++k) visit(own_key(k), own_value(*this, k));
  for (auto it = begin(); it != end(); ++it) visit(it.key(), it.value());
  if (i <= tail_at) splice_at(tail_at);
  made_before(static_cast<std::size_t>(-1));
}

// Rows are shared: later stages move a run of them to another identity.
using RowPtr = std::shared_ptr<Row>;

struct TrackState {
  std::string identity_id;
  std::int64_t started_frame = 0;
  std::int64_t last_frame = 0;
  double x = 0, y = 0;
  double vx = 0.0, vy = 0.0;
  std::optional<double> width, height;
  double score = 1.0;
  std::optional<std::vector<double>> appearance;
  std::int64_t missed_frames = 0;
  std::vector<RowPtr> rows;
  std::vector<double> assignment_costs;
  std::set<std::int64_t> occlusion_risk_frames;
  std::set<std::int64_t> swap_risk_frames;
  std::int64_t occlusion_locked_until_frame = 0;

  std::optional<double> area() const;
  // Straight-line extrapolation to `frame`; the gap is at least 1 and, with a
  // horizon, at most max(1, horizon).
  Point predicted_center(std::int64_t frame, std::optional<std::int64_t> max_prediction_horizon_frames = {}) const;
};

// One matched identity and detection of a frame.
struct Assignment {
  std::size_t track_index = 0;
  std::size_t detection_index = 0;
  double cost = 0.0;
  bool ambiguous = false;
  bool operator==(const Assignment&) const = default;
};

}  // namespace zorvela::group_tracker

// A row made a plain value is the whole row (without this the library would
// take a Row for some other type it can convert).
template <>
struct nlohmann::adl_serializer<zorvela::group_tracker::Row> {
  template <class Json>
  static void to_json(Json& j, const zorvela::group_tracker::Row& row) {
    j = row.full();
  }
};
