#pragma once
#include <stdexcept>
#include <string>

namespace zorvela::fs {

// A whole-file read that failed (fs::read_file): the usual "cannot read
// <path>" text, with the errno beside it (0 for a path that is no regular
// file), so a caller can pass the file system's own error on.
class ReadError : public std::runtime_error {
 public:
  ReadError(const std::string& message, std::string path, int code)
      : std::runtime_error(message), path_(std::move(path)), code_(code) {}
  const std::string& path() const noexcept { return path_; }
  int code() const noexcept { return code_; }

 private:
  std::string path_;
  int code_;
};

// The file system's words for an error on path, as Python's OSError puts
// them: "[Errno 2] No such file or directory: 'a.track'".
std::string os_error_message(int code, const std::string& path);

// The OSError subclass Python raises for an errno (FileNotFoundError for
// ENOENT, IsADirectoryError for EISDIR, ...), "OSError" where it has none.
const char* os_error_kind(int code);

}  // namespace zorvela::fs
