#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "testing/https_server.h"
#include "testing/support.h"
#include "worker/cloud.h"
#include "worker/logging.h"
#include "worker/store.h"
#include "worker/task_sync.h"

namespace w = zorvela::worker;
namespace t = zorvela::testing;
namespace json = zorvela::json;
namespace fs = std::filesystem;
using zorvela::sha256_hex;

namespace {

std::string compact(const json::Value& v) { return json::dumps(v, json::strict_compact()); }

w::WorkerContext context_for(const std::string& url) {
  w::WorkerContext c;
  c.server_url = url;
  c.worker_id = "worker-7";
  c.worker_token = std::string(40, 'k');
  c.instance_id = "lab-pc-1";
  return c;
}

w::CloudSettings test_settings(double scale) {
  w::CloudSettings s;
  s.time_scale = scale;
  s.request_timeout_ms = 5000;
  s.trust_pem = t::test_certificates().ca_pem;
  s.gpu.program = "/nonexistent/gpu-query";
  s.run.poll_interval = std::chrono::milliseconds(40);
  w::RuntimeManifestRecord m;
  m.detector_ids = {"zorvela-fish-detector-zfd2r1"};
  m.detector_id = "zorvela-fish-detector-zfd2r1";
  m.runtime_device = "cpu";
  s.manifest = m;
  return s;
}

w::WorkerError error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const w::WorkerError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return w::WorkerError("none");
}

t::ServedReply status(int code, std::string body = "{}") { return t::json_reply(code, std::move(body)); }

bool is_heartbeat(const t::ServedRequest& r) { return r.target.ends_with("/workers/heartbeat"); }

}  // namespace

TEST(CloudRequests, UrlsHeadersRepliesAndVerdicts) {
  t::HttpsServer server([](const t::ServedRequest& r) { return status(200, "{\"at\":\"" + r.target + "\"}"); });
  w::Runtime::ensure();
  const auto settings = test_settings(1);
  for (const std::string& base :
       {server.base_url() + "/api", server.base_url() + "/api/", server.base_url() + "/api//"})
    for (const char* path : {"fish/x", "/fish/x", "//fish/x"}) {
      const auto client = w::make_cloud_client(context_for(base), settings);
      const auto request = w::cloud_request(client, "POST", path);
      EXPECT_EQ(request.url, server.base_url() + "/api/fish/x") << base << " " << path;
    }
  const auto client = w::make_cloud_client(context_for(server.base_url() + "/api"), settings);
  const auto reply = w::run_task_sync(w::send_cloud(client, w::cloud_request(client, "GET", "a/b")));
  EXPECT_EQ(w::read_cloud_json(reply), json::Value({{"at", "/api/a/b"}}));
  const auto seen = server.requests().back();
  EXPECT_EQ(seen.header("authorization"), "Bearer " + std::string(40, 'k'));
  EXPECT_EQ(seen.header("x-zorvela-worker-id"), "worker-7");

  // A token that cannot be a header value fails before anything is sent.
  auto bad = w::make_cloud_client(context_for(server.base_url()), settings);
  bad.worker_token = "abc\ndef";
  const std::size_t before = server.request_count();
  const auto unsent = error_of([&] { w::run_task_sync(w::send_cloud(bad, w::cloud_request(bad, "POST", "x"))); });
  EXPECT_EQ(server.request_count(), before);
  EXPECT_FALSE(w::classify_cloud_error(unsent));

  auto reply_of = [](long code, std::string body) {
    zorvela::https::Response r;
    r.status = code;
    r.body = std::move(body);
    return r;
  };
  EXPECT_TRUE(w::read_cloud_json(reply_of(200, "{}")).empty());
  const auto empty = error_of([&] { w::read_cloud_json(reply_of(200, "")); });
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(w::read_cloud_json(reply_of(200, nested(128))).is_array());
  EXPECT_NE(w::full_text(error_of([&] { w::read_cloud_json(reply_of(200, nested(129))); })).find("recursion limit"),
            std::string::npos);
  EXPECT_FALSE(w::full_text(error_of([&] { w::read_cloud_json(reply_of(200, "{} x")); })).empty());
  EXPECT_EQ(w::full_text(error_of([&] { w::read_cloud_json(reply_of(599, "down \xff")); })),
            "cloud API 599 <unknown status code>: down \xEF\xBF\xBD");

  struct Verdict {
    const char* name;
    w::WorkerError error;
    bool retryable;
  };
  w::WorkerError timeout("error sending request", {"operation timed out"});
  timeout.set_transport("timeout");
  const Verdict verdicts[] = {
      {"502", error_of([&] { w::read_cloud_json(reply_of(502, "")); }), true},
      {"time-out", timeout, true},
      {"409", error_of([&] { w::read_cloud_json(reply_of(409, "busy")); }), false},
      {"JSON", empty, false},
      {"409 quoting the phrase", error_of([&] { w::read_cloud_json(reply_of(409, "Temporarily UNREACHABLE")); }), true},
      {"lease loss in context",
       w::error_with_context(w::WorkerError("cloud tracking lease was lost or cancelled"), "x"), true},
      {"segment 5xx", w::WorkerError("segment 3 download failed with 503 Service Unavailable"), true},
  };
  for (const auto& v : verdicts) EXPECT_EQ(w::classify_cloud_error(v.error), v.retryable) << v.name;
}

