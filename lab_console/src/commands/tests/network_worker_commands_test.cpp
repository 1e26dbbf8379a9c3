#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>

#include "base/digest.h"
#include "base/https.h"
#include "base/pairing.h"
#include "base/process.h"
#include "command_harness.h"
#include "commands/distributed_commands.h"
#include "credentials/entries.h"
#include "records/network.h"
#include "runtime_paths/runtime_paths.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/support.h"
#include "testing/wnet_worker.h"

namespace c = zorvela::commands::testing;
namespace t = zorvela::testing;
namespace fs = std::filesystem;
namespace json = zorvela::json;
namespace cr = zorvela::credentials;
namespace cmd = zorvela::commands;

namespace {

constexpr const char* kClient = "desk-client-0001";

json::Value worker_args(const std::string& id, const std::string& base, json::Value extra = json::Value::object()) {
  json::Value v = {{"workerId", id}, {"baseUrl", base}, {"clientInstanceId", kClient}};
  for (auto it = extra.begin(); it != extra.end(); ++it) v[it.key()] = it.value();
  return v;
}

// Pairs another client straight over HTTPS, keeping nothing on this side.
void pair_other_client(const t::WnetWorkerProcess& w, const std::string& code, const std::string& client) {
  zorvela::https::ClientOptions o;
  o.pinned_leaf_sha256 = w.fingerprint();
  o.total_timeout_ms = 10000;
  zorvela::https::Request r;
  r.method = "POST";
  r.url = w.base_url() + "/v1/pair";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = json::dumps(json::Value{{"client_name", "Other"},
                                   {"pairing_phrase", code.substr(0, code.rfind('.'))},
                                   {"client_instance_id", client}},
                       json::compact());
  ASSERT_EQ(zorvela::https::Client(o).send(r).status, 200);
}

}  // namespace

