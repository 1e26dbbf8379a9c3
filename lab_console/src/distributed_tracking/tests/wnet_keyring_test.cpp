// Runs inside a private keyring (run_in_keyring.sh): pairing stores real secrets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/digest.h"
#include "base/pairing.h"
#include "credentials/entries.h"
#include "distributed_tracking/network_tracking.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/support.h"
#include "testing/wnet_worker.h"

namespace dt = zorvela::dtrack;
namespace t = zorvela::testing;
namespace fs = std::filesystem;
namespace json = zorvela::json;
namespace cr = zorvela::credentials;

namespace {

std::string sentence(const std::function<void()>& fn) { return t::failure_of<dt::TrackingError>(fn, "ok"); }

std::optional<std::string> stored(const char* service, const std::string& account) {
  return cr::service_account_entry(service, account)->lookup();
}

// A file of `bytes` bytes that differ from segment to segment.
void write_source(const fs::path& path, std::uint64_t bytes, char salt = 0) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((done / block.size() + i * 13 + salt) & 0xff);
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
  }
}

std::string manifest_for(const zorvela::records::PreparedTrackingSource& s, const std::string& client,
                         const std::string& key) {
  json::Value segs = json::Value::array();
  for (const auto& seg : s.segments)
    segs.push_back({{"index", seg.index}, {"byte_length", seg.byteLength}, {"sha256", seg.sha256}});
  json::Value m = {{"contract", "zorvela-fish-tracking-worker-v1"},
                   {"target_id", "worker"},
                   {"client_instance_id", client},
                   {"idempotency_key", key},
                   {"video",
                    {{"desktop_project_id", "proj-1"},
                     {"source_video_id", "vid-1"},
                     {"source_filename", "clip.avi"},
                     {"source_bytes", s.sourceBytes},
                     {"source_sha256", s.sourceSha256}}},
                   {"task", {{"fake", "ok"}}},
                   {"segments", segs}};
  return json::dumps(m, json::compact());
}

json::Value job_view(const std::string& worker, const std::string& base, const std::string& client,
                     const std::string& id) {
  auto r = dt::wnet_client("GET", worker, base, client, "v1/jobs/" + id).send();
  return json::loads(r.body);
}

constexpr const char* kClient = "desk-client-0001";

}  // namespace

