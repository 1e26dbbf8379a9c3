#pragma once
// Python's text rules for the tracker's output lines beyond base/text.h and
// common/unicode_case.h: line splitting and str() of a value.
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::video_track_driver {

// Splits at "\n", "\r" and "\r\n" (the line ends are dropped).
std::vector<std::string> split_lines(std::string_view text);
// str() of a JSON value as the printed lines and ids show it.
std::string python_str(const nlohmann::ordered_json& value);

}  // namespace zorvela::video_track_driver
