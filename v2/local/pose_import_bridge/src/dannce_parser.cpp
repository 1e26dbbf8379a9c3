/*
 * One 3D keypoint array is picked from a result file and turned into one pose per frame. The file
 * is flattened into named entries; lengths of frame-like vectors serve as hints for telling the
 * frame axis from the point axis. Entries that can be shaped to (frames, points, 3) become
 * candidates, scored by size and name. The best one supplies the coordinates, other entries may
 * supply the point names, and frames without a present point are left out.
 */
#include "pose_import_bridge/dannce_parser.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "base/text.h"
#include "common/hdf5_data.h"
#include "common/isolated_read.h"
#include "common/mat_file.h"
#include "pose_import_bridge/pose_values.h"

namespace zorvela::pose_import_bridge {

namespace sfs = std::filesystem;
using json::Value;
using ndarray::Array;
using ndarray::Data;
using ndarray::Kind;

namespace {

// A generic array with more elements than this stays one entry instead of giving one per element.
constexpr std::size_t kWalkedGenericElements = 256;
// Generic one-element containers are unwrapped at most this deep; a value
// that only ever wraps itself (a reference, a record) is no keypoint array.
constexpr int kUnwrapDepth = 16;

bool has_any(const std::string& s, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return s.find(w) != std::string::npos; });
}

std::string suffix_lower(const sfs::path& path) { return text::py_lower(path.extension().string()); }

// Flattens nested values depth first, with the path as name: a map s whose field pred is a list of
// two gives s.pred[0] and s.pred[1]. Empty containers add nothing.
void walk(const Data& value, const std::string& prefix, std::vector<Entry>& out) {
  auto child = [&](const std::string& part, bool bracket) {
    if (bracket) return prefix + "[" + part + "]";
    return prefix.empty() ? part : prefix + "." + part;
  };
  if (value.is(Data::Type::Map)) {
    for (std::size_t i = 0; i < value.keys.size(); ++i) {
      // Keys that start with two underscores are left out at every depth, with all they hold.
      if (value.keys[i].rfind("__", 0) == 0) continue;
      walk(value.items[i], child(value.keys[i], false), out);
    }
    return;
  }
  if (value.is(Data::Type::List)) {
    for (std::size_t i = 0; i < value.items.size(); ++i) walk(value.items[i], child(std::to_string(i), true), out);
    return;
  }
  if (value.is(Data::Type::Array) && value.array->kind == Kind::Generic &&
      value.array->size() <= kWalkedGenericElements) {
    for (std::size_t i = 0; i < value.array->items.size(); ++i)
      walk(value.array->items[i], child(std::to_string(i), true), out);
    return;
  }
  out.emplace_back(prefix, value);
}

// Undecodable bytes are replaced rather than refused; blank text and values of other types add
// nothing, so a list can come out shorter than its source.
void add_text(std::vector<std::string>& out, const Data& d) {
  if (d.is(Data::Type::Bytes)) {
    std::string t(text::py_strip(text::decode_replace(d.text)));
    if (!t.empty()) out.push_back(std::move(t));
  } else if (d.is(Data::Type::Text)) {
    std::string t(text::py_strip(d.text));
    if (!t.empty()) out.push_back(std::move(t));
  }
}

