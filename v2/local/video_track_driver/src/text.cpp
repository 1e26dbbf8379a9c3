#include "video_track_driver/text.h"

#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace zorvela::video_track_driver {

namespace {

constexpr char32_t kBad = 0xFFFFFFFF;

// One code point at i (advanced); kBad for an ill-formed sequence, after
// consuming its maximal valid prefix, like Python's decoder.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kBad;
  }
  ++i;
  for (int k = 1; k < len; ++k) {
    if (i >= s.size()) return kBad;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < lo || c > hi) return kBad;
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

bool is_python_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::pair<char32_t, std::size_t>> code_points(std::string_view s) {
  std::vector<std::pair<char32_t, std::size_t>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    out.emplace_back(next_code_point(s, i), at);
  }
  return out;
}

}  // namespace

std::string decode_utf8_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = next_code_point(bytes, i);
    if (cp == kBad)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(start, i - start));
  }
  return out;
}

std::string lower_unicode(std::string_view text) { return text::py_lower(text); }

std::string strip_python(std::string_view text) {
  auto cps = code_points(text);
  std::size_t a = 0, b = cps.size();
  while (a < b && is_python_space(cps[a].first)) ++a;
  while (b > a && is_python_space(cps[b - 1].first)) --b;
  if (a == b) return {};
  std::size_t from = cps[a].second;
  std::size_t to = b < cps.size() ? cps[b].second : text.size();
  return std::string(text.substr(from, to - from));
}

std::vector<std::string> split_python(std::string_view text) {
  std::vector<std::string> parts;
  auto cps = code_points(text);
  std::size_t k = 0;
  while (k < cps.size()) {
    while (k < cps.size() && is_python_space(cps[k].first)) ++k;
    if (k == cps.size()) break;
    std::size_t start = k;
    while (k < cps.size() && !is_python_space(cps[k].first)) ++k;
    std::size_t from = cps[start].second;
    std::size_t to = k < cps.size() ? cps[k].second : text.size();
    parts.emplace_back(text.substr(from, to - from));
  }
  return parts;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string python_str(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return json::python_float_repr(value.get<double>());
  return json::dumps(value, json::python_default());
}

}  // namespace zorvela::video_track_driver
