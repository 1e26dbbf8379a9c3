/*
 * Writes and deletes a video's tracking files under the runtime root, and stops, restarts and
 * reports on its tracking job. Ids pass is_track_file_id before they become part of a path here.
 * Stop and status go through the feed manager; restart also reads the job's saved task file and
 * hands its text to the supervisor. Failures leave the handlers as CommandError, whichever way the
 * called function reports them.
 */
#include "commands/tracking_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <variant>

#include "app/state.h"
#include "base/atomic_file.h"
#include "capture_feeds/tracking_jobs.h"
#include "commands/dispatch.h"
#include "local_store/data_files.h"
#include "records/codec.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_supervisor/supervisor.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

// Accepts 1 to 128 bytes of ASCII letters, digits, '-', '_' and '.'. With no path separator
// allowed, an accepted id stays a single path component. Names made only of dots are refused
// because "." and ".." mean folders: "..." fails, while "a..b" passes.
bool is_track_file_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  bool only_dots = true;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
    // Stays true only while every character so far is a dot; for "..a" it turns false at the 'a'.
    only_dots = only_dots && c == '.';
  }
  return !only_dots;
}

namespace {

void require_track_id(std::string_view name, const std::string& id) {
  if (!is_track_file_id(id)) throw CommandError(std::string(name) + " contains unsafe characters.");
}

// Does no checking of its own, so callers run require_track_id first: joining an absolute path
// with operator/ would discard the runtime root.
stdfs::path track_folder(const std::string& project_id) {
  return runtime::resolve_runtime_root() / "tracks" / project_id;
}

json::Value write_tracking_artifact(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  auto video_id = call.args.required<std::string>("videoId");
  auto content = call.args.required<std::string>("content");
  // The limit counts bytes, not characters, and content of exactly the maximum size is accepted.
  if (content.size() > kMaxTrackArtifactBytes)
    throw CommandError("content too large (max " + std::to_string(kMaxTrackArtifactBytes) + " bytes)");
  require_track_id("projectId", project_id);
  require_track_id("videoId", video_id);
  stdfs::path path = track_folder(project_id) / (video_id + ".track");
  store::write_file_atomic(path, content);
  return path.string();
}

// Files that are already gone are not an error, so a repeated call also succeeds. The track file
// goes first; if removing it fails, the analysis manifest is left untouched.
json::Value delete_tracking_data(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  // The group id must be supplied, but its value takes no part in the paths.
  call.args.required<std::string>("groupId");
  auto video_id = call.args.required<std::string>("videoId");
  require_track_id("projectId", project_id);
  require_track_id("videoId", video_id);
  stdfs::path folder = track_folder(project_id);
  auto remove_if_present = [](const stdfs::path& p, const char* prefix) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // present and the link itself is removed.
    if (!stdfs::exists(stdfs::symlink_status(p, ec))) return;
    // remove returns false without an error when the file vanished after the check, and that case
    // is let through.
    if (!stdfs::remove(p, ec) && ec) throw CommandError(prefix + store::os_text(ec));
  };
  remove_if_present(folder / (video_id + ".track"), "Failed to delete file: ");
  remove_if_present(folder / (video_id + ".analysis.json"), "Failed to delete analysis manifest: ");
  return nullptr;
}

// ---- Video tracking jobs ----

feeds::CaptureFeedManager& tracking_feeds(Call& call) {
  if (!call.app || !call.app->state().feeds) throw CommandError(std::string(feeds::kRegistryUnavailable));
  return *call.app->state().feeds;
}

struct JobKey {
  std::string project_id, group_id, video_id;
};
// The video id names the job folder, so it is checked before any file is touched.
JobKey job_key(Call& call) {
  JobKey k;
  k.project_id = call.args.required<std::string>("projectId");
  k.group_id = call.args.required<std::string>("groupId");
  k.video_id = call.args.required<std::string>("videoId");
  // Only the video id is checked here; the project and group ids are passed on as given.
  require_track_id("videoId", k.video_id);
  return k;
}

// A filled outcome holds the error text; an empty one means success.
void check(const feeds::Outcome& outcome) {
  if (outcome) throw CommandError(*outcome);
}

json::Value stop_video_tracking(Call& call) {
  auto k = job_key(call);
  check(feeds::stop_video_tracking_process(tracking_feeds(call), k.project_id, k.group_id, k.video_id));
  return nullptr;
}

// The whole file into out: 0, or the system's error number.
int read_whole(const stdfs::path& path, std::string& out) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process starts while the file
  // is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // errno is saved before close, which may overwrite it. After a failed read, out keeps whatever
  // was read up to then.
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// The job's state as its status file says; "idle" whenever that cannot be told.
std::string recorded_job_state(const stdfs::path& status_file) {
  try {
    auto status = records::from_text<json::Value>(fs::read_file(status_file.string()));
    if (status.is_object()) {
      auto it = status.find("status");
      if (it != status.end() && it->is_string()) return it->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return "idle";
}

// Starts the job again from its saved task text. The recorded state is checked first, so a job
// marked active is refused before its task file is read.
json::Value restart_video_tracking(Call& call) {
  auto k = job_key(call);
  auto& jobs = tracking_feeds(call);
  // call.app needs no null check here because tracking_feeds above has already thrown without it.
  if (!call.app->state().supervisor) throw CommandError(std::string(supervisor::kStateUnavailable));
  auto paths = feeds::job_paths(jobs.tracking_dir(), k.video_id);
  if (feeds::is_active_tracking_status(recorded_job_state(paths.status)))
    throw CommandError("tracking_task_already_active");
  std::string task;
  // Zero means the file was read, so an empty task file passes this test and its empty text goes
  // on to the supervisor.
  if (int err = read_whole(paths.task, task)) throw CommandError("tracking_restart_task_unavailable: " + fs::os_error_text(err));
  check(call.app->state().supervisor->start_video_tracking(k.project_id, k.group_id, k.video_id, task));
  return nullptr;
}

json::Value get_video_tracking_status(Call& call) {
  auto k = job_key(call);
  auto result = feeds::read_video_tracking_status(tracking_feeds(call), k.video_id);
  // The result holds either an error text or the status value; ruling out the text first makes the
  // std::get below certain to succeed.
  if (auto* err = std::get_if<std::string>(&result)) throw CommandError(*err);
  return std::get<json::Value>(std::move(result));
}

json::Value cancel_tracking_batch(Call& call) {
  auto project_id = call.args.required<std::string>("projectId");
  if (!call.app || !call.app->state().supervisor) throw CommandError(std::string(supervisor::kStateUnavailable));
  auto result = supervisor::cancel_tracking_batch(*call.app->state().supervisor, project_id);
  if (auto* err = std::get_if<std::string>(&result)) throw CommandError(*err);
  return std::get<bool>(result);
}

}  // namespace

void register_tracking_commands(CommandTable& table) {
  table.set_handler("local_write_tracking_artifact", write_tracking_artifact);
  table.set_handler("local_delete_tracking_data", delete_tracking_data);
  table.set_handler("local_stop_video_tracking", stop_video_tracking);
  table.set_handler("local_restart_video_tracking", restart_video_tracking);
  table.set_handler("local_get_video_tracking_status", get_video_tracking_status);
  // register_tracking_batch_commands registers a handler under this same name.
  table.set_handler("local_runtime_cancel_tracking_batch", cancel_tracking_batch);
}

}  // namespace zorvela::commands
