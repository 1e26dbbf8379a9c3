#pragma once
// Track files read in pieces through a frame index: for every identity of a
// track, where each of its rows lies in the file, kept in a small file beside
// the track (<track>.index) that is written when the track is published and
// built again on the first open of a track without one or whose file has
// changed since. A run of frames is then read from only the bytes of its rows,
// whatever the track's length, as compact rows.
//
// Forms read: the multi-identity document (its "identities", each with its
// own "track_data"), a document of one track ("track_data"), a bare JSON list
// of rows, and one row a line (JSON, or the trackers' own Python-literal
// rows, quoted or not). The identities, frame numbers and positions are
// those the review has always shown: a multi-identity document numbers the
// video's first frame 1 unless one of its rows holds a frame 0 or below.
//
// Beside the index, what every reader of tracks shares: the places of rows
// in the document forms, the legacy row text's record scans, and whether a
// row is a measured position.
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/large_files.h"

namespace zorvela::track_reader {

// A track that cannot be read: unreadable, or damaged (cut short, not a
// track). The text says which and why.
class TrackReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A row's own quality marks.
enum RowFlag : std::uint32_t {
  kQcSuspect = 1u << 0,
  kIdentityAmbiguity = 1u << 1,
  kOcclusionRisk = 1u << 2,
  kSwapRisk = 1u << 3,
  kOcclusionLockActive = 1u << 4,
  kReacquiredAfterGap = 1u << 5,
  kKinematicsInvalid = 1u << 6,
  kMarkedMissing = 1u << 7,  // qc_status "missing": a place held, no measured position
};
// The flags' names, in the order of their bits (kMarkedMissing has none).
inline constexpr std::string_view kRowFlagNames[] = {
    "qc_suspect",           "identity_ambiguity", "occlusion_risk", "swap_risk", "occlusion_lock_active",
    "reacquired_after_gap", "kinematics_invalid"};

// ---- The forms of a track document ----
// The multi-identity document names itself by its "format".
inline constexpr std::string_view kMultiIdentityFormat = "zorvela-track-v1-multi";
// Whether a JSON value is a multi-identity document: its format, and a list
// of identities.
bool is_multi_identity_document(const json::Value& document);
// Whether the document names that format, whatever its identities hold.
bool names_multi_identity_format(const json::Value& document);

// ---- A multi-identity document already read ----
// For the readers that keep a document they have read (to write it back, or
// to read its other blocks beside the rows): its identity entries, each
// entry's rows, the entry it names primary and whose a row is. How an id is
// read, and which ids match, stay each reader's own.
//
// Each object of the document's "identities", when that is a list, in order
// (to be changed in place when the document is).
template <class Document, class Fn>
requires std::same_as<std::remove_const_t<Document>, json::Value>
void for_each_identity(Document& document, Fn&& fn) {
  if (!document.is_object()) return;
  const auto identities = document.find("identities");
  if (identities == document.end() || !identities->is_array()) return;
  for (auto& entry : *identities)
    if (entry.is_object()) fn(entry);
}
// The objects of a list of rows, in order; none when it is no list.
template <class Fn>
void for_each_row(const json::Value& rows, Fn&& fn) {
  if (!rows.is_array()) return;
  for (const json::Value& row : rows)
    if (row.is_object()) fn(row);
}
// An identity entry's rows member: its "track_data"; with `rows_alias`, its
// "rows" where "track_data" is absent or empty (the identity audit reads
// both). A null value when there is none.
const json::Value& identity_rows(const json::Value& entry, bool rows_alias = false);
// Of the entries, the one the document names primary (or the identity asked
// for): the first that `is_primary` takes, else the first entry; none when
// there is no entry.
template <class IsPrimary>
std::optional<std::size_t> primary_position(std::span<const json::Value* const> entries, IsPrimary&& is_primary) {
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (is_primary(*entries[k])) return k;
  if (entries.empty()) return std::nullopt;
  return 0;
}
// The members naming the identity of a row and of an identity entry, in the
// order the readers look for them.
inline constexpr std::string_view kRowIdentityKeys[] = {"identity_id", "identityId", "track_id", "animal_id"};
inline constexpr std::string_view kEntryIdentityKeys[] = {"identityId", "identity_id"};
// The first member among `keys` that `names` takes; none.
template <class Names>
const json::Value* identity_member(const json::Value& object, std::span<const std::string_view> keys, Names&& names) {
  for (std::string_view key : keys) {
    const json::Value& v = json::member(object, key);
    if (names(v)) return &v;
  }
  return nullptr;
}

// Where a row lies in a JSON track document, by the member path a streamed
// reading gives ("[]" for a list's element): an element of a bare list of
// rows, of a document's own "track_data" (a single track's rows, or the
// primary identity's once more), of an identity's "track_data", or of an
// identity's "rows" (which only the identity audit reads).
enum class RowPlace { None, List, TrackData, Identity, IdentityRowsAlias };
RowPlace row_place(const std::vector<std::string>& path);
// Whether the path is inside a row (the row itself or deeper) whose place
// `admits` (a predicate over RowPlace) takes.
template <class Admit>
bool inside_row(const std::vector<std::string>& path, Admit&& admits) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{4}}) {
    if (path.size() < n) break;
    if (admits(row_place(std::vector<std::string>(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)))))
      return true;
  }
  return false;
}

