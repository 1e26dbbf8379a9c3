/*
 * Checks CSV parsing against the rows Python's csv module gives, then lookup by column name and
 * the error for invalid UTF-8. Text goes through Reader or DictReader, which fill the caller's Row
 * until next returns false; read_rows takes a file instead.
 */
#include "common/csv.h"

#include <gtest/gtest.h>

#include "testing/support.h"

namespace zorvela::csv {
namespace {

std::vector<Row> all(std::string_view text) {
  Reader r(text);
  std::vector<Row> rows;
  // One Row serves the whole loop, so next has to replace its old fields, and push_back stores a
  // copy.
  for (Row row; r.next(row);) rows.push_back(row);
  return rows;
}

TEST(Csv, RowsAsPythonsReaderGivesThem) {
  struct Case {
    const char* text;
    std::vector<Row> rows;
  } cases[] = {
      {"a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\r\nc\rd", {{"a", "b"}, {"c"}, {"d"}}},
      {"\xEF\xBB\xBF"
       "a,b",
       {{"a", "b"}}},
      {"a,\n\n,\n", {{"a", ""}, {}, {"", ""}}},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
      {"\"two\nlines\",\"cr\r\nlf\"\n", {{"two\nlines", "cr\r\nlf"}}},
      {" a , b \n", {{" a ", " b "}}},
      {"a\"b,\"c\"d\n", {{"a\"b", "cd"}}},
      {"\"open", {{"open"}}},
      {"a\tb\n", {{"a\tb"}}},
      {"\"\"\n", {{""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(all(c.text), c.rows) << c.text;
}

TEST(Csv, DictRowsAndBadUtf8) {
  const std::string text = "frame,x,x\n1,2,3\n\n4\n5,6,7,8\n";
  DictReader d(text);
  EXPECT_EQ(d.fieldnames(), (Row{"frame", "x", "x"}));
  Row row;
  ASSERT_TRUE(d.next(row));
  EXPECT_EQ(d.cell(row, "x"), "3");  // a repeated name reads the later column
  ASSERT_TRUE(d.next(row));          // the empty line is skipped
  EXPECT_EQ(d.cell(row, "frame"), "4");
  EXPECT_FALSE(d.cell(row, "x"));
  ASSERT_TRUE(d.next(row));
  EXPECT_EQ(d.cell(row, "x"), "7");
  EXPECT_FALSE(d.cell(row, "nope"));
  EXPECT_FALSE(d.next(row));

  testing::TempDir dir;
  // The 5000 letters, the newline and "1," take positions 0 to 5002, so the bad byte is at 5003,
  // counted from the start of the file. 0xC3 needs a continuation byte, which 0x28 is not.
  std::string big(5000, 'a');
  big += "\n1,\xC3\x28\n";
  testing::write_text(dir / "bad.csv", big);
  try {
    read_rows(dir / "bad.csv");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("can't decode byte 0xc3 in position 5003"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace zorvela::csv
