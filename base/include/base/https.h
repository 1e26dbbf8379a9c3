#pragma once
// The one HTTPS client of both programs (libcurl): any method, headers, a
// body from memory or streamed from a file with its length, a total time
// limit, HTTPS only (redirects too), redirects only within the first URL's
// origin unless the caller checks the content itself, and trust anchors from a root list built into the program unless
// the caller names its own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvela::https {

enum class ErrorKind {
  build,       // the request could not be made (URL, header value)
  https_only,  // a URL, or a redirect target, that is not https
  connect,     // no connection could be established (TLS included)
  timeout,     // the total time limit ran out
  send,        // sending the request or its body failed
  body,        // receiving the reply body failed
  redirects,   // more redirects than allowed
  other,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, bool before_head = true)
      : std::runtime_error(message), kind_(kind), before_head_(before_head) {}
  ErrorKind kind() const { return kind_; }
  // True when no reply head had arrived.
  bool before_head() const { return before_head_; }

 private:
  ErrorKind kind_;
  bool before_head_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;                          // sent when body_file is empty and the method takes one
  std::string body_file;                     // streamed from this file when set
  std::optional<std::uint64_t> body_length;  // content-length of a streamed body
};

struct ResponseHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  Headers headers;  // names lower-cased, in arrival order
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const;  // first match, case-insensitive; empty when absent
};

struct ClientOptions {
  // Whole request, connection to last body byte; 0: no limit.
  std::int64_t total_timeout_ms = 0;
  int max_redirects = 10;
  // Trust anchors as PEM text; empty: the built-in root list.
  std::string trust_pem;
  // A file of trust anchors (PEM); used instead of trust_pem when set.
  std::string trust_file;
  std::string user_agent;  // empty: no user-agent header
  // A transfer that moves no byte for this many seconds ends (time-out); 0: never.
  long low_speed_seconds = 0;
  // When set (64 lower-case hex digits): the server's leaf certificate must
  // have this SHA-256 over its DER; roots, names and dates are not examined.
  std::string pinned_leaf_sha256;
  // Plain http:// URLs too (the caller decides which hosts may use them).
  bool allow_plain_http = false;
  // Redirects to any host, over http or https, for a download whose bytes the
  // caller verifies itself (a signed digest); send no credentials with it.
  bool redirects_any_origin = false;
  bool accept_any = true;  // "accept: */*"
};

// Copies share the connection pool.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);

  // on_head runs once before the first body byte; exceptions thrown by a
  // callback end the transfer and come out unchanged.
  void send(const Request& request, const std::function<void(const ResponseHead&)>& on_head,
            const std::function<void(std::string_view)>& on_chunk) const;
  // The whole reply in memory.
  Response send(const Request& request) const;

  const ClientOptions& options() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// "Not Found" for 404; "<unknown status code>" for a code without a standard phrase.
std::string reason_phrase(long status);
// "503 Service Unavailable".
std::string status_text(long status);

// The root list compiled into the program (PEM); empty when the build machine had none.
std::string_view builtin_roots();

}  // namespace zorvela::https
