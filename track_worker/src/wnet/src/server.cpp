#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/digest.h"
#include "base/process.h"
#include "base/text.h"
#include "worker/context.h"
#include "worker/error.h"
#include "worker/http2.h"
#include "worker/logging.h"
#include "worker/wnet.h"

namespace zorvela::worker {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string read_identity_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WorkerError("failed to open file `" + path + "`", {os_error_text(errno ? errno : ENOENT)});
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw error_from_io_text(file_read_error_text(path, errno ? errno : EIO));
  return text;
}

// The TLS identity: every certificate block in order, exactly one private key.
std::shared_ptr<ssl::context> tls_context(const WorkerContext& c) {
  const std::string cert_text = read_identity_file(*c.tls_cert);
  const std::string key_text = read_identity_file(*c.tls_key);
  std::string chain;
  for (const auto& b : read_pem_blocks(cert_text))
    if (b.label == "CERTIFICATE")
      chain += "-----BEGIN CERTIFICATE-----\n" + base64_encode(b.der) + "\n-----END CERTIFICATE-----\n";
  std::vector<PemBlock> keys;
  for (const auto& b : read_pem_blocks(key_text))
    if (b.label == "PRIVATE KEY" || b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY") keys.push_back(b);
  if (keys.size() != 1) throw error_from_message("private key format not supported");
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(chain), ec);
  if (ec) throw error_from_message("worker certificate is not usable: " + ec.message());
  const auto format = keys[0].label == "PRIVATE KEY" ? ssl::context::asn1 : ssl::context::asn1;
  if (keys[0].label == "RSA PRIVATE KEY") ctx->use_rsa_private_key(asio::buffer(keys[0].der), format, ec);
  else ctx->use_private_key(asio::buffer(keys[0].der), format, ec);
  if (ec) throw error_from_message("unknown or invalid key format");
  // ALPN: "h2" when the client offers it, else "http/1.1".
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
        static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, ours, sizeof ours, in, inlen) ==
            OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_OK;
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return ctx;
}

using Stream = beast::ssl_stream<beast::tcp_stream>;

