/*
 * Turns pandas frames stored in HDF5 groups into Frame objects with a flat, row-major array of
 * doubles. read_key looks at a group's pandas_type and hands it to read_table for record tables or
 * read_fixed for the layout of axes and blocks. Both start from NaN cells and false numeric flags,
 * then fill in the columns for which they find numeric data. The outside_ functions get their
 * results as bytes from isolated_read::run instead and rebuild them here, so encode_stored and
 * decode_stored must agree field by field.
 */
#include "common/pandas_hdf.h"

#include <H5Cpp.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/data_pickle.h"
#include "common/hdf5_data.h"
#include "common/isolated_read.h"
#include "common/pyrepr.h"

namespace zorvela::pandas_hdf {

namespace {

using json::Value;

// Constructing one turns off HDF5's own printing of its error stack, so a failure surfaces as the
// exception alone.
struct Quiet {
  Quiet() { H5::Exception::dontPrint(); }
};

bool has_attr(const H5::H5Object& o, const char* name) { return o.attrExists(name); }

// Attributes live in the object header; anything larger is a damaged one.
constexpr std::size_t kMaxAttributeBytes = 64u << 20;

// The sign is tested before the cast, since a negative count would otherwise become a huge size. A
// scalar dataspace counts as 1 point, which is why single-value attributes can be checked with n
// == 1.
std::size_t points_of(const H5::DataSpace& space) {
  const hssize_t n = space.getSimpleExtentNpoints();
  if (n < 0) throw std::runtime_error("unreadable dataspace");
  return static_cast<std::size_t>(n);
}

std::size_t checked_product(std::size_t a, std::size_t b) {
  // Dividing avoids performing the multiplication that might overflow, and testing a first avoids
  // dividing by zero. With a = 8 and a 64-bit size, b may be at most 2^61 - 1.
  if (a && b > std::numeric_limits<std::size_t>::max() / a) throw std::runtime_error("a size too large to hold");
  return a * b;
}

// Handles both ways HDF5 stores text. A variable-length string must be a single value and is read
// by the library; fixed-length text is read as n elements of equal size into one buffer, end to
// end.
std::string raw_attr(const H5::H5Object& o, const char* name) {
  H5::Attribute a = o.openAttribute(name);
  H5::DataType t = a.getDataType();
  if (t.getClass() != H5T_STRING) throw std::runtime_error(std::string("attribute is no text: ") + name);
  const std::size_t n = points_of(a.getSpace());
  if (H5::StrType(a.getStrType()).isVariableStr()) {
    if (n != 1) throw std::runtime_error(std::string("attribute is no single text: ") + name);
    std::string s;
    a.read(a.getStrType(), s);
    return s;
  }
  const std::size_t bytes = checked_product(n, t.getSize());
  // Both sizes come from the file, so they are compared with each other and with the cap before
  // the buffer is allocated.
  if (bytes > kMaxAttributeBytes || a.getStorageSize() != bytes)
    throw std::runtime_error(std::string("attribute of a damaged size: ") + name);
  std::string buf(bytes, '\0');
  a.read(t, buf.data());
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();  // numpy bytes drop their padding
  return buf;
}

std::string text_attr(const H5::H5Object& o, const char* name) { return raw_attr(o, name); }

// Accepts an integer or a float attribute holding exactly one element and lets HDF5 convert it to
// 64 bits. Callers check the range themselves before casting to an unsigned size.
std::int64_t int_attr(const H5::H5Object& o, const char* name) {
  H5::Attribute a = o.openAttribute(name);
  const H5T_class_t c = a.getDataType().getClass();
  if ((c != H5T_INTEGER && c != H5T_FLOAT) || points_of(a.getSpace()) != 1)
    throw std::runtime_error(std::string("attribute is no single number: ") + name);
  std::int64_t v = 0;
  a.read(H5::PredType::NATIVE_INT64, &v);
  return v;
}

// Unpickles an attribute's text into a plain value. An empty result from loads becomes an error
// here, so callers can use the value without testing it.
pyrepr::Value pickled_attr(const H5::H5Object& o, const char* name) {
  auto v = data_pickle::loads(raw_attr(o, name));
  if (!v) throw std::runtime_error(std::string("attribute holds no plain data: ") + name);
  return *v;
}

// Folds numpy scalars onto the same values as their plain counterparts, so a label pickled as a
// numpy integer 3 gives the same result as a plain 3. Other kinds, nested tuples among them,
// become null.
Value label_value(const pyrepr::Value& v) {
  switch (v.kind()) {
    case pyrepr::Kind::Str: return v.as_str();
    case pyrepr::Kind::Int: return v.as_int();
    case pyrepr::Kind::Float: return v.as_double();
    case pyrepr::Kind::Bool: return v.as_bool();
    case pyrepr::Kind::NumpyInt: return v.as_int();
    case pyrepr::Kind::NumpyFloat: return v.as_double();
    case pyrepr::Kind::NumpyBool: return v.as_bool();
    default: return nullptr;
  }
}

// A column label as its elements: a tuple's items, or the label alone.
std::vector<Value> key_of(const pyrepr::Value& label) {
  // ("a", 1) gives the two elements "a" and 1, while "a" gives a single element. Column matching
  // compares these whole lists.
  std::vector<Value> out;
  if (label.kind() == pyrepr::Kind::Tuple)
    for (const auto& item : label.items()) out.push_back(label_value(item));
  else out.push_back(label_value(label));
  return out;
}

// A one-dimensional array of texts or numbers.
std::vector<Value> read_labels(const H5::DataSet& ds) {
  H5::DataType t = ds.getDataType();
  const std::size_t n = points_of(ds.getSpace());
  // n is what the file declares, so it is checked against the stored data before memory is
  // reserved for it.
  hdf5_data::check_stored_size(ds.getId(), n);
  std::vector<Value> out;
  out.reserve(n);
  switch (t.getClass()) {
    case H5T_STRING: {
      if (H5::StrType(ds.getStrType()).isVariableStr()) throw std::runtime_error("variable-length labels");
      const std::size_t width = t.getSize();
      // Fixed-width strings lie end to end without separators: with a width of 4, entry 2 starts
      // at byte 8. The product is checked because both factors come from the file.
      std::string buf(checked_product(width, n), '\0');
      ds.read(buf.data(), t);
      for (std::size_t i = 0; i < n; ++i) {
        std::string s = buf.substr(i * width, width);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        out.emplace_back(std::move(s));
      }
      break;
    }
    case H5T_INTEGER: {
      std::vector<std::int64_t> v(n);
      ds.read(v.data(), H5::PredType::NATIVE_INT64);
      for (auto x : v) out.emplace_back(x);
      break;
    }
    case H5T_FLOAT: {
      std::vector<double> v(n);
      ds.read(v.data(), H5::PredType::NATIVE_DOUBLE);
      for (auto x : v) out.emplace_back(x);
      break;
    }
    default: throw std::runtime_error("labels of an unknown kind");
  }
  return out;
}

// Reads the positions that a multi-level index uses to point into its level labels. Float codes
// are accepted too and converted to integers by HDF5 during the read.
std::vector<std::int64_t> read_codes(const H5::DataSet& ds) {
  const H5T_class_t c = ds.getDataType().getClass();
  if (c != H5T_INTEGER && c != H5T_FLOAT) throw std::runtime_error("index codes that are no numbers");
  const std::size_t n = points_of(ds.getSpace());
  hdf5_data::check_stored_size(ds.getId(), n);
  std::vector<std::int64_t> v(n);
  ds.read(v.data(), H5::PredType::NATIVE_INT64);
  return v;
}

// An index of the fixed layout ("axis0", "block0_items", ...): keys per entry.
std::vector<std::vector<Value>> read_index(const H5::Group& g, const std::string& name, std::size_t& nlevels) {
  // The attribute decides the layout: "multi" keeps a label list and a code list per level,
  // "regular" a single list of labels. nlevels is an output, set before the datasets are read.
  const std::string variety = text_attr(g, (name + "_variety").c_str());
  std::vector<std::vector<Value>> keys;
  if (variety == "multi") {
    const std::int64_t declared = int_attr(g, (name + "_nlevels").c_str());
    // The bounds are applied to the signed value, so a negative count is refused before the cast
    // and the loop below runs at most 64 times.
    if (declared < 1 || declared > 64) throw std::runtime_error("index of " + std::to_string(declared) + " levels");
    nlevels = static_cast<std::size_t>(declared);
    for (std::size_t l = 0; l < nlevels; ++l) {
      auto levels = read_labels(g.openDataSet(name + "_level" + std::to_string(l)));
      auto codes = read_codes(g.openDataSet(name + "_label" + std::to_string(l)));
      if (keys.empty()) keys.resize(codes.size());
      if (codes.size() != keys.size()) throw std::runtime_error("index levels of different lengths");
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto c = codes[i];
        // A code outside the level's labels, such as -1, yields null. With labels "x", "y" and
        // codes 1, 0, -1 the entries get "y", "x" and null. The sign test must come before the
        // unsigned comparison.
        keys[i].push_back(c >= 0 && static_cast<std::size_t>(c) < levels.size() ? levels[c] : Value(nullptr));
      }
    }
  } else if (variety == "regular") {
    nlevels = 1;
    // Wraps the lone label in a one-element key, so callers handle both varieties alike.
    for (auto& v : read_labels(g.openDataSet(name))) keys.push_back({std::move(v)});
  } else {
    throw std::runtime_error("unknown index variety " + variety);
  }
  return keys;
}

bool numeric_class(H5T_class_t c) { return c == H5T_FLOAT || c == H5T_INTEGER; }

// Rows times columns cells are laid out whole: a frame cannot hold more cells
// than its file's bytes could have packed.
void check_cells(const H5::Group& where, std::size_t nrows, std::size_t ncols) {
  // Must run before the cell array is allocated, as the row and column counts come from the file.
  const std::size_t cells = checked_product(nrows, ncols);
  hsize_t file_bytes = 0;
  // H5Iget_file_id hands out a new reference to the file, so it has to be closed here or the file
  // would stay open.
  const hid_t file = H5Iget_file_id(where.getId());
  if (file >= 0) {
    // Without a known size the file counts as 0 bytes, which leaves just the fixed allowance of
    // 2097152 cells.
    if (H5Fget_filesize(file, &file_bytes) < 0) file_bytes = 0;
    H5Fclose(file);
  }
  // Computed in double so that the scaling cannot wrap around. A file of 10000 bytes allows
  // 11000000 + 2097152 = 13097152 cells.
  const double allowed = static_cast<double>(file_bytes) * 1100.0 + (1 << 21);
  if (static_cast<double>(cells) > allowed) throw std::runtime_error("a frame larger than its file could hold");
}

// Reads the layout in which "axis0" names the columns, "axis1" the rows, and numbered blocks hold
// the values of some columns each. A block's "_items" index says which columns its values belong
// to.
Frame read_fixed(const H5::Group& g) {
  Frame f;
  auto columns = read_index(g, "axis0", f.column_levels);
  std::size_t row_levels = 0;
  auto rows = read_index(g, "axis1", row_levels);
  // A row key of several levels has no single label to stand for it, so it is recorded as null;
  // the row still counts.
  for (auto& r : rows) f.row_labels.push_back(row_levels == 1 ? r.front() : Value(nullptr));
  f.columns = columns;
  const std::size_t nrows = rows.size(), ncols = columns.size();
  check_cells(g, nrows, ncols);
  // Columns that no numeric block covers keep these NaN cells and a false numeric flag, which
  // tells them apart from numeric columns that happen to hold NaN.
  f.cells.assign(nrows * ncols, std::numeric_limits<double>::quiet_NaN());
  f.numeric.assign(ncols, false);
  const std::int64_t declared_blocks = int_attr(g, "nblocks");
  if (declared_blocks < 0) throw std::runtime_error("a negative block count");
  const auto nblocks = static_cast<std::size_t>(declared_blocks);
  for (std::size_t b = 0; b < nblocks; ++b) {
    const std::string prefix = "block" + std::to_string(b);
    std::size_t item_levels = 0;
    auto items = read_index(g, prefix + "_items", item_levels);
    H5::DataSet values = g.openDataSet(prefix + "_values");
    if (!numeric_class(values.getDataType().getClass())) continue;  // an object block: no numbers here
    H5::DataSpace space = values.getSpace();
    hsize_t dims[2] = {0, 0};
    // The rank is checked first because getSimpleExtentDims writes one entry per dimension and
    // dims has room for two.
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error("block values are not a matrix");
    space.getSimpleExtentDims(dims);
    // The stored matrix has one row per frame row and one column per item. The copy below relies
    // on this to stay inside the block.
    if (dims[0] != nrows || dims[1] != items.size()) throw std::runtime_error("block values of the wrong shape");
    std::vector<double> block(checked_product(static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1])));
    values.read(block.data(), H5::PredType::NATIVE_DOUBLE);
    for (std::size_t k = 0; k < items.size(); ++k) {
      // ncols serves as the "not found" mark. The search passes over columns already filled, so
      // duplicate names are paired in order: with two columns called "a", the first item "a" fills
      // the first and the next one the second.
      std::size_t col = ncols;
      for (std::size_t c = 0; c < ncols; ++c)
        if (columns[c] == items[k] && !f.numeric[c]) {
          col = c;
          break;
        }
      if (col == ncols) continue;
      f.numeric[col] = true;
      // Both arrays are row-major but differ in width. With 3 frame columns and 2 items, row 2 of
      // item 0 goes from block[4] to cells[7] when its column is 1.
      for (std::size_t r = 0; r < nrows; ++r) f.cells[r * ncols + col] = block[r * items.size() + k];
    }
  }
  return f;
}

