#include "identity_import_bridge/identity_import.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_set>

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

const std::set<std::string> SUPPORTED_IDENTITY_IMPORT_TOOLS = {"idtrackerai", "dreem", "trex"};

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
    if (tool && SUPPORTED_IDENTITY_IMPORT_TOOLS.count(*tool)) return tool;
  }
  return std::nullopt;
}

std::vector<sfs::path> _candidate_import_paths(const sfs::path& video_path, const std::string& tool_id,
                                               const Value& settings) {
  std::vector<sfs::path> out;
  if (settings.is_object() && !settings.empty()) {
    if (auto p = tv::normalize_text(member(settings, "importPath"))) out.emplace_back(*p);
    if (auto p = tv::normalize_text(member(settings, "outputRootDir"))) out.emplace_back(*p);
  }
  const sfs::path folder = video_path.parent_path();
  out.push_back(folder);
  out.push_back(folder / "analysis");
  out.push_back(folder / "exports");
  out.push_back(folder / tool_id);
  return out;
}

namespace {

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

sfs::path _resolve_import_path(const sfs::path& video_path, const std::string& tool_id, const Value& settings) {
  const std::string stem = fb::video_stem(video_path);
  const std::string lowered = text::py_lower(stem);
  std::unordered_set<std::string> seen;
  for (const auto& candidate : _candidate_import_paths(video_path, tool_id, settings)) {
    std::error_code ec;
    std::string key = candidate.string();
    if (sfs::exists(candidate, ec)) {
      const auto canonical = sfs::canonical(candidate, ec);
      if (!ec) key = canonical.string();
    }
    if (!seen.insert(key).second) continue;
    if (sfs::is_regular_file(candidate, ec)) return candidate;
    if (!sfs::is_directory(candidate, ec)) continue;
    std::vector<sfs::path> entries = pib::folder_entries(candidate);
    std::sort(entries.begin(), entries.end(), pib::path_less);
    if (tool_id == "trex")
      for (const auto& e : entries)
        if (pib::name_matches(e.filename().string(), "*_fish*.npz")) return candidate;
    std::vector<std::string> exact;
    for (const char* ext : {".csv", ".json", ".npy", ".npz"}) exact.push_back(stem + ext);
    for (const char* ext : {".csv", ".json", ".npy", ".npz"}) exact.push_back(stem + "_" + tool_id + ext);
    for (const char* ext : {".csv", ".json", ".npy", ".npz"}) exact.push_back(stem + ".identities" + ext);
    if (tool_id == "idtrackerai") exact.insert(exact.end(), {"trajectories.npy", "trajectories_wo_gaps.npy", "trajectories.npz"});
    for (const auto& pattern : exact)
      for (const auto& e : entries)
        if (pib::name_matches(e.filename().string(), pattern)) return e;
    std::vector<sfs::path> listed;
    for (const char* pattern : {"*.csv", "*.json", "*.npy", "*.npz"}) {
      auto more = pib::tree_matches(candidate, pattern);
      listed.insert(listed.end(), more.begin(), more.end());
    }
    auto stem_of = [](const sfs::path& p) { return text::py_lower(fb::video_stem(p.filename())); };
    // A stem that is the video's, or continues it after a separator, wins over
    // one that merely contains it (trial10_tracks must not win for trial1).
    for (const auto& e : listed) {
      const std::string s = stem_of(e);
      if (s.compare(0, lowered.size(), lowered) == 0 && (s.size() == lowered.size() || !alnum(s[lowered.size()])))
        return e;
    }
    for (const auto& e : listed) {
      const std::string s = stem_of(e);
      if (s.find(lowered) != std::string::npos || (tool_id == "idtrackerai" && s.find("trajector") != std::string::npos))
        return e;
      if (tool_id == "trex" && s.find("_fish") != std::string::npos) return e.parent_path();
    }
  }
  std::string message = "Could not resolve imported identity file for " + tool_id + ". ";
  std::optional<std::string> configured;
  if (settings.is_object() && !settings.empty()) configured = tv::normalize_text(member(settings, "importPath"));
  if (configured)
    message += "Checked configured path " + pyrepr::repr_str(*configured) + " and common video-adjacent CSV/JSON locations.";
  else
    message += "Set an import path in project tool settings or place an exported identity file near the video.";
  throw std::runtime_error(message);
}

PrimaryIdentity _select_primary_identity(const std::vector<IdentityRow>& rows) {
  if (rows.empty()) throw std::runtime_error("Imported identity file did not contain any usable identity rows.");
  PrimaryIdentity out;
  std::map<std::string, std::size_t> slot;
  for (const auto& r : rows) {
    auto [it, added] = slot.emplace(r.identity_id, out.counts.size());
    if (added) out.counts.emplace_back(r.identity_id, 0);
    ++out.counts[it->second].second;
  }
  std::vector<std::pair<std::string, std::int64_t>> order = out.counts;
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  out.identity_id = order.front().first;
  for (const auto& r : rows)
    if (r.identity_id == out.identity_id) out.rows.push_back(r);
  return out;
}

namespace {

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

Value track_row(const IdentityRow* r, std::int64_t rank, std::int64_t length, std::int64_t count,
                const std::string& tool_id, const std::string& import_format, double fps, const std::string& identity_id) {
  const double x = round_half_even(r->x, 4), y = round_half_even(r->y, 4);
    Value row = Value::object();
    row["num"] = r->frame_num;
    row["time"] = round_half_even(static_cast<double>(std::max<std::int64_t>(r->frame_num - 1, 0)) / fps, 6);
    row["x"] = x;
    row["y"] = y;
    row["x_zone"] = 0;
    row["y_zone"] = 0;
    row["z_score"] = 0;
    row["area"] = 0;
    row["poza"] = "identity_track";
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
    row["identity_track_count_estimate"] = count;
    row["identity_import_format"] = import_format;
    return row;
}

json::WriteOptions document_form() { return json::indented(2, false); }

// A value as it sits at the given depth of the indented document.
std::string nested(const Value& v, int depth) {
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
    if (rank) out << ",\n";
    out << pad << nested(track_row(r, ++rank, length, count, tool_id, import_format, fps, identity_id), depth + 1);
  }
  out << "\n" << std::string(static_cast<std::size_t>(2 * depth), ' ') << "]";
}

}  // namespace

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
  explicit PieceStream(const fs::AtomicPieceSink& sink) : sink_(sink) { buffer_.reserve(kPiece); }
  void flush_pieces() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    buffer_.push_back(traits_type::to_char_type(c));
    if (buffer_.size() >= kPiece) flush_pieces();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    buffer_.append(s, static_cast<std::size_t>(n));
    if (buffer_.size() >= kPiece) flush_pieces();
    return n;
  }

 private:
  static constexpr std::size_t kPiece = 1 << 16;
  const fs::AtomicPieceSink& sink_;
  std::string buffer_;
};

}  // namespace

