// SLEAP analysis files written at test time with the HDF5 API, in the
// tool's own layout and in other axis orders.
#include "pose_import_bridge/sleap_parser.h"

#include <H5Cpp.h>
#include <gtest/gtest.h>

#include <cmath>

#include "pose_import_bridge/pose_import.h"
#include "testing/support.h"

namespace zorvela::pose_import_bridge {
namespace {

using json::Value;
using testing::TempDir;

struct Fixture {
  std::vector<hsize_t> shape;
  std::vector<double> values;
  std::vector<std::string> nodes, tracks;
  std::optional<std::string> dims_text, dimension_names_text;
  std::vector<std::string> dims_array;
  bool integers = false;
  bool variable_names = false;
};

void write_names(H5::H5File& f, const char* name, const std::vector<std::string>& names, bool variable) {
  hsize_t n = names.size();
  H5::DataSpace space(1, &n);
  if (variable) {
    H5::StrType t(H5::PredType::C_S1, H5T_VARIABLE);
    std::vector<const char*> ptrs;
    for (const auto& s : names) ptrs.push_back(s.c_str());
    f.createDataSet(name, t, space).write(ptrs.data(), t);
    return;
  }
  std::size_t len = 1;
  for (const auto& s : names) len = std::max(len, s.size());
  H5::StrType t(H5::PredType::C_S1, len);
  std::string buf(n * len, '\0');
  for (std::size_t i = 0; i < names.size(); ++i) buf.replace(i * len, names[i].size(), names[i]);
  f.createDataSet(name, t, space).write(buf.data(), t);
}

void write_sleap(const std::filesystem::path& path, const Fixture& fx) {
  H5::H5File f(path.string(), H5F_ACC_TRUNC);
  H5::DataSpace space(static_cast<int>(fx.shape.size()), fx.shape.data());
  H5::DataSet d;
  if (fx.integers) {
    std::vector<std::int32_t> ints(fx.values.begin(), fx.values.end());
    d = f.createDataSet("tracks", H5::PredType::NATIVE_INT32, space);
    d.write(ints.data(), H5::PredType::NATIVE_INT32);
  } else {
    d = f.createDataSet("tracks", H5::PredType::NATIVE_DOUBLE, space);
    d.write(fx.values.data(), H5::PredType::NATIVE_DOUBLE);
  }
  if (fx.dims_text) {
    H5::StrType t(H5::PredType::C_S1, H5T_VARIABLE);
    d.createAttribute("dims", t, H5::DataSpace(H5S_SCALAR)).write(t, *fx.dims_text);
  }
  if (!fx.dims_array.empty()) {
    hsize_t n = fx.dims_array.size();
    H5::StrType t(H5::PredType::C_S1, H5T_VARIABLE);
    std::vector<const char*> ptrs;
    for (const auto& s : fx.dims_array) ptrs.push_back(s.c_str());
    d.createAttribute("dims", t, H5::DataSpace(1, &n)).write(t, ptrs.data());
  }
  if (fx.dimension_names_text) {
    H5::StrType t(H5::PredType::C_S1, H5T_VARIABLE);
    d.createAttribute("dimension_names", t, H5::DataSpace(H5S_SCALAR)).write(t, *fx.dimension_names_text);
  }
  if (!fx.nodes.empty()) write_names(f, "node_names", fx.nodes, fx.variable_names);
  if (!fx.tracks.empty()) write_names(f, "track_names", fx.tracks, !fx.variable_names);
}

// Values in SLEAP's own order (tracks, xy, nodes, frames): x = 100 t + 10 n + f, y = -x.
Fixture sleap_layout(std::size_t tracks, std::size_t nodes, std::size_t frames) {
  Fixture fx;
  fx.shape = {tracks, 2, nodes, frames};
  for (std::size_t t = 0; t < tracks; ++t)
    for (int c = 0; c < 2; ++c)
      for (std::size_t n = 0; n < nodes; ++n)
        for (std::size_t f = 0; f < frames; ++f) {
          const double x = 100.0 * t + 10.0 * n + f;
          fx.values.push_back(c == 0 ? x : -x);
        }
  return fx;
}

TEST(SleapTracks, AxisAssignment) {
  struct Case {
    std::vector<std::size_t> shape;
    std::vector<std::string> dims;
    std::optional<std::int64_t> nodes, tracks;
    std::optional<std::array<std::size_t, 4>> result;
  } cases[] = {
      // The tool's own layout (tracks, xy, nodes, frames) whenever it fits the names.
      {{1, 2, 3, 3}, {}, 3, std::nullopt, std::array<std::size_t, 4>{3, 1, 3, 2}},
      {{2, 2, 13, 3000}, {}, 13, 2, std::array<std::size_t, 4>{3000, 2, 13, 2}},
      {{2, 2, 13, 3000}, {}, std::nullopt, std::nullopt, std::array<std::size_t, 4>{3000, 2, 13, 2}},
      {{1000, 2, 5, 3}, {}, std::nullopt, std::nullopt, std::array<std::size_t, 4>{3, 1000, 5, 2}},
      // Arrays that do not fit it go by sizes.
      {{1000, 2, 5, 3}, {}, 5, 3, std::array<std::size_t, 4>{1000, 3, 5, 2}},
      {{1, 2, 3, 3}, {}, 3, 2, std::array<std::size_t, 4>{1, 2, 3, 2}},
      {{500, 5, 2, 3}, {}, 5, 3, std::array<std::size_t, 4>{500, 3, 5, 2}},
      {{2, 2, 6, 500}, {}, 6, 2, std::array<std::size_t, 4>{500, 2, 6, 2}},
      {{300, 300, 2, 1}, {}, std::nullopt, std::nullopt, std::array<std::size_t, 4>{300, 1, 300, 2}},
      {{7, 4, 5, 9},
       {"frame", "track", "node", "xy"},
       std::nullopt,
       std::nullopt,
       std::array<std::size_t, 4>{7, 4, 5, 9}},
      {{7, 4, 5, 9}, {"frame", "track", "node"}, std::nullopt, std::nullopt, std::nullopt},
      {{7, 4, 3, 2}, {"frame", "track", "node", "other"}, std::nullopt, std::nullopt, std::nullopt},
      {{7, 4, 5, 1}, {"frame", "track", "node", "xy"}, std::nullopt, std::nullopt, std::nullopt},
      {{7, 4, 5}, {}, std::nullopt, std::nullopt, std::nullopt},
      {{5, 7, 9, 11}, {}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::size_t n = 1;
    for (auto s : c.shape) n *= s;
    auto r = _normalize_sleap_tracks_array(std::vector<double>(n, 1.0), c.shape, c.dims, c.nodes, c.tracks);
    ASSERT_EQ(r.has_value(), c.result.has_value()) << c.shape[0] << "x" << c.shape[1];
    if (!r) continue;
    auto expected = *c.result;
    expected[3] = 2;
    EXPECT_EQ(r->shape, expected);
  }
  std::vector<double> stored(2 * 2 * 3 * 4);
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<double>(i);
  auto tool = _normalize_sleap_tracks_array(stored, {2, 2, 3, 4}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->shape, (std::array<std::size_t, 4>{4, 2, 3, 2}));
  // [f=1][t=1][n=0][xy=0] is stored [t=1][xy=0][n=0][f=1] = 1*24 + 1.
  EXPECT_EQ(tool->values[((1 * 2 + 1) * 3 + 0) * 2 + 0], 25.0);
  // Labelled axes 3, 0, 2, 1: the input taken in that order, coordinates cut to two.
  std::vector<double> v(2 * 4 * 3 * 5);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  auto r = _normalize_sleap_tracks_array(v, {2, 4, 3, 5}, {"n_tracks", "coords", "nodes", "frames"}, std::nullopt,
                                         std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shape, (std::array<std::size_t, 4>{5, 2, 3, 2}));
  // [f=1][t=1][n=2][xy=1] is input [t=1][xy=1][n=2][f=1] = 1*60 + 1*15 + 2*5 + 1.
  EXPECT_EQ(r->values[((1 * 2 + 1) * 3 + 2) * 2 + 1], 86.0);
  // Fewer numbers than the shape declares are not walked past their end.
  EXPECT_EQ(testing::failure_of<std::runtime_error>([] {
              _normalize_sleap_tracks_array(std::vector<double>(4, 1.0), {2, 2, 3, 5}, {}, std::nullopt, std::nullopt);
            }),
            "the tracks array holds 4 numbers, not as many as its shape declares");
}

TEST(SleapTracks, DimensionLabels) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"frame_track", "frame"},    {"n_instances", "track"}, {"keypoints", "node"},
      {"body_part", std::nullopt}, {"coords", "xy"},         {"xyz", "xy"},
      {"x", std::nullopt},         {"nodes_xy", "node"},     {" Frames ", "frame"},
  };
  for (const auto& [label, kind] : cases) EXPECT_EQ(_classify_sleap_dim(label), kind) << label;
  EXPECT_EQ(dims_from_text("frame, track,node xy"), (std::vector<std::string>{"frame", "track", "node", "xy"}));
  EXPECT_EQ(dims_from_text(R"([" Frame ", "TRACK", "", 3])"), (std::vector<std::string>{"frame", "track", "", "3"}));
  EXPECT_TRUE(dims_from_text("5").empty());
}