// ---- The legacy row text, record by record ----
// The brace records of a text as the behaviour engine reads them: a record
// runs from a "{" to the next "}" with no brace between (a "{" met first
// starts it again), leftmost and without overlap.
std::vector<std::string_view> scan_brace_records(std::string_view text);
// The records of a text as posture enrichment reads them: from a "{" at
// depth 0 to the "}" that closes it (records inside records kept whole), in
// the text trimmed as str.strip() trims it.
std::vector<std::string_view> balanced_brace_records(std::string_view text);
// A record's "'key': value" fields as a JSON object: texts in single
// quotes, and numbers (np.float64(...) unwrapped, nan and numbers that are
// not finite as null); any other field is left out.
json::Value legacy_record_fields(std::string_view record);
// The brace records of a file's text, found as scan_brace_records finds them
// in the whole text with bad bytes read as U+FFFD, a piece of the file at a
// time; each record is handed to `on_record` once. Tells whether the file had
// bytes that are not UTF-8 and whether its text ends in white space outside
// ASCII.
struct RecordScanEnd {
  bool bad_bytes = false;
  bool wide_space_at_end = false;
};
RecordScanEnd scan_file_brace_records(std::FILE* file, const std::function<void(std::string_view)>& on_record);

// ---- A track file's rows, read whole ----
// The rows of every form as the behaviour engine and the analysers read
// them: a JSON list of rows, a document's own "track_data", or of a
// multi-identity document the identity asked for, from that identity's own
// list even where the document repeats its primary one at the top
// (UnknownIdentity when it has none by that id), else its primary one; any
// other text, and JSON without rows, as the legacy row text's brace records.
class UnknownIdentity : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
// The row objects of a JSON value, in order.
std::vector<json::Value> document_rows(const json::Value& value, const std::string* identity = nullptr);
// The rows of a text already read and decoded.
std::vector<json::Value> text_rows(std::string_view content, const std::string* identity = nullptr);
// Whether the text is a track at all: JSON in one of the track forms, with
// or without rows, or text holding at least one brace record. An image, a
// table or an empty file is none.
bool text_holds_track(std::string_view content);
// Where read_file_rows hands the rows: each with its place among all rows;
// `restart` when the rows handed so far are to be forgotten (the file is
// then read again whole); `keeps` the row members a streamed JSON reading
// keeps.
struct FileRowSink {
  std::function<void(const json::Value& row, std::size_t position)> row;
  std::function<void()> restart;
  std::function<bool(std::string_view key)> keeps;
};
// Reads the file once, in pieces (only a file whose form the pieces cannot
// settle is read whole), and tells whether it holds a track at all. Throws
// what reading the file throws, and UnknownIdentity.
bool read_file_rows(const std::string& track_file, const std::string* identity, const FileRowSink& sink);

// ---- A track file as one document or as records ----
// The reading of the readers that keep a JSON track document whole (to
// write it back) and evaluate the legacy row text's records themselves:
// posture enrichment, its corpus and the tracker comparison. Byte-order
// marks before the text are skipped, as white space is.
struct DocumentOrRecords {
  // The text was one JSON object; no record was handed on.
  std::optional<json::Value> document;
  // Records: a brace left open, or a closing brace with none open.
  bool unbalanced = false;
};
// The text (bytes as in the file, bad bytes read as U+FFFD): one JSON
// object, or else its balanced records, each handed to `record` in order.
DocumentOrRecords document_or_records(std::string_view bytes, const std::function<void(std::string_view)>& record);
// The same of a file; a JSON object with a "track_data" list is read in
// pieces. Throws what reading the file throws.
DocumentOrRecords file_document_or_records(const std::string& track_file,
                                           const std::function<void(std::string_view)>& record);

