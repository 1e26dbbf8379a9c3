/*
 * Runs the tracker as a child process and turns its printed output into the job's status.
 * run_two_sided_lane picks the script or a native module, spawns it and writes the first record;
 * monitor then reads lines through LineReader into LaneState until the stream ends or a stop comes
 * by signal or control file. finish_run drains the rest, waits for the exit and judges the run by
 * the stop flag, the tracker's report and the exit code. For a published track the post-steps run
 * before the completed record is written.
 */
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "base/atomic_file.h"
#include "base/job_folder.h"
#include "base/process.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/status_merge.h"
#include "base/stop_signal.h"
#include "base/text.h"
#include "base/track_paths.h"
#include "base/whole_number.h"
#include "common/pyrepr.h"
#include "common/tracker_report.h"
#include "common/unicode_case.h"
#include "posture_annotate/enrich.h"
#include "video_track_driver/driver.h"
#include "video_track_driver/progress.h"
#include "video_track_driver/run_context.h"
#include "video_track_driver/school_link.h"
#include "video_track_driver/status_file.h"
#include "video_track_driver/text.h"

namespace zorvela::video_track_driver {

namespace stdfs = std::filesystem;

namespace {

// Lines of the child's merged output, split as Python's universal newlines do.
// While it waits for the child it also watches for a stop signal to the job.
class LineReader {
 public:
  // The descriptor is borrowed: the reader never closes it, so it must stay open for as long as
  // reads go on.
  explicit LineReader(int fd) : fd_(fd) {}

  // One line with its end, or "" at the end of the stream or, once, at the
  // first stop signal (stop_signalled() then says so).
  std::string read_line() {
    for (;;) {
      // Starts where the last search stopped, so a long line that arrives in pieces is not
      // searched from its beginning each time.
      for (std::size_t i = scanned_; i < buf_.size(); ++i) {
        if (buf_[i] == '\n') return take(i + 1);
        if (buf_[i] == '\r') {
          // With "50%\r" in the buffer the next byte decides: "\n" makes it a line of 5 bytes,
          // anything else ends the line after 4 and stays for the next one.
          if (i + 1 < buf_.size()) return take(buf_[i + 1] == '\n' ? i + 2 : i + 1);
          // No byte can follow at the end of the stream, so a lone "\r" ends the line.
          if (eof_) return take(i + 1);
          scanned_ = i;  // wait for the next byte: "\r\n" is one line end
          break;
        }
        scanned_ = i + 1;
      }
      // The last line may lack an end. An empty buffer gives "", which cannot be confused with a
      // blank line, since that still carries its line end.
      if (eof_) return take(buf_.size());
      // Bytes already buffered are not lost at a stop signal; read_rest hands them out later.
      if (!fill()) return "";
    }
  }

  // Loops on eof_ and ignores what fill returns, so a stop signal does not cut the rest short. It
  // blocks until every writer has closed the pipe.
  std::string read_rest() {
    while (!eof_) fill();
    return take(buf_.size());
  }

  bool stop_signalled() const { return signalled_; }
  // The job is stopping: fn runs at each stop signal from now on, and none
  // ends a read any more.
  void once_stopped(std::function<void()> fn) {
    // Set here too because a stop from the control file comes without a signal. The first signal
    // after it then runs fn instead of ending a read.
    signalled_ = true;
    later_signal_ = std::move(fn);
  }

