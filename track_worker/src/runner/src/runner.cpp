/*
 * Carries a job from stored segments to published artifacts in one coroutine, run_tracking_job,
 * with the other functions as its steps. tracking_run_paths settles the locations first, and the
 * later steps take them from there. The child process and this code talk through files: the task
 * file goes in, the status file comes back and is polled. Cancelling is cooperative: the job's
 * status in the shared store is read under its lock between pieces of work. Much of the blocking
 * file and process work goes through run_blocking, and a failed step leaves by an exception.
 */
#include "worker/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/atomic_file.h"
#include "base/descriptor_io.h"
#include "base/digest.h"
#include "base/job_folder.h"
#include "base/json.h"
#include "base/process.h"
#include "base/record_codec.h"
#include "base/track_paths.h"
#include "base/utf8.h"
#include "worker/error.h"
#include "worker/job_processes.h"
#include "worker/state_file.h"
#include "worker/store.h"

namespace zorvela::worker {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kCancelledText = "tracking job was cancelled";
constexpr std::size_t kCopyBuffer = 1048576;

WorkerError cancelled() { return error_from_message(kCancelledText); }

// Takes its arguments by value so that the coroutine's own frame keeps them alive while it waits
// for the lock.
Task<bool> job_is_cancelled(std::shared_ptr<JobStore> store, std::string job_id) {
  // Only the status word is read: no copy of the whole job per MiB copied.
  auto guard = co_await store->lock.lock();
  // A job that is no longer in the map counts as not cancelled, so a vanished record does not stop
  // a run.
  auto it = store->state.jobs.find(job_id);
  co_return it != store->state.jobs.end() && it->second.status == kCancelled;
}

// Suspends the coroutine instead of blocking a thread; the timer lives in the coroutine's frame
// until the wait is over.
Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for a child that was told to end without holding a thread: the
// kernel's process descriptor turns readable at the exit; where the kernel has
// none, a short timer looks again.
Task<void> wait_for_exit(proc::Child& child) {
  // A negative result, as on a kernel without this call, skips the descriptor and leaves the
  // polling loop to do the whole wait.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (fd >= 0) {
    // The stream descriptor takes over fd and closes it at the end of this block.
    asio::posix::stream_descriptor exit_signal(co_await asio::this_coro::executor, fd);
    boost::system::error_code ignored;
    // A failed wait is swallowed on purpose: the loop below asks try_wait in either case, so the
    // worst outcome is a look every 10 ms.
    co_await exit_signal.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ignored));
  }
  while (!child.try_wait()) co_await sleep_for(std::chrono::milliseconds(10));
}

// The error_code overload lets a failure leave as the worker's own error instead of a filesystem
// exception. Folders that already exist are no error.
void create_folders(const std::string& path) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) throw error_from_io(ec.value());
}

// Gives null for a missing name and also for a value that is not an object, so callers need no
// type check first. The pointer reaches into v and must not outlive it. A member holding JSON null
// still gives a non-null pointer.
const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// Accepts whole numbers from zero up, whether held as signed or unsigned. Text, -1 and a fraction
// type such as 12.0 give none, so callers can fall back with value_or.
std::optional<std::uint64_t> u64_member(const json::Value& v, const char* name) {
  const json::Value* m = member(v, name);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  if (m->is_number_integer() && m->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(m->get<std::int64_t>());
  return std::nullopt;
}

// Counts nested containers: a plain value is 0, an empty object 1, and {"a":[1]} is 2, as the 1
// gives 0, the array 1 and the object 2. It recurses once per level.
int tree_depth(const json::Value& v) {
  if (!v.is_array() && !v.is_object()) return 0;
  int deepest = 0;
  for (const auto& item : v) deepest = std::max(deepest, tree_depth(item));
  return deepest + 1;
}

}  // namespace

// Uses f_bavail, the blocks open to unprivileged processes, rather than all free blocks. Both
// factors are widened before multiplying so that the product is formed in 64 bits. A failed query
// gives none, which makes the run skip its space check.
std::optional<std::uint64_t> volume_free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

