/*
 * Turns the bytes of a .npy array, a .npz archive or a bare pickle into Data values. load picks
 * the form from the leading bytes, and arrays, alone or inside an archive, go through
 * read_npy_paid, which checks the header, then the element count against the bytes present, and
 * only then decodes. Pickled content passes through data_pickle::loads and from_pickled. Within an
 * archive one budget is shared by the inflated members and the numeric and text arrays decoded
 * from them, so members are charged in order.
 */
#include "common/npy_file.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/utf8.h"
#include "common/data_pickle.h"
#include "common/pyrepr.h"

namespace zorvela::npy_file {

namespace {

using ndarray::Array;
using ndarray::Data;
using ndarray::Kind;

constexpr std::string_view kMagic("\x93NUMPY", 6);

[[noreturn]] void fail(const std::string& what, const std::string& why) {
  throw std::runtime_error("Cannot read NumPy array from " + what + ": " + why);
}

std::uint64_t little(std::string_view b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// The element's bytes as an unsigned integer, in the stored byte order.
std::uint64_t raw(const char* p, std::size_t n, bool big) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes are visited from most to least significant, so each can be shifted in from the right:
    // little-endian 01 02 is read as 02, 01 and gives 0x0201.
    const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(p[big ? i : n - 1 - i]));
    v = (v << 8) | byte;
  }
  return v;
}

double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, frac = h & 0x3FF;
  double v;
  // A zero exponent has no implied leading bit, so frac counts units of 2^-24. Otherwise the
  // implied bit is 1024 and the scale 2^(exp - 25): 0x3C00 has exp 15 and frac 0, giving 1024 *
  // 2^-10 = 1.
  if (exp == 0) v = std::ldexp(frac, -24);
  else if (exp == 31) v = frac ? NAN : INFINITY;
  else v = std::ldexp(frac + 1024, exp - 25);
  return sign ? -v : v;
}

double number(const char* p, char type, std::size_t size, bool big) {
  const std::uint64_t bits = raw(p, size, big);
  switch (type) {
    case 'b': return bits ? 1.0 : 0.0;
    case 'u': return static_cast<double>(bits);
    case 'i': {
      if (size == 8) return static_cast<double>(static_cast<std::int64_t>(bits));
      const std::uint64_t sign = std::uint64_t{1} << (size * 8 - 1);
      // Sign extension from a narrower width: for one byte 0xFF, the xor with 0x80 gives 0x7F, and
      // subtracting 0x80 wraps to all ones, which is -1. 0x7F becomes 0xFF, less 0x80, and stays
      // 127.
      return static_cast<double>(static_cast<std::int64_t>((bits ^ sign) - sign));
    }
    case 'f':
    case 'c':
      if (size == 2) return half_to_double(static_cast<std::uint16_t>(bits));
      if (size == 4) {
        float f;
        const auto b32 = static_cast<std::uint32_t>(bits);
        std::memcpy(&f, &b32, 4);
        return f;
      }
      if (size == 8) {
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
      }
      break;
  }
  throw std::invalid_argument("unsupported element size");
}

// Positions of row-major elements in a column-major layout.
std::vector<std::size_t> fortran_sources(const std::vector<std::size_t>& dims) {
  const std::size_t n = dims.size(), total = ndarray::count(dims);
  std::vector<std::size_t> stride(n, 1), out;
  // The first axis varies fastest in column-major order. For dims {2, 3} the strides are {1, 2},
  // and the result is 0, 2, 4, 1, 3, 5.
  for (std::size_t i = 1; i < n; ++i) stride[i] = stride[i - 1] * dims[i - 1];
  out.reserve(total);
  std::vector<std::size_t> index(n, 0);
  for (std::size_t k = 0; k < total; ++k) {
    std::size_t src = 0;
    for (std::size_t i = 0; i < n; ++i) src += index[i] * stride[i];
    out.push_back(src);
    // Counts up like an odometer with the last axis fastest: an axis that reaches its size goes
    // back to 0 and carries into the axis before it.
    for (std::size_t i = n; i-- > 0;) {
      if (++index[i] < dims[i]) break;
      index[i] = 0;
    }
  }
  return out;
}

