/*
 * Reads a SLEAP analysis HDF5 file into pose frames holding one animal each. The objects come from
 * an isolated read; names and axis labels are taken from them, and the 4-D tracks array is
 * rearranged to frame, track, node, coordinate. Axis labels are used where present, then the known
 * stored layout, then the axis sizes and name counts. For each frame the track with the most found
 * points is kept. Files that do not fit give an empty result, so the caller can try another
 * parser, but an aborted read is passed on as an error.
 */
#include "pose_import_bridge/sleap_parser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "base/text.h"
#include "base/utf8.h"
#include "common/hdf5_data.h"
#include "common/isolated_read.h"
#include "freeswim_bridge/helpers.h"
#include "pose_import_bridge/pose_values.h"

namespace zorvela::pose_import_bridge {

namespace sfs = std::filesystem;
using json::Value;

namespace {

bool has(const std::string& s, const char* w) { return s.find(w) != std::string::npos; }

std::string lower_strip(std::string_view s) { return text::py_lower(text::py_strip(s)); }

// Stored bytes as text, undecodable sequences replaced, so names stay valid UTF-8.
std::string decoded(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) utf8::append(out, text::next_replacing(bytes, i));
  return out;
}

// The file's objects come from the isolated HDF5 read: the library does not
// survive every damaged file, and this one is another program's.
using ndarray::Data;

// A missing part throws; in the parser below that ends as "not this format" and not as a failed
// import.
const Data& object_part(const Data& object, const char* part) {
  const Data* d = object.find(part);
  if (!d) throw std::runtime_error(std::string("unreadable HDF5 object: no ") + part);
  return *d;
}

// Every text of a string dataset or attribute, fixed or variable length;
// fixed-length texts end at their first NUL (numpy pads with NULs).
std::vector<std::string> stored_texts(const Data& content) {
  if (!content.is(Data::Type::Array)) return {};
  const ndarray::Array& a = *content.array;
  if (a.kind != ndarray::Kind::Bytes && a.kind != ndarray::Kind::Text) return {};
  std::vector<std::string> out;
  // Without a NUL, find() gives npos and the whole text is kept.
  for (const auto& raw : a.texts) out.emplace_back(raw.substr(0, raw.find('\0')));
  return out;
}

// A dataset of another class simply holds no names, while an object that is not a dataset or
// cannot be read throws and makes the parser give up the file.
std::vector<std::string> dataset_texts(const Data& object) {
  if (object_part(object, "kind").text != "dataset") throw std::runtime_error("not a dataset");
  if (object_part(object, "class").text != "string") return {};
  if (!object_part(object, "readable").number) throw std::runtime_error("unreadable dataset");
  return stored_texts(object_part(object, "content"));
}

// The first of the names whose dataset holds a non-blank text.
std::vector<std::string> read_string_dataset(const Data& file, std::initializer_list<const char*> names) {
  // A dataset that is absent or holds nothing but blanks does not count, and the next name is
  // tried.
  for (const char* name : names) {
    const Data* object = file.find(name);
    if (!object) continue;
    std::vector<std::string> out;
    for (const auto& raw : dataset_texts(*object)) {
      std::string t(text::py_strip(decoded(raw)));
      // Blank entries are dropped, so the list can come out shorter than its axis. The parser
      // compares the lengths later and then replaces the whole list with numbered names.
      if (!t.empty()) out.push_back(std::move(t));
    }
    if (!out.empty()) return out;
  }
  return {};
}

// An empty result means "no labels" and leaves the axes to be worked out from the sizes. An
// attribute marked unreadable throws instead, because guessing would hide labels that may be
// there.
std::vector<std::string> read_dims(const Data& tracks) {
  const Data& attributes = object_part(tracks, "attributes");
  auto attribute = [&](const char* name) -> const Data* {
    const Data* a = attributes.find(name);
    if (a && a->is(Data::Type::Opaque) && a->text == "unreadable attribute")
      throw std::runtime_error("unreadable attribute");
    return a;
  };
  auto is_text = [](const Data& a) {
    return a.is(Data::Type::Array) && (a.array->kind == ndarray::Kind::Bytes || a.array->kind == ndarray::Kind::Text);
  };
  // "dims" is taken whenever its stored value is true: a text when not
  // empty, a number when not zero, a one-element array as its element. An
  // array of several has no truth, and the file is not read as this format.
  auto truthy = [&](const Data& a) {
    if (a.is(Data::Type::Number) || a.is(Data::Type::Bool)) return a.number != 0.0;
    if (a.is(Data::Type::Text) || a.is(Data::Type::Bytes)) return !a.text.empty();
    if (!a.is(Data::Type::Array)) return true;
    const ndarray::Array& array = *a.array;
    if (array.size() == 0) return false;
    if (array.size() > 1)
      throw std::runtime_error("the truth value of a \"dims\" array of several elements is ambiguous");
    if (is_text(a)) return !stored_texts(a).at(0).empty();
    if (array.kind == ndarray::Kind::Number || array.kind == ndarray::Kind::Bool) return array.numbers.at(0) != 0.0;
    return true;
  };
  // Only a single stored text carries labels; an array gives none.
  auto labels_of = [&](const Data& a) -> std::vector<std::string> {
    if (!is_text(a) || a.array->ndim() != 0) return {};
    return dims_from_text(decoded(stored_texts(a).at(0)));
  };
  // A true "dims" settles the matter even if it yields no labels; "dimension_names" is looked at
  // when "dims" is absent or false.
  if (const Data* dims = attribute("dims"); dims && truthy(*dims)) return labels_of(*dims);
  if (const Data* names = attribute("dimension_names")) return labels_of(*names);
  return {};
}

bool has_hdf_suffix(const sfs::path& path) {
  const std::string suffix = text::py_lower(path.extension().string());
  return suffix == ".h5" || suffix == ".hdf5";
}

}  // namespace