TEST(CloudRequests, IdsNeverClimbToAnotherRoute) {
  t::HttpsServer server([](const t::ServedRequest&) { return status(409, "gone"); });
  w::Runtime::ensure();
  const auto client = w::make_cloud_client(context_for(server.base_url()), test_settings(100));
  auto shared = std::make_shared<w::CloudJobShared>();
  w::run_task_sync(w::renew_cloud_lease(client, "../../claim", "lease-1", shared));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/fish/tracking/workers/jobs/..%2F..%2Fclaim/progress");
  w::run_task_sync(w::renew_cloud_lease(client, "..", "lease-1", shared));
  EXPECT_EQ(server.requests()[1].target, "/fish/tracking/workers/jobs/%2E%2E/progress");
}

TEST(CloudBodies, HeartbeatProgressCompletionAndFailure) {
  w::RuntimeManifestRecord m;
  m.detector_ids = {"det-a", "det-b"};
  w::HeartbeatInput in;
  in.active_job_id = "job-1";
  in.instance_id = "lab-pc-1";
  in.queued_jobs = 2;
  in.cpu_percent = 12.3f;
  in.ram_percent = 50.0;
  in.gpu = w::GpuSample{80, 12.5};
  EXPECT_EQ(compact(w::heartbeat_body(in, m)),
            "{\"active_job_id\":\"job-1\",\"capabilities\":{\"complete_frame_replay\":true,\"detectors\":[\"det-a\","
            "\"det-b\"],\"gpu_telemetry\":true,\"max_video_bytes\":4294967296},\"contract\":\"zorvela-fish-tracking-"
            "worker-v1\",\"instance_id\":\"lab-pc-1\",\"load\":{\"cpu_percent\":12.3,\"gpu_memory_percent\":12.5,"
            "\"gpu_percent\":80.0,\"ram_percent\":50.0},\"mode\":\"wcloud\",\"queued_jobs\":2,\"runtime_manifest\":" +
                compact(w::runtime_manifest_json(m)) + ",\"state\":\"running\"}");
  in.active_job_id.reset();
  in.gpu.reset();
  in.ram_percent = std::nan("");
  const auto idle = w::heartbeat_body(in, m);
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(compact(idle["load"]),
            "{\"cpu_percent\":12.3,\"gpu_memory_percent\":null,\"gpu_percent\":null,\"ram_percent\":null}");
  EXPECT_EQ(idle["capabilities"]["gpu_telemetry"], false);

  for (auto [in_percent, out] : {std::pair{99.5, 100}, {0.4, 0}, {-3.0, 0}, {250.0, 100}, {2.5, 3}, {std::nan(""), 0}})
    EXPECT_EQ(w::progress_percent_value(in_percent), static_cast<std::uint64_t>(out)) << in_percent;
  w::JobProgress p;
  p.status = "completed";
  p.processed_frames = 7;
  p.progress_percent = 41.6;
  EXPECT_EQ(compact(w::progress_body("lease-1", p, 3)),
            "{\"diagnostics\":{},\"lease_token\":\"lease-1\",\"processed_frames\":7,\"processed_segments\":3,"
            "\"progress_percent\":42,\"status\":\"running\"}");
  p.status = "leased";
  EXPECT_EQ(w::progress_body("l", p, 0)["status"], "leased");

  w::CloudClaimJob claim;
  claim.lease_token = "lease-1";
  claim.video.frame_width = 640;
  w::TrackingOutcome outcome;
  outcome.processed_frames = 5;
  outcome.compute_ms = 9;
  m.runtime_device = "cpu";
  EXPECT_EQ(compact(w::completion_body(claim, outcome, m)),
            "{\"compute_ms\":9,\"detector_id\":null,\"diagnostics\":{\"runtime_manifest\":" +
                compact(w::runtime_manifest_json(m)) +
                ",\"tracker\":{}},\"frame_height\":null,\"frame_width\":640,\"lease_token\":\"lease-1\","
                "\"output_bytes\":0,\"processed_frames\":5,\"result_manifest\":{\"artifacts\":[],\"contract\":"
                "\"zorvela-fish-tracking-worker-v1\"},\"runtime_device\":\"cpu\"}");

  EXPECT_EQ(compact(w::failure_report_body("lease-1", w::WorkerError("top", {"cause"}), "lab-pc-1")),
            "{\"lease_token\":\"lease-1\",\"error_code\":\"worker_execution_failed\",\"error_message\":\"top: "
            "cause\",\"retryable\":false,\"diagnostics\":{\"worker_instance_id\":\"lab-pc-1\"}}");
}

