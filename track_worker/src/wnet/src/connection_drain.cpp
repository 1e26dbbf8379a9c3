/*
 * Reads and discards what a client still sends after a refusal. One path takes plain bytes off the
 * stream, the other carries on with the request's parser; both stop once drain_bytes is spent or a
 * read fails.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/asio/redirect_error.hpp>

#include "connection_io.h"

namespace zorvela::worker {

namespace beast = boost::beast;
namespace http = beast::http;

Task<void> drop_after_refused_head(WnetStream& stream, const WnetConnectionLimits& limits) {
  const auto until = std::chrono::steady_clock::now() + limits.drain_deadline;
  static thread_local char sink[65536];
  beast::error_code ec;
  for (std::uint64_t dropped = 0; dropped < limits.drain_bytes && std::chrono::steady_clock::now() < until;) {
    // A client silent for 250 ms ends the drain through ec, well before a long deadline.
    beast::get_lowest_layer(stream).expires_after(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(250), until - std::chrono::steady_clock::now()));
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
}

Task<void> drop_refused_body(WnetStream& stream, beast::flat_buffer& buffer,
                             http::request_parser<http::string_body>&& parser, const WnetConnectionLimits& limits) {
  // Beast permits this conversion only before the body reader has started, and throws otherwise.
  http::request_parser<http::buffer_body> drain{std::move(parser)};
  drain.body_limit(std::numeric_limits<std::uint64_t>::max());
  static thread_local char sink[65536];
  std::uint64_t dropped = 0;
  beast::error_code ec;
  while (!drain.is_done() && dropped < limits.drain_bytes) {
    // The parser moves data and shrinks size as it fills, so both are reset each round.
    drain.get().body().data = sink;
    drain.get().body().size = sizeof sink;
    co_await http::async_read_some(stream, buffer, drain, asio::redirect_error(asio::use_awaitable, ec));
    dropped += sizeof sink - drain.get().body().size;
    // need_buffer only means the sink is full.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
  }
}

}  // namespace zorvela::worker