// Accepts a JSON list or plain words. '["Frames", "XY"]' gives "frames" and "xy". Text that is
// valid JSON but no list, such as "5", gives no labels and is not split into words.
std::vector<std::string> dims_from_text(const std::string& raw) {
  std::vector<std::string> out;
  try {
    const Value parsed = json::loads(raw);
    if (!parsed.is_array()) return out;
    for (const auto& e : parsed) out.push_back(lower_strip(e.is_string() ? e.get<std::string>() : json::dumps(e)));
    return out;
  } catch (const std::exception&) {
  }
  // Reached when the text is not JSON: "tracks, xy, nodes, frames" has its commas turned into
  // spaces and splits into four labels.
  std::string spaced = raw;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  for (const auto& piece : text::py_split(spaced)) out.push_back(lower_strip(piece));
  return out;
}

// The order of the tests decides labels that fit twice: "node_xy" is a node axis because "node" is
// tested before "xy". The coord words must match exactly, so "coord_axis" stays unclassified and
// its axis is left to the size rules.
std::optional<std::string> _classify_sleap_dim(const std::string& token) {
  const std::string t = lower_strip(token);
  if (has(t, "frame")) return "frame";
  if (has(t, "track") || has(t, "instance")) return "track";
  if (has(t, "node") || has(t, "bodypart") || has(t, "keypoint")) return "node";
  for (const char* exact : {"xy", "coord", "coords", "coordinate", "coordinates"})
    if (t == exact) return "xy";
  if (has(t, "xy")) return "xy";
  return std::nullopt;
}