Task<void> write_reply(Stream& stream, const HttpReply& reply, bool head, unsigned version, bool keep_alive) {
  if (!reply.file.empty() && !head) {
    http::response<http::file_body> res{static_cast<http::status>(reply.status), version};
    beast::error_code ec;
    res.body().open(reply.file.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      http::response<http::string_body> err{http::status::internal_server_error, version};
      err.set(http::field::content_type, std::string(kTextContentType));
      err.body() = ec.message();
      err.prepare_payload();
      err.keep_alive(keep_alive);
      co_await http::async_write(stream, err, asio::use_awaitable);
      co_return;
    }
    res.set(http::field::content_type, reply.content_type);
    for (const auto& [k, v] : reply.headers)
      if (k != "content-length") res.set(k, v);
    res.prepare_payload();
    res.keep_alive(keep_alive);
    co_await http::async_write(stream, res, asio::use_awaitable);
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (const auto& [k, v] : reply.headers)
    if (k != "content-length") res.set(k, v);
  res.body() = reply.body;
  res.prepare_payload();
  if (head) {
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  res.keep_alive(keep_alive);
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    sr.split(true);
    co_await http::async_write_header(stream, sr, asio::use_awaitable);
    co_return;
  }
  co_await http::async_write(stream, res, asio::use_awaitable);
}

// The answer to a request head the parser refused, before the connection closes.
HttpReply refuse_request_head(const beast::error_code& ec) {
  HttpReply reply;
  reply.content_type = std::string(kTextContentType);
  if (ec == http::error::header_limit) {
    reply.status = 431;
    reply.body = "Request header fields too large";
  } else {
    reply.status = 400;
    reply.body =
        ec == http::error::bad_content_length ? "Invalid Content-Length" : "Malformed request: " + ec.message();
  }
  return reply;
}

// A head refused for its form, as opposed to a connection that broke or went quiet.
bool is_malformed_head(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::header_limit).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Task<void> serve_connection(std::shared_ptr<WnetServiceState> state, std::shared_ptr<ssl::context> tls,
                            tcp::socket socket, std::shared_ptr<WnetConnections::Entry> entry) {
  Stream stream(beast::tcp_stream(std::move(socket)), *tls);
  // Declared after the stream, so the table forgets this connection before
  // its socket closes.
  struct Leave {
    WnetServiceState& s;
    std::shared_ptr<WnetConnections::Entry> e;
    ~Leave() { s.connections->leave(e); }
  } leave{*state, entry};
  try {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(15));
    co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
    beast::flat_buffer buffer;
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    SSL_get0_alpn_selected(stream.native_handle(), &protocol, &protocol_length);
    if (protocol_length == 2 && protocol[0] == 'h' && protocol[1] == '2') {
      co_await serve_http2(stream, state, buffer, entry);
      co_return;
    }
    const WnetConnectionLimits& limits = state->limits;
    while (true) {
      beast::get_lowest_layer(stream).expires_after(limits.receive_deadline);
      http::request_parser<http::string_body> parser;
      // Judged below: a declared length over the limit must still get its
      // reply. (No limit at all would compare wrongly in this Beast.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(64 * 1024);
      beast::error_code ec;
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec && is_malformed_head(ec)) {
        // Too large a head (431), or a Content-Length given twice over or
        // negative (400): answered, then the connection closes. What the
        // client still sends is read and dropped until it goes quiet, so
        // the close does not reset the connection under the refusal.
        beast::get_lowest_layer(stream).expires_after(limits.drain_deadline);
        co_await write_reply(stream, refuse_request_head(ec), false, 11, false);
        const auto until = std::chrono::steady_clock::now() + limits.drain_deadline;
        static thread_local char sink[65536];
        for (std::uint64_t dropped = 0; dropped < limits.drain_bytes && std::chrono::steady_clock::now() < until;) {
          beast::get_lowest_layer(stream).expires_after(std::min<std::chrono::steady_clock::duration>(
              std::chrono::milliseconds(250), until - std::chrono::steady_clock::now()));
          const std::size_t n =
              co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          dropped += n;
        }
        break;
      }
      if (ec) break;
      entry->busy = true;
      WnetRequest request;
      request.authenticated = entry->authenticated;
      {
        auto& head_msg = parser.get();
        request.method = std::string(head_msg.method_string());
        request.target = std::string(head_msg.target());
        for (const auto& f : head_msg)
          request.headers.emplace(text::lower(std::string(f.name_string())), std::string(f.value()));
      }
      const unsigned version = parser.get().version();
      const bool keep_alive = parser.get().keep_alive();
      const bool head = request.method == "HEAD";
      // The length is judged before anything else, so a body over the limit is
      // refused before authentication, and at once: nothing of it is awaited.
      std::optional<HttpReply> refusal;
      const auto length = parser.content_length();
      if (length && *length > kRequestBodyLimit) {
        request.body_too_long = true;
        refusal = co_await handle_wnet_request(state, std::move(request));
      }
      // A body on a connection that never authenticated comes out of the
      // budget all strangers share, unless the request's own credentials
      // hold; past the budget it is refused before any of it is read.
      BodyCharge charge(state->unauthenticated_bodies);
      const bool has_body = length ? *length > 0 : parser.chunked();
      if (!refusal && has_body && !entry->authenticated->load()) {
        bool trusted = false;
        if (request.headers.count("authorization")) trusted = co_await credentials_accepted(state, request);
        if (!trusted && !charge.take(length ? *length : kRequestBodyLimit)) refusal = refuse_busy_receiving();
      }
      if (refusal) {
        beast::get_lowest_layer(stream).expires_after(limits.drain_deadline);
        co_await write_reply(stream, *refusal, head, version, false);
        // A bounded drain, so that a client still sending reads the refusal
        // before the connection goes.
        http::request_parser<http::buffer_body> drain{std::move(parser)};
        drain.body_limit(std::numeric_limits<std::uint64_t>::max());
        static thread_local char sink[65536];
        std::uint64_t dropped = 0;
        while (!drain.is_done() && dropped < limits.drain_bytes) {
          drain.get().body().data = sink;
          drain.get().body().size = sizeof sink;
          co_await http::async_read_some(stream, buffer, drain, asio::redirect_error(asio::use_awaitable, ec));
          dropped += sizeof sink - drain.get().body().size;
          if (ec == http::error::need_buffer) ec = {};
          if (ec) break;
        }
        break;
      }
      parser.body_limit(kRequestBodyLimit);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // A body that missed its deadline is cut: the connection is already closed.
      if (ec == beast::error::timeout) break;
      const bool too_long = ec == http::error::body_limit;
      const bool broken = ec && !too_long;
      if (!ec) request.body = std::move(parser.get().body());
      request.body_too_long = too_long;
      HttpReply reply;
      if (broken) reply = refuse_unreadable_body(ec.message());
      else reply = co_await handle_wnet_request(state, std::move(request));
      const bool keep = keep_alive && !too_long && !broken;
      co_await write_reply(stream, reply, head, version, keep);
      entry->busy = false;
      if (!keep) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
  } catch (const std::exception&) {
    // A broken connection ends that connection only.
  }
}

}  // namespace

