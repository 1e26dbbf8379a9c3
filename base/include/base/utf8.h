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

}  // namespace zorvela::utf8