TEST(SleapFile, ToolLayoutAndNames) {
  TempDir dir;
  // Five tracks so the coordinate axis is the only axis of size 2 or 3.
  Fixture fx = sleap_layout(5, 4, 6);
  fx.nodes = {" Left Fin ", "head", "Mid", "tail"};
  fx.tracks = {"fishB", " fishA ", "fishC", "fishD", "fishE"};
  // fishA ties with the others on 4 points and wins by name.
  auto at = [&](std::size_t t, int c, std::size_t n, std::size_t f) -> double& {
    return fx.values[((t * 2 + c) * 4 + n) * 6 + f];
  };
  at(2, 0, 1, 2) = NAN;
  at(1, 0, 3, 1) = NAN;        // fishA has 3 points in frame 2
  at(1, 1, 0, 3) = -INFINITY;  // an infinite coordinate is kept: fishA keeps its 4 points in frame 4
  for (std::size_t t = 0; t < 5; ++t)
    for (std::size_t n = 0; n < 4; ++n) at(t, 1, n, 5) = NAN;  // frame 6 has no usable point
  write_sleap(dir / "clip.analysis.H5", fx);
  auto parsed = _parse_sleap_analysis_hdf(dir / "clip.analysis.H5");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->frames.size(), 5u);
  EXPECT_EQ(parsed->frames[0]["instance_id"], "fishA");
  EXPECT_EQ(
      parsed->frames[0]["points"].dump(),
      R"({"left_fin":{"x":100.0,"y":-100.0,"z":null,"score":null},"head":{"x":110.0,"y":-110.0,"z":null,"score":null},)"
      R"("mid":{"x":120.0,"y":-120.0,"z":null,"score":null},"tail":{"x":130.0,"y":-130.0,"z":null,"score":null}})");
  EXPECT_EQ(parsed->frames[1]["instance_id"], "fishB");
  EXPECT_EQ(parsed->frames[3]["instance_id"], "fishA");
  EXPECT_EQ(parsed->frames[3]["points"].size(), 4u);
  EXPECT_EQ(parsed->frames[3]["points"]["left_fin"]["y"].get<double>(), -INFINITY);
  EXPECT_EQ(parsed->frames[4]["frame_num"], 5);
  EXPECT_EQ(parsed->metadata.dump(),
            R"({"import_format":"sleap_analysis_hdf","selected_instance_strategy":"max_points_then_first_track",)"
            R"("point_names":["head","left_fin","mid","tail"],"track_ids":["fishA","fishB"]})");
}

