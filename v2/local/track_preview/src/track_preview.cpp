/*
 * Serves the latest frame of a job over HTTP on the loopback address and encodes frames only on
 * demand. The job's thread calls publish_lazy, which checks for demand and rate, makes and encodes
 * a frame, and swaps it into the shared State. An accept loop per start() collects request heads
 * and hands each complete one to a detached connection thread, which answers from State. The link
 * back is demand: a /frame request sets last_pull and an open stream raises viewers, and
 * publish_lazy reads both. The sampler at the end is separate and reads single frames from a video
 * file.
 */
#include "track_preview/track_preview.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/digest.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/time.h"
#include "common/loopback_http.h"
#include "common/wanted_frames.h"

namespace zorvela::track_preview {

namespace {

constexpr double kPullWindow = 2.0;  // a /frame request keeps encoding alive this long
constexpr double kStreamWait = 1.0;  // an idle stream repeats its frame this often
// close() waits this long in total for the accept loops, however many there are, and then detaches
// those still running.
constexpr double kCloseJoinLimit = 2.0;
constexpr std::size_t kMaxHeadBytes = 65536;
// Counts the lines after the request line: 100 pass, 101 are answered 431.
constexpr int kMaxHeaders = 100;
// Every connection's read and write timeout, as the tracker's own server has.
constexpr double kConnectionTimeout = 5.0;
// Connections held at once (waiting for their request or being served).
constexpr std::size_t kMaxConnections = 1024;

// Used for the connection deadlines even when a preview has its own clock, so a test that moves
// its clock does not time out connections.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The two literals are joined at compile time, so ZORVELA_VERSION must be a string literal macro.
std::string server_header() { return "ZorvelaTrackPreview/" ZORVELA_VERSION; }

// Writes everything or reports failure (a peer that went away).
bool send_all(int fd, const std::string& head, const std::string* body = nullptr, const char* tail = nullptr) {
  // A missing body or tail becomes an empty view, so one call covers answers with and without
  // them.
  return loopback_http::send_all(fd, head, body ? std::string_view(*body) : std::string_view(),
                                 tail ? std::string_view(tail) : std::string_view());
}

using loopback_http::reason_phrase;

// Leaves the head open: the caller appends its own header lines and the blank line that ends them.
std::string status_head(int code) {
  return fmt::format("HTTP/1.1 {} {}\r\nServer: {}\r\nDate: {}\r\n", code, reason_phrase(code), server_header(),
                     time::http_date());
}

// The server's standard error answer: a short page, and the connection closes.
bool send_error(int fd, int code, const std::string& detail, bool head_request) {
  std::string body = fmt::format(
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error response</title></head>\n"
      "<body>\n<h1>Error response</h1>\n<p>Error code: {}</p>\n<p>Message: {}.</p>\n</body>\n</html>\n",
      code, detail);
  std::string head = status_head(code) + "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\n" +
                     fmt::format("Content-Length: {}\r\n\r\n", body.size());
  // A HEAD request gets the headers, with the length of the page, but not the page itself.
  return send_all(fd, head, head_request ? nullptr : &body);
}

}  // namespace

// Held by shared_ptr because detached connection threads, and an accept loop that outlasts
// close(), may still use it after the TrackPreview is gone. The limits, token and clock are set in
// the constructor and then read without a lock.
struct TrackPreview::State : std::enable_shared_from_this<TrackPreview::State> {
  double max_fps = 8.0;
  int max_edge = 960;
  std::string token;
  // Called from the job's thread and from connection threads, so a clock handed in must bear
  // concurrent calls.
  Clock clock;

  // Guards the fields from jpeg to closed. It is not held while a frame is made or encoded, nor
  // while bytes are sent.
  mutable std::mutex mutex;
  std::condition_variable condition;
  // Replaced as a whole and never changed in place, so a reader copies the pointer under the lock
  // and sends the bytes without it.
  std::shared_ptr<const std::string> jpeg;
  // Goes up by one with each new jpeg, under the same lock; streams compare it to tell a new frame
  // from one they have sent.
  std::int64_t sequence = 0;
  double last_pull = 0.0;
  double last_encoded = 0.0;
  int viewers = 0;
  bool closed = false;