TEST(CloudClaims, RepliesWaitsAndBackOff) {
  struct Case {
    const char* body;
    bool valid;
    std::uint64_t poll;
    bool job;
  };
  const std::string job = R"({"id":"c1","lease_token":"l","source_sha256":"s","video":{"desktop_project_id":"p",)"
                          R"("source_video_id":"v","source_filename":"f","source_bytes":1,"source_sha256":"s"},)"
                          R"("task":null,"segments":[],"id":"c2"})";
  const Case cases[] = {
      {"{}", true, 5, false},
      {R"({"job":null,"poll_after_seconds":0})", true, 0, false},
      {R"({"poll_after_seconds":45,"reason":"quota","detail":null})", true, 45, false},
      {R"({"poll_after_seconds":-1})", false, 0, false},
      {R"({"poll_after_seconds":1.5})", false, 0, false},
      {R"({"poll_after_seconds":null})", false, 0, false},
      {R"({"reason":3})", false, 0, false},
      {R"({"reason":"a","reason":"b"})", false, 0, false},
      {"[]", false, 0, false},
      {"", false, 0, false},
      {R"({"job":{"id":"c1"}})", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (!c.valid) {
      error_of([&] { w::parse_cloud_claim_response(c.body); });
      continue;
    }
    const auto r = w::parse_cloud_claim_response(c.body);
    EXPECT_EQ(r.poll_after_seconds, c.poll);
    EXPECT_EQ(r.job.has_value(), c.job);
  }
  // The reply as a whole nests at most 128 levels, the job's task included.
  auto with_task_depth = [&](int levels) {
    std::string deep = job;
    deep.replace(deep.find("\"task\":null"), 11, "\"task\":" + std::string(levels, '[') + std::string(levels, ']'));
    return "{\"job\":" + deep + "}";
  };
  EXPECT_TRUE(w::parse_cloud_claim_response(with_task_depth(126)).job);
  EXPECT_NE(
      w::full_text(error_of([&] { w::parse_cloud_claim_response(with_task_depth(127)); })).find("recursion limit"),
      std::string::npos);
  // Inside the job the last of a repeated key wins.
  const auto with_job = w::parse_cloud_claim_response("{\"job\":" + job + "}");
  ASSERT_TRUE(with_job.job);
  EXPECT_EQ(with_job.job->id, "c2");

  std::vector<double> backoff;
  for (std::uint32_t n = 1; n <= 8; ++n) backoff.push_back(w::claim_backoff_seconds(n));
  EXPECT_EQ(backoff, (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(w::claim_backoff_seconds(UINT32_MAX), 60);
  EXPECT_EQ(w::idle_wait_seconds(0), 1);
  EXPECT_EQ(w::idle_wait_seconds(45), 30);
  EXPECT_EQ(w::idle_wait_seconds(5), 5);
}

namespace {

// A data root and a runtime with the runner's stand-in job script.
struct CloudScratch {
  t::TempDir dir;
  std::shared_ptr<w::JobStore> store = std::make_shared<w::JobStore>();
  std::shared_ptr<w::WorkerContext> context;
  std::string source;
  w::CloudClaimJob claim;
  std::vector<std::string> pieces;

  CloudScratch(const std::string& url, const char* fake_mode, std::size_t bytes = 2500000) {
    w::Runtime::ensure();
    context = std::make_shared<w::WorkerContext>(context_for(url));
    store->data_root = (dir / "data").string();
    fs::create_directories(dir / "data" / "jobs");
    fs::create_directories(dir / "rt" / "local");
    t::write_text(dir / "rt" / "local" / "video_track_driver.py", "# the job script\n");
    context->runtime_root = (dir / "rt").string();
    context->data_root = store->data_root;
    context->python = std::string(ZORVELA_TEST_SOURCE_DIR) + "/track_worker/src/runner/tests/fake_python.py";
    source.resize(bytes);
    for (std::size_t i = 0; i < bytes; ++i) source[i] = static_cast<char>((i * 2654435761u) >> 11);
    claim.id = "claim-1";
    claim.lease_token = "lease-1";
    claim.video.desktop_project_id = "project";
    claim.video.source_video_id = "video";
    claim.video.source_filename = "run.mp4";
    claim.video.source_bytes = bytes;
    claim.video.source_sha256 = sha256_hex(source);
    claim.video.frame_count = 40;
    claim.source_sha256 = claim.video.source_sha256;
    claim.task = json::Value{{"fake", fake_mode}};
    const std::size_t piece = 1 << 20;
    for (std::uint32_t i = 0; i * piece < bytes; ++i) {
      pieces.push_back(source.substr(i * piece, piece));
      w::SegmentDescriptor s;
      s.index = i;
      s.byte_length = pieces.back().size();
      s.sha256 = sha256_hex(pieces.back());
      claim.segments.push_back(s);
    }
    // Upper-case digests are accepted.
    for (auto& c : claim.segments[0].sha256) c = static_cast<char>(std::toupper(c));
  }

  json::Value claim_json() const { return json::Value{{"job", zorvela::records::to_tree(claim)}}; }

  // The service's side of a job: segments, progress, uploads, completion.
  t::ServedReply serve_job(const t::ServedRequest& r) const {
    const std::string jobs = "/fish/tracking/workers/jobs/" + claim.id;
    if (r.target.starts_with(jobs + "/segments/")) {
      if (r.header("x-zorvela-job-lease") != claim.lease_token) return status(403);
      const auto index = std::stoul(r.target.substr(jobs.size() + 10));
      t::ServedReply s;
      s.body = pieces.at(index);
      return s;
    }
    if (r.target.ends_with("/progress") || r.target.ends_with("/complete") || r.target.ends_with("/content"))
      return status(200, "{\"ok\":true}");
    return status(404);
  }
};

}  // namespace

TEST(CloudJob, RunsAClaimedJobFromDownloadToCompletion) {
  std::unique_ptr<CloudScratch> s;
  std::mutex mu;
  int claims = 0;
  t::HttpsServer server([&](const t::ServedRequest& r) {
    std::lock_guard l(mu);
    if (is_heartbeat(r)) return status(200);
    if (r.target.ends_with("/workers/claim")) {
      ++claims;
      if (claims == 1) return status(200, compact(s->claim_json()));
      return status(401);
    }
    return s->serve_job(r);
  });
  s = std::make_unique<CloudScratch>(server.base_url(), "ok");
  auto settings = test_settings(50);
  const auto end = error_of([&] { w::run_task_sync(w::cloud_worker_loop(s->context, s->store, settings)); });
  EXPECT_EQ(w::full_text(end), "cloud worker authorization was rejected with 401 Unauthorized");

  const auto seen = server.requests();
  std::vector<std::string> targets;
  std::vector<t::ServedRequest> uploads;
  json::Value completion, start;
  for (const auto& r : seen) {
    if (is_heartbeat(r)) continue;
    // Renewals run beside the job; only the runtime start is in its sequence.
    if (r.target.ends_with("/progress") && r.body.find("runtime_starting") == std::string::npos) continue;
    targets.push_back(r.method + " " + r.target);
    if (r.target.ends_with("/content") && r.method == "PUT") uploads.push_back(r);
    if (r.target.ends_with("/complete")) completion = json::loads(r.body);
    if (r.target.ends_with("/progress") && start.is_null() && json::loads(r.body)["diagnostics"].contains("phase"))
      start = json::loads(r.body);
  }
  const std::string jobs = "/fish/tracking/workers/jobs/claim-1";
  ASSERT_GE(targets.size(), 6u);
  EXPECT_EQ(targets[0], "POST /fish/tracking/workers/claim");
  EXPECT_EQ(targets[1], "GET " + jobs + "/segments/0/content");
  EXPECT_EQ(targets[3], "GET " + jobs + "/segments/2/content");
  EXPECT_EQ(targets.back(), "POST /fish/tracking/workers/claim");
  EXPECT_EQ(compact(start),
            "{\"diagnostics\":{\"phase\":\"runtime_starting\"},\"lease_token\":\"lease-1\","
            "\"processed_frames\":0,\"processed_segments\":3,\"progress_percent\":0,\"status\":\"running\"}");
  ASSERT_FALSE(uploads.empty());
  for (const auto& u : uploads) {
    EXPECT_EQ(u.header("x-zorvela-job-lease"), "lease-1");
    EXPECT_EQ(u.header("x-zorvela-artifact-sha256"), sha256_hex(u.body));
    EXPECT_EQ(u.header("content-length"), std::to_string(u.body.size()));
    EXPECT_EQ(u.header("content-type"), "application/octet-stream");
  }
  ASSERT_TRUE(completion.is_object());
  EXPECT_EQ(completion["processed_frames"], 5);
  EXPECT_EQ(completion["result_manifest"]["artifacts"].size(), uploads.size());
  EXPECT_EQ(completion["detector_id"], "det-1");
  // The local job and its folder are gone.
  EXPECT_TRUE(w::run_task_sync(w::snapshot_state(s->store)).jobs.empty());
  EXPECT_TRUE(fs::is_empty(fs::path(s->store->data_root) / "jobs"));
  // The heartbeat task runs beside the job (it starts before the first claim;
  // which request reaches the service first is up to the threads).
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), is_heartbeat));
}

