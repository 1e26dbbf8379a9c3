// The identity readers on files written the way the tools write them.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "identity_import_bridge/identity_import.h"
#include "testing/support.h"

namespace zorvela::identity_import_bridge {
namespace {

namespace sfs = std::filesystem;

// Checks the identity readers, the choice of a primary identity, the track building and the search
// for a tool's result file. The first tests let a Python script or write_text fill a temporary
// folder, then call the C++ functions on those files directly. The later ones run the Python
// modules in an interpreter and compare what the script prints, because they test Python-side
// behaviour such as exception types, object identity and import order. Expected values are exact
// text, so row order, key order and number formatting count as part of the result. The temporary
// folders belong to single tests, so a file written in one test is not there for another.
void python(const std::string& code, const sfs::path& dir) {
  // The folder is passed as an argument and not pasted into the code; the prelude binds it to d,
  // which is why the scripts can write to f"{d}/name" without importing anything themselves.
  auto r = testing::run_python("import os, pickle, sys, numpy as np\nd = sys.argv[1]\n" + code, {dir.string()});
  // ASSERT needs a function that returns void, and it leaves this helper alone: the calling test
  // goes on to its next statement.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Condenses a parse into one line that can be compared as text: row count, frame of the last row,
// compact metadata, then the ids in order of first appearance. It reads the last row, so a parse
// that is present must hold at least one row; a reader that finds nothing usable has to answer
// with no parse, which reads "none".
std::string summary(const std::optional<IdentityParse>& p) {
  if (!p) return "none";
  // Ids are stored and looked up with their trailing comma. Without it "identity_1" would count as
  // seen as soon as "identity_10" was in the list.
  std::string ids;
  for (const auto& r : p->rows)
    if (ids.find(r.identity_id + ",") == std::string::npos) ids += r.identity_id + ",";
  return std::to_string(p->rows.size()) + " rows, last frame " + std::to_string(p->rows.back().frame_num) + ", " +
         json::dumps(p->metadata, json::compact()) + ", " + ids;
}

// Tests which array shapes and types count as trajectories and how the axes are told apart. Shapes
// run over both axis orders, over a coordinate axis at the front, and over sizes where frames and
// identities are close in number.
TEST(IdentityNumpy, TrajectoryShapes) {
  testing::TempDir dir;
  // The shape files are filled with arange, so a cell's value is its own row-major index and a
  // wrong axis order shows up as a wrong number. The gaps file has one NaN and one infinity in
  // different identities, which lets the test tell a dropped cell from a kept one. In without_gaps
  // the "trajectories" entry is None, so the reader has to move on to "positions".
  python(R"(
for shape in [(1000, 5, 2), (5, 1000, 2), (10, 15, 2), (10, 21, 2), (2, 1000, 5), (1000, 2, 3), (1000, 1, 2),
              (1000, 5, 4)]:
    np.save(f"{d}/s{'x'.join(map(str, shape))}.npy", np.arange(np.prod(shape), dtype=float).reshape(shape))
np.save(f"{d}/flags.npy", np.ones((10, 3, 2), bool))
np.save(f"{d}/text.npy", np.full((10, 3, 2), "a"))
a = np.ones((4, 2, 2)); a[1, 0, 0] = np.nan; a[2, 1, 1] = np.inf
np.save(f"{d}/gaps.npy", a)
np.save(f"{d}/nan.npy", np.full((4, 2, 2), np.nan))
np.save(f"{d}/ints.npy", np.ones((4, 2, 2), np.int32))
np.save(f"{d}/without_gaps.npy", {"trajectories": None, "positions": np.ones((3, 2, 2)), "fps": 25}, allow_pickle=True)
np.save(f"{d}/other_keys.npy", {"id": np.ones((3, 2, 2))}, allow_pickle=True)
np.savez(f"{d}/members.npz", flat=np.ones((4, 2)), cube=np.ones((6, 2, 2)))
np.savez(f"{d}/flat.npz", a=np.ones(4), b=np.ones((4, 2)))
raw = open(f"{d}/s1000x5x2.npy", "rb").read()
open(f"{d}/truncated.npy", "wb").write(raw[:200])
class Call:
    def __reduce__(self):
        return (os.system, ("touch " + d + "/ran",))
np.save(f"{d}/evil.npy", np.array([Call()], dtype=object), allow_pickle=True)
import zipfile
with zipfile.ZipFile(f"{d}/notes.npz", "w") as z:
    z.writestr("readme.txt", "hello")
)",
         dir.path());
  // Pairs a file with its whole summary. 10x15x2 stays frames first, giving 10 frames of 15
  // identities, while 10x21x2 is read swapped as 21 frames of 10, so the switch lies between those
  // sizes. 2x1000x5 has its coordinates on the first axis. One identity, four coordinates,
  // booleans, text and an array of NaN alone give "none". The gaps file keeps 7 of its 4 * 2 = 8
  // cells, and members.npz passes over its flat array and uses the cube: 6 * 2 = 12 rows.
  struct Case {
    const char* file;
    const char* expected;
  } cases[] = {
      {"s1000x5x2.npy",
       R"(5000 rows, last frame 1000, {"import_format":"numpy_trajectories","frame_count":1000,"identity_count":5}, identity_1,identity_2,identity_3,identity_4,identity_5,)"},
      {"s5x1000x2.npy",
       R"(5000 rows, last frame 1000, {"import_format":"numpy_trajectories","frame_count":1000,"identity_count":5}, identity_1,identity_2,identity_3,identity_4,identity_5,)"},
      {"s10x15x2.npy",
       R"(150 rows, last frame 10, {"import_format":"numpy_trajectories","frame_count":10,"identity_count":15}, identity_1,identity_2,identity_3,identity_4,identity_5,identity_6,identity_7,identity_8,identity_9,identity_10,identity_11,identity_12,identity_13,identity_14,identity_15,)"},
      {"s10x21x2.npy",
       R"(210 rows, last frame 21, {"import_format":"numpy_trajectories","frame_count":21,"identity_count":10}, identity_1,identity_2,identity_3,identity_4,identity_5,identity_6,identity_7,identity_8,identity_9,identity_10,)"},
      {"s2x1000x5.npy",
       R"(5000 rows, last frame 1000, {"import_format":"numpy_trajectories","frame_count":1000,"identity_count":5}, identity_1,identity_2,identity_3,identity_4,identity_5,)"},
      {"s1000x2x3.npy",
       R"(2000 rows, last frame 1000, {"import_format":"numpy_trajectories","frame_count":1000,"identity_count":2}, identity_1,identity_2,)"},
      {"s1000x1x2.npy", "none"},
      {"s1000x5x4.npy", "none"},
      {"flags.npy", "none"},
      {"text.npy", "none"},
      {"gaps.npy",
       R"(7 rows, last frame 4, {"import_format":"numpy_trajectories","frame_count":4,"identity_count":2}, identity_1,identity_2,)"},
      {"nan.npy", "none"},
      {"ints.npy",
       R"(8 rows, last frame 4, {"import_format":"numpy_trajectories","frame_count":4,"identity_count":2}, identity_1,identity_2,)"},
      {"without_gaps.npy",
       R"(6 rows, last frame 3, {"import_format":"numpy_trajectories","frame_count":3,"identity_count":2}, identity_1,identity_2,)"},
      {"other_keys.npy", "none"},
      {"members.npz",
       R"(12 rows, last frame 6, {"import_format":"numpy_trajectories","frame_count":6,"identity_count":2}, identity_1,identity_2,)"},
  };
  // The check is not fatal, so a mismatch in one file still lets the following files be compared,
  // and the file name in the message tells them apart.
  for (const auto& c : cases) EXPECT_EQ(summary(_parse_identity_numpy(dir / c.file)), c.expected) << c.file;
  // Cells: the second identity of frame 1 is (row-major) 2.0, 3.0; infinity passes.
  const auto rows = _parse_identity_numpy(dir / "s1000x5x2.npy")->rows;
  // Rows run through the identities of one frame before the next frame starts, so row 1 is cell
  // [0, 1], whose x has the index 0 * 10 + 1 * 2 + 0 = 2.
  EXPECT_EQ(rows[1].x, 2.0);
  EXPECT_EQ(rows[1].y, 3.0);
  // The NaN removed the first identity of frame 2, which moves later rows up by one: rows 0 and 1
  // are frame 1, row 2 is what is left of frame 2, rows 3 and 4 are frame 3. The infinity at [2,
  // 1, 1] is therefore the y of row 4.
  EXPECT_TRUE(std::isinf(_parse_identity_numpy(dir / "gaps.npy")->rows[4].y));
  // The swapped layout reads [i, f] as frame f of identity i.
  EXPECT_EQ(_parse_identity_numpy(dir / "s5x1000x2.npy")->rows[1].x, 2000.0);

  // An archive without a fitting array is an error that names the file, whereas an .npy file with
  // an unfitting array gave "none" above. Here both members have fewer than three axes.
  EXPECT_EQ(testing::failure_of([&] { _parse_identity_numpy(dir / "flat.npz"); }),
            "No trajectory-like array found in flat.npz.");
  // An archive that holds no array member at all ends in the same message.
  EXPECT_EQ(testing::failure_of([&] { _parse_identity_numpy(dir / "notes.npz"); }),
            "No trajectory-like array found in notes.npz.");
  // The truncated file keeps 200 bytes, while its shape needs 1000 * 5 * 2 * 8 = 80000 bytes of
  // data. The other file holds a pickled object whose rebuilding would call a shell command.
  for (const char* bad : {"truncated.npy", "evil.npy"})
    EXPECT_THROW(_parse_identity_numpy(dir / bad), std::runtime_error) << bad;
  // The pickled call would have created this file. Its absence shows that the reader refused the
  // content before carrying out the call, not afterwards.
  EXPECT_FALSE(sfs::exists(dir / "ran"));
  // No file of this name was written, and the suffix is not a NumPy one; the answer is "none", not
  // an exception.
  EXPECT_EQ(summary(_parse_identity_numpy(dir / "s1000x5x2.csv")), "none");
}

// Tests the reader for one-fish archives, the folder reader built on such files, and the id taken
// from a file name. Unlike the trajectory reader, the one-fish reader answers "none" for a damaged
// archive.
TEST(IdentityNumpy, TrexFilesAndFolders) {
  testing::TempDir dir;
  // The first archive has members of different lengths: 100 positions, 90 frames, 50 scores. It
  // also holds two candidates for x, the exact one filled with zeros, so picking the wrong one is
  // visible in the values. The folders put files at the top and in a subfolder to show when the
  // subfolder is read.
  python(R"(
xs = np.arange(100, dtype=float)
np.savez(f"{d}/trial3_fish12.npz", **{"x": xs * 0, "X#centroid": xs, "Y#wcentroid": xs + 1,
         "frame": np.arange(90, dtype=float) + 10, "score": np.full(50, 0.5)})
np.savez(f"{d}/case_fish1.npz", **{" x ": np.ones(3), "Y": np.ones(3)})
for kind in ("int32", "float32", "float64"):
    np.savez(f"{d}/{kind}_fish2.npz", X=np.ones(3), Y=np.ones(3), frame=np.array([10, 11, 13], dtype=kind))
    np.savez(f"{d}/{kind}_fish7.npz", X=np.ones(4), Y=np.ones(4), frame=np.array([0, 1, 2, 4], dtype=kind))
np.savez(f"{d}/noy_fish3.npz", X=np.ones(3))
np.savez(f"{d}/empty_fish4.npz", X=np.ones(0), Y=np.ones(0))
np.savez(f"{d}/flat_fish5.npz", X=np.ones((3, 2)), Y=np.ones((3, 2)))
os.makedirs(f"{d}/folder/sub")
np.savez(f"{d}/folder/b_fish0.npz", X=np.ones(2), Y=np.ones(2))
np.savez(f"{d}/folder/a_fish1.npz", X=np.ones(3), Y=np.ones(3))
np.savez(f"{d}/folder/c_fish2.npz", X=np.ones(0), Y=np.ones(0))
np.savez(f"{d}/folder/sub/z_fish9.npz", X=np.ones(5), Y=np.ones(5))
os.makedirs(f"{d}/deep/sub")
np.savez(f"{d}/deep/sub/z_fish9.npz", X=np.ones(5), Y=np.ones(5))
open(f"{d}/broken_fish6.npz", "wb").write(b"PK\x03\x04 broken")
)",
         dir.path());
  const auto trex = _parse_trex_npz_file(dir / "trial3_fish12.npz");
  ASSERT_TRUE(trex);
  // The shortest of x, y and frame sets the row count, here the 90 frame numbers. The score member
  // is shorter still but does not cut rows.
  ASSERT_EQ(trex->rows.size(), 90u);
  EXPECT_EQ(trex->rows[0].identity_id, "fish_12");
  // Stored numbers win over positions: the frame member starts at 10, so the first row is frame
  // 10.
  EXPECT_EQ(trex->rows[0].frame_num, 10);
  EXPECT_EQ(trex->rows[5].x, 5.0);  // "X#centroid" beats the exact "x" of a later candidate
  // The y member is x plus one, so 6.0 in row 5 confirms that both values come from the same
  // index.
  EXPECT_EQ(trex->rows[5].y, 6.0);
  EXPECT_EQ(trex->rows[49].score, 0.5);
  // Rows beyond the end of the 50 scores carry no score, as opposed to a zero or the last value
  // repeated.
  EXPECT_FALSE(trex->rows[50].score);
  EXPECT_EQ(json::dumps(trex->metadata["import_format"]), "\"trex_npz_individual\"");
  // The member names " x " and "Y" are matched without regard to spaces and case. There is no
  // frame member, so rows are numbered from 1 and three points end at frame 3. The cut at 20
  // characters keeps exactly "3 rows, last frame 3" and drops the metadata.
  EXPECT_EQ(summary(_parse_trex_npz_file(dir / "case_fish1.npz")).substr(0, 20), "3 rows, last frame 3");
  // Stored frame numbers of every numeric type survive, gaps included.
  for (const char* kind : {"int32", "float32", "float64"}) {
    // These frames are 10, 11, 13. Numbering by position would give 3 for the third row, and
    // closing the gap would give 12.
    const auto p = _parse_trex_npz_file(dir / (std::string(kind) + "_fish2.npz"));
    ASSERT_TRUE(p) << kind;
    EXPECT_EQ(p->rows[2].frame_num, 13) << kind;
    // A member counting from 0 reads every frame plus one: frame 0 does not fall onto frame 1.
    const auto zero = _parse_trex_npz_file(dir / (std::string(kind) + "_fish7.npz"));
    ASSERT_TRUE(zero) << kind;
    std::vector<std::int64_t> frames;
    for (const auto& r : zero->rows) frames.push_back(r.frame_num);
    // The stored 0, 1, 2, 4 become 1, 2, 3, 5: the whole file shifts by one, so the gap before the
    // last frame keeps its width.
    EXPECT_EQ(frames, (std::vector<std::int64_t>{1, 2, 3, 5})) << kind;
  }
  // In order: no y member, members of length zero, two-dimensional members, bytes that merely
  // start like a zip archive, and a file that does not exist.
  for (const char* none :
       {"noy_fish3.npz", "empty_fish4.npz", "flat_fish5.npz", "broken_fish6.npz", "missing_fish.npz"})
    EXPECT_EQ(summary(_parse_trex_npz_file(dir / none)), "none") << none;

