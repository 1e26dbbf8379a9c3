#include "records/runtime.h"

namespace zorvela::records {

std::vector<RuntimeTrackingTarget> decode_tracking_targets(Source& source) {
  return Codec<std::vector<RuntimeTrackingTarget>>::read(source);
}

std::vector<RuntimeEvent> decode_runtime_events(Source& source) {
  return Codec<std::vector<RuntimeEvent>>::read(source);
}

void set_current_job_index(json::Value& batch_view, std::optional<std::uint64_t> index) {
  batch_view["currentJobIndex"] = index ? json::Value(*index) : json::Value(nullptr);
}

void set_tracking_fish_found(json::Value& stream_entry, std::optional<bool> found) {
  if (found) stream_entry["tracking_fish_found"] = *found;
  else if (stream_entry.is_object()) stream_entry.erase("tracking_fish_found");
}

}  // namespace zorvela::records