  // One per start(): the accept loop owns the listening socket; close() wakes it through wake_fd.
  struct Server {
    int wake_fd = -1;
    std::thread accept_thread;
    // std::thread has no join with a time limit, so the loop reports its end through this future
    // and close() can wait on it with a deadline.
    std::future<void> accept_done;
  };
  std::vector<Server> servers;  // touched only by the job's thread (start, close)
  // Raised by accept loops and lowered by connection threads, hence atomic. After two calls of
  // start() both loops share this count.
  std::atomic<int> serving{0};  // connections handed to their own thread

  double now() const { return clock ? clock() : steady_seconds(); }

  // buffer: the bytes read so far, holding at least one complete request head.
  void serve_connection(int fd, std::string buffer);
  void accept_loop(int listener, int wake);
  // false: the connection must close.
  bool handle_get(int fd, const std::string& target);
  bool stream(int fd);
};

bool TrackPreview::State::stream(int fd) {
  {
    std::lock_guard lock(mutex);
    // Counted before the head goes out, so a client that has read the head already counts as
    // demand for publish_lazy.
    ++viewers;
  }
  // Lowers the count on each way out of the function, including a failed send or an exception;
  // otherwise frames would be encoded for a viewer that has left.
  struct Leave {
    State& s;
    ~Leave() {
      std::lock_guard lock(s.mutex);
      s.viewers = std::max(0, s.viewers - 1);
    }
  } leave{*this};
  const std::string head =
      status_head(200) + "Content-Type: multipart/x-mixed-replace; boundary=frame\r\nCache-Control: no-store\r\n\r\n";
  if (!send_all(fd, head)) return false;
  // sequence starts at 0, so -1 makes the first wait return at once and a frame that already
  // exists is sent without delay.
  std::int64_t last_sent = -1;
  while (true) {
    std::shared_ptr<const std::string> frame;
    {
      std::unique_lock lock(mutex);
      // Wakes for a new frame or for close(). When the second runs out with neither, the loop goes
      // on and sends the current frame again, which also reveals a peer that has gone.
      condition.wait_for(lock, std::chrono::duration<double>(kStreamWait),
                         [&] { return closed || sequence != last_sent; });
      if (closed) return false;
      frame = jpeg;
      // Taken under the same lock as the pointer, so number and frame belong together. A slow
      // client skips frames: if sequence went from 4 to 7 during a send, just frame 7 follows.
      last_sent = sequence;
    }
    // Nothing has been published yet; the next wait ends with the first frame, with close() or
    // after a second.
    if (!frame) continue;
    const std::string part_head =
        fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", frame->size());
    if (!send_all(fd, part_head, frame.get(), "\r\n")) return false;
  }
}

bool TrackPreview::State::handle_get(int fd, const std::string& target) {
  // The fragment goes first, so a "#" never ends up in the token value; then "/frame?token=x"
  // splits into path "/frame" and query "token=x".
  std::string path = target.substr(0, target.find('#'));
  std::string query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  std::string supplied = first_query_value(query, "token");
  bool ascii =
      std::all_of(supplied.begin(), supplied.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The token is checked before the path, so an unknown path without it gets 403 and not 404. A
  // missing token arrives as an empty string and fails here as well.
  if (!ascii || !constant_time_equal(supplied, token)) {
    send_error(fd, 403, "Forbidden", false);
    return false;
  }
  if (path == "/frame") {
    std::shared_ptr<const std::string> frame;
    {
      std::lock_guard lock(mutex);
      // Noted even when there is no frame yet: this is how the first request, answered 503, makes
      // the next publish_lazy encode one. A request with a wrong token does not get this far.
      last_pull = now();
      frame = jpeg;
    }
    // The zero length ends the answer clearly, so the connection stays open for the retry.
    if (!frame) return send_all(fd, status_head(503) + "Content-Length: 0\r\nRetry-After: 1\r\n\r\n");
    return send_all(fd,
                    status_head(200) + fmt::format("Content-Type: image/jpeg\r\nContent-Length: {}\r\n"
                                                   "Cache-Control: no-store\r\n\r\n",
                                                   frame->size()),
                    frame.get());
  }
  if (path != "/stream") {
    send_error(fd, 404, "Not Found", false);
    return false;
  }
  stream(fd);
  // A stream has no length, so the end of the connection is what ends it and no further request
  // can follow.
  return false;
}

void TrackPreview::State::serve_connection(int fd, std::string buffer) {
  char chunk[8192];
  while (true) {
    // Read one request head; the limit is on the bytes received.
    std::size_t end;
    // On the first pass the accept loop has already put a whole head into buffer, so recv is
    // reached only for later requests on a kept-alive connection.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // closed, failed or silent past the timeout
      buffer.append(chunk, static_cast<std::size_t>(n));
      if (buffer.find("\r\n\r\n") == std::string::npos && buffer.size() > kMaxHeadBytes) {
        send_error(fd, 431, "Request header too large", false);
        return;
      }
    }
    // The loop above misses a head whose end arrived together with the bytes that crossed the
    // limit, so the position of the end is tested too.
    if (end > kMaxHeadBytes) {
      send_error(fd, 431, "Request header too large", false);
      return;
    }
    std::string head = buffer.substr(0, end);
    // Bytes after the blank line stay in buffer as the start of the next request, which lets a
    // client send several at once.
    buffer.erase(0, end + 4);

    std::vector<std::string> lines;
    // The "<=" yields one empty line even for an empty head, and the step past the last line, to
    // size + 2, ends the loop.
    for (std::size_t pos = 0; pos <= head.size();) {
      std::size_t nl = head.find("\r\n", pos);
      if (nl == std::string::npos) nl = head.size();
      lines.push_back(head.substr(pos, nl - pos));
      pos = nl + 2;
    }
    // Tolerate blank lines before a request, as HTTP/1.1 asks.
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    // The head held blank lines alone, as when a client sends "\r\n\r\n" first; go on to the next
    // one.
    if (lines.empty()) continue;
    std::vector<std::string> words;
    {
      std::string w;
      for (char c : lines[0]) {
        if (c == ' ') {
          // A moved-from string has an unspecified value, so it is cleared before it collects the
          // next word. Runs of spaces give no empty words.
          if (!w.empty()) words.push_back(std::move(w)), w.clear();
        } else {
          w.push_back(c);
        }
      }
      if (!w.empty()) words.push_back(std::move(w));
    }
    // Exactly method, target and version: "GET /frame HTTP/1.1" passes, while a target with a raw
    // space gives four words and 400.
    if (words.size() != 3 || words[2].rfind("HTTP/", 0) != 0) {
      send_error(fd, 400, "Bad request syntax", false);
      return;
    }
    const std::string& method = words[0];
    const std::string& version = words[2];
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "HTTP/%d.%d", &major, &minor) != 2) {
      send_error(fd, 400, "Bad request version", false);
      return;
    }
    if (major >= 2) {
      send_error(fd, 505, "Invalid HTTP version", false);
      return;
    }
    if (static_cast<int>(lines.size()) - 1 > kMaxHeaders) {
      send_error(fd, 431, "Too many headers", false);
      return;
    }
    // HTTP/1.1 keeps the connection by default and HTTP/1.0 closes it; a Connection header below
    // can turn either around, and the last one that matches wins.
    bool close_after = !(major == 1 && minor >= 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      if (!text::iequals(text::trim_view(std::string_view(lines[i]).substr(0, colon)), "connection")) continue;
      std::string value = text::lower(text::trim_view(std::string_view(lines[i]).substr(colon + 1)));
      if (value == "close") close_after = true;
      else if (value == "keep-alive") close_after = false;
    }
    if (method != "GET") {
      send_error(fd, 501, "Unsupported method ('" + method + "')", method == "HEAD");
      return;
    }
    // The order matters: the request is answered first, and then either a failed or final answer
    // or the client's wish ends the connection.
    if (!handle_get(fd, words[1]) || close_after) return;
  }
}

