// DeepLabCut tables written at test time by Debian's pandas, the way the tool writes them.
#include "pose_import_bridge/hdf_parser.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/data_pickle.h"
#include "testing/support.h"

namespace zorvela::pose_import_bridge {
namespace {

using json::Value;
using testing::TempDir;

class DlcHdf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto r = testing::run_python(R"(
import sys, numpy as np, pandas as pd
out = sys.argv[1]
cols3 = pd.MultiIndex.from_product([["DLC_resnet50"], ["nose", "Tail Base"], [" X ", "y", "Likelihood"]],
                                   names=["scorer", "bodyparts", "coords"])
df3 = pd.DataFrame(np.arange(18, dtype=float).reshape(3, 6), columns=cols3)
df3.iloc[1, 0] = np.nan      # nose x missing in row 1: NaN is present
df3.iloc[2, :] = np.nan
df3.to_hdf(out + "/t3.h5", key="df_with_missing", format="table", mode="w")
df3.to_hdf(out + "/f3.H5", key="df_with_missing", mode="w")
df3.to_hdf(out + "/t3.hdf", key="df_with_missing", format="table", mode="w")
cols4 = pd.MultiIndex.from_product([["DLC"], ["individual2", "individual10"], ["nose", "tail", "fin"], ["x", "y", "likelihood"]],
                                   names=["scorer", "individuals", "bodyparts", "coords"])
v = np.arange(36, dtype=float).reshape(2, 18)
v[1, :] = np.nan           # NaN cells are present values: every point counts
df4 = pd.DataFrame(v, columns=cols4, index=[0, 1])
uneven = pd.MultiIndex.from_tuples([("DLC", "individual2", p, c) for p in ["nose", "tail", "fin"] for c in ["x", "y"]] +
                                   [("DLC", "individual10", p, c) for p in ["nose", "tail"] for c in ["x", "y"]] +
                                   [("DLC", " Bodyparts ", "fin", "x"), ("DLC", " Bodyparts ", "fin", "y"), ("DLC", "individual10", "gill", "w")])
pd.DataFrame(np.ones((1, 13)), columns=uneven).to_hdf(out + "/t4uneven.h5", key="df_with_missing", format="table", mode="w")
df4.to_hdf(out + "/t4.h5", key="df_with_missing", format="table", mode="w")
df4.to_hdf(out + "/f4.hdf5", key="df_with_missing", mode="w")
other = pd.DataFrame({"a": [1.0]})
other.to_hdf(out + "/two.h5", key="aaa", format="table", mode="w")
df3.to_hdf(out + "/two.h5", key="df_with_missing", format="table", mode="a")
other.to_hdf(out + "/two_plain.h5", key="zz_second", format="table", mode="w")
df3.to_hdf(out + "/two_plain.h5", key="aa_first", format="table", mode="a")
pd.Series([1.0, 2.0]).to_hdf(out + "/series.h5", key="s", format="table", mode="w")
import tables
tables.open_file(out + "/empty.h5", "w").close()
flat = pd.DataFrame({"x": [1.0], "y": [2.0]})
flat.to_hdf(out + "/flat.h5", key="df_with_missing", format="table", mode="w")
# A pickled attribute that names a callable: reading must refuse it, never run it.
df3.to_hdf(out + "/evil.h5", key="df_with_missing", format="table", mode="w")
with tables.open_file(out + "/evil.h5", "a") as f:
    node = f.get_node("/df_with_missing")
    node._v_attrs._g__setattr("non_index_axes", np.bytes_(b"cos\nsystem\n(S'touch " + out.encode() + b"/ran'\ntR."))
)", {dir_->str()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path at(const char* name) { return dir_->path() / name; }
  static TempDir* dir_;
};

TempDir* DlcHdf::dir_ = nullptr;

TEST_F(DlcHdf, ThreeLevelsInBothLayouts) {
  for (const char* name : {"t3.h5", "f3.H5"}) {
    auto parsed = _parse_dlc_hdf(at(name));
    ASSERT_TRUE(parsed) << name;
    ASSERT_EQ(parsed->frames.size(), 3u) << name;
    EXPECT_EQ(parsed->frames[0].dump(),
              R"({"frame_num":1,"points":{"nose":{"x":0.0,"y":1.0,"z":null,"score":2.0},)"
              R"("tail_base":{"x":3.0,"y":4.0,"z":null,"score":5.0}},"instance_id":"default"})")
        << name;
    EXPECT_TRUE(std::isnan(parsed->frames[1]["points"]["nose"]["x"].get<double>()));
    EXPECT_EQ(parsed->frames[2]["frame_num"], 3);
    EXPECT_TRUE(std::isnan(parsed->frames[2]["points"]["tail_base"]["y"].get<double>()));
    EXPECT_EQ(parsed->metadata.dump(),
              R"({"import_format":"deeplabcut_hdf_multiindex","selected_instance_strategy":"max_points_then_first_individual",)"
              R"("point_names":["nose","tail_base"],"instance_ids":["default"]})");
  }
  EXPECT_FALSE(_parse_dlc_hdf(at("t3.hdf")));
}

TEST_F(DlcHdf, FourLevelsChooseTheRichestIndividual) {
  for (const char* name : {"t4.h5", "f4.hdf5"}) {
    auto parsed = _parse_dlc_hdf(at(name));
    ASSERT_TRUE(parsed) << name;
    ASSERT_EQ(parsed->frames.size(), 2u);
    for (const auto& frame : parsed->frames) {
      EXPECT_EQ(frame["instance_id"], "individual10");  // equal counts: "individual10" < "individual2"
      EXPECT_EQ(frame["points"].size(), 3u);
    }
    EXPECT_EQ(parsed->frames[0]["points"]["nose"]["x"], 9.0);
    EXPECT_TRUE(std::isnan(parsed->frames[1]["points"]["fin"]["score"].get<double>()));
    EXPECT_EQ(parsed->metadata["instance_ids"], json::loads(R"(["individual10", "individual2"])"));
    EXPECT_EQ(parsed->metadata["point_names"], json::loads(R"(["fin", "nose", "tail"])"));
  }
  auto uneven = _parse_dlc_hdf(at("t4uneven.h5"));
  ASSERT_TRUE(uneven);
  EXPECT_EQ(uneven->frames[0]["instance_id"], "individual2");
  EXPECT_EQ(uneven->frames[0]["points"].size(), 3u);
  EXPECT_EQ(uneven->metadata["instance_ids"], json::loads(R"(["default", "individual10", "individual2"])"));
}

TEST_F(DlcHdf, StoresWithSeveralObjectsAndOtherShapes) {
  auto two = _parse_dlc_hdf(at("two.h5"));
  ASSERT_TRUE(two);  // "df_with_missing" wins though it is listed second
  EXPECT_EQ(two->frames.size(), 3u);
  auto first = _parse_dlc_hdf(at("two_plain.h5"));
  ASSERT_TRUE(first);  // no preferred key: the first one
  EXPECT_EQ(first->frames.size(), 3u);
  EXPECT_EQ(_read_pandas_hdf(at("two_plain.h5")).pandas_type, "frame_table");
  for (const char* name : {"series.h5", "empty.h5", "flat.h5", "missing.h5"}) EXPECT_FALSE(_parse_dlc_hdf(at(name))) << name;
  EXPECT_THROW(_read_pandas_hdf(at("empty.h5")), pandas_hdf::KeyError);
}

TEST_F(DlcHdf, DamagedFilesAndPicklesThatCallRead) {
  EXPECT_FALSE(_parse_dlc_hdf(at("evil.h5")));
  EXPECT_FALSE(std::filesystem::exists(at("ran")));

  const std::string whole = testing::read_text(at("t3.h5"));
  testing::write_text(at("cut.h5"), whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(_parse_dlc_hdf(at("cut.h5")));
  testing::write_text(at("text.h5"), "not an HDF5 file");
  EXPECT_FALSE(_parse_dlc_hdf(at("text.h5")));
}

TEST(DataPickle, PlainDataOnly) {
  auto v = data_pickle::loads("(lp0\n(I1\n(lp1\n(Va\np2\nVb\\u00e9\np3\nI3\ntp4\natp5\na.");
  ASSERT_TRUE(v);
  EXPECT_EQ(pyrepr::repr(*v), "[(1, [('a', 'bé', 3)])]");
  static const char kProto4[] =
      "\x80\x04\x95\x18\x00\x00\x00\x00\x00\x00\x00]\x94(K\x01G?\xf8\x00\x00\x00\x00\x00\x00\x8c\x01x\x94N\x88\x86\x94"
      "e.";
  auto binary = data_pickle::loads(std::string(kProto4, sizeof kProto4 - 1));
  ASSERT_TRUE(binary);
  EXPECT_EQ(pyrepr::repr(*binary), "[1, 1.5, 'x', (None, True)]");
  auto d = data_pickle::loads("(dp0\nVk\np1\nI00\ns.");
  ASSERT_TRUE(d);
  EXPECT_EQ(pyrepr::repr(*d), "{'k': False}");
  for (const char* bad : {"cos\nsystem\n(S'ls'\ntR.", "(lp0\n", "", "I1\nI2\n.", "c__builtin__\nlist\n)R."})
    EXPECT_FALSE(data_pickle::loads(bad)) << bad;
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
