// Files the outside tools wrote themselves (read in place from the real-data
// folder) and files written here the way the tools write them, each imported
// and compared point by point with the file's values as PyTables or Python's
// csv module read them, not as our readers do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/text.h"
#include "pose_import_bridge/hdf_parser.h"
#include "pose_import_bridge/pose_import.h"
#include "pose_import_bridge/sleap_parser.h"
#include "testing/real_data.h"
#include "testing/support.h"

namespace zorvela::pose_import_bridge {
namespace {

namespace sfs = std::filesystem;
using json::Value;
using testing::TempDir;

sfs::path outside_dir() { return testing::real_data_dir() / "outside-tools"; }

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would end only the helper and the test would go on without its file.
#define REQUIRE_OUTSIDE_FILE(name)                   \
  if (!sfs::is_regular_file(outside_dir() / (name))) \
  GTEST_SKIP() << "no outside-tool files in " << outside_dir().string() << " (" << (name) << ")"

// The arguments reach the script as sys.argv[1] onwards. All of its standard output must be one
// JSON document, so a script may print only its result. A script that fails throws with its error
// output, which then shows up as the reason the test failed.
Value python_json(const std::string& code, const std::vector<std::string>& args) {
  auto r = testing::run_python(code, args);
  if (r.exit_code != 0) throw std::runtime_error(r.err);
  return json::loads(r.out);
}

// The stored "tracks" array and names of a SLEAP analysis file, NaN as null.
constexpr const char* kReadSleap = R"(
import json, math, sys, warnings
import tables
warnings.simplefilter("ignore")
def finite(v):
    return [finite(x) for x in v] if isinstance(v, list) else (v if math.isfinite(v) else None)
with tables.open_file(sys.argv[1]) as f:
    def names(node):
        if node not in f.root:
            return []
        return [n.decode() if isinstance(n, bytes) else str(n) for n in getattr(f.root, node).read().tolist()]
    tracks = getattr(f.root, "tracks").read()
    print(json.dumps({"shape": list(tracks.shape), "nodes": names("node_names"), "tracks": names("track_names"),
                      "values": finite(tracks.tolist())}))
)";

// SLEAP's analysis export: a (frames, nodes, xy, tracks) matrix written
// transposed, names as byte strings, no axis labels. Animal 1 is not found in
// frames 100-159, animal 0 in 400-429, neither in 700-704, and single nodes
// go missing throughout, so either animal has the most points somewhere.
constexpr const char* kWriteSleap = R"(
import sys
import numpy as np, tables
rng = np.random.default_rng(11)
frames, nodes, animals = 3000, 13, 2
loc = rng.uniform(20, 1000, size=(frames, nodes, 2, animals))
missing = rng.random((frames, nodes, animals)) < 0.15
loc[np.repeat(missing[:, :, None, :], 2, axis=2)] = np.nan
loc[100:160, :, :, 1] = np.nan
loc[400:430, :, :, 0] = np.nan
loc[700:705] = np.nan
loc[900, 3, 0, 0] = np.nan  # x alone
scores = np.where(np.isnan(loc[:, :, 0, :]), np.nan, rng.random((frames, nodes, animals)))
occupancy = (~np.isnan(loc[:, 0, 0, :])).astype(np.uint8).T
names = ["snout", "eye_l", "eye_r", "head", "gill_l", "gill_r", "spine1", "spine2", "fin_l", "fin_r", "spine3",
         "tail_base", "tail_tip"]
z = tables.Filters(complevel=9, complib="zlib")
with tables.open_file(sys.argv[1], "w") as f:
    f.create_carray("/", "tracks", obj=np.transpose(loc), filters=z)
    f.create_carray("/", "point_scores", obj=np.transpose(scores), filters=z)
    f.create_carray("/", "track_occupancy", obj=np.transpose(occupancy), filters=z)
    f.create_array("/", "node_names", obj=np.array([n.encode() for n in names]))
    f.create_array("/", "track_names", obj=np.array([b"track_0", b"track_1"]))
)";

