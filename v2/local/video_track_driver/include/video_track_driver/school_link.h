#pragma once
// A multi-animal job's identities: the frame rate a tracking step assumes,
// the link of the detections sidecar into the multi-identity track, and the
// school block of the analysis manifest.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"

namespace zorvela::video_track_driver {

// (frames per second, where it came from): the task's "fps", "video_fps" or
// "capture_fps" ("task.<key>"), the video's own rate ("video_metadata"), else
// the fallback ("fallback"). Never fails on bad task values.
std::pair<double, std::string> resolve_tracking_fps(const json::Value& task_data, double fallback = 30.0);

// In school mode, links <tracks>/<project>/<video>.detections.csv into the
// multi-identity document at <video>.track and merges the outcome into the
// status file. The group tracker's result, or null when nothing was linked
// (not school mode, no sidecar, or a failure, each said in the status file).
// With `video_frames` (the frames the run read from the
// video) a row outside them is refused as the group tracker refuses it.
json::Value run_native_school_tracking_link(const json::Value& task_data, const std::filesystem::path& status_file,
                                            const std::filesystem::path& v2_root,
                                            std::optional<std::int64_t> video_frames = std::nullopt);

// Merges the school block (what was analysed, with which profiles, the whole
// task and the link's summary and identity QC) into the analysis manifest;
// keys it does not name keep their values and places. Nothing without a path.
void write_native_school_analysis_manifest(const json::Value& task_data,
                                           const std::optional<std::filesystem::path>& analysis_manifest_path,
                                           const json::Value& school_tracking);

}  // namespace zorvela::video_track_driver
