#pragma once
// Whole writes to an open descriptor: a write may take fewer bytes than it
// was given or be interrupted by a signal, and every caller must go on
// until all of it is out.
#include <string_view>

namespace zorvela::fs {

// Writes all of data to fd, going on after short and interrupted writes.
// Returns 0, or the errno of the write that failed (EIO for a descriptor
// that takes no byte at all).
[[nodiscard]] int write_all(int fd, std::string_view data);

// Sends head, body and tail on a socket as one stream without raising
// SIGPIPE; false when the peer is gone or the send fails.
bool send_all(int fd, std::string_view head, std::string_view body = {}, std::string_view tail = {});

}  // namespace zorvela::fs