// Every record against the stored values in the tool's layout (tracks, xy,
// nodes, frames): the track with the most finite points is chosen (ties by
// name), every point is that track's, and frames without one give no record.
void expect_sleap_matches(const sfs::path& path, const Value& stored) {
  // Indexing below is v[track][0 for x, 1 for y][node][frame]. A failed ASSERT in this helper
  // leaves only the helper, so the calling test still runs its own checks afterwards.
  const auto& shape = stored["shape"];
  ASSERT_EQ(shape.size(), 4u);
  ASSERT_EQ(shape[1], 2);
  const std::size_t tracks = shape[0], nodes = shape[2], frames = shape[3];
  std::vector<std::string> names;
  for (const auto& n : stored["nodes"]) names.push_back(n.get<std::string>());
  ASSERT_EQ(names.size(), nodes);
  std::vector<std::string> track_names;
  // Stored names count only if there is exactly one per track; otherwise the expected names are
  // numbered from 1, so a lone unnamed track is "track_1". The file written by kWriteSleap numbers
  // its names from 0, so a parser that made up names there would be noticed.
  for (std::size_t t = 0; t < tracks; ++t)
    track_names.push_back(stored["tracks"].size() == tracks ? stored["tracks"][t].get<std::string>()
                                                            : "track_" + std::to_string(t + 1));
  const Value& v = stored["values"];

  auto parsed = _parse_sleap_analysis_hdf(path);
  ASSERT_TRUE(parsed);
  // `next` is the position among the parsed records and moves only on frames that should have one,
  // so a skipped, extra or reordered record puts the comparison out of step. `compared` guards
  // against a pass in which no point was looked at.
  std::size_t next = 0, compared = 0;
  std::set<std::string> chosen_names;
  for (std::size_t f = 0; f < frames; ++f) {
    // `best == tracks` stands for no track chosen yet. That index is never used on track_names,
    // because the tie branch needs a count above zero equal to best_count, and by then a track has
    // been chosen.
    std::size_t best = tracks, best_count = 0;
    for (std::size_t t = 0; t < tracks; ++t) {
      std::size_t count = 0;
      // A point counts only when both coordinates are stored. In the written file, node 3 of
      // animal 0 has y but no x at frame index 900, so it adds nothing to that track's count.
      for (std::size_t n = 0; n < nodes; ++n) count += !v[t][0][n][f].is_null() && !v[t][1][n][f].is_null();
      // Ties go to the smaller name, not the earlier track, and names compare as text: "track_10"
      // would come before "track_2".
      if (count > best_count || (count == best_count && count > 0 && track_names[t] < track_names[best]))
        best = t, best_count = count;
    }
    if (best == tracks) continue;
    ASSERT_LT(next, parsed->frames.size());
    const Value& record = parsed->frames[next++];
    // The number comes from the frame's place in the file, not from the record's place in the
    // list. In the two-animal file frames 700-704 give no record, so frame index 705 is record
    // index 700 and must still say 706.
    ASSERT_EQ(record["frame_num"], static_cast<std::int64_t>(f + 1));
    ASSERT_EQ(record["instance_id"], track_names[best]) << "frame " << f + 1;
    chosen_names.insert(track_names[best]);
    const Value& points = record["points"];
    // The size check together with the lookups below rules out extra points: each expected name
    // must be there, and there is room for no other.
    ASSERT_EQ(points.size(), best_count) << "frame " << f + 1;
    for (std::size_t n = 0; n < nodes; ++n) {
      if (v[best][0][n][f].is_null() || v[best][1][n][f].is_null()) {
        EXPECT_FALSE(points.contains(names[n])) << "frame " << f + 1 << " " << names[n];
        continue;
      }
      ASSERT_TRUE(points.contains(names[n])) << "frame " << f + 1 << " " << names[n];
      // Exact equality is intended. Python prints a double with enough digits to read back as the
      // same double, so the trip through JSON loses nothing and a tolerance would only hide a
      // conversion error.
      EXPECT_EQ(points[names[n]]["x"].get<double>(), v[best][0][n][f].get<double>());
      EXPECT_EQ(points[names[n]]["y"].get<double>(), v[best][1][n][f].get<double>());
      ++compared;
    }
  }
  // Records left over after the last frame would otherwise go unnoticed, since the loop looks only
  // at those it expects.
  EXPECT_EQ(next, parsed->frames.size());
  EXPECT_GT(compared, 0u);
  EXPECT_EQ(parsed->metadata["import_format"], "sleap_analysis_hdf");
  EXPECT_EQ(parsed->metadata["selected_instance_strategy"], "max_points_then_first_track");
  // Only tracks that won at least one frame are listed, in name order, which the std::set
  // supplies. A track that is stored but never chosen must not appear.
  EXPECT_EQ(parsed->metadata["track_ids"], Value(std::vector<std::string>(chosen_names.begin(), chosen_names.end())));
}