Value write_multi_identity_track(std::ostream& out, const std::string& project_ident, const std::string& video_ident,
                                 const std::string& tool_id, const std::string& import_format, double fps,
                                 const std::string& selected_identity_id, const std::vector<IdentityRow>& imported_rows,
                                 const IdentityCounts& identity_counts, const std::string& created_at) {
  std::vector<std::string> ids;
  for (const auto& [id, n] : identity_counts) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::map<std::string, std::vector<IdentityRow>> by_id;
  for (const auto& r : imported_rows) by_id[r.identity_id].push_back(r);
  const auto count = static_cast<std::int64_t>(identity_counts.size());
  auto field = [&](const char* key, const Value& v) { out << "  " << json::dumps(Value(key), document_form()) << ": " << nested(v, 1) << ",\n"; };
  out << "{\n";
  field("format", "zorvela-track-v1-multi");
  field("recordingId", video_ident);
  field("experimentId", project_ident);
  field("relativePath", project_ident + "/" + video_ident + ".track");
  field("createdAt", created_at);
  field("sourceToolId", tool_id);
  field("importFormat", import_format);
  field("selectionStrategy", "max_rows_then_first_identity");
  field("primaryIdentityId", selected_identity_id);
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
      out << "    {\n      \"identityId\": " << json::dumps(Value(ids[i]), document_form()) << ",\n      \"track_data\": ";
      write_rows(out, by_id[ids[i]], 3, tool_id, import_format, fps, ids[i], count);
      out << "\n    }";
    }
    out << "\n  ]";
  }
  out << "\n}";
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
    if (id == selected_identity_id) primary = rows;
    identities.push_back({{"identityId", id}, {"track_data", std::move(rows)}});
  }
  Artifact out;
  out.document = Value::object();
  out.document["format"] = "zorvela-track-v1-multi";
  out.document["recordingId"] = video_ident;
  out.document["experimentId"] = project_ident;
  out.document["relativePath"] = project_ident + "/" + video_ident + ".track";
  out.document["createdAt"] = fb::_utc_now_iso();
  out.document["sourceToolId"] = tool_id;
  out.document["importFormat"] = import_format;
  out.document["selectionStrategy"] = "max_rows_then_first_identity";
  out.document["primaryIdentityId"] = selected_identity_id;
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

