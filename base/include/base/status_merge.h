#pragma once
// Merging writers of one JSON object file (the job status file above all).
// Every writer in a process takes the same lock, reads the current object,
// changes it, and replaces the file through a uniquely named temporary
// sibling, so threads never share a temporary file and readers in other
// processes see either the old or the new whole record. Across processes the
// merge also holds an exclusive flock() of the file's folder, which writers in
// other languages can take as well (fcntl.flock on the folder in Python).
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace zorvela::status {

// The one lock of this process for merged files.
std::mutex& merge_lock();

// The lock merge_json_file holds while it rewrites `path`: this process's
// merge lock and an exclusive flock() of the file's folder. Other
// read-modify-write callers of one file hold it the same way.
class FileMergeLock {
 public:
  explicit FileMergeLock(const std::string& path);
  ~FileMergeLock();
  FileMergeLock(const FileMergeLock&) = delete;
  FileMergeLock& operator=(const FileMergeLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int folder_fd_ = -1;
};

// The status file's text form: indent 2, ": " after keys, UTF-8 as is, no
// final line break, and null where a value is not finite (the desktop reads
// the file strictly).
json::WriteOptions status_write_options();

struct MergeOptions {
  // false: start from an empty object instead of the file's content.
  bool merge = true;
  // true: a missing file is left missing (the edit is not called).
  bool require_existing = false;
  // true: valid JSON that is not an object counts as an empty record too.
  bool non_object_as_empty = false;
  // true: a value that counts as empty as the interpreter tests it (false, 0,
  // "", []) starts an empty record; any other value that is no object is refused.
  bool falsy_as_empty = false;
  json::WriteOptions write = status_write_options();
  // true: the new file reaches the disk before it replaces the old one.
  bool fsync = false;
};

// Reads `path` (missing, unreadable or invalid JSON: an empty object; valid
// JSON that is not an object: std::runtime_error, the file untouched), lets
// `edit` change the record, creates the parent folder and replaces the file.
// Returns false only when require_existing left a missing file alone.
// Errors of reading the object's kind, the edit and the write reach the caller.
bool merge_json_file(const std::string& path, const std::function<void(json::Value& record)>& edit,
                     const MergeOptions& options = {});
// The same, where `edit` may decline the change (false): the file is then left as it is.
bool merge_json_file_if(const std::string& path, const std::function<bool(json::Value& record)>& edit,
                        const MergeOptions& options = {});

// dict.update of the file's object with `updates` (an object): existing keys
// keep their place, new ones are appended.
bool merge_keys(const std::string& path, const json::Value& updates, const MergeOptions& options = {});

// A record that is no object cannot take an update: dict.update's
// AttributeError ("'list' object has no attribute 'update'").
class NoUpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Python's dict.update on ordered objects.
void update_object(json::Value& target, const json::Value& updates);

}  // namespace zorvela::status
