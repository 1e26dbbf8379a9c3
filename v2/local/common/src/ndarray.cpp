/*
 * Builds and reshapes the dynamic values that loaders such as mat_file.cpp return: a tagged value
 * that is a scalar, text, map, list or array, and an n-dimensional array held as flat row-major
 * storage plus a shape. The array's kind picks the storage: numbers for Number and Bool, texts for
 * Text and Bytes, items for Generic. Nested lists are flattened into a shape and leaves, then
 * given the narrowest kind that fits. Axis changes work out source positions first and copy the
 * elements afterwards; squeezing and reshaping touch only the shape.
 */
#include "common/ndarray.h"

#include <algorithm>
#include <numeric>
#include <optional>

namespace zorvela::ndarray {

// An empty shape counts 1, since a zero-dimensional array holds one element; a zero on any axis
// makes the whole count 0. The product must fit in size_t, which dims_of in mat_file.cpp checks
// before it gets here.
std::size_t count(const std::vector<std::size_t>& shape) {
  std::size_t n = 1;
  for (std::size_t s : shape) n *= s;
  return n;
}

std::size_t Array::size() const { return count(shape); }

// A prefix test, so "int8" and "uint16" pass while "bool" does not; from_leaves therefore tests
// for booleans separately.
bool is_integer_dtype(const std::string& dtype) { return dtype.rfind("int", 0) == 0 || dtype.rfind("uint", 0) == 0; }

bool is_numeric(const Array& a) { return a.kind == Kind::Number; }

// flat is a row-major position. A position past the storage throws std::out_of_range through at().
// A number takes the array's dtype along with it.
Data Array::element(std::size_t flat) const {
  switch (kind) {
    case Kind::Number: return Data::num(numbers.at(flat), dtype);
    case Kind::Bool: return Data::boolean(numbers.at(flat) != 0.0);
    case Kind::Text: return Data::str(texts.at(flat));
    case Kind::Bytes: return Data::bytes(texts.at(flat));
    case Kind::Generic: return items.at(flat);
  }
  return {};
}

Data Data::num(double value, std::string dtype) {
  Data d;
  d.type = Type::Number;
  d.number = value;
  d.dtype = std::move(dtype);
  return d;
}
// Kept as 1.0 or 0.0 in number, so from_leaves can store booleans and numbers the same way.
Data Data::boolean(bool value) {
  Data d;
  d.type = Type::Bool;
  d.number = value ? 1.0 : 0.0;
  d.dtype = "bool";
  return d;
}
Data Data::str(std::string value) {
  Data d;
  d.type = Type::Text;
  d.text = std::move(value);
  return d;
}
Data Data::bytes(std::string value) {
  Data d;
  d.type = Type::Bytes;
  d.text = std::move(value);
  return d;
}
Data Data::map() {
  Data d;
  d.type = Type::Map;
  return d;
}
Data Data::list(std::vector<Data> items) {
  Data d;
  d.type = Type::List;
  d.items = std::move(items);
  return d;
}
// The array is shared and const: copies of this value point to the same elements, and changing
// them means making a new Array.
Data Data::of(Array array) {
  Data d;
  d.type = Type::Array;
  d.array = std::make_shared<const Array>(std::move(array));
  return d;
}
Data Data::opaque(std::string what) {
  Data d;
  d.type = Type::Opaque;
  d.text = std::move(what);
  return d;
}

// keys[i] belongs to items[i], so both grow together. A repeated key replaces the value but keeps
// its first position.
void Data::set(const std::string& key, Data value) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) {
      items[i] = std::move(value);
      return;
    }
  keys.push_back(key);
  items.push_back(std::move(value));
}

