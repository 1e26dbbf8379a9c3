/*
 * Makes one process per app id and session the primary and lets later launches pass their working
 * directory and arguments to it. A file lock decides the role; a Unix socket beside it carries one
 * JSON message per connection, answered by a single byte. acquire must run first: it takes the
 * lock or hands over, and accept_hand_over is the primary's receiving end. The socket file is
 * touched only by the holder of the lock.
 */
#include "main/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/data_home.h"
#include "base/descriptor_io.h"
#include "base/json.h"

namespace zorvela::shell {

namespace stdfs = std::filesystem;

namespace {
// Checked before each read, so a message can pass this limit by at most one buffer less a byte.
constexpr std::size_t kMaxMessage = 1 << 20;

bool fill_address(const stdfs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = path.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters are the
  // longest path accepted.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Waits up to timeout_ms for readable data on fd.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout and a failed poll both count as not readable. A peer that has closed counts as
  // readable, and the recv that follows returns 0.
  return ::poll(&p, 1, timeout_ms) > 0;
}
}  // namespace

InstanceGuard::InstanceGuard(std::string app_id) : app_id_(std::move(app_id)) {}

InstanceGuard::~InstanceGuard() {
  // The socket file goes while the lock is still held; after the lock is released, a new primary
  // may already have bound its own socket at that path.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path().c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

stdfs::path InstanceGuard::session_dir() {
  // An empty variable counts as unset.
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) return rt;
  stdfs::path dir = folders::temp_folder() / ("zorvela-" + std::to_string(::getuid()));
  ::mkdir(dir.c_str(), 0700);
  // Someone else's folder, or one others may write to, is no private folder.
  struct stat st {};
  // mkdir's result is ignored because the folder may already exist, so this check alone decides.
  // lstat does not follow a symlink, which therefore fails S_ISDIR. Mode 0700 passes; 0755 leaves
  // 0055 under the mask and is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
    throw std::runtime_error("the session folder " + dir.string() + " is not private to this user");
  return dir;
}

stdfs::path InstanceGuard::lock_path() const { return session_dir() / (app_id_ + ".lock"); }
stdfs::path InstanceGuard::socket_path() const { return session_dir() / (app_id_ + ".sock"); }

InstanceGuard::Outcome InstanceGuard::acquire(const HandOver& self) {
  // The lock belongs to the open descriptor, not to the file's existence, so a file left behind by
  // a crash blocks nobody. O_CLOEXEC keeps programs started later from holding the lock on.
  lock_fd_ = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) throw std::runtime_error("cannot open the instance lock: " + std::string(std::strerror(errno)));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    // Holding the lock means no other primary is running, so an existing socket file is a
    // leftover, and bind would fail on it.
    stdfs::path sock = socket_path();
    ::unlink(sock.c_str());
    sockaddr_un addr{};
    if (!fill_address(sock, addr)) throw std::runtime_error("the instance socket path is too long");
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The mode is narrowed before listen, since no connection can be made until then.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(sock.c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0)
      throw std::runtime_error("cannot open the instance socket: " + std::string(std::strerror(errno)));
    return Outcome::Primary;
  }
  ::close(lock_fd_);
  lock_fd_ = -1;

  json::Value msg = json::Value::object();
  msg["cwd"] = self.cwd;
  msg["args"] = self.args;
  // The newline lets accept_hand_over stop reading without waiting for the connection to end.
  std::string text = json::dumps(msg, json::compact(false)) + "\n";
  // The running instance may be between taking the lock and listening.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    if (fd >= 0 && fill_address(socket_path(), addr) &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && fs::send_all(fd, text)) {
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      bool acked = wait_readable(fd, 5000) && ::recv(fd, &ack, 1, 0) == 1;
      ::close(fd);
      // Only the byte sent after the message was parsed counts as delivery; anything else leads to
      // another attempt.
      if (acked) return Outcome::HandedOver;
    } else if (fd >= 0) {
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Another process holds the lock but never answered. This one has neither lock nor socket, so
  // accept_hand_over returns nothing here.
  return Outcome::Unguarded;
}

std::optional<HandOver> InstanceGuard::accept_hand_over() {
  if (listen_fd_ < 0) return std::nullopt;
  // The listening socket is blocking, so this waits until a launch connects.
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[4096];
  while (data.size() < kMaxMessage && wait_readable(fd, 2000)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.back() == '\n') break;
  }
  std::optional<HandOver> out;
  try {
    // The result is set, and the byte sent, only after both fields were read; a malformed message
    // leaves the result empty and the sender without its answer.
    json::Value v = json::loads(data);
    HandOver h;
    h.cwd = v.at("cwd").get<std::string>();
    for (const auto& a : v.at("args")) h.args.push_back(a.get<std::string>());
    out = std::move(h);
    fs::send_all(fd, "1");
  } catch (const std::exception&) {
    // Not one of our launches; nothing is revealed.
  }
  ::close(fd);
  return out;
}

}  // namespace zorvela::shell
