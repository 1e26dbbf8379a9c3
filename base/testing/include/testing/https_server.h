#pragma once
// A small scripted HTTPS server for tests: a certificate authority and a leaf
// for localhost and 127.0.0.1 to 127.0.0.32 are made at test time; every request is
// recorded and answered by the test's handler. Never shipped.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zorvela::testing {

struct TestCertificates {
  std::string ca_pem;
  std::string leaf_cert_pem;
  std::string leaf_key_pem;
};
// One set per process (made on first use).
const TestCertificates& test_certificates();
// SHA-256 over the leaf's DER, as a pinning client expects it.
std::string test_leaf_sha256();

struct ServedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const;  // empty when absent
  bool has_header(const std::string& name) const;
};

struct ServedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};             // before the reply goes out
  bool close = false;                             // drop the connection without a reply
  std::chrono::milliseconds stall_after_head{0};  // head sent, then silence before the body
  bool chunked = false;                           // the body in chunks, no announced length
};

class HttpsServer {
 public:
  using Handler = std::function<ServedReply(const ServedRequest&)>;
  explicit HttpsServer(Handler handler);
  // On a given loopback address and port (0: any free port); throws when it cannot bind.
  // plain_http: the same server without TLS (for clients that may use HTTP locally).
  HttpsServer(Handler handler, const std::string& address, int port, bool plain_http = false);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  std::string base_url() const;  // "https://<address>:<port>"
  const std::string& ca_pem() const;
  std::vector<ServedRequest> requests() const;
  std::size_t request_count() const;
  void set_handler(Handler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Handy replies.
ServedReply json_reply(int status, std::string body);

}  // namespace zorvela::testing
