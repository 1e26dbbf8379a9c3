/*
 * Drives the tracking worker's HTTP handler in process, without a socket, and checks status codes,
 * exact reply bodies and the records and files left behind. Service holds a scratch data root plus
 * the clocks and free space that tests change by hand between requests. A test normally pairs a
 * client first, since pair() yields the credentials that later requests must send, and then posts
 * a manifest built by manifest_for(). Some tests also write records straight into the store. The
 * last three run their own io_context, because what they check depends on the order in which tasks
 * interleave.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/digest.h"
#include "base/pairing.h"
#include "testing/support.h"
#include "worker/records.h"
#include "worker/state_file.h"
#include "worker/store.h"
#include "worker/task_sync.h"
#include "worker/wnet.h"

namespace w = zorvela::worker;
namespace fs = std::filesystem;
namespace json = zorvela::json;
using zorvela::testing::TempDir;

namespace {

// The service state over a scratch data root, requests answered in process.
struct Service {
  // Declared first, so the folder exists before the state that points into it is set up, and is
  // destroyed after that state.
  TempDir dir;
  std::shared_ptr<w::WnetServiceState> state = std::make_shared<w::WnetServiceState>();
  // Wall-clock time in milliseconds, used for record times and the old token's deadline. It moves
  // only when a test changes it, so expected times can be compared exactly.
  w::Stamp now = 5000000;
  // Monotonic time, starting at the clock's epoch and kept apart from now: the pairing rate limit
  // follows this one, so a test can age failures without touching record times.
  std::chrono::steady_clock::time_point mono{};
  // 1 TiB, so segment uploads pass the free-space check unless a test lowers it.
  std::uint64_t free_bytes = 1ull << 40;

  // The clock and free-space closures capture this, so they read the current field values at each
  // request. A copied or moved Service would leave them pointing at the old object; keep it as one
  // local variable per test.
  Service() {
    w::Runtime::ensure();
    auto ctx = std::make_shared<w::WorkerContext>();
    ctx->instance_id = "worker-instance-1";
    ctx->certificate_sha256 = std::string(64, 'f');
    ctx->pairing_phrase = "the-pairing-secret";
    ctx->data_root = dir.str();
    fs::create_directories(dir / "jobs");
    fs::create_directories(dir / "identity");
    state->context = ctx;
    state->store = std::make_shared<w::JobStore>();
    // The store works on the same root as the context. Tests rely on this when they look for a
    // job's folder under dir / "jobs".
    state->store->data_root = dir.str();
    state->store->clock = [this] { return now; };
    // The state starts with the phrase the context holds, which is the one pair() sends and
    // derives its key from. Rotation later replaces the accepted secret, after which pair() with
    // its fixed phrase can no longer succeed.
    state->connection_secret = *ctx->pairing_phrase;
    state->monotonic = [this] { return mono; };
    state->free_space = [this](const std::string&) { return std::optional<std::uint64_t>(free_bytes); };
  }

  // Runs the handler coroutine to its end before returning, so the effects of a request on the
  // store and on disk can be checked straight after it. Header names are given in lower case.
  // Nothing is added to the headers: a JSON post needs its content type from the caller.
  w::HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                    std::map<std::string, std::string> headers = {}) {
    w::WnetRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.headers = std::move(headers);
    return w::run_task_sync(w::handle_wnet_request(state, std::move(r)));
  }

  struct Credentials {
    std::string id, token;
    bool owner;
    // Gives only the two headers that authenticate a client. Tests that post a manifest copy the
    // map and add the content type.
    std::map<std::string, std::string> headers() const {
      return {{"x-zorvela-client-id", id}, {"authorization", "Bearer " + token}};
    }
  };

  // Sends a pairing request and returns whatever comes back, for tests that expect a refusal.
  // extra can carry the credentials of an existing pairing, which is how an active id is allowed
  // to pair again; its content type is overwritten.
  w::HttpReply pair_raw(const std::string& id, const std::string& phrase,
                        std::map<std::string, std::string> extra = {}) {
    extra["content-type"] = "application/json";
    json::Value body = {{"client_name", "Desk " + id}, {"pairing_phrase", phrase}, {"client_instance_id", id}};
    return call("POST", "/v1/pair", body.dump(), extra);
  }

  // Pairs and unpacks the reply as a client would: the payload opens with a key derived from the
  // phrase, and the proof inside is recomputed and compared. The checks are EXPECT rather than
  // ASSERT because gtest's fatal assertions need a function returning void, so after a refused
  // pairing the parsing below still runs.
  Credentials pair(const std::string& id, std::map<std::string, std::string> extra = {}) {
    auto reply = pair_raw(id, "the-pairing-secret", std::move(extra));
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = json::loads_strict(reply.body);
    const std::string key = zorvela::pairing::derive_key("the-pairing-secret");
    auto creds = json::loads_strict(zorvela::pairing::open(key, body["pairing_payload"].get<std::string>()));
    // The nonce in front is the start of a version-4 UUID.
    const std::string sealed = zorvela::base64_decode(body["pairing_payload"].get<std::string>());
    // Byte 6 of a UUID carries the version in its high half and byte 8 the variant in its top two
    // bits: 0x4C & 0xF0 gives 0x40, and 0xA3 & 0xC0 gives 0x80. at() throws if the payload is too
    // short.
    EXPECT_EQ(static_cast<unsigned char>(sealed.at(6)) & 0xF0, 0x40);
    EXPECT_EQ(static_cast<unsigned char>(sealed.at(8)) & 0xC0, 0x80);
    const bool owner = creds["is_owner"].get<bool>();
    // The proof covers the worker's instance id and certificate digest as well as the client id,
    // token and owner flag, so a reply with one of them altered would not match.
    EXPECT_EQ(creds["pairing_proof"], zorvela::pairing::proof(key, "worker-instance-1", std::string(64, 'f'), id,
                                                              creds["access_token"].get<std::string>(), owner));
    return {id, creds["access_token"].get<std::string>(), owner};
  }
};

// Returns the "error" text of a JSON reply. A body that is not JSON, or has no such text, comes
// back in angle brackets instead, so expected strings written as "<...>" also say that the refusal
// was plain text.
std::string error_of(const w::HttpReply& r) {
  try {
    return json::loads_strict(r.body)["error"].get<std::string>();
  } catch (const std::exception&) {
    return "<" + r.body + ">";
  }
}

// Builds a consistent manifest in which lengths and digests follow from the segment texts: {"abc",
// "de"} gives indexes 0 and 1, lengths 3 and 2, source_bytes 5 and the digest of "abcde". The
// idempotency key is fixed, so a second post for the same client is a replay unless the test
// changes the key.
json::Value manifest_for(const std::string& client, const std::vector<std::string>& segments,
                         json::Value task = nullptr) {
  std::string whole;
  json::Value segs = json::Value::array();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    whole += segments[i];
    segs.push_back({{"index", i}, {"byte_length", segments[i].size()}, {"sha256", zorvela::sha256_hex(segments[i])}});
  }
  return {{"contract", "zorvela-fish-tracking-worker-v1"},
          {"target_id", "worker"},
          {"client_instance_id", client},
          {"idempotency_key", "key-1"},
          {"video",
           {{"desktop_project_id", "p"},
            {"source_video_id", "v"},
            {"source_filename", "clip.avi"},
            {"source_bytes", whole.size()},
            {"source_sha256", zorvela::sha256_hex(whole)}}},
          {"task", task},
          {"segments", segs}};
}

}  // namespace

TEST(WnetRoutes, RoutingAndBodyReaderRefusals) {
  Service s;
  auto status = s.call("GET", "/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.content_type, "application/json");
  auto body = json::loads_strict(status.body);
  // The member count pins the reply's shape: a field added to or dropped from the status fails
  // here.
  EXPECT_EQ(body.size(), 11u);
  EXPECT_EQ(body["state"], "idle");
  // Compared as text, because the parsed value would not show which member was written first.
  EXPECT_EQ(status.body.rfind("{\"certificate_sha256\":", 0), 0u);
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // A trailing slash or an empty job id matches no route and gives 404, while a known path with
  // the wrong method gives 405. HEAD is served where GET is. The refusals made by routing itself
  // have empty bodies, unlike those of the body reader below.
  const Case routing[] = {{"GET", "/v1/status/", 404}, {"GET", "/v1/nothing", 404}, {"DELETE", "/v1/status", 405},
                          {"GET", "/v1/jobs", 405},    {"HEAD", "/v1/status", 200}, {"GET", "/v1/jobs//ack", 404}};
  for (const auto& c : routing) {
    auto r = s.call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status != 200) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // No credentials are sent, so the 415 also shows that the content type is judged before the
  // client is authenticated.
  auto media = s.call("POST", "/v1/jobs", "{}", {{"content-type", "text/plain"}});
  EXPECT_EQ(media.status, 415);
  EXPECT_EQ(media.content_type, "text/plain; charset=utf-8");
  // The charset parameter is accepted: the request gets as far as the JSON parser and fails there
  // with 400 instead of 415.
  auto malformed = s.call("POST", "/v1/pair", "{", {{"content-type", "application/json; charset=utf-8"}});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.body.rfind("Failed to parse the request body as JSON: ", 0), 0u);
  // The column points at the offending value: the brace is column 1, the quoted name takes 2 to
  // 14, the colon is 15 and the digit 1 is column 16.
  auto shape = s.call("POST", "/v1/pair", "{\"client_name\":1}", {{"content-type", "application/json"}});
  EXPECT_EQ(shape.status, 422);
  EXPECT_EQ(shape.body,
            "Failed to deserialize the JSON body into the target type: client_name: invalid type: "
            "integer `1`, expected a string at line 1 column 16");
  // Built by hand because call() cannot set body_too_long, the flag that tells the handler that
  // the body passed the length limit. The request has no credentials, so the 413 comes before
  // authentication.
  w::WnetRequest long_body;
  long_body.method = "POST";
  long_body.target = "/v1/probe";
  long_body.body_too_long = true;
  auto too_long = w::run_task_sync(w::handle_wnet_request(s.state, long_body));
  EXPECT_EQ(too_long.status, 413);
  EXPECT_EQ(too_long.body, "Failed to buffer the request body: length limit exceeded");
  // 4294967296 is 2^32, one more than a 32-bit index can hold. The path is refused with 400 before
  // credentials or the job id matter.
  auto segment_index = s.call("PUT", "/v1/jobs/x/segments/4294967296");
  EXPECT_EQ(segment_index.status, 400);
}

// The counts read the records' statuses byte for byte; a revoked client's
// record stays but is no longer paired; credentials are not looked at.
TEST(WnetRoutes, StatusCountsJobsAndClientsByTheirExactStatus) {
  Service s;
  // Reads the status with credentials that match no client, so each use also checks that the route
  // ignores them.
  auto counts = [&s] {
    auto reply = s.call("GET", "/v1/status", "", {{"x-zorvela-client-id", "nobody"}, {"authorization", "Bearer no"}});
    EXPECT_EQ(reply.status, 200);
    auto body = json::loads_strict(reply.body);
    const std::string state = body["state"].get<std::string>();
    // rfind finds the last comma followed by a quote, which is the start of the last member. The
    // comparison therefore fails if state is not written last.
    EXPECT_EQ(reply.body.substr(reply.body.rfind(",\"")), ",\"state\":\"" + state + "\"}");
    return std::tuple{body["running_jobs"].get<std::uint64_t>(), body["queued_jobs"].get<std::uint64_t>(),
                      body["paired_clients"].get<std::uint64_t>(), state};
  };
  EXPECT_EQ(counts(), std::tuple(0ull, 0ull, 0ull, std::string("idle")));
  // The records are written without the store's lock, which works here because no request is in
  // progress between two calls.
  auto& st = s.state->store->state;
  // Only the exact "queued" adds to a count: "Running" differs in case, " queued" has a leading
  // space, and "awaiting_segments" is a status of its own. The expected result is 0 running and 1
  // queued.
  const char* statuses[] = {"queued", "awaiting_segments", "Running", "succeeded", "failed", "cancelled", " queued"};
  for (const char* status : statuses) {
    w::LocalJob job;
    job.id = std::string("job-") + status;
    job.status = status;
    st.jobs[job.id] = job;
  }
  for (const char* id : {"client-a", "client-b", "client-gone"}) st.clients[id].id = id;
  st.clients["client-gone"].revoked_at_ms = 1;
  // Two of the three clients count, since one is revoked. A queued job alone leaves the worker
  // "idle"; the state changes only once a job is running, as the next check shows.
  EXPECT_EQ(counts(), std::tuple(0ull, 1ull, 2ull, std::string("idle")));
  st.jobs["job-run"].status = "running";
  EXPECT_EQ(counts(), std::tuple(1ull, 1ull, 2ull, std::string("running")));
}

TEST(WnetRoutes, AuthenticationAndTheGraceWindow) {
  Service s;
  auto a = s.pair("client-aaaa");
  // The first client to pair becomes the owner and the second does not. The owner-only checks
  // below depend on this order.
  EXPECT_TRUE(a.owner);
  EXPECT_EQ(a.token.size(), 37u);
  auto b = s.pair("client-bbbb");
  EXPECT_FALSE(b.owner);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    const char* error;
  };
  // A missing header gets a message naming it, while a wrong scheme or a shortened token gets one
  // common message. An id with a control byte is treated as if its header were absent. A null
  // error marks the row that must succeed, where the whole body is compared instead.
  const std::vector<Case> cases = {
      {"no id", {{"authorization", "Bearer " + a.token}}, 401, "missing x-zorvela-client-id header"},
      {"no token", {{"x-zorvela-client-id", a.id}}, 401, "missing authorization header"},
      {"lower-case bearer",
       {{"x-zorvela-client-id", a.id}, {"authorization", "bearer " + a.token}},
       401,
       "worker client credentials are invalid"},
      {"31-byte token",
       {{"x-zorvela-client-id", a.id}, {"authorization", "Bearer " + a.token.substr(0, 31)}},
       401,
       "worker client credentials are invalid"},
      {"control byte in id",
       {{"x-zorvela-client-id", a.id + "\x01"}, {"authorization", "Bearer " + a.token}},
       401,
       "missing x-zorvela-client-id header"},
      {"good", a.headers(), 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.call("POST", "/v1/connection/confirm", "", c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.error) EXPECT_EQ(error_of(r), c.error);
    else EXPECT_EQ(r.body, "{\"client_id\":\"client-aaaa\",\"ok\":true}");
  }
  // The second client's credentials are valid, so the refusal is 403 for lack of the owner role
  // and not 401.
  EXPECT_EQ(s.call("GET", "/v1/clients", "", b.headers()).status, 403);
  EXPECT_EQ(s.call("GET", "/v1/clients", "", a.headers()).status, 200);
  // A client id of white space only names no client; an unknown one is no fault.
  auto blank = s.call("POST", "/v1/clients/%20%09/revoke", "", a.headers());
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(error_of(blank), "client id is required");
  EXPECT_EQ(s.call("POST", "/v1/clients/nobody-here/revoke", "", a.headers()).body,
            "{\"client_id\":\"nobody-here\",\"ok\":true,\"revoked\":false}");
  auto probe = s.call("POST", "/v1/probe", "abc", b.headers());
  // A record: members in declaration order, not name order.
  EXPECT_EQ(
      probe.body.rfind("{\"bytes\":3,\"sha256\":\"" + zorvela::sha256_hex("abc") + "\",\"received_at_unix_ms\":", 0),
      0u);
  // 18 is the length of the expected ending. The time in between is left unchecked, and the two
  // ends together pin the order of the members.
  EXPECT_EQ(probe.body.substr(probe.body.size() - 18), ",\"is_owner\":false}");

  // Pairing again with its own token: the old token keeps working until the
  // deadline (inclusive) or until the new one is used.
  auto a2 = s.pair("client-aaaa", a.headers());
  EXPECT_TRUE(a2.owner);
  // 600000 ms is ten minutes. The old token still works at exactly that age and fails 1 ms later.
  s.now += 600000;
  EXPECT_EQ(s.call("POST", "/v1/connection/confirm", "", a.headers()).status, 200);
  s.now += 1;
  EXPECT_EQ(s.call("POST", "/v1/connection/confirm", "", a.headers()).status, 401);
  // Steps back inside the window, where time alone would still allow the old token. The 401 two
  // lines on must then come from the new token having been used in between.
  s.now -= 1;
  EXPECT_EQ(s.call("POST", "/v1/connection/confirm", "", a2.headers()).status, 200);
  EXPECT_EQ(s.call("POST", "/v1/connection/confirm", "", a.headers()).status, 401);

  // Another holder of the code cannot take over an active id.
  auto foreign = s.pair_raw("client-bbbb", "the-pairing-secret");
  // Knowing the phrase is not enough for an id that is in use; its own credentials are needed too.
  // The refusal must leave the existing token working, which the last of these checks confirms.
  EXPECT_EQ(foreign.status, 409);
  EXPECT_EQ(error_of(foreign), "client instance id is already paired");
  EXPECT_EQ(s.call("POST", "/v1/connection/confirm", "", b.headers()).status, 200);

  // Revoking the owner hands the role on; a revoked client gets 401.
  auto revoke = s.call("POST", "/v1/session/revoke", "", a2.headers());
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(s.call("POST", "/v1/connection/confirm", "", a2.headers()).status, 401);
  // Listing clients gave this client 403 earlier in the test, so the 200 shows that it now holds
  // the owner role.
  EXPECT_EQ(s.call("GET", "/v1/clients", "", b.headers()).status, 200);
  // A revoked id pairs again without credentials.
  EXPECT_EQ(s.pair_raw("client-aaaa", "the-pairing-secret").status, 200);
}

TEST(WnetRoutes, PairingRateLimitAndRotation) {
  Service s;
  // These two refusals do not count towards the rate limit: if they did, the tenth wrong phrase
  // below would already be answered 429.
  EXPECT_EQ(error_of(s.pair_raw("short", "the-pairing-secret")), "invalid client instance id");
  EXPECT_EQ(error_of(s.pair_raw("client.with.dots", "the-pairing-secret")), "invalid client instance id");
  for (int i = 0; i < 10; ++i) {
    // Spaces the failures one second apart, at 1 s to 10 s, so that they leave the 60 s window one
    // at a time.
    s.mono += std::chrono::seconds(1);
    EXPECT_EQ(s.pair_raw("client-aaaa", "wrong").status, 401);
  }
  // Even the right phrase is refused while ten failures are in the window.
  EXPECT_EQ(s.pair_raw("client-aaaa", "the-pairing-secret").status, 429);
  s.mono += std::chrono::seconds(51);  // the first failure is exactly 60 s old: still counted
  EXPECT_EQ(s.pair_raw("client-aaaa", "the-pairing-secret").status, 429);
  // At 61.001 s the failure from 1 s is 60.001 s old and drops out, leaving nine, so pairing works
  // again. The two attempts answered 429 did not count as failures, or the window would still be
  // full.
  s.mono += std::chrono::milliseconds(1);
  auto owner = s.pair("client-aaaa");
  s.mono += std::chrono::minutes(2);  // the earlier failures age out

  // A paired client that is not the owner may not rotate, and nothing changes.
  auto other = s.pair("client-cccc");
  const fs::path code_file = s.dir / "identity" / "connection-code";
  // The code file may or may not exist before the first rotation. The check holds either way: a
  // refused rotation neither creates the file nor changes its text.
  const bool had_code = fs::exists(code_file);
  const std::string code_before = had_code ? zorvela::testing::read_text(code_file) : "";
  auto refused = s.call("POST", "/v1/pairing-code/rotate", "", other.headers());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error_of(refused), "only the worker owner can manage client connections");
  ASSERT_EQ(fs::exists(code_file), had_code);
  if (had_code) {
    EXPECT_EQ(zorvela::testing::read_text(code_file), code_before);
  }
  // The old phrase still pairs, so the refused rotation left the secret in memory alone as well.
  EXPECT_EQ(s.pair_raw("client-dddd", "the-pairing-secret").status, 200);

  auto rotated = s.call("POST", "/v1/pairing-code/rotate", "", owner.headers());
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string secret = zorvela::testing::read_text(s.dir / "identity" / "pairing-secret");
  // 64 characters and a newline. The code file joins the same 64 characters, a dot and the
  // certificate digest, so a client receives both in one string.
  EXPECT_EQ(secret.size(), 65u);
  EXPECT_EQ(zorvela::testing::read_text(s.dir / "identity" / "connection-code"),
            secret.substr(0, 64) + "." + std::string(64, 'f') + "\n");
  // Rotation swaps the pairing secret only: the old phrase stops working, the new one pairs, and
  // tokens handed out earlier stay valid. The reply carries the same code as the file, without the
  // newline.
  EXPECT_EQ(s.pair_raw("client-bbbb", "the-pairing-secret").status, 401);
  EXPECT_EQ(s.pair_raw("client-bbbb", secret.substr(0, 64)).status, 200);
  EXPECT_EQ(s.call("POST", "/v1/connection/confirm", "", owner.headers()).status, 200);
  EXPECT_EQ(rotated.body, "{\"connection_code\":\"" + secret.substr(0, 64) + "." + std::string(64, 'f') + "\"}");
}

// The secret file cannot be replaced after the code file was: the code file
// gets its old text back and the service keeps the old secret, so a restart
// does not come up with a secret that no one was handed.
namespace {
// The observer below captures nothing, so it reaches the path and the counter through these
// globals. The test sets both again at its start.
fs::path g_blocked;
int g_backups = 0;
}  // namespace

TEST(WnetRoutes, RotationThatCannotStoreTheSecretKeepsTheOldCode) {
  Service s;
  auto owner = s.pair("client-aaaa");
  const std::string old_code = "the-pairing-secret." + std::string(64, 'f') + "\n";
  // Both files must exist beforehand: the observer counts old copies being set aside, and the
  // second of them has to be that of pairing-secret.
  zorvela::testing::write_text(s.dir / "identity" / "connection-code", old_code);
  zorvela::testing::write_text(s.dir / "identity" / "pairing-secret", "the-pairing-secret\n");
  g_blocked = s.dir / "identity" / "pairing-secret";
  g_backups = 0;
  w::set_replacement_observer([](const char* point) {
    // The second file's old copy is set aside: a folder now takes its name.
    if (std::string(point) == "backup_made" && ++g_backups == 2) fs::create_directory(g_blocked);
  });
  auto rotated = s.call("POST", "/v1/pairing-code/rotate", "", owner.headers());
  // Cleared before the checks so that file replacements made afterwards, here or in later tests,
  // do not reach an observer that creates folders.
  w::set_replacement_observer(nullptr);
  EXPECT_EQ(rotated.status, 500) << rotated.body;
  EXPECT_EQ(zorvela::testing::read_text(s.dir / "identity" / "connection-code"), old_code);
  EXPECT_EQ(s.pair_raw("client-bbbb", "the-pairing-secret").status, 200);
}

TEST(WnetRoutes, JobCreationRefusalsInOrder) {
  Service s;
  auto c = s.pair("client-aaaa");
  auto h = c.headers();
  h["content-type"] = "application/json";
  auto base = manifest_for(c.id, {"abc", "de"});
  // Each case spoils one thing in a fresh copy of a valid manifest, so the expected error can only
  // come from that change. A null overlap_frames is refused even though leaving the field out is
  // allowed.
  struct Case {
    const char* name;
    std::function<void(json::Value&)> spoil;
    int status;
    const char* error;
  };
  // The manifest's own readers come first, their messages in the body reader's words.
  const std::vector<Case> cases = {
      {"length as text", [](json::Value& m) { m["segments"][1]["byte_length"] = "2"; }, 422,
       "<Failed to deserialize the JSON body into the target type: segments[1].byte_length: invalid type: string "
       "\"2\", expected u64 at line 1 column 470>"},
      {"no digest", [](json::Value& m) { m["video"].erase("source_sha256"); }, 422,
       "<Failed to deserialize the JSON body into the target type: video: missing field `source_sha256` at line 1 "
       "column 230>"},
      {"overlap null", [](json::Value& m) { m["segments"][0]["overlap_frames"] = nullptr; }, 422,
       "<Failed to deserialize the JSON body into the target type: segments[0].overlap_frames: invalid type: null, "
       "expected u32 at line 1 column 462>"},
      {"contract", [](json::Value& m) { m["contract"] = "zorvela-fish-tracking-worker-V1"; }, 400,
       "unsupported worker contract"},
      {"identity", [](json::Value& m) { m["client_instance_id"] = "someone-else"; }, 403,
       "job client identity mismatch"},
      {"empty video", [](json::Value& m) { m["video"]["source_bytes"] = 0; }, 413,
       "video exceeds the 4 GiB worker limit"},
      {"too large", [](json::Value& m) { m["video"]["source_bytes"] = 4294967297ull; }, 413,
       "video exceeds the 4 GiB worker limit"},
      {"no segments", [](json::Value& m) { m["segments"] = json::Value::array(); }, 400, "invalid segment count"},
      {"gap", [](json::Value& m) { m["segments"][1]["index"] = 2; }, 400,
       "segments must be contiguous and no larger than 16 MiB"},
      {"sum", [](json::Value& m) { m["video"]["source_bytes"] = 6; }, 400, "segment bytes do not match source bytes"},
      {"digest", [](json::Value& m) { m["segments"][0]["sha256"] = "xyz"; }, 400,
       "job manifest digest is invalid: expected 64 hexadecimal digits"},
      {"client path",
       [](json::Value& m) {
         // The key sits in an object inside a list, so the search for client paths has to descend
         // through nested values and not stop at the task's own members.
         m["task"] = {{"list", {{{"videoPath", "C:/x"}}}}};
       },
       400, "job task must not contain a client filesystem path"},
      {"too deep",
       [](json::Value& m) {
         // Wraps a number in 124 arrays, one inside the other. This parses as JSON but is too deep
         // for a task to be stored, and is answered 500 where the other manifest faults get a 4xx
         // status.
         json::Value v = 1;
         for (int i = 0; i < 124; ++i) v = json::Value::array({v});
         m["task"] = v;
       },
       500, "job task nesting exceeds the worker state limit"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto m = base;
    k.spoil(m);
    auto r = s.call("POST", "/v1/jobs", m.dump(), h);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(error_of(r), k.error);
  }
  // None of the refused manifests may leave a record behind.
  EXPECT_TRUE(s.state->store->state.jobs.empty());
  // The value is the same Windows path for each key, so the key alone decides. "dir" is found as a
  // word in "output_dir" but not inside "outdir", and "PATH" in capitals passes.
  const std::pair<const char*, bool> keys[] = {{"videoPath", true},       {"output_dir", true}, {"dir", true},
                                               {"input_locations", true}, {"outdir", false},    {"profile", false},
                                               {"PATH", false},           {"note", false}};
  for (const auto& [key, refused] : keys)
    EXPECT_EQ(w::task_has_client_path(json::Value{{key, "C:\\videos\\a.mp4"}}), refused) << key;

  // Accepted: the view, then a replay with the same key.
  auto created = s.call("POST", "/v1/jobs", base.dump(), h);
  ASSERT_EQ(created.status, 200) << created.body;
  auto view = json::loads_strict(created.body);
  EXPECT_EQ(view["status"], "awaiting_segments");
  EXPECT_EQ(created.body.rfind("{\"artifacts\":[],\"client_id\":", 0), 0u);
  // The body is sent unchanged, so the idempotency key matches and the existing job comes back
  // instead of a second one.
  auto replay = s.call("POST", "/v1/jobs", base.dump(), h);
  EXPECT_EQ(json::loads_strict(replay.body)["id"], view["id"]);
}

// The limits hold at their ends: the largest source, the most segments and the
// largest segment pass, one more fails; digests in capitals pass.
TEST(WnetRoutes, JobCreationLimitsAtTheirEnds) {
  Service s;
  auto c = s.pair("client-aaaa");
  auto h = c.headers();
  h["content-type"] = "application/json";
  // Builds a manifest of count equal segments with a source size given separately, so that size
  // and sum can be made to disagree. The digests are well formed but match no data, which creation
  // does not check. The key's last digit ends the source digest, giving each case a source of its
  // own.
  auto sized = [&](std::uint64_t count, std::uint64_t each, std::uint64_t source, const std::string& key) {
    auto m = manifest_for(c.id, {"x"});
    json::Value segs = json::Value::array();
    for (std::uint64_t i = 0; i < count; ++i)
      segs.push_back({{"index", i}, {"byte_length", each}, {"sha256", std::string(64, 'A')}});
    m["segments"] = segs;
    m["video"]["source_bytes"] = source;
    m["video"]["source_sha256"] = std::string(63, 'b') + key.back();
    m["idempotency_key"] = key;
    return m;
  };
  struct Case {
    const char* name;
    json::Value manifest;
    int status;
    const char* error;
  };
  // The first row reaches two limits at once: 256 segments of 16777216 bytes make exactly
  // 4294967296. In the last row the source size of 0 is refused before its empty segments are
  // looked at.
  const std::vector<Case> cases = {
      {"4 GiB source", sized(256, 16777216, 4294967296ull, "k1"), 200, nullptr},
      {"4096 segments", sized(4096, 1, 4096, "k2"), 200, nullptr},
      {"4097 segments", sized(4097, 1, 4097, "k3"), 400, "invalid segment count"},
      {"segment over 16 MiB", sized(1, 16777217, 16777217, "k4"), 400,
       "segments must be contiguous and no larger than 16 MiB"},
      {"empty segment", sized(2, 0, 0, "k5"), 413, "video exceeds the 4 GiB worker limit"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = s.call("POST", "/v1/jobs", k.manifest.dump(), h);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.error) {
      EXPECT_EQ(error_of(r), k.error);
    }
  }
  // Here the lengths 1 and 0 add up to the stated source size of 1, so the empty segment is the
  // only fault left to report.
  auto zero = sized(2, 1, 2, "k6");
  zero["segments"][1]["byte_length"] = 0;
  zero["video"]["source_bytes"] = 1;
  EXPECT_EQ(error_of(s.call("POST", "/v1/jobs", zero.dump(), h)),
            "segments must be contiguous and no larger than 16 MiB");
  // Indexes must start at 0: a single segment numbered 1 counts as a gap.
  auto from_one = sized(1, 1, 1, "k7");
  from_one["segments"][0]["index"] = 1;
  EXPECT_EQ(error_of(s.call("POST", "/v1/jobs", from_one.dump(), h)),
            "segments must be contiguous and no larger than 16 MiB");
  // Only the two accepted cases, k1 and k2, left a job.
  EXPECT_EQ(s.state->store->state.jobs.size(), 2u);
}

// A repeat with the same key returns the first job whatever else changed; a
// new job over segments already stored starts queued.
TEST(WnetRoutes, JobCreationReplayAndStoredSegments) {
  Service s;
  auto c = s.pair("client-aaaa");
  auto h = c.headers();
  h["content-type"] = "application/json";
  auto base = manifest_for(c.id, {"abc", "de"});
  auto first = json::loads_strict(s.call("POST", "/v1/jobs", base.dump(), h).body);
  // Keeps the idempotency key and changes another field. The reply must show the first job with
  // its stored manifest, and the replay must not raise submitted_jobs.
  auto other_target = base;
  other_target["target_id"] = "elsewhere";
  auto again = s.call("POST", "/v1/jobs", other_target.dump(), h);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::loads_strict(again.body)["id"], first["id"]);
  EXPECT_EQ(json::loads_strict(again.body)["manifest"]["target_id"], "worker");
  EXPECT_EQ(s.state->store->state.clients.at(c.id).submitted_jobs, 1u);

  const std::string jobs = "/v1/jobs/" + first["id"].get<std::string>();
  ASSERT_EQ(s.call("PUT", jobs + "/segments/0", "abc", c.headers()).status, 200);
  ASSERT_EQ(s.call("PUT", jobs + "/segments/1", "de", c.headers()).status, 200);
  // Same segments under a new key. The new job lists both as received without an upload of its
  // own, which is why it skips awaiting_segments.
  auto second = base;
  second["idempotency_key"] = "key-2";
  auto view = json::loads_strict(s.call("POST", "/v1/jobs", second.dump(), h).body);
  EXPECT_NE(view["id"], first["id"]);
  EXPECT_EQ(view["status"], "queued");
  EXPECT_EQ(view["received_segments"], json::Value::array({0, 1}));
  // The same source counts once towards the client's source data.
  EXPECT_EQ(s.state->store->state.clients.at(c.id).submitted_jobs, 2u);
  // 5 is the size of "abcde", counted once although two jobs use it.
  EXPECT_EQ(s.state->store->state.clients.at(c.id).source_bytes, 5u);
}

TEST(WnetRoutes, SegmentsCommitCancelAndAck) {
  Service s;
  auto c = s.pair("client-aaaa");
  auto other = s.pair("client-bbbb");
  auto h = c.headers();
  h["content-type"] = "application/json";
  auto created = json::loads_strict(s.call("POST", "/v1/jobs", manifest_for(c.id, {"abc", "de"}).dump(), h).body);
  const std::string id = created["id"];
  const std::string jobs = "/v1/jobs/" + id;
  EXPECT_EQ(error_of(s.call("POST", jobs + "/commit", "", c.headers())), "not all source segments have been received");
  EXPECT_EQ(error_of(s.call("GET", jobs, "", other.headers())), "tracking job belongs to another client");
  EXPECT_EQ(error_of(s.call("GET", "/v1/jobs/unknown", "", c.headers())), "tracking job not found");
  EXPECT_EQ(error_of(s.call("PUT", jobs + "/segments/5", "x", c.headers())), "segment is not in the job manifest");
  // Four bytes for a three-byte segment: the length is checked before the digest, which would not
  // match either. The next upload has the right length and so fails on its digest.
  EXPECT_EQ(error_of(s.call("PUT", jobs + "/segments/0", "abcd", c.headers())), "segment length mismatch");
  EXPECT_EQ(error_of(s.call("PUT", jobs + "/segments/0", "abd", c.headers())), "SHA-256 mismatch");
  // An upload needs 536870912 bytes (512 MiB) free beyond its own size. For three bytes, a surplus
  // of 2 gives 507 and a surplus of 3 passes.
  s.free_bytes = 536870912 + 2;
  EXPECT_EQ(s.call("PUT", jobs + "/segments/0", "abc", c.headers()).status, 507);
  s.free_bytes = 536870912 + 3;
  EXPECT_EQ(s.call("PUT", jobs + "/segments/0", "abc", c.headers()).body, "{\"ok\":true,\"received_segments\":1}");
  // A segment already received is answered as a replay without comparing the new bytes, so a
  // client may repeat an upload whose reply it lost. The count stays at 1.
  EXPECT_EQ(s.call("PUT", jobs + "/segments/0", "zzz", c.headers()).body,
            "{\"idempotent_replay\":true,\"ok\":true,\"received_segments\":1}");
  EXPECT_EQ(s.call("PUT", jobs + "/segments/1", "de", c.headers()).body, "{\"ok\":true,\"received_segments\":2}");
  auto committed = s.call("POST", jobs + "/commit", "", c.headers());
  EXPECT_EQ(json::loads_strict(committed.body)["status"], "queued");
  // Committing twice is harmless: the job is still queued and the same status comes back.
  EXPECT_EQ(json::loads_strict(s.call("POST", jobs + "/commit", "", c.headers()).body)["status"], "queued");
  EXPECT_EQ(error_of(s.call("POST", jobs + "/ack", "", c.headers())), "tracking job is still active");
  // Moves the clock so that the cancel's time differs from the job's earlier times and can be
  // recognised in the reply.
  s.now += 1000;
  const auto cancelled = s.call("POST", jobs + "/cancel", "", c.headers()).body;
  EXPECT_EQ(json::loads_strict(cancelled)["status"], "cancelled");
  EXPECT_EQ(json::loads_strict(cancelled)["updated_at_ms"].get<std::uint64_t>(), static_cast<std::uint64_t>(s.now));
  // Cancelling a finished job again changes nothing, its time included.
  s.now += 1000;
  EXPECT_EQ(s.call("POST", jobs + "/cancel", "", c.headers()).body, cancelled);
  EXPECT_EQ(error_of(s.call("POST", jobs + "/ack", "", other.headers())), "tracking job belongs to another client");
  // The refused acknowledgement must not have cleared the other client's job.
  EXPECT_EQ(s.state->store->state.jobs.count(id), 1u);
  // Segment 1 is already stored, yet the answer is the terminal error and not a replay: the job's
  // status is checked first.
  EXPECT_EQ(error_of(s.call("PUT", jobs + "/segments/1", "de", c.headers())), "tracking job is already terminal");
  EXPECT_EQ(error_of(s.call("GET", jobs + "/artifacts/trajectory.track", "", c.headers())),
            "result artifact not found");
  // Artifacts: the list decides, then the file must open, then the headers must hold.
  {
    // Edits the stored record directly, since no job runs here to produce results. The second
    // entry's content type ends in a newline, which cannot go into a header.
    auto& stored = s.state->store->state.jobs.at(id);
    stored.artifacts = {{"trajectory.track", "application/json", 4, std::string(64, 'a')},
                        {"bad.track", "text/plain\n", 0, std::string(64, 'b')}};
    // Names are matched with their case, so this one is not in the list although it differs by a
    // single letter.
    EXPECT_EQ(error_of(s.call("GET", jobs + "/artifacts/Trajectory.track", "", c.headers())),
              "result artifact not found");
    // The artifact is listed but has no file yet, so the reply is 500 with the system's error text
    // and not "result artifact not found".
    auto missing = s.call("GET", jobs + "/artifacts/trajectory.track", "", c.headers());
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(error_of(missing), "No such file or directory (os error 2)");
    fs::create_directories(s.dir / "jobs" / id / "result");
    zorvela::testing::write_text(s.dir / "jobs" / id / "result" / "trajectory.track", "abcd");
    zorvela::testing::write_text(s.dir / "jobs" / id / "result" / "bad.track", "");
    auto bad = s.call("GET", jobs + "/artifacts/bad.track", "", c.headers());
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(error_of(bad), "invalid HTTP header value");
    auto good = s.call("GET", jobs + "/artifacts/trajectory.track", "", c.headers());
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.content_type, "application/json");
    // The reply carries the file it opened: removed by an acknowledgement
    // before the writer sends it, its bytes still go out.
    ASSERT_TRUE(good.file);
    fs::remove(s.dir / "jobs" / id / "result" / "trajectory.track");
    char bytes[8] = {};
    // POSIX keeps an unlinked file's data while a descriptor is open, so all four bytes can still
    // be read. The buffer is zeroed and larger than the file, which ends the string for the
    // comparison below.
    EXPECT_EQ(::pread(good.file->fd, bytes, sizeof bytes, 0), 4);
    EXPECT_EQ(std::string(bytes), "abcd");
  }
  // The acknowledgement removes the job's folder, and a repeat still succeeds with
  // already_cleared, so a client that lost the first reply can safely ask again.
  EXPECT_EQ(s.call("POST", jobs + "/ack", "", c.headers()).body,
            "{\"job_id\":\"" + id + "\",\"ok\":true,\"worker_storage_cleared\":true}");
  EXPECT_FALSE(fs::exists(s.dir / "jobs" / id));
  EXPECT_EQ(s.call("POST", jobs + "/ack", "", c.headers()).body,
            "{\"already_cleared\":true,\"job_id\":\"" + id + "\",\"ok\":true}");
}

TEST(WnetRoutes, CancelOfAJobClearedMeanwhileAnswersNull) {
  Service s;
  auto c = s.pair("client-aaaa");
  auto h = c.headers();
  h["content-type"] = "application/json";
  const std::string id =
      json::loads_strict(s.call("POST", "/v1/jobs", manifest_for(c.id, {"abc"}).dump(), h).body)["id"];

  // One thread serves the tasks in the order they queue on the store's lock:
  // the clear queued while the cancel authenticates takes the lock after the
  // cancel's ownership check and before its update.
  boost::asio::io_context io;
  // Makes only the first clock reading start the clear; std::exchange returns the old value and
  // disarms it in one step. Later readings just give the time.
  bool armed = true;
  s.state->store->clock = [&] {
    if (std::exchange(armed, false))
      boost::asio::co_spawn(
          io, [&]() -> w::Task<void> { co_await w::finish_or_clear_job(s.state->store, id); }, boost::asio::detached);
    return s.now;
  };
  // Built by hand instead of through call(), because the cancel has to run on the same io_context
  // as the clear.
  w::WnetRequest r;
  r.method = "POST";
  r.target = "/v1/jobs/" + id + "/cancel";
  r.headers = c.headers();
  std::optional<w::HttpReply> reply;
  // If the handler throws, reply stays empty and the ASSERT after the run reports it.
  boost::asio::co_spawn(io, w::handle_wnet_request(s.state, std::move(r)), [&](std::exception_ptr e, w::HttpReply out) {
    if (!e) reply = std::move(out);
  });
  io.run();
  ASSERT_TRUE(reply);
  // The job still existed when ownership was checked, so its disappearance afterwards gives 200
  // with a null job instead of a "not found" error.
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "null");
  EXPECT_FALSE(fs::exists(s.dir / "jobs" / id));
}

TEST(WnetRoutes, TheNextSweepIsDueAMinuteAfterTheLastOneEnded) {
  Service s;
  boost::asio::io_context io;
  // Each sweep reads the wall clock once (no source folders here) and takes
  // 59 s of the monotonic clock; every later reading moves it on by 1 s.
  int sweeps = 0, readings = 0;
  auto mono = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  bool swept = false;
  s.state->store->clock = [&] {
    ++sweeps;
    // If the minute ran from the start of a sweep, these 59 s and the 1 s steps that follow would
    // reach 60 s within the six readings, and a second sweep would run.
    mono += std::chrono::seconds(59);
    swept = true;
    return s.now;
  };
  s.state->store->monotonic = [&] {
    // Ends io.run() at the sixth reading, which bounds the test without waiting for real time to
    // pass.
    if (++readings == 6) io.stop();
    // Returns the time before the step, so the first reading after the sweep shows 59 s past its
    // start and the next one 60 s.
    const auto t = mono;
    if (swept) mono += std::chrono::seconds(1);
    return t;
  };
  boost::asio::co_spawn(io, w::run_job_scheduler(s.state->context, s.state->store), boost::asio::detached);
  io.run();
  // Four passes after the first sweep ended leave 4 s since then: no second sweep.
  EXPECT_EQ(sweeps, 1);
}

// A running job's reports reach its record in order; once the job has ended,
// reports not yet applied are dropped and its record keeps its final values.
TEST(WnetJobLoop, ProgressLeftWhenAJobEndsIsDropped) {
  Service s;
  boost::asio::io_context io;
  auto& store = s.state->store;
  for (const char* id : {"job-a", "job-b"}) {
    w::LocalJob j;
    j.id = id;
    j.status = "running";
    // Far from the store clock's 5000000, so a record that was written to can be told from an
    // untouched one.
    j.updated_at_ms = 1;
    store->state.jobs[id] = j;
  }
  auto report = [](std::uint64_t frames, double percent) {
    w::TrackingProgress p;
    p.frames = frames;
    p.progress_percent = percent;
    return p;
  };
  auto progress = w::job_progress(io.get_executor(), store, "job-a");
  progress.sink(report(3, 10.0));
  progress.sink(report(7, 25.0));
  io.run();
  // An io_context that has run out of work stays stopped, and a later run() would return at once.
  // Each further use in this test therefore needs restart() first.
  io.restart();
  // The second report replaces the first: 7 frames and 25 percent, with the time taken from the
  // store's clock.
  EXPECT_EQ(store->state.jobs["job-a"].processed_frames, 7u);
  EXPECT_EQ(store->state.jobs["job-a"].progress_percent, 25.0);
  EXPECT_EQ(store->state.jobs["job-a"].updated_at_ms, s.now);

  // Two reports wait for the store while the job ends; neither is applied.
  std::optional<w::AsyncMutex::Guard> held;
  boost::asio::co_spawn(
      io, [&]() -> w::Task<void> { held.emplace(co_await store->lock.lock()); }, boost::asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(held);
  auto ending = w::job_progress(io.get_executor(), store, "job-b");
  ending.sink(report(5, 50.0));
  ending.sink(report(6, 60.0));
  // Lets the reports start and reach the held lock. poll() runs what is ready and returns, whereas
  // run() could wait for work that the lock is holding up.
  io.poll();
  io.restart();
  // The order matters: the reports are stopped while the lock is still held. Releasing it first
  // could let a waiting report be applied before the job counts as ended.
  ending.stop();
  held.reset();
  io.run();
  EXPECT_EQ(store->state.jobs["job-b"].processed_frames, 0u);
  EXPECT_EQ(store->state.jobs["job-b"].progress_percent, 0.0);
  // Still the value set at the start, so the dropped reports did not even touch the record's time.
  EXPECT_EQ(store->state.jobs["job-b"].updated_at_ms, 1);
}
