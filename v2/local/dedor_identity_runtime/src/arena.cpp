/*
 * Turns a task's arena text into a pixel rectangle inside the source frame, and checks that a
 * stored confirmation still describes that rectangle. Text is split, parsed, scaled from
 * percentages where they apply, rounded, then clamped to the frame. The confirmation check turns
 * the recorded percentages back into the same kind of text and sends them through arena_rect
 * again, so both rectangles get identical rounding and clamping before their corners are compared.
 * The rectangle must therefore be computed first, with the same width and height. Unusable input
 * ends in an exception, not a default.
 */
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include "base/digest.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "common/pyrepr.h"
#include "dedor_identity_runtime/runtime.h"
#include "internal.h"

namespace zorvela::dedor_identity {

namespace detail {

// Follows Python's str() for scalars: a string comes back without quotes, while true and null
// become "True" and "None" instead of their JSON spellings.
std::string display_text(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return json::python_float_repr(v.get<double>());
  return json::dumps(v);
}

double parse_double(const std::string& text) {
  auto d = py::parse_float(text);
  if (!d) throw InvalidValue("could not convert string to float: " + pyrepr::repr_str(text));
  return *d;
}

// Strings take the parse_double path, so bad text raises InvalidValue, while null, arrays and
// objects raise WrongType. Booleans count as 1 and 0.
double to_double(const json::Value& v) {
  if (v.is_string()) return parse_double(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  const char* kind = v.is_null() ? "NoneType" : v.is_array() ? "list" : "dict";
  throw WrongType(std::string("float() argument must be a string or a real number, not '") + kind + "'");
}

// Returns x unchanged, fraction included; it only rejects NaN and infinity, and rounding is left
// to the caller.
double checked_integral(double x) {
  if (std::isnan(x)) throw InvalidValue("cannot convert float NaN to integer");
  if (std::isinf(x)) throw Overflow("cannot convert float infinity to integer");
  return x;
}

}  // namespace detail

namespace {

// round() of a double to a whole number kept as a double, so huge values clamp later instead of overflowing.
double round_whole(double v) { return std::nearbyint(detail::checked_integral(v)); }

}  // namespace

// On a 640 by 480 frame, "10:10:50:50" gives x 64, y 48, width 320 and height 240, returned as
// corners 64, 48, 384, 288.
ArenaRect arena_rect(const json::Value& task, int width, int height) {
  const json::Value& raw = json::member(task, "ramka");
  std::string text = py::truthy(raw) ? detail::display_text(raw) : std::string();
  text = std::string(text::py_strip(text));
  if (text.empty()) throw InvalidValue("A saved tracking arena is required");
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty pieces are kept, so "1:2:3:4:" makes five parts and is refused by the count below.
  for (;;) {
    auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4) throw InvalidValue("ramka must contain x:y:width:height");
  double n[4];
  for (int i = 0; i < 4; ++i) {
    // A comma is taken as a decimal point, not as a thousands separator: "12,5" reads as 12.5 and
    // "1,000" as 1.0.
    std::string p = parts[i];
    for (char& c : p)
      if (c == ',') c = '.';
    n[i] = detail::parse_double(p);
  }
  // The unit is chosen for all four numbers together: a single value below 0 or above 100 makes
  // them all pixels. "10:10:80:80" is thus always percentages. The negated test also sends NaN to
  // the pixel branch, where round_whole rejects it.
  bool percent = true;
  for (double v : n)
    if (!(v >= 0.0 && v <= 100.0)) percent = false;
  double x, y, w, h;
  if (percent) {
    // Under the default rounding mode, nearbyint sends halves to the even neighbour, as Python's
    // round() does: 12.5 becomes 12 and 13.5 becomes 14.
    x = std::nearbyint(n[0] * width / 100.0);
    y = std::nearbyint(n[1] * height / 100.0);
    w = std::nearbyint(n[2] * width / 100.0);
    h = std::nearbyint(n[3] * height / 100.0);
  } else {
    x = round_whole(n[0]);
    y = round_whole(n[1]);
    w = round_whole(n[2]);
    h = round_whole(n[3]);
  }
  const double W = width, H = height;
  // The origin is clamped before the size because the size limit depends on it. With W 640, x 600
  // and w 200, the width shrinks to 40 and the minimum below then refuses it. Clamping while still
  // in doubles keeps huge inputs from overflowing the int casts.
  x = std::max(0.0, std::min(W - 1, x));
  y = std::max(0.0, std::min(H - 1, y));
  w = std::max(1.0, std::min(W - x, w));
  h = std::max(1.0, std::min(H - y, h));
  if (w < 50 || h < 50) throw InvalidValue("The tracking arena must be at least 50 pixels on both axes");
  return {int(x), int(y), int(x + w), int(y + h)};
}

double clamp01_text(const std::string& text) { return zorvela::clamp01(detail::parse_double(text)); }

namespace {

const char* kRequired = "A confirmed tracking arena is required";

bool is_text(const json::Value& v, std::initializer_list<const char*> allowed) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (const char* a : allowed)
    if (s == a) return true;
  return false;
}

// A string of nothing but white space is blank here, although Python would call it truthy.
bool blank(const json::Value& v) {
  if (v.is_string()) return text::py_strip(v.get_ref<const std::string&>()).empty();
  return !py::truthy(v);
}

// A confirmation's number texts are plain decimal: sign, digits, point and
// exponent, with white space around them; no digit-group underscores and no
// words for infinity or not-a-number, which int() and float() alone accept.
bool plain_decimal_text(const std::string& text, const char* allowed) {
  // Only the character set is checked, so "1-2" passes here and is left for the number parser to
  // judge.
  const std::string_view t = text::py_strip(text);
  return !t.empty() && t.find_first_not_of(allowed) == std::string_view::npos;
}

// Both throw std::invalid_argument with the reason; the gate words it.
std::int64_t whole_number(const json::Value& obj, const char* key) {
  // Floats are cut toward zero, so 640.9 gives 640, but the string "640.0" is refused because the
  // allowed characters include no point.
  auto it = obj.find(key);
  if (it == obj.end()) throw std::invalid_argument(std::string("missing ") + key);
  const json::Value& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::invalid_argument(std::string("not finite: ") + key);
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string() && plain_decimal_text(v.get_ref<const std::string&>(), "+-0123456789")) {
    if (auto i = py::parse_int(v.get_ref<const std::string&>())) return *i;
  }
  throw std::invalid_argument(std::string("not a whole number: ") + key);
}

double real_number(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::invalid_argument(std::string("missing ") + key);
  const json::Value& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string() && plain_decimal_text(v.get_ref<const std::string&>(), "+-.0123456789eE")) {
    if (auto d = py::parse_float(v.get_ref<const std::string&>())) return *d;
  }
  throw std::invalid_argument(std::string("not a number: ") + key);
}

}  // namespace