// One thread waits on every connection that has not sent a complete request
// yet, so idle connections hold a descriptor but no thread. A complete
// request head moves its connection to a thread of its own; a connection
// silent for the timeout is closed. At the cap, and when the process is out
// of descriptors, the longest-idle waiting connection makes room; with none
// waiting, a new one is answered 503.
void TrackPreview::State::accept_loop(int listener, int wake) {
  struct Waiting {
    int fd;
    std::string buffer;
    double deadline;
  };
  std::vector<Waiting> waiting;  // oldest first
  // The -1 marks the entry as gone. The entry stays in the vector until erase_if, as removing it
  // at once would shift the indexes that match fds.
  auto drop = [](Waiting& w) {
    ::shutdown(w.fd, SHUT_RDWR);
    ::close(w.fd);
    w.fd = -1;
  };
  auto drop_oldest = [&] {
    if (waiting.empty()) return false;
    drop(waiting.front());
    waiting.erase(waiting.begin());
    return true;
  };
  auto hand_over = [this](int fd, std::string buffer) {
    // Accepted sockets are non-blocking for the poll loop. The connection thread uses blocking
    // calls, and the two timeouts set below take effect only on a blocking socket.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const timeval tv{static_cast<time_t>(kConnectionTimeout), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Counted before the thread exists, so the connection cap sees it at once; the catch below
    // takes it back if no thread can be made.
    ++serving;
    try {
      // Connection threads are never waited for, like daemon threads; they keep the state alive.
      std::thread([self = shared_from_this(), fd, buffer = std::move(buffer)]() mutable {
        // An exception that left a thread function would end the whole process; caught here, it
        // ends this one connection.
        try {
          self->serve_connection(fd, std::move(buffer));
        } catch (...) {
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        // Lowered after the descriptor is closed, so the cap does not count a place as free while
        // its descriptor is still open.
        --self->serving;
      }).detach();
    } catch (const std::system_error&) {
      --serving;
      ::close(fd);
    }
  };
  std::vector<pollfd> fds;
  char chunk[8192];
  while (true) {
    // Fixed layout: 0 is the listener, 1 the wake descriptor, and k + 2 belongs to waiting[k]. The
    // waiting vector must keep its order and length until the revents have been read.
    fds.assign({{listener, POLLIN, 0}, {wake, POLLIN, 0}});
    for (const auto& w : waiting) fds.push_back({w.fd, POLLIN, 0});
    double now = steady_seconds();
    int timeout_ms = -1;  // until the earliest deadline
    for (const auto& w : waiting) {
      // The extra millisecond keeps poll from waking just short of the deadline and spinning: 0.5
      // s left gives 501 ms. A deadline already past gives 0.
      const int left = static_cast<int>(std::clamp((w.deadline - now) * 1000.0 + 1.0, 0.0, 60000.0));
      timeout_ms = timeout_ms < 0 ? left : std::min(timeout_ms, left);
    }
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // close() wrote to the eventfd. It is never read, so it stays readable and the loop cannot
    // miss it.
    if (fds[1].revents) break;
    // poll may have slept for seconds, so the time is read again before deadlines are renewed and
    // checked.
    now = steady_seconds();
    // Requests arriving on waiting connections.
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      Waiting& w = waiting[k];
      if (!(fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::recv(w.fd, chunk, sizeof chunk, 0);
      // Nothing to read after all; the connection keeps its old deadline and is polled again.
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        drop(w);
        continue;
      }
      w.buffer.append(chunk, static_cast<std::size_t>(got));
      // Each piece received gives the connection another five seconds to send the rest.
      w.deadline = now + kConnectionTimeout;
      const auto end = w.buffer.find("\r\n\r\n");
      if (end == std::string::npos && w.buffer.size() <= kMaxHeadBytes) continue;
      // Too long either way: no end within the limit, or an end that lies beyond it. A head of
      // 70000 bytes is refused here and never gets a thread.
      if (end == std::string::npos || end > kMaxHeadBytes) {
        send_error(w.fd, 431, "Request header too large", false);
        drop(w);
        continue;
      }
      hand_over(w.fd, std::move(w.buffer));
      // The connection thread owns the descriptor now; -1 keeps this loop from closing it too and
      // lets erase_if remove the entry.
      w.fd = -1;
    }
    // Silent past the timeout.
    for (auto& w : waiting)
      if (w.fd >= 0 && w.deadline <= now) drop(w);
    std::erase_if(waiting, [](const Waiting& w) { return w.fd < 0; });
    // New connections.
    if (!(fds[0].revents & POLLIN)) continue;
    // Takes in connections until accept4 has none left (EAGAIN), so one wake-up empties the queue.
    while (true) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR) continue;
        // Closing a waiting connection frees a descriptor, so the accept is tried again at once.
        if ((errno == EMFILE || errno == ENFILE) && drop_oldest()) continue;
        // Nothing could be freed and the listener stays readable, so without this pause poll would
        // return at once, over and over.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      }
      int nodelay = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      // Waiting and served connections count together. Only a waiting one is dropped to make room,
      // so an open stream never loses its place to a newcomer.
      if (waiting.size() + static_cast<std::size_t>(std::max(0, serving.load())) >= kMaxConnections && !drop_oldest()) {
        send_error(fd, 503, "Too many connections", false);
        ::close(fd);
        continue;
      }
      waiting.push_back({fd, {}, steady_seconds() + kConnectionTimeout});
    }
  }
  // Only waiting connections are closed here. Those with a thread end by themselves: streams see
  // closed, and quiet kept-alive ones reach their read timeout.
  for (auto& w : waiting) drop(w);
}

