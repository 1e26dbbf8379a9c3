#include "common/hdf5_data.h"

#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

#include "common/isolated_read.h"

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

// Most of a file's bytes go to its datasets, and deflate cannot pack more
// than about 1032 bytes into one; the slack lets small datasets that were
// declared but never written read as their fill value.
constexpr std::uint64_t kBestRatio = 1100;
constexpr std::uint64_t kSlackBytes = 16u << 20;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

struct Extent {
  std::vector<hsize_t> dims;
  std::size_t count = 0;
};

// The space's axes and element count, checked.
Extent extent_of(hid_t space) {
  const int rank = H5Sget_simple_extent_ndims(space);
  if (rank < 0 || rank > H5S_MAX_RANK) throw std::runtime_error("unreadable dataspace");
  Extent e;
  e.dims.resize(static_cast<std::size_t>(rank));
  if (rank > 0 && H5Sget_simple_extent_dims(space, e.dims.data(), nullptr) < 0)
    throw std::runtime_error("unreadable dataspace");
  e.count = static_cast<std::size_t>(checked_count(e.dims));
  return e;
}

// Variable-length texts live in the file's global heap, whose object sizes
// and whose references to it the library follows unchecked: a zero-sized
// object loops its parse forever, one running past its collection or
// larger than the text that points at it is copied past its buffer, an
// index the collection lacks points nowhere. The texts' references are read
// as the bytes stored (an identity conversion to an opaque type) and both
// are held to the file's bytes before the library reads a text.
constexpr const char* kHeapReferenceTag = "zorvela global heap reference";

herr_t keep_stored_reference(hid_t src, hid_t dst, H5T_cdata_t* cdata, size_t, size_t, size_t, void*, void*, hid_t) {
  if (cdata->command != H5T_CONV_INIT) return 0;  // the stored bytes are the answer
  cdata->need_bkg = H5T_BKG_NO;
  if (H5Tis_variable_str(src) <= 0 || H5Tget_class(dst) != H5T_OPAQUE || H5Tget_size(src) != H5Tget_size(dst))
    return -1;
  char* tag = H5Tget_tag(dst);
  const bool ours = tag && std::strcmp(tag, kHeapReferenceTag) == 0;
  if (tag) H5free_memory(tag);
  return ours ? 0 : -1;
}