TEST(KeyringCommands, LanWorkerConnectionAndJobsWithTheRealWorker) {
  t::WnetWorkerProcess w(ZORVELA_TEST_TRACK_WORKER);
  ASSERT_TRUE(w.start()) << w.log();
  t::TempDir rt;
  fs::create_directories(rt / "local");
  t::ScopedEnv env;
  env.set("ZORVELA_RUNTIME_ROOT", rt.str());

  const json::Value paired = c::ok(c::invoke("local_pair_wnet_worker", {{"request",
                                                                         {{"baseUrl", w.address()},
                                                                          {"clientInstanceId", kClient},
                                                                          {"clientName", "Desk"},
                                                                          {"pairingPhrase", w.connection_code()}}}}));
  const std::string id = paired["workerInstanceId"];
  EXPECT_EQ(id, w.instance_id());
  const std::string base = paired["baseUrl"];

  // The client list, every object's keys in byte order.
  const json::Value clients = c::ok(c::invoke("local_list_wnet_worker_clients", worker_args(id, base)));
  const std::string text = json::dumps(clients, json::compact());
  EXPECT_EQ(text, json::dumps(zorvela::dtrack::with_sorted_keys(clients), json::compact()));
  EXPECT_NE(text.find(kClient), std::string::npos) << text;

  const std::string old_code = w.connection_code();
  const json::Value code = c::ok(c::invoke("local_rotate_wnet_pairing_code", worker_args(id, base)));
  ASSERT_TRUE(code.is_string());
  EXPECT_GE(code.get<std::string>().size(), 65u);
  EXPECT_NE(code.get<std::string>(), old_code);
  pair_other_client(w, code, "desk-client-0002");
  EXPECT_EQ(c::ok(c::invoke("local_revoke_wnet_worker_client",
                            worker_args(id, base, {{"revokedClientId", "desk-client-0002"}}))),
            nullptr);
  EXPECT_EQ(c::failure(c::invoke("local_revoke_wnet_worker_client",
                                 worker_args(id, base, {{"revokedClientId", "desk.client.2"}}))),
            "The selected worker client identity is invalid");

  // Submit, follow, import; a second job is cancelled.
  const fs::path video = rt / "clip.avi";
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  t::write_text(video, bytes);
  auto prepared = zorvela::records::hash_tracking_source(video.string());
  auto manifest = [&](const char* mode, const char* key) {
    json::Value segs = json::Value::array();
    for (const auto& s : prepared.segments)
      segs.push_back({{"index", s.index}, {"byte_length", s.byteLength}, {"sha256", s.sha256}});
    return json::dumps(json::Value{{"contract", "zorvela-fish-tracking-worker-v1"},
                                   {"target_id", "worker"},
                                   {"client_instance_id", kClient},
                                   {"idempotency_key", key},
                                   {"video",
                                    {{"source_bytes", prepared.sourceBytes},
                                     {"source_sha256", prepared.sourceSha256},
                                     {"desktop_project_id", "proj-1"},
                                     {"source_video_id", "vid-1"},
                                     {"source_filename", "clip.avi"}}},
                                   {"task", {{"fake", mode}}},
                                   {"segments", segs}},
                       json::compact());
  };
  auto submit = [&](const char* mode, const char* key) {
    return c::ok(c::invoke("local_submit_wnet_tracking_source",
                           worker_args(id, base,
                                       {{"manifestJson", manifest(mode, key)},
                                        {"videoPath", video.string()},
                                        {"expected", zorvela::records::to_tree(prepared)}})));
  };
  const json::Value committed = submit("ok", "job-a");
  EXPECT_EQ(committed["status"], "queued");
  const std::string job = committed["id"];
  auto status_of = [&](const std::string& j) {
    const auto r = c::invoke("local_get_wnet_tracking_job", worker_args(id, base, {{"jobId", j}}));
    return r.ok ? c::ok(r) : json::Value();
  };
  ASSERT_TRUE(t::wait_until([&] { return status_of(job)["status"] == "succeeded"; }, std::chrono::seconds(60)))
      << w.log();
  json::Value artifact;
  const json::Value view = status_of(job);
  for (const auto& a : view["artifacts"])
    if (a["name"] == "trajectory.track") artifact = a;
  ASSERT_TRUE(artifact.is_object()) << view.dump();
  const json::Value path =
      c::ok(c::invoke("local_import_wnet_tracking_artifact", worker_args(id, base,
                                                                         {{"jobId", job},
                                                                          {"artifactName", "trajectory.track"},
                                                                          {"expectedSha256", artifact["sha256"]},
                                                                          {"expectedBytes", artifact["byte_length"]},
                                                                          {"projectId", "proj-1"},
                                                                          {"videoId", "vid-1"}})));
  EXPECT_EQ(path, (rt / "tracks" / "proj-1" / "vid-1.track").string());
  EXPECT_EQ(zorvela::sha256_file_hex(path.get<std::string>()), artifact["sha256"]);
  EXPECT_EQ(c::failure(c::invoke("local_get_wnet_tracking_job", worker_args(id, base, {{"jobId", job}}))),
            "tracking job not found");

  // Another source: one the worker still holds would be queued (and may run)
  // before its commit arrives.
  bytes[0] = '\x55';
  t::write_text(video, bytes);
  prepared = zorvela::records::hash_tracking_source(video.string());
  const json::Value second = submit("sleeper", "job-b");
  ASSERT_TRUE(second["id"].is_string()) << w.log();
  const std::string slow = second["id"];
  EXPECT_EQ(c::ok(c::invoke("local_cancel_wnet_tracking_job", worker_args(id, base, {{"jobId", slow}}))), nullptr);
  EXPECT_TRUE(t::wait_until([&] { return status_of(slow)["status"] == "cancelled"; }, std::chrono::seconds(30)));

  // A token the worker does not know: the disconnect is refused and both entries stay.
  const std::string token = *cr::wnet_credential_entry(id)->lookup();
  cr::wnet_credential_entry(id)->write(std::string(40, 'x'));
  EXPECT_EQ(c::failure(c::invoke("local_disconnect_wnet_worker", worker_args(id, base))),
            "Network worker refused to revoke this connection (401 Unauthorized)");
  EXPECT_TRUE(cr::wnet_credential_entry(id)->lookup());
  EXPECT_TRUE(cr::wnet_identity_entry(id)->lookup());
  cr::wnet_credential_entry(id)->write(token);
  const json::Value gone = c::ok(c::invoke("local_disconnect_wnet_worker", worker_args(id, base)));
  EXPECT_EQ(json::dumps(gone, json::compact()), R"({"revoked":true,"localCredentialsRemoved":true})");
  EXPECT_FALSE(cr::wnet_credential_entry(id)->lookup());
  EXPECT_FALSE(cr::wnet_identity_entry(id)->lookup());
  for (const char* command : {"local_list_wnet_worker_clients", "local_rotate_wnet_pairing_code",
                              "local_disconnect_wnet_worker", "local_measure_wnet_worker"})
    EXPECT_EQ(c::failure(c::invoke(command, worker_args(id, base))), cr::kNoEntryText) << command;
}

