#pragma once
// What the stream files share: the read of a feed's status or manifest file,
// the compact sorted form, the atomic write and the record update under the
// streams lock.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/record_codec.h"
#include "base/utf8.h"
#include "capture_feeds/manager.h"
#include "capture_feeds/outcome.h"

namespace zorvela::feeds::stream_files {

namespace fsys = std::filesystem;

inline constexpr std::string_view kStreamNotFound = "Stream not found";

// A status or manifest file as the listing and the acknowledgement waits read
// it: strict JSON in UTF-8 (a byte-order mark does not parse); nothing when
// it is missing, unreadable, or caught mid-write. Text that is not UTF-8 is
// no record at all, not one with replacement characters in its texts.
inline std::optional<json::Value> read_json_file(const fsys::path& path) {
  return json::try_load_file(path.string(), {.require_utf8 = true});
}

// Free-form trees are written compact with their keys sorted.
inline std::string compact_sorted(const json::Value& value) {
  return records::write_compact(records::sorted_tree(value));
}

inline void write_file_atomic(const fsys::path& path, std::string_view bytes) {
  fs::atomic_write(path.string(), bytes, {.temp_name = "", .fsync = true});
}

template <class T>
T clamp_or(const std::optional<T>& value, T low, T high, T fallback) {
  return value ? std::min(high, std::max(low, *value)) : fallback;
}

// Updates one record under the streams lock.
template <class F>
Outcome update_stream(CaptureFeedManager& feeds, const std::string& stream_id, F&& change) {
  auto guard = feeds.streams_lock.lock();
  if (!guard) return std::string(kRegistryUnavailable);
  auto it = feeds.streams.find(stream_id);
  if (it == feeds.streams.end()) return std::string(kStreamNotFound);
  change(it->second);
  return std::nullopt;
}

}  // namespace zorvela::feeds::stream_files
