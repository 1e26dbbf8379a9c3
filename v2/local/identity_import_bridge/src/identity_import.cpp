/*
 * Picks the outside identity tool a task selects, finds its result file and turns the parsed rows
 * into the video's multi-identity track. run_external_identity_import drives the steps: intake,
 * parse, primary identity, frame rate, track file, then telemetry, ledger and status. The track
 * document has two producers, _build_multi_identity_artifact as one JSON value and
 * write_multi_identity_track as streamed text, so a field added to one belongs in the other too.
 * Both take their rows from track_row, in the order frame_order gives, and list identities sorted
 * by id text.
 */
#include "identity_import_bridge/identity_import.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/large_files.h"
#include "base/path_id.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "body_state_telemetry/body_state_telemetry.h"
#include "common/pyrepr.h"
#include "common/task_values.h"
#include "freeswim_bridge/helpers.h"
#include "freeswim_bridge/run_config.h"
#include "identity_bench_ledger/identity_bench_ledger.h"
#include "pose_import_bridge/pose_import.h"
#include "pose_import_bridge/pose_selection.h"

namespace zorvela::identity_import_bridge {

namespace sfs = std::filesystem;
namespace fb = freeswim_bridge;
namespace pib = pose_import_bridge;
namespace tv = task_values;
using json::Value;
using tv::member;

// An id listed here can be selected; file names peculiar to a tool are a separate matter, settled
// in _resolve_import_path.
const std::set<std::string> SUPPORTED_IDENTITY_IMPORT_TOOLS = {"idtrackerai", "dreem", "trex"};

// Walks the slots of the task's tool plan and returns the first one that is for identity tracking,
// marked as selected and names a supported tool. A plan that does not come out as a JSON object
// selects nothing.
std::optional<std::string> get_selected_identity_import_tool(const Value& task_data) {
  const Value plan = tv::safe_json_loads(member(task_data, "external_tool_plan_json"));
  if (!plan.is_object()) return std::nullopt;
  // "slots" of another kind selects nothing.
  const Value& slots = member(plan, "slots");
  if (!slots.is_array()) return std::nullopt;
  for (const auto& slot : slots) {
    if (!slot.is_object()) continue;
    if (member(slot, "taskSlot") != "identity_tracking" || member(slot, "mode") != "selected") continue;
    auto tool = tv::normalize_text(member(slot, "selectedToolId"));
    // An unsupported or empty tool id does not end the search: a selected slot naming "abc"
    // followed by one naming "trex" gives "trex".
    if (tool && SUPPORTED_IDENTITY_IMPORT_TOOLS.count(*tool)) return tool;
  }
  return std::nullopt;
}

// Hands over to the pose import's rule unchanged. Names that only identity results use are added
// in _resolve_import_path, not here.
std::vector<sfs::path> _candidate_import_paths(const sfs::path& video_path, const std::string& tool_id,
                                               const Value& settings) {
  return pib::_candidate_import_paths(video_path, tool_id, settings);
}

// Describes what an identity result looks like, by exact names, patterns and two per-tool hooks,
// and leaves the search itself to pib::resolve_outside_result.
sfs::path _resolve_import_path(const sfs::path& video_path, const std::string& tool_id, const Value& settings) {
  const std::string stem = fb::video_stem(video_path);
  // Initialised by position, so a field inserted or moved in ResultSearch shifts the values here.
  pib::ResultSearch search{
      "identity", "CSV/JSON", "an exported identity file", {}, {"*.csv", "*.json", "*.npy", "*.npz"}, nullptr,
      nullptr,    {}};
  // For the stem "clip" and the tool "trex" this adds twelve names: clip.csv, clip.json, clip.npy
  // and clip.npz, then the same four endings for clip_trex and for clip.identities.
  for (const std::string& front : {stem, stem + "_" + tool_id, stem + ".identities"})
    for (const char* ext : {".csv", ".json", ".npy", ".npz"}) search.exact_names.push_back(front + ext);
  // These names do not contain the video's stem, so they count as a match only when this tool is
  // the selected one.
  if (tool_id == "idtrackerai")
    search.exact_names.insert(search.exact_names.end(),
                              {"trajectories.npy", "trajectories_wo_gaps.npy", "trajectories.npz"});
  // A TRex folder of per-fish files is read whole.
  if (tool_id == "trex")
    search.folder_is_result = [](const std::vector<sfs::path>& entries) {
      // One per-fish file, such as clip_fish0.npz, is enough to mark the folder.
      return std::any_of(entries.begin(), entries.end(),
                         [](const sfs::path& e) { return pib::name_matches(e.filename().string(), "*_fish*.npz"); });
    };
  // tool_id is captured by reference, which holds because the search is used only within this
  // call.
  search.also_takes = [&tool_id](const sfs::path& entry, const std::string& s) -> std::optional<sfs::path> {
    if (tool_id == "idtrackerai" && s.find("trajector") != std::string::npos) return entry;
    // A per-fish file stands for one animal only, so its folder is returned and all the fish are
    // read together.
    if (tool_id == "trex" && s.find("_fish") != std::string::npos) return entry.parent_path();
    return std::nullopt;
  };
  return pib::resolve_outside_result(video_path, tool_id, settings, search);
}

// Counts the rows of each identity and picks the one with the most; a tie goes to the id that
// sorts first as text. Rows with the ids b, a, b, a, c give the counts b 2, a 2, c 1 and the
// primary identity a. Empty input throws, so order.front() below has an element.
PrimaryIdentity _select_primary_identity(const std::vector<IdentityRow>& rows) {
  if (rows.empty()) throw std::runtime_error("Imported identity file did not contain any usable identity rows.");
  PrimaryIdentity out;
  std::map<std::string, std::size_t> slot;
  for (const auto& r : rows) {
    // slot maps an id to its index in counts. The size passed in is the index a new entry is about
    // to get; for an id already known emplace changes nothing and returns the stored index.
    auto [it, added] = slot.emplace(r.identity_id, out.counts.size());
    if (added) out.counts.emplace_back(r.identity_id, 0);
    ++out.counts[it->second].second;
  }
  // A copy is sorted, because out.counts has to stay in order of first appearance.
  std::vector<std::pair<std::string, std::int64_t>> order = out.counts;
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    // Ids compare as text, so in a tie "10" wins over "2".
    return a.first < b.first;
  });
  out.identity_id = order.front().first;
  // The chosen rows keep their input order; sorting by frame is left to frame_order.
  for (const auto& r : rows)
    if (r.identity_id == out.identity_id) out.rows.push_back(r);
  return out;
}

