#include "commands/tracking_job_commands.h"

#include "command_support.h"
#include "commands/track_file_commands.h"
#include "runtime_supervisor/supervisor.h"

namespace zorvela::commands {

namespace {

// Every command of a job goes to the supervisor. Stop, restart and status
// answer with the registry's own text when the program has none; start and
// the list with the managed-state text.
supervisor::RuntimeSupervisor& job_supervisor(Call& call) {
  if (!call.app || !call.app->state().supervisor) throw CommandError(std::string(feeds::kRegistryUnavailable));
  return *call.app->state().supervisor;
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
  fail_on(job_supervisor(call).stop_video_tracking(k.project_id, k.group_id, k.video_id));
  return nullptr;
}

json::Value restart_video_tracking(Call& call) {
  auto k = job_key(call);
  fail_on(job_supervisor(call).restart_video_tracking(k.project_id, k.group_id, k.video_id));
  return nullptr;
}

json::Value get_video_tracking_status(Call& call) {
  auto k = job_key(call);
  return value_or_fail(job_supervisor(call).video_tracking_status(k.video_id));
}

json::Value list_video_tracking_jobs(Call& call) {
  auto& sup = supervisor_of(call);
  auto project_id = call.args.optional<Text>("projectId");
  json::Value out = json::Value::array();
  for (auto& row : value_or_fail(sup.list_video_tracking_jobs(project_id))) out.push_back(std::move(row));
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
