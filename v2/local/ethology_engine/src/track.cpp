/*
 * Turns track files or track text into time-ordered TrackPoint lists, leaving the splitting and
 * recognising of rows to track_reader. Text in memory goes through parse_track_content and
 * points_of_rows, a file is streamed through read_track_file, and both hand each row with its
 * position to track_point_from_row. That function picks values from alternative key names and
 * rejects unusable rows. Sorting comes last on both routes, since points are collected in input
 * order.
 */
#include "ethology_engine/track.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>

#include "base/atomic_file.h"
#include "base/large_files.h"
#include "base/text.h"
#include "base/track_reader.h"
#include "base/utf8.h"
#include "common/unicode_case.h"
#include "ethology_engine/values.h"

namespace zorvela::ethology {

using json::Value;

// The five functions from here to holds_track forward to track_reader unchanged, so a change to
// how rows are split or recognised belongs there.
std::vector<std::string_view> scan_records(std::string_view text) { return track_reader::scan_brace_records(text); }

Value parse_legacy_record(std::string_view raw) { return track_reader::legacy_record_fields(raw); }

std::vector<Value> rows_from_json(const Value& value, const std::string* identity) {
  return track_reader::document_rows(value, identity);
}

std::vector<Value> parse_track_content(std::string_view content, const std::string* identity) {
  return track_reader::text_rows(content, identity);
}

bool holds_track(std::string_view content) { return track_reader::text_holds_track(content); }

namespace {

// Null means the key is absent; a key holding JSON null still gives a pointer. The pointer leads
// into row and must not outlive it.
const Value* member(const Value& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// Key order is priority. A key whose value safe_float cannot read is passed over, so a bad raw_x
// falls back to coord_x.
std::optional<double> first_float(const Value& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const Value* v = member(row, key))
      if (auto x = safe_float(*v)) return x;
  return std::nullopt;
}

std::optional<std::string> text_of(const Value& row, const char* key) {
  const Value* v = member(row, key);
  return v ? safe_text(*v) : std::nullopt;
}

// Unlike first_float, the first key present decides, even if its list parses to nothing; later
// keys are then not tried.
std::vector<double> first_present_list(const Value& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (const Value* v = member(row, key)) return parse_number_list(*v);
  return {};
}

std::string lowered_text(const Value& row, const char* key) {
  auto t = text_of(row, key);
  return t ? unicode::lower(*t) : std::string();
}

}  // namespace

// position is the row's zero-based place in the input and stands in for a missing frame number. An
// empty result means the row is to be skipped.
std::optional<TrackPoint> track_point_from_row(const Value& row, std::size_t position) {
  const std::string status = lowered_text(row, "qc_status");
  const std::string detection_word = lowered_text(row, "detection");
  // x and y are looked up separately, so a row may take x from raw_x and y from coord_y.
  auto x = first_float(row, {"raw_x", "coord_x", "x"});
  auto y = first_float(row, {"raw_y", "coord_y", "y"});
  // A lost frame is dropped whatever it holds, and so is a row without a point.
  const std::uint32_t marks = track_reader::unmeasured_marks({status, "", detection_word, false, x && y});
  // Past this line both x and y hold a value, which the dereferences below depend on.
  if (!track_reader::measured(marks, track_reader::rule::kLostFrame | track_reader::kNoPosition)) return std::nullopt;
  TrackPoint p;
  const Value* num = member(row, "num");
  // Positions count from 0 and frames from 1, so the first row without a num becomes frame 1.
  p.frame = num ? safe_int(*num, static_cast<std::int64_t>(position) + 1) : static_cast<std::int64_t>(position) + 1;
  if (auto t = first_float(row, {"time"})) {
    p.time_sec = *t;
  } else {
    // Without a readable time, 30 frames per second is assumed: frame 1 is 0 s and frame 31 is 1
    // s. Frames below 1 are held at 0 s, so the derived time is not negative.
    p.time_sec = static_cast<double>(std::max<std::int64_t>(0, p.frame - 1)) / 30.0;
  }
  p.x = *x;
  p.y = *y;
  p.x_zone = first_float(row, {"x_zone"});
  p.y_zone = first_float(row, {"y_zone"});
  p.detection = text_of(row, "detection");
  p.head_x = first_float(row, {"head_x", "headX"});
  p.head_y = first_float(row, {"head_y", "headY"});
  p.tail_tip_x = first_float(row, {"tail_tip_x", "tail_x", "tailTipX"});
  p.tail_tip_y = first_float(row, {"tail_tip_y", "tail_y", "tailTipY"});
  // The x and y lists are also found independently, and their lengths are not compared here.
  p.tail_points_x = first_present_list(row, {"tail_points_x", "centerline_x", "body_midline_x"});
  p.tail_points_y = first_present_list(row, {"tail_points_y", "centerline_y", "body_midline_y"});
  p.tail_points_semantics = text_of(row, "tail_points_semantics");
  p.tail_points_source = text_of(row, "tail_points_source");
  p.body_axis_source = text_of(row, "body_axis_source");
  p.native_pose_confidence = first_float(row, {"native_pose_confidence", "pose_confidence", "body_state_confidence"});
  // status was lowercased above, so the letter case in the row does not matter.
  p.segment_start = status == "segment_start";
  return p;
}

namespace {

// Frame breaks ties in time, and points equal in both keep their input order.
void sort_points(std::vector<TrackPoint>& points) {
  std::stable_sort(points.begin(), points.end(), [](const TrackPoint& a, const TrackPoint& b) {
    if (a.time_sec != b.time_sec) return a.time_sec < b.time_sec;
    return a.frame < b.frame;
  });
}

std::vector<TrackPoint> points_of_rows(const std::vector<Value>& rows) {
  std::vector<TrackPoint> points;
  points.reserve(rows.size());
  // i counts dropped rows too, so gaps stay visible: if the second of three rows without num and
  // time is lost, the others get frames 1 and 3, at 0 s and 2 / 30 s.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto p = track_point_from_row(rows[i], i)) points.push_back(std::move(*p));
  sort_points(points);
  return points;
}

// The row fields track_point_from_row reads; a streamed read keeps these and
// drops the rest of each row (the group tracker writes some 300 per row).
constexpr std::string_view kRowKeys[] = {"qc_status",
                                         "detection",
                                         "raw_x",
                                         "coord_x",
                                         "x",
                                         "raw_y",
                                         "coord_y",
                                         "y",
                                         "num",
                                         "time",
                                         "x_zone",
                                         "y_zone",
                                         "head_x",
                                         "headX",
                                         "head_y",
                                         "headY",
                                         "tail_tip_x",
                                         "tail_x",
                                         "tailTipX",
                                         "tail_tip_y",
                                         "tail_y",
                                         "tailTipY",
                                         "tail_points_x",
                                         "centerline_x",
                                         "body_midline_x",
                                         "tail_points_y",
                                         "centerline_y",
                                         "body_midline_y",
                                         "tail_points_semantics",
                                         "tail_points_source",
                                         "body_axis_source",
                                         "native_pose_confidence",
                                         "pose_confidence",
                                         "body_state_confidence"};

// A key that track_point_from_row starts to read must also be added to kRowKeys, or streamed files
// lose it while text in memory still has it. The match is exact, including case.
bool is_row_key(std::string_view key) {
  return std::find(std::begin(kRowKeys), std::end(kRowKeys), key) != std::end(kRowKeys);
}

}  // namespace

TrackFileRead read_track_file(const std::string& track_file, const std::string* identity) {
  TrackFileRead out;
  track_reader::FileRowSink sink;
  sink.row = [&out](const Value& row, std::size_t position) {
    if (auto p = track_point_from_row(row, position)) out.points.push_back(std::move(*p));
  };
  // Drops the points gathered so far when the reader starts over; otherwise rows from the earlier
  // pass would stay mixed in.
  sink.restart = [&out] { out.points.clear(); };
  sink.keeps = is_row_key;
  // Kept apart from points because a file can hold a track and still yield no points, when every
  // row is rejected.
  out.holds_track = track_reader::read_file_rows(track_file, identity, sink);
  sort_points(out.points);
  return out;
}

// Rows reach track_point_from_row here without the kRowKeys filter.
std::vector<TrackPoint> track_points_from_content(std::string_view content) {
  return points_of_rows(parse_track_content(text::decode_replace(content)));
}

// The holds_track flag is dropped, so a caller that must tell a track without points from a file
// that is no track needs read_track_file.
std::vector<TrackPoint> load_track_points(const std::string& track_file) { return read_track_file(track_file).points; }

}  // namespace zorvela::ethology
