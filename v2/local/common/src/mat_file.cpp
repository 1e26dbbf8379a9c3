#include "common/mat_file.h"

#include <matio.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/utf8.h"
#include "common/isolated_read.h"

namespace zorvela::mat_file {

namespace {

using ndarray::Array;
using ndarray::Data;
using ndarray::Kind;

// What the file declares is only believed as far as its bytes go: the
// elements a variable's dimensions name must be in the data matio read, and
// the whole load converts no more elements than the file's bytes could have
// packed (zlib-compressed variables included).
// Numbers and characters are bytes that compress at best about 1000 to 1;
// a cell, a structure element or a text is a record of at least some 50
// bytes in the file, so compressed still a few per byte.
struct Budget {
  std::uint64_t units = 0, objects = 0;
  // The file's size, and whether the variable being converted is stored
  // compressed: an uncompressed variable's elements are all in the file.
  std::uint64_t file_bytes = 0;
  bool packed = true;
};
thread_local Budget* g_budget = nullptr;

void take(std::uint64_t& left, std::uint64_t n) {
  if (n > left) throw std::runtime_error("declares more elements than the file holds");
  left -= n;
}
void charge(std::uint64_t n) {
  if (g_budget) take(g_budget->units, n);
}
void charge_objects(std::uint64_t n) {
  if (g_budget) take(g_budget->objects, n);
}

std::vector<std::size_t> dims_of(const matvar_t* v) {
  if (v->rank < 0 || v->rank > 64 || (v->rank > 0 && !v->dims)) throw std::runtime_error("damaged dimensions");
  std::vector<std::size_t> dims;
  std::size_t n = 1;
  for (int i = 0; i < v->rank; ++i) {
    const std::size_t d = v->dims[i];
    if (d && n > std::numeric_limits<std::size_t>::max() / d) throw std::runtime_error("dimensions too large to hold");
    n *= d;
    dims.push_back(d);
  }
  return dims;
}

// The data holds at least count units of unit bytes.
void require_data(const matvar_t* v, std::size_t count, std::size_t unit) {
  if (count == 0) return;
  if (!v->data || unit == 0 || count > v->nbytes / unit) throw std::runtime_error("has dimensions beyond its data");
}

// MATLAB keeps elements column-major: the stored positions in row-major order.
std::vector<std::size_t> row_major_sources(const std::vector<std::size_t>& dims) {
  const std::size_t n = dims.size(), total = ndarray::count(dims);
  std::vector<std::size_t> col_stride(n, 1);
  for (std::size_t i = 1; i < n; ++i) col_stride[i] = col_stride[i - 1] * dims[i - 1];
  std::vector<std::size_t> out;
  out.reserve(total);
  std::vector<std::size_t> index(n, 0);
  for (std::size_t k = 0; k < total; ++k) {
    std::size_t src = 0;
    for (std::size_t i = 0; i < n; ++i) src += index[i] * col_stride[i];
    out.push_back(src);
    for (std::size_t i = n; i-- > 0;) {
      if (++index[i] < dims[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

template <class T>
double value_at(const void* data, std::size_t i) {
  return static_cast<double>(static_cast<const T*>(data)[i]);
}

double number_at(const void* data, matio_types type, std::size_t i) {
  switch (type) {
    case MAT_T_DOUBLE: return value_at<double>(data, i);
    case MAT_T_SINGLE: return value_at<float>(data, i);
    case MAT_T_INT8: return value_at<std::int8_t>(data, i);
    case MAT_T_UINT8: return value_at<std::uint8_t>(data, i);
    case MAT_T_INT16: return value_at<std::int16_t>(data, i);
    case MAT_T_UINT16: return value_at<std::uint16_t>(data, i);
    case MAT_T_INT32: return value_at<std::int32_t>(data, i);
    case MAT_T_UINT32: return value_at<std::uint32_t>(data, i);
    case MAT_T_INT64: return value_at<std::int64_t>(data, i);
    case MAT_T_UINT64: return value_at<std::uint64_t>(data, i);
    default: throw std::runtime_error("unsupported MATLAB numeric storage");
  }
}

const char* dtype_of(matio_classes c, bool complex) {
  switch (c) {
    case MAT_C_DOUBLE: return complex ? "complex128" : "float64";
    case MAT_C_SINGLE: return complex ? "complex64" : "float32";
    case MAT_C_INT8: return "int8";
    case MAT_C_UINT8: return "uint8";
    case MAT_C_INT16: return "int16";
    case MAT_C_UINT16: return "uint16";
    case MAT_C_INT32: return "int32";
    case MAT_C_UINT32: return "uint32";
    case MAT_C_INT64: return "int64";
    case MAT_C_UINT64: return "uint64";
    default: return "float64";
  }
}

Array empty_array() {
  Array a;
  a.shape = {0};
  return a;
}

// Cells and structures with no elements come back as an empty object array
// (not a float one), so a walk over them yields nothing.
Data empty_objects() {
  Array a;
  a.kind = Kind::Generic;
  a.dtype = "object";
  a.shape = {0};
  return Data::of(std::move(a));
}

// A loaded element as it comes back squeezed: no elements give an empty
// float array, one element gives that element itself.
Data squeezed(Array a) {
  if (a.size() == 0) return Data::of(empty_array());
  a = ndarray::squeeze(a);
  if (a.ndim() == 0) return a.element(0);
  return Data::of(std::move(a));
}

// Arrays of structures become lists of maps (row by row along the first axis).
Data simplified(Data d) {
  if (!d.is(Data::Type::Array)) return d;
  const Array& a = *d.array;
  if (a.kind != Kind::Generic || a.ndim() != 1 || a.size() == 0 || !a.items[0].is(Data::Type::Map)) return d;
  return Data::list(a.items);
}

Data convert(matvar_t* v);

Data numeric(const matvar_t* v) {
  const auto dims = dims_of(v);
  Array a;
  a.shape = dims;
  const bool complex = v->isComplex != 0;
  if (v->isLogical) {
    a.kind = Kind::Bool;
    a.dtype = "bool";
  } else {
    a.kind = Kind::Number;
    a.dtype = dtype_of(v->class_type, complex);
  }
  const std::size_t total = ndarray::count(dims);
  // A compressed variable's numbers are paid for as the doubles they become:
  // zeros packed a thousand to one would otherwise cost eight bytes each.
  charge(g_budget && g_budget->packed ? (total > std::numeric_limits<std::uint64_t>::max() / sizeof(double)
                                             ? std::numeric_limits<std::uint64_t>::max()
                                             : total * sizeof(double))
                                      : total);
  require_data(v, total, Mat_SizeOf(v->data_type));
  // matio sizes its buffer by the dimensions, not by the data the file holds.
  if (g_budget && !g_budget->packed && total &&
      total > g_budget->file_bytes / std::max<std::size_t>(Mat_SizeOf(v->data_type), 1))
    throw std::runtime_error("has dimensions beyond its data");
  const void* data = v->data;
  if (complex && data) data = static_cast<const mat_complex_split_t*>(v->data)->Re;
  if (total && !data) throw std::runtime_error("MATLAB variable without data");
  a.numbers.reserve(total);
  for (std::size_t src : row_major_sources(dims)) {
    double x = number_at(data, v->data_type, src);
    if (v->isLogical) x = x != 0.0 ? 1.0 : 0.0;
    a.numbers.push_back(x);
  }
  const bool integer = ndarray::is_integer_dtype(a.dtype);
  Data out = squeezed(std::move(a));
  // A single element is a plain Python number.
  if (out.is(Data::Type::Number)) out.dtype = integer ? "int64" : "float64";
  return out;
}

void append_unit(std::string& s, const matvar_t* v, std::size_t i, std::uint16_t& high) {
  switch (v->data_type) {
    case MAT_T_UINT16:
    case MAT_T_UTF16:
    case MAT_T_INT16: {
      const std::uint16_t u = static_cast<const std::uint16_t*>(v->data)[i];
      if (u >= 0xD800 && u < 0xDC00) {
        high = u;
        return;
      }
      if (u >= 0xDC00 && u < 0xE000 && high) {
        utf8::append(s, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (u - 0xDC00));
      } else {
        utf8::append(s, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
      }
      high = 0;
      return;
    }
    case MAT_T_UTF8: s.push_back(static_cast<const char*>(v->data)[i]); return;
    case MAT_T_UINT8:
    case MAT_T_INT8: utf8::append(s, static_cast<const std::uint8_t*>(v->data)[i]); return;
    default: throw std::runtime_error("unsupported MATLAB char storage");
  }
}

// Each row of a char matrix is one text.
Data chars(const matvar_t* v) {
  const auto dims = dims_of(v);
  if (ndarray::count(dims) == 0) return Data::of(empty_array());
  if (dims.size() != 2 || !v->data) return Data::opaque("char array");
  const std::size_t total = ndarray::count(dims);
  charge(total);
  std::size_t unit = 0;
  switch (v->data_type) {
    case MAT_T_UINT16:
    case MAT_T_UTF16:
    case MAT_T_INT16: unit = 2; break;
    case MAT_T_UTF8:
    case MAT_T_UINT8:
    case MAT_T_INT8: unit = 1; break;
    default: throw std::runtime_error("unsupported MATLAB char storage");
  }
  require_data(v, total, unit);
  charge_objects(dims[0]);
  Array a;
  a.kind = Kind::Text;
  a.dtype = "str";
  a.shape = {dims[0]};
  for (std::size_t r = 0; r < dims[0]; ++r) {
    std::string s;
    std::uint16_t high = 0;
    for (std::size_t c = 0; c < dims[1]; ++c) append_unit(s, v, r + dims[0] * c, high);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    a.texts.push_back(std::move(s));
  }
  return squeezed(std::move(a));
}

Data cells(matvar_t* v) {
  const auto dims = dims_of(v);
  const std::size_t total = ndarray::count(dims);
  charge_objects(total);
  require_data(v, total, sizeof(matvar_t*));
  Array a;
  a.kind = Kind::Generic;
  a.dtype = "object";
  a.shape = dims;
  if (total == 0) return empty_objects();
  for (std::size_t src : row_major_sources(dims)) {
    matvar_t* cell = Mat_VarGetCell(v, static_cast<int>(src));
    a.items.push_back(cell ? convert(cell) : Data::of(empty_array()));
  }
  return simplified(squeezed(std::move(a)));
}

Data structs(matvar_t* v) {
  const auto dims = dims_of(v);
  const unsigned nfields = Mat_VarGetNumberOfFields(v);
  char* const* names = Mat_VarGetStructFieldnames(v);
  const std::size_t total = ndarray::count(dims);
  // Each element is a map of its own, fields or none.
  charge_objects(total);
  if (nfields) {
    if (total > std::numeric_limits<std::size_t>::max() / nfields)
      throw std::runtime_error("dimensions too large to hold");
    charge_objects(static_cast<std::uint64_t>(total) * nfields);
    require_data(v, total * nfields, sizeof(matvar_t*));
  }
  if (total == 0) return empty_objects();
  Array a;
  a.kind = Kind::Generic;
  a.dtype = "object";
  a.shape = dims;
  for (std::size_t src : row_major_sources(dims)) {
    Data m = Data::map();
    for (unsigned f = 0; f < nfields; ++f) {
      matvar_t* field = Mat_VarGetStructFieldByIndex(v, f, src);
      m.set(names && names[f] ? names[f] : "", simplified(field ? convert(field) : Data::of(empty_array())));
    }
    a.items.push_back(std::move(m));
  }
  return simplified(squeezed(std::move(a)));
}

Data convert_one(matvar_t* v);

thread_local int g_depth = 0;

Data convert(matvar_t* v) {
  // Cells in cells in cells: a damaged file can nest without bound.
  if (g_depth >= 128) throw std::runtime_error("cells nested too deeply");
  ++g_depth;
  struct Leave {
    ~Leave() { --g_depth; }
  } leave;
  return convert_one(v);
}

Data convert_one(matvar_t* v) {
  switch (v->class_type) {
    case MAT_C_DOUBLE:
    case MAT_C_SINGLE:
    case MAT_C_INT8:
    case MAT_C_UINT8:
    case MAT_C_INT16:
    case MAT_C_UINT16:
    case MAT_C_INT32:
    case MAT_C_UINT32:
    case MAT_C_INT64:
    case MAT_C_UINT64: return numeric(v);
    case MAT_C_CHAR: return chars(v);
    case MAT_C_CELL: return cells(v);
    case MAT_C_STRUCT: return structs(v);
    case MAT_C_EMPTY: return Data::of(empty_array());
    case MAT_C_SPARSE: return Data::opaque("sparse matrix");
    case MAT_C_FUNCTION: return Data::opaque("function handle");
    default: return Data::opaque("MATLAB object");
  }
}

void quiet_log(int, char*) {}

struct Closer {
  void operator()(mat_t* m) const { Mat_Close(m); }
};
struct VarFree {
  void operator()(matvar_t* v) const { Mat_VarFree(v); }
};

// The bytes of a level-5 file in order, compressed variables inflated as
// they come, never more than `most` of them.
class Mat5Bytes {
 public:
  Mat5Bytes(std::ifstream& in, std::uint64_t most) : in_(in), most_(most) {}
  ~Mat5Bytes() {
    if (inflating_) inflateEnd(&z_);
  }
  // From the file itself, or from the compressed element just entered.
  bool ended() const { return ended_; }
  bool read(char* out, std::size_t n) {
    if (!read_some(out, n)) {
      ended_ = true;
      return false;
    }
    return true;
  }
  bool read_some(char* out, std::size_t n) {
    if (!inflating_) return static_cast<bool>(in_.read(out, static_cast<std::streamsize>(n)));
    if (broken_) return false;
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        if (packed_left_ == 0) return false;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk_, packed_left_));
        in_.read(chunk_, static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in_.gcount());
        if (got == 0) return false;
        packed_left_ -= got;
        z_.next_in = reinterpret_cast<Bytef*>(chunk_);
        z_.avail_in = static_cast<uInt>(got);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        // matio keeps what it inflated before a damaged end (a wrong
        // checksum among them): those bytes are walked as well.
        broken_ = true;
        if (z_.avail_out > 0) return false;
        break;
      }
      if (rc == Z_STREAM_END && z_.avail_out > 0) return false;
    }
    inflated_ += n;
    if (inflated_ > most_) throw std::runtime_error("inflates to more than the file's size pays for");
    return true;
  }
  bool skip(std::uint64_t n) {
    if (!inflating_) {
      if (!in_.seekg(static_cast<std::streamoff>(n), std::ios::cur)) ended_ = true;
      return !ended_;
    }
    char sink[4096];
    while (n > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof sink));
      if (!read(sink, step)) return false;
      n -= step;
    }
    return true;
  }
  void enter_packed(std::uint64_t packed_bytes) {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit(&z_) != Z_OK) throw std::runtime_error("cannot inflate");
    inflating_ = true;
    ended_ = false;
    broken_ = false;
    packed_left_ = packed_bytes;
  }
  void leave_packed() {
    inflateEnd(&z_);
    inflating_ = false;
    ended_ = false;
    // What the element holds past its stream is skipped, as the reader does.
    in_.seekg(static_cast<std::streamoff>(packed_left_), std::ios::cur);
  }

