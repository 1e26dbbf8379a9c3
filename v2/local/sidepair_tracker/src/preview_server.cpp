#include "sidepair_tracker/preview_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

#include "base/digest.h"

namespace zorvela::sidepair_tracker {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

std::string status_line(int code) {
  const char* reason = code == 200   ? "OK"
                       : code == 204 ? "No Content"
                       : code == 400 ? "Bad Request"
                       : code == 403 ? "Forbidden"
                       : code == 404 ? "Not Found"
                       : code == 500 ? "Internal Server Error"
                                     : "Not Implemented";
  return "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\n";
}

// Value of key in a query string ("a=1&token=x"), percent escapes decoded.
std::string query_value(const std::string& query, const std::string& key, bool& found) {
  found = false;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    start = amp == std::string::npos ? query.size() + 1 : amp + 1;
    auto eq = pair.find('=');
    if (eq == std::string::npos || pair.substr(0, eq) != key) continue;
    std::string raw = pair.substr(eq + 1), out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size()) {
        unsigned v = 0;
        if (std::sscanf(raw.substr(i + 1, 2).c_str(), "%2x", &v) == 1) {
          out.push_back(static_cast<char>(v));
          i += 2;
          continue;
        }
      }
      out.push_back(raw[i] == '+' ? ' ' : raw[i]);
    }
    found = true;
    return out;
  }
  return {};
}

}  // namespace

struct PreviewServer::State {
  int fps2 = 0;
  Clock clock;
  std::string token;

  mutable std::mutex preview_lock;
  int stream_clients = 0;
  double last_pull_at = -1e18;
  double last_encoded_at = -1e18;

  mutable std::mutex frame_lock;
  std::shared_ptr<const std::string> jpeg;
  long long frame_id = 0;

  std::atomic<bool> closed{false};
  int listen_fd = -1;
  int wake_fds[2] = {-1, -1};
  int port = 0;
  std::thread accept_thread;

  double now() const { return clock ? clock() : steady_seconds(); }
  void serve(int fd);
  void stream(int fd);
  void single_frame(int fd);
};

