/*
 * Splits text into lines without their ends, and renders JSON values in the form Python's str()
 * gives them.
 */
#include "video_track_driver/text.h"

#include <cstdint>

namespace zorvela::video_track_driver {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // "\r\n" is one line end, so "a\r\nb\n" gives "a" and "b", with no empty line between them
      // and none after the last end.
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
  // Python spellings, not JSON ones: null would otherwise come out as "null".
  if (value.is_null()) return "None";
  if (value.is_number_float()) return json::python_float_repr(value.get<double>());
  return json::dumps(value, json::python_default());
}

}  // namespace zorvela::video_track_driver
