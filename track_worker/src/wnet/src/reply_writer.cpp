/*
 * Sends a handler's reply over HTTP/1.1, leaving artifacts to write_file_reply unless the request
 * was HEAD, and builds the text replies for request heads that could not be parsed.
 */
#include <string>

#include "connection_io.h"

namespace zorvela::worker {

namespace beast = boost::beast;
namespace http = beast::http;

Task<void> write_reply(WnetStream& stream, const HttpReply& reply, bool head, unsigned version, bool keep_alive) {
  if (reply.file && !head) {
    co_await write_file_reply(stream, reply, version, keep_alive);
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
  for (const auto& [k, v] : reply.headers)
    if (k != "content-length") res.set(k, v);
  res.body() = reply.body;
  // Sets content-length from the body, which is why the loop above skips the handler's own.
  res.prepare_payload();
  if (head) {
    // Taken before the body is cleared, so a 120-byte body still gives a HEAD reply content-length
    // 120.
    const auto length = res.body().size();
    res.body().clear();
    res.content_length(length);
  }
  res.keep_alive(keep_alive);
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    // Makes the serializer stop after the header.
    sr.split(true);
    co_await http::async_write_header(stream, sr, asio::use_awaitable);
    co_return;
  }
  co_await http::async_write(stream, res, asio::use_awaitable);
}

HttpReply refuse_request_head(const beast::error_code& ec) {
  HttpReply reply;
  reply.content_type = std::string(kTextContentType);
  // An oversized head gets 431, any other parse error 400.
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

}  // namespace zorvela::worker