TEST(CloudJob, FailuresAreReportedWithTheirVerdict) {
  struct Case {
    const char* name;
    std::function<void(CloudScratch&)> change;
    std::function<std::optional<t::ServedReply>(const t::ServedRequest&)> serve;
    std::string error;
    bool retryable;
  };
  const Case cases[] = {
      {"wrong digest", [](CloudScratch& c) { c.claim.segments[1].sha256 = std::string(64, 'a'); }, nullptr,
       "segment 1 failed byte-length or SHA-256 verification", false},
      {"segment 503", nullptr,
       [](const t::ServedRequest& r) -> std::optional<t::ServedReply> {
         if (r.target.ends_with("/segments/2/content")) return status(503, "later");
         return std::nullopt;
       },
       "segment 2 download failed with 503 Service Unavailable", true},
      {"oversized segment", nullptr,
       [](const t::ServedRequest& r) -> std::optional<t::ServedReply> {
         if (!r.target.ends_with("/segments/1/content")) return std::nullopt;
         t::ServedReply big;
         big.body = std::string(3 << 20, 'x');
         return big;
       },
       "segment 1 failed byte-length or SHA-256 verification", false},
      {"runtime start refused", nullptr,
       [](const t::ServedRequest& r) -> std::optional<t::ServedReply> {
         if (r.target.ends_with("/progress") && r.body.find("runtime_starting") != std::string::npos)
           return status(200, "");
         return std::nullopt;
       },
       "cloud rejected the runtime start transition: ", false},
      {"lease renewal 409 while running",
       [](CloudScratch& c) {
         c.claim.task = json::Value{{"fake", "sleeper"}};
       },
       [](const t::ServedRequest& r) -> std::optional<t::ServedReply> {
         if (r.target.ends_with("/progress") && r.body.find("runtime_starting") == std::string::npos &&
             r.body.find("\"status\":\"running\"") != std::string::npos)
           return status(409, "gone");
         return std::nullopt;
       },
       "cloud tracking lease was lost or cancelled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CloudScratch> s;
    std::mutex mu;
    int claims = 0;
    t::HttpsServer server([&](const t::ServedRequest& r) {
      std::lock_guard l(mu);
      if (is_heartbeat(r)) return status(200);
      if (r.target.ends_with("/workers/claim"))
        return ++claims == 1 ? status(200, compact(s->claim_json())) : status(403);
      if (r.target.ends_with("/fail")) return status(500);
      if (c.serve)
        if (auto own = c.serve(r)) return *own;
      return s->serve_job(r);
    });
    s = std::make_unique<CloudScratch>(server.base_url(), "ok");
    if (c.change) c.change(*s);
    auto settings = test_settings(50);
    const auto end = error_of([&] { w::run_task_sync(w::cloud_worker_loop(s->context, s->store, settings)); });
    EXPECT_EQ(w::full_text(end), "cloud worker authorization was rejected with 403 Forbidden");
    std::optional<json::Value> report;
    for (const auto& r : server.requests())
      if (r.target == "/fish/tracking/workers/jobs/claim-1/fail") report = json::loads(r.body);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["error_message"].get<std::string>().rfind(c.error, 0), 0u) << (*report)["error_message"];
    EXPECT_EQ((*report)["retryable"], c.retryable);
    EXPECT_EQ((*report)["lease_token"], "lease-1");
    EXPECT_TRUE(w::run_task_sync(w::snapshot_state(s->store)).jobs.empty());
  }
}