void register_reference_conversion() {
  static std::once_flag once;
  std::call_once(once, [] {
    Handle text(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(text.id, H5T_VARIABLE);
    Handle opaque(H5Tcreate(H5T_OPAQUE, 16), H5Tclose);
    H5Tset_tag(opaque.id, kHeapReferenceTag);
    H5Tregister(H5T_PERS_SOFT, "zorvela stored heap references", text.id, opaque.id, &keep_stored_reference);
  });
}

std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

struct FileLayout {
  int fd = -1;
  std::uint64_t file_size = 0, base = 0;
  std::size_t sizeof_addr = 8, sizeof_size = 8;
  ~FileLayout() {
    if (fd >= 0) ::close(fd);
  }
};

// The objects of the heap collection at addr, index to size; runtime_error
// when the library's walk of it would loop or run past it.
std::map<std::uint32_t, std::uint64_t> heap_objects(const FileLayout& f, std::uint64_t addr) {
  const std::size_t header = 8 + f.sizeof_size, object_header = 8 + f.sizeof_size;
  auto damaged = [] { return std::runtime_error("a damaged global heap holds its texts"); };
  const std::uint64_t at = f.base + addr;
  if (at < f.base || at >= f.file_size || f.file_size - at < header) throw damaged();
  std::vector<unsigned char> head(header);
  if (::pread(f.fd, head.data(), header, static_cast<off_t>(at)) != static_cast<ssize_t>(header)) throw damaged();
  // Another object's bytes: the library refuses them itself.
  if (std::memcmp(head.data(), "GCOL", 4) != 0 || head[4] != 1) return {};
  const std::uint64_t size = little_endian(head.data() + 8, f.sizeof_size);
  if (size < header || size > f.file_size - at) throw damaged();
  std::vector<unsigned char> heap(size);
  if (::pread(f.fd, heap.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) throw damaged();
  std::map<std::uint32_t, std::uint64_t> objects;
  std::uint64_t p = header;
  while (p < size) {
    if (size - p < object_header) break;  // too small for an object: free space
    const auto index = static_cast<std::uint32_t>(little_endian(&heap[p], 2));
    const std::uint64_t object = little_endian(&heap[p + 8], f.sizeof_size);
    std::uint64_t need = object;
    if (index > 0) {
      if (object > size) throw damaged();
      need = object_header + ((object + 7) & ~std::uint64_t{7});
      objects[index] = object;
    }
    if (need == 0 || need > size - p) throw damaged();
    p += need;
  }
  return objects;
}

// runtime_error unless every text of the object (n of them, read as its
// stored references by read) points at a whole object of its own length.
template <class ReadFn>
void check_heap_references(hid_t object, std::size_t n, ReadFn read) {
  if (!n) return;
  register_reference_conversion();
  FileLayout f;
  Handle file(H5Iget_file_id(object), H5Fclose);
  if (file.id < 0) throw std::runtime_error("unreadable file of a text");
  Handle fcpl(H5Fget_create_plist(file.id), H5Pclose);
  hsize_t userblock = 0;
  if (fcpl.id < 0 || H5Pget_sizes(fcpl.id, &f.sizeof_addr, &f.sizeof_size) < 0 ||
      H5Pget_userblock(fcpl.id, &userblock) < 0 || f.sizeof_addr < 2 || f.sizeof_addr > 8 || f.sizeof_size < 2 ||
      f.sizeof_size > 8)
    throw std::runtime_error("unreadable file of a text");
  f.base = userblock;
  const ssize_t name_length = H5Fget_name(file.id, nullptr, 0);
  if (name_length <= 0) throw std::runtime_error("unreadable file of a text");
  std::string name(static_cast<std::size_t>(name_length) + 1, '\0');
  H5Fget_name(file.id, name.data(), name.size());
  name.resize(static_cast<std::size_t>(name_length));
  f.fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) throw std::runtime_error("unreadable file of a text");
  const off_t end = ::lseek(f.fd, 0, SEEK_END);
  if (end < 0) throw std::runtime_error("unreadable file of a text");
  f.file_size = static_cast<std::uint64_t>(end);

  const std::size_t width = 8 + f.sizeof_addr;
  Handle reference(H5Tcreate(H5T_OPAQUE, width), H5Tclose);
  H5Tset_tag(reference.id, kHeapReferenceTag);
  std::vector<unsigned char> raw(n * width);
  if (read(reference.id, raw.data()) < 0) throw std::runtime_error("unreadable texts");
  std::map<std::uint64_t, std::map<std::uint32_t, std::uint64_t>> heaps;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* r = &raw[i * width];
    const std::uint64_t length = little_endian(r, 4), addr = little_endian(r + 4, f.sizeof_addr);
    const auto index = static_cast<std::uint32_t>(little_endian(r + 4 + f.sizeof_addr, 4));
    if (addr == 0) continue;  // no text stored
    auto heap = heaps.find(addr);
    if (heap == heaps.end()) heap = heaps.emplace(addr, heap_objects(f, addr)).first;
    if (heap->second.empty()) continue;  // not a heap: the library's own error
    const auto found = heap->second.find(index);
    if (found == heap->second.end() || found->second != length)
      throw std::runtime_error("a text points past the global heap that holds it");
  }
}

