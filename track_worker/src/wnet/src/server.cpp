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

#include <cerrno>
#include <limits>

#include "base/process.h"
#include "base/text.h"
#include "connection_io.h"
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

// A head refused for its form, as opposed to a connection that broke or went quiet.
bool is_malformed_head(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::header_limit).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Task<void> serve_connection(std::shared_ptr<WnetServiceState> state, std::shared_ptr<ssl::context> tls,
                            tcp::socket socket, std::shared_ptr<WnetConnections::Entry> entry) {
  WnetStream stream(beast::tcp_stream(std::move(socket)), *tls);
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
      beast::error_code ec;
      // A kept-alive connection may wait the receive deadline for its next
      // request; once that has begun, its head has the head deadline.
      beast::get_lowest_layer(stream).expires_after(limits.receive_deadline);
      if (buffer.size() == 0) {
        const std::size_t n =
            co_await stream.async_read_some(buffer.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buffer.commit(n);
      }
      const auto request_start = std::chrono::steady_clock::now();
      beast::get_lowest_layer(stream).expires_after(std::min(limits.head_deadline, limits.receive_deadline));
      http::request_parser<http::string_body> parser;
      // Judged below: a declared length over the limit must still get its
      // reply. (No limit at all would compare wrongly in this Beast.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(64 * 1024);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // The body has what is left of the receive deadline from the request's start.
      if (!ec) beast::get_lowest_layer(stream).expires_at(request_start + limits.receive_deadline);
      if (ec && is_malformed_head(ec)) {
        // Too large a head (431), or a Content-Length given twice over or
        // negative (400): answered, then the connection closes. What the
        // client still sends is read and dropped until it goes quiet, so
        // the close does not reset the connection under the refusal.
        beast::get_lowest_layer(stream).expires_after(limits.drain_deadline);
        co_await write_reply(stream, refuse_request_head(ec), false, 11, false);
        co_await drop_after_refused_head(stream, limits);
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
        co_await drop_refused_body(stream, buffer, std::move(parser), limits);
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
  std::shared_ptr<ssl::context> tls = wnet_tls_context(*context);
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
