/*
 * Runs the outside pose tool over one task's video: it checks the task and the runtime, crops the
 * video when a zone asks for it, writes a runtime configuration, spawns the tool and turns its
 * output lines into status updates. A RunValues record is filled along the way and handed to the
 * recording functions, which put the outcome into the analysis manifest. Refusals before the spawn
 * throw without recording, while a stop and a non-zero exit are recorded first and then thrown. On
 * success the track file is written first, then the completed status, then the manifest.
 */
#include "freeswim_bridge/run_driver.h"

#include "common/task_values.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "base/atomic_file.h"
#include "base/path_id.h"
#include "base/process.h"
#include "base/stop_signal.h"
#include "base/text.h"
#include "base/time.h"
#include "base/track_paths.h"
#include "freeswim_bridge/helpers.h"
#include "freeswim_bridge/probe.h"
#include "freeswim_bridge/result_import.h"
#include "freeswim_bridge/result_values.h"

namespace zorvela::freeswim_bridge {

using task_values::member;

namespace sfs = std::filesystem;
using json::Value;

namespace {

// Ends the child's process group and reaps it when the call leaves early, so
// no tool process outlives the lane.
class ChildGuard {
 public:
  // The guard holds a reference, so the child must outlive it. The driver declares the child just
  // before the guard, and locals are destroyed in reverse order.
  explicit ChildGuard(proc::Child& child) : child_(child) {}
  ~ChildGuard() {
    if (!armed_ || child_.exited()) return;
    // The tree is ended before the wait, because waiting on a tool that is still running would
    // hold up the unwinding.
    proc::terminate_tree(child_.pid());
    child_.wait();
  }
  void disarm() { armed_ = false; }

