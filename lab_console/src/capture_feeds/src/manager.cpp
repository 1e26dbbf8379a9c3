#include "capture_feeds/manager.h"

#include <signal.h>

#include <algorithm>
#include <ostream>

namespace zorvela::feeds {

std::string tracking_process_key(const std::string& video_id) { return std::string(kTrackingKeyPrefix) + video_id; }

void RelayDrain::finish_one() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_ > 0 && --open_ == 0) done_.notify_all();
}

bool RelayDrain::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return done_.wait_for(lock, timeout, [this] { return open_ == 0; });
}

CaptureFeedManager::~CaptureFeedManager() = default;

std::vector<json::Value> CaptureFeedManager::list_streams() {
  std::vector<json::Value> out;
  auto guard = streams_lock.lock();
  if (!guard) return out;
  for (const auto& [id, record] : streams) out.push_back(record);
  return out;
}

std::set<std::string> CaptureFeedManager::registered_names() {
  std::set<std::string> names;
  auto guard = processes_lock.lock();
  if (!guard) return names;
  for (const auto& [key, child] : processes) names.insert(key);
  return names;
}

void CaptureFeedManager::stop_registered_tracking_processes(std::ostream& out) {
  auto guard = processes_lock.lock();
  if (!guard) return;
  std::vector<std::pair<std::string, proc::Child>> taken;
  for (auto it = processes.begin(); it != processes.end();) {
    if (it->first.rfind(kTrackingKeyPrefix, 0) == 0) {
      taken.emplace_back(it->first, std::move(it->second));
      relays.erase(it->first);
      it = processes.erase(it);
    } else {
      ++it;
    }
  }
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

}  // namespace zorvela::feeds
