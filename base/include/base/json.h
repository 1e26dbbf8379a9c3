#pragma once
// One JSON reader and writer for the whole system. The value type is
// nlohmann::ordered_json (key order is part of most of our formats); the text
// forms are our own so that they match Python's json module byte for byte.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorvela::json {

using Value = nlohmann::ordered_json;

enum class NonFinite {
  Token,  // NaN / Infinity / -Infinity, as Python's json.dumps writes by default
  Null,   // null, for documents that strict readers must accept
  Throw,  // refuse, as json.dumps(allow_nan=False)
};

struct WriteOptions {
  int indent = -1;                 // < 0: single line
  bool ensure_ascii = true;        // escape non-ASCII as \uXXXX (lowercase hex, surrogate pairs)
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  NonFinite non_finite = NonFinite::Token;
  bool sort_keys = false;
};

// Python json.dumps(v) defaults: ", " and ": ", ASCII escaping, NaN tokens.
WriteOptions python_default();
// json.dumps(v, separators=(",", ":")), ASCII escaping as given.
WriteOptions compact(bool ensure_ascii = true);
// json.dumps(v, indent=2): item separator "," before each newline.
WriteOptions indented(int indent = 2, bool ensure_ascii = true);

std::string dumps(const Value& value, const WriteOptions& options = python_default());

// Python's repr() of a float ("1.0", "1e-05", "1e+16", "inf", "nan").
std::string python_float_repr(double value);
// A JSON string literal with Python's escaping rules.
std::string quote(std::string_view text, bool ensure_ascii = true);

struct ReadOptions {
  bool allow_non_finite = true;   // accept NaN, Infinity, -Infinity like json.loads
  bool allow_bom = false;         // skip a leading UTF-8 byte-order mark
  bool reject_duplicate_keys = false;  // else the last one wins, like json.loads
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

}  // namespace zorvela::json
