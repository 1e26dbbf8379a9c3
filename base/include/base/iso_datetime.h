#pragma once
// Date and time text in the ISO 8601 forms the runtime's
// datetime.fromisoformat reads: calendar dates with or without dashes
// (YYYY-MM-DD, YYYYMMDD) and week dates (YYYY-Www[-D], YYYYWww[D]); any one
// character before the time; HH, HH:MM, HHMM, HH:MM:SS, HHMMSS with a
// fraction after "." or "," (digits past the sixth dropped); an offset of
// "Z" or a sign and HH, HHMM, HH:MM or HH:MM:SS[.f].
#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvela::time {

// The instant in microseconds since the Unix epoch, a text without an offset
// read as a UTC clock reading; nullopt when the text is none of the forms.
std::optional<std::int64_t> fromisoformat_utc_micros(std::string_view text);

}  // namespace zorvela::time