// Whole content of a dataset or attribute in the forms the callers want.
// read(mem_type, buffer) reads it all; raw_fixed keeps fixed-length padding.
template <class ReadFn>
Array read_content(hid_t object, hid_t type, const Extent& ext, hid_t space, bool raw_fixed, ReadFn read, bool& ok) {
  Array a;
  a.shape.assign(ext.dims.begin(), ext.dims.end());
  const std::size_t n = ext.count;
  ok = true;
  const H5T_class_t tclass = H5Tget_class(type);
  if (tclass == H5T_INTEGER || tclass == H5T_FLOAT) {
    a.kind = Kind::Number;
    a.dtype = numeric_dtype(type);
    a.numbers.resize(n);
    if (n && read(H5T_NATIVE_DOUBLE, a.numbers.data()) < 0) ok = false;
  } else if (tclass == H5T_STRING) {
    const bool utf8 = H5Tget_cset(type) == H5T_CSET_UTF8;
    if (H5Tis_variable_str(type) > 0) {
      a.kind = utf8 ? Kind::Text : Kind::Bytes;
      Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
      H5Tset_size(mem.id, H5T_VARIABLE);
      H5Tset_cset(mem.id, H5Tget_cset(type));
      check_heap_references(object, n, read);
      std::vector<char*> ptrs(n, nullptr);
      if (n && read(mem.id, ptrs.data()) < 0) {
        ok = false;
      } else {
        a.texts.reserve(n);
        for (char* p : ptrs) a.texts.emplace_back(p ? p : "");
        if (n) H5Dvlen_reclaim(mem.id, space, H5P_DEFAULT, ptrs.data());
      }
    } else {
      a.kind = Kind::Bytes;
      const std::size_t len = H5Tget_size(type);
      if (len == 0) throw std::runtime_error("text of no width");
      Handle mem(H5Tcopy(type), H5Tclose);
      if (saturating_mul(n, len) > std::numeric_limits<std::uint32_t>::max() * std::uint64_t{16})
        throw std::runtime_error("texts larger than any file");
      std::string buf(n * len, '\0');
      if (n && read(mem.id, buf.data()) < 0) {
        ok = false;
      } else {
        a.texts.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          std::string s = buf.substr(i * len, len);
          if (!raw_fixed)
            while (!s.empty() && s.back() == '\0') s.pop_back();
          a.texts.push_back(std::move(s));
        }
      }
    }
    a.dtype = a.kind == Kind::Text ? "str" : "bytes";
  } else if (tclass == H5T_ENUM && H5Tget_size(type) == 1 && H5Tget_nmembers(type) == 2) {
    // The two-member one-byte enum is how booleans are stored.
    a.kind = Kind::Bool;
    a.dtype = "bool";
    std::vector<std::uint8_t> raw(n);
    if (n && read(type, raw.data()) < 0) ok = false;
    a.numbers.reserve(n);
    for (std::uint8_t b : raw) a.numbers.push_back(b ? 1.0 : 0.0);
  } else {
    a.kind = Kind::Generic;
    a.dtype = tclass == H5T_REFERENCE ? "reference" : "record";
  }
  return a;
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
  const H5T_class_t tclass = H5Tget_class(type.id);
  if (tclass == H5T_REFERENCE) return {true, Data::opaque("object reference")};
  const bool known = tclass == H5T_INTEGER || tclass == H5T_FLOAT || tclass == H5T_STRING ||
                     (tclass == H5T_ENUM && H5Tget_size(type.id) == 1 && H5Tget_nmembers(type.id) == 2);
  if (!known) return {true, Data::opaque("record")};
  Extent ext;
  try {
    ext = extent_of(space.id);
    check_stored_size(dset, ext.count);
  } catch (const std::runtime_error&) {
    return {false, {}};
  }
  bool ok = true;
  Array a;
  try {
    a = read_content(
        dset, type.id, ext, space.id, false,
        [&](hid_t mem, void* buf) { return H5Dread(dset, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf); }, ok);
  } catch (const std::runtime_error&) {
    return {false, {}};
  }
  if (!ok) return {false, {}};
  if (sclass == H5S_SCALAR) {
    if (a.size() != 1) return {false, {}};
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

hid_t open_file(const std::filesystem::path& path) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("Unable to open file (" + innermost_error() + ")");
  return file;
}

const char* class_name(H5T_class_t c) {
  switch (c) {
    case H5T_INTEGER: return "integer";
    case H5T_FLOAT: return "float";
    case H5T_STRING: return "string";
    default: return "other";
  }
}

// One attribute as an array, or an opaque value for other kinds.
Data attribute_value(hid_t obj, const char* name, bool& ok) {
  Handle attr(H5Aopen(obj, name, H5P_DEFAULT), H5Aclose);
  if (attr.id < 0) {
    ok = false;
    return Data::opaque("unreadable attribute");
  }
  Handle type(H5Aget_type(attr.id), H5Tclose);
  Handle space(H5Aget_space(attr.id), H5Sclose);
  if (type.id < 0 || space.id < 0) {
    ok = false;
    return Data::opaque("unreadable attribute");
  }
  const H5T_class_t tclass = H5Tget_class(type.id);
  if (tclass != H5T_STRING && tclass != H5T_INTEGER && tclass != H5T_FLOAT) return Data::opaque("attribute");
  Extent ext = extent_of(space.id);
  // Attributes live in the object header: a few kilobytes at most.
  if (saturating_mul(ext.count, std::max<std::size_t>(H5Tget_size(type.id), 1)) > (64u << 20))
    throw std::runtime_error("attribute larger than its object");
  bool read_ok = true;
  Array a = read_content(
      attr.id, type.id, ext, space.id, true, [&](hid_t mem, void* buf) { return H5Aread(attr.id, mem, buf); }, read_ok);
  if (!read_ok) {
    ok = false;
    return Data::opaque("unreadable attribute");
  }
  return Data::of(std::move(a));
}

