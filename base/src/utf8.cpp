/*
 * Encodes and decodes UTF-8 on byte strings without keeping state. The strict decoder holds the
 * rules for multi-byte sequences; the validity check relies on it and skips only ASCII by itself,
 * while cutting a tail just counts lead bytes.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace zorvela::utf8 {

// U+20AC takes the three-byte branch: 0xE0|2, 0x80|2 and 0x80|0x2C give E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Moves i past the character only on success. On nullopt, at the end or at a bad sequence, i stays
// put.
std::optional<char32_t> next(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return std::nullopt;
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, so it is refused as overlong.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool valid(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Manifests and tables are mostly ASCII: step over it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A set top bit in any byte means non-ASCII, whatever the byte order.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i < n && static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (i < n && !next(text, i)) return false;
  }
  return true;
}

// Steps back over continuation bytes: for "aé" and n = 1, pos goes 3, 2, 1, and "é" comes back
// whole.
std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t count = 0, pos = text.size();
  while (pos > 0 && count < n) {
    --pos;
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) ++count;
  }
  return std::string(text.substr(pos));
}

}  // namespace zorvela::utf8
