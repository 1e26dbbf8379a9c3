/*
 * Copies the stream records and the names of registered feed processes out of their tables, each
 * under its own lock; a lock that cannot be had gives an empty result.
 */
#include "capture_feeds/manager.h"

namespace zorvela::feeds {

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

}  // namespace zorvela::feeds
