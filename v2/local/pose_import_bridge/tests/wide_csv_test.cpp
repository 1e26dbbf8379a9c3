/*
 * Writes small files into a temporary directory and checks what the wide-column pose parser makes
 * of them, where each point has its own x and y columns. The tests go from record shape and
 * declined files through frame numbering and column naming to the dispatcher, which chooses a
 * parser or reports an unsupported format. The last checks cover the fallback frame rate.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pose_import_bridge/csv_parsers.h"
#include "pose_import_bridge/pose_import.h"
#include "testing/support.h"

namespace zorvela::pose_import_bridge {
namespace {

using json::Value;
using testing::TempDir;
using testing::write_text;

// The file name is a parameter because the extension matters: POSE.CSV is parsed, while good CSV
// text in pose.json is declined. Declining gives an empty optional, not an exception.
std::optional<PoseParse> wide(TempDir& dir, const std::string& text, const char* name = "t.csv") {
  write_text(dir / name, text);
  return _parse_wide_suffix_csv(dir / name);
}

std::vector<std::int64_t> frame_nums(const PoseParse& p) {
  std::vector<std::int64_t> out;
  for (const auto& f : p.frames) out.push_back(f["frame_num"].get<std::int64_t>());
  return out;
}

TEST(WideCsv, RecordsAndSummary) {
  TempDir dir;
  // The byte-order mark must not stick to the first header, or the label 10 would be lost. It is a
  // separate literal because the f of frame is a hex digit and would be read as part of the last
  // escape.
  auto parsed = wide(dir,
                     "\xEF\xBB\xBF"
                     "frame,nose_x,nose_y,tail_x,tail_y,tail_likelihood,fin_z,fin_score\n10,1,2,3,4,0.9,5,6\n",
                     "POSE.CSV");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frames.dump(), R"([{"frame_num":10,"points":{"nose":{"x":1.0,"y":2.0,"z":null,"score":null},)"
                                   R"("tail":{"x":3.0,"y":4.0,"z":null,"score":0.9}}}])");
  // fin has only z and score columns, so no frame carries it, yet its columns still put it in
  // point_names.
  EXPECT_EQ(parsed->metadata.dump(),
            R"({"import_format":"wide_suffix_csv","selected_instance_strategy":"single_row_per_frame",)"
            R"("point_names":["fin","nose","tail"]})");
  EXPECT_FALSE(wide(dir, "frame,nose_x,nose_y\n1,1,2\n", "pose.json"));
  EXPECT_FALSE(wide(dir, "\n1,2\n"));
  EXPECT_FALSE(wide(dir, "frame,x,likelihood,_x\n1,2,3,4\n"));
  EXPECT_FALSE(wide(dir, "frame\tnose_x\tnose_y\n1\t2\t3\n", "t.tsv"));
  // The header is usable but neither row has both x and y, so the result is empty instead of a
  // parse with no frames.
  EXPECT_FALSE(wide(dir, "nose_x,nose_y\n,\nabc,1\n"));
}

// Halves round to the even number, 12.5 to 12 and 13.5 to 14. A blank line takes no row position.
// In the sixth case -3 sits in row 5 and the empty label in row 6, which gives 5 and 6. Index
// supplies the number only when there is no frame column.
TEST(WideCsv, FrameNumbers) {
  TempDir dir;
  struct Case {
    std::string text;
    std::vector<std::int64_t> frames;
  } cases[] = {
      {"nose_x,nose_y\n1,1\n\n2,2\n3,3\n", {1, 2, 3}},
      // A label of 0 or less falls back to its row position; every other label
      // stands, so a gap or a repeat never shifts the later rows.
      {"frame,nose_x,nose_y\n0,1,1\n1,1,1\n2,1,1\n", {1, 1, 2}},
      {"frame,nose_x,nose_y\n1,1,1\n2,1,1\n2,1,1\n4,1,1\n", {1, 2, 2, 4}},
      {"frame,nose_x,nose_y\n0,1,1\n1,1,1\n3,1,1\n4,1,1\n", {1, 1, 3, 4}},
      {"frame,nose_x,nose_y\n12.5,1,1\n13.5,1,1\n", {12, 14}},
      {"frame,nose_x,nose_y\n1,1,1\n2,1,1\n3,1,1\n4,1,1\n-3,1,1\n,1,1\n", {1, 2, 3, 4, 5, 6}},
      {"frame,nose_x,nose_y\n4,1,1\n4,1,1\n", {4, 4}},
      {"frame,nose_x,nose_y\n1,,1\n2,x,1\n3,1,1\n", {3}},
      {"Index,frame,nose_x,nose_y\n9,1,1,1\n", {1}},
      {"Index,nose_x,nose_y\n9,1,1\n", {9}},
  };
  for (const auto& c : cases) {
    auto parsed = wide(dir, c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(frame_nums(*parsed), c.frames) << c.text;
  }
  // A nan or infinite label throws and does not fall back to the row position, unlike a nan
  // coordinate, which is kept.
  EXPECT_THROW(wide(dir, "frame,nose_x,nose_y\nnan,1,1\n"), std::invalid_argument);
  EXPECT_THROW(wide(dir, "frame,nose_x,nose_y\ninf,1,1\n"), std::invalid_argument);
}

TEST(WideCsv, ColumnNames) {
  TempDir dir;
  auto parsed =
      wide(dir, "Nose_X,nose.y,nose.x,left fin.x,left fin.y,only_y\n1,2,3,4,5,6\n,,,,,\n7,nan,8,,,\n9,-inf,8,1,2,11\n");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->frames.size(), 3u);
  // Nose_X and nose.x name the same value, and the later column's 3 is kept over the 1.
  EXPECT_EQ(parsed->frames[0]["points"]["nose"]["x"], 3.0);
  EXPECT_EQ(parsed->frames[0]["points"]["left fin"]["y"], 5.0);
  // A nan or an infinite cell is a number: the point stays with it.
  const Value& third = parsed->frames[1];
  // The row of bare commas gives no frame but still takes position 2, so this one is 3.
  EXPECT_EQ(third["frame_num"], 3);
  ASSERT_EQ(third["points"].size(), 1u);
  EXPECT_EQ(third["points"]["nose"]["x"], 8.0);
  EXPECT_TRUE(std::isnan(third["points"]["nose"]["y"].get<double>()));
  const Value& fourth = parsed->frames[2];
  EXPECT_EQ(fourth["frame_num"], 4);
  EXPECT_EQ(fourth["points"]["nose"]["y"].get<double>(), -INFINITY);
  EXPECT_EQ(fourth["points"]["left fin"]["x"], 1.0);
  EXPECT_EQ(parsed->metadata["point_names"].dump(), R"(["left fin","nose","only"])");
  EXPECT_EQ(wide(dir, "frame,nose_x,nose_y\n1,1\n"), std::nullopt);  // short row: y absent
}

TEST(PoseDispatch, ParserOrderAndRefusals) {
  TempDir dir;
  // This header fits both the long and the wide layout, so the result depends on the long format
  // being tried first.
  write_text(dir / "long.csv", "frame,node,x,y,nose_x,nose_y\n1,nose,1,2,3,4\n");
  EXPECT_EQ(_parse_imported_pose_frames(dir / "long.csv", "deeplabcut").metadata["import_format"], "long_format_csv");
  write_text(dir / "wide.CSV", "frame,nose_x,nose_y\n1,3,4\n");
  EXPECT_EQ(_parse_imported_pose_frames(dir / "wide.CSV", "DeepLabCut").metadata["import_format"], "wide_suffix_csv");
  write_text(dir / "pose.h5", "not hdf5");
  write_text(dir / "pose.mat", "garbage");
  const std::string tail =
      ". Current adapter supports exported CSV in long-format, wide *_x/*_y columns, keypoint analysis HDF5, "
      "markerless pose CSV/HDF5, fish head/tail CSV, and volumetric 3D prediction .mat/HDF5 outputs.";
  const std::pair<const char*, const char*> refused[] = {
      {"pose.h5", "deeplabcut"}, {"pose.h5", "apt"}, {"pose.mat", "anipose"}};
  for (const auto& [name, tool] : refused) {
    try {
      _parse_imported_pose_frames(dir / name, tool);
      FAIL() << name;
    } catch (const std::runtime_error& e) {
      // The message names the file without its directory and repeats the tool as the caller wrote
      // it.
      EXPECT_EQ(e.what(), "Unsupported pose import format for " + std::string(tool) + ": " + name + tail);
    }
  }
  // The byte ff never occurs in UTF-8; it fails the whole file even though the first row is good.
  write_text(dir / "bad.csv", "frame,nose_x,nose_y\n1,1,1\n2,\xff,1\n");
  EXPECT_THROW(_parse_imported_pose_frames(dir / "bad.csv", "apt"), std::runtime_error);
  EXPECT_EQ(_probe_video_fps(dir / "missing.mp4"), FALLBACK_FPS);
  EXPECT_EQ(_probe_video_fps(dir / "pose.h5"), 30.0);
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
