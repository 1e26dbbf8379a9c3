#pragma once
// UTC time stamps in the forms our files use. Each form is added with its first user.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvela::time {

using Clock = std::chrono::system_clock;

// "2026-12-18T23:15:24Z"
std::string utc_iso_seconds(Clock::time_point t = Clock::now());
// "2026-12-18T23:15:24.123Z"
std::string utc_iso_millis(Clock::time_point t = Clock::now());
// Python's datetime.now(timezone.utc).isoformat(): "2026-12-18T23:15:24.123456+00:00"
// (the fraction is left out when it is zero, as Python does).
std::string utc_iso_python(Clock::time_point t = Clock::now());
// RFC 3339 with the fewest of 0, 3, 6 or 9 fraction digits that hold the clock
// value exactly and the offset "+00:00": "2026-03-04T05:06:07.250+00:00".
std::string utc_rfc3339(Clock::time_point t = Clock::now());
// strftime-style pattern applied to the UTC calendar time.
std::string format_utc(Clock::time_point t, const char* pattern);

// Seconds since the epoch as a double (time.time()).
double unix_seconds(Clock::time_point t = Clock::now());
std::int64_t unix_millis(Clock::time_point t = Clock::now());

// HTTP's Date header form, "Fri, 18 Dec 2026 23:15:24 GMT" (English names whatever the locale).
std::string http_date(Clock::time_point t = Clock::now());

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00|±HH:MM)"; nullopt when malformed.
std::optional<Clock::time_point> parse_iso8601(const std::string& text);

// A stamp as datetime.fromisoformat reads our forms: "YYYY-MM-DD", optionally
// "T" or " " and HH:MM, HH:MM:SS or HH:MM:SS.f (1 to 6 digits), optionally
// +HH:MM / -HH:MM. No "Z" and no surrounding blanks (callers replace "Z" first).
struct IsoStamp {
  std::int64_t wall_micros = 0;       // the written date and time, as if UTC
  std::optional<int> offset_minutes;  // absent for a naive stamp
};
std::optional<IsoStamp> parse_iso_stamp(std::string_view text);

// Microseconds from start to finish: aware stamps as instants, naive ones as
// wall-clock times; nullopt when exactly one of them carries an offset.
std::optional<std::int64_t> iso_span_micros(const IsoStamp& start, const IsoStamp& finish);

}  // namespace zorvela::time
