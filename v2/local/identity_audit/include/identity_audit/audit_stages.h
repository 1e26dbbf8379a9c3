#pragma once
// The stages of the identity audit, for the group tracker and the tests: the
// value readers, rows by identity, tracklets, stitch candidates, crossings,
// review targets and summaries. Rows are read once into `Row` records that
// point at the document's own row objects; nothing is copied until output.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::identity_audit {

using json::Value;
struct AnalyzeOptions;

// ---- value readers ----
std::optional<double> safe_float(const Value& value, std::optional<double> fallback = std::nullopt);
std::optional<std::int64_t> safe_int_opt(const Value& value);
std::int64_t safe_int(const Value& value, std::int64_t fallback = 0);
bool safe_bool(const Value& value);
double clamp(double value, double low = 0.0, double high = 100.0);
std::string utc_now();
// An id or status value as text: text as is, integers in digits, true as "True".
std::string value_text(const Value& value);
// Python's str.strip(), and ASCII lower case for the words compared here.
std::string strip_text(std::string_view text);
std::string lower_text(std::string_view text);

// ---- rows ----
struct Point {
  double x = 0, y = 0;
};

enum RiskFlag : std::uint8_t {
  kAmbiguous = 1,
  kOcclusionLock = 2,
  kOcclusionRisk = 4,
  kSwapRisk = 8,
  kAntiSwap = 16,
  kHighCost = 32,
  kHighKinematic = 64,
};
// Flag names in row order, and sorted by character code.
std::vector<std::string> risk_flag_names(std::uint8_t flags);
std::vector<std::string> risk_flag_names_sorted(std::uint8_t flags);

// The first values of a row's appearance (at most 16) for a row without a
// source. Values written to seven decimals (the identity runtime's) are held
// as their counts of 1e-7, 4 bytes each and read back as the very doubles;
// any other list as it is. A long session hands over hundreds of thousands.
class Appearance {
 public:
  Appearance() = default;
  explicit Appearance(const std::optional<std::vector<double>>& values);
  Appearance(const Appearance& other);
  Appearance& operator=(const Appearance& other);
  Appearance(Appearance&&) noexcept = default;
  Appearance& operator=(Appearance&&) noexcept = default;
  ~Appearance() = default;
  std::size_t size() const { return held_ ? static_cast<std::size_t>(held_[0] & 0xFF) : 0; }
  // None when there are no values, as row_appearance() gives.
  std::optional<std::vector<double>> values() const;

 private:
  static constexpr std::size_t kMax = 16;
  // Beside the record, not in it, one pointer in it: most rows a long
  // session hands over carry no looks (the audit reads those at the ends of
  // its tracklets only). Its first word holds the count of values and
  // whether they are doubles (where a value is no count of 1e-7), the
  // values follow.
  std::unique_ptr<std::uint64_t[]> held_;
  static std::size_t words(std::uint64_t head);
};

// What a reassign move gave the rows it carried (one record for them all).
struct RowMove {
  std::string to;
  Value operation_id;
};

struct Row {
  const Value* source = nullptr;  // the document's row object; null for rows handed over as measures
  Value identity_id;              // what the reader's copy carries under "identity_id"; null where never written out
  std::int64_t frame = 0;
  std::optional<Point> xy;
  std::optional<double> assignment_cost;
  const RowMove* move = nullptr;  // set by a reassign move
  std::uint32_t holder = 0;       // index of the identity that holds the row now
  std::uint8_t flags = 0;
  Appearance appearance;  // of a row without a source
};

// Measures of one row object; `observed` is the observed-row test.
struct RowMeasures {
  std::int64_t frame = 0;
  std::optional<Point> xy;
  std::uint8_t flags = 0;
  std::optional<double> assignment_cost;
  bool observed = false;
};
RowMeasures measure_row(const Value& row);
bool row_is_observed(const Value& row);
std::int64_t row_frame(const Value& row);
std::optional<Point> row_xy(const Value& row);
std::optional<std::vector<double>> row_appearance(const Value& row);
double distance(const Point& left, const Point& right);
double appearance_distance(const Value& left, const Value& right);
double appearance_distance(const Row& left, const Row& right);

using RowList = std::vector<Row*>;

// Rows by identity: ids in first-appearance order, each with its observed
// rows in frame order. Owns the Row records; not copyable, so the pointers in
// the lists (and in tracklets) stay valid.
class ByIdentity {
 public:
  ByIdentity() = default;
  ByIdentity(const ByIdentity&) = delete;
  ByIdentity& operator=(const ByIdentity&) = delete;
  ByIdentity(ByIdentity&&) = default;
  ByIdentity& operator=(ByIdentity&&) = default;

  struct Entry {
    std::string id;
    RowList rows;
    // What the reader leaves out, kept so that a corrected copy loses nothing.
    const Value* source_entry = nullptr;                            // the identity entry object
    std::vector<std::pair<std::int64_t, const Value*>> unobserved;  // rows that are no observation
  };
  std::vector<Entry> entries;