// The pointer leads into items, so a later set that adds a key can invalidate it.
const Data* Data::find(const std::string& key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

namespace {

// A nested value laid out as (shape, leaves in row-major order).
struct Layout {
  std::vector<std::size_t> shape;
  std::vector<Data> leaves;
};

// nullopt for ragged lists.
std::optional<Layout> layout_of(const Data& v) {
  if (v.is(Data::Type::Array)) {
    Layout out{v.array->shape, {}};
    out.leaves.reserve(v.array->size());
    for (std::size_t i = 0; i < v.array->size(); ++i) out.leaves.push_back(v.array->element(i));
    return out;
  }
  // Anything but a list or an array, maps included, is one leaf with an empty shape.
  if (!v.is(Data::Type::List)) return Layout{{}, {v}};
  Layout out{{v.items.size()}, {}};
  std::optional<std::vector<std::size_t>> inner;
  for (const Data& e : v.items) {
    auto sub = layout_of(e);
    if (!sub) return std::nullopt;
    // Siblings must agree in their whole shape: [[1,2],[3,4]] gives {2,2}, but [[1,2],[3]]
    // compares {2} with {1} and is ragged, as is [1,[2]].
    if (inner && *inner != sub->shape) return std::nullopt;
    inner = sub->shape;
    for (auto& leaf : sub->leaves) out.leaves.push_back(std::move(leaf));
  }
  if (inner) out.shape.insert(out.shape.end(), inner->begin(), inner->end());
  return out;
}

Array from_leaves(std::vector<std::size_t> shape, std::vector<Data> leaves) {
  Array a;
  a.shape = std::move(shape);
  auto all = [&](auto pred) { return std::all_of(leaves.begin(), leaves.end(), pred); };
  const bool any = !leaves.empty();
  // Must come before the kind tests: all_of is true for no leaves, so an empty list would
  // otherwise turn out Bool.
  if (!any) {
    a.kind = Kind::Number;
    a.dtype = "float64";
    return a;
  }
  if (all([](const Data& d) { return d.is(Data::Type::Bool); })) {
    a.kind = Kind::Bool;
    a.dtype = "bool";
    for (const Data& d : leaves) a.numbers.push_back(d.number);
  } else if (all([](const Data& d) { return d.is(Data::Type::Number) || d.is(Data::Type::Bool); })) {
    a.kind = Kind::Number;
    // One shared dtype is kept, so all int8 stays int8. Mixed integers and booleans widen to
    // int64, and any other mixture becomes float64.
    const bool same = all([&](const Data& d) { return d.dtype == leaves.front().dtype; });
    const bool ints = all([](const Data& d) { return d.is(Data::Type::Bool) || is_integer_dtype(d.dtype); });
    a.dtype = same ? leaves.front().dtype : ints ? "int64" : "float64";
    for (const Data& d : leaves) a.numbers.push_back(d.number);
  } else if (all([](const Data& d) { return d.is(Data::Type::Text); })) {
    a.kind = Kind::Text;
    a.dtype = "str";
    for (Data& d : leaves) a.texts.push_back(std::move(d.text));
  } else if (all([](const Data& d) { return d.is(Data::Type::Bytes); })) {
    a.kind = Kind::Bytes;
    a.dtype = "bytes";
    for (Data& d : leaves) a.texts.push_back(std::move(d.text));
  } else {
    a.kind = Kind::Generic;
    a.dtype = "object";
    a.items = std::move(leaves);
  }
  return a;
}

// Copies the elements of `a` at the given source positions, in order.
Array gather(const Array& a, std::vector<std::size_t> shape, const std::vector<std::size_t>& from) {
  Array out;
  out.kind = a.kind;
  out.dtype = a.dtype;
  out.shape = std::move(shape);
  switch (a.kind) {
    case Kind::Number:
    case Kind::Bool:
      out.numbers.reserve(from.size());
      for (std::size_t i : from) out.numbers.push_back(a.numbers[i]);
      break;
    case Kind::Text:
    case Kind::Bytes:
      out.texts.reserve(from.size());
      for (std::size_t i : from) out.texts.push_back(a.texts[i]);
      break;
    case Kind::Generic:
      out.items.reserve(from.size());
      for (std::size_t i : from) out.items.push_back(a.items[i]);
      break;
  }
  return out;
}

}  // namespace

Array asarray(const Data& value) {
  if (value.is(Data::Type::Array)) return *value.array;
  auto layout = layout_of(value);
  if (!layout) throw std::invalid_argument("setting an array element with a sequence: the rows differ in length");
  return from_leaves(std::move(layout->shape), std::move(layout->leaves));
}

Array asarray_object(const Data& value) {
  if (value.is(Data::Type::Array)) return *value.array;
  // Only a list can fail to lay out, so the items used below are a list's elements.
  if (auto layout = layout_of(value)) return from_leaves(std::move(layout->shape), std::move(layout->leaves));
  // Ragged: the outer list's elements stay whole.
  Array a;
  a.kind = Kind::Generic;
  a.dtype = "object";
  a.shape = {value.items.size()};
  a.items = value.items;
  return a;
}

// Dropping axes of length 1 leaves the row-major order alone: {1,3,1} becomes {3}, and {1,1}
// becomes zero-dimensional with one element. Axes of length 0 stay.
Array squeeze(const Array& a) {
  Array out = a;
  out.shape.erase(std::remove(out.shape.begin(), out.shape.end(), std::size_t{1}), out.shape.end());
  return out;
}

// Result axis i is source axis axes[i], and axes must name each axis once. For shape {2,3} and
// axes {1,0} the strides are {3,1}, the new shape is {3,2} and the source positions run 0, 3, 1,
// 4, 2, 5.
Array transpose(const Array& a, const std::vector<std::size_t>& axes) {
  const std::size_t n = a.ndim();
  if (axes.size() != n) throw std::invalid_argument("axes don't match array");
  std::vector<std::size_t> stride(n, 1), shape(n);
  for (std::size_t i = n; i-- > 1;) stride[i - 1] = stride[i] * a.shape[i];
  for (std::size_t i = 0; i < n; ++i) {
    if (axes[i] >= n) throw std::invalid_argument("axis out of range");
    shape[i] = a.shape[axes[i]];
  }
  const std::size_t total = a.size();
  std::vector<std::size_t> from;
  from.reserve(total);
  std::vector<std::size_t> index(n, 0);
  for (std::size_t k = 0; k < total; ++k) {
    std::size_t src = 0;
    for (std::size_t i = 0; i < n; ++i) src += index[i] * stride[axes[i]];
    from.push_back(src);
    // Counts up like an odometer: the last axis moves fastest, and one that reaches its length
    // returns to 0 and carries to the axis before it.
    for (std::size_t i = n; i-- > 0;) {
      if (++index[i] < shape[i]) break;
      index[i] = 0;
    }
  }
  return gather(a, std::move(shape), from);
}

Array moveaxis(const Array& a, std::size_t source, std::size_t destination) {
  const std::size_t n = a.ndim();
  if (source >= n || destination >= n) throw std::invalid_argument("axis out of range");
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i)
    if (i != source) order.push_back(i);
  // source is already taken out, so destination is its place in the result: moving axis 0 of
  // {2,3,4} to 2 gives the order {1,2,0} and shape {3,4,2}.
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(destination), source);
  return transpose(a, order);
}

Array reshape(const Array& a, std::vector<std::size_t> shape) {
  if (count(shape) != a.size()) throw std::invalid_argument("cannot reshape array into the requested shape");
  Array out = a;
  out.shape = std::move(shape);
  return out;
}

// Booleans are already stored as 0.0 and 1.0, so only the labels change.
Array as_float64(const Array& a) {
  if (a.kind != Kind::Number && a.kind != Kind::Bool) throw std::invalid_argument("elements are not numbers");
  Array out = a;
  out.kind = Kind::Number;
  out.dtype = "float64";
  return out;
}

}  // namespace zorvela::ndarray
