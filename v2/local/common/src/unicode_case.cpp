/*
 * Converts UTF-8 text to lower, folded or title case by looking code points up in sorted tables,
 * without using the locale. Each conversion first decodes the whole input into code points, since
 * lower-casing a capital sigma needs its neighbours on both sides, then appends the mapped code
 * points to a new UTF-8 string. The two title functions also carry one flag from character to
 * character, which decides whether the next one is raised or lowered.
 */
#include "common/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"

namespace zorvela::unicode {
namespace {

// One code point may map to as many as three; only the first count entries of out are read.
struct CaseMapping {
  char32_t cp;
  int count;
  char32_t out[3];
};

// Both ends are inclusive.
struct CodeRange {
  char32_t first, last;
};

#include "unicode_case_table.inc"

// The table must be sorted and free of overlaps, as only the last range starting at or before cp
// is checked. With ranges 65-90 and 97-122, cp 95 selects 65-90 and fails because 95 > 90.
template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != std::begin(table) && cp <= std::prev(it)->last;
}

// Needs a table sorted by cp. A null result means there is no entry, and callers then keep the
// character or try another table.
template <std::size_t N>
const CaseMapping* find_mapping(const CaseMapping (&table)[N], char32_t cp) {
  auto it = std::lower_bound(std::begin(table), std::end(table), cp,
                             [](const CaseMapping& m, char32_t c) { return m.cp < c; });
  return it != std::end(table) && it->cp == cp ? &*it : nullptr;
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(text::next_replacing(text, i));
  return out;
}

constexpr char32_t kCapitalSigma = 0x3A3;

// A capital sigma lower-cases to the final form when a cased character comes
// before it and none after it, case-ignorable characters skipped both ways.
char32_t lower_sigma(const std::vector<char32_t>& cps, std::size_t i) {
  std::size_t j = i;
  char32_t c = 0;
  // Tells a real preceding character from a scan that met only ignorable ones or began at the
  // start of the text.
  bool found = false;
  while (j > 0) {
    c = cps[--j];
    if (!is_case_ignorable(c)) {
      found = true;
      break;
    }
  }
  bool final_sigma = found && is_cased(c);
  if (final_sigma) {
    // If only ignorable characters follow, the loop ends without a verdict and the sigma stays
    // final. So the last letter of "ΟΔΟΣ" becomes 0x3C2, while the sigma of "ΣΑ", with nothing
    // before it, becomes 0x3C3.
    for (std::size_t k = i + 1; k < cps.size(); ++k) {
      if (!is_case_ignorable(cps[k])) {
        final_sigma = !is_cased(cps[k]);
        break;
      }
    }
  }
  return final_sigma ? 0x3C2 : 0x3C3;
}

// Takes the whole sequence and an index, not one code point, because of the sigma rule.
void append_lower(std::string& out, const std::vector<char32_t>& cps, std::size_t i) {
  const char32_t c = cps[i];
  if (c == kCapitalSigma) {
    utf8::append(out, lower_sigma(cps, i));
    return;
  }
  if (const CaseMapping* m = find_mapping(kLowerMap, c)) {
    for (int k = 0; k < m->count; ++k) utf8::append(out, m->out[k]);
  } else {
    utf8::append(out, c);
  }
}

}  // namespace

bool is_cased(char32_t cp) { return in_ranges(kCasedRanges, cp); }
bool is_case_ignorable(char32_t cp) { return in_ranges(kCaseIgnorableRanges, cp); }
bool is_alpha(char32_t cp) { return in_ranges(kAlphaRanges, cp); }
bool is_alnum(char32_t cp) { return in_ranges(kAlnumRanges, cp); }

std::string lower(std::string_view text) {
  const auto cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < cps.size(); ++i) append_lower(out, cps, i);
  return out;
}

// Does not go through append_lower, so a capital sigma folds the same way wherever it stands in a
// word.
std::string casefold(std::string_view text) {
  const auto cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : cps) {
    // Folding is lower case without context, except where its own table says otherwise.
    const CaseMapping* m = find_mapping(kFoldOverLowerMap, c);
    if (!m) m = find_mapping(kLowerMap, c);
    if (!m) {
      utf8::append(out, c);
      continue;
    }
    for (int k = 0; k < m->count; ++k) utf8::append(out, m->out[k]);
  }
  return out;
}

std::string title(std::string_view text) {
  const auto cps = decode(text);
  std::string out;
  out.reserve(text.size());
  bool previous_is_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (previous_is_cased) {
      append_lower(out, cps, i);
    } else if (const CaseMapping* m = find_mapping(kTitleMap, c)) {
      for (int k = 0; k < m->count; ++k) utf8::append(out, m->out[k]);
    } else {
      utf8::append(out, c);
    }
    // Judged on the source character, not on what was written for it.
    previous_is_cased = is_cased(c);
  }
  return out;
}

// Differs from title in what continues a word: any letter does here, only a cased character there.
// After a letter without case, title raises the next letter and this function lowers it.
std::string title_by_letters(std::string_view text) {
  const auto cps = decode(text);
  std::string out;
  out.reserve(text.size());
  bool previous_is_letter = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    // A non-letter is copied unchanged, even if kTitleMap has an entry for it, and the letter
    // after it starts a new word.
    const bool letter = is_alpha(c);
    if (letter && previous_is_letter) {
      append_lower(out, cps, i);
    } else if (const CaseMapping* m = letter ? find_mapping(kTitleMap, c) : nullptr) {
      for (int k = 0; k < m->count; ++k) utf8::append(out, m->out[k]);
    } else {
      utf8::append(out, c);
    }
    previous_is_letter = letter;
  }
  return out;
}

}  // namespace zorvela::unicode