 private:
  proc::Child& child_;
  // Stays true until disarm(), so an exception from a status write or a failed read also ends the
  // tool.
  bool armed_ = true;
};

bool stop_requested(const sfs::path& control_file) {
  // A SIGINT or SIGTERM to the job that runs the tool stops it too.
  if (stop_signal::received()) return true;
  // With the error code form a failed check does not throw and counts as no stop request.
  std::error_code ec;
  if (!sfs::exists(control_file, ec)) return false;
  const Value control = _read_json_file(control_file);
  // The match is exact, with no trimming or case folding: "Stop" and "stop " leave the run going.
  return member(control, "action") == "stop";
}

// Names a run by its UTC time down to the microsecond, in a form that fits in file names. Both
// parts come from one clock reading, so the fraction belongs to the printed second.
std::string run_token_now() {
  const auto now = time::Clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  // Adding 1000000 and dropping the leading 1 pads the fraction to six digits: 4211 becomes
  // "1004211", then "004211". With 15 characters of date and time and the final Z, the token is 22
  // characters long.
  return time::format_utc(now, "%Y%m%dT%H%M%S") + std::to_string(1000000 + micros).substr(1) + "Z";
}

// Turns an id of the task into a name usable in paths. An id with no text becomes "unknown", so
// tasks without ids share that name; an id such as "../x" is refused with an error that carries
// the field name given in what.
std::string id_or_unknown(const Value& v, const char* what) {
  const auto t = _normalize_text(v);
  if (!t) return "unknown";
  // The ids name the track folder and file, the crop, the run configuration
  // and the tool's output folder.
  require_safe_path_component(*t, what);
  return *t;
}

}  // namespace

Value run_zebrazoom_tracking(const Value& task_data, const sfs::path& status_file, const sfs::path& control_file,
                             const sfs::path& v2_root, const std::optional<sfs::path>& analysis_manifest_path) {
  RunValues run;
  run.task_data = task_data;
  run.analysis_manifest_path = analysis_manifest_path;
  run.status_file = status_file;
  // Taken before the probe and the crop, so the recorded span covers the preparation as well as
  // the tool's own time.
  run.started_at = _utc_now_iso();
  // The probe comes before anything is created, so a machine without the runtime is left with no
  // new files or folders.
  run.probe = probe_zebrazoom();
  if (!(member(run.probe, "available") == true)) {
    const auto hint = _normalize_text(member(run.probe, "install_hint"));
    throw RunError(hint ? *hint : "Zoza pose runtime is not available");
  }
  run.video_id = id_or_unknown(member(task_data, "video_ident"), "video_ident");
  run.project_id = id_or_unknown(member(task_data, "project_ident"), "project_ident");
  const auto video_path = _normalize_text(member(task_data, "video_path"));
  if (!video_path) throw RunError("Zoza pose enrichment requires task.video_path");
  run.source_video = *video_path;
  std::error_code ec;
  if (!sfs::exists(run.source_video, ec)) throw NotFoundError("Video file not found: " + *video_path);

  const auto ramka = _normalize_text(member(task_data, "ramka"));
  const auto zone = _parse_zone_rect(ramka ? Value(*ramka) : Value(nullptr));
  const auto info = _read_video_info(run.source_video);
  // An absent zone, or one that covers the whole frame, leaves this empty, and the tool then gets
  // the source video itself. On a 640x480 video "10:20:30:40" gives x 64, y 96, width 192 and
  // height 192.
  run.arena_rect_px = _zone_rect_to_pixels(zone, info);
  // Zero stands for an unknown length; the completed record then uses the number of imported rows
  // instead.
  const std::int64_t total_frames = info ? info->frame_count : 0;
  // One token goes to both the crop and the runtime configuration, which ties the files of one run
  // together and keeps them apart from those of other runs.
  run.run_token = run_token_now();

  const Value settings = _find_tool_settings(task_data, "zebrazoom");
  const auto config_path = _normalize_text(member(settings, "configPath"));
  if (!config_path) throw RunError("Zoza pose config path is missing in pipeline settings");
  run.config_path = *config_path;
  if (!sfs::exists(run.config_path, ec)) throw NotFoundError("Zoza pose config file not found: " + *config_path);
  run.configured_output_root = _normalize_text(member(settings, "outputRootDir"));

  const sfs::path track_dir = track_paths::project_folder(v2_root, run.project_id);
  // Folders are made only after the ids, the video and the configuration path have passed their
  // checks, so a refused task leaves none behind.
  sfs::create_directories(track_dir);
  run.track_file = track_paths::track_file_at(track_dir, run.video_id);

  auto [input_video, crop_summary] = _prepare_arena_crop_video(run.source_video, track_dir, run.video_id, run.run_token,
                                                               run.arena_rect_px, status_file);
  run.input_video = input_video;
  run.crop_summary = crop_summary;
  // This takes the video the tool will read, which may be the crop, so the crop has to be ready
  // first.
  auto prepared = _prepare_runtime_config(run.config_path, run.input_video, track_dir, run.video_id, run.run_token,
                                          run.configured_output_root);
  run.runtime_config_path = prepared.runtime_config_path;
  run.runtime_config = prepared.config;
  run.effective_output_root_dir = prepared.effective_output_root_dir;
  run.detected_video_fps = prepared.detected_video_fps;

  const auto python = _normalize_text(member(run.probe, "python_executable"));
  const std::string name = run.input_video.filename().string();
  const std::string stem = video_stem(run.input_video);
  // The tool takes folder, stem and extension as separate arguments. For "clip.mp4" the stem has 4
  // characters and substr(5) gives "mp4". A name without an extension gives an empty one; the
  // length check also keeps substr from starting past the end, which would throw.
  const std::string extension = stem.size() < name.size() ? name.substr(stem.size() + 1) : "";
  run.command = {python ? *python : "python3",           "-m", "zebrazoom",
                 run.input_video.parent_path().string(), stem, extension,
                 run.runtime_config_path.string()};

  // Common fields of the records written before any result exists. Progress is 0 while preparing
  // and null while the tool runs, since its output gives no percentage.
  auto stage_record = [&](const char* status, const Value& progress) {
    Value s = Value::object();
    s["status"] = status;
    s["video_id"] = run.video_id;
    s["frames"] = 0;
    s["total_frames"] = total_frames;
    s["progress_percent"] = progress;
    return s;
  };
  Value initializing = stage_record("initializing", 0);
  initializing["message"] = "Preparing fish pose enrichment run...";
  initializing["engine"] = "zebrazoom";
  // Replaces the file rather than merging, so the frame counts left by the crop step do not
  // linger.
  write_status(status_file, initializing, false);

  proc::SpawnOptions options;
  options.argv = run.command;
  options.cwd = run.source_video.parent_path().string();
  options.env["PYTHONIOENCODING"] = "utf-8";
  // The working folder is the video's: "-m zebrazoom" must not import a
  // zebrazoom.py lying beside the video.
  options.env["PYTHONSAFEPATH"] = "1";
  options.stdin_mode = proc::Stream::Inherit;
  options.stdout_mode = proc::Stream::Pipe;
  // With both streams in one pipe, error text appears among the lines in the status, and the tool
  // cannot block on a second pipe that nobody reads.
  options.merge_stderr = true;
  proc::Child child = proc::spawn(options);
  ChildGuard guard(child);

  Value running_record = stage_record("running", nullptr);
  running_record["pid"] = static_cast<std::int64_t>(child.pid());
  running_record["message"] =
      "Zoza pose enrichment is running. This pipeline lane does not provide a live video stream.";
  running_record["engine"] = "zebrazoom";
  write_status(status_file, running_record, false);

  // The stop ends the tool itself and does not wait for it; processes the
  // tool started are its own to end.
  auto cancel = [&] {
    ::kill(child.pid(), SIGTERM);
    // Disarmed before the recording and the throw; otherwise the unwinding would end the whole
    // process tree and wait for it.
    guard.disarm();
    _record_cancelled_run(run);
    throw RunError("Zoza pose enrichment run cancelled");
  };
  // Handles one finished line. Bytes that do not decode are replaced, and blank lines are neither
  // printed nor put into the status, but they still lead to a look at the control file.
  auto handle_line = [&](const std::string& raw) {
    const std::string line(text::py_strip(text::decode_replace(raw)));
    if (!line.empty()) {
      std::cout << "[ZEBRAZOOM] " << line << "\n" << std::flush;
      // Starts from a copy of the running record, so each merge restates its fields and changes
      // only the message.
      Value merge = running_record;
      merge["message"] = line;
      write_status(status_file, merge, true);
    }
    // Checked after the status write, so the line that came with the stop is still on record.
    if (stop_requested(control_file)) cancel();
  };

  // Lines end at LF, CR or CR LF. The control file is read once per line, so
  // a stop asked for while the tool is silent waits for its next line.
  std::string pending;
  // Kept outside the read loop because a CR may end one buffer and its LF begin the next; the pair
  // must still count as one line end.
  bool after_cr = false;
  char buf[8192];
  const int fd = child.stdout_fd();
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is not the end of the output, so the read is simply
      // repeated.
      if (errno == EINTR) continue;
      throw RunError("cannot read the tool's output");
    }
    // Zero comes when every holder of the pipe's write end has closed it, which includes processes
    // that inherited it from the tool.
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (after_cr && c == '\n') {
        after_cr = false;
        continue;
      }
      after_cr = false;
      if (c == '\n' || c == '\r') {
        after_cr = c == '\r';
        handle_line(pending);
        pending.clear();
      } else {
        pending += c;
      }
    }
  }
  // Text after the last line end is still a line: it reaches the status and gives the control file
  // one more look.
  if (!pending.empty()) handle_line(pending);
  const int code = child.wait();
  // The child is reaped by now and its pid may be used again, so the guard must not signal it.
  guard.disarm();
  if (code != 0) {
    _record_failed_run(run, code);
    throw RunError("Zoza pose enrichment exited with code " + std::to_string(code));
  }

  auto api = bind_data_api();
  // Positions in the results count from the corner of the crop; the offset moves them back to the
  // source frame. A head at 10, 20 with the arena at 64, 96 becomes 74, 116.
  const std::pair<std::int64_t, std::int64_t> offset = run.arena_rect_px
                                                           ? std::make_pair(run.arena_rect_px->x, run.arena_rect_px->y)
                                                           : std::make_pair<std::int64_t, std::int64_t>(0, 0);
  ImportResult imported =
      _import_zebrazoom_track_rows(*api, run.input_video, run.effective_output_root_dir, offset, run.arena_rect_px);
  const auto frames = static_cast<std::int64_t>(imported.rows.size());
  // Same bytes as an in-place write, through the one track publisher.
  track_paths::write_track_file(run.track_file, _serialize_legacy_track_rows(imported.rows));

  Value completed = Value::object();
  completed["status"] = "completed";
  completed["video_id"] = run.video_id;
  completed["frames"] = frames;
  completed["total_frames"] = total_frames > 0 ? total_frames : frames;
  completed["progress_percent"] = 100;
  completed["message"] = "Zoza pose enrichment completed successfully";
  completed["engine"] = "zebrazoom";
  Value tool = Value::object();
  for (const char* key : {"output_prefix", "result_h5_path", "result_json_path", "bout_frame_count"})
    tool[key] = member(imported.summary, key);
  tool["config_path"] = run.config_path.string();
  completed["zebrazoom"] = tool;
  write_status(status_file, completed, false);
  // Runs last: if recording throws, the track file and the completed status are already in place.
  _record_completed_run(run, frames, completed, imported.summary);

  Value result = Value::object();
  result["engine"] = "zebrazoom";
  result["track_file"] = run.track_file.string();
  result["frames_processed"] = frames;
  result["status"] = completed;
  result["import_summary"] = imported.summary;
  return result;
}

}  // namespace zorvela::freeswim_bridge