// Returns the record as a parsed object even when the task stores it as JSON text. The rect
// argument is the arena now in use, which the record has to match.
json::Value confirmed_arena_validation(const json::Value& task, int source_width, int source_height,
                                       const ArenaRect& rect) {
  const json::Value& raw = json::member(task, "tracking_arena_validation_json");
  json::Value record;
  if (raw.is_string()) {
    try {
      record = json::loads(raw.get_ref<const std::string&>());
    } catch (const std::exception& e) {
      throw InvalidValue("Tracking arena confirmation is invalid JSON", e.what());
    }
    if (!record.is_object()) throw InvalidValue(kRequired);
  } else if (raw.is_object()) {
    record = raw;
  } else {
    throw InvalidValue(kRequired);
  }
  // Matches are exact and case-sensitive, and a value that is not a string fails them. Every
  // failure in this group gives the same message.
  if (!is_text(json::member(record, "schema"), {ARENA_VALIDATION_SCHEMA}) ||
      !is_text(json::member(record, "status"), {"confirmed"}) ||
      !is_text(json::member(record, "confirmed_by"), {"researcher", "agent"}) ||
      !is_text(json::member(record, "method"),
               {"agent_sparse_whole_video_preflight", "researcher_whole_video_review"}) ||
      blank(json::member(record, "confirmed_at")))
    throw InvalidValue(kRequired);
  const json::Value& geometry = json::member(record, "source_geometry");
  const json::Value& percent = json::member(record, "arena_rect_percent");
  if (!geometry.is_object() || !percent.is_object())
    throw InvalidValue("Arena confirmation is not bound to source geometry");
  std::int64_t cw, ch;
  double v[4];
  // The readers throw std::invalid_argument naming the offending key; it is passed on as the
  // detail of one InvalidValue message.
  try {
    cw = whole_number(geometry, "width_px");
    ch = whole_number(geometry, "height_px");
    v[0] = real_number(percent, "x");
    v[1] = real_number(percent, "y");
    v[2] = real_number(percent, "width");
    v[3] = real_number(percent, "height");
  } catch (const std::invalid_argument& e) {
    throw InvalidValue("Arena confirmation geometry is invalid", e.what());
  }
  // Must precede the rectangle comparison, since equal percentages stand for different pixels on
  // another frame size.
  if (cw != source_width || ch != source_height)
    throw InvalidValue("Arena confirmation belongs to a different video geometry");
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if (i) text += ':';
    text += json::python_float_repr(v[i]);
  }
  json::Value rebuilt = json::Value::object();
  rebuilt["ramka"] = text;
  // This call can throw by itself, for instance when the confirmed arena comes out under 50 pixels
  // on an axis.
  const ArenaRect confirmed = arena_rect(rebuilt, source_width, source_height);
  const int a[4] = {confirmed.x1, confirmed.y1, confirmed.x2, confirmed.y2};
  const int b[4] = {rect.x1, rect.y1, rect.x2, rect.y2};
  // Each corner coordinate may differ by one pixel, which leaves room for rounding between pixels
  // and percentages: 64 against 65 passes, 64 against 66 throws.
  for (int i = 0; i < 4; ++i)
    if (std::abs(a[i] - b[i]) > 1) throw InvalidValue("The tracking arena changed after it was confirmed");
  return record;
}

}  // namespace zorvela::dedor_identity
