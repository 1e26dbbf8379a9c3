/*
 * Holds the strict JSON reader, its lexer and the strict writer to exact texts, positions and
 * values. Faulty inputs go through a helper that turns the thrown error into a string, so one
 * table can compare message, line and column together. Tests that need the parts of an error catch
 * it themselves. The writer tests build values in memory and compare the whole output, so member
 * order, escapes and number layout are all pinned.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

namespace json = zorvela::json;
using json::Value;

namespace {

// A text that reads without fault gives "<no error>", which matches none of the expected messages,
// so a wrongly accepted input shows up as a plain string mismatch.
std::string strict_error(std::string_view text) {
  try {
    json::loads_strict(text);
  } catch (const json::StrictError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(StrictReader, SyntaxFaultsGiveTheirTextAndPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count bytes from 1. At the end of input the column is that of the last byte read:
  // "[1,2" gives 4 and an empty text gives 0. Other faults mostly point at the offending byte, but
  // some are noticed later: the bad byte in "\xff" is reported at the closing quote, column 3. A
  // newline starts a new line and restarts the column.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"@", "expected value at line 1 column 1"},
      {"{1:2}", "expected `\"` at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_error(c.text), c.message) << c.text;
}

TEST(StrictReader, TheWorkersReaderNamesAnUnquotedMemberNameAsAKeyFault) {
  EXPECT_EQ(strict_error("{1:2}"), "expected `\"` at line 1 column 2");
  // With this option a number and a stray comma in the key's place give the same text. message()
  // leaves out the position that what() appends.
  for (const char* text : {"{1:2}", "{ ,\"a\":1}"}) {
    try {
      json::loads_strict(text, json::KeyFault::KeyMustBeAString);
      ADD_FAILURE() << text;
    } catch (const json::StrictError& e) {
      EXPECT_EQ(e.message(), "key must be a string") << text;
    }
  }
}

TEST(StrictReader, RecursionLimitStopsDeepNesting) {
  std::string deep(200, '[');
  // The fault falls on the 128th bracket, not at the end of the 200, so reading stops at the
  // limit. The 100 balanced levels below stay under it.
  EXPECT_EQ(strict_error(deep), "recursion limit exceeded at line 1 column 128");
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_NO_THROW(json::loads_strict(ok));
}

TEST(StrictReader, ReadsValuesAndKeepsTheLastOfARepeatedKey) {
  Value v = json::loads_strict(R"( {"b": [1, -2, 2.5, true, null, "x\u00e9\ud83d\udc1f"], "a": {"k": 1, "k": 2}} )");
  EXPECT_EQ(v["b"][0].get<std::int64_t>(), 1);
  EXPECT_EQ(v["b"][1].get<std::int64_t>(), -2);
  EXPECT_EQ(v["b"][2].get<double>(), 2.5);
  EXPECT_EQ(v["b"][5].get<std::string>(), "x\xc3\xa9\xf0\x9f\x90\x9f");
  EXPECT_EQ(v["a"].size(), 1u);
  EXPECT_EQ(v["a"]["k"].get<int>(), 2);
  EXPECT_EQ(v.begin().key(), "b");  // text order kept
  // An integer zero would lose the sign, so "-0" has to become a float.
  EXPECT_TRUE(json::loads_strict("-0").is_number_float());
  EXPECT_TRUE(std::signbit(json::loads_strict("-0").get<double>()));
  // 2^64 - 1 still fits an unsigned integer; one more becomes a float.
  EXPECT_EQ(json::loads_strict("18446744073709551615").get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(json::loads_strict("18446744073709551616").is_number_float());
  EXPECT_EQ(json::loads_strict("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  // Too small a number underflows to zero, while the too large 1e400 is refused.
  EXPECT_EQ(json::loads_strict("1e-400").get<double>(), 0.0);
  EXPECT_EQ(strict_error("NaN"), "expected value at line 1 column 1");
}

TEST(StrictReader, LexerEventsReportFaultsWhereTheCallerStands) {
  json::StrictLexer lexer(R"({"x": 1, "x": 2})");
  ASSERT_EQ(lexer.peek(), '{');
  lexer.eat();
  bool first = true;
  std::string key;
  ASSERT_TRUE(lexer.object_next_key(first, key));
  lexer.object_colon();
  // The caller consumes the colon and the value itself before asking for the next key; `first` and
  // `key` carry over between the two calls.
  lexer.skip_value();
  ASSERT_TRUE(lexer.object_next_key(first, key));
  EXPECT_EQ(key, "x");
  try {
    // The lexer hands over the repeated key without complaint, so refusing it is the caller's
    // choice. The position is the closing quote of the second "x", byte 12 of the text.
    lexer.fail("duplicate field `x`");
    FAIL();
  } catch (const json::StrictError& e) {
    EXPECT_EQ(e.message(), "duplicate field `x`");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 12u);
  }
}

TEST(StrictWriter, ShortestFloatsUtf8AndNullForNonFinite) {
  Value v = Value::object();
  // Both edges of the fixed layout are here: 1e15 is written out in full and 1e16 takes an
  // exponent, as 0.00001 is fixed and 1e-6 is not.
  v["f"] = Value::array({10.0, 0.1, -2.5, 1e16, 1e15, 1e-5, 1e-6, 1.5e300, 123456.789});
  // A plain cast to double would print as 0.10000000149011612; the widened value must print as
  // 0.1.
  v["f32"] = json::widen_float(0.1f);
  v["nan"] = std::nan("");
  // The quote, backslash, newline and 0x01 are escaped; the slash, 0x7f and the UTF-8 bytes go out
  // as they are.
  v["s"] = "caf\xc3\xa9/\"\\\n\x01\x7f";
  v["i"] = Value::array({-3, 18446744073709551615ull});
  EXPECT_EQ(json::dumps(v, json::strict_compact()),
            "{\"f\":[10.0,0.1,-2.5,1e16,1000000000000000.0,0.00001,1e-6,1.5e300,123456.789],\"f32\":0.1,"
            "\"nan\":null,\"s\":\"caf\xc3\xa9/\\\"\\\\\\n\\u0001\x7f\",\"i\":[-3,18446744073709551615]}");
  EXPECT_EQ(json::dumps(Value::array(), json::strict_indented()), "[]");
  Value one = Value::object();
  one["a"] = 1;
  EXPECT_EQ(json::dumps(one, json::strict_indented()), "{\n  \"a\": 1\n}");
  // A float argument gets the shortest digits that identify it in single precision, and a whole
  // value still ends in ".0".
  EXPECT_EQ(json::shortest_float_text(0.1f), "0.1");
  EXPECT_EQ(json::shortest_float_text(16777216.0f), "16777216.0");
  EXPECT_EQ(json::shortest_float_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json::shortest_float_text(1.0 / 3.0), "0.3333333333333333");
}
