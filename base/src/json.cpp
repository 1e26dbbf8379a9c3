/*
 * Turns JSON values into text, and text or files into JSON values. Writer walks a value
 * recursively and appends to one string, which can be handed on in pieces. Three parsers go the
 * other way: Reader works on text in memory, StreamReader reads a file piece by piece and builds
 * just the members a callback keeps, and StrictLexer has its own rules, messages and error
 * positions. All three collect objects through ObjectBuilder, where a repeated key replaces the
 * earlier value. Integers past 64 bits can travel as tagged binary values, made by whole_number
 * and read back by big_integer_digits.
 */
#include "base/json.h"
#include "base/atomic_file.h"
#include "base/float_repr.h"
#include "base/json_surrogates.h"
#include "base/large_files.h"
#include "base/rounding.h"

#include "base/text.h"
#include "base/utf8.h"
#include "base/whole_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace zorvela::json {

WriteOptions python_default() { return WriteOptions{}; }

// Neither separator holds a space, so an object comes out as {"a":1}.
WriteOptions compact(bool ensure_ascii) {
  WriteOptions o;
  o.item_separator = ",";
  o.key_separator = ":";
  o.ensure_ascii = ensure_ascii;
  return o;
}

// The item separator carries no trailing space because Writer puts a line break after it.
WriteOptions indented(int indent, bool ensure_ascii) {
  WriteOptions o;
  o.indent = indent;
  o.item_separator = ",";
  o.ensure_ascii = ensure_ascii;
  return o;
}

// Differs from compact(false) in its floats alone: NaN and the infinities become null, and finite
// values use the short layout, such as 1e-6 where the Python layout has 1e-06.
WriteOptions strict_compact() {
  WriteOptions o = compact(false);
  o.non_finite = NonFinite::Null;
  o.float_form = FloatForm::Shortest;
  return o;
}

WriteOptions strict_indented() {
  WriteOptions o = indented(2, false);
  o.non_finite = NonFinite::Null;
  o.float_form = FloatForm::Shortest;
  return o;
}

namespace {

// Python's layout ("1e-05", "1e+16"; positional from 1e-4), or the short one
// of the desktop's strict writer ("1e-6", "1e16"; positional from 1e-5).
enum class ExponentText { Python, Short };

// Lays out shortest digits given in scientific form: positional below 1e16
// down to the style's smallest, unless exponent_form says otherwise. Appended
// to out without a text of its own: a long document writes millions of these.
void append_layout(std::string& out, std::string_view sci, std::optional<bool> exponent_form, ExponentText style) {
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  // A double's or a float's shortest digits are at most 17.
  char digit_buf[32];
  std::size_t n_digits = 0;
  for (char c : sci.substr(0, epos))
    if (c != '.' && n_digits < sizeof digit_buf) digit_buf[n_digits++] = c;
  const std::string_view digits(digit_buf, n_digits);
  int exponent = 0;
  // from_chars refuses a leading '+', so it is stepped over. The text must hold an 'e', as the
  // scientific form of to_chars does; "1.234e+02" gives the digits 1234 and the exponent 2.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  if (negative) out.push_back('-');
  // The two styles part at 0.00001, whose exponent is -5: Python's writes "1e-05", the short one
  // "0.00001".
  const int lowest = style == ExponentText::Python ? -4 : -5;
  bool use_exponent = exponent_form ? *exponent_form : (exponent < lowest || exponent >= 16);
  if (use_exponent) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits.substr(1));
    }
    out.push_back('e');
    char exp_buf[16];
    // The short style takes to_chars' own text, with a minus when needed and no plus. Python's
    // writes the sign in both cases and pads the exponent to two digits.
    if (style == ExponentText::Short) {
      const auto r = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, exponent);
      out.append(exp_buf, static_cast<std::size_t>(r.ptr - exp_buf));
    } else {
      out.push_back(exponent < 0 ? '-' : '+');
      int a = std::abs(exponent);
      if (a < 10) out.push_back('0');
      const auto r = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, a);
      out.append(exp_buf, static_cast<std::size_t>(r.ptr - exp_buf));
    }
  } else if (exponent >= 0) {
    // The integer part takes exponent + 1 digits. With digits 1234 and exponent 2 that is three,
    // giving "123.4"; the single digit 5 with exponent 2 is padded to "500.0".
    std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits.substr(0, int_len));
      out.push_back('.');
      out.append(digits.substr(int_len));
    }
  } else {
    out += "0.";
    // The zeros between the point and the first digit: 2.5e-03 needs 3 - 1 = 2 of them, giving
    // "0.0025".
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  }
}

std::string layout_float(std::string_view sci, std::optional<bool> exponent_form, ExponentText style) {
  std::string out;
  append_layout(out, sci, exponent_form, style);
  return out;
}

std::string layout_shortest(std::string_view sci) { return layout_float(sci, std::nullopt, ExponentText::Short); }

}  // namespace