namespace {

// Sorts pointers rather than rows to avoid copying the id strings, so the vector passed in must
// outlive the result and stay unchanged. Rows with equal frame and id keep their input order, and
// none is dropped.
std::vector<const IdentityRow*> frame_order(const std::vector<IdentityRow>& rows) {
  std::vector<const IdentityRow*> sorted;
  sorted.reserve(rows.size());
  for (const auto& r : rows) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const IdentityRow* a, const IdentityRow* b) {
    if (a->frame_num != b->frame_num) return a->frame_num < b->frame_num;
    return a->identity_id < b->identity_id;
  });
  return sorted;
}

// Builds one output row. The id written is the identity_id argument, not the row's own, and rank
// counts from 1.
Value track_row(const IdentityRow* r, std::int64_t rank, std::int64_t length, std::int64_t count,
                const std::string& tool_id, const std::string& import_format, double fps,
                const std::string& identity_id) {
  const double x = round_half_even(r->x, 4), y = round_half_even(r->y, 4);
  Value row = Value::object();
  row["num"] = r->frame_num;
  // Frames count from 1, so at 30 fps frame 1 is at 0 s, frame 2 at 0.033333 and frame 31 at 1.
  // Frame numbers below 1 are held at 0 s. fps is a divisor and must be above zero.
  row["time"] = round_half_even(static_cast<double>(std::max<std::int64_t>(r->frame_num - 1, 0)) / fps, 6);
  row["x"] = x;
  row["y"] = y;
  // An imported row carries only a position and perhaps a score, so the columns with no source get
  // zeros here and empty text for the tail points.
  row["x_zone"] = 0;
  row["y_zone"] = 0;
  row["z_score"] = 0;
  row["area"] = 0;
  row["poza"] = "identity_track";
  // accuracy is text, and empty when the tool gave no score, so a missing score cannot be taken
  // for 0.
  row["accuracy"] = r->score ? pib::fixed4(*r->score) : std::string();
  row["detection"] = tool_id;
  row["tail_points_x"] = "";
  row["tail_points_y"] = "";
  row["coord_x"] = x;
  row["coord_y"] = y;
  row["identity_id"] = identity_id;
  row["identity_source_tool"] = tool_id;
  row["identity_track_rank"] = rank;
  row["identity_track_length"] = length;
  // This is the number of identities in the whole import, while the length above is the number of
  // rows in this track.
  row["identity_track_count_estimate"] = count;
  row["identity_import_format"] = import_format;
  return row;
}

