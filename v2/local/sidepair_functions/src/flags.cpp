#include "sidepair_functions/flags.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace zorvela::sidepair {

bool _env_flag(const char* name) {
  const char* raw = std::getenv(name);
  std::string v = raw ? raw : "";
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), not_space));
  v.erase(std::find_if(v.rbegin(), v.rend(), not_space).base(), v.end());
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool& TRACKER_TRACE() {
  static bool flag = _env_flag("ZORVELA_TRACKER_TRACE");
  return flag;
}

bool& DATASET_CAPTURE() {
  static bool flag = _env_flag("ZORVELA_DATASET_CAPTURE");
  return flag;
}

namespace detail {
void write_trace_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}
}  // namespace detail

}  // namespace zorvela::sidepair