TrackPreview::TrackPreview(double max_fps, std::int64_t max_edge, Clock clock) : state_(std::make_shared<State>()) {
  // Same comparison order as min() then max(): NaN lands on the upper bound.
  double capped = max_fps < 15.0 ? max_fps : 15.0;
  state_->max_fps = capped > 1.0 ? capped : 1.0;
  // Clamped while still 64 bits wide, so the cast to int cannot overflow: 5000 becomes 1600 and
  // 100 becomes 240.
  state_->max_edge = static_cast<int>(std::max<std::int64_t>(240, std::min<std::int64_t>(1600, max_edge)));
  // 24 bytes fill 32 base64 characters exactly. The URL-safe alphabet lets the token stand in a
  // query without escapes.
  state_->token = base64_encode(random_bytes(24), /*url_safe=*/true, /*pad=*/false);
  state_->clock = std::move(clock);
}

TrackPreview::~TrackPreview() { close(); }

double TrackPreview::max_fps() const { return state_->max_fps; }
int TrackPreview::max_edge() const { return state_->max_edge; }
const std::string& TrackPreview::token() const { return state_->token; }
int TrackPreview::viewers() const {
  std::lock_guard lock(state_->mutex);
  return state_->viewers;
}
std::int64_t TrackPreview::sequence() const {
  std::lock_guard lock(state_->mutex);
  return state_->sequence;
}
std::shared_ptr<const std::string> TrackPreview::jpeg() const {
  std::lock_guard lock(state_->mutex);
  return state_->jpeg;
}
double TrackPreview::last_pull() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_pull;
}
double TrackPreview::last_encoded() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_encoded;
}
bool TrackPreview::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