// Shared by all the pieces of the document: nested and write_rows pad by two spaces a level, which
// fits only an indent of 2.
json::WriteOptions document_form() { return json::indented(2, false); }

// A value as it sits at the given depth of the indented document.
std::string nested(const Value& v, int depth) {
  // Pads after each line break and leaves the first line alone, as the caller has already written
  // its indent. At depth 2 an object's members end up 6 spaces in and its closing brace 4. JSON
  // escapes line breaks inside strings, so only layout breaks are touched.
  std::string text = json::dumps(v, document_form());
  const std::string pad(static_cast<std::size_t>(2 * depth), ' ');
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

// Writes a track as a JSON array while holding the JSON of just one row at a time. depth is the
// level of the closing bracket: at depth 1 the rows sit 4 spaces in and the bracket 2.
void write_rows(std::ostream& out, const std::vector<IdentityRow>& rows, int depth, const std::string& tool_id,
                const std::string& import_format, double fps, const std::string& identity_id, std::int64_t count) {
  if (rows.empty()) {
    out << "[]";
    return;
  }
  const std::string pad(static_cast<std::size_t>(2 * (depth + 1)), ' ');
  const auto length = static_cast<std::int64_t>(rows.size());
  out << "[\n";
  std::int64_t rank = 0;
  for (const IdentityRow* r : frame_order(rows)) {
    // rank is still 0 before the first row, so the comma goes ahead of each later row and none
    // trails the last.
    if (rank) out << ",\n";
    out << pad << nested(track_row(r, ++rank, length, count, tool_id, import_format, fps, identity_id), depth + 1);
  }
  out << "\n" << std::string(static_cast<std::size_t>(2 * depth), ' ') << "]";
}

}  // namespace

// Does not filter: all rows given are labelled with identity_id, so pass those of a single
// identity. Only the size of identity_counts is used, not the counts themselves.
Value _build_identity_track_rows(const std::vector<IdentityRow>& rows, const std::string& tool_id,
                                 const std::string& import_format, double fps, const std::string& identity_id,
                                 const IdentityCounts& identity_counts) {
  const auto length = static_cast<std::int64_t>(rows.size());
  const auto count = static_cast<std::int64_t>(identity_counts.size());
  Value out = Value::array();
  std::int64_t rank = 0;
  for (const IdentityRow* r : frame_order(rows))
    out.push_back(track_row(r, ++rank, length, count, tool_id, import_format, fps, identity_id));
  return out;
}

namespace {

// An output stream over the publisher's piece sink, in 64 KiB pieces; the
// sink's failure reaches the writer as its exception.
class PieceStream : public std::streambuf {
 public:
  // The sink is kept by reference and must outlive the stream.
  explicit PieceStream(const fs::AtomicPieceSink& sink) : sink_(sink) { buffer_.reserve(kPiece); }
  // Must be called once writing is done: the destructor sends nothing, and sync is not overridden,
  // so flushing the ostream does not empty this buffer either.
  void flush_pieces() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

 protected:
  // No put area is ever set, so single characters written to the stream arrive here one by one. An
  // eof argument carries no character and just reports success.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    buffer_.push_back(traits_type::to_char_type(c));
    if (buffer_.size() >= kPiece) flush_pieces();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    buffer_.append(s, static_cast<std::size_t>(n));
    // The piece size is a threshold, not a limit: with 65,000 bytes waiting, a write of 1,000 more
    // goes out as one piece of 66,000.
    if (buffer_.size() >= kPiece) flush_pieces();
    return n;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 16;
  const fs::AtomicPieceSink& sink_;
  std::string buffer_;
};

}  // namespace