// Gives one output character per code point, not per byte, for at most 160 of them: "a b/é"
// becomes "a_b__", with a single underscore for the two-byte é.
std::string sanitize_ident_part(std::string_view text) {
  std::string out;
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < 160) {
    const std::size_t start = i;
    auto c = utf8::next(text, i);
    if (!c) {
      // Steps on by exactly one byte after a malformed sequence, so the loop moves forward and a
      // bad byte costs one underscore.
      i = start + 1;
      c = U'\uFFFD';
    }
    const bool keep = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-';
    // The narrowing cast is reached only for ASCII letters, digits and the hyphen, so no code
    // point is cut short.
    out += keep ? static_cast<char>(*c) : '_';
    ++count;
  }
  return out;
}

// Gives the text after the last dot of the last path element, with its case kept: "a.tar.gz" gives
// "gz" and "clip.MP4" gives "MP4". Anything that is not 1 to 12 ASCII letters or digits becomes
// "video", since the result goes into the name of a file on this machine.
std::string source_file_extension(std::string_view file_name) {
  // Splits at both kinds of slash, so a name written with Windows separators also loses its
  // folders.
  auto sep = file_name.find_last_of("/\\");
  std::string_view element = sep == std::string_view::npos ? file_name : file_name.substr(sep + 1);
  if (element.empty() || element == "..") return "video";
  auto dot = element.rfind('.');
  // A leading dot alone marks a hidden file, not an extension: ".mp4" gives "video".
  if (dot == std::string_view::npos || dot == 0) return "video";
  std::string_view ext = element.substr(dot + 1);
  if (ext.empty() || ext.size() > 12) return "video";
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "video";
  return std::string(ext);
}

