/*
 * Holds the Python-like conversions, rounding and digest helpers to known results. Where Python
 * itself is the reference, a test feeds the same inputs to a Python process and to the C++
 * functions, joins each side's results in input order and compares the two texts. Other checks use
 * fixed expected values or the C++ standard library. Failures on either side of a conversion
 * become the same marker, so a refused input has to be refused by both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "base/digest.h"
#include "base/process.h"
#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/whole_number.h"
#include "testing/support.h"

namespace py = zorvela::py;
namespace json = zorvela::json;
namespace zt = zorvela::testing;

// Emptiness decides for texts and containers, so "0" and [0] are true though what they hold is
// zero. NaN is true because it is not equal to zero.
TEST(PyValue, TruthinessFollowsPython) {
  struct Case {
    const char* text;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{"null", false},
                                         {"0", false},
                                         {"0.0", false},
                                         {"\"\"", false},
                                         {"[]", false},
                                         {"{}", false},
                                         {"false", false},
                                         {"1", true},
                                         {"-0.5", true},
                                         {"\"0\"", true},
                                         {"[0]", true},
                                         {"NaN", true}}) {
    EXPECT_EQ(py::truthy(json::loads(c.text)), c.expected) << c.text;
  }
}

TEST(PyValue, FloatAndIntConversionsMatchPython) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows it:
  // "\xa0" directly followed by 5 would be read as one oversized escape.
  const std::vector<std::string> inputs = {"1", "  2.5 ", "1_000", "1__0", "_1", "1e3", "-inf", "Infinity", "nan",
                                           "abc", "", "31.9", "+7", "0x10", ".5", "5.", "1e", "\t-3\n", "1_0.5", "e5",
                                           // int() and float() strip Unicode white space but not 0x1C..0x1F.
                                           "\xc2\xa0"
                                           "5",
                                           "\xe3\x80\x80"
                                           "7.5\xe2\x80\x80",
                                           "\xc2\x85"
                                           "2",
                                           "\x1c"
                                           "5",
                                           "5\x1f",
                                           // Any Unicode decimal digit reads as its ASCII digit; other digits do not.
                                           "\xef\xbc\x93\xef\xbc\x91", "-\xd9\xa4_\xd9\xa2", "\xf0\x9d\x9f\x96.5",
                                           "\xc2\xb2", "\xe2\x91\xa0"};
  // float() and int() are tried separately for each text, since one may accept what the other
  // refuses: "31.9" gives "31.9/E" and "1" gives "1.0/1".
  std::string code =
      "import sys, json\nout = []\nfor s in json.loads(sys.argv[1]):\n"
      "    try:\n        f = repr(float(s))\n    except ValueError:\n        f = 'E'\n"
      "    try:\n        i = repr(int(s))\n    except ValueError:\n        i = 'E'\n"
      "    out.append(f + '/' + i)\nsys.stdout.write(' '.join(out))";
  json::Value arr = json::Value::array();
  for (const auto& s : inputs) arr.push_back(s);
  // The inputs travel as one JSON argument, which keeps tabs, newlines and control characters
  // intact on the way to Python.
  auto r = zt::run_python(code, {json::dumps(arr)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string ours;
  for (const auto& s : inputs) {
    auto f = py::parse_float(s);
    auto i = py::parse_int(s);
    // An empty optional stands for Python's ValueError. The float goes through python_float_repr
    // so that its text can equal repr()'s.
    ours += (ours.empty() ? "" : " ") + (f ? json::python_float_repr(*f) : "E") + "/" + (i ? std::to_string(*i) : "E");
  }
  EXPECT_EQ(ours, r.out);

  // int() reads a literal of any length; parse_int stops at 64 bits.
  EXPECT_FALSE(py::parse_int("99999999999999999999"));
  // This asks about the form alone, so spaces, a digit group and a value past 64 bits are all
  // accepted where parse_int above gives nothing.
  EXPECT_TRUE(py::is_int_literal(" 99_999999999999999999 "));
  EXPECT_FALSE(py::is_int_literal("9.5"));

  // Conversion cuts toward zero: -31.9 gives -31, where a floor would give -32.
  EXPECT_EQ(py::to_int(json::Value(31.9)), 31);
  EXPECT_EQ(py::to_int(json::Value(-31.9)), -31);
  EXPECT_EQ(py::to_int(json::Value(true)), 1);
  // NaN has no whole value, and null and arrays are no numbers, so these give an empty optional
  // and not a default of zero.
  EXPECT_FALSE(py::to_int(json::Value(std::nan(""))));
  EXPECT_FALSE(py::to_float(json::Value(nullptr)));
  EXPECT_FALSE(py::to_float(json::Value::array()));
  EXPECT_EQ(py::to_float(json::Value(false)), 0.0);
}

// int() has no size bound: whole floats and digit texts past 64 bits keep
// every digit, and the JSON text of the result is json.dumps's of the int.
TEST(PyValue, WholeNumbersOfAnySizeAreInt) {
  // The floats sit around the 64-bit bounds: 9.21e18 is below 2^63, 9.3e18 lies between 2^63 and
  // 2^64, and 1.8446744073709552e19 is 2^64 itself, the first value that no 64-bit integer holds.
  // The last entries are ones that int() refuses.
  const json::Value inputs = json::Value::array({1e20,
                                                 -1e300,
                                                 9.21e18,
                                                 9.3e18,
                                                 1.8446744073709552e19,
                                                 -9.223372036854775808e18,
                                                 31.9,
                                                 -0.5,
                                                 true,
                                                 std::numeric_limits<std::uint64_t>::max(),
                                                 std::numeric_limits<std::int64_t>::min(),
                                                 " -000100000000000000000001 ",
                                                 "1_0000000000_0000000000",
                                                 "\xd9\xa1\xd9\xa2\xd9\xa3",
                                                 "99999999999999999999999999999999999999",
                                                 "1.5",
                                                 "",
                                                 std::nan(""),
                                                 HUGE_VAL,
                                                 nullptr,
                                                 json::Value::array()});
  // int() raises ValueError for NaN and for bad text, OverflowError for infinity and TypeError for
  // null or a list. All three become "E", as does an empty result from whole_of.
  auto r = zt::run_python(
      "import sys, json\nout = []\nfor v in json.loads(sys.argv[1]):\n    try:\n        "
      "out.append(json.dumps(int(v)))\n"
      "    except (ValueError, TypeError, OverflowError):\n        out.append('E')\nsys.stdout.write(' '.join(out))",
      {json::dumps(inputs)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string ours;
  for (const auto& v : inputs) {
    const auto whole = json::whole_of(v);
    ours += (ours.empty() ? "" : " ") + (whole ? json::dumps(*whole) : "E");
  }
  EXPECT_EQ(ours, r.out);
  // Within 64 bits the number is a plain integer; past them its digits.
  EXPECT_TRUE(json::whole_number("-9223372036854775808").is_number_integer());
  // 2^64 - 1 is past the signed range, so it has to be held as unsigned.
  EXPECT_TRUE(json::whole_number("18446744073709551615").is_number_unsigned());
  // The digits come back in normal form, with the leading zeros dropped and the sign kept.
  EXPECT_EQ(json::big_integer_digits(json::whole_number("-0018446744073709551616")), "-18446744073709551616");
  // Integers have no negative zero, unlike the float that python_float_repr would write as -0.0.
  EXPECT_EQ(json::whole_number("-0"), json::Value(0));
  // A plain binary value is not mistaken for a big integer, even when its one byte is an ASCII
  // digit.
  EXPECT_FALSE(json::big_integer_digits(json::Value::binary(std::vector<std::uint8_t>{'1'})));
}

// Plain decimal texts: float()'s and int()'s reading less the digit-group
// underscores and, for the real number, the words for infinity and NaN.
TEST(PyValue, PlainDecimalTexts) {
  // An empty optional means refused. "1e999" is a well-formed decimal that overflows, so it gives
  // infinity, while the word "inf" is refused. "-3.5e2" equals a whole number but is no
  // whole-number text, so only the real reading accepts it.
  const struct {
    const char* text;
    std::optional<double> real;
    std::optional<std::int64_t> whole;
  } rows[] = {{" 12 ", 12.0, 12},
              {"-3.5e2", -350.0, std::nullopt},
              {"+7", 7.0, 7},
              {"1_000", std::nullopt, std::nullopt},
              {"1e999", HUGE_VAL, std::nullopt},
              {"inf", std::nullopt, std::nullopt},
              {"-Infinity", std::nullopt, std::nullopt},
              {"nan", std::nullopt, std::nullopt},
              {".5", 0.5, std::nullopt},
              {"", std::nullopt, std::nullopt},
              {"0x10", std::nullopt, std::nullopt}};
  for (const auto& r : rows) {
    EXPECT_EQ(py::parse_decimal(r.text), r.real) << r.text;
    EXPECT_EQ(py::parse_decimal_int(r.text), r.whole) << r.text;
  }
}

TEST(Rounding, HalfToEvenOfTheExactBinaryValueLikePython) {
  struct Case {
    double x;
    int n;
  };
  // The stored binary value decides, not the decimal one in the source: 2.675 is held slightly
  // below the tie and goes to 2.67. 0.125 is an exact tie and goes to the even 0.12, 0.375 to
  // 0.38. Negative digit counts round left of the point: 1250 at -2 is 12.5 hundreds and gives
  // 1200. -0.0004 at 3 must keep its sign as -0.0.
  const std::vector<Case> cases = {{2.675, 2},   {0.125, 2},   {0.375, 2}, {2.5, 0},    {3.5, 0},
                                   {-2.5, 0},    {1.0005, 3},  {12.5, 0},  {0.5, 0},    {1234.5, -1},
                                   {1250.0, -2}, {-0.0004, 3}, {9.5, 0},   {0.0285, 3}, {123.456789, 4}};
  std::string expr = "' '.join(repr(round(x, n)) for x, n in [";
  std::string ours;
  for (const auto& c : cases) {
    // The repr text reads back as the same double, so Python rounds exactly the value that the C++
    // side rounds.
    expr += "(" + json::python_float_repr(c.x) + "," + std::to_string(c.n) + "),";
    ours += (ours.empty() ? "" : " ") + json::python_float_repr(zorvela::round_half_even(c.x, c.n));
  }
  expr += "])";
  EXPECT_EQ(ours, zt::python_print(expr));
  // Both are ties and go to the even neighbour: 9.5 up to 10, 12.5 down to 12.
  EXPECT_EQ(zorvela::round_half_even_int(9.5), 10);
  EXPECT_EQ(zorvela::round_half_even_int(12.5), 12);
}

TEST(Rounding, RandomValuesAndNearTiesAgreeWithPython) {
  // Values of every magnitude, and values one ulp either side of decimal ties.
  std::mt19937_64 rng(5);
  // The seed is fixed, so a failing set of values can be produced again with the same standard
  // library.
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-12, 12), digits(0, 9);
  std::vector<std::pair<double, int>> cases;
  for (int i = 0; i < 3000; ++i) cases.emplace_back(std::ldexp(mantissa(rng), exponent(rng)), digits(rng));
  for (int i = 0; i < 1000; ++i) {
    const int n = digits(rng) % 7;
    // Builds a value half a unit past the n-th decimal: with n = 2 and a floor of 267 it is 267.5
    // / 100 = 2.675. Most such values have no exact binary form, so the neighbours on both sides
    // are tried as well and a rounding that is off by one ulp shows.
    const double tie = (std::floor(mantissa(rng) * std::pow(10.0, n) * 7) + 0.5) / std::pow(10.0, n);
    cases.emplace_back(std::nextafter(tie, -1e9), n);
    cases.emplace_back(tie, n);
    cases.emplace_back(std::nextafter(tie, 1e9), n);
  }
  // The embeddings' values (single precision, widened) at seven digits, and
  // scaled values at both sides of 2^52, where the quick route ends.
  std::normal_distribution<float> embedding(0.0f, 0.08f);
  for (int i = 0; i < 2000; ++i) cases.emplace_back(double(embedding(rng)), 7);
  // Dividing by 10^n places the edge where scaling by 10^n brings the value back to about 2^52,
  // for each digit count.
  for (double edge : {0x1p52, 0x1p52 - 1, 0x1p52 - 0.5, 0x1p51 + 0.5, 0x1p51 + 1.5, 4503599627370495.5})
    for (int n : {0, 1, 3})
      for (double x : {edge / std::pow(10.0, n), -edge / std::pow(10.0, n)}) cases.emplace_back(x, n);
  // 0.49999999999999994 catches rounding done as floor(x + 0.5): that sum rounds to 1.0 in double
  // arithmetic, while the right answer is 0. The negative ones must come out as -0.0 where they
  // round to zero, and the repr text shows that sign.
  for (double x : {0.5, 1.5, 2.5, -0.5, -1.5, 0.49999999999999994, -0.49999999999999994, 1e-300, -1e-300})
    cases.emplace_back(x, 0);
  std::string input, ours;
  for (const auto& [x, n] : cases) {
    input += json::python_float_repr(x) + " " + std::to_string(n) + "\n";
    ours += json::python_float_repr(zorvela::round_half_even(x, n)) + "\n";
  }
  // Thousands of cases go through standard input to a single Python process, one "x n" pair a
  // line, and one result line comes back for each.
  zorvela::proc::SpawnOptions o;
  o.argv = {zt::python_executable(), "-c",
            "import sys\nfor line in sys.stdin:\n    x, n = line.split()\n    print(repr(round(float(x), int(n))))\n"};
  const auto r = zorvela::proc::run(o, std::chrono::minutes(1), input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long texts.
  EXPECT_TRUE(r.out == ours);
}

// The library-free whole numbers against the library's: ties both ways,
// both signs and zeros, the last values below 2^52, and random ones.
TEST(Rounding, WholeNumbersBelow2p52AreTheLibrarys) {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                1.5,
                                2.5,
                                -0.5,
                                -2.5,
                                0.49999999999999994,
                                -0.3,
                                1e-300,
                                0x1p52 - 1,
                                0x1p52 - 0.5,
                                0x1p51 + 0.5,
                                0x1p51 + 1.5,
                                -(0x1p52 - 0.5),
                                4503599627370495.5};
  std::mt19937_64 rng(11);
  // With a factor of at most 1 in size and exponents up to 51, the values stay within 2^51, and
  // the added halves below stay under the 2^52 limit of the functions tested.
  std::uniform_int_distribution<int> exponent(-20, 51);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::ldexp(std::uniform_real_distribution<double>(-1.0, 1.0)(rng), exponent(rng));
    values.push_back(v);
    // Below 2^52 a double can still hold a half, so this is an exact tie.
    values.push_back(std::floor(v) + 0.5);
  }
  for (double v : values) {
    // nearbyint follows the current rounding mode, which is to nearest with ties to even unless a
    // program changes it.
    const double ours = zorvela::nearest_whole_below_2p52(v), theirs = std::nearbyint(v);
    // 0.0 == -0.0 holds, so the sign is compared separately: -0.3 has to give -0.0.
    EXPECT_TRUE(ours == theirs && std::signbit(ours) == std::signbit(theirs)) << v;
    // The floor is checked for zero and positive values alone; this test says nothing about
    // negative input.
    if (v >= 0) {
      EXPECT_EQ(zorvela::floor_below_2p52(v), std::floor(v)) << v;
    }
  }
}

TEST(Digest, Sha256Base64AndUuid) {
  EXPECT_EQ(zorvela::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The bits of these two bytes split into 62, 63 and 60, which reach the two characters that
  // differ between the alphabets: "+/8=" in the standard one, "-_8" in the URL one without
  // padding. Decoding takes the latter form back.
  EXPECT_EQ(zorvela::base64_encode("\xfb\xff", false), "+/8=");
  EXPECT_EQ(zorvela::base64_encode("\xfb\xff", true, false), "-_8");
  EXPECT_EQ(zorvela::base64_decode("-_8"), "\xfb\xff");
  auto u = zorvela::uuid4();
  ASSERT_EQ(u.size(), 36u);
  // Position 14 follows the groups of 8 and 4 digits and their two hyphens, and holds the version
  // digit.
  EXPECT_EQ(u[14], '4');
  EXPECT_TRUE(zorvela::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(zorvela::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(zorvela::constant_time_equal("abc", "ab"));
}

TEST(Digest, FileDigestReadsToTheEndAndSaysWhyNot) {
  zt::TempDir dir;
  const auto empty = dir.path() / "empty", big = dir.path() / "big", missing = dir.path() / "missing";
  zt::write_text(empty, "");
  // Larger than one read so the digest is carried across blocks.
  const std::string content((1 << 20) + 17, 'z');
  zt::write_text(big, content);
  // Starts at a value that is not zero, so the empty file passes only if the count is really
  // written.
  std::uint64_t bytes = 7;
  EXPECT_EQ(zorvela::sha256_file_hex(empty.string(), &bytes),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(bytes, 0u);
  EXPECT_EQ(zorvela::sha256_file_hex(big.string(), &bytes), zorvela::sha256_hex(content));
  EXPECT_EQ(bytes, content.size());
  zorvela::Sha256 pieces;
  // Splitting the input unevenly must not change the digest; it depends on the bytes in order and
  // not on how they were handed over.
  pieces.update(content.substr(0, 5));
  pieces.update(content.substr(5));
  EXPECT_EQ(pieces.hex(), zorvela::sha256_hex(content));

  struct Case {
    std::filesystem::path path;
    int code;
    bool opening;
    std::string text;
  };
  // The two paths fail at different steps. A missing file fails when opened, with ENOENT and
  // opening() true; a folder can be opened but not read, which gives EISDIR, opening() false and
  // another text.
  for (const Case& c :
       {Case{missing, ENOENT, true, "[Errno 2] No such file or directory (os error 2): '" + missing.string() + "'"},
        Case{dir.path(), EISDIR, false, "cannot read " + dir.path().string()}}) {
    try {
      zorvela::sha256_file_hex(c.path.string());
      ADD_FAILURE() << c.path;
    } catch (const zorvela::FileReadError& e) {
      EXPECT_EQ(e.code(), c.code) << c.path;
      EXPECT_EQ(e.opening(), c.opening) << c.path;
      EXPECT_EQ(e.what(), c.text);
    }
    // The same failures give an empty optional here instead of an exception.
    EXPECT_FALSE(zorvela::try_sha256_file_hex(c.path.string())) << c.path;
  }
  EXPECT_EQ(zorvela::try_sha256_file_hex(empty.string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, HexDigestShapes) {
  // A single capital at the end separates the two checks: the text is a digest in any case but not
  // a lower-case one. The other rows miss by one character in length, or hold 64 characters of
  // which the last is no hex digit.
  const std::string lower(64, 'a'), mixed = std::string(63, 'a') + "F";
  struct Case {
    std::string text;
    bool any_case, lower_only;
  };
  for (const Case& c : {Case{lower, true, true}, Case{mixed, true, false}, Case{std::string(63, 'a'), false, false},
                        Case{lower + "0", false, false}, Case{std::string(63, 'a') + "g", false, false},
                        Case{std::string(63, '0') + " ", false, false}, Case{"", false, false}}) {
    EXPECT_EQ(zorvela::is_sha256_hex(c.text), c.any_case) << c.text;
    EXPECT_EQ(zorvela::is_lower_sha256_hex(c.text), c.lower_only) << c.text;
  }
}

TEST(Rounding, ClampToUnitIsPythonsMaxOfMin) {
  struct Case {
    double in, out;
  };
  // Python's min and max keep their first argument unless a later one is strictly smaller or
  // larger. Every comparison with NaN is false, so min(1.0, nan) stays 1.0 and max(0.0, 1.0)
  // leaves it there.
  for (const Case& c : {Case{0.7, 0.7}, Case{1, 1.0}, Case{1.5, 1.0}, Case{-0.2, 0.0}, Case{std::nan(""), 1.0},
                        Case{-INFINITY, 0.0}, Case{INFINITY, 1.0}})
    EXPECT_EQ(zorvela::clamp01(c.in), c.out) << c.in;
  // By the same rule max(0.0, -0.0) keeps the positive zero. The table's equality could not tell
  // the two zeros apart, hence the look at the sign.
  EXPECT_FALSE(std::signbit(zorvela::clamp01(-0.0)));
}