std::string run_external_identity_import(const IdentityImportArgs& args) {
  const Value& task = args.task_data;
  const std::string started_at = fb::_utc_now_iso();
  const auto tool = get_selected_identity_import_tool(task);
  if (!tool) throw std::runtime_error("No supported identity import lane is selected.");
  const std::string& tool_id = *tool;
  const auto video_text = fb::_normalize_text(member(task, "video_path"));
  const std::string video_ident = fb::_normalize_text(member(task, "video_ident")).value_or("unknown");
  const std::string project_ident = fb::_normalize_text(member(task, "project_ident")).value_or("unknown");
  if (!video_text) throw std::runtime_error("task_data.video_path is required for identity import.");
  const sfs::path video_path(*video_text);
  std::error_code ec;
  if (!sfs::exists(video_path, ec)) throw std::runtime_error("Video file not found for identity import: " + video_path.string());
  const Value settings = fb::_find_tool_settings(task, tool_id);
  const sfs::path import_path = _resolve_import_path(video_path, tool_id, settings);
  // The ids become a folder and a file name under the v2 root.
  require_safe_path_component(project_ident, "project_ident");
  require_safe_path_component(video_ident, "video_ident");
  const sfs::path track_file = track_paths::track_file(args.v2_root, project_ident, video_ident);

  fb::write_status(args.status_file, {{"status", "running"},
                                      {"video_id", video_ident},
                                      {"engine", tool_id},
                                      {"frames", 0},
                                      {"message", "Importing " + tool_id + " identity output from " +
                                                      import_path.filename().string() + "..."}});

  IdentityParse parsed = _parse_identity_rows(import_path);
  const PrimaryIdentity primary = _select_primary_identity(parsed.rows);
  const double fps = _probe_video_fps(video_path);
  const Value& format_value = member(parsed.metadata, "import_format");
  const std::string import_format = format_value.is_string() ? format_value.get<std::string>() : json::dumps(format_value);
  // Written row by row through the track publisher: an hour of ten fish
  // would not fit in memory as one document.
  Value summary;
  track_paths::write_track_file_pieces(track_file, [&](const fs::AtomicPieceSink& sink) {
    PieceStream pieces(sink);
    std::ostream out(&pieces);
    // A failed piece is rethrown, never left as a stream state: a short
    // document must not be published.
    out.exceptions(std::ios::badbit | std::ios::failbit);
    summary = write_multi_identity_track(out, project_ident, video_ident, tool_id, import_format, fps,
                                         primary.identity_id, parsed.rows, primary.counts, fb::_utc_now_iso());
    pieces.flush_pieces();
  });

  Value block = Value::object();
  block["tool_id"] = tool_id;
  block["source_path"] = import_path.string();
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
  manifest["engine"] = tool_id;
  manifest["engine_contract_version"] = "1.0.0";
  manifest["project_id"] = project_ident;
  manifest["video_id"] = video_ident;
  manifest["tracker_profile_id"] = profile ? Value(*profile) : Value(nullptr);
  manifest["source_video"] = fb::_file_metadata(video_path);
  for (const char* key : {"external_tool_config", "external_tool_plan", "external_identity_run_request",
                          "external_identity_benchmark_request", "body_state_enrichment_runtime",
                          "body_state_enrichment_run_request", "body_state_enrichment_benchmark_request",
                          "body_state_enrichment_benchmark_execution_request"})
    manifest[key] = task_json((std::string(key) + "_json").c_str());
  manifest["artifacts"] = {{"track_artifact_path", track_file.string()}, {"identity_import_source_path", import_path.string()}};
  manifest["external_identity_import"] = block;

  const std::string finished_at = fb::_utc_now_iso();
  body_state_telemetry::TelemetryArgs targs;
  targs.execution_mode = "external_identity_import";
  targs.executor_tool_id = tool_id;
  targs.status = "completed";
  targs.started_at = started_at;
  targs.finished_at = finished_at;
  targs.import_source_path = import_path.string();
  targs.track_artifact_path = track_file.string();
  Value detail = {{"importFormat", format_value},
                  {"selectedIdentityId", summary.at("selected_identity_id")},
                  {"selectedIdentityLength", summary.at("selected_identity_length")},
                  {"identityCount", summary.at("identity_count")}};
  targs.detail = detail;
  const Value telemetry = body_state_telemetry::build_body_state_telemetry(task, targs);
  body_state_telemetry::upsert_body_state_telemetry_manifest(args.analysis_manifest_path, task, telemetry, manifest);
  detail["artifactFormat"] = summary.at("artifact_format");
  const Value entry =
      identity_bench_ledger::build_external_identity_benchmark_result_entry(task, telemetry, "imported", tool_id, true, detail);
  identity_bench_ledger::upsert_identity_bench_ledger_manifest(args.analysis_manifest_path, task, entry);

  const Value& selected = summary.at("selected_identity_id");
  fb::write_status(args.status_file, {{"status", "completed"},
                                      {"video_id", video_ident},
                                      {"engine", tool_id},
                                      {"frames", summary.at("frame_count")},
                                      {"message", "Imported " + json::dumps(summary.at("identity_count")) +
                                                      " identities from " + tool_id + "; primary track " +
                                                      selected.get<std::string>()},
                                      {"external_identity_import", block}});
  return tool_id;
}

}  // namespace zorvela::identity_import_bridge