// Opens at most depth levels of lists, the array's number of axes, so a list stored as an element
// stays whole: with shape (2,), [[1, 2], [3]] gives two items. Data nested less deeply is pushed
// where it ends, and the caller then compares the count.
void flatten(const Data& v, std::size_t depth, std::vector<Data>& out) {
  if (depth == 0 || !v.is(Data::Type::List)) {
    out.push_back(v);
    return;
  }
  for (const Data& e : v.items) flatten(e, depth - 1, out);
}

}  // namespace

// Recurses over the unpickled value. Tuples and lists both become lists, dictionary keys become
// their text, and integers are held as doubles, so those beyond 2^53 may lose low digits.
Data from_pickled(const pyrepr::Value& v) {
  using pyrepr::Kind;
  switch (v.kind()) {
    case Kind::None: return Data::none();
    case Kind::Bool: return Data::boolean(v.as_bool());
    case Kind::Int: return Data::num(static_cast<double>(v.as_int()), "int64");
    case Kind::Float: return Data::num(v.as_double());
    case Kind::Str: return Data::str(v.as_str());
    case Kind::NumpyFloat: return Data::num(v.as_double(), v.numpy_type());
    case Kind::NumpyInt: return Data::num(static_cast<double>(v.as_int()), v.numpy_type());
    case Kind::NumpyBool: return Data::boolean(v.as_bool());
    case Kind::List:
    case Kind::Tuple: {
      std::vector<Data> items;
      for (const auto& e : v.items()) items.push_back(from_pickled(e));
      return Data::list(std::move(items));
    }
    case Kind::Dict: {
      Data m = Data::map();
      for (std::size_t i = 0; i < v.size(); ++i) m.set(pyrepr::str(v.key_at(i)), from_pickled(v.value_at(i)));
      return m;
    }
  }
  return Data::none();
}

// Scans in archive order and returns the first match, so with duplicate names the later ones are
// hidden. The pointer leads into members and holds only until that container changes or goes away.
const Data* Loaded::member(const std::string& name) const {
  for (const auto& [n, v] : members)
    if (n == name) return &v;
  return nullptr;
}

namespace {
// What an archive's arrays may hold once read, from the archive's own size:
// deflate packs at most about 1032 to 1, and nothing past a stated cap.
constexpr std::uint64_t kPackedRatio = 1100, kMostArchiveBytes = std::uint64_t{1} << 30;

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  return a && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max() : a * b;
}

// budget, where given, is the memory the rest of the archive may still use; a numeric or text
// array is charged to it before decoding. Null means no charge.
Data read_npy_paid(std::string_view b, const std::string& what, std::uint64_t* budget);
}  // namespace

Data read_npy(std::string_view b, const std::string& what) { return read_npy_paid(b, what, nullptr); }

