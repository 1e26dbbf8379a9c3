#include "pose_import_bridge/hdf_parser.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "common/task_values.h"
#include "pose_import_bridge/pose_values.h"

namespace zorvela::pose_import_bridge {

namespace sfs = std::filesystem;
using json::Value;

pandas_hdf::Stored _read_pandas_hdf(const sfs::path& path) {
  try {
    return pandas_hdf::read_hdf(path);
  } catch (const pandas_hdf::KeyError&) {
    const auto keys = pandas_hdf::store_keys(path);
    if (keys.empty()) throw;
    for (const auto& key : keys) {
      std::string_view bare(key);
      while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
      while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
      if (bare == "df_with_missing") return pandas_hdf::read_key(path, key);
    }
    return pandas_hdf::read_key(path, keys.front());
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
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!stored.frame || stored.frame->column_levels < 3) return std::nullopt;
  const pandas_hdf::Frame& f = *stored.frame;

  struct Spec {
    std::size_t column;
    std::string instance, point, coordinate;
  };
  std::vector<Spec> specs;
  for (std::size_t c = 0; c < f.columns.size(); ++c) {
    const auto& key = f.columns[c];
    if (key.size() < 3 || !f.numeric[c]) continue;  // other columns hold no number in any cell
    auto coordinate = _normalize_point_name(key[key.size() - 1]);
    auto point = _normalize_point_name(key[key.size() - 2]);
    if (!coordinate || !point) continue;
    std::optional<std::string> instance;
    if (key.size() >= 4) {
      const Value& element = key[key.size() - 3];
      const std::string shown = element.is_string() ? element.get<std::string>() : element.dump();
      const std::string lowered = text::py_lower(text::py_strip(shown));
      if (lowered != "bodyparts" && lowered != "bodypart") instance = task_values::normalize_text(element);
    }
    specs.push_back({c, instance.value_or("default"), *point, *coordinate});
  }
  if (specs.empty()) return std::nullopt;

  const std::size_t nrows = f.row_labels.size();
  PoseParse out{Value::array(), Value::object()};
  std::set<std::string> point_names, instance_ids;
  for (std::size_t r = 0; r < nrows; ++r) {
    // Instances and their points in the order of first creation.
    std::vector<std::pair<std::string, Value>> by_instance;
    for (const auto& s : specs) {
      const double v = f.cell(r, s.column);  // NaN is a present value
      auto it = std::find_if(by_instance.begin(), by_instance.end(),
                             [&](const auto& p) { return p.first == s.instance; });
      if (it == by_instance.end()) {
        by_instance.emplace_back(s.instance, Value::object());
        it = std::prev(by_instance.end());
      }
      Value& points = it->second;
      if (!points.contains(s.point)) points[s.point] = {{"x", nullptr}, {"y", nullptr}, {"z", nullptr}, {"score", nullptr}};
      Value& rec = points[s.point];
      if (s.coordinate == "x" || s.coordinate == "y" || s.coordinate == "z") rec[s.coordinate] = v;
      else if (std::find(SCORE_COLUMN_CANDIDATES.begin(), SCORE_COLUMN_CANDIDATES.end(), s.coordinate) !=
               SCORE_COLUMN_CANDIDATES.end())
        rec["score"] = v;
    }
    std::vector<std::pair<std::string, Value>> cleaned;
    for (auto& [instance, points] : by_instance) {
      Value kept = Value::object();
      for (auto it = points.begin(); it != points.end(); ++it)
        if (!it.value()["x"].is_null() && !it.value()["y"].is_null()) kept[it.key()] = it.value();
      if (!kept.empty()) cleaned.emplace_back(instance, std::move(kept));
    }
    if (cleaned.empty()) continue;
    std::stable_sort(cleaned.begin(), cleaned.end(), [](const auto& a, const auto& b) {
      if (a.second.size() != b.second.size()) return a.second.size() > b.second.size();
      return a.first < b.first;
    });
    for (auto it = cleaned.front().second.begin(); it != cleaned.front().second.end(); ++it) point_names.insert(it.key());
    for (const auto& c : cleaned) instance_ids.insert(c.first);
    const std::int64_t frame = _coerce_zero_based_index_frame_number(f.row_labels[r], static_cast<std::int64_t>(r));
    out.frames.push_back({{"frame_num", frame}, {"points", cleaned.front().second}, {"instance_id", cleaned.front().first}});
  }
  if (out.frames.empty()) return std::nullopt;
  out.metadata["import_format"] = "deeplabcut_hdf_multiindex";
  out.metadata["selected_instance_strategy"] = "max_points_then_first_individual";
  out.metadata["point_names"] = sorted_names({point_names.begin(), point_names.end()});
  out.metadata["instance_ids"] = sorted_names({instance_ids.begin(), instance_ids.end()});
  return out;
}

}  // namespace zorvela::pose_import_bridge
