#pragma once
// Reading a finished track file, whatever form it has (the legacy row text,
// the plate rows, a JSON array, a track_data object or the multi-identity
// document), into time-ordered samples.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/track_reader.h"

namespace zorvela::ethology {

struct TrackPoint {
  std::int64_t frame = 0;
  double time_sec = 0.0;
  double x = 0.0;
  double y = 0.0;
  std::optional<double> x_zone;
  std::optional<double> y_zone;
  std::optional<std::string> detection;
  std::optional<double> head_x;
  std::optional<double> head_y;
  std::optional<double> tail_tip_x;
  std::optional<double> tail_tip_y;
  std::vector<double> tail_points_x;
  std::vector<double> tail_points_y;
  std::optional<std::string> tail_points_semantics;
  std::optional<std::string> tail_points_source;
  std::optional<std::string> body_axis_source;
  std::optional<double> native_pose_confidence;
  // The tracker broke the trajectory at this row (qc_status "segment_start"):
  // no step is measured from the row before.
  bool segment_start = false;
};

// Samples of the file, sorted by (time_sec, frame), stable. Throws
// std::runtime_error naming the path when the file cannot be read.
std::vector<TrackPoint> load_track_points(const std::string& track_file);
// A track file read once, in pieces: whether it holds a track at all (the
// rule of holds_track) and its samples, as load_track_points gives them.
// Only a file whose form the pieces cannot settle (a JSON value with bytes
// that are not UTF-8, say) is read whole.
struct TrackFileRead {
  bool holds_track = false;
  std::vector<TrackPoint> points;
};
// With `identity`, the samples of that identity of a multi-identity document
// instead of its primary one (UnknownIdentity when the document has none by
// that id); a track of any other form is one animal's and read as without.
using UnknownIdentity = track_reader::UnknownIdentity;
TrackFileRead read_track_file(const std::string& track_file, const std::string* identity = nullptr);
// The same from the file's text (already read).
std::vector<TrackPoint> track_points_from_content(std::string_view content);
// One row to a sample; nullopt when the row is dropped. `position` is the
// row's 0-based place among all rows.
std::optional<TrackPoint> track_point_from_row(const json::Value& row, std::size_t position);

std::vector<json::Value> parse_track_content(std::string_view content, const std::string* identity = nullptr);
// Whether the text is a track at all: JSON in one of the track forms (an
// array, an object with a track_data array, a multi-identity document), with
// or without rows, or text holding at least one brace record. An image, a
// table or an empty file is none.
bool holds_track(std::string_view content);
std::vector<json::Value> rows_from_json(const json::Value& value, const std::string* identity = nullptr);
json::Value parse_legacy_record(std::string_view raw);

// The byte spans of the brace records in the text, leftmost and without overlap.
std::vector<std::string_view> scan_records(std::string_view text);

}  // namespace zorvela::ethology
