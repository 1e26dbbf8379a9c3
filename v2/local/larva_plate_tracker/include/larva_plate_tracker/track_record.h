#pragma once
// One well's row of the older plate lane for one frame: 68 keys in a fixed
// order, positions in frame pixels, the area and body-axis length in the
// network's 192-pixel input units.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/pyrepr.h"
#include "larva_plate_tracker/wells.h"
#include "larva_pose_runtime/record.h"

namespace zorvela::larva_plate_tracker {

struct TrackRecordInput {
  std::int64_t frame_index = 0;
  double fps = 0.0;
  std::int64_t frame_width = 0, frame_height = 0;
  const Well* well = nullptr;
  const larva_pose::Record* result = nullptr;
  std::string model_sha256, provider, decoder_id;
};

// A found result without an entry the row needs; what() is the entry's name.
struct MissingEntry : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// Throws MissingEntry for a found result without keypoints or mask,
// std::out_of_range for one with fewer than three keypoints,
// std::invalid_argument for values that are not numbers.
pyrepr::Value track_record(const TrackRecordInput& in);

// A decode-result value in literal form (images are refused).
pyrepr::Value literal_of(const larva_pose::Value& v);

}  // namespace zorvela::larva_plate_tracker
