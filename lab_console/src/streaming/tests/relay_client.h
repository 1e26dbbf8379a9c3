#pragma once
// Blocking clients of the relay for the tests: a page (WebSocket) and a raw
// frame source (TCP). Their reads block; the suite's time limit ends a test
// whose frame never comes.
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/relay_frame.h"

namespace zorvela::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

class Page {
 public:
  // "" when the handshake succeeded, else its error.
  std::string connect(std::uint16_t port, const std::string& target, const std::string& origin) {
    try {
      beast::get_lowest_layer(ws_).connect(loopback(port));
      ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(beast::http::field::origin, origin);
      }));
      ws_.handshake("127.0.0.1:" + std::to_string(port), target);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // The next message (binary or text); nothing on timeout or close.
  std::optional<std::string> read() {
    try {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      return beast::buffers_to_string(buffer.data());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  void text(const std::string& message) {
    ws_.text(true);
    ws_.write(asio::buffer(message));
  }
  void binary(const std::string& message) {
    ws_.binary(true);
    ws_.write(asio::buffer(message));
  }
  void close() {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
};

class Source {
 public:
  explicit Source(std::uint16_t port) { socket_.connect(loopback(port)); }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void hello(const std::string& token) { send(relay::encode_relay_frame(0, token, {})); }
  // One whole frame; nothing on timeout or end.
  std::optional<std::string> read_frame() {
    try {
      std::string head(5, '\0');
      asio::read(socket_, asio::buffer(head));
      const auto first = relay::get_u32_le(head.data() + 1);
      std::string rest(first + 4, '\0');
      asio::read(socket_, asio::buffer(rest));
      const auto second = relay::get_u32_le(rest.data() + first);
      std::string tail(second, '\0');
      if (second) asio::read(socket_, asio::buffer(tail));
      return head + rest + tail;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // True when the relay has closed the connection.
  bool closed_by_peer() {
    char c;
    beast::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void close() {
    beast::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_{ioc_};
};

}  // namespace zorvela::testing
