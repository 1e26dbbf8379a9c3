#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "base/atomic_file.h"
#include "base/digest.h"
#include "base/pairing.h"
#include "base/record_codec.h"
#include "base/text.h"
#include "base/utf8.h"
#include "worker/error.h"
#include "worker/state_file.h"
#include "worker/store.h"
#include "worker/wnet.h"

namespace zorvela::worker {

namespace {

// ---- Small helpers ----

struct Refusal {
  HttpReply reply;
};
[[noreturn]] void refuse(std::uint16_t status, std::string message) {
  throw Refusal{error_response({status, std::move(message)})};
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string> header(const WnetRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  if (it == r.headers.end()) return std::nullopt;
  return it->second;
}

std::string required_header(const WnetRequest& r, const std::string& name) {
  auto v = header(r, name);
  if (!v) refuse(401, "missing " + name + " header");
  for (unsigned char c : *v)
    if (!((c >= 32 && c <= 126) || c == '\t')) refuse(401, "missing " + name + " header");
  return *v;
}

constexpr const char* kBadCredentials = "worker client credentials are invalid";

std::string bearer_token(const std::string& authorization) {
  return authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
}

// The caller's client id, or a refusal.
Task<std::string> authenticate(WnetServiceState& s, const WnetRequest& r) {
  const std::string id = required_header(r, "x-zorvela-client-id");
  const std::string token = bearer_token(required_header(r, "authorization"));
  if (token.size() < 32) refuse(401, kBadCredentials);
  const std::string digest = sha256_hex(token);
  auto guard = co_await s.store->lock.lock();
  auto it = s.store->state.clients.find(id);
  if (it == s.store->state.clients.end() || it->second.revoked_at_ms) refuse(401, kBadCredentials);
  ClientRecord& c = it->second;
  const Stamp now = s.store->clock();
  if (constant_time_equal(digest, c.token_sha256)) {
    c.last_seen_at_ms = now;
    if (c.previous_token_sha256) {
      c.previous_token_sha256.reset();
      c.token_rotation_deadline_ms.reset();
      try {
        co_await run_blocking([&] { save_persisted_state(s.store->data_root, s.store->state); });
      } catch (const WorkerError&) {
        // The change stays in memory; the caller is authenticated all the same.
      }
    }
    if (r.authenticated) r.authenticated->store(true);
    co_return id;
  }
  if (!c.token_rotation_deadline_ms || *c.token_rotation_deadline_ms < now || !c.previous_token_sha256 ||
      !constant_time_equal(digest, *c.previous_token_sha256))
    refuse(401, kBadCredentials);
  c.last_seen_at_ms = now;
  if (r.authenticated) r.authenticated->store(true);
  co_return id;
}

}  // namespace

HttpReply refuse_busy_receiving() {
  HttpReply reply;
  reply.status = 503;
  reply.content_type = std::string(kTextContentType);
  reply.headers.emplace_back("retry-after", "5");
  reply.body = "Too many request bodies from unauthenticated clients at once; try again later";
  return reply;
}

Task<bool> credentials_accepted(std::shared_ptr<WnetServiceState> state, const WnetRequest& request) {
  try {
    co_await authenticate(*state, request);
  } catch (const Refusal&) {
    co_return false;
  }
  co_return true;
}

namespace {

Task<std::string> require_owner(WnetServiceState& s, const WnetRequest& r) {
  std::string id = co_await authenticate(s, r);
  if (!co_await client_is_owner(s.store, id)) refuse(403, "only the worker owner can manage client connections");
  co_return id;
}

Task<LocalJob> find_client_job(WnetServiceState& s, const std::string& job_id, const std::string& client) {
  auto job = co_await get_job(s.store, job_id);
  if (!job) refuse(404, "tracking job not found");
  if (job->client_id != client) refuse(403, "tracking job belongs to another client");
  co_return std::move(*job);
}

// The JSON body reader: media type, then the record.
template <class T>
T read_json_body(const WnetRequest& r) {
  if (!is_json_media_type(header(r, "content-type").value_or(""))) throw Refusal{refuse_media_type()};
  try {
    return records::from_body_text<T>(r.body);
  } catch (const records::DecodeError& e) {
    throw Refusal{e.data_fault() ? refuse_record(e.what()) : refuse_malformed_json(e.what())};
  }
}

std::uint64_t count_u64(std::size_t n) { return static_cast<std::uint64_t>(n); }

// ---- Handlers ----

struct PairRequest {
  std::string client_name;
  std::string pairing_phrase;
  std::string client_instance_id;
};

}  // namespace
}  // namespace zorvela::worker

namespace zorvela::records {
template <>
struct RecordTraits<worker::PairRequest> {
  using R = worker::PairRequest;
  static constexpr std::string_view name = "PairRequest";
  static constexpr auto fields =
      std::make_tuple(field("client_name", &R::client_name), field("pairing_phrase", &R::pairing_phrase),
                      field("client_instance_id", &R::client_instance_id));
};
}  // namespace zorvela::records

namespace zorvela::worker {
namespace {

Task<HttpReply> handle_status(WnetServiceState& s) {
  PersistedState snap = co_await snapshot_state(s.store);
  std::uint64_t running = 0, queued = 0, paired = 0;
  for (const auto& [id, job] : snap.jobs) {
    running += job.status == "running";
    queued += job.status == "queued";
  }
  for (const auto& [id, c] : snap.clients) paired += !c.revoked_at_ms;
  json::Value body = json::Value::object();
  body["certificate_sha256"] = s.context->certificate_sha256.value_or("");
  body["contract"] = std::string(kWorkerContract);
  body["instance_id"] = s.context->instance_id.value_or("");
  body["max_video_bytes"] = 4294967296ull;
  body["mode"] = "wnet";
  body["paired_clients"] = paired;
  body["protected_connection"] = true;
  body["queued_jobs"] = queued;
  body["running_jobs"] = running;
  body["server_time_ms"] = static_cast<std::uint64_t>(now_ms());
  body["state"] = running ? "running" : "idle";
  co_return json_response(body);
}

Task<HttpReply> handle_probe(WnetServiceState& s, const WnetRequest& r) {
  const std::string id = co_await authenticate(s, r);
  const std::string digest = sha256_hex(r.body);
  const Stamp received = now_ms();
  const bool owner = co_await client_is_owner(s.store, id);
  // A record written directly: members in declaration order.
  std::string text = "{\"bytes\":" + std::to_string(r.body.size()) + ",\"sha256\":\"" + digest +
                     "\",\"received_at_unix_ms\":" + records::u128_text(received) +
                     ",\"is_owner\":" + (owner ? "true" : "false") + "}";
  co_return json_text_response(std::move(text));
}

bool valid_client_instance_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 180) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

Task<HttpReply> handle_pair(WnetServiceState& s, const WnetRequest& r) {
  const PairRequest req = read_json_body<PairRequest>(r);
  if (!valid_client_instance_id(req.client_instance_id)) refuse(400, "invalid client instance id");
  std::string secret;
  {
    auto attempts = co_await s.attempts_lock.lock();
    const auto now = s.monotonic();
    while (!s.pairing_attempts.empty() && now - s.pairing_attempts.front() > std::chrono::seconds(60))
      s.pairing_attempts.pop_front();
    if (s.pairing_attempts.size() >= 10) refuse(429, "pairing temporarily rate limited");
    {
      auto g = co_await s.secret_lock.lock();
      secret = s.connection_secret;
    }
    if (!constant_time_equal(sha256_hex(req.pairing_phrase), sha256_hex(secret))) {
      s.pairing_attempts.push_back(now);
      refuse(401, "pairing phrase is invalid");
    }
  }
  // A record that is active can only be paired again by its own client: the
  // connection code alone must not hand over another client's jobs and role.
  auto caller_holds = [&](const ClientRecord& c) {
    const auto id = header(r, "x-zorvela-client-id");
    const auto auth = header(r, "authorization");
    if (!id || *id != c.id || !auth) return false;
    const std::string token = bearer_token(*auth);
    if (token.size() < 32) return false;
    const std::string digest = sha256_hex(token);
    if (constant_time_equal(digest, c.token_sha256)) return true;
    return c.previous_token_sha256 && c.token_rotation_deadline_ms &&
           *c.token_rotation_deadline_ms >= s.store->clock() && constant_time_equal(digest, *c.previous_token_sha256);
  };
  const std::string token = "zwtk_" + [] {
    std::string u = uuid4();
    u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
    return u;
  }();
  {
    auto guard = co_await s.store->lock.lock();
    auto& clients = s.store->state.clients;
    std::optional<ClientRecord> existing;
    if (auto it = clients.find(req.client_instance_id); it != clients.end()) existing = it->second;
    if (existing && !existing->revoked_at_ms && !caller_holds(*existing))
      refuse(409, "client instance id is already paired");
    bool active_owner = false;
    for (const auto& [id, c] : clients) active_owner = active_owner || (c.is_owner && !c.revoked_at_ms);
    ClientRecord rec;
    rec.id = req.client_instance_id;
    rec.name = req.client_name;
    rec.token_sha256 = sha256_hex(token);
    rec.paired_at_ms = s.store->clock();
    rec.last_seen_at_ms = s.store->clock();
    if (existing && !existing->revoked_at_ms && !existing->token_sha256.empty()) {
      rec.previous_token_sha256 = existing->token_sha256;
      rec.token_rotation_deadline_ms = rec.paired_at_ms + 600000;
    }
    if (existing) {
      rec.submitted_jobs = existing->submitted_jobs;
      rec.source_bytes = existing->source_bytes;
      rec.processed_frames = existing->processed_frames;
    }
    rec.is_owner = !active_owner || (existing && existing->is_owner && !existing->revoked_at_ms);
    clients[rec.id] = rec;
    try {
      co_await run_blocking([&] { save_persisted_state(s.store->data_root, s.store->state); });
    } catch (const WorkerError& e) {
      refuse(500, short_text(e));
    }
  }
  const bool owner = co_await client_is_owner(s.store, req.client_instance_id);
  const std::string key = pairing::derive_key(secret);
  const std::string worker_id = s.context->instance_id.value_or("");
  const std::string fingerprint = s.context->certificate_sha256.value_or("");
  json::Value creds = json::Value::object();
  creds["access_token"] = token;
  creds["certificate_sha256"] = fingerprint;
  creds["client_instance_id"] = req.client_instance_id;
  creds["is_owner"] = owner;
  creds["pairing_proof"] = pairing::proof(key, worker_id, fingerprint, req.client_instance_id, token, owner);
  creds["worker_instance_id"] = worker_id;
  // The nonce is bytes 0 to 11 of a fresh version-4 UUID, version and variant bits included.
  std::string uuid = random_bytes(16);
  uuid[6] = static_cast<char>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<char>((uuid[8] & 0x3F) | 0x80);
  std::string payload;
  try {
    payload = pairing::seal(key, uuid.substr(0, 12), compact_json(creds));
  } catch (const std::exception&) {
    refuse(500, "cannot protect pairing response");
  }
  json::Value reply = json::Value::object();
  reply["contract"] = std::string(kWorkerContract);
  reply["pairing_payload"] = payload;
  co_return json_response(reply);
}

Task<HttpReply> handle_confirm(WnetServiceState& s, const WnetRequest& r) {
  const std::string id = co_await authenticate(s, r);
  json::Value reply = json::Value::object();
  reply["client_id"] = id;
  reply["ok"] = true;
  co_return json_response(reply);
}

Task<HttpReply> handle_create_job(WnetServiceState& s, const WnetRequest& r) {
  JobManifest m = read_json_body<JobManifest>(r);
  const std::string client = co_await authenticate(s, r);
  if (m.contract != kWorkerContract) refuse(400, "unsupported worker contract");
  if (m.client_instance_id != client) refuse(403, "job client identity mismatch");
  if (m.video.source_bytes < 1 || m.video.source_bytes > 4294967296ull)
    refuse(413, "video exceeds the 4 GiB worker limit");
  if (m.segments.empty() || m.segments.size() > 4096) refuse(400, "invalid segment count");
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < m.segments.size(); ++i) {
    const auto& seg = m.segments[i];
    if (seg.index != i || seg.byte_length < 1 || seg.byte_length > 16777216)
      refuse(400, "segments must be contiguous and no larger than 16 MiB");
    sum = sum > ~0ull - seg.byte_length ? ~0ull : sum + seg.byte_length;
  }
  if (sum != m.video.source_bytes) refuse(400, "segment bytes do not match source bytes");
  bool digests_ok = is_hex64(m.video.source_sha256);
  for (const auto& seg : m.segments) digests_ok = digests_ok && is_hex64(seg.sha256);
  if (!digests_ok) refuse(400, "job manifest digest is invalid: expected 64 hexadecimal digits");
  if (task_has_client_path(m.task)) refuse(400, "job task must not contain a client filesystem path");
  LocalJob job;
  try {
    job = co_await create_job(s.store, client, std::move(m));
  } catch (const WorkerError& e) {
    refuse(500, short_text(e));
  }
  co_return json_response(job_status_json(job));
}

Task<HttpReply> handle_get_job(WnetServiceState& s, const WnetRequest& r, const std::string& id) {
  const std::string client = co_await authenticate(s, r);
  LocalJob job = co_await find_client_job(s, id, client);
  co_return json_response(job_status_json(job));
}

Task<HttpReply> handle_put_segment(WnetServiceState& s, const WnetRequest& r, const std::string& id,
                                   std::uint32_t index) {
  const std::string client = co_await authenticate(s, r);
  LocalJob job = co_await find_client_job(s, id, client);
  if (is_terminal_status(job.status)) refuse(409, "tracking job is already terminal");
  auto upload_reply = [](std::size_t received, bool replay) {
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["received_segments"] = count_u64(received);
    if (replay) v["idempotent_replay"] = true;
    return json_response(v);
  };
  if (job.received_segments.count(index)) co_return upload_reply(job.received_segments.size(), true);
  if (job.status != kAwaitingSegments) refuse(409, "tracking job is no longer accepting source segments");
  const SegmentDescriptor* entry = nullptr;
  for (const auto& seg : job.manifest.segments)
    if (seg.index == index) {
      entry = &seg;
      break;
    }
  if (!entry) refuse(404, "segment is not in the job manifest");
  if (r.body.size() != entry->byte_length) refuse(400, "segment length mismatch");
  const auto free_bytes = s.free_space(s.store->data_root);
  if (!free_bytes) refuse(500, os_error_text(errno ? errno : EIO));
  if (*free_bytes < r.body.size() + 536870912ull) refuse(507, "worker disk does not have enough free space");
  try {
    const std::string path = find_manifest_segment(s.store->data_root, job, index);
    co_await store_verified_file(path, r.body, entry->sha256);
  } catch (const WorkerError& e) {
    refuse(400, short_text(e));
  }
  std::optional<LocalJob> updated;
  try {
    updated = co_await update_job(s.store, id, [index](LocalJob& j) { mark_segment_received(j, index); });
  } catch (const WorkerError& e) {
    refuse(500, short_text(e));
  }
  co_return upload_reply(updated ? updated->received_segments.size() : 0, false);
}

Task<HttpReply> handle_commit(WnetServiceState& s, const WnetRequest& r, const std::string& id) {
  const std::string client = co_await authenticate(s, r);
  LocalJob job = co_await find_client_job(s, id, client);
  if (job.status == kAwaitingSegments) {
    if (job.received_segments.size() != job.manifest.segments.size())
      refuse(409, "not all source segments have been received");
  } else if (job.status == kQueued) {
    co_return json_response(job_status_json(job));
  } else {
    refuse(409, "tracking job cannot be committed from its current state");
  }
  std::optional<LocalJob> updated;
  try {
    updated = co_await update_job(s.store, id, commit_if_awaiting);
  } catch (const WorkerError& e) {
    refuse(500, short_text(e));
  }
  if (!updated || updated->status != kQueued) refuse(409, "tracking job changed state before commit");
  co_return json_response(job_status_json(*updated));
}

Task<HttpReply> handle_cancel(WnetServiceState& s, const WnetRequest& r, const std::string& id) {
  const std::string client = co_await authenticate(s, r);
  LocalJob job = co_await find_client_job(s, id, client);
  if (is_terminal_status(job.status)) co_return json_response(job_status_json(job));
  std::optional<LocalJob> updated;
  try {
    updated = co_await update_job(s.store, id, cancel_if_active);
  } catch (const WorkerError& e) {
    refuse(500, short_text(e));
  }
  // A job cleared between the ownership check and the update answers null.
  co_return json_response(updated ? job_status_json(*updated) : json::Value(nullptr));
}

Task<HttpReply> handle_ack(WnetServiceState& s, const WnetRequest& r, const std::string& id) {
  const std::string client = co_await authenticate(s, r);
  auto job = co_await get_job(s.store, id);
  json::Value reply = json::Value::object();
  reply["job_id"] = id;
  reply["ok"] = true;
  if (!job) {
    reply["already_cleared"] = true;
    co_return json_response(reply);
  }
  if (job->client_id != client) refuse(403, "tracking job belongs to another client");
  if (!is_terminal_status(job->status)) refuse(409, "tracking job is still active");
  try {
    co_await finish_or_clear_job(s.store, id);
  } catch (const WorkerError& e) {
    refuse(500, short_text(e));
  }
  reply["worker_storage_cleared"] = true;
  co_return json_response(reply);
}

bool header_safe(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

Task<HttpReply> handle_artifact(WnetServiceState& s, const WnetRequest& r, const std::string& id,
                                const std::string& name) {
  const std::string client = co_await authenticate(s, r);
  LocalJob job = co_await find_client_job(s, id, client);
  const ArtifactDescriptor* found = nullptr;
  for (const auto& a : job.artifacts)
    if (a.name == name) {
      found = &a;
      break;
    }
  if (!found) refuse(404, "result artifact not found");
  const std::string path = artifact_path(s.store->data_root, job.id, found->name);
  // Opened once: the writer streams this descriptor, so an acknowledgement
  // that removes the file meanwhile does not break the download.
  int fd = -1, open_error = 0;
  co_await run_blocking([&] {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) open_error = errno;
  });
  if (open_error) refuse(500, os_error_text(open_error));
  auto file = std::make_shared<const OpenFile>(fd);
  if (!header_safe(found->media_type) || !header_safe(found->sha256)) refuse(500, "invalid HTTP header value");
  HttpReply reply;
  reply.status = 200;
  reply.content_type = found->media_type;
  reply.headers = {{"content-length", std::to_string(found->byte_length)},
                   {"x-zorvela-artifact-sha256", found->sha256}};
  reply.file = std::move(file);
  co_return reply;
}

Task<HttpReply> handle_list_clients(WnetServiceState& s, const WnetRequest& r) {
  co_await require_owner(s, r);
  PersistedState snap = co_await snapshot_state(s.store);
  json::Value list = json::Value::array();
  for (const auto& [id, c] : snap.clients) {
    json::Value e = json::Value::object();
    e["id"] = c.id;
    e["is_owner"] = c.is_owner;
    e["last_seen_at_ms"] = static_cast<std::uint64_t>(c.last_seen_at_ms);
    e["name"] = c.name;
    e["paired_at_ms"] = static_cast<std::uint64_t>(c.paired_at_ms);
    e["processed_frames"] = c.processed_frames;
    e["revoked_at_ms"] = c.revoked_at_ms ? json::Value(static_cast<std::uint64_t>(*c.revoked_at_ms)) : json::Value();
    e["source_bytes"] = c.source_bytes;
    e["submitted_jobs"] = c.submitted_jobs;
    list.push_back(e);
  }
  json::Value reply = json::Value::object();
  reply["clients"] = list;
  co_return json_response(reply);
}

Task<HttpReply> handle_revoke_client(WnetServiceState& s, const WnetRequest& r, const std::string& id) {
  co_await require_owner(s, r);
  if (text::trim_unicode(id).empty()) refuse(400, "client id is required");
  bool revoked = false;
  try {
    revoked = co_await revoke_client(s.store, id);
  } catch (const WorkerError& e) {
    refuse(500, short_text(e));
  }
  json::Value reply = json::Value::object();
  reply["client_id"] = id;
  reply["ok"] = true;
  reply["revoked"] = revoked;
  co_return json_response(reply);
}

Task<HttpReply> handle_revoke_session(WnetServiceState& s, const WnetRequest& r) {
  const std::string id = co_await authenticate(s, r);
  try {
    co_await revoke_client(s.store, id);
  } catch (const WorkerError& e) {
    refuse(500, short_text(e));
  }
  json::Value reply = json::Value::object();
  reply["client_id"] = id;
  reply["ok"] = true;
  co_return json_response(reply);
}

Task<HttpReply> handle_rotate(WnetServiceState& s, const WnetRequest& r) {
  co_await require_owner(s, r);
  std::string secret;
  for (int i = 0; i < 2; ++i) {
    std::string u = uuid4();
    u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
    secret += u;
  }
  const std::string code = secret + "." + s.context->certificate_sha256.value_or("");
  const std::filesystem::path identity = std::filesystem::path(s.context->data_root) / "identity";
  const std::string code_path = (identity / "connection-code").string();
  {
    auto g = co_await s.secret_lock.lock();
    std::optional<WorkerError> failed;
    co_await run_blocking([&] {
      auto previous = fs::try_read_file(code_path);
      if (previous && !utf8::valid(*previous)) previous.reset();
      try {
        write_file_atomically(code_path, code + "\n", 0600);
      } catch (const WorkerError& e) {
        failed = e;
        return;
      }
      try {
        write_file_atomically((identity / "pairing-secret").string(), secret + "\n", 0600);
      } catch (const WorkerError& e) {
        failed = e;
        // The next start reads its secret from the code file: it must not name a secret nobody was given.
        if (previous) {
          try {
            write_file_atomically(code_path, *previous, 0600);
          } catch (const WorkerError&) {
          }
        }
      }
    });
    if (failed) refuse(500, short_text(*failed));
    s.connection_secret = secret;
  }
  json::Value reply = json::Value::object();
  reply["connection_code"] = code;
  co_return json_response(reply);
}

// ---- Routing ----

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  for (std::size_t i = 0; i < out.size();) {
    // Must be valid text after decoding.
    unsigned char c = static_cast<unsigned char>(out[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > out.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(out[i + k]) & 0xC0) != 0x80) return std::nullopt;
    i += n;
  }
  return out;
}

