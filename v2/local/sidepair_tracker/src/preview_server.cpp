/*
 * Serves the newest preview JPEG over loopback HTTP, either as an endless multipart stream or as
 * one picture for each request. The tracking side calls publish to swap in a frame, and connection
 * handlers pick it up from a shared State under a lock. Stream clients and single pulls also leave
 * traces there, from which the caller can tell whether anyone is watching. Each successful start
 * adds a server with its own accept thread, and shutdown stops the servers before it joins those
 * threads.
 */
#include "sidepair_tracker/preview_server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "common/loopback_http.h"

namespace zorvela::sidepair_tracker {

double preview_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

using loopback_http::Connection;

std::string status_line(int code) { return loopback_http::status_line(code); }

}  // namespace

// Shared by the owner and the connection handlers. It is held by shared_ptr so that a request in
// progress can keep it alive after the PreviewServer is gone.
struct PreviewServer::State {
  int fps2 = 0;
  Clock clock;
  Sleep sleep;
  std::vector<std::thread> accept_threads;
  std::string token;

  // Guards the client count and the two times below. No code here holds it together with
  // frame_lock, so the two have no locking order to keep.
  mutable std::mutex preview_lock;
  int stream_clients = 0;
  double last_pull_at = 0.0;
  double last_encoded_at = 0.0;

  // The picture and its number change together under this lock, so a reader never pairs a JPEG
  // with another frame's number.
  mutable std::mutex frame_lock;
  std::shared_ptr<const std::string> jpeg;
  long long frame_id = 0;

  std::atomic<bool> closed{false};
  // The latest started server; a new start replaces it, and the replaced ones
  // go on serving until the shutdown.
  std::shared_ptr<loopback_http::Server> server;
  std::vector<std::shared_ptr<loopback_http::Server>> replaced;
  int port = 0;

  static void run(const std::shared_ptr<loopback_http::Server>& on, int port);

  double now() const { return clock ? clock() : preview_clock_seconds(); }
  void serve(Connection& c, const loopback_http::Request& request);
  void stream(Connection& c);
  void single_frame(Connection& c);
};

void PreviewServer::State::stream(Connection& c) {
  {
    std::lock_guard l(preview_lock);
    ++stream_clients;
  }
  // Takes the client off the count on every way out, a failed send or an exception included;
  // otherwise preview_viewer_active would stay true for good.
  struct Leave {
    State& s;
    ~Leave() {
      std::lock_guard l(s.preview_lock);
      --s.stream_clients;
    }
  } leave{*this};
  std::string head = status_line(200) + "Content-Type: multipart/x-mixed-replace; boundary=" + MJPEG_BOUNDARY +
                     "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"
                     "Connection: keep-alive\r\n\r\n";
  if (!c.send(head)) return;
  long long last_id = -1;
  double last_sent = -1e18;
  // The wait between looks for a new frame: fps2 of 20 gives 0.05 seconds, and zero or less falls
  // back to 0.033.
  const double interval = fps2 > 0 ? 1.0 / std::max(fps2, 1) : 0.033;
  // A stream outlives the server's shutdown: it goes on re-sending the last
  // frame until its connection fails or the process ends.
  while (true) {
    std::shared_ptr<const std::string> data;
    long long id;
    {
      // Only the pointer is copied under the lock. The bytes are sent after its release, so a slow
      // viewer does not hold up publish, and the copy keeps them alive if a newer frame replaces
      // them.
      std::lock_guard l(frame_lock);
      data = jpeg;
      id = frame_id;
    }
    double t = now();
    // A new number is sent at once, and an unchanged frame again after a second. The starting
    // last_sent lies so far back that the first picture passes whatever its number is.
    if (data && !data->empty() && (id != last_id || t - last_sent >= 1.0)) {
      last_id = id;
      last_sent = t;
      // Appended piece by piece: GCC 12 warns falsely on the chained temporaries here.
      std::string part_head = "--";
      part_head += MJPEG_BOUNDARY;
      part_head += "\r\nContent-Type: image/jpeg\r\nContent-Length: ";
      part_head += std::to_string(data->size());
      part_head += "\r\n\r\n";
      if (!c.send(part_head, *data, "\r\n")) return;
      // Looks again without waiting, so a frame published during the send goes out directly; if
      // nothing is new, the next pass reaches the sleep.
      continue;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  }
}

void PreviewServer::State::single_frame(Connection& c) {
  {
    // The pull is noted before looking for a picture, so a viewer who gets 204 still counts as
    // active and can prompt the first encoding.
    std::lock_guard l(preview_lock);
    last_pull_at = now();
  }
  std::shared_ptr<const std::string> data;
  long long id;
  {
    std::lock_guard l(frame_lock);
    data = jpeg;
    id = frame_id;
  }
  if (!data) {
    c.send(status_line(204) + "Retry-After: 0.1\r\n\r\n");
    return;
  }
  std::string head = status_line(200) + "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(data->size()) +
                     "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nX-Frame-Id: " + std::to_string(id) +
                     "\r\n\r\n";
  c.send(head, *data);
}

void PreviewServer::State::serve(Connection& c, const loopback_http::Request& request) {
  if (request.method == "OPTIONS") {
    c.send(status_line(200) +
           "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
           "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
    return;
  }
  if (request.method != "GET") {
    c.send(status_line(501) + "\r\n");
    return;
  }
  // The token is checked before the path, so a GET with a wrong token gets 403 even for an unknown
  // path. OPTIONS requests have been answered above without one.
  if (!loopback_http::token_matches(request, token)) {
    c.send(status_line(403) + "\r\n");
    return;
  }
  // Writes report a lost viewer by their result; anything thrown is another
  // fault, named on standard error, and the server goes on.
  try {
    if (request.path == "/stream") {
      stream(c);
    } else if (request.path == "/frame") {
      single_frame(c);
    } else {
      c.send(status_line(404) + "\r\n");
    }
  } catch (const std::exception& e) {
    std::cerr << "[HTTP ERROR] " << request.target << ": " << e.what() << std::endl;
  }
}

PreviewServer::PreviewServer(int fps2, Clock clock, Sleep sleep) : state_(std::make_shared<State>()) {
  state_->fps2 = fps2;
  state_->clock = std::move(clock);
  state_->sleep = std::move(sleep);
  state_->token = loopback_http::new_token();
}

PreviewServer::~PreviewServer() { shutdown(); }

int PreviewServer::start(int port) {
  auto s = state_;
  try {
    loopback_http::ServerOptions options;
    // The accept loop runs on a thread kept in accept_threads instead, so that shutdown can join
    // it.
    options.own_accept_thread = false;
    options.on_accept_error = [](const std::string& message) {
      std::cout << "[VIDEO TRACKER] MJPEG server error: " << message << std::endl;
    };
    // The handler holds the state weakly: connections may outlive the server object.
    std::weak_ptr<State> weak = s;
    auto fresh = std::make_shared<loopback_http::Server>();
    // The new server starts before the state is touched: if this throws, the former server and
    // port stay in place and the caller gets 0.
    const int bound = fresh->start(
        port,
        [weak](Connection& c, const loopback_http::Request& request) {
          // The locked pointer keeps the state alive until serve returns; once the state is gone,
          // the handler does nothing.
          if (auto st = weak.lock()) st->serve(c, request);
        },
        std::move(options));
    if (s->server) s->replaced.push_back(s->server);
    s->server = fresh;
    s->port = bound;
    // The thread owns its server and port by value, so a later start that replaces them in the
    // state does not affect it.
    s->accept_threads.emplace_back([fresh, bound] { State::run(fresh, bound); });
    if (s->sleep) s->sleep(0.1);
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cout << "[VIDEO TRACKER] MJPEG server started on port " << s->port << std::endl;
    return s->port;
  } catch (const std::exception& e) {
    std::cout << "[VIDEO TRACKER] Failed to start MJPEG server: " << e.what() << std::endl;
    return 0;
  }
}

void PreviewServer::State::run(const std::shared_ptr<loopback_http::Server>& on, int port) {
  std::cout << "[VIDEO TRACKER] MJPEG HTTP server starting on 127.0.0.1:" << port << std::endl;
  if (!on) {
    std::cout << "[VIDEO TRACKER] MJPEG server error: no server has been started" << std::endl;
    return;
  }
  on->run();
}

// Runs the latest server on the caller's own thread; before a successful start the pointer is
// null, which run reports before returning.
void PreviewServer::run_server() { State::run(state_->server, state_->port); }

// Gives a connection that is already open the same routing and token check as an accepted one. The
// handler captures this object, which must outlive its use.
void PreviewServer::answer(int fd, std::string_view head) {
  loopback_http::serve_handed_over(fd, head,
                                   [this](Connection& c, const loopback_http::Request& r) { state_->serve(c, r); });
}

bool PreviewServer::running() const { return state_->server && state_->server->serving() && !state_->closed.load(); }
int PreviewServer::port() const { return state_->port; }
const std::string& PreviewServer::token() const { return state_->token; }
std::string PreviewServer::stream_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/stream?token=" + state_->token;
}
std::string PreviewServer::frame_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/frame?token=" + state_->token;
}

