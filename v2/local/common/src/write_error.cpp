/*
 * Builds error texts in Python's form, such as "[Errno 2] No such file or directory: 'a'", and
 * creates a folder with its missing parents. The texts are returned; a failed creation throws
 * filesystem_error carrying the errno.
 */
#include "common/write_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/argparse.h"

namespace zorvela::pyerr {

std::string open_for_writing_error(const fs::AtomicWriteError& e, const std::string& path) {
  using Step = fs::AtomicWriteError::Step;
  std::string text = "[Errno " + std::to_string(e.error_code()) + "] " + std::strerror(e.error_code());
  // A failed write or flush is reported without the path, as Python does for a file that is
  // already open.
  if (e.step() == Step::Write || e.step() == Step::Flush) return text;
  return text + ": " + argparse::python_str_repr(path);
}

std::string os_error_words(int code, const std::string& path) {
  return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + argparse::python_str_repr(path);
}

void make_folders(const std::string& path) {
  std::filesystem::path head = std::filesystem::path(path).parent_path(), tail = std::filesystem::path(path).filename();
  // A trailing slash gives an empty filename: "a/b/" splits into "a/b" and "", so a second split
  // yields "a" and "b".
  if (tail.empty()) {
    tail = head.filename();
    head = head.parent_path();
  }
  struct stat st {};
  if (!head.empty() && !tail.empty() && ::stat(head.c_str(), &st) != 0) {
    try {
      make_folders(head.string());
    } catch (const std::filesystem::filesystem_error& e) {
      if (e.code().value() != EEXIST) throw;  // another process made it meanwhile
    }
    // For "a/." the recursion has already made "a".
    if (tail == ".") return;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return;
  // Saved before stat, which may overwrite errno. A folder that already exists counts as success.
  const int code = errno;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw std::filesystem::filesystem_error("cannot create folder", path, std::error_code(code, std::generic_category()));
}

}  // namespace zorvela::pyerr