// Rebuilds the source from its segments through one 1 MiB buffer, checking
// for a cancel before each segment and each piece.
Task<void> reassemble_source(const LocalJob& job, std::shared_ptr<JobStore> store, const TrackingRunPaths& paths) {
  // Stays -1 until the open succeeds and becomes -1 again once closed; Closer relies on that to
  // know whether anything is left to close.
  int out = -1;
  co_await run_blocking([&] {
    // O_TRUNC lets a repeated run start from an empty file. errno is read inside the same lambda,
    // because it belongs to the thread that made the call.
    out = ::open(paths.source_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) throw error_from_io(errno);
  });
  struct Closer {
    // A reference, not a copy, so that resetting out below also disarms this destructor.
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{out};
  Sha256 digest;
  std::uint64_t total = 0;
  std::string buffer(kCopyBuffer, '\0');
  // The order of the manifest's list is the order of the bytes in the rebuilt file; the index only
  // serves to find a segment's file.
  for (const auto& segment : job.manifest.segments) {
    if (co_await job_is_cancelled(store, job.id)) throw cancelled();
    const std::string path = find_manifest_segment(store->data_root, job, segment.index);
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw WorkerError("missing segment " + std::to_string(segment.index), {os_error_text(errno)});
    struct InCloser {
      int fd;
      ~InCloser() { ::close(fd); }
    } in_closer{in};
    while (true) {
      ssize_t n = 0;
      co_await run_blocking([&] {
        // A read broken off by a signal is tried again and is not taken for a failure.
        do n = ::read(in, buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) throw error_from_io(errno);
      });
      if (n == 0) break;
      // A piece read after the job was cancelled is not written.
      if (co_await job_is_cancelled(store, job.id)) throw cancelled();
      // The awaiting coroutine stays suspended until this lambda is done, so the buffer cannot be
      // refilled while it is being hashed and written.
      co_await run_blocking([&] {
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (int e = fs::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
          throw error_from_io(e);
      });
      total += static_cast<std::uint64_t>(n);
    }
  }
  co_await run_blocking([&] {
    if (::fsync(out) != 0) throw error_from_io(errno);
    // out is cleared before close is called, so a close that reports an error is not repeated by
    // Closer on a number that may by then belong to another file.
    int fd = std::exchange(out, -1);
    if (::close(fd) != 0) throw error_from_io(errno);
  });
  // Length is compared before the digest so that a short or long source gets the more telling
  // message.
  if (total != job.manifest.video.source_bytes) throw error_from_message("reconstructed video byte length mismatch");
  // The manifest may spell its digest in capitals; folding A to F here makes the comparison
  // independent of case.
  std::string expected = job.manifest.video.source_sha256;
  for (char& c : expected)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (digest.hex() != expected) throw error_from_message("reconstructed video SHA-256 mismatch");
}

// Only computes paths and creates nothing. The project ident joins the worker and the job:
// instance "lab 1" and job "j7" give "worker_lab_1_job_j7", and a context without an instance id
// uses "unknown".
TrackingRunPaths tracking_run_paths(const std::string& data_root, const LocalJob& job, const WorkerContext& context) {
  TrackingRunPaths p;
  const stdfs::path folder = stdfs::path(data_root) / "jobs" / job.id;
  p.job_folder = folder.string();
  p.source_folder = (folder / "source").string();
  p.source_file =
      (folder / "source" / ("source." + source_file_extension(job.manifest.video.source_filename))).string();
  p.task_file = zorvela::job_folder::task_file(folder).string();
  p.status_file = zorvela::job_folder::status_file(folder).string();
  p.analysis_manifest = (folder / "analysis.json").string();
  p.logs_folder = zorvela::job_folder::worker_logs_folder(folder).string();
  p.result_folder = (folder / "result").string();
  p.project_ident =
      "worker_" + sanitize_ident_part(context.instance_id.value_or("unknown")) + "_job_" + sanitize_ident_part(job.id);
  p.track_output_folder = track_paths::project_folder(context.runtime_root, p.project_ident).string();
  return p;
}

std::uint64_t required_free_bytes(std::uint64_t source_bytes) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // From 2^63 on, doubling would wrap around, so the answer is the largest value and practically
  // no volume can meet it.
  if (source_bytes >= (1ull << 63)) return max;
  const std::uint64_t doubled = source_bytes * 2;
  // Compares before adding, so the sum cannot wrap either. A source of 1073741824 bytes needs
  // 2147483648 + 536870912 = 2684354560.
  return doubled > max - kSpareSpace ? max : doubled + kSpareSpace;
}

// A client task that is not an object counts as an empty one. The runner's members are assigned
// after the client's are copied, so on a shared name the runner's value wins.
json::Value tracking_task(const LocalJob& job, const WorkerContext& context, const TrackingRunPaths& paths) {
  json::Value task = job.manifest.task.is_object() ? job.manifest.task : json::Value::object();
  auto text_or_null = [&](const char* name) -> json::Value {
    if (auto s = json::text_member(task, name)) return *s;
    return nullptr;
  };
  // Both idents must be read before project_ident and video_ident are overwritten below; the
  // client's wishes live on only under the requested_ names.
  const json::Value requested_project = text_or_null("project_ident");
  const json::Value requested_video = text_or_null("video_ident");
  // A peer's job names no program for this machine to run and no folder for
  // it to write in: the encoder and its cache are the worker's own.
  for (const char* outside : {"external_compatibility_execution_authorized", "external_tool_plan_json",
                              "external_tool_config_json", "ffmpeg_path", "frame_preprocessing_cache_root"})
    task.erase(outside);
  // The defaults stand for the mode that is neither Cpu nor Gpu: compute "gpu" with device "auto".
  // Cpu sets both to "cpu", and Gpu keeps "gpu" but pins the device to "cuda".
  const char *compute = "gpu", *device = "auto";
  if (context.compute_mode == ComputeMode::Cpu) compute = device = "cpu";
  if (context.compute_mode == ComputeMode::Gpu) device = "cuda";
  task["requested_project_ident"] = requested_project;
  task["requested_video_ident"] = requested_video;
  task["worker_job_id"] = job.id;
  task["worker_client_id"] = job.client_id;
  task["project_ident"] = paths.project_ident;
  task["video_ident"] = paths.video_ident;
  task["source_video_ident"] = job.manifest.video.source_video_id;
  task["video_path"] = paths.source_file;
  task["tracking_compute_mode"] = compute;
  task["detector_device"] = device;
  task["worker_compute_policy"] = std::string(compute_mode_text(context.compute_mode));
  task["analysis_manifest_path"] = paths.analysis_manifest;
  return task;
}

void write_tracking_task(const TrackingRunPaths& paths, const json::Value& task) {
  const std::string text = json::dumps(records::sorted_tree(task), json::strict_indented());
  write_whole_file(paths.task_file, text, 0644, false);
}

// Code 1 reads "exit code: 1", while 0xC0000005 reads "exit code: 0xc0000005" rather than a
// ten-digit decimal.
std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:08x}", code);
  return "exit code: " + std::to_string(code);
}