std::string shortest_float_text(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_shortest(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// Kept apart from the double overload because the shortest digits depend on the type: 0.1f gives
// "0.1" here, while the same value widened to double would need 0.10000000149011612.
std::string shortest_float_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_shortest(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// Goes through the float's shortest decimal text rather than a cast, so 0.1f becomes the double
// 0.1 and not 0.10000000149011612. Values that are not finite are cast directly.
double widen_float(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

std::string python_float_layout(std::string_view sci, std::optional<bool> exponent_form) {
  return layout_float(sci, exponent_form, ExponentText::Python);
}

std::string python_float_repr(double value) {
  std::string out;
  append_python_float_repr(out, value);
  return out;
}

namespace {

// The digits of k / 10^7 for 1000 <= k < 10^15 (a magnitude Python writes
// without an exponent), trailing zeros of the fraction left out.
char* put_count_digits(char* out, bool negative, std::uint64_t k) {
  // The text is built backwards from the end of the buffer. For k = 15000000 the whole part is 1
  // and the fraction 5000000, which is cut to a single 5, giving "1.5".
  std::uint64_t whole = k / 10000000;
  auto fraction = static_cast<std::uint32_t>(k % 10000000);
  char text[32];
  char* const end = text + sizeof text;
  char* p = end;
  // Counts the fraction digits still to be written. It stops at 1, so a whole number keeps its
  // ".0".
  int decimals = 7;
  while (decimals > 1 && fraction % 10 == 0) fraction /= 10, --decimals;
  // Runs by the count and not until the fraction is used up, which restores leading zeros: k =
  // 1000 leaves the fraction 1 with four decimals and gives "0.0001".
  for (int i = 0; i < decimals; ++i) *--p = static_cast<char>('0' + fraction % 10), fraction /= 10;
  *--p = '.';
  do {
    *--p = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  if (negative) *--p = '-';
  return std::copy(p, end, out);
}

// Values of at most seven decimals (the rounded values detections and tracks
// are made of) are written from their decimal digits, without the shortest
// digits' search: with 1e-4 <= |v| < 1e8 and v the double nearest k / 10^7
// (a division of two exact doubles rounds correctly), the decimal k / 10^7
// is the one text of its length or shorter that reads back as v, since two
// texts of at most seven decimals lie 1e-7 apart, more than twice v's
// spacing; and Python writes that magnitude without an exponent. The end
// of the text, or null with out untouched for any other value.
char* put_seven_decimals(char* out, double value) {
  const double a = std::fabs(value);
  // Written as a negated range test so that NaN, which fails both comparisons, is turned away too.
  if (!(a >= 1e-4 && a < 1e8)) return nullptr;
  const double scaled = nearest_whole_below_2p52(a * 1e7);  // below 1e15
  // The proof that the decimal reads back as the same double. 0.30000000000000004 scales to
  // 3000000, but 3000000 / 1e7 is 0.3, so that value is left to the general route.
  if (scaled / 1e7 != a) return nullptr;
  return put_count_digits(out, value < 0, static_cast<std::uint64_t>(scaled));
}

}  // namespace

// Writes count / 10^7 in Python's layout from the integer itself. An integer has no negative zero,
// so a count of 0 gives "0.0"; a caller that needs "-0.0" must write it itself.
char* put_seven_decimal_count(char* out, std::int64_t count) {
  // |count| / 10^7 read back: the division rounds correctly, and the
  // product with 10^7 is within an ulp of |count|, so the route above takes
  // |count| itself for its digits from 1000 (1e-4) up.
  const std::uint64_t k = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (k >= 1000 && k < 1000000000000000) return put_count_digits(out, count < 0, k);
  if (k == 0) return std::copy_n("0.0", 3, out);
  if (k < 1000) {
    // Below 1e-4 Python writes an exponent; at most three digits, which are
    // the shortest that read back, since any other of three digits or fewer
    // lies 1e-7 or more away: "5.12e-05", "1e-07".
    const int digits = k >= 100 ? 3 : k >= 10 ? 2 : 1;
    char d[3];
    for (int i = digits - 1, v = static_cast<int>(k); i >= 0; --i, v /= 10) d[i] = static_cast<char>('0' + v % 10);
    // Trailing zeros are dropped from the digits, but the exponent below still uses the full
    // count: 120 keeps "12", has three digits, and so becomes "1.2e-05".
    int kept = digits;
    while (kept > 1 && d[kept - 1] == '0') --kept;
    if (count < 0) *out++ = '-';
    *out++ = d[0];
    if (kept > 1) {
      *out++ = '.';
      out = std::copy(d + 1, d + kept, out);
    }
    out = std::copy_n("e-0", 3, out);
    *out++ = static_cast<char>('0' + 8 - digits);
    return out;
  }
  // From 10^15 on, which is 1e8 once divided, the digit route no longer applies and the general
  // one takes over.
  return put_python_float_repr(out, static_cast<double>(count) / 1e7);
}

char* put_python_float_repr_of_round7(char* out, double value) {
  // round(value, 7) is nearbyint(value * 10^7) / 10^7 away from ties (the
  // quick route of round_half_even), whose text has that whole number's
  // digits by the same reading as above.
  const double y = value * 1e7, ay = std::fabs(y);
  // Also false for NaN and the infinities, which go to the last line together with the large
  // values.
  if (ay < 1e15) {
    const double frac = ay - floor_below_2p52(ay);
    // A fraction this close to one half could have been pushed across it by the rounding of the
    // product, so such values go to round_half_even. For 0.12345678 the product is about
    // 1234567.8, well clear of a tie, and k becomes 1234568.
    if (std::fabs(frac - 0.5) > ay * 0x1p-51 + 0x1p-1000) {
      const auto k = static_cast<std::int64_t>(nearest_whole_below_2p52(ay));
      // A value that rounds to nothing keeps its sign, as round() does.
      if (k == 0) return std::signbit(value) ? std::copy_n("-0.0", 4, out) : std::copy_n("0.0", 3, out);
      return put_seven_decimal_count(out, value < 0 ? -k : k);
    }
  }
  return put_python_float_repr(out, round_half_even(value, 7));
}

// Writes the text at out, without a terminating zero, and returns its end; the caller provides the
// room. Zero fails the quick route's lower bound and comes out below as "0.0" or "-0.0", since
// to_chars keeps the sign.
char* put_python_float_repr(char* out, double value) {
  if (char* end = put_seven_decimals(out, value)) return end;
  // NaN and the infinities must leave before the digits are taken apart, as to_chars writes no
  // exponent for them.
  if (std::isnan(value)) return std::copy_n("nan", 3, out);
  if (std::isinf(value)) return value > 0 ? std::copy_n("inf", 3, out) : std::copy_n("-inf", 4, out);
  char sci[32];
  const char* const end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  char* o = out;
  const char* p = sci;
  // The sign goes straight to the output, so the code from here on deals with the magnitude alone.
  if (*p == '-') *o++ = '-', ++p;
  const char* const e = std::find(p, end, 'e');
  char digits[24];
  int n = 0;
  for (const char* q = p; q < e && n < 24; ++q)
    if (*q != '.') digits[n++] = *q;
  // The exponent to_chars wrote: a sign, then its digits.
  int exponent = 0;
  for (const char* q = e + 2; q < end; ++q) exponent = 10 * exponent + (*q - '0');
  if (e[1] == '-') exponent = -exponent;
  // Python's limits for the positional form: 0.0001 stays positional and 0.00001 becomes "1e-05",
  // while 1e+16 is the first power of ten written with an exponent.
  if (exponent < -4 || exponent >= 16) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      o = std::copy(digits + 1, digits + n, o);
    }
    *o++ = 'e';
    *o++ = exponent < 0 ? '-' : '+';
    const int a = std::abs(exponent);
    if (a < 10) *o++ = '0';
    // Three places are enough, since a double's decimal exponent has at most three digits.
    o = std::to_chars(o, o + 3, a).ptr;
  } else if (exponent >= 0) {
    const int whole = exponent + 1;
    // All digits fit in the integer part, so it is filled up with zeros: 1e8 has one digit and
    // nine places, giving "100000000.0".
    if (n <= whole) {
      o = std::copy(digits, digits + n, o);
      o = std::fill_n(o, whole - n, '0');
      *o++ = '.';
      *o++ = '0';
    } else {
      o = std::copy(digits, digits + whole, o);
      *o++ = '.';
      o = std::copy(digits + whole, digits + n, o);
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -exponent - 1, '0');
    o = std::copy(digits, digits + n, o);
  }
  return o;
}

void append_python_float_repr(std::string& out, double value) {
  // Made in a buffer of its own and appended once: long documents hold
  // millions of these.
  char text[kPythonFloatReprMax];
  out.append(text, static_cast<std::size_t>(put_python_float_repr(text, value) - text));
}

namespace {

// Text that is not UTF-8 is never copied out: each ill-formed sequence is
// written as U+FFFD, by Python's replacement rule.
char32_t decode_utf8(std::string_view s, std::size_t& i) { return text::next_replacing(s, i); }

void append_u_escape(std::string& out, unsigned v) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  out.push_back(hex[(v >> 12) & 0xF]);
  out.push_back(hex[(v >> 8) & 0xF]);
  out.push_back(hex[(v >> 4) & 0xF]);
  out.push_back(hex[v & 0xF]);
}

// The code point of a surrogate in its three-byte form at s[i], or 0.
unsigned surrogate_at(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]),
             b2 = static_cast<unsigned char>(s[i + 2]);
  // Surrogates in this form start with 0xED and have a second byte from 0xA0 to 0xBF; a second
  // byte below that belongs to ordinary characters up to U+D7FF.
  if (b0 != 0xED || (b1 & 0xE0) != 0xA0 || (b2 & 0xC0) != 0x80) return 0;
  // ED A0 80 gives 0xD000 | 0x20 << 6 | 0, which is 0xD800.
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

void append_quoted(std::string& out, std::string_view s, bool ensure_ascii,
                   LoneSurrogates lone_surrogates = LoneSurrogates::Replace) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of characters written as they are goes out in one append:
    // member names and most texts are nothing else.
    std::size_t plain = i;
    for (; plain < s.size(); ++plain) {
      const unsigned char p = static_cast<unsigned char>(s[plain]);
      // The run must stop at each byte the code below treats specially. A byte missed here would
      // be copied out without its escape.
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\' || (ensure_ascii && p == 0x7F)) break;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (ensure_ascii && c == 0x7F)) append_u_escape(out, c);
          else out.push_back(static_cast<char>(c));
      }
      continue;
    }
    if (lone_surrogates != LoneSurrogates::Replace)
      if (const unsigned cp = surrogate_at(s, i)) {
        if (lone_surrogates == LoneSurrogates::Refuse)
          throw std::invalid_argument("text holds a lone surrogate, which UTF-8 cannot encode");
        append_u_escape(out, cp);
        i += 3;
        continue;
      }
    if (!ensure_ascii) {
      std::size_t start = i;
      // U+FFFD stands both for ill-formed input and for a real replacement character in the text.
      // The two need not be told apart, since both are written as the same three bytes.
      if (decode_utf8(s, i) == 0xFFFD) out += "\xEF\xBF\xBD";
      else out.append(s.substr(start, i - start));
      continue;
    }
    char32_t cp = decode_utf8(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(cp >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

// Appends the text of one value to a string it does not own. It holds references to the options
// and the string and a pointer to the sink, so all of them must outlive it.
class Writer {
 public:
  Writer(const WriteOptions& o, std::string& out, const std::function<void(std::string_view)>* sink = nullptr,
         LoneSurrogates lone = LoneSurrogates::Replace)
      : o_(o), out_(out), sink_(sink), lone_(lone) {}

  void write(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null: out_ += "null"; break;
      case Value::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case Value::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); break;
      case Value::value_t::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); break;
      case Value::value_t::number_float: write_float(v.get<double>()); break;
      case Value::value_t::string: append_quoted(out_, v.get_ref<const std::string&>(), o_.ensure_ascii, lone_); break;
      case Value::value_t::array: write_array(v, depth); break;
      case Value::value_t::object: write_object(v, depth); break;
      case Value::value_t::binary: {
        // Binary values have a text just when they carry the tag of a big integer; their stored
        // digits are then written as a plain number, without quotes.
        auto digits = big_integer_digits(v);
        if (!digits) throw std::invalid_argument("binary values have no JSON text");
        out_ += *digits;
        break;
      }
      case Value::value_t::discarded: throw std::invalid_argument("discarded value has no JSON text");
    }
  }

 private:
  void write_float(double d) {
    // Both float writers below are reached with finite values alone, so the options decide how NaN
    // and the infinities look, and not those writers' own "null", "nan" or "inf".
    if (std::isfinite(d)) {
      if (o_.float_form == FloatForm::Shortest) out_ += shortest_float_text(d);
      else append_python_float_repr(out_, d);
      return;
    }
    switch (o_.non_finite) {
      case NonFinite::Token: out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity"); break;
      case NonFinite::Null: out_ += "null"; break;
      case NonFinite::Throw: throw std::invalid_argument("Out of range float values are not JSON compliant");
    }
  }

  void newline(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(o_.indent * depth), ' ');
  }

  void write_array(const Value& v, int depth) {
    // An empty array stays "[]" in indented output too, with no line break inside the brackets.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += item_sep();
      first = false;
      if (o_.indent >= 0) newline(depth + 1);
      write(item, depth + 1);
      // Checked after a complete item, so a piece can be larger than kPiece when one item is long.
      // The sink gets a view of a buffer that is cleared right after the call, so it must use or
      // copy the text at once.
      if (sink_ && out_.size() >= kPiece) {
        (*sink_)(out_);
        out_.clear();
      }
    }
    if (o_.indent >= 0) newline(depth);
    out_.push_back(']');
  }

  void write_object(const Value& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    // Pointers and an index list let the members be sorted without copying or moving them. They
    // stay valid because the value does not change while it is written.
    std::vector<const std::string*> keys;
    std::vector<const Value*> values;
    for (auto it = v.begin(); it != v.end(); ++it) {
      keys.push_back(&it.key());
      values.push_back(&it.value());
    }
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // std::string compares by bytes, which for UTF-8 text is the order of the code points. Without
    // sort_keys the members keep the order in which they are stored.
    if (o_.sort_keys)
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return *keys[a] < *keys[b]; });
    bool first = true;
    for (std::size_t idx : order) {
      if (!first) out_ += item_sep();
      first = false;
      if (o_.indent >= 0) newline(depth + 1);
      append_quoted(out_, *keys[idx], o_.ensure_ascii, lone_);
      out_ += o_.key_separator;
      write(*values[idx], depth + 1);
      if (sink_ && out_.size() >= kPiece) {
        (*sink_)(out_);
        out_.clear();
      }
    }
    if (o_.indent >= 0) newline(depth);
    out_.push_back('}');
  }

  const std::string& item_sep() const { return o_.item_separator; }

  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  const WriteOptions& o_;
  std::string& out_;
  const std::function<void(std::string_view)>* sink_;
  LoneSurrogates lone_;
};

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }

