#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorvela::fs {

struct AtomicWriteOptions {
  // Fixed temporary name (a sibling in the same folder), e.g. "performance.json.tmp".
  // Empty: a unique sibling name, so that concurrent writers never share one.
  std::string temp_name;
  bool fsync = false;
  // A link at the path is replaced itself, as a rename over it does; by
  // default the file it points to is replaced and the link survives.
  bool replace_link = false;
};

// Which step of an atomic write or copy failed, with the system error code,
// so that callers can word the failure their own way.
class AtomicWriteError : public std::runtime_error {
 public:
  enum class Step { OpenSource, CreateTemp, Write, Copy, Flush, Activate };
  AtomicWriteError(Step step, int error_code, const std::string& message)
      : std::runtime_error(message), step_(step), code_(error_code) {}
  Step step() const { return step_; }
  int error_code() const { return code_; }
  // The path the caller asked to write (not the temporary sibling the
  // message may name), so that the error can be worded for it.
  const std::string& target() const { return target_; }
  void set_target(std::string target) { target_ = std::move(target); }

 private:
  Step step_;
  int code_;
  std::string target_;
};

// Writes data to a temporary sibling (created new, never reusing a file),
// flushes it and renames it over path. A target that is a link is replaced at
// the file it resolves to. Readers see the old or the new content, never a
// torn file; on failure the temporary file is removed. Throws AtomicWriteError.
void atomic_write(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Copies source into path by the same protocol through a fixed 8 KiB buffer;
// returns the number of bytes copied. Throws AtomicWriteError.
std::uint64_t atomic_copy(const std::string& source, const std::string& path, const AtomicWriteOptions& options = {});

// Renames tmp over path as the atomic writes end (path itself: a link there
// is replaced, not followed), a large file replaced let go on a thread of its
// own rather than freed inside the rename. 0, or the rename's errno (tmp
// then stays where it was).
int rename_over(const std::string& tmp, const std::string& path);

// "." + file name + "." + random UUID + ".tmp" beside path.
std::string unique_temp_sibling(const std::string& path);

// Whole-file read of a regular file; throws std::runtime_error naming the
// path when it cannot be read. A folder, pipe, socket or device is refused
// before it is opened.
std::string read_file(const std::string& path);

// read_file for a file that may well be absent: nothing instead of the
// error. `error`, when given, receives the errno (EISDIR for a folder, EINVAL
// for a pipe, socket or device), or 0 after a read.
std::optional<std::string> try_read_file(const std::string& path, int* error = nullptr);

// Crash tests stop a writer at fixed points: "created", "partial", "written",
// "before_rename". Null (the default) observes nothing.
using AtomicWriteObserver = void (*)(const char* point);
void set_atomic_write_observer(AtomicWriteObserver observer);

// The system's text for an error code followed by " (os error N)".
std::string os_error_text(int error_code);

}  // namespace zorvela::fs
