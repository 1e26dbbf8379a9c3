#pragma once
// The analysis manifest beside each well's track file of the older plate lane.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "larva_plate_tracker/wells.h"

namespace zorvela::larva_plate_tracker {

struct ManifestInput {
  json::Value task;
  Well well;
  std::string track_path;
  double fps = 0.0;
  std::int64_t frame_count = 0;
  std::string provider, model_sha256;
  std::int64_t valid_frames = 0;
  std::string decoder_id;
  std::int64_t decoder_workers = 1;
  std::string decoder_execution_mode;
  std::int64_t decoder_process_restarts = 0;
  std::optional<std::string> decoder_fallback_reason;
};

json::Value manifest_document(const ManifestInput& in);
// Indent 2, UTF-8 as is, one trailing line feed; written to a temporary
// sibling and renamed, so a reader never meets a torn manifest.
void write_manifest(const std::string& path, const ManifestInput& in);

}  // namespace zorvela::larva_plate_tracker
