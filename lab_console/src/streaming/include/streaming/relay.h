#pragma once
// The local frame relay: a frame source process connects over loopback TCP
// and sends relay frames; pages connect over WebSocket and receive the latest
// frame as one binary message each; their text messages go back to the
// source as JSON commands.
//
// Relay frame: kind (u8), first length (u32 LE), first part, second length
// (u32 LE), second part. The relay makes kind 2 itself: compact JSON with
// sorted keys in the first part, the second part empty.
//
// Admission: a page needs the relay's page token in its URL ("?token=") and
// the program's own Origin; a source's first frame must be kind 0 with the
// source token (handed to it in ZORVELA_RELAY_TOKEN) as its first part and an
// empty second part. Either side announcing a part above kMaxRelayPartBytes
// loses its connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/relay_frame.h"

namespace zorvela::streaming {

inline constexpr std::uint8_t kHelloKind = 0;
inline constexpr std::uint8_t kJsonKind = 2;
inline constexpr std::uint32_t kMaxRelayPartBytes = 64u << 20;
inline constexpr std::string_view kPageOrigin = "zorvela://localhost";
inline constexpr const char* kSourceTokenVariable = "ZORVELA_RELAY_TOKEN";

using relay::encode_relay_frame;
// Kind 2 with the message as compact JSON, keys sorted; "{}" when it cannot be written.
std::string json_frame(const json::Value& message);
// A page's text message as the source receives it: an object with a `type`
// unchanged, anything else (or text that is not JSON) inside
// {"name": ..., "type": "command"}.
json::Value client_command(std::string_view text);

inline const json::Value& python_connected() {
  static const json::Value v = {{"status", "python_connected"}, {"type", "telemetry"}};
  return v;
}
inline const json::Value& python_disconnected() {
  static const json::Value v = {{"status", "python_disconnected"}, {"type", "telemetry"}};
  return v;
}
inline const json::Value& stop_command() {
  static const json::Value v = {{"name", "stop"}, {"type", "command"}};
  return v;
}

// The failure of a relay start, with its sentence ("TCP bind failed: ..." ...).
class RelayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RelayOptions {
  std::string page_origin = std::string(kPageOrigin);
  // A page connection that has not finished its WebSocket handshake by then is closed.
  std::chrono::milliseconds handshake_timeout{5000};
  // Page connections held at once; at the cap the oldest one still in its
  // handshake makes room, and with none such a new connection is closed.
  std::size_t max_page_connections = 64;
};

class Relay {
 public:
  // Binds both listeners on 127.0.0.1 (ports chosen by the system) and starts
  // accepting on the relay's own I/O threads. Throws RelayError.
  static std::shared_ptr<Relay> start(const RelayOptions& options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t tcp_port() const;
  std::uint16_t ws_port() const;
  const std::string& page_token() const;
  const std::string& source_token() const;
  // "ws://127.0.0.1:<port>/?token=<page token>"
  std::string ws_url() const;

  // Writes one frame whole to the current source connection, after any frame
  // being written. False when no source is connected, the write failed or
  // the timeout passed first.
  bool send_to_source(std::string frame, std::chrono::milliseconds timeout);
  // The stream is over: the listeners close as soon as no page is connected.
  void retire();
  bool listening() const;
  std::size_t page_count() const;

  struct Impl;

 private:
  explicit Relay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorvela::streaming
