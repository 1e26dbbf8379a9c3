/*
 * Claims one tracking job at a time over HTTP and carries it from segment download through the
 * local runner to artifact upload and completion. The loop is the parent: it starts one heartbeat
 * task for its whole life and one lease renewal task per job. The tasks talk through shared flags
 * and small locked records, and each sleep can be cut short by such a flag. Failures travel as
 * WorkerError, whose transport kind and wording decide whether a failed job is reported as
 * retryable. A job's local state is cleared after the cloud accepts completion or after a failure
 * report was tried.
 */
#include <sys/stat.h>

#include <utility>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/digest.h"
#include "base/text.h"
#include "worker/cloud.h"
#include "worker/logging.h"
#include "worker/store.h"

namespace zorvela::worker {

namespace {

constexpr std::string_view kTarget = "worker::wcloud";

// Upper and lower case digits both pass. A slash, a dot or an empty text does not, which matters
// because the digests become parts of file paths.
bool is_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The words "connect", "timeout", "send" and "body" are compared by text in classify_cloud_error,
// so changing one here changes which failures are retried.
std::string kind_word(https::ErrorKind kind) {
  switch (kind) {
    case https::ErrorKind::build: return "build";
    case https::ErrorKind::https_only: return "https_only";
    case https::ErrorKind::connect: return "connect";
    case https::ErrorKind::timeout: return "timeout";
    case https::ErrorKind::send: return "send";
    case https::ErrorKind::body: return "body";
    case https::ErrorKind::redirects: return "redirects";
    case https::ErrorKind::other: return "other";
  }
  return "other";
}

// Keeps the client's own message as the cause and the kind as a separate word, so the retry
// decision does not depend on how the message reads.
WorkerError transport_error(const https::Error& e, const std::string& what) {
  WorkerError err = error_from_source(what, {e.what()});
  err.set_transport(kind_word(e.kind()));
  return err;
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

// One path segment: everything but unreserved characters percent-encoded, and
// "." or ".." spelled out, so an id can never climb to another route.
std::string path_part(std::string_view text) {
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // For example "a/b" becomes "a%2Fb": the slash is 0x2F, whose high half picks '2' and whose
    // low half, 15, picks 'F'.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string body_text(const json::Value& v) { return json::dumps(v, json::strict_compact()); }

void attach_json(https::Request& r, const json::Value& body) {
  r.headers.emplace_back("content-type", "application/json");
  r.body = body_text(body);
}

// An absent text is sent as an explicit null, so the member itself stays in the body.
json::Value opt_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// JSON has no form for NaN or infinity, so such a reading is sent as null.
json::Value finite_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// Thrown from the download's callbacks to stop reading.
struct StopReading {
  // Holds the refused status when the head was not in 200..299; when too_long is set, the status
  // plays no part in the error that follows.
  long status = 0;
  bool too_long = false;
};

}  // namespace

// ---- Clock ----

double CloudClock::now_seconds() const {
  // The steady clock does not jump when the system time is changed. With a scale of 10, 3 real
  // seconds count as 30.
  const auto real = std::chrono::steady_clock::now() - start_;
  return std::chrono::duration<double>(real).count() * scale_;
}

// The reverse of now_seconds: with a scale of 10, 15 virtual seconds become 1.5 real ones. A
// negative wait becomes zero, which callers rely on when they are already behind their schedule.
std::chrono::nanoseconds CloudClock::real(double seconds) const {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) / scale_ * 1e9));
}

