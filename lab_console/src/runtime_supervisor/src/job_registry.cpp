/*
 * Builds the registry key of a job, lists the registered keys and ends the registered children at
 * closing. Listing and closing both work under processes_lock and quietly return when it cannot be
 * taken.
 */
#include "runtime_supervisor/job_registry.h"

#include <signal.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "base/job_folder.h"

namespace zorvela::supervisor {

std::string tracking_process_key(const std::string& video_id) { return std::string(kTrackingKeyPrefix) + video_id; }

std::filesystem::path JobRegistry::tracking_dir() const { return job_folder::tracking_jobs_folder(app_data_); }

std::set<std::string> JobRegistry::registered_names() {
  std::set<std::string> names;
  auto guard = processes_lock.lock();
  if (!guard) return names;
  for (const auto& [key, child] : processes) names.insert(key);
  return names;
}

void JobRegistry::stop_all(std::ostream& out) {
  auto guard = processes_lock.lock();
  if (!guard) return;
  std::vector<std::pair<std::string, proc::Child>> taken;
  // The children are moved out before the maps are cleared, so their handles outlive the entries.
  for (auto& [key, child] : processes) taken.emplace_back(key, std::move(child));
  processes.clear();
  relays.clear();
  // The map has no order of its own; sorting by key fixes the order of the printed lines.
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, child] : taken) {
    out << "Stopping process: " << key << std::endl;
    if (child.pid() > 0 && !child.exited()) {
      proc::terminate_tree(child.pid());
      child.signal_group(SIGKILL);
      child.try_wait();  // reaped now if it has gone already; never waited for
    }
  }
}

}  // namespace zorvela::supervisor