Data named_object(hid_t file, const std::string& name) {
  Data out = Data::map();
  H5O_info_t info{};
  if (H5Oget_info_by_name2(file, name.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) {
    out.set("kind", Data::str("other"));
    out.set("readable", Data::boolean(false));
    return out;
  }
  if (info.type != H5O_TYPE_DATASET) {
    out.set("kind", Data::str("other"));
    out.set("readable", Data::boolean(true));
    return out;
  }
  out.set("kind", Data::str("dataset"));
  bool ok = true;
  Handle dset(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose);
  Handle type(dset.id >= 0 ? H5Dget_type(dset.id) : -1, H5Tclose);
  Handle space(dset.id >= 0 ? H5Dget_space(dset.id) : -1, H5Sclose);
  if (dset.id < 0 || type.id < 0 || space.id < 0) {
    out.set("readable", Data::boolean(false));
    return out;
  }
  const H5T_class_t tclass = H5Tget_class(type.id);
  out.set("class", Data::str(class_name(tclass)));
  try {
    Data attrs = Data::map();
    const int nattrs = H5Aget_num_attrs(dset.id);
    for (int i = 0; i < nattrs; ++i) {
      char attr_name[1024] = {0};
      if (H5Aget_name_by_idx(dset.id, ".", H5_INDEX_CRT_ORDER, H5_ITER_INC, static_cast<hsize_t>(i), attr_name,
                             sizeof attr_name, H5P_DEFAULT) < 0 &&
          H5Aget_name_by_idx(dset.id, ".", H5_INDEX_NAME, H5_ITER_INC, static_cast<hsize_t>(i), attr_name,
                             sizeof attr_name, H5P_DEFAULT) < 0)
        continue;
      // A damaged attribute spoils only itself: readers ask for the ones they need.
      bool attr_ok = true;
      try {
        attrs.set(attr_name, attribute_value(dset.id, attr_name, attr_ok));
      } catch (const std::runtime_error&) {
        attrs.set(attr_name, Data::opaque("unreadable attribute"));
      }
    }
    out.set("attributes", std::move(attrs));
    if (tclass == H5T_INTEGER || tclass == H5T_FLOAT || tclass == H5T_STRING) {
      const Extent ext = extent_of(space.id);
      check_stored_size(dset.id, ext.count);
      bool read_ok = true;
      Array a = read_content(
          dset.id, type.id, ext, space.id, true,
          [&](hid_t mem, void* buf) { return H5Dread(dset.id, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf); }, read_ok);
      ok = ok && read_ok;
      if (read_ok) out.set("content", Data::of(std::move(a)));
    }
  } catch (const std::runtime_error&) {
    ok = false;
  }
  out.set("readable", Data::boolean(ok));
  return out;
}

}  // namespace

std::uint64_t checked_count(const std::vector<unsigned long long>& extent) {
  std::uint64_t n = 1;
  for (unsigned long long d : extent) {
    if (d && n > std::numeric_limits<std::uint64_t>::max() / d) throw std::runtime_error("a shape too large to hold");
    n *= d;
  }
  return n;
}

