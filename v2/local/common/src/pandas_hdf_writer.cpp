/*
 * Writes a data frame to an HDF5 file in the fixed layout that pandas reads through PyTables.
 * write_fixed_frame checks the shape of the frame, then fills one group with the column index, the
 * row index and a block of values for each kind of number present. The small helpers put on the
 * attributes by which PyTables knows a node, and multi_index serves both the whole frame's columns
 * and those of a single block. The work goes into a temporary file, which is renamed to the target
 * once it is complete.
 */
#include <H5Cpp.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "base/atomic_file.h"
#include "common/pandas_hdf.h"

namespace zorvela::pandas_hdf {

namespace {

void text_attr(H5::H5Object& o, const char* name, const std::string& value) {
  // HDF5 has no string type of length zero, so an empty value is stored as one NUL, which the null
  // padding tells a reader to strip. The buffer below is resized to the same length because write
  // reads exactly that many bytes.
  H5::StrType t(H5::PredType::C_S1, std::max<std::size_t>(value.size(), 1));
  t.setStrpad(H5T_STR_NULLPAD);
  t.setCset(H5T_CSET_UTF8);  // PyTables reads UTF-8 text attributes as str, others as bytes
  H5::Attribute a = o.createAttribute(name, t, H5::DataSpace(H5S_SCALAR));
  std::string buf = value;
  buf.resize(std::max<std::size_t>(value.size(), 1), '\0');
  a.write(t, buf.data());
}

void int_attr(H5::H5Object& o, const char* name, std::int64_t value) {
  H5::Attribute a = o.createAttribute(name, H5::PredType::STD_I64LE, H5::DataSpace(H5S_SCALAR));
  // The attribute is little-endian in the file on every host; the type given here describes the
  // memory, and HDF5 converts between the two.
  a.write(H5::PredType::NATIVE_INT64, &value);
}

// PyTables' own marks, which it reads to know a node for an array.
void array_marks(H5::DataSet& ds) {
  text_attr(ds, "CLASS", "ARRAY");
  text_attr(ds, "FLAVOR", "numpy");
  text_attr(ds, "TITLE", "");
  text_attr(ds, "VERSION", "2.4");
  const unsigned char yes = 1;
  H5::Attribute a = ds.createAttribute("transposed", H5::PredType::NATIVE_B8, H5::DataSpace(H5S_SCALAR));
  a.write(H5::PredType::NATIVE_B8, &yes);
}

void group_marks(H5::H5Object& g) {
  text_attr(g, "CLASS", "GROUP");
  text_attr(g, "TITLE", "");
  text_attr(g, "VERSION", "1.0");
}

void texts_dataset(H5::Group& g, const std::string& name, const std::vector<std::string>& values) {
  // All strings share the width of the longest and lie end to end in a zeroed buffer: "a" and
  // "abc" give width 3 and the bytes a, NUL, NUL, a, b, c. Starting at 1 keeps the type legal when
  // the list is empty or holds only empty texts.
  std::size_t width = 1;
  for (const auto& v : values) width = std::max(width, v.size());
  H5::StrType t(H5::PredType::C_S1, width);
  t.setStrpad(H5T_STR_NULLPAD);
  const hsize_t n = values.size();
  H5::DataSet ds = g.createDataSet(name, t, H5::DataSpace(1, &n));
  std::string buf(width * values.size(), '\0');
  for (std::size_t i = 0; i < values.size(); ++i)
    std::copy(values[i].begin(), values[i].end(), buf.begin() + i * width);
  if (n) ds.write(buf.data(), t);
  array_marks(ds);
  text_attr(ds, "kind", "string");
}

// A column index as pandas' MultiIndex stores it: sorted unique labels per
// level and small integer codes into them.
void multi_index(H5::Group& g, const std::string& name, const std::vector<std::vector<std::string>>& keys,
                 std::size_t nlevels) {
  int_attr(g, (name + "_nlevels").c_str(), static_cast<std::int64_t>(nlevels));
  text_attr(g, (name + "_variety").c_str(), "multi");
  for (std::size_t l = 0; l < nlevels; ++l) {
    // For the keys (b, x), (a, x), (b, y), level 0 becomes {a, b} with codes 1, 0, 1, and level 1
    // becomes {x, y} with codes 0, 0, 1.
    std::vector<std::string> level;
    for (const auto& k : keys) level.push_back(k.at(l));
    std::sort(level.begin(), level.end());
    level.erase(std::unique(level.begin(), level.end()), level.end());
    texts_dataset(g, name + "_level" + std::to_string(l), level);
    // lower_bound gives the exact position because the level is sorted and holds every label
    // looked up. write_fixed_frame admits at most 127 columns, so the highest code is 126 and fits
    // in int8.
    std::vector<std::int8_t> codes;
    for (const auto& k : keys)
      codes.push_back(static_cast<std::int8_t>(std::lower_bound(level.begin(), level.end(), k[l]) - level.begin()));
    const hsize_t n = codes.size();
    H5::DataSet ds = g.createDataSet(name + "_label" + std::to_string(l), H5::PredType::STD_I8LE, H5::DataSpace(1, &n));
    if (n) ds.write(codes.data(), H5::PredType::NATIVE_INT8);
    array_marks(ds);
  }
}

}  // namespace

void write_fixed_frame(const std::filesystem::path& path, const std::string& key, const FrameToWrite& frame) {
  const std::size_t ncols = frame.columns.size(), nrows = frame.rows.size();
  // The checks all run before a temporary name is taken, so a refused frame leaves nothing on
  // disk.
  if (frame.integer.size() != ncols) throw std::invalid_argument("one kind a column");
  // Without columns there is no key to take the depth from; one level with no labels is then
  // written.
  const std::size_t nlevels = ncols ? frame.columns[0].size() : 1;
  for (const auto& c : frame.columns)
    if (c.size() != nlevels || c.empty()) throw std::invalid_argument("column keys of different lengths");
  if (nlevels > 127 || ncols > 127) throw std::invalid_argument("too many labels for this layout");
  for (const auto& r : frame.rows)
    if (r.size() != ncols) throw std::invalid_argument("rows of different lengths");
  const std::string temp = fs::unique_temp_sibling(path.string());
  try {
    H5::Exception::dontPrint();
    // Exclusive creation fails if the name is already there, so a file of another writer is not
    // overwritten.
    H5::H5File file(temp, H5F_ACC_EXCL);
    H5::Group root = file.openGroup("/");
    group_marks(root);
    text_attr(root, "PYTABLES_FORMAT_VERSION", "2.1");
    H5::Group g = file.createGroup("/" + key);
    group_marks(g);
    text_attr(g, "pandas_type", "frame");
    text_attr(g, "pandas_version", "0.15.2");
    text_attr(g, "encoding", "UTF-8");
    text_attr(g, "errors", "strict");
    int_attr(g, "ndim", 2);
    multi_index(g, "axis0", frame.columns, nlevels);
    text_attr(g, "axis1_variety", "regular");
    {
      std::vector<std::int64_t> labels(nrows);
      // The frame brings no row labels, so the rows are numbered 0 to nrows - 1.
      for (std::size_t i = 0; i < nrows; ++i) labels[i] = static_cast<std::int64_t>(i);
      const hsize_t n = nrows;
      H5::DataSet ds = g.createDataSet("axis1", H5::PredType::STD_I64LE, H5::DataSpace(1, &n));
      if (n) ds.write(labels.data(), H5::PredType::NATIVE_INT64);
      array_marks(ds);
      text_attr(ds, "kind", "integer");
    }
    // Reals first, then integers, as pandas orders the blocks of such a frame.
    std::int64_t nblocks = 0;
    // With integer = {false, true, false}, block0 holds columns 0 and 2 and block1 holds column 1.
    // A kind without columns uses up no number, so the block names stay consecutive.
    for (bool integer : {false, true}) {
      std::vector<std::size_t> cols;
      for (std::size_t c = 0; c < ncols; ++c)
        if (frame.integer[c] == integer) cols.push_back(c);
      if (cols.empty()) continue;
      const std::string prefix = "block" + std::to_string(nblocks++);
      std::vector<std::vector<std::string>> items;
      for (auto c : cols) items.push_back(frame.columns[c]);
      multi_index(g, prefix + "_items", items, nlevels);
      // Stored rows x items, marked as the transpose of pandas' items x rows.
      const hsize_t dims[2] = {nrows, cols.size()};
      H5::DataSpace space(2, dims);
      if (integer) {
        // HDF5 takes the buffer in row-major order, so rows are laid end to end: with two items,
        // item k of row r sits at r * 2 + k.
        std::vector<std::int64_t> v;
        for (const auto& r : frame.rows)
          for (auto c : cols) v.push_back(static_cast<std::int64_t>(r[c]));
        H5::DataSet ds = g.createDataSet(prefix + "_values", H5::PredType::STD_I64LE, space);
        if (!v.empty()) ds.write(v.data(), H5::PredType::NATIVE_INT64);
        array_marks(ds);
      } else {
        std::vector<double> v;
        for (const auto& r : frame.rows)
          for (auto c : cols) v.push_back(r[c]);
        H5::DataSet ds = g.createDataSet(prefix + "_values", H5::PredType::IEEE_F64LE, space);
        if (!v.empty()) ds.write(v.data(), H5::PredType::NATIVE_DOUBLE);
        array_marks(ds);
      }
    }
    int_attr(g, "nblocks", nblocks);
    // Closing inside the try turns a failed close into the same error as a failed write. The
    // groups still refer to the file until the block ends, so the rename has to stay after it.
    file.close();
  } catch (const H5::Exception& e) {
    // remove gets an error code so that a failed cleanup does not throw in place of the HDF5
    // error.
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot write " + path.string() + ": " + e.getDetailMsg());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
  }
}

}  // namespace zorvela::pandas_hdf
