/*
 * Three table layouts are read into one PoseParse: a header of stacked rows, one row per point,
 * and one row per frame with suffixed column names. A parser answers nullopt when the file suffix
 * or header does not fit its layout, or when no point is kept. Otherwise it turns cells into
 * optional numbers, leaves out points without both x and y, and fills the metadata last. Frame
 * numbers come from the frame column as a whole in the first two layouts and row by row in the
 * third, so cells must stay aligned with their rows even where rows are dropped.
 */
#include "pose_import_bridge/csv_parsers.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/text.h"
#include "common/csv.h"
#include "common/task_values.h"
#include "pose_import_bridge/pose_values.h"

namespace zorvela::pose_import_bridge {

namespace sfs = std::filesystem;
using json::Value;

namespace {

Value number_or_null(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

// An absent cell becomes null, while an empty one stays an empty string; the coercion helpers
// downstream get both as a JSON value.
Value cell_value(const std::optional<std::string_view>& cell) {
  return cell ? Value(std::string(*cell)) : Value(nullptr);
}

bool is_score(const std::string& coordinate) {
  return std::find(SCORE_COLUMN_CANDIDATES.begin(), SCORE_COLUMN_CANDIDATES.end(), coordinate) !=
         SCORE_COLUMN_CANDIDATES.end();
}

}  // namespace

// The last dot decides, as in a.b.csv. A name that starts with its only dot, such as ".csv", or
// that ends in a dot counts as having no suffix. Case is ignored.
bool has_table_suffix(const sfs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return false;
  const std::string suffix = text::py_lower(name.substr(dot));
  return suffix == ".txt" || suffix == ".csv" || suffix == ".tsv";
}

// Callers may pass a name once per row it was seen in; the set drops the repeats.
Value sorted_names(const std::vector<std::string>& names) {
  std::set<std::string> unique(names.begin(), names.end());  // UTF-8 byte order is code point order
  Value out = Value::array();
  for (const auto& n : unique) out.push_back(n);
  return out;
}

bool _looks_like_dlc_multiheader(const std::vector<std::vector<std::string>>& rows) {
  // Three header rows and at least one data row. The first row is not looked at; the words must
  // stand in the second and third, in whichever cell, ignoring case and blanks around them.
  if (rows.size() < 4) return false;
  auto has = [](const std::vector<std::string>& row, const char* word) {
    return std::any_of(row.begin(), row.end(),
                       [&](const std::string& c) { return text::py_lower(text::py_strip(c)) == word; });
  };
  return has(rows[1], "bodyparts") && has(rows[2], "coords");
}

std::optional<PoseParse> _parse_dlc_multiheader_csv(const sfs::path& path) {
  if (!has_table_suffix(path)) return std::nullopt;
  const auto rows = csv::read_rows(path);
  if (!_looks_like_dlc_multiheader(rows)) return std::nullopt;
  const auto& parts = rows[1];
  const auto& coords = rows[2];
  PoseParse out{Value::array(), Value::object()};
  std::vector<std::string> names;
  // The tool's first column counts rows from 0; read as a column, that gives
  // frames 1..N instead of two frame 1s, and a gap or a repeat stays as written.
  std::vector<Value> frame_cells;
  // One cell is pushed per data row, an empty row included, so that entry r - 3 belongs to rows[r]
  // below.
  for (std::size_t r = 3; r < rows.size(); ++r)
    frame_cells.push_back(rows[r].empty() ? Value(nullptr) : Value(rows[r][0]));
  const std::vector<std::int64_t> frame_numbers = frame_numbers_of_column(frame_cells);
  for (std::size_t r = 3; r < rows.size(); ++r) {
    const auto& row = rows[r];
    const std::int64_t frame = frame_numbers[r - 3];
    // A row or header shorter than the others ends the reading early: with 10 cells in the row and
    // 13 in both headers, columns 1 to 9 are read. Column 0 holds the frame.
    const std::size_t end = std::min({row.size(), parts.size(), coords.size()});
    Value points = Value::object();
    for (std::size_t c = 1; c < end; ++c) {
      auto point = _normalize_point_name(parts[c]);
      auto coordinate = _normalize_point_name(coords[c]);
      if (!point || !coordinate) continue;
      // The point starts with three nulls, so a missing column stays null, and a later column with
      // the same point and coordinate overwrites the earlier value.
      if (!points.contains(*point)) points[*point] = {{"x", nullptr}, {"y", nullptr}, {"score", nullptr}};
      const Value value = number_or_null(_coerce_float(row[c]));
      if (*coordinate == "x") points[*point]["x"] = value;
      else if (*coordinate == "y") points[*point]["y"] = value;
      else if (is_score(*coordinate)) points[*point]["score"] = value;
    }
    Value kept = Value::object();
    for (auto it = points.begin(); it != points.end(); ++it) {
      const Value& x = it.value()["x"];
      const Value& y = it.value()["y"];
      // The null tests must come first, since get<double>() needs a number. A point with a score
      // alone is dropped here.
      if (x.is_null() || y.is_null() || !point_is_present(x.get<double>(), y.get<double>())) continue;
      kept[it.key()] = it.value();
      // Names are taken from kept points only, so a body part that is absent in every row does not
      // reach point_names.
      names.push_back(it.key());
    }
    if (kept.empty()) continue;
    out.frames.push_back({{"frame_num", frame}, {"points", std::move(kept)}});
  }
  if (out.frames.empty()) return std::nullopt;
  out.metadata["import_format"] = "deeplabcut_csv_multiheader";
  out.metadata["selected_instance_strategy"] = "single_row_per_frame";
  out.metadata["point_names"] = sorted_names(names);
  return out;
}

std::optional<PoseParse> _parse_long_format_csv(const sfs::path& path) {
  if (!has_table_suffix(path)) return std::nullopt;
  const std::string text = csv::read_utf8_file(path);
  csv::DictReader reader(text);
  const auto& fields = reader.fieldnames();
  if (fields.empty()) return std::nullopt;
  const auto frame_col = _find_header_key(fields, FRAME_COLUMN_CANDIDATES);
  const auto point_col = _find_header_key(fields, POINT_COLUMN_CANDIDATES);
  const auto x_col = _find_header_key(fields, X_COLUMN_CANDIDATES);
  const auto y_col = _find_header_key(fields, Y_COLUMN_CANDIDATES);
  // Frame, point, x and y are required; z, score and instance may be missing and then give null or
  // the "default" instance.
  if (!frame_col || !point_col || !x_col || !y_col) return std::nullopt;
  const auto z_col = _find_header_key(fields, Z_COLUMN_CANDIDATES);
  const auto score_col = _find_header_key(fields, SCORE_COLUMN_CANDIDATES);
  const auto instance_col = _find_header_key(fields, INSTANCE_COLUMN_CANDIDATES);

  std::vector<csv::Row> rows;
  // The rows are held in memory because the frame numbering needs the whole column before the
  // first row can be numbered.
  for (csv::Row row; reader.next(row);) rows.push_back(row);
  // A frame column that holds a 0 counts from 0: every frame is read plus
  // one, instead of scattering the frame-0 rows over fallback positions.
  std::vector<Value> frame_cells;
  for (const auto& row : rows) frame_cells.push_back(cell_value(reader.cell(row, *frame_col)));
  const std::vector<std::int64_t> frame_numbers = frame_numbers_of_column(frame_cells);

  // Poses are gathered per frame and instance. The vector owns them and the map holds positions in
  // it, which stay valid when the vector grows, as pointers would not.
  std::vector<std::pair<std::pair<std::int64_t, std::string>, Value>> buckets;
  std::map<std::pair<std::int64_t, std::string>, std::size_t> bucket_of;
  std::vector<std::string> names;
  std::int64_t row_counter = 0;
  for (const auto& row : rows) {
    // The counter moves before the first continue, so a skipped row still uses up its frame number
    // and later rows keep theirs.
    const std::int64_t frame = frame_numbers[static_cast<std::size_t>(row_counter++)];
    auto point = _normalize_point_name(cell_value(reader.cell(row, *point_col)));
    if (!point) continue;
    auto x = _coerce_float(cell_value(reader.cell(row, *x_col)));
    auto y = _coerce_float(cell_value(reader.cell(row, *y_col)));
    if (!x || !y || !point_is_present(*x, *y)) continue;
    std::string instance = "default";
    if (instance_col)
      if (auto t = task_values::normalize_text(cell_value(reader.cell(row, *instance_col)))) instance = *t;
    const auto key = std::make_pair(frame, instance);
    auto found = bucket_of.find(key);
    if (found == bucket_of.end()) {
      // buckets.size() is read before the push and is therefore the position the new bucket gets
      // on the next line.
      found = bucket_of.emplace(key, buckets.size()).first;
      buckets.emplace_back(key, Value::object());
    }
    Value record = Value::object();
    record["x"] = *x;
    record["y"] = *y;
    record["z"] = z_col ? number_or_null(_coerce_float(cell_value(reader.cell(row, *z_col)))) : Value(nullptr);
    record["score"] =
        score_col ? number_or_null(_coerce_float(cell_value(reader.cell(row, *score_col)))) : Value(nullptr);
    // When a frame and instance name the same point twice, the later row replaces the earlier one,
    // so the bucket's size counts distinct points.
    buckets[found->second].second[*point] = std::move(record);
    names.push_back(*point);
  }
  if (buckets.empty()) return std::nullopt;

  // The ordered map gives frames in ascending number, whatever the order of the rows.
  std::map<std::int64_t, std::vector<std::size_t>> by_frame;
  for (std::size_t i = 0; i < buckets.size(); ++i) by_frame[buckets[i].first.first].push_back(i);
  PoseParse out{Value::array(), Value::object()};
  for (auto& [frame, list] : by_frame) {
    // Most points first, then the smaller instance text. With 5 points for "b" and 4 for "a", "b"
    // is chosen; at 4 each it is "a". The ids compare as text, so "10" goes before "2". The second
    // test keeps the choice independent of row order.
    std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      const auto na = buckets[a].second.size(), nb = buckets[b].second.size();
      if (na != nb) return na > nb;
      return buckets[a].first.second < buckets[b].first.second;
    });
    auto& chosen = buckets[list.front()];
    out.frames.push_back({{"frame_num", frame}, {"points", chosen.second}, {"instance_id", chosen.first.second}});
  }
  out.metadata["import_format"] = "long_format_csv";
  out.metadata["selected_instance_strategy"] = "max_points_then_first_track";
  // These names include points seen only in instances that were not chosen.
  out.metadata["point_names"] = sorted_names(names);
  return out;
}

