/*
 * Checks that track files are read and written the way Python would do it. Texts go through a
 * temporary file into load_track_rows, and the rows that come back are compared by their Python
 * repr, together with the count of unreadable records. The record evaluator and the splitter are
 * also tested alone, on bare strings. Serialized rows are held against a fixed text and against
 * what a real Python prints, then loaded again to close the circle. The last tests hold the value
 * helpers to Python's number and text conversions.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "posture_annotate/track_rows.h"
#include "testing/support.h"

namespace pa = zorvela::posture_annotate;
namespace zt = zorvela::testing;
using zorvela::pyrepr::repr;
using zorvela::pyrepr::Value;

namespace {

// Comparing text instead of values lets a nan row match itself and keeps 1 apart from 1.0. No rows
// give an empty string.
std::string reprs(const std::vector<Value>& rows) {
  std::string out;
  for (const auto& r : rows) out += repr(r) + "\n";
  return out;
}

}  // namespace

TEST(BodyStateTrackRows, EveryTrackFormReadsItsRows) {
  struct Case {
    const char* name;
    std::string text;
    std::string rows;  // repr of each row, one a line
    bool document;
    // Counts what was dropped: records that fail to evaluate, and entries of a document's list
    // that are not objects.
    std::size_t unreadable;
  };
  // Row 2 is the one lost: a bare nan is a name, not a literal, so three rows remain and the count
  // is 1.
  const std::string legacy =
      "\"{'num': 1, 'x': 10.5, 'pt': (1, 2)}\", \"{'num': 2, 'x': nan}\",\n"
      "\"{'num': 3, 'x': np.float64(1.5)}\", \"{'num': 4, 'tag': 'a,b', 'y': -2}\",\n";
  // Outside a document, rows are read as Python literals even when they look like JSON: true and
  // null are names there, so two of the three JSON plate rows are dropped. Inside a document JSON
  // rules hold, NaN included, and only the entries 5 and null are counted. A multi-identity
  // document yields its top-level track_data, not the lists under identities.
  const std::vector<Case> cases = {
      {"legacy with nan and a NumPy scalar", legacy,
       "{'num': 1, 'x': 10.5, 'pt': (1, 2)}\n{'num': 3, 'x': np.float64(1.5)}\n{'num': 4, 'tag': 'a,b', 'y': -2}\n",
       false, 1},
      {"NumPy 2 positions", "\"{'num': 0, 'x': np.float32(10.0), 'y': np.float32(5.5), 'qc_status': 'ok'}\",\n",
       "{'num': 0, 'x': np.float32(10.0), 'y': np.float32(5.5), 'qc_status': 'ok'}\n", false, 0},
      {"stray closing brace first", "} \"{'num': 1}\", \"{'num': 2}\",", "", false, 1},
      {"brace left open", "\"{'num': 1}\", \"{'num': 2,", "{'num': 1}\n", false, 1},
      {"plate rows, JSON objects with commas",
       "{\"num\": 1, \"x\": 1.0, \"well\": \"A1\"},\n{\"num\": 2, \"ok\": true},\n{\"num\": 3, \"x\": null},\n",
       "{'num': 1, 'x': 1.0, 'well': 'A1'}\n", false, 2},
      {"plate rows, literal records", "{'num': 1, 'raw_x': None, 'ok': True},\n{'num': 2, 'raw_x': 4},\n",
       "{'num': 1, 'raw_x': None, 'ok': True}\n{'num': 2, 'raw_x': 4}\n", false, 0},
      {"single document", "{\"fps\": 30, \"track_data\": [{\"num\": 1, \"x\": 2}, 5, null, {\"num\": 2, \"x\": NaN}]}",
       "{'num': 1, 'x': 2}\n{'num': 2, 'x': nan}\n", true, 2},
      {"multi-identity document",
       "{\"format\": \"zorvela-track-v1-multi\", \"identities\": [{\"identityId\": 1, \"track_data\": []}], "
       "\"primaryIdentityId\": 1, \"track_data\": [{\"num\": 7}]}",
       "{'num': 7}\n", true, 0},
      {"document behind a byte-order mark", "\xEF\xBB\xBF{\"track_data\": [{\"ok\": true}]}", "{'ok': True}\n", true,
       0},
      {"empty file", "", "", false, 0},
      {"blank file", " \n\t\n", "", false, 0},
  };
  zt::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir / "t.track";
    // The cases share one file name, so each write must replace the text before it; leftovers
    // would give the empty file rows.
    zt::write_text(path, c.text);
    pa::TrackRows read = pa::load_track_rows(path.string());
    EXPECT_EQ(reprs(read.rows), c.rows);
    EXPECT_EQ(read.document.has_value(), c.document);
    EXPECT_EQ(read.unreadable, c.unreadable);
  }
}

TEST(BodyStateTrackRows, DocumentsWithoutARowListAreRefused) {
  zt::TempDir dir;
  for (const char* text : {"{\"fps\": 30}", "{\"track_data\": null}", "{\"track_data\": {\"num\": 1}}"}) {
    auto path = dir / "t.track";
    zt::write_text(path, text);
    EXPECT_EQ(zt::failure_of([&] { pa::load_track_rows(path.string()); }),
              "JSON track artifact has no track_data list: " + path.string())
        << text;
  }
  // A missing file must fail too, but the wording of that message is left open.
  EXPECT_NE(zt::failure_of([&] { pa::load_track_rows((dir / "missing.track").string()); }), "");
}

TEST(BodyStateTrackRows, RecordsAreLiteralsOnly) {
  // Names, calls and deep nesting never evaluate; plain literals do.
  EXPECT_TRUE(pa::evaluate_record("{'a': [1, (2,), {'b': None}], 'c': -1e-05, 'd': +3}"));
  // Besides names and calls, this refuses two records in one text, a top-level list, and NumPy
  // scalars with a wrong argument: np.float64 takes no name, np.str_ no number.
  for (std::string bad :
       {"{'a': inf}", "{'a': -inf}", "{'a': true}", "{'a': null}", "{'a': __import__('os')}", "{'a': 1} {'b': 2}",
        "[1, 2]", "{'a': np.float64(nan)}", "{'a': np.float64(os.sep)}", "{'a': np.str_(1)}", "{'a': np.load('x')}"})
    EXPECT_FALSE(pa::evaluate_record(bad)) << bad;
  // NumPy scalars, as the trackers write them, read as their values.
  for (std::string numpy : {"{'a': np.float64(1.5)}", "{'a': np.float32(10.0)}", "{'a': np.int64(100)}",
                            "{'a': np.str_('missing')}", "{'a': np.True_}", "{'a': np.bool_(False)}"})
    EXPECT_TRUE(pa::evaluate_record(numpy)) << numpy;
  // The nesting limit lies somewhere between 150 and 300 lists; the exact depth is not fixed here.
  std::string deep = "{'a': " + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_FALSE(pa::evaluate_record(deep));
  std::string fine = "{'a': " + std::string(150, '[') + std::string(150, ']') + "}";
  EXPECT_TRUE(pa::evaluate_record(fine));
}

TEST(BodyStateTrackRows, SplitterCountsBracesOnly) {
  // The inner pair raises the depth to 2, so the first piece ends at the brace after c. The lone
  // quote opens no string, so the next brace counts as a stray close, after which neither {d} nor
  // the unclosed {e gives a piece.
  auto pieces = pa::split_legacy_track_records("  x {a{b}c} ' } {d} {e");
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0], "{a{b}c}");
  EXPECT_TRUE(pa::split_legacy_track_records(" \n ").empty());
}

TEST(BodyStateTrackRows, SerializedRowsMatchPythonAndReadBack) {
  // The floats sit on both sides of the points where Python's repr changes to an exponent: 1e15 is
  // written out and 1e16 is not, 0.0001 stays and 1e-05 does not. The one-element tuple must keep
  // its comma and -0.0 its sign.
  std::vector<Value> rows = {
      Value::dict({{"num", 1}, {"x", 10.5}, {"qc_status", "ok"}}),
      Value::dict({{"num", 2},
                   {"x", Value()},
                   {"big", 1e16},
                   {"whole", 1e15},
                   {"small", 1e-05},
                   {"tiny", 0.0001},
                   {"neg", -0.0},
                   {"flag", false},
                   {"pt", Value::tuple({Value(1)})},
                   {"pts", Value::list({2.5, 3})},
                   {"name", "Fisch \xC3\xBC"},
                   {"nested", Value::dict({{"k", Value::tuple({1, 2})}})}}),
  };
  const std::string expected =
      "\"{'num': 1, 'x': 10.5, 'qc_status': 'ok'}\", \"{'num': 2, 'x': None, 'big': 1e+16, "
      "'whole': 1000000000000000.0, 'small': 1e-05, 'tiny': 0.0001, 'neg': -0.0, 'flag': False, 'pt': (1,), "
      "'pts': [2.5, 3], 'name': 'Fisch \xC3\xBC', 'nested': {'k': (1, 2)}}\",";
  const std::string text = pa::serialize_legacy_rows(rows);
  EXPECT_EQ(text, expected);
  // Python applies repr twice, once for the dict and once for the resulting string, and adds the
  // final comma.
  EXPECT_EQ(zt::python_print(
                "', '.join(repr(repr(r)) for r in [{'num': 1, 'x': 10.5, 'qc_status': 'ok'}, {'num': 2, 'x': None, "
                "'big': 1e16, 'whole': 1e15, 'small': 1e-05, 'tiny': 0.0001, 'neg': -0.0, 'flag': False, 'pt': (1,), "
                "'pts': [2.5, 3], 'name': 'Fisch \\u00fc', 'nested': {'k': (1, 2)}}]) + ','"),
            expected);
  zt::TempDir dir;
  zt::write_text(dir / "t.track", text);
  auto back = pa::load_track_rows((dir / "t.track").string());
  EXPECT_EQ(reprs(back.rows), reprs(rows));
  EXPECT_EQ(back.rows[1].find("pt")->kind(), zorvela::pyrepr::Kind::Tuple);
  EXPECT_EQ(back.rows[1].find("whole")->kind(), zorvela::pyrepr::Kind::Float);
  // No rows give no text at all, not a lone comma.
  EXPECT_EQ(pa::serialize_legacy_rows({}), "");
  // A text with a quote makes the row unreadable on the way back, as the format has it.
  std::string quoted = pa::serialize_legacy_rows({Value::dict({{"n", "it's"}})});
  // The inner repr holds both kinds of quote, so the outer one escapes the single quotes, and
  // those backslashes end up between the braces.
  EXPECT_EQ(quoted, zt::python_print("repr(repr({'n': \"it's\"})) + ','"));
}

TEST(BodyStateTrackRows, ValueHelpersFollowPythonConversions) {
  EXPECT_EQ(pa::finite_float(Value(" 2.5 ")), 2.5);
  EXPECT_EQ(pa::finite_float(Value("1e3")), 1000.0);
  EXPECT_EQ(pa::finite_float(Value("1_0")), 10.0);
  EXPECT_EQ(pa::finite_float(Value(true)), 1.0);
  EXPECT_EQ(pa::finite_float(Value(7)), 7.0);
  // The texts nan and inf do parse, but are not finite, so they take the fallback like None, a
  // list or plain words.
  for (const Value& v : {Value("nan"), Value("inf"), Value("abc"), Value(), Value::list({1}), Value(HUGE_VAL)})
    EXPECT_EQ(pa::finite_float(v, -1.0), -1.0) << repr(v);
  EXPECT_EQ(pa::finite_int(Value(2.9)), 2);
  EXPECT_EQ(pa::finite_int(Value(-2.9)), -2);
  EXPECT_EQ(pa::finite_int(Value("x"), 5), 5);
  // Empty and non-numeric pieces are skipped without ending the list.
  EXPECT_EQ(pa::parse_csv_number_list(Value("1, 2,,x,3")), (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(pa::parse_csv_number_list(Value("")).empty());
  EXPECT_TRUE(pa::parse_csv_number_list(Value::list({1, 2})).empty());
  EXPECT_EQ(pa::normalize_text(Value("  Head-Tail Pose ")), "head_tail_pose");
  // Zero counts as empty, as None does, while true and 2.5 keep their text.
  EXPECT_EQ(pa::normalize_text(Value(0)), "");
  EXPECT_EQ(pa::normalize_text(Value()), "");
  EXPECT_EQ(pa::normalize_text(Value(true)), "true");
  EXPECT_EQ(pa::normalize_text(Value(2.5)), "2.5");
  struct Turn {
    std::optional<double> a, b, want;
  };
  // The result is b minus a, wrapped to -180 up to but not including 180: 350 - 10 = 340 becomes
  // -20, and a half turn is -180. A missing angle gives no result.
  for (const Turn& t : std::vector<Turn>{{10.0, 350.0, -20.0},
                                         {350.0, 10.0, 20.0},
                                         {0.0, 180.0, -180.0},
                                         {0.0, -350.0, 10.0},
                                         {0.0, 350.0, -10.0},
                                         {std::nullopt, 5.0, std::nullopt}})
    EXPECT_EQ(pa::angle_delta_degrees(t.a, t.b), t.want);
  std::string now = pa::utc_now_iso();
  // Only the T after the ten-character date and the UTC offset are fixed, so the seconds may carry
  // any fraction.
  EXPECT_EQ(now.substr(10, 1), "T");
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

// Integers beyond 64 bits convert as float() and int() do: a cast error was
// raised for them, and int() of a large double was cut to 64 bits.
TEST(BodyStateTrackRows, ValueHelpersTakeIntegersOfAnySize) {
  // 10**400 is too large for a double and takes the fallback, -1.0 or None, while 2**64 and -2**70
  // must come through without being cut.
  auto r = zt::run_python(
      "import posture_annotate as p\n"
      "print(p._finite_float(2**64), p._finite_float(10**400, -1.0), p._finite_int(1.5e19), p._finite_int(-2**70),\n"
      "      p._finite_int(10**400, None), p._finite_int(-7.9), p._finite_int(True))\n");
  EXPECT_EQ(r.out, "1.8446744073709552e+19 -1.0 15000000000000000000 -1180591620717411303424 None -7 1\n") << r.err;
}
