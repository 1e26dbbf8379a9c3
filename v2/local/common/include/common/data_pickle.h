#pragma once
// A reader of pickled data that builds values and runs nothing: None,
// booleans, integers, floats, texts, bytes (as text), lists, tuples and
// dicts, from protocols 0 to 5, and NumPy arrays and scalars of numbers,
// booleans, texts and such plain objects. Arrays read as nested lists of
// their items (NumPy scalars for numbers), as iterating them gives.
// NumPy's few reconstruction functions are recognised by name and
// interpreted here; naming or calling anything else (another GLOBAL,
// NEWOBJ, INST, OBJ, ...) refuses the whole pickle, as does anything
// malformed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pyrepr.h"

namespace zorvela::data_pickle {

// Refuses values nested deeper than 1000 levels, and copies (the memo, DUP,
// an array referenced twice) beyond what the pickle's size pays for; why, when
// given, then gets the reason (left alone for other refusals).
std::optional<pyrepr::Value> loads(std::string_view bytes, std::string* why = nullptr);

// Writes a pickle (protocol 3, as NumPy's saver uses) of plain values and
// NumPy arrays, in the reduce form NumPy itself gives them, so that both the
// reader above and Python's own unpickler read it back. Values are written in
// order; containers are opened and closed around their items (a mapping takes
// key, value, key, value, ...).
class Writer {
 public:
  Writer();
  Writer& none();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t i);
  Writer& real(double d);
  Writer& text(std::string_view s);
  Writer& begin_list();
  Writer& end_list();
  Writer& begin_dict();
  Writer& end_dict();
  // A numeric array from its little-endian C-order bytes; descr is "<f8",
  // "<i4" or "<i8".
  Writer& array(const std::string& descr, const std::vector<std::size_t>& shape, std::string_view raw);
  // An object array: its items follow, in C order, then end_object_array().
  Writer& begin_object_array(const std::vector<std::size_t>& shape);
  Writer& end_object_array();
  // The pickle with its STOP; the writer is spent afterwards.
  std::string finish();

 private:
  void reconstruct_prefix();
  void dtype(const std::string& descr);
  void shape_tuple(const std::vector<std::size_t>& shape);
  std::string out_;
};

}  // namespace zorvela::data_pickle
