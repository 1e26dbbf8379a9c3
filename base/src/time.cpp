/*
 * Turns clock times into UTC text or Unix numbers, and reads ISO 8601 text back into microseconds
 * since 1970-01-01. The writers break a time into calendar fields with utc_tm and add the fraction
 * separately, since strftime has no field for one. Two readers run scan with a Grammar of their
 * own; fromisoformat_utc_micros instead cuts its text at date_length and gives the parts to
 * date_days and hh_mm_ss_ff. Both routes count days with days_from_civil, and malformed text gives
 * nullopt. No mutable state is shared, so calls may come in any order.
 */
#include "base/time.h"
#include "base/iso_datetime.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace zorvela::time {

namespace {
// Floors rather than truncates, so a time 0.25 s before 1970 falls in second -1 and prints as
// 23:59:59, not 00:00:00.
std::tm utc_tm(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}
// The remainder of a negative count is negative, so it is wrapped into 0..999999: -250000 becomes
// 750000, which fits the floored second of utc_tm.
std::int64_t micros_of_second(Clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  auto r = us % 1000000;
  return r < 0 ? r + 1000000 : r;
}
}  // namespace

std::string format_utc(Clock::time_point t, const char* pattern) {
  std::tm tm = utc_tm(t);
  char buf[128];
  // strftime returns 0 when the text and its terminator do not fit in buf, so an overlong result
  // comes back as an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string utc_iso_seconds(Clock::time_point t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string utc_iso_millis(Clock::time_point t) {
  // The division cuts and does not round: 999999 microseconds print as .999, so the fraction never
  // has to carry into the seconds.
  return format_utc(t, "%Y-%m-%dT%H:%M:%S") + fmt::format(".{:03d}Z", micros_of_second(t) / 1000);
}

std::string utc_iso_python(Clock::time_point t) {
  std::string s = format_utc(t, "%Y-%m-%dT%H:%M:%S");
  auto us = micros_of_second(t);
  // The fraction has six digits or is left out entirely, so the length of the text varies with the
  // time.
  if (us != 0) s += fmt::format(".{:06d}", us);
  return s + "+00:00";
}

std::string utc_rfc3339(Clock::time_point t) {
  std::string s = format_utc(t, "%Y-%m-%dT%H:%M:%S");
  // Taken in nanoseconds, not through micros_of_second, so that no digit is lost. The shortest of
  // 0, 3, 6 or 9 digits that is exact is written: 120000000 gives .120, 1500000 gives .001500 and
  // 1500 gives .000001500.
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

double unix_seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

std::int64_t unix_millis(Clock::time_point t) {
  // The cast cuts toward zero: 1.5 ms before 1970 gives -1, not -2.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

namespace {

// One scanner for both stamp grammars; the flags say where they differ.
struct Grammar {
  bool date_only_ok;     // "YYYY-MM-DD" alone means midnight
  bool space_separator;  // " " may stand for "T"
  bool seconds_optional;
  int max_fraction;  // digits kept; more digits are an error when strict_fraction
  // When false, digits past max_fraction are read and dropped.
  bool strict_fraction;
  bool offset_required;
  bool z_ok;  // "Z"/"z" as the offset
};

// Reads exactly n ASCII digits and writes out only on success. The bounds test comes first, so
// callers may pass a position past the end. Callers ask for six digits at most, which an int
// holds.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[at + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // m indexes the table, so callers must have checked that it is 1..12; their conditions test the
  // month before they call this.
  return m == 2 && leap ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, 0 for 1 March. For 1970-01-01 the year is 1969, so era is 4, yoe
  // 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<IsoStamp> scan(std::string_view s, const Grammar& g) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The order matters: the length is tested before s[4] and s[7] are read.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return std::nullopt;
  std::size_t i = 10;
  std::int64_t micros = 0;
  // Stays empty when no offset is written, which callers tell apart from an offset of zero.
  std::optional<int> offset;
  if (i == s.size()) {
    if (!g.date_only_ok) return std::nullopt;
  } else {
    if (!(s[i] == 'T' || (g.space_separator && s[i] == ' '))) return std::nullopt;
    ++i;
    if (!digits(s, i, 2, h) || i + 2 >= s.size() || s[i + 2] != ':' || !digits(s, i + 3, 2, mi)) return std::nullopt;
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (!digits(s, i + 1, 2, sec)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        ++i;
        int n = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          if (n < g.max_fraction) micros = micros * 10 + (s[i] - '0');
          ++n;
          ++i;
        }
        if (n == 0 || (g.strict_fraction && n > g.max_fraction)) return std::nullopt;
        // Scales the fraction to microseconds: ".5" gives 5, then 500000. The loop counts digits
        // read, not digits kept, so it relies on max_fraction being 6, as both grammars set it.
        for (int k = n; k < 6; ++k) micros *= 10;
      }
    } else if (!g.seconds_optional) {
      return std::nullopt;
    }
    // Hour 24 and second 60 are refused, so a leap second does not parse.
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (i < s.size() && g.z_ok && (s[i] == 'Z' || s[i] == 'z')) {
      offset = 0;
      ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      int oh, om;
      if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
        return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      // The sign covers hours and minutes together: "-05:30" is -330.
      offset = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
      i += 6;
    }
    // Refuses leftover text, including a "Z" where the grammar does not allow one.
    if (i != s.size()) return std::nullopt;
  }
  if (g.offset_required && !offset) return std::nullopt;
  IsoStamp out;
  // This is the local wall time; the offset is kept beside it and not yet subtracted.
  out.wall_micros = ((days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 24 + h) * 60 + mi) *
                        std::int64_t{60000000} +
                    std::int64_t{sec} * 1000000 + micros;
  out.offset_minutes = offset;
  return out;
}

}  // namespace