// ---- A JSON track document read whole ----
// Read in pieces first, with only the members `keep` takes, so that a long
// session's text and its tree are not held at once; what the pieces cannot
// read is read from the whole text, whose faults each reader words itself.
enum class DocumentFault { ByteOrderMark, NotUtf8, NotJson, NotObject };
// A leading byte-order mark: refused (a fault), one skipped, or read as
// text (which the JSON reading refuses).
enum class LeadingMark { Refused, Skipped, Text };
struct DocumentReading {
  json::KeepMember keep;  // members read in pieces
  LeadingMark mark = LeadingMark::Refused;
  // Whether the document must be a JSON object (the pieces' reading of
  // anything else is left to the whole text).
  bool object_only = false;
  // An integer past 64 bits keeps its digits (json::whole_number), as json.load reads it.
  bool whole_numbers = false;
  // Reads the whole file; throws the reader's own words.
  std::function<std::string(const std::string& path)> whole;
  // Throws the reader's words for a fault of the whole text `text` (`parse`
  // set for NotJson, which the JSON reading's own error follows when this
  // returns).
  std::function<void(DocumentFault fault, const json::ParseError* parse, std::string_view text)> fault;
  // Throws the reader's words when memory runs out; none: the pieces'
  // reading leaves it to the whole text, and the whole text throws it on.
  std::function<void()> out_of_memory;
};
json::Value read_track_document(const std::string& path, const DocumentReading& reading);

// ---- A JSON track document with its rows' places in the file ----
// For a reader that keeps a few members of each row and reads a row whole
// again from its bytes when it writes the document out.
struct RowSpan {
  std::uint64_t begin = 0, end = 0;
};
struct SpannedDocument {
  json::Value doc;
  // Every row at a place `admits` takes, by its address in `doc`.
  std::unordered_map<const json::Value*, RowSpan> spans;
  SpannedDocument() = default;
  SpannedDocument(const SpannedDocument&) = delete;
  SpannedDocument& operator=(const SpannedDocument&) = delete;
  ~SpannedDocument() { json::release(doc); }
};
// A JSON object read in pieces with only the members `keep` takes; none
// where the whole text must decide (and word the refusal): not one JSON
// object, not UTF-8, or a repeated key (only the whole text keeps the last
// of them). Throws std::bad_alloc when memory runs out.
std::unique_ptr<SpannedDocument> read_spanned_document(const std::string& path, const json::KeepMember& keep,
                                                       const std::function<bool(RowPlace)>& admits);

// Where the members of a JSON track document lie in its file and, for the
// lists under "identities" and "track_data", each of their elements: found
// in one pass over the bytes, so that a reader may read and write each on
// its own and a long session's identities are never held at once. None
// where the file is no plain JSON object this pass can follow (the reader's
// whole-file reading decides), or repeats a key.
struct MemberSpan {
  std::string key;
  RowSpan value;
  bool listed = false;  // "identities" or "track_data" holding a list: `elements` are its elements
  std::vector<RowSpan> elements;
};
std::optional<std::vector<MemberSpan>> member_spans(const std::string& path);

// The bytes of a span read again into `text`; false when the file is
// shorter now (it changed since it was read), which each reader words.
bool read_span_text(std::istream& in, const RowSpan& span, std::string& text);

// ---- The legacy row text a line at a time ----
// For the reader that reads a track line by line (the zone overlay, which
// takes the records of each line): a line's text is handed on without its
// line end ("\n", "\r\n").
// The index of such a text, kept by the reader: for each block of
// `block_lines` lines, the frame `frame_of` finds in the block's first line
// that has one, and where that line starts. None when the file cannot be
// read or a line is not UTF-8.
using LineFrameIndex = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // frame number, line start
std::optional<LineFrameIndex> line_frame_index(
    const std::string& path, std::uint64_t block_lines,
    const std::function<std::optional<std::uint64_t>(std::string_view row)>& frame_of);
// The rows of at most `max_lines` lines from byte `offset`, each handed to
// `row` until it answers false. False when the file cannot be read there or
// a line is not UTF-8.
bool read_line_rows(const std::string& path, std::uint64_t offset, std::uint64_t max_lines,
                    const std::function<bool(std::string_view row)>& row);

