/*
 * Turns the results of a ZebraZoom run into one track row per frame and a summary object. A
 * binder, set beforehand in a process-wide slot, supplies the data API; the import asks it for
 * rates, frame bounds, four per-frame series and the bouts, all under the output prefix built from
 * the video path. Values arrive as loosely shaped ResultValue trees, which the helpers here and
 * the _coerce functions reduce to numbers. Failures in the required reads reach the caller, while
 * a failed bout listing only leaves the frames without bout marks.
 */
#include "freeswim_bridge/result_import.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "common/py_error.h"
#include "common/pyrepr.h"
#include "freeswim_bridge/run_config.h"

namespace zorvela::freeswim_bridge {

using json::Value;

namespace {

std::mutex& binder_lock() {
  static std::mutex m;
  return m;
}
std::function<std::unique_ptr<ZebrazoomDataApi>()>& binder_slot() {
  static std::function<std::unique_ptr<ZebrazoomDataApi>()> b;
  return b;
}

// Two values, as Python's unpacking of a result into a pair.
std::pair<ResultValue, ResultValue> two_values(const ResultValue& v, const char* what) {
  const ResultValue* seq = &v;
  std::optional<ResultValue> listed;
  // A value that isn't a sequence gets one chance through tolist(), so an array of two elements
  // unpacks like a list. The copy lives in listed, which must outlast seq.
  if (!v.is_sequence()) {
    listed = v.tolist();
    if (listed && listed->is_sequence()) seq = &*listed;
  }
  if (!seq->is_sequence() || seq->items().size() != 2)
    throw std::runtime_error(std::string(what) + " did not give exactly two values");
  return {seq->items()[0], seq->items()[1]};
}

// int(v): numbers truncated toward zero, integer texts parsed.
std::int64_t int_value(const ResultValue& v, const char* what) {
  const ResultValue& u = v.kind() == ResultValue::Kind::ArrayScalar ? *v.item() : v;
  if (u.is_number()) {
    const double d = u.number();
    // Checked before the cast, because converting NaN or infinity to an integer is undefined in
    // C++.
    if (!std::isfinite(d)) throw std::invalid_argument(std::string("cannot convert float to integer: ") + what);
    if (u.kind() == ResultValue::Kind::Int || u.kind() == ResultValue::Kind::Bool) return static_cast<std::int64_t>(d);
    // 2.9 gives 2 and -2.9 gives -2.
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (u.kind() == ResultValue::Kind::Text)
    if (auto i = py::parse_int(u.text())) return *i;
  throw std::invalid_argument(std::string("no integer value: ") + what);
}

// float(v) for numbers and numeric text; nullopt for absent.
std::optional<double> float_value(const ResultValue& v, const char* what) {
  // Absent is the one case without a number that doesn't throw, so a caller that has ruled out
  // None may dereference the result.
  if (v.kind() == ResultValue::Kind::None) return std::nullopt;
  const ResultValue& u = v.kind() == ResultValue::Kind::ArrayScalar ? *v.item() : v;
  if (u.is_number()) return u.number();
  // float()'s own refusals, so a log shows the value that failed.
  if (u.kind() == ResultValue::Kind::Text) {
    if (auto d = py::parse_float(u.text())) return *d;
    throw pyerr::value_error("could not convert string to float: " + pyrepr::repr_str(u.text()));
  }
  const char* type = u.kind() == ResultValue::Kind::List      ? "list"
                     : u.kind() == ResultValue::Kind::Tuple   ? "tuple"
                     : u.kind() == ResultValue::Kind::Mapping ? "dict"
                                                              : nullptr;
  if (type)
    throw pyerr::type_error(std::string("float() argument must be a string or a real number, not '") + type + "'");
  throw std::invalid_argument(std::string("could not convert to float: ") + what);
}

// Joins the shifted values with commas, rounding after the offset is added: 1.5 and 2.0 with
// offset 10 give "11.5,12.0". No values give an empty text.
std::string tail_text(const std::vector<double>& values, double offset) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += json::python_float_repr(round_half_even(values[i] + offset, 4));
  }
  return out;
}

double zone_percent(double v) {
  const double m = v < 100.0 ? v : 100.0;  // NaN compares false: 100.0
  return m > 0.0 ? m : 0.0;
}

Value optional_number(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

}  // namespace

void set_data_api_binder(std::function<std::unique_ptr<ZebrazoomDataApi>()> binder) {
  std::lock_guard<std::mutex> guard(binder_lock());
  binder_slot() = std::move(binder);
}

std::unique_ptr<ZebrazoomDataApi> bind_data_api() {
  // The binder is copied under the lock and run outside it, so opening the API doesn't hold up
  // set_data_api_binder, and a binder may replace itself.
  std::function<std::unique_ptr<ZebrazoomDataApi>()> binder;
  {
    std::lock_guard<std::mutex> guard(binder_lock());
    binder = binder_slot();
  }
  // Worded like Python's own import error for a module that isn't installed.
  if (!binder) throw std::runtime_error("No module named 'zebrazoom'");
  return binder();
}

// Collects the frame numbers that lie in a bout. Overlapping bouts merge in the set, and entries
// without two numeric bounds are skipped. A bound that is NaN or infinite throws from int_value
// instead.
std::set<std::int64_t> _bout_frame_set(const ResultValue& bouts) {
  const ResultValue& v = _unwrap_singleton_layers(bouts);
  std::set<std::int64_t> frames;
  auto bounds_of = [](const ResultValue& entry) -> std::optional<std::pair<const ResultValue*, const ResultValue*>> {
    if (entry.kind() == ResultValue::Kind::Mapping) {
      const ResultValue* s = entry.find("Start");
      const ResultValue* e = entry.find("End");
      if (s && e) return std::make_pair(s, e);
      return std::nullopt;
    }
    // Items after the first two are ignored.
    if (entry.is_sequence() && entry.items().size() >= 2) return std::make_pair(&entry.items()[0], &entry.items()[1]);
    return std::nullopt;
  };
  auto add = [&](const ResultValue& entry) {
    auto b = bounds_of(entry);
    if (!b || !b->first->is_number() || !b->second->is_number()) return;
    const std::int64_t start = int_value(*b->first, "Start"), end = int_value(*b->second, "End");
    // Both ends belong to the bout: 10 to 12 adds 10, 11 and 12. An end before its start adds
    // nothing.
    for (std::int64_t f = start; f <= end; ++f) frames.insert(f);
  };
  // One bout unwrapped from its list (a mapping, or a pair of numbers) counts as a list of one.
  if (v.kind() == ResultValue::Kind::Mapping ||
      (v.is_sequence() && v.items().size() >= 2 && v.items()[0].is_number() && v.items()[1].is_number())) {
    // Unwrapping reduces [[5, 9]] to [5, 9]. Without this case the loop below would see 5 and 9 as
    // two entries without bounds and find no frames.
    add(v);
    return frames;
  }
  if (!v.is_sequence()) return frames;
  for (const auto& entry : v.items()) add(entry);
  return frames;
}

ImportResult _import_zebrazoom_track_rows(ZebrazoomDataApi& api, const std::filesystem::path& video_path,
                                          const std::optional<std::string>& output_root_dir,
                                          std::pair<std::int64_t, std::int64_t> offset,
                                          const std::optional<ArenaRect>& arena) {
  const std::filesystem::path prefix = _build_output_prefix(video_path, output_root_dir);
  const std::string name = prefix.string();
  const auto [fps_value, pixel_value] = two_values(api.getFPSandPixelSize(name), "getFPSandPixelSize");
  const auto [first_value, last_value] = two_values(api.getFirstAndLastFrame(name), "getFirstAndLastFrame");
  std::vector<ResultValue> series[4];
  // The order matters: element(k) below picks a series by its index here.
  const char* const kDatasets[] = {"HeadPos", "Heading", "TailPosX", "TailPosY"};
  for (int k = 0; k < 4; ++k) series[k] = _get_frame_series(api.getDataPerTimeInterval(name, kDatasets[k]));
  std::set<std::int64_t> bout_frames;
  try {
    bout_frames = _bout_frame_set(api.listAllBouts(name));
  } catch (const std::exception&) {
    // Drops the whole set, so the frames are marked "tracked" and the import goes on.
    bout_frames.clear();  // the tool's bout listing is optional
  }

  std::size_t frame_count = 0;
  // The longest series sets the number of rows. With 100 head positions and 98 tail entries there
  // are 100 rows, the last two with empty tail texts.
  for (const auto& s : series) frame_count = std::max(frame_count, s.size());
  const std::int64_t first_frame = int_value(first_value, "first frame");
  const std::int64_t last_frame = int_value(last_value, "last frame");
  // A rate that is absent, zero or empty text gives row-index times.
  std::optional<double> rate;
  const bool empty_text = fps_value.kind() == ResultValue::Kind::Text && fps_value.text().empty();
  if (fps_value.kind() != ResultValue::Kind::None && !empty_text) {
    const auto r = float_value(fps_value, "frame rate");
    // A numeric zero leaves rate unset, but a text such as "0" is kept as 0.0 and makes the first
    // row throw below. The dereference is sound because None was ruled out above.
    if (*r != 0.0 || fps_value.kind() == ResultValue::Kind::Text) rate = r;
  }
  // Stands in for frames past the end of a shorter series. It is declared outside the loop because
  // element returns a reference to it.
  const ResultValue none;
  Value rows = Value::array();
  rows.get_ref<Value::array_t&>().reserve(frame_count);
  for (std::size_t i = 0; i < frame_count; ++i) {
    auto element = [&](int k) -> const ResultValue& { return i < series[k].size() ? series[k][i] : none; };
    // The tool's own frame number, which need not start at zero. Bouts are looked up by it, so
    // both must count frames the same way.
    const std::int64_t num = first_frame + static_cast<std::int64_t>(i);
    const auto head = _coerce_xy(element(0));
    const auto tail_x = _coerce_float_list(element(2));
    const auto tail_y = _coerce_float_list(element(3));
    const auto heading = _coerce_float(element(1));
    Value x = nullptr, y = nullptr, x_zone = nullptr, y_zone = nullptr;
    if (head) {
      // The offset moves x and y from the arena's own coordinates to those of the whole picture.
      // The zones use the head before that shift: head 50, offset 200 and arena width 400 give x
      // 250 but x_zone 12.5.
      x = head->first + static_cast<double>(offset.first);
      y = head->second + static_cast<double>(offset.second);
      if (arena) {
        // At least 1, so an arena of zero width or height can't cause a division by zero.
        const double aw = static_cast<double>(std::max<std::int64_t>(1, arena->width));
        const double ah = static_cast<double>(std::max<std::int64_t>(1, arena->height));
        x_zone = zone_percent(head->first / aw * 100.0);
        y_zone = zone_percent(head->second / ah * 100.0);
      }
    }
    double time_value = static_cast<double>(i);
    if (rate) {
      // C++ would quietly yield infinity or NaN here, so the error that Python raises is thrown by
      // hand.
      if (*rate == 0.0) throw std::runtime_error("float division by zero");
      // Counts from frame zero of the numbering, not from the first row: first_frame 50 at rate 25
      // starts at 2.0 seconds. Without a rate the first row has time 0.
      time_value = static_cast<double>(num) / *rate;
    }
    Value row = Value::object();
    auto& r = row.get_ref<Value::object_t&>();
    // Matches the 28 fields appended below. They keep this order, and _serialize_legacy_track_rows
    // writes a row's fields as it meets them, so moving a line changes the legacy text.
    r.reserve(28);
    r.emplace_back("num", num);
    r.emplace_back("time", time_value);
    r.emplace_back("area", 0);
    r.emplace_back("x", x);
    r.emplace_back("y", y);
    r.emplace_back("coord_x", x);
    r.emplace_back("coord_y", y);
    r.emplace_back("x_prev", nullptr);
    r.emplace_back("y_prev", nullptr);
    r.emplace_back("poza", bout_frames.count(num) ? "bout" : "tracked");
    r.emplace_back("accuracy", 1.0);
    r.emplace_back("cm", "*");
    r.emplace_back("w", 0);
    r.emplace_back("h", 0);
    r.emplace_back("cx", 0);
    r.emplace_back("cy", 0);
    r.emplace_back("x_zone", x_zone);
    r.emplace_back("y_zone", y_zone);
    r.emplace_back("zone_ratio", 1.0);
    r.emplace_back("z_score", 0);
    r.emplace_back("x_zone_prev", nullptr);
    r.emplace_back("y_zone_prev", nullptr);
    r.emplace_back("yoloff", 0);
    // A frame without a head still gets its row, with null x and y, so that frame numbers stay
    // unbroken.
    r.emplace_back("detection", head ? "zebrazoom_head_tail" : "none");
    r.emplace_back("tail_points_x", tail_text(tail_x, static_cast<double>(offset.first)));
    r.emplace_back("tail_points_y", tail_text(tail_y, static_cast<double>(offset.second)));
    // A missing heading is stored as 0, not null, so readers can't tell it from a true heading of
    // zero.
    r.emplace_back("head_heading_deg", heading ? Value(*heading) : Value(0));
    r.emplace_back("source_tracker", "zebrazoom");
    rows.push_back(std::move(row));
  }
  // The newest match of each kind is only reported by path; the rows above came from the API.
  const auto h5 = _latest_matching_file(prefix, {".h5", ".hdf5"});
  const auto js = _latest_matching_file(prefix, {".json"});
  Value summary = Value::object();
  summary["output_prefix"] = name;
  summary["result_h5_path"] = h5 ? Value(h5->string()) : Value(nullptr);
  summary["result_json_path"] = js ? Value(js->string()) : Value(nullptr);
  // Converted again from the raw value, so a numeric rate of zero shows as 0.0 here although the
  // rows used index times.
  summary["fps"] = optional_number(float_value(fps_value, "frame rate"));
  summary["pixel_size"] = optional_number(float_value(pixel_value, "pixel size"));
  summary["first_frame"] = first_frame;
  summary["last_frame"] = last_frame;
  summary["frame_count"] = frame_count;
  summary["bout_frame_count"] = bout_frames.size();
  summary["coordinate_offset_x"] = offset.first;
  summary["coordinate_offset_y"] = offset.second;
  summary["arena_rect_px"] = arena ? to_json(*arena) : Value(nullptr);
  return {std::move(rows), std::move(summary)};
}

}  // namespace zorvela::freeswim_bridge