// A raw value of -9 gives "terminated by signal 9". As negatives are handled first, what is passed
// on from here never has its top bit set, and the hex form is left to direct callers of
// exit_code_text.
std::string exit_status_text(int raw) {
  if (raw < 0) return "terminated by signal " + std::to_string(-raw);
  return exit_code_text(static_cast<std::uint32_t>(raw));
}

json::Value read_status_json_now(const std::string& path) {
  const auto text = fs::try_read_file(path);
  if (!text) return json::Value::object();
  // A file caught half-written must not end the run, so a parse failure counts as no status and
  // the next poll reads again.
  try {
    return json::loads_strict(*text, json::KeyFault::KeyMustBeAString);
  } catch (const std::exception&) {
    return json::Value::object();
  }
}

// Fills gaps with defaults, so an empty status reads as "running" with 0 frames and 0 percent. The
// total falls back to the manifest's frame count. The percentage is taken as the script gave it,
// without clamping.
TrackingProgress progress_from_status(const json::Value& status, const std::optional<std::uint64_t>& frame_count) {
  TrackingProgress p;
  p.status = json::text_member(status, "status").value_or("running");
  p.frames = u64_member(status, "frames").value_or(0);
  p.total_frames =
      status.is_object() && u64_member(status, "total_frames") ? u64_member(status, "total_frames") : frame_count;
  if (const json::Value* m = member(status, "progress_percent"); m && m->is_number())
    p.progress_percent = m->get<double>();
  if (const json::Value* m = member(status, "tracker_timing")) p.tracker_timing = *m;
  return p;
}

