/*
 * Expires stale job records, then deletes source folders that no job refers to. Job state is read
 * and changed under the store's lock, while the slow disk walk and the deletions run through
 * run_blocking with the lock released. Dropping records in the first phase can free source folders
 * for the second phase of the same run. A folder is renamed to end in the removing suffix before
 * it is deleted, so a later sweep can recognise and finish a deletion that stopped halfway.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "base/digest.h"
#include "worker/error.h"
#include "worker/state_file.h"
#include "worker/store.h"

namespace zorvela::worker {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kRemovingSuffix = ".removing";

// A stamp ahead of the clock gives age 0 instead of a wrapped or negative one, so an entry dated
// in the future is kept.
Stamp age(Stamp now, Stamp then) { return now > then ? now - then : 0; }

// Uses lstat, so a symbolic link counts as a link and not as the folder it points to.
bool is_real_folder(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw error_from_io(errno);
  return S_ISDIR(st.st_mode);
}

std::vector<stdfs::path> list(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) throw error_from_io(ec.value());
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) throw error_from_io(ec.value());
    out.push_back(it->path());
  }
  return out;
}

// The results are matched as text against paths from the directory walk, so both must spell a
// folder the same way.
std::set<std::string> referenced_sources(const JobStore& store) {
  std::set<std::string> out;
  for (const auto& [id, job] : store.state.jobs) {
    try {
      out.insert(job_source_dir(store.data_root, job));
    } catch (const WorkerError&) {
    }
  }
  return out;
}

}  // namespace

Task<void> sweep_worker_storage(std::shared_ptr<JobStore> store) {
  const stdfs::path root(store->data_root);
  // Phase 1: expired jobs.
  std::vector<std::string> removed;
  {
    auto guard = co_await store->lock.lock();
    const Stamp now = store->clock();
    for (const auto& [id, job] : store->state.jobs) {
      const Stamp a = age(now, job.updated_at_ms);
      if ((is_terminal_status(job.status) && a >= kTerminalJobExpiryMs) ||
          (job.status == kAwaitingSegments && a >= kAwaitingJobExpiryMs))
        removed.push_back(id);
    }
    // Erased in a second pass, since erasing the current entry would invalidate the iterator of
    // the loop above.
    for (const auto& id : removed) store->state.jobs.erase(id);
    if (!removed.empty()) co_await run_blocking([&] { save_persisted_state(store->data_root, store->state); });
  }
  // Runs after the shortened state is saved, so no saved record is left naming a deleted folder.
  co_await run_blocking([&] {
    for (const auto& id : removed) {
      std::error_code ec;
      stdfs::remove_all(root / "jobs" / id, ec);
    }
  });

  // Phase 2: source folders no job refers to, unchanged for a day.
  std::set<std::string> referenced;
  {
    auto guard = co_await store->lock.lock();
    referenced = referenced_sources(*store);
  }
  std::vector<stdfs::path> candidates;
  co_await run_blocking([&] {
    const stdfs::path sources = root / "sources";
    std::error_code ec;
    // A missing folder leaves ec clear and ends the walk; a failed check goes on to list instead
    // of passing for an empty store.
    if (!stdfs::exists(sources, ec) && !ec) return;
    for (const auto& client : list(sources)) {
      if (!is_real_folder(client)) continue;
      for (const auto& source : list(client)) {
        if (!is_real_folder(source)) continue;
        const std::string name = source.filename().string();
        if (name.ends_with(kRemovingSuffix)) {
          candidates.push_back(source);  // a removal cut short earlier
          continue;
        }
        if (referenced.count(source.string())) continue;
        struct stat st {};
        if (::stat(source.c_str(), &st) != 0) throw error_from_io(errno);
        const long long mtime_ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        const Stamp now = store->clock();
        // A time before 1970 counts as now, which gives age 0 and keeps the folder.
        const Stamp modified = mtime_ms < 0 ? now : static_cast<Stamp>(mtime_ms);
        if (age(now, modified) < kSourceFolderExpiryMs) continue;
        candidates.push_back(source);
      }
    }
  });
  for (const auto& source : candidates) {
    stdfs::path doomed = source;
    if (!source.filename().string().ends_with(kRemovingSuffix)) {
      // Checked again under the lock: a job made since the snapshot may
      // rely on this folder. Moved aside there, removed without the lock.
      auto guard = co_await store->lock.lock();
      if (referenced_sources(*store).count(source.string())) continue;
      doomed = source.string() + "." + uuid4() + std::string(kRemovingSuffix);
      std::error_code ec;
      co_await run_blocking([&] { stdfs::rename(source, doomed, ec); });
      if (ec) continue;
    }
    co_await run_blocking([&] {
      std::error_code ec;
      stdfs::remove_all(doomed, ec);
    });
  }
}

}  // namespace zorvela::worker