// ---- Whether a row is a measured position ----
// A track keeps a row for frames without the animal too: the group tracker's
// gap rows and a tracker's lost frames hold a place, with placeholder values
// where a position would stand. What marks such a row is decided here, for
// every reader of tracks; which marks a reader honours is its own rule (the
// rules below), each fixed by what that reader promises its users.
enum Unmeasured : std::uint32_t {
  kStatusMissing = 1u << 0,    // qc_status "missing"
  kSourceMissing = 1u << 1,    // coordinate_source "missing"
  kDetectionNone = 1u << 2,    // detection "none"
  kDetectionLost = 1u << 3,    // detection "no_detection", "missing" or "not_detected"
  kKinematicsFalse = 1u << 4,  // kinematics_valid false
  kNoPosition = 1u << 5,       // no usable x and y
};

// A row's own words, each already read as its reader reads texts (as they
// stand, lower-cased, or trimmed and lower-cased).
struct RowWords {
  std::string_view qc_status, coordinate_source, detection;
  bool kinematics_false = false;
  bool positioned = true;
};
std::uint32_t unmeasured_marks(const RowWords& words);
// Whether a detection word says the frame has no detection.
bool lost_detection_word(std::string_view detection);

// The readers' rules: the marks that make a row no measured position for them.
namespace rule {
// The review shows a row's point unless it has none or says it has no detection.
inline constexpr std::uint32_t kReviewShown = kSourceMissing | kDetectionNone | kNoPosition;
// The trajectory table leaves out, besides, a place held for a frame.
inline constexpr std::uint32_t kTrajectoryTable = kReviewShown | kStatusMissing;
// The zone overlay honours its two exact markers and needs a point.
inline constexpr std::uint32_t kZoneOverlay = kStatusMissing | kDetectionNone | kNoPosition;
// A lost frame: the behaviour engine, posture enrichment and the tracker
// comparison drop it whatever position it holds.
inline constexpr std::uint32_t kLostFrame = kStatusMissing | kDetectionNone | kDetectionLost;
// The group tracker's gap row: shoal metrics, the pose model and its corpus
// read rows by their coordinates and leave gap rows out.
inline constexpr std::uint32_t kGapRow = kStatusMissing | kSourceMissing;
// The identity audit observes a row only with every mark clear.
inline constexpr std::uint32_t kAuditObserved =
    kStatusMissing | kSourceMissing | kDetectionNone | kDetectionLost | kKinematicsFalse | kNoPosition;
}  // namespace rule

