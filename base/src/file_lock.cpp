/*
 * Takes and releases exclusive byte-range locks that belong to the open file description rather
 * than to the process, so two separate opens in one process also exclude each other.
 */
#include "base/file_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace zorvela::fs {

namespace {
int set_lock(int fd, short type, off_t start, off_t length, int command = F_OFD_SETLK) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  lock.l_pid = 0;  // required for OFD locks
  int rc;
  // A signal can interrupt the call, above all while F_OFD_SETLKW waits, and then it is simply
  // made again.
  do {
    rc = ::fcntl(fd, command, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc;
}
}  // namespace

bool try_lock_range(int fd, off_t start, off_t length) {
  if (set_lock(fd, F_WRLCK, start, length) == 0) return true;
  // Either errno means that another holder has the range.
  if (errno == EAGAIN || errno == EACCES) return false;
  throw std::system_error(errno, std::generic_category(), "cannot lock file");
}

void lock_range(int fd, off_t start, off_t length) {
  if (set_lock(fd, F_WRLCK, start, length, F_OFD_SETLKW) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot lock file");
}

bool unlock_range(int fd, off_t start, off_t length) { return set_lock(fd, F_UNLCK, start, length) == 0; }

}  // namespace zorvela::fs
