// N-d arrays and the MATLAB and HDF5 readers that produce them.
#include <gtest/gtest.h>
#include <hdf5.h>

#include "common/hdf5_data.h"
#include "common/mat_file.h"
#include "common/ndarray.h"
#include "mat_fixture.h"
#include "testing/support.h"

namespace zorvela::ndarray {
namespace {

// Every element holds its own flat index, so a value found after an operation tells which source
// element it came from. The loop bound must follow from the shape, as numbers is still empty when
// it starts.
Array iota(std::vector<std::size_t> shape) {
  Array a;
  a.shape = std::move(shape);
  for (std::size_t i = 0; i < a.size(); ++i) a.numbers.push_back(static_cast<double>(i));
  return a;
}

// Each axis is followed by a comma, so {2, 3} gives "(2,3,)" and an array without axes gives "()".
std::string shape_text(const Array& a) {
  std::string s = "(";
  for (std::size_t d : a.shape) s += std::to_string(d) + ",";
  return s + ")";
}

TEST(NdArray, ShapeOperationsKeepRowMajorElements) {
  const Array a = iota({2, 3, 4});
  // numpy: a.transpose(2, 0, 1)[1, 1, 2] == a[1, 2, 1] == 1*12 + 2*4 + 1
  const Array t = transpose(a, {2, 0, 1});
  EXPECT_EQ(shape_text(t), "(4,2,3,)");
  // In the shape (4, 2, 3) one step along the axes moves 6, 3 and 1 elements, so the index [1, 1,
  // 2] is flat position 11.
  EXPECT_EQ(t.numbers[1 * 6 + 1 * 3 + 2], 21.0);
  const Array m = moveaxis(a, 0, 2);  // (3, 4, 2): m[i, j, k] == a[k, i, j]
  EXPECT_EQ(shape_text(m), "(3,4,2,)");
  // This is m[2, 3, 1], at steps of 8, 2 and 1. It must hold a[1, 2, 3], the value 23.
  EXPECT_EQ(m.numbers[2 * 8 + 3 * 2 + 1], 1 * 12 + 2 * 4 + 3.0);
  // The second move undoes the first, so the elements return to their first order.
  const Array back = moveaxis(moveaxis(a, 1, 0), 0, 1);
  EXPECT_EQ(back.numbers, a.numbers);
  EXPECT_EQ(shape_text(squeeze(iota({1, 3, 1, 2, 1}))), "(3,2,)");
  // Squeezing an array whose axes all have length 1 leaves no axis, but still one element.
  EXPECT_EQ(shape_text(squeeze(iota({1, 1}))), "()");
  EXPECT_EQ(reshape(a, {4, 6}).numbers, a.numbers);
  // The array has 24 elements and the new shape would need 25.
  EXPECT_THROW(reshape(a, {5, 5}), std::invalid_argument);
  EXPECT_THROW(as_float64(asarray(Data::str("x"))), std::invalid_argument);
}

TEST(NdArray, ValuesBecomeArraysAsNumPyMakesThem) {
  // A single fractional number among the int64 values makes the whole array float64.
  const Data rows = Data::list({Data::list({Data::num(1, "int64"), Data::num(2, "int64")}),
                                Data::list({Data::num(3, "int64"), Data::num(4.5)})});
  const Array a = asarray(rows);
  EXPECT_EQ(shape_text(a), "(2,2,)");
  EXPECT_EQ(a.kind, Kind::Number);
  EXPECT_EQ(a.dtype, "float64");
  EXPECT_EQ(a.numbers, (std::vector<double>{1, 2, 3, 4.5}));
  EXPECT_EQ(asarray(Data::list({Data::boolean(true), Data::boolean(false)})).kind, Kind::Bool);
  EXPECT_EQ(asarray(Data::list({Data::str("a"), Data::str("b")})).kind, Kind::Text);
  EXPECT_EQ(asarray(Data::list({Data::bytes("a")})).kind, Kind::Bytes);
  // Text mixed with none has no common kind, so the elements are kept as they are.
  EXPECT_EQ(asarray(Data::list({Data::str("a"), Data::none()})).kind, Kind::Generic);
  // A map is not a sequence to spread out; it becomes the one element of an array without axes.
  const Array single = asarray(Data::map());
  EXPECT_EQ(single.kind, Kind::Generic);
  EXPECT_EQ(single.ndim(), 0u);
  // Rows of different lengths: refused, or kept whole as generic elements.
  const Data ragged = Data::list({Data::list({Data::num(1)}), Data::list({Data::num(1), Data::num(2)})});
  EXPECT_THROW(asarray(ragged), std::invalid_argument);
  const Array rows_whole = asarray_object(ragged);
  // Only the outer list becomes an axis. Each row stays a list of its own length.
  EXPECT_EQ(shape_text(rows_whole), "(2,)");
  EXPECT_TRUE(rows_whole.items[1].is(Data::Type::List));
  // Arrays inside lists stack.
  const Data stacked = Data::list({Data::of(iota({3})), Data::of(iota({3}))});
  // Two arrays of shape (3,) gain a new first axis for the list.
  EXPECT_EQ(shape_text(asarray(stacked)), "(2,3,)");
}

TEST(MatFile, VariablesAsTheyLoadWithSimplifiedCells) {
  testing::TempDir dir;
  namespace m = testing::mat;
  // Compressed as a writer leaves its variables too: matio rounds the sizes
  // inside them its own way, and the reader's layout check takes them.
  for (const auto how : {MAT_COMPRESSION_NONE, MAT_COMPRESSION_ZLIB}) {
    SCOPED_TRACE(how == MAT_COMPRESSION_ZLIB ? "compressed" : "plain");
    const auto path = dir / "result.mat";
    // Elements of cells and fields of structs are given without a name of their own, hence the
    // nullptr. The variables cover every form the loader simplifies: single numbers, text, cells,
    // one struct, a struct array and an empty matrix.
    m::write(path,
             {
                 m::doubles("grid", {2, 3}, {1, 2, 3, 4, 5, 6}),
                 m::text("label", "nose"),
                 m::doubles("rate", {1, 1}, {25}),
                 m::int32s("count", {1, 1}, {7}),
                 m::cell("names", {1, 3},
                         {m::text(nullptr, "a"), m::text(nullptr, "b"), m::doubles(nullptr, {1, 2}, {1, 2})}),
                 m::structure("s", {"pred", "sub"},
                              {{m::doubles(nullptr, {2, 1, 2}, {1, 2, 3, 4}),
                                m::structure(nullptr, {"x"}, {{m::doubles(nullptr, {1, 1}, {9})}})}}),
                 m::structure("runs", {"id"}, {{m::doubles(nullptr, {1, 1}, {1})}, {m::doubles(nullptr, {1, 1}, {2})}}),
                 m::doubles("empty", {0, 6}, {}),
             },
             MAT_FT_MAT5, how);
    const Data d = mat_file::load(path);
    // The lookups below dereference the result of find directly, so a wrong top-level type has to
    // stop the test here.
    ASSERT_TRUE(d.is(Data::Type::Map));
    // The three header entries come first, then the variables in the order they were written.
    EXPECT_EQ(d.keys, (std::vector<std::string>{"__header__", "__version__", "__globals__", "grid", "label", "rate",
                                                "count", "names", "s", "runs", "empty"}));
    const Array& grid = *d.find("grid")->array;
    EXPECT_EQ(shape_text(grid), "(2,3,)");
    // A MAT-file stores arrays column by column, while the loaded numbers run row by row: 1, 2, 3
    // and then 4, 5, 6.
    EXPECT_EQ(grid.numbers, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(d.find("label")->text, "nose");
    // A 1x1 matrix loads as a plain number, not as an array.
    EXPECT_TRUE(d.find("rate")->is(Data::Type::Number));
    EXPECT_EQ(d.find("rate")->number, 25.0);
    // The variable was stored as int32, but a single integer is reported as int64.
    EXPECT_EQ(d.find("count")->dtype, "int64");
    const Data& names = *d.find("names");
    ASSERT_TRUE(names.is(Data::Type::Array));
    EXPECT_EQ(names.array->kind, Kind::Generic);
    // The 1x3 cell loses its length-1 axis. Its elements may differ in type, here two texts and an
    // array.
    EXPECT_EQ(shape_text(*names.array), "(3,)");
    EXPECT_EQ(names.array->items[1].text, "b");
    const Data& s = *d.find("s");
    ASSERT_TRUE(s.is(Data::Type::Map));
    EXPECT_EQ(s.keys, (std::vector<std::string>{"pred", "sub"}));
    EXPECT_EQ(shape_text(*s.find("pred")->array), "(2,2,)");  // the length-1 middle axis squeezed
    EXPECT_EQ(s.find("sub")->find("x")->number, 9.0);
    // A struct with one element became a map above; one with two elements becomes a list of maps.
    const Data& runs = *d.find("runs");
    ASSERT_TRUE(runs.is(Data::Type::List));
    EXPECT_EQ(runs.items[1].find("id")->number, 2.0);
    // The 0x6 matrix collapses to a single axis of length 0, so its second length is not kept.
    EXPECT_EQ(shape_text(*d.find("empty")->array), "(0,)");
  }
}

TEST(MatFile, RefusesWhatItCannotRead) {
  testing::TempDir dir;
  namespace m = testing::mat;
  m::write(dir / "v73.mat", {m::doubles("pred", {2, 2}, {1, 2, 3, 4})}, MAT_FT_MAT73);
  // Both fillers are longer than the 128-byte header of a MAT-file, so being too short for a
  // header cannot be the reason they are refused.
  testing::write_text(dir / "garbage.mat", std::string(300, 'z'));
  testing::write_text(dir / "zeros.mat", std::string(300, '\0'));
  for (const char* name : {"v73.mat", "garbage.mat", "zeros.mat", "missing.mat"})
    EXPECT_THROW(mat_file::load(dir / name), std::runtime_error) << name;
  // The 7.3 file is HDF5 underneath and reads through the HDF5 walk.
  const auto entries = hdf5_data::dataset_entries(dir / "v73.mat");
  // The assertion guards the access to entries[0] in the next check.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "pred");
}

// Empty dims create a scalar dataset. The same type describes memory and file, so data must
// already hold the elements in that exact layout.
void write_dataset(hid_t loc, const char* name, hid_t type, std::vector<hsize_t> dims, const void* data) {
  hid_t space =
      dims.empty() ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
  hid_t d = H5Dcreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  H5Dwrite(d, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
  H5Dclose(d);
  H5Sclose(space);
}

// The datasets are created out of order, d before the group a, and c before b. The expected list
// can therefore only come from sorting by name.
TEST(Hdf5Data, DatasetsDepthFirstInNameOrder) {
  testing::TempDir dir;
  const auto path = dir / "walk.h5";
  {
    hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const double d[2] = {1.5, 2.5};
    const int ints[3] = {1, 2, 3};
    write_dataset(f, "d", H5T_NATIVE_DOUBLE, {2}, d);
    hid_t g = H5Gcreate2(f, "a", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    write_dataset(g, "c", H5T_NATIVE_INT, {3, 1}, ints);
    // The library's own string type is read-only, so a copy is made before its size is changed.
    hid_t fixed = H5Tcopy(H5T_C_S1);
    H5Tset_size(fixed, 4);
    // With four bytes per string the buffer splits into "ab" plus two zero bytes, and "cdef",
    // which fills its slot without a terminator. The reader must trim the first and keep the
    // second whole.
    write_dataset(g, "b", fixed, {2}, "ab\0\0cdef");
    hid_t vlen = H5Tcopy(H5T_C_S1);
    H5Tset_size(vlen, H5T_VARIABLE);
    H5Tset_cset(vlen, H5T_CSET_UTF8);
    // For variable-length strings HDF5 takes an array of char pointers, not the characters
    // themselves.
    const char* texts[2] = {"Nose", "Flosse \xC3\xA4"};
    write_dataset(g, "t", vlen, {2}, texts);
    // A scalar dataset takes one element, so only 1.5 is written from the array.
    write_dataset(f, "rate", H5T_NATIVE_DOUBLE, {}, d);
    H5Tclose(fixed);
    H5Tclose(vlen);
    // By default HDF5 keeps a file open while any object in it is open. The group is therefore
    // closed before the file, so that the reader finds it complete.
    H5Gclose(g);
    H5Fclose(f);
  }
  const auto entries = hdf5_data::dataset_entries(path);
  std::vector<std::string> names;
  for (const auto& [name, value] : entries) names.push_back(name);
  // Groups are walked into but give no entry themselves; their name appears only as the prefix a/.
  EXPECT_EQ(names, (std::vector<std::string>{"a/b", "a/c", "a/t", "d", "rate"}));
  // Fixed-length strings come back as bytes, the variable-length UTF-8 ones as text.
  EXPECT_EQ(entries[0].second.array->kind, Kind::Bytes);
  EXPECT_EQ(entries[0].second.array->texts, (std::vector<std::string>{"ab", "cdef"}));
  EXPECT_EQ(entries[1].second.array->dtype, "int32");
  // The length-1 axis stays here, whereas the MAT-file loader squeezes such axes away.
  EXPECT_EQ(shape_text(*entries[1].second.array), "(3,1,)");
  EXPECT_EQ(entries[2].second.array->kind, Kind::Text);
  EXPECT_EQ(entries[2].second.array->texts[1], "Flosse \xC3\xA4");
  EXPECT_EQ(entries[3].second.array->numbers, (std::vector<double>{1.5, 2.5}));
  EXPECT_TRUE(entries[4].second.is(Data::Type::Number));

  // The text starts with the full eight-byte HDF5 signature, but a blank stands where the
  // superblock version belongs. The other file has no signature at all, so the two must fail with
  // different messages.
  testing::write_text(dir / "truncated.h5", "\x89HDF\r\n\x1a\n truncated");
  testing::write_text(dir / "text.h5", std::string(600, 'z'));
  EXPECT_EQ(testing::failure_of([&] { hdf5_data::dataset_entries(dir / "truncated.h5"); }),
            "Unable to open file (bad superblock version number)");
  EXPECT_EQ(testing::failure_of([&] { hdf5_data::dataset_entries(dir / "text.h5"); }),
            "Unable to open file (file signature not found)");
  EXPECT_THROW(hdf5_data::dataset_entries(dir / "missing.h5"), std::runtime_error);
}

}  // namespace
}  // namespace zorvela::ndarray
