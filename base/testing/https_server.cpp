/*
 * Runs a blocking HTTP or HTTPS server on threads of its own and mints the certificates it
 * presents. One thread accepts, and each connection gets another that reads a request, records it,
 * asks the handler and writes the reply, until either side ends the connection. The mutex guards
 * the handler, the recorded requests, the connection threads and their descriptors. Shutdown
 * relies on a fixed order: raise the stop flag, wake and join the accepting thread, then wake and
 * join the connections.
 */
#include "testing/https_server.h"
#include "base/text.h"

#include <sys/socket.h>

#include <list>
#include <stdexcept>
#include <thread>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zorvela::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("cannot make a test key");
  return key;
}

// The context gives OpenSSL both certificates, because the key identifier values "hash" and
// "keyid" are worked out from them and not from the text. X509_add_ext stores a copy, so the
// extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the result is a self-signed authority, otherwise a server leaf signed by
// issuer_key. The caller owns the returned certificate.
X509* new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starting an hour in the past tolerates a client clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (!issuer) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's "keyid" below is copied from this identifier, so the authority must carry it
    // before a leaf is made.
    add_ext(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
    std::string names = "DNS:localhost";
    for (int i = 1; i <= 32; ++i) names += ",IP:127.0.0." + std::to_string(i);
    add_ext(cert, signer, NID_subject_alt_name, names.c_str());
    add_ext(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");
  return cert;
}

std::string pem_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the bytes are copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

const TestCertificates& test_certificates() {
  // A function-local static is initialised once even when several threads arrive together, so
  // servers and clients in one process share the same authority.
  static const TestCertificates certs = [] {
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_cert(ca_key, "test authority", nullptr, nullptr, 1);
    EVP_PKEY* leaf_key = new_key();
    X509* leaf = new_cert(leaf_key, "127.0.0.1", ca, ca_key, 2);
    TestCertificates out{pem_cert(ca), pem_cert(leaf), pem_key(leaf_key)};
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
    return out;
  }();
  return certs;
}

std::string test_leaf_sha256() {
  const std::string& pem = test_certificates().leaf_cert_pem;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char md[32];
  unsigned int n = 0;
  X509_digest(leaf, EVP_sha256(), md, &n);
  X509_free(leaf);
  static const char* hex = "0123456789abcdef";
  std::string pin;
  // Two lower-case digits per byte, high half first: 0xA7 becomes "a7", and the 32 bytes give 64
  // characters.
  for (unsigned int i = 0; i < n; ++i) {
    pin += hex[md[i] >> 4];
    pin += hex[md[i] & 15];
  }
  return pin;
}

// Stored names are already lower case, so only the wanted one is converted. With duplicates the
// first value wins; has_header tells an absent header from an empty one.
std::string ServedRequest::header(const std::string& name) const {
  const std::string wanted = text::lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return {};
}

bool ServedRequest::has_header(const std::string& name) const {
  const std::string wanted = text::lower(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return true;
  return false;
}

ServedReply json_reply(int status, std::string body) {
  ServedReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

struct HttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  mutable std::mutex mu;
  Handler handler;
  std::vector<ServedRequest> seen;
  std::list<std::thread> connections;
  std::vector<int> fds;
  std::atomic<bool> stopping{false};
  int port = 0;
  std::string address;
  bool plain = false;

  // Requests and replies on one connection until it closes.
  template <class Stream>
  void exchange(Stream& stream) {
    // Kept across requests, since a read may take in bytes of the next request; a buffer made
    // inside the loop would lose them.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Raises Beast's default request limit of 1 MiB to 512 MiB, so that tests can upload large
      // bodies.
      parser.body_limit(512ull * 1024 * 1024);
      // Throws when the client closes or the socket is shut down; serve catches that, and it is a
      // normal way out of this loop.
      http::read(stream, buffer, parser);
      auto& req = parser.get();
      ServedRequest served;
      served.method = std::string(req.method_string());
      served.target = std::string(req.target());
      for (const auto& field : req)
        served.headers.emplace_back(text::lower(std::string(field.name_string())), std::string(field.value()));
      served.body = std::move(req.body());
      Handler h;
      {
        // The request is recorded before the handler runs, so it counts even if no reply follows.
        // The handler is copied and called outside the lock, so it may itself call requests() or
        // set_handler(), and slow replies don't hold up other connections.
        std::lock_guard l(mu);
        seen.push_back(served);
        h = handler;
      }
      ServedReply reply;
      if (h) reply = h(served);
      else reply.status = 404;
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.close) break;
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      if (reply.chunked) res.chunked(true);
      else res.prepare_payload();
      if (reply.stall_after_head.count() > 0) {
        // The serializer remembers what it has sent, so the second write continues with the body
        // instead of repeating the head.
        http::response_serializer<http::string_body> sr{res};
        http::write_header(stream, sr);
        std::this_thread::sleep_for(reply.stall_after_head);
        http::write(stream, sr);
      } else {
        http::write(stream, res);
      }
      if (!req.keep_alive()) break;
    }
  }

  void serve(tcp::socket socket) {
    // Read before the socket is moved into a stream, as the moved-from socket no longer has it.
    const int fd = socket.native_handle();
    {
      std::lock_guard l(mu);
      // Checked under the same lock the destructor takes to walk fds: a connection is either
      // listed in time to be shut down or sees the flag and leaves.
      if (stopping) return;
      fds.push_back(fd);
    }
    try {
      if (plain) {
        beast::tcp_stream stream(std::move(socket));
        exchange(stream);
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      } else {
        beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
        stream.handshake(asio::ssl::stream_base::server);
        exchange(stream);
        beast::error_code ec;
        stream.shutdown(ec);
      }
    } catch (...) {
      // The client went away or the server is stopping.
    }
    std::lock_guard l(mu);
    std::erase(fds, fd);
  }

  void accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (stopping || ec) {
        if (stopping) return;
        continue;
      }
      std::lock_guard l(mu);
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
};

