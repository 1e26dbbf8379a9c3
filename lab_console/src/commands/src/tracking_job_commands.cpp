#include "commands/tracking_job_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/atomic_file.h"
#include "command_support.h"
#include "commands/track_file_commands.h"
#include "records/codec.h"
#include "runtime_supervisor/tracking_jobs.h"

namespace zorvela::commands {

namespace stdfs = std::filesystem;

namespace {

// Stop, restart and status answer with the registry's own text when the
// program has no capture feeds; start and the list with the managed-state text.
feeds::CaptureFeedManager& tracking_feeds(Call& call) {
  if (!call.app || !call.app->state().feeds) throw CommandError(std::string(feeds::kRegistryUnavailable));
  return *call.app->state().feeds;
}

// The video id names the job folder, so it is checked before any file is touched.
VideoKey job_key(Call& call) {
  VideoKey k = video_key(call);
  if (!is_track_file_id(k.video_id)) throw CommandError("videoId contains unsafe characters.");
  return k;
}

json::Value start_video_tracking(Call& call) {
  auto k = video_key(call);
  auto task = call.args.required<Text>("taskData");
  fail_on(supervisor_of(call).start_video_tracking(k.project_id, k.group_id, k.video_id, task));
  return nullptr;
}

json::Value stop_video_tracking(Call& call) {
  auto k = job_key(call);
  fail_on(supervisor::stop_video_tracking_process(tracking_feeds(call), k.project_id, k.group_id, k.video_id));
  return nullptr;
}

// The whole file into out: 0, or the system's error number.
int read_whole(const stdfs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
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

json::Value restart_video_tracking(Call& call) {
  auto k = job_key(call);
  auto& jobs = tracking_feeds(call);
  if (!call.app->state().supervisor) throw CommandError(std::string(supervisor::kStateUnavailable));
  auto paths = supervisor::job_paths(jobs.tracking_dir(), k.video_id);
  if (status::is_active_tracking_status(recorded_job_state(paths.status)))
    throw CommandError("tracking_task_already_active");
  std::string task;
  if (int err = read_whole(paths.task, task))
    throw CommandError("tracking_restart_task_unavailable: " + fs::os_error_text(err));
  fail_on(call.app->state().supervisor->start_video_tracking(k.project_id, k.group_id, k.video_id, task));
  return nullptr;
}

json::Value get_video_tracking_status(Call& call) {
  auto k = job_key(call);
  return value_or_fail(supervisor::read_video_tracking_status(tracking_feeds(call), k.video_id));
}

json::Value list_video_tracking_jobs(Call& call) {
  auto& feeds = feeds_of(call);
  auto project_id = call.args.optional<Text>("projectId");
  json::Value out = json::Value::array();
  for (auto& row : value_or_fail(supervisor::list_video_tracking_jobs(feeds, project_id)))
    out.push_back(std::move(row));
  return out;
}

}  // namespace

void register_tracking_job_commands(CommandTable& table) {
  table.set_handler("local_start_video_tracking", start_video_tracking);
  table.set_handler("local_restart_video_tracking", restart_video_tracking);
  table.set_handler("local_stop_video_tracking", stop_video_tracking);
  table.set_handler("local_get_video_tracking_status", get_video_tracking_status);
  table.set_handler("local_list_video_tracking_jobs", list_video_tracking_jobs);
}

}  // namespace zorvela::commands
