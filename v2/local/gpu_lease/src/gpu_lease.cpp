/*
 * Holds the lease as a lock on one byte of an open file. try_lock() creates the folders, opens the
 * file once, locks the byte and then writes the owner record; acquire() repeats it until it
 * succeeds or is cancelled; release() unlocks, closes and removes the record if it is still this
 * object's own. The shared state is fd_: a value of 0 or more means the file is open, not that the
 * lock is held, because a refused attempt keeps it open.
 */
#include "gpu_lease/gpu_lease.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/data_home.h"
#include "base/descriptor_io.h"
#include "base/file_lock.h"
#include "base/json.h"
#include "base/time.h"

namespace zorvela::gpu_lease {

namespace {

// An unset variable and an empty one look the same to callers.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reports the current errno, so it has to follow the failed call directly.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// os.makedirs(exist_ok=True): the folders every process sharing the lock folder
// must be able to enter, so the usual modes under the umask.
void make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  // Walks down from the top: for /a/b it tries /, /a and /a/b. A folder that exists already, or
  // that another process has just made, gives EEXIST and is passed over.
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0777) == 0) continue;
    if (errno != EEXIST) fail("cannot create " + current.string());
  }
  struct stat st {};
  // EEXIST is also what a plain file of that name gives, so the final path is checked to be a
  // folder.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = EEXIST;
    fail("cannot create " + dir.string());
  }
}

void write_all(int fd, const std::string& data, const std::string& what) {
  if (const int e = fs::write_all(fd, data)) throw std::system_error(e, std::generic_category(), what);
}

}  // namespace

std::filesystem::path default_lock_directory() {
  // Used exactly as given, without normalising.
  if (auto dir = env_value("ZORVELA_SCIENTIFIC_GPU_LOCK_DIR"); !dir.empty()) return dir;
  // The local application-data folder is the XDG data folder here.
  // Every tracker must find the same folder, whatever its working folder: the
  // one data-home rule of base, which takes an absolute XDG_DATA_HOME only.
  if (auto app_data = folders::data_home()) return *app_data / "Zorvela" / "Zoza" / "runtime" / "locks";
  std::filesystem::path home;
  // Takes the home folder from the account database, so this step does not depend on HOME.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  return home / ".zorvela" / "fish" / "runtime" / "locks";
}

std::string owner_record_text(const std::string& job_id, std::int64_t pid, double acquired_at) {
  json::Value record = json::Value::object();
  record["schema"] = OWNER_SCHEMA;
  record["job_id"] = job_id;
  record["pid"] = pid;
  // Cuts to whole milliseconds without rounding: 1700000000.9996 gives 1700000000999.
  record["acquired_at_unix_ms"] = static_cast<std::int64_t>(std::trunc(acquired_at * 1000.0));
  record["policy"] = "one_authoritative_tracker_per_accelerator";
  return json::dumps(record, json::indented(2, /*ensure_ascii=*/true));
}

// Touches no disk. The two file paths are built from lock_directory_, which works because the
// class declares it ahead of them.
GpuLease::GpuLease(std::string job_id, const std::filesystem::path& lock_directory)
    : job_id_(std::move(job_id)),
      lock_directory_(lock_directory.empty() ? default_lock_directory() : lock_directory),
      lock_path_(lock_directory_ / LOCK_FILE_NAME),
      owner_path_(lock_directory_ / OWNER_FILE_NAME) {}

// Unlike release(), this leaves the owner file in place and ignores a failed close, so it does not
// throw.
GpuLease::~GpuLease() {
  // Like a dropped file object: the handle closes and the byte lock with it.
  if (fd_ >= 0) ::close(fd_);
}

bool GpuLease::try_lock() {
  make_dirs(lock_directory_);
  if (fd_ < 0) {
    // No O_TRUNC, so what the file already holds survives. O_CLOEXEC keeps the handle out of
    // programs started later.
    int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot open " + lock_path_.string());
    try {
      off_t end = ::lseek(fd, 0, SEEK_END);
      if (end < 0) fail("cannot seek " + lock_path_.string());
      if (end == 0) write_all(fd, "0", "cannot write " + lock_path_.string());
      ::lseek(fd, 0, SEEK_SET);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // Stored only after the setup has succeeded; if a step above throws, fd_ stays -1 and the next
    // attempt opens the file afresh.
    fd_ = fd;
  }
  if (!fs::try_lock_range(fd_, 0, 1)) return false;
  acquired_at_ = time::unix_seconds();

  // Written beside the owner file and moved over it, so a reader sees one whole record.
  const std::string text = owner_record_text(job_id_, ::getpid(), *acquired_at_);
  // One fixed temporary name is enough, because only the holder of the lock gets this far.
  const std::filesystem::path tmp = lock_directory_ / OWNER_TEMP_NAME;
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) fail("cannot write " + tmp.string());
  try {
    write_all(out, text, "cannot write " + tmp.string());
  } catch (...) {
    ::close(out);
    throw;
  }
  // Some write errors show up only at close, so this is checked before the record replaces the old
  // one.
  if (::close(out) != 0) fail("cannot write " + tmp.string());
  if (::rename(tmp.c_str(), owner_path_.c_str()) != 0) fail("cannot replace " + owner_path_.string());
  return true;
}

bool GpuLease::acquire(const std::function<bool()>& cancelled, const std::function<void(double)>& on_wait,
                       double poll_seconds) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  // -1 differs from second 0, so the first refusal is reported at once.
  std::int64_t last_reported_second = -1;
  // At least 50 ms between attempts, so a poll time of 0 does not spin.
  const double sleep_seconds = std::max(0.05, poll_seconds);
  while (true) {
    // Tested before each attempt: a wait cancelled from the start creates no folder or file.
    // release() closes the handle a refused attempt left open.
    if (cancelled && cancelled()) {
      release();
      return false;
    }
    if (try_lock()) return true;
    const double waited = std::chrono::duration<double>(clock::now() - started).count();
    const auto waited_second = static_cast<std::int64_t>(waited);
    // At most one report per whole second: refusals at 0.0, 0.25, 0.5 and 0.75 s give one, and the
    // next comes after 1 s has passed.
    if (on_wait && waited_second != last_reported_second) {
      last_reported_second = waited_second;
      on_wait(waited);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(sleep_seconds));
  }
}

void GpuLease::release() {
  if (fd_ < 0) return;
  // Refused when the byte was never locked (a cancelled wait): that is fine.
  fs::unlock_range(fd_, 0, 1);
  const int fd = fd_;
  // Cleared before closing, so a failing close cannot lead to a second one on the same number.
  fd_ = -1;
  if (::close(fd) != 0) fail("cannot close " + lock_path_.string());

  json::Value record = json::Value::object();
  try {
    // A missing or unreadable record leaves the empty object, which matches nothing below, so no
    // file is removed.
    record = json::load_file(owner_path_.string());
  } catch (const std::exception&) {
  }
  if (!record.is_object()) return;
  const auto job = record.find("job_id");
  const auto pid = record.find("pid");
  const bool same_job = job != record.end() && job->is_string() && job->get<std::string>() == job_id_;
  const bool same_pid =
      pid != record.end() && pid->is_number() && pid->get<double>() == static_cast<double>(::getpid());
  // The lock is already gone here and another process may have written its own record, so job and
  // process must both match before it is deleted.
  if (same_job && same_pid) {
    std::error_code ec;
    std::filesystem::remove(owner_path_, ec);
  }
}

}  // namespace zorvela::gpu_lease
