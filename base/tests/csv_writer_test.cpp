// The CSV writer: quoting only where a cell needs it, the lone empty cell, line
// ends, and byte-for-byte agreement with Python's csv module on the same rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/csv_writer.h"
#include "base/json.h"
#include "testing/support.h"

namespace csv = zorvela::csv;
namespace zt = zorvela::testing;

namespace {

struct Case {
  const char* name;
  std::vector<std::string> cells;
  std::string crlf;  // the default style
  std::string lf;    // csv::kLf: LF, lone empty cell left bare
};

const std::vector<Case> kCases = {
    {"plain cells", {"frame", "x", "1.5"}, "frame,x,1.5\r\n", "frame,x,1.5\n"},
    {"comma", {"a,b", "c"}, "\"a,b\",c\r\n", "\"a,b\",c\n"},
    {"quote doubled", {"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n", "\"say \"\"hi\"\"\"\n"},
    {"only quotes", {"\"\""}, "\"\"\"\"\"\"\r\n", "\"\"\"\"\"\"\n"},
    {"line feed", {"two\nlines"}, "\"two\nlines\"\r\n", "\"two\nlines\"\n"},
    {"carriage return", {"cr\rhere", "x"}, "\"cr\rhere\",x\r\n", "\"cr\rhere\",x\n"},
    {"crlf inside", {"\r\n"}, "\"\r\n\"\r\n", "\"\r\n\"\n"},
    {"spaces and tabs stay bare", {" a ", "\tb"}, " a ,\tb\r\n", " a ,\tb\n"},
    {"semicolon and apostrophe stay bare", {"a;b", "it's"}, "a;b,it's\r\n", "a;b,it's\n"},
    {"utf-8 stays bare", {"рыба", "魚"}, "рыба,魚\r\n", "рыба,魚\n"},
    {"empty cells between", {"", "x", ""}, ",x,\r\n", ",x,\n"},
    {"two empty cells", {"", ""}, ",\r\n", ",\n"},
    {"lone empty cell", {""}, "\"\"\r\n", "\n"},
    {"no cells", {}, "\r\n", "\n"},
    {"json array", {"[1.0,2.0]", "[1.0]"}, "\"[1.0,2.0]\",[1.0]\r\n", "\"[1.0,2.0]\",[1.0]\n"},
};

TEST(CsvWriter, RowsInBothStyles) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(csv::row(c.cells), c.crlf);
    EXPECT_EQ(csv::row(c.cells, csv::kLf), c.lf);
    std::string appended = "head\n";
    csv::append_row(appended, c.cells);
    EXPECT_EQ(appended, "head\n" + c.crlf);
  }
  EXPECT_EQ(csv::row({"a,b", "c\"", ""}, csv::kBareLf), "a,b,c\",\n");
  EXPECT_EQ(csv::cell("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(csv::cell(""), "");
  // A long cell with quotes spread through it: every one doubled, none lost.
  std::string long_text, quoted = "\"";
  for (int i = 0; i < 3000; ++i) {
    long_text += i % 97 ? "0.125," : "\"q\"";
    quoted += i % 97 ? "0.125," : "\"\"q\"\"";
  }
  EXPECT_EQ(csv::cell(long_text), quoted + "\"");
  std::string out = "x,";
  csv::append_cell(out, "y\"");
  EXPECT_EQ(out, "x,\"y\"\"\"");
}

// The default style is what csv.writer writes; both styles read back to the cells.
TEST(CsvWriter, AgreesWithPythonsCsvModule) {
  zorvela::json::Value rows = zorvela::json::Value::array();
  std::string crlf, lf;
  for (const Case& c : kCases) {
    if (c.cells.empty()) continue;  // csv.writer has no row of no cells to compare with
    zorvela::json::Value r = zorvela::json::Value::array();
    for (const auto& s : c.cells) r.push_back(s);
    rows.push_back(r);
    crlf += csv::row(c.cells);
    if (c.cells.size() != 1 || !c.cells[0].empty()) lf += csv::row(c.cells, csv::kLf);
  }
  zt::TempDir dir;
  zt::write_text(dir / "rows.json", zorvela::json::dumps(rows));
  zt::write_text(dir / "crlf.csv", crlf);
  zt::write_text(dir / "lf.csv", lf);
  const auto r = zt::run_python(R"py(
import csv, io, json, sys
rows = json.load(open(sys.argv[1] + "/rows.json", encoding="utf-8"))
buf = io.StringIO(newline="")
csv.writer(buf, lineterminator="\r\n").writerows(rows)
ours = open(sys.argv[1] + "/crlf.csv", encoding="utf-8", newline="").read()
assert ours == buf.getvalue(), (ours, buf.getvalue())
assert list(csv.reader(io.StringIO(ours, newline=""))) == rows
lone = [r for r in rows if r != [""]]
lf = open(sys.argv[1] + "/lf.csv", encoding="utf-8", newline="").read()
assert list(csv.reader(io.StringIO(lf, newline=""))) == lone
print("ok")
)py",
                                {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
