#pragma once
// Failures that reach Python as a built-in exception of a given kind
// (ValueError, KeyError, ZeroDivisionError, ...), and the last line a
// command-line entry prints for them, as the interpreter's traceback ends.
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace zorvela::pyerr {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  // The name of a built-in exception class.
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// An OSError as open() raises it: the subclass for its errno
// (FileNotFoundError, IsADirectoryError, ...), "[Errno 2] No such file or
// directory: 'a.json'", and errno, strerror and filename set on it.
class OsError : public Error {
 public:
  OsError(int code, std::string path);
  int code() const { return code_; }
  const std::string& path() const { return path_; }

 private:
  int code_;
  std::string path_;
};

// A UnicodeDecodeError of the "utf-8" codec as the interpreter raises it for
// bytes that are no UTF-8: the bytes, the bad range [start, end) and why.
class DecodeError : public Error {
 public:
  DecodeError(std::string bytes, std::size_t start, std::size_t end, std::string reason);
  const std::string& bytes() const { return bytes_; }
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string bytes_;
  std::size_t start_, end_;
  std::string reason_;
};

inline Error value_error(const std::string& m) { return Error("ValueError", m); }
inline Error key_error(const std::string& m) { return Error("KeyError", m); }
inline Error type_error(const std::string& m) { return Error("TypeError", m); }

// int(v), failing with the kind and text the interpreter's int() gives
// (ValueError for bad text and NaN, OverflowError, TypeError); nullopt for a
// whole number beyond 64 bits, which int() reads as it is.
std::optional<std::int64_t> int_of(const json::Value& v);

// float(v), failing with the kind and text the interpreter's float() gives
// (ValueError for text that is no number, OverflowError for a whole number
// past the double range, TypeError for null, lists and maps).
double float_of(const json::Value& v);

// round(v) of a double to an integer: infinity and NaN fail as round() does.
void check_roundable(double v);

// "Kind: text" for any exception: an Error by its kind (a KeyError's text in
// repr quotes), std::invalid_argument as ValueError, anything else as RuntimeError.
std::string last_line(const std::exception& e);

}  // namespace zorvela::pyerr