 private:
  std::ifstream& in_;
  std::uint64_t most_, inflated_ = 0, packed_left_ = 0;
  bool inflating_ = false, ended_ = false, broken_ = false;
  z_stream z_{};
  char chunk_[1 << 16];
};

constexpr std::uint32_t kMiMatrix = 14, kMiCompressed = 15;

// One element's tag: its type and size, and how many bytes the tag itself and
// the data take in the file (small elements carry their data in the tag).
struct Tag {
  std::uint32_t type = 0;
  std::uint64_t size = 0, taken = 0;
  bool small = false;
};

bool read_tag(Mat5Bytes& b, bool swap, Tag& t) {
  unsigned char raw[8];
  if (!b.read(reinterpret_cast<char*>(raw), 8)) return false;
  auto word = [&](int at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(raw[at + (swap ? 3 - i : i)]) << (8 * i);
    return v;
  };
  const std::uint32_t first = word(0);
  if (first >> 16) {
    t.small = true;
    t.type = first & 0xFFFF;
    t.size = first >> 16;
    t.taken = 8;
  } else {
    t.small = false;
    t.type = first;
    t.size = word(4);
    t.taken = 8 + ((t.size + 7) / 8) * 8;
  }
  return true;
}

// The elements of a variable in order, matrices entered rather than
// skipped: each element's data must be there before matio makes room for it
// (a struct's field names of a gigabyte in a few hundred bytes would have it
// make room for every field). The sizes of the matrices themselves are not
// held to: writers round them differently inside compressed variables.
void walk_elements(Mat5Bytes& b, bool swap, std::uint64_t most) {
  std::uint64_t left = most;
  while (left >= 8) {
    Tag t;
    if (!read_tag(b, swap, t)) return;
    left -= 8;
    if (t.small || t.type == kMiMatrix) continue;
    if (t.size > left || !b.skip(t.size))
      throw std::runtime_error("has an element of " + std::to_string(t.size) + " bytes, more than the variable holds");
    left -= t.size;
    // The last element's padding may be left out.
    const std::uint64_t pad = std::min<std::uint64_t>(t.taken - 8 - t.size, left);
    if (pad && !b.skip(pad)) return;
    left -= pad;
  }
}

// The whole level-5 file walked before matio reads it.
void check_mat5_layout(const std::filesystem::path& path, std::uint64_t file_bytes) {
  std::ifstream in(path, std::ios::binary);
  char header[128];
  if (!in.read(header, sizeof header)) return;
  if (!(header[126] == 'I' && header[127] == 'M') && !(header[126] == 'M' && header[127] == 'I')) return;
  const bool swap = header[126] == 'M';
  const std::uint64_t most = file_bytes * 1100 + (1u << 20);
  Mat5Bytes b(in, most);
  std::uint64_t at = 128;
  while (at + 8 <= file_bytes) {
    in.seekg(static_cast<std::streamoff>(at), std::ios::beg);
    Tag t;
    if (!read_tag(b, swap, t)) return;
    at += 8;
    if (t.small) continue;
    const std::uint64_t in_file = std::min<std::uint64_t>(t.size, file_bytes - at);
    if (t.type == kMiCompressed) {
      b.enter_packed(in_file);
      try {
        walk_elements(b, swap, most);
      } catch (...) {
        b.leave_packed();
        throw;
      }
      b.leave_packed();
    } else if (t.type == kMiMatrix) {
      walk_elements(b, swap, in_file);
    }
    at += in_file;
    if (!in && !in.eof()) return;
    in.clear();
  }
}

}  // namespace

