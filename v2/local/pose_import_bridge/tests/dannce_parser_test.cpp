// DANNCE prediction files: entries, keypoint arrays, names, scores, parsing.
#include "pose_import_bridge/dannce_parser.h"

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cmath>

#include "mat_fixture.h"
#include "pose_import_bridge/pose_import.h"
#include "testing/support.h"

namespace zorvela::pose_import_bridge {
namespace {

using ndarray::Array;
using ndarray::Data;
using ndarray::Kind;

// Fills an array with 0, 1, 2 and so on, so that an element's value is its flat position in
// row-major order. That lets a test tell where an element came from after the axes move. The shape
// has to be set before the loop, which takes its count from it.
Array iota(std::vector<std::size_t> shape, std::string dtype = "float64") {
  Array a;
  a.shape = std::move(shape);
  a.dtype = std::move(dtype);
  for (std::size_t i = 0; i < a.size(); ++i) a.numbers.push_back(static_cast<double>(i));
  return a;
}

Data texts(const std::vector<std::string>& items, Kind kind = Kind::Text) {
  Array a;
  a.kind = kind;
  a.dtype = kind == Kind::Text ? "str" : "bytes";
  a.shape = {items.size()};
  a.texts = items;
  return Data::of(a);
}

// Builds an object array from items given flat in row-major order; their number should match the
// product of the shape.
Data generic(std::vector<std::size_t> shape, std::vector<Data> items) {
  Array a;
  a.kind = Kind::Generic;
  a.dtype = "object";
  a.shape = std::move(shape);
  a.items = std::move(items);
  return Data::of(a);
}

// An empty shape gives empty text, which the layout table below also uses for "absent".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s;
  for (std::size_t d : shape) s += (s.empty() ? "" : "x") + std::to_string(d);
  return s;
}

// Shows an entry without a name as '' so that it stays visible in the joined text.
std::string names_of(const std::vector<Entry>& entries) {
  std::string s;
  for (const auto& e : entries) s += (s.empty() ? "" : " ") + (e.first.empty() ? std::string("''") : e.first);
  return s;
}

TEST(DannceEntries, NestedValuesUnrollInto) {
  Data inner = Data::map();
  inner.set("c", Data::list({Data::num(10), Data::num(20)}));
  Data top = Data::map();
  top.set("a", Data::num(1));
  top.set("b", inner);
  // Keys that begin with two underscores are left out at any depth tried here, as "__skip" inside
  // d shows, while "_kept" with one underscore stays.
  top.set("__header__", Data::bytes("x"));
  Data deep = Data::map();
  deep.set("__skip", Data::num(1));
  deep.set("_kept", Data::num(2));
  top.set("d", deep);
  // Empty maps, lists and object arrays have nothing to unroll, so none of these three names
  // appears in the result.
  top.set("empty_map", Data::map());
  top.set("empty_list", Data::list());
  top.set("empty_cells", generic({0}, {}));
  Data keyed = Data::map();
  keyed.set("key", Data::num(1));
  top.set("m", Data::list({Data::list({Data::num(1), Data::num(2)}), keyed}));
  top.set("c", generic({2, 2}, {Data::str("r0c0"), Data::str("r0c1"), Data::str("r1c0"), Data::str("r1c1")}));
  // A numeric array stays one entry whatever its length; lists and object arrays are the ones
  // taken apart.
  top.set("grid", Data::of(iota({300, 3})));
  top.set("t", Data::str("text"));
  EXPECT_EQ(names_of(_iter_nested_entries(top)),
            "a b.c[0] b.c[1] d._kept m[0][0] m[0][1] m[1].key c[0] c[1] c[2] c[3] grid t");
  // Entry 8 is c[1]. Holding "r0c1" shows that a 2 by 2 object array is numbered along its rows.
  EXPECT_EQ(_iter_nested_entries(top)[8].second.text, "r0c1");
  EXPECT_EQ(names_of(_iter_nested_entries(Data::num(5))), "''");
  EXPECT_EQ(names_of(_iter_nested_entries(Data::list({Data::num(1), Data::num(2)}))), "[0] [1]");

  // 256 items are the most that get unrolled; with 257 the array stays a single entry under its
  // own name.
  for (std::size_t n : {256u, 257u}) {
    std::vector<Data> items(n, Data::str("x"));
    const auto entries = _iter_nested_entries(generic({n}, items), "n");
    EXPECT_EQ(entries.size(), n == 256 ? 256u : 1u);
    EXPECT_EQ(entries.back().first, n == 256 ? "n[255]" : "n");
  }
}

// Empty cells and structures of a MATLAB file come back as empty object
// arrays, as SciPy loads them, and so give no entry; empty numbers still do.
TEST(DannceEntries, EmptyCellsOfAMatlabFileGiveNoEntry) {
  testing::TempDir dir;
  namespace m = testing::mat;
  m::write(dir / "empty.mat", {m::cell("e", {0, 0}, {}), m::cell("f", {0, 3}, {}), m::structure("s", {"a"}, {}),
                               m::doubles("z", {0, 0}, {}),
                               m::cell("k", {1, 2}, {m::cell(nullptr, {0, 0}, {}), m::doubles(nullptr, {1, 1}, {7})})});
  // The empty first cell of k disappears, but the second keeps its index and is still named k[1].
  EXPECT_EQ(names_of(_load_dannce_mat_entries(dir / "empty.mat")), "z k[1]");
}

TEST(DannceArrays, KeypointLayouts) {
  using Hints = std::set<std::int64_t>;
  // The expected shape reads frames x points x 3. Hints are possible frame counts and can turn the
  // axes: {100, 4, 3} stays as it is without one, but the hint 4 makes it 4 frames of 100 points.
  // If both axes match a hint, the stored order stands.
  struct Case {
    std::vector<std::size_t> stored;
    Hints hints;
    std::string expected;  // "" for absent
  } cases[] = {
      {{100, 3, 4}, {}, "100x4x3"},
      {{100, 4, 3}, {}, "100x4x3"},
      {{100, 4, 3}, {4}, "4x100x3"},
      {{100, 4, 3}, {4, 100}, "100x4x3"},
      {{3, 4, 100}, {}, "100x4x3"},
      {{3, 90, 200}, {}, "90x200x3"},
      {{3, 90, 200}, {200}, "200x90x3"},
      {{4, 3, 100}, {}, "4x100x3"},
      {{4, 3, 100}, {100}, "100x4x3"},
      {{100, 3, 3}, {}, "100x3x3"},
      {{100, 3, 3}, {3}, "3x100x3"},
      {{1, 100, 3, 4}, {}, "100x4x3"},
      {{100, 12}, {}, "100x4x3"},
      {{12, 100}, {}, "100x4x3"},
      {{12, 99}, {}, "12x33x3"},
      {{100, 3}, {}, ""},
      {{99, 1, 3}, {}, "3x33x3"},
      {{1, 4, 3}, {}, ""},
      {{0, 6}, {}, "0x2x3"},
      {{0, 3, 4}, {}, ""},
      {{5, 4, 2}, {}, ""},
      {{12}, {}, ""},
      {{2, 3, 4, 5}, {}, ""},
  };
  // Two-dimensional cases hold 3 values per point in one axis, so {100, 12} is 4 points. The last
  // axis is tried first: {12, 99} gives 33 points over 12 frames. A lone point is refused, hence
  // nothing for {100, 3}, while {99, 1, 3} loses its axis of length one and reads as 33 points
  // over 3 frames.
  for (const auto& c : cases) {
    const auto got = _normalize_dannce_keypoint_array(Data::of(iota(c.stored)), c.hints);
    EXPECT_EQ(got ? shape_text(got->shape) : "", c.expected) << shape_text(c.stored);
  }
  // Elements follow the axes: stored (F, 3, P) at [f, c, p] is [f, p, c].
  const auto fcp = _normalize_dannce_keypoint_array(Data::of(iota({5, 3, 4})), {});
  // Result index (2 * 4 + 1) * 3 + 2 = 29 is frame 2, point 1, coordinate 2. In the stored array
  // that element lies at 2 * 12 + 2 * 4 + 1 = 33.
  EXPECT_EQ(fcp->numbers[(2 * 4 + 1) * 3 + 2], 2 * 12 + 2 * 4 + 1.0);
  // Stored (3P, F) columns are frames: [3k + c, f] is point k, coordinate c of frame f.
  const auto rows = _normalize_dannce_keypoint_array(Data::of(iota({12, 100})), {});
  // Frame 7, point 2, coordinate 1 comes from stored row 3 * 2 + 1 = 7 and column 7, which holds
  // 707.
  EXPECT_EQ(rows->numbers[(7 * 4 + 2) * 3 + 1], (3 * 2 + 1) * 100 + 7.0);

  const auto ints = _normalize_dannce_keypoint_array(Data::of(iota({10, 6}, "int32")), {});
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->dtype, "float64");
  // The shape would fit; it is the kind of the values that rules out booleans, as it does the
  // texts below.
  Array flags = iota({10, 6});
  flags.kind = Kind::Bool;
  EXPECT_FALSE(_normalize_dannce_keypoint_array(Data::of(flags), {}));
  EXPECT_FALSE(_normalize_dannce_keypoint_array(texts({"a", "b", "c", "d", "e", "f"}), {}));
  // An object array with a single item is opened and its content used. With two items there is no
  // telling which one is meant, so the result is absent.
  EXPECT_TRUE(_normalize_dannce_keypoint_array(generic({1}, {Data::of(iota({10, 6}))}), {}));
  EXPECT_FALSE(_normalize_dannce_keypoint_array(generic({2}, {Data::of(iota({10, 6})), Data::of(iota({10, 6}))}), {}));
  // Values that only wrap themselves end, as no keypoint array.
  EXPECT_FALSE(_normalize_dannce_keypoint_array(Data::opaque("object reference"), {}));
  EXPECT_FALSE(_normalize_dannce_keypoint_array(generic({1}, {generic({1}, {Data::none()})}), {}));
  EXPECT_FALSE(_normalize_dannce_keypoint_array(
      Data::list({Data::list({Data::num(1)}), Data::list({Data::num(1), Data::num(2)})}), {}));
}

