/*
 * Checks a codec that turns JSON into plain structs and back, driven by field tables given as
 * RecordTraits specialisations. Decoding has two paths: from_text reads the characters directly
 * and reports line and column, while from_tree walks an already parsed json::Value and reports no
 * position. The two helpers turn a decode fault into its message, or give "<decoded>" on success,
 * so the tables below can compare plain strings. The later tests cover writing, the lookup of
 * command arguments and untagged alternatives, which build on the same traits.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/record_codec.h"

namespace json = zorvela::json;
namespace rec = zorvela::records;
using json::Value;

// Small records of the test's own that use every field kind.
struct Inner {
  float x = 0;
  float y = 0;
};
struct Sample {
  std::string id;
  std::uint32_t count = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::optional<Inner> inner;
  std::vector<std::int64_t> values;  // defaulted
  std::optional<Value> extra;        // any JSON, left out when empty
};
struct Closed {
  std::string kind;
  std::string abi;
};
// A single field is enough to reach the singular wording "with 1 element" in the length message.
struct One {
  bool flag = false;
};

template <>
struct rec::RecordTraits<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("x", &Inner::x), field("y", &Inner::y));
};
template <>
struct rec::RecordTraits<Sample> {
  static constexpr std::string_view name = "Sample";
  // The tuple order matters three times: it is the order members are written, the order positional
  // arrays are matched, and the order in which a missing field is looked for. The two
  // std::optional members without flags may still be absent from an object and are written as
  // null, while `extra` disappears from the output when empty.
  static constexpr auto fields = std::make_tuple(
      field("id", &Sample::id), field("count", &Sample::count), field("ratio", &Sample::ratio),
      field("note", &Sample::note), field("inner", &Sample::inner), field("values", &Sample::values, kDefault),
      field("extra", &Sample::extra, kDefault | kOmitEmpty));
};
template <>
struct rec::RecordTraits<Closed> {
  static constexpr std::string_view name = "Closed";
  // Turns an unknown key into an error. Sample leaves this member out, and its unknown keys are
  // skipped.
  static constexpr bool closed = true;
  static constexpr auto fields = std::make_tuple(field("kind", &Closed::kind), field("abi", &Closed::abi));
};
template <>
struct rec::RecordTraits<One> {
  static constexpr std::string_view name = "One";
  static constexpr auto fields = std::make_tuple(field("flag", &One::flag));
};

namespace {

// Gives the message of the DecodeError, or "<decoded>" when nothing is thrown. An exception of an
// unrelated type is not caught here and fails the calling test.
template <class T>
std::string text_error(std::string_view text) {
  try {
    rec::from_text<T>(text);
  } catch (const rec::DecodeError& e) {
    return e.what();
  }
  return "<decoded>";
}

// Parses to a tree first, so the fault comes from the decoder walking values that no longer know
// where they stood in the text. The position check runs just when decoding fails.
template <class T>
std::string tree_error(std::string_view text) {
  try {
    rec::from_tree<T>(json::loads_strict(text));
  } catch (const rec::DecodeError& e) {
    EXPECT_FALSE(e.has_position());
    return e.what();
  }
  return "<decoded>";
}

}  // namespace

// The input has its keys out of declaration order, an unknown `skip` with nested content, and an
// integer for the double `ratio`. Both paths must step over the first two and accept the third.
TEST(RecordCodec, ReadsFromTreeAndTextAlike) {
  const std::string text = R"({"ratio": 2, "id": "a", "count": 7, "inner": {"x": 0.1, "y": 10}, "skip": [1, {"z": 2}],)"
                           R"( "extra": {"b": 1, "a": [true]}})";
  for (const Sample& s : {rec::from_text<Sample>(text), rec::from_tree<Sample>(json::loads_strict(text))}) {
    EXPECT_EQ(s.id, "a");
    EXPECT_EQ(s.count, 7u);
    EXPECT_EQ(s.ratio, 2.0);
    EXPECT_FALSE(s.note);
    ASSERT_TRUE(s.inner);
    EXPECT_EQ(s.inner->x, 0.1f);
    EXPECT_TRUE(s.values.empty());
    // Output follows the field table, not the input. The integer 2 comes back as 2.0 because the
    // member is a double, the float 0.1f is printed in its short form, and the keys inside `extra`
    // are sorted, so `a` precedes `b`.
    EXPECT_EQ(rec::to_text(s), R"({"id":"a","count":7,"ratio":2.0,"note":null,"inner":{"x":0.1,"y":10.0},"values":[],)"
                               R"("extra":{"a":[true],"b":1}})");
  }
  // Positional form, with the defaulted tail left off.
  Sample p = rec::from_text<Sample>(R"(["b", 1, 0.5, "n", [1, 2]])");
  // Five elements serve seven fields because the last two carry kDefault. The nested [1, 2] shows
  // that an inner record may be positional too, filling x and then y.
  EXPECT_EQ(p.note, "n");
  EXPECT_EQ(p.inner->y, 2.0f);
  EXPECT_EQ(rec::to_text(p), R"({"id":"b","count":1,"ratio":0.5,"note":"n","inner":{"x":1.0,"y":2.0},"values":[]})");
}

// Columns count from 1 and point at the last character consumed. In {"id":"z","count":3.0} the
// number fills columns 19 to 21, so 21 is reported. A missing field is noticed at the closing
// brace, a duplicate at the end of the second key. A sequence or map of the wrong kind is refused
// before its bracket is consumed: for "ratio":[] the bracket is at 29 and the report says 28.
TEST(RecordCodec, FaultsFromTextCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":"z"})", "missing field `count` at line 1 column 10"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"z","id":"y"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"z","count":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 21"},
      {R"({"id":"z","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"z","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"z","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a\"b","count":"x"})", "invalid type: string \"x\", expected u32 at line 1 column 24"},
      {R"({"id":"a","count":1,"ratio":true})", "invalid type: boolean `true`, expected f64 at line 1 column 32"},
      {R"({"id":"a","count":1,"ratio":[]})", "invalid type: sequence, expected f64 at line 1 column 28"},
      {R"({"id":"a","count":1,"ratio":1,"inner":{"x":1}})", "missing field `y` at line 1 column 45"},
      {R"({"id":"a","count":1,"ratio":1,"inner":"x"})",
       "invalid type: string \"x\", expected struct Inner at line 1 column 41"},
      {R"({"id":"a","count":1,"ratio":1,"values":{}})", "invalid type: map, expected a sequence at line 1 column 39"},
      {R"({"id":"a","count":1,"ratio":1,"values":null})",
       "invalid type: null, expected a sequence at line 1 column 43"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 7 elements at line 1 column 7"},
      {R"(["a",1,1,null,null,[],null,9])", "trailing characters at line 1 column 28"},
      {R"({"id":"a" "count":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a","count":1,"ratio":1} x)", "trailing characters at line 1 column 32"},
      {R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {"{\n  \"id\": \"a\",\n  \"count\": 1.5\n}",
       "invalid type: floating point `1.5`, expected u32 at line 3 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Sample>(c.text), c.message) << c.text;
}

// The tree path can differ from the text path for the same input. The parser has already dropped
// repeated keys, and an array that is too long is reported by its full length of 8 instead of as
// trailing characters.
TEST(RecordCodec, FaultsFromTreesCarryNoPositionAndVisitKeysInOrder) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":"z"})", "missing field `count`"},
      // A repeated key keeps its last value on the tree path.
      {R"({"id":1,"id":"z","count":1,"ratio":1,"count":2})", "<decoded>"},
      // Ascending key order: `count` is looked at before `id`.
      {R"({"id":5,"count":"x"})", "invalid type: string \"x\", expected u32"},
      // Members are read before the missing-field check.
      {R"({"ratio":"x"})", "invalid type: string \"x\", expected f64"},
      {R"(["a",1])", "invalid length 2, expected struct Sample with 7 elements"},
      {R"(["a",1,1,null,null,[],null,9])", "invalid length 8, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct Sample"},
      {R"({"id":"a","count":1,"ratio":1,"inner":[1]})", "invalid length 1, expected struct Inner with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree_error<Sample>(c.text), c.message) << c.text;
  EXPECT_EQ(tree_error<One>("[]"), "invalid length 0, expected struct One with 1 element");
  // The first `id` is a number and would be a type error if it were decoded. Success with "z" and
  // 2 shows that the earlier values are gone before decoding starts.
  Sample s = rec::from_tree<Sample>(json::loads_strict(R"({"id":1,"id":"z","count":1,"ratio":1,"count":2})"));
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.id, "z");
}

// The text path refuses the key as soon as it is read: "x" with its quotes fills columns 23 to 25,
// so the position is 25 and the value is not reached.
TEST(RecordCodec, ClosedRecordRefusesUnknownKeys) {
  EXPECT_EQ(text_error<Closed>(R"({"kind":"a","abi":"b","x":1})"),
            "unknown field `x`, expected one of `kind`, `abi` at line 1 column 25");
  EXPECT_EQ(tree_error<Closed>(R"({"kind":"a","abi":"b","x":1})"), "unknown field `x`, expected one of `kind`, `abi`");
  EXPECT_EQ(text_error<Sample>(R"({"id":"a","count":1,"ratio":1,"x":1})"), "<decoded>");
}

TEST(RecordCodec, WritesFreeFormTreesSortedAndRecordsInDeclarationOrder) {
  Sample s;
  s.id = "caf\xc3\xa9/\x01";
  s.ratio = std::nan("");
  s.extra = json::loads_strict(R"({"b": {"d": 1, "c": 2}, "a": null})");
  EXPECT_EQ(rec::to_text(s),
            "{\"id\":\"caf\xc3\xa9/\\u0001\",\"count\":0,\"ratio\":null,\"note\":null,\"inner\":null,\"values\":[],"
            "\"extra\":{\"a\":null,\"b\":{\"c\":2,\"d\":1}}}");
  // An empty sequence stays on one line even in indented output.
  EXPECT_EQ(rec::to_text_indented(std::vector<One>{}), "[]");
  EXPECT_EQ(rec::to_text_indented(One{true}), "{\n  \"flag\": true\n}");
  EXPECT_EQ(rec::to_text(std::map<std::string, double>{{"b", 1}, {"a", 1e-7}}), R"({"a":1e-7,"b":1.0})");
}

TEST(RecordCodec, CommandArgumentsReportTheirKeyAndCommand) {
  Value args = json::loads_strict(R"({"zones": [1], "zones": [], "sample": {"id": "z"}})");
  // The repeated `zones` keeps its last value. The first one, [1], would fail because a bare
  // number is no One, so an empty result proves which was used.
  EXPECT_TRUE(rec::argument<std::vector<One>>(args, "local_set_project_zones", "zones").empty());
  // Same idea as the helpers above, but for InvalidArguments, which wraps the decoder's message
  // with the key and the command.
  auto message = [&](const char* key, const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const rec::InvalidArguments& e) {
      return e.what();
    }
    return "<decoded>";
  };
  EXPECT_EQ(message("sample", [&] { rec::argument<Sample>(args, "cmd", "sample"); }),
            "invalid args `sample` for command `cmd`: missing field `count`");
  EXPECT_EQ(message("request", [&] { rec::argument<Sample>(args, "local_llm_gateway_chat", "request"); }),
            "invalid args `request` for command `local_llm_gateway_chat`: command local_llm_gateway_chat missing "
            "required key request");
  // An absent key and an explicit null both give an empty optional, so a caller cannot tell them
  // apart.
  EXPECT_FALSE(rec::optional_argument<Sample>(args, "cmd", "absent"));
  EXPECT_FALSE(rec::optional_argument<Sample>(json::loads_strict(R"({"s":null})"), "cmd", "s"));
}

// The first alternative that decodes wins, so their order is part of the contract. A failed
// attempt must leave the source able to offer the same value to the next one: the object is tried
// as a string first and still reads as Inner.
TEST(RecordCodec, UntaggedAlternativesAreTriedInOrder) {
  using Version = std::variant<std::string, Inner>;
  auto read = [](std::string_view text) {
    rec::TextSource s(text);
    auto v = rec::read_untagged<std::string, Inner>(s, "Version");
    // Has to follow the read, since it checks that nothing but the value was in the text.
    s.finish();
    return v;
  };
  EXPECT_EQ(std::get<std::string>(read(R"("1.0")")), "1.0");
  EXPECT_EQ(std::get<Inner>(read(R"({"x":1,"y":2})")).y, 2.0f);
  try {
    read("[true]");
    FAIL();
  } catch (const json::StrictError& e) {
    // The single message replaces the separate reasons of each alternative. Column 6 is the
    // closing bracket of [true], so the whole value has been consumed by then.
    EXPECT_EQ(std::string(e.what()), "data did not match any variant of untagged enum Version at line 1 column 6");
  }
  (void)sizeof(Version);
}