namespace {

// Members of one object being read, in text order. ordered_json's own
// look-up and insertion scan every member, which makes an object of n keys
// cost n^2; here duplicates are found through a flat hash table of member
// positions (made once the object is past a handful of members) and members
// are appended directly.
// Releases an array a frame is building when an exception leaves the frame.
class ReleaseOnThrow {
 public:
  // Remembers how many exceptions are already in flight, so a reader that runs during some other
  // unwinding is not taken for a failed one.
  explicit ReleaseOnThrow(Value& value) : value_(value), exceptions_(std::uncaught_exceptions()) {}
  ~ReleaseOnThrow() {
    // On a normal return the array must be left alone, since it may be the very object handed to
    // the caller.
    if (std::uncaught_exceptions() > exceptions_) release(value_);
  }

 private:
  Value& value_;
  int exceptions_;
};

class ObjectBuilder {
 public:
  // members_ refers to the storage inside value_, so the builder can be neither copied nor moved,
  // and after take() it must not be used again.
  ObjectBuilder() : value_(Value::object()), members_(value_.get_ref<Value::object_t&>()) {}
  ObjectBuilder(const ObjectBuilder&) = delete;
  ObjectBuilder& operator=(const ObjectBuilder&) = delete;
  // Taken on success; what an exception leaves is released.
  ~ObjectBuilder() { release(value_); }

