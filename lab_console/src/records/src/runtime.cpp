/*
 * Decodes lists of tracking targets or runtime events from a source that the caller supplies.
 */
#include "records/runtime.h"

namespace zorvela::records {

std::vector<RuntimeTrackingTarget> decode_tracking_targets(Source& source) {
  return Codec<std::vector<RuntimeTrackingTarget>>::read(source);
}

std::vector<RuntimeEvent> decode_runtime_events(Source& source) {
  return Codec<std::vector<RuntimeEvent>>::read(source);
}

}  // namespace zorvela::records