PreviewUrls TrackPreview::start() {
  auto fail = [](const char* what) { throw std::system_error(errno, std::generic_category(), what); };
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) fail("socket");
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 asks the system for a free port; getsockname below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int wake = -1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      (wake = ::eventfd(0, EFD_CLOEXEC)) < 0) {
    // close() may change errno, which fail() reads. The eventfd is made last, so on any failure
    // here the listener is the one descriptor to release.
    int saved = errno;
    ::close(listener);
    errno = saved;
    fail("cannot start the preview server");
  }
  const int port = ntohs(addr.sin_port);
  std::promise<void> done;
  auto state = state_;
  State::Server server;
  server.accept_done = done.get_future();
  server.wake_fd = wake;
  // The thread holds its own reference to State and closes the listener before it fulfils the
  // promise. So once close() sees the future ready, the port takes no more connections.
  server.accept_thread = std::thread([state, listener, wake, done = std::move(done)]() mutable {
    state->accept_loop(listener, wake);
    ::close(listener);
    done.set_value();
  });
  state->servers.push_back(std::move(server));
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  return {base + "/stream?token=" + state->token, base + "/frame?token=" + state->token};
}

bool TrackPreview::publish_lazy(const MakeFrame& make_frame) {
  State& s = *state_;
  const double now = s.now();
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return false;
    // No open stream and no /frame request in the last two seconds: the producer is not called, so
    // an unwatched job spends next to nothing here.
    if (s.viewers == 0 && now - s.last_pull > kPullWindow) return false;
    // At 8 fps the gap is 0.125 s: an attempt 0.05 s after the last one is turned away, one 0.2 s
    // after it passes.
    if (now - s.last_encoded < 1.0 / s.max_fps) return false;
    // Set before the frame is made, so an attempt that fails still holds the next one back, and a
    // producer that keeps failing is not called more often than max_fps.
    s.last_encoded = now;
  }
  std::shared_ptr<std::string> encoded;
  try {
    // Called without the mutex. Python getters wait for that mutex while they hold the GIL, so a
    // Python producer called under it could deadlock with them.
    std::shared_ptr<const cv::Mat> frame = make_frame();
    // A default cv::Mat has no dimensions and is turned away here; one with zero rows but the
    // right type is caught by the size test below.
    if (!frame || frame->dims != 2 || frame->type() != CV_8UC3) return false;
    const int height = frame->rows, width = frame->cols;
    if (height <= 0 || width <= 0) return false;
    // The cap of 1.0 means small frames are never enlarged: 1920 x 1080 with an edge of 960 gives
    // 0.5, 640 x 480 stays at 1.0.
    const double scale = std::min(static_cast<double>(s.max_edge) / std::max(height, width), 1.0);
    cv::Mat resized;
    const cv::Mat* source = frame.get();
    if (scale < 1.0) {
      const auto w = std::max<std::int64_t>(1, round_half_even_int(width * scale));
      // A very flat frame could round to zero, which resize rejects: 5000 x 2 scales by 0.192, its
      // height 0.384 rounds to 0 and is raised to 1.
      const auto h = std::max<std::int64_t>(1, round_half_even_int(height * scale));
      cv::resize(*frame, resized, cv::Size(static_cast<int>(w), static_cast<int>(h)), 0, 0, cv::INTER_AREA);
      source = &resized;
    }
    std::vector<std::uint8_t> bytes;
    if (!cv::imencode(".jpg", *source, bytes, {cv::IMWRITE_JPEG_QUALITY, 72})) return false;
    encoded = std::make_shared<std::string>(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    // Whatever the producer or OpenCV throws costs this one frame; the previous JPEG stays current
    // and the job goes on.
    return false;
  }
  {
    std::lock_guard lock(s.mutex);
    // close() may have run while the frame was encoded without the lock; after it, no frame may
    // become current.
    if (s.closed) return false;
    s.jpeg = std::move(encoded);
    ++s.sequence;
  }
  s.condition.notify_all();
  return true;
}

