#pragma once
#include <string>

#include "base/atomic_file.h"

namespace zorvela::pyerr {

// The error text Python's open(path, "w") and its write give where an atomic
// write of path failed: the file system's words with the path for the file's
// creation or its move into place ("[Errno 2] No such file or directory:
// 'status.json'"), without it for the write itself ("[Errno 28] ...").
std::string open_for_writing_error(const fs::AtomicWriteError& e, const std::string& path);

// An OSError's text for errno code on path as Python words it, the path in
// Python's quotes: "[Errno 20] Not a directory: 'out/report.json'".
std::string os_error_words(int code, const std::string& path);

// Creates the folder path and its missing ancestors as Python's
// os.makedirs(path, exist_ok=True) does, failing where it fails with its
// errno and the folder it names (a file where a folder should be is EEXIST)
// as a std::filesystem::filesystem_error.
void make_folders(const std::string& path);

}  // namespace zorvela::pyerr
