#include "common/hdf5_data.h"

#include <hdf5.h>

#include <cstdint>
#include <stdexcept>

namespace zorvela::hdf5_data {

namespace {

using ndarray::Array;
using ndarray::Data;
using ndarray::Kind;

// Closes an HDF5 handle with its own close function.
struct Handle {
  hid_t id;
  herr_t (*close)(hid_t);
  Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (id >= 0) close(id);
  }
};

// The innermost description on the library's error stack.
std::string innermost_error() {
  std::string out;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* e, void* data) -> herr_t {
        if (n == 0 && e->desc) *static_cast<std::string*>(data) = e->desc;
        return 0;
      },
      &out);
  return out.empty() ? "unknown error" : out;
}

std::string numeric_dtype(hid_t type) {
  const std::size_t size = H5Tget_size(type);
  if (H5Tget_class(type) == H5T_FLOAT) return "float" + std::to_string(size * 8);
  const bool is_signed = H5Tget_sign(type) != H5T_SGN_NONE;
  return (is_signed ? "int" : "uint") + std::to_string(size * 8);
}

struct Read {
  bool ok = true;
  Data value;
};

Read read_dataset(hid_t dset) {
  Handle type(H5Dget_type(dset), H5Tclose);
  Handle space(H5Dget_space(dset), H5Sclose);
  if (type.id < 0 || space.id < 0) return {false, {}};
  const H5S_class_t sclass = H5Sget_simple_extent_type(space.id);
  if (sclass == H5S_NULL) return {true, Data::opaque("empty dataset")};
  const int rank = H5Sget_simple_extent_ndims(space.id);
  if (rank < 0) return {false, {}};
  std::vector<hsize_t> extent(static_cast<std::size_t>(rank));
  if (rank > 0) H5Sget_simple_extent_dims(space.id, extent.data(), nullptr);
  Array a;
  a.shape.assign(extent.begin(), extent.end());
  const std::size_t n = a.size();
  const H5T_class_t tclass = H5Tget_class(type.id);
  if (tclass == H5T_INTEGER || tclass == H5T_FLOAT) {
    a.kind = Kind::Number;
    a.dtype = numeric_dtype(type.id);
    a.numbers.resize(n);
    if (n && H5Dread(dset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, a.numbers.data()) < 0) return {false, {}};
  } else if (tclass == H5T_STRING) {
    const bool utf8 = H5Tget_cset(type.id) == H5T_CSET_UTF8;
    if (H5Tis_variable_str(type.id) > 0) {
      a.kind = utf8 ? Kind::Text : Kind::Bytes;
      Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
      H5Tset_size(mem.id, H5T_VARIABLE);
      H5Tset_cset(mem.id, H5Tget_cset(type.id));
      std::vector<char*> ptrs(n, nullptr);
      if (n && H5Dread(dset, mem.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()) < 0) return {false, {}};
      for (char* p : ptrs) a.texts.emplace_back(p ? p : "");
      if (n) H5Dvlen_reclaim(mem.id, space.id, H5P_DEFAULT, ptrs.data());
    } else {
      // Fixed-length strings come back as byte strings, padding removed.
      a.kind = Kind::Bytes;
      const std::size_t len = H5Tget_size(type.id);
      Handle mem(H5Tcopy(type.id), H5Tclose);
      std::string buf(n * len, '\0');
      if (n && H5Dread(dset, mem.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()) < 0) return {false, {}};
      for (std::size_t i = 0; i < n; ++i) {
        std::string s = buf.substr(i * len, len);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        a.texts.push_back(std::move(s));
      }
    }
    a.dtype = a.kind == Kind::Text ? "str" : "bytes";
  } else if (tclass == H5T_ENUM && H5Tget_size(type.id) == 1 && H5Tget_nmembers(type.id) == 2) {
    // The two-member one-byte enum is how booleans are stored.
    a.kind = Kind::Bool;
    a.dtype = "bool";
    std::vector<std::uint8_t> raw(n);
    if (n && H5Dread(dset, type.id, H5S_ALL, H5S_ALL, H5P_DEFAULT, raw.data()) < 0) return {false, {}};
    for (std::uint8_t b : raw) a.numbers.push_back(b ? 1.0 : 0.0);
  } else if (tclass == H5T_REFERENCE) {
    return {true, Data::opaque("object reference")};
  } else {
    return {true, Data::opaque("record")};
  }
  if (sclass == H5S_SCALAR) {
    Data single = a.element(0);
    return {true, std::move(single)};
  }
  return {true, Data::of(std::move(a))};
}

struct Visit {
  hid_t file;
  std::vector<Entry> entries;
};

herr_t visitor(hid_t, const char* name, const H5O_info_t* info, void* data) {
  auto* v = static_cast<Visit*>(data);
  if (info->type != H5O_TYPE_DATASET || std::string_view(name) == ".") return 0;
  Handle dset(H5Dopen2(v->file, name, H5P_DEFAULT), H5Dclose);
  if (dset.id < 0) return 0;
  Read r = read_dataset(dset.id);
  if (r.ok) v->entries.emplace_back(name, std::move(r.value));
  return 0;
}

}  // namespace

std::vector<Entry> dataset_entries(const std::filesystem::path& path) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (file.id < 0) throw std::runtime_error("Unable to open file (" + innermost_error() + ")");
  Visit v{file.id, {}};
  if (H5Ovisit2(file.id, H5_INDEX_NAME, H5_ITER_INC, &visitor, &v, H5O_INFO_BASIC) < 0)
    throw std::runtime_error("Unable to visit file (" + innermost_error() + ")");
  return std::move(v.entries);
}

}  // namespace zorvela::hdf5_data