WnetConnectionLimits wnet_connection_limits_from_environment() {
  WnetConnectionLimits limits;
  auto millis = [](const char* name, std::chrono::milliseconds& out) {
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (errno == 0 && *end == '\0' && n > 0) out = std::chrono::milliseconds(n);
  };
  millis("ZORVELA_WNET_RECEIVE_DEADLINE_MS", limits.receive_deadline);
  millis("ZORVELA_WNET_DRAIN_DEADLINE_MS", limits.drain_deadline);
  if (const char* v = std::getenv("ZORVELA_WNET_UNAUTHENTICATED_BODY_BYTES"); v && *v) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (errno == 0 && *end == '\0' && v[0] != '-') limits.unauthenticated_body_bytes = n;
  }
  if (const char* v = std::getenv("ZORVELA_WNET_MAX_CONNECTIONS"); v && *v) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (errno == 0 && *end == '\0' && n > 0) limits.max_connections = static_cast<std::size_t>(n);
  }
  if (limits.max_connections == 0) {
    // What the descriptor limit leaves after the worker's own files, job
    // processes and logs.
    rlimit files{};
    const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    const rlim_t usable = soft == RLIM_INFINITY ? 65536 : soft;
    limits.max_connections =
        static_cast<std::size_t>(std::clamp<rlim_t>(usable > 128 ? usable - 64 : usable / 2, 8, 65536));
  }
  return limits;
}

std::shared_ptr<WnetConnections::Entry> WnetConnections::admit(int fd) {
  std::lock_guard lock(mutex_);
  if (open_.size() >= cap_ && !drop_one_locked()) return nullptr;
  auto entry = std::make_shared<Entry>();
  entry->fd = fd;
  open_.emplace(next_++, entry);
  return entry;
}

void WnetConnections::leave(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  std::erase_if(open_, [&](const auto& kv) { return kv.second == entry; });
}

bool WnetConnections::drop_one() {
  std::lock_guard lock(mutex_);
  return drop_one_locked();
}

bool WnetConnections::drop_one_locked() {
  auto victim = open_.end();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second->authenticated->load()) continue;
    if (!it->second->busy.load()) {
      victim = it;
      break;
    }
    if (victim == open_.end()) victim = it;
  }
  if (victim == open_.end()) return false;
  // Shut down, not closed: the descriptor stays its connection's until that
  // connection leaves (under this lock), so no other socket is hit; its
  // pending reads end and it closes itself.
  ::shutdown(victim->second->fd, SHUT_RDWR);
  open_.erase(victim);
  return true;
}

std::size_t WnetConnections::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

Task<void> run_wnet_server(std::shared_ptr<const WorkerContext> context, std::shared_ptr<JobStore> store) {
  auto state = std::make_shared<WnetServiceState>();
  state->limits = wnet_connection_limits_from_environment();
  state->context = context;
  state->store = store;
  state->connection_secret = context->pairing_phrase.value_or("");
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_job_scheduler(context, store), asio::detached);
  log_event(LogLevel::Info, "wnet", "wnet worker ready",
            {{"listen", context->listen.text()}, {"instance", context->instance_id.value_or("")}});
  std::shared_ptr<ssl::context> tls = tls_context(*context);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(context->listen.ip, ec);
  if (ec) throw error_from_io(EINVAL);
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(address, context->listen.port);
  acceptor.open(endpoint.protocol(), ec);
  // Job scripts spawned while the worker runs must not hold its port.
  if (!ec) proc::keep_from_children(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw error_from_io(ec.value());
  state->connections = std::make_shared<WnetConnections>(state->limits.max_connections);
  state->unauthenticated_bodies = std::make_shared<BodyBudget>(state->limits.unauthenticated_body_bytes);
  asio::steady_timer pause(executor);
  while (true) {
    // Each connection lives on a strand of its own: an HTTP/2 session is
    // touched by its reader and by the handlers of its streams.
    tcp::socket socket(asio::make_strand(executor));
    boost::system::error_code accept_error;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, accept_error));
    if (accept_error) {
      // Out of descriptors: make room and try again; the listener itself and
      // the connections held stay. Other failures concern one connection.
      const int code = accept_error.value();
      const bool out_of_files = code == EMFILE || code == ENFILE;
      if (out_of_files) state->connections->drop_one();
      if (out_of_files || (code != ECONNABORTED && code != EINTR && code != EAGAIN)) {
        pause.expires_after(std::chrono::milliseconds(out_of_files ? 1 : 50));
        boost::system::error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      continue;
    }
    proc::keep_from_children(socket.native_handle());
    auto entry = state->connections->admit(socket.native_handle());
    if (!entry) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor, serve_connection(state, tls, std::move(socket), std::move(entry)),
                   asio::detached);
  }
}

}  // namespace zorvela::worker