// Marks the state closed, wakes the streams and then the accept loops, and waits for those loops
// within one shared deadline. The flag is tested and set under one lock, so the destructor may
// call this again after an explicit close().
void TrackPreview::close() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.closed) return;
    s.closed = true;
  }
  s.condition.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kCloseJoinLimit);
  // All loops are woken before any is waited for, so they shut down side by side within the shared
  // two seconds.
  for (auto& server : s.servers) {
    std::uint64_t one = 1;
    while (::write(server.wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  for (auto& server : s.servers) {
    if (server.accept_done.wait_until(deadline) == std::future_status::ready) {
      // The promise is the last thing the thread fulfils, so this join returns almost at once.
      server.accept_thread.join();
      ::close(server.wake_fd);
    } else {
      // The loop still polls wake_fd; leave it open for it.
      server.accept_thread.detach();
    }
  }
}

SourceFrameSampler::SourceFrameSampler(std::string video_path) : video_path_(std::move(video_path)) {}
SourceFrameSampler::~SourceFrameSampler() = default;

bool SourceFrameSampler::frame_at(std::int64_t frame_index, cv::Mat& frame) {
  // Opened on the first request. capture_ is set even when the file is refused, so a failed open
  // is not tried again until close() resets it.
  if (!capture_) {
    capture_ = std::make_unique<cv::VideoCapture>();
    // Only a regular file is opened: the backends would otherwise take the
    // text as a URL or an image-sequence pattern.
    struct stat st {};
    // A picture cropped from the top or left crashes OpenCV's reader: such a
    // clip is never opened and gives no frame.
    if (::stat(video_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      refusal_ = video::cropped_picture_refusal(video_path_).value_or("");
      if (refusal_.empty()) capture_->open(video_path_, cv::CAP_FFMPEG);
    }
  }
  if (!capture_->isOpened()) return false;
  // Seeks on every call, so frames may be asked for in any order; a negative index becomes 0.
  capture_->set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(std::max<std::int64_t>(0, frame_index)));
  // An index past the end makes the read fail and gives false.
  return capture_->read(frame) && !frame.empty();
}

void SourceFrameSampler::close() {
  if (capture_) {
    // Dropping capture_ makes the next frame_at check and open the file anew.
    capture_->release();
    capture_.reset();
  }
}

}  // namespace zorvela::track_preview