// Splits a column header into point and coordinate, lower-cased: "Left Paw.X" gives ("left paw",
// "x") and "nose_likelihood" gives ("nose", "score"). Blank-separated endings exist for x, y and z
// only, so "nose score" gives nullopt.
std::optional<std::pair<std::string, std::string>> _split_wide_header(const std::string& header) {
  static const std::pair<const char*, const char*> kEndings[] = {
      {"_x", "x"},
      {".x", "x"},
      {" x", "x"},
      {"_y", "y"},
      {".y", "y"},
      {" y", "y"},
      {"_z", "z"},
      {".z", "z"},
      {" z", "z"},
      {"_score", "score"},
      {".score", "score"},
      {"_likelihood", "score"},
      {".likelihood", "score"},
      {"_confidence", "score"},
      {".confidence", "score"},
  };
  const std::string normalized = text::py_lower(text::py_strip(header));
  for (const auto& [ending, coordinate] : kEndings) {
    const std::string_view e(ending);
    if (normalized.size() < e.size() || normalized.compare(normalized.size() - e.size(), e.size(), e) != 0) continue;
    std::string_view point(normalized.data(), normalized.size() - e.size());
    // Separators left at either end are trimmed, so "nose__x" and "nose_x" name the same point. If
    // nothing remains, as for "_x", the header is no point column.
    while (!point.empty() && (point.front() == ' ' || point.front() == '.' || point.front() == '_'))
      point.remove_prefix(1);
    while (!point.empty() && (point.back() == ' ' || point.back() == '.' || point.back() == '_'))
      point.remove_suffix(1);
    if (!point.empty()) return std::make_pair(std::string(point), std::string(coordinate));
  }
  return std::nullopt;
}