// A stand-in worker answers each route as scripted: how the connection
// commands read its statuses and bodies.
TEST(KeyringCommands, WorkerRepliesAsTheConnectionCommandsReadThem) {
  std::mutex m;
  std::map<std::string, t::ServedReply> script;  // "METHOD target" -> reply
  t::HttpsServer server([&](const t::ServedRequest& r) {
    std::lock_guard lock(m);
    auto it = script.find(r.method + " " + r.target);
    return it == script.end() ? t::json_reply(200, "{}") : it->second;
  });
  auto answer = [&](const std::string& route, t::ServedReply reply) {
    std::lock_guard lock(m);
    script[route] = std::move(reply);
  };
  const std::string id = "standin-worker-7", base = server.base_url();
  cr::wnet_identity_entry(id)->write(t::test_leaf_sha256());
  cr::wnet_credential_entry(id)->write("zwtk_0123456789abcdef0123456789abcdef");

  const std::string owner_only = R"({"error":"only the worker owner can manage client connections"})";
  const std::string code65 = "pairing-secret." + std::string(50, 'c');
  const struct {
    const char* command;
    const char* route;
    t::ServedReply reply;
    const char* failure;  // empty: the command succeeds
  } cases[] = {
      {"local_rotate_wnet_pairing_code", "POST /v1/pairing-code/rotate",
       t::json_reply(200, R"({"connection_code":")" + std::string(64, 'a') + R"("})"),
       "The worker returned an invalid connection code"},
      {"local_rotate_wnet_pairing_code", "POST /v1/pairing-code/rotate", t::json_reply(200, R"({"connection_code":7})"),
       "The worker returned an invalid connection code"},
      {"local_rotate_wnet_pairing_code", "POST /v1/pairing-code/rotate",
       t::json_reply(200, R"({"connection_code":")" + code65 + R"("})"), ""},
      {"local_rotate_wnet_pairing_code", "POST /v1/pairing-code/rotate", t::json_reply(403, owner_only),
       "only the worker owner can manage client connections"},
      {"local_rotate_wnet_pairing_code", "POST /v1/pairing-code/rotate", t::json_reply(403, R"({"error":5})"),
       "The worker could not create a new connection code"},
      {"local_list_wnet_worker_clients", "GET /v1/clients", t::json_reply(403, owner_only),
       "only the worker owner can manage client connections"},
      {"local_list_wnet_worker_clients", "GET /v1/clients", t::json_reply(500, "[]"),
       "Network worker client statistics are unavailable"},
      {"local_list_wnet_worker_clients", "GET /v1/clients",
       t::json_reply(200, R"({"b":1,"a":{"d":2,"c":[{"z":1,"y":2}]}})"), ""},
  };
  for (const auto& c : cases) {
    answer(c.route, c.reply);
    const auto reply = c::invoke(c.command, worker_args(id, base));
    SCOPED_TRACE(std::string(c.command) + " " + c.reply.body);
    if (*c.failure) {
      EXPECT_EQ(c::failure(reply), c.failure);
    } else if (std::string(c.command) == "local_rotate_wnet_pairing_code") {
      EXPECT_EQ(c::ok(reply), code65);
    } else {
      EXPECT_EQ(json::dumps(c::ok(reply), json::compact()), R"({"a":{"c":[{"y":2,"z":1}],"d":2},"b":1})");
    }
  }
  // A refusal whose body is no JSON fails with the decoding error, not the fixed sentence.
  for (const auto& [command, route] : {std::pair{"local_rotate_wnet_pairing_code", "POST /v1/pairing-code/rotate"},
                                       std::pair{"local_list_wnet_worker_clients", "GET /v1/clients"}}) {
    answer(route, t::json_reply(403, ""));
    const std::string text = c::failure(c::invoke(command, worker_args(id, base)));
    EXPECT_TRUE(text.starts_with("error decoding response body")) << command << ": " << text;
  }

  const std::string longest(180, 'x');
  EXPECT_EQ(
      c::ok(c::invoke("local_revoke_wnet_worker_client", worker_args(id, base, {{"revokedClientId", "Desk_0-1"}}))),
      nullptr);
  EXPECT_EQ(c::ok(c::invoke("local_revoke_wnet_worker_client", worker_args(id, base, {{"revokedClientId", longest}}))),
            nullptr);
  EXPECT_EQ(server.requests().back().target, "/v1/clients/" + longest + "/revoke");
  answer("POST /v1/clients/Desk_0-1/revoke", t::json_reply(404, R"({"error":"client not found"})"));
  EXPECT_EQ(c::failure(
                c::invoke("local_revoke_wnet_worker_client", worker_args(id, base, {{"revokedClientId", "Desk_0-1"}}))),
            "Network worker refused to revoke the selected client (404 Not Found)");

  answer("POST /v1/session/revoke", t::json_reply(599, ""));
  EXPECT_EQ(c::failure(c::invoke("local_disconnect_wnet_worker", worker_args(id, base))),
            "Network worker refused to revoke this connection (599 <unknown status code>)");
  EXPECT_TRUE(cr::wnet_credential_entry(id)->lookup());
  EXPECT_TRUE(cr::wnet_identity_entry(id)->lookup());
  answer("POST /v1/session/revoke", t::json_reply(200, ""));
  EXPECT_EQ(json::dumps(c::ok(c::invoke("local_disconnect_wnet_worker", worker_args(id, base))), json::compact()),
            R"({"revoked":true,"localCredentialsRemoved":true})");
  EXPECT_FALSE(cr::wnet_credential_entry(id)->lookup());
}

