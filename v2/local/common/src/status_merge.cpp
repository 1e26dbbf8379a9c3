/*
 * Runs a read-modify-write cycle on a JSON object kept in a file. merge_json_object takes a
 * process-wide mutex, then a file lock on a sibling path, loads the object, lets the caller's
 * callback change it and replaces the file in one atomic write with both still held. update_object
 * is a ready-made shallow merge that such a callback can use.
 */
#include "common/status_merge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/atomic_file.h"

namespace zorvela::status_merge {
namespace {

std::mutex& process_lock() {
  static std::mutex m;
  return m;
}

// Advisory lock on a sibling file: the status file itself is replaced by
// rename, so a lock on its inode would not be seen by the next writer.
class SiblingLock {
 public:
  explicit SiblingLock(const std::string& path) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;  // a read-only folder still gets the in-process lock
    // A signal can interrupt the blocking wait, so EINTR means try again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~SiblingLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }
  SiblingLock(const SiblingLock&) = delete;
  SiblingLock& operator=(const SiblingLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

json::WriteOptions status_write_options() {
  json::WriteOptions o = json::indented(2, false);
  o.non_finite = json::NonFinite::Null;
  return o;
}

// Shallow: a nested object is replaced whole, so {"a":{"x":1}} updated with {"a":{"y":2}} becomes
// {"a":{"y":2}}.
void update_object(json::Value& target, const json::Value& updates) {
  if (!target.is_object() || !updates.is_object()) throw std::runtime_error("status record is not a JSON object");
  for (auto it = updates.begin(); it != updates.end(); ++it) target[it.key()] = it.value();
}

std::optional<json::Value> merge_json_object(const std::string& path, const std::function<void(json::Value&)>& update,
                                             const MergeOptions& options) {
  std::error_code ec;
  if (!options.create_missing && !std::filesystem::exists(path, ec)) return std::nullopt;
  // Not recursive: an update callback must not call merge_json_object again, even for another
  // path.
  std::lock_guard guard(process_lock());
  auto parent = std::filesystem::path(path).parent_path();
  // The folder must exist before SiblingLock can create its lock file there.
  if (options.create_missing && !parent.empty()) std::filesystem::create_directories(parent);
  SiblingLock lock(path);
  json::Value data = json::Value::object();
  if (!options.replace && std::filesystem::exists(path, ec)) {
    json::ReadOptions read;
    read.allow_bom = options.allow_bom;
    try {
      data = json::loads(fs::read_file(path), read);
    } catch (const std::exception&) {
      if (!options.unreadable_as_empty) throw;
      data = json::Value::object();
    }
  }
  // Valid JSON of another kind, such as [], throws here even with unreadable_as_empty, which
  // covers only a failed read or parse.
  if (!data.is_object()) throw std::runtime_error("status file does not hold a JSON object");
  // If the callback throws, nothing has been written and the old file stays.
  update(data);
  fs::atomic_write(path, json::dumps(data, status_write_options()));
  return data;
}

}  // namespace zorvela::status_merge
