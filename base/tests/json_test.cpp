#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "base/float_repr.h"
#include "base/json.h"
#include "base/rounding.h"
#include "base/utf8.h"
#include "testing/support.h"

using zorvela::json::Value;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

TEST(PythonFloatRepr, MatchesPythonOnATableOfValues) {
  const std::vector<double> values = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.5,
                                      0.1,
                                      1e-5,
                                      1.5e-7,
                                      1e16,
                                      1e15,
                                      123.0,
                                      0.0001,
                                      2.675,
                                      1e100,
                                      5e-324,
                                      1.7976931348623157e308,
                                      1 / 3.0,
                                      12345678901234567.0,
                                      9999999999999998.0,
                                      0.30000000000000004,
                                      -2.5e-5,
                                      100.25};
  std::string expr = "' '.join(repr(x) for x in [";
  for (double v : values) expr += zorvela::json::python_float_repr(v) + ",";
  expr += "])";
  std::string ours;
  for (double v : values) ours += (ours.empty() ? "" : " ") + json::python_float_repr(v);
  EXPECT_EQ(ours, zt::python_print(expr));
  EXPECT_EQ(json::python_float_repr(std::nan("")), "nan");
  EXPECT_EQ(json::python_float_repr(-HUGE_VAL), "-inf");
}

// Every layout (exponent and fixed, long and short digits, both edges of
// the fixed range) on values spread over the whole range, and on the
// seven-decimal values the detections and tracks are made of.
TEST(PythonFloatRepr, MatchesPythonOnValuesOverTheWholeRange) {
  std::mt19937_64 rng(7);
  std::vector<double> values;
  for (int i = 0; i < 600; ++i) {
    const int exponent = int(rng() % 48) - 24;
    const double mantissa = std::uniform_real_distribution<double>(-10.0, 10.0)(rng);
    values.push_back(mantissa * std::pow(10.0, exponent));
    values.push_back(zorvela::round_half_even(std::uniform_real_distribution<double>(-3.0, 3.0)(rng), 7));
    double bits = 0;
    const std::uint64_t word = rng();
    std::memcpy(&bits, &word, sizeof bits);
    if (std::isfinite(bits)) values.push_back(bits);
  }
  for (double edge : {1e-4, 9.9999e-5, 1e16, 9999999999999998.0, 0.5e-4, 123456789012345680.0, 1e-7, -1e-5})
    values.push_back(edge);
  std::string expr = "' '.join(repr(x) for x in [";
  for (double v : values) expr += json::shortest_float_text(v) + ",";
  expr += "])";
  std::string ours;
  for (double v : values) ours += (ours.empty() ? "" : " ") + json::python_float_repr(v);
  EXPECT_EQ(ours, zt::python_print(expr));
}

// The text of a value from its shortest digits, laid out as Python does:
// the general route, against which the writer's quicker ones are held.
std::string repr_from_shortest_digits(double v) {
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  return json::python_float_layout(std::string_view(sci, std::size_t(end - sci)));
}

// Values of at most seven decimals are written from their digits: every one
// of them over whole stretches (both signs, both edges of the range that
// route takes, whole numbers and trailing zeros), random ones up to the top
// of that range, and the doubles right beside each, which must not take it.
TEST(PythonFloatRepr, SevenDecimalValuesMatchTheirShortestDigits) {
  std::vector<double> values;
  auto add = [&](double v) {
    for (double x : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, HUGE_VAL)}) values.push_back(x);
  };
  for (std::int64_t k = 990; k < 400000; ++k) add(double(k) / 1e7);
  for (std::int64_t k = 9999000; k < 10400000; ++k) add(double(k) / 1e7);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) add(double(rng() % 1000000000000000ull) / 1e7);
  for (double v : {1e8, 99999999.9999999, 1e-4, 9.999999e-5, 0.1, 1.0, 12.5, 3.0000001, 1e-7, 0.30000000000000004})
    add(v);
  std::size_t differ = 0;
  for (double v : values)
    if (json::python_float_repr(v) != repr_from_shortest_digits(v) && ++differ <= 5)
      ADD_FAILURE() << std::hexfloat << v << ": " << json::python_float_repr(v) << " against "
                    << repr_from_shortest_digits(v);
  EXPECT_EQ(differ, 0u);
  // And Python's own text for the edges.
  const std::vector<double> edges = {1e-4,       -1e-4,    0.0001234, 99999999.9999999, 12.5,
                                     -3.0000001, 1.0,      100000.0,  0.1234567,        9.999999e-5,
                                     1e8,        -0.00999, 42.1000001};
  std::string expr = "' '.join(repr(x) for x in [";
  for (double v : edges) expr += repr_from_shortest_digits(v) + ",";
  expr += "])";
  std::string ours;
  for (double v : edges) ours += (ours.empty() ? "" : " ") + json::python_float_repr(v);
  EXPECT_EQ(ours, zt::python_print(expr));
}

