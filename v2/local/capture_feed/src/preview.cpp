/*
 * Hands the newest JPEG frame to viewers over HTTP on the loopback address, as an endless
 * multipart stream or as single pictures, and answers a small health query. publish_preview_frame
 * swaps a shared pointer into the state under _frame_lock; the request handlers copy that pointer
 * out and send without holding the lock, so a slow viewer does not block publishing. _preview_lock
 * guards the viewer count and the timings behind preview_viewer_active and preview_frame_due.
 * Requests from the own server and from handed-over sockets meet in handle. The URLs and the host
 * check depend on the port that start_mjpeg_server stores.
 */
#include "capture_feed/preview.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "common/loopback_http.h"

namespace zorvela::capture_feed {

namespace {

using loopback_http::Connection;
using loopback_http::Request;

constexpr const char* kServerName = "ZorvelaCaptureFeed";
// Ends in its own line break, so it can sit anywhere among the headers; the blank line that closes
// them is added by each sender.
const std::string kAllowOrigin = std::string("Access-Control-Allow-Origin: ") + kDesktopOrigin + "\r\n";

// Printed for the first three GET requests and every hundredth.
void log_message(CaptureState& state, const std::string& text) {
  // The counter is read here and advanced in do_get, so an OPTIONS request or a reported problem
  // is logged, or dropped, by the number of the latest GET.
  const long long count = state._http_request_count.load();
  if (count <= 3 || count % 100 == 0) std::cout << "[HTTP #" << count << "] " << text << std::endl;
}

// Holds references only and must not outlive the handle call that builds it.
struct Exchange {
  CaptureState& state;
  Connection& connection;
  const Request& request;

