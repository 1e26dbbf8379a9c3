/*
 * Gathers what the program is running into one JSON document for the page. Job folders are
 * summarised from their task and status files and sorted, feed records are merged with their own
 * status files, and the compute mode is added. The text of these three parts is the fingerprint:
 * when it differs from the stored one, an event is recorded under the state lock. The state is
 * then saved, and the reply is built last, with a graphics card reading that is cached for a few
 * seconds.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "base/job_folder.h"
#include "base/path_id.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time.h"
#include "runtime_supervisor/supervisor.h"

namespace zorvela::supervisor {

namespace fsys = std::filesystem;

namespace {

// Returns the member unconverted, and null when the key is missing or the value is not an object,
// so a lookup can be made on an earlier null result.
json::Value as_is(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json::Value(nullptr) : *it;
}

// A key that holds null counts as present, which decides the fallback chains further down.
bool present(const json::Value& object, const char* key) { return object.is_object() && object.contains(key); }

std::optional<double> number_of(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Rounds to whole milliseconds: 0.0625 s is 62.5 ms and gives 63. Negative values and NaN give 0.
json::Value milliseconds(double seconds) {
  double ms = std::round(seconds * 1000.0);  // halves away from zero
  if (std::isnan(ms) || ms <= 0) return std::uint64_t{0};
  // The bound is 2^64, one more than UINT64_MAX. Casting a double of that size or more, infinity
  // included, would be undefined behaviour, so such values are capped first.
  if (ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

json::Value modified_stamp(const fsys::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  // The cast is needed because the clock's own tick may be coarser than a nanosecond.
  auto t = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return time::utc_rfc3339(t);
}

// A missing or non-text member reads as empty, so it sorts before any text in ascending order.
std::string text_or_empty(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Joins what the task file says about the job with what the status file says about its progress.
// An unreadable file counts as an empty object, so the job is still listed, with nulls. Nothing is
// returned only when a project is asked for and the task names another or none.
std::optional<json::Value> summarize_tracking_job(const fsys::path& folder,
                                                  const std::optional<std::string>& project_id,
                                                  const std::set<std::string>& registered) {
  const fsys::path task_file = job_folder::task_file(folder), status_file = job_folder::status_file(folder);
  const json::Value task = read_json_or_empty(task_file);
  const json::Value status = read_json_or_empty(status_file);
  const std::string project = json::text_member(task, "project_ident").value_or("");
  if (project_id && project != *project_id) return std::nullopt;

  json::Value s = json::Value::object();
  const std::string video = json::text_member(task, "video_ident").value_or(folder.filename().string());
  s["videoId"] = video;
  s["sourceVideoId"] = as_is(task, "source_video_ident");
  s["projectId"] = project;
  s["projectName"] = as_is(task, "project_name");
  s["groupId"] = as_is(task, "group_ident");
  s["groupName"] = as_is(task, "group_name");
  json::Value filename = nullptr;
  if (auto path = json::text_member(task, "video_path")) {
    std::string name = fsys::path(*path).filename().string();
    if (!name.empty()) filename = name;
  }
  s["filename"] = filename;
  const std::string st = json::text_member(status, "status").value_or("idle");
  s["status"] = st;
  s["active"] = status::is_active_tracking_status(st);
  // The registry key is built from the video id, so the id chosen above, from the task or else the
  // folder name, decides whether the job shows as registered.
  s["processRegistered"] = registered.count(tracking_process_key(video)) > 0;
  s["frames"] = as_is(status, "frames");
  s["totalFrames"] = as_is(status, "total_frames");
  s["progressPercent"] = as_is(status, "progress_percent");
  s["message"] = as_is(status, "message");
  // An error text that is still in the file of a job in some other state is not passed on.
  s["error"] = (st == "error" || st == "failed" || st == "interrupted" || st == "completed_with_errors")
                   ? as_is(status, "error")
                   : json::Value(nullptr);
  // The file time stands in only when the key is absent; an explicit null stays null.
  s["createdAt"] = present(task, "created_at") ? as_is(task, "created_at") : modified_stamp(task_file);
  s["updatedAt"] = present(status, "updated_at") ? as_is(status, "updated_at") : modified_stamp(status_file);
  s["backend"] = as_is(task, "tracking_backend_id");
  s["arenaName"] = as_is(task, "tracking_arena_name");
  s["outputComplete"] = st == "completed";
  const json::Value timing = as_is(status, "tracker_timing");
  std::optional<double> elapsed = number_of(status, "elapsed_seconds");
  // A value that is not a number counts as absent here, so the timing block is used instead.
  if (!elapsed) elapsed = number_of(timing, "elapsed_seconds");
  s["elapsedMs"] = elapsed ? milliseconds(*elapsed) : json::Value(nullptr);
  s["computeMs"] = s["elapsedMs"];
  auto eta = number_of(status, "eta_seconds");
  s["etaMs"] = eta ? milliseconds(*eta) : json::Value(nullptr);
  // The first key present wins even when it holds null: {"fps": null, "average_fps": 24} gives
  // null, not 24.
  if (present(status, "fps")) s["trackingFps"] = status["fps"];
  else if (present(status, "average_fps")) s["trackingFps"] = status["average_fps"];
  else if (present(timing, "effective_fps")) s["trackingFps"] = timing["effective_fps"];
  else s["trackingFps"] = nullptr;
  s["sourceFps"] = as_is(status, "source_fps");
  s["realtimeFactor"] = as_is(status, "realtime_factor");
  s["cpuInferenceThreads"] = as_is(status, "detector_cpu_intra_op_threads");
  s["trackerTiming"] = timing;
  if (present(status, "detector_processing_device")) s["runtimeDevice"] = status["detector_processing_device"];
  else if (present(status, "detector_runtime_device")) s["runtimeDevice"] = status["detector_runtime_device"];
  else s["runtimeDevice"] = nullptr;
  if (present(status, "detector_id")) s["detectorId"] = status["detector_id"];
  else if (present(task, "detector_profile_id")) s["detectorId"] = task["detector_profile_id"];
  else s["detectorId"] = nullptr;
  return records::sorted_tree(s);
}

// Ranks decide first. Within one rank below 5 the oldest creation time leads; from 5 upwards the
// latest update leads. With times 10:00 and 11:00, rank 2 lists 10:00 first and rank 5 lists 11:00
// first. Both jobs have the same rank by then, so they take the same branch and the order stays
// consistent, as the sort requires. File name and video id settle ties.
bool compare_job_summaries(const json::Value& a, const json::Value& b) {
  const unsigned ra = tracking_status_rank(text_or_empty(a, "status"));
  const unsigned rb = tracking_status_rank(text_or_empty(b, "status"));
  if (ra != rb) return ra < rb;
  if (ra >= 5) {
    const std::string ua = text_or_empty(a, "updatedAt"), ub = text_or_empty(b, "updatedAt");
    if (ua != ub) return ua > ub;
  } else {
    const std::string ca = text_or_empty(a, "createdAt"), cb = text_or_empty(b, "createdAt");
    if (ca != cb) return ca < cb;
  }
  const std::string fa = text_or_empty(a, "filename"), fb = text_or_empty(b, "filename");
  if (fa != fb) return fa < fb;
  return text_or_empty(a, "videoId") < text_or_empty(b, "videoId");
}

std::string inventory_fingerprint(const json::Value& jobs, const json::Value& feeds, const json::Value& compute) {
  // The whole text: a job's progress or a stream's counters moving is a change
  // the page is to hear of.
  return records::write_compact(json::Value::array({jobs, feeds, compute}));
}

// Reads the first line only, so with several cards the first one listed is reported. "Card, 37,
// 2048, 8192" gives 37 percent, 2048 MB used and 8192 MB in total. The field order must match the
// query in take_gpu_reading.
json::Value parse_gpu_reading(const std::string& raw) {
  const std::string output = text::decode_replace(raw);
  std::string line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = line.find(',', start);
    std::string f = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    fields.push_back(std::string(text::trim_unicode(f)));
    // Checked after the push, so the field behind the last comma is kept.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (line.empty() || fields.size() < 4) return nullptr;
  auto number = [](const std::string& f) -> json::Value {
    try {
      std::size_t used = 0;
      double d = std::stod(f, &used);
      // std::stod accepts a leading number, so the length check turns "37 %" into null: 2
      // characters used out of 4. It also accepts "nan" and "inf", which the finite check rejects.
      if (used != f.size() || !std::isfinite(d)) return nullptr;
      return d;
    } catch (const std::exception&) {
      return nullptr;
    }
  };
  json::Value gpu = json::Value::object();
  gpu["memoryTotalMb"] = number(fields[3]);
  gpu["memoryUsedMb"] = number(fields[2]);
  gpu["name"] = fields[0];
  gpu["utilizationPercent"] = number(fields[1]);
  return gpu;
}

namespace {

// A missing tool, a timeout, a failing exit code and a failed spawn all give null, so the snapshot
// goes on without a reading.
json::Value take_gpu_reading() {
  const std::string program = proc::which("nvidia-smi");
  if (program.empty()) return nullptr;
  proc::SpawnOptions o;
  o.argv = {program, "--query-gpu=name,utilization.gpu,memory.used,memory.total", "--format=csv,noheader,nounits"};
  o.stdin_mode = proc::Stream::Null;
  o.stderr_mode = proc::Stream::Null;
  try {
    auto r = proc::run(o, std::chrono::milliseconds(800));
    if (r.timed_out || r.exit_code != 0) return nullptr;
    return parse_gpu_reading(r.out);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The query runs with the lock released, so other callers are not held up by it. A null reading is
// cached like any other, so a machine without the tool is not probed on every snapshot. A reading
// taken at second 100 serves until just before second 105.
json::Value gpu_reading(RuntimeSupervisor& sup) {
  const auto now = std::chrono::steady_clock::now();
  {
    auto guard = sup.gpu_lock.lock();
    if (guard && sup.gpu_cache.taken && now - *sup.gpu_cache.taken < std::chrono::seconds(5))
      return sup.gpu_cache.reading;
  }
  json::Value reading = take_gpu_reading();
  auto guard = sup.gpu_lock.lock();
  if (guard) {
    sup.gpu_cache.taken = std::chrono::steady_clock::now();
    sup.gpu_cache.reading = reading;
  }
  return reading;
}

}  // namespace

// Returns the document, or an error text when the state lock is unusable or the state cannot be
// saved. Files and feeds are read before the state lock is taken, which keeps the time under it
// short.
Result<json::Value> build_runtime_snapshot(RuntimeSupervisor& sup, const std::optional<std::string>& project_id,
                                           std::optional<std::uint64_t> since_revision) {
  auto& feeds = sup.feeds();
  const fsys::path tracking = sup.jobs().tracking_dir();
  // The jobs the supervisor's registry holds.
  const std::set<std::string> registered = sup.jobs().registered_names();
  // Every job folder with its status, registered or not.
  std::vector<json::Value> jobs;
  {
    std::error_code ec;
    fsys::directory_iterator it(tracking, ec), end;
    // A tracking folder that cannot be opened sets ec, and the job list is then empty rather than
    // an error.
    for (; !ec && it != end; it.increment(ec)) {
      if (auto summary = summarize_tracking_job(it->path(), project_id, registered)) jobs.push_back(*summary);
    }
  }
  // Directory order is unspecified. Without the sort, the same jobs in another order would change
  // the fingerprint and be reported as a change.
  std::stable_sort(jobs.begin(), jobs.end(), compare_job_summaries);
  json::Value jobs_array = json::Value::array();
  for (auto& j : jobs) jobs_array.push_back(std::move(j));
  // The live feeds.
  json::Value feeds_array = json::Value::array();
  for (auto& record : feeds.list_streams()) {
    if (project_id && (!record.is_object() || text_or_empty(record, "project_id") != *project_id)) continue;
    json::Value entry = record;
    const std::string id = record.is_object() ? text_or_empty(record, "id") : std::string();
    json::Value status = json::Value::object();
    // The id becomes part of a path, so it must be a single path component; otherwise the status
    // stays empty and the record goes out as listed.
    if (is_safe_path_component(id))
      status = read_json_or_empty(job_folder::status_file(sup.app_data() / "streams" / id));
    if (entry.is_object() && status.is_object()) {
      // Keys of the status file replace those of the same name in the feed record.
      for (auto& [key, value] : status.items()) entry[key] = value;
      auto boolean = [&](const char* key) -> std::optional<bool> {
        auto it = status.find(key);
        if (it == status.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
      };
      if (auto r = boolean("recording")) entry["recording_state"] = *r ? "recording" : "idle";
      // Tested after the plain flag so that a pause wins: recording and recording_paused both true
      // give "paused". Without these flags the record's own state stays.
      if (boolean("recording_paused").value_or(false)) entry["recording_state"] = "paused";
      if (auto t = boolean("tracking")) entry["tracking_state"] = *t ? "running" : "idle";
      if (boolean("tracking_paused").value_or(false)) entry["tracking_state"] = "paused";
    }
    feeds_array.push_back(records::sorted_tree(entry));
  }
  // The compute mode of the tracking jobs.
  const std::string mode = feeds::load_tracking_compute_mode(sup.app_data());
  json::Value compute = json::Value::object();
  compute["appliesToNewRuns"] = true;
  // The window says before a start that a GPU job cannot run here.
  compute["cudaDeviceUsable"] = feeds::cuda_device_usable();
  compute["detectorDevice"] = mode == "cpu" ? "cpu" : "auto";
  compute["mode"] = mode;
  // One fingerprint over all of it, so a change shows as a new revision.
  const std::string fingerprint = inventory_fingerprint(jobs_array, feeds_array, compute);
  // What changed since the revision the page holds, and the current batch.
  json::Value changes = json::Value::array();
  json::Value batch = nullptr;
  std::uint64_t revision = 0;
  RuntimeSupervisorData copy;
  {
    auto guard = sup.state_lock.lock();
    if (!guard) return std::string(kStateUnavailable);
    auto& state = sup.state;
    // Comparing and storing under one lock lets a given change be recorded once when two snapshots
    // overlap. The event is pushed before the loop below, so this reply can already carry it.
    if (fingerprint != state.inventoryFingerprint) {
      state.inventoryFingerprint = fingerprint;
      push_runtime_event(state, "runtime.inventory.changed", project_id, std::nullopt, std::nullopt, std::nullopt,
                         std::string("Native tracking or camera state changed"));
    }
    for (const auto& e : state.events) {
      // The page's own revision is left out: with 7 given, events from 8 on are sent; with none
      // given, every event still held is a candidate.
      if (since_revision && e.revision <= *since_revision) continue;
      // An event without a project concerns all of them and passes the filter.
      if (project_id && e.projectId && *e.projectId != *project_id) continue;
      changes.push_back(records::to_tree(e));
    }
    if (project_id) {
      auto it = state.batches.find(*project_id);
      if (it != state.batches.end()) batch = records::serialize_tracking_batch(it->second);
    }
    // Taken under the same lock as the copy, so the revision in the reply is the one that gets
    // saved.
    revision = state.revision;
    copy = state;
  }
  // The revision is stored before the reply names it.
  if (auto err = sup.persist_supervisor_state(copy)) return *err;
  // The snapshot document.
  json::Value doc = json::Value::object();
  doc["schema"] = "zorvela-runtime-snapshot-v1";
  doc["revision"] = revision;
  doc["capturedAt"] = time::utc_rfc3339();
  doc["requestedSinceRevision"] = since_revision ? json::Value(*since_revision) : json::Value(nullptr);
  doc["changesSinceRevision"] = std::move(changes);
  doc["batch"] = std::move(batch);
  doc["trackingJobs"] = std::move(jobs_array);
  doc["captureFeeds"] = std::move(feeds_array);
  // Read after the fingerprint was made and not part of it, so a changing card load alone does not
  // record a change.
  doc["gpu"] = gpu_reading(sup);
  doc["trackingCompute"] = std::move(compute);
  return doc;
}

}  // namespace zorvela::supervisor