  // The top level gives 3 rows from a_fish1 and 2 from b_fish0. The file with empty members adds
  // nothing, and the 5 rows in the subfolder are left out because the top level has files of its
  // own; reading them too would give 10.
  const auto folder = _parse_trex_directory(dir / "folder");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->rows.size(), 5u);
  // Files are read in name order, so a_fish1 comes first although b_fish0 was written earlier and
  // has the lower number.
  EXPECT_EQ(folder->rows[0].identity_id, "fish_1");
  // Files that gave no rows are not listed as sources, so c_fish2.npz is missing here.
  EXPECT_EQ(folder->metadata["source_files"].size(), 2u);
  EXPECT_EQ(folder->metadata["source_files"][0], (dir / "folder" / "a_fish1.npz").string());
  // With no archive at the top level the reader goes down into subfolders.
  EXPECT_EQ(_parse_trex_directory(dir / "deep")->rows.size(), 5u);
  // A path to a single archive is declined even though the file itself is readable by the one-fish
  // reader.
  EXPECT_EQ(summary(_parse_trex_directory(dir / "folder" / "a_fish1.npz")), "none");

  // The part after "fish" becomes the id, whatever the case of the word and even inside another
  // word, as in "selfish2". A bare "fish", a name that ends in "fish", and names without the word
  // keep their whole stem. An empty path still yields an id, "fish_1".
  struct Label {
    const char* file;
    const char* id;
  } labels[] = {{"trial3_fish12.npz", "fish_12"},
                {"Zoza-02.npz", "Zoza-02"},
                {"video_FISH_A.npz", "fish_A"},
                {"selfish2.npz", "fish_2"},
                {"fish.npz", "fish"},
                {"a_fish_b_fish.npz", "a_fish_b_fish"},
                {"tracks.npz", "tracks"},
                {"", "fish_1"}};
  for (const auto& l : labels) EXPECT_EQ(_identity_id_from_trex_path(l.file), l.id) << l.file;
}