TEST(OutsideFiles, SleapThreeFrameAnalysisFile) {
  const char* name = "sleap_small_robot.000_small_robot_3_frame.analysis.h5";
  REQUIRE_OUTSIDE_FILE(name);
  const sfs::path path = outside_dir() / name;
  const Value stored = python_json(kReadSleap, {path.string()});
  // One track, x and y, three nodes and three frames: the last two axes have the same length, so a
  // parser cannot tell nodes from frames by size here.
  ASSERT_EQ(stored["shape"], json::loads("[1, 2, 3, 3]"));
  expect_sleap_matches(path, stored);
  const auto parsed = _parse_sleap_analysis_hdf(path);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frames.size(), 3u);  // the node axis was once taken for the frames
  EXPECT_EQ(parsed->metadata["point_names"], json::loads(R"(["front", "rear", "top"])"));
}

// This test makes its own input, so it has no skip for a missing file; it does need a Python with
// numpy and PyTables. The generator's seed is fixed, so the gaps fall in the same places on every
// run with the same numpy.
TEST(OutsideFiles, SleapTwoAnimalsInTheToolsLayout) {
  TempDir dir;
  const sfs::path path = dir / "fish.000_clip.analysis.h5";
  auto w = testing::run_python(kWriteSleap, {path.string()});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  const Value stored = python_json(kReadSleap, {path.string()});
  // Transposing (3000, 13, 2, 2) reverses the axes to tracks, xy, nodes, frames. Tracks and xy
  // both have length 2, so mixing them up would leave the shape unchanged and only the values
  // compared below would show it.
  ASSERT_EQ(stored["shape"], json::loads("[2, 2, 13, 3000]"));
  expect_sleap_matches(path, stored);
  const auto parsed = _parse_sleap_analysis_hdf(path);
  ASSERT_TRUE(parsed);
  // 3000 frames less the five (700-704) where neither animal is found. Frames 100-159 and 400-429
  // keep their records, because the other animal is still there.
  EXPECT_EQ(parsed->frames.size(), 2995u);
  // Both names must appear: frames 100-159 can only go to track_0 and frames 400-429 only to
  // track_1.
  EXPECT_EQ(parsed->metadata["track_ids"], json::loads(R"(["track_0", "track_1"])"));
  EXPECT_EQ(parsed->metadata["point_names"].size(), 13u);
}

// A DeepLabCut multi-animal table as the tool stores it (pandas to_hdf), from
// the labels CSV the tool wrote plus 27 more frames in which one animal or the
// other is not found (all NaN), or single points are missing.
constexpr const char* kWriteDlcTable = R"(
import sys
import numpy as np, pandas as pd
df = pd.read_csv(sys.argv[1], header=[0, 1, 2, 3], index_col=0)
rng = np.random.default_rng(5)
v = rng.uniform(0, 640, size=(27, df.shape[1]))
animal1 = np.array([c[1] == "Animal1" for c in df.columns])
v[0:6, animal1] = np.nan
v[6:12, ~animal1] = np.nan
v[12:14, :] = np.nan
v[14:20, 0:2] = np.nan    # Animal1 without A
v[20, 3] = np.nan         # Animal1 B without y
extra = pd.DataFrame(v, columns=df.columns, index=["labeled-data/video/img%03d.png" % i for i in range(4, 31)])
pd.concat([df, extra]).to_hdf(sys.argv[2], key="df_with_missing", format="table", mode="w")
)";

