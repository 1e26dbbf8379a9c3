#include "commands/track_file_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/float_repr.h"
#include "base/identity_corrections.h"
#include "base/path_id.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "base/track_reader.h"
#include "base/utf8.h"
#include "command_support.h"
#include "local_store/data_files.h"
#include "module_run.h"
#include "records/project.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

bool is_track_file_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  bool only_dots = true;
  for (char c : id) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
    only_dots = only_dots && c == '.';
  }
  return !only_dots;
}

namespace {

constexpr std::string_view kVariantMarker = "__tracker__";

void require_track_id(std::string_view name, const std::string& id) {
  if (!is_track_file_id(id)) throw CommandError(std::string(name) + " contains unsafe characters.");
}

// The project and video ids name the track files: one plain component each.
void require_track_ids(const std::string& project_id, const std::string& video_id) {
  try {
    require_safe_path_component(project_id, "project id");
    require_safe_path_component(video_id, "video id");
  } catch (const std::invalid_argument& e) {
    throw CommandError(e.what());
  }
}

stdfs::path track_folder(const std::string& project_id) {
  return track_paths::project_folder(runtime::resolve_runtime_root(), project_id);
}

std::string path_text(const stdfs::path& p) { return text::decode_replace(p.string()); }

json::Value get_tracking_data(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  require_track_ids(project_id, video_id);
  const stdfs::path root = runtime::resolve_runtime_root();
  stdfs::path track = track_paths::track_file(root, project_id, video_id);
  json::Value manifest = nullptr;
  try {
    manifest =
        json::loads(records::read_text_file(track_paths::analysis_manifest(root, project_id, video_id).string()));
  } catch (const std::exception&) {
    // A missing or unreadable manifest is no error here: the reply says null.
  }
  json::Value out = json::Value::object();
  out["video_id"] = video_id;
  out["project_id"] = project_id;
  out["frames"] = track_file_frames(track);
  out["file_path"] = path_text(track);
  out["analysis_manifest"] = std::move(manifest);
  return out;
}

// A run of frames of a track through its index: its rows of those frames,
// with the track's summary when no first frame is given (the first read of a
// review, from frame 0), column by column (one entry a row): frame,
// identity (index into the summary's identities), x and y (null for a row
// without a position), flags (by kRowFlagNames' bits), headX, headY, tailX,
// tailY (null where the row has none). Answered as text written straight
// from the rows, the summary as the index keeps it: the review asks for runs
// while it plays, and the summary's problems are most of the first answer.
json::Value track_run(Call& call, const std::string& file_path, std::optional<std::int64_t> from, std::int64_t count) {
  const std::int64_t first = from.value_or(0);
  if (count < 0 || count > kMaxTrackRunFrames)
    throw CommandError("Invalid track read request: frameCount must be 0 to " + std::to_string(kMaxTrackRunFrames));
  try {
    const auto track = track_reader::Track::open(file_path);
    const auto rows = track.rows(first, count);
    std::string text = "{";
    if (!from) {
      text += "\"summary\":";
      text += track.summary_text();
      text += ',';
    }
    text += "\"frameNum\":" + std::to_string(first) + ",\"frameCount\":" + std::to_string(count) + ",\"rows\":{";
    // As the answer's form writes numbers: Python's repr, null when not finite.
    auto number = [&](bool has, double v) {
      if (has && std::isfinite(v)) json::append_python_float_repr(text, v);
      else text += "null";
    };
    auto column = [&](const char* name, auto&& value) {
      if (text.back() != '{') text += ',';
      text += '"';
      text += name;
      text += "\":[";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) text += ',';
        value(rows[i]);
      }
      text += ']';
    };
    using track_reader::Row;
    column("frame", [&](const Row& r) { text += std::to_string(r.frame); });
    column("identity", [&](const Row& r) { text += std::to_string(r.identity); });
    column("x", [&](const Row& r) { number(r.placed, r.x); });
    column("y", [&](const Row& r) { number(r.placed, r.y); });
    column("flags", [&](const Row& r) { text += std::to_string(r.flags); });
    column("headX", [&](const Row& r) { number(r.head_x.has_value(), r.head_x.value_or(0)); });
    column("headY", [&](const Row& r) { number(r.head_y.has_value(), r.head_y.value_or(0)); });
    column("tailX", [&](const Row& r) { number(r.tail_x.has_value(), r.tail_x.value_or(0)); });
    column("tailY", [&](const Row& r) { number(r.tail_y.has_value(), r.tail_y.value_or(0)); });
    text += "}}";
    call.answer_text = std::move(text);
    return nullptr;
  } catch (const track_reader::TrackReadError& e) {
    throw CommandError(std::string("Failed to read file: ") + e.what());
  }
}

