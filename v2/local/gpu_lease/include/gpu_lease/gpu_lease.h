#pragma once
// The cross-process exclusive lease of the accelerator: at most one complete
// video tracking job per lock folder runs its networks at a time. Exclusion is
// a non-blocking lock of byte 0 of a shared lock file; the owner file beside it
// only says who holds it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zorvela::gpu_lease {

inline constexpr const char* LOCK_FILE_NAME = "authoritative-tracking-gpu.lock";
inline constexpr const char* OWNER_FILE_NAME = "authoritative-tracking-gpu.owner.json";
inline constexpr const char* OWNER_TEMP_NAME = "authoritative-tracking-gpu.owner.tmp";
inline constexpr const char* OWNER_SCHEMA = "zorvela-gpu-lease-v1";

// $ZORVELA_SCIENTIFIC_GPU_LOCK_DIR; else the per-user local application-data
// folder + Zorvela/Zoza/runtime/locks; else ~/.zorvela/fish/runtime/locks. Creates nothing.
std::filesystem::path default_lock_directory();

// The owner record's text: indented by 2, ASCII-escaped, no final line break.
std::string owner_record_text(const std::string& job_id, std::int64_t pid, double acquired_at);

class GpuLease {
 public:
  explicit GpuLease(std::string job_id, const std::filesystem::path& lock_directory = {});
  ~GpuLease();
  GpuLease(const GpuLease&) = delete;
  GpuLease& operator=(const GpuLease&) = delete;

  // Waits until the lease is held (true) or cancelled() says stop (false). No time-out.
  bool acquire(const std::function<bool()>& cancelled = {}, const std::function<void(double)>& on_wait = {},
               double poll_seconds = 0.25);
  // Gives the lease up; safe at any time, any number of times.
  void release();
  // One non-blocking attempt.
  bool try_lock();

  const std::string& job_id() const { return job_id_; }
  const std::filesystem::path& lock_directory() const { return lock_directory_; }
  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& owner_path() const { return owner_path_; }
  std::optional<double> acquired_at() const { return acquired_at_; }
  bool has_handle() const { return fd_ >= 0; }

 private:
  std::string job_id_;
  std::filesystem::path lock_directory_, lock_path_, owner_path_;
  int fd_ = -1;
  std::optional<double> acquired_at_;
};

}  // namespace zorvela::gpu_lease