// Brings a value to float64 of shape (frames, points, 3), or answers nullopt when it cannot be
// read that way. depth counts the wrappers opened so far.
std::optional<Array> keypoints(const Data& value, const std::set<std::int64_t>& hints, int depth) {
  Array a;
  try {
    a = ndarray::asarray(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (a.kind == Kind::Generic) {
    if (a.size() != 1 || depth >= kUnwrapDepth) return std::nullopt;
    const Data& inner = a.items[0];
    if (inner.is(Data::Type::None) || inner.is(Data::Type::Map) || inner.is(Data::Type::Opaque)) return std::nullopt;
    return keypoints(inner, hints, depth + 1);
  }
  if (!ndarray::is_numeric(a)) return std::nullopt;
  // Axes of length one go first: (1000, 1, 3, 20) becomes (1000, 3, 20) and is then handled as a
  // three-axis array.
  a = ndarray::squeeze(a);
  if (a.ndim() == 2) {
    const std::size_t rows = a.shape[0], cols = a.shape[1];
    // Flat rows of x, y, z triples: (1000, 60) becomes 1000 frames of 20 points. The minimum of 6
    // asks for two points. Columns are tried before rows, so when both divide by 3 the rows are
    // the frames; (60, 1000) fails here and is transposed below.
    if (cols % 3 == 0 && cols >= 6) {
      a = ndarray::reshape(a, {rows, cols / 3, 3});
    } else if (rows % 3 == 0 && rows >= 6) {
      a = ndarray::reshape(ndarray::transpose(a, {1, 0}), {cols, rows / 3, 3});
    } else {
      return std::nullopt;
    }
    return ndarray::as_float64(a);
  }
  if (a.ndim() != 3) return std::nullopt;
  std::optional<std::size_t> coord;
  // A last axis of 3 is preferred, because a count of 3 frames or points could also put a 3 in
  // front. Otherwise the first axis of that length is taken.
  if (a.shape[2] == 3) {
    coord = 2;
  } else {
    for (std::size_t i = 0; i < 3 && !coord; ++i)
      if (a.shape[i] == 3) coord = i;
  }
  if (!coord) return std::nullopt;
  a = ndarray::moveaxis(a, *coord, 2);
  const std::size_t first = a.shape[0], second = a.shape[1];
  if (first == 0 || second == 0) return std::nullopt;
  const bool first_hint = hints.count(static_cast<std::int64_t>(first)) > 0;
  const bool second_hint = hints.count(static_cast<std::int64_t>(second)) > 0;
  // The first remaining axis counts as frames unless a hint matches the second alone, or the
  // coordinates came first and the sizes look reversed: (3, 20, 1000) is (20, 1000, 3) by now, and
  // 1000 > 40 swaps it to (1000, 20, 3). That second rule applies whatever the hints say.
  const bool swap = (second_hint && !first_hint) || (*coord == 0 && first <= 80 && second > 2 * first);
  if (swap) a = ndarray::transpose(a, {1, 0, 2});
  return ndarray::as_float64(a);
}

}  // namespace

std::vector<Entry> _iter_nested_entries(const Data& value, const std::string& prefix) {
  std::vector<Entry> out;
  walk(value, prefix, out);
  return out;
}

// Result files are another program's: read in the isolated HDF5 reader.
std::vector<Entry> _load_hdf5_entries(const sfs::path& path) { return hdf5_data::outside_dataset_entries(path); }

// The HDF5 suffixes go straight to that reader; other files are tried as a MATLAB file first.
std::vector<Entry> _load_dannce_mat_entries(const sfs::path& path) {
  const std::string suffix = suffix_lower(path);
  if (suffix == ".hdf5" || suffix == ".h5") return _load_hdf5_entries(path);
  try {
    return _iter_nested_entries(mat_file::outside_load(path));
  } catch (const isolated_read::ReadAborted&) {
    throw;  // a crashed or endless read says so, not "no HDF5 file"
  } catch (const std::exception&) {
    // The HDF5-based MATLAB format among others: read as HDF5, whose error
    // ends the call when that reader cannot open the file either.
  }
  return _load_hdf5_entries(path);
}

// A single text gives at most one name. Other values are viewed as an object array and read
// element by element; if that fails, the names found up to then are returned.
std::vector<std::string> _string_list_from_value(const Data& value) {
  std::vector<std::string> out;
  if (value.is(Data::Type::Bytes) || value.is(Data::Type::Text)) {
    add_text(out, value);
    return out;
  }
  try {
    const Array a = ndarray::asarray_object(value);
    for (std::size_t i = 0; i < a.size(); ++i) add_text(out, a.element(i));
  } catch (const std::exception&) {
  }
  return out;
}

std::set<std::int64_t> _find_dannce_frame_length_hints(const std::vector<Entry>& entries) {
  std::set<std::int64_t> hints;
  for (const auto& [name, value] : entries) {
    if (!has_any(text::py_lower(name), {"sample", "frame", "image", "video"})) continue;
    try {
      const Array a = ndarray::squeeze(ndarray::asarray(value));
      // The length is the hint, not the content: a (1, 1000) vector under a name with "sample" in
      // it adds 1000. A single value says nothing about the axes and is left out.
      if (a.ndim() == 1 && a.size() > 1) hints.insert(static_cast<std::int64_t>(a.size()));
    } catch (const std::exception&) {
    }
  }
  return hints;
}

std::optional<Array> _normalize_dannce_keypoint_array(const Data& value, const std::set<std::int64_t>& hints) {
  return keypoints(value, hints, 0);
}

// The result has exactly point_count names, which the caller relies on when indexing. The first
// entry with that many names wins; failing that, the names of all matching entries are joined, so
// 12 and 8 serve 20 points; failing that, numbered names are made.
std::vector<std::string> _extract_dannce_point_names(const std::vector<Entry>& entries, std::size_t point_count) {
  std::vector<std::string> collected;
  for (const auto& [name, value] : entries) {
    if (!has_any(text::py_lower(name), {"joint", "marker", "bodypart", "keypoint", "label"})) continue;
    std::vector<std::string> names;
    for (const auto& t : _string_list_from_value(value))
      if (auto n = _normalize_point_name(Value(t)); n && !n->empty()) names.push_back(std::move(*n));
    if (names.size() == point_count) return names;
    collected.insert(collected.end(), names.begin(), names.end());
  }
  if (collected.size() == point_count) return collected;
  std::vector<std::string> numbered;
  for (std::size_t i = 1; i <= point_count; ++i) numbered.push_back("dannce_point_" + std::to_string(i));
  return numbered;
}

// 1000 frames of 20 points score 20000, and a telling name adds 100000 once, however many words
// match. Size can still win: 10000 unnamed frames of 20 points score 200000 against 120000. Points
// count up to 128, so a wide array gains no more from its width. shape needs at least two axes.
std::int64_t _score_dannce_candidate(const std::string& name, const std::vector<std::size_t>& shape) {
  const std::string lowered = text::py_lower(name);
  const auto frames = static_cast<std::int64_t>(shape.at(0));
  const auto points = static_cast<std::int64_t>(shape.at(1));
  std::int64_t score = frames * std::max<std::int64_t>(1, std::min<std::int64_t>(points, 128));
  if (has_any(lowered, {"pred", "prediction", "dannce", "marker", "keypoint", "pose"})) score += 100000;
  if (has_any(lowered, {"calib", "camera", "intrinsic", "extrinsic", "rotation", "distort"})) score -= 100000;
  return score;
}

std::optional<PoseParse> _parse_dannce_mat(const sfs::path& path) {
  const std::string suffix = suffix_lower(path);
  if (suffix != ".mat" && suffix != ".hdf5" && suffix != ".h5") return std::nullopt;
  const std::vector<Entry> entries = _load_dannce_mat_entries(path);
  if (entries.empty()) return std::nullopt;
  const auto hints = _find_dannce_frame_length_hints(entries);
  struct Candidate {
    std::int64_t score;
    // Points into entries, which must stay alive and unchanged until the metadata is written.
    const std::string* name;
    Array array;
  };
  std::vector<Candidate> candidates;
  for (const auto& [name, value] : entries)
    if (auto array = _normalize_dannce_keypoint_array(value, hints))
      candidates.push_back({_score_dannce_candidate(name, array->shape), &name, std::move(*array)});
  if (candidates.empty()) return std::nullopt;
  // Equal scores are settled by name, so the choice does not hang on the order of entries in the
  // file.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return *a.name < *b.name;
  });
  const Candidate& chosen = candidates.front();
  const std::size_t frames = chosen.array.shape[0], points = chosen.array.shape[1];
  const std::vector<std::string> names = _extract_dannce_point_names(entries, points);
  PoseParse out{Value::array(), Value::object()};
  // A file may declare any number of points; a name lookup per point in the
  // ordered map would make the frame quadratic in them. Points that share a
  // name share a slot, looked up once.
  std::vector<std::size_t> slot(points);
  {
    // The keys are views into names, which must not change while the map lives. emplace keeps the
    // first index: names a, b, a give slots 0, 1, 0.
    std::unordered_map<std::string_view, std::size_t> first;
    for (std::size_t i = 0; i < points; ++i) slot[i] = first.emplace(names[i], i).first->second;
  }
  constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::vector<std::size_t> at(points, kUnset);  // a slot's place in the frame's map
  std::vector<std::size_t> touched;
  const double* v = chosen.array.numbers.data();
  for (std::size_t f = 0; f < frames; ++f) {
    Value map = Value::object();
    // Appending to the underlying container skips the map's own key search, so at and slot alone
    // keep the keys unique.
    auto& entries = static_cast<Value::object_t::Container&>(map.get_ref<Value::object_t&>());
    for (std::size_t i = 0; i < points; ++i) {
      // Row-major offset: frame 2, point 5 of 20 starts at (2 * 20 + 5) * 3 = 135.
      const double* xyz = v + (f * points + i) * 3;
      if (!point_is_present(xyz[0], xyz[1]) || std::isnan(xyz[2])) continue;
      Value record = {{"x", xyz[0]}, {"y", xyz[1]}, {"z", xyz[2]}, {"score", nullptr}};
      std::size_t& place = at[slot[i]];
      if (place != kUnset) {
        entries[place].second = std::move(record);  // the later point wins, at the first one's place
      } else {
        place = entries.size();
        touched.push_back(slot[i]);
        entries.emplace_back(names[i], std::move(record));
      }
    }
    // Places are valid for one frame's map only and must be cleared before the next. Resetting
    // just the touched slots keeps sparse frames cheap.
    for (std::size_t s : touched) at[s] = kUnset;
    touched.clear();
    if (!map.empty())
      out.frames.push_back({{"frame_num", static_cast<std::int64_t>(f + 1)}, {"points", std::move(map)}});
  }
  if (out.frames.empty()) return std::nullopt;
  out.metadata["import_format"] = "dannce_mat:" + *chosen.name;
  out.metadata["selected_instance_strategy"] = "single_3d_prediction_per_frame";
  // Kept in array order with repeats, one name per point of the array, including points present in
  // no frame.
  out.metadata["point_names"] = Value(names);
  return out;
}

}  // namespace zorvela::pose_import_bridge
