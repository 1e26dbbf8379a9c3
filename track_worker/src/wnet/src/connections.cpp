/*
 * Works out the connection limits from the environment and keeps the table of held connections.
 * Admission, departure and eviction all take the same mutex, so the size check and the removal
 * that makes room happen as one step.
 */
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "worker/wnet.h"

namespace zorvela::worker {

WnetConnectionLimits wnet_connection_limits_from_environment() {
  WnetConnectionLimits limits;
  auto millis = [](const char* name, std::chrono::milliseconds& out) {
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    // The whole text must be a number above 0; "5s" or "0" leaves the default standing.
    if (errno == 0 && *end == '\0' && n > 0) out = std::chrono::milliseconds(n);
  };
  millis("ZORVELA_WNET_RECEIVE_DEADLINE_MS", limits.receive_deadline);
  millis("ZORVELA_WNET_DRAIN_DEADLINE_MS", limits.drain_deadline);
  millis("ZORVELA_WNET_HEAD_DEADLINE_MS", limits.head_deadline);
  if (const char* v = std::getenv("ZORVELA_WNET_UNAUTHENTICATED_BODY_BYTES"); v && *v) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(v, &end, 10);
    // Zero is accepted here. A leading minus is refused because strtoull would wrap -1 into a huge
    // allowance.
    if (errno == 0 && *end == '\0' && v[0] != '-') limits.unauthenticated_body_bytes = n;
  }
  if (const char* v = std::getenv("ZORVELA_WNET_MAX_CONNECTIONS"); v && *v) {
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    if (errno == 0 && *end == '\0' && n > 0) limits.max_connections = static_cast<std::size_t>(n);
  }
  if (limits.max_connections == 0) {
    // What the descriptor limit leaves after the worker's own files, job
    // processes and logs.
    rlimit files{};
    const rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    const rlim_t usable = soft == RLIM_INFINITY ? 65536 : soft;
    // A descriptor limit of 1024 gives 960 connections, 100 gives 50, and 10 still gives the floor
    // of 8.
    limits.max_connections =
        static_cast<std::size_t>(std::clamp<rlim_t>(usable > 128 ? usable - 64 : usable / 2, 8, 65536));
  }
  return limits;
}

std::shared_ptr<WnetConnections::Entry> WnetConnections::admit(int fd) {
  std::lock_guard lock(mutex_);
  if (open_.size() >= cap_ && !drop_one_locked()) return nullptr;
  auto entry = std::make_shared<Entry>();
  entry->fd = fd;
  // Keys only grow, so map order is age order, which eviction relies on.
  open_.emplace(next_++, entry);
  return entry;
}

void WnetConnections::leave(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  // Matches by entry, not by descriptor; one already evicted is no longer found, and nothing
  // happens.
  std::erase_if(open_, [&](const auto& kv) { return kv.second == entry; });
}

bool WnetConnections::drop_one() {
  std::lock_guard lock(mutex_);
  return drop_one_locked();
}

// The caller must hold the mutex. The oldest busy stranger is only a fallback while the scan looks
// for an idle one: with A busy, B authenticated and C idle, C goes although A is older.
bool WnetConnections::drop_one_locked() {
  auto victim = open_.end();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second->authenticated->load()) continue;
    if (!it->second->busy.load()) {
      victim = it;
      break;
    }
    if (victim == open_.end()) victim = it;
  }
  if (victim == open_.end()) return false;
  // Shut down, not closed: the descriptor stays its connection's until that
  // connection leaves (under this lock), so no other socket is hit; its
  // pending reads end and it closes itself.
  ::shutdown(victim->second->fd, SHUT_RDWR);
  // Erased at once, so the caller has its room before the evicted connection has finished closing.
  open_.erase(victim);
  return true;
}

std::size_t WnetConnections::size() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace zorvela::worker
