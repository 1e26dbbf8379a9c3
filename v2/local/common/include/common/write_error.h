#pragma once
#include <string>

#include "base/atomic_file.h"

namespace zorvela::pyerr {

// The error text Python's open(path, "w") and its write give where an atomic
// write of path failed: the file system's words with the path for the file's
// creation or its move into place ("[Errno 2] No such file or directory:
// 'status.json'"), without it for the write itself ("[Errno 28] ...").
std::string open_for_writing_error(const fs::AtomicWriteError& e, const std::string& path);

}  // namespace zorvela::pyerr
