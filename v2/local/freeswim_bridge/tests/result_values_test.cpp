/*
 * Checks two things: how loosely shaped result values are reduced to points, numbers and lists,
 * and how track rows are written as quoted Python-like text. Most tests build values in C++ with L
 * and A, or parse them from JSON, and compare with literal results. Written rows are also read
 * back, by the dict-literal parser and by the track index, since both must recover what was
 * written. The last three tests run a Python script against the built module, to cover NumPy
 * input, object identity and values that JSON cannot hold.
 */
#include "freeswim_bridge/result_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/track_reader.h"
#include "common/pyrepr.h"
#include "testing/support.h"

namespace zorvela::freeswim_bridge {
namespace {

using RV = ResultValue;

// Numbers, bools and strings convert to ResultValue on their own, so nested calls read like Python
// lists: L({L({1, 2})}) is [[1, 2]].
RV L(std::vector<RV> items) { return RV::list(std::move(items)); }
// A NumPy array of the given nested lists.
RV A(RV listed, std::size_t size) { return RV::array(std::move(listed), size); }

TEST(ResultValues, UnwrapAndFrameSeries) {
  // Three one-item layers come off and the bare 5 is left, not a list holding it.
  EXPECT_EQ(_unwrap_singleton_layers(L({L({L({5})})})).number(), 5.0);
  // Unwrapping stops at the first layer with more than one item, so [[1, 2]] gives [1, 2].
  EXPECT_EQ(_unwrap_singleton_layers(L({L({1, 2})})).items().size(), 2u);
  // An empty list also stops it, as there is no single item to go down to.
  EXPECT_TRUE(_unwrap_singleton_layers(L({L({})})).items().empty());

  // The second argument counts all elements, 2 x 3 = 6, not rows.
  auto two_by_three = A(L({L({1, 2, 3}), L({4, 5, 6})}), 6);
  auto series = _get_frame_series(two_by_three);
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[1].items().size(), 3u);
  // The one-item list around the array is removed, but the array's own single row is not: the
  // series is one entry of three numbers, not three entries.
  auto one_by_three = _get_frame_series(L({A(L({L({1, 2, 3})}), 3)}));
  ASSERT_EQ(one_by_three.size(), 1u);
  EXPECT_EQ(one_by_three[0].items().size(), 3u);
  // A tuple counts as a series just as a list does; a number, text or None gives an empty series
  // and no error.
  EXPECT_EQ(_get_frame_series(RV::tuple({1, 2})).size(), 2u);
  EXPECT_TRUE(_get_frame_series(RV(3)).empty());
  EXPECT_TRUE(_get_frame_series(RV("text")).empty());
  EXPECT_TRUE(_get_frame_series(RV()).empty());
  EXPECT_TRUE(_get_frame_series(RV::array_scalar(RV(7))).empty());  // tolist() of a scalar is no list
}

TEST(ResultValues, Coercions) {
  auto xy = [](const RV& v) { return _coerce_xy(v); };
  // A mapping is read by its x and y keys, and the integer 3 comes out as 3.0.
  EXPECT_EQ(xy(RV::mapping({{"x", 3}, {"y", 4.5}})), std::make_pair(3.0, 4.5));
  // One unusable coordinate drops the whole pair; numeric text is not parsed.
  EXPECT_FALSE(xy(RV::mapping({{"x", "3"}, {"y", 4}})));
  // The outer layer is unwrapped and the first two items are taken, so the 9 is ignored.
  EXPECT_EQ(xy(L({L({3, 4, 9})})), std::make_pair(3.0, 4.0));
  EXPECT_FALSE(xy(L({3})));
  EXPECT_EQ(xy(L({true, 2})), std::make_pair(1.0, 2.0));
  auto nan_pair = xy(L({std::nan(""), 1}));
  // NaN counts as a number here, so a returned pair is not proof of finite coordinates. The
  // assertion must stop the test before the pair is read.
  ASSERT_TRUE(nan_pair);
  EXPECT_TRUE(std::isnan(nan_pair->first));
  // The list [1, 2] would be a pair, yet the same numbers in an array are not.
  EXPECT_FALSE(xy(A(L({1, 2}), 2)));

  EXPECT_EQ(_coerce_float(L({L({2})})), 2.0);
  EXPECT_EQ(_coerce_float(RV::array_scalar(RV(7))), 7.0);
  // An array of one element gives its number whatever its nesting; those with three or no
  // elements, just below, have no single number to give.
  EXPECT_EQ(_coerce_float(A(L({L({7.5})}), 1)), 7.5);
  EXPECT_FALSE(_coerce_float(A(L({1, 2, 3}), 3)));
  EXPECT_FALSE(_coerce_float(A(L({}), 0)));
  EXPECT_FALSE(_coerce_float(RV("2.5")));
  EXPECT_FALSE(_coerce_float(RV()));
  EXPECT_EQ(_coerce_float(RV(true)), 1.0);

  // Unusable items are skipped and the rest keep their order. The nested [1] is skipped too: items
  // are not unwrapped here, although _coerce_float would take such a value by itself.
  EXPECT_EQ(_coerce_float_list(L({1, "t", RV(), 2.5, L({1})})), (std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(_coerce_float_list(L({L({1, 2})})), (std::vector<double>{1.0, 2.0}));
  // Unwrapping comes first and turns [3] into the bare number 3, which is not a list, so the
  // result is empty and not {3.0}.
  EXPECT_TRUE(_coerce_float_list(L({3})).empty());
  EXPECT_TRUE(_coerce_float_list(A(L({1, 2}), 2)).empty());
  EXPECT_TRUE(_coerce_float_list(RV(4)).empty());
}

TEST(LegacyRows, ValueTexts) {
  // Text is put in single quotes even when it holds one, with inner single quotes and backslashes
  // escaped; repr() would switch to double quotes. Lists and dicts are first written as Python
  // text and then quoted as a string. That is why a null is nan on its own but None inside a dict.
  struct Case {
    json::Value in;
    const char* out;
  } cases[] = {
      {"it's", R"('it\'s')"},
      {"C:\\data\\v.mp4", R"('C:\\data\\v.mp4')"},
      {"say \"hi\" ü", R"('say "hi" ü')"},
      {"a\nb\tc\rd", "'a\\nb\tc\\rd'"},
      {"bell\x07 esc\x1b del\x7f \x01", "'bell\x07 esc\x1b del\x7f \x01'"},
      {nullptr, "nan"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {1.0, "1.0"},
      {0.00001, "1e-05"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {7, "7"},
      {true, "True"},
      {json::loads(R"([1, "a"])"), R"('[1, \'a\']')"},
      {json::loads(R"({"k": null})"), R"('{\'k\': None}')"},
  };
  // The input's JSON is the failure message, since a bare mismatch would not tell which case it
  // came from.
  for (const auto& c : cases) EXPECT_EQ(_python_legacy_repr(c.in), c.out) << c.in.dump();
}

TEST(LegacyRows, SerializedTextAndReadBack) {
  auto rows = json::loads(R"([{"num": 1, "time": 0.04, "tracked": true, "detection": null,
                               "source_tracker": "zebrazoom_head_tail"}, {"num": 2}])");
  // Each row becomes a dict text in double quotes, and rows are joined by a comma and a space. The
  // second row shows that absent keys are left out and not filled with nan.
  EXPECT_EQ(_serialize_legacy_track_rows(rows),
            "\"{'num': 1, 'time': 0.04, 'tracked': True, 'detection': nan, 'source_tracker': 'zebrazoom_head_tail'}\", "
            "\"{'num': 2}\"");
  // No rows give an empty text without brackets, while one empty row still gives a record.
  EXPECT_EQ(_serialize_legacy_track_rows(json::Value::array()), "");
  EXPECT_EQ(_serialize_legacy_track_rows(json::loads("[{}]")), "\"{}\"");
  EXPECT_EQ(_serialize_legacy_track_rows(json::loads(R"([{"it's": 1}])")), "\"{'it's': 1}\"");
  // One row that is not a mapping fails the whole call, even after a good row.
  EXPECT_THROW(_serialize_legacy_track_rows(json::loads(R"([{"a": 1}, 2])")), std::invalid_argument);

  // Each record between its double quotes is a Python dict literal that our reader takes back whole.
  const char* texts[] = {"quote ' and \" both", "{braces}, [and] 'x': 1", "back\\slash\\", "two\nlines\r\n\ttab",
                         "ünï"};
  for (const char* t : texts) {
    json::Value row = json::Value::object();
    row["num"] = 3;
    row["label"] = t;
    const std::string record = _serialize_legacy_track_rows(json::Value::array({row}));
    // Both quotes are asserted because the slice below cuts them off by position. The label may
    // hold double quotes of its own, so searching for them would not do.
    ASSERT_EQ(record.front(), '"');
    ASSERT_EQ(record.back(), '"');
    EXPECT_EQ(record.find('\n'), std::string::npos);
    // Drops the first and last character: the four characters "{}" with their quotes become the
    // two of {}.
    auto back = pyrepr::parse(record.substr(1, record.size() - 2));
    ASSERT_TRUE(back.is_dict());
    EXPECT_EQ(back.find("label")->as_str(), t);
    EXPECT_EQ(back.find("num")->as_int(), 3);
  }
}

// The track index reads a legacy track by lines: a line break written raw
// would lose its row and every row after it, so it keeps its escape, as does a
// carriage return; a tab and other control characters are written as they are.
TEST(LegacyRows, TextsWithLineBreaksAndTabsKeepEveryRowInTheIndex) {
  const char* texts[] = {"two\nlines", "cr\rlf\r\n", "tab\there", "plain"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    json::Value rows = json::Value::array();
    for (int num = 0; num < 3; ++num) rows.push_back({{"num", num}, {"x", 10.0 + num}, {"y", 5.5}});
    // The label sits on the middle row, so a raw line break would show up as the loss of rows 1
    // and 2.
    rows[1]["label"] = t;
    const std::string text = _serialize_legacy_track_rows(rows);
    EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos) << text;

    testing::TempDir dir;
    testing::write_text(dir / "t.track", text);
    const auto indexed = track_reader::Track::open(dir / "t.track").rows(0, 3);
    // Asserted because the loop below indexes three entries.
    ASSERT_EQ(indexed.size(), 3u);
    for (int num = 0; num < 3; ++num) {
      EXPECT_TRUE(indexed[num].placed);
      EXPECT_EQ(indexed[num].x, 10.0 + num);
    }
  }
  // The same rows with the character written raw: a line break leaves only
  // the first row, a carriage return or tab keeps every row.
  const struct {
    const char* label;
    // Rows the index is expected to find out of the three written.
    std::size_t kept;
  } raw[] = {{"two\nlines", 1}, {"cr\rhere", 3}, {"tab\there", 3}};
  for (const auto& r : raw) {
    SCOPED_TRACE(r.label);
    testing::TempDir dir;
    // Put together by hand, since the serializer would escape the line break and the carriage
    // return.
    testing::write_text(dir / "raw.track",
                        "\"{'num': 0, 'x': 10.0, 'y': 5.5}\", \"{'num': 1, 'x': 11.0, 'y': 5.5, 'label': '" +
                            std::string(r.label) + "'}\", \"{'num': 2, 'x': 12.0, 'y': 5.5}\"");
    EXPECT_EQ(track_reader::Track::open(dir / "raw.track").rows(0, 3).size(), r.kept);
  }
}

// The coercions as the module offers them: the unwrapping and the frame series
// give back the caller's own objects, NumPy arrays are read by tolist()/item().
TEST(ResultValues, CoercionsOnTheModule) {
  // In Python a missing pair is (None, None) and a missing number is None. The "is" checks matter
  // as much as the values: inner and held must come back as the same objects, while the series
  // itself is a new list.
  const auto r = zorvela::testing::run_python(R"(
import numpy as np
import freeswim_bridge as f
inner = [1, 2]
print(f._unwrap_singleton_layers([[[5]]]), f._unwrap_singleton_layers([inner]) is inner, f._unwrap_singleton_layers([[]]))
held = np.ones((1, 3))
print(f._get_frame_series(np.zeros((2, 3))), f._get_frame_series([held]), f._get_frame_series((1, 2)),
      f._get_frame_series(3), f._get_frame_series("ab"), f._get_frame_series(None), f._get_frame_series(np.array(4)))
series = [held, 2]
print(f._get_frame_series(series)[0] is held, f._get_frame_series(series) is not series)
print(f._coerce_xy({"x": 3, "y": 4.5}), f._coerce_xy({"x": "3", "y": 4}), f._coerce_xy([[3, 4, 9]]), f._coerce_xy([3]),
      f._coerce_xy([True, 2]), f._coerce_xy(np.array([1, 2])))
print(f._coerce_float([[2]]), f._coerce_float(np.int64(7)), f._coerce_float(np.array([1, 2, 3])), f._coerce_float("2.5"),
      f._coerce_float(None), f._coerce_float(True))
print(f._coerce_float_list([1, "a", None, [2], True, 2.5]), f._coerce_float_list(np.array([1, 2])))
)",
                                              {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "5 True []\n"
            "[[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]] [[1.0, 1.0, 1.0]] [1, 2] [] [] [] []\n"
            "True True\n"
            "(3.0, 4.5) (None, None) (3.0, 4.0) (None, None) (1.0, 2.0) (None, None)\n"
            "2.0 7.0 None None None 1.0\n"
            "[1.0, 1.0, 2.5] []\n");
}

// A value no reading takes (a set, bytes, an object of a tool's own type) is
// written by its own text, quoted, in a value and in a row.
TEST(LegacyRows, OtherObjectsAreWrittenByTheirText) {
  // Mark defines only __str__, so the output shows that str() is used; its repr() would contain a
  // memory address.
  const auto r = zorvela::testing::run_python(R"(
import freeswim_bridge as f
class Mark:
    def __str__(self):
        return "it's"
print(f._python_legacy_repr({1}), f._python_legacy_repr(b"a"), f._python_legacy_repr(Mark()))
print(f._serialize_legacy_track_rows([{"num": 1, "mark": Mark()}]))
)",
                                              {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The text of the bytes value is b'a', whose own quotes are then escaped inside the outer pair.
  EXPECT_EQ(r.out, "'{1}' 'b\\'a\\'' 'it\\'s'\n\"{'num': 1, 'mark': 'it\\'s'}\"\n");
}

// Ints past 64 bits keep all their digits, alone and nested, as repr() writes them.
TEST(LegacyRows, IntsPast64BitsAreWrittenWithAllTheirDigits) {
  const auto r = zorvela::testing::run_python(R"(
import freeswim_bridge as f
big = 10 ** 30
print(f._python_legacy_repr(big), f._python_legacy_repr(-big), f._python_legacy_repr([big, 1]))
print(f._serialize_legacy_track_rows([{"num": big, "time": 0.5}]))
)",
                                              {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One followed by thirty zeros, far above the 64-bit limit of about 9.2e18; passing through a
  // double would print 1e+30.
  const std::string big = "1000000000000000000000000000000";
  // A bare integer has no quotes, but the list holding it is written as quoted text.
  EXPECT_EQ(r.out, big + " -" + big + " '[" + big + ", 1]'\n\"{'num': " + big + ", 'time': 0.5}\"\n");
}

}  // namespace
}  // namespace zorvela::freeswim_bridge
