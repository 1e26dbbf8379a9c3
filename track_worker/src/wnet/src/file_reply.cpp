#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "connection_io.h"

namespace zorvela::worker {

namespace beast = boost::beast;
namespace http = beast::http;

Task<void> write_file_reply(WnetStream& stream, const HttpReply& reply, unsigned version, bool keep_alive) {
  http::response<http::file_body> res{static_cast<http::status>(reply.status), version};
  beast::error_code ec;
  // The body owns a copy of the handler's descriptor, the same open file.
  const int fd = ::fcntl(reply.file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    co_await write_reply(stream, error_response(ApiError{500, os_error_text(errno)}), false, version, keep_alive);
    co_return;
  }
  beast::file f;
  f.native_handle(fd);
  res.body().reset(std::move(f), ec);
  if (ec) {
    co_await write_reply(stream, error_response(ApiError{500, ec.message()}), false, version, keep_alive);
    co_return;
  }
  res.set(http::field::content_type, reply.content_type);
  // The headers in the reply's order, its length in its place: the length is
  // the one the reply states (an artifact's record), and a file of another
  // size breaks the transfer off, so the connection closes after it.
  std::optional<std::uint64_t> declared;
  for (const auto& [k, v] : reply.headers) {
    if (k != "content-length") {
      res.set(k, v);
      continue;
    }
    declared = std::stoull(v);
    res.content_length(*declared);
  }
  if (!declared) res.prepare_payload();
  if (declared && *declared != res.body().size()) keep_alive = false;
  res.keep_alive(keep_alive);
  co_await http::async_write(stream, res, asio::use_awaitable);
}

}  // namespace zorvela::worker
