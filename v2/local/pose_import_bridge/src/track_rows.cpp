/*
 * Turns parsed pose frames into flat track rows and a summary of the import. A frame's points are
 * ranked by name from head to tail, and that order decides the head and tail labels and the order
 * of the joined coordinate lists. Present coordinates are averaged into one position per frame; a
 * frame without an x or without a y gives no row. Values that cannot be converted throw and end
 * the import, as does an import that yields no row.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>

#include "base/pytype.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "common/py_error.h"
#include "common/unicode_case.h"
#include "pose_import_bridge/pose_import.h"

namespace zorvela::pose_import_bridge {

using json::Value;

namespace {

// Matches substrings, not words, and is case-sensitive, so callers lower the name first;
// "forehead" counts as "head".
bool contains_any(const std::string& s, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return s.find(w) != std::string::npos; });
}

// A coordinate or score as a double; null is absent. Text reads as float()
// does; anything else is a conversion error, as in the legacy rows' reader.
std::optional<double> as_double(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto f = py::parse_float(s)) return f;
    throw std::invalid_argument("could not convert string to float: '" + s + "'");
  }
  throw std::invalid_argument("float() argument must be a string or a real number, not '" + std::string(v.type_name()) +
                              "'");
}

// Floats drop their fraction toward zero, so 2.9 gives 2 and -2.9 gives -2. Text has to be a whole
// number already, so "2.9" throws while " 12 " gives 12.
std::int64_t whole_frame_number(const Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw std::invalid_argument("frame number out of range: " + std::to_string(u));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d))
      throw std::invalid_argument("cannot convert float " + json::python_float_repr(d) + " to integer");
    // The bound lies just under 2^63, about 9.223e18, because casting a double outside the int64
    // range is undefined. NaN has to be caught before this line, as it would pass the comparison.
    if (std::fabs(d) >= 9.2e18) throw std::invalid_argument("frame number out of range: " + json::python_float_repr(d));
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string t(text::py_strip(v.get_ref<const std::string&>()));
    std::size_t used = 0;
    std::int64_t n = 0;
    try {
      n = std::stoll(t, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoll stops at the first character it cannot use, so "12abc" leaves used at 2 against a size
    // of 5. The empty test is needed because empty text has both at 0 and would otherwise read as
    // frame 0.
    if (t.empty() || used != t.size())
      throw std::invalid_argument("invalid literal for int() with base 10: '" + t + "'");
    return n;
  }
  throw std::invalid_argument("frame number is not a number");
}

// Needs at least one value, since an empty list would divide zero by zero; the callers test for
// that first.
double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

Value rounded4_or_null(const std::optional<double>& v) { return v ? Value(round_half_even(*v, 4)) : Value(nullptr); }

}  // namespace

std::string fixed4(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point; with sign, point, four decimals and
  // terminator that makes 316 characters, so nothing is cut off.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.4f", value);
  return buf;
}

// Gives a sort key that is smaller toward the head. The first match wins, so the order of the
// tests matters: "tail_base" also holds "tail" and must be tested earlier to get 80 instead of
// 100, and "mid_tail" counts as body and gets 20. A name that matches nothing gets 50.
std::pair<std::int64_t, std::string> _rank_point_name(const std::string& name) {
  // str.lower() with its full mappings: the lowered name is the rank's tie-break.
  const std::string lowered = unicode::lower(name);
  if (contains_any(lowered, {"head", "nose", "snout", "rostrum"})) return {0, lowered};
  if (contains_any(lowered, {"eye"})) return {10, lowered};
  if (contains_any(lowered, {"spine", "mid", "body"})) {
    // All ASCII digits as one number, saturating rather than wrapping.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() - 20;
    std::int64_t number = 0;
    for (char c : lowered) {
      if (c < '0' || c > '9') continue;
      const int d = c - '0';
      // The test comes before the multiplication so that it cannot overflow, and kMax leaves room
      // for the 20 added below. "spine12" ranks 32, and so does "spine1_2", as digits join across
      // other characters.
      number = number > (kMax - d) / 10 ? kMax : number * 10 + d;
    }
    return {20 + number, lowered};
  }
  if (contains_any(lowered, {"tail_base", "tailbase"})) return {80, lowered};
  if (contains_any(lowered, {"tail", "caudal"})) return {100, lowered};
  return {50, lowered};
}

// Eyes are no head word here, but with ranked names {"left_eye", "tail"} the fallback to the first
// name still picks "left_eye".
std::optional<std::string> _pick_head_label(const std::vector<std::string>& point_names) {
  for (const auto& n : point_names)
    if (contains_any(unicode::lower(n), {"head", "nose", "snout", "rostrum"})) return n;
  if (point_names.empty()) return std::nullopt;
  return point_names.front();
}

// Searches from the back, so that of the ranked names {"nose", "tail_base", "tail_tip"} the tip
// wins over the base. A frame with a single point gets that point as both head and tail.
std::optional<std::string> _pick_tail_label(const std::vector<std::string>& point_names) {
  for (auto it = point_names.rbegin(); it != point_names.rend(); ++it)
    if (contains_any(unicode::lower(*it), {"tail", "caudal"})) return *it;
  if (point_names.empty()) return std::nullopt;
  return point_names.back();
}

// Rows follow the order of frames; numbers are neither sorted nor checked for repeats here. fps is
// the divisor for the row times and has to be non-zero.
TrackRows _build_pose_track_rows(const Value& frames, const std::string& tool_id, const std::string& import_format,
                                 double fps) {
  TrackRows out{Value::array(), Value::object()};
  std::int64_t total_points = 0, max_points = 0, frames_with_world_z = 0;
  std::set<std::string> all_point_names;  // UTF-8 byte order is code point order
  const auto json_form = [] {
    auto o = json::compact(false);
    return o;
  }();
  std::int64_t index = -1;
  for (const auto& record : frames) {
    // Counted before any skip, so a third record without a usable number becomes frame 3 even if
    // the second gave no row.
    ++index;
    // record["points"], failing as the interpreter's lookup fails.
    if (!record.is_object()) {
      const std::string type = py::type_name(record);
      if (type == "list") throw pyerr::type_error("list indices must be integers or slices, not str");
      if (type == "str") throw pyerr::type_error("string indices must be integers, not 'str'");
      throw pyerr::type_error("'" + type + "' object is not subscriptable");
    }
    const auto found = record.find("points");
    if (found == record.end()) throw pyerr::key_error("points");
    const Value& points = *found;
    if (!points.is_object()) throw std::invalid_argument("pose frame points must be a mapping");
    if (points.empty()) continue;

    struct Point {
      std::string name;
      const Value* record;
      std::pair<std::int64_t, std::string> rank;
    };
    std::vector<Point> ordered;
    ordered.reserve(points.size());
    for (auto it = points.begin(); it != points.end(); ++it)
      ordered.push_back({it.key(), &it.value(), _rank_point_name(it.key())});
    // Ranks tie when names differ only in case, such as "Nose" and "nose"; the stable sort leaves
    // those in the mapping's order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const Point& a, const Point& b) { return a.rank < b.rank; });

    std::vector<double> xs, ys, zs, scores;
    // One slot per point, absent values included, so that the joined x and y lists stay aligned.
    // The vectors above hold present values alone, for the means.
    std::vector<std::optional<double>> px, py_;
    for (const auto& p : ordered) {
      const auto x = as_double(json::member(*p.record, "x"));
      const auto y = as_double(json::member(*p.record, "y"));
      const auto z = as_double(json::member(*p.record, "z"));
      const auto s = as_double(json::member(*p.record, "score"));
      px.push_back(x);
      py_.push_back(y);
      if (x) xs.push_back(*x);
      if (y) ys.push_back(*y);
      if (z) zs.push_back(*z);
      if (s) scores.push_back(*s);
    }
    // The x and the y may come from different points. Leaving before the counters below keeps a
    // dropped frame's points and names out of the summary.
    if (xs.empty() || ys.empty()) continue;
    const double coord_x = mean(xs), coord_y = mean(ys);
    const std::optional<double> coord_z = zs.empty() ? std::nullopt : std::optional<double>(mean(zs));

    std::vector<std::string> ordered_names;
    for (const auto& p : ordered) ordered_names.push_back(p.name);
    const auto head_label = _pick_head_label(ordered_names);
    const auto tail_label = _pick_tail_label(ordered_names);
    auto point_of = [&](const std::optional<std::string>& label) -> const Value* {
      if (!label || label->empty()) return nullptr;
      auto it = points.find(*label);
      return it == points.end() ? nullptr : &*it;
    };
    const Value* head_point = point_of(head_label);
    const Value* tail_point = point_of(tail_label);
    auto coordinate_of = [](const Value* p, const char* key) -> Value {
      if (!p) return nullptr;
      auto v = as_double(json::member(*p, key));
      return v ? Value(*v) : Value(nullptr);
    };

    const Value& frame_value = json::member(record, "frame_num");
    // Null, zero, false and empty text fall back to the position, so frame_num 0 in the first
    // record becomes 1. The text "0" and the number 0.5 do count as usable, and both give frame 0.
    const bool usable = !frame_value.is_null() && !(frame_value.is_number() && frame_value.get<double>() == 0.0) &&
                        !(frame_value.is_boolean() && !frame_value.get<bool>()) &&
                        !(frame_value.is_string() && frame_value.get_ref<const std::string&>().empty());
    const std::int64_t frame_num = usable ? whole_frame_number(frame_value) : index + 1;

    // Walks the mapping itself, so body_parts_json keeps the stored order of points while the
    // joined lists use the ranked one.
    Value payload = Value::object();
    for (auto it = points.begin(); it != points.end(); ++it) {
      const Value& p = it.value();
      Value entry = Value::object();
      entry["x"] = rounded4_or_null(as_double(json::member(p, "x")));
      entry["y"] = rounded4_or_null(as_double(json::member(p, "y")));
      entry["z"] = rounded4_or_null(as_double(json::member(p, "z")));
      entry["score"] = rounded4_or_null(as_double(json::member(p, "score")));
      payload[it.key()] = std::move(entry);
    }

    const auto count = static_cast<std::int64_t>(ordered.size());
    total_points += count;
    max_points = std::max(max_points, count);
    all_point_names.insert(ordered_names.begin(), ordered_names.end());
    if (coord_z) ++frames_with_world_z;

    // A point without a coordinate, which no parser makes, keeps its place as "nan".
    auto joined = [](const std::vector<std::optional<double>>& values) {
      std::string s;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += ',';
        s += fixed4(values[i] ? *values[i] : std::nan(""));
      }
      return s;
    };

    // Fields print in the order they are set, and the Python import test compares a printed row as
    // text, so moving these lines changes that output.
    Value row = Value::object();
    row["num"] = frame_num;
    // Frame 1 is at time 0, and frame 2 at 25 fps is at 1 / 25 = 0.04. Frame numbers below 1 are
    // held at time 0.
    row["time"] = round_half_even(static_cast<double>(std::max<std::int64_t>(frame_num - 1, 0)) / fps, 6);
    row["x"] = round_half_even(coord_x, 4);
    row["y"] = round_half_even(coord_y, 4);
    row["world_z"] = rounded4_or_null(coord_z);
    row["x_zone"] = 0;
    row["y_zone"] = 0;
    row["z_score"] = 0;
    row["area"] = 0;
    row["poza"] = "pose_" + std::to_string(count) + "pt";
    // Without any score the field is empty text, which keeps "no score" apart from a mean of zero.
    row["accuracy"] = scores.empty() ? std::string() : fixed4(mean(scores));
    row["detection"] = tool_id;
    row["tail_points_x"] = joined(px);
    row["tail_points_y"] = joined(py_);
    row["pose_tool"] = tool_id;
    row["pose_import_format"] = import_format;
    row["pose_point_count"] = count;
    row["body_parts_json"] = json::dumps(payload, json_form);
    row["head_label"] = head_label.value_or("");
    row["tail_label"] = tail_label.value_or("");
    row["head_x"] = coordinate_of(head_point, "x");
    row["head_y"] = coordinate_of(head_point, "y");
    row["tail_x"] = coordinate_of(tail_point, "x");
    row["tail_y"] = coordinate_of(tail_point, "y");
    out.rows.push_back(std::move(row));
  }
  // This also keeps frame_count above zero for the mean below.
  if (out.rows.empty()) throw std::runtime_error("Imported pose file did not yield any usable frame rows.");
  const auto frame_count = static_cast<std::int64_t>(out.rows.size());
  Value names = Value::array();
  for (const auto& n : all_point_names) names.push_back(n);
  out.summary["frame_count"] = frame_count;
  out.summary["point_names"] = std::move(names);
  out.summary["mean_point_count"] = static_cast<double>(total_points) / static_cast<double>(frame_count);
  out.summary["max_point_count"] = max_points;
  out.summary["frames_with_world_z"] = frames_with_world_z;
  // One frame with a z is enough to mark the whole import as three-dimensional.
  out.summary["has_world_z"] = frames_with_world_z > 0;
  out.summary["fps_assumed"] = fps;
  out.summary["body_representation"] = frames_with_world_z > 0 ? "keypoints_world_3d_import" : "keypoints_import";
  return out;
}

}  // namespace zorvela::pose_import_bridge