// The table's values block and its column labels as PyTables reads them.
constexpr const char* kReadDlcTable = R"(
import json, math, sys
import tables
with tables.open_file(sys.argv[1]) as f:
    table = f.get_node("/df_with_missing/table")
    columns = [list(c) for c in table.attrs.values_block_0_kind]
    rows = [[v if math.isfinite(v) else None for v in row["values_block_0"].tolist()] for row in table.read()]
print(json.dumps({"columns": columns, "rows": rows}))
)";

TEST(OutsideFiles, DeepLabCutMultiAnimalTableWithAnimalsMissing) {
  const char* name = "sleap_madlc_testdata.csv";
  REQUIRE_OUTSIDE_FILE(name);
  TempDir dir;
  const sfs::path path = dir / "videoDLC_resnet50_fishJan1shuffle1_100000_el.h5";
  auto w = testing::run_python(kWriteDlcTable, {(outside_dir() / name).string(), path.string()});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  const Value stored = python_json(kReadDlcTable, {path.string()});
  const Value& columns = stored["columns"];
  const Value& rows = stored["rows"];
  // The script adds 27 rows, img004 to img030, so the tool's CSV supplies the other four.
  ASSERT_EQ(rows.size(), 31u);

  // (animal, body part) -> the columns of x and y, in column order.
  struct Point {
    std::string animal, part;
    std::size_t x = 0, y = 0;
  };
  std::vector<Point> points;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // Label 0 is not needed to tell the columns apart; labels 1 to 3 are animal, body part and
    // coordinate.
    const std::string animal = columns[c][1], part = columns[c][2], coord = columns[c][3];
    // A vector searched in order keeps the points in column order, which a map keyed by name would
    // not.
    auto it = std::find_if(points.begin(), points.end(),
                           [&](const Point& p) { return p.animal == animal && p.part == part; });
    // insert may move the vector's storage, so `it` is taken from its return value. The line below
    // files every label other than "x" as y and so relies on a point having just these two
    // columns.
    if (it == points.end()) it = points.insert(points.end(), Point{animal, part});
    (coord == "x" ? it->x : it->y) = c;
  }

  // Unlike the SLEAP tests, this goes through the general entry point with a tool name, so the
  // choice of parser is under test too; import_format tells which one took the file.
  const PoseParse parsed = _parse_imported_pose_frames(path, "deeplabcut");
  EXPECT_EQ(parsed.metadata["import_format"], "deeplabcut_hdf_multiindex");
  EXPECT_EQ(parsed.metadata["selected_instance_strategy"], "max_points_then_first_individual");
  std::size_t next = 0, with_animal2 = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::map<std::string, std::size_t> found;
    // The += creates an entry even when it adds zero, so an animal without points is in the map
    // with count 0 and is then passed over by the count > 0 test.
    for (const auto& p : points) found[p.animal] += !rows[r][p.x].is_null() && !rows[r][p.y].is_null();
    std::string best;
    for (const auto& [animal, count] : found)  // ascending names: a tie keeps the first
      if (count > 0 && (best.empty() || count > found[best])) best = animal;
    if (best.empty()) continue;
    ASSERT_LT(next, parsed.frames.size());
    const Value& record = parsed.frames[next++];
    // The number is the row's position plus one and is not read from the label: the first added
    // row, img004.png, is at r = 4 and must become frame 5.
    EXPECT_EQ(record["frame_num"], static_cast<std::int64_t>(r + 1));  // the labels are image names
    ASSERT_EQ(record["instance_id"], best) << "row " << r;
    with_animal2 += best == "Animal2";
    ASSERT_EQ(record["points"].size(), found[best]) << "row " << r;
    for (const auto& p : points) {
      if (p.animal != best || rows[r][p.x].is_null() || rows[r][p.y].is_null()) continue;
      // Records key their points by the lowercased body part, so column A of the table is looked
      // up as "a".
      const Value& got = record["points"][text::py_lower(p.part)];
      EXPECT_EQ(got["x"].get<double>(), rows[r][p.x].get<double>()) << "row " << r << " " << p.part;
      EXPECT_EQ(got["y"].get<double>(), rows[r][p.y].get<double>()) << "row " << r << " " << p.part;
    }
  }
  EXPECT_EQ(next, parsed.frames.size());
  EXPECT_EQ(parsed.frames.size(), 28u);  // img002 and two generated frames hold no point
  // In the first six added rows every Animal1 value is NaN, so at least those six must go to
  // Animal2. Without this check a parser that always took Animal1 might be caught only by the row
  // comparison.
  EXPECT_GE(with_animal2, 6u);
  // A point with x but no y, as in added row 20, must be dropped whole and not kept with a NaN in
  // it.
  for (const auto& record : parsed.frames)
    for (const auto& point : record["points"])
      EXPECT_TRUE(std::isfinite(point["x"].get<double>()) && std::isfinite(point["y"].get<double>()));
  EXPECT_EQ(parsed.metadata["instance_ids"], json::loads(R"(["Animal1", "Animal2"])"));
}