// A hint needs both a fitting name and a list-like value. Names match in any case and as part of a
// longer name; "com" has the same data as the first case but gives nothing. The value must run
// along one axis, so {1, 120} gives 120, whereas {120, 2}, a single element and a plain number
// give none. "image_size" qualifies by name, and its two numbers yield the hint 2.
TEST(DannceArrays, FrameLengthHints) {
  struct Case {
    const char* name;
    Data value;
    std::set<std::int64_t> hints;
  } cases[] = {
      {"predictions.sampleID", Data::of(iota({1, 120})), {120}},
      {"com", Data::of(iota({1, 120})), {}},
      {"SampleID", Data::of(iota({120})), {120}},
      {"FRAMES", Data::of(iota({7, 1})), {7}},
      {"Video_Files", texts(std::vector<std::string>(120, "v.mp4")), {120}},
      {"frame_rate", Data::num(30), {}},
      {"frames", Data::of(iota({1})), {}},
      {"frames", Data::of(iota({120, 2})), {}},
      {"image_size", Data::list({Data::num(640), Data::num(480)}), {2}},
      {"frames", Data::list({Data::list({Data::num(1)}), Data::list({Data::num(1), Data::num(2)})}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(_find_dannce_frame_length_hints({{c.name, c.value}}), c.hints) << c.name;
}

TEST(DannceArrays, PointNames) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("p" + std::to_string(i));
  std::vector<std::string> stored = twenty;
  stored[3] = " Left Pectoral Fin ";
  // Stored bytes are decoded, trimmed and lowered, and inner spaces become underscores.
  EXPECT_EQ(_extract_dannce_point_names({{"joint_names", texts(stored, Kind::Bytes)}}, 20)[3], "left_pectoral_fin");

  // This is the form a list of names takes after unrolling: one entry per name, gathered again by
  // their common stem.
  std::vector<Entry> labels;
  for (int i = 0; i < 20; ++i)
    labels.push_back({"labels[" + std::to_string(i) + "]", Data::str("l" + std::to_string(i))});
  EXPECT_EQ(_extract_dannce_point_names(labels, 20)[19], "l19");
  labels.push_back({"all_labels", texts(twenty)});
  // A whole list of the right length wins over the gathered pieces, although it comes later among
  // the entries.
  EXPECT_EQ(_extract_dannce_point_names(labels, 20), twenty);
  EXPECT_EQ(_extract_dannce_point_names(labels, 1), std::vector<std::string>{"l0"});
  // Numbers are no names, so names are generated, counting from 1.
  EXPECT_EQ(_extract_dannce_point_names({{"markers", Data::of(iota({20}))}}, 2),
            (std::vector<std::string>{"dannce_point_1", "dannce_point_2"}));
  // Nineteen names do not cover twenty points, and the last one has to be a generated name.
  EXPECT_EQ(_extract_dannce_point_names({{"joint", texts(std::vector<std::string>(19, "a"))}}, 20)[19],
            "dannce_point_20");
  std::vector<std::string> with_blank = twenty;
  with_blank.insert(with_blank.begin() + 5, "  ");
  // The blank is dropped before the names are counted, which brings 21 back to the required 20.
  EXPECT_EQ(_extract_dannce_point_names({{"bodyparts", texts(with_blank)}}, 20), twenty);
  std::vector<std::string> repeated = twenty;
  repeated[1] = "p0";
  // Repeated names are passed through here without being made unique.
  EXPECT_EQ(_extract_dannce_point_names({{"keypoint_names", texts(repeated)}}, 20), repeated);

  EXPECT_EQ(_string_list_from_value(Data::bytes(" ")), std::vector<std::string>{});
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, so decoding does not fail.
  EXPECT_EQ(_string_list_from_value(Data::bytes("a\xff")), std::vector<std::string>{"a\xEF\xBF\xBD"});
  EXPECT_EQ(_string_list_from_value(Data::num(3)), std::vector<std::string>{});
  EXPECT_EQ(_string_list_from_value(Data::none()), std::vector<std::string>{});
  // Items that are not text are passed over, so the number leaves no gap or placeholder in the
  // list.
  EXPECT_EQ(
      _string_list_from_value(generic({2, 2}, {Data::str("a"), Data::num(1), Data::bytes(" c "), Data::str("d")})),
      (std::vector<std::string>{"a", "c", "d"}));
}

// The score is frames times points, plus 100000 for a prediction name and minus 100000 for a
// camera name. So "markers_pred" gets 1000 * 20 + 100000 = 120000, "camera_rotation" 9 - 100000 =
// -99991, and "camera_predictions" has both and ends at 50. Points are held between 1 and 128:
// 2000 * 128 = 256000, and 7 frames without points score 7.
TEST(DannceArrays, CandidateScores) {
  struct Case {
    const char* name;
    std::vector<std::size_t> shape;
    std::int64_t score;
  } cases[] = {
      {"markers_pred", {1000, 20, 3}, 120000}, {"camera_rotation", {3, 3, 3}, -99991},
      {"camera_predictions", {10, 5, 3}, 50},  {"PRED_3D", {10, 5, 3}, 100050},
      {"neutral", {2000, 200, 3}, 256000},     {"neutral", {7, 0, 3}, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(_score_dannce_candidate(c.name, c.shape), c.score) << c.name;
}

// Writes one dataset of doubles in row-major order. values must hold as many numbers as the
// product of dims, because HDF5 reads that many from the pointer.
void h5_doubles(hid_t loc, const char* name, std::vector<hsize_t> dims, const std::vector<double>& values) {
  hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  hid_t d = H5Dcreate2(loc, name, H5T_NATIVE_DOUBLE, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
  H5Dclose(d);
  H5Sclose(space);
}

// (F, 3, P) predictions: point p of frame f at (10f + p, 100 + p, -p); frame 2
// loses point 0's z, frame 3 has nothing; point 1 is infinite in frame 0, so
// not there.
std::vector<double> predictions(std::size_t frames, std::size_t points) {
  // Frames run outermost and points innermost, so the flat list is the row-major form of (F, 3,
  // P).
  std::vector<double> v;
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t p = 0; p < points; ++p) {
        // Negating the double 0.0 for point 0 gives negative zero, which is why the expected JSON
        // further down shows "z":-0.0.
        double x = c == 0 ? 10.0 * f + p : c == 1 ? 100.0 + p : -static_cast<double>(p);
        if ((f == 2 && p == 0 && c == 2) || f == 3) x = NAN;
        if (f == 0 && p == 1 && c == 0) x = INFINITY;
        v.push_back(x);
      }
  return v;
}

TEST(DannceFile, MatlabAndHdf5Results) {
  testing::TempDir dir;
  namespace m = testing::mat;
  // The upper-case extension must be accepted as well. sampleID has five values and so supports
  // five frames, and the camera matrix is there as a rival array that must not be chosen.
  m::write(
      dir / "RESULTS.MAT",
      {m::structure("predictions", {"pred", "sampleID", "joint_names"},
                    {{m::doubles(nullptr, {5, 3, 2}, predictions(5, 2)), m::doubles(nullptr, {1, 5}, {1, 2, 3, 4, 5}),
                      m::cell(nullptr, {1, 2}, {m::text(nullptr, "Snout"), m::text(nullptr, "Tail Base")})}}),
       m::doubles("camera_rotation", {3, 3, 3}, std::vector<double>(27, 1.0))});
  const auto mat = _parse_dannce_mat(dir / "RESULTS.MAT");
  ASSERT_TRUE(mat);
  EXPECT_EQ(
      mat->metadata.dump(),
      R"({"import_format":"dannce_mat:predictions.pred","selected_instance_strategy":"single_3d_prediction_per_frame",)"
      R"("point_names":["snout","tail_base"]})");
  // A point needs all of x, y and z. Frame 1 lacks the infinite tail_base, frame 3 lacks the snout
  // whose z is gone, and frame 4 has nothing and is left out. The last frame keeps number 5, so
  // the gap stays visible.
  EXPECT_EQ(json::dumps(mat->frames, json::compact()),
            R"([{"frame_num":1,"points":{"snout":{"x":0.0,"y":100.0,"z":-0.0,"score":null}}},)"
            R"({"frame_num":2,"points":{"snout":{"x":10.0,"y":100.0,"z":-0.0,"score":null},)"
            R"("tail_base":{"x":11.0,"y":101.0,"z":-1.0,"score":null}}},)"
            R"({"frame_num":3,"points":{"tail_base":{"x":21.0,"y":101.0,"z":-1.0,"score":null}}},)"
            R"({"frame_num":5,"points":{"snout":{"x":40.0,"y":100.0,"z":-0.0,"score":null},)"
            R"("tail_base":{"x":41.0,"y":101.0,"z":-1.0,"score":null}}}])");

  // Plain HDF5, and a ".mat" that is HDF5 underneath: the entries carry "/" names.
  for (const char* name : {"pred.h5", "saved_as.mat"}) {
    hid_t f = H5Fcreate((dir / name).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t g = H5Gcreate2(f, "predictions", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    // Both datasets hold the same data and score alike. pred_b is written first, so getting pred_a
    // shows that the tie goes by name and not by the order of writing.
    h5_doubles(g, "pred_b", {5, 3, 4}, predictions(5, 4));
    h5_doubles(g, "pred_a", {5, 3, 4}, predictions(5, 4));
    h5_doubles(f, "com", {5, 3}, std::vector<double>(15, 0.0));
    // HDF5 keeps a file open while an object in it is open, so the group is closed before the
    // file, and the file is really closed when the parser opens it.
    H5Gclose(g);
    H5Fclose(f);
    const auto h5 = _parse_dannce_mat(dir / name);
    ASSERT_TRUE(h5) << name;
    EXPECT_EQ(h5->metadata["import_format"], "dannce_mat:predictions/pred_a");
    EXPECT_EQ(h5->metadata["point_names"].dump(),
              R"(["dannce_point_1","dannce_point_2","dannce_point_3","dannce_point_4"])");
    // Five frames are stored and the one without any finite value is dropped.
    EXPECT_EQ(h5->frames.size(), 4u);
  }

  // Not opened at all; no candidate; a file neither reader opens fails with the HDF5 reason.
  testing::write_text(dir / "results.csv", "frame,x\n");
  m::write(dir / "calib_only.mat", {m::doubles("camera_rotation", {3, 3}, std::vector<double>(9, 1.0))});
  // The name and shape make this a candidate, but with no finite point there is no frame, and the
  // result is absent as for the other two.
  m::write(dir / "all_nan.mat", {m::doubles("pred", {4, 3, 2}, std::vector<double>(24, NAN))});
  for (const char* name : {"results.csv", "calib_only.mat", "all_nan.mat"})
    EXPECT_FALSE(_parse_dannce_mat(dir / name)) << name;
  testing::write_text(dir / "garbage.mat", std::string(400, 'g'));
  EXPECT_EQ(testing::failure_of([&] { _parse_dannce_mat(dir / "garbage.mat"); }),
            "Unable to open file (file signature not found)");
  // The general entry point, given the tool id "dannce", has to reach the same parser and choose
  // the same dataset.
  EXPECT_EQ(_parse_imported_pose_frames(dir / "pred.h5", "dannce").metadata["import_format"],
            "dannce_mat:predictions/pred_a");
}

// The whole import from Python for each DANNCE file form.
TEST(DannceFile, ImportRunFromPython) {
  testing::TempDir dir;
  namespace m = testing::mat;
  // One folder per file form, because all three use the name clip03 and would otherwise overwrite
  // or pick up each other's files.
  for (const char* sub : {"v5", "h5", "v73"}) std::filesystem::create_directories(dir / sub);
  // The tail is stored before the head on purpose, so that the expected row can show ranked and
  // stored order apart.
  m::write(
      dir / "v5" / "clip03.mat",
      {m::structure("predictions", {"pred", "sampleID", "joint_names"},
                    {{m::doubles(nullptr, {5, 3, 2}, predictions(5, 2)), m::doubles(nullptr, {1, 5}, {1, 2, 3, 4, 5}),
                      m::cell(nullptr, {1, 2}, {m::text(nullptr, "Tail"), m::text(nullptr, "head")})}})});
  {
    hid_t f = H5Fcreate((dir / "h5" / "clip03.h5").c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    hid_t g = H5Gcreate2(f, "predictions", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    h5_doubles(g, "pred", {5, 3, 2}, predictions(5, 2));
    H5Gclose(g);
    H5Fclose(f);
  }
  // Saved as level 7.3: HDF5 underneath, axes reversed as MATLAB stores them.
  m::write(dir / "v73" / "clip03.mat",
           {m::doubles("pred", {5, 3, 2}, predictions(5, 2)), m::doubles("sampleID", {1, 5}, {1, 2, 3, 4, 5})},
           MAT_FT_MAT73);
  // The script writes a 25 fps video beside each pose file, and that rate comes back as
  // fps_assumed. The video has three frames and the import four rows, so rows are not limited to
  // the video's length. The track text is split at the border between rows, and part 1 is the
  // second row.
  auto r = testing::run_python(testing::job_folder_names_python() + R"(
import json, pathlib, sys
import cv2, numpy as np
import pose_import_bridge as p
d = pathlib.Path(sys.argv[1])
for sub in ("v5", "h5", "v73"):
    video = d / sub / "clip03.avi"
    w = cv2.VideoWriter(str(video), cv2.VideoWriter_fourcc(*"MJPG"), 25.0, (32, 24))
    for i in range(3):
        w.write(np.full((24, 32, 3), i * 40, np.uint8))
    w.release()
    task = {"tracking_backend_id": "dannce", "video_path": str(video), "video_ident": "clip03", "project_ident": sub}
    print(p.run_external_pose_import(task_data=task, status_file=d / sub / STATUS_FILE, control_file=d / CONTROL_FILE,
                                     v2_root=d / "v2", analysis_manifest_path=d / sub / "m.json"))
    s = json.loads((d / sub / STATUS_FILE).read_text())
    print(s["status"], s["message"])
    rows = (d / "v2" / "tracks" / sub / "clip03.track").read_text()
    if sub == "v5":
        print(rows.split('", "')[1])
    block = json.loads((d / sub / "m.json").read_text())["external_pose_import"]
    print(block["import_format"], block["selected_instance_strategy"], block["point_names"], block["fps_assumed"])
print([(n, getattr(v, "shape", v)) for n, v in p._load_dannce_mat_entries(d / "v5" / "clip03.mat")][:2])
print(p._score_dannce_candidate("markers_pred", np.zeros((1000, 20, 3))))
)",
                               {dir.str()});
  // On failure this prints the script's error output, which holds the Python traceback.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Traced for frame 2: time is (2 - 1) / 25 = 0.04, x is the mean of 10 and 11, y of 100 and 101,
  // and world_z of -0.0 and -1.0. Accuracy is empty because no scores are stored. tail_points_x
  // starts with the head at 11, while body_parts_json keeps the stored order with the tail first.
  // The closing lines show that Python sees the 1 by 5 sampleID as five values and gets the same
  // score as the C++ test.
  EXPECT_EQ(
      r.out,
      "dannce\ncompleted Imported 4 frames from dannce pose output\n"
      "{'num': 2, 'time': 0.04, 'x': 10.5, 'y': 100.5, 'world_z': -0.5, 'x_zone': 0, 'y_zone': 0, 'z_score': 0, "
      "'area': 0, 'poza': 'pose_2pt', 'accuracy': '', 'detection': 'dannce', "
      "'tail_points_x': '11.0000,10.0000', 'tail_points_y': '101.0000,100.0000', 'pose_tool': 'dannce', "
      "'pose_import_format': 'dannce_mat:predictions.pred', 'pose_point_count': 2, "
      "'body_parts_json': '{\"tail\":{\"x\":10.0,\"y\":100.0,\"z\":-0.0,\"score\":null},"
      "\"head\":{\"x\":11.0,\"y\":101.0,\"z\":-1.0,\"score\":null}}', 'head_label': 'head', 'tail_label': 'tail', "
      "'head_x': 11.0, 'head_y': 101.0, 'tail_x': 10.0, 'tail_y': 100.0}\n"
      "dannce_mat:predictions.pred single_3d_prediction_per_frame ['head', 'tail'] 25.0\n"
      "dannce\ncompleted Imported 4 frames from dannce pose output\n"
      "dannce_mat:predictions/pred single_3d_prediction_per_frame ['dannce_point_1', 'dannce_point_2'] 25.0\n"
      "dannce\ncompleted Imported 4 frames from dannce pose output\n"
      "dannce_mat:pred single_3d_prediction_per_frame ['dannce_point_1', 'dannce_point_2'] 25.0\n"
      "[('predictions.pred', (5, 3, 2)), ('predictions.sampleID', (5,))]\n"
      "120000\n");
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
