#pragma once
// Python's Unicode case rules on UTF-8 text: str.lower(), str.title() and
// str.casefold() with their full mappings (one character may become up to
// three) and the final sigma rule of lower(), plus the character classes
// they and str.isalpha()/isalnum() use.
// The tables come from the interpreter's own Unicode data (tools/gen_unicode_case.py).
#include <string>
#include <string_view>

namespace zorvela::unicode {

// Bytes that are not valid UTF-8 read as U+FFFD.
std::string lower(std::string_view text);
std::string title(std::string_view text);
// str.casefold(): full case folding ("ß" becomes "ss", every sigma "σ").
std::string casefold(std::string_view text);
// Title case by letters: a letter at the start or after a character that is
// no letter (str.isalpha()) takes its title case, one after a letter its
// lower case; every other character stays. Unlike title(), an uncased letter
// (a CJK ideograph) counts as a letter before the next one, and a cased
// character that is no letter (a circled letter) is left alone.
std::string title_by_letters(std::string_view text);

bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);
bool is_alpha(char32_t cp);
bool is_alnum(char32_t cp);

}  // namespace zorvela::unicode
