#pragma once
// Time offsets of the cameras of one take against the master camera, from the
// brightness of a synchronisation flash inside a region of every view.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::argparse {
class ArgumentParser;
}

namespace zorvela::camera_alignment {

// Columns x1..x2-1 and rows y1..y2-1 of a frame.
struct PixelBounds {
  std::int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const PixelBounds&) const = default;
};

// Camera id -> value, in insertion order (a repeated id keeps its first place).
template <class T>
using ByCamera = std::vector<std::pair<std::string, T>>;

// A ROI {x, y, width, height} in percent (numbers or decimal text) as pixel bounds.
PixelBounds roi_to_pixels(std::int64_t frame_w, std::int64_t frame_h, const json::Value& roi_pct);

struct LuminanceSeries {
  std::vector<double> samples;  // mean grey level inside the ROI, one per sampled frame
  double fps = 30.0;            // the video's own rate (30.0 when it reports 0.001 or less)
};

// Mean grey level of the ROI in frames 0, stride, 2*stride, ...; at most
// max_frames samples (at least one). Only an existing regular file is opened.
LuminanceSeries sample_roi_mean_luminance(const std::string& video_path, const json::Value& roi_pct,
                                          std::optional<std::int64_t> max_frames = std::nullopt,
                                          std::int64_t stride = 1);

// The lag of sig against ref in samples (positive when the flash comes later
// in sig), from the full normalised cross-correlation over the common prefix.
std::int64_t lag_frames_ref_vs_sig(const std::vector<double>& ref, const std::vector<double>& sig);

// Milliseconds to add to each camera's frame times; the master first with 0.0.
ByCamera<double> offsets_ms_vs_master(const ByCamera<std::vector<double>>& series_by_camera,
                                      const ByCamera<double>& fps_by_camera, const std::string& master_camera_id);

// The offset report of a take document (masterCameraId, sync.flashRoiByCameraId, streams).
json::Value estimate_offsets_from_take_dict(const json::Value& take,
                                            std::optional<std::int64_t> max_frames = std::int64_t{5000},
                                            std::int64_t stride = 1);

json::Value load_json_path(const std::string& path);

// The report's text: indent 2, non-ASCII as it is, no final newline.
std::string report_text(const json::Value& report);

argparse::ArgumentParser build_parser(const std::string& prog);
// Exit 0 with the report, 1 on a failure (last stderr line "Kind: text"), 2 on misuse.
int main(const std::vector<std::string>& args, const std::string& prog = "camera_alignment.py");

}  // namespace zorvela::camera_alignment