// The texts made from a count of 1e-7, or from a value's rounding to seven
// decimals, are the texts of the doubles those stand for: counts over whole
// stretches about the edges of the digits' route (1e-4 and 10^15 / 10^7),
// random ones, and values beside and at ties of the seventh decimal,
// single-precision ones widened, zeros, tiny and huge ones.
TEST(PythonFloatRepr, CountsAndSevenDecimalRoundingsMatchTheirDoubles) {
  auto text = [](auto put, auto arg) {
    char room[json::kPythonFloatReprMax];
    return std::string(room, put(room, arg));
  };
  std::size_t differ = 0;
  auto check = [&](const std::string& ours, const std::string& theirs, const std::string& what) {
    if (ours != theirs && ++differ <= 5) ADD_FAILURE() << what << ": " << ours << " against " << theirs;
  };
  std::vector<std::int64_t> counts;
  for (std::int64_t k = -3000; k <= 300000; ++k) counts.push_back(k);
  for (std::int64_t k = 999999999999000; k <= 1000000000001000; ++k) counts.push_back(k), counts.push_back(-k);
  std::mt19937_64 rng(13);
  for (int i = 0; i < 200000; ++i) counts.push_back(std::int64_t(rng() % 4000000000ull) - 2000000000);
  for (std::int64_t k : {std::int64_t{2147483647}, std::int64_t{-2147483647}, (std::int64_t{1} << 53) - 1})
    counts.push_back(k);
  for (std::int64_t k : counts)
    check(text(json::put_seven_decimal_count, k), json::python_float_repr(double(k) / 1e7), std::to_string(k));

  std::vector<double> values = {0.0,     -0.0,    1e-300, -1e-300,           1e300,        -1e300,
                                0.00005, 0.00015, 1e8,    99999999.99999995, 0x1p52 / 1e7, 3.4028234663852886e38};
  std::normal_distribution<float> embedding(0.0f, 1.5f);
  for (int i = 0; i < 200000; ++i) values.push_back(double(embedding(rng)));
  for (int i = 0; i < 20000; ++i) {
    const double tie = (double(std::int64_t(rng() % 2000000000ull) - 1000000000) + 0.5) / 1e7;
    for (double v : {std::nextafter(tie, -1.0), tie, std::nextafter(tie, 1.0)}) values.push_back(v);
    values.push_back(std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng), int(rng() % 80) - 40));
  }
  for (double v : values) {
    std::ostringstream hex;
    hex << std::hexfloat << v;
    check(text(json::put_python_float_repr_of_round7, v), json::python_float_repr(zorvela::round_half_even(v, 7)),
          hex.str());
  }
  EXPECT_EQ(differ, 0u);
}

// Writers size their room by kPythonFloatReprMax: the longest texts of each
// layout (a sign and seventeen digits in exponent form, at the small edge of
// the fixed form, at the large edge) fit it, and nothing past the text is written.
TEST(PythonFloatRepr, WrittenInPlaceFitsItsRoom) {
  for (double v : {-2.2250738585072014e-308, -1.2345678901234567e-05, -0.00012345678901234567, -1234567890123456.8,
                   -9.999999999999998e+15, -0.1234567, 5e-324, std::nan(""), -HUGE_VAL}) {
    char room[json::kPythonFloatReprMax + 8];
    std::fill(std::begin(room), std::end(room), '#');
    const char* end = json::put_python_float_repr(room, v);
    ASSERT_LE(std::size_t(end - room), json::kPythonFloatReprMax) << v;
    EXPECT_EQ(std::string(static_cast<const char*>(room), end), json::python_float_repr(v));
    EXPECT_TRUE(std::all_of(end, static_cast<const char*>(std::end(room)), [](char c) { return c == '#'; })) << v;
  }
}

