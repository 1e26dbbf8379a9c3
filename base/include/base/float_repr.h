#pragma once
// Python's repr() of a float appended to a text, for writers of long documents
// (the same text as json::python_float_repr, without a text of its own).
#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvela::json {

void append_python_float_repr(std::string& out, double value);

// The most characters put_python_float_repr writes (a sign, 17 digits, the
// point and an exponent take 24).
inline constexpr std::size_t kPythonFloatReprMax = 32;

// The same text written at out, for writers that fill a buffer sized once;
// the end of what was written.
char* put_python_float_repr(char* out, double value);

// put_python_float_repr of the double nearest count / 10^7 (|count| < 2^53),
// from count's digits: the held form of an embedding's values.
char* put_seven_decimal_count(char* out, std::int64_t count);

// put_python_float_repr of round(value, 7) (round_half_even), from the
// scaled value's whole number where that is the rounding's.
char* put_python_float_repr_of_round7(char* out, double value);

}  // namespace zorvela::json
