/*
 * Holds the process's on/off switches and writes trace lines. Each switch reads the environment on
 * its first call; later changes go through the returned reference.
 */
#include "sidepair_functions/flags.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace zorvela::sidepair {

bool _env_flag(const char* name) {
  const char* raw = std::getenv(name);
  // An unset variable reads as empty text, hence off.
  const std::string v = text::lower(text::py_strip(raw ? raw : ""));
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
