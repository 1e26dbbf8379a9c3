/*
 * Builds a Python pickle of protocol 3 by appending opcodes to one string. Calls must follow the
 * nesting of the data: each begin needs its end, and between begin_dict and end_dict keys and
 * values alternate. An array is written as NumPy's own call for an empty array, followed by the
 * state that fills it. finish ends the stream and moves the string out, so a writer yields one
 * pickle.
 */
#include <cstring>
#include <stdexcept>

#include "common/data_pickle.h"

namespace zorvela::data_pickle {

namespace {

void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Descr {
  const char* name;   // numpy.dtype's first argument
  const char* order;  // byte-order character of its state
  int flags;
};

Descr descr_of(const std::string& descr) {
  if (descr == "<f8") return {"f8", "<", 0};
  if (descr == "<i4") return {"i4", "<", 0};
  if (descr == "<i8") return {"i8", "<", 0};
  if (descr == "|O") return {"O8", "|", 63};
  // By the time this throws, array has already appended its opening bytes, so the writer cannot be
  // used further.
  throw std::invalid_argument("no pickled form for dtype " + descr);
}

}  // namespace

Writer::Writer() { out_ = "\x80\x03"; }

Writer& Writer::none() {
  out_.push_back('N');
  return *this;
}

Writer& Writer::boolean(bool b) {
  out_.push_back(b ? '\x88' : '\x89');
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  // The shortest opcode that holds the value is chosen: 200 gives K C8, 300 gives M 2C 01, and -1
  // gives J FF FF FF FF. K and M are unsigned, so negative numbers start at J.
  if (i >= 0 && i < 256) {
    out_.push_back('K');
    out_.push_back(static_cast<char>(i));
  } else if (i >= 0 && i < 65536) {
    out_.push_back('M');
    out_.push_back(static_cast<char>(i & 0xff));
    out_.push_back(static_cast<char>((i >> 8) & 0xff));
  } else if (i >= INT32_MIN && i <= INT32_MAX) {
    out_.push_back('J');
    le32(out_, static_cast<std::uint32_t>(static_cast<std::int32_t>(i)));
  } else {
    // LONG1: little-endian two's complement, 8 bytes is always enough.
    out_ += "\x8a\x08";
    const auto u = static_cast<std::uint64_t>(i);
    for (int k = 0; k < 8; ++k) out_.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  }
  return *this;
}

Writer& Writer::real(double d) {
  out_.push_back('G');
  std::uint64_t u;
  // The bits are copied unchanged, so -0.0 and NaN survive. This opcode wants the highest byte
  // first, unlike the integers.
  std::memcpy(&u, &d, sizeof u);
  for (int k = 7; k >= 0; --k) out_.push_back(static_cast<char>((u >> (8 * k)) & 0xff));
  return *this;
}

Writer& Writer::text(std::string_view s) {
  out_.push_back('X');
  le32(out_, static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

Writer& Writer::begin_list() {
  // The second byte sets a mark; the closing opcode takes everything pushed since that mark, so no
  // count is needed and an empty list works too.
  out_ += "](";
  return *this;
}

Writer& Writer::end_list() {
  out_.push_back('e');
  return *this;
}

Writer& Writer::begin_dict() {
  out_ += "}(";
  return *this;
}

Writer& Writer::end_dict() {
  out_.push_back('u');
  return *this;
}

void Writer::reconstruct_prefix() {
  // _reconstruct(ndarray, (0,), b"b"): the empty array that BUILD fills.
  out_ += "cnumpy.core.multiarray\n_reconstruct\n";
  out_ += "cnumpy\nndarray\n";
  // The length is given because the zero byte would otherwise end the literal after K.
  out_ += std::string_view("K\x00\x85", 3);
  // The literal is split because "\x01b" would be read as a single hex escape.
  out_ +=
      "C\x01"
      "b";
  out_ += "\x87R";
}

void Writer::dtype(const std::string& descr) {
  const Descr d = descr_of(descr);
  out_ += "cnumpy\ndtype\n";
  text(d.name);
  // False, True and the name form the argument tuple, and R calls dtype with it.
  out_ += "\x89\x88\x87R";
  out_ += "(K\x03";
  text(d.order);
  out_ += "NNN";
  integer(-1);
  integer(-1);
  integer(d.flags);
  out_ += "tb";
}

void Writer::shape_tuple(const std::vector<std::size_t>& shape) {
  out_.push_back('(');
  for (auto n : shape) integer(static_cast<std::int64_t>(n));
  out_.push_back('t');
}

Writer& Writer::array(const std::string& descr, const std::vector<std::size_t>& shape, std::string_view raw) {
  reconstruct_prefix();
  out_ += "(K\x01";
  shape_tuple(shape);
  dtype(descr);
  // False says the data is not in Fortran order, so raw must hold the elements row by row.
  out_.push_back('\x89');
  if (raw.size() < 256) {
    out_.push_back('C');
    out_.push_back(static_cast<char>(raw.size()));
  } else {
    out_.push_back('B');
    le32(out_, static_cast<std::uint32_t>(raw.size()));
  }
  out_.append(raw);
  out_ += "tb";
  return *this;
}

Writer& Writer::begin_object_array(const std::vector<std::size_t>& shape) {
  reconstruct_prefix();
  out_ += "(K\x01";
  shape_tuple(shape);
  dtype("|O");
  out_.push_back('\x89');
  return begin_list();
}

Writer& Writer::end_object_array() {
  // The elements written since begin_object_array become the last item of the state tuple, which
  // is then closed and applied to the array.
  end_list();
  out_ += "tb";
  return *this;
}

std::string Writer::finish() {
  out_.push_back('.');
  return std::move(out_);
}

}  // namespace zorvela::data_pickle