Frame read_table(const H5::Group& g) {
  Frame f;
  // A list of pairs of axis number and labels, of which the pair for axis 1 gives the columns, as
  // in [(1, ["a", "b"])]. labels points into this value, so axes must outlive it.
  const pyrepr::Value axes = pickled_attr(g, "non_index_axes");
  const pyrepr::Value* labels = nullptr;
  if (axes.kind() == pyrepr::Kind::List)
    for (const auto& axis : axes.items())
      if (axis.is_sequence() && axis.items().size() == 2 && axis.items()[0] == pyrepr::Value(1) &&
          axis.items()[1].is_sequence())
        labels = &axis.items()[1];
  if (!labels) throw std::runtime_error("no column axis");
  for (const auto& label : labels->items()) f.columns.push_back(key_of(label));
  f.column_levels = 1;
  // The first label alone decides the number of levels: a tuple of two gives 2, a plain label 1.
  if (!labels->items().empty() && labels->items().front().kind() == pyrepr::Kind::Tuple)
    f.column_levels = labels->items().front().items().size();

  H5::DataSet table = g.openDataSet("table");
  if (table.getDataType().getClass() != H5T_COMPOUND) throw std::runtime_error("a table that holds no records");
  H5::CompType stored = table.getCompType();
  const std::size_t nrows = points_of(table.getSpace());
  // Checked before the row count is used to size the cells, the index and the block buffers.
  hdf5_data::check_stored_size(table.getId(), nrows);
  const std::size_t ncols = f.columns.size();
  check_cells(g, nrows, ncols);
  f.cells.assign(nrows * ncols, std::numeric_limits<double>::quiet_NaN());
  f.numeric.assign(ncols, false);

  // The row index: the "index" field as a number when it is one.
  const int index_at = stored.getMemberIndex("index");
  const H5T_class_t index_class = stored.getMemberDataType(static_cast<unsigned>(index_at)).getClass();
  // Rows whose index is neither integer nor float keep these null labels.
  f.row_labels.assign(nrows, nullptr);
  if (index_class == H5T_INTEGER) {
    // HDF5 matches compound members by name, so a memory type with just this member picks the
    // index out of the full records and packs it as one 8-byte value per row.
    H5::CompType mem(sizeof(std::int64_t));
    mem.insertMember("index", 0, H5::PredType::NATIVE_INT64);
    std::vector<std::int64_t> idx(nrows);
    table.read(idx.data(), mem);
    for (std::size_t r = 0; r < nrows; ++r) f.row_labels[r] = idx[r];
  } else if (index_class == H5T_FLOAT) {
    H5::CompType mem(sizeof(double));
    mem.insertMember("index", 0, H5::PredType::NATIVE_DOUBLE);
    std::vector<double> idx(nrows);
    table.read(idx.data(), mem);
    for (std::size_t r = 0; r < nrows; ++r) f.row_labels[r] = idx[r];
  }

  // Lists the names of the record fields that hold values. For a field called name, the table's
  // attribute name + "_kind" lists the column labels packed into it, in the order of its array
  // elements.
  const pyrepr::Value blocks = pickled_attr(g, "values_cols");
  if (!blocks.is_sequence()) throw std::runtime_error("no value blocks");
  for (const auto& block : blocks.items()) {
    if (!block.is_str()) continue;
    const std::string name = block.as_str();
    const pyrepr::Value kinds = pickled_attr(table, (name + "_kind").c_str());
    if (!kinds.is_sequence()) continue;
    const int at = stored.getMemberIndex(name);
    H5::DataType member = stored.getMemberDataType(static_cast<unsigned>(at));
    // A field that is not an array is passed over, leaving its columns non-numeric; so is an array
    // of something other than numbers.
    if (member.getClass() != H5T_ARRAY) continue;
    H5::ArrayType array = stored.getMemberArrayType(static_cast<unsigned>(at));
    if (!numeric_class(array.getSuper().getClass())) continue;
    const std::size_t width = kinds.items().size();
    hsize_t dims[1] = {width};
    // Must precede getArrayDims, which writes one entry per dimension into an array of length 1.
    if (array.getArrayNDims() != 1) continue;
    hsize_t stored_dims[1] = {0};
    array.getArrayDims(stored_dims);
    // The labels' count becomes the width of the memory type and the stride of the copy below, so
    // it has to equal the stored array length.
    if (stored_dims[0] != width) throw std::runtime_error("block labels and values disagree");
    H5::ArrayType mem_array(H5::PredType::NATIVE_DOUBLE, 1, dims);
    if (width == 0) continue;
    H5::CompType mem(checked_product(width, sizeof(double)));
    // The member carries the stored field's name, so the read extracts this one block from the
    // records and leaves nrows rows of width doubles.
    mem.insertMember(name, 0, mem_array);
    std::vector<double> values(checked_product(nrows, width));
    table.read(values.data(), mem);
    for (std::size_t k = 0; k < width; ++k) {
      // Labels go through key_of just as the column axis did, which makes the two comparable.
      // Duplicates pair up in order, as in read_fixed, and a label with no free column is dropped.
      const auto key = key_of(kinds.items()[k]);
      std::size_t col = ncols;
      for (std::size_t c = 0; c < ncols; ++c)
        if (f.columns[c] == key && !f.numeric[c]) {
          col = c;
          break;
        }
      if (col == ncols) continue;
      f.numeric[col] = true;
      for (std::size_t r = 0; r < nrows; ++r) f.cells[r * ncols + col] = values[r * width + k];
    }
  }
  return f;
}

