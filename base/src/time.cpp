#include "base/time.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace zorvela::time {

namespace {
std::tm utc_tm(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}
std::int64_t micros_of_second(Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto r = us % 1000000;
  return r < 0 ? r + 1000000 : r;
}
}  // namespace

std::string format_utc(Clock::time_point t, const char* pattern) {
  std::tm tm = utc_tm(t);
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string utc_iso_seconds(Clock::time_point t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string utc_iso_millis(Clock::time_point t) {
  return format_utc(t, "%Y-%m-%dT%H:%M:%S") + fmt::format(".{:03d}Z", micros_of_second(t) / 1000);
}

std::string utc_iso_python(Clock::time_point t) {
  std::string s = format_utc(t, "%Y-%m-%dT%H:%M:%S");
  auto us = micros_of_second(t);
  if (us != 0) s += fmt::format(".{:06d}", us);
  return s + "+00:00";
}

std::string utc_rfc3339(Clock::time_point t) {
  std::string s = format_utc(t, "%Y-%m-%dT%H:%M:%S");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  if (ns < 0) ns += 1000000000;
  if (ns == 0) {
  } else if (ns % 1000000 == 0) {
    s += fmt::format(".{:03d}", ns / 1000000);
  } else if (ns % 1000 == 0) {
    s += fmt::format(".{:06d}", ns / 1000);
  } else {
    s += fmt::format(".{:09d}", ns);
  }
  return s + "+00:00";
}

double unix_seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::optional<Clock::time_point> parse_iso8601(const std::string& text) {
  int y, mo, d, h, mi, s;
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6)
    return std::nullopt;
  std::size_t i = static_cast<std::size_t>(consumed);
  std::int64_t micros = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (digits < 6) micros = micros * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (int k = digits; k < 6; ++k) micros *= 10;
  }
  int offset_minutes = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset_minutes = (text[i] == '-' ? -1 : 1) * (oh * 60 + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  std::time_t secs = timegm(&tm);
  auto tp = Clock::from_time_t(secs) + std::chrono::microseconds(micros) - std::chrono::minutes(offset_minutes);
  return std::chrono::time_point_cast<Clock::duration>(tp);
}

}  // namespace zorvela::time

namespace zorvela::time {

std::string http_date(Clock::time_point t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = utc_tm(t);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zorvela::time