  // The value already held under key, or null when the key is new.
  Value* find(const std::string& key) {
    if (slots_.empty()) {
      // Up to 16 members a plain scan compares the keys and no hashes are kept. The first look-up
      // past that builds the table.
      if (members_.size() <= kLinear) {
        for (auto& m : members_)
          if (m.first == key) return &m.second;
        return nullptr;
      }
      rebuild(64);
    }
    const std::size_t h = std::hash<std::string>{}(key);
    // Linear probing with wrap-around. The mask works as a remainder because the table size is a
    // power of two, and the loop ends because rebuild keeps at least half of the slots free.
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        // Saved for append(), which does not hash the key again. The two calls must therefore
        // follow each other with the same key and no other look-up in between.
        pending_hash_ = h;
        return nullptr;
      }
      if (hashes_[slot - 1] == h && vec()[slot - 1].first == key) return &vec()[slot - 1].second;
    }
  }

  // A key that find() just reported new.
  void append(std::string key, Value v) {
    try {
      // Room is made beforehand so that emplace_back does not reallocate, which would copy the
      // values.
      if (members_.size() == members_.capacity()) grow();
    } catch (...) {
      release(v);
      throw;
    }
    vec().emplace_back(std::move(key), std::move(v));
    if (slots_.empty()) return;
    hashes_.push_back(pending_hash_);
    // Keeps the table at most half full: with 64 slots the 33rd member makes 66 > 64 and doubles
    // it to 128. rebuild() also enters the new member, so place() is called just on the other
    // path.
    if (members_.size() * 2 > slots_.size()) rebuild(slots_.size() * 2);
    else place(members_.size() - 1);
  }

  Value take() { return std::move(value_); }
  const Value& view() const { return value_; }

 private:
  // ordered_json's map is a vector of members underneath.
  using Members = std::vector<std::pair<const std::string, Value>>;
  Members& vec() { return static_cast<Members&>(members_); }
  static constexpr std::size_t kLinear = 16;

  // The vector's own growth copies every member, since a member's key is
  // const: a document's big lists would be copied whole, and a copy cut
  // short by memory could not be undone without more memory. Here the
  // values move and only the keys are copied.
  void grow() {
    // Capacity goes 8, 16, 32 and so on. If reserve throws, the old members are untouched; if
    // copying a key throws later, the values moved so far are released and the builder is fit just
    // for destruction.
    Members fresh;
    fresh.reserve(std::max<std::size_t>(8, members_.size() * 2));
    try {
      for (auto& m : vec()) fresh.emplace_back(m.first, std::move(m.second));
    } catch (...) {
      for (auto& m : fresh) release(m.second);
      throw;
    }
    vec().swap(fresh);
  }

  void rebuild(std::size_t size) {
    while (size < members_.size() * 2) size *= 2;
    // The lists differ in length when the table is first built, since no hashes were stored until
    // then. On later calls from append() they match, and the stored hashes are reused.
    if (hashes_.size() != members_.size()) {
      hashes_.clear();
      hashes_.reserve(members_.size());
      for (const auto& m : members_) hashes_.push_back(std::hash<std::string>{}(m.first));
    }
    slots_.assign(size, 0);
    for (std::size_t m = 0; m < members_.size(); ++m) place(m);
  }
  void place(std::size_t member) {
    std::size_t i = hashes_[member] & (slots_.size() - 1);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    // Stored as position + 1 because 0 marks a free slot.
    slots_[i] = static_cast<std::uint32_t>(member + 1);
  }

  Value value_;
  Value::object_t& members_;
  std::vector<std::uint32_t> slots_;  // member position + 1; 0 is free
  std::vector<std::size_t> hashes_;   // per member, once the table exists
  std::size_t pending_hash_ = 0;
};

}  // namespace

namespace {

// The value of a number token already checked against the JSON grammar.
// whole: an integer past 64 bits keeps its digits (whole_number).
Value number_value(std::string_view text, bool is_float, bool whole = false) {
  if (!is_float) {
    // Negative integers are tried as signed 64-bit. "-0" succeeds here and becomes the integer 0,
    // without its sign.
    if (text[0] == '-') {
      std::int64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) return Value(v);
    } else {
      std::uint64_t v = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) {
        // Integers that fit are stored as signed whatever their sign; the unsigned type is used
        // from 9223372036854775808 to 18446744073709551615.
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(v));
        return Value(v);
      }
    }
    if (whole) return whole_number(text);
    // Integers beyond 64 bits degrade to float rather than failing.
  }
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc::result_out_of_range) d = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  return Value(d);
}

}  // namespace

// Recursive descent over text in memory. pos_ is the next byte to read, and each parse method
// starts on the first byte of its item and leaves pos_ just after it. The text and the options are
// not copied and must outlive the reader.
class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& o, bool whole = false) : s_(text), o_(o), whole_(whole || o.whole) {}

  Value parse() {
    if (o_.allow_bom && s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    skip_ws();
    Value v = parse_value(0);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data");
    return v;
  }

 private:
  // Line and column are counted from 1, in bytes, and worked out here from pos_, so reading pays
  // nothing for them. Callers that want to point at an earlier place set pos_ back first.
  [[noreturn]] void fail(const std::string& what) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ParseError(what + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                         std::to_string(pos_) + ")",
                     line, col, pos_);
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool consume(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  Value parse_value(int depth) {
    // Bounds the recursion, since each level of nesting uses stack. The outermost value has depth
    // 0, so a value at depth 512 passes and one at 513 fails.
    if (depth > 512) fail("Nesting too deep");
    if (pos_ >= s_.size()) fail("Expecting value");
    char c = s_[pos_];
    switch (c) {
      case '{': return parse_object(depth);
      case '[': return parse_array(depth);
      case '"': return Value(parse_string());
      case 't':
        if (consume("true")) return Value(true);
        break;
      case 'f':
        if (consume("false")) return Value(false);
        break;
      case 'n':
        if (consume("null")) return Value(nullptr);
        break;
      case 'N':
        if (o_.allow_non_finite && consume("NaN")) return Value(std::nan(""));
        break;
      case 'I':
        if (o_.allow_non_finite && consume("Infinity")) return Value(HUGE_VAL);
        break;
      case '-':
        // Looked at before parse_number, which would reject the 'I' after the minus.
        if (o_.allow_non_finite && s_.substr(pos_, 9) == "-Infinity") {
          pos_ += 9;
          return Value(-HUGE_VAL);
        }
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
    }
    fail("Expecting value");
  }

  Value parse_number() {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      pos_ = start;
      fail("Expecting value");
    }
    // A leading zero ends the integer part. In "012" the number read is 0, and the caller then
    // fails on the "12" that is left.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool is_float = false;
    // The point is taken only with a digit behind it. "1." reads as 1, and the point left behind
    // makes the caller fail.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
      is_float = true;
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      std::size_t save = pos_;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        is_float = true;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      } else {
        // An 'e' without digits is given back in the same way, together with its sign.
        pos_ = save;
      }
    }
    return number_value(s_.substr(start, pos_ - start), is_float, whole_);
  }

  unsigned read_hex4() {
    if (pos_ + 4 > s_.size()) fail("Invalid \\uXXXX escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + static_cast<std::size_t>(k)];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape");
    }
    pos_ += 4;
    return v;
  }

  std::string parse_string() {
    std::size_t open = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) {
        // Moves back to the opening quote, so the error names where the string began rather than
        // the end of the text.
        pos_ = open;
        fail("Unterminated string starting at");
      }
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at");
      if (c != '\\') {
        // Bytes from 0x20 up are copied without a UTF-8 check; a caller that needs one makes it on
        // the whole text, as try_load_file does with require_utf8.
        out.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) {
        pos_ = open;
        fail("Unterminated string starting at");
      }
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = read_hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            unsigned lo = read_hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else pos_ = save;
          }
          append_utf8(out, cp);
          break;
        }
        // Both the backslash and the letter are already consumed; two back is the backslash.
        default: pos_ -= 2; fail("Invalid \\escape");
      }
    }
  }

  Value parse_array(int depth) {
    ++pos_;
    Value arr = Value::array();
    ReleaseOnThrow guard(arr);
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    while (true) {
      skip_ws();
      // After a comma a value must follow, so "[1,]" fails here on the ']'.
      arr.push_back(parse_value(depth + 1));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      fail("Expecting ',' delimiter");
    }
  }

  Value parse_object(int depth) {
    ++pos_;
    ObjectBuilder obj;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj.take();
    }
    while (true) {
      skip_ws();
      // Also what rejects a comma before the closing brace, since the next token must then be a
      // key.
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("Expecting property name enclosed in double quotes");
      // Kept because a duplicate is noticed after its value has been read, while the error should
      // point at the key.
      std::size_t key_pos = pos_;
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      Value v = parse_value(depth + 1);
      // The look-up comes after the value is parsed and directly before append(), which relies on
      // the hash that find() leaves behind.
      if (Value* held = obj.find(key)) {
        if (o_.reject_duplicate_keys) {
          pos_ = key_pos;
          fail("Duplicate key");
        }
        release(*held);
        *held = std::move(v);  // last wins, position of the first kept (like a dict)
      } else {
        obj.append(std::move(key), std::move(v));
      }
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return obj.take();
      }
      fail("Expecting ',' delimiter");
    }
  }

  std::string_view s_;
  const ReadOptions& o_;
  bool whole_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  append_quoted(out, text, ensure_ascii);
  return out;
}