std::optional<Clock::time_point> parse_iso8601(const std::string& text) {
  static constexpr Grammar kRfc3339{false, false, false, 6, false, true, true};
  auto st = scan(text, kRfc3339);
  if (!st) return std::nullopt;
  // offset_required makes scan fail without an offset, so the dereference holds a value. 02:00 at
  // +02:00 becomes 00:00 UTC.
  auto utc = st->wall_micros - std::int64_t{*st->offset_minutes} * 60000000;
  // The clock counts nanoseconds: a time past about the year 2262 (or
  // before 1677) is none it can hold.
  constexpr std::int64_t kMostMicros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max()).count();
  // Must come before the conversion below, which multiplies by 1000 and could overflow.
  if (utc > kMostMicros || utc < -kMostMicros) return std::nullopt;
  return std::chrono::time_point_cast<Clock::duration>(Clock::time_point{} + std::chrono::microseconds(utc));
}

std::optional<IsoStamp> parse_iso_stamp(std::string_view text) {
  // Keeps the offset optional, and refuses both "Z" and a seventh fraction digit.
  static constexpr Grammar kFromIso{true, true, true, 6, true, false, false};
  return scan(text, kFromIso);
}

std::optional<std::int64_t> iso_span_micros(const IsoStamp& start, const IsoStamp& finish) {
  // A stamp with an offset and one without have no common reference, so there is no span. When
  // both lack one, the zero used for each cancels out. The result is negative when finish comes
  // first.
  if (start.offset_minutes.has_value() != finish.offset_minutes.has_value()) return std::nullopt;
  auto instant = [](const IsoStamp& s) {
    return s.wall_micros - std::int64_t{s.offset_minutes.value_or(0)} * 60000000;
  };
  return instant(finish) - instant(start);
}