namespace {
Data read_npy_paid(std::string_view b, const std::string& what, std::uint64_t* budget) {
  if (b.substr(0, 6) != kMagic || b.size() < 10) fail(what, "not a NumPy array file");
  const int major = static_cast<unsigned char>(b[6]);
  std::size_t header_at = 10, header_len = 0;
  if (major == 1) {
    header_len = little(b, 8, 2);
  } else if (major == 2 || major == 3) {
    if (b.size() < 12) fail(what, "truncated header");
    header_len = little(b, 8, 4);
    header_at = 12;
  } else {
    fail(what, "unknown format version " + std::to_string(major));
  }
  if (b.size() - header_at < header_len) fail(what, "truncated header");
  pyrepr::Value header;
  try {
    // NumPy's own headers nest two levels; a literal may not nest without bound.
    pyrepr::ParseOptions limits;
    limits.max_depth = 32;
    header = pyrepr::parse(b.substr(header_at, header_len), limits);
  } catch (const std::exception& e) {
    fail(what, std::string("unreadable header: ") + e.what());
  }
  const pyrepr::Value* descr = header.is_dict() ? header.find("descr") : nullptr;
  const pyrepr::Value* fortran = header.is_dict() ? header.find("fortran_order") : nullptr;
  const pyrepr::Value* shape = header.is_dict() ? header.find("shape") : nullptr;
  if (!descr || !fortran || !shape || !shape->is_sequence() || fortran->kind() != pyrepr::Kind::Bool)
    fail(what, "header lacks descr, fortran_order or shape");
  if (!descr->is_str() || descr->as_str().size() < 2) fail(what, "structured element types are not supported");
  const std::string& d = descr->as_str();
  // In '<f8' the parts are byte order, type and size. Only '>' selects big-endian; other marks are
  // read as little-endian, including '|' for types where order has no meaning.
  const bool big = d[0] == '>';
  const char type = d[1];
  std::size_t size = 0;
  if (type != 'O') {
    // Digits only: a sign or a space would read as a size the checks below never see.
    const std::string digits = d.substr(2);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
    // Zero is refused because unit is a divisor below, and the cap of 2^20 keeps 4 * size small.
    // Comparing end rejects trailing text, as in 'M8[ns]'.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || size == 0 || size > (1u << 20))
      fail(what, "element type " + d + " is not supported");
  }
  Array a;
  std::size_t n = 1;
  for (const auto& s : shape->items()) {
    if (s.kind() != pyrepr::Kind::Int || s.as_int() < 0) fail(what, "bad shape");
    const auto dim = static_cast<std::size_t>(s.as_int());
    // Dividing first finds the overflow before it happens. A zero axis skips the test and makes n
    // 0; an empty shape leaves n at 1, a single element.
    if (dim && n > std::numeric_limits<std::size_t>::max() / dim) fail(what, "bad shape");
    n *= dim;
    a.shape.push_back(dim);
  }
  const std::string_view body = b.substr(header_at + header_len);
  if (type == 'O') {
    // Every element takes at least one byte of the pickle.
    if (n > body.size()) fail(what, "object array content does not match its shape");
    std::string why = "pickled content that is not plain data";
    const auto pickled = data_pickle::loads(body, &why);
    if (!pickled) fail(what, why);
    a.kind = Kind::Generic;
    a.dtype = "object";
    flatten(from_pickled(*pickled), a.ndim(), a.items);
    if (a.items.size() != n) fail(what, "object array content does not match its shape");
    return Data::of(std::move(a));
  }
  // Text is stored as four-byte code points, so 'U3' takes 12 bytes an element; other sizes are
  // already in bytes.
  const std::size_t unit = type == 'U' ? 4 * size : size;
  // Dividing the body avoids the overflow n * unit could have. Bytes left over past the array are
  // ignored.
  if (n > body.size() / unit) fail(what, "the file holds fewer elements than its shape needs");
  if (budget) {
    // Each number is held as a double, each text as a string of its own.
    const bool text = type == 'U' || type == 'S' || type == 'a';
    // For 'S5' an element costs sizeof(std::string) + 5. Numbers cost a double however narrow the
    // stored type: a thousand 'i1' take 1000 bytes in the file but 8000 here.
    const std::uint64_t held = times(n, text ? sizeof(std::string) + unit : sizeof(double));
    if (held > *budget)
      fail(what, "its " + std::to_string(n) + " elements would take more memory than the archive's size pays for");
    *budget -= held;
  }
  std::vector<std::size_t> order;
  if (fortran->as_bool()) order = fortran_sources(a.shape);
  auto at = [&](std::size_t k) { return body.data() + (order.empty() ? k : order[k]) * unit; };
  switch (type) {
    case 'b':
    case 'i':
    case 'u':
    case 'f':
    case 'c': {
      if (type == 'b') {
        a.kind = Kind::Bool;
        a.dtype = "bool";
      } else {
        a.kind = Kind::Number;
        const char* base = type == 'i' ? "int" : type == 'u' ? "uint" : type == 'f' ? "float" : "complex";
        a.dtype = base + std::to_string(size * 8);
      }
      // A complex element is its real half followed by its imaginary half. Only the first half is
      // decoded, while at still steps by the whole element: 'c16' reads 8 bytes of every 16.
      const std::size_t part = type == 'c' ? size / 2 : size;
      a.numbers.reserve(n);
      try {
        for (std::size_t k = 0; k < n; ++k) a.numbers.push_back(number(at(k), type == 'c' ? 'f' : type, part, big));
      } catch (const std::invalid_argument&) {
        fail(what, "element type " + d + " is not supported");
      }
      break;
    }
    case 'U': {
      a.kind = Kind::Text;
      a.dtype = "str";
      for (std::size_t k = 0; k < n; ++k) {
        std::string s;
        for (std::size_t c = 0; c < size; ++c) {
          const auto cp = static_cast<char32_t>(raw(at(k) + 4 * c, 4, big));
          if (cp == 0) break;
          utf8::append(s, cp);
        }
        a.texts.push_back(std::move(s));
      }
      break;
    }
    case 'S':
    case 'a': {
      a.kind = Kind::Bytes;
      a.dtype = "bytes";
      for (std::size_t k = 0; k < n; ++k) {
        // The explicit length copies zero bytes too. Only those at the end are padding and get
        // stripped, so an 'S4' element of a, 0, b, 0 keeps three bytes.
        std::string s(at(k), size);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        a.texts.push_back(std::move(s));
      }
      break;
    }
    default: fail(what, "element type " + d + " is not supported");
  }
  return Data::of(std::move(a));
}
}  // namespace

