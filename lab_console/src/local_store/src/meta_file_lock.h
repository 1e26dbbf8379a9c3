#pragma once
// The one lock of a record file that several writers rewrite (a video's
// metadata file: review edits, zone saves, playback conversions, deletion).
// Inside the process one mutex per file; across processes an OFD lock on a
// hidden sibling, because the file itself is replaced by every write.
#include <filesystem>
#include <memory>
#include <mutex>

namespace zorvela::store::detail {

class MetaFileLock {
 public:
  explicit MetaFileLock(const std::filesystem::path& file);
  ~MetaFileLock();
  MetaFileLock(const MetaFileLock&) = delete;
  MetaFileLock& operator=(const MetaFileLock&) = delete;

  // The sibling that carries the cross-process lock.
  static std::filesystem::path lock_path(const std::filesystem::path& file);

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> held_;
  int fd_ = -1;
};

}  // namespace zorvela::store::detail