// Collects the paths of groups that carry a pandas_type attribute, such as "/a/b". Such a group is
// not searched further, so stores nested inside it are not listed; groups without the attribute
// are descended into, and other objects are skipped.
void walk(const H5::Group& g, const std::string& path, std::vector<std::string>& keys, int depth = 0) {
  // Groups can link back to their parents; stores are a few levels deep.
  if (depth > 64) throw std::runtime_error("groups nested too deeply");
  const hsize_t n = g.getNumObjs();
  for (hsize_t i = 0; i < n; ++i) {
    const std::string name = g.getObjnameByIdx(i);
    if (g.childObjType(name) != H5O_TYPE_GROUP) continue;
    H5::Group child = g.openGroup(name);
    const std::string child_path = path + "/" + name;
    if (has_attr(child, "pandas_type")) keys.push_back(child_path);
    else walk(child, child_path, keys, depth + 1);
  }
}

// Errors name the file: a caller reading several stores says which one failed.
template <class F>
auto guarded(const std::filesystem::path& path, F&& f) -> decltype(f()) {
  // Static, so printing is switched off before f first touches the file and the object is not
  // rebuilt on later calls.
  static Quiet quiet;
  try {
    return f();
  } catch (const KeyError&) {
    // Passed on unchanged, so callers can still tell a key problem from an unreadable file.
    throw;
  } catch (const H5::Exception& e) {
    // H5::Exception does not derive from std::exception, so it needs its own handler; here it
    // becomes a runtime_error like the other read failures.
    throw std::runtime_error("Cannot read pandas store " + path.string() + ": " + e.getCDetailMsg());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("Cannot read pandas store " + path.string() + ": " + e.what());
  }
}

}  // namespace

