#pragma once
// Audit of a user's arena rectangle against motion sampled over a whole video.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace cv {
class Mat;
class VideoCapture;
}  // namespace cv

namespace zorvela::argparse {
class ArgumentParser;
class Namespace;
}  // namespace zorvela::argparse

namespace zorvela::arena_check {

inline constexpr const char* SCHEMA = "zorvela-arena-check-v1";

// Corners in pixels: left, top, right (exclusive), bottom (exclusive).
struct PixelRect {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  bool operator==(const PixelRect&) const = default;
};

// The arena in percent of the frame.
struct PercentRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PercentRect&) const = default;
  PixelRect as_pixels(std::int64_t frame_width, std::int64_t frame_height) const;
};

// "x:y:width:height" (comma decimals allowed); std::invalid_argument on bad text.
PercentRect parse_percent_rect(const std::string& value);

std::vector<std::int64_t> sample_indices(std::int64_t frame_count, std::int64_t stride);
std::vector<std::int64_t> background_indices(std::int64_t frame_count, std::int64_t sample_count = 41);

// Seeks to frame_index and reads it; false when no frame comes back.
bool read_frame(cv::VideoCapture& capture, double frame_index, cv::Mat& frame);
// Per-pixel median grey image of evenly spread frames (std::runtime_error when too few read).
cv::Mat build_gray_background(cv::VideoCapture& capture, std::int64_t frame_count, std::int64_t sample_count = 41);

struct MotionBox {
  int x = 0, y = 0, width = 0, height = 0;
  double score = 0;
};

struct Edge {
  int row = 0;
  double strength = 0;
};

struct Envelope {
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// Moving blobs of one BGR frame against the grey background, best score first.
std::vector<MotionBox> motion_boxes(const cv::Mat& frame, const cv::Mat& background);
// Strong horizontal intensity edges of the background, by ascending row.
std::vector<Edge> persistent_horizontal_edges(const cv::Mat& background);
std::optional<Envelope> envelope(const std::vector<MotionBox>& boxes);
// (center_inside, body_inside), all bounds inclusive.
std::pair<bool, bool> bbox_inside(const MotionBox& box, const PixelRect& rect);

// The report "zorvela-arena-check-v1" as an ordered value.
json::Value audit_video_arena(const std::string& video_path, const PercentRect& arena,
                              std::int64_t expected_animals = 1, std::int64_t sample_stride_frames = 10);

// The report as the command line prints it: one compact line, non-ASCII as it is.
std::string report_line(const json::Value& report);

argparse::ArgumentParser build_parser(const std::string& prog);
// The command line: 0 after the report line, 2 on a usage error; an error of
// the audit is thrown (run) or written to standard error with status 1 (main).
int run(const std::vector<std::string>& args, const std::string& prog = "arena_check.py");
// The audit of parsed options, its report line printed; returns 0.
int run_parsed(const argparse::Namespace& ns);
int main(const std::vector<std::string>& args, const std::string& prog = "arena_check.py");

}  // namespace zorvela::arena_check
