/*
 * A pandas table with multi-level columns is read into one pose per row. The column keys are first
 * sorted into instances, points and coordinate slots; then, row by row, the instance with the most
 * present points is chosen and written out. Layout is fixed before the rows are read, so the row
 * loop deals only in column positions. A file that cannot be read as such a table gives nullopt,
 * but an aborted read is passed on.
 */
#include "pose_import_bridge/hdf_parser.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "common/isolated_read.h"
#include "common/task_values.h"
#include "pose_import_bridge/pose_values.h"

namespace zorvela::pose_import_bridge {

namespace sfs = std::filesystem;
using json::Value;

// The stores are another program's files: read in the isolated reader.
pandas_hdf::Stored _read_pandas_hdf(const sfs::path& path) {
  // The plain read comes first. Only its KeyError leads to choosing a key here: one named
  // df_with_missing if there is one, else the first listed. A store without keys rethrows the same
  // error.
  try {
    return pandas_hdf::outside_read_hdf(path);
  } catch (const pandas_hdf::KeyError&) {
    const auto keys = pandas_hdf::outside_store_keys(path);
    if (keys.empty()) throw;
    for (const auto& key : keys) {
      // Slashes are stripped for the comparison only; the read gets the key as it was listed.
      std::string_view bare(key);
      while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
      while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
      if (bare == "df_with_missing") return pandas_hdf::outside_read_key(path, key);
    }
    return pandas_hdf::outside_read_key(path, keys.front());
  }
}

std::optional<PoseParse> _parse_dlc_hdf(const sfs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const std::string suffix = dot == std::string::npos || dot == 0 ? "" : text::py_lower(name.substr(dot));
  if (suffix != ".h5" && suffix != ".hdf5") return std::nullopt;
  pandas_hdf::Stored stored;
  try {
    stored = _read_pandas_hdf(path);
  } catch (const isolated_read::ReadAborted&) {
    throw;  // a crashed or endless read is no answer of "another format"
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Levels are counted from the innermost: coordinate last, point before it and, from four levels
  // on, the instance before that. Fewer than three cannot hold them.
  if (!stored.frame || stored.frame->column_levels < 3) return std::nullopt;
  const pandas_hdf::Frame& f = *stored.frame;

  struct PointColumn {
    std::size_t column;
    std::string instance, point, coordinate;
  };
  std::vector<PointColumn> columns_found;
  for (std::size_t c = 0; c < f.columns.size(); ++c) {
    const auto& key = f.columns[c];
    if (key.size() < 3 || !f.numeric[c]) continue;  // other columns hold no number in any cell
    auto coordinate = _normalize_point_name(key[key.size() - 1]);
    auto point = _normalize_point_name(key[key.size() - 2]);
    if (!coordinate || !point) continue;
    std::optional<std::string> instance;
    // With three levels the element before the point is the outermost level, not an instance, so
    // those columns share "default".
    if (key.size() >= 4) {
      const Value& element = key[key.size() - 3];
      // An instance label need not be text; a number is shown as its JSON text for the comparison.
      const std::string shown = element.is_string() ? element.get<std::string>() : element.dump();
      const std::string lowered = text::py_lower(text::py_strip(shown));
      // A level value that is just the header word "bodyparts" names no instance, and the column
      // falls back to "default".
      if (lowered != "bodyparts" && lowered != "bodypart") instance = task_values::normalize_text(element);
    }
    columns_found.push_back({c, instance.value_or("default"), *point, *coordinate});
  }
  if (columns_found.empty()) return std::nullopt;

  // The instances and their points come into being in column order: lay
  // them out once, then each row only reads cells.
  struct Point {
    std::string name;
    int slot[4] = {-1, -1, -1, -1};  // x, y, z, score; a later column of the same name wins
  };
  struct Instance {
    std::string id;
    std::vector<Point> points;
  };
  std::vector<Instance> instances;
  // Instances and points are merged by name here, so a name occurs once per instance. The row loop
  // depends on that when it appends keys without looking them up.
  for (std::size_t k = 0; k < columns_found.size(); ++k) {
    const auto& s = columns_found[k];
    auto inst = std::find_if(instances.begin(), instances.end(), [&](const Instance& i) { return i.id == s.instance; });
    if (inst == instances.end()) inst = instances.insert(instances.end(), Instance{s.instance, {}});
    auto pt = std::find_if(inst->points.begin(), inst->points.end(), [&](const Point& p) { return p.name == s.point; });
    if (pt == inst->points.end()) pt = inst->points.insert(inst->points.end(), Point{s.point});
    int coord = -1;
    if (s.coordinate == "x") coord = 0;
    else if (s.coordinate == "y") coord = 1;
    else if (s.coordinate == "z") coord = 2;
    else if (std::find(SCORE_COLUMN_CANDIDATES.begin(), SCORE_COLUMN_CANDIDATES.end(), s.coordinate) !=
             SCORE_COLUMN_CANDIDATES.end())
      coord = 3;
    // A column with another coordinate name fills no slot, though its instance and point may have
    // been created by it.
    if (coord >= 0) pt->slot[coord] = static_cast<int>(s.column);
  }
  // Only points with both an x and a y column can ever be there.
  for (auto& inst : instances)
    inst.points.erase(std::remove_if(inst.points.begin(), inst.points.end(),
                                     [](const Point& p) { return p.slot[0] < 0 || p.slot[1] < 0; }),
                      inst.points.end());
  // Emptied instances stay in the list, where they count 0 points in each row and are never
  // chosen.
  if (std::all_of(instances.begin(), instances.end(), [](const Instance& i) { return i.points.empty(); }))
    return std::nullopt;

  // The tool writes NaN for every point of an animal it did not find, so
  // which animal has the most points is decided row by row.
  auto present = [&](std::size_t r, const Point& p) {
    return point_is_present(f.cell(r, static_cast<std::size_t>(p.slot[0])),
                            f.cell(r, static_cast<std::size_t>(p.slot[1])));
  };
  const std::size_t nrows = f.row_labels.size();
  std::vector<std::size_t> counts(instances.size());
  // listed marks instances with a present point in some row, chosen or not, while named marks
  // points that were really written. So instance_ids can hold an animal no frame shows, but
  // point_names cannot hold an unused point.
  std::vector<bool> listed(instances.size(), false);
  std::vector<std::vector<bool>> named(instances.size());
  for (std::size_t i = 0; i < instances.size(); ++i) named[i].assign(instances[i].points.size(), false);
  std::vector<Value> instance_values;
  for (const auto& inst : instances) instance_values.emplace_back(inst.id);

  PoseParse out{Value::array(), Value::object()};
  out.frames.get_ref<Value::array_t&>().reserve(nrows);
  static const std::string kNames[] = {"x", "y", "z", "score"};
  const std::string kFrameNum = "frame_num", kPoints = "points", kInstance = "instance_id";
  for (std::size_t r = 0; r < nrows; ++r) {
    // The size of the list stands for "none yet", as no index can equal it.
    std::size_t best = instances.size();
    for (std::size_t i = 0; i < instances.size(); ++i) {
      counts[i] = 0;
      for (const auto& p : instances[i].points) counts[i] += present(r, p);
      if (counts[i] == 0) continue;
      listed[i] = true;
      // Most points win, and a tie goes to the smaller id: 3 against 5 points picks the second
      // animal, 4 against 4 the one whose id sorts first. The choice can change from row to row.
      if (best == instances.size() || counts[i] > counts[best] ||
          (counts[i] == counts[best] && instances[i].id < instances[best].id))
        best = i;
    }
    if (best == instances.size()) continue;  // no animal has a point in this row
    const Instance& chosen = instances[best];
    // Keys are appended in order; nothing here needs a look-up.
    Value points = Value::object();
    auto& point_map = points.get_ref<Value::object_t&>();
    point_map.reserve(counts[best]);
    for (std::size_t k = 0; k < chosen.points.size(); ++k) {
      const Point& p = chosen.points[k];
      if (!present(r, p)) continue;
      named[best][k] = true;
      Value rec = Value::object();
      auto& rec_map = rec.get_ref<Value::object_t&>();
      rec_map.reserve(4);
      // The four keys are written in every record; a coordinate without a column is null.
      for (int c = 0; c < 4; ++c)
        rec_map.emplace_back(kNames[c],
                             p.slot[c] >= 0 ? Value(f.cell(r, static_cast<std::size_t>(p.slot[c]))) : Value(nullptr));
      point_map.emplace_back(p.name, std::move(rec));
    }
    Value frame = Value::object();
    auto& frame_map = frame.get_ref<Value::object_t&>();
    frame_map.reserve(3);
    // r is the row's position in the table and counts skipped rows too, so dropping a row does not
    // renumber those after it.
    frame_map.emplace_back(kFrameNum,
                           _coerce_zero_based_index_frame_number(f.row_labels[r], static_cast<std::int64_t>(r)));
    frame_map.emplace_back(kPoints, std::move(points));
    frame_map.emplace_back(kInstance, instance_values[best]);
    out.frames.push_back(std::move(frame));
  }
  std::set<std::string> point_names, instance_ids;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    if (listed[i]) instance_ids.insert(instances[i].id);
    for (std::size_t k = 0; k < instances[i].points.size(); ++k)
      if (named[i][k]) point_names.insert(instances[i].points[k].name);
  }
  // Reached with no frame when no row had a present point, even though the columns fitted.
  if (out.frames.empty()) return std::nullopt;
  out.metadata["import_format"] = "deeplabcut_hdf_multiindex";
  out.metadata["selected_instance_strategy"] = "max_points_then_first_individual";
  out.metadata["point_names"] = sorted_names({point_names.begin(), point_names.end()});
  out.metadata["instance_ids"] = sorted_names({instance_ids.begin(), instance_ids.end()});
  return out;
}

}  // namespace zorvela::pose_import_bridge
