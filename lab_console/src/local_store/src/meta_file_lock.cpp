/*
 * Gives one holder at a time access to a data file, first among threads through a mutex shared per
 * path, then among processes through a range lock on a lock file beside it.
 */
#include "meta_file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_map>

#include "base/file_lock.h"
#include "local_store/data_files.h"
#include "local_store/sqlite.h"

namespace zorvela::store::detail {

namespace stdfs = std::filesystem;

namespace {

// Keyed by the file's absolute, normal form; entries whose mutex nobody holds
// any more are dropped as the table grows.
std::shared_ptr<std::mutex> mutex_for(const stdfs::path& file) {
  static std::mutex table_mutex;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> table;
  std::error_code ec;
  // Resolving the parent lets two spellings of one folder reach the same mutex. If that fails, the
  // path is used as given.
  stdfs::path parent = stdfs::weakly_canonical(file.parent_path(), ec);
  if (ec) parent = file.parent_path();
  const std::string key = (parent / file.filename()).lexically_normal().string();
  std::lock_guard<std::mutex> lock(table_mutex);
  if (table.size() > 256) std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = table[key];
  // The table holds weak pointers, so a mutex lives only as long as its users, and an expired slot
  // is filled anew.
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

}  // namespace

// "x/a.json" is locked through "x/.a.json.lock". A separate file keeps the lock in place even when
// the data file itself is replaced by a rename.
stdfs::path MetaFileLock::lock_path(const stdfs::path& file) {
  return file.parent_path() / ("." + file.filename().string() + ".lock");
}

MetaFileLock::MetaFileLock(const stdfs::path& file) : mutex_(mutex_for(file)), held_(*mutex_) {
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  const stdfs::path lock = lock_path(file);
  do {
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0)
    throw StoreError("Cannot lock the data file: " + os_text(std::error_code(errno, std::system_category())));
  // The destructor does not run when a constructor throws, so the descriptor is closed by hand on
  // failure.
  try {
    fs::lock_range(fd_, 0, 1);
  } catch (const std::system_error& e) {
    ::close(fd_);
    throw StoreError("Cannot lock the data file: " + os_text(e.code()));
  }
}

MetaFileLock::~MetaFileLock() {
  // Runs before the members are destroyed, so the file lock goes before the mutex.
  if (fd_ >= 0) ::close(fd_);  // closing the description drops its lock
}

}  // namespace zorvela::store::detail
