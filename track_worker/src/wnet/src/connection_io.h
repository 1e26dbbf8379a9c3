#pragma once
// The parts of one HTTP/1.1 connection that instantiate Beast's composed
// operations over TLS, each in a unit of its own: held in one unit with the
// connection loop they made the slowest compile of the build.
#include <memory>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "worker/wnet.h"

namespace zorvela::worker {

using WnetStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The TLS identity: every certificate block in order, exactly one private key.
std::shared_ptr<boost::asio::ssl::context> wnet_tls_context(const WorkerContext& c);

Task<void> write_reply(WnetStream& stream, const HttpReply& reply, bool head, unsigned version, bool keep_alive);

// A reply whose body is its file; a file that will not open gets a 500 with
// the reason.
Task<void> write_file_reply(WnetStream& stream, const HttpReply& reply, unsigned version, bool keep_alive);

// The answer to a request head the parser refused, before the connection closes.
HttpReply refuse_request_head(const boost::beast::error_code& ec);

// What the client still sends after a refused head is read and dropped until
// it goes quiet (the drain deadline) or the drain's bytes are spent, so the
// close does not reset the connection under the refusal.
Task<void> drop_after_refused_head(WnetStream& stream, const WnetConnectionLimits& limits);

// The body of a refused request is read and dropped, bounded the same way,
// so that a client still sending reads the refusal before the connection goes.
Task<void> drop_refused_body(WnetStream& stream, boost::beast::flat_buffer& buffer,
                             boost::beast::http::request_parser<boost::beast::http::string_body>&& parser,
                             const WnetConnectionLimits& limits);

}  // namespace zorvela::worker
