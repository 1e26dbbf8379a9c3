#pragma once
// The analysis manifest beside each well's track file: what produced the
// track, which well it covers, how much of the video and under which claim.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "larva_plate_runtime/canvas.h"
#include "larva_plate_runtime/prepared_video.h"

namespace zorvela::larva_plate {

inline constexpr const char* ANALYSIS_MANIFEST_SCHEMA = "zorvela-analysis-manifest-v1";
inline constexpr const char* SCIENTIFIC_PROFILE_ID = "fry-plate-individual-v1";
inline constexpr const char* MODEL_ARCHITECTURE = "shared_detail_context_v25_narrow_three_domain_v39";

struct ManifestInput {
  json::Value task;
  Well well;
  std::string track_path;
  double fps = 0.0;
  std::int64_t frame_count = 0;
  std::string provider, model_sha256;
  std::int64_t valid_frames = 0;
  std::vector<std::int64_t> background_anchors, full_video_samples;
  json::Value counts;  // ordered counter record
  FrameTransform transform;
  std::optional<PreparedVideo> prepared;
  double detector_fps = 0.0;
};

json::Value manifest_document(const ManifestInput& in);
// Indent 2, UTF-8 as is, one trailing line feed; written to a temporary
// sibling and renamed, so a reader never meets a torn manifest.
void write_manifest(const std::string& path, const ManifestInput& in);

}  // namespace zorvela::larva_plate
