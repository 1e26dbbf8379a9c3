/*
 * Checks the lenient readers, which answer unsuitable input with null or leave it out instead of
 * throwing, and the helpers that write times and paths as Python does. Most tests run a table of
 * inputs and wanted results through one function.
 */
#include "common/task_values.h"

#include "common/pypath.h"

#include <gtest/gtest.h>

#include <regex>

namespace zorvela::task_values {
namespace {

using json::Value;

TEST(LenientValues, NormalizeTextTrimsUnicodeBlanksAndRefusesOtherKinds) {
  // A null in out means that nothing usable was found. Blank text and values of another type give
  // the same result, and blanks inside a text are kept.
  struct Case {
    Value in;
    Value out;
  } cases[] = {
      {"  abc  ", "abc"},
      {"a  b", "a  b"},
      {"", nullptr},
      {"   ", nullptr},
      {"\t\n\r\v\f", nullptr},
      {"\u00a0\u00a0", nullptr},
      {"\u2003x\u3000\u2029", "x"},
      {"\x1c\x1f\u0085y\u202f\u205f\u1680", "y"},
      {"\u200bz", "\u200bz"},  // zero-width space is no white space
      {5, nullptr},
      {true, nullptr},
      {Value::array({"a"}), nullptr},
      {Value::object(), nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.in), c.out) << c.in.dump();
}

TEST(LenientValues, UniqueAndTextLists) {
  // Texts are trimmed before they are compared, the first occurrence keeps its place, empty ones
  // are dropped, and upper and lower case stay distinct.
  EXPECT_EQ(unique({" a", "a ", "b", "", "A"}), (std::vector<std::string>{"a", "b", "A"}));
  EXPECT_TRUE(unique({}).empty());
  // Unlike unique, this keeps repeats: " x " and "x" both arrive as x. Numbers, null and empty
  // texts are dropped.
  EXPECT_EQ(parse_text_list(json::loads(R"([" x ", 3, null, "", "x", "y"])")),
            (std::vector<std::string>{"x", "x", "y"}));
  // A text that merely contains a JSON array is not parsed.
  EXPECT_TRUE(parse_text_list("[\"x\"]").empty());
  EXPECT_TRUE(parse_text_list(Value::object()).empty());
}

TEST(LenientValues, SafeJsonLoads) {
  struct Case {
    Value in;
    Value out;
  } cases[] = {
      {"  {\"a\": 1}  ", json::loads(R"({"a": 1})")},
      {"[1, 2]", json::loads("[1, 2]")},
      {"\"text\"", "text"},
      {"42", 42},
      {"null", nullptr},
      {"{\"a\": ", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"\xEF\xBB\xBF{\"a\": 1}", nullptr},
      {"\u00a0{}", nullptr},  // only JSON white space around the value
      {json::loads(R"({"a": 1})"), nullptr},
      {7, nullptr},
  };
  // The text null and unreadable input both come back as null, so a caller cannot tell them apart.
  for (const auto& c : cases) EXPECT_EQ(safe_json_loads(c.in), c.out) << c.in.dump();
}

TEST(LenientValues, RequestReaderKeepsOnlyObjects) {
  Value task = Value::object();
  task["list"] = "[1]";
  task["text"] = "\"x\"";
  task["cut"] = "{\"a\": 1";
  // An object that is already parsed is refused as well; the field must hold JSON as text.
  task["direct"] = json::loads(R"({"a": 1})");
  task["bom"] = "\xEF\xBB\xBF{}";
  task["empty"] = "{}";
  task["ok"] = " {\"a\": 1} ";
  for (const char* key : {"list", "text", "cut", "direct", "bom", "missing"})
    EXPECT_TRUE(read_request(task, key).is_null()) << key;
  // An empty object counts as a request and stays distinct from null.
  EXPECT_EQ(read_request(task, "empty"), Value::object());
  EXPECT_EQ(read_request(task, "ok"), json::loads(R"({"a": 1})"));
}

TEST(LenientValues, UtcNowIsoHasPythonsForm) {
  const std::string now = utc_now_iso();
  // The fraction is optional because Python's isoformat leaves it out when the microseconds are
  // zero.
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << now;
}

TEST(LenientValues, PathTextsAsPathlibWritesThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},      {".", "."},       {"./a", "a"},         {"a/./b", "a/b"},
      {"a/.", "a"},   {"a//b/", "a/b"}, {"a/../b", "a/../b"}, {"/", "/"},
      {"///a", "/a"}, {"//a", "//a"},   {"/x/./y//", "/x/y"}, {"plate_01.mp4", "plate_01.mp4"},
  };
  // Single dots and doubled slashes vanish but ".." stays, since removing it could change the
  // target behind a symbolic link. Exactly two leading slashes are kept, while three become one.
  for (const auto& [in, out] : cases) EXPECT_EQ(pypath::text(in), out) << in;
  EXPECT_EQ(pypath::stem("clips/./plate_01.mp4"), "plate_01");
}

}  // namespace
}  // namespace zorvela::task_values