std::optional<PoseParse> _parse_wide_suffix_csv(const sfs::path& path) {
  if (!has_table_suffix(path)) return std::nullopt;
  const std::string text = csv::read_utf8_file(path);
  csv::DictReader reader(text);
  const auto& fields = reader.fieldnames();
  if (fields.empty()) return std::nullopt;
  const auto frame_col = _find_header_key(fields, FRAME_COLUMN_CANDIDATES);

  struct PointColumns {
    std::string name;
    std::optional<std::string> x, y, z, score;
  };
  std::vector<PointColumns> points;
  for (const auto& field : fields) {
    // The frame column is passed over first, so its header can never be split into a point.
    if (frame_col && field == *frame_col) continue;
    auto split = _split_wide_header(field);
    if (!split) continue;
    // Columns of one point need not be adjacent; they meet here by name, and points keep the order
    // of their first column.
    auto it = std::find_if(points.begin(), points.end(), [&](const PointColumns& p) { return p.name == split->first; });
    if (it == points.end()) it = points.insert(points.end(), PointColumns{split->first, {}, {}, {}, {}});
    const std::string& coordinate = split->second;
    // A repeated coordinate keeps the last column, which also holds for a point with both a
    // likelihood and a confidence column.
    if (coordinate == "x") it->x = field;
    else if (coordinate == "y") it->y = field;
    else if (coordinate == "z") it->z = field;
    else it->score = field;
  }
  if (points.empty()) return std::nullopt;
  std::vector<std::string> names;
  // Taken from the headers, so a point is listed even if no row gives it a position.
  for (const auto& p : points) names.push_back(p.name);

  // A column the table lacks reads like an unreadable cell: a point without a y column is never
  // kept, one without z gets null.
  auto read = [&](const csv::Row& row, const std::optional<std::string>& column) -> std::optional<double> {
    if (!column) return std::nullopt;
    return _coerce_float(cell_value(reader.cell(row, *column)));
  };
  PoseParse out{Value::array(), Value::object()};
  std::int64_t n = 0;
  // n is the row's position and advances on rows without a point too, so the fallback handed to
  // the frame number does not shift.
  for (csv::Row row; reader.next(row); ++n) {
    const Value frame_cell = frame_col ? cell_value(reader.cell(row, *frame_col)) : Value(nullptr);
    // Each label is read as it stands: shifting labels that happen to equal
    // the row position would move every pose after a gap or a repeat.
    const std::int64_t frame = _coerce_frame_number(frame_cell, n);
    Value record_points = Value::object();
    for (const auto& p : points) {
      const auto x = read(row, p.x);
      const auto y = read(row, p.y);
      // Only a missing or unreadable cell leaves the point out: the tables'
      // nan and inf are kept as the numbers they are.
      if (!x || !y) continue;
      Value record = Value::object();
      record["x"] = *x;
      record["y"] = *y;
      record["z"] = number_or_null(read(row, p.z));
      record["score"] = number_or_null(read(row, p.score));
      record_points[p.name] = std::move(record);
    }
    // A row without a point adds no frame, and frames stay in file order.
    if (record_points.empty()) continue;
    out.frames.push_back({{"frame_num", frame}, {"points", std::move(record_points)}});
  }
  if (out.frames.empty()) return std::nullopt;
  out.metadata["import_format"] = "wide_suffix_csv";
  out.metadata["selected_instance_strategy"] = "single_row_per_frame";
  out.metadata["point_names"] = sorted_names(names);
  return out;
}

}  // namespace zorvela::pose_import_bridge
