#pragma once
// Whether a task takes the outside larva-tool lane, its arena zone in pixels,
// and the crop of that zone that the tool is given instead of the video.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "freeswim_bridge/run_config.h"

namespace zorvela::freeswim_bridge {

// A "slots" value of the wrong kind selects nothing.
bool zebrazoom_selected(const json::Value& task_data);

struct ZoneRect {
  double x, y, width, height;  // percent of the frame
};
std::optional<ZoneRect> _parse_zone_rect(const json::Value& ramka);

struct ArenaRect {
  std::int64_t x, y, width, height;
};
// nullopt for no zone, no frame size or a zone covering the whole frame;
// std::invalid_argument for a zone value that scales to no finite number.
std::optional<ArenaRect> _zone_rect_to_pixels(const std::optional<ZoneRect>& zone_rect,
                                              const std::optional<VideoInfo>& video_info);
json::Value to_json(const ZoneRect& z);
json::Value to_json(const ArenaRect& r);

// (the video the tool reads, the crop summary or null). Progress is merged
// into the status file every 300 frames.
std::pair<std::filesystem::path, json::Value> _prepare_arena_crop_video(const std::filesystem::path& source_video_path,
                                                                        const std::filesystem::path& track_dir,
                                                                        const std::string& video_id,
                                                                        const std::string& run_token,
                                                                        const std::optional<ArenaRect>& arena_rect_px,
                                                                        const std::filesystem::path& status_file);

}  // namespace zorvela::freeswim_bridge