std::vector<std::string> store_keys(const std::filesystem::path& path) {
  return guarded(path, [&] {
    H5::H5File file(path.string(), H5F_ACC_RDONLY);
    std::vector<std::string> keys;
    walk(file.openGroup("/"), "", keys);
    return keys;
  });
}

// Opens the file anew for this one group. A pandas_type other than the two handled is no error: it
// is returned with the frame left unset, and the caller must test for that.
Stored read_key(const std::filesystem::path& path, const std::string& key) {
  return guarded(path, [&] {
    H5::H5File file(path.string(), H5F_ACC_RDONLY);
    H5::Group g = file.openGroup(key);
    Stored out;
    out.pandas_type = text_attr(g, "pandas_type");
    if (out.pandas_type == "frame_table") out.frame = read_table(g);
    else if (out.pandas_type == "frame") out.frame = read_fixed(g);
    return out;
  });
}

// Picks the key itself, which works when the file holds exactly one store. The file is opened
// twice, once to list the keys and once to read.
Stored read_hdf(const std::filesystem::path& path) {
  const auto keys = store_keys(path);
  if (keys.empty())
    throw KeyError("Dataset(s) incompatible with Pandas data types, not table, or no datasets found in HDF5 file.");
  if (keys.size() > 1) throw KeyError("key must be provided when HDF5 file contains multiple datasets.");
  return read_key(path, keys.front());
}