Data load(const std::filesystem::path& path) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { Mat_LogInitFunc("zorvela", &quiet_log); });
  // The HDF5-based level is told by its header and refused before matio opens
  // it: matio would hand the file to the HDF5 library in this process.
  {
    std::ifstream in(path, std::ios::binary);
    char header[128] = {0};
    if (in.read(header, sizeof header) && std::memcmp(header, "MATLAB", 6) == 0) {
      const auto b0 = static_cast<unsigned char>(header[124]), b1 = static_cast<unsigned char>(header[125]);
      const bool little = header[126] == 'I' && header[127] == 'M';
      const unsigned version = little ? (b1 << 8 | b0) : (b0 << 8 | b1);
      if (version == 0x0200) throw std::runtime_error("Please use HDF reader for matlab v7.3 files: " + path.string());
    }
  }
  std::unique_ptr<mat_t, Closer> mat(Mat_Open(path.c_str(), MAT_ACC_RDONLY));
  if (!mat) throw std::runtime_error("Unknown mat file type: " + path.string());
  const mat_ft version = Mat_GetVersion(mat.get());
  if (version == MAT_FT_MAT73)
    throw std::runtime_error("Please use HDF reader for matlab v7.3 files: " + path.string());
  std::error_code ec;
  const auto file_bytes = std::filesystem::file_size(path, ec);
  const std::uint64_t bytes = ec ? 0 : static_cast<std::uint64_t>(file_bytes);
  if (version == MAT_FT_MAT5) {
    try {
      check_mat5_layout(path, bytes);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("Cannot read MATLAB file " + path.string() + ": it " + e.what());
    }
  }
  Budget budget{bytes * 1100 + (1u << 20), bytes * 20 + 4096, bytes, true};
  g_budget = &budget;
  struct Reset {
    ~Reset() { g_budget = nullptr; }
  } reset;
  Data out = Data::map();
  const char* header = Mat_GetHeader(mat.get());
  out.set("__header__", Data::bytes(header ? header : ""));
  out.set("__version__", Data::str("1.0"));
  out.set("__globals__", Data::list());
  std::size_t read = 0;
  while (true) {
    std::unique_ptr<matvar_t, VarFree> var(Mat_VarReadNext(mat.get()));
    if (!var) break;
    ++read;
    budget.packed = var->compression != MAT_COMPRESSION_NONE;
    try {
      out.set(var->name ? var->name : "", convert(var.get()));
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("Cannot read MATLAB file " + path.string() + ": variable '" +
                               std::string(var->name ? var->name : "") + "' " + e.what());
    }
  }
  // A level-4 file is recognised by its first record alone, so anything
  // matio takes for one must yield at least one variable.
  if (read == 0 && version != MAT_FT_MAT5) throw std::runtime_error("Unknown mat file type: " + path.string());
  return out;
}

Data outside_load(const std::filesystem::path& path) {
  std::string bytes;
  try {
    bytes = isolated_read::run("mat", path);
  } catch (const isolated_read::ReaderError& e) {
    throw std::runtime_error(e.what());
  }
  isolated_read::Reader r(bytes);
  Data out = isolated_read::get_data(r);
  if (!r.done()) throw std::runtime_error("the reader's answer is damaged");
  return out;
}

}  // namespace zorvela::mat_file
