#pragma once
// One JSON reader and writer for the whole system. The value type is
// nlohmann::ordered_json (key order is part of most of our formats); the text
// forms are our own so that they match Python's json module byte for byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvela::json {

using Value = nlohmann::ordered_json;

// dict.get(key) of a value: the member, or null where the value is no object
// or has no such key.
inline const Value& member(const Value& object, std::string_view key) {
  static const Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The member's text: none where the value is no object, the key is missing or
// its value is not text (null included); an empty text is a text.
inline std::optional<std::string> text_member(const Value& object, std::string_view key) {
  const Value& v = member(object, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// dict.get(key, fallback).
inline Value member_or(const Value& object, std::string_view key, Value fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? std::move(fallback) : *it;
}

enum class NonFinite {
  Token,  // NaN / Infinity / -Infinity, as Python's json.dumps writes by default
  Null,   // null, for documents that strict readers must accept
  Throw,  // refuse, as json.dumps(allow_nan=False)
};

enum class FloatForm {
  Python,    // repr(float): "1e-05", "1e+16"
  Shortest,  // shortest round trip, ".0" on integral values, exponent below 1e-5 and from 1e16 ("1e-6", "1e16")
};

struct WriteOptions {
  int indent = -1;           // < 0: single line
  bool ensure_ascii = true;  // escape non-ASCII as \uXXXX (lowercase hex, surrogate pairs)
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  NonFinite non_finite = NonFinite::Token;
  bool sort_keys = false;
  FloatForm float_form = FloatForm::Python;
};

// Python json.dumps(v) defaults: ", " and ": ", ASCII escaping, NaN tokens.
WriteOptions python_default();
// json.dumps(v, separators=(",", ":")), ASCII escaping as given.
WriteOptions compact(bool ensure_ascii = true);
// json.dumps(v, indent=2): item separator "," before each newline.
WriteOptions indented(int indent = 2, bool ensure_ascii = true);

// The desktop program's record text: no white space, UTF-8 as is, shortest
// floats, null for non-finite values.
WriteOptions strict_compact();
// The same with two spaces per level and ": " after keys.
WriteOptions strict_indented();

std::string dumps(const Value& value, const WriteOptions& options = python_default());

// Shortest round-trip text of a value of that width, ".0" on integral values,
// exponent form only for very small or large magnitudes; "null" when not finite.
std::string shortest_float_text(double value);
std::string shortest_float_text(float value);
// The double whose shortest text is the float's shortest text, so a 32-bit
// value can sit in a Value and still be written with its own digits.
double widen_float(float value);

// Python's repr() of a float ("1.0", "1e-05", "1e+16", "inf", "nan").
std::string python_float_repr(double value);
// Python's repr layout of shortest digits given in scientific form ("1.5e-07"),
// also for float32 digits; exponent_form forces or forbids the exponent form.
std::string python_float_layout(std::string_view scientific, std::optional<bool> exponent_form = std::nullopt);
// A JSON string literal with Python's escaping rules.
std::string quote(std::string_view text, bool ensure_ascii = true);
// quote()'s text appended to out.
void append_quote(std::string& out, std::string_view text, bool ensure_ascii = true);

struct ReadOptions {
  bool allow_non_finite = true;        // accept NaN, Infinity, -Infinity like json.loads
  bool allow_bom = false;              // skip a leading UTF-8 byte-order mark
  bool reject_duplicate_keys = false;  // else the last one wins, like json.loads
  bool whole = false;                  // an integer past 64 bits keeps its digits, as json.loads keeps them
};

class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& message, std::size_t line, std::size_t column, std::size_t offset)
      : std::runtime_error(message), line_(line), column_(column), offset_(offset) {}
  std::size_t line() const { return line_; }      // 1-based
  std::size_t column() const { return column_; }  // 1-based, in bytes
  std::size_t offset() const { return offset_; }  // 0-based byte offset
 private:
  std::size_t line_, column_, offset_;
};

Value loads(std::string_view text, const ReadOptions& options = {});

// Reads a whole file and parses it; throws std::runtime_error when unreadable.
Value load_file(const std::string& path, const ReadOptions& options = {});

// A record file that may be absent or caught mid-write: nothing when it is
// missing, unreadable, not one JSON value, or (require_utf8) not UTF-8.
struct TryLoadOptions {
  bool require_utf8 = false;
  bool skip_bom = false;  // one leading UTF-8 byte-order mark is dropped
  bool whole = false;     // an integer past 64 bits keeps its digits (loads_whole)
};
std::optional<Value> try_load_file(const std::string& path, const TryLoadOptions& how = {});

// ---- Strict reading (the desktop program's records) ----
// Syntax errors use short fixed texts ("expected value", "trailing comma",
// "EOF while parsing a list", ...) followed by " at line L column C", where C
// counts the bytes consumed on that line (0 before the first one).

class StrictError : public std::runtime_error {
 public:
  StrictError(std::string message, std::size_t line, std::size_t column)
      : std::runtime_error(message + " at line " + std::to_string(line) + " column " + std::to_string(column)),
        message_(std::move(message)),
        line_(line),
        column_(column) {}
  const std::string& message() const { return message_; }  // without the position
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  std::string message_;
  std::size_t line_, column_;
};

struct StrictNumber {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float
};

// A pull lexer over one JSON text. The caller drives it value by value, so a
// record reader can stop at the first faulty member with the exact position.
// How a reader names a member name that does not begin with '"': the desktop's
// record reader says "expected `\"`", the worker's reader "key must be a string".
enum class KeyFault { ExpectedQuote, KeyMustBeAString };

class StrictLexer {
 public:
  static constexpr int kEnd = -1;
  // Levels of nested arrays and objects a document may hold, its root being the first.
  static constexpr int kDefaultMaxDepth = 127;

  explicit StrictLexer(std::string_view text, int max_depth = kDefaultMaxDepth,
                       KeyFault key_fault = KeyFault::ExpectedQuote)
      : s_(text), remaining_depth_(max_depth + 1), key_fault_(key_fault) {}

  // Skips white space and returns the next byte (not consumed) or kEnd.
  int peek();
  void eat() { ++pos_; }
  // At '"': the string's UTF-8 text.
  std::string read_string();
  // At '-' or a digit.
  StrictNumber read_number();
  // At the first byte of a value that must be an unsigned 128-bit integer,
  // read digit by digit: no sign, no leading zero, no fraction or exponent
  // taken (what follows is left to the caller's next step).
  unsigned __int128 read_u128();
  // At the first letter of a literal: consumes `word` exactly.
  void read_literal(std::string_view word);
  // Arrays, after '[' was eaten: true when another element follows (the
  // lexer then stands at it); false at ']' (not eaten). `first` starts true.
  bool array_next(bool& first);
  // At the end of an array: eats ']' or fails ("trailing characters", ...).
  void array_end();
  // Objects, after '{' was eaten: reads the next key (the ':' is left for
  // object_colon) or returns false at '}' (not eaten).
  bool object_next_key(bool& first, std::string& key);
  void object_colon();
  void object_end();
  // Any value as a tree; a repeated key keeps its last value.
  Value read_value();
  void skip_value();
  // Nesting guard for callers that descend into arrays and objects.
  void enter();
  void leave() { ++remaining_depth_; }
  // Requires the end of the text after white space ("trailing characters").
  void finish();

  // Fails at the position reached, or one byte further (the byte peeked at).
  [[noreturn]] void fail(const std::string& message) const;
  [[noreturn]] void fail_peek(const std::string& message) const;
  std::size_t offset() const { return pos_; }

 private:
  void position_of(std::size_t index, std::size_t& line, std::size_t& column) const;
  unsigned read_hex4();
  void parse_escape(std::string& out);
  // Steps over the comma before a member; false when the container closes instead.
  bool member_start(bool& first, int close, const char* eof_message, const char* separator_message);
  std::string_view s_;
  std::size_t pos_ = 0;
  int remaining_depth_;
  KeyFault key_fault_;
};

// A whole text read strictly into a tree (repeated keys: the last value wins).
Value loads_strict(std::string_view text, KeyFault key_fault = KeyFault::ExpectedQuote);

}  // namespace zorvela::json
