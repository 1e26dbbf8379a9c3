/*
 * Checks two CSV pose readers by writing small tables to a temporary folder and comparing the
 * frames and metadata they return, often as exact JSON text. One group covers tables with several
 * header rows, the other tables with one row per point. Both pin down how frame numbers are
 * derived, which points count as found, and which inputs give no result as opposed to an error.
 */
#include "pose_import_bridge/csv_parsers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/support.h"

namespace zorvela::pose_import_bridge {
namespace {

using json::Value;
using testing::TempDir;
using testing::write_text;

// Case and padding vary on purpose: " BodyParts ", "X " and "Tail Base" have to be read as if
// written plainly, the last one coming out as "tail_base".
const char* kHeader =
    "scorer,DLC,DLC,DLC,DLC,DLC,DLC\n"
    " BodyParts ,nose,nose,nose,Tail Base,Tail Base,Tail Base\n"
    "coords,X ,y,likelihood,x,y,likelihood\n";

// The file name matters, because the reader goes by the extension: the tests expect "t.tsv" and
// "t.json" to give nothing and "t.CSV" to be read.
std::optional<PoseParse> dlc(TempDir& dir, const std::string& text, const char* name = "t.csv") {
  write_text(dir / name, text);
  return _parse_dlc_multiheader_csv(dir / name);
}

std::vector<std::int64_t> frame_nums(const PoseParse& p) {
  std::vector<std::int64_t> out;
  for (const auto& f : p.frames) out.push_back(f["frame_num"].get<std::int64_t>());
  return out;
}

TEST(DlcCsv, Layouts) {
  TempDir dir;
  EXPECT_FALSE(dlc(dir, kHeader));
  EXPECT_FALSE(dlc(dir, std::string(kHeader) + "\n"));  // passes the layout test, yields no record
  EXPECT_FALSE(dlc(dir, "scorer,a\nindividuals,i1\nbodyparts,nose\ncoords,x\n0,1\n"));
  EXPECT_FALSE(dlc(dir, "scorer\tDLC\nbodyparts\tnose\ncoords\tx\n0\t1\n", "t.tsv"));
  // The same header and row parse under a .csv name, so the extension alone is what turns this one
  // down.
  EXPECT_FALSE(dlc(dir, std::string(kHeader) + "0,1,2,0.9,3,4,0.8\n", "t.json"));
  // The header words may stand past the first column, and a fourth row has to exist even if it is
  // empty; the next check fails for having three rows.
  EXPECT_TRUE(_looks_like_dlc_multiheader({{"s"}, {"x", " BODYPARTS"}, {"COORDS "}, {}}));
  EXPECT_FALSE(_looks_like_dlc_multiheader({{"s"}, {"bodyparts"}, {"coords"}}));
}

TEST(DlcCsv, RecordsFromZeroBasedRows) {
  TempDir dir;
  auto parsed = dlc(dir,
                    std::string(kHeader) +
                        "0,1,2,0.9,3,4,0.8\n"
                        "1,5,6,0.7,,8,0.6\n"
                        "2,nan,10,,11,12,0.5,99\n"
                        "img/0003.png,1,2\n"
                        "4,,,,,,\n"
                        "5,inf,1,0.9,-Infinity,2,0.1\n",
                    "t.CSV");
  ASSERT_TRUE(parsed);
  // Six rows give four frames. The image path has no number and gets 4, its place in the table,
  // while the blank row and the row with infinities leave no point and so no frame.
  EXPECT_EQ(frame_nums(*parsed), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(
      parsed->frames[0].dump(),
      R"({"frame_num":1,"points":{"nose":{"x":1.0,"y":2.0,"score":0.9},"tail_base":{"x":3.0,"y":4.0,"score":0.8}}})");
  EXPECT_FALSE(parsed->frames[1]["points"].contains("tail_base"));  // no x
  // NaN or an infinity is the tool's mark for a point it did not find.
  EXPECT_EQ(parsed->frames[2].dump(), R"({"frame_num":3,"points":{"tail_base":{"x":11.0,"y":12.0,"score":0.5}}})");
  EXPECT_EQ(parsed->frames[3]["points"].size(), 1u);  // a short row keeps its own columns
  EXPECT_EQ(
      parsed->metadata.dump(),
      R"({"import_format":"deeplabcut_csv_multiheader","selected_instance_strategy":"single_row_per_frame","point_names":["nose","tail_base"]})");

  // Labels that count from 1 stand, a repeat included; the right column wins.
  auto ones = dlc(dir, "s,a,a,a\nbodyparts,p,p,p\ncoords,x,y,x\n1,1,2,9\n2,3,4,5\n2,3,4,5\n4,3,4,5\n");
  ASSERT_TRUE(ones);
  EXPECT_EQ(frame_nums(*ones), (std::vector<std::int64_t>{1, 2, 2, 4}));
  // A column counting from 0 is read plus one throughout, so a gap stays a gap.
  auto gap = dlc(dir, "s,a,a\nbodyparts,p,p\ncoords,x,y\n0,1,1\n1,1,1\n3,1,1\n4,1,1\n");
  ASSERT_TRUE(gap);
  EXPECT_EQ(frame_nums(*gap), (std::vector<std::int64_t>{1, 2, 4, 5}));
  // The x columns of the first row hold 1 and 9, and the later one is kept.
  EXPECT_EQ(ones->frames[0]["points"]["p"]["x"], 9.0);
  auto z = dlc(dir, "s,a,a,a\nbodyparts,p,p,p\ncoords,x,y,z\n0,1,2,3\n");
  ASSERT_TRUE(z);
  // This layout yields x, y and score; a z column is read past.
  EXPECT_FALSE(z->frames[0]["points"]["p"].contains("z"));
}

TEST(DlcCsv, InvalidUtf8DeepInTheFileIsAnError) {
  TempDir dir;
  std::string text = kHeader;
  // The many good rows put the bad byte far from the start, so a reader that checks just the
  // beginning of the file would miss it. Both readers must throw, although the table does not have
  // the long layout.
  for (int i = 0; i < 500; ++i) text += std::to_string(i) + ",1,2,0.9,3,4,0.8\n";
  text += "500,\xff,2,0.9,3,4,0.8\n";
  write_text(dir / "t.csv", text);
  EXPECT_THROW(_parse_dlc_multiheader_csv(dir / "t.csv"), std::runtime_error);
  EXPECT_THROW(_parse_long_format_csv(dir / "t.csv"), std::runtime_error);
}

TEST(LongCsv, FramesInstancesAndNames) {
  TempDir dir;
  // The frames are out of order here and come back ascending as 8, 9, 10 and 11. The byte order
  // mark, the padding and the capitals in the header must not hide the columns, and the last row,
  // which names no point, adds nothing.
  write_text(dir / "l.csv",
             "\xEF\xBB\xBF Frame ,Track,Node,X,Y,Likelihood\n"
             "10,b,nose,1,2,0.9\n"
             "10,b,tail,3,4,\n"
             "10,a,nose,5,6,0.5\n"
             "9,10,nose,1,1,1\n"
             "9,9,nose,2,2,1\n"
             "\n"
             "9, 10 ,nose,7,7,1\n"
             "11,a,fin,nan,1,1\n"
             ",,head,1,1,1\n"
             "11,a,gill,2,inf,1\n"
             "11,b,fin,4,4,1\n"
             "11,,,1,1,1\n");
  auto parsed = _parse_long_format_csv(dir / "l.csv");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->frames.size(), 4u);
  // The row without a frame falls back to its position among all data rows (7) + 1.
  EXPECT_EQ(parsed->frames[0].dump(),
            R"({"frame_num":8,"points":{"head":{"x":1.0,"y":1.0,"z":null,"score":1.0}},"instance_id":"default"})");
  EXPECT_EQ(parsed->frames[1]["frame_num"], 9);
  EXPECT_EQ(parsed->frames[1]["instance_id"], "10");         // equal counts: "10" sorts before "9"
  EXPECT_EQ(parsed->frames[1]["points"]["nose"]["x"], 7.0);  // " 10 " is instance "10"; the later row wins
  EXPECT_EQ(parsed->frames[2]["frame_num"], 10);
  // Instance b has two points in frame 10 and a has one, so the count decides before the name
  // does.
  EXPECT_EQ(parsed->frames[2]["instance_id"], "b");
  EXPECT_TRUE(parsed->frames[2]["points"]["tail"]["score"].is_null());
  EXPECT_EQ(parsed->frames[3]["frame_num"], 11);
  // a's points are not there (NaN, infinity), so b is the only candidate.
  EXPECT_EQ(parsed->frames[3]["instance_id"], "b");
  EXPECT_EQ(parsed->frames[3]["points"].dump(), R"({"fin":{"x":4.0,"y":4.0,"z":null,"score":1.0}})");
  // "gill" is missing from the names because its one row has an infinite y.
  EXPECT_EQ(
      parsed->metadata.dump(),
      R"({"import_format":"long_format_csv","selected_instance_strategy":"max_points_then_first_track","point_names":["fin","head","nose","tail"]})");
}

TEST(LongCsv, ZeroBasedFramesAndAbsentTables) {
  TempDir dir;
  write_text(dir / "z.csv", "frame,bodypart,x,y,z\n0,p,1,2,3\n0,q,1,2,\n1,p,4,5,6\n");
  auto parsed = _parse_long_format_csv(dir / "z.csv");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->frames.size(), 2u);
  // Numbering from 0 moves the whole column up by one, so frames 0 and 1 become 1 and 2.
  EXPECT_EQ(parsed->frames[0]["frame_num"], 1);
  EXPECT_EQ(parsed->frames[0]["points"].size(), 2u);  // both frame-0 rows stay together
  EXPECT_TRUE(parsed->frames[0]["points"]["q"]["z"].is_null());
  EXPECT_EQ(parsed->frames[1]["frame_num"], 2);

  // In turn: an empty file, a blank line before the header, no y column, no data rows, and rows
  // that lack a name or an x. These are answered with no result, not an exception.
  const char* absent[] = {"", "\nframe,node,x,y\n1,p,1,1\n", "frame,node,x\n1,p,1\n", "frame,node,x,y\n",
                          "frame,node,x,y\n1,,1,1\n1,p,,1\n"};
  for (const char* text : absent) {
    write_text(dir / "a.csv", text);
    EXPECT_FALSE(_parse_long_format_csv(dir / "a.csv")) << text;
  }
  write_text(dir / "a.tsv", "frame\tnode\tx\ty\n1\tp\t1\t1\n");
  EXPECT_FALSE(_parse_long_format_csv(dir / "a.tsv"));
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
