/*
 * Writes whole buffers to a descriptor, carrying on after short writes and signals. write_all
 * reports an errno or 0, send_all only success or failure; on failure part of the data may already
 * be out.
 */
#include "base/descriptor_io.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zorvela::fs {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that takes nothing would otherwise be retried for ever.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool send_all(int fd, std::string_view head, std::string_view body, std::string_view tail) {
  iovec iov[3];
  int count = 0;
  for (std::string_view part : {head, body, tail})
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  int first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<std::size_t>(count - first);
    // A peer that has closed gives an error here instead of a SIGPIPE that could end the process.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    // Skips the parts sent in full, then trims the one cut short: with parts of 10 and 5 bytes and
    // 12 sent, the first is passed and the second resumes at offset 2 with 3 left.
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

}  // namespace zorvela::fs