// Tests the two text readers side by side: column and key aliases, rows that are skipped, frame
// numbering, and which faults give an empty answer and which throw.
TEST(IdentityText, CsvAndJsonRows) {
  testing::TempDir dir;
  auto write = [&](const char* name, const std::string& text) { testing::write_text(dir / name, text); };
  // One file with many irregularities: an upper-case suffix, a byte order mark, padded header
  // names, a blank line, a row of bare commas and a row without a track. The last two must not
  // become rows, which leaves 2 of them.
  write("headers.CSV",
        "\xEF\xBB\xBF Frame ,Track,id, X ,Y,visible\n1,a,z,1.5,2,1\n\n2, b ,z,3,4,True\n,,,,\n3,,z,1,1,1\n");
  write("zero.csv", "frame,identity,x,y\n0,a,1,1\n1,a,2,2\n12.5,a,3,3\n13.5,a,4,4\n");
  write("frames.csv", "frame,id,x,y\n12.5,a,0,0\n13.5,a,0,0\n0.4,a,0,0\n-3,a,0,0\nabc,a,0,0\n7.0,a,inf,nan\n");
  write("noframe.csv", "id,x,y\na,1,1\n");
  write("nanframe.csv", "frame,id,x,y\nnan,a,1,1\n");
  write("huge.csv", "frame,id,x,y\n1e30,a,1,1\n");
  write("bad.csv", "frame,id,x,y\n1,a,1,1\n2,\xff,1,1\n");
  // The entries are chosen one by one. The number 5 is no object; an empty identity falls through
  // to track; a numeric identity and one of two spaces give no row, the latter even though a track
  // is present. The last entry uses other aliases and has its y as text. That leaves a, b and d.
  write(
      "rows.json",
      R"([5, {"identity": "a", "x": 0, "y": 2}, {"identity": "", "track": "b", "x": 0, "coord_x": 7, "y": 1, "score": 0},)"
      R"( {"identity": 3, "x": 1, "y": 1}, {"identity": "  ", "track": "c", "x": 1, "y": 1},)"
      R"( {"id": "d", "centroid_x": 0, "y": "12.5", "frame": 0, "confidence": 0.25}])");
  write("bom.json", "\xEF\xBB\xBF[{\"id\": \"a\", \"x\": 1, \"y\": 1}]");
  write("object.json", R"({"id": "a", "x": 1, "y": 1})");

  const auto csv = _parse_identity_csv(dir / "headers.CSV");
  ASSERT_TRUE(csv);
  ASSERT_EQ(csv->rows.size(), 2u);
  EXPECT_EQ(csv->rows[1].identity_id, "b");  // track beats id
  EXPECT_EQ(csv->rows[1].frame_num, 2);
  // The score comes from the "visible" column. The text "True" in the next row is no number, so
  // that row has no score.
  EXPECT_EQ(csv->rows[0].score, 1.0);
  EXPECT_FALSE(csv->rows[1].score);
  // A file counting from 0 reads every frame plus one.
  const auto zero = _parse_identity_csv(dir / "zero.csv");
  EXPECT_EQ(zero->rows[0].frame_num, 1);
  EXPECT_EQ(zero->rows[1].frame_num, 2);
  // Rounded first, then counted from 1: 12.5 is frame 12 of the file, 13.5 frame 14.
  EXPECT_EQ(zero->rows[2].frame_num, 13);
  EXPECT_EQ(zero->rows[3].frame_num, 15);
  std::vector<std::int64_t> frames;
  const auto frame_rows = _parse_identity_csv(dir / "frames.csv");
  for (const auto& r : frame_rows->rows) frames.push_back(r.frame_num);
  // Halves round to the even number, 12.5 to 12 and 13.5 to 14, and 0.4 rounds to 0 without
  // shifting the file. The negative frame and the text "abc" fall back to their positions, 4 and
  // 5, and 7.0 reads as 7.
  EXPECT_EQ(frames, (std::vector<std::int64_t>{12, 14, 0, 4, 5, 7}));
  // A table row keeps NaN and infinite coordinates, unlike the NumPy trajectory reader, which
  // drops a cell with NaN.
  EXPECT_TRUE(std::isnan(_parse_identity_csv(dir / "frames.csv")->rows[5].y));
  // A missing frame column and a file of another kind give no parse. The throws below are for
  // tables that match the layout but hold a frame or a byte that cannot be used.
  EXPECT_FALSE(_parse_identity_csv(dir / "noframe.csv"));
  EXPECT_FALSE(_parse_identity_csv(dir / "rows.json"));
  // NaN and 1e30 parse as numbers but have no 64-bit integer value, so they do not fall back to
  // the position as "abc" does. They throw invalid_argument, which a handler for runtime_error
  // does not catch.
  EXPECT_THROW(_parse_identity_csv(dir / "nanframe.csv"), std::invalid_argument);
  EXPECT_THROW(_parse_identity_csv(dir / "huge.csv"), std::invalid_argument);
  EXPECT_THROW(_parse_identity_csv(dir / "bad.csv"), std::runtime_error);

  const auto js = _parse_identity_json(dir / "rows.json");
  ASSERT_TRUE(js);
  ASSERT_EQ(js->rows.size(), 3u);
  EXPECT_EQ(js->rows[0].identity_id, "a");
  EXPECT_EQ(js->rows[0].x, 0.0);  // an x of exactly 0 is kept
  EXPECT_EQ(js->rows[1].identity_id, "b");
  // An x of 0 counts as given, so coord_x with its 7 is not consulted. A score of 0, in contrast,
  // reads as no score.
  EXPECT_EQ(js->rows[1].x, 0.0);
  EXPECT_FALSE(js->rows[1].score);
  EXPECT_EQ(js->rows[2].y, 12.5);
  // The frame 0 makes the file count from 0; the others take their position.
  EXPECT_EQ(js->rows[0].frame_num, 2);
  // This entry has the stored frame 0, which becomes 0 + 1 = 1.
  EXPECT_EQ(js->rows[2].frame_num, 1);
  EXPECT_EQ(js->rows[2].score, 0.25);
  // The JSON reader answers with no parse for a byte order mark, for a single object in place of a
  // list and for a missing file.
  EXPECT_FALSE(_parse_identity_json(dir / "bom.json"));
  EXPECT_FALSE(_parse_identity_json(dir / "object.json"));
  EXPECT_FALSE(_parse_identity_json(dir / "missing.json"));
  // What the JSON reader merely declines becomes an error once the file goes through this
  // function.
  EXPECT_THROW(_parse_identity_rows(dir / "object.json"), std::runtime_error);
}