// The single-animal labels CSV as Python's csv module reads it.
constexpr const char* kReadCsv = R"(
import csv, json, sys
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    print(json.dumps(list(csv.reader(f))))
)";

TEST(OutsideFiles, DeepLabCutLabelsCsv) {
  const char* name = "sleap_dlc_testdata.csv";
  REQUIRE_OUTSIDE_FILE(name);
  const sfs::path path = outside_dir() / name;
  const Value rows = python_json(kReadCsv, {path.string()});
  // The layout relied on below: rows[1] holds body parts, rows[2] the x and y labels, data starts
  // at rows[3], and column 0 is the row label.
  ASSERT_EQ(rows[1][0], "bodyparts");
  const PoseParse parsed = _parse_imported_pose_frames(path, "deeplabcut");
  EXPECT_EQ(parsed.metadata["import_format"], "deeplabcut_csv_multiheader");
  std::size_t next = 0;
  for (std::size_t r = 3; r < rows.size(); ++r) {
    Value expected = Value::object();
    // Columns are taken in pairs from column 1. The c + 1 bound keeps a short row from being read
    // past its end.
    for (std::size_t c = 1; c + 1 < rows[r].size(); c += 2) {
      ASSERT_EQ(rows[2][c], "x");
      ASSERT_EQ(rows[2][c + 1], "y");
      const std::string x = rows[r][c], y = rows[r][c + 1];
      // An empty cell in either column drops the whole point, and a row left with no points gives
      // no record but still uses up its frame number.
      if (x.empty() || y.empty()) continue;
      // The file has no likelihood column, so the score is expected to be present and null. The
      // whole points object is compared, so a missing score key or an extra point would fail.
      expected[text::py_lower(rows[1][c].get<std::string>())] = {
          {"x", std::stod(x)}, {"y", std::stod(y)}, {"score", nullptr}};
    }
    if (expected.empty()) continue;
    ASSERT_LT(next, parsed.frames.size());
    const Value& record = parsed.frames[next++];
    // The first data row is r = 3 and must be frame 1.
    EXPECT_EQ(record["frame_num"], static_cast<std::int64_t>(r - 2));
    EXPECT_EQ(record["points"], expected) << "row " << r;
  }
  EXPECT_EQ(next, parsed.frames.size());
  EXPECT_EQ(parsed.frames.size(), 3u);
}

// The labels that are accepted as an HDF5 table above are refused as CSV, where they have four
// header rows. The message gives the bare file name without its folder, so the expected text holds
// wherever the real-data folder is.
TEST(OutsideFiles, DeepLabCutMultiAnimalCsvIsRefused) {
  const char* name = "sleap_madlc_testdata.csv";
  REQUIRE_OUTSIDE_FILE(name);
  EXPECT_EQ(
      testing::failure_of<std::runtime_error>([&] { _parse_imported_pose_frames(outside_dir() / name, "deeplabcut"); }),
      "Unsupported pose import format for deeplabcut: sleap_madlc_testdata.csv. Current adapter supports exported "
      "CSV in long-format, wide *_x/*_y columns, keypoint analysis HDF5, markerless pose CSV/HDF5, fish head/tail "
      "CSV, and volumetric 3D prediction .mat/HDF5 outputs.");
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