TEST(DistributedCommands, WorkerCommandsRefuseBeforeSending) {
  // Nothing listens here; a request would fail with a transport text instead.
  const std::string base = "127.0.0.1:9";
  EXPECT_EQ(c::failure(c::invoke("local_probe_wnet_worker", {{"baseUrl", "192.168.1.20:47121"}})),
            "Pair the worker before checking its status");
  EXPECT_EQ(c::failure(c::invoke("local_probe_wnet_worker", {{"baseUrl", ""}})), "Worker address is required");
  const std::string missing =
      c::failure(c::invoke("local_pair_wnet_worker",
                           {{"request", {{"baseUrl", base}, {"clientInstanceId", kClient}, {"clientName", "Desk"}}}}));
  EXPECT_TRUE(missing.starts_with("invalid args `request` for command `local_pair_wnet_worker`")) << missing;
  EXPECT_NE(missing.find("pairingPhrase"), std::string::npos) << missing;
  EXPECT_EQ(c::failure(c::invoke("local_pair_wnet_worker", {{"request",
                                                             {{"baseUrl", base},
                                                              {"clientInstanceId", kClient},
                                                              {"clientName", "Desk"},
                                                              {"pairingPhrase", "short.abc"}}}})),
            "The worker connection code is incomplete or invalid");
  for (const std::string& bad : {std::string(7, 'a'), std::string(181, 'a'), std::string("desk client"),
                                 std::string("desk.client"), std::string("d\xc3\xa9sk-client")})
    EXPECT_EQ(
        c::failure(c::invoke("local_revoke_wnet_worker_client", worker_args("w", base, {{"revokedClientId", bad}}))),
        "The selected worker client identity is invalid");
  for (const char* command : {"local_get_wnet_tracking_job", "local_cancel_wnet_tracking_job"})
    EXPECT_EQ(c::failure(c::invoke(command, worker_args("w", base, {{"jobId", "../pairing-code/rotate"}}))),
              "jobId contains unsafe characters");
  EXPECT_EQ(
      c::failure(c::invoke("local_import_wnet_tracking_artifact", worker_args("w", base,
                                                                              {{"jobId", "j"},
                                                                               {"artifactName", "trajectory.track"},
                                                                               {"expectedSha256", std::string(64, 'a')},
                                                                               {"expectedBytes", 0},
                                                                               {"projectId", "p"},
                                                                               {"videoId", "v"}}))),
      "Network tracking artifact exceeds the Desktop import limit");
}