HttpReply empty_reply(std::uint16_t status) { return HttpReply{status, "", "", {}, {}}; }
HttpReply text_reply(std::uint16_t status, std::string text) {
  return HttpReply{status, std::string(kTextContentType), std::move(text), {}, {}};
}

}  // namespace

bool task_has_client_path(const json::Value& task) {
  static const char* words[] = {"file", "files", "dir", "dirs", "directory", "directories", "location", "locations"};
  if (task.is_array()) {
    for (const auto& item : task)
      if (task_has_client_path(item)) return true;
    return false;
  }
  if (!task.is_object()) return false;
  for (auto it = task.begin(); it != task.end(); ++it) {
    std::string key;
    const std::string& raw = it.key();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c >= 'A' && c <= 'Z') {
        if (i > 0) key += '_';
        key += static_cast<char>(c - 'A' + 'a');
      } else {
        key += c;
      }
    }
    auto ends = [&](std::string_view suffix) {
      return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends("path") || ends("paths")) return true;
    for (const char* w : words)
      if (key == w || ends(std::string("_") + w)) return true;
    if (task_has_client_path(it.value())) return true;
  }
  return false;
}

namespace {

// Bodies up to this size are read side by side whoever sends them.
constexpr std::size_t kStrangerSmallBody = 64 * 1024;

// The one turn for reading a stranger's large JSON body, given back when it goes.
class StrangerTurn {
 public:
  StrangerTurn() = default;
  StrangerTurn(const StrangerTurn&) = delete;
  StrangerTurn& operator=(const StrangerTurn&) = delete;
  ~StrangerTurn() {
    if (held_) held_->store(false);
  }
  bool take(const std::shared_ptr<std::atomic<bool>>& turn) {
    if (!turn || turn->exchange(true)) return false;
    held_ = turn;
    return true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> held_;
};

}  // namespace

Task<HttpReply> handle_wnet_request(std::shared_ptr<WnetServiceState> state, WnetRequest request) {
  WnetServiceState& s = *state;
  std::string path = request.target.substr(0, request.target.find('?'));
  std::vector<std::string> segs;
  if (path.empty() || path[0] != '/') co_return empty_reply(404);
  std::size_t start = 1;
  while (true) {
    auto slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const std::string& m = request.method;
  std::vector<std::string> params;
  // Each pattern: its segments ("*" for a parameter) and the one method.
  struct Route {
    std::vector<std::string> pattern;
    std::string method;
    int id;
  };
  static const std::vector<Route> routes = {
      {{"v1", "status"}, "GET", 1},
      {{"v1", "pair"}, "POST", 2},
      {{"v1", "connection", "confirm"}, "POST", 3},
      {{"v1", "probe"}, "POST", 4},
      {{"v1", "jobs"}, "POST", 5},
      {{"v1", "jobs", "*"}, "GET", 6},
      {{"v1", "jobs", "*", "segments", "*"}, "PUT", 7},
      {{"v1", "jobs", "*", "commit"}, "POST", 8},
      {{"v1", "jobs", "*", "cancel"}, "POST", 9},
      {{"v1", "jobs", "*", "ack"}, "POST", 10},
      {{"v1", "jobs", "*", "artifacts", "*"}, "GET", 11},
      {{"v1", "clients"}, "GET", 12},
      {{"v1", "clients", "*", "revoke"}, "POST", 13},
      {{"v1", "session", "revoke"}, "POST", 14},
      {{"v1", "pairing-code", "rotate"}, "POST", 15},
  };
  const Route* matched = nullptr;
  bool path_matched = false;
  for (const auto& route : routes) {
    if (route.pattern.size() != segs.size()) continue;
    bool ok = true;
    std::vector<std::string> found;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (route.pattern[i] == "*") {
        if (segs[i].empty()) ok = false;
        else found.push_back(segs[i]);
      } else {
        ok = route.pattern[i] == segs[i];
      }
    }
    if (!ok) continue;
    path_matched = true;
    const bool method_ok = route.method == m || (route.method == "GET" && m == "HEAD");
    if (!method_ok) continue;
    matched = &route;
    params = std::move(found);
    break;
  }
  if (!matched) co_return empty_reply(path_matched ? 405 : 404);
  const bool reads_body = matched->id == 2 || matched->id == 4 || matched->id == 5 || matched->id == 7;
  if (reads_body && request.body_too_long) co_return refuse_body_too_long();
  // A JSON body is read before its credentials are looked at, into a tree
  // many times its size; a stranger's large one waits for no other's.
  StrangerTurn turn;
  const bool reads_json = matched->id == 2 || matched->id == 5;
  if (reads_json && request.body.size() > kStrangerSmallBody &&
      is_json_media_type(header(request, "content-type").value_or("")) &&
      !(request.authenticated && request.authenticated->load())) {
    bool trusted = false;
    if (request.headers.count("authorization")) trusted = co_await credentials_accepted(state, request);
    if (!trusted && !turn.take(s.stranger_reading)) co_return refuse_busy_receiving();
  }
  std::vector<std::string> decoded;
  for (const auto& p : params) {
    auto d = percent_decode(p);
    if (!d) co_return text_reply(400, "Invalid URL: path parameter is not valid UTF-8");
    decoded.push_back(*d);
  }
  try {
    switch (matched->id) {
      case 1: co_return co_await handle_status(s);
      case 2: co_return co_await handle_pair(s, request);
      case 3: co_return co_await handle_confirm(s, request);
      case 4: co_return co_await handle_probe(s, request);
      case 5: co_return co_await handle_create_job(s, request);
      case 6: co_return co_await handle_get_job(s, request, decoded[0]);
      case 7: {
        const std::string& text = decoded[1];
        std::uint64_t v = 0;
        bool ok = !text.empty() && text.size() <= 10;
        for (char c : text) {
          ok = ok && c >= '0' && c <= '9';
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!ok || v > 0xFFFFFFFFull) co_return text_reply(400, "Invalid URL: Cannot parse `" + text + "` to a `u32`");
        co_return co_await handle_put_segment(s, request, decoded[0], static_cast<std::uint32_t>(v));
      }
      case 8: co_return co_await handle_commit(s, request, decoded[0]);
      case 9: co_return co_await handle_cancel(s, request, decoded[0]);
      case 10: co_return co_await handle_ack(s, request, decoded[0]);
      case 11: co_return co_await handle_artifact(s, request, decoded[0], decoded[1]);
      case 12: co_return co_await handle_list_clients(s, request);
      case 13: co_return co_await handle_revoke_client(s, request, decoded[0]);
      case 14: co_return co_await handle_revoke_session(s, request);
      case 15: co_return co_await handle_rotate(s, request);
    }
  } catch (const Refusal& r) {
    co_return r.reply;
  }
  co_return empty_reply(404);
}

}  // namespace zorvela::worker
