/*
 * Compares text helpers with the behaviour they must reproduce: Python's for decoding, white
 * space, splitting, identifiers and decode errors, and the Unicode and ASCII rules for the other
 * trims. Where possible the expected values come from running a real interpreter on the same
 * input, either over a shared list of awkward byte strings or over all code points. Results travel
 * as hex or as numbers, so ill-formed bytes are not altered on the way. The remaining tests use
 * fixed tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/py_identifier.h"
#include "base/text.h"
#include "base/utf8.h"
#include "testing/support.h"

namespace text = zorvela::text;
namespace zt = zorvela::testing;

namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte from 0x80 up would shift to a negative
  // index.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// Byte strings where decoders tend to disagree: truncated sequences, bad
// second bytes, overlongs, surrogates, values past U+10FFFF, stray
// continuation bytes, and white space of every kind at the ends.
const std::vector<std::string> kSamples = {
    "",
    "plain",
    "\xe2\x80"
    "A",
    "\xe2\x80",
    "\xf0\x9f\x90",
    "\xf0\x9f\x90\x9f fish",
    "\xc0\xaf",
    "\xe0\x80\xaf",
    "\xe0\xa0\x80",
    "\xed\xa0\x80",
    "\xed\x9f\xbf",
    "\xf4\x90\x80\x80",
    "\xf4\x8f\xbf\xbf",
    "\xf5\x80\x80\x80",
    "\x80\xbf\xfe\xff",
    "ok \xFF\xFE end \xD0",
    "\xc3\xa9t\xc3\xa9",
    "\xef\xbf\xbd replaced",
    " \t\n\v\f\r x \r\n",
    "\x1c\x1d\x1e\x1f y \x1f",
    "\xc2\xa0\xc2\x85 z \xe3\x80\x80",
    "\xe2\x80\x80\xe2\x80\x8a a b \xe2\x80\x8b",
    "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f w\xe1\x9a\x80",
    "\xe2\x80 \xe2\x80",
    "  start  frame\t12 \xc2\xa0 ",
    "\xff a\xe2\x80\xa8\xfe b ",
    "\xed\xbf\xbf \xc2",
};

// Runs one Python expression per sample (bound to b) and returns its lines.
std::vector<std::string> python_lines(const std::string& expression) {
  std::vector<std::string> args;
  // Hex carries ill-formed bytes through the command line unchanged. The empty sample becomes an
  // empty argument and still yields its own line.
  for (const auto& s : kSamples) args.push_back(hex(s));
  auto r = zt::run_python("import sys\nfor h in sys.argv[1:]:\n    b = bytes.fromhex(h)\n    print(" + expression + ")",
                          args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Keeps empty lines, since an empty result is a valid answer and dropping it would shift every
  // later line against its sample.
  for (std::size_t i = 0; i < r.out.size(); ++i) {
    if (r.out[i] == '\n') {
      lines.push_back(r.out.substr(start, i - start));
      start = i + 1;
    }
  }
  EXPECT_EQ(lines.size(), kSamples.size());
  // Makes indexing by sample number valid even when the interpreter failed and printed too little;
  // the check above has then already recorded the failure.
  lines.resize(kSamples.size());
  return lines;
}

}  // namespace

TEST(PythonText, WhiteSpaceSetIsPythonsOverAllCodePoints) {
  std::string ours;
  // Covers surrogates too, since chr() accepts them in Python. Both sides are one comma-separated
  // list of decimal code points.
  for (char32_t c = 0; c < 0x110000; ++c)
    if (text::is_py_space(c)) ours += (ours.empty() ? "" : ",") + std::to_string(c);
  EXPECT_EQ(ours, zt::python_print("','.join(str(c) for c in range(0x110000) if chr(c).isspace())"));
}

// Names of any script, as the interpreter takes them: the first character and
// every later one, over all code points, as runs "first-last".
TEST(PythonText, IdentifierRuleIsPythonsOverAllCodePoints) {
  // Folds the accepted code points into text such as "65-90,97-122," so that two large sets can be
  // compared as short strings.
  auto runs = [](auto accepts) {
    std::string out;
    char32_t first = 0;
    bool open = false;
    // Goes one past the last code point on purpose. That extra step is never accepted, so a run
    // reaching 0x10FFFF is still closed and written out.
    for (char32_t c = 0; c <= 0x110000; ++c) {
      // The range tests come first, so the predicate is not called for surrogates or for the extra
      // step, neither of which has a UTF-8 form.
      const bool ok = c < 0x110000 && (c < 0xD800 || c > 0xDFFF) && accepts(c);
      if (ok && !open) first = c;
      if (!ok && open) out += std::to_string(first) + "-" + std::to_string(c - 1) + ",";
      open = ok;
    }
    return out;
  };
  auto utf8 = [](std::string prefix, char32_t c) {
    zorvela::utf8::append(prefix, c);
    return prefix;
  };
  // Builds the same run text in Python. A run starts at a code point whose predecessor is not in
  // the list and ends at one whose successor is not; zip pairs the two lists.
  auto python_runs = [](const std::string& ok) {
    return zt::python_print(
        "(lambda cs: ''.join(f'{a}-{b},' for a, b in zip("
        "[c for i, c in enumerate(cs) if i == 0 or cs[i - 1] != c - 1], "
        "[c for i, c in enumerate(cs) if i == len(cs) - 1 or cs[i + 1] != c + 1])))"
        "([c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF and (" +
        ok + ")(chr(c))])");
  };
  // An empty prefix tests the character as the first one, and the "a" prefix below tests it as a
  // later one. The digit 1 fails here and passes there.
  EXPECT_EQ(runs([&](char32_t c) { return text::is_py_identifier(utf8("", c)); }), python_runs("str.isidentifier"));
  EXPECT_EQ(runs([&](char32_t c) { return text::is_py_identifier(utf8("a", c)); }),
            python_runs("lambda s: ('a' + s).isidentifier()"));
  EXPECT_TRUE(text::is_py_identifier("sp\xc3\xa5ra"));  // å
  EXPECT_TRUE(text::is_py_identifier("\xe8\xb7\x9f"));  // 跟
  EXPECT_FALSE(text::is_py_identifier(""));
  EXPECT_FALSE(text::is_py_identifier("1track"));
  EXPECT_FALSE(text::is_py_identifier("track-plain"));
  EXPECT_FALSE(
      text::is_py_identifier("tr\xff"
                             "ack"));  // no UTF-8
}

TEST(PythonText, DecodeWithReplacementMatchesPython) {
  auto expected = python_lines("b.decode('utf-8', 'replace').encode('utf-8').hex()");
  for (std::size_t k = 0; k < kSamples.size(); ++k)
    EXPECT_EQ(hex(text::decode_replace(kSamples[k])), expected[k]) << hex(kSamples[k]);
  // The case two earlier decoders disagreed on: one U+FFFD for the cut-off prefix.
  EXPECT_EQ(text::decode_replace("\xe2\x80"
                                 "A"),
            "\xef\xbf\xbd"
            "A");
}

// Each undecodable byte becomes a lone surrogate, U+DC00 plus the byte: 0xFF gives U+DCFF, which
// appears as edb3bf in the hex. Python needs "surrogatepass" to encode that, as its normal UTF-8
// encoder refuses surrogates.
TEST(PythonText, SurrogateEscapeMatchesPythonsFileSystemDecoding) {
  auto expected = python_lines("b.decode('utf-8', 'surrogateescape').encode('utf-8', 'surrogatepass').hex()");
  for (std::size_t k = 0; k < kSamples.size(); ++k)
    EXPECT_EQ(hex(text::surrogate_escape(kSamples[k])), expected[k]) << hex(kSamples[k]);
}

TEST(PythonText, NextReplacingStepsOverWholeIllFormedPrefixes) {
  const std::string s =
      "\xe2\x80"
      "A\xf0\x9f\x90\x9f\xed\xa0";
  std::vector<char32_t> cps;
  // The call itself moves i forward, so the loop has no step of its own and relies on at least one
  // byte being consumed each time.
  for (std::size_t i = 0; i < s.size();) cps.push_back(text::next_replacing(s, i));
  // The cut-off e2 80 gives one replacement and leaves the "A" to be read normally. The final ed
  // a0 gives two, because a0 may not follow ed, so each byte is a fault by itself.
  EXPECT_EQ(cps, (std::vector<char32_t>{0xFFFD, 'A', 0x1F41F, 0xFFFD, 0xFFFD}));
}

TEST(PythonText, StripAndSplitMatchPython) {
  // Ours keep the original bytes; decoding both sides compares like with like.
  auto stripped = python_lines("b.decode('utf-8', 'replace').strip().encode('utf-8').hex()");
  // Parts are joined with "|", which cannot occur in hex, so the boundaries between parts are
  // compared as well as their content.
  auto split = python_lines("'|'.join(p.encode('utf-8').hex() for p in b.decode('utf-8', 'replace').split())");
  for (std::size_t k = 0; k < kSamples.size(); ++k) {
    // Stripping first and decoding afterwards must equal Python's decoding first and stripping
    // afterwards, so an ill-formed byte next to a space must not be swallowed with it.
    EXPECT_EQ(hex(text::decode_replace(text::py_strip(kSamples[k]))), stripped[k]) << hex(kSamples[k]);
    std::string ours;
    bool first = true;
    for (auto part : text::py_split(kSamples[k])) {
      ours += (first ? "" : "|") + hex(text::decode_replace(part));
      first = false;
    }
    EXPECT_EQ(ours, split[k]) << hex(kSamples[k]);
  }
}

TEST(UnicodeText, WhiteSpacePropertyAndTrim) {
  // Unicode's PropList White_Space ranges.
  const std::vector<std::pair<char32_t, char32_t>> ranges = {
      {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
      {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
  for (char32_t c = 0; c < 0x110000; ++c) {
    bool listed = false;
    for (auto [lo, hi] : ranges) listed = listed || (c >= lo && c <= hi);
    // ASSERT stops at the first difference, where EXPECT could report more than a million. The
    // cast prints the code point as a number.
    ASSERT_EQ(text::is_unicode_space(c), listed) << static_cast<std::uint32_t>(c);
  }
  EXPECT_EQ(text::trim_unicode("\xe3\x80\x80\t id \xc2\xa0\xe2\x80\xa9"), "id");
  // 0x1C..0x1F are white space to Python only.
  EXPECT_EQ(text::trim_unicode("\x1c id \x1f"), "\x1c id \x1f");
  // A bad byte is not white space, so it ends the trimming and is kept as it is.
  EXPECT_EQ(text::trim_unicode(" \xff "), "\xff");
  EXPECT_EQ(text::trim_unicode(" \t"), "");
  EXPECT_TRUE(text::is_unicode_blank(""));
  EXPECT_TRUE(text::is_unicode_blank("\xe3\x80\x80\xc2\xa0 "));
  EXPECT_FALSE(text::is_unicode_blank("\x1c"));
  EXPECT_FALSE(text::is_unicode_blank("\xc2\xa0x"));
}

TEST(UnicodeText, BlankAndTrimTable) {
  struct Case {
    std::string in, trimmed;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {" \t\n\v\f\r", ""},
                                         {"\xc2\xa0", ""},                          // no-break space
                                         {"\xc2\xa0\xe3\x80\x80", ""},              // with the ideographic space
                                         {"\xc2\x85\xe1\x9a\x80\xe2\x80\x8a", ""},  // NEL, ogham, hair space
                                         {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f", ""},
                                         {"\xc2\xa0 worker 1\xe3\x80\x80", "worker 1"},
                                         {"a\xc2\xa0"
                                          "b",
                                          "a\xc2\xa0"
                                          "b"},  // inner spaces stay
                                         // Not white space: zero width space, BOM, 0x1C, a bad byte.
                                         {"\xe2\x80\x8b", "\xe2\x80\x8b"},
                                         {"\xef\xbb\xbf", "\xef\xbb\xbf"},
                                         {"\x1c", "\x1c"},
                                         {"\xc2\xa0\xff\xc2\xa0", "\xff"},
                                         // A cut sequence is no space, even when it begins like one.
                                         {"\xe3\x80", "\xe3\x80"}}) {
    EXPECT_EQ(text::trim_unicode(c.in), c.trimmed) << hex(c.in);
    // Blank has to mean exactly that trimming leaves nothing, and each row checks the two
    // functions against each other.
    EXPECT_EQ(text::is_unicode_blank(c.in), c.trimmed.empty()) << hex(c.in);
  }
}

TEST(AsciiText, TrimLowerAndCompare) {
  struct Case {
    std::string in, trimmed;
  };
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {" \t\n\v\f\r", ""},
                                         {"  a b  ", "a b"},
                                         {"\r\nline\r\n", "line"},
                                         // Only ASCII white space goes; Unicode spaces and 0x1C stay.
                                         {"\xc2\xa0x\x1c", "\xc2\xa0x\x1c"}}) {
    EXPECT_EQ(text::trim(c.in), c.trimmed) << hex(c.in);
    EXPECT_EQ(text::is_blank(c.in), c.trimmed.empty()) << hex(c.in);
  }
  // Just A to Z change. The two bytes of É pass through untouched, so the result is still valid
  // UTF-8.
  EXPECT_EQ(text::lower("MiXeD 123 \xc3\x89"), "mixed 123 \xc3\x89");
  EXPECT_TRUE(text::iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(text::iequals("abc", "abd"));
  EXPECT_FALSE(text::iequals("abc", "ab"));
  // The letters é and É differ in their second byte, a9 against 89, and no folding is done outside
  // ASCII.
  EXPECT_FALSE(text::iequals("\xc3\xa9", "\xc3\x89"));
}

// Python's own texts, from python3's bytes.decode("utf-8").
TEST(Utf8DecodeError, NamesTheFirstFaultAsPythonDoes) {
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"plain \xc3\xa9 \xef\xbf\xbd", nullptr},
      {"ab\x87"
       "c",
       "'utf-8' codec can't decode byte 0x87 in position 2: invalid start byte"},
      {"\xe2"
       "A",
       "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte"},
      {"\xf0\x90"
       "A",
       "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"x\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
      {"\xe2", "'utf-8' codec can't decode byte 0xe2 in position 0: unexpected end of data"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xf4\x90", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xf0\x90\x80", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto error = zorvela::text::utf8_decode_error(c.bytes);
    // A null expectation stands for input that decodes, and both sides turn that into "(valid)"
    // because a null pointer cannot be compared as a string. The first row includes a genuine
    // U+FFFD, which is no error.
    EXPECT_EQ(error.value_or("(valid)"), c.error ? c.error : "(valid)") << c.bytes;
  }
}