// Follows one set of rows from the choice of the primary identity to the finished document. Both
// ids have four rows, fish10 has frame 2 twice, and the input is out of frame order, so
// tie-breaking, sorting and stability are tested together.
TEST(IdentityRows, PrimaryIdentityAndTrackRows) {
  std::vector<IdentityRow> rows = {{3, "fish2", 1.23456, 2, 0.87},    {1, "fish10", 0, 0, std::nullopt},
                                   {2, "fish10", 0, 0, 1.0},          {1, "fish2", 0, 0, std::nullopt},
                                   {31, "fish10", 2.675, 0, 0.125},   {0, "fish2", 0, 0, std::nullopt},
                                   {31, "fish2", 0, 0, std::nullopt}, {2, "fish10", 9, 9, std::nullopt}};
  const auto p = _select_primary_identity(rows);
  EXPECT_EQ(p.identity_id, "fish10");  // a tie goes to the id that sorts first as text
  // The counts keep the order in which the ids first appear in the input, fish2 before fish10,
  // although the tie goes the other way.
  EXPECT_EQ(p.counts, (IdentityCounts{{"fish2", 4}, {"fish10", 4}}));
  EXPECT_EQ(p.rows.size(), 4u);
  EXPECT_THROW(_select_primary_identity({}), std::runtime_error);

  const auto track = _build_identity_track_rows(p.rows, "trex", "trex_npz_directory", 30.0, "fish10", p.counts);
  ASSERT_EQ(track.size(), 4u);
  // The first row has no score, so accuracy is an empty string and not a number. Time counts from
  // frame 1, which is therefore 0.0. The estimate of 2 is the number of ids in the counts, not the
  // rows of this track.
  EXPECT_EQ(json::dumps(track[0], json::compact()),
            R"({"num":1,"time":0.0,"x":0.0,"y":0.0,"x_zone":0,"y_zone":0,"z_score":0,"area":0,"poza":"identity_track",)"
            R"("accuracy":"","detection":"trex","tail_points_x":"","tail_points_y":"","coord_x":0.0,"coord_y":0.0,)"
            R"("identity_id":"fish10","identity_source_tool":"trex","identity_track_rank":1,"identity_track_length":4,)"
            R"("identity_track_count_estimate":2,"identity_import_format":"trex_npz_directory"})");
  // Scores are written as text with four decimals.
  EXPECT_EQ(track[1]["accuracy"], "1.0000");
  EXPECT_EQ(track[2]["x"], 9.0);  // the same frame twice: input order, consecutive ranks
  EXPECT_EQ(track[2]["identity_track_rank"], 3);
  // Frame 31 at 30 frames a second gives (31 - 1) / 30 = 1.0.
  EXPECT_EQ(track[3]["time"], 1.0);
  EXPECT_EQ(track[3]["x"], 2.675);
  EXPECT_EQ(track[3]["accuracy"], "0.1250");

  const auto art =
      _build_multi_identity_artifact("projA", "clip1", "trex", "trex_npz_directory", 30.0, "fish10", rows, p.counts);
  // Joins the keys in document order, so a reordered key fails here even if its value is right.
  std::string keys;
  for (auto it = art.document.begin(); it != art.document.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys,
            "format recordingId experimentId relativePath createdAt sourceToolId importFormat selectionStrategy "
            "primaryIdentityId track_data identities ");
  EXPECT_EQ(art.document["relativePath"], "projA/clip1.track");
  EXPECT_EQ(art.document["identities"][0]["identityId"], "fish10");
  // The track at the top of the document repeats that of the primary identity, which stands first
  // in the list.
  EXPECT_EQ(art.document["identities"][0]["track_data"], art.document["track_data"]);
  // The rows of fish2 start with frame 3 in the input; 0 at the front shows that the other
  // identities are sorted by frame too.
  EXPECT_EQ(art.document["identities"][1]["track_data"][0]["num"], 0);
  // The streamed document has the same bytes as the whole one.
  for (const auto& selected : {std::string("fish10"), std::string("absent")}) {
    auto whole = _build_multi_identity_artifact("projA", "clip\u00e4", "trex", "trex_npz_directory", 30.0, selected,
                                                rows, p.counts);
    std::ostringstream streamed;
    // The streaming writer takes the creation time as an argument. Passing the time of the
    // finished document makes the bytes comparable; two separate times could differ. The id
    // "absent" covers a selection that has no rows.
    const auto summary = write_multi_identity_track(streamed, "projA", "clip\u00e4", "trex", "trex_npz_directory", 30.0,
                                                    selected, rows, p.counts, whole.document["createdAt"]);
    EXPECT_EQ(streamed.str(), json::dumps(whole.document, json::indented(2, false))) << selected;
    EXPECT_EQ(summary, whole.summary);
  }
  // Without rows or counts both forms still have to agree, including how empty lists are written.
  // The built document gets the same fixed creation time first.
  std::ostringstream empty;
  write_multi_identity_track(empty, "p", "v", "trex", "f", 30.0, "x", {}, {}, "t");
  auto none = _build_multi_identity_artifact("p", "v", "trex", "f", 30.0, "x", {}, {});
  none.document["createdAt"] = "t";
  EXPECT_EQ(empty.str(), json::dumps(none.document, json::indented(2, false)));
  // frame_count is the number of rows of the selected identity: 4 here, although frame 2 appears
  // twice and there are just three distinct frames. The lengths keep input order.
  EXPECT_EQ(json::dumps(art.summary, json::compact()),
            R"({"frame_count":4,"identity_count":2,"selected_identity_id":"fish10","selected_identity_length":4,)"
            R"("identity_lengths":{"fish2":4,"fish10":4},"selection_strategy":"max_rows_then_first_identity",)"
            R"("fps_assumed":30.0,"artifact_format":"zorvela-track-v1-multi"})");
}

