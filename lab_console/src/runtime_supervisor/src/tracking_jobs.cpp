/*
 * Runs at most one registered tracking process per video and keeps what is known about it in the
 * job folder: task, status, control file and two logs. A start checks the request, writes the task
 * and a first status, spawns the child with relays for its output and registers it. Status reads
 * and listings first remove ended children from the registry and record an error for those that
 * left an active status. Jobs whose process is not in the registry are judged by the process ids
 * in the status file, which count only if the process has the job's task file on its command line.
 * launch_lock covers a whole start, while processes_lock guards the registry for shorter steps and
 * is taken inside it.
 */
#include "runtime_supervisor/tracking_jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <variant>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "base/job_status.h"
#include "base/path_id.h"
#include "base/record_codec.h"
#include "base/text.h"
#include "base/time.h"
#include "base/track_paths.h"
#include "base/utf8.h"
#include "capture_feeds/child_output.h"
#include "capture_feeds/manager.h"
#include "dependency_manager/media_toolchain.h"
#include "runtime_paths/runtime_paths.h"
#include "runtime_python/python_launch.h"

namespace zorvela::supervisor {

namespace fsys = std::filesystem;
using feeds::check_tracking_compute;
using feeds::check_tracking_scenario;
using feeds::cuda_device_usable;
using feeds::detector_device_for_mode;
using feeds::kill_process_tree;
using feeds::kRegistryUnavailable;
using feeds::load_tracking_compute_mode;
using feeds::parse_tracking_task;
using feeds::RelayDrain;
using feeds::start_relay;

namespace {

// Longest wait for one ended child's output. Ended children are handled one after another, so
// three that keep their pipes open can delay a status read by about six seconds.
constexpr std::chrono::milliseconds kRelayDrainTimeout{2000};

std::optional<std::string> read_text(const fsys::path& path) { return fs::try_read_file(path.string()); }

std::optional<json::Value> read_json(const fsys::path& path) { return json::try_load_file(path.string()); }

void write_atomic(const fsys::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error is dropped here: if the folder could not be made, the write that follows fails and
  // reports it.
  if (path.has_parent_path()) fsys::create_directories(path.parent_path(), ec);
  // A link at the target is replaced at the file it resolves to, as every data-file write does.
  fs::atomic_write(path.string(), bytes, {.temp_name = "", .fsync = true});
}

// The desktop's status writes: pretty-printed, keys in ascending byte order,
// on the disk before they replace the file; a failed write is ignored.
status::JobStatusWrite desktop_status_write() {
  status::JobStatusWrite how;
  how.replace_non_object = true;
  how.form = json::strict_indented();
  how.form.sort_keys = true;
  how.fsync = true;
  return how;
}

// Callers get no sign of a failed write, so a status that cannot be saved never holds back a
// launch or a stop.
void write_desktop_status(const fsys::path& status_file, const json::Value& updates, status::JobStatusWrite how) {
  try {
    status::write_job_status(status_file.string(), updates, how);
  } catch (const std::exception&) {
  }
}

// Gives nothing for -1, for a fraction or for text. Unsigned values are read first, as one beyond
// the signed range must not go through the signed read.
std::optional<std::uint64_t> non_negative_integer(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// ---- Job folder ----

JobPaths job_paths(const fsys::path& tracking_dir, const std::string& video_id) {
  // Throws for an id that cannot name a single folder, so callers turn the exception into an error
  // text. Every path is built below tracking_dir from this one checked name.
  require_safe_path_component(video_id, "video id");
  if (video_id.find('\\') != std::string::npos || video_id.find(':') != std::string::npos)
    throw std::invalid_argument("invalid video id: " + video_id);
  JobPaths p;
  p.folder = tracking_dir / video_id;
  p.status = job_folder::status_file(p.folder);
  p.control = job_folder::control_file(p.folder);
  p.task = job_folder::task_file(p.folder);
  p.stdout_log = job_folder::stdout_log(p.folder);
  p.stderr_log = job_folder::stderr_log(p.folder);
  return p;
}

fsys::path default_analysis_manifest(const fsys::path& runtime_root, const std::string& project_id,
                                     const std::string& video_id) {
  return track_paths::analysis_manifest(runtime_root, project_id, video_id);
}

void apply_desktop_task_keys(json::Value& task, const std::string& compute_mode, const std::string& ffmpeg_path,
                             const std::optional<fsys::path>& cache_dir, const fsys::path& analysis_manifest) {
  // The first three keys are always overwritten, so a restarted job follows the current settings
  // and not those stored in its old task file.
  task["tracking_compute_mode"] = compute_mode;
  task["detector_device"] = detector_device_for_mode(compute_mode);
  task["ffmpeg_path"] = ffmpeg_path;
  // Without a cache folder the key is left alone, and a value already in the task stays.
  if (cache_dir) task["frame_preprocessing_cache_root"] = (*cache_dir / "fry_plate_v57_preprocessing").string();
  // A manifest path already in the task wins. On a restart that is the path stored by the earlier
  // start.
  if (!task.contains("analysis_manifest_path")) task["analysis_manifest_path"] = analysis_manifest.string();
}

// The keys are sorted first, so the order in which the caller sent them does not affect the file.
std::string task_file_text(const json::Value& task) { return records::write_compact(records::sorted_tree(task)); }

// ---- Status file ----

void write_tracking_status(const fsys::path& status_file, const std::string& status, const std::string& message) {
  // Unlike the error writer below, this does not look at the old status: a new start or a stop
  // replaces a final one too. The stream addresses are cleared each time, since they belong to a
  // process that is not serving yet or is about to go.
  auto how = desktop_status_write();
  how.updated_at = time::utc_rfc3339();
  json::Value updates{{"status", status}, {"message", message}, {"mjpeg_url", nullptr}, {"frame_url", nullptr}};
  // The desktop keeps an error only under its own "error" status.
  if (status != "error")
    for (const char* key : {"error", "error_code", "exit_code"}) updates[key] = nullptr;
  write_desktop_status(status_file, updates, how);
}

void write_tracking_error_status(const fsys::path& status_file, const std::string& code, const std::string& error,
                                 std::optional<std::int32_t> exit_code) {
  auto how = desktop_status_write();
  // Example: the child writes "completed" and then exits with code 1. The late report from
  // inspect_tracking_process finds a final status and leaves it.
  how.only_over_active = true;  // a final status is kept
  how.updated_at = time::utc_rfc3339();
  write_desktop_status(status_file,
                       {{"status", "error"},
                        {"message", "Tracking process ended before it reported a completed result"},
                        {"error", error},
                        {"error_code", code},
                        {"exit_code", exit_code ? json::Value(*exit_code) : json::Value(nullptr)},
                        {"mjpeg_url", nullptr},
                        {"frame_url", nullptr}},
                       how);
}

// Records this process as the owner by id and start time. If the start time cannot be read nothing
// is written, as the id alone could later belong to a different process.
void record_job_owner(const fsys::path& status_file) {
  const pid_t self = ::getpid();
  const auto started = proc::start_time(self);
  if (!started) return;
  write_desktop_status(
      status_file,
      {{"owner_pid", static_cast<std::int64_t>(self)}, {"owner_start_time", static_cast<std::uint64_t>(*started)}},
      desktop_status_write());
}

// True only for another live process; this process's own id gives false. A recorded id 4210 with
// start time 9000 is not the owner if 4210 now has start time 12000.
bool job_owner_alive(const fsys::path& status_file) {
  auto doc = read_json(status_file);
  if (!doc || !doc->is_object() || !doc->contains("owner_pid") || !doc->contains("owner_start_time")) return false;
  auto pid = non_negative_integer((*doc)["owner_pid"]);
  auto started = non_negative_integer((*doc)["owner_start_time"]);
  // Ids above the signed 32-bit range are refused before the cast, which could otherwise turn them
  // negative.
  if (!pid || !started || *pid <= 1 || *pid > 0x7FFFFFFFull || static_cast<pid_t>(*pid) == ::getpid()) return false;
  // The start time tells the owner apart from a process that got its id later.
  const auto now = proc::start_time(static_cast<pid_t>(*pid));
  return now && *now == *started;
}

// Gives the last eight non-blank lines as one line of text. "a\r\n\n b \n" becomes "a | b": the
// carriage return and outer spaces go, and the blank line is skipped.
std::optional<std::string> read_log_tail(const fsys::path& log_file) {
  auto text = read_text(log_file);
  // Read as UTF-8 text, whole: a file with other bytes anywhere has no tail.
  if (!text || !utf8::valid(*text)) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes the end of the text, so an empty file or a final newline gives one empty
  // last line, which is skipped before the loop ends.
  while (start <= text->size()) {
    std::size_t end = text->find('\n', start);
    std::string line = text->substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = text::trim_unicode(line);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.size() > 8) lines.erase(lines.begin(), lines.end() - 8);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? " | " : "") + lines[i];
  // Cut to the last 1600 characters after joining, so with long lines it is the oldest text that
  // is lost.
  joined = utf8::last_chars(joined, 1600);
  if (joined.empty()) return std::nullopt;
  return joined;
}

namespace {

// The tracker that the job's driver started, as the driver recorded it.
bool recorded_tracker_running(const JobPaths& paths) {
  auto doc = read_json(paths.status);
  if (!doc || !doc->is_object() || !doc->contains("tracker_pid")) return false;
  auto pid = non_negative_integer((*doc)["tracker_pid"]);
  // The number alone proves nothing, as ids are reused; the process must also name this job's task
  // file.
  return pid && is_job_process(static_cast<std::uint32_t>(*pid & 0xFFFFFFFFu), paths.task);
}

// A job whose status still reads active although its driver (the recorded
// wrapper_pid) is gone and its tracker has ended too: nobody will write its
// final status, so it is settled here. A tracker that published its track
// published a complete one; anything else has failed.
void settle_abandoned_job(JobRegistry& jobs, const std::string& video_id, const JobPaths& paths) {
  auto doc = read_json(paths.status);
  // Without a recorded driver id there is nothing to test, so the job is left as it is.
  if (!doc || !doc->is_object() || !doc->contains("wrapper_pid")) return;
  if (!status::is_active_tracking_status(json::text_member(*doc, "status").value_or("idle"))) return;
  {
    auto guard = jobs.processes_lock.lock();
    if (!guard) return;
    auto it = jobs.processes.find(tracking_process_key(video_id));
    // A child that is still running is in charge of its own status. An ended one does not stop the
    // checks below.
    if (it != jobs.processes.end() && !it->second.try_wait()) return;
  }
  auto driver = non_negative_integer((*doc)["wrapper_pid"]);
  // Both the driver and the tracker must be gone. While either runs, a final status could still
  // come from it.
  if (driver && is_job_process(static_cast<std::uint32_t>(*driver & 0xFFFFFFFFu), paths.task)) return;
  if (recorded_tracker_running(paths)) return;
  const auto published = doc->find("track_published");
  // Only a literal true counts; a missing key or another type leads to the error below.
  if (published != doc->end() && published->is_boolean() && published->get<bool>()) {
    auto how = desktop_status_write();
    how.only_over_active = true;  // the driver may have settled it meanwhile
    how.updated_at = time::utc_rfc3339();
    write_desktop_status(
        paths.status,
        {{"status", "completed"},
         {"phase", "completed"},
         {"message", "Tracking completed; the job driver ended before it finalized derived measurements"},
         {"error", nullptr},
         {"error_code", nullptr},
         {"mjpeg_url", nullptr},
         {"frame_url", nullptr}},
        how);
    return;
  }
  write_tracking_error_status(paths.status, "tracking_driver_ended_before_terminal_status",
                              "Tracking driver ended before the job finished, and its tracker ended without "
                              "publishing a complete track",
                              std::nullopt);
}

}  // namespace

// Works in two passes. Ended children are taken out of the registry under the lock, then their
// files are handled without it, so that waiting for output and disk writes does not block starts
// and stops. Each ended child is thus reported by one caller only.
Outcome inspect_tracking_process(JobRegistry& jobs, const fsys::path& tracking_dir) {
  struct Ended {
    std::string video_id;
    pid_t pid;
    std::optional<int> exit_code;
    std::string error;
    std::shared_ptr<RelayDrain> relays;
  };
  std::vector<Ended> ended;
  {
    auto guard = jobs.processes_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    for (auto it = jobs.processes.begin(); it != jobs.processes.end();) {
      // The registry may hold processes under other keys; only those with the tracking prefix are
      // touched.
      if (it->first.rfind(kTrackingKeyPrefix, 0) != 0) {
        ++it;
        continue;
      }
      auto code = it->second.try_wait();
      if (!code) {
        ++it;
        continue;
      }
      std::shared_ptr<RelayDrain> relays;
      if (auto r = jobs.relays.find(it->first); r != jobs.relays.end()) {
        relays = std::move(r->second);
        jobs.relays.erase(r);
      }
      // A status that could not be had is no exit code.
      const auto& error = it->second.wait_error();
      // Built before the erase below, because the id, process number and error text are all read
      // from the entry being removed.
      ended.push_back({it->first.substr(kTrackingKeyPrefix.size()), it->second.pid(), error ? std::nullopt : code,
                       error.value_or(""), std::move(relays)});
      it = jobs.processes.erase(it);
    }
  }
  for (const auto& e : ended) {
    JobPaths paths;
    try {
      paths = job_paths(tracking_dir, e.video_id);
    } catch (const std::exception&) {
      // An ended child without usable paths has no status to correct; the others are still
      // handled.
      continue;
    }
    std::error_code ec;
    if (!fsys::exists(paths.status, ec)) continue;
    auto doc = read_json(paths.status);
    bool owned = false;
    if (doc && doc->is_object() && doc->contains("wrapper_pid")) {
      if (auto pid = non_negative_integer((*doc)["wrapper_pid"])) {
        if (*pid != static_cast<std::uint64_t>(e.pid)) continue;  // another run's file
        // True when the status file names this very child as its driver. With no driver recorded
        // it stays false, and the child is judged by its exit code alone.
        owned = true;
      }
    }
    if (!e.exit_code) {
      write_tracking_error_status(paths.status, "tracking_process_status_unavailable",
                                  "Tracking process status could not be inspected: " + e.error, std::nullopt);
      continue;
    }
    const int code = *e.exit_code;
    // A zero exit without a recorded driver is accepted. With one, the code goes on: if the status
    // is still active, even exit code 0 is written as an error, because no final result was
    // reported.
    if (code == 0 && !owned) continue;
    // A driver gone while its tracker runs on: the job is settled once the
    // tracker has ended (settle_abandoned_job).
    if (owned && recorded_tracker_running(paths)) continue;
    // The child's last lines may still be in the pipe: the logs are read
    // once the relays have written everything (bounded, for a grandchild that
    // holds the pipe open).
    if (e.relays) e.relays->wait(kRelayDrainTimeout);
    auto tail = read_log_tail(paths.stderr_log);
    // Standard output is consulted only when the error log has no usable tail.
    if (!tail) tail = read_log_tail(paths.stdout_log);
    std::string text =
        tail ? "Tracking process exited with code " + std::to_string(code) + ". Diagnostic: " + *tail
             : "Tracking process exited with code " + std::to_string(code) + " before publishing a terminal status";
    write_tracking_error_status(paths.status, "tracking_process_exited_before_terminal_status", text, code);
  }
  return std::nullopt;
}

Result<json::Value> read_video_tracking_status(JobRegistry& jobs, const std::string& video_id) {
  JobPaths paths;
  try {
    paths = job_paths(jobs.tracking_dir(), video_id);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  std::error_code ec;
  // No status file means the job has left no record, which is a normal answer and not an error.
  if (!fsys::exists(paths.status, ec)) return json::Value{{"status", "idle"}};
  // The order matters: ended children are recorded first, then a job left behind by a lost driver
  // is settled, and only then is the file read. Reading earlier could return "running" for a
  // process already known to be gone.
  if (auto err = inspect_tracking_process(jobs, jobs.tracking_dir())) return *err;
  settle_abandoned_job(jobs, video_id, paths);
  std::string text;
  try {
    text = fs::read_file(paths.status.string());
  } catch (const std::exception& e) {
    return "Failed to read status: " + std::string(e.what());
  }
  if (!utf8::valid(text)) return std::string("Failed to read status: stream did not contain valid UTF-8");
  try {
    return json::loads(text);
  } catch (const std::exception& e) {
    return "Failed to parse status: " + std::string(e.what());
  }
}

// ---- Process trees ----

std::optional<std::uint32_t> read_recorded_tracking_pid(const fsys::path& status_file) {
  auto doc = read_json(status_file);
  if (!doc || !doc->is_object()) return std::nullopt;
  // The choice depends on the key being there, not on its value: an unusable wrapper_pid gives no
  // id, and "pid" is not tried instead.
  const char* key = doc->contains("wrapper_pid") ? "wrapper_pid" : "pid";
  if (!doc->contains(key)) return std::nullopt;
  auto v = non_negative_integer((*doc)[key]);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v & 0xFFFFFFFFu);
}

// Tells a job's own process from a stranger that got the same id, by looking for the task file
// among its arguments. In "python\0driver.py\0/jobs/v1/t.json\0server\0" the third argument
// matches; "/jobs/v1/t.json.bak" would not, as whole arguments are compared.
bool is_job_process(std::uint32_t pid, const fsys::path& task_file) {
  const pid_t p = static_cast<pid_t>(pid);
  if (p <= 1 || p == ::getpid() || !proc::alive(p)) return false;
  auto cmdline = read_text("/proc/" + std::to_string(p) + "/cmdline");
  if (!cmdline) return false;
  std::error_code ec;
  // Must be the same form that write_task_and_first_status produces for the command line, absolute
  // and normalized; changing one side alone would make every job look foreign.
  const std::string wanted = fsys::absolute(task_file, ec).lexically_normal().string();
  std::size_t start = 0;
  while (start < cmdline->size()) {
    std::size_t end = cmdline->find('\0', start);
    // The last argument may lack its terminator and then runs to the end of the data.
    if (end == std::string::npos) end = cmdline->size();
    if (cmdline->compare(start, end - start, wanted) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool job_process_alive(JobRegistry& jobs, const std::string& video_id) {
  {
    auto guard = jobs.processes_lock.lock();
    if (guard) {
      auto it = jobs.processes.find(tracking_process_key(video_id));
      // An ended child does not settle the question, as its tracker may run on; the recorded ids
      // are checked next. They also serve when the lock cannot be had.
      if (it != jobs.processes.end() && !it->second.try_wait()) return true;
    }
  }
  try {
    auto paths = job_paths(jobs.tracking_dir(), video_id);
    auto pid = read_recorded_tracking_pid(paths.status);
    return (pid && is_job_process(*pid, paths.task)) || recorded_tracker_running(paths);
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Start ----

namespace {

// The job's files, for a project id that can name a folder: the analysis
// manifest lies in the project's own folder under the tracks folder.
std::variant<JobPaths, std::string> start_job_paths(JobRegistry& jobs, const std::string& project_id,
                                                    const std::string& video_id) {
  try {
    JobPaths paths = job_paths(jobs.tracking_dir(), video_id);
    if (!is_safe_path_component(project_id) || project_id.find(':') != std::string::npos ||
        project_id.find('\\') != std::string::npos)
      throw std::invalid_argument("invalid project id: " + project_id);
    return paths;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Ended children leave the registry first; a video has at most one tracking process.
Outcome refuse_second_job(JobRegistry& jobs, const std::string& video_id) {
  if (auto err = inspect_tracking_process(jobs, jobs.tracking_dir())) return err;
  auto guard = jobs.processes_lock.lock();
  if (!guard) return std::string(kRegistryUnavailable);
  // The lock is released on return, so the answer holds only because the caller keeps launch_lock
  // and no other start can register in between.
  if (jobs.processes.count(tracking_process_key(video_id))) return std::string("tracking_task_already_active");
  return std::nullopt;
}

Outcome make_job_folder(const JobPaths& paths) {
  std::error_code ec;
  // A folder that already exists is no error, which lets a restart reuse it.
  fsys::create_directories(paths.folder, ec);
  if (ec) return "Failed to create dir: " + ec.message();
  return std::nullopt;
}

// The runtime, its interpreter, the manifest path and the compute mode.
struct LaunchRuntime {
  fsys::path root;
  runtime::PythonCommand python;
  fsys::path manifest;
  std::string mode;
};

std::variant<LaunchRuntime, std::string> resolve_launch_runtime(JobRegistry& jobs, const std::string& project_id,
                                                                const std::string& video_id) {
  LaunchRuntime rt;
  try {
    rt.root = runtime::resolve_runtime_root();
    rt.python = runtime::resolve_python(rt.root);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  rt.manifest = default_analysis_manifest(rt.root, project_id, video_id);
  rt.mode = load_tracking_compute_mode(jobs.app_data());
  return rt;
}

// A JSON object that is a scenario package task or a checked built-in scenario.
std::variant<json::Value, std::string> accepted_task(const std::string& task_json) {
  json::Value task;
  try {
    task = json::loads(task_json);
  } catch (const std::exception&) {
    return std::string("tracking_task_invalid");
  }
  if (!task.is_object()) return std::string("tracking_task_invalid");
  auto package = parse_tracking_task(task);
  // Three outcomes: a text is a refusal, true is an accepted package, and false means no package,
  // so the task must pass the built-in scenario check.
  if (auto* code = std::get_if<std::string>(&package)) return *code;
  if (!std::get<bool>(package)) {
    if (auto refused = check_tracking_scenario(json::Value(task))) return *refused;
  }
  return task;
}

// The desktop's own task keys: compute mode, FFmpeg, cache, manifest.
void add_desktop_task_keys(json::Value& task, const LaunchRuntime& rt) {
  std::optional<fsys::path> cache;
  try {
    cache = runtime::runtime_cache_dir();
  } catch (const std::exception&) {
  }
  std::string ffmpeg;
  try {
    ffmpeg = runtime::tool_program(runtime::application_folder(), "ffmpeg");
  } catch (const std::exception&) {
    // Falls back to the bare program name, leaving it to the usual search for programs.
    ffmpeg = "ffmpeg";
  }
  apply_desktop_task_keys(task, rt.mode, ffmpeg, cache, rt.manifest);
}

// The task file and the first status record; gives the task file's absolute path.
std::variant<fsys::path, std::string> write_task_and_first_status(const JobPaths& paths, const json::Value& task,
                                                                  std::ostream& debug) {
  // The task file comes first: if it cannot be written, the start fails before any status claims
  // that a job was accepted.
  const std::string task_text = task_file_text(task);
  try {
    write_atomic(paths.task, task_text);
  } catch (const std::exception& e) {
    return "Failed to write task: " + std::string(e.what());
  }
  // Written before the child exists. After the spawn it could overwrite a status the child had
  // already reported.
  write_tracking_status(paths.status, "starting", "Tracking process accepted; preparing complete-frame replay");
  record_job_owner(paths.status);
  std::error_code ec;
  fsys::path task_abs = fsys::absolute(paths.task, ec).lexically_normal();
  debug << "[TRACKING DEBUG] Task file created: " << task_abs.string() << "\n";
  debug << "[TRACKING DEBUG] Task data: " << task_text << "\n";
  return task_abs;
}

// The job script through the protected launch, with its command line and streams.
std::variant<proc::SpawnOptions, std::string> tracking_command(const LaunchRuntime& rt, const JobPaths& paths,
                                                               const std::string& video_id, const fsys::path& task_abs,
                                                               std::ostream& debug) {
  const fsys::path local = runtime::protected_module_folder(rt.root);
  const fsys::path script = local / "video_track_driver.py";
  proc::SpawnOptions command = runtime::python_command(rt.python);
  // The runtime root, not the folder the desktop happened to be started from.
  std::error_code cwd_ec;
  command.cwd = fsys::absolute(rt.root, cwd_ec).lexically_normal().string();
  command.env["PYTHONIOENCODING"] = "utf-8";
  // Hides all CUDA devices from the child, so CPU mode holds even for libraries that would pick a
  // GPU by themselves.
  if (rt.mode == "cpu") command.env["CUDA_VISIBLE_DEVICES"] = "-1";
  debug << "[TRACKING DEBUG] Python runtime resolved for " << video_id << "\n";
  debug << "[TRACKING DEBUG] Wrapper script: " << script.string() << "\n";
  debug << "[TRACKING DEBUG] Protected wrapper module: "
        << (runtime::find_protected_module(local, "video_track_driver") ? "true" : "false") << "\n";
  try {
    runtime::launch_protected_python(command, local, "video_track_driver", script);
  } catch (const std::exception& e) {
    // The status already says "starting" at this point, so a launch that cannot be prepared has to
    // be recorded; otherwise the job would seem to be starting still.
    write_tracking_error_status(paths.status, "tracking_entrypoint_unavailable", e.what(), std::nullopt);
    return std::string(e.what());
  }
  debug << "[TRACKING DEBUG] Task file: " << task_abs.string() << "\n";
  // This argument is also how is_job_process recognizes the child later, so it has to stay on the
  // command line as a separate argument.
  command.argv.push_back(task_abs.string());
  command.argv.push_back("server");
  command.stdin_mode = proc::Stream::Null;
  command.stdout_mode = proc::Stream::Pipe;
  command.stderr_mode = proc::Stream::Pipe;
  return command;
}

// Fresh output logs, the child, its relays, and its place in the registry so it can be stopped.
Outcome spawn_and_register(JobRegistry& jobs, const JobPaths& paths, const std::string& video_id,
                           const proc::SpawnOptions& command, std::ostream& debug) {
  debug << "[TRACKING DEBUG] Starting tracking process for video: " << video_id << "\n";
  // Emptied so that an error report cannot quote lines of an earlier run. A failure here does not
  // stop the start.
  for (const auto& log : {paths.stdout_log, paths.stderr_log}) {
    try {
      write_atomic(log, "");
    } catch (const std::exception&) {
    }
  }
  proc::Child child;
  try {
    child = proc::spawn(command);
  } catch (const std::exception& e) {
    std::string text = "Failed to launch the tracking process: " + std::string(e.what());
    write_tracking_error_status(paths.status, "tracking_process_launch_failed", text, std::nullopt);
    return text;
  }
  debug << "[TRACKING DEBUG] Process started with PID: " << child.pid() << "\n" << std::flush;
  // Each relay reads its own copy of the pipe, which outlives the child's handle.
  int out_fd = ::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
  int err_fd = ::fcntl(child.stderr_fd(), F_DUPFD_CLOEXEC, 0);
  // Counts only the copies that were made: if one of the two failed, waiting for the relays
  // expects one end and not two.
  auto drain = std::make_shared<RelayDrain>(int(out_fd >= 0) + int(err_fd >= 0));
  if (out_fd >= 0) start_relay(out_fd, "[TRACKING " + video_id + "] ", false, paths.stdout_log, drain);
  if (err_fd >= 0) start_relay(err_fd, "[TRACKING ERROR " + video_id + "] ", true, paths.stderr_log, drain);
  auto guard = jobs.processes_lock.lock();
  if (!guard) {
    // A child that cannot be registered could never be stopped: end it now.
    kill_process_tree(static_cast<std::uint32_t>(child.pid()));
    child.wait();
    return std::string(kRegistryUnavailable);
  }
  // Stored under the same lock as the process, so whoever finds the child ended also finds its
  // relays.
  jobs.relays[tracking_process_key(video_id)] = std::move(drain);
  // emplace would not replace an existing entry; the check in refuse_second_job under launch_lock
  // makes sure there is none.
  jobs.processes.emplace(tracking_process_key(video_id), std::move(child));
  return std::nullopt;
}

}  // namespace

// The steps go from cheap refusals to lasting effects. Everything that can be refused is checked
// before the task and status files are written, so a refused start leaves an earlier job's files
// as they were; at most a new empty folder remains.
Outcome start_video_tracking(JobRegistry& jobs, const QueueGate& gate, const std::string& project_id,
                             const std::string& /*group_id*/, const std::string& video_id, const std::string& task_json,
                             const StartOptions& options) {
  std::ostream& debug = options.debug ? *options.debug : std::cout;
  auto paths = start_job_paths(jobs, project_id, video_id);
  if (auto* err = std::get_if<std::string>(&paths)) return *err;
  if (gate) {
    // Asked before launch_lock is taken, so the gate's own locking never happens inside a launch.
    if (auto refused = gate(project_id, video_id)) return refused;
  }
  // One start at a time: held to the end.
  auto launch = jobs.launch_lock.lock();
  if (!launch) return std::string(kLaunchLockUnavailable);
  if (auto refused = refuse_second_job(jobs, video_id)) return refused;
  const JobPaths& job = std::get<JobPaths>(paths);
  if (auto err = make_job_folder(job)) return err;
  auto rt = resolve_launch_runtime(jobs, project_id, video_id);
  if (auto* err = std::get_if<std::string>(&rt)) return *err;
  auto task = accepted_task(task_json);
  if (auto* err = std::get_if<std::string>(&task)) return *err;
  // Checked again here although a batch start has checked it too, because the compute mode or the
  // device may have changed while the job was queued.
  if (auto refused =
          check_tracking_compute(std::get<json::Value>(task), std::get<LaunchRuntime>(rt).mode, cuda_device_usable()))
    return refused;
  add_desktop_task_keys(std::get<json::Value>(task), std::get<LaunchRuntime>(rt));
  auto task_abs = write_task_and_first_status(job, std::get<json::Value>(task), debug);
  if (auto* err = std::get_if<std::string>(&task_abs)) return *err;
  auto command = tracking_command(std::get<LaunchRuntime>(rt), job, video_id, std::get<fsys::path>(task_abs), debug);
  if (auto* err = std::get_if<std::string>(&command)) return *err;
  return spawn_and_register(jobs, job, video_id, std::get<proc::SpawnOptions>(command), debug);
}

// ---- Restart ----

namespace {

// The whole file into out: 0, or the system's error number.
int read_whole(const fsys::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // Saved before the close, which may change errno. Text read before an error stays in the output,
  // but the caller drops it when the result is not 0.
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// The job's state as its status file says; "idle" whenever that cannot be told.
std::string recorded_job_state(const fsys::path& status_file) {
  // Answering "idle" for an unreadable file lets a restart go on; the registry check inside the
  // start still refuses a video whose child is running.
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

}  // namespace

Outcome restart_video_tracking(JobRegistry& jobs, const QueueGate& gate, const std::string& project_id,
                               const std::string& group_id, const std::string& video_id, const StartOptions& options) {
  JobPaths paths;
  try {
    paths = job_paths(jobs.tracking_dir(), video_id);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Judged from the status file, so it also covers a job that this process did not start itself.
  if (status::is_active_tracking_status(recorded_job_state(paths.status)))
    return std::string("tracking_task_already_active");
  std::string task;
  // The stored text goes through the normal start, so it is checked again like a new task and gets
  // fresh desktop keys. An empty file is read without error and is refused there as invalid.
  if (int err = read_whole(paths.task, task)) return "tracking_restart_task_unavailable: " + fs::os_error_text(err);
  return start_video_tracking(jobs, gate, project_id, group_id, video_id, task, options);
}

// ---- Stop ----

Outcome stop_video_tracking_process(JobRegistry& jobs, const std::string&, const std::string&,
                                    const std::string& video_id) {
  JobPaths paths;
  try {
    paths = job_paths(jobs.tracking_dir(), video_id);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  std::error_code ec;
  // Only an existing status is changed, so stopping a video that never ran does not create one.
  if (fsys::exists(paths.status, ec)) write_tracking_status(paths.status, "stopping", "Stopping tracking process");
  try {
    // Written before anything is killed; if it fails, the stop ends here and the process keeps
    // running.
    write_atomic(paths.control, kStopControlText);
  } catch (const std::exception& e) {
    return "Failed to write control: " + std::string(e.what());
  }
  {
    auto guard = jobs.processes_lock.lock();
    std::optional<proc::Child> entry;
    if (guard) {
      auto it = jobs.processes.find(tracking_process_key(video_id));
      if (it != jobs.processes.end()) {
        // Taken out of the registry before the kill, so inspect_tracking_process does not later
        // report the wanted end as a failure.
        entry.emplace(std::move(it->second));
        // Must come before the next line: the key belongs to the entry that is erased there.
        jobs.relays.erase(it->first);
        jobs.processes.erase(it);
      }
    }
    if (entry) {
      kill_process_tree(static_cast<std::uint32_t>(entry->pid()));
      // Catches members of the child's process group that the tree kill left. The wait then
      // collects the child, so no zombie remains.
      entry->signal_group(SIGKILL);
      entry->wait();
    } else if (auto pid = read_recorded_tracking_pid(paths.status)) {
      // Only a process that is still this job's own is ended.
      if (is_job_process(*pid, paths.task)) kill_process_tree(*pid);
    }
  }
  // Written last, after the process has been dealt with, so "idle" replaces whatever it wrote
  // while it was being stopped.
  if (fsys::exists(paths.status, ec)) write_tracking_status(paths.status, "idle", "Tracking stopped");
  return std::nullopt;
}

// ---- List ----

Result<std::vector<json::Value>> list_video_tracking_jobs(JobRegistry& jobs,
                                                          const std::optional<std::string>& project_id) {
  const fsys::path dir = jobs.tracking_dir();
  std::vector<fsys::directory_entry> entries;
  {
    std::error_code ec;
    fsys::directory_iterator it(dir, ec), end;
    // A tracking folder that cannot be opened, for instance because no job was ever started, gives
    // an empty list and not an error.
    if (ec) return std::vector<json::Value>{};
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
  }
  // Comes before the status files are read below, so a child that has just ended is listed with
  // its final status.
  if (auto err = inspect_tracking_process(jobs, dir)) return *err;
  std::set<std::string> names;
  {
    auto guard = jobs.processes_lock.lock();
    if (!guard) return std::string(kRegistryUnavailable);
    // A snapshot of the keys, so the lock is not held while the files of every job are read.
    for (const auto& [key, child] : jobs.processes) names.insert(key);
  }
  std::vector<json::Value> rows;
  for (const auto& entry : entries) {
    std::error_code ec;
    // Linked folders are skipped, so the list stays with real folders directly under the tracking
    // folder.
    if (entry.is_symlink(ec) || !entry.is_directory(ec)) continue;
    json::Value task = json::Value::object();
    if (auto t = read_json(job_folder::task_file(entry.path()))) task = *t;
    json::Value status = json::Value{{"status", "idle"}};
    if (auto s = read_json(job_folder::status_file(entry.path()))) status = *s;
    std::string project = json::text_member(task, "project_ident").value_or("");
    // A job whose task names no project is listed under every filter; only one that names a
    // different project is left out.
    if (project_id && !project.empty() && project != *project_id) continue;
    json::Value row = json::Value::object();
    // With a missing or unreadable task file the folder name stands in, so the job still gets a
    // row.
    const std::string video = json::text_member(task, "video_ident").value_or(entry.path().filename().string());
    row["video_id"] = video;
    row["source_video_id"] = json::member(task, "source_video_ident");
    row["project_id"] = project;
    row["group_id"] = json::member(task, "group_ident");
    json::Value filename = nullptr;
    if (auto path = json::text_member(task, "video_path"); path && !path->empty()) {
      // The last component: a trailing separator or "." part does not hide it.
      std::string name = fsys::path(pure_path_text(*path)).filename().string();
      if (!name.empty() && name != "." && name != "..") filename = name;
    }
    row["filename"] = filename;
    const std::string st = json::text_member(status, "status").value_or("idle");
    row["status"] = st;
    row["active"] = status::is_active_tracking_status(st);
    // Separate from "active": the status may read active while this process holds no child for the
    // video, for example for a job started by another process.
    row["process_registered"] = names.count(tracking_process_key(video)) > 0;
    for (const char* key :
         {"frames", "total_frames", "progress_percent", "message", "error", "error_code", "exit_code", "updated_at"})
      row[key] = json::member(status, key);
    row["tracking_backend_id"] = json::member(task, "tracking_backend_id");
    row["tracking_arena_name"] = json::member(task, "tracking_arena_name");
    rows.push_back(records::sorted_tree(row));
  }
  // Active jobs come first, then names in byte order, and a row without a name sorts as empty.
  // Inactive "b", active "z", inactive "a" become "z", "a", "b". Equal rows keep the order in
  // which the folders were read.
  std::stable_sort(rows.begin(), rows.end(), [](const json::Value& a, const json::Value& b) {
    const bool aa = a["active"].get<bool>(), ba = b["active"].get<bool>();
    if (aa != ba) return aa;
    const std::string fa = a["filename"].is_string() ? a["filename"].get<std::string>() : "";
    const std::string fb = b["filename"].is_string() ? b["filename"].get<std::string>() : "";
    return fa < fb;
  });
  return rows;
}

}  // namespace zorvela::supervisor
