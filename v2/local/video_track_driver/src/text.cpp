#include "video_track_driver/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "base/text.h"
#include "base/utf8.h"

namespace zorvela::video_track_driver {

namespace {

locale_t utf8_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = text::next_replacing(text, i);
    if (cp == 0xFFFD || !loc) {
      out.append(text.substr(start, i - start));
      continue;
    }
    utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
  }
  return out;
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
