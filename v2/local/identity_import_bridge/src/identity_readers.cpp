/*
 * Turns tracking exports (CSV, JSON, NumPy arrays, per-fish NPZ files or a folder of them) into
 * rows of frame number, identity, x, y and optional score. _parse_identity_rows is the entry point
 * and tries the readers in a fixed order: a reader returns nullopt for input it cannot use, while
 * an exception leaves the whole chain. The table, JSON and per-fish readers first collect rows
 * with their raw frame values and then number them, because one 0 anywhere shifts the numbering of
 * the whole file. The trajectory reader has no frame values and numbers frames by array position
 * from 1.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "common/csv.h"
#include "freeswim_bridge/helpers.h"
#include "identity_import_bridge/identity_import.h"
#include "pose_import_bridge/csv_parsers.h"
#include "pose_import_bridge/pose_import.h"
#include "pose_import_bridge/pose_selection.h"
#include "pose_import_bridge/pose_values.h"

namespace zorvela::identity_import_bridge {

namespace sfs = std::filesystem;
namespace pib = pose_import_bridge;
using json::Value;
using ndarray::Array;
using ndarray::Data;
using ndarray::Kind;

// The CSV reader uses these lists; the JSON reader has its own key lists, so a name added here
// does not reach it.
const std::vector<std::string> FRAME_COLUMN_CANDIDATES = {"frame", "frame_idx", "frame_index", "index", "frame_number"};
const std::vector<std::string> IDENTITY_COLUMN_CANDIDATES = {"track",  "track_id", "identity",   "id",
                                                             "animal", "instance", "instance_id"};
const std::vector<std::string> X_COLUMN_CANDIDATES = {"x", "coord_x", "centroid_x"};
const std::vector<std::string> Y_COLUMN_CANDIDATES = {"y", "coord_y", "centroid_y"};
const std::vector<std::string> SCORE_COLUMN_CANDIDATES = {"score", "confidence", "likelihood", "probability",
                                                          "visible"};

namespace {

// Order is priority: a payload holding both "trajectories" and "tracks" yields "trajectories".
const std::vector<std::string> kPreferredKeys = {"trajectories", "positions", "coordinates", "tracks", "track_data"};
const std::vector<std::string> kTrexFrame = {"frame", "frames", "frame_number", "frame_idx", "frame_index"};
// The X and Y lists run in parallel, so a file with both #wcentroid and #head pairs takes both
// coordinates from #wcentroid. Changing the order of one list alone could mix two body points in a
// row.
const std::vector<std::string> kTrexX = {"X#wcentroid", "X#centroid", "X#pcentroid", "X#head",
                                         "X",           "x",          "coord_x",     "centroid_x"};
const std::vector<std::string> kTrexY = {"Y#wcentroid", "Y#centroid", "Y#pcentroid", "Y#head",
                                         "Y",           "y",          "coord_y",     "centroid_y"};
const std::vector<std::string> kTrexScore = {"score", "confidence", "probability", "likelihood"};
constexpr std::size_t kIdentityAxisLimit = 20;
// Bounds the recursion in normalized: an array nested inside one-element object arrays is
// unwrapped at most 16 times, then rejected.
constexpr int kUnwrapDepth = 16;

std::string suffix_lower(const sfs::path& p) { return text::py_lower(p.extension().string()); }

// A cell the row does not have becomes null, which stays distinct from an empty string.
Value cell_value(std::optional<std::string_view> cell) { return cell ? Value(std::string(*cell)) : Value(nullptr); }

// Frame numbers of a file whose frame column holds a 0 count from 0: each is
// read (rounded half to even) plus one, so frame 0 does not collide with
// frame 1.
std::int64_t frame_of(const Value& raw, std::int64_t index, bool zero_based) {
  if (zero_based) {
    auto c = pib::_coerce_float(raw);
    // With a 0 in the file, 0 becomes 1, 7 becomes 8, and 2.5 rounds to 2 and becomes 3. Blank,
    // negative and non-finite values skip the shift and take the ordinary path below.
    if (c && *c >= 0 && std::isfinite(*c)) return _coerce_frame_number(Value(std::nearbyint(*c) + 1.0), index);
  }
  return _coerce_frame_number(raw, index);
}

// A single value equal to 0 decides for the whole list, wherever it stands, so callers must gather
// all frame values before numbering the first row.
bool counts_from_zero(const std::vector<Value>& frames) {
  for (const auto& f : frames) {
    auto c = pib::_coerce_float(f);
    if (c && *c == 0.0) return true;
  }
  return false;
}

// Python truthiness of a JSON value.
bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Bridges array elements to the JSON-based coercion helpers, so both kinds of source share one set
// of number rules. Integer dtypes stay integers, and element types without a scalar form become
// null.
Value json_of(const Data& d) {
  switch (d.type) {
    case Data::Type::Number:
      if (ndarray::is_integer_dtype(d.dtype)) return static_cast<std::int64_t>(d.number);
      return d.number;
    case Data::Type::Bool: return d.number != 0.0;
    case Data::Type::Text:
    case Data::Type::Bytes: return d.text;
    default: return nullptr;
  }
}

// Brings an array to frames x identities x coordinates in float64, or gives nullopt when it cannot
// be read that way. The coordinate axis is recognised by its length of 2 or 3, the other two by
// their relative size.
std::optional<Array> normalized(const Data& value, int depth) {
  Array a;
  try {
    a = ndarray::asarray(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (a.kind == Kind::Generic) {
    // An object array is usable only as a wrapper around exactly one array or list, which is then
    // normalized in its place.
    if (a.size() != 1 || depth >= kUnwrapDepth) return std::nullopt;
    const Data& inner = a.items[0];
    if (!inner.is(Data::Type::Array) && !inner.is(Data::Type::List)) return std::nullopt;
    return normalized(inner, depth + 1);
  }
  if (!ndarray::is_numeric(a)) return std::nullopt;
  a = ndarray::squeeze(a);
  if (a.ndim() != 3) return std::nullopt;
  std::vector<std::size_t> coord;
  for (std::size_t i = 0; i < 3; ++i)
    if (a.shape[i] == 2 || a.shape[i] == 3) coord.push_back(i);
  if (coord.empty()) return std::nullopt;
  // The last axis wins if it qualifies, otherwise the latest one that does. Shape (2, 3, 200)
  // picks axis 1 and becomes (2, 200, 3); the swap below then makes it (200, 2, 3).
  const std::size_t axis = std::find(coord.begin(), coord.end(), 2) != coord.end() ? 2 : coord.back();
  a = ndarray::moveaxis(a, axis, 2);
  // Identities are assumed to be few, so a second axis longer than both the first axis and 20 is
  // taken as frames. (5, 100, 2) turns into (100, 5, 2), while (5, 15, 2) stays as 5 frames of 15
  // identities.
  if (a.shape[0] < a.shape[1] && a.shape[1] > kIdentityAxisLimit) a = ndarray::transpose(a, {1, 0, 2});
  return ndarray::as_float64(a);
}

// The element at a first-axis position of a member, or nullopt when the
// member is not one-dimensional there.
std::optional<Data> first_axis_element(const Array& a, std::size_t index) {
  if (a.ndim() != 1) return std::nullopt;
  return a.element(index);
}

}  // namespace

// Adds a range check in front of the shared coercion. The limit is 2^63, one past the largest
// int64, and magnitudes from there on are refused. The readers do not catch this exception, so one
// such frame number aborts the import instead of dropping a row.
std::int64_t _coerce_frame_number(const Value& value, std::int64_t fallback_index) {
  auto c = pib::_coerce_float(value);
  if (c && std::isfinite(*c) && std::fabs(*c) >= 9.2233720368547758e18)
    throw std::invalid_argument("frame number out of range: " + json::python_float_repr(*c));
  return pib::_coerce_frame_number(value, fallback_index);
}

std::optional<double> _coerce_numpy_float(const Data& value) { return pib::_coerce_float(json_of(value)); }

// Takes the text after the last "fish" in the file name, in any case, and trims separators from
// both ends: "session_Fish_03" gives "fish_03". With nothing left after the marker, as in
// "goldfish", the whole stem is the label.
std::string _identity_id_from_trex_path(const sfs::path& path) {
  const std::string stem = path.stem().string();
  const std::string lowered = text::lower(stem);
  const auto marker = lowered.rfind("fish");
  if (marker != std::string::npos) {
    // The offset was found in the lowered copy but cuts the original stem, which keeps the
    // suffix's own case. This relies on lowering not changing the byte length.
    std::string suffix = stem.substr(marker + 4);
    const auto first = suffix.find_first_not_of("_-. ");
    suffix = first == std::string::npos ? "" : suffix.substr(first, suffix.find_last_not_of("_-. ") - first + 1);
    if (!suffix.empty()) return "fish_" + suffix;
  }
  return stem.empty() ? "fish_1" : stem;
}

double _probe_video_fps(const sfs::path& video_path) { return pib::_probe_video_fps(video_path); }

// Needs frame, identity, x and y columns; a score column is optional. Rows without a usable
// identity, x or y are dropped, and a table with no rows left counts as not recognised.
std::optional<IdentityParse> _parse_identity_csv(const sfs::path& path) {
  if (!pib::has_table_suffix(path)) return std::nullopt;
  const std::string text = csv::read_utf8_file(path);
  csv::DictReader reader(text);
  const auto& fields = reader.fieldnames();
  if (fields.empty()) return std::nullopt;
  const auto frame_col = pib::_find_header_key(fields, FRAME_COLUMN_CANDIDATES);
  const auto id_col = pib::_find_header_key(fields, IDENTITY_COLUMN_CANDIDATES);
  const auto x_col = pib::_find_header_key(fields, X_COLUMN_CANDIDATES);
  const auto y_col = pib::_find_header_key(fields, Y_COLUMN_CANDIDATES);
  if (!frame_col || !id_col || !x_col || !y_col) return std::nullopt;
  const auto score_col = pib::_find_header_key(fields, SCORE_COLUMN_CANDIDATES);
  // Holds a finished row next to its raw frame value until the whole file has been seen.
  struct Pending {
    Value frame;
    std::int64_t index;
    IdentityRow row;
  };
  std::vector<Pending> pending;
  std::int64_t index = 0;
  // The index advances for dropped rows too, so the fallback handed to frame_of is the row's
  // position in the file, not its position among the kept rows.
  for (csv::Row row; reader.next(row); ++index) {
    auto id = freeswim_bridge::_normalize_text(cell_value(reader.cell(row, *id_col)));
    auto x = pib::_coerce_float(cell_value(reader.cell(row, *x_col)));
    auto y = pib::_coerce_float(cell_value(reader.cell(row, *y_col)));
    if (!id || !x || !y) continue;
    IdentityRow r;
    r.identity_id = std::move(*id);
    r.x = *x;
    r.y = *y;
    if (score_col) r.score = pib::_coerce_float(cell_value(reader.cell(row, *score_col)));
    pending.push_back({cell_value(reader.cell(row, *frame_col)), index, std::move(r)});
  }
  std::vector<Value> frames;
  for (const auto& p : pending) frames.push_back(p.frame);
  const bool zero_based = counts_from_zero(frames);
  IdentityParse out;
  for (auto& p : pending) {
    p.row.frame_num = frame_of(p.frame, p.index, zero_based);
    out.rows.push_back(std::move(p.row));
  }
  if (out.rows.empty()) return std::nullopt;
  out.metadata = {{"import_format", "long_format_csv"}};
  return out;
}

// Accepts a top-level array of objects. Unreadable, non-UTF-8 or malformed input gives nullopt, so
// the later readers still get their turn.
std::optional<IdentityParse> _parse_identity_json(const sfs::path& path) {
  if (suffix_lower(path) != ".json") return std::nullopt;
  Value doc;
  try {
    const auto bytes = fs::try_read_file(path.string());
    if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
    doc = json::loads(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_array()) return std::nullopt;
  // The first key present with a value; a coordinate of exactly 0 is kept.
  auto first_present = [](const Value& e, std::initializer_list<const char*> keys) -> Value {
    for (const char* k : keys) {
      auto it = e.find(k);
      if (it != e.end() && !it->is_null()) return *it;
    }
    return nullptr;
  };
  // Identities and scores keep the truthy rule: an empty identity text gives
  // way to the next key.
  auto first_truthy = [](const Value& e, std::initializer_list<const char*> keys) -> Value {
    // Needs at least one key. If none is truthy, the last key's value is returned even when falsy,
    // like a Python "a or b" chain: {"probability": 0} yields 0, whereas {"score": 0} yields null.
    const char* last = nullptr;
    for (const char* k : keys) {
      auto it = e.find(k);
      if (it != e.end() && truthy(*it)) return *it;
      last = k;
    }
    auto it = e.find(last);
    return it != e.end() ? *it : Value(nullptr);
  };
  struct Pending {
    Value frame;
    std::int64_t index;
    IdentityRow row;
  };
  std::vector<Pending> pending;
  std::int64_t index = 0;
  for (const auto& e : doc) {
    // Counted before the object check, so entries that are not objects still take up a position.
    const std::int64_t i = index++;
    if (!e.is_object()) continue;
    const Value id_value = first_truthy(e, {"identity", "identity_id", "track", "track_id", "id"});
    // Identities must be text here; an entry whose chosen identity is a number is dropped.
    auto id = id_value.is_string() ? freeswim_bridge::_normalize_text(id_value) : std::nullopt;
    auto x = pib::_coerce_float(first_present(e, {"x", "coord_x", "centroid_x"}));
    auto y = pib::_coerce_float(first_present(e, {"y", "coord_y", "centroid_y"}));
    if (!id || !x || !y) continue;
    IdentityRow r;
    r.identity_id = std::move(*id);
    r.x = *x;
    r.y = *y;
    r.score = pib::_coerce_float(first_truthy(e, {"score", "confidence", "likelihood", "probability"}));
    // Frames too, so a file counting from 0 is recognised by its 0.
    pending.push_back({first_present(e, {"frame", "frame_idx", "frame_number"}), i, std::move(r)});
  }
  std::vector<Value> frames;
  for (const auto& p : pending) frames.push_back(p.frame);
  const bool zero_based = counts_from_zero(frames);
  IdentityParse out;
  for (auto& p : pending) {
    p.row.frame_num = frame_of(p.frame, p.index, zero_based);
    out.rows.push_back(std::move(p.row));
  }
  if (out.rows.empty()) return std::nullopt;
  out.metadata = {{"import_format", "json_rows"}};
  return out;
}

// Tries every candidate by exact name before comparing trimmed, lower-cased names, so an exact
// match on a late candidate beats a loose match on an early one. The result is a borrowed pointer,
// so the payload must outlive its use.
const Data* _read_npz_array(const npy_file::Loaded& payload, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (const Data* d = payload.member(c)) return d;
  std::map<std::string, std::string> folded;
  // If two member names fold to the same text, the later one in the payload replaces the earlier.
  for (const auto& [name, value] : payload.members) folded[text::py_lower(text::py_strip(name))] = name;
  for (const auto& c : candidates) {
    auto it = folded.find(text::py_lower(text::py_strip(c)));
    if (it != folded.end()) return payload.member(it->second);
  }
  return nullptr;
}

// Picks the value most likely to hold trajectories. The pointers found here refer to the local
// payload, hence the return by value.
Data _load_identity_numpy_payload(const sfs::path& path) {
  npy_file::Loaded loaded = npy_file::load(path);
  if (loaded.form == npy_file::Loaded::Form::Archive) {
    for (const auto& key : kPreferredKeys)
      if (const Data* d = loaded.member(key)) return *d;
    // Without a preferred name, the first array with three or more dimensions is taken. If there
    // is none, the exception ends the reader chain with this message.
    for (const auto& [name, value] : loaded.members)
      if (value.is(Data::Type::Array) && value.array->ndim() >= 3) return value;
    throw std::runtime_error("No trajectory-like array found in " + path.filename().string() + ".");
  }
  const Data& v = loaded.value;
  // A dictionary saved as .npy arrives as a one-element object array, so its preferred keys are
  // searched inside that element. A key holding None is passed over for the next one.
  if (v.is(Data::Type::Array) && v.array->kind == Kind::Generic && v.array->size() == 1) {
    const Data& element = v.array->items[0];
    if (element.is(Data::Type::Map)) {
      for (const auto& key : kPreferredKeys)
        if (const Data* d = element.find(key); d && !d->is(Data::Type::None)) return *d;
    }
  }
  return v;
}

std::optional<Array> _normalize_identity_numpy_array(const Data& value) { return normalized(value, 0); }

std::optional<IdentityParse> _parse_identity_numpy(const sfs::path& path) {
  const std::string suffix = suffix_lower(path);
  if (suffix != ".npy" && suffix != ".npz") return std::nullopt;
  // Loading is not guarded here, unlike in _parse_trex_npz_file. A damaged .npz that reader passed
  // over therefore reports its load error from this call.
  const auto array = _normalize_identity_numpy_array(_load_identity_numpy_payload(path));
  if (!array) return std::nullopt;
  const std::size_t frames = array->shape[0], ids = array->shape[1], coords = array->shape[2];
  IdentityParse out;
  const double* v = array->numbers.data();
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < ids; ++i) labels.push_back("identity_" + std::to_string(i + 1));
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t i = 0; i < ids; ++i) {
      // Relies on the row-major float64 layout from normalized. With 5 identities and 2
      // coordinates, frame index 3 and identity index 1 start at (3 * 5 + 1) * 2 = 32. A third
      // coordinate is stepped over and not read.
      const double* xy = v + (f * ids + i) * coords;
      // A NaN marks a position without data. The gap gets no row, yet later frames keep their
      // numbers and frame_count still includes every frame.
      if (std::isnan(xy[0]) || std::isnan(xy[1])) continue;
      out.rows.push_back({static_cast<std::int64_t>(f + 1), labels[i], xy[0], xy[1], std::nullopt});
    }
  if (out.rows.empty()) return std::nullopt;
  out.metadata = {{"import_format", "numpy_trajectories"},
                  {"frame_count", static_cast<std::int64_t>(frames)},
                  {"identity_count", static_cast<std::int64_t>(ids)}};
  return out;
}

// Reads one individual from parallel one-dimensional members. X and Y are required; frame and
// score are optional, and all rows share the label taken from the file name.
std::optional<IdentityParse> _parse_trex_npz_file(const sfs::path& path) {
  if (suffix_lower(path) != ".npz") return std::nullopt;
  npy_file::Loaded loaded;
  try {
    loaded = npy_file::load(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const Data* frame = _read_npz_array(loaded, kTrexFrame);
  const Data* xm = _read_npz_array(loaded, kTrexX);
  const Data* ym = _read_npz_array(loaded, kTrexY);
  const Data* score = _read_npz_array(loaded, kTrexScore);
  if (!xm || !ym) return std::nullopt;
  // Separates two cases: nullopt means the member is absent, an empty Array that it exists but
  // cannot be converted. The empty one has length 0, so a bad frame member rejects the file, while
  // a bad score member only leaves the scores unset.
  auto as_array = [](const Data* d) -> std::optional<Array> {
    if (!d) return std::nullopt;
    try {
      return ndarray::asarray(*d);
    } catch (const std::exception&) {
      return Array{};
    }
  };
  const auto xa = as_array(xm), ya = as_array(ym), fa = as_array(frame), sa = as_array(score);
  auto length = [](const Array& a) -> std::size_t { return a.ndim() ? a.shape[0] : 0; };
  // The shortest of x, y and, if present, frame sets the row count: lengths 100, 98 and 120 give
  // 98 rows. Score is left out and checked per row, so a short score member does not cut off
  // positions.
  std::size_t row_count = std::min(length(*xa), length(*ya));
  row_count = std::min(row_count, fa ? length(*fa) : length(*xa));
  if (row_count == 0) return std::nullopt;
  const std::string label = _identity_id_from_trex_path(path);
  IdentityParse out;
  std::vector<Value> frames;
  for (std::size_t i = 0; i < row_count; ++i) {
    const auto xe = first_axis_element(*xa, i), ye = first_axis_element(*ya, i);
    const auto x = xe ? _coerce_numpy_float(*xe) : std::nullopt;
    const auto y = ye ? _coerce_numpy_float(*ye) : std::nullopt;
    if (!x || !y) continue;
    // Stored frame numbers of every numeric type count, so gaps and offsets survive.
    Value frame_value = nullptr;
    if (fa) {
      if (auto fe = first_axis_element(*fa, i)) {
        if (auto f = _coerce_numpy_float(*fe)) frame_value = *f;
      }
    }
    std::optional<double> s;
    if (sa && i < length(*sa))
      if (auto se = first_axis_element(*sa, i)) s = _coerce_numpy_float(*se);
    // frame_num temporarily holds the array position, which the last loop passes on as the
    // fallback. Rows and frames are appended together so that index k means the same sample in
    // both.
    out.rows.push_back({static_cast<std::int64_t>(i), label, *x, *y, s});
    frames.push_back(std::move(frame_value));
  }
  if (out.rows.empty()) return std::nullopt;
  // A frame member that holds a 0 counts from 0, as a table's frame column does.
  const bool zero_based = counts_from_zero(frames);
  for (std::size_t k = 0; k < out.rows.size(); ++k)
    out.rows[k].frame_num = frame_of(frames[k], out.rows[k].frame_num, zero_based);
  // source_files must be an array even for one path, because _parse_trex_directory iterates over
  // it.
  out.metadata = {{"import_format", "trex_npz_individual"}, {"source_files", Value::array({path.string()})}};
  return out;
}

std::optional<IdentityParse> _parse_trex_directory(const sfs::path& path) {
  std::error_code ec;
  if (!sfs::is_directory(path, ec)) return std::nullopt;
  std::vector<sfs::path> files;
  for (const auto& e : pib::folder_entries(path))
    if (pib::name_matches(e.filename().string(), "*_fish*.npz")) files.push_back(e);
  // Subfolders are searched only when the folder itself has no matching file.
  if (files.empty()) files = pib::tree_matches(path, "*_fish*.npz");
  // Sorting makes the order of rows and source_files independent of the order in which the files
  // were listed.
  std::sort(files.begin(), files.end(), pib::path_less);
  if (files.empty()) return std::nullopt;
  IdentityParse out;
  Value sources = Value::array();
  for (const auto& f : files) {
    auto one = _parse_trex_npz_file(f);
    // A file that yields nothing is skipped without failing the folder, and its path does not
    // appear in source_files.
    if (!one) continue;
    for (auto& r : one->rows) out.rows.push_back(std::move(r));
    for (const auto& s : one->metadata["source_files"]) sources.push_back(s);
  }
  if (out.rows.empty()) return std::nullopt;
  out.metadata = {{"import_format", "trex_npz_directory"}, {"source_files", std::move(sources)}};
  return out;
}

// The first reader with a result wins, so order matters: an .npz with usable X and Y members is
// read as a per-fish export even if it also holds a trajectory array. The array reader comes last
// because it can throw on an .npz it does not recognise.
IdentityParse _parse_identity_rows(const sfs::path& path) {
  using Reader = std::optional<IdentityParse> (*)(const sfs::path&);
  for (Reader r : {&_parse_trex_directory, &_parse_identity_csv, &_parse_identity_json, &_parse_trex_npz_file,
                   &_parse_identity_numpy})
    if (auto result = r(path)) return std::move(*result);
  throw std::runtime_error("Unsupported identity import format: " + path.filename().string() +
                           ". Current adapter supports long-format CSV, JSON arrays with frame/identity/x/y columns, "
                           "identity-continuity numpy .npy/.npz trajectory arrays shaped like frames x identities x "
                           "coordinates, and per-fish NPZ exports or directories.");
}

}  // namespace zorvela::identity_import_bridge