json::Value read_tracking_file(Call& call) {
  auto file_path = call.args.required<Text>("filePath");
  // A run of frames instead of the whole text, for a review of any length.
  auto first = call.args.optional<std::int64_t>("frameNum");
  auto count = call.args.optional<std::int64_t>("frameCount");
  // Only track files are read for the page: the tracks folder of the runtime.
  stdfs::path root = track_paths::tracks_root(runtime::resolve_runtime_root());
  if (!is_within(root, file_path)) throw CommandError("Failed to read file: the path is outside the tracks folder");
  if (first || count) return track_run(call, file_path, first, count.value_or(0));
  try {
    return records::read_text_file(file_path);
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to read file: ") + e.what());
  }
}

// A track of the tracks folder, opened through its index for the review's
// identity corrections; `what` begins every refusal.
track_reader::Track open_review_track(const std::string& file_path, const std::string& what) {
  stdfs::path root = track_paths::tracks_root(runtime::resolve_runtime_root());
  if (!is_within(root, file_path)) throw CommandError(what + "the path is outside the tracks folder");
  try {
    return track_reader::Track::open(file_path);
  } catch (const track_reader::TrackReadError& e) {
    throw CommandError(what + e.what());
  }
}

json::Value corrections_reply(const track_reader::Track& track, const std::string& file_path, const std::string& what) {
  namespace ic = identity_corrections;
  std::optional<json::Value> ledger;
  try {
    ledger = ic::read_ledger(file_path);
  } catch (const std::exception& e) {
    throw CommandError(what + e.what());
  }
  const auto& ids = track.summary().identities;
  json::Value out = json::Value::object();
  out["ledgerPath"] = path_text(ic::ledger_path(file_path));
  const auto earlier = ledger ? ic::earlier_track_ledger(file_path, *ledger) : std::nullopt;
  out["corrections"] =
      ledger && !earlier ? ic::corrections_json(ic::resolve(track, *ledger), ids) : json::Value::array();
  if (earlier) out["message"] = text::decode_replace(*earlier);
  return out;
}

// The approved identity corrections of a track's ledger, each with the
// frames of the tracklet it moves: the review applies them to its rows.
json::Value read_identity_corrections(Call& call) {
  const auto file_path = call.args.required<Text>("filePath");
  const std::string what = "Cannot read the identity corrections: ";
  const auto track = open_review_track(file_path, what);
  return corrections_reply(track, file_path, what);
}

