/*
 * Trims, splits, compares, lower-cases and decodes text, partly by plain ASCII rules and partly by
 * those of Python's str. The Unicode strip and split functions walk UTF-8 with next_replacing,
 * which always moves on by at least one byte and gives U+FFFD for bytes that don't decode, so bad
 * input can't stall them. Functions that return a string_view point into the caller's buffer,
 * which must outlive the result. Undecodable bytes can be replaced, escaped as surrogates or
 * reported in the words of Python's own error.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/utf8.h"

namespace zorvela::text {

std::string_view trim_view(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

bool is_blank(std::string_view s) noexcept { return trim_view(s).empty(); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  // Letters are folded byte by byte, which keeps the length, so different sizes settle the answer
  // and the loop may index both strings.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool is_py_space(char32_t c) noexcept {
  // Python counts the separators 0x1C to 0x1F as space, besides tab to carriage return and the
  // blank itself.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Gives 0 to 9 for a decimal digit of any listed script and -1 for everything else, superscripts
// such as U+00B2 included.
int py_decimal_value(char32_t c) noexcept {
  // Runs of ten, and the mathematical digits: five runs of ten in one block.
  static constexpr char32_t kRuns[] = {0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,
                                       0xBE6,   0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,
                                       0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,
                                       0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
                                       0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450,
                                       0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0,
                                       0x16A60, 0x16AC0, 0x16B50, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0};
  // The block holds 50 code points, so the remainder picks the digit within its run: U+1D7D8 lies
  // 10 past the start and is a 0.
  if (c >= 0x1D7CE && c <= 0x1D7FF) return static_cast<int>((c - 0x1D7CE) % 10);
  // Each run starts at its script's zero, so the offset is the value: U+0665 is 5 past 0x660.
  for (char32_t start : kRuns)
    if (c >= start && c < start + 10) return static_cast<int>(c - start);
  return -1;
}

// The separators 0x1C to 0x1F are space to Python but lack Unicode's White_Space property. This is
// the sole difference between py_strip and trim_unicode.
bool is_unicode_space(char32_t c) noexcept { return is_py_space(c) && !(c >= 0x1C && c <= 0x1F); }

namespace {

template <class IsSpace>
std::string_view strip_with(std::string_view s, IsSpace is_space) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // Decoding moves a copy of the index, so begin still points at the first non-space character
    // when the loop stops.
    std::size_t next = begin;
    if (!is_space(next_replacing(s, next))) break;
    begin = next;
  }
  // The end is where the last non-space character stops.
  std::size_t end = begin;
  // Scans forward, since next_replacing can't step back. For " a b " begin is 1 and end moves to
  // 2, then 4, which gives "a b" with its inner space. In a blank text the loop never runs and end
  // stays equal to begin.
  for (std::size_t i = begin; i < s.size();)
    if (!is_space(next_replacing(s, i))) end = i;
  return s.substr(begin, end - begin);
}

}  // namespace

std::string_view py_strip(std::string_view s) noexcept { return strip_with(s, is_py_space); }

std::string_view trim_unicode(std::string_view s) noexcept { return strip_with(s, is_unicode_space); }

bool is_unicode_blank(std::string_view s) noexcept { return trim_unicode(s).empty(); }

// Splits on runs of space as Python's split() does without arguments: "  a  b " gives "a" and "b",
// and blank text gives no parts at all.
std::vector<std::string_view> py_split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::size_t after = i;
    if (is_py_space(next_replacing(s, after))) {
      i = after;
      continue;
    }
    i = after;
    std::size_t end = i;
    while (i < s.size()) {
      std::size_t next = i;
      // The space that ends a word isn't consumed here; the outer loop reads it again and skips
      // it.
      if (is_py_space(next_replacing(s, next))) break;
      i = end = next;
    }
    parts.push_back(s.substr(start, end - start));
  }
  return parts;
}

// Reads one code point at i and moves i past it; i must be below the size on entry. A byte that
// breaks a sequence is left unread, so E2 82 41 gives one U+FFFD and then the letter A.
char32_t next_replacing(std::string_view s, std::size_t& i) noexcept {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int len;
  char32_t cp;
  // The second byte's range narrows for E0, ED, F0 and F4 (no overlongs, no
  // surrogates, nothing past U+10FFFF); a byte out of range ends the prefix.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and everything from F5 up can't start a sequence, so one
    // byte is used up.
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    if (i >= s.size()) return 0xFFFD;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < lo || c > hi) return 0xFFFD;
    // The narrowed range applies to the second byte alone; later ones may be anything from 80 to
    // BF.
    lo = 0x80, hi = 0xBF;
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

std::string decode_replace(std::string_view bytes) {
  std::string out;
  // A starting size, not a limit: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      // Copy an ASCII run at once.
      while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
      out.append(bytes.substr(start, i - start));
      continue;
    }
    // A U+FFFD read from the input and one standing for bad bytes write alike.
    if (next_replacing(bytes, i) == 0xFFFD) out += "\xEF\xBF\xBD";
    else out.append(bytes.substr(start, i - start));
  }
  return out;
}

// Keeps undecodable bytes recoverable, as Python's surrogateescape handler does: byte b becomes
// U+DC00 + b. The result holds lone surrogates and so isn't strict UTF-8 itself.
std::string surrogate_escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    if (utf8::next(bytes, i)) {
      out.append(bytes.substr(start, i - start));
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[i++]);
    out.push_back(static_cast<char>(0xED));
    // Bit 6 of the byte goes here and the low six bits follow: 0xFF becomes ED B3 BF, which is
    // U+DCFF, and 0x80 becomes ED B2 80.
    out.push_back(static_cast<char>(0xB2 | (b >> 6 & 0x01)));
    out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return out;
}

std::optional<Utf8DecodeFailure> utf8_decode_failure(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    // A real U+FFFD in the input is no fault. It is told apart from a replacement by the bytes
    // consumed, EF BF BD.
    if (next_replacing(bytes, i) != 0xFFFD || bytes.substr(start, i - start) == "\xEF\xBF\xBD") continue;
    const auto first = static_cast<unsigned char>(bytes[start]);
    // The order matters: a bad first byte is named as such even when it is the last byte. After a
    // good first byte, stopping at the end of the input means a cut-off sequence: "a" followed by
    // E2 82 fails with start 1 and end 3.
    const char* reason = first < 0xC2 || first > 0xF4 ? "invalid start byte"
                         : i == bytes.size()          ? "unexpected end of data"
                                                      : "invalid continuation byte";
    return Utf8DecodeFailure{start, i, reason};
  }
  return std::nullopt;
}

std::optional<std::string> utf8_decode_error(std::string_view bytes) {
  const auto failed = utf8_decode_failure(bytes);
  if (!failed) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  const auto first = static_cast<unsigned char>(bytes[failed->start]);
  // end lies one past the last bad byte, so start 1 and end 3 print as "bytes in position 1-2". A
  // single byte is shown by its value instead, as in "byte 0xff in position 0".
  std::string where = failed->end - failed->start == 1 ? std::string("byte 0x") + hex[first >> 4] + hex[first & 0xF] +
                                                             " in position " + std::to_string(failed->start)
                                                       : "bytes in position " + std::to_string(failed->start) + "-" +
                                                             std::to_string(failed->end - 1);
  return "'utf-8' codec can't decode " + where + ": " + failed->reason;
}

namespace {

struct CodeRange {
  char32_t first, last;
};

#include "unicode_case_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  // Needs a table sorted by first and without overlaps. upper_bound finds the first range that
  // starts after c, so only the one before it can hold c. With ranges 41-5A and 61-7A, 5B lands
  // before the second and is past the first one's end.
  const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= (it - 1)->last;
}

// Python's Case_Ignorable and Cased properties: the final-sigma rule needs both,
// and the locale's case mappings miss letters without a partner (ª, ß, ʰ).
bool case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }
bool cased_letter(char32_t c) { return in_ranges(kCased, c); }

}  // namespace

std::string py_lower(std::string_view s) {
  // Created once and kept for the life of the process. Passing it to towlower_l leaves the global
  // locale alone. If it can't be created, non-ASCII letters other than the two special cases below
  // stay as they are.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Code points, with an undecodable byte kept as itself (negative marks it).
  std::vector<std::int64_t> cps;
  cps.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    auto cp = utf8::next(s, i);
    if (cp) {
      cps.push_back(static_cast<std::int64_t>(*cp));
    } else {
      // The -1 makes even a zero byte negative: 0xFF is stored as -256, and -1 - (-256) gives 255
      // back on output.
      cps.push_back(-1 - static_cast<std::int64_t>(static_cast<unsigned char>(s[start])));
      i = start + 1;
    }
  }
  auto cased = [](std::int64_t c) { return c >= 0 && cased_letter(static_cast<char32_t>(c)); };
  // Python's rule: a capital sigma after a cased letter and not before one ends a word.
  auto final_sigma = [&](std::size_t at) {
    // Both scans pass over ignorable characters such as accents and stop at an undecodable byte,
    // which counts as uncased. A sigma standing alone has no cased letter before it and takes the
    // ordinary small form.
    std::size_t j = at;
    while (j > 0 && cps[j - 1] >= 0 && case_ignorable(static_cast<char32_t>(cps[j - 1]))) --j;
    if (j == 0 || !cased(cps[j - 1])) return false;
    j = at + 1;
    while (j < cps.size() && cps[j] >= 0 && case_ignorable(static_cast<char32_t>(cps[j]))) ++j;
    return j == cps.size() || !cased(cps[j]);
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const std::int64_t c = cps[k];
    if (c < 0) {
      out += static_cast<char>(-1 - c);
    } else if (c < 0x80) {
      out += lower_ascii(static_cast<char>(c));
    } else if (c == 0x0130) {
      out += "i\u0307";  // the full lower-case mapping keeps the dot
    } else if (c == 0x03A3) {
      // The rule looks at cps, the original text, so letters already lowered into out don't affect
      // it.
      out += final_sigma(k) ? "\u03C2" : "\u03C3";
    } else if (!loc) {
      utf8::append(out, static_cast<char32_t>(c));
    } else {
      utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    }
  }
  return out;
}

}  // namespace zorvela::text
