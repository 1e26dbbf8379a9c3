#pragma once
// Python's str.isspace()/str.strip() on code points, until the shared text
// helpers land in base.
#include <string_view>

#include "base/utf8.h"

namespace zorvela::ethology::detail {

inline bool is_py_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

inline std::string_view py_strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    char32_t c = utf8::next_lenient(s, i);
    if (!is_py_space(c)) break;
    begin = i;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t i = start;
    char32_t c = utf8::next_lenient(s, i);
    if (i != end || !is_py_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace zorvela::ethology::detail