// One correction made in the review: the tracklet of `identityId` that holds
// `frameNum`, with those joined to it across one-frame gaps, is shown as
// `targetIdentityId` from now on, approved reassigns in the track's ledger. When another animal is shown as the target
// at that frame the two trade places: its tracklet takes the name the first one was shown under, in the same write, so
// a swap is one correction and neither animal loses its point. Every refusal leaves the ledger as it was.
json::Value save_identity_correction(Call& call) {
  namespace ic = identity_corrections;
  const auto file_path = call.args.required<Text>("filePath");
  const auto identity = call.args.required<Text>("identityId");
  const auto target = call.args.required<Text>("targetIdentityId");
  const auto frame = call.args.required<std::int64_t>("frameNum");
  const std::string what = "Cannot save the identity correction: ";
  const auto track = open_review_track(file_path, what);
  const auto& summary = track.summary();
  const auto& ids = summary.identities;
  if (ids.size() < 2) throw CommandError(what + "the track holds one animal");
  auto index_of = [&](const std::string& id) -> std::uint32_t {
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) throw CommandError(what + "the track has no identity " + id);
    return static_cast<std::uint32_t>(it - ids.begin());
  };
  const std::uint32_t source = index_of(identity);
  index_of(target);
  if (frame < 0 || frame >= summary.frames)
    throw CommandError(what + "frame " + std::to_string(frame) + " is outside the track (frames 0 to " +
                       std::to_string(summary.frames - 1) + ")");
  const auto here = ic::runs_at(track, frame);
  const auto& run = here.at(source);
  if (run.empty()) throw CommandError(what + identity + " has no position at frame " + std::to_string(frame));
  std::vector<ic::Correction> moved;
  try {
    moved = ic::applicable(track, file_path);
  } catch (const std::exception& e) {
    throw CommandError(what + e.what());
  }
  // Shown as the target already: nothing to move (back to its own identity
  // only undoes a correction of that tracklet).
  const ic::Overlay now = ic::overlay(moved, ids);
  auto shown_as = [&](std::uint32_t k) -> const std::string& { return now.names.at(now.identity_of(k, frame)); };
  const std::string shown = shown_as(source);
  if (shown == target) throw CommandError(what + identity + " is already " + target);
  std::vector<ic::Reassign> moves;
  for (const auto& t : run) moves.push_back({t, target});
  // The animal shown as the target at the frame, the one drawn there: a row
  // moved to it before its own.
  const std::vector<ic::Tracklet>* other = nullptr;
  for (std::uint32_t k = 0; k < here.size(); ++k) {
    if (k == source || here[k].empty() || shown_as(k) != target) continue;
    if (!other || ids[k] != target) other = &here[k];
  }
  if (other) {
    // The two trade the frames both runs span; where one runs on alone, its
    // frames stay as they are (they may be another animal's).
    const std::int64_t first = std::max(run.front().first, other->front().first);
    const std::int64_t last = std::min(run.back().last, other->back().last);
    const bool part = first != run.front().first || last != run.back().last || first != other->front().first ||
                      last != other->back().last;
    moves.clear();
    for (const auto& [ts, to] : {std::pair{&run, target}, std::pair{other, shown}})
      for (const auto& t : *ts) {
        ic::Reassign m{t, to, part};
        m.tracklet.first = std::max(t.first, first);
        m.tracklet.last = std::min(t.last, last);
        if (m.tracklet.first <= m.tracklet.last) moves.push_back(std::move(m));
      }
  }
  std::vector<json::Value> ops;
  try {
    // A ledger made on an earlier track is kept aside; this track's own starts anew.
    if (auto ledger = ic::read_ledger(file_path); ledger && ic::earlier_track_ledger(file_path, *ledger))
      ic::set_aside_ledger(file_path);
    ops = ic::save_reassigns(file_path, ids, moves, frame, summary.base);
  } catch (const std::exception& e) {
    throw CommandError(what + e.what());
  }
  json::Value out = corrections_reply(track, file_path, what);
  out["operation"] = ops.front();
  out["operations"] = json::Value::array();
  for (auto& op : ops) out["operations"].push_back(std::move(op));
  return out;
}

// Where the corrected copy of a track is kept: a folder of the project's
// tracks that no listing of tracks reads.
stdfs::path corrected_track_path(const stdfs::path& track) {
  return track.parent_path() / "identity-corrected" / track.filename();
}