namespace {

// HH[:?MM[:?SS]] with an optional fraction after "." or ",", as the runtime's
// reader walks it: a separator after the hours is kept throughout, digits past
// the sixth of the fraction are dropped.
bool hh_mm_ss_ff(std::string_view s, int& h, int& m, int& sec, int& micros) {
  // Fields not written stay 0. Only the form is checked here; ranges are left to the caller.
  h = m = sec = micros = 0;
  int* vals[3] = {&h, &m, &sec};
  std::size_t p = 0;
  bool with_colons = true;
  bool fraction = false;
  for (int k = 0; k < 3; ++k) {
    if (!digits(s, p, 2, *vals[k])) return false;
    p += 2;
    if (p >= s.size()) return true;
    const char c = s[p++];
    if (k == 0) with_colons = c == ':';
    if (with_colons && c == ':') {
      if (k == 2) return false;
      if (p >= s.size()) return false;
      continue;
    }
    if (c == '.' || c == ',') {
      fraction = true;
      break;
    }
    if (with_colons || k == 2) return false;
    // Without colons the character just read is the first digit of the next field, so it is put
    // back.
    --p;
  }
  if (!fraction) return p == s.size();
  const std::size_t n = std::min<std::size_t>(6, s.size() - p);
  if (n == 0 || !digits(s, p, n, micros)) return false;
  static const int scale[] = {100000, 10000, 1000, 100, 10, 1};
  // Scales by the number of digits read: ".25" gives 25 * 10000 = 250000.
  micros *= scale[n - 1];
  for (p += n; p < s.size(); ++p)
    if (s[p] < '0' || s[p] > '9') return false;
  return true;
}

// Where the date ends, by the runtime's reading of the forms above.
std::size_t date_length(std::string_view s) {
  auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  // Callers must pass at least seven characters, since s[4] and s[5] are read unchecked below.
  if (s.size() == 7) return 7;
  if (s[4] == '-') {
    if (s[5] != 'W') return 10;
    // A dash after the week starts a weekday or is itself the separator before the time. Two
    // digits after it mean a time: "2024-W05-10:30" ends its date at 8, "2024-W05-1T10" at 10.
    if (s.size() > 8 && s[8] == '-') return s.size() > 10 && digit(10) ? 8 : 10;
    return 8;
  }
  if (s[4] != 'W') return 8;
  std::size_t i = 7;
  while (digit(i)) ++i;
  if (i < 9) return i;
  // The separator is itself a digit here, and a time has an even number of digits. "2024W05", one
  // separator and "1030" make 12, so the date ends at 7; a weekday would make it 13 and the end 8.
  return i % 2 == 0 ? 7 : 8;
}

// Days since 1970-01-01 of a calendar or week date of dstr; nullopt when malformed.
std::optional<std::int64_t> date_days(std::string_view d) {
  int y, mo, day;
  if (!digits(d, 0, 4, y)) return std::nullopt;
  std::size_t p = 4;
  const bool dashes = p < d.size() && d[p] == '-';
  p += dashes;
  if (p < d.size() && d[p] == 'W') {
    int week, weekday = 1;
    if (!digits(d, ++p, 2, week)) return std::nullopt;
    p += 2;
    if (p < d.size()) {
      if (dashes && d[p++] != '-') return std::nullopt;
      if (!digits(d, p, 1, weekday)) return std::nullopt;
    }
    if (y < 1) return std::nullopt;
    const std::int64_t jan1 = days_from_civil(y, 1, 1);
    // The second modulo keeps the weekday in 0..6 for days before 1970.
    const int first_weekday = static_cast<int>(((jan1 + 3) % 7 + 7) % 7);  // Monday 0; 1970-01-01 was a Thursday
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // A year has a week 53 only when it starts on a Thursday, or on a Wednesday in a leap year.
    const bool long_year = first_weekday == 3 || (first_weekday == 2 && leap);
    if (week < 1 || week > 53 || (week == 53 && !long_year) || weekday < 1 || weekday > 7) return std::nullopt;
    // Week 1 is the one holding the year's first Thursday. 2021 began on a Friday (4), so its week
    // 1 starts at jan1 - 4 + 7, 4 January; 2020 began on a Wednesday, so its week 1 starts on 30
    // December 2019.
    const std::int64_t monday = jan1 - first_weekday + (first_weekday > 3 ? 7 : 0);
    return monday + (week - 1) * 7 + (weekday - 1);
  }
  if (!digits(d, p, 2, mo)) return std::nullopt;
  p += 2;
  if (dashes && (p >= d.size() || d[p++] != '-')) return std::nullopt;
  // Dashes must be used in both places or neither: "202401-15" is refused.
  if (!dashes && p < d.size() && d[p] == '-') return std::nullopt;
  if (!digits(d, p, 2, day)) return std::nullopt;
  if (y < 1 || mo < 1 || mo > 12 || day < 1 || day > days_in_month(y, mo)) return std::nullopt;
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(day));
}

}  // namespace

std::optional<std::int64_t> fromisoformat_utc_micros(std::string_view s) {
  if (s.size() < 7) return std::nullopt;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  const std::size_t split = date_length(s);
  // date_length goes by the form alone and may answer 10 for a shorter text, such as "2024-1-1".
  if (split > s.size()) return std::nullopt;
  const auto days = date_days(s.substr(0, split));
  if (!days) return std::nullopt;
  int h = 0, m = 0, sec = 0, micros = 0;
  std::int64_t offset_micros = 0;
  if (split < s.size()) {
    // Any single ASCII character is accepted as the separator; it is skipped unread.
    const std::string_view t = s.substr(split + 1);
    if (t.size() < 2) return std::nullopt;
    const std::size_t zone = t.find_first_of("Z+-");
    if (!hh_mm_ss_ff(t.substr(0, zone == std::string_view::npos ? t.size() : zone), h, m, sec, micros))
      return std::nullopt;
    if (zone != std::string_view::npos) {
      if (t[zone] == 'Z') {
        if (zone + 1 != t.size()) return std::nullopt;
      } else {
        int oh, om, os, ou;
        // The offset uses the time's own reader, so it may carry seconds and a fraction; its total
        // must stay under 24 hours.
        if (!hh_mm_ss_ff(t.substr(zone + 1), oh, om, os, ou)) return std::nullopt;
        offset_micros = ((std::int64_t{oh} * 60 + om) * 60 + os) * 1000000 + ou;
        if (offset_micros >= std::int64_t{86400} * 1000000) return std::nullopt;
        if (t[zone] == '-') offset_micros = -offset_micros;
      }
    }
    if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  }
  // Subtracting the offset gives UTC; text without one is counted as UTC.
  return ((*days * 24 + h) * 60 + m) * std::int64_t{60000000} + std::int64_t{sec} * 1000000 + micros - offset_micros;
}

}  // namespace zorvela::time

namespace zorvela::time {

std::string http_date(Clock::time_point t) {
  // Fixed English names, because strftime's would follow the locale. The order matches tm_wday,
  // where Sunday is 0, and tm_mon, where January is 0.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = utc_tm(t);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace zorvela::time