Loaded load(const std::filesystem::path& path) {
  int error = 0;
  const auto read = fs::try_read_file(path.string(), &error);
  if (!read) throw std::runtime_error(std::string(std::strerror(error)) + ": " + path.string());
  const std::string& bytes = *read;
  const std::string name = path.filename().string();
  Loaded out;
  if (bytes.rfind("PK\x03\x04", 0) == 0 || bytes.rfind("PK\x05\x06", 0) == 0) {
    out.form = Loaded::Form::Archive;
    int err = 0;
    std::unique_ptr<zip_t, int (*)(zip_t*)> z(zip_open(path.c_str(), ZIP_RDONLY, &err), &zip_close);
    if (!z) throw std::runtime_error("File is not a zip file: " + name);
    const zip_int64_t entries = zip_get_num_entries(z.get(), 0);
    // A 1000-byte archive gets 1000 * 1100 + 1048576 = 2148576 bytes. The fixed 1 MiB leaves room
    // for small archives, and the total never passes 1 GiB.
    std::uint64_t budget = std::min(times(bytes.size(), kPackedRatio) + (1u << 20), kMostArchiveBytes);
    for (zip_int64_t i = 0; i < entries; ++i) {
      zip_stat_t st;
      if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
        throw std::runtime_error("Bad zip member in " + name);
      std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0),
                                                          &zip_fclose);
      if (!f) throw std::runtime_error("Bad zip member in " + name);
      // The declared size is only believed as far as the member's bytes go:
      // read a chunk at a time, never more than declared.
      if (!(st.valid & ZIP_STAT_SIZE)) throw std::runtime_error("Bad zip member in " + name);
      // Every member is paid for before it is inflated, read or not.
      if (st.size > budget)
        throw std::runtime_error("Cannot read member " + std::string(st.name ? st.name : "") + " of " + name +
                                 ": it inflates to " + std::to_string(st.size) + " bytes, more than the archive's " +
                                 std::to_string(bytes.size()) + " bytes pay for");
      // An array member is charged twice, since its raw bytes and its decoded elements are held at
      // the same time: here for content, then in read_npy_paid for the elements.
      budget -= st.size;
      std::string content;
      // Paid for above: room for all of it at once, not doubled on the way.
      content.reserve(static_cast<std::size_t>(st.size));
      char chunk[1 << 16];
      while (content.size() < st.size) {
        const zip_uint64_t want = std::min<zip_uint64_t>(sizeof chunk, st.size - content.size());
        const zip_int64_t got = zip_fread(f.get(), chunk, want);
        if (got <= 0) break;
        content.append(chunk, static_cast<std::size_t>(got));
      }
      if (content.size() != st.size) throw std::runtime_error("Bad zip member in " + name);
      std::string member = st.name ? st.name : "";
      // Undoes the suffix write_npz adds, so 'x.npy' is found as 'x'. A member named just '.npy'
      // keeps its name.
      if (member.size() > 4 && member.compare(member.size() - 4, 4, ".npy") == 0) member.resize(member.size() - 4);
      // The leading bytes decide, not the suffix; other content is kept as raw bytes.
      if (content.rfind(kMagic, 0) == 0)
        out.members.emplace_back(member, read_npy_paid(content, name + "/" + (st.name ? st.name : ""), &budget));
      else out.members.emplace_back(member, Data::bytes(std::move(content)));
    }
    return out;
  }
  if (bytes.rfind(kMagic, 0) == 0) {
    out.form = Loaded::Form::Array;
    out.value = read_npy(bytes, name);
    return out;
  }
  out.form = Loaded::Form::Pickle;
  std::string why;
  const auto pickled = data_pickle::loads(bytes, &why);
  if (!pickled)
    throw std::runtime_error("Failed to interpret file " + pyrepr::repr_str(path.string()) + " as a pickle" +
                             (why.empty() ? "" : ": " + why));
  out.value = from_pickled(*pickled);
  return out;
}

}  // namespace zorvela::npy_file
