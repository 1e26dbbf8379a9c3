#include "common/pandas_hdf.h"

#include <H5Cpp.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/data_pickle.h"
#include "common/pyrepr.h"

namespace zorvela::pandas_hdf {

namespace {

using json::Value;

struct Quiet {
  Quiet() { H5::Exception::dontPrint(); }
};

bool has_attr(const H5::H5Object& o, const char* name) { return o.attrExists(name); }

std::string raw_attr(const H5::H5Object& o, const char* name) {
  H5::Attribute a = o.openAttribute(name);
  H5::DataType t = a.getDataType();
  if (t.getClass() != H5T_STRING) throw std::runtime_error(std::string("attribute is no text: ") + name);
  if (H5::StrType(a.getStrType()).isVariableStr()) {
    std::string s;
    a.read(a.getStrType(), s);
    return s;
  }
  std::string buf(a.getStorageSize(), '\0');
  a.read(t, buf.data());
  while (!buf.empty() && buf.back() == '\0') buf.pop_back();  // numpy bytes drop their padding
  return buf;
}

std::string text_attr(const H5::H5Object& o, const char* name) { return raw_attr(o, name); }

std::int64_t int_attr(const H5::H5Object& o, const char* name) {
  H5::Attribute a = o.openAttribute(name);
  std::int64_t v = 0;
  a.read(H5::PredType::NATIVE_INT64, &v);
  return v;
}

pyrepr::Value pickled_attr(const H5::H5Object& o, const char* name) {
  auto v = data_pickle::loads(raw_attr(o, name));
  if (!v) throw std::runtime_error(std::string("attribute holds no plain data: ") + name);
  return *v;
}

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
  std::vector<Value> out;
  if (label.kind() == pyrepr::Kind::Tuple)
    for (const auto& item : label.items()) out.push_back(label_value(item));
  else
    out.push_back(label_value(label));
  return out;
}

// A one-dimensional array of texts or numbers.
std::vector<Value> read_labels(const H5::DataSet& ds) {
  H5::DataType t = ds.getDataType();
  const auto n = static_cast<std::size_t>(ds.getSpace().getSimpleExtentNpoints());
  std::vector<Value> out;
  out.reserve(n);
  switch (t.getClass()) {
    case H5T_STRING: {
      if (H5::StrType(ds.getStrType()).isVariableStr()) throw std::runtime_error("variable-length labels");
      const std::size_t width = t.getSize();
      std::string buf(width * n, '\0');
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

std::vector<std::int64_t> read_codes(const H5::DataSet& ds) {
  const auto n = static_cast<std::size_t>(ds.getSpace().getSimpleExtentNpoints());
  std::vector<std::int64_t> v(n);
  ds.read(v.data(), H5::PredType::NATIVE_INT64);
  return v;
}

// An index of the fixed layout ("axis0", "block0_items", ...): keys per entry.
std::vector<std::vector<Value>> read_index(const H5::Group& g, const std::string& name, std::size_t& nlevels) {
  const std::string variety = text_attr(g, (name + "_variety").c_str());
  std::vector<std::vector<Value>> keys;
  if (variety == "multi") {
    nlevels = static_cast<std::size_t>(int_attr(g, (name + "_nlevels").c_str()));
    for (std::size_t l = 0; l < nlevels; ++l) {
      auto levels = read_labels(g.openDataSet(name + "_level" + std::to_string(l)));
      auto codes = read_codes(g.openDataSet(name + "_label" + std::to_string(l)));
      if (keys.empty()) keys.resize(codes.size());
      if (codes.size() != keys.size()) throw std::runtime_error("index levels of different lengths");
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const auto c = codes[i];
        keys[i].push_back(c >= 0 && static_cast<std::size_t>(c) < levels.size() ? levels[c] : Value(nullptr));
      }
    }
  } else if (variety == "regular") {
    nlevels = 1;
    for (auto& v : read_labels(g.openDataSet(name))) keys.push_back({std::move(v)});
  } else {
    throw std::runtime_error("unknown index variety " + variety);
  }
  return keys;
}

bool numeric_class(H5T_class_t c) { return c == H5T_FLOAT || c == H5T_INTEGER; }

Frame read_fixed(const H5::Group& g) {
  Frame f;
  auto columns = read_index(g, "axis0", f.column_levels);
  std::size_t row_levels = 0;
  auto rows = read_index(g, "axis1", row_levels);
  for (auto& r : rows) f.row_labels.push_back(row_levels == 1 ? r.front() : Value(nullptr));
  f.columns = columns;
  const std::size_t nrows = rows.size(), ncols = columns.size();
  f.cells.assign(nrows * ncols, std::numeric_limits<double>::quiet_NaN());
  f.numeric.assign(ncols, false);
  const auto nblocks = static_cast<std::size_t>(int_attr(g, "nblocks"));
  for (std::size_t b = 0; b < nblocks; ++b) {
    const std::string prefix = "block" + std::to_string(b);
    std::size_t item_levels = 0;
    auto items = read_index(g, prefix + "_items", item_levels);
    H5::DataSet values = g.openDataSet(prefix + "_values");
    if (!numeric_class(values.getDataType().getClass())) continue;  // an object block: no numbers here
    H5::DataSpace space = values.getSpace();
    hsize_t dims[2] = {0, 0};
    if (space.getSimpleExtentNdims() != 2) throw std::runtime_error("block values are not a matrix");
    space.getSimpleExtentDims(dims);
    if (dims[0] != nrows || dims[1] != items.size()) throw std::runtime_error("block values of the wrong shape");
    std::vector<double> block(static_cast<std::size_t>(dims[0] * dims[1]));
    values.read(block.data(), H5::PredType::NATIVE_DOUBLE);
    for (std::size_t k = 0; k < items.size(); ++k) {
      std::size_t col = ncols;
      for (std::size_t c = 0; c < ncols; ++c)
        if (columns[c] == items[k] && !f.numeric[c]) {
          col = c;
          break;
        }
      if (col == ncols) continue;
      f.numeric[col] = true;
      for (std::size_t r = 0; r < nrows; ++r) f.cells[r * ncols + col] = block[r * items.size() + k];
    }
  }
  return f;
}

Frame read_table(const H5::Group& g) {
  Frame f;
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
  if (!labels->items().empty() && labels->items().front().kind() == pyrepr::Kind::Tuple)
    f.column_levels = labels->items().front().items().size();

  H5::DataSet table = g.openDataSet("table");
  H5::CompType stored = table.getCompType();
  const auto nrows = static_cast<std::size_t>(table.getSpace().getSimpleExtentNpoints());
  const std::size_t ncols = f.columns.size();
  f.cells.assign(nrows * ncols, std::numeric_limits<double>::quiet_NaN());
  f.numeric.assign(ncols, false);

  // The row index: the "index" field as a number when it is one.
  const int index_at = stored.getMemberIndex("index");
  const H5T_class_t index_class = stored.getMemberDataType(static_cast<unsigned>(index_at)).getClass();
  f.row_labels.assign(nrows, nullptr);
  if (index_class == H5T_INTEGER) {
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

  const pyrepr::Value blocks = pickled_attr(g, "values_cols");
  if (!blocks.is_sequence()) throw std::runtime_error("no value blocks");
  for (const auto& block : blocks.items()) {
    if (!block.is_str()) continue;
    const std::string name = block.as_str();
    const pyrepr::Value kinds = pickled_attr(table, (name + "_kind").c_str());
    if (!kinds.is_sequence()) continue;
    const int at = stored.getMemberIndex(name);
    H5::DataType member = stored.getMemberDataType(static_cast<unsigned>(at));
    if (member.getClass() != H5T_ARRAY) continue;
    H5::ArrayType array = stored.getMemberArrayType(static_cast<unsigned>(at));
    if (!numeric_class(array.getSuper().getClass())) continue;
    const std::size_t width = kinds.items().size();
    hsize_t dims[1] = {width};
    if (array.getArrayNDims() != 1) continue;
    hsize_t stored_dims[1] = {0};
    array.getArrayDims(stored_dims);
    if (stored_dims[0] != width) throw std::runtime_error("block labels and values disagree");
    H5::ArrayType mem_array(H5::PredType::NATIVE_DOUBLE, 1, dims);
    H5::CompType mem(width * sizeof(double));
    mem.insertMember(name, 0, mem_array);
    std::vector<double> values(nrows * width);
    table.read(values.data(), mem);
    for (std::size_t k = 0; k < width; ++k) {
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

void walk(const H5::Group& g, const std::string& path, std::vector<std::string>& keys) {
  const hsize_t n = g.getNumObjs();
  for (hsize_t i = 0; i < n; ++i) {
    const std::string name = g.getObjnameByIdx(i);
    if (g.childObjType(name) != H5O_TYPE_GROUP) continue;
    H5::Group child = g.openGroup(name);
    const std::string child_path = path + "/" + name;
    if (has_attr(child, "pandas_type")) keys.push_back(child_path);
    else walk(child, child_path, keys);
  }
}

template <class F>
auto guarded(F&& f) -> decltype(f()) {
  static Quiet quiet;
  try {
    return f();
  } catch (const H5::Exception& e) {
    throw std::runtime_error(e.getCDetailMsg());
  }
}

}  // namespace

std::vector<std::string> store_keys(const std::filesystem::path& path) {
  return guarded([&] {
    H5::H5File file(path.string(), H5F_ACC_RDONLY);
    std::vector<std::string> keys;
    walk(file.openGroup("/"), "", keys);
    return keys;
  });
}

Stored read_key(const std::filesystem::path& path, const std::string& key) {
  return guarded([&] {
    H5::H5File file(path.string(), H5F_ACC_RDONLY);
    H5::Group g = file.openGroup(key);
    Stored out;
    out.pandas_type = text_attr(g, "pandas_type");
    if (out.pandas_type == "frame_table") out.frame = read_table(g);
    else if (out.pandas_type == "frame") out.frame = read_fixed(g);
    return out;
  });
}

Stored read_hdf(const std::filesystem::path& path) {
  const auto keys = store_keys(path);
  if (keys.empty())
    throw KeyError("Dataset(s) incompatible with Pandas data types, not table, or no datasets found in HDF5 file.");
  if (keys.size() > 1) throw KeyError("key must be provided when HDF5 file contains multiple datasets.");
  return read_key(path, keys.front());
}

}  // namespace zorvela::pandas_hdf