TEST(JsonWriter, MatchesPythonJsonDumpsInEachLayout) {
  const std::string doc = R"({"b": 1, "a": [1.0, 2.5, -0.0, 1e-07, 100000000000000000000.0, true, false, null],)"
                          R"( "text": "caf\u00e9 \"q\" \\ \n\t\u0001\u007f \ud83d\udc1f", "empty": {}, "list": [],)"
                          R"( "nested": {"x": [{"y": {}}]}, "big": 18446744073709551615, "neg": -42})";
  Value v = json::loads(doc);
  struct Case {
    json::WriteOptions options;
    std::string python_args;
  };
  auto sorted = json::python_default();
  sorted.sort_keys = true;
  std::vector<Case> cases = {
      {json::python_default(), ""},
      {json::compact(true), "separators=(',', ':')"},
      {json::compact(false), "separators=(',', ':'), ensure_ascii=False"},
      {json::indented(2, true), "indent=2"},
      {json::indented(2, false), "indent=2, ensure_ascii=False"},
      {sorted, "sort_keys=True"},
  };
  for (const auto& c : cases) {
    auto r = zt::run_python("import json, sys\nv = json.loads(sys.argv[1])\nsys.stdout.buffer.write(json.dumps(v" +
                                std::string(c.python_args.empty() ? "" : ", ") + c.python_args + ").encode('utf-8'))",
                            {doc});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::dumps(v, c.options), r.out) << c.python_args;
  }
}

TEST(JsonWriter, NonFiniteFloatsFollowTheChosenRule) {
  Value v = Value::array({std::nan(""), HUGE_VAL, -HUGE_VAL});
  EXPECT_EQ(json::dumps(v), "[NaN, Infinity, -Infinity]");
  auto o = json::compact();
  o.non_finite = json::NonFinite::Null;
  EXPECT_EQ(json::dumps(v, o), "[null,null,null]");
  o.non_finite = json::NonFinite::Throw;
  EXPECT_THROW(json::dumps(v, o), std::invalid_argument);
}

TEST(JsonReader, ReadsWhatPythonWritesAndKeepsKeyOrder) {
  Value v = json::loads(R"({"z": NaN, "a": -Infinity, "m": [1, 2.0, "\u00e9"], "dup": 1, "dup": 2})");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m", "dup"}));
  EXPECT_TRUE(std::isnan(v["z"].get<double>()));
  EXPECT_TRUE(v["m"][0].is_number_integer());
  EXPECT_TRUE(v["m"][1].is_number_float());
  EXPECT_EQ(v["m"][2].get<std::string>(), "\xC3\xA9");
  EXPECT_EQ(v["dup"].get<int>(), 2);
}

TEST(JsonReader, RefusesBadTextWithItsPosition) {
  struct Case {
    std::string text;
    json::ReadOptions options;
    std::size_t line, column;
  };
  json::ReadOptions strict;
  strict.allow_non_finite = false;
  json::ReadOptions no_dups;
  no_dups.reject_duplicate_keys = true;
  std::vector<Case> cases = {
      {"{\"a\": 1,\n  }", {}, 2, 3},        {"[1, 2", {}, 1, 6},          {"NaN", strict, 1, 1},
      {"{\"a\":1,\"a\":2}", no_dups, 1, 8}, {"\xEF\xBB\xBF{}", {}, 1, 1}, {"{} x", {}, 1, 4},
  };
  for (const auto& c : cases) {
    try {
      json::loads(c.text, c.options);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.line(), c.line) << c.text << " -> " << e.what();
      EXPECT_EQ(e.column(), c.column) << c.text << " -> " << e.what();
    }
  }
  json::ReadOptions bom;
  bom.allow_bom = true;
  EXPECT_EQ(json::loads("\xEF\xBB\xBF{\"k\": 1}", bom)["k"].get<int>(), 1);
}

// Objects past the size where members are found through an index: text
// order kept, a repeated key replaces the value at the first key's place
// (a dict's rule) or is refused at its own position, in both readers.
TEST(JsonReader, LargeObjectsKeepOrderAndTheDuplicateRules) {
  for (int keys : {3, 17, 40, 1000}) {
    std::string text = "{";
    std::vector<std::string> order;
    for (int i = 0; i < keys; ++i) {
      std::string key = "k" + std::to_string((i * 37) % keys);
      order.push_back(key);
      text += (i ? "," : "") + json::quote(key) + ":" + std::to_string(i);
    }
    const std::size_t repeat_at = text.size() + 2;  // the repeated key, after its comma
    text += ",\"" + order[keys / 2] + "\":\"again\"}";
    json::ReadOptions no_dups;
    no_dups.reject_duplicate_keys = true;
    const json::Value readers[] = {json::loads(text), json::loads_strict(text)};
    for (const auto& v : readers) {
      ASSERT_EQ(v.size(), static_cast<std::size_t>(keys));
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) EXPECT_EQ(it.key(), order[i]) << keys;
      EXPECT_EQ(v[order[keys / 2]], "again") << keys;
      EXPECT_EQ(v[order[keys - 1]], keys - 1) << keys;
    }
    try {
      json::loads(text, no_dups);
      ADD_FAILURE() << "accepted a repeated key among " << keys;
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.column(), repeat_at) << keys;
    }
  }
}

