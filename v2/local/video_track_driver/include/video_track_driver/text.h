#pragma once
// Python's text rules for the tracker's output lines: UTF-8 decoding with
// replacement, full Unicode lower-casing, str.strip() and str.split().
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::video_track_driver {

// Undecodable bytes become U+FFFD, as errors="replace" does.
std::string decode_utf8_replace(std::string_view bytes);
std::string lower_unicode(std::string_view text);
std::string strip_python(std::string_view text);
std::vector<std::string> split_python(std::string_view text);
// Splits at "\n", "\r" and "\r\n" (the line ends are dropped).
std::vector<std::string> split_lines(std::string_view text);
// str() of a JSON value as the printed lines and ids show it.
std::string python_str(const nlohmann::ordered_json& value);

}  // namespace zorvela::video_track_driver
