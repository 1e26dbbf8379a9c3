#pragma once
// NumPy's files read as stored values, the way its loader (with pickles
// allowed) tells them apart by content: a zip archive of named arrays
// (".npz"), a single array (".npy": numbers, booleans, complex, texts,
// bytes and object arrays, C or Fortran order), or one pickled value. Pickled
// content goes through the data-only pickle reader, so nothing in a file is
// ever run; a pickle that names anything else fails the load.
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

}  // namespace zorvela::npy_file
