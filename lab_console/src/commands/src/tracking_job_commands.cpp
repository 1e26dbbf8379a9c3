#include "commands/tracking_job_commands.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/state.h"
#include "base/path_id.h"
#include "base/text.h"
#include "commands/dispatch.h"
#include "capture_feeds/tracking_jobs.h"
#include "local_store/data_files.h"
#include "records/codec.h"
#include "records/project.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_supervisor/supervisor.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

namespace {

using Text = std::string;
constexpr std::string_view kVariantMarker = "__tracker__";

[[noreturn]] void state_missing(const Call& call, std::string_view field) {
  throw CommandError("state not managed for field `" + std::string(field) + "` on command `" + call.command +
                     "`. You must call `.manage()` before using this command");
}

supervisor::RuntimeSupervisor& supervisor_of(Call& call) {
  if (!call.app || !call.app->state().supervisor) state_missing(call, "supervisor");
  return *call.app->state().supervisor;
}

feeds::CaptureFeedManager& feeds_of(Call& call) {
  if (!call.app || !call.app->state().feeds) state_missing(call, "manager");
  return *call.app->state().feeds;
}

void fail_on(const feeds::Outcome& outcome) {
  if (outcome) throw CommandError(*outcome);
}

template <class T>
T value_or_fail(feeds::Result<T> result) {
  if (auto* error = std::get_if<std::string>(&result)) throw CommandError(*error);
  return std::move(std::get<T>(result));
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

stdfs::path tracks_folder(const std::string& project_id) {
  return runtime::resolve_runtime_root() / "tracks" / project_id;
}

std::string path_text(const stdfs::path& p) { return text::decode_replace(p.string()); }

// ---- Jobs ----

json::Value start_video_tracking(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  auto group_id = call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  auto task = call.args.required<Text>("taskData");
  fail_on(supervisor_of(call).start_video_tracking(project_id, group_id, video_id, task));
  return nullptr;
}

json::Value list_video_tracking_jobs(Call& call) {
  auto& feeds = feeds_of(call);
  auto project_id = call.args.optional<Text>("projectId");
  json::Value out = json::Value::array();
  for (auto& row : value_or_fail(feeds::list_video_tracking_jobs(feeds, project_id))) out.push_back(std::move(row));
  return out;
}

// ---- Track files ----

json::Value get_tracking_data(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  require_track_ids(project_id, video_id);
  stdfs::path folder = tracks_folder(project_id);
  stdfs::path track = folder / (video_id + ".track");
  json::Value manifest = nullptr;
  try {
    manifest = json::loads(records::read_text_file((folder / (video_id + ".analysis.json")).string()));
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

json::Value read_tracking_file(Call& call) {
  auto file_path = call.args.required<Text>("filePath");
  // Only track files are read for the page: the tracks folder of the runtime.
  stdfs::path root = runtime::resolve_runtime_root() / "tracks";
  if (!is_within(root, file_path)) throw CommandError("Failed to read file: the path is outside the tracks folder");
  try {
    return records::read_text_file(file_path);
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to read file: ") + e.what());
  }
}

json::Value promote_tracking_variant(Call& call) {
  auto project_id = call.args.required<Text>("projectId");
  call.args.required<Text>("groupId");
  auto video_id = call.args.required<Text>("videoId");
  auto base = tracking_variant_base(video_id);
  if (!base) return video_id;
  require_track_ids(project_id, video_id);
  stdfs::path folder = tracks_folder(project_id);
  stdfs::path variant_track = folder / (video_id + ".track");
  stdfs::path variant_manifest = folder / (video_id + ".analysis.json");
  std::error_code ec;
  if (!stdfs::exists(variant_track, ec))
    throw CommandError("Tracking variant file not found: " + path_text(variant_track));
  stdfs::create_directories(folder, ec);
  if (ec) throw CommandError("Failed to prepare tracks directory: " + store::os_text(ec));
  try {
    store::copy_file_atomic(variant_track, folder / (*base + ".track"));
  } catch (const std::exception& e) {
    throw CommandError(std::string("Failed to promote track variant: ") + e.what());
  }
  if (stdfs::exists(variant_manifest, ec)) {
    try {
      store::copy_file_atomic(variant_manifest, folder / (*base + ".analysis.json"));
    } catch (const std::exception& e) {
      throw CommandError(std::string("Failed to promote analysis manifest: ") + e.what());
    }
  }
  return *base;
}

// ---- Batches and the snapshot ----

json::Value start_tracking_batch(Call& call) {
  auto& sup = supervisor_of(call);
  auto plan = call.args.required<Text>("planJson");
  return value_or_fail(supervisor::start_tracking_batch(sup, plan));
}

json::Value runtime_snapshot(Call& call) {
  auto& sup = supervisor_of(call);
  auto project_id = call.args.optional<Text>("projectId");
  auto since = call.args.optional<std::uint64_t>("sinceRevision");
  return value_or_fail(supervisor::build_runtime_snapshot(sup, project_id, since));
}

}  // namespace

std::optional<std::string> tracking_variant_base(const std::string& video_id) {
  auto at = video_id.rfind(kVariantMarker);
  if (at == std::string::npos || at == 0 || at + kVariantMarker.size() == video_id.size()) return std::nullopt;
  return video_id.substr(0, at);
}

std::uint64_t track_file_frames(const stdfs::path& track_file) {
  std::string text;
  try {
    text = records::read_text_file(track_file.string());
  } catch (const std::exception&) {
    return 0;
  }
  if (text.empty()) return 0;
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (text.back() != '\n') ++lines;
  return lines * 10;
}

void register_tracking_job_commands(CommandTable& table) {
  table.set_handler("local_start_video_tracking", start_video_tracking);
  table.set_handler("local_list_video_tracking_jobs", list_video_tracking_jobs);
  table.set_handler("local_get_tracking_data", get_tracking_data);
  table.set_handler("local_read_tracking_file", read_tracking_file);
  table.set_handler("local_promote_tracking_variant", promote_tracking_variant);
  table.set_handler("local_runtime_start_tracking_batch", start_tracking_batch);
  table.set_handler("local_runtime_snapshot", runtime_snapshot);
}

}  // namespace zorvela::commands