TEST(CloudLoop, WaitsBacksOffAndStopsOnRejection) {
  // Claims in turn: three failures, four valid replies, an invalid one, then 401.
  std::vector<t::ServedReply> script = {status(500),
                                        status(503),
                                        status(200, "{\"poll_after_seconds\":0}"),
                                        status(200, "{\"poll_after_seconds\":45}"),
                                        status(200, "{}"),
                                        status(200, "{\"reason\":\"quota\"}"),
                                        status(200, "{\"poll_after_seconds\":-1}"),
                                        status(401)};
  // No reply within the request limit: unreachable.
  t::ServedReply late = status(200, "{}");
  late.delay = std::chrono::milliseconds(1500);
  script.insert(script.begin() + 2, late);
  std::mutex mu;
  std::size_t next = 0;
  t::HttpsServer server([&](const t::ServedRequest& r) {
    std::lock_guard l(mu);
    if (is_heartbeat(r)) return status(200);
    return script.at(std::min(next++, script.size() - 1));
  });
  CloudScratch s(server.base_url(), "ok", 10);
  auto settings = test_settings(200);
  settings.request_timeout_ms = 1000;
  std::vector<std::string> waits;
  settings.on_wait = [&](std::string_view what, double seconds) {
    waits.push_back(std::string(what) + " " + std::to_string(static_cast<int>(seconds)));
  };
  // Log fields carry an error's short form: its own message, not its causes.
  ::setenv("NO_COLOR", "1", 1);
  w::install_logging();
  testing::internal::CaptureStdout();
  const auto end = error_of([&] { w::run_task_sync(w::cloud_worker_loop(s.context, s.store, settings)); });
  const std::string log = testing::internal::GetCapturedStdout();
  const auto line_at = log.find("cloud is unreachable error=");
  ASSERT_NE(line_at, std::string::npos) << log;
  const std::string line = log.substr(line_at, log.find('\n', line_at) - line_at);
  EXPECT_EQ(line.find(": ", std::string("cloud is unreachable error=").size()), std::string::npos) << line;
  EXPECT_EQ(w::full_text(end), "cloud worker authorization was rejected with 401 Unauthorized");
  EXPECT_EQ(waits, (std::vector<std::string>{"backoff 2", "backoff 4", "backoff 8", "idle 1", "idle 30", "idle 5",
                                             "idle 5", "backoff 2"}));
  // Seven failures in a row wait up to a minute each.
  std::vector<t::ServedReply> failing(7, status(500));
  failing.push_back(status(403));
  {
    std::lock_guard l(mu);
    script = failing;
    next = 0;
  }
  waits.clear();
  settings.time_scale = 2000;
  error_of([&] { w::run_task_sync(w::cloud_worker_loop(s.context, s.store, settings)); });
  EXPECT_EQ(waits, (std::vector<std::string>{"backoff 2", "backoff 4", "backoff 8", "backoff 16", "backoff 32",
                                             "backoff 60", "backoff 60"}));
}