TEST(WnetKeyring, PairMeasureSubmitAndImportWithTheRealWorker) {
  t::WnetWorkerProcess w(ZORVELA_TEST_TRACK_WORKER);
  ASSERT_TRUE(w.start()) << w.log();
  t::TempDir rt;
  fs::create_directories(rt / "local");
  t::ScopedEnv env;
  env.set("ZORVELA_RUNTIME_ROOT", rt.str());
  const std::string code = w.connection_code();
  const std::string secret = code.substr(0, code.rfind('.'));

  for (const std::string& bad :
       {secret, secret.substr(0, 11) + "." + w.fingerprint(), secret + "." + w.fingerprint().substr(1),
        secret + "." + w.fingerprint().substr(1) + "g"})
    EXPECT_EQ(sentence([&] {
                dt::pair_wnet_worker({w.address(), kClient, "Desk", bad});
              }),
              "The worker connection code is incomplete or invalid")
        << bad;
  // Another certificate's fingerprint: the handshake fails before the secret goes out.
  const std::string other = sentence([&] {
    dt::pair_wnet_worker({w.address(), kClient, "Desk", secret + "." + std::string(64, 'b')});
  });
  EXPECT_NE(other.find(dt::kIdentityChanged), std::string::npos) << other;

  std::string upper = w.fingerprint();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const json::Value paired =
      dt::pair_wnet_worker({" " + w.address() + "/ ", kClient, "Desk", "  " + secret + "." + upper + "\n"});
  const std::string id = w.instance_id();
  EXPECT_EQ(json::dumps(paired, json::compact()), json::dumps(json::Value{{"workerInstanceId", id},
                                                                          {"clientInstanceId", kClient},
                                                                          {"baseUrl", w.base_url()},
                                                                          {"certificateSha256", w.fingerprint()},
                                                                          {"isOwner", true}},
                                                              json::compact()));
  EXPECT_EQ(stored(cr::kWnetIdentityService, id), w.fingerprint());
  ASSERT_TRUE(stored(cr::kWnetCredentialService, id));
  EXPECT_GE(stored(cr::kWnetCredentialService, id)->size(), 32u);

  const json::Value link = dt::measure_wnet_worker(id, w.address(), kClient);
  EXPECT_EQ(link["probeBytes"], 1048576);
  EXPECT_EQ(link["runningJobs"], 0);
  EXPECT_EQ(link["isOwner"], true);
  EXPECT_GT(link["uploadMbps"].get<double>(), 0);

  // A 40 MiB source; the first run stops at its last segment, which changed on disk.
  const fs::path video = rt / "clip.avi";
  write_source(video, 40u << 20);
  const auto prepared = zorvela::records::hash_tracking_source(video.string());
  ASSERT_EQ(prepared.segments.size(), 3u);
  const std::string manifest = manifest_for(prepared, kClient, "job-key-1");
  write_source(rt / "changed.avi", 40u << 20, 1);
  {
    std::fstream f(video, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(33u << 20);
    f.put('\x7f');
  }
  std::vector<json::Value> events;
  auto sink = [&](const std::string& e) { events.push_back(json::loads(e)); };
  EXPECT_EQ(sentence([&] {
              dt::submit_wnet_job({id, w.address(), kClient, manifest, video.string(), prepared}, sink);
            }),
            "Source video changed after the network tracking job was prepared");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["completedSegments"], 2);
  write_source(video, 40u << 20);
  events.clear();
  const json::Value committed =
      dt::submit_wnet_job({id, w.address(), kClient, manifest, video.string(), prepared}, sink);
  EXPECT_EQ(committed["status"], "queued");
  ASSERT_EQ(events.size(), 1u);  // only the missing segment went out
  EXPECT_EQ(events[0]["completedSegments"], 3);
  EXPECT_EQ(events[0]["transferredBytes"], 40u << 20);
  EXPECT_EQ(events[0]["progressPercent"], 100.0);

  const std::string job = committed["id"];
  ASSERT_TRUE(t::wait_until([&] { return job_view(id, w.address(), kClient, job)["status"] == "succeeded"; },
                            std::chrono::seconds(60)))
      << w.log();
  json::Value artifact;
  const json::Value done = job_view(id, w.address(), kClient, job);
  for (const auto& a : done["artifacts"])
    if (a["name"] == "trajectory.track") artifact = a;
  ASSERT_TRUE(artifact.is_object()) << done.dump();
  dt::ImportArgs imp{id,
                     w.address(),
                     kClient,
                     job,
                     "trajectory.track",
                     artifact["sha256"],
                     artifact["byte_length"].get<std::uint64_t>(),
                     "proj-1",
                     "vid-1"};
  const std::string dest = dt::import_wnet_artifact(imp);
  EXPECT_EQ(dest, (rt / "tracks" / "proj-1" / "vid-1.track").string());
  EXPECT_EQ(zorvela::sha256_file_hex(dest), artifact["sha256"]);
  EXPECT_FALSE(fs::exists(w.job_folder(job)));
  // The same track in place: only the acknowledgement, which the worker no longer needs.
  EXPECT_EQ(dt::import_wnet_artifact(imp), dest);

  // A regenerated certificate: every request fails until the worker is paired again.
  w.stop();
  w.forget_certificate();
  ASSERT_TRUE(w.start()) << w.log();
  const std::string changed = sentence([&] { dt::measure_wnet_worker(id, w.address(), kClient); });
  EXPECT_NE(changed.find(dt::kIdentityChanged), std::string::npos) << changed;
  EXPECT_NE(sentence([&] {
              dt::wnet_client("GET", id, w.address(), kClient, "v1/clients").send();
            }).find(dt::kIdentityChanged),
            std::string::npos);
  const json::Value again = dt::pair_wnet_worker({w.address(), kClient, "Desk", w.connection_code()});
  EXPECT_EQ(again["certificateSha256"], w.fingerprint());
  EXPECT_EQ(again["isOwner"], true);
  EXPECT_EQ(dt::measure_wnet_worker(id, w.address(), kClient)["probeBytes"], 1048576);

  cr::delete_wnet_credential(id);
  EXPECT_FALSE(stored(cr::kWnetCredentialService, id));
  EXPECT_EQ(sentence([&] { dt::measure_wnet_worker(id, w.address(), kClient); }), cr::kNoEntryText);
  EXPECT_EQ(sentence([&] {
              dt::submit_wnet_job({id, w.address(), kClient, manifest, video.string(), prepared}, sink);
            }),
            "This network worker is not paired with this Desktop installation");
}

