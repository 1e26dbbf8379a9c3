#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/digest.h"
#include "distributed_tracking/network_tracking.h"
#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/support.h"

namespace dt = zorvela::dtrack;
namespace t = zorvela::testing;
namespace fs = std::filesystem;
namespace json = zorvela::json;
using t::failure_of;

namespace {

std::string sentence(const std::function<void()>& fn) { return failure_of<dt::TrackingError>(fn, "ok"); }

// A prepared source over a file of `lengths` segments with distinct bytes.
struct Source {
  t::TempDir dir;
  fs::path path = dir / "clip.avi";
  std::string bytes;
  zorvela::records::PreparedTrackingSource prepared;
  explicit Source(const std::vector<std::uint64_t>& lengths) {
    std::uint32_t index = 0;
    for (auto n : lengths) {
      std::string part(n, '\0');
      for (std::size_t i = 0; i < n; ++i) part[i] = static_cast<char>('a' + (index * 7 + i) % 26);
      prepared.segments.push_back({index++, n, zorvela::sha256_hex(part), false});
      bytes += part;
    }
    prepared.sourceBytes = bytes.size();
    prepared.sourceSha256 = zorvela::sha256_hex(bytes);
    t::write_text(path, bytes);
  }
};

// The cloud stand-in: records every request and answers from a script.
struct Cloud {
  std::mutex m;
  std::vector<t::ServedReply> script;  // front first; then 200 {}
  t::HttpsServer server{[this](const t::ServedRequest&) {
    std::lock_guard lock(m);
    if (script.empty()) return t::json_reply(200, "{}");
    auto r = script.front();
    script.erase(script.begin());
    return r;
  }};
  dt::CloudSettings settings() const {
    dt::CloudSettings s;
    s.service_url = server.base_url() + "/";
    s.trust_pem = server.ca_pem();
    return s;
  }
};

const std::string kToken = "cloud-token-0123456789";

}  // namespace

TEST(WorkerAddress, NormalisesAndResolves) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"  192.168.1.20:47121/ ", "https://192.168.1.20:47121/"},
           {"bench-pc", "https://bench-pc/"},
           {"HTTPS://Bench-PC:47121///", "https://bench-pc:47121/"},
           {"https://10.0.0.5:47121/lab", "https://10.0.0.5:47121/lab"},
           {"/", "Worker address is required"},
           {"   ", "Worker address is required"},
           {"http://10.0.0.5:47121", "Worker address must contain only an IP address or computer name and port"},
           {"https://user:pw@10.0.0.5", "Worker address must contain only an IP address or computer name and port"},
           {"https://user@10.0.0.5", "Worker address must contain only an IP address or computer name and port"},
           {"https://10.0.0.5:99999", "Invalid worker address"},
       }) {
    std::string got;
    try {
      got = dt::normalize_worker_address(c.in).serialize();
    } catch (const dt::TrackingError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
  const auto root = dt::normalize_worker_address("10.0.0.5:47121");
  EXPECT_EQ(dt::resolve_reference(root, "v1/status"), "https://10.0.0.5:47121/v1/status");
  EXPECT_EQ(dt::resolve_reference(root, "/v1/clients"), "https://10.0.0.5:47121/v1/clients");
  const auto one = dt::normalize_worker_address("https://10.0.0.5:47121/lab");
  EXPECT_EQ(dt::resolve_reference(one, "v1/status"), "https://10.0.0.5:47121/v1/status");
  const auto prefix = zorvela::url::parse_url("https://svc.example/api/").value();
  EXPECT_EQ(dt::resolve_reference(prefix, "fish/x"), "https://svc.example/api/fish/x");
}

TEST(WorkerAddress, PinsNamesAndProbe) {
  const std::string fp(64, 'a');
  for (const std::string& ok : {fp, "  " + std::string(64, 'A') + "\n"})
    EXPECT_EQ(sentence([&] { dt::pinned_worker_client(ok, std::chrono::seconds(2)); }), "ok") << ok;
  for (const std::string& bad : {fp.substr(1), fp + "a", fp.substr(1) + "g", std::string()})
    EXPECT_EQ(sentence([&] { dt::pinned_worker_client(bad, std::chrono::seconds(2)); }),
              "Stored worker identity is invalid; pair the worker again")
        << bad;

  for (const std::string& ok : {std::string("clip-01.v2_a"), std::string(128, 'v'), std::string("...")})
    EXPECT_EQ(sentence([&] { dt::require_safe_name("videoId", ok); }), "ok") << ok;
  for (const std::string& bad : {std::string(), std::string(129, 'v'), std::string("a/b"), std::string("a\\b"),
                                 std::string("a b"), std::string("caf\xc3\xa9"), std::string("."), std::string(".."),
                                 std::string("../pairing-code/rotate"), std::string("id?x")})
    EXPECT_EQ(sentence([&] { dt::require_safe_name("videoId", bad); }), "videoId contains unsafe characters") << bad;

  const std::string probe = dt::probe_payload();
  ASSERT_EQ(probe.size(), 1048576u);
  const unsigned char first[] = {17, 48, 79, 110, 141, 172, 203, 234, 14, 45};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<unsigned char>(probe[i]), first[i]);
  EXPECT_EQ(probe[251], probe[0]);

  const json::Value status = {{"running_jobs", 2}, {"queued_jobs", -1}};
  auto fast = dt::link_measurement_json(std::chrono::microseconds(400), 1048576, status, {{"is_owner", true}});
  EXPECT_EQ(fast["roundTripMs"], 0);
  EXPECT_DOUBLE_EQ(fast["uploadMbps"].get<double>(), 8388.608);
  EXPECT_EQ(fast["runningJobs"], 2);
  EXPECT_EQ(fast["queuedJobs"], 0);
  EXPECT_EQ(fast["isOwner"], true);
  auto second =
      dt::link_measurement_json(std::chrono::seconds(1), 1048576, {{"queued_jobs", 1.5}}, json::Value::object());
  EXPECT_EQ(second["roundTripMs"], 1000);
  EXPECT_DOUBLE_EQ(second["uploadMbps"].get<double>(), 8.388608);
  EXPECT_EQ(second["queuedJobs"], 0);
  EXPECT_EQ(second["isOwner"], false);
  EXPECT_EQ(json::dumps(second, json::compact()).find("\"roundTripMs\""), 1u);

  dt::TrackingTransferProgress p{"job-1", 3, 4, 2, 4, 75.5};
  EXPECT_EQ(
      dt::transfer_progress_json(p),
      R"({"jobId":"job-1","transferredBytes":3,"totalBytes":4,"completedSegments":2,"segmentCount":4,"progressPercent":75.5})");
}