TEST(CloudLoop, HeartbeatsAndRevocation) {
  std::mutex mu;
  int heartbeats = 0;
  t::HttpsServer server([&](const t::ServedRequest& r) {
    std::lock_guard l(mu);
    if (is_heartbeat(r)) return ++heartbeats >= 3 ? status(401) : status(heartbeats == 2 ? 500 : 200);
    return status(200, "{\"poll_after_seconds\":1}");
  });
  CloudScratch s(server.base_url(), "ok", 10);
  // Two queued jobs in the store count; the heartbeat sees them.
  for (const char* id : {"a", "b"}) {
    w::LocalJob j;
    j.id = id;
    j.status = "queued";
    s.store->state.jobs[id] = j;
  }
  const auto end = error_of([&] { w::run_task_sync(w::cloud_worker_loop(s.context, s.store, test_settings(100))); });
  EXPECT_EQ(w::full_text(end), std::string(w::kRevokedStop));
  std::vector<json::Value> beats;
  for (const auto& r : server.requests())
    if (is_heartbeat(r)) beats.push_back(json::loads(r.body));
  ASSERT_EQ(beats.size(), 3u);  // none after the 401
  EXPECT_EQ(beats[0]["queued_jobs"], 2);
  EXPECT_EQ(beats[0]["state"], "idle");
  EXPECT_EQ(beats[0]["capabilities"]["detectors"], json::Value::array({"zorvela-fish-detector-zfd2r1"}));
  EXPECT_EQ(beats[0]["capabilities"]["gpu_telemetry"], false);
}

