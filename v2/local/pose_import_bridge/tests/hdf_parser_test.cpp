// DeepLabCut tables written at test time by Debian's pandas, the way the tool writes them.
#include "pose_import_bridge/hdf_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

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
df3.iloc[1, 0] = np.nan      # the tool's NaN: nose not found in row 1
df3.iloc[2, :] = np.nan      # nothing found in row 2
df3.to_hdf(out + "/t3.h5", key="df_with_missing", format="table", mode="w")
df3.to_hdf(out + "/f3.H5", key="df_with_missing", mode="w")
df3.to_hdf(out + "/t3.hdf", key="df_with_missing", format="table", mode="w")
cols4 = pd.MultiIndex.from_product([["DLC"], ["individual2", "individual10"], ["nose", "tail", "fin"], ["x", "y", "likelihood"]],
                                   names=["scorer", "individuals", "bodyparts", "coords"])
v = np.arange(36, dtype=float).reshape(2, 18)
v[1, 9:] = np.nan          # individual10 not found in row 1
v[1, 2] = np.nan           # a NaN likelihood alone keeps the point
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
# Column labels pickled as a NumPy object array: read like the plain list.
import pickle
df3.to_hdf(out + "/npaxes.h5", key="df_with_missing", format="table", mode="w")
labels = np.empty(len(df3.columns), dtype=object)
labels[:] = list(df3.columns)
with tables.open_file(out + "/npaxes.h5", "a") as f:
    node = f.get_node("/df_with_missing")
    node._v_attrs._g__setattr("non_index_axes", np.bytes_(pickle.dumps([(1, labels)], protocol=2)))
# A pickled attribute that names a callable: reading must refuse it, never run it.
df3.to_hdf(out + "/evil.h5", key="df_with_missing", format="table", mode="w")
with tables.open_file(out + "/evil.h5", "a") as f:
    node = f.get_node("/df_with_missing")
    node._v_attrs._g__setattr("non_index_axes", np.bytes_(b"cos\nsystem\n(S'touch " + out.encode() + b"/ran'\ntR."))
)",
                                 {dir_->str()});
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
    ASSERT_EQ(parsed->frames.size(), 2u) << name;
    EXPECT_EQ(parsed->frames[0].dump(),
              R"({"frame_num":1,"points":{"nose":{"x":0.0,"y":1.0,"z":null,"score":2.0},)"
              R"("tail_base":{"x":3.0,"y":4.0,"z":null,"score":5.0}},"instance_id":"default"})")
        << name;
    EXPECT_EQ(
        parsed->frames[1].dump(),
        R"({"frame_num":2,"points":{"tail_base":{"x":9.0,"y":10.0,"z":null,"score":11.0}},"instance_id":"default"})")
        << name;
    EXPECT_EQ(
        parsed->metadata.dump(),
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
    EXPECT_EQ(parsed->frames[0]["instance_id"], "individual10");  // equal counts: "individual10" < "individual2"
    EXPECT_EQ(parsed->frames[0]["points"].size(), 3u);
    EXPECT_EQ(parsed->frames[0]["points"]["nose"]["x"], 9.0);
    // The animal the tool did not find is no candidate, whatever its name.
    EXPECT_EQ(parsed->frames[1]["instance_id"], "individual2");
    EXPECT_EQ(parsed->frames[1]["points"].size(), 3u);
    EXPECT_EQ(parsed->frames[1]["points"]["nose"]["x"], 18.0);
    EXPECT_TRUE(std::isnan(parsed->frames[1]["points"]["nose"]["score"].get<double>()));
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
  EXPECT_EQ(two->frames.size(), 2u);
  auto first = _parse_dlc_hdf(at("two_plain.h5"));
  ASSERT_TRUE(first);  // no preferred key: the first one
  EXPECT_EQ(first->frames.size(), 2u);
  EXPECT_EQ(_read_pandas_hdf(at("two_plain.h5")).pandas_type, "frame_table");
  for (const char* name : {"series.h5", "empty.h5", "flat.h5", "missing.h5"})
    EXPECT_FALSE(_parse_dlc_hdf(at(name))) << name;
  EXPECT_THROW(_read_pandas_hdf(at("empty.h5")), pandas_hdf::KeyError);
}

