/*
 * Serves HTTP on the loopback address and hands each parsed request head to a Handler, which
 * answers through a Connection. start binds the port and, with own_accept_thread, starts a thread
 * on accept_loop; otherwise the caller gives its own threads to run. accept_loop passes each
 * accepted socket to serve, which goes on while the handler leaves keep_alive set. The loops, the
 * detached connection threads and the Server share one State, which can outlive the Server while a
 * connection is busy. shutdown wakes the loops, waits for them and only then closes the
 * descriptors.
 */
#include "common/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/digest.h"
#include "base/text.h"

namespace zorvela::loopback_http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// False too when the request line is not "METHOD TARGET VERSION".
bool parse_head(std::string_view head, Request& request) {
  // From "GET /a?x=1#f HTTP/1.1" come the method GET, the path "/a" and the query "x=1", while
  // target keeps the whole "/a?x=1#f". Headers are appended, so request should be a fresh one.
  std::size_t eol = head.find('\n');
  std::string_view line = text::trim_view(head.substr(0, eol));
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0) return false;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  request.version = std::string(line.substr(sp2 + 1));
  // A fourth word on the line ends up in version, so "GET /a b HTTP/1.1" fails here with the
  // version "b HTTP/1.1".
  if (request.version.rfind("HTTP/", 0) != 0) return false;
  std::string path = request.target.substr(0, request.target.find('#'));
  if (auto q = path.find('?'); q != std::string::npos) {
    request.query = path.substr(q + 1);
    path.resize(q);
  }
  request.path = std::move(path);
  while (eol != std::string_view::npos) {
    std::size_t start = eol + 1;
    eol = head.find('\n', start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (text::trim_view(h).empty()) continue;
    // The first colon splits name from value, so "Host: localhost:80" keeps its port.
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(text::trim_view(h.substr(0, colon))),
                                 std::string(text::trim_view(h.substr(colon + 1))));
  }
  return true;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::iequals(key, name)) return value;
  return std::nullopt;
}

bool Connection::send(std::string_view bytes) { return send_all(fd_, bytes); }
bool Connection::send(std::string_view head, std::string_view body, std::string_view tail) {
  return send_all(fd_, head, body, tail);
}

const char* reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string status_line(int code, std::string_view version) {
  return std::string(version) + " " + std::to_string(code) + " " + reason_phrase(code) + "\r\n";
}

std::string unquote_plus(std::string s) {
  // Plus signs go first, because a "+" written as %2B must survive: "a+b%2Bc" gives "a b+c". A "%"
  // without two hex digits after it stays as it is.
  std::replace(s.begin(), s.end(), '+', ' ');
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string first_query_value(const std::string& query, const std::string& key, bool* found) {
  if (found) *found = false;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? query.size() + 1 : amp + 1;
    auto eq = pair.find('=');
    if (pair.empty() || eq == std::string::npos) continue;
    std::string raw_value = pair.substr(eq + 1);
    // A blank value counts as missing: "token=&token=abc" gives "abc".
    if (raw_value.empty()) continue;
    if (unquote_plus(pair.substr(0, eq)) != key) continue;
    if (found) *found = true;
    return unquote_plus(raw_value);
  }
  return {};
}

// The match is exact, so "localhost:8080" fails for port 8080, and so does a request with no Host.
bool host_is_self(const Request& request, int port) {
  auto host = request.header("Host");
  return host && *host == "127.0.0.1:" + std::to_string(port);
}

bool token_matches(const Request& request, const std::string& token) {
  bool found = false;
  std::string supplied = first_query_value(request.query, "token", &found);
  // An empty token matches nothing. The constant-time comparison does not tell by its duration how
  // much of a wrong token was right.
  return found && !token.empty() && constant_time_equal(supplied, token);
}

// 24 bytes give 32 characters with no padding due. The URL-safe alphabet has no "+", which
// unquote_plus would turn into a space.
std::string new_token() { return base64_encode(random_bytes(24), /*url_safe=*/true, /*pad=*/false); }

// Held by shared_ptr because detached connection threads may outlive the Server. stop_mutex guards
// stopped and loops_running; serving is atomic, so it can be read without the lock.
struct Server::State {
  Handler handler;
  ServerOptions options;
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  std::atomic<bool> serving{false};
  std::mutex stop_mutex;
  bool stopped = false;
  std::thread accept_thread;
  // Loops run() runs; shutdown() waits for their end before closing.
  std::condition_variable loop_ended;
  int loops_running = 0;

  void serve(int fd);
  void accept_loop(const std::shared_ptr<State>& self);
};