namespace {

// A worker of our own on the test certificate, answering from a script per
// route and recording every request.
struct StandIn {
  std::mutex m;
  std::map<std::string, std::vector<t::ServedReply>> script;  // "METHOD target" -> replies, front first
  t::HttpsServer server{[this](const t::ServedRequest& r) {
    std::lock_guard lock(m);
    auto& queue = script[r.method + " " + r.target];
    if (queue.empty()) return t::json_reply(200, "{}");
    auto reply = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return reply;
  }};
  const std::string worker = "standin-worker-1";
  const std::string token = "zwtk_0123456789abcdef0123456789abcdef";
  StandIn() {
    cr::wnet_identity_entry(worker)->write(t::test_leaf_sha256());
    cr::wnet_credential_entry(worker)->write(token + "  ");
  }
  ~StandIn() { cr::delete_wnet_credential(worker); }
  void on(const std::string& route, std::vector<t::ServedReply> replies) {
    std::lock_guard lock(m);
    script[route] = std::move(replies);
  }
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

std::vector<t::ServedReply> times(int n, t::ServedReply r) { return std::vector<t::ServedReply>(n, r); }

}  // namespace

TEST(WnetKeyring, SubmissionAgainstAStandInWorker) {
  StandIn s;
  t::TempDir dir;
  const fs::path video = dir / "clip.avi";
  t::write_text(video, std::string(5000, 'x') + std::string(3000, 'y') + std::string(2000, 'z'));
  auto prepared = zorvela::records::PreparedTrackingSource{};
  prepared.sourceBytes = 10000;
  std::uint32_t index = 0;
  for (const auto& part : {std::string(5000, 'x'), std::string(3000, 'y'), std::string(2000, 'z')})
    prepared.segments.push_back({index++, part.size(), zorvela::sha256_hex(part), false});
  std::vector<std::chrono::seconds> waits;
  dt::TransferOptions opt;
  opt.wait = [&](std::chrono::seconds w) { waits.push_back(w); };
  std::vector<json::Value> events;
  auto sink = [&](const std::string& e) { events.push_back(json::loads(e)); };
  const dt::SubmitArgs args{s.worker, s.server.base_url(), kClient, R"({"contract": "c"})", video.string(), prepared};

  // Segment 0 held; "1" and 1.5 do not count. Segment 1 answers 507 four times.
  s.on("POST /v1/jobs", {t::json_reply(200, R"({"id":"job-1","received_segments":[0,"1",1.5]})")});
  s.on("PUT /v1/jobs/job-1/segments/1",
       times(4, t::json_reply(507, R"({"error":"worker disk does not have enough free space"})")));
  s.script["PUT /v1/jobs/job-1/segments/1"].push_back(t::json_reply(200, "{}"));
  s.on("POST /v1/jobs/job-1/commit", {t::json_reply(200, R"({"id":"job-1","status":"queued"})")});
  EXPECT_EQ(dt::submit_wnet_job(args, sink, opt)["status"], "queued");
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                      std::chrono::seconds(4), std::chrono::seconds(8)}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["completedSegments"], 2);
  EXPECT_EQ(events[0]["transferredBytes"], 8000);
  const auto reqs = s.server.requests();
  EXPECT_EQ(reqs.front().body, R"({"contract":"c"})");
  EXPECT_EQ(reqs.front().header("authorization"), "Bearer " + s.token);
  EXPECT_EQ(reqs.front().header("x-zorvela-client-id"), kClient);
  EXPECT_EQ(reqs[1].header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].body, std::string(3000, 'y'));

  // Five failures: five waits, the last error with the worker's body.
  waits.clear();
  s.on("POST /v1/jobs", {t::json_reply(200, R"({"id":"job-2","received_segments":[0]})")});
  s.on("PUT /v1/jobs/job-2/segments/1", {t::json_reply(507, R"({"error":"full"})")});
  EXPECT_EQ(sentence([&] { dt::submit_wnet_job(args, sink, opt); }),
            R"(Cannot upload source segment 1: worker returned 507 Insufficient Storage: {"error":"full"})");
  EXPECT_EQ(waits.size(), 5u);

  // A commit refused; a job refused; a crafted job id goes nowhere.
  s.on("POST /v1/jobs", {t::json_reply(200, R"({"id":"job-3","received_segments":[0,1,2]})")});
  s.on("POST /v1/jobs/job-3/commit", {t::json_reply(409, R"({"error":"not all source segments have been received"})")});
  EXPECT_EQ(sentence([&] { dt::submit_wnet_job(args, sink, opt); }), "not all source segments have been received");
  s.on("POST /v1/jobs", {t::json_reply(400, R"({"nope":1})")});
  EXPECT_EQ(sentence([&] { dt::submit_wnet_job(args, sink, opt); }), "Network worker rejected the job");
  s.on("POST /v1/jobs", {t::json_reply(200, R"({"id":7})")});
  EXPECT_EQ(sentence([&] { dt::submit_wnet_job(args, sink, opt); }), "Network worker returned no job id");
  const auto before = s.server.request_count();
  s.on("POST /v1/jobs", {t::json_reply(200, R"({"id":"../pairing-code/rotate"})")});
  EXPECT_EQ(sentence([&] { dt::submit_wnet_job(args, sink, opt); }), "jobId contains unsafe characters");
  EXPECT_EQ(s.server.request_count(), before + 1);
  auto bad_json = args;
  bad_json.manifestJson = "{\"a\": }";
  EXPECT_NE(sentence([&] { dt::submit_wnet_job(bad_json, sink, opt); }).find(" at line 1 column "), std::string::npos);
  auto grown = args;
  grown.expected.sourceBytes = 10001;
  EXPECT_EQ(sentence([&] { dt::submit_wnet_job(grown, sink, opt); }),
            "Source video changed after the network tracking job was prepared");
  EXPECT_EQ(s.server.request_count(), before + 1);
}

