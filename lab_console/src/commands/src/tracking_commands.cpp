#include "commands/tracking_commands.h"

#include <filesystem>

#include "commands/dispatch.h"
#include "local_store/data_files.h"
#include "runtime_paths/runtime_paths.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

bool is_track_file_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  bool only_dots = true;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
    only_dots = only_dots && c == '.';
  }
  return !only_dots;
}

namespace {

void require_track_id(std::string_view name, const std::string& id) {
  if (!is_track_file_id(id)) throw CommandError(std::string(name) + " contains unsafe characters.");
}

stdfs::path track_folder(const std::string& project_id) {
  return runtime::resolve_runtime_root() / "tracks" / project_id;
}

json::Value write_tracking_artifact(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto video_id = call.args.required<std::string>("videoId");
  auto content = call.args.required<std::string>("content");
  if (content.size() > kMaxTrackArtifactBytes)
    throw CommandError("content too large (max " + std::to_string(kMaxTrackArtifactBytes) + " bytes)");
  require_track_id("projectId", project_id);
  require_track_id("videoId", video_id);
  stdfs::path path = track_folder(project_id) / (video_id + ".track");
  store::write_file_atomic(path, content);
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
  remove_if_present(folder / (video_id + ".track"), "Failed to delete file: ");
  remove_if_present(folder / (video_id + ".analysis.json"), "Failed to delete analysis manifest: ");
  return nullptr;
}

}  // namespace

void register_tracking_commands(CommandTable& table) {
  table.set_handler("local_write_tracking_artifact", write_tracking_artifact);
  table.set_handler("local_delete_tracking_data", delete_tracking_data);
}

}  // namespace zorvela::commands