// The track the behaviour engine and the analysers are to read: with
// identity corrections in its ledger that move rows, its corrected copy, as
// the identity audit applies a ledger (made again whenever the track or the
// ledger is newer), else the track itself. `corrections` says how many
// moves the copy holds.
json::Value identity_corrected_track(Call& call) {
  namespace ic = identity_corrections;
  const auto file_path = call.args.required<Text>("filePath");
  const std::string what = "Cannot apply the identity corrections: ";
  stdfs::path root = track_paths::tracks_root(runtime::resolve_runtime_root());
  if (!is_within(root, file_path)) throw CommandError(what + "the path is outside the tracks folder");
  json::Value out = json::Value::object();
  out["filePath"] = file_path;
  out["corrections"] = 0;
  // A track the review cannot open has no corrections of the review: the
  // engine reads it as it is, and says itself what it makes of it.
  std::optional<track_reader::Track> track;
  try {
    track.emplace(track_reader::Track::open(file_path));
  } catch (const track_reader::TrackReadError&) {
    return out;
  }
  std::vector<ic::Correction> applied;
  try {
    applied = ic::applicable(*track, file_path);
  } catch (const std::exception& e) {
    throw CommandError(what + e.what());
  }
  const std::size_t count = ic::overlay(applied, track->summary().identities).moves();
  out["corrections"] = count;
  if (count == 0) return out;
  const stdfs::path ledger = ic::ledger_path(file_path), copy = corrected_track_path(file_path);
  std::error_code ec;
  const auto made = stdfs::last_write_time(copy, ec);
  const bool current =
      !ec && made >= stdfs::last_write_time(file_path, ec) && !ec && made >= stdfs::last_write_time(ledger, ec) && !ec;
  if (!current) {
    ModuleRun run;
    try {
      run = run_analysis_module("pipeline_shell", {"identity-apply-corrections", "--track", file_path, "--ledger",
                                                   ledger.string(), "--output-track", copy.string()});
    } catch (const std::exception& e) {
      throw CommandError(what + e.what());
    }
    if (run.exit_code != 0) throw CommandError(what + lossy_trimmed(run.err + run.out));
  }
  out["filePath"] = path_text(copy);
  out["ledgerPath"] = path_text(ledger);
  return out;
}

// A track just put in place of another by a command: the earlier track's
// identity corrections are kept aside, not applied to this one.
void set_aside_corrections(const stdfs::path& track) {
  try {
    identity_corrections::set_aside_ledger(track);
  } catch (const std::exception& e) {
    throw CommandError(path_text(track) + " is saved, but " + text::decode_replace(e.what()));
  }
}

json::Value write_tracking_artifact(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto video_id = call.args.required<std::string>("videoId");
  auto content = call.args.required<std::string>("content");
  if (content.size() > kMaxTrackArtifactBytes)
    throw CommandError("content too large (max " + std::to_string(kMaxTrackArtifactBytes) + " bytes)");
  require_track_id("projectId", project_id);
  require_track_id("videoId", video_id);
  stdfs::path path = track_paths::track_file_at(track_folder(project_id), video_id);
  store::write_file_atomic(path, content);
  set_aside_corrections(path);
  return path.string();
}

json::Value delete_tracking_data(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  call.args.required<std::string>("groupId");
  auto video_id = call.args.required<std::string>("videoId");
  require_track_id("projectId", project_id);
  require_track_id("videoId", video_id);
  stdfs::path folder = track_folder(project_id);
  auto remove_if_present = [](const stdfs::path& p, const char* prefix) {
    std::error_code ec;
    if (!stdfs::exists(stdfs::symlink_status(p, ec))) return;
    if (!stdfs::remove(p, ec) && ec) throw CommandError(prefix + store::os_text(ec));
  };
  remove_if_present(track_paths::track_file_at(folder, video_id), "Failed to delete file: ");
  remove_if_present(track_paths::analysis_manifest_at(folder, video_id), "Failed to delete analysis manifest: ");
  std::error_code ec;
  stdfs::remove(track_reader::index_path(track_paths::track_file_at(folder, video_id)), ec);
  stdfs::remove(identity_corrections::ledger_path(track_paths::track_file_at(folder, video_id)), ec);
  const stdfs::path corrected = corrected_track_path(track_paths::track_file_at(folder, video_id));
  stdfs::remove(corrected, ec);
  stdfs::remove(track_reader::index_path(corrected), ec);
  return nullptr;
}