void append_quote(std::string& out, std::string_view text, bool ensure_ascii) {
  append_quoted(out, text, ensure_ascii);
}

namespace {
// The binary subtype that marks a whole number's digits.
constexpr std::uint64_t kBigIntegerSubtype = 0x49;
}  // namespace

// Takes an optional minus and decimal digits; an empty text, a '+' or other characters throw
// std::invalid_argument. The result is a normal integer when 64 bits suffice and a tagged binary
// value otherwise.
Value whole_number(std::string_view decimal) {
  const bool negative = !decimal.empty() && decimal.front() == '-';
  std::string_view digits = decimal.substr(negative ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    throw std::invalid_argument("not a whole number: " + std::string(decimal));
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // "-0" is handled with the positives and becomes the integer 0.
  if (!negative || digits == "0") {
    std::uint64_t u = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), u).ec == std::errc()) {
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(u));
      return Value(u);
    }
  } else {
    std::int64_t i = 0;
    const std::string signed_text = "-" + std::string(digits);
    if (std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), i).ec == std::errc())
      return Value(i);
  }
  // Leading zeros are gone by now, so equal numbers are stored as equal bytes:
  // "-0099999999999999999999" and "-99999999999999999999" give the same value.
  const std::string text = (negative ? "-" : "") + std::string(digits);
  return Value::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kBigIntegerSubtype);
}

