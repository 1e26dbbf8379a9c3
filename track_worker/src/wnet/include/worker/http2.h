#pragma once
// HTTP/2 on an accepted TLS connection whose handshake chose "h2".
#include <memory>

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "worker/wnet.h"

namespace zorvela::worker {

Task<void> serve_http2(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream,
                       std::shared_ptr<WnetServiceState> state, boost::beast::flat_buffer& buffer,
                       std::shared_ptr<WnetConnections::Entry> entry);

}  // namespace zorvela::worker
