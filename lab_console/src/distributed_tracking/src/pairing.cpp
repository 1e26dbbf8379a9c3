/*
 * Pairs this installation with a worker from its connection code, and measures the link to a
 * worker already paired. The code carries a secret and a certificate fingerprint: the fingerprint
 * pins the TLS connection, and the secret opens the worker's sealed reply and checks the proof
 * inside it. Token and pin are stored only after all of that agrees, under the worker's instance
 * id, which is also returned. The measurement reads both back under that id, checks the worker's
 * contract, then times the upload of a fixed payload that the worker must echo as size and digest.
 */
#include <openssl/crypto.h>

#include <chrono>

#include "base/digest.h"
#include "base/pairing.h"
#include "base/text.h"
#include "base/utf8.h"
#include "credentials/entries.h"
#include "distributed_tracking/network_tracking.h"
#include "internal.h"

namespace zorvela::dtrack {

namespace {

constexpr const char* kContract = "zorvela-fish-tracking-worker-v1";
constexpr const char* kBadCode = "The worker connection code is incomplete or invalid";
constexpr const char* kBadResponse = "Worker returned an invalid protected pairing response";
constexpr const char* kNotAuthenticated = "The connection code did not authenticate this worker";
constexpr const char* kBadCredentials = "Worker returned invalid protected pairing credentials";

// Counts code points, so a two-byte "é" counts once. A byte that is not valid UTF-8 counts as one
// character, and the extra step past it keeps the loop moving.
std::size_t characters(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    if (!utf8::next(s, i)) ++i;
    ++n;
  }
  return n;
}

// Wipes the pairing key on every way out.
struct KeyWipe {
  std::string& key;
  ~KeyWipe() {
    // OPENSSL_cleanse is used because an ordinary memset on memory about to be freed may be
    // optimized away.
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
};

// These values are only claims until pair_wnet_worker has recomputed pairing_proof from them.
struct Credentials {
  std::string worker_instance_id, certificate_sha256, client_instance_id, access_token, pairing_proof;
  bool is_owner = false;
};

Credentials parse_credentials(std::string_view plaintext) {
  json::Value v;
  try {
    json::ReadOptions o;
    // With duplicates refused, each name has exactly one value, and the proof is checked against
    // that one.
    o.reject_duplicate_keys = true;
    o.allow_non_finite = false;
    v = json::loads(plaintext, o);
  } catch (const std::exception&) {
    fail(kBadResponse);
  }
  if (!v.is_object()) fail(kBadResponse);
  // A missing member or one of another type fails the whole reply. An empty text passes here; the
  // length checks in pair_wnet_worker come later.
  auto text = [&](const char* key) {
    const auto& m = json::member(v, key);
    if (!m.is_string()) fail(kBadResponse);
    return m.get<std::string>();
  };
  Credentials c;
  c.worker_instance_id = text("worker_instance_id");
  c.certificate_sha256 = text("certificate_sha256");
  c.client_instance_id = text("client_instance_id");
  c.access_token = text("access_token");
  c.pairing_proof = text("pairing_proof");
  const auto& owner = json::member(v, "is_owner");
  if (!owner.is_boolean()) fail(kBadResponse);
  c.is_owner = owner.get<bool>();
  return c;
}

// The token this installation already holds for the worker at that address,
// which the worker asks for before it re-pairs an active client.
std::optional<std::string> held_token(const https::Client& client, const url::ParsedUrl& base) {
  https::Request status;
  status.url = resolve_reference(base, "v1/status");
  // The status request carries no token, as the worker's id is not known yet. A transport failure
  // or a refused certificate throws and ends the pairing; an unusable answer only means that no
  // token is offered.
  const https::Response r = send_pinned(client, status);
  if (!is_2xx(r.status)) return std::nullopt;
  json::Value body;
  try {
    body = json::loads(r.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto& id = json::member(body, "instance_id");
  // A blank id or "unknown" does not identify a worker, so no entry is looked up under it.
  if (!id.is_string() || text::is_unicode_blank(id.get<std::string>()) || id.get<std::string>() == "unknown")
    return std::nullopt;
  try {
    return credentials::wnet_credential_entry(id.get<std::string>())->lookup();
  } catch (const credentials::CredentialError&) {
    return std::nullopt;
  }
}

void store_pairing(const Credentials& c) {
  store_call([&] {
    auto token = credentials::wnet_credential_entry(c.worker_instance_id);
    auto identity = credentials::wnet_identity_entry(c.worker_instance_id);
    std::optional<std::string> kept;
    try {
      // The old pin is read for the rollback below. If it cannot be read it counts as absent, and
      // a rollback then removes the entry.
      kept = identity->lookup();
    } catch (const credentials::CredentialError&) {
    }
    // The pin is written before the token. If the token write fails, the pin goes back to its
    // former value, so that a new pin is not left beside an old token.
    identity->write(c.certificate_sha256);
    try {
      token->write(c.access_token);
    } catch (const credentials::CredentialError&) {
      try {
        if (kept) identity->write(*kept);
        else identity->remove();
      } catch (const credentials::CredentialError&) {
      }
      // Rethrows the token's error, not one from the rollback; store_call turns it into the
      // sentence.
      throw;
    }
  });
}

}  // namespace

json::Value pair_wnet_worker(const WnetPairRequest& request) {
  const std::string code(text::trim_unicode(request.pairingPhrase));
  // The last dot separates the two parts, so the secret may contain dots itself:
  // "ab.cd.<fingerprint>" gives the secret "ab.cd".
  const auto dot = code.rfind('.');
  if (dot == std::string::npos) fail(kBadCode);
  const std::string secret = code.substr(0, dot);
  const std::string fingerprint = text::lower(code.substr(dot + 1));
  // The secret needs 12 characters, not bytes. Code and address are both checked before the first
  // request goes out.
  if (characters(secret) < 12 || !is_lower_sha256_hex(fingerprint)) fail(kBadCode);

  const url::ParsedUrl base = normalize_worker_address(request.baseUrl);
  const std::string pair_url = resolve_reference(base, "v1/pair");
  const https::Client client = pinned_worker_client(fingerprint, std::chrono::seconds(20));

  https::Request pair;
  pair.method = "POST";
  pair.url = pair_url;
  // This assignment replaces the whole header list, so it must come before Content-Type is added.
  if (auto token = held_token(client, base)) pair.headers = bearer_headers(*token, request.clientInstanceId);
  pair.headers.emplace_back("Content-Type", "application/json");
  json::Value body = json::Value::object();
  body["client_instance_id"] = request.clientInstanceId;
  body["client_name"] = request.clientName;
  // Only the secret part is sent, not the whole code.
  body["pairing_phrase"] = secret;
  pair.body = json::dumps(body, json::compact(false));
  const https::Response reply = send_pinned(client, pair);
  // Decoded before the status is looked at, because a refusal carries its reason in the "error"
  // member. A refusal whose body is not JSON is therefore reported as a decoding failure.
  const json::Value answer = reply_json(reply.body);
  if (!is_2xx(reply.status)) fail(error_member(answer, "Worker pairing failed"));

  const auto& payload_member = json::member(answer, "pairing_payload");
  const std::string payload = payload_member.is_string() ? payload_member.get<std::string>() : "";
  std::string sealed;
  try {
    sealed = base64_decode(payload);
  } catch (const std::exception&) {
    fail(kBadResponse);
  }
  // The decoded bytes serve only this check; pairing::open gets the encoded text. "-" and "_"
  // belong to the URL-safe base64 alphabet, which is not accepted here.
  if (sealed.size() <= 12 || payload.find_first_of("-_") != std::string::npos) fail(kBadResponse);

  Credentials c;
  {
    std::string key = pairing::derive_key(secret);
    // Declared after `key`, so it is destroyed first and wipes the bytes while the string still
    // exists. The block ends the key's life before anything is stored or sent.
    KeyWipe wipe{key};
    std::string plaintext;
    try {
      plaintext = pairing::open(key, payload);
    } catch (const std::exception&) {
      // A payload that does not open under the key derived from the secret is reported as a code
      // that does not belong to this worker.
      fail(kNotAuthenticated);
    }
    c = parse_credentials(plaintext);
    // The proof covers both ids, the fingerprint, the token and the owner flag, so a change to one
    // of them no longer matches.
    const std::string expected = pairing::proof(key, c.worker_instance_id, c.certificate_sha256, c.client_instance_id,
                                                c.access_token, c.is_owner);
    if (expected != c.pairing_proof) fail(kNotAuthenticated);
  }
  // The reply must name the client id that was sent and the certificate this connection is pinned
  // to. A mismatch stops here, before the credential store is touched.
  if (c.access_token.size() < 32 || c.certificate_sha256.size() != 64 ||
      c.client_instance_id != request.clientInstanceId || c.certificate_sha256 != fingerprint)
    fail(kBadCredentials);

  // Stored before the confirmation, so the worker is told of the arrival only when the credentials
  // are really held.
  store_pairing(c);

  // The confirmation only tells the worker the credentials arrived; its
  // outcome does not change the pairing.
  const https::Client confirm_client = pinned_worker_client(c.certificate_sha256, std::chrono::seconds(20));
  https::Request confirm;
  confirm.method = "POST";
  confirm.url = resolve_reference(base, "v1/connection/confirm");
  // Uses the newly issued token, not the one held_token may have found.
  confirm.headers = bearer_headers(c.access_token, c.client_instance_id);
  try {
    confirm_client.send(confirm);
  } catch (const std::exception&) {
  }

  // Trailing slashes are dropped, as normalize_worker_address does with typed input.
  std::string base_text = base.serialize();
  while (!base_text.empty() && base_text.back() == '/') base_text.pop_back();
  // The access token is not part of the result; later calls read it from the credential store by
  // workerInstanceId.
  json::Value out = json::Value::object();
  out["workerInstanceId"] = c.worker_instance_id;
  out["clientInstanceId"] = c.client_instance_id;
  out["baseUrl"] = base_text;
  out["certificateSha256"] = c.certificate_sha256;
  out["isOwner"] = c.is_owner;
  return out;
}

std::string probe_payload() {
  std::string out(1048576, '\0');
  // The bytes start 17, 48, 79; at i = 8 the sum 265 wraps to 14. All values stay below 251 and so
  // fit in one byte.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((31 * i + 17) % 251);
  return out;
}

json::Value link_measurement_json(std::chrono::nanoseconds elapsed, std::uint64_t probe_bytes,
                                  const json::Value& status, const json::Value& probe) {
  // Negative when the probe's head callback did not run, because `stop` then still holds its
  // default.
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  auto count = [&](const char* key) -> std::uint64_t {
    const auto& m = json::member(status, key);
    // A missing, negative or fractional count is reported as 0 instead of failing the measurement.
    return is_count(m) ? m.get<std::uint64_t>() : 0;
  };
  json::Value out = json::Value::object();
  // Whole milliseconds, cut off rather than rounded: 1.9 ms gives 1.
  out["roundTripMs"] =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // 1048576 bytes in 0.08 s are 8388608 bits, or 104.8576 Mbps. The floor of 1 ms prevents a
  // division by zero and caps the figure for this probe at 8388.608.
  out["uploadMbps"] = static_cast<double>(probe_bytes) * 8.0 / std::max(seconds, 0.001) / 1000000.0;
  out["probeBytes"] = probe_bytes;
  out["runningJobs"] = count("running_jobs");
  out["queuedJobs"] = count("queued_jobs");
  const auto& owner = json::member(probe, "is_owner");
  out["isOwner"] = owner.is_boolean() && owner.get<bool>();
  return out;
}

json::Value measure_wnet_worker(const std::string& worker_id, std::string_view base_url,
                                std::string_view client_instance_id) {
  std::string token, pin;
  store_call([&] {
    token = credentials::read_required(*credentials::wnet_credential_entry(worker_id));
    pin = credentials::read_required(*credentials::wnet_identity_entry(worker_id));
  });
  const url::ParsedUrl base = normalize_worker_address(base_url);
  const std::string status_url = resolve_reference(base, "v1/status");
  const std::string probe_url = resolve_reference(base, "v1/probe");
  https::Request probe;
  probe.method = "POST";
  probe.url = probe_url;
  probe.headers = bearer_headers(token, client_instance_id);
  probe.headers.emplace_back("Content-Type", "application/octet-stream");
  // Payload and digest are prepared before the clock starts, so their cost stays out of the
  // interval.
  probe.body = probe_payload();
  const std::string digest = sha256_hex(probe.body);

  // The interval covers building the client, the status exchange and the probe up to its response
  // head.
  const auto start = std::chrono::steady_clock::now();
  // One client serves both requests, with a limit of 30 s where wnet_client sets 120 s.
  const https::Client client = pinned_worker_client(pin, std::chrono::seconds(30));
  https::Request status;
  status.url = status_url;
  const https::Response s = send_pinned(client, status);
  if (!is_2xx(s.status)) fail("Network worker status returned " + https::status_text(s.status));
  const json::Value status_body = reply_json(s.body);
  const auto& contract = json::member(status_body, "contract");
  // An incompatible worker is turned away before the 1 MiB payload is sent to it.
  if (!contract.is_string() || contract.get<std::string>() != kContract)
    fail("Network worker returned an incompatible contract");

  std::chrono::steady_clock::time_point stop{};
  long probe_status = 0;
  std::string probe_body;
  transport([&] {
    client.send(
        probe,
        [&](const https::ResponseHead& head) {
          // Taken at the response head, so reading and decoding the reply body do not count.
          stop = std::chrono::steady_clock::now();
          probe_status = head.status;
        },
        [&](std::string_view chunk) { probe_body.append(chunk); });
    return 0;
  });
  const json::Value answer = reply_json(probe_body);
  if (!is_2xx(probe_status)) fail("Network worker probe returned " + https::status_text(probe_status));
  const auto& bytes = json::member(answer, "bytes");
  const auto& sha = json::member(answer, "sha256");
  // The worker must report the exact size and SHA-256 of what was sent; otherwise the timing would
  // describe a different transfer.
  if (!is_count(bytes) || bytes.get<std::uint64_t>() != probe.body.size() || !sha.is_string() ||
      sha.get<std::string>() != digest)
    fail("Network worker probe response failed integrity verification");
  return link_measurement_json(stop - start, bytes.get<std::uint64_t>(), status_body, answer);
}

}  // namespace zorvela::dtrack
