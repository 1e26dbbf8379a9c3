/*
 * Reproduces the errors Python raises for int(), float(), open() and json.loads, with their type
 * names and messages. The conversions first ask the py helpers for a value and work out the
 * matching error only when there is none. load_json_path reads a file, checks its encoding and
 * passes the text to loads_json_text, while last_line turns a caught exception into the final line
 * of a traceback.
 */
#include "common/py_error.h"

#include <cerrno>
#include <cmath>

#include "base/atomic_file.h"
#include "base/pytype.h"
#include "base/pyvalue.h"
#include "base/read_error.h"
#include "base/text.h"
#include "base/whole_number.h"
#include "common/argparse.h"
#include "common/json_path.h"
#include "common/write_error.h"

namespace zorvela::pyerr {

OsError::OsError(int code, std::string path)
    : Error(fs::os_error_kind(code), os_error_words(code, path)), code_(code), path_(std::move(path)) {}

DecodeError::DecodeError(std::string bytes, std::size_t start, std::size_t end, std::string reason)
    : Error("UnicodeDecodeError", *text::utf8_decode_error(bytes)),
      bytes_(std::move(bytes)),
      start_(start),
      end_(end),
      reason_(std::move(reason)) {}

// An empty result is no error: the value is one Python's int() accepts, but to_int gave no 64-bit
// number for it. Values that int() refuses throw instead.
std::optional<std::int64_t> int_of(const json::Value& v) {
  if (auto i = py::to_int(v)) return *i;
  if (v.is_string()) {
    if (py::is_int_literal(v.get_ref<const std::string&>())) return std::nullopt;
    throw value_error("invalid literal for int() with base 10: " + argparse::python_str_repr(v.get<std::string>()));
  }
  // NaN and the infinities are numbers too, so they must be caught before the is_number test below
  // returns an empty result for them.
  if (v.is_number_float() && std::isnan(v.get<double>())) throw value_error("cannot convert float NaN to integer");
  if (v.is_number_float() && std::isinf(v.get<double>()))
    throw Error("OverflowError", "cannot convert float infinity to integer");
  if (v.is_number()) return std::nullopt;
  throw type_error("int() argument must be a string, a bytes-like object or a real number, not '" + py::type_name(v) +
                   "'");
}

double float_of(const json::Value& v) {
  if (auto d = py::to_float(v)) return *d;
  if (v.is_string())
    throw value_error("could not convert string to float: " + argparse::python_str_repr(v.get<std::string>()));
  // Reached only when to_float gave nothing, so an integer kept as digits is one too large for a
  // double.
  if (json::big_integer_digits(v)) throw Error("OverflowError", "int too large to convert to float");
  throw type_error("float() argument must be a string or a real number, not '" + py::type_name(v) + "'");
}

// Makes the same two refusals as int_of, for a caller that already holds a double.
void check_roundable(double v) {
  if (std::isnan(v)) throw value_error("cannot convert float NaN to integer");
  if (std::isinf(v)) throw Error("OverflowError", "cannot convert float infinity to integer");
}

std::string last_line(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    // Python shows the argument of a KeyError by its repr, so a missing key a reads KeyError: 'a',
    // with the quotes.
    if (err->kind() == "KeyError") return "KeyError: " + argparse::python_str_repr(err->what());
    return err->kind() + ": " + err->what();
  }
  // Errors of the standard library carry no Python kind: an invalid_argument counts as a
  // ValueError and everything else as a RuntimeError.
  if (dynamic_cast<const std::invalid_argument*>(&e)) return std::string("ValueError: ") + e.what();
  return std::string("RuntimeError: ") + e.what();
}

json::Value load_json_path(const std::string& path) {
  std::string text;
  try {
    text = fs::read_file(path);
  } catch (const fs::ReadError& e) {
    // open() names the errno's own OSError; a pipe or device, which is
    // refused before it is opened so that the read cannot hang, stays a
    // missing file.
    throw OsError(e.code() ? e.code() : ENOENT, path);
  }
  // open(path, encoding="utf-8") refuses bytes that are no UTF-8.
  if (auto bad = text::utf8_decode_failure(text)) throw DecodeError(std::move(text), bad->start, bad->end, bad->reason);
  return loads_json_text(text);
}

json::Value loads_json_text(const std::string& text, bool whole) {
  // json.loads refuses a text that starts with a byte-order mark.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    throw Error("json.decoder.JSONDecodeError",
                "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  try {
    return whole ? json::loads_whole(text) : json::loads(text);
  } catch (const json::ParseError& e) {
    // The parser's own exception is renamed here, so callers see one error type for a byte-order
    // mark and for bad syntax.
    throw Error("json.decoder.JSONDecodeError", e.what());
  }
}

}  // namespace zorvela::pyerr
