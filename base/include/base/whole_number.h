#pragma once
// Whole numbers of any size, as Python's int holds them, inside JSON values:
// int() of a task's value keeps every digit, and json.dumps writes them all.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvela {

namespace json {
// A whole number from its decimal text (an optional "-" and ASCII digits): a
// plain integer within 64 bits; past them its digits, kept in a tagged binary
// value (which no JSON text reads into) that dumps writes as those digits.
Value whole_number(std::string_view decimal);
// The digits of a whole number past 64 bits; nothing for any other value.
std::optional<std::string> big_integer_digits(const Value& value);
// int(v) whatever its size, held as whole_number holds it; nullopt where
// Python raises (None, containers, NaN and infinities, text int() refuses).
std::optional<Value> whole_of(const Value& v);
// loads(), but an integer literal past 64 bits is read as whole_number reads
// its digits, where json.loads gives the exact int.
Value loads_whole(std::string_view text, const ReadOptions& options = {});
}  // namespace json

}  // namespace zorvela