json::Value promote_tracking_variant(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  auto base = tracking_variant_base(video_id);
  if (!base) return video_id;
  require_track_ids(project_id, video_id);
  stdfs::path folder = track_folder(project_id);
  stdfs::path variant_track = track_paths::track_file_at(folder, video_id);
  stdfs::path variant_manifest = track_paths::analysis_manifest_at(folder, video_id);
  std::error_code ec;
  if (!stdfs::exists(variant_track, ec))
    throw CommandError("Tracking variant file not found: " + path_text(variant_track));
  stdfs::create_directories(folder, ec);
  if (ec) throw CommandError("Failed to prepare tracks directory: " + store::os_text(ec));
  const stdfs::path base_track = track_paths::track_file_at(folder, *base);
  try {
    store::copy_file_atomic(variant_track, base_track);
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to promote track variant: ") + e.what());
  }
  set_aside_corrections(base_track);
  if (stdfs::exists(variant_manifest, ec)) {
    try {
      store::copy_file_atomic(variant_manifest, track_paths::analysis_manifest_at(folder, *base));
    } catch (const std::exception& e) {
      throw CommandError(std::string("Failed to promote analysis manifest: ") + e.what());
    }
  }
  return *base;
}

}  // namespace

std::optional<std::string> tracking_variant_base(const std::string& video_id) {
  auto at = video_id.rfind(kVariantMarker);
  if (at == std::string::npos || at == 0 || at + kVariantMarker.size() == video_id.size()) return std::nullopt;
  return video_id.substr(0, at);
}

std::uint64_t track_file_frames(const stdfs::path& track_file) {
  // The track's index keeps its count: the first frame of a review does not
  // read the whole file.
  if (auto lines = track_reader::indexed_line_count(track_file)) return *lines * 10;
  // Counted in pieces: a long session's track is far larger than the text
  // this needs to hold. A sequence cut at a piece's end waits for the next.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(track_file.c_str(), "rb"), &std::fclose);
  if (!file) return 0;
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t carry = 0;
  std::uint64_t lines = 0;
  bool any = false;
  char last = '\n';
  while (true) {
    const std::size_t got = std::fread(buffer.data() + carry, 1, buffer.size() - carry, file.get());
    if (got == 0) {
      if (std::ferror(file.get()) || carry != 0) return 0;
      break;
    }
    any = true;
    const std::size_t total = carry + got;
    std::size_t whole = total;
    for (std::size_t back = 0; back < 3 && back < total; ++back) {
      const auto c = static_cast<unsigned char>(buffer[total - 1 - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (back + 1 < need) whole = total - 1 - back;
      break;
    }
    const std::string_view text(buffer.data(), whole);
    if (!utf8::valid(text)) return 0;
    for (char c : text) lines += c == '\n';
    if (whole > 0) last = text.back();
    carry = total - whole;
    std::memmove(buffer.data(), buffer.data() + whole, carry);
  }
  if (!any) return 0;
  if (last != '\n') ++lines;
  return lines * 10;
}

void register_track_file_commands(CommandTable& table) {
  table.set_handler("local_get_tracking_data", get_tracking_data);
  table.set_handler("local_read_tracking_file", read_tracking_file);
  table.set_handler("local_read_identity_corrections", read_identity_corrections);
  table.set_handler("local_save_identity_correction", save_identity_correction);
  table.set_handler("local_identity_corrected_track", identity_corrected_track);
  table.set_handler("local_write_tracking_artifact", write_tracking_artifact);
  table.set_handler("local_delete_tracking_data", delete_tracking_data);
  table.set_handler("local_promote_tracking_variant", promote_tracking_variant);
}

}  // namespace zorvela::commands
