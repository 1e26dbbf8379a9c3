#pragma once
// Python literal text: a small value model of what Python's repr() can show
// for our records (None, bool, int, float, str, list, tuple, dict and NumPy
// scalars), its repr() character for character, and a reader of the same
// notation for files that store records this way (the legacy track rows).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::pyrepr {

enum class Kind {
  None,
  Bool,
  Int,
  Float,
  Str,
  List,
  Tuple,
  Dict,
  NumpyFloat,  // np.float64 / np.float32 / np.float16
  NumpyInt,    // np.int64, np.int32, np.uint8, ...
  NumpyBool,   // np.True_ / np.False_
};

class Value {
 public:
  Value() = default;  // None
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::Bool), b_(b) {}
  Value(int i) : kind_(Kind::Int), i_(i) {}
  Value(long i) : kind_(Kind::Int), i_(i) {}
  Value(long long i) : kind_(Kind::Int), i_(i) {}
  Value(double d) : kind_(Kind::Float), d_(d) {}
  Value(const char* s) : kind_(Kind::Str), s_(s) {}
  Value(std::string s) : kind_(Kind::Str), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::Str), s_(s) {}

  static Value list(std::vector<Value> items = {});
  static Value tuple(std::vector<Value> items = {});
  static Value dict();
  static Value dict(std::initializer_list<std::pair<std::string, Value>> entries);
  // NumPy scalars; type is the NumPy type name without "np." ("float64", "int64").
  static Value np_float(double d, std::string type = "float64");
  static Value np_int(std::int64_t i, std::string type = "int64");
  static Value np_bool(bool b);
  // An int of any size from its decimal text ("-12", "100000000000000000000"):
  // past 64 bits it keeps its digits, and as_int() fails with std::overflow_error.
  static Value whole(std::string_view decimal);
  bool is_big_int() const { return kind_ == Kind::Int && !s_.empty(); }
  const std::string& big_int_digits() const { return s_; }  // empty for other values

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_str() const { return kind_ == Kind::Str; }
  bool is_dict() const { return kind_ == Kind::Dict; }
  bool is_sequence() const { return kind_ == Kind::List || kind_ == Kind::Tuple; }
  // Python numbers: bool, int, float and the NumPy scalars.
  bool is_number() const;

  bool as_bool() const;                   // Bool, NumpyBool
  std::int64_t as_int() const;            // Int, NumpyInt
  double as_double() const;               // Float, NumpyFloat
  const std::string& as_str() const;      // Str
  const std::string& numpy_type() const;  // NumPy scalars: "float64", "int64", "bool"

  // List and tuple items.
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  void append(Value v);

  // Dict entries in insertion order. Setting an existing key replaces its value
  // in place and keeps the key's first position, as a Python dict does.
  std::size_t size() const;  // items of a list/tuple, entries of a dict
  const Value& key_at(std::size_t i) const;
  const Value& value_at(std::size_t i) const;
  Value& value_at(std::size_t i);
  void set(const Value& key, Value value);
  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find(std::string_view key) const;
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  Value* find(std::string_view key) { return const_cast<Value*>(static_cast<const Value&>(*this).find(key)); }
  Value* find(const char* key) { return find(std::string_view(key)); }
  Value* find(const std::string& key) { return find(std::string_view(key)); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  bool erase(std::string_view key);

  // Python ==: numbers compare by value across int/float/bool; containers deeply.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::None;
  bool b_ = false;
  std::int64_t i_ = 0;
  double d_ = 0.0;
  std::string s_;             // text, the NumPy type name, or an int's digits past 64 bits
  std::vector<Value> items_;  // list/tuple items; dict keys and values interleaved
};

// repr(v), as Python 3.11 with NumPy 2 scalar wrappers ("np.float64(101.5)").
std::string repr(const Value& v);
// str(v): text as it is, NumPy scalars without their wrapper, everything else repr.
std::string str(const Value& v);
// repr() of one text: quote choice, escapes and str.isprintable() as Python does.
// Throws std::invalid_argument on text that is not valid UTF-8.
std::string repr_str(std::string_view text);
void append_repr(std::string& out, const Value& v);
// str.isprintable() for one code point.
bool is_printable(char32_t cp);
// The shortest text of a float32 value laid out as NumPy shows it ("93.68713", "1e-05").
std::string float32_repr(float value);

// bool(v), with Python's rules (NaN is true, empty containers false).
bool truthy(const Value& v);
// float(v): numbers and numeric texts; nullopt where Python raises.
std::optional<double> to_float(const Value& v);

// Conversions to and from the JSON value: arrays become lists, objects dicts
// with text keys; tuples become arrays and NumPy scalars plain numbers.
Value from_json(const json::Value& j);
json::Value to_json(const Value& v);

class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& message, std::size_t offset)
      : std::runtime_error(message + " at offset " + std::to_string(offset)), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// Reads one literal in the notation repr() writes (plus nan/inf/-inf, the
// np.<type>(...) wrappers, np.True_/np.False_ and the usual string escapes);
// surrounding white space is allowed. Runs no code.
Value parse(std::string_view text);

// What a reader of outside records accepts.
struct ParseOptions {
  // Only plain literals: no nan/inf words and no NumPy wrappers, as
  // ast.literal_eval takes them.
  bool plain_only = false;
  // With plain_only, NumPy scalars still read (np.float32(1.5) is 1.5 of its
  // type, np.str_('a') is 'a'): the trackers write them; what they wrap
  // stays plain.
  bool numpy_scalars = false;
  // Levels of lists, tuples and dicts a literal may nest; 0 means no bound.
  int max_depth = 0;
};
// parse() with those limits; a breach is a ParseError like any other.
Value parse(std::string_view text, const ParseOptions& options);
// Reads comma-separated literals with an optional trailing comma, as in the
// body of a list without its brackets: "'a', 'b'," gives two texts.
std::vector<Value> parse_sequence(std::string_view text);

}  // namespace zorvela::pyrepr