// Finds which stored axis is which, then copies the numbers into frame, track, node, (x, y) order.
// Each step fills only kinds still at -1, so labels outrank the stored layout, which outranks
// sizes. Gives nothing when the axes cannot be told apart, an empty value list when there is no
// data, and throws when the numbers do not match the shape.
std::optional<TracksArray> _normalize_sleap_tracks_array(const std::vector<double>& values,
                                                         const std::vector<std::size_t>& shape,
                                                         const std::vector<std::string>& dims,
                                                         std::optional<std::int64_t> node_count,
                                                         std::optional<std::int64_t> track_count) {
  if (shape.size() != 4) return std::nullopt;
  // The values double as indexes into axis, which holds the stored axis number for each kind, or
  // -1 while unknown.
  enum Kind { Frame, Track, Node, Xy };
  std::array<int, 4> axis{-1, -1, -1, -1};
  auto taken_by = [&](int a, std::initializer_list<Kind> kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [&](Kind k) { return axis[k] == a; });
  };
  if (dims.size() == 4) {
    for (int a = 0; a < 4; ++a) {
      const auto kind = _classify_sleap_dim(dims[a]);
      if (!kind) continue;
      const Kind k = *kind == "frame" ? Frame : *kind == "track" ? Track : *kind == "node" ? Node : Xy;
      // The first axis with a label keeps it; a second one with the same label stays open for the
      // rules below.
      if (axis[k] < 0) axis[k] = a;
    }
  }
  // SLEAP writes its arrays transposed and unlabelled: as stored, tracks are
  // (tracks, xy, nodes, frames) whatever the sizes, so the size rules below
  // would take a 2-animal or 2-node axis for the coordinates. An array that
  // fits that layout is read as such; only the others are guessed at.
  const bool labelled = std::any_of(axis.begin(), axis.end(), [](int a) { return a >= 0; });
  // A count that is unknown or zero cannot speak against the layout, so it fits any size.
  auto fits = [](std::size_t size, std::optional<std::int64_t> count) {
    return !count || *count == 0 || static_cast<std::int64_t>(size) == *count;
  };
  // Shape (2, 2, 5, 900) without labels or names is read as 2 tracks, 2 coordinates, 5 nodes and
  // 900 frames. The rule for coordinates below would have picked axis 0 here.
  if (!labelled && shape[1] == 2 && fits(shape[0], track_count) && fits(shape[2], node_count)) {
    axis[Track] = 0;
    axis[Xy] = 1;
    axis[Node] = 2;
    axis[Frame] = 3;
  }
  if (axis[Xy] < 0) {
    std::vector<int> coord;
    for (int a = 0; a < 4; ++a)
      if (shape[a] == 2 || shape[a] == 3) coord.push_back(a);
    // Axis 2 is preferred when several have a size of 2 or 3. Shape (900, 5, 2, 2) has axes 2 and
    // 3 to choose from and takes 2; the later rules then make axis 0 frames, axis 3 tracks and
    // axis 1 nodes.
    if (!coord.empty()) axis[Xy] = std::find(coord.begin(), coord.end(), 2) != coord.end() ? 2 : coord.front();
  }
  auto by_count = [&](Kind k, std::optional<std::int64_t> count, std::initializer_list<Kind> skip) {
    if (axis[k] >= 0 || !count || *count == 0) return;
    for (int a = 0; a < 4; ++a)
      if (!taken_by(a, skip) && static_cast<std::int64_t>(shape[a]) == *count) {
        axis[k] = a;
        return;
      }
  };
  // Nodes are matched before tracks, so when both counts are equal the nodes get the first fitting
  // axis and the tracks the next.
  by_count(Node, node_count, {Xy});
  by_count(Track, track_count, {Xy, Node});
  // Of the axes still free the longest is taken as frames, and below it the shortest as tracks; on
  // equal sizes the earlier axis wins. What remains is nodes.
  if (axis[Frame] < 0) {
    int best = -1;
    for (int a = 0; a < 4; ++a)
      if (!taken_by(a, {Xy, Node, Track}) && (best < 0 || shape[a] > shape[best])) best = a;
    axis[Frame] = best;
  }
  if (axis[Track] < 0) {
    int best = -1;
    for (int a = 0; a < 4; ++a)
      if (!taken_by(a, {Xy, Node, Frame}) && (best < 0 || shape[a] < shape[best])) best = a;
    axis[Track] = best;
  }
  if (axis[Node] < 0) {
    for (int a = 0; a < 4; ++a)
      if (!taken_by(a, {Xy, Track, Frame})) {
        axis[Node] = a;
        break;
      }
  }
  // Happens when no axis can hold coordinates: an unlabelled (900, 5, 7, 4) has no size of 2 or 3.
  if (std::any_of(axis.begin(), axis.end(), [](int a) { return a < 0; })) return std::nullopt;
  // Matching by count skips only the kinds it is given, so a node count can land on an axis
  // already labelled as frames. Such a double use is refused here.
  if (std::set<int>(axis.begin(), axis.end()).size() != 4) return std::nullopt;
  // The first two coordinates are copied and a third is left out, so the axis needs at least two
  // entries.
  if (shape[axis[Xy]] < 2) return std::nullopt;

  // Steps between neighbours in row-major storage: shape (2, 2, 5, 900) gives 9000, 4500, 900 and
  // 1.
  std::array<std::size_t, 4> stride{};
  stride[3] = 1;
  for (int a = 2; a >= 0; --a) stride[a] = stride[a + 1] * shape[a + 1];
  TracksArray out;
  out.shape = {shape[axis[Frame]], shape[axis[Track]], shape[axis[Node]], 2};
  // An empty axis leaves nothing to take, however long the others say they are.
  if (values.empty() || std::find(shape.begin(), shape.end(), std::size_t{0}) != shape.end()) return out;
  // The walk below goes as far as the shape says: the numbers present must be that many.
  std::size_t declared = 1;
  // The division tests for overflow before multiplying and cannot divide by zero, as empty axes
  // have returned above. On overflow the product becomes 0 and stays 0, which never equals the
  // size of the non-empty values and so throws below.
  for (std::size_t s : shape) declared = declared > std::numeric_limits<std::size_t>::max() / s ? 0 : declared * s;
  if (declared != values.size())
    throw std::runtime_error("the tracks array holds " + std::to_string(values.size()) +
                             " numbers, not as many as its shape declares");
  out.values.resize(out.shape[0] * out.shape[1] * out.shape[2] * 2);
  std::size_t k = 0;
  for (std::size_t f = 0; f < out.shape[0]; ++f)
    for (std::size_t t = 0; t < out.shape[1]; ++t)
      for (std::size_t n = 0; n < out.shape[2]; ++n) {
        // The base points at x, and y lies one coordinate step further. With the strides 9000,
        // 4500, 900, 1 of the tracks, xy, nodes, frames layout, frame 3, track 1, node 2 has x at
        // 3 + 9000 + 1800 = 10803 and y at 15303.
        const std::size_t base = f * stride[axis[Frame]] + t * stride[axis[Track]] + n * stride[axis[Node]];
        out.values[k++] = values[base];
        out.values[k++] = values[base + stride[axis[Xy]]];
      }
  return out;
}