TEST(DistributedCommands, CloudTransfersThroughTheConfiguredService) {
  std::mutex m;
  std::vector<t::ServedReply> script;
  t::HttpsServer server([&](const t::ServedRequest&) {
    std::lock_guard lock(m);
    if (script.empty()) return t::json_reply(200, "{}");
    auto r = script.front();
    script.erase(script.begin());
    return r;
  });
  const auto saved = cmd::cloud_tracking_settings;
  cmd::cloud_tracking_settings.service_url = server.base_url() + "/";
  cmd::cloud_tracking_settings.trust_pem = server.ca_pem();
  t::TempDir rt;
  fs::create_directories(rt / "local");
  t::ScopedEnv env;
  env.set("ZORVELA_RUNTIME_ROOT", rt.str());

  const fs::path video = rt / "clip.avi";
  t::write_text(video, "0123456789");
  zorvela::records::PreparedTrackingSource src;
  src.sourceBytes = 10;
  src.sourceSha256 = zorvela::sha256_hex("0123456789");
  src.segments = {{0, 4, zorvela::sha256_hex("0123"), false}, {1, 6, zorvela::sha256_hex("456789"), false}};
  json::Value args = {
      {"apiBase", server.base_url() + "/"}, {"accessToken", "cloud-token-0123456789"},    {"jobId", "job-1"},
      {"videoPath", video.string()},        {"expected", zorvela::records::to_tree(src)}, {"missing", {1}}};
  EXPECT_EQ(c::ok(c::invoke("local_upload_cloud_tracking_source", args)), zorvela::records::to_tree(src));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/fish/tracking/jobs/job-1/segments/1/content");
  args["apiBase"] = "https://127.0.0.2:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(c::failure(c::invoke("local_upload_cloud_tracking_source", args)),
            "Tracking service URL is not the configured cloud tracking service");

  json::Value imp = {{"apiBase", server.base_url() + "/"},
                     {"accessToken", "t"},
                     {"jobId", "job-1"},
                     {"artifactName", "trajectory.track"},
                     {"expectedSha256", zorvela::sha256_hex("track\n")},
                     {"expectedBytes", 6},
                     {"projectId", "p"},
                     {"videoId", "v"}};
  script = {t::json_reply(404, "{}")};
  EXPECT_EQ(c::failure(c::invoke("local_import_cloud_tracking_artifact", imp)),
            "Cloud tracking artifact download returned 404 Not Found");
  script = {t::json_reply(200, "track\n")};
  EXPECT_EQ(c::ok(c::invoke("local_import_cloud_tracking_artifact", imp)), (rt / "tracks" / "p" / "v.track").string());
  EXPECT_EQ(server.request_count(), 3u);
  cmd::cloud_tracking_settings = saved;
}