// The counterpart of whole_number. Ordinary integers give nullopt as well, since they are not
// stored as digits.
std::optional<std::string> big_integer_digits(const Value& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& b = value.get_binary();
  if (!b.has_subtype() || b.subtype() != kBigIntegerSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

std::string dumps(const Value& value, const WriteOptions& options) {
  std::string out;
  Writer(options, out).write(value, 0);
  return out;
}

std::string dumps(const Value& value, const WriteOptions& options, LoneSurrogates lone_surrogates) {
  std::string out;
  Writer(options, out, nullptr, lone_surrogates).write(value, 0);
  return out;
}

// Writes through a buffer that Writer hands to the sink whenever it has passed 1 MiB after an
// item; what remains goes out at the end. depth is the indentation level to start from, so the
// value can be placed inside an outer document.
void dump_pieces(const Value& value, const WriteOptions& options, const std::function<void(std::string_view)>& sink,
                 int depth) {
  std::string out;
  // Twice the piece size leaves room for the item that crosses the limit.
  out.reserve(std::size_t{2} << 20);
  Writer(options, out, &sink).write(value, depth);
  if (!out.empty()) sink(out);
}

Value loads(std::string_view text, const ReadOptions& options) { return Reader(text, options).parse(); }

Value loads_whole(std::string_view text, const ReadOptions& options) { return Reader(text, options, true).parse(); }

// Takes a tree apart from its leaves upwards: each child is already null when its parent's list
// drops it. The recursion goes as deep as the nesting, and the value itself ends as null, so
// calling it again does nothing.
void release(Value& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<Value::array_t&>();
    while (!items.empty()) {
      release(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<Value::object_t&>();
    while (!members.empty()) {
      release(members.back().second);
      members.pop_back();
    }
  }
  value = nullptr;
}

Value load_file(const std::string& path, const ReadOptions& options) { return loads(fs::read_file(path), options); }

// An unreadable file, ill-formed UTF-8 under require_utf8 and a parse error all give nullopt, so
// the caller cannot tell them apart. A file holding the text null gives a null Value instead.
std::optional<Value> try_load_file(const std::string& path, const TryLoadOptions& how) {
  const auto read = fs::try_read_file(path);
  if (!read) return std::nullopt;
  std::string_view text = *read;
  if (how.skip_bom && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (how.require_utf8 && !utf8::valid(text)) return std::nullopt;
  try {
    return how.whole ? loads_whole(text) : loads(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Filtered reading ----

namespace {

// The JSON grammar of Reader over a file read in pieces of 1 MiB. Only the
// members the caller keeps are built; the rest are checked and dropped.
class StreamReader {
 public:
  StreamReader(std::FILE* file, const KeepMember& keep, const StreamOptions& o)
      : file_(file), keep_(keep), o_(o), buf_(kPiece, '\0') {}

  Value parse() {
    // Tested byte by byte through peek(), since the bytes come from a buffer that may need
    // filling. An 0xEF that does not start a whole mark is an error, as no JSON value begins with
    // it.
    if (o_.read.allow_bom && peek() == 0xEF) {
      ++pos_;
      if (peek() != 0xBB) fail("Expecting value");
      ++pos_;
      if (peek() != 0xBF) fail("Expecting value");
      ++pos_;
    }
    skip_ws();
    Value v = value(0, true);
    skip_ws();
    if (peek() != kEnd) fail("Extra data");
    return v;
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  static constexpr int kEnd = -1;

  [[noreturn]] void fail(const std::string& what) const {
    // Counted from where reading began, without options.start, unlike offset(). Line and column
    // are passed as 0 because they are not tracked.
    const std::size_t at = consumed_ + pos_;
    throw ParseError(what + " (char " + std::to_string(at) + ")", 0, 0, at);
  }

  // Refills the buffer; false at the end of the file. With require_utf8 a
  // sequence cut by the end of a piece waits for the next one.
  bool fill() {
    consumed_ += len_;
    // Between calls carry_ bytes of an unfinished sequence lie right behind len_. They are moved
    // to the front so that the new bytes continue them.
    std::memmove(buf_.data(), buf_.data() + len_, carry_);
    const std::size_t got = std::fread(buf_.data() + carry_, 1, kPiece - carry_, file_);
    if (got == 0 && std::ferror(file_)) throw std::runtime_error("read error");
    std::size_t total = carry_ + got;
    pos_ = 0;
    len_ = total;
    carry_ = 0;
    if (o_.require_utf8) {
      if (got != 0) {
        // Steps back over at most three bytes to the start of the last sequence. If a piece ends
        // in E2 82, the lead byte asks for 3 bytes and 2 are there, so len_ stops before E2 and
        // both bytes are carried over.
        std::size_t lead = total;
        for (std::size_t back = 0; back < 3 && lead > 0; ++back) {
          const auto c = static_cast<unsigned char>(buf_[lead - 1]);
          if ((c & 0xC0) != 0x80) {
            const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (total - (lead - 1) < need) len_ = lead - 1;
            break;
          }
          --lead;
        }
        carry_ = total - len_;
      } else if (total != 0) {
        // No new bytes came although some were carried over: the file ends in the middle of a
        // sequence.
        pos_ = len_ = 0;
        fail("not valid UTF-8");
      }
      if (!utf8::valid(std::string_view(buf_.data(), len_))) fail("not valid UTF-8");
    }
    return len_ != 0;
  }

  // The file offset of the next byte.
  std::uint64_t offset() const { return o_.start + consumed_ + pos_; }

  // Returns the byte as 0 to 255, or kEnd. It may refill the buffer, so positions in buf_ taken
  // before the call no longer hold after it.
  int peek() {
    if (pos_ == len_ && !fill()) return kEnd;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int take() {
    const int c = peek();
    if (c != kEnd) ++pos_;
    return c;
  }
  void skip_ws() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++pos_;
  }
  // Goes through take() because the word may be split between two pieces.
  void literal(std::string_view word) {
    for (char expected : word)
      if (take() != static_cast<unsigned char>(expected)) fail("Expecting value");
  }

  // With build false the same grammar is checked, but strings, numbers, arrays and objects come
  // back as null and their contents are not stored.
  Value value(int depth, bool build) {
    if (depth > 512) fail("Nesting too deep");
    switch (peek()) {
      case '{': return object(depth, build);
      case '[': return array(depth, build);
      case '"': {
        std::string out;
        string(build ? &out : nullptr);
        return build ? Value(std::move(out)) : Value();
      }
      case 't': literal("true"); return Value(true);
      case 'f': literal("false"); return Value(false);
      case 'n': literal("null"); return Value(nullptr);
      case 'N':
        if (!o_.read.allow_non_finite) fail("Expecting value");
        literal("NaN");
        return Value(std::nan(""));
      case 'I':
        if (!o_.read.allow_non_finite) fail("Expecting value");
        literal("Infinity");
        return Value(HUGE_VAL);
      // The end of the file and stray characters land here too, and number() refuses them.
      default: return number(build);
    }
  }

  Value number(bool build) {
    // The number's text has to be collected, since a refill in the middle of it would overwrite
    // the buffer.
    char small[64];
    std::size_t n = 0;
    std::string big;  // only for digit runs longer than `small`
    bool is_float = false;
    auto keep_char = [&](int c) {
      if (n < sizeof small) {
        small[n] = static_cast<char>(c);
      } else {
        // On the 65th character the 64 held so far are copied over, and big takes the rest. n goes
        // on counting both, so n > 64 later tells which of the two holds the text.
        if (big.empty()) big.assign(small, n);
        big.push_back(static_cast<char>(c));
      }
      ++n;
      ++pos_;
    };
    auto digits = [&]() {
      std::size_t count = 0;
      for (int c = peek(); c >= '0' && c <= '9'; c = peek(), ++count) keep_char(c);
      return count;
    };
    if (peek() == '-') {
      keep_char('-');
      if (peek() == 'I' && o_.read.allow_non_finite) {
        literal("Infinity");
        return Value(-HUGE_VAL);
      }
    }
    const int first = peek();
    if (first < '0' || first > '9') fail("Expecting value");
    if (first == '0') keep_char('0');
    else digits();
    // Where Reader stops short of a '.' or an exponent mark without digits,
    // nothing can follow the number there, so failing at once accepts the same.
    if (peek() == '.') {
      keep_char('.');
      if (digits() == 0) fail("Expecting value");
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      keep_char(peek());
      if (peek() == '+' || peek() == '-') keep_char(peek());
      if (digits() == 0) fail("Expecting value");
      is_float = true;
    }
    if (!build) return Value();
    return number_value(n <= sizeof small ? std::string_view(small, n) : std::string_view(big), is_float,
                        o_.read.whole);
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int c = take();
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail("Invalid \\uXXXX escape");
    }
    return v;
  }

  // At '"': the string's text into out (when given).
  void string(std::string* out) {
    ++pos_;
    while (true) {
      // Refilling before each run lets a string span several pieces. When the run reaches len_
      // without a stop byte, the loop comes back here.
      if (pos_ == len_ && !fill()) fail("Unterminated string starting at");
      // The plain run up to the next quote, escape or control byte in one go.
      std::size_t run = pos_;
      while (run < len_) {
        const auto c = static_cast<unsigned char>(buf_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      if (out) out->append(buf_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ == len_) continue;
      const char c = buf_[pos_++];
      if (c == '"') return;
      if (static_cast<unsigned char>(c) < 0x20) fail("Invalid control character at");
      escape(out);
    }
  }

  // After a backslash.
  void escape(std::string* out) {
    const int e = take();
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t cp = hex4();
        // A high surrogate joins a low one written right after it; anything
        // else after it is read as its own escape, as Reader does.
        while (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\') {
          ++pos_;
          if (peek() != 'u') {
            if (out) append_utf8(*out, cp);
            // The backslash is consumed, so the nested call continues with the letter behind it.
            // That letter is not 'u', which keeps this to one extra level.
            escape(out);
            return;
          }
          ++pos_;
          const unsigned lo = hex4();
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            break;
          }
          if (out) append_utf8(*out, cp);
          cp = lo;
        }
        if (out) append_utf8(*out, cp);
        return;
      }
      default: fail("Invalid \\escape");
    }
    if (out) out->push_back(plain);
  }

  Value array(int depth, bool build) {
    ++pos_;
    Value arr = build ? Value::array() : Value();
    ReleaseOnThrow guard(arr);
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    // Elements are known to the callbacks as "[]" under the array's path, without their index.
    if (build) path_.emplace_back("[]");
    while (true) {
      skip_ws();
      // Taken after the white space, so the span from here to offset() after the value covers
      // exactly the element's text, in file offsets that include options.start.
      const std::uint64_t begin = offset();
      Value v = value(depth + 1, build);
      if (build && o_.element_span) o_.element_span(path_, begin, offset());
      // When take_element returns false the element is dropped from the result, so a long list can
      // be handled one element at a time without being held in memory. Inner arrays report their
      // elements before the outer one does.
      if (build && o_.take_element && !o_.take_element(path_, begin, offset(), v)) release(v);
      else if (build) arr.push_back(std::move(v));
      skip_ws();
      const int c = take();
      if (c == ',') continue;
      if (c == ']') break;
      fail("Expecting ',' delimiter");
    }
    if (build) path_.pop_back();
    return arr;
  }

  Value object(int depth, bool build) {
    ++pos_;
    ObjectBuilder obj;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return build ? obj.take() : Value();
    }
    std::string key;
    while (true) {
      skip_ws();
      if (peek() != '"') fail("Expecting property name enclosed in double quotes");
      key.clear();
      string(&key);
      skip_ws();
      if (take() != ':') fail("Expecting ':' delimiter");
      skip_ws();
      // The callback sees the path of the enclosing object, the key, and the members kept so far,
      // so a decision can depend on what stood earlier in the text but not on what follows.
      const bool keep = build && keep_(path_, key, obj.view());
      if (keep) {
        path_.push_back(key);
        Value v = value(depth + 1, true);
        path_.pop_back();
        if (Value* held = obj.find(key)) {
          // Duplicates are noticed among kept members alone, as dropped ones are not stored.
          if (o_.read.reject_duplicate_keys) fail("Duplicate key");
          release(*held);
          *held = std::move(v);
        } else {
          obj.append(key, std::move(v));
        }
      } else {
        // A dropped member is still read to its end and checked, and no callback runs inside it.
        value(depth + 1, false);
      }
      skip_ws();
      const int c = take();
      if (c == ',') continue;
      if (c == '}') break;
      fail("Expecting ',' delimiter");
    }
    return build ? obj.take() : Value();
  }

  std::FILE* file_;
  const KeepMember& keep_;
  const StreamOptions& o_;
  std::string buf_;
  // pos_ is the next byte in buf_ and len_ the end of the usable ones; consumed_ counts the bytes
  // of the pieces before this one.
  std::size_t pos_ = 0, len_ = 0, carry_ = 0;
  std::uint64_t consumed_ = 0;
  std::vector<std::string> path_;
};

}  // namespace

Value load_file_filtered(const std::string& path, const KeepMember& keep, const StreamOptions& options) {
  // Closes the file on each way out, exceptions included.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot read " + path);
  if (options.start != 0 && std::fseek(file.get(), static_cast<long>(options.start), SEEK_SET) != 0)
    throw std::runtime_error("cannot read " + path);
  try {
    return StreamReader(file.get(), keep, options).parse();
  } catch (const ParseError&) {
    // Caught ahead of the handler below, so a parse error passes with its position intact.
    throw;
  } catch (const std::runtime_error& e) {
    // Compares with the exact text thrown by fill(), so the two must be changed together; the new
    // message names the path, which the reader does not know.
    if (std::string_view(e.what()) == "read error") throw std::runtime_error("cannot read " + path);
    throw;
  }
}

// ---- Strict lexer ----

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void StrictLexer::position_of(std::size_t index, std::size_t& line, std::size_t& column) const {
  line = 1;
  column = 0;
  for (std::size_t i = 0; i < index && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
}

// For use once the offending byte is consumed: pos_ then lies behind it, and the count of bytes
// before pos_ is its column counted from 1.
void StrictLexer::fail(const std::string& message) const {
  std::size_t line = 0, column = 0;
  position_of(pos_, line, column);
  throw StrictError(message, line, column);
}

// For use while the offending byte is still ahead; the added 1 gives the same column that fail()
// would report after consuming it. At the end of the text it is capped at the length.
void StrictLexer::fail_peek(const std::string& message) const {
  std::size_t line = 0, column = 0;
  position_of(std::min(pos_ + 1, s_.size()), line, column);
  throw StrictError(message, line, column);
}

// Skips white space first and moves pos_ past it, so it belongs between tokens. Inside strings and
// numbers s_ is read directly.
int StrictLexer::peek() {
  while (pos_ < s_.size() && is_json_space(s_[pos_])) ++pos_;
  return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : kEnd;
}

// Counts down on entering an array or object and is paired with leave(). The level that brings the
// count to 0 fails, so a limit of 3 allows two open levels.
void StrictLexer::enter() {
  if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
}

void StrictLexer::finish() {
  if (peek() != kEnd) fail_peek("trailing characters");
}

// The caller has matched the first letter already, so the comparison starts with the second.
void StrictLexer::read_literal(std::string_view word) {
  ++pos_;
  for (char expected : word.substr(1)) {
    if (pos_ >= s_.size()) fail("EOF while parsing a value");
    if (s_[pos_++] != expected) fail("expected ident");
  }
}

unsigned StrictLexer::read_hex4() {
  if (pos_ + 4 > s_.size()) {
    pos_ = s_.size();
    fail("EOF while parsing a string");
  }
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    char c = s_[pos_ + k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
    else {
      // Steps behind the bad digit, so fail() reports that digit's column.
      pos_ += k + 1;
      fail("invalid escape");
    }
  }
  pos_ += 4;
  return v;
}

// Starts after the backslash. Surrogates are accepted as a high one followed directly by an
// escaped low one; a lone one is an error here, while Reader lets it through.
void StrictLexer::parse_escape(std::string& out) {
  if (pos_ >= s_.size()) fail("EOF while parsing a string");
  char e = s_[pos_++];
  switch (e) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail("invalid escape");
  }
  char32_t cp = read_hex4();
  if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (pos_ >= s_.size()) fail("EOF while parsing a string");
      if (s_[pos_++] != expected) fail("unexpected end of hex escape");
    }
    unsigned lo = read_hex4();
    if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  append_utf8(out, cp);
}

// Copies the stretches between escapes in one go. start marks the first byte not yet copied and is
// set anew after each escape.
std::string StrictLexer::read_string() {
  ++pos_;
  std::string out;
  std::size_t start = pos_;
  while (true) {
    if (pos_ >= s_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      out.append(s_.substr(start, pos_ - start));
      ++pos_;
      break;
    }
    if (c == '\\') {
      out.append(s_.substr(start, pos_ - start));
      ++pos_;
      parse_escape(out);
      start = pos_;
      continue;
    }
    // Advanced before the test, so the reported column is that of the control character.
    ++pos_;
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
  }
  // Checked once over the finished text. Escapes yield whole code points, so a failure comes from
  // raw bytes in the input; the position reported is the end of the string.
  if (!utf8::valid(out)) fail("invalid unicode code point");
  return out;
}

// Starts on the minus or the first digit. Integers become Unsigned or Signed by their sign when
// they fit in 64 bits, and other numbers become Float, so 5 is Unsigned and -5 is Signed.
StrictNumber StrictLexer::read_number() {
  const std::size_t start = pos_;
  const bool negative = s_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= s_.size()) fail("EOF while parsing a value");
  char first = s_[pos_++];
  if (first == '0') {
    if (pos_ < s_.size() && is_digit(s_[pos_])) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  } else {
    fail("invalid number");
  }
  bool is_float = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    ++pos_;
    std::size_t digits = pos_;
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    if (pos_ == digits) {
      if (pos_ < s_.size()) fail_peek("invalid number");
      fail_peek("EOF while parsing a value");
    }
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (pos_ >= s_.size()) fail("EOF while parsing a value");
    if (!is_digit(s_[pos_++])) fail("invalid number");
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
  }
  std::string_view text = s_.substr(start, pos_ - start);
  StrictNumber n;
  if (!is_float) {
    // The digits are read without the sign, which lets -9223372036854775808 be seen as the
    // magnitude 2^63. A magnitude past 64 bits fails here and goes on to the float route.
    std::uint64_t magnitude = 0;
    std::string_view digits = negative ? text.substr(1) : text;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec == std::errc()) {
      if (!negative) {
        n.kind = StrictNumber::Kind::Unsigned;
        n.u = magnitude;
        return n;
      }
      // -0 and magnitudes beyond i64 become floats.
      if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = StrictNumber::Kind::Signed;
        // The magnitude 2^63 has no positive signed counterpart to negate, so its result is
        // written out as INT64_MIN.
        n.i =
            magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return n;
      }
    }
  }
  n.kind = StrictNumber::Kind::Float;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell underflow (reads as zero) from overflow by the decimal exponent.
    std::size_t lead = negative ? 1 : 0;
    long exponent10 = 0;
    auto epos = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, epos);
    if (epos != std::string_view::npos) {
      std::string_view e = text.substr(epos + 1);
      if (!e.empty() && e[0] == '+') e.remove_prefix(1);
      long ev = 0;
      auto er = std::from_chars(e.data(), e.data() + e.size(), ev);
      // An exponent too long even for a long is replaced by a bound that still decides the sign of
      // the sum below.
      if (er.ec == std::errc::result_out_of_range) ev = (!e.empty() && e[0] == '-') ? -1000000 : 1000000;
      exponent10 = ev;
    }
    auto dot = mantissa.find('.');
    std::size_t int_end = dot == std::string_view::npos ? mantissa.size() : dot;
    auto nz = mantissa.find_first_of("123456789", lead);
    // Places the first nonzero digit relative to the point. "1e400" gives 1 + 400 = 401, an
    // overflow; "0.001e-400" gives -2 - 400 = -402 and reads as zero with its sign kept.
    long magnitude = nz == std::string_view::npos ? -1000000
                     : nz < int_end               ? static_cast<long>(int_end - nz)
                                                  : -static_cast<long>(nz - int_end - 1);
    if (magnitude + exponent10 > 0) fail("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

// Reads an unsigned integer at pos_ without skipping white space first. A minus, a leading zero
// before another digit, and values past 2^128 - 1 are refused; a point or exponent is left unread
// for the caller.
unsigned __int128 StrictLexer::read_u128() {
  if (pos_ >= s_.size()) fail("EOF while parsing a value");
  if (s_[pos_] == '-') {
    ++pos_;
    fail("number out of range");
  }
  if (!is_digit(s_[pos_])) fail_peek("invalid number");
  using U = unsigned __int128;
  const U max = ~U(0);
  U value = 0;
  if (s_[pos_] == '0') {
    ++pos_;
    if (pos_ < s_.size() && is_digit(s_[pos_])) fail_peek("invalid number");
    return 0;
  }
  while (pos_ < s_.size() && is_digit(s_[pos_])) {
    const unsigned digit = static_cast<unsigned>(s_[pos_] - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: value * 10 +
    // digit fits exactly when value is not above (max - digit) / 10.
    if (value > (max - digit) / 10) {
      ++pos_;
      fail("number out of range");
    }
    value = value * 10 + digit;
    ++pos_;
  }
  return value;
}

// Shared step of arrays and objects. It consumes the comma between members, but leaves the closing
// bracket for array_end or object_end. first must be true on the first call and is cleared here.
bool StrictLexer::member_start(bool& first, int close, const char* eof_message, const char* separator_message) {
  int c = peek();
  if (c == close) return false;
  if (c == ',' && !first) {
    ++pos_;
  } else if (c == kEnd) {
    fail_peek(eof_message);
  } else if (first) {
    first = false;
  } else {
    fail_peek(separator_message);
  }
  return true;
}

bool StrictLexer::array_next(bool& first) {
  if (!member_start(first, ']', "EOF while parsing a list", "expected `,` or `]`")) return false;
  const int c = peek();
  // Reached with ']' just after a comma, since a bracket in other places has already returned
  // false.
  if (c == ']') fail_peek("trailing comma");
  if (c == kEnd) fail_peek("EOF while parsing a value");
  return true;
}

// After array_next has returned false this consumes the ']'. The other branches answer a caller
// that stops before the last element; the look past the comma separates "[1,]" from an array with
// more elements.
void StrictLexer::array_end() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return;
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c == kEnd) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

// On true the key is read and its colon is next, so object_colon must follow before the value. On
// false the key is left unchanged and the brace unread.
bool StrictLexer::object_next_key(bool& first, std::string& key) {
  if (!member_start(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
  const int c = peek();
  if (c == '"') {
    key = read_string();
    return true;
  }
  if (c == '}') fail_peek("trailing comma");
  if (c == kEnd) fail_peek("EOF while parsing a value");
  fail_peek(key_fault_ == KeyFault::KeyMustBeAString ? "key must be a string" : "expected `\"`");
}

void StrictLexer::object_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c == kEnd) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

void StrictLexer::object_end() {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c == kEnd) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

// Builds a value by driving the methods above in the order enter, elements, end, leave. After an
// error the depth count is not restored, so the lexer is not meant to go on.
Value StrictLexer::read_value() {
  int c = peek();
  switch (c) {
    case kEnd: fail_peek("EOF while parsing a value");
    case 'n': read_literal("null"); return Value(nullptr);
    case 't': read_literal("true"); return Value(true);
    case 'f': read_literal("false"); return Value(false);
    case '"': return Value(read_string());
    case '[': {
      enter();
      ++pos_;
      Value arr = Value::array();
      bool first = true;
      while (array_next(first)) arr.push_back(read_value());
      array_end();
      leave();
      return arr;
    }
    case '{': {
      enter();
      ++pos_;
      ObjectBuilder obj;
      bool first = true;
      std::string key;
      while (object_next_key(first, key)) {
        object_colon();
        Value v = read_value();
        // The last value wins at the first one's position. The moved-from key may be reused,
        // because object_next_key assigns it before the next round.
        if (Value* held = obj.find(key)) *held = std::move(v);
        else obj.append(std::move(key), std::move(v));
      }
      object_end();
      leave();
      return obj.take();
    }
    default:
      if (c == '-' || is_digit(static_cast<char>(c))) {
        StrictNumber n = read_number();
        switch (n.kind) {
          case StrictNumber::Kind::Unsigned:
            // Stored as signed where possible, so small positive integers have the same type as
            // those from Reader.
            if (n.u <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(n.u));
            return Value(n.u);
          case StrictNumber::Kind::Signed: return Value(n.i);
          case StrictNumber::Kind::Float: return Value(n.f);
        }
      }
      fail_peek("expected value");
  }
}

// Builds the value and throws it away, so what is skipped is checked as strictly as what is kept.
void StrictLexer::skip_value() { (void)read_value(); }

// finish() makes the whole text count: anything but white space after the value is an error.
Value loads_strict(std::string_view text, KeyFault key_fault) {
  StrictLexer lexer(text, StrictLexer::kDefaultMaxDepth, key_fault);
  Value v = lexer.read_value();
  lexer.finish();
  return v;
}

}  // namespace zorvela::json