namespace {

// Writes a tag byte followed by the payload, if there is one. Null, and anything that is not a
// boolean, number or string, is tag 0 alone.
void put_value(isolated_read::Writer& w, const Value& v) {
  if (v.is_boolean()) {
    w.u8(1);
    w.u8(v.get<bool>() ? 1 : 0);
  } else if (v.is_number_integer()) {
    // Integers are tested before is_number, which would accept them too and send them as doubles.
    // A negative value travels as its two's complement bits: -1 goes out as 2^64 - 1 and get_value
    // casts it back.
    w.u8(2);
    w.u64(static_cast<std::uint64_t>(v.get<std::int64_t>()));
  } else if (v.is_number()) {
    w.u8(3);
    w.f64(v.get<double>());
  } else if (v.is_string()) {
    w.u8(4);
    w.str(v.get<std::string>());
  } else {
    w.u8(0);
  }
}

// The tags mirror put_value, so a new one has to be added on both sides. An unknown tag means the
// bytes cannot be followed further.
Value get_value(isolated_read::Reader& r) {
  switch (r.u8()) {
    case 0: return nullptr;
    case 1: return r.u8() != 0;
    case 2: return static_cast<std::int64_t>(r.u64());
    case 3: return r.f64();
    case 4: return r.str();
    default: throw std::runtime_error("the reader's answer is damaged");
  }
}

template <class F>
auto outside(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const isolated_read::ReaderError& e) {
    // Restores the exception type from the error's kind, so callers catch the same KeyError or
    // runtime_error as with the in-process functions.
    if (e.kind() == isolated_read::kExitKeyError) throw KeyError(e.what());
    throw std::runtime_error(e.what());
  }
}

}  // namespace