void PreviewServer::State::stream(int fd) {
  {
    std::lock_guard l(preview_lock);
    ++stream_clients;
  }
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
  if (!send_all(fd, head)) return;
  long long last_id = -1;
  double last_sent = -1e18;
  const double interval = fps2 > 0 ? 1.0 / std::max(fps2, 1) : 0.033;
  while (!closed.load()) {
    std::shared_ptr<const std::string> data;
    long long id;
    {
      std::lock_guard l(frame_lock);
      data = jpeg;
      id = frame_id;
    }
    double t = now();
    if (data && !data->empty() && (id != last_id || t - last_sent >= 1.0)) {
      last_id = id;
      last_sent = t;
      std::string part_head = std::string("--") + MJPEG_BOUNDARY + "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                              std::to_string(data->size()) + "\r\n\r\n";
      if (!send_all(fd, part_head) || !send_all(fd, *data) || !send_all(fd, "\r\n", 2)) return;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  }
}

void PreviewServer::State::single_frame(int fd) {
  {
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
    send_all(fd, status_line(204) + "Retry-After: 0.1\r\n\r\n");
    return;
  }
  std::string head = status_line(200) + "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(data->size()) +
                     "\r\nCache-Control: no-cache, no-store, must-revalidate\r\nX-Frame-Id: " + std::to_string(id) +
                     "\r\n\r\n";
  if (send_all(fd, head)) send_all(fd, *data);
}

void PreviewServer::State::serve(int fd) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string buffer;
  char chunk[4096];
  while (buffer.find("\r\n\r\n") == std::string::npos && buffer.find("\n\n") == std::string::npos) {
    if (buffer.size() > 65536) {
      send_all(fd, status_line(400) + "\r\n");
      return;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string line = buffer.substr(0, buffer.find_first_of("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    send_all(fd, status_line(400) + "\r\n");
    return;
  }
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method == "OPTIONS") {
    send_all(fd, status_line(200) + "Access-Control-Allow-Methods: GET, OPTIONS\r\n"
                                    "Access-Control-Allow-Headers: Content-Type\r\n\r\n");
    return;
  }
  if (method != "GET") {
    send_all(fd, status_line(501) + "\r\n");
    return;
  }
  std::string path = target.substr(0, target.find('#'));
  std::string query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  bool found = false;
  std::string supplied = query_value(query, "token", found);
  if (!found || !constant_time_equal(supplied, token)) {
    send_all(fd, status_line(403) + "\r\n");
    return;
  }
  if (path == "/stream") {
    stream(fd);
  } else if (path == "/frame") {
    single_frame(fd);
  } else {
    send_all(fd, status_line(404) + "\r\n");
  }
}

PreviewServer::PreviewServer(int fps2, Clock clock) : state_(std::make_shared<State>()) {
  state_->fps2 = fps2;
  state_->clock = std::move(clock);
  state_->token = base64_encode(random_bytes(24), /*url_safe=*/true, /*pad=*/false);
}

PreviewServer::~PreviewServer() { shutdown(); }

int PreviewServer::start(int port) {
  auto s = state_;
  try {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (::pipe2(s->wake_fds, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "pipe");
    }
    s->listen_fd = fd;
    s->port = ntohs(addr.sin_port);
    s->accept_thread = std::thread([s] {
      std::cout << "[VIDEO TRACKER] MJPEG HTTP server starting on 127.0.0.1:" << s->port << std::endl;
      while (!s->closed.load()) {
        pollfd fds[2] = {{s->listen_fd, POLLIN, 0}, {s->wake_fds[0], POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
          if (errno == EINTR) continue;
          std::cout << "[VIDEO TRACKER] MJPEG server error: " << std::strerror(errno) << std::endl;
          return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int c = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([s, c] {
          try {
            s->serve(c);
          } catch (const std::exception& e) {
            std::cerr << "[HTTP ERROR] : " << e.what() << std::endl;
          }
          ::close(c);
        }).detach();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cout << "[VIDEO TRACKER] MJPEG server started on port " << s->port << std::endl;
    return s->port;
  } catch (const std::exception& e) {
    std::cout << "[VIDEO TRACKER] Failed to start MJPEG server: " << e.what() << std::endl;
    return 0;
  }
}

bool PreviewServer::running() const { return state_->listen_fd >= 0 && !state_->closed.load(); }
int PreviewServer::port() const { return state_->port; }
const std::string& PreviewServer::token() const { return state_->token; }
std::string PreviewServer::stream_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/stream?token=" + state_->token;
}
std::string PreviewServer::frame_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/frame?token=" + state_->token;
}

bool PreviewServer::preview_viewer_active() const {
  std::lock_guard l(state_->preview_lock);
  if (state_->stream_clients > 0) return true;
  return state_->now() - state_->last_pull_at < PREVIEW_VIEWER_TIMEOUT_SEC;
}

bool PreviewServer::preview_frame_due() {
  double t = state_->now();
  std::lock_guard l(state_->preview_lock);
  if (t - state_->last_encoded_at < 1.0 / PREVIEW_MAX_FPS) return false;
  state_->last_encoded_at = t;
  return true;
}

void PreviewServer::publish(std::shared_ptr<const std::string> jpeg, long long frame_id) {
  std::lock_guard l(state_->frame_lock);
  state_->jpeg = std::move(jpeg);
  state_->frame_id = frame_id;
}

int PreviewServer::stream_clients() const {
  std::lock_guard l(state_->preview_lock);
  return state_->stream_clients;
}

void PreviewServer::shutdown() {
  auto& s = *state_;
  if (s.closed.exchange(true)) return;
  if (s.wake_fds[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(s.wake_fds[1], &b, 1);
  }
  if (s.accept_thread.joinable()) s.accept_thread.join();
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  for (int& fd : s.wake_fds)
    if (fd >= 0) ::close(fd), fd = -1;
}

}  // namespace zorvela::sidepair_tracker