  Entry* find(const std::string& id);
  const Entry* find(const std::string& id) const;
  // The entry of id, added at the end on first use.
  Entry& get(const std::string& id);
  std::size_t index_of(const Entry& entry) const { return static_cast<std::size_t>(&entry - entries.data()); }
  Row* add_row(Row row);
  // Rows made elsewhere, held where they lie (no copy of a long session's
  // records is made); the pointers into `rows` stay valid.
  void adopt_rows(std::vector<Row>&& rows);
  const RowMove* add_move(RowMove move);
  std::size_t size() const { return entries.size(); }

 private:
  std::deque<Row> storage_;
  std::vector<std::vector<Row>> adopted_;
  std::deque<RowMove> moves_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The rows point into the document, which must outlive the result.
ByIdentity identity_rows_from_artifact(const Value& artifact);
ByIdentity identity_rows_from_artifact(Value&&) = delete;
// The reader's copy of a row: the source row with "identity_id" set, plus the
// correction members when a move carried it.
Value row_object(const Row& row);
// The same made from the row's whole text as read again (`source`), for a
// reader that kept only some of its members.
Value row_object(Value source, const Row& row);

// The QC report of rows already read (a caller with rows of its own hands
// them over as measures); `artifact` gives the settings and the document's
// own members, its rows are not read.
Value analyze_identity_rows(ByIdentity&& rows, const Value& artifact, const AnalyzeOptions& options);

// ---- tracklets ----
struct Tracklet {
  std::string tracklet_id, identity_id;
  std::int64_t start_frame = 0, end_frame = 0, row_count = 0, duration_frames = 0;
  std::optional<Point> start, end;
  std::optional<double> mean_assignment_cost;
  std::int64_t risk_frame_count = 0;
  std::vector<std::int64_t> risk_frames;  // at most 50
  RowList rows;                           // the identity's own rows, never published
};
std::string tracklet_id_text(const std::string& identity_id, std::int64_t ordinal);
// One tracklet of a non-empty run of rows; ordinal counts from 1.
Tracklet summarize_tracklet(const std::string& identity_id, RowList rows, std::int64_t ordinal);
std::vector<Tracklet> split_tracklets(const std::string& identity_id, const RowList& rows,
                                      std::int64_t max_internal_gap_frames);
Value published_tracklet(const Tracklet& tracklet);
std::optional<Point> velocity_near_end(const RowList& rows, bool from_end);

struct TrackletIndex {
  std::vector<Tracklet> items;
  std::unordered_map<std::string, std::size_t> by_id;
  const Tracklet* find(const std::string& id) const;
};
TrackletIndex tracklets_by_id(const ByIdentity& by_identity, std::int64_t max_internal_gap_frames = 1);

// ---- stitch candidates and crossings ----
double direction_penalty(const std::optional<Point>& left, const std::optional<Point>& right);

struct StitchCandidate {
  std::string from_tracklet_id, to_tracklet_id, from_identity_id, to_identity_id;
  bool cross_identity = false;
  std::int64_t gap_frames = 0;
  double predicted_distance_px = 0, direction_penalty = 0, appearance_penalty = 0, stitch_cost = 0,
         stitch_confidence = 0;
  Value to_json() const;
};
std::vector<StitchCandidate> build_stitch_candidates(const std::vector<const Tracklet*>& tracklets,
                                                     std::int64_t max_gap_frames, double max_distance_px);

struct FramePosition {
  std::int64_t frame;
  std::size_t identity;  // index into by_identity.entries
  const Row* row;
};
// Entries ordered by frame, then in the order they were added.
std::vector<FramePosition> frame_positions(const ByIdentity& by_identity);
// The same entries a frame at a time, frames ascending, without holding them
// all: rows already in frame order (as the readers make them) are merged
// across identities, so a long session costs one frame's entries.
void each_frame_position(const ByIdentity& by_identity,
                         const std::function<void(const std::vector<FramePosition>& frame)>& visit);

struct CrossingEvent {
  std::int64_t frame = 0;
  std::string left_id, right_id;
  double distance_px = 0;
  std::uint8_t flags = 0;
  Value to_json() const;
};
std::vector<CrossingEvent> crossing_events(const ByIdentity& by_identity, double occlusion_distance_px);

// ---- review targets and summaries ----
struct ReviewTarget {
  std::int64_t frame = 0, window_start = 0, window_end = 0;
  std::vector<std::string> identity_ids;
  std::string reason;
  std::vector<std::string> risk_flags;
  double priority = 0;
  bool priority_is_integer = false;
  Value to_json() const;
};
std::vector<ReviewTarget> review_targets(const ByIdentity& by_identity, const std::vector<CrossingEvent>& events,
                                         const std::vector<StitchCandidate>& candidates, std::int64_t window_frames);

Value identity_summary(const std::string& identity_id, const RowList& rows, std::size_t tracklet_count,
                       std::pair<std::int64_t, std::int64_t> frame_span);

// ---- corrections ----
// Moves the tracklet that the operation names (looked up in `resolved`, the
// index as the ledger saw it) to the operation's target identity; with
// integer "startFrame" and "endFrame" members, only its rows of those frames
// (the review's trade of two animals). The result object lacks operationId.
Value apply_reassign_tracklet_operation(ByIdentity& by_identity, const TrackletIndex& resolved, const Value& operation);

}  // namespace zorvela::identity_audit