// The job, the pointers and the options come by value because the coroutine's frame must own them
// across its suspensions.
Task<TrackingOutcome> run_tracking_job(LocalJob job, std::shared_ptr<const WorkerContext> context,
                                       std::shared_ptr<JobStore> store, ProgressSink progress, RunOptions options) {
  const TrackingRunPaths paths = tracking_run_paths(store->data_root, job, *context);

  // Preparation: folders, free space, the source, the task file.
  co_await run_blocking([&] { create_folders(paths.source_folder); });
  // The folders are created first because the query needs an existing path. With no answer the
  // check is skipped and the run goes on.
  if (auto free_bytes = options.free_space(paths.job_folder)) {
    const std::uint64_t needed = required_free_bytes(job.manifest.video.source_bytes);
    if (*free_bytes < needed)
      throw error_from_message("insufficient disk space: " + std::to_string(*free_bytes) + " bytes available, " +
                               std::to_string(needed) + " required");
  }
  co_await reassemble_source(job, store, paths);
  // Built only after the source has passed its checks, so the task never names a file that failed
  // them.
  const json::Value task = tracking_task(job, *context, paths);
  co_await run_blocking([&] { write_tracking_task(paths, task); });

  // Launch.
  co_await run_blocking([&] {
    create_folders(paths.logs_folder);
    for (const auto name : {zorvela::job_folder::kTrackerStdoutLog, zorvela::job_folder::kTrackerStderrLog}) {
      // Creating the logs here drops what an earlier run left in them and makes an unwritable
      // folder fail before the launch.
      int fd = ::open((stdfs::path(paths.logs_folder) / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw error_from_io(errno);
      ::close(fd);
    }
  });
  // The clock starts after the source is rebuilt, so compute_ms leaves that out but takes in the
  // launch, the supervision and the publishing of results.
  const auto launched = std::chrono::steady_clock::now();
  proc::SpawnOptions spawn;
  // Python's "-u" and PYTHONUNBUFFERED below keep output from sitting in a buffer, so the logs
  // hold what was printed even if the process is killed.
  spawn.argv = {context->python, "-u",
                (stdfs::path(context->runtime_root) / "local" / "video_track_driver.py").string(), paths.task_file,
                "server"};
  spawn.cwd = context->runtime_root;
  spawn.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"}};
  spawn.stdin_mode = proc::Stream::Null;
  // Files instead of pipes mean that nobody has to drain the output, and the child cannot stall on
  // a full pipe.
  spawn.stdout_mode = proc::Stream::File;
  spawn.stderr_mode = proc::Stream::File;
  spawn.stdout_path = (stdfs::path(paths.logs_folder) / zorvela::job_folder::kTrackerStdoutLog).string();
  spawn.stderr_path = (stdfs::path(paths.logs_folder) / zorvela::job_folder::kTrackerStderrLog).string();
  // Makes the child the leader of its own group, so its pid is also the group's id; the guard's
  // kill with a negative pid depends on this.
  spawn.new_process_group = true;
  proc::Child child;
  try {
    child = proc::spawn(spawn);
  } catch (const std::exception& e) {
    std::string cause = e.what();
    // Cuts the text up to the first ": ", so a message such as "spawn: not found" is passed on as
    // "not found".
    if (auto colon = cause.find(": "); colon != std::string::npos) cause = cause.substr(colon + 2);
    throw WorkerError("failed to launch the Zorvela tracking runtime", {cause});
  }
  const pid_t group = child.pid();
  register_job_group(group);
  // Takes effect on each way out from here, whether by return or exception. Being declared after
  // child, it is destroyed first.
  struct GroupGuard {
    pid_t g;
    ~GroupGuard() {
      // Whatever the script left behind in its group ends with it.
      ::kill(-g, SIGKILL);
      unregister_job_group(g);
    }
  } group_guard{group};

  // Supervision.
  TrackingProgress last;
  // Differs from the default "running", so a first poll with 0 frames already counts as a change
  // and is reported.
  last.status = "starting";
  last.total_frames = job.manifest.video.frame_count;
  int exit_raw = 0;
  while (true) {
    // Asked before the exit check, so a job that is cancelled and finishes within the same
    // interval ends as cancelled.
    if (co_await job_is_cancelled(store, job.id)) {
      co_await run_blocking([&] { proc::terminate_tree(child.pid()); });
      // The error is thrown only once the child has gone, so the caller does not carry on while
      // the script is still running.
      co_await wait_for_exit(child);
      throw cancelled();
    }
    std::optional<int> ended;
    co_await run_blocking([&] { ended = child.try_wait(); });
    if (ended) {
      exit_raw = *ended;
      break;
    }
    json::Value status;
    co_await run_blocking([&] { status = read_status_json_now(paths.status_file); });
    TrackingProgress now = progress_from_status(status, job.manifest.video.frame_count);
    // Only a new frame count or status word sends a report; a change in the percentage or timing
    // alone does not.
    if (now.frames != last.frames || now.status != last.status) {
      if (progress) progress(now);
      last = now;
    }
    // The interval is also roughly the longest a cancel or an exit goes unnoticed.
    co_await sleep_for(options.poll_interval);
  }
  if (exit_raw != 0) {
    json::Value status;
    // Read afresh, because the script may have written its error after the last poll.
    co_await run_blocking([&] { status = read_status_json_now(paths.status_file); });
    const std::string detail = json::text_member(status, "error").value_or("see worker logs");
    throw error_from_message("tracking runtime exited with " + exit_status_text(exit_raw) + "; " + detail);
  }

  // Results.
  json::Value final_status;
  co_await run_blocking([&] { final_status = read_status_json_now(paths.status_file); });
  // Exit code 0 is not enough. A missing status compares unequal to "completed" as well, so an
  // absent or unreadable file fails here.
  if (json::text_member(final_status, "status") != std::optional<std::string>("completed"))
    throw error_from_message("tracking runtime ended without a completed scientific track");
  TrackingOutcome outcome;
  outcome.processed_frames = u64_member(final_status, "frames").value_or(last.frames);
  struct Candidate {
    std::string source, name, media_type;
  };
  // Note the crossed names: analysis.json is published from the track output folder, while the job
  // folder's own analysis.json goes out as analysis-manifest.json.
  const std::vector<Candidate> candidates = {
      {track_paths::track_file_at(paths.track_output_folder, paths.video_ident).string(), "trajectory.track",
       "application/x-zorvela-track"},
      {track_paths::analysis_manifest_at(paths.track_output_folder, paths.video_ident).string(), "analysis.json",
       "application/json"},
      {paths.analysis_manifest, "analysis-manifest.json", "application/json"},
      {paths.status_file, "runtime-status.json", "application/json"},
  };
  co_await run_blocking([&] {
    create_folders(paths.result_folder);
    for (const auto& c : candidates) {
      struct stat st {};
      // Absent sources are skipped without an error; the check after the loop makes only
      // trajectory.track compulsory.
      if (::stat(c.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string target = artifact_path(store->data_root, job.id, c.name);
      std::error_code ec;
      stdfs::copy_file(c.source, target, stdfs::copy_options::overwrite_existing, ec);
      if (ec) throw error_from_io(ec.value());
      struct stat copied {};
      if (::stat(target.c_str(), &copied) != 0) throw error_from_io(errno);
      const auto size = static_cast<std::uint64_t>(copied.st_size);
      // The copy is measured, not the source, and stays for a look after the failure.
      if (size > kArtifactLimit)
        throw error_from_message("tracking result artifact " + c.name + " exceeds the 512 MiB contract limit");
      std::string digest;
      try {
        // Hashes the copy, as with the size, so the descriptor matches the file that is published.
        digest = sha256_file_hex(target);
      } catch (const std::exception& e) {
        throw error_from_io_text(e.what());
      }
      outcome.artifacts.push_back({c.name, c.media_type, size, digest});
    }
  });
  bool has_track = false;
  for (const auto& a : outcome.artifacts) has_track = has_track || a.name == "trajectory.track";
  if (!has_track) throw error_from_message("tracking runtime reported completion but did not publish trajectory.track");
  // Runs only once the track has been copied; a failure before this point leaves the output folder
  // in place. An error in the removal is ignored, as the results are already published.
  co_await run_blocking([&] {
    std::error_code ec;
    stdfs::remove_all(paths.track_output_folder, ec);
  });
  json::Value timing = json::Value::object();
  if (const json::Value* t = member(final_status, "tracker_timing")) timing = *t;
  // A timing tree deeper than the state file can hold would make it unreadable.
  if (tree_depth(timing) > 122) timing = json::Value::object();
  // The timing block is asked first and the top level of the status second. A timing tree dropped
  // for its depth is empty by now, so the top level decides.
  outcome.detector_id = json::text_member(timing, "detector_id");
  if (!outcome.detector_id) outcome.detector_id = json::text_member(final_status, "detector_id");
  outcome.runtime_device = json::text_member(timing, "device");
  if (!outcome.runtime_device) outcome.runtime_device = json::text_member(final_status, "detector_processing_device");
  if (!outcome.runtime_device) outcome.runtime_device = json::text_member(final_status, "detector_runtime_device");
  outcome.diagnostics = json::Value::object();
  outcome.diagnostics["tracker_timing"] = timing;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched);
  outcome.compute_ms = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  co_return outcome;
}

}  // namespace zorvela::worker