// The pinned client is a plain HTTPS client apart from its pin: a redirect
// of the paired worker is followed, every hop on the pinned certificate.
TEST(WorkerAddress, APinnedClientFollowsTheWorkersRedirect) {
  t::HttpsServer server{[](const t::ServedRequest& r) {
    if (r.target == "/v1/old") return t::ServedReply{307, {{"Location", "/v1/status"}}, ""};
    return t::json_reply(200, R"({"ok":true})");
  }};
  dt::WorkerRequest get{dt::pinned_worker_client(t::test_leaf_sha256(), std::chrono::seconds(5)), {}};
  get.request.url = server.base_url() + "/v1/old";
  get.request.headers = {{"Authorization", "Bearer tok"}};
  const auto reply = get.send();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ok":true})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1/status");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok");
}

TEST(TrackReplacement, AlwaysOneCompleteTrack) {
  t::TempDir dir;
  const auto dest = (dir / "clip.track").string();
  const auto partial = (dir / "track.x.partial").string();
  t::write_text(partial, "new");
  dt::replace_with_backup(partial, dest);
  EXPECT_EQ(t::read_text(dest), "new");
  t::write_text(partial, "newer");
  dt::replace_with_backup(partial, dest);
  EXPECT_EQ(t::read_text(dest), "newer");
  // A folder in the way: the rename's text, the partial file left for the caller.
  const auto blocked = (dir / "blocked.track").string();
  fs::create_directories(fs::path(blocked) / "inside");
  t::write_text(partial, "x");
  EXPECT_NE(sentence([&] { dt::replace_with_backup(partial, blocked); }).find("(os error"), std::string::npos);
  EXPECT_TRUE(fs::exists(partial));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".backup"), std::string::npos);
}