TEST(SleapFile, OtherLayoutsAndRefusals) {
  TempDir dir;
  // Two tracks need the labels, here a JSON array in one text.
  Fixture two = sleap_layout(2, 4, 3);
  two.dims_text = R"(["tracks", "xy", "nodes", "frames"])";
  two.integers = true;
  two.variable_names = true;
  two.nodes = {"a", "b", "c", "d"};
  write_sleap(dir / "two.h5", two);
  auto parsed = _parse_sleap_analysis_hdf(dir / "two.h5");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->frames.size(), 3u);
  EXPECT_EQ(parsed->frames[2]["points"]["d"]["x"], 32.0);
  EXPECT_EQ(parsed->metadata["track_ids"].dump(), R"(["track_1"])");  // no track names: defaults, first wins the tie

  Fixture labelled = sleap_layout(2, 4, 3);
  labelled.dims_text = "tracks, coordinates, nodes, frames";
  labelled.nodes = {"a", "b", "c"};  // three names for four nodes: all defaults
  write_sleap(dir / "labelled.hdf5", labelled);
  parsed = _parse_sleap_analysis_hdf(dir / "labelled.hdf5");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->metadata["point_names"].dump(), R"(["sleap_node_1","sleap_node_2","sleap_node_3","sleap_node_4"])");

  // "dimension_names" counts only when "dims" is missing or false: a "dims"
  // that is true but names no axes leaves the axes to the sizes (4 frames in
  // the tool's layout), where the wrong fallback labels would give 2.
  struct DimsCase {
    std::optional<std::string> text;
    std::vector<std::string> array;
    std::size_t frames;
  } dims_cases[] = {{"5", {}, 4}, {std::nullopt, {"frames"}, 4}, {"", {}, 2}, {std::nullopt, {}, 2}};
  for (const auto& c : dims_cases) {
    Fixture fx = sleap_layout(2, 3, 4);
    fx.nodes = {"a", "b", "c"};
    fx.dims_text = c.text;
    fx.dims_array = c.array;
    fx.dimension_names_text = "frames, tracks, nodes, xy";
    write_sleap(dir / "dims.h5", fx);
    parsed = _parse_sleap_analysis_hdf(dir / "dims.h5");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->frames.size(), c.frames) << c.text.value_or("(array)");
  }
  // A "dims" array of several labels has no truth: not this format, and the
  // dispatch names the file unsupported. Under "dimension_names" it gives no labels.
  Fixture several = sleap_layout(2, 3, 4);
  several.nodes = {"a", "b", "c"};
  several.dims_array = {"tracks", "xy", "nodes", "frames"};
  write_sleap(dir / "several.h5", several);
  EXPECT_FALSE(_parse_sleap_analysis_hdf(dir / "several.h5"));
  EXPECT_EQ(testing::failure_of<std::runtime_error>([&] {
              _parse_imported_pose_frames(dir / "several.h5", "sleap");
            }).substr(0, 54),
            "Unsupported pose import format for sleap: several.h5. ");

  {
    H5::H5File f((dir / "no_tracks.h5").string(), H5F_ACC_TRUNC);
    write_names(f, "node_names", {"a"}, false);
  }
  Fixture nan_only = sleap_layout(3, 4, 5);
  for (auto& v : nan_only.values) v = NAN;
  write_sleap(dir / "nan.h5", nan_only);
  testing::write_text(dir / "garbage.h5", "\x89HDF\r\n\x1a\n truncated");
  write_sleap(dir / "right.csv", sleap_layout(3, 4, 2));
  for (const char* name : {"no_tracks.h5", "nan.h5", "garbage.h5", "right.csv", "missing.h5"})
    EXPECT_FALSE(_parse_sleap_analysis_hdf(dir / name)) << name;

  // A tracks array whose axes cannot be told apart is not this format: the
  // dispatch tries the others and names the file unsupported.
  Fixture odd;
  odd.shape = {5, 7, 9, 11};
  odd.values.assign(5 * 7 * 9 * 11, 1.0);
  write_sleap(dir / "odd.h5", odd);
  EXPECT_FALSE(_parse_sleap_analysis_hdf(dir / "odd.h5"));
  EXPECT_EQ(testing::failure_of<std::runtime_error>([&] {
              _parse_imported_pose_frames(dir / "odd.h5", "sleap");
            }).substr(0, 50),
            "Unsupported pose import format for sleap: odd.h5. ");

  // Without names or labels the axes are the normaliser's: the tool's own
  // layout (tracks, x/y, nodes, frames) where axis 1 holds two entries, else
  // the size rules (x/y on axis 2 when it is a candidate, else the lowest one).
  // A cell's value is 1000 i0 + 100 i1 + 10 i2 + i3 of its stored place; the
  // first point of the first record shows which axes gave x and y.
  const struct {
    std::vector<std::size_t> shape;
    std::size_t frames, points;
    double x, y;
  } unnamed[] = {
      {{3, 2, 5, 100}, 100, 5, 0, 100},  // tool's layout
      {{100, 3, 5, 2}, 100, 5, 0, 100},  // x/y on axis 1, tracks on axis 3
      {{100, 2, 5, 3}, 3, 5, 0, 100},    // tool's layout: 100 tracks, 3 frames
      {{2, 2, 5, 2}, 2, 5, 0, 100},      // tool's layout
      {{30, 30, 2, 1}, 30, 30, 0, 10},   // x/y on axis 2, frames on axis 0, one track
  };
  for (const auto& c : unnamed) {
    Fixture fx;
    fx.shape.assign(c.shape.begin(), c.shape.end());
    for (std::size_t a = 0; a < c.shape[0]; ++a)
      for (std::size_t b = 0; b < c.shape[1]; ++b)
        for (std::size_t d = 0; d < c.shape[2]; ++d)
          for (std::size_t e = 0; e < c.shape[3]; ++e)
            fx.values.push_back(1000.0 * static_cast<double>(a) + 100.0 * static_cast<double>(b) +
                                10.0 * static_cast<double>(d) + static_cast<double>(e));
    write_sleap(dir / "unnamed.h5", fx);
    std::string shown;
    for (auto d : c.shape) shown += (shown.empty() ? "" : ", ") + std::to_string(d);
    SCOPED_TRACE(shown);
    const auto got = _parse_sleap_analysis_hdf(dir / "unnamed.h5");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frames.size(), c.frames);
    EXPECT_EQ(got->frames[0]["points"].size(), c.points);
    EXPECT_EQ(got->frames.back()["frame_num"], static_cast<std::int64_t>(c.frames));
    EXPECT_EQ(got->frames[0]["points"]["sleap_node_1"]["x"].get<double>(), c.x);
    EXPECT_EQ(got->frames[0]["points"]["sleap_node_1"]["y"].get<double>(), c.y);
  }

  // Through the dispatch: a SLEAP file without "tracks" is no supported format.
  EXPECT_EQ(_parse_imported_pose_frames(dir / "labelled.hdf5", "sleap").metadata["import_format"],
            "sleap_analysis_hdf");
  EXPECT_THROW(_parse_imported_pose_frames(dir / "no_tracks.h5", "sleap"), std::runtime_error);
  EXPECT_THROW(_parse_imported_pose_frames(dir / "labelled.hdf5", "apt"), std::runtime_error);
}