// Lays out the document by hand, so only the JSON text is spared from memory; the rows themselves
// are copied into by_id. The creation time comes from the caller, whereas
// _build_multi_identity_artifact takes it from the clock.
Value write_multi_identity_track(std::ostream& out, const std::string& project_ident, const std::string& video_ident,
                                 const std::string& tool_id, const std::string& import_format, double fps,
                                 const std::string& selected_identity_id, const std::vector<IdentityRow>& imported_rows,
                                 const IdentityCounts& identity_counts, const std::string& created_at) {
  std::vector<std::string> ids;
  // The counts decide which identities are listed: a counted id without rows gets an empty track,
  // and rows under an uncounted id are left out of the list.
  for (const auto& [id, n] : identity_counts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::map<std::string, std::vector<IdentityRow>> by_id;
  for (const auto& r : imported_rows) by_id[r.identity_id].push_back(r);
  const auto count = static_cast<std::int64_t>(identity_counts.size());
  // Each field ends with a comma, so it must be followed by another member; track_data and
  // identities close the object without one.
  auto field = [&](const char* key, const Value& v) {
    out << "  " << json::dumps(Value(key), document_form()) << ": " << nested(v, 1) << ",\n";
  };
  out << "{\n";
  field("format", "zorvela-track-v1-multi");
  field("recordingId", video_ident);
  field("experimentId", project_ident);
  field("relativePath", track_paths::relative_track_text(project_ident, video_ident));
  field("createdAt", created_at);
  field("sourceToolId", tool_id);
  field("importFormat", import_format);
  field("selectionStrategy", "max_rows_then_first_identity");
  field("primaryIdentityId", selected_identity_id);
  // Gives the reference below something lasting to bind to. If the selected id has no rows,
  // track_data is written as [] and frame_count is 0.
  static const std::vector<IdentityRow> none;
  auto it = by_id.find(selected_identity_id);
  const std::vector<IdentityRow>& primary = it != by_id.end() ? it->second : none;
  out << "  \"track_data\": ";
  write_rows(out, primary, 1, tool_id, import_format, fps, selected_identity_id, count);
  out << ",\n  \"identities\": ";
  if (ids.empty()) {
    out << "[]";
  } else {
    out << "[\n";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out << ",\n";
      out << "    {\n      \"identityId\": " << json::dumps(Value(ids[i]), document_form())
          << ",\n      \"track_data\": ";
      // Depth 3, since the array belongs to an object inside the identities list, with its keys 6
      // spaces in. The primary identity is written here as well, so its rows appear twice in the
      // document.
      write_rows(out, by_id[ids[i]], 3, tool_id, import_format, fps, ids[i], count);
      out << "\n    }";
    }
    out << "\n  ]";
  }
  out << "\n}";
  // Counts the rows of the primary track, not the frames of the video; two rows for the same frame
  // count as two.
  const auto frame_count = static_cast<std::int64_t>(primary.size());
  Value lengths = Value::object();
  for (const auto& [id, n] : identity_counts) lengths[id] = n;
  Value summary = Value::object();
  summary["frame_count"] = frame_count;
  summary["identity_count"] = count;
  summary["selected_identity_id"] = selected_identity_id;
  summary["selected_identity_length"] = frame_count;
  summary["identity_lengths"] = std::move(lengths);
  summary["selection_strategy"] = "max_rows_then_first_identity";
  summary["fps_assumed"] = fps;
  summary["artifact_format"] = "zorvela-track-v1-multi";
  return summary;
}

