#pragma once
// NumPy's files read as stored values, the way its loader (with pickles
// allowed) tells them apart by content: a zip archive of named arrays
// (".npz"), a single array (".npy": numbers, booleans, complex, texts,
// bytes and object arrays, C or Fortran order), or one pickled value. Pickled
// content goes through the data-only pickle reader, so nothing in a file is
// ever run; a pickle that names anything else fails the load.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ndarray.h"
#include "common/pyrepr.h"

namespace zorvela::npy_file {

struct Loaded {
  enum class Form { Archive, Array, Pickle };
  Form form = Form::Array;
  // Archive members in stored order, named as the loader lists them (".npy"
  // dropped); members that are no array are their raw bytes.
  std::vector<std::pair<std::string, ndarray::Data>> members;
  ndarray::Data value;  // Array: the array; Pickle: the value

  // Archive member by its listed name, or nullptr.
  const ndarray::Data* member(const std::string& name) const;
};

// std::runtime_error for files the loader cannot read.
Loaded load(const std::filesystem::path& path);
// One ".npy" image; std::runtime_error when malformed or truncated.
ndarray::Data read_npy(std::string_view bytes, const std::string& what);
// A decoded pickle value as a stored value (NumPy scalars keep their type).
ndarray::Data from_pickled(const pyrepr::Value& value);

// The ".npy" image that NumPy's saver writes (format 1.0, header padded to 64
// bytes) of a numeric array in C order from its little-endian bytes; descr is
// "<f8", "<i4", "<i8", ...
std::string npy_bytes(const std::string& descr, const std::vector<std::size_t>& shape, std::string_view raw);
// The ".npy" image of an object array: descr "|O" and the pickle of the array
// itself (data_pickle::Writer's begin_object_array ... end_object_array).
std::string npy_object_bytes(const std::vector<std::size_t>& shape, std::string_view pickled_array);
// Little-endian bytes of values of one width.
std::string float64_bytes(const std::vector<double>& values);
std::string int32_bytes(const std::vector<std::int32_t>& values);

// An uncompressed ".npz" archive, one member a (name, ".npy" image) pair in
// order, stored as name + ".npy" with a fixed time stamp; written to a
// temporary sibling and renamed into place. std::runtime_error on failure.
void write_npz(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members);
// One file written the same way (temporary sibling, then rename).
void write_npy(const std::filesystem::path& path, std::string_view image);

}  // namespace zorvela::npy_file