// The node names' global heap damaged as fuzzing found it: an object the
// library's parse loops on, one running past its collection, a text whose
// index the collection lacks and an object longer than the text pointing at
// it. Each once crashed or hung the reader; now the names are unreadable and
// the file ends in the import's error naming it.
TEST(SleapFile, DamagedGlobalHeapOfTheNames) {
  TempDir dir;
  Fixture fx = sleap_layout(1, 4, 3);
  fx.nodes = {"a", "b", "c", "d"};
  fx.variable_names = true;
  write_sleap(dir / "intact.h5", fx);
  ASSERT_TRUE(_parse_sleap_analysis_hdf(dir / "intact.h5"));
  const std::string intact = testing::read_text(dir / "intact.h5");
  const std::size_t heap = intact.find("GCOL");
  ASSERT_NE(heap, std::string::npos);
  // The first object's header follows the collection's 16-byte header:
  // index (2 bytes), references (2), reserved (4), size (8).
  const std::size_t first = heap + 16;
  auto set = [](std::string& b, std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const struct {
    const char* name;
    std::size_t at;
    std::uint64_t value;
    int width;
    std::size_t at2 = 0;  // a second field, when nonzero
    std::uint64_t value2 = 0;
  } cases[] = {
      {"loop.h5", first, 0, 2, first + 8, 0},  // free space of no size
      {"past.h5", first + 8, 1u << 20, 8},
      {"index.h5", first, 9, 2},
      {"longer.h5", first + 8, 5, 8},
  };
  ::setenv("ZORVELA_OUTSIDE_READ_LIMIT", "2", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = intact;
    set(bytes, c.at, c.value, c.width);
    if (c.at2) set(bytes, c.at2, c.value2, 8);
    testing::write_text(dir / c.name, bytes);
    EXPECT_FALSE(_parse_sleap_analysis_hdf(dir / c.name));
    const std::string why =
        testing::failure_of<std::runtime_error>([&] { _parse_imported_pose_frames(dir / c.name, "sleap"); });
    EXPECT_EQ(why.rfind(std::string("Unsupported pose import format for sleap: ") + c.name + ".", 0), 0u) << why;
  }
  ::unsetenv("ZORVELA_OUTSIDE_READ_LIMIT");
}

// Kept from fuzzing: a compressed tracks array whose chunks are wider than
// its fixed last axis (65541 against 5), which the library copied past the
// chunk it inflated. The layout is refused before it is read.
TEST(SleapFile, ChunksWiderThanAFixedAxis) {
  const std::filesystem::path file =
      ZORVELA_TEST_SOURCE_DIR "/v2/local/pose_import_bridge/tests/data/sleap_chunk_wider_than_axis.analysis.h5";
  EXPECT_FALSE(_parse_sleap_analysis_hdf(file));
  EXPECT_EQ(testing::failure_of<std::runtime_error>([&] {
              _parse_imported_pose_frames(file, "sleap");
            }).rfind("Unsupported pose import format for sleap: sleap_chunk_wider_than_axis.analysis.h5.", 0),
            0u);
}

TEST(SleapFile, ImportRunFromPython) {
  TempDir dir;
  std::filesystem::create_directories(dir / "videos");
  testing::write_text(dir / "videos" / "clip01.mp4", "not a video");  // the frame rate falls back
  Fixture fx = sleap_layout(5, 4, 8);                                 // more frames than tracks: no names needed
  fx.nodes = {"tail", "spine1", "head", "fin"};
  write_sleap(dir / "videos" / "clip01.analysis.h5", fx);
  auto r = testing::run_python(testing::job_folder_names_python() + R"(
import json, pathlib, sys
import pose_import_bridge as p
d = pathlib.Path(sys.argv[1])
task = {"tracking_backend_id": "sleap", "video_path": str(d / "videos" / "clip01.mp4"), "video_ident": "clip01"}
print(p.run_external_pose_import(task_data=task, status_file=d / STATUS_FILE, control_file=d / CONTROL_FILE,
                                 v2_root=d / "v2", analysis_manifest_path=d / "m.json"))
print(json.loads((d / STATUS_FILE).read_text())["message"])
print((d / "v2" / "tracks" / "unknown" / "clip01.track").read_text().split('", "')[2])
block = json.loads((d / "m.json").read_text())["external_pose_import"]
print(block["import_format"], block["selected_instance_strategy"], block["point_names"], block["fps_assumed"])
)",
                               {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "sleap\n"
            "Imported 8 frames from sleap pose output\n"
            "{'num': 3, 'time': 0.066667, 'x': 17.0, 'y': -17.0, 'world_z': nan, 'x_zone': 0, 'y_zone': 0, "
            "'z_score': 0, 'area': 0, 'poza': 'pose_4pt', 'accuracy': '', 'detection': 'sleap', "
            "'tail_points_x': '22.0000,12.0000,32.0000,2.0000', "
            "'tail_points_y': '-22.0000,-12.0000,-32.0000,-2.0000', 'pose_tool': 'sleap', "
            "'pose_import_format': 'sleap_analysis_hdf', 'pose_point_count': 4, "
            "'body_parts_json': '{\"tail\":{\"x\":2.0,\"y\":-2.0,\"z\":null,\"score\":null},"
            "\"spine1\":{\"x\":12.0,\"y\":-12.0,\"z\":null,\"score\":null},"
            "\"head\":{\"x\":22.0,\"y\":-22.0,\"z\":null,\"score\":null},"
            "\"fin\":{\"x\":32.0,\"y\":-32.0,\"z\":null,\"score\":null}}', 'head_label': 'head', "
            "'tail_label': 'tail', 'head_x': 22.0, 'head_y': -22.0, 'tail_x': 2.0, 'tail_y': -2.0}\n"
            "sleap_analysis_hdf max_points_then_first_track ['fin', 'head', 'spine1', 'tail'] 30.0\n");
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
