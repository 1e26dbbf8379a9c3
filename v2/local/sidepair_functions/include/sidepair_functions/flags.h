#pragma once
// The library's two diagnostic switches, read from the environment once, and
// trace(), the print of verbose lines that costs one flag test when off.
#include <iostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/pyrepr.h"

namespace zorvela::sidepair {

// True exactly for "1", "true", "yes" or "on" after trimming and lower-casing.
bool _env_flag(const char* name);

// ZORVELA_TRACKER_TRACE and ZORVELA_DATASET_CAPTURE, read on first use; tests
// and embedding programs may assign them afterwards.
bool& TRACKER_TRACE();
bool& DATASET_CAPTURE();

namespace detail {
inline void trace_part(std::string& out, std::string_view s) { out += s; }
inline void trace_part(std::string& out, const std::string& s) { out += s; }
inline void trace_part(std::string& out, const char* s) { out += s; }
inline void trace_part(std::string& out, const pyrepr::Value& v) { out += pyrepr::str(v); }
template <class T>
requires std::is_arithmetic_v<T>
void trace_part(std::string& out, T v) { trace_part(out, pyrepr::Value(v)); }
void write_trace_line(const std::string& line);
}  // namespace detail

// print(*args) when tracing is on: str() of each value, joined by one space.
template <class... Args>
void trace(const Args&... args) {
  if (!TRACKER_TRACE()) return;
  std::string line;
  bool first = true;
  ((line += (first ? "" : " "), first = false, detail::trace_part(line, args)), ...);
  detail::write_trace_line(line);
}

}  // namespace zorvela::sidepair
