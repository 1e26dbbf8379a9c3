#pragma once
// The exact re-encode of an oversize plate video onto the detector canvas by
// one validated FFmpeg build, cached under a name derived from its content.
#include <functional>
#include <string>
#include <utility>

#include "base/json.h"
#include "larva_plate_runtime/canvas.h"

namespace zorvela::larva_plate {

inline constexpr const char* FRAME_PREPROCESSING_ENCODER = "libx264_veryfast_crf16_yuv420p_v1";
inline constexpr const char* PREPROCESSING_CACHE_SCHEMA = "zorvela-fry-plate-v57-preprocessing-cache-v1";

// The first version line, up to its copyright notice, of the FFmpeg the
// set-up installs (read when the build is configured; empty when none was found).
const std::string& validated_ffmpeg_version_prefix();

struct PreparedVideo {
  std::string path, source_sha256, prepared_sha256, ffmpeg_version, filter_graph, encoder;
  bool cache_hit = false;
  bool operator==(const PreparedVideo&) const = default;
};

using CancelledFn = std::function<bool()>;

// "scale=W:H:flags=lanczos,pad=960:640:X:Y:black" for the transform.
std::string exact_filter_graph(const FrameTransform& transform);
// `ffmpeg -hide_banner -encoders` ran (15 s at most), exited 0 and lists libx264.
bool supports_libx264(const std::string& executable);
// The stripped first line of `ffmpeg -version`, or "" when it failed or printed nothing.
std::string ffmpeg_version(const std::string& executable);
// (program, version line) of the first candidate (task's ffmpeg_path, then PATH)
// that offers libx264 and whose version line starts with `prefix`; throws
// std::runtime_error("fry_plate_v57_exact_libx264_preprocessor_unavailable").
std::pair<std::string, std::string> resolve_exact_ffmpeg(const json::Value& task,
                                                         const std::string& prefix = validated_ffmpeg_version_prefix());

struct PrepareRequest {
  std::string source;
  FrameTransform transform;
  json::Value task;
  std::string v2_root;
  CancelledFn cancelled;  // may be empty
  std::string version_prefix = validated_ffmpeg_version_prefix();
};

// Returns the cached entry when its manifest and digest still hold, else
// encodes (cancellable) and records a new entry. Throws Interrupted("Zoza-larva
// plate preprocessing cancelled") or std::runtime_error("fry_plate_v57_exact_preprocessing_failed: ...").
PreparedVideo prepare_exact_detector_video(const PrepareRequest& request);

}  // namespace zorvela::larva_plate
