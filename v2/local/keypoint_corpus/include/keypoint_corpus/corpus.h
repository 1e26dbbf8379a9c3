#pragma once
// Fish-pose labelling data sets: a few informative frames per tracked video
// as raw, enhanced and motion-hint crops, with the documents and the browser
// page a person labels them with.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "common/pyrepr.h"
#include "common/random.h"

namespace cv {
class Mat;
}

namespace zorvela::keypoint_corpus {

inline constexpr const char* DATASET_SCHEMA = "zorvela-keypoint-annotation-dataset-v1";

using Row = pyrepr::Value;

// ---- Track rows and sampling
std::optional<double> finite_float(const Row& value, std::optional<double> fallback = std::nullopt);
std::int64_t finite_int(const Row& value, std::int64_t fallback = 0);
// Position of a row: "x", else "coord_x" when "x" is missing or None.
std::optional<double> row_x(const Row& row);
std::optional<double> row_y(const Row& row);
std::vector<Row> valid_track_rows(const std::string& track_path, std::int64_t warmup_frames = 0);
double row_speed(const Row* prev_row, const Row& row, const Row* next_row);
std::vector<std::int64_t> pick_sample_indices(const std::vector<Row>& rows, std::int64_t count, random::PyRandom& rng);

struct CropRect {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const CropRect&) const = default;
};
CropRect crop_rect(std::int64_t frame_width, std::int64_t frame_height, double x, double y, std::optional<double> w,
                   std::optional<double> h, std::int64_t crop_size, double margin);
std::optional<std::pair<double, double>> movement_axis(const std::vector<Row>& rows, std::size_t index);

// ---- Images
cv::Mat enhance_crop(const cv::Mat& image);
cv::Mat draw_overlay(const cv::Mat& image, std::pair<double, double> centroid,
                     std::optional<std::pair<double, double>> pseudo_axis, std::pair<std::int64_t, std::int64_t> origin,
                     double body_length);
// Where the overlay's marks land, in crop pixels.
struct OverlayPoints {
  std::array<int, 2> centroid{}, caption{};
  std::optional<std::array<int, 2>> head, tail;
};
OverlayPoints overlay_points(std::pair<double, double> centroid, std::optional<std::pair<double, double>> pseudo_axis,
                             std::pair<std::int64_t, std::int64_t> origin, double body_length);
std::optional<std::filesystem::path> write_contact_sheet(const std::filesystem::path& output_dir,
                                                         const json::Value& samples, std::size_t max_items = 96);

// ---- Summary and naming
struct Summary {
  json::Value document;
  std::vector<json::Value> rows;
};
Summary load_summary_rows(const std::string& summary_path);
std::string slug(const json::Value& value, const std::string& fallback = "item");
std::string relative_to(const std::filesystem::path& path, const std::filesystem::path& root);
std::string utc_now_iso();

// ---- Documents
void write_jsonl(const std::filesystem::path& path, const json::Value& items);
void write_annotation_csv(const std::filesystem::path& path, const json::Value& samples);
void write_readme(const std::filesystem::path& path, const json::Value& manifest);
void write_labeler(const std::filesystem::path& path, const json::Value& samples);
// The page text for a sample list (what write_labeler writes).
std::string labeler_page(const json::Value& samples);
// Indent 2, ": " after keys, non-ASCII as is, no final line break.
std::string document_text(const json::Value& value);
// One line: ", " and ": ", non-ASCII as is.
std::string line_text(const json::Value& value);

// ---- The build
struct BuildOptions {
  std::string summary_path;
  std::string output_dir;
  std::int64_t samples_per_video = 3;
  std::int64_t max_videos = 0;
  std::int64_t crop_size = 180;
  double margin = 2.4;
  std::int64_t warmup_frames = 100;
  std::int64_t seed = 11;
};
json::Value build_fish_pose_dataset(const BuildOptions& options);

int main(const std::vector<std::string>& args, const std::string& prog);

}  // namespace zorvela::keypoint_corpus