TEST(CloudTransfer, UploadsTheMissingSegments) {
  Source src({5, 6, 7, 8, 9});
  Cloud cloud;
  std::vector<std::string> events;
  std::vector<std::chrono::seconds> waits;
  dt::TransferOptions opt;
  opt.wait = [&](std::chrono::seconds s) { waits.push_back(s); };
  dt::CloudUploadArgs a{
      cloud.server.base_url() + "/",      "  " + kToken + " ", "job-7", src.path.string(), src.prepared,
      std::vector<std::uint32_t>{3, 1, 3}};
  auto sink = [&](const std::string& e) { events.push_back(e); };
  const auto back = dt::upload_cloud_source(a, cloud.settings(), sink, opt);
  EXPECT_EQ(zorvela::records::to_text(back), zorvela::records::to_text(src.prepared));
  const auto reqs = cloud.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/fish/tracking/jobs/job-7/segments/1/content");
  EXPECT_EQ(reqs[0].body, src.bytes.substr(5, 6));
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(reqs[0].header("x-zorvela-segment-sha256"), src.prepared.segments[1].sha256);
  EXPECT_EQ(reqs[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].target, "/fish/tracking/jobs/job-7/segments/3/content");
  EXPECT_EQ(reqs[1].body, src.bytes.substr(18, 8));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(
      events[1],
      R"({"jobId":"job-7","transferredBytes":26,"totalBytes":35,"completedSegments":4,"segmentCount":5,"progressPercent":74.28571428571429})");
  EXPECT_TRUE(waits.empty());

  // 507 four times, then accepted: waits of 1, 2, 4 and 8 seconds.
  cloud.script.assign(4, t::json_reply(507, R"({"error":"full"})"));
  a.missing = std::vector<std::uint32_t>{0};
  dt::upload_cloud_source(a, cloud.settings(), sink, opt);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                      std::chrono::seconds(4), std::chrono::seconds(8)}));
  // Five failures: five waits and the last error.
  waits.clear();
  cloud.script.assign(5, t::json_reply(507, R"({"error":"full"})"));
  EXPECT_EQ(sentence([&] { dt::upload_cloud_source(a, cloud.settings(), sink, opt); }),
            R"(Cannot upload source segment 0: server returned 507 Insufficient Storage: {"error":"full"})");
  EXPECT_EQ(waits.size(), 5u);
  EXPECT_EQ(waits.back(), std::chrono::seconds(8));
  // A terminal reply ends it at once; one that is not JSON is an acceptance.
  cloud.script = {t::json_reply(200, "not json"), t::json_reply(200, R"({"terminal": true})")};
  a.missing = std::vector<std::uint32_t>{0, 1, 2};
  EXPECT_EQ(sentence([&] { dt::upload_cloud_source(a, cloud.settings(), sink, opt); }),
            "Cloud tracking job was cancelled while its source was uploading");
}

TEST(CloudTransfer, RefusesBeforeAnyRequest) {
  Source src({4, 4});
  Cloud cloud;
  auto upload = [&](dt::CloudUploadArgs a) {
    return sentence([&] { dt::upload_cloud_source(a, cloud.settings(), nullptr); });
  };
  const std::string base = cloud.server.base_url() + "/";
  const std::string path = src.path.string();
  struct Case {
    dt::CloudUploadArgs args;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{base, "  " + std::string(15, 't') + "  ", "job", path, src.prepared, {}},
            "A signed-in Zorvela account is required"},
           {{"http://127.0.0.1:1/", kToken, "job", path, src.prepared, {}}, "Tracking service URL must use HTTPS"},
           {{"https://u@127.0.0.1/", kToken, "job", path, src.prepared, {}},
            "Tracking service URL must not contain credentials"},
           {{"not a url", kToken, "job", path, src.prepared, {}}, "Invalid tracking service URL"},
           {{"https://127.0.0.2:9/", kToken, "job", path, src.prepared, {}},
            "Tracking service URL is not the configured cloud tracking service"},
           {{base, kToken, "../pairing-code/rotate", path, src.prepared, {}}, "jobId contains unsafe characters"},
       })
    EXPECT_EQ(upload(c.args), c.text);
  auto grown = src.prepared;
  grown.sourceBytes += 1;
  EXPECT_EQ(upload({base, kToken, "job", path, grown, {}}),
            "Source video changed after the distributed tracking job was prepared");
  auto changed = src.prepared;
  changed.segments[0].sha256 = std::string(64, '0');
  EXPECT_EQ(upload({base, kToken, "job", path, changed, {}}),
            "Source video changed after the distributed tracking job was prepared");
  EXPECT_EQ(cloud.server.request_count(), 0u);
  // The prepared digest in upper case still matches.
  auto upper = src.prepared;
  for (auto& s : upper.segments)
    for (auto& ch : s.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(upload({base, kToken, "job", path, upper, {}}), "ok");
}

