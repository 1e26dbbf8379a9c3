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

std::vector<std::string_view> scan_records(std::string_view text) { return track_reader::scan_brace_records(text); }

Value parse_legacy_record(std::string_view raw) { return track_reader::legacy_record_fields(raw); }

std::vector<Value> rows_from_json(const Value& value, const std::string* identity) {
  std::vector<Value> rows;
  auto objects_of = [&rows](const Value& array) {
    for (const auto& item : array)
      if (item.is_object()) rows.push_back(item);
  };
  if (value.is_array()) {
    objects_of(value);
    return rows;
  }
  if (!value.is_object()) return rows;
  if (auto it = value.find("track_data"); it != value.end() && it->is_array()) {
    objects_of(*it);
    return rows;
  }
  if (track_reader::is_multi_identity_document(value)) {
    const Value& identities = json::member(value, "identities");
    const Value null_value;
    auto member = [&null_value](const Value& object, const char* key) -> const Value& {
      auto it = object.find(key);
      return it == object.end() ? null_value : *it;
    };
    const auto primary =
        identity ? std::optional<std::string>(*identity) : safe_text(member(value, "primaryIdentityId"));
    const Value* chosen = nullptr;
    for (const auto& one : identities) {
      if (!one.is_object() || !member(one, "track_data").is_array()) continue;
      if (safe_text(member(one, "identityId")) == primary) {
        chosen = &one;
        break;
      }
    }
    // An identity asked for by name is that one or none.
    if (!chosen && identity) throw UnknownIdentity("The track has no identity " + *identity);
    if (!chosen) {
      for (const auto& identity : identities) {
        if (identity.is_object() && member(identity, "track_data").is_array()) {
          chosen = &identity;
          break;
        }
      }
    }
    if (chosen) objects_of(member(*chosen, "track_data"));
  }
  return rows;
}

std::vector<Value> parse_track_content(std::string_view content, const std::string* identity) {
  const std::string_view text = strip_text(content);
  if (text.empty()) return {};
  if (text.front() == '[' || text.front() == '{') {
    try {
      auto rows = rows_from_json(json::loads(text), identity);
      if (!rows.empty()) return rows;
    } catch (const UnknownIdentity&) {
      throw;
    } catch (const std::exception&) {
      // Not one JSON value: the record scan below reads it.
    }
  }
  std::vector<Value> rows;
  for (std::string_view record : scan_records(text)) rows.push_back(parse_legacy_record(record));
  return rows;
}

bool holds_track(std::string_view content) {
  const std::string decoded = text::decode_replace(content);
  const std::string_view text = strip_text(decoded);
  if (text.empty()) return false;
  if (text.front() == '[' || text.front() == '{') {
    try {
      const Value v = json::loads(text);
      if (v.is_array() || (v.is_object() && (v.contains("track_data") || v.contains("identities")))) return true;
    } catch (const std::exception&) {
      // Not one JSON value: records may still be there.
    }
  }
  return !scan_records(text).empty();
}