 private:
  // False at the first stop signal, before anything more was read.
  bool fill() {
    for (;;) {
      const int wake = stop_signal::wake_fd();
      // Without a wake descriptor the count passed to poll is 1, so the second entry is not looked
      // at. The timeout of -1 waits without limit.
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(p, wake >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        // A signal handler may interrupt poll; that is no failure, and the next round sees the
        // wake byte.
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "reading the tracker output");
      }
      // The wake is looked at before the pipe, so a stop signal goes ahead of output that is ready
      // at the same moment. That output stays in the pipe for a later read.
      if (wake >= 0 && (p[1].revents & POLLIN) && stop_signal::take_wakes() > 0) {
        if (!signalled_) {
          signalled_ = true;
          return false;
        }
        if (later_signal_) later_signal_();
      }
      // Any event counts, not just POLLIN: when the writers are gone poll may report a hang-up
      // alone, and the read below then returns 0 and marks the end.
      if (p[0].revents == 0) continue;
      char chunk[8192];
      ssize_t n;
      do n = ::read(fd_, chunk, sizeof chunk);
      while (n < 0 && errno == EINTR);
      if (n < 0) throw std::system_error(errno, std::generic_category(), "reading the tracker output");
      // The end of the stream still returns true, so read_line goes round once more and gives out
      // what is left in the buffer.
      if (n == 0) eof_ = true;
      else buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }
  std::string take(std::size_t n) {
    // Decoding waits for a whole line, so a multi-byte character split between two reads is joined
    // before it is decoded.
    std::string line = text::decode_replace(std::string_view(buf_).substr(0, n));
    buf_.erase(0, n);
    // The bytes that moved to the front have not been searched yet.
    scanned_ = 0;
    return line;
  }
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  bool signalled_ = false;
  std::function<void()> later_signal_;
};

bool contains(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

bool is_number(const json::Value& v) { return v.is_number(); }

std::string plain(std::int64_t n) { return std::to_string(n); }

// What monitor learns from the output and finish_run needs for the final record. progress_meter
// must be filled before monitor starts, as both functions use it without a check.
struct LaneState {
  std::int64_t total_frames = 0;
  std::int64_t frame_count = 0;
  std::int64_t iteration_count = 0;
  bool stop_requested = false;
  std::optional<TrackingProgressMeter> progress_meter;
  json::Value tracker_timing;  // null: none yet
  double last_progress_status_at = 0.0;
  // The tracker's own report of its end: what it published, and whether it
  // got that far.
  tracker_report::RunReport report;
};

json::Value running_record(const RunContext& ctx, const json::Value& progress, pid_t pid, const std::string& message) {
  json::Value r = json::Value::object();
  r["status"] = "running";
  r["video_id"] = ctx.video_ident;
  // The progress keys go in before pid and message, so those two win if a key appears in both.
  r.update(progress);
  r["pid"] = static_cast<std::int64_t>(pid);
  r["message"] = message;
  return r;
}

// Reads the tracker line by line until its output ends or a stop is asked for. It does not wait
// for the exit; finish_run does that, and reads what is still in the pipe after a stop.
void monitor(const RunContext& ctx, proc::Child& child, LineReader& reader, LaneState& st) {
  const auto status_file = ctx.status_file.string();
  for (;;) {
    std::string raw = reader.read_line();
    if (raw.empty()) {
      if (reader.stop_signalled()) {
        // A signal to the job is its stop request, seen at once: the tracker
        // runs in a group of its own, so it is stopped here, not left to
        // publish on its own after the job has ended.
        say("[WRAPPER] Stop signal received (" + stop_signal::signal_name(stop_signal::received()) + ")");
        st.stop_requested = true;
        child.signal_group(SIGTERM);
        // A tracker that does not end at the first is killed at the next signal.
        reader.once_stopped([&child] { child.signal_group(SIGKILL); });
      }
      break;
    }
    ++st.iteration_count;
    std::string line(text::py_strip(raw));
    if (line.empty()) continue;
    say("[TRACKER] " + line);
    // The report must see the lines in both this loop and echo_drained, because finish_run decides
    // by it whether the track was published.
    st.report.note(line);
    // Lowered as Unicode, so the Russian words below match in either case as the English ones do.
    std::string lower = unicode::lower(line);
    // TensorFlow information lines may hold words such as "failed" without the tracker having
    // failed. They are spared the error echo only; the checks further down still see them.
    bool is_tensorflow_info = contains(lower, "tensorflow") && (contains(lower, "i ") || contains(lower, "info"));
    if (!is_tensorflow_info) {
      for (const char* k : {"error:", "exception", "traceback", "failed", "ошибка", "[task error]", "[init error]"}) {
        if (contains(lower, k)) {
          say("[TRACKER ERROR] " + line);
          // One error echo is enough for a line that matches several words.
          break;
        }
      }
    }
    if (line.rfind("[TRACKER PERF] ", 0) == 0) {
      try {
        // 15 is the length of the prefix "[TRACKER PERF] ", its trailing space included, so the
        // JSON text starts right there.
        json::Value timing = json::loads(std::string_view(line).substr(15));
        // Kept for finish_run, where the fps and elapsed time of the latest record replace the
        // meter's own figures. A value that is no object is stored too, and finish_run passes over
        // it.
        st.tracker_timing = timing;
        if (timing.is_object()) {
          // Infinity or NaN in the record becomes null in the status file.
          json::Value r = json::Value::object();
          r["tracker_timing"] = timing;
          write_status(status_file, r, true);
        }
      } catch (const json::ParseError&) {
      }
    }
    if (contains(lower, "фреймов в секунду") || contains(lower, "source fps"))
      st.progress_meter->set_source_fps(parse_last_number(line));
    if (contains(lower, "количество кадров") || contains(lower, "total frames") || contains(lower, "frame count")) {
      auto parsed_total_frames = parse_last_number(line);
      // Zero, a negative count, NaN or a line without a number leaves the earlier total in place.
      if (parsed_total_frames && *parsed_total_frames > 0) {
        // round() of an infinite count fails, and the failure ends the run;
        // a finite count past 64 bits is held at the largest one.
        if (std::isinf(*parsed_total_frames)) throw std::overflow_error("cannot convert float infinity to integer");
        // 0x1p63 is 2^63, one more than the largest 64-bit integer, so a value from there on would
        // not fit the conversion.
        st.total_frames = *parsed_total_frames >= 0x1p63 ? std::numeric_limits<std::int64_t>::max()
                                                         : round_half_even_int(*parsed_total_frames);
        auto progress =
            st.progress_meter->observe(static_cast<double>(st.frame_count), static_cast<double>(st.total_frames));
        // Written as progress, which asks for an already recorded failure to be kept.
        write_progress_status(status_file, running_record(ctx, progress, child.pid(),
                                                          "Tracking in progress: " + plain(st.frame_count) + "/" +
                                                              plain(st.total_frames) + " frames"));
      }
    }
    if (contains(lower, "start frame")) {
      try {
        auto parts = text::py_split(line);
        // The last word must be the number: "Start frame 120" has three words and sets frame_count
        // to 120. Shorter lines are ignored.
        if (parts.size() >= 3) {
          auto n = py::parse_int(parts.back());
          // Caught just below: a line whose last word is no whole number is skipped, and
          // frame_count keeps its value.
          if (!n) throw std::invalid_argument("invalid literal for int()");
          st.frame_count = *n;
          double now = monotonic_seconds();
          // The frame count follows each such line, but the status file is written at most twice a
          // second. After a write at 10.0 s, a line at 10.3 s is only counted and one at 10.5 s
          // writes again.
          if (now - st.last_progress_status_at >= 0.5) {
            auto progress = st.progress_meter->observe(static_cast<double>(st.frame_count),
                                                       static_cast<double>(st.total_frames), now);
            std::string message =
                st.total_frames > 0 ? "Processing frame " + plain(st.frame_count) + "/" + plain(st.total_frames) + "..."
                                    : "Processing frame " + plain(st.frame_count) + "...";
            write_progress_status(status_file, running_record(ctx, progress, child.pid(), message));
            st.last_progress_status_at = now;
          }
        }
      } catch (const std::exception&) {
      }
    }
    // The control file is looked at by line count, not by time, so a stop placed there is noticed
    // only while the tracker keeps printing. A signal is seen even when it is silent.
    if (st.iteration_count % 50 == 0) {
      // Existence and size as stat gives them, for any kind of entry: a folder
      // of that name has a size, and its read below fails as a warning.
      struct stat control_stat {};
      if (::stat(ctx.control_file.c_str(), &control_stat) == 0 && control_stat.st_size > 0) {
        try {
          // An int past 64 bits keeps its digits, as json.load reads it.
          json::Value control = json::loads_whole(fs::read_file(ctx.control_file.string()));
          if (!control.is_object())
            throw std::runtime_error(std::string(zorvela::job_folder::kControlFile) + " does not hold a JSON object");
          if (control.contains("action") && control["action"] == "stop") {
            say("[WRAPPER] Stop command received (" + std::string(zorvela::job_folder::kControlFile) + ": " +
                pyrepr::str(pyrepr::from_json(control)) + ")");
            // Set before finish_run sees the exit code, so a tracker ended by the signal is
            // recorded as stopped and not as failed.
            st.stop_requested = true;
            child.signal_group(SIGTERM);
            // After a stop from the control file the first signal to the job already kills the
            // tracker, since SIGTERM has been sent once.
            reader.once_stopped([&child] { child.signal_group(SIGKILL); });
            // Leaves the reading loop itself; finish_run picks up the remaining output.
            break;
          }
        } catch (const std::exception& e) {
          // A control file that cannot be read or parsed does not stop the tracking; it is tried
          // again at a later check.
          say("[WRAPPER] Warning: Failed to parse " + std::string(zorvela::job_folder::kControlFile) + ": " + e.what());
        }
      }
    }
  }
}

// A post-step that did not run or failed: a warning line and its status keys.
json::Value merge_warning(const RunContext& ctx, const char* status_key, const char* warning_key,
                          const std::string& status, const std::string& warning) {
  say("[WRAPPER] WARNING: " + warning);
  json::Value r = json::Value::object();
  r[status_key] = status;
  r[warning_key] = warning;
  write_status(ctx.status_file.string(), r, true);
  // Null lets a caller return this call directly as its "nothing attached" result, which
  // finish_run tests for truth.
  return nullptr;
}

// Ids may be numbers or text: 7 and "7" both give "7". A missing key gives "unknown", while a key
// that holds null gives "None".
std::string id_text(const json::Value& task, const char* key) {
  return task.contains(key) ? python_str(task[key]) : std::string("unknown");
}

}  // namespace

// Adds body-state data to the finished track. A missing track or a failed enrichment becomes a
// warning in the status file and a null result, so the completed track is not turned into a failed
// run.
json::Value run_posture_annotate(const RunContext& ctx) {
  auto track_path = track_paths::track_file(ctx.v2_root, id_text(ctx.task_data, "project_ident"),
                                            id_text(ctx.task_data, "video_ident"));
  std::error_code ec;
  // With the error code a path that cannot be examined counts as missing and is recorded as
  // skipped, instead of throwing.
  if (!stdfs::exists(track_path, ec))
    return merge_warning(ctx, "posture_annotate_status", "posture_annotate_warning", "skipped",
                         "Native body-state enrichment skipped: track file not found: " + track_path.string());
  std::string error;
  try {
    posture_annotate::EnrichFileOptions options;
    if (ctx.analysis_manifest_path) options.manifest_path = ctx.analysis_manifest_path->string();
    json::Value result = posture_annotate::enrich_track_file(track_path.string(), options);
    json::Value summary = result.is_object() ? json::member(result, "summary") : json::Value();
    json::Value r = json::Value::object();
    // A result without a summary object still counts as completed, because the call came back
    // without an exception.
    r["posture_annotate_status"] = summary.is_object() ? json::member(summary, "status") : json::Value("completed");
    r["posture_annotate"] = summary;
    r["body_state_enrichment_source"] = posture_annotate::ENRICHMENT_SOURCE;
    write_status(ctx.status_file.string(), r, true);
    say("[WRAPPER] Native body-state enrichment completed");
    return result;
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The status file gets the failure first, so it is on record even if the manifest update below
  // fails.
  merge_warning(ctx, "posture_annotate_status", "posture_annotate_warning", "failed",
                "Native body-state enrichment failed: " + error);
  if (ctx.analysis_manifest_path) {
    try {
      auto path = ctx.analysis_manifest_path->string();
      status::MergeOptions o;
      o.write = json::indented(2, false);
      // A manifest that cannot be read is left as it is.
      if (stdfs::exists(path)) (void)json::loads(fs::read_file(path));
      // Reached only if an existing manifest has just parsed; a parse error goes to the catch
      // before anything is merged. The callback replaces the posture_annotate entry and touches no
      // other key.
      status::merge_json_file(
          path,
          [&](json::Value& manifest) {
            json::Value entry = json::Value::object();
            entry["runtime_version"] = posture_annotate::NATIVE_BODY_STATE_VERSION;
            entry["status"] = "failed";
            entry["error"] = error;
            entry["created_at"] = utc_now_iso();
            manifest["posture_annotate"] = entry;
          },
          o);
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

namespace {

// Handles lines printed after monitor stopped reading. They are echoed and noted in the report,
// but frame counts and timing records in them are no longer taken up.
void echo_drained(const std::string& remaining_output, LaneState& st) {
  for (const auto& raw : split_lines(remaining_output)) {
    std::string line(text::py_strip(raw));
    if (line.empty()) continue;
    say("[TRACKER] " + line);
    st.report.note(line);
    std::string lower = unicode::lower(line);
    for (const char* k : {"error", "exception", "traceback", "failed", "ошибка"}) {
      if (contains(lower, k)) {
        say("[TRACKER ERROR] " + line);
        break;
      }
    }
  }
}

// Ends the run: reads the remaining output, waits for the child, then writes one final record for
// a stop, an unpublished track, a missing report, a completed track or an error exit. Its result
// is the lane's exit code.
int finish_run(const RunContext& ctx, proc::Child& child, LineReader& reader, LaneState& st) {
  const auto status_file = ctx.status_file.string();
  // Must come before wait: a child blocked on a full pipe would never exit if nobody read it.
  echo_drained(reader.read_rest(), st);
  int return_code = child.wait();
  auto end_record = [&](const char* status) {
    json::Value r = json::Value::object();
    r["status"] = status;
    r["video_id"] = ctx.video_ident;
    r.update(tracking_progress_payload(static_cast<double>(st.frame_count), static_cast<double>(st.total_frames)));
    return r;
  };
  // Tested before the exit code, since a tracker stopped by SIGTERM or SIGKILL seldom exits with
  // 0. A requested stop counts as success.
  if (st.stop_requested) {
    auto r = end_record("idle");
    r["message"] = "Tracking stopped";
    write_status(status_file, r, true);
    say("[WRAPPER] Tracking stopped. Processed " + plain(st.frame_count) + " frames");
    return 0;
  }
  // The tracker's report says how its run ended; the status file it also
  // wrote is for the job's other readers.
  if (return_code == 0 && st.report.ended && st.report.published.empty()) {
    auto r = end_record("stopped");
    r["message"] = "Tracking stopped before the end of the video; the incomplete track was not published";
    write_status(status_file, r, true);
    say("[WRAPPER] Tracking did not complete; incomplete track was not published");
    return 0;
  }
  if (return_code == 0 && !st.report.ended) {
    // Without its last line the tracker may have died half-way: not a completed run.
    const std::string error = "Tracker exited without reporting a published track (track_published missing)";
    auto r = end_record("error");
    r["error"] = error;
    write_status(status_file, r, true);
    say("[WRAPPER] ERROR: " + error);
    say("[WRAPPER] Check the logs above for error details");
    return 1;
  }
  if (return_code == 0) {
    // The last "start frame" line can lie short of the end: 1180 of 1200 becomes 1200, so a
    // completed run shows full progress.
    if (st.total_frames > 0) st.frame_count = st.total_frames;
    double post_processing_started_at = monotonic_seconds();
    json::Value post = json::Value::object();
    post["status"] = "running";
    post["video_id"] = ctx.video_ident;
    post.update(st.progress_meter->observe(static_cast<double>(st.frame_count), static_cast<double>(st.total_frames)));
    // Set after the meter's keys so that these values stand. The null says that the time left for
    // the post-steps is not known.
    post["phase"] = "post_processing";
    post["eta_seconds"] = nullptr;
    post["message"] = "Finalizing track and derived measurements...";
    write_status(status_file, post, true);

    // The status stays "running" through all three post-steps, so readers do not take the job for
    // finished while the track is still being worked on.
    json::Value school_tracking = run_native_school_tracking_link(ctx.task_data, ctx.status_file, ctx.v2_root);
    json::Value native_enrichment = run_posture_annotate(ctx);
    run_post_behavior_imports(ctx);
    bool school = py::truthy(school_tracking), enriched = py::truthy(native_enrichment);
    std::string completion_message =
        school && enriched
            ? "Tracking completed successfully; native school identities and body-state enrichment attached"
        : school   ? "Tracking completed successfully; native school identities attached"
        : enriched ? "Tracking completed successfully; native body-state enrichment attached"
                   : "Tracking completed successfully";

    // Observed again because the post-steps took time since the last reading.
    json::Value final_progress =
        st.progress_meter->observe(static_cast<double>(st.frame_count), static_cast<double>(st.total_frames));
    if (st.tracker_timing.is_object()) {
      json::Value effective_fps = st.tracker_timing.value("effective_fps", json::Value());
      json::Value processing_seconds = st.tracker_timing.value("elapsed_seconds", json::Value());
      // The tracker's own rate goes before the meter's. With 24.996 and a source rate of 30, fps
      // becomes 25.0 and realtime_factor 0.833, the latter worked out from the unrounded rate.
      if (is_number(effective_fps) && effective_fps.get<double>() > 0) {
        double e = effective_fps.get<double>();
        final_progress["fps"] = round_half_even(e, 2);
        final_progress["average_fps"] = round_half_even(e, 2);
        auto source = st.progress_meter->source_fps();
        // No factor is set here when the source rate is unknown or zero, which also avoids a
        // division by zero.
        if (source && *source != 0) final_progress["realtime_factor"] = round_half_even(e / *source, 3);
      }
      if (is_number(processing_seconds))
        final_progress["processing_seconds"] = round_half_even(processing_seconds.get<double>(), 1);
    }
    json::Value done = json::Value::object();
    done["status"] = "completed";
    done["video_id"] = ctx.video_ident;
    done["tracking_subject_mode"] = ctx.tracking_subject_mode;
    done["expected_animal_count"] = ctx.expected_animal_count;
    done.update(final_progress);
    // Phase and remaining time go in after final_progress, so the meter's values for them do not
    // survive.
    done["phase"] = "completed";
    done["eta_seconds"] = 0.0;
    done["post_processing_seconds"] = round_half_even(monotonic_seconds() - post_processing_started_at, 1);
    done["message"] = completion_message;
    write_status(status_file, done, true);
    say("[WRAPPER] Tracking completed. Processed " + plain(st.frame_count) + " frames");
    return 0;
  }
  // Merged: a reason the tracker wrote into the status file stays beside
  // the exit code, and its refusal lines are in the log above.
  const std::string exited = "Process exited with code " + std::to_string(return_code);
  auto r = end_record("error");
  r["error"] = exited;
  write_status(status_file, r, true);
  say("[WRAPPER] ERROR: " + exited);
  say("[WRAPPER] Check the logs above for error details");
  // The tracker's own nonzero code is handed on to the caller.
  return return_code;
}

}  // namespace

int run_two_sided_lane(const RunContext& ctx) {
  const auto status_file = ctx.status_file.string();
  auto tracker_script = ctx.fish_root / "sidepair_tracker.py";
  std::vector<stdfs::path> protected_tracker_modules;
  for (const char* suffix : {".pyd", ".so"}) {
    std::error_code ec;
    // A folder that cannot be listed ends the loop through ec and adds no more modules; it does
    // not throw.
    for (stdfs::directory_iterator it(ctx.fish_root, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      // A name like "sidepair_tracker.abi3.so" matches, whatever stands between the two ends. The
      // size test comes first because the unsigned subtraction in compare would wrap for a name
      // shorter than the suffix.
      if (name.rfind("sidepair_tracker", 0) == 0 && name.size() >= std::strlen(suffix) &&
          name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
        protected_tracker_modules.push_back(it->path());
    }
  }
  std::error_code ec;
  // Either form is enough to run. When both are present the native module is used.
  if (!stdfs::exists(tracker_script, ec) && protected_tracker_modules.empty()) {
    std::string message = "Tracker script not found: " + tracker_script.string();
    say("[WRAPPER] ERROR: " + message);
    json::Value r = json::Value::object();
    r["status"] = "error";
    r["error"] = message;
    write_status(status_file, r);
    return 1;
  }
  bool protected_form = !protected_tracker_modules.empty();
  say("[WRAPPER] Starting tracker: " +
      (protected_form ? std::string("protected native module") : tracker_script.string()));
  say("[WRAPPER] Working directory: " + ctx.v2_root.string());
  proc::SpawnOptions options;
  // The child writes UTF-8 whatever its locale, so the Russian lines can be matched. Unbuffered
  // output brings lines as they are printed, which live progress depends on.
  options.env["PYTHONIOENCODING"] = "utf-8";
  options.env["PYTHONUNBUFFERED"] = "1";
  options.env["ZORVELA_TRACKER_WRAPPED"] = "1";

  try {
    // Taken before the spawn, so the meter's start includes the time the tracker needs to come up.
    double tracker_started_at = monotonic_seconds();
    std::string interpreter = ctx.interpreter.empty() ? "/usr/bin/python3" : ctx.interpreter;
    // The child runs in v2_root, so a task path relative to our folder would not reach it.
    std::string task_arg = stdfs::absolute(ctx.task_file_path).string();
    if (protected_form) {
      // With -c Python puts the arguments after the code at sys.argv[1] and [2], the same places a
      // script finds them.
      options.argv = {interpreter, "-u", "-c", TRACKER_LAUNCH_CODE, task_arg, ctx.mode};
      const char* previous = std::getenv("PYTHONPATH");
      // fish_root comes first in the search path so the import finds the module there; the
      // caller's own entries follow it.
      options.env["PYTHONPATH"] = ctx.fish_root.string() + ":" + (previous ? previous : "");
    } else {
      options.argv = {interpreter, "-u", tracker_script.string(), task_arg, ctx.mode};
    }
    options.stdin_mode = proc::Stream::Inherit;
    options.stdout_mode = proc::Stream::Pipe;
    // Tracebacks go to stderr; merged, they pass the same error-word check, and there is a single
    // pipe to drain.
    options.merge_stderr = true;
    options.cwd = ctx.v2_root.string();
    proc::Child child = proc::spawn(options);

    json::Value r = json::Value::object();
    r["status"] = "running";
    r["video_id"] = ctx.video_ident;
    r.update(tracking_progress_payload(0, 0));
    r["wrapper_pid"] = static_cast<std::int64_t>(::getpid());
    r["pid"] = static_cast<std::int64_t>(child.pid());
    // The job is this driver's, run by this tracker: a driver that is gone
    // while its tracker runs on is told apart from a job that has ended.
    r["tracker_pid"] = static_cast<std::int64_t>(child.pid());
    r["phase"] = "initializing";
    r["elapsed_seconds"] = 0.0;
    r["message"] = "Tracking in progress...";
    write_status(status_file, r);
    say("[WRAPPER] Process started with PID: " + std::to_string(child.pid()));
    // Gives a tracker that fails at startup time to exit, so the log says so early. It is only a
    // warning: the output is still read, and finish_run judges the exit code.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (auto code = child.try_wait())
      say("[WRAPPER] WARNING: Process exited immediately with code " + std::to_string(*code));

    LaneState st;
    st.progress_meter.emplace(tracker_started_at);
    // Declared after child on purpose: the reader uses the child's pipe, and the function given to
    // once_stopped holds a reference to child.
    LineReader reader(child.stdout_fd());
    monitor(ctx, child, reader, st);
    return finish_run(ctx, child, reader, st);
  } catch (const std::exception& e) {
    say(std::string("[WRAPPER] ERROR: ") + e.what());
    json::Value r = json::Value::object();
    r["status"] = "error";
    r["error"] = e.what();
    write_status(status_file, r);
    return 1;
  }
}

}  // namespace zorvela::video_track_driver
