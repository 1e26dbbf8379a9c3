#pragma once
// UTF-8 encoding and decoding of single code points.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorvela::utf8 {

void append(std::string& out, char32_t code_point);

// The code point at text[i], advancing i past it; nullopt (i unchanged) for a
// malformed, overlong, surrogate or out-of-range sequence.
std::optional<char32_t> next(std::string_view text, std::size_t& i);

// Lenient decoding lives in base/text.h (text::next_replacing).

bool valid(std::string_view text);

// The last n characters of UTF-8 text (all of it when shorter), counted by
// their lead bytes so a character is never split; output tails are cut so.
std::string last_chars(std::string_view text, std::size_t n);

}  // namespace zorvela::utf8
