#pragma once
// Byte-range locks held by an open file description (Linux OFD locks): the
// lock belongs to the open file, not to the process, so two separately opened
// descriptors exclude each other inside one process as well as across
// processes, and the lock goes away when its last descriptor is closed.
#include <sys/types.h>

namespace zorvela::fs {

// Non-blocking exclusive lock of [start, start + length). false when another
// open file holds an overlapping lock; std::system_error on any other failure.
bool try_lock_range(int fd, off_t start, off_t length);

// Blocking form: waits until the range is free (interrupted waits resume);
// std::system_error on any failure.
void lock_range(int fd, off_t start, off_t length);

// Unlocks the range; false (errno kept) when the system refuses.
bool unlock_range(int fd, off_t start, off_t length);

}  // namespace zorvela::fs
