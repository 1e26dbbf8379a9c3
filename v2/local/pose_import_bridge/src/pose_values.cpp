/*
 * Turns loosely typed table cells into the point names, numbers and frame numbers that the pose
 * parsers work with, and finds the columns they come from. Numbers pass through one conversion
 * that accepts booleans, JSON numbers and text with digits of any script in its table. Frame
 * numbers build on it: they are meant to count from 1, and cells without a usable number fall back
 * to the row's position. A column should be converted as a whole where possible, since one cell
 * alone cannot show whether the count began at 0.
 */
#include "pose_import_bridge/pose_values.h"

#include <cmath>
#include <map>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "common/task_values.h"

namespace zorvela::pose_import_bridge {

// In these lists an earlier name wins over a later one, and the entries must be lower case because
// _find_header_key lowers the headers before it compares.
const std::vector<std::string> FRAME_COLUMN_CANDIDATES = {"frame", "frame_idx", "frame_index", "index", "frame_number"};
const std::vector<std::string> POINT_COLUMN_CANDIDATES = {"node",      "point_name", "bodypart",
                                                          "body_part", "keypoint",   "part"};
const std::vector<std::string> INSTANCE_COLUMN_CANDIDATES = {"track",       "track_id", "instance",
                                                             "instance_id", "animal",   "identity"};
const std::vector<std::string> X_COLUMN_CANDIDATES = {"x", "coord_x"};
const std::vector<std::string> Y_COLUMN_CANDIDATES = {"y", "coord_y"};
const std::vector<std::string> Z_COLUMN_CANDIDATES = {"z", "coord_z", "world_z", "z_world"};
const std::vector<std::string> SCORE_COLUMN_CANDIDATES = {"score", "likelihood", "confidence", "probability",
                                                          "visible"};

// "Left Eye" becomes "left_eye". Spaces are the one separator changed; hyphens and dots stay, so
// "left-eye" remains a different point.
std::optional<std::string> _normalize_point_name(const json::Value& value) {
  auto t = task_values::normalize_text(value);
  if (!t) return std::nullopt;
  std::string out = text::py_lower(*t);
  for (char& c : out)
    if (c == ' ') c = '_';
  return out;
}

namespace {

// First code point of each run of ten Unicode decimal digits (0 to 9) besides
// ASCII, as the interpreter's Unicode 14 tables list them.
constexpr char32_t kDigitZeros[] = {
    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,   0xCE6,   0xD66,   0xDE6,
    0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,
    0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50,
    0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0,
};

// Every Unicode decimal digit as its ASCII digit, as float() reads them;
// anything else is left as it is for the literal check.
std::string ascii_digits(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const auto cp = utf8::next(text, i);
    if (!cp) {
      // An invalid byte is copied unchanged and skipped by one, so the loop always moves on and
      // the number check sees the bad text.
      out.push_back(text[start]);
      i = start + 1;
      continue;
    }
    // Zero can stand for "no digit found" because the character '0' is not the value 0. U+0663,
    // for example, lies 3 above 0x660 and becomes '3'.
    char digit = 0;
    if (*cp >= 0x80)
      for (char32_t zero : kDigitZeros)
        if (*cp >= zero && *cp < zero + 10) digit = static_cast<char>('0' + (*cp - zero));
    if (digit) out.push_back(digit);
    else out.append(text, start, i - start);
  }
  return out;
}

}  // namespace

// Gives nothing for cells without text; otherwise text goes to the float reader. Whole numbers
// beyond 2^53 may lose their last digits as a double.
std::optional<double> _coerce_float(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  auto t = task_values::normalize_text(value);
  if (!t) return std::nullopt;
  return py::parse_float(ascii_digits(*t));
}

namespace {

// 2^63: the first whole double a 64-bit frame number cannot hold.
constexpr double kPastInt64 = 9223372036854775808.0;

// The lower bound is included and the upper is not, because -2^63 fits into 64 bits and 2^63 does
// not.
bool within_int64(double rounded) { return rounded >= -kPastInt64 && rounded < kPastInt64; }

std::int64_t to_integer(double c) {
  if (!std::isfinite(c))
    throw std::invalid_argument("cannot convert float " + json::python_float_repr(c) + " to integer");
  // A label past 64 bits fails the parse; the bare cast gave a negative frame.
  if (!within_int64(std::nearbyint(c)))
    throw std::invalid_argument("frame number " + json::python_float_repr(c) + " is past the 64-bit range");
  return round_half_even_int(c);
}

}  // namespace

// Missing, zero and negative cells take the row's position counted from 1, so "0" in row index 4
// gives 5. NaN is not caught by the comparison and fails in to_integer.
std::int64_t _coerce_frame_number(const json::Value& value, std::int64_t fallback_index) {
  auto c = _coerce_float(value);
  if (!c || *c <= 0) return fallback_index + 1;
  return to_integer(*c);
}

// A label equal to its row index is read as counted from 0: 7 in row index 7 gives 8, while 7 in
// row index 3 stays 7.
std::int64_t _coerce_zero_based_index_frame_number(const json::Value& value, std::int64_t fallback_index) {
  auto c = _coerce_float(value);
  if (c) {
    // Called for its exception alone: a value that is not finite always throws there.
    if (!std::isfinite(*c)) to_integer(*c);
    // A label past 64 bits is no row position; the plain rule decides it.
    if (within_int64(std::nearbyint(*c)) && round_half_even_int(*c) == fallback_index) return fallback_index + 1;
  }
  return _coerce_frame_number(value, fallback_index);
}

// A single zero makes the whole column count from 0, so 0, 1, 2 becomes 1, 2, 3. Cell by cell, the
// plain rule would give 1, 1, 2 and put two rows on one frame. A blank cell still takes its
// position.
std::vector<std::int64_t> frame_numbers_of_column(const std::vector<json::Value>& cells) {
  bool zero_based = false;
  for (const auto& cell : cells) {
    const auto c = _coerce_float(cell);
    if (c && *c == 0.0) zero_based = true;
  }
  std::vector<std::int64_t> out;
  out.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    const auto c = _coerce_float(cells[i]);
    // NaN and infinities skip the shift and go to the plain rule, as do negative cells.
    if (zero_based && c && *c >= 0 && std::isfinite(*c))
      out.push_back(_coerce_frame_number(json::Value(*c + 1.0), index));
    else out.push_back(_coerce_frame_number(cells[i], index));
  }
  return out;
}

std::optional<std::string> _find_header_key(const std::vector<std::string>& fieldnames,
                                            const std::vector<std::string>& candidates) {
  std::map<std::string, std::string> by_key;
  // Returns the header as the file spells it, so it can be used to look up cells. If two headers
  // differ only in case or outer spaces, the later one is kept.
  for (const auto& f : fieldnames) by_key[text::py_lower(text::py_strip(f))] = f;
  // The order of the candidates decides, not the order of the columns.
  for (const auto& c : candidates) {
    auto it = by_key.find(c);
    if (it != by_key.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace zorvela::pose_import_bridge
