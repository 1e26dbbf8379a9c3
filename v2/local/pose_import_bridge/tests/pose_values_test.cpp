/*
 * Fixes how single cells and column headers of a pose table are read: point names, numbers, frame
 * numbers and the split of a header into point and coordinate. Cells are JSON values, so text,
 * numbers, booleans and null go through the same functions. An empty optional means the input is
 * not usable, while std::invalid_argument means the frame label cannot be turned into a frame at
 * all.
 */
#include "pose_import_bridge/pose_values.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pose_import_bridge/csv_parsers.h"

namespace zorvela::pose_import_bridge {
namespace {

using json::Value;

TEST(PoseValues, PointNamesAndFloats) {
  // Outer blanks go, letters are lowercased and inner spaces become underscores; a hyphen or an
  // inner tab stays. A number is not turned into a name.
  EXPECT_EQ(_normalize_point_name("  Tail Base "), "tail_base");
  EXPECT_EQ(_normalize_point_name("Left-Fin"), "left-fin");
  EXPECT_EQ(_normalize_point_name("a\tB"), "a\tb");
  EXPECT_EQ(_normalize_point_name("ÜBER Kopf"), "über_kopf");
  EXPECT_FALSE(_normalize_point_name("  "));
  EXPECT_FALSE(_normalize_point_name(nullptr));
  EXPECT_FALSE(_normalize_point_name(3));

  EXPECT_EQ(_coerce_float(" 3.5 "), 3.5);
  EXPECT_EQ(_coerce_float("1e3"), 1000.0);
  // NaN is a value here, not a failure, and needs isnan because it never equals itself.
  EXPECT_TRUE(std::isnan(*_coerce_float("NaN")));
  EXPECT_EQ(_coerce_float("-inf"), -INFINITY);
  EXPECT_EQ(_coerce_float("1_000"), 1000.0);
  // Any script's decimal digits read as float() reads them.
  EXPECT_EQ(_coerce_float("\u0661\u0660"), 10.0);           // Arabic-Indic 10
  EXPECT_EQ(_coerce_float("\uFF11\uFF12.\uFF15"), 12.5);    // full-width 12.5
  EXPECT_EQ(_coerce_float("\u0663.\u0665e\u0662"), 350.0);  // 3.5e2
  EXPECT_EQ(_coerce_float("\U0001D7CF\u0966_0"), 100.0);    // mathematical 1, Devanagari 0, underscore, 0
  EXPECT_FALSE(_coerce_float("\u00B2"));                    // a superscript two is no decimal digit
  EXPECT_FALSE(_coerce_float("12px"));
  EXPECT_FALSE(_coerce_float("1,5"));
  EXPECT_FALSE(_coerce_float(" "));
  EXPECT_EQ(_coerce_float(true), 1.0);
  EXPECT_EQ(_coerce_float(7), 7.0);
  EXPECT_FALSE(_coerce_float(json::loads("[1]")));
}

TEST(PoseValues, FrameNumbers) {
  struct Case {
    Value value;
    // `fallback` is the row's position from 0, used plus one when the label is missing, unreadable
    // or not above zero. The sign is tested before rounding, so 0.4 gives 0 and not 10. Halves
    // round to even: 2.5 gives 2, 3.5 gives 4. The zero-based reading adds one when the rounded
    // label equals the position: 4 at position 4 becomes 5, while 5 stays 5.
    std::int64_t fallback, frame, zero_based;
  } cases[] = {
      {"7", 3, 7, 7}, {nullptr, 3, 4, 4}, {" ", 3, 4, 4},     {0, 3, 4, 4},        {-2, 3, 4, 4}, {"word", 0, 1, 1},
      {2.5, 0, 2, 2}, {3.5, 0, 4, 4},     {0.4, 9, 0, 0},     {"12.0", 5, 12, 12}, {0, 0, 1, 1},  {4, 4, 4, 5},
      {4.4, 4, 4, 5}, {5, 4, 5, 5},       {nullptr, 4, 5, 5}, {9, 2, 9, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_coerce_frame_number(c.value, c.fallback), c.frame) << c.value.dump() << " " << c.fallback;
    EXPECT_EQ(_coerce_zero_based_index_frame_number(c.value, c.fallback), c.zero_based) << c.value.dump();
  }
  EXPECT_THROW(_coerce_frame_number("nan", 0), std::invalid_argument);
  EXPECT_THROW(_coerce_frame_number("inf", 0), std::invalid_argument);
  EXPECT_EQ(_coerce_frame_number("-inf", 0), 1);
  // The two functions differ here: minus infinity falls back to the row's position above but
  // throws in the zero-based one, though both accept -1e20.
  EXPECT_THROW(_coerce_zero_based_index_frame_number("-inf", 0), std::invalid_argument);
  // Labels past 64 bits: a positive one fails the parse instead of turning
  // into a negative frame; a negative one takes the row's position.
  EXPECT_THROW(_coerce_frame_number(1e20, 0), std::invalid_argument);
  EXPECT_THROW(_coerce_frame_number("9223372036854775808", 0), std::invalid_argument);
  // The largest double below 2^63, which is 2^63 - 1024, must still convert exactly.
  EXPECT_EQ(_coerce_frame_number(9.2233720368547748e18, 0), 9223372036854774784);
  EXPECT_EQ(_coerce_frame_number(-1e20, 2), 3);
  EXPECT_EQ(_coerce_zero_based_index_frame_number(-1e20, 2), 3);
  EXPECT_THROW(_coerce_zero_based_index_frame_number("1e20", 2), std::invalid_argument);
}

TEST(PoseValues, HeaderKeys) {
  EXPECT_EQ(_find_header_key({"Frame ", "frame_idx"}, FRAME_COLUMN_CANDIDATES), "Frame ");
  // The order of the candidates decides, not that of the columns. The header comes back as spelled
  // in the file, so it can be used to look up the cell.
  EXPECT_EQ(_find_header_key({"index", "frame"}, FRAME_COLUMN_CANDIDATES), "frame");
  EXPECT_EQ(_find_header_key({" X ", "x"}, {"x"}), "x");
  EXPECT_FALSE(_find_header_key({}, FRAME_COLUMN_CANDIDATES));
  EXPECT_FALSE(_find_header_key({"frames"}, FRAME_COLUMN_CANDIDATES));
}

TEST(PoseValues, WideHeaders) {
  using P = std::optional<std::pair<std::string, std::string>>;
  // Likelihood and confidence both become "score". A space may separate x but not likelihood.
  // Inner spaces of the point name are kept, so "Left Eye_x" gives "left eye", and a header with
  // no name before the coordinate is refused.
  struct Case {
    const char* header;
    P answer;
  } cases[] = {
      {"nose_x", P({"nose", "x"})},
      {"Nose.X", P({"nose", "x"})},
      {"nose x", P({"nose", "x"})},
      {"  tail_base_Y  ", P({"tail_base", "y"})},
      {"head_likelihood", P({"head", "score"})},
      {"head.confidence", P({"head", "score"})},
      {"Left Eye_x", P({"left eye", "x"})},
      {"nose__x", P({"nose", "x"})},
      {"nose._x", P({"nose", "x"})},
      {"fin_z", P({"fin", "z"})},
      {"fin.score", P({"fin", "score"})},
      {"head likelihood", std::nullopt},
      {"head_probability", std::nullopt},
      {"head_visible", std::nullopt},
      {"x", std::nullopt},
      {"_x", std::nullopt},
      {"frame", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_split_wide_header(c.header), c.answer) << c.header;
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