TEST_F(DlcHdf, ColumnLabelsPickledAsNumpyArray) {
  auto plain = _parse_dlc_hdf(at("t3.h5"));
  auto numpy = _parse_dlc_hdf(at("npaxes.h5"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(numpy);
  // Compared as text: NaN cells never equal themselves.
  EXPECT_EQ(json::dumps(numpy->frames), json::dumps(plain->frames));
  EXPECT_EQ(json::dumps(numpy->metadata), json::dumps(plain->metadata));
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

// NumPy scalars as the Python numbers they stand for, so the reading can be
// compared with what Python's tolist() prints.
pyrepr::Value plain(const pyrepr::Value& v) {
  switch (v.kind()) {
    case pyrepr::Kind::NumpyInt: return pyrepr::Value(static_cast<long long>(v.as_int()));
    case pyrepr::Kind::NumpyFloat: return pyrepr::Value(v.as_double());
    case pyrepr::Kind::NumpyBool: return pyrepr::Value(v.as_bool());
    case pyrepr::Kind::List:
    case pyrepr::Kind::Tuple: {
      std::vector<pyrepr::Value> items;
      for (const auto& item : v.items()) items.push_back(plain(item));
      return v.kind() == pyrepr::Kind::List ? pyrepr::Value::list(std::move(items))
                                            : pyrepr::Value::tuple(std::move(items));
    }
    case pyrepr::Kind::Dict: {
      auto d = pyrepr::Value::dict();
      for (std::size_t i = 0; i < v.size(); ++i) d.set(plain(v.key_at(i)), plain(v.value_at(i)));
      return d;
    }
    default: return v;
  }
}

TEST(DataPickle, NumpyArraysWrittenByPython) {
  TempDir dir;
  auto r = testing::run_python(R"(
import sys, pickle, numpy as np
out = sys.argv[1]
values = [
    np.array([1.5, -2.0, np.inf]),
    np.array([[1, -2, 3], [4, 5, -6]], dtype=np.int32),
    np.asfortranarray(np.arange(6, dtype=np.int16).reshape(2, 3)),
    np.array([0.5, 2.0], dtype=">f4"),
    np.array([1.5, -0.25], dtype=np.float16),
    np.array([255, 7], dtype=np.uint8),
    np.array([True, False]),
    np.array(["ab", "cé", ""]),
    np.array([b"xy", b"z"]),
    np.array(["nose", ("DLC", "fin", 3), None, 2.5], dtype=object),
    np.zeros((0, 2)),
    np.int64(-3),
    np.float32(0.5),
    [(1, np.array(["x", "y"], dtype=object))],
]
def tolist(v):
    if isinstance(v, (np.ndarray, np.generic)):
        return tolist(v.tolist())
    if isinstance(v, bytes):
        return v.decode("latin1")  # bytes read as text
    if isinstance(v, (list, tuple)):
        return type(v)(tolist(x) for x in v)
    return v
n = 0
for proto in range(6):
    for v in values:
        with open("%s/%d.pkl" % (out, n), "wb") as f:
            f.write(pickle.dumps(v, protocol=proto))
        print(repr(tolist(v)).replace("\n", ""))
        n += 1
)",
                               {dir.str()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream expected(r.out);
  std::string line;
  int n = 0;
  for (; std::getline(expected, line); ++n) {
    auto v = data_pickle::loads(testing::read_text(dir.path() / (std::to_string(n) + ".pkl")));
    ASSERT_TRUE(v) << n << ": " << line;
    EXPECT_EQ(pyrepr::repr(plain(*v)), line) << n;
  }
  EXPECT_EQ(n, 6 * 14);
  // Items keep their NumPy type: a label read from an int32 array is an int32.
  auto ints = data_pickle::loads(testing::read_text(dir.path() / "1.pkl"));
  ASSERT_TRUE(ints);
  EXPECT_EQ(ints->items()[0].items()[1].numpy_type(), "int32");
  EXPECT_EQ(ints->items()[0].items()[1].as_int(), -2);
}

TEST(DataPickle, NumpyNamesAloneDoNotOpenTheDoor) {
  for (const char* bad : {
           // A bare NumPy function or type is no data.
           "cnumpy\ndtype\n.",
           "cnumpy\ndtype\n(Vf8\nI00\nI01\ntR.",
           // Other NumPy callables, and callables reached through an allowed one.
           "cnumpy\nload\n(Vx\ntR.",
           "cnumpy.core.multiarray\n_reconstruct\n(cos\nsystem\n(I0\ntVb\ntR.",
           "cnumpy.core.multiarray\n_reconstruct\n(cnumpy\ndtype\n(I0\ntVb\ntR.",
           // An object array whose items name something else.
           "cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\n(I0\ntVb\ntR(I1\n(I1\ntcnumpy\ndtype\n("
           "VO8\nI00\nI01\ntR"
           "(I3\nV|\nNNNI-1\nI-1\nI63\ntb(lp0\ncos\nsystem\natb.",
           // Data that does not fit the shape, and unknown kinds.
           "cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\n(I0\ntVb\ntR(I1\n(I3\ntcnumpy\ndtype\n("
           "Vf8\nI00\nI01\ntR"
           "(I3\nV<\nNNNI-1\nI-1\nI0\ntbI00\nS'\\x00\\x00'\ntb.",
           "cnumpy\ndtype\n(VM8\nI00\nI01\ntR.",
           // An empty array that claims a huge outer extent.
           "cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\n(I0\ntVb\ntR(I1\n(I4000000000\nI0\ntcnumpy\ndtype\n"
           "(Vf8\nI00\nI01\ntR(I3\nV<\nNNNI-1\nI-1\nI0\ntbI00\nc__builtin__\nbytes\n(tRtb.",
           // The encoder only with latin1, bytes() only empty.
           "c__builtin__\nbytes\n(Vx\ntR.",
           "c_codecs\nencode\n(Vx\nVutf-7\ntR.",
       })
    EXPECT_FALSE(data_pickle::loads(bad)) << bad;
  // The same empty array with a modest extent reads as four empty rows.
  auto empty = data_pickle::loads(
      "cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\n(I0\ntVb\ntR(I1\n(I4\nI0\ntcnumpy\ndtype\n"
      "(Vf8\nI00\nI01\ntR(I3\nV<\nNNNI-1\nI-1\nI0\ntbI00\nc__builtin__\nbytes\n(tRtb.");
  ASSERT_TRUE(empty);
  EXPECT_EQ(pyrepr::repr(*empty), "[[], [], [], []]");
}

}  // namespace
}  // namespace zorvela::pose_import_bridge
