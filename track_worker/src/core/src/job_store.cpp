/*
 * Loads the worker's saved state at start and puts jobs that were interrupted back in the queue.
 * The file work runs through run_blocking, away from the coroutine. If a job was requeued, the
 * changed state is saved under the store's lock before the store is handed out, so file and memory
 * agree.
 */
#include "worker/job_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/job_folder.h"
#include "worker/error.h"
#include "worker/job_processes.h"
#include "worker/state_file.h"

namespace zorvela::worker {

Stamp now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which is reported as 0.
  return ms < 0 ? 0 : static_cast<Stamp>(ms);
}

OpenedState read_state_for_start(const std::string& data_root, Stamp now) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(data_root) / "jobs", ec);
  if (ec) throw error_from_io(ec.value());
  OpenedState out;
  const std::string path = (std::filesystem::path(data_root) / "state.json").string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No state file means a first start: the default state is returned and nothing is requeued.
    if (errno == ENOENT) return out;
    throw error_from_io(errno);
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      throw error_from_io(code);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  try {
    out.state = parse_persisted_state(bytes);
  } catch (const records::DecodeError& e) {
    throw error_with_context(error_from_json(e.what()), "invalid worker state.json");
  }
  for (auto& [id, job] : out.state.jobs) {
    // At start no job can really be running under this worker, so "running" marks one that was cut
    // off. Jobs with another status stay as they are.
    if (job.status != "running") continue;
    // A worker killed outright leaves its job script running; it must not
    // write this job's folder while the job runs again.
    end_processes_running_task(zorvela::job_folder::task_file(std::filesystem::path(data_root) / "jobs" / id).string());
    job.status = "queued";
    job.error = std::string(kRequeueMessage);
    job.updated_at_ms = now;
    out.requeued = true;
  }
  return out;
}

Task<std::shared_ptr<JobStore>> load_job_store(std::string data_root) {
  OpenedState opened;
  // Capturing by reference works because the coroutine frame, which holds opened and data_root,
  // stays alive while it is suspended here.
  co_await run_blocking([&] { opened = read_state_for_start(data_root, now_ms()); });
  auto store = std::make_shared<JobStore>();
  store->data_root = data_root;
  store->state = std::move(opened.state);
  // When nothing was requeued the file already matches memory, so the write is skipped.
  if (opened.requeued) {
    auto guard = co_await store->lock.lock();
    co_await run_blocking([&] { save_persisted_state(store->data_root, store->state); });
  }
  co_return store;
}

}  // namespace zorvela::worker