// An empty result stands for "another format" and sends the caller on to its CSV readers. That
// covers a wrong suffix, no tracks object, a wrong type or shape, and ordinary exceptions while
// reading.
std::optional<PoseParse> _parse_sleap_analysis_hdf(const sfs::path& path) {
  if (!has_hdf_suffix(path)) return std::nullopt;
  std::vector<std::string> node_names, track_names;
  std::optional<TracksArray> array;
  try {
    const Data file =
        hdf5_data::outside_named_objects(path, {"tracks", "node_names", "nodes", "track_names", "tracks_names"});
    const Data* tracks_object = file.find("tracks");
    if (!tracks_object) return std::nullopt;
    const auto nodes = read_string_dataset(file, {"node_names", "nodes"});
    // The name is normalized as the other point names are; one that comes out empty gets its
    // position counted from 1.
    for (std::size_t i = 0; i < nodes.size(); ++i)
      node_names.push_back(_normalize_point_name(nodes[i]).value_or("sleap_node_" + std::to_string(i + 1)));
    const auto tracks = read_string_dataset(file, {"track_names", "tracks_names"});
    for (std::size_t i = 0; i < tracks.size(); ++i)
      track_names.push_back(freeswim_bridge::_normalize_text(tracks[i]).value_or("track_" + std::to_string(i + 1)));
    const Data& data = *tracks_object;
    if (object_part(data, "kind").text != "dataset") return std::nullopt;
    const auto dims = read_dims(data);
    const std::string& cls = object_part(data, "class").text;
    if (cls != "integer" && cls != "float") return std::nullopt;
    if (!object_part(data, "readable").number) return std::nullopt;
    const Data& content = object_part(data, "content");
    if (!content.is(Data::Type::Array) || content.array->ndim() != 4) return std::nullopt;
    const std::vector<std::size_t>& shape = content.array->shape;
    const std::vector<double>& values = content.array->numbers;
    // No names means that the count is unknown, not that the axis is empty, so zero is passed on
    // as no value.
    auto count = [](std::size_t n) {
      return n ? std::optional<std::int64_t>(static_cast<std::int64_t>(n)) : std::nullopt;
    };
    array = _normalize_sleap_tracks_array(values, shape, dims, count(node_names.size()), count(track_names.size()));
  } catch (const isolated_read::ReadAborted&) {
    // The read crashed or ran past its limit: that is no answer of "another format".
    throw;
  } catch (const std::exception&) {
    // A mismatch between the numbers and the shape, thrown during rearranging, also ends here and
    // counts as another format.
    return std::nullopt;
  }
  if (!array) return std::nullopt;
  // No point to read: the frames an empty axis leaves are not walked one by one.
  if (array->values.empty()) return std::nullopt;
  const auto [frames, track_count, node_count, two] = array->shape;
  // Names can be paired with nodes only if there are exactly as many. With 4 names for 5 nodes it
  // is unknown which one is missing, so all become sleap_node_1 to sleap_node_5.
  if (node_names.empty() || node_names.size() != node_count) {
    node_names.clear();
    for (std::size_t i = 0; i < node_count; ++i) node_names.push_back("sleap_node_" + std::to_string(i + 1));
  }
  // The same rule for tracks: one name too many or too few replaces the whole list.
  if (track_names.empty() || track_names.size() != track_count) {
    track_names.clear();
    for (std::size_t i = 0; i < track_count; ++i) track_names.push_back("track_" + std::to_string(i + 1));
  }
  PoseParse out{Value::array(), Value::object()};
  std::set<std::string> point_names, track_ids;
  const double* v = array->values.data();
  for (std::size_t f = 0; f < frames; ++f) {
    // One track's found points in the current frame. The name pointer refers into track_names,
    // which must not change while the frames are built.
    struct Candidate {
      std::size_t count;
      const std::string* name;
      Value points;
    };
    std::vector<Candidate> candidates;
    for (std::size_t t = 0; t < track_count; ++t) {
      Value points = Value::object();
      for (std::size_t n = 0; n < node_count; ++n) {
        // Follows the layout made above: with 2 tracks and 5 nodes, frame 3, track 1, node 2
        // starts at ((3 * 2 + 1) * 5 + 2) * 2 = 74.
        const double* xy = v + ((f * track_count + t) * node_count + n) * 2;
        // Only NaN marks a node the tool did not find; infinite values are the file's own.
        if (std::isnan(xy[0]) || std::isnan(xy[1])) continue;
        // Nodes whose names are equal after normalizing share a key, so the later one replaces the
        // earlier and the track counts one point fewer.
        points[node_names[n]] = {{"x", xy[0]}, {"y", xy[1]}, {"z", nullptr}, {"score", nullptr}};
      }
      // Braced initializers run from left to right, so the size is read before the points are
      // moved away.
      if (!points.empty()) candidates.push_back({points.size(), &track_names[t], std::move(points)});
    }
    // A frame without any point is left out, but later frames keep their own numbers, so gaps in
    // frame_num are normal.
    if (candidates.empty()) continue;
    // More points win, and ties go to the name that sorts first as text, which puts "track_10"
    // ahead of "track_2".
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.count != b.count) return a.count > b.count;
      return *a.name < *b.name;
    });
    // The choice is made anew for each frame, so instance_id can change from one frame to the
    // next.
    Candidate& chosen = candidates.front();
    // The keys have to be collected before the points are moved into the frame below.
    for (auto it = chosen.points.begin(); it != chosen.points.end(); ++it) point_names.insert(it.key());
    track_ids.insert(*chosen.name);
    out.frames.push_back({{"frame_num", static_cast<std::int64_t>(f + 1)},
                          {"points", std::move(chosen.points)},
                          {"instance_id", *chosen.name}});
  }
  // Tracks made up entirely of NaN lead here and count as no result.
  if (out.frames.empty()) return std::nullopt;
  out.metadata["import_format"] = "sleap_analysis_hdf";
  out.metadata["selected_instance_strategy"] = "max_points_then_first_track";
  // Lists the points seen in chosen tracks, in alphabetical order because they come from a set,
  // not in the order of the file's nodes. The track ids are gathered the same way.
  out.metadata["point_names"] = Value(std::vector<std::string>(point_names.begin(), point_names.end()));
  out.metadata["track_ids"] = Value(std::vector<std::string>(track_ids.begin(), track_ids.end()));
  return out;
}

}  // namespace zorvela::pose_import_bridge
