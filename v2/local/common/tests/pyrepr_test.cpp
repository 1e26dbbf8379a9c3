/*
 * Compares the repr, str, parse, truth and JSON conversions of Value with Python's own behaviour.
 * Where it can, it builds a Python expression, has zt::python_print evaluate it during the run and
 * compares the output, so the interpreter is the reference; other expectations are written by
 * hand. plain_cases feeds both the repr comparison and the parse round trip, so a row added there
 * is tested in both directions. The tests share no mutable state and need no order among
 * themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "common/pyrepr.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
using zorvela::pyrepr::Value;
namespace pr = zorvela::pyrepr;

namespace {

// Both members must denote the same value, but python need not be spelled as its repr: the row
// "1e16" is evaluated first and compared as 1e+16.
struct Case {
  Value value;
  std::string python;  // the same value as a Python expression
};

// getline drops the line feed, so a final one adds no empty element, and empty text gives an empty
// vector.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Python's repr of every expression, one per line (the reprs hold no raw line feeds).
std::vector<std::string> python_reprs(const std::vector<Case>& cases) {
  // The doubled backslash leaves \n for Python to turn into the separator; a raw line feed would
  // break its quoted literal.
  std::string expr = "'\\n'.join(repr(v) for v in [";
  // Python allows a comma after the last item, and line feeds inside brackets do not end the
  // expression.
  for (const auto& c : cases) expr += c.python + ",\n";
  expr += "])";
  return split_lines(zt::python_print(expr));
}

// Escapes in the second column pass through C++ and then Python, hence the doubled backslashes.
// The numbers sit at boundaries: 9007199254740993 is 2^53 + 1, which a double cannot hold, and
// repr turns to exponents below 0.0001 and from 1e16 upwards.
std::vector<Case> plain_cases() {
  using std::string;
  // The text with a NUL carries its length, 11, because construction from a plain char pointer
  // would stop after "nul".
  return {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(9007199254740993LL), "9007199254740993"},
      {Value(3.0), "3.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e-05), "1e-05"},
      {Value(0.0001), "0.0001"},
      {Value(1.5e16), "1.5e+16"},
      {Value(1e16), "1e16"},
      {Value(9999999999999998.0), "9999999999999998.0"},
      {Value(123456789.125), "123456789.125"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e308"},
      {Value(std::nan("")), "float('nan')"},
      {Value(HUGE_VAL), "float('inf')"},
      {Value(-HUGE_VAL), "float('-inf')"},
      {Value(""), "''"},
      {Value("shadow"), "'shadow'"},
      {Value("it's"), "\"it's\""},
      {Value("say \"hi\""), "'say \"hi\"'"},
      {Value("both ' and \""), "'both \\' and \"'"},
      {Value("back\\slash"), "'back\\\\slash'"},
      {Value("tab\tnl\ncr\r"), "'tab\\tnl\\ncr\\r'"},
      {Value(string("nul\0bell\a\x1b\x7f", 11)), "'nul\\x00bell\\x07\\x1b\\x7f'"},
      {Value("хранилище: трек"), "'хранилище: трек'"},
      {Value("nbsp\u00a0soft\u00adx"), "'nbsp\\xa0soft\\xadx'"},
      {Value("zw\u200bjoiner\u2028line"), "'zw\\u200bjoiner\\u2028line'"},
      {Value("emoji \U0001F41F fish"), "'emoji \\U0001f41f fish'"},
      {Value("private \U000F0000 use"), "'private \\U000f0000 use'"},
      {Value("é ß 中文 ١٢"), "'é ß 中文 ١٢'"},
      {Value("\u3000ideographic space"), "'\\u3000ideographic space'"},
      {Value::list(), "[]"},
      {Value::list({320, 320}), "[320, 320]"},
      {Value::tuple(), "()"},
      {Value::tuple({5}), "(5,)"},
      {Value::tuple({1, "a", Value()}), "(1, 'a', None)"},
      {Value::dict(), "{}"},
      {Value::dict({{"num", 7}, {"y", 40.25}, {"ok", true}, {"poza", "shadow"}}),
       "{'num': 7, 'y': 40.25, 'ok': True, 'poza': 'shadow'}"},
      {Value::dict({{"nested", Value::list({Value::dict({{"a", Value::tuple({1.5, Value::list()})}})})}}),
       "{'nested': [{'a': (1.5, [])}]}"},
  };
}

}  // namespace

TEST(PyRepr, MatchesPythonReprForPlainValues) {
  auto cases = plain_cases();
  auto expected = python_reprs(cases);
  // Stops here on a mismatch, since the loop indexes expected by case and a lost or extra line
  // would misalign or overrun it.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(pr::repr(cases[i].value), expected[i]) << cases[i].python;
}

// Replacing a value must leave its key and place alone: 'a' ends as 3 but stays ahead of 'b', and
// setting true changes the text under the key 1, which still prints as 1.
TEST(PyRepr, DictKeysKeepFirstPositionWhenReplaced) {
  Value d = Value::dict();
  d.set("a", 1);
  d.set("b", 2);
  d.set("a", 3);
  d.set(Value(1), "int key");
  d.set(Value(true), "same key as 1");  // True == 1 in a dict
  d.set(Value("1"), "text key");        // a text never equals a number
  EXPECT_EQ(pr::repr(d), zt::python_print("repr({'a': 1, 'b': 2, 'a': 3, 1: 'int key', True: 'same key as 1', "
                                          "'1': 'text key'})"));
  ASSERT_NE(d.find(Value("1")), nullptr);
  EXPECT_EQ(d.find(Value("1"))->as_str(), "text key");
  EXPECT_EQ(d.find(Value(1))->as_str(), "same key as 1");
}

TEST(PyRepr, NumpyScalarsKeepTheirWrapper) {
  // Debian's NumPy prints scalars without the wrapper, so these are written by hand.
  struct Golden {
    Value value;
    const char* text;
  };
  // The float32 rows need the shortest digits that identify a float: 0.1f widened to double would
  // print as 0.10000000149011612.
  const Golden goldens[] = {
      {Value::np_float(101.5), "np.float64(101.5)"},
      {Value::np_float(std::nan("")), "np.float64(nan)"},
      {Value::np_float(-HUGE_VAL), "np.float64(-inf)"},
      {Value::np_float(1e-05), "np.float64(1e-05)"},
      {Value::np_float(12.0), "np.float64(12.0)"},
      {Value::np_float(0.1f, "float32"), "np.float32(0.1)"},
      {Value::np_float(93.68713f, "float32"), "np.float32(93.68713)"},
      {Value::np_int(-3), "np.int64(-3)"},
      {Value::np_int(7, "uint8"), "np.uint8(7)"},
      {Value::np_bool(true), "np.True_"},
      {Value::np_bool(false), "np.False_"},
  };
  for (const auto& g : goldens) EXPECT_EQ(pr::repr(g.value), g.text);
  EXPECT_EQ(pr::str(Value::np_float(101.5)), "101.5");
  // Inside a container the members are written by repr, so the wrapper that str drops for a lone
  // scalar comes back.
  EXPECT_EQ(pr::repr(Value::dict({{"x", Value::np_float(101.5)}, {"m", Value::list({Value::np_int(2)})}})),
            "{'x': np.float64(101.5), 'm': [np.int64(2)]}");
}

TEST(PyRepr, Float32TextMatchesNumpyStr) {
  const float values[] = {93.68713f, 100.0f, 0.1f, 1e-05f, 3.4028235e38f, 33.333332f, 1e16f, 0.0001f};
  std::string hex;
  std::string ours;
  for (float v : values) {
    // Passing raw bytes gives NumPy the very same bits, with no decimal conversion between. They
    // are taken in memory order and read as '<f4', so this relies on a little-endian host.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
    char buf[3];
    for (int k = 0; k < 4; ++k) {
      std::snprintf(buf, sizeof buf, "%02x", b[k]);
      hex += buf;
    }
    ours += pr::float32_repr(v) + " ";
  }
  // Removes the space after the last number, which Python's join does not write.
  ours.pop_back();
  std::string theirs = zt::python_print("(lambda np: ' '.join(str(x) for x in np.frombuffer(bytes.fromhex('" + hex +
                                        "'), dtype='<f4')))"
                                        "(__import__('numpy'))");
  EXPECT_EQ(ours, theirs);
}

TEST(PyRepr, StrUsesTextAsItIs) {
  EXPECT_EQ(pr::str(Value("it's")), "it's");
  EXPECT_EQ(pr::str(Value(2.5)), "2.5");
  EXPECT_EQ(pr::str(Value::dict({{"name", "shadow"}})), "{'name': 'shadow'}");
}

// Two of these are well-formed bit patterns that UTF-8 forbids: c0 af spells '/' in two bytes, and
// ed a0 80 spells the surrogate U+D800.
TEST(PyRepr, RefusesInvalidUtf8) {
  EXPECT_THROW(pr::repr_str("bad \xff byte"), std::invalid_argument);
  EXPECT_THROW(pr::repr_str("truncated \xd0"), std::invalid_argument);
  EXPECT_THROW(pr::repr_str("overlong \xc0\xaf"), std::invalid_argument);
  EXPECT_THROW(pr::repr_str("surrogate \xed\xa0\x80"), std::invalid_argument);
}

TEST(PyRepr, PrintableTableAgreesWithPythonAtTheEdges) {
  // Spot checks across categories; the table itself is generated from the same interpreter.
  const char32_t cps[] = {0x20,   0x7e,   0x7f,   0xa0,   0xa1,   0xad,    0x378,   0x400,   0x61c,
                          0x200b, 0x2028, 0x3000, 0xfeff, 0xfffd, 0x1f41f, 0xe0001, 0xf0000, 0x10ffff};
  // Each code point yields one '1' or '0', so the position of a difference between the two strings
  // is the index into cps.
  std::string expr = "''.join('1' if chr(c).isprintable() else '0' for c in [";
  std::string ours;
  for (char32_t cp : cps) {
    expr += std::to_string(static_cast<unsigned>(cp)) + ",";
    ours += pr::is_printable(cp) ? '1' : '0';
  }
  expr += "])";
  EXPECT_EQ(ours, zt::python_print(expr));
}

TEST(PyRepr, ParseReadsBackEveryRepr) {
  for (const auto& c : plain_cases()) {
    std::string text = pr::repr(c.value);
    Value back = pr::parse(text);
    // Comparing texts lets the nan row pass, though nan differs from itself, and tells -0.0 from
    // 0.0, which compare equal as numbers.
    EXPECT_EQ(pr::repr(back), text) << text;
    EXPECT_EQ(back.kind(), c.value.kind()) << text;
  }
  Value np = pr::parse("{'x': np.float64(101.5), 'n': np.float64(nan), 'i': np.int64(-2), 'b': np.True_}");
  EXPECT_EQ(np.find("x")->kind(), pr::Kind::NumpyFloat);
  EXPECT_TRUE(std::isnan(np.find("n")->as_double()));
  EXPECT_EQ(np.find("i")->as_int(), -2);
  EXPECT_EQ(pr::repr(np), "{'x': np.float64(101.5), 'n': np.float64(nan), 'i': np.int64(-2), 'b': np.True_}");
}

TEST(PyRepr, ParseAcceptsPythonSpellings) {
  struct Row {
    const char* text;
    const char* repr;
  };
  // Parentheses alone make no tuple; the comma does. Octal \101 is 65, 'A'. An unknown escape
  // keeps its backslash, which repr then doubles, and 1e400 overflows a double to inf.
  const Row rows[] = {
      {"  [1 ,2,]  ", "[1, 2]"},
      {"(1)", "1"},
      {"(1,)", "(1,)"},
      {"\"dq 'single'\"", "\"dq 'single'\""},
      {"'\\x41\\u0416\\U0001F41F\\101\\0'", "'AЖ\U0001F41FA\\x00'"},
      {"'unknown \\q escape'", "'unknown \\\\q escape'"},
      {"-inf", "-inf"},
      {"1_000", "1000"},
      {"1E3", "1000.0"},
      {".5", "0.5"},
      {"1e400", "inf"},
      {"{1: 'a', 'k': [None, True]}", "{1: 'a', 'k': [None, True]}"},
      // An int has no bound: every digit is kept.
      {"99_999999999999999999", "99999999999999999999"},
      {"[-9223372036854775808, 18446744073709551615]", "[-9223372036854775808, 18446744073709551615]"},
  };
  for (const auto& r : rows) EXPECT_EQ(pr::repr(pr::parse(r.text)), r.repr) << r.text;
}

// Whole numbers past 64 bits, as a Python int holds them: compared, written
// and carried into JSON digit for digit.
TEST(PyRepr, IntsPastSixtyFourBitsKeepEveryDigit) {
  // The leading zeros go and the sign stays, leaving -(10^20 + 1), which is beyond 64 bits.
  const Value big = Value::whole("-00100000000000000000001");
  EXPECT_TRUE(big.is_big_int());
  EXPECT_EQ(pr::repr(big), "-100000000000000000001");
  EXPECT_EQ(big, pr::parse("-100000000000000000001"));
  EXPECT_FALSE(big == Value::whole("-100000000000000000002"));
  // 1e20 is exactly 10^20 as a double, one away in magnitude from big. Comparing through double
  // would round big and wrongly find them equal.
  EXPECT_FALSE(big == Value(-1e20));
  EXPECT_EQ(Value::whole("100000000000000000000"), Value(1e20));
  EXPECT_EQ(Value::whole("42"), Value(42));
  // Size decides, not the constructor used: a number that fits is held as an ordinary int.
  EXPECT_FALSE(Value::whole("42").is_big_int());
  EXPECT_TRUE(pr::truthy(big));
  EXPECT_THROW(big.as_int(), std::overflow_error);
  EXPECT_EQ(zorvela::json::dumps(pr::to_json(big)), "-100000000000000000001");
  EXPECT_EQ(pr::from_json(pr::to_json(big)), big);
  // 2^64 - 1 fits only an unsigned 64-bit integer; read as signed it would become -1.
  EXPECT_EQ(pr::from_json(zorvela::json::Value(std::uint64_t{18446744073709551615u})),
            Value::whole("18446744073709551615"));
}

TEST(PyRepr, ParseRefusesWhatIsNoLiteral) {
  // Besides broken syntax, this covers a call, text after a complete value, \x with one digit, and
  // a lone surrogate, which has no UTF-8 form.
  const char* bad[] = {"",    "[1, 2",  "{'a' 1}",   "'open", "__import__('os')", "np.float64('x')",
                       "1 2", "'\\x4'", "'\\ud800'", "[1,,2]"};
  for (const char* t : bad) EXPECT_THROW(pr::parse(t), pr::ParseError) << t;
}

TEST(PyRepr, ParseSequenceReadsABatchBody) {
  // The items come without enclosing brackets and may end in a comma. Each is a text that itself
  // holds a dict, hence the second parse below. Blank input is an empty batch here, while parse
  // refuses an empty text.
  auto items = pr::parse_sequence("\"{'num': 1}\", \"{'num': 2}\",");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].as_str(), "{'num': 2}");
  EXPECT_EQ(pr::parse(items[1].as_str()).find("num")->as_int(), 2);
  EXPECT_TRUE(pr::parse_sequence("  ").empty());
  EXPECT_THROW(pr::parse_sequence("1 2"), pr::ParseError);
}

// Containers are judged by length, so a tuple holding only 0 is true, and nan is true because it
// is not zero. to_float reports text that is no number, and None, by an empty result.
TEST(PyRepr, TruthAndFloatFollowPython) {
  EXPECT_FALSE(pr::truthy(Value()));
  EXPECT_FALSE(pr::truthy(Value(0.0)));
  EXPECT_TRUE(pr::truthy(Value(std::nan(""))));
  EXPECT_FALSE(pr::truthy(Value("")));
  EXPECT_FALSE(pr::truthy(Value::list()));
  EXPECT_TRUE(pr::truthy(Value::tuple({0})));
  EXPECT_FALSE(pr::truthy(Value::np_bool(false)));
  EXPECT_EQ(pr::to_float(Value(" 12.5 ")), 12.5);
  EXPECT_EQ(pr::to_float(Value(true)), 1.0);
  EXPECT_FALSE(pr::to_float(Value("x")).has_value());
  EXPECT_FALSE(pr::to_float(Value()).has_value());
}

TEST(PyRepr, JsonConversionKeepsOrder) {
  // The keys are deliberately out of alphabetical order, so a conversion that sorted them would
  // put 'a' first and fail.
  auto j = zorvela::json::loads(R"({"b": [1, 2.5, "x"], "a": null, "c": {"d": true}})");
  Value v = pr::from_json(j);
  EXPECT_EQ(pr::repr(v), "{'b': [1, 2.5, 'x'], 'a': None, 'c': {'d': True}}");
  EXPECT_EQ(pr::to_json(v), j);
}