TEST(CloudTransfer, ImportsAVerifiedTrack) {
  t::TempDir rt;
  fs::create_directories(rt / "local");
  t::ScopedEnv env;
  env.set("ZORVELA_RUNTIME_ROOT", rt.str());
  Cloud cloud;
  const std::string track = "[{'num': 0}]\n";
  const std::string digest = zorvela::sha256_hex(track);
  dt::CloudImportArgs a{
      cloud.server.base_url() + "/api/", kToken, "job-7", "trajectory.track", digest, track.size(), "proj-1", "vid-1"};
  const fs::path dest = rt / "tracks" / "proj-1" / "vid-1.track";
  auto leftovers = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dest.parent_path())) n += e.path().filename() != "vid-1.track";
    return n;
  };

  cloud.script = {t::json_reply(404, R"({"error":"gone"})")};
  EXPECT_EQ(sentence([&] { dt::import_cloud_artifact(a, cloud.settings()); }),
            "Cloud tracking artifact download returned 404 Not Found");
  EXPECT_FALSE(fs::exists(dest));

  cloud.script = {t::json_reply(200, track)};
  EXPECT_EQ(dt::import_cloud_artifact(a, cloud.settings()), dest.string());
  EXPECT_EQ(t::read_text(dest), track);
  const auto got = cloud.server.requests().back();
  EXPECT_EQ(got.target, "/api/fish/tracking/jobs/job-7/artifacts/trajectory.track/content");
  EXPECT_EQ(got.header("authorization"), "Bearer " + kToken);

  // In place: no request, no look at the address or the token.
  const auto before = cloud.server.request_count();
  auto in_place = a;
  in_place.apiBase = "";
  in_place.accessToken = "  ";
  in_place.expectedSha256 = zorvela::records::from_text<json::Value>("\"" + digest + "\"").get<std::string>();
  for (auto& ch : in_place.expectedSha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(dt::import_cloud_artifact(in_place, cloud.settings()), dest.string());
  EXPECT_EQ(cloud.server.request_count(), before);

  // Longer than declared, or another digest: refused, the old track intact, no partial file.
  auto other = a;
  other.expectedSha256 = zorvela::sha256_hex("other!");
  other.expectedBytes = 6;
  for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
           {"other!!", "Cloud tracking artifact length does not match its manifest"},
           {"OTHER!", "Cloud tracking artifact failed byte-length or SHA-256 verification"}}) {
    cloud.script = {t::json_reply(200, body)};
    EXPECT_EQ(sentence([&] { dt::import_cloud_artifact(other, cloud.settings()); }), text) << body;
    EXPECT_EQ(t::read_text(dest), track);
    EXPECT_EQ(leftovers(), 0);
  }
  // No announced length: cut off at the first byte too many.
  auto unannounced = t::json_reply(200, "other!!");
  unannounced.chunked = true;
  cloud.script = {unannounced};
  EXPECT_EQ(sentence([&] { dt::import_cloud_artifact(other, cloud.settings()); }),
            "Cloud tracking artifact exceeded its declared length");
  EXPECT_EQ(t::read_text(dest), track);
  EXPECT_EQ(leftovers(), 0);
  unannounced.body = "other!";
  cloud.script = {unannounced};
  EXPECT_EQ(dt::import_cloud_artifact(other, cloud.settings()), dest.string());
  EXPECT_EQ(t::read_text(dest), "other!");
  t::write_text(dest, track);
  // Names and limits are checked before anything is sent.
  struct Case {
    std::function<void(dt::CloudImportArgs&)> change;
    const char* text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {[](auto& x) { x.videoId = "a/b"; }, "videoId contains unsafe characters"},
           {[](auto& x) { x.projectId = ""; }, "projectId contains unsafe characters"},
           {[](auto& x) { x.artifactName = "../x"; }, "artifactName contains unsafe characters"},
           {[](auto& x) { x.expectedBytes = 0; }, "Cloud tracking artifact exceeds the Desktop import limit"},
           {[](auto& x) { x.expectedBytes = dt::kImportLimit + 1; },
            "Cloud tracking artifact exceeds the Desktop import limit"},
           {[](auto& x) { x.expectedSha256 = std::string(63, 'a'); },
            "Cloud tracking artifact requires a valid SHA-256"},
           {[](auto& x) { x.expectedSha256 = std::string(63, 'a') + "g"; },
            "Cloud tracking artifact requires a valid SHA-256"},
           {[](auto& x) {
              x.jobId = "../pairing-code/rotate";
              x.videoId = "vid-2";
            },
            "jobId contains unsafe characters"},
           {[](auto& x) {
              x.apiBase = "https://127.0.0.2:9/";
              x.videoId = "vid-2";
            },
            "Tracking service URL is not the configured cloud tracking service"},
       }) {
    auto x = a;
    c.change(x);
    EXPECT_EQ(sentence([&] { dt::import_cloud_artifact(x, cloud.settings()); }), c.text);
  }
  EXPECT_EQ(cloud.server.request_count(), before + 4);
}