// The stop kills the worker's own process; the job it runs goes on until the
// worker's next start ends it and queues it again.
TEST(KeyringCommands, StopEndsAManagedWorkerAndItsNextStartEndsTheJobLeftRunning) {
  t::TempDir dir;
  t::ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir / "data").string());
  env.set("ZORVELA_RUNTIME_ROOT", (dir / "rt").string());
  env.set("ZORVELA_TRACKING_WORKER_BIN", ZORVELA_TEST_TRACK_WORKER);
  fs::create_directories(dir / "rt" / "local");
  t::write_text(dir / "rt" / "local" / "video_track_driver.py", "# job script\n");
  // The private interpreter: the stand-in that acts the job out.
  const fs::path python =
      zorvela::runtime::venv_python(zorvela::runtime::python_runtime_paths(zorvela::runtime::resolve_runtime_root()));
  fs::create_directories(python.parent_path());
  fs::create_symlink(std::string(ZORVELA_TEST_SOURCE_DIR) + "/track_worker/src/runner/tests/fake_python.py", python);

  const json::Value started = c::ok(
      c::invoke("local_start_managed_tracking_worker",
                {{"request", {{"instanceId", "bench-worker-1"}, {"displayName", "Bench"}, {"port", t::free_port()}}}}));
  ASSERT_EQ(started["running"], true) << started.dump();
  const json::Value paired =
      c::ok(c::invoke("local_pair_wnet_worker", {{"request",
                                                  {{"baseUrl", started["baseUrl"]},
                                                   {"clientInstanceId", kClient},
                                                   {"clientName", "Desk"},
                                                   {"pairingPhrase", started["connectionCode"]}}}}));
  const std::string id = paired["workerInstanceId"], base = paired["baseUrl"];
  EXPECT_EQ(id, "bench-worker-1");

  const fs::path video = dir / "clip.avi";
  t::write_text(video, std::string(1000, 'v'));
  const auto prepared = zorvela::records::hash_tracking_source(video.string());
  const std::string manifest = json::dumps(
      json::Value{{"contract", "zorvela-fish-tracking-worker-v1"},
                  {"target_id", "worker"},
                  {"client_instance_id", kClient},
                  {"idempotency_key", "stop-1"},
                  {"video",
                   {{"source_bytes", 1000},
                    {"source_sha256", prepared.sourceSha256},
                    {"desktop_project_id", "p"},
                    {"source_video_id", "v"},
                    {"source_filename", "clip.avi"}}},
                  {"task", {{"fake", "sleeper"}}},
                  {"segments", {{{"index", 0}, {"byte_length", 1000}, {"sha256", prepared.segments[0].sha256}}}}},
      json::compact());
  const std::string job = c::ok(c::invoke("local_submit_wnet_tracking_source",
                                          worker_args(id, base,
                                                      {{"manifestJson", manifest},
                                                       {"videoPath", video.string()},
                                                       {"expected", zorvela::records::to_tree(prepared)}})))["id"];
  const fs::path pids = fs::path(started["dataRoot"].get<std::string>()) / "jobs" / job;
  ASSERT_TRUE(t::wait_until([&] { return fs::exists(pids / "grandchild.pid"); }, std::chrono::seconds(30)));
  const pid_t worker = started["pid"].get<pid_t>();
  const pid_t job_process = std::stoi(t::read_text(pids / "job.pid"));
  const pid_t grandchild = std::stoi(t::read_text(pids / "grandchild.pid"));
  // Whatever a failed check leaves running: each job runs in its own group.
  std::vector<pid_t> job_groups{job_process};
  struct EndGroups {
    std::vector<pid_t>& groups;
    ~EndGroups() {
      for (pid_t g : groups)
        if (zorvela::proc::process_group(g) == g) ::kill(-g, SIGKILL);
    }
  } end_groups{job_groups};

  EXPECT_EQ(c::ok(c::invoke("local_stop_managed_tracking_worker", {{"instanceId", " bench-worker-1 "}})), nullptr);
  EXPECT_TRUE(t::wait_until([&] { return !zorvela::proc::alive(worker); }, std::chrono::seconds(10)));
  EXPECT_EQ(c::ok(c::invoke("local_list_managed_tracking_workers", nullptr)), json::Value::array());
  for (pid_t pid : {job_process, grandchild}) EXPECT_TRUE(zorvela::proc::alive(pid)) << pid;

  fs::remove(pids / "grandchild.pid");
  const json::Value again = c::ok(
      c::invoke("local_start_managed_tracking_worker",
                {{"request", {{"instanceId", "bench-worker-1"}, {"displayName", "Bench"}, {"port", t::free_port()}}}}));
  ASSERT_EQ(again["running"], true) << again.dump();
  for (pid_t pid : {job_process, grandchild})
    EXPECT_TRUE(t::wait_until([&] { return !zorvela::proc::alive(pid); }, std::chrono::seconds(10))) << pid;
  ASSERT_TRUE(t::wait_until([&] { return fs::exists(pids / "grandchild.pid"); }, std::chrono::seconds(30)));
  const pid_t rerun = std::stoi(t::read_text(pids / "job.pid"));
  job_groups.push_back(rerun);
  EXPECT_NE(rerun, job_process);

  // A worker asked to end by TERM takes its jobs with it.
  const pid_t second = again["pid"].get<pid_t>();
  const pid_t rerun_child = std::stoi(t::read_text(pids / "grandchild.pid"));
  ::kill(second, SIGTERM);
  for (pid_t pid : {second, rerun, rerun_child})
    EXPECT_TRUE(t::wait_until([&] { return !zorvela::proc::alive(pid); }, std::chrono::seconds(10))) << pid;
  cr::delete_wnet_credential(id);
}