// Builds the document and its summary as JSON values, holding all rows at once; the import run
// streams through write_multi_identity_track instead.
Artifact _build_multi_identity_artifact(const std::string& project_ident, const std::string& video_ident,
                                        const std::string& tool_id, const std::string& import_format, double fps,
                                        const std::string& selected_identity_id,
                                        const std::vector<IdentityRow>& imported_rows,
                                        const IdentityCounts& identity_counts) {
  std::vector<std::string> ids;
  for (const auto& [id, n] : identity_counts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::map<std::string, std::vector<IdentityRow>> by_id;
  for (const auto& r : imported_rows) by_id[r.identity_id].push_back(r);
  Value identities = Value::array();
  Value primary = Value::array();
  for (const auto& id : ids) {
    Value rows = _build_identity_track_rows(by_id[id], tool_id, import_format, fps, id, identity_counts);
    // Copied before the next line moves rows into the identities list. An id that is not among the
    // counts leaves the primary track an empty array.
    if (id == selected_identity_id) primary = rows;
    identities.push_back({{"identityId", id}, {"track_data", std::move(rows)}});
  }
  Artifact out;
  out.document = Value::object();
  out.document["format"] = "zorvela-track-v1-multi";
  out.document["recordingId"] = video_ident;
  out.document["experimentId"] = project_ident;
  out.document["relativePath"] = track_paths::relative_track_text(project_ident, video_ident);
  out.document["createdAt"] = fb::_utc_now_iso();
  out.document["sourceToolId"] = tool_id;
  out.document["importFormat"] = import_format;
  out.document["selectionStrategy"] = "max_rows_then_first_identity";
  out.document["primaryIdentityId"] = selected_identity_id;
  // Read before primary is moved into the document, because the summary needs the size afterwards.
  const auto frame_count = static_cast<std::int64_t>(primary.size());
  out.document["track_data"] = std::move(primary);
  out.document["identities"] = std::move(identities);
  Value lengths = Value::object();
  for (const auto& [id, n] : identity_counts) lengths[id] = n;
  out.summary = Value::object();
  out.summary["frame_count"] = frame_count;
  out.summary["identity_count"] = static_cast<std::int64_t>(identity_counts.size());
  out.summary["selected_identity_id"] = selected_identity_id;
  out.summary["selected_identity_length"] = frame_count;
  out.summary["identity_lengths"] = std::move(lengths);
  out.summary["selection_strategy"] = "max_rows_then_first_identity";
  out.summary["fps_assumed"] = fps;
  out.summary["artifact_format"] = "zorvela-track-v1-multi";
  return out;
}

// Runs the whole import and returns the tool's id. Failures pass to the caller as exceptions;
// nothing is caught here, so the steps after the failing one do not run.
std::string run_external_identity_import(const IdentityImportArgs& args) {
  const Value& task = args.task_data;
  // Taken before the intake, so the time span in the telemetry also covers finding the file.
  const std::string started_at = fb::_utc_now_iso();
  const pib::ImportIntake in = pib::take_import(task, get_selected_identity_import_tool(task), "identity",
                                                &_resolve_import_path, args.v2_root, args.status_file);

  IdentityParse parsed = _parse_identity_rows(in.source_path);
  // Throws when no usable row was parsed, which is before the track file is written.
  const PrimaryIdentity primary = _select_primary_identity(parsed.rows);
  const double fps = _probe_video_fps(in.video_path);
  // Refers into parsed.metadata, which therefore must not change until the last use of
  // format_value. The track rows need text, so a value that is not a string is written as its
  // JSON, null as "null", while the records below keep the value itself.
  const Value& format_value = member(parsed.metadata, "import_format");
  const std::string import_format =
      format_value.is_string() ? format_value.get<std::string>() : json::dumps(format_value);
  // Written row by row through the track publisher: an hour of ten fish
  // would not fit in memory as one document.
  Value summary;
  track_paths::write_track_file_pieces(in.track_path, [&](const fs::AtomicPieceSink& sink) {
    PieceStream pieces(sink);
    std::ostream out(&pieces);
    // A failed piece is rethrown, never left as a stream state: a short
    // document must not be published.
    out.exceptions(std::ios::badbit | std::ios::failbit);
    // Takes all the parsed rows rather than primary.rows, as the document lists each identity.
    // summary is set inside this callback and can be read only after the publisher has returned.
    summary = write_multi_identity_track(out, in.project_ident, in.video_ident, in.tool_id, import_format, fps,
                                         primary.identity_id, parsed.rows, primary.counts, fb::_utc_now_iso());
    // Sends what is left below the piece size; a document shorter than 64 KiB goes out entirely
    // here.
    pieces.flush_pieces();
  });

  // Built once and used in both the manifest and the status file, so the two report the same
  // figures.
  Value block = Value::object();
  block["tool_id"] = in.tool_id;
  block["source_path"] = in.source_path.string();
  block["import_format"] = format_value;
  block["selected_identity_id"] = summary.at("selected_identity_id");
  block["selected_identity_length"] = summary.at("selected_identity_length");
  block["identity_count"] = summary.at("identity_count");
  block["identity_lengths"] = summary.at("identity_lengths");
  block["selection_strategy"] = summary.at("selection_strategy");
  block["frame_count"] = summary.at("frame_count");
  block["fps_assumed"] = summary.at("fps_assumed");
  block["artifact_format"] = summary.at("artifact_format");

  auto task_json = [&](const char* key) { return fb::_safe_json_loads(member(task, key)); };
  const auto profile = fb::_normalize_text(member(task, "tracker_profile_id"));
  Value manifest = Value::object();
  manifest["analysis_kind"] = "track_video_file";
  manifest["created_at"] = fb::_utc_now_iso();
  manifest["engine"] = in.tool_id;
  manifest["engine_contract_version"] = "1.0.0";
  manifest["project_id"] = in.project_ident;
  manifest["video_id"] = in.video_ident;
  manifest["tracker_profile_id"] = profile ? Value(*profile) : Value(nullptr);
  manifest["source_video"] = fb::_file_metadata(in.video_path);
  // Each manifest key is read from the task field of the same name plus "_json":
  // external_tool_plan comes from external_tool_plan_json, the field the tool choice was made
  // from.
  for (const char* key :
       {"external_tool_config", "external_tool_plan", "external_identity_run_request",
        "external_identity_benchmark_request", "body_state_enrichment_runtime", "body_state_enrichment_run_request",
        "body_state_enrichment_benchmark_request", "body_state_enrichment_benchmark_execution_request"})
    manifest[key] = task_json((std::string(key) + "_json").c_str());
  manifest["artifacts"] = {{"track_artifact_path", in.track_path.string()},
                           {"identity_import_source_path", in.source_path.string()}};
  manifest["external_identity_import"] = block;

  // Taken once the track is written, so the time spent on the records below is not included.
  const std::string finished_at = fb::_utc_now_iso();
  body_state_telemetry::TelemetryArgs targs;
  targs.execution_mode = "external_identity_import";
  targs.executor_tool_id = in.tool_id;
  targs.status = "completed";
  targs.started_at = started_at;
  targs.finished_at = finished_at;
  targs.import_source_path = in.source_path.string();
  targs.track_artifact_path = in.track_path.string();
  Value detail = {{"importFormat", format_value},
                  {"selectedIdentityId", summary.at("selected_identity_id")},
                  {"selectedIdentityLength", summary.at("selected_identity_length")},
                  {"identityCount", summary.at("identity_count")}};
  // The telemetry gets detail as it stands now; artifactFormat is added further down and appears
  // only in the detail passed to the ledger entry.
  targs.detail = detail;
  const Value telemetry = body_state_telemetry::build_body_state_telemetry(task, targs);
  // The full manifest is passed only in this call; the ledger step after it brings just its own
  // entry and the same path.
  body_state_telemetry::upsert_body_state_telemetry_manifest(args.analysis_manifest_path, task, telemetry, manifest);
  detail["artifactFormat"] = summary.at("artifact_format");
  const Value entry = identity_bench_ledger::build_external_identity_benchmark_result_entry(task, telemetry, "imported",
                                                                                            in.tool_id, true, detail);
  identity_bench_ledger::upsert_identity_bench_ledger_manifest(args.analysis_manifest_path, task, entry);

  const Value& selected = summary.at("selected_identity_id");
  // Written last, so "completed" appears only after the track, the telemetry and the ledger steps
  // have returned without an exception.
  fb::write_status(args.status_file,
                   {{"status", "completed"},
                    {"video_id", in.video_ident},
                    {"engine", in.tool_id},
                    {"frames", summary.at("frame_count")},
                    {"message", "Imported " + json::dumps(summary.at("identity_count")) + " identities from " +
                                    in.tool_id + "; primary track " + selected.get<std::string>()},
                    {"external_identity_import", block}});
  return in.tool_id;
}

}  // namespace zorvela::identity_import_bridge