HttpsServer::HttpsServer(Handler handler) : HttpsServer(std::move(handler), "127.0.0.1", 0) {}

HttpsServer::HttpsServer(Handler handler, const std::string& address, int port, bool plain_http)
    : impl_(std::make_unique<Impl>()) {
  impl_->plain = plain_http;
  const auto& certs = test_certificates();
  impl_->handler = std::move(handler);
  impl_->tls.use_certificate_chain(asio::buffer(certs.leaf_cert_pem));
  impl_->tls.use_private_key(asio::buffer(certs.leaf_key_pem), asio::ssl::context::pem);
  impl_->address = address;
  // Port 0 lets the system choose a free port, which is read back from local_endpoint below.
  tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Started last, because the new thread uses the acceptor, the TLS context and plain without a
  // lock.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

HttpsServer::~HttpsServer() {
  // Set before the shutdown, so that the accept call it wakes finds the flag and returns instead
  // of trying again.
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended, no connection can be added to the list taken below.
  impl_->accept_thread.join();
  std::list<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    // Taken out so that the joins run without the lock: serve needs it to remove its descriptor,
    // and joining while holding it would deadlock. A handler or delay still running is waited for.
    threads.swap(impl_->connections);
  }
  for (auto& t : threads) t.join();
}

int HttpsServer::port() const { return impl_->port; }
std::string HttpsServer::base_url() const {
  return std::string(impl_->plain ? "http://" : "https://") + impl_->address + ":" + std::to_string(impl_->port);
}
const std::string& HttpsServer::ca_pem() const { return test_certificates().ca_pem; }

// Returns a copy, so the caller can inspect it while connections go on recording.
std::vector<ServedRequest> HttpsServer::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard l(impl_->mu);
  return impl_->seen.size();
}

// Applies from the next request that copies the handler; one already being answered keeps the old
// handler.
void HttpsServer::set_handler(Handler handler) {
  std::lock_guard l(impl_->mu);
  impl_->handler = std::move(handler);
}

}  // namespace zorvela::testing