// Writes the fields in the exact order decode_stored reads them, with a count ahead of each list
// and a flag byte saying whether a frame follows.
std::string encode_stored(const Stored& s) {
  isolated_read::Writer w;
  w.str(s.pandas_type);
  w.u8(s.frame ? 1 : 0);
  if (s.frame) {
    const Frame& f = *s.frame;
    w.u64(f.column_levels);
    w.u64(f.columns.size());
    for (const auto& key : f.columns) {
      w.u64(key.size());
      for (const auto& v : key) put_value(w, v);
    }
    w.u64(f.row_labels.size());
    for (const auto& v : f.row_labels) put_value(w, v);
    w.u64(f.cells.size());
    for (double x : f.cells) w.f64(x);
    w.u64(f.numeric.size());
    for (bool b : f.numeric) w.u8(b ? 1 : 0);
  }
  return std::move(w.bytes());
}

Stored decode_stored(std::string_view bytes) {
  isolated_read::Reader r(bytes);
  Stored s;
  s.pandas_type = r.str();
  if (r.u8()) {
    Frame f;
    f.column_levels = r.u64();
    // The arguments to count match the smallest encoding of one entry: a column key takes at least
    // the 8 bytes of its own length, a label at least its tag byte, a cell 8 bytes and a flag 1.
    f.columns.resize(r.count(8));
    for (auto& key : f.columns) {
      key.resize(r.count(1));
      for (auto& v : key) v = get_value(r);
    }
    f.row_labels.resize(r.count(1));
    for (auto& v : f.row_labels) v = get_value(r);
    f.cells.resize(r.count(8));
    for (auto& x : f.cells) x = r.f64();
    f.numeric.resize(r.count(1));
    for (std::size_t i = 0; i < f.numeric.size(); ++i) f.numeric[i] = r.u8() != 0;
    // Cells are addressed as row * columns + column, so the separately sent counts must fit
    // together before the frame is handed out.
    if (f.cells.size() != f.row_labels.size() * f.columns.size() || f.numeric.size() != f.columns.size())
      throw std::runtime_error("the reader's answer is damaged");
    s.frame = std::move(f);
  }
  // Leftover bytes mean that the two sides disagree on the format, so the result is refused even
  // though it was decoded.
  if (!r.done()) throw std::runtime_error("the reader's answer is damaged");
  return s;
}

// The answer is a count followed by that many strings, without the wrapping that encode_stored
// gives a frame.
std::vector<std::string> outside_store_keys(const std::filesystem::path& path) {
  return outside([&] {
    const std::string bytes = isolated_read::run("pandas-keys", path);
    isolated_read::Reader r(bytes);
    std::vector<std::string> keys(r.count(8));
    for (auto& k : keys) k = r.str();
    return keys;
  });
}

Stored outside_read_key(const std::filesystem::path& path, const std::string& key) {
  // Decoding happens inside the callable, so a damaged answer raises its runtime_error through the
  // same path as a failed run.
  return outside([&] { return decode_stored(isolated_read::run("pandas-key", path, {key})); });
}

Stored outside_read_hdf(const std::filesystem::path& path) {
  return outside([&] { return decode_stored(isolated_read::run("pandas-hdf", path)); });
}

}  // namespace zorvela::pandas_hdf