// Inputs found by fuzzing the lenient reader: bytes that are not UTF-8 inside
// strings and keys. Whatever the writer is given, it writes UTF-8, each bad
// sequence as U+FFFD by Python's replacement rule.
TEST(JsonWriter, NeverWritesAnInvalidSequence) {
  struct Case {
    std::string input, compact, ascii;
  } cases[] = {
      {"{\"video_ident\": \"v\x87\"}", "{\"video_ident\":\"v\xef\xbf\xbd\"}", "{\"video_ident\":\"v\\ufffd\"}"},
      {"[\"\xe2\x82\", \"\xf0\x90"
       "A\"]",
       "[\"\xef\xbf\xbd\",\"\xef\xbf\xbd"
       "A\"]",
       "[\"\\ufffd\",\"\\ufffdA\"]"},
      {"{\"\xed\xa0\x80\": \"\xc0\xaf\xe2\x82\xac\"}",
       "{\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\":\"\xef\xbf\xbd\xef\xbf\xbd\xe2\x82\xac\"}",
       "{\"\\ufffd\\ufffd\\ufffd\":\"\\ufffd\\ufffd\\u20ac\"}"},
  };
  for (const auto& c : cases) {
    const json::Value v = json::loads(c.input);
    const std::string compact = json::dumps(v, json::compact(false));
    EXPECT_TRUE(zorvela::utf8::valid(compact)) << c.input;
    EXPECT_EQ(compact, c.compact);
    EXPECT_EQ(json::dumps(v, json::compact(true)), c.ascii);
    EXPECT_EQ(json::loads(compact), json::loads(c.compact));  // and it reads back
  }
}

TEST(JsonMember, DictGetOnAnyValue) {
  const Value task = json::loads(R"({"a": 1, "n": null})");
  EXPECT_EQ(json::member(task, "a"), 1);
  EXPECT_TRUE(json::member(task, "n").is_null());
  EXPECT_TRUE(json::member(task, "missing").is_null());
  EXPECT_TRUE(json::member(Value::array({1}), "a").is_null());
  EXPECT_EQ(json::member_or(task, "missing", "x"), "x");
  // A key that holds null is found: dict.get's fallback is for missing keys only.
  EXPECT_TRUE(json::member_or(task, "n", 7).is_null());
  EXPECT_EQ(json::member_or(Value("text"), "a", 7), 7);
}

// An optional text member: only a text value counts; null, a number, a
// missing key or a value that is no object give none, and "" is a text.
TEST(JsonMember, TextMemberIsTextOrNothing) {
  const Value doc = json::loads(R"({"t": "a b", "e": "", "n": null, "i": 3, "o": {"t": "x"}, "l": ["t"]})");
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"t", "a b"},        {"e", ""},           {"n", std::nullopt},      {"i", std::nullopt},
      {"o", std::nullopt}, {"l", std::nullopt}, {"missing", std::nullopt}};
  for (const auto& [key, want] : cases) EXPECT_EQ(json::text_member(doc, key), want) << key;
  EXPECT_EQ(json::text_member(Value("t"), "t"), std::nullopt);
  EXPECT_EQ(json::text_member(Value::array({"t"}), "t"), std::nullopt);
  EXPECT_EQ(json::text_member(Value(), "t"), std::nullopt);
}

TEST(JsonTryLoad, RecordFilesThatMayBeAbsentOrHalfWritten) {
  zorvela::testing::TempDir dir;
  auto put = [&dir](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  using zorvela::json::try_load_file;
  EXPECT_FALSE(try_load_file((dir / "absent.json").string()));
  EXPECT_FALSE(try_load_file(dir.str()));  // a folder is no record
  EXPECT_FALSE(try_load_file(put("cut.json", "{\"status\": \"runn")));
  const auto doc = try_load_file(put("ok.json", "{\"status\": \"running\"}"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["status"], "running");
  const std::string latin1 = put("latin1.json", "{\"name\": \"caf\xE9\"}");
  EXPECT_FALSE(try_load_file(latin1, {.require_utf8 = true}));
  const std::string bom = put("bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  EXPECT_FALSE(try_load_file(bom, {.require_utf8 = true}));
  const auto without_bom = try_load_file(bom, {.require_utf8 = true, .skip_bom = true});
  ASSERT_TRUE(without_bom);
  EXPECT_EQ((*without_bom)["a"], 1);
}