TEST(WnetKeyring, ImportAndMeasureAgainstAStandInWorker) {
  StandIn s;
  t::TempDir rt;
  fs::create_directories(rt / "local");
  t::ScopedEnv env;
  env.set("ZORVELA_RUNTIME_ROOT", rt.str());
  const std::string track = "old track\n", fresh = "fresh track\n";
  const fs::path dest = rt / "tracks" / "p" / "v.track";
  fs::create_directories(dest.parent_path());
  t::write_text(dest, track);
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dest.parent_path())) n += e.path().filename() != "v.track";
    return n;
  };
  dt::ImportArgs a{s.worker,
                   s.server.base_url(),
                   kClient,
                   "job-1",
                   "trajectory.track",
                   zorvela::sha256_hex(fresh),
                   fresh.size(),
                   "p",
                   "v"};
  const std::string get = "GET /v1/jobs/job-1/artifacts/trajectory.track";
  for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
           {fresh + "!", "Network tracking artifact length does not match its manifest"},
           {"FRESH track\n", "Network tracking artifact failed byte-length or SHA-256 verification"}}) {
    s.on(get, {t::json_reply(200, body)});
    EXPECT_EQ(sentence([&] { dt::import_wnet_artifact(a); }), text);
    EXPECT_EQ(t::read_text(dest), track);
    EXPECT_EQ(leftovers(), 0);
  }
  auto unannounced = t::json_reply(200, fresh + "!");
  unannounced.chunked = true;
  s.on(get, {unannounced});
  EXPECT_EQ(sentence([&] { dt::import_wnet_artifact(a); }), "Network tracking artifact exceeded its declared length");
  EXPECT_EQ(t::read_text(dest), track);
  EXPECT_EQ(leftovers(), 0);
  s.on(get, {t::json_reply(404, R"({"error":"result artifact not found"})")});
  EXPECT_EQ(sentence([&] { dt::import_wnet_artifact(a); }), "Network worker returned 404 Not Found");
  // Stored, then the acknowledgement refused: the new track stays.
  s.on(get, {t::json_reply(200, fresh)});
  s.on("POST /v1/jobs/job-1/ack", {t::json_reply(409, R"({"error":"tracking job is still active"})")});
  EXPECT_EQ(sentence([&] { dt::import_wnet_artifact(a); }),
            "Track was imported, but the network worker could not clear job storage: 409 Conflict");
  EXPECT_EQ(t::read_text(dest), fresh);
  // In place: a 404 acknowledgement is success and nothing is downloaded.
  s.on("POST /v1/jobs/job-1/ack", {t::json_reply(404, R"({"error":"tracking job not found"})")});
  const auto before = s.server.request_count();
  EXPECT_EQ(dt::import_wnet_artifact(a), dest.string());
  EXPECT_EQ(s.routes().back(), "POST /v1/jobs/job-1/ack");
  EXPECT_EQ(s.server.request_count(), before + 1);
  auto crafted = a;
  crafted.jobId = "../pairing-code/rotate";
  EXPECT_EQ(sentence([&] { dt::import_wnet_artifact(crafted); }), "jobId contains unsafe characters");
  EXPECT_EQ(s.server.request_count(), before + 1);

  // The link measurement's refusals.
  const std::string contract = R"({"contract":"zorvela-fish-tracking-worker-v1","running_jobs":1,"queued_jobs":2})";
  struct Case {
    std::string status, probe;
    int probe_status;
    std::string text;
  };
  const std::string digest = zorvela::sha256_hex(dt::probe_payload());
  for (const Case& c : std::vector<Case>{
           {R"({"contract":"zorvela-fish-tracking-worker-v2"})", "{}", 200,
            "Network worker returned an incompatible contract"},
           {contract, R"({"bytes":1048575,"sha256":")" + digest + "\"}", 200,
            "Network worker probe response failed integrity verification"},
           {contract, R"({"error":"worker client credentials are invalid"})", 401,
            "Network worker probe returned 401 Unauthorized"},
           {contract, R"({"bytes":1048576,"sha256":")" + digest + "\"}", 200, "ok"},
       }) {
    s.on("GET /v1/status", {t::json_reply(200, c.status)});
    s.on("POST /v1/probe", {t::json_reply(c.probe_status, c.probe)});
    EXPECT_EQ(sentence([&] { dt::measure_wnet_worker(s.worker, s.server.base_url(), kClient); }), c.text) << c.status;
  }
  const auto link = dt::measure_wnet_worker(s.worker, s.server.base_url(), kClient);
  EXPECT_EQ(link["runningJobs"], 1);
  EXPECT_EQ(link["queuedJobs"], 2);
  EXPECT_EQ(link["isOwner"], false);
  EXPECT_EQ(s.server.requests().back().body, dt::probe_payload());
}

