/*
 * Checks the case mapping and character class functions against a live Python interpreter, so the
 * expected values come from that Python's Unicode tables and not from constants kept here. One
 * test covers single code points through a script's standard output; the other sends whole strings
 * as JSON on standard input, since some mappings depend on neighbouring characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "common/unicode_case.h"
#include "testing/support.h"

namespace zt = zorvela::testing;
namespace uc = zorvela::unicode;

namespace {

// A script that exits nonzero throws with its stderr text, so a broken interpreter fails the test
// instead of yielding short output to compare.
std::string python_out(const std::string& code) {
  zorvela::proc::SpawnOptions o;
  o.argv = {zt::python_executable(), "-c", code};
  auto r = zorvela::proc::run(o, std::chrono::minutes(1));
  if (r.exit_code != 0) throw std::runtime_error("python failed: " + r.err);
  return r.out;
}

}  // namespace

TEST(UnicodeCase, EveryCodePointMapsAsPythonMapsIt) {
  // One line per code point of the first two planes: lower, title, casefold and the classes.
  const std::string expected = python_out(
      "import sys\n"
      "out = []\n"
      "for cp in range(0x20000):\n"
      "    if 0xD800 <= cp <= 0xDFFF or cp == 10 or cp == 13: continue\n"
      "    c = chr(cp)\n"
      "    cased = c.islower() or c.isupper() or c.istitle()\n"
      "    out.append(c.lower() + '\\t' + c.title() + '\\t' + c.casefold() + '\\t' + str(int(cased)) + "
      "str(int(c.isalpha())) + "
      "str(int(c.isalnum())))\n"
      "sys.stdout.buffer.write('\\n'.join(out).encode('utf-8', 'surrogatepass'))\n");
  std::string ours;
  for (char32_t cp = 0; cp < 0x20000; ++cp) {
    // Must skip exactly what the script skips: the two texts are compared whole, so one extra line
    // on either side shifts all that follow.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 10 || cp == 13) continue;
    std::string c;
    zorvela::utf8::append(c, cp);
    if (!ours.empty()) ours += '\n';
    // Same layout as the script's line: 'A' gives a, A, a and then 111, while '5' gives 5 three
    // times and then 001.
    ours += uc::lower(c) + '\t' + uc::title(c) + '\t' + uc::casefold(c) + '\t' + std::to_string(uc::is_cased(cp)) +
            std::to_string(uc::is_alpha(cp)) + std::to_string(uc::is_alnum(cp));
  }
  ASSERT_EQ(ours.size(), expected.size());
  // A bare truth check keeps a mismatch from printing both texts, some 129,000 lines each.
  EXPECT_TRUE(ours == expected);
}

TEST(UnicodeCase, FinalSigmaAndContextsFollowPython) {
  const char* texts[] = {"\u039f\u0394\u039f\u03a3",
                         "\u03a3",
                         "A\u03a3",
                         "A\u03a3b",
                         "A\u03a3.",
                         "A'\u03a3",
                         "A\u03a3'b",
                         "1\u03a3",
                         "\u00c9T\u00c9 \u03a3\u039f\u03a3 \u03a3",
                         "\u0130",
                         "\u01c4\u01c5\u01c6x",
                         "\u1f88a",
                         "o'neil",
                         "ﬁsh ﬂow",
                         "stra\u00dfe",
                         "h\u0345\u03a3"};
  std::string code =
      "import sys, json\ntexts = json.loads(sys.stdin.read())\n"
      "sys.stdout.write(json.dumps([[t.lower(), t.title()] for t in texts], ensure_ascii=False))\n";
  zorvela::proc::SpawnOptions o;
  o.argv = {zt::python_executable(), "-c", code};
  zorvela::json::Value in = zorvela::json::Value::array();
  for (const char* t : texts) in.push_back(t);
  auto r = zorvela::proc::run(o, std::chrono::minutes(1), zorvela::json::dumps(in, zorvela::json::compact(false)));
  // Stops before the parse, which needs the script's complete output.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto expected = zorvela::json::loads(r.out);
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(uc::lower(texts[i]), expected[i][0].get<std::string>()) << texts[i];
    EXPECT_EQ(uc::title(texts[i]), expected[i][1].get<std::string>()) << texts[i];
  }
}
