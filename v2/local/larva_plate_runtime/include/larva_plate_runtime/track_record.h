#pragma once
// One well's track row for one frame: 76 keys in a fixed order, positions in
// source pixels, written by the track writer in literal notation.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "common/pyrepr.h"
#include "larva_plate_runtime/canvas.h"
#include "larva_plate_runtime/flow.h"

namespace zorvela::larva_plate {

inline constexpr const char* RUNTIME_VERSION = "zorvela-fry-plate-v57-motion-guard-v3";
inline constexpr const char* DECODER_ID = "v57_body_confirmed_reflection_split_motion_guard";
inline constexpr const char* FRAME_PREPROCESSING_ID = "validated_canvas_or_exact_ffmpeg_x264_fit_v1";

struct TrackRecordInput {
  std::int64_t frame_index = 0;
  double fps = 0.0;
  FrameTransform transform;
  Well well;
  json::Value row;
  Head head;
  std::string source;
  bool boundary = false;
  std::int64_t segment_id = 0;
  std::optional<double> gate, flow_error;
  std::string provider, model_sha256, scientific_profile_id;
};

pyrepr::Value track_record(const TrackRecordInput& in);

// round(value, 3) on the exact double, halves to even.
double round3(double value);

}  // namespace zorvela::larva_plate