TEST(WnetKeyring, PairingRefusesWhatDoesNotAuthenticate) {
  StandIn s;
  const std::string secret = "stand-in-secret-01", pin = t::test_leaf_sha256();
  const std::string code = secret + "." + pin;
  auto sealed = [&](const std::string& key_secret, const std::string& client, bool proof_owner, bool owner) {
    const std::string key = zorvela::pairing::derive_key(key_secret);
    const std::string token = "zwtk_abcdefabcdefabcdefabcdefabcdefab";
    json::Value creds = {
        {"access_token", token},
        {"certificate_sha256", pin},
        {"client_instance_id", client},
        {"is_owner", owner},
        {"pairing_proof", zorvela::pairing::proof(key, "paired-worker-01", pin, client, token, proof_owner)},
        {"worker_instance_id", "paired-worker-01"}};
    const std::string payload = zorvela::pairing::seal(key, std::string(12, '\1'), json::dumps(creds, json::compact()));
    return t::json_reply(200, json::dumps(json::Value{{"pairing_payload", payload}}, json::compact()));
  };
  struct Case {
    t::ServedReply reply;
    std::string text;
  };
  const std::vector<Case> cases{
      {t::json_reply(401, R"({"error":"pairing phrase is invalid"})"), "pairing phrase is invalid"},
      {t::json_reply(500, R"({"detail":1})"), "Worker pairing failed"},
      {t::json_reply(200, R"({"pairing_payload":"AAAA"})"), "Worker returned an invalid protected pairing response"},
      {sealed("another-secret-99", kClient, true, true), "The connection code did not authenticate this worker"},
      {sealed(secret, kClient, false, true), "The connection code did not authenticate this worker"},
      {sealed(secret, "someone-else-01", false, false), "Worker returned invalid protected pairing credentials"},
  };
  for (const auto& c : cases) {
    s.on("POST /v1/pair", {c.reply});
    EXPECT_EQ(sentence([&] { dt::pair_wnet_worker({s.server.base_url(), kClient, "Desk", code}); }), c.text);
    EXPECT_FALSE(stored(cr::kWnetIdentityService, "paired-worker-01"));
  }
  s.on("POST /v1/pair", {t::json_reply(500, "not json")});
  EXPECT_TRUE(sentence([&] {
                dt::pair_wnet_worker({s.server.base_url(), kClient, "Desk", code});
              }).starts_with("error decoding response body: "));
  // Accepted: stored, confirmed once with the new token, the secret alone sent.
  s.on("POST /v1/pair", {sealed(secret, kClient, false, false)});
  const auto paired = dt::pair_wnet_worker({s.server.base_url(), kClient, "Desk", code});
  EXPECT_EQ(paired["isOwner"], false);
  EXPECT_EQ(stored(cr::kWnetIdentityService, "paired-worker-01"), pin);
  const auto reqs = s.server.requests();
  const auto& confirm = reqs.back();
  EXPECT_EQ(confirm.target, "/v1/connection/confirm");
  EXPECT_EQ(confirm.header("authorization"), "Bearer zwtk_abcdefabcdefabcdefabcdefabcdefab");
  const auto& pair = reqs[reqs.size() - 2];
  EXPECT_EQ(json::loads(pair.body)["pairing_phrase"], secret);
  EXPECT_FALSE(pair.has_header("authorization"));
  cr::delete_wnet_credential("paired-worker-01");
}
