#pragma once
// Small text rules used all over the tree: ASCII trimming and case folding,
// Python's str white space rules on UTF-8 text, and lenient UTF-8 decoding.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::text {

// ---- ASCII ----

// C's isspace() in the "C" locale: space, \t, \n, \v, \f, \r.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Drops ASCII white space at both ends.
std::string_view trim_view(std::string_view s) noexcept;
std::string trim(std::string_view s);
// True for an empty text or one of ASCII white space only.
bool is_blank(std::string_view s) noexcept;

// ASCII letters folded to lower case; every other byte kept.
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b) noexcept;

// ---- Python's str rules on UTF-8 text ----

// str.isspace() of one character (the White_Space and bidi-separator set
// CPython uses, ASCII 0x1C..0x1F included).
bool is_py_space(char32_t c) noexcept;
// The value of a character str.isdecimal() accepts (the decimal digits of
// Unicode 14.0, the interpreter's database), -1 for any other.
int py_decimal_value(char32_t c) noexcept;

// str.strip() and str.split() with no argument. Bytes that are not valid
// UTF-8 count as U+FFFD, which is not white space.
std::string_view py_strip(std::string_view s) noexcept;
std::vector<std::string_view> py_split(std::string_view s);
// str.lower() for the one-to-one case mappings of the C library's Unicode
// tables; bytes that are not valid UTF-8 are kept as they are.
std::string py_lower(std::string_view s);

// ---- Unicode white space ----

// Unicode's White_Space property: Python's set without 0x1C..0x1F. The
// desktop's records trim with this one.
bool is_unicode_space(char32_t c) noexcept;
// Drops Unicode white space at both ends; bad bytes count as U+FFFD.
std::string_view trim_unicode(std::string_view s) noexcept;
// True for an empty text or one of Unicode white space only.
bool is_unicode_blank(std::string_view s) noexcept;

// ---- Lenient UTF-8 ----

// The code point at bytes[i], advancing i. An ill-formed sequence reads as one
// U+FFFD for its longest valid prefix (at least one byte), which is the rule of
// Python's bytes.decode("utf-8", "replace"): b"\xe2\x80A" is U+FFFD then "A".
char32_t next_replacing(std::string_view bytes, std::size_t& i) noexcept;

// bytes.decode("utf-8", "replace"), as UTF-8; valid input comes back unchanged.
std::string decode_replace(std::string_view bytes);
// Bytes as Python's file-system decoding holds them: each byte that starts no
// valid UTF-8 sequence becomes the lone surrogate U+DC80..U+DCFF it stands
// for (three bytes, as Python's "surrogatepass" encodes it); the rest is kept.
std::string surrogate_escape(std::string_view bytes);

// Why a strict bytes.decode("utf-8") fails, in Python's words ("'utf-8' codec
// can't decode byte 0x87 in position 2: invalid start byte"); nullopt when the
// bytes are UTF-8.
std::optional<std::string> utf8_decode_error(std::string_view bytes);

// Where and why a strict bytes.decode("utf-8") fails, as the interpreter's
// UnicodeDecodeError holds it: the bad bytes [start, end) and the reason
// ("invalid start byte"); nullopt when the bytes are UTF-8.
struct Utf8DecodeFailure {
  std::size_t start = 0, end = 0;
  std::string reason;
};
std::optional<Utf8DecodeFailure> utf8_decode_failure(std::string_view bytes);

}  // namespace zorvela::text