void check_stored_size(std::int64_t dataset_id, std::uint64_t elements) {
  const hid_t dset = dataset_id;
  Handle type(H5Dget_type(dset), H5Tclose);
  if (type.id < 0) throw std::runtime_error("unreadable dataset type");
  const std::size_t width = H5Tget_size(type.id);
  if (width == 0) throw std::runtime_error("elements of no width");
  Handle dcpl(H5Dget_create_plist(dset), H5Pclose);
  const bool filtered = dcpl.id >= 0 && H5Pget_nfilters(dcpl.id) > 0;
  // Numbers are held as doubles: a compressed byte costs eight once read, so
  // the best ratio is paid for in what the reader holds, not what it inflates.
  const H5T_class_t tclass = H5Tget_class(type.id);
  const bool number = tclass == H5T_INTEGER || tclass == H5T_FLOAT;
  const std::uint64_t needed =
      saturating_mul(elements, filtered && number ? std::max<std::size_t>(width, sizeof(double)) : width);
  const std::uint64_t stored = H5Dget_storage_size(dset);
  if (dcpl.id >= 0 && H5Pget_layout(dcpl.id) == H5D_CHUNKED) {
    // Chunks of another rank than the extent, or wider than an axis that
    // cannot grow, are no layout the library writes; reading them, it keeps
    // records past any size or copies past the chunk it inflated.
    Handle space(H5Dget_space(dset), H5Sclose);
    const int rank = space.id >= 0 ? H5Sget_simple_extent_ndims(space.id) : -1;
    hsize_t chunk[H5S_MAX_RANK] = {0}, dims[H5S_MAX_RANK] = {0}, most[H5S_MAX_RANK] = {0};
    bool fits = rank >= 0 && rank <= H5S_MAX_RANK && H5Pget_chunk(dcpl.id, H5S_MAX_RANK, chunk) == rank &&
                (rank == 0 || H5Sget_simple_extent_dims(space.id, dims, most) == rank);
    for (int i = 0; fits && i < rank; ++i) fits = chunk[i] > 0 && (most[i] == H5S_UNLIMITED || chunk[i] <= most[i]);
    if (!fits) throw std::runtime_error("the dataset's chunks do not match its extent");
  }
  const std::uint64_t allowed = saturating_mul(stored, filtered ? kBestRatio : 1) + kSlackBytes;
  if (needed > allowed)
    throw std::runtime_error("the dataset declares " + std::to_string(elements) + " elements, more than its " +
                             std::to_string(stored) + " stored bytes hold");
}

std::vector<Entry> dataset_entries(const std::filesystem::path& path) {
  Handle file(open_file(path), H5Fclose);
  Visit v{file.id, {}};
  if (H5Ovisit2(file.id, H5_INDEX_NAME, H5_ITER_INC, &visitor, &v, H5O_INFO_BASIC) < 0)
    throw std::runtime_error("Unable to visit file (" + innermost_error() + ")");
  return std::move(v.entries);
}

ndarray::Data named_objects(const std::filesystem::path& path, const std::vector<std::string>& names) {
  Handle file(open_file(path), H5Fclose);
  Data out = Data::map();
  for (const auto& name : names) {
    // Only names the root holds: a damaged link table reads as no such name.
    const htri_t there = H5Lexists(file.id, name.c_str(), H5P_DEFAULT);
    if (there <= 0) continue;
    out.set(name, named_object(file.id, name));
  }
  return out;
}

std::string encode_entries(const std::vector<Entry>& entries) {
  isolated_read::Writer w;
  w.u64(entries.size());
  for (const auto& [name, value] : entries) {
    w.str(name);
    isolated_read::put(w, value);
  }
  return std::move(w.bytes());
}

std::vector<Entry> decode_entries(std::string_view bytes) {
  isolated_read::Reader r(bytes);
  std::vector<Entry> out(r.count(9));
  for (auto& [name, value] : out) {
    name = r.str();
    value = isolated_read::get_data(r);
  }
  if (!r.done()) throw std::runtime_error("the reader's answer is damaged");
  return out;
}

namespace {

// The child's own error is the reader's error, as a direct read gives it.
template <class F>
auto outside(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const isolated_read::ReaderError& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace

std::vector<Entry> outside_dataset_entries(const std::filesystem::path& path) {
  return outside([&] { return decode_entries(isolated_read::run("hdf5-datasets", path)); });
}

ndarray::Data outside_named_objects(const std::filesystem::path& path, const std::vector<std::string>& names) {
  return outside([&] {
    const std::string bytes = isolated_read::run("hdf5-objects", path, names);
    isolated_read::Reader r(bytes);
    Data out = isolated_read::get_data(r);
    if (!r.done()) throw std::runtime_error("the reader's answer is damaged");
    return out;
  });
}

}  // namespace zorvela::hdf5_data
