/*
 * Converts JSON values and text to booleans, floats and integers by Python's rules. Text goes
 * through a shared chain that trims white space, maps Unicode digits to ASCII and removes
 * permitted underscores, before std::from_chars reads the number. Refused input comes back as an
 * empty optional, not as an exception. whole_of extends to_int past 64 bits by working with
 * decimal digits instead of a machine integer.
 */
#include "base/pyvalue.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/whole_number.h"

namespace zorvela::py {

// NaN is true, since it differs from 0.0. Binary values, which carry whole numbers past 64 bits,
// reach the default, and such a number cannot be zero.
bool truthy(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return false;
    case json::Value::value_t::boolean: return v.get<bool>();
    case json::Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::Value::value_t::number_float: return v.get<double>() != 0.0;
    case json::Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::Value::value_t::array:
    case json::Value::value_t::object: return !v.empty();
    default: return true;
  }
}

namespace {

// int() and float() strip Unicode white space, which unlike str.strip() leaves
// 0x1C..0x1F in place.
std::string_view strip(std::string_view s) { return text::trim_unicode(s); }

// They also read any Unicode decimal digit as its ASCII digit ("３１" is 31).
std::string ascii_decimals(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const int digit = static_cast<unsigned char>(s[i]) < 0x80 ? -1 : text::py_decimal_value(text::next_replacing(s, i));
    if (digit >= 0) {
      out.push_back(static_cast<char>('0' + digit));
    } else {
      // Decoding has moved i past the whole character, so step back and copy one byte. Text that
      // is no digit thus stays unchanged and is left for the callers' checks to refuse.
      i = start + 1;
      out.push_back(s[start]);
    }
  }
  return out;
}

// Removes underscores that stand between two digits; nullopt if any other underscore.
std::optional<std::string> drop_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // "1_000" becomes "1000", while "_1", "1_", "1__0" and "1_.5" are refused. The bounds are
      // tested first, so neither neighbour is read outside the text.
      if (i == 0 || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(s[i + 1])))
        return std::nullopt;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The ASCII digits of an int() literal and its sign; nullopt where int() refuses the text.
std::optional<std::string> int_literal(std::string_view text, bool& negative) {
  const std::string ascii = ascii_decimals(strip(text));
  std::string_view s = ascii;
  negative = false;
  if (s.empty()) return std::nullopt;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Runs after the sign is removed, so in "-_1" the underscore comes first and is refused.
  auto cleaned = drop_underscores(s);
  if (!cleaned || cleaned->empty()) return std::nullopt;
  for (char c : *cleaned)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return cleaned;
}

}  // namespace

