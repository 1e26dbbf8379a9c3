#pragma once
// Text for the page from bytes that may not be UTF-8 (paths, child output):
// each malformed byte becomes U+FFFD.
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace zorvela::commands {

inline std::string lossy_utf8(std::string_view raw) {
  if (utf8::valid(raw)) return std::string(raw);
  std::string out;
  for (std::size_t i = 0; i < raw.size();) utf8::append(out, utf8::next_lenient(raw, i));
  return out;
}

}  // namespace zorvela::commands
