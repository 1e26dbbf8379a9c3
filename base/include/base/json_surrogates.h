#pragma once
// Writing texts that hold a lone surrogate code point in its three-byte form,
// as a command-line value that is not UTF-8 arrives from Python.
#include <string>

#include "base/json.h"

namespace zorvela::json {

enum class LoneSurrogates {
  Replace,  // U+FFFD for each byte, as any text that is not UTF-8 (dumps)
  Escape,   // \udXXX, as Python's backslashreplace writes it to a stream
  Refuse,   // std::invalid_argument, as encoding it to UTF-8 fails
};

std::string dumps(const Value& value, const WriteOptions& options, LoneSurrogates lone_surrogates);

}  // namespace zorvela::json