// Tests which tool a task selects and where its result file is looked for.
TEST(IdentitySelection, ToolAndResultFile) {
  // The plan travels as JSON text inside the task, not as a nested object, so a broken plan is a
  // string that fails to parse.
  auto plan = [](const std::string& slots) {
    return json::Value{{"external_tool_plan_json", "{\"slots\": " + slots + "}"}};
  };
  // An entry for an unsupported tool is passed over and the next one is used, with its id trimmed.
  // Tool id and mode are compared with their case, so "TRex" and "Selected" select nothing. Null
  // or numeric slots, a list as the plan and broken JSON give no tool instead of an error.
  struct Case {
    json::Value task;
    std::optional<std::string> tool;
  } cases[] = {
      {plan(R"([{"taskSlot": "identity_tracking", "mode": "selected", "selectedToolId": "deeplabcut"},
                {"taskSlot": "identity_tracking", "mode": "selected", "selectedToolId": " trex "}])"),
       "trex"},
      {plan(R"([{"taskSlot": "identity_tracking", "mode": "selected", "selectedToolId": "TRex"}])"), std::nullopt},
      {plan(R"([{"taskSlot": "identity_tracking", "mode": "Selected", "selectedToolId": "trex"}])"), std::nullopt},
      {plan("null"), std::nullopt},
      {plan("3"), std::nullopt},
      {json::Value{{"external_tool_plan_json", "[1]"}}, std::nullopt},
      {json::Value{{"external_tool_plan_json", "{"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_selected_identity_import_tool(c.task), c.tool) << c.task.dump();

  testing::TempDir dir;
  const sfs::path video = dir / "v" / "Trial1.mp4";
  // Every file gets the same meaningless content, since the search decides by name and place
  // alone.
  auto touch = [&](const sfs::path& p) {
    sfs::create_directories(p.parent_path());
    testing::write_text(p, "x");
  };
  touch(video);
  // The files pile up in one folder, and the steps below depend on their order: each adds a file
  // and checks whether it outranks those already there. A well-known NumPy name two folders down
  // is found first.
  touch(dir / "v" / "a" / "b" / "trajectories_wo_gaps.npy");
  EXPECT_EQ(_resolve_import_path(video, "idtrackerai", nullptr), dir / "v" / "a" / "b" / "trajectories_wo_gaps.npy");
  touch(dir / "v" / "c" / "trial10_tracks.csv");
  EXPECT_EQ(_resolve_import_path(video, "idtrackerai", nullptr), dir / "v" / "c" / "trial10_tracks.csv");
  touch(dir / "v" / "d" / "trial1_tracks.csv");
  // The exact stem of the video wins over trial10, which merely begins with it, although trial10
  // lies in the folder that sorts earlier. Case does not matter: the video is called Trial1.
  EXPECT_EQ(_resolve_import_path(video, "dreem", nullptr), dir / "v" / "d" / "trial1_tracks.csv");
  touch(dir / "v" / "Trial1.identities.csv");
  EXPECT_EQ(_resolve_import_path(video, "dreem", nullptr), dir / "v" / "Trial1.identities.csv");
  touch(dir / "v" / "out" / "run_fish3.npz");
  // An archive in a subfolder does not displace the table beside the video.
  EXPECT_EQ(_resolve_import_path(video, "trex", nullptr), dir / "v" / "Trial1.identities.csv");
  touch(dir / "v" / "a_fish0.npz");
  // With an archive directly beside the video, the result is the folder itself, which the TRex
  // folder reader can take as a whole.
  EXPECT_EQ(_resolve_import_path(video, "trex", nullptr), dir / "v");
  const json::Value configured = {{"importPath", (dir / "notes.txt").string()}};
  touch(dir / "notes.txt");
  // A configured path that exists beats every file found near the video, whatever its suffix.
  EXPECT_EQ(_resolve_import_path(video, "dreem", configured), dir / "notes.txt");

  const sfs::path lonely = dir / "w" / "clip.mp4";
  touch(lonely);
  // A separate folder holds just the video, so the search has nothing to find. The message quotes
  // a configured path with double quotes because the path contains an apostrophe. The second case
  // configures a missing output folder and gets the message without a path.
  EXPECT_EQ(testing::failure_of([&] {
              _resolve_import_path(lonely, "trex", {{"importPath", "/no/where's"}});
            }),
            "Could not resolve imported identity file for trex. Checked configured path \"/no/where's\" and common "
            "video-adjacent CSV/JSON locations.");
  EXPECT_EQ(testing::failure_of([&] {
              _resolve_import_path(lonely, "trex", {{"outputRootDir", "/no/where"}});
            }),
            "Could not resolve imported identity file for trex. Set an import path in project tool settings or place "
            "an exported identity file near the video.");
}

// The kept damaged NumPy files, as .npy and as .npz: the trajectory reader
// ends in the NumPy reader's own error naming the file, the TRex reader
// declines them.
TEST(IdentityNumpy, DamagedFilesEndInTheReadersError) {
  const sfs::path hostile = ZORVELA_HOSTILE_FILES_DIR, hostile3 = ZORVELA_HOSTILE_FILES_3_DIR;
  testing::TempDir dir;
  // The folder is kept beside the name because the samples come from two directories set by the
  // build.
  const std::pair<sfs::path, const char*> files[] = {
      {hostile, "npy_negative_itemsize.npy"},  {hostile, "npy_deep_header.npy"},          {hostile, "npy_blowup.npy"},
      {hostile3, "npy_pickle_deep_lists.npy"}, {hostile3, "npy_pickle_dup_doubling.npy"},
  };
  for (const auto& [folder, name] : files) {
    for (const char* suffix : {".npy", ".npz"}) {
      // The suffix is appended, so the copies are named like npy_blowup.npy.npz. That brings the
      // same bytes to the reader under both suffixes, though none of them is a zip archive.
      const sfs::path copy = dir / (std::string(name) + suffix);
      sfs::copy_file(folder / name, copy);
      const std::string why = testing::failure_of<std::runtime_error>([&] { _parse_identity_numpy(copy); });
      // The message must contain the name of the copy, not that of the sample it came from.
      EXPECT_NE(why.find(copy.filename().string()), std::string::npos) << name << ": " << why;
      EXPECT_FALSE(_parse_trex_npz_file(copy)) << name;
    }
  }
}

}  // namespace
}  // namespace zorvela::identity_import_bridge