inline bool measured(std::uint32_t marks, std::uint32_t reader_rule) { return (marks & reader_rule) == 0; }
// A JSON member's text as it stands; none for any other value.
inline std::string_view word_of(const json::Value& v) {
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

struct Row {
  std::int64_t frame = 0;      // the video's own frame number, counted from 0
  std::uint32_t identity = 0;  // index into Summary::identities
  bool placed = false;         // x and y hold the row's position
  double x = 0, y = 0;
  std::uint32_t flags = 0;
  std::optional<double> head_x, head_y, tail_x, tail_y;
  std::string qc_status;
  std::string qc_reasons;  // ";" between reasons
};

// Whether a row of the index is a measured position: shown, and not a place
// held for a frame (the trajectory table's rule).
inline bool is_measured(const Row& r) { return r.placed && !(r.flags & kMarkedMissing); }

struct Problem {
  std::int64_t frame = 0;  // the video's own frame number
  std::string reason;
  std::vector<std::string> identities;
  std::vector<std::string> flags;
};

struct Summary {
  bool multi = false;                   // a multi-identity document
  std::vector<std::string> identities;  // in the track's order
  std::optional<std::string> primary;
  double fps = 0;                     // 0: the track does not say
  std::int64_t base = 0;              // the file's number of the video's first frame
  std::int64_t frames = 0;            // one past the last frame with a position
  std::vector<std::uint64_t> placed;  // per identity: frames with a position
  std::vector<Problem> problems;      // the identity report's review targets, by frame
  std::uint64_t rows = 0;             // rows indexed, all identities
};

json::Value summary_json(const Summary& summary);

// The check of an index's own bytes, stored after them: any entry damaged
// (a frame, a place, a value) makes the index one to build again. Damage,
// not a forger, is what it is for: a word at a time, fast enough for every
// first open of a long track.
std::uint64_t index_content_check(std::string_view bytes);

// <track>.index
std::filesystem::path index_path(const std::filesystem::path& track);

class Track {
 public:
  // The track with its index: the one beside it when it still describes the
  // file, else built (and written beside it when the folder allows). Throws
  // TrackReadError.
  static Track open(const std::filesystem::path& track);
  Track(Track&&) noexcept;
  Track& operator=(Track&&) noexcept;
  ~Track();

  struct State;
  // Parsed from the index the first time it is asked for.
  const Summary& summary() const;
  // summary_json(summary()) as compact JSON text (no white space, shortest
  // numbers), made or taken from the stored index once per index: the review's
  // first read sends it as it is.
  std::string_view summary_text() const;
  // Whether this open had to build the index.
  bool built() const;
  // Every row of the frames first .. first + count - 1 (the video's numbers),
  // identity by identity in the track's order, each identity's rows in frame
  // order (rows of one frame in file order), from the index alone.
  std::vector<Row> rows(std::int64_t first, std::int64_t count) const;
  // The same rows' own text in the track (identity index, text), read from
  // only their bytes. Throws TrackReadError when the file was cut since.
  std::vector<std::pair<std::uint32_t, std::string>> row_texts(std::int64_t first, std::int64_t count) const;
  // The first frame at or after `frame` (the video's numbers) that holds a
  // row of any identity; none past the last.
  std::optional<std::int64_t> next_row_frame(std::int64_t frame) const;
  // The whole track, a run of about `frames_per_piece` frames at a time, in
  // the order of rows().
  void for_each_piece(std::int64_t frames_per_piece, const std::function<void(const std::vector<Row>&)>& piece) const;

 private:
  explicit Track(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The number of lines of the track's text (line feeds, and a last line
// without one; 0 when it is not UTF-8) as its index recorded it, when an
// index describes the file as it is now; nothing otherwise.
std::optional<std::uint64_t> indexed_line_count(const std::filesystem::path& track);

// Builds and writes the index of a track just published, when it holds at
// least kIndexAtPublishBytes (a smaller one is indexed at its first open in
// a fraction of a second); a track it cannot read is left without one (its
// first open says why).
inline constexpr std::uint64_t kIndexAtPublishBytes = std::uint64_t{64} << 20;
void index_published_track(const std::filesystem::path& track) noexcept;

// A document track's index made by its writer while it writes the text, so
// that publishing a long track does not read all of it back: the same index
// the track's first open would build. The writer hands over the text in its
// order and, as each row's text goes, the row's compact values and where its
// text lies; then the document itself, whose rows are not read.
struct WrittenRow {
  Row values;
  std::optional<std::int64_t> num;                      // the row's frame number, when it has one
  bool from_zero = false;                               // it counts the video's first frame as 0
  std::optional<std::pair<std::int64_t, double>> time;  // its frame and time, for the rate
};
// A row's values from its JSON members; on any thread.
WrittenRow written_row(const json::Value& row);

class WrittenIndex {
 public:
  // Written at publication for a track of at least `least_bytes`.
  explicit WrittenIndex(std::uint64_t least_bytes = kIndexAtPublishBytes);
  ~WrittenIndex();
  WrittenIndex(const WrittenIndex&) = delete;
  WrittenIndex& operator=(const WrittenIndex&) = delete;
  // The next piece of the text; its line feeds and whether it is UTF-8 when
  // the caller counted them already.
  void text(std::string_view piece);
  void text(std::string_view piece, std::uint64_t line_feeds, bool utf8);
  // Where the next piece of text begins.
  std::uint64_t offset() const;
  // A row of the document's own "track_data", or of the identity at
  // `identity` in "identities", at [begin, end) of the text, in text order.
  void top_row(const WrittenRow& row, std::uint64_t begin, std::uint64_t end);
  void identity_row(std::size_t identity, const WrittenRow& row, std::uint64_t begin, std::uint64_t end);
  // The document as written, its rows aside: its identities, rate, primary
  // identity and review targets.
  void document(const json::Value& doc);
  // Once the text is in place at `track`: the index written beside it (and
  // kept for this process's opens) when the track is large enough and is
  // the text handed over; else as index_published_track.
  void publish(const std::filesystem::path& track) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A number as the page's script writes it (String(n)): shortest round trip,
// exponents past 1e21 and below 1e-6.
std::string script_number_text(double v);

// The legacy row text's number under the first 'key' (np.float64(...)
// unwrapped); nothing when absent or not a finite decimal.
std::optional<double> legacy_number(std::string_view row, std::string_view key);

}  // namespace zorvela::track_reader