namespace {

const Value* member(const Value& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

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

std::optional<TrackPoint> track_point_from_row(const Value& row, std::size_t position) {
  const std::string status = lowered_text(row, "qc_status");
  const std::string detection_word = lowered_text(row, "detection");
  auto x = first_float(row, {"raw_x", "coord_x", "x"});
  auto y = first_float(row, {"raw_y", "coord_y", "y"});
  // A lost frame is dropped whatever it holds, and so is a row without a point.
  const std::uint32_t marks = track_reader::unmeasured_marks({status, "", detection_word, false, x && y});
  if (!track_reader::measured(marks, track_reader::rule::kLostFrame | track_reader::kNoPosition)) return std::nullopt;
  TrackPoint p;
  const Value* num = member(row, "num");
  p.frame = num ? safe_int(*num, static_cast<std::int64_t>(position) + 1) : static_cast<std::int64_t>(position) + 1;
  if (auto t = first_float(row, {"time"})) {
    p.time_sec = *t;
  } else {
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
  p.tail_points_x = first_present_list(row, {"tail_points_x", "centerline_x", "body_midline_x"});
  p.tail_points_y = first_present_list(row, {"tail_points_y", "centerline_y", "body_midline_y"});
  p.tail_points_semantics = text_of(row, "tail_points_semantics");
  p.tail_points_source = text_of(row, "tail_points_source");
  p.body_axis_source = text_of(row, "body_axis_source");
  p.native_pose_confidence = first_float(row, {"native_pose_confidence", "pose_confidence", "body_state_confidence"});
  p.segment_start = status == "segment_start";
  return p;
}

namespace {

void sort_points(std::vector<TrackPoint>& points) {
  std::stable_sort(points.begin(), points.end(), [](const TrackPoint& a, const TrackPoint& b) {
    if (a.time_sec != b.time_sec) return a.time_sec < b.time_sec;
    return a.frame < b.frame;
  });
}

std::vector<TrackPoint> points_of_rows(const std::vector<Value>& rows) {
  std::vector<TrackPoint> points;
  points.reserve(rows.size());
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

bool is_row_key(std::string_view key) {
  return std::find(std::begin(kRowKeys), std::end(kRowKeys), key) != std::end(kRowKeys);
}

// Whether a row place is one rows_from_json takes: a bare list,
// "track_data", or an identity's "track_data".
bool takes_rows_of(track_reader::RowPlace place) {
  using track_reader::RowPlace;
  return place == RowPlace::List || place == RowPlace::TrackData || place == RowPlace::Identity;
}

// The rows of the JSON value at byte `start` of a track file, read in pieces
// with only the fields a sample needs, and whether the value has a track's
// form (a list, or an object with "track_data" or "identities").
struct StreamedJson {
  std::vector<Value> rows;
  bool track_form = false;
};

StreamedJson streamed_json(const std::string& track_file, std::uint64_t start, const std::string* identity) {
  json::StreamOptions options;
  options.start = start;
  options.require_utf8 = true;
  auto keep = [](const std::vector<std::string>& path, std::string_view key, const Value& holder) {
    if (path.empty()) {
      // A document's own list of rows wins over its identities, so they need not be held.
      if (key == "identities") return !(holder.contains("track_data") && holder["track_data"].is_array());
      if (key == "track_data" && holder.contains("track_data")) throw std::runtime_error("repeated rows");
      return key == "track_data" || key == "format" || key == "primaryIdentityId";
    }
    if (path.size() == 2 && path[0] == "identities") return key == "identityId" || key == "track_data";
    if (takes_rows_of(track_reader::row_place(path))) return is_row_key(key);
    // Inside a kept field of a row.
    return track_reader::inside_row(path, takes_rows_of);
  };
  const Value doc = json::load_file_filtered(track_file, keep, options);
  StreamedJson out;
  out.track_form = doc.is_array() || (doc.is_object() && (doc.contains("track_data") || doc.contains("identities")));
  out.rows = rows_from_json(doc, identity);
  return out;
}

using FilePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
constexpr std::size_t kPiece = std::size_t{1} << 20;

// How the text of a file begins: the byte offset of its first character that
// is not white space (str.strip's rule), that character, and whether white
// space outside ASCII came before it. nullopt when the first piece is all
// white space.
struct Opening {
  std::uint64_t at = 0;
  char32_t first = 0;
  bool wide_space = false;
};

std::optional<Opening> opening_of(std::FILE* file) {
  std::string head(kPiece / 16, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), file));
  Opening o;
  std::size_t i = 0;
  while (i < head.size()) {
    const std::size_t at = i;
    const char32_t c = text::next_replacing(head, i);
    // A character cut off by the end of the piece reads as a bad byte; too
    // rare at a file's start to read further for.
    if (!text::is_py_space(c)) {
      o.at = at;
      o.first = c;
      return o;
    }
    if (c >= 0x80) o.wide_space = true;
  }
  return std::nullopt;
}

// The samples of the whole text: the reading for what the pieces cannot decide.
TrackFileRead read_whole(const std::string& track_file, const std::string* identity = nullptr) {
  const std::string content = fs::read_file(track_file);
  TrackFileRead out;
  out.holds_track = holds_track(content);
  out.points = points_of_rows(parse_track_content(text::decode_replace(content), identity));
  return out;
}

}  // namespace

TrackFileRead read_track_file(const std::string& track_file, const std::string* identity) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(track_file, ec))
    return read_whole(track_file, identity);  // read_file words the refusal
  FilePtr file(std::fopen(track_file.c_str(), "rb"), &std::fclose);
  if (!file) return read_whole(track_file, identity);
  const auto opening = opening_of(file.get());
  if (!opening) return read_whole(track_file, identity);
  const bool json_form = opening->first == '[' || opening->first == '{';
  bool track_form = false, json_failed = false;
  if (json_form) {
    try {
      StreamedJson streamed = streamed_json(track_file, opening->at, identity);
      if (!streamed.rows.empty()) return {true, points_of_rows(streamed.rows)};
      // One JSON value without rows: its brace records are read below, as
      // from any text.
      track_form = streamed.track_form;
    } catch (const json::ParseError&) {
      // Not one JSON value (or not UTF-8): its brace records are read below.
      json_failed = true;
    } catch (const UnknownIdentity&) {
      throw;
    } catch (const std::exception&) {
      return read_whole(track_file, identity);
    }
  }
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return read_whole(track_file);
  TrackFileRead out;
  std::size_t position = 0;
  bool any_record = false;
  const track_reader::RecordScanEnd end =
      track_reader::scan_file_brace_records(file.get(), [&](std::string_view record) {
        any_record = true;
        if (auto p = track_point_from_row(parse_legacy_record(record), position++)) out.points.push_back(std::move(*p));
      });
  if (std::ferror(file.get())) return read_whole(track_file);
  // Read whole, bad bytes replaced and outer white space stripped, the text
  // might have been one JSON value after all.
  if (json_failed && (end.bad_bytes || opening->wide_space || end.wide_space_at_end)) return read_whole(track_file);
  sort_points(out.points);
  out.holds_track = track_form || any_record;
  return out;
}

std::vector<TrackPoint> track_points_from_content(std::string_view content) {
  return points_of_rows(parse_track_content(text::decode_replace(content)));
}

std::vector<TrackPoint> load_track_points(const std::string& track_file) { return read_track_file(track_file).points; }

}  // namespace zorvela::ethology