Task<void> CloudClock::sleep(double seconds, const std::atomic<bool>* stop) const {
  auto executor = co_await asio::this_coro::executor;
  // The end is fixed once in real time, so the small overshoot of each slice does not add up.
  const auto until = std::chrono::steady_clock::now() + real(seconds);
  // Short slices, so that a stop request is seen soon.
  constexpr auto slice = std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) {
    // The flag is looked at before each slice, so it is seen within about 50 ms of real time
    // whatever the scale. A flag that is already set ends the sleep without any wait.
    if (stop && stop->load()) co_return;
    // The last slice is cut to what remains: 120 ms is waited as 50, 50 and 20.
    asio::steady_timer timer(
        executor, std::min<std::chrono::steady_clock::duration>(slice, until - std::chrono::steady_clock::now()));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// ---- Requests ----

CloudApiClient make_cloud_client(const WorkerContext& context, const CloudSettings& settings) {
  // A server address, id or token missing from the context becomes an empty text here; nothing is
  // thrown for it at this point.
  CloudApiClient c;
  c.base_url = context.server_url.value_or("");
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  c.worker_id = context.worker_id.value_or("");
  c.worker_token = context.worker_token.value_or("");
  https::ClientOptions o;
  o.total_timeout_ms = settings.request_timeout_ms;
  o.max_redirects = 10;
  o.trust_pem = settings.trust_pem;
  c.http = std::make_shared<const https::Client>(o);
  // Copies of the client share this one clock, so the loop, the heartbeat and the renewal measure
  // time from the same start.
  c.clock = std::make_shared<const CloudClock>(settings.time_scale);
  return c;
}

// Slashes are trimmed on both sides of the join: a base given as "x//" and the path "/fish" meet
// as "x/fish". The path is not encoded here, so callers pass ids through path_part first.
https::Request cloud_request(const CloudApiClient& client, std::string method, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  https::Request r;
  r.method = std::move(method);
  r.url = client.base_url + "/" + std::string(path);
  r.headers.emplace_back("Authorization", "Bearer " + client.worker_token);
  r.headers.emplace_back("x-zorvela-worker-id", client.worker_id);
  return r;
}

// Judges no status: a 401 or a 500 comes back as a normal response, and each caller decides what
// it means. Only a failure to get a response is thrown.
Task<https::Response> send_cloud(const CloudApiClient& client, https::Request request) {
  auto http = client.http;
  https::Response response;
  std::optional<WorkerError> failed;
  // The lambda refers to locals of this coroutine, which stay alive because the call is awaited
  // here. A failure is stored and thrown after the await, back in the calling task.
  co_await run_blocking([&] {
    try {
      response = http->send(request);
    } catch (const https::Error& e) {
      failed = transport_error(e, "error sending request for url (" + request.url + ")");
    }
  });
  if (failed) throw *failed;
  co_return response;
}

namespace {
// One value, nested at most 128 levels, and nothing but white space after it.
json::Value read_reply_value(std::string_view body) {
  // The depth limit bounds how far a reply can make the reader nest, and finish() refuses a second
  // value or stray text after the first.
  json::StrictLexer reader(body, 128, json::KeyFault::KeyMustBeAString);
  json::Value value = reader.read_value();
  reader.finish();
  return value;
}
}  // namespace

// A success status alone is not enough: an empty 200 reply throws too. Callers that drop the
// returned value still use this to insist on a well-formed acceptance.
json::Value read_cloud_json(const https::Response& response) {
  if (!ok_status(response.status))
    throw error_from_message("cloud API " + https::status_text(response.status) + ": " +
                             text::decode_replace(response.body));
  try {
    return read_reply_value(response.body);
  } catch (const std::exception& e) {
    throw error_from_json(e.what());
  }
}

// The transport kind is tried first, then the lower-cased text of the error. A certain wording is
// therefore part of the logic: "cloud API 503 ..." is retryable through "cloud api 5", while
// "cloud API 404 ..." matches nothing and is not.
bool classify_cloud_error(const WorkerError& error) {
  const std::string& kind = error.transport();
  if (kind == "connect" || kind == "timeout" || kind == "send" || kind == "body") return true;
  const std::string text = text::py_lower(full_text(error));
  // These phrases mirror messages thrown in this code, such as the lost lease in run_cloud_job and
  // the refused status in download_segment. Rewording one of those messages changes the retryable
  // flag sent to the service.
  for (const char* phrase : {"lease was lost", "temporarily unreachable", "download failed with 5", "cloud api 5"})
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

// ---- Heartbeat ----

json::Value heartbeat_body(const HeartbeatInput& in, const RuntimeManifestRecord& manifest) {
  // Members are set in alphabetical order, as in the progress and completion bodies;
  // failure_report_body is the exception.
  json::Value capabilities = json::Value::object();
  capabilities["complete_frame_replay"] = true;
  capabilities["detectors"] = manifest.detector_ids;
  capabilities["gpu_telemetry"] = in.gpu.has_value();
  capabilities["max_video_bytes"] = kCloudMaxVideoBytes;
  json::Value load = json::Value::object();
  load["cpu_percent"] = finite_or_null(json::widen_float(in.cpu_percent));
  // Without a GPU sample both GPU figures are null and gpu_telemetry is false, so "not measured"
  // differs from a measured 0.
  load["gpu_memory_percent"] = in.gpu ? finite_or_null(in.gpu->memory_percent) : json::Value(nullptr);
  load["gpu_percent"] = in.gpu ? finite_or_null(in.gpu->utilisation_percent) : json::Value(nullptr);
  load["ram_percent"] = finite_or_null(in.ram_percent);
  json::Value body = json::Value::object();
  body["active_job_id"] = opt_text(in.active_job_id);
  body["capabilities"] = std::move(capabilities);
  body["contract"] = std::string(kWorkerContract);
  body["instance_id"] = in.instance_id;
  body["load"] = std::move(load);
  body["mode"] = "wcloud";
  body["queued_jobs"] = in.queued_jobs;
  body["runtime_manifest"] = runtime_manifest_json(manifest);
  // The state follows from the active job id alone, so the two members cannot contradict each
  // other.
  body["state"] = in.active_job_id ? "running" : "idle";
  return body;
}

// Runs detached, so it takes its arguments by value and shares ownership of the rest. It ends when
// stop is set or when the service answers 401 or 403; transport errors and other statuses are
// logged and the next beat follows.
Task<void> send_cloud_heartbeat(CloudApiClient client, std::shared_ptr<const WorkerContext> context,
                                std::shared_ptr<JobStore> store, std::shared_ptr<ActiveJob> active,
                                std::shared_ptr<std::atomic<bool>> revoked,
                                std::shared_ptr<const RuntimeManifestRecord> manifest,
                                std::shared_ptr<std::atomic<bool>> stop, GpuQuery gpu) {
  LoadSampler sampler;
  // This first reading is thrown away: it gives the sampler a starting point, since processor
  // usage is the difference between two samples.
  sampler.refresh();
  const double period = 15.0;
  // The schedule moves on in fixed steps from here. If a beat takes 2 seconds, the sleep after it
  // is 13, so beats do not drift; a beat longer than 15 is followed by the next at once.
  double next = client.clock->now_seconds();
  while (!stop->load()) {
    const auto load = sampler.refresh();
    HeartbeatInput in;
    in.active_job_id = active->get();
    in.instance_id = context->instance_id.value_or("");
    {
      // The inner block drops this copy of the store's state before the GPU query and the request,
      // which can both take long.
      const PersistedState snapshot = co_await snapshot_state(store);
      for (const auto& [id, job] : snapshot.jobs)
        if (job.status == kQueued && (!in.active_job_id || id != *in.active_job_id)) ++in.queued_jobs;
    }
    in.cpu_percent = load.cpu_percent;
    in.ram_percent = load.ram_percent;
    std::optional<GpuSample> sample;
    // The query can wait for an external program up to its time limit, so it runs on the blocking
    // pool. Any failure means no sample, and the heartbeat still goes out.
    co_await run_blocking([&] {
      try {
        sample = query_gpu_load(gpu);
      } catch (...) {
        sample.reset();
      }
    });
    in.gpu = sample;
    auto request = cloud_request(client, "POST", "fish/tracking/workers/heartbeat");
    attach_json(request, heartbeat_body(in, *manifest));
    try {
      const auto reply = co_await send_cloud(client, std::move(request));
      if (reply.status == 401 || reply.status == 403) {
        log_event(LogLevel::Error, kTarget, "cloud worker authorization was revoked",
                  {{"status", std::to_string(reply.status)}});
        // The loop reads this flag at the top of each pass, so a job already running is not
        // interrupted from here.
        revoked->store(true);
        co_return;
      }
      if (!ok_status(reply.status))
        log_event(LogLevel::Warn, kTarget, "cloud heartbeat was rejected", {{"status", std::to_string(reply.status)}});
    } catch (const WorkerError& e) {
      log_event(LogLevel::Warn, kTarget, "cloud heartbeat failed", {{"error", short_text(e)}});
    }
    next += period;
    co_await client.clock->sleep(next - client.clock->now_seconds(), stop.get());
  }
}

// ---- Lease renewal ----

std::uint64_t progress_percent_value(double percent) {
  // NaN is handled first because it would fail both comparisons below and reach the cast.
  if (std::isnan(percent)) return 0;
  const double rounded = std::round(percent);  // halves away from zero
  // The bounds come before the cast, since converting a negative, infinite or too large double to
  // an unsigned integer is undefined. 49.5 gives 50, 99.4 gives 99, and -3 gives 0.
  if (rounded <= 0) return 0;
  if (rounded >= 100) return 100;
  return static_cast<std::uint64_t>(rounded);
}

json::Value progress_body(const std::string& lease_token, const JobProgress& p, std::uint64_t segments) {
  json::Value body = json::Value::object();
  body["diagnostics"] = p.diagnostics;
  body["lease_token"] = lease_token;
  body["processed_frames"] = p.processed_frames;
  body["processed_segments"] = segments;
  body["progress_percent"] = progress_percent_value(p.progress_percent);
  // Any status other than "leased" is sent as "running", so a runner's own status words never
  // reach the service through this member.
  body["status"] = p.status == "leased" ? "leased" : "running";
  return body;
}

// Renews at once and then every 20 virtual seconds until stop_renewal is set or the lease counts
// as lost. It does not stop the job itself: it sets lease_lost, and run_cloud_job acts on that
// between segments and while the runner works.
Task<void> renew_cloud_lease(CloudApiClient client, std::string job_id, std::string lease_token,
                             std::shared_ptr<CloudJobShared> shared) {
  const double period = 20.0, limit = 70.0;
  // The claim itself counts as the first success, so the limit is measured from the start of this
  // task even if no renewal ever gets through.
  double last_success = client.clock->now_seconds();
  double next = last_success;
  while (true) {
    if (shared->stop_renewal.load()) co_return;
    // A copy is taken so that the lock is not held across the request, where it would block the
    // runner's progress reports.
    const JobProgress progress = shared->copy();
    auto request = cloud_request(client, "POST", "fish/tracking/workers/jobs/" + path_part(job_id) + "/progress");
    attach_json(request, progress_body(lease_token, progress, shared->processed_segments.load()));
    try {
      const auto reply = co_await send_cloud(client, std::move(request));
      const long s = reply.status;
      if (ok_status(s)) {
        // Taken after the reply arrived, so the time the request needed does not count against the
        // limit.
        last_success = client.clock->now_seconds();
      } else if (s == 401 || s == 403 || s == 404 || s == 409) {
        log_event(LogLevel::Warn, kTarget, "cloud tracking lease was revoked",
                  {{"status", std::to_string(s)}, {"job", job_id}});
        shared->lease_lost.store(true);
        co_return;
      } else {
        log_event(LogLevel::Warn, kTarget, "cloud tracking lease renewal failed",
                  {{"status", std::to_string(s)}, {"job", job_id}});
      }
    } catch (const WorkerError& e) {
      log_event(LogLevel::Warn, kTarget, "cloud tracking lease renewal is temporarily unreachable",
                {{"error", short_text(e)}, {"job", job_id}});
    }
    // With quick failures after the start, the tries at 20, 40 and 60 seconds are still within 70,
    // and the one at 80 gives the lease up.
    if (client.clock->now_seconds() - last_success > limit) {
      shared->lease_lost.store(true);
      co_return;
    }
    next += period;
    // Passing the flag lets a finished job end this task early instead of after the rest of the
    // period.
    co_await client.clock->sleep(next - client.clock->now_seconds(), &shared->stop_renewal);
  }
}

// ---- One job ----

json::Value completion_body(const CloudClaimJob& claim, const TrackingOutcome& outcome,
                            const RuntimeManifestRecord& manifest) {
  // Summed from the declared lengths; upload_artifact has already compared each of them with the
  // file on disk.
  std::uint64_t output_bytes = 0;
  for (const auto& a : outcome.artifacts) output_bytes += a.byte_length;
  json::Value diagnostics = json::Value::object();
  diagnostics["runtime_manifest"] = runtime_manifest_json(manifest);
  diagnostics["tracker"] = outcome.diagnostics;
  json::Value result = json::Value::object();
  result["artifacts"] = serialize_artifacts(outcome.artifacts);
  result["contract"] = std::string(kWorkerContract);
  json::Value body = json::Value::object();
  body["compute_ms"] = outcome.compute_ms;
  // The runner's own value wins and the probed manifest's fills in; null is sent when neither has
  // one. The runtime device below follows the same order.
  body["detector_id"] = opt_text(outcome.detector_id ? outcome.detector_id : manifest.detector_id);
  body["diagnostics"] = std::move(diagnostics);
  body["frame_height"] = claim.video.frame_height ? json::Value(*claim.video.frame_height) : json::Value(nullptr);
  body["frame_width"] = claim.video.frame_width ? json::Value(*claim.video.frame_width) : json::Value(nullptr);
  body["lease_token"] = claim.lease_token;
  body["output_bytes"] = output_bytes;
  body["processed_frames"] = outcome.processed_frames;
  body["result_manifest"] = std::move(result);
  body["runtime_device"] = opt_text(outcome.runtime_device ? outcome.runtime_device : manifest.runtime_device);
  return body;
}

// The segment's bytes, never more than its declared length.
Task<std::string> download_segment(const CloudApiClient& client, const CloudClaimJob& claim,
                                   const SegmentDescriptor& segment) {
  // The index is a number and needs no encoding, while the job id is free text and goes through
  // path_part.
  auto request = cloud_request(
      client, "GET",
      "fish/tracking/workers/jobs/" + path_part(claim.id) + "/segments/" + std::to_string(segment.index) + "/content");
  // The lease goes with each segment request in addition to the worker's token, which tells who
  // asks but not under which claim.
  request.headers.emplace_back("x-zorvela-job-lease", claim.lease_token);
  auto http = client.http;
  std::string body;
  std::optional<StopReading> stopped;
  std::optional<WorkerError> failed;
  // The descriptor's length is the hard limit for what is kept in memory, whatever the reply
  // declares.
  const std::uint64_t limit = segment.byte_length;
  co_await run_blocking([&] {
    try {
      http->send(
          request,
          [&](const https::ResponseHead& head) {
            // Refused as soon as the head is known, so an error page is not collected as segment
            // data.
            if (!ok_status(head.status)) throw StopReading{head.status, false};
            // Memory is reserved ahead only for a length within the limit. A reply that declares
            // more gets no reservation and is stopped by the chunk check if it really sends more.
            if (head.content_length && *head.content_length <= limit) body.reserve(*head.content_length);
          },
          [&](std::string_view chunk) {
            // Checked before the append: with a limit of 100 and 90 bytes held, a chunk of 11
            // stops the read and one of 10 is kept.
            if (body.size() + chunk.size() > limit) throw StopReading{200, true};
            body.append(chunk);
          });
    } catch (const StopReading& s) {
      // StopReading ends the transfer from inside a callback and is turned into a plain value
      // here, so it does not leave this function.
      stopped = s;
    } catch (const https::Error& e) {
      failed = transport_error(e, "error sending request for url (" + request.url + ")");
    }
  });
  // The order tells the causes apart: no response first, then a refused status, then wrong
  // content.
  if (failed) throw *failed;
  const std::string index = std::to_string(segment.index);
  // The status in this message decides the retry: "download failed with 503" matches a phrase in
  // classify_cloud_error, a 404 does not.
  if (stopped && !stopped->too_long)
    throw error_from_message("segment " + index + " download failed with " + https::status_text(stopped->status));
  // The upper limit was enforced while reading, so the size test catches replies that are too
  // short. The descriptor's digest is lowered first because is_hex64 also accepts capitals.
  if (stopped || body.size() != segment.byte_length || sha256_hex(body) != text::lower(segment.sha256))
    throw error_from_message("segment " + index + " failed byte-length or SHA-256 verification");
  co_return body;
}

namespace {

// Compares the file with its descriptor once more before sending, first by size and then by
// digest. A mismatch throws before any request is made.
Task<void> upload_artifact(const CloudApiClient& client, const std::string& claim_id, const std::string& lease,
                           const std::string& path, const ArtifactDescriptor& artifact) {
  struct stat st {};
  // The cheap size check comes before hashing, so a missing, replaced or cut file is found without
  // reading it.
  if (::stat(path.c_str(), &st) != 0) throw error_from_io(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != artifact.byte_length)
    throw error_from_message("local result artifact changed before upload");
  std::string digest;
  std::optional<WorkerError> failed;
  // Hashing reads the whole file, so it is kept off the task threads.
  co_await run_blocking([&] {
    try {
      digest = sha256_file_hex(path);
    } catch (const FileReadError& e) {
      failed = e.opening() ? error_from_io(e.code()) : error_from_io_text(e.what());
    }
  });
  if (failed) throw *failed;
  if (digest != artifact.sha256) throw error_from_message("local result artifact changed before upload");
  auto request = cloud_request(
      client, "PUT",
      "fish/tracking/workers/jobs/" + path_part(claim_id) + "/artifacts/" + path_part(artifact.name) + "/content");
  request.headers.emplace_back("x-zorvela-job-lease", lease);
  request.headers.emplace_back("x-zorvela-artifact-sha256", artifact.sha256);
  request.headers.emplace_back("content-type", "application/octet-stream");
  request.headers.emplace_back("x-zorvela-artifact-media-type", artifact.media_type);
  request.body_file = path;
  // The length comes from the descriptor, which the check above found equal to the file's size.
  request.body_length = artifact.byte_length;
  const auto reply = co_await send_cloud(client, std::move(request));
  try {
    // The parsed value is dropped; the call is there to throw when the service did not accept the
    // artifact.
    read_cloud_json(reply);
  } catch (const WorkerError& e) {
    throw error_with_context(e, "cloud rejected result artifact");
  }
}

}  // namespace

// Any failure is thrown to the loop, which reports it and clears the local job. The steps depend
// on their order: sources are complete before the runner starts, and all artifacts are accepted
// before completion is sent.
Task<void> run_cloud_job(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store,
                         CloudApiClient client, CloudClaimJob claim, std::shared_ptr<CloudJobShared> shared,
                         std::shared_ptr<const RuntimeManifestRecord> manifest, RunOptions run) {
  // 1. The digests name folders and files of the source cache.
  if (!is_hex64(claim.video.source_sha256)) throw error_from_message("cloud claim has an invalid source digest");
  for (const auto& s : claim.segments)
    if (!is_hex64(s.sha256)) throw error_from_message("cloud claim has an invalid segment digest");

  // 2. The local job.
  JobManifest m;
  m.contract = std::string(kWorkerContract);
  m.target_id = "zezozaruv";
  m.client_instance_id = context->instance_id.value_or("");
  // The cloud job's id becomes the local key, by which the loop finds and clears this local job
  // after a failure.
  m.idempotency_key = claim.id;
  m.video = claim.video;
  m.task = claim.task;
  m.segments = claim.segments;
  // This is a copy from the time of creation. The updates below go to the store and do not show in
  // it, which is why the job is read again before the run.
  const LocalJob local = co_await create_job(store, "cloud", m);

  // 3. Source download.
  for (const auto& segment : claim.segments) {
    // A segment the local job already holds is not downloaded again but still counts as processed,
    // so the reported number covers all segments on hand.
    if (local.received_segments.count(segment.index)) {
      shared->processed_segments.fetch_add(1);
      continue;
    }
    // Looked at between segments, so a download under way is finished first. The wording makes the
    // failure retryable.
    if (shared->lease_lost.load()) throw error_from_message("cloud tracking lease was lost while receiving the source");
    std::string bytes = co_await download_segment(client, claim, segment);
    // The path is built from the stored manifest's descriptor, while the content is checked
    // against the claim's digest. An index the stored manifest lacks is an error.
    const SegmentDescriptor* own = nullptr;
    for (const auto& s : local.manifest.segments)
      if (s.index == segment.index) own = &s;
    if (!own) throw error_from_message("segment is absent from the worker job manifest");
    const std::string path = segment_file_path(store->data_root, local.client_id, local.manifest.video.source_sha256,
                                               segment.index, own->sha256);
    co_await store_verified_file(path, std::move(bytes), segment.sha256);
    const std::uint32_t index = segment.index;
    // The segment is marked received after its file is stored. A failure in between leaves it
    // unmarked, rather than marked without a file.
    co_await update_job(store, local.id, [index](LocalJob& j) { mark_segment_received(j, index); });
    shared->processed_segments.fetch_add(1);
  }

  // 4-5. Running.
  co_await update_job(store, local.id, [](LocalJob& j) { j.status = std::string(kRunning); });
  {
    // From here on renewals report "running" instead of "leased". The block releases the lock
    // before the next await.
    std::lock_guard l(shared->mu);
    shared->progress.status = "running";
  }

  // 6. Runtime start.
  {
    // A record of its own is sent here, and the shared one keeps its diagnostics. The request is
    // awaited and must be accepted, so the runner does not start for a job the service has
    // refused.
    JobProgress start;
    start.status = "running";
    start.diagnostics = json::Value{{"phase", "runtime_starting"}};
    auto request = cloud_request(client, "POST", "fish/tracking/workers/jobs/" + path_part(claim.id) + "/progress");
    attach_json(request, progress_body(claim.lease_token, start, shared->processed_segments.load()));
    const auto reply = co_await send_cloud(client, std::move(request));
    try {
      read_cloud_json(reply);
    } catch (const WorkerError& e) {
      throw error_with_context(e, "cloud rejected the runtime start transition");
    }
  }

  // 7. The runner as its own task; its reports replace the shared record.
  std::optional<LocalJob> running = co_await get_job(store, local.id);
  if (!running) throw error_from_message("cloud tracking job disappeared from the worker store");
  // Held by the runner task, its completion handler and this function together, so it stays valid
  // whichever of them ends last.
  struct RunnerEnd {
    std::mutex mu;
    std::atomic<bool> done{false};
    std::optional<TrackingOutcome> outcome;
    std::exception_ptr error;
  };
  auto end = std::make_shared<RunnerEnd>();
  // The four fields are replaced under one lock, so a renewal copies one whole report and never a
  // mix of two. It holds shared by value because the runner may call it after this function has
  // left.
  ProgressSink sink = [shared](const TrackingProgress& p) {
    std::lock_guard l(shared->mu);
    shared->progress.status = p.status;
    shared->progress.diagnostics = p.tracker_timing;
    shared->progress.processed_frames = p.frames;
    shared->progress.progress_percent = p.progress_percent;
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      [running = *running, context, store, sink, run, end]() -> Task<void> {
        auto outcome = co_await run_tracking_job(running, context, store, sink, run);
        std::lock_guard l(end->mu);
        // Reached only when the runner returned normally; if it threw, the outcome stays empty and
        // the handler below receives the exception.
        end->outcome = std::move(outcome);
      },
      [end](std::exception_ptr e) {
        {
          std::lock_guard l(end->mu);
          // Null after a normal end, which is how the result step tells success from failure.
          end->error = e;
        }
        // Set last, after the outcome and the error are stored, so whoever sees done finds both in
        // place.
        end->done.store(true);
      });

  // 8. Supervision: the runner's end, or a lost lease seen once a second.
  const std::atomic<bool>* done_flag = &end->done;
  while (!end->done.load()) {
    // The done flag serves as the sleep's stop flag, so the end of a short run is noticed within a
    // slice and not after a full second.
    co_await client.clock->sleep(1.0, done_flag);
    // Checked before the lease, so a run that finished during the wait goes on to its result even
    // if the lease was lost in the same second.
    if (end->done.load()) break;
    if (shared->lease_lost.load()) {
      // The job is marked cancelled in the store and the runner is then waited for. Throwing at
      // once would let the loop clear the local job while the runner still works on it.
      co_await update_job(store, local.id, [](LocalJob& j) { j.status = std::string(kCancelled); });
      while (!end->done.load()) co_await client.clock->sleep(1.0, done_flag);
      throw error_from_message("cloud tracking lease was lost or cancelled");
    }
  }

  // 9. The runner's result.
  TrackingOutcome outcome;
  {
    std::lock_guard l(end->mu);
    if (end->error) {
      try {
        std::rethrow_exception(end->error);
      } catch (const WorkerError&) {
        // Passed on unchanged, so the transport kind and the wording still decide the retry. Other
        // standard exceptions are wrapped to say where they came from.
        throw;
      } catch (const std::exception& e) {
        throw error_from_source("tracking runner task failed", {e.what()});
      }
    }
    // Without an error the outcome is present, since storing it is the last thing the runner task
    // does.
    outcome = std::move(*end->outcome);
  }

  // 10. Artifacts, verified again and streamed from their files.
  for (const auto& artifact : outcome.artifacts)
    co_await upload_artifact(client, claim.id, claim.lease_token,
                             artifact_path(store->data_root, local.id, artifact.name), artifact);

  // 11. Completion.
  {
    auto request = cloud_request(client, "POST", "fish/tracking/workers/jobs/" + path_part(claim.id) + "/complete");
    attach_json(request, completion_body(claim, outcome, *manifest));
    const auto reply = co_await send_cloud(client, std::move(request));
    try {
      // A refusal here is thrown before the local job is finished, so the loop treats it like any
      // other failure and sends a report for it.
      read_cloud_json(reply);
    } catch (const WorkerError& e) {
      throw error_with_context(e, "cloud rejected tracking completion");
    }
  }

  // 12. The local job and its folder go.
  co_await finish_or_clear_job(store, local.id);
}

// ---- The loop ----

CloudClaimResponse parse_cloud_claim_response(std::string_view body) {
  // Gives each fault of the reply the same prefix, so the loop's log line shows that the service's
  // answer was at fault and not the connection.
  auto invalid = [](const std::string& why) { return error_from_json("invalid cloud claim reply: " + why); };
  json::Value root;
  try {
    root = read_reply_value(body);
  } catch (const std::exception& e) {
    throw invalid(e.what());
  }
  if (!root.is_object()) throw invalid("not an object");
  // A key given twice at the top makes the reply invalid (inside job the last wins).
  try {
    // A second pass over the same text: the parsed value no longer shows that a key came twice.
    // For example, a null "job" followed by a real one is refused instead of one silently winning.
    json::StrictLexer keys(body, 128);
    if (keys.peek() == '{') {
      keys.eat();
      std::set<std::string> seen;
      bool first = true;
      std::string key;
      while (keys.object_next_key(first, key)) {
        if (!seen.insert(key).second) throw invalid("duplicate key " + key);
        keys.object_colon();
        keys.skip_value();
      }
    }
  } catch (const WorkerError&) {
    // The duplicate error already carries the prefix; letting it through keeps the handler below
    // from adding it again.
    throw;
  } catch (const std::exception& e) {
    throw invalid(e.what());
  }
  CloudClaimResponse r;
  // A missing job and a null one both mean there is no work, and neither is an error.
  if (auto it = root.find("job"); it != root.end()) {
    try {
      r.job = parse_cloud_claim_job(*it);
    } catch (const std::exception& e) {
      throw invalid(std::string("job: ") + e.what());
    }
  }
  if (auto it = root.find("poll_after_seconds"); it != root.end()) {
    // An absent member leaves the default of 5. A negative number, a fraction such as 2.0, a text
    // or a null is refused.
    if (it->is_number_unsigned()) r.poll_after_seconds = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) r.poll_after_seconds = it->get<std::uint64_t>();
    else throw invalid("poll_after_seconds is not a non-negative integer");
  }
  for (auto [name, slot] : {std::pair{"reason", &r.reason}, std::pair{"detail", &r.detail}}) {
    auto it = root.find(name);
    // Absent and null mean the same here, and the field stays empty; any other value that is not a
    // text makes the reply invalid.
    if (it == root.end() || it->is_null()) continue;
    if (!it->is_string()) throw invalid(std::string(name) + " is not a text");
    *slot = it->get<std::string>();
  }
  return r;
}

double claim_backoff_seconds(std::uint32_t failures) {
  // Capping the count first keeps the shift within range however long the failures last. One
  // failure gives 2 seconds, five give 32, and six or more give 64, cut to 60.
  const std::uint32_t n = std::min<std::uint32_t>(failures, 6);
  return std::min(static_cast<double>(1u << n), 60.0);
}

double idle_wait_seconds(std::uint64_t poll_after_seconds) {
  // The service's wish is kept within 1 to 30: 0 becomes 1, so the loop does not spin, and 3600
  // becomes 30.
  return static_cast<double>(std::clamp<std::uint64_t>(poll_after_seconds, 1, 30));
}

json::Value failure_report_body(const std::string& lease_token, const WorkerError& error,
                                const std::string& instance_id) {
  // The service's contract names this member order, unlike the sorted bodies.
  json::Value body = json::Value::object();
  body["lease_token"] = lease_token;
  body["error_code"] = "worker_execution_failed";
  // The service gets the full text, the same one classify_cloud_error searches, while the log
  // lines use the short form.
  body["error_message"] = full_text(error);
  body["retryable"] = classify_cloud_error(error);
  body["diagnostics"] = json::Value{{"worker_instance_id", instance_id}};
  return body;
}

// Leaves by exception only, when the heartbeat saw a revocation or a claim is answered with 401 or
// 403. Unreachable service, bad replies and failed jobs are logged and the loop goes on.
Task<void> cloud_worker_loop(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store,
                             CloudSettings settings) {
  const CloudApiClient client = make_cloud_client(*context, settings);
  auto active = std::make_shared<ActiveJob>();
  auto revoked = std::make_shared<std::atomic<bool>>(false);
  auto manifest = std::make_shared<RuntimeManifestRecord>();
  if (settings.manifest) {
    *manifest = *settings.manifest;
  } else {
    // The probe waits on a child process; keep it off the task threads.
    co_await run_blocking([&] { *manifest = probe_runtime_manifest(*context, settings.probe); });
  }
  // The manifest is filled in before any task starts and is handed out as const from here, so the
  // tasks read it without a lock.
  std::shared_ptr<const RuntimeManifestRecord> fixed = manifest;
  // Ends the heartbeat with the loop (in the program the process ends too).
  auto heartbeat_stop = std::make_shared<std::atomic<bool>>(false);
  // The loop ends by throwing, so the flag is set in a destructor, which also runs while the
  // coroutine is being unwound.
  struct StopOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~StopOnExit() { flag->store(true); }
  } stop_on_exit{heartbeat_stop};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 send_cloud_heartbeat(client, context, store, active, revoked, fixed, heartbeat_stop, settings.gpu),
                 asio::detached);

  const CloudClock& clock = *client.clock;
  std::uint32_t failures = 0;
  std::optional<double> last_sweep;
  // A coroutine lambda reads its captures from the lambda object, so that object must outlive each
  // call. It does: it is a local of the loop, and each call is awaited at once.
  auto wait = [&](std::string_view what, double seconds) -> Task<void> {
    if (settings.on_wait) settings.on_wait(what, seconds);
    co_await clock.sleep(seconds);
  };
  const std::string instance_id = context->instance_id.value_or("");
  while (true) {
    if (revoked->load()) throw error_from_message(std::string(kRevokedStop));
    const double now = clock.now_seconds();
    // The first pass sweeps at once; later ones do so at least 60 virtual seconds apart and only
    // between jobs.
    if (!last_sweep || now - *last_sweep >= 60.0) {
      try {
        co_await sweep_worker_storage(store);
      } catch (const WorkerError& e) {
        log_event(LogLevel::Warn, kTarget, "cloud worker storage sweep failed", {{"error", short_text(e)}});
      }
      // Set after a failed sweep too, so a lasting fault is tried once a minute and not on each
      // pass.
      last_sweep = clock.now_seconds();
    }

    https::Response reply;
    // The error is carried out of the handler because a coroutine may not await inside a catch
    // block. The bad claim below is handled the same way.
    std::optional<WorkerError> unreachable;
    try {
      reply = co_await send_cloud(client, cloud_request(client, "POST", "fish/tracking/workers/claim"));
    } catch (const WorkerError& e) {
      unreachable = e;
    }
    if (unreachable) {
      // Unreachable service and bad replies share this counter, which stops at its maximum instead
      // of wrapping to 0.
      if (failures < UINT32_MAX) ++failures;
      log_event(LogLevel::Warn, kTarget, "cloud is unreachable", {{"error", short_text(*unreachable)}});
      co_await wait("backoff", claim_backoff_seconds(failures));
      continue;
    }
    if (reply.status == 401 || reply.status == 403)
      throw error_from_message("cloud worker authorization was rejected with " + https::status_text(reply.status));
    CloudClaimResponse claim;
    std::optional<WorkerError> bad_claim;
    try {
      // Called for its checks of status and form; the typed reading follows from the same body. A
      // 500 therefore ends in the backoff below, not in an exit.
      read_cloud_json(reply);
      claim = parse_cloud_claim_response(reply.body);
    } catch (const WorkerError& e) {
      bad_claim = e;
    }
    if (bad_claim) {
      if (failures < UINT32_MAX) ++failures;
      log_event(LogLevel::Warn, kTarget, "cloud claim failed", {{"error", short_text(*bad_claim)}});
      co_await wait("backoff", claim_backoff_seconds(failures));
      continue;
    }
    // Any valid claim reply resets the backoff, even one without work. A job that fails later does
    // not count towards it.
    failures = 0;
    if (!claim.job) {
      if (claim.reason)
        log_event(LogLevel::Warn, kTarget, "cloud worker is healthy but cannot claim work",
                  {{"reason", *claim.reason}, {"detail", claim.detail.value_or("")}});
      co_await wait("idle", idle_wait_seconds(claim.poll_after_seconds));
      continue;
    }

    const CloudClaimJob job = *claim.job;
    // Set before the download begins and cleared after the failure handling, so heartbeats report
    // "running" for that whole time.
    active->set(job.id);
    // A new record for each job: a renewal of the previous job that is still waiting for its reply
    // cannot mark this one's lease as lost.
    auto shared = std::make_shared<CloudJobShared>();
    asio::co_spawn(executor, renew_cloud_lease(client, job.id, job.lease_token, shared), asio::detached);
    std::optional<WorkerError> failed;
    try {
      co_await run_cloud_job(context, store, client, job, shared, fixed, settings.run);
    } catch (const WorkerError& e) {
      failed = e;
    } catch (const std::exception& e) {
      failed = error_from_message(e.what());
    }
    // The renewal task is detached, so this flag is how it learns that the job is over, after
    // success and failure alike. It comes before the failure report.
    shared->stop_renewal.store(true);
    if (failed) {
      log_event(LogLevel::Error, kTarget, "cloud tracking job failed",
                {{"job", job.id}, {"error", short_text(*failed)}});
      auto report = cloud_request(client, "POST", "fish/tracking/workers/jobs/" + path_part(job.id) + "/fail");
      attach_json(report, failure_report_body(job.lease_token, *failed, instance_id));
      try {
        // Reporting is a single try whose reply is not looked at. An error here must not keep the
        // loop from clearing the job and claiming the next.
        co_await send_cloud(client, std::move(report));
      } catch (...) {
      }
      try {
        // Needed on failure only, since a successful run has already finished its local job. Its
        // own errors are dropped, so the worker stays in the loop.
        co_await clear_job_by_idempotency_key(store, job.id);
      } catch (...) {
      }
    }
    active->set(std::nullopt);
  }
}

}  // namespace zorvela::worker
