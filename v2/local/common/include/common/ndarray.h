#pragma once
// Stored values as scientific file readers hand them over (MAT variables,
// HDF5 datasets, NumPy files): numbers, texts, maps and lists, and N-d
// arrays with NumPy's element kinds, row-major elements and the few shape
// operations the result parsers need.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvela::ndarray {

enum class Kind { Number, Bool, Text, Bytes, Generic };

struct Data;

struct Array {
  Kind kind = Kind::Number;
  // NumPy's type name: "float64", "float32", "int32", "uint8", "complex128",
  // "bool", "str", "bytes", "object".
  std::string dtype = "float64";
  std::vector<std::size_t> shape;  // empty: a 0-d array of one element
  std::vector<double> numbers;     // Number (complex: the real part) and Bool (0 or 1)
  std::vector<std::string> texts;  // Text (UTF-8) and Bytes
  std::vector<Data> items;         // Generic

  std::size_t ndim() const { return shape.size(); }
  std::size_t size() const;
  // The element at a row-major position as a single value.
  Data element(std::size_t flat) const;
};

// One stored value.
struct Data {
  enum class Type { None, Number, Bool, Text, Bytes, Map, List, Array, Opaque };
  Type type = Type::None;
  double number = 0.0;
  std::string dtype;              // Number: "float64" for a plain float, "int64" for a plain integer, ...
  std::string text;               // Text, Bytes; Opaque: what it is ("object reference", "sparse", ...)
  std::vector<std::string> keys;  // Map: keys in stored order
  std::vector<Data> items;        // Map: values beside keys; List: elements
  std::shared_ptr<const Array> array;

  static Data none() { return {}; }
  static Data num(double value, std::string dtype = "float64");
  static Data boolean(bool value);
  static Data str(std::string value);
  static Data bytes(std::string value);
  static Data map();
  static Data list(std::vector<Data> items = {});
  static Data of(Array array);
  static Data opaque(std::string what);

  bool is(Type t) const { return type == t; }
  // Map: appends, or replaces the value of an existing key in place.
  void set(const std::string& key, Data value);
  const Data* find(const std::string& key) const;
};

// The shape's element count.
std::size_t count(const std::vector<std::size_t>& shape);
// NumPy's number kinds (integers, floats, complex), not bool.
bool is_numeric(const Array& a);
bool is_integer_dtype(const std::string& dtype);

// numpy.asarray: arrays as they are, single values as 0-d arrays (maps,
// None and opaque values as 0-d generic arrays), regular nested lists as
// arrays of their innermost elements; lists whose rows differ in length
// throw std::invalid_argument, as NumPy refuses them.
Array asarray(const Data& value);
// numpy.asarray(value, dtype=object): the same, but ragged lists give their rows.
Array asarray_object(const Data& value);

// Every axis of length 1 removed.
Array squeeze(const Array& a);
// Axes reordered: result axis i is input axis axes[i].
Array transpose(const Array& a, const std::vector<std::size_t>& axes);
// numpy.moveaxis for one axis.
Array moveaxis(const Array& a, std::size_t source, std::size_t destination);
// Row-major reshape; std::invalid_argument when the element counts differ.
Array reshape(const Array& a, std::vector<std::size_t> shape);
// Numeric or bool elements as "float64"; std::invalid_argument for other kinds.
Array as_float64(const Array& a);

}  // namespace zorvela::ndarray