TEST(CloudLease, RenewalsAndTheLeaseLimit) {
  struct Case {
    const char* name;
    std::function<int(int)> status_of;  // by renewal number, from 1
    bool lost;
    int renewals;
  };
  const Case cases[] = {
      {"404 at once", [](int) { return 404; }, true, 1},
      {"500 after a success", [](int n) { return n == 1 ? 200 : 500; }, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    int n = 0;
    t::HttpsServer server([&](const t::ServedRequest&) {
      std::lock_guard l(mu);
      return status(c.status_of(++n));
    });
    w::Runtime::ensure();
    // 20 s periods at a scale that leaves 0.4 s of real margin around the 70 s limit.
    const auto client = w::make_cloud_client(context_for(server.base_url()), test_settings(25));
    auto shared = std::make_shared<w::CloudJobShared>();
    w::run_task_sync(w::renew_cloud_lease(client, "claim-1", "lease-1", shared));
    EXPECT_EQ(shared->lease_lost.load(), c.lost);
    EXPECT_EQ(static_cast<int>(server.request_count()), c.renewals);
    const auto first = server.requests().at(0);
    EXPECT_EQ(first.target, "/fish/tracking/workers/jobs/claim-1/progress");
    EXPECT_EQ(json::loads(first.body)["status"], "leased");
  }
  // A stop between ticks: nothing more is sent and the lease stays.
  t::HttpsServer server([](const t::ServedRequest&) { return status(200); });
  const auto client = w::make_cloud_client(context_for(server.base_url()), test_settings(100));
  auto shared = std::make_shared<w::CloudJobShared>();
  std::thread stopper([&] {
    t::wait_until([&] { return server.request_count() >= 1; });
    shared->stop_renewal.store(true);
  });
  w::run_task_sync(w::renew_cloud_lease(client, "claim-1", "lease-1", shared));
  stopper.join();
  EXPECT_FALSE(shared->lease_lost.load());
  EXPECT_LE(server.request_count(), 2u);
}