  // The status line and the layer's own headers; logs the answer.
  std::string response(int code) const {
    // Logging is a side effect of building the head, so call this once per answer. The returned
    // text is still open for more headers.
    log_message(state, "\"" + request.method + " " + request.target + " " + request.version + "\" " +
                           std::to_string(code) + " -");
    return loopback_http::status_line(code) + "Server: " + kServerName + "\r\nDate: " + time::http_date() + "\r\n";
  }
  void send_plain(int code) const { connection.send(response(code) + kAllowOrigin + "\r\n"); }
};

void send_json(const Exchange& x, const json::Value& data) {
  // Serialized before the head is built, because Content-Length needs the finished byte count.
  const std::string body = json::dumps(data, json::python_default());
  x.connection.send(x.response(200) + "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" + kAllowOrigin + "\r\n",
                    body);
}

// Runs until the stop event is set or a send fails, and occupies the calling thread for that whole
// time.
void stream_frames(const Exchange& x) {
  CaptureState& state = x.state;
  x.connection.keep_alive = true;
  const std::string head = x.response(200) + "Content-Type: multipart/x-mixed-replace; boundary=" + MJPEG_BOUNDARY +
                           "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
                           "Expires: 0\r\n" +
                           kAllowOrigin + "Connection: keep-alive\r\n\r\n";
  if (!x.connection.send(head)) {
    // After a failed send the connection must not be kept for another request; the same holds for
    // a failed part below.
    x.connection.keep_alive = false;
    return;
  }
  // Gives the first frame up to three seconds to appear, checking every 50 ms. Running out of time
  // is no error: the main loop tests for a missing frame itself.
  const double wait_start = time::unix_seconds();
  while (!state._stop_event.is_set() && time::unix_seconds() - wait_start < 3.0) {
    {
      std::lock_guard lock(state._frame_lock);
      if (state._current_frame && !state._current_frame->empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  long long last_frame_id = -1;
  // With zero here the keep-alive test passes at once, so the first available frame goes out
  // whatever its id is.
  double last_sent_at = 0.0;
  // The max keeps a rate of zero or less from dividing by zero; a rate of 20 would give a pause of
  // 0.05 s.
  const double frame_interval = 1.0 / std::max(STREAM_FPS, 1);
  const double keepalive_interval = 1.0;
  const std::string delimiter = std::string("--") + MJPEG_BOUNDARY + "\r\n";
  while (!state._stop_event.is_set()) {
    std::shared_ptr<const std::string> frame;
    long long frame_id;
    {
      // Pointer and id are copied under one lock so that they belong together. The shared pointer
      // keeps the bytes alive during the send even if a newer frame is published meanwhile.
      std::lock_guard lock(state._frame_lock);
      frame = state._current_frame;
      frame_id = state._current_frame_id;
    }
    const double now = time::unix_seconds();
    // A new id is sent at once, an unchanged picture again after a second: id 7 sent at 10.0 is
    // repeated from 11.0 on if no other id has arrived.
    if (frame && !frame->empty() && (frame_id != last_frame_id || now - last_sent_at >= keepalive_interval)) {
      last_frame_id = frame_id;
      last_sent_at = now;
      const std::string part_head =
          delimiter + "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame->size()) + "\r\n\r\n";
      if (!x.connection.send(part_head, *frame, "\r\n")) {
        x.connection.keep_alive = false;
        return;
      }
      // Looks again without sleeping, so a frame published during the send is not delayed.
      continue;
    }
    // This pause also limits how late an idle stream notices the stop event.
    std::this_thread::sleep_for(std::chrono::duration<double>(frame_interval));
  }
}

void handle_mjpeg_stream(const Exchange& x) {
  {
    std::lock_guard lock(x.state._preview_lock);
    ++x.state._preview_stream_clients;
  }
  // The destructor lowers the count on a normal return and on an exception alike; a missed
  // decrement would make preview_viewer_active report a viewer forever.
  struct Leave {
    CaptureState& s;
    ~Leave() {
      std::lock_guard lock(s._preview_lock);
      --s._preview_stream_clients;
    }
  } leave{x.state};
  stream_frames(x);
}

void handle_single_frame(const Exchange& x) {
  CaptureState& state = x.state;
  {
    // Noted before looking for a frame, so a client that gets a 204 already counts as a viewer.
    std::lock_guard lock(state._preview_lock);
    state._preview_last_pull_at = time::unix_seconds();
  }
  std::shared_ptr<const std::string> frame;
  {
    std::lock_guard lock(state._frame_lock);
    frame = state._current_frame;
  }
  // Nothing has been published yet, or a null frame was; the client is told to come back.
  if (!frame) {
    x.connection.send(x.response(204) + kAllowOrigin + "Retry-After: 0.1\r\n\r\n");
    return;
  }
  long long frame_id, frames_total;
  {
    std::lock_guard lock(state._frame_lock);
    frame_id = state._current_frame_id;
  }
  {
    std::lock_guard lock(state._frame_lock);
    frames_total = state._frame_count;
  }
  x.connection.send(x.response(200) + "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(frame->size()) +
                        "\r\nCache-Control: no-cache, no-store, must-revalidate\r\n" + kAllowOrigin + "X-Frame-Id: " +
                        std::to_string(frame_id) + "\r\nX-Frames-Total: " + std::to_string(frames_total) + "\r\n\r\n",
                    *frame);
}

void do_get(const Exchange& x) {
  CaptureState& state = x.state;
  // Counted before any answer is built, so the log line carries this request's own number.
  ++state._http_request_count;
  const std::string& path = x.request.path;
  const bool picture = path == "/stream" || path == "/frame";
  // The host check covers every path, the token just the two that deliver pictures. Both come
  // before routing, so a wrong host gets 403 even for an unknown path.
  if (!loopback_http::host_is_self(x.request, state._mjpeg_port) ||
      (picture && !loopback_http::token_matches(x.request, state._preview_token))) {
    x.send_plain(403);
    return;
  }
  if (path == "/health") {
    long long frames;
    {
      std::lock_guard lock(state._frame_lock);
      frames = state._frame_count;
    }
    json::Value health = json::Value::object();
    health["status"] = "ok";
    health["frames"] = frames;
    health["streaming"] = state._streaming.load();
    send_json(x, health);
  } else if (path == "/stream") {
    handle_mjpeg_stream(x);
  } else if (path == "/frame") {
    handle_single_frame(x);
  } else {
    x.send_plain(404);
  }
}

void handle(CaptureState& state, Connection& connection, const Request& request) {
  const Exchange x{state, connection, request};
  // An exception ends as a log line without an error answer, since part of a response may already
  // have been sent.
  try {
    if (request.method == "GET") {
      do_get(x);
    } else if (request.method == "OPTIONS") {
      if (!loopback_http::host_is_self(request, state._mjpeg_port)) {
        x.send_plain(403);
        return;
      }
      connection.send(
          x.response(200) + kAllowOrigin +
          "Access-Control-Allow-Methods: GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n\r\n");
    } else {
      log_message(state, "code 501, message Unsupported method ('" + request.method + "')");
      connection.send(x.response(501) + "Connection: close\r\n\r\n");
    }
  } catch (const std::exception& e) {
    std::cerr << "[HTTP ERROR] " << request.target << ": " << e.what() << std::endl;
  }
}

}  // namespace

int start_mjpeg_server(CaptureState& state, int port) {
  try {
    // An existing token is kept, so URLs handed out earlier stay valid when the server is started
    // again.
    if (state._preview_token.empty()) state._preview_token = loopback_http::new_token();
    auto server = std::make_unique<loopback_http::Server>();
    loopback_http::ServerOptions options;
    options.on_serving = [](int bound) {
      std::cout << "MJPEG HTTP server starting on 127.0.0.1:" << bound << std::endl;
    };
    options.on_accept_error = [](const std::string& message) {
      std::cout << "MJPEG server error: " << message << std::endl;
    };
    options.on_problem = [&state](int code, const std::string& message) {
      log_message(state, "code " + std::to_string(code) + ", message " + message);
    };
    // The process state outlives the server: the clean-up stops it first.
    state._mjpeg_port = server->start(
        port, [&state](Connection& c, const Request& r) { handle(state, c, r); }, std::move(options));
    // The state takes ownership only after start has succeeded; if start throws, the local server
    // is destroyed and the earlier member stays as it was.
    state._mjpeg_server = std::move(server);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cout << "MJPEG server started on port " << state._mjpeg_port << std::endl;
    return state._mjpeg_port;
  } catch (const std::system_error& e) {
    // The socket's refusal in the words of Python's OSError: "[Errno 98] Address already in use".
    std::cout << "Failed to start MJPEG server: [Errno " << e.code().value() << "] " << std::strerror(e.code().value())
              << std::endl;
    // Rethrown after printing, so the caller still has to deal with the failure.
    throw;
  } catch (const std::exception& e) {
    std::cout << "Failed to start MJPEG server: " << e.what() << std::endl;
    throw;
  }
}

// Meaningful only after start_mjpeg_server has set port and token.
std::string mjpeg_url(const CaptureState& state) {
  return "http://127.0.0.1:" + std::to_string(state._mjpeg_port) + "/stream?token=" + state._preview_token;
}
std::string frame_url(const CaptureState& state) {
  return "http://127.0.0.1:" + std::to_string(state._mjpeg_port) + "/frame?token=" + state._preview_token;
}

// An open stream counts for as long as it lasts, a client polling single frames until the timeout
// after its last pull.
bool preview_viewer_active(CaptureState& state) {
  std::lock_guard lock(state._preview_lock);
  if (state._preview_stream_clients > 0) return true;
  return time::unix_seconds() - state._preview_last_pull_at < PREVIEW_VIEWER_TIMEOUT_SEC;
}

// Returning true also claims the slot, so ask only when a frame will really be encoded. With an
// interval of 0.1 s and the last claim at 10.00, a call at 10.05 gets false and one at 10.12 gets
// true. Test and update share one lock, so two threads cannot claim the same slot.
bool preview_frame_due(CaptureState& state) {
  const double now = time::unix_seconds();
  std::lock_guard lock(state._preview_lock);
  const double interval = 1.0 / std::max(STREAM_FPS, 1);
  if (now - state._preview_last_encoded_at < interval) return false;
  state._preview_last_encoded_at = now;
  return true;
}

// Give each new picture a new id: streams compare ids, and a reused one is held back until their
// one-second repeat.
void publish_preview_frame(CaptureState& state, std::shared_ptr<const std::string> jpeg, long long frame_id) {
  std::lock_guard lock(state._frame_lock);
  state._current_frame = std::move(jpeg);
  state._current_frame_id = frame_id;
}

// Uses the same handler as the own server, so host, token and routing rules are identical.
void answer_handed_over(CaptureState& state, int fd, std::string_view head) {
  loopback_http::serve_handed_over(fd, head, [&state](Connection& c, const Request& r) { handle(state, c, r); });
}

void shutdown_server(CaptureState& state) {
  if (state._mjpeg_server) shutdown_server(*state._mjpeg_server);
}

// Failures are printed and swallowed so that the rest of a clean-up can go on.
void shutdown_server(loopback_http::Server& server) {
  try {
    server.shutdown();
  } catch (const std::exception& e) {
    std::cout << "[CLEANUP] HTTP server shutdown error: " << e.what() << std::endl;
  }
}

}  // namespace zorvela::capture_feed