// An open stream counts however long ago its last frame went out, while single pulls count only
// until the timeout. With no pull yet the time is 0, far in the past on the system clock.
bool PreviewServer::preview_viewer_active() const {
  std::lock_guard l(state_->preview_lock);
  if (state_->stream_clients > 0) return true;
  return state_->now() - state_->last_pull_at < PREVIEW_VIEWER_TIMEOUT_SEC;
}

// A true answer also claims the slot, so ask only when ready to encode. At a limit of 10 frames a
// second, a claim at 5.00 makes a call at 5.05 return false and one at 5.20 return true.
bool PreviewServer::preview_frame_due() {
  double t = state_->now();
  std::lock_guard l(state_->preview_lock);
  if (t - state_->last_encoded_at < 1.0 / PREVIEW_MAX_FPS) return false;
  state_->last_encoded_at = t;
  return true;
}

// Swaps the pointer without copying the bytes. Streams notice a frame by its changed number, so a
// new picture under the old number waits for the one-second repeat.
void PreviewServer::publish(std::shared_ptr<const std::string> jpeg, long long frame_id) {
  std::lock_guard l(state_->frame_lock);
  state_->jpeg = std::move(jpeg);
  state_->frame_id = frame_id;
}

int PreviewServer::stream_clients() const {
  std::lock_guard l(state_->preview_lock);
  return state_->stream_clients;
}

double PreviewServer::last_pull_at() const {
  std::lock_guard l(state_->preview_lock);
  return state_->last_pull_at;
}

double PreviewServer::last_encoded_at() const {
  std::lock_guard l(state_->preview_lock);
  return state_->last_encoded_at;
}

long long PreviewServer::frame_id() const {
  std::lock_guard l(state_->frame_lock);
  return state_->frame_id;
}

void PreviewServer::shutdown() {
  // The exchange lets only the first call through, so an explicit shutdown followed by the
  // destructor does not join the threads twice.
  if (state_->closed.exchange(true)) return;
  for (const auto& earlier : state_->replaced) earlier->shutdown();
  if (state_->server) state_->server->shutdown();
  // Joined last, because each thread ends only when its server's run returns, which the shutdown
  // calls above bring about.
  for (auto& t : state_->accept_threads) t.join();
}

}  // namespace zorvela::sidepair_tracker