namespace {
void set_socket_timeout(int fd, double seconds) {
  const auto usec = static_cast<long>(seconds * 1e6);
  // 2.5 seconds become 2 s and 500000 us. A value of 0 turns the time-outs off.
  timeval tv{usec / 1000000, usec % 1000000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
}  // namespace

void Server::State::serve(int fd) {
  set_socket_timeout(fd, options.socket_timeout_seconds);
  // Kept across the requests of one connection: bytes read past one head stay here and begin the
  // next.
  std::string buffer;
  char chunk[4096];
  for (;;) {
    std::size_t end = std::string::npos, skip = 0;
    while (true) {
      if (auto p = buffer.find("\r\n\r\n"); p != std::string::npos) {
        end = p, skip = 4;
        break;
      }
      if (auto p = buffer.find("\n\n"); p != std::string::npos) {
        end = p, skip = 2;
        break;
      }
      // Tested only while no end of a head is found, so a complete head may pass the limit by as
      // much as one chunk.
      if (buffer.size() > options.max_head_bytes) {
        if (options.on_problem) options.on_problem(431, "Request header too large");
        send_all(fd, status_line(431) + "Connection: close\r\n\r\n");
        return;
      }
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // An idle connection that times out between requests has an empty buffer and ends without a
      // report.
      if (n <= 0) {
        // A peer that went away, or the time-out before a whole head.
        if (n < 0 && !buffer.empty() && options.on_problem) options.on_problem(408, "Request timed out");
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Request request;
    const bool ok = parse_head(std::string_view(buffer).substr(0, end), request);
    buffer.erase(0, end + skip);
    if (!ok) {
      if (options.on_problem) options.on_problem(400, "Bad request syntax");
      send_all(fd, status_line(400) + "Connection: close\r\n\r\n");
      return;
    }
    Connection connection(fd);
    handler(connection, request);
    if (!connection.keep_alive) return;
  }
}

void Server::State::accept_loop(const std::shared_ptr<State>& self) {
  if (options.on_serving) options.on_serving(port);
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (options.on_accept_error) options.on_accept_error(std::strerror(errno));
      break;
    }
    // The eventfd is never read, so a single write stays visible and stops each loop that shares
    // it.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // On Linux the new socket does not inherit the listener's non-blocking mode, so serve's recv
    // waits up to its time-out.
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      if (options.on_accept_error) options.on_accept_error(std::strerror(errno));
      break;
    }
    if (options.one_at_a_time) {
      serve(c);
      ::close(c);
      continue;
    }
    // Nobody waits for a connection: it holds the state alive itself.
    std::thread([self, c] {
      self->serve(c);
      ::close(c);
    }).detach();
  }
  serving = false;
}

Server::Server() : state_(std::make_shared<State>()) {}

Server::~Server() { shutdown(); }

int Server::start(int port, Handler handler, ServerOptions options) {
  auto& s = *state_;
  // Not blocking: loops that share it take turns, and a connection another
  // took leaves the rest polling.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved because close may change errno.
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    throw std::system_error(e, std::generic_category(), "eventfd");
  }
  // The state must be complete before the thread starts, since the loop reads it without a lock.
  s.handler = std::move(handler);
  s.options = std::move(options);
  s.listen_fd = fd;
  s.wake_fd = wake;
  // getsockname has filled addr in, so a request for port 0 yields the port the system picked.
  s.port = ntohs(addr.sin_port);
  s.serving = true;
  if (!s.options.own_accept_thread) return s.port;
  // Connection threads hold the state alive through their own copy.
  auto keep = state_;
  s.accept_thread = std::thread([keep] { keep->accept_loop(keep); });
  return s.port;
}

void Server::run() {
  auto keep = state_;
  {
    std::lock_guard lock(keep->stop_mutex);
    // The test and the count share one lock: shutdown either sees this loop and waits for it, or
    // run sees stopped and returns.
    if (keep->stopped || keep->listen_fd < 0) return;
    ++keep->loops_running;
  }
  keep->accept_loop(keep);
  std::lock_guard lock(keep->stop_mutex);
  --keep->loops_running;
  keep->loop_ended.notify_all();
}

int Server::port() const { return state_->port; }
bool Server::serving() const { return state_->serving.load(); }

// Call this from a thread that is not running one of the loops, or it waits for itself. Detached
// connection threads are not waited for.
void Server::shutdown() {
  auto& s = *state_;
  std::unique_lock lock(s.stop_mutex);
  if (s.stopped) return;
  s.stopped = true;
  if (s.wake_fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.wake_fd, &one, sizeof one);
  }
  if (s.accept_thread.joinable()) s.accept_thread.join();
  // The wait gives up the lock, which run needs to lower loops_running. Closing any earlier could
  // let the system give the same descriptor number to something else while a loop still polls it.
  s.loop_ended.wait(lock, [&] { return s.loops_running == 0; });
  if (s.listen_fd >= 0) ::close(s.listen_fd), s.listen_fd = -1;
  if (s.wake_fd >= 0) ::close(s.wake_fd), s.wake_fd = -1;
}

// Serves one request whose head has already been read. fd is left open for the caller, and
// keep_alive is not looked at. On false the handler has not run and the socket's settings are
// untouched.
bool serve_handed_over(int fd, std::string_view head, const Handler& handler, double socket_timeout_seconds) {
  Request request;
  if (!parse_head(head, request)) return false;
  // A socket Python's server set non-blocking would fail the stream's writes.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  set_socket_timeout(fd, socket_timeout_seconds);
  Connection connection(fd);
  handler(connection, request);
  return true;
}

}  // namespace zorvela::loopback_http
