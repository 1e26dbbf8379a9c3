#pragma once
// UTC time stamps in the forms our files use. Each form is added with its first user.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace zorvela::time
