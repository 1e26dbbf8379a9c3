/*
 * Turns a typed worker address and the stored credentials into requests that go only to the paired
 * machine, and turns failures into TrackingError sentences. For a stored worker, wnet_client reads
 * token and pin, normalizes the address, resolves the path against it and sets the headers;
 * nothing is sent until WorkerRequest::send passes the result to send_pinned. Pairing and
 * measurement put the same pieces together themselves. No state is kept between calls.
 */
#include <algorithm>

#include "base/text.h"
#include "credentials/entries.h"
#include "distributed_tracking/network_tracking.h"
#include "internal.h"

namespace zorvela::dtrack {

url::ParsedUrl normalize_worker_address(std::string_view address) {
  std::string text(text::trim_unicode(address));
  if (text.empty()) fail("Worker address is required");
  while (!text.empty() && text.back() == '/') text.pop_back();
  // Input made of slashes alone, such as "///", passes the first check and is empty only now.
  if (text.empty()) fail("Worker address is required");
  // A bare "lab-pc:8443" becomes an https address. Text with its own scheme keeps it, so an http
  // address reaches the test of `plain` and is refused there.
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parsed = url::parse_url(text);
  if (!parsed) fail("Invalid worker address");
  const bool plain = parsed->scheme == "https" && parsed->username.empty() && parsed->password.empty();
  if (plain && parsed->has_host && !parsed->host.empty()) return *parsed;
  if (plain) fail("Worker address requires an IP address or computer name");
  fail("Worker address must contain only an IP address or computer name and port");
}

std::string resolve_reference(const url::ParsedUrl& base, std::string_view reference) {
  url::ParsedUrl out = base;
  out.has_query = out.has_fragment = false;
  out.query.clear();
  out.fragment.clear();
  if (reference.starts_with("/")) {
    out.path = std::string(reference);
  } else {
    // The base path is kept up to its last slash: "/api/" with "v1/status" gives "/api/v1/status",
    // but "/api" gives "/v1/status".
    const auto slash = out.path.rfind('/');
    out.path = (slash == std::string::npos ? std::string("/") : out.path.substr(0, slash + 1)) + std::string(reference);
  }
  return out.serialize();
}

https::Client pinned_worker_client(std::string_view fingerprint, std::chrono::seconds timeout) {
  // The test below accepts lower case only, so the pin is lowered first. pair_wnet_worker has
  // already tested its fingerprint when it calls this, so there the sentence about a stored
  // identity does not arise.
  const std::string pin = text::lower(text::trim_unicode(fingerprint));
  if (!is_lower_sha256_hex(pin)) fail("Stored worker identity is invalid; pair the worker again");
  https::ClientOptions o;
  o.pinned_leaf_sha256 = pin;
  o.total_timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // Redirects are followed as by any client; every hop must show the pinned certificate.
  return https::Client(o);
}

https::Response send_pinned(const https::Client& client, const https::Request& request) {
  return transport([&] { return client.send(request); });
}

WorkerRequest wnet_client(std::string_view method, const std::string& worker_id, std::string_view base_url,
                          std::string_view client_instance_id, std::string_view path) {
  std::string token, pin;
  // Both entries are read anew for each request, so a request built after a new pairing uses the
  // new token and pin.
  store_call([&] {
    token = credentials::read_required(*credentials::wnet_credential_entry(worker_id));
    pin = credentials::read_required(*credentials::wnet_identity_entry(worker_id));
  });
  const url::ParsedUrl base = normalize_worker_address(base_url);
  WorkerRequest out{pinned_worker_client(pin, std::chrono::seconds(120)), {}};
  out.request.method = std::string(method);
  out.request.url = resolve_reference(base, path);
  out.request.headers = bearer_headers(token, client_instance_id);
  return out;
}

void require_safe_name(std::string_view label, std::string_view value) {
  // The size counts bytes. With "/" outside the allowed set and both dot names refused, a value
  // that passes is one plain path component.
  const bool ok = !value.empty() && value.size() <= 128 && value != "." && value != ".." &&
                  std::all_of(value.begin(), value.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
                  });
  if (!ok) fail(std::string(label) + " contains unsafe characters");
}

std::string path_segment(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a signed one above 0x7F would give a negative index into `hex`.
  // "a/b" becomes "a%2Fb"; "v1.2" stays as it is, while ".." becomes "%2E%2E".
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '~' || (c == '.' && value != "." && value != "..");
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

https::Headers bearer_headers(std::string_view token, std::string_view client_instance_id) {
  // White space around a stored token would otherwise end up inside the header value.
  return {{"Authorization", "Bearer " + std::string(text::trim_unicode(token))},
          {std::string(records::kClientIdHeader), std::string(client_instance_id)}};
}

json::Value reply_json(std::string_view body) {
  try {
    return json::loads(body);
  } catch (const std::exception& e) {
    fail(std::string("error decoding response body: ") + e.what());
  }
}

std::string error_member(const json::Value& body, std::string_view fallback) {
  const auto& e = json::member(body, "error");
  return e.is_string() ? e.get<std::string>() : std::string(fallback);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

void store_call(const std::function<void()>& fn) {
  try {
    // Only credential errors are translated; another exception from `fn` passes through unchanged.
    fn();
  } catch (const credentials::CredentialError& e) {
    fail(e.what());
  }
}

std::string transport_text(const https::Error& e) {
  // The client's own text comes first. The test below looks for a word in that text, so the
  // wording of the client's certificate errors matters here.
  std::string text = e.what();
  // Only the pin is examined on a pinned connection, so a refused
  // certificate is always another certificate than the paired one.
  if (e.kind() == https::ErrorKind::connect && text.find("certificate") != std::string::npos)
    text += " (" + std::string(kIdentityChanged) + ")";
  return text;
}

}  // namespace zorvela::dtrack