namespace zorvela::identity_import_bridge {
namespace {

// Only the 64-bit float counts among NumPy's scalars; the other widths count
// once `_coerce_numpy_float` has taken their plain value. The pose import's
// coercion gives the same for every value.
TEST(IdentityCoercion, NumpyScalarsFromTheInterpreter) {
  // NumPy's float64 is a subclass of Python's float, which is why 2.5 passes while float32, int64
  // and the NumPy boolean give None. Python's True counts as 1.0, and text is trimmed and read
  // without regard to case. The comparison with the pose module counts differences; no result is
  // NaN, which would differ from itself.
  auto r = testing::run_python(R"(
import numpy as np
import identity_import_bridge as m
import pose_import_bridge as p
values = [np.float32(1.5), np.int64(3), np.bool_(True), np.float64(2.5), True, 7, " 2.5 ", "INF", "x", None, [1]]
print([m._coerce_float(v) for v in values])
print([m._coerce_float(v) == p._coerce_float(v) for v in values].count(False))
print([m._coerce_numpy_float(v) for v in values[:4]])
)",
                               {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[None, None, None, 2.5, 1.0, 7.0, 2.5, inf, None, None, None]\n"
            "0\n"
            "[1.5, 3.0, 1.0, 2.5]\n");
}

// A table that cannot be opened or is no UTF-8 fails with the reader's own
// error, as open() gives it; the JSON reader answers None for both.
TEST(IdentityText, UnreadableFilesFailAsOpenDoes) {
  testing::TempDir dir;
  testing::write_text(dir / "bad.csv", "frame,id,x,y\n1,\xff,1,1\n");
  testing::write_text(dir / "bad.json", "[{\"id\": \"\xff\"}]");
  // The four reads cover a missing and an undecodable file for both readers. The temporary folder
  // is cut from the messages so they can be compared. The header takes 13 bytes and "1," two more,
  // which puts the bad byte at position 15.
  auto r = testing::run_python(R"(
import sys
import identity_import_bridge as m
for name, read in (("missing.csv", m._parse_identity_csv), ("missing.json", m._parse_identity_json),
                   ("bad.csv", m._parse_identity_csv), ("bad.json", m._parse_identity_json)):
    try:
        print(read(sys.argv[1] + "/" + name))
    except Exception as e:
        print(type(e).__name__, str(e).replace(sys.argv[1] + "/", ""))
)",
                               {dir.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "FileNotFoundError [Errno 2] No such file or directory: 'missing.csv'\n"
            "None\n"
            "UnicodeDecodeError 'utf-8' codec can't decode byte 0xff in position 15: invalid start byte\n"
            "None\n");
}

// The outside-tool check hands its own row maps in: only the ids count, and the
// primary identity's rows come back as the very maps given, in input order.
// The accepted tools are a plain set, as the pose import's are.
TEST(IdentityPrimary, ChoosesOnTheGivenRowMaps) {
  // The comparison by "is" fails if the function returns equal copies. The "?" as x is not
  // checked, because the choice needs nothing but the id. A row without an id raises KeyError, an
  // empty list RuntimeError.
  auto r = testing::run_python(R"(
import identity_import_bridge as m
import pose_import_bridge as p
rows = [{"identity_id": "fish2", "n": 0}, {"identity_id": "fish10"}, {"identity_id": "fish2", "n": 1},
        {"identity_id": "fish10", "x": "?"}, {"identity_id": "solo"}]
ident, chosen, counts = m._select_primary_identity(rows)
print(ident, chosen[0] is rows[1], chosen[1] is rows[3], len(chosen), counts)
for bad in ([], [{"frame_num": 1}]):
    try:
        m._select_primary_identity(bad)
    except (RuntimeError, KeyError) as e:
        print(type(e).__name__, e)
print(type(m.SUPPORTED_IDENTITY_IMPORT_TOOLS).__name__, type(p.SUPPORTED_POSE_IMPORT_TOOLS).__name__)
)",
                               {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "fish10 True True 2 {'fish2': 2, 'fish10': 2, 'solo': 1}\n"
            "RuntimeError Imported identity file did not contain any usable identity rows.\n"
            "KeyError 'identity_id'\n"
            "set set\n");
}

// The frame-rate probe never fails: a value that names no video, of any
// kind, opens nothing and gives the fallback rate.
TEST(IdentityText, TheFrameRateProbeGivesTheFallbackForAnyValue) {
  auto r = testing::run_python(R"(
import identity_import_bridge as m
print([m._probe_video_fps(v) for v in (None, 7, "/no/such/clip.mp4", b"/no/such/clip.mp4")])
)",
                               {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[30.0, 30.0, 30.0, 30.0]\n");
}

}  // namespace
}  // namespace zorvela::identity_import_bridge

namespace zorvela::identity_import_bridge {
namespace {

const char* const kNeighbours = R"(
import sys, types
GROUP = (("body_state_telemetry", ("build_body_state_telemetry", "upsert_body_state_telemetry_manifest")),
         ("identity_bench_ledger", ("build_external_identity_benchmark_result_entry",
                                    "upsert_identity_bench_ledger_manifest")),
         ("freeswim_bridge", ("_file_metadata", "_normalize_text", "_safe_json_loads", "_utc_now_iso",
                              "write_status", "_serialize_legacy_track_rows")))
def prefixed_only(*missing):
    for name in ("v2", "v2.local"):
        sys.modules[name] = types.ModuleType(name)
        sys.modules[name].__path__ = []
    for module, names in GROUP:
        package = sys.modules["v2.local." + module] = types.ModuleType("v2.local." + module)
        for n in names:
            setattr(package, n, "package " + n)
    for module in missing:
        sys.modules[module] = None
)";

// The neighbours' operations are bound at load under their own names. One
// neighbour not found by its plain name sends all three to the package form;
// a neighbour that fails while loading fails this module's load.
TEST(IdentityModuleFrame, NeighboursAreBoundAtLoad) {
  struct Case {
    const char* name;
    std::string script;
    std::string out;
  };
  // The names of the three groups form one list of ten, and every fourth is printed: indexes 0, 4
  // and 8, one from the telemetry module and two from freeswim_bridge.
  const std::string show = R"(
import identity_import_bridge as m
print([getattr(m, n) for _, names in GROUP for n in names][::4])
)";
  const Case cases[] = {
      {"plain", std::string(kNeighbours) + R"(
import body_state_telemetry, identity_bench_ledger, freeswim_bridge
import identity_import_bridge as m
print(all(getattr(m, n) is getattr(sys.modules[mod], n) for mod, names in GROUP for n in names))
)",
       "True\n"},
      {"all prefixed",
       std::string(kNeighbours) +
           "prefixed_only('body_state_telemetry', 'identity_bench_ledger', "
           "'freeswim_bridge')" +
           show,
       "['package build_body_state_telemetry', 'package _file_metadata', 'package write_status']\n"},
      {"one prefixed",
       std::string(kNeighbours) + "import body_state_telemetry\nprefixed_only('freeswim_bridge')" + show,
       "['package build_body_state_telemetry', 'package _file_metadata', 'package write_status']\n"},
      {"failing neighbour", std::string(kNeighbours) + R"(
import os, tempfile
folder = tempfile.mkdtemp()
with open(os.path.join(folder, "identity_bench_ledger.py"), "w") as f:
    f.write("raise RuntimeError('ledger broke')\n")
sys.path.insert(0, folder)
prefixed_only()
try:
    import identity_import_bridge
except Exception as e:
    print("failed:", repr(e), e.__cause__)
)",
       "failed: RuntimeError('ledger broke') None\n"},
  };
  // The scripts change sys.modules and sys.path, so each one gets its own interpreter run.
  for (const auto& c : cases) {
    auto r = testing::run_python(c.script, {});
    ASSERT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace zorvela::identity_import_bridge
