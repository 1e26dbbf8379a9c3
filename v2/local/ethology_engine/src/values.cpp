/*
 * Turns loosely typed JSON values and text into numbers, lists, labels and slugs, and sums doubles
 * without piling up rounding errors. The number readers build on each other: safe_float_text
 * strips, parses and refuses non-finite results, safe_float adds the choice by JSON type, and
 * safe_int and parse_number_list go through both. Input that can't be used ends as a fallback, an
 * empty optional or a skipped item. ExactSum alone carries state between calls: add keeps the sum
 * as separate partials, and value rounds them to one double.
 */
#include "ethology_engine/values.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/pyvalue.h"
#include "base/rounding.h"
#include "base/text.h"
#include "base/time.h"
#include "common/py_error.h"
#include "common/stats.h"
#include "common/unicode_case.h"

namespace zorvela::ethology {

std::string_view strip_text(std::string_view text) { return text::py_strip(text); }

std::optional<double> safe_float_text(std::string_view text) {
  std::string_view s = strip_text(text);
  if (s.empty()) return std::nullopt;
  auto x = py::parse_float(s);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

// Numeric strings count as numbers, so " 2.5 " reads as 2.5, while "nan", "inf" and blank text
// give the fallback, as a non-finite float does.
std::optional<double> safe_float(const Value& value, std::optional<double> fallback) {
  switch (value.type()) {
    case Value::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      return std::isfinite(d) ? std::optional<double>(d) : fallback;
    }
    case Value::value_t::string: {
      auto x = safe_float_text(value.get_ref<const std::string&>());
      return x ? x : fallback;
    }
    default: return fallback;  // booleans, null, lists, maps
  }
}

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. As a double the limit below is
// exactly 2^63, so what passes it fits a signed 64-bit integer.
std::int64_t safe_int(const Value& value, std::int64_t fallback) {
  auto x = safe_float(value);
  // Integers beyond 64 bits are out of our range: they count as unusable.
  if (!x || std::fabs(*x) >= 9.223372036854775807e18) return fallback;
  return round_half_even_int(*x);
}

std::optional<std::string> safe_text(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view s = strip_text(value.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

namespace {

void numbers_of_array(const Value& array, std::vector<double>& out) {
  for (const auto& item : array)
    if (auto x = safe_float(item)) out.push_back(*x);
}

bool is_list_separator(char32_t c) { return c == ',' || c == ';' || c == '|' || text::is_py_space(c); }

}  // namespace

// A bracketed string is tried as JSON first, so "[1, \"2\"]" gives 1 and 2. "(1; 2|x)" takes the
// plain path: brackets go, separators split, and x is dropped, which leaves 1 and 2. The result
// can therefore be shorter than the input list.
std::vector<double> parse_number_list(const Value& value) {
  std::vector<double> out;
  if (value.is_array()) {
    numbers_of_array(value, out);
    return out;
  }
  if (value.is_string()) {
    std::string_view s = strip_text(value.get_ref<const std::string&>());
    if (s.empty()) return out;
    if (s.front() == '[' && s.back() == ']') {
      try {
        Value parsed = json::loads(s);
        if (parsed.is_array()) {
          numbers_of_array(parsed, out);
          return out;
        }
      } catch (const std::exception&) {
        // not JSON: read it as a plain list below
      }
    }
    auto bracket = [](char c) { return c == '[' || c == ']' || c == '(' || c == ')'; };
    while (!s.empty() && bracket(s.front())) s.remove_prefix(1);
    while (!s.empty() && bracket(s.back())) s.remove_suffix(1);
    std::size_t i = 0, field = 0;
    auto take = [&](std::size_t end) {
      // Adjacent separators leave an empty field: in "1, 2" the space directly follows the comma,
      // so nothing is taken there.
      if (end > field)
        if (auto x = safe_float_text(s.substr(field, end - field))) out.push_back(*x);
    };
    while (i < s.size()) {
      // next_replacing moves i past the character, so its start is kept here as the end of the
      // field before it.
      std::size_t at = i;
      char32_t c = text::next_replacing(s, i);
      if (is_list_separator(c)) {
        take(at);
        field = i;
      }
    }
    take(s.size());
    return out;
  }
  if (auto x = safe_float(value)) out.push_back(*x);
  return out;
}

double percentile(std::span<const double> values, double pct, double fallback) {
  return stats::percentile_weighted_ranks(values, pct, fallback);
}

std::string utc_now_iso() { return time::utc_iso_python(); }

// Works on bytes: those of non-ASCII letters are 0x80 or above, so they join the surrounding run
// and become a single underscore. "Big  Fish!" gives "big_fish", and text with no ASCII letter or
// digit gives "pattern".
std::string slug(std::string_view text) {
  const std::string lowered = unicode::lower(strip_text(text));
  std::string out;
  out.reserve(lowered.size());
  bool in_run = false;
  for (char ch : lowered) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      out.push_back(ch);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "pattern";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string label_for_state(std::string_view state) {
  std::string spaced(state);
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  return unicode::title_by_letters(spaced);
}

std::string label_sequence(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += " -> ";
    out += label_for_state(labels[i]);
  }
  return out;
}

// Count and share must both reach their bounds: 4 at 90 percent is only moderate, and 10 at 5
// percent is low.
const char* pattern_confidence(std::int64_t count, double pct) {
  if (count >= 5 && pct >= 20) return "high";
  if (count >= 2 && pct >= 8) return "moderate";
  return "low";
}

// Carries x through the stored partials, smallest first, and keeps the rounding error of each
// addition. After 2^53 and then 1 the partials are 1 and 2^53, although one double can't hold
// their sum.
void ExactSum::add(double x) {
  ++n_;
  if (!std::isfinite(x)) {
    special_ += x;
    if (std::isinf(x)) infinities_ += x;
    has_special_ = true;
    return;
  }
  std::size_t i = 0;
  for (std::size_t j = 0; j < size_; ++j) {
    double y = partials_[j];
    // The error formula below is exact only when x has the larger magnitude.
    if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
    const double hi = x + y;
    const double lo = y - (hi - x);
    // Writing in place is possible because i never passes j, so no unread partial is overwritten.
    if (lo != 0.0) partials_[i++] = lo;
    x = hi;
  }
  size_ = i;
  // Finite values whose exact sum leaves the double range have no answer; a
  // NaN in its place would pass for a result.
  if (!std::isfinite(x)) throw std::overflow_error("intermediate overflow in exact sum");
  if (x != 0.0) partials_[size_++] = x;  // as fsum: zeros never enter, so fsum([-0.0]) is 0.0
}

double ExactSum::value() const {
  if (has_special_) {
    // Infinities of both signs add up to NaN in infinities_. A NaN input alone leaves that sum
    // untouched and comes back through special_.
    if (std::isnan(infinities_)) throw pyerr::Error("ArithmeticError", "-inf + inf in exact sum");
    return special_;
  }
  std::size_t n = size_;
  double hi = 0.0;
  if (n > 0) {
    hi = partials_[--n];
    double lo = 0.0;
    while (n > 0) {
      const double x = hi;
      const double y = partials_[--n];
      hi = x + y;
      const double yr = hi - x;
      lo = y - yr;
      if (lo != 0.0) break;
    }
    // Half-way cases: make the rounding of hi + lo correct.
    if (n > 0 && ((lo < 0 && partials_[n - 1] < 0) || (lo > 0 && partials_[n - 1] > 0))) {
      // With partials 2^-60, 1 and 2^53, hi is 2^53 and lo is 1, a tie that went down. The tiny
      // partial puts the true sum above the tie; doubling lo gives 2, which adds exactly, so hi
      // becomes 2^53 + 2.
      const double y = lo * 2;
      const double x = hi + y;
      const double yr = x - hi;
      if (y == yr) hi = x;
    }
  }
  return hi;
}

double exact_sum(std::span<const double> values) {
  ExactSum s;
  for (double v : values) s.add(v);
  return s.value();
}

double exact_mean(std::span<const double> values, double empty) {
  if (values.empty()) return empty;
  return exact_sum(values) / static_cast<double>(values.size());
}

double round_to(double x, int ndigits) { return round_half_even(x, ndigits); }

}  // namespace zorvela::ethology