std::optional<double> parse_float(std::string_view text) {
  const std::string ascii = ascii_decimals(strip(text));
  std::string_view s = ascii;
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  // std::from_chars takes no leading "+", so the sign is taken off here and applied at the end. A
  // second sign fails the shape check below.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (text::iequals(body, "inf") || text::iequals(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (text::iequals(body, "nan")) return std::nan("");
  auto cleaned = drop_underscores(body);
  if (!cleaned || cleaned->empty()) return std::nullopt;
  // Validate the decimal literal shape: digits [. digits] [e[+-]digits], at least one digit.
  const std::string& c = *cleaned;
  // The shape is checked by hand because std::from_chars would accept a valid start, reading 1.5
  // out of "1.5abc". "1." and ".5" pass, "." and "1e" do not.
  std::size_t i = 0, digits = 0;
  while (i < c.size() && std::isdigit(static_cast<unsigned char>(c[i]))) ++i, ++digits;
  if (i < c.size() && c[i] == '.') {
    ++i;
    while (i < c.size() && std::isdigit(static_cast<unsigned char>(c[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < c.size() && (c[i] == 'e' || c[i] == 'E')) {
    ++i;
    if (i < c.size() && (c[i] == '+' || c[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < c.size() && std::isdigit(static_cast<unsigned char>(c[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != c.size()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(c.data(), c.data() + c.size(), d);
  // std::from_chars leaves d unchanged when out of range, so the result has to be chosen here:
  // "1e400" gives inf and "1e-400" gives 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow gives inf in Python; underflow gives 0.
    bool big = c.find_first_of("eE") == std::string::npos || c[c.find_first_of("eE") + 1] != '-';
    d = big ? HUGE_VAL : 0.0;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

std::optional<double> to_float(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
    // Integers beyond 2^53 may be rounded to a nearby double.
    case json::Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
    case json::Value::value_t::number_float: return v.get<double>();
    case json::Value::value_t::string: return parse_float(v.get_ref<const std::string&>());
    case json::Value::value_t::binary: {
      // A whole number past 64 bits: its nearest double, as float() gives it;
      // none past the double range, where float() overflows.
      auto digits = json::big_integer_digits(v);
      if (!digits) return std::nullopt;
      const double d = std::strtod(digits->c_str(), nullptr);
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    default: return std::nullopt;
  }
}

// Tells whether the text has the form of an integer, whatever its size: a number of thirty digits
// is accepted here though parse_int returns nothing for it.
bool is_int_literal(std::string_view text) {
  bool negative = false;
  return int_literal(text, negative).has_value();
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  bool negative = false;
  const auto cleaned = int_literal(text, negative);
  if (!cleaned) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(cleaned->data(), cleaned->data() + cleaned->size(), v);
  if (r.ec != std::errc()) return std::nullopt;
  // The magnitude was read without its sign and is at most INT64_MAX, so negating it cannot
  // overflow.
  return negative ? -v : v;
}

std::optional<double> parse_decimal(std::string_view text) {
  // "inf", "infinity" and "nan" all contain an i or an n, so this shuts them out along with
  // underscores. Signs, exponents and surrounding white space remain allowed.
  if (text.find_first_of("_iInN") != std::string_view::npos) return std::nullopt;
  return parse_float(text);
}

std::optional<std::int64_t> parse_decimal_int(std::string_view text) {
  if (text.find('_') != std::string_view::npos) return std::nullopt;
  return parse_int(text);
}

// Floats are cut toward zero, so -2.7 gives -2, but a string such as "2.7" is refused, as int()
// does. Empty also when the value does not fit.
std::optional<std::int64_t> to_int(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case json::Value::value_t::number_integer: return v.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case json::Value::value_t::number_float: {
      double d = v.get<double>();
      // The bound lies just below 2^63, about 9.223e18, beyond which the cast would be undefined.
      // whole_of handles the larger values.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case json::Value::value_t::string: return parse_int(v.get_ref<const std::string&>());
    default: return std::nullopt;
  }
}

namespace {

// The exact decimal digits of a whole double past 64 bits: its 53-bit
// mantissa doubled as often as its exponent says, in base 1e9 limbs.
std::string integral_double_digits(double d) {
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(d), &exponent);
  // For 2^64 frexp gives 0.5 and 65, so m is 2^52 and 12 doublings remain. The limbs start as
  // 627370496 and 4503599.
  std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  exponent -= 53;
  std::vector<std::uint32_t> limbs;  // least significant first
  for (; m != 0; m /= 1000000000u) limbs.push_back(static_cast<std::uint32_t>(m % 1000000000u));
  for (; exponent > 0; --exponent) {
    std::uint32_t carry = 0;
    for (auto& limb : limbs) {
      // Limb 627370496 doubles to 1254740992, leaving 254740992 and a carry of 1 for the next
      // limb.
      const std::uint64_t v = std::uint64_t{limb} * 2 + carry;
      limb = static_cast<std::uint32_t>(v % 1000000000u);
      carry = static_cast<std::uint32_t>(v / 1000000000u);
    }
    if (carry) limbs.push_back(carry);
  }
  std::string out = d < 0 ? "-" : "";
  out += std::to_string(limbs.back());
  // Every limb but the top one is padded to nine digits: a limb of 73 stands for "000000073", and
  // without its zeros the number would shrink.
  for (std::size_t k = limbs.size() - 1; k-- > 0;) {
    const std::string part = std::to_string(limbs[k]);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

}  // namespace

}  // namespace zorvela::py

namespace zorvela::json {

// Tries the 64-bit path first, so each later branch sees only what to_int refused. The result is
// always a whole number or empty.
std::optional<Value> whole_of(const Value& v) {
  using py::int_literal;
  using py::integral_double_digits;
  using py::to_int;
  if (auto i = to_int(v)) return json::Value(*i);
  // Above INT64_MAX but still within 64 unsigned bits, so the value is already whole and is kept
  // as it is.
  if (v.is_number_unsigned()) return v;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return json::whole_number(integral_double_digits(std::trunc(d)));
  }
  if (v.is_string()) {
    bool negative = false;
    // to_int gives the same empty answer for malformed text and for a number too large. Parsing
    // the literal again separates them, and the digits carry the full value.
    const auto digits = int_literal(v.get_ref<const std::string&>(), negative);
    if (!digits) return std::nullopt;
    return json::whole_number((negative ? "-" : "") + *digits);
  }
  if (big_integer_digits(v)) return v;
  return std::nullopt;
}

}  // namespace zorvela::json
